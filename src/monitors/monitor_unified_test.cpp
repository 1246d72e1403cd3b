/*
 * Tests the device monitor, its reader listing and its colored logger against a fake clock, a fake
 * smart card service and captured output, so that timestamps and waits come out exact. The
 * fixtures build on each other: the first fixes the time and captures log and standard output, the
 * next hands that clock to a monitor, and the last adds an unstarted pipe server and a recording
 * handler. A test sets up state, advances the clock and compares whole lines or JSON. Captures are
 * often cleared after construction, because a new monitor writes start lines of its own.
 */
#include "monitors/monitor_unified.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/pipe/named_pipe.h"
#include "platform/smartcard_fake.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_unified {
namespace {

namespace logging = core::logging;
namespace sc = platform::smartcard;
using colored_logger::Console;

// The first flag says whether there is a console at all, the second whether color codes may be
// used on it.
constexpr Console kNoConsole{false, false};
constexpr Console kPlain{true, false};
constexpr Console kColor{true, true};

// Routes standard output to memory for the test's life.
class StdoutCapture {
 public:
  // The current stream is saved in the initializer list, and mem_ is built by its default
  // initializer before the body runs, so the stream installed here is ready for use.
  StdoutCapture() : old_(platform::std_stream(platform::StdStreamName::Stdout)) {
    platform::set_std_stream(platform::StdStreamName::Stdout, mem_);
  }
  // Restoring in the destructor also covers a test that returns early from a failed ASSERT.
  ~StdoutCapture() { platform::set_std_stream(platform::StdStreamName::Stdout, old_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = mem_->contents();
    std::size_t start = 0;
    // Only text ended by a newline counts as a line: "a\nb" gives just "a".
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    return out;
  }

 private:
  std::shared_ptr<platform::TextStream> old_;
  std::shared_ptr<platform::MemoryTextStream> mem_ = std::make_shared<platform::MemoryTextStream>();
};

// The local time 09:05:03.999999 of some day.
core::Clock::WallTime local_time(int h, int m, int s, int micros) {
  // The fields are read as local time, so the expected hour comes out the same in whatever time
  // zone the test runs. Months count from zero and years from 1900.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 14;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value leaves it to mktime to find out whether daylight saving time applies, which
  // keeps the hour from shifting.
  tm.tm_isdst = -1;
  // mktime works in whole seconds, so the microseconds are added afterwards.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

struct LoggerFixture : ::testing::Test {
  // The clock stands at 14:03:07.123456 until a test advances it, which is why the expected lines
  // carry [14:03:07.123].
  LoggerFixture() { clock.set_now(local_time(14, 3, 7, 123456)); }
  core::FakeClock clock;
  logging::ScopedCapture cap{LOGGER_NAME};
  StdoutCapture out;
  ColoredLogger make(bool verbose, Console console = kNoConsole) {
    return ColoredLogger(module_logger(), verbose, console, clock);
  }
};

// ---------------------------------------------------------------- module layer

TEST(MonitorUnifiedModule, PivAtrMatchesExactly) {
  // The match needs all 17 bytes and nothing more. A changed last byte, the first 16 bytes alone
  // and an extra byte at the end are each refused.
  const std::vector<std::uint8_t> atr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                         0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};
  EXPECT_TRUE(is_talvenor_piv_atr(atr));
  auto other = atr;
  other[16] = 0x68;
  EXPECT_FALSE(is_talvenor_piv_atr(other));
  EXPECT_FALSE(is_talvenor_piv_atr(std::span(atr).first(16)));
  auto longer = atr;
  longer.push_back(0x00);
  EXPECT_FALSE(is_talvenor_piv_atr(longer));
}

constexpr const char* kStaleLine = "PCSC context appears stale, resetting context and retrying...";

// An empty reader list is a normal answer, not a sign of a stale context; the single listing call
// proves that no retry took place.
TEST(MonitorUnifiedReaders, NoReaderIsEmptyWithoutRetryOrLine) {
  logging::ScopedCapture cap(LOGGER_NAME);
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  EXPECT_TRUE(get_smartcard_readers(module_logger(), lib).empty());
  EXPECT_EQ(api.list_calls(), 1);
  EXPECT_EQ(cap.messages().size(), 0u);
}

TEST(MonitorUnifiedReaders, ServiceRestartEndsInAWorkingListingWithOneLine) {
  logging::ScopedCapture cap(LOGGER_NAME);
  sc::FakeSmartCard api;
  api.add_reader("Reader 0");
  pcsc_cards::Library lib(api);
  ASSERT_EQ(get_smartcard_readers(module_logger(), lib).size(), 1u);
  // The first listing has set up the shared context. Its handle is kept to show later that the
  // context was replaced and not just used again.
  const auto before = lib.context()->handle();
  // The service restarts: the shared context is stale.
  api.set_service(false);
  // Switching the service off and on leaves the library holding a context the service no longer
  // knows, while the reader itself is still there.
  api.set_service(true);
  EXPECT_EQ(get_smartcard_readers(module_logger(), lib), std::vector<std::string>{"Reader 0"});
  // The recovery shows only as one DEBUG line; the caller gets the normal list.
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG), std::vector<std::string>{kStaleLine});
  EXPECT_NE(lib.context()->handle(), before);
}

// Every listing answers `status`.
class AlwaysFailing : public sc::FakeSmartCard {
 public:
  // An invalid handle is a status that leads to a context reset and one more try.
  sc::Status status = sc::SCARD_E_INVALID_HANDLE;
  sc::Status list_readers(sc::Context ctx, std::vector<std::string>& out) override {
    // The base call keeps list_calls counting. Its result and its readers are thrown away, so the
    // listing fails whatever the fake holds.
    FakeSmartCard::list_readers(ctx, out);
    out.clear();
    return status;
  }
};

// The retry happens once: the first failure logs the line and resets the context, the second is
// thrown. Two listing calls and one line show that there is no loop.
TEST(MonitorUnifiedReaders, SecondListFailureReachesTheCaller) {
  logging::ScopedCapture cap(LOGGER_NAME);
  AlwaysFailing api;
  pcsc_cards::Library lib(api);
  EXPECT_THROW(get_smartcard_readers(module_logger(), lib), pcsc_cards::ListReadersError);
  EXPECT_EQ(api.list_calls(), 2);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{kStaleLine});
}

// With the service down no context can be had, so the failure comes before the first listing and
// the retry is not tried.
TEST(MonitorUnifiedReaders, AbsentServiceFailsAtOnceWithoutTheLine) {
  logging::ScopedCapture cap(LOGGER_NAME);
  sc::FakeSmartCard api;
  api.set_service(false);
  pcsc_cards::Library lib(api);
  try {
    get_smartcard_readers(module_logger(), lib);
    // A call that returned normally would otherwise skip both handlers and leave the expected
    // exception unchecked.
    ADD_FAILURE() << "no failure";
  } catch (const pcsc_cards::ListReadersError&) {
    ADD_FAILURE() << "wrong failure";
  } catch (const pcsc_cards::PcscError& e) {
    // ListReadersError is handled ahead of the general type, so that a failed listing is told
    // apart from a service that can't be reached.
    EXPECT_EQ(e.status(), sc::SCARD_E_NO_SERVICE);
  }
  EXPECT_EQ(api.list_calls(), 0);
  EXPECT_EQ(cap.messages().size(), 0u);
}

// ---------------------------------------------------------------- ColoredLogger

TEST(ColoredLoggerTime, MillisecondsAreCutNotRounded) {
  // 999999 microseconds give .999; rounding would give 1000 milliseconds and carry into the next
  // second.
  EXPECT_EQ(colored_logger::LineWriter::timestamp_of(local_time(9, 5, 3, 999999)), "09:05:03.999");
  EXPECT_EQ(colored_logger::LineWriter::timestamp_of(local_time(23, 59, 59, 0)), "23:59:59.000");
  EXPECT_EQ(colored_logger::LineWriter::timestamp_of(local_time(0, 0, 0, 1000)), "00:00:00.001");
}

// The time of day is kept per second: every change of second, forwards or
// back, gives that second's text.
TEST(ColoredLoggerTime, EachSecondIsFormattedAfresh) {
  using colored_logger::LineWriter;
  // The order matters: the same second twice, one second on, then back again, so that kept text is
  // first reused and then has to be replaced in both directions.
  const std::pair<core::Clock::WallTime, std::string> cases[] = {
      {local_time(9, 5, 3, 5000), "09:05:03.005"},     {local_time(9, 5, 3, 999000), "09:05:03.999"},
      {local_time(9, 5, 4, 0), "09:05:04.000"},        {local_time(9, 5, 3, 1000), "09:05:03.001"},
      {local_time(23, 59, 59, 42000), "23:59:59.042"}, {local_time(0, 0, 0, 0), "00:00:00.000"},
  };
  // In the second round the first case follows 00:00:00, so it too is formatted after a different
  // second.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [t, want] : cases) EXPECT_EQ(LineWriter::timestamp_of(t), want);
  }
  // Before the epoch the second is floored, the milliseconds count up from it.
  const auto before = std::chrono::system_clock::from_time_t(-2) + std::chrono::milliseconds(250);
  // The time is 1.75 seconds before the epoch, which floors to second -2 plus 250 milliseconds;
  // cutting towards zero would give second -1 and a negative rest. The first eight characters
  // depend on the time zone and are left out.
  EXPECT_EQ(LineWriter::timestamp_of(before).substr(8), ".250");
}

TEST_F(LoggerFixture, LongLinesAndLinesBelowTheThresholdStayWhole) {
  ColoredLogger log = make(true, kColor);
  const std::string text(3000, 'x');
  log.ctap_event(text, "USB001");
  // The color code comes before the timestamp and the reset after the text, so the whole line is
  // colored.
  const std::string want = "\x1b[34m[14:03:07.123] [USB001] CTAP: " + text + "\x1b[0m";
  EXPECT_EQ(cap.messages(), std::vector<std::string>{want});
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.lines()[0], want);
  // The console gets what the logger's threshold drops; with no console nothing is written.
  cap.clear();
  // The module logger is shared by the tests, so its level is saved here and put back below.
  const int saved = module_logger().level();
  // poll_event logs at INFO, so this threshold keeps its line from the capture while the console
  // still gets it.
  module_logger().set_level(logging::ERROR);
  log.poll_event("p");
  ColoredLogger quiet = make(true, kNoConsole);
  quiet.poll_event("q");
  module_logger().set_level(saved);
  EXPECT_TRUE(cap.messages().empty());
  ASSERT_EQ(out.lines().size(), 2u);
  EXPECT_EQ(out.lines()[1], "\x1b[33m[14:03:07.123] POLL: p\x1b[0m");
}

TEST(ColoredLoggerConsole, Rules) {
  struct Case {
    bool tty;
    const char* term;
    Console want;
  };
  // Color needs a terminal and a TERM value that is set, not empty and not "dumb". Without a
  // terminal even "xterm" gives neither console nor color.
  const Case cases[] = {
      {false, "xterm", {false, false}}, {true, "xterm", {true, true}}, {true, "dumb", {true, false}},
      {true, nullptr, {true, false}},   {true, "", {true, false}},
  };
  for (const Case& c : cases) {
    const Console got = colored_logger::detect_console(c.tty, c.term);
    // A null TERM is replaced by a word, since streaming a null character pointer is undefined.
    EXPECT_EQ(got.has_console, c.want.has_console) << c.tty << " " << (c.term ? c.term : "null");
    EXPECT_EQ(got.color_available, c.want.color_available) << c.tty << " " << (c.term ? c.term : "null");
  }
}

TEST_F(LoggerFixture, PrefixesLevelsAndColours) {
  ColoredLogger log = make(true, kColor);
  struct Case {
    std::function<void()> call;
    int level;
    std::string line;
  };
  const std::string t = "[14:03:07.123] ";
  const std::string R = "\x1b[0m";
  // An empty id leaves out the brackets, a false third argument turns a device line from green
  // (32) to red (31), and a state line opens with two codes, bold and white.
  const Case cases[] = {
      {[&] { log.device_event("m", "USB003"); }, logging::INFO, "\x1b[32m" + t + "[USB003] DEV: m" + R},
      {[&] { log.device_event("m", "USB003", false); }, logging::INFO, "\x1b[31m" + t + "[USB003] DEV: m" + R},
      {[&] { log.device_event("m", ""); }, logging::INFO, "\x1b[32m" + t + "DEV: m" + R},
      {[&] { log.ctap_event("m", "USB003"); }, logging::INFO, "\x1b[34m" + t + "[USB003] CTAP: m" + R},
      {[&] { log.ctap_event("m"); }, logging::INFO, "\x1b[34m" + t + "CTAP: m" + R},
      {[&] { log.piv_event("m", "E1"); }, logging::INFO, "\x1b[35m" + t + "[E1] PIV: m" + R},
      {[&] { log.poll_event("m"); }, logging::INFO, "\x1b[33m" + t + "POLL: m" + R},
      {[&] { log.error_event("m", nullptr, "E1"); }, logging::ERROR, "\x1b[31m" + t + "[E1] ERROR: m" + R},
      {[&] { log.debug_event("m"); }, logging::DEBUG, "\x1b[37m" + t + "DEBUG: m" + R},
      {[&] { log.debug_event("m", "E1"); }, logging::DEBUG, "\x1b[37m" + t + "[E1] DEBUG: m" + R},
      {[&] { log.state_change("m", "dev9"); }, logging::INFO, "\x1b[1m\x1b[37m" + t + "[dev9] STATE: m" + R},
      {[&] { log.state_change("m", ""); }, logging::INFO, "\x1b[1m\x1b[37m" + t + "STATE: m" + R},
  };
  for (const Case& c : cases) {
    cap.clear();
    // The log capture is cleared for each case but the console capture keeps growing, so its lines
    // are counted from here.
    const auto printed = out.lines().size();
    c.call();
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u) << c.line;
    EXPECT_EQ(recs[0].level, c.level) << c.line;
    EXPECT_EQ(recs[0].message, c.line);
    ASSERT_EQ(out.lines().size(), printed + 1);
    EXPECT_EQ(out.lines().back(), c.line);  // the console gets the same text
  }
}

TEST_F(LoggerFixture, PlainLinesCarryNoCodesAndNoConsoleWritesNothing) {
  {
    ColoredLogger log = make(false, kPlain);
    // The percent sign shows that the message is taken as text and not as a format string.
    log.ctap_event("hello 100%", "USB003");
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"[14:03:07.123] [USB003] CTAP: hello 100%"});
    EXPECT_EQ(out.lines(), cap.messages());
  }
  cap.clear();
  ColoredLogger quiet = make(false, kNoConsole);
  quiet.poll_event("p");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"[14:03:07.123] POLL: p"});
  EXPECT_EQ(out.lines().size(), 1u);  // only the earlier line
}

// The counter moves only when an id has to be made up. Two calls give USB001 and USB002, the
// explicit USB777 leaves it at 2, and the empty id counts as none given and gets USB003.
TEST_F(LoggerFixture, UsbIdentifiers) {
  ColoredLogger log = make(false);
  EXPECT_EQ(log.usb_event("a"), "USB001");
  EXPECT_EQ(log.usb_event("b"), "USB002");
  EXPECT_EQ(log.usb_event("c", "USB777"), "USB777");
  EXPECT_EQ(log.event_counter(), 2u);
  EXPECT_EQ(log.usb_event("d", ""), "USB003");
  EXPECT_EQ(cap.messages()[2], "[14:03:07.123] [USB777] USB: c");
  // These 996 calls take the counter from 3 to 999. The next id is USB1000, so three digits are a
  // minimum width and not a limit.
  for (int i = 3; i < 999; ++i) log.usb_event("x");
  EXPECT_EQ(log.usb_event("e"), "USB1000");
}

TEST_F(LoggerFixture, VerboseGatesDebugAndErrorDetails) {
  const std::runtime_error failure("device gone");
  {
    ColoredLogger log = make(false, kPlain);
    // Without verbose the debug line reaches neither the log nor the console, and the error keeps
    // its main line but loses the exception details.
    log.debug_event("d");
    log.error_event("boom", &failure, "USB001");
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"[14:03:07.123] [USB001] ERROR: boom"});
    EXPECT_EQ(out.lines(), cap.messages());
  }
  cap.clear();
  ColoredLogger log = make(true);
  log.error_event("boom", &failure, "USB001");
  const auto msgs = cap.handler().messages_at(logging::ERROR);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "[14:03:07.123] [USB001] ERROR: boom");
  EXPECT_EQ(msgs[1], "[14:03:07.123] [USB001] ERROR: Exception details: device gone");
  // The trace text differs from run to run, so only its prefix is fixed and something has to
  // follow it.
  EXPECT_EQ(msgs[2].rfind("[14:03:07.123] [USB001] ERROR: Stack trace: ", 0), 0u);
  EXPECT_GT(msgs[2].size(), std::string("[14:03:07.123] [USB001] ERROR: Stack trace: ").size());
  cap.clear();
  // The detail lines need an exception as well as verbose; without one a single line is written.
  log.error_event("plain");
  EXPECT_EQ(cap.messages().size(), 1u);
}

TEST_F(LoggerFixture, DebugReachesTheConsoleWhateverTheSinkLevel) {
  // This second capture takes INFO and above, so it must stay empty while the same debug line
  // still gets to the console.
  logging::ScopedCapture info_only(LOGGER_NAME, logging::INFO);
  ColoredLogger log = make(true, kPlain);
  log.debug_event("visible");
  EXPECT_EQ(info_only.messages().size(), 0u);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"[14:03:07.123] DEBUG: visible"});
}

TEST_F(LoggerFixture, UnknownLevelGoesToTheConsoleOnly) {
  ColoredLogger log = make(true, kPlain);
  // The console is plain, so the color passed here leaves no code in the expected line.
  log._log_colored("NOTICE", "n", colored_logger::CYAN, "X: ");
  log._log_colored("CRITICAL", "c");
  log._log_colored("WARNING", "w");
  // Of the three level names only WARNING is passed on to the logger; NOTICE and CRITICAL are
  // written to the console alone.
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"[14:03:07.123] w"});
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"[14:03:07.123] X: n", "[14:03:07.123] c", "[14:03:07.123] w"}));
}

// ---------------------------------------------------------------- monitor state

struct MonitorFixture : LoggerFixture {
  MonitorEnvironment env() {
    MonitorEnvironment e;
    // The monitor gets a pointer to the fixture's clock. Monitors are local to the test bodies and
    // so are gone before it.
    e.clock = &clock;
    e.console = kNoConsole;
    return e;
  }
};

// Construction only fills in state and logs. No window, registration or pending work exists yet,
// and the two times start at minus infinity so that no elapsed time looks short.
TEST_F(MonitorFixture, DefaultsAndStartLines) {
  UnifiedDeviceMonitor m(nullptr, 10.0, true, nullptr, env());
  EXPECT_FALSE(m.event_handler);
  EXPECT_FALSE(m.named_pipe_server);
  EXPECT_FALSE(m.exit_flag);
  EXPECT_FALSE(m.class_atom);
  EXPECT_FALSE(m.hwnd);
  EXPECT_FALSE(m.registered);
  EXPECT_TRUE(m.connected_devices.empty());
  EXPECT_TRUE(m.pending_removals.empty());
  EXPECT_EQ(m.removal_grace_period, 3.0);
  EXPECT_TRUE(m.last_pipe_notification.empty());
  EXPECT_EQ(m.pipe_notification_cooldown, 2.0);
  EXPECT_EQ(m.polling_interval, 10.0);
  // Never: the first poll is due at once and no quiet period holds.
  EXPECT_TRUE(std::isinf(m.last_poll_time) && m.last_poll_time < 0);
  EXPECT_TRUE(std::isinf(m.last_device_arrival_time) && m.last_device_arrival_time < 0);
  EXPECT_EQ(m.device_arrival_quiet_period, 2.0);
  EXPECT_FALSE(m._webauthn_monitor);
  EXPECT_EQ(m._fido_quiet_window_sec, 2.0);
  EXPECT_EQ(m._fido_arrival_max_wait_sec, 30.0);
  EXPECT_EQ(m.smartcard_reader_init_delay, 2.0);
  EXPECT_EQ(m.ctap_detection_delay, 0.5);
  EXPECT_EQ(m.max_detection_retries, 3);
  EXPECT_EQ(m.retry_delay, 1.0);
  EXPECT_TRUE(m.device_interface_paths.empty());
  EXPECT_TRUE(m.clog.verbose());
  EXPECT_TRUE(m.smartcard_available());
  // Numbers and booleans are written in Python's form, 10.0 and True. The quiet period line is a
  // debug line and so needs verbose.
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "[14:03:07.123] STATE: UnifiedDeviceMonitor initialized - polling_interval=10.0s, verbose=True",
                                "[14:03:07.123] DEBUG: Device arrival quiet period: 2.0s",
                            }));
}

TEST_F(MonitorFixture, PipeLineOnlyWithAPipeServerAndQuietWithoutVerbose) {
  UnifiedDeviceMonitor m(nullptr, 2.5, false, nullptr, env());
  EXPECT_EQ(cap.messages(), std::vector<std::string>{
                                "[14:03:07.123] STATE: UnifiedDeviceMonitor initialized - polling_interval=2.5s, verbose=False"});
  // The pipe server is only stored here; an unstarted one is enough.
  cap.clear();
  auto server = std::make_shared<devices::named_pipe::Server>(false);
  UnifiedDeviceMonitor with_pipe(nullptr, 10.0, false, server, env());
  // The pipe line comes last, after the line about the initialized monitor.
  EXPECT_EQ(cap.messages().back(), "[14:03:07.123] STATE: Direct named pipe notification enabled");
}

// A sign-in monitor view with the quiet-window query.
class WindowView : public FidoActivity {
 public:
  bool in_progress = false;
  std::optional<double> since;  // seconds since the last end
  bool is_fido_in_progress() override { return in_progress; }
  std::optional<double> seconds_since_last_fido_end() override { return since; }
  std::optional<bool> is_fido_recently_active(double window) override {
    last_window = window;
    // The end of the window is outside it: with 2.0 seconds, 1.9 counts as recent and 2.0 does
    // not. A sign-in in progress counts even when none has ended yet.
    return in_progress || (since && *since < window);
  }
  double last_window = 0;
};

// A view that answers only the in-progress question.
class InProgressOnlyView : public FidoActivity {
 public:
  bool in_progress = false;
  bool is_fido_in_progress() override { return in_progress; }
  // 0.1 seconds would lie well inside the quiet window, so the test would notice if the monitor
  // worked out the window from this value by itself.
  std::optional<double> seconds_since_last_fido_end() override { return 0.1; }
};

TEST_F(MonitorFixture, RecentlyActive) {
  UnifiedDeviceMonitor m(nullptr, 10.0, false, nullptr, env());
  EXPECT_FALSE(m._is_fido_recently_active());  // none attached

  auto view = std::make_shared<WindowView>();
  m.set_webauthn_monitor(view);
  struct Row {
    bool in_progress;
    std::optional<double> since;
    bool want;
  };
  // The rows cover just inside the window, exactly on its end, no earlier sign-in, and one in
  // progress with no end known.
  const Row rows[] = {{false, 1.9, true}, {false, 2.0, false}, {false, std::nullopt, false}, {true, std::nullopt, true}};
  for (const Row& r : rows) {
    view->in_progress = r.in_progress;
    view->since = r.since;
    EXPECT_EQ(m._is_fido_recently_active(), r.want) << r.in_progress << " " << r.since.value_or(-1);
    // The view remembers the window it was asked about, which shows that the monitor passes its
    // own 2.0 seconds.
    EXPECT_EQ(view->last_window, 2.0);
  }

  auto only = std::make_shared<InProgressOnlyView>();
  // Attaching another view replaces the first, and the following answers come from the new one.
  m.set_webauthn_monitor(only);
  EXPECT_FALSE(m._is_fido_recently_active());  // the quiet window does not apply
  only->in_progress = true;
  EXPECT_TRUE(m._is_fido_recently_active());
}

TEST(MonitorUnifiedWatch, Outcomes) {
  using namespace std::chrono;
  core::FakeClock clock;
  // Sleeping on this object moves the fake clock instead of blocking, so the 3 second watch below
  // takes no real time.
  core::FakeSleeper sleeper(clock);
  const auto start = clock.monotonic();
  int calls = 0;

  // Already true: one check, no sleep.
  EXPECT_TRUE(UnifiedDeviceMonitor::_watch_for_fido_start([&] { return ++calls, true; }, 3.0, 0.05, clock, &sleeper));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeper.sleeps().empty());

  // Fails on the first call: false at once.
  calls = 0;
  // An exception from the check is not passed on; it ends the watch with false, with no second
  // try.
  EXPECT_FALSE(UnifiedDeviceMonitor::_watch_for_fido_start(
      [&]() -> bool {
        ++calls;
        throw std::runtime_error("gone");
      },
      3.0, 0.05, clock, &sleeper));
  EXPECT_EQ(calls, 1);

  // No watch time: never called.
  calls = 0;
  EXPECT_FALSE(UnifiedDeviceMonitor::_watch_for_fido_start([&] { return ++calls, true; }, 0, 0.05, clock, &sleeper));
  EXPECT_FALSE(UnifiedDeviceMonitor::_watch_for_fido_start([&] { return ++calls, true; }, -1, 0.05, clock, &sleeper));
  EXPECT_EQ(calls, 0);
  // None of the cases so far has moved the clock, so start also serves as the beginning of the 3
  // second watch below.
  EXPECT_EQ(clock.monotonic(), start);

  // Stays false: 60 checks, 50 ms apart, over 3 s.
  EXPECT_FALSE(UnifiedDeviceMonitor::_watch_for_fido_start([&] { return ++calls, false; }, 3.0, 0.05, clock, &sleeper));
  // 3.0 divided by 0.05 gives 60: the checks fall at 0, 50 and so on up to 2950 milliseconds, and
  // after the last pause the time is up, so no check is made at 3000.
  EXPECT_EQ(calls, 60);
  EXPECT_EQ(clock.monotonic() - start, seconds(3));
  for (auto d : sleeper.sleeps()) EXPECT_EQ(d, milliseconds(50));

  // Becomes true on the fourth check.
  calls = 0;
  EXPECT_TRUE(UnifiedDeviceMonitor::_watch_for_fido_start([&] { return ++calls >= 4; }, 3.0, 0.05, clock, &sleeper));
  EXPECT_EQ(calls, 4);
}

TEST(MonitorUnifiedWatch, RealPausesOnTheClockAndStopEndsThemAtOnce) {
  core::FakeClock clock;
  core::WaitEvent stop(core::WaitEvent::Reset::manual);
  StopEventSleeper sleeper(stop, clock);
  // Starts as true, so that false at the end can only have been written by the thread.
  std::atomic<bool> result{true};
  std::atomic<int> calls{0};
  std::thread t([&] {
    result = UnifiedDeviceMonitor::_watch_for_fido_start([&] { return ++calls, false; }, 3.0, 0.05, clock, &sleeper);
  });
  // The clock may only move once the thread is waiting on it; an earlier advance could pass before
  // the pause has begun.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::milliseconds(50));  // one pause passes
  while (calls.load() < 2) std::this_thread::yield();
  // The second check proves that the first pause is over, so the waiter seen here belongs to the
  // second pause.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // Only 50 of the 3000 milliseconds have passed, so the thread can end now only because of the
  // stop event.
  stop.set();
  t.join();
  EXPECT_FALSE(result);
  // No third check follows the stop.
  EXPECT_EQ(calls.load(), 2);
}

// ---------------------------------------------------------------- interfaces

DeviceRecord record_with_path(const std::string& id, const Json& path) {
  DeviceRecord r;
  r.fields = Json{{"device_id", id}, {"usb_instance_path", path}};
  return r;
}

TEST_F(MonitorFixture, HidPathCorrelation) {
  const std::string hid = R"(\\?\HID#VID_1915&PID_520B&MI_00#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  const std::string usb = R"(\\?\USB#VID_1915&PID_520B#0123ABCD#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
  UnifiedDeviceMonitor m(nullptr, 10.0, true, nullptr, env());
  cap.clear();
  // With no device in the table there is nothing to match, and that is not logged even with
  // verbose on.
  EXPECT_EQ(m.extract_device_serial_from_hid_path(hid), std::nullopt);
  EXPECT_EQ(cap.messages().size(), 0u);

  // Paths that do not match exactly.
  m.connected_devices.set("lower", record_with_path("lower", R"(\\?\usb#vid_1915&pid_520b#0123abcd#{x})"));
  m.connected_devices.set("hid", record_with_path("hid", hid));
  m.connected_devices.set("pnp", record_with_path("pnp", R"(USB\VID_1915&PID_520B\0123ABCD)"));
  DeviceRecord none;
  none.fields = Json{{"device_id", "none"}};
  m.connected_devices.set("none", none);
  // Four records are passed over: a lower case path, a HID path, a path in the USB\VID form
  // without the leading prefix, and a record that has no path.
  EXPECT_EQ(m.extract_device_serial_from_hid_path(hid), std::nullopt);

  m.connected_devices.set("0123ABCD", record_with_path("0123ABCD", usb));
  m.connected_devices.set("SECOND", record_with_path("SECOND", usb));
  // Replacing a record keeps its place: 0123ABCD stays ahead of SECOND.
  m.connected_devices.set("0123ABCD", record_with_path("0123ABCD", usb));
  cap.clear();
  // The path given plays no part in the match, which comes from the device table; it only appears
  // in the debug line.
  EXPECT_EQ(m.extract_device_serial_from_hid_path("any"), "0123ABCD");
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"[14:03:07.123] DEBUG: Correlating HID path any with USB device 0123ABCD"});
}

TEST_F(MonitorFixture, HidPathCorrelationFailureIsAnErrorLineAndNone) {
  UnifiedDeviceMonitor m(nullptr, 10.0, false, nullptr, env());
  DeviceRecord odd;
  // Looking for a path in an array fails. The method turns that into one error line and an empty
  // result, so its caller sees no exception.
  odd.fields = Json::array({1, 2});  // a record that is not a map
  m.connected_devices.set("odd", odd);
  cap.clear();
  EXPECT_EQ(m.extract_device_serial_from_hid_path("p"), std::nullopt);
  EXPECT_EQ(cap.handler().messages_at(logging::ERROR),
            std::vector<std::string>{"[14:03:07.123] ERROR: Error extracting serial from HID path p"});
}

TEST(MonitorUnifiedInterfaces, InterfaceTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\\?\HID#VID_1915&PID_520B&MI_00#7&1a2b3c&0&0000#{x})", "CTAP"},
      {R"(\\?\HID#VID_1915&PID_520B&MI_01#7&1a2b3c&0&0000#{x})", "UNKNOWN"},
      {R"(\\?\USB#VID_1915&PID_520B#0123ABCD#{x})", "CCID"},
      {R"(\\?\usb#vid_1915&pid_520b#0123abcd#{x})", "CCID"},
      {R"(\\?\USB#VID_1915&PID_0001#0123ABCD#{x})", "UNKNOWN"},
      {R"(\\?\SWD#USBCCID#something)", "CCID"},
      {"", "UNKNOWN"},
  };
  // Case is ignored for the USB paths, a HID path counts as CTAP only with MI_00, and another
  // product number gives UNKNOWN. A path naming USBCCID is CCID without any vendor number.
  for (const auto& [path, type] : cases) EXPECT_EQ(UnifiedDeviceMonitor::determine_interface_type(path), type) << path;
}

TEST_F(MonitorFixture, CorrelationKeepsFirstOrderAndReturnsTheLiveMap) {
  UnifiedDeviceMonitor m(nullptr, 10.0, true, nullptr, env());
  cap.clear();
  const InterfaceMapPtr map = m.correlate_interface_paths("D1", "ccid-1", "CCID");
  m.correlate_interface_paths("D1", "ctap-1", "CTAP");
  // Recording a kind a second time replaces its path in the same map; the pointer handed out
  // earlier stays the current one.
  const InterfaceMapPtr again = m.correlate_interface_paths("D1", "ccid-2", "CCID");
  EXPECT_EQ(map, again);
  EXPECT_EQ(map, m.device_interface_paths.at("D1"));
  EXPECT_EQ(map->dump(), R"({"CCID":"ccid-2","CTAP":"ctap-1"})");
  EXPECT_EQ(cap.messages().back(), "[14:03:07.123] DEBUG: Device D1 interfaces: CCID, CTAP");

  // A record referring to the map shows later recordings.
  DeviceRecord rec;
  rec.fields = Json{{"device_id", "D1"}, {"interface_paths", nullptr}, {"x", 1}};
  // The record shares the map instead of copying it, so the UNKNOWN path recorded after the record
  // was stored still shows up in the rendered list.
  rec.interface_paths = map;
  m.connected_devices.set("D1", rec);
  m.correlate_interface_paths("D1", "other", "UNKNOWN");
  EXPECT_EQ(m.connected_devices.render_list().dump(),
            R"([{"device_id":"D1","interface_paths":{"CCID":"ccid-2","CTAP":"ctap-1","UNKNOWN":"other"},"x":1}])");
}


// ---- Device-change notices

DeviceRecord reader_record(const std::string& id) {
  DeviceRecord r;
  // The reader name contains the id, so a test can tell from the pipe message that the device's
  // own record was sent.
  r.fields = Json{{"device_id", id}, {"interface_type", "CTAP"}, {"reader_name", "R " + id}};
  return r;
}

struct NoticeFixture : MonitorFixture {
  // The server is never started; it still keeps its last state message, and that is what the tests
  // read.
  std::shared_ptr<devices::named_pipe::Server> server = std::make_shared<devices::named_pipe::Server>(false);
  std::vector<std::pair<Json, Json>> handled;
  EventHandler handler() {
    // The handler refers to this fixture and copies both arguments, so each entry shows the device
    // list as it was at the time of the call.
    return [this](const Json& state, const Json& change) { handled.emplace_back(state, change); };
  }
  std::string last_pipe() {
    const auto m = server->last_state_message();
    // With no message yet the text is empty, so a search in it simply finds nothing.
    return m ? m->dump() : "";
  }
};

TEST_F(NoticeFixture, CooldownHoldsBackThePipeOnlyAndStartsEvenOnFailure) {
  UnifiedDeviceMonitor m(handler(), 10.0, false, server, env());
  m.connected_devices.set("S1", reader_record("S1"));
  // The last flag given here puts the notice under the cooldown. A fifth one, left out here, marks
  // notices from the poll cycle.
  const UnifiedDeviceMonitor::Notice plugged{"S1", "PLUGGED_IN", Json::object(), true};
  m.send_device_change_notice(plugged);  // never notified: delivered
  const std::string first = last_pipe();
  EXPECT_NE(first.find("PLUGGED_IN"), std::string::npos);
  EXPECT_NE(first.find("R S1"), std::string::npos);
  clock.advance(std::chrono::milliseconds(1999));
  m.send_device_change_notice(plugged);
  EXPECT_EQ(last_pipe(), first);  // within 2.0 s: held back
  ASSERT_EQ(handled.size(), 2u);  // the handler sees both
  EXPECT_EQ(handled[1].second, (Json{{"device_id", "S1"}, {"change", "PLUGGED_IN"}}));
  EXPECT_EQ(handled[1].first["connected_devices"][0]["device_id"], "S1");
  // This makes exactly 2000 milliseconds since the first delivery. The cooldown is over at its
  // full length, so the notice goes out, while 1999 was still too early.
  clock.advance(std::chrono::milliseconds(1));
  m.send_device_change_notice(plugged);
  EXPECT_NE(last_pipe(), first);

  // A failing delivery (a record that is no map) still starts the cooldown.
  DeviceRecord broken;
  // A record that is not a map makes the delivery fail, though the handler can still be called
  // with the list.
  broken.fields = Json::array({1});
  m.connected_devices.set("S2", broken);
  cap.clear();
  m.send_device_change_notice({"S2", "DEVICE_UPDATED", Json{{"changes", {"battery_level: 80 -> 75"}}}, true});
  EXPECT_TRUE(cap.contains("Error sending to named pipe"));
  EXPECT_EQ(m.last_pipe_notification.count("S2"), 1u);
  // Three calls for S1, including the one the pipe held back, and one for S2, whose delivery
  // failed.
  EXPECT_EQ(handled.size(), 4u);
}

TEST_F(NoticeFixture, NoticesOutsideTheCooldownAndPollCycleOnes) {
  UnifiedDeviceMonitor m(handler(), 10.0, false, server, env());
  m.connected_devices.set("S1", reader_record("S1"));
  m.send_device_change_notice({"S1", "PLUGGED_IN", Json::object(), true});
  const auto stamp = m.last_pipe_notification.at("S1");
  // No time has passed since PLUGGED_IN, yet this notice goes out because its cooldown flag is
  // false. It also leaves the stamp alone, so it doesn't delay later notices.
  m.send_device_change_notice(
      {"S1", "PLUGGED_OUT", Json{{"detection_method", "GRACE_PERIOD_EXPIRED"}}, false});
  EXPECT_NE(last_pipe().find("GRACE_PERIOD_EXPIRED"), std::string::npos);  // however recent
  EXPECT_EQ(m.last_pipe_notification.at("S1"), stamp);
  m.send_device_change_notice({std::nullopt, "INITIAL_STATE", Json{{"device_count", 1}}, false});
  EXPECT_NE(last_pipe().find("INITIAL_STATE"), std::string::npos);
  // Without an id the change has no device_id key at all, not a null one.
  EXPECT_EQ(handled.back().second, (Json{{"change", "INITIAL_STATE"}}));
  const auto before = handled.size();
  m.send_device_change_notice({"S1", "DEVICE_UPDATED", Json::object(), true, true});
  EXPECT_EQ(handled.size(), before);  // poll-cycle notices go to the handler only without a pipe
  UnifiedDeviceMonitor no_pipe(handler(), 10.0, false, nullptr, env());
  // S9 is not in this monitor's table; the notice is passed on all the same, and with no pipe no
  // cooldown is stamped.
  no_pipe.send_device_change_notice({"S9", "DEVICE_UPDATED", Json::object(), true, true});
  EXPECT_EQ(handled.size(), before + 1);
  EXPECT_TRUE(no_pipe.last_pipe_notification.empty());
}


TEST_F(NoticeFixture, GracePeriodConfirmsRemovalsInTheirOrder) {
  UnifiedDeviceMonitor m(handler(), 10.0, true, server, env());
  m.connected_devices.set("B", reader_record("B"));
  m.connected_devices.set("A", reader_record("A"));
  m.connected_devices.set("C", reader_record("C"));
  // A null map has to be cleared away with its device like any other.
  m.device_interface_paths["B"] = nullptr;
  const double t0 = m.monotonic_seconds();
  // GONE has no record in the table. It falls due together with B, but is dropped without a
  // notice, which is why two calls are expected below.
  m.pending_removals = {{"B", t0}, {"A", t0 + 0.025}, {"GONE", t0}, {"C", t0 + 0.1}};
  // A pipe notice for B just went out: a confirmed removal is not held back.
  m.last_pipe_notification["B"] = t0;
  clock.advance(std::chrono::milliseconds(2900));
  m._process_pending_removals();
  EXPECT_EQ(m.connected_devices.size(), 3u);  // 2.9 s: not yet
  clock.advance(std::chrono::milliseconds(150));
  cap.clear();
  m._process_pending_removals();  // B (3.05 s) and A (3.025 s) are due, C (2.95 s) is not
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].second, (Json{{"device_id", "B"}, {"change", "PLUGGED_OUT"}}));
  // B has left the table before its notice goes out and A is still in it: removals are carried out
  // and announced one at a time, not as a batch.
  EXPECT_EQ(handled[0].first["connected_devices"].size(), 2u);  // still lists A
  EXPECT_EQ(handled[1].second["device_id"], "A");
  EXPECT_EQ(handled[1].first["connected_devices"].size(), 1u);
  // C keeps its original time, so its grace period goes on and does not start again.
  EXPECT_EQ(m.pending_removals, (std::vector<std::pair<std::string, double>>{{"C", t0 + 0.1}}));
  EXPECT_FALSE(m.device_interface_paths.count("B"));
  // A confirmed removal neither obeys the cooldown nor restarts it.
  EXPECT_EQ(m.last_pipe_notification.at("B"), t0);
  EXPECT_NE(last_pipe().find("GRACE_PERIOD_EXPIRED"), std::string::npos);
  EXPECT_TRUE(cap.contains("Grace period expired - confirmed removal of device: B (interface: CTAP)"));
  EXPECT_TRUE(cap.contains("PIPE: Sending PLUGGED_OUT event for device A to named pipe (after 3.0s grace period)"));
  EXPECT_TRUE(cap.contains("PIPE: Successfully delivered PLUGGED_OUT event for device A to named pipe"));
  EXPECT_TRUE(cap.contains("Connected devices count: 1"));
}

TEST_F(NoticeFixture, AFailingPipeStillRemovesAndTellsTheHandler) {
  UnifiedDeviceMonitor m(handler(), 10.0, true, server, env());
  DeviceRecord broken;
  broken.fields = Json::array({1});
  // The whole table is sent with each notice, so this one record spoils the delivery for S as
  // well.
  m.connected_devices.set("X", broken);  // makes every delivery fail
  m.connected_devices.set("S", reader_record("S"));
  m.pending_removals = {{"S", m.monotonic_seconds()}};
  // Exactly 3 seconds is enough; the period counts as over when it has been reached.
  clock.advance(std::chrono::seconds(3));
  cap.clear();
  m._process_pending_removals();
  EXPECT_TRUE(cap.contains("PIPE: Failed to deliver PLUGGED_OUT event for device S to named pipe"));
  // The removal doesn't depend on the pipe: the device leaves the table and the handler is told
  // although the delivery failed.
  EXPECT_FALSE(m.connected_devices.contains("S"));
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].second["change"], "PLUGGED_OUT");
  cap.clear();
  m._process_pending_removals();  // nothing pending: nothing logged
  EXPECT_TRUE(cap.messages().empty());
}

}  // namespace
}  // namespace talvenor::monitors::monitor_unified
