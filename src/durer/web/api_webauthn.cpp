/*
 * Serves three WebAuthn routes: creating a passkey on the wallet provider, listing its credentials
 * and deleting one. In creation, control runs from the scope guard through body validation and
 * argument conversion to the provider, whose result is then shaped into the reply. Creation and
 * deletion queue a broadcast event once the provider has succeeded, so a failed request announces
 * nothing. Nothing is cached between requests except the route table; credentials stay with the
 * provider.
 */
#include "durer/web/api_webauthn.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/log_escape.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/web/api_talvenor.h"
#include "durer/wallet/wallet_provider.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_webauthn {
namespace {

using web_app::Field;
using web_app::FieldType;
namespace tdetail = api_talvenor::detail;

void log(const web_app::Context& context, int level, const std::string& line) {
  tdetail::log_line(context, LOGGER_NAME, level, line);
}

// Field is filled by position, and the two flags are what separate the helpers: true, false here,
// and false, true in optional below.
Field required(std::string name, FieldType type) { return Field{std::move(name), type, true, false, nullptr, nullptr}; }
Field optional(std::string name, FieldType type, Json fallback = nullptr) {
  return Field{std::move(name), type, false, true, std::move(fallback), nullptr};
}

// Python's `mapping.get(key)` on a free JSON object.
Json member_of(const Json& object, std::string_view key) {
  // A missing key and an explicit null both come back as null, so callers cannot tell them apart.
  // The value is copied and does not depend on the object staying alive.
  const Json* v = core::json::member(object, key);
  return v != nullptr ? *v : Json(nullptr);
}

// A member the provider takes as text: null passes as none, other kinds fail.
std::optional<std::string> text_arg(const Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  // make_credential calls this inside its try block, so a numeric rp id reaches the client as a
  // 500 reading "Credential creation failed: rp_id must be a string".
  if (!value.is_string()) throw std::invalid_argument(std::string(name) + " must be a string");
  return value.get<std::string>();
}

// Only null is turned into "not given"; an empty list or object is passed on as a real value.
std::optional<Json> json_arg(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

// Python's `result[key]` with KeyError's text.
const Json& result_member(const Json& result, std::string_view key) {
  if (!result.is_object()) {
    throw std::runtime_error("'" + std::string(core::pytext::PyValue(result).type_name()) +
                             "' object is not subscriptable");
  }
  const Json* v = core::json::member(result, key);
  // The message is just the quoted key, so a result without "id" ends as "Credential creation
  // failed: 'id'". The returned reference points into result and must not outlive it.
  if (v == nullptr) throw std::runtime_error("'" + std::string(key) + "'");
  return *v;
}

// The first three members are mandatory and throw when absent, while the last two fall back to
// null.
Json creation_response(const Json& result) {
  Json answer = Json::object();
  answer["id"] = result_member(result, "id");
  answer["rawId"] = result_member(result, "rawId");
  answer["response"] = result_member(result, "response");
  const Json* type = core::json::member(result, "type");
  // The default applies only when the key is absent; a type that is present but null is copied as
  // null.
  answer["type"] = type != nullptr ? *type : Json("public-key");
  answer["clientExtensionResults"] = member_of(result, "clientExtensionResults");
  answer["device_id"] = member_of(result, "device_id");
  return tdetail::fill_model(MakeCredentialResponse, answer);
}

}  // namespace

const web_app::Model MakeCredentialRequest{{
    required("rp", FieldType::kObject),
    required("user", FieldType::kObject),
    required("challenge", FieldType::kText),
    required("pubKeyCredParams", FieldType::kObjectList),
    optional("excludeCredentials", FieldType::kObjectList),
    optional("authenticatorSelection", FieldType::kObject),
    optional("extensions", FieldType::kObject),
    optional("hints", FieldType::kTextList),
    optional("attestation", FieldType::kText, "none"),
    optional("timeout", FieldType::kInteger, 60000),
}};
const web_app::Model MakeCredentialResponse{{
    required("id", FieldType::kText),
    required("rawId", FieldType::kText),
    required("response", FieldType::kObject),
    Field{"type", FieldType::kText, false, false, Json("public-key"), nullptr},
    optional("clientExtensionResults", FieldType::kObject),
    optional("device_id", FieldType::kText),
}};

auth::TokenDependency require_webauthn_create_scope() {
  return [](const std::optional<auth::OperationToken>& operation_token) -> auth::OperationToken {
    if (!operation_token) throw web_app::HttpError(401, "Operation token required");
    // Either scope is enough here. The extra condition tied to the self-service scope is checked
    // in make_credential, not in this guard.
    if (!operation_token->has_scope("webauthn:create") && !operation_token->has_scope("self:webauthn:create"))
      throw web_app::HttpError(403, "Scope 'webauthn:create' or 'self:webauthn:create' required");
    return *operation_token;
  };
}

web_app::Response make_credential(web_app::Context& context) {
  const auth::OperationToken& token = auth::resolved_token(context);
  // The body is const, and operator[] on a const JSON object cannot add a missing key, so the
  // lookups below need every field of the model to be present after validation.
  const Json body = web_app::validate_body(MakeCredentialRequest, context.request.body);
  // A token holding both scopes also takes this branch, so it must carry a request_id too.
  if (token.has_scope("self:webauthn:create")) {
    const std::optional<Json> request_id = token.request_id();
    if (!request_id || !core::json::truthy(*request_id))
      throw web_app::HttpError(400, "request_id claim required for self-service credential creation");
    log(context, web_app_log::INFO,
        "Creating credential for self-service request: " + core::logging::outside(tdetail::str_of(*request_id)));
  }
  WalletProvider& wallet = tdetail::provider(context);
  const Json& rp = body["rp"];
  const Json& user = body["user"];
  const Json rp_id = member_of(rp, "id");
  const Json icon = member_of(user, "icon");
  // This choice affects only the log line, which gives the size and never the content. An empty
  // icon is logged as absent yet still passed on as empty text; a non-text icon is logged as
  // absent and then fails in text_arg.
  if (icon.is_string() && !icon.get_ref<const std::string&>().empty()) {
    log(context, web_app_log::INFO, "make-credential for rp=" + core::logging::outside(tdetail::str_of(rp_id)) +
                               ": badge identity blob present (" +
                               std::to_string(icon.get_ref<const std::string&>().size()) + " bytes)");
  } else {
    log(context, web_app_log::INFO, "make-credential for rp=" + core::logging::outside(tdetail::str_of(rp_id)) +
                               ": NO badge identity blob \xE2\x80\x94 the badge will render its fallback face");
  }
  // Both are declared outside the try block because the event needs result and the reply needs
  // answer after it ends.
  Json answer;
  Json result;
  try {
    MakeCredentialOptions options;
    options.rp_name = text_arg(member_of(rp, "name"), "rp_name");
    options.display_name = text_arg(member_of(user, "displayName"), "display_name");
    options.icon = text_arg(icon, "icon");
    options.attestation = text_arg(body["attestation"], "attestation");
    options.authenticator_selection = json_arg(body["authenticatorSelection"]);
    options.exclude_credentials = json_arg(body["excludeCredentials"]);
    options.extensions = json_arg(body["extensions"]);
    // Null hints leave the option at its default. A non-text entry makes the conversion throw,
    // which ends as a 500.
    if (body["hints"].is_array()) options.hints = body["hints"].get<std::vector<std::string>>();
    const std::optional<std::string> rp_text = text_arg(rp_id, "rp_id");
    const std::optional<std::string> user_id = text_arg(member_of(user, "id"), "user_id");
    const std::optional<std::string> user_name = text_arg(member_of(user, "name"), "user_name");
    result = wallet.make_credential(rp_text, user_id, user_name, body["challenge"].get<std::string>(),
                                    body["pubKeyCredParams"], options);
    // Shaping stays inside the try block, so a provider result lacking a mandatory member is also
    // reported as a 500 and no event is queued.
    answer = creation_response(result);
  } catch (const UserVerificationNotConfiguredError& e) {
    // This handler must stay ahead of the general one, which would turn the case into a plain 500.
    // An exception thrown here is not caught by the sibling handler, so the 400 and its structured
    // detail survive.
    log(context, web_app_log::WARNING, std::string("Credential creation blocked: ") + e.what());
    Json detail = Json::object();
    detail["error"] = "user_verification_not_configured";
    detail["message"] = e.what();
    detail["user_verification"] = e.uv_state();
    throw web_app::HttpError(400, std::move(detail));
  } catch (const std::exception& e) {
    throw web_app::HttpError(500, Json(std::string("Credential creation failed: ") + e.what()));
  }
  Json data = Json::object();
  // Read from the provider's result rather than the answer, because the answer has no user_id,
  // user_name or rp_id. Members the provider left out are sent as null.
  for (const char* key : {"id", "device_id", "user_id", "user_name", "rp_id"}) data[key] = member_of(result, key);
  tdetail::queue_event(context, LOGGER_NAME, "passkey.created", std::move(data),
                       "Failed to broadcast passkey created event");
  return web_app::json_response(answer);
}

web_app::Response list_credentials(web_app::Context& context) {
  Json answer = Json::object();
  answer["credentials"] = tdetail::provider(context).list_credentials();
  return web_app::json_response(answer);
}

web_app::Response delete_credential(web_app::Context& context) {
  const std::string credential_id = context.request.path_params["credential_id"];
  const std::optional<bool> deleted = tdetail::provider(context).delete_credential(credential_id);
  // An empty optional and false both give 404; only true goes on to the event and the success
  // reply.
  if (!deleted.value_or(false)) throw web_app::HttpError(404, "Credential not found");
  Json data = Json::object();
  data["id"] = credential_id;
  tdetail::queue_event(context, LOGGER_NAME, "passkey.deleted", std::move(data),
                       "Failed to broadcast passkey deletion event");
  Json reply = Json::object();
  reply["success"] = true;
  reply["message"] = "Credential deleted";
  return web_app::json_response(reply);
}

const web_app::Router& router() {
  // Built on the first call and shared afterwards, so the guards are created once and serve every
  // request.
  static const web_app::Router r = [] {
    web_app::Router out;
    out.add("POST", "/webauthn/make-credential", auth::route_dependency(require_webauthn_create_scope()),
            make_credential);
    // Listing asks for a token but names no scope, unlike creation and deletion.
    out.add("GET", "/webauthn/credentials", auth::route_dependency(auth::require_token()), list_credentials);
    out.add("DELETE", "/webauthn/credentials/{credential_id}",
            auth::route_dependency(auth::require_scope("webauthn:delete")), delete_credential);
    return out;
  }();
  return r;
}

}  // namespace talvenor::durer::api_webauthn
