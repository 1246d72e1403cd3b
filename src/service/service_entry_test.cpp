/*
 * Drives the service's entry in the test process: it hands entry_main and console_main lists of
 * words and checks the exit status, the text printed and the files made or left alone. Window
 * entries, the manual update, the platform streams, the root logger and PROGRAMDATA are shared by
 * the whole process, so guards, fixtures and the tests themselves put back what they change before
 * the next test. The data folder tests point PROGRAMDATA at a scratch folder; those that give this
 * folder to another account need root and are skipped otherwise. The stray signal test forks, so
 * that its signal mask and its signals stay in the child.
 */
#include "service/service_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "platform/program_data.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Captures the standard streams of the platform layer (print_stdout and
// print_stderr) and restores them afterwards.
class StreamsCapture {
 public:
  // The old streams are saved before the new ones go in; the other way round, the destructor would
  // put the memory streams back instead of the real ones.
  StreamsCapture() {
    old_out_ = platform::std_stream(platform::StdStreamName::Stdout);
    old_err_ = platform::std_stream(platform::StdStreamName::Stderr);
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, err_);
  }
  ~StreamsCapture() {
    platform::set_std_stream(platform::StdStreamName::Stdout, old_out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, old_err_);
  }
  std::string out() const { return out_->contents(); }
  std::string err() const { return err_->contents(); }

 private:
  // Default initializers run before the constructor's body, so both buffers exist by the time it
  // installs them. A fresh capture starts empty, which is why the loops below make one for each
  // case.
  std::shared_ptr<platform::MemoryTextStream> out_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::MemoryTextStream> err_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::TextStream> old_out_, old_err_;
};

TEST(ForwardArgsTest, RemovesEveryCopyOfTheFlagAndKeepsTheOrder) {
  struct Case {
    Args args;
    const char* flag;
    Args expected;
  };
  // Each copy of the flag goes, as in the second row, where two are removed and only "x" stays.
  // The comparison is exact, so "--Settings" passes through untouched, unlike the mode word, which
  // entry_main lowers first.
  const Case cases[] = {
      {{"--settings", "--show-enrollment", "--json"}, "--show-enrollment", {"--settings", "--json"}},
      {{"--settings", "--settings", "x"}, "--settings", {"x"}},
      {{"a", "--Settings"}, "--settings", {"a", "--Settings"}},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_args(c.args, c.flag), c.expected);
}

TEST(EntryWindowTest, WindowFlagsRunTheirWindowOrReportItUnavailable) {
  {
    StreamsCapture streams;
    // No settings window has been registered here, so window_mode finds an empty slot and answers
    // 2 without calling anything.
    EXPECT_EQ(entry_main({"--settings", "--json"}), 2);
    EXPECT_EQ(streams.err(), "--settings unavailable: the settings window is not part of this build\n");
    EXPECT_EQ(streams.out(), "");  // no version banner for the windows
  }
  Args received;
  set_enrollment_window_entry([&](const Args& forward) {
    received = forward;
    return 7;
  });
  // With both flags present the enrollment window wins, as entry_main asks for it first. Only its
  // own flag is taken out, so the window still sees "--settings", and its status 7 comes back
  // unchanged.
  EXPECT_EQ(entry_main({"--settings", "--show-enrollment", "--json"}), 7);
  EXPECT_THAT(received, ElementsAre("--settings", "--json"));
  // An empty function unregisters the window. The lambda refers to the local `received`, so it
  // must not stay registered after this test returns.
  set_enrollment_window_entry({});
  {
    StreamsCapture streams;
    EXPECT_EQ(entry_main({"--show-enrollment"}), 2);
    EXPECT_THAT(streams.err(), HasSubstr("--show-enrollment unavailable: "));
  }
}

TEST(UpdateArgsTest, OptionsParseWithDefaultsHelpAndErrors) {
  auto defaults = parse_update_args({});
  ASSERT_TRUE(std::holds_alternative<UpdateArgs>(defaults));
  EXPECT_EQ(std::get<UpdateArgs>(defaults).attempts, 3);
  EXPECT_EQ(std::get<UpdateArgs>(defaults).wait, 10);
  EXPECT_EQ(std::get<UpdateArgs>(defaults).log, "update.log");

  auto given = parse_update_args({"--attempts", "5", "--wait=1", "--log", "/tmp/u.log"});
  ASSERT_TRUE(std::holds_alternative<UpdateArgs>(given));
  EXPECT_EQ(std::get<UpdateArgs>(given).attempts, 5);
  EXPECT_EQ(std::get<UpdateArgs>(given).wait, 1);

  // Help is reported by CLI11 as an exception of its own and becomes 0. The three below end as
  // parse errors with 2: a value that is no number, an unknown option and a word that no option
  // takes.
  EXPECT_EQ(std::get<int>(parse_update_args({"--help"})), 0);
  EXPECT_EQ(std::get<int>(parse_update_args({"--wait", "soon"})), 2);
  EXPECT_EQ(std::get<int>(parse_update_args({"--bogus"})), 2);
  EXPECT_EQ(std::get<int>(parse_update_args({"stray"})), 2);
}

// Also the base of the data folder tests, since the debug run and the service command line add
// handlers to the root logger just as the update mode does.
class EntryUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing one log file.
    log_ = fs::path(::testing::TempDir()) / ("talvenor_update_" + std::to_string(::getpid()) + ".log");
    // Taken before the test body, so that TearDown can tell the handlers the test added from those
    // that were there already.
    before_ = core::logging::root_logger().handlers();
    old_level_ = core::logging::root_logger().level();
  }
  void TearDown() override {
    // init_logging adds handlers to the root logger: take them away again.
    auto& root = core::logging::root_logger();
    for (const auto& h : root.handlers()) {
      if (std::find(before_.begin(), before_.end(), h) == before_.end()) {
        // Detached before it is closed, so that no later record is handed to a closed handler.
        root.remove_handler(h);
        h->close();
      }
    }
    root.set_level(old_level_);
    // The registered lambda may refer to locals of the test body, which are gone by now; nothing
    // may call it any more.
    set_manual_update({});
    // Removing a file that does not exist is no error, so tests that never write this log need no
    // case of their own.
    fs::remove(log_);
  }
  fs::path log_;
  std::vector<core::logging::HandlerPtr> before_;
  int old_level_ = 0;
};

TEST_F(EntryUpdateTest, UpdateModeWithoutTheInstallerMonitorSaysSoWithStatusOne) {
  StreamsCapture streams;
  EXPECT_EQ(entry_main({"update", "--log", log_.string()}), 1);
  EXPECT_THAT(streams.out(), HasSubstr("TalvenorDurerService v1.0."));
  EXPECT_THAT(streams.err(), HasSubstr("update mode unavailable: the installer monitor is not built\n"));
  // update_mode sets up the log before it looks for the registered function, so the file exists
  // even though the run ends with status 1.
  EXPECT_TRUE(fs::exists(log_));
}

TEST_F(EntryUpdateTest, UpdateInAnyCaseCallsTheManualUpdateWithItsOptions) {
  StreamsCapture streams;
  std::vector<int> got;
  set_manual_update([&](int attempts, int wait) {
    got = {attempts, wait};
    return false;
  });
  EXPECT_EQ(entry_main({"UPDATE", "--attempts", "5", "--log", log_.string()}), 1);
  // 5 is the value given and 10 the default of UpdateArgs::wait. The function answers false, which
  // update_mode turns into status 1.
  EXPECT_THAT(got, ElementsAre(5, 10));
  set_manual_update([](int, int) { return true; });
  EXPECT_EQ(entry_main({"Update", "--log", log_.string()}), 0);
  // The parse fails before the log is opened or the function called: the status is 2, not the 0
  // the registered function would give.
  EXPECT_EQ(entry_main({"update", "--wait", "x"}), 2);
}

// Which runs take the data folder, and root's runs with a folder the unit's account owns.
class EntryDataFolderTest : public EntryUpdateTest {
 protected:
  // The data folder nobody's, and the installed unit running as nobody: root's runs are refused.
  EntryOptions folder_of_the_units_account() {
    fs::create_directories(data_);
    EXPECT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
    EntryOptions options;
    // The file name matters: account_data_folder_refusal adds the other host's unit to its search
    // only when this name is one of the two it knows.
    options.unit_file = dir_.write("TalvenorDurerService.service", "[Service]\nUser=nobody\n");
    return options;
  }
  // Members are initialized in the order they are declared, and the two below read this folder's
  // path, so it has to stay first.
  testing::TempDir dir_{"entry-data"};
  testing::ScopedEnv programdata_{"PROGRAMDATA", dir_.path().string()};
  fs::path data_ = dir_.path() / "TalvenorDurer";
};

TEST_F(EntryDataFolderTest, TheServiceCommandLineLeavesTheDataFolderAlone) {
  StreamsCapture streams;
  // An unknown first word counts as the service command line, which skips the ownership check, the
  // folder's creation and the lock, and logs to the console alone.
  EXPECT_EQ(entry_main({"--bogus"}), 1);
  EXPECT_THAT(streams.out(), HasSubstr("TalvenorDurerService v1.0."));
  EXPECT_FALSE(fs::exists(data_)) << "the command line made the data folder";
}

TEST_F(EntryDataFolderTest, RootLeavesTheUnitsAccountsFolderAloneAndNamesTheCommandToUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's runs only";
  EntryOptions options = folder_of_the_units_account();
  int windows = 0;
  // Answers 0 and counts its calls: a status of 1 together with a count of 0 shows that the
  // refusal came before the window.
  set_settings_window_entry([&](const Args&) { return ++windows, 0; });
  // What the account runs: PROGRAMDATA, which sudo drops, goes along; the update's log leaves
  // the current folder (root's) for the data folder, unless one was named.
  struct Case {
    Args args;
    std::string words;
  };
  const std::string update_log = " --log " + (data_ / "update.log").string();
  // The expected words keep the spelling they were typed in: "Update" is lowered only to recognize
  // the mode. A path with a space comes back quoted, and both "--log x" and "--log=x" count as a
  // named log, so no second one is added.
  const Case cases[] = {
      {{"--settings", "--import", "my file.json"}, " --settings --import 'my file.json'"},
      {{"debug"}, " debug"},
      {{"update"}, " update" + update_log},
      {{"Update", "--attempts", "1"}, " Update --attempts 1" + update_log},
      {{"update", "--log", "/tmp/u.log"}, " update --log /tmp/u.log"},
      {{"update", "--log=/tmp/u.log"}, " update --log=/tmp/u.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    StreamsCapture streams;
    EXPECT_EQ(entry_main(c.args, options), 1);
    EXPECT_THAT(streams.err(), HasSubstr("The data folder " + data_.string() + " belongs to nobody (uid 65534), the "
                                         "account the service runs as"));
    EXPECT_THAT(streams.err(), HasSubstr("\n  sudo -u nobody env PROGRAMDATA=" + dir_.path().string() + " " +
                                         platform::executable_path().string() + c.words + "\n"));
  }
  set_settings_window_entry({});
  EXPECT_EQ(windows, 0);
  // The refusal returns before the lock file and the log are created, so even the debug and update
  // rows leave nothing behind.
  EXPECT_TRUE(fs::is_empty(data_));
  // Root's own folder, and no folder yet, are root's to use.
  ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);
  EXPECT_EQ(account_data_folder_refusal({"debug"}, *options.unit_file), std::nullopt);
  fs::remove(data_);
  // lstat fails on the missing folder, which means no refusal.
  EXPECT_EQ(account_data_folder_refusal({"debug"}, *options.unit_file), std::nullopt);
}

// The two hosts share the data folder: beside the other host's unit under the folder's account,
// root is given the command to run as that account, as beside its own.
TEST_F(EntryDataFolderTest, RootReadsTheOtherHostsUnitForTheFoldersAccount) {
  // For another user the check returns at once without a refusal, and the chown below would fail
  // as well.
  if (::geteuid() != 0) GTEST_SKIP() << "root's runs only";
  fs::create_directories(data_);
  ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
  for (const char* own : {"TalvenorDurerService.service", "TalvenorDurerServiceV2.service"}) {
    SCOPED_TRACE(own);
    const std::string other =
        std::string(own) == "TalvenorDurerService.service" ? "TalvenorDurerServiceV2.service" : "TalvenorDurerService.service";
    // Clears the unit of the round before. The first round writes the V2 unit, which is the host's
    // own in the second; left there, it would match by itself and the sibling lookup would go
    // untested.
    fs::remove_all(dir_.path() / "units");
    fs::create_directories(dir_.path() / "units");
    // The temporary stream closes at the end of the statement, so the unit is complete on disk
    // before it is read.
    std::ofstream(dir_.path() / "units" / other) << "[Service]\nUser=nobody\n";
    const auto refusal = account_data_folder_refusal({"debug"}, dir_.path() / "units" / own);
    ASSERT_TRUE(refusal);
    EXPECT_THAT(*refusal, HasSubstr("belongs to nobody (uid 65534), the account the service runs as"));
    EXPECT_THAT(*refusal, HasSubstr("\n  sudo -u nobody env PROGRAMDATA=" + dir_.path().string() + " "));
  }
  EXPECT_TRUE(fs::is_empty(data_));
}

// A folder of an account the unit does not run as is not the service's: root is told so, and
// no command to run as that account.
TEST_F(EntryDataFolderTest, RootNamesNoCommandForAFolderOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's runs only";
  fs::create_directories(data_);
  ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
  // In each row no unit resolves to uid 65534. A unit without User= counts as root, and a name
  // with no account resolves to no uid at all, though the message still shows the name as written.
  const struct {
    const char* name;
    std::optional<std::string> unit, other_unit;  // this host's, the other host's
    const char* said;
  } cases[] = {
      {"no unit", std::nullopt, std::nullopt, "(neither host's unit is installed)"},
      {"root's unit", "[Service]\nExecStart=/x\n", std::nullopt, "(TalvenorDurerService.service runs as root)"},
      {"another account's unit", "[Service]\nUser=root\n", std::nullopt,
       "(TalvenorDurerService.service runs as root)"},
      {"an account that is not there", "[Service]\nUser=talvenor-missing\n", std::nullopt,
       "(TalvenorDurerService.service runs as talvenor-missing)"},
      {"the other host's unit of another account", std::nullopt, "[Service]\nUser=root\n",
       "(TalvenorDurerServiceV2.service runs as root)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryOptions options;
    options.unit_file = dir_.path() / "units" / "TalvenorDurerService.service";
    fs::remove_all(dir_.path() / "units");
    fs::create_directories(dir_.path() / "units");
    if (c.unit) std::ofstream(*options.unit_file) << *c.unit;
    if (c.other_unit) std::ofstream(dir_.path() / "units" / "TalvenorDurerServiceV2.service") << *c.other_unit;
    StreamsCapture streams;
    EXPECT_EQ(entry_main({"debug"}, options), 1);
    EXPECT_THAT(streams.err(), HasSubstr("belongs to nobody (uid 65534), which is neither root nor the account the "
                                         "service runs as " + std::string(c.said) + ": it is not the service's folder"));
    EXPECT_THAT(streams.err(), Not(HasSubstr("sudo")));
  }
  EXPECT_TRUE(fs::is_empty(data_));
}

// A script reading the enrollment document as root gets one with the failure's status, never
// nothing with the status of "enrolled".
TEST_F(EntryDataFolderTest, RootsRefusedEnrollmentDocumentIsTheErrorDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's runs only";
  EntryOptions options = folder_of_the_units_account();
  int windows = 0;
  set_enrollment_window_entry([&](const Args&) { return ++windows, 1; });
  // The order of the words varies because the refusal looks for both flags anywhere in the list,
  // not at fixed places.
  for (const Args& args : {Args{"--show-enrollment", "--json"}, Args{"--show-enrollment", "--json", "--new-code"},
                           Args{"--new-code", "--json", "--show-enrollment"}}) {
    SCOPED_TRACE(args.back());
    StreamsCapture streams;
    EXPECT_EQ(entry_main(args, options), 3);
    // Parsing the whole output fails on any extra text, so this also shows that the version banner
    // was not printed.
    const auto doc = nlohmann::json::parse(streams.out());  // one document, nothing else
    EXPECT_EQ(doc.at("status"), "error");
    EXPECT_THAT(doc.at("detail").get<std::string>(), HasSubstr("belongs to nobody (uid 65534)"));
    EXPECT_TRUE(doc.at("code").is_null());
    EXPECT_THAT(streams.err(), HasSubstr("belongs to nobody (uid 65534)"));
  }
  {
    // Without --json the window's text is not a document: the status is the refusal's.
    StreamsCapture streams;
    EXPECT_EQ(entry_main({"--show-enrollment", "--new-code"}, options), 1);
    EXPECT_EQ(streams.out().find('{'), std::string::npos) << streams.out();
  }
  set_enrollment_window_entry({});
  // The registered window would answer 1 as well, so for the run without --json only this count
  // tells the refusal from a window that ran.
  EXPECT_EQ(windows, 0);
}

// debug ends with the run's outcome: a start that fails is status 1, an interrupt is 0.
TEST_F(EntryDataFolderTest, DebugEndsWithTheRunsOutcome) {
  const fs::path service_log = data_ / "MyService.log";
  const struct {
    const char* name;
    std::function<void()> plant;
    std::function<void(RunOptions&)> step;
    int status;
  } cases[] = {
      {"a folder in the log's place", [&] { fs::create_directories(service_log); }, {}, 1},
      {"a FIFO in the log's place", [&] { ASSERT_EQ(::mkfifo(service_log.c_str(), 0600), 0); }, {}, 1},
      {"run answers false", [] {},
       [](RunOptions& o) { o.steps.upgrade_db = [] { throw std::runtime_error("no database"); }; }, 1},
      {"a failure leaves run", [] {},
       [](RunOptions& o) { o.steps.harden = [] { throw std::runtime_error("no hardening"); }; }, 1},
      {"Ctrl+C before the main loop", [] {}, [](RunOptions& o) { o.supervisor.interrupt->raise(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new folder, without the lock file, logs or planted entries of the
    // one before.
    fs::remove_all(data_);
    platform::make_private_data_folder(data_);
    c.plant();
    EntryOptions options;
    // Called after the interrupt has been put into the options, which is why a step can raise it
    // before the run begins. The two steps are first replaced by empty ones; the case's own step
    // comes last so that its throwing version stays in place.
    options.adjust_run = [&](RunOptions& o) {
      o.steps.harden = [] {};
      o.steps.upgrade_db = [] {};
      if (c.step) c.step(o);
    };
    StreamsCapture streams;
    EXPECT_EQ(entry_main({"debug"}, options), c.status) << streams.out() << streams.err();
  }
}

TEST(ConsoleMainTest, ParsesOnlyHelpAndRunsTheSupervisorUntilItReturns) {
  StreamsCapture streams;
  int runs = 0;
  int adjusted = 0;
  EntryOptions entry;
  entry.adjust_run = [&](RunOptions& o) {
    ++adjusted;
    // Serves as a mark here: the fake run checks for the same millisecond to show that the
    // adjusted options reached it.
    o.supervisor.timing.start_check = std::chrono::milliseconds(1);
  };
  const auto fake_run = [&](const ShouldStop& should_stop, RunOptions o) {
    ++runs;
    EXPECT_FALSE(should_stop());
    // Ctrl+C reaches the supervisor as its interrupt, as in the debug mode.
    EXPECT_NE(o.supervisor.interrupt, nullptr);
    EXPECT_EQ(o.supervisor.timing.start_check, std::chrono::milliseconds(1));
    return true;
  };
  // The parse error returns before the options are built, so neither counter moves; the single
  // adjustment counted below belongs to the second call.
  EXPECT_EQ(console_main({"--bogus"}, entry, fake_run), 2);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(console_main({}, entry, fake_run), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(adjusted, 1);
  // The thread count itself varies with the process, so only the text before it is compared.
  EXPECT_THAT(streams.out(), HasSubstr("DEBUG: About to call run() from monitor_all\nThreads alive "));
}

// In a child of its own (the only thread there takes the signals): a sender
// that sends the same signal over and over costs the log its minute's lines.
TEST(StraySignalLines, ASenderInALoopCostsItsLinesAMinute) {
  // Only the calling thread exists in the child after a fork, so no other thread with SIGUSR1
  // unblocked can take the signal.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::block_stop_signals();
    std::mutex mutex;
    std::vector<std::string> lines;
    ignore_stray_signals_logged([&](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
    platform::StopSignalListener listener([](int) {});
    // With a limit of 20, 25 signals are sent: the last five go over the sender's budget for the
    // minute.
    const std::size_t sent = STRAY_SIGNAL_LINES_PER_MINUTE + 5;
    for (std::size_t i = 0; i < sent; ++i) {
      // Statuses from 100 up name the step that failed: 100 a signal not sent, 101 one not read in
      // time, 102 a first line with other text. _exit leaves without running the exit handlers and
      // stream flushes copied from the parent.
      if (::kill(::getpid(), SIGUSR1) != 0) ::_exit(100);
      // Read before the next, which would otherwise merge with it.
      for (int wait = 0;; ++wait) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGUSR1)) break;
        // 5000 waits of a millisecond give the listener at least five seconds for each signal.
        if (wait == 5000) ::_exit(101);
        ::usleep(1000);
      }
    }
    // A signal that is no longer pending has been read, but its line may still be on its way, so
    // the listener is stopped before the lines are counted.
    listener.stop();
    std::lock_guard lock(mutex);
    if (lines.size() != STRAY_SIGNAL_LINES_PER_MINUTE) ::_exit(static_cast<int>(std::min<std::size_t>(lines.size(), 99)));
    ::_exit(lines.front().rfind("SIGUSR1 ignored (sent by process ", 0) == 0 ? 0 : 102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The default action of SIGUSR1 ends a process; a child killed that way fails here, before its
  // status is read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "below 100: the lines written of " << STRAY_SIGNAL_LINES_PER_MINUTE + 5;
}

// debug_mode also stores false before each run, so the answer does not depend on the debug runs
// made by earlier tests.
TEST(ShouldStopTest, DebugRunsStopPredicateNeverAnswersYes) { EXPECT_FALSE(should_stop()); }

}  // namespace
}  // namespace talvenor::service
