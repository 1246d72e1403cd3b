// What the shipped programs say when their start is refused by a file in the
// data folder: the damaged event database of either host, and the second
// host's log that is a folder. Each line names the file and what could not be
// done with it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/service_sandbox.h"
#include "core/sqlite_db.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/spawn_with_env.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::read_file;
using talvenor::testing::wait_exit;

// Opening for both reading and writing keeps the file's other bytes, where a plain output stream
// would truncate it. The file must already exist, as this mode does not create one.
void overwrite(const fs::path& p, const std::string& bytes, std::streamoff at) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(at);
  f << bytes;
}

// A program of the build in a sandbox of its own.
class Start {
 public:
  Start() {
    std::string why;
    const talvenor::bench::Env sandbox = talvenor::bench::service_sandbox_env(dir_.path(), why);
    // A reason that is not empty makes the tests skip instead of fail.
    why_ = why;
    env_.insert(sandbox.begin(), sandbox.end());
    // Set after the sandbox's variables are copied in, so these two values win over any it
    // brought. The bus address names a socket that nothing here creates.
    env_["DISPLAY"] = "";
    env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir_.path() / "no_bus").string();
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
  }
  const std::string& why_not() const { return why_; }
  fs::path data() const { return dir_.path() / "ProgramData" / "TalvenorDurer"; }
  // Runs `program args` to its end: the status, standard output and error apart.
  std::optional<int> run(const std::string& program, std::vector<std::string> args) {
    // The program's full path goes in front of the caller's arguments, so {"debug"} becomes {path,
    // "debug"}.
    args.insert(args.begin(), (fs::path(TALVENOR_BINARY_DIR) / program).string());
    const pid_t pid = talvenor::testing::spawn_with_env(args, env_, dir_.path() / "out.txt", dir_.path() / "err.txt");
    // A program that did not start gives nullopt, which compares unequal to the status 1 the tests
    // expect.
    return pid > 0 ? wait_exit(pid, 60s) : std::nullopt;
  }
  std::string out() const { return read_file(dir_.path() / "out.txt"); }
  std::string err() const { return read_file(dir_.path() / "err.txt"); }

 private:
  talvenor::testing::TempDir dir_{"start-refusals"};
  std::map<std::string, std::string> env_;
  std::string why_;
};

TEST(StartRefusals, ADamagedDatabaseIsNamedWithWhatCouldNotBeDone) {
  struct Case {
    const char* program;
    const char* file;
    const char* damage;
    const char* words;
  };
  const Case cases[] = {
      {"TalvenorDurerService", "local_db.db", "not a database", "file is not a database"},
      {"TalvenorDurerService", "local_db.db", "pages overwritten", "database disk image is malformed"},
      {"TalvenorDurerServiceV2", "durer_v2.db", "not a database", "file is not a database"},
      {"TalvenorDurerServiceV2", "durer_v2.db", "pages overwritten", "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", " + c.damage);
    // A new sandbox for each case, so one case's damaged file cannot reach the next.
    Start start;
    if (!start.why_not().empty()) GTEST_SKIP() << start.why_not();
    const fs::path db = start.data() / c.file;
    if (std::string(c.damage) == "not a database") {
      // No SQLite header at all: the file is refused by its first bytes.
      std::ofstream(db, std::ios::binary) << std::string(8192, 'x');
    } else {
      {
        // The inner scope closes the connection before the damage is done, so that nothing SQLite
        // still has to write can land on top of it.
        core::Connection conn(db.string());
        conn.exec("CREATE TABLE event (id TEXT)");
      }
      // SQLite's file header is the first 100 bytes. Starting at 100 leaves it whole, so the file
      // still passes for a database, and bytes 100 to 3099 ruin the first page's table of
      // contents, which gives the other message.
      overwrite(db, std::string(3000, '\xff'), 100);
    }
    EXPECT_EQ(start.run(c.program, {"debug"}), 1);
    // The message may come on either stream, so both are searched.
    const std::string said = start.out() + start.err();
    EXPECT_NE(said.find("cannot read the database " + db.string() + ": " + c.words), std::string::npos) << said;
  }
}

TEST(StartRefusals, TheSecondHostsLogThatCannotBeOpenedIsOneLineOnStandardError) {
  Start start;
  if (!start.why_not().empty()) GTEST_SKIP() << start.why_not();
  const fs::path log = start.data() / "durer_v2.log";
  // A folder in the log's place makes opening it for writing fail, whatever the user's rights.
  fs::create_directories(log);
  EXPECT_EQ(start.run("TalvenorDurerServiceV2", {}), 1);
  std::vector<std::string> lines;  // beside the structured JSON events
  std::istringstream err(start.err());
  for (std::string line; std::getline(err, line);)
    if (!line.starts_with("{")) lines.push_back(line);
  // Comparing the whole list also fails the test on a second plain line or a repeated one.
  EXPECT_EQ(lines, std::vector<std::string>{"TalvenorDurerServiceV2: cannot open log file '" + log.string() +
                                            "': Is a directory"})
      << start.err();
}

}  // namespace
}  // namespace talvenor::service
