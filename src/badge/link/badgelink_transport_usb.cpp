// Badge link transport: bindings to the running services and USB badge access.

#include <algorithm>

#include "badge/link/badge_usb_monitor.h"
#include "badge/link/badgelink_transport.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "platform/hid.h"

namespace talvenor::badge::badgelink_transport {

namespace logging = core::logging;
namespace pytext = core::pytext;

namespace {

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

std::atomic<TransportState*> g_override{nullptr};

platform::hid::HidBackend& backend_of(TransportState& st) {
  if (st.backend) return *st.backend;
  return platform::hid::process_backend();
}

const core::Clock& clock_of(const TransportState& st) { return st.clock ? *st.clock : core::system_clock(); }

}  // namespace

TransportState& state() {
  if (TransportState* o = g_override.load()) return *o;
  static TransportState process_state;
  return process_state;
}

ScopedTransportState::ScopedTransportState(TransportState& replacement) : previous_(g_override.exchange(&replacement)) {}
ScopedTransportState::~ScopedTransportState() { g_override.store(previous_); }

void attach(std::shared_ptr<bridge::BridgeService> bridge_service, std::shared_ptr<BadgeUsbMonitor> usb_monitor) {
  TransportState& st = state();
  std::lock_guard lock(st.registry_lock);
  if (bridge_service) st.bridge_service.store(bridge_service);
  if (usb_monitor) st.usb_monitor.store(usb_monitor);
}

std::vector<BridgePair> connected_bridges() {
  std::vector<BridgePair> out;
  const std::shared_ptr<bridge::BridgeService> bs = state().bridge_service.load().lock();
  if (!bs) return out;
  for (const auto& [key, entry] : bs->bridge_records()) {
    if (!entry || !entry->connection) continue;
    HidDevicePtr hid = entry->connection->hid_device();
    if (!hid) continue;
    std::optional<std::string> id;
    const bridge::Json& info = entry->info;
    if (info.is_object()) {
      const auto it = info.find("device_id");
      if (it != info.end() && bridge::json_truthy(*it)) {
        std::string text = pytext::upper(pytext::strip(pytext::str(pytext::PyValue(*it))));
        if (!text.empty()) id = std::move(text);
      }
    }
    out.push_back({std::move(hid), std::move(id)});
  }
  return out;
}

ClientPtr mgmt_client(const devices::fido_hid::CtapHidDeviceBase& hid_device) {
  TransportState& st = state();
  if (st.mgmt) return st.mgmt->get_client_for(hid_device);
  return bridge::get_client_for(hid_device);
}

Bytes bridge_key(const devices::fido_hid::CtapHidDeviceBase& hid_device) {
  return bytes_of(hid_device.descriptor().path);
}

Bytes bridge_key(const Bytes& path) { return path; }

ClientPtr open_usb_client(const std::string& path) {
  TransportState& st = state();
  platform::hid::HidBackend& backend = backend_of(st);
  std::vector<std::unique_ptr<devices::fido_hid::CtapHidDevice>> listed;
  auto close_all = [&] {
    for (auto& dev : listed) {
      try {
        dev->close();
      } catch (const std::exception&) {
        log().log_exception(logging::DEBUG, "badgelink: closing an enumerated badge failed");
      }
    }
  };
  ClientPtr client;
  try {
    devices::fido_hid::DeviceListing listing = devices::fido_hid::list_devices(backend, false, true);
    while (auto dev = listing.next()) listed.push_back(std::move(dev));
    const devices::fido_hid::CtapHidDevice* match = nullptr;
    for (const auto& dev : listed)
      if (dev->descriptor().path == path) {
        match = dev.get();
        break;
      }
    if (match) {
      devices::MgmtHidClientOptions options;
      options.clock = st.clock;
      client = std::make_shared<devices::MgmtHidClient>(backend, *match, options);
      try {
        client->barrier_drain();
      } catch (const std::exception&) {
        log().log_exception(logging::DEBUG, "badgelink: USB badge barrier drain failed");
      }
    }
  } catch (...) {
    close_all();
    throw;
  }
  close_all();
  return client;
}

std::vector<DirectBadgeRecord> usb_records() {
  std::vector<DirectBadgeRecord> out;
  const std::shared_ptr<BadgeUsbMonitor> monitor = state().usb_monitor.load().lock();
  if (!monitor) return out;
  try {
    for (auto& [path, rec] : monitor->snapshot())
      if (rec.device_id && !rec.device_id->empty()) out.push_back(rec);
  } catch (const std::exception&) {
    log().log_exception(logging::DEBUG, "badgelink: USB badge snapshot failed");
    out.clear();
  }
  return out;
}

std::vector<Bytes> usb_badges() {
  std::vector<Bytes> out;
  for (const DirectBadgeRecord& rec : usb_records()) {
    Bytes mac;
    try {
      mac = mac_bytes(*rec.device_id);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (std::find(out.begin(), out.end(), mac) == out.end()) out.push_back(std::move(mac));
  }
  return out;
}

bool on_usb(const MacArg& mac) {
  const Bytes m = mac_bytes(mac);
  for (const DirectBadgeRecord& rec : usb_records())
    if (same_badge(*rec.device_id, m)) return true;
  return false;
}

std::unique_ptr<BadgeTunnel> usb_tunnel(const Bytes& mac, std::optional<double> claim_deadline, bool probe,
                                        double frame_timeout) {
  std::optional<DirectBadgeRecord> rec;
  for (DirectBadgeRecord& r : usb_records())
    if (same_badge(*r.device_id, mac)) {
      rec = std::move(r);
      break;
    }
  if (!rec) return nullptr;
  const std::string hex = hex_of(mac);
  ClientPtr client;
  try {
    client = open_usb_client(rec->path);
  } catch (const std::exception&) {
    log().log_exception(logging::WARNING, "badgelink: could not open USB badge %s", hex);
    return nullptr;
  }
  if (!client) return nullptr;
  TransportState& st = state();
  TunnelOptions options;
  options.claim_deadline = claim_deadline;
  options.frame_timeout = frame_timeout;
  options.clock = st.clock;
  options.sleeper = st.sleeper;
  auto tunnel = std::make_unique<BadgeTunnel>(
      std::make_unique<UsbTunnelPath>(std::move(client), true, PathTiming{st.clock, st.sleeper}), options);
  if (!probe) return tunnel;
  try {
    // A receipt the badge held is kept for the tunnel's first poll, not dropped.
    tunnel->keep_receipt(tunnel->poll());
    return tunnel;
  } catch (const BadgeNotCapable&) {
    tunnel->close();
    log().info("badgelink: USB badge %s has no badgelink tunnel op", hex);
  } catch (const BadgeBusy&) {
    tunnel->close();
    {
      std::lock_guard lock(st.usb_busy_lock);
      st.usb_busy_at[mac_key(mac)] = mono_s(clock_of(st));
    }
    log().info("badgelink: USB badge %s is busy (a prompt on its screen?); not now", hex);
  } catch (const std::exception& e) {
    tunnel->close();
    log().warning("badgelink: USB badge %s did not answer the badgelink probe: %s", hex, std::string(e.what()));
  }
  return nullptr;
}

bool usb_was_busy(const MacArg& mac, double within) {
  const Bytes key = mac_key(mac);
  TransportState& st = state();
  std::optional<double> at;
  {
    std::lock_guard lock(st.usb_busy_lock);
    const auto it = st.usb_busy_at.find(key);
    if (it != st.usb_busy_at.end()) at = it->second;
  }
  return at && mono_s(clock_of(st)) - *at < within;
}

bool badge_on_a_bridge(const MacArg& mac) {
  const Bytes m = mac_bytes(mac);
  for (const BridgePair& pair : connected_bridges()) {
    try {
      const devices::RouteList routes = mgmt_client(*pair.hid)->cached_routes({.max_age = 0.25});
      if (find_route(routes.get(), m)) return true;
    } catch (const std::exception&) {
      log().log_exception(logging::DEBUG, "badgelink: bridge %s route list failed",
                          pair.bridge_id ? *pair.bridge_id : std::string("None"));
    }
  }
  return false;
}

std::unique_ptr<BadgeTunnel> usb_transport_for(const MacArg& mac, double frame_timeout) {
  // Six raw bytes are already what mac_bytes would give: no copy.
  if (const Bytes* raw = std::get_if<Bytes>(&mac); raw && raw->size() == 6)
    return usb_tunnel(*raw, std::nullopt, false, frame_timeout);
  return usb_tunnel(mac_bytes(mac), std::nullopt, false, frame_timeout);
}

}  // namespace talvenor::badge::badgelink_transport
