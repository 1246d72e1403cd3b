// The second host's program as a child process, and the real peers of its
// pieces: python3 reads its JSON lines, sqlite3 reads and locks its database,
// getfacl/setpriv check the data folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "durer_v2/cloud/db_session.h"
#include "durer_v2/file_acl.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace talvenor::durer_v2 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kProgram = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs one of the outside tools, with `input` on its standard input if given. The 30 s limit keeps
// a hanging tool from hanging the test.
core::ProcessResult run(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
  core::ProcessOptions o;
  o.input = std::move(input);
  o.timeout = 30s;
  return core::run_process(argv, o);
}

// Starts the real program with an environment that points its data, registry, pipes, port and
// certificates at the test's own scratch folder. Tests thus do not meet each other's state, and
// whatever a test adds to env_ must be there before start().
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    env_["PROGRAMDATA"] = dir.path().string();
    env_["TALVENOR_REGISTRY"] = (dir.path() / "hive.db").string();
    env_["TALVENOR_PIPE_DIR"] = (dir.path() / "run").string();
    // The program's agent host serves and trusts its certificate: a free
    // port, and a trust folder of the test's own.
    env_["DURER_PORT"] = std::to_string(testing::free_loopback_port());
    env_["TALVENOR_LOCAL_CA_DIR"] = (dir.path() / "ca").string();
  }
  // Cleans up after a test that broke off early. wait_exit sets pid_ to -1 once the child is
  // reaped, so a number the system may have given to another process is not killed here.
  ~ProgramTest() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
  }
  void start(const std::vector<std::string>& args) {
    const std::string out = (dir.path() / "stdout.txt").string();
    const std::string err = (dir.path() / "stderr.txt").string();
    std::vector<std::string> argv{kProgram.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = talvenor::testing::spawn_with_env(argv, env_, out, err);
    ASSERT_GE(pid_, 0);
  }
  // Reads the whole file again every 20 ms, since the child is still appending to it, and returns
  // false once the limit has passed.
  bool eventually_contains(const fs::path& file, const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      if (read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Polls with WNOHANG, so a program that does not end costs the limit and no more. Both a
  // time-out and a death by signal give -1; after a time-out pid_ is kept, and the destructor
  // kills the child.
  int wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Plays the service manager's end of the notify protocol. Call it before start(): the child
  // learns the path from its environment, and what it sends before the test reads waits in the
  // socket.
  void bind_notify_socket() {
    const fs::path path = dir.path() / "notify.sock";
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the field is copied into a zeroed address, so the path always ends in a
    // zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    env_["NOTIFY_SOCKET"] = path.string();
  }
  // One datagram is one message, so a single recv returns a whole note. Nothing within the limit,
  // or a failed read, gives nullopt.
  std::optional<std::string> next_notify(std::chrono::milliseconds limit = 30s) {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  fs::path stdout_path() const { return dir.path() / "stdout.txt"; }
  fs::path data_dir() const { return dir.path() / "TalvenorDurer"; }

  testing::TempDir dir{"durer-v2-program"};
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int notify_fd_ = -1;
};

TEST_F(ProgramTest, DebugWritesJsonLinesAndSigtermShutsDownInOrder) {
  start({"debug"});
  // The signal is sent only after start-up is over, so that there are started services whose stops
  // can be counted.
  ASSERT_TRUE(eventually_contains(stdout_path(), "\"event\": \"orchestrator_running\""));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  const std::string out = read_file(stdout_path());
  // Every line after the first (the console line before the set-up) is JSON
  // that python3 parses, with a timestamp datetime reads.
  const std::string program =
      "import sys, json, datetime\n"
      "lines = sys.stdin.read().splitlines()[1:]\n"
      "events = []\n"
      "for l in lines:\n"
      "    d = json.loads(l)\n"
      "    datetime.datetime.fromisoformat(d['timestamp'].replace('Z', '+00:00'))\n"
      "    assert json.dumps(d) == l, l\n"
      "    events.append(d['event'])\n"
      "order = [e for e in events if e in ('service_stopped', 'device_manager_stopped', "
      "'event_bus_shutdown', 'orchestrator_shutdown_complete')]\n"
      "runs = [e for i, e in enumerate(order) if i == 0 or e != order[i - 1]]\n"
      "print(' '.join(runs), events.count('service_stopped') == events.count('service_started'))\n";
  // The script also writes each parsed line back and compares, so spacing and key order must match
  // Python's own output. Repeated neighbours are folded: three service_stopped followed by
  // device_manager_stopped leave one of each. The final True says that as many services stopped as
  // had started.
  auto r = run({"python3", "-c", program}, out);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output,
            "service_stopped device_manager_stopped event_bus_shutdown orchestrator_shutdown_complete True\n");
}

TEST_F(ProgramTest, ServiceHostReportsReadyOnceAndLogsTheStopInOrder) {
  bind_notify_socket();
  start({});
  std::vector<std::string> notes;
  // Collects notes up to the first with READY=1. Those that come later are checked below, to show
  // that readiness is announced once.
  while (notes.empty() || notes.back().find("READY=1") == std::string::npos) {
    auto n = next_notify();
    ASSERT_TRUE(n) << "no READY=1";
    notes.push_back(*n);
  }
  // The first note says the service is running but does not yet claim to be ready.
  EXPECT_EQ(notes.front(), "STATUS=Running (awaiting thread check)");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  std::vector<std::string> after;
  // Reads on to the final status, which must come last; rfind with position 0 tests for a prefix.
  while (after.empty() || after.back().rfind("STATUS=Stopped", 0) != 0) {
    auto n = next_notify();
    ASSERT_TRUE(n) << "no STOPPED";
    after.push_back(*n);
  }
  EXPECT_EQ(wait_exit(), 0);
  for (const auto& n : after) EXPECT_EQ(n.find("READY=1"), std::string::npos);
  EXPECT_EQ(after.front().rfind("STOPPING=1", 0), 0u);
  EXPECT_EQ(after.back(), "STATUS=Stopped (win32_exit_code=0, service_exit_code=0)");
  const std::string log = read_file(data_dir() / "durer_v2.log");
  const auto a = log.find("SvcStop called");
  const auto b = log.find("Stop event received, shutting down orchestrator");
  const auto c = log.find("TalvenorDurerV2Service stopped");
  ASSERT_NE(a, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // npos is the largest value there is, so a missing last line would pass the comparison above; it
  // needs this check of its own.
  EXPECT_NE(c, std::string::npos);
  // Structured events, the configuration's early one too, stay out of it.
  EXPECT_EQ(log.find("config_loaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("orchestrator_running"), std::string::npos) << log;
}

TEST_F(ProgramTest, FailingConstructionEndsTheUnitAsFailed) {
  bind_notify_socket();
  // The database folder is taken by a file: init_db cannot open its file.
  fs::create_directories(data_dir());
  // A folder under the database file's own name makes opening the database fail, while the log
  // beside it can still be written.
  fs::create_directories(data_dir() / "durer_v2.db");
  start({});
  std::string last;
  while (last.rfind("STATUS=Stopped", 0) != 0) {
    auto n = next_notify();
    ASSERT_TRUE(n) << "no STOPPED";
    last = *n;
  }
  // 1066 is the Win32 code for a service-specific error and points to the second number, the
  // service's own status. The process ends with that same 1.
  EXPECT_EQ(last, "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1)");
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_NE(read_file(data_dir() / "durer_v2.log").find("ERROR root \u2014 Service failed"), std::string::npos);
}

// ---------------------------------------------------------------- sqlite3

bool have(const char* tool) { return core::find_program(tool).has_value(); }

TEST(DbPeers, Sqlite3SeesTheSchemaRevisionAndTheOfflineSqlMatches) {
  if (!have("sqlite3")) GTEST_SKIP() << "no sqlite3";
  testing::TempDir dir{"durer-v2-sqlite3"};
  // The presence of this file makes init_db go through the migrations; the end of the test takes
  // it away to get a database without them.
  dir.write("migration.ini", "[migration]\n");
  DbOptions o;
  o.migration_ini = dir.path() / "migration.ini";
  const auto db = (dir.path() / "a.db").string();
  init_db("sqlite:///" + db, o);
  // sqlite3 runs the statements in turn, so the expected text is three results joined: the
  // columns, the indexes and the revision.
  auto info = run({"sqlite3", db, "PRAGMA table_info(event);", "PRAGMA index_list(event);",
                   "SELECT version_num FROM db_revision;"});
  ASSERT_TRUE(info.ok()) << info.output;
  EXPECT_EQ(info.output,
            "0|event_id|VARCHAR|1||1\n1|timestamp|INTEGER|0||0\n2|data|JSON|0||0\n3|sent_to_server|BOOLEAN|0||0\n"
            "0|ix_event_sent_to_server_timestamp|0|c|0\n1|ix_event_timestamp|0|c|0\n"
            "2|sqlite_autoindex_event_1|1|pk|0\n002_unsent_index\n");
  auto online = run({"sqlite3", db, ".schema"});
  // Feeds the offline script to an empty in-memory database and prints its schema, which must
  // equal, character for character, that of the database upgraded in place.
  auto offline = run({"sqlite3", ":memory:"}, upgrade_sql() + ".schema\n");
  ASSERT_TRUE(offline.ok()) << offline.output;
  EXPECT_EQ(offline.output, online.output);

  // A database made from the rows, then upgraded: adopted.
  std::filesystem::remove(o.migration_ini);
  const auto rows_db = (dir.path() / "rows.db").string();
  init_db("sqlite:///" + rows_db, o);
  dir.write("migration.ini", "[migration]\n");
  // The tables are already there from the first call, so the upgrade must accept them, not fail on
  // creating them again, and record the newest revision.
  init_db("sqlite:///" + rows_db, o);
  EXPECT_EQ(run({"sqlite3", rows_db, "SELECT version_num FROM db_revision;"}).output, "002_unsent_index\n");
}

TEST(DbPeers, CommitWaitsForAnExclusiveLockThenFailsAtTheBusyTimeOut) {
  if (!have("sqlite3")) GTEST_SKIP() << "no sqlite3";
  // Declared before the holder thread, whose destructor joins it, so the folder is removed only
  // after the sqlite3 process has ended.
  testing::TempDir dir{"durer-v2-lock"};
  DbOptions o;
  o.migration_ini = dir.path() / "none.ini";
  // Far below the 4 s for which the other process keeps its lock, so the commit has to run into
  // the time-out.
  o.busy_timeout_ms = 200;
  const auto db = (dir.path() / "l.db").string();
  init_db("sqlite:///" + db, o);
  // The holder waits out the probe's own brief lock below rather than fail its BEGIN.
  std::jthread holder([&] { run({"sqlite3", db}, ".timeout 10000\nBEGIN EXCLUSIVE;\n"
                                                 "INSERT INTO key_value_store VALUES ('h', NULL);\n"
                                                 ".shell sleep 4\nCOMMIT;\n"); });
  // Wait until the other process holds the lock (a loaded machine starts it late).
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; ++i) {
    try {
      events::OpenOptions none;
      // With no waiting allowed, BEGIN IMMEDIATE fails at once while another process holds the
      // lock, and that failure is the sign the loop looks for.
      none.busy_timeout_ms = 0;
      events::Connection probe(db, none);
      probe.exec("BEGIN IMMEDIATE");
      // Gives the lock back and pauses, so that the holder can get in between two probes.
      probe.exec("ROLLBACK");
      std::this_thread::sleep_for(10ms);
    } catch (const events::DatabaseError&) {
      locked = true;
    }
  }
  ASSERT_TRUE(locked);
  const auto t0 = Clock::now();
  try {
    // The session opens on the database last given to init_db, and so keeps the 200 ms time-out
    // set there.
    Session s = get_session();
    add(s, Event{"e"});
    s.commit();
    ADD_FAILURE() << "the write went through";
  } catch (const events::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
  }
  // Shows that the commit waited for the lock and did not fail at once; the bound leaves 10 ms of
  // slack below the time-out.
  EXPECT_GE(Clock::now() - t0, 190ms);
}

// ---------------------------------------------------------------- access list

TEST(AclPeers, NamedAndDefaultEntriesAreRemoved) {
  if (!have("setfacl") || !have("getfacl")) GTEST_SKIP() << "no acl tools";
  testing::TempDir dir{"durer-v2-acl-peer"};
  const auto folder = dir.path() / "TalvenorDurer";
  std::filesystem::create_directories(folder);
  // Sets two entries for another user: one on the folder itself and a default one, which files
  // created in it later would inherit.
  auto set = run({"setfacl", "-m", "u:nobody:rx", "-m", "d:u:nobody:rx", folder.string()});
  if (!set.ok()) GTEST_SKIP() << "no ACL support here: " << set.output;
  // Makes sure the entry is really there first; otherwise its absence afterwards would prove
  // nothing.
  ASSERT_NE(run({"getfacl", "-p", folder.string()}).output.find("user:nobody:r-x"), std::string::npos);
  enforce_data_dir_dacl(folder, *platform::system_folder_acl());
  const auto after = run({"getfacl", "-p", folder.string()}).output;
  EXPECT_EQ(after.find("nobody"), std::string::npos) << after;
  EXPECT_EQ(after.find("default:"), std::string::npos) << after;
  std::ofstream(folder / "later.log") << "secret";
  // Only root can take on another user's identity, so this last step is skipped for an ordinary
  // user.
  if (::geteuid() == 0 && have("setpriv")) {
    // Reads as an unprivileged user without any extra groups. The file's own mode is left at its
    // default, so it is the closed folder that has to stop the read.
    auto read = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cat",
                     (folder / "later.log").string()});
    EXPECT_FALSE(read.ok()) << read.output;
  }
}

}  // namespace
}  // namespace talvenor::durer_v2
