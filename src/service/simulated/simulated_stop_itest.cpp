// The ordered stop of the whole agent on the simulated machine: bridges,
// badges in range, a USB badge, a FIDO key and a key-storage device present,
// badge sessions open, and a claim, a firmware push (waiting for its quiet
// window) and a connect sent by the console over MQTT just before the stop,
// with a bridge or a badge held silent or slow. The claim, of a badge its
// owner has put in enrollment, reaches the console's result poll, which the
// stub never answers, before the stall and the rest are sent; the push is
// shown in flight at the signal (and the connect, which only a silent bridge
// holds), and each cancelled push is kept for the next start's upload. Each
// test stops the agent five times; every stop must end with status 0, within
// the supervisor's bound, with no thread left behind and no forced exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "events/models.h"
#include "events/session.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/simulated_agent_test.h"

namespace {

using namespace talvenor::testing::simulated_agent;
using namespace std::chrono_literals;
using talvenor::cloud::mqtt::testing::Mosquitto;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;

// ERROR lines of this road's environment, not of the road: it runs no release
// channel, no password-manager broker and no pcscd.
const std::vector<std::string> kNoPeerErrors = {
    "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
    "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};

constexpr const char* kPrefix = "stops";

class SimulatedStop : public SimulatedAgentTest {
 protected:
  static constexpr int kRuns = 5;

  void SetUp() override {
    SimulatedAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  }

  // The console enrols the machine at once; its settings name the broker.
  void script_console() {
    const Json settings = {{"machine_settings",
                            {{"mqtt",
                              {{"host", "127.0.0.1"},
                               {"port", broker_->plain_port()},
                               {"username", Mosquitto::USERNAME},
                               {"password", Mosquitto::PASSWORD},
                               {"topic_prefix", kPrefix},
                               {"transport", "tcp"},
                               {"tls", false},
                               {"event_ingestion", false}}}}}};
    enrol_at_once_with(settings, "stops", "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJzdG9wcyJ9.c2ln");
    // The claim's result is never answered: the agent's poll for it is in
    // flight at the signal.
    console_->set_reply(Route::EnrollmentResult, {200, "{}", /*stall=*/true});
  }

  const char* scenario() const {
    return R"({"bridges": [{"serial": "BR0001", "generation": 2, "badges": [
                  {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "owner": "org"},
                  {"serial": "BG0003", "mac": "C0:FF:EE:00:00:03", "name": "Bo", "owner": "org"}]},
                 {"serial": "BR0002", "generation": 2, "badges": [
                  {"serial": "BG0004", "mac": "C0:FF:EE:00:00:04", "name": "Cy"}]}],
               "usb_badges": [{"serial": "BG0002", "mac": "C0:FF:EE:00:01:02", "owner": "org"}],
               "fido_keys": [{"serial": "FK0001"}],
               "key_storage": [{"serial": "KS0001"}]})";
  }

  std::string machine_id() const { return machine_id_in_broker_log(broker_->log(), kPrefix); }
  std::size_t command_subscriptions() const {
    const std::string log = broker_->log();
    const std::string needle = "/commands (QoS";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }

  // Letters and digits only, as the agent takes an enrollment id.
  static std::string claim_id(int run) { return "stopclaim" + std::to_string(run); }

  std::string commands_topic() const { return std::string(kPrefix) + "/machines/" + machine_id() + "/commands"; }

  // The claim of BG0004 (behind a bridge of its own, which nothing stalls),
  // put in enrollment by its owner here, as the console sends it; it runs
  // until the agent polls for the result the stub holds back (the log says so
  // and the stub has the poll), checked before anything else is sent.
  void send_claim(int run) {
    const Json enrolling = control({{"cmd", "badge"}, {"badge", "BG0004"}, {"do", "begin_enrollment"}});
    ASSERT_TRUE(enrolling.value("ok", false)) << enrolling.dump();
    const std::string claim = claim_id(run);
    const auto hello = console_->begin_claim(claim, enrolling["link"].get<std::string>());
    const Json relay = {{"command", "badge_enroll_relay"},
                        {"request_id", claim},
                        {"enroll_id", claim},
                        {"mac", "C0:FF:EE:00:00:04"},
                        {"hello", talvenor::core::base64_encode(hello)}};
    const std::size_t polls = console_->request_count(Route::EnrollmentResult);
    EXPECT_EQ(broker_->publish(commands_topic(), relay.dump()), 0);
    EXPECT_TRUE(eventually(
        [&] {
          return console_->request_count(Route::EnrollmentResult) > polls &&
                 service_log().find("claim " + claim + ": waiting for the admin to type the badge's code") !=
                     std::string::npos;
        },
        30s))
        << service_log();
  }

  // A firmware push and a connect, each toward `mac` (a badge behind the
  // bridge), as the console sends them.
  void send_work(const std::string& mac, int run) {
    const Json push = {{"command", "push_badge_fw"},
                       {"request_id", "stop-push-" + std::to_string(run)},
                       {"command_id", "stop-push-" + std::to_string(run)},
                       {"badge_serial", "BG0003"},
                       {"fw_url", "https://releases.talvenor.invalid/Firmware/badge.bin"},
                       {"push_init_type", "quiescent"},
                       {"quiescent_window_sec", 600},
                       {"init_timeout_sec", 600}};
    const Json connect = {{"command", "force_connect"},
                          {"request_id", "stop-connect-" + std::to_string(run)},
                          {"mac", mac},
                          {"bridge_device_id", "BR0001"},
                          {"timeout_ms", 30000}};
    for (const Json& c : {push, connect}) EXPECT_EQ(broker_->publish(commands_topic(), c.dump()), 0) << c.dump();
  }

  // Whether the stopped agent's event database keeps the cancellation of the
  // run's firmware push as a row the next upload sends (the stop had closed
  // the MQTT client when it cancelled the push).
  bool push_end_kept(int run) const {
    namespace ev = talvenor::events;
    const ev::Engine engine((dir_ / "ProgramData" / "TalvenorDurer" / "local_db.db").string());
    ev::Session session(engine);
    ev::EventFilter unsent;
    unsent.sent_to_server = ev::SentState::Unsent;
    for (const ev::Event& e : ev::query_events(session, unsent, ev::EventOrder::None, std::nullopt,
                                               ev::UnreadableData::Report)) {
      if (e.data && e.data->value("event_type", "") == "badge_fw_push_cancelled" && e.data->contains("event") &&
          (*e.data)["event"].value("command_id", "") == "stop-push-" + std::to_string(run))
        return true;
    }
    return false;
  }

  // Checks that the run's claim, push and (when `connect_held`) connect are
  // under way and none has ended: the signal comes with each in flight.
  // `acks` is what the console heard on the machine's diagnostics topic
  // meanwhile: a command that ended (the claim refused as a bad request among
  // them) has answered there. The stub holds the claim at its result poll,
  // the push waits for its quiet window, and the connect can only be held by
  // a silent bridge, as a bridge that answers the instruction ends it at once.
  void expect_work_in_flight(int run, std::size_t log_from, const std::string& acks, bool connect_held) {
    const std::string n = std::to_string(run);
    const std::string claim = "claim " + claim_id(run);
    const std::string service = service_log();
    const std::string log = service.substr(std::min(log_from, service.size()));
    auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
    EXPECT_TRUE(has(log, "published badge_fw_push_started for cmd=stop-push-" + n)) << log;
    EXPECT_TRUE(has(log, "badge_enroll_relay (request_id=" + claim_id(run) + ")")) << log;
    EXPECT_TRUE(has(log, claim + ": waiting for the admin to type the badge's code")) << log;
    EXPECT_FALSE(has(acks, "\"" + claim_id(run) + "\"")) << acks;
    for (const std::string& ended :
         {"cmd=stop-push-" + n + " serial=", "badge_fw_push_finished for cmd=stop-push-" + n, claim + " for ",
          claim + ": nobody typed", claim + " ended while", claim + ": the agent stops"}) {
      EXPECT_FALSE(has(log, ended)) << ended << "\n" << log;
    }
    if (connect_held) {
      EXPECT_TRUE(has(log, "'request_id': 'stop-connect-" + n + "'")) << log;
      EXPECT_FALSE(has(acks, "stop-connect-" + n)) << acks;
      for (const char* ended : {"force_connect dispatched", "force_connect failed"}) {
        EXPECT_FALSE(has(log, ended)) << ended << "\n" << log;
      }
    }
  }

  // Five starts and stops with `stall` (a control command, or null) sent once
  // the USB badge's session is open and the MQTT link is up; the stop times.
  std::vector<std::chrono::milliseconds> stop_five_times(const Json& stall, const std::string& mac,
                                                         const std::vector<std::string>& also_caused = {},
                                                         bool connect_held = false) {
    broker_ = std::make_unique<Mosquitto>();
    ConsoleStub::BadgeLink block;
    console_->set_badge_link(block);
    script_console();
    write_scenario(scenario());
    std::vector<std::chrono::milliseconds> took;
    for (int run = 1; run <= kRuns; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const std::size_t sessions_before = lines_with(service_log(), "020100eeffc0: session over USB").size();
      const std::size_t subscribed_before = command_subscriptions();
      start();
      // From the second run on, the socket the earlier run left is at the path
      // until this run has replaced it.
      EXPECT_TRUE(eventually([&] { return control({{"cmd", "list"}}).value("ok", false); }, 20s));
      EXPECT_TRUE(eventually(
          [&] { return lines_with(service_log(), "020100eeffc0: session over USB").size() > sessions_before; }, 40s))
          << service_log();
      EXPECT_TRUE(eventually([&] { return command_subscriptions() > subscribed_before && !machine_id().empty(); }, 30s))
          << broker_->log();
      const std::size_t log_from = service_log().size();
      // The claim first, to its held poll, whatever is stalled after it.
      send_claim(run);
      // What the machine answers on its diagnostics topic while the work reaches the stalled device.
      std::string acks;
      const std::string diagnostics = std::string(kPrefix) + "/machines/" + machine_id() + "/diagnostics";
      const std::size_t listening = lines_with(broker_->log(), diagnostics + " (QoS").size();
      std::thread listener([&] { acks = broker_->subscribe_once(diagnostics, 100, 3); });
      EXPECT_TRUE(eventually([&] { return lines_with(broker_->log(), diagnostics + " (QoS").size() > listening; }, 5s))
          << broker_->log();
      if (!stall.is_null()) {
        const Json answer = control(stall);
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
      }
      send_work(mac, run);
      listener.join();
      expect_work_in_flight(run, log_from, acks, connect_held);
      const auto asked = Clock::now();
      EXPECT_EQ(::kill(pid_, SIGTERM), 0);
      const int status = wait_exit(60s);
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
      std::cout << "stop " << run << " of " << kRuns << ": " << took.back().count() << " ms\n";
      const std::string output = read_file(dir_ / "output.txt");
      EXPECT_EQ(status, 0) << output;
      EXPECT_EQ(output.find("not stopped after timeout"), std::string::npos) << output;
      // The stop ends the claim's held poll: no relay is left to end on its own.
      EXPECT_NE(service_log().find("claim " + claim_id(run) + ": the agent stops; no longer waiting for its code"),
                std::string::npos)
          << service_log();
      EXPECT_EQ(service_log().find("badge link relays outlive the pipeline", log_from), std::string::npos)
          << service_log();
      EXPECT_TRUE(push_end_kept(run)) << ::testing::PrintToString(lines_with(service_log(), "badge_fw_push_cancelled"));
      if (HasFailure()) break;
    }
    EXPECT_THAT(lines_with(service_log(), "service stop exceeded"), ::testing::IsEmpty());
    std::vector<std::string> caused = kNoPeerErrors;
    caused.insert(caused.end(), also_caused.begin(), also_caused.end());
    EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
    const auto longest = took.empty() ? 0ms : *std::max_element(took.begin(), took.end());
    RecordProperty("longest_stop_ms", static_cast<int>(longest.count()));
    return took;
  }

  std::unique_ptr<Mosquitto> broker_;
};

// The supervisor gives each thread 5 s, and a thread that waits its bound out
// says so ("not stopped after timeout", checked above). The stop abandons the
// claim's held result poll, so no wait runs out its bound: the whole stop is
// held to 7 s, room for a loaded machine below a second 5 s wait.
constexpr auto kStopBound = 7s;

void expect_within_bound(const std::vector<std::chrono::milliseconds>& took) {
  ASSERT_EQ(took.size(), static_cast<std::size_t>(5));
  for (const auto& t : took) EXPECT_LT(t, kStopBound);
}

TEST_F(SimulatedStop, WithEveryDevicePresentAndSessionsOpen) {
  expect_within_bound(stop_five_times(nullptr, "C0:FF:EE:00:00:01"));
}

TEST_F(SimulatedStop, WithABadgeInRangeHeldSilent) {
  expect_within_bound(stop_five_times({{"cmd", "stall"}, {"serial", "BG0001"}, {"mode", "silent"}}, "C0:FF:EE:00:00:01"));
}

TEST_F(SimulatedStop, WithABadgeInRangeAnsweringSlowly) {
  expect_within_bound(stop_five_times({{"cmd", "stall"}, {"serial", "BG0003"}, {"mode", "slow"}}, "C0:FF:EE:00:00:03"));
}

TEST_F(SimulatedStop, WithTheBridgeHeldSilent) {
  // The stop cuts the connect the silent bridge never answers; its command
  // handler logs that end as a failed connect.
  expect_within_bound(stop_five_times({{"cmd", "stall"}, {"serial", "BR0001"}, {"mode", "silent"}}, "C0:FF:EE:00:00:01",
                                      {"force_connect failed"}, /*connect_held=*/true));
}

}  // namespace
