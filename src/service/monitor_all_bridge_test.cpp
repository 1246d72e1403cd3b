#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/adv_other.h"
#include "bridge/bridge_service.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "machine/computer_info.h"
#include "platform/power_events_fake.h"
#include "platform/registry_fake.h"
#include "platform/usb_device_events_fake.h"
#include "service/monitor_all.h"
#include "settings/qdm_gate.h"
#include "settings/settings_cache.h"
#include "settings/settings_client.h"
#include "tests/fixtures/stalled_settings_get.h"

namespace talvenor::service {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

struct Sources {
  std::optional<Json> cached;
  bool allowed = false;
  std::optional<Json> fetched;
  std::optional<std::string> env;
  int fetches = 0;
  bool cache_throws = false;

  BridgeSettingsSources make() {
    BridgeSettingsSources s;
    s.cached = [this]() -> std::optional<Json> {
      if (cache_throws) throw std::runtime_error("cache unreadable");
      return cached;
    };
    s.allowed = [this] { return allowed; };
    s.machine_id = [] { return std::string("m-1"); };
    s.fetch = [this](const std::string& id, std::stop_token) {
      EXPECT_EQ(id, "m-1");
      ++fetches;
      return fetched;
    };
    s.getenv = [this](const char*) { return env; };
    return s;
  }
};

TEST(FetchBridgeSettings, CacheFirstThenConsoleThenNothing) {
  core::logging::ScopedCapture cap{SUPERVISOR_LOGGER};
  Sources src;
  src.cached = Json{{"rssi_connect_threshold", -60}, {"harvest_advertisements", false}};
  src.allowed = true;
  EXPECT_EQ(_fetch_bridge_settings("any", src.make()), src.cached);
  EXPECT_EQ(src.fetches, 0);
  EXPECT_TRUE(cap.contains("Using cached effective bridge settings from push response (keys=2)"));

  src.cached = Json::object();
  src.fetched = Json{{"fido_bridge_enabled", true}};
  EXPECT_EQ(_fetch_bridge_settings(std::nullopt, src.make()), src.fetched);
  EXPECT_TRUE(cap.contains("Fetched effective bridge settings from API"));

  src.allowed = false;
  cap.clear();
  EXPECT_EQ(_fetch_bridge_settings(std::nullopt, src.make()), std::nullopt);
  EXPECT_EQ(src.fetches, 1);
  EXPECT_EQ(cap.messages().size(), 0u);

  src.cache_throws = true;
  EXPECT_EQ(_fetch_bridge_settings(std::nullopt, src.make()), std::nullopt);
  EXPECT_TRUE(cap.contains("Error in settings callback: cache unreadable"));
}

TEST(FetchBridgeSettings, ForceHarvestOnlyForExactlyOne) {
  struct Case {
    std::optional<Json> cached;
    std::optional<std::string> env;
    std::optional<Json> expected;
    const char* warning;  // null: none
  };
  const std::vector<Case> cases = {
      {std::nullopt, "1", Json{{"harvest_advertisements", true}}, "(server says None)"},
      {Json{{"harvest_advertisements", false}, {"x", 1}}, "1", Json{{"harvest_advertisements", true}, {"x", 1}},
       "(server says False)"},
      {Json{{"harvest_advertisements", true}}, "1", Json{{"harvest_advertisements", true}}, nullptr},
      {std::nullopt, "true", std::nullopt, nullptr},
      {std::nullopt, " 1", std::nullopt, nullptr},
      {std::nullopt, "2", std::nullopt, nullptr},
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    core::logging::ScopedCapture cap{SUPERVISOR_LOGGER};
    Sources src;
    src.cached = c.cached;
    src.env = c.env;
    EXPECT_EQ(_fetch_bridge_settings(std::nullopt, src.make()), c.expected) << c.env.value_or("<unset>");
    if (c.warning) {
      EXPECT_TRUE(cap.contains(std::string("TALVENOR_FORCE_HARVEST_ADV=1: forcing harvest_advertisements=True ") +
                               c.warning));
    } else {
      EXPECT_FALSE(cap.contains("TALVENOR_FORCE_HARVEST_ADV"));
    }
  }
}

bridge::BridgeServiceDeps quiet_deps() {
  bridge::BridgeServiceDeps d;
  d.list_devices = [] { return bridge::RegistryDevices{}; };
  d.registry_add_listener = [](const bridge::RegistryListener&) {};
  d.registry_remove_listener = [](const bridge::RegistryListener&) {};
  return d;
}

TEST(BridgeSnapshot, OneRecordPerBridgeInTheServiceOrder) {
  EXPECT_EQ(_bridge_snapshot(nullptr), Json::array());
  bridge::BridgeService service({}, quiet_deps());
  auto a = std::make_shared<bridge::BridgeEntry>();
  a->info = Json{{"device_id", "AA"}, {"fw_version", "1.4.15"}, {"hw_version_integer", 3}};
  bridge::BridgeSettings s;
  s.rssi_connect_threshold = -70;
  a->settings = s;
  a->last_seen = 12.5;
  auto b = std::make_shared<bridge::BridgeEntry>();
  b->info = "not a map";
  service.connected_bridges.put("k2", a);
  service.connected_bridges.put("k1", b);
  const Json snap = _bridge_snapshot(&service);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0]["connection_id"], "k2");
  EXPECT_EQ(snap[0]["device_id"], "AA");
  EXPECT_EQ(snap[0]["hw_version"], nullptr);
  EXPECT_EQ(snap[0]["hw_version_integer"], 3);
  EXPECT_EQ(snap[0]["settings"]["rssi_connect_threshold"], -70);
  EXPECT_EQ(snap[0]["last_seen"], 12.5);
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap[1].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("connection_id", "device_id", "fw_version", "hw_version", "hw_version_integer",
                                "bl_version", "settings", "last_seen"));
  EXPECT_EQ(snap[1]["device_id"], nullptr);
  EXPECT_EQ(snap[1]["settings"], nullptr);
}

TEST(BridgeServiceWiring, BuiltOverThePipelineRunsAfterItAndIsItsBridgeView) {
  EXPECT_EQ(make_bridge_service(nullptr, quiet_deps()), nullptr);
  EXPECT_EQ(pipeline_bridge_view(nullptr), nullptr);

  events::testing::PipelineRig rig;
  std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
  auto service = make_bridge_service(hub, quiet_deps());
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->options().enable_advertisement_monitoring);
  EXPECT_TRUE(service->options().advertisement_handler);
  EXPECT_TRUE(service->options().event_handler);
  EXPECT_TRUE(service->options().settings_callback);
  EXPECT_EQ(service->options().update_check_interval, 3600);

  auto components = std::make_shared<Components>();
  components->eventProcessor.store(hub);
  components->bridgeService.store(service);
  std::vector<std::string> names;
  for (const auto& row : build_thread_table(components)) names.push_back(row.name);
  EXPECT_THAT(names, ElementsAre("EventProcessor", "BridgeService"));

  auto view = pipeline_bridge_view(service);
  EXPECT_TRUE(view->set_settings_wake_event());
  EXPECT_EQ(view->update_monitor(), nullptr);  // before the main loop
  auto* count = dynamic_cast<events::ConnectedBridgesView*>(view.get());
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->connected_bridges_count(), 0u);
  auto* stoppable = dynamic_cast<events::StoppableComponent*>(view.get());
  ASSERT_NE(stoppable, nullptr);
  stoppable->stop();
  EXPECT_TRUE(service->stop_requested());
}

bool eventually(const std::function<bool()>& done) {
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !done() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// The service's loop asks its settings callback each tick (whether to read
// advertisements); against a console that never answers, the service's stop
// gets the loop out of the GET it sent, or out of its wait on another
// caller's, so run() returns at once and no error is logged for it.
TEST(BridgeServiceWiring, AStopEndsTheLoopsSettingsFetchOrItsWaitOnAnother) {
  platform::TempRegistry hive(true);
  settings::QdmGate gate(settings::QdmGate::Options{
      nullptr, [] { return settings::CloudSyncState{true, "test"}; }, [] { return std::string(); }});
  settings::set_gate_for_testing(&gate);
  settings::settings_cache::reset_for_tests();
  struct Reset {
    ~Reset() {
      settings::set_gate_for_testing(nullptr);
      settings::settings_cache::reset_for_tests();
    }
  } reset;
  const struct {
    const char* what;
    bool loop_sends;  // else another caller sent it first
  } cases[] = {{"the loop sent the GET", true}, {"the loop waits on another caller's GET", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::logging::ScopedCapture cap{""};
    ::talvenor::testing::StalledSettingsGet console;
    std::thread other, loop;
    std::atomic<bool> returned{false};
    struct Ended {
      ::talvenor::testing::StalledSettingsGet& console;
      std::thread &other, &loop;
      ~Ended() {
        console.release();
        if (other.joinable()) other.join();
        if (loop.joinable()) loop.join();
      }
    } ended{console, other, loop};
    if (!c.loop_sends) {
      other = std::thread([] { settings::settings_client::get_effective_settings(machine::get_machine_uuid()); });
      ASSERT_TRUE(eventually([&] { return console.sent() == 1; }));
    }
    bridge::BridgeServiceDeps deps = quiet_deps();
    deps.make_update_monitor = [](bridge::UpdateMonitorArgs) { return bridge::UpdateMonitorPtr(); };
    deps.disable_legacy_name_service = [] {};
    deps.computer_name = [] { return std::string("PC-1"); };
    deps.list_ctap_descriptors = [] { return std::vector<devices::fido_hid::HidDescriptor>{}; };
    deps.open_power_events = [] { return platform::forwarding_source(std::make_shared<platform::FakePowerEvents>()); };
    deps.open_usb_device_events = [] {
      return platform::forwarding_source(std::make_shared<platform::FakeUsbDeviceEvents>());
    };
    events::testing::PipelineRig rig;
    std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
    const auto service = make_bridge_service(hub, std::move(deps));
    ASSERT_TRUE(service);
    // The loop holds its own share: a failed check leaves it to end on the release.
    loop = std::thread([service, &returned] {
      service->run();
      returned = true;
    });
    ASSERT_TRUE(eventually([&] {
      return c.loop_sends ? console.sent() == 1 : settings::settings_client::fetches_waiting() == 1;
    }));
    const auto stopping = std::chrono::steady_clock::now();
    service->stop();
    EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the loop stayed in the fetch after the stop";
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_EQ(console.sent(), 1);
    EXPECT_EQ(console.cancelled(), c.loop_sends ? 1 : 0);
    EXPECT_EQ(cap.handler().messages_at(core::logging::ERROR), std::vector<std::string>{});
  }
}

// The sign-in monitor as the hub sees it: only the FIDO state matters here.
struct FidoMonitor final : events::WebAuthnMonitorView {
  bool busy = false;
  events::Json get_recent_auth_method(double, const events::Json&) override { return nullptr; }
  std::size_t buffer_size() override { return 0; }
  std::size_t subscription_count() override { return 0; }
  bool is_fido_in_progress() override { return busy; }
};

TEST(BridgeServiceWiring, UpdatesHoldOffWhileTheHubSeesASignIn) {
  events::testing::PipelineRig rig;
  std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
  auto service = make_bridge_service(hub, quiet_deps());
  ASSERT_TRUE(service && service->options().sign_in_busy);
  EXPECT_EQ(service->options().sign_in_busy(), std::nullopt);
  auto monitor = std::make_shared<FidoMonitor>();
  hub->set_webauthn_monitor(monitor);
  monitor->busy = true;
  EXPECT_EQ(service->options().sign_in_busy(), "a FIDO operation is running");
  // The hub gone, nothing is busy.
  const auto busy = service->options().sign_in_busy;
  hub.reset();
  EXPECT_EQ(busy(), std::nullopt);
}

TEST(BridgeServiceWiring, TheOtherDevicesWindowHasTheAdvertisementsReadWhenNothingElseAsks) {
  platform::TempRegistry hive(true);
  events::testing::PipelineRig rig;
  std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
  auto service = make_bridge_service(hub, quiet_deps());
  ASSERT_TRUE(service);
  // The console turned harvesting off, and no logon hints ask for advertisements.
  settings::settings_cache::reset_for_tests();
  settings::settings_cache::set_effective_settings(Json{{"bridge_settings", {{"harvest_advertisements", false}}}});
  bridge::adv_other::policy().reset_for_testing();
  struct Reset {
    ~Reset() {
      bridge::adv_other::policy().reset_for_testing();
      settings::settings_cache::reset_for_tests();
    }
  } reset;
  EXPECT_FALSE(service->_should_harvest_advertisements());
  EXPECT_FALSE(service->_should_read_advertisements());
  bridge::adv_other::policy().open_window(Json(60));
  EXPECT_TRUE(service->_should_read_advertisements());
  bridge::adv_other::policy().open_window(Json(0));
  EXPECT_FALSE(service->_should_read_advertisements());
}

TEST(BridgeServiceWiring, FirmwareUpdateMonitorWithoutAFirmwareListLooksAtNoBridge) {
  std::atomic<int> listed{0};
  bridge::PassIo io;
  io.list_devices = [&] {
    ++listed;
    return std::vector<bridge::PassDevice>{};
  };
  bridge::UpdateMonitorArgs args;
  // Not a trusted firmware host: the list is refused without a request.
  args.update_url = "https://127.0.0.1:9/Firmware/STABLE/";
  args.bridge_records = [] { return std::vector<std::pair<std::string, bridge::BridgeEntryPtr>>{}; };
  core::logging::ScopedCapture cap("talvenor_durer.bridge_update");
  bridge::UpdateMonitorPtr monitor = firmware_update_monitor_factory(io)(std::move(args));
  ASSERT_TRUE(monitor);
  monitor->start();
  // The first pass fails at once; a loaded machine may take a while to run it.
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !cap.contains("Error in bridge update monitor") && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stopping = std::chrono::steady_clock::now();
  monitor->wake();
  monitor->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_TRUE(cap.contains("Loading firmware database from https://127.0.0.1:9/Firmware/STABLE/"));
  EXPECT_TRUE(cap.contains("Error in bridge update monitor"));
  // Without a firmware list no bridge is looked at.
  EXPECT_EQ(listed.load(), 0);
}

}  // namespace
}  // namespace talvenor::service
