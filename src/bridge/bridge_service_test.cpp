/*
 * Exercises a BridgeService on a simulated bench of USB bridges and checks the events, log lines,
 * console lines and device calls that come out. A Rig builds the service's options and
 * dependencies as lambdas over its own maps, so a test sets up bridges there and reads the
 * service's calls back from the same object. Time-dependent rules are tested by advancing a fake
 * clock, with ticks driven from the test by full_tick; start-up, stop and watcher tests put run()
 * on a thread. Where two threads must meet at a chosen point, a Gate or a condition variable holds
 * one of them. The Rig has to outlive the service built from it, because the lambdas point back
 * into it.
 */
#include "bridge/bridge_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_device_registry_fake.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/power_events_fake.h"
#include "platform/usb_device_events_fake.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
namespace lg = core::logging;

// A scripted advertisement monitor with no thread of its own: has_thread and thread_alive only
// report flags. A stop clears alive but leaves started set, so a test can tell a monitor that ran
// and ended from one that was never started.
class FakeMonitor : public AdvMonitor {
 public:
  explicit FakeMonitor(std::string id) : id_(std::move(id)) {}
  void start() override {
    // The throw comes before either flag is set, so a monitor that failed to start has no thread
    // and is not alive.
    if (fail_start) throw std::runtime_error("no thread for you");
    started = true;
    alive = true;
  }
  void stop() override {
    // Runs before the count and the flag change, so whoever is held in the hook still sees a live
    // monitor with this stop uncounted.
    if (on_stop) on_stop();
    ++stops;
    alive = false;
    // Thrown last on purpose: a failing stop has already been counted and has already cleared
    // alive, so tests can check the service's handling of the error apart from the monitor's end.
    if (fail_stop) throw std::runtime_error("stuck");
  }
  bool has_thread() const override { return started; }
  bool thread_alive() const override { return alive; }
  std::optional<std::string> device_id() const override { return id_; }
  bool recovery_in_progress() const override { return recovering; }
  std::optional<double> seconds_since_successful_read() const override { return read_age; }

  std::string id_;
  // Atomic because the service may start or stop the monitor on a hook, reset or run thread while
  // the test thread reads the flags.
  std::atomic<bool> started{false}, alive{false}, recovering{false};
  bool fail_start = false, fail_stop = false;
  std::atomic<int> stops{0};
  // Empty means that nothing was ever read, which differs from an old read; the live-monitor and
  // handle-renewal tests depend on that difference.
  std::optional<double> read_age;
  // Kept so that a test can call the callbacks the service handed to its monitor, such as
  // recovery_reboot_cb.
  AdvMonitorArgs args;
  std::function<void()> on_stop;  // runs first in stop(): may hold it
};

// A gate a thread waits at until the test opens it.
struct Gate {
  // Guards both flags. Since open is a lasting flag and not just a signal, a let_go that comes
  // before pass is not lost: the later pass finds open true and goes straight through, and so does
  // a second pass.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, open = false;
  void pass() {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_reached() {
    std::unique_lock lock(mu);
    // Gives up after ten real seconds and returns false, so a thread that never gets to the gate
    // fails the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return reached; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Counts starts and stops instead of checking for updates; starts minus stops tells whether a
// monitor was left running.
class FakeUpdate : public UpdateMonitor {
 public:
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void wake() override {}
  int starts = 0, stops = 0;
  UpdateMonitorArgs args;
};

// Builds settings that differ only in the arguments given, so two calls that change one argument
// model exactly one changed setting. The smartcard switch is on in each result, and the auxiliary
// fields keep their defaults.
BridgeSettings settings_of(bool fido, int connect, int disconnect = -90, int fast = -50) {
  BridgeSettings s;
  s.fido_bridge_enabled = fido;
  s.smartcard_bridge_enabled = true;
  s.rssi_connect_threshold = connect;
  s.rssi_disconnect_threshold = disconnect;
  s.rssi_fastconnect_threshold = fast;
  return s;
}

// A bench of bridges: registry devices by path, their information and
// stored settings, and every call the service makes outside itself.
struct Rig {
  core::FakeClock clock;
  // Must follow the clock, whose reference it takes when the Rig is constructed. The service and
  // its watchers share this one sleeper, so its list of sleeps can be counted without real
  // waiting.
  core::FakeSleeper sleeper{clock};
  // Guards the listing, the listener list, the pending paths and the console lines, which run()
  // and its watchers use from their own threads. It is not recursive, so a test must not hold it
  // while calling the service. Records such as events and writes are filled without it and are
  // read when the test drives the ticks or has joined the thread.
  std::mutex mu;
  std::vector<std::string> plugged;  // listing order
  std::map<std::string, int> closes;  // before the devices, which report to it when they go
  // Holds the latest device object per path. An unplug leaves the entry here, since only `plugged`
  // decides what is listed, so a test can still build a connection to a device that is gone.
  std::map<std::string, RegistryDevice> devices;
  std::map<std::string, Json> info;      // absent: get_info gives none
  std::map<std::string, std::string> info_error;
  // A path with no entry, or with an empty one, reads back as no settings, which models a bridge
  // whose settings cannot be read.
  std::map<std::string, std::optional<BridgeSettings>> stored;
  std::map<std::string, std::vector<std::string>> ignores;  // keys a bridge does not keep
  std::map<std::string, int> reads, writes, namings;
  bool write_fails = false;
  bool list_throws = false;
  // Answers both questions the service puts to the settings callback: the harvest policy and the
  // settings wanted for a bridge. Keys for either may be put in the same object.
  std::optional<Json> desired;
  bool desired_throws = false;
  std::vector<std::pair<Json, Json>> events;
  bool handler_throws = false;
  std::function<void()> during_callbacks;  // runs inside the settings callback and the event handler
  std::vector<std::string> invalidated, console_lines, harvests;
  std::vector<std::string> pending;  // invalidated paths the registry has not listed again
  std::vector<std::string> dropped_clients;  // paths whose management client was dropped
  std::vector<RegistryListener> listeners;
  int removed_listeners = 0;
  std::vector<std::shared_ptr<FakeMonitor>> monitors;
  std::function<void()> on_make;  // runs first in make_adv_monitor: may hold it
  bool monitor_fails = false;
  std::shared_ptr<FakeUpdate> update;
  std::vector<devices::fido_hid::HidDescriptor> ctap;
  std::vector<RebootOptions> reboots;
  bool reboot_ok = false;
  std::vector<std::string> wedged;
  // The number of re-enumerated device nodes to report; 0 means that none was present, which still
  // uses up an attempt of the watchdog.
  int reenum_result = 1, reenums = 0;
  // Shared so that the test can push events after the service has opened its source: the service
  // gets a forwarding object that reads from this one.
  std::shared_ptr<platform::FakePowerEvents> power = std::make_shared<platform::FakePowerEvents>();
  bool power_open_fails = false;

  // The path is the key of the Rig's maps. The HID device is dereferenced unchecked, so a
  // connection without one must not reach the callbacks that use this.
  static std::string path_of(const ConnectionPtr& c) { return c->hid_device()->descriptor().path; }

  void plug(const std::string& path) {
    std::lock_guard lock(mu);
    plugged.push_back(path);
    // Closes are counted by path and not by device object, so a path plugged twice adds to one
    // total. A second plug also replaces the device object, which is how a renewed handle is made.
    devices[path] = make_stub_registry_device(path, [this, path] { ++closes[path]; });
  }
  // A plugged bridge with its information and, when given, stored settings.
  void add_bridge(const std::string& path, const std::string& id, std::optional<BridgeSettings> settings = std::nullopt,
                  const std::string& fw = "1.4.15");
  void unplug(const std::string& path) {
    std::lock_guard lock(mu);
    // Removes each occurrence of the path, so a path that was plugged twice is gone from the
    // listing after one unplug.
    std::erase(plugged, path);
  }

  // Options with an advertisement handler; `harvest` turns harvesting on by default.
  BridgeServiceOptions monitored_options(bool harvest = true) {
    BridgeServiceOptions o = options();
    // The handler throws its input away: the tests that use these options look at which monitors
    // exist and not at the advertisements.
    o.advertisement_handler = [](const Json&) {};
    o.enable_advertisement_monitoring = harvest;
    return o;
  }

  BridgeServiceOptions options() {
    BridgeServiceOptions o;
    // Off unless a test asks for it, so the ordinary tests get no monitors that could count as
    // live and alter the disconnect handling.
    o.enable_advertisement_monitoring = false;
    o.update_url = "https://updates.example.invalid/Firmware/STABLE/";
    o.settings_callback = [this](const std::optional<std::string>&) -> std::optional<Json> {
      // A failing callback throws before the hook below, so during_callbacks sees only calls that
      // get an answer.
      if (desired_throws) throw std::runtime_error("settings gone");
      if (during_callbacks) during_callbacks();
      return desired;
    };
    o.event_handler = [this](const Json& state, const Json& event) {
      // Thrown before the event is recorded, so `events` holds only what was really delivered; a
      // test of a failing handler therefore finds the later delivery at index 0.
      if (handler_throws) throw std::runtime_error("pipeline down");
      if (during_callbacks) during_callbacks();
      events.emplace_back(state, event);
    };
    return o;
  }

  BridgeServiceDeps deps() {
    // Lambdas that capture `this` point into the Rig. Declare the Rig before the service in a
    // test, so that it is destroyed after it, and do not move or copy a Rig whose dependencies are
    // in use.
    BridgeServiceDeps d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.watcher_sleeper = &sleeper;
    d.list_devices = [this] {
      std::lock_guard lock(mu);
      if (list_throws) throw std::runtime_error("enumeration failed");
      RegistryDevices out;
      // The listing order is the plug order, and tests rely on it when they expect the first event
      // to be about the bridge plugged first.
      for (const auto& p : plugged) out.push_back(devices[p]);
      return out;
    };
    d.registry_add_listener = [this](const RegistryListener& cb) {
      std::lock_guard lock(mu);
      listeners.push_back(cb);
    };
    // Only the removal is counted; the callback stays in `listeners`. A test can thus call it
    // late, as a registry would that is still walking a copied list.
    d.registry_remove_listener = [this](const RegistryListener&) { ++removed_listeners; };
    // Records the path and nothing more: `pending` is not filled from here, so a test that needs a
    // handle under renewal sets that list itself.
    d.invalidate_path = [this](const std::string& p) { invalidated.push_back(p); };
    d.invalidated_pending = [this] {
      std::lock_guard lock(mu);
      return pending;
    };
    d.drop_mgmt_client = [this](const std::string& p) { dropped_clients.push_back(p); };
    d.get_info = [this](const ConnectionPtr& c) -> std::optional<Json> {
      const std::string p = path_of(c);
      // The three outcomes of an information read: an error text makes it throw, a path without
      // information gives an empty result, and otherwise the stored object is returned. The error
      // wins when both are set.
      if (info_error.count(p)) throw std::runtime_error(info_error[p]);
      if (!info.count(p)) return std::nullopt;
      return info[p];
    };
    d.read_bridge_settings = [this](const ConnectionPtr& c) {
      const std::string p = path_of(c);
      // Counted before the lookup, so a read that gives nothing counts too; an unchanged count
      // proves that the service used its cache.
      ++reads[p];
      return stored.count(p) ? stored[p] : std::nullopt;
    };
    d.set_bridge_settings = [this](const BridgeSettings& s, const ConnectionPtr& c) {
      const std::string p = path_of(c);
      // Counts attempts, including refused ones, so tests can tell a write that is retried on each
      // tick from one that is held back.
      ++writes[p];
      if (write_fails) return false;
      // Models firmware that accepts a write but keeps its old value for some keys. With -70
      // stored, `rssi_connect_threshold` ignored and -55 written, the call returns true and the
      // next read still gives -70. Keys other than the two tested below are written as given.
      BridgeSettings kept = s;
      if (stored[p]) {
        for (const auto& k : ignores[p]) {
          if (k == "rssi_connect_threshold") kept.rssi_connect_threshold = stored[p]->rssi_connect_threshold;
          if (k == "fido_bridge_enabled") kept.fido_bridge_enabled = stored[p]->fido_bridge_enabled;
        }
      }
      stored[p] = kept;
      return true;
    };
    d.v2_eligible = [](const ConnectionPtr&) { return false; };
    d.set_computer_name = [this](const ConnectionPtr& c, const std::string&) { ++namings[path_of(c)]; };
    d.computer_name = [] { return std::string("PC-1"); };
    d.harvest_crash = [this](const ConnectionPtr&, const std::string& serial, std::string_view where) {
      // Joins the serial and the place that asked, for example AA|bridge poll, so that one
      // comparison checks both.
      harvests.push_back(serial + "|" + std::string(where));
    };
    d.make_adv_monitor = [this](AdvMonitorArgs args) -> AdvMonitorPtr {
      // Held here, the installing thread has neither created a monitor nor recorded one, which
      // gives a test the moment between the service's decision and its result.
      if (on_make) on_make();
      // The identity must be copied before the arguments are moved into the monitor below; the
      // other order would read a moved-from string.
      auto m = std::make_shared<FakeMonitor>(args.device_id);
      m->fail_start = monitor_fails;
      m->args = std::move(args);
      monitors.push_back(m);
      return m;
    };
    d.make_update_monitor = [this](UpdateMonitorArgs args) -> UpdateMonitorPtr {
      // Stays null until the service asks for an update monitor, so a null pointer proves that
      // start-up never got that far.
      update = std::make_shared<FakeUpdate>();
      update->args = std::move(args);
      return update;
    };
    d.disable_legacy_name_service = [] {};
    d.open_power_events = [this]() -> std::unique_ptr<platform::PowerEventSource> {
      if (power_open_fails) throw platform::PowerEventError("no bus");
      return platform::forwarding_source(power);
    };
    d.open_usb_device_events = [] { return std::make_unique<platform::FakeUsbDeviceEvents>(); };
    d.list_ctap_descriptors = [this] { return ctap; };
    d.crash_reboot_bridge = [this](const RebootOptions& o) {
      // Recorded before the result is given, so a reboot that fails is seen as tried.
      reboots.push_back(o);
      return reboot_ok;
    };
    d.reset_wedged_bridges = [this](const RebootLog&) { return wedged; };
    d.reenumerate_bridges = [this] {
      ++reenums;
      return reenum_result;
    };
    d.console = [this](const std::string& line) {
      std::lock_guard lock(mu);
      console_lines.push_back(line);
    };
    return d;
  }

  // The service is built but not started: it registers no listener and makes no update monitor
  // until startup() or run(). Hook tests use it like this to call the hook with no tick in
  // between.
  std::unique_ptr<BridgeService> make() { return std::make_unique<BridgeService>(options(), deps()); }
  std::unique_ptr<BridgeService> make(BridgeServiceOptions o) { return std::make_unique<BridgeService>(o, deps()); }
  // Started as run() starts it, ticks left to the test.
  std::unique_ptr<BridgeService> started() { return started(options()); }
  std::unique_ptr<BridgeService> started(BridgeServiceOptions o) {
    auto s = make(std::move(o));
    s->startup();
    return s;
  }

  std::vector<std::string> reasons(std::size_t i) const {
    std::vector<std::string> out;
    // Both at() calls throw when the event or its reason is absent, so an event that did not come
    // fails the test with an exception instead of reading out of range.
    for (const auto& r : events.at(i).second.at("reason")) out.push_back(r.get<std::string>());
    return out;
  }
  std::size_t listener_count() {
    std::lock_guard lock(mu);
    return listeners.size();
  }
  bool console_has(const std::string& line) {
    std::lock_guard lock(mu);
    // Compares the whole line, so a test must give the exact console text and not a part of it.
    return std::find(console_lines.begin(), console_lines.end(), line) != console_lines.end();
  }
};

// Polls `pred` in real time for at most ten seconds.
template <class P>
bool wait_until(P pred) {
  // Real time is needed because another thread has to make progress, which the fake clock cannot
  // show. The predicate is checked before the deadline, so a condition that already holds returns
  // at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether run() returns by itself within five seconds; a run still going
// then is stopped (and fails the caller's check).
bool run_returns(BridgeService& s) {
  std::atomic<bool> returned{false};
  std::thread t([&] {
    s.run();
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Read before stop() is called: the stop makes run() return as well, and reading afterwards
  // would report a run that had to be stopped as one that ended by itself.
  const bool ended = returned.load();
  if (!ended) s.stop();
  // The thread uses this function's local variables by reference, so it must be joined on both
  // paths before they go.
  t.join();
  return ended;
}

// One full tick as the loop runs it.
void full_tick(BridgeService& s) {
  // A tick that returns false was broken off, for example for an exclusive period or an empty
  // listing with live monitors, and its end step is left out.
  if (s.tick()) s.end_of_tick();
}

// The connection id, which is the key of connected_bridges, advertisement_monitors and the
// connection cache. persistent_connections is keyed by the bare device path instead, so the two
// must not be mixed.
std::string cid(const std::string& path) { return "DebugConnection(" + path + ")"; }

// With api_features at 0 a bridge is not asked for a crash harvest; the harvest test raises the
// value itself.
Json info_for(const std::string& id, const std::string& fw = "1.4.15") {
  return Json{{"device_id", id}, {"fw_version", fw}, {"api_version", 1}, {"api_features", 0}};
}

void Rig::add_bridge(const std::string& path, const std::string& id, std::optional<BridgeSettings> settings,
                     const std::string& fw) {
  // Without settings no entry is made in `stored`, so the bridge is tracked but its connect event
  // has to wait for readable settings.
  plug(path);
  info[path] = info_for(id, fw);
  if (settings) stored[path] = *settings;
}

// ---------------------------------------------------------------- predicates

TEST(BridgeServicePredicates, HarvestFollowsPresentSettingOtherwiseTheDefault) {
  struct Case {
    std::optional<Json> result;
    bool throws;
    bool default_on;
    bool expected;
  };
  // A present value wins over the default by its truth: 0 and false turn harvesting off against a
  // default of on, and "yes" turns it on against a default of off. No answer, an object without
  // the key and a throwing callback fall back to the default.
  const std::vector<Case> cases = {
      {std::nullopt, false, true, true},
      {Json::object(), false, false, false},
      {Json{{"other", 1}}, false, true, true},
      {Json{{"harvest_advertisements", nullptr}}, false, false, false},
      {Json{{"harvest_advertisements", 0}}, false, true, false},
      {Json{{"harvest_advertisements", false}}, false, true, false},
      {Json{{"harvest_advertisements", "yes"}}, false, false, true},
      {std::nullopt, true, true, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Rig rig;
    auto o = rig.options();
    o.enable_advertisement_monitoring = cases[i].default_on;
    o.settings_callback = [&](const std::optional<std::string>& id) -> std::optional<Json> {
      // The harvest policy belongs to no single bridge, so the service asks for it without a
      // device id.
      EXPECT_FALSE(id.has_value());
      if (cases[i].throws) throw std::runtime_error("x");
      return cases[i].result;
    };
    auto s = rig.make(o);
    EXPECT_EQ(s->_should_harvest_advertisements(), cases[i].expected) << "case " << i;
  }
  // With no settings callback at all the default decides, as it does when the callback gives
  // nothing.
  Rig rig;
  auto o = rig.options();
  o.settings_callback = nullptr;
  o.enable_advertisement_monitoring = true;
  EXPECT_TRUE(rig.make(o)->_should_harvest_advertisements());
}

// Either source is enough to read advertisements. With harvesting off, the installed predicate
// decides and counts as no when it throws; once the policy says harvest, the answer is yes
// although the predicate still throws. An active policy reported through the dependencies is a
// further reason.
TEST(BridgeServicePredicates, ReadingAdvertisementsFollowsHarvestPolicyThenLogonNeed) {
  Rig rig;
  auto s = rig.make();
  EXPECT_FALSE(s->_should_read_advertisements());  // nothing installed
  bool need = true;
  s->set_adv_read_needed([&] { return need; });
  EXPECT_TRUE(s->_should_read_advertisements());
  need = false;
  EXPECT_FALSE(s->_should_read_advertisements());
  s->set_adv_read_needed([]() -> bool { throw std::runtime_error("pipe"); });
  EXPECT_FALSE(s->_should_read_advertisements());
  rig.desired = Json{{"harvest_advertisements", true}};
  EXPECT_TRUE(s->_should_read_advertisements());

  Rig rig2;
  auto d = rig2.deps();
  d.policy_active = [] { return true; };
  BridgeService with_policy(rig2.options(), d);
  EXPECT_TRUE(with_policy._should_read_advertisements());
}

// ---------------------------------------------------------------- stop

TEST(BridgeServiceStop, NeverRunObjectOnlyLogsAndSetsTheFlag) {
  Rig rig;
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  auto s = rig.make();
  s->stop();
  // Stopping twice is allowed. As nothing was registered, neither call may remove a listener.
  s->stop();
  EXPECT_TRUE(cap.contains("Stopping bridge service"));
  EXPECT_EQ(rig.removed_listeners, 0);
  EXPECT_TRUE(s->stop_requested());
}

TEST(BridgeServiceStop, StopsMonitorsDropsConnectionsAndListenerButKeepsBridges) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto o = rig.monitored_options();
  auto s = rig.started(o);
  // A full tick is needed, not only tick(): the monitor asserted below is started in the tick's
  // end step.
  full_tick(*s);
  ASSERT_EQ(s->advertisement_monitors.size(), 1u);
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  // The error of one monitor must not break off the teardown: the connections, the update monitor
  // and the listener are still expected to be dealt with after it.
  rig.monitors[0]->fail_stop = true;
  s->stop();
  EXPECT_TRUE(cap.contains("Error stopping advertisement monitor for device " + cid("/dev/hidraw1") + ": stuck"));
  EXPECT_TRUE(s->advertisement_monitors.empty());
  EXPECT_TRUE(s->persistent_connections.empty());
  EXPECT_EQ(s->connected_bridges.size(), 1u);
  EXPECT_EQ(rig.update->starts, 1);
  EXPECT_EQ(rig.update->stops, 1);
  EXPECT_EQ(rig.removed_listeners, 1);
  EXPECT_FALSE(s->registry_listener_installed());
}

// Whether `s.stop()` returns within a second; one still waiting then is let
// run to its end by `let_go` (and the caller's check fails).
bool stop_returns_promptly(BridgeService& s, Gate& holder) {
  auto stopped = std::async(std::launch::async, [&] { s.stop(); });
  const bool in_time = stopped.wait_for(1s) == std::future_status::ready;
  // The gate must open before get(): a stop that waits for the held thread would otherwise never
  // end, and the test would hang instead of failing.
  holder.let_go();
  stopped.get();
  return in_time;
}

// A close wakes an exchange in flight on the device: a console's connect to a
// bridge that answers nothing ends with the stop, not at its own time-out.
TEST(BridgeServiceStop, ClosesTheDevicesOfItsConnectionsOnceItsMonitorsStopped) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto o = rig.monitored_options();
  auto s = rig.started(o);
  full_tick(*s);
  ASSERT_TRUE(s->persistent_connections.contains("/dev/hidraw1"));
  ASSERT_EQ(s->advertisement_monitors.size(), 1u);
  std::map<std::string, int> closes_at_monitor_stop;
  // Copies the close counts at the moment the monitor is stopped. The expected 0 here and 1 after
  // stop() prove the order: closing first would pull the device from under a monitor that may
  // still be using it.
  rig.monitors[0]->on_stop = [&] {
    std::lock_guard lock(rig.mu);
    closes_at_monitor_stop = rig.closes;
  };
  s->stop();
  EXPECT_EQ(closes_at_monitor_stop["/dev/hidraw1"], 0) << "closed under a monitor still stopping";
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.closes["/dev/hidraw1"], 1);
}

TEST(BridgeServiceStop, KeepsItsBoundWhileAHolderOfTheMonitorLockStopsMonitors) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto s = rig.started(rig.monitored_options());
  full_tick(*s);
  ASSERT_EQ(rig.monitors.size(), 1u);
  Gate gate;
  rig.monitors[0]->on_stop = [&] { gate.pass(); };  // its threads take long to end
  // The soft reset takes the monitor lock on its own thread and is caught inside the monitor's
  // stop, so the service's stop() finds the lock taken.
  std::thread reset([&] { s->_soft_reset_hid_state("test"); });
  ASSERT_TRUE(gate.wait_reached());  // the soft reset holds the lock, stopping the monitor
  // The stop must return although the lock is still held, and leave that monitor to the thread
  // that is stopping it. The single counted stop below shows that the two did not both stop it.
  EXPECT_TRUE(stop_returns_promptly(*s, gate));
  reset.join();
  EXPECT_EQ(rig.monitors[0]->stops.load(), 1);  // by the holder only
  EXPECT_TRUE(s->advertisement_monitors.empty());
  EXPECT_EQ(rig.removed_listeners, 1);
}

TEST(BridgeServiceStop, AMonitorInstalledAfterItsWalkStillEnds) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  auto s = rig.make(rig.monitored_options());
  auto c1 = std::make_shared<devices::DebugConnection>(rig.devices["/dev/hidraw1"]);
  Gate gate;
  rig.on_make = [&] { gate.pass(); };  // past the stop test, before the map has it
  // Starts as a non-null pointer so that the null expected below must have been returned by the
  // call; an empty start value would look the same as no assignment.
  AdvMonitorPtr installed = std::make_shared<FakeMonitor>("sentinel");
  std::thread install([&] { installed = s->_install_adv_monitor("k1", "AA", c1); });
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_TRUE(stop_returns_promptly(*s, gate));
  install.join();
  EXPECT_EQ(installed, nullptr);
  ASSERT_EQ(rig.monitors.size(), 1u);
  // The install had passed its own check before the stop came, so the monitor does start. The
  // installing thread must then notice the stop and end it itself, since stop() found no entry to
  // walk.
  EXPECT_TRUE(rig.monitors[0]->started.load());
  EXPECT_FALSE(rig.monitors[0]->alive.load()) << "a monitor runs in the stopped service";
  EXPECT_EQ(rig.monitors[0]->stops.load(), 1);
  EXPECT_TRUE(s->advertisement_monitors.empty());
}

TEST(BridgeServiceRun, StopBeforeFirstTickEndsTheRunAndALaterRunStartsNothing) {
  Rig rig;
  auto s = rig.make();
  std::thread t([&] { s->run(); });
  // This flag shows that run() is inside its start-up steps. A stop sent without waiting could
  // come before run() and would test another case.
  ASSERT_TRUE(wait_until([&] { return s->power_watcher_started(); }));
  s->stop();
  t.join();
  EXPECT_EQ(rig.listeners.size(), 1u);
  EXPECT_EQ(rig.removed_listeners, 1);
  // Kept so that the second run can be compared by pointer: the same object afterwards means that
  // no new update monitor was made.
  const UpdateMonitorPtr first_monitor = s->update_monitor();
  ASSERT_TRUE(first_monitor);
  EXPECT_TRUE(rig.console_has("BRIDGE: Starting bridge service"));
  // The stop is for good: a run the supervisor starts afterwards returns at once.
  EXPECT_TRUE(run_returns(*s)) << "a run after stop() went on";
  EXPECT_EQ(rig.listeners.size(), 1u);
  EXPECT_EQ(s->update_monitor(), first_monitor);
  EXPECT_FALSE(s->registry_listener_installed());
}

// A stop that comes before run() begins is not lost: run() returns at once,
// registers nothing and starts no monitor, so the supervisor's bounded join
// finds the thread ended.
TEST(BridgeServiceRun, StopBeforeRunWinsOverTheRun) {
  Rig rig;
  auto s = rig.make();
  s->stop();
  EXPECT_TRUE(run_returns(*s)) << "run() went on after an earlier stop()";
  EXPECT_EQ(rig.listener_count(), 0u);
  EXPECT_FALSE(rig.update);
  EXPECT_FALSE(s->power_watcher_started());
}

// A stop that arrives while run() is starting up leaves no update monitor running.
TEST(BridgeServiceRun, StopDuringStartUpLeavesNoUpdateMonitorRunning) {
  Rig rig;
  // The dependencies are needed to build the service, so the lambda can only reach it through a
  // pointer filled in afterwards. That is in time, because the listener is added during run().
  BridgeService* service = nullptr;
  auto d = rig.deps();
  const auto add = d.registry_add_listener;
  d.registry_add_listener = [&, add](const RegistryListener& cb) {
    add(cb);
    service->stop();  // the service is told to stop between two start-up steps
  };
  auto s = std::make_unique<BridgeService>(rig.options(), d);
  service = s.get();
  std::thread t([&] { s->run(); });
  t.join();
  EXPECT_TRUE(s->stop_requested());
  // Accepts both valid outcomes: the monitor was never started, or it was started and stopped
  // again. One start and one stop give 0, a stop alone gives -1; only a start without its stop
  // gives 1 and fails.
  const int left_running = rig.update ? rig.update->starts - rig.update->stops : 0;
  EXPECT_LE(left_running, 0) << "an update monitor was left running";
}

TEST(BridgeServiceRun, RegistryListenerAdoptsAndUpdateMonitorSeesLiveBridges) {
  Rig rig;
  // The information read throws, yet the bridge must still be adopted and appear in the records
  // under its connection id.
  rig.info_error["/dev/hidraw1"] = "boom";
  auto s = rig.make();
  std::thread t([&] { s->run(); });
  ASSERT_TRUE(wait_until([&] { return s->power_watcher_started(); }));
  rig.plug("/dev/hidraw1");
  (*rig.listeners[0])("CONNECTED", RegistryPathEvent{"/dev/hidraw1", 1});
  // A tick that listed the devices before the plug may drop the adopted entry
  // as disconnected; the next tick adopts the plugged bridge again.
  std::vector<std::pair<std::string, BridgeEntryPtr>> records;
  EXPECT_TRUE(wait_until([&] {
    // Asks through the callback the update monitor was given, so the check covers the live view of
    // the table and not a copy from start-up.
    records = rig.update->args.bridge_records();
    return !records.empty();
  }));
  s->stop();
  t.join();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].first, cid("/dev/hidraw1"));
  EXPECT_EQ(rig.update->args.sign_in_busy(), std::nullopt);
  EXPECT_EQ(rig.update->args.update_url, "https://updates.example.invalid/Firmware/STABLE/");
}

// A watcher without its event source ends at once; the service joins it then rather than at its
// stop, so a process that ends before the stop (Ctrl+C during start-up) leaves no thread unjoined.
TEST(BridgeServiceRun, AWatcherThatEndedAtOnceIsJoinedWithoutWaitingForTheStop) {
  Rig rig;
  rig.power_open_fails = true;
  auto s = rig.make();
  std::thread t([&] { s->run(); });
  ASSERT_TRUE(wait_until([&] { return s->power_watcher_started(); }));
  EXPECT_TRUE(wait_until([&] { return s->power_watcher_joined(); })) << "the ended watcher waits for the stop";
  EXPECT_FALSE(s->stop_requested());
  s->stop();
  t.join();
}

TEST(BridgeServiceRun, CallbacksHandedOutNeitherOutliveNorDropASharedService) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  // With harvesting off and no reader that needs advertisements, the hook is not asked to monitor;
  // the only monitor is the one this test installs itself.
  auto o = rig.monitored_options(false);
  auto s = std::make_shared<BridgeService>(o, rig.deps());
  s->startup();
  ASSERT_EQ(rig.listener_count(), 1u);
  const RegistryListener cb = rig.listeners[0];
  (*cb)("CONNECTED", RegistryPathEvent{"/dev/hidraw1", 1});
  EXPECT_EQ(s->connected_bridges.size(), 1u);
  auto conn = std::make_shared<devices::DebugConnection>(rig.devices["/dev/hidraw1"]);
  auto m = std::static_pointer_cast<FakeMonitor>(s->_install_adv_monitor("k", "AA", conn));
  ASSERT_TRUE(m);
  // Set so that the false expected at the end cannot come from a failed reboot: it must mean that
  // the callback found its service gone.
  rig.reboot_ok = true;
  // Shows that no handed-out callback owns the service. If the listener or the monitor's recovery
  // callback held it strongly, expired() would be false and the listener would still be
  // registered.
  std::weak_ptr<BridgeService> weak = s;
  s.reset();  // the last owner goes: the listener is removed with it
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(rig.removed_listeners, 1);
  (*cb)("DISCONNECTED", RegistryPathEvent{"/dev/hidraw1", 0});  // a late call finds nothing to do
  EXPECT_FALSE(m->args.recovery_reboot_cb(conn));
  EXPECT_TRUE(rig.reboots.empty());
}

// ---------------------------------------------------------------- exclusive period

TEST(BridgeServiceExclusive, OpensClosesAndExpiresStrictlyAfterTwentyMinutes) {
  Rig rig;
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  auto s = rig.make();
  EXPECT_FALSE(s->exclusive_active());
  s->begin_exclusive();
  EXPECT_TRUE(s->exclusive_active());
  s->end_exclusive();
  EXPECT_FALSE(s->exclusive_active());

  s->begin_exclusive();
  // The limit itself still counts as active: at 1200 s the period holds, and half a second later
  // it has expired.
  rig.clock.advance(1200s);
  EXPECT_TRUE(s->exclusive_active());
  rig.clock.advance(500ms);
  cap.clear();
  EXPECT_FALSE(s->exclusive_active());
  EXPECT_TRUE(cap.contains("BRIDGE: exclusive gate auto-expired after 1200s (missed end_exclusive?)"));
  // Asking again after the expiry must log nothing: the first call that notices it closes the
  // period and warns, once.
  cap.clear();
  EXPECT_FALSE(s->exclusive_active());
  EXPECT_EQ(cap.messages().size(), 0u);

  s->begin_exclusive();
  rig.clock.advance(1000s);
  // A repeated begin restarts the time. At the check 2100 s have passed since the first begin but
  // only 1100 s since the second, so the period is still active.
  s->begin_exclusive();
  rig.clock.advance(1100s);
  EXPECT_TRUE(s->exclusive_active());
  // Begins are not counted: after several of them a single end closes the period.
  s->begin_exclusive();
  s->end_exclusive();
  EXPECT_FALSE(s->exclusive_active());
}

// ---------------------------------------------------------------- registry hook

TEST(BridgeServiceRegistryHook, ConnectedAdoptsBridgeAndStartsQualifyingMonitor) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.plug("/dev/hidraw2");
  rig.info["/dev/hidraw1"] = info_for("AA", "1.4.15");
  // One version below the needed firmware. The bridge is adopted like the other one, but it gets
  // no monitor and a log line gives the reason.
  rig.info["/dev/hidraw2"] = info_for("BB", "1.4.14");
  auto o = rig.monitored_options();
  auto s = rig.make(o);
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  s->_on_registry_event("CONNECTED", "/dev/hidraw2");
  ASSERT_EQ(s->connected_bridges.size(), 2u);
  EXPECT_EQ(s->path_to_connection_id.get("/dev/hidraw1"), cid("/dev/hidraw1"));
  EXPECT_TRUE(cap.contains("BRIDGE: connected_bridges now tracks 1 bridge (device_id='AA') via registry CONNECTED hook"));
  EXPECT_EQ(rig.monitors.size(), 1u);
  EXPECT_TRUE(s->advertisement_monitors.contains(cid("/dev/hidraw1")));
  EXPECT_TRUE(rig.console_has("BRIDGE: Started advertisement monitor (registry) for AA"));
  EXPECT_TRUE(cap.contains(
      "Skipping advertisement monitoring for device BB - firmware 1.4.14 does not support it (requires >= 1.4.15)"));
  // A second CONNECTED keeps one entry and starts no second monitor.
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  EXPECT_EQ(rig.monitors.size(), 1u);
  EXPECT_EQ(s->connected_bridges.size(), 2u);
}

// A bridge the registry brought is announced at the loop's next tick: the hook
// ends the wait between ticks, which would otherwise hold its connect event
// for up to LOOP_WAIT_STEPS seconds.
TEST(BridgeServiceRegistryHook, AnAdoptedBridgeEndsTheWaitBetweenTicks) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto s = rig.make();
  // The number of sleeps in one undisturbed wait, used as the unit for the totals below: one wait
  // gives 1 unit, an unresolved notice still gives a full second unit, an adopted bridge adds
  // none, and the wait after that is a full one again because the wake has been used up.
  const auto whole = static_cast<std::size_t>(LOOP_WAIT_STEPS);
  s->wait_between_ticks();
  ASSERT_EQ(rig.sleeper.sleeps().size(), whole) << "nothing came: the whole wait";
  s->_on_registry_event("CONNECTED", "/dev/hidraw9");  // unresolved: nothing adopted
  s->wait_between_ticks();
  ASSERT_EQ(rig.sleeper.sleeps().size(), 2 * whole);
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  ASSERT_EQ(s->connected_bridges.size(), 1u);
  s->wait_between_ticks();
  EXPECT_EQ(rig.sleeper.sleeps().size(), 2 * whole) << "the adopted bridge waited for the end of the wait";
  s->wait_between_ticks();
  EXPECT_EQ(rig.sleeper.sleeps().size(), 3 * whole) << "one wake per bridge";
}

TEST(BridgeServiceRegistryHook, UnresolvedOrFailingInformationCases) {
  Rig rig;
  auto s = rig.make();
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  // Another path is listed, so the log can show what the registry did return next to the path that
  // could not be found.
  rig.plug("/dev/hidraw9");
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  EXPECT_TRUE(cap.contains("Could not resolve HID device for CONNECTED path='/dev/hidraw1' — list_devices() returned 1 "
                           "device(s) (paths=['/dev/hidraw9']), persistent_connections had no entry"));
  EXPECT_TRUE(s->connected_bridges.empty());

  rig.plug("/dev/hidraw1");
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  EXPECT_TRUE(cap.contains("get_info produced no usable info (device_id='Unknown', error='none')"));
  rig.info_error["/dev/hidraw1"] = "bad reply";
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  EXPECT_TRUE(cap.contains("error='std::runtime_error: bad reply'"));
  // Gone from the registry but held: the held connection is used.
  rig.unplug("/dev/hidraw1");
  // Empties the table but leaves the connection held by the earlier call. The path is no longer
  // listed, so the entry that comes back can only have been resolved through that held connection.
  s->connected_bridges.clear();
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  EXPECT_EQ(s->connected_bridges.size(), 1u);

  // Payload without a path, another event name: no change.
  s->on_registry_payload("CONNECTED", RegistryState{});
  s->_on_registry_event("DEVICE_ARRIVAL", std::nullopt);
  EXPECT_EQ(s->connected_bridges.size(), 1u);
}

TEST(BridgeServiceRegistryHook, DisconnectedForgetsBridgeAndArmsWatchdogOnceEmpty) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA");
  auto o = rig.monitored_options();
  auto s = rig.make(o);
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  ASSERT_EQ(rig.monitors.size(), 1u);
  // A monitor that fails to stop must not keep its bridge in the tables; each is expected to be
  // empty afterwards.
  rig.monitors[0]->fail_stop = true;
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw1");
  EXPECT_TRUE(s->connected_bridges.empty());
  EXPECT_TRUE(s->advertisement_monitors.empty());
  EXPECT_TRUE(s->persistent_connections.empty());
  EXPECT_TRUE(s->awaiting_rediscovery_since().has_value());
  EXPECT_TRUE(cap.contains("armed rediscovery watchdog (registry DISCONNECTED)"));
  cap.clear();
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw7");
  EXPECT_TRUE(cap.contains("connected_bridges is now EMPTY after registry DISCONNECTED for path='/dev/hidraw7'"));
  EXPECT_FALSE(cap.contains("armed rediscovery watchdog"));  // armed already
}

// Notices that come while an exclusive period holds the bridges are kept, the
// latest per path, and handled when the period ends; a notice without a path
// has nothing to keep.
TEST(BridgeServiceRegistryHook, ExclusivePeriodKeepsTheLatestNoticePerBridgeUntilItEnds) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA");
  rig.add_bridge("/dev/hidraw2", "BB");
  rig.add_bridge("/dev/hidraw3", "CC");
  auto s = rig.make();
  s->_on_registry_event("CONNECTED", "/dev/hidraw3");  // known before the period
  ASSERT_EQ(s->connected_bridges.size(), 1u);
  s->begin_exclusive();
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  s->_on_registry_event("CONNECTED", "/dev/hidraw2");
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw2");  // the latest state of that bridge wins
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw3");
  s->_on_registry_event("DEVICE_ARRIVAL", std::nullopt);
  EXPECT_TRUE(cap.contains("Registry hook: keeping CONNECTED for path='/dev/hidraw1' until the bridge-exclusive op ends"));
  EXPECT_TRUE(cap.contains("ignoring DEVICE_ARRIVAL during bridge-exclusive op (fw push) for path=None"));
  // Five notices came in and three are kept: hidraw1 connected, hidraw2 with its disconnect in
  // place of its connect, and hidraw3 disconnected. The arrival has no path to keep it under and
  // is dropped.
  EXPECT_EQ(s->deferred_registry_events(), 3u);
  // Nothing changes while the bridges are held.
  EXPECT_EQ(s->connected_bridges.keys(), std::vector<std::string>{cid("/dev/hidraw3")});

  s->end_exclusive();
  EXPECT_EQ(s->deferred_registry_events(), 0u);
  // Handling them adopts hidraw1 and forgets hidraw3. hidraw2 never appears, since only its last
  // notice was left.
  EXPECT_EQ(s->connected_bridges.keys(), std::vector<std::string>{cid("/dev/hidraw1")});
  EXPECT_TRUE(cap.contains("Registry hook: handling 3 notice(s) kept during the bridge-exclusive op"));

  // A period that ends by its expiry hands its notices to the next tick.
  auto t = rig.started();
  t->begin_exclusive();
  t->_on_registry_event("CONNECTED", "/dev/hidraw2");
  // One second past the limit. The expiry alone handles nothing, so the notice is still kept at
  // the next check, and the tick is what takes it up.
  rig.clock.advance(std::chrono::seconds(static_cast<int>(EXCLUSIVE_MAX_SEC) + 1));
  EXPECT_EQ(t->deferred_registry_events(), 1u);
  t->tick();
  EXPECT_EQ(t->deferred_registry_events(), 0u);
  EXPECT_TRUE(t->connected_bridges.contains(cid("/dev/hidraw2")));
  t->stop();
}

// A registry hook that runs while stop() goes (held in get_info) or after it
// (the registry calls a copied listener list) leaves the stopped service
// without a monitor, a connection or a running monitor of its own.
TEST(BridgeServiceRegistryHook, HookDuringOrAfterStopInstallsNothing) {
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "hook held in get_info while stop() runs" : "hook called after stop()");
    Rig rig;
    rig.add_bridge("/dev/hidraw1", "AA");
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    // In the second round the gate is open from the start, so the same get_info passes straight
    // through when the hook is called after the stop.
    bool in_info = false, released = !during;
    auto d = rig.deps();
    const auto get_info = d.get_info;
    d.get_info = [&, get_info](const ConnectionPtr& c) {
      std::unique_lock lock(gate_mu);
      in_info = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return released; });
      return get_info(c);
    };
    auto s = std::make_shared<BridgeService>(rig.monitored_options(), d);
    s->startup();
    ASSERT_EQ(rig.listener_count(), 1u);
    const RegistryListener cb = rig.listeners[0];
    std::thread hook;
    if (during) {
      hook = std::thread([&] { (*cb)("CONNECTED", RegistryPathEvent{"/dev/hidraw1", 1}); });
      // This lock ends with the block, before stop() is called; the test only needs to know that
      // the hook is inside get_info by then.
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return in_info; });
    }
    s->stop();
    if (during) {
      {
        // Set under the lock so that the waiting thread cannot check the old value and then miss
        // the notification.
        std::lock_guard lock(gate_mu);
        released = true;
      }
      gate_cv.notify_all();
      hook.join();
    } else {
      (*cb)("CONNECTED", RegistryPathEvent{"/dev/hidraw1", 1});
    }
    EXPECT_TRUE(s->advertisement_monitors.empty());
    EXPECT_TRUE(s->persistent_connections.empty());
    for (const auto& m : rig.monitors) EXPECT_FALSE(m->alive.load()) << "a monitor runs in the stopped service";
    EXPECT_EQ(rig.removed_listeners, 1);
  }
}

// Hooks racing stop(): whatever the interleaving, nothing is left running.
TEST(BridgeServiceRegistryHook, StopRacingHooksLeavesNothingRunning) {
  for (int round = 0; round < 100; ++round) {
    // Each round needs a service of its own, because a stopped service stays stopped and would
    // have nothing left to race with.
    Rig rig;
    rig.add_bridge("/dev/hidraw1", "AA");
    auto s = std::make_shared<BridgeService>(rig.monitored_options(), rig.deps());
    s->startup();
    const RegistryListener cb = rig.listeners.at(0);
    // Keeps the hook thread spinning until the stop is about to begin. Without it the cost of
    // starting the thread would let stop() finish first in many rounds.
    std::atomic<bool> go{false};
    std::thread hook([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 3; ++i) (*cb)("CONNECTED", RegistryPathEvent{"/dev/hidraw1", 1});
    });
    go = true;
    s->stop();
    hook.join();
    ASSERT_TRUE(s->advertisement_monitors.empty()) << "round " << round;
    ASSERT_TRUE(s->persistent_connections.empty()) << "round " << round;
    for (const auto& m : rig.monitors) ASSERT_FALSE(m->alive.load()) << "round " << round;
  }
}

// ---------------------------------------------------------------- monitor installation

TEST(BridgeServiceMonitors, InstallKeepsOneMonitorPerKeyAndPerIdentity) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.plug("/dev/hidraw2");
  auto o = rig.monitored_options(false);
  auto s = rig.make(o);
  auto c1 = std::make_shared<devices::DebugConnection>(rig.devices["/dev/hidraw1"]);
  auto c2 = std::make_shared<devices::DebugConnection>(rig.devices["/dev/hidraw2"]);

  auto m1 = s->_install_adv_monitor("k1", "AA", c1);
  ASSERT_TRUE(m1);
  EXPECT_EQ(s->_install_adv_monitor("k1", "AA", c1), m1);  // alive: the same one

  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  auto m2 = s->_install_adv_monitor("k2", "AA", c2);  // same identity, new key
  ASSERT_TRUE(m2);
  EXPECT_FALSE(s->advertisement_monitors.contains("k1"));
  // The older monitor with the same identity is stopped and its key removed, so one bridge that
  // came back under a new connection does not end up with two readers.
  EXPECT_EQ(rig.monitors[0]->stops, 1);
  EXPECT_TRUE(cap.contains("BRIDGE: replaced stale/duplicate adv monitor for device AA"));

  // "Unknown" identities never count as duplicates.
  ASSERT_TRUE(s->_install_adv_monitor("k3", "Unknown", c1));
  ASSERT_TRUE(s->_install_adv_monitor("k4", "Unknown", c2));
  // k2, k3 and k4: k1 went when k2 took over its identity, while the two unknown ones may be
  // different bridges and both stay.
  EXPECT_EQ(s->advertisement_monitors.size(), 3u);

  // A dead thread is replaced; a failing start leaves the key empty.
  rig.monitors.back()->alive = false;
  // The dead monitor is taken out before its successor starts, so when that start fails the key is
  // left empty and does not point at either of them.
  rig.monitor_fails = true;
  EXPECT_EQ(s->_install_adv_monitor("k4", "Unknown", c2), nullptr);
  EXPECT_FALSE(s->advertisement_monitors.contains("k4"));
  EXPECT_TRUE(cap.contains("Failed to start advertisement monitoring for device Unknown: no thread for you"));

  // The recovery callback handed over reaches the service's last-resort reboot.
  rig.monitor_fails = false;
  auto m5 = std::static_pointer_cast<FakeMonitor>(s->_install_adv_monitor("k5", "EE", c1));
  ASSERT_TRUE(m5);
  rig.reboot_ok = true;
  EXPECT_TRUE(m5->args.recovery_reboot_cb(c1));
}

TEST(BridgeServiceMonitors, RebindPointsConnectionAtRegistryDevice) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  auto s = rig.make();
  auto conn = std::make_shared<devices::DebugConnection>(rig.devices["/dev/hidraw1"]);
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  // The connection already uses the registry's object, so nothing is changed and nothing is
  // logged.
  s->_rebind_to_registry_device(conn);
  EXPECT_FALSE(cap.contains("rebound"));
  rig.plug("/dev/hidraw1");  // a new object for the same path
  rig.unplug("/dev/hidraw1");
  // Plugging the path again made a new device object but listed the path twice, and the unplug
  // removed both listings. This puts one back, so the registry lists the path once, with the new
  // object.
  rig.plugged.push_back("/dev/hidraw1");
  s->_rebind_to_registry_device(conn);
  EXPECT_EQ(conn->hid_device(), rig.devices["/dev/hidraw1"]);
  EXPECT_TRUE(cap.contains("BRIDGE: rebound DebugConnection(/dev/hidraw1) to the registry's current HID handle"));
}

// ---------------------------------------------------------------- ticks and events

TEST(BridgeServiceTick, FirstRunReportsEveryBridgeThenOnlyChanges) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.plug("/dev/hidraw2");
  rig.info["/dev/hidraw1"] = info_for("AA");
  rig.info["/dev/hidraw2"] = info_for("BB");
  rig.stored["/dev/hidraw1"] = settings_of(true, -70);
  rig.stored["/dev/hidraw2"] = settings_of(false, -65);
  auto s = rig.started();
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  // One event per bridge, in plug order. The second event's snapshot already contains both
  // bridges.
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.reasons(0), std::vector<std::string>{"FIRST_RUN"});
  EXPECT_EQ(rig.events[0].second["device_id"], "AA");
  EXPECT_EQ(rig.events[0].second["change"], "CONNECTED");
  EXPECT_EQ(rig.events[0].second["settings"]["rssi_connect_threshold"], -70);
  EXPECT_EQ(rig.events[1].first["connected_bridges"].size(), 2u);
  EXPECT_FALSE(s->first_run());
  EXPECT_EQ(rig.namings["/dev/hidraw1"], 1);
  EXPECT_TRUE(cap.contains("First run completed, subsequent runs will only generate events on changes"));

  // Steady: cache fresh, no exchange, no event.
  cap.clear();
  full_tick(*s);
  EXPECT_EQ(rig.events.size(), 2u);
  // Still the one read of the first tick, which shows that the second tick was answered from the
  // cache.
  EXPECT_EQ(rig.reads["/dev/hidraw1"], 1);
  EXPECT_TRUE(cap.contains("Skipping event generation for AA - no changes detected"));

  // A new bridge.
  rig.add_bridge("/dev/hidraw3", "CC", settings_of(true, -60));
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.reasons(2), std::vector<std::string>{"NEW_CONNECTION"});
  EXPECT_TRUE(rig.console_has("BRIDGE: New connection " + cid("/dev/hidraw3")));

  // Unplugged: DISCONNECTED with the remaining bridges in the snapshot.
  rig.unplug("/dev/hidraw2");
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 4u);
  EXPECT_EQ(rig.events[3].second["change"], "DISCONNECTED");
  EXPECT_EQ(rig.events[3].second["device_id"], "BB");
  EXPECT_EQ(rig.reasons(3), std::vector<std::string>{"DEVICE_DISCONNECTED"});
  // Two of the three bridges remain: the snapshot sent with a disconnect must no longer contain
  // the bridge that left.
  EXPECT_EQ(rig.events[3].first["connected_bridges"].size(), 2u);
  EXPECT_FALSE(s->persistent_connections.contains("/dev/hidraw2"));
  // The bridge's management client goes with it: its sessions hold lock files.
  EXPECT_EQ(rig.dropped_clients, std::vector<std::string>{"/dev/hidraw2"});
}

TEST(BridgeServiceTick, UnreadSettingsWaitAndHookAdoptedBridgesAreDeferred) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA");
  auto s = rig.started();
  full_tick(*s);  // settings unreadable: nothing sent, yet the first run is over
  EXPECT_TRUE(rig.events.empty());
  EXPECT_FALSE(s->first_run());
  rig.stored["/dev/hidraw1"] = settings_of(true, -70);
  // Lets the cached record expire; without this step the settings stored just now would not be
  // read in this tick.
  rig.clock.advance(60s);
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.reasons(0), std::vector<std::string>{"CONNECT_EVENT_DEFERRED"});

  rig.add_bridge("/dev/hidraw2", "BB", settings_of(true, -70));
  // The hook enters the bridge in the table before the tick looks, so the tick sees an existing
  // connection. Its connect event is still owed and goes out with the deferred reason.
  s->_on_registry_event("CONNECTED", "/dev/hidraw2");
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.reasons(1), std::vector<std::string>{"CONNECT_EVENT_DEFERRED"});
  EXPECT_EQ(rig.events[1].second["device_id"], "BB");
  EXPECT_TRUE(cap.contains("Existing connection: " + cid("/dev/hidraw2")));
  EXPECT_FALSE(cap.contains("New connection detected: " + cid("/dev/hidraw2")));
}

TEST(BridgeServiceTick, CacheIsFreshForJustUnderAMinute) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto s = rig.started();
  full_tick(*s);
  // The cached record is used at 59.9 s, and the next 100 ms bring its age to exactly 60.0 s,
  // where it is read again. The computer name is written again with that refresh.
  rig.clock.advance(59900ms);
  full_tick(*s);
  EXPECT_EQ(rig.reads["/dev/hidraw1"], 1);
  rig.clock.advance(100ms);
  full_tick(*s);
  EXPECT_EQ(rig.reads["/dev/hidraw1"], 2);
  EXPECT_EQ(rig.namings["/dev/hidraw1"], 2);
}

TEST(BridgeServiceTick, ChangesOfSettingsAndIdentityAreReported) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.info["/dev/hidraw1"] = info_for("AA", "1.4.15");
  BridgeSettings aux = settings_of(true, -70);
  // The auxiliary switch is only compared for a bridge that supports it, so support is set first
  // and the switch alone is changed later.
  aux.aux_supported = true;
  aux.smartcard_bridge_aux_enabled = false;
  rig.stored["/dev/hidraw1"] = aux;
  auto s = rig.started();
  full_tick(*s);
  // Only the auxiliary switch changes: a settings change.
  aux.smartcard_bridge_aux_enabled = true;
  rig.stored["/dev/hidraw1"] = aux;
  // Past the one-minute cache, as in the steps below; a shorter step would leave the change unread
  // and the expected event would not come.
  rig.clock.advance(61s);
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.reasons(1), std::vector<std::string>{"SETTINGS_CHANGED"});
  // Raw bytes alone are no change.
  aux.raw_settings = "ffff";
  rig.stored["/dev/hidraw1"] = aux;
  rig.clock.advance(61s);
  full_tick(*s);
  EXPECT_EQ(rig.events.size(), 2u);
  rig.info["/dev/hidraw1"] = info_for("AA", "1.4.16");
  rig.clock.advance(61s);
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 3u);
  EXPECT_EQ(rig.reasons(2), std::vector<std::string>{"DEVICE_INFO_CHANGED"});
}

// A known bridge whose information cannot be read (pulled as its record is
// refreshed) keeps its record: its going is still reported under its own identity.
TEST(BridgeServiceTick, AKnownBridgeWhoseInformationFailsKeepsItsIdentity) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.stored["/dev/hidraw1"] = settings_of(true, -70);
  rig.info["/dev/hidraw1"] = info_for("AA", "1.4.16");
  auto s = rig.started();
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 1u);
  rig.info.erase("/dev/hidraw1");
  rig.clock.advance(61s);  // past the record's time to live: read again
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  EXPECT_TRUE(cap.contains("get_info() returned None for " + cid("/dev/hidraw1") +
                           " - keeping its known record (AA) for this step"));
  const auto e = s->connected_bridges.get(cid("/dev/hidraw1"));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->info["device_id"], "AA");
  EXPECT_EQ(rig.events.size(), 1u) << "no change reported for a record that was not read";
  rig.unplug("/dev/hidraw1");
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[1].second["device_id"], "AA");
}

TEST(BridgeServiceTick, MissingOrFailingInformationGivesFallbackIdentity) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  // A Windows-style path, with the backslashes escaped for C++. The part between the first two
  // hash signs is twelve hex digits long, which is what the fallback identity is taken from.
  rig.plug("\\\\?\\hid#vid_1915&pid_520b#0123456789ab#{x}");
  rig.stored["/dev/hidraw1"] = settings_of(true, -70);
  rig.info_error["\\\\?\\hid#vid_1915&pid_520b#0123456789ab#{x}"] = "read failed";
  auto s = rig.started();
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  EXPECT_TRUE(cap.contains("get_info() returned None for " + cid("/dev/hidraw1") + " - using fallback device_id"));
  // Only one event although two bridges are tracked: the second has no stored settings, so its
  // connect event waits.
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].second["device_id"], "Unknown");
  const auto e = s->connected_bridges.get(cid("\\\\?\\hid#vid_1915&pid_520b#0123456789ab#{x}"));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->info["device_id"], "0123456789ab");
  EXPECT_EQ((*e)->info["error"], "read failed");
  // A failed read must not be cached, otherwise the bridge would keep the fallback identity until
  // the entry expired.
  EXPECT_FALSE(s->_connection_meta_cache.contains(cid("\\\\?\\hid#vid_1915&pid_520b#0123456789ab#{x}")));
  EXPECT_EQ(fallback_device_id("x#0123456789AB#y"), "0123456789AB");
  // Eleven digits are one too few, so no identity is taken from the path; the twelve-digit form
  // above is accepted with its letter case unchanged.
  EXPECT_EQ(fallback_device_id("#0123456789A#"), std::nullopt);
}

TEST(BridgeServiceTick, CrashHarvestIsAskedForWhenTheBridgeAnnouncesOne) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.plug("/dev/hidraw2");
  Json a = info_for("AA");
  // Both bridges announce a crash and differ here only in the feature value: 3 contains the bit of
  // value 1 and 2 does not. Only the first one is harvested.
  a["api_features"] = 3;
  a["crash_available"] = true;
  Json b = info_for("BB");
  b["api_features"] = 2;
  b["crash_available"] = true;
  rig.info["/dev/hidraw1"] = a;
  rig.info["/dev/hidraw2"] = b;
  auto s = rig.started();
  full_tick(*s);
  EXPECT_EQ(rig.harvests, std::vector<std::string>{"AA|bridge poll"});
}

// A bridge that leaves while its step runs (its entry taken out by the registry's
// disconnect) ends the step without an error: the unplug is no fault of the step.
TEST(BridgeServiceTick, ABridgeLeavingDuringItsStepEndsTheStepWithoutAnError) {
  struct Case {
    const char* where;
    bool desired;  // the console wants other settings: the step reaches their write
  };
  for (const Case c : {Case{"in the settings callback", true}, Case{"in the event handler", false}}) {
    SCOPED_TRACE(c.where);
    Rig rig;
    rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
    if (c.desired) rig.desired = Json{{"fido_bridge_enabled", false}};
    auto s = rig.started();
    BridgeService* service = s.get();
    // Counts real removals, so the test fails if the hook never ran or found no entry to take out,
    // and does not pass by accident.
    int left = 0;
    rig.during_callbacks = [&] {
      if (service->connected_bridges.pop(cid("/dev/hidraw1"))) ++left;
    };
    lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
    full_tick(*s);
    ASSERT_EQ(left, 1);
    EXPECT_TRUE(cap.contains("Bridge " + cid("/dev/hidraw1") + " left while its step ran"));
    // Warnings and lower levels are allowed; a record at error level would report an ordinary
    // unplug as a fault.
    for (const auto& r : cap.records()) EXPECT_LT(r.level, lg::ERROR) << r.message;
  }
}

TEST(BridgeServiceTick, FailingHandlerReportsAgainOnTheNextTick) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto s = rig.started();
  rig.handler_throws = true;
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  EXPECT_TRUE(cap.contains("Error processing device " + cid("/dev/hidraw1") + ": pipeline down"));
  rig.handler_throws = false;
  // The first tick ended the first run although its event was lost, so the event delivered now
  // carries the deferred reason and not FIRST_RUN.
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.reasons(0), std::vector<std::string>{"CONNECT_EVENT_DEFERRED"});
}

// The hook takes the entry out of the table the main loop's disconnect
// detection reads, so the hook reports the unplug itself, once.
TEST(BridgeServiceRegistryHook, DisconnectedReportsTheBridgeGoneOnceAndNothingForAnUnknownPath) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA");
  auto o = rig.monitored_options();
  auto s = rig.make(o);
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  // The total is taken here so that the checks below count only what the disconnect adds, whatever
  // was sent on adoption.
  const std::size_t before = rig.events.size();
  EXPECT_TRUE(rig.dropped_clients.empty());
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw1");
  ASSERT_EQ(rig.events.size(), before + 1);
  EXPECT_EQ(rig.events.back().second["change"], "DISCONNECTED");
  EXPECT_EQ(rig.events.back().second["device_id"], "AA");
  EXPECT_EQ(rig.dropped_clients, std::vector<std::string>{"/dev/hidraw1"});
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw1");
  s->_on_registry_event("DISCONNECTED", "/dev/hidraw7");
  EXPECT_EQ(rig.events.size(), before + 1);
}

// Between a link recovery's invalidation of the registry handle and the
// registry's next pass the bridge is not listed: a bridge its monitor still
// reads is not taken for unplugged, a pulled one (stale reads) or one whose
// handle is not being renewed is.
TEST(BridgeServiceTick, ABridgeUnlistedWhileItsHandleIsRenewedIsNotReportedGone) {
  struct Case {
    const char* name;
    bool pending;
    std::optional<double> read_age;
    bool reported_gone;
  };
  // Both conditions are needed to keep the bridge: a renewal under way and a fresh read. The age
  // limit itself counts as stale, and no read at all counts as no sign of life.
  const std::vector<Case> cases = {
      {"handle renewed, monitor reading", true, 0.5, false},
      {"handle renewed, reads stale", true, RENEWING_HANDLE_READ_SEC, true},
      {"handle renewed, never read", true, std::nullopt, true},
      {"not renewed, monitor reading", false, 0.5, true},
  };
  const std::string path = "/dev/hidraw1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.add_bridge(path, "AA", settings_of(true, -70));
    // A second bridge keeps the listing from being empty. With only one, its unplug would take the
    // separate path for empty listings, and this rule would not be tested.
    rig.add_bridge("/dev/hidraw2", "BB", settings_of(true, -70));
    auto s = rig.started(rig.monitored_options());
    full_tick(*s);
    ASSERT_EQ(rig.events.size(), 2u);
    ASSERT_TRUE(s->advertisement_monitors.contains(cid(path)));
    for (const auto& m : rig.monitors) m->read_age = c.read_age;
    rig.unplug(path);
    if (c.pending) rig.pending = {path};
    lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
    full_tick(*s);
    std::size_t gone = 0;
    // The first two events are the connects of the first tick, so counting begins at index 2. The
    // comparison adds 1 for each disconnect and 0 otherwise.
    for (std::size_t i = 2; i < rig.events.size(); ++i) gone += rig.events[i].second["change"] == "DISCONNECTED";
    EXPECT_EQ(gone, c.reported_gone ? 1u : 0u);
    EXPECT_EQ(s->connected_bridges.contains(cid(path)), !c.reported_gone);
    EXPECT_EQ(cap.contains("BRIDGE: AA (ID: " + cid(path) + ") is not listed while the registry renews its handle"),
              !c.reported_gone);
    if (!c.reported_gone) {
      // The registry's pass lists it again: nothing more is said of it.
      rig.pending.clear();
      rig.plug(path);
      s->_on_registry_event("CONNECTED", path);
      full_tick(*s);
      EXPECT_EQ(rig.events.size(), 2u);
    }
  }
}

// A monitor's link recovery invalidates the bridge's registry handle and the
// registry reports the path CONNECTED again, with no DISCONNECTED between:
// the same bridge still plugged, whose connect was reported once per plug.
TEST(BridgeServiceRegistryHook, ARearmedConnectOfATrackedBridgeIsReportedOncePerPlug) {
  struct Case {
    const char* name;
    bool adopted_by_hook;        // else first seen by the main loop's first tick
    bool settings_at_first;      // else read only after the re-armed connect
    bool unplugged_between;      // a DISCONNECTED before the connect
    const char* next_id;         // the identity read at the connect; "" when the read fails
    std::vector<std::string> after;  // change|reason|id of the events after the re-armed connect
  };
  // The rule is one connect report per plug. A repeated connect adds nothing, unless the first
  // report was never sent, the bridge was unplugged in between, or another identity is read on the
  // same path.
  const std::vector<Case> cases = {
      {"hook-adopted, reported", true, true, false, "AA", {}},
      {"main-loop reported", false, true, false, "AA", {}},
      {"information fails at the connect", true, true, false, "", {}},
      {"first connect never sent", true, false, false, "AA", {"CONNECTED|CONNECT_EVENT_DEFERRED|AA"}},
      {"unplugged and plugged again", true, true, true, "AA",
       {"DISCONNECTED|DEVICE_DISCONNECTED|AA", "CONNECTED|CONNECT_EVENT_DEFERRED|AA"}},
      {"another bridge on the path", true, true, false, "BB", {"CONNECTED|CONNECT_EVENT_DEFERRED|BB"}},
  };
  const std::string path = "/dev/hidraw1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.add_bridge(path, "AA", settings_of(true, -70));
    if (!c.settings_at_first) rig.stored.erase(path);
    auto s = rig.started();
    if (c.adopted_by_hook) s->_on_registry_event("CONNECTED", path);
    full_tick(*s);
    ASSERT_EQ(rig.events.size(), c.settings_at_first ? 1u : 0u);
    const std::size_t before = rig.events.size();

    if (c.unplugged_between) s->_on_registry_event("DISCONNECTED", path);
    {
      // The registry's fresh handle for the same path.
      std::lock_guard lock(rig.mu);
      // Replaces the device object only. The path stays in the listing throughout, so the service
      // sees a new handle and not an unplug.
      rig.devices[path] = make_stub_registry_device(path);
    }
    if (*c.next_id)
      rig.info[path] = info_for(c.next_id);
    else
      rig.info_error[path] = "bridge busy";
    s->_on_registry_event("CONNECTED", path);
    ASSERT_EQ(s->connected_bridges.size(), 1u);
    EXPECT_EQ((*s->connected_bridges.get(cid(path)))->info.value("device_id", "Unknown"),
              *c.next_id ? c.next_id : "AA")
        << "a failed read keeps the tracked identity";
    // The failure lasts only for the hook's own read, so the ticks below can read the bridge again
    // and would report it if the service took it for a new one.
    rig.info_error.clear();
    rig.info[path] = info_for(*c.next_id ? c.next_id : "AA");
    rig.stored[path] = settings_of(true, -70);
    // Several ticks with fresh reads, so that a report sent twice or one tick late shows up too.
    for (int i = 0; i < 3; ++i) {
      rig.clock.advance(61s);  // past the information cache: every tick reads the bridge
      full_tick(*s);
    }
    std::vector<std::string> after;
    for (std::size_t i = before; i < rig.events.size(); ++i) {
      const Json& e = rig.events[i].second;
      // Flattened to a string such as CONNECTED|CONNECT_EVENT_DEFERRED|AA, so that one vector
      // comparison checks number, order and content. Only the first reason is used.
      after.push_back(e["change"].get<std::string>() + "|" + e["reason"].at(0).get<std::string>() + "|" +
                      e["device_id"].get<std::string>());
    }
    EXPECT_EQ(after, c.after);
  }
}

TEST(BridgeServiceTick, EmptyOrFailedEnumerations) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto o = rig.monitored_options();
  auto s = rig.started(o);
  full_tick(*s);
  ASSERT_EQ(rig.monitors.size(), 1u);  // late init at the end of the first tick
  // A read five seconds ago makes the monitor live, which is stronger evidence than a listing
  // without the bridge.
  rig.monitors[0]->read_age = 5.0;

  // Gone from the listing while its monitor reads: kept, the tick restarts after a pause.
  rig.unplug("/dev/hidraw1");
  rig.ctap.push_back({"/dev/hidraw5", 0x1915, 0x520B});
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  // The tick breaks off before disconnect detection, counts one blind listing and pauses for ten
  // sleeps, leaving the table and the connection in place.
  EXPECT_FALSE(s->tick());
  EXPECT_EQ(s->blind_enum_ticks(), 1);
  EXPECT_TRUE(cap.contains("BRIDGE: list_devices empty; 1/1 cached bridge(s) have live monitor"));
  EXPECT_EQ(s->connected_bridges.size(), 1u);
  EXPECT_TRUE(s->persistent_connections.contains("/dev/hidraw1"));
  EXPECT_EQ(rig.sleeper.sleeps().size(), 10u);

  // Not live any more: removed and reported, the emptied map warned about.
  rig.monitors[0]->read_age = 60.0;
  EXPECT_TRUE(s->tick());
  EXPECT_EQ(s->blind_enum_ticks(), 2);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[1].second["change"], "DISCONNECTED");
  EXPECT_TRUE(cap.contains("BRIDGE: connected_bridges is now EMPTY (was 1) after main-loop disconnect detection"));

  // Listing fails: every tracked bridge is reported gone.
  rig.plug("/dev/hidraw1");
  full_tick(*s);
  EXPECT_EQ(s->blind_enum_ticks(), 0);
  // A failing listing is handled like an empty one. No read age has been set on a monitor made
  // since the replug, so none counts as live and nothing holds the bridge back.
  rig.list_throws = true;
  full_tick(*s);
  EXPECT_TRUE(cap.contains("Error listing devices: enumeration failed"));
  EXPECT_EQ(rig.events.back().second["change"], "DISCONNECTED");
  EXPECT_TRUE(s->connected_bridges.empty());
}

TEST(BridgeServiceTick, ExclusivePeriodHoldsTrackedBridges) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.stored["/dev/hidraw1"] = settings_of(true, -70);
  auto s = rig.started();
  s->begin_exclusive();
  // The exclusive period is already open, but there is no tracked bridge to protect, so the tick
  // goes on and adopts the one listed.
  EXPECT_TRUE(s->tick());  // nothing tracked: the tick runs
  EXPECT_EQ(s->connected_bridges.size(), 1u);
  rig.unplug("/dev/hidraw1");
  const auto events_before = rig.events.size();
  // Now a bridge is tracked, so the tick is refused and the unplug goes unnoticed; a bridge that
  // vanishes during an exclusive operation must not be reported gone.
  EXPECT_FALSE(s->tick());
  EXPECT_EQ(s->connected_bridges.size(), 1u);
  EXPECT_EQ(rig.events.size(), events_before);
}

TEST(BridgeServiceTick, AdvertisementsNoLongerNeededStopAllMonitors) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA");
  auto o = rig.monitored_options(false);
  auto s = rig.started(o);
  // The predicate reads this variable by reference, so changing it later changes the answer on the
  // following tick without installing a new predicate.
  bool need = true;
  s->set_adv_read_needed([&] { return need; });
  full_tick(*s);
  ASSERT_EQ(s->advertisement_monitors.size(), 1u);
  need = false;
  full_tick(*s);
  EXPECT_TRUE(s->advertisement_monitors.empty());
  EXPECT_EQ(rig.monitors[0]->stops, 1);
}

// ---------------------------------------------------------------- desired settings

struct SettingsRig : Rig {
  SettingsRig() {
    // The values to compare with in the tests below: FIDO on, connect -70, disconnect -90, fast
    // connect -50, and no auxiliary support.
    add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  }
};

TEST(BridgeServiceSettings, WriteThatTakesEffectIsReportedAndCached) {
  SettingsRig rig;
  auto s = rig.started();
  // Gets the FIRST_RUN event out of the way, so in these tests the first event caused by a
  // settings change is at index 1.
  full_tick(*s);
  rig.desired = Json{{"rssi_connect_threshold", -55}, {"smartcard_bridge_aux_enabled", true}};
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 1);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.reasons(1), std::vector<std::string>{"SETTINGS_APPLIED"});
  EXPECT_EQ(rig.events[1].second["settings"]["rssi_connect_threshold"], -55);
  EXPECT_TRUE(cap.contains("  Desired: {'rssi_connect_threshold': -55}"));  // no aux support: not managed
  // The read-back is cached: the next tick matches without a read.
  const int reads = rig.reads["/dev/hidraw1"];
  cap.clear();
  full_tick(*s);
  EXPECT_EQ(rig.reads["/dev/hidraw1"], reads);
  EXPECT_TRUE(cap.contains("Bridge settings for AA already match desired — no write needed"));
  EXPECT_EQ(rig.events.size(), 2u);
}

TEST(BridgeServiceSettings, ValuesNotKeptAreHeldBackForAnHour) {
  SettingsRig rig;
  rig.ignores["/dev/hidraw1"] = {"rssi_connect_threshold"};
  auto s = rig.started();
  full_tick(*s);
  // The bridge keeps the FIDO value and ignores the threshold, so one write has two outcomes: the
  // kept part is reported as applied, and the other is warned about and held back.
  rig.desired = Json{{"rssi_connect_threshold", -55}, {"fido_bridge_enabled", false}};
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  full_tick(*s);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 1);
  EXPECT_TRUE(cap.contains("Bridge AA did not keep {'rssi_connect_threshold': -55} (reads back "
                           "{'rssi_connect_threshold': -70}); not rewriting it until the setting changes"));
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.reasons(1), std::vector<std::string>{"SETTINGS_APPLIED"});  // fido was kept
  cap.clear();
  // Five steps of 61 s are 305 s. Each tick reads the bridge again and still finds -70, but the
  // hour has not passed and the write is not repeated.
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance(61s);
    full_tick(*s);
  }
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 1);
  EXPECT_FALSE(cap.contains("did not keep"));
  // Takes the time since the write past an hour, which allows one more try. It fails in the same
  // way and is not warned about a second time.
  rig.clock.advance(3600s);
  full_tick(*s);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 2);  // one retry an hour
  EXPECT_FALSE(cap.contains("did not keep"));  // the same pairs: warned once
  EXPECT_EQ(rig.events.size(), 2u);  // nothing took effect
  // Being held back applies to one value of a key. Asking for -56 instead of -55 is a new request
  // and does not wait for the hour.
  rig.desired = Json{{"rssi_connect_threshold", -56}, {"fido_bridge_enabled", false}};
  full_tick(*s);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 3);  // a new desired value is written at once
}

TEST(BridgeServiceSettings, RefusalsFailuresAndErrors) {
  SettingsRig rig;
  auto s = rig.started();
  full_tick(*s);
  rig.desired = Json{{"rssi_connect_threshold", "loud"}};
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  // The refused value is seen on three ticks but logged once, and it never leads to a write.
  for (int i = 0; i < 3; ++i) full_tick(*s);
  std::size_t refusals = 0;
  for (const auto& m : cap.messages())
    if (m.find("Bridge AA: desired setting refused - ") == 0) ++refusals;
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 0);

  rig.desired = Json{{"harvest_advertisements", true}};  // no device key: nothing at all
  full_tick(*s);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 0);

  rig.desired = Json{{"rssi_connect_threshold", -40}};
  // A write that reports failure is tried again on the next tick, so two ticks give two attempts.
  // This differs from a value that was accepted but not kept, which waits.
  rig.write_fails = true;
  cap.clear();
  full_tick(*s);
  full_tick(*s);
  EXPECT_EQ(rig.writes["/dev/hidraw1"], 2);
  EXPECT_TRUE(cap.contains("Failed to apply settings to AA"));

  rig.desired_throws = true;
  cap.clear();
  full_tick(*s);
  EXPECT_TRUE(cap.contains("Error applying settings from callback: settings gone"));
}

TEST(BridgeServiceSettings, ReportSyncWhenLastReportedDiffers) {
  SettingsRig rig;
  auto s = rig.started();
  full_tick(*s);
  // The last report no longer matches what the bridge holds.
  s->connected_bridges.update(cid("/dev/hidraw1"), [](const BridgeEntryPtr& old) {
    auto e = std::make_shared<BridgeEntry>(*old);
    // The bridge holds -70, so a last report of -80 makes the service send the true values once.
    // The tick after that must be silent, because the report matches again.
    e->last_reported_settings = settings_of(true, -80);
    return BridgeEntryPtr(e);
  });
  full_tick(*s);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.reasons(1), std::vector<std::string>{"REPORT_SYNC"});
  full_tick(*s);
  EXPECT_EQ(rig.events.size(), 2u);
}

// ---------------------------------------------------------------- wake and soft reset

TEST(BridgeServiceWake, SoftResetForgetsEverythingAndArmsTheWatchdog) {
  Rig rig;
  rig.add_bridge("/dev/hidraw1", "AA", settings_of(true, -70));
  auto o = rig.monitored_options();
  auto s = rig.started(o);
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  full_tick(*s);
  ASSERT_EQ(s->advertisement_monitors.size(), 1u);
  rig.monitors[0]->fail_stop = true;
  // Only sets a flag; the reset itself happens at the start of the next tick.
  s->set_wake_event();
  full_tick(*s);  // the wake is handled first; the same tick rediscovers
  EXPECT_TRUE(rig.console_has(
      "BRIDGE: soft reset triggered by wake event (closing 1 cached connection(s), 1 adv monitor(s))"));
  EXPECT_TRUE(rig.console_has("BRIDGE: soft reset complete; next tick will rediscover bridges"));
  EXPECT_GE(rig.closes["/dev/hidraw1"], 1);
  EXPECT_EQ(rig.invalidated, std::vector<std::string>{"/dev/hidraw1"});
  // The mapping from path to connection id is not restored although the bridge is back: the hook
  // filled it, and this tick found the bridge without the hook.
  EXPECT_FALSE(s->path_to_connection_id.contains("/dev/hidraw1"));
  ASSERT_EQ(rig.events.size(), 2u);
  // The reset puts the service back in its first run, so a bridge known before is announced again
  // in full.
  EXPECT_EQ(rig.reasons(1), std::vector<std::string>{"FIRST_RUN"});
  EXPECT_FALSE(s->awaiting_rediscovery_since().has_value());  // rediscovered in the same tick

  // With nothing known the watchdog is disarmed.
  Rig empty;
  auto e = empty.make();
  e->_arm_rediscovery_watchdog("test");
  e->_soft_reset_hid_state("manual");
  EXPECT_FALSE(e->awaiting_rediscovery_since().has_value());
  EXPECT_TRUE(e->first_run());
  EXPECT_TRUE(empty.console_has("BRIDGE: soft reset triggered by manual (closing 0 cached connection(s), 0 adv monitor(s))"));
}

TEST(BridgeServiceWake, PowerWatcherFlagsResumeOnlyAndStartsOnce) {
  Rig rig;
  auto s = rig.make();
  std::thread t([&] { s->run(); });
  ASSERT_TRUE(wait_until([&] { return rig.console_has("BRIDGE: power-event watcher running"); }));
  // The suspend, the empty result and the failure come before the resume, so the wake line proves
  // that the watcher got past all three and still listens.
  rig.power->push({platform::POWER_EVENT_ENTERING_SUSPEND});
  rig.power->push({std::nullopt});
  rig.power->push_failure("bus gone");
  rig.power->push({platform::POWER_EVENT_RESUMED});
  ASSERT_TRUE(wait_until(
      [&] { return rig.console_has("BRIDGE: wake detected (Win32_PowerManagementEvent.EventType=7); flagging soft reset"); }));
  EXPECT_TRUE(rig.console_has("BRIDGE: power-event watcher iteration failed: bus gone; retrying in 5s"));
  s->_start_power_event_watcher();  // a second start does nothing
  s->stop();
  t.join();
  EXPECT_TRUE(rig.console_has("BRIDGE: power-event watcher exiting"));
  // Counts the start-up line, because a second watcher would print it again; the repeated start
  // above must leave the count at one.
  std::size_t running = 0;
  for (const auto& l : rig.console_lines)
    if (l == "BRIDGE: power-event watcher running") ++running;
  EXPECT_EQ(running, 1u);
}

TEST(BridgeServiceWake, WatcherInitFailureAndDeviceChangeWatcher) {
  Rig rig;
  rig.power_open_fails = true;
  auto s = rig.make();
  std::thread t([&] { s->run(); });
  ASSERT_TRUE(wait_until([&] { return rig.console_has("BRIDGE: power-event watcher exiting"); }));
  EXPECT_TRUE(rig.console_has("BRIDGE: power-event watcher init failed: no bus"));
  s->stop();
  t.join();

  Rig rig2;
  // Held by the test and forwarded to the service, so an event can be pushed after the watcher has
  // opened its source.
  auto events = std::make_shared<platform::FakeUsbDeviceEvents>();
  auto d = rig2.deps();
  d.open_usb_device_events = [events] { return platform::forwarding_source(events); };
  BridgeService s2(rig2.options(), d);
  std::thread t2([&] { s2.run(); });
  ASSERT_TRUE(wait_until([&] { return s2.power_watcher_started(); }));
  s2._start_device_change_watcher();
  events->push({"add", "USB\\VID_1915&PID_520B\\ABC"});
  ASSERT_TRUE(wait_until([&] {
    return rig2.console_has("BRIDGE: VID_1915 PnP event (add) for USB\\VID_1915&PID_520B\\ABC; flagging soft reset");
  }));
  EXPECT_TRUE(rig2.console_has("BRIDGE: VID_1915 PnP event (add) for USB\\VID_1915&PID_520B\\ABC; flagging soft reset"));
  s2.stop();
  t2.join();
}

TEST(BridgeServiceWake, CtapProbe) {
  Rig rig;
  auto s = rig.make();
  EXPECT_FALSE(s->_bridge_ctap_descriptor_present());
  // The right vendor with a product id that differs by one: both must match, and only the 520B
  // entry added next makes the probe say yes.
  rig.ctap.push_back({"/dev/hidraw4", 0x1915, 0x520C});
  EXPECT_FALSE(s->_bridge_ctap_descriptor_present());
  rig.ctap.push_back({"/dev/hidraw5", 0x1915, 0x520B});
  EXPECT_TRUE(s->_bridge_ctap_descriptor_present());
  auto d = rig.deps();
  // A failing listing counts as no descriptor found and does not reach the caller as an exception.
  d.list_ctap_descriptors = []() -> std::vector<devices::fido_hid::HidDescriptor> { throw std::runtime_error("x"); };
  BridgeService failing(rig.options(), d);
  EXPECT_FALSE(failing._bridge_ctap_descriptor_present());
}

// ---------------------------------------------------------------- last resort

TEST(BridgeServiceRecovery, CrashRebootIsSwitchedThrottledGatedAndTargetsTheFailingBridge) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.plug("/dev/hidraw2");
  auto s = rig.make();
  auto conn2 = std::make_shared<devices::DebugConnection>(rig.devices["/dev/hidraw2"]);

  s->recovery_crash_reboot_enabled = false;
  EXPECT_FALSE(s->_maybe_crash_reboot_bridge(conn2));
  EXPECT_TRUE(rig.reboots.empty());
  s->recovery_crash_reboot_enabled = true;

  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  s->begin_exclusive();
  EXPECT_FALSE(s->_maybe_crash_reboot_bridge(conn2));
  EXPECT_TRUE(cap.contains("BRIDGE: skipping last-resort crash-reboot — bridge-exclusive op (fw push) active"));
  s->end_exclusive();

  rig.reboot_ok = true;
  // Follows the refusal directly with no time in between: a refused call must not start the
  // throttle, or a needed reboot would be delayed by a minute.
  EXPECT_TRUE(s->_maybe_crash_reboot_bridge(conn2));  // not throttled by the refusal
  ASSERT_EQ(rig.reboots.size(), 1u);
  EXPECT_EQ(rig.reboots[0].target_path, "/dev/hidraw2");  // the failing bridge, not the first listed

  // At 59 s after the reboot the next try is refused, and at 60 s it is allowed, as the call below
  // shows.
  rig.clock.advance(59s);
  EXPECT_FALSE(s->_maybe_crash_reboot_bridge(conn2));
  EXPECT_EQ(rig.reboots.size(), 1u);
  rig.clock.advance(1s);
  rig.reboot_ok = false;
  rig.wedged = {"USB\\VID_1915&PID_520B\\X"};
  // Without a connection there is no target for a reboot, yet the call succeeds because one wedged
  // bridge was reset over USB. The reboot list stays at one entry.
  EXPECT_TRUE(s->_maybe_crash_reboot_bridge(nullptr));  // USB escalation of the wedged bridges only
  EXPECT_EQ(rig.reboots.size(), 1u);  // no reboot without a known bridge
  rig.clock.advance(60s);
  rig.wedged.clear();
  EXPECT_FALSE(s->_maybe_crash_reboot_bridge(conn2));

  // A FIDO ceremony refuses too.
  rig.clock.advance(60s);
  s->set_webauthn_monitor([] { return true; });
  cap.clear();
  EXPECT_FALSE(s->_maybe_crash_reboot_bridge(conn2));
  EXPECT_TRUE(cap.contains("WebAuthN/FIDO ceremony in progress"));
}

// A connection without a known device path (no HID device, or none at all)
// never reboots a bridge: the reboot would take the first one listed, which
// may be another bridge than the failing one.
TEST(BridgeServiceRecovery, CrashRebootWithoutAKnownPathIsRefusedAndLogged) {
  Rig rig;
  rig.plug("/dev/hidraw1");
  rig.plug("/dev/hidraw2");
  // A reboot would succeed if it were tried, so the false result and the empty list prove that it
  // was refused.
  rig.reboot_ok = true;
  const std::vector<std::pair<std::string, ConnectionPtr>> cases = {
      {"connection without a HID device", std::make_shared<devices::DebugConnection>(nullptr)},
      {"no connection", nullptr},
  };
  for (const auto& [name, conn] : cases) {
    SCOPED_TRACE(name);
    // A new service for each case: the clock does not move, so a throttle left by the first case
    // could refuse the second for the wrong reason.
    auto s = rig.make();
    lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
    EXPECT_FALSE(s->_maybe_crash_reboot_bridge(conn));
    EXPECT_TRUE(rig.reboots.empty()) << "a bridge was rebooted without knowing which one failed";
    EXPECT_TRUE(cap.contains("refusing last-resort crash-reboot of")) << name;
    EXPECT_TRUE(cap.contains("its device path is unknown")) << name;
  }
}

TEST(BridgeServiceRecovery, LiveMonitorTest) {
  Rig rig;
  auto s = rig.make();
  EXPECT_FALSE(s->_bridge_has_live_monitor("k"));
  s->begin_exclusive();
  EXPECT_FALSE(s->_bridge_has_live_monitor("k"));
  auto m = std::make_shared<FakeMonitor>("AA");
  // Placed in the table without being started and without a read. During an exclusive period the
  // entry alone counts as live; once the period ends, the same entry does not.
  s->advertisement_monitors.put("k", m);
  EXPECT_TRUE(s->_bridge_has_live_monitor("k"));
  s->end_exclusive();
  EXPECT_FALSE(s->_bridge_has_live_monitor("k"));  // never read
  // A read 59 s old is live and one 60 s old is not. A monitor in recovery counts as live whatever
  // its age, because it cannot read while it restores the link.
  m->read_age = 59.0;
  EXPECT_TRUE(s->_bridge_has_live_monitor("k"));
  m->read_age = 60.0;
  EXPECT_FALSE(s->_bridge_has_live_monitor("k"));
  m->recovering = true;
  EXPECT_TRUE(s->_bridge_has_live_monitor("k"));
}

TEST(BridgeServiceRecovery, WatchdogGraceThrottleAndAttemptLimit) {
  Rig rig;
  auto s = rig.make();
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  s->_arm_rediscovery_watchdog("registry DISCONNECTED");
  const auto armed = s->awaiting_rediscovery_since();
  rig.clock.advance(1s);
  // Arming again must not move the start time, or repeated disconnects could put the
  // re-enumeration off without end.
  s->_arm_rediscovery_watchdog("again");
  EXPECT_EQ(s->awaiting_rediscovery_since(), armed);
  s->_maybe_reenumerate_after_reset();
  EXPECT_EQ(rig.reenums, 0);  // in grace
  // Ten seconds after arming the grace is over and the first attempt runs. The next check, 29 s
  // after it, is still too early.
  rig.clock.advance(9s);
  s->_maybe_reenumerate_after_reset();
  EXPECT_EQ(rig.reenums, 1);
  EXPECT_TRUE(cap.contains("forced PnP re-enumeration of 1 Talvenor bridge devnode(s) (attempt 1/3)"));
  rig.clock.advance(29s);
  s->_maybe_reenumerate_after_reset();
  EXPECT_EQ(rig.reenums, 1);
  rig.reenum_result = 0;
  // The four steps fall at 69, 99, 129 and 159 s after arming. The first two use attempts 2 and 3,
  // and the others find the limit reached, so the total stays at 3 although no device node was
  // found.
  for (int i = 0; i < 4; ++i) {
    rig.clock.advance(30s);
    s->_maybe_reenumerate_after_reset();
  }
  EXPECT_EQ(rig.reenums, 3);
  EXPECT_TRUE(cap.contains("found no present Talvenor bridge devnode (attempt 3/3)"));
  // Any bridge back disarms it.
  rig.plug("/dev/hidraw1");
  s->_on_registry_event("CONNECTED", "/dev/hidraw1");
  s->_maybe_reenumerate_after_reset();
  EXPECT_FALSE(s->awaiting_rediscovery_since().has_value());
  EXPECT_TRUE(cap.contains("BRIDGE: bridge rediscovered after soft reset; clearing re-enumeration watchdog"));
}

// ---------------------------------------------------------------- shared table

TEST(BridgeServiceTable, SnapshotsKeepInsertionOrderUnderConcurrentChanges) {
  std::mutex mu;
  // The map locks a mutex owned by the caller, which allows several tables to share one lock.
  SharedOrderedMap<int> map(mu);
  map.put("b", 1);
  map.put("a", 2);
  map.put("b", 3);  // replaced in place
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"b", "a"}));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer only touches keys k0 to k6; for i = 0 it puts k0 and pops k3. The entries b and a
    // were put first and are never removed, so each snapshot must begin with them while the rest
    // changes.
    for (int i = 0; i < 2000; ++i) {
      map.put("k" + std::to_string(i % 7), i);
      map.pop("k" + std::to_string((i + 3) % 7));
    }
    done = true;
  });
  while (!done) {
    const auto items = map.items();
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items[0].first, "b");
    EXPECT_EQ(items[1].first, "a");
  }
  writer.join();
}

// ---------------------------------------------------------------- demo handlers

TEST(BridgeServiceDemo, EventBlockAndAdvertisementLine) {
  lg::ScopedCapture cap{BRIDGE_SERVICE_LOGGER};
  // Both objects lack the usual keys: the change and the device id fall back to unknown values,
  // and the empty list is counted as 0.
  demo_event_handler(Json{{"connected_bridges", Json::array()}}, Json::object());
  auto m = cap.messages();
  ASSERT_GE(m.size(), 6u);
  EXPECT_EQ(m[0], "============ BRIDGE EVENT: UNKNOWN ============");
  EXPECT_EQ(m[1], "Device ID: Unknown");
  EXPECT_EQ(m[2], "Event details:");
  EXPECT_EQ(m[5], "Connected bridges: 0");
  EXPECT_EQ(m.back(), std::string(48, '='));

  cap.clear();
  const Json state = {{"connected_bridges",
                       Json::array({Json{{"device_id", "AA"},
                                         {"settings",
                                          {{"fido_bridge_enabled", 0},
                                           {"smartcard_bridge_enabled", true},
                                           {"rssi_connect_threshold", -70},
                                           {"rssi_disconnect_threshold", -90},
                                           {"rssi_fastconnect_threshold", -50}}}},
                                    Json{{"device_id", "BB"}, {"settings", nullptr}}})}};
  demo_event_handler(state, Json{{"change", "CONNECTED"}, {"reason", {"NEW_CONNECTION", "FIRST_RUN"}}});
  m = cap.messages();
  EXPECT_EQ(m[2], "Reason: NEW_CONNECTION, FIRST_RUN");
  EXPECT_TRUE(cap.contains("  Bridge 1: AA"));
  EXPECT_TRUE(cap.contains("    FIDO Bridge: Disabled"));
  EXPECT_TRUE(cap.contains("    Smartcard Bridge: Enabled"));
  EXPECT_TRUE(cap.contains("    RSSI Disconnect Threshold: -90 dBm"));
  // A bridge with null settings gets its name line and no settings lines, so it is the last line
  // before the closing rule.
  EXPECT_EQ(m[m.size() - 2], "  Bridge 2: BB");

  cap.clear();
  // The empty name is passed over for the short name. No device id and no signal strength are
  // given either, so the line shows Unknown in the brackets and N/A before the unit.
  demo_advertisement_handler(Json{{"device_name", ""}, {"device_short_name", "ZR1"}, {"mac_address", "AA:BB"}});
  demo_advertisement_handler(Json::object());
  m = cap.messages();
  EXPECT_EQ(m[0], "BLE ADV [Unknown]: ZR1 (AA:BB) RSSI: N/AdBm");
  EXPECT_EQ(m[1], "BLE ADV [Unknown]: Unknown (Unknown) RSSI: N/AdBm");
}

}  // namespace
}  // namespace talvenor::bridge
