// The stand-alone bridge: scan, connection slots, exclusive connect, badge
// lookup and software reboot of one bridge over its debug channel.
#include <algorithm>
#include <chrono>

#include "badge/firmware/badge_fleet_updater.h"
#include "bridge/bridge_hid_topology.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_recover.h"
#include "core/pytext.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/device_tree.h"
#include "platform/hid.h"

namespace talvenor::badge {

namespace {

using DebugDevice = devices::fido_hid_diag::CtapHidDevice;
using DebugDevicePtr = std::shared_ptr<DebugDevice>;

void close_quiet(const DebugDevicePtr& d) noexcept {
  if (!d) return;
  try {
    d->close();
  } catch (...) {
    // Closing is best effort.
  }
}

// A debug connection over the chosen device; the device closes with it.
struct OpenConn {
  DebugDevicePtr device;
  std::unique_ptr<devices::DebugConnection> conn;
  explicit OpenConn(DebugDevicePtr d, core::Sleeper* sleeper, devices::DebugConnectionOptions o = {})
      : device(std::move(d)) {
    o.sleeper = sleeper;
    conn = std::make_unique<devices::DebugConnection>(device, o);
  }
  ~OpenConn() {
    conn.reset();
    close_quiet(device);
  }
  OpenConn(const OpenConn&) = delete;
  OpenConn& operator=(const OpenConn&) = delete;
};

int py_mod(int a, int m) { return ((a % m) + m) % m; }

platform::hid::HidBackend& hidraw() {
  return platform::hid::process_backend();
}

const devices::ConnSlot* slot_of(const devices::BridgeConnInfo& info, int i) {
  return i == 0 ? &info.primary : &info.secondary;
}

}  // namespace

std::string mac_text(std::string_view addr_le) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(addr_le.size() * 3);
  for (std::size_t i = addr_le.size(); i-- > 0;) {
    const auto b = static_cast<unsigned char>(addr_le[i]);
    if (!out.empty()) out.push_back(':');
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

void handle_adv_packet(std::string_view pkt, const AdvCallback& on_adv) {
  if (pkt.size() < 16) return;
  if (static_cast<unsigned char>(pkt[0]) != _ADV_STREAM_DATA || pkt[1] != 1) return;
  const int addr_type = static_cast<unsigned char>(pkt[8]);
  const int rssi = devices::parse_signed_int8(static_cast<unsigned char>(pkt[10]));
  if (addr_type > 3 || rssi >= 0) return;
  const std::string mac = mac_text(pkt.substr(2, 6));
  const std::size_t plen = static_cast<unsigned char>(pkt[15]);
  const std::string_view payload = pkt.substr(16, plen);
  if (payload.empty()) return;
  std::optional<devices::ParsedAdvertisement> ad;
  try {
    ad = devices::parse_ad_structures(payload, mac);
  } catch (const std::exception&) {
    return;
  }
  if (!ad || !ad->xq_payload) return;
  devices::XqPayload& ca = *ad->xq_payload;
  const int rtc_min = py_mod(ca.power_time.rtc_hour, 24) * 60 + py_mod(ca.power_time.rtc_minute, 60);
  static const std::string NO_NAME;
  on_adv(mac, ca.hw_version, std::move(ca.fw_version), rssi, ad->display_name ? *ad->display_name : NO_NAME, rtc_min);
}

StandaloneBridge::StandaloneBridge(std::optional<std::string> key, StandaloneBridgeDeps deps)
    : bridge_key(std::move(key)), deps_(std::move(deps)) {}

const core::Clock& StandaloneBridge::clock() const { return deps_.clock ? *deps_.clock : core::system_clock(); }

void StandaloneBridge::pause(double seconds) const {
  core::Sleeper& s = deps_.sleeper ? *deps_.sleeper : core::system_sleeper();
  s.sleep_for(std::chrono::duration<double>(seconds));
}

namespace {
core::Clock::MonoTime after(const core::Clock& clock, double seconds) {
  const double s = std::clamp(seconds, 0.0, 1e9);
  return clock.monotonic() + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s));
}
}  // namespace

LookupOptions StandaloneBridge::lookup_options() const {
  LookupOptions o;
  o.backend = deps_.backend;
  o.bridge_key = deps_.bridge_key;
  o.clock = deps_.clock;
  o.sleeper = deps_.sleeper;
  return o;
}

std::vector<DebugDevicePtr> StandaloneBridge::_list() const {
  std::vector<DebugDevicePtr> devs;
  auto listing = devices::list_devices(deps_.backend ? *deps_.backend : hidraw());
  while (auto d = listing.next()) devs.emplace_back(std::move(d));
  if (devs.empty()) throw BridgeError("no bridge debug-HID device found (is one plugged in?)");
  return devs;
}

DebugDevicePtr StandaloneBridge::_hid() const {
  std::vector<DebugDevicePtr> devs = _list();
  DebugDevicePtr chosen;
  if (!bridge_key) {
    chosen = devs.front();
  } else {
    for (const auto& d : devs) {
      std::optional<std::string> key;
      try {
        if (deps_.bridge_key) {
          key = deps_.bridge_key(d->descriptor().path);
        } else {
          platform::DeviceTree& tree = platform::process_device_tree();
          key = bridge::bridge_key_for_path(tree, d->descriptor().path);
        }
      } catch (const std::exception&) {
        key.reset();
      }
      if (key && *key == *bridge_key) {
        chosen = d;
        break;
      }
    }
  }
  for (const auto& d : devs) {
    if (d != chosen) close_quiet(d);
  }
  if (!chosen) throw BridgeError("bridge " + *bridge_key + " not present");
  return chosen;
}

std::optional<devices::BridgeConnInfo> StandaloneBridge::conn_info() const {
  OpenConn c(_hid(), deps_.sleeper);
  const std::string reply = c.conn->get_bridge_conn_info();
  return devices::parse_bridge_conn_info(reply.empty() ? std::string_view() : std::string_view(reply).substr(1));
}

void StandaloneBridge::scan(double duration, const AdvCallback& on_adv) {
  OpenConn c(_hid(), deps_.sleeper);
  c.conn->set_stream_handler([on_adv](const std::string& pkt) { handle_adv_packet(pkt, on_adv); });
  auto finish = [&] {
    try {
      c.conn->safe_call(_ADV_STREAM_DISABLE);
    } catch (const std::exception&) {
      // The bridge stops streaming by itself when nobody reads.
    }
    c.conn->set_stream_handler(nullptr);
  };
  try {
    try {
      c.conn->safe_call(_ADV_STREAM_ENABLE);
    } catch (const std::exception&) {
      // An older bridge: the polling still reads what it pushes.
    }
    const auto end = after(clock(), duration);
    while (clock().monotonic() < end) {
      try {
        // Keeps an exchange waiting, so pushed stream packets are read.
        c.conn->get_bridge_conn_info();
      } catch (const std::exception&) {
      }
      pause(SCAN_POLL_SEC);
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void StandaloneBridge::disconnect_all(double settle_sec) {
  const std::int64_t routes[2] = {devices::ROUTE_SLOT_PRIMARY, devices::ROUTE_SLOT_SECONDARY};
  std::optional<devices::BridgeConnInfo> info;
  try {
    info = conn_info();
  } catch (const std::exception&) {
    return;  // a bridge that cannot be reached has nothing to drop
  }
  bool any_disc = false;
  bridge::MgmtChannel& mgmt = deps_.mgmt ? *deps_.mgmt : bridge::mgmt_channel();
  for (int i = 0; i < 2; ++i) {
    if (!info || !slot_of(*info, i)->connected) continue;
    const DebugDevicePtr dev = _hid();
    try {
      mgmt.disconnect_slot(*dev, routes[i], SLOT_DISCONNECT_TIMEOUT_SEC);
      any_disc = true;
    } catch (const std::exception&) {
    }
    try {
      mgmt.close_client_for(*dev);
    } catch (const std::exception&) {
    }
    close_quiet(dev);
  }
  if (!any_disc) return;
  const auto deadline = after(clock(), settle_sec);
  while (clock().monotonic() < deadline) {
    pause(SETTLE_POLL_SEC);
    try {
      const auto now_info = conn_info();
      if (now_info && now_info->total_connected == 0) return;
    } catch (const std::exception&) {
    }
  }
}

void StandaloneBridge::force_connect(const std::string& mac) {
  try {
    OpenConn c(_hid(), deps_.sleeper);
    c.conn->bridge_force_connect(mac, FORCE_CONNECT_ADDR_TYPE, FORCE_CONNECT_TIMEOUT_MS);
  } catch (const std::exception&) {
    // The verification, if any, decides.
  }
}

void StandaloneBridge::connect_exclusive(const std::string& mac, double timeout) {
  disconnect_all();
  force_connect(mac);
  const std::string want = core::pytext::upper(mac);
  const auto deadline = after(clock(), timeout);
  while (clock().monotonic() < deadline) {
    pause(VERIFY_POLL_SEC);
    std::optional<devices::BridgeConnInfo> info;
    try {
      info = conn_info();
    } catch (const std::exception&) {
      continue;
    }
    if (!info) continue;
    for (int i = 0; i < 2; ++i) {
      const devices::ConnSlot& slot = *slot_of(*info, i);
      if (!slot.connected || core::pytext::upper(slot.mac_address) != want) continue;
      if (slot.conn_handle == 0) return;
      throw BridgeError(mac + " connected on conn_handle " + std::to_string(slot.conn_handle) +
                        " (need 0); freeing and retrying");
    }
  }
  throw BridgeError("timed out connecting " + mac);
}

FoundBadge StandaloneBridge::find_target_badge(const std::set<std::int64_t>& target_hws, double timeout) {
  if (!bridge_key) return find_connected_badge(target_hws, timeout, lookup_options());
  return find_connected_badge_on_key(*bridge_key, target_hws, timeout, lookup_options());
}

bool StandaloneBridge::crash_reboot(const LogFn& log) {
  std::unique_ptr<OpenConn> c;
  try {
    // The reboot's sends take the bridge's mutex; each ends within the reset bound.
    devices::DebugConnectionOptions bounded;
    bounded.big_cbor_timeout = bridge::RESET_SEND_TIMEOUT;
    c = std::make_unique<OpenConn>(_hid(), deps_.sleeper, bounded);
  } catch (const std::exception&) {
    c.reset();
  }
  bridge::RebootOptions o;
  o.conn = c ? c->conn.get() : nullptr;
  o.log = log;
  o.backend = deps_.backend ? deps_.backend : &hidraw();
  o.clock = deps_.clock;
  o.sleeper = deps_.sleeper;
  if (deps_.bridge_key) o.bridge_key = [fn = deps_.bridge_key](std::string_view p) { return fn(std::string(p)); };
  return deps_.crash_reboot_bridge ? deps_.crash_reboot_bridge(o) : bridge::crash_reboot_bridge(o);
}

}  // namespace talvenor::badge
