// Console commands against a real mosquitto: commands published with
// mosquitto_pub, acknowledgements read with mosquitto_sub, byte for byte as
// python3's json.dumps writes them; a command that outlasts the keep-alive
// does not cost the connection; the bridge commands reach a real bridge
// service over a virtual bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "bridge/bridge_advertisement_monitor_service.h"
#include "bridge/bridge_device_registry.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "bridge/bridge_service_fake.h"
#include "machine/usb_power.h"
#include "machine/usb_power_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/simulated/hid_debug_fake.h"
#include "events/bridge_command_view_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/hid_fake.h"
#include "platform/power_events_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;

constexpr const char* kPrefix = "cmdtest";

class CommandsMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // A hub whose MQTT client is a real DurerMqtt on the broker's plain port.
  // `registry`: the bridge device registry its commands use.
  std::unique_ptr<EventProcessor> make_hub(const std::string& machine_id, int keepalive_sec,
                                           bridge::BridgeDeviceRegistry* registry = nullptr) {
    block_ = {{"host", "127.0.0.1"},
              {"port", broker_->plain_port()},
              {"username", Mosquitto::USERNAME},
              {"password", Mosquitto::PASSWORD},
              {"topic_prefix", kPrefix},
              {"transport", "tcp"},
              {"keepalive_sec", keepalive_sec}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block_);
    if (registry) d.bridge_registry = [registry]() -> bridge::BridgeDeviceRegistry& { return *registry; };
    if (agent_) d.badgelink_agent = [this] { return agent_; };
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");  // connects and subscribes to the commands topic
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands"));
    return hub;
  }
  static std::string topic(const std::string& machine_id, const std::string& leaf) {
    return std::string(kPrefix) + "/machines/" + machine_id + "/" + leaf;
  }
  // mosquitto_sub on `t` for `count` messages, started before the caller
  // publishes anything.
  static std::future<std::string> subscribe(const std::string& t, int count, int timeout_sec) {
    const std::size_t before = subscriptions(t);
    auto f = std::async(std::launch::async, [t, count, timeout_sec] { return broker_->subscribe_once(t, count, timeout_sec); });
    // The broker logs the topic as it takes the subscription.
    EXPECT_TRUE(wait_for_subscriptions(t, before + 1)) << t;
    return f;
  }
  // How many subscriptions to `t` the broker has logged so far.
  static std::size_t subscriptions(const std::string& t) {
    const std::string log = broker_->log();
    const std::string needle = t + " (QoS";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }
  static bool wait_for_subscriptions(const std::string& t, std::size_t count) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (subscriptions(t) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return subscriptions(t) >= count;
  }
  // The payloads of `mosquitto_sub -v` output lines ("<topic> <payload>").
  static std::vector<std::string> payloads(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      // mosquitto_sub's own notes ("Timed out") are not messages.
      const auto space = line.find(' ');
      if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
  }

  // Publishes "restart", lets the worker's pause pass and brings the new
  // client up; true once it is connected with its commands subscription.
  bool restart_and_reconnect(EventProcessor& hub, const std::string& machine_id, const std::string& request_id) {
    const EventMqttClientPtr first = hub.mqtt();
    const std::size_t subscribed = subscriptions(topic(machine_id, "commands"));
    const Json command = {{"command", "restart"}, {"request_id", request_id}};
    if (broker_->publish(topic(machine_id, "commands"), command.dump()) != 0) return false;
    if (!rig.clock.wait_for_waiters(1)) return false;  // the restart worker's pause
    rig.clock.advance(std::chrono::seconds(1));
    for (int i = 0; i < 500 && !hub.exit_flag(); ++i) std::this_thread::sleep_for(10ms);
    if (!hub.exit_flag() || hub.mqtt() == first) return false;
    hub.mqtt()->set_status("online");  // the new client connects on first use
    for (int i = 0; i < 500 && !hub.mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    // The new client's commands subscription is in place.
    if (!wait_for_subscriptions(topic(machine_id, "commands"), subscribed + 1)) return false;
    return hub.mqtt()->connected();
  }

  testing::PipelineRig rig;
  Json block_;
  std::shared_ptr<const BadgeLinkAgentView> agent_;  // the badge link agent the hub gets, if any
};

TEST_F(CommandsMosquitto, AcknowledgementBytesEqualPythonsCompactDump) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  auto hub = make_hub("m-bytes", 30);
  auto acks = subscribe(topic("m-bytes", "diagnostics"), 1, 10);
  ASSERT_EQ(broker_->publish(topic("m-bytes", "commands"),
                             R"({"command": "caf\u00e9\u2014x", "request_id": "req-\u2014-1"})", false, 1),
            0);
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 1u);
  const core::ProcessResult python = core::run_process(
      {"python3", "-c",
       "import json,sys; a=json.loads(sys.argv[1]); "
       "assert a['message'] == 'Unknown command: caf\\u00e9\\u2014x', a; "
       "sys.stdout.write(json.dumps(a, separators=(',', ':')))",
       got[0]},
      10s);
  ASSERT_TRUE(python.ok()) << python.output;
  EXPECT_EQ(got[0], python.output);
  EXPECT_NE(got[0].find(R"("request_id":"req-\u2014-1","command":"caf\u00e9\u2014x","status":"error")"),
            std::string::npos)
      << got[0];
  hub->shutdown(10.0);
}

TEST_F(CommandsMosquitto, FirmwareCommandsAreAcknowledgedWithTheFieldsTheConsoleReads) {
  auto hub = make_hub("m-fw", 30);
  badge::FakeFleetHost fleet_host;
  const std::vector<std::string> commands = {
      R"({"command": "cancel_badge_fw_push", "request_id": "f1"})",
      R"({"command": "fleet_sweep_status", "request_id": "f2"})",
      R"({"command": "push_advertised_badge", "request_id": "f3", "command_id": "c3"})",
      R"({"command": "fleet_sweep_status", "request_id": "f4"})",
  };
  // Without the services, then with the fleet updater only.
  std::vector<std::string> got;
  auto first = subscribe(topic("m-fw", "diagnostics"), 2, 20);
  ASSERT_EQ(broker_->publish(topic("m-fw", "commands"), commands[0], false, 1), 0);
  ASSERT_EQ(broker_->publish(topic("m-fw", "commands"), commands[1], false, 1), 0);
  got = payloads(first.get());
  ASSERT_EQ(got.size(), 2u);
  auto fleet = badge::FleetUpdaterService::create(fleet_host.host());
  hub->set_fleet_updater_service(fleet);
  auto second = subscribe(topic("m-fw", "diagnostics"), 2, 20);
  ASSERT_EQ(broker_->publish(topic("m-fw", "commands"), commands[2], false, 1), 0);
  ASSERT_EQ(broker_->publish(topic("m-fw", "commands"), commands[3], false, 1), 0);
  for (const auto& text : payloads(second.get())) got.push_back(text);
  ASSERT_EQ(got.size(), 4u);
  std::map<std::string, Json> by_id;
  for (const auto& text : got) {
    const Json a = Json::parse(text);
    by_id[a["request_id"].get<std::string>()] = a;
  }
  EXPECT_EQ(by_id["f1"]["status"], "error");
  EXPECT_EQ(by_id["f1"]["message"], "Badge FW push service not available");
  EXPECT_EQ(by_id["f2"]["message"], "Fleet updater service not available");
  EXPECT_EQ(by_id["f3"]["status"], "ok");
  EXPECT_EQ(by_id["f3"]["command_id"], "c3");
  EXPECT_EQ(by_id["f3"]["accepted"], false);
  EXPECT_EQ(by_id["f3"]["reason"], "missing mac or fw_url");
  EXPECT_EQ(by_id["f4"]["status"], "ok");
  for (const char* key : {"accept_pushes", "reporting_enabled", "busy", "last_result"})
    EXPECT_TRUE(by_id["f4"].contains(key)) << key;
  hub->shutdown(10.0);
}

// The installer monitor's update check, made slow by a powercfg run.
struct SlowMonitor : SettingsWakeable, UpdateCheckingComponent {
  void wake() override {}
  void check_new_version() override { machine::usb_power::query_usb_selective_suspend(); }
};

TEST_F(CommandsMosquitto, ACommandLongerThanTheKeepAliveKeepsTheConnectionAndTheOrder) {
  machine::usb_power::testing::FakePowercfg powercfg;
  powercfg.set_values(1, 1);
  powercfg.set_sleep("query", 6.0);  // well past 1.5 x the 1 s keep-alive
  auto hub = make_hub("m-keep", 1);
  hub->set_msi_monitor(std::make_shared<SlowMonitor>());
  auto status = subscribe(topic("m-keep", "status"), 2, 10);
  auto acks = subscribe(topic("m-keep", "diagnostics"), 2, 15);
  ASSERT_EQ(broker_->publish(topic("m-keep", "commands"), R"({"command": "check_firmware", "request_id": "slow"})"), 0);
  ASSERT_EQ(broker_->publish(topic("m-keep", "commands"), R"({"command": "diagnostics", "request_id": "behind"})"), 0);
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 2u);
  const Json first = Json::parse(got[0]);
  const Json second = Json::parse(got[1]);
  EXPECT_EQ(first["request_id"], "slow");
  EXPECT_EQ(first["durer_update_checked"], true);
  EXPECT_EQ(second["request_id"], "behind");
  EXPECT_EQ(second["message"], "module not available");
  EXPECT_EQ(powercfg.calls().size(), 1u);

  // Only the retained "online": no "offline" will, no dropped session.
  EXPECT_EQ(payloads(status.get()), std::vector<std::string>{"online"});
  EXPECT_EQ(broker_->log().find("exceeded timeout"), std::string::npos);
  EXPECT_TRUE(hub->mqtt()->connected());
  hub->shutdown(10.0);
}

TEST_F(CommandsMosquitto, RestartAnswersThenTheNewConnectionAnswersTheNextCommand) {
  auto hub = make_hub("m-restart", 30);
  auto acks = subscribe(topic("m-restart", "diagnostics"), 2, 15);
  auto status = subscribe(topic("m-restart", "status"), 3, 12);
  ASSERT_TRUE(restart_and_reconnect(*hub, "m-restart", "r1"));
  ASSERT_EQ(broker_->publish(topic("m-restart", "commands"), R"({"command": "nope", "request_id": "r2"})"), 0);
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Json::parse(got[0])["request_id"], "r1");
  EXPECT_EQ(Json::parse(got[0])["message"], "Restarting internal services");
  EXPECT_EQ(Json::parse(got[1])["request_id"], "r2");
  // The old session said "offline" as it closed, the new one "online".
  EXPECT_EQ(payloads(status.get()), (std::vector<std::string>{"online", "offline", "online"}));
  hub->shutdown(10.0);
}


// Console commands against a real bridge service over a virtual bridge (its
// debug interface with the management bridge behind it), found by the real
// registry; every acknowledgement comes back in order with its request_id.
TEST_F(CommandsMosquitto, BridgeCommandsReachARealBridgeServiceAndRestartAnswersOverTheNewConnection) {
  using talvenor::testing::hex_bytes;
  core::logging::ScopedCapture cap(EVENT_PROCESSOR_LOGGER);
  const std::string id = "m-bridge";
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake(bus, devices::HidDebugFakeOptions{.report_size = 240});
  fake.set_device_info(bridge::testing::v1_info_cbor("BRIDGE-E2E", "1.4.15"));
  fake.set_settings_v1(std::string("\x01\x01\x46\x5a\x32", 5));
  bridge::BridgeDeviceRegistryOptions ro;
  ro.poll_interval = 0.05;
  ro.backend = &bus;
  bridge::BridgeDeviceRegistry registry(ro);
  registry.start();

  auto hub = make_hub(id, 30, &registry);
  bridge::testing::QuickSleeper sleeper(20ms);
  bridge::BridgeServiceDeps deps = bridge::testing::registry_deps(registry, sleeper);
  auto power = std::make_shared<platform::FakePowerEvents>();
  deps.open_power_events = [power] { return platform::forwarding_source(power); };
  deps.make_adv_monitor = bridge::make_adv_monitor_factory();
  bridge::BridgeServiceOptions o;
  EventProcessor* pipeline = hub.get();
  o.event_handler = [pipeline](const Json& state, const Json& event) { pipeline->event_handler_bridge(state, event); };
  o.advertisement_handler = [pipeline](const Json& record) { pipeline->event_handler_advertisement(record); };
  auto service = std::make_shared<bridge::BridgeService>(o, deps);
  bridge::MgmtChannelOptions mo;
  mo.backend = &bus;
  bridge::MgmtChannel channel(std::move(mo));
  hub->set_bridge_service(std::make_shared<testing::ServiceCommandView>(service, &channel));
  std::thread loop([&] { service->run(); });
  // Ends the service loop also when an assertion leaves the test early.
  const auto stop_service = [&] {
    service->stop();
    if (loop.joinable()) loop.join();
  };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{stop_service};

  const auto wait_for = [](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  };
  const auto monitor = [&]() -> bridge::AdvMonitorPtr {
    const auto items = service->advertisement_monitors.items();
    return items.empty() ? nullptr : items.front().second;
  };
  const auto written = [&](const std::string& part) {
    const std::vector<std::string> reports = fake.requests();
    return std::any_of(reports.begin(), reports.end(),
                       [&](const std::string& r) { return r.find(part) != std::string::npos; });
  };
  const auto connected_count = [&] {
    int n = 0;
    for (const Json& e : registry.get_event_history()) n += e["event"] == "CONNECTED";
    return n;
  };
  const auto send = [&](Json command, const std::string& request_id) {
    command["request_id"] = request_id;
    return broker_->publish(topic(id, "commands"), command.dump());
  };
  ASSERT_TRUE(wait_for([&] { return service->connected_bridges.size() == 1 && monitor(); }));
  auto acks = subscribe(topic(id, "diagnostics"), 8, 40);

  ASSERT_EQ(send({{"command", "registry_state"}}, "c1"), 0);
  fake.clear_requests();
  ASSERT_EQ(send({{"command", "force_connect"}, {"mac", "AA:BB:CC:DD:EE:FF"}}, "c2"), 0);
  EXPECT_TRUE(wait_for([&] { return written(hex_bytes("72 01 FF EE DD CC BB AA 27 10")); }));
  // disconnect_slot by MAC reaches the management bridge, the address in
  // written order; the virtual bridge has no disconnect operation and refuses it.
  ASSERT_EQ(send({{"command", "disconnect_slot"}, {"mac", "aa:bb:cc:dd:ee:f0"}}, "c3"), 0);
  EXPECT_TRUE(wait_for([&] { return written(hex_bytes("aa bb cc dd ee f0")); }));

  // Dropped: the service takes the bridge up again from the registry.
  // The handler stops the monitor before it pops the bridge's entry, and the
  // service may start a monitor for that entry meanwhile: wait for the handler.
  const bridge::AdvMonitorPtr first_monitor = monitor();
  ASSERT_EQ(send({{"command", "drop_bridge_entry"}, {"bridge_device_id", "BRIDGE-E2E"}}, "c4"), 0);
  EXPECT_TRUE(wait_for([&] { return monitor() != first_monitor; }));
  ASSERT_TRUE(wait_for([&] { return cap.contains("drop_bridge_entry: device_id=BRIDGE-E2E"); }));
  ASSERT_TRUE(wait_for([&] { return service->connected_bridges.size() == 1 && monitor(); }));

  // Invalidated: CONNECTED again at the registry's next poll.
  const int connected_before = connected_count();
  ASSERT_EQ(send({{"command", "invalidate_bridge_path"}, {"bridge_device_id", "BRIDGE-E2E"}}, "c5"), 0);
  ASSERT_TRUE(wait_for([&] { return connected_count() > connected_before; }));
  EXPECT_EQ(registry.get_state().count, 1u);
  ASSERT_TRUE(wait_for([&] { return service->connected_bridges.size() == 1 && monitor(); }));

  const bridge::AdvMonitorPtr before_reset = monitor();
  ASSERT_EQ(send({{"command", "reset_advertisement_monitor"}, {"bridge_device_id", "BRIDGE-E2E"}}, "c6"), 0);
  ASSERT_TRUE(wait_for([&] { return monitor() && monitor() != before_reset; }));
  // The service may start a monitor between the handler's pop and its own
  // start; the handler then stops that one: wait for the handler to be done.
  ASSERT_TRUE(wait_for([&] {
    return cap.contains("reset_advertisement_monitor: device_id=BRIDGE-E2E old_stopped=True new monitor started");
  }));
  const bridge::AdvMonitorPtr after_reset = monitor();
  ASSERT_TRUE(after_reset);
  EXPECT_TRUE(after_reset->thread_alive());

  ASSERT_TRUE(restart_and_reconnect(*hub, id, "c7"));
  ASSERT_EQ(send({{"command", "registry_state"}}, "c8"), 0);

  std::vector<Json> got;
  for (const std::string& p : payloads(acks.get())) got.push_back(Json::parse(p));
  stop_service();
  channel.shutdown();
  registry.stop();
  hub->shutdown(10.0);

  std::vector<std::string> seen;
  for (const Json& a : got) seen.push_back(a.value("request_id", "") + ":" + a.value("command", "") + ":" + a.value("status", ""));
  ASSERT_EQ(seen, (std::vector<std::string>{"c1:registry_state:ok", "c2:force_connect:ok", "c3:disconnect_slot:error",
                                            "c4:drop_bridge_entry:ok", "c5:invalidate_bridge_path:ok",
                                            "c6:reset_advertisement_monitor:ok", "c7:restart:ok",
                                            "c8:registry_state:ok"}))
      << got[2].dump();
  EXPECT_EQ(got[0]["state"]["count"], 1);
  EXPECT_EQ(got[0]["state"]["devices"][0]["device_path"], fake.path());
  EXPECT_EQ(got[1]["bridge_device_id"], "BRIDGE-E2E");
  // The virtual bridge knows the disconnect operation; its slot is empty.
  EXPECT_EQ(got[2]["message"], "mgmt-hid op=0x24 failed: status=0x05 (NOT_AVAILABLE)");
  EXPECT_EQ(got[3]["dropped"], (Json{{"monitor_stopped", true}, {"persistent_handle_dropped", true}, {"entry_popped", true}}));
  EXPECT_EQ(got[4]["path"], fake.path());
  EXPECT_EQ(got[5]["old_monitor_stopped"], true);
  EXPECT_EQ(got[6]["message"], "Restarting internal services");
}

}  // namespace
}  // namespace talvenor::events

namespace talvenor::events {
namespace {

// A badge link agent that answers at once: one progress step per nudge, a
// credential that is there once.
std::shared_ptr<BadgeLinkAgentView> quick_agent(std::atomic<int>& calls) {
  auto v = std::make_shared<BadgeLinkAgentView>();
  v->handle_enroll_relay = [&calls](const Json&) {
    ++calls;
    return Json{{"status", "error"}, {"error", "code_not_entered"}};
  };
  v->handle_commands_nudge = [&calls](const Json&, const std::function<void(const Json&)>& publish) {
    ++calls;
    publish(Json{{"mac", "AABBCCDDEEFF"}, {"stage", "connecting"}, {"ms", 1}, {"timestamp", 1760000001.5}});
    publish(Json{{"mac", "AABBCCDDEEFF"}, {"stage", "done"}, {"ms", 2}, {"timestamp", 1760000002.5}});
    return Json{{"status", "ok"}, {"session", "silent"}, {"ran", 1}};
  };
  auto held = std::make_shared<std::atomic<bool>>(true);
  v->drop_credential = [held](const std::string&) { return held->exchange(false); };
  return v;
}

TEST_F(CommandsMosquitto, BadgeLinkCommandsAnswerInOrderWithTheirProgressFirst) {
  std::atomic<int> calls{0};
  agent_ = quick_agent(calls);
  auto hub = make_hub("m-badgelink", 30);
  auto acks = subscribe(topic("m-badgelink", "diagnostics"), 4, 15);
  auto events = subscribe(topic("m-badgelink", "events"), 2, 15);
  const auto cmds = topic("m-badgelink", "commands");
  // One at a time, so the acknowledgements come in the order sent.
  const char* sent[] = {R"({"command": "badge_enroll_relay", "request_id": "e1", "enroll_id": "E", "mac": "AABBCCDDEEFF", "hello": "AA=="})",
                        R"({"command": "badgelink_commands", "request_id": "n1", "mac": "AABBCCDDEEFF"})",
                        R"({"command": "badgelink_drop_credential", "request_id": "d1"})",
                        R"({"command": "badgelink_drop_credential", "request_id": "d2"})"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(broker_->publish(cmds, sent[i], false, 1), 0);
    // A relay's worker has answered before the next command goes out.
    for (int wait = 0; i < 2 && wait < 1000; ++wait) {
      if (calls.load() == i + 1 && hub->badgelink_jobs() == std::pair<std::size_t, std::size_t>{0, 0}) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::vector<std::string> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Json::parse(got[0])["request_id"], "e1");
  EXPECT_EQ(Json::parse(got[0])["error"], "code_not_entered");
  EXPECT_EQ(Json::parse(got[1])["request_id"], "n1");
  EXPECT_EQ(Json::parse(got[1])["session"], "silent");
  EXPECT_EQ(Json::parse(got[2])["dropped"], true);
  EXPECT_EQ(Json::parse(got[3])["dropped"], false);
  const std::vector<std::string> steps = payloads(events.get());
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(Json::parse(steps[0])["event_type"], "badgelink_link");
  EXPECT_EQ(Json::parse(steps[0])["timestamp"], 1760000001.5);
  EXPECT_EQ(Json::parse(steps[1])["event"]["stage"], "done");
  // Cloud sync off before the worker starts: no answer, no agent call.
  rig.allowed = false;
  const int before = calls.load();
  auto silent = subscribe(topic("m-badgelink", "diagnostics"), 1, 2);
  ASSERT_EQ(broker_->publish(cmds, R"({"command": "badgelink_commands", "request_id": "off"})", false, 1), 0);
  EXPECT_TRUE(payloads(silent.get()).empty());
  EXPECT_EQ(calls.load(), before);
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
