/*
 * Checks the MSI update monitor from construction to installation, with its transports, settings,
 * process runner and event client replaced by in-memory fakes, and time mostly run on a fake
 * clock. A test changes the fixture's fakes, builds a monitor from options() and then reads back
 * the returned value, the captured log lines and last_check_state(). The fakes hand out lambdas
 * that point back at the fixture, so a change made after the monitor exists still reaches it. The
 * fixtures build on one another: the base one holds clock, settings and transports, the download
 * one adds events and an installer body, and the check, install and loop ones extend that.
 * Environment variables and the standard output stream are redirected for the length of a test.
 */
#include "update/monitor_msi.h"
#include "update/security_keys.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

#include "core/clock_fake.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pkey.h"
#include "core/logging_fake.h"
#include "core/version.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/monitor_msi_manual.h"
#include "update/private_download.h"
#include "update/update_hosts.h"
#include "update/update_marker_fake.h"

namespace talvenor::update {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;
using Json = nlohmann::ordered_json;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;

// The default channel the tests expect when neither policy nor machine settings name one.
// ChannelAddressTakesPolicyThenMachineSettingsThenTheDefault ties it to UPDATE_URL(), so a changed
// default shows up there and not just as odd fetch failures elsewhere.
const std::string kChannel = "https://releases.talvenor.invalid/Durer/STABLE/";
// The address the monitor derives from kChannel. The scripted routes compare against it to tell a
// request for the installer list from a request for an installer, so it must match the derived
// text exactly.
const std::string kDatabase = "https://releases.talvenor.invalid/Durer/STABLE/installer_database.json";

http::Response answer(int status, std::string body, http::Headers headers = {}) {
  http::Response r;
  r.status_code = status;
  r.content = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A scripted transport: each call takes the next step (an answer or a throw)
// and records what was asked.
struct FakeTransport {
  // What one request asked for. The header is optional so that a test can tell a request sent
  // without Cache-Control, as installer downloads are, from one that carries it.
  struct Call {
    std::string url;
    std::optional<std::string> cache_control;
    double timeout_sec;
  };
  // Used up from the front, one step per request. A request that finds the list empty gets a
  // ConnectionError reading "no answer scripted", and several tests count on that as the second
  // transport's failure.
  std::vector<std::function<http::Response()>> steps;
  std::vector<Call> calls;
  // When set, answers every call by address instead of the steps.
  std::function<http::Response(const std::string& url)> route;

  // The returned function keeps a pointer to this object, so the transport must stay in place as
  // long as a monitor uses it. Resetting with `first_ = {}` is fine: it clears steps, calls and
  // route but leaves the object where it is. The call is recorded before an answer is picked, so a
  // request that ends in a throw is counted too.
  Getter getter() {
    return [this](const std::string& url, const GetRequest& request) {
      calls.push_back({url, request.headers.get("Cache-Control"), request.timeout_sec});
      // A route takes precedence and leaves the steps untouched, which lets a fixture answer an
      // open-ended number of requests without scripting their order.
      if (route) return route(url);
      if (steps.empty()) throw http::ConnectionError("no answer scripted");
      auto step = steps.front();
      // Removed before it runs, so that a step that throws is used up as well and the next request
      // moves on to the following step.
      steps.erase(steps.begin());
      return step();
    };
  }
  // The step captures copies of its arguments, because it runs long after the caller's temporaries
  // are gone.
  void then(int status, std::string body, http::Headers headers = {}) {
    steps.push_back([=] { return answer(status, body, headers); });
  }
};

// Settings as the monitor sees them. The lambdas from sources() read these fields at the moment
// they are called, so a test can change the policy or the damage text between two calls on the
// same monitor.
struct FakeSources {
  std::optional<Json> policy;
  Json stated = nullptr;
  std::optional<std::string> damage;
  std::optional<Json> machine;
  bool policy_throws = false;

  MonitorSettingsSources sources() {
    MonitorSettingsSources s;
    s.effective_policy = [this]() -> std::optional<Json> {
      // Checked before the policy is returned, so with policy_throws set the value of `policy` has
      // no effect.
      if (policy_throws) throw std::runtime_error("cache unreadable");
      return policy;
    };
    s.document_states = [this](std::string_view) { return stated; };
    s.damage = [this](std::string_view) { return damage; };
    s.strays = [](std::string_view) { return std::optional<std::string>(); };
    s.machine_settings = [this] { return machine; };
    return s;
  }
};

// Base fixture: a temporary folder stands in for the machine's data folders, and clock, settings
// and both transports are fakes the tests steer directly.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checker prints its progress; keep it out of the test output.
    saved_out_ = platform::std_stream(platform::StdStreamName::Stdout);
    platform::set_std_stream(platform::StdStreamName::Stdout, std::make_shared<platform::MemoryTextStream>());
    // A whole number of seconds, so the `at` field and the event timestamps can be compared as
    // plain integers.
    clock_.set_time(1'700'000'000);
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, saved_out_); }

  // The options hold raw pointers into the fixture, so a monitor built from them must not outlive
  // the test. The machine name is fixed to x86_64, which gives architecture x64 whatever host runs
  // the tests. No event source and no process runner are set here; the fixtures and tests that
  // need them add them.
  MsiVersionMonitorOptions options() {
    MsiVersionMonitorOptions o;
    o.clock = &clock_;
    o.sources = sources_.sources();
    o.http_client = first_.getter();
    o.url_opener = second_.getter();
    o.machine = "x86_64";
    return o;
  }
  std::unique_ptr<MsiVersionMonitor> make(MsiVersionMonitorOptions o) {
    return std::make_unique<MsiVersionMonitor>(std::move(o));
  }
  std::unique_ptr<MsiVersionMonitor> make() { return make(options()); }

  std::vector<std::string> logged(int level) const { return cap_.handler().messages_at(level); }
  // Counts messages equal to the whole text, unlike cap_.contains, which the tests also use with
  // just part of a line. A repeated warning can therefore be told from one that merely starts the
  // same way.
  long count_logged(const std::string& text) const {
    auto m = cap_.messages();
    return std::count(m.begin(), m.end(), text);
  }

  // Declared before the two environment overrides because their initialisers call tmp_.path(), and
  // members are built in declaration order. Destruction runs the other way, so the overrides end
  // before the folder object does.
  TempDir tmp_{"monitor-msi"};
  ScopedEnv program_data_{"PROGRAMDATA", (tmp_.path() / "pd").string()};
  ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), std::nullopt};
  core::FakeClock clock_;
  FakeSources sources_;
  FakeTransport first_, second_;
  // Listens to the monitor's own logger; the update mode tests open a second, unnamed capture for
  // lines logged elsewhere. It is mutable so that the const helpers above can reach its handler.
  mutable core::logging::ScopedCapture cap_{MONITOR_MSI_LOGGER};
  std::shared_ptr<platform::TextStream> saved_out_;
};

// ------------------------------------------------------------ construction

TEST_F(MonitorTest, DefaultsPlaceTheAttemptsFileInTheProgramDataFolder) {
  auto m = make();
  // The expected folder sits under the fixture's PROGRAMDATA. The constructor creates it, as the
  // is_directory check below shows, and hands the same attempts file to the checker, so monitor
  // and checker agree on one path.
  const fs::path dir = tmp_.path() / "pd" / "TalvenorDurer";
  EXPECT_EQ(m->check_interval, 600);
  EXPECT_EQ(m->max_install_attempts, 3);
  EXPECT_EQ(m->update_checker->attempt_expiry_hours, 24);
  EXPECT_EQ(m->persistent_dir, dir.string());
  EXPECT_EQ(m->install_attempts_file, (dir / "msi_install_attempts.json").string());
  EXPECT_EQ(m->update_checker->install_attempts_file, (dir / "msi_install_attempts.json").string());
  EXPECT_FALSE(m->cache_dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(cap_.contains("Created persistent directory: " + dir.string()));
  EXPECT_TRUE(cap_.contains("Using default MSI update public key for signature verification."));
  EXPECT_TRUE(cap_.contains("Current version: " + m->current_version + ", Architecture: x64"));
  EXPECT_EQ(m->current_version, std::string(core::APP_VERSION));

  // The folder now exists from the first monitor, so a second one with the same environment must
  // find it and stay silent about creating it.
  cap_.clear();
  auto again = make();
  EXPECT_FALSE(cap_.contains("Created persistent directory"));
}

TEST_F(MonitorTest, AFolderThatCannotBeMadeLeavesTheFileToTheChecker) {
  // A regular file placed where a parent folder is needed: creating a folder beneath it fails on
  // any platform, with no need to play with permissions.
  tmp_.write("blocker", "x");
  ScopedEnv pd("PROGRAMDATA", (tmp_.path() / "blocker").string());
  auto m = make();
  EXPECT_FALSE(m->persistent_dir);
  EXPECT_FALSE(m->install_attempts_file);
  // Compared up to the colon, since what follows is the system's error text and differs between
  // platforms.
  EXPECT_TRUE(cap_.contains("Could not create persistent directory " +
                            (tmp_.path() / "blocker" / "TalvenorDurer").string() + ": "));
  // With no path from the monitor the checker falls back to a file name of its own, without the
  // msi_ prefix that the monitor's choice has.
  EXPECT_EQ(fs::path(m->update_checker->install_attempts_file).filename(), "install_attempts.json");
}

TEST_F(MonitorTest, GivenKeyIsPassedOnWithoutTheDefault) {
  auto o = options();
  // Text that is no usable key. Building a monitor with it must still work, so a bad key is not a
  // construction error; it has its effect when a signature is checked.
  o.public_key_pem = "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----";
  o.check_interval = 60;
  auto m = make(std::move(o));
  EXPECT_FALSE(cap_.contains("Using default MSI update public key"));
  EXPECT_EQ(m->check_interval, 60);
}

TEST(MonitorArch, ProcessorNamesEndingIn64AreX64) {
  // Just the ending counts, not the processor family: aarch64 and ARM64 give x64 exactly as x86_64
  // does, while armv7l and even an empty name fall to x86.
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x64"}, {"aarch64", "x64"}, {"AMD64", "x64"}, {"ARM64", "x64"},
      {"i686", "x86"},   {"x86", "x86"},     {"armv7l", "x86"}, {"", "x86"}};
  for (const auto& [machine, arch] : cases) EXPECT_EQ(arch_from_machine(machine), arch) << machine;
}

// ------------------------------------------------------------ last-check record

TEST_F(MonitorTest, BeforeAnyCheckTheStateIsEmptyWithTheMonitorsOwnKeys) {
  auto m = make();
  Json s = m->last_check_state();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The order matters, as the state is an ordered JSON object. There is no age_s member yet: it
  // appears once a check has been recorded, because before that there is no moment to measure
  // from.
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "channel_url", "outcome", "error", "transport",
                                            "available_version", "versions_in_channel", "current_version",
                                            "check_interval_s", "install_attempts"}));
  for (const char* k : {"at", "channel_url", "outcome", "error", "transport", "available_version",
                        "versions_in_channel"})
    EXPECT_TRUE(s[k].is_null()) << k;
  // Compared as text so that a change from the integer 600 to 600.0 would be noticed; a numeric
  // comparison would let it pass.
  EXPECT_EQ(s["check_interval_s"].dump(), "600");
  EXPECT_EQ(s["install_attempts"].dump(), R"({"max":3,"by_installer":{}})");
}

TEST_F(MonitorTest, RecordCallsCompleteTheCurrentRecordAndUrlStartsANewOne) {
  auto m = make();
  // A call that carries a url opens a new record and stamps it with the current time. Calls
  // without one fill in fields of the open record and leave the others as they were, which the
  // rest of this test walks through.
  m->_record_check({.url = "https://a.invalid/db.json", .outcome = "hold"});
  clock_.advance(std::chrono::milliseconds(2500));
  Json s = m->last_check_state();
  EXPECT_EQ(s["at"], 1'700'000'000);
  EXPECT_EQ(s["channel_url"], "https://a.invalid/db.json");
  EXPECT_EQ(s["outcome"], "hold");
  EXPECT_EQ(s["age_s"].get<double>(), 2.5);
  for (const char* k : {"error", "transport", "available_version", "versions_in_channel"})
    EXPECT_TRUE(s[k].is_null()) << k;

  // An error outranks the outcome given in the same call, so "up_to_date" becomes "check_failed".
  // A later call that brings an outcome and no error may still set its own outcome, and the
  // earlier error text stays beside it.
  m->_record_check({.outcome = "up_to_date", .error = "boom"});
  EXPECT_EQ(m->last_check_state()["outcome"], "check_failed");
  m->_record_check({.outcome = "database_unavailable"});
  s = m->last_check_state();
  EXPECT_EQ(s["outcome"], "database_unavailable");
  EXPECT_EQ(s["error"], "boom");
  EXPECT_EQ(s["at"], 1'700'000'000);

  std::vector<std::string> versions{"1.0.1", "1.0.2"};
  m->_record_check({.available = "1.0.2", .versions = versions, .transport = "url_opener"});
  // Changes the caller's list after the call. The record must have taken its own copy, or "9.9.9"
  // would turn up in the snapshot below.
  versions.push_back("9.9.9");
  s = m->last_check_state();
  EXPECT_EQ(s["versions_in_channel"].dump(), R"(["1.0.1","1.0.2"])");
  EXPECT_EQ(s["available_version"], "1.0.2");
  EXPECT_EQ(s["transport"], "url_opener");

  // A new address wipes what the previous check left, so an old error or version list cannot be
  // read as belonging to this channel.
  m->_record_check({.url = "https://b.invalid/db.json"});
  s = m->last_check_state();
  EXPECT_EQ(s["channel_url"], "https://b.invalid/db.json");
  for (const char* k : {"outcome", "error", "transport", "available_version", "versions_in_channel"})
    EXPECT_TRUE(s[k].is_null()) << k;

  // The age runs on the monotonic clock, rounded half to even.
  clock_.advance(std::chrono::milliseconds(1250));
  // The second address restarted the age, so 1.25 s is rounded and not 3.75 s. The tie goes to the
  // even digit, giving 1.2, where rounding halves up would give 1.3.
  EXPECT_EQ(m->last_check_state()["age_s"].get<double>(), 1.2);
}

// The wall clock stepped 8 h either way after a check: `at` stays the wall
// time of the check and its age the time since it.
TEST_F(MonitorTest, AWallClockStepLeavesTheAgeOfTheLastCheck) {
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    auto m = make();
    // Read again on each pass, because the first pass leaves the fake clock 8 h back and 30 s on.
    const double at = clock_.time();
    m->_record_check({.url = "https://a.invalid/db.json", .outcome = "hold"});
    // Moves the wall time alone, whereas advance() below lets time really pass. An age worked out
    // from wall time would come to 30 - 28800 = -28770 s on the first pass and 28830 s on the
    // second; the expected 30 s needs the monotonic clock.
    clock_.set_time(clock_.time() + step);
    clock_.advance(std::chrono::seconds(30));
    const Json s = m->last_check_state();
    EXPECT_EQ(s["at"], static_cast<std::int64_t>(std::floor(at)));
    EXPECT_EQ(s["age_s"].get<double>(), 30.0);
  }
}

TEST_F(MonitorTest, AttemptSummaryCountsRecordsAndOldFormEntriesByKeyPrefix) {
  auto m = make();
  // Covers both forms of entry: a map with a count and the old form, a bare number. A map without
  // a count reads as 0. Keys are cut to 12 characters, so the first and last entries share one
  // name; the later one replaces the earlier, giving 1 and not the sum 3, while the name keeps its
  // first position. A key shorter than 12 characters, such as "cccc", is used whole.
  m->update_checker->set_install_attempts(Json::parse(R"({
    "aaaaaaaaaaaa1111": {"count": 2, "first_attempt": 1},
    "bbbbbbbbbbbbbbbb": 2,
    "cccc": {"first_attempt": 1},
    "aaaaaaaaaaaa2222": {"count": 1}
  })"));
  EXPECT_EQ(m->last_check_state()["install_attempts"].dump(),
            R"({"max":3,"by_installer":{"aaaaaaaaaaaa":1,"bbbbbbbbbbbb":2,"cccc":0}})");
}

TEST_F(MonitorTest, AttemptSummaryFollowsEveryChangeOfTheTable) {
  auto m = make();
  // Looks through `m` at each call, so it also sees the checker that is swapped in at the end of
  // the test.
  auto by_installer = [&] { return m->last_check_state()["install_attempts"]["by_installer"].dump(); };
  EXPECT_EQ(by_installer(), "{}");
  EXPECT_EQ(by_installer(), "{}");
  m->update_checker->set_install_attempts(Json{{"dddddddddddd0000", 1}});
  EXPECT_EQ(by_installer(), R"({"dddddddddddd":1})");
  const Json info{{"sha256_digest", "eeeeeeeeeeee9999"}};
  // No file named x.msi is needed, since the entry's digest supplies the key under which the
  // attempt is counted.
  m->update_checker->increment_install_attempt("x.msi", info);
  EXPECT_EQ(by_installer(), R"({"dddddddddddd":1,"eeeeeeeeeeee":1})");
  m->update_checker->increment_install_attempt("x.msi", info);
  EXPECT_EQ(by_installer(), R"({"dddddddddddd":1,"eeeeeeeeeeee":2})");
  // One hour past the 24 h expiry. Just the entry that increment_install_attempt made goes: the
  // old-form count for the d digest has no time of its own to expire by, and so stays.
  clock_.advance(std::chrono::hours(25));
  EXPECT_EQ(m->update_checker->clear_old_attempts(), 1);
  EXPECT_EQ(by_installer(), R"({"dddddddddddd":1})");
  // Empties the table in memory without touching the file. That is why the load that follows
  // brings back the state saved when the expired entry was removed.
  m->update_checker->set_install_attempts(Json::object());
  EXPECT_EQ(by_installer(), "{}");
  EXPECT_TRUE(m->update_checker->load_install_attempts());  // what the expiry saved
  EXPECT_EQ(by_installer(), R"({"dddddddddddd":1})");
  // A checker with a different attempts file starts with no entries. A summary remembered from the
  // previous checker would still list the d digest here, so anything kept between calls has to be
  // tied to the checker it came from.
  m->update_checker = std::make_unique<UpdateChecker>(
      UpdateCheckerOptions{.public_key_pem = std::string(MSI_UPDATE_PUBLIC_KEY_PEM),
                           .install_attempts_file = (tmp_.path() / "other.json").string(),
                           .clock = &clock_});
  EXPECT_EQ(by_installer(), "{}");
}

TEST_F(MonitorTest, ConcurrentRecordsAndSnapshotsSeeWholeCalls) {
  auto m = make();
  // Alternates between a call that clears outcome and transport and one that sets both. A reader
  // that saw half of such a call would find one of the two null and the other filled.
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      m->_record_check({.url = "https://a.invalid/" + std::to_string(i)});
      m->_record_check({.outcome = "up_to_date", .transport = "http_client"});
    }
  });
  for (int i = 0; i < 300; ++i) {
    Json s = m->last_check_state();
    // The transport comes with the outcome in one call.
    EXPECT_EQ(s["outcome"].is_null(), s["transport"].is_null());
  }
  // Joined before the monitor goes out of scope, since the thread uses it by reference and
  // destroying a std::thread that is still joinable ends the program.
  writer.join();
}

// ------------------------------------------------------------ policy

TEST_F(MonitorTest, PolicyInForceFollowsTheSectionAndTheHoldRule) {
  struct Case {
    const char* name;
    std::optional<Json> policy;
    std::optional<std::string> damage;
    bool policy_throws;
    Json expected;
  };
  // A section that is absent, empty or not a map means "latest", and so does a settings cache that
  // throws on reading. Damage to the document works the other way: it forces "hold" over a policy
  // that asks for "latest". Expected values are whole objects, so a hold must not carry leftover
  // members and a pin must keep its target_version.
  const Case cases[] = {
      {"no section", std::nullopt, std::nullopt, false, Json::parse(R"({"mode":"latest"})")},
      {"empty section", Json::object(), std::nullopt, false, Json::parse(R"({"mode":"latest"})")},
      {"not a map", Json::array({1}), std::nullopt, false, Json::parse(R"({"mode":"latest"})")},
      {"pinned", Json::parse(R"({"mode":"pinned","target_version":"1.0.5"})"), std::nullopt, false,
       Json::parse(R"({"mode":"pinned","target_version":"1.0.5"})")},
      {"own hold", Json::parse(R"({"mode":"hold"})"), std::nullopt, false, Json::parse(R"({"mode":"hold"})")},
      {"damaged document", Json::parse(R"({"mode":"latest"})"), "the document is damaged", false,
       Json::parse(R"({"mode":"hold"})")},
      {"unreadable cache", std::nullopt, std::nullopt, true, Json::parse(R"({"mode":"latest"})")},
  };
  for (const auto& c : cases) {
    sources_.policy = c.policy;
    sources_.damage = c.damage;
    sources_.policy_throws = c.policy_throws;
    auto m = make();
    EXPECT_EQ(m->_get_durer_update_policy(), c.expected) << c.name;
  }
  // The log is not cleared between the cases, so the warning from the last one can be checked
  // after the loop.
  EXPECT_TRUE(cap_.contains("Could not read agent update policy from settings_cache: cache unreadable"));
}

TEST_F(MonitorTest, AHoldReasonIsLoggedOncePerContinuousHold) {
  auto m = make();
  sources_.damage = "the document is damaged";
  // Three readings under one unchanged reason must log it once, or a monitor that checks regularly
  // would fill the log.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->_get_durer_update_policy()["mode"], "hold");
  EXPECT_EQ(count_logged("Durer updates held: the document is damaged"), 1);
  sources_.damage = "another fault";
  m->_get_durer_update_policy();
  EXPECT_EQ(count_logged("Durer updates held: another fault"), 1);
  // One reading without a hold ends the hold. The same reason coming back afterwards counts as new
  // and is logged again, which brings "another fault" to two lines.
  sources_.damage.reset();
  EXPECT_EQ(m->_get_durer_update_policy()["mode"], "latest");
  sources_.damage = "another fault";
  m->_get_durer_update_policy();
  EXPECT_EQ(count_logged("Durer updates held: another fault"), 2);
  // One line for the first reason plus two for the second. Repeats that logged a slightly
  // different text would get past the exact counts above but not past this total.
  EXPECT_EQ(logged(core::logging::WARNING).size(), 3u);
}

TEST_F(MonitorTest, ChannelAddressTakesPolicyThenMachineSettingsThenTheDefault) {
  struct Case {
    const char* name;
    std::optional<Json> policy;
    std::optional<Json> machine;
    std::string expected;
    std::string log;
  };
  // An empty address in the policy counts as none, so the machine settings get their turn. A
  // "hold" policy does not stop its address from being used, since a held check still records the
  // channel. When "durer" is not a map the monitor logs a message and uses the default; when it is
  // a map without the address it uses the default silently.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, UPDATE_URL(), ""},
      {"machine", std::nullopt, Json::parse(R"({"durer":{"update_channel_url":"https://m.invalid/c/"}})"),
       "https://m.invalid/c/", "Durer update channel URL from machine_settings: https://m.invalid/c/"},
      {"empty policy address", Json::parse(R"({"mode":"latest","channel_url":""})"),
       Json::parse(R"({"durer":{"update_channel_url":"https://m.invalid/c/"}})"), "https://m.invalid/c/",
       "Durer update channel URL from machine_settings: https://m.invalid/c/"},
      {"policy wins even on hold", Json::parse(R"({"mode":"hold","channel_url":"https://p.invalid/c/"})"),
       Json::parse(R"({"durer":{"update_channel_url":"https://m.invalid/c/"}})"), "https://p.invalid/c/",
       "Durer update channel URL from durer_update_policy: https://p.invalid/c/"},
      {"durer not a map", std::nullopt, Json::parse(R"({"durer":["x"]})"), UPDATE_URL(),
       "Could not read agent update channel from settings_cache: "},
      {"empty durer member", std::nullopt, Json::parse(R"({"durer":{},"x":1})"), UPDATE_URL(), ""},
  };
  for (const auto& c : cases) {
    cap_.clear();
    sources_.policy = c.policy;
    sources_.machine = c.machine;
    // A new monitor for each case, because the address is logged when it changes. The second and
    // third cases expect the same machine address, and a shared monitor would have nothing to log
    // for the third.
    auto m = make();
    EXPECT_EQ(m->_get_update_url(), c.expected) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(cap_.contains(c.log)) << c.name;
    }
    // One lookup must name one source, even where policy and machine settings both give an
    // address.
    EXPECT_FALSE(cap_.contains("from machine_settings") && cap_.contains("from durer_update_policy")) << c.name;
  }
  EXPECT_EQ(UPDATE_URL(), kChannel);
}

TEST_F(MonitorTest, ChannelAddressIsLoggedOnlyWhenItChanges) {
  auto m = make();
  sources_.policy = Json::parse(R"({"channel_url":"https://p.invalid/c/"})");
  m->_get_update_url();
  m->_get_update_url();
  // Going back to the default address does not make the monitor forget the address it logged last,
  // so the policy's return to it below adds no second line. The hold reason behaves differently:
  // it is logged again after a break.
  sources_.policy.reset();
  EXPECT_EQ(m->_get_update_url(), UPDATE_URL());
  sources_.policy = Json::parse(R"({"channel_url":"https://p.invalid/c/"})");
  m->_get_update_url();
  EXPECT_EQ(count_logged("Durer update channel URL from durer_update_policy: https://p.invalid/c/"), 1);
}

TEST_F(MonitorTest, PinWarningRepeatsHourlyOrWhenPinOrChannelChanges) {
  auto m = make();
  // Before any check has been recorded there is no channel address to name, so the line goes
  // without one.
  const std::string bare =
      "Pinned version 1.0.5 not found in update channel (said again in 60 min unless the pin or channel changes)";
  m->_warn_pin_missing("1.0.5");
  EXPECT_EQ(count_logged(bare), 1);

  // Recording an address changes the channel the warning is about. The next call therefore warns
  // at once although no time has passed.
  m->_record_check({.url = kDatabase});
  const std::string with_url = "Pinned version 1.0.5 not found in update channel " + kDatabase +
                               " (said again in 60 min unless the pin or channel changes)";
  m->_warn_pin_missing("1.0.5");
  EXPECT_EQ(count_logged(with_url), 1);
  // One second short of the hour the repeat stays silent; the further second below makes it
  // exactly 3600 s and the line appears again. The bound is thus inclusive.
  clock_.advance(std::chrono::seconds(3599));
  m->_warn_pin_missing("1.0.5");
  EXPECT_EQ(count_logged(with_url), 1);
  clock_.advance(std::chrono::seconds(1));
  m->_warn_pin_missing("1.0.5");
  EXPECT_EQ(count_logged(with_url), 2);
  // A different pin has its own warning and does not wait for the hour that started with 1.0.5.
  m->_warn_pin_missing("1.0.6");
  EXPECT_EQ(count_logged("Pinned version 1.0.6 not found in update channel " + kDatabase +
                         " (said again in 60 min unless the pin or channel changes)"),
            1);
}

TEST_F(MonitorTest, VersionTextsParseAsTheCheckerDoesWithTheWarningLogged) {
  auto m = make();
  struct Case {
    Json text;
    VersionTuple expected;
    bool warns;
  };
  // Parts may have spaces around them and a plus sign, so " 1 . +2" reads as 1.2. Empty text and
  // null mean "no version" and give 0.0.0 quietly. Text that does not parse, an empty part as in
  // "1..2" and a JSON number in place of a string also give 0.0.0, but with a warning.
  const Case cases[] = {
      {"1.0.692", {1, 0, 692}, false}, {"2", {2}, false},         {"1.2.3.4", {1, 2, 3, 4}, false},
      {" 1 . +2", {1, 2}, false},      {"", {0, 0, 0}, false},     {nullptr, {0, 0, 0}, false},
      {"1.2.3-beta", {0, 0, 0}, true}, {"1..2", {0, 0, 0}, true}, {12, {0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    cap_.clear();
    EXPECT_EQ(m->_parse_version(c.text), c.expected) << c.text.dump();
    EXPECT_EQ(cap_.contains("Could not parse version string '"), c.warns) << c.text.dump();
  }
  cap_.clear();
  m->_parse_version("1.2.3-beta");
  EXPECT_EQ(logged(core::logging::WARNING), std::vector<std::string>{"Could not parse version string '1.2.3-beta'"});
}

// ------------------------------------------------------------ database

TEST(MonitorDatabaseAddress, ChannelPathsGiveTheDatabasePath) {
  // Trailing slashes are dropped before the file name is added. A path that already ends in the
  // database name is left as it is; this goes by the ending alone, so my_installer_database.json
  // qualifies too. Port, query and fragment survive, with the file name placed before the query.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.invalid/Durer/STABLE/", "https://h.invalid/Durer/STABLE/installer_database.json"},
      {"https://h.invalid/Durer/STABLE", "https://h.invalid/Durer/STABLE/installer_database.json"},
      {"https://h.invalid/Durer/STABLE///", "https://h.invalid/Durer/STABLE/installer_database.json"},
      {"https://h.invalid", "https://h.invalid/installer_database.json"},
      {"https://h.invalid/", "https://h.invalid/installer_database.json"},
      {"https://h.invalid/c/installer_database.json", "https://h.invalid/c/installer_database.json"},
      {"https://h.invalid/c/my_installer_database.json", "https://h.invalid/c/my_installer_database.json"},
      {"https://h.invalid:8443/c/?token=1#top", "https://h.invalid:8443/c/installer_database.json?token=1#top"},
  };
  for (const auto& [channel, db] : cases) EXPECT_EQ(database_address(channel), db) << channel;
}

TEST_F(MonitorTest, DatabaseFromTheFirstTransportIsRecordedWithItsLabel) {
  first_.then(200, R"([{"version":"1.0.1"}])");
  auto m = make();
  auto db = m->_load_database_from_url();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dump(), R"([{"version":"1.0.1"}])");
  ASSERT_EQ(first_.calls.size(), 1u);
  EXPECT_EQ(first_.calls[0].url, kDatabase);
  // Asks caches on the way for a fresh copy, since an old installer list would hide a new release.
  // Installer downloads go out without this header.
  EXPECT_EQ(first_.calls[0].cache_control, "no-cache");
  EXPECT_EQ(first_.calls[0].timeout_sec, 30);
  EXPECT_TRUE(second_.calls.empty());
  EXPECT_TRUE(cap_.contains("Database loaded successfully from " + kDatabase + " (via http_client)"));
  Json s = m->last_check_state();
  EXPECT_EQ(s["channel_url"], kDatabase);
  EXPECT_EQ(s["transport"], "http_client");
  EXPECT_TRUE(s["error"].is_null());
  // Loading records address and transport but gives no verdict. The outcome is left for the check
  // that goes on to read the list.
  EXPECT_TRUE(s["outcome"].is_null());
  EXPECT_EQ(s["at"], 1'700'000'000);
}

TEST_F(MonitorTest, DatabaseFetchFallsBackAndReportsEveryTransport) {
  struct Case {
    const char* name;
    std::function<void(FakeTransport&, FakeTransport&)> script;
    std::optional<std::string> result;
    // Holds the transport's label when a result is expected and the full error text otherwise.
    // When it is empty on a failure, the test compares just the parts of the text it can fix.
    std::string transport_or_detail;
    std::vector<std::string> warnings;
  };
  // An HTTP error or a failed connection logs a warning and moves on to the second transport. A
  // well-formed answer that is not a list also moves on, but without a warning. When both fail,
  // the error joins the two reasons in the order they were tried, each with its transport's label.
  // An empty list is a valid result at this level; it is the check that later treats it as
  // unavailable.
  const Case cases[] = {
      {"404 then 200",
       [](FakeTransport& a, FakeTransport& b) {
         a.then(404, "missing");
         b.then(200, "[1]");
       },
       "[1]", "url_opener", {"Update database fetch via http_client failed: HTTP 404"}},
      {"object then array",
       [](FakeTransport& a, FakeTransport& b) {
         a.then(200, R"({"a":1})");
         b.then(200, "[]");
       },
       "[]", "url_opener", {}},
      {"two objects",
       [](FakeTransport& a, FakeTransport& b) {
         a.then(200, R"({"a":1})");
         b.then(200, R"("text")");
       },
       std::nullopt, "http_client: not a JSON list; url_opener: not a JSON list", {}},
      {"500 and no connection",
       [](FakeTransport& a, FakeTransport&) { a.then(500, ""); },
       std::nullopt, "http_client: HttpError: HTTP 500; url_opener: ConnectionError: no answer scripted",
       {"Update database fetch via http_client failed: HTTP 500",
        "Update database fetch via url_opener failed: no answer scripted"}},
      {"not JSON, bad UTF-8",
       [](FakeTransport& a, FakeTransport& b) {
         a.then(200, "<html>");
         // The byte 0xFF cannot occur in UTF-8, so the body fails to decode before any JSON
         // parsing starts. The first transport's "<html>" decodes well and fails in the parser
         // instead, so the two reasons differ.
         b.then(200, "[\"\xff\"]");
       },
       std::nullopt, "",
       {"Update database fetch via http_client failed: Expecting value: line 1 column 1 (char 0)",
        "Update database fetch via url_opener failed: 'utf-8' codec can't decode the response body"}},
  };
  for (const auto& c : cases) {
    // Clears leftover steps and recorded calls in place, so a step that one case did not use
    // cannot answer a request of the next.
    first_ = {};
    second_ = {};
    c.script(first_, second_);
    cap_.clear();
    auto m = make();
    auto db = m->_load_database_from_url();
    Json s = m->last_check_state();
    if (c.result) {
      ASSERT_TRUE(db) << c.name;
      EXPECT_EQ(db->dump(), *c.result) << c.name;
      EXPECT_EQ(s["transport"], c.transport_or_detail) << c.name;
      EXPECT_TRUE(s["error"].is_null()) << c.name;
    } else {
      EXPECT_FALSE(db) << c.name;
      EXPECT_EQ(s["outcome"], "check_failed") << c.name;
      if (!c.transport_or_detail.empty()) {
        EXPECT_EQ(s["error"], c.transport_or_detail) << c.name;
        EXPECT_TRUE(cap_.contains("Failed to load update database from " + kDatabase + ": " +
                                  c.transport_or_detail))
            << c.name;
      } else {
        const std::string detail = s["error"].get<std::string>();
        // The rest of the message is the parser's own wording, so the error types and their order
        // are what is checked.
        EXPECT_TRUE(detail.starts_with("http_client: JsonError: ")) << detail;
        EXPECT_NE(detail.find("; url_opener: UnicodeDecodeError: "), std::string::npos) << detail;
      }
    }
    // Compares the full list, so an extra warning fails the case as surely as an absent one.
    EXPECT_EQ(logged(core::logging::WARNING), c.warnings) << c.name;
  }
}

TEST_F(MonitorTest, RedirectsAreFollowedOnlyToAllowedHosts) {
  // The target host is not allowed, so this transport gives up without requesting it, which the
  // count of one call below confirms. The second transport then gets its turn.
  first_.then(302, "", {{"Location", "https://elsewhere.invalid/db.json"}});
  // A Location without a host is resolved against the address just requested, which keeps it on
  // the allowed host. The request that follows must carry the no-cache header again.
  second_.then(301, "", {{"Location", "/Durer/STABLE/moved.json"}});
  second_.then(200, "[2]");
  auto m = make();
  auto db = m->_load_database_from_url();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->dump(), "[2]");
  EXPECT_EQ(first_.calls.size(), 1u);
  ASSERT_EQ(second_.calls.size(), 2u);
  EXPECT_EQ(second_.calls[1].url, "https://releases.talvenor.invalid/Durer/STABLE/moved.json");
  EXPECT_EQ(second_.calls[1].cache_control, "no-cache");
  EXPECT_NE(m->last_check_state()["transport"], "http_client");
}

TEST_F(MonitorTest, RefusedChannelIsRecordedEveryTimeAndLoggedWhenItChanges) {
  auto m = make();
  // Already the full database address, so deriving the address leaves it unchanged and the
  // recorded channel_url can be compared with the policy's text directly.
  const std::string a = "https://a.example/Durer/STABLE/installer_database.json";
  const std::string b = "https://b.example/Durer/STABLE/installer_database.json";
  const std::string line_a = "Durer update refused: " + std::string(CHANNEL_REFUSED_TEXT) + ": " + a;
  // Each refusal has to show up in the state, whether or not it is logged, so that a reader of
  // last_check_state() sees the present situation and not the moment it began.
  auto fetch = [&](const std::string& url) {
    sources_.policy = Json{{"channel_url", url}};
    EXPECT_FALSE(m->_load_database_from_url());
    Json s = m->last_check_state();
    EXPECT_EQ(s["error"], std::string(CHANNEL_REFUSED_TEXT));
    EXPECT_EQ(s["outcome"], "check_failed");
    EXPECT_EQ(s["channel_url"], url);
  };
  fetch(a);
  fetch(a);
  EXPECT_EQ(count_logged(line_a), 1);
  first_.then(200, "[]");
  // Back to the default channel for one good fetch. It does not reset the memory of the refused
  // address, so the return to `a` logs nothing new; a refusal of `b` in between does, and brings
  // the count to two.
  sources_.policy.reset();
  EXPECT_TRUE(m->_load_database_from_url());
  fetch(a);
  EXPECT_EQ(count_logged(line_a), 1);
  fetch(b);
  fetch(a);
  EXPECT_EQ(count_logged(line_a), 2);
  // The one request came from the allowed channel. A refused address must not reach either
  // transport.
  EXPECT_TRUE(first_.calls.size() == 1 && second_.calls.empty());
}

TEST_F(MonitorTest, AttemptOperationsPassThroughToTheChecker) {
  auto m = make();
  const auto file = tmp_.write("setup.msi", "installer bytes");
  const Json entry = Json::parse(R"({"sha256_digest":"ABCDEF","filepath":"setup.msi"})");
  EXPECT_EQ(m->get_installer_hash(file.string(), entry), m->update_checker->get_installer_hash(file.string(), entry));
  EXPECT_EQ(m->get_install_attempts(file.string(), entry), 0);
  EXPECT_EQ(m->increment_install_attempt(file.string(), entry), 1);
  EXPECT_EQ(m->increment_install_attempt(file.string(), entry), 2);
  EXPECT_EQ(m->get_install_attempts(file.string(), entry), 2);
  EXPECT_EQ(m->update_checker->get_install_attempts(file.string(), entry), 2);
  EXPECT_EQ(m->clear_old_attempts(), 0);
  clock_.advance(std::chrono::hours(25));
  // The entry is 25 h old against an expiry of 24 h. The call just before the clock moved returned
  // 0, so removal depends on age.
  EXPECT_EQ(m->clear_old_attempts(), 1);
  // There is neither an entry with a digest nor a file to hash, so there is no key to count under
  // and the result is 0 instead of an error.
  EXPECT_EQ(m->increment_install_attempt((tmp_.path() / "gone.msi").string()), 0);
}

// ------------------------------------------------------------ download and events

struct RecordingClient final : UpdateEventClient {
  bool on = true;
  bool throws = false;
  std::vector<Json> events;
  bool enabled() override { return on; }
  void publish_event(const Json& event) override {
    if (throws) throw std::runtime_error("broker gone");
    events.push_back(event);
  }
};

class MonitorDownloadTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    client_ = std::make_shared<RecordingClient>();
  }
  // The source is a function, not the client itself, so the monitor obtains the client through a
  // call, and the tests can switch it off or make it throw between downloads.
  std::unique_ptr<MsiVersionMonitor> make_with_events() {
    auto o = options();
    o.mqtt_source = [this] { return client_; };
    return make(std::move(o));
  }
  Json entry(const std::string& filepath, const std::string& digest) const {
    return Json{{"version", "1.0.700"}, {"filepath", filepath}, {"sha256_digest", digest}};
  }
  // Counts the entries directly below the update folder under the fixture's LOCALAPPDATA, one for
  // each private download folder still there. Before the first download the base itself is absent,
  // which counts as 0.
  std::size_t folders() const {
    const fs::path base = tmp_.path() / "local" / "TalvenorDurer" / "updates";
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(base), fs::directory_iterator()));
  }

  // Larger than two download blocks of 262144 bytes: 600000 is 262144 + 262144 + 75712, so a
  // download has to put together several blocks, the last one partly filled.
  const std::string body_ = std::string(600000, 'm');
  // Computed from body_, so it has to be declared after it.
  const std::string digest_ = core::crypto::sha256_hex(body_);
  std::shared_ptr<RecordingClient> client_;
};

TEST_F(MonitorDownloadTest, BareNameComesFromTheChannelFolderAndIsReusedWhileIntact) {
  // Both forms of channel lead to the same installer address. The database file name and the query
  // belong to the list and are dropped. The plus sign is percent-encoded in the address, while the
  // file on disk keeps the plain name.
  const std::pair<const char*, const char*> channels[] = {
      {"https://releases.talvenor.invalid/Durer/STABLE/", "https://releases.talvenor.invalid/Durer/STABLE/setup%2B1.msi"},
      {"https://releases.talvenor.invalid/Durer/STABLE/installer_database.json?x=1",
       "https://releases.talvenor.invalid/Durer/STABLE/setup%2B1.msi"},
  };
  for (const auto& [channel, address] : channels) {
    first_ = {};
    sources_.policy = Json{{"channel_url", channel}};
    first_.then(200, body_, {{"Content-Length", std::to_string(body_.size())}});
    auto m = make_with_events();
    cap_.clear();
    auto path = m->_download_installer(entry("setup+1.msi", digest_));
    ASSERT_TRUE(path) << channel;
    EXPECT_EQ(fs::path(*path).filename(), "setup+1.msi");
    ASSERT_EQ(first_.calls.size(), 1u);
    EXPECT_EQ(first_.calls[0].url, address);
    // Installers are given 300 s on this transport where the list gets 30 s.
    EXPECT_EQ(first_.calls[0].timeout_sec, 300);
    EXPECT_FALSE(first_.calls[0].cache_control);
    EXPECT_TRUE(is_own(*path));
    EXPECT_TRUE(cap_.contains("Download completed: " + *path + " (via http_client)"));

    // Intact: no request, no folder, no event.
    const auto events = client_->events.size();
    const auto dirs = folders();
    // Reuse depends on the file still matching its digest and returns the very same path. An event
    // here would announce a download that does not take place.
    EXPECT_EQ(m->_download_installer(entry("setup+1.msi", digest_)), path);
    EXPECT_TRUE(cap_.contains("Reusing installer downloaded earlier: " + *path));
    EXPECT_EQ(first_.calls.size(), 1u);
    EXPECT_EQ(client_->events.size(), events);
    EXPECT_EQ(folders(), dirs);

    // Altered: downloaded again into a new folder.
    std::ofstream(*path, std::ios::app) << "tampered";
    // Scripted because the changed bytes no longer match the digest, so the next call has to go to
    // the network. It must give a different path, which shows that the altered file is not
    // overwritten.
    first_.then(200, body_);
    auto again = m->_download_installer(entry("setup+1.msi", digest_));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *path);
    EXPECT_EQ(first_.calls.size(), 2u);
  }
}

TEST_F(MonitorDownloadTest, RefusedEntriesCreateNoFolder) {
  struct Case {
    Json installer;
    std::string message;
  };
  const std::string tail =
      " is neither a bare file name nor an https URL on an allowed update host (DurerUpdateHosts)";
  // Refusals follow a fixed order: no entry, no filepath, a filepath of the wrong form, no digest.
  // The entry with an empty filepath has no digest either and is still reported for its filepath.
  // Folders, backslashes and ".." are refused even without a host. The value is quoted in the
  // message: a backslash is doubled, a name holding an apostrophe switches to double quotes, and a
  // number stands bare.
  const Case cases[] = {
      {nullptr, "No installer information provided"},
      {Json::object(), "No installer information provided"},
      {Json{{"sha256_digest", "ab"}}, "No filepath in installer information"},
      {Json{{"filepath", ""}}, "No filepath in installer information"},
      {Json{{"filepath", "dir/setup.msi"}, {"sha256_digest", "ab"}},
       "Durer update refused: installer filepath 'dir/setup.msi'" + tail},
      {Json{{"filepath", "C:\\setup.msi"}, {"sha256_digest", "ab"}},
       "Durer update refused: installer filepath 'C:\\\\setup.msi'" + tail},
      {Json{{"filepath", "a..b.msi"}, {"sha256_digest", "ab"}},
       "Durer update refused: installer filepath 'a..b.msi'" + tail},
      {Json{{"filepath", "https://evil.example/setup.msi"}, {"sha256_digest", "ab"}},
       "Durer update refused: installer filepath 'https://evil.example/setup.msi'" + tail},
      {Json{{"filepath", "it's.msi"}, {"sha256_digest", "ab"}},
       "Durer update refused: installer filepath \"it's.msi\"" + tail},
      {Json{{"filepath", 7}, {"sha256_digest", "ab"}}, "Durer update refused: installer filepath 7" + tail},
      {Json{{"filepath", "setup.msi"}}, "Durer update refused: the installer entry has no sha256_digest"},
  };
  auto m = make_with_events();
  for (const auto& c : cases) {
    cap_.clear();
    EXPECT_FALSE(m->_download_installer(c.installer)) << c.installer.dump();
    EXPECT_EQ(logged(core::logging::ERROR), std::vector<std::string>{c.message}) << c.installer.dump();
  }
  // A refusal comes before anything with an effect: no folder is made, no request is sent and no
  // event goes out.
  EXPECT_EQ(folders(), 0u);
  EXPECT_TRUE(first_.calls.empty());
  EXPECT_TRUE(client_->events.empty());
}

TEST_F(MonitorDownloadTest, DigestIsComparedInLowerCaseAndAMismatchLeavesNoCopy) {
  auto m = make_with_events();
  first_.then(200, body_);
  std::string upper = digest_;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(m->_download_installer(entry("setup.msi", upper)));
  EXPECT_EQ(folders(), 1u);

  first_.then(200, body_);
  cap_.clear();
  // The digest gets no trimming, just a change of case, so a leading space makes it a mismatch.
  // The expected message therefore shows two spaces after "Expected:".
  EXPECT_FALSE(m->_download_installer(entry("other.msi", " " + digest_)));
  EXPECT_TRUE(cap_.contains("Downloaded installer hash mismatch. Expected:  " + digest_ + ", Got: " + digest_ +
                            ". Not installing it."));
  // The wrong copy's folder is gone; the good one stays.
  EXPECT_EQ(folders(), 1u);
}

TEST_F(MonitorDownloadTest, SecondTransportTakesOverAndFailuresListBoth) {
  auto m = make_with_events();
  first_.then(404, "missing");
  second_.then(200, body_);
  cap_.clear();
  auto path = m->_download_installer(entry("setup.msi", digest_));
  ASSERT_TRUE(path);
  EXPECT_TRUE(cap_.contains("Download completed: " + *path + " (via url_opener)"));
  // The second transport runs with a 60 s timeout, not the 300 s of the first.
  EXPECT_EQ(second_.calls.at(0).timeout_sec, 60);
  EXPECT_EQ(logged(core::logging::WARNING), std::vector<std::string>{"Installer download via http_client failed: HTTP 404"});

  // The second transport's steps are used up by now, so it fails with the default ConnectionError
  // and the message has to list both reasons.
  first_.then(500, "");
  cap_.clear();
  EXPECT_FALSE(m->_download_installer(entry("next.msi", digest_)));
  EXPECT_TRUE(cap_.contains("Error downloading https://releases.talvenor.invalid/Durer/STABLE/next.msi: "
                            "http_client: HttpError: HTTP 500; url_opener: ConnectionError: no answer scripted"));
  EXPECT_EQ(folders(), 1u);
}

TEST_F(MonitorDownloadTest, StopAbandonsADownloadInFlightWithoutTheSecondTransport) {
  using namespace std::chrono_literals;
  // The server sends its head and then nothing: only the request's cancel token ends the wait.
  std::atomic<bool> entered{false}, cancelled{false};
  auto o = options();
  // Holds the request open until its cancel token fires. The loop gives up after 500 x 10 ms = 5 s
  // and answers 599, so a stop that does not reach the request fails the test instead of hanging
  // it.
  o.http_client = [&](const std::string&, const GetRequest& request) -> core::http::Response {
    entered = true;
    for (int i = 0; i < 500 && !request.cancel.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    if (!request.cancel.stop_requested()) return core::http::Response{.status_code = 599};
    cancelled = true;
    throw core::http::Cancelled("request cancelled");
  };
  auto m = make(std::move(o));
  cap_.clear();
  // Starts with a value, so the empty result checked below must have come from the call's return.
  std::optional<std::string> path = "not returned";
  std::thread downloader([&] { path = m->_download_installer(entry("setup.msi", digest_)); });
  // Waits up to 5 s in real time for the request to be in flight; stopping earlier would test a
  // download that had not begun.
  for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered);
  const auto t0 = std::chrono::steady_clock::now();
  m->stop();
  downloader.join();
  // Well under the 5 s after which the fake request ends by itself, so a quick return can be put
  // down to the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(path);
  // A cancelled request is not a failed one: trying the second transport would prolong the
  // shutdown, and an error line would report a fault where there was none.
  EXPECT_TRUE(second_.calls.empty());
  EXPECT_TRUE(logged(core::logging::ERROR).empty());
  EXPECT_EQ(folders(), 0u);
}

TEST_F(MonitorDownloadTest, EventsCarryTheTargetVersionAndNeverStopTheDownload) {
  auto m = make_with_events();
  first_.then(200, body_);
  ASSERT_TRUE(m->_download_installer(entry("a.msi", digest_)));
  ASSERT_EQ(client_->events.size(), 1u);
  const Json& ev = client_->events[0];
  // Compared as text because the order of the members is part of the check. The time comes from
  // the fake clock and stands in both the inner and the outer object.
  EXPECT_EQ(ev.dump(), R"({"event_type":"durer_update","event":{"change":"DOWNLOAD_START","timestamp":1700000000,)"
                       R"("target_version":"1.0.700"},"timestamp":1700000000})");

  Json no_version = entry("b.msi", digest_);
  // An empty version leaves target_version out of the event altogether, instead of sending an
  // empty string.
  no_version["version"] = "";
  first_.then(200, body_);
  ASSERT_TRUE(m->_download_installer(no_version));
  EXPECT_FALSE(client_->events.back()["event"].contains("target_version"));

  // Additional members are merged in after the standard ones, so the return code follows
  // target_version.
  m->_mqtt_publish_update("INSTALL_FAILED", "1.0.700", Json{{"return_code", 1603}});
  EXPECT_EQ(client_->events.back()["event"].dump(),
            R"({"change":"INSTALL_FAILED","timestamp":1700000000,"target_version":"1.0.700","return_code":1603})");

  // Two ways for events to fail, a client that is off and one that throws, and in both the
  // download must still succeed. Each download here has its own file name, so none is answered by
  // an earlier copy, which would send no event regardless.
  client_->on = false;
  first_.then(200, body_);
  EXPECT_TRUE(m->_download_installer(entry("c.msi", digest_)));
  client_->on = true;
  client_->throws = true;
  first_.then(200, body_);
  EXPECT_TRUE(m->_download_installer(entry("d.msi", digest_)));
  // Two download starts and the INSTALL_FAILED published directly. The downloads of c.msi and
  // d.msi add none.
  EXPECT_EQ(client_->events.size(), 3u);

  // No source at all (the update mode).
  auto bare = make();
  first_.then(200, body_);
  EXPECT_TRUE(bare->_download_installer(entry("e.msi", digest_)));
}

TEST_F(MonitorDownloadTest, ProgressIsLoggedOnlyWithAnAnnouncedSize) {
  auto m = make();
  // Exactly four download blocks, so the percentages are whole numbers and the expected lines can
  // be given exactly.
  const std::string body(262144 * 4, 'p');
  const Json e = entry("p.msi", core::crypto::sha256_hex(body));
  first_.then(200, body, {{"Content-Length", std::to_string(body.size())}});
  cap_.clear();
  ASSERT_TRUE(m->_download_installer(e));
  std::vector<std::string> progress;
  for (const auto& msg : cap_.messages())
    if (msg.starts_with("Download progress: ")) progress.push_back(msg);
  // Blocks of 262144 of 1048576: 25 %, 50 %, 75 %, 100 %; only 50 and 100 are multiples of 10.
  EXPECT_EQ(progress, (std::vector<std::string>{"Download progress: 50.0%", "Download progress: 100.0%"}));

  // Without an announced length there is no total to take a percentage of, so the download runs
  // without progress lines.
  first_.then(200, body);
  cap_.clear();
  ASSERT_TRUE(m->_download_installer(entry("q.msi", core::crypto::sha256_hex(body))));
  EXPECT_FALSE(cap_.contains("Download progress: "));

  // A length that is not a number fails this transport although its body is good, and the second
  // transport completes the download.
  first_.then(200, body, {{"Content-Length", "many"}});
  second_.then(200, body, {{"Content-Length", std::to_string(body.size())}});
  cap_.clear();
  ASSERT_TRUE(m->_download_installer(entry("r.msi", core::crypto::sha256_hex(body))));
  EXPECT_TRUE(cap_.contains("Installer download via http_client failed: invalid literal for int() with base 10: 'many'"));
  // The opener reports block 0 first.
  EXPECT_TRUE(cap_.contains("Download progress: 0.0%"));
}

// ------------------------------------------------------------ check and installation

class MonitorCheckTest : public MonitorDownloadTest {
 protected:
  void SetUp() override {
    MonitorDownloadTest::SetUp();
    // Reads database_ at the time of the request, so a test sets the list simply by assigning it.
    // Any other address returns body_, which matches the digest that row() puts into its entries.
    first_.route = [this](const std::string& url) {
      if (url == kDatabase) return answer(200, database_.dump());
      return answer(200, body_);
    };
  }
  // Builds a list entry that downloads correctly. Rows share the digest of body_, and install
  // attempts are counted by digest, so attempts recorded for one such row count for the others as
  // well; a test that needs them apart gives a row its own digest.
  Json row(const std::string& version, const std::string& arch = "x64", const std::string& name = "") const {
    return Json{{"version", version},
                {"arch", arch},
                {"filepath", name.empty() ? "v" + version + ".msi" : name},
                {"sha256_digest", digest_}};
  }
  // File name of the last request that was not for the list, or an empty string if there was none.
  std::string downloaded() const {
    std::string last;
    for (const auto& c : first_.calls)
      if (c.url != kDatabase) last = c.url.substr(c.url.rfind('/') + 1);
    return last;
  }
  Json database_ = Json::array();
};

TEST_F(MonitorCheckTest, OutcomeFollowsPolicyChannelAndAttempts) {
  struct Case {
    const char* name;
    Json policy;
    Json database;
    // The key "DIGEST" stands for digest_, which a row made by row() carries; the loop below
    // replaces it when it fills the table.
    Json attempts;
    std::string outcome;
    std::string downloaded;  // file name fetched, "" for none
    std::string line;        // a line the check logs
    CheckEnd end;            // how the check says it ended
  };
  const Json latest = Json{{"mode", "latest"}};
  const Case cases[] = {
      {"newer version", latest, Json::array({row("1.0.600"), row("1.0.700")}), {}, "update_available", "v1.0.700.msi",
       "Update available: 1.0.692 -> 1.0.700", CheckEnd::update_ready},
      {"same newest twice: the earlier", latest,
       Json::array({row("1.0.700", "x64", "first.msi"), row("1.0.700", "x64", "second.msi")}), {},
       "update_available", "first.msi", "", CheckEnd::update_ready},
      {"used-up newest gives way", latest,
       Json::array({Json{{"version", "1.0.800"}, {"arch", "x64"}, {"filepath", "a.msi"}, {"sha256_digest", "used"}},
                    row("1.0.700", "x64", "b.msi")}),
       Json{{"used", {{"count", 3}}}}, "update_available", "b.msi",
       "Skipping version 1.0.800 as it has reached max installation attempts", CheckEnd::update_ready},
      {"old-form count", latest, Json::array({row("1.0.800")}), Json{{"DIGEST", 3}}, "up_to_date", "",
       "No update installed: every newer version has reached max installation attempts (current version 1.0.692).",
       CheckEnd::attempt_limit},
      {"nothing newer", latest, Json::array({row("1.0.692"), row("1.0.5")}), {}, "up_to_date", "",
       "No update available. Current version 1.0.692 is up to date.", CheckEnd::up_to_date},
      {"other arch only", latest, Json::array({row("1.0.700", "x86")}), {}, "no_installer_for_arch_x64", "",
       "No installers found for architecture: x64", CheckEnd::no_installer_for_arch},
      {"pinned below", Json{{"mode", "pinned"}, {"target_version", "1.0.600"}}, Json::array({row("1.0.600")}), {},
       "up_to_date", "", "Already on or ahead of pinned version 1.0.600 (current: 1.0.692)", CheckEnd::up_to_date},
      {"pin is a prefix", Json{{"mode", "pinned"}, {"target_version", "1.0.700"}}, Json::array({row("1.0.700.0")}),
       {}, "pinned_version_not_in_channel", "", "", CheckEnd::pinned_not_in_channel},
      {"pinned despite attempts", Json{{"mode", "pinned"}, {"target_version", "1.0.700"}},
       Json::array({row("1.0.800"), row("1.0.700")}), Json{{"DIGEST", 9}}, "update_available", "v1.0.700.msi",
       "Found pinned version: 1.0.700", CheckEnd::update_ready},
      {"pinned without target", Json{{"mode", "pinned"}}, Json::array({row("1.0.800")}), {}, "update_available",
       "v1.0.800.msi", "", CheckEnd::update_ready},
      {"unknown mode", Json{{"mode", "pilot"}}, Json::array({row("1.0.800")}), {}, "update_available",
       "v1.0.800.msi", "", CheckEnd::update_ready},
      {"no digest", latest, Json::array({Json{{"version", "1.0.800"}, {"arch", "x64"}, {"filepath", "x.msi"}}}), {},
       "download_failed", "", "Failed to download installer", CheckEnd::download_failed},
      {"empty database", latest, Json::array(), {}, "database_unavailable", "", "Failed to load update database",
       CheckEnd::catalog_unavailable},
  };
  for (const auto& c : cases) {
    // Cleared so that downloaded() cannot pick up an installer fetched in the case before.
    first_.calls.clear();
    database_ = c.database;
    sources_.policy = c.policy;
    auto m = make_with_events();
    // The rows are written against this version, whatever the build number.
    m->current_version = "1.0.692";
    Json table = Json::object();
    for (const auto& [k, v] : c.attempts.items()) table[k == "DIGEST" ? digest_ : k] = v;
    m->update_checker->set_install_attempts(table);
    cap_.clear();
    CheckEnd end = CheckEnd::held;  // no case here ends so: a check that says nothing fails
    const auto [available, path] = m->check_new_version(&end);
    EXPECT_EQ(end, c.end) << c.name;
    const Json s = m->last_check_state();
    EXPECT_EQ(s["outcome"], c.outcome) << c.name;
    // An installer that was found but could not be downloaded counts as not available: the flag,
    // the path and the outcome have to agree.
    EXPECT_EQ(available, c.outcome == "update_available") << c.name;
    EXPECT_EQ(path.has_value(), available) << c.name;
    EXPECT_EQ(downloaded(), c.downloaded) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(cap_.contains(c.line)) << c.name;
    }
    if (available) {
      // The entry chosen is remembered for the path returned.
      auto chosen = m->chosen_installer(*path);
      ASSERT_TRUE(chosen) << c.name;
      EXPECT_EQ((*chosen)["filepath"], c.downloaded) << c.name;
      EXPECT_EQ(s["available_version"], (*chosen)["version"]) << c.name;
    }
    // An empty list is treated like one that could not be loaded, so there are no versions to
    // compare. Otherwise the record names the versions of the rows as listed, including those for
    // another architecture.
    if (!c.database.empty()) {
      Json versions = Json::array();
      for (const auto& r : c.database)
        if (r.contains("version")) versions.push_back(r["version"]);
      EXPECT_EQ(s["versions_in_channel"], versions) << c.name;
    }
    EXPECT_EQ(s["channel_url"], kDatabase) << c.name;
  }
}

TEST_F(MonitorCheckTest, HoldFetchesNothingAndRecordsTheChannel) {
  sources_.policy = Json{{"mode", "hold"}};
  auto m = make();
  EXPECT_EQ(m->check_new_version(), CheckResult(false, std::nullopt));
  EXPECT_TRUE(first_.calls.empty());
  Json s = m->last_check_state();
  EXPECT_EQ(s["outcome"], "hold");
  // The plain channel address and not the database address, which is derived when a fetch is made.
  // The record is still stamped, so a held monitor shows when it last looked.
  EXPECT_EQ(s["channel_url"], kChannel);
  EXPECT_EQ(s["at"], 1'700'000'000);
  EXPECT_TRUE(s["versions_in_channel"].is_null());
  EXPECT_TRUE(cap_.contains("Durer update policy is 'hold' \xE2\x80\x94 skipping update check"));
}

TEST_F(MonitorCheckTest, AnEntryThatIsNotAnObjectReachesTheCaller) {
  // The valid row does not save the list. The exception passes through the check, and handling it
  // is left to the caller: the loop waits and retries, and the update mode counts a failed
  // attempt.
  database_ = Json::array({row("1.0.700"), 5});
  auto m = make();
  EXPECT_THROW(m->check_new_version(), std::runtime_error);
}

// Adds what an installation needs: a key pair, a process runner that records its commands instead
// of starting them, and an in-memory update marker.
class MonitorInstallTest : public MonitorDownloadTest {
 protected:
  struct Run {
    std::vector<std::string> argv;
    core::ProcessOptions options;
  };
  MonitorInstallTest() { key_ = core::pkey::generate_ec(); }
  // The monitor gets the public half of key_, so entries signed by own() pass its check. The
  // runner reads result_ and start_fails_ when called, so a test may set them after building the
  // monitor.
  std::unique_ptr<MsiVersionMonitor> make_installer() {
    auto o = options();
    o.public_key_pem = core::pkey::public_pem(key_);
    o.mqtt_source = [this] { return client_; };
    o.run_process = [this](const std::vector<std::string>& argv, const core::ProcessOptions& po) {
      // Recorded before the possible throw, so an attempt to start that fails still leaves its
      // command in runs_.
      runs_.push_back({argv, po});
      if (start_fails_) throw core::ProcessError("No such file or directory", 2);
      return result_;
    };
    return make(std::move(o));
  }
  // An installer file this process downloaded, and its signed entry.
  std::pair<std::string, Json> own(const std::string& name) {
    // Installing is refused for a file that was not registered as downloaded, so this helper makes
    // a private folder and registers the file as a download would. Digest and signature both cover
    // the same bytes that are written to disk.
    const fs::path dir = new_private_dir();
    const std::string body = "installer " + name;
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << body;
    register_download(path, core::crypto::sha256_hex(body));
    return {path.string(), Json{{"version", "1.0.700"},
                                {"filepath", name},
                                {"sha256_digest", core::crypto::sha256_hex(body)},
                                {"digital_signature", core::base64_encode(core::pkey::sign(key_, body))}}};
  }
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& e : client_->events) out.push_back(e["event"]["change"]);
    return out;
  }
  // Gives an empty string when there is no marker, when the name is absent and when the value is
  // not text, so an expected "" covers all three.
  std::string marker(const char* name) {
    auto values = marker_->values();
    if (!values) return "";
    auto v = update_marker::find(*values, name);
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
  }

  core::pkey::Key key_;
  update_marker::ScopedMemoryStore marker_;
  std::vector<Run> runs_;
  core::ProcessResult result_;
  bool start_fails_ = false;
  std::shared_ptr<platform::MemoryTextStream> err_ = std::make_shared<platform::MemoryTextStream>();
};

TEST_F(MonitorInstallTest, RefusalsBeforeTheAttemptTouchNothing) {
  auto m = make_installer();
  auto [path, info] = own("a.msi");
  // Same bytes, same digest and a valid signature: just the place differs. This isolates the rule
  // that the installer must be a file this process downloaded.
  const std::string copied = (tmp_.path() / "copied.msi").string();
  fs::copy_file(path, copied);
  Json unsigned_info = info;
  unsigned_info.erase("digital_signature");
  Json bad = info;
  // Well-formed base64 and a real signature, but made with another key over other bytes, so it is
  // the verification that rejects it and not the decoding.
  bad["digital_signature"] = core::base64_encode(core::pkey::sign(core::pkey::generate_ec(), "other"));
  struct Case {
    std::string path;
    Json info;
    std::string line;
  };
  const Case cases[] = {
      {copied, info, copied + " was not downloaded by this agent into its private update folder. Installation "
                              "aborted for security reasons."},
      {path, nullptr, "No installer information for " + path +
                          "; cannot verify its signature. Installation aborted for security reasons."},
      {path, unsigned_info, "No digital signature in installer information. Installation aborted for security reasons."},
      {path, bad, "Signature verification failed. Installation aborted for security reasons."},
  };
  for (const auto& c : cases) {
    cap_.clear();
    EXPECT_FALSE(m->install_new_version(c.path, c.info)) << c.line;
    EXPECT_TRUE(cap_.contains(c.line)) << c.line;
  }
  // None of the four refusals may use up an attempt. Otherwise a list with a faulty entry could
  // block the installer before it had ever been run.
  EXPECT_EQ(m->get_install_attempts(path, info), 0);
  // Sets the count to the limit of 3 for an entry that is valid in all other respects, so the
  // limit is the one thing left to refuse it.
  m->update_checker->set_install_attempts(Json{{info["sha256_digest"].get<std::string>(), {{"count", 3}}}});
  cap_.clear();
  EXPECT_FALSE(m->install_new_version(path, info));
  EXPECT_TRUE(cap_.contains("Maximum installation attempts (3) reached for a.msi"));
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(client_->events.empty());
  EXPECT_FALSE(marker_->values());
}

TEST_F(MonitorInstallTest, CommandFollowsTheFileEnding) {
  auto m = make_installer();
  result_.exit_code = 0;
  // The ending in capitals checks that .MSI is recognised whatever its case, while the name is
  // passed on unchanged.
  auto [msi, msi_info] = own("Setup.MSI");
  EXPECT_TRUE(m->install_new_version(msi, msi_info, true));
  // The log goes beside the installer in its private folder, under the installer's full name
  // including the ending.
  const std::string log_path = (fs::path(msi).parent_path() / "install_log_Setup.MSI.txt").string();
  // The command names msiexec by its full path, so the search path has no say in which program
  // runs. In this fixture that path lies below the temporary PROGRAMDATA folder.
  const std::string msiexec = (tmp_.path() / "pd" / "Windows" / "System32" / "msiexec.exe").string();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].argv, (std::vector<std::string>{msiexec, "/i", msi, "/qn", "/norestart", "/L*vx", log_path}));
  // 300000 ms are the 5 minutes that the time-out message speaks of.
  EXPECT_EQ(runs_[0].options.timeout, std::chrono::milliseconds(300000));
  EXPECT_TRUE(runs_[0].options.separate_error);
  EXPECT_TRUE(cap_.contains("Running installation command: ['" + msiexec + "', '/i', '" + msi +
                            "', '/qn', '/norestart', '/L*vx', '" + log_path + "']"));

  auto [quiet, quiet_info] = own("b.msi");
  EXPECT_TRUE(m->install_new_version(quiet, quiet_info, false));
  // Without logging the last two arguments, /L*vx and the log path, are left out: 7 - 2 = 5.
  EXPECT_EQ(runs_[1].argv.size(), 5u);

  auto [exe, exe_info] = own("setup.exe");
  EXPECT_TRUE(m->install_new_version(exe, exe_info));
  EXPECT_EQ(runs_[2].argv, (std::vector<std::string>{exe, "/S"}));

  auto [zip, zip_info] = own("setup.zip");
  cap_.clear();
  EXPECT_FALSE(m->install_new_version(zip, zip_info));
  EXPECT_TRUE(cap_.contains("Unsupported file type: " + zip));
  // The attempt is counted before the file type is looked at, so an unsupported file uses up
  // attempts as well, although no process is started for it.
  EXPECT_EQ(m->get_install_attempts(zip, zip_info), 1);
  EXPECT_EQ(runs_.size(), 3u);
}

TEST_F(MonitorInstallTest, ExitStatusDecidesEventsMarkerAndResult) {
  struct Case {
    const char* name;
    std::optional<int> exit_code;
    bool timed_out;
    bool start_fails;
    bool result;
    std::vector<std::string> changes;
    std::string state;
    std::string marker_result;
    std::string line;
  };
  // Exit code 0 alone is a success; any other, 3010 included, is reported as failed with the code
  // in marker and event. A time-out leaves the marker at "installing" and sends no second event,
  // since the installer's end was not seen; the next run() settles such a marker. A process that
  // does not start marks the install as failed, also without a second event.
  const Case cases[] = {
      {"success", 0, false, false, true, {"INSTALL_START", "INSTALL_COMPLETE"}, "installed", "",
       "Installation completed successfully"},
      {"1603", 1603, false, false, false, {"INSTALL_START", "INSTALL_FAILED"}, "failed", "msiexec exit code 1603",
       "Installation failed with return code 1603"},
      {"3010", 3010, false, false, false, {"INSTALL_START", "INSTALL_FAILED"}, "failed", "msiexec exit code 3010",
       "Installation failed with return code 3010"},
      {"time-out", std::nullopt, true, false, false, {"INSTALL_START"}, "installing", "",
       "Installation timed out after 5 minutes"},
      {"cannot start", std::nullopt, false, true, false, {"INSTALL_START"}, "failed",
       "msiexec did not start: No such file or directory",
       "Failed to install new MSI version: No such file or directory"},
  };
  // The failed start writes its trace to standard error. It is caught here to keep it out of the
  // test output and to look for it after the loop.
  auto saved = platform::std_stream(platform::StdStreamName::Stderr);
  platform::set_std_stream(platform::StdStreamName::Stderr, err_);
  for (const auto& c : cases) {
    client_->events.clear();
    // The marker store outlives the cases, so it is emptied to keep one case's state from passing
    // for the next one's.
    marker_->set(std::nullopt);
    result_ = {};
    result_.exit_code = c.exit_code;
    result_.timed_out = c.timed_out;
    // Holds a byte that is not valid UTF-8. The logged line has to drop it and keep the rest,
    // giving "out put".
    result_.output = "out\xff put";
    result_.error_output = "err";
    start_fails_ = c.start_fails;
    auto m = make_installer();
    // The file name goes into the file's content and so into its digest. Each case thus has an
    // attempt count of its own and can expect exactly 1.
    auto [path, info] = own(std::string(c.name) + ".msi");
    cap_.clear();
    EXPECT_EQ(m->install_new_version(path, info), c.result) << c.name;
    EXPECT_EQ(changes(), c.changes) << c.name;
    EXPECT_EQ(marker("State"), c.state) << c.name;
    EXPECT_EQ(marker("TargetVersion"), "1.0.700") << c.name;
    EXPECT_EQ(marker("Result"), c.marker_result) << c.name;
    EXPECT_TRUE(cap_.contains(c.line)) << c.name;
    EXPECT_EQ(m->get_install_attempts(path, info), 1) << c.name;
    if (c.exit_code && *c.exit_code != 0) {
      EXPECT_TRUE(cap_.contains("Installation output: out put")) << c.name;
      EXPECT_TRUE(cap_.contains("Installation error: err")) << c.name;
      EXPECT_EQ(client_->events.back()["event"]["return_code"], *c.exit_code) << c.name;
    }
  }
  platform::set_std_stream(platform::StdStreamName::Stderr, saved);
  EXPECT_NE(err_->contents().find("ProcessError: No such file or directory"), std::string::npos);
}

// ------------------------------------------------------------ loop

class MonitorLoopTest : public MonitorCheckTest {
 protected:
  // Stops and joins a loop that a test left running, for example after a failed assertion. This
  // has to come before the base teardown, which puts back the standard output the loop may still
  // print to, and before the destructor of thread_, which would end the program if the thread were
  // still joinable.
  void TearDown() override {
    if (thread_.joinable()) {
      monitor_->stop();
      thread_.join();
    }
    MonitorCheckTest::TearDown();
  }
  void SetUp() override {
    MonitorCheckTest::SetUp();
    // Counted apart: the test reads the count while the loop runs.
    first_.route = [this](const std::string& url) {
      if (url == kDatabase) {
        // The loop thread appends to first_.calls without a lock, so the tests read this atomic
        // counter while the loop runs.
        ++db_fetches_;
        return answer(200, database_.dump());
      }
      return answer(200, body_);
    };
  }
  // Uses an interval of 60 s and starts the loop at once. List, policy and marker have to be set
  // before, because the first check does not wait.
  void start(MsiVersionMonitorOptions o) {
    o.check_interval = 60;
    monitor_ = make(std::move(o));
    thread_ = std::thread([this] { monitor_->run(); });
  }
  // Waits until the loop pauses (it waits on the fake clock).
  void paused() { ASSERT_TRUE(clock_.wait_for_waiters(1)); }
  std::size_t fetches() const { return db_fetches_.load(); }
  std::atomic<std::size_t> db_fetches_{0};
  // The text the loop is expected to log for a moment `ahead` seconds from the fake clock's
  // present, in the local time zone of the host, so the comparison holds wherever the tests run.
  std::string local(double ahead) const {
    const std::time_t t = static_cast<std::time_t>(clock_.time() + ahead);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  std::unique_ptr<MsiVersionMonitor> monitor_;
  std::thread thread_;
};

TEST_F(MonitorLoopTest, FirstCheckAtOnceThenWakeAndStopEndThePause) {
  database_ = Json::array({row("1.0.600")});
  monitor_ = nullptr;
  auto o = options();
  o.check_interval = 60;
  auto m = make(std::move(o));
  // The rows are written against this version, whatever the build number.
  m->current_version = "1.0.692";
  m->stop();  // forgotten by run
  monitor_ = std::move(m);
  thread_ = std::thread([this] { monitor_->run(); });
  // Once the loop waits on the fake clock, its first check is finished and its log lines are
  // written. Looking earlier would race with it.
  paused();
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(cap_.contains("First check starting at " + local(0)));
  EXPECT_TRUE(cap_.contains("Waiting 60 seconds until next check at " + local(60)));
  EXPECT_EQ(monitor_->last_check_state()["outcome"], "up_to_date");

  // Ends the pause although no time has passed on the clock, so the second fetch can come from
  // this call alone.
  monitor_->wake();
  while (fetches() < 2) std::this_thread::yield();
  paused();
  // The interval passes in one-second slices.
  clock_.advance(std::chrono::seconds(59));
  // After 59 of the 60 seconds the loop must be waiting again without another fetch; the one
  // further second below sets off the third.
  paused();
  EXPECT_EQ(fetches(), 2u);
  clock_.advance(std::chrono::seconds(1));
  while (fetches() < 3) std::this_thread::yield();
  paused();

  monitor_->stop();
  thread_.join();  // no time passes: the stop ends the slice
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(MonitorLoopTest, AFailedCycleWaitsAMinuteThatOnlyStopCuts) {
  // The second item is not an object, so the check throws. That is the way used here to make a
  // whole cycle fail, as opposed to a check that ends with a failure it can report.
  database_ = Json::array({row("1.0.700"), "not an entry"});
  auto saved = platform::std_stream(platform::StdStreamName::Stderr);
  auto err = std::make_shared<platform::MemoryTextStream>();
  platform::set_std_stream(platform::StdStreamName::Stderr, err);
  start(options());
  paused();
  EXPECT_TRUE(cap_.contains("Error in MSI version monitor: "));
  EXPECT_TRUE(cap_.contains("Waiting 60 seconds until retry after error at " + local(60)));
  // In the ordinary pause this would start a check at once. After an error it must not, or
  // repeated wake calls would turn a lasting fault into a tight loop; the fetch count stays at 1
  // through the next 59 s.
  monitor_->wake();
  clock_.advance(std::chrono::seconds(59));
  paused();
  EXPECT_EQ(fetches(), 1u);
  // The clock stands one second short of the retry, so the join returns because of the stop and
  // not because the wait ran out.
  monitor_->stop();
  thread_.join();
  EXPECT_EQ(fetches(), 1u);
  platform::set_std_stream(platform::StdStreamName::Stderr, saved);
  EXPECT_NE(err->contents().find("runtime_error"), std::string::npos);
}

TEST_F(MonitorLoopTest, TheLoopInstallsTheEntryTheCheckChose) {
  // An https row with a query: its file name differs from the last part of
  // its filepath, and another row of the same file name is older.
  const auto key = core::pkey::generate_ec();
  // Made over body_, because that is what the fixture's route returns for the installer address.
  const std::string sig = core::base64_encode(core::pkey::sign(key, body_));
  database_ = Json::array(
      {Json{{"version", "1.0.600"}, {"arch", "x64"}, {"filepath", "setup.msi"}, {"sha256_digest", "00"}},
       Json{{"version", "1.0.700"},
            {"arch", "x64"},
            {"filepath", "https://releases.talvenor.invalid/Durer/STABLE/1.0.700/setup.msi?s=1"},
            {"sha256_digest", digest_},
            {"digital_signature", sig}}});
  update_marker::ScopedMemoryStore marker;
  std::vector<std::vector<std::string>> runs;
  auto o = options();
  o.public_key_pem = core::pkey::public_pem(key);
  o.run_process = [&](const std::vector<std::string>& argv, const core::ProcessOptions&) {
    runs.push_back(argv);
    core::ProcessResult r;
    // A failing code, so that the test can follow the whole path from the list entry through
    // signature check and process run to the failed marker without a completed update.
    r.exit_code = 1603;
    return r;
  };
  start(std::move(o));
  paused();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(cap_.contains("Failed to install new MSI version"));
  EXPECT_EQ(fetches(), 1u);  // no second fetch
  const Json s = monitor_->last_check_state();
  EXPECT_EQ(s["outcome"], "update_available");
  // The attempt stands under the first 12 characters of the chosen entry's digest. Had the loop
  // looked the entry up again by file name, it could have met the older row, whose digest is "00".
  EXPECT_EQ(s["install_attempts"]["by_installer"][digest_.substr(0, 12)], 1);
  const auto values = marker->values();
  ASSERT_TRUE(values);
  auto state = update_marker::find(*values, "State");
  ASSERT_TRUE(state);
  EXPECT_EQ(std::get<std::string>(*state), "failed");
  // Joined inside the test because the runner writes to `runs` by reference, and that local no
  // longer exists by the time TearDown runs.
  monitor_->stop();
  thread_.join();
}

TEST_F(MonitorLoopTest, RunSettlesAnInstallLeftUnfinished) {
  update_marker::ScopedMemoryStore marker;
  // The state a process leaves when it ends during an install. The target differs from the running
  // version, so run() has to conclude that the install did not succeed and note the version it
  // came back on.
  marker->set(update_marker::Values{{"State", std::string("installing")}, {"TargetVersion", std::string("9.0.0")}});
  database_ = Json::array({row("1.0.600")});
  start(options());
  paused();
  const auto values = marker->values();
  ASSERT_TRUE(values);
  auto result = update_marker::find(*values, "Result");
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<std::string>(*result), "durer restarted on " + std::string(core::APP_VERSION));
  EXPECT_EQ(std::get<std::string>(*update_marker::find(*values, "State")), "failed");
}

// ------------------------------------------------------------ update mode

TEST_F(MonitorCheckTest, UpdateModeRetriesFailedInstallsAndStopsWhenUpToDate) {
  const auto key = core::pkey::generate_ec();
  const std::string sig = core::base64_encode(core::pkey::sign(key, body_));
  struct Case {
    const char* name;
    Json database;
    int attempts;
    int exit_code;
    bool result;
    // The pauses asked for, in seconds. They fall between attempts and not after the last one, so
    // two failed attempts give one entry.
    std::vector<int> pauses;
    std::vector<std::string> lines;
  };
  Json signed_row = row("1.0.800");
  signed_row["digital_signature"] = sig;
  // A newer row listed first that the check does not choose (its attempts
  // are used up): the mode installs the downloaded one all the same.
  Json used = Json{{"version", "1.0.900"}, {"arch", "x64"}, {"filepath", "u.msi"}, {"sha256_digest", "used"}};
  // Zero attempts is a failure even though nothing went wrong, as no check took place. Being up to
  // date succeeds at the first attempt. A list that makes the check throw is caught, counts as a
  // failed attempt and is tried again like a failed install.
  const Case cases[] = {
      {"up to date", Json::array({row("1.0.1")}), 3, 0, true, {}, {"No update available. Current version is up to date."}},
      {"no attempt", Json::array({row("1.0.1")}), 0, 0, false, {}, {"Starting manual update check"}},
      {"installs", Json::array({used, signed_row}), 3, 0, true, {}, {"Update installed successfully"}},
      {"fails twice", Json::array({used, signed_row}), 2, 1603, false, {7},
       {"Update installation failed", "Waiting 7 seconds before next attempt...", "Maximum update attempts reached"}},
      {"error each time", Json::array({5}), 2, 0, false, {7}, {"Error during update: "}},
  };
  auto saved = platform::std_stream(platform::StdStreamName::Stderr);
  platform::set_std_stream(platform::StdStreamName::Stderr, std::make_shared<platform::MemoryTextStream>());
  for (const auto& c : cases) {
    database_ = c.database;
    // A capture without a logger name, for the lines the update mode logs outside the monitor's
    // logger.
    core::logging::ScopedCapture root;
    std::vector<int> pauses;
    int runs = 0;
    update_marker::ScopedMemoryStore marker;
    ManualUpdateOptions mo;
    // The update mode builds its monitor through this function, which is how the fakes reach it.
    // The runner answers with the exit code of the current case and counts its calls.
    mo.make_monitor = [&] {
      auto o = options();
      o.check_interval = 10;
      o.public_key_pem = core::pkey::public_pem(key);
      o.run_process = [&](const std::vector<std::string>&, const core::ProcessOptions&) {
        ++runs;
        core::ProcessResult r;
        r.exit_code = c.exit_code;
        return r;
      };
      auto m = make(std::move(o));
      // The rows are written against this version, whatever the build number.
      m->current_version = "1.0.692";
      // An old-form count at the limit for the 1.0.900 row, so the check passes over it and takes
      // the signed 1.0.800.
      m->update_checker->set_install_attempts(Json{{"used", 3}});
      return m;
    };
    // Notes the pause and returns at once, so no real time is spent.
    mo.sleep = [&](int s) { pauses.push_back(s); };
    EXPECT_EQ(run_manual_update(c.attempts, 7, mo), c.result) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    for (const auto& line : c.lines) EXPECT_TRUE(root.contains(line)) << c.name << ": " << line;
    if (std::string(c.name) == "fails twice") {
      // Both attempts got as far as starting the installer; the installer remembered from the
      // first attempt does not stop the second from running it.
      EXPECT_EQ(runs, 2);
      EXPECT_TRUE(root.contains("Update check attempt 2/2"));
    }
  }
  platform::set_std_stream(platform::StdStreamName::Stderr, saved);
}

// A check that could not be made (the channel unreachable, its list
// unreadable, the download failed) is a failed attempt, never "up to date";
// a check that found nothing to install says why and succeeds.
TEST_F(MonitorCheckTest, UpdateModeTellsACheckThatCouldNotBeMadeFromNothingToInstall) {
  struct Case {
    const char* name;
    Json policy;
    // When empty, the fixture's own route stays in place and serves the case's database.
    std::function<http::Response(const std::string&)> channel;  // both transports' answers
    Json database;
    bool result;
    std::vector<int> pauses;
    std::string line;
  };
  const auto unreachable = [](const std::string&) -> http::Response {
    throw http::ConnectionError("Failed to establish a new connection: [Errno 111] Connection refused");
  };
  const auto unreadable = [](const std::string&) { return answer(200, "<html>proxy login</html>"); };
  const Json latest = Json{{"mode", "latest"}};
  Json used = row("1.0.800");
  used["sha256_digest"] = "used";
  // The first three cases could not find out whether there is an update, so they fail and are
  // retried after one pause of 7 s. The others reached an answer, if only "not now", and succeed
  // without a pause. The hold case uses an unreachable channel on purpose: its success shows that
  // the policy is settled before any fetch.
  const Case cases[] = {
      {"unreachable channel", latest, unreachable, nullptr, false, {7},
       "Could not check for an update: the update channel's installer list could not be loaded"},
      {"unreadable list", latest, unreadable, nullptr, false, {7},
       "Could not check for an update: the update channel's installer list could not be loaded"},
      {"download failed", latest, nullptr,
       Json::array({Json{{"version", "1.0.800"}, {"arch", "x64"}, {"filepath", "x.msi"}}}), false, {7},
       "Could not check for an update: the installer could not be downloaded"},
      {"policy hold", Json{{"mode", "hold"}}, unreachable, nullptr, true, {},
       "No update installed: the update policy holds updates."},
      {"no installer for this architecture", latest, nullptr, Json::array({row("1.0.800", "x86")}), true, {},
       "No update available: the update channel has no installer for this architecture (x64)."},
      {"attempt limit", latest, nullptr, Json::array({used}), true, {},
       "No update installed: each newer installer has used its install attempts."},
      {"pin not on the channel", Json{{"mode", "pinned"}, {"target_version", "1.0.900"}}, nullptr,
       Json::array({row("1.0.800")}), true, {}, "No update available: the pinned version is not on the update channel."},
      {"up to date", latest, nullptr, Json::array({row("1.0.1")}), true, {},
       "No update available. Current version is up to date."},
  };
  for (const auto& c : cases) {
    sources_.policy = c.policy;
    database_ = c.database;
    const auto database_route = first_.route;
    // Both transports need the same answer, or the second would fail with its own error and hide
    // what the case is about.
    if (c.channel) first_.route = second_.route = c.channel;
    core::logging::ScopedCapture root;
    cap_.clear();
    std::vector<int> pauses;
    ManualUpdateOptions mo;
    mo.make_monitor = [&] {
      auto m = make();
      m->current_version = "1.0.692";
      // Fits the row whose digest was set to "used"; the rows made by row() alone are not affected
      // by it.
      m->update_checker->set_install_attempts(Json{{"used", 3}});
      return m;
    };
    mo.sleep = [&](int seconds) { pauses.push_back(seconds); };
    EXPECT_EQ(run_manual_update(2, 7, mo), c.result) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_TRUE(root.contains(c.line)) << c.name;
    // Every logger's lines, the monitor's own among them: only a check that found
    // nothing newer may say "up to date", in any of its forms.
    const bool up_to_date = root.contains("up to date") || cap_.contains("up to date");
    EXPECT_EQ(up_to_date, std::string(c.name) == "up to date") << c.name;
    // The closing line about used-up attempts has to appear exactly when the result is a failure,
    // so a success with nothing to install cannot be mistaken for giving up.
    EXPECT_EQ(root.contains("Maximum update attempts reached"), !c.result) << c.name;
    // The next case may rely on the list route, which this one may have replaced.
    first_.route = database_route;
    second_.route = nullptr;
  }
}

}  // namespace
}  // namespace talvenor::update
