#include "badge/firmware/badge_fw_push_tunnel.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/upkeep/fw_push.h"
#include "devices/protocol/hid_debug.h"

namespace talvenor::badge::badge_fw_push_tunnel {

namespace {

namespace logging = core::logging;
namespace py = core::pytext;

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger(LOGGER_NAME);
  return l;
}

std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void close_quietly(const std::shared_ptr<devices::DebugHidDevice>& device) noexcept {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
    // A device gone mid-close has nothing left to release.
  }
}

double clamp(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

core::Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(std::min(s, 1e9)));
}

double seconds_between(core::Clock::MonoTime from, core::Clock::MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// A cached management client behind the tunnel session's interface; holding
// it keeps the client alive, closing it is the cache's business.
class CachedClientTunnel final : public devices::FwTunnelClient {
 public:
  explicit CachedClientTunnel(bridge::MgmtClientPtr client) : client_(std::move(client)), inner_(*client_) {}
  devices::TunnelCallResult custom_cmd(std::int64_t route_id, std::string_view apdu, double timeout) override {
    return inner_.custom_cmd(route_id, apdu, timeout);
  }
  std::vector<devices::RouteInfo> routes(double timeout) override { return inner_.routes(timeout); }

 private:
  bridge::MgmtClientPtr client_;
  devices::MgmtFwTunnelClient inner_;
};

class FwSessionAdapter final : public badge_fw_push_service::PushSession {
 public:
  explicit FwSessionAdapter(std::unique_ptr<devices::FwPushSession> session) : session_(std::move(session)) {}
  std::optional<badge_fw_push_service::PushResult> push(const std::string& init_pkt, const std::string& fw_bin,
                                                        const std::optional<std::string>& version) override {
    const devices::FwPushStatus st = session_->push(init_pkt, fw_bin, {.version = version});
    return badge_fw_push_service::PushResult{devices::commands::name(st.state)};
  }
  void abort() override { session_->abort(); }
  void apply(int apply_mode) override { session_->apply(apply_mode); }

 private:
  std::unique_ptr<devices::FwPushSession> session_;
};

}  // namespace

// ---------------------------------------------------------------- addresses

bool _mac_matches(MacBytes route_mac, std::string_view mac_hex) {
  // Compared digit by digit: the upper-case hex of the bytes, forward or reversed.
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  const std::string_view b = route_mac.bytes;
  if (mac_hex.size() != 2 * b.size()) return false;
  const auto same = [&](bool reversed) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      const auto byte = static_cast<unsigned char>(reversed ? b[b.size() - 1 - i] : b[i]);
      if (mac_hex[2 * i] != DIGITS[byte >> 4] || mac_hex[2 * i + 1] != DIGITS[byte & 0x0F]) return false;
    }
    return true;
  };
  return same(false) || same(true);
}

bool _mac_matches(std::optional<std::string_view> route_mac, std::string_view mac_hex) {
  std::string text;
  for (char c : route_mac.value_or(std::string_view{}))
    if (c != ':') text.push_back(c);
  return py::upper(text) == mac_hex;
}

std::string mac_hex_of(std::string_view badge_serial) {
  std::string out;
  for (char c : badge_serial)
    if (c != ':') out.push_back(c);
  return py::upper(out);
}

// ---------------------------------------------------------------- tunnel finder

std::vector<std::shared_ptr<devices::DebugHidDevice>> _bridge_hids(
    const std::shared_ptr<bridge::BridgeService>& bridge_service, const TunnelFinderDeps& deps,
    std::shared_ptr<devices::DebugHidDevice>& fresh) {
  std::vector<std::shared_ptr<devices::DebugHidDevice>> held;
  if (bridge_service) {
    for (const auto& [id, entry] : bridge_service->connected_bridges.items()) {
      if (!entry || !entry->connection) continue;
      if (auto dev = entry->connection->hid_device()) held.push_back(std::move(dev));
    }
  }
  std::vector<std::shared_ptr<devices::DebugHidDevice>> hids;
  hids.reserve(held.size() + 1);
  fresh.reset();
  try {
    platform::hid::HidBackend& backend = deps.backend ? *deps.backend : platform::hid::process_backend();
    // Only the first listed device counts. The probe keys the channel's client by
    // the device's path, so a bridge already held on that path is probed through
    // its held device: a new connection would add nothing but its opening.
    const std::vector<devices::fido_hid::HidDescriptor> listed =
        devices::fido_hid_diag::list_descriptors(backend, /*debug_descriptors_only=*/true);
    if (!listed.empty()) {
      const devices::fido_hid::HidDescriptor& first = listed.front();
      const auto same_path = [&first](const std::shared_ptr<devices::DebugHidDevice>& dev) {
        return dev->descriptor().path == first.path;
      };
      if (const auto it = std::find_if(held.begin(), held.end(), same_path); it != held.end()) {
        hids.push_back(*it);
      } else {
        fresh = devices::open_debug_device(backend, first);
        hids.push_back(fresh);
      }
    }
  } catch (...) {
    log().debug("tunnel: fresh bridge re-enumerate failed: %s", error_text());
  }
  for (auto& dev : held) hids.push_back(std::move(dev));
  return hids;
}

TunnelFinder make_tunnel_device_finder(std::weak_ptr<bridge::BridgeService> bridge_service, TunnelFinderDeps deps) {
  return [weak = std::move(bridge_service), deps = std::move(deps)](const std::string& badge_serial,
                                                                    double timeout_sec) -> BadgeDevicePtr {
    bridge::MgmtChannel& mgmt = deps.mgmt ? *deps.mgmt : bridge::mgmt_channel();
    if (!mgmt.is_v2_lib_available()) return nullptr;
    const core::Clock& clock = deps.clock ? *deps.clock : core::system_clock();
    core::Sleeper& sleeper = deps.sleeper ? *deps.sleeper : core::system_sleeper();
    const std::string mac = mac_hex_of(badge_serial);
    const core::Clock::MonoTime deadline = clock.monotonic() + seconds(std::max(0.0, timeout_sec));
    for (bool first = true; first || clock.monotonic() < deadline; first = false) {
      const double rt =
          timeout_sec != 0.0 ? clamp(seconds_between(clock.monotonic(), deadline), 0.2, 4.0) : 0.5;
      std::shared_ptr<devices::DebugHidDevice> fresh;
      std::vector<std::shared_ptr<devices::DebugHidDevice>> hids;
      try {
        hids = _bridge_hids(weak.lock(), deps, fresh);
      } catch (...) {
        close_quietly(fresh);
        throw;
      }
      BadgeDevicePtr found;
      for (const auto& hid : hids) {
        try {
          bridge::MgmtClientPtr client = mgmt.get_client_for(*hid);
          const devices::RouteList routes =
              deps.cached_routes ? deps.cached_routes(*client, rt) : client->cached_routes({.timeout = rt});
          if (!routes) continue;
          for (const devices::RouteInfo& r : *routes) {
            if (!r.connected || r.badge_tunnel_caps == 0 || !_mac_matches(MacBytes{r.mac}, mac)) continue;
            const std::int64_t max_blob = r.badge_tunnel_max_blob;
            log().info("tunnel fw-push: %s -> route 0x%04x (caps=0x%x max_blob=%s)", badge_serial, r.route_id(),
                       std::int64_t{r.badge_tunnel_caps}, max_blob);
            found = std::make_shared<_TunnelTarget>(std::move(client), r.route_id(), max_blob);
            break;
          }
        } catch (...) {
          log().debug("tunnel device_finder: bridge probe failed: %s", error_text());
        }
        if (found) break;
      }
      // The fresh device only keyed the channel's client, which has its own
      // connections: release it with its pass.
      close_quietly(fresh);
      if (found) return found;
      const core::Clock::MonoTime now = clock.monotonic();
      if (!(now < deadline)) break;
      sleeper.sleep_for(seconds(clamp(seconds_between(now, deadline), 0.05, 1.0)));
    }
    log().debug("tunnel fw-push: no connected tunnel route for %s", badge_serial);
    return nullptr;
  };
}

// ---------------------------------------------------------------- hybrid finder

DeviceFinder make_hybrid_device_finder(std::weak_ptr<bridge::BridgeService> bridge_service, HybridFinderDeps deps) {
  TunnelFinder tunnel_finder = make_tunnel_device_finder(bridge_service, deps.tunnel);
  auto ctap_finder = deps.ctap_finder;
  if (!ctap_finder) {
    ctap_finder = [options = deps.ctap](const std::string& serial, double timeout_sec) {
      return badge_fw_push_service::_default_device_finder(serial, timeout_sec, options);
    };
  }
  return [tunnel_finder = std::move(tunnel_finder), ctap_finder = std::move(ctap_finder)](
             const std::string& badge_serial, double timeout_sec, bool allow_bridge_proxy) -> BadgeDevicePtr {
    const double total = std::max(0.0, timeout_sec);
    const double tunnel_budget = total / 2.0;
    if (BadgeDevicePtr target = tunnel_finder(badge_serial, tunnel_budget)) return target;
    BadgeDevicePtr device = ctap_finder(badge_serial, std::max(0.5, total - tunnel_budget));
    if (!device) return nullptr;
    const std::string want = mac_hex_of(badge_serial);
    std::string usb;
    try {
      if (auto* ctap = dynamic_cast<badge_fw_push_service::CtapBadgeDevice*>(device.get()); ctap && ctap->ctap())
        usb = py::upper(ctap->ctap()->serial_number().value_or(""));
    } catch (...) {
      usb.clear();
    }
    const bool direct = !usb.empty() && usb == want;
    if (direct || allow_bridge_proxy) {
      log().info("fw-push: no tunnel route for %s \u2014 using raw CTAP (%s)", badge_serial,
                 direct ? "direct USB" : "bridge proxy, lease held");
      return device;
    }
    log().debug(
        "fw-push: CTAP found %s via bridge proxy but no lease is held \u2014 deferring to the bridge rescue",
        badge_serial);
    try {
      device->close();
    } catch (...) {
      // The search goes on through the rescue either way.
    }
    return nullptr;
  };
}

// ---------------------------------------------------------------- sessions

std::string _RetryingTunnelFwPushSession::_send(devices::commands::FwUpdateSubCommand subcmd,
                                                std::string_view payload, double timeout) {
  for (int attempt = 0;; ++attempt) {
    try {
      return devices::TunnelFwPushSession::_send(subcmd, payload, timeout);
    } catch (const devices::FwPushError& e) {
      if (std::string_view(e.what()).find("BUSY") == std::string_view::npos || attempt >= _BUSY_RETRIES - 1) throw;
    }
    pause(_BUSY_BACKOFF_SEC);
  }
}

void _on_log(const std::string& level, const std::string& msg) {
  if (level == "info") {
    log().info("fwpush[tunnel]: %s", msg);
  } else {
    log().warning("fwpush[tunnel]: %s", msg);
  }
}

PushSessionPtr wrap_push_session(std::unique_ptr<devices::FwPushSession> session) {
  return std::make_shared<FwSessionAdapter>(std::move(session));
}

PushSessionPtr tunnel_fwpush_factory(const BadgeDevicePtr& device, devices::FidoInProgressFn /*fido_gate*/,
                                     devices::ProgressCallback on_progress, const TunnelSessionOptions& options) {
  auto* target = dynamic_cast<_TunnelTarget*>(device.get());
  if (!target || !target->client) throw std::invalid_argument("tunnel firmware push needs a tunnel target");
  devices::TunnelFwPushOptions o;
  o.on_progress = std::move(on_progress);
  o.on_log = _on_log;
  o.clock = options.clock;
  o.sleeper = options.sleeper;
  return wrap_push_session(std::make_unique<_RetryingTunnelFwPushSession>(
      std::make_shared<CachedClientTunnel>(target->client), target->route_id, std::move(o)));
}

PushSessionPtr hybrid_fwpush_factory(const BadgeDevicePtr& device, devices::FidoInProgressFn fido_gate,
                                     devices::ProgressCallback on_progress) {
  if (dynamic_cast<_TunnelTarget*>(device.get()))
    return tunnel_fwpush_factory(device, std::move(fido_gate), std::move(on_progress));
  return badge_fw_push_service::_default_fwpush_factory(device, std::move(fido_gate), std::move(on_progress));
}

}  // namespace talvenor::badge::badge_fw_push_tunnel
