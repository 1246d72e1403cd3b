// The second host's events reach the console the PC is given, whichever way it
// is given: the environment override alone or the hive's CloudSyncUrl alone.
// The test build of TalvenorDurerServiceV2 runs with one key-storage device in
// its scenario; the console stub sees its immediate push and its batches, and
// its own database, read after the stop, holds every row as sent.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "platform/registry.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using talvenor::testing::ConsoleStub;
using talvenor::testing::eventually;
using talvenor::testing::read_file;

const fs::path kV2HooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2TestHooks";
constexpr const char* kOverride = "TALVENOR_API_BASE_URL";

struct RowCounts {
  int all = -1;
  int sent = -1;
};

// The host's event rows and those marked sent; -1 where the database cannot be read.
RowCounts event_rows(const fs::path& db) {
  RowCounts out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT COUNT(*), COALESCE(SUM(sent_to_server = 1), 0) FROM event", -1, &q,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      out.all = sqlite3_column_int(q, 0);
      out.sent = sqlite3_column_int(q, 1);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(conn);
  return out;
}

struct Case {
  const char* name;
  bool in_hive;         // CloudSyncUrl under the agent key names the console
  bool in_environment;  // TALVENOR_API_BASE_URL names it
  const char* source;   // as the host's config_loaded line gives it
};

TEST(SimulatedConsoleSetting, TheSecondHostDeliversItsPushAndBatchToTheConsoleGivenEitherWay) {
  ASSERT_TRUE(fs::exists(kV2HooksBinary)) << kV2HooksBinary;
  const Case cases[] = {
      {"environment only", false, true, "environment TALVENOR_API_BASE_URL"},
      {"hive only", true, false, "registry"},
  };
  int run = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Neither way may leak in from the test's own environment.
    talvenor::testing::ScopedEnv no_override{kOverride, std::nullopt};
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("tvconsole_" + std::to_string(::getpid()) + "_" + std::to_string(++run));
    fs::remove_all(dir);
    for (const char* sub : {"ProgramData", "pipes", "ca/local", "bin"}) fs::create_directories(dir / sub);
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/update_ca_wrapper",
                       dir / "bin" / "update-ca-certificates");
    const ConsoleStub console;
    const std::string url = console.base_url() + "/";
    {
      talvenor::platform::Registry hive(dir / "registry.db");
      const std::string key = "SOFTWARE\\Talvenor\\Durer";
      hive.create_key(talvenor::platform::HKLM, key);
      hive.set_value(talvenor::platform::HKLM, key, "CloudSyncEnabled", talvenor::platform::RegistryValue::dword(1));
      if (k.in_hive)
        hive.set_value(talvenor::platform::HKLM, key, "CloudSyncUrl", talvenor::platform::RegistryValue::sz(url));
    }
    std::ofstream(dir / "scenario.json") << R"({"key_storage": [{"serial": "KS0001"}]})";
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PROGRAMDATA", (dir / "ProgramData").string()},
        {"TALVENOR_REGISTRY", (dir / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", (dir / "pipes").string()},
        {"TALVENOR_TEST_TRUST_CA", console.ca_file()},
        {"TALVENOR_TEST_SCENARIO", (dir / "scenario.json").string()},
        {"TALVENOR_TEST_CONTROL", (dir / "ctl").string()},
        {"TALVENOR_LOCAL_CA_DIR", (dir / "ca" / "local").string()},
        {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DURER_PORT", std::to_string(talvenor::cloud::mqtt::testing::free_loopback_port())},
        {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    };
    if (k.in_environment) env[kOverride] = url;
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env[n] = "";
    const fs::path output = dir / "output.txt";
    const pid_t pid = talvenor::testing::spawn_with_env({kV2HooksBinary.string(), "debug"}, env, output);
    ASSERT_GE(pid, 0);

    // The device's arrival is pushed at once.
    const bool pushed = eventually([&] { return console.request_count(ConsoleStub::Route::PushEvent) > 0; }, 20s);
    EXPECT_TRUE(pushed);
    ::kill(pid, SIGTERM);
    const std::optional<int> status = talvenor::testing::wait_exit(pid, 20s);
    EXPECT_EQ(status, std::optional<int>(0));

    // Its rows go up in a batch, the last at the stop, and are marked sent.
    EXPECT_GE(console.request_count(ConsoleStub::Route::PushEvents), 1u);
    const RowCounts rows = event_rows(dir / "ProgramData" / "TalvenorDurer" / "durer_v2.db");
    EXPECT_GT(rows.all, 0);
    EXPECT_EQ(rows.sent, rows.all);
    // The start names that console and where it came from.
    const std::string log = read_file(output);
    EXPECT_NE(log.find("\"cloud_sync_url_source\": \"" + std::string(k.source) + "\""), std::string::npos);
    EXPECT_NE(log.find("\"cloud_sync_url\": \"" + url + "\""), std::string::npos);
    if (::testing::Test::HasFailure()) {
      std::cerr << "---- agent output (" << k.name << ")\n" << read_file(output);
    } else {
      fs::remove_all(dir);
    }
  }
}

}  // namespace
