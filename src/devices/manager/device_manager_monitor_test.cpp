/*
 * Runs a DeviceManager against scripted scans, fake USB events, fake processes and a virtual HID
 * bus, and checks when it scans, what it logs and how its thread and bridge connections end.
 * MonitorRig builds the manager on a fake clock and gives it a Script in place of real
 * enumeration. A test sets the script's device list and hook, pushes events or moves the clock,
 * then waits on the scan count. How fast a stop returns is measured on the real steady clock
 * instead. Whatever a hook captures must stay alive until the last scan has ended.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/factory_commands.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/processes_fake.h"
#include "platform/usb_device_events_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/only_these_processes.h"
#include "tests/fixtures/scratch.h"
#include "devices/protocol/fido_hid.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
namespace ev = device_manager_events;

// Scripted enumeration: a fixed list, a counter, and the fake time of each call.
class Script final : public Enumeration {
 public:
  explicit Script(const core::Clock& clock) : clock_(clock) {}
  // Copies the hook and the list under the lock but runs the hook unlocked, so a hook may block or
  // call back into the manager while the test still reads calls().
  std::vector<DevicePtr> _enumerate_devices(DeviceManager& m) override {
    std::function<void(DeviceManager&)> hook;
    std::vector<DevicePtr> out;
    {
      std::lock_guard l(mu);
      // Recorded on entry, so a scan whose hook throws still leaves its time here although it is
      // never counted.
      times.push_back(std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count());
      hook = during;
      out = devices;
    }
    if (hook) hook(m);
    {
      std::lock_guard l(mu);
      // Counted after the hook has returned: a waiter that sees the new count knows that
      // everything the hook wrote is done. The manager has not yet received the list at this
      // point.
      ++count;
      cv.notify_all();
    }
    return out;
  }
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice&) override {}

  // The 10 s are real time and just bound a hung thread. Since the test is for at least n, scans
  // that ran ahead of the caller do not make it fail.
  bool wait_count(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return count >= n; });
  }
  int calls() {
    std::lock_guard l(mu);
    return count;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<DevicePtr> devices;
  std::vector<double> times;
  // Runs in the middle of each scan, on the scanning thread; an exception from it leaves the
  // enumeration as a scan error.
  std::function<void(DeviceManager&)> during;
  int count = 0;

 private:
  const core::Clock& clock_;
};

// Uses the same epoch and unit as Script::times, so the two can be subtracted directly.
double mono(const core::Clock& c) { return std::chrono::duration<double>(c.monotonic().time_since_epoch()).count(); }

// Keeps logging order and repeats, which count_of relies on to tell one event from two.
std::vector<std::string> event_names(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (auto& r : cap.records()) out.push_back(r.event);
  return out;
}
std::size_t count_of(const std::vector<std::string>& v, std::string_view e) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), std::string(e)));
}

// Owns the manager and all it refers to. The options carry raw pointers to the clock and sleeper
// and lambdas that capture this, so a rig must stay where it was built.
struct MonitorRig {
  core::FakeClock clock;
  // A sleep moves the fake clock forward instead of blocking, which lets a handler with waits of
  // many seconds run to its end on the test's own thread.
  core::FakeSleeper sleeper{clock};
  EventBus bus{1};
  std::shared_ptr<Script> script = std::make_shared<Script>(clock);
  std::shared_ptr<platform::FakeProcesses> procs = std::make_shared<platform::FakeProcesses>();
  std::shared_ptr<platform::FakeUsbDeviceEvents> usb = std::make_shared<platform::FakeUsbDeviceEvents>();
  // False makes the manager poll; true makes it open the USB event source. This flag and the next
  // two are read through the lambdas at each call, so they may change after the manager is built.
  bool window = false;
  bool registration_fails = false;
  // Atomic because the test flips it while the monitor thread is reading it.
  std::atomic<bool> exclusive{false};  // the bridge-exclusive gate
  // Real seconds, copied into the options when the manager is built: a test has to set it before
  // its first call of m().
  double join_timeout = 5.0;
  // Declared last so that it is destroyed first, while the clock, sleeper and bus it points to
  // still exist.
  std::unique_ptr<DeviceManager> mgr;

  // Builds the manager on first use, so a test can adjust the fields beforehand. There is no lock:
  // where several threads use the manager, it must be built before they start.
  DeviceManager& m() {
    if (!mgr) {
      DeviceManagerOptions o;
      o.clock = &clock;
      o.sleeper = &sleeper;
      o.enumeration = script;
      o.forget = [](const std::string&) {};
      o.processes = procs;
      o.window_available = [this] { return window; };
      o.open_device_events = [this]() -> std::unique_ptr<platform::UsbDeviceEventSource> {
        if (registration_fails) throw platform::UsbDeviceEventError("monitor refused");
        // The rig keeps its own share of usb, so a test can push events into the source the
        // manager has opened.
        return platform::forwarding_source(usb);
      };
      o.stop_join_timeout_sec = join_timeout;
      o.links.bridge_exclusive_active = [this] { return exclusive.load(); };
      mgr = std::make_unique<DeviceManager>(bus, o);
    }
    return *mgr;
  }
  // Lets the monitor thread's pump wait (0.2 s of fake time) pass once it waits.
  void tick(double seconds) {
    // Waiting for a sleeper first keeps the advance from being lost: a thread that began its wait
    // after the jump would count its time from the later moment. A failed assertion here leaves
    // only tick, not the calling test.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(seconds)));
  }
};

// ---------------------------------------------------------------- arrival timelines

TEST(DeviceChangeHandler, ArrivalTimelines) {
  struct Case {
    const char* name;
    std::function<bool(double)> busy;  // by seconds since the message; null: no gate
    // Seconds from message to scan. With no gate that is a 0.5 s pause; a gate that stays idle
    // adds a 3 s watch, giving 3.5; one that turns busy at 1 s cuts the watch short, and the scan
    // follows when it goes idle at 3.0.
    double scan_at;
  };
  const std::vector<Case> cases = {
      {"no gate", nullptr, 0.5},
      {"never busy", [](double) { return false; }, 3.5},
      {"busy from 1 s for 2 s", [](double t) { return t >= 1.0 && t < 3.0; }, 3.0},
  };
  for (const auto& c : cases) {
    MonitorRig r;
    const double t0 = mono(r.clock);
    // The gate works out its answer from fake time, so the handler's own sleeps are what carry it
    // from idle to busy and back.
    if (c.busy) r.m().set_fido_gate([&r, t0, &c] { return c.busy(mono(r.clock) - t0); });
    EXPECT_EQ(r.m()._on_device_change_msg(DEVICE_ARRIVAL), 1);
    ASSERT_EQ(r.script->times.size(), 1u) << c.name;
    // The margin of 0.11 s leaves room for waits that are taken in steps and so notice a change
    // slightly late.
    EXPECT_NEAR(r.script->times[0] - t0, c.scan_at, 0.11) << c.name;
  }
}

TEST(DeviceChangeHandler, GateBusyPastTheLimitTimesOutThenTheScanSkipsItself) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  // Never goes idle, so the handler uses up its whole 30 s wait, logs the limit as the warning's
  // first field and goes on to the scan, which sees the gate still busy and gives up before
  // enumerating.
  r.m().set_fido_gate([] { return true; });
  EXPECT_EQ(r.m()._on_device_change_msg(DEVICE_REMOVE_COMPLETE), 1);
  EXPECT_EQ(r.script->calls(), 0);
  const auto recs = cap.records();
  auto it = std::find_if(recs.begin(), recs.end(), [](auto& x) { return x.event == ev::FIDO_ARRIVAL_TIMEOUT; });
  ASSERT_NE(it, recs.end());
  EXPECT_EQ(it->level, core::logging::WARNING);
  EXPECT_EQ(it->fields.at(0).second, 30.0);
  EXPECT_EQ(recs.back().event, ev::SCAN_SKIPPED_FIDO);
}

TEST(DeviceChangeHandler, OtherCodesScanNothingAndErrorsAreSwallowed) {
  MonitorRig r;
  // These actions must map to codes that are neither an arrival nor a removal; the handler still
  // returns 1 for them.
  for (const char* action : {"bind", "unbind", "change"}) {
    EXPECT_EQ(r.m()._on_device_change_msg(device_change_code(action)), 1);
  }
  EXPECT_EQ(r.script->calls(), 0);
  EXPECT_EQ(device_change_code("add"), 0x8000u);
  EXPECT_EQ(device_change_code("remove"), 0x8004u);

  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // The exception starts inside the scan and must end in the handler, which returns 1 as usual and
  // logs one error.
  r.script->during = [](DeviceManager&) { throw std::runtime_error("enumeration"); };
  EXPECT_EQ(r.m()._on_device_change_msg(DEVICE_ARRIVAL), 1);
  EXPECT_EQ(count_of(event_names(cap), ev::HANDLER_ERROR), 1u);
}

TEST(DeviceChangeHandler, WatchAndIdleWaitsStopOnAGateError) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  auto boom = []() -> bool { throw std::runtime_error("gate"); };
  // A gate that throws gets the answer that ends each wait: no operation has started, and none is
  // running. Neither function sleeps before giving it, hence the empty list of sleeps.
  EXPECT_FALSE(DeviceManager::_watch_for_fido_start(boom, 3.0, clock, sleeper));
  EXPECT_TRUE(DeviceManager::_wait_until_fido_idle(boom, 30.0, clock, sleeper));
  EXPECT_TRUE(sleeper.sleeps().empty());
}

// ---------------------------------------------------------------- monitor thread

TEST(DeviceMonitor, PollsAtItsIntervalWithoutNotifications) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  r.m().start();
  r.m().start();  // a second start starts nothing
  ASSERT_TRUE(r.script->wait_count(1));
  // The window flag is false here, so the loop polls, and 2 s of fake time bring on the second
  // scan.
  r.tick(2.0);
  ASSERT_TRUE(r.script->wait_count(2));
  r.m().stop();
  EXPECT_FALSE(r.m().wm_available());
  auto names = event_names(cap);
  // One event for two calls of start, which shows that the second call left the running thread
  // alone.
  EXPECT_EQ(count_of(names, ev::STARTED), 1u);
  EXPECT_EQ(count_of(names, ev::MONITOR_LOOP_STARTED), 1u);
  EXPECT_EQ(count_of(names, ev::USING_POLLING_FALLBACK), 1u);
  EXPECT_EQ(count_of(names, ev::STOPPED), 1u);
}

TEST(DeviceMonitor, ArrivalEventScansAndBindDoesNot) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  r.window = true;
  r.m().start();
  ASSERT_TRUE(r.script->wait_count(1));  // the scan at setup
  r.usb->push({"bind", std::nullopt});
  // Two pump waits pass, enough for the notice to be picked up, so a count still at 1 means that
  // it was read and ignored.
  r.tick(0.2);
  r.tick(0.2);
  EXPECT_EQ(r.script->calls(), 1);
  r.usb->push({"add", std::string("USB\\VID_1915&PID_520B\\X")});
  r.tick(0.2);
  ASSERT_TRUE(r.script->wait_count(2));
  r.m().stop();
  EXPECT_TRUE(r.m().wm_available());
  EXPECT_EQ(count_of(event_names(cap), ev::WM_REGISTERED), 1u);
}

// A notice whose scan a gate skipped (here a bridge-exclusive operation) is served
// within a second of the gate's opening, not at the fallback poll 30 s later: a
// device plugged and pulled meanwhile would otherwise never be reported.
TEST(DeviceMonitor, AScanAGateSkippedRunsOnceTheGateOpens) {
  MonitorRig r;
  r.window = true;
  r.m().start();
  ASSERT_TRUE(r.script->wait_count(1));  // the scan at setup
  r.exclusive = true;
  r.usb->push({"add", std::string("USB\\VID_1915&PID_520B\\X")});
  // 15 ticks of 0.2 s make 3 s of fake time with the gate closed, enough for the notice to be read
  // and its scan turned away.
  for (int i = 0; i < 15; ++i) r.tick(0.2);
  EXPECT_EQ(r.script->calls(), 1) << "scanned while the gate was closed";
  r.exclusive = false;
  // Allows up to 6 x 0.2 = 1.2 s and leaves the loop at the first new scan. Together with the 3 s
  // above that stays far below 30 s, so the fallback poll cannot be what scans.
  for (int i = 0; i < 6 && r.script->calls() == 1; ++i) r.tick(0.2);
  EXPECT_TRUE(r.script->wait_count(2)) << "the skipped scan waited for the fallback poll";
  const int served = r.script->calls();
  // Another 2 s with no scan shows that the pending notice was cleared once served and is not
  // repeated at each turn.
  for (int i = 0; i < 10; ++i) r.tick(0.2);
  EXPECT_EQ(r.script->calls(), served) << "no more scans once served";
  r.m().stop();
}

TEST(DeviceMonitor, ACompositeDeviceScansOncePerDeviceNotPerInterface) {
  MonitorRig r;
  r.window = true;
  r.m().start();
  ASSERT_TRUE(r.script->wait_count(1));  // the scan at setup
  const std::string id = "USB\\VID_1915&PID_520B\\X";
  // All three notices are queued before the clock moves, so the pump finds them together. The
  // count must go from 1 to 2; a scan for each would make it 4.
  r.usb->push({"add", id, "usb_interface"});
  r.usb->push({"add", id, "usb_interface"});
  r.usb->push({"add", id, "usb_device"});
  r.tick(0.2);
  ASSERT_TRUE(r.script->wait_count(2));
  r.tick(0.2);
  r.tick(0.2);
  EXPECT_EQ(r.script->calls(), 2);
  r.m().stop();
}

TEST(DeviceMonitor, FailedRegistrationFallsBackToTheSlowPoll) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  r.window = true;
  r.registration_fails = true;
  r.m().start();
  ASSERT_TRUE(r.script->wait_count(1));
  // 29.9 + 0.2 = 30.1 s of fake time, just past the 30 s fallback poll that takes over when no
  // events can arrive.
  r.tick(29.9);
  r.tick(0.2);
  ASSERT_TRUE(r.script->wait_count(2));
  r.m().stop();
  EXPECT_EQ(count_of(event_names(cap), ev::REGISTRATION_FAILED), 1u);
}

TEST(DeviceMonitor, SetupFailureTurnsToPolling) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  r.window = true;
  std::atomic<bool> first{true};
  // The exchange returns true once, so only the scan during setup throws and the polling loop's
  // scans succeed.
  r.script->during = [&](DeviceManager&) {
    if (first.exchange(false)) throw std::runtime_error("first scan");
  };
  r.m().start();
  ASSERT_TRUE(r.script->wait_count(1));  // the polling loop's first scan (the failed one is not counted)
  r.m().stop();
  auto names = event_names(cap);
  EXPECT_EQ(count_of(names, ev::WM_SETUP_FAILED), 1u);
  EXPECT_EQ(count_of(names, ev::USING_POLLING_FALLBACK), 1u);
}

// A held first scan runs once released, not before; a stop while it is held
// ends the thread at once, unscanned.
TEST(DeviceMonitor, AHeldFirstScanWaitsForItsReleaseOrTheStop) {
  // Both ways out of the hold run on a fresh rig, so the scan and log counts start from zero each
  // time.
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "stopped while held");
    core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
    MonitorRig r;
    r.m().start(DeviceManager::FirstScan::held);
    ASSERT_TRUE(r.clock.wait_for_waiters(1));  // the monitor thread waits for its release
    EXPECT_EQ(r.script->calls(), 0);
    if (release) {
      r.m().release_first_scan();
      ASSERT_TRUE(r.script->wait_count(1));
    }
    const auto asked = std::chrono::steady_clock::now();
    r.m().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // joined, well inside its 5 s bound
    // The stopped round must show neither a scan nor a loop start: the thread leaves from its hold
    // without entering the loop.
    EXPECT_EQ(r.script->calls(), release ? 1 : 0);
    EXPECT_EQ(count_of(event_names(cap), ev::MONITOR_LOOP_STARTED), release ? 1u : 0u);
  }
}

// The monitor thread's wake-up from its hold races the owner's next stop:
// each round still ends inside the join bound, and only a released hold scans.
TEST(DeviceMonitor, HeldStartsReleasedOrNotThenStoppedAtOnceEachEnd) {
  MonitorRig r;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    r.m().start(DeviceManager::FirstScan::held);
    // Even rounds release the hold, odd ones do not, so both kinds of wake-up meet the stop that
    // follows directly.
    if (i % 2 == 0) r.m().release_first_scan();
    r.m().stop();
    ASSERT_FALSE(r.m().started());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // no round waited out its 5 s join bound
  // 50 of the 100 rounds release the hold. Fewer scans are allowed, because the stop may win
  // before a released thread gets to scan.
  EXPECT_LE(r.script->calls(), 50);
}

TEST(DeviceMonitor, StopOfANeverStartedManagerLogsStopped) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  r.m().stop();
  EXPECT_EQ(count_of(event_names(cap), ev::STOPPED), 1u);
}

TEST(DeviceMonitor, AThreadPastTheJoinIsWaitedForByTheNextStart) {
  MonitorRig r;
  // Short enough that the first stop gives up on the held scan and returns while its thread is
  // still alive.
  r.join_timeout = 0.05;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false}, first_done{false};
  std::atomic<int> running{0}, overlap{0};
  r.script->during = [&](DeviceManager&) {
    // A count above zero on entry means that another scan has not left yet, so overlap stays 0
    // only if the old thread and the new one never scan together.
    if (running.fetch_add(1) > 0) overlap.fetch_add(1);
    // Only the first scan blocks; the one made by the second start passes straight through.
    if (!inside.exchange(true)) {
      released.wait();
      first_done = true;
    }
    running.fetch_sub(1);
  };
  r.m().start();
  while (!inside) std::this_thread::sleep_for(1ms);
  r.m().stop();  // returns after its short join; the scan still runs
  EXPECT_FALSE(first_done);
  // The release has to come from another thread, since the test's own is about to block in start
  // until the held scan ends.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  r.m().start();  // waits for the held thread first
  EXPECT_TRUE(first_done);
  ASSERT_TRUE(r.script->wait_count(2));
  r.m().stop();
  releaser.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(DeviceMonitor, StartStopCyclesWhileAnotherThreadQueries) {
  MonitorRig r;
  r.script->devices = {std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE, .device_path = "/dev/hidraw1"})};
  DeviceManager& m = r.m();  // built before the reader starts
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)m.get_connection("B1");
      (void)m.devices();
      (void)m.bridges();
    }
  });
  for (int i = 1; i <= 20; ++i) {
    r.m().start();
    // The count runs on across cycles: cycle 3 waits for a total of 3, so each cycle must add a
    // scan of its own.
    ASSERT_TRUE(r.script->wait_count(i));
    r.m().stop();
  }
  done = true;
  reader.join();
  // Twenty scans of the same record leave one entry, and the stops do not empty the table.
  EXPECT_EQ(r.m().devices().size(), 1u);
}

// An arrival waiting on a FIDO operation that does not end, on the real clock
// and sleeper as shipped: each stop ends the wait at once (no scan, no time-out
// warning), and neither stop nor the destructor waits out the gate. Arrivals
// keep coming from another thread across the cycles.
TEST(DeviceMonitor, AStopDuringAnArrivalEndsTheFidoGateWait) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  EventBus bus{1};
  auto script = std::make_shared<Script>(core::system_clock());
  auto usb = std::make_shared<platform::FakeUsbDeviceEvents>();
  DeviceManagerOptions o;
  o.enumeration = script;
  o.forget = [](const std::string&) {};
  o.processes = std::make_shared<platform::FakeProcesses>();
  o.window_available = [] { return true; };
  // The three managers open their sources on the same usb object, so the plugger's events reach
  // whichever one is running.
  o.open_device_events = [usb] { return platform::forwarding_source(usb); };
  o.stop_join_timeout_sec = 2.0;
  std::atomic<int> asked{0};
  std::atomic<bool> done{false};
  std::thread plugger([&] {
    while (!done) {
      usb->push({"add", std::string("USB\\VID_1915&PID_520B\\X")});
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto m = std::make_unique<DeviceManager>(bus, o);
    // The comma operator counts the question and then answers busy. The 30 s limit is far beyond
    // the test's bounds, so only the stop can end the wait.
    m->set_fido_gate([&] { return ++asked, true; }, 30.0);
    // Three further questions show that the manager is asking the gate repeatedly when the stop
    // comes. The total runs on across cycles, hence the fresh starting point.
    const int before = asked.load();
    m->start();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (asked.load() < before + 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(asked.load(), before + 3) << "the arrival reached the gate";
    const int scans = script->calls();
    const auto t0 = std::chrono::steady_clock::now();
    m->stop();
    const auto stopped = std::chrono::steady_clock::now() - t0;
    m.reset();
    const auto gone = std::chrono::steady_clock::now() - t0;
    // 700 ms lies below both the 2 s join and the 30 s gate limit, so neither of them can have
    // ended the wait. The second bound also covers the destructor.
    EXPECT_LT(stopped, 700ms) << cycle;
    EXPECT_LT(gone, 700ms) << cycle;
    EXPECT_EQ(script->calls(), scans) << "no scan after the cut wait";
  }
  done = true;
  plugger.join();
  bus.shutdown(true);
  const auto names = event_names(cap);
  EXPECT_EQ(count_of(names, ev::FIDO_ARRIVAL_TIMEOUT), 0u);
  EXPECT_EQ(count_of(names, ev::MONITOR_OUTLIVED_STOP), 0u);
}

// A scan's own badge exchanges wait on the vendor modules' gates (the key-storage
// device's and the badge clock's): a stop ends those waits as well, so a sign-in in
// progress never holds the monitor thread past the stop's join.
TEST(DeviceMonitor, AStopEndsTheVendorGateWaitOfAScanInFlight) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  EventBus bus{1};
  auto script = std::make_shared<Script>(core::system_clock());
  std::atomic<int> waits{0};
  std::atomic<int> passed{0};
  std::atomic<int> stopped_waits{0};
  // A scan that gets through the gate adds to passed, one that is cut off by the stop adds to
  // stopped_waits. Catching GateStopped here lets the enumeration finish normally and be counted.
  script->during = [&](DeviceManager&) {
    ++waits;
    try {
      factory_commands::_wait_gate("scan");
      ++passed;
    } catch (const vendor_detail::GateStopped&) {
      ++stopped_waits;
    }
  };
  DeviceManagerOptions o;
  o.enumeration = script;
  o.forget = [](const std::string&) {};
  o.processes = std::make_shared<platform::FakeProcesses>();
  o.window_available = [] { return false; };  // polling: the first scan runs at once
  o.stop_join_timeout_sec = 2.0;
  // This gate belongs to the factory_commands module and not to the manager, so it outlives m and
  // has to be cleared again below, or later tests would wait on it too.
  factory_commands::set_fido_gate([] { return true; }, 30.0);
  auto m = std::make_unique<DeviceManager>(bus, o);
  m->start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (waits.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(waits.load(), 1) << "the scan reached the gate";
  std::this_thread::sleep_for(150ms);  // well inside the gate's 30 s
  const auto t0 = std::chrono::steady_clock::now();
  m->stop();
  m.reset();
  const auto gone = std::chrono::steady_clock::now() - t0;
  factory_commands::set_fido_gate({}, 5.0);
  EXPECT_LT(gone, 700ms);
  EXPECT_EQ(stopped_waits.load(), 1);
  EXPECT_EQ(passed.load(), 0) << "no exchange after the stop";
  // Outside the monitor thread the gate waits as before, to its bound, and goes on.
  factory_commands::set_fido_gate([] { return true; }, 0.2);
  // The gate still answers busy, yet the call returns normally after its 0.2 s; GateStopped is
  // kept for the thread that is being stopped.
  EXPECT_NO_THROW(factory_commands::_wait_gate("owner thread"));
  factory_commands::set_fido_gate({}, 5.0);
  bus.shutdown(true);
  EXPECT_EQ(count_of(event_names(cap), ev::MONITOR_OUTLIVED_STOP), 0u);
}

// ---------------------------------------------------------------- conflicting process

platform::ProcessInfo proc(int pid, std::string name, bool comm = false) {
  platform::ProcessInfo p;
  p.pid = pid;
  p.name = std::move(name);
  // Marks whether the name came from the executable or from comm, a label that a process can set
  // for itself. The matching below depends on the difference.
  p.name_source = comm ? platform::ProcessNameSource::Comm : platform::ProcessNameSource::Executable;
  return p;
}

// Pids 10 and 11 match in full and differ only in case. 12 has extra text at the end, 13 at the
// start, 14 has the right name but only from comm, and 15 cannot be inspected; all four are left
// alone, and the failed inspection does not end the sweep.
TEST(ConflictingProcess, OnlyTheWholeNameInAnyCaseIsEnded) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  platform::FakeProcesses p;
  p.put(proc(10, "TalvenorComputerNameService.exe"));
  p.put(proc(11, "talvenorcomputernameservice.EXE"));
  p.put(proc(12, "TalvenorComputerNameService.exe.old"));
  p.put(proc(13, "x-TalvenorComputerNameService.exe"));
  p.put(proc(14, "TalvenorComputerNameService.exe", /*comm=*/true));
  p.put(proc(15, "TalvenorComputerNameService.exe"));
  p.fail_inspect(15, EACCES);
  DeviceManager::_disable_conflicting_process(p);
  EXPECT_EQ(p.killed(), (std::vector<int>{10, 11}));
  std::vector<std::int64_t> logged;
  for (auto& r : cap.records()) {
    if (r.event != ev::KILLED_CONFLICTING) continue;
    EXPECT_EQ(r.level, core::logging::WARNING);
    // Pid 11 is spelled differently, yet the log carries the one fixed spelling for both.
    EXPECT_EQ(r.fields.at(0).second, "TalvenorComputerNameService.exe");
    logged.push_back(r.fields.at(1).second.get<std::int64_t>());
  }
  EXPECT_EQ(logged, (std::vector<std::int64_t>{10, 11}));
}

// Fake processes that count kill attempts.
class CountingKills final : public platform::Processes {
 public:
  platform::FakeProcesses fake;
  int attempts = 0;
  std::vector<int> pids() override { return fake.pids(); }
  std::optional<platform::ProcessInfo> inspect(int pid) override { return fake.inspect(pid); }
  platform::KillOutcome kill(int pid, std::string_view name, platform::FallbackNames f,
                             std::optional<std::uint64_t> ticks) override {
    // Counted before the call is passed on, so a kill that fails is included.
    ++attempts;
    return fake.kill(pid, name, f, ticks);
  }
};

TEST(ConflictingProcess, OneThatCannotBeEndedIsTriedAgainAMinuteLater) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  MonitorRig r;
  auto counting = std::make_shared<CountingKills>();
  counting->fake.put(proc(20, "TalvenorComputerNameService.exe"));
  counting->fake.fail_kill(20, EPERM);
  r.procs = nullptr;
  // Set directly, so m() finds a manager and does not build one with the rig's own fake processes.
  r.mgr = std::make_unique<DeviceManager>(r.bus, DeviceManagerOptions{.clock = &r.clock, .processes = counting});
  r.m()._periodic_maintenance();  // fake monotonic starts past 60 s: due at once
  EXPECT_EQ(counting->attempts, 1);
  r.clock.advance(30s);
  r.m()._periodic_maintenance();  // not due yet
  EXPECT_EQ(counting->attempts, 1);
  // 30 + 31 = 61 s since the first attempt, so the check is due again. The unavailable process
  // list makes it throw without using up the turn, and the next call at the same fake time makes
  // the second attempt.
  r.clock.advance(31s);
  counting->fake.set_unavailable(true);  // a check that fails stays due
  EXPECT_THROW(r.m()._periodic_maintenance(), platform::ProcessesUnavailable);
  counting->fake.set_unavailable(false);
  r.m()._periodic_maintenance();
  EXPECT_EQ(counting->attempts, 2);
  EXPECT_EQ(count_of(event_names(cap), ev::KILLED_CONFLICTING), 0u);  // skipped silently
}

// Returns the child's pid, or -1 if the fork failed, which the callers' checks for a positive pid
// catch.
pid_t spawn_copy_of_sleep(const std::filesystem::path& exe) {
  // The process is recognised by its executable's name, so a copy of a real program under the
  // wanted name makes a true match.
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  pid_t pid = ::fork();
  // If the exec fails, the child must leave through _exit, or a second copy of the test run would
  // carry on from here. The 30 s argument lets a forgotten child end by itself.
  if (pid == 0) {
    ::execl(exe.c_str(), exe.filename().c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(ConflictingProcess, RealChildrenOnlyTheExactNameIsKilled) {
  talvenor::testing::TempDir dir("conflicting");
  const pid_t target = spawn_copy_of_sleep(dir.path() / "TalvenorComputerNameService.exe");
  const pid_t old = spawn_copy_of_sleep(dir.path() / "TalvenorComputerNameService.exe.old");
  ASSERT_GT(target, 0);
  ASSERT_GT(old, 0);
  // Wait until both run their copies (the exec has happened).
  for (int i = 0; i < 500; ++i) {
    // Between fork and exec a child still shows the test program's name, and a sweep at that
    // moment would miss it. The loop gives up after 500 x 5 ms = 2.5 s.
    auto a = platform::system_processes()->inspect(target);
    auto b = platform::system_processes()->inspect(old);
    if (a && b && a->name == "TalvenorComputerNameService.exe" && b->name == "TalvenorComputerNameService.exe.old")
      break;
    std::this_thread::sleep_for(5ms);
  }
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // Built from just the two children's pids, because this sweep sends real signals.
  talvenor::testing::OnlyTheseProcesses p({target, old});
  DeviceManager::_disable_conflicting_process(p);
  int status = 0;
  // Without WNOHANG this blocks until the child has ended, so the status below is final and the
  // child is reaped.
  ASSERT_EQ(::waitpid(target, &status, 0), target);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(old, &status, WNOHANG), 0);  // still running
  ::kill(old, SIGKILL);
  ::waitpid(old, &status, 0);
  EXPECT_EQ(count_of(event_names(cap), ev::KILLED_CONFLICTING), 1u);
}

// ---------------------------------------------------------------- bridge connections

class BridgeConnection : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so each test points it at its own scratch directory
  // and TearDown removes it again.
  void SetUp() override { ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1); }
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }
  talvenor::testing::TempDir dir_{"dm-bridge"};
  platform::hid::VirtualHidBus bus_;
  // Built on bus_, so it must be declared after it.
  HidDebugFake bridge_{bus_};
};

TEST_F(BridgeConnection, HandedOutWhilePresentAndClosedWhenTheBridgeLeaves) {
  MonitorRig r;
  auto conn = std::make_shared<DebugConnection>(bridge_.open());
  auto record = std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE, .device_path = bridge_.path()});
  r.script->devices = {record};
  // Plays the part of a scan that opens the bridge: it stores the connection under the device path
  // the record carries, which is how a lookup by serial finds it.
  r.script->during = [&](DeviceManager& m) {
    if (!m._persistent_conn(bridge_.path())) m._store_persistent_conn(bridge_.path(), conn);
  };
  r.m()._scan_devices();
  ASSERT_EQ(r.m().get_connection("B1"), conn);
  EXPECT_EQ(r.m().get_connection("B1")->echo(), std::string(64, '\0'));

  // A command in flight on another thread when the bridge leaves.
  bridge_.set_reply_mode(FakeReplyMode::never);
  // Turns the outcome into a number: 0 for an answer, the error number for an OS error, -1 for any
  // other exception.
  auto in_flight = std::async(std::launch::async, [&]() -> int {
    try {
      conn->echo();
      return 0;
    } catch (const platform::OsError& e) {
      return e.error_number();
    } catch (const std::exception&) {
      return -1;
    }
  });
  while (bridge_.requests().size() < 2) std::this_thread::sleep_for(1ms);
  // An empty list is how the bridge leaves. The echo above made the first request, so waiting for
  // a second one made sure that the other thread's command had been sent before this scan closes
  // the connection.
  r.script->devices.clear();
  r.script->during = nullptr;
  r.m()._scan_devices();
  // The blocked echo ends with ECANCELED because the scan closed the connection under it; the
  // bridge itself never answers.
  EXPECT_EQ(in_flight.get(), ECANCELED);
  EXPECT_EQ(r.m().get_connection("B1"), nullptr);
}

TEST_F(BridgeConnection, StopClosesAndForgetsTheConnections) {
  MonitorRig r;
  auto conn = std::make_shared<DebugConnection>(bridge_.open());
  r.script->devices = {std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE, .device_path = bridge_.path()})};
  r.script->during = [&](DeviceManager& m) { m._store_persistent_conn(bridge_.path(), conn); };
  r.m().start();
  ASSERT_TRUE(r.script->wait_count(1));
  // The scan is counted before the manager stores its result, so the lookup is retried for up to
  // 2000 x 1 ms = 2 s.
  for (int i = 0; i < 2000 && !r.m().get_connection("B1"); ++i) std::this_thread::sleep_for(1ms);  // table store
  ASSERT_EQ(r.m().get_connection("B1"), conn);
  r.m().stop();
  EXPECT_EQ(r.m().get_connection("B1"), nullptr);
  EXPECT_EQ(r.m().devices().size(), 1u);  // the table stays
  EXPECT_THROW(conn->echo(), std::exception);
}

TEST_F(BridgeConnection, AScanPastStopsJoinStoresNoFreshConnection) {
  MonitorRig r;
  r.join_timeout = 0.05;
  auto conn = std::make_shared<DebugConnection>(bridge_.open());
  r.script->devices = {std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE, .device_path = bridge_.path()})};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  // -1 means the hook has not got that far, 0 that the manager refused the connection, 1 that it
  // took it.
  std::atomic<int> stored{-1};
  r.script->during = [&](DeviceManager& m) {
    inside = true;
    released.wait();  // stop() runs meanwhile
    stored = m._store_persistent_conn(bridge_.path(), conn) ? 1 : 0;
  };
  r.m().start();
  while (!inside) std::this_thread::sleep_for(1ms);
  r.m().stop();  // returns after its short join; the scan still runs
  release.set_value();
  // The count goes up after the hook returns, so stored holds its final value from here on.
  ASSERT_TRUE(r.script->wait_count(1));
  EXPECT_EQ(stored.load(), 0);
  EXPECT_EQ(r.m()._persistent_conn(bridge_.path()), nullptr);
  EXPECT_THROW(conn->echo(), std::exception);  // closed, not left open
  r.script->during = nullptr;
  // A new start takes connections again.
  auto fresh = std::make_shared<DebugConnection>(bridge_.open());
  r.m().start();
  EXPECT_TRUE(r.m()._store_persistent_conn(bridge_.path(), fresh));
  r.m().stop();
}

// A scan waiting on a bridge that answers nothing: the stop cuts its exchange
// at once rather than waiting out the exchange's time-out past the join, and
// the cut scan publishes nothing.
TEST_F(BridgeConnection, AStopCutsTheExchangeOfAScanInFlight) {
  MonitorRig r;
  r.join_timeout = 30;  // the join is not what ends the wait
  auto conn = std::make_shared<DebugConnection>(bridge_.open());
  const auto record = std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE, .device_path = bridge_.path()});
  r.script->devices = {record};
  // Starts at -1 for an echo still waiting; 0 is an answer, -2 an exception without an error
  // number.
  std::atomic<int> echo_error{-1};
  r.script->during = [&](DeviceManager& m) {
    // Leaves early if the manager refuses the connection, since an echo on it would then fail for
    // another reason than the one tested.
    if (!m._persistent_conn(bridge_.path()) && !m._store_persistent_conn(bridge_.path(), conn)) return;
    bridge_.set_reply_mode(FakeReplyMode::never);
    try {
      conn->echo();
      echo_error = 0;
    } catch (const platform::OsError& e) {
      echo_error = e.error_number();
    } catch (const std::exception&) {
      echo_error = -2;
    }
  };
  std::vector<std::string> published;
  std::mutex published_mu;
  r.bus.subscribe<DeviceConnected>("test", "test", [&](const DeviceConnected& e) {
    std::lock_guard l(published_mu);
    published.push_back(e.device->serial);
  });
  r.m().start();
  while (bridge_.requests().empty()) std::this_thread::sleep_for(1ms);  // the echo waits for its answer
  const auto asked = std::chrono::steady_clock::now();
  r.m().stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(echo_error.load(), ECANCELED);
  // The hook catches the cut echo's exception, so the enumeration still completes and counts;
  // seeing 1 here proves that the stop waited for the thread.
  EXPECT_EQ(r.script->calls(), 1) << "the scan had ended when stop returned";
  r.bus.shutdown(true);
  // The text after << is evaluated only on failure, so front() is never called on an empty vector.
  EXPECT_TRUE(published.empty()) << "published after the stop: " << published.front();
  // The enumeration did return the bridge, but a scan cut by the stop must not put it in the table
  // either.
  EXPECT_TRUE(r.m().devices().empty());
}

TEST_F(BridgeConnection, TheDestructorClosesConnectionsOfAManagerNeverStarted) {
  MonitorRig r;
  auto conn = std::make_shared<DebugConnection>(bridge_.open());
  r.script->devices = {std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE, .device_path = bridge_.path()})};
  r.script->during = [&](DeviceManager& m) { m._store_persistent_conn(bridge_.path(), conn); };
  r.m()._scan_devices();
  ASSERT_EQ(r.m().get_connection("B1"), conn);
  EXPECT_EQ(conn->echo(), std::string(64, '\0'));
  r.mgr.reset();
  // The test still holds its own share of conn, so the object is alive and the throw shows that
  // the destructor closed it.
  EXPECT_THROW(conn->echo(), std::exception);
}

}  // namespace
}  // namespace talvenor::devices

namespace talvenor::devices {
namespace {

// A badge's FIDO interface answering FW_UPDATE STATUS (CB 04) from a queue.
TEST(FwStatusQuery, AnswersOfTheScriptedAuthenticator) {
  platform::hid::VirtualHidBus bus;
  // Inside this namespace, testing means talvenor::testing; gtest's own needs the leading colons.
  testing::CtaphidAuthenticator key{bus};
  // One entry is used up for each CBOR request, so a further query needs a further entry. The
  // lengths are given because the bytes include zeros, at which a plain literal would be cut off.
  std::deque<std::optional<std::string>> answers = {std::string("\x00\x00\x04", 3), std::string("\x00\x00", 2),
                                                    std::nullopt};
  std::vector<std::string> asked;
  key.set_script([&](const testing::CtaphidRequest& r) {
    if (r.cmd != fido_hid::CTAPHID::CBOR) return std::vector<testing::CtaphidAction>{};
    asked.push_back(r.payload);
    auto a = answers.front();
    answers.pop_front();
    if (!a) return std::vector<testing::CtaphidAction>{};  // silence
    return std::vector<testing::CtaphidAction>{testing::CtaphidAction::answer(*a)};
  });
  auto dev = fido_hid::open_device(bus, key.path());
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // The third byte of the answer, 4, is the value returned.
  EXPECT_EQ(_query_fw_update_state(*dev), 4);
  // Two bytes are too short to hold that value: the result is empty, and nothing is logged, unlike
  // the silence that follows.
  EXPECT_EQ(_query_fw_update_state(*dev), std::nullopt);
  EXPECT_TRUE(cap.records().empty());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(_query_fw_update_state(*dev), std::nullopt);
  // Real time: the silent query has to wait for nearly 2 s before it gives up, and only then is
  // the failure logged.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_EQ(count_of(event_names(cap), device_manager_events::FW_STATUS_QUERY_FAILED), 1u);
  ASSERT_GE(asked.size(), 1u);
  EXPECT_EQ(asked[0].substr(0, 2), std::string("\xCB\x04", 2));
}

}  // namespace
}  // namespace talvenor::devices
