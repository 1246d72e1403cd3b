// Routes, connection slots and silent links of a bridge, and the version 1 shaped
// connection-info record built from the route list.
#include <chrono>

#include "bridge/bridge_mgmt_v2.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/ble_mac.h"

namespace talvenor::bridge {

namespace {

core::logging::Logger& log() { return detail::mgmt_v2_log(); }

}  // namespace

devices::RouteList MgmtChannel::list_routes(const MgmtHidDevice& hid_device, double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  return cli->cached_routes({.timeout = timeout});
}

namespace {

// One disconnect on its own session; the snapshot and badge information go only after
// the bridge accepted it.
template <class Route>
void disconnect_on(devices::MgmtHidClient& cli, const Route& route, double timeout) {
  {
    auto sess = cli.session();
    sess->disconnect(route, timeout);
  }
  cli.invalidate_caches();
}

}  // namespace

void MgmtChannel::disconnect_slot(const MgmtHidDevice& hid_device, std::int64_t route_id,
                                  double timeout) {
  disconnect_on(*get_client_for(hid_device), route_id, timeout);
}

void MgmtChannel::disconnect_slot(const MgmtHidDevice& hid_device, std::string_view mac,
                                  double timeout) {
  disconnect_on(*get_client_for(hid_device), mac, timeout);
}

std::optional<devices::SlotsStatus> MgmtChannel::bridge_slots(const MgmtHidDevice& hid_device,
                                                              double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  try {
    auto sess = cli->session();
    return sess->slots(devices::SLOTS_QUERY, std::nullopt, timeout);
  } catch (const devices::MgmtHidError& e) {
    if (unknown_op(e)) return std::nullopt;
    throw;
  }
}

std::optional<devices::SlotsStatus> MgmtChannel::enable_extended_slots(
    const MgmtHidDevice& hid_device, std::optional<std::int64_t> total, double timeout) {
  const std::optional<devices::SlotsStatus> status = bridge_slots(hid_device, timeout);
  if (!status) return std::nullopt;
  std::int64_t want = status->max_total;
  if (total) want = std::min<std::int64_t>(*total, status->max_total);
  if (status->enabled_total >= want) return status;
  MgmtClientPtr cli = get_client_for(hid_device);
  auto sess = cli->session();
  return sess->slots(devices::SLOTS_ENABLE, want, timeout);
}

std::vector<devices::SlotInfo> MgmtChannel::list_slots(const MgmtHidDevice& hid_device, double timeout) {
  MgmtClientPtr cli = get_client_for(hid_device);
  try {
    auto sess = cli->session();
    return sess->list_slots(timeout);
  } catch (const devices::MgmtHidError& e) {
    if (unknown_op(e)) return {};
    throw;
  }
}

std::optional<devices::SlotInfo> MgmtChannel::find_silent_slot(const MgmtHidDevice& hid_device,
                                                               std::string_view mac, double timeout) {
  for (devices::SlotInfo& s : list_slots(hid_device, timeout))
    if (s.extended() && s.connected() && same_mac(s.mac, mac)) return std::move(s);
  return std::nullopt;
}

std::optional<devices::SlotInfo> MgmtChannel::find_silent_request(const MgmtHidDevice& hid_device,
                                                                  std::string_view mac,
                                                                  double timeout) {
  for (devices::SlotInfo& s : list_slots(hid_device, timeout))
    if (s.extended() && s.state != devices::SLOT_STATE_FREE && same_mac(s.mac, mac)) return std::move(s);
  return std::nullopt;
}

bool MgmtChannel::request_silent(const MgmtHidDevice& hid_device, std::string_view mac,
                                 std::int64_t addr_type, double timeout) {
  if (!enable_extended_slots(hid_device, std::nullopt, timeout)) return false;
  if (find_silent_slot(hid_device, mac, timeout)) return true;
  MgmtClientPtr cli = get_client_for(hid_device);
  try {
    auto sess = cli->session();
    sess->force_connect(mac, {.addr_type = addr_type, .extended = true}, timeout);
  } catch (const devices::MgmtHidError& e) {
    log().info("bridge refused the silent link to %s: %s", core::hex_encode(mac), std::string(e.what()));
    return false;
  }
  cli->invalidate_caches();
  return true;
}

std::optional<devices::SlotInfo> MgmtChannel::connect_silent(const MgmtHidDevice& hid_device,
                                                             std::string_view mac,
                                                             const ConnectSilentOptions& options) {
  if (auto held = find_silent_slot(hid_device, mac, options.timeout)) return held;
  if (!request_silent(hid_device, mac, options.addr_type, options.timeout)) return std::nullopt;
  const double deadline = mono() + options.wait;
  while (mono() < deadline) {
    if (auto held = find_silent_slot(hid_device, mac, options.timeout)) return held;
    sleep_s(options.poll);
  }
  return std::nullopt;
}

nlohmann::ordered_json route_to_v1_slot(const devices::RouteInfo& r) {
  nlohmann::ordered_json slot;
  slot["connected"] = r.connected;
  if (!r.connected) return slot;
  std::string mac_address;
  for (const char b : r.mac) {
    if (!mac_address.empty()) mac_address.push_back(':');
    mac_address += core::pytext::format("%02X", static_cast<int>(static_cast<unsigned char>(b)));
  }
  const devices::BleIdentity id =
      devices::resolve_ble_identity(devices::MacArg::bytes(r.mac), std::string_view(r.name),
                                    static_cast<int>(r.addr_type));
  slot["addr_type"] = r.addr_type;
  slot["mac_address"] = mac_address;
  slot["rssi"] = r.rssi_dbm;
  slot["conn_handle"] = 0;
  slot["connected_for_ms"] = 0;
  slot["name"] = r.name;
  slot["device_id"] = id.device_id ? nlohmann::ordered_json(*id.device_id) : nlohmann::ordered_json();
  slot["mac_address_natural"] =
      id.mac_natural ? nlohmann::ordered_json(*id.mac_natural) : nlohmann::ordered_json();
  slot["mac_orientation"] = id.orientation;
  return slot;
}

nlohmann::ordered_json MgmtChannel::read_conn_info_v1_shape(const MgmtHidDevice& hid_device,
                                                            double timeout) {
  const devices::RouteList routes = list_routes(hid_device, timeout);
  const devices::RouteInfo* primary = nullptr;
  const devices::RouteInfo* secondary = nullptr;
  std::int64_t total = 0;
  for (const devices::RouteInfo& r : *routes) {
    if (r.slot_id == 1 && !primary) primary = &r;
    if (r.slot_id == 2 && !secondary) secondary = &r;
    if (r.connected) ++total;
  }
  const nlohmann::ordered_json down = {{"connected", false}};
  nlohmann::ordered_json info;
  info["proto_version"] = 1;
  info["total_connected"] = total;
  info["force_target_active"] = false;
  info["primary"] = primary ? route_to_v1_slot(*primary) : down;
  info["secondary"] = secondary ? route_to_v1_slot(*secondary) : down;
  return info;
}

}  // namespace talvenor::bridge
