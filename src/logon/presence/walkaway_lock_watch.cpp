#include "logon/presence/walkaway_lock_watch.h"

#include <algorithm>
#include <chrono>

#include "core/logging.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_login_attribution.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "machine/console_session.h"

namespace talvenor::logon::walkaway_lock {

namespace {

namespace py = core::pytext;
namespace lg = core::logging;

lg::Logger& logger() {
  static auto& log = lg::get_logger("talvenor_durer.walkaway_lock");
  return log;
}

// Stands in for the presence lock's smart-card reader watcher: the walk-away
// lock tells presence through `_connected`, so this only runs the USB watcher
// while a watch is active and never reports a reader change.
class UsbWatch final : public cp_presence_lock::ReaderWatch {
 public:
  explicit UsbWatch(std::shared_ptr<CallbackHandle> host) : host_(std::move(host)) {}
  void start() override {
    host_->call([](WalkAwayLock& w) { w._start_usb(); });
  }
  void stop(double) override {
    host_->call([](WalkAwayLock& w) { w._stop_usb(); });
  }
  std::optional<cp_presence_lock::Baseline> baseline() const override { return std::nullopt; }

 private:
  const std::shared_ptr<CallbackHandle> host_;
};

// The USB badge watcher of the logon side, without reader names.
class UsbBadgeWatcherAdapter final : public BadgeWatcher {
 public:
  UsbBadgeWatcherAdapter(std::function<std::set<std::string>()> bridge_serials,
                         std::function<cp_usb_badges::DeviceMap()> enumerate)
      : watcher_([bridge_serials]() -> std::optional<std::set<std::string>> { return bridge_serials(); },
                 [enumerate]() -> std::optional<cp_usb_badges::DeviceMap> { return enumerate(); },
                 []() -> std::optional<cp_usb_badges::ReaderMap> { return cp_usb_badges::ReaderMap{}; }) {}
  void start() override { watcher_.start(); }
  void stop() override { watcher_.stop(); }
  std::set<std::string> macs() override { return watcher_.macs(); }

 private:
  cp_usb_badges::UsbBadgeWatcher watcher_;
};

// The tick thread's body. It holds what it uses, so that a stop that timed
// out can let it go: the presence lock reaches the walk-away lock only
// through the handle.
void run_ticks(cp_presence_lock::PresenceLock& lock, core::StopSignal& stop) {
  while (!stop.stop_requested()) {
    try {
      lock.tick();
    } catch (const std::exception&) {
      logger().log_exception(lg::ERROR, "walkaway: tick failed");
    }
    if (stop.wait_for(std::chrono::duration<double>(TICK_SEC))) break;
  }
}

}  // namespace

// ---- the walk-away lock ------------------------------------------------------------------

std::shared_ptr<WalkAwayLock> WalkAwayLock::create(WalkAwayOptions options) {
  return std::shared_ptr<WalkAwayLock>(new WalkAwayLock(std::move(options)));
}

WalkAwayLock::WalkAwayLock(WalkAwayOptions options)
    : o_(std::move(options)), clock_(o_.clock ? *o_.clock : core::system_clock()), stop_(clock_) {
  if (!o_.bridge_serials) o_.bridge_serials = [] { return std::set<std::string>{}; };
  if (!o_.console) o_.console = [] { return machine::console_state(); };
  if (!o_.locker) {
    cp_presence_lock::Locker locker = cp_presence_lock::make_console_locker(o_.console);
    o_.locker = [locker](SessionId sid) { return locker(sid); };
  }
  if (!o_.provider_reader) {
    o_.provider_reader = [](SessionId sid) { return cp_smartcard_logon::last_logged_on_provider(Json(sid)); };
  }
  if (!o_.settings) o_.settings = [] { return _effective_cp_settings(); };
  if (!o_.enumerate_devices) o_.enumerate_devices = [] { return cp_usb_badges::cofferon_usb_devices(); };
  if (!o_.usb_watcher_factory) {
    o_.usb_watcher_factory = [serials = o_.bridge_serials, enumerate = o_.enumerate_devices] {
      return std::unique_ptr<BadgeWatcher>(std::make_unique<UsbBadgeWatcherAdapter>(serials, enumerate));
    };
  }
  if (!o_.device_serial) {
    o_.device_serial = [](const std::string& path) { return usb_serial_for_device_path(path); };
  }
  if (!o_.hid_instance_id) {
    o_.hid_instance_id = [](const std::string& path) { return hid_path_to_instance_id(path); };
  }
  if (!o_.sleep) o_.sleep = [this](double s) { return default_sleep(s); };

  // The presence lock's threads (its tick, its lock attempts) reach this
  // object only through the handle, which stop() closes.
  handle_ = std::make_shared<CallbackHandle>(*this);
  cp_presence_lock::PresenceLockInputs in;
  in.config = [h = handle_]() -> std::optional<Json> {
    return h->call([](WalkAwayLock& w) { return std::optional<Json>(Json(w.badge_absent_action())); });
  };
  in.connected = [h = handle_] { return h->call([](WalkAwayLock& w) { return w._connected(); }); };
  in.console = o_.console;
  in.locker = o_.locker;
  in.reader_watcher = [h = handle_](cp_presence_lock::ReaderChange) -> std::unique_ptr<cp_presence_lock::ReaderWatch> {
    return std::make_unique<UsbWatch>(h);
  };
  in.clock = &clock_;
  if (o_.lock_async) in.run_async = o_.lock_async;
  in.store = o_.store;
  in.logon_time = o_.logon_time;
  in.signed_in_by_us = [reader = o_.provider_reader](SessionId sid) -> std::optional<bool> {
    return reader(sid) == WINDOWS_FIDO_PROVIDER;
  };
  in.transport = [](const std::string&) -> std::optional<std::string> {
    return std::string(cp_presence_lock::VIA_USB);
  };
  lock_ = cp_presence_lock::PresenceLock::create(std::move(in));
}

WalkAwayLock::~WalkAwayLock() {
  stop(o_.stop_timeout_sec);
  // A presence-lock call that outlived the stop's wait is waited for: it
  // runs in this object (such calls are short and bounded themselves).
  if (!handle_->close(std::chrono::steady_clock::now())) {
    logger().error("walkaway: a presence-lock call into the walk-away lock is still running -- waiting for it");
    handle_->close(std::chrono::steady_clock::time_point::max());
  }
  // Arming threads hold the instance, so every one but the caller has ended
  // by now; the caller (an arming thread holding the last reference) cannot
  // join itself and is finishing anyway. A tick thread left by a stop that
  // timed out holds only the presence lock and its stop signal and reaches
  // this object only through the closed handle: it gets a bounded join and,
  // still inside a slow tick after that, is let go to end on its own.
  std::vector<core::NamedThread> leftover;
  {
    std::lock_guard guard(thread_mu_);
    leftover.swap(leftover_);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(o_.stop_timeout_sec));
  for (core::NamedThread& t : leftover) {
    if (t.tid() == core::current_tid()) {
      t.detach();
    } else if (!t.join_for(std::max(std::chrono::steady_clock::duration::zero(),
                                    deadline - std::chrono::steady_clock::now()))) {
      logger().warning("walkaway: thread %s still running as the walk-away lock goes -- it ends on its own", t.name());
      t.detach();
    }
  }
}

double WalkAwayLock::now_s() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

bool WalkAwayLock::default_sleep(double seconds) {
  return !stop_.wait_for(std::chrono::duration<double>(seconds));
}

std::string WalkAwayLock::badge_absent_action() {
  const double now = now_s();
  {
    std::lock_guard guard(small_);
    if (action_at_ && now - *action_at_ < SETTINGS_TTL_SEC) return action_;
    action_at_ = now;  // before the read: a failing read is not repeated for the TTL either
  }
  Json raw = nullptr;
  try {
    std::optional<Json> section = o_.settings();
    if (section && section->is_object() && section->contains("credprov_badge_absent_action")) {
      raw = (*section)["credprov_badge_absent_action"];
    }
  } catch (const std::exception&) {
    logger().log_exception(lg::DEBUG, "walkaway: settings read failed");
    std::lock_guard guard(small_);
    return action_;
  }
  std::lock_guard guard(small_);
  if (raw.is_null()) {
    action_ = std::string(cp_presence_lock::DEFAULT_ACTION);
    return action_;
  }
  std::string action = cp_presence_lock::normalize_action(raw, "");
  if (!action.empty()) {
    action_ = std::move(action);
  } else if (bad_action_logged_ != raw) {
    bad_action_logged_ = raw;
    logger().warning("walkaway: unknown credprov_badge_absent_action %r - keeping %s", py::PyValue(raw), action_);
  }
  return action_;
}

void WalkAwayLock::_start_usb() {
  std::lock_guard guard(usb_lock_);
  if (usb_.load()) return;
  std::shared_ptr<BadgeWatcher> watcher = o_.usb_watcher_factory();
  try {
    watcher->start();
  } catch (const std::exception&) {
    logger().log_exception(lg::ERROR, "walkaway: USB badge watcher did not start");
  }
  {
    std::lock_guard small(small_);
    usb_since_ = now_s();
    usb_seen_ = false;
  }
  usb_.store(std::move(watcher));
}

void WalkAwayLock::_stop_usb() {
  std::shared_ptr<BadgeWatcher> watcher;
  {
    std::lock_guard guard(usb_lock_);
    watcher = usb_.exchange(nullptr);
  }
  if (!watcher) return;
  try {
    watcher->stop();
  } catch (const std::exception&) {
    logger().log_exception(lg::DEBUG, "walkaway: USB watcher stop failed");
  }
}

std::optional<Json> WalkAwayLock::_connected() {
  const std::shared_ptr<BadgeWatcher> watcher = usb_.load();
  if (!watcher) return std::nullopt;
  const std::set<std::string> macs = watcher->macs();
  const std::optional<std::string> armed = lock_->mac();
  {
    std::lock_guard guard(small_);
    if (armed && macs.contains(*armed)) {
      usb_seen_ = true;
    } else if (!usb_seen_ && now_s() - usb_since_ < USB_SETTLE_SEC) {
      return std::nullopt;  // a fresh watcher: not judged until seen or settled
    }
  }
  Json present = Json::object();
  for (const std::string& mac : macs) present[mac] = cp_presence_lock::SLOT_0;
  return present;
}

void WalkAwayLock::start() {
  std::lock_guard guard(thread_mu_);
  if (thread_) return;
  stop_.reset();
  handle_->open();
  cp_presence_lock::register_lock(lock_);
  tick_stop_ = std::make_shared<core::StopSignal>(clock_);  // a ticker left by an earlier stop keeps its own
  thread_.emplace("WalkAwayLock", [lock = lock_, stop = tick_stop_]() mutable {
    run_ticks(*lock, *stop);
    lock.reset();  // let go while the thread still counts as running
    stop.reset();
  });
  logger().info("walkaway: watching Windows security-key sign-ins with a badge on USB (action=%s)",
                badge_absent_action());
}

void WalkAwayLock::stop(double timeout) {
  stop_.request_stop();
  cp_presence_lock::unregister_lock(lock_);
  std::optional<core::NamedThread> ticker;
  std::vector<core::NamedThread> arms;
  {
    std::lock_guard guard(thread_mu_);
    ticker = std::move(thread_);
    thread_.reset();
    if (tick_stop_) tick_stop_->request_stop();
    arms.swap(arms_);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(timeout));
  std::vector<core::NamedThread> unfinished;
  auto join_by_deadline = [&](core::NamedThread& t) {
    const bool own = t.tid() == core::current_tid();
    if (own || !t.join_for(std::max(std::chrono::steady_clock::duration::zero(),
                                    deadline - std::chrono::steady_clock::now()))) {
      // Never joined from itself; one still inside a collaborator's call
      // sees the stop at its next pause and is joined later.
      unfinished.push_back(std::move(t));
    }
  };
  if (ticker) join_by_deadline(*ticker);
  // A lock attempt in flight (a logind call may be pending) is cancelled:
  // whatever it does from now on reaches nothing of this object. It is joined
  // within the same time-out, and so are the calls under way through the handle.
  if (!lock_->cancel_attempts(deadline)) logger().warning("walkaway: a lock attempt is still running after the stop");
  if (!handle_->close(deadline)) logger().warning("walkaway: a presence-lock call is still running after the stop");
  for (core::NamedThread& t : arms) join_by_deadline(t);
  {
    std::lock_guard guard(thread_mu_);
    for (core::NamedThread& t : unfinished) leftover_.push_back(std::move(t));
  }
  _stop_usb();
}

bool WalkAwayLock::note_session_fido_logon(const Json& session_id, const Json& auth_info, const Json& session_info) {
  try {
    if (!auth_info.is_object()) return false;
    if (auth_info.value("auth_method", Json(nullptr)) != "fido") return false;
    if (auth_info.value("initiator", Json(nullptr)) == INITIATOR_CP_CEREMONY) return false;
    const Json info = auth_info;
    const Json sess = session_info.is_object() ? session_info : Json(nullptr);
    std::optional<SessionId> sid;
    if (session_id.is_number_integer()) sid = session_id.get<SessionId>();
    auto work = [self = shared_from_this(), sid, info, sess] { self->_arm_safely(sid, info, sess); };
    if (o_.run_async) {
      o_.run_async(std::move(work));
    } else {
      spawn_arm(std::move(work));
    }
    return true;
  } catch (const std::exception&) {
    logger().log_exception(lg::ERROR, "walkaway: arm failed");
    return false;
  }
}

void WalkAwayLock::reap_arms() {
  auto ended = [](core::NamedThread& t) {
    if (t.is_alive() || t.tid() == core::current_tid()) return false;
    t.join();
    return true;
  };
  std::erase_if(arms_, ended);
  std::erase_if(leftover_, ended);
}

void WalkAwayLock::spawn_arm(std::function<void()> work) {
  std::lock_guard guard(thread_mu_);
  reap_arms();
  arms_.emplace_back("WalkAwayArm", std::move(work));
}

}  // namespace talvenor::logon::walkaway_lock
