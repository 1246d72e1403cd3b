#include "devices/protocol/mgmt_hid_badge.h"

#include <chrono>
#include <stdexcept>

#include "core/bytes.h"
#include "core/pytext.h"

namespace talvenor::devices {

namespace mb = mgmt_hid_badge;
namespace pytext = core::pytext;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

BadgeSettings BadgeSettings::from_bytes(std::string_view blob) {
  if (blob.size() < mb::BADGE_SETTINGS_BLOB_SIZE)
    throw std::invalid_argument("badge settings blob too short: " + std::to_string(blob.size()) +
                                " < " + std::to_string(mb::BADGE_SETTINGS_BLOB_SIZE));
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(blob[i]); };
  if (at(0) != mb::BADGE_SETTINGS_SCHEMA_VERSION)
    throw std::invalid_argument("badge settings schema_version=" + std::to_string(at(0)) +
                                " unsupported (this library expects " +
                                std::to_string(mb::BADGE_SETTINGS_SCHEMA_VERSION) + ")");
  BadgeSettings s;
  s.schema_version = at(0);
  s.ble_enabled = at(1) != 0;
  s.fido_over_usb = at(2) != 0;
  s.ccid_over_usb = at(3) != 0;
  s.nfc_enabled = at(4) != 0;
  s.proximity_ble = at(5) != 0;
  s.ble_advertising_in_sleep = at(6) != 0;
  s.language = at(7);
  return s;
}

std::string BadgeSettings::to_bytes() const {
  if (schema_version < 0 || schema_version > 255)
    throw std::invalid_argument("schema_version out of byte range: " + std::to_string(schema_version));
  auto flag = [](bool b) { return static_cast<char>(b ? 1 : 0); };
  return std::string{static_cast<char>(schema_version), flag(ble_enabled), flag(fido_over_usb),
                     flag(ccid_over_usb), flag(nfc_enabled), flag(proximity_ble),
                     flag(ble_advertising_in_sleep),
                     static_cast<char>(static_cast<std::uint64_t>(language) & 0xFF)};
}

TunnelResponse TunnelResponse::parse(std::string_view blob) {
  if (blob.size() < mb::TUNNEL_HDR_SIZE)
    throw std::invalid_argument("tunnel response too short: " + std::to_string(blob.size()));
  auto at = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<std::uint8_t>(blob[i])); };
  return TunnelResponse{at(0), at(1) + 256 * at(2), at(3), std::string(blob.substr(4))};
}

std::string build_tunnel_request(std::int64_t op, std::int64_t req_id, std::string_view payload) {
  if (op < 0 || op > 255) throw std::invalid_argument("op out of byte range: " + std::to_string(op));
  const auto id = static_cast<std::uint64_t>(req_id) & 0xFFFF;
  std::string out{static_cast<char>(op), static_cast<char>(id & 0xFF), static_cast<char>(id >> 8), '\0'};
  out.append(payload);
  return out;
}

std::string unwrap_extension_response(const TunnelResponse& resp) {
  if (!resp.ok()) throw MgmtHidError(pytext::format("tunnel custom-cmd failed: status=0x%02x", resp.status));
  const std::string& p = resp.payload;
  if (p.size() < 2) throw MgmtHidError("extension response too short: " + core::hex_encode(p));
  const unsigned sw = static_cast<unsigned>(static_cast<std::uint8_t>(p[p.size() - 2])) * 256u +
                      static_cast<std::uint8_t>(p[p.size() - 1]);
  if (sw != SW_SUCCESS) throw MgmtHidError(pytext::format("extension command rejected: SW=0x%04x", sw));
  return p.substr(0, p.size() - 2);
}

// ---------------------------------------------------------------------------
// Client
// ---------------------------------------------------------------------------

BadgeClient::BadgeClient(std::shared_ptr<MgmtHidClient> hid_client) : client_(std::move(hid_client)) {
  if (!client_) throw std::invalid_argument("BadgeClient needs a management client");
}

BadgeClient::~BadgeClient() { close(); }

void BadgeClient::close() { client_->close(); }

std::uint16_t BadgeClient::next_req_id() { return next_tunnel_id(req_id_counter_); }

std::string BadgeClient::call(std::uint8_t op, std::string_view payload, double timeout) {
  SessionScope s(client_->open_session());
  return s->call(op, payload, timeout);
}

std::string BadgeClient::echo(std::string_view data, double timeout) {
  return call(mb::OP_ECHO, data, timeout);
}

std::vector<SessionStatusRow> BadgeClient::status(double timeout) {
  SessionScope s(client_->open_session());
  return s->status(timeout);
}

std::string BadgeClient::device_info(double timeout) { return call(mb::OP_DEVICE_INFO, {}, timeout); }

BadgeSettings BadgeClient::get_settings(double timeout) {
  const std::string blob = call(mb::OP_GET_SETTINGS, {}, timeout);
  return BadgeSettings::from_bytes(blob);
}

void BadgeClient::set_settings(const BadgeSettings& settings, double timeout) {
  SessionScope s(client_->open_session());
  const std::string blob = settings.to_bytes();
  s->call(mb::OP_SET_SETTINGS, blob, timeout);
}

namespace {
std::string fill_payload(std::int64_t seed, std::int64_t resp_len) {
  const auto n = static_cast<std::uint64_t>(resp_len) & 0xFFFF;
  return std::string{static_cast<char>(seed), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}
void check_seed(std::int64_t seed) {
  if (seed < 0 || seed > 255) throw std::invalid_argument("seed must fit in u8");
}
}  // namespace

std::string BadgeClient::bw_fill(std::int64_t seed, std::int64_t resp_len, double timeout) {
  check_seed(seed);
  if (resp_len < 0 || resp_len > 232)
    throw std::invalid_argument("resp_len must be 0..232 (single-chunk window)");
  return call(mb::OP_BW_FILL, fill_payload(seed, resp_len), timeout);
}

std::string BadgeClient::crash_read(double timeout) { return call(mb::OP_CRASH_READ, {}, timeout); }
void BadgeClient::crash_clear(double timeout) { call(mb::OP_CRASH_CLEAR, {}, timeout); }
void BadgeClient::crash_inject(double timeout) { call(mb::OP_CRASH_INJECT, {}, timeout); }

TunnelResponse BadgeClient::tunnel(std::int64_t op, std::string_view payload,
                                   std::optional<std::int64_t> req_id, double timeout) {
  const std::int64_t id = req_id ? *req_id : next_req_id();
  const std::string request = build_tunnel_request(op, id, payload);
  const std::string reply = call(mb::OP_TUNNEL_SUB, request, timeout);
  TunnelResponse resp = TunnelResponse::parse(reply);
  if (resp.req_id != id)
    throw MgmtHidError(pytext::format("tunnel req_id mismatch: sent 0x%04x, got 0x%04x", id, resp.req_id));
  return resp;
}

TunnelResponse BadgeClient::tunnel_ping(double timeout) {
  return tunnel(mb::TUNNEL_OP_PING, {}, std::nullopt, timeout);
}
TunnelResponse BadgeClient::tunnel_get_info(double timeout) {
  return tunnel(mb::TUNNEL_OP_GET_INFO, {}, std::nullopt, timeout);
}
TunnelResponse BadgeClient::tunnel_get_talvenor_info(double timeout) {
  return tunnel(mb::TUNNEL_OP_GET_TALVENOR_INFO, {}, std::nullopt, timeout);
}

TunnelResponse BadgeClient::tunnel_fill(std::int64_t seed, std::int64_t resp_len, double timeout) {
  check_seed(seed);
  return tunnel(mb::TUNNEL_OP_FILL, fill_payload(seed, resp_len), std::nullopt, timeout);
}

TunnelResponse BadgeClient::tunnel_sleep(std::int64_t duration_ms, bool emit_keepalive, double timeout) {
  const auto d = static_cast<std::uint64_t>(duration_ms) & 0xFFFF;
  const std::string payload{static_cast<char>(d & 0xFF), static_cast<char>(d >> 8),
                            static_cast<char>(emit_keepalive ? 1 : 0)};
  return tunnel(mb::TUNNEL_OP_SLEEP, payload, std::nullopt, timeout);
}

TunnelResponse BadgeClient::tunnel_custom_cmd(std::string_view apdu, double timeout) {
  return tunnel(mb::TUNNEL_OP_CUSTOM_CMD, apdu, std::nullopt, timeout);
}

void BadgeClient::set_time(std::optional<std::int64_t> unix_ts, std::optional<TzHint> tz, double timeout) {
  if (!unix_ts)
    unix_ts = std::chrono::duration_cast<std::chrono::seconds>(
                  client_->clock().now().time_since_epoch())
                  .count();
  const std::string apdu = build_store_time_apdu(unix_ts, tz);
  unwrap_extension_response(tunnel_custom_cmd(apdu, timeout));
}

std::string BadgeClient::read_settings_raw(double timeout) {
  return unwrap_extension_response(tunnel_custom_cmd(build_load_settings_apdu(), timeout));
}

SettingsView BadgeClient::read_settings(double timeout) {
  return parse_settings_body(read_settings_raw(timeout));
}

}  // namespace talvenor::devices
