// Roads of the agent on the simulated machine: the test executable runs as a
// process of its own with simulated hardware (TALVENOR_TEST_SCENARIO) and is
// driven only through its external interfaces: the console stub on loopback,
// the control socket of the simulated machine, and what it writes to its log.
// Every ERROR line the road did not cause fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logon/pipe/cp_settings_apply.h"
#include "core/bytes.h"
#include "platform/registry.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/crash_host.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/simulated_agent_test.h"
#include "tests/fixtures/spawn_with_env.h"
#include "tests/fixtures/window_job.h"

extern char** environ;

namespace {

using namespace talvenor::testing::simulated_agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using talvenor::testing::ConsoleStub;

class SimulatedRoad : public SimulatedAgentTest {};

TEST_F(SimulatedRoad, AnUnknownScenarioKeyEndsTheProcessWithStatusTwoBeforeAnythingStarts) {
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2, "colour": "red"}]})");
  start();
  EXPECT_EQ(wait_exit(20s), 2);
  const std::string out = read_file(dir_ / "output.txt");
  EXPECT_THAT(out, ::testing::HasSubstr("bridges[0]: unknown key 'colour'"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("THREAD ")));
  EXPECT_FALSE(fs::exists(dir_ / "ctl"));
}

// ERROR lines of this road's environment, not of the road: it runs no release
// channel, no password-manager broker and no pcscd.
const std::vector<std::string> kNoPeerErrors = {
    "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
    "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};

// The machine's control socket exists from its bind, before its listen: a command sent in
// between waits for the listen instead of reading the refused connect as an answer.
TEST_F(SimulatedRoad, AControlCommandSentBetweenTheSocketsBindAndItsListenIsAnswered) {
  const fs::path path = dir_ / "ctl";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<bool> done{false};
  std::thread machine([&] {
    // A start-up that takes a while between the two.
    std::this_thread::sleep_for(300ms);
    if (::listen(listener, 8) != 0) return;
    pollfd p{listener, POLLIN, 0};
    while (!done.load() && ::poll(&p, 1, 50) == 0) {
    }
    if (done.load()) return;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    char buf[256];
    (void)::recv(peer, buf, sizeof buf, 0);
    const std::string answer = "{\"ok\": true}\n";
    (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(peer);
  });
  const Json answer = control({{"cmd", "list"}});
  done = true;
  machine.join();
  ::close(listener);
  EXPECT_EQ(answer, Json({{"ok", true}}));
}

TEST_F(SimulatedRoad, ABadgeBehindAVersion2BridgeReachesTheConsoleAndTheBridgesUnplugEndsIt) {
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2,
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"}]}]})");
  start();
  const Json list = control({{"cmd", "list"}});
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  ASSERT_EQ(list["devices"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["serial"], "BR0001");

  // The reader event of the badge, through the bridge the machine put in.
  ASSERT_TRUE(eventually([&] { return !reader_events("connected", "BG0001").empty(); }, 40s))
      << "console got: " << Json(console_->events_received()).dump();
  const Json connected = reader_events("connected", "BG0001").front();
  EXPECT_EQ(connected["event"].value("bridge_serial", ""), "BR0001") << connected.dump();
  EXPECT_EQ(connected["event"].value("connection_type", ""), "bridge") << connected.dump();
  EXPECT_TRUE(reader_events("disconnected", "BG0001").empty());
  // The bridge was named with this PC's name.
  const Json named = control({{"cmd", "list"}});
  ASSERT_EQ(named["devices"].size(), 1u) << named.dump();
  EXPECT_NE(named["devices"][0].value("computer_name", ""), "") << named.dump();

  const Json unplugged = control({{"cmd", "unplug"}, {"serial", "BR0001"}});
  ASSERT_TRUE(unplugged.value("ok", false)) << unplugged.dump();
  ASSERT_TRUE(eventually([&] { return !reader_events("disconnected", "BG0001").empty(); }, 20s))
      << "console got: " << Json(console_->events_received()).dump();
  EXPECT_EQ(control({{"cmd", "list"}})["devices"].size(), 0u);

  // The check below reads the agent's own log.
  ASSERT_THAT(service_log(), ::testing::HasSubstr("THREAD BridgeService: starting"));
  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("mgmt-hid reader: device gone");  // the unplug, on purpose
  caused.push_back("mgmt-hid write: device gone");   // the same unplug, met first by a write in flight
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());

  // The simulated machine's own thread does not hold the stop up.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace

namespace {

TEST_F(SimulatedRoad, AVersion1BridgeIsNamedWithThisPcsNameAndItsUnplugLeavesNoError) {
  write_scenario(R"({"bridges": [{"serial": "BR0101", "generation": 1}]})");
  start();
  std::string name;
  ASSERT_TRUE(eventually(
      [&] {
        const Json list = control({{"cmd", "list"}});
        if (!list.value("ok", false) || list["devices"].size() != 1) return false;
        name = list["devices"][0].value("computer_name", "");
        return !name.empty();
      },
      40s))
      << service_log();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string expected(host);
  expected = expected.substr(0, expected.find('.'));
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string got = name;
  for (char& c : got) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(got, expected);

  // The device manager names the bridge at its first scan; the bridge registry takes
  // it up at a pass of its own, and only a bridge it holds can be seen leaving.
  ASSERT_TRUE(eventually([&] { return service_log().find("Bridge connected") != std::string::npos; }, 40s))
      << service_log();
  ASSERT_TRUE(control({{"cmd", "unplug"}, {"serial", "BR0101"}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return service_log().find("Bridge disconnected") != std::string::npos; }, 20s));
  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("device gone");  // the unplug, on purpose
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace

namespace {

using talvenor::cloud::mqtt::testing::Mosquitto;
using Route = ConsoleStub::Route;

// The console's desired bridge settings and the record they make on the
// bridge: both switches on, thresholds -60, -80 and -50 dBm.
const Json kDesiredBridge = {{"fido_bridge_enabled", true},
                             {"smartcard_bridge_enabled", true},
                             {"rssi_connect_threshold", -60},
                             {"rssi_disconnect_threshold", -80},
                             {"rssi_fastconnect_threshold", -50}};
constexpr const char* kDesiredRecord = "01013c5032";
constexpr const char* kPrefix = "road";

// Road of one device event on a console that may name a broker: the stub
// enrols the machine, and its settings (GET and token answers) carry the
// bridge settings and, with a broker, the MQTT block.
class DeviceEventRoad : public SimulatedRoad {
 protected:
  // The document every later answer carries (GET and token answers alike),
  // as a console that changed it would.
  void serve_document(const Json& settings) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    console_->set_reply(Route::Settings, {200, settings.dump()});
    console_->set_reply(Route::MqttToken, {200, Json{{"expires_at", now + 86400}, {"effective_settings", settings}}.dump()});
    const std::string token = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJyb2FkIn0.c2ln";
    console_->set_reply(Route::MintToken,
                        {200, Json{{"api_token", token}, {"expires_at", now + 86400}, {"effective_settings", settings}}.dump()});
  }
  void script_console(const Json& settings) {
    enrol_at_once_with(settings, "road", "eyJhbGciOiJFUzI1NiJ9." + std::string("eyJzdWIiOiJyb2FkIn0") + ".c2ln");
  }
  Json mqtt_block(bool ingestion) const {
    return {{"host", "127.0.0.1"},       {"port", broker_->plain_port()}, {"username", Mosquitto::USERNAME},
            {"password", Mosquitto::PASSWORD}, {"topic_prefix", kPrefix},    {"transport", "tcp"},
            {"tls", false},               {"event_ingestion", ingestion}};
  }
  // The machine's identifier as its commands subscription names it.
  std::string machine_id() const { return machine_id_in_broker_log(broker_->log(), kPrefix); }
  std::string topic(const std::string& leaf) const {
    return std::string(kPrefix) + "/machines/" + machine_id() + "/" + leaf;
  }
  // mosquitto_sub on `t` for `count` messages, taken before anything is published.
  std::future<std::string> subscribe(const std::string& t, int count, int timeout_sec) {
    const std::size_t before = subscriptions(t);
    Mosquitto* broker = broker_.get();
    auto f = std::async(std::launch::async, [broker, t, count, timeout_sec] { return broker->subscribe_once(t, count, timeout_sec); });
    EXPECT_TRUE(eventually([&] { return subscriptions(t) > before; }, 10s)) << t;
    return f;
  }
  std::size_t subscriptions(const std::string& t) const {
    const std::string log = broker_->log();
    const std::string needle = t + " (QoS";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }
  // The JSON payloads of `mosquitto_sub -v` lines.
  static std::vector<Json> payloads(const std::string& output) {
    std::vector<Json> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (line.rfind(kPrefix, 0) != 0 || space == std::string::npos) continue;
      const Json j = Json::parse(line.substr(space + 1), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The bridge as the simulated machine lists it; an empty object until it is
  // listed, so a wait on one of its fields goes on waiting.
  Json bridge(const std::string& serial) {
    const Json list = control({{"cmd", "list"}});
    for (const auto& d : list.value("devices", Json::array()))
      if (d.value("serial", "") == serial) return d;
    return Json::object();
  }
  static bool is_bridge_event(const Json& e, const std::string& serial, const std::string& action) {
    return e.value("event_type", "") == "bridge" && e.value("action", "") == action &&
           e["subject"].value("bridge_id", "") == serial;
  }
  void start_broker() {
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
    broker_ = std::make_unique<Mosquitto>();
  }

  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(DeviceEventRoad, AVersion2BridgeTakesTheConsolesSettingsItsCommandsAreAcknowledgedAndItsUnplugIsPublished) {
  start_broker();
  script_console({{"bridge_settings", kDesiredBridge}, {"machine_settings", {{"mqtt", mqtt_block(true)}}}});
  console_->set_badge_link({});  // the PC belongs to the test organisation
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2, "settings": "0000000000",
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"}]}]})");
  start();

  ASSERT_TRUE(eventually([&] { return bridge("BR0001").value("settings", "") == kDesiredRecord; }, 30s))
      << bridge("BR0001").dump() << "\n" << service_log();
  ASSERT_TRUE(eventually([&] { return !machine_id().empty(); }, 30s)) << broker_->log();
  // The shipped start-up: once the start check passed, start-up's pages went back.
  EXPECT_EQ(lines_with(service_log(), "COLLABORATOR start-up page release: bound").size(), 1u) << service_log();
  EXPECT_TRUE(eventually([&] { return !lines_with(service_log(), "start-up pages released: ").empty(); }, 10s))
      << service_log();

  // One bridge command and one badge command, each acknowledged with its id.
  auto acks = subscribe(topic("diagnostics"), 2, 30);
  ASSERT_EQ(broker_->publish(topic("commands"), R"({"command": "registry_state", "request_id": "br-1"})"), 0);
  ASSERT_EQ(broker_->publish(topic("commands"),
                             R"({"command": "badgelink_commands", "request_id": "bg-1", "mac": "C0:FF:EE:00:00:01"})"),
            0);
  std::map<std::string, Json> by_id;
  for (const Json& a : payloads(acks.get())) by_id[a.value("request_id", "")] = a;
  ASSERT_EQ(by_id.count("br-1"), 1u) << Json(by_id).dump();
  ASSERT_EQ(by_id.count("bg-1"), 1u) << Json(by_id).dump();
  EXPECT_EQ(by_id["br-1"].value("command", ""), "registry_state");
  EXPECT_EQ(by_id["bg-1"].value("command", ""), "badgelink_commands");

  // With the link up the unplug's event is published on the events topic as
  // it is stored. (The stored rows go as batches on the pipeline's minute
  // cycle, longer than a road may take.)
  auto live = subscribe(topic("events"), 10, 8);
  ASSERT_TRUE(control({{"cmd", "unplug"}, {"serial", "BR0001"}}).value("ok", false));
  std::vector<Json> events = payloads(live.get());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const Json& e) { return is_bridge_event(e, "BR0001", "disconnected"); }))
      << Json(events).dump();

  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("mgmt-hid reader: device gone");  // the unplug, on purpose
  caused.push_back("mgmt-hid write: device gone");   // the same unplug, met first by a write in flight
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

TEST_F(DeviceEventRoad, AVersion1BridgeTakesTheConsolesSettingsAndThisPcsName) {
  script_console({{"bridge_settings", kDesiredBridge}});
  write_scenario(R"({"bridges": [{"serial": "BR0101", "generation": 1, "settings": "0000000000"}]})");
  start();
  ASSERT_TRUE(eventually([&] { return bridge("BR0101").value("settings", "") == kDesiredRecord; }, 30s))
      << bridge("BR0101").dump();
  EXPECT_NE(bridge("BR0101").value("computer_name", ""), "");
  const auto pushed = [&](const std::string& action) {
    for (const auto& e : console_->events_received())
      if (is_bridge_event(e, "BR0101", action)) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return pushed("connected"); }, 20s)) << Json(console_->events_received()).dump();
  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

TEST_F(DeviceEventRoad, WithoutIngestionTheBridgesEventsArePushedAndItsUnplugEndsIt) {
  script_console({{"bridge_settings", kDesiredBridge}});
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2, "settings": "0000000000"}]})");
  start();
  const auto pushed = [&](const std::string& action) {
    for (const auto& e : console_->events_received())
      if (is_bridge_event(e, "BR0001", action)) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return pushed("connected"); }, 40s)) << Json(console_->events_received()).dump();
  EXPECT_TRUE(eventually([&] { return bridge("BR0001").value("settings", "") == kDesiredRecord; }, 20s))
      << bridge("BR0001").dump();
  ASSERT_TRUE(control({{"cmd", "unplug"}, {"serial", "BR0001"}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return pushed("disconnected"); }, 20s)) << Json(console_->events_received()).dump();

  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("mgmt-hid reader: device gone");  // the unplug, on purpose
  caused.push_back("mgmt-hid write: device gone");   // the same unplug, met first by a write in flight
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

// With ingestion on, the stored rows (the bridge's among them) go up as MQTT
// batches on the pipeline's own cycle, a minute after it starts: nothing the
// console sets or sends brings that pass sooner, so the road waits for it.
TEST_F(DeviceEventRoad, WithIngestionTheStoredBridgeEventGoesUpInAnMqttBatchOnThePipelinesMinute) {
  start_broker();
  script_console({{"bridge_settings", kDesiredBridge}, {"machine_settings", {{"mqtt", mqtt_block(true)}}}});
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2, "settings": "0000000000"}]})");
  start();
  ASSERT_TRUE(eventually([&] { return !machine_id().empty(); }, 30s)) << broker_->log();

  // A subscriber on the batch topic for as long as the pass takes.
  const std::string batches = topic("events/batch");
  const std::size_t before = subscriptions(batches);
  const fs::path heard = dir_ / "batches.txt";
  const pid_t sub = talvenor::testing::spawn_with_env(
      {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
       Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-t", batches, "-v", "-q", "1"},
      {}, heard);
  ASSERT_GT(sub, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{sub};
  ASSERT_TRUE(eventually([&] { return subscriptions(batches) > before; }, 10s)) << broker_->log();

  const auto batched = [&] {
    std::vector<Json> events;
    for (const Json& b : payloads(read_file(heard)))
      for (const Json& e : b.value("events", Json::array())) events.push_back(e);
    return events;
  };
  const auto connected_batched = [&] {
    const std::vector<Json> events = batched();
    return std::any_of(events.begin(), events.end(),
                       [](const Json& e) { return is_bridge_event(e, "BR0001", "connected"); });
  };
  ASSERT_TRUE(eventually(connected_batched, 90s)) << read_file(heard) << "\n" << service_log();
  for (const Json& b : payloads(read_file(heard))) {
    EXPECT_FALSE(b.value("batch_id", "").empty()) << b.dump();
    EXPECT_TRUE(b["events"].is_array()) << b.dump();
  }
  // Logged once the publish has returned and the rows are marked: the subscriber may hear first.
  EXPECT_TRUE(eventually(
      [&] { return service_log().find("ingestion source=mqtt chunk_size=") != std::string::npos; }, 10s))
      << service_log();
  // Taken by the broker: nothing fell back to the console's batch route.
  EXPECT_EQ(console_->request_count(Route::PushEvents), 0u);

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

// Road of one crash: a bridge and a key-storage device each announce the crash
// record they hold; the agent reads it, reports it to the crash host, clears
// it on the device, remembers it, and its event reaches the console.
TEST_F(DeviceEventRoad, CrashRecordsOfABridgeAndAKeyStorageDeviceAreHarvestedReportedAndCleared) {
  const auto host = talvenor::testing::start_crash_host(env_);
  auto& crash_host = *host;
  const std::string prefix = env_["TALVENOR_TEST_CRASH_URL"];
  script_console({{"bridge_settings", kDesiredBridge}});
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2, "settings": "0000000000",
                                  "crash_record": "c0ffee0102"}],
                     "key_storage": [{"serial": "KS0001", "crash_record": "0a0b"}]})");
  start();

  const auto device = [&](const std::string& serial) {
    const Json list = control({{"cmd", "list"}});
    for (const auto& d : list.value("devices", Json::array()))
      if (d.value("serial", "") == serial) return d;
    return Json();
  };
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const auto crash_events = [&](const std::string& serial) {
    std::vector<Json> out;
    for (const auto& e : console_->events_received()) {
      if (e.value("action", "") == "crash_detected" && e.contains("subject") &&
          lower(e["subject"].value("device_id", "")) == lower(serial))
        out.push_back(e);
    }
    return out;
  };
  const auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : crash_host.requests()) out.push_back(r.target);
    return out;
  };
  const std::string bridge_url = prefix + talvenor::core::base64url_encode_nopad(std::string("\xc0\xff\xee\x01\x02", 5));

  // The bridge: read, reported once, cleared, and its event at the console.
  ASSERT_TRUE(eventually([&] { return device("BR0001").value("crash_record", "?").empty(); }, 40s))
      << device("BR0001").dump() << "\n" << service_log();
  ASSERT_TRUE(eventually([&] { return !crash_events("BR0001").empty(); }, 30s))
      << "console got: " << Json(console_->events_received()).dump();
  EXPECT_THAT(crash_events("BR0001").front().dump(), ::testing::HasSubstr(bridge_url));
  const std::vector<std::string> first = targets();
  EXPECT_EQ(std::count(first.begin(), first.end(), "/r/" + bridge_url.substr(prefix.size())), 1)
      << Json(first).dump();

  // The key-storage device: the same road through the device events.
  ASSERT_TRUE(eventually([&] { return device("KS0001")["crash_record"].is_null(); }, 40s))
      << device("KS0001").dump() << "\n" << service_log();
  ASSERT_TRUE(eventually([&] { return !crash_events("KS0001").empty(); }, 30s))
      << "console got: " << Json(console_->events_received()).dump();
  EXPECT_EQ(targets().size(), 2u) << Json(targets()).dump();

  // Both are remembered, so a later read of the same record only clears it. A record is
  // remembered after the device is cleared, so the second may come a moment after its clear.
  const fs::path cache_file = dir_ / "ProgramData" / "TalvenorDurer" / "local_db" / "crash_report_cache.json";
  std::string cache;
  Json remembered;
  EXPECT_TRUE(eventually(
      [&] {
        cache = fs::exists(cache_file) ? read_file(cache_file) : std::string();
        remembered = Json::parse(cache, nullptr, false);
        return remembered.is_object() && remembered.size() == 2u;
      },
      10s))
      << cache;
  ASSERT_TRUE(remembered.is_object()) << cache;
  EXPECT_NE(cache.find("\"BR0001\""), std::string::npos) << cache;
  // The bridge's record was reported once, though its monitors went on polling
  // while the key-storage device's was harvested.
  EXPECT_EQ(crash_events("BR0001").size(), 1u);

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

// The device nodes whose management session lock files (`<mutex>_<hex path>_S<sid>.lock`)
// a process holds open.
std::vector<std::string> held_session_lease_nodes(pid_t pid) {
  std::vector<std::string> nodes;
  const std::string prefix = "TalvenorDongleHidDebugAccess_";
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).filename().string();
    const auto at = target.find(prefix);
    const auto sid = target.rfind("_S");
    if (ec || at == std::string::npos || sid == std::string::npos || sid < at + prefix.size()) continue;
    const std::string hex = target.substr(at + prefix.size(), sid - at - prefix.size());
    std::string node;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) node += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    nodes.push_back(node);
  }
  return nodes;
}

// Road of many modules on one bridge: a version 2 bridge with two badges, a
// version 1 bridge and a key-storage device, three minutes at rest and ten
// hot-plugs of the version 2 bridge. Every module of the agent exchanges with the
// bridges at once; none takes another's reply (no stale-reply line, no ERROR but
// the unplugs' own), the console's settings reach each bridge within 15 s of its
// arrival, every crash record is harvested, reported once and cleared, and no
// bridge still there is reported gone. Two modules report a bridge's arrivals and
// departures (the bridge service at once, the device manager at its next scan,
// which a quick replug may fall between): each reports one of each at most.
TEST_F(DeviceEventRoad, ManyModulesOnTwoBridgesAtRestAndThroughHotPlugsEachGetTheirOwnReplies) {
  const auto host = talvenor::testing::start_crash_host(env_);
  auto& crash_host = *host;
  script_console({{"bridge_settings", kDesiredBridge}});
  const Json v2_bridge = Json::parse(R"({"serial": "BR0001", "generation": 2, "settings": "0000000000",
      "crash_record": "c0ffee0102",
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"},
                 {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02", "name": "Bea"}]})");
  Json scenario = {{"bridges", Json::array({v2_bridge, Json::parse(R"({"serial": "BR0101", "generation": 1,
                        "settings": "0000000000", "crash_record": "0d0e"})")})},
                   {"key_storage", Json::parse(R"([{"serial": "KS0001", "crash_record": "0a0b"}])")}};
  write_scenario(scenario.dump());
  start();

  const auto bridge_events = [&](const std::string& serial, const std::string& action) {
    std::size_t n = 0;
    for (const auto& e : console_->events_received()) n += is_bridge_event(e, serial, action) ? 1 : 0;
    return n;
  };
  for (const char* serial : {"BR0001", "BR0101"}) {
    EXPECT_TRUE(eventually([&] { return bridge(serial).value("settings", "") == kDesiredRecord; }, 15s))
        << serial << ": " << bridge(serial).dump();
  }
  // Crash records: harvested and cleared on each device (the key-storage device's
  // record entry goes away once cleared), each reported once.
  EXPECT_TRUE(eventually([&] { return bridge("BR0001").value("crash_record", "?").empty(); }, 60s));
  EXPECT_TRUE(eventually([&] { return bridge("BR0101").value("crash_record", "?").empty(); }, 60s));
  EXPECT_TRUE(eventually([&] { return bridge("KS0001")["crash_record"].is_null(); }, 60s)) << bridge("KS0001").dump();
  EXPECT_TRUE(eventually([&] { return crash_host.requests().size() >= 3; }, 30s));

  // At rest: no failed read makes a bridge look gone.
  std::this_thread::sleep_for(180s);
  EXPECT_EQ(crash_host.requests().size(), 3u);
  for (const char* serial : {"BR0001", "BR0101"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(bridge_events(serial, "disconnected"), 0u);
    EXPECT_GE(bridge_events(serial, "connected"), 1u);
    EXPECT_LE(bridge_events(serial, "connected"), 2u);
  }

  // Hot-plugs of the version 2 bridge: settings within 15 s of each arrival.
  const std::size_t connects = bridge_events("BR0001", "connected");
  std::string present_path;
  Json plug = v2_bridge;
  plug["kind"] = "bridge";
  plug.erase("crash_record");
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(control({{"cmd", "unplug"}, {"serial", "BR0001"}}).value("ok", false));
    ASSERT_TRUE(eventually([&] { return bridge_events("BR0001", "disconnected") >= static_cast<std::size_t>(i); }, 20s));
    const Json plugged = control({{"cmd", "plug"}, {"device", plug}});
    ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
    present_path = plugged["device"].value("path", "");
    EXPECT_TRUE(eventually([&] { return bridge("BR0001").value("settings", "") == kDesiredRecord; }, 15s))
        << bridge("BR0001").dump();
    ASSERT_TRUE(eventually([&] { return bridge_events("BR0001", "connected") >= connects + i; }, 20s));
  }
  std::this_thread::sleep_for(5s);
  EXPECT_LE(bridge_events("BR0001", "connected"), connects + 20);
  EXPECT_LE(bridge_events("BR0001", "disconnected"), 20u);
  EXPECT_EQ(bridge_events("BR0101", "disconnected"), 0u);
  EXPECT_EQ(crash_host.requests().size(), 3u);
  // A pulled bridge's management sessions went with its client: the agent holds
  // session lock files of present nodes only.
  ASSERT_FALSE(present_path.empty());
  std::vector<std::string> present;
  const Json listed = control({{"cmd", "list"}});
  for (const auto& d : listed["devices"]) present.push_back(d.value("path", ""));
  EXPECT_THAT(present, ::testing::Contains(present_path));
  for (const std::string& node : held_session_lease_nodes(pid_)) EXPECT_THAT(present, ::testing::Contains(node));

  const std::string log = service_log();
  EXPECT_THAT(lines_with(log, "drained stale"), ::testing::IsEmpty());
  EXPECT_THAT(lines_with(log, "stale replies"), ::testing::IsEmpty());
  EXPECT_THAT(lines_with(log, "report_size_out="), ::testing::IsEmpty());
  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("mgmt-hid reader: device gone");  // the unplugs, on purpose
  caused.push_back("mgmt-hid write: device gone");   // the same unplugs, met first by a write in flight
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

// A badge paired with this PC before the agent started, on a PC of no
// organisation: Find and a message reach it at once, through a relay hand-off
// made with the ticket the agent finds in its store.
TEST_F(DeviceEventRoad, ABadgePairedBeforeTheStartIsFoundAndToldThroughAHandOffOnItsTicket) {
  console_->set_no_organisation();
  script_console(Json::object());
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2,
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "owner": "paired"}]}]})");
  start();
  const std::string mac = "C0:FF:EE:00:00:01";
  const auto badge = [&] {
    const Json b = bridge("BR0001");
    for (const Json& s : b.value("slots", Json::array()))
      if (s.value("serial", "") == "BG0001") return s;
    return Json();
  };
  ASSERT_EQ(badge()["pairings"].size(), 1u) << badge().dump();
  const fs::path tickets = dir_ / "ProgramData" / "TalvenorDurer" / "badgelink_pairing" / "tickets.json";
  const Json stored = Json::parse(read_file(tickets), nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored.size() == 1) << read_file(tickets);
  EXPECT_EQ(stored.begin().value().value("mac", ""), mac) << stored.dump();

  const fs::path pipe = dir_ / "pipes" / "TalvenorDurerControl";
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe); }, 30s));
  ASSERT_TRUE(eventually([&] { return !reader_events("connected", "BG0001").empty(); }, 40s)) << service_log();
  EXPECT_TRUE(badge()["find"].is_null()) << badge().dump();

  // No pairing first: the ticket is enough. The window offers Find once it
  // lists the badge.
  using talvenor::testing::WindowJob;
  const Json found = WindowJob(pipe, "find_badge", {{"mac", mac}, {"seconds", 10}}, true).finish();
  EXPECT_EQ(found.value("state", ""), "succeeded") << found.dump() << service_log();
  EXPECT_TRUE(eventually([&] { return badge()["find"].is_object(); }, 10s)) << badge().dump();
  const Json relay = badge()["relay"];
  EXPECT_EQ(relay.value("state", ""), "ready") << relay.dump();
  EXPECT_FALSE(relay["session"].is_null()) << relay.dump();
  const Json told = WindowJob(pipe, "message_badge", {{"mac", mac}, {"text", "Lunch at noon"}}).finish();
  EXPECT_EQ(told.value("state", ""), "succeeded") << told.dump();
  EXPECT_TRUE(eventually([&] { return badge()["message"].is_object(); }, 10s)) << badge().dump();
  EXPECT_EQ(badge()["message"].value("text", ""), "Lunch at noon");
  EXPECT_EQ(badge()["pairings"].size(), 1u) << "no second pairing: " << badge().dump();
  EXPECT_TRUE(badge()["last_refusal"].is_null()) << badge().dump();

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace

namespace {

// Road of settings: a changed console document over HTTPS, then over an MQTT
// push, reaches the bridge, the logon provider's registry values, the MQTT
// link and the installer monitor.
class SettingsRoad : public DeviceEventRoad {
 protected:
  Json document(const Json& bridge, bool credprov, const std::string& prefix, const Json& update_policy) const {
    Json mqtt = mqtt_block(false);
    mqtt["topic_prefix"] = prefix;
    mqtt["settings_push"] = true;
    Json doc = {{"bridge_settings", bridge},
                {"credential_provider", {{"credprov_enabled", credprov}}},
                {"machine_settings", {{"mqtt", mqtt}}}};
    if (!update_policy.is_null()) doc["durer_update_policy"] = update_policy;
    return doc;
  }
  // A DWORD of the provider's key in the agent's hive; none when absent.
  std::optional<std::uint32_t> provider_value(const std::string& name) {
    try {
      talvenor::platform::Registry hive(dir_ / "registry.db");
      const auto v = hive.find_value(talvenor::platform::HKLM, talvenor::logon::cp_settings_apply::CP3_KEY, name);
      if (v) return v->as_dword();
    } catch (const std::exception&) {
      // not written yet
    }
    return std::nullopt;
  }
  bool subscribed(const std::string& prefix) const {
    return broker_->log().find(prefix + "/machines/" + machine_id() + "/commands") != std::string::npos;
  }
};

TEST_F(SettingsRoad, AChangedDocumentOverHttpsThenOverMqttReachesTheBridgeTheProviderTheLinkAndTheInstallerMonitor) {
  start_broker();
  script_console(document(kDesiredBridge, false, kPrefix, nullptr));
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2, "settings": "0000000000"}]})");
  start();
  ASSERT_TRUE(eventually([&] { return bridge("BR0001").value("settings", "") == kDesiredRecord; }, 30s))
      << bridge("BR0001").dump();
  ASSERT_TRUE(eventually([&] { return provider_value("DurerBadgeHints") == 0u; }, 20s));
  ASSERT_TRUE(eventually([&] { return !machine_id().empty() && subscribed(kPrefix); }, 20s)) << broker_->log();

  // Over HTTPS: the console asks for a refresh and serves the changed document.
  const Json over_https = {{"fido_bridge_enabled", false},       {"smartcard_bridge_enabled", true},
                           {"rssi_connect_threshold", -70},      {"rssi_disconnect_threshold", -85},
                           {"rssi_fastconnect_threshold", -55}};
  serve_document(document(over_https, true, kPrefix, nullptr));
  const std::size_t fetched = console_->request_count(Route::Settings);
  ASSERT_EQ(broker_->publish(topic("commands"), R"({"command": "refresh_settings", "request_id": "rs-1"})"), 0);
  EXPECT_TRUE(eventually([&] { return console_->request_count(Route::Settings) > fetched; }, 10s));
  EXPECT_TRUE(eventually([&] { return bridge("BR0001").value("settings", "") == "0001465537"; }, 20s))
      << bridge("BR0001").dump();
  EXPECT_TRUE(eventually([&] { return provider_value("DurerBadgeHints") == 1u; }, 20s));

  // Over MQTT: another document with a new broker block and an update policy.
  const Json over_mqtt = {{"fido_bridge_enabled", true},       {"smartcard_bridge_enabled", true},
                          {"rssi_connect_threshold", -80},     {"rssi_disconnect_threshold", -90},
                          {"rssi_fastconnect_threshold", -60}};
  const Json pushed = document(over_mqtt, false, "road2", {{"mode", "hold"}});
  serve_document(pushed);  // a later fetch agrees with the push
  ASSERT_EQ(broker_->publish(topic("settings"), pushed.dump()), 0);
  EXPECT_TRUE(eventually([&] { return bridge("BR0001").value("settings", "") == "0101505a3c"; }, 20s))
      << bridge("BR0001").dump();
  EXPECT_TRUE(eventually([&] { return provider_value("DurerBadgeHints") == 0u; }, 20s));
  ASSERT_TRUE(eventually([&] { return subscribed("road2"); }, 20s)) << broker_->log();
  // The new link takes commands under its own prefix.
  const std::string road2 = "road2/machines/" + machine_id() + "/";
  auto acks = subscribe(road2 + "diagnostics", 1, 20);
  ASSERT_EQ(broker_->publish(road2 + "commands", R"({"command": "registry_state", "request_id": "r2-1"})"), 0);
  const std::string acked = acks.get();
  EXPECT_NE(acked.find("\"r2-1\""), std::string::npos) << acked;
  EXPECT_TRUE(eventually(
      [&] { return service_log().find("Durer update policy is 'hold'") != std::string::npos; }, 20s));

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace
