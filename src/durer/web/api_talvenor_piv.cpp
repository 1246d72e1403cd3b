// PIV routes: key generation with its certificate request, certificate
// import, listing, reading and deletion, and signing with a slot's key.

#include <utility>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_talvenor {
namespace {

using detail::ErrorKind;
using detail::ErrorRow;

void log(const web_app::Context& context, int level, const std::string& line) {
  detail::log_line(context, LOGGER_NAME, level, line);
}

// A model's non-null members, in field order.
Json non_null_members(const Json& object) {
  // Turns {"cn": "Alice", "ou": null} into {"cn": "Alice"}. Only null is dropped: empty text and
  // other falsy values are kept.
  Json out = Json::object();
  for (const auto& [key, value] : object.items())
    if (!value.is_null()) out[key] = value;
  return out;
}

// Separates "not given" from empty text: null becomes nullopt, "" stays an empty string.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Python's `result[key]`: a missing key fails (500) with KeyError's text.
const Json& required_member(const Json& result, std::string_view key) {
  // Mirrors the text of Python's TypeError for subscripting a value that is not a dict.
  if (!result.is_object()) {
    throw std::runtime_error("'" + std::string(core::pytext::PyValue(result).type_name()) +
                             "' object is not subscriptable");
  }
  // The returned reference points into `result`, so the caller must keep that object alive while
  // using it.
  const Json* v = core::json::member(result, key);
  if (v == nullptr) throw std::runtime_error("'" + std::string(key) + "'");
  return *v;
}

std::string query_device_id(const web_app::Context& context) {
  // Built once, on the first call, and shared by later requests. A request without device_id is
  // answered 422 with the location ["query", "device_id"], before the provider is looked up.
  static const web_app::Model query{{web_app::Field{"device_id", web_app::FieldType::kText, true, false, nullptr, nullptr}}};
  return web_app::validate_query(query, context.request)["device_id"].get<std::string>();
}

}  // namespace

// Maps a key family and size to one algorithm name, ignoring case. A size other than the larger
// known one falls back to the smaller: RSA with 3072 gives RSA2048, EC with 521 gives ECCP256. Any
// other family is taken as a complete name, upper-cased with the size ignored, so "eccp384" with
// size 1 gives ECCP384. Nothing is refused here; an unknown name goes on to the provider.
std::string _resolve_algorithm(std::string_view key_algorithm, std::int64_t key_size) {
  const std::string upper = core::pytext::upper(key_algorithm);
  if (upper == "RSA") return key_size == 4096 ? "RSA4096" : "RSA2048";
  if (upper == "ECC" || upper == "EC" || upper == "ECDSA") return key_size == 384 ? "ECCP384" : "ECCP256";
  return upper;
}

// Validates the body, creates the key and the request through the provider, queues the event and
// leaves the answer to a deferred step. The order matters: what fails before queue_event sends no
// event, what fails in the deferred step does so after it.
web_app::Response generate_csr(web_app::Context& context) {
  const Json body = web_app::validate_body(GenerateCsrRequest, context.request.body);
  WalletProvider& wallet = detail::provider(context);
  const std::string device_id = body["device_id"].get<std::string>();
  const std::string slot = body["slot"].get<std::string>();
  const std::string algorithm =
      _resolve_algorithm(body["key_algorithm"].get<std::string>(), body["key_size"].get<std::int64_t>());
  // Members the client left out or set to null are removed, so the provider sees only what was
  // really given.
  const Json subject = non_null_members(body["subject"]);
  const Json san = non_null_members(body["san"]);
  const std::string pin_policy = body["pin_policy"].get<std::string>();
  const std::string touch_policy = body["touch_policy"].get<std::string>();
  const std::optional<std::string> challenge_password = optional_text(body["challenge_password"]);
  // Null when the provider does not offer the combined operation; the lambda below then makes the
  // key and the request in two calls.
  auto* combined = dynamic_cast<KeyAndCsrGenerator*>(&wallet);
  // One mapping covers both ways and both calls of the two-step way, so an error from generate_key
  // gets the same status as one from create_csr.
  const Json result = detail::call_mapped(
      {ErrorRow{ErrorKind::kNotFound, 400}, ErrorRow{ErrorKind::kInvalid, 400},
       ErrorRow{ErrorKind::kNotSupported, 501}, ErrorRow{ErrorKind::kDevice, 500}},
      [&]() -> Json {
        if (combined != nullptr) {
          return combined->generate_key_and_csr(device_id, slot, algorithm, subject, san, pin_policy, touch_policy,
                                                challenge_password);
        }
        const Json key = wallet.generate_key(device_id, slot, algorithm, pin_policy, touch_policy);
        std::optional<std::string> public_key_pem;
        // An empty or non-object key result is tolerated: create_csr is then called without a
        // public key.
        if (key.is_object() && !key.empty()) {
          const Json* pem = core::json::member(key, "public_key_pem");
          if (pem != nullptr && !pem->is_null()) {
            // A runtime_error matches none of the rows above, so this ends as a 500.
            if (!pem->is_string()) throw std::runtime_error("public_key_pem is not text");
            public_key_pem = pem->get<std::string>();
          }
        }
        return wallet.create_csr(device_id, slot, subject, san, challenge_password, public_key_pem);
      });
  // Read before the log line and the event on purpose: a result without "algorithm" fails with
  // neither of them written.
  const Json result_algorithm = required_member(result, "algorithm");
  log(context, web_app_log::INFO, "Generated CSR for device=" + device_id + " slot=" + slot +
                             " algorithm=" + detail::str_of(result_algorithm));
  Json data = Json::object();
  data["device_id"] = device_id;
  // The event carries the slot that was asked for, while the answer carries the slot named in the
  // result; the two can differ.
  data["slot"] = slot;
  data["algorithm"] = result_algorithm;
  detail::queue_event(context, LOGGER_NAME, "certificate.csr_generated", std::move(data),
                      "Failed to broadcast CSR generation event");
  // Built after the event: a result lacking a key fails once it went out.
  context.defer([result] {
    // Runs once the handler has returned, so it works on its own copy of the result and not on the
    // handler's locals.
    Json answer = Json::object();
    // The provider's "csr_pem" is answered as "csr" and its "public_key_pem" as "public_key"; the
    // other members keep their names.
    answer["csr"] = required_member(result, "csr_pem");
    answer["slot"] = required_member(result, "slot");
    answer["key_reference"] = required_member(result, "key_reference");
    answer["public_key"] = required_member(result, "public_key_pem");
    answer["algorithm"] = required_member(result, "algorithm");
    return web_app::json_response(detail::fill_model(GenerateCsrResponse, answer));
  });
  // Not the real answer: the deferred step above supplies it.
  return {};
}

// Follows the same order as generate_csr: provider call, log line, event, and only then the
// answer.
web_app::Response import_certificate(web_app::Context& context) {
  const Json body = web_app::validate_body(ImportCertificateRequest, context.request.body);
  WalletProvider& wallet = detail::provider(context);
  const std::string device_id = body["device_id"].get<std::string>();
  const std::string slot = body["slot"].get<std::string>();
  std::optional<std::vector<std::string>> chain;
  // A chain that was not given reaches the provider as nullopt, while an empty list stays a chain
  // without entries.
  if (body["certificate_chain"].is_array()) chain = body["certificate_chain"].get<std::vector<std::string>>();
  const Json result = detail::call_mapped(
      {ErrorRow{ErrorKind::kNotFound, 400}, ErrorRow{ErrorKind::kInvalid, 400},
       ErrorRow{ErrorKind::kNotSupported, 501}, ErrorRow{ErrorKind::kDevice, 500}},
      [&] { return wallet.import_certificate(device_id, slot, body["certificate"].get<std::string>(), chain); });
  // A missing subject is no failure at this point: it becomes null, is logged and broadcast as
  // such, and fails the request only when the response model is filled.
  const Json subject = detail::get_member(result, "subject");
  log(context, web_app_log::INFO,
      "Imported certificate to device=" + device_id + " slot=" + slot + " subject=" + detail::str_of(subject));
  Json data = Json::object();
  data["device_id"] = device_id;
  data["slot"] = slot;
  data["subject"] = subject;
  detail::queue_event(context, LOGGER_NAME, "certificate.imported", std::move(data),
                      "Failed to broadcast certificate import event");
  // Built after the event: a result lacking a field fails once it went out.
  context.defer([result] { return web_app::json_response(detail::fill_model(ImportCertificateResponse, result)); });
  return {};
}

web_app::Response list_certificates(web_app::Context& context) {
  const std::string device_id = query_device_id(context);
  WalletProvider& wallet = detail::provider(context);
  const Json records = detail::call_mapped(
      {ErrorRow{ErrorKind::kNotFound, 404}, ErrorRow{ErrorKind::kNotSupported, 501},
       ErrorRow{ErrorKind::kDevice, 500}},
      [&] { return wallet.list_certificates(device_id); });
  // Outside the mapping above, so a malformed answer is a 500 and not one of the device statuses.
  if (!records.is_array()) throw std::runtime_error("certificate list is not a list");
  Json certificates = Json::array();
  // A single record lacking a required field, such as "issuer", fails the whole listing.
  for (const Json& record : records) certificates.push_back(detail::fill_model(PivCertificateInfo, record));
  Json answer = Json::object();
  answer["certificates"] = std::move(certificates);
  return web_app::json_response(answer);
}

web_app::Response read_certificate(web_app::Context& context) {
  const std::string slot = context.request.path_params["slot"];
  const std::string device_id = query_device_id(context);
  WalletProvider& wallet = detail::provider(context);
  const Json record = detail::call_mapped(
      {ErrorRow{ErrorKind::kNotFound, 404}, ErrorRow{ErrorKind::kNotSupported, 501},
       ErrorRow{ErrorKind::kDevice, 500}},
      [&] { return wallet.read_certificate(device_id, slot); });
  // An empty slot is reported by the provider as null, not as an error, and is turned into a 404
  // that names the slot.
  if (record.is_null()) throw web_app::HttpError(404, Json("No certificate in PIV slot " + slot));
  return web_app::json_response(detail::fill_model(PivCertificateInfo, record));
}

web_app::Response delete_certificate(web_app::Context& context) {
  const std::string slot = context.request.path_params["slot"];
  const std::string device_id = query_device_id(context);
  WalletProvider& wallet = detail::provider(context);
  // The only route in these handlers with a kPermission row, so a refused deletion answers 403.
  // The provider call returns nothing; coming back without an exception is what counts as success.
  detail::call_mapped({ErrorRow{ErrorKind::kPermission, 403}, ErrorRow{ErrorKind::kNotFound, 404},
                       ErrorRow{ErrorKind::kNotSupported, 501}, ErrorRow{ErrorKind::kDevice, 500}},
                      [&] { wallet.delete_certificate(device_id, slot); });
  log(context, web_app_log::INFO, "Deleted certificate from device=" + device_id + " slot=" + slot);
  Json data = Json::object();
  data["device_id"] = device_id;
  data["slot"] = slot;
  detail::queue_event(context, LOGGER_NAME, "certificate.deleted", std::move(data),
                      "Failed to broadcast certificate deletion event");
  Json reply = Json::object();
  reply["success"] = true;
  reply["message"] = "Certificate removed from PIV slot " + slot;
  return web_app::json_response(reply);
}

// Decodes the base64 message, has the slot's key sign it and answers the signature in base64. It
// queues no event.
web_app::Response sign_data_piv(web_app::Context& context) {
  const std::string slot = context.request.path_params["slot"];
  const Json body = web_app::validate_body(SignDataRequest, context.request.body);
  WalletProvider& wallet = detail::provider(context);
  // Characters outside the alphabet are dropped before decoding, so "aGV*sbG8=" still gives
  // "hello". Missing padding is refused, so "aGVsbG8" gives no bytes.
  const core::LenientBase64 decoded =
      core::base64_decode_lenient(body["data"].get_ref<const std::string&>(), core::Base64Alphabet::kStandard);
  // Tests whether decoding worked, not whether bytes came out: empty data is a valid empty message
  // and is signed.
  if (!decoded.bytes) throw web_app::HttpError(400, "Invalid base64 in 'data' field");
  const std::optional<std::string> signature = detail::call_mapped(
      {ErrorRow{ErrorKind::kNotFound, 400}, ErrorRow{ErrorKind::kInvalid, 400},
       ErrorRow{ErrorKind::kNotSupported, 501}, ErrorRow{ErrorKind::kDevice, 500}},
      [&] {
        return wallet.sign_data_piv(body["device_id"].get<std::string>(), slot, *decoded.bytes,
                                    body["algorithm"].get<std::string>());
      });
  // No signature without an exception breaks the provider's side of the call, so it is a 500 and
  // not a client error.
  if (!signature) throw std::runtime_error("the provider gave no signature");
  Json answer = Json::object();
  // The signature is raw bytes held in a string; the view carries its length, so zero bytes inside
  // it survive. The bytes 01 02 03 04 become "AQIDBA==".
  answer["signature"] = core::base64_encode(std::string_view(*signature));
  return web_app::json_response(answer);
}

}  // namespace talvenor::durer::api_talvenor
