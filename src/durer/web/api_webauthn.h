#pragma once

// WebAuthn registration on the user's wallet and the credentials it holds:
// creation from the console's creation options, listing and deletion. The
// provider is called directly on the loop (creation holds it for the whole
// exchange with the authenticator). Logs on "durer.api.webauthn".

#include <string_view>

#include "durer/web/auth.h"
#include "durer/web/web_app.h"

namespace talvenor::durer::api_webauthn {

using web_app::Json;

inline constexpr std::string_view LOGGER_NAME = "durer.api.webauthn";

extern const web_app::Model MakeCredentialRequest;
extern const web_app::Model MakeCredentialResponse;

// A new guard each call: a token holding "webauthn:create" or
// "self:webauthn:create".
auth::TokenDependency require_webauthn_create_scope();

web_app::Response make_credential(web_app::Context& context);
web_app::Response list_credentials(web_app::Context& context);
web_app::Response delete_credential(web_app::Context& context);

// POST "/webauthn/make-credential", GET "/webauthn/credentials",
// DELETE "/webauthn/credentials/{credential_id}".
const web_app::Router& router();

}  // namespace talvenor::durer::api_webauthn
