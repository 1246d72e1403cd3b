#include "service/service_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/logging.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Captures the standard streams of the platform layer (print_stdout and
// print_stderr) and restores them afterwards.
class StreamsCapture {
 public:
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
    EXPECT_EQ(entry_main({"--settings", "--json"}), 2);
    EXPECT_EQ(streams.err(), "--settings unavailable: the settings window is not part of this build\n");
    EXPECT_EQ(streams.out(), "");  // no version banner for the windows
  }
  Args received;
  set_enrollment_window_entry([&](const Args& forward) {
    received = forward;
    return 7;
  });
  EXPECT_EQ(entry_main({"--settings", "--show-enrollment", "--json"}), 7);
  EXPECT_THAT(received, ElementsAre("--settings", "--json"));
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

  EXPECT_EQ(std::get<int>(parse_update_args({"--help"})), 0);
  EXPECT_EQ(std::get<int>(parse_update_args({"--wait", "soon"})), 2);
  EXPECT_EQ(std::get<int>(parse_update_args({"--bogus"})), 2);
  EXPECT_EQ(std::get<int>(parse_update_args({"stray"})), 2);
}

class EntryUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = fs::path(::testing::TempDir()) / ("talvenor_update_" + std::to_string(::getpid()) + ".log");
    before_ = core::logging::root_logger().handlers();
    old_level_ = core::logging::root_logger().level();
  }
  void TearDown() override {
    // init_logging adds handlers to the root logger: take them away again.
    auto& root = core::logging::root_logger();
    for (const auto& h : root.handlers()) {
      if (std::find(before_.begin(), before_.end(), h) == before_.end()) {
        root.remove_handler(h);
        h->close();
      }
    }
    root.set_level(old_level_);
    set_manual_update({});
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
  EXPECT_THAT(got, ElementsAre(5, 10));
  set_manual_update([](int, int) { return true; });
  EXPECT_EQ(entry_main({"Update", "--log", log_.string()}), 0);
  EXPECT_EQ(entry_main({"update", "--wait", "x"}), 2);
}

// Which runs take the data folder, and root's runs with a folder the unit's account owns.
class EntryDataFolderTest : public EntryUpdateTest {
 protected:
  testing::TempDir dir_{"entry-data"};
  testing::ScopedEnv programdata_{"PROGRAMDATA", dir_.path().string()};
  fs::path data_ = dir_.path() / "TalvenorDurer";
};

TEST_F(EntryDataFolderTest, TheServiceCommandLineLeavesTheDataFolderAlone) {
  StreamsCapture streams;
  EXPECT_EQ(entry_main({"--bogus"}), 1);
  EXPECT_THAT(streams.out(), HasSubstr("TalvenorDurerService v1.0."));
  EXPECT_FALSE(fs::exists(data_)) << "the command line made the data folder";
}

TEST_F(EntryDataFolderTest, RootLeavesTheUnitsAccountsFolderAloneAndNamesTheCommandToUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's runs only";
  fs::create_directories(data_);
  ASSERT_EQ(::chown(data_.c_str(), 65534, 65534), 0);
  int windows = 0;
  set_settings_window_entry([&](const Args&) { return ++windows, 0; });
  for (const Args& args : {Args{"--settings", "--import", "my file.json"}, Args{"debug"}, Args{"update"}}) {
    SCOPED_TRACE(args[0]);
    StreamsCapture streams;
    EXPECT_EQ(entry_main(args), 1);
    EXPECT_THAT(streams.err(), HasSubstr("The data folder " + data_.string() + " belongs to nobody (uid 65534)"));
    std::string command = "\n  sudo -u nobody " + platform::executable_path().string();
    for (const auto& a : args) command += " " + (a == "my file.json" ? "'my file.json'" : a);
    EXPECT_THAT(streams.err(), HasSubstr(command + "\n"));
  }
  set_settings_window_entry({});
  EXPECT_EQ(windows, 0);
  EXPECT_TRUE(fs::is_empty(data_));
  // Root's own folder, and no folder yet, are root's to use.
  ASSERT_EQ(::chown(data_.c_str(), 0, 0), 0);
  EXPECT_EQ(account_data_folder_refusal({"debug"}), std::nullopt);
  fs::remove(data_);
  EXPECT_EQ(account_data_folder_refusal({"debug"}), std::nullopt);
}

TEST(ConsoleMainTest, ParsesOnlyHelpAndRunsTheSupervisorUntilItReturns) {
  StreamsCapture streams;
  int runs = 0;
  int adjusted = 0;
  EntryOptions entry;
  entry.adjust_run = [&](RunOptions& o) {
    ++adjusted;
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
  EXPECT_EQ(console_main({"--bogus"}, entry, fake_run), 2);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(console_main({}, entry, fake_run), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(adjusted, 1);
  EXPECT_THAT(streams.out(), HasSubstr("DEBUG: About to call run() from monitor_all\nThreads alive "));
}

TEST(ShouldStopTest, DebugRunsStopPredicateNeverAnswersYes) { EXPECT_FALSE(should_stop()); }

}  // namespace
}  // namespace talvenor::service
