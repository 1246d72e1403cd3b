#include "logon/sessions/logonui_recycler.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "bridge/bridge_mgmt_v2.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "logon/sessions/logonui_monitor.h"
#include "logon/sessions/monitor_webauthn.h"
#include "machine/console_session.h"
#include "platform/processes.h"
#include "settings/settings_cache.h"

namespace talvenor::logon::logonui_recycler {

namespace py = core::pytext;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.logonui_recycler");
  return log;
}

bool is_python_number(const Json& v) { return v.is_number(); }  // booleans are not numbers here

double as_double(const Json& v) { return v.get<double>(); }

// A number in Python's plain decimal form (an integer without ".0").
std::string plain_number(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  return py::repr_float(v.get<double>());
}

py::PyValue literal(const Json& v) {
  if (v.is_number_unsigned()) return py::PyValue(static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX)));
  if (v.is_number_integer()) return py::PyValue(v.get<std::int64_t>());
  return py::PyValue(v.get<double>());
}

Json member_or_null(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) ? m[key] : Json(nullptr);
}

}  // namespace

const Json& DEFAULTS() {
  static const Json defaults = {{"enabled", true},        {"max_private_mb", 1024},  {"max_gdi_objects", 6000},
                                {"quiet_sec", 600},       {"min_interval_sec", 3600}, {"max_per_day", 4}};
  return defaults;
}

Json load_config(std::optional<Json> machine_settings) {
  Json cfg = DEFAULTS();
  Json ms;
  if (machine_settings) {
    ms = *machine_settings;
  } else {
    try {
      std::optional<Json> fetched = settings::settings_cache::get_effective_machine_settings();
      if (fetched && fetched->is_object()) ms = *fetched;
    } catch (const std::exception&) {
      // The defaults apply; the settings cache reports its own failures.
    }
  }
  if (!ms.is_object() || !ms.contains("logonui_recycle") || !ms["logonui_recycle"].is_object()) return cfg;
  const Json& block = ms["logonui_recycle"];
  if (block.contains("enabled") && block["enabled"].is_boolean()) cfg["enabled"] = block["enabled"];
  for (const Bound& b : _BOUNDS) {
    const std::string key(b.key);
    if (!block.contains(key)) continue;
    const Json& v = block[key];
    if (!is_python_number(v)) continue;
    const double x = as_double(v);
    bool inside;
    if (v.is_number_unsigned()) {
      inside = v.get<std::uint64_t>() >= static_cast<std::uint64_t>(b.low) &&
               v.get<std::uint64_t>() <= static_cast<std::uint64_t>(b.high);
    } else if (v.is_number_integer()) {
      inside = v.get<std::int64_t>() >= b.low && v.get<std::int64_t>() <= b.high;
    } else {
      inside = x >= static_cast<double>(b.low) && x <= static_cast<double>(b.high);
    }
    if (inside) {
      cfg[key] = v.is_number_integer() ? v.get<std::int64_t>() : static_cast<std::int64_t>(std::trunc(x));
    } else {
      logger().warning("logonui_recycle.%s=%r outside %s..%s; keeping %s", key, literal(v), b.low, b.high,
                       cfg[key].get<std::int64_t>());
    }
  }
  return cfg;
}

std::optional<std::string> _over(const Json& proc, const Json& cfg) {
  const Json priv = member_or_null(proc, "private_mb");
  if (is_python_number(priv) && as_double(priv) >= as_double(cfg["max_private_mb"])) {
    return "private " + std::to_string(static_cast<std::int64_t>(py::round(as_double(priv), 0))) + " MB >= " +
           plain_number(cfg["max_private_mb"]) + " MB";
  }
  const Json gdi = member_or_null(proc, "gdi_objects");
  if (is_python_number(gdi) && as_double(gdi) >= as_double(cfg["max_gdi_objects"])) {
    return "GDI objects " + plain_number(gdi) + " >= " + plain_number(cfg["max_gdi_objects"]);
  }
  return std::nullopt;
}

bool _terminate(std::int64_t pid) {
  platform::Processes& processes = *platform::system_processes();
  try {
    if (pid <= 0 || pid > INT32_MAX) throw platform::ProcessError(std::strerror(ESRCH), ESRCH);
    const int id = static_cast<int>(pid);
    std::optional<platform::ProcessInfo> info = processes.inspect(id);
    if (!info) throw platform::ProcessError(std::strerror(ESRCH), ESRCH);
    if (py::lower(info->name) != logonui_monitor::IMAGE_NAME) return false;
    // The kill checks the name again on the process the signal goes to, so a
    // pid reused since the look above is never hit.
    switch (processes.kill(id, info->name, platform::FallbackNames::Accept, info->start_ticks)) {
      case platform::KillOutcome::Killed:
        return true;
      case platform::KillOutcome::NameMismatch:
        return false;
      case platform::KillOutcome::Gone:
        throw platform::ProcessError(std::strerror(ESRCH), ESRCH);
    }
    return false;
  } catch (const std::exception& e) {
    logger().warning("logonui_recycle: could not end pid %s: %s", pid, e.what());
    return false;
  }
}

std::function<bool()> fido_link(const std::weak_ptr<monitor_webauthn::WebAuthNMonitor>& monitor) {
  if (monitor.expired()) return {};  // no sign-in monitor: the busy test skips the step
  return [monitor] {
    auto m = monitor.lock();
    if (!m) throw std::runtime_error("the sign-in monitor is not running");
    return m->is_fido_in_progress();
  };
}

struct LogonUiRecycler::Core {
  Core(View v, Collaborators collaborators)
      : view_(std::move(v)),
        c_(std::move(collaborators)),
        clock_(c_.clock ? *c_.clock : core::system_clock()),
        stop_(clock_) {}

  struct Candidate {
    Json proc;
    std::string why;
  };
  std::optional<Json> _console_locked();
  std::optional<Candidate> _candidate(const Json& cfg, const Json& session_id);
  std::optional<std::string> _busy();
  std::optional<double> _quiet_for();
  std::string _tick();
  void _report(const Json& proc, const std::string& why, double quiet, const Json& cs, const Json& cfg);
  std::string tick();
  void _run();
  double mono_s() const;

  View view_;
  Collaborators c_;
  const core::Clock& clock_;

  // Touched only by the check (one thread at a time).
  std::map<std::int64_t, int> strikes_;
  std::deque<double> recycles_;  // monotonic seconds, oldest first

  mutable std::mutex lock_;  // guards last_decision_
  std::optional<std::string> last_decision_;
  core::StopSignal stop_;
};

LogonUiRecycler::LogonUiRecycler(View view, Collaborators c)
    : core_(std::make_shared<Core>(std::move(view), std::move(c))), join_timeout_(core_->c_.join_timeout) {
  Collaborators& cc = core_->c_;
  if (!cc.snapshot) cc.snapshot = [] { return logonui_monitor::snapshot(); };
  if (!cc.console) {
    cc.console = []() -> std::optional<Json> {
      std::optional<machine::ConsoleState> st = machine::console_state();
      if (!st) return std::nullopt;
      return Json(st->to_json());
    };
  }
  if (!cc.terminate) cc.terminate = _terminate;
  if (!cc.config) cc.config = [] { return load_config(); };
  if (!cc.bridge_exclusive_active) cc.bridge_exclusive_active = [] { return bridge::bridge_exclusive_active(); };
}

LogonUiRecycler::~LogonUiRecycler() {
  core_->stop_.request_stop();
  core::NamedThread thread;
  {
    std::lock_guard guard(thread_mu_);
    thread = std::move(thread_);
  }
  if (!thread.join_for(join_timeout_)) {
    // A check is still inside a slow collaborator. The thread holds the
    // check's state by shared pointer and ends after that call.
    logger().warning("logonui_recycle: the check in progress is still running; left to end on its own");
    thread.detach();
  }
}

double LogonUiRecycler::Core::mono_s() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

void LogonUiRecycler::start() {
  std::lock_guard guard(thread_mu_);
  if (thread_.is_alive()) return;
  thread_.join();  // an ended thread from an earlier start
  core_->stop_.reset();
  thread_ = core::NamedThread("LogonUiRecycler", [core = core_] { core->_run(); });
}

void LogonUiRecycler::stop() { core_->stop_.request_stop(); }

std::optional<std::string> LogonUiRecycler::last_decision() const {
  std::lock_guard guard(core_->lock_);
  return core_->last_decision_;
}

std::string LogonUiRecycler::tick() { return core_->tick(); }

void LogonUiRecycler::Core::_run() {
  while (!stop_.wait_for(std::chrono::duration<double>(CHECK_SEC))) {
    try {
      tick();
    } catch (const std::exception&) {
      logger().log_exception(core::logging::DEBUG, "logonui_recycle: tick failed");
    }
  }
}

std::string LogonUiRecycler::Core::tick() {
  std::string word = _tick();
  std::lock_guard guard(lock_);
  last_decision_ = word;
  return word;
}

std::optional<Json> LogonUiRecycler::Core::_console_locked() {
  std::optional<Json> cs = c_.console();
  if (!cs || !cs->is_object()) return std::nullopt;
  const Json state = member_or_null(*cs, "state");
  if (state == "locked" || state == "signed_out") return cs;
  return std::nullopt;
}

std::optional<LogonUiRecycler::Core::Candidate> LogonUiRecycler::Core::_candidate(const Json& cfg, const Json& session_id) {
  Json sample = c_.snapshot();
  if (!sample.is_object() || !sample.contains("procs") || !sample["procs"].is_array()) return std::nullopt;
  for (const Json& proc : sample["procs"]) {
    if (member_or_null(proc, "session") != session_id) continue;
    if (std::optional<std::string> why = _over(proc, cfg)) return Candidate{proc, *why};
  }
  return std::nullopt;
}

std::optional<std::string> LogonUiRecycler::Core::_busy() {
  if (view_.is_fido_in_progress) {
    try {
      if (view_.is_fido_in_progress()) return "fido_in_progress";
    } catch (const std::exception&) {
      return "fido_state_unknown";
    }
  }
  try {
    if (c_.bridge_exclusive_active()) return "bridge_exclusive";
  } catch (const std::exception&) {
    // An unreadable latch counts as clear.
  }
  return std::nullopt;
}

std::optional<double> LogonUiRecycler::Core::_quiet_for() {
  if (!view_.logon_screen_quiet_for) return std::nullopt;
  try {
    std::optional<double> quiet = view_.logon_screen_quiet_for();
    if (!quiet || std::isnan(*quiet)) return std::nullopt;
    return quiet;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string LogonUiRecycler::Core::_tick() {
  const Json cfg = c_.config();
  if (!cfg.contains("enabled") || cfg["enabled"] != true) {
    strikes_.clear();
    return "disabled";
  }
  const std::optional<Json> cs = _console_locked();
  if (!cs) {
    strikes_.clear();
    return "console_unlocked";
  }
  const Json session_id = member_or_null(*cs, "session_id");
  const std::optional<Candidate> cand = _candidate(cfg, session_id);
  if (!cand) {
    strikes_.clear();
    return "under_threshold";
  }
  if (!cand->proc.contains("pid") || !cand->proc["pid"].is_number_integer()) {
    throw std::runtime_error("process record without pid");
  }
  const std::int64_t pid = cand->proc["pid"].get<std::int64_t>();
  const int count = (strikes_.contains(pid) ? strikes_[pid] : 0) + 1;
  strikes_ = {{pid, count}};
  if (count < CONFIRM_CHECKS) {
    logger().info("logonui_recycle: pid %s over threshold (%s); confirming on the next check", pid, cand->why);
    return "confirming";
  }
  if (std::optional<std::string> busy = _busy()) return *busy;
  const std::optional<double> quiet = _quiet_for();
  if (!quiet) return "no_activity_signal";
  if (*quiet < as_double(cfg["quiet_sec"])) return "screen_in_use";

  const double now = mono_s();
  while (!recycles_.empty() && now - recycles_.front() > RECYCLE_WINDOW_SEC) recycles_.pop_front();
  if (!recycles_.empty() && now - recycles_.back() < as_double(cfg["min_interval_sec"])) return "rate_limited";
  if (static_cast<double>(recycles_.size()) >= as_double(cfg["max_per_day"])) return "daily_cap";

  // A second look just before acting: the console, the candidate and the
  // busy test must still agree.
  const std::optional<Json> cs2 = _console_locked();
  std::optional<Candidate> fresh;
  if (cs2) fresh = _candidate(cfg, session_id);
  if (!fresh || member_or_null(fresh->proc, "pid") != Json(pid) || _busy()) return "changed_before_acting";

  const Json state2 = member_or_null(*cs2, "state");
  logger().warning("logonui_recycle: ending LogonUI pid %s (%s; screen quiet %.0f s, console %s)", pid, fresh->why,
                   *quiet, state2.is_string() ? state2.get<std::string>() : state2.dump());
  if (!c_.terminate(pid)) return "terminate_failed";

  recycles_.push_back(now);
  strikes_.clear();
  _report(fresh->proc, fresh->why, *quiet, *cs2, cfg);
  return "recycled";
}

void LogonUiRecycler::Core::_report(const Json& proc, const std::string& why, double quiet, const Json& cs,
                              const Json& cfg) {
  if (!view_.add_event) return;
  try {
    Json recycled = {{"pid", member_or_null(proc, "pid")},
                     {"session", member_or_null(proc, "session")},
                     {"private_mb", member_or_null(proc, "private_mb")},
                     {"gdi_objects", member_or_null(proc, "gdi_objects")},
                     {"gdi_bitmaps", member_or_null(proc, "gdi_bitmaps")},
                     {"uptime_s", member_or_null(proc, "uptime_s")},
                     {"reason", why},
                     {"quiet_s", static_cast<std::int64_t>(std::trunc(quiet))},
                     {"console", member_or_null(cs, "state")},
                     {"max_private_mb", cfg["max_private_mb"]},
                     {"max_gdi_objects", cfg["max_gdi_objects"]},
                     {"recycles_24h", recycles_.size()}};
    const double wall = clock_.time();
    Json event = {{"change", "LOGONUI_RECYCLED"},
                  {"timestamp", static_cast<std::int64_t>(std::trunc(wall))},
                  {"service_info",
                   {{"logonui", {{"recycled", std::move(recycled)}}}, {"logonui_private_mb", member_or_null(proc, "private_mb")}}},
                  {"message", "LogonUI.exe ended by the agent: " + why}};
    view_.add_event(event, "service", Json::object(), Json::object());
  } catch (const std::exception&) {
    logger().log_exception(core::logging::DEBUG, "logonui_recycle: event not emitted");
  }
}

}  // namespace talvenor::logon::logonui_recycler
