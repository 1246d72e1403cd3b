// The single-bridge fleet updater: object and claims, badge operations, and
// the sweep loop.
#include "badge/firmware/badge_fleet_updater.h"

#include <chrono>
#include <exception>
#include <typeinfo>

#include "core/pytext.h"
#include "core/stacktrace.h"
#include "devices/protocol/ctap2_client.h"
#include "platform/std_streams.h"

namespace talvenor::badge {

namespace {

void stdout_line(const std::string& line) { platform::print_stdout(line); }

std::string none_or(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string none_or(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }
std::string none_or(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }

// Python's repr of an error: its kind and its message.
std::string diagnostic(const std::exception& e) {
  return core::demangle(typeid(e).name()) + "(" + core::pytext::repr_str(e.what()) + ")";
}

const std::set<std::int64_t>& any_model() {
  static const std::set<std::int64_t> all = [] {
    std::set<std::int64_t> s;
    for (std::int64_t i = 0; i <= 99999; ++i) s.insert(s.end(), i);
    return s;
  }();
  return all;
}

constexpr int CLAIM_ATTEMPTS = 8;

}  // namespace

FleetUpdater::FleetUpdater(std::shared_ptr<FleetBridge> bridge_, UpdatePolicy policy_, FleetUpdaterOptions o)
    : bridge(std::move(bridge_)),
      policy(std::move(policy_)),
      mode(o.mode),
      stop_after(o.stop_after),
      stop_after_set(o.stop_after_set),
      scan_secs(o.scan_secs),
      connect_timeout(o.connect_timeout),
      fido_gate(o.fido_gate),
      on_render(o.on_render ? o.on_render : std::function<void(const std::string&)>(_console_repaint)),
      set_time(o.set_time),
      log(o.log ? o.log : LogFn(stdout_line)),
      state(
          [clock = o.clock ? o.clock : &core::system_clock()] {
            return std::chrono::duration<double>(clock->monotonic().time_since_epoch()).count();
          },
          o.wall),
      clock_(o.clock ? *o.clock : core::system_clock()),
      sleeper_(o.sleeper),
      _coord(o.coordinator),
      interrupt_signal_(clock_),
      options_(std::move(o)) {}

double FleetUpdater::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

std::time_t FleetUpdater::wall() const { return options_.wall ? options_.wall() : std::time(nullptr); }

bool FleetUpdater::pause(double seconds) {
  if (interrupted()) return true;
  const auto d = std::chrono::duration<double>(seconds);
  if (sleeper_ != nullptr) {
    sleeper_->sleep_for(d);
  } else {
    interrupt_signal_.wait_for(d);
  }
  return interrupted();
}

void FleetUpdater::stop() { _stop_evt.store(true); }

void FleetUpdater::interrupt() {
  interrupted_.store(true);
  interrupt_signal_.request_stop();
}

std::string FleetUpdater::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void FleetUpdater::set_status(std::string text) {
  std::lock_guard lock(mu_);
  status_ = std::move(text);
}

std::int64_t FleetUpdater::scan_hits() const {
  std::lock_guard lock(mu_);
  return _scan_hits;
}

// ---------------------------------------------------------------- claims

bool FleetUpdater::_eligible(const std::string& mac, const Obs& o) const {
  return state.view([&](const FleetState& s) { return is_eligible(mac, o, policy, s.failures, s.now()); });
}

std::optional<Pick> FleetUpdater::_pick() const {
  return state.view([&](const FleetState& s) -> std::optional<Pick> {
    auto c = select_candidate(s.devices, policy, s.failures, s.now());
    if (!c) return std::nullopt;
    return Pick{c->first, *c->second};
  });
}

SkipFn FleetUpdater::_skip() const {
  if (!_coord) return nullptr;
  return [coord = _coord](const std::string& mac) { return coord->skip(mac); };
}

std::optional<Pick> FleetUpdater::_pick_and_claim() {
  const SkipFn skip = _skip();
  for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
    const std::optional<Pick> pick = state.view([&](const FleetState& s) -> std::optional<Pick> {
      auto c = select_candidate(s.devices, policy, s.failures, s.now(), skip);
      if (!c) return std::nullopt;
      return Pick{c->first, *c->second};
    });
    if (!pick) return std::nullopt;
    if (!_coord || _coord->try_claim(pick->first)) return pick;
  }
  return std::nullopt;
}

std::optional<Pick> FleetUpdater::_pick_time_and_claim() {
  const SkipFn skip = _skip();
  const std::time_t now_wall = wall();
  for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
    const std::optional<Pick> pick = state.view([&](const FleetState& s) -> std::optional<Pick> {
      auto c = select_time_candidate(s.devices, policy, s.failures, s.now(), &s.time_set, &s.set_attempts, skip,
                                     now_wall);
      if (!c) return std::nullopt;
      return Pick{c->first, *c->second};
    });
    if (!pick) return std::nullopt;
    if (!_coord || _coord->try_claim(pick->first)) return pick;
  }
  return std::nullopt;
}

void FleetUpdater::_finish_claim(const std::string& mac, bool ok) {
  if (!_coord) return;
  if (ok) _coord->mark_done(mac);
  else _coord->release(mac);
}

// ---------------------------------------------------------------- badge operations

void FleetUpdater::_on_adv(const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw,
                           int rssi, const std::string& name, std::optional<int> rtc_min) {
  {
    std::lock_guard lock(mu_);
    ++_scan_hits;
  }
  state.observe(mac, hw, std::move(fw), rssi, name, rtc_min);
  _render(false);
}

FoundBadge FleetUpdater::_connect_and_reach(const std::string& mac, const std::set<std::int64_t>& target_hws) {
  for (int attempt = 1; attempt <= CONNECT_VERIFY_ATTEMPTS; ++attempt) {
    const double timeout = attempt == 1 ? connect_timeout : RETRY_CONNECT_TIMEOUT;
    try {
      bridge->connect_exclusive(mac, timeout);
    } catch (const std::exception& e) {
      _last_connect_reason = std::string("connect: ") + e.what();
      return {};
    }
    FoundBadge found = bridge->find_target_badge(target_hws);
    if (found.device) {
      _last_connect_reason.clear();
      return found;
    }
    _last_connect_reason = "ctap not routed after connect (link unstable)";
    if (attempt < CONNECT_VERIFY_ATTEMPTS) {
      set_status("re-connecting " + mac + " — link not routed (try " + std::to_string(attempt + 1) + "/" +
                 std::to_string(CONNECT_VERIFY_ATTEMPTS) + ")");
      _render(true);
    }
  }
  return {};
}

void FleetUpdater::_safe_close(const BadgeDevicePtr& device) noexcept { _close_quiet(device.get()); }

bool FleetUpdater::_set_time_one(const std::string& mac, const Obs& o) {
  set_status("setting time on " + mac + " (rtc 00:00, rssi" + none_or(o.rssi) + ")");
  _render(true);
  FoundBadge found = _connect_and_reach(mac, any_model());
  if (!found.device) {
    const std::string reason =
        _last_connect_reason.empty() ? std::string("ctap not found (set-time)") : _last_connect_reason;
    state.mark_failed(mac, reason + " (set-time)", true);
    log("FAIL " + mac + ": " + reason + " (set-time)");
    return false;
  }
  bool ok = false;
  try {
    const std::shared_ptr<devices::CtapDevice> ctap = ctap_of(found.device);
    if (ctap) ok = options_.set_badge_time ? options_.set_badge_time(*ctap) : set_badge_time(*ctap);
  } catch (...) {
    _safe_close(found.device);
    throw;
  }
  _safe_close(found.device);
  if (ok) {
    state.mark_time_set(mac);
    log("TIME SET " + mac + " serial=" + none_or(found.serial) + " hw=" + none_or(found.hw_version) +
        " fw=" + none_or(found.fw_version));
    set_status("time set on " + mac);
  } else {
    state.mark_failed(mac, "set-time failed", false);
    log("FAIL " + mac + ": set-time push failed");
  }
  _render(true);
  return ok;
}

bool FleetUpdater::_update_one(const std::string& mac, const Obs& o) {
  set_status("connecting " + mac + " (hw" + none_or(o.hw) + " " + none_or(o.fw) + " rssi" + none_or(o.rssi) + ")");
  _render(true);
  FoundBadge found = _connect_and_reach(mac, policy.hw_set());
  if (!found.device) {
    const std::string reason =
        _last_connect_reason.empty() ? std::string("ctap not found (weak link / routing)") : _last_connect_reason;
    state.mark_failed(mac, reason, true);
    log("FAIL " + mac + ": " + reason);
    return false;
  }
  const std::string hw_text = none_or(found.hw_version);
  const auto target = found.hw_version ? policy.targets.find(*found.hw_version) : policy.targets.end();
  if (target == policy.targets.end()) {
    state.mark_failed(mac, "hw " + hw_text + " not in policy", false);
    log("FAIL " + mac + ": connected badge hw " + hw_text + " not in target set");
    _safe_close(found.device);
    return false;
  }
  const TargetVersion& tv = target->second;
  const std::string serial = found.serial.value_or("None");
  if (found.fw_version && *found.fw_version == tv.version) {
    log("SKIP " + mac + ": already on " + *found.fw_version);
    state.mark_updated(mac, serial, found.hw_version, found.fw_version, found.fw_version);
    _safe_close(found.device);
    return true;
  }
  const std::string fw_text = none_or(found.fw_version);
  set_status("pushing " + mac + " " + fw_text + "→" + tv.version + " (serial " + serial + ")");
  _render(true);
  try {
    const std::shared_ptr<devices::CtapDevice> ctap = ctap_of(found.device);
    if (!ctap) throw std::runtime_error("the found badge is not a CTAP HID device");
    devices::ProgressCallback progress = [this](const devices::PushProgress& p) { _on_progress(p); };
    if (options_.push_and_apply) {
      options_.push_and_apply(ctap, tv.zip_path, fido_gate, std::move(progress));
    } else {
      push_and_apply(ctap, tv.zip_path, fido_gate, std::move(progress));
    }
  } catch (const std::exception& e) {
    state.mark_failed(mac, std::string("push: ") + e.what(), false);
    log("FAIL " + mac + ": push: " + e.what());
    _safe_close(found.device);
    return false;
  } catch (...) {
    _safe_close(found.device);
    throw;
  }
  _safe_close(found.device);
  state.mark_updated(mac, serial, found.hw_version, found.fw_version, tv.version);
  log("UPDATED " + mac + " serial=" + serial + " hw=" + hw_text + " " + fw_text + " → " + tv.version);
  set_status("applied " + mac + " → " + tv.version + " (rebooting)");
  _render(true);
  return true;
}

void FleetUpdater::_on_progress(const devices::PushProgress& p) {
  try {
    const double percent = p.percent();
    set_status(core::pytext::format("pushing %s %.0f%%", p.phase, percent == 0.0 ? 0.0 : percent));
  } catch (...) {
    // A progress line is never worth failing the push for.
  }
  _render(false);
}

// ---------------------------------------------------------------- sweep

bool FleetUpdater::_try_bridge_reboot() {
  if (!bridge->has_crash_reboot()) return false;
  const double now = mono();
  if (has_rebooted_ && now - _last_reboot_ts < REBOOT_MIN_INTERVAL_SEC) return false;
  if (_reboot_attempts >= MAX_CONSEC_REBOOTS) return false;
  _last_reboot_ts = now;
  has_rebooted_ = true;
  ++_reboot_attempts;
  set_status("⚠ bridge wedged — software-rebooting (attempt " + std::to_string(_reboot_attempts) + "/" +
             std::to_string(MAX_CONSEC_REBOOTS) + ")");
  _render(true);
  bool ok = false;
  try {
    ok = bridge->crash_reboot(log);
  } catch (const std::exception& e) {
    log("bridge crash-reboot raised: " + diagnostic(e));
    ok = false;
  }
  if (ok) {
    log("bridge software-rebooted and re-enumerated — rescanning");
    pause(3.0);
  } else {
    log("bridge software-reboot did not recover the device");
  }
  return ok;
}

void FleetUpdater::run() {
  int consec_fail = 0;
  int empty_scans = 0;
  int bridge_misses = 0;
  std::exception_ptr error;
  try {
    while (!_stop_evt.load() && !interrupted()) {
      set_status("scanning");
      _render(false);
      {
        std::lock_guard lock(mu_);
        _scan_hits = 0;
      }
      try {
        bridge->scan(scan_secs, [this](const std::string& mac, std::optional<std::int64_t> hw,
                                       std::optional<std::string> fw, int rssi, const std::string& name,
                                       std::optional<int> rtc_min) { _on_adv(mac, hw, std::move(fw), rssi, name, rtc_min); });
      } catch (const BridgeError& e) {
        ++bridge_misses;
        set_status(std::string("⏳ waiting for bridge: ") + e.what() + " (plug the Talvenor bridge in; retry " +
                   std::to_string(bridge_misses) + ")");
        _render(true);
        pause(2.0);
        continue;
      } catch (const std::exception& e) {
        ++bridge_misses;
        set_status("⚠ scan error: " + diagnostic(e) + " — retrying (replug if persistent)");
        _render(true);
        pause(2.0);
        continue;
      }
      if (interrupted()) break;
      bridge_misses = 0;
      if (scan_hits() == 0) {
        ++empty_scans;
      } else {
        empty_scans = 0;
        _reboot_attempts = 0;
      }
      if (empty_scans >= 3) {
        if (_try_bridge_reboot()) {
          empty_scans = 0;
          _render(true);
          continue;
        }
        const bool exhausted = _reboot_attempts >= MAX_CONSEC_REBOOTS;
        set_status(std::string("⚠ no advertisements for several scans — bridge likely wedged after USB churn; ") +
                   (exhausted ? "auto-reboot exhausted — REPLUG the bridge to recover"
                              : "auto-reboot on cooldown — retrying shortly"));
        _render(true);
        if (mode == "update-service") pause(2.0);
        continue;
      }
      _render(false);
      if (mode != "update-service") continue;

      if (const std::optional<Pick> pick = _pick_and_claim()) {
        bool ok = false;
        try {
          ok = _update_one(pick->first, pick->second);
        } catch (...) {
          _finish_claim(pick->first, false);
          throw;
        }
        _finish_claim(pick->first, ok);
        if (ok) {
          consec_fail = 0;
        } else if (++consec_fail >= 4) {
          set_status("⚠ " + std::to_string(consec_fail) +
                     " consecutive failures — bridge may need a replug, or the remaining badges are unreachable; "
                     "backing off");
          _render(true);
          pause(10.0);
        }
        if (stop_after && *stop_after != 0 && static_cast<std::int64_t>(state.updated_count()) >= *stop_after) {
          set_status("reached stop-after=" + std::to_string(*stop_after));
          _render(true);
          break;
        }
        continue;
      }
      if (set_time) {
        if (const std::optional<Pick> tpick = _pick_time_and_claim()) {
          try {
            _set_time_one(tpick->first, tpick->second);
          } catch (...) {
            _finish_claim(tpick->first, false);
            throw;
          }
          _finish_claim(tpick->first, false);
          if (stop_after_set && *stop_after_set != 0 &&
              static_cast<std::int64_t>(state.time_set_count()) >= *stop_after_set) {
            set_status("reached stop-after-set=" + std::to_string(*stop_after_set));
            _render(true);
            break;
          }
          continue;
        }
      }
      if (policy.targets.empty()) {
        set_status(set_time ? "all in-range clocks correct — scanning" : "nothing to do — scanning");
      } else {
        set_status(consec_fail >= 3 ? "no reachable eligible badge — remaining are weak/at-range; lower --min-rssi "
                                      "or move the bridge closer"
                                    : "no eligible badge — scanning");
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error && interrupted()) log("\ninterrupted by user");
  set_status("cleaning up (disconnect)");
  _render(true);
  try {
    bridge->disconnect_all();
  } catch (const std::exception&) {
    // Nothing more to do for a bridge that cannot be reached.
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace talvenor::badge
