#include "bridge/bridge_device_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_device_registry_fake.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/utf8.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
namespace hid = platform::hid;
namespace lg = core::logging;
using devices::HidDebugFake;
using devices::HidDebugFakeOptions;
using platform::utf8::from_latin1;

// Waits in real time (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// True when another thread can take the registry's lock within 3 s: the
// caller does not hold it across what it is doing.
bool lock_free_elsewhere(BridgeDeviceRegistry& reg) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    (void)reg.get_state();
    std::lock_guard g(mu);
    done = true;
    cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock l(mu);
    ok = cv.wait_for(l, 3s, [&] { return done; });
  }
  t.join();
  return ok;
}

struct Event {
  std::string name;
  RegistryPayload payload;
  std::string path() const { return std::get<RegistryPathEvent>(payload).device_path; }
  std::size_t count() const {
    if (const auto* s = std::get_if<RegistryState>(&payload)) return s->count;
    return std::get<RegistryPathEvent>(payload).count;
  }
};

// Collects every event; the STATE events mark completed passes.
class Recorder {
 public:
  RegistryListener listener() {
    return make_registry_listener([this](const std::string& evt, const RegistryPayload& payload) {
      if (on_event) on_event(evt, payload);
      std::lock_guard g(mu_);
      events_.push_back({evt, payload});
    });
  }
  std::vector<Event> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // Event names after the first `from` events.
  std::vector<std::string> names(std::size_t from = 0) const {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < events_.size(); ++i) out.push_back(events_[i].name);
    return out;
  }
  std::size_t size() const {
    std::lock_guard g(mu_);
    return events_.size();
  }
  std::size_t states() const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == "STATE";
    return n;
  }
  void clear() {
    std::lock_guard g(mu_);
    events_.clear();
  }
  std::function<void(const std::string&, const RegistryPayload&)> on_event;  // set before start

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

// Registry over the virtual bus with scripted debug-HID bridges; the waits
// between passes run on a fake clock the test advances.
class RegistryTest : public ::testing::Test {
 protected:
  HidDebugFake& plug(const std::string& serial = "TALVENOR_DEBUG") {
    HidDebugFakeOptions o;
    o.serial_number = serial;
    o.v2_bridge = false;
    bridges_.push_back(std::make_unique<HidDebugFake>(bus_, o));
    return *bridges_.back();
  }

  RegistryDevices list_bus() {
    ++listings_;
    RegistryDevices out;
    auto listing = devices::list_devices(bus_);
    while (auto d = listing.next()) out.emplace_back(std::move(d));
    return out;
  }

  BridgeDeviceRegistry& make(BridgeDeviceRegistryOptions o = {}) {
    o.clock = &clock_;
    if (!o.list_devices) o.list_devices = [this] { return list_bus(); };
    reg_ = std::make_unique<BridgeDeviceRegistry>(std::move(o));
    reg_->add_listener(rec_.listener());
    return *reg_;
  }

  // Starts the registry and waits for its first pass.
  void start_and_first_pass() {
    reg_->start();
    ASSERT_TRUE(eventually([&] { return rec_.states() >= 1; }));
  }

  // Exactly one more pass: once the thread waits after the last STATE seen,
  // one interval passes on the fake clock.
  void one_pass() {
    const auto seen = rec_.states();
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(2s);
    ASSERT_TRUE(eventually([&] { return rec_.states() >= seen + 1; }));
  }

  lg::ScopedCapture log_{BRIDGE_DEVICE_REGISTRY_LOGGER, lg::INFO};
  core::FakeClock clock_;
  hid::VirtualHidBus bus_;
  std::vector<std::unique_ptr<HidDebugFake>> bridges_;
  std::atomic<int> listings_{0};
  Recorder rec_;
  std::unique_ptr<BridgeDeviceRegistry> reg_;  // last: ends its thread before the rest goes
};

TEST_F(RegistryTest, FirstPassReportsPluggedBridgeThenStateAndHoldsOneConnection) {
  auto& bridge = plug();
  auto& reg = make();
  start_and_first_pass();

  const auto events = rec_.events();
  ASSERT_EQ(rec_.names(), (std::vector<std::string>{"CONNECTED", "STATE"}));
  EXPECT_EQ(events[0].path(), bridge.path());
  EXPECT_EQ(events[0].count(), 1u);
  const auto& state = std::get<RegistryState>(events[1].payload);
  ASSERT_EQ(state.count, 1u);
  EXPECT_EQ(state.devices[0].device_path, bridge.path());
  EXPECT_EQ(state.devices[0].repr, "CtapHidDevice(" + bridge.path() + ")");

  const auto held = reg.list_devices();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->descriptor().path, bridge.path());
  EXPECT_EQ(bridge.device()->open_connections(), 1u);
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry started"));
  EXPECT_TRUE(log_.contains("Bridge connected: " + bridge.path()));

  const auto history = reg.get_event_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].dump(), nlohmann::ordered_json({{"event", "CONNECTED"},
                                                       {"device_path", bridge.path()},
                                                       {"count_after", 1},
                                                       {"timestamp", clock_.time()}})
                                   .dump());
}

TEST_F(RegistryTest, WithoutBridgesEveryPassSendsAnEmptyStateThatStaysOutOfTheRing) {
  auto& reg = make();
  start_and_first_pass();
  one_pass();
  ASSERT_EQ(rec_.names(), (std::vector<std::string>{"STATE", "STATE"}));
  for (const auto& e : rec_.events()) {
    const auto& s = std::get<RegistryState>(e.payload);
    EXPECT_EQ(s.count, 0u);
    EXPECT_TRUE(s.devices.empty());
  }
  EXPECT_TRUE(reg.get_event_history().empty());
}

TEST_F(RegistryTest, BridgeListedAgainSendsNothingAndKeepsTheHeldObject) {
  auto& bridge = plug();
  auto& reg = make();
  start_and_first_pass();
  const auto before = reg.list_devices();
  one_pass();
  EXPECT_EQ(rec_.names(2), (std::vector<std::string>{"STATE"}));
  const auto after = reg.list_devices();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[0]->connection(), nullptr);
  // The connection the second listing opened was closed again.
  EXPECT_EQ(bridge.device()->open_connections(), 1u);
}

TEST_F(RegistryTest, PlugAndUnplugInOnePassConnectedBeforeDisconnectedStateLast) {
  auto& a = plug("A");
  auto& reg = make();
  start_and_first_pass();
  const auto held_a = reg.list_devices().at(0);

  a.unplug();
  auto& b = plug("B");
  one_pass();

  const auto events = rec_.events();
  ASSERT_EQ(rec_.names(2), (std::vector<std::string>{"CONNECTED", "DISCONNECTED", "STATE"}));
  EXPECT_EQ(events[2].path(), b.path());
  EXPECT_EQ(events[2].count(), 2u);  // B moved in before A left
  EXPECT_EQ(events[3].path(), a.path());
  EXPECT_EQ(events[3].count(), 1u);
  EXPECT_EQ(held_a->connection(), nullptr);  // the departed bridge's handle is closed
  ASSERT_EQ(reg.list_devices().size(), 1u);
  EXPECT_EQ(reg.list_devices()[0]->descriptor().path, b.path());
  EXPECT_TRUE(log_.contains("Bridge disconnected: " + a.path()));
}

TEST_F(RegistryTest, InvalidatingAHeldPathClosesAtOnceAndTheNextPassReconnectsIt) {
  auto& bridge = plug();
  auto& reg = make();
  start_and_first_pass();
  const auto old = reg.list_devices().at(0);

  reg.invalidate_path(bridge.path());
  EXPECT_EQ(old->connection(), nullptr);
  EXPECT_TRUE(reg.list_devices().empty());
  EXPECT_EQ(reg.invalidated_pending(), std::vector<std::string>{bridge.path()});
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry: invalidated cached handle for " + bridge.path()));
  EXPECT_EQ(rec_.size(), 2u);  // no event at invalidation

  one_pass();
  EXPECT_EQ(rec_.names(2), (std::vector<std::string>{"CONNECTED", "STATE"}));
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry: re-armed CONNECTED detection for 1 invalidated path(s)"));
  const auto now = reg.list_devices();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], old);
  EXPECT_EQ(bridge.device()->open_connections(), 1u);
  EXPECT_TRUE(reg.invalidated_pending().empty());
}

// A monitor's recovery invalidates the handle of a bridge that is in fact being pulled: the
// next pass must still tell the listeners it left (before, re-arming took the path out of what
// the pass compared against, and the unplug was heard only at the service's next tick).
TEST_F(RegistryTest, ABridgePulledAfterItsHandleWasInvalidatedIsReportedGone) {
  auto& bridge = plug();
  auto& reg = make();
  start_and_first_pass();

  reg.invalidate_path(bridge.path());
  bridge.unplug();
  one_pass();
  EXPECT_EQ(rec_.names(2), (std::vector<std::string>{"DISCONNECTED", "STATE"}));
  EXPECT_EQ(rec_.events()[2].path(), bridge.path());
  EXPECT_TRUE(log_.contains("Bridge disconnected: " + bridge.path()));
  EXPECT_TRUE(reg.list_devices().empty());

  // Gone once: the pass after says nothing more of it.
  one_pass();
  EXPECT_EQ(rec_.names(4), (std::vector<std::string>{"STATE"}));
}

TEST_F(RegistryTest, InvalidatingAPathThatIsNotHeldLogsNothingAndOnlyReArms) {
  auto& reg = make();
  start_and_first_pass();
  log_.clear();
  reg.invalidate_path("/dev/hidraw99");
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(reg.invalidated_pending(), std::vector<std::string>{"/dev/hidraw99"});

  one_pass();
  EXPECT_EQ(rec_.names(1), (std::vector<std::string>{"STATE"}));
  EXPECT_TRUE(log_.contains("re-armed CONNECTED detection for 1 invalidated path(s)"));
  EXPECT_TRUE(reg.invalidated_pending().empty());
}

TEST_F(RegistryTest, RingKeepsTheNewest64OldestFirstAndHistoryIsACopy) {
  auto& bridge = plug();
  std::atomic<bool> present{true};
  BridgeDeviceRegistryOptions o;
  o.list_devices = [&]() -> RegistryDevices {
    if (!present) return {};
    return {bridge.open()};
  };
  auto& reg = make(std::move(o));
  start_and_first_pass();  // event 1: CONNECTED
  for (int i = 2; i <= 65; ++i) {
    present = !present;
    one_pass();
  }
  auto history = reg.get_event_history();
  ASSERT_EQ(history.size(), 64u);
  // Event 1 fell out; event 2 (a departure) is the oldest kept.
  EXPECT_EQ(history.front()["event"], "DISCONNECTED");
  EXPECT_EQ(history.front()["count_after"], 0);
  EXPECT_EQ(history.back()["event"], "CONNECTED");

  const auto copy = history;
  present = !present;
  one_pass();
  EXPECT_EQ(copy.front()["event"], "DISCONNECTED");
  EXPECT_EQ(reg.get_event_history().front()["event"], "CONNECTED");
}

TEST_F(RegistryTest, FailingListenerNeitherStopsTheOthersNorThePass) {
  plug();
  auto& reg = make();
  std::atomic<int> calls{0};
  auto failing = make_registry_listener([](const std::string&, const RegistryPayload&) {
    throw std::runtime_error("listener broke");
  });
  auto counting = make_registry_listener([&](const std::string&, const RegistryPayload&) { ++calls; });
  // The recorder came first; then the failing one, then the counter twice.
  reg.add_listener(failing);
  reg.add_listener(counting);
  reg.add_listener(counting);
  reg.remove_listener(make_registry_listener([](const std::string&, const RegistryPayload&) {}));
  start_and_first_pass();
  ASSERT_TRUE(eventually([&] { return calls.load() == 4; }));  // CONNECTED and STATE, twice each
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry listener error"));
  EXPECT_TRUE(log_.contains("listener broke"));

  reg.remove_listener(counting);  // one registration left
  EXPECT_EQ(reg.listener_count(), 3u);
  one_pass();
  ASSERT_TRUE(eventually([&] { return calls.load() == 5; }));
}

TEST_F(RegistryTest, ListenersRunWithoutTheRegistryLock) {
  plug();
  auto& reg = make();
  std::atomic<int> free_calls{0}, calls{0};
  reg.add_listener(make_registry_listener([&](const std::string&, const RegistryPayload&) {
    if (lock_free_elsewhere(reg)) ++free_calls;
    ++calls;
  }));
  start_and_first_pass();
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  EXPECT_EQ(free_calls.load(), 2);
}

TEST_F(RegistryTest, HeldHandlesCloseOutsideTheLockOnInvalidationAndDeparture) {
  std::atomic<int> closes{0}, free_closes{0};
  std::atomic<bool> present{true};
  BridgeDeviceRegistryOptions o;
  o.list_devices = [&]() -> RegistryDevices {
    if (!present) return {};
    return {make_stub_registry_device("/dev/hidraw7", [&] {
      ++closes;
      if (lock_free_elsewhere(*reg_)) ++free_closes;
    })};
  };
  auto& reg = make(std::move(o));
  start_and_first_pass();
  reg.invalidate_path("/dev/hidraw7");
  EXPECT_EQ(closes.load(), 1);
  one_pass();  // reconnects
  present = false;
  one_pass();  // departs
  EXPECT_EQ(rec_.names(2), (std::vector<std::string>{"CONNECTED", "STATE", "DISCONNECTED", "STATE"}));
  EXPECT_EQ(closes.load(), 2);
  EXPECT_EQ(free_closes.load(), 2);
}

TEST_F(RegistryTest, UnreadableDeviceCountsAsAbsentAndAFailedListingReportsNothing) {
  auto& bridge = plug();
  std::atomic<int> mode{0};  // 0: null entry and the bridge; 1: listing fails
  BridgeDeviceRegistryOptions o;
  o.list_devices = [&]() -> RegistryDevices {
    if (mode == 1) throw platform::OsError(5, "enumeration failed");
    return {nullptr, bridge.open()};
  };
  auto& reg = make(std::move(o));
  start_and_first_pass();
  EXPECT_EQ(rec_.names(), (std::vector<std::string>{"CONNECTED", "STATE"}));
  EXPECT_EQ(reg.get_state().count, 1u);

  mode = 1;
  const auto seen = rec_.size();
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return log_.contains("BridgeDeviceRegistry polling loop error"); }));
  EXPECT_TRUE(log_.contains("enumeration failed"));
  mode = 0;
  one_pass();
  // Nothing for the failed pass, nothing changed for the next one.
  EXPECT_EQ(rec_.names(seen), (std::vector<std::string>{"STATE"}));
  EXPECT_EQ(reg.list_devices().size(), 1u);
}

TEST_F(RegistryTest, LatchHoldsThePassStillAndTheNextPassReportsWhatChanged) {
  auto& a = plug("A");
  std::atomic<bool> latch{false};
  std::atomic<int> asked{0};
  BridgeDeviceRegistryOptions o;
  o.bridge_exclusive_active = [&] {
    ++asked;
    return latch.load();
  };
  auto& reg = make(std::move(o));
  start_and_first_pass();
  const auto held_a = reg.list_devices().at(0);
  const int listed_before = listings_.load();

  latch = true;
  a.unplug();
  auto& b = plug("B");
  // Each latch query needs two intervals to pass on the clock: one wait for
  // the latch and the end-of-pass wait.
  const int asked_before = asked.load();
  int advances = 0;
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(eventually([&] {
      if (asked.load() - asked_before >= round) return true;
      if (clock_.wait_for_waiters(1, 20ms)) {
        clock_.advance(2s);
        ++advances;
      }
      return asked.load() - asked_before >= round;
    }));
  }
  EXPECT_EQ(asked.load() - asked_before, 3);
  EXPECT_GE(advances, 2 * 3 - 1);  // the first query followed the end-of-pass wait only
  // Nothing listed, reported or closed meanwhile.
  EXPECT_EQ(listings_.load(), listed_before);
  EXPECT_EQ(rec_.size(), 2u);
  EXPECT_NE(held_a->connection(), nullptr);

  latch = false;
  const auto seen = rec_.states();
  ASSERT_TRUE(eventually([&] {
    if (rec_.states() > seen) return true;
    if (clock_.wait_for_waiters(1, 50ms)) clock_.advance(2s);
    return rec_.states() > seen;
  }));
  EXPECT_EQ(rec_.names(2), (std::vector<std::string>{"CONNECTED", "DISCONNECTED", "STATE"}));
  EXPECT_EQ(rec_.events()[2].path(), b.path());
  EXPECT_EQ(held_a->connection(), nullptr);
}

TEST_F(RegistryTest, ByDefaultThePassStandsStillOnTheManagementChannelsLatch) {
  plug();
  make();  // no latch query given: the process's management channel
  pause_all_pullers();
  struct Resume {
    ~Resume() { resume_all_pullers(); }
  } resume;
  ASSERT_TRUE(bridge_exclusive_active());
  reg_->start();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(2s);
  }
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(listings_.load(), 0);
  EXPECT_EQ(rec_.size(), 0u);

  resume_all_pullers();
  ASSERT_TRUE(eventually([&] {
    if (rec_.states() > 0) return true;
    if (clock_.wait_for_waiters(1, 20ms)) clock_.advance(2s);
    return rec_.states() > 0;
  }));
  EXPECT_EQ(rec_.names(), (std::vector<std::string>{"CONNECTED", "STATE"}));
}

TEST_F(RegistryTest, FailingLatchQueryIsIgnored) {
  plug();
  BridgeDeviceRegistryOptions o;
  o.bridge_exclusive_active = []() -> bool { throw std::runtime_error("no channel"); };
  make(std::move(o));
  start_and_first_pass();
  EXPECT_EQ(rec_.names(), (std::vector<std::string>{"CONNECTED", "STATE"}));
}

TEST_F(RegistryTest, StartStopAndRestartOfThePollingThread) {
  auto& bridge = plug();
  auto& reg = make();

  // Never started: stop only logs.
  reg.stop();
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry stopped"));
  EXPECT_FALSE(reg.is_running());

  start_and_first_pass();
  reg.start();  // already running: nothing new
  std::size_t started = 0;
  for (const auto& m : log_.messages()) started += m == "BridgeDeviceRegistry started";
  EXPECT_EQ(started, 1u);

  reg.stop();
  EXPECT_FALSE(reg.is_running());
  // Stopped: devices stay held and open, listeners stay, list_devices does not restart it.
  EXPECT_EQ(reg.list_devices().size(), 1u);
  EXPECT_EQ(bridge.device()->open_connections(), 1u);
  EXPECT_FALSE(reg.is_running());

  // A later start runs a new thread, which begins with an empty picture of
  // what the last pass saw: the held bridge is reported again, nothing reopened.
  reg.start();
  EXPECT_TRUE(reg.is_running());
  ASSERT_TRUE(eventually([&] { return rec_.states() >= 2; }));
  EXPECT_EQ(rec_.names(2), (std::vector<std::string>{"CONNECTED", "STATE"}));
  EXPECT_EQ(bridge.device()->open_connections(), 1u);
  reg.stop();
}

TEST_F(RegistryTest, ListDevicesStartsANeverStartedRegistry) {
  plug();
  auto& reg = make();
  EXPECT_FALSE(reg.is_running());
  EXPECT_TRUE(reg.list_devices().empty());  // does not wait for a pass
  EXPECT_TRUE(reg.is_running());
  ASSERT_TRUE(eventually([&] { return rec_.states() >= 1; }));
  EXPECT_EQ(reg.list_devices().size(), 1u);
}

TEST(RegistryPayloadText, PathsReadAsLatin1OnOneLine) {
  EXPECT_EQ(from_latin1(std::string("/dev/\xE9\x01", 7)), "/dev/\xC3\xA9\x01");
  EXPECT_EQ(payload_text(RegistryPathEvent{"/dev/hidraw3", 1}), "{'device_path': '/dev/hidraw3', 'count': 1}");
  RegistryState s{2, {{std::string("/a"), "CtapHidDevice(/a)"}, {std::nullopt, "x"}}};
  EXPECT_EQ(payload_text(s),
            "{'count': 2, 'devices': [{'device_path': '/a', 'repr': 'CtapHidDevice(/a)'}, "
            "{'device_path': None, 'repr': 'x'}]}");
}

TEST(RegistryFormatState, TextLinesAndJson) {
  EXPECT_EQ(format_state(RegistryState{}, false), "Bridges connected: 0");
  RegistryState two{2, {{std::string("/dev/hidraw1"), "r1"}, {std::string("/dev/\xFF"), "r2"}}};
  EXPECT_EQ(format_state(two, false), "Bridges connected: 2\n- /dev/hidraw1\n- /dev/\xC3\xBF");
  const std::string json = format_state(two, true);
  const auto parsed = nlohmann::ordered_json::parse(json);
  EXPECT_EQ(parsed["count"], 2);
  EXPECT_EQ(parsed["devices"][1]["device_path"], "/dev/\xC3\xBF");
  EXPECT_NE(json.find("\\u00ff"), std::string::npos);  // ASCII-only JSON
  EXPECT_EQ(json.substr(0, 15), "{\n  \"count\": 2,");
}

// ---------------------------------------------------------------- monitor

TEST_F(RegistryTest, MonitorStoppedBeforeRunStartsRegistersUnregistersAndStops) {
  auto& reg = make();
  BridgeDeviceRegistryMonitor monitor(2.0, &reg);
  monitor.stop();
  monitor.run();
  EXPECT_FALSE(reg.is_running());
  EXPECT_EQ(reg.listener_count(), 1u);  // only the recorder
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry started"));
  EXPECT_TRUE(log_.contains("BridgeDeviceRegistry stopped"));
  // A second run goes through the same steps and returns at once.
  monitor.run();
  EXPECT_EQ(reg.listener_count(), 1u);
}

TEST_F(RegistryTest, MonitorLogsEveryEventUntilStopped) {
  auto& bridge = plug();
  auto& reg = make();
  BridgeDeviceRegistryMonitor monitor(5.0, &reg);
  EXPECT_EQ(monitor.poll_interval(), 5.0);
  EXPECT_EQ(reg.poll_interval(), 2.0);  // the registry keeps its own interval
  std::thread runner([&] { monitor.run(); });
  ASSERT_TRUE(eventually([&] { return reg.listener_count() == 2; }));
  // The first pass may have ended before the log listener joined; the next one is logged.
  ASSERT_TRUE(eventually([&] { return rec_.states() >= 1; }));
  one_pass();
  ASSERT_TRUE(eventually([&] { return log_.contains("BRIDGE_REGISTRY STATE: {'count': 1, 'devices': ["); }));
  EXPECT_TRUE(log_.contains("CtapHidDevice(" + bridge.path() + ")"));
  monitor.stop();
  runner.join();
  EXPECT_FALSE(reg.is_running());
  EXPECT_EQ(reg.listener_count(), 1u);
}

TEST(RegistryMonitorLog, EventLineAndNoErrorEscapes) {
  lg::ScopedCapture cap(BRIDGE_DEVICE_REGISTRY_LOGGER, lg::DEBUG);
  log_registry_event("CONNECTED", RegistryPathEvent{"/dev/hidraw2", 3});
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"BRIDGE_REGISTRY CONNECTED: {'device_path': '/dev/hidraw2', 'count': 3}"});
}

// ---------------------------------------------------------------- viewer

class ViewerTest : public RegistryTest {
 protected:
  int run_viewer(std::vector<std::string> args, ViewerOptions o = {}) {
    if (!reg_) make();
    o.registry = reg_.get();
    o.sleeper = &sleeper_;
    o.setup_logging = [this](int level) { levels_.push_back(level); };
    return registry_viewer_main(args, out_, err_, std::move(o));
  }
  core::FakeSleeper sleeper_{clock_};
  std::ostringstream out_, err_;
  std::vector<int> levels_;
};

TEST_F(ViewerTest, UsageErrorsEndWithStatus2BeforeAnythingStarts) {
  const std::vector<std::vector<std::string>> cases = {
      {"--once", "--watch"}, {"--bogus"}, {"--interval", "soon"}, {"--log-level", "TRACE"}, {"extra"}};
  for (const auto& args : cases) {
    err_.str("");
    EXPECT_EQ(run_viewer(args), 2) << args[0];
    EXPECT_EQ(err_.str().rfind("usage: bridge_device_registry [-h] [--once | --watch]", 0), 0u) << err_.str();
    EXPECT_NE(err_.str().find("bridge_device_registry: error: "), std::string::npos);
  }
  EXPECT_TRUE(out_.str().empty());
  EXPECT_TRUE(levels_.empty());
  EXPECT_FALSE(reg_->is_running());
}

TEST_F(ViewerTest, HelpGoesToStandardOutputWithStatus0) {
  EXPECT_EQ(run_viewer({"--help"}), 0);
  EXPECT_NE(out_.str().find("Bridge Device Registry: list and watch connected bridge devices"), std::string::npos);
  EXPECT_NE(out_.str().find("Suppress periodic STATE events when watching"), std::string::npos);
}

TEST_F(ViewerTest, OnceModePausesAboutOneIntervalAndPrintsTheState) {
  struct Case {
    const char* interval;
    double pause;
    double poll;
  };
  for (const Case c : {Case{"0.05", 0.1, 0.05}, Case{"10", 2.0, 10.0}, Case{"1.5", 1.5, 1.5}}) {
    reg_.reset();
    bridges_.clear();
    rec_.clear();
    out_.str("");
    auto& bridge = plug();
    make();
    // The fake sleeper returns at once: the first pass is awaited here, and
    // the viewer's start finds the registry running.
    reg_->start();
    ASSERT_TRUE(eventually([&] { return rec_.states() >= 1; }));
    const auto before = sleeper_.sleeps().size();
    EXPECT_EQ(run_viewer({"--once", "--interval", c.interval, "--log-level", "DEBUG"}), 0);
    ASSERT_EQ(sleeper_.sleeps().size(), before + 1);
    EXPECT_NEAR(std::chrono::duration<double>(sleeper_.sleeps().back()).count(), c.pause, 1e-9) << c.interval;
    EXPECT_EQ(reg_->poll_interval(), c.poll);
    EXPECT_FALSE(reg_->is_running());
    EXPECT_EQ(out_.str(), "Bridges connected: 1\n- " + bridge.path() + "\n");
  }
  EXPECT_EQ(levels_.back(), lg::DEBUG);
}

TEST_F(ViewerTest, OnceModeJson) {
  auto& bridge = plug();
  make();
  reg_->start();  // the viewer's start finds it running; its first pass is awaited here
  ASSERT_TRUE(eventually([&] { return rec_.states() >= 1; }));
  EXPECT_EQ(run_viewer({"--once", "--json"}), 0);
  const auto parsed = nlohmann::ordered_json::parse(out_.str());
  EXPECT_EQ(parsed["count"], 1);
  EXPECT_EQ(parsed["devices"][0]["device_path"], bridge.path());
  EXPECT_EQ(levels_.back(), lg::INFO);
}

// Runs the watch on a thread; the interrupt it was given ends it.
class WatchRun {
 public:
  WatchRun(std::vector<std::string> args, std::function<int(std::vector<std::string>, ViewerOptions)> run) {
    ViewerOptions o;
    o.on_watch = [this](std::function<void()> stop) {
      std::lock_guard g(mu_);
      interrupt_ = std::move(stop);
    };
    thread_ = std::thread([this, run, args, o] { status_ = run(args, o); });
  }
  bool armed() {
    std::lock_guard g(mu_);
    return static_cast<bool>(interrupt_);
  }
  int interrupt_and_wait() {
    {
      std::lock_guard g(mu_);
      interrupt_();
    }
    thread_.join();
    return status_;
  }

 private:
  std::mutex mu_;  // guards interrupt_
  std::function<void()> interrupt_;
  std::atomic<int> status_{-1};
  std::thread thread_;
};

TEST_F(ViewerTest, QuietTextWatchPrintsArrivalsAndDeparturesOnlyAndEndsWith0OnInterrupt) {
  auto& a = plug("A");
  make();
  WatchRun watch({"--quiet", "--interval", "2"},
                 [this](std::vector<std::string> args, ViewerOptions o) { return run_viewer(args, std::move(o)); });
  ASSERT_TRUE(eventually([&] { return watch.armed() && rec_.states() >= 1; }));
  a.unplug();
  one_pass();
  EXPECT_EQ(watch.interrupt_and_wait(), 0);
  const std::string after_stop = out_.str();
  EXPECT_FALSE(reg_->is_running());
  EXPECT_EQ(reg_->listener_count(), 1u);

  std::istringstream lines(after_stop);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 2u) << after_stop;
  // "[HH:MM:SS] CONNECTED: <path>"
  EXPECT_EQ(got[0].size(), 11 + std::string("CONNECTED: ").size() + a.path().size());
  EXPECT_EQ(got[0][0], '[');
  EXPECT_EQ(got[0].substr(9), "] CONNECTED: " + a.path());
  EXPECT_EQ(got[1].substr(9), "] DISCONNECTED: " + a.path());
  EXPECT_EQ(reg_->poll_interval(), 2.0);
}

TEST_F(ViewerTest, TextStateLineCountsAFreshStateAndJsonLinesStartWithTheEvent) {
  auto& a = plug("A");
  make();
  // Registered before the printer: drops the bridge right before the printer sees STATE.
  reg_->add_listener(make_registry_listener([&](const std::string& evt, const RegistryPayload&) {
    if (evt == "STATE") reg_->invalidate_path(a.path());
  }));
  WatchRun watch({}, [this](std::vector<std::string> args, ViewerOptions o) { return run_viewer(args, std::move(o)); });
  ASSERT_TRUE(eventually([&] { return watch.armed() && rec_.states() >= 1; }));
  EXPECT_EQ(watch.interrupt_and_wait(), 0);
  const std::string text = out_.str();
  // The STATE payload said 1; the printer asked afresh.
  EXPECT_NE(text.find("] STATE: 0 connected\n"), std::string::npos) << text;

  reg_.reset();
  rec_.clear();
  out_.str("");
  make();
  WatchRun json({"--json"}, [this](std::vector<std::string> args, ViewerOptions o) { return run_viewer(args, std::move(o)); });
  ASSERT_TRUE(eventually([&] { return json.armed() && rec_.states() >= 1; }));
  EXPECT_EQ(json.interrupt_and_wait(), 0);
  std::istringstream lines(out_.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("{\"event\": ", 0), 0u) << got[0];
  for (const auto& l : got) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

}  // namespace
}  // namespace talvenor::bridge
