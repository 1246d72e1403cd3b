// Plausibility of what a bridge reports, and two tests of a parsed
// advertisement: does it say who the device is, does it announce FIDO.
#include <cctype>

#include "bridge/bridge_advertisement_monitor.h"

namespace talvenor::bridge {

std::optional<std::string> BridgeAdvertisementMonitor::_implausible_adv(const std::optional<std::string>& mac,
                                                                        std::optional<std::int64_t> addr_type,
                                                                        std::optional<std::int64_t> rssi) {
  return implausible_adv_text(mac ? std::string_view(*mac) : std::string_view(), addr_type, rssi);
}

std::optional<std::string> BridgeAdvertisementMonitor::implausible_adv_text(std::string_view mac,
                                                                            std::optional<std::int64_t> addr_type,
                                                                            std::optional<std::int64_t> rssi) {
  if (rssi && *rssi >= 0) return "rssi=" + std::to_string(*rssi) + "dBm (impossible — must be negative)";
  if (addr_type && *addr_type > 3) return "addr_type=" + std::to_string(*addr_type) + " (BLE spec defines 0..3)";
  if (mac.empty()) return std::string("mac missing or non-string");
  if (mac == "00:00:00:00:00:00") return std::string("mac all-zero (parse garbage)");
  // Also drops a genuine address whose top byte is 00: such buffers are far
  // more often shifted garbage than real devices.
  if (mac.substr(0, 3) == "00:") return std::string("mac leading-zero byte (buffer-shift corruption)");
  return std::nullopt;
}

bool BridgeAdvertisementMonitor::_ad_info_has_identity(const devices::ParsedAdvertisement* info) noexcept {
  if (info == nullptr) return false;
  if (info->name && !info->name->empty()) return true;
  if (info->short_name && !info->short_name->empty()) return true;
  return info->xq_payload.has_value();
}

bool BridgeAdvertisementMonitor::_payload_looks_fido(const devices::ParsedAdvertisement* info) noexcept {
  if (info == nullptr) return false;
  for (const std::string& s : info->services) {
    if (s.size() < 4) continue;
    bool match = true;
    static constexpr char want[] = "FFFD";
    for (std::size_t i = 0; i < 4; ++i)
      if (std::toupper(static_cast<unsigned char>(s[s.size() - 4 + i])) != want[i]) match = false;
    if (match) return true;
  }
  for (const devices::RawAd& ad : info->raw_ads) {
    if (ad.type != 0x16 || ad.data.size() < 4) continue;
    bool match = true;
    static constexpr char want[] = "fdff";
    for (std::size_t i = 0; i < 4; ++i)
      if (std::tolower(static_cast<unsigned char>(ad.data[i])) != want[i]) match = false;
    if (match) return true;
  }
  return false;
}

bool BridgeAdvertisementMonitor::_is_talvenor_name(std::string_view n) noexcept {
  return n.starts_with("ZR") || n.starts_with("XQ") || n.starts_with("Talvenor");
}

}  // namespace talvenor::bridge
