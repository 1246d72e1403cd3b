// Roads of the badge link on the simulated machine: software badges behind a
// bridge or on a USB cable, the test executable as a process of its own, driven
// through the console stub, the control socket of the simulated machine and the
// settings window's control pipe. Every ERROR line the road did not cause
// fails it.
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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "badgelink/protocol/messages.h"
#include "core/bytes.h"
#include "service/simulated_badge_fake.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/spawn_with_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ConsoleStub;

const fs::path kHooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceTestHooks";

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

class SimulatedBadgeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHooksBinary)) << kHooksBinary;
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind_ = std::make_unique<talvenor::testing::LogindPeer>();
    logind_->add_session("2", "user", "user", "active", false, 1700000000000000);
    logind_->set_active("2");
    logind_->serve();
    static int runs = 0;
    // Short: the control socket's path must fit a sockaddr_un.
    dir_ = fs::path(::testing::TempDir()) / ("tvbadge_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ProgramData");
    fs::create_directories(dir_ / "pipes");
    fs::create_directories(dir_ / "ca" / "local");
    fs::create_directories(dir_ / "bin");
    // The trust sync runs the sandboxed rebuild for the road's own folder.
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/update_ca_wrapper",
                       dir_ / "bin" / "update-ca-certificates");
    console_ = std::make_unique<ConsoleStub>();
    const char* path = std::getenv("PATH");
    env_ = {
        {"PROGRAMDATA", (dir_ / "ProgramData").string()},
        {"TALVENOR_REGISTRY", (dir_ / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", (dir_ / "pipes").string()},
        {"TALVENOR_API_BASE_URL", console_->base_url() + "/"},
        {"TALVENOR_TEST_TRUST_CA", console_->ca_file()},
        {"TALVENOR_TEST_SCENARIO", (dir_ / "scenario.json").string()},
        {"TALVENOR_TEST_CONTROL", (dir_ / "ctl").string()},
        {"TALVENOR_TEST_START_CHECK_SEC", "0.3"},
        {"TALVENOR_LOCAL_CA_DIR", (dir_ / "ca" / "local").string()},
        {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DURER_PORT", std::to_string(talvenor::cloud::mqtt::testing::free_loopback_port())},
        {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    };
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
      std::cerr << "---- agent output\n" << read_file(dir_ / "output.txt") << "---- service.log\n" << service_log();
    } else {
      fs::remove_all(dir_);
    }
  }

  void write_scenario(const std::string& json) {
    std::ofstream(dir_ / "scenario.json") << json;
  }

  void start(const std::vector<std::string>& args = {"debug"}) {
    std::vector<std::string> argv{kHooksBinary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = talvenor::testing::spawn_with_env(argv, env_, dir_ / "output.txt");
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
    if (!eventually([&] { return fs::exists(path); }, 10s)) return Json{{"ok", false}, {"error", "no control socket"}};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Json{{"ok", false}, {"error", "connect failed"}};
    }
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

  // The entry's log and the one the service writes once it runs.
  std::string service_log() const {
    const fs::path folder = dir_ / "ProgramData" / "TalvenorDurer";
    return read_file(folder / "service.log") + read_file(folder / "MyService.log");
  }

  // ERROR (and CRITICAL) lines of the agent's log, less those the road caused.
  std::vector<std::string> unexpected_errors(const std::vector<std::string>& caused) const {
    std::vector<std::string> out;
    std::istringstream in(service_log() + "\n" + read_file(dir_ / "output.txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" - ERROR - ") == std::string::npos && line.find(" - CRITICAL - ") == std::string::npos) continue;
      bool expected = false;
      for (const auto& c : caused) expected = expected || line.find(c) != std::string::npos;
      if (!expected) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<talvenor::testing::LogindPeer> logind_;
  std::unique_ptr<ConsoleStub> console_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// ERROR lines of this road's environment, not of the road: it runs no release
// channel, no password-manager broker and no pcscd.
const std::vector<std::string> kNoPeerErrors = {
    "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
    "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};

// The console enrols the machine at once and mints its token; the stub adds
// the badge link block (or its absence) to both answers.
void enrol_at_once(ConsoleStub& console) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json answer = {{"api_token", "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJiYWRnZXMifQ.c2ln"}, {"expires_at", now + 86400}};
  Json enrolled = answer;
  enrolled["status"] = "auto_enrolled";
  enrolled["org_id"] = "badges";
  console.set_reply(ConsoleStub::Route::Enroll, {200, enrolled.dump()});
  console.set_reply(ConsoleStub::Route::MintToken, {200, answer.dump()});
}

// The agent's log lines that hold `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

TEST_F(SimulatedBadgeRoad, UsbBadgeSessionStatusLateReleaseAndARetiredBadgeRefused) {
  using talvenor::service::simulated::badge_owner_kid;
  ConsoleStub::BadgeLink block;
  block.retired_owners = {badge_owner_kid("BG0005")};
  console_->set_badge_link(block);
  enrol_at_once(*console_);
  write_scenario("{}");
  start();
  ASSERT_TRUE(control({{"cmd", "list"}}).value("ok", false));

  // A badge of the organisation on the cable: a session, and its status reaches the console.
  const Json plugged = control(Json::parse(R"({"cmd": "plug", "device": {"kind": "usb_badge", "serial": "BG0002",
      "mac": "C0:FF:EE:00:01:02", "owner": "org", "firmware": "2.1.0"}})"));
  ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
  EXPECT_TRUE(eventually([&] { return !lines_with(service_log(), "020100eeffc0: session over USB").empty(); }, 40s))
      << service_log();
  ASSERT_TRUE(eventually([&] { return !console_->status_reports().empty(); }, 40s));
  for (const auto& r : console_->status_reports()) {
    EXPECT_TRUE(r.verified) << r.error;
    EXPECT_EQ(r.status.value("state", ""), "claimed") << r.status.dump();
    EXPECT_EQ(r.status.value("org_id", ""), console_->org().org_id) << r.status.dump();
  }

  // A badge the organisation released while the reply was lost: the receipt it
  // kept reaches the console.
  const Json released = control(Json::parse(R"({"cmd": "plug", "device": {"kind": "usb_badge", "serial": "BG0004",
      "mac": "C0:FF:EE:00:01:04", "owner": "org", "release_receipt": true}})"));
  ASSERT_TRUE(released.value("ok", false)) << released.dump();
  EXPECT_TRUE(eventually([&] { return console_->request_count(ConsoleStub::Route::Released) > 0; }, 40s))
      << service_log();
  const auto bodies = console_->bodies(ConsoleStub::Route::Released);
  ASSERT_EQ(bodies.size(), 1u);  // once, however often it is polled
  const std::optional<std::string> frame = talvenor::core::base64_decode(bodies[0].value("frame", ""));
  ASSERT_TRUE(frame && frame->size() > 2) << bodies[0].dump();
  EXPECT_EQ(static_cast<std::uint8_t>((*frame)[1]), talvenor::badgelink::messages::RELEASE_RECEIPT);
  EXPECT_EQ(lines_with(service_log(), "040100eeffc0: the reply to its release was lost").size(), 1u);


  // A retired badge: refused, its event sent.
  const Json retired = control(Json::parse(R"({"cmd": "plug", "device": {"kind": "usb_badge", "serial": "BG0005",
      "mac": "C0:FF:EE:00:01:05", "owner": "org", "retired": true}})"));
  ASSERT_TRUE(retired.value("ok", false)) << retired.dump();
  auto refused_events = [&] {
    std::vector<Json> out;
    for (const auto& e : console_->events_received())
      if (e.dump().find("retired_badge_refused") != std::string::npos) out.push_back(e);
    return out;
  };
  EXPECT_TRUE(eventually([&] { return !refused_events().empty(); }, 40s))
      << "console got: " << Json(console_->events_received()).dump() << service_log();
  EXPECT_FALSE(lines_with(service_log(), "050100eeffc0 on USB - the organisation retired this badge").empty());
  EXPECT_TRUE(lines_with(service_log(), "050100eeffc0: session over USB").empty());

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

// The settings window's side of one job, run by python3 as the window would
// send it: each line it prints, as it prints it.
class WindowJob {
 public:
  WindowJob(const fs::path& pipe, const std::string& kind, const Json& params, bool after_topology = false) {
    const std::string cmd = "python3 '" + std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/window_job.py' '" +
                            pipe.string() + "' " + kind + " '" + params.dump() + "' 90" +
                            (after_topology ? " --after-topology" : "");
    out_ = ::popen(cmd.c_str(), "r");
  }
  ~WindowJob() {
    if (out_) ::pclose(out_);
  }
  WindowJob(const WindowJob&) = delete;
  WindowJob& operator=(const WindowJob&) = delete;
  // The next line, or null once the script ended.
  Json next() {
    char buf[65536];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return Json();
    const Json line = Json::parse(buf, nullptr, false);
    return line.is_discarded() ? Json{{"unreadable", std::string(buf)}} : line;
  }
  // Reads to the job's end; its last state.
  Json finish() {
    for (Json line = next(); !line.is_null(); line = next()) {
      if (line.contains("end")) return line["end"];
      if (line.contains("timeout")) return line;
      if (line.contains("started") && !line["started"].value("ok", false)) return line;
    }
    return Json();
  }

 private:
  FILE* out_ = nullptr;
};

TEST_F(SimulatedBadgeRoad, PairingFindMessageAndForgetOnAPcOfNoOrganisation) {
  console_->set_no_organisation();
  enrol_at_once(*console_);
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2,
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"}]}]})");
  start();
  ASSERT_TRUE(control({{"cmd", "list"}}).value("ok", false));
  const fs::path pipe = dir_ / "pipes" / "TalvenorDurerControl";
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe); }, 30s));
  // The window offers the badge once the bridge service reports it.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : console_->events_received())
          if (e.value("event_type", "") == "reader" && e.value("action", "") == "connected" &&
              e["subject"].value("device_id", "") == "BG0001")
            return true;
        return false;
      },
      40s))
      << service_log();
  const std::string mac = "C0:FF:EE:00:00:01";
  // Out of the bridge's range until the agent has dropped its session (the
  // window's topology reads are what show it the slot is empty), then back.
  auto walk_away_and_back = [&] {
    const std::string dropped = "session with 010000eeffc0 dropped (its badge left the bridge's slot)";
    const std::size_t before = lines_with(service_log(), dropped).size();
    ASSERT_TRUE(control({{"cmd", "badge_out_of_range"}, {"bridge", "BR0001"}, {"badge", "BG0001"}}).value("ok", false));
    ASSERT_TRUE(eventually(
        [&] {
          (void)WindowJob(pipe, "topology", {{"mac", mac}, {"present", false}}).next();
          return lines_with(service_log(), dropped).size() > before;
        },
        30s))
        << service_log();
    ASSERT_TRUE(control(Json::parse(R"({"cmd": "badge_in_range", "bridge": "BR0001",
        "badge": {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"}})")).value("ok", false));
    ASSERT_TRUE(WindowJob(pipe, "topology", {{"mac", mac}}).next().value("topology", false));
  };
  auto badge = [&] {
    const Json list = control({{"cmd", "list"}});
    for (const Json& d : list["devices"])
      for (const Json& s : d["slots"])
        if (s["serial"] == "BG0001") return s;
    return Json();
  };

  // The pairing: the window shows the code, the owner types it on the badge and
  // chooses how long the badge keeps this PC.
  {
    WindowJob job(pipe, "pair_badge", {{"mac", mac}}, true);
    std::string code;
    Json end;
    for (Json line = job.next(); !line.is_null(); line = job.next()) {
      if (line.contains("topology")) {
        ASSERT_TRUE(line["topology"].get<bool>()) << "the window never listed the badge: " << line.dump();
      }
      if (line.contains("started")) {
        ASSERT_TRUE(line["started"].value("ok", false)) << line.dump();
      }
      if (line.contains("step") && line["step"].is_string()) {
        const std::string step = line["step"];
        if (step.rfind("Enter ", 0) == 0 && step.find("on the badge") != std::string::npos && code.empty()) {
          for (char c : step.substr(6, step.find(" on the badge") - 6))
            if (c != ' ') code.push_back(c);
          const Json typed = control({{"cmd", "badge"}, {"badge", "BG0001"}, {"do", "enter_code"}, {"code", code}});
          ASSERT_TRUE(typed.value("ok", false)) << typed.dump();
          EXPECT_TRUE(typed.value("matched", false)) << typed.dump();
          ASSERT_TRUE(eventually([&] { return badge()["pairing"].is_object(); }, 10s)) << badge().dump();
          const Json chosen = control({{"cmd", "badge"}, {"badge", "BG0001"}, {"do", "choose_days"}, {"days", 30}});
          EXPECT_TRUE(chosen.value("ok", false)) << chosen.dump() << badge().dump();
        }
      }
      if (line.contains("end") || line.contains("timeout")) {
        end = line.contains("end") ? line["end"] : line;
        break;
      }
    }
    EXPECT_FALSE(code.empty()) << "no code shown; " << service_log();
    EXPECT_EQ(end.value("state", ""), "succeeded") << end.dump() << "\n" << badge().dump();
    ASSERT_TRUE(end["result"].is_object()) << end.dump();
    EXPECT_TRUE(end["result"]["remembered_until"].is_string()) << end.dump();
  }
  // The ticket is stored, and the badge remembers this PC.
  const fs::path tickets = dir_ / "ProgramData" / "TalvenorDurer" / "badgelink_pairing" / "tickets.json";
  const Json stored = Json::parse(read_file(tickets), nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored.size() == 1) << read_file(tickets);
  EXPECT_EQ(stored.begin().value().value("mac", ""), mac) << stored.dump();
  EXPECT_FALSE(stored.begin().value().value("ticket", "").empty()) << stored.dump();
  EXPECT_EQ(badge()["pairings"].size(), 1u) << badge().dump();
  const Json first_relay = badge()["relay"];
  EXPECT_EQ(first_relay.value("state", ""), "ready") << first_relay.dump();

  // The badge walks away and comes back: the session of the pairing is gone, so
  // Find goes through a new relay hand-off on the ticket.
  walk_away_and_back();
  if (HasFatalFailure()) return;
  EXPECT_EQ(badge()["pairings"].size(), 1u) << "the same badge came back: " << badge().dump();

  // Find and a message reach the paired badge.
  const Json found = WindowJob(pipe, "find_badge", {{"mac", mac}, {"seconds", 10}}).finish();
  EXPECT_EQ(found.value("state", ""), "succeeded") << found.dump() << service_log();
  EXPECT_TRUE(eventually([&] { return badge()["find"].is_object(); }, 10s)) << badge().dump();
  const Json second_relay = badge()["relay"];
  EXPECT_EQ(second_relay.value("state", ""), "ready") << second_relay.dump();
  EXPECT_NE(second_relay["session"], first_relay["session"]) << "no new hand-off: " << second_relay.dump();
  const Json told = WindowJob(pipe, "message_badge", {{"mac", mac}, {"text", "Lunch at noon"}}).finish();
  EXPECT_EQ(told.value("state", ""), "succeeded") << told.dump();
  EXPECT_TRUE(eventually([&] { return badge()["message"].is_object(); }, 10s)) << badge().dump();
  EXPECT_EQ(badge()["message"].value("text", ""), "Lunch at noon");

  // Forget removes the ticket.
  const Json forgot = WindowJob(pipe, "forget_pairing", {{"mac", mac}}).finish();
  EXPECT_EQ(forgot.value("state", ""), "succeeded") << forgot.dump();
  EXPECT_EQ(Json::parse(read_file(tickets), nullptr, false), Json::object()) << read_file(tickets);
  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace
