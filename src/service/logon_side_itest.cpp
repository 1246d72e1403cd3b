// The logon side end to end over the real bridge transport, with python3 as
// the credential provider (tests/fixtures/cp_pipe_client.py) on the real
// pipe: bridges on the virtual HID bus, each with another badge on handle 0,
// the transport's clock and sleeps fake. Then the console's settings
// through the event hub to the pipe-server supervisor, a private hive and
// the cp_state and cp_dump commands.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"
#include "logon/pipe/cp_bridge_server_build_fake.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/pipe/cp_registry_writer.h"
#include "platform/registry_fake.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "service/logon_side.h"
#include "service/logon_side_fake.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = logon::BridgeTransport::Json;
using testing::RIG_BADGE;
using testing::VirtualBridgeRig;

// The python3 stand-in for a logon screen's provider.
fs::path client_py() { return fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "cp_pipe_client.py"; }

// A python3 logon screen that says HELLO on `pipe` and idles (20 s at most);
// killed by kill() or when it goes.
class IdleLogonScreen {
 public:
  explicit IdleLogonScreen(const fs::path& pipe)
      : pid_(core::launch_detached({"python3", client_py().string(), pipe.string(), "idle", "20"})) {}
  ~IdleLogonScreen() { kill(); }
  IdleLogonScreen(const IdleLogonScreen&) = delete;
  IdleLogonScreen& operator=(const IdleLogonScreen&) = delete;
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// True once the supervisor's server lists one session that has said HELLO;
// python3 starting on a loaded machine may take a while.
bool one_greeted_session(const logon::cp_server_supervisor::CpServerSupervisor& supervisor) {
  return logon::eventually(
      [&] {
        const auto server = supervisor.server();
        if (!server) return false;
        const auto sessions = server->sessions();
        return sessions.size() == 1 && sessions[0]->handshaken();
      },
      15s);
}

class LogonSidePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directory(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1);
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }

  // A started server over `rig` whose first tile is RIG_BADGE, heard by the
  // first bridge; the puller latch's changes are recorded with the number of
  // force connects the first bridge had seen by then.
  void serve(VirtualBridgeRig& rig) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    rig.monitor->hear("k1", RIG_BADGE, 403, -50, now + 60.0);
    rig.channel.add_puller_hook([this, &rig](bool paused) {
      std::lock_guard lock(mu_);
      latch_.emplace_back(paused, rig.fake.force_connect_count());
    });
    rig.on_disconnect = [this, &rig] {
      std::lock_guard lock(mu_);
      in_lease_.push_back(Json{{"period", rig.service->exclusive_active()},
                               {"pullers", rig.channel.bridge_exclusive_active()},
                               {"monitors", Json::array()}});
      for (const auto& b : rig.bridges) in_lease_.back()["monitors"].push_back(b->monitor->paused.load());
    };
    logon::LogonBuildInputs in = testing::rig_inputs(rig, dir_);
    in.server.pipe_name = pipe().string();
    in.server.refresh_interval = 0.05;
    server_ = logon::build_server(std::move(in),
                                  logon::cp_hint_roster::RosterConfig::from_dict(Json{
                                      {"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}}),
                                  "7.0");
    ASSERT_TRUE(server_);
    server_->_refresh_once();
    ASSERT_EQ(server_->roster().hints().size(), 1u);
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(logon::eventually([&] { return fs::exists(pipe()); }));
  }
  fs::path pipe() const { return dir_.path() / "run" / "TalvenorDurerCP"; }
  // The rig outlives the server: the server's threads read the rig's transport
  // until TearDown stops them.
  VirtualBridgeRig& make_rig(int bridges) {
    rig_ = std::make_unique<VirtualBridgeRig>(bridges);
    return *rig_;
  }

  // The connect frames python3 printed for one request.
  std::vector<Json> request(const std::string& kind, const std::string& timeout_ms = "10000") {
    core::ProcessOptions o;
    o.timeout = 30000ms;
    o.separate_error = true;
    const auto r = core::run_process({"python3", client_py().string(), pipe().string(), "request", kind, timeout_ms}, o);
    EXPECT_TRUE(r.ok()) << r.output << r.error_output;
    std::vector<Json> frames;
    for (Json& f : logon::json_lines(r.output)) {
      if (f.value("step", "") != "frame") continue;
      f["json"] = *core::json::try_parse(f["payload"].get<std::string>());
      frames.push_back(std::move(f));
    }
    return frames;
  }
  std::vector<std::pair<bool, int>> latch() {
    std::lock_guard lock(mu_);
    return latch_;
  }
  std::vector<Json> in_lease() {
    std::lock_guard lock(mu_);
    return in_lease_;
  }

  talvenor::testing::TempDir dir_{"logon-side-peers"};
  std::unique_ptr<VirtualBridgeRig> rig_;
  std::shared_ptr<logon::CpBridgeServer> server_;
  std::mutex mu_;
  std::vector<std::pair<bool, int>> latch_;  // (paused, force connects so far)
  std::vector<Json> in_lease_;
};

// The six address bytes as the bridge takes them (little-endian).
std::string mac_le(const std::string& mac) {
  std::string raw;
  for (std::size_t i = 0; i < mac.size(); i += 3) raw.push_back(static_cast<char>(std::stoi(mac.substr(i, 2), nullptr, 16)));
  return std::string(raw.rbegin(), raw.rend());
}

TEST_F(LogonSidePeers, ConnectFreesHandleZeroOnTheServedBridgeOfTwoAndHoldsTheQuietUntilTheRelease) {
  VirtualBridgeRig& rig = make_rig(2);
  rig.fake.attach_on_force_connect(2);
  serve(rig);

  const auto f = request("connect");
  ASSERT_FALSE(f.empty());
  std::vector<int> states;
  for (const auto& x : f) {
    if (x["type"] == logon::MSG_CONNECT_PROGRESS) states.push_back(x["json"]["state"].get<int>());
  }
  EXPECT_EQ(states, (std::vector<int>{logon::CONNECT_QUEUED, logon::CONNECT_CONNECTING, logon::CONNECT_CONNECTED}));
  EXPECT_EQ(f.back()["type"], logon::MSG_CONNECT_RESULT);
  EXPECT_EQ(f.back()["json"]["ok"], true) << f.back().dump();
  EXPECT_EQ(f.back()["same_as_python"], true);

  // Handle 0 was dropped on the first bridge only; the badge asked that
  // bridge for 15000 ms.
  const auto drops = rig.drop_list();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].bridge, 0u);
  EXPECT_EQ(drops[0].route, devices::ROUTE_SLOT_PRIMARY);
  ASSERT_TRUE(rig.fake.force_connect());
  EXPECT_EQ(rig.fake.force_connect()->timeout_ms, 15000);
  EXPECT_EQ(rig.fake.force_connect()->mac_le, mac_le(RIG_BADGE));
  EXPECT_EQ(rig.bridges[1]->fake.force_connect_count(), 0);

  // Inside the lease the bridge service's period, both monitors and the
  // pullers stood still; the pullers resumed only after the force connect.
  const auto lease = in_lease();
  ASSERT_EQ(lease.size(), 1u);
  EXPECT_EQ(lease[0], (Json{{"period", true}, {"pullers", true}, {"monitors", Json::array({true, true})}}));
  EXPECT_EQ(latch(), (std::vector<std::pair<bool, int>>{{true, 0}, {false, 1}}));
  EXPECT_FALSE(rig.service->exclusive_active());
  EXPECT_FALSE(rig.channel.bridge_exclusive_active());
  for (const auto& b : rig.bridges) EXPECT_FALSE(b->monitor->paused);

  const auto d = request("disconnect");
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back()["type"], logon::MSG_CONNECT_RESULT);
  EXPECT_EQ(d.back()["json"]["ok"], true) << d.back().dump();
  EXPECT_EQ(rig.fake.force_connect()->timeout_ms, 0);  // the override withdrawn on release
}

TEST_F(LogonSidePeers, ABadgeThatNeverConnectsTimesOutAndItsOverrideIsWithdrawn) {
  VirtualBridgeRig& rig = make_rig(2);
  rig.fake.attach_on_force_connect(std::nullopt);
  serve(rig);
  // The executor's budget runs on the rig's fake clock: 8 s pass at once.
  const auto started = std::chrono::steady_clock::now();
  const auto f = request("connect", "8000");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back()["type"], logon::MSG_CONNECT_RESULT);
  EXPECT_EQ(f.back()["json"]["error_code"], logon::ERR_CONNECT_TIMEOUT) << f.back().dump();
  EXPECT_LT(f.back()["after"].get<double>(), 4.0) << "the connect's budget ran on real time";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // 15000 ms asked inside the lease, then 0 ms to withdraw it once the lease
  // was given back.
  ASSERT_TRUE(rig.fake.force_connect());
  EXPECT_EQ(rig.fake.force_connect()->timeout_ms, 0);
  EXPECT_EQ(rig.fake.force_connect()->mac_le, mac_le(RIG_BADGE));
  EXPECT_EQ(rig.fake.force_connect_count(), 2);
  EXPECT_EQ(latch(), (std::vector<std::pair<bool, int>>{{true, 0}, {false, 1}}));
  EXPECT_FALSE(rig.service->exclusive_active());
  for (const auto& b : rig.bridges) EXPECT_FALSE(b->monitor->paused);
}

// The console's document reaches the supervisor through the hub: the plan
// lands in the hive once, the server runs and stops with the setting, and
// cp_state reports each step; cp_dump reaches the one python3 logon screen.
TEST_F(LogonSidePeers, ConsoleSettingsDriveTheSupervisorTheHiveAndTheStateReport) {
  platform::TempRegistry hive(true);
  settings::settings_cache::reset_for_tests();
  events::testing::PipelineRig rig;
  auto hub = rig.make_hub(rig.dependencies());
  auto client = rig.last_mqtt();

  logon::FakeLogonSide side(dir_.path() / "side");
  ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "side" / "run").c_str(), 1);
  int builds = 0;
  std::vector<int> written;
  auto supervisor = std::make_shared<logon::cp_server_supervisor::CpServerSupervisor>(
      [&]() -> std::shared_ptr<logon::CpBridgeServer> {
        ++builds;
        return logon::build_server(side.inputs());
      },
      [&](const std::vector<logon::cp_settings_apply::RegistryWrite>& w) {
        const int n = logon::cp_registry_writer::apply(w);
        written.push_back(n);
        return n;
      });
  hub->set_cp_server_supervisor(std::make_shared<HubCpSupervisor>(supervisor));
  const auto state = [&] {
    const Json a = events::testing::ack_of(*hub, *client, Json{{"command", "cp_state"}, {"request_id", "s"}});
    EXPECT_EQ(a["status"], "ok") << a.dump();
    return a["data"];
  };
  const auto hints_value = [&]() -> std::optional<std::uint32_t> {
    const auto v = hive->find_value(platform::RootKey::HKEY_LOCAL_MACHINE, std::string(logon::cp_settings_apply::CP3_KEY),
                                    "DurerBadgeHints");
    if (!v) return std::nullopt;
    return v->as_dword();
  };

  const Json on = {{"settings", {{"credential_provider", {{"credprov_enabled", true}}}}}};
  hub->_handle_mqtt_settings(on);
  ASSERT_TRUE(supervisor->server());
  EXPECT_EQ(builds, 1);
  const auto first = supervisor->server();
  EXPECT_TRUE(logon::eventually([&] { return first->running(); }));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_GT(written[0], 0);
  EXPECT_EQ(hints_value(), 1u);
  Json d = state();
  EXPECT_EQ(d["server_running"], true);
  EXPECT_TRUE(d["state"].is_object());
  EXPECT_EQ(d["plan"]["enabled"], true);
  EXPECT_EQ(d["qdm_settings"]["credprov_enabled"], true);
  EXPECT_EQ(d["registry_actual"]["DurerBadgeHints"], 1);
  // Every planned value is in the hive as planned.
  for (const auto& w : d["plan"]["registry_writes"]) {
    const std::string name = w["name"].get<std::string>();
    if (d["registry_actual"].contains(name)) {
      EXPECT_EQ(d["registry_actual"][name], w["value"]) << name;
    }
  }

  // cp_dump reaches the one logon screen on the socket.
  IdleLogonScreen screen(side.pipe());
  ASSERT_TRUE(one_greeted_session(*supervisor));
  const Json dump = events::testing::ack_of(*hub, *client, Json{{"command", "cp_dump"}, {"request_id", "d-1"}});
  screen.kill();
  EXPECT_EQ(dump["status"], "ok") << dump.dump();
  EXPECT_EQ(dump["data"], (Json{{"sessions_asked", 1}, {"request_id", "d-1"}}));

  // The same document again: nothing written, the server kept.
  const auto token = hive->change_token();
  const auto running = supervisor->server();
  hub->_handle_mqtt_settings(on);
  hub->reapply_settings("test");
  EXPECT_FALSE(hive->changed_since(token));
  ASSERT_GE(written.size(), 2u);  // the plan was applied again, and wrote nothing
  for (std::size_t i = 1; i < written.size(); ++i) EXPECT_EQ(written[i], 0) << i;
  EXPECT_EQ(supervisor->server(), running);
  EXPECT_EQ(builds, 1);

  // Disabled: the server stops, the hive says so, the report too.
  hub->_handle_mqtt_settings(Json{{"settings", {{"credential_provider", {{"credprov_enabled", false}}}}}});
  EXPECT_FALSE(supervisor->server());
  EXPECT_FALSE(running->running());
  EXPECT_EQ(hints_value(), 0u);
  d = state();
  EXPECT_EQ(d["server_running"], false);
  EXPECT_EQ(d["state"], nullptr);
  EXPECT_EQ(d["plan"]["enabled"], false);
  EXPECT_EQ(d["registry_actual"]["DurerBadgeHints"], 0);
  hub->shutdown(10.0);
  settings::settings_cache::reset_for_tests();
}

// The same two commands published through a real mosquitto, their acks read
// with mosquitto_sub: the hive as cp_state reads it, and one logon screen asked.
TEST_F(LogonSidePeers, CpStateAndCpDumpAcksThroughMosquitto) {
  using cloud::mqtt::testing::Mosquitto;
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  Mosquitto broker;
  platform::TempRegistry hive(true);
  settings::settings_cache::reset_for_tests();
  const Json block = {{"host", "127.0.0.1"},          {"port", broker.plain_port()},        {"username", Mosquitto::USERNAME},
                      {"password", Mosquitto::PASSWORD}, {"topic_prefix", "cptest"}, {"transport", "tcp"}};
  events::testing::PipelineRig rig;
  rig.machine_info["machine_id"] = "m-cp";
  events::Dependencies d = rig.dependencies();
  d.make_mqtt = events::testing::durer_mqtt_factory(block);
  auto hub = rig.make_hub(d);
  hub->mqtt()->set_status("online");
  ASSERT_TRUE(logon::eventually([&] { return hub->mqtt()->connected(); }));
  ASSERT_TRUE(broker.wait_for_log("machines/m-cp/commands"));

  logon::FakeLogonSide side(dir_.path() / "side");
  ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "side" / "run").c_str(), 1);
  auto supervisor = std::make_shared<logon::cp_server_supervisor::CpServerSupervisor>(
      [&]() -> std::shared_ptr<logon::CpBridgeServer> { return logon::build_server(side.inputs()); });
  hub->set_cp_server_supervisor(std::make_shared<HubCpSupervisor>(supervisor));
  settings::settings_cache::set_effective_settings(Json{{"credential_provider", {{"credprov_enabled", true}}}});
  ASSERT_EQ(supervisor->on_settings(), "started");
  IdleLogonScreen screen(side.pipe());
  ASSERT_TRUE(one_greeted_session(*supervisor));

  std::string acks_out;
  std::thread sub([&] { acks_out = broker.subscribe_once("cptest/machines/m-cp/diagnostics", 2, 15); });
  ASSERT_TRUE(broker.wait_for_log("cptest/machines/m-cp/diagnostics (QoS", 10s));
  ASSERT_EQ(broker.publish("cptest/machines/m-cp/commands", R"({"command": "cp_state", "request_id": "s-1"})"), 0);
  ASSERT_EQ(broker.publish("cptest/machines/m-cp/commands", R"({"command": "cp_dump", "request_id": "d-1"})"), 0);
  sub.join();
  screen.kill();

  std::map<std::string, Json> acks;
  std::istringstream lines(acks_out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    if (auto j = core::json::try_parse(line.substr(space + 1))) acks[j->value("command", "")] = *j;
  }
  ASSERT_EQ(acks.size(), 2u) << acks_out;
  const Json& state = acks["cp_state"];
  EXPECT_EQ(state["status"], "ok") << state.dump();
  EXPECT_EQ(state["request_id"], "s-1");
  EXPECT_EQ(state["data"]["server_running"], true);
  EXPECT_EQ(state["data"]["mqtt"]["connected"], true);
  // registry_actual is the hive as it stands, value by value.
  const Json& actual = state["data"]["registry_actual"];
  ASSERT_TRUE(actual.is_object()) << state.dump();
  int compared = 0;
  for (const auto& w : state["data"]["plan"]["registry_writes"]) {
    const std::string name = w["name"].get<std::string>();
    const auto v = hive->find_value(platform::RootKey::HKEY_LOCAL_MACHINE, w["key"].get<std::string>(), name);
    if (!actual.contains(name) || !v || w["kind"] != "dword") continue;
    EXPECT_EQ(actual[name], v->as_dword()) << name;
    ++compared;
  }
  EXPECT_GE(compared, 1);
  EXPECT_EQ(actual["DurerBadgeHints"], 1);
  const Json& dump = acks["cp_dump"];
  EXPECT_EQ(dump["status"], "ok") << dump.dump();
  EXPECT_EQ(dump["data"], (Json{{"sessions_asked", 1}, {"request_id", "d-1"}}));

  EXPECT_EQ(supervisor->on_settings(Json{{"credential_provider", {{"credprov_enabled", false}}}}), "stopped");
  hub->shutdown(10.0);
  settings::settings_cache::reset_for_tests();
}

}  // namespace
}  // namespace talvenor::service
