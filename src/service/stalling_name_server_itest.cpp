// Both shipped hosts, and `update`, on a network whose name server answers
// every UDP query "truncated" and holds every TCP retry unanswered (a broken
// captive or filtering resolver). Each program runs in a mount namespace of
// its own whose /etc/resolv.conf names only that server; the console and the
// release server are reached by name. `update --attempts 1 --wait 0` ends
// within its catalog deadline, each host's stop ends within its usual bound,
// and once the name server turns prompt the first host's console sees a
// request within one fetch interval, the held TCP connections still held.
// Beside a name server that answers A and drops every AAAA query, each host's
// console hears from it within one fetch interval.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "platform/registry.h"
#include "settings/registry_settings.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/mqtt_fake_broker.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/stalling_name_server.h"
#include "tests/fixtures/update_command_env.h"
#include "update/monitor_msi.h"
#include "update/update_hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ConsoleStub;
using talvenor::testing::eventually;
using talvenor::testing::read_file;

// TALVENOR_MEASURED_SERVICE(_V2) name other builds of the programs to
// measure (the Release ones, or older ones).
fs::path program(const char* env, const char* name) {
  const char* other = std::getenv(env);
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / name;
}
const fs::path kBinary = program("TALVENOR_MEASURED_SERVICE", "TalvenorDurerService");
const fs::path kV2Binary = program("TALVENOR_MEASURED_SERVICE_V2", "TalvenorDurerServiceV2");

// Names the test's name server answers once prompt; both are in the test
// server certificate.
constexpr const char* kConsoleName = "qdm.test";
constexpr const char* kReleaseName = "releases.talvenor.invalid";
// The longest the first host waits between console requests while it has
// events to send.
constexpr auto kFetchInterval = 60s;

// Why a program cannot be run with a resolv.conf of the test's own here;
// empty when it can.
std::string namespace_refused() {
  if (::geteuid() != 0) return "binding a resolv.conf of the test's own needs root";
  talvenor::core::ProcessOptions o;
  o.timeout = 10s;
  const auto r = talvenor::core::run_process({"unshare", "-m", "true"}, o);
  if (r.timed_out || r.exit_code != 0) return "no private mount namespace here: " + r.output;
  return {};
}

// A script that runs `target` with its arguments in a mount namespace of its
// own where /etc/resolv.conf is `resolv_conf`; it becomes that program (exec
// throughout), so a signal to it reaches the program.
fs::path in_own_resolver(const fs::path& dir, const fs::path& resolv_conf, const fs::path& target) {
  const fs::path script = dir / ("resolved-" + target.filename().string());
  std::ofstream(script) << "#!/bin/sh\n"
                        << "exec unshare -m sh -c 'mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"' '"
                        << resolv_conf.string() << "' '" << target.string() << "' \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

class Agent : public talvenor::testing::SandboxedAgent {
 public:
  Agent(const std::string& name, const ConsoleStub& console, const fs::path& wrapper)
      : SandboxedAgent("stalling-ns-" + name, console, wrapper, {"debug"}) {
    const std::string port = console.base_url().substr(console.base_url().rfind(':') + 1);  // "<port>/api"
    set_env("TALVENOR_API_BASE_URL", std::string("https://") + kConsoleName + ":" + port + "/");
    set_env("TALVENOR_CLOUD_SYNC_URL", std::string("https://") + kConsoleName + ":" + port + "/");
  }
  bool settled() const { return says("start-up pages released: "); }
};

TEST(StallingNameServer, UpdateEndsEachStopEndsAndTheConsoleHearsSoonAfterNamesResolve) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  ASSERT_TRUE(fs::exists(kV2Binary)) << kV2Binary;
  if (const std::string why = namespace_refused(); !why.empty()) GTEST_SKIP() << why;
  auto server = talvenor::testing::StallingNameServer::on_port_53();
  if (!server) GTEST_SKIP() << "no loopback address with port 53 free";
  server->add_name(kConsoleName, "127.0.0.1");
  server->add_name(kReleaseName, "127.0.0.1");
  talvenor::testing::TempDir dir("stalling-ns");
  const fs::path resolv = dir.path() / "resolv.conf";
  std::ofstream(resolv) << "nameserver " << server->ip() << "\n";
  const fs::path first = in_own_resolver(dir.path(), resolv, kBinary);
  const fs::path second = in_own_resolver(dir.path(), resolv, kV2Binary);

  // `update` against a release server reached by name, on a thread of the test's own.
  const auto& pki = talvenor::testing::TestPki::shared();
  talvenor::testing::BeastHttpServer channel(
      talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  channel.set_handler([](const talvenor::testing::HttpExchange&) { return talvenor::testing::HttpReply{404, {}, ""}; });
  const fs::path update_dir = dir.path() / "update";
  fs::create_directories(update_dir);
  {
    namespace rs = talvenor::settings::registry_settings;
    talvenor::platform::Registry hive(update_dir / "registry.db");
    hive.create_key(talvenor::platform::HKLM, std::string(rs::LOCAL_KEY));
    const Json policy = {{"mode", "latest"},
                         {"channel_url", std::string("https://") + kReleaseName + ":" + std::to_string(channel.port()) +
                                             "/Durer/STABLE/"}};
    hive.set_value(talvenor::platform::HKLM, std::string(rs::LOCAL_KEY), std::string(rs::VALUE_NAME),
                   talvenor::platform::RegistryValue::sz(Json{{"durer_update_policy", policy}}.dump()));
  }
  const auto update_limit = std::chrono::milliseconds(
      static_cast<long>(talvenor::update::MANUAL_CATALOG_DEADLINE_SEC * 1000) + 30000);
  talvenor::core::ProcessResult update_result;
  Clock::duration update_took{};
  std::thread update([&] {
    talvenor::core::ProcessOptions o;
    o.timeout = update_limit;
    o.cwd = update_dir;
    o.env_overrides = talvenor::testing::update_command_env(update_dir);
    o.env_overrides[std::string(talvenor::update::UPDATE_HOSTS_ENV)] = kReleaseName;
    o.env_overrides["SSL_CERT_FILE"] = pki.ca_cert.string();
    const auto start = Clock::now();
    update_result = talvenor::core::run_process(
        {first.string(), "update", "--attempts", "1", "--wait", "0", "--log", (update_dir / "update.log").string()}, o);
    update_took = Clock::now() - start;
  });
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{update};

  // Each host stopped while its look-ups are held, and a first host that
  // stays on until names resolve again.
  struct Row {
    const char* what;
    fs::path wrapper;
    bool first_host;
    std::unique_ptr<ConsoleStub> console = std::make_unique<ConsoleStub>();
    std::unique_ptr<Agent> agent;
  };
  Row rows[] = {{"first-host-stop", first, true}, {"second-host-stop", second, false}, {"first-host-back", first, true}};
  for (Row& row : rows) {
    row.agent = std::make_unique<Agent>(row.what, *row.console, row.wrapper);
    if (!row.agent->why_not().empty()) GTEST_SKIP() << row.agent->why_not();
  }
  for (Row& row : rows) row.agent->start();
  // Every look-up is held: the name server has been asked over TCP, and no
  // console has heard anything.
  ASSERT_TRUE(eventually(
      [&] {
        for (Row& row : rows)
          if (row.first_host && !row.agent->settled()) return false;
        return server->tcp_held() >= 3;
      },
      90s))
      << rows[0].agent->output();
  std::this_thread::sleep_for(5s);  // the programs' requests wait in their look-ups
  for (Row& row : rows) EXPECT_EQ(row.console->requests().size(), 0u) << row.what;

  // Both stops at once: each is judged by its own bound.
  struct Stop {
    std::optional<int> status;
    Clock::duration took{};
  };
  Stop stops[2];
  {
    std::vector<std::jthread> stopping;
    for (int i = 0; i < 2; ++i)
      stopping.emplace_back([&, i] { stops[i].status = rows[i].agent->stop(SIGINT, 75s, stops[i].took); });
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].what);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stops[i].took).count();
    ::testing::Test::RecordProperty(std::string(rows[i].what) + "_ms", std::to_string(ms));
    if (!stops[i].status) {
      ADD_FAILURE() << "still running 75 s after SIGINT\n" << rows[i].agent->output();
      continue;
    }
    EXPECT_EQ(*stops[i].status, 0) << rows[i].agent->output();
    EXPECT_LT(stops[i].took, 10s) << ms << " ms\n" << rows[i].agent->output();
  }

  update.join();
  ::testing::Test::RecordProperty("update_ms", std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(update_took).count()));
  EXPECT_FALSE(update_result.timed_out) << read_file(update_dir / "update.log");
  EXPECT_EQ(update_result.exit_code, 1) << update_result.output;
  EXPECT_LT(update_took, std::chrono::duration<double>(talvenor::update::MANUAL_CATALOG_DEADLINE_SEC + 2));

  // TALVENOR_STALL_MINUTES keeps the name server stalling that much longer,
  // the first host's thread count sampled each fetch interval.
  const char* minutes_env = std::getenv("TALVENOR_STALL_MINUTES");
  const int minutes = minutes_env ? std::atoi(minutes_env) : 0;
  const auto threads_of = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(rows[2].agent->pid()) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  std::string samples = std::to_string(threads_of());
  for (int i = 0; i < minutes; ++i) {
    std::this_thread::sleep_for(kFetchInterval);
    samples += " " + std::to_string(threads_of());
  }
  ::testing::Test::RecordProperty("first_host_threads", samples);
  EXPECT_EQ(rows[2].console->requests().size(), 0u) << "nothing resolved while it stalled";

  // Names resolve again: the console that has heard nothing hears the host
  // within one fetch interval, while the connections held before stay held.
  Row& back = rows[2];
  const std::size_t held = server->tcp_held();
  server->set_prompt(true);
  const auto prompt_at = Clock::now();
  const bool heard = eventually([&] { return !back.console->requests().empty(); }, kFetchInterval + 15s);
  const auto after = Clock::now() - prompt_at;
  ::testing::Test::RecordProperty("console_heard_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
  EXPECT_TRUE(heard) << back.agent->output();
  EXPECT_LT(after, kFetchInterval) << back.agent->output();
  EXPECT_EQ(server->tcp_held(), held);
  Clock::duration took{};
  EXPECT_TRUE(back.agent->stop(SIGINT, 30s, took).has_value()) << back.agent->output();
}

// Both hosts at once beside a name server that answers A and drops AAAA
// (a home router's or filtering firewall's way): the console and the broker,
// both reached by name, hear each host within one fetch interval. The seconds
// to the first console request and to the broker's CONNACK are recorded.
TEST(StallingNameServer, ANameServerThatDropsAaaaCostsNeitherHostItsConsole) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  ASSERT_TRUE(fs::exists(kV2Binary)) << kV2Binary;
  if (const std::string why = namespace_refused(); !why.empty()) GTEST_SKIP() << why;
  auto server = talvenor::testing::StallingNameServer::on_port_53();
  if (!server) GTEST_SKIP() << "no loopback address with port 53 free";
  server->add_name(kConsoleName, "127.0.0.1");
  server->set_prompt(true);
  server->drop_type(28);
  talvenor::testing::TempDir dir("drops-aaaa");
  const fs::path resolv = dir.path() / "resolv.conf";
  std::ofstream(resolv) << "nameserver " << server->ip() << "\n";

  struct Row {
    const char* what;
    fs::path wrapper;
    bool first_host;
    std::unique_ptr<ConsoleStub> console = std::make_unique<ConsoleStub>();
    std::unique_ptr<talvenor::cloud::mqtt::testing::FakeBroker> broker =
        std::make_unique<talvenor::cloud::mqtt::testing::FakeBroker>();
    std::unique_ptr<Agent> agent;
    std::optional<Clock::duration> heard;
    std::optional<Clock::duration> connack;
  };
  Row rows[] = {{"first-host", in_own_resolver(dir.path(), resolv, kBinary), true},
                {"second-host", in_own_resolver(dir.path(), resolv, kV2Binary), false}};
  for (Row& row : rows) {
    const Json broker = {{"host", kConsoleName}, {"port", row.broker->port()}, {"transport", "tcp"}};
    const Json effective = {{"machine_settings", {{"mqtt", broker}}}};
    row.console->set_reply(ConsoleStub::Route::PushEvent, {200, Json{{"effective_settings", effective}}.dump()});
    row.console->set_reply(ConsoleStub::Route::Settings, {200, effective.dump()});
    if (!row.first_host) {
      // Told it is enrolled already, the machine mints at once.
      row.console->set_reply(ConsoleStub::Route::Enroll,
                             {409, Json{{"error", "already_enrolled"}, {"org_id", "org-1"}}.dump()});
      row.console->set_reply(ConsoleStub::Route::MintToken,
                             {200, Json{{"api_token", "t0ken"}, {"effective_settings", effective}}.dump()});
    }
    row.agent = std::make_unique<Agent>(std::string("drops-aaaa-") + row.what, *row.console, row.wrapper);
    if (!row.agent->why_not().empty()) GTEST_SKIP() << row.agent->why_not();
  }
  const auto started = Clock::now();
  for (Row& row : rows) row.agent->start();
  eventually(
      [&] {
        bool all = true;
        for (Row& row : rows) {
          if (!row.heard && !row.console->requests().empty()) row.heard = Clock::now() - started;
          for (const auto& session : row.broker->sessions())
            if (!row.connack && session.connect) row.connack = Clock::now() - started;
          all = all && row.heard && row.connack;
        }
        return all;
      },
      kFetchInterval + 15s);
  const auto ms = [](const std::optional<Clock::duration>& d) {
    return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) : std::string("none");
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::testing::Test::RecordProperty(std::string(row.what) + "_console_ms", ms(row.heard));
    ::testing::Test::RecordProperty(std::string(row.what) + "_connack_ms", ms(row.connack));
    EXPECT_TRUE(row.heard && *row.heard < kFetchInterval) << ms(row.heard) << " ms\n" << row.agent->output();
  }
  EXPECT_GE(server->queries_of(1), 2u);
  for (Row& row : rows) {
    Clock::duration took{};
    EXPECT_TRUE(row.agent->stop(SIGINT, 30s, took).has_value()) << row.agent->output();
  }
}

}  // namespace
