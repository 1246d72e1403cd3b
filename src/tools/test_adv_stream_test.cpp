#include "tools/test_adv_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/device_tree_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tools/bridge_hid_tools.h"
#include "tools/bridge_hid_tools_fake.h"
#include "tools/test_adv_stream_longrun.h"
#include "tools/test_durer_repro.h"

namespace talvenor::tools::adv_stream {
namespace {

using namespace std::chrono_literals;
using std::string;
using tools::testing::BridgeBench;

string bytes(std::initializer_list<int> values) {
  string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}
// A summary of address 66:55:44:33:22:<last>.
string summary(int last, int rssi, int ch, int type_bits = 3, std::uint32_t delta = 0x123456) {
  return bytes({last, 0x22, 0x33, 0x44, 0x55, 0x66, 1, type_bits, rssi & 0xFF, ch, static_cast<int>(delta & 0xFF),
                static_cast<int>((delta >> 8) & 0xFF), static_cast<int>(delta >> 16)});
}
// The stream packet's body after 0x75: count, summaries.
string body(std::vector<string> summaries, int count = -1) {
  string s(1, static_cast<char>(count < 0 ? static_cast<int>(summaries.size()) : count));
  for (const auto& x : summaries) s += x;
  return s;
}

TEST(ParseStreamPacket, LayoutCountAndShortBuffers) {
  EXPECT_FALSE(parse_stream_packet(""));
  EXPECT_FALSE(parse_stream_packet("\x75"));
  EXPECT_FALSE(parse_stream_packet(bytes({0x74, 1})));
  const auto zero = parse_stream_packet(bytes({0x75, 0}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->count, 0);
  EXPECT_TRUE(zero->summaries.empty());

  const auto one = parse_stream_packet("\x75" + body({bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 2, 3, 0xBD, 37,
                                                               0x01, 0x02, 0x03})}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->summaries.size(), 1u);
  const auto& s = one->summaries[0];
  EXPECT_EQ(s.addr(), "66:55:44:33:22:11");
  EXPECT_EQ(s.addr_type, 2);
  EXPECT_EQ(s.adv_type_bits, 3);
  EXPECT_EQ(s.rssi, -67);
  EXPECT_EQ(s.ch_index, 37);
  EXPECT_EQ(s.ts_delta_ms, 0x030201u);

  // Count 20 in a 240-byte report: the 18 whole summaries, the count as declared.
  std::vector<string> many(20, summary(1, -50, 38));
  string report = "\x75" + body(many);
  report.resize(240);
  const auto full = parse_stream_packet(report);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->count, 20);
  EXPECT_EQ(full->summaries.size(), 18u);
  // A count past the end of a short buffer decodes nothing.
  const auto cut = parse_stream_packet(bytes({0x75, 3}) + string(12, 'x'));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->summaries.empty());
}

TEST(StreamGuard, DisablesOnAnErrorAndOnceOnTheNormalWay) {
  int disables = 0;
  try {
    StreamGuard guard([&] { ++disables; });
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(disables, 1);
  {
    StreamGuard guard([&] { ++disables; });
    guard.disable_now();
  }
  EXPECT_EQ(disables, 2);
}

// Waits until the tool printed a line holding `marker`.
void wait_for_output(const BridgeBench& bench, const string& marker) {
  while (bench.std_streams.out().find(marker) == string::npos) std::this_thread::sleep_for(1ms);
}

constexpr const char* kLongRunHeader = "# t_elapsed,";

// A bridge with 240-byte reports and a stream tool's environment on a fake clock;
// a helper thread plays the bridge's pushes and the passing time.
class StreamTools : public ::testing::Test {
 protected:
  StreamTools() : bench_(devices::HidDebugFakeOptions{.report_size = 240}) {}
  ~StreamTools() override {
    if (player_.joinable()) player_.join();
  }
  StreamEnv env() {
    StreamEnv e{bench_.bus, bench_.clock, bench_.sleeper};
    e.interrupted = &interrupted_;
    e.read_slice = 20ms;
    e.drain_read = 20ms;
    e.channel.mutex_timeout = 500ms;
    e.channel.call_timeout = 3000ms;
    e.channel.sleeper = &bench_.sleeper;
    e.device_tree = &tree_;
    return e;
  }
  // Once the tool is listening (its `marker` line printed): pushes each body, waits
  // until the node has none left and the tool has printed `done` (a report read off
  // the node is not yet counted), then moves the clock on by `then` (or raises the
  // interrupt when `interrupt`).
  void play(std::vector<string> bodies, core::Clock::Duration then, bool interrupt = false,
            core::Clock::Duration before = 0s, string marker = "[3] listen for", string done = "") {
    player_ = std::thread([this, bodies = std::move(bodies), then, interrupt, before, marker, done] {
      wait_for_output(bench_, marker);
      if (before > 0s) bench_.clock.advance(before);
      for (const auto& b : bodies) {
        bench_.bridge->push_stream(b);
        while (bench_.bridge->device()->pending_input() > 0) std::this_thread::sleep_for(1ms);
      }
      if (!done.empty()) wait_for_output(bench_, done);
      if (interrupt) {
        interrupted_ = true;
      } else {
        bench_.clock.advance(then);
      }
    });
  }
  std::vector<string> out() const { return bench_.std_streams.out_lines(); }
  bool printed(const string& line) const {
    const auto lines = out();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  BridgeBench bench_;
  platform::FakeDeviceTree tree_;
  std::atomic<bool> interrupted_{false};
  std::thread player_;
};

// ---------------------------------------------------------------- smoke test

TEST_F(StreamTools, SmokeTestPassesOnRealChannels) {
  play({body({summary(1, -67, 37)}), body({summary(2, -80, 38), summary(1, -60, 39)}), body({}, 0)}, 20s, false, 0s,
       "[3] listen for", "    +2 stream");
  EXPECT_EQ(run_smoke_test({.seconds = 10}, env()), 0);
  const auto lines = out();
  const std::vector<string> head = {
      "bridge HID: report_size_in=240 report_size_out=240",
      "[OK] negotiated big HID report (240B) \u2014 Phase A wired through",
      "",
      "[1] reset ring buffer",
      "    response[0..2]=7000 (expect 7000)",
      "",
      "[2] enable stream",
      "    response[0..2]=7301 (expect 7301)",
      "    [OK] stream enabled",
      "",
      "[3] listen for 10s \u2014 bridge should push ads spontaneously",
      "    +1 stream  addr=66:55:44:33:22:01 rssi= -67dBm  ch=37  type=0x03",
      "    +2 stream  addr=66:55:44:33:22:02 rssi= -80dBm  ch=38  type=0x03",
      "",
      "[4] disable stream",
      "    response[0..2]=7400 (expect 7400)",
      "",
      "=== summary ===",
      "  total stream summaries: 3",
      "  unique MAC addresses:   2",
      "  channel histogram:      {37: 1, 38: 1, 39: 1}",
      "  [OK] ch_index values are real (37/38/39) \u2014 Phase A type/ch fix landed",
  };
  EXPECT_EQ(lines, head);
  EXPECT_FALSE(bench_.bridge->stream_on());
}

TEST_F(StreamTools, SmokeTestVerdictsByChannel) {
  struct Case {
    std::vector<int> channels;
    int status;
    bool ok_line;
  };
  for (const Case& c : {Case{{0, 0}, 3, false}, Case{{0, 37}, 0, false}}) {
    BridgeBench bench(devices::HidDebugFakeOptions{.report_size = 240});
    std::vector<string> sums;
    for (int ch : c.channels) sums.push_back(summary(1, -50, ch));
    std::thread player([&] {
      wait_for_output(bench, "[3] listen for");
      bench.bridge->push_stream(body(sums));
      wait_for_output(bench, " stream  addr=");
      bench.clock.advance(20s);
    });
    StreamEnv e{bench.bus, bench.clock, bench.sleeper};
    e.read_slice = 20ms;
    e.drain_read = 20ms;
    EXPECT_EQ(run_smoke_test({.seconds = 10}, e), c.status);
    player.join();
    const auto lines = bench.std_streams.out_lines();
    EXPECT_EQ(lines.back().find("[OK] ch_index") != string::npos, c.ok_line);
  }
}

TEST_F(StreamTools, SmokeTestOnASilentBridgeEndsAtItsDeadlineWithVerdictTwo) {
  play({}, 20s);
  EXPECT_EQ(run_smoke_test({.seconds = 2}, env()), 2);
  EXPECT_TRUE(printed("  [FAIL] no stream data \u2014 either no badges in range, FW didn't push, or report_size mismatch on read"));
  EXPECT_TRUE(printed("  channel histogram:      {}"));
  EXPECT_EQ(bench_.bridge->stream_disables(), 1);
}

TEST_F(StreamTools, SmokeTestInterruptedInTheListenStillDisablesAndSummarises) {
  play({body({summary(1, -50, 37)})}, 0s, /*interrupt=*/true, 0s, "[3] listen for", "    +1 stream");
  EXPECT_EQ(run_smoke_test({.seconds = 3600}, env()), 0);
  EXPECT_EQ(bench_.bridge->stream_disables(), 1);
  EXPECT_TRUE(printed("  total stream summaries: 1"));
}

TEST_F(StreamTools, SmokeTestWithoutAnAckSendsNoDisable) {
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::never);
  std::thread replies([&] {
    // The answers of a firmware without the stream: the reset, then 73 00.
    while (bench_.bridge->requests().empty()) std::this_thread::sleep_for(1ms);
    bench_.bridge->push_raw(bytes({0x70, 0}));
    while (bench_.bridge->requests().size() < 2) std::this_thread::sleep_for(1ms);
    bench_.bridge->push_raw(bytes({0x73, 0}));
  });
  EXPECT_EQ(run_smoke_test({.seconds = 10}, env()), 1);
  replies.join();
  EXPECT_TRUE(printed("    [FAIL] FW did not ack ADV_STREAM_ENABLE \u2014 old FW without stream support?"));
  EXPECT_EQ(bench_.instructions(), (std::vector<int>{112, 115}));
}

TEST_F(StreamTools, SmokeTestSkipsForeignReportsAndFlagsSmallReports) {
  BridgeBench small;  // 64-byte reports
  std::thread player([&] {
    wait_for_output(small, "[3] listen for");
    small.bridge->push_raw(bytes({0x74, 0}));
    small.bridge->push_stream(body({summary(1, -50, 38)}));
    // Read off the node is not yet counted: the tool's line for the packet is.
    wait_for_output(small, " stream  addr=");
    small.clock.advance(20s);
  });
  StreamEnv e{small.bus, small.clock, small.sleeper};
  e.read_slice = 20ms;
  e.drain_read = 50ms;
  EXPECT_EQ(run_smoke_test({.seconds = 5}, e), 0);
  player.join();
  const auto lines = small.std_streams.out_lines();
  EXPECT_EQ(lines[1], "[FAIL] report_size=64, expected >=240 \u2014 Phase A descriptor didn't take effect (FW not "
                      "flashed, or Windows cached old descriptor)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    unexpected report: INS=0x74 (skipping)"), lines.end());
  EXPECT_EQ(lines.back(), "  [OK] ch_index values are real (37/38/39) \u2014 Phase A type/ch fix landed");
}

TEST_F(StreamTools, NoBridgeEndsEachToolWithStatusOne) {
  platform::hid::VirtualHidBus empty;
  StreamEnv e{empty, bench_.clock, bench_.sleeper};
  EXPECT_EQ(run_smoke_test({}, e), 1);
  EXPECT_EQ(run_long_run_test({}, e), 1);
  EXPECT_EQ(run_repro_test({}, e), 1);
  EXPECT_EQ(out(), (std::vector<string>{"ERROR: no debug HID devices found \u2014 is the bridge plugged in?",
                                        "ERROR: no debug HID devices found"}));
  EXPECT_EQ(bench_.std_streams.err_lines(),
            std::vector<string>{"ERROR: no debug HID devices found - is the bridge plugged in?"});
}

// ---------------------------------------------------------------- long run

TEST_F(StreamTools, LongRunOfZeroSecondsReportsNoSummaries) {
  EXPECT_EQ(run_long_run_test({.duration_seconds = 0}, env()), 2);
  const auto lines = out();
  const std::vector<string> tail = {
      "",
      "=== final summary (elapsed 0.0s) ===",
      "  total stream packets:    0",
      "  total summaries:         0",
      "  rate:                    0.0 ads/s",
      "  unique MACs:             0",
      "  read errors:             0",
      "  foreign INS reports:     0",
      "  channel histogram:       {}",
      "  adv_type histogram:      {}",
      "  long gaps (>10.0s): 0 (max=0.0s)",
      "  per-MAC rates:",
      "  ERROR: zero summaries received \u2014 bridge not scanning?",
  };
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(std::vector<string>(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);
  EXPECT_EQ(lines[0], "# bridge HID: report_size_in=240 report_size_out=240");
  EXPECT_EQ(lines[1], "# ADV_STREAM enabled, running for 0s");
  EXPECT_EQ(bench_.bridge->stream_disables(), 1);
}

TEST_F(StreamTools, LongRunRowsGapsAndForeignReports) {
  // The first packet 12 s after the start: one long gap; then a foreign report.
  player_ = std::thread([this] {
    wait_for_output(bench_, kLongRunHeader);
    bench_.clock.advance(12s);
    bench_.bridge->push_stream(body({summary(1, -50, 37, 0), summary(2, -50, 38, 3)}));
    bench_.bridge->push_raw(bytes({0x71, 0}));
    bench_.bridge->push_stream(body({summary(1, -50, 39, 0)}));
    wait_for_output(bench_, "12,2,3,");  // the row of the last packet
    bench_.clock.advance(100s);
  });
  EXPECT_EQ(run_long_run_test({.duration_seconds = 60, .report_interval = 0, .no_data_warn_seconds = 10.0}, env()), 1);
  const auto lines = out();
  EXPECT_TRUE(printed("# WARN gap of 12.0s with no stream packets"));
  EXPECT_TRUE(printed("12,1,2,2,0,0,0.1,0.2,12.0"));
  EXPECT_TRUE(printed("# foreign INS=0x71 (count=1)"));
  EXPECT_TRUE(printed("12,2,3,2,0,1,0.2,0.2,12.0"));
  EXPECT_TRUE(printed("  channel histogram:       {37: 1, 38: 1, 39: 1}"));
  EXPECT_TRUE(printed("  adv_type histogram:      {'0x00': 2, '0x03': 1}"));
  EXPECT_TRUE(printed("  long gaps (>10.0s): 1 (max=12.0s)"));
  EXPECT_TRUE(printed("    66:55:44:33:22:01: 2 ads (0.02/s)"));
  EXPECT_EQ(bench_.bridge->stream_disables(), 1);
}

TEST_F(StreamTools, LongRunOnASilentBridgeStopsAtTheInterrupt) {
  play({}, 0s, /*interrupt=*/true, 0s, kLongRunHeader);
  EXPECT_EQ(run_long_run_test({.duration_seconds = 3600}, env()), 2);
  EXPECT_EQ(bench_.bridge->stream_disables(), 1);
  EXPECT_TRUE(printed("  total summaries:         0"));
}

TEST_F(StreamTools, LongRunShortRunsDivideByOne) {
  play({body({summary(1, -50, 37), summary(2, -50, 37)}), body({summary(1, -50, 38)}),
        body({summary(2, -50, 38), summary(1, -50, 38), summary(2, -50, 39), summary(2, -50, 39)})},
       100s, false, 400ms, kLongRunHeader, "0,3,7,");
  EXPECT_EQ(run_long_run_test({.duration_seconds = 30, .report_interval = 0}, env()), 0);
  EXPECT_TRUE(printed("0,3,7,2,0,0,3.0,7.0,0.0"));
}

TEST(LongRunMaps, TextsInAscendingKeyOrder) {
  EXPECT_EQ(int_map_text({{39, 121}, {37, 120}, {38, 118}}), "{37: 120, 38: 118, 39: 121}");
  EXPECT_EQ(hex_key_map_text({{3, 4}, {0, 12}}), "{'0x00': 12, '0x03': 4}");
  EXPECT_EQ(int_map_text({}), "{}");
}

// ---------------------------------------------------------------- reproduction test

string one_summary_body(int last) { return body({summary(last, -50, 37)}); }

TEST(StreamHandler, CountsOnlySingleSummaryPackets) {
  StreamCounters c;
  c.stream_handler("\x75" + one_summary_body(0x11));
  c.stream_handler("\x75" + one_summary_body(0x11));
  c.stream_handler("\x75" + body({summary(1, -50, 37), summary(2, -50, 37)}));
  c.stream_handler("\x75" + body({}, 0));
  c.stream_handler("\x74" + one_summary_body(0x12));
  c.stream_handler("");
  c.stream_handler("\x75\x01");
  const auto s = c.snapshot();
  EXPECT_EQ(s.stream_count, 2);
  EXPECT_EQ(s.unique_macs, 1u);
  EXPECT_EQ(s.per_mac, (std::vector<std::pair<string, long long>>{{"66:55:44:33:22:11", 2}}));
}

TEST_F(StreamTools, ReproOfZeroSecondsSendsEnableAndDisableOnly) {
  StreamCounters counters;
  bench_.bridge->queue_stream(one_summary_body(0x11));
  bench_.bridge->queue_stream(one_summary_body(0x11));
  EXPECT_EQ(run_repro_test({.duration = 0}, env(), counters), 0);
  EXPECT_EQ(bench_.instructions(), (std::vector<int>{115, 116}));
  EXPECT_EQ(out(), (std::vector<string>{"opened 1 debug HID(s); using first", "ADV_STREAM_ENABLE ack: 7301",
                                        "# t,stream_total,unique_macs,bci_ok,bci_fail,window_rate,longest_gap_s", "",
                                        "=== final ===", "  stream packets:       2", "  unique MACs:          1",
                                        "  BRIDGE_CONN_INFO ok:  0", "  BRIDGE_CONN_INFO err: 0",
                                        "  longest gap:          0.0s", "  fido_init ok:         0",
                                        "  fido_init err:        0"}));
}

TEST_F(StreamTools, ReproCyclesStatusLinesAndOneGapLine) {
  StreamCounters counters;
  bench_.bridge->queue_stream(one_summary_body(0x11));
  bench_.bridge->queue_stream(one_summary_body(0x11));
  EXPECT_EQ(run_repro_test({.duration = 8}, env(), counters), 0);
  const auto lines = out();
  std::vector<string> rows;
  std::vector<string> gaps;
  for (const auto& l : lines) {
    if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) rows.push_back(l);
    if (l.find(" GAP: ") != string::npos) gaps.push_back(l);
  }
  EXPECT_EQ(rows, (std::vector<string>{"1,2,1,2,0,2,0.0", "2,2,1,3,0,0,1.0", "3,2,1,4,0,0,2.0", "4,2,1,5,0,0,3.0",
                                       "5,2,1,6,0,0,4.0", "6,2,1,7,0,0,5.0", "7,2,1,8,0,0,6.0"}));
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_NE(gaps[0].find(" GAP: 5.0s no stream packets, last MAC count {'66:55:44:33:22:11': 2}"), string::npos);
  const auto ins = bench_.instructions();
  EXPECT_EQ(std::count(ins.begin(), ins.end(), 113), 8);
  EXPECT_EQ(std::count(ins.begin(), ins.end(), 100), 1);  // asked in the first cycle only
  EXPECT_EQ(ins.back(), 116);
  EXPECT_EQ(bench_.sleeper.sleeps(), std::vector<core::Clock::Duration>(8, 1s));
}

TEST_F(StreamTools, ReproCountsFailuresWithTheirKindName) {
  StreamCounters counters;
  auto e = env();
  e.channel.call_timeout = 100ms;
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::never);
  std::thread ack([&] {
    while (bench_.bridge->requests().empty()) std::this_thread::sleep_for(1ms);
    bench_.bridge->push_raw(bytes({0x73, 1}));
  });
  EXPECT_EQ(run_repro_test({.duration = 1, .no_ctap_info = true}, e, counters), 0);
  ack.join();
  const auto lines = out();
  const auto failed = std::find_if(lines.begin(), lines.end(), [](const string& l) {
    return l.find(" BRIDGE_CONN_INFO failed: TimeoutError: HID communication timeout after 0.1 seconds") !=
           string::npos;
  });
  EXPECT_NE(failed, lines.end());
  EXPECT_TRUE(printed("  BRIDGE_CONN_INFO err: 1"));
}

TEST_F(StreamTools, ReproInitsOnlyTheBridgesOwnFidoInterface) {
  // Another maker's key, listed first, and the bridge's FIDO interface 0.
  talvenor::testing::CtaphidAuthenticator other(bench_.bus);
  talvenor::testing::CtaphidAuthenticator::Options own_options;
  own_options.vid = 0x1915;
  own_options.pid = 0x520B;
  talvenor::testing::CtaphidAuthenticator own(bench_.bus, own_options);
  using K = platform::DeviceNodeKind;
  tree_.add(K::usb_device, "USB\\VID_1050&PID_0407\\K1");
  tree_.add(K::usb_interface, "USB\\VID_1050&PID_0407&MI_00\\6&A&0", "USB\\VID_1050&PID_0407\\K1");
  tree_.add(K::hid, "HID\\VID_1050&PID_0407&MI_00\\7&A&0", "USB\\VID_1050&PID_0407&MI_00\\6&A&0");
  tree_.add(K::usb_device, "USB\\VID_1915&PID_520B\\B1");
  tree_.add(K::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\6&B&0", "USB\\VID_1915&PID_520B\\B1");
  tree_.add(K::hid, "HID\\VID_1915&PID_520B&MI_00\\7&B&0", "USB\\VID_1915&PID_520B&MI_00\\6&B&0");
  tree_.add(K::usb_interface, "USB\\VID_1915&PID_520B&MI_02\\6&B&2", "USB\\VID_1915&PID_520B\\B1");
  tree_.add(K::hid, "HID\\VID_1915&PID_520B&MI_02\\7&B&2", "USB\\VID_1915&PID_520B&MI_02\\6&B&2");
  tree_.map_path(other.path(), "HID\\VID_1050&PID_0407&MI_00\\7&A&0");
  tree_.map_path(own.path(), "HID\\VID_1915&PID_520B&MI_00\\7&B&0");
  tree_.map_path(bench_.bridge->path(), "HID\\VID_1915&PID_520B&MI_02\\7&B&2");
  StreamCounters counters;
  EXPECT_EQ(run_repro_test({.duration = 3, .no_ctap_info = true, .no_bci = true, .fido_init_every = 1.5}, env(),
                           counters),
            0);
  EXPECT_TRUE(other.requests().empty());
  // Listings in the cycles at 0 and 2 s (more than 1.5 s apart).
  EXPECT_EQ(own.requests().size(), 2u);
  EXPECT_TRUE(printed("  fido_init ok:         2"));
  EXPECT_TRUE(printed("  fido_init err:        0"));
  EXPECT_EQ(own.device()->open_connections(), 0u);
}

// ---------------------------------------------------------------- the program's front end

TEST_F(StreamTools, ProgramRejectsBadValuesWithTheUsageAndStatusTwo) {
  bridge_hid_tools::ToolsEnv e{bench_.bus, bench_.clock, bench_.sleeper};
  for (const std::vector<string>& args : {std::vector<string>{"test-adv-stream", "--seconds", "x"},
                                          std::vector<string>{"test-durer-repro", "--bci-interval", "fast"},
                                          std::vector<string>{"read-ble-adv", "--start-seq", "-1"},
                                          std::vector<string>{"test-adv-stream-longrun", "--bogus"},
                                          std::vector<string>{}}) {
    talvenor::tools::testing::StdCapture cap;
    EXPECT_EQ(bridge_hid_tools::run(args, e), 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(cap.err().find("Usage:"), string::npos) << cap.err();
  }
  EXPECT_TRUE(bench_.bridge->requests().empty());
}

TEST_F(StreamTools, ProgramRunsTheSubCommandAndItsStatusIsTheExitStatus) {
  bridge_hid_tools::ToolsEnv e{bench_.bus, bench_.clock, bench_.sleeper};
  e.read_slice = 20ms;
  e.drain_read = 20ms;
  EXPECT_EQ(bridge_hid_tools::run({"test-adv-stream", "--seconds", "0"}, e), 2);
  EXPECT_TRUE(printed("[3] listen for 0s \u2014 bridge should push ads spontaneously"));
  EXPECT_TRUE(bridge_hid_tools::wants_interrupt({"test-durer-repro", "--duration", "5"}));
  EXPECT_FALSE(bridge_hid_tools::wants_interrupt({"read-ble-adv"}));
  int cycles = 1;
  e.keep_going = [&] { return cycles-- > 0; };
  EXPECT_EQ(bridge_hid_tools::run({"read-ble-adv", "--no-info", "--max-reads", "0"}, e), 0);
  EXPECT_TRUE(printed("Found 1 HID Debug device(s). Connecting to first..."));
  EXPECT_FALSE(printed("Sending INFO command (ins=110)..."));
}

TEST_F(StreamTools, ProgramPrintsAnUncaughtErrorOnStandardErrorWithStatusOne) {
  bridge_hid_tools::ToolsEnv e{bench_.bus, bench_.clock, bench_.sleeper};
  e.channel.call_timeout = 100ms;
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::never);
  EXPECT_EQ(bridge_hid_tools::run({"test-adv-stream"}, e), 1);
  const auto err = bench_.std_streams.err_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "HID communication timeout after 0.1 seconds");
}

}  // namespace
}  // namespace talvenor::tools::adv_stream
