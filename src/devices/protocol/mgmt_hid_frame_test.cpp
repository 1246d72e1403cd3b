/*
 * Checks the management HID frame codec byte by byte against hand-written hex, with no device or
 * I/O involved. The packet tests encode requests, split payloads into report-sized chunks and
 * decode packets back into owning frames; the later tests feed reply payloads to the parsers and
 * compare whole result structs. Most tests walk a table of cases, and the case name or input is
 * printed on failure. Refusals are checked by exception type, and often by exact text, so
 * rewording an error message breaks tests here. Two behaviours recur and must not be mixed up:
 * some integers are range-checked and throw, others are silently masked to their field width.
 */
#include "devices/protocol/mgmt_hid_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/fixtures/hex_bytes.h"

namespace talvenor::devices {
namespace {

std::string H(std::string_view hex) { return testing::hex_bytes(hex); }

// The count constructor keeps the NUL bytes; building the string from a literal would stop at the
// first one.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// E is named by the caller and F is deduced. The result is the message of the caught E, and the
// two fallback texts make a wrong exception type or a missing throw show up as a plain string
// mismatch in EXPECT_EQ.
template <typename E, typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // This handler has to come before the std::exception one, which would otherwise catch E as
    // well.
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

// ---------------------------------------------------------------------------
// Packet layer
// ---------------------------------------------------------------------------

TEST(MgmtHidFrameConstants, DerivedSizesFollowTheReportSizes) {
  // Both maxima are a report size less the 8-byte header: 64 - 8 = 56 for requests and 240 - 8 =
  // 232 for replies.
  EXPECT_EQ(REQ_PAYLOAD_MAX, 56u);
  EXPECT_EQ(RESP_PAYLOAD_MAX, 232u);
  EXPECT_EQ(status_name(STATUS_SEQ_MISMATCH), "SEQ_MISMATCH");
  EXPECT_EQ(status_name(0xFF), "INTERNAL");
  EXPECT_FALSE(status_name(8).has_value());
  // The code is looked up at its full width. Reduced to a byte, -1 would become 0xFF and wrongly
  // give INTERNAL.
  EXPECT_FALSE(status_name(-1).has_value());
}

TEST(MgmtHidFrameEncode, PacketsMatchTheWireLayout) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
  };
  const std::string chunk56(56, 'x');
  const std::string chunk44(44, 'y');
  // Header bytes in order: instruction, session, sequence, flags, a big-endian 16-bit length,
  // status, op. Flags are 01 for first, 02 for last and 03 for both. An init packet carries the
  // length of the whole payload, so 100 gives 00 64 beside a 56-byte chunk, while a continuation
  // carries the length of its own chunk, so 44 gives 00 2C. What the chunk does not fill is zero
  // up to the report size.
  const std::vector<Case> cases = {
      {"req_init one packet", [] { return encode_req_init(1, OP_ECHO, "abc"); },
       H("82 01 00 03 00 03 00 01 61 62 63") + zeros(53)},
      {"req_init empty payload", [] { return encode_req_init(6, OP_STATUS); },
       H("82 06 00 03 00 00 00 40") + zeros(56)},
      {"req_init full report", [&] { return encode_req_init(1, 0xFF, chunk56); },
       H("82 01 00 03 00 38 00 FF") + chunk56},
      {"multichunk first of several",
       [&] { return encode_req_init_multichunk(2, 0x20, 100, chunk56, false); },
       H("82 02 00 01 00 64 00 20") + chunk56},
      {"multichunk whole payload",
       [] { return encode_req_init_multichunk(2, 0x20, 3, "abc", true); },
       H("82 02 00 03 00 03 00 20 61 62 63") + zeros(53)},
      {"multichunk total_len not compared with the chunk",
       [] { return encode_req_init_multichunk(3, 1, 65535, "", false); },
       H("82 03 00 01 FF FF 00 01") + zeros(56)},
      {"req_cont last", [&] { return encode_req_cont(2, 1, chunk44, true); },
       H("83 02 01 02 00 2C 00 00") + chunk44 + zeros(12)},
      {"req_cont not last", [] { return encode_req_cont(2, 255, "z", false); },
       H("83 02 FF 00 00 01 00 00 7A") + zeros(55)},
      {"fetch", [] { return encode_fetch(3, 2); }, H("86 03 02 00 00 00 00 00") + zeros(56)},
      {"req_init 128-byte report",
       [] { return encode_req_init(1, OP_ECHO, std::string(120, 'q'), 128); },
       H("82 01 00 03 00 78 00 01") + std::string(120, 'q')},
      {"fetch 9-byte report", [] { return encode_fetch(1, 0, 9); },
       H("86 01 00 00 00 00 00 00 00")},
  };
  for (const auto& c : cases) {
    // Comparing hex text keeps a failure readable, since the packets are full of NUL and other
    // unprintable bytes, and still catches a wrong length.
    EXPECT_EQ(core::hex_encode(c.encode()), core::hex_encode(c.expected)) << c.name;
  }
}

TEST(MgmtHidFrameEncode, SpanFormsWriteTheSameBytesAsTheStringForms) {
  std::array<std::uint8_t, 64> report;
  report.fill(0xEE);  // stale bytes must all be overwritten
  encode_req_init_to(report, 1, OP_ECHO, "abc");
  // The explicit size matters: the report has zero bytes in its header, where a C-string
  // conversion would stop.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data()), report.size()),
            encode_req_init(1, OP_ECHO, "abc"));
  report.fill(0xEE);
  encode_fetch_to(report, 4, 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data()), report.size()),
            encode_fetch(4, 9));
  report.fill(0xEE);
  encode_req_cont_to(report, 5, 3, "hi", true);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(report.data()), report.size()),
            encode_req_cont(5, 3, "hi", true));
}

TEST(MgmtHidFrameEncode, RefusalsCarryTheirTextsAndLeaveTheReportUntouched) {
  const std::string p57(57, 'a');
  struct Case {
    const char* name;
    std::function<void(std::span<std::uint8_t>)> encode;
    std::string text;
  };
  // The sid 9 row passes a chunk that is also too long, which fixes the order of the checks: the
  // session error wins. The init encoder's text ends in "1..6" while the other encoders' texts do
  // not, so the wordings are not interchangeable.
  const std::vector<Case> cases = {
      {"req_init sid 0", [](auto r) { encode_req_init_to(r, 0, 1); }, "sid 0 out of range 1..6"},
      {"req_init sid 7", [](auto r) { encode_req_init_to(r, 7, 1); }, "sid 7 out of range 1..6"},
      {"req_init sid -1", [](auto r) { encode_req_init_to(r, -1, 1); },
       "sid -1 out of range 1..6"},
      {"multichunk sid 7",
       [](auto r) { encode_req_init_multichunk_to(r, 7, 1, 0, "", true); },
       "sid 7 out of range"},
      {"req_cont sid 0", [](auto r) { encode_req_cont_to(r, 0, 1, "", true); },
       "sid 0 out of range"},
      {"fetch sid 7", [](auto r) { encode_fetch_to(r, 7, 1); }, "sid 7 out of range"},
      {"sid checked before payload", [&](auto r) { encode_req_init_to(r, 9, 1, p57); },
       "sid 9 out of range 1..6"},
      {"req_init payload 57", [&](auto r) { encode_req_init_to(r, 1, 1, p57); },
       "payload 57 > 56 (out_report_size=64)"},
      {"multichunk chunk 57",
       [&](auto r) { encode_req_init_multichunk_to(r, 1, 1, 100, p57, false); },
       "first chunk 57 > 56"},
      {"req_cont chunk 57", [&](auto r) { encode_req_cont_to(r, 1, 1, p57, false); },
       "chunk 57 > 56"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 64> report;
    report.fill(0xEE);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { c.encode(report); }), c.text) << c.name;
    // All 64 filler bytes must survive, so an encoder has to finish its checks before its first
    // write; a caller's buffer never holds half a packet after a refusal.
    EXPECT_EQ(std::count(report.begin(), report.end(), 0xEE), 64) << c.name;
  }
}

TEST(MgmtHidFrameEncode, FieldsThatDoNotFitAreRefusedNotWrapped) {
  // These throw std::out_of_range, which is a sibling of std::invalid_argument and not derived
  // from it. A caller that catches just one of the two misses the other kind of refusal.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"op 256", [] { encode_req_init(1, 256); }},
      {"op -1", [] { encode_req_init(1, -1); }},
      {"multichunk op 0x1FF", [] { encode_req_init_multichunk(1, 0x1FF, 10, "", false); }},
      {"total_len 65536", [] { encode_req_init_multichunk(1, 1, 65536, "", false); }},
      {"total_len -1", [] { encode_req_init_multichunk(1, 1, -1, "", false); }},
      {"req_cont seq 256", [] { encode_req_cont(1, 256, "", true); }},
      {"fetch seq 256", [] { encode_fetch(1, 256); }},
      {"fetch seq -1", [] { encode_fetch(1, -1); }},
      {"chunk over 65535 bytes", [] {
         // The report size is 70000 + 8, so the chunk does fit the report and the refusal can come
         // only from the 16-bit length field.
         encode_req_cont(1, 1, std::string(70000, 'a'), true, 70008);
       }},
  };
  for (const auto& [name, f] : cases) {
    EXPECT_THROW(f(), std::out_of_range) << name;
  }
}

TEST(MgmtHidFrameEncode, ReportSizesOfTheHeaderOrLessAreRefused) {
  // A report of 8 bytes would hold a header and no payload, so fragmenting could never advance.
  // The smallest usable size is 9, which carries one byte per packet.
  for (std::int64_t size : {-1, 0, 7, 8}) {
    EXPECT_THROW(encode_req_init(1, 1, "", size), std::invalid_argument) << size;
    EXPECT_THROW(encode_fetch(1, 1, size), std::invalid_argument) << size;
    // The result is not iterated here, so the size has to be checked in the call itself and not
    // when the first chunk is fetched.
    EXPECT_THROW(fragment_payload("abc", size), std::invalid_argument) << size;
  }
  EXPECT_EQ(error_text<std::invalid_argument>([] { encode_req_cont(1, 1, "", true, 8); }),
            "out_report_size 8 must exceed the 8-byte header");
  // The session check still comes first.
  EXPECT_EQ(error_text<std::invalid_argument>([] { encode_fetch(0, 1, 8); }),
            "sid 0 out of range");
}

TEST(MgmtHidFrameFragment, ChunksCoverThePayloadWithTheLastMarked) {
  std::string payload;
  // The cast wraps after 255, so the payload covers every byte value, NUL included, and then
  // starts again.
  for (int i = 0; i < 300; ++i) payload.push_back(static_cast<char>(i));
  struct Case {
    std::size_t n;
    std::int64_t report;
    std::vector<std::size_t> sizes;
  };
  // An empty payload still gives one empty chunk, so there is a packet to carry the last mark. An
  // exact multiple gets no empty chunk at the end: 112 bytes make 56 + 56, and 113 make 56 + 56 +
  // 1. A 9-byte report sends 3 bytes one at a time.
  const std::vector<Case> cases = {
      {0, 64, {0}},       {1, 64, {1}},           {56, 64, {56}},
      {57, 64, {56, 1}},  {112, 64, {56, 56}},    {113, 64, {56, 56, 1}},
      {240, 128, {120, 120}}, {3, 9, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    const std::string_view p = std::string_view(payload).substr(0, c.n);
    const auto chunks = fragment_payload(p, c.report).to_vector();
    // This has to be an ASSERT, because the loop below uses the index of chunks on c.sizes as
    // well.
    ASSERT_EQ(chunks.size(), c.sizes.size()) << c.n;
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].chunk.size(), c.sizes[i]) << c.n << " chunk " << i;
      EXPECT_EQ(chunks[i].is_last, i + 1 == chunks.size()) << c.n << " chunk " << i;
      joined += chunks[i].chunk;
    }
    EXPECT_EQ(joined, p) << c.n;
  }
}

TEST(MgmtHidFrameDecode, HeaderFieldsAndPayloadBounds) {
  // The packet is a temporary that is gone after this statement, yet the payload is read further
  // down, so a frame must hold its own bytes and not a view of the packet. The zeros fill the
  // report to 8 + 5 + 227 = 240 bytes and must not reach the payload.
  const auto hello = decode(H("84 01 00 03 00 05 00 01") + "hello" + zeros(227));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ins, INS_V2_RESP_INIT);
  EXPECT_EQ(hello->sid, 1);
  EXPECT_EQ(hello->seq, 0);
  EXPECT_EQ(hello->flags, 3);
  EXPECT_TRUE(hello->is_first());
  EXPECT_TRUE(hello->is_last());
  EXPECT_FALSE(hello->is_push());
  EXPECT_EQ(hello->total_len, 5);
  EXPECT_EQ(hello->status, 0);
  EXPECT_EQ(hello->op, 1);
  EXPECT_EQ(hello->payload, "hello");

  struct Case {
    const char* name;
    std::string packet;
    std::uint16_t total_len;
    std::size_t payload_size;
  };
  // The payload size is the smaller of total_len and the bytes after the header. With total_len
  // 256 and 232 bytes present it is 232; with total_len 0 the trailing "junk" is dropped. A packet
  // shorter than its total_len is therefore not an error, as the rest may come in continuation
  // packets.
  const std::vector<Case> cases = {
      {"total_len beyond an IN report", H("85 02 01 00 01 00 05 11") + std::string(232, 'p'),
       256, 232},
      {"REQ_INIT larger than its 64-byte report", H("82 01 00 01 00 64 00 20") + std::string(56, 'p'),
       100, 56},
      {"total_len 0 ignores what follows", H("89 00 00 08 00 00 FF 40") + "junk", 0, 0},
      {"header only", H("88 00 00 03 00 10 00 40"), 16, 0},
      {"payload beyond the inline buffer", H("82 01 00 03 01 2C 00 01") + std::string(300, 'p'),
       300, 300},
  };
  for (const auto& c : cases) {
    const auto f = decode(c.packet);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->total_len, c.total_len) << c.name;
    EXPECT_EQ(f->payload.size(), c.payload_size) << c.name;
    EXPECT_EQ(f->payload, std::string_view(c.packet).substr(HDR_SIZE, c.payload_size)) << c.name;
  }
  const auto push = decode(H("89 00 00 08 00 00 FF 40"));
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->is_push());
  // The flags byte is 08 here, so neither the first nor the last bit is set.
  EXPECT_FALSE(push->is_first());
  EXPECT_EQ(push->status, 0xFF);
}

TEST(MgmtHidFrameDecode, NonVersion2PacketsGiveNothing) {
  // The refusals are packets shorter than the 8-byte header and instruction bytes outside the
  // accepted range, with 81 and 8A sitting just beyond its two ends.
  const std::vector<std::string> refused = {
      "", H("84"), H("84 01 00 03 00 00 00"), H("81 01 00 03 00 00 00 01"),
      H("8A 01 00 03 00 00 00 01"), H("00 01 00 03 00 00 00 01"), H("FF FF FF FF FF FF FF FF")};
  for (const auto& p : refused) EXPECT_FALSE(decode(p)) << core::hex_encode(p);
  for (std::uint8_t ins = INS_V2_REQ_INIT; ins <= INS_V2_PUSH; ++ins) {
    // The remaining header bytes are zero, session 0 included, so decoding judges the length and
    // the instruction and leaves the other fields to its caller. The int conversion makes the
    // failure message print a number instead of a character.
    EXPECT_TRUE(decode(std::string(1, static_cast<char>(ins)) + zeros(7))) << int{ins};
  }
}

TEST(MgmtHidFrameDecode, RoundTripsEveryEncoderAndSurvivesCopies) {
  // A fixed seed gives the same packets on every run, so a failure can be repeated.
  std::mt19937 rng(12);
  for (int i = 0; i < 200; ++i) {
    const int sid = 1 + static_cast<int>(rng() % 6);
    const int op = static_cast<int>(rng() % 256);
    // The remainder gives lengths 0 to 56, both limits of a default report included.
    std::string payload(rng() % 57, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng());
    const auto f = decode(encode_req_init(sid, op, payload));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sid, sid);
    EXPECT_EQ(f->op, op);
    EXPECT_EQ(f->payload, payload);
    V2Frame copy = *f;
    // The frame is copied and then moved so that a payload still tied to the storage of an earlier
    // object would show up as wrong bytes.
    V2Frame moved = std::move(copy);
    EXPECT_EQ(moved.payload, payload);
  }
  // A heap-held payload survives copy and move too.
  const auto big = decode(H("82 01 00 03 01 2C 00 01") + std::string(300, 'b'));
  ASSERT_TRUE(big);
  V2Frame copy = *big;
  V2Frame moved = std::move(copy);
  EXPECT_EQ(moved.payload, std::string(300, 'b'));
  // The original must be unchanged after its copy has been moved from, which rules out storage
  // shared between the two.
  EXPECT_EQ(big->payload, std::string(300, 'b'));
  // Move-assigns a short payload from a temporary over a frame that holds 300 bytes. The frame
  // must drop its old storage and must not go on referring to the temporary's.
  moved = *decode(H("84 01 00 03 00 02 00 01 6F 6B"));
  EXPECT_EQ(moved.payload, "ok");
}

// ---------------------------------------------------------------------------
// Advertisement ring and bandwidth test
// ---------------------------------------------------------------------------

TEST(MgmtHidFrameAdv, InfoReply) {
  // The fields are little-endian, unlike the packet header: widths 4, 4, 2, 4 and 4 make 18 bytes,
  // and 03 01 reads as 0x0103. The two FF bytes after them are ignored, while 17 bytes are too
  // few.
  const auto info = parse_adv_info(H("01 00 00 00 02 00 00 00 03 01 04 00 00 00 05 00 00 80 FF FF"));
  EXPECT_EQ(info, (AdvInfoResult{1, 2, 0x0103, 4, 0x80000005u}));
  EXPECT_EQ(error_text<std::invalid_argument>([] { parse_adv_info(zeros(17)); }),
            "ADV_INFO response too short: 17");
}

TEST(MgmtHidFrameAdv, ReadRequest) {
  // The cursor is four little-endian bytes, so 258 gives 02 01 00 00. The count keeps its low
  // byte: 300 is 0x12C and is sent as 2C. A cursor out of range throws instead, as the checks
  // below show.
  EXPECT_EQ(encode_adv_read_request(258, 300), H("02 01 00 00 2C"));
  EXPECT_EQ(encode_adv_read_request(5), H("05 00 00 00 00"));
  EXPECT_EQ(encode_adv_read_request(0xFFFFFFFF, -1), H("FF FF FF FF FF"));
  EXPECT_THROW(encode_adv_read_request(0x100000000), std::out_of_range);
  EXPECT_THROW(encode_adv_read_request(-1), std::out_of_range);
}

TEST(MgmtHidFrameAdv, SummaryFields) {
  struct Case {
    std::uint8_t rssi_byte;
    int rssi;
  };
  for (const auto& c : std::vector<Case>{{0x80, -128}, {0x7F, 127}, {0xC4, -60}, {0xFF, -1}, {0, 0}}) {
    std::string raw = H("C1 C2 C3 C4 C5 C6 01 02 00 25 01 02 03");
    // Offset 8 follows the six address bytes, the address type and the advertisement type. The
    // byte is read as signed, so 0xC4 is 196 - 256 = -60.
    raw[8] = static_cast<char>(c.rssi_byte);
    const auto s = AdvSummary::decode(raw);
    EXPECT_EQ(s.rssi, c.rssi) << int{c.rssi_byte};
    EXPECT_EQ(s.addr, H("C1 C2 C3 C4 C5 C6"));
    EXPECT_EQ(s.addr_type, 1);
    EXPECT_EQ(s.adv_type, 2);
    EXPECT_EQ(s.ch_index, 37);
    // The time delta is 24 bits, little-endian: 01 02 03 is 1 + 2 * 256 + 3 * 65536 = 197121.
    EXPECT_EQ(s.ts_delta_ms, 197121u);
  }
  EXPECT_EQ(error_text<std::invalid_argument>([] { AdvSummary::decode(zeros(12)); }),
            "adv summary must be 13 bytes, got 12");
  // A summary must be exactly 13 bytes, so a longer input is refused too, where the info reply
  // tolerates extra bytes.
  EXPECT_THROW(AdvSummary::decode(zeros(14)), std::invalid_argument);
}

TEST(MgmtHidFrameAdv, ReadReply) {
  // A 12-byte header is followed by n summaries of 13 bytes and then a 4-byte base timestamp, so
  // the timestamp's offset depends on n: here 12 + 13 = 25. The last byte, 99, lies past it and is
  // ignored.
  const auto r = parse_adv_read(
      H("0A 00 00 00 0C 00 00 00 01 0D 01 00 C1 C2 C3 C4 C5 C6 01 00 C4 25 10 00 00 E8 03 00 00"
        " 99"));
  EXPECT_EQ(r.next_cursor, 10u);
  EXPECT_EQ(r.head_seq, 12u);
  EXPECT_EQ(r.n_entries, 1);
  EXPECT_EQ(r.summary_size, 13);
  EXPECT_TRUE(r.missed());
  EXPECT_EQ(r.base_ts, 1000u);
  ASSERT_EQ(r.summaries.size(), 1u);
  EXPECT_EQ(r.summaries[0],
            (AdvSummary{H("C1 C2 C3 C4 C5 C6"), 1, 0, -60, 37, 16}));

  // Only bit 0 of the flags byte means missed: 02 leaves it clear and 03 sets it.
  EXPECT_FALSE(parse_adv_read(H("00000000 00000000 00 0D 02 00 00000000")).missed());
  EXPECT_TRUE(parse_adv_read(H("00000000 00000000 00 0D 03 00 00000000")).missed());

  struct Case {
    std::string payload;
    std::string text;
  };
  // A reply needs 12 + 13n + 4 bytes. With n = 2 that is 42, so 41 is refused, and even n = 0
  // needs 16 because the timestamp is still sent. A summary size other than 13 is refused even
  // when there are no entries.
  const std::vector<Case> cases = {
      {zeros(11), "ADV_READ response too short: 11"},
      {H("00000000 00000000 00 0D 00 00"), "ADV_READ payload truncated: n=0 bytes=12"},
      {H("00000000 00000000 00 0E 00 00 00000000"), "unexpected summary_size 14"},
      {H("00000000 00000000 02 0D 00 00") + zeros(13 * 2 + 3),
       "ADV_READ payload truncated: n=2 bytes=41"},
      {H("00000000 00000000 FF 0D 00 00") + zeros(100), "ADV_READ payload truncated: n=255 bytes=112"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<std::invalid_argument>([&] { parse_adv_read(c.payload); }), c.text);
  }
}

TEST(MgmtHidFrameBwFill, RequestAndPattern) {
  // Both arguments are masked, not checked, and the length is big-endian, unlike the advertisement
  // cursor: 0x10203 keeps 0x0203 and is sent as 02 03.
  EXPECT_EQ(encode_bw_fill_request(0x1FF, 0x10203), H("FF 02 03"));
  EXPECT_EQ(encode_bw_fill_request(7, 512), H("07 02 00"));
  EXPECT_EQ(encode_bw_fill_request(-1, -1), H("FF FF FF"));
  EXPECT_EQ(encode_bw_fill_request(), H("00 00 00"));

  // Byte i is ((seed + i) mod 256) XOR 0xA5. From seed 0 that gives A5, A4, A7, A6; from seed 0xFF
  // the sum wraps after one byte, giving 5A and then A5. The seed is masked to a byte, so -1 and
  // 0x1FF behave as 0xFF.
  EXPECT_EQ(bw_fill_expected(0, 4), H("A5 A4 A7 A6"));
  EXPECT_EQ(bw_fill_expected(0x5A, 2), H("FF FE"));
  EXPECT_EQ(bw_fill_expected(0xFF, 3), H("5A A5 A4"));
  EXPECT_EQ(bw_fill_expected(-1, 2), H("5A A5"));
  EXPECT_EQ(bw_fill_expected(0x1FF, 2), H("5A A5"));
  EXPECT_EQ(bw_fill_expected(0, 0), "");
  EXPECT_EQ(bw_fill_expected(0, -5), "");
  const std::string long_fill = bw_fill_expected(3, 1020);
  ASSERT_EQ(long_fill.size(), 1020u);
  for (std::size_t i = 0; i < long_fill.size(); ++i) {
    // The cast is needed because char may be signed and would then compare as negative. The length
    // of 1020 takes the pattern through several wraps, the first at i = 253.
    ASSERT_EQ(static_cast<std::uint8_t>(long_fill[i]), ((3 + i) % 256) ^ 0xA5) << i;
  }
}

// ---------------------------------------------------------------------------
// Badge tunnel
// ---------------------------------------------------------------------------

TEST(MgmtHidFrameTunnel, ForwardRequests) {
  // The layout is a little-endian route, six MAC bytes, a little-endian blob length and the blob,
  // so the blob starts at offset 10. Without a MAC its six bytes are zero.
  EXPECT_EQ(encode_tunnel_forward_request(0x100, H("01 02")),
            H("00 01 00 00 00 00 00 00 02 00 01 02"));
  EXPECT_EQ(encode_tunnel_forward_request(ROUTE_BY_MAC, H("00 07 00 00"), H("C1 C2 C3 C4 C5 C6")),
            H("00 03 C1 C2 C3 C4 C5 C6 04 00 00 07 00 00"));
  EXPECT_EQ(encode_tunnel_forward_request(0x100, ""), H("00 01 00 00 00 00 00 00 00 00"));
  // The sub-protocol request travels as the blob: its 4 bytes become the length 04 00, followed by
  // the op, a little-endian sequence number and a zero byte.
  EXPECT_EQ(encode_tunnel_forward_request(0x100, encode_tunnel_sub_request(TUNNEL_OP_PING, 7)),
            H("00 01 00 00 00 00 00 00 04 00 00 07 00 00"));
  // 65535 is the largest blob the 16-bit length can describe; one byte more is refused at the end
  // of this test.
  const std::string big(65535, 'b');
  EXPECT_EQ(encode_tunnel_forward_request(0xFFFF, big).substr(0, 10),
            H("FF FF 00 00 00 00 00 00 FF FF"));

  EXPECT_EQ(error_text<std::invalid_argument>(
                [] { encode_tunnel_forward_request(0x100, "", H("01 02 03 04 05")); }),
            "mac must be 6 bytes, got 5");
  // A MAC passed as an empty view counts as given and is refused. Zeros are sent only when the
  // argument is left out.
  EXPECT_EQ(error_text<std::invalid_argument>(
                [] { encode_tunnel_forward_request(0x100, "", std::string_view()); }),
            "mac must be 6 bytes, got 0");
  EXPECT_THROW(encode_tunnel_forward_request(0x10000, ""), std::out_of_range);
  EXPECT_THROW(encode_tunnel_forward_request(-1, ""), std::out_of_range);
  EXPECT_THROW(encode_tunnel_forward_request(0x100, std::string(65536, 'b')), std::out_of_range);
}

TEST(MgmtHidFrameTunnel, ForwardReplies) {
  const auto pending = parse_tunnel_forward_response(H("06 00 00"));
  EXPECT_EQ(pending.status, TUNNEL_PENDING);
  EXPECT_EQ(pending.blob, "");
  EXPECT_FALSE(pending.ok());
  EXPECT_EQ(pending.status_name(), "PENDING");

  // The length field says 5 and seven bytes follow, so the last two are left out of the blob.
  // Fewer bytes than announced is an error.
  const auto ok = parse_tunnel_forward_response(H("00 05 00 01 02 03 04 05 06 07"));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.blob, H("01 02 03 04 05"));
  EXPECT_EQ(ok.status_name(), "OK");

  // An unknown status is kept and shown by number instead of being refused, so a code without a
  // name still reaches the caller.
  const auto odd = parse_tunnel_forward_response(H("09 00 00"));
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.status_name(), "?(9)");
  EXPECT_EQ(parse_tunnel_forward_response(H("FF 00 00")).status_name(), "?(255)");

  EXPECT_EQ(error_text<std::invalid_argument>([] { parse_tunnel_forward_response(H("00 00")); }),
            "TUNNEL_FORWARD response too short: 2");
  EXPECT_EQ(error_text<std::invalid_argument>(
                [] { parse_tunnel_forward_response(H("00 05 00 01 02 03 04")); }),
            "TUNNEL_FORWARD blob truncated: 5");
  EXPECT_EQ(error_text<std::invalid_argument>(
                [] { parse_tunnel_forward_response(H("00 FF FF")); }),
            "TUNNEL_FORWARD blob truncated: 65535");
}

TEST(MgmtHidFrameTunnel, SubProtocol) {
  // The sequence number is masked to 16 bits, so 0x12345 is sent as 45 23, while an op that does
  // not fit a byte throws.
  EXPECT_EQ(encode_tunnel_sub_request(1, 0x12345), H("01 45 23 00"));
  EXPECT_EQ(encode_tunnel_sub_request(0, 7), H("00 07 00 00"));
  EXPECT_EQ(encode_tunnel_sub_request(TUNNEL_OP_FILL, -1, H("05 01 00")), H("03 FF FF 00 05 01 00"));
  EXPECT_THROW(encode_tunnel_sub_request(256, 1), std::out_of_range);
  EXPECT_THROW(encode_tunnel_sub_request(-1, 1), std::out_of_range);

  // A sub-response has no length field: after the op, the little-endian sequence number and the
  // status, everything up to the end is payload.
  const auto keepalive = parse_tunnel_sub_response(H("04 02 01 05 01"));
  EXPECT_EQ(keepalive, (TunnelSubResult{4, 0x0102, TUNNEL_SUB_STATUS_PROCESSING, H("01")}));
  EXPECT_FALSE(keepalive.ok());
  EXPECT_EQ(keepalive.status_name(), "PROCESSING");

  const auto bare = parse_tunnel_sub_response(H("00 07 00 00"));
  EXPECT_TRUE(bare.ok());
  EXPECT_EQ(bare.payload, "");
  EXPECT_EQ(parse_tunnel_sub_response(H("00 07 00 06")).status_name(), "?(6)");
  EXPECT_EQ(error_text<std::invalid_argument>([] { parse_tunnel_sub_response(H("00 07 00")); }),
            "tunnel sub-response too short: 3");
}

// ---------------------------------------------------------------------------
// Routes, slots and session status
// ---------------------------------------------------------------------------

// One route record; `tail` is the 8-byte capability tail or empty.
std::string route_record(std::uint8_t slot, std::string_view name, std::string_view tail,
                         std::uint8_t rssi = 0xC5) {
  std::string r;
  r.push_back(static_cast<char>(slot));
  r += H("A1 A2 A3 A4 A5 A6");
  r += H("01 07 01");
  r.push_back(static_cast<char>(rssi));
  // The length is a single byte, so this helper suits names of up to 255 bytes. It completes a
  // 12-byte fixed part, which the truncation cases rely on.
  r.push_back(static_cast<char>(name.size()));
  r += name;
  r += tail;
  return r;
}

TEST(MgmtHidFrameRoutes, RouteIds) {
  EXPECT_EQ(route_for_slot(0), 0x100);
  EXPECT_EQ(route_for_slot(1), 0x101);
  EXPECT_EQ(route_for_slot(4), 0x104);
  RouteInfo r;
  // slot_id counts from 1 while SlotInfo::index counts from 0, so slot_id 3 and index 2 both lead
  // to route 0x102.
  r.slot_id = 1;
  EXPECT_EQ(r.route_id(), ROUTE_SLOT_PRIMARY);
  r.slot_id = 3;
  EXPECT_EQ(r.route_id(), 0x102);
  SlotInfo s;
  s.index = 1;
  EXPECT_EQ(s.route_id(), ROUTE_SLOT_SECONDARY);
  EXPECT_FALSE(s.extended());
  s.index = 2;
  EXPECT_TRUE(s.extended());
  s.state = SLOT_STATE_CONNECTING;
  EXPECT_FALSE(s.connected());
  s.state = SLOT_STATE_UP;
  EXPECT_TRUE(s.connected());
}

TEST(MgmtHidFrameRoutes, RouteListReadsWhatFits) {
  // The tail holds little-endian capabilities (0x0A), a little-endian maximum blob size (F4 01 is
  // 500), a protocol version and a flag saying that the capabilities were received.
  const std::string tail = H("0A 00 00 00 F4 01 02 01");
  const std::string rec1 = route_record(1, "badge-1", tail);
  const std::string rec2 = route_record(2, "b2", "");

  const auto two = parse_route_list("\x02" + rec1 + rec2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].slot_id, 1);
  EXPECT_EQ(two[0].mac, H("A1 A2 A3 A4 A5 A6"));
  EXPECT_EQ(two[0].addr_type, 1);
  EXPECT_EQ(two[0].family, 7);
  EXPECT_TRUE(two[0].connected);
  EXPECT_EQ(two[0].rssi_dbm, -59);
  EXPECT_EQ(two[0].name, "badge-1");
  EXPECT_EQ(two[0].badge_tunnel_caps, 0x0Au);
  EXPECT_EQ(two[0].badge_tunnel_max_blob, 500);
  EXPECT_EQ(two[0].badge_protocol_version, 2);
  EXPECT_TRUE(two[0].badge_caps_received);
  EXPECT_TRUE(two[0].supports(TUNNEL_CAP_GET_TALVENOR_INFO));
  EXPECT_FALSE(two[0].supports(TUNNEL_CAP_GET_INFO));
  // A mask of several bits matches when any one of them is set. GET_INFO is absent here, as the
  // check above shows, so PING alone makes this true.
  EXPECT_TRUE(two[0].supports(TUNNEL_CAP_GET_INFO | TUNNEL_CAP_PING));
  // Record without its tail at the end of the payload: defaults.
  EXPECT_EQ(two[1].name, "b2");
  EXPECT_EQ(two[1].badge_tunnel_caps, 0u);
  EXPECT_EQ(two[1].badge_tunnel_max_blob, 0);
  EXPECT_EQ(two[1].badge_protocol_version, 0);
  EXPECT_FALSE(two[1].badge_caps_received);
  EXPECT_FALSE(two[1].supports(0xFFFFFFFF));

  struct Case {
    const char* name;
    std::string payload;
    std::size_t routes;
  };
  // This parser never throws on short data: it stops at the first record that does not fit and
  // keeps those before it. "12345" is shorter than the 12-byte fixed part, and 13 bytes of rec2
  // hold just one of its two name bytes.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"count 0", H("00"), 0},
      {"count beyond the records", "\x02" + rec1 + "12345", 1},
      {"name past the end drops the record", "\x02" + rec1 + rec2.substr(0, 13), 1},
      {"first record cut in its header", "\x01" + rec1.substr(0, 11), 0},
      {"bytes after the n-th record ignored", "\x01" + rec1 + rec1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_route_list(c.payload).size(), c.routes) << c.name;

  // The capabilities still contain 0x08, so the refusal comes from the received flag alone;
  // without it no capability counts.
  RouteInfo not_received = two[0];
  not_received.badge_caps_received = false;
  EXPECT_FALSE(not_received.supports(0x08));
}

TEST(MgmtHidFrameRoutes, RssiBytesAndBadNamesInBothRecordKinds) {
  for (const auto& [byte, dbm] : std::vector<std::pair<std::uint8_t, int>>{
           {0xC5, -59}, {0x80, -128}, {0x7F, 127}}) {
    const auto routes = parse_route_list("\x01" + route_record(1, "x", "", byte));
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].rssi_dbm, dbm);
    SlotInfo s;
    s.rssi_dbm = dbm;
    const auto list = parse_slot_list(H("01 00 01 00") + encode_slot_record(s));
    ASSERT_EQ(list.slots.size(), 1u);
    EXPECT_EQ(list.slots[0].rssi_dbm, dbm);
    // Offset 11 follows index, kind, state, six MAC bytes, address type and family.
    EXPECT_EQ(static_cast<std::uint8_t>(encode_slot_record(s)[11]), byte);
  }
  // The literal is split because b is a hex digit and would be taken into the \xFF escape. Both
  // the stray FF and the C3 left without its continuation byte become U+FFFD, encoded as EF BF BD.
  const auto routes = parse_route_list("\x01" + route_record(1, "a\xFF" "b\xC3", ""));
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].name, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(MgmtHidFrameSlots, SlotsStatus) {
  EXPECT_EQ(parse_slots_status(H("01 08 02 03 FF")), (SlotsStatus{1, 8, 2, 3}));
  EXPECT_FALSE(parse_slots_status(H("01 08 02 03")).extended());
  // Only the third byte differs from the reply above, so that field decides: 2 is not extended and
  // 3 is.
  EXPECT_TRUE(parse_slots_status(H("01 08 03 03")).extended());
  EXPECT_EQ(SlotsStatus::legacy(), (SlotsStatus{0, 2, 2, 0}));
  EXPECT_FALSE(SlotsStatus::legacy().extended());
  EXPECT_EQ(error_text<std::invalid_argument>([] { parse_slots_status(H("01 02 03")); }),
            "OP_SLOTS reply too short: 3");
}

TEST(MgmtHidFrameSlots, SlotListRequest) {
  EXPECT_EQ(encode_slot_list_request(3), H("03 00"));
  // Both request bytes are masked to their low 8 bits, and the second is 0 when left out.
  EXPECT_EQ(encode_slot_list_request(0x1FF, 0x102), H("FF 02"));
  EXPECT_EQ(encode_slot_list_request(-1, -2), H("FF FE"));
}

TEST(MgmtHidFrameSlots, SlotRecordsRoundTrip) {
  SlotInfo a{2, SLOT_KIND_BADGE, SLOT_STATE_UP, H("01 02 03 04 05 06"), 1, 9, -40,
             0xFFFFFFFF, 65535, 255, true, "Badge \xC3\xA9"};
  SlotInfo b{3, SLOT_KIND_BRIDGE, SLOT_STATE_CONNECTING, H("0A 0B 0C 0D 0E 0F"), 0, 0, 0,
             0, 0, 0, false, ""};
  // The name length counts bytes, not characters: "Badge " is 6 and the accented letter takes 2,
  // giving 08. RSSI -40 is stored as D8, and the seven FF bytes are the capabilities, the blob
  // size and the protocol version at their largest.
  EXPECT_EQ(encode_slot_record(a),
            H("02 01 02 01 02 03 04 05 06 01 09 D8 FF FF FF FF FF FF FF 01 08") +
                "Badge \xC3\xA9");
  // The reply header is the total, the index of the first slot, the number of records that follow
  // and the more flag. The total may exceed the record count, as 5 does here, because a reply can
  // carry just part of the list.
  std::string reply = H("05 02 02 00");
  append_slot_record(reply, a);
  append_slot_record(reply, b);
  const auto list = parse_slot_list(reply + "trailing");
  EXPECT_EQ(list.total, 5);
  EXPECT_EQ(list.first, 2);
  EXPECT_FALSE(list.more);
  ASSERT_EQ(list.slots.size(), 2u);
  EXPECT_EQ(list.slots[0], a);
  EXPECT_EQ(list.slots[1], b);

  SlotInfo long_one;
  long_one.name = std::string(300, 'n');
  long_one.mac = H("01 02 03 04");
  long_one.rssi_dbm = -70;
  const std::string rec = encode_slot_record(long_one);
  // Names are cut at 255 bytes without an error, as the length has one byte; 21 is the fixed part
  // of a record.
  EXPECT_EQ(rec.size(), 21u + 255u);
  EXPECT_EQ(static_cast<std::uint8_t>(rec[11]), 0xBA);
  const auto back = parse_slot_list(H("01 00 01 00") + rec);
  ASSERT_EQ(back.slots.size(), 1u);
  EXPECT_EQ(back.slots[0].name, std::string(255, 'n'));
  // A short MAC is padded with zeros at the end, and a long one, further down, is cut to six
  // bytes.
  EXPECT_EQ(back.slots[0].mac, H("01 02 03 04 00 00"));
  EXPECT_EQ(back.slots[0].rssi_dbm, -70);

  SlotInfo odd;
  odd.mac = H("01 02 03 04 05 06 07 08");
  odd.rssi_dbm = 200;  // masked: comes back reduced into -128..127
  const auto odd_back = parse_slot_list(H("01 00 01 00") + encode_slot_record(odd));
  EXPECT_EQ(odd_back.slots[0].mac, H("01 02 03 04 05 06"));
  // 200 is stored as C8, which reads back as 200 - 256 = -56.
  EXPECT_EQ(odd_back.slots[0].rssi_dbm, -56);
}

TEST(MgmtHidFrameSlots, SlotRecordFieldsOutOfRangeAreRefused) {
  // Here the refusal is std::invalid_argument, not the std::out_of_range of the request encoders.
  // RSSI, the MAC and the name are missing from the table because those are masked, padded or cut
  // instead.
  const std::vector<std::pair<const char*, std::function<void(SlotInfo&)>>> cases = {
      {"index 256", [](SlotInfo& s) { s.index = 256; }},
      {"kind -1", [](SlotInfo& s) { s.kind = -1; }},
      {"state 300", [](SlotInfo& s) { s.state = 300; }},
      {"addr_type 256", [](SlotInfo& s) { s.addr_type = 256; }},
      {"family -5", [](SlotInfo& s) { s.family = -5; }},
      {"caps 2^32", [](SlotInfo& s) { s.caps = 0x100000000; }},
      {"caps -1", [](SlotInfo& s) { s.caps = -1; }},
      {"max_blob 65536", [](SlotInfo& s) { s.max_blob = 65536; }},
      {"proto 256", [](SlotInfo& s) { s.proto = 256; }},
  };
  for (const auto& [name, spoil] : cases) {
    SlotInfo s;
    spoil(s);
    std::string out = "keep";
    EXPECT_THROW(append_slot_record(out, s), std::invalid_argument) << name;
    // The string already holds the caller's data, so a refused record must leave it without a
    // partial one at its end.
    EXPECT_EQ(out, "keep") << name;
  }
}

TEST(MgmtHidFrameSlots, SlotListRefusals) {
  const std::string full = encode_slot_record(SlotInfo{0, 1, 2, H("010203040506"), 0, 0, 0, 0,
                                                       0, 0, false, "hello"});
  struct Case {
    std::string payload;
    std::string text;
  };
  // Unlike the route list, a slot list cut short is refused as a whole. Twenty bytes are one short
  // of the 21-byte fixed part, dropping the final byte of "hello" cuts the name, and a count of 2
  // with one record present fails as well.
  const std::vector<Case> cases = {
      {H("01 00 01"), "OP_SLOT_LIST reply too short: 3"},
      {H("01 00 01 00") + zeros(20), "OP_SLOT_LIST record truncated"},
      {H("01 00 01 00") + full.substr(0, full.size() - 1), "OP_SLOT_LIST name truncated"},
      {H("02 00 02 00") + full, "OP_SLOT_LIST record truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text<std::invalid_argument>([&] { parse_slot_list(c.payload); }), c.text);
  }
  const auto header_only = parse_slot_list(H("04 02 00 01"));
  EXPECT_EQ(header_only.total, 4);
  EXPECT_EQ(header_only.first, 2);
  EXPECT_TRUE(header_only.more);
  EXPECT_TRUE(header_only.slots.empty());
}

TEST(MgmtHidFrameStatus, SessionRows) {
  // After the count, each row has 7 bytes: session, active flag, op and a big-endian 32-bit
  // number, so 00 00 01 00 is 256.
  EXPECT_EQ(parse_status_payload(H("01 01 01 22 00 00 01 00")),
            (std::vector<SessionStatusRow>{{1, true, 0x22, 256}}));
  // The count says 3, but the second row has just 3 of its 7 bytes, so parsing ends there without
  // an error and returns the complete row.
  EXPECT_EQ(parse_status_payload(H("03 01 01 22 00 00 01 00 02 00 01")),
            (std::vector<SessionStatusRow>{{1, true, 0x22, 256}}));
  EXPECT_EQ(parse_status_payload(H("02 01 00 22 FF FF FF FF 06 05 40 01 02 03 04")),
            (std::vector<SessionStatusRow>{{1, false, 0x22, 0xFFFFFFFF},
                                           {6, true, 0x40, 0x01020304}}));
  EXPECT_TRUE(parse_status_payload("").empty());
  EXPECT_TRUE(parse_status_payload(H("00 01 01 22 00 00 01 00")).empty());
}

}  // namespace
}  // namespace talvenor::devices
