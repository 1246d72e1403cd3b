// The shipped TalvenorDurerService in service mode beside a broker address
// that swallows every packet (a firewall that drops the port, a vanished
// host): a loopback listener whose accept queue is kept full, so the kernel
// drops every further SYN. The console names that broker in its settings.
// SIGTERM while the first connect waits for its SYN-ACK (10 s after the
// start) and once it has timed out (32 s): the stop ends well inside its
// deadline, writes no hang log, leaves no write-ahead log and keeps the
// stopping event.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/tcp_blackhole.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// TALVENOR_MEASURED_SERVICE and TALVENOR_MEASURED_SERVICE_V2 name another
// build of either host to measure (the Release one, or an older one).
fs::path measured(const char* variable, const char* program) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / program;
}
const fs::path kBinary = measured("TALVENOR_MEASURED_SERVICE", "TalvenorDurerService");
const fs::path kV2Binary = measured("TALVENOR_MEASURED_SERVICE_V2", "TalvenorDurerServiceV2");

using talvenor::testing::ConsoleStub;
using talvenor::testing::read_file;
using talvenor::testing::stored_events;

// Write-ahead logs anywhere under `dir`.
std::vector<std::string> wal_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with("-wal")) out.push_back(it->path().string());
  }
  return out;
}

// The shipped service in service mode, in a sandbox of its own, its console
// at `console`.
class Agent : public talvenor::testing::SandboxedAgent {
 public:
  Agent(const std::string& name, const ConsoleStub& console, fs::path program = kBinary)
      : SandboxedAgent("silent-broker-" + name, console, std::move(program)) {}

  // Every log line the service wrote, and its console output.
  std::string logs() const {
    std::string all = output();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec))
      if (e.path().extension() == ".log") all += "\n==== " + e.path().filename().string() + "\n" + read_file(e.path());
    return all;
  }

  // SIGTERM; the exit status and how long the stop took, none when it did
  // not end within `limit` (it is then killed).
  std::optional<int> terminate(Clock::duration limit, Clock::duration& took) { return stop(SIGTERM, limit, took); }
};

TEST(SilentBroker, TheStopEndsSoonWhileTheBrokerSwallowsEveryPacket) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  struct Row {
    const char* what;
    std::chrono::seconds term_at;  // after the start
    std::unique_ptr<talvenor::testing::TcpBlackhole> broker;
    std::unique_ptr<ConsoleStub> console;
    std::unique_ptr<Agent> agent;
  };
  // At 10 s the first connect waits for its SYN-ACK; at 32 s it has timed out
  // and the next one may be under way.
  Row rows[] = {{"SIGTERM during the first connect", 10s, nullptr, nullptr, nullptr},
                {"SIGTERM after the first connect timed out", 32s, nullptr, nullptr, nullptr}};
  // Both run at once: the suite waits for the later one only.
  for (Row& row : rows) {
    row.broker = std::make_unique<talvenor::testing::TcpBlackhole>();
    ASSERT_TRUE(row.broker->ready()) << "the listener's queue could not be filled";
    row.console = std::make_unique<ConsoleStub>();
    const Json broker = {{"host", "127.0.0.1"}, {"port", row.broker->port()}, {"transport", "tcp"}};
    const Json effective = {{"machine_settings", {{"mqtt", broker}}}};
    row.console->set_reply(ConsoleStub::Route::PushEvent, {200, Json{{"effective_settings", effective}}.dump()});
    row.console->set_reply(ConsoleStub::Route::Settings, {200, effective.dump()});
    row.agent = std::make_unique<Agent>(std::to_string(row.term_at.count()), *row.console);
    if (!row.agent->why_not().empty()) GTEST_SKIP() << row.agent->why_not();
  }
  const auto started = Clock::now();
  for (Row& row : rows) row.agent->start();
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::this_thread::sleep_until(started + row.term_at);
    const std::string connecting = "MQTT connecting via tcp to 127.0.0.1:" + std::to_string(row.broker->port());
    // Otherwise the stop would not meet the silent broker at all.
    EXPECT_NE(row.agent->logs().find(connecting), std::string::npos) << row.agent->logs();
    Clock::duration took{};
    const std::optional<int> status = row.agent->terminate(90s, took);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ::testing::Test::RecordProperty("stop_ms_at_" + std::to_string(row.term_at.count()) + "s", std::to_string(ms));
    ASSERT_TRUE(status.has_value()) << "still running 90 s after SIGTERM\n" << row.agent->logs();
    EXPECT_EQ(*status, 0) << row.agent->logs();
    EXPECT_LT(took, 10s) << ms << " ms\n" << row.agent->logs();
    const fs::path hang = row.agent->data_dir() / "stop_hang.log";
    EXPECT_TRUE(!fs::exists(hang) || fs::file_size(hang) == 0) << read_file(hang);
    EXPECT_EQ(wal_files(row.agent->dir()), std::vector<std::string>{}) << row.agent->logs();
    std::size_t stopping = 0;
    for (const std::string& data : stored_events(row.agent->data_dir() / "local_db.db"))
      stopping += data.find("SERVICE_STOPPING") != std::string::npos ? 1 : 0;
    EXPECT_EQ(stopping, 1u) << row.agent->logs();
  }
}

// The second host beside the same broker, named in the console's answer to
// its token mint at the start: SIGTERM while its first connect waits for a
// SYN-ACK, and while the reconnect timer's next one does (the first timed out
// after 10 s). The stop ends the connect under way instead of waiting for
// its time-out.
TEST(SilentBroker, TheSecondHostsStopEndsSoonWhileTheBrokerSwallowsEveryPacket) {
  ASSERT_TRUE(fs::exists(kV2Binary)) << kV2Binary;
  struct Row {
    const char* what;
    std::chrono::seconds term_after;  // the first connect's start
    std::unique_ptr<talvenor::testing::TcpBlackhole> broker;
    std::unique_ptr<ConsoleStub> console;
    std::unique_ptr<Agent> agent;
    std::optional<Clock::time_point> connecting;
  };
  Row rows[] = {{"SIGTERM during the first connect", 2s, nullptr, nullptr, nullptr, std::nullopt},
                {"SIGTERM during the reconnect timer's connect", 13s, nullptr, nullptr, nullptr, std::nullopt}};
  for (Row& row : rows) {
    row.broker = std::make_unique<talvenor::testing::TcpBlackhole>();
    ASSERT_TRUE(row.broker->ready()) << "the listener's queue could not be filled";
    row.console = std::make_unique<ConsoleStub>();
    const Json broker = {{"host", "127.0.0.1"}, {"port", row.broker->port()}};
    const Json effective = {{"machine_settings", {{"mqtt", broker}}}};
    // Told it is enrolled already, the machine mints at once.
    row.console->set_reply(ConsoleStub::Route::Enroll,
                           {409, Json{{"error", "already_enrolled"}, {"org_id", "org-1"}}.dump()});
    row.console->set_reply(ConsoleStub::Route::MintToken,
                           {200, Json{{"api_token", "t0ken"}, {"effective_settings", effective}}.dump()});
    row.console->set_reply(ConsoleStub::Route::PushEvent, {200, Json{{"effective_settings", effective}}.dump()});
    row.agent = std::make_unique<Agent>("second-" + std::to_string(row.term_after.count()), *row.console, kV2Binary);
    if (!row.agent->why_not().empty()) GTEST_SKIP() << row.agent->why_not();
  }
  for (Row& row : rows) row.agent->start();
  // Both run at once: each is stopped at its time after its own first connect began.
  const auto connecting = [](const Row& row) {
    const std::string logs = row.agent->logs();
    return logs.find("mqtt_connecting") != std::string::npos &&
           logs.find(std::to_string(row.broker->port())) != std::string::npos;
  };
  ASSERT_TRUE(talvenor::testing::eventually(
      [&] {
        for (Row& row : rows)
          if (!row.connecting && connecting(row)) row.connecting = Clock::now();
        return rows[0].connecting && rows[1].connecting;
      },
      90s))
      << rows[0].agent->logs() << "\n" << rows[1].agent->logs();
  // Each stopped at its own time, whatever the other's stop takes.
  struct Stop {
    std::optional<int> status;
    Clock::duration took{};
  };
  std::vector<std::future<Stop>> stops;
  for (Row& row : rows)
    stops.push_back(std::async(std::launch::async, [&row] {
      std::this_thread::sleep_until(*row.connecting + row.term_after);
      Stop out;
      out.status = row.agent->terminate(60s, out.took);
      return out;
    }));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const auto [status, took] = stops[i].get();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    ::testing::Test::RecordProperty("second_host_stop_ms_after_" + std::to_string(row.term_after.count()) + "s",
                                    std::to_string(ms));
    ASSERT_TRUE(status.has_value()) << "still running 60 s after SIGTERM\n" << row.agent->logs();
    EXPECT_EQ(*status, 0) << row.agent->logs();
    EXPECT_LT(took, 5s) << ms << " ms\n" << row.agent->logs();
  }
}

}  // namespace
