/*
 * Holds the field models of the wallet routes, the helpers their handlers share, the approval
 * signing handler and the table that ties paths to handlers. A request passes the scope or token
 * check bound to its route, then its handler. Approval signing validates the body, requires a
 * request_id claim in the token, calls the wallet provider held in the application state and
 * passes the wallet's answer through fill_model before it leaves. Wallet exceptions become HTTP
 * errors either in the handler or through map_current_error, whose callers supply the statuses.
 */
#include "durer/web/api_talvenor.h"

#include <stdexcept>
#include <utility>

#include "core/log_escape.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/web/api_events.h"
#include "durer/web/api_talvenor_log.h"
#include "durer/web/auth.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_talvenor {

using web_app::Field;
using web_app::FieldType;

namespace {

Field text(std::string name) { return Field{std::move(name), FieldType::kText, true, false, nullptr, nullptr}; }
// A field that may be left out and has no default value of its own; text_default is the variant
// that fills one in.
Field optional_text(std::string name) {
  return Field{std::move(name), FieldType::kText, false, true, nullptr, nullptr};
}
Field text_default(std::string name, std::string value) {
  return Field{std::move(name), FieldType::kText, false, false, Json(std::move(value)), nullptr};
}
// Required and nullable are set as opposites here, so a field made this way cannot be left out and
// still have a default. The model pointer is for nested objects and lists of them.
Field of_type(std::string name, FieldType type, bool required = true, const web_app::Model* model = nullptr) {
  return Field{std::move(name), type, required, !required, nullptr, model};
}

void log(const web_app::Context& context, int level, const std::string& line) {
  detail::log_line(context, LOGGER_NAME, level, line);
}

}  // namespace

const web_app::Model PasskeyInfo{{
    text("id"), text("name"), text("rp_id"), text("user_id"), text("created_at"), optional_text("user_name"),
    optional_text("rp_name"), optional_text("raw_id"), optional_text("device_id"), optional_text("device_name"),
    optional_text("type"), optional_text("source"),
}};
// Keeps the address of PasskeyInfo rather than a copy, so the nested model has to live as long as
// this one.
const web_app::Model PasskeyListResponse{{of_type("passkeys", FieldType::kModelList, true, &PasskeyInfo)}};
const web_app::Model CsrSubject{{
    text("cn"), optional_text("ou"), optional_text("o"), optional_text("l"), optional_text("st"),
    optional_text("c"),
}};
const web_app::Model CsrSan{{optional_text("upn"), optional_text("email"), optional_text("dns")}};
// Both subject and san must be present, though each field inside san may be left out. key_size is
// written out in full because text_default makes only text fields.
const web_app::Model GenerateCsrRequest{{
    text("device_id"),
    text("slot"),
    of_type("subject", FieldType::kModel, true, &CsrSubject),
    of_type("san", FieldType::kModel, true, &CsrSan),
    text_default("key_algorithm", "RSA"),
    Field{"key_size", FieldType::kInteger, false, false, Json(2048), nullptr},
    text_default("pin_policy", "default"),
    text_default("touch_policy", "default"),
    optional_text("challenge_password"),
    optional_text("template_name"),
}};
const web_app::Model GenerateCsrResponse{{
    text("csr"), text("slot"), text("key_reference"), text("public_key"), text("algorithm"),
}};
const web_app::Model ImportCertificateRequest{{
    text("device_id"),
    text("slot"),
    text("certificate"),
    of_type("certificate_chain", FieldType::kTextList, false),
    text_default("format", "PEM"),
}};
const web_app::Model ImportCertificateResponse{{
    text("certificate_id"), text("slot"), text("status"), text("subject"), text("thumbprint"),
}};
const web_app::Model PivCertificateInfo{{
    text("slot"), text("slot_name"), text("subject"), text("issuer"), text("serial_number"), text("not_before"),
    text("not_after"), text("key_algorithm"), of_type("key_usage", FieldType::kTextList), text("thumbprint"),
    optional_text("certificate_pem"),
}};
const web_app::Model PivCertificateListResponse{{
    of_type("certificates", FieldType::kModelList, true, &PivCertificateInfo),
}};
const web_app::Model SignDataRequest{{text("device_id"), text("data"), text_default("algorithm", "RS256")}};
const web_app::Model SignDataResponse{{text("signature")}};
// allow_credentials may be left out; sign_approval reads it as null then and passes the wallet no
// list.
const web_app::Model ApprovalSignRequest{{
    text("rp_id"),
    text("challenge"),
    of_type("allow_credentials", FieldType::kObjectList, false),
    optional_text("user_verification"),
}};
const web_app::Model ApprovalSignResponse{{
    text("credential_id"), text("authenticator_data"), text("signature"), optional_text("user_handle"),
    text("client_data_json"),
}};

// ---------------------------------------------------------------- detail

namespace detail {

// Call it from inside a catch block: it works on the exception being handled. That exception is
// sorted into kinds, and the first table row naming one of them decides the status, with the
// exception's message as the detail.
void map_current_error(std::initializer_list<ErrorRow> table) {
  std::exception_ptr current = std::current_exception();
  std::vector<ErrorKind> kinds;
  std::string message;
  try {
    std::rethrow_exception(current);
  } catch (const NotImplementedError& e) {
    kinds = {ErrorKind::kNotSupported, ErrorKind::kDevice};
    message = e.what();
  } catch (const DeviceError& e) {
    kinds = {ErrorKind::kDevice};
    message = e.what();
  } catch (const NotFoundError& e) {
    kinds = {ErrorKind::kNotFound};
    message = e.what();
  } catch (const PermissionRefused& e) {
    kinds = {ErrorKind::kPermission};
    message = e.what();
  } catch (const std::invalid_argument& e) {
    kinds = {ErrorKind::kInvalid};
    message = e.what();
  } catch (...) {
  }
  // An exception of none of the types above has no kinds, so it matches no row and goes on
  // unchanged.
  for (const ErrorRow& row : table)
    for (ErrorKind kind : kinds)
      if (row.kind == kind) throw web_app::HttpError(row.status, Json(message));
  // Rethrows the original object, so outer handlers still see its own type.
  std::rethrow_exception(current);
}

WalletProvider& provider(const web_app::Context& context) {
  web_app::State* state = context.request.state;
  // A missing provider is a fault of the server's set-up, so it is a plain runtime_error and not
  // an HTTP error. The reference returned belongs to the application state.
  if (state == nullptr || !state->wallet_provider) throw std::runtime_error("no wallet provider in the application state");
  return *state->wallet_provider;
}

// Checks a record the agent itself is about to send. A mismatch is therefore a runtime_error
// naming each bad field, not the 422 that a client's own bad body gets.
Json fill_model(const web_app::Model& model, const Json& record) {
  std::vector<web_app::ValidationIssue> issues;
  std::optional<Json> out;
  if (record.is_object()) {
    out = web_app::validate_object(model, record, Json::array(), issues);
  } else {
    issues.push_back({Json::array(), "Input should be a valid dictionary", "dict_type"});
  }
  if (out) return std::move(*out);
  // Two missing fields, for example, give "2 validation errors; id: Field required; name: Field
  // required".
  std::string text = std::to_string(issues.size()) + " validation error" + (issues.size() == 1 ? "" : "s");
  for (const auto& issue : issues) {
    std::string where;
    // Joins the path with dots, so the parts passkeys, 0 and id read "passkeys.0.id"; the number
    // is written by dump().
    for (const Json& part : issue.loc) {
      if (!where.empty()) where += ".";
      where += part.is_string() ? part.get<std::string>() : part.dump();
    }
    // An empty path means the record as a whole was wrong, and "value" stands in for it.
    text += "; " + (where.empty() ? std::string("value") : where) + ": " + issue.msg;
  }
  throw std::runtime_error(text);
}

Json get_member(const Json& record, std::string_view key) {
  if (!record.is_object()) {
    throw std::runtime_error("'" + std::string(core::pytext::PyValue(record).type_name()) +
                             "' object has no attribute 'get'");
  }
  // An absent key and a key holding null look the same to the caller.
  const Json* v = core::json::member(record, key);
  return v != nullptr ? *v : Json(nullptr);
}

Json passkey_info(const Json& record) {
  if (!record.is_object()) {
    throw std::runtime_error("'" + std::string(core::pytext::PyValue(record).type_name()) +
                             "' object has no attribute 'get'");
  }
  // The fallback applies only when the key is absent. A key that is present with null keeps its
  // null and goes on to fill_model like that.
  auto or_default = [&](std::string_view key, Json fallback) {
    const Json* v = core::json::member(record, key);
    return v != nullptr ? *v : fallback;
  };
  const Json* id = core::json::member(record, "id");
  if (id == nullptr) throw std::runtime_error("'id'");  // Python's KeyError text
  Json info = Json::object();
  info["id"] = *id;
  info["name"] = or_default("name", "Unnamed Passkey");
  info["rp_id"] = or_default("rp_id", "unknown");
  info["user_id"] = or_default("user_id", "");
  info["created_at"] = or_default("created_at", "");
  info["user_name"] = or_default("user_name", nullptr);
  info["rp_name"] = or_default("rp_name", nullptr);
  const Json* raw = core::json::member(record, "rawId");
  // rawId wins only when it is truthy: with rawId "" and raw_id "abc" the result is "abc", and
  // with neither key present it is null.
  info["raw_id"] = (raw != nullptr && core::json::truthy(*raw)) ? *raw : or_default("raw_id", nullptr);
  info["device_id"] = or_default("device_id", nullptr);
  info["device_name"] = or_default("device_name", nullptr);
  info["type"] = or_default("type", nullptr);
  info["source"] = or_default("source", nullptr);
  return fill_model(PasskeyInfo, info);
}

std::string str_of(const Json& value) { return core::pytext::str(core::pytext::PyValue(value)); }

void queue_event(web_app::Context& context, std::string_view logger, std::string event_type, Json data,
                 std::string failure_text) {
  // Everything is captured by value, and the logger name is copied into a string, so the callback
  // does not depend on the arguments of queue_event. It is mutable so that the event's type and
  // data can be moved out.
  context.await([logger = std::string(logger), event_type = std::move(event_type), data = std::move(data),
                 failure_text = std::move(failure_text)](web_app::Done done) mutable {
    // Shared by all copies of once, so done runs a single time even if broadcast_event calls it
    // and then throws.
    auto called = std::make_shared<bool>(false);
    auto once = [called, done] {
      if (*called) return;
      *called = true;
      done();
    };
    try {
      api_events::broadcast_event(std::move(event_type), std::move(data), once);
    } catch (...) {
      // A failed broadcast costs only a debug line; done is still called, so whatever waits on it
      // can go on.
      api_talvenor_log::exception_line(logger, web_app_log::DEBUG, failure_text);
      once();
    }
  });
}

void log_line(const web_app::Context& context, std::string_view logger, int level, const std::string& text) {
  // Without a value the user's budget gives no line and nothing is written; otherwise the suffix
  // is added to the text.
  if (const std::optional<std::string> more = web_app::client_line(context.request, logger, level))
    api_talvenor_log::line(logger, level, text + *more);
}

}  // namespace detail

// ---------------------------------------------------------------- configuration and approvals

Json wallet_config() {
  // Fixed values: the wallet provider is not asked, so "ready" says nothing about a connected
  // device.
  Json config = Json::object();
  config["wallet_type"] = "virtual";
  config["version"] = "1.0.0";
  config["capabilities"] = Json::array({"passkeys", "certificates", "signing"});
  config["status"] = "ready";
  return config;
}

web_app::Response get_wallet_config(web_app::Context& /*context*/) { return web_app::json_response(wallet_config()); }

web_app::Response sign_approval(web_app::Context& context) {
  // The scope is not checked here; that is bound to this handler's entry in router(), which any
  // further route to it would need as well.
  const auth::OperationToken& token = auth::resolved_token(context);
  const Json body = web_app::validate_body(ApprovalSignRequest, context.request.body);
  const std::optional<Json> request_id = token.request_id();
  // An absent claim and an empty one are treated alike. The body was validated first, so a request
  // wrong in both ways gets the validation error.
  if (!request_id || !core::json::truthy(*request_id))
    throw web_app::HttpError(400, "request_id claim required for approval signing");
  log(context, web_app_log::INFO, "Signing approval for request_id: " + detail::str_of(*request_id));
  WalletProvider& wallet = detail::provider(context);
  // Null becomes "no list given", while an empty list from the client is still handed to the
  // wallet as a list.
  std::optional<Json> allow;
  if (!body["allow_credentials"].is_null()) allow = body["allow_credentials"];
  AssertionOptions options;
  // Left at the default of AssertionOptions when the client sent nothing.
  if (body["user_verification"].is_string()) options.user_verification = body["user_verification"].get<std::string>();
  Json assertion;
  try {
    assertion = wallet.get_assertion(body["rp_id"].get<std::string>(), body["challenge"].get<std::string>(), allow,
                                     options);
  } catch (const DeviceError& e) {
    // The message is escaped for the log, while the answer carries it as it is, since JSON
    // encoding does its own escaping.
    log(context, web_app_log::ERROR, "Hardware wallet error during approval signing: " + core::logging::outside(e.what()));
    throw web_app::HttpError(400, Json(e.what()));
  } catch (const std::invalid_argument& e) {
    // The wallet reports a missing credential as invalid_argument. The 404 detail is an object, so
    // a client can test errorCode instead of the wording.
    log(context, web_app_log::WARNING, "No credentials found on wallet: " + core::logging::outside(e.what()));
    Json detail = Json::object();
    detail["error"] = e.what();
    detail["errorCode"] = "PASSKEY_NOT_ON_WALLET";
    throw web_app::HttpError(404, std::move(detail));
  }
  // Stands outside the try, so an assertion that lacks a required field is not answered as one of
  // the wallet errors above.
  return web_app::json_response(detail::fill_model(ApprovalSignResponse, assertion));
}

// ---------------------------------------------------------------- router

const web_app::Router& router() {
  // Built once, on the first call, and shared afterwards.
  static const web_app::Router r = [] {
    using auth::require_scope;
    using auth::route_dependency;
    web_app::Router out;
    out.add("GET", "/talvenor/passkeys", route_dependency(require_scope("passkey:read")), list_passkeys);
    out.add("DELETE", "/talvenor/passkeys/{passkey_id}", route_dependency(require_scope("passkey:delete")),
            delete_passkey);
    out.add("POST", "/talvenor/certificates/csr", route_dependency(require_scope("certificate:create")),
            generate_csr);
    out.add("POST", "/talvenor/certificates/import", route_dependency(require_scope("certificate:import")),
            import_certificate);
    out.add("GET", "/talvenor/certificates", route_dependency(require_scope("certificate:read")),
            list_certificates);
    out.add("GET", "/talvenor/certificates/{slot}", route_dependency(require_scope("certificate:read")),
            read_certificate);
    out.add("DELETE", "/talvenor/certificates/{slot}", route_dependency(require_scope("certificate:delete")),
            delete_certificate);
    // Signing data with a slot asks for the same scope as making a certificate request.
    out.add("POST", "/talvenor/certificates/{slot}/sign", route_dependency(require_scope("certificate:create")),
            sign_data_piv);
    // Any accepted token will do here, as no scope is named.
    out.add("GET", "/talvenor/config", route_dependency(auth::require_token()), get_wallet_config);
    out.add("POST", "/self/passkeys/approvals/sign", route_dependency(require_scope("self:approval:sign")),
            sign_approval);
    // The /self routes name scopes of their own, apart from those of the /talvenor routes, so the
    // two groups can be granted separately.
    out.add("GET", "/self/passkeys", route_dependency(require_scope("self:passkey:read")), list_self_passkeys);
    out.add("DELETE", "/self/passkeys/{passkey_id}", route_dependency(require_scope("self:passkey:delete")),
            delete_self_passkey);
    return out;
  }();
  return r;
}

}  // namespace talvenor::durer::api_talvenor
