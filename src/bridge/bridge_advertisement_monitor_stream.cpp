// v1 advertisement stream packets: one pushed report, payload included,
// filed into the badge cache (or handed to the other-devices collector).
#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"

namespace talvenor::bridge {

namespace {
// Turns one raw report into the same per-address records that summary processing writes. A packet
// passes the size and header checks, then the plausibility filter, then the parse of its payload,
// and the names found there choose between badge cache and collector. Cache, counters and RSSI
// sums change together under mu_.
constexpr char HEX_UPPER[] = "0123456789ABCDEF";
}

void BridgeAdvertisementMonitor::_on_stream_packet(std::string_view pkt) {
  // The fixed offsets read below depend on this length.
  if (pkt.size() < STREAM_PACKET_MIN_LEN) return;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pkt[i]); };
  if (byte(0) != static_cast<unsigned>(stream_data_ins) || byte(1) != 1) return;

  std::string mac;
  mac.reserve(17);
  // The address arrives least significant byte first: 11 22 33 44 55 C6 becomes C6:55:44:33:22:11.
  for (std::size_t i = 7; i >= 2; --i) {
    mac.push_back(HEX_UPPER[byte(i) >> 4]);
    mac.push_back(HEX_UPPER[byte(i) & 0x0F]);
    if (i != 2) mac.push_back(':');
  }
  const int addr_type = byte(8);
  // Two's complement by hand: 200 becomes -56, while 127 stays positive and is dropped below.
  const int rssi = byte(10) >= 128 ? static_cast<int>(byte(10)) - 256 : static_cast<int>(byte(10));

  if (auto reason = implausible_adv_text(mac, addr_type, rssi)) {
    const auto lg = log();
    if (lg.enabled_for(adv_monitor_log::DEBUG))
      lg.debug(prefix() + "stream dropping corrupted packet mac=" + mac + " rssi=" + std::to_string(rssi) +
               " addr_type=" + std::to_string(addr_type) + ": " + *reason);
    return;
  }

  // The payload, cut at the end of the report.
  const std::size_t payload_len = byte(15);
  // substr stops at the end of the packet when the length byte claims more.
  const std::string_view payload_bytes =
      payload_len > 0 ? pkt.substr(STREAM_PAYLOAD_OFFSET, payload_len) : std::string_view();

  std::optional<devices::ParsedAdvertisement> ad_info;
  if (!payload_bytes.empty()) {
    try {
      ad_info = devices::parse_ad_structures(payload_bytes, mac);
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, "stream parse_ad_structures failed for " + mac);
      // A failed parse costs only the payload; the packet goes on as nameless.
      ad_info.reset();
    }
  }
  const std::string device_name = ad_info && ad_info->name ? *ad_info->name : std::string();
  const std::string device_short_name = ad_info && ad_info->short_name ? *ad_info->short_name : std::string();

  if (!_is_talvenor_name(device_name) && !_is_talvenor_name(device_short_name)) {
    // Other devices leave before the counters, unlike in summary processing.
    _observe_other(mac, rssi, addr_type, device_name, device_short_name, std::string(payload_bytes));
    return;
  }

  const std::optional<std::string> device_identifier = ad_info ? ad_info->device_identifier : std::nullopt;
  const double ts = wall();
  std::shared_ptr<const devices::ParsedAdvertisement> info_ptr;
  // The names and identifier were copied out above because this move empties ad_info.
  if (ad_info) info_ptr = std::make_shared<const devices::ParsedAdvertisement>(std::move(*ad_info));
  {
    std::lock_guard lock(mu_);
    file_badge_sample_locked(mac, device_identifier, device_name, device_short_name,
                             info_ptr ? info_ptr->xq_payload : std::nullopt, rssi, ts);
    ++counters.total;
    ++counters.per_mac[mac];
    if (info_ptr) mac_to_latest_info[mac] = info_ptr;
    RssiAccumulator& acc = rssi_map[mac];
    acc.sum += rssi;
    acc.cnt += 1;
  }
  mark_ad_received();
}

}  // namespace talvenor::bridge
