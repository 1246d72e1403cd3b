#pragma once

// The device operations the certificate-management console performs on the
// user's wallet: passkeys, PIV keys and certificates, approval signing and the
// passkeys of the token's own user. Routes under "/v1", each behind its token
// dependency.
//
// Every handler calls the application state's wallet provider directly, on
// the server's loop, so a slow device holds the loop; the one point where a
// handler waits is its queued event broadcast. Logs on "durer.api.talvenor".

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "durer/wallet/wallet_provider.h"
#include "durer/web/web_app.h"

namespace talvenor::durer::api_talvenor {

using web_app::Json;

inline constexpr std::string_view LOGGER_NAME = "durer.api.talvenor";

// Request and response models, in their order of declaration.
extern const web_app::Model PasskeyInfo;
extern const web_app::Model PasskeyListResponse;
extern const web_app::Model CsrSubject;
extern const web_app::Model CsrSan;
extern const web_app::Model GenerateCsrRequest;
extern const web_app::Model GenerateCsrResponse;
extern const web_app::Model ImportCertificateRequest;
extern const web_app::Model ImportCertificateResponse;
extern const web_app::Model PivCertificateInfo;
extern const web_app::Model PivCertificateListResponse;
extern const web_app::Model SignDataRequest;
extern const web_app::Model SignDataResponse;
extern const web_app::Model ApprovalSignRequest;
extern const web_app::Model ApprovalSignResponse;

// The wallet's algorithm name for a family and size: RSA gives RSA4096 for
// 4096 and RSA2048 for any other size; ECC, EC and ECDSA give ECCP384 for 384
// and ECCP256 otherwise; any other name comes back upper-cased.
std::string _resolve_algorithm(std::string_view key_algorithm, std::int64_t key_size);

// The wallet configuration record (a fresh copy each call).
Json wallet_config();

web_app::Response list_passkeys(web_app::Context& context);
web_app::Response delete_passkey(web_app::Context& context);
web_app::Response generate_csr(web_app::Context& context);
web_app::Response import_certificate(web_app::Context& context);
web_app::Response list_certificates(web_app::Context& context);
web_app::Response read_certificate(web_app::Context& context);
web_app::Response delete_certificate(web_app::Context& context);
web_app::Response sign_data_piv(web_app::Context& context);
web_app::Response get_wallet_config(web_app::Context& context);
web_app::Response sign_approval(web_app::Context& context);
web_app::Response list_self_passkeys(web_app::Context& context);
web_app::Response delete_self_passkey(web_app::Context& context);

// The twelve routes, in table order.
const web_app::Router& router();

// Shared by the device-operation modules.
namespace detail {

// The provider error kinds a route can map.
enum class ErrorKind { kPermission, kNotFound, kInvalid, kNotSupported, kDevice };
struct ErrorRow {
  ErrorKind kind;
  int status;
};
// Inside a catch block: the first row whose kind the current exception is
// (a not-supported error is also a device error) becomes an HttpError with
// the error's text; an unmapped failure is rethrown unchanged.
[[noreturn]] void map_current_error(std::initializer_list<ErrorRow> table);

template <class F>
auto call_mapped(std::initializer_list<ErrorRow> table, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    map_current_error(table);
  }
}

// The application state's provider; a missing one fails the request (500).
WalletProvider& provider(const web_app::Context& context);

// `record` written through `model`: the model's fields in order, nulls kept,
// undeclared members dropped; a record that does not fit throws
// std::runtime_error naming the model and the failing fields.
Json fill_model(const web_app::Model& model, const Json& record);

// One credential record as a PasskeyInfo (defaults for missing keys).
Json passkey_info(const Json& record);

// Python's `mapping.get(key)`: the member or null; a record that is no
// object fails as Python's attribute error does (500).
Json get_member(const Json& record, std::string_view key);

// Python's str() of a value, for log lines.
std::string str_of(const Json& value);

// Queues the event; a failing broadcast is logged at debug on `logger` with
// `failure_text` and its trace, and the request goes on.
void queue_event(web_app::Context& context, std::string_view logger, std::string event_type, Json data,
                 std::string failure_text);

// A line of a route, for what its client asked: within that client's share
// of the lines (web_app::client_line).
void log_line(const web_app::Context& context, std::string_view logger, int level, const std::string& text);

}  // namespace detail

}  // namespace talvenor::durer::api_talvenor
