// The shipped first host behind a TLS-inspecting gateway the PC trusts, which
// answers every event push with a 200 and a JSON body of its own instead of
// passing it to the console. The host does not take that for the console's
// answer: after its first batch upload every stored row is still unsent, to
// go once the console itself answers. (The second host stores no event of its
// own in its first minutes; its pushes meet the same answers in its cloud-sync
// tests, over the real client.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/sandboxed_agent.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::ConsoleStub;

// TALVENOR_MEASURED_SERVICE(_V2) name other builds of the programs to
// measure (the Release ones, or older ones).
fs::path program(const char* env, const char* name) {
  const char* other = std::getenv(env);
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / name;
}

// The gateway's own answer: JSON, but not the console's (no effective settings).
constexpr const char* kGatewayJson = R"({"status": "ok", "message": "Request inspected"})";
// The first batch comes a cycle (some 60 s) after the start.
constexpr auto kFirstBatchBound = 100s;

struct RowCounts {
  int unsent = 0;
  int sent = 0;
};

// The rows of the event table of the host's database under `data_dir`, read-only.
std::optional<RowCounts> row_counts(const fs::path& data_dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir, ec)) {
    if (e.path().extension() != ".db" || e.path().filename() == "registry.db") continue;
    sqlite3* db = nullptr;
    std::optional<RowCounts> out;
    if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT sent_to_server, COUNT(*) FROM event GROUP BY sent_to_server", -1, &st,
                             nullptr) == SQLITE_OK) {
        out.emplace();
        while (sqlite3_step(st) == SQLITE_ROW) {
          if (sqlite3_column_type(st, 0) == SQLITE_NULL) continue;  // withheld
          (sqlite3_column_int(st, 0) != 0 ? out->sent : out->unsent) += sqlite3_column_int(st, 1);
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    if (out) return out;
  }
  return std::nullopt;
}

TEST(GatewayAnswer, TheFirstHostKeepsItsRowsUnsentBehindAGatewaysOwnJson) {
  const fs::path binary = program("TALVENOR_MEASURED_SERVICE", "TalvenorDurerService");
  ASSERT_TRUE(fs::exists(binary)) << binary;
  ConsoleStub console;
  console.set_reply(ConsoleStub::Route::PushEvents, {200, kGatewayJson});
  console.set_reply(ConsoleStub::Route::PushEvent, {200, kGatewayJson});
  talvenor::testing::SandboxedAgent agent("gateway-first", console, binary);
  if (!agent.why_not().empty()) GTEST_SKIP() << agent.why_not();
  agent.start();
  ASSERT_TRUE(talvenor::testing::eventually([&] { return console.request_count(ConsoleStub::Route::PushEvents) > 0; },
                                            kFirstBatchBound))
      << agent.output();
  std::this_thread::sleep_for(2s);  // a row marked sent would be by now
  const std::optional<RowCounts> counts = row_counts(agent.data_dir());
  ASSERT_TRUE(counts.has_value()) << "no event table under " << agent.data_dir();
  ::testing::Test::RecordProperty("rows", "sent " + std::to_string(counts->sent) + ", unsent " +
                                              std::to_string(counts->unsent));
  EXPECT_EQ(counts->sent, 0) << agent.output();
  EXPECT_GE(counts->unsent, 1);
  std::chrono::steady_clock::duration took{};
  EXPECT_TRUE(agent.stop(SIGINT, 30s, took).has_value()) << agent.output();
}

}  // namespace
