// Refused badges (retired, or not badge link in enforce mode) and the release
// receipts a badge kept because the console never got them.

#include <cctype>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/protocol/messages.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

std::string upper_hex(const Bytes& b) {
  std::string out = bt::hex_of(b);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void State::_retired_seen(const Bytes& key, const std::string& where) {
  {
    std::lock_guard lock(_lock);
    _refused[key] = "retired";
  }
  const Json fields = {{"mac", upper_hex(key)}, {"where", where}};
  if (options_.report) {
    options_.report("retired_badge_refused", fields);
  } else {
    badgelink_durer::report("retired_badge_refused", fields);
  }
}

std::optional<std::string> State::refused(const MacArg& mac) const {
  Bytes key;
  try {
    key = bt::mac_key(mac);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  std::optional<std::string> reason;
  {
    std::lock_guard lock(_lock);
    const auto it = _refused.find(key);
    if (it != _refused.end()) reason = it->second;
  }
  if (!reason || *reason == "retired") return reason;
  return mode() == "enforce" ? reason : std::nullopt;
}

std::unique_ptr<bt::BadgeTunnel> State::_tunnel_via(const BadgelinkBridge* transport, const Bytes& key) {
  if (transport) {
    try {
      auto hid_device = transport->badgelink_bridge().first;
      if (!hid_device) throw bt::BadgeTransportError("the bridge has no HID device");
      ClientPtr client = bt::mgmt_client(*hid_device);
      const devices::RouteList routes = client->cached_routes({.max_age = 0.25});
      if (const devices::RouteInfo* route = bt::find_route(routes.get(), key)) {
        bt::TunnelOptions topts;
        topts.clock = &clock_;
        topts.sleeper = &sleeper_;
        return std::make_unique<bt::BadgeTunnel>(
            std::make_unique<bt::BridgeTunnelPath>(client, *route, bt::BUSY_WAIT_SEC, timing()), topts);
      }
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, "badgelink: no tunnel over the arrival's bridge");
    }
  }
  return options_.badge_transport_for ? options_.badge_transport_for(key) : bt::badge_transport_for(key);
}

bool State::collect_late_release(const MacArg& mac, const BadgelinkBridge* transport) {
  const Bytes key = bt::mac_key(mac);
  std::unique_ptr<bt::BadgeTunnel> tunnel;
  try {
    tunnel = _tunnel_via(transport, key);
  } catch (const std::exception&) {
    return false;
  }
  if (!tunnel) return false;
  const std::optional<Bytes> frame = poll_release(key, *tunnel);
  try {
    tunnel->close();
  } catch (const std::exception&) {
  }
  return frame && forward_release(key, *frame);
}

bool State::collect_late_release(const MacArg& mac, bt::BadgeTunnel& tunnel) {
  const Bytes key = bt::mac_key(mac);
  const std::optional<Bytes> frame = poll_release(key, tunnel);
  return frame && forward_release(key, *frame);
}

std::optional<Bytes> State::poll_release(const Bytes& key, bt::BadgeTunnel& tunnel) {
  try {
    return tunnel.poll();
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: %s: release receipt poll failed", key_hex(key));
  }
  return std::nullopt;
}

bool State::forward_release(const Bytes& key, const Bytes& frame) {
  if (frame.size() < 2 || frame[1] != static_cast<std::uint8_t>(badgelink::messages::RELEASE_RECEIPT)) return false;

  const Bytes digest = core::crypto::sha256(frame);
  {
    std::lock_guard lock(_lock);
    if (!_late_releases.insert(digest).second) return false;
  }
  try {
    if (options_.late_release) {
      options_.late_release(key, frame);
    } else {
      badgelink_durer::ConsoleCalls().late_release_to_qdm(key, frame);
    }
  } catch (const std::exception& e) {
    // Only the console's own "not found" makes the receipt undeliverable for good.
    const auto* http = dynamic_cast<const core::http::HttpError*>(&e);
    if (!http || http->status_code != 404) {
      std::lock_guard lock(_lock);
      _late_releases.erase(digest);
    }
    log().info("badgelink: %s: QDM did not take the late release receipt (%s)", key_hex(key), _reason(e));
    return false;
  }
  log().warning("badgelink: %s: the reply to its release was lost; QDM has it now (late receipt)", key_hex(key));
  return true;
}

// ---------------------------------------------------------------- process functions

std::optional<std::string> refused(const MacArg& mac) { return instance().refused(mac); }
bool collect_late_release(const MacArg& mac, const BadgelinkBridge* transport) {
  return instance().collect_late_release(mac, transport);
}

}  // namespace talvenor::badge::badgelink_sessions
