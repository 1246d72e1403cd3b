// The console commands' view of a real bridge service, over one virtual
// bridge on the virtual HID bus: its debug interface answers version 1
// instructions and passes management frames to the virtual management
// bridge on the same device.
#include "events/bridge_command_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_exclusive_gate.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/logging_fake.h"
#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "events/bridge_command_view_fake.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::events {
namespace {

using talvenor::testing::hex_bytes;

// A monitor that only records what it is asked.
class RecordingMonitor final : public bridge::AdvMonitor, public bridge::PausableMonitor {
 public:
  void start() override { note("start"); }
  void stop() override {
    // The call is noted before the throw, so a stop that fails still shows up in calls().
    note("stop");
    if (stop_throws) throw std::runtime_error("stop timed out");
  }
  bool stop_throws = false;
  bool has_thread() const override { return false; }
  bool thread_alive() const override { return false; }
  // Matches the device_id in the info of the entry stored under CID, so the monitor and the bridge
  // entry name the same bridge.
  std::optional<std::string> device_id() const override { return "BR-1"; }
  bool recovery_in_progress() const override { return false; }
  std::optional<double> seconds_since_successful_read() const override { return std::nullopt; }
  void pause() override { note("pause"); }
  void resume() override { note("resume"); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Every recorded call goes through here under mu_, and calls() hands out a copy taken under the
  // same lock, so a test can read the list even if a monitor method runs on another thread.
  void note(const char* what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

using ServiceView = testing::ServiceCommandView;

// Base fixture: a fake bridge is entered in the service's tables together with a recording
// monitor, and a hub reaches that service through the view. A test sends a console command with
// ack_of(), then checks the answer, the reports the fake received and the calls the monitor noted.
class BridgeCommandViewTest : public ::testing::Test {
 protected:
  // The tables are filled before the view is handed to the hub, so the first command already finds
  // the bridge and its monitor. The entry is completed before it is moved into a shared pointer to
  // const; later changes need a new entry under the same key.
  void SetUp() override {
    bridge::MgmtChannelOptions o;
    o.backend = &bus;
    channel = std::make_unique<bridge::MgmtChannel>(std::move(o));
    service = std::make_shared<bridge::BridgeService>();
    connection = std::make_shared<devices::DebugConnection>(fake.open());
    bridge::BridgeEntry entry;
    entry.connection = connection;
    entry.info = Json{{"device_id", "BR-1"}};
    service->connected_bridges.put(CID, std::make_shared<const bridge::BridgeEntry>(std::move(entry)));
    service->advertisement_monitors.put(CID, monitor);
    view = std::make_shared<ServiceView>(service, channel.get());
    hub = rig.make_hub();
    hub->set_bridge_service(view);
    client = rig.last_mqtt();
  }
  // Runs before any member is destroyed, so the channel shuts down while the bus it was given as
  // backend and the view holding its raw pointer still exist.
  void TearDown() override { channel->shutdown(); }
  Json ack_of(const Json& command) { return testing::ack_of(*hub, *client, command); }
  // OUT reports written to the bridge since the last call.
  std::vector<std::string> written() {
    // Copies the list and then empties it, so each call starts a new window. Tests call it once
    // just to throw away earlier traffic.
    std::vector<std::string> r = fake.requests();
    fake.clear_requests();
    return r;
  }

  // The key of both the bridge entry and its advertisement monitor; using one key in the two
  // tables is what ties the monitor to its bridge.
  static constexpr const char* CID = "DebugConnection(virtual-bridge)";
  // Declared ahead of the fake and the channel, which both refer to it: members are destroyed in
  // reverse order, so the bus goes after them.
  platform::hid::VirtualHidBus bus;
  // Reports as large as the management replies.
  devices::HidDebugFake fake{bus, devices::HidDebugFakeOptions{.report_size = 240}};
  std::unique_ptr<bridge::MgmtChannel> channel;
  std::shared_ptr<bridge::BridgeService> service;
  std::shared_ptr<devices::DebugConnection> connection;
  // The fixture keeps its own reference, so the recorded calls stay readable after the service has
  // dropped the monitor from its table.
  std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
  std::shared_ptr<ServiceView> view;
  testing::PipelineRig rig;
  // Constructed with the fixture, so it is already in place when SetUp() makes the hub.
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<testing::FakeMqttClient> client;
};

// Matches from byte 0 of a report, for instructions whose opening bytes are fixed.
bool has_prefix(const std::vector<std::string>& reports, const std::string& prefix) {
  return std::any_of(reports.begin(), reports.end(), [&](const std::string& r) { return r.starts_with(prefix); });
}
// Matches at any offset, for bytes that travel inside a larger frame.
bool has_part(const std::vector<std::string>& reports, const std::string& part) {
  return std::any_of(reports.begin(), reports.end(),
                     [&](const std::string& r) { return r.find(part) != std::string::npos; });
}

TEST_F(BridgeCommandViewTest, ForceConnectWritesTheDebugInstructionWithTheMonitorPaused) {
  // Discards whatever SetUp() caused to be written, so the check below sees only the reports of
  // this command.
  written();
  const Json ack = ack_of(Json{{"command", "force_connect"}, {"mac", "AA:BB:CC:DD:EE:FF"}});
  EXPECT_EQ(ack["status"], "ok") << ack.dump();
  EXPECT_EQ(ack["bridge_device_id"], "BR-1");
  // The address goes out last byte first: AA:BB:CC:DD:EE:FF becomes FF EE DD CC BB AA. Only the
  // start of the report is compared, so what follows these bytes does not matter.
  EXPECT_TRUE(has_prefix(written(), hex_bytes("72 01 FF EE DD CC BB AA 27 10")));
  // Comparing the whole list proves one pause followed by one resume, with no stop or start in
  // between.
  EXPECT_EQ(monitor->calls(), (std::vector<std::string>{"pause", "resume"}));
  // The gate is reached through a shared instance(), so a hold left behind by the command would
  // outlive this test's fixture. The gate, the service and the channel must each report that
  // exclusive use has ended.
  EXPECT_FALSE(bridge::ExclusiveGate::instance().held_by(nullptr));
  EXPECT_EQ(bridge::ExclusiveGate::instance().holders(), 0u);
  EXPECT_FALSE(service->exclusive_active());
  EXPECT_FALSE(channel->bridge_exclusive_active());
}

TEST_F(BridgeCommandViewTest, AFailedBridgeCallStillResumesTheMonitor) {
  // With a bridge that never answers, the exact messages below can only come from checks made on
  // the host.
  fake.set_reply_mode(devices::FakeReplyMode::never);
  // The debug instruction refuses an out-of-range time-out before anything is written.
  Json ack = ack_of(Json{{"command", "force_connect"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"timeout_ms", 70000}});
  // 70000 is above 65535, the largest value that fits in 16 bits.
  EXPECT_EQ(ack["message"], "timeout_ms must be 0..65535, got 70000");
  EXPECT_EQ(monitor->calls(), (std::vector<std::string>{"pause", "resume"}));
  ack = ack_of(Json{{"command", "force_connect"}, {"mac", "AA:BB:CC"}});
  EXPECT_EQ(ack["message"], "mac must be 6 bytes, got 3 from 'AA:BB:CC'");
  // The list grows across commands: pause and resume from the first, the same again from the
  // second, which makes 4. A malformed address is therefore also refused inside the paused
  // section, and the monitor still has to be resumed.
  EXPECT_EQ(monitor->calls().size(), 4u);
  EXPECT_EQ(monitor->calls().back(), "resume");
  EXPECT_EQ(bridge::ExclusiveGate::instance().holders(), 0u);
}

TEST_F(BridgeCommandViewTest, SilentLinkAndDisconnectReachTheManagementBridge) {
  Json ack = ack_of(Json{{"command", "force_connect"}, {"mac", "AA:BB:CC:DD:EE:FF"}, {"silent", true}});
  EXPECT_EQ(ack["status"], "ok") << ack.dump();
  EXPECT_EQ(ack["silent"], true);
  // The bridge reserved a slot for the address in reversed order.
  auto badge = std::make_shared<devices::VirtualBadge>(
      devices::VirtualBadgeFields{.mac = hex_bytes("ff ee dd cc bb aa"), .rssi_dbm = -40, .latency_ms = 0});
  EXPECT_GE(fake.v2_bridge()->complete_pending_connect(badge), 3);
  EXPECT_EQ(monitor->calls(), (std::vector<std::string>{"pause", "resume"}));

  // Drops the reports of the connect, which carried the same address, so that a match below can
  // only come from the disconnect.
  written();
  ack = ack_of(Json{{"command", "disconnect_slot"}, {"mac", "aa:bb:cc:dd:ee:ff"}});
  std::vector<std::string> reports = written();
  // Here the address is expected in the order the command gives it, not reversed, and in lower or
  // upper case alike since it is compared as bytes. The answer is printed on a mismatch but its
  // status is not checked.
  EXPECT_TRUE(has_part(reports, hex_bytes("aa bb cc dd ee ff"))) << ack.dump();
  EXPECT_EQ(monitor->calls().size(), 4u);
  ack = ack_of(Json{{"command", "disconnect_slot"}, {"slot", "secondary"}});
  reports = written();
  // A slot given by name leaves no address to search for, so the check is only that the command
  // wrote something to the bridge.
  EXPECT_FALSE(reports.empty()) << ack.dump();
  EXPECT_EQ(monitor->calls().back(), "resume");
  EXPECT_EQ(bridge::ExclusiveGate::instance().holders(), 0u);
}

// Works on the view directly, without a command: the snapshot of records first, then each removal
// twice, to show that taking away a missing entry gives a false result and not an error.
TEST_F(BridgeCommandViewTest, TableSnapshotsAndRemovals) {
  const std::vector<BridgeRecordView> records = view->connected_bridge_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].connection_id, CID);
  EXPECT_EQ(records[0].info["device_id"], "BR-1");
  EXPECT_EQ(records[0].connection->hid_path(), fake.path());
  // Persistent connections are keyed by HID path, unlike the other two tables, which use the
  // connection id.
  service->persistent_connections.put(fake.path(), connection);
  EXPECT_TRUE(view->pop_persistent_connection(fake.path()));
  EXPECT_FALSE(view->pop_persistent_connection(fake.path()));
  const std::shared_ptr<BridgeMonitorView> m = view->pop_advertisement_monitor(CID);
  ASSERT_TRUE(m);
  // Popping only hands the monitor over; stopping it is up to the caller. Had the removal stopped
  // it as well, the list below would hold two stops.
  m->stop();
  EXPECT_EQ(monitor->calls(), (std::vector<std::string>{"stop"}));
  EXPECT_FALSE(view->pop_advertisement_monitor(CID));
  EXPECT_TRUE(view->pop_connected_bridge(CID));
  EXPECT_FALSE(view->pop_connected_bridge(CID));
  EXPECT_TRUE(view->connected_bridge_records().empty());
}

// A bridge service with an advertisement handler and a monitor factory that
// records what each new monitor was built with.
class ResetMonitorTest : public BridgeCommandViewTest {
 protected:
  // The base SetUp() supplies the connection, the old monitor, the channel and the hub. The
  // service and view are then replaced, because options and dependencies are passed to the
  // service's constructor, and the hub must be pointed at the new view or commands would still
  // reach the first service.
  void SetUp() override {
    BridgeCommandViewTest::SetUp();
    bridge::BridgeServiceOptions o;
    o.send_keepalives = false;  // the command's monitor keeps its keepalive on anyway
    // The flag is read here, so a derived fixture has to change it before this SetUp() runs;
    // changing it in a test body is too late.
    if (with_handler) o.advertisement_handler = [](const Json&) {};
    o.settings_callback = [](const std::optional<std::string>&) { return std::optional<Json>(); };
    bridge::BridgeServiceDeps d;
    // Throws before anything is recorded, so `built` and `made` always have the same length and
    // built[i] holds the arguments of made[i].
    d.make_adv_monitor = [this](bridge::AdvMonitorArgs args) -> bridge::AdvMonitorPtr {
      if (factory_fails) throw std::runtime_error("no HID handle");
      built.push_back(args);
      auto m = std::make_shared<RecordingMonitor>();
      made.push_back(m);
      return m;
    };
    service = std::make_shared<bridge::BridgeService>(std::move(o), std::move(d));
    bridge::BridgeEntry entry;
    entry.connection = connection;
    entry.info = Json{{"device_id", "BR-1"}};
    service->connected_bridges.put(CID, std::make_shared<const bridge::BridgeEntry>(std::move(entry)));
    // An entry with a numeric id and no connection: a command can find it by 7, but there is
    // nothing to start a monitor on.
    bridge::BridgeEntry bare;
    bare.info = Json{{"device_id", 7}};
    service->connected_bridges.put("bare", std::make_shared<const bridge::BridgeEntry>(std::move(bare)));
    service->advertisement_monitors.put(CID, monitor);
    view = std::make_shared<ServiceView>(service, channel.get());
    hub->set_bridge_service(view);
  }
  // Takes Json and not a string, so that tests can send ids of other types.
  Json reset(const Json& id) { return ack_of(Json{{"command", "reset_advertisement_monitor"}, {"bridge_device_id", id}}); }

  bool with_handler = true;
  // Read each time the factory runs, so unlike with_handler it can be switched in the middle of a
  // test.
  bool factory_fails = false;
  std::vector<bridge::AdvMonitorArgs> built;
  std::vector<std::shared_ptr<RecordingMonitor>> made;
};

TEST_F(ResetMonitorTest, ReplacesTheMonitorOnTheSameConnection) {
  const Json a = reset("BR-1");
  ASSERT_EQ(a["status"], "ok") << a.dump();
  EXPECT_EQ(a["connection_id"], CID);
  EXPECT_EQ(a["old_monitor_stopped"], true);
  EXPECT_EQ(monitor->calls(), (std::vector<std::string>{"stop"}));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->calls(), (std::vector<std::string>{"start"}));
  // The replacement is stored under the same key, so later look-ups by connection id find the new
  // monitor.
  EXPECT_EQ(service->advertisement_monitors.get(CID), bridge::AdvMonitorPtr(made[0]));
  // The new monitor gets the connection the bridge entry already holds; none is opened for it.
  EXPECT_EQ(built[0].connection, connection);
  EXPECT_EQ(built[0].device_id, "BR-1");
  EXPECT_TRUE(built[0].event_handler);
  EXPECT_TRUE(built[0].settings_callback);
  EXPECT_FALSE(built[0].recovery_reboot_cb);  // never asks the service to reboot the bridge
  EXPECT_TRUE(built[0].keepalive_enabled);
  EXPECT_TRUE(cap.contains("reset_advertisement_monitor: device_id=BR-1 old_stopped=True new monitor started"));

  // Again: the command's own monitor is the one stopped now; a failing stop
  // still gets a fresh monitor.
  made[0]->stop_throws = true;
  const Json b = reset("BR-1");
  EXPECT_EQ(b["status"], "ok");
  // False does not mean that the command failed: it is the answer both when stop() raised, as
  // here, and when no monitor was stored, as in the last test of this file.
  EXPECT_EQ(b["old_monitor_stopped"], false);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(service->advertisement_monitors.get(CID), bridge::AdvMonitorPtr(made[1]));
  EXPECT_TRUE(cap.contains("reset_advertisement_monitor: old monitor.stop() raised"));
}

TEST_F(ResetMonitorTest, RefusalsAndFailures) {
  struct Case {
    // The JSON type matters: an empty string, 0 and an empty list all count as no id, a string is
    // quoted in the message while a number is not, and 7 matches the entry without a connection.
    Json id;
    std::string message;
  } cases[] = {
      {Json(""), "bridge_device_id is required"},
      {Json(0), "bridge_device_id is required"},
      {Json::array(), "bridge_device_id is required"},
      {Json("BR-9"), "No connected bridge matches device_id='BR-9'"},
      {Json(5), "No connected bridge matches device_id=5"},
      {Json(7), "Bridge entry has no connection object"},
  };
  for (const Case& c : cases) {
    const Json a = reset(c.id);
    EXPECT_EQ(a["status"], "error") << c.id.dump();
    EXPECT_EQ(a["message"], c.message) << c.id.dump();
  }
  // All the refusals above happen before the old monitor is touched.
  EXPECT_TRUE(monitor->calls().empty());

  // Building the new monitor fails: the old one is gone and none replaces it.
  factory_fails = true;
  const Json a = reset("BR-1");
  EXPECT_EQ(a["status"], "error");
  // The text of the factory's exception becomes the message of the answer.
  EXPECT_EQ(a["message"], "no HID handle");
  EXPECT_TRUE(cap.contains("reset_advertisement_monitor failed"));
  // The old monitor is stopped before the new one is built, which is why a failing factory leaves
  // the bridge without a monitor.
  EXPECT_EQ(monitor->calls(), (std::vector<std::string>{"stop"}));
  EXPECT_FALSE(service->advertisement_monitors.get(CID));
}

// A class of its own, since the test body runs after SetUp() and could no longer influence the
// options.
class ResetWithoutHandlerTest : public ResetMonitorTest {
 protected:
  void SetUp() override {
    // Must come before the parent's SetUp(), which reads the flag while building the service
    // options.
    with_handler = false;
    ResetMonitorTest::SetUp();
  }
};

TEST_F(ResetWithoutHandlerTest, TheRefusalLeavesTheOldMonitorRunningAndStartsNone) {
  const Json a = reset("BR-1");
  EXPECT_EQ(a["status"], "error");
  EXPECT_EQ(a["message"], "Bridge service has no advertisement_handler; cannot start monitor");
  // The handler is checked before the old monitor is stopped, so this refusal costs nothing,
  // unlike a failure in the factory.
  EXPECT_TRUE(monitor->calls().empty());
  EXPECT_EQ(service->advertisement_monitors.get(CID), bridge::AdvMonitorPtr(monitor));
  EXPECT_TRUE(made.empty());
}

TEST_F(ResetMonitorTest, AMonitorTheServiceStoredMeanwhileIsStoppedNotOrphaned) {
  auto racing = std::make_shared<RecordingMonitor>();
  // The service installs its own monitor while the command builds one.
  factory_fails = false;
  auto factory_then_race = [this, racing](bridge::AdvMonitorArgs) -> bridge::AdvMonitorPtr {
    // Storing the other monitor inside the factory places it exactly between the removal of the
    // old monitor and the storing of the new one, so the race happens on every run and needs no
    // threads.
    service->advertisement_monitors.put(CID, racing);
    auto m = std::make_shared<RecordingMonitor>();
    made.push_back(m);
    return m;
  };
  bridge::BridgeServiceOptions o;
  o.advertisement_handler = [](const Json&) {};
  bridge::BridgeServiceDeps d;
  d.make_adv_monitor = factory_then_race;
  // A fresh service with an empty monitor table. The factory reads `service` through `this` when
  // it is called, so it stores into this one and not into the service made by SetUp().
  service = std::make_shared<bridge::BridgeService>(std::move(o), std::move(d));
  bridge::BridgeEntry entry;
  entry.connection = connection;
  entry.info = Json{{"device_id", "BR-1"}};
  service->connected_bridges.put(CID, std::make_shared<const bridge::BridgeEntry>(std::move(entry)));
  view = std::make_shared<ServiceView>(service, channel.get());
  hub->set_bridge_service(view);

  const Json a = reset("BR-1");
  ASSERT_EQ(a["status"], "ok") << a.dump();
  // No monitor was stored when the command began, so there was no old one to stop; the racing
  // monitor is not reported here.
  EXPECT_EQ(a["old_monitor_stopped"], false);
  // The table holds one monitor per connection id, so the one displaced by the new monitor must be
  // stopped, or it would go on with nothing left to stop it.
  EXPECT_EQ(racing->calls(), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(service->advertisement_monitors.get(CID), bridge::AdvMonitorPtr(made.back()));
}

}  // namespace
}  // namespace talvenor::events
