// The second host on the simulated machine: TalvenorDurerServiceV2's test
// build runs as a process of its own with a bridge and a key-storage device
// in its scenario, and is read only from outside: its reader-event pipe
// through talvenor_pipe_reader, the console stub, a real mosquitto and its
// own log. Every ERROR line the road did not cause fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "durer_v2/cloud/cloud_sync.h"
#include "platform/machine_guid.h"
#include "platform/registry.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/crash_host.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ConsoleStub;
using talvenor::cloud::mqtt::testing::Mosquitto;

const fs::path kV2HooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2TestHooks";
const fs::path kPipeReader = fs::path(TALVENOR_BINARY_DIR) / "src" / "tools" / "talvenor_pipe_reader";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Runs `argv` with `env` added, output to `out`; its exit status, -1 when it
// outlived `limit` (then killed).
int run_with_env(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& out, std::chrono::milliseconds limit) {
  const pid_t pid = talvenor::testing::spawn_with_env(argv, env, out);
  if (pid < 0) return -1;
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class SimulatedSecondHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kV2HooksBinary)) << kV2HooksBinary;
    ASSERT_TRUE(fs::exists(kPipeReader)) << kPipeReader;
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
    static int runs = 0;
    // Short: the control socket's path must fit a sockaddr_un.
    dir_ = fs::path(::testing::TempDir()) / ("tvhost2_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ProgramData");
    fs::create_directories(dir_ / "pipes");
    fs::create_directories(dir_ / "ca" / "local");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/update_ca_wrapper",
                       dir_ / "bin" / "update-ca-certificates");
    console_ = std::make_unique<ConsoleStub>();
    broker_ = std::make_unique<Mosquitto>();
    {
      // This host takes its console and its sync switch from the registry.
      talvenor::platform::Registry hive(dir_ / "registry.db");
      const std::string key = "SOFTWARE\\Talvenor\\Durer";
      hive.create_key(talvenor::platform::HKLM, key);
      hive.set_value(talvenor::platform::HKLM, key, "CloudSyncEnabled", talvenor::platform::RegistryValue::dword(1));
      hive.set_value(talvenor::platform::HKLM, key, "CloudSyncUrl",
                     talvenor::platform::RegistryValue::sz(console_->base_url() + "/"));
    }
    const char* path = std::getenv("PATH");
    env_ = {
        {"PROGRAMDATA", (dir_ / "ProgramData").string()},
        {"TALVENOR_REGISTRY", (dir_ / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", (dir_ / "pipes").string()},
        {"TALVENOR_API_BASE_URL", console_->base_url() + "/"},
        {"TALVENOR_TEST_TRUST_CA", console_->ca_file()},
        {"TALVENOR_TEST_SCENARIO", (dir_ / "scenario.json").string()},
        {"TALVENOR_TEST_CONTROL", (dir_ / "ctl").string()},
        {"TALVENOR_LOCAL_CA_DIR", (dir_ / "ca" / "local").string()},
        {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DURER_PORT", std::to_string(talvenor::cloud::mqtt::testing::free_loopback_port())},
        {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    };
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_[n] = "";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(20s) < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (HasFailure()) {
      std::cerr << "---- agent output\n" << read_file(dir_ / "output.txt");
    } else {
      fs::remove_all(dir_);
    }
  }

  void start(const std::string& scenario) {
    std::ofstream(dir_ / "scenario.json") << scenario;
    pid_ = talvenor::testing::spawn_with_env({kV2HooksBinary.string(), "debug"}, env_, dir_ / "output.txt");
    ASSERT_GE(pid_, 0);
  }

  int wait_exit(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // One command over the control socket; its answer.
  Json control(const Json& request) {
    const std::string path = (dir_ / "ctl").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The socket's file is there from its bind, before the host listens on it.
    int fd = -1;
    const bool connected = eventually(
        [&] {
          fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
          ::close(fd);
          fd = -1;
          return false;
        },
        10s);
    if (!connected) return Json{{"ok", false}, {"error", "connect failed"}};
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string line = request.dump() + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    while (in.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const Json answer = Json::parse(in.substr(0, in.find('\n')), nullptr, false);
    return answer.is_discarded() ? Json{{"ok", false}, {"error", "no answer: " + in}} : answer;
  }

  // talvenor_pipe_reader --json against this host's pipe folder.
  Json pipe_reader_document() {
    const fs::path out = dir_ / "reader.txt";
    const int status = run_with_env({kPipeReader.string(), "--json"}, {{"TALVENOR_PIPE_DIR", (dir_ / "pipes").string()}},
                                    out, 15s);
    if (status != 0) return Json{{"status", status}, {"output", read_file(out)}};
    const Json doc = Json::parse(read_file(out), nullptr, false);
    return doc.is_discarded() ? Json{{"output", read_file(out)}} : doc;
  }

  // ERROR (and CRITICAL) lines of the host's log, less those the road caused.
  std::vector<std::string> unexpected_errors(const std::vector<std::string>& caused) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "output.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Its forms: structured lines ("level": "error"), the early ones ("[error   ]") and
      // plain ones (" ERROR name — ").
      const bool structured = lower.find("\"level\": \"error\"") != std::string::npos ||
                              lower.find("\"level\": \"critical\"") != std::string::npos ||
                              lower.find(" [error") != std::string::npos || lower.find(" [critical") != std::string::npos;
      const bool plain = line.find(" ERROR ") != std::string::npos || line.find(" CRITICAL ") != std::string::npos;
      if (!structured && !plain) continue;
      bool expected = false;
      for (const auto& c : caused) expected = expected || line.find(c) != std::string::npos;
      if (!expected) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<ConsoleStub> console_;
  std::unique_ptr<Mosquitto> broker_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// As the first host's roads: no release channel, no password-manager broker, no pcscd.
const std::vector<std::string> kNoPeerErrors = {
    "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
    "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};

TEST_F(SimulatedSecondHost, FindsBothDevicesServesThePipeSyncsToTheBrokerOnAFreshStartAndStops) {
  // The identifier the host derives from this machine names its broker user and topics.
  const std::optional<std::string> machine_id = talvenor::platform::app_specific_machine_guid();
  if (!machine_id) GTEST_SKIP() << "this machine has no machine id";
  const std::string jwt = "jwt-second-host";
  broker_->add_user(*machine_id, jwt);
  // A fresh start: nothing names the broker but the console's answer to the first push.
  const Json settings = {{"machine_settings",
                          {{"mqtt", {{"host", "127.0.0.1"}, {"port", broker_->plain_port()}, {"jwt_token", jwt}}}}}};
  console_->set_reply(ConsoleStub::Route::PushEvent, {200, Json{{"effective_settings", settings}}.dump()});
  start(R"({"bridges": [{"serial": "BR0001", "generation": 2}], "key_storage": [{"serial": "KS0001"}]})");
  const Json list = control({{"cmd", "list"}});
  ASSERT_TRUE(list.value("ok", false)) << list.dump();
  ASSERT_EQ(list["devices"].size(), 2u) << list.dump();

  // The first device event is pushed at once, naming this machine.
  ASSERT_TRUE(eventually([&] { return console_->request_count(ConsoleStub::Route::PushEvent) > 0; }, 20s));
  const Json first = console_->bodies(ConsoleStub::Route::PushEvent).front();
  EXPECT_EQ(first["machine_info"].value("machine_id", ""), *machine_id) << first.dump();
  // Which of the two arrives first is the enumeration's order.
  const std::string serial = first.contains("device") ? first["device"].value("serial", "") : "";
  EXPECT_THAT(serial, ::testing::AnyOf("BR0001", "KS0001")) << first.dump();

  // The reader-event pipe, read by the console client as a user runs it.
  Json doc;
  std::map<std::string, std::string> readers;  // device id -> interface type
  ASSERT_TRUE(eventually(
      [&] {
        doc = pipe_reader_document();
        readers.clear();
        if (!doc.contains("state") || !doc["state"].contains("readers")) return false;
        for (const auto& r : doc["state"]["readers"])
          readers[r.value("device_id", "")] = r.value("interface_type", "");
        return readers.size() == 2;
      },
      20s))
      << doc.dump();
  EXPECT_EQ(readers["BR0001"], "BRIDGE") << doc.dump();
  EXPECT_TRUE(readers.contains("KS0001")) << doc.dump();
  EXPECT_EQ(doc["hello"].value("message_type", ""), "HELLO") << doc.dump();

  // The link came up from that answer.
  const std::string prefix = "talvenor/machines/" + *machine_id;
  ASSERT_TRUE(broker_->wait_for_log("as " + *machine_id, 20s)) << broker_->log();
  auto subacks = [&] {
    const std::string log = broker_->log();
    std::size_t n = 0;
    for (auto at = log.find("Sending SUBACK"); at != std::string::npos; at = log.find("Sending SUBACK", at + 1)) ++n;
    return n;
  };
  const std::size_t before = subacks();
  auto sub = std::async(std::launch::async, [&] { return broker_->subscribe_once(prefix + "/#", 2, 15); });
  ASSERT_TRUE(eventually([&] { return subacks() > before; }, 5s)) << broker_->log();
  // A device event while the link is up goes to the broker.
  ASSERT_TRUE(control({{"cmd", "plug"}, {"device", {{"kind", "key_storage"}, {"serial", "KS0002"}}}}).value("ok", false));
  const std::string seen = sub.get();
  EXPECT_THAT(seen, ::testing::HasSubstr(prefix + "/status online")) << broker_->log();
  const std::string events_topic = prefix + "/events ";
  const auto at = seen.find(events_topic);
  ASSERT_NE(at, std::string::npos) << seen;
  const std::string rest = seen.substr(at + events_topic.size());
  const Json event = Json::parse(rest.substr(0, rest.find('\n')), nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << seen;
  EXPECT_EQ(event.value("action", ""), "connected") << seen;
  EXPECT_EQ(event["subject"].value("device_id", ""), "KS0002") << seen;

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());

  // Stops within the cloud sync's bound (its final batch included).
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(15s), 0);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(talvenor::durer_v2::CLOUD_SYNC_STOP_BOUND_S));

  // Both devices present at start reached the console, each stored once: every
  // stored row goes up in a batch, the last one sent at the stop.
  std::map<std::string, int> connected;  // serial -> device connections uploaded
  for (const Json& body : console_->bodies(ConsoleStub::Route::PushEvents)) {
    if (!body.contains("events") || !body["events"].is_array()) continue;
    for (const Json& e : body["events"])
      if (e.is_object() && e.value("action", "") == "connected" && e.contains("device") && e["device"].is_object())
        ++connected[e["device"].value("serial", "")];
  }
  EXPECT_EQ(connected, (std::map<std::string, int>{{"BR0001", 1}, {"KS0001", 1}, {"KS0002", 1}}))
      << console_->bodies(ConsoleStub::Route::PushEvents).size() << " batches";
}

// A bridge and a key-storage device hold a crash record at start: the host,
// alone on its machine, reads each (the bridge's over its debug channel, which
// the other modules share), reports it once to the crash host, clears it on
// the device, and its event reaches the console.
TEST_F(SimulatedSecondHost, CrashRecordsOfABridgeAndAKeyStorageDeviceAreHarvestedReportedOnceAndCleared) {
  const auto host = talvenor::testing::start_crash_host(env_);
  const std::string prefix = env_["TALVENOR_TEST_CRASH_URL"];
  start(R"({"bridges": [{"serial": "BR0001", "generation": 2, "crash_record": "c0ffee0102"}],
            "key_storage": [{"serial": "KS0001", "crash_record": "0a0b"}]})");
  const auto device = [&](const std::string& serial) {
    const Json list = control({{"cmd", "list"}});
    for (const auto& d : list.value("devices", Json::array()))
      if (d.value("serial", "") == serial) return d;
    return Json();
  };
  ASSERT_EQ(device("BR0001").value("crash_record", ""), "c0ffee0102");
  ASSERT_TRUE(device("KS0001").contains("crash_record"));

  // Cleared on each device (the key-storage device's record entry goes once cleared).
  EXPECT_TRUE(eventually([&] { return device("BR0001").value("crash_record", "?").empty(); }, 40s))
      << device("BR0001").dump() << "\n" << read_file(dir_ / "output.txt");
  EXPECT_TRUE(eventually([&] { return device("KS0001")["crash_record"].is_null(); }, 40s))
      << device("KS0001").dump();

  // Reported once each: the device's arrival and its record update both check
  // it, and a check of a record already reported only clears it.
  const auto targets = [&] {
    std::map<std::string, int> out;
    for (const auto& r : host->requests()) ++out[r.target];
    return out;
  };
  const std::string bridge_url = prefix + talvenor::core::base64url_encode_nopad(std::string("\xc0\xff\xee\x01\x02", 5));
  const std::string bridge_target = "/r/" + bridge_url.substr(prefix.size());
  EXPECT_TRUE(eventually([&] { return host->request_count() >= 2; }, 20s)) << Json(targets()).dump();
  std::this_thread::sleep_for(3s);
  const std::map<std::string, int> seen = targets();
  EXPECT_EQ(seen.size(), 2u) << Json(seen).dump();
  EXPECT_EQ(seen.contains(bridge_target) ? seen.at(bridge_target) : 0, 1) << Json(seen).dump();
  for (const auto& [target, n] : seen) {
    EXPECT_EQ(n, 1) << target;
    EXPECT_EQ(target.rfind("/r/", 0), 0u) << target;
  }

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(15s), 0);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(talvenor::durer_v2::CLOUD_SYNC_STOP_BOUND_S));

  // Each crash reached the console once, the bridge's with its report's URL:
  // every stored row goes up in a batch, the last one sent at the stop.
  std::map<std::string, std::vector<Json>> crashes;  // device id -> its crash events
  std::vector<Json> bodies = console_->bodies(ConsoleStub::Route::PushEvents);
  for (const Json& one : console_->bodies(ConsoleStub::Route::PushEvent)) bodies.push_back(Json{{"events", {one}}});
  for (const Json& body : bodies) {
    if (!body.contains("events") || !body["events"].is_array()) continue;
    for (const Json& e : body["events"]) {
      if (!e.is_object() || e.value("action", "") != "crash_detected") continue;
      std::string id = e.value("device_id", "");
      if (id.empty() && e.contains("subject") && e["subject"].is_object()) id = e["subject"].value("device_id", "");
      crashes[id].push_back(e);
    }
  }
  ASSERT_EQ(crashes.size(), 2u) << Json(bodies).dump();
  ASSERT_EQ(crashes["BR0001"].size(), 1u) << Json(bodies).dump();
  EXPECT_EQ(crashes["KS0001"].size(), 1u) << Json(bodies).dump();
  EXPECT_THAT(crashes["BR0001"].front().dump(), ::testing::HasSubstr(bridge_url));
}

}  // namespace
