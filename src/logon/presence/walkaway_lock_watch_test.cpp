#include "logon/presence/walkaway_lock_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::logon::walkaway_lock {
namespace {

using namespace std::chrono_literals;

constexpr const char* BADGE_SERIAL = "C12233445566";
constexpr const char* BADGE_MAC = "C1:22:33:44:55:66";
constexpr const char* BADGE_PATH = "\\\\?\\hid#vid_1915&pid_520b&mi_00#7&1&0&0000#{x}";

class FakeWatcher : public BadgeWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<std::set<std::string>> macs, std::atomic<int>* starts, bool throw_on_start)
      : macs_(std::move(macs)), starts_(starts), throw_(throw_on_start) {}
  void start() override {
    ++*starts_;
    if (throw_) throw std::runtime_error("no udev");
  }
  void stop() override { stopped = true; }
  std::set<std::string> macs() override { return *macs_; }
  bool stopped = false;

 private:
  std::shared_ptr<std::set<std::string>> macs_;
  std::atomic<int>* starts_;
  bool throw_;
};

struct Rig {
  core::FakeClock clock;
  Json settings = Json::object();
  bool settings_throws = false;
  int settings_reads = 0;
  std::shared_ptr<std::set<std::string>> on_usb = std::make_shared<std::set<std::string>>();
  std::atomic<int> watcher_starts{0};
  bool watcher_start_throws = false;
  std::optional<machine::ConsoleState> console;
  std::vector<SessionId> locked;
  std::string provider = std::string(WINDOWS_FIDO_PROVIDER);
  bool provider_throws = false;
  std::set<std::string> bridges;
  cp_usb_badges::DeviceMap devices;
  std::map<std::string, std::optional<std::string>> serial_of;  // path -> serial
  std::map<std::string, std::string> instance_of;               // HID-layer path -> device id
  std::vector<std::function<void()>> queued;
  // The sign-in monitor's answers.
  std::function<std::set<std::string>(const std::string&)> device_paths = [](const std::string&) {
    return std::set<std::string>{BADGE_PATH};
  };
  std::pair<Json, std::string> identity{Json{{"name", "alice"}}, ""};
  bool names_session = true;
  bool with_monitor = true;
  bool inline_attempts = true;                  // else the presence lock's own attempt threads
  std::function<bool(SessionId)> locker_fn;      // replaces the recording locker
  std::function<void()> in_console;              // runs inside each console read
  double stop_timeout = 3.0;
  std::shared_ptr<cp_presence_lock::PresenceLockStore> store;
  core::logging::ScopedCapture cap{"talvenor_durer.walkaway_lock"};

  Rig() {
    machine::ConsoleState cs;
    cs.session_id = 3;
    cs.state = "unlocked";
    console = cs;
    Interfaces badge;
    badge.classes = {{0, "HIDClass"}, {1, "SmartCardReader"}};
    devices[BADGE_SERIAL] = badge;
    serial_of[BADGE_PATH] = BADGE_SERIAL;
  }
  using Interfaces = cp_usb_badges::Interfaces;

  std::shared_ptr<WalkAwayLock> make() {
    WalkAwayOptions o;
    o.bridge_serials = [this] { return bridges; };
    if (with_monitor) {
      auto view = std::make_shared<SignInMonitorView>();
      view->transaction_device_paths = [this](const std::string& tx) { return device_paths(tx); };
      view->transaction_identity = [this](const std::string&) { return identity; };
      view->credential_names_session = [this](const std::string&, const Json&) { return names_session; };
      o.webauthn_monitor = view;
    }
    o.console = [this] {
      if (in_console) in_console();
      return console;
    };
    o.locker = [this](SessionId sid) {
      if (locker_fn) return locker_fn(sid);
      locked.push_back(sid);
      return true;
    };
    o.store = store;
    o.stop_timeout_sec = stop_timeout;
    o.provider_reader = [this](SessionId) {
      if (provider_throws) throw std::runtime_error("hive gone");
      return provider;
    };
    o.settings = [this]() -> std::optional<Json> {
      ++settings_reads;
      if (settings_throws) throw std::runtime_error("cache");
      return settings;
    };
    o.usb_watcher_factory = [this] {
      return std::unique_ptr<BadgeWatcher>(std::make_unique<FakeWatcher>(on_usb, &watcher_starts, watcher_start_throws));
    };
    o.enumerate_devices = [this] { return devices; };
    o.device_serial = [this](const std::string& path) {
      auto it = serial_of.find(path);
      return it == serial_of.end() ? std::nullopt : it->second;
    };
    o.hid_instance_id = [this](const std::string& path) -> std::optional<std::string> {
      auto it = instance_of.find(path);
      if (it == instance_of.end()) return std::nullopt;
      if (it->second == "throw") throw std::runtime_error("sysfs gone");
      return it->second;
    };
    o.run_async = [this](std::function<void()> work) { queued.push_back(std::move(work)); };
    o.clock = &clock;
    o.sleep = [this](double s) {
      clock.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s)));
      return true;
    };
    if (inline_attempts) o.lock_async = [](std::function<void()> work) { work(); };
    return WalkAwayLock::create(std::move(o));
  }
};

const Json FIDO = {{"auth_method", "fido"}, {"transaction_id", "tx-1"}, {"initiator", "windows"}};

TEST(WalkAwayLockAction, CachedForFiveSecondsAndWarnedOncePerBadValue) {
  Rig r;
  auto w = r.make();
  EXPECT_EQ(w->badge_absent_action(), "lock");  // missing: the default
  r.settings = {{"credprov_badge_absent_action", " LOG "}};
  EXPECT_EQ(w->badge_absent_action(), "lock");  // still cached
  r.clock.advance(5s);
  EXPECT_EQ(w->badge_absent_action(), "log");
  EXPECT_EQ(r.settings_reads, 2);

  const std::pair<Json, std::string> steps[] = {
      {"reboot", "log"}, {"reboot", "log"}, {5, "log"}, {"reboot", "log"}, {nullptr, "lock"}, {"none", "none"}};
  for (const auto& [raw, want] : steps) {
    r.settings = {{"credprov_badge_absent_action", raw}};
    r.clock.advance(5s);
    EXPECT_EQ(w->badge_absent_action(), want) << raw.dump();
  }
  EXPECT_EQ(r.cap.messages(), (std::vector<std::string>{
                                  "walkaway: unknown credprov_badge_absent_action 'reboot' - keeping log",
                                  "walkaway: unknown credprov_badge_absent_action 5 - keeping log",
                                  "walkaway: unknown credprov_badge_absent_action 'reboot' - keeping log"}));

  // A failing read keeps the action and is not repeated within the TTL.
  r.settings_throws = true;
  r.clock.advance(5s);
  const int reads = r.settings_reads;
  EXPECT_EQ(w->badge_absent_action(), "none");
  EXPECT_EQ(w->badge_absent_action(), "none");
  EXPECT_EQ(r.settings_reads, reads + 1);
  EXPECT_TRUE(r.cap.contains("walkaway: settings read failed"));
}

TEST(WalkAwayLockUsb, SettlesSixSecondsUnlessTheBadgeIsSeen) {
  Rig r;
  auto w = r.make();
  EXPECT_FALSE(w->_connected());  // no watcher: no judgement
  r.watcher_start_throws = true;
  w->_start_usb();
  w->_start_usb();  // one watcher at a time
  EXPECT_EQ(r.watcher_starts, 1);
  EXPECT_TRUE(r.cap.contains("walkaway: USB badge watcher did not start"));
  EXPECT_FALSE(w->_connected());  // the failed watcher stays; settling
  r.clock.advance(5900ms);
  EXPECT_FALSE(w->_connected());
  r.clock.advance(100ms);
  ASSERT_TRUE(w->_connected());
  EXPECT_EQ(*w->_connected(), Json::object());  // settled: an empty USB means absent
  w->_stop_usb();
  EXPECT_FALSE(w->_connected());

  // Other badges are all reported on the primary slot.
  r.watcher_start_throws = false;
  r.on_usb->insert("AA:BB:CC:DD:EE:FF");
  w->_start_usb();
  r.clock.advance(6s);
  EXPECT_EQ(*w->_connected(), (Json{{"AA:BB:CC:DD:EE:FF", "primary"}}));
}

TEST(WalkAwayLockArm, RefusalsInTheirOrder) {
  struct Case {
    const char* reason;
    std::function<void(Rig&)> setup;
    Json auth = FIDO;
    std::optional<SessionId> session = 3;
    double waited = 0.0;  // seconds of fake time the arming waited
  };
  const Case cases[] = {
      {"off", [](Rig& r) { r.settings = {{"credprov_badge_absent_action", "none"}}; }, Json::object(), std::nullopt},
      {"no_session", [](Rig&) {}, FIDO, std::nullopt},
      {"no_transaction", [](Rig&) {}, Json{{"auth_method", "fido"}}},
      {"no_monitor", [](Rig& r) { r.with_monitor = false; }},
      {"no_device", [](Rig& r) { r.device_paths = [](const std::string&) { return std::set<std::string>{}; }; },
       FIDO, 3, 3.0},
      {"two_devices",
       [](Rig& r) {
         r.device_paths = [](const std::string&) { return std::set<std::string>{BADGE_PATH, "other#vid_1915&pid_520b"}; };
       }},
      {"foreign_device",
       [](Rig& r) { r.device_paths = [](const std::string&) { return std::set<std::string>{"\\\\?\\hid#vid_1050"}; }; }},
      {"account_credential_user_conflict", [](Rig& r) { r.identity = {nullptr, "credential_user_conflict"}; }},
      {"account_unknown", [](Rig& r) { r.identity = {nullptr, ""}; }},
      {"account_not_session", [](Rig& r) { r.names_session = false; }},
      {"device_unresolved", [](Rig& r) { r.serial_of[BADGE_PATH] = std::nullopt; }, FIDO, 3, 6.0},
      {"bridge", [](Rig& r) { r.bridges = {"C1:22:33:44:55:66"}; }},
      {"device_unknown", [](Rig& r) { r.devices.clear(); }, FIDO, 3, 6.0},
      {"provider", [](Rig& r) { r.provider = "{60b78e88-ead8-445c-9cfd-0b87f74ea6cd}"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Rig r;
    c.setup(r);
    auto w = r.make();
    const auto start = r.clock.monotonic();
    EXPECT_FALSE(w->arm(c.session, c.auth, nullptr));
    EXPECT_EQ(std::chrono::duration<double>(r.clock.monotonic() - start).count(), c.waited);
    EXPECT_EQ(w->refusals(), (std::map<std::string, std::int64_t>{{c.reason, 1}}));
    EXPECT_EQ(w->last_refusal()["reason"], c.reason);
  }
}

TEST(WalkAwayLockArm, RefusalRecordsAndLogLines) {
  Rig r;
  r.names_session = false;
  auto w = r.make();
  w->arm(3, FIDO, nullptr);
  EXPECT_EQ(w->last_refusal().dump(),
            R"({"reason":"account_not_session","session_id":3,"transaction_id":"tx-1","credential":"alice"})");
  EXPECT_TRUE(r.cap.contains(
      "walkaway: not watching session 3's security-key sign-in (tx=tx-1): account_not_session credential=alice"));

  r.names_session = true;
  r.provider_throws = true;
  w->arm(3, FIDO, nullptr);
  EXPECT_EQ(w->last_refusal()["provider"], "none");
  w->arm(std::nullopt, Json{{"auth_method", "fido"}}, nullptr);
  EXPECT_TRUE(r.cap.contains("walkaway: not watching session None's security-key sign-in (tx=-): no_session"));
  const Json snap = w->snapshot();
  EXPECT_EQ(snap["refusals"], (Json{{"account_not_session", 1}, {"no_session", 1}, {"provider", 1}}));
  EXPECT_EQ(snap["last_refusal"]["reason"], "no_session");
  EXPECT_TRUE(snap.contains("state"));
}

TEST(WalkAwayLockArm, DevicePathReportedLateIsFound) {
  Rig r;
  int asks = 0;
  r.device_paths = [&](const std::string&) {
    return ++asks < 5 ? std::set<std::string>{} : std::set<std::string>{BADGE_PATH};  // after 1 s
  };
  auto w = r.make();
  EXPECT_EQ(w->arm(3, FIDO, nullptr), BADGE_MAC);
  EXPECT_TRUE(w->refusals().empty());
  EXPECT_EQ(w->lock().mac(), BADGE_MAC);
}

TEST(WalkAwayLockArm, HidLayerPathIsJudgedByItsDeviceId) {
  const struct {
    const char* path;
    const char* id;  // what the tree answers ("" none, "throw" fails)
    std::optional<std::string> armed;
  } cases[] = {
      {"/dev/hidraw3", "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0001", BADGE_MAC},
      {"/dev/hidraw5", "HID\\VID_046D&PID_C52B&MI_00\\0003:046D:C52B.0003", std::nullopt},
      {"/dev/hidraw6", "", std::nullopt},
      {"/dev/hidraw7", "throw", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Rig r;
    r.device_paths = [&c](const std::string&) { return std::set<std::string>{c.path}; };
    if (*c.id) r.instance_of[c.path] = c.id;
    r.serial_of[c.path] = BADGE_SERIAL;
    auto w = r.make();
    EXPECT_EQ(w->arm(3, FIDO, nullptr), c.armed);
    if (!c.armed) {
      EXPECT_EQ(w->last_refusal()["reason"], "foreign_device");
    }
  }
}

TEST(WalkAwayLockArm, NoticesAreFilteredAndArmedOffTheCallersThread) {
  Rig r;
  auto w = r.make();
  EXPECT_FALSE(w->note_session_fido_logon(3, Json("fido")));
  EXPECT_FALSE(w->note_session_fido_logon(3, Json{{"auth_method", "password"}}));
  EXPECT_FALSE(w->note_session_fido_logon(3, Json{{"auth_method", "fido"}, {"initiator", "cp_ceremony"}}));
  Json auth = FIDO;
  EXPECT_TRUE(w->note_session_fido_logon(3, auth, Json{{"user", "alice"}}));
  auth["transaction_id"] = "changed later";  // the arming step has its own copy
  ASSERT_EQ(r.queued.size(), 1u);
  r.queued[0]();
  EXPECT_EQ(w->lock().mac(), BADGE_MAC);
  EXPECT_EQ(w->lock().source(), "windows_fido");
}

TEST(WalkAwayLockWatch, BadgeLeavingUsbLocksTheSession) {
  Rig r;
  auto w = r.make();
  ASSERT_EQ(w->arm(3, FIDO, nullptr), BADGE_MAC);
  r.on_usb->insert(BADGE_MAC);
  w->lock().tick();  // unlocked console of the armed session: the watch turns active
  EXPECT_EQ(w->lock().state(), cp_presence_lock::WATCHING);
  EXPECT_EQ(r.watcher_starts, 1);
  w->lock().tick();
  EXPECT_TRUE(r.locked.empty());
  r.on_usb->clear();  // unplugged
  w->lock().tick();
  EXPECT_EQ(r.locked, std::vector<SessionId>{3});
}

TEST(WalkAwayLockLife, StartTicksAndStopJoins) {
  Rig r;
  auto w = r.make();
  w->start();
  w->start();
  EXPECT_TRUE(r.cap.contains("walkaway: watching Windows security-key sign-ins with a badge on USB (action=lock)"));
  r.clock.wait_for_waiters(1);
  w->stop();
  w->start();  // again after a stop
  w->stop(0.5);
}

// ---- lock attempts, stops and the end of a walk-away lock ------------------------------

// Opened once by one thread; a wait gives up after a bound so that a fault
// fails the test instead of hanging it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

bool thread_running(std::string_view name) {
  for (const core::ThreadInfo& t : core::registered_threads()) {
    if (t.name == name) return true;
  }
  return false;
}

bool threads_gone(std::string_view name) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (thread_running(name)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::steady_clock::now() - t0;
}

// Arms the rig's badge, watches it on USB, then unplugs it: the tick hands a
// lock attempt to the presence lock's own thread.
void fire_attempt(Rig& r, WalkAwayLock& w) {
  ASSERT_EQ(w.arm(3, FIDO, nullptr), BADGE_MAC);
  r.on_usb->insert(BADGE_MAC);
  w.lock().tick();
  ASSERT_EQ(w.lock().state(), cp_presence_lock::WATCHING);
  r.on_usb->clear();
  w.lock().tick();
  ASSERT_TRUE(w.lock().locking());
}

TEST(WalkAwayLockLife, DroppedWhileAnAttemptWaitsOnLogind) {
  Rig r;
  r.inline_attempts = false;
  r.stop_timeout = 0.1;
  Gate asked, answer;
  // The logind peer holds the LockSession request until told to answer.
  r.locker_fn = [&](SessionId) {
    asked.release();
    answer.wait();
    return true;
  };
  auto w = r.make();
  fire_attempt(r, *w);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(asked.wait());
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(since(t0), 1s);  // the attempt is waited for within the stop's bound only
  // The session locks: the attempt ends without touching the walk-away lock
  // that is gone (the sanitizer reports any use of it).
  answer.release();
  EXPECT_TRUE(threads_gone("PresenceLock"));
}

TEST(WalkAwayLockLife, StopCancelsAndJoinsTheAttemptInFlight) {
  Rig r;
  r.inline_attempts = false;
  Gate taken;
  // logind takes the request but the console never shows the session locked
  // (the fake clock stands still): only a cancel ends the confirm wait.
  r.locker_fn = [&r, &taken, locker = cp_presence_lock::make_console_locker(
                                 [] {
                                   machine::ConsoleState cs;
                                   cs.session_id = 3;
                                   cs.state = "unlocked";
                                   return std::optional<machine::ConsoleState>(cs);
                                 },
                                 cp_presence_lock::CONFIRM_SEC,
                                 [&taken](SessionId) {
                                   taken.release();
                                   return true;
                                 },
                                 [](SessionId) { return false; }, [](double) { std::this_thread::sleep_for(2ms); },
                                 &r.clock)](SessionId sid) { return locker(sid); };
  auto w = r.make();
  fire_attempt(r, *w);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(taken.wait());
  const auto t0 = std::chrono::steady_clock::now();
  w->stop(2.0);
  EXPECT_LT(since(t0), 1s);
  EXPECT_FALSE(thread_running("PresenceLock"));
  EXPECT_EQ(w->lock().state(), cp_presence_lock::WATCHING);  // nothing acted on the cancelled attempt
  EXPECT_TRUE(r.locked.empty());
}

TEST(WalkAwayLockLife, TickThreadLeftByAStopGetsABoundedJoinAtTheEnd) {
  Rig r;
  r.stop_timeout = 0.05;
  // A saved watch to take back makes the tick read the console, which hangs.
  r.store = std::make_shared<cp_presence_lock::PresenceLockStore>(std::filesystem::temp_directory_path() /
                                                                  "walkaway-test-no-such-dir" / "presence_lock.json");
  Gate in_tick, go_on;
  r.in_console = [&] {
    in_tick.release();
    go_on.wait();
  };
  auto w = r.make();
  w->start();
  ASSERT_TRUE(in_tick.wait());
  w->stop(0.05);  // the ticker is inside its tick: left over
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);
    go_on.release();
  });
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(since(t0), 300ms);
  late.join();
  // The ticker ends its tick without the walk-away lock and goes.
  EXPECT_TRUE(threads_gone("WalkAwayLock"));
}

TEST(WalkAwayLockLife, AdoptedBridgesAndTheModuleInstance) {
  const Json bridges = {{"a", {{"info", {{"device_id", "B1"}}}}},
                        {"b", {{"info", Json::object()}}},
                        {"c", Json::object()},
                        {"d", {{"info", {{"device_id", ""}}}}}};
  EXPECT_EQ(adopted_bridge_ids(bridges), std::set<std::string>{"B1"});
  EXPECT_TRUE(adopted_bridge_ids(nullptr).empty());

  EXPECT_FALSE(note_session_fido_logon(3, FIDO));
  EXPECT_TRUE(snapshot().is_null());
  uninstall();  // nothing installed: nothing happens
}

}  // namespace
}  // namespace talvenor::logon::walkaway_lock
