// Commands tunnelled to a badge behind a bridge: its device information, and custom
// commands retried while the tunnel or the badge is busy.
#include <cmath>
#include <stdexcept>

#include "bridge/bridge_mgmt_v2.h"
#include "core/bytes.h"
#include "core/logging.h"

namespace talvenor::bridge {

namespace {

core::logging::Logger& log() { return detail::mgmt_v2_log(); }

std::string upper_hex(std::string_view bytes) {
  std::string out = core::hex_encode(bytes);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> MgmtChannel::get_badge_talvenor_info_cbor(const MgmtHidDevice& hid_device,
                                                                     std::string_view mac,
                                                                     double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  return cli->cached_talvenor_info_cbor(mac, {.timeout = timeout});
}

std::optional<devices::DeviceInfo> MgmtChannel::get_badge_tunnel_info(const MgmtHidDevice& hid_device,
                                                                     std::string_view mac,
                                                                     double timeout) {
  const std::optional<std::string> raw = get_badge_talvenor_info_cbor(hid_device, mac, timeout);
  if (!raw || raw->empty()) return std::nullopt;
  BadgeInfoDecode decoded = decode_badge_info(*raw);
  if (decoded.kind == BadgeInfoDecode::Kind::not_cbor) {
    try {
      std::rethrow_exception(decoded.error);
    } catch (const std::exception&) {
      log().exception("bridge_mgmt_v2: cbor decode failed for %s", upper_hex(mac));
    }
    return std::nullopt;
  }
  return std::move(decoded.info);
}

devices::TunnelCallResult MgmtChannel::tunnel_custom_cmd_retrying_busy(
    devices::MgmtSession& sess, const devices::RouteInfo& target,
    const std::function<std::string()>& build_apdu, double timeout) {
  for (int attempt = 0;; ++attempt) {
    const std::string apdu = build_apdu();
    devices::TunnelCallResult r =
        sess.tunnel_custom_cmd(target.route_id(), apdu, {.mac = target.mac, .timeout = timeout});
    const bool busy = r.outer.status == devices::TUNNEL_BUSY ||
                      (r.outer.ok() && r.inner && r.inner->status == devices::TUNNEL_SUB_STATUS_BUSY);
    if (!busy || attempt >= TUNNEL_BUSY_RETRIES - 1) return r;
    sleep_s(TUNNEL_BUSY_BACKOFF_SEC);
  }
}

}  // namespace talvenor::bridge
