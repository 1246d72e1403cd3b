#include "badge/badge_fleet_transport.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "bridge/bridge_advertisement_monitor.h"
#include "core/pytext.h"

namespace talvenor::badge {

namespace pytext = core::pytext;

namespace {

class TunnelSentinel final : public BadgeDevice {
 public:
  void close() override {}
};

std::string hex_upper(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string colon_pairs(std::string_view hex12) {
  std::string out;
  for (std::size_t i = 0; i < hex12.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(hex12.substr(i, 2));
  }
  return out;
}

std::string cbor_text(const core::cbor::Value* v) {
  if (!v) return {};
  if (const std::string* b = v->as_bytes()) return pytext::replace_invalid_utf8(*b);
  if (const std::string* t = v->as_text()) return *t;
  if (const auto i = v->as_int64()) return *i == 0 ? std::string() : std::to_string(*i);
  if (const auto u = v->as_uint64()) return std::to_string(*u);
  if (const auto b = v->as_bool()) return *b ? "True" : "";
  // Other kinds carry no usable identity text.
  return {};
}

}  // namespace

const devices::ConnSlot& conn_slot(const devices::BridgeConnInfo& info, int index) {
  return index == 0 ? info.primary : info.secondary;
}


// ---------------------------------------------------------------- pure pieces

void ConnectedBadges::put(const std::string& mac, const std::string& slot) {
  for (auto& kv : items_)
    if (kv.first == mac) {
      kv.second = slot;
      return;
    }
  items_.emplace_back(mac, slot);
}

std::optional<std::string> ConnectedBadges::slot_of(std::string_view mac) const {
  for (const auto& kv : items_)
    if (kv.first == mac) return kv.second;
  return std::nullopt;
}

std::vector<std::string> ConnectedBadges::sorted_macs() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& kv : items_) out.push_back(kv.first);
  std::sort(out.begin(), out.end());
  return out;
}

const BadgeDevicePtr& tunnel_sentinel() {
  static const BadgeDevicePtr sentinel = std::make_shared<TunnelSentinel>();
  return sentinel;
}

std::string mac_key(std::string_view mac) {
  std::string out;
  for (const char c : mac)
    if (c != ':' && c != '-') out.push_back(c);
  return pytext::upper(out);
}

bool route_matches_expected(const devices::RouteInfo& route, const std::string& serial, const std::string& want) {
  if (route.mac.size() == 6) {
    std::string reversed(route.mac.rbegin(), route.mac.rend());
    if (hex_upper(route.mac) == want || hex_upper(reversed) == want) return true;
  }
  return !serial.empty() && pytext::upper(serial) == want;
}

std::vector<HeardBadge> heard_badges_of(const bridge::BridgeAdvertisementMonitor& monitor) {
  std::vector<HeardBadge> out;
  append_heard_badges(monitor, out);
  return out;
}

void append_heard_badges(const bridge::BridgeAdvertisementMonitor& monitor, std::vector<HeardBadge>& out) {
  std::lock_guard lock(monitor.mu_);
  out.reserve(out.size() + monitor.adv_cache.size());
  for (const auto& [key, entry] : monitor.adv_cache) {
    if (!entry.xq_payload || entry.advertisements.empty()) continue;
    const bridge::AdvSample& last = entry.advertisements.back();
    const std::string* mac = &last.mac;
    if (mac->empty() && !entry.mac_addresses.empty()) mac = &*entry.mac_addresses.begin();
    if (mac->empty()) continue;
    double ts = 0.0;
    if (last.timestamp) {
      if (!std::isfinite(*last.timestamp)) throw std::range_error("cannot convert float NaN or infinity to a time");
      ts = *last.timestamp;
    }
    HeardBadge& h = out.emplace_back();
    h.mac = *mac;
    h.hw_version = entry.xq_payload->hw_version;
    h.fw_version = entry.xq_payload->fw_version;
    h.rssi = last.rssi;
    h.name = entry.name;
    h.last_seen = ts;
  }
}

ConnectedBadges connected_from_routes(const std::vector<devices::RouteInfo>& routes) {
  ConnectedBadges out;
  for (const devices::RouteInfo& r : routes) {
    if (!r.connected) continue;
    if (r.slot_id != 1 && r.slot_id != 2) continue;
    if (r.mac.size() != 6) continue;
    const std::string fwd = hex_upper(r.mac);
    const std::string rev = hex_upper(std::string(r.mac.rbegin(), r.mac.rend()));
    std::string name_key = r.name;
    for (const std::string_view cut : {std::string_view("XQ@"), std::string_view(":"), std::string_view("-")}) {
      std::string kept;
      for (std::size_t i = 0; i < name_key.size();) {
        if (name_key.compare(i, cut.size(), cut) == 0) {
          i += cut.size();
        } else {
          kept.push_back(name_key[i++]);
        }
      }
      name_key = std::move(kept);
    }
    name_key = pytext::upper(pytext::strip(name_key));
    const std::string slot(SLOT_NAMES[r.slot_id - 1]);
    if (name_key == fwd) {
      out.put(colon_pairs(fwd), slot);
    } else if (name_key == rev) {
      out.put(colon_pairs(rev), slot);
    } else {
      out.put(colon_pairs(fwd), slot);
      out.put(colon_pairs(rev), slot);
    }
  }
  return out;
}

ConnectedBadges connected_from_conn_info(const devices::BridgeConnInfo& info) {
  ConnectedBadges out;
  for (int i = 0; i < 2; ++i) {
    const devices::ConnSlot& s = conn_slot(info, i);
    const std::string mac = pytext::upper(s.mac_address);
    if (s.connected && !mac.empty()) out.put(mac, std::string(SLOT_NAMES[i]));
  }
  return out;
}

std::optional<TunnelIdentity> tunnel_identity(const core::cbor::Value& info, const std::set<std::int64_t>& target_hws) {
  if (!info.as_map()) return std::nullopt;
  TunnelIdentity id;
  id.serial = cbor_text(info.find(std::int64_t{1}));
  if (id.serial.empty()) return std::nullopt;
  // Key 4 counts only as an integer (a boolean is not one).
  if (const core::cbor::Value* hw = info.find(std::int64_t{4}); hw && hw->is_integer()) {
    id.hw_version = hw->as_int64();
  }
  id.fw_version = cbor_text(info.find(std::int64_t{2}));
  if (!target_hws.empty() && id.hw_version && !target_hws.contains(*id.hw_version)) return std::nullopt;
  return id;
}

}  // namespace talvenor::badge
