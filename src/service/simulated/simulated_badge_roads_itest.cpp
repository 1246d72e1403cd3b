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
#include "service/simulated/simulated_badge_fake.h"
#include "tests/fixtures/console_stub.h"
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
using talvenor::testing::WindowJob;

class SimulatedBadgeRoad : public SimulatedAgentTest {
 protected:
  // The badge BG0001 in a slot of the scenario's bridge, as the road lists it.
  Json badge() {
    const Json list = control({{"cmd", "list"}});
    for (const Json& d : list["devices"])
      for (const Json& s : d["slots"])
        if (s["serial"] == "BG0001") return s;
    return Json();
  }

  // A PC of no organisation with BG0001 in range of its bridge: started, its
  // window's pipe at `pipe`, the badge offered to the window.
  void start_with_ada_in_range(const fs::path& pipe);

  // The window's pairing of BG0001: the code it shows is typed on the badge,
  // which keeps this PC for 30 days.
  void pair_through_the_window(const fs::path& pipe, const std::string& mac) {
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

void SimulatedBadgeRoad::start_with_ada_in_range(const fs::path& pipe) {
  console_->set_no_organisation();
  enrol_at_once(*console_);
  write_scenario(R"({"bridges": [{"serial": "BR0001", "generation": 2,
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"}]}]})");
  start();
  ASSERT_TRUE(control({{"cmd", "list"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe); }, 30s));
  // The window offers the badge once the bridge service reports it.
  ASSERT_TRUE(eventually([&] { return !reader_events("connected", "BG0001").empty(); }, 40s)) << service_log();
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


TEST_F(SimulatedBadgeRoad, PairingFindMessageAndForgetOnAPcOfNoOrganisation) {
  const fs::path pipe = dir_ / "pipes" / "TalvenorDurerControl";
  start_with_ada_in_range(pipe);
  if (HasFatalFailure()) return;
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

  // The pairing: the window shows the code, the owner types it on the badge and
  // chooses how long the badge keeps this PC.
  pair_through_the_window(pipe, mac);
  if (HasFatalFailure()) return;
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

// A paired badge in range after a restart: the ticket is kept but there is no
// session, and nothing reads the bridge's badges before Find does. Find reads
// them itself and hands the relay key off on its own path (an arrival's
// hand-off would log "arrived").
TEST_F(SimulatedBadgeRoad, FindAfterARestartHandsTheRelayKeyOffOnItsOwnPath) {
  const fs::path pipe = dir_ / "pipes" / "TalvenorDurerControl";
  start_with_ada_in_range(pipe);
  if (HasFatalFailure()) return;
  const std::string mac = "C0:FF:EE:00:00:01";
  pair_through_the_window(pipe, mac);
  if (HasFatalFailure()) return;
  const Json paired_relay = badge()["relay"];
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(wait_exit(30s), 0);

  const std::size_t restarted_at = service_log().size();
  start();
  auto since_restart = [&] {
    const std::string log = service_log();
    return log.substr(std::min(restarted_at, log.size()));
  };
  // Find asks the bridge the service knows: once the new start has taken the bridge in (which
  // reads no badge of it), not in the first milliseconds before it has.
  ASSERT_TRUE(eventually(
      [&] { return since_restart().find("connected_bridges now tracks 1 bridge") != std::string::npos; }, 30s))
      << since_restart();
  // The window's pipe of this start answers (the earlier start's socket stays at the path until then).
  Json found;
  ASSERT_TRUE(eventually(
      [&] {
        found = WindowJob(pipe, "find_badge", {{"mac", mac}, {"seconds", 10}}).finish();
        return found.contains("state");
      },
      30s))
      << found.dump() << since_restart();
  EXPECT_EQ(found.value("state", ""), "succeeded") << found.dump() << since_restart();
  EXPECT_TRUE(eventually([&] { return badge()["find"].is_object(); }, 10s)) << badge().dump();
  EXPECT_NE(badge()["relay"]["session"], paired_relay["session"]) << "no new hand-off: " << badge().dump();
  const std::string log = since_restart();
  EXPECT_EQ(lines_with(log, "010000eeffc0: find without a session - relay key").size(), 1u) << log;
  EXPECT_THAT(lines_with(log, "arrived - relay key"), ::testing::IsEmpty()) << log;
  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(30s), 0);
}

}  // namespace
