// Badge time push: the time-zone hint over injected zone rules and, in child
// processes, over the host's zone files against zdump; the push over FIDO HID to the
// scripted authenticator on the virtual bus; the push through a bridge with scripted
// tunnel operations.
#include "devices/upkeep/badge_time_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <deque>
#include <map>
#include <sstream>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/protocol/ctap1.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
using core::logging::DEBUG;
using core::logging::INFO;
using testing::CtaphidAction;
using testing::CtaphidRequest;
using testing::hex_bytes;
using testing::LogLine;

constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;
// The injected times are offsets from this second, and the expected log lines spell it out: T0 +
// 10 * DAY appears there as 1700864000. Changing it means changing those strings too.
constexpr std::int64_t T0 = 1700000000;

// Zone rules as (first second, offset in minutes), ascending; the first entry holds
// before it too. Counts its evaluations (pushes on two threads share the rules).
struct Rules {
  // Must hold at least one entry, because fn() starts from spans.front(), and must stay ascending,
  // because the last matching entry wins.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  // Shared, so that the copy of the function kept inside a BadgeTimeSync and the Rules object in
  // the test count into one number. Atomic because of the two pushing threads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  OffsetMinutesAt fn() const {
    // Captures the spans by value: the function may outlive the Rules it came from, and later
    // edits to `spans` don't reach it.
    return [spans = spans, calls = calls](std::int64_t t) {
      ++*calls;
      std::int64_t off = spans.front().second;
      // Runs through to the end without stopping at a match. With {0, 60} and {T0 + 5 h, 120}, a
      // second at T0 + 6 h matches both and ends with 120.
      for (const auto& [from, o] : spans)
        if (t >= from) off = o;
      return off;
    };
  }
};

// Builds an environment reader over its own copy of the map. A name absent from the map reads as
// unset (nullopt), which is distinct from a name set to empty text.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---------------------------------------------------------------- time-zone hint

TEST(BadgeTzHint, ZonesWithoutChangePayEveryProbe) {
  for (std::int64_t off : {0, 330, -300, 2880}) {
    Rules r{{{0, off}}};
    EXPECT_EQ(scan_tz_hint(r.fn(), T0), (TzHint{off, 0, off})) << off;
    // One evaluation at T0 plus one per 6 h step over 400 days: 9600 h / 6 h = 1600 probes. With
    // no change found there is no narrowing search to add to it.
    EXPECT_EQ(r.calls->load(), 1601) << off;
  }
}

// Pins both ends of the scan and the spots next to a probe, where an off-by-one would report a
// second too early, too late, or not at all.
TEST(BadgeTzHint, TransitionsAroundTheProbesAndTheHorizon) {
  struct Case {
    const char* what;
    std::int64_t change_after;  // seconds after T0
    bool found;
  };
  // Probes fall at T0 + 6 h, 12 h, 18 h, 24 h and so on, the last of them at 400 days. A change on
  // that last probe is seen; a change one second later lies behind it and is reported as none.
  const Case cases[] = {
      {"within the first step", 5 * HOUR, true},
      {"one second after now", 1, true},
      {"exactly on a probe", 24 * HOUR, true},
      {"a second before a probe", 24 * HOUR - 1, true},
      {"exactly on the horizon", 400 * DAY, true},
      {"a second past the horizon", 400 * DAY + 1, false},
  };
  for (const Case& c : cases) {
    Rules r{{{0, 60}, {T0 + c.change_after, 120}}};
    // Without a change in reach the hint carries 0 as the change second and repeats the current
    // offset as the one after it.
    const TzHint want = c.found ? TzHint{60, T0 + c.change_after, 120} : TzHint{60, 0, 60};
    EXPECT_EQ(scan_tz_hint(r.fn(), T0), want) << c.what;
    if (c.found) {
      // The upper bound is the reading at T0, all 1600 probes, and 15 halvings: a 6 h step is
      // 21600 seconds, and 2^15 = 32768 is the first power of two that covers it.
      EXPECT_LE(r.calls->load(), 1 + 1600 + 15) << c.what;
    }
  }
}

TEST(BadgeTzHint, WestOffsetsReversalsAndSecondChangesInOneStep) {
  // West of UTC, negative minutes, autumn change.
  Rules west{{{0, -240}, {T0 + 30 * DAY + 7, -300}}};
  EXPECT_EQ(scan_tz_hint(west.fn(), T0), (TzHint{-240, T0 + 30 * DAY + 7, -300}));
  // A change reversed inside one step is not seen.
  Rules blip{{{0, 0}, {T0 + 7 * HOUR, 60}, {T0 + 8 * HOUR, 0}}};
  // The hour at offset 60 runs from 7 h to 8 h, between the probes at 6 h and 12 h. Both read 0,
  // so the scan moves on.
  EXPECT_EQ(scan_tz_hint(blip.fn(), T0), (TzHint{0, 0, 0}));
  // Two changes inside the step that shows the first: the offset is that of the probe.
  Rules twice{{{0, 0}, {T0 + 7 * HOUR, 60}, {T0 + 9 * HOUR, 120}}};
  // The reported second is still the first change, at 7 h, but the offset is the 120 read at the
  // 12 h probe and not the 60 that holds from 7 h to 9 h.
  EXPECT_EQ(scan_tz_hint(twice.fn(), T0), (TzHint{0, T0 + 7 * HOUR, 120}));
  // Before the epoch the seconds floor like the rules do.
  Rules early{{{-10 * DAY, 0}, {-5 * DAY + 1, 60}}};
  // The change falls one second after the twentieth probe (5 days / 6 h), so that probe still
  // reads 0 and the next one reads 60.
  EXPECT_EQ(scan_tz_hint(early.fn(), -10 * DAY), (TzHint{0, -5 * DAY + 1, 60}));
}

TEST(BadgeTzHint, OutOfRangeAndConversionFailuresPropagate) {
  Rules r{{{0, 0}}};
  // Both extremes must be refused by a range check before any time arithmetic, since stepping on
  // from them would overflow a signed 64-bit value.
  EXPECT_THROW(scan_tz_hint(r.fn(), std::numeric_limits<std::int64_t>::max()), std::out_of_range);
  EXPECT_THROW(scan_tz_hint(r.fn(), std::numeric_limits<std::int64_t>::min()), std::out_of_range);
  const OffsetMinutesAt broken = [](std::int64_t) -> std::int64_t { throw std::runtime_error("no zone"); };
  // An exception from the offset function passes through the scan unchanged; turning it into a
  // failed push is left to the callers further up.
  EXPECT_THROW(scan_tz_hint(broken, T0), std::runtime_error);
  // The year of such a second doesn't fit the int in std::tm, so localtime_r has no result to
  // give.
  EXPECT_THROW(host_offset_minutes_at(std::numeric_limits<std::int64_t>::max()), std::runtime_error);
}

TEST(BadgeTzHint, OmittedSecondIsTheClocksTruncated) {
  core::FakeClock clock;
  // The fraction is dropped and not rounded. Rounding up would give T0 + 1, where the offset is
  // already 60, and the hint would lose the change it is expected to report.
  clock.set_time(T0 + 0.99);
  Rules r{{{0, 0}, {T0 + 1, 60}}};
  BadgeTimeSync sync({.clock = &clock, .offset_minutes_at = r.fn()});
  EXPECT_EQ(sync.compute_tz_hint(), (TzHint{0, T0 + 1, 60}));
  EXPECT_EQ(sync.compute_tz_hint(), sync.compute_tz_hint(T0));
}

// Child side of the host-zone comparison: prints the hint for each second in
// TALVENOR_TZ_HINT_PROBE under the TZ the parent gave. Skipped in a normal run.
TEST(BadgeTzHintChild, PrintHints) {
  const char* probe = std::getenv("TALVENOR_TZ_HINT_PROBE");
  if (!probe) GTEST_SKIP() << "runs only as the child of HostZoneMatchesZdump";
  std::istringstream in(probe);
  std::int64_t t = 0;
  while (in >> t) {
    // Goes through the process-wide instance, hence through the host's zone and not injected
    // rules. That zone is the one named by the TZ the child was started with.
    const TzHint h = badge_time_sync::compute_tz_hint(t);
    // The leading word lets the parent pick these lines out of the test runner's own output, and
    // the requested second comes first so that the parent can key the results by it.
    std::printf("HINT %lld %lld %lld %lld\n", static_cast<long long>(t), static_cast<long long>(h.offset_now),
                static_cast<long long>(h.next_dst_change), static_cast<long long>(h.offset_after));
  }
}

// One change of UTC offset: `at` is the first second at which the new offset holds. The offsets
// are in seconds here, while TzHint counts minutes.
struct Transition {
  std::int64_t at;
  std::int64_t before;  // gmtoff seconds
  std::int64_t after;
};

// zdump -v lines come in pairs: the last second of the old offset, the first of the new.
std::vector<Transition> zdump_transitions(const std::string& zone, const std::string& years) {
  // The tool's own reading of the zone file is the independent reference; the year range limits
  // its listing to the changes under comparison.
  const auto r = core::run_process(std::vector<std::string>{"zdump", "-v", "-c", years, zone}, core::ProcessOptions{});
  EXPECT_TRUE(r.ok()) << r.output;
  std::vector<Transition> out;
  std::istringstream lines(r.output);
  std::string line;
  std::optional<std::int64_t> prev_off;
  while (std::getline(lines, line)) {
    const auto eq = line.find(" UT = ");
    const auto g = line.find("gmtoff=");
    // Skips lines without both markers, such as those zdump prints for times it can't convert.
    if (eq == std::string::npos || g == std::string::npos) continue;
    // Cuts out the UTC time between the first double space, which follows the zone name, and " UT
    // = ". Taking the first double space matters because single-digit days are padded with a space
    // and form another one.
    const std::string ut = line.substr(line.find("  ") + 2, eq - line.find("  ") - 2);
    std::tm tm{};
    if (!strptime(ut.c_str(), "%a %b %d %H:%M:%S %Y", &tm)) continue;
    // timegm reads the broken-down time as UTC. mktime would apply the zone of the process running
    // the test and shift the result.
    const std::int64_t t = timegm(&tm);
    // Skips the 7 characters of "gmtoff="; stoll takes an optional sign and stops at the first
    // character that is no digit.
    const std::int64_t off = std::stoll(line.substr(g + 7));
    // Records a change when the offset differs from the line before, at the later line's second. A
    // pair with gmtoff=3600 then gmtoff=7200 gives {t, 3600, 7200}. The first line only sets the
    // starting value, and a change of name or DST flag alone gives nothing.
    if (prev_off && *prev_off != off) out.push_back({t, *prev_off, off});
    prev_off = off;
  }
  return out;
}

// Runs this same test binary as a child with TZ set and collects its HINT lines by second. A
// separate process keeps the zone, which is process-wide state, out of the other tests. Equal
// seconds collapse into one entry, and a failed child leaves entries out, so callers must check
// for presence.
std::map<std::int64_t, TzHint> child_hints(const std::string& tz, const std::vector<std::int64_t>& seconds) {
  std::string list;
  for (std::int64_t t : seconds) list += std::to_string(t) + " ";
  core::ProcessOptions options;
  options.env_overrides = {{"TZ", tz}, {"TALVENOR_TZ_HINT_PROBE", list}};
  options.timeout = 60s;
  // /proc/self/exe is the running test binary on Linux, and the filter leaves the child a single
  // test, so it can't start children of its own.
  const auto r =
      core::run_process({"/proc/self/exe", "--gtest_filter=BadgeTzHintChild.PrintHints"}, options);
  EXPECT_TRUE(r.ok()) << r.output;
  std::map<std::int64_t, TzHint> out;
  std::istringstream lines(r.output);
  std::string word;
  // Reads word by word, so text around the hint lines is skipped whatever its layout; four numbers
  // must follow each marker.
  while (lines >> word) {
    if (word != "HINT") continue;
    long long t, a, b, c;
    lines >> t >> a >> b >> c;
    out[t] = TzHint{a, b, c};
  }
  return out;
}

// Takes every change zdump lists for a zone, asks for the hint at seconds chosen around it, and
// compares the two. Zones without changes get two plain seconds and a fixed expected offset.
TEST(BadgeTzHint, HostZoneMatchesZdump) {
  struct Zone {
    std::string name;
    std::string years;
    // Left at 0 for zones that do change, which makes it ambiguous for UTC; the check on the
    // transitions below therefore names UTC explicitly.
    std::int64_t fixed_minutes;  // for zones without a change in the years
  };
  const Zone zones[] = {
      {"Europe/Berlin", "2025,2028", 0},       {"America/New_York", "2025,2028", 0},
      {"Australia/Lord_Howe", "2025,2028", 0}, {"America/Sao_Paulo", "2025,2028", -180},
      {"Asia/Kolkata", "2025,2028", 330},      {"UTC", "2025,2028", 0},
      // A change more than 400 days after the one before it.
      {"Asia/Pyongyang", "2015,2019", 0},
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.name);
    const std::vector<Transition> ts = zdump_transitions(z.name, z.years);
    EXPECT_EQ(ts.empty(), z.fixed_minutes != 0 || z.name == "UTC");
    if (ts.empty()) {
      const std::int64_t t = 1767225600;  // 2026-01-01
      // The later second's 400 days end in August 2027, still within the years zdump was asked
      // about, so an empty list there does support "no change".
      const auto hints = child_hints(z.name, {t, t + 200 * DAY});
      ASSERT_EQ(hints.size(), 2u);
      for (const auto& [at, h] : hints) EXPECT_EQ(h, (TzHint{z.fixed_minutes, 0, z.fixed_minutes})) << at;
      continue;
    }
    std::vector<std::int64_t> seconds;
    std::vector<std::pair<std::int64_t, TzHint>> want;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      const Transition& x = ts[i];
      // Division truncates toward zero, unlike the rounding down in the code under test. The two
      // agree here because these zones have whole-minute offsets: -18000 / 60 is -300 either way.
      const TzHint hit{x.before / 60, x.at, x.after / 60};
      // The first probe comes at 6 h, one hour after the change, so the search runs within the
      // first step.
      want.emplace_back(x.at - 5 * HOUR, hit);   // found by the first probe
      want.emplace_back(x.at - 24 * HOUR, hit);  // exactly on the fourth probe
      // The closest second at which the old offset still holds; the change is one second ahead.
      want.emplace_back(x.at - 1, hit);
      // The first listed change has no known predecessor, so its gap counts as 0 and it gets no
      // horizon cases.
      const std::int64_t gap = i == 0 ? 0 : x.at - ts[i - 1].at;
      // Ensures that the second 400 days and 1 second before this change still lies after the
      // previous change. Otherwise the offset there would not be x.before and the expectations
      // below would be wrong.
      if (gap > 400 * DAY + 1) {
        want.emplace_back(x.at - 400 * DAY, hit);
        // One second further back the change lies just past the last probe, so the hint must
        // report none.
        want.emplace_back(x.at - 400 * DAY - 1, TzHint{x.before / 60, 0, x.before / 60});
      }
    }
    for (const auto& [t, h] : want) seconds.push_back(t);
    const auto got = child_hints(z.name, seconds);
    for (const auto& [t, h] : want) {
      // Stops at a second the child did not print, since at() on the next line would throw.
      ASSERT_TRUE(got.count(t)) << t;
      EXPECT_EQ(got.at(t), h) << "at " << t;
    }
    if (z.name == "Asia/Pyongyang") {
      // A single change contributes three entries, so five or more show that zdump listed at least
      // two and the gap between them was looked at.
      EXPECT_GE(want.size(), 5u);
    }
  }
}

TEST(BadgeTzHint, OffsetsWithSecondsRoundDown) {
  // A POSIX zone 17 min 30 s west of UTC, and one 5 h 30 min 15 s east.
  const std::int64_t t = 1767225600;
  // POSIX TZ strings count west as positive. 17 min 30 s west is -1050 s, or -17.5 min, which
  // rounds down to -18; plain integer division would give -17.
  EXPECT_EQ(child_hints("XST0:17:30", {t}).at(t), (TzHint{-18, 0, -18}));
  // 5 h 30 min 15 s is 19815 s, or 330.25 min, rounded down to 330.
  EXPECT_EQ(child_hints("YST-5:30:15", {t}).at(t), (TzHint{330, 0, 330}));
}

// ---------------------------------------------------------------- push over FIDO HID

// The scripted authenticator answering each MSG with the next queued status word.
struct UsbBadge {
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator key{bus};
  // Consumed from the front, one entry per MSG, so the order of the entries is the order of the
  // exchanges.
  std::deque<std::string> answers;  // hex of data + SW; empty queue: 90 00
  // Stays set once set: each later MSG pulls the plug as well, without taking an answer from the
  // queue.
  bool unplug_next = false;
  std::unique_ptr<fido_hid::CtapHidDevice> dev;
  core::FakeClock clock;
  // Shares the fake clock, so no test waits in real time for a retry pause.
  core::FakeSleeper sleeper{clock};
  Rules zone{{{0, 60}, {T0 + 10 * DAY, 120}}};
  std::map<std::string, std::string> env;
  std::vector<std::string> gate_phases;
  // Declared last and so destroyed first: it keeps references to the clock and the sleeper, and
  // its hooks capture this object.
  std::unique_ptr<BadgeTimeSync> sync;

  UsbBadge() {
    // Captures `this`, as do the hooks below, so a UsbBadge must stay where it was built.
    key.set_script([this](const CtaphidRequest& r) {
      if (r.cmd != fido_hid::CTAPHID::MSG) return std::vector<CtaphidAction>{};
      if (unplug_next) return std::vector<CtaphidAction>{CtaphidAction::pull_plug()};
      std::string a = "90 00";
      if (!answers.empty()) {
        a = answers.front();
        answers.pop_front();
      }
      return std::vector<CtaphidAction>{CtaphidAction::answer(hex_bytes(a))};
    });
    dev = fido_hid::open_device(bus, key.path());
    clock.set_time(static_cast<double>(T0));
    // The reader looks at the `env` member afresh at each call, so a test can change the switch
    // after construction.
    sync = std::make_unique<BadgeTimeSync>(BadgeTimeSyncOptions{
        .clock = &clock, .sleeper = &sleeper, .env = [this](const char* n) { return env_of(env)(n); },
        .offset_minutes_at = zone.fn()});
    sync->set_wait_gate([this](std::string_view phase) { gate_phases.emplace_back(phase); });
  }
  // Only MSG requests count. Other commands, such as the channel setup on opening the device,
  // would distort the number of exchanges.
  std::vector<std::string> msgs() const {
    std::vector<std::string> out;
    for (const auto& r : key.requests())
      if (r.cmd == fido_hid::CTAPHID::MSG) out.push_back(r.payload);
    return out;
  }
  bool push(const std::string& serial = "B1", SyncTimeOptions o = {}) {
    return sync->sync_badge_time(*dev, serial, o);
  }
};

// The expected bytes on the wire for an inner APDU: an extended U2F AUTHENTICATE with P1 0x08,
// whose key handle is the APDU. Tests compare whole messages against it, so a change in header or
// carriage shows up.
std::string u2f_msg(std::string_view inner) {
  return encode_extended_apdu(0x00, U2F_INS_AUTHENTICATE, U2F_AUTH_SIGN_NO_USER, 0x00, u2f_carriage_body(inner));
}

TEST(BadgeTimePushUsb, SwitchIsReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Surrounding blanks are ignored but case is not: " false " and "\tno\n" switch off, while
  // "False" and "NO" leave the push on. So does "off", which isn't among the recognised words.
  const Case cases[] = {{std::nullopt, true}, {"", true},      {"1", true},     {"yes", true},  {"False", true},
                        {"NO", true},         {"off", true},   {"0", false},    {"no", false},  {" false ", false},
                        {"\tno\n", false}};
  UsbBadge b;
  for (const Case& c : cases) {
    b.env.clear();
    if (c.value) b.env[BADGE_TIME_SYNC_ENV] = *c.value;
    EXPECT_EQ(b.sync->enabled(), c.on) << c.value.value_or("<unset>");
  }
  b.env[BADGE_TIME_SYNC_ENV] = "0";
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(b.push());
  EXPECT_TRUE(b.msgs().empty());
  // A push stopped by the switch records no attempt, so switching it on again isn't followed by a
  // retry delay.
  EXPECT_EQ(b.sync->last_attempt("B1"), std::nullopt);
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(BadgeTimePushUsb, PinnedSecondAndHintTravelInOneU2fMessage) {
  UsbBadge b;
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_TRUE(b.push("B1", {.now_utc = T0}));
  const TzHint hint{60, T0 + 10 * DAY, 120};
  ASSERT_EQ(b.msgs().size(), 1u);
  EXPECT_EQ(b.msgs()[0], u2f_msg(build_store_time_apdu(T0, hint)));
  // 4 header bytes and a 3-byte extended length, the 87-byte body, and a 2-byte Le. The body is 64
  // zero bytes, 1 length byte and a 22-byte store-time APDU.
  EXPECT_EQ(b.msgs()[0].size(), 7u + 87u + 2u);
  EXPECT_EQ(b.gate_phases, std::vector<std::string>{"badge_time_sync"});
  EXPECT_EQ(testing::log_lines(cap), (std::vector<LogLine>{
                                         {INFO, "badge_time_synced serial=B1 utc=1700000000 offset_now=60 "
                                                "next_dst_change=1700864000 offset_after=120"}}));
  // Equal because the fake clock stands still during the exchange; with a retry pause in between
  // the two could differ.
  EXPECT_EQ(b.sync->last_sync("B1"), b.sync->last_attempt("B1"));
}

// The reference encoding: python3-fido2's Ctap1.send_apdu over a capturing device.
TEST(BadgeTimePushUsb, WrongDataFallsBackToTimeOnlyAndMatchesPythonFido2) {
  UsbBadge b;
  // The first answer refuses the form with the hint, the second accepts the time alone. 0x6A80 is
  // the one status here that leads to a second, different message.
  b.answers = {"6A 80", "90 00"};
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_TRUE(b.push("B1", {.now_utc = T0}));
  const auto msgs = b.msgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], u2f_msg(build_store_time_apdu(T0, std::nullopt)));
  EXPECT_EQ(cap.messages().back(), "badge_time_synced serial=B1 utc=1700000000 (utc-only; fw without tz)");

  // Stands in for a device: it prints the command and the encoded request as hex, and answers 90
  // 00 so that send_apdu returns normally. The arguments 0, 2, 8, 0 are the same CLA, INS, P1 and
  // P2 that u2f_msg uses.
  const std::string script =
      "import sys\n"
      "from fido2.ctap1 import Ctap1\n"
      "class Dev:\n"
      "    def call(self, cmd, data=b'', event=None, on_keepalive=None):\n"
      "        print(cmd, data.hex())\n"
      "        return b'\\x90\\x00'\n"
      "for line in sys.stdin:\n"
      "    Ctap1(Dev()).send_apdu(0, 2, 8, 0, bytes.fromhex(line.strip()))\n";
  core::ProcessOptions options;
  // One body per line, the hinted form first. The order must match the order of the two messages
  // sent above, as they are compared one by one.
  options.input = core::hex_encode(u2f_carriage_body(build_store_time_apdu(T0, TzHint{60, T0 + 10 * DAY, 120}))) +
                  "\n" + core::hex_encode(u2f_carriage_body(build_store_time_apdu(T0, std::nullopt))) + "\n";
  options.timeout = 30s;
  const auto r = core::run_process({"/usr/bin/python3", "-c", script}, options);
  ASSERT_TRUE(r.ok()) << r.output;
  std::istringstream lines(r.output);
  for (const std::string& sent : msgs) {
    int cmd = 0;
    std::string hex;
    ASSERT_TRUE(lines >> cmd >> hex);
    EXPECT_EQ(cmd, fido_hid::CTAPHID::MSG);
    EXPECT_EQ(hex, core::hex_encode(sent));
  }
  // 64 + 1 + 12: without the hint the inner APDU is 10 bytes shorter than the 22 bytes of the full
  // form.
  EXPECT_EQ(u2f_carriage_body(build_store_time_apdu(T0, std::nullopt)).size(), 77u);
}

TEST(BadgeTimePushUsb, RefusedFourTimesThenGivesUp) {
  UsbBadge b;
  // The fifth answer would succeed. That it goes unused shows the loop ends after
  // EXTENSION_APDU_ATTEMPTS exchanges.
  b.answers = {"69 85", "69 85", "69 85", "69 85", "90 00"};
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(b.push());
  EXPECT_EQ(b.msgs().size(), 4u);
  // A pause follows the last refusal too, so four refusals cost 4 * 0.35 s = 1.4 s and not three
  // pauses.
  EXPECT_EQ(b.sleeper.sleeps().size(), 4u);
  EXPECT_NEAR(std::chrono::duration<double>(b.sleeper.total_slept()).count(), 1.4, 1e-9);
  const auto lines = testing::log_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (LogLine{DEBUG, "badge_time_sync_failed serial=B1", true}));
  EXPECT_NE(cap.records()[0].exc_text.find("0x6985"), std::string::npos);
}

TEST(BadgeTimePushUsb, FailuresReturnFalseWithTheTrace) {
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    bool unplug;
    std::size_t exchanges;
  };
  // 0x6D00 ends the push at once, with no retry and no time-only form. 0x6A80 gets exactly one
  // more exchange, and a second refusal is final.
  const Case cases[] = {
      {"INS not supported", {"6D 00"}, false, 1},
      {"time-only form refused too", {"6A 80", "6A 80"}, false, 2},
      {"unplugged mid-exchange", {}, true, 1},
  };
  for (const Case& c : cases) {
    UsbBadge b;
    b.answers.assign(c.answers.begin(), c.answers.end());
    b.unplug_next = c.unplug;
    core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
    EXPECT_FALSE(b.push("B1")) << c.what;
    EXPECT_EQ(b.msgs().size(), c.exchanges) << c.what;
    EXPECT_EQ(testing::log_lines(cap), (std::vector<LogLine>{{DEBUG, "badge_time_sync_failed serial=B1", true}}))
        << c.what;
    // The attempt stays recorded after a failure and starts the 300 s back-off, while the last
    // success is left untouched.
    EXPECT_TRUE(b.sync->last_attempt("B1").has_value()) << c.what;
    EXPECT_EQ(b.sync->last_sync("B1"), std::nullopt) << c.what;
    // Over USB a 0x6D00 isn't remembered against the firmware; that memory belongs to the bridge
    // path.
    EXPECT_EQ(b.sync->unsupported_fw("B1"), std::nullopt) << c.what;
  }
}

TEST(BadgeTimePushUsb, RateLimitsOnTheMonotonicClock) {
  UsbBadge b;
  // A failed attempt holds the badge back 300 s.
  b.answers = {"6D 00"};
  EXPECT_FALSE(b.push());
  b.clock.advance(299s);
  // Held back at 299 s. Such a skipped call must not record an attempt, or the push one second
  // later would be held back as well.
  EXPECT_FALSE(b.push());
  EXPECT_EQ(b.msgs().size(), 1u);
  b.clock.advance(1s);
  // At exactly 300 s the push goes out: the limit holds while less than the interval has passed.
  EXPECT_TRUE(b.push());
  EXPECT_EQ(b.msgs().size(), 2u);
  // A success holds it back 3600 s; a wall-clock jump back changes nothing.
  b.clock.set_time(static_cast<double>(T0 - 10 * DAY));
  b.clock.advance(3599s);
  EXPECT_FALSE(b.push());
  EXPECT_EQ(b.msgs().size(), 2u);
  b.clock.advance(1s);
  EXPECT_TRUE(b.push());
  EXPECT_EQ(b.msgs().size(), 3u);
  // Force pushes at once and moves both tables.
  const auto before = b.sync->last_sync("B1");
  b.clock.advance(5s);
  EXPECT_TRUE(b.push("B1", {.force = true}));
  EXPECT_EQ(b.msgs().size(), 4u);
  // The forced push came 5 s after the last success and was recorded at its own time, so the next
  // hour counts from here.
  EXPECT_EQ(*b.sync->last_sync("B1"), *before + 5.0);
  EXPECT_EQ(b.sync->last_attempt("B1"), b.sync->last_sync("B1"));
  // The pinned second is only what is pushed: it moves no limit.
  EXPECT_FALSE(b.push("B1", {.now_utc = T0 + 100 * DAY}));
  // An empty serial is never limited nor recorded.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.push(""));
  // The four messages so far plus three for the empty serial, all at the same clock reading; the
  // pinned push in between sent none.
  EXPECT_EQ(b.msgs().size(), 7u);
  EXPECT_EQ(b.sync->last_attempt(""), std::nullopt);
}

TEST(BadgeTimePushUsb, ValuesOutsideTheWireEndAsFailedPushes) {
  struct Case {
    const char* what;
    std::int64_t now;
    std::int64_t offset;
  };
  // Just outside what can be sent: 2^40 is the first second that needs 41 bits, and 2881 minutes
  // is one more than 48 * 60.
  const Case cases[] = {
      {"second past 40 bits", std::int64_t{1} << 40, 0},
      {"negative second", -1, 0},
      {"offset past +48 h", T0, 2881},
      {"offset past -48 h", T0, -2881},
  };
  for (const Case& c : cases) {
    UsbBadge b;
    Rules zone{{{0, c.offset}}};
    // A second instance with its own zone and its own empty tables, using the same device and
    // clock as the fixture.
    BadgeTimeSync sync({.clock = &b.clock, .sleeper = &b.sleeper, .env = env_of({}), .offset_minutes_at = zone.fn()});
    core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
    EXPECT_FALSE(sync.sync_badge_time(*b.dev, "B1", {.now_utc = c.now})) << c.what;
    // The values are refused while the message is being prepared, so the badge sees nothing, not
    // even the time-only form.
    EXPECT_TRUE(b.msgs().empty()) << c.what;
    EXPECT_EQ(testing::log_lines(cap), (std::vector<LogLine>{{DEBUG, "badge_time_sync_failed serial=B1", true}}))
        << c.what;
  }
}

TEST(BadgeTimePushUsb, GateFailureIsIgnoredAndZoneFailureFailsThePush) {
  UsbBadge b;
  b.sync->set_wait_gate([](std::string_view) { throw std::runtime_error("gate gone"); });
  EXPECT_TRUE(b.push());
  const OffsetMinutesAt broken = [](std::int64_t) -> std::int64_t { throw std::runtime_error("localtime failed"); };
  BadgeTimeSync sync({.clock = &b.clock, .sleeper = &b.sleeper, .env = env_of({}), .offset_minutes_at = broken});
  EXPECT_FALSE(sync.sync_badge_time(*b.dev, "B2"));
  // Still the one message from the first push: the hint is computed before anything is sent, so a
  // zone failure costs no exchange.
  EXPECT_EQ(b.msgs().size(), 1u);
}

TEST(BadgeTimePushUsb, ExtensionApduCarriage) {
  UsbBadge b;
  b.answers = {"01 02 90 00"};
  // The caller gets the data bytes alone; the trailing 90 00 is taken off.
  EXPECT_EQ(b.sync->send_extension_apdu(*b.dev, hex_bytes("00 C2 00 00 00")), hex_bytes("01 02"));
  // 0 and -3 count as one attempt, so at least one exchange takes place whatever the caller
  // passes.
  for (int attempts : {0, -3, 1}) {
    // Two refusals are queued so that a wrongly made second exchange would be refused as well and
    // show up in the count below.
    b.answers = {"69 85", "69 85"};
    const std::size_t before = b.msgs().size();
    try {
      b.sync->send_extension_apdu(*b.dev, "x", attempts, 0.0);
      ADD_FAILURE() << "no ApduError";
    } catch (const ApduError& e) {
      EXPECT_EQ(e.sw(), SW_CONDITIONS_NOT_SATISFIED);
    }
    EXPECT_EQ(b.msgs().size(), before + 1) << attempts;
    b.answers.clear();
  }
  // A U2F key handle has a one-byte length, so 256 bytes can't be announced; 255 still fits and
  // gives 64 + 1 + 255 = 320.
  EXPECT_THROW(b.sync->send_extension_apdu(*b.dev, std::string(256, 'a')), std::invalid_argument);
  EXPECT_EQ(u2f_carriage_body(std::string(255, 'a')).size(), 320u);
}

// ---------------------------------------------------------------- push through a bridge

// Tunnel operations answering from queues and recording every call.
struct ScriptedTunnel : BadgeTunnelOps {
  bool exclusive = false;
  bool exclusive_throws = false;
  std::deque<BadgeTimePush> tunnel_answers;  // empty: ok
  // Each entry is itself optional, so a test can queue "no result" as well as a result. An empty
  // queue means success.
  std::deque<std::optional<BadgeTimePush>> session_answers;
  bool tunnel_throws = false;
  std::vector<TunnelTimePush> tunnel_pushes;
  std::vector<std::pair<std::optional<std::int64_t>, std::optional<TzHint>>> session_pushes;

  bool bridge_exclusive_active() override {
    if (exclusive_throws) throw std::runtime_error("latch unreadable");
    return exclusive;
  }
  BadgeTimePush push_badge_time(const BridgeHidDevice&, std::string_view, const TunnelTimePush& push) override {
    // Recorded before the throw, so a push that ends in an exception counts as a call too.
    tunnel_pushes.push_back(push);
    if (tunnel_throws) throw std::runtime_error("bridge gone");
    // An unpinned push reports T0 + 7 here and T0 + 3 over the session, so the second in the log
    // line tells which route carried the time.
    BadgeTimePush r{"ok", push.unix_ts.value_or(T0 + 7), 0x9000, std::nullopt};
    if (!tunnel_answers.empty()) {
      r = tunnel_answers.front();
      tunnel_answers.pop_front();
    }
    return r;
  }
  std::optional<BadgeTimePush> push_badge_time_over(const Carrier& carrier, std::optional<std::int64_t> unix_ts,
                                                    const std::optional<TzHint>& tz) override {
    session_pushes.emplace_back(unix_ts, tz);
    // Uses the carrier once per push, which is what makes carrier_calls a count of session pushes;
    // the reply is ignored.
    carrier("apdu");
    std::optional<BadgeTimePush> r = BadgeTimePush{"ok", unix_ts.value_or(T0 + 3), 0x9000, std::nullopt};
    if (!session_answers.empty()) {
      r = session_answers.front();
      session_answers.pop_front();
    }
    return r;
  }
  BadgeSettingsRead read_badge_settings(const BridgeHidDevice&, std::string_view, bool, double) override {
    return {"error", std::nullopt, std::nullopt, std::nullopt, "unused"};
  }
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier&, bool) override { return std::nullopt; }
};

struct BridgeBadge {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  Rules zone{{{0, 60}}};
  // Kept by the test as well as by the instance, so it can be scripted, inspected, and installed
  // again after set_tunnel(nullptr).
  std::shared_ptr<ScriptedTunnel> tunnel = std::make_shared<ScriptedTunnel>();
  int carrier_calls = 0;
  std::unique_ptr<BadgeTimeSync> sync;
  // Only passed through to the tunnel operations.
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator key{bus};
  std::unique_ptr<fido_hid::CtapHidDevice> dev = fido_hid::open_device(bus, key.path());

  BridgeBadge() {
    clock.set_time(static_cast<double>(T0));
    sync = std::make_unique<BadgeTimeSync>(BadgeTimeSyncOptions{
        .clock = &clock, .sleeper = &sleeper, .env = env_of({}), .offset_minutes_at = zone.fn()});
    sync->set_tunnel(tunnel);
  }
  // Installs a live session. The checks inside confirm that the badge's MAC and the tunnel timeout
  // reach the carrier source unchanged.
  void with_session() {
    sync->set_carrier_for([this](const BridgeHidDevice&, std::string_view mac, double timeout) -> std::optional<Carrier> {
      EXPECT_EQ(mac, "MAC");
      EXPECT_EQ(timeout, TUNNEL_TIMEOUT_SEC);
      return Carrier([this](const std::string&) -> std::optional<std::string> {
        ++carrier_calls;
        // The length is given explicitly because the second byte is zero, where a plain C string
        // would end.
        return std::string("\x90\x00", 2);
      });
    });
  }
  bool push(const std::string& serial = "B1", TunnelSyncOptions o = {}) {
    return sync->sync_badge_time_via_tunnel(*dev, "MAC", serial, o);
  }
};

const std::string UNSUPPORTED_LINE =
    "badge_time_sync_tunnel_unsupported serial=B1 fw=2.0.1 (SW 0x6d00: FIDO_ONLY build; not asked again until the "
    "firmware changes)";

TEST(BadgeTimePushTunnel, UnsupportedFirmwareIsRememberedPerVersionText) {
  BridgeBadge b;
  b.tunnel->tunnel_answers = {{"rejected", std::nullopt, 0x6D00, "SW=0x6d00"}};
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(b.push("B1", {.fw_version = "2.0.1"}));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{UNSUPPORTED_LINE});
  EXPECT_EQ(b.sync->unsupported_fw("B1"), "2.0.1");
  // Far beyond both rate limits, so nothing but the remembered firmware can stop the next push.
  b.clock.advance(48h);
  EXPECT_FALSE(b.push("B1", {.fw_version = "2.0.1"}));
  EXPECT_EQ(b.tunnel->tunnel_pushes.size(), 1u);
  // Goes through at the same clock reading as the skipped push before it, which shows that a skip
  // for known firmware records no attempt.
  EXPECT_TRUE(b.push("B1", {.fw_version = "2.0.2"}));
  EXPECT_EQ(b.tunnel->tunnel_pushes.size(), 2u);
  // A success keeps the entry; force bypasses it.
  EXPECT_EQ(b.sync->unsupported_fw("B1"), "2.0.1");
  b.clock.advance(1s);
  // One second after a success, so force has to pass the 3600 s limit as well as the firmware
  // memory.
  EXPECT_TRUE(b.push("B1", {.fw_version = "2.0.1", .force = true}));
  EXPECT_EQ(b.tunnel->tunnel_pushes.size(), 3u);
  // The empty text works as a version too.
  b.tunnel->tunnel_answers = {{"rejected", std::nullopt, 0x6D00, "SW=0x6d00"}};
  EXPECT_FALSE(b.push("B2"));
  b.clock.advance(2h);
  EXPECT_FALSE(b.push("B2"));
  EXPECT_EQ(b.tunnel->tunnel_pushes.size(), 4u);
}

TEST(BadgeTimePushTunnel, EmptySerialHasNoGatesAndNoMemory) {
  BridgeBadge b;
  b.tunnel->tunnel_answers = {{"rejected", std::nullopt, 0x6D00, "SW=0x6d00"},
                              {"rejected", std::nullopt, 0x6D00, "SW=0x6d00"}};
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(b.push(""));
  EXPECT_FALSE(b.push(""));
  EXPECT_TRUE(b.push(""));
  // All three pushes reached the tunnel without the clock moving: neither the back-off after a
  // rejection nor the firmware memory applied.
  EXPECT_EQ(b.tunnel->tunnel_pushes.size(), 3u);
  EXPECT_EQ(b.sync->unsupported_fw(""), std::nullopt);
  EXPECT_EQ(b.sync->last_attempt(""), std::nullopt);
  EXPECT_EQ(cap.messages().size(), 3u);
  // rfind with position 0 tests for a prefix without searching the rest of the line.
  EXPECT_EQ(cap.messages()[0].rfind("badge_time_sync_tunnel_unsupported serial= fw=", 0), 0u);
}

TEST(BadgeTimePushTunnel, UnreachableTakesTheAttemptBack) {
  BridgeBadge b;
  b.tunnel->tunnel_answers = {{"unreachable", std::nullopt, std::nullopt, std::nullopt}};
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(b.push());
  // The attempt entry is gone again, so a badge that comes back into range needn't wait out the
  // 300 s; the next push succeeds at the same clock reading.
  EXPECT_EQ(b.sync->last_attempt("B1"), std::nullopt);
  EXPECT_EQ(cap.records().size(), 0u);
  EXPECT_TRUE(b.push());
  // With an earlier attempt, that one comes back.
  b.clock.advance(2h);
  const auto earlier = b.sync->last_attempt("B1");
  b.tunnel->tunnel_answers = {{"unreachable", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_FALSE(b.push("B1", {.force = true}));
  // The earlier time is put back, not merely erased: dropping the entry would lose what was known
  // from the successful push two hours before.
  EXPECT_EQ(b.sync->last_attempt("B1"), earlier);
}

TEST(BadgeTimePushTunnel, LiveSessionFirstThenTheTunnel) {
  BridgeBadge b;
  b.with_session();
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_TRUE(b.push());
  // The session took the time, so the tunnel stays unused. The logged second ...003 is the
  // session's.
  EXPECT_EQ(b.carrier_calls, 1);
  EXPECT_TRUE(b.tunnel->tunnel_pushes.empty());
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "badge_time_sync: pushed over the badgelink session",
                                "badge_time_synced_tunnel serial=B1 utc=1700000003 offset_now=60 "
                                "next_dst_change=0 offset_after=60"}));
  // A rejection on the session: the tunnel push with the hint follows.
  b.tunnel->session_answers = {BadgeTimePush{"rejected", std::nullopt, 0x6982, "SW=0x6982"}};
  // A new serial for each step keeps the rate limits of the earlier pushes out of the way.
  EXPECT_TRUE(b.push("B2"));
  ASSERT_EQ(b.tunnel->tunnel_pushes.size(), 1u);
  EXPECT_EQ(b.tunnel->tunnel_pushes[0].tz, (TzHint{60, 0, 60}));
  EXPECT_EQ(b.tunnel->tunnel_pushes[0].timeout, TUNNEL_TIMEOUT_SEC);
  // A carrier source that throws: logged, the tunnel carries.
  b.sync->set_carrier_for([](const BridgeHidDevice&, std::string_view, double) -> std::optional<Carrier> {
    throw std::runtime_error("agent gone");
  });
  // Drops the lines of the first two pushes, so index 0 below is the first line of the push for
  // B3.
  cap.clear();
  EXPECT_TRUE(b.push("B3"));
  EXPECT_EQ(testing::log_lines(cap)[0], (LogLine{DEBUG, "badge_time_sync_badgelink_failed", true}));
  EXPECT_EQ(b.tunnel->tunnel_pushes.size(), 2u);
}

TEST(BadgeTimePushTunnel, WrongDataRetriesTimeOnlyThroughTheTunnel) {
  BridgeBadge b;
  b.with_session();
  b.tunnel->session_answers = {BadgeTimePush{"rejected", std::nullopt, 0x6A80, "SW=0x6a80"}};
  b.tunnel->tunnel_answers = {{"rejected", std::nullopt, 0x6A80, "SW=0x6a80"}};
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_TRUE(b.push("B1", {.now_utc = T0 + 5}));
  // Three pushes in all: the session refuses the hinted form, the tunnel refuses it too, and the
  // tunnel then accepts the time alone from the default answer.
  ASSERT_EQ(b.tunnel->tunnel_pushes.size(), 2u);
  EXPECT_TRUE(b.tunnel->tunnel_pushes[0].tz.has_value());
  EXPECT_EQ(b.tunnel->tunnel_pushes[1].tz, std::nullopt);
  // The pinned second survives the fallback; the time-only push doesn't read a clock again.
  EXPECT_EQ(b.tunnel->tunnel_pushes[1].unix_ts, T0 + 5);
  EXPECT_EQ(cap.messages().back(), "badge_time_synced_tunnel serial=B1 utc=1700000005 (utc-only; fw without tz)");
}

TEST(BadgeTimePushTunnel, FailureLines) {
  struct Case {
    BadgeTimePush answer;
    std::string line;
  };
  // A missing status word or error text is printed as None. The rejected case carries both, the
  // busy case just the text, the last one neither.
  const Case cases[] = {
      {{"rejected", std::nullopt, 0x6982, "SW=0x6982"},
       "badge_time_sync_tunnel_failed serial=B1 status=rejected sw=0x6982 error=SW=0x6982"},
      {{"busy", std::nullopt, std::nullopt, "tunnel busy"},
       "badge_time_sync_tunnel_failed serial=B1 status=busy sw=None error=tunnel busy"},
      {{"error", std::nullopt, std::nullopt, std::nullopt},
       "badge_time_sync_tunnel_failed serial=B1 status=error sw=None error=None"},
  };
  for (const Case& c : cases) {
    BridgeBadge b;
    b.tunnel->tunnel_answers = {c.answer};
    core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
    EXPECT_FALSE(b.push());
    EXPECT_EQ(cap.messages(), std::vector<std::string>{c.line});
    // Unlike "unreachable", these outcomes keep the attempt, so the badge is left alone for 300 s.
    EXPECT_TRUE(b.sync->last_attempt("B1").has_value());
  }
}

TEST(BadgeTimePushTunnel, PinnedAndUnpinnedSeconds) {
  BridgeBadge b;
  b.with_session();
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_TRUE(b.push("B1", {.now_utc = T0 + 100}));
  EXPECT_EQ(b.tunnel->session_pushes.back().first, T0 + 100);
  EXPECT_NE(cap.messages().back().find("utc=1700000100 "), std::string::npos);
  // Removes the session source, so the pushes for B2 and B3 go through the tunnel.
  b.sync->set_carrier_for({});
  EXPECT_TRUE(b.push("B2", {.now_utc = T0 + 200}));
  EXPECT_EQ(b.tunnel->tunnel_pushes.back().unix_ts, T0 + 200);
  // Unpinned: the carrier reads its clock; the logged second is the one it sent.
  EXPECT_TRUE(b.push("B3"));
  // The absence is passed on as it is, so the clock is read as late as possible, by whoever
  // carries the push.
  EXPECT_EQ(b.tunnel->tunnel_pushes.back().unix_ts, std::nullopt);
  EXPECT_NE(cap.messages().back().find("utc=1700000007 "), std::string::npos);
}

TEST(BadgeTimePushTunnel, ExclusiveLatchUnavailableChannelAndExceptions) {
  BridgeBadge b;
  b.tunnel->exclusive = true;
  core::logging::ScopedCapture cap(BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(b.push());
  // While the bridge is held exclusively the push is given up silently: no attempt, no log line,
  // and hence no delay once it is released.
  EXPECT_EQ(b.sync->last_attempt("B1"), std::nullopt);
  EXPECT_EQ(cap.records().size(), 0u);
  b.tunnel->exclusive = false;
  b.tunnel->exclusive_throws = true;
  EXPECT_FALSE(b.push());
  EXPECT_EQ(testing::log_lines(cap), (std::vector<LogLine>{{DEBUG, "badge_time_sync_tunnel_unavailable serial=B1", true}}));
  cap.clear();
  // A missing channel is reported with the same line as one whose latch can't be read, again
  // without recording an attempt.
  b.sync->set_tunnel(nullptr);
  EXPECT_FALSE(b.push());
  EXPECT_EQ(testing::log_lines(cap), (std::vector<LogLine>{{DEBUG, "badge_time_sync_tunnel_unavailable serial=B1", true}}));
  cap.clear();
  b.sync->set_tunnel(b.tunnel);
  b.tunnel->exclusive_throws = false;
  b.tunnel->tunnel_throws = true;
  // Reaches the tunnel at the unchanged clock reading because none of the three earlier calls
  // recorded an attempt. This one does, since the exchange had begun.
  EXPECT_FALSE(b.push());
  EXPECT_EQ(testing::log_lines(cap),
            (std::vector<LogLine>{{INFO, "badge_time_sync_tunnel_failed serial=B1 error=bridge gone"},
                                  {DEBUG, "badge_time_sync_tunnel_failed serial=B1", true}}));
  EXPECT_TRUE(b.sync->last_attempt("B1").has_value());
}

TEST(BadgeTimePushTunnel, UsbAndBridgePushesShareTheLimits) {
  BridgeBadge b;
  EXPECT_TRUE(b.push("B1"));
  b.clock.advance(3599s);
  // Refused by the success recorded one second short of an hour ago on the bridge path. The tables
  // are keyed by serial alone, not by route.
  EXPECT_FALSE(b.sync->sync_badge_time(*b.dev, "B1"));
  b.clock.advance(1s);
  EXPECT_TRUE(b.push("B1"));
}

// Pushes on two threads while a third replaces the hooks: the tables stay
// consistent and every push sees either tunnel.
struct CountingTunnel : BadgeTunnelOps {
  std::atomic<int> pushes{0};
  bool bridge_exclusive_active() override { return false; }
  BadgeTimePush push_badge_time(const BridgeHidDevice&, std::string_view, const TunnelTimePush&) override {
    ++pushes;
    return {"ok", T0, 0x9000, std::nullopt};
  }
  std::optional<BadgeTimePush> push_badge_time_over(const Carrier&, std::optional<std::int64_t>,
                                                    const std::optional<TzHint>&) override {
    return std::nullopt;
  }
  BadgeSettingsRead read_badge_settings(const BridgeHidDevice&, std::string_view, bool, double) override {
    return {"error", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  }
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier&, bool) override { return std::nullopt; }
};

TEST(BadgeTimePushTunnel, ConcurrentPushesWhileHooksAreReplaced) {
  BridgeBadge b;
  auto one = std::make_shared<CountingTunnel>();
  auto other = std::make_shared<CountingTunnel>();
  b.sync->set_tunnel(one);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done.load(); ++i) {
      // Alternates the two tunnels. The cast gives both branches a common pointer type.
      b.sync->set_tunnel(i % 2 ? std::shared_ptr<BadgeTunnelOps>(one) : other);
      b.sync->set_carrier_for({});
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> pushers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 2; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Forces every second push, with opposite parity on the two threads. The clock stands
        // still, so an unforced push succeeds just when no attempt is recorded yet for that
        // serial.
        if (b.sync->sync_badge_time_via_tunnel(*b.dev, "MAC", "S" + std::to_string(i % 5), {.force = (i + t) % 2 == 0}))
          ++ok;
      }
    });
  }
  for (auto& p : pushers) p.join();
  // Set after the pushers have finished, so hooks are replaced during all their work, and before
  // the join, because the swapper loops until it sees the flag.
  done = true;
  swapper.join();
  // Each thread forces 100 of its 200 pushes, which makes 200 certain successes; early unforced
  // ones may add a few.
  EXPECT_GE(ok.load(), 200);
  // Each success is matched by one call on one of the tunnels, so no push was lost or carried
  // twice during a swap.
  EXPECT_EQ(one->pushes + other->pushes, ok.load());
  // Five is odd, so each serial meets both parities of i and gets forced pushes from both threads;
  // all five must have a recorded success.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.sync->last_sync("S" + std::to_string(i)).has_value(), true);
}

}  // namespace
}  // namespace talvenor::devices
