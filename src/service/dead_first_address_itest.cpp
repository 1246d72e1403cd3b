// Both shipped hosts beside a broker whose name answers a dead address first:
// the broker's name gives an IPv6 address whose SYNs vanish (a loopback
// listener whose accept queue is kept full, as a broken IPv6 path on a
// dual-stack network) and then the IPv4 address a real mosquitto listens on.
// Each host runs with a hosts file of the test's own in a mount namespace of
// its own, the console naming the broker by that name. Each host's MQTT link
// comes up on the good address within seconds of its first connect instead
// of giving the dead one its whole connect time-out on every try.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/agent_at_rest.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/own_hosts_file.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/tcp_blackhole.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvenor::cloud::mqtt::testing::Mosquitto;
using talvenor::testing::ConsoleStub;

// TALVENOR_MEASURED_SERVICE(_V2) name other builds of the programs to
// measure (the Release ones, or older ones).
fs::path program(const char* env, const char* name) {
  const char* other = std::getenv(env);
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / name;
}

// The name the console gives the broker; a loopback name, so the broker's
// password may travel without TLS.
constexpr const char* kBrokerName = "localhost";
// From a host's start to its first connect: the second host's comes some 30 s in.
constexpr auto kConnectingBound = 60s;
// From the first connect's start to the broker's CONNACK: far shorter than the
// connect time-out (10 s, 30 s) that a dead first address used to take on every try.
constexpr auto kLinkBound = 5s;

// Every line a host wrote: its output and its log files.
std::string logs_of(const talvenor::testing::SandboxedAgent& agent) {
  std::string all = agent.output();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(agent.data_dir(), ec))
    if (e.path().extension() == ".log") all += "\n" + talvenor::testing::read_file(e.path());
  return all;
}

TEST(DeadFirstAddress, EachHostsMqttComesUpOnTheGoodAddressWithinSeconds) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  if (const std::string why = talvenor::testing::own_hosts::wrapper_refused(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    const char* what;
    fs::path binary;
    std::unique_ptr<Mosquitto> broker;
    std::unique_ptr<talvenor::testing::TcpBlackhole> dead;
    std::unique_ptr<ConsoleStub> console;
    std::unique_ptr<talvenor::testing::SandboxedAgent> agent;
    std::string connecting_line;  // what the host says as its first connect starts
    std::optional<Clock::time_point> connecting;
    std::optional<Clock::time_point> linked;
  };
  Row rows[] = {
      {"first host", program("TALVENOR_MEASURED_SERVICE", "TalvenorDurerService")},
      {"second host", program("TALVENOR_MEASURED_SERVICE_V2", "TalvenorDurerServiceV2")},
  };
  talvenor::testing::TempDir dir("dead-first-address");
  const fs::path hosts = dir.path() / "hosts";
  std::ofstream(hosts) << "::1 " << kBrokerName << "\n127.0.0.1 " << kBrokerName << "\n";
  for (Row& row : rows) {
    ASSERT_TRUE(fs::exists(row.binary)) << row.binary;
    row.broker = std::make_unique<Mosquitto>();
    row.dead = std::make_unique<talvenor::testing::TcpBlackhole>("::1", row.broker->plain_port());
    if (!row.dead->ready()) GTEST_SKIP() << "no IPv6 loopback listener with a full queue at the broker's port";
    row.console = std::make_unique<ConsoleStub>();
    talvenor::bench::serve_console(*row.console, *row.broker, std::nullopt, true, kBrokerName);
    row.agent = std::make_unique<talvenor::testing::SandboxedAgent>(
        std::string("dead-first-") + (row.what[0] == 'f' ? "first" : "second"), *row.console,
        talvenor::testing::own_hosts::wrapper(dir.path(), hosts, row.binary));
    if (!row.agent->why_not().empty()) GTEST_SKIP() << row.agent->why_not();
    row.connecting_line = row.what[0] == 'f'
                              ? "MQTT connecting via tcp to " + std::string(kBrokerName) + ":" +
                                    std::to_string(row.broker->plain_port())
                              : "\"event\": \"mqtt_connecting\"";
  }
  // TALVENOR_CONNACK_WATCH_S watches that long for a CONNACK (to measure an older build).
  const char* watch_env = std::getenv("TALVENOR_CONNACK_WATCH_S");
  const auto watch = watch_env ? std::chrono::seconds(std::atoi(watch_env)) : std::chrono::seconds(kLinkBound);
  for (Row& row : rows) row.agent->start();
  talvenor::testing::eventually(
      [&] {
        bool all = true;
        for (Row& row : rows) {
          const auto now = Clock::now();
          if (!row.connecting && logs_of(*row.agent).find(row.connecting_line) != std::string::npos)
            row.connecting = now;
          if (row.connecting && !row.linked && row.broker->log().find("New client connected") != std::string::npos)
            row.linked = now;
          all = all && (row.linked || (row.connecting && now - *row.connecting > watch));
        }
        return all;
      },
      kConnectingBound + watch);
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.connecting.has_value()) << "no MQTT connect began\n" << logs_of(*row.agent);
    const std::string property = std::string(row.what[0] == 'f' ? "first" : "second") + "_host_connack_ms";
    if (row.linked) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*row.linked - *row.connecting).count();
      ::testing::Test::RecordProperty(property, std::to_string(ms));
      EXPECT_LT(*row.linked - *row.connecting, kLinkBound);
    } else {
      ::testing::Test::RecordProperty(property, "none within " + std::to_string(watch.count()) + " s");
      ADD_FAILURE() << "no CONNACK within " << watch.count() << " s of the first connect\n"
                    << logs_of(*row.agent) << "\n" << row.broker->log();
    }
    Clock::duration took{};
    EXPECT_TRUE(row.agent->stop(SIGINT, 30s, took).has_value()) << row.agent->output();
  }
}

}  // namespace
