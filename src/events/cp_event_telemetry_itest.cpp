// Credential-provider telemetry end to end: the event and live sinks in front of a real
// event hub on a temporary database, with cloud sync on and a real mosquitto; the
// stored rows read back with the sqlite3 command line, the live frames with
// mosquitto_sub, and one incident file on disk. Then the whole logon side,
// assembled by build_server over a scripted bridge transport, serving two
// python3 providers while its sinks feed the same hub and broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/clock_fake.h"
#include "core/json.h"
#include "core/process.h"
#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "logon/pipe/cp_bridge_server_build.h"
#include "logon/pipe/cp_bridge_server_build_fake.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;

std::string sqlite(const fs::path& db, const std::string& sql) {
  core::ProcessOptions o;
  o.timeout = 20000ms;
  const auto r = core::run_process({"sqlite3", db.string(), sql}, o);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

bool has_key_anywhere(const Json& v, const std::function<bool(const std::string&)>& pred) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (pred(it.key()) || has_key_anywhere(it.value(), pred)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      if (has_key_anywhere(x, pred)) return true;
    }
  }
  return false;
}

// The envelope the logon pipe server builds for one provider record.
Json ceremony_envelope(int i) {
  return Json{{"kind", "ceremony_finished"},
              {"tier", 1},
              {"seq", i},
              {"ts_ms", 1700000000000.0 + i},
              {"durer_ts_ms", 1700000000000 + i},
              {"corr", "{0f8e7d6c-1111-2222-3333-44445555666" + std::to_string(i % 10) + "}"},
              {"hint_id", "h-" + std::to_string(i)},
              {"data",
               {{"ok", i % 3 != 0},
                {"method", "fido"},
                {"duration_ms", 1200 + i},
                {"subject_sid", "S-1-5-21-1111-2222-3333-" + std::to_string(1000 + i)},
                {"console_state", "forged by the provider"}}},
              {"session", "cp-session-1"},
              {"source", "cp"}};
}

// A real event hub on a temporary database whose broker client is a real
// connection to `broker` (prefix "talv/"), kept where a getter reads it: the
// composition root's part.
struct BrokerHub {
  explicit BrokerHub(const Mosquitto& broker)
      : block{{"host", "127.0.0.1"},          {"port", broker.plain_port()},        {"tls", false},
              {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv/"},
              {"transport", "tcp"}} {
    rig.machine_settings = Json{{"mqtt", block}};
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block, [this](const std::shared_ptr<cloud::DurerMqtt>& c) { current.store(c); });
    hub = rig.make_hub(d);
    conn = current.load();
  }
  // True once the connection is up.
  bool connect() {
    if (!conn) return false;
    if (!conn->connected() && !conn->_ensure_connected()) return false;
    for (int i = 0; i < 500 && !conn->connected(); ++i) std::this_thread::sleep_for(10ms);
    return conn->connected();
  }

  Json block;
  testing::PipelineRig rig;
  std::atomic<std::shared_ptr<cloud::DurerMqtt>> current;
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<cloud::DurerMqtt> conn;
};

TEST(CpEventTelemetryEndToEnd, StoredRowsLiveFramesAndAnIncident) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  auto broker = std::make_unique<Mosquitto>();
  BrokerHub h(*broker);
  ASSERT_TRUE(h.connect());
  auto& rig = h.rig;
  auto& current = h.current;
  auto& hub = h.hub;
  std::shared_ptr<cloud::DurerMqtt> conn = h.conn;

  std::string frames_out;
  std::thread sub([&] { frames_out = broker->subscribe_once("talv/machines/m1/cp", 70, 20); });
  ASSERT_TRUE(broker->wait_for_log("talv/machines/m1/cp (QoS", 10s));

  core::FakeClock sink_clock;  // one hourly window for all 70 envelopes
  logon::CpSinkDependencies deps;
  deps.options.clock = &sink_clock;
  deps.console_reader = [] { return Json{{"session_id", 1}, {"state", "unlocked"}}; };
  auto sinks = logon::make_cp_event_sinks(
      [&](const Json& event, const std::string& type, const Json& before, const Json& after) {
        hub->add_event(event, type, before, after);
      },
      [&] { return current.load(); },
      [](const std::string& hint) -> std::optional<std::string> {
        return "AA:BB:CC:DD:EE:" + core::pytext::format("%02X", std::stoi(hint.substr(2)) % 256);
      },
      deps);

  talvenor::testing::TempDir incidents("cp-incidents-e2e");
  logon::SinkOptions incident_options;
  incident_options.clock = &sink_clock;
  logon::CpIncidentWriter incident_writer((incidents.path() / "cp_incidents").string(), incident_options);
  const Json call_record = {{"kind", "logonui_calls"}, {"tier", 2}, {"seq", 99}, {"durer_ts_ms", 1700000000000},
                            {"data", {{"trigger", "sign_in_failed"}, {"calls", Json::array({"GetSerialization"})},
                                      {"owner_sid", "S-1-5-21-9"}}},
                            {"session", "cp-session-1"}, {"source", "cp"}};
  EXPECT_TRUE(incident_writer.submit(call_record));

  // Sign-ins arrive one by one: the store keeps up (a burst beyond the 32-deep queue
  // would drop the oldest rows, which the unit tests cover).
  for (int i = 0; i < 70; ++i) {
    (*sinks.event_sink)(ceremony_envelope(i));
    ASSERT_TRUE(sinks.event_sink->durable().flush(10.0));
  }
  ASSERT_TRUE(sinks.event_sink->durable().flush(20.0));
  ASSERT_TRUE(sinks.live_sink->flush(20.0));
  ASSERT_TRUE(incident_writer.flush(5.0));
  sub.join();

  // 70 compact frames live, none carrying a SID key in "data".
  std::istringstream lines(frames_out);
  std::string line;
  int frames = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::string prefix = "talv/machines/m1/cp ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string payload = line.substr(prefix.size());
    auto frame = core::json::try_parse(payload);
    ASSERT_TRUE(frame) << payload;
    EXPECT_EQ(core::pytext::dumps_compact(*frame), payload);
    EXPECT_FALSE(has_key_anywhere((*frame)["data"], [](const std::string& k) { return logon::_is_sid_key(k); }));
    EXPECT_EQ((*frame)["session"], "cp-session-1");  // the live copy is the whole envelope
    ++frames;
  }
  EXPECT_EQ(frames, 70);
  EXPECT_EQ(sinks.live_sink->stats()["published"], 70);

  // 60 stored rows: the hourly cap; with the badge address and the agent's own console reading.
  const std::string rows = sqlite(rig.db.path(), "SELECT data FROM event;");
  std::istringstream row_lines(rows);
  int cp_rows = 0;
  while (std::getline(row_lines, line)) {
    auto row = core::json::try_parse(line);
    if (!row || line.find("\"badge_mac\"") == std::string::npos) continue;
    ++cp_rows;
    EXPECT_NE(line.find("\"badge_mac\":\"AA:BB:CC:DD:EE:"), std::string::npos) << line;
    EXPECT_NE(line.find("\"console_state\":\"unlocked\""), std::string::npos) << line;
    EXPECT_EQ(line.find("forged by the provider"), std::string::npos) << line;
    EXPECT_FALSE(has_key_anywhere(*row, [](const std::string& k) { return k == "session" || k == "source"; })) << line;
  }
  EXPECT_EQ(cp_rows, 60);
  EXPECT_EQ(sinks.event_sink->durable().stats()["stored"], 60);

  // One incident file, without the SID.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(incidents.path() / "cp_incidents")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "20231114T221320_sign_in_failed_99.json");

  // The broker goes away: frames count as dropped while the connection is down.
  broker.reset();
  for (int i = 0; i < 500 && conn->connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(conn->connected());
  (*sinks.live_sink)(Json{{"kind", "connect_progress"}, {"source", "durer"}});
  ASSERT_TRUE(sinks.live_sink->flush(5.0));
  EXPECT_EQ(sinks.live_sink->stats()["dropped_mqtt_down"], 1);

  // The pipe server's drain returns within its bounds.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sinks.event_sink->durable().stop(2.0));
  EXPECT_TRUE(sinks.live_sink->flush(2.0));
  EXPECT_TRUE(incident_writer.flush(2.0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  conn->close(true);
}

TEST(CpEventTelemetryEndToEnd, TheAssembledLogonSideServesTwoPythonProvidersIntoTheHubAndBroker) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
  Mosquitto broker;
  BrokerHub h(broker);
  ASSERT_TRUE(h.connect());
  auto& current = h.current;
  auto& hub = h.hub;
  std::shared_ptr<cloud::DurerMqtt> conn = h.conn;

  talvenor::testing::TempDir dir("cp-logon-e2e");
  ::chmod(dir.path().c_str(), 0755);
  ::setenv("TALVENOR_PIPE_DIR", (dir.path() / "run").c_str(), 1);
  logon::FakeLogonSide side(dir.path());
  constexpr const char* BADGE = "C2:0A:1B:3C:4D:5E";
  side.transport->attach_after_reads = 12;  // about half a second of polls
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  side.transport->heard = Json::array({Json::array({BADGE, 1, "1.0", -50, "", now + 60.0})});
  logon::LogonBuildInputs in = side.inputs();
  in.add_event = [&](const Json& event, const std::string& type, const Json& before, const Json& after) {
    hub->add_event(event, type, before, after);
  };
  in.get_mqtt = [&] { return current.load(); };
  auto server = logon::build_server(std::move(in), logon::FakeLogonSide::enabled(), "7.0");
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(logon::eventually([&] { return fs::exists(side.pipe()); }));

  std::string frames_out;
  // The window outlasts the python3 run (about 1.5 s unloaded) on a loaded machine.
  std::thread sub([&] { frames_out = broker.subscribe_once("talv/machines/m1/cp", 200, 15); });
  ASSERT_TRUE(broker.wait_for_log("talv/machines/m1/cp (QoS", 10s));
  core::ProcessOptions o;
  o.timeout = 30000ms;
  o.separate_error = true;
  const fs::path client = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "cp_pipe_client.py";
  const auto r = core::run_process({"python3", client.string(), side.pipe().string(), "pair"}, o);
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  server->stop();
  sub.join();
  ::unsetenv("TALVENOR_PIPE_DIR");

  // What each provider saw, phase by phase.
  std::map<std::string, std::vector<Json>> seen;  // "<client>/<phase>" -> frames
  std::string hint;
  for (const auto& l : logon::json_lines(r.output)) {
    if (l.value("phase", "") == "end") hint = l.value("hint_id", "");
    if (l.value("got", "") != "frame") continue;
    Json f = l;
    f["json"] = *core::json::try_parse(l["payload"].get<std::string>());
    seen[l["client"].get<std::string>() + "/" + l["phase"].get<std::string>()].push_back(f);
  }
  ASSERT_FALSE(hint.empty()) << r.output;
  const auto of_type = [&](const std::string& key, int type) {
    std::vector<Json> out;
    for (const auto& f : seen[key]) {
      if (f["type"] == type) out.push_back(f["json"]);
    }
    return out;
  };
  // A: queued, connecting, connected, then ok.
  std::vector<int> states;
  for (const auto& p : of_type("a/connect", logon::MSG_CONNECT_PROGRESS)) states.push_back(p["state"].get<int>());
  EXPECT_EQ(states, (std::vector<int>{logon::CONNECT_QUEUED, logon::CONNECT_CONNECTING, logon::CONNECT_CONNECTED}))
      << r.output;
  const auto a_result = of_type("a/connect", logon::MSG_CONNECT_RESULT);
  ASSERT_EQ(a_result.size(), 1u) << r.output;
  EXPECT_EQ(a_result[0]["ok"], true);
  // B asked for the same badge: one step, never a result of its own.
  const auto b_steps = of_type("b/same_hint", logon::MSG_CONNECT_PROGRESS);
  ASSERT_EQ(b_steps.size(), 1u) << r.output;
  EXPECT_EQ(b_steps[0]["hint_id"], hint);
  for (const std::string key : {"b/same_hint", "b/ready", "b/after"}) {
    EXPECT_TRUE(of_type(key, logon::MSG_CONNECT_RESULT).empty()) << key << r.output;
  }
  // Both tiles turned "ready" (the change can reach a client while it still
  // waits for the connect's answer). A refresh pass that reads the badge on
  // its slot first shows it "connected" instead: the same badge, up.
  for (const auto& phases : {std::vector<std::string>{"a/connect", "a/ready"},
                             std::vector<std::string>{"b/same_hint", "b/ready"}}) {
    bool ready = false;
    for (const std::string& key : phases) {
      for (const auto& changed : of_type(key, logon::MSG_HINTS_CHANGED)) {
        for (const auto& h : changed["hints"]) ready = ready || h["state"] == "ready" || h["state"] == "connected";
      }
    }
    EXPECT_TRUE(ready) << phases[0] << r.output;
  }
  // The PIV identity is kept; B's disconnect is answered ok.
  EXPECT_EQ(server->names()->piv_container(BADGE), "ctr-1");
  const auto b_disconnect = of_type("b/disconnect", logon::MSG_CONNECT_RESULT);
  ASSERT_EQ(b_disconnect.size(), 1u) << r.output;
  EXPECT_EQ(b_disconnect[0]["ok"], true);
  EXPECT_EQ(side.transport->count("disconnect_badge"), 1);

  // The broker saw the connect's frames, compact as python3 writes them.
  std::map<std::string, int> kinds;
  std::istringstream lines(frames_out);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string prefix = "talv/machines/m1/cp ";
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string payload = line.substr(prefix.size());
    auto frame = core::json::try_parse(payload);
    ASSERT_TRUE(frame) << payload;
    EXPECT_EQ(core::pytext::dumps_compact(*frame), payload);
    ++kinds[(*frame)["kind"].get<std::string>()];
  }
  EXPECT_EQ(kinds["connect_requested"], 2) << frames_out;  // accepted, then already connecting
  EXPECT_GE(kinds["connect_progress"], 3) << frames_out;
  EXPECT_GE(kinds["connect_result"], 1) << frames_out;
  hub->shutdown(10.0);
  conn->close(true);
}

}  // namespace
}  // namespace talvenor::events
