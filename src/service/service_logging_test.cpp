/*
 * Checks the service's logging set-ups by logging through them and reading back real files in a
 * temporary folder, in-memory standard streams and watchdog lines. setup_logging hands records to
 * a queue that a listener writes out, so its tests call _shutdown_logging before they read the
 * file; init_logging and setup_plain_logging write directly and are read at once. Handlers,
 * levels, streams and environment belong to the process, so the fixture saves them before a test
 * and puts them back after it. The queue object outlives a shutdown, so tests compare it with its
 * earlier state or accept either state.
 */
#include "service/service_logging.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "platform/program_data.h"
#include "platform/std_streams.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
namespace lg = core::logging;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives an empty string for a file that can't be opened, so a missing log shows up as a failed
// comparison, not an exception. Binary mode keeps NUL and other odd bytes as they are.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ECMAScript regular expression over the whole text.
MATCHER_P(FullyMatches, pattern, std::string("matches ") + pattern) {
  // regex_match needs the pattern to cover the text to its end, and "." does not match a line feed
  // in ECMAScript, so patterns for whole lines must spell out the final \n.
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// Line feeds are dropped: "a\nb" and "a\nb\n" both give two lines, and empty text gives none. A
// test that cares about the final line feed must look at the raw text instead.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Each test gets: a temporary folder, PROGRAMDATA pointing into it (or
// whatever the test sets), in-memory standard streams, and a root logger and
// named loggers restored afterwards. Queued logging set up by a test is shut
// down at its end.
class ServiceLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "service_logging_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template is a named, writable string.
    dir_ = ::mkdtemp(tmpl.data());
    // Copied before the setenv below, because getenv's pointer may not survive a change to the
    // environment.
    if (const char* v = std::getenv("PROGRAMDATA")) old_programdata_ = v;
    ::setenv("PROGRAMDATA", dir_.c_str(), 1);
    old_out_ = platform::std_stream(platform::StdStreamName::Stdout);
    old_err_ = platform::std_stream(platform::StdStreamName::Stderr);
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, err_);
    lg::Logger& root = lg::root_logger();
    old_root_handlers_ = root.handlers();
    old_root_level_ = root.level();
    // Walks the saved vector rather than the logger's own list, which shrinks with each removal.
    for (const auto& h : old_root_handlers_) root.remove_handler(h);
    // Levels are stored in kNamed order; TearDown pairs them up again by index.
    for (const char* n : kNamed) old_named_levels_.push_back(lg::get_logger(n).level());
  }

  void TearDown() override {
    // Comes first so that records still queued are written while the test's handlers, streams and
    // folder exist.
    _shutdown_logging();
    lg::Logger& root = lg::root_logger();
    for (const auto& h : root.handlers()) {
      root.remove_handler(h);
      // Closes just what the test added: SetUp took the earlier handlers off the root, and they
      // return only after this loop.
      h->close();
    }
    for (const auto& h : old_root_handlers_) root.add_handler(h);
    root.set_level(old_root_level_);
    for (std::size_t i = 0; i < std::size(kNamed); ++i) {
      lg::get_logger(kNamed[i]).set_level(old_named_levels_[i]);
    }
    // A test's callback may capture its local variables by reference, so it must not stay
    // registered once the test body has returned.
    lg::set_error_ring_reattach(nullptr);
    platform::set_std_stream(platform::StdStreamName::Stdout, old_out_);
    platform::set_std_stream(platform::StdStreamName::Stderr, old_err_);
    // An empty optional means the variable was not set at all, which differs from set but empty,
    // hence the unset in the other branch.
    if (old_programdata_) {
      ::setenv("PROGRAMDATA", old_programdata_->c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
    // With an error code remove_all reports failure without throwing, so a folder that can't be
    // removed does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // setup_logging throws when this folder is missing, so a test that expects it to succeed calls
  // this first.
  fs::path make_log_folder() {
    fs::path folder = dir_ / "TalvenorDurer";
    fs::create_directories(folder);
    return folder;
  }

  static constexpr const char* kNamed[] = {
      "talvenor_durer.bridge_service", "talvenor_durer.bridge_update",
      "win_service.talvenor_durer.bridge_service", "win_service.talvenor_durer.bridge_update"};

  fs::path dir_;
  std::optional<std::string> old_programdata_;
  std::shared_ptr<platform::MemoryTextStream> out_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::MemoryTextStream> err_ = std::make_shared<platform::MemoryTextStream>();
  std::shared_ptr<platform::TextStream> old_out_, old_err_;
  std::vector<lg::HandlerPtr> old_root_handlers_;
  int old_root_level_ = lg::WARNING;
  std::vector<int> old_named_levels_;
};

// Stops after `n` sleeps; records what it was asked to sleep and moves the
// fake clock on by that much.
class CountingSleeper final : public core::Sleeper {
 public:
  CountingSleeper(core::FakeClock& clock, int n) : clock_(clock), left_(n) {}
  // Returning true tells the caller to stop. With n = 3 the count goes 2, 1, 0, so the third sleep
  // returns true; an n of 0 or less also stops at the first sleep.
  bool sleep_for(core::Clock::Duration d) override {
    asked.push_back(d);
    clock_.advance(d);
    return --left_ <= 0;
  }
  using core::Sleeper::sleep_for;
  std::vector<core::Clock::Duration> asked;

 private:
  // Held by reference: the clock must outlive the sleeper, and the code under test sees the time
  // move as it sleeps.
  core::FakeClock& clock_;
  int left_;
};

// Reads until read returns 0 or fails. The caller must close the write end first, or the last read
// would wait forever for more data.
std::string drain_pipe(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Must come first in this file: with the whole binary in one process, an
// earlier test may already have made the queue.
TEST_F(ServiceLoggingTest, WatchdogWritesAtOnceThenEvery30sWithQsizeNoneBeforeSetup) {
  if (log_queue()) GTEST_SKIP() << "queued logging already set up in this process";
  core::FakeClock clock;
  CountingSleeper sleeper(clock, 3);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Runs on the test's own thread and returns once the sleeper says stop. Three short lines fit in
  // the pipe's buffer, so no reader is needed meanwhile.
  _watchdog_thread(clock, sleeper, fds[1]);
  ::close(fds[1]);
  auto lines = lines_of(drain_pipe(fds[0]));
  ::close(fds[0]);
  // Three lines for three sleeps means a line is written before each sleep, the first without any
  // wait.
  ASSERT_EQ(lines.size(), 3u);
  std::regex form(R"(WATCHDOG \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: threads=(\d+) qsize=none qmax=10000 dropped=(\d+))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(std::stoul(m[1]), core::live_thread_count());
  }
  // "WATCHDOG " is 9 characters and the timestamp 19, so just the times are compared. A new
  // FakeClock stands where this one stood before its first sleep; a first line written after a
  // sleep would be 30 s later.
  EXPECT_EQ(lines[0].substr(9, 19),
            lg::watchdog_line(core::FakeClock().now(), 0, 0, 0, 0).substr(9, 19));
  EXPECT_EQ(sleeper.asked, std::vector<core::Clock::Duration>(3, std::chrono::seconds(30)));
}

TEST_F(ServiceLoggingTest, WatchdogLineShowsQueueAfterSetupAndIgnoresWriteFailure) {
  make_log_folder();
  setup_logging(lg::INFO);
  core::FakeClock clock;
  std::string line = compose_watchdog_line(clock);
  EXPECT_THAT(line, FullyMatches(
                        R"(WATCHDOG .{19}: threads=[0-9]+ qsize=[0-9]+ qmax=10000 dropped=[0-9]+\n)"));
  CountingSleeper sleeper(clock, 2);
  EXPECT_NO_THROW(_watchdog_thread(clock, sleeper, -1));  // no standard error at all
  // Reaching the second sleep shows that the failed write in the first round did not end the loop.
  EXPECT_EQ(sleeper.asked.size(), 2u);
}

TEST_F(ServiceLoggingTest, StartWatchdogRunsALoggingWatchdogThreadThatWritesToDescriptorTwoAtOnce) {
  // Descriptor 2 on a pipe while the thread starts; its first line comes at once.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Keeps the real standard error so it can be put back on descriptor 2 before the checks;
  // whatever the watchdog thread writes later then goes there and not to the closed pipe.
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], 2);
  _start_watchdog();
  std::string line;
  // The test holds the write end open, so the pipe never reports its end. The poll bounds the wait
  // for each byte to 10 s, turning a missing line into a failed match instead of a hang.
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1) line += c;
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  // Either form of qsize is accepted, since it depends on whether an earlier test in the process
  // made the queue.
  EXPECT_THAT(line, FullyMatches(R"(WATCHDOG .{19}: threads=[0-9]+ qsize=([0-9]+|none) qmax=10000 dropped=[0-9]+\n)"));
  bool registered = false;
  for (const auto& t : core::registered_threads()) registered = registered || t.name == "LoggingWatchdog";
  EXPECT_TRUE(registered);
}

// Both file set-ups rotate at 10485760 bytes and keep 5 older files: a line
// that would bring the file to the limit goes to a fresh file.
TEST_F(ServiceLoggingTest, ServiceAndEntryLogsRotateAtTenMebibytesKeepingFiveOlderFiles) {
  fs::path folder = make_log_folder();
  struct Case {
    const char* name;
    fs::path log;
    std::function<void()> set_up;
    // Queued logging must be shut down before its line is sure to be in the file; init_logging has
    // written it by the time the log call returns, so its flush is empty.
    std::function<void()> flush;
  };
  const Case cases[] = {
      {"setup_logging", folder / "MyService.log", [] { setup_logging(lg::INFO); }, [] { _shutdown_logging(); }},
      {"init_logging", dir_ / "update.log", [this] { init_logging(dir_ / "update.log", lg::DEBUG, false); }, [] {}},
  };
  constexpr std::uintmax_t kMax = 10485760;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(c.log) << "";
    }
    // Leaves 5 bytes before the limit: the file is 10485755 bytes, and the log line is far longer
    // than 5. It must be done before set_up, so that the handler opens a file that is already
    // nearly full.
    fs::resize_file(c.log, kMax - 5);  // sparse: only its size matters
    // Each older file holds its own number, so the checks below can tell which file moved where.
    for (int i = 1; i <= 5; ++i) std::ofstream(c.log.string() + "." + std::to_string(i)) << "backup " << i << "\n";
    c.set_up();
    lg::get_logger("svc.rotate").warning("rotate me");
    c.flush();

    EXPECT_LT(fs::file_size(c.log), 200u) << "the line went to a fresh file";
    auto lines = lines_of(read_file(c.log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" - svc.rotate - WARNING - rotate me"));
    // An unchanged size shows that the full log became .1 without receiving part of the new line.
    EXPECT_EQ(fs::file_size(c.log.string() + ".1"), kMax - 5);
    // Each older file moves up by one: "backup 1" is now in .2 and "backup 4" in .5, while "backup
    // 5" is gone.
    for (int i = 2; i <= 5; ++i) {
      EXPECT_EQ(read_file(c.log.string() + "." + std::to_string(i)), "backup " + std::to_string(i - 1) + "\n");
    }
    EXPECT_FALSE(fs::exists(c.log.string() + ".6")) << "the oldest file is deleted, not kept";

    lg::Logger& root = lg::root_logger();
    // Without this the second case would also log through the first case's handler.
    for (const auto& h : root.handlers()) {
      root.remove_handler(h);
      h->close();
    }
  }
}

// With PROGRAMDATA unset the log goes where the service's other files go, not beside the program.
TEST_F(ServiceLoggingTest, LogPathUsesProgramDataOrThePlatformsRoot) {
  EXPECT_EQ(service_log_path(), dir_ / "TalvenorDurer" / "MyService.log");
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(service_log_path(), fs::path("/var/lib/TalvenorDurer/MyService.log"));
}

TEST_F(ServiceLoggingTest, MissingFolderFailsAndLeavesEarlierHandlersInForce) {
  lg::Logger& root = lg::root_logger();
  auto earlier = std::make_shared<lg::CaptureHandler>();
  root.add_handler(earlier);
  root.set_level(lg::DEBUG);
  lg::get_logger(kNamed[0]).set_level(lg::ERROR);
  // Compared with its earlier value rather than with null, because a previous test in the same
  // process may have made the queue.
  auto queue_before = log_queue();
  bool listener_before = log_listener_running();

  EXPECT_THROW(setup_logging(lg::INFO), std::system_error);  // PROGRAMDATA/TalvenorDurer missing
  EXPECT_EQ(root.handlers(), std::vector<lg::HandlerPtr>{earlier});
  EXPECT_EQ(root.level(), lg::DEBUG);
  EXPECT_EQ(lg::get_logger(kNamed[0]).level(), lg::ERROR);
  EXPECT_EQ(log_queue(), queue_before);
  EXPECT_EQ(log_listener_running(), listener_before);
  // Equal handler lists alone would not show that logging still works, so a record is sent through
  // the earlier handler too.
  lg::get_logger("svc.before").info("still here");
  EXPECT_TRUE(earlier->contains("still here"));
}

TEST_F(ServiceLoggingTest, SetupTakesTheRootOverAndRoutesByLevel) {
  fs::path folder = make_log_folder();
  lg::Logger& root = lg::root_logger();
  auto entry_handler = std::make_shared<lg::CaptureHandler>();
  root.add_handler(entry_handler);
  int reattached = 0;
  auto ring = std::make_shared<lg::CaptureHandler>();
  // The callback adds its handler itself, so its place in the list shows when setup_logging calls
  // it: after installing the queue handler.
  lg::set_error_ring_reattach([&] {
    ++reattached;
    root.add_handler(ring);
  });

  setup_logging(lg::INFO);
  EXPECT_TRUE(log_listener_running());
  EXPECT_EQ(reattached, 1);
  auto handlers = root.handlers();
  ASSERT_EQ(handlers.size(), 2u);  // the queue handler, then the ring's
  EXPECT_NE(std::dynamic_pointer_cast<lg::BoundedDroppingQueueHandler>(handlers[0]), nullptr);
  EXPECT_EQ(handlers[1], ring);
  EXPECT_EQ(root.level(), lg::INFO);
  for (const char* n : kNamed) EXPECT_EQ(lg::get_logger(n).level(), lg::INFO) << n;

  // Levels are checked at two places. A logger's own level decides whether a record goes on, so
  // "debug line" passes although the root is at INFO; then each output applies its own. "trace
  // line" passes its logger but reaches neither output, and "debug line" reaches the file but not
  // the console. svc.plain has no level of its own and takes INFO from the root.
  lg::Logger& traced = lg::get_logger("svc.traced");
  traced.set_level(lg::TRACE);
  lg::Logger& debugged = lg::get_logger("svc.debugged");
  debugged.set_level(lg::DEBUG);
  traced.trace("trace line");
  debugged.debug("debug line");
  lg::get_logger("svc.plain").debug("dropped by root level");
  lg::get_logger("svc.plain").warning("warning line");
  _shutdown_logging();
  EXPECT_FALSE(log_listener_running());

  std::string file = read_file(folder / "MyService.log");
  auto file_lines = lines_of(file);
  ASSERT_EQ(file_lines.size(), 2u) << file;
  EXPECT_THAT(file_lines[0], FullyMatches(
                                 R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - svc\.debugged - DEBUG - debug line)"));
  EXPECT_THAT(file_lines[1], ::testing::EndsWith(" - svc.plain - WARNING - warning line"));
  auto console = lines_of(err_->contents());
  ASSERT_EQ(console.size(), 1u) << err_->contents();
  // Identical text shows that console and file share one line format.
  EXPECT_EQ(console[0], file_lines[1]);
  EXPECT_EQ(entry_handler->size(), 0u) << "the entry's handler no longer gets records";
  EXPECT_EQ(out_->contents(), "");

  // After shutdown records are queued but not written.
  lg::get_logger("svc.plain").error("after shutdown");
  EXPECT_EQ(read_file(folder / "MyService.log"), file);
  // The queue handler stays on the root after shutdown, so the record still enters the queue, with
  // no listener to take it out.
  EXPECT_EQ(log_queue()->size(), 1u);
  _shutdown_logging();  // no listener: nothing to do
}

TEST_F(ServiceLoggingTest, FailingErrorRingRaisesAfterTheQueueHandlerIsInPlace) {
  make_log_folder();
  lg::get_logger(kNamed[2]).set_level(lg::CRITICAL);
  lg::set_error_ring_reattach([] { throw std::runtime_error("ring unreachable"); });
  EXPECT_THROW(setup_logging(lg::DEBUG), std::runtime_error);
  auto handlers = lg::root_logger().handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_NE(std::dynamic_pointer_cast<lg::BoundedDroppingQueueHandler>(handlers[0]), nullptr);
  EXPECT_EQ(lg::root_logger().level(), lg::DEBUG);
  // The named level is still CRITICAL although the root is already DEBUG: setup_logging sets the
  // named levels after it calls the ring callback, so an exception there leaves them alone.
  EXPECT_EQ(lg::get_logger(kNamed[2]).level(), lg::CRITICAL);
}

TEST_F(ServiceLoggingTest, SecondSetupReplacesTheFirstAndWritesWhatItHeld) {
  fs::path folder = make_log_folder();
  setup_logging(lg::INFO);
  lg::get_logger("svc.twice").warning("first set");
  // The second call must write out what the first set still holds before replacing it, or "first
  // set" would be lost. Two lines in total also show that neither record was written twice.
  setup_logging(lg::WARNING);
  lg::get_logger("svc.twice").warning("second set");
  _shutdown_logging();
  auto lines = lines_of(read_file(folder / "MyService.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("first set"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("second set"));
  EXPECT_EQ(lg::root_logger().handlers().size(), 1u);
}

TEST_F(ServiceLoggingTest, QueuedRecordsWithAnyBytesReachTheFile) {
  fs::path folder = make_log_folder();
  setup_logging(lg::INFO);
  // The explicit length 5 keeps the part after the NUL, which would otherwise end the string.
  lg::get_logger("svc.bytes").warning("device name %s", std::string("B\xFFX\0Y", 5));
  _shutdown_logging();
  EXPECT_THAT(read_file(folder / "MyService.log"), HasSubstr(std::string("device name B\\udcffX\0Y\n", 23)));
}

// ---------------------------------------------------------------- init_logging

TEST_F(ServiceLoggingTest, InitLoggingPrintsTheFileAndCopiesToStandardOutput) {
  fs::path log = dir_ / "update.log";
  init_logging(log);  // DEBUG, console
  EXPECT_EQ(lg::root_logger().level(), lg::DEBUG);
  lg::get_logger("talvenor_durer.update").debug("Current version: %s", "1.0.0");
  std::string file = read_file(log);
  EXPECT_THAT(file, FullyMatches(
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - talvenor_durer\.update - DEBUG - Current version: 1\.0\.0\n)"));
  // The announcement goes to standard output alone; what follows it there must equal the file byte
  // for byte.
  EXPECT_EQ(out_->contents(), "Logging to " + log.string() + "\n" + file);
  EXPECT_EQ(err_->contents(), "");
}

TEST_F(ServiceLoggingTest, InitLoggingWithoutConsoleWritesOnlyTheLoggingToLine) {
  auto earlier = std::make_shared<lg::CaptureHandler>();
  lg::root_logger().add_handler(earlier);
  fs::path log = dir_ / "service.log";
  init_logging(log, lg::INFO, false);
  lg::get_logger("x").debug("below level");
  lg::get_logger("x").info("to the file");
  EXPECT_EQ(out_->contents(), "Logging to " + log.string() + "\n");
  EXPECT_THAT(read_file(log), ::testing::EndsWith(" - x - INFO - to the file\n"));
  // Unlike setup_logging, which takes the root over, init_logging adds its handlers to those
  // already there.
  EXPECT_TRUE(earlier->contains("to the file")) << "handlers present before stay";
}

TEST_F(ServiceLoggingTest, InitLoggingMissingFolderFailsAfterTheLineAndChangesNothing) {
  lg::root_logger().set_level(lg::ERROR);
  fs::path log = dir_ / "missing" / "update.log";
  EXPECT_THROW(init_logging(log), std::system_error);
  // The line is printed before the file is opened, so it names the path even when opening fails.
  EXPECT_EQ(out_->contents(), "Logging to " + log.string() + "\n");
  EXPECT_TRUE(lg::root_logger().handlers().empty());
  EXPECT_EQ(lg::root_logger().level(), lg::ERROR);
}

// ---------------------------------------------------------------- plain logging

TEST_F(ServiceLoggingTest, PlainLoggingOnAFreshRootWritesFileAndStandardError) {
  fs::path log = dir_ / "durer.log";
  setup_plain_logging(log);
  EXPECT_EQ(lg::root_logger().level(), lg::INFO);
  lg::get_logger("talvenor_durer").debug("not written");
  lg::get_logger("talvenor_durer").info("started");
  std::string file = read_file(log);
  EXPECT_THAT(file, ::testing::EndsWith(" - talvenor_durer - INFO - started\n"));
  EXPECT_EQ(lines_of(file).size(), 1u);
  // Console and file get the same single line; the debug record is stopped by the root's INFO.
  EXPECT_EQ(err_->contents(), file);
}

TEST_F(ServiceLoggingTest, PlainLoggingWithAHandlerAlreadyThereAddsOnlyTheConsole) {
  lg::Logger& root = lg::root_logger();
  auto earlier = std::make_shared<lg::CaptureHandler>();
  root.add_handler(earlier);
  root.set_level(lg::DEBUG);
  fs::path log = dir_ / "durer.log";
  setup_plain_logging(log, lg::WARNING);
  // With a handler already on the root the file is not even created, and the root's level stays as
  // it was.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(root.level(), lg::DEBUG);
  ASSERT_EQ(root.handlers().size(), 2u);
  // The requested level goes on the new console handler instead of the root. That is why the info
  // record below still reaches the earlier handler, which ends up with two records, but not the
  // console.
  EXPECT_EQ(root.handlers()[1]->level(), lg::WARNING);
  lg::get_logger("p").info("info only to the earlier handler");
  lg::get_logger("p").warning("warning to both");
  EXPECT_EQ(earlier->size(), 2u);
  EXPECT_THAT(err_->contents(), Not(HasSubstr("info only")));
  EXPECT_THAT(err_->contents(), ::testing::EndsWith(" - p - WARNING - warning to both\n"));
}

TEST_F(ServiceLoggingTest, PlainLoggingDefaultsToDurerLogInTheWorkingFolder) {
  fs::path old_cwd = fs::current_path();
  // The default path is relative, so the working folder is moved for the set-up. It belongs to the
  // whole process and is put back before the check and before TearDown removes the folder.
  fs::current_path(dir_);
  setup_plain_logging();
  lg::get_logger("d").info("here");
  fs::current_path(old_cwd);
  EXPECT_THAT(read_file(dir_ / "durer.log"), ::testing::EndsWith(" - d - INFO - here\n"));
}

TEST_F(ServiceLoggingTest, PlainLoggingUnopenableFileAddsNothing) {
  // ERROR differs from the INFO that a successful default set-up gives a fresh root, so a level
  // changed before the failure would be noticed.
  lg::root_logger().set_level(lg::ERROR);
  EXPECT_THROW(setup_plain_logging(dir_ / "missing" / "durer.log"), std::system_error);
  EXPECT_TRUE(lg::root_logger().handlers().empty());
  EXPECT_EQ(lg::root_logger().level(), lg::ERROR);
}

}  // namespace
}  // namespace talvenor::service
