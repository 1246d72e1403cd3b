// Badges behind bridges: each bridge's connected routes read through its badge
// tunnel, the version 1 connection slots as the fallback, route-only records carried
// forward from the table, one logged detection state per bridge, and the badge
// serials of routes and slots.
#include <algorithm>
#include <exception>
#include <utility>

#include "devices/api_features.h"
#include "devices/ble_mac.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/manager/device_manager.h"

namespace talvenor::devices {

namespace ev = enumeration_events;
namespace cbor = core::cbor;

namespace {

bool healthy(std::string_view state) { return state == "ok" || state == "ok_idle" || state == "v1_fallback"; }

void merge(DeviceMap& into, const std::optional<DeviceMap>& from) {
  if (!from) return;
  for (const auto& key : from->keys()) into.put(key, from->get(key));
}

}  // namespace

std::optional<TalvenorDevice> _via_bridge_record(const cbor::Value& info, const std::string& bridge_serial,
                                                 bool* skipped_non_talvenor) {
  if (skipped_non_talvenor) *skipped_non_talvenor = false;
  if (!ctap_cofferons::_looks_like_talvenor_ctap_info(info)) {
    if (skipped_non_talvenor) *skipped_non_talvenor = true;
    return std::nullopt;
  }
  TalvenorDevice d;
  d.serial = _info_text_replace(info.find(1));
  if (d.serial.empty() || d.serial == bridge_serial) return std::nullopt;  // the bridge's own reply
  d.hw_version_int = _info_int(info.find(4)).value_or(0);
  if (_is_bridge_hw_version(cbor::Value(d.hw_version_int))) return std::nullopt;
  d.device_type = DeviceType::BADGE_VIA_BRIDGE;
  d.fw_version = _info_text_replace(info.find(2));
  d.hw_version = _info_text_replace(info.find(3));
  d.battery_voltage_mv = _info_int(info.find(7));
  d.battery_level = _info_int(info.find(8));
  if (auto full = _info_int(info.find(9))) d.battery_level_full = *full != 0;
  if (auto charging = _info_int(info.find(16))) d.battery_charging = *charging != 0;
  d.pin_set = _info_truth(info.find(5));
  d.fingerprint_templates = _info_int(info.find(6)).value_or(0);
  d.crash_available = _info_truth(info.find(12));
  d.bl_version = _info_int(info.find(10)).value_or(0);
  d.bl_pk_prefix = _bl_pk_prefix(info.find(15));
  d.bridge_serial = bridge_serial;
  return d;
}

std::string DeviceEnumeration::_route_serial(const RouteInfo& route) {
  try {
    const MacArg mac = route.mac.empty() ? MacArg() : MacArg::bytes(route.mac);
    const BleIdentity id = resolve_ble_identity(mac, std::string_view(route.name), static_cast<int>(route.addr_type));
    return id.device_id.value_or(std::string());
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::ROUTE_SERIAL_ERROR);
    return {};
  }
}

std::string DeviceEnumeration::_slot_serial(const ConnSlot& slot) {
  try {
    const BleIdentity id = resolve_ble_identity(MacArg::text(slot.mac_address), std::string_view(slot.name),
                                                slot.addr_type, /*trusted_natural=*/true);
    return id.device_id.value_or(std::string());
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::SLOT_SERIAL_ERROR);
    return {};
  }
}

bool DeviceEnumeration::_via_bridge_already_known(std::string_view serial, const DeviceMap& known_devices,
                                                  const DeviceMap& via_bridge) {
  if (via_bridge.contains(serial)) return true;
  for (const auto& key : known_devices.keys()) {
    const DevicePtr d = known_devices.get(key);
    if (d->serial == serial && d->device_type == DeviceType::BADGE_VIA_BRIDGE) return true;
  }
  return false;
}

TalvenorDevice DeviceEnumeration::_carry_forward_via_bridge(const DeviceManager& manager, const std::string& serial,
                                                            const std::string& bridge_serial) {
  if (const DevicePtr held = manager._device_at(DeviceManager::_key(serial, DeviceType::BADGE_VIA_BRIDGE))) {
    return held->amended([&](TalvenorDevice& d) { d.bridge_serial = bridge_serial; });
  }
  return TalvenorDevice{.serial = serial, .device_type = DeviceType::BADGE_VIA_BRIDGE, .bridge_serial = bridge_serial};
}

void DeviceEnumeration::_log_via_bridge_state(const std::string& bridge_serial, const std::string& state,
                                              bool exc_info) {
  auto it = via_state_.find(bridge_serial);
  core::structlog::Value prev = nullptr;
  if (it != via_state_.end()) {
    if (it->second == state) return;
    prev = it->second;
    it->second = state;
  } else {
    via_state_.emplace(bridge_serial, state);
  }
  const core::structlog::Fields fields{{"bridge_serial", bridge_serial}, {"state", state}, {"prev", prev}};
  const auto& log = device_manager_log();
  if (healthy(state)) log.info(ev::VIA_BRIDGE_STATE, fields);
  else if (exc_info) log.log_exception(core::logging::WARNING, ev::VIA_BRIDGE_STATE, fields);
  else log.warning(ev::VIA_BRIDGE_STATE, fields);
}

std::optional<DeviceMap> DeviceEnumeration::_detect_badges_via_conn_info_v1(DeviceManager& manager,
                                                                            const TalvenorDevice& bridge,
                                                                            DebugConnection& conn,
                                                                            const DeviceMap& known_devices,
                                                                            const DeviceMap& via_bridge) {
  std::optional<BridgeConnInfo> parsed;
  try {
    const std::string reply = conn.get_bridge_conn_info();
    parsed = parse_bridge_conn_info(std::string_view(reply).substr(reply.empty() ? 0 : 1));
  } catch (...) {
    device_manager_log().log_exception(core::logging::DEBUG, ev::CONN_INFO_V1_READ_ERROR);
    return std::nullopt;
  }
  DeviceMap out;
  if (!parsed) return out;
  const std::pair<const char*, const ConnSlot*> slots[] = {{"primary", &parsed->primary},
                                                          {"secondary", &parsed->secondary}};
  for (const auto& [name, slot] : slots) {
    if (!slot->connected) continue;
    const std::string serial = _slot_serial(*slot);
    if (serial.empty() || serial == bridge.serial || out.contains(serial)) continue;
    if (_via_bridge_already_known(serial, known_devices, via_bridge)) continue;
    out.put(serial, std::make_shared<const TalvenorDevice>(_carry_forward_via_bridge(manager, serial, bridge.serial)));
    device_manager_log().info(ev::V1_SLOT_DETECTED, {{"badge_serial", serial},
                                                     {"bridge_serial", bridge.serial},
                                                     {"slot", name},
                                                     {"rssi", slot->rssi}});
  }
  return out;
}

DeviceMap DeviceEnumeration::_detect_badges_via_bridges(DeviceManager& manager, const DeviceMap& known_devices) {
  const auto& log = device_manager_log();
  DeviceMap via;
  std::vector<DevicePtr> bridges;
  for (const auto& key : known_devices.keys()) {
    DevicePtr d = known_devices.get(key);
    if (d->device_type == DeviceType::BRIDGE) bridges.push_back(std::move(d));
  }
  const DeviceManagerLinks& links = manager.links();

  for (const DevicePtr& bridge : bridges) {
    // A stop closes the debug connections but not the tunnel's own channel: each
    // read left would wait out its time-out, so a stop ends the pass here.
    if (manager._conns_closed()) break;
    try {
      const std::shared_ptr<DebugConnection> conn = manager._persistent_conn(bridge->device_path);
      if (!conn) {
        _log_via_bridge_state(bridge->serial, "no_persistent_conn");
        continue;
      }
      const std::shared_ptr<DebugHidDevice> hid = conn->hid_device();
      if (!hid) {
        _log_via_bridge_state(bridge->serial, "no_hid_device");
        continue;
      }
      if (!links.is_v2_lib_available || !links.list_routes || !links.get_badge_talvenor_info_cbor) {
        _log_via_bridge_state(bridge->serial, "v2_import_failed");
        continue;
      }
      if (!links.is_v2_lib_available()) {
        _log_via_bridge_state(bridge->serial, "v2_lib_unavailable");
        continue;
      }
      RouteList routes;
      bool listing_failed = false;
      try {
        // A bridge that states no management v2 has no routes to list: asked, it stays
        // silent for the whole time-out, and every scan (every device event) waits for it.
        if (bridge->api_features &&
            !has_api_feature(static_cast<std::uint64_t>(*bridge->api_features), API_FEATURE_MGMT_HID_V2))
          routes = std::make_shared<const std::vector<RouteInfo>>();
        else
          routes = links.list_routes(*hid, ROUTE_TIMEOUT_SEC);
      } catch (...) {
        _log_via_bridge_state(bridge->serial, "list_routes_error", /*exc_info=*/true);
        listing_failed = true;
      }
      // Without readable routes the slots say which remembered badges are still on
      // the bridge; a bridge that answers neither keeps them a few passes.
      const auto keep_by_slots = [&](const std::optional<DeviceMap>& found) {
        RouteBadges& held = route_badges_[bridge->serial];
        std::vector<std::string> ids;
        if (found) {
          held.unread_passes = 0;
          for (const auto& [rid, badge] : held.badge_of_route) {
            if (found->contains(rid) || via.contains(rid)) ids.push_back(rid);
          }
        } else if (++held.unread_passes <= KEEP_UNREAD_PASSES) {
          for (const auto& [rid, badge] : held.badge_of_route) ids.push_back(rid);
        }
        held.badge_of_route = _keep_unread_badges(manager, bridge->serial, ids, via);
      };
      if (listing_failed) {
        const auto found = _detect_badges_via_conn_info_v1(manager, *bridge, *conn, known_devices, via);
        merge(via, found);
        keep_by_slots(found);
        continue;
      }

      std::vector<const RouteInfo*> connected;
      if (routes) {
        for (const RouteInfo& r : *routes) {
          if (r.connected) connected.push_back(&r);
        }
      }
      if (connected.empty()) {
        const auto found = _detect_badges_via_conn_info_v1(manager, *bridge, *conn, known_devices, via);
        merge(via, found);
        // The bridge listed its routes and none is connected: the badges it held left.
        keep_by_slots(found ? found : DeviceMap{});
        _log_via_bridge_state(bridge->serial, !found ? "v1_read_failed" : found->empty() ? "ok_idle" : "v1_fallback");
        continue;
      }
      _log_via_bridge_state(bridge->serial, "ok");

      std::map<std::string, std::string, std::less<>> read_now;  // route id -> badge serial
      std::vector<std::string> unread;  // routes connected whose badge gave no answer
      for (const RouteInfo* route : connected) {
        if (manager._conns_closed()) break;
        bool answered = false;
        try {
          const std::optional<std::string> reply = links.get_badge_talvenor_info_cbor(*hid, route->mac, ROUTE_TIMEOUT_SEC);
          if (!reply) {
            unread.push_back(_route_serial(*route));
            continue;
          }
          answered = true;
          const cbor::Value info = cbor::decode_prefix(*reply).first;
          bool skipped = false;
          std::optional<TalvenorDevice> rec = _via_bridge_record(info, bridge->serial, &skipped);
          if (skipped) {
            log.debug(ev::VIA_BRIDGE_SKIP_NON_TALVENOR, {{"bridge_serial", bridge->serial}});
            continue;
          }
          if (!rec) continue;
          const std::string serial = rec->serial;
          const std::string fw = rec->fw_version;
          try {
            if (BadgeSettingsReport report = options_.refresh_via_tunnel(*hid, route->mac, serial, fw)) {
              rec->badge_settings = *report;
            }
          } catch (...) {
            log.log_exception(core::logging::DEBUG, ev::SETTINGS_SYNC_CALL_ERROR);
          }
          via.put(serial, std::make_shared<const TalvenorDevice>(std::move(*rec)));
          read_now[_route_serial(*route)] = serial;
          log.info(ev::VIA_BRIDGE_DETECTED, {{"badge_serial", serial}, {"bridge_serial", bridge->serial}});
          try {
            options_.sync_badge_time_via_tunnel(*hid, route->mac, serial, fw);
          } catch (...) {
            log.log_exception(core::logging::DEBUG, ev::TIME_SYNC_TUNNEL_CALL_ERROR);
          }
        } catch (...) {
          log.log_exception(core::logging::DEBUG, ev::VIA_BRIDGE_QUERY_ERROR);
          if (!answered) unread.push_back(_route_serial(*route));
        }
      }
      // Routes whose badge no read found: the slots, else the table's earlier record.
      std::vector<const RouteInfo*> unresolved;
      for (const RouteInfo* route : connected) {
        if (!_via_bridge_already_known(_route_serial(*route), known_devices, via)) unresolved.push_back(route);
      }
      std::optional<DeviceMap> found;
      if (!unresolved.empty() && !manager._conns_closed())
        found = _detect_badges_via_conn_info_v1(manager, *bridge, *conn, known_devices, via);

      // A route still connected whose read was refused or timed out (the bridge busy
      // with a session, say) keeps the badge it last gave, unless the slots, read,
      // no longer hold it: a badge leaving range empties its slot before its route.
      {
        std::vector<std::string> keep;
        for (const std::string& rid : unread) {
          if (!found || found->contains(rid) || via.contains(rid)) keep.push_back(rid);
        }
        RouteBadges& held = route_badges_[bridge->serial];
        held.unread_passes = 0;
        auto kept = _keep_unread_badges(manager, bridge->serial, keep, via);
        kept.merge(read_now);
        held.badge_of_route = std::move(kept);
      }
      if (unresolved.empty() || manager._conns_closed()) continue;
      if (found) {
        merge(via, found);
        continue;
      }
      for (const RouteInfo* route : unresolved) {
        const std::string serial = _route_serial(*route);
        if (serial.empty() || serial == bridge->serial) continue;
        if (_via_bridge_already_known(serial, known_devices, via)) continue;
        via.put(serial,
                std::make_shared<const TalvenorDevice>(_carry_forward_via_bridge(manager, serial, bridge->serial)));
        log.info(ev::VIA_BRIDGE_ROUTE_ONLY, {{"badge_serial", serial}, {"bridge_serial", bridge->serial}});
      }
    } catch (...) {
      log.log_exception(core::logging::DEBUG, ev::VIA_BRIDGE_SCAN_ERROR);
    }
  }
  // Bridges gone from this scan forget their routes' badges.
  std::erase_if(route_badges_, [&bridges](const auto& entry) {
    return std::none_of(bridges.begin(), bridges.end(), [&](const DevicePtr& b) { return b->serial == entry.first; });
  });
  return via;
}

std::map<std::string, std::string, std::less<>> DeviceEnumeration::_keep_unread_badges(
    const DeviceManager& manager, const std::string& bridge, const std::vector<std::string>& route_ids,
    DeviceMap& via) {
  std::map<std::string, std::string, std::less<>> kept;
  const auto it = route_badges_.find(bridge);
  if (it == route_badges_.end()) return kept;
  for (const std::string& rid : route_ids) {
    const auto badge = it->second.badge_of_route.find(rid);
    if (rid.empty() || badge == it->second.badge_of_route.end()) continue;
    const std::string& serial = badge->second;
    // Only what the table still holds is kept; a badge read on another bridge this
    // pass stands as read there.
    if (!manager._device_at(DeviceManager::_key(serial, DeviceType::BADGE_VIA_BRIDGE))) continue;
    kept.emplace(rid, serial);
    if (via.contains(serial)) continue;
    via.put(serial, std::make_shared<const TalvenorDevice>(_carry_forward_via_bridge(manager, serial, bridge)));
    device_manager_log().info(ev::VIA_BRIDGE_KEPT, {{"badge_serial", serial}, {"bridge_serial", bridge}});
  }
  return kept;
}

}  // namespace talvenor::devices
