#include "logon/pipe/cp_fido_nudge.h"

#include <chrono>
#include <regex>
#include <stdexcept>
#include <vector>

#include "logon/line_log.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_login_attribution.h"

namespace talvenor::logon::cp_fido_nudge {

namespace {

constexpr LineLog log() { return LineLog("talvenor_durer.cp_fido_nudge"); }

// One function of the maker's composite USB device; group 1 its interface tag.
const std::regex& devnode_re() {
  static const std::regex re(R"(USB\\VID_1915&PID_520B&(MI_[0-9A-Fa-f]{2})\\\S+)", std::regex::icase);
  return re;
}

std::string tail(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

bool dword_one(const std::optional<platform::RegistryValue>& v) {
  return v && v->type == platform::REG_DWORD && v->data.size() == 4 && v->as_dword() == 1;
}

platform::DeviceTree& system_tree() {
  return platform::process_device_tree();
}

}  // namespace

bool windows_fido_provider_present() { return false; }

FidoNudge::FidoNudge(Environment env)
    : env_(std::move(env)),
      tree_(env_.tree ? *env_.tree : system_tree()),
      clock_(env_.clock ? *env_.clock : core::system_clock()) {}

double FidoNudge::now() const { return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count(); }

platform::Registry& FidoNudge::hive() { return env_.hive ? *env_.hive : *platform::default_registry(); }

bool FidoNudge::cp_owns_autostart() {
  try {
    for (const auto key : CP_KEYS) {
      try {
        if (dword_one(hive().open_key(platform::HKLM, key).find_value(CP_VALUE))) return true;
      } catch (const platform::RegistryNotFound&) {
        // no key: it does not hold the interlock
      }
    }
  } catch (...) {
    log().log_exception(LOG_DEBUG, "cp_fido_nudge: CP interlock probe failed");
  }
  return false;
}

bool FidoNudge::enabled() {
  const bool present = env_.fido_provider_present ? env_.fido_provider_present() : windows_fido_provider_present();
  if (!present) return false;
  try {
    if (!dword_one(hive().open_key(platform::HKLM, REG_PATH).find_value(REG_VALUE))) return false;
  } catch (const platform::RegistryNotFound&) {
    return false;
  } catch (...) {
    log().log_exception(LOG_DEBUG, "cp_fido_nudge: registry probe failed");
    return false;
  }
  if (cp_owns_autostart()) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !interlock_logged_;
      interlock_logged_ = true;
    }
    if (first) {
      log().info(
          "cp_fido_nudge: CpFidoNudge=1 but the credential provider's AadFidoLogon path is enabled - the nudge stays "
          "down (the two share one aadauthhelper FIDO session and must never run together)");
    }
    return false;
  }
  return true;
}

std::map<std::string, std::string> FidoNudge::bridge_function_devnodes() {
  std::map<std::string, std::string> out;
  const bool present = env_.fido_provider_present ? env_.fido_provider_present() : windows_fido_provider_present();
  if (!present) return out;
  std::vector<platform::DeviceNode> nodes;
  try {
    if (!tree_.listable()) throw std::runtime_error("the USB device list cannot be read");
    nodes = tree_.nodes();
  } catch (...) {
    log().log_exception(LOG_DEBUG, "cp_fido_nudge: pnputil enum failed");
    return out;
  }
  for (const auto& node : nodes) {
    if (node.kind != platform::DeviceNodeKind::usb_interface) continue;
    std::smatch m;
    if (!std::regex_search(node.instance_id, m, devnode_re())) continue;
    out.try_emplace(core::pytext::upper(m[1].str()), m[0].str());
  }
  return out;
}

std::optional<std::string> FidoNudge::pick_trigger_devnode() {
  const auto nodes = bridge_function_devnodes();
  for (const auto tag : PREFERRED_FUNCTIONS) {
    if (auto it = nodes.find(std::string(tag)); it != nodes.end()) return it->second;
  }
  return std::nullopt;
}

bool FidoNudge::restart(const std::string& instance_id) {
  platform::RestartOutcome outcome;
  try {
    outcome = tree_.restart(instance_id);
  } catch (...) {
    log().log_exception(LOG_WARNING, "cp_fido_nudge: pnputil restart raised for %s", tail(instance_id, 24));
    return false;
  }
  // The tree's verdict decides; its text is only logged (a failed restart
  // whose text says "restarted" is still a failure).
  log().debug("cp_fido_nudge: restart of %s said %r", tail(instance_id, 28), outcome.detail);
  log().info("cp_fido_nudge: restart %s -> %s", tail(instance_id, 28), outcome.ok ? "ok" : "FAILED");
  return outcome.ok;
}

bool FidoNudge::nudge_fido_after_connect(std::string_view reason) {
  if (!enabled()) {
    log().debug("cp_fido_nudge: disabled (registry opt-in absent)");
    return false;
  }
  std::optional<double> previous;
  {
    const double t = now();
    std::unique_lock lk(mu_);
    if (last_nudge_at_ && t - *last_nudge_at_ < COOLDOWN_SEC) {
      const double left = COOLDOWN_SEC - (t - *last_nudge_at_);
      lk.unlock();
      log().warning("cp_fido_nudge: within the %.0fs cooldown (%.1fs left) - NOT nudging, this connect gets no "
                    "auto-start (%s)",
                    COOLDOWN_SEC, left, reason);
      return false;
    }
    previous = last_nudge_at_;
    last_nudge_at_ = t;
  }
  auto unclaim = [this, previous] {
    std::lock_guard lk(mu_);
    last_nudge_at_ = previous;
  };
  try {
    const auto node = pick_trigger_devnode();
    if (!node) {
      log().info("cp_fido_nudge: no bridge HID function devnode found - nothing to do");
      unclaim();
      return false;
    }
    log().info("cp_fido_nudge: %s - restarting %s to raise a CTAP device-arrival for fidocredprov", reason, *node);
    if (!restart(*node)) {
      unclaim();
      return false;
    }
    if (env_.note_nudge) {
      env_.note_nudge(reason);
    } else {
      cp_login_attribution::note_nudge(reason);
    }
    return true;
  } catch (...) {
    log().exception("cp_fido_nudge: unexpected failure - ignoring");
    unclaim();
    return false;
  }
}

bool nudge_fido_after_connect(std::string_view reason) {
  static FidoNudge* nudge = new FidoNudge();  // process-wide cooldown; lives until the process ends
  return nudge->nudge_fido_after_connect(reason);
}

}  // namespace talvenor::logon::cp_fido_nudge
