/*
 * Exercises the logging system from logger tree to file: levels and propagation, message
 * rendering, the formatter, the stream, file and rotating handlers, the bounded queue with its
 * listener thread, and a few hooks. A test either logs through a named logger into a capturing
 * handler, or builds a record by hand and passes it to one handler, then compares text, file
 * contents or counts. Loggers, the umask, the standard streams and the hook belong to the whole
 * process, so tests that change them use names of their own or put the old state back.
 */
#include "core/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/logging_fake.h"
#include "core/stacktrace.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::core::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::string_literals;

// Binary mode keeps every byte as written, embedded NULs included. A file that cannot be opened
// reads as an empty string, so a missing file shows up as a text mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using talvenor::testing::TempDir;

using Fd2Capture = talvenor::testing::FdCapture;  // standard error while alive

// Local wall time of a date, independent of the machine's time zone.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s,
                                                 int ms) {
  // The calendar fields need the offsets tm expects: years count from 1900 and months from 0, so
  // 2026 and 12 become 126 and 11.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // or 1 could shift the hour on some machines.
  tm.tm_isdst = -1;
  // The last argument counts microseconds, not milliseconds: 123999 lands 123.999 ms after the
  // second. The tests need this finer unit to show that the remainder is cut off.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(ms);
}

// Builds a record without a logger, so handlers can be driven directly. File, line, thread and
// exception fields keep their defaults. The level's number and its name are separate fields, and a
// test that changes one afterwards must change the other too.
Record make_record(std::string name, int level, std::string message) {
  Record r;
  r.name = std::move(name);
  r.level = level;
  r.levelname = level_name(level);
  r.message = std::move(message);
  r.created = std::chrono::system_clock::now();
  return r;
}

// A logger of its own per test that does not pass records to the root.
Logger& isolated_logger(std::string_view name) {
  // The same name gives the same logger for the life of the process, so propagation stays off
  // after the test ends. A name shared by two tests would also share handlers and level.
  Logger& l = get_logger(name);
  l.set_propagate(false);
  return l;
}

// ---------------------------------------------------------------- levels

TEST(LoggingLevels, NamesAndNumbers) {
  // 7 and 35 lie between the named levels and show what a number without a name turns into.
  struct Case {
    int level;
    const char* name;
  } cases[] = {{0, "NOTSET"},  {5, "TRACE"},  {10, "DEBUG"}, {20, "INFO"},     {30, "WARNING"},
               {40, "ERROR"},  {50, "CRITICAL"}, {7, "Level 7"}, {35, "Level 35"}};
  for (const auto& c : cases) EXPECT_EQ(level_name(c.level), c.name);
  EXPECT_EQ(level_from_name("TRACE"), TRACE);
  EXPECT_EQ(level_from_name("WARNING"), WARNING);
  // The lookup is case-sensitive and reports an unknown name as an empty optional instead of
  // picking some level.
  EXPECT_EQ(level_from_name("info"), std::nullopt);
}

TEST(LoggingLevels, LoggerNamesListEveryMadeLoggerWithItsAncestorsButNotTheRoot) {
  // This one call makes three loggers: the leaf, names_probe.b and names_probe.
  get_logger("names_probe.b.c");
  get_logger("names_probe.a");
  const std::vector<std::string> names = logger_names();
  // Other tests in the same process make loggers as well, so only names with this prefix are
  // compared exactly.
  std::vector<std::string> probe;
  for (const std::string& n : names)
    if (n.rfind("names_probe", 0) == 0) probe.push_back(n);
  // Ancestors made on the way count too; the order is by name.
  EXPECT_EQ(probe, (std::vector<std::string>{"names_probe", "names_probe.a", "names_probe.b", "names_probe.b.c"}));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "root"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ""), 0);
}

TEST(LoggingLevels, RootStartsAtWarningAndChildrenInherit) {
  // Both the empty name and "root" lead to the one root object, which is why neither may appear in
  // the list of names.
  EXPECT_EQ(&get_logger(""), &root_logger());
  EXPECT_EQ(&get_logger("root"), &root_logger());
  Logger& leaf = get_logger("inherit.middle.leaf");
  Logger& middle = get_logger("inherit.middle");
  Logger& top = get_logger("inherit");
  EXPECT_EQ(leaf.parent(), &middle);
  EXPECT_EQ(middle.parent(), &top);
  EXPECT_EQ(top.parent(), &root_logger());
  EXPECT_EQ(leaf.name(), "inherit.middle.leaf");

  // Loggers live for the process: a repeated run starts from no levels of their own.
  for (Logger* l : {&leaf, &middle, &top}) l->set_level(NOTSET);
  // Leaf and middle have no level of their own here, so the search climbs two steps and takes
  // DEBUG from the top.
  top.set_level(DEBUG);
  EXPECT_EQ(leaf.effective_level(), DEBUG);
  EXPECT_TRUE(leaf.enabled_for(DEBUG));
  EXPECT_FALSE(leaf.enabled_for(TRACE));
  // The nearest ancestor with a level wins: middle's ERROR now hides the DEBUG above it.
  middle.set_level(ERROR);
  EXPECT_EQ(leaf.effective_level(), ERROR);
  // A level of its own ends the search at the leaf, even when it is lower than its parent's.
  leaf.set_level(TRACE);
  EXPECT_TRUE(leaf.enabled_for(TRACE));
  EXPECT_FALSE(middle.enabled_for(WARNING));
  for (Logger* l : {&leaf, &middle, &top}) l->set_level(NOTSET);
}

// ---------------------------------------------------------------- propagation

TEST(LoggingPropagation, RecordReachesAncestorsHandlersByTheirLevels) {
  // Each row sends one record into the leaf and says which of the three capturing handlers must
  // receive it.
  struct Case {
    const char* what;
    int leaf_level;  // level of "prop.a.b"; "prop.a" is INFO
    int record_level;
    int mid_handler_level;
    bool leaf_propagates;
    bool want_leaf, want_mid, want_top;
  } cases[] = {
      {"debug passes leaf at DEBUG, mid handler at NOTSET", DEBUG, DEBUG, NOTSET, true, true, true, true},
      {"leaf NOTSET inherits INFO from prop.a: debug dropped", NOTSET, DEBUG, NOTSET, true, false, false, false},
      {"handler level filters only its own handler", DEBUG, DEBUG, WARNING, true, true, false, true},
      {"propagate off stops at the leaf", DEBUG, ERROR, NOTSET, false, true, false, false},
      {"ancestor logger levels do not filter propagated records", TRACE, TRACE, NOTSET, true, true, true, true},
  };
  Logger& top = get_logger("prop");
  Logger& mid = get_logger("prop.a");
  Logger& leaf = get_logger("prop.a.b");
  top.set_propagate(false);  // keep the root out of it
  // With CRITICAL here, a DEBUG record that still arrives at h_top proves that only the level of
  // the logger that was called is checked, not those of the ancestors it passes.
  top.set_level(CRITICAL);
  mid.set_level(INFO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh handlers for each row keep the sizes at 0 or 1; they are taken off again below because
    // the three loggers are shared by all rows.
    auto h_top = std::make_shared<CaptureHandler>();
    auto h_mid = std::make_shared<CaptureHandler>();
    auto h_leaf = std::make_shared<CaptureHandler>();
    h_mid->set_level(c.mid_handler_level);
    top.add_handler(h_top);
    mid.add_handler(h_mid);
    leaf.add_handler(h_leaf);
    leaf.set_level(c.leaf_level);
    leaf.set_propagate(c.leaf_propagates);
    // The level check happens once, at the leaf. In the second row the leaf is NOTSET and takes
    // INFO (20) from prop.a, so a DEBUG record (10) is dropped before it meets a handler.
    leaf.log(c.record_level, "x");
    EXPECT_EQ(h_leaf->size(), c.want_leaf ? 1u : 0u);
    EXPECT_EQ(h_mid->size(), c.want_mid ? 1u : 0u);
    EXPECT_EQ(h_top->size(), c.want_top ? 1u : 0u);
    top.remove_handler(h_top);
    mid.remove_handler(h_mid);
    leaf.remove_handler(h_leaf);
  }
  leaf.set_propagate(true);
}

TEST(LoggingPropagation, HandlerAddedTwiceIsKeptOnce) {
  Logger& l = isolated_logger("twice");
  l.set_level(INFO);
  auto h = std::make_shared<CaptureHandler>();
  l.add_handler(h);
  // The second call passes the same object. Were it kept twice, the single record below would be
  // captured twice.
  l.add_handler(h);
  l.info("once");
  EXPECT_EQ(h->size(), 1u);
  l.clear_handlers();
  EXPECT_TRUE(l.handlers().empty());
}

TEST(LoggingPropagation, HandlerChangesReachThreadsThatLoggedBefore) {
  Logger& l = isolated_logger("cache.threads");
  l.set_level(INFO);
  auto first = std::make_shared<CaptureHandler>();
  auto second = std::make_shared<CaptureHandler>();
  l.add_handler(first);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  // The worker logs, waits, and logs again, while the main thread swaps the handlers in the pause.
  // step moves the turn: 1 means the worker has logged once, 2 means the swap is done.
  std::thread t([&] {
    l.info("one");  // this thread now holds the handler list
    {
      std::unique_lock lock(mu);
      step = 1;
      cv.notify_all();
      // The predicate covers both spurious wakeups and a step that changed before the wait began.
      cv.wait(lock, [&] { return step == 2; });
    }
    l.info("two");
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
    // The worker is parked in its wait here, so the swap falls strictly between its two records
    // and the outcome does not depend on timing.
    l.remove_handler(first);
    l.add_handler(second);
    step = 2;
    cv.notify_all();
  }
  t.join();
  EXPECT_THAT(first->messages(), ElementsAre("one"));
  EXPECT_THAT(second->messages(), ElementsAre("two"));
  l.clear_handlers();
}

TEST(LoggingPropagation, HandlerThatLogsAndChangesHandlersIsSafe) {
  Logger& outer = isolated_logger("cache.reentry.outer");
  Logger& inner = isolated_logger("cache.reentry.inner");
  outer.set_level(INFO);
  inner.set_level(INFO);
  auto inner_capture = std::make_shared<CaptureHandler>();
  inner.add_handler(inner_capture);
  // A handler that calls back into logging from inside emit. It writes to a different logger,
  // because its own handler list is the one being emptied. Plain pointers are enough as loggers
  // live for the process.
  struct Relay : Handler {
    Logger* inner;
    Logger* outer;
    void emit(const Record& r) override {
      // Replaces the outer logger's handlers while they are being walked.
      outer->clear_handlers();
      inner->info("relayed %s", r.message);
    }
  };
  auto relay = std::make_shared<Relay>();
  relay->inner = &inner;
  relay->outer = &outer;
  auto after = std::make_shared<CaptureHandler>();
  outer.add_handler(relay);
  outer.add_handler(after);
  // The relay runs first and clears the list, yet the handler behind it must still receive this
  // record.
  outer.info("hello");
  EXPECT_THAT(inner_capture->messages(), ElementsAre("relayed hello"));
  EXPECT_EQ(after->size(), 1u) << "the walk in progress finishes over the list it started with";
  // The next record starts from the emptied list, so the count stays at 1.
  outer.info("again");
  EXPECT_EQ(after->size(), 1u);
  inner.clear_handlers();
}

TEST(LoggingPropagation, WarningWithNoHandlerAnywhereGoesToStandardError) {
  // The stream is process-wide state: it is remembered here and put back before the check.
  auto old = platform::std_stream(platform::StdStreamName::Stderr);
  auto mem = std::make_shared<platform::MemoryTextStream>();
  platform::set_std_stream(platform::StdStreamName::Stderr, mem);
  // Propagation must be off, or a handler on the root would count as one found and the fallback
  // would not run.
  Logger& l = isolated_logger("nohandlers");
  l.set_level(DEBUG);
  // The logger itself accepts INFO at this level, so its absence from the output shows that the
  // fallback has a WARNING threshold of its own.
  l.info("not shown");
  l.warning("disk %s is full", "C:");
  platform::set_std_stream(platform::StdStreamName::Stderr, old);
  EXPECT_EQ(mem->contents(), "disk C: is full\n");
}

// ---------------------------------------------------------------- messages

TEST(LoggingMessages, RenderedWhenMadeAndOnlyWhenEnabled) {
  // An argument that counts how often it is turned into a value. The count tells whether a log
  // call touched its arguments, which the captured text alone could not show for a dropped record.
  struct Counting {
    int* conversions;
    operator pytext::PyValue() const {  // NOLINT
      ++*conversions;
      return pytext::PyValue("value");
    }
  };
  int conversions = 0;
  Logger& l = isolated_logger("render.enabled");
  ScopedCapture cap("render.enabled", INFO);
  // TRACE (5) and DEBUG (10) are below the INFO (20) set by the capture, so neither call may
  // convert its argument.
  l.trace("t %s", Counting{&conversions});
  l.debug("d %s", Counting{&conversions});
  EXPECT_EQ(conversions, 0);
  EXPECT_EQ(cap.handler().size(), 0u);
  // Lowering the level by hand is fine inside the capture's lifetime; its destructor puts back the
  // level from before it was made.
  l.set_level(TRACE);
  l.trace("t %s", Counting{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_THAT(cap.messages(), ElementsAre("t value"));
  EXPECT_EQ(cap.records()[0].levelname, "TRACE");
}

TEST(LoggingMessages, PercentFormsAndCallSite) {
  Logger& l = isolated_logger("render.forms");
  ScopedCapture cap("render.forms", TRACE);
  l.info("100%");                                    // no args: text as it stands
  l.info("%s=%r n=%d f=%.1f", "k", "v", 42, 2.25);  // half-even: 2.2
  // A single dictionary argument serves as the source for named fields, as in Python's % operator.
  l.info("%(a)s", pytext::PyValue(pytext::PyDict{{"a", 1}}));
  // This must stay directly below the log call: the subtraction yields that call's line number,
  // and a line put between them would break the check.
  const unsigned line = __LINE__ - 1;
  EXPECT_THAT(cap.messages(), ElementsAre("100%", "k='v' n=42 f=2.2", "1"));
  auto r = cap.records()[2];
  EXPECT_EQ(r.line, line);
  EXPECT_THAT(std::string(r.file), HasSubstr("logging_test.cpp"));
  // The record holds the kernel's thread id, the number that tools such as top show, not a
  // std::thread::id.
  EXPECT_EQ(r.thread, ::gettid());
}

TEST(LoggingMessages, FormatErrorKeepsTheRecordWithRawTextAndArgs) {
  Logger& l = isolated_logger("render.bad");
  ScopedCapture cap("render.bad", TRACE);
  // The three calls cover the ways arguments can fail to fit: a wrong type, too few, and too many.
  // None may throw, since a bad log line must not take down the code that logs.
  EXPECT_NO_THROW(l.info("%d items", "abc"));
  EXPECT_NO_THROW(l.warning("%s and %s", 1));
  EXPECT_NO_THROW(l.error("no field", 1));
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_THAT(m[0], HasSubstr("%d items (logging error: TypeError: "));
  EXPECT_THAT(m[0], HasSubstr("args: ('abc',))"));
  EXPECT_THAT(m[1], HasSubstr("%s and %s (logging error: TypeError: not enough arguments"));
  EXPECT_THAT(m[2], HasSubstr("no field (logging error: TypeError: not all arguments converted"));
}

TEST(LoggingMessages, ExceptionAppendsTypeTextAndStack) {
  Logger& l = isolated_logger("render.exc");
  ScopedCapture cap("render.exc", TRACE);
  try {
    throw std::runtime_error("certificate expired");
  } catch (...) {
    // Called inside the catch block because the exception is not passed in: the logger picks up
    // the one currently being handled.
    l.exception("renewal of %s failed", "device");
  }
  // With no exception being handled the record is still made at ERROR, only with empty exception
  // text.
  l.exception("outside a handler");
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, ERROR);
  EXPECT_EQ(recs[0].message, "renewal of device failed");
  EXPECT_EQ(recs[0].exc_type, "std::runtime_error");
  EXPECT_EQ(recs[0].exc_message, "certificate expired");
  std::string line = Formatter("%(levelname)s %(message)s").format(recs[0]);
  EXPECT_THAT(line, ::testing::StartsWith("ERROR renewal of device failed\nStack (most recent call first):\n"));
  EXPECT_THAT(line, ::testing::EndsWith("\nstd::runtime_error: certificate expired"));
  EXPECT_TRUE(recs[1].exc_text.empty());
  // The handling site is named without reading the line tables (kept for the process's life).
  EXPECT_THAT(recs[0].exc_text, HasSubstr("LoggingMessages_ExceptionAppendsTypeTextAndStack_Test::TestBody()"));
  // The counter is read after the first exception was logged, and the second one must not move it.
  // Function names in the stack therefore come without any line table lookup.
  const std::size_t lookups = line_table_lookups();
  try {
    throw std::runtime_error("bind failed");
  } catch (...) {
    l.exception("server error");
  }
  EXPECT_EQ(line_table_lookups(), lookups);
  EXPECT_THAT(cap.records().back().exc_text, HasSubstr("TestBody()"));

  try {
    // An int has no what() to ask, so the text falls back to a fixed phrase while the stack is
    // still recorded.
    throw 42;
  } catch (...) {
    l.log_exception(WARNING, "odd");
  }
  EXPECT_EQ(cap.records().back().level, WARNING);
  EXPECT_THAT(cap.records().back().exc_text, ::testing::EndsWith("\nunknown exception"));
}

// ---------------------------------------------------------------- formatter

TEST(LoggingFormatter, LineFormatWithLocalTimeAndTruncatedMilliseconds) {
  Record r = make_record("talvenor_durer.bridge_service", INFO, "bridge up");
  // Rounding would give 124 here; the expected 123 shows that the remainder is dropped.
  r.created = local_time(2026, 12, 16, 17, 31, 32, 123999);  // 123.999 ms
  EXPECT_EQ(Formatter().format(r),
            "2026-12-16 17:31:32,123 - talvenor_durer.bridge_service - INFO - bridge up");
  // 7000 microseconds are 7 ms, which must be padded to three digits.
  r.created = local_time(2026, 1, 2, 3, 4, 5, 7000);
  EXPECT_EQ(Formatter::format_time(r.created), "2026-01-02 03:04:05,007");
  // The format below names only the message, yet the exception text still follows on a new line:
  // it is appended whatever the format says.
  r.exc_text = "Stack:\nValueError: x";
  EXPECT_EQ(Formatter("%(message)s").format(r), "bridge up\nStack:\nValueError: x");
}

TEST(LoggingFormatter, OtherFormatsOfTheSystem) {
  Record r = make_record("badgelink.time_service", WARNING, "skew");
  r.created = local_time(2026, 12, 16, 17, 31, 32, 5000);
  // A width with a minus pads on the right and one without pads on the left: "%(levelno)5d" turns
  // 30 into three spaces and the number. WARNING already fills its seven columns, so INFO is tried
  // separately below.
  struct Case {
    const char* fmt;
    const char* want;
  } cases[] = {
      {"%(asctime)s %(levelname)-7s %(name)s: %(message)s",
       "2026-12-16 17:31:32,005 WARNING badgelink.time_service: skew"},
      {"%(levelname)-7s|%(levelno)d|%(levelno)5d|%%", "WARNING|30|   30|%"},
      {"%(asctime)s %(levelname)s %(name)s \xE2\x80\x94 %(message)s",
       "2026-12-16 17:31:32,005 WARNING badgelink.time_service \xE2\x80\x94 skew"},
  };
  for (const auto& c : cases) EXPECT_EQ(Formatter(c.fmt).format(r), c.want) << c.fmt;
  r.level = INFO;
  r.levelname = "INFO";
  EXPECT_EQ(Formatter("%(levelname)-7s:").format(r), "INFO   :");
  // In turn: an unknown field, no conversion letter, a number conversion for a text field, a stray
  // percent sign and an unclosed parenthesis. All fail when the formatter is built, so a bad
  // format shows up at setup and not at the first record.
  for (const char* bad : {"%(nope)s", "%(name)", "%(name)d", "50% done", "%(name"}) {
    EXPECT_THROW(Formatter{bad}, std::invalid_argument) << bad;
  }
}

// ---------------------------------------------------------------- handlers

TEST(LoggingHandlers, StreamHandlerWritesLinesAndEscapesInvalidUtf8) {
  auto mem = std::make_shared<platform::MemoryTextStream>();
  StreamHandler h(mem);
  h.set_formatter(std::make_shared<Formatter>("%(levelname)s %(message)s"));
  h.set_level(INFO);
  h.handle(make_record("x", DEBUG, "hidden"));
  h.handle(make_record("x", INFO, "caf\xC3\xA9 ok"));
  h.handle(make_record("x", ERROR, "bad \xFF\x80 bytes\0nul"s));
  EXPECT_EQ(mem->contents(), "INFO caf\xC3\xA9 ok\nERROR bad \\udcff\\udc80 bytes\0nul\n"s);
}

TEST(LoggingHandlers, FileHandlerAppendsUtf8AndFailsOnMissingFolder) {
  TempDir dir;
  fs::path p = dir.path() / "durer.log";
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // handler opens the file.
    std::ofstream(p) << "earlier\n";
    FileHandler h(p);
    h.handle(make_record("a", INFO, "one"));
    // 0xC3 announces a two-byte character, but "(" cannot continue it. Only the first byte is
    // escaped and "(x" stays as it is.
    h.handle(make_record("a", INFO, "two \xC3(x"));
  }
  EXPECT_EQ(read_file(p), "earlier\none\ntwo \\udcc3(x\n");
  // The folder is not created on demand, and the failure surfaces in the constructor, not at the
  // first record.
  EXPECT_THROW(FileHandler(dir.path() / "missing" / "x.log"), std::system_error);
}

TEST(LoggingHandlers, LogFilesAreCreatedForTheirOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // With a mask of 0 nothing is filtered out, so the 0600 found below must come from the mode the
  // handlers ask for.
  const mode_t old_mask = ::umask(0);
  struct stat plain{}, rotated{}, rolled{};
  {
    FileHandler h(dir.path() / "plain.log");
    RotatingFileHandler r(dir.path() / "rotating.log", 10, 2);
    // The line is 22 bytes with its line feed and goes whole into the empty file, past the limit
    // of 10. The next one then forces a rotation, so the check covers both a renamed file and one
    // opened after a rollover.
    r.handle(make_record("a", INFO, "a line past ten bytes"));
    r.handle(make_record("a", INFO, "and another"));
  }
  ::umask(old_mask);
  ASSERT_EQ(::stat((dir.path() / "plain.log").c_str(), &plain), 0);
  ASSERT_EQ(::stat((dir.path() / "rotating.log").c_str(), &rotated), 0);
  ASSERT_EQ(::stat((dir.path() / "rotating.log.1").c_str(), &rolled), 0);
  // The mask 07777 includes the set-id and sticky bits, so those must be clear as well.
  EXPECT_EQ(plain.st_mode & 07777, 0600u);
  EXPECT_EQ(rotated.st_mode & 07777, 0600u);
  EXPECT_EQ(rolled.st_mode & 07777, 0600u);
}

TEST(LoggingHandlers, HandlerFailureIsReportedOnStandardErrorNotThrown) {
  struct Failing : Handler {
    void emit(const Record&) override { throw std::runtime_error("No space left on device"); }
  };
  Failing h;
  std::string err;
  {
    // The report goes straight to descriptor 2, so the descriptor is captured and not a stream
    // object.
    Fd2Capture cap;
    EXPECT_NO_THROW(h.handle(make_record("talvenor_durer.x", INFO, "hello")));
    err = cap.text();
  }
  EXPECT_EQ(err, "--- Logging error ---\nNo space left on device\nLogger: talvenor_durer.x\n"
                 "Message: 'hello'\n");
}

// A log whose file fills up and empties again: its descriptor is swapped for
// /dev/full's, then for the file's own again.
template <class Base>
struct FillableLog : Base {
  using Base::Base;
  // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without filling
  // one.
  void fill() { swap_in(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }
  // There is no O_CREAT, so the log must already exist. The path is reached through this-> because
  // the base is a template parameter and its members are not found by plain name.
  void free() { swap_in(::open(this->path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); }
  void swap_in(int fd) {
    ASSERT_GE(fd, 0);
    // dup2 replaces what the descriptor refers to but keeps its number. The handler goes on using
    // fd_ unaware of the swap, and the extra descriptor can be closed.
    ASSERT_GE(::dup2(fd, this->fd_), 0);
    ::close(fd);
  }
};

// The script for both file handlers: one good line, an outage of 40 records, recovery, then a
// second outage of 2. It checks standard error at each stage and the file's whole content at the
// end.
template <class Log>
void expect_one_report_then_a_count(Log& log, const fs::path& p) {
  const std::string failure = "cannot write log file '" + p.string() + "': No space left on device";
  // Returns what reached standard error while n records were lost. However large n is, only the
  // first loss, "lost 0", may be reported.
  const auto lost = [&](int n) {
    Fd2Capture cap;
    log.fill();
    for (int i = 0; i < n; ++i) log.handle(make_record("talvenor_durer.x", INFO, "lost " + std::to_string(i)));
    return cap.text();
  };
  // Two lines are written after the recovery. Only the first may bring the message with the count;
  // a second message would mean that the count was not reset.
  const auto written = [&](const char* line) {
    Fd2Capture cap;
    log.free();
    log.handle(make_record("a", INFO, line));
    log.handle(make_record("a", INFO, std::string(line) + " too"));
    return cap.text();
  };
  const std::string report = "--- Logging error ---\n" + failure +
                             "; the lines it cannot take are counted until it takes one again\n"
                             "Logger: talvenor_durer.x\nMessage: 'lost 0'\n";
  log.handle(make_record("a", INFO, "before"));
  EXPECT_EQ(lost(40), report);
  EXPECT_EQ(written("after"), "Logging to '" + p.string() + "' works again; 40 records could not be written\n");
  // Each time the disk fills is its own report.
  EXPECT_EQ(lost(2), report);
  EXPECT_EQ(written("again"), "Logging to '" + p.string() + "' works again; 2 records could not be written\n");
  // In the file, each count stands at the place of the gap, ahead of the first line that got
  // through again.
  EXPECT_EQ(read_file(p), "before\n40 records could not be written to this log (" + failure + ")\nafter\nafter too\n"
                          "2 records could not be written to this log (" + failure + ")\nagain\nagain too\n");
}

TEST(LoggingHandlers, AFileThatCannotWriteSaysSoOnceCountsAndSaysTheCountWhenItWritesAgain) {
  {
    TempDir dir;
    FillableLog<FileHandler> log(dir.path() / "durer_v2.log");
    expect_one_report_then_a_count(log, dir.path() / "durer_v2.log");
  }
  {
    TempDir dir;
    // The limit is 1,048,576 bytes, far above what the test writes, so no rotation interferes with
    // the expected content.
    FillableLog<RotatingFileHandler> log(dir.path() / "MyService.log", 1 << 20, 2);
    expect_one_report_then_a_count(log, dir.path() / "MyService.log");
  }
}

// A line the disk takes only part of (here a file-size limit, as a nearly full disk does) is
// taken back, so the count's line, when a line gets through again, starts a line of its own.
TEST(LoggingHandlers, ALineCutShortByAFullDiskIsTakenBackBeforeTheCountLine) {
  TempDir dir;
  const fs::path p = dir.path() / "MyService.log";
  // A file-size limit applies to the whole process, so it is set in a child and the test runner
  // keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    // The child cannot report through the test framework, so its exit code says which step failed:
    // 2 for setting the limit, 3 for lifting it.
    int code = 0;
    {
      // Takes in the failure report and the recovery message, which would otherwise land in the
      // test run's output.
      Fd2Capture quiet;
      RotatingFileHandler log(p, 1 << 20, 2);
      log.handle(make_record("a", INFO, "before"));
      // "before" and its line feed take 7 bytes, so the limit is 12: the next line gets 5 bytes
      // in, then fails, and the file must shrink back to 7. The hard limit stays unlimited,
      // because a process without privileges could not raise it again.
      rlimit tight{static_cast<rlim_t>(fs::file_size(p) + 5), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) code = 2;
      log.handle(make_record("a", INFO, "a line longer than five bytes"));
      rlimit open{RLIM_INFINITY, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &open) != 0) code = 3;
      log.handle(make_record("a", INFO, "after"));
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(p), "before\n1 records could not be written to this log (cannot write log file '" + p.string() +
                              "': File too large)\nafter\n");
}

TEST(LoggingRotation, RotatesWhenSizePlusLineReachesTheLimit) {
  TempDir dir;
  fs::path p = dir.path() / "MyService.log";
  RotatingFileHandler h(p, 100, 5);  // formatter "%(message)s": a line is message + "\n"
  // Writes a line of exactly this many bytes, line feed included. The argument must be at least 1;
  // 0 would wrap around to a huge length.
  auto line = [&](std::size_t bytes) { h.handle(make_record("r", INFO, std::string(bytes - 1, 'a'))); };
  line(50);  // 0 + 50
  line(49);  // 50 + 49 = 99 < 100: same file
  EXPECT_EQ(fs::file_size(p), 99u);
  EXPECT_FALSE(fs::exists(dir.path() / "MyService.log.1"));
  line(1);  // 99 + 1 = 100: rotate first
  EXPECT_EQ(fs::file_size(p), 1u);
  EXPECT_EQ(fs::file_size(dir.path() / "MyService.log.1"), 99u);
  line(98);  // 1 + 98 = 99
  EXPECT_EQ(fs::file_size(p), 99u);
  EXPECT_FALSE(fs::exists(dir.path() / "MyService.log.2"));
}

TEST(LoggingRotation, EmptyFileIsNeverRotatedForAnOversizedLine) {
  TempDir dir;
  fs::path p = dir.path() / "big.log";
  RotatingFileHandler h(p, 10, 5);
  // 30 characters and a line feed make 31 bytes, over the limit of 10, but rotating an empty file
  // would only waste a backup slot.
  h.handle(make_record("r", INFO, std::string(30, 'x')));
  EXPECT_EQ(fs::file_size(p), 31u);
  EXPECT_FALSE(fs::exists(dir.path() / "big.log.1"));
  // Now the file holds 31 bytes, so even a 2-byte line moves it away first.
  h.handle(make_record("r", INFO, "y"));
  EXPECT_EQ(read_file(p), "y\n");
  EXPECT_EQ(fs::file_size(dir.path() / "big.log.1"), 31u);
}

TEST(LoggingRotation, SixthRotationDeletesTheOldestBackup) {
  TempDir dir;
  fs::path p = dir.path() / "MyService.log";
  RotatingFileHandler h(p, 10, 5);
  // 6 + 6 = 12 reaches the limit of 10, so every line after the first rotates: seven lines make
  // six rotations. With five backups kept, line0 is the one that goes.
  for (int i = 0; i <= 6; ++i) h.handle(make_record("r", INFO, "line" + std::to_string(i)));  // 6 bytes each
  EXPECT_EQ(read_file(p), "line6\n");
  for (int n = 1; n <= 5; ++n) {
    // Higher numbers are older: backup 1 holds line5 and backup 5 holds line1.
    EXPECT_EQ(read_file(dir.path() / ("MyService.log." + std::to_string(n))),
              "line" + std::to_string(6 - n) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "MyService.log.6"));
  // Six entries are the current file and its five backups, so no stray file is left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 6);
}

TEST(LoggingRotation, RolloverByHandBesideWritingThreadsLosesNoLine) {
  TempDir dir;
  fs::path p = dir.path() / "busy.log";
  // A limit of 0 turns size checks off. 1000 backups are more than the 50 rollovers at most, so no
  // file is deleted and each line can still be counted.
  RotatingFileHandler h(p, 0, 1000);  // rotates only when asked
  constexpr int kThreads = 4, kLines = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&h] {
      for (int i = 0; i < kLines; ++i) h.handle(make_record("r", INFO, "line"));
    });
  }
  // Rollovers compete with the writers for the handler's lock. A line written to a closed or
  // already renamed file would be missing from the total of 800 below, or the write would fail.
  std::thread rotator([&] {
    for (int i = 0; i < 50 && !done; ++i) h.do_rollover();
  });
  for (auto& w : writers) w.join();
  done = true;
  rotator.join();
  std::size_t lines = 0;
  // Lines may sit in any of the numbered files, so line feeds are added up over the whole folder.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string text = read_file(entry.path());
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggingRotation, DefaultsAreTenMebibytesAndFiveBackups) {
  EXPECT_EQ(ROTATING_MAX_BYTES, 10485760u);
  EXPECT_EQ(ROTATING_BACKUP_COUNT, 5);
}

// ---------------------------------------------------------------- queue

TEST(LoggingQueue, FullQueueRefusesUntilOneIsTaken) {
  LogQueue q(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.try_put(make_record("q", INFO, std::to_string(i))));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.try_put(make_record("q", INFO, "x")));
  // The stop marker takes a cell like any record, so a full queue refuses it too.
  EXPECT_FALSE(q.try_put_stop());
  auto first = q.try_take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->record.message, "0");
  EXPECT_TRUE(q.try_put_stop());
  // take() blocks on an empty queue; it is used here only while two records and the marker are
  // known to be waiting. The marker comes last because it queued behind them.
  EXPECT_EQ(q.take().record.message, "1");
  EXPECT_EQ(q.take().record.message, "2");
  EXPECT_TRUE(q.take().stop);
  EXPECT_FALSE(q.try_take().has_value());
  EXPECT_EQ(q.size(), 0u);
}

TEST(LoggingQueue, TenThousandWaitingDropsTheNextAndCountsIt) {
  auto q = std::make_shared<LogQueue>(10000);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  Logger& l = isolated_logger("queue.full");
  l.set_level(TRACE);
  auto h = std::make_shared<BoundedDroppingQueueHandler>(q, dropped);
  l.add_handler(h);
  for (int i = 0; i < 10000; ++i) l.debug("record %d", i);
  EXPECT_EQ(q->size(), 10000u);
  EXPECT_EQ(dropped->load(), 0u);
  // The handler gives up the new record, not the oldest one: "record 0" is still at the front
  // afterwards.
  l.info("one too many");
  EXPECT_EQ(dropped->load(), 1u);
  EXPECT_EQ(h->dropped(), 1u);
  EXPECT_EQ(q->try_take()->record.message, "record 0");
  l.info("accepted again");
  EXPECT_EQ(dropped->load(), 1u);
  EXPECT_EQ(q->size(), 10000u);
  // The logger outlives the test and would otherwise keep this handler, and with it the queue of
  // 10,000 records.
  l.remove_handler(h);
}

TEST(LoggingQueue, FillDrainLapsKeepOrderAndCountEachDrop) {
  auto q = std::make_shared<LogQueue>(3);
  // Without a shared counter the handler makes its own, which is read through dropped().
  BoundedDroppingQueueHandler h(q, nullptr);
  int next = 0;
  for (int lap = 1; lap <= 4; ++lap) {
    // Four records meet three cells, so the last of each lap is dropped. Lap 2 sends 4 to 7 and
    // keeps 4, 5 and 6, which is (2 - 1) * 4 + i below. Several laps over three cells also check
    // that cells are reused properly.
    for (int i = 0; i < 4; ++i) h.handle(make_record("laps", INFO, std::to_string(next++)));
    EXPECT_EQ(q->size(), 3u);
    EXPECT_EQ(h.dropped(), static_cast<std::uint64_t>(lap)) << "lap " << lap;
    for (int i = 0; i < 3; ++i) {
      auto item = q->try_take();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->record.message, std::to_string((lap - 1) * 4 + i)) << "lap " << lap;
    }
    EXPECT_FALSE(q->try_take().has_value());
  }
  // Items still queued when the queue goes are freed with it (checked by the leak checker).
  EXPECT_TRUE(q->try_put(make_record("laps", INFO, "left behind")));
}

TEST(LoggingQueue, RecordShowsArgumentsAsTheyWereAtTheCall) {
  TempDir dir;
  auto q = std::make_shared<LogQueue>(10);
  Logger& l = isolated_logger("queue.snapshot");
  l.set_level(INFO);
  auto qh = std::make_shared<BoundedDroppingQueueHandler>(q, nullptr);
  l.add_handler(qh);
  std::string state = "connecting";
  // The text is rendered now, in the calling thread. Were it rendered by the listener, it would
  // show the value assigned on the next line.
  l.info("state=%s", state);
  state = "connected";
  auto file = std::make_shared<FileHandler>(dir.path() / "a.log");
  file->set_formatter(std::make_shared<Formatter>());
  QueueListener listener(q, {file});
  listener.start();  // written after the change
  // stop() queues its marker behind the waiting record and joins the thread, so the file is
  // complete when it is read.
  EXPECT_TRUE(listener.stop());
  l.remove_handler(qh);
  std::string text = read_file(dir.path() / "a.log");
  EXPECT_THAT(text, ::testing::EndsWith(" - queue.snapshot - INFO - state=connecting\n"));
}

TEST(LoggingQueue, ListenerHonoursEachHandlersLevelAndWritesEverythingBeforeStop) {
  auto q = std::make_shared<LogQueue>(100);
  auto file = std::make_shared<CaptureHandler>();
  auto console = std::make_shared<CaptureHandler>();
  file->set_level(DEBUG);
  console->set_level(INFO);
  QueueListener listener(q, {file, console});
  listener.start();
  EXPECT_TRUE(listener.running());
  // The records go straight into the queue, past any logger, so only the two handlers' own levels
  // can filter them. TRACE is below both and reaches neither.
  for (int level : {TRACE, DEBUG, INFO, ERROR}) q->try_put(make_record("l", level, level_name(level)));
  EXPECT_TRUE(listener.stop());
  EXPECT_FALSE(listener.running());
  EXPECT_THAT(file->messages(), ElementsAre("DEBUG", "INFO", "ERROR"));
  EXPECT_THAT(console->messages(), ElementsAre("INFO", "ERROR"));
  EXPECT_TRUE(listener.stop());  // idempotent
}

TEST(LoggingQueue, StopWithFullQueueDoesNotWait) {
  auto q = std::make_shared<LogQueue>(2);
  // Owned by the handler, which the abandoned listener keeps alive.
  struct Blocking : Handler {
    std::atomic<bool> release{false};
    std::atomic<int> seen{0};
    // Holds the listener thread inside a handler until the test lets go; seen tells how many
    // records have got this far.
    void emit(const Record&) override {
      ++seen;
      while (!release.load()) std::this_thread::yield();
    }
  };
  auto h = std::make_shared<Blocking>();
  {
    QueueListener listener(q, {h});
    listener.start();
    // This record has to leave the queue before the next two are put in. Otherwise one of the two
    // cells could still be taken and "b" would be refused.
    q->try_put(make_record("s", INFO, "first"));
    while (h->seen.load() == 0) std::this_thread::yield();  // listener is stuck in emit
    q->try_put(make_record("s", INFO, "a"));
    q->try_put(make_record("s", INFO, "b"));
    // stop() cannot place its marker, so it lets go of the thread and returns false. Joining here
    // would hang, because the handler is released only further down.
    EXPECT_FALSE(listener.stop());  // marker refused: returns at once
  }
  h->release = true;
  // The abandoned listener still owns the queue and handlers; it drains them.
  while (q->size() != 0) std::this_thread::yield();
  // The queue is empty by now, so there is room for the marker. The thread has no owner left to
  // stop it, and the wait after this makes sure all three records were handled.
  EXPECT_TRUE(q->try_put_stop());  // lets it end
  while (h->seen.load() != 3) std::this_thread::yield();
}

TEST(LoggingQueue, ManyProducersLoseNothingButCountedDrops) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 4000;
  auto q = std::make_shared<LogQueue>(10000);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Runs only on the listener thread, so last and in_order need no lock; the test reads in_order
  // after stop() has joined that thread.
  struct Check : Handler {
    std::vector<int> last = std::vector<int>(kThreads, -1);
    std::atomic<std::uint64_t> received{0};
    bool in_order = true;
    void emit(const Record& r) override {
      int t = std::stoi(r.message.substr(0, r.message.find(':')));
      int n = std::stoi(r.message.substr(r.message.find(':') + 1));
      // Dropped records leave gaps, which are allowed. A number that repeats or goes back within
      // one producer is not.
      if (n <= last[t]) in_order = false;
      last[t] = n;
      ++received;
    }
  };
  auto check = std::make_shared<Check>();
  QueueListener listener(q, {check});
  listener.start();
  Logger& l = isolated_logger("queue.many");
  l.set_level(INFO);
  auto qh = std::make_shared<BoundedDroppingQueueHandler>(q, dropped);
  l.add_handler(qh);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The message carries producer and running number, such as "3:1250", and the checking
      // handler splits it at the colon.
      for (int i = 0; i < kPerThread; ++i) l.info("%d:%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // The stop marker needs room in the queue (a full queue refuses it). The
  // listener frees a cell only after it has moved the record out, so one
  // free position is not enough: wait for two.
  while (q->size() + 1 >= q->capacity()) std::this_thread::yield();
  EXPECT_TRUE(listener.stop());
  l.remove_handler(qh);
  // How many of the 64,000 records are dropped depends on timing, so only the sum is fixed: each
  // one was either received or counted.
  EXPECT_EQ(check->received.load() + dropped->load(), std::uint64_t{kThreads} * kPerThread);
  EXPECT_TRUE(check->in_order) << "each producer's records stay in order";
}

TEST(LoggingQueue, InvalidUtf8ReachesTheFileEscaped) {
  TempDir dir;
  auto q = std::make_shared<LogQueue>(10);
  auto file = std::make_shared<RotatingFileHandler>(dir.path() / "x.log");
  QueueListener listener(q, {file});
  listener.start();
  // Neither 0xE9 is followed by a continuation byte, so both are escaped, while the valid pair C3
  // A9 in the same line stays untouched.
  q->try_put(make_record("u", INFO, "name=\xE9t\xE9 \xC3\xA9 ok"));
  listener.stop();
  EXPECT_EQ(read_file(dir.path() / "x.log"), "name=\\udce9t\\udce9 \xC3\xA9 ok\n");
}

// ---------------------------------------------------------------- hooks, watchdog

TEST(LoggingHooks, ReattachDoesNothingUntilARingInstallsItsHook) {
  EXPECT_NO_THROW(reattach_error_ring());
  int calls = 0;
  // The hook refers to a local variable, so it must be replaced before the test returns.
  set_error_ring_reattach([&] { ++calls; });
  reattach_error_ring();
  EXPECT_EQ(calls, 1);
  // A failing hook is not swallowed: the exception reaches whoever asked for the reattachment.
  set_error_ring_reattach([] { throw std::runtime_error("ring gone"); });
  EXPECT_THROW(reattach_error_ring(), std::runtime_error);
  // A null function removes the hook, which leaves the process as later tests expect it.
  set_error_ring_reattach(nullptr);
  EXPECT_NO_THROW(reattach_error_ring());
}

TEST(LoggingWatchdog, LineFormat) {
  // The time has 999 ms, yet the line must show second 32: the fraction is cut, not rounded up to
  // 33.
  auto t = local_time(2026, 12, 16, 17, 31, 32, 999000);
  EXPECT_EQ(watchdog_line(t, 23, 0, 10000, 0),
            "WATCHDOG 2026-12-16 17:31:32: threads=23 qsize=0 qmax=10000 dropped=0\n");
  // Without a queue size the field reads "none", distinct from an empty queue's 0. The drop count
  // is the largest 64-bit value and would print wrongly if it were treated as signed.
  EXPECT_EQ(watchdog_line(t, 1, std::nullopt, 10000, 18446744073709551615ull),
            "WATCHDOG 2026-12-16 17:31:32: threads=1 qsize=none qmax=10000 "
            "dropped=18446744073709551615\n");
}

TEST(LoggingWatchdog, WriteFdWritesAllBytesAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(write_fd(fds[1], "abc"));
  // The zeroed buffer supplies the terminator for the string comparison, as the pipe delivers just
  // the three bytes.
  char buf[8] = {0};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  ::close(fds[0]);
  ::close(fds[1]);
  // The descriptor number must still be unused here; a file opened in between could be given the
  // same number and the write would succeed.
  EXPECT_FALSE(write_fd(fds[1], "x"));  // closed descriptor
}

}  // namespace
}  // namespace talvenor::core::logging
