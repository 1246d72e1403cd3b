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
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/service_sandbox.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"
#include "tests/fixtures/tcp_blackhole.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::ConsoleStub;

// TALVENOR_MEASURED_SERVICE names another build of the program to measure
// (the Release one, or an older one).
const fs::path kBinary = [] {
  const char* other = std::getenv("TALVENOR_MEASURED_SERVICE");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
}();

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The `data` column of every stored event (empty when unreadable).
std::vector<std::string> stored_events(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT data FROM event", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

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
class Agent {
 public:
  Agent(const std::string& name, const ConsoleStub& console) : dir_("silent-broker-" + name) {
    env_ = talvenor::bench::service_sandbox_env(dir_.path(), why_);
    if (env_.empty()) return;
    for (auto& [k, v] : env_)
      if (k == "TALVENOR_API_BASE_URL" || k == "TALVENOR_CLOUD_SYNC_URL") v = console.base_url() + "/";
    env_.emplace_back("SSL_CERT_FILE", console.ca_file());
    env_.emplace_back("DISPLAY", "");
    env_.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no_bus").string());
  }
  ~Agent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& why_not() const { return why_; }
  fs::path dir() const { return dir_.path(); }
  fs::path data_dir() const { return dir_.path() / "ProgramData" / "TalvenorDurer"; }

  void start() {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : env_) env[k] = v;
    pid_ = talvenor::testing::spawn_with_env({kBinary.string()}, env, dir_.path() / "output.txt");
  }
  // Every log line the service wrote, and its console output.
  std::string logs() const {
    std::string all = read_file(dir_.path() / "output.txt");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_dir(), ec))
      if (e.path().extension() == ".log") all += "\n==== " + e.path().filename().string() + "\n" + read_file(e.path());
    return all;
  }

  // SIGTERM; the exit status and how long the stop took, none when it did
  // not end within `limit` (it is then killed).
  std::optional<int> terminate(Clock::duration limit, Clock::duration& took) {
    const auto start = Clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() - start > limit) {
        took = Clock::now() - start;
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    took = Clock::now() - start;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  talvenor::testing::TempDir dir_;
  talvenor::bench::Env env_;
  std::string why_;
  pid_t pid_ = -1;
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

}  // namespace
