// The advertisement monitor's operations on an unstarted monitor: ring and
// subscription reads, filters, summary processing, stream packets, connection
// information, tunnel probes and the summary event. A scripted bridge access
// answers most cases; the v1 responder and the scripted ring device answer
// the real-module cases.
#include "bridge/bridge_advertisement_monitor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdio>
#include <thread>

#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using devices::AdvRingBatch;
using devices::AdvRingSummary;

// ---------------------------------------------------------------- helpers

std::string le32(std::uint32_t v) {
  std::string s;
  // Goes from the low byte to the high one, so 260 (0x0104) becomes 04 01 00 00, the order in
  // which ring replies carry their sequence numbers.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// 13-byte summary: address given most significant first ("C1:22:..").
std::string summary_bytes(const std::string& mac, int rssi, int addr_type = 1, int adv_type = 0) {
  std::string raw;
  // Walks the text backwards from its last pair, as pair i starts at character i * 3.
  // C1:22:33:44:55:66 is written as 66 55 44 33 22 C1.
  for (int i = 5; i >= 0; --i) raw.push_back(static_cast<char>(std::stoi(mac.substr(i * 3, 2), nullptr, 16)));
  raw.push_back(static_cast<char>(addr_type));
  raw.push_back(static_cast<char>(adv_type));
  // Keeps the low byte of the negative value: -60 becomes C4.
  raw.push_back(static_cast<char>(rssi & 0xFF));
  raw.push_back(37);
  // The explicit length keeps the two zero bytes, which an append of a plain C string would cut
  // off.
  raw.append("\x10\x00\x00", 3);
  return raw;
}

// Builds a reply as instruction, subcommand 0, four-byte start number, entry count, entry size 13,
// then the entries. Count and size therefore sit at offsets 6 and 7, which a later case overwrites
// to make malformed replies.
std::string ring_reply(std::uint32_t start, const std::vector<std::string>& sums) {
  std::string r(1, static_cast<char>(devices::INS::ADV_RING_READ));
  r.push_back(0);
  r += le32(start);
  r.push_back(static_cast<char>(sums.size()));
  r.push_back(13);
  for (const auto& s : sums) r += s;
  return r;
}

// Subcommand 1 marks a payload reply. The length is written twice, in one byte each, so a payload
// has to stay below 256 bytes.
std::string payload_reply(std::uint32_t seq, const std::string& payload) {
  std::string r(1, static_cast<char>(devices::INS::ADV_RING_READ));
  r.push_back(1);
  r += le32(seq);
  r.push_back(static_cast<char>(payload.size()));
  r.push_back(static_cast<char>(payload.size()));
  return r + payload;
}

// AD structure with a complete local name.
std::string name_ad(const std::string& name, int type = 9) {
  // The length byte counts the type byte along with the text: the 15 characters of BADGE_NAME give
  // 16, and 17 bytes in all.
  return std::string(1, static_cast<char>(name.size() + 1)) + static_cast<char>(type) + name;
}

// Makes an already decoded summary, so a test can enter at summary processing without going
// through the ring format.
AdvRingSummary summ(const std::string& mac, int rssi, int addr_type = 1, int adv_type = 0) {
  AdvRingSummary s;
  s.addr = mac;
  s.addr_type = addr_type;
  s.adv_type = adv_type;
  s.rssi = rssi;
  s.ch_index = 37;
  return s;
}

// `dropped` is the number of entries the decoder left out. It is not part of entries_ret, which
// counts only the summaries handed over.
AdvRingBatch batch(std::uint32_t start, std::vector<AdvRingSummary> sums, int dropped = 0) {
  AdvRingBatch b;
  b.start_seq_ret = start;
  // Taken before the vector is moved from on the next line.
  b.entries_ret = static_cast<int>(sums.size());
  b.summaries = std::move(sums);
  b.invalid_dropped = dropped;
  return b;
}

// A bridge whose answers the test scripts.
struct ScriptedIo : AdvMonitorIo {
  // Guards `calls` only. The counters below are atomic because tunnel probes reach this object
  // from threads of their own.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> calls;
  std::function<std::optional<std::string>(int ins, const std::string& data)> on_call;
  std::function<devices::AdvPayload(std::int64_t seq)> on_payload;
  std::function<AdvJson()> on_conn_info;
  std::function<devices::RouteList()> on_routes;
  std::function<std::optional<devices::DeviceInfo>(std::string_view mac)> on_tunnel;
  std::atomic<int> payload_calls{0}, tunnel_calls{0}, closes{0}, resets{0}, subscribes{0};

  std::optional<std::string> safe_call(devices::DebugConnection&, int ins, std::optional<std::string_view> data) override {
    const std::string d(data.value_or(""));
    {
      std::lock_guard lock(mu);
      calls.emplace_back(ins, d);
    }
    // The script runs after the lock is released, so it may throw or take its time without holding
    // up another caller's record.
    return on_call ? on_call(ins, d) : std::nullopt;
  }
  void set_stream_handler(devices::DebugConnection&, StreamHandler) override {}
  devices::AdvPayload adv_payload(const MgmtHidDevice&, std::int64_t seq, double) override {
    ++payload_calls;
    return on_payload ? on_payload(seq) : devices::AdvPayload{};
  }
  // Neither this script nor on_routes has a fallback: an unset std::function throws
  // std::bad_function_call when it is called.
  AdvJson read_conn_info_v1_shape(const MgmtHidDevice&, double) override { return on_conn_info(); }
  devices::RouteList list_routes(const MgmtHidDevice&, double) override { return on_routes(); }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const MgmtHidDevice&, std::string_view mac,
                                                           double) override {
    ++tunnel_calls;
    return on_tunnel ? on_tunnel(mac) : std::nullopt;
  }
  void close_client_for(const MgmtHidDevice&) override { ++closes; }
  void adv_reset(const MgmtHidDevice&) override { ++resets; }
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const MgmtHidDevice&) override {
    ++subscribes;
    // A subscription attempt fails here in all cases, so a forced rebuild takes its failure path
    // and the test can look for the "no client" text.
    throw devices::MgmtHidError("no client");
  }
  std::size_t call_count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// One unstarted monitor with its fakes around it. `mon` is declared last and so destroyed first,
// while the clock, policy, console and event list it refers to still exist. A new member used by
// the monitor belongs above it.
struct Rig {
  explicit Rig(bool v2 = false) {
    io = std::make_shared<ScriptedIo>();
    conn = std::make_shared<devices::DebugConnection>(fake.open());
    AdvMonitorDeps deps;
    deps.io = io;
    deps.clock = &clock;
    deps.console = [this](const std::string& line) { console.push_back(line); };
    deps.other_policy = &policy;
    // There is no settings callback and no reboot callback, and the keepalive is on. A test that
    // needs settings sets the member on the finished monitor.
    mon = std::make_unique<BridgeAdvertisementMonitor>(
        conn, "B1", [this](const AdvJson& e) { events.push_back(e); }, nullptr, nullptr, true, deps);
    // Chosen after construction: with v2 off, payload fetches are answered by on_call, with v2 on
    // by on_payload.
    mon->use_v2.store(v2);
  }
  // Moves wall and monotonic time together. The wall-step tests use clock.set_time to shift wall
  // time alone.
  void tick(double seconds) { clock.advance(std::chrono::duration<double>(seconds)); }

  core::FakeClock clock;
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake{bus};
  std::shared_ptr<ScriptedIo> io;
  std::shared_ptr<devices::DebugConnection> conn;
  adv_other::OtherDevicesPolicy policy{{}, &clock};
  std::vector<std::string> console;
  std::vector<AdvJson> events;
  std::unique_ptr<BridgeAdvertisementMonitor> mon;
};

// The text after "XQ@" in the name below is what parsing returns as the identifier. Here it equals
// this address without its colons, so the two are easy to match by eye but remain different keys.
const std::string BADGE_MAC = "C1:22:33:44:55:66";
const std::string BADGE_NAME = "XQ@C12233445566";

// ---------------------------------------------------------------- v1 ring read

TEST(AdvRingRead, StopFlagSendsNothingAndEmptyPayloadsEndTheCycleQuietly) {
  Rig r;
  // With the stop flag set, the read has to return before any bridge call, which the call count of
  // 0 confirms.
  r.mon->stop_flag.store(true);
  EXPECT_FALSE(r.mon->_read_advertisements());
  EXPECT_EQ(r.io->call_count(), 0u);
  r.mon->stop_flag.store(false);
  // An empty reply, the instruction byte alone, and the instruction with only zeros after it each
  // end the cycle after one call. That makes three calls for the three replies, and none counts as
  // unparsed.
  for (std::string reply : {std::string(), std::string("\x6f"), std::string("\x6f\0\0\0", 4)}) {
    r.io->on_call = [&](int, const std::string&) { return reply; };
    EXPECT_FALSE(r.mon->_read_advertisements());
  }
  EXPECT_EQ(r.io->call_count(), 3u);
  EXPECT_EQ(r.mon->counters.unparsed, 0);
}

TEST(AdvRingRead, EndOfReadLinesAreWrittenAtDebugOnly) {
  // Three ways for a read to end: no payload, a payload that does not decode, and a well-formed
  // reply with zero entries. The explicit length in the second keeps its zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(), "No payload (empty or all zeros); breaking read loop"},
      {std::string("\x6f\x00\x01", 3), "Failed to parse payload; breaking read loop"},
      {ring_reply(0, {}), "entries_ret=0, breaking read loop"},
  };
  for (const auto& [reply, line] : cases) {
    for (int level : {core::logging::DEBUG, core::logging::INFO}) {
      // A fresh rig for each level, so that no cursor or counter from the previous round affects
      // the line under test.
      Rig r;
      core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER, level);
      r.io->on_call = [&](int, const std::string&) { return reply; };
      EXPECT_FALSE(r.mon->_read_advertisements());
      // Comparing the two booleans checks both directions at once: the line must be there at DEBUG
      // and must be missing at INFO.
      EXPECT_EQ(cap.contains("BLE ADV [B1]: " + line), level == core::logging::DEBUG) << line << " at " << level;
    }
  }
}

// The first undecodable reply ends its cycle instead of being asked for again, so two cycles make
// two calls and two counts.
TEST(AdvRingRead, UndecodablePayloadCountsOncePerCycle) {
  Rig r;
  r.io->on_call = [](int, const std::string&) { return std::string("\x6f\x00\x01", 3); };
  EXPECT_FALSE(r.mon->_read_advertisements());
  EXPECT_FALSE(r.mon->_read_advertisements());
  EXPECT_EQ(r.mon->counters.unparsed, 2);
  EXPECT_EQ(r.io->call_count(), 2u);
}

// Ten replies of 17 entries use up one cycle's reads: 10 * 17 gives both the cursor and the total
// of 170.
TEST(AdvRingRead, TenFullRepliesUseTheBudgetAndMoveTheCursor) {
  Rig r;
  std::uint32_t seq = 0;
  r.io->on_call = [&](int ins, const std::string& data) -> std::optional<std::string> {
    EXPECT_EQ(ins, 111);
    // Ring reads and payload fetches share instruction 111; the first data byte tells them apart,
    // 0 for a read and 1 for a fetch.
    if (data[0] == 1) return std::nullopt;  // payload fetch: nothing
    EXPECT_EQ(data.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(data[5]), 17);
    std::vector<std::string> sums(17, summary_bytes("D1:00:00:00:00:01", -60));
    auto reply = ring_reply(seq, sums);
    seq += 17;
    return reply;
  };
  EXPECT_TRUE(r.mon->_read_advertisements());
  std::size_t reads = 0;
  // Counts only the ring reads, since the payload fetches are recorded in the same list.
  for (const auto& [ins, data] : r.io->calls) reads += data[0] == 0;
  EXPECT_EQ(reads, 10u);
  EXPECT_EQ(r.mon->next_seq.load(), 170);
  EXPECT_EQ(r.mon->counters.total, 170);
}

TEST(AdvRingRead, EmptyReplyAfterTwoAndForeignSubcommandsAndTransportErrors) {
  Rig r;
  int n = 0;
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    if (data[0] == 1) return std::nullopt;
    // `n` counts ring reads alone. Replies starting at 0 and 2 with two entries each bring the
    // cursor to 4, and the empty third one ends the cycle.
    ++n;
    if (n <= 2) return ring_reply(static_cast<std::uint32_t>((n - 1) * 2), {summary_bytes("D1:00:00:00:00:01", -50),
                                                                            summary_bytes("D1:00:00:00:00:02", -50)});
    return ring_reply(4, {});
  };
  EXPECT_TRUE(r.mon->_read_advertisements());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(r.mon->next_seq.load(), 4);

  // A payload-fetch reply every time: ten identical requests, nothing read.
  n = 0;
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    // The request is subcommand 0, the cursor 4 in four bytes with the low one first, and 17
    // (0x11) as the number of entries wanted. Its staying the same over all ten calls shows that a
    // foreign reply does not move the cursor.
    EXPECT_EQ(data, std::string("\x00\x04\x00\x00\x00\x11", 6));
    ++n;
    return payload_reply(4, "");
  };
  EXPECT_FALSE(r.mon->_read_advertisements());
  // A reply with the wrong subcommand is passed over but still uses one of the cycle's ten reads,
  // so the loop ends even when no proper answer comes.
  EXPECT_EQ(n, 10);

  // The transport fails on the third read: the first two replies keep their effects.
  n = 0;
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    if (data[0] == 1) return std::nullopt;
    // The first two replies start at 4 and 5 with one entry each, so the cursor has reached 6 when
    // the third read throws. The exception undoes none of that.
    if (++n == 3) throw platform::OsError(ENODEV, "gone");
    return ring_reply(static_cast<std::uint32_t>(4 + (n - 1)), {summary_bytes("D1:00:00:00:00:03", -50)});
  };
  EXPECT_THROW(r.mon->_read_advertisements(), platform::OsError);
  EXPECT_EQ(r.mon->next_seq.load(), 6);
}

TEST(AdvRingRead, PageOfOnlyInvalidEntriesIsPassedOverAndCounted) {
  // Ring: seq 0..2 invalid (non-negative RSSI, address type 9), seq 3 a good entry.
  Rig r;
  std::vector<std::uint32_t> asked;
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    if (data[0] == 1) return std::nullopt;
    // Only the low byte of the cursor is read, which is enough for numbers below 256.
    const std::uint32_t seq = static_cast<std::uint8_t>(data[1]);
    asked.push_back(seq);
    if (seq < 3)
      return ring_reply(0, {summary_bytes("D1:00:00:00:00:01", 0), summary_bytes("D1:00:00:00:00:02", -50, 9),
                            summary_bytes("D1:00:00:00:00:03", 5, 4)});
    if (seq == 3) return ring_reply(3, {summary_bytes("D1:00:00:00:00:04", -50)});
    return ring_reply(seq, {});
  };
  EXPECT_TRUE(r.mon->_read_advertisements());
  // The page at 0 yields no usable entry, yet the next question is for 3: the cursor passed over
  // all three wire entries. Without that step the monitor would ask for the same page again. After
  // the good entry at 3 comes the empty reply at 4.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 3, 4}));
  EXPECT_EQ(r.mon->next_seq.load(), 4);
  // A page of only invalid entries has its own counter and is not an unparsed reply, because its
  // shape was correct.
  EXPECT_EQ(r.mon->counters.invalid_pages, 1);
  EXPECT_EQ(r.mon->counters.unparsed, 0);
  EXPECT_EQ(r.mon->counters.total, 1);

  // Replies refused for their shape still stop the cycle with the cursor where it was.
  for (std::string bad : {ring_reply(9, {}).substr(0, 6) + std::string("\x02\x0d"),
                          ring_reply(9, {summary_bytes("D1:00:00:00:00:05", 0)}).replace(7, 1, "\x0c"),
                          ring_reply(9, {summary_bytes("D1:00:00:00:00:05", 0)}).replace(6, 1, "\x02")}) {
    // The three replies are malformed in different ways: two entries announced with no bytes
    // behind them, an entry size of 12 instead of 13, and two entries announced with bytes for
    // one. Each adds one to the unparsed counter.
    r.io->on_call = [&](int, const std::string&) { return bad; };
    EXPECT_FALSE(r.mon->_read_advertisements());
  }
  EXPECT_EQ(r.mon->next_seq.load(), 4);
  EXPECT_EQ(r.mon->counters.invalid_pages, 1);
  EXPECT_EQ(r.mon->counters.unparsed, 3);
}

// ---------------------------------------------------------------- filters

TEST(AdvFilters, ImplausibleSummariesNameTheFirstRuleBroken) {
  using M = BridgeAdvertisementMonitor;
  const std::string good = "C1:22:33:44:55:66";
  // The order of the rules shows in the case with type 9 and RSSI 5, which breaks two of them and
  // reports only the RSSI. An unset type or RSSI is passed over, whereas an unset address is
  // refused.
  struct Case {
    std::optional<std::string> mac;
    std::optional<std::int64_t> type, rssi;
    std::optional<std::string> want;
  } cases[] = {
      {good, 0, -60, std::nullopt},
      {good, 0, 0, "rssi=0dBm (impossible — must be negative)"},
      {good, 9, 5, "rssi=5dBm (impossible — must be negative)"},
      {good, 4, -60, "addr_type=4 (BLE spec defines 0..3)"},
      {good, std::nullopt, std::nullopt, std::nullopt},
      {std::string(), 0, -60, "mac missing or non-string"},
      {std::nullopt, 0, -60, "mac missing or non-string"},
      {"00:00:00:00:00:00", 0, -60, "mac all-zero (parse garbage)"},
      {"00:1A:00:00:00:00", 0, -60, "mac leading-zero byte (buffer-shift corruption)"},
  };
  for (const auto& c : cases) EXPECT_EQ(M::_implausible_adv(c.mac, c.type, c.rssi), c.want) << c.mac.value_or("none");
}

TEST(AdvFilters, IdentityAndFidoTests) {
  using M = BridgeAdvertisementMonitor;
  devices::ParsedAdvertisement a;
  EXPECT_FALSE(M::_ad_info_has_identity(&a));
  EXPECT_FALSE(M::_ad_info_has_identity(nullptr));
  // An XqPayload counts as identity even beside an empty name.
  a.name = "";
  a.xq_payload = devices::XqPayload{};
  EXPECT_TRUE(M::_ad_info_has_identity(&a));
  devices::ParsedAdvertisement f;
  f.services = {"0x180F", "0xFFFD"};
  EXPECT_TRUE(M::_payload_looks_fido(&f));
  f.services = {"0xfffd"};
  EXPECT_TRUE(M::_payload_looks_fido(&f));
  f.services = {};
  // Raw data must start with FDFF, the two bytes of FFFD with the low one first. The unswapped
  // order is refused, and so are the right bytes in a structure of another type than 22.
  f.raw_ads = {{22, "FDFF0100"}};
  EXPECT_TRUE(M::_payload_looks_fido(&f));
  f.raw_ads = {{22, "fffd0100"}};
  EXPECT_FALSE(M::_payload_looks_fido(&f));
  f.raw_ads = {{3, "fdff"}};
  EXPECT_FALSE(M::_payload_looks_fido(&f));
  // The name test looks at the start of the text and minds upper and lower case: a leading space
  // or a lower-case "xq@" already fails.
  for (const char* n : {"XQ@1", "ZR_2", "Talvenor 3"}) EXPECT_TRUE(M::_is_talvenor_name(n)) << n;
  for (const char* n : {"xq@1", " XQ@1", "a XQ", "talvenor", ""}) EXPECT_FALSE(M::_is_talvenor_name(n)) << n;
}

// ---------------------------------------------------------------- v2 runs

TEST(AdvV2Read, EntriesAreCutAtEveryGap) {
  const auto entries = [](std::vector<std::int64_t> seqs) {
    std::vector<devices::AdvCacheEntry> out;
    for (auto s : seqs) {
      devices::AdvCacheEntry e;
      e.seq = s;
      e.summary = devices::AdvSummary::decode(summary_bytes("C1:0A:1B:2C:3D:4E", -40));
      out.push_back(e);
    }
    return out;
  };
  // A batch numbers its summaries as start plus position, so a run may not span a gap: in one
  // batch, entry 10 would be taken for 8 and its payload fetched under the wrong number. Hence 5
  // to 7 and 10 to 11 come out separately.
  auto b = v2_batches(entries({5, 6, 7, 10, 11}));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].start_seq_ret, 5u);
  EXPECT_EQ(b[0].entries_ret, 3);
  EXPECT_EQ(b[1].start_seq_ret, 10u);
  EXPECT_EQ(b[1].entries_ret, 2);
  EXPECT_EQ(b[0].summaries[0].addr, "C1:0A:1B:2C:3D:4E");
  // The raw form keeps wire order, so it is the printed address with its bytes reversed.
  EXPECT_EQ(b[0].summaries[0].addr_raw_le, "4E3D2C1B0AC1");
  EXPECT_EQ(b[0].summaries[0].rssi, -40);
  EXPECT_EQ(b[0].summaries[0].summary_hex, "");
  // A number that goes backwards breaks a run just as a gap does.
  EXPECT_EQ(v2_batches(entries({9, 8})).size(), 2u);
  EXPECT_TRUE(v2_batches({}).empty());
}

TEST(AdvV2Read, ReusedRunsCarryExactlyTheLatestRead) {
  const auto entries = [](std::vector<std::int64_t> seqs, const std::string& mac) {
    std::vector<devices::AdvCacheEntry> out;
    for (auto s : seqs) {
      devices::AdvCacheEntry e;
      e.seq = s;
      // The RSSI changes with the sequence number, -40 for 30 and -41 for 31, so a summary left
      // over from an earlier read would differ from the fresh one.
      e.summary = devices::AdvSummary::decode(summary_bytes(mac, -40 - static_cast<int>(s % 10)));
      out.push_back(e);
    }
    return out;
  };
  struct Read {
    std::vector<std::int64_t> seqs;
    std::string mac;
  };
  // Longer, shorter and empty reads after each other into one buffer.
  const std::vector<Read> reads = {{{5, 6, 7, 10, 11}, "C1:0A:1B:2C:3D:4E"},
                                   {{3}, "D2:00:00:00:00:01"},
                                   {{20, 21, 22, 23, 24, 26}, "E3:00:00:00:00:02"},
                                   {{30, 31}, "F4:00:00:00:00:03"},
                                   {{}, ""}};
  std::vector<AdvRingBatch> reused;
  for (const Read& r : reads) {
    const auto e = entries(r.seqs, r.mac.empty() ? "C1:00:00:00:00:00" : r.mac);
    const std::vector<AdvRingBatch> fresh = v2_batches(e);
    // The returned count says how many elements belong to this read. The size of `reused` itself
    // is not checked, so callers must go by the count and not by the vector.
    ASSERT_EQ(v2_batches_into(e, reused), fresh.size()) << r.mac;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_EQ(reused[i].start_seq_ret, fresh[i].start_seq_ret) << r.mac;
      EXPECT_EQ(reused[i].entries_ret, fresh[i].entries_ret) << r.mac;
      // Checked because the batches are reused: a leftover value here would make summary
      // processing treat the run as one with gaps and fetch nothing.
      EXPECT_EQ(reused[i].invalid_dropped, 0) << r.mac;
      ASSERT_EQ(reused[i].summaries.size(), fresh[i].summaries.size()) << r.mac;
      for (std::size_t k = 0; k < fresh[i].summaries.size(); ++k) {
        EXPECT_EQ(reused[i].summaries[k].addr, r.mac);
        EXPECT_EQ(reused[i].summaries[k].addr_raw_le, fresh[i].summaries[k].addr_raw_le);
        EXPECT_EQ(reused[i].summaries[k].rssi, fresh[i].summaries[k].rssi);
        EXPECT_EQ(reused[i].summaries[k].summary_hex, "");
      }
    }
  }
}

TEST(AdvAtRest, IdleCyclesHandOverOnlyThePublishPassAndSpareTheSettings) {
  Rig r(true);
  int reads = 0;
  // Counts how often the policy asks for its settings; the test expects one lookup for the whole
  // run.
  r.policy.set_settings_source([&]() -> std::optional<adv_other::Json> {
    ++reads;
    return adv_other::Json{{"adv_report_other", false}};
  });
  r.tick(1.0);
  r.mon->_show_cache_statistics();  // the publish pass: one empty summary
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["device_count"], 0);
  // A second of idle cycles: nothing read, nothing handed over, the
  // settings looked at no more.
  for (int i = 0; i < 18; ++i) {
    // Eighteen steps of 0.05 s make 0.9 s, just short of the one-second publish interval, so the
    // passes in the loop have nothing due.
    r.tick(0.05);
    EXPECT_FALSE(r.mon->_read_advertisements_v2());
    r.mon->_show_cache_statistics();
    r.mon->_show_periodic_summary();
  }
  EXPECT_EQ(r.events.size(), 1u);
  EXPECT_EQ(reads, 1);
  // Phones in range while reporting is off: counted, not looked up in the settings each.
  r.io->on_call = [](int, const std::string& data) -> std::optional<std::string> {
    // The reply repeats the sequence number from the request, so it matches the fetch it answers.
    return payload_reply(static_cast<std::uint8_t>(data[1]), name_ad("Phone"));
  };
  // Switched off so that the payload fetches go through on_call, where the names are scripted.
  r.mon->use_v2.store(false);
  std::vector<AdvRingSummary> phones;
  for (int i = 0; i < 10; ++i) phones.push_back(summ("D1:00:00:00:00:0" + std::to_string(i), -50));
  r.mon->_process_advertisement_summaries(batch(1, phones));
  // The ten phones are counted although they are neither cached nor reported, and the number of
  // settings lookups below is still one.
  EXPECT_EQ(r.mon->counters.total, 10);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(r.events.size(), 1u);
}

TEST(AdvV2Read, NoSubscriptionReadsNothing) {
  Rig r(true);
  const double before = r.mon->last_successful_read.load();
  r.tick(5);
  EXPECT_FALSE(r.mon->_read_advertisements_v2());
  // A pass without a subscription is not a successful read, so its time must not move; otherwise a
  // monitor that hears nothing would look fresh.
  EXPECT_EQ(r.mon->last_successful_read.load(), before);
}

// ---------------------------------------------------------------- summary processing

TEST(AdvSummaries, BadgeIsCachedUnderItsIdentifierAndFetchesAreThrottled) {
  Rig r;
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    // Only payload fetches are answered. The connection read of the publish pass gets nullopt and
    // so adds nothing to what is tested here.
    if (data[0] == 1) return payload_reply(static_cast<std::uint8_t>(data[1]), name_ad(BADGE_NAME));
    return std::nullopt;
  };
  r.mon->_process_advertisement_summaries(batch(7, {summ(BADGE_MAC, -55)}));
  EXPECT_EQ(r.mon->next_seq.load(), 8);
  EXPECT_EQ(r.mon->_payload_fetch_count.load(), 1);
  auto cache = r.mon->adv_cache_snapshot();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].first, "C12233445566");
  EXPECT_EQ(cache[0].second.name, BADGE_NAME);
  EXPECT_EQ(r.mon->mac_to_identifier.at(BADGE_MAC), "C12233445566");

  r.tick(10);
  r.mon->_process_advertisement_summaries(batch(8, {summ(BADGE_MAC, -56)}));
  EXPECT_EQ(r.mon->_payload_fetch_count.load(), 1);
  // Ten seconds after the fetch the address is still throttled, so the skip counter rises instead
  // of the fetch counter.
  EXPECT_EQ(r.mon->_payload_skip_cached.load(), 1);
  // A scan response of an identified device is never fetched.
  r.mon->_process_advertisement_summaries(batch(9, {summ(BADGE_MAC, -56, 1, 8)}));
  EXPECT_EQ(r.mon->_payload_skip_scanrsp.load(), 1);
  EXPECT_EQ(r.mon->_payload_skip_cached.load(), 1);
  r.tick(20);  // 30 s after the fetch: fetched again; the first sample is still in the window
  r.mon->_process_advertisement_summaries(batch(10, {summ(BADGE_MAC, -57)}));
  EXPECT_EQ(r.mon->_payload_fetch_count.load(), 2);
  cache = r.mon->adv_cache_snapshot();
  // A skipped fetch does not cost the sample: the cached record still names the badge, so all four
  // summaries are filed, with -55, -56, -56 and -57.
  EXPECT_EQ(cache[0].second.advertisements.size(), 4u);
  EXPECT_EQ(r.mon->counters.total, 4);
  EXPECT_EQ(r.mon->rssi_map.at(BADGE_MAC).sum, -55 - 56 - 56 - 57);
}

// Refetch throttling, the summary's new samples and the cache's ageing run
// on the monotonic clock: a wall clock stepped 8 h either way changes none.
TEST(AdvSummaries, AWallClockStepNeitherHoldsNorHastensRefetchPublishOrAgeing) {
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    Rig r;
    r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
      if (data[0] == 1) return payload_reply(static_cast<std::uint8_t>(data[1]), name_ad(BADGE_NAME));
      return std::nullopt;
    };
    // Returns an empty array when the event was never sent, so the size assertion fails cleanly
    // instead of indexing past the end.
    const auto devices = [&](std::size_t event) -> AdvJson {
      if (event >= r.events.size()) return AdvJson::array();
      return r.events[event]["devices"];
    };
    r.mon->_process_advertisement_summaries(batch(7, {summ(BADGE_MAC, -55)}));
    ASSERT_EQ(r.mon->_payload_fetch_count.load(), 1);
    r.tick(1);
    r.mon->_show_cache_statistics();
    ASSERT_EQ(devices(0).size(), 1u);
    ASSERT_EQ(devices(0)[0]["samples"].size(), 1u);

    // Shifts wall time by 8 h and leaves monotonic time alone. If throttling or ageing used wall
    // time, the step back would block the next fetch and the step forward would empty the window.
    r.clock.set_time(r.clock.time() + step);
    r.tick(1);
    r.mon->_process_advertisement_summaries(batch(8, {summ(BADGE_MAC, -56)}));
    EXPECT_EQ(r.mon->_payload_fetch_count.load(), 1);  // 2 s after the fetch: throttled
    EXPECT_EQ(r.mon->_payload_skip_cached.load(), 1);
    r.mon->_show_cache_statistics();
    ASSERT_EQ(devices(1).size(), 1u);
    EXPECT_EQ(devices(1)[0]["count"], 2);  // the sample of 2 s ago is still in the window
    ASSERT_EQ(devices(1)[0]["samples"].size(), 1u);  // and the new one is published as new
    EXPECT_EQ(devices(1)[0]["samples"][0][1], -56);

    r.tick(28);  // 30 s after the fetch: fetched again
    r.mon->_process_advertisement_summaries(batch(9, {summ(BADGE_MAC, -57)}));
    EXPECT_EQ(r.mon->_payload_fetch_count.load(), 2);
    r.tick(31);  // every sample is past the 30 s window
    r.mon->_show_cache_statistics();
    EXPECT_TRUE(r.mon->adv_cache_snapshot().empty());
  }
}

TEST(AdvSummaries, DroppedSummariesStillMoveTheCursorAndMarkDataReceived) {
  Rig r;
  r.tick(3);
  r.mon->_process_advertisement_summaries(
      batch(20, {summ(BADGE_MAC, 4), summ("00:11:22:33:44:55", -50), summ(BADGE_MAC, -50, 7)}));
  // 20 plus three entries is 23, although none was kept. Staying at 20 would bring the same
  // corrupted entries back on the next read.
  EXPECT_EQ(r.mon->next_seq.load(), 23);
  EXPECT_EQ(r.mon->counters.total, 0);
  EXPECT_EQ(r.mon->last_ad_receive_time.load(), r.clock.time());
  for (const auto& [ins, data] : r.io->calls) EXPECT_EQ(ins, 113);  // the publish pass's slot read only
  // An empty batch keeps the cursor and the receive time.
  r.tick(3);
  r.mon->_process_advertisement_summaries(batch(40, {}));
  // The empty batch names 40 as its start, but without entries the cursor is not touched.
  EXPECT_EQ(r.mon->next_seq.load(), 23);
  EXPECT_LT(r.mon->last_ad_receive_time.load(), r.clock.time());
}

TEST(AdvSummaries, HarvestFloorDropsOnlyWeakerSummariesAndIsCachedTwoSeconds) {
  Rig r;
  int lookups = 0;
  AdvJson floor_value = -80;
  r.mon->settings_callback = [&](const std::optional<std::string>& id) -> std::optional<AdvJson> {
    EXPECT_FALSE(id.has_value());
    // Counts the calls of the settings callback, so the two-second cache can be told from a fresh
    // lookup.
    ++lookups;
    return AdvJson{{"harvest_rssi_floor", floor_value}};
  };
  r.mon->_process_advertisement_summaries(batch(0, {summ("D1:00:00:00:00:01", -81), summ("D1:00:00:00:00:02", -80)}));
  // With a floor of -80, -81 is skipped and -80 itself passes. The skipped one is not counted
  // either, which leaves a total of 1.
  EXPECT_EQ(r.mon->_payload_skip_rssi.load(), 1);
  EXPECT_EQ(r.mon->counters.total, 1);
  EXPECT_EQ(lookups, 1);
  floor_value = -70.9;
  r.tick(1.9);
  // 1.9 s after the lookup the old value still answers, although the setting has changed already.
  EXPECT_EQ(r.mon->_harvest_rssi_floor(), -80);
  r.tick(0.1);
  // At 2.0 s the setting is read again, and -70.9 is cut towards zero to -70.
  EXPECT_EQ(r.mon->_harvest_rssi_floor(), -70);
  floor_value = "abc";
  r.tick(2);
  // Text that is no number means no floor at all, not the last good one.
  EXPECT_EQ(r.mon->_harvest_rssi_floor(), std::nullopt);
  r.mon->settings_callback = [&](const std::optional<std::string>&) -> std::optional<AdvJson> {
    ++lookups;
    throw std::runtime_error("settings down");
  };
  r.tick(2);
  EXPECT_EQ(r.mon->_harvest_rssi_floor(), std::nullopt);
  // A failed lookup is cached as well: the second question within the two seconds does not call
  // the callback again. The four lookups are those for -80, -70.9, "abc" and the failure.
  EXPECT_EQ(r.mon->_harvest_rssi_floor(), std::nullopt);
  EXPECT_EQ(lookups, 4);
}

TEST(AdvSummaries, PathRotationStopsTheBatchAndKeepsTheCursor) {
  Rig r(true);
  r.io->on_payload = [](std::int64_t seq) -> devices::AdvPayload {
    // Only the second of the three summaries fails, so the test can see what happened before and
    // after it.
    if (seq == 31) throw platform::OsError(ENOENT, "No HID interface at /dev/hidraw9");
    return {};
  };
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  EXPECT_THROW(r.mon->_process_advertisement_summaries(
                   batch(30, {summ("D1:00:00:00:00:01", -50), summ("D1:00:00:00:00:02", -50),
                              summ("D1:00:00:00:00:03", -50)})),
               platform::OsError);
  // The batch ended by an exception, so the cursor keeps its initial 0 and the entries can be read
  // again.
  EXPECT_EQ(r.mon->next_seq.load(), 0);
  // The first two summaries were counted before their fetches; the third was never reached.
  EXPECT_EQ(r.mon->counters.total, 2);
  EXPECT_TRUE(cap.contains("BLE ADV [B1]: v2 adv_payload(seq=31) hit path-rotation (OsError: No HID interface at "
                           "/dev/hidraw9); propagating to recovery"));
  // Any other failure costs only the payload.
  r.io->on_payload = [](std::int64_t) -> devices::AdvPayload { throw devices::MgmtHidError("unknown op"); };
  r.mon->_process_advertisement_summaries(batch(31, {summ("D1:00:00:00:00:02", -50)}));
  // An ordinary failure lets the batch finish, and the cursor goes from 31 to 32.
  EXPECT_EQ(r.mon->next_seq.load(), 32);
}

TEST(AdvSummaries, IdentityLockKeepsTheFirstIdentifier) {
  Rig r;
  std::string name = "XQ@AAAAAAAAAAAA";
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    return payload_reply(static_cast<std::uint8_t>(data[1]), name_ad(name));
  };
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  r.mon->_process_advertisement_summaries(batch(1, {summ(BADGE_MAC, -50)}));
  name = "XQ@BBBBBBBBBBBB";
  // Past the refetch interval, since otherwise the cached record would answer and the changed name
  // would not be seen.
  r.tick(30);
  r.mon->_process_advertisement_summaries(batch(2, {summ(BADGE_MAC, -50)}));
  auto cache = r.mon->adv_cache_snapshot();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].first, "AAAAAAAAAAAA");
  EXPECT_EQ(cache[0].second.advertisements.size(), 2u);
  // The key stays with the first identifier while the entry's name follows the latest payload, so
  // key and name can disagree.
  EXPECT_EQ(cache[0].second.name, "XQ@BBBBBBBBBBBB");
  EXPECT_TRUE(cap.contains("BLE ADV [B1]: Inconsistent identifier for mac C1:22:33:44:55:66: locked=AAAAAAAAAAAA "
                           "new=BBBBBBBBBBBB. Using locked id."));
  // A second address with the first identifier joins the same entry.
  name = "XQ@AAAAAAAAAAAA";
  r.mon->_process_advertisement_summaries(batch(3, {summ("C1:22:33:44:55:77", -50)}));
  cache = r.mon->adv_cache_snapshot();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].second.mac_addresses.size(), 2u);
}

TEST(AdvSummaries, RepliesWithLeftOutEntriesFetchNothingAndPassEveryWireEntry) {
  Rig r(true);
  r.mon->_process_advertisement_summaries(batch(50, {summ("D1:00:00:00:00:01", -50), summ("D1:00:00:00:00:02", -50)}, 3));
  EXPECT_EQ(r.io->payload_calls.load(), 0);
  EXPECT_EQ(r.mon->_payload_fetch_count.load(), 0);
  // 50 plus two summaries plus three left-out entries. Advancing by two would read part of the
  // page again.
  EXPECT_EQ(r.mon->next_seq.load(), 55);
  // Filtering and counting go on as usual; only fetching by number is given up.
  EXPECT_EQ(r.mon->counters.total, 2);
}

TEST(AdvSummaries, FiftyFruitlessFetchesForNewAddressesForceOneRebuild) {
  Rig r(true);
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  std::vector<AdvRingSummary> sums;
  // One address short of the 50 misses that force a rebuild.
  for (int i = 0; i < 49; ++i) {
    // 17 characters and the terminating zero.
    char mac[18];
    std::snprintf(mac, sizeof mac, "D1:00:00:00:%02X:%02X", i / 256, i % 256);
    sums.push_back(summ(mac, -50));
  }
  r.mon->_process_advertisement_summaries(batch(0, sums));
  EXPECT_EQ(r.mon->_consecutive_payload_misses.load(), 49);
  // A payload in between restarts the count.
  r.io->on_payload = [](std::int64_t) { return devices::AdvPayload{3, name_ad("ab")}; };
  r.mon->_process_advertisement_summaries(batch(49, {summ("D2:00:00:00:00:01", -50)}));
  // One payload that arrives ends the streak, whatever came before it.
  EXPECT_EQ(r.mon->_consecutive_payload_misses.load(), 0);
  r.io->on_payload = {};
  // The 49 addresses never got a record, so they still count as new. With this one they make the
  // 50 misses in a row.
  sums.push_back(summ("D1:00:00:00:FF:FF", -50));
  r.mon->_process_advertisement_summaries(batch(100, sums));
  EXPECT_EQ(r.mon->_payload_miss_resubscribes.load(), 1);
  EXPECT_EQ(r.io->closes.load(), 1);
  EXPECT_EQ(r.io->resets.load(), 1);
  // The rebuild starts the count afresh, so the next one needs another full streak.
  EXPECT_EQ(r.mon->_consecutive_payload_misses.load(), 0);
  EXPECT_TRUE(cap.contains("BLE ADV [B1]: forcing v2 client rebuild — 50 consecutive adv_payload misses on new MACs "
                           "(post-wake desync); rebuild_count=1"));
  EXPECT_TRUE(cap.contains("BLE ADV [B1]: forced rebuild — subscribe_adv failed: no client; will retry after next "
                           "miss streak"));
  // The records go with the rebuild, including the one the D2 address had gained above.
  EXPECT_TRUE(r.mon->mac_to_latest_info.empty());
}

TEST(AdvSummaries, OtherDevicesAreCountedAndObservedButNotCached) {
  Rig r;
  // Opens the policy's window so that the collector takes the observation; the cache must stay
  // empty regardless.
  r.policy.open_window(60);
  r.io->on_call = [&](int, const std::string& data) -> std::optional<std::string> {
    return payload_reply(static_cast<std::uint8_t>(data[1]), name_ad("Phone"));
  };
  r.mon->_process_advertisement_summaries(batch(1, {summ("D1:00:00:00:00:01", -50)}));
  EXPECT_EQ(r.mon->counters.total, 1);
  EXPECT_TRUE(r.mon->adv_cache_snapshot().empty());
  EXPECT_EQ(r.mon->other_collector.observed(), 1u);
}

// ---------------------------------------------------------------- stream packets

std::string stream_packet(const std::string& mac_le, int rssi, std::string payload, int count = 1,
                          std::size_t size = 64, int plen = -1) {
  // Writes the report in wire order: instruction, count, address, type, a byte the monitor does
  // not read, RSSI, four more such bytes, then the payload length at offset 15 and the payload
  // from 16.
  std::string p(1, '\x75');
  p.push_back(static_cast<char>(count));
  p += mac_le;
  p.push_back(1);
  p.push_back(0);
  p.push_back(static_cast<char>(rssi & 0xFF));
  p.push_back(37);
  p.append(3, '\0');
  // A negative `plen` stands for the real length; another value lets the packet claim more or less
  // than it carries.
  p.push_back(static_cast<char>(plen < 0 ? payload.size() : plen));
  p += payload;
  // Pads with zeros to the report size, or cuts a payload that does not fit.
  p.resize(size, '\0');
  return p;
}

TEST(AdvStream, PacketsAreDecodedFiltedAndFiled) {
  Rig r;
  r.policy.open_window(60);
  const std::string le("\x11\x22\x33\x44\x55\xC6", 6);
  // 15 bytes end just before the length byte, so the packet is refused as too short. The next one
  // is refused for its count of 2.
  r.mon->_on_stream_packet(stream_packet(le, -60, name_ad(BADGE_NAME)).substr(0, 15));
  r.mon->_on_stream_packet(stream_packet(le, -60, name_ad(BADGE_NAME), 2));
  EXPECT_EQ(r.mon->counters.total, 0);
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  r.mon->_on_stream_packet(stream_packet(le, 127, name_ad(BADGE_NAME)));
  EXPECT_TRUE(cap.contains("BLE ADV [B1]: stream dropping corrupted packet mac=C6:55:44:33:22:11 rssi=127 "
                           "addr_type=1: rssi=127dBm (impossible — must be negative)"));
  r.tick(2);
  // The byte 200 is read as 200 - 256 = -56, the RSSI expected in the cache.
  r.mon->_on_stream_packet(stream_packet(le, 200, name_ad(BADGE_NAME)));
  auto cache = r.mon->adv_cache_snapshot();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].first, "C12233445566");
  EXPECT_EQ(cache[0].second.advertisements.at(0).rssi, -56);
  EXPECT_EQ(cache[0].second.advertisements.at(0).mac, "C6:55:44:33:22:11");
  EXPECT_EQ(r.mon->counters.total, 1);
  // The packet filed at 2 s sets the receive time to now.
  EXPECT_EQ(r.mon->last_ad_receive_time.load(), r.clock.time());
  // A nameless advertiser goes to the collector and is not counted.
  r.mon->_on_stream_packet(stream_packet(std::string("\x01\x02\x03\x04\x05\xC7", 6), -70, ""));
  EXPECT_EQ(r.mon->counters.total, 1);
  EXPECT_EQ(r.mon->other_collector.observed(), 1u);
  // A length past the report: the bytes that are there.
  std::string long_name = name_ad("XQ@" + std::string(44, 'A'));
  // The name structure is 49 bytes long, but only 48 fit behind the 16 header bytes of a 64-byte
  // report. The length byte claims 60, so the monitor has to stop at the end of the packet.
  r.mon->_on_stream_packet(stream_packet(le, -60, long_name.substr(0, 48), 1, 64, 60));
  EXPECT_EQ(r.mon->counters.total, 1);  // a cut name structure is no name
}

// ---------------------------------------------------------------- connection information

TEST(AdvConnInfo, ShortPayloadKeepsTheCacheAndFreshnessIsFiveSeconds) {
  Rig r;
  std::string slot(30, '\0');
  // A slot with these two bytes set to 1 is read as connected; both slots of the reply below use
  // the same bytes.
  slot[0] = 1;
  slot[1] = 1;
  // Four header bytes and two slots of 30 make 64 bytes. Cutting the last one below is enough to
  // make the reply too short.
  const std::string good = "\x71" + std::string(1, '\x01') + "\x02" + std::string(1, '\0') + slot + slot;
  std::string reply = good;
  r.io->on_call = [&](int ins, const std::string&) -> std::optional<std::string> {
    EXPECT_EQ(ins, 113);
    return reply;
  };
  EXPECT_FALSE(r.mon->_both_conn_slots_filled());
  auto info = r.mon->_read_bridge_conn_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)["primary"]["connected"].get<bool>());
  EXPECT_TRUE(r.mon->_both_conn_slots_filled());
  reply = good.substr(0, 63);  // 62 bytes of payload
  r.tick(4);
  EXPECT_FALSE(r.mon->_read_bridge_conn_info());
  // The short reply returns null, but the last good record stays, and it is the very same object.
  EXPECT_EQ(r.mon->_last_conn_info.load(), info);
  r.tick(1);
  // Exactly 5 s after the good read the record still counts as fresh; 0.1 s later it no longer
  // does. The short reply at 4 s did not renew it.
  EXPECT_TRUE(r.mon->_both_conn_slots_filled());
  r.tick(0.1);
  EXPECT_FALSE(r.mon->_both_conn_slots_filled());
}

TEST(AdvConnInfo, FailuresAreSortedByErrnoNotText) {
  struct Case {
    std::function<void()> thrower;
    std::string reason;  // "" = transient
  } cases[] = {
      {[] { throw platform::OsError(ENOENT, "x"); }, "path-rotation"},
      {[] { throw platform::OsError(ENODEV, "x"); }, "disconnect-class"},
      {[] { throw platform::OsError(ECANCELED, "x"); }, "disconnect-class"},
      {[] { throw platform::OsError(EBADF, "x"); }, "USB re-enumeration"},
      {[] { throw platform::TimeoutError("HID communication timeout after 8 seconds"); }, "disconnect-class"},
      // Texts that would fool a substring test are transient here.
      {[] { throw platform::OsError(EINVAL, "[WinError 22] cannot find the file"); }, ""},
      {[] { throw std::runtime_error("malformed reply, WinError 2"); }, ""},
  };
  for (const auto& c : cases) {
    Rig r;
    r.io->on_call = [&](int, const std::string&) -> std::optional<std::string> {
      c.thrower();
      return std::nullopt;
    };
    core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
    // Transient failures are swallowed and give null. The other classes are logged with their
    // reason and passed on, so that the caller can act on them.
    if (c.reason.empty()) {
      EXPECT_EQ(r.mon->_read_bridge_conn_info(), nullptr);
      EXPECT_TRUE(cap.contains("BLE ADV [B1]: BRIDGE_CONN_INFO transient failure: "));
    } else {
      EXPECT_ANY_THROW(r.mon->_read_bridge_conn_info());
      EXPECT_TRUE(cap.contains("BRIDGE_CONN_INFO " + c.reason + " failure (")) << c.reason;
    }
  }
}

// ---------------------------------------------------------------- tunnel probes

devices::RouteInfo route(std::string mac, bool connected, bool caps_received, std::uint32_t caps, int slot = 1) {
  devices::RouteInfo r;
  r.slot_id = static_cast<std::uint8_t>(slot);
  r.mac = std::move(mac);
  r.connected = connected;
  r.badge_caps_received = caps_received;
  r.badge_tunnel_caps = caps;
  return r;
}

TEST(AdvTunnel, ConnectedBadgesAreProbedOnceAndAnnotated) {
  Rig r(true);
  const std::string mac_a("\xC1\x22\x33\x44\x55\x66", 6), mac_b("\xC1\x22\x33\x44\x55\x77", 6);
  auto routes = std::make_shared<std::vector<devices::RouteInfo>>();
  // Only this first route qualifies at once. The second has not received its capabilities, the
  // third has an address of five bytes, and the fourth reports capabilities of 0.
  routes->push_back(route(mac_a, true, true, 1));
  routes->push_back(route(mac_b, true, false, 1, 2));
  routes->push_back(route(std::string("\x01\x02\x03\x04\x05", 5), true, true, 1));
  routes->push_back(route(std::string("\xD1\x22\x33\x44\x55\x66", 6), true, true, 0));
  r.io->on_routes = [&] { return devices::RouteList(routes); };
  r.io->on_tunnel = [&](std::string_view mac) -> std::optional<devices::DeviceInfo> {
    devices::DeviceInfo info;
    if (mac == mac_a) {
      info.fw_version = "1.2.3";
      // Integer keys, byte strings and a nested array, so the conversion to JSON is tested at both
      // levels.
      info.raw = {{core::cbor::Value(1), core::cbor::Value::bytes("\x01\xAB")},
                  {core::cbor::Value(2), core::cbor::Value(core::cbor::Array{core::cbor::Value::bytes("\xFF")})}};
      return info;
    }
    return std::nullopt;
  };
  r.mon->_maybe_probe_tunnel_info();
  // The second call comes while the first probe may still be running, or after it has ended; in
  // both cases the badge must not be probed again.
  r.mon->_maybe_probe_tunnel_info();
  // The probe stores its record just before its thread ends.
  ASSERT_TRUE(eventually(
      [&] {
        // Finished probe threads leave the count only when they are reaped, so the condition does
        // that on each try.
        r.mon->_reap_probe_threads();
        return r.mon->probe_threads() == 0u;
      },
      10s));
  EXPECT_EQ(r.io->tunnel_calls.load(), 1);
  const AdvJson snap = r.mon->_tunnel_info_snapshot();
  ASSERT_TRUE(snap.contains("C12233445566"));
  EXPECT_EQ(snap["C12233445566"]["fw_version"], "1.2.3");
  // Integer keys turn into text, and byte strings into lower-case hex, inside arrays too.
  EXPECT_EQ(snap["C12233445566"]["raw"].dump(), R"({"1":"01ab","2":["ff"]})");
  EXPECT_TRUE(snap["C12233445566"]["device_id"].is_null());
  // Capabilities arrive: the second badge is probed; the capless one never.
  (*routes)[1].badge_caps_received = true;
  r.mon->_maybe_probe_tunnel_info();
  // Destroying the monitor waits for the probe, so the counter can be read next without polling.
  // `io` belongs to the rig as well and outlives the monitor.
  r.mon.reset();  // joins the probe
  EXPECT_EQ(r.io->tunnel_calls.load(), 2);
}

TEST(AdvTunnel, AnnotationCopiesOnlyMatchingConnectedSlots) {
  Rig r(true);
  {
    std::lock_guard lock(r.mon->_tunnel_info->lock);
    r.mon->_tunnel_info->cache["C12233445566"] = std::make_shared<const AdvJson>(AdvJson{{"fw_version", "9"}});
  }
  // The address is in lower case with colons while the cache key is in upper case without them, so
  // the match depends on bringing both to one form.
  const AdvJson info = {{"proto_version", 1},
                        {"primary", {{"connected", true}, {"mac_address", "c1:22:33:44:55:66"}}},
                        {"secondary", {{"connected", false}}}};
  const AdvJson out = r.mon->_annotate_conn_info_with_tunnel(&info);
  EXPECT_EQ(out["primary"]["tunnel_info"]["fw_version"], "9");
  // The annotation goes into a copy; the record passed in may be shared and must not change.
  EXPECT_FALSE(info["primary"].contains("tunnel_info"));
  EXPECT_FALSE(out["secondary"].contains("tunnel_info"));
  // A null record gives a JSON null, whereas an empty object comes back as an empty object.
  EXPECT_TRUE(r.mon->_annotate_conn_info_with_tunnel(nullptr).is_null());
  const AdvJson empty = AdvJson::object();
  EXPECT_EQ(r.mon->_annotate_conn_info_with_tunnel(&empty), empty);
}

// ---------------------------------------------------------------- summary event

// Samples stamped `ts` (wall), filed as the monitor files them: the filing
// time on the monotonic clock is as far from now as `ts` is.
void add_samples(Rig& r, const std::string& key, const std::string& mac, std::vector<std::pair<double, int>> samples) {
  const double mono_now = std::chrono::duration<double>(r.clock.monotonic().time_since_epoch()).count();
  const double wall_now = r.clock.time();
  // The cache is guarded by mu_, so even a test that fills it by hand takes the lock.
  std::lock_guard lock(r.mon->mu_);
  auto& e = r.mon->adv_cache[key];
  e.name = "XQ@" + key;
  e.mac_addresses.insert(mac);
  // Shifts the monotonic time by the same distance: a sample stamped 5 s ahead of the wall clock
  // is filed 5 s ahead on the monotonic one too.
  for (auto [ts, rssi] : samples) e.advertisements.push_back(AdvSample{rssi, ts, mac, mono_now + (ts - wall_now)});
}

TEST(AdvSummaryEvent, KeptEmptySummaryFollowsEveryChangeOfWhatItCarries) {
  Rig r(true);
  const auto slot_info = [](const char* mac) {
    // Allocates a new record on each call, so the step with an equal record brings new identity
    // with old content.
    return std::make_shared<const AdvJson>(AdvJson{{"primary", {{"connected", true}, {"mac_address", mac}}},
                                                   {"secondary", {{"connected", false}}}});
  };
  const auto tunnel_record = std::make_shared<const AdvJson>(AdvJson{{"fw_version", "1.2.3"}});
  // A step makes one change, and the next summary must show it. The steps build on each other, so
  // their order matters: the tunnel record is added for the address set in the step before.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<void(const AdvJson&)> check;
  };
  const std::vector<Step> steps = {
      {"nothing known", [] {},
       [](const AdvJson& e) {
         EXPECT_TRUE(e["connections"].is_null());
         EXPECT_EQ(e["tunnel_info_by_mac"], AdvJson::object());
       }},
      {"a connection record", [&] { r.mon->_last_conn_info.store(slot_info("0a:1b:2c:3d:4e:5f")); },
       [](const AdvJson& e) { EXPECT_EQ(e["connections"]["primary"]["mac_address"], "0a:1b:2c:3d:4e:5f"); }},
      {"an equal record anew", [&] { r.mon->_last_conn_info.store(slot_info("0a:1b:2c:3d:4e:5f")); },
       [](const AdvJson& e) { EXPECT_EQ(e["connections"]["primary"]["mac_address"], "0a:1b:2c:3d:4e:5f"); }},
      {"another badge", [&] { r.mon->_last_conn_info.store(slot_info("0a:1b:2c:3d:4e:60")); },
       [](const AdvJson& e) { EXPECT_EQ(e["connections"]["primary"]["mac_address"], "0a:1b:2c:3d:4e:60"); }},
      {"its tunnel record",
       [&] {
         std::lock_guard lock(r.mon->_tunnel_info->lock);
         r.mon->_tunnel_info->cache["0A1B2C3D4E60"] = tunnel_record;
       },
       [&](const AdvJson& e) {
         EXPECT_EQ(e["tunnel_info_by_mac"]["0A1B2C3D4E60"], *tunnel_record);
         EXPECT_EQ(e["connections"]["primary"]["tunnel_info"], *tunnel_record);
       }},
      {"the tunnel records gone",
       [&] {
         std::lock_guard lock(r.mon->_tunnel_info->lock);
         r.mon->_tunnel_info->cache.clear();
       },
       [](const AdvJson& e) {
         EXPECT_EQ(e["tunnel_info_by_mac"], AdvJson::object());
         EXPECT_FALSE(e["connections"]["primary"].contains("tunnel_info"));
       }},
      {"no connection record", [&] { r.mon->_last_conn_info.store(nullptr); },
       [](const AdvJson& e) { EXPECT_TRUE(e["connections"].is_null()); }},
      {"a new identifier", [&] { r.mon->set_device_id("B2"); },
       [](const AdvJson& e) { EXPECT_EQ(e["bridge_device_id"], "B2"); }},
      {"another interval", [&] { r.mon->publish_interval = 2.0; },
       [](const AdvJson& e) { EXPECT_EQ(e["interval_seconds"].dump(), "2.0"); }},
  };
  double last_ts = 0;
  for (const Step& s : steps) {
    s.change();
    // Two seconds are enough for all steps, including the last, which raises the publish interval
    // to 2.0.
    r.tick(2);
    const std::size_t before = r.events.size();
    r.mon->_show_cache_statistics();
    ASSERT_EQ(r.events.size(), before + 1) << s.what;
    const AdvJson& e = r.events.back();
    EXPECT_EQ(e["device_count"], 0) << s.what;
    // The timestamp has to move on even when nothing else in the empty summary changed, so reusing
    // a kept summary must still renew it.
    EXPECT_GT(e["timestamp"].get<double>(), last_ts) << s.what;
    last_ts = e["timestamp"].get<double>();
    s.check(e);
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "at step: " << s.what;
  }
  // What the handler kept is its own: later passes did not change it.
  EXPECT_TRUE(r.events[0]["connections"].is_null());
  EXPECT_EQ(r.events[0]["bridge_device_id"], "B1");
}

TEST(AdvSummaryEvent, GateEmptySummariesAndSuppression) {
  Rig r(true);
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  r.mon->_show_cache_statistics();
  EXPECT_TRUE(r.events.empty());  // less than a second since construction
  // Exactly one second after construction the first summary becomes due.
  r.tick(1);
  r.mon->_show_cache_statistics();
  ASSERT_EQ(r.events.size(), 1u);
  // Comparing the first 60 characters of the text fixes the order of the keys, which a lookup by
  // name would not.
  EXPECT_EQ(r.events[0].dump().substr(0, 60), R"({"event_type":"ble_advertisement_summary","bridge_device_id")");
  // Compared as text, since 1.0 and 1 are equal as numbers but are written differently.
  EXPECT_EQ(r.events[0]["interval_seconds"].dump(), "1.0");
  EXPECT_EQ(r.events[0]["window_seconds"].dump(), "30.0");
  EXPECT_EQ(r.events[0]["device_count"], 0);
  EXPECT_TRUE(r.events[0]["connections"].is_null());
  EXPECT_EQ(r.events[0]["tunnel_info_by_mac"], AdvJson::object());
  EXPECT_EQ(r.console.back(), "BLE ADV Cache: Empty summary handed over for MQTT");

  // From here empty summaries are held back. The silence begins at the pass one second later, and
  // the lengths in the log lines count from that pass.
  r.mon->connection_healthy.store(false);
  r.tick(1);
  r.mon->_show_cache_statistics();
  r.tick(30);
  r.mon->_show_cache_statistics();
  r.tick(30);
  r.mon->_show_cache_statistics();
  // Still the one event from before: none of the three unhealthy passes sent anything.
  EXPECT_EQ(r.events.size(), 1u);
  EXPECT_TRUE(cap.contains("SUPPRESSING empty-summary publishes because connection_healthy=False (consecutive_errors=0"));
  EXPECT_TRUE(cap.contains("BLE ADV Cache [B1]: still SUPPRESSING empty-summary publishes (suppressed for 60.0s, "
                           "consecutive_errors=0)"));
  r.mon->connection_healthy.store(true);
  r.tick(1);
  r.mon->_show_cache_statistics();
  // 30 + 30 + 1 s after the silence began, the first healthy pass sends again and reports 61.0 s.
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_TRUE(cap.contains("connection_healthy recovered — resuming empty-summary publishes after 61.0s of suppression"));
  // Zero means that no suppression is going on; the next episode starts its own count.
  EXPECT_EQ(r.mon->_suppressed_publish_episode_start.load(), 0.0);
}

// The suppression's reminder and the lengths it tells run on the monotonic
// clock: a wall clock stepped 8 h either way neither hastens nor holds them.
TEST(AdvSummaryEvent, AWallClockStepNeitherHastensNorHoldsTheSuppressionReminder) {
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    Rig r(true);
    core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
    r.tick(1);
    r.mon->_show_cache_statistics();
    r.mon->connection_healthy.store(false);
    r.tick(1);
    r.mon->_show_cache_statistics();
    ASSERT_TRUE(cap.contains("SUPPRESSING empty-summary publishes because connection_healthy=False"));
    // The step falls between the first suppression line and the reminder. Measured in wall time,
    // +8 h would bring the reminder at once and -8 h would hold it back for hours.
    r.clock.set_time(r.clock.time() + step);
    r.tick(30);
    r.mon->_show_cache_statistics();
    EXPECT_FALSE(cap.contains("still SUPPRESSING")) << "reminded after 30 s";
    r.tick(30);
    r.mon->_show_cache_statistics();
    EXPECT_TRUE(cap.contains("BLE ADV Cache [B1]: still SUPPRESSING empty-summary publishes (suppressed for 60.0s, "
                             "consecutive_errors=0)"));
    r.mon->connection_healthy.store(true);
    r.tick(1);
    r.mon->_show_cache_statistics();
    EXPECT_TRUE(cap.contains("connection_healthy recovered — resuming empty-summary publishes after 61.0s of suppression"));
  }
}

TEST(AdvSummaryEvent, WindowStatisticsSamplesOnceAndCap) {
  Rig r(true);
  const double t0 = r.clock.time();
  std::vector<std::pair<double, int>> samples;
  // Seventy samples within about 0.7 s, six more than one event may carry for a device.
  for (int i = 0; i < 70; ++i) samples.emplace_back(t0 + i * 0.0101, -40 - i % 7);
  add_samples(r, "C12233445566", BADGE_MAC, samples);
  r.tick(1);
  r.mon->_show_cache_statistics();
  ASSERT_EQ(r.events.size(), 1u);
  const AdvJson& d = r.events[0]["devices"][0];
  // The count covers the whole window, while the list below is cut to 64 samples.
  EXPECT_EQ(d["count"], 70);
  EXPECT_EQ(d["samples"].size(), 64u);
  EXPECT_EQ(d["samples_dropped"], 6);
  // The six oldest samples are the ones dropped, so the list begins with sample 6. Its stamp is
  // rounded to three decimals.
  EXPECT_EQ(d["samples"][0][0].get<double>(), core::pytext::round(t0 + 6 * 0.0101, 3));
  // The last sample has i = 69, and 69 % 7 is 6, which gives -46.
  EXPECT_EQ(d["rssi_last"], -40 - 69 % 7);
  EXPECT_FALSE(d.contains("xq_payload"));
  add_samples(r, "C12233445566", BADGE_MAC, {{r.clock.time(), -33}});
  r.tick(1);
  r.mon->_show_cache_statistics();
  // This reference points into `events`, so it is used only before the next pass, which may make
  // the vector grow and move its elements.
  const AdvJson& d2 = r.events[1]["devices"][0];
  // Only the sample filed since the last event is listed; the 70 earlier ones were sent already.
  EXPECT_EQ(d2["samples"].size(), 1u);
  EXPECT_FALSE(d2.contains("samples_dropped"));
  r.tick(1);
  r.mon->_show_cache_statistics();
  // Without new samples the device is still listed, with an empty list, because its window is not
  // empty.
  EXPECT_TRUE(r.events[2]["devices"][0]["samples"].empty());
  // Ageing: everything leaves once older than the window, with its per-address state.
  {
    std::lock_guard lock(r.mon->mu_);
    r.mon->mac_to_identifier[BADGE_MAC] = "C12233445566";
    r.mon->_mac_last_fetch[BADGE_MAC] = 1;
  }
  // The newest sample is now 32 s old, past the 30 s window, so the entry goes and takes the
  // per-address maps with it. Otherwise those maps would keep growing with addresses that come and
  // go.
  r.tick(30);
  r.mon->_show_cache_statistics();
  EXPECT_TRUE(r.mon->adv_cache_snapshot().empty());
  EXPECT_TRUE(r.mon->mac_to_identifier.empty());
  EXPECT_TRUE(r.mon->_mac_last_fetch.empty());
  EXPECT_TRUE(r.mon->_sample_watermark.empty());
}

TEST(AdvSummaryEvent, StatisticsTickPrintsTheTableOnlyToTheConsole) {
  Rig r(true);
  // The sample is filed at 29 s and the table appears at 30 s, so it is well inside the window
  // when the table is printed.
  r.tick(29);
  add_samples(r, "C12233445566", BADGE_MAC, {{r.clock.time(), -50}, {r.clock.time(), -61}});
  r.tick(1);
  r.mon->_show_cache_statistics();
  const std::vector<std::string> want = {"",
                                         std::string(80, '='),
                                         "BLE ADV Cache Statistics [B1] - 1 device(s)",
                                         std::string(80, '='),
                                         "Device: XQ@C12233445566",
                                         "  Device ID: C12233445566",
                                         "  MAC Address: C1:22:33:44:55:66",
                                         "  Advertisements: 2",
                                         "  RSSI: min=-61dBm, max=-50dBm, mean=-55.5dBm",
                                         "  " + std::string(78, '-'),
                                         std::string(80, '='),
                                         "",
                                         "BLE ADV Cache: Summary handed over for MQTT"};
  // Comparing the whole console also proves that nothing was printed before the table. The mean is
  // (-50 - 61) / 2 = -55.5.
  EXPECT_EQ(r.console, want);
}

TEST(AdvSummaryEvent, ParsedRecordsOfUnlistedAddressesAreBoundedMend) {
  Rig r(true);
  // Dated 5 s ahead, so the badge is certain to be listed during both passes.
  add_samples(r, "C12233445566", BADGE_MAC, {{r.clock.time() + 5, -50}});
  {
    std::lock_guard lock(r.mon->mu_);
    auto info = std::make_shared<const devices::ParsedAdvertisement>();
    for (int i = 0; i < 8192; ++i) r.mon->mac_to_latest_info["P" + std::to_string(i)] = info;
    r.mon->mac_to_latest_info[BADGE_MAC] = info;
  }
  r.tick(1);
  r.mon->_show_cache_statistics();
  // 8192 records and that of the badge exceed the bound by one. All records of unlisted addresses
  // are then dropped, not just the excess, and only the badge's remains.
  EXPECT_EQ(r.mon->mac_to_latest_info.size(), 1u);
  EXPECT_TRUE(r.mon->mac_to_latest_info.count(BADGE_MAC));
  // At the bound nothing is dropped.
  {
    std::lock_guard lock(r.mon->mu_);
    auto info = std::make_shared<const devices::ParsedAdvertisement>();
    // With the badge's record this makes exactly 8192, which is still allowed.
    for (int i = 0; i < 8191; ++i) r.mon->mac_to_latest_info["P" + std::to_string(i)] = info;
  }
  r.tick(1);
  r.mon->_show_cache_statistics();
  EXPECT_EQ(r.mon->mac_to_latest_info.size(), 8192u);
}

// ---------------------------------------------------------------- periodic summary and other devices

TEST(AdvPeriodicSummary, TopDevicesStableOrderAndWindowReset) {
  Rig r;
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  {
    std::lock_guard lock(r.mon->mu_);
    // B and C tie at 9 and must keep their order. D has the fewest and falls out of the three
    // places.
    const std::pair<const char*, int> counts[] = {{"A", 5}, {"B", 9}, {"C", 9}, {"D", 2}};
    for (auto [mac, n] : counts) r.mon->counters.per_mac[mac] = n;
    r.mon->counters.total = 25;
    // A sum of -100 over two samples prints as -50.0dBm; addresses without samples print N/A.
    r.mon->rssi_map["B"] = {-100, 2};
    devices::ParsedAdvertisement info;
    // An empty name counts as none, so the line for C falls back on the short name.
    info.name = "";
    info.short_name = "Shorty";
    r.mon->mac_to_latest_info["C"] = std::make_shared<const devices::ParsedAdvertisement>(info);
  }
  r.tick(9.9);
  r.mon->_show_periodic_summary();
  // 9.9 s after construction the ten-second window is not over, and nothing is written.
  EXPECT_TRUE(cap.messages().empty());
  r.tick(0.1);
  r.mon->_show_periodic_summary();
  EXPECT_TRUE(cap.contains("BLE ADV Summary [B1]: 25 new ads (2.5/s), 25 total, 4 unique devices"));
  EXPECT_TRUE(cap.contains("BLE ADV Top: Unknown (B): 9 ads, RSSI: -50.0dBm | Shorty (C): 9 ads, RSSI: N/A | "
                           "Unknown (A): 5 ads, RSSI: N/A"));
  EXPECT_TRUE(cap.contains("BLE ADV Fetch [B1]: 0.0 fetch/s (0 this window), skipped cached=0 rssi=0 scanrsp=0 "
                           "(cumulative)"));
  // The counts and RSSI sums per address belong to one window and are cleared, while the total
  // goes on: 25 ads over 10 s gave the 2.5/s above.
  EXPECT_TRUE(r.mon->counters.per_mac.empty());
  EXPECT_TRUE(r.mon->rssi_map.empty());
  EXPECT_EQ(r.mon->counters.total, 25);
}

TEST(AdvOtherDevices, FramesCarryTheCurrentIdentifier) {
  Rig r;
  r.policy.open_window(60);
  r.mon->_observe_other("D1:00:00:00:00:01", -60, 0, "Phone", "", std::nullopt);
  // The identifier changes between observation and publishing, so the frame shows which of the two
  // moments it is taken from.
  r.mon->set_device_id("B2");
  r.mon->_publish_other_devices();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["event_type"], "ble_other_devices");
  EXPECT_EQ(r.events[0]["bridge_device_id"], "B2");
  r.mon->_publish_other_devices();  // not due again yet
  EXPECT_EQ(r.events.size(), 1u);
}

// ---------------------------------------------------------------- real modules

TEST(AdvRealPeers, V1ResponderRingPayloadsConnInfoAndStreamBetweenReplies) {
  core::FakeClock clock;
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake(bus);
  auto conn = std::make_shared<devices::DebugConnection>(fake.open());
  std::vector<AdvJson> events;
  AdvMonitorDeps deps;
  deps.clock = &clock;
  // No `io` is given, so the monitor reaches the fake device through its own bridge access instead
  // of a script.
  BridgeAdvertisementMonitor mon(conn, "B1", [&](const AdvJson& e) { events.push_back(e); }, nullptr, nullptr, true,
                                 deps);
  // An unstarted monitor has no handler installed, so the test connects the stream by hand.
  conn->set_stream_handler([&](const std::string& p) { mon._on_stream_packet(p); });
  fake.add_ring_entry({summary_bytes(BADGE_MAC, -50), name_ad(BADGE_NAME)});
  fake.add_ring_entry({summary_bytes("D1:00:00:00:00:09", -70), name_ad("Phone")});
  std::string slot(30, '\0');
  slot[0] = 1;
  slot[1] = 1;
  const std::string le("\x66\x55\x44\x33\x22\xC1", 6);
  // The address goes into the slot with its low byte first, starting at offset 2.
  slot.replace(2, 6, le);
  slot[8] = static_cast<char>(-48);
  slot[15] = 15;
  // The slot has room for 14 characters from offset 16, although the byte before them gives the
  // full length of 15.
  slot.replace(16, 14, BADGE_NAME.substr(0, 14));
  fake.set_slot(1, slot);
  // Queued before the read, so the packet arrives while ring replies are awaited and has to be
  // told apart from them. Unlike in stream_packet, the text starts with the count byte.
  fake.push_stream(std::string("\x01", 1) + "\x66\x55\x44\x33\x22\xC1" + std::string("\x01\x00\xC4\x25\x00\x00\x00", 7) +
                   std::string(1, static_cast<char>(name_ad(BADGE_NAME).size())) + name_ad(BADGE_NAME));

  EXPECT_TRUE(mon._read_advertisements());
  EXPECT_GE(mon.next_seq.load(), 2);
  clock.advance(1s);
  mon._show_cache_statistics();
  ASSERT_FALSE(events.empty());
  const AdvJson& e = events.back();
  ASSERT_EQ(e["device_count"], 1);
  EXPECT_EQ(e["devices"][0]["device_identifier"], "C12233445566");
  // At least one and not an exact number, because the ring entry and the stream packet both file a
  // sample for the same badge.
  EXPECT_GE(e["devices"][0]["count"].get<int>(), 1);
  EXPECT_TRUE(e["connections"]["primary"]["connected"].get<bool>());
  EXPECT_EQ(e["connections"]["primary"]["mac_address"], BADGE_MAC);
  EXPECT_FALSE(e["connections"]["secondary"]["connected"].get<bool>());
  EXPECT_GT(fake.streams_pushed(), 0u);
  // Unplugged: the read's error reaches the caller.
  fake.unplug();
  // After unplugging, the read must throw and not return false, which would look like a quiet
  // cycle.
  EXPECT_ANY_THROW(mon._read_advertisements());
}

TEST(AdvRealPeers, V2SubscriptionOnTheRingDeviceAndRefusedPayloads) {
  platform::hid::VirtualHidBus bus;
  testing::MgmtRingDevice ring(bus);
  // The client gets two handles on the same device path.
  auto client = std::make_unique<devices::MgmtHidClient>(bus.open(ring.path(), 240), bus.open(ring.path(), 240), 64,
                                                         "mgmt-hid-reader");
  core::FakeClock clock;
  devices::HidDebugFake fake(bus);
  auto io = std::make_shared<ScriptedIo>();
  io->on_payload = [&](std::int64_t) -> devices::AdvPayload {
    throw devices::MgmtHidStatusError(1, 0x21);  // the firmware lacks the operation
  };
  AdvMonitorDeps deps;
  deps.clock = &clock;
  deps.io = io;
  BridgeAdvertisementMonitor mon(std::make_shared<devices::DebugConnection>(fake.open()), "B1", {}, nullptr, nullptr,
                                 true, deps);
  mon.use_v2.store(true);
  // Put in place by hand, as the monitor is not started and would otherwise have no subscription
  // to read from.
  mon._v2_subscription.store(std::shared_ptr<devices::AdvSubscription>(client->subscribe_adv()));
  ring.add(20);
  std::int64_t seen = 0;
  // Entries arrive on another thread, so the loop polls. It ends as soon as 19 have been seen, or
  // after 400 rounds, which is about 2 s of waiting.
  for (int i = 0; i < 400 && seen < 19; ++i) {
    mon._read_advertisements_v2();
    seen = mon.total_advertisements();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(seen, 19);
  // A refused payload leaves no record behind, so no address gets throttled and the number of
  // attempts equals that of the summaries.
  EXPECT_EQ(io->payload_calls.load(), seen);
  // A refused payload operation is not a read error and must not push the monitor towards
  // recovery.
  EXPECT_EQ(mon.consecutive_errors.load(), 0);
  mon._v2_subscription.load()->close();
  EXPECT_FALSE(mon._read_advertisements_v2());  // closed: warning, false
}

TEST(AdvRealPeers, VirtualBridgeSlotsAndOneTunnelProbeThroughTheRealChannel) {
  VirtualBridgeRig rig;
  const std::string mac("\x0A\x1B\x2C\x3D\x4E\x5F", 6);
  auto badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = mac, .latency_ms = 0});
  rig.bridge->attach_badge(badge, 1);
  core::FakeClock clock;
  MgmtChannel ch({.backend = &rig.bus(), .clock = &clock});
  std::vector<AdvJson> events;
  AdvMonitorDeps deps;
  // The real bridge access over a channel on the virtual bus, so requests and replies pass through
  // the actual encoding.
  deps.io = make_default_adv_monitor_io(&ch);
  deps.clock = &clock;
  BridgeAdvertisementMonitor mon(std::make_shared<devices::DebugConnection>(rig.device()), "B1",
                                 [&](const AdvJson& e) { events.push_back(e); }, nullptr, nullptr, true, deps);
  mon.use_v2.store(true);

  const auto info = mon._read_bridge_conn_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)["primary"]["connected"].get<bool>());
  EXPECT_EQ((*info)["primary"]["mac_address"], "0A:1B:2C:3D:4E:5F");
  EXPECT_FALSE((*info)["secondary"]["connected"].get<bool>());

  mon._maybe_probe_tunnel_info();
  ASSERT_TRUE(eventually([&] { return mon._tunnel_info_snapshot().contains("0A1B2C3D4E5F"); }));
  // The probe stores its record just before its thread ends.
  ASSERT_TRUE(eventually([&] {
    mon._reap_probe_threads();
    return mon.probe_threads() == 0u;
  }));
  mon._maybe_probe_tunnel_info();  // the same badge again: no second probe
  EXPECT_EQ(mon.probe_threads(), 0u);
  const AdvJson rec = mon._tunnel_info_snapshot()["0A1B2C3D4E5F"];
  // The virtual badge reports none of these fields. The record still has all the keys, with null
  // values, so a reader can tell "not reported" from a missing key.
  for (const char* k : {"device_id", "fw_version", "hw_version", "fingerprint_templates", "battery_level",
                        "battery_voltage_mv", "pin_set", "api_version", "api_features"})
    EXPECT_TRUE(rec[k].is_null()) << k;
  EXPECT_EQ(rec["raw"], AdvJson::object());

  // The read above returned the record to the test only; storing it makes the publish pass include
  // it.
  mon._last_conn_info.store(info);
  clock.advance(1s);
  mon._show_cache_statistics();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["connections"]["primary"]["tunnel_info"], rec);
  EXPECT_EQ(events[0]["tunnel_info_by_mac"]["0A1B2C3D4E5F"], rec);
  // The event carries the tunnel record while the stored connection record stays as it was, so the
  // annotation is made on a copy.
  EXPECT_FALSE(mon._last_conn_info.load()->at("primary").contains("tunnel_info"));
}

// The virtual bridge has no USB-liveness keepalive: it answers "unknown op";
// one refusal line, no second try, and no disarm when the monitor stops.
TEST(AdvRealPeers, KeepaliveRefusedByTheBridgeIsLoggedOnceNeitherRetriedNorDisarmed) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  VirtualBridgeRig rig;
  core::FakeClock clock;
  MgmtChannel ch({.backend = &rig.bus(), .clock = &clock});
  AdvMonitorDeps deps;
  deps.io = make_default_adv_monitor_io(&ch);
  deps.clock = &clock;
  BridgeAdvertisementMonitor mon(std::make_shared<devices::DebugConnection>(rig.device()), "B1", {}, nullptr, nullptr,
                                 true, deps);
  mon.use_v2.store(true);
  // Set by hand, because the unstarted monitor has not opened a v2 device of its own.
  mon._v2_hid_device.store(rig.device());
  for (int i = 0; i < 3; ++i) mon._maybe_send_keepalive();
  // Three calls but one request: the refusal turns the keepalive off, and the later calls return
  // without sending.
  EXPECT_EQ(rig.requests_of(static_cast<std::uint8_t>(OP_KEEPALIVE)), 1u);
  EXPECT_FALSE(mon.keepalive_enabled.load());
  int refusals = 0;
  for (const auto& m : cap.messages())
    refusals += m.find("bridge did not accept the USB-liveness keepalive (status=0x01)") != std::string::npos;
  EXPECT_EQ(refusals, 1);
  // A refused operation shows that the bridge is alive, so it must not be taken for a disconnect.
  EXPECT_FALSE(mon._hid_disconnect_pending.load());
  mon.stop();
  // The count is still 1 after the stop: what was never armed gets no disarm request.
  EXPECT_EQ(rig.requests_of(static_cast<std::uint8_t>(OP_KEEPALIVE)), 1u);  // no disarm either
  EXPECT_FALSE(cap.contains("disarmed USB-liveness keepalive on stop"));
  ch.shutdown();
}

// python3 as the oracle of the stamps' rounding and the table's one-decimal means.
std::string python(const std::string& code) {
  std::string out;
  // The code is passed to the shell in single quotes, so it must not contain one itself.
  FILE* p = popen(("python3 -c '" + code + "'").c_str(), "r");
  // A missing interpreter also ends in an empty string, as nothing is written to the pipe; the
  // caller skips the test on that.
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(AdvSummaryEvent, StampsAndMeansMatchPython) {
  Rig r(true);
  const double base = 1700000000.0;
  r.clock.set_time(base + 5);
  // Five of the six offsets have a 5 in the fourth decimal, where rounding to three depends on the
  // exact binary value. Simple scaling and rounding could differ from Python there.
  const std::vector<double> offsets = {10.0005, 10.0015, 10.1235, 10.9995, 11.2345, 12.5};
  std::vector<std::pair<double, int>> samples;
  // The RSSI values run from -41 to -56 in steps of 3, the same list the Python mean uses below.
  for (std::size_t i = 0; i < offsets.size(); ++i) samples.emplace_back(base + offsets[i], -41 - static_cast<int>(i) * 3);
  add_samples(r, "C12233445566", BADGE_MAC, samples);
  // Brings the console table due while the samples, stamped 10 s and more after the base, are
  // still inside the window that now starts at base + 5.
  r.tick(30);
  r.mon->_show_cache_statistics();
  ASSERT_EQ(r.events.size(), 1u);
  std::string mine;
  for (const auto& smp : r.events[0]["devices"][0]["samples"]) mine += core::pytext::repr_float(smp[0].get<double>()) + "\n";
  std::string code = "offs=[10.0005,10.0015,10.1235,10.9995,11.2345,12.5]\nfor o in offs: print(repr(round(1700000000.0+o, 3)))";
  const std::string want = python(code);
  if (want.empty()) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(mine, want);
  const std::string mean_line = r.console.at(8);
  // The sum is -291, over six samples -48.5. Cutting to five characters removes the line break
  // that Python prints.
  EXPECT_EQ(mean_line, "  RSSI: min=-56dBm, max=-41dBm, mean=" +
                           python("print(\"%.1f\" % (sum([-41,-44,-47,-50,-53,-56])/6))").substr(0, 5) + "dBm");
}

}  // namespace
}  // namespace talvenor::bridge
