// The bridge worker of the multi-bridge orchestrator: listen, take a job from
// the view, do it on this bridge, report it.
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "badge/badge_fleet_transport.h"
#include "badge/firmware/badge_fw_push_tunnel.h"
#include "core/pytext.h"
#include "devices/protocol/fido_hid_diag.h"
#include "tools/badge_fleet_orchestrator.h"

namespace talvenor::tools {

namespace {

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

std::chrono::milliseconds ms_of(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
}

const std::set<std::int64_t>& any_hw() {
  static const std::set<std::int64_t> all = [] {
    std::set<std::int64_t> s;
    for (std::int64_t hw = 0; hw <= ANY_HW_LAST; ++hw) s.insert(s.end(), hw);
    return s;
  }();
  return all;
}

// Gives one permit back when it leaves scope.
class PermitGuard {
 public:
  explicit PermitGuard(std::counting_semaphore<>& s) : s_(s) { s_.acquire(); }
  ~PermitGuard() { release(); }
  void release() {
    if (held_) {
      held_ = false;
      s_.release();
    }
  }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  std::counting_semaphore<>& s_;
  bool held_ = true;
};

}  // namespace

BridgeWorker::BridgeWorker(std::string key_, FleetView& view_, const UpdatePolicy& policy_, WorkerSettings settings,
                           std::counting_semaphore<>& push_slots_, StatusFn on_status_, LogFn log_, WorkerDeps deps)
    : key(std::move(key_)),
      view(view_),
      policy(policy_),
      mode(std::move(settings.mode)),
      scan_secs(settings.scan_secs),
      connect_timeout(settings.connect_timeout),
      set_time(settings.set_time),
      push_slots(push_slots_),
      on_status(std::move(on_status_)),
      log(std::move(log_)),
      bridge(deps.bridge ? deps.bridge : std::make_shared<badge::StandaloneBridge>(key)),
      deps_(std::move(deps)) {}

void BridgeWorker::_status(const std::string& text) {
  if (on_status) on_status(key, text);
}

void BridgeWorker::_on_adv(const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw,
                           int rssi, const std::string& name, std::optional<int> rtc_min) {
  view.observe(key, mac, hw, std::move(fw), rssi, name, rtc_min);
}

void BridgeWorker::run(core::WaitEvent& stop) {
  stop_ = &stop;
  const core::Clock& clock = deps_.clock ? *deps_.clock : core::system_clock();
  try {
    while (!stop.is_set()) {
      _status("scanning");
      try {
        bridge->scan(scan_secs, [this](const std::string& mac, std::optional<std::int64_t> hw,
                                       std::optional<std::string> fw, int rssi, const std::string& name,
                                       std::optional<int> rtc_min) { _on_adv(mac, hw, std::move(fw), rssi, name, rtc_min); });
      } catch (const badge::BridgeError& e) {
        _status(std::string("waiting for bridge (") + e.what() + ")");
        stop.wait_for(ms_of(SCAN_FAIL_WAIT_SEC), clock);
        continue;
      } catch (const std::exception& e) {
        _status("scan error: " + badge::failure_repr(e));
        stop.wait_for(ms_of(SCAN_FAIL_WAIT_SEC), clock);
        continue;
      }
      if (mode != "update-service" || stop.is_set()) continue;
      const std::optional<Assignment> job = view.assign(key, set_time);
      if (!job) {
        _status("idle");
        continue;
      }
      _execute(*job);
    }
  } catch (const std::exception&) {
    _status("cleanup");
    try {
      bridge->disconnect_all();
    } catch (const std::exception&) {
      // The clean-up disconnect never masks the error that ended the loop.
    }
    throw;
  }
  _status("cleanup");
  try {
    bridge->disconnect_all();
  } catch (const std::exception&) {
    // Best effort: the bridge may be gone by now.
  }
}

void BridgeWorker::_execute(const Assignment& a) {
  completed_ = false;
  try {
    if (a.kind == "time") {
      _do_time(a);
    } else {
      _do_fw(a);
    }
  } catch (const std::exception& e) {
    // An error that ends the worker still releases its badge, after the
    // permit went back, so the other bridges may take it later.
    if (!completed_) {
      completed_ = true;
      view.complete(a.mac, a.kind, false, {.reason = std::string("worker error: ") + e.what(), .soft = true});
    }
    throw;
  }
}

void BridgeWorker::_do_fw(const Assignment& a) {
  const TargetVersion& target = policy.targets.at(a.hw.value_or(std::numeric_limits<std::int64_t>::min()));
  std::pair<bool, std::string> result;
  {
    PermitGuard permit(push_slots);
    result = _push_with_recovery(a, target);
  }
  const std::string tail = key_tail(key);
  if (result.first) {
    completed_ = true;
    view.complete(a.mac, "fw", true, {.from_fw = a.fw, .to_fw = target.version});
    if (log) log("[" + tail + "] UPDATED " + a.mac + " " + or_none(a.fw) + " -> " + target.version);
  } else {
    completed_ = true;
    view.complete(a.mac, "fw", false, {.reason = result.second, .soft = true});
    if (log) log("[" + tail + "] FAIL " + a.mac + ": " + result.second);
  }
}

std::pair<bool, std::string> BridgeWorker::_push_with_recovery(const Assignment& a, const TargetVersion& target) {
  core::Sleeper& sleeper = deps_.sleeper ? *deps_.sleeper : core::system_sleeper();
  const core::Clock& clock = deps_.clock ? *deps_.clock : core::system_clock();
  std::string reason;
  for (int attempt = 1; attempt <= PUSH_RECOVERY_ATTEMPTS; ++attempt) {
    // A stop ends the ladder between attempts; a push under way is never cut.
    if (attempt >= 2 && stop_requested()) return {false, "stopped"};
    std::optional<Route> route;
    if (attempt > 1) route = _resolve_route(a.mac);
    if (!route) route = _connect_and_route(a.mac, attempt == 1 ? connect_timeout : RETRY_CONNECT_TIMEOUT);
    if (!route) {
      reason = "no slot-0 route (badge unreachable)";
      continue;
    }
    const std::string tag = _mac8(a.mac) + " " + or_none(a.fw) + "->" + target.version;
    _status("pushing " + tag + (attempt >= 2 ? " (resume " + std::to_string(attempt) + ")" : ""));
    try {
      devices::ProgressCallback prog = [this](const devices::PushProgress& p) { _prog(p); };
      if (deps_.push_and_apply) {
        deps_.push_and_apply(route->client, route->route_id, target.zip_path, std::move(prog));
      } else {
        _tunnel_push_and_apply(*route->client, route->route_id, target.zip_path, std::move(prog));
      }
      return {true, ""};
    } catch (const std::exception& e) {
      reason = std::string("push: ") + e.what();
    }
    _status("push interrupted " + _mac8(a.mac) + " — recovering");
    if (deps_.sleeper == nullptr && stop_ != nullptr) {
      // A Ctrl+C during the pause ends it; the next attempt then sees the stop.
      stop_->wait_for(ms_of(PUSH_RETRY_PAUSE_SEC), clock);
    } else {
      sleeper.sleep_for(std::chrono::duration<double>(PUSH_RETRY_PAUSE_SEC));
    }
  }
  return {false, reason};
}

std::optional<Route> BridgeWorker::_connect_and_route(const std::string& mac, double timeout) {
  try {
    bridge->connect_exclusive(mac, timeout);
  } catch (const std::exception&) {
    return std::nullopt;  // the reason stays the ladder's own
  }
  return _resolve_route(mac);
}

bridge::MgmtClientPtr BridgeWorker::client_for() {
  if (deps_.client_for) return deps_.client_for();
  auto* standalone = dynamic_cast<badge::StandaloneBridge*>(bridge.get());
  if (standalone == nullptr) throw std::runtime_error("bridge has no debug device");
  const auto dev = standalone->_hid();
  bridge::MgmtClientPtr client;
  try {
    client = bridge::get_client_for(*dev);
  } catch (...) {
    dev->close();
    throw;
  }
  // The cached client has connections of its own.
  dev->close();
  return client;
}

std::optional<Route> BridgeWorker::_resolve_route(const std::string& mac) {
  std::string want;
  for (char c : mac)
    if (c != ':') want.push_back(c);
  want = core::pytext::upper(want);
  for (int pass = 1; pass <= 2; ++pass) {
    try {
      if (pass == 2 || !_client || _client->is_hid_failed()) _client = client_for();
      if (!_client) throw std::runtime_error("no management client");
      const devices::RouteList routes = deps_.cached_routes
                                            ? deps_.cached_routes(*_client, ROUTES_TIMEOUT_SEC)
                                            : _client->cached_routes({.timeout = ROUTES_TIMEOUT_SEC});
      if (routes) {
        for (const devices::RouteInfo& r : *routes) {
          if (r.connected && r.badge_tunnel_caps != 0 &&
              badge::badge_fw_push_tunnel::_mac_matches(badge::badge_fw_push_tunnel::MacBytes{r.mac}, want))
            return Route{_client, r.route_id()};
        }
      }
      return std::nullopt;
    } catch (const std::exception&) {
      _client = nullptr;
    }
  }
  return std::nullopt;
}

void BridgeWorker::_do_time(const Assignment& a) {
  _status("time-connect " + _mac8(a.mac));
  bool ok = false;
  std::string reason = "set-time failed";
  try {
    PermitGuard permit(push_slots);
    bridge->connect_exclusive(a.mac, connect_timeout);
    const badge::FoundBadge found = bridge->find_target_badge(any_hw());
    if (!found.device) {
      reason = "ctap not routed (set-time)";
    } else {
      try {
        _status("setting time " + _mac8(a.mac));
        if (deps_.set_badge_time) {
          ok = deps_.set_badge_time(found.device);
        } else {
          const std::shared_ptr<devices::CtapDevice> ctap = badge::ctap_of(found.device);
          ok = ctap && badge::set_badge_time(*ctap);
        }
      } catch (...) {
        _safe_close(found.device);
        throw;
      }
      _safe_close(found.device);
      reason = ok ? "" : "set-time failed";
    }
  } catch (const std::exception& e) {
    ok = false;
    reason = std::string("connect: ") + e.what();
  }
  completed_ = true;
  view.complete(a.mac, "time", ok, {.reason = reason, .soft = !ok});
  if (ok && log) log("[" + key_tail(key) + "] TIME SET " + a.mac);
}

void BridgeWorker::_prog(const devices::PushProgress& p) {
  try {
    const double pct = core::pytext::round(p.percent(), 0);
    const std::int64_t whole = std::isfinite(pct) && std::fabs(pct) < 1e15 ? static_cast<std::int64_t>(pct) : 0;
    _status("pushing " + p.phase + " " + std::to_string(whole) + "%");
  } catch (const std::exception&) {
    // Progress never disturbs the push.
  }
}

void BridgeWorker::_safe_close(const badge::BadgeDevicePtr& device) noexcept {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
    // A failing close changes nothing for the job.
  }
}

}  // namespace talvenor::tools
