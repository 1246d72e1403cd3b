#include "devices/manager/device_registry_v2_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/structlog.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace adapter = device_registry_v2_adapter;

EnvReader env_of(std::optional<std::string> value) {
  return [value](const char* name) -> std::optional<std::string> {
    return std::string_view(name) == adapter::ENV_FLAG ? value : std::nullopt;
  };
}

TEST(DeviceRegistryV2Switch, OnUnlessAFalsyValue) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},      {"1", true},   {"yes", true},  {"2", true},
      {"0", false},         {"false", false}, {" Off ", false}, {"NO", false}, {"nope", true}};
  for (const auto& [value, on] : cases) EXPECT_EQ(adapter::is_enabled(env_of(value)), on) << value.value_or("<unset>");
}

// ---------------------------------------------------------------- mapping

DeviceRegistryV2Adapter mapper() {
  return DeviceRegistryV2Adapter(nullptr, nullptr, {.instance_id_of = [](std::string_view path) -> std::optional<std::string> {
                                   if (path == "/dev/hidraw3") return "HID\\VID_1915&PID_520B&MI_00\\7&1A2B&0&0000";
                                   return std::nullopt;
                                 }});
}

TEST(UnifiedDeviceRecord, BadgeBehindABridgeWithoutUsbPaths) {
  const auto a = mapper();
  const Json r = a._device_to_unified_dict(TalvenorDevice{.serial = "S7",
                                                          .device_type = DeviceType::BADGE_VIA_BRIDGE,
                                                          .fw_version = "2.0",
                                                          .battery_level = 0,
                                                          .bridge_serial = "B100",
                                                          .fw_update_state = 0});
  EXPECT_EQ(r.dump(),
            R"({"device_id":"S7","fw_version":"2.0","hw_version":"","hw_version_integer":0,"pin_set":false,)"
            R"("fingerprint_templates":0,"crash_available":false,"usb_instance_path":"","transport":"ble",)"
            R"("device_path":"","ctap_device_path":"","ccid_device_path":"","interface_type":"unknown",)"
            R"("connection_type":"bridge","battery_level":0,"fw_update_state":0,"bridge_serial":"B100"})");
}

TEST(UnifiedDeviceRecord, InterfaceTypesAndPaths) {
  const auto a = mapper();
  struct Case {
    const char* what;
    TalvenorDevice d;
    std::string type;
    std::string usb_instance_path;
  } cases[] = {
      {"upper-case CTAP path", {.device_path = "DEV", .ctap_device_path = "\\\\?\\HID#VID_1915&PID_520B&MI_00#X"}, "CTAP", "DEV"},
      {"CTAP path only", {.ctap_device_path = "\\\\?\\HID#VID_1915&PID_520B&MI_00#X"}, "CTAP", "\\\\?\\HID#VID_1915&PID_520B&MI_00#X"},
      {"CCID device path", {.device_path = "\\\\?\\USB#VID_1915&PID_520B#S7"}, "CCID", "\\\\?\\USB#VID_1915&PID_520B#S7"},
      {"CTAP path without mi_00 wins", {.device_path = "\\\\?\\usb#vid_1915&pid_520b#s7", .ctap_device_path = "\\\\?\\hid#x"}, "unknown", "\\\\?\\usb#vid_1915&pid_520b#s7"},
      {"Linux FIDO node", {.device_path = "/dev/hidraw3", .ctap_device_path = "/dev/hidraw3"}, "CTAP", "/dev/hidraw3"},
      {"Linux node unknown to the tree", {.device_path = "/dev/hidraw9"}, "unknown", "/dev/hidraw9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = a._device_to_unified_dict(c.d);
    EXPECT_EQ(r["interface_type"], c.type);
    EXPECT_EQ(r["usb_instance_path"], c.usb_instance_path);
    EXPECT_EQ(r["connection_type"], "usb");
  }
  const Json both = a._device_to_unified_dict({.ctap_device_path = "c", .ccid_device_path = "d"});
  EXPECT_EQ(both["interface_paths"].dump(), R"({"CTAP":"c","CCID":"d"})");
  EXPECT_FALSE(a._device_to_unified_dict({}).contains("interface_paths"));
}

TEST(UnifiedDeviceRecord, OptionalKeysAndTransport) {
  const auto a = mapper();
  const Json r = a._device_to_unified_dict(TalvenorDevice{.serial = "S1",
                                                          .device_type = DeviceType::BADGE,
                                                          .battery_voltage_mv = 3900,
                                                          .battery_level_full = false,
                                                          .battery_charging = true,
                                                          .bl_version = 0,
                                                          .bl_pk_prefix = "abcd",
                                                          .reader_name = "Talvenor Cofferon 00",
                                                          .bridge_serial = "",
                                                          .badge_settings = Json{{"hash", "h"}}});
  EXPECT_EQ(r["transport"], "usb");
  EXPECT_EQ(r["battery_voltage_mv"], 3900);
  EXPECT_EQ(r["battery_level_full"], false);
  EXPECT_EQ(r["battery_charging"], true);
  EXPECT_FALSE(r.contains("bl_version"));
  EXPECT_FALSE(r.contains("battery_level"));
  EXPECT_FALSE(r.contains("bridge_serial")) << "an empty bridge serial";
  EXPECT_EQ(r["connection_type"], "usb");
  EXPECT_EQ(r["reader_name"], "Talvenor Cofferon 00");
  EXPECT_EQ(r["badge_settings"]["hash"], "h");
  EXPECT_EQ(DeviceRegistryV2Adapter::_badge_transport(DeviceType::BRIDGE), "");
  EXPECT_EQ(DeviceRegistryV2Adapter::_badge_transport(DeviceType::UNKNOWN), "");
  EXPECT_EQ(DeviceRegistryV2Adapter::_device_to_bridge_dict({.serial = "B1", .device_type = DeviceType::BRIDGE,
                                                             .hw_version_int = 513, .device_path = "/dev/hidraw1"})
                .dump(),
            R"({"device_id":"B1","fw_version":"","hw_version":"","hw_version_integer":513,"crash_available":false,)"
            R"("device_path":"/dev/hidraw1","transport":"usb"})");
}

// ---------------------------------------------------------------- a running adapter

class Script final : public Enumeration {
 public:
  void set(std::vector<DevicePtr> next) {
    std::lock_guard l(mu_);
    next_ = std::move(next);
  }
  std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override {
    std::lock_guard l(mu_);
    return next_;
  }
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice&) override {}

 private:
  std::mutex mu_;
  std::vector<DevicePtr> next_;
};

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Json, Json>> seen;
  bool throw_next = false;
  bool hold = false;  // the next call waits here until release()
  bool held = false;
  void add(const Json& state, const Json& info) {
    std::unique_lock l(mu);
    seen.emplace_back(state, info);
    cv.notify_all();
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
    }
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("pipeline down");
    }
  }
  bool wait_held() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return seen.size();
  }
  std::vector<std::pair<Json, Json>> wait(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return seen.size() >= n; });
    return seen;
  }
};

// The pipe's reader-name lookups, held while `hold` is set (a PC without the
// reader takes about a second per device).
struct Lookups {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool held = false;
  void pass() {
    std::unique_lock l(mu);
    if (!hold) return;
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
  }
  bool wait_held() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
};

DevicePtr dev(std::string serial, DeviceType type, std::optional<std::int64_t> battery = std::nullopt) {
  return std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = std::move(serial), .device_type = type, .battery_level = battery});
}

struct AdapterRig {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<platform::FakeProcesses> procs = std::make_shared<platform::FakeProcesses>();
  Calls calls;
  std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>();
  testing::TempDir dir{"adapter"};
  std::shared_ptr<named_pipe::Server> server;
  std::optional<std::string> env_value;
  std::unique_ptr<DeviceRegistryV2Adapter> adapter;
  std::thread runner;
  int manager_builds = 0;
  std::atomic<int> fw_queries{0};
  std::size_t bus_workers = 1;

  explicit AdapterRig(bool with_server = true) {
    clock.set_time(1700000000.0);
    if (with_server) {
      named_pipe::Server::Options o;
      o.path = dir.path() / "pipe";
      o.machine_info = [] { return Json::object(); };
      o.version = "1.0";
      o.print = [](std::string_view) {};
      o.clock = &clock;
      o.find_reader_name = [lookups = lookups](const std::string&, const Json&) {
        lookups->pass();
        return std::optional<std::string>();
      };
      server = std::make_shared<named_pipe::Server>(o);
    }
  }
  DeviceRegistryV2Adapter& make() {
    DeviceRegistryV2AdapterOptions o;
    o.env = [this](const char* n) -> std::optional<std::string> {
      return std::string_view(n) == adapter::ENV_FLAG ? env_value : std::nullopt;
    };
    o.bus_workers = bus_workers;
    o.clock = &clock;
    o.instance_id_of = [](std::string_view) { return std::optional<std::string>(); };
    o.manager_options = [this] {
      ++manager_builds;
      DeviceManagerOptions m;
      m.clock = &clock;
      m.sleeper = &sleeper;
      m.enumeration = script;
      m.forget = [](const std::string&) {};
      m.processes = procs;
      m.window_available = [] { return false; };
      m.fw_state_query = [this](CofferonDevice*) {
        ++fw_queries;
        return std::optional<std::int64_t>(2);
      };
      return m;
    };
    adapter = std::make_unique<DeviceRegistryV2Adapter>(
        [this](const Json& s, const Json& i) { calls.add(s, i); }, server, std::move(o));
    return *adapter;
  }
  void start() {
    runner = std::thread([this] { adapter->run(); });
  }
  // Lets the manager's next poll scan run.
  void next_scan() {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(3s);
  }
  bool wait_started() {
    for (int i = 0; i < 500 && !adapter->started(); ++i) std::this_thread::sleep_for(10ms);
    return adapter->started();
  }
  ~AdapterRig() {
    lookups->release();
    if (adapter) adapter->stop();
    if (runner.joinable()) runner.join();
    adapter.reset();
    core::structlog::reset_configuration_for_testing();  // run() routed the lines process-wide
  }
};

TEST(DeviceRegistryV2Adapter, EmitsConnectUpdateAndDisconnectInOrderAndNeverBridges) {
  AdapterRig rig;
  rig.script->set({dev("B1", DeviceType::BRIDGE), dev("S7", DeviceType::BADGE, 50)});
  rig.make();
  rig.start();
  auto seen = rig.calls.wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first["connected_devices"].size(), 1u) << "bridges are not in the state";
  EXPECT_EQ(seen[0].second["change"], "PLUGGED_IN");
  EXPECT_EQ(seen[0].second["device_id"], "S7");
  EXPECT_EQ(seen[0].second.begin().key(), "change");
  for (int i = 0; i < 400 && !rig.server->last_state_message(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rig.server->last_state_message());

  rig.script->set({dev("B1", DeviceType::BRIDGE), dev("S7", DeviceType::BADGE, 40)});
  rig.next_scan();
  seen = rig.calls.wait(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second["change"], "DEVICE_UPDATED");
  EXPECT_EQ(seen[1].first["connected_devices"][0]["battery_level"], 40);

  rig.script->set({});
  rig.next_scan();
  seen = rig.calls.wait(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].second.dump(), R"({"change":"PLUGGED_OUT","device_id":"S7"})");
  EXPECT_EQ(seen[2].first.dump(), R"({"connected_devices":[]})");
  const Json pipe = *rig.server->last_state_message();
  EXPECT_EQ(pipe.dump().find("S7") != std::string::npos, true) << pipe.dump();

  // The bridge left too: nothing more reaches the pipeline.
  rig.next_scan();
  rig.next_scan();
  EXPECT_EQ(rig.calls.wait(3).size(), 3u);

  const auto snap = rig.adapter->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["bridges"]["count"], 0);
}

TEST(DeviceRegistryV2Adapter, APipePushInProgressHoldsUpNoLaterEventOfThePipeline) {
  AdapterRig rig;
  rig.bus_workers = 2;
  rig.lookups->hold = true;
  rig.script->set({dev("S7", DeviceType::BADGE)});
  rig.make();
  rig.start();
  ASSERT_TRUE(rig.lookups->wait_held()) << "the push of S7's arrival looks its reader up";
  rig.script->set({dev("S7", DeviceType::BADGE), dev("S8", DeviceType::BADGE)});
  rig.next_scan();
  const auto seen = rig.calls.wait(2);
  ASSERT_EQ(seen.size(), 2u) << "S8's arrival waited for the pipe push before it";
  EXPECT_EQ(seen[1].second["device_id"], "S8");
  EXPECT_FALSE(rig.server->last_state_message()) << "the first push is still looking up";

  // The pipe still gets both states, in their order.
  rig.lookups->release();
  std::optional<Json> last;
  for (int i = 0; i < 400; ++i) {
    last = rig.server->last_state_message();
    if (last && last->value("device_count", 0) == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value("device_count", 0), 2) << last->dump();
  EXPECT_EQ((*last)["last_event"]["device_id"], "S8");
}

TEST(DeviceRegistryV2Adapter, AFailingHandlerSkipsThatPipePushOnly) {
  AdapterRig rig;
  rig.calls.throw_next = true;
  rig.script->set({dev("S7", DeviceType::BADGE)});
  core::logging::ScopedCapture cap(adapter::LOGGER);
  rig.make();
  rig.start();
  rig.calls.wait(1);
  ASSERT_TRUE(rig.wait_started());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rig.server->last_state_message()) << "the failed emission pushed nothing";
  rig.script->set({dev("S7", DeviceType::BADGE), dev("S8", DeviceType::BADGE)});
  rig.next_scan();
  rig.calls.wait(2);
  for (int i = 0; i < 200 && !rig.server->last_state_message(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rig.server->last_state_message());
  EXPECT_NE(rig.server->last_state_message()->dump().find("S8"), std::string::npos);
  EXPECT_TRUE(cap.contains("device_registry_v2_adapter dispatch failed"));
}

TEST(DeviceRegistryV2Adapter, WithoutAPipeServerThePipelineStillHearsEveryEvent) {
  AdapterRig rig(/*with_server=*/false);
  rig.script->set({dev("S7", DeviceType::BADGE)});
  rig.make();
  rig.start();
  EXPECT_EQ(rig.calls.wait(1).size(), 1u);
}

TEST(DeviceRegistryV2Adapter, SwitchedOffIdlesUntilStop) {
  AdapterRig rig;
  rig.env_value = " Off ";
  rig.script->set({dev("S7", DeviceType::BADGE)});
  core::logging::ScopedCapture cap(adapter::LOGGER);
  rig.make();
  rig.adapter->invalidate_fw_state("S7");
  rig.start();
  for (int i = 0; i < 200 && cap.records().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cap.contains("opted out via TALVENOR_DEVICE_REGISTRY_V2=0"));
  EXPECT_FALSE(rig.adapter->snapshot());
  EXPECT_EQ(rig.manager_builds, 0);
  rig.adapter->stop();
  rig.runner.join();
  EXPECT_TRUE(rig.calls.seen.empty());
}

TEST(DeviceRegistryV2Adapter, FidoGateBeforeAndDuringTheRun) {
  AdapterRig rig;
  rig.make();
  EXPECT_FALSE(rig.adapter->snapshot()) << "nothing before run";
  rig.adapter->set_fido_gate([] { return false; });
  rig.start();
  ASSERT_TRUE(rig.wait_started());
  auto m = rig.adapter->manager();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->fido_gate());
  rig.adapter->set_fido_gate(nullptr);
  EXPECT_FALSE(m->fido_gate()) << "forwarded at once";

  // The firmware push's invalidation reaches the manager's state cache.
  m->_fw_state_for(nullptr, "S7");
  m->_fw_state_for(nullptr, "S7");
  EXPECT_EQ(rig.fw_queries.load(), 1);
  rig.adapter->invalidate_fw_state("S7");
  EXPECT_EQ(m->_fw_state_for(nullptr, "S7"), 2);
  EXPECT_EQ(rig.fw_queries.load(), 2);
}

TEST(DeviceRegistryV2Adapter, StopTwiceAndStopBeforeRun) {
  {
    AdapterRig rig;
    rig.make();
    rig.adapter->stop();
    rig.start();
    rig.runner.join();  // run returns at once
    EXPECT_EQ(rig.manager_builds, 0);
    EXPECT_FALSE(rig.adapter->started());
  }
  AdapterRig rig;
  rig.make();
  rig.start();
  ASSERT_TRUE(rig.wait_started());
  rig.adapter->stop();
  rig.adapter->stop();
  rig.runner.join();
  EXPECT_TRUE(rig.adapter->started()) << "stays true";
  EXPECT_FALSE(rig.adapter->manager()->started());
}

TEST(DeviceRegistryV2Adapter, ARunAgainStopsTheEarlierManagerFirst) {
  AdapterRig rig;
  rig.make();
  rig.start();
  ASSERT_TRUE(rig.wait_started());
  const auto first = rig.adapter->manager();
  ASSERT_TRUE(first && first->started());
  // The supervisor's restart runs run() again while the earlier manager lives.
  std::thread again([&] { rig.adapter->run(); });
  // The new manager is published only after the earlier one stopped.
  auto replaced = [&] {
    auto m = rig.adapter->manager();
    return m && m != first;
  };
  for (int i = 0; i < 500 && !replaced(); ++i) std::this_thread::sleep_for(10ms);
  const auto second = rig.adapter->manager();
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->started()) << "never two monitors at once";
  EXPECT_TRUE(rig.clock.wait_for_waiters(1)) << "the new manager's monitor polls";
  EXPECT_EQ(rig.manager_builds, 2);
  rig.adapter->stop();
  again.join();
}

TEST(DeviceRegistryV2Adapter, StartAndStopRaceLeavesNoManagerRunning) {
  for (int i = 0; i < 20; ++i) {
    AdapterRig rig;
    rig.make();
    rig.start();
    std::thread stopper([&] { rig.adapter->stop(); });
    stopper.join();
    rig.runner.join();
    if (auto m = rig.adapter->manager()) {
      EXPECT_FALSE(m->started());
    }
  }
}

// Events the bus still holds when the stop comes (its one worker was busy with
// an earlier one, or a second worker waits for that emission to end) are
// dropped without an error, whether the adapter only stopped or went altogether.
TEST(DeviceRegistryV2Adapter, EventsQueuedAtTheStopAreDroppedQuietly) {
  for (const auto& [workers, destroyed] : {std::pair<std::size_t, bool>{1, false}, {1, true}, {2, false}, {2, true}}) {
    SCOPED_TRACE(std::to_string(workers) + (destroyed ? " workers, stopped and destroyed" : " workers, stopped"));
    AdapterRig rig;
    rig.bus_workers = workers;
    rig.calls.hold = true;
    rig.script->set({dev("S7", DeviceType::BADGE), dev("S8", DeviceType::BADGE)});
    core::logging::ScopedCapture cap(adapter::LOGGER);
    rig.make();
    rig.start();
    ASSERT_TRUE(rig.calls.wait_held());
    ASSERT_TRUE(rig.clock.wait_for_waiters(1)) << "the first scan published both";
    if (workers > 1) std::this_thread::sleep_for(20ms);  // the second worker waits for the held emission
    rig.adapter->stop();
    rig.runner.join();
    std::thread going;
    if (destroyed) going = std::thread([&] { rig.adapter.reset(); });  // waits for the held worker
    std::this_thread::sleep_for(20ms);
    rig.calls.release();
    if (going.joinable()) going.join();
    if (!destroyed) {
      // The bus has drained once the destructor returns.
      rig.adapter.reset();
    }
    EXPECT_EQ(rig.calls.count(), 1u) << "S8 reached the pipeline after the stop";
    EXPECT_FALSE(cap.contains("dispatch failed"));
    for (const auto& r : cap.records()) EXPECT_LT(r.level, core::logging::WARNING) << r.message;
  }
}

TEST(DeviceRegistryV2Adapter, LoggingBridgeLeavesAnEarlierConfigurationAlone) {
  core::structlog::reset_configuration_for_testing();
  core::logging::ScopedCapture cap(adapter::LOGGER);
  core::logging::ScopedCapture dm_cap(DEVICE_MANAGER_LOGGER);
  adapter::configure_structlog_bridge();
  adapter::configure_structlog_bridge();
  EXPECT_EQ(cap.messages().size(), 1u);
  device_manager_log().info("device_connected", {{"serial", "S7"}, {"device_type", "BADGE"}});
  EXPECT_EQ(dm_cap.messages().back(), "event='device_connected' device_type='BADGE' serial='S7' service='device_manager'");
  core::structlog::reset_configuration_for_testing();
}

}  // namespace
}  // namespace talvenor::devices
