/*
 * Checks the reader of a bridge's advertisement ring in two layers. The first tests build ring
 * entries byte by byte, pass them straight to the printing, counting, filtering and framing
 * functions, and compare exact text or numbers. The RingReader tests then put entries into a fake
 * bridge, call run() for a set number of cycles, and look at both the printed lines and the READ
 * requests that the bridge received. Both layers share the byte helpers, so a change of the entry
 * layout has to reach those first.
 */
#include "tools/read_ble_adv_tool.h"

#include <gtest/gtest.h>

#include "core/pytext.h"
#include "tools/bridge_hid_tools_fake.h"

namespace talvenor::tools::read_ble_adv {
namespace {

using namespace std::chrono_literals;
using std::string;
using tools::testing::BridgeBench;
using tools::testing::StdCapture;

// Bytes are appended one at a time, so zeros stay in the string; building it from a plain C
// literal would stop at the first one.
string bytes(std::initializer_list<int> values) {
  string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A 13-byte summary; the time delta's top byte is never zero, so trailing-zero
// framing never cuts it.
string summary(int last_addr_byte, int addr_type, int rssi, int ch = 37, int adv = 0) {
  // The mask turns a negative RSSI into its two's complement byte, -60 into 0xC4. The last three
  // bytes are the little-endian delta: 10 00 01 reads as 0x010010, the 65552 ms of the expected
  // lines.
  return bytes({last_addr_byte, 0x22, 0x33, 0x44, 0x55, 0xC0, addr_type, adv, rssi & 0xFF, ch, 0x10, 0x00, 0x01});
}
// Address text for the same last_addr_byte as summary(), with the wire bytes reversed: 1 becomes
// C0:55:44:33:22:01. The fixed bytes of the two helpers must change together.
string addr_of(int last_addr_byte) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "C0:55:44:33:22:%02X", last_addr_byte);
  return buf;
}
// The header is kind 0, the first sequence number in four little-endian bytes, the number of
// summaries and the size of one. The count comes from the vector, so an empty vector gives a valid
// batch of zero entries.
string batch(std::uint32_t seq, std::vector<string> summaries) {
  string s = bytes({0, static_cast<int>(seq & 0xFF), static_cast<int>((seq >> 8) & 0xFF),
                    static_cast<int>((seq >> 16) & 0xFF), static_cast<int>(seq >> 24),
                    static_cast<int>(summaries.size()), 13});
  for (const auto& x : summaries) s += x;
  return s;
}
// Kind 1, where the last two header bytes are the length present and the full length. A negative
// total makes them equal; a larger one gives a partial payload such as 2/5. Only the low 16 bits
// of seq are written, so tests must stay at or below 65535.
string payload_entry(std::uint32_t seq, const string& data, int total = -1) {
  return bytes({1, static_cast<int>(seq & 0xFF), static_cast<int>((seq >> 8) & 0xFF), 0, 0,
                static_cast<int>(data.size()), total < 0 ? static_cast<int>(data.size()) : total}) +
         data;
}
// The length byte counts the type byte too, so "Ann" becomes 04 09 41 6e 6e.
string name_ad(const string& name) { return string(1, static_cast<char>(name.size() + 1)) + "\x09" + name; }

re2::RE2 icase(const string& pattern) {
  re2::RE2::Options o;
  o.set_case_sensitive(false);
  // RE2 can be neither copied nor moved, so it has to be built in the return statement itself;
  // returning a named local would not compile.
  return re2::RE2(pattern, o);
}

// Log mode prints one line per summary, so an empty batch prints nothing there, while verbose mode
// still shows its header. A payload without data loses its data line in verbose mode and reads
// "none" in log mode.
TEST(PrintAdvResponse, EachFormOfTheEntry) {
  struct Case {
    const char* name;
    string entry;
    bool raw, log;
    std::vector<string> lines;
  };
  const string one = batch(7, {summary(1, 1, -60)});
  const std::vector<Case> cases = {
      {"raw never parses", "\x05", true, false, {"ADV: 05"}},
      {"short", "\x05", false, false, {"ADV (unparsed): 05"}},
      {"batch verbose", one, false, false,
       {"Summaries batch: start_seq=7, entries=1", "  [0] MAC=" + addr_of(1) + " RSSI=-60dBm type=1 adv=0 ch=37 delta=65552ms"}},
      {"batch log", one, false, true, {"ADV " + addr_of(1) + " RSSI=-60dBm type=1 adv=0 ch=37 delta=65552ms"}},
      {"empty batch verbose", batch(3, {}), false, false, {"Summaries batch: start_seq=3, entries=0"}},
      {"empty batch log", batch(3, {}), false, true, {}},
      {"payload verbose", payload_entry(9, "\xab\xcd", 5), false, false, {"Payload for seq=9: 2/5 bytes", "  Data: abcd"}},
      {"payload log", payload_entry(9, "\xab\xcd", 5), false, true, {"PAYLOAD seq=9 len=2/5 data=abcd"}},
      {"empty payload verbose", payload_entry(9, ""), false, false, {"Payload for seq=9: 0/0 bytes"}},
      {"empty payload log", payload_entry(9, ""), false, true, {"PAYLOAD seq=9 len=0/0 data=none"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so its lines hold the output of this one call.
    StdCapture cap;
    print_adv_response(c.entry, c.raw, c.log);
    EXPECT_EQ(cap.out_lines(), c.lines) << c.name;
  }
}

// The calls share one set of counters and maps, so each expectation builds on the steps before it
// and their order matters.
TEST(UpdateStats, CountsSummariesAndFilesPayloads) {
  Counters counters;
  RssiMap rssi;
  DeviceInfoMap info;
  EXPECT_FALSE(update_stats("\x05", counters, rssi, info));
  EXPECT_EQ(counters.unparsed, 1);
  ASSERT_TRUE(update_stats(batch(1, {summary(1, 1, -60), summary(2, 0, -70), summary(1, 1, -75)}), counters, rssi, info));
  EXPECT_EQ(counters.total, 3);
  EXPECT_EQ(counters.per_mac.items(),
            (std::vector<std::pair<string, long long>>{{addr_of(1), 2}, {addr_of(2), 1}}));
  // -60 and -75 from the first and third summary. Sum and count are kept apart, and the division
  // waits until the summary is printed.
  EXPECT_EQ(rssi[addr_of(1)].sum, -135);
  EXPECT_EQ(rssi[addr_of(1)].cnt, 2);
  // An empty batch changes nothing and is no unparsed entry.
  ASSERT_TRUE(update_stats(batch(4, {}), counters, rssi, info));
  EXPECT_EQ(counters.total, 3);
  EXPECT_EQ(counters.unparsed, 1);
  // Payloads: filed under their sequence number, the later one wins; never counted.
  ASSERT_TRUE(update_stats(payload_entry(5, name_ad("Ann")), counters, rssi, info));
  ASSERT_TRUE(update_stats(payload_entry(5, name_ad("Bob")), counters, rssi, info));
  ASSERT_TRUE(update_stats(payload_entry(6, ""), counters, rssi, info));
  // Both payloads for 5 share one record, and the empty payload for 6 leaves none.
  EXPECT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at(5).display_name, "Bob");
  EXPECT_EQ(counters.total, 3);
}

// A null pattern accepts even a missing record, while a given pattern rejects a missing record.
TEST(MatchesNameFilter, SearchesNameTypeAndMakerInAnyCase) {
  ParsedAdvertisement rec;
  rec.display_name = "TALVENOR Badge";
  rec.device_type = "Unknown";
  const auto ven = icase("lve");
  // The anchor holds only at the start of the searched text, so the later match shows that the
  // maker is not merely appended to the name.
  const auto maker = icase("^acme");
  EXPECT_TRUE(matches_name_filter(std::nullopt, nullptr));
  EXPECT_FALSE(matches_name_filter(std::nullopt, &ven));
  EXPECT_TRUE(matches_name_filter(rec, &ven));
  EXPECT_FALSE(matches_name_filter(rec, &maker));
  rec.manufacturer = "Acme Corp";
  EXPECT_TRUE(matches_name_filter(rec, &maker));
  const auto unknown = icase("unknown");
  EXPECT_TRUE(matches_name_filter(rec, &unknown));  // the device type is searched as it stands
}

TEST(LogAdvertisementLine, AddsTheRecordAndThePayloadParts) {
  AdvRingSummary s;
  s.addr = "AA:BB:CC:DD:EE:FF";
  s.rssi = -40;
  s.ch_index = 38;
  {
    StdCapture cap;
    log_advertisement_line(s);
    EXPECT_EQ(cap.out_lines(), std::vector<string>{"ADV AA:BB:CC:DD:EE:FF RSSI=-40dBm type=0 adv=0 ch=38 delta=0ms"});
  }
  ParsedAdvertisement rec;
  rec.display_name = "Ann";
  rec.device_type = "Unknown";
  rec.manufacturer = "Acme";
  // Zero is a real reading and must be printed, so the code has to test for presence and not for a
  // nonzero value.
  rec.tx_power = 0;
  rec.services = {"0x180F", "0x1812"};
  StdCapture cap;
  // The explicit length keeps the final zero byte, which shows up as 0x0A:00 in the expected line.
  log_advertisement_line(s, name_ad("Ann") + string("\x02\x0a\x00", 3), rec);
  EXPECT_EQ(cap.out_lines(),
            std::vector<string>{"ADV AA:BB:CC:DD:EE:FF RSSI=-40dBm type=0 adv=0 ch=38 delta=0ms name=\"Ann\" "
                                "mfg=\"Acme\" tx_power=0dBm services=0x180F,0x1812 payload=0409416e6e020a00 "
                                "ads=0x09:416e6e|0x0A:00"});
}

// Plain integer division cuts toward zero and would give -67 for -135 / 2; the tie at -67.5 has to
// become -68, while -133 / 2 = -66.5 becomes -66. -11 / 4 = -2.75 is no tie and goes to the
// nearest value, -3.
TEST(MeanRssi, ExactHalvesGoToTheEvenNeighbour) {
  struct Case {
    long long sum, cnt, mean;
  };
  for (const Case c : {Case{-135, 2, -68}, Case{-133, 2, -66}, Case{-201, 3, -67}, Case{-5, 2, -2}, Case{-7, 2, -4},
                       Case{-10, 4, -2}, Case{-11, 4, -3}}) {
    EXPECT_EQ(mean_half_even(c.sum, c.cnt), c.mean) << c.sum << "/" << c.cnt;
  }
}

TEST(PrintSummary, BusiestFirstTiesInFirstSeenOrderWithMeanAndInfo) {
  core::FakeClock clock;
  Counters counters;
  RssiMap rssi;
  DeviceInfoMap info;
  MacInfoMap latest;
  // Addresses 1 and 2 both end with two sightings and a sum of -135, so first-seen order alone
  // decides between them and both means print as -68.
  update_stats(batch(1, {summary(1, 1, -60), summary(2, 1, -67), summary(3, 1, -70), summary(2, 1, -68),
                         summary(1, 1, -75)}),
               counters, rssi, info);
  counters.unparsed = 2;
  latest[addr_of(1)].display_name = "Ann";
  latest[addr_of(1)].device_type = "Badge";
  latest[addr_of(1)].manufacturer = "Acme";
  // Only the maker is known here, so it is shown alone; address 1 has a name and a type, and its
  // maker is not printed.
  latest[addr_of(3)].manufacturer = "Acme";
  // Taken from the same clock that print_summary gets, so the two texts agree as long as the clock
  // is not moved in between.
  const string stamp = local_iso_seconds(clock.now());
  {
    StdCapture cap;
    print_summary(counters, rssi, info, latest, 20, nullptr, clock);
    EXPECT_EQ(cap.out_lines(), (std::vector<string>{
                                   "[" + stamp + "] Unique MACs: 3 | Total ads: 5 | Unparsed: 2",
                                   "  " + addr_of(1) + ": 2 avgRSSI=-68dBm (\"Ann\", Badge)",
                                   "  " + addr_of(2) + ": 2 avgRSSI=-68dBm",
                                   "  " + addr_of(3) + ": 1 avgRSSI=-70dBm (Acme)",
                               }));
  }
  {
    StdCapture cap;
    const auto acme = icase("acme");
    // The filter keeps addresses 1 and 3, so the header counts two addresses and 2 + 1 = 3 ads,
    // but the unparsed count is not filtered. The limit of 1 shortens just the list, not the
    // totals.
    print_summary(counters, rssi, info, latest, 1, &acme, clock);
    EXPECT_EQ(cap.out_lines(), (std::vector<string>{
                                   "[" + stamp + "] Unique MACs: 2 | Total ads: 3 | Unparsed: 2 (filtered by 'acme')",
                                   "  " + addr_of(1) + ": 2 avgRSSI=-68dBm (\"Ann\", Badge)",
                               }));
  }
  StdCapture cap;
  print_summary(counters, rssi, info, latest, 0, nullptr, clock);
  EXPECT_EQ(cap.out_lines().size(), 1u);
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
}

// A payload no longer than its prefix is framed like an unprefixed one, by dropping trailing
// zeros. That comes before the width check, so width 3 gives nullopt for four bytes but 01 02 for
// three. A prefix that asks for more than there is yields what there is.
TEST(FrameEntry, PrefixWidthsOrdersAndTrailingZeros) {
  struct Case {
    const char* name;
    string payload;
    bool prefixed;
    int width;
    bool be;
    std::optional<string> entry;
  };
  // Far longer than the 3 bytes that a little-endian reading of 03 00 would take, so a wrong byte
  // order shows up in the result.
  const string tail(700, 'z');
  const std::vector<Case> cases = {
      {"plain", string("ab\0\0", 4), false, 1, false, string("ab")},
      {"width 1", string("\x02xyz", 4), true, 1, false, string("xy")},
      {"width 1 cut", string("\x09xy", 3), true, 1, false, string("xy")},
      {"width 2 le", string("\x03\x00" "abcdef", 8), true, 2, false, string("abc")},
      {"width 2 be", string("\x03\x00", 2) + tail, true, 2, true, tail},  // 768 wanted, cut at the end
      {"short payload", string("\x03\x00", 2), true, 2, false, string("\x03")},
      {"width 3 long", string("\x01\x02\x03\x04", 4), true, 3, false, std::nullopt},
      {"width 3 short", string("\x01\x02\x00", 3), true, 3, false, string("\x01\x02")},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_entry(c.payload, c.prefixed, c.width, c.be), c.entry) << c.name;
}

// ---------------------------------------------------------------- the loop against the bridge

class RingReader : public ::testing::Test {
 protected:
  // The callback answers true for the given number of calls and false from then on, which ends the
  // loop without a real interrupt. It refers to the local counter, so env must not outlive this
  // call.
  int run_cycles(const Options& options, int cycles) {
    int left = cycles;
    Env env{bench_.bus, bench_.clock, bench_.sleeper, bench_.connection_options(), [&] { return left-- > 0; }};
    return run(options, env);
  }
  // READ requests of one kind: the sequence numbers they asked for.
  std::vector<long long> read_seqs(int subcmd) const {
    std::vector<long long> out;
    for (const auto& r : bench_.bridge->requests()) {
      // Byte 0 is the instruction and byte 1 the kind of READ: 0 for summaries, 1 for a payload.
      // The size check comes first because bytes up to index 5 are read below.
      if (r.size() < 7 || static_cast<std::uint8_t>(r[0]) != 111 || r[1] != subcmd) continue;
      long long seq = 0;
      // Goes from the highest byte down, so 04 00 00 00 becomes 4.
      for (int k = 3; k >= 0; --k) seq = seq << 8 | static_cast<std::uint8_t>(r[2 + static_cast<std::size_t>(k)]);
      out.push_back(seq);
    }
    return out;
  }
  std::vector<string> lines_from(std::size_t first) const {
    const auto all = bench_.std_streams.out_lines();
    // The min keeps the range valid when fewer lines were printed than expected; the result is
    // then empty and the test's own comparison reports it.
    return std::vector<string>(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
  }

  void SetUp() override { bench_.bridge->set_ring_reads_by_sequence(true); }

  // GoogleTest builds a new fixture for each test, so entries, requests and output do not carry
  // over between tests. Within one test they add up across runs.
  BridgeBench bench_;
};

TEST_F(RingReader, NoDeviceIsResultOne) {
  platform::hid::VirtualHidBus empty;
  // The callback refuses every cycle, so the result has to come from the device search and not
  // from the loop.
  Env env{empty, bench_.clock, bench_.sleeper, bench_.connection_options(), [] { return false; }};
  EXPECT_EQ(run({}, env), 1);
  EXPECT_EQ(bench_.std_streams.out_lines(), std::vector<string>{"No HID Debug devices found."});
}

TEST_F(RingReader, ABadFilterIsResultFourAndAWideSpecialPrefixIsResultTwo) {
  Options bad;
  bad.filter_name = "(unclosed";
  EXPECT_EQ(run_cycles(bad, 1), 4);
  EXPECT_EQ(bench_.std_streams.out_lines().back(), "Invalid regex pattern '(unclosed': missing ): (unclosed");
  // A three-byte prefix is refused when the payload is longer than three bytes, so this run needs
  // an entry in the ring.
  bench_.bridge->add_ring_entry({summary(1, 1, -60), ""});
  Options wide;
  wide.info_ins.reset();
  wide.prefixed_len = true;
  wide.prefixed_len_bytes = 3;
  EXPECT_EQ(run_cycles(wide, 1), 2);
  EXPECT_EQ(bench_.std_streams.out_lines().back(), "Unsupported prefixed length size; use 1 or 2");
}

TEST_F(RingReader, SetUpPrintsTheDeviceTheResetAndTheInfo) {
  Options o;
  o.reset_first = true;
  // With no reads allowed, the output comes from the set-up, and the last check finds no summary
  // READ among the requests.
  o.max_reads = 0;
  EXPECT_EQ(run_cycles(o, 1), 0);
  const auto lines = bench_.std_streams.out_lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Found 1 HID Debug device(s). Connecting to first...");
  EXPECT_EQ(lines[1], "Connected to: DebugConnection(" + core::pytext::repr_bytes(bench_.bridge->path()) + ")");
  EXPECT_EQ(lines[2], "Sending RESET command (ins=112)...");
  EXPECT_EQ(lines[3], "RESET(ins=112) OK: 7000...");
  EXPECT_EQ(lines[4], "Sending INFO command (ins=110)...");
  EXPECT_EQ(lines[5].substr(0, 20), "INFO(ins=110): 00010");
  EXPECT_TRUE(read_seqs(0).empty());
}

TEST_F(RingReader, LogModeNumbersSummariesByTheirPlaceInTheReply) {
  // Ring: seq 1 valid, seq 2 invalid (address type 5), seq 3 valid.
  bench_.bridge->add_ring_entry({summary(1, 1, -60), name_ad("Ann")});
  bench_.bridge->add_ring_entry({summary(2, 5, -61), name_ad("Bad")});
  bench_.bridge->add_ring_entry({summary(3, 1, -62), name_ad("Cy")});
  Options o;
  o.info_ins.reset();
  o.log_ads = true;
  o.max_reads = 2;
  // Without reset and INFO the set-up prints two lines, the device count and the connection.
  const std::size_t setup = 2;
  EXPECT_EQ(run_cycles(o, 1), 0);
  // Payloads of 1 and 3, never of the dropped 2; the next READ starts past all three.
  EXPECT_EQ(read_seqs(1), (std::vector<long long>{1, 3}));
  // 1 plus three entries is 4, because the dropped entry still takes up a sequence number.
  EXPECT_EQ(read_seqs(0), (std::vector<long long>{0, 4}));
  EXPECT_EQ(lines_from(setup),
            (std::vector<string>{
                "ADV " + addr_of(1) + " RSSI=-60dBm type=1 adv=0 ch=37 delta=65552ms name=\"Ann\" payload=0409416e6e "
                                      "ads=0x09:416e6e",
                "ADV " + addr_of(3) + " RSSI=-62dBm type=1 adv=0 ch=37 delta=65552ms name=\"Cy\" payload=03094379 "
                                      "ads=0x09:4379",
            }));
}

TEST_F(RingReader, LogModeFiltersByTheFetchedName) {
  bench_.bridge->add_ring_entry({summary(1, 1, -60), name_ad("Ann")});
  bench_.bridge->add_ring_entry({summary(2, 1, -61), name_ad("Bob")});
  Options o;
  o.info_ins.reset();
  o.log_ads = true;
  o.max_reads = 1;
  // A summary holds no name, so the payload has to be fetched before the filter can decide. The
  // capitals also check that case is ignored.
  o.filter_name = "BO";
  EXPECT_EQ(run_cycles(o, 1), 0);
  const auto lines = lines_from(2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("name=\"Bob\""), string::npos);
}

TEST_F(RingReader, StatsModeFetchesEachNewPayloadOnceAndSummarisesOncePerSecond) {
  bench_.bridge->add_ring_entry({summary(1, 1, -60), name_ad("Ann")});
  bench_.bridge->add_ring_entry({summary(2, 1, -70), name_ad("Bob")});
  Options o;
  o.info_ins.reset();
  o.fetch_payloads = true;
  o.max_reads = 2;
  o.start_seq = 1;
  // Pauses of 0.5 s: the first full second is reached in the third cycle.
  EXPECT_EQ(run_cycles(o, 3), 0);
  // Three cycles, yet one payload request for each sequence number.
  EXPECT_EQ(read_seqs(1), (std::vector<long long>{1, 2}));
  const auto lines = lines_from(2);
  ASSERT_EQ(lines.size(), 3u);
  // The line begins with a timestamp, so just the part after it is searched for.
  EXPECT_NE(lines[0].find("] Unique MACs: 2 | Total ads: 2 | Unparsed: 0"), string::npos) << lines[0];
  EXPECT_EQ(lines[1], "  " + addr_of(1) + ": 1 avgRSSI=-60dBm (\"Ann\")");
  EXPECT_EQ(lines[2], "  " + addr_of(2) + ": 1 avgRSSI=-70dBm (\"Bob\")");
  // One pause per cycle, the last one included.
  EXPECT_EQ(bench_.sleeper.sleeps(), std::vector<core::Clock::Duration>(3, 500ms));
}

TEST_F(RingReader, AnUnpackableSequenceNumberFailsEachReadAndTheLoopGoesOn) {
  Options o;
  o.info_ins.reset();
  // One more than four bytes can hold, so the request cannot be packed.
  o.start_seq = 4294967296LL;
  o.interval = 0;
  EXPECT_EQ(run_cycles(o, 2), 0);
  const auto lines = lines_from(2);
  const string failed = "READ failed (ins=111): 'I' format requires 0 <= number <= 4294967295";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 2);
  // An interval of 0 still pauses 100 ms per cycle, which keeps failing reads from spinning.
  EXPECT_EQ(bench_.sleeper.sleeps(), std::vector<core::Clock::Duration>(2, 100ms));
}

TEST_F(RingReader, EntriesCountedPerReadUntilTheRingIsEmpty) {
  // Six entries against at most four per read, so the first batch cannot empty the ring.
  for (int i = 1; i <= 6; ++i) bench_.bridge->add_ring_entry({summary(i, 1, -50 - i), ""});
  Options o;
  o.info_ins.reset();
  o.max_entries = 9;  // clamped to 4
  o.verbose = true;
  EXPECT_EQ(run_cycles(o, 1), 0);
  const auto lines = lines_from(2);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Summaries batch: start_seq=1, entries=4");
  EXPECT_EQ(read_seqs(0).front(), 0);
  // Byte 6 is the entry count; every READ has to carry the clamped value, not just the first.
  for (const auto& r : bench_.bridge->requests()) {
    if (static_cast<std::uint8_t>(r[0]) == 111) {
      EXPECT_EQ(r[6], 4);
    }
  }
}

}  // namespace
}  // namespace talvenor::tools::read_ble_adv
