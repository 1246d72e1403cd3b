/*
 * Checks the ring-reply, advertising-data and connection-info parsers against byte strings put
 * together by small helpers, so that expected values can be worked out by hand from the wire
 * layout. Input goes from helper to parser, and the resulting record, or its JSON dump where keys
 * and their order matter, is compared with literals. One test instead writes its samples into a
 * capture file, runs tshark on it and compares the two decoders frame by frame; it is skipped
 * where tshark is not installed. The tests share no mutable state, so their order does not matter.
 */
#include "devices/protocol/read_ble_adv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/fixtures/hex_bytes.h"
#include "core/process.h"
#include "core/pytext.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

using nlohmann::ordered_json;
using std::string;

// Takes ints so that values above 127 can be listed without narrowing errors, and keeps zero
// bytes, which a plain string literal would end at.
string bytes(std::initializer_list<int> values) {
  string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// For well-formed hex literals: the decoded result is dereferenced without a check.
string hex(std::string_view h) { return *core::hex_decode(h); }

// One 13-byte summary: address (wire order), type, adv type, rssi byte, channel, delta.
string summary(string addr_le, int addr_type, int rssi_byte, std::uint32_t delta = 0, int adv_type = 0,
               int channel = 37) {
  // The delta goes out as three bytes, lowest first: 10000 is 0x2710 and becomes 10 27 00. The
  // rssi is given as its raw byte, so -60 is passed as 0xC4.
  return addr_le + bytes({addr_type, adv_type, rssi_byte, channel, static_cast<int>(delta & 0xFF),
                          static_cast<int>((delta >> 8) & 0xFF), static_cast<int>((delta >> 16) & 0xFF)});
}

// Seven bytes: sub-command 0, the sequence number lowest byte first, the announced count and the
// summary size. The count and size are free parameters so that tests can make them disagree with
// the body.
string summary_header(std::uint32_t seq, int announced, int size = 13) {
  return bytes({0, static_cast<int>(seq & 0xFF), static_cast<int>((seq >> 8) & 0xFF),
                static_cast<int>((seq >> 16) & 0xFF), static_cast<int>(seq >> 24), announced, size});
}

// Fills up with zeros to 63 bytes, but also cuts anything longer. A header with four summaries is
// 7 + 4 * 13 = 59 bytes and still fits.
string padded(string payload, std::size_t size = 63) {
  payload.resize(size, '\0');
  return payload;
}

// The reference points into the caller's optional, which must outlive it and must hold a value;
// callers assert that first. A payload reply makes std::get throw.
const AdvRingBatch& batch_of(const std::optional<AdvRingReply>& r) {
  return std::get<AdvRingBatch>(*r);
}

TEST(RecvPayloadFromResponse, DropsTheInstructionByte) {
  EXPECT_EQ(recv_payload_from_response(""), "");
  EXPECT_EQ(recv_payload_from_response("\x6F"), "");
  EXPECT_EQ(recv_payload_from_response(bytes({0x6F, 0, 1, 2})), bytes({0, 1, 2}));
}

TEST(ParseSignedInt8, TwosComplement) {
  // 0xC4 is 196, above 127, so 196 - 256 = -60.
  EXPECT_EQ(parse_signed_int8(0xC4), -60);
  EXPECT_EQ(parse_signed_int8(0x80), -128);
  EXPECT_EQ(parse_signed_int8(0x7F), 127);
  EXPECT_EQ(parse_signed_int8(0), 0);
  // The second byte has no influence: 0xFF alone decides the -1.
  EXPECT_EQ(parse_signed_int8(bytes({0xFF, 0x01})), -1);
  EXPECT_THROW(parse_signed_int8(std::string_view()), std::out_of_range);
}

TEST(ParseAdvRingResponse, RefusesRepliesWithoutUsableAnswer) {
  const string one = summary(bytes({1, 2, 3, 4, 5, 6}), 1, 0xC4);
  struct Case {
    const char* what;
    string payload;
  };
  // Each case breaks one condition. Five summaries need 7 + 5 * 13 = 72 bytes, more than the 63
  // there are; the last case holds 19 bytes where one summary needs 20. Replies whose summaries
  // are all invalid are refused as well, not returned as an empty batch.
  const Case cases[] = {
      {"empty", ""},
      {"one byte", bytes({0})},
      {"unknown sub-command", padded(bytes({2, 0, 0, 0, 0, 0, 13}))},
      {"summary header cut", bytes({0, 1, 0, 0, 0})},
      {"payload header cut", bytes({1, 1, 0, 0, 0})},
      {"six bytes announcing one", bytes({0, 0, 0, 0, 0, 1})},
      {"63 bytes announcing five", padded(summary_header(0, 5))},
      {"summary size 14", padded(summary_header(0, 1, 14) + one)},
      {"summary size 0", padded(summary_header(0, 0, 0))},
      {"only summary has type 4", padded(summary_header(0, 1) + summary(bytes({1, 2, 3, 4, 5, 6}), 4, 0xC4))},
      {"all summaries non-negative rssi",
       padded(summary_header(0, 2) + summary(bytes({1, 2, 3, 4, 5, 6}), 0, 0x00) +
              summary(bytes({1, 2, 3, 4, 5, 6}), 0, 0x7F))},
      {"announced count exceeds a short reply", summary_header(0, 1) + one.substr(0, 12)},
  };
  // Both entry points get the same input because they promise the same answer.
  for (const Case& c : cases) {
    EXPECT_FALSE(parse_adv_ring_response(c.payload).has_value()) << c.what;
    EXPECT_FALSE(parse_le_adv_report(c.payload).has_value()) << c.what;
  }
}

TEST(ParseAdvRingResponse, SixByteSummaryFormWithNothingAnnounced) {
  // Six bytes end before the size byte. That is accepted when nothing is announced, and the size
  // is then reported as 13. The sequence bytes 78 56 34 12 read as 0x12345678, which is 305419896.
  const auto r = parse_adv_ring_response(bytes({0, 0x78, 0x56, 0x34, 0x12, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r).dump(),
            R"({"subcmd":0,"start_seq_ret":305419896,"entries_ret":0,"summary_size":13,"summaries":[],"invalid_dropped":0})");
}

TEST(ParseAdvRingResponse, DecodesSummariesAndDropsInvalidOnes) {
  // Three summaries: an ordinary one, one dropped because its rssi byte 0x00 is not negative, and
  // one with most fields at their largest value. The high sequence number shows that the field is
  // read as unsigned 32-bit.
  const string payload =
      padded(summary_header(0xFFFFFFF0, 3) + summary(bytes({1, 2, 3, 4, 5, 6}), 1, 0xC4, 10000, 3, 38) +
             summary(bytes({9, 9, 9, 9, 9, 9}), 0, 0x00) +
             summary(bytes({0x55, 0x44, 0x33, 0x22, 0x11, 0xC3}), 3, 0x80, 0xFFFFFF, 0xFF, 0xFF));
  const auto r = parse_adv_ring_response(payload);
  ASSERT_TRUE(r);
  const AdvRingBatch& b = batch_of(r);
  EXPECT_EQ(b.start_seq_ret, 0xFFFFFFF0u);
  EXPECT_EQ(b.entries_ret, 2);
  EXPECT_EQ(b.invalid_dropped, 1);
  ASSERT_EQ(b.summaries.size(), 2u);
  // Positions in the reply survive the drop: the kept ones are 0 and 2.
  EXPECT_EQ(b.summaries[0].position, 0);
  EXPECT_EQ(b.summaries[1].position, 2);
  // The position is part of the record but not of the JSON form, so it does not show up here.
  EXPECT_EQ(to_json(b.summaries[0]).dump(),
            R"({"addr":"06:05:04:03:02:01","addr_type":1,"adv_type":3,"rssi":-60,"ch_index":38,)"
            R"("ts_delta_ms":10000,"addr_raw_le":"010203040506","summary_hex":"0102030405060103C426102700"})");
  const AdvRingSummary& first = b.summaries[0];
  EXPECT_EQ(first.addr, "06:05:04:03:02:01");
  EXPECT_EQ(first.addr_raw_le, "010203040506");
  // The literal is split at two-byte steps after the address and its type: advertising type 03
  // with rssi C4, channel 26 (38) with the low delta byte 10, then the delta bytes 27 and 00.
  EXPECT_EQ(first.summary_hex, "01020304050601" "03C4" "2610" "2700");
  EXPECT_EQ(first.rssi, -60);
  EXPECT_EQ(first.ts_delta_ms, 10000u);
  EXPECT_EQ(first.ch_index, 38);
  EXPECT_EQ(first.adv_type, 3);
  const AdvRingSummary& last = b.summaries[1];
  // The wire order was 55 44 33 22 11 C3; the text form reverses it, while addr_raw_le would keep
  // it.
  EXPECT_EQ(last.addr, "C3:11:22:33:44:55");
  EXPECT_EQ(last.addr_type, 3);
  EXPECT_EQ(last.rssi, -128);
  EXPECT_EQ(last.ts_delta_ms, 16777215u);
  EXPECT_EQ(last.adv_type, 255);
  EXPECT_EQ(last.ch_index, 255);
}

TEST(ParseAdvRingResponse, FullReportHoldsFourSummaries) {
  string body;
  // The loop index changes both the lowest address byte and the rssi, so the summaries differ. The
  // fourth has 0xB0 + 3 = 0xB3, which is 179 - 256 = -77.
  for (int i = 0; i < 4; ++i) body += summary(bytes({i, 0, 0, 0, 0, 0xC0}), 1, 0xB0 + i);
  const auto r = parse_adv_ring_response(padded(summary_header(7, 4) + body));
  ASSERT_TRUE(r);
  EXPECT_EQ(batch_of(r).entries_ret, 4);
  EXPECT_EQ(batch_of(r).summaries[3].rssi, -77);
  // The padding after the announced summaries is never read as summaries.
  const auto two = parse_adv_ring_response(padded(summary_header(7, 2) + body));
  ASSERT_TRUE(two);
  EXPECT_EQ(batch_of(two).entries_ret, 2);
}

TEST(ParseAdvRingResponse, PayloadFormKeepsWhatTheReplyHolds) {
  string ad(20, '\x11');
  // The header claims 40 bytes but 20 follow. The claimed lengths are reported unchanged, and the
  // shorter payload_bytes is how a caller notices the cut.
  string reply = bytes({1, 0x02, 0x01, 0, 0, 40, 40}) + ad;
  auto r = parse_adv_ring_response(reply);
  ASSERT_TRUE(r);
  const auto& p = std::get<AdvRingPayload>(*r);
  EXPECT_EQ(p.seq, 0x102u);
  EXPECT_EQ(p.payload_len_ret, 40);
  EXPECT_EQ(p.payload_len_tot, 40);
  EXPECT_EQ(p.payload_bytes, ad);

  // Padding beyond the returned length is not payload.
  r = parse_adv_ring_response(padded(bytes({1, 5, 0, 0, 0, 3, 3, 0xAA, 0xBB, 0xCC})));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r).dump(),
            R"({"subcmd":1,"seq":5,"payload_len_ret":3,"payload_len_tot":3,)"
            R"("payload_bytes":{"bytes":[170,187,204],"subtype":null}})");

  // Six bytes stop before the total-length byte, so the total reads as 0 instead of the reply
  // being refused.
  r = parse_adv_ring_response(bytes({1, 9, 0, 0, 0, 0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<AdvRingPayload>(*r).payload_len_tot, 0);
  EXPECT_TRUE(std::get<AdvRingPayload>(*r).payload_bytes.empty());

  r = parse_adv_ring_response(bytes({1, 9, 0, 0, 0, 4}));  // claims bytes it has no room for
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<AdvRingPayload>(*r).payload_len_ret, 4);
  EXPECT_TRUE(std::get<AdvRingPayload>(*r).payload_bytes.empty());
}

// ---- advertising data ----

string ad(int type, string data) {
  // The length byte counts the type byte too, so three data bytes give a length of 4. The data
  // must stay under 255 bytes for the length to fit.
  return bytes({static_cast<int>(data.size() + 1), type}) + data;
}

// The fields mix byte orders: patch (01 2C = 300) and hardware (01 02 = 258) come high byte first,
// while power/time (65 B1) and crash code (AD 0B) come low byte first.
string xq_name(char sep) {
  // fw 2.1.300, hw 0x0102, status 0xB3, power/time 0xB165, crash 0x0BAD
  return string("XQ") + sep + bytes({2, 1, 0x01, 0x2C, 0x01, 0x02, 0xB3, 0x65, 0xB1, 0xAD, 0x0B});
}

TEST(ParseAdStructures, EmptyInputGivesEmptyMapAndZeroByteGivesDefaults) {
  EXPECT_FALSE(parse_ad_structures("").has_value());
  EXPECT_EQ(to_json(parse_ad_structures("")).dump(), "{}");
  // One zero byte is non-empty input, so a record is returned, but reading stops at once and the
  // fields keep their defaults.
  const auto r = parse_ad_structures(bytes({0}));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r).dump(),
            R"({"name":null,"short_name":null,"device_type":"Unknown","manufacturer":null,"services":[],)"
            R"("tx_power":null,"raw_ads":[],"xq_payload":null,"display_name":null,"device_identifier":null})");
}

TEST(ParseAdStructures, StopsAtZeroLengthOrAnOverrunningStructure) {
  const string good = ad(0x09, "Key") + ad(0x0A, bytes({0xF4}));
  // The tails are a zero length followed by bytes that look like a structure, a length of 9 with
  // three bytes behind it, and a length with nothing behind it. The structures read before the
  // stop must survive.
  for (const string& tail : {bytes({0, 5, 9, 'x'}), bytes({9, 9, 'a', 'b'}), bytes({2})}) {
    const auto r = parse_ad_structures(good + tail);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "Key");
    EXPECT_EQ(r->tx_power, -12);
    EXPECT_EQ(r->raw_ads.size(), 2u);
  }
}

TEST(ParseAdStructures, LengthOneStructuresCarryNoData) {
  // Length 1 means a type byte without data. Power and manufacturer stay unset because they need
  // data, whereas names are set to empty text and the raw records are still written.
  const auto r = parse_ad_structures(bytes({1, 0x0A, 1, 0x09, 1, 0x08, 1, 0xFF, 1, 0x03}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->tx_power);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->short_name, "");
  // The empty complete name is passed over and the short name is taken as it is, even though it is
  // empty too. Without a short name the display name would be unset.
  EXPECT_EQ(r->display_name, "");
  EXPECT_FALSE(r->manufacturer);
  EXPECT_TRUE(r->services.empty());
  ASSERT_EQ(r->raw_ads.size(), 5u);
  for (const RawAd& raw : r->raw_ads) EXPECT_EQ(raw.data, "");
}

TEST(ParseAdStructures, RawRecordsKeepEveryStructureInLowerHex) {
  // The types are picked for having no decoded field, so the raw records are the one place where
  // their data appears.
  const auto r = parse_ad_structures(ad(0x01, bytes({0x06})) + ad(0x16, bytes({0xAB, 0xCD, 0xEF})) +
                                     ad(0x04, bytes({1, 2, 3, 4})));
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json(*r)["raw_ads"].dump(),
            R"([{"type":1,"data":"06"},{"type":22,"data":"abcdef"},{"type":4,"data":"01020304"}])");
  EXPECT_TRUE(r->services.empty());  // 32-bit lists are not interpreted
}

TEST(ParseAdStructures, DisplayNameAndIdentifierFromTextNames) {
  struct Case {
    string payload;
    std::optional<string> display;
    std::optional<string> identifier;
  };
  // A complete name wins over a short one unless it is empty. The identifier is the text after a
  // single "@", trimmed of white space including the no-break space C2 A0; two "@" give none, and
  // nothing after the "@" gives empty text rather than no value.
  const Case cases[] = {
      {ad(0x09, "Complete") + ad(0x08, "Short"), "Complete", std::nullopt},
      {ad(0x09, "") + ad(0x08, "Short"), "Short", std::nullopt},
      {ad(0x09, ""), std::nullopt, std::nullopt},  // an empty complete name does not count
      {ad(0x0A, bytes({4})), std::nullopt, std::nullopt},
      {ad(0x09, "XQ@4711 "), "XQ@4711 ", "4711"},
      {ad(0x09, "XQ@ \xC2\xA0" "4711\t"), "XQ@ \xC2\xA0" "4711\t", "4711"},
      {ad(0x09, "a@b@c"), "a@b@c", std::nullopt},
      {ad(0x09, "XQ@"), "XQ@", ""},
      {ad(0x08, "first") + ad(0x08, "ZR@12"), "ZR@12", "12"},  // later name wins
      {ad(0x09, "B\xC3\xA4" "d\xFF\xC3ge"), "B\xC3\xA4" "dge", std::nullopt},  // invalid bytes dropped
  };
  for (const Case& c : cases) {
    // An address is supplied in each case, yet none of the identifiers comes from it: it serves
    // badge binary names, not text names.
    const auto r = parse_ad_structures(c.payload, "aa:bb:cc:dd:ee:ff");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->display_name, c.display) << core::hex_encode(c.payload);
    EXPECT_EQ(r->device_identifier, c.identifier) << core::hex_encode(c.payload);
  }
}

TEST(ParseAdStructures, BadgeBinaryNameIsDecodedNotStored) {
  // The binary bytes are no readable name, so the prefix and the address, upper-cased and without
  // colons, take their place. The identifier keeps the address text exactly as given.
  auto r = parse_ad_structures(ad(0x08, xq_name('_')), "aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->short_name, "XQ_AABBCCDDEEFF");
  EXPECT_EQ(r->display_name, "XQ_AABBCCDDEEFF");
  EXPECT_EQ(r->device_identifier, "aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(r->xq_payload);
  // Status 0xB3 is 10110011 in binary: its top three bits give panic 5 and its low bits the flags.
  // From 0xB165, shifting right by 5 and keeping five bits gives hour 11, and shifting by 10 gives
  // minute 44.
  EXPECT_EQ(to_json(*r->xq_payload).dump(),
            R"({"fw_version":"2.1.300","hw_version":258,)"
            R"("status_bits":{"moving":true,"steps":true,"double_tap":false,"tilt":false,"has_credentials":true,"panic":5},)"
            R"("power_time":{"low_power":true,"log_on_cancel":false,"crash_active":true,"rtc_hour":11,"rtc_minute":44},)"
            R"("crash_code":2989})");

  // A missing address and an empty one must behave alike. The name is then just the prefix, the
  // identifier falls back to the text rule for "@", and the status is decoded regardless.
  for (const std::optional<std::string_view> mac : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    r = parse_ad_structures(ad(0x08, xq_name('@')), mac);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->short_name, "XQ@");
    EXPECT_EQ(r->device_identifier, "");  // the empty part after "@"
    EXPECT_TRUE(r->xq_payload);
  }

  r = parse_ad_structures(ad(0x09, xq_name('@')), "c1-22-33-44-55-66");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "XQ@C1-22-33-44-55-66");  // only ":" is removed
  EXPECT_EQ(r->device_identifier, "c1-22-33-44-55-66");

  // The address is free text to the parser, so lower-case é (C3 A9) has to become É (C3 89); an
  // ASCII-only conversion would leave it unchanged.
  r = parse_ad_structures(ad(0x09, xq_name('_')), "\xC3\xA9" "1:22");  // upper case is Unicode's
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "XQ_\xC3\x89" "122");
}

TEST(ParseAdStructures, BinaryNameNeedsExactlyFourteenBytesAndTheBadgePrefix) {
  // One valid name is varied a single condition at a time: one byte too few, one too many, a wrong
  // separator, lower-case letters and another two-letter prefix.
  const string name = xq_name('_');
  EXPECT_TRUE(is_xq_binary_local_name(name));
  EXPECT_FALSE(is_xq_binary_local_name(name.substr(0, 13)));
  EXPECT_FALSE(is_xq_binary_local_name(name + "!"));
  EXPECT_FALSE(is_xq_binary_local_name("XQ-" + name.substr(3)));
  EXPECT_FALSE(is_xq_binary_local_name("xq_" + name.substr(3)));
  EXPECT_FALSE(is_xq_binary_local_name("ZR_" + name.substr(3)));
  // A 13-byte name with the prefix is text (its invalid UTF-8 dropped).
  const auto r = parse_ad_structures(ad(0x09, "XQ_" + bytes({0x41, 0xFF, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "XQ_ABCDEFGHI");
  EXPECT_FALSE(r->xq_payload);
  // The decoder reads up to index 13 for the crash code, so a 13-byte name has to throw instead of
  // reading past the end.
  EXPECT_THROW(parse_xq_binary_name(name.substr(0, 13)), std::out_of_range);
}

TEST(ParseAdStructures, StatusAndPowerBitsAtTheirLimits) {
  // Offsets in the name: 3 and 4 major and minor, 5 and 6 patch, 7 and 8 hardware, 9 status, 10
  // and 11 power/time, 12 and 13 crash code.
  string name = xq_name('_');
  name[9] = '\x00';
  name[10] = '\xFE';  // every power/time bit but low_power
  name[11] = '\xFF';
  XqPayload x = parse_xq_binary_name(name);
  EXPECT_EQ(x.status_bits.panic, 0);
  EXPECT_FALSE(x.status_bits.moving);
  EXPECT_FALSE(x.power_time.low_power);
  EXPECT_TRUE(x.power_time.log_on_cancel);
  EXPECT_TRUE(x.power_time.crash_active);
  // The clock fields are reported as raw bits, five for the hour and six for the minute, with no
  // check against 23 or 59. Callers have to expect such values.
  EXPECT_EQ(x.power_time.rtc_hour, 31);
  EXPECT_EQ(x.power_time.rtc_minute, 63);
  // Status now has all bits set, giving panic 7, and the two patch bytes give 0xFFFF, which is
  // 65535.
  name[9] = '\xFF';
  name[5] = '\xFF';
  name[6] = '\xFF';
  x = parse_xq_binary_name(name);
  EXPECT_EQ(x.status_bits.panic, 7);
  EXPECT_TRUE(x.status_bits.tilt && x.status_bits.double_tap && x.status_bits.has_credentials);
  EXPECT_EQ(x.fw_version, "2.1.65535");
}

TEST(ParseManufacturerData, LabelsAndDeviceTypes) {
  using Pair = std::pair<std::optional<string>, std::optional<string>>;
  // The shortest beacon body accepted: with the two id bytes and 02 15 it makes 23 bytes. The next
  // case takes one byte away and loses the device type but keeps the label.
  const string ibeacon_body(19, '\x01');
  struct Case {
    string data;
    Pair expected;
  };
  // The company id is low byte first, so 34 12 is 0x1234. Unlisted ids become "Company-" and four
  // upper-case hex digits. Apple's device type depends on the bytes after the id, at least two of
  // them, while Microsoft, Nordic and Garmin get theirs from the id alone.
  const Case cases[] = {
      {bytes({0x4C, 0x00, 0x02, 0x15}) + ibeacon_body, {"Apple", "iBeacon"}},
      {bytes({0x4C, 0x00, 0x02, 0x15}) + ibeacon_body.substr(1), {"Apple", std::nullopt}},
      {bytes({0x4C, 0x00, 0x02, 0x15}), {"Apple", std::nullopt}},
      {bytes({0x4C, 0x00, 0x10, 0x05}), {"Apple", "Apple Device"}},
      {bytes({0x4C, 0x00, 0x07, 0x19}), {"Apple", "AirPods"}},
      {bytes({0x4C, 0x00, 0x01, 0x00}), {"Apple", "Apple Watch"}},
      {bytes({0x4C, 0x00, 0x10}), {"Apple", std::nullopt}},  // one byte after the id
      {bytes({0x4C, 0x00, 0x09, 0x00}), {"Apple", std::nullopt}},
      {bytes({0x06, 0x00}), {"Microsoft", "Microsoft Device"}},
      {bytes({0xE0, 0x00, 1, 2}), {"Google", std::nullopt}},
      {bytes({0x59, 0x00}), {"Nordic Semiconductor", "Nordic Device"}},
      {bytes({0x87, 0x00}), {"Garmin", "Garmin Device"}},
      {bytes({0x75, 0x00}), {"Samsung", std::nullopt}},
      {bytes({0x0F, 0x00}), {"Broadcom", std::nullopt}},
      {bytes({0x00, 0x00}), {"Ericsson", std::nullopt}},
      {bytes({0x01, 0x00}), {"Company-0001", std::nullopt}},
      {bytes({0x34, 0x12}), {"Company-1234", std::nullopt}},
      {bytes({0xFF, 0xFF, 0x02}), {"Company-FFFF", std::nullopt}},
      {bytes({0x4C}), {std::nullopt, std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_manufacturer_data(c.data), c.expected) << core::hex_encode(c.data);
  }
}

TEST(ParseAdStructures, ManufacturerOverwritesButDeviceTypeOnlyWhenKnown) {
  // The second structure has a label but no device type. The label is replaced and the type of the
  // first one stays, so the two fields can describe different structures.
  auto r = parse_ad_structures(ad(0xFF, bytes({0x59, 0x00})) + ad(0xFF, bytes({0x34, 0x12})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->manufacturer, "Company-1234");
  EXPECT_EQ(r->device_type, "Nordic Device");
  // One byte cannot hold a company id, so the second structure clears the label that the first one
  // set.
  r = parse_ad_structures(ad(0xFF, bytes({0x59, 0x00})) + ad(0xFF, bytes({0x59})));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->manufacturer);  // a too-short structure stores none
  EXPECT_EQ(r->device_type, "Nordic Device");
}

TEST(ParseServiceUuids, SixteenAndOneHundredTwentyEightBit) {
  // Each pair is low byte first, so 0F 18 reads as 0x180F. The single 0D left at the end is
  // skipped.
  EXPECT_EQ(parse_service_uuids(bytes({0x0F, 0x18, 0x0A, 0x18, 0x0D}), 2),
            (std::vector<string>{"0x180F", "0x180A"}));
  // All 16 bytes are reversed for the text form, so the last four, aa bb cc dd, come out first as
  // DDCCBBAA. The 15 bytes that follow are one short of a second UUID.
  const string uuid = hex("fb349b5f8000008000100000aabbccdd");
  EXPECT_EQ(parse_service_uuids(uuid + uuid.substr(0, 15), 16),
            (std::vector<string>{"DDCCBBAA-0000-1000-8000-00805F9B34FB"}));
  EXPECT_TRUE(parse_service_uuids(bytes({1}), 2).empty());
  // Structures of different widths add to one list in the order they arrive, and types 0x02 and
  // 0x03 are both read as 16-bit lists.
  const auto r = parse_ad_structures(ad(0x03, bytes({0x0F, 0x18})) + ad(0x07, uuid) + ad(0x02, bytes({0xFE, 0xFF})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->services, (std::vector<string>{"0x180F", "DDCCBBAA-0000-1000-8000-00805F9B34FB", "0xFFFE"}));
}

// ---- tshark as an independent decoder of the same advertising data ----

// A BLE link-layer capture (LINKTYPE_BLUETOOTH_LE_LL) of ADV_IND packets, one per sample.
string ble_ll_pcap(const std::vector<string>& samples) {
  auto le16 = [](string& o, unsigned v) { o += bytes({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8)}); };
  auto le32 = [&](string& o, std::uint32_t v) { le16(o, v & 0xFFFF); le16(o, v >> 16); };
  string out;
  // The pcap file header: magic number, format 2.4, two zero fields, largest packet size and link
  // type. The magic is written low byte first, which tells the reader the byte order of the other
  // header fields.
  le32(out, 0xA1B2C3D4);
  le16(out, 2);
  le16(out, 4);
  le32(out, 0);
  le32(out, 0);
  le32(out, 65535);
  le32(out, 251);
  std::uint32_t second = 0;
  for (const string& s : samples) {
    const string adva = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0xC6});
    string packet = bytes({0xD6, 0xBE, 0x89, 0x8E});  // advertising access address
    // The second header byte counts the six address bytes and the data but not the CRC. The
    // largest sample, 31 bytes, gives 37.
    packet += bytes({0x40, static_cast<int>(adva.size() + s.size())});  // ADV_IND, random TxAdd
    packet += adva + s + bytes({0, 0, 0});  // CRC (not checked by the decoder's fields)
    le32(out, second++);
    le32(out, 0);
    // Captured and original length are equal, which marks the packet as complete. A smaller
    // captured length would make tshark treat it as cut.
    le32(out, static_cast<std::uint32_t>(packet.size()));
    le32(out, static_cast<std::uint32_t>(packet.size()));
    out += packet;
  }
  return out;
}

// Empty pieces are kept, so absent fields do not shift the columns. An empty string gives one
// empty piece, not none, which is why callers test for emptiness before splitting a list.
std::vector<string> split(const string& s, char sep) {
  std::vector<string> out;
  string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Changes ASCII letters only, which is enough for the hex text it is used on.
string upper_without(std::string_view s, std::string_view drop) {
  string out;
  for (char c : s) {
    if (drop.find(c) != std::string_view::npos) continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Random legacy advertising data (at most 31 bytes) from the structure kinds both sides read.
string random_advertising_data(std::mt19937& rng) {
  // Whole characters, some of two or three bytes, so a generated name is valid UTF-8. None is "X",
  // "Q" or "@", which keeps out badge names, and none is a separator used in the tshark output.
  static const std::vector<string> kNameChars = {"a", "Z", "0", "7", " ", "-", "\xC3\xA9", "\xE2\x82\xAC", "k"};
  static const int kCompanies[] = {0x004C, 0x0059, 0x0006, 0x0087, 0x1234, 0x0ABC, 0xFFFE};
  string out;
  bool named = false;
  // The first try always adds a structure, the longest possible being a 24-byte name with its two
  // header bytes, so a sample is never empty and always parses to a record.
  for (int tries = 0; tries < 6; ++tries) {
    string data;
    int type = 0;
    switch (rng() % 6) {
      case 0:
        type = 0x01;
        data = bytes({0x06});
        break;
      case 1: {
        type = 0x03;
        const int n = 1 + rng() % 3;
        for (int i = 0; i < 2 * n; ++i) data.push_back(static_cast<char>(rng()));
        break;
      }
      case 2:
        type = 0x07;
        for (int i = 0; i < 16; ++i) data.push_back(static_cast<char>(rng()));
        break;
      case 3:
        // At most one name per sample, because tshark would report several names joined in one
        // field. The continue belongs to the for loop, so a refused name uses up a try.
        if (named) continue;
        named = true;
        type = rng() % 2 ? 0x09 : 0x08;
        for (int i = 0, n = 1 + rng() % 8; i < n; ++i) data += kNameChars[rng() % kNameChars.size()];
        break;
      case 4:
        type = 0x0A;
        data.push_back(static_cast<char>(rng()));
        break;
      default: {
        type = 0xFF;
        const int company = kCompanies[rng() % std::size(kCompanies)];
        data = bytes({company & 0xFF, company >> 8});
        for (int i = 0, n = rng() % 5; i < n; ++i) data.push_back(static_cast<char>(rng()));
        break;
      }
    }
    const string structure = ad(type, data);
    // A structure that does not fit is left out whole, and the loop goes on since a shorter one
    // may still fit.
    if (out.size() + structure.size() > 31) continue;
    out += structure;
  }
  return out;
}

TEST(ParseAdStructuresAgainstTshark, NamesUuidsTxPowerAndCompaniesAgree) {
  if (!core::find_program("tshark")) GTEST_SKIP() << "tshark not installed";
  // The fixed seed makes the samples the same on each run, so a mismatch can be reproduced.
  std::mt19937 rng(1509);
  // Hand-written samples come first. The first one fills the limit exactly: 3 + 13 + 6 + 3 + 6 =
  // 31 bytes.
  std::vector<string> samples = {
      ad(0x01, bytes({0x06})) + ad(0x09, "Talvenor K1") + ad(0x03, bytes({0x0F, 0x18, 0x0A, 0x18})) +
          ad(0x0A, bytes({0xF4})) + ad(0xFF, bytes({0x4C, 0x00, 0x10, 0x05})),
      ad(0x08, "ZR@A1B2") + ad(0x07, hex("fb349b5f8000008000100000aabbccdd")),
      ad(0x09, "B\xC3\xA4" "dge") + ad(0x0A, bytes({0x04})) + ad(0xFF, bytes({0x34, 0x12, 0x01})),
  };
  while (samples.size() < 200) samples.push_back(random_advertising_data(rng));

  testing::TempDir dir("read-ble-adv-tshark");
  const auto pcap = dir.write("adv.pcap", ble_ll_pcap(samples));
  // The order of the -e options fixes the meaning of f[0] to f[6] below, and the split characters
  // there must match the separator and aggregator given here. Changing one side means changing the
  // other.
  const core::ProcessResult result = core::run_process(
      {"tshark", "-n", "-r", pcap.string(), "-T", "fields", "-E", "separator=|", "-E", "aggregator=^",
       "-e", "frame.number", "-e", "btcommon.eir_ad.entry.device_name", "-e", "btcommon.eir_ad.entry.uuid_16",
       "-e", "btcommon.eir_ad.entry.uuid_128", "-e", "btcommon.eir_ad.entry.custom_uuid_128", "-e",
       "btcommon.eir_ad.entry.power_level", "-e", "btcommon.eir_ad.entry.company_id"},
      std::chrono::milliseconds(60000));
  ASSERT_TRUE(result.ok()) << result.output;

  std::size_t checked = 0;
  std::istringstream lines(result.output);
  string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] < '0' || line[0] > '9') continue;  // tshark's own notices
    const std::vector<string> f = split(line, '|');
    ASSERT_EQ(f.size(), 7u) << line;
    // tshark counts frames from 1 and the samples from 0. The number ties each output line to its
    // sample.
    const std::size_t index = std::stoul(f[0]) - 1;
    ASSERT_LT(index, samples.size());
    SCOPED_TRACE(core::hex_encode(samples[index]));
    const auto mine = parse_ad_structures(samples[index]);
    ASSERT_TRUE(mine);

    EXPECT_EQ(f[1], mine->display_name.value_or(""));

    std::vector<string> theirs16, mine16, theirs128, mine128;
    if (!f[2].empty()) {
      // tshark prints the UUID with a leading "0x", which is cut off here and from the parser's
      // own text below, so that the bare digits are compared.
      for (const string& u : split(f[2], '^')) theirs16.push_back(upper_without(u.substr(2), ""));
    }
    for (const string& u : {f[3], f[4]}) {
      if (u.empty()) continue;
      for (const string& one : split(u, '^')) theirs128.push_back(upper_without(one, ":-"));
    }
    for (const string& s : mine->services) {
      if (s.starts_with("0x")) {
        mine16.push_back(s.substr(2));
      } else {
        mine128.push_back(upper_without(s, "-"));
      }
    }
    // Both sides list the 16-bit UUIDs in the order of the data, so this comparison is not sorted
    // and also checks the order.
    EXPECT_EQ(mine16, theirs16);
    std::sort(theirs128.begin(), theirs128.end());  // known and custom UUIDs come as two fields
    std::sort(mine128.begin(), mine128.end());
    EXPECT_EQ(mine128, theirs128);

    const std::vector<string> powers = f[5].empty() ? std::vector<string>{} : split(f[5], '^');
    if (powers.empty()) {
      EXPECT_FALSE(mine->tx_power);
    } else {
      ASSERT_TRUE(mine->tx_power);
      // A sample may carry several power structures. The parser keeps the latest value, so it is
      // compared with the last one in tshark's list.
      EXPECT_EQ(std::to_string(*mine->tx_power), powers.back());
    }

    const std::vector<string> companies = f[6].empty() ? std::vector<string>{} : split(f[6], '^');
    if (companies.empty()) {
      EXPECT_FALSE(mine->manufacturer);
    } else {
      const int id = static_cast<int>(std::stoul(companies.back(), nullptr, 16));
      // Labels for the known ids used in the samples; the remaining ids are expected to fall back
      // to the hex label. A named company added to kCompanies needs an entry here too.
      static const std::map<int, string> kKnown = {
          {0x004C, "Apple"}, {0x0059, "Nordic Semiconductor"}, {0x0006, "Microsoft"}, {0x0087, "Garmin"}};
      char label[16];
      std::snprintf(label, sizeof label, "Company-%04X", static_cast<unsigned>(id));
      EXPECT_EQ(mine->manufacturer, kKnown.contains(id) ? kKnown.at(id) : string(label));
    }
    ++checked;
  }
  // Without this count the test would pass if tshark printed no usable lines, because the loop
  // would then compare nothing.
  EXPECT_EQ(checked, samples.size());
}

// ---- bridge connection info

std::string conn_slot(std::string_view head_hex, std::string_view name) {
  // The head is 16 bytes and ends with the name length at offset 15, so the name starts at offset
  // 16. The resize below fills the slot with zeros or cuts the name after 14 bytes.
  std::string slot = talvenor::testing::hex_bytes(head_hex);
  slot += name;
  slot.resize(CONN_SLOT_SIZE, '\0');
  return slot;
}

TEST(BridgeConnInfo, ShortPayloadsAreEmptyAndZerosAreTwoEmptySlots) {
  EXPECT_EQ(to_json(parse_bridge_conn_info(std::nullopt)).dump(), "{}");
  // 63 bytes are three header bytes and two slots of 30, so 62 cannot hold the second slot whole.
  EXPECT_EQ(to_json(parse_bridge_conn_info(std::string(62, '\0'))).dump(), "{}");
  EXPECT_EQ(to_json(parse_bridge_conn_info(std::string(63, '\0'))).dump(),
            R"({"proto_version":0,"total_connected":0,"force_target_active":false,)"
            R"("primary":{"connected":false},"secondary":{"connected":false}})");
  std::string payload(63, '\0');
  // The flag is true for a value other than 1 as well; any comparison with exactly 1 would fail
  // here.
  payload[2] = 7;
  EXPECT_TRUE(parse_bridge_conn_info(payload)->force_target_active);
  // The first byte says connected, but at 29 bytes the slot is one short and counts as empty.
  EXPECT_FALSE(decode_conn_slot(std::string(29, '\x01')).connected);
}

TEST(BridgeConnInfo, ConnectedSlotsCarryTheirPeerAndIdentity) {
  const std::string badge = "01 00 ff ee dd cc bb aa c4 05 00 10 27 00 00 05";
  // The explicit length of 3 keeps the zero byte, where the literal alone would end. The header is
  // followed by one filled and one empty slot.
  std::string payload = std::string("\x01\x01\x00", 3) + conn_slot(badge, "Badge") + std::string(30, '\0');
  EXPECT_EQ(to_json(parse_bridge_conn_info(payload))["primary"].dump(),
            R"({"connected":true,"addr_type":0,"mac_address":"AA:BB:CC:DD:EE:FF","rssi":-60,"conn_handle":5,)"
            R"("connected_for_ms":10000,"name":"Badge","device_id":"AABBCCDDEEFF",)"
            R"("mac_address_natural":"AA:BB:CC:DD:EE:FF","mac_orientation":"natural"})");
  // A whole reply packet (instruction byte kept) is read one byte off.
  const auto shifted = parse_bridge_conn_info("\x71" + payload);
  // The parser cannot tell a whole packet from a payload, so the instruction byte lands in
  // proto_version. Callers must remove it first.
  EXPECT_EQ(shifted->proto_version, 0x71);

  struct Case {
    const char* head;
    std::string name_bytes;
    std::string name;
    std::optional<std::string> device_id;
  };
  // Eleven bytes complete the three-character prefix to the 14 that a badge binary name needs.
  const std::string status(11, '\x05');
  // The second head byte is the address type: 0 and 1 give a device id here, 2 and 3 do not. The
  // last one is the name length: 0x14 is 20 and is limited to 14, and 0 gives an empty name
  // whatever follows. A badge name is rebuilt from the slot's own address, and only with the right
  // prefix and length 14.
  const Case cases[] = {
      {"01 02 ff ee dd cc bb aa c4 05 00 10 27 00 00 05", "Badge", "Badge", std::nullopt},
      {"01 00 ff ee dd cc bb aa c4 05 00 10 27 00 00 14", "abcdefghijklmnop", "abcdefghijklmn", "AABBCCDDEEFF"},
      {"01 00 ff ee dd cc bb aa c4 05 00 10 27 00 00 00", "ignored", "", "AABBCCDDEEFF"},
      {"01 01 ff ee dd cc bb aa c4 05 00 10 27 00 00 0e", "XQ_" + status, "XQ_AABBCCDDEEFF", "AABBCCDDEEFF"},
      {"01 02 ff ee dd cc bb aa c4 05 00 10 27 00 00 0e", "XQ@" + status, "XQ@AABBCCDDEEFF", std::nullopt},
      {"01 03 ff ee dd cc bb aa c4 05 00 10 27 00 00 0e", "XQ_" + status, "XQ_AABBCCDDEEFF", std::nullopt},
      {"01 01 ff ee dd cc bb aa c4 05 00 10 27 00 00 0e", "XQ-abcdefghijk", "XQ-abcdefghijk", "AABBCCDDEEFF"},
      {"01 01 ff ee dd cc bb aa c4 05 00 10 27 00 00 0d", "XQ_abcdefghij", "XQ_abcdefghij", "AABBCCDDEEFF"},
      {"01 01 ff ee dd cc bb aa c4 05 00 10 27 00 00 0e", std::string("Tag\xff", 4), std::string("Tag").append(10, '\0'),
       "AABBCCDDEEFF"},
      // Zeros within the name length stay in the text.
      {"01 01 ff ee dd cc bb aa c4 05 00 10 27 00 00 0e", "Tag", std::string("Tag").append(11, '\0'), "AABBCCDDEEFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const ConnSlot slot = decode_conn_slot(conn_slot(c.head, c.name_bytes));
    ASSERT_TRUE(slot.connected);
    ASSERT_TRUE(slot.identity);
    EXPECT_EQ(slot.name, c.name);
    EXPECT_EQ(slot.identity->device_id, c.device_id);
    // The natural address is present even where the address type yields no device id, so callers
    // must not take one as a sign of the other.
    EXPECT_EQ(slot.identity->mac_address_natural, "AA:BB:CC:DD:EE:FF");
  }
}

}  // namespace
}  // namespace talvenor::devices
