#include "devices/protocol/ctap2_client.h"

#include <array>
#include <cstdio>
#include <utility>

namespace talvenor::devices {

namespace {

// CTAP2 status codes and their names.
constexpr std::array<std::pair<std::uint8_t, const char*>, 50> STATUS_NAMES{{
    {0x00, "SUCCESS"},
    {0x01, "INVALID_COMMAND"},
    {0x02, "INVALID_PARAMETER"},
    {0x03, "INVALID_LENGTH"},
    {0x04, "INVALID_SEQ"},
    {0x05, "TIMEOUT"},
    {0x06, "CHANNEL_BUSY"},
    {0x0A, "LOCK_REQUIRED"},
    {0x0B, "INVALID_CHANNEL"},
    {0x11, "CBOR_UNEXPECTED_TYPE"},
    {0x12, "INVALID_CBOR"},
    {0x14, "MISSING_PARAMETER"},
    {0x15, "LIMIT_EXCEEDED"},
    {0x16, "UNSUPPORTED_EXTENSION"},
    {0x17, "FP_DATABASE_FULL"},
    {0x18, "LARGE_BLOB_STORAGE_FULL"},
    {0x19, "CREDENTIAL_EXCLUDED"},
    {0x21, "PROCESSING"},
    {0x22, "INVALID_CREDENTIAL"},
    {0x23, "USER_ACTION_PENDING"},
    {0x24, "OPERATION_PENDING"},
    {0x25, "NO_OPERATIONS"},
    {0x26, "UNSUPPORTED_ALGORITHM"},
    {0x27, "OPERATION_DENIED"},
    {0x28, "KEY_STORE_FULL"},
    {0x29, "NOT_BUSY"},
    {0x2A, "NO_OPERATION_PENDING"},
    {0x2B, "UNSUPPORTED_OPTION"},
    {0x2C, "INVALID_OPTION"},
    {0x2D, "KEEPALIVE_CANCEL"},
    {0x2E, "NO_CREDENTIALS"},
    {0x2F, "USER_ACTION_TIMEOUT"},
    {0x30, "NOT_ALLOWED"},
    {0x31, "PIN_INVALID"},
    {0x32, "PIN_BLOCKED"},
    {0x33, "PIN_AUTH_INVALID"},
    {0x34, "PIN_AUTH_BLOCKED"},
    {0x35, "PIN_NOT_SET"},
    {0x36, "PIN_REQUIRED"},
    {0x37, "PIN_POLICY_VIOLATION"},
    {0x38, "PIN_TOKEN_EXPIRED"},
    {0x39, "REQUEST_TOO_LARGE"},
    {0x3A, "ACTION_TIMEOUT"},
    {0x3B, "UP_REQUIRED"},
    {0x3C, "UV_BLOCKED"},
    {0x3D, "INTEGRITY_FAILURE"},
    {0x3E, "INVALID_SUBCOMMAND"},
    {0x3F, "UV_INVALID"},
    {0x40, "UNAUTHORIZED_PERMISSION"},
    {0x7F, "OTHER"},
}};

}  // namespace

std::string ctap_status_name(std::uint8_t code) {
  for (const auto& [c, name] : STATUS_NAMES) {
    if (c == code) return name;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", code);
  return buf;
}

std::string ctap_status_display(std::uint8_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", code);
  std::string name = ctap_status_name(code);
  if (name.rfind("0x", 0) == 0) name = "UNKNOWN";
  return std::string(buf) + " - " + name;
}

namespace {

std::string ctap_error_text(std::uint8_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "CTAP error: 0x%02X", code);
  std::string text = buf;
  const std::string name = ctap_status_name(code);
  if (name.rfind("0x", 0) != 0) text += " - " + name;
  return text;
}

}  // namespace

CtapError::CtapError(std::uint8_t code) : std::runtime_error(ctap_error_text(code)), code_(code) {}

std::optional<KeepaliveStatus> keepalive_status(std::uint8_t status) noexcept {
  switch (status) {
    case 1: return KeepaliveStatus::PROCESSING;
    case 2: return KeepaliveStatus::UPNEEDED;
    default: return std::nullopt;
  }
}

core::cbor::Value decode_canonical_answer(std::string_view body) {
  core::cbor::Value value = core::cbor::decode(body);
  if (core::cbor::encode_canonical(value) != body) {
    throw core::cbor::DecodeError("Non-canonical CBOR from Authenticator.", 0,
                                  core::cbor::DecodeError::Kind::not_canonical);
  }
  return value;
}

Ctap2::Ctap2(CtapDevice& device, Ctap2Mode mode) : device_(device), mode_(mode) {
  const auto flags = device.capability_flags();
  if (!flags || (*flags & CAPABILITY_CBOR_FLAG) == 0) {
    throw std::invalid_argument("Device does not support CTAP2.");
  }
  if (mode_ == Ctap2Mode::checked) info_ = send_cbor(commands::value(commands::CtapCommand::GET_INFO));
}

std::string Ctap2::send_raw(std::uint8_t cmd, const std::optional<core::cbor::Value>& body,
                           const CancelEvent* event, const OnKeepalive& on_keepalive, const CallLimits& limits) {
  std::string request(1, static_cast<char>(cmd));
  if (body) core::cbor::encode_to(request, *body, true);
  std::string response = device_.call(CTAPHID_CBOR, request, event, on_keepalive, limits);
  if (response.empty()) throw std::runtime_error("CTAP2 answer without a status byte");
  const auto status = static_cast<std::uint8_t>(response[0]);
  if (status != CTAP_ERR_SUCCESS) throw CtapError(status);
  response.erase(0, 1);
  return response;
}

std::optional<core::cbor::Value> Ctap2::send_cbor(std::uint8_t cmd,
                                                  const std::optional<core::cbor::Value>& body,
                                                  const CancelEvent* event,
                                                  const OnKeepalive& on_keepalive,
                                                  const CallLimits& limits) {
  const std::string answer = send_raw(cmd, body, event, on_keepalive, limits);
  if (answer.empty()) return std::nullopt;
  if (mode_ == Ctap2Mode::checked) return decode_canonical_answer(answer);
  return core::cbor::decode(answer);
}

const Info& Ctap2::info() {
  if (!info_record_) {
    if (mode_ != Ctap2Mode::checked) info_ = send_cbor(commands::value(commands::CtapCommand::GET_INFO));
    // A status byte alone has no members at all.
    info_record_ = parse_get_info_response(info_ ? core::cbor::encode_canonical(*info_) : std::string("\xa0", 1));
  }
  return *info_record_;
}

AssertionResponse parse_assertion_response(const core::cbor::Value& reply) {
  const core::cbor::Map* map = reply.as_map();
  if (map == nullptr) throw std::invalid_argument("Invalid CTAP2 GetAssertion response: not a map");
  const core::cbor::Value* auth_data = reply.find(2);
  const core::cbor::Value* signature = reply.find(3);
  if (auth_data == nullptr || auth_data->as_bytes() == nullptr) {
    throw std::invalid_argument("Invalid CTAP2 GetAssertion response: missing authData");
  }
  if (signature == nullptr || signature->as_bytes() == nullptr) {
    throw std::invalid_argument("Invalid CTAP2 GetAssertion response: missing signature");
  }
  AssertionResponse out{std::nullopt, parse_authenticator_data(*auth_data->as_bytes()), *signature->as_bytes(),
                        std::nullopt, std::nullopt, *map};
  if (const auto* c = reply.find(1)) out.credential = *c;
  if (const auto* u = reply.find(4)) out.user = *u;
  if (const auto* n = reply.find(5)) {
    out.number_of_credentials = n->as_int64();
    if (!out.number_of_credentials) throw std::invalid_argument("Invalid CTAP2 GetAssertion response: numberOfCredentials");
  }
  return out;
}

namespace {

AssertionResponse assertion_reply(const std::optional<core::cbor::Value>& reply) {
  if (!reply) throw std::invalid_argument("Invalid CTAP2 GetAssertion response: empty");
  return parse_assertion_response(*reply);
}

}  // namespace

AssertionResponse Ctap2::get_assertion(const std::string& rp_id, const std::string& client_data_hash,
                                       const core::cbor::Array& allow_list,
                                       const std::optional<core::cbor::Value>& extensions,
                                       const core::cbor::Map& options, const CancelEvent* event,
                                       const OnKeepalive& on_keepalive) {
  core::cbor::Map body;
  body.emplace_back(1, core::cbor::Value::text(rp_id));
  body.emplace_back(2, core::cbor::Value::bytes(client_data_hash));
  body.emplace_back(3, core::cbor::Value(allow_list));
  if (extensions && !extensions->is_null()) body.emplace_back(4, *extensions);
  body.emplace_back(5, core::cbor::Value(options));
  return assertion_reply(send_cbor(commands::value(commands::CtapCommand::GET_ASSERTION),
                                   core::cbor::Value(std::move(body)), event, on_keepalive));
}

AssertionResponse Ctap2::get_next_assertion() {
  return assertion_reply(send_cbor(commands::value(commands::CtapCommand::GET_NEXT_ASSERTION)));
}

MakeCredentialResponse parse_make_credential_response(std::string raw) {
  const core::cbor::Value reply = core::cbor::decode(raw);
  if (reply.as_map() == nullptr) throw std::invalid_argument("Invalid CTAP2 MakeCredential response: not a map");
  const core::cbor::Value* fmt = reply.find(1);
  const core::cbor::Value* auth_data = reply.find(2);
  const core::cbor::Value* att_stmt = reply.find(3);
  if (fmt == nullptr || fmt->as_text() == nullptr) {
    throw std::invalid_argument("Invalid CTAP2 MakeCredential response: missing fmt");
  }
  if (auth_data == nullptr || auth_data->as_bytes() == nullptr) {
    throw std::invalid_argument("Invalid CTAP2 MakeCredential response: missing authData");
  }
  if (att_stmt == nullptr || att_stmt->as_map() == nullptr) {
    throw std::invalid_argument("Invalid CTAP2 MakeCredential response: missing attStmt");
  }
  MakeCredentialResponse out{*fmt->as_text(), parse_authenticator_data(*auth_data->as_bytes()), *att_stmt,
                             *reply.as_map(), {}};
  out.raw = std::move(raw);
  return out;
}

MakeCredentialResponse Ctap2::make_credential(const std::string& client_data_hash, const core::cbor::Map& rp,
                                              const core::cbor::Map& user, const core::cbor::Value& key_params,
                                              const MakeCredentialExtras& extras) {
  core::cbor::Map body;
  body.emplace_back(1, core::cbor::Value::bytes(client_data_hash));
  body.emplace_back(2, core::cbor::Value(rp));
  body.emplace_back(3, core::cbor::Value(user));
  body.emplace_back(4, key_params);
  if (extras.exclude_list) body.emplace_back(5, core::cbor::Value(*extras.exclude_list));
  if (extras.extensions && !extras.extensions->is_null()) body.emplace_back(6, *extras.extensions);
  if (extras.options) body.emplace_back(7, core::cbor::Value(*extras.options));
  if (extras.pin_uv_auth_param) body.emplace_back(8, core::cbor::Value::bytes(*extras.pin_uv_auth_param));
  if (extras.pin_uv_auth_protocol) body.emplace_back(9, *extras.pin_uv_auth_protocol);
  std::string raw = send_raw(commands::value(commands::CtapCommand::MAKE_CREDENTIAL),
                             core::cbor::Value(std::move(body)), extras.event, extras.on_keepalive);
  if (raw.empty()) throw std::invalid_argument("Invalid CTAP2 MakeCredential response: empty");
  if (mode_ == Ctap2Mode::checked) decode_canonical_answer(raw);
  return parse_make_credential_response(std::move(raw));
}

std::vector<AssertionResponse> Ctap2::get_assertions(const std::string& rp_id, const std::string& client_data_hash,
                                                     const core::cbor::Array& allow_list,
                                                     const std::optional<core::cbor::Value>& extensions,
                                                     const core::cbor::Map& options, const CancelEvent* event,
                                                     const OnKeepalive& on_keepalive) {
  std::vector<AssertionResponse> out;
  out.push_back(get_assertion(rp_id, client_data_hash, allow_list, extensions, options, event, on_keepalive));
  const std::int64_t count = out.front().number_of_credentials.value_or(1);
  // CTAP2 states no maximum and the device is not trusted to be sane: a
  // count beyond what any token holds fails this device, not the loop.
  if (count > MAX_ASSERTION_CREDENTIALS) {
    throw std::invalid_argument("Invalid CTAP2 GetAssertion response: numberOfCredentials " + std::to_string(count) +
                                " is over the " + std::to_string(MAX_ASSERTION_CREDENTIALS) + " read");
  }
  for (std::int64_t i = 1; i < count; ++i) out.push_back(get_next_assertion());
  return out;
}

}  // namespace talvenor::devices
