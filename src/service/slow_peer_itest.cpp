// The shipped TalvenorDurerService against peers that trickle their answers
// (one byte every half second, which no stall bound ever meets): a console
// trickling its settings answer or its push answer, and an update channel
// trickling its installer list. Against the console the stop of `debug`
// (SIGINT) ends within 10 s with status 0 and SERVICE_STOPPING kept, and once
// the console answers promptly again the next start uploads what was kept;
// against the channel `update` ends by its deadline with status 1 and says it
// could not check.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/process.h"
#include "events/models.h"
#include "events/session.h"
#include "platform/registry.h"
#include "settings/registry_settings.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/update_command_env.h"
#include "update/monitor_msi.h"
#include "update/update_hosts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
const fs::path kV2Binary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2";
constexpr auto kTrickle = 500ms;
// Far more than any test waits for at one byte per kTrickle.
const std::string kEndlessBody(100000, ' ');

using talvenor::testing::eventually;
using talvenor::testing::read_file;

// The shipped service's `debug` in a sandbox of its own, its console at
// `console`.
class Agent : public talvenor::testing::SandboxedAgent {
 public:
  Agent(const std::string& name, const ConsoleStub& console, fs::path program = kBinary)
      : SandboxedAgent("slow-peer-" + name, console, std::move(program), {"debug"}) {}

  // The supervisor's main loop runs (a signal then stops in order).
  bool settled() const { return says("start-up pages released: "); }

  // SIGINT; the exit status and how long the stop took, none when it did not
  // end within `limit` (it is then killed).
  std::optional<int> interrupt(Clock::duration limit, Clock::duration& took) { return stop(SIGINT, limit, took); }

  // The unsent rows of the agent's event database whose event is `change`.
  std::vector<Json> unsent(const std::string& change) const {
    namespace ev = talvenor::events;
    const ev::Engine engine((data_dir() / "local_db.db").string());
    ev::Session session(engine);
    ev::EventFilter filter;
    filter.sent_to_server = ev::SentState::Unsent;
    std::vector<Json> rows;
    for (const ev::Event& e : ev::query_events(session, filter, ev::EventOrder::None, std::nullopt,
                                               ev::UnreadableData::Report))
      if (e.data && e.data->value("event", Json::object()).value("change", "") == change) rows.push_back(*e.data);
    return rows;
  }
};

// `update --attempts 1 --wait 0` against a channel that answers with `handler`,
// killed after `limit`.
talvenor::core::ProcessResult update_against(const fs::path& dir, const talvenor::testing::HttpHandler& handler,
                                             std::chrono::milliseconds limit, std::string& log) {
  const auto& pki = talvenor::testing::TestPki::shared();
  talvenor::testing::BeastHttpServer channel(
      talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  channel.set_handler(handler);
  {
    namespace rs = talvenor::settings::registry_settings;
    talvenor::platform::Registry hive(dir / "registry.db");
    hive.create_key(talvenor::platform::HKLM, std::string(rs::LOCAL_KEY));
    const Json policy = {{"mode", "latest"}, {"channel_url", channel.base_url() + "/Durer/STABLE/"}};
    hive.set_value(talvenor::platform::HKLM, std::string(rs::LOCAL_KEY), std::string(rs::VALUE_NAME),
                   talvenor::platform::RegistryValue::sz(Json{{"durer_update_policy", policy}}.dump()));
  }
  talvenor::core::ProcessOptions o;
  o.timeout = limit;
  o.cwd = dir;
  o.env_overrides = talvenor::testing::update_command_env(dir);
  o.env_overrides["SSL_CERT_FILE"] = pki.ca_cert.string();
  auto r = talvenor::core::run_process({kBinary.string(), "update", "--attempts", "1", "--wait", "0", "--log",
                                        (dir / "update.log").string()},
                                       o);
  log = read_file(dir / "update.log");
  return r;
}

// `update` against a channel that trickles its installer list.
talvenor::core::ProcessResult update_against_trickling_channel(const fs::path& dir, std::string& log) {
  const auto handler = [](const talvenor::testing::HttpExchange& x) {
    talvenor::testing::HttpReply r{404, {}, "not found"};
    if (x.target.ends_with("/installer_database.json")) {
      r = talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, kEndlessBody};
      r.trickle = kTrickle;
    }
    return r;
  };
  return update_against(
      dir, handler,
      std::chrono::milliseconds(static_cast<long>(talvenor::update::MANUAL_CATALOG_DEADLINE_SEC * 1000) + 60000), log);
}

TEST(SlowPeers, EveryStopAndUpdateEndsAgainstAPeerThatTrickles) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  const struct {
    const char* what;
    std::optional<Route> trickled;  // none: the update channel trickles
  } rows[] = {
      {"the settings answer trickles", Route::Settings},
      {"the push answer trickles", Route::PushEvent},
      {"the installer list trickles", std::nullopt},
  };

  struct Stopped {
    std::unique_ptr<ConsoleStub> console;
    std::unique_ptr<Agent> agent;
    std::string kept_id;  // event_id of the SERVICE_STOPPING row kept
    std::size_t received_before = 0;  // records the console had before the restart
  };
  std::vector<Stopped> stopped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.trickled) {
      talvenor::testing::TempDir dir("slow-peer-update");
      std::string log;
      const auto start = Clock::now();
      const auto r = update_against_trickling_channel(dir.path(), log);
      const auto took = Clock::now() - start;
      EXPECT_FALSE(r.timed_out) << log;
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_LT(took, std::chrono::duration<double>(talvenor::update::MANUAL_CATALOG_DEADLINE_SEC + 20));
      EXPECT_NE(log.find("Request not done within its deadline"), std::string::npos) << log;
      EXPECT_NE(log.find("ERROR - Could not check for an update: the update channel's installer list could not be "
                         "loaded"),
                std::string::npos)
          << log;
      continue;
    }
    Stopped s{std::make_unique<ConsoleStub>(), nullptr, ""};
    ConsoleStub::Reply trickling{200, kEndlessBody};
    trickling.trickle = kTrickle;
    s.console->set_reply(*row.trickled, trickling);
    s.agent = std::make_unique<Agent>(row.trickled == Route::Settings ? "settings" : "push", *s.console);
    if (!s.agent->why_not().empty()) GTEST_SKIP() << s.agent->why_not();
    s.agent->start();
    // The pipeline waits in the trickle: the settings fetch its first push's
    // answer starts, or that push itself.
    ASSERT_TRUE(eventually(
        [&] {
          return s.agent->settled() && s.console->request_count(*row.trickled) > 0 &&
                 (row.trickled != Route::Settings ||
                  s.agent->says("Push response had no effective_settings. Fetching via GET effective endpoint..."));
        },
        90s))
        << s.agent->output();
    Clock::duration took{};
    const std::optional<int> status = s.agent->interrupt(30s, took);
    if (!status) {
      ADD_FAILURE() << "still running 30 s after SIGINT\n" << s.agent->output();
      continue;
    }
    ::testing::Test::RecordProperty(std::string(row.trickled == Route::Settings ? "settings" : "push") + "_stop_ms",
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(*status, 0) << s.agent->output();
    EXPECT_LT(took, 10s) << s.agent->output();
    // Every thread waiting on the trickling settings answer left it at the stop.
    if (row.trickled == Route::Settings) {
      EXPECT_FALSE(s.agent->says("A thread outlived the stop")) << s.agent->output();
    }
    const std::vector<Json> kept = s.agent->unsent("SERVICE_STOPPING");
    ASSERT_EQ(kept.size(), 1u) << s.agent->output();
    s.kept_id = kept[0].value("event_id", "");
    EXPECT_FALSE(s.kept_id.empty()) << kept[0].dump();
    stopped.push_back(std::move(s));
  }

  // The console answers promptly again: each agent's next start uploads what
  // the stop kept (its first upload comes a cycle, some 60 s, after the start).
  for (Stopped& s : stopped) {
    s.console->set_reply(Route::Settings, {200, "{}"});
    s.console->set_reply(Route::PushEvent, {200, R"({"effective_settings": null})"});
    // (A stopping push the console answered at once carried the record too;
    // the row stays unsent all the same, for the upload.)
    s.received_before = s.console->events_received().size();
    s.agent->start();
  }
  for (Stopped& s : stopped) {
    EXPECT_TRUE(eventually(
        [&] {
          for (const Json& e : s.console->events_since(s.received_before))
            if (e.is_object() && e.value("event_id", "") == s.kept_id) return true;
          return false;
        },
        120s))
        << s.agent->output();
    EXPECT_TRUE(eventually([&] { return s.agent->settled(); }, 30s)) << s.agent->output();
    Clock::duration took{};
    EXPECT_EQ(s.agent->interrupt(30s, took), std::optional<int>(0)) << s.agent->output();
  }
}

// `update` against a channel that lists a newer installer at once, then
// trickles the installer itself (one byte every 2 s, which meets neither
// transport's stall bound): the download's floor on its pace ends it, the
// other transport is not tried, and the attempt fails. A test of its own, so
// ctest runs its two minutes beside the rows above.
TEST(SlowPeers, UpdateEndsAgainstATricklingInstaller) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  // Never checked: the download does not finish.
  const Json catalog = Json::array(
      {Json{{"version", "99.0.0"}, {"arch", "x64"}, {"filepath", "setup.msi"}, {"sha256_digest", std::string(64, 'a')}}});
  const auto handler = [&catalog](const talvenor::testing::HttpExchange& x) {
    talvenor::testing::HttpReply r{404, {}, "not found"};
    if (x.target == "/Durer/STABLE/installer_database.json") {
      r = talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, catalog.dump()};
    } else if (x.target == "/Durer/STABLE/setup.msi") {
      r = talvenor::testing::HttpReply{200, {}, kEndlessBody};
      r.trickle = 2s;
    }
    return r;
  };
  talvenor::testing::TempDir dir("slow-peer-installer");
  std::string log;
  const auto start = Clock::now();
  const auto r = update_against(dir.path(), handler, 200s, log);
  const auto took = Clock::now() - start;
  ::testing::Test::RecordProperty("update_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_FALSE(r.timed_out) << log;
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_LT(took, std::chrono::duration<double>(talvenor::update::INSTALLER_FLOOR_WINDOW_SEC + 20)) << log;
  EXPECT_NE(log.find("http_client: Timeout: Operation too slow: less than 1024 bytes a second over 120.0 seconds"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("url_opener: Timeout: not tried"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR - Could not check for an update: the installer could not be downloaded"),
            std::string::npos)
      << log;
}

// Each host's enrollment against a console that trickles its challenge or its
// token answer: the stop (SIGINT to `debug`) ends the request under way, so it
// ends within 10 s with status 0, and the first host gives up no thread.
TEST(SlowPeers, EitherHostsStopEndsWhileTheConsoleTricklesAnEnrollmentAnswer) {
  const struct {
    const char* what;
    fs::path program;
    Route trickled;
  } rows[] = {
      {"first-host-challenge", kBinary, Route::Challenge},
      {"first-host-mint", kBinary, Route::MintToken},
      {"second-host-challenge", kV2Binary, Route::Challenge},
      {"second-host-mint", kV2Binary, Route::MintToken},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(fs::exists(row.program)) << row.program;
    ConsoleStub console;
    ConsoleStub::Reply trickling{200, kEndlessBody};
    trickling.trickle = kTrickle;
    console.set_reply(row.trickled, trickling);
    // Told it is enrolled already, the machine mints at once.
    if (row.trickled == Route::MintToken)
      console.set_reply(Route::Enroll, {409, Json{{"error", "already_enrolled"}, {"org_id", "org-1"}}.dump()});
    Agent agent(row.what, console, row.program);
    if (!agent.why_not().empty()) GTEST_SKIP() << agent.why_not();
    agent.start();
    ASSERT_TRUE(eventually(
        [&] { return console.request_count(row.trickled) > 0 && (row.program != kBinary || agent.settled()); }, 90s))
        << agent.output();
    Clock::duration took{};
    const std::optional<int> status = agent.interrupt(30s, took);
    ::testing::Test::RecordProperty(std::string(row.what) + "_stop_ms",
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (!status) {
      ADD_FAILURE() << "still running 30 s after SIGINT\n" << agent.output();
      continue;
    }
    EXPECT_EQ(*status, 0) << agent.output();
    EXPECT_LT(took, 10s) << agent.output();
    EXPECT_FALSE(agent.says("A thread outlived the stop")) << agent.output();
  }
}

// The local HTTPS service's start-up against a password-manager broker that
// trickles its policy list: the stop (SIGINT to `debug`) ends that fetch, so
// the service's thread ends with the stop instead of outliving it.
TEST(SlowPeers, TheFirstHostsStopEndsWhileTheBrokerTricklesItsPolicyList) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  talvenor::testing::BeastHttpServer broker;
  std::atomic<int> asked{0};
  broker.set_handler([&asked](const talvenor::testing::HttpExchange& x) {
    talvenor::testing::HttpReply r{404, {}, "not found"};
    if (x.target.starts_with("/internal/pwm/policies")) {
      asked.fetch_add(1);
      r = talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, kEndlessBody};
      r.trickle = kTrickle;
    }
    return r;
  });
  ConsoleStub console;
  Agent agent("pwm-policies", console);
  if (!agent.why_not().empty()) GTEST_SKIP() << agent.why_not();
  agent.set_env("DURER_PASSWORD_MANAGER_ENABLED", "true");
  agent.set_env("DURER_PWM_BROKER_URL", broker.base_url());
  agent.start();
  ASSERT_TRUE(eventually([&] { return agent.settled() && asked.load() > 0; }, 90s)) << agent.output();
  Clock::duration took{};
  const std::optional<int> status = agent.interrupt(30s, took);
  ::testing::Test::RecordProperty("policy_list_stop_ms",
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(status) << "still running 30 s after SIGINT\n" << agent.output();
  EXPECT_EQ(*status, 0) << agent.output();
  EXPECT_LT(took, 5s) << agent.output();
  EXPECT_FALSE(agent.says("did not stop gracefully")) << agent.output();
}

}  // namespace
