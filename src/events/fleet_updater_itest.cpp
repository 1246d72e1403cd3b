// The fleet updater over its real peers: advertised pushes and the bridge
// rescue through the badge firmware push service, the hybrid finder and the
// retrying tunnel session to a firmware target behind the virtual bridge;
// and the configuration row as the sqlite3 tool sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "badge/firmware/badge_fw_push_tunnel.h"
#include "core/process.h"
#include "core/pytext.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "events/key_value_config_store.h"
#include "events/local_db_fake.h"
#include "logon/sessions/monitor_users.h"
#include "tests/fixtures/logind_peer.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/models.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include <future>
#include <sstream>
#include "platform/hid_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using Json = badge::FleetJson;

std::string sqlite(const TempDatabase& db, const std::string& sql) {
  core::ProcessOptions options;
  options.input = sql;
  options.timeout = 20s;
  const auto r = core::run_process({"sqlite3", db.path().string()}, options);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

class ConfigRowCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("sqlite3")) GTEST_SKIP() << "sqlite3 command-line tool not installed";
  }
};

TEST_F(ConfigRowCli, TheServiceStoresSevenKeysAndRestoresARowWrittenBySqlite) {
  TempDatabase db;
  badge::FakeFleetHost fake;
  auto svc = badge::FleetUpdaterService::create(fake.host());
  svc->attach_config_store(std::make_shared<KeyValueConfigStore>(&db.engine()));
  svc->set_config(Json{{"enabled", false}, {"quiescent_sec", "45"}, {"extra", true}});
  const std::string value =
      sqlite(db, "select value from key_value_store where key='fleet_sweep_config';\n");
  core::ProcessOptions py;
  py.input = value;
  py.timeout = 20s;
  const auto keys = core::run_process(
      {"python3", "-c", "import json,sys; d=json.loads(sys.stdin.read()); print(list(d)); print(d['quiescent_sec'])"},
      py);
  ASSERT_TRUE(keys.ok()) << keys.output;
  EXPECT_EQ(keys.output,
            "['accept_pushes', 'reporting_enabled', 'report_interval_sec', 'require_locked', 'quiescent_sec', "
            "'min_rssi', 'connect_timeout']\n45.0\n");
  sqlite(db, "update key_value_store set value='{\"enabled\": false}' where key='fleet_sweep_config';\n");
  auto restored = badge::FleetUpdaterService::create(fake.host());
  restored->attach_config_store(std::make_shared<KeyValueConfigStore>(&db.engine()));
  EXPECT_FALSE(restored->config()->accept_pushes);
  EXPECT_EQ(restored->config()->quiescent_sec, 300.0);
}

// ---------------------------------------------------------------- the push road

namespace fw = badge::badge_fw_push_service;
const std::string BADGE_MAC("\xAA\xBB\xCC\xDD\xEE\x01", 6);

std::string dfu_zip(const talvenor::testing::TempDir& dir, const std::string& dat, const std::string& bin) {
  dir.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
  dir.write("app.dat", dat);
  dir.write("app.bin", bin);
  core::ProcessOptions options;
  options.cwd = dir.path();
  options.timeout = 60s;
  const auto r = core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, options);
  if (!r.ok()) throw std::runtime_error("zip failed: " + r.output);
  std::ifstream in(dir.path() / "pkg.zip", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bridge on the virtual bus held by a bridge service, a firmware target behind
// a virtual badge on its tunnel, the real push service with the hybrid finder and
// factory, and the fleet updater over a scripted lease/connect/discovery.
class PushRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("zip")) GTEST_SKIP() << "zip not installed";
    held_ = fake_bridge_.open();
    bridge::BridgeEntry e;
    e.connection = std::make_shared<devices::DebugConnection>(held_);
    bridge_service_->connected_bridges.put("b1", std::make_shared<const bridge::BridgeEntry>(e));
    badge_ = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = BADGE_MAC, .latency_ms = 0});
    badge_->set_custom_cmd_handler(talvenor::testing::fw_update_apdu_handler(target_));
    image_ = talvenor::testing::fw_image(3000, 5);
    zip_ = dfu_zip(pkg_dir_, image_.substr(0, 140), image_.substr(140));

    fw::ServiceOptions o;
    o.clock = &push_clock_;
    o.download_base = downloads_.path();
    o.download_fn = [this](const std::string&, const std::string& dest, core::Clock::MonoTime) -> std::int64_t {
      std::ofstream(dest, std::ios::binary) << zip_;
      return static_cast<std::int64_t>(zip_.size());
    };
    badge::badge_fw_push_tunnel::HybridFinderDeps d;
    d.tunnel = {.mgmt = &channel_, .backend = &bus_, .clock = &push_clock_, .sleeper = &finder_sleeper_};
    d.ctap = {.backend = &ctap_bus_, .clock = &push_clock_, .sleeper = &finder_sleeper_};
    o.device_finder = badge::badge_fw_push_tunnel::make_hybrid_device_finder(bridge_service_, d);
    o.fwpush_factory = badge::badge_fw_push_tunnel::hybrid_fwpush_factory;
    push_ = std::make_shared<fw::BadgeFwPushService>(nullptr, nullptr, o);
    push_->add_listener([this](const std::string& type, const std::shared_ptr<const Json>& body) {
      std::lock_guard lock(mu_);
      push_events_.emplace_back(type, *body);
    });

    fake_.transport->found = badge::TargetBadge{badge::tunnel_sentinel(), "AABBCCDDEE01", 403, "2.0.200"};
    badge::FleetHost h = fake_.host();
    h.push_service = [this] { return badge::push_peer_of(push_); };
    h.is_push_active = [] { return fw::is_push_active(); };
    fleet_ = badge::FleetUpdaterService::create(h);
    fleet_->_ensure_transport();
    ticker_ = std::thread([this] {
      while (!stop_) {
        if (push_clock_.waiter_count() > 0) push_clock_.advance(100ms);
        if (fake_.clock.waiter_count() > 0) fake_.clock.advance(100ms);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  void TearDown() override {
    fleet_.reset();
    push_.reset();
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
    fake_bridge_.v2_bridge()->stop();
    channel_.shutdown();
  }
  bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 60000ms) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  // The push service published its session's last event.
  bool session_ended() {
    std::lock_guard lock(mu_);
    for (const auto& [type, body] : push_events_) {
      if (type == fw::_EVT_APPLY_FINISHED || type == fw::_EVT_PUSH_CANCELLED) return true;
      if (type == fw::_EVT_PUSH_FINISHED && body.value("success", false) == false) return true;
    }
    return false;
  }
  std::vector<std::string> push_event_types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : push_events_) out.push_back(e.first);
    return out;
  }

  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir pkg_dir_{"fleet-pkg"};
  talvenor::testing::TempDir downloads_{"fleet-dl"};
  core::FakeClock push_clock_;
  core::FakeSleeper finder_sleeper_{push_clock_};
  platform::hid::VirtualHidBus bus_;
  platform::hid::VirtualHidBus ctap_bus_;
  devices::HidDebugFake fake_bridge_{bus_};
  bridge::MgmtChannel channel_{{.backend = &bus_}};
  std::shared_ptr<devices::DebugHidDevice> held_;
  std::shared_ptr<bridge::BridgeService> bridge_service_ = std::make_shared<bridge::BridgeService>();
  std::shared_ptr<talvenor::testing::FwUpdateTarget> target_ = std::make_shared<talvenor::testing::FwUpdateTarget>();
  std::shared_ptr<devices::VirtualBadge> badge_;
  std::string image_;
  std::string zip_;
  std::shared_ptr<fw::BadgeFwPushService> push_;
  badge::FakeFleetHost fake_;
  std::shared_ptr<badge::FleetUpdaterService> fleet_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> push_events_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

TEST_F(PushRoad, AnAdvertisedPushIsPushedThroughTheTunnelAndApplied) {
  fake_bridge_.v2_bridge()->attach_badge(badge_, 1);
  const Json r = fleet_->handle_advertised_push(
      Json{{"command_id", "road-0001"}, {"mac", "AA:BB:CC:DD:EE:01"}, {"hw_version", 403},
           {"fw_url", "https://releases.talvenor.invalid/badge.zip"}, {"target_version", "2.0.300"}});
  ASSERT_EQ(r["accepted"], true) << r.dump();
  ASSERT_TRUE(eventually([&] { return !fleet_->busy(); }));
  const auto f = fake_.events_of("advertised_push_finished");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(core::pytext::dumps_compact(f[0]),
            R"({"command_id":"road-0001","mac":"AA:BB:CC:DD:EE:01","success":true,"error":null,)"
            R"("serial":"AABBCCDDEE01","from_version":"2.0.200"})");
  EXPECT_EQ(fleet_->last_result()["detail"], "applied");
  EXPECT_TRUE(target_->image() == image_);
  EXPECT_EQ(target_->applies(), 1);
  EXPECT_EQ(fake_.transport->calls().back(), "release");
  EXPECT_EQ(fake_.transport->leases, 0);
  EXPECT_EQ(fleet_->status(), "idle");
}

TEST_F(PushRoad, ThePushServiceRefusalEndsThePushWithItsText) {
  fleet_->handle_advertised_push(Json{{"command_id", "road-0002"}, {"mac", "AA:BB:CC:DD:EE:01"},
                                      {"fw_url", "https://evil.invalid/badge.zip"}});
  ASSERT_TRUE(eventually([&] { return !fleet_->busy(); }));
  const std::string detail = fleet_->last_result()["detail"];
  EXPECT_EQ(detail.rfind("fw_url not on an allowed firmware host: 'https://evil.invalid/badge.zip'", 0), 0u) << detail;
  EXPECT_EQ(fleet_->last_result()["success"], false);
}

TEST_F(PushRoad, AConsolePushForABadgeNotConnectedGetsTheBridgeRescue) {
  // The rescue's connect brings the badge onto the bridge's tunnel.
  fake_.transport->on_connect = [this](const std::string&) {
    fake_bridge_.v2_bridge()->attach_badge(badge_, 1);
    // The bridge reports its new route at once (the route cache lives on real time).
    channel_.get_client_for(*held_)->invalidate_caches();
  };
  push_->handle_push(Json{{"command_id", "console-01"}, {"badge_serial", "aabbccddee01"},
                          {"fw_url", "https://releases.talvenor.invalid/badge.zip"}, {"init_timeout_sec", 30}});
  ASSERT_TRUE(eventually([&] { return session_ended(); }));
  ASSERT_TRUE(eventually([&] { return !fleet_->busy(); }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(push_events_.back().first, "badge_fw_apply_finished") << push_events_.back().second.dump();
  }
  EXPECT_TRUE(target_->image() == image_);
  EXPECT_EQ(target_->applies(), 1);
  const auto calls = fake_.transport->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "acquire");
  EXPECT_EQ(calls[1].rfind("connect AA:BB:CC:DD:EE:01 ", 0), 0u) << calls[1];
  EXPECT_EQ(calls[2], "disconnect_all 6.0");
  EXPECT_EQ(calls[3], "release");
}

// ---------------------------------------------------------------- the lock rule

// The console session's LockedHint, from a logind on a private bus.
class LockRule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind_ = std::make_unique<talvenor::testing::LogindPeer>();
    logind_->add_session("2", "alice", "user", "active", true, 1609459200000000ULL);
    logind_->set_active("2");
    logind_->serve();
    badge::FleetHost h = fake_.host();
    h.is_workstation_locked = [] { return logon::monitor_users::is_workstation_locked(); };
    fleet_ = badge::FleetUpdaterService::create(h);
    fleet_->_ensure_transport();
  }
  void TearDown() override { fleet_.reset(); }
  std::unique_ptr<talvenor::testing::LogindPeer> logind_;
  badge::FakeFleetHost fake_;
  std::shared_ptr<badge::FleetUpdaterService> fleet_;
};

TEST_F(LockRule, ALockedConsoleAdmitsAndAnUnlockedOneRefuses) {
  const Json p{{"mac", "AA:BB:CC:DD:EE:01"}, {"fw_url", "https://releases.talvenor.invalid/b.zip"}};
  EXPECT_EQ(fleet_->_guard(badge::SweepConfig{}, p).second, "ok");
  logind_->set_locked("2", false);
  EXPECT_EQ(fleet_->_guard(badge::SweepConfig{}, p).second, "user present (workstation unlocked)");
}

TEST_F(LockRule, UnlockingDuringAPushCancelsItOnce) {
  fake_.peer->on_push = [](badge::FakeFwPushPeer&, const Json&) {};  // the push runs on
  fake_.peer->on_cancel = [](badge::FakeFwPushPeer& peer, const Json& c) {
    peer.publish("badge_fw_push_cancelled", {{"command_id", c["command_id"]}, {"reason", "by_worker"}});
  };
  ASSERT_EQ(fleet_->handle_advertised_push(Json{{"mac", "AA:BB:CC:DD:EE:01"},
                                               {"fw_url", "https://releases.talvenor.invalid/b.zip"}})["accepted"],
            true);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      if (fake_.clock.waiter_count() > 0) fake_.clock.advance(250ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto wait = [](const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && !pred()) std::this_thread::sleep_for(2ms);
    return pred();
  };
  EXPECT_TRUE(wait([&] { return fake_.peer->pushes().size() == 1; }));
  const auto before = fake_.clock.monotonic();
  EXPECT_TRUE(wait([&] { return fake_.clock.monotonic() - before >= 5s; }));
  EXPECT_TRUE(fake_.peer->cancels().empty());  // locked: the push runs on
  logind_->set_locked("2", false);
  EXPECT_TRUE(wait([&] { return !fleet_->busy(); }));
  stop = true;
  ticker.join();
  EXPECT_EQ(fake_.peer->cancels().size(), 1u);
  EXPECT_EQ(fleet_->last_result()["detail"], "cancelled (by_worker)");
}

// ---------------------------------------------------------------- the console's view

constexpr const char* kPrefix = "fleettest";

class FleetOverPipeline : public cloud::mqtt::testing::MosquittoSuite {
 protected:
  std::shared_ptr<EventProcessor> make_hub(const std::string& machine_id) {
    const Json block = {{"host", "127.0.0.1"},
                        {"port", broker_->plain_port()},
                        {"username", cloud::mqtt::testing::Mosquitto::USERNAME},
                        {"password", cloud::mqtt::testing::Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},
                        {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    std::shared_ptr<EventProcessor> hub(rig.make_hub(d));
    hub->mqtt()->set_status("online");
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    return hub;
  }
  testing::PipelineRig rig;
};

// python3's compact dump of a JSON text.
std::string python_compact(const std::string& text) {
  core::ProcessOptions o;
  o.input = text;
  o.timeout = 20s;
  const auto r = core::run_process(
      {"python3", "-c", "import json,sys; print(json.dumps(json.loads(sys.stdin.read()), separators=(',', ':')))"}, o);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output.substr(0, r.output.size() - 1);
}

TEST_F(FleetOverPipeline, FleetEventsReachTheConsoleAndAreNotStored) {
  const std::string machine = "fleet-pipe";
  auto hub = make_hub(machine);
  badge::FakeFleetHost fake;
  fake.peer->on_push = badge::applies_every_push();
  fake.transport->heard = {badge::HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.9},
                           badge::HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -71, "B1", 1700000002.0}};
  badge::FleetHost h = fake.host();
  std::weak_ptr<EventProcessor> weak = hub;
  h.publish_event = [weak](const std::string& type, const Json& event) {
    auto p = weak.lock();
    return p && p->_mqtt_publish_event(type, event);
  };
  h.machine_id = [weak]() -> Json {
    auto p = weak.lock();
    return p ? p->machine_info().value("machine_id", Json(nullptr)) : Json(nullptr);
  };
  auto fleet = badge::FleetUpdaterService::create(h);
  fleet->_ensure_transport();
  hub->set_fleet_updater_service(fleet);
  const std::int64_t stored_before = [&] {
    Session s(rig.db.engine());
    return count_events(s);
  }();

  auto captured = std::async(std::launch::async, [&] {
    return broker_->subscribe_once(std::string(kPrefix) + "/machines/" + machine + "/events", 4, 20);
  });
  ASSERT_TRUE(broker_->wait_for_log(std::string(kPrefix) + "/machines/" + machine + "/events (QoS", 10s));
  fleet->handle_advertised_push(Json{{"command_id", "pipe-r"}, {"fw_url", "https://releases.talvenor.invalid/b.zip"}});
  fleet->handle_advertised_push(
      Json{{"command_id", "pipe-a"}, {"mac", "AA:BB:CC:DD:EE:01"}, {"fw_url", "https://releases.talvenor.invalid/b.zip"}});
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (fleet->busy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  fleet->_report_advertised();

  std::vector<std::string> records;
  std::istringstream in(captured.get());
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) records.push_back(line.substr(space + 1));
  }
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"advertised_push_rejected", R"({"command_id":"pipe-r","mac":null,"reason":"missing mac or fw_url"})"},
      {"advertised_push_started", R"({"command_id":"pipe-a","mac":"AA:BB:CC:DD:EE:01"})"},
      {"advertised_push_finished", R"({"command_id":"pipe-a","mac":"AA:BB:CC:DD:EE:01","success":true,"error":null,)"
                                   R"("serial":"AABBCCDDEE01","from_version":"2.0.200"})"},
      {"advertised_badges",
       R"({"machine_id":"fleet-pipe","advertised_badges":[)"
       R"({"mac":"AA:BB:CC:DD:EE:01","hw_version":403,"fw_version":"2.0.1","rssi":-60,"last_seen":1700000000,"name":"B1"},)"
       R"({"mac":"AA:BB:CC:DD:EE:01","hw_version":403,"fw_version":"2.0.1","rssi":-71,"last_seen":1700000002,"name":"B1"}]})"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json rec = Json::parse(records[i]);
    EXPECT_EQ(rec["event_type"], want[i].first) << records[i];
    EXPECT_EQ(python_compact(rec["event"].dump()), want[i].second) << records[i];
    EXPECT_TRUE(rec["timestamp"].is_number_integer()) << records[i];
  }
  Session s(rig.db.engine());
  EXPECT_EQ(count_events(s), stored_before);
  hub->set_fleet_updater_service(nullptr);
}

}  // namespace
}  // namespace talvenor::events
