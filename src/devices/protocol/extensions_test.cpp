/*
 * Checks the extension codec from the outside, mostly through tables that pair a call or an answer
 * body with the bytes, record or refusal text it must give. Small helpers turn hex text into bytes
 * and back, and turn a thrown refusal into a string that can sit in such a table. The settings
 * tests decode hand-written bodies under both P1 values, then compare records and fingerprints.
 * The last test feeds fixed and random readings to a python3 child process and expects the same
 * JSON text and SHA-256 digest from both sides, so python3 must be runnable where the tests run.
 */
#include "devices/protocol/extensions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "tests/fixtures/hex_bytes.h"
#include "core/process.h"

namespace talvenor::devices {
namespace {

// Expected bytes are written as spaced hex pairs in the tables; this turns them into the raw byte
// string that the codec takes and returns.
std::string H(std::string_view hex) { return testing::hex_bytes(hex); }

std::string hex(std::string_view bytes) { return core::hex_encode(bytes); }

// Runs f and reduces its outcome to one string, so a refusal can be compared by its exact text.
// The invalid_argument handler has to come first, because that type also derives from
// std::exception and would otherwise be reported as the wrong type.
template <typename F>
std::string value_error(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    // The prefix makes another exception type fail the comparison even when its text happens to
    // equal the expected one.
    return std::string("wrong exception type: ") + e.what();
  }
  // An accepted call yields this text, so a missing refusal shows up as a plain mismatch.
  return "no exception";
}

// Both ends are included and the result ascends, matching the order of DecodedSettings::absent.
// For example, range_ids(0, 21, {1, 5, 8}) gives the 19 ids that the worked example leaves out.
std::vector<int> range_ids(int from, int to, std::vector<int> skip = {}) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) {
    if (std::find(skip.begin(), skip.end(), i) == skip.end()) out.push_back(i);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Extension APDUs
// ---------------------------------------------------------------------------

TEST(ExtensionApdus, BuildersMatchTheWorkedBytes) {
  // Lengths count the TLV headers of three bytes: writing "a" and "xyz" gives 4 + 6 = 10, hence
  // 0A. Integers are cut to their low 8 bits, so 0x140 becomes 40 and -1 becomes FF. The tag
  // \xC3\xA9 is two UTF-8 bytes but one character, U+00E9, and so encodes as E9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {build_key_value_read_apdu(H("61 62")), "00 B2 40 00 05 6B 00 02 61 62"},
      {build_key_value_write_apdu("a", "xyz"), "00 D2 40 00 0A 6B 00 01 61 76 00 03 78 79 7A"},
      {build_key_value_delete_apdu("a"), "00 E2 40 00 04 6B 00 01 61"},
      {build_key_derive_apdu("a"), "00 B3 00 00 04 6B 00 01 61"},
      {build_piv_auth_mutual_response_apdu(H("01 02"), H("03")),
       "00 13 00 00 09 72 00 02 01 02 63 00 01 03"},
      {build_piv_get_witness_apdu(), "00 11 00 00 00"},
      {build_cofferon_apdu(ExtensionCommand::RESTORE, H("01 02")), "FF A2 00 00 00 00 02 01 02"},
      {build_cofferon_apdu(EXTENSION_COMMAND_BACKUP), "FF A1 00 00 00 00 00"},
      {build_cofferon_apdu(0xA2, H("07")), "FF A2 00 00 00 00 01 07"},
      {build_ext_apdu(0x140, "", 0x140, -1), "00 40 40 FF 00"},
      {build_ext_apdu(ExtensionCommand::FW_UPDATE, "", 3), "00 F1 03 00 00"},
      {encode_tlv("k", ""), "6B 00 00"},
      {encode_tlv(0x16B, "v"), "6B 00 01 76"},
      {encode_tlv("\xC3\xA9", "z"), "E9 00 01 7A"},
  };
  // Passing the expected text through H and hex removes its spacing, so both sides have one form
  // and a failure prints readable hex instead of raw bytes.
  for (const auto& [got, want] : cases) EXPECT_EQ(hex(got), hex(H(want))) << want;
  // The text overload and the integer overload must agree: the code point of "k" is 0x6B.
  EXPECT_EQ(encode_tlv("k", "abc"), encode_tlv(0x6B, "abc"));
}

TEST(ExtensionApdus, LengthFormsSwitchAtTheirBounds) {
  struct Case {
    std::size_t body;
    std::size_t apdu;
    std::string lc;
  };
  // The total is four header bytes, the length field and the body: 4 + 1 + 255 = 260 in the short
  // form, but 4 + 3 + 256 = 263 one byte later, because the length field grows from one byte to
  // three.
  for (const auto& c : std::vector<Case>{{0, 5, "00"},
                                         {255, 260, "FF"},
                                         {256, 263, "00 01 00"},
                                         {300, 307, "00 01 2C"},
                                         {65535, 65542, "00 FF FF"}}) {
    const std::string body(c.body, 'b');
    const std::string apdu = build_ext_apdu(ExtensionCommand::FW_UPDATE, body, 3);
    EXPECT_EQ(apdu.size(), c.apdu) << c.body;
    // Compares the header together with the length field, whose own size depends on the form, so
    // the prefix is 5 or 7 bytes long.
    EXPECT_EQ(hex(apdu.substr(0, 4 + H(c.lc).size())), hex(H("00 F1 03 00") + H(c.lc))) << c.body;
    EXPECT_EQ(apdu.substr(apdu.size() - c.body), body) << c.body;  // no Le byte after the body
  }
  EXPECT_EQ(value_error([] { build_ext_apdu(1, std::string(65536, 'b')); }),
            "APDU body too large: 65536");
  // The Cofferon header is 7 bytes whatever the payload size, since its length field has no
  // one-byte form. 65535 is the largest payload that the two length bytes can express.
  EXPECT_EQ(build_cofferon_apdu(1, std::string(65535, 'p')).size(), 7u + 65535u);
  EXPECT_EQ(value_error([] { build_cofferon_apdu(1, std::string(65536, 'p')); }),
            "Cofferon APDU payload too large");
  // Unlike the extension builder, which masks its integers, this one refuses a command that does
  // not fit a byte; 256 must not silently turn into command 0.
  EXPECT_THROW(build_cofferon_apdu(256), std::invalid_argument);
  EXPECT_THROW(build_cofferon_apdu(-1), std::invalid_argument);

  // The read builder has no limit of its own: short up to a 255-byte body, then extended.
  EXPECT_EQ(build_key_value_read_apdu(std::string(252, 'k')).substr(0, 5), H("00 B2 40 00 FF"));
  // The three TLV header bytes count towards the body: 252 + 3 = 255 still fits the one-byte
  // length, while 253 + 3 = 256 needs 00 01 00.
  EXPECT_EQ(build_key_value_read_apdu(std::string(253, 'k')).substr(0, 7),
            H("00 B2 40 00 00 01 00"));
}

TEST(ExtensionApdus, RefusalTexts) {
  EXPECT_EQ(value_error([] { encode_tlv("k", std::string(65536, 'v')); }), "TLV value too long");
  EXPECT_EQ(value_error([] { encode_tlv(0x6B, std::string(65536, 'v')); }), "TLV value too long");
  // A text tag must be exactly one whole character. Refused here are no character, two characters,
  // and a UTF-8 lead byte without its continuation byte.
  EXPECT_THROW(encode_tlv("", "v"), std::invalid_argument);
  EXPECT_THROW(encode_tlv("kv", "v"), std::invalid_argument);
  EXPECT_THROW(encode_tlv("\xC3", "v"), std::invalid_argument);

  // The limit of 200 covers both TLV items with their headers: (3 + 100) + (3 + 94) = 200, or C8.
  // The five bytes before the body bring the APDU to 205, and one more value byte gives the 201
  // named in the refusal below.
  const std::string ok = build_key_value_write_apdu(std::string(100, 'k'), std::string(94, 'v'));
  EXPECT_EQ(static_cast<std::uint8_t>(ok[4]), 0xC8);
  EXPECT_EQ(ok.size(), 205u);
  EXPECT_EQ(value_error([] {
              build_key_value_write_apdu(std::string(100, 'k'), std::string(95, 'v'));
            }),
            "key+value too large: 201 > 200");
  // A value too long for a TLV item fails there, before the size test.
  EXPECT_EQ(value_error([] { build_key_value_write_apdu("k", std::string(70000, 'v')); }),
            "TLV value too long");
}

// ---------------------------------------------------------------------------
// Badge time and settings payload
// ---------------------------------------------------------------------------

TEST(BadgeTimePayload, ValuesAndApdus) {
  // Largest value that the five timestamp bytes can hold, FF in all of them.
  constexpr std::int64_t kMax40 = (std::int64_t{1} << 40) - 1;
  // Negative offsets are two's complement in 16 bits: -300 is FE D4 and -2880 is F4 C0. Payload
  // lengths add the version byte to each item's id and value: 1 + 1 + 5 = 7 for the clock, 1 + 1 +
  // 9 = 11 (0B) for the hint, and 17 (11 in hex) for both.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {encode_timestamp_tv(258), "00 00 00 01 02"},
      {encode_timestamp_tv(0), "00 00 00 00 00"},
      {encode_timestamp_tv(kMax40), "FF FF FF FF FF"},
      {encode_timezone_tv({60, 0x006608B590, 120}), "00 3C 00 66 08 B5 90 00 78"},
      {encode_timezone_tv({-300, 0, -300}), "FE D4 00 00 00 00 00 FE D4"},
      {encode_timezone_tv({-2880, 0, 2880}), "F4 C0 00 00 00 00 00 0B 40"},
      {build_store_time_apdu(258), "00 C1 00 00 07 01 00 00 00 00 01 02"},
      {build_store_time_apdu(std::nullopt, TzHint{-300, 0, -300}),
       "00 C1 00 00 0B 01 14 FE D4 00 00 00 00 00 FE D4"},
      {build_store_time_apdu(258, TzHint{-300, 0, -300}),
       "00 C1 00 00 11 01 00 00 00 00 01 02 14 FE D4 00 00 00 00 00 FE D4"},
      {build_store_timestamp_apdu(258), "00 C1 00 00 07 01 00 00 00 00 01 02"},
      {build_settings_payload(0), "01 00 00 00 00 00 00"},
      {build_store_settings_apdu(""), "00 C1 00 00 00"},
      {build_load_settings_apdu(), "00 C2 00 00 00"},
      {build_load_settings_apdu(SETTINGS_P1_POLICY), "00 C2 01 00 00"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(hex(got), hex(H(want))) << want;
  // 255 bytes is the most that the one-byte length can state; the table of refusals below tries
  // 256.
  const std::string big = build_store_settings_apdu(std::string(255, 'p'));
  EXPECT_EQ(big.size(), 260u);
  EXPECT_EQ(static_cast<std::uint8_t>(big[4]), 0xFF);
}

TEST(BadgeTimePayload, RefusalsInTheirOrder) {
  constexpr std::int64_t k2p40 = std::int64_t{1} << 40;
  // Some inputs are wrong in two places, and the text shows which check runs first. With offset
  // 5000 and change -1 the offset is named; with timestamp -5 and offset 9999 the timestamp is
  // named.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { encode_timestamp_tv(-1); }, "timestamp out of 40-bit range: -1"},
      {[&] { encode_timestamp_tv(k2p40); }, "timestamp out of 40-bit range: 1099511627776"},
      {[] { check_offset("offset_now", 2881); }, "offset_now out of +/-48h range: 2881"},
      {[] { check_offset("offset_now", -2881); }, "offset_now out of +/-48h range: -2881"},
      {[] { encode_timezone_tv({0, 0, 3000}); }, "offset_after out of +/-48h range: 3000"},
      {[] { encode_timezone_tv({5000, -1, 0}); }, "offset_now out of +/-48h range: 5000"},
      {[] { encode_timezone_tv({0, -1, 0}); }, "next_dst_change out of 40-bit range: -1"},
      {[&] { encode_timezone_tv({0, k2p40, 0}); },
       "next_dst_change out of 40-bit range: 1099511627776"},
      {[] { build_settings_payload(); }, "nothing to store: pass unix_ts and/or tz"},
      {[] { build_store_time_apdu(); }, "nothing to store: pass unix_ts and/or tz"},
      {[] { build_store_time_apdu(-5, TzHint{9999, 0, 0}); },
       "timestamp out of 40-bit range: -5"},
      {[] { build_store_settings_apdu(std::string(256, 'p')); },
       "STORE_SETTINGS payload too large for short APDU"},
      {[] { build_load_settings_apdu(2); }, "LOAD_SETTINGS P1 must be 0 or 1, got 2"},
      {[] { build_load_settings_apdu(-1); }, "LOAD_SETTINGS P1 must be 0 or 1, got -1"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(value_error(f), text);
  // The limits of 48 hours either way are themselves accepted.
  EXPECT_NO_THROW(check_offset("offset_now", 2880));
  EXPECT_NO_THROW(check_offset("offset_now", -2880));
}

TEST(BadgeTimePayload, EffectiveOffset) {
  // A next_dst_change of 0 means that no change is known, so offset_after must be ignored at any
  // time, including times before 1970.
  const TzHint none{60, 0, 120};
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1} << 40, std::int64_t{-5}}) {
    EXPECT_EQ(none.effective_offset(t), 60);
  }
  // The new offset applies from the very second of the change: 999 still gives 60, 1000 already
  // gives 120.
  const TzHint change{60, 1000, 120};
  EXPECT_EQ(change.effective_offset(999), 60);
  EXPECT_EQ(change.effective_offset(1000), 120);
  EXPECT_EQ(change.effective_offset(5000), 120);
}

// ---------------------------------------------------------------------------
// Badge settings reading
// ---------------------------------------------------------------------------

using Arr = std::array<std::int64_t, 2>;

TEST(BadgeSettingsReading, WidthsAndKeyNames) {
  EXPECT_EQ(settings_value_width(0), 5u);
  for (int id : {1, 2, 3}) EXPECT_EQ(settings_value_width(id), 6u);
  EXPECT_EQ(settings_value_width(20), 9u);
  // Ids that do not fit a byte are accepted too and get width 1, like the unrecognised ones; the
  // function has no refusal.
  for (int id : {4, 19, 21, 22, 255, -1, 1000}) EXPECT_EQ(settings_value_width(id), 1u) << id;
  EXPECT_EQ(SETTINGS_KEY_NAMES.size(), 20u);
}

TEST(BadgeSettingsReading, WorkedExampleBothP1) {
  // Read as items: 08 01 is a flag; 05 02 and 05 00 are mask bit indexes, giving 4 | 1 = 5; 01
  // carries two 24-bit timeouts, 0x1E = 30 and 0x3C = 60. The values reading keeps only the first
  // timeout.
  const std::string body = H("01 08 01 05 02 05 00 01 00 00 1E 00 00 3C");
  const auto values = decode_settings_body(body, SETTINGS_P1_VALUES);
  SettingsValues want;
  want.set("ble_enabled", true);
  want.set("u2f_up", std::int64_t{5});
  want.set("uv_timeout_index", std::int64_t{30});
  EXPECT_EQ(values.values, want);
  EXPECT_EQ(values.absent, range_ids(0, 21, {1, 5, 8}));
  EXPECT_TRUE(values.complete);
  EXPECT_TRUE(values.unknown_ids.empty());
  EXPECT_EQ(values.version, 1);
  EXPECT_EQ(values.p1, 0);

  const auto policy = decode_settings_body(body, SETTINGS_P1_POLICY);
  SettingsValues want_policy;
  // In a policy answer the byte of a flag is a mask bit index, so 01 becomes 1 << 1 = 2 instead of
  // true, and a timeout keeps both halves.
  want_policy.set("ble_enabled", std::int64_t{2});
  want_policy.set("u2f_up", std::int64_t{5});
  want_policy.set("uv_timeout_index", Arr{30, 60});
  EXPECT_EQ(policy.values, want_policy);
  // The time-zone hint, id 20, is not expected in a policy answer, so it is not listed as absent
  // there; the clock, id 0, still is.
  EXPECT_EQ(policy.absent, range_ids(0, 21, {1, 5, 8, 20}));

  // Pins the exact text that is hashed: keys sorted, no spaces, and a missing policy written as
  // null. Id 0 is dropped from the absent list although the record holds it, while id 20 stays.
  EXPECT_EQ(settings_fingerprint_text(values),
            R"({"policy":null,"values":{"absent":[2,3,4,6,7,9,10,11,12,13,14,15,16,17,18,19,20,21],)"
            R"("complete":true,"tz":null,"unknown_ids":[],"values":{"ble_enabled":true,"u2f_up":5,)"
            R"("uv_timeout_index":30}}})");
  const std::string fp = settings_fingerprint(values);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BadgeSettingsReading, DecodeCases) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t p1;
    std::vector<std::pair<std::string, SettingValue>> values;
    bool complete;
    std::vector<int> unknown;
  };
  // Repeated ids behave by kind: mask items are ORed (bits 0 and 3 give 9), while a later flag or
  // timeout replaces the earlier one. The same byte can differ by P1: u2f_os 03 is the number 3 in
  // a values answer and 1 << 3 = 8 in a policy answer. Decoding ends at the first unrecognised id,
  // so of 16 17 18 only 22 is reported.
  const std::vector<Case> cases = {
      {"u2f_os and a false flag", H("01 04 03 08 00"), 0,
       {{"u2f_os", std::int64_t{3}}, {"ble_enabled", false}}, true, {}},
      {"truncated clock", H("01 00 00 00"), 0, {}, false, {}},
      {"truncated clock, policy", H("01 00 00 00"), 1, {}, false, {}},
      {"unknown id stops", H("01 08 01 16 07"), 0, {{"ble_enabled", true}}, false, {22}},
      {"cut id with no value", H("01 08"), 0, {}, false, {}},
      {"only the first unknown id", H("01 16 17 18"), 0, {}, false, {22}},
      {"options OR together", H("01 05 00 05 03"), 0, {{"u2f_up", std::int64_t{9}}}, true, {}},
      {"options OR together, policy", H("01 05 00 05 03"), 1, {{"u2f_up", std::int64_t{9}}},
       true, {}},
      {"mask bit 7", H("01 06 07"), 0, {{"fido_up", std::int64_t{128}}}, true, {}},
      {"flag byte 2 is true", H("01 08 02"), 0, {{"ble_enabled", true}}, true, {}},
      {"flag byte 2 is mask 4 in policy", H("01 08 02"), 1, {{"ble_enabled", std::int64_t{4}}},
       true, {}},
      {"u2f_os is a mask in policy", H("01 04 03"), 1, {{"u2f_os", std::int64_t{8}}}, true, {}},
      {"later flag wins", H("01 0D 01 0D 00"), 0, {{"client_pin", false}}, true, {}},
      {"later timeout wins", H("01 02 00 00 01 00 00 02 02 00 00 03 00 00 04"), 0,
       {{"msc_timeout", std::int64_t{3}}}, true, {}},
      {"24-bit timeout halves", H("01 03 FF FF FF 00 00 01"), 1,
       {{"unlock_timeout_index", Arr{0xFFFFFF, 1}}}, true, {}},
      {"renamed key", H("01 0A 01 15 01"), 0,
       {{"export_fingerprints_always", true}, {"aux_card_remove_on_sleep", true}}, true, {}},
  };
  for (const auto& c : cases) {
    const auto d = decode_settings_body(c.body, c.p1);
    SettingsValues want;
    for (const auto& [k, v] : c.values) want.set(k, v);
    EXPECT_EQ(d.values, want) << c.name;
    EXPECT_EQ(d.complete, c.complete) << c.name;
    EXPECT_EQ(d.unknown_ids, c.unknown) << c.name;
  }

  // A lone version byte is a complete answer that carries nothing, unlike an empty body, which is
  // refused.
  const auto bare0 = decode_settings_body(H("01"), 0);
  EXPECT_TRUE(bare0.values.empty());
  EXPECT_EQ(bare0.absent, range_ids(0, 21));
  EXPECT_TRUE(bare0.complete);
  EXPECT_EQ(decode_settings_body(H("01"), 1).absent, range_ids(0, 21, {20}));

  // The clock and the hint have their own fields and leave the settings list empty, but they still
  // count as present, so 0 and 20 are missing from absent.
  const auto clock = decode_settings_body(H("01 00 00 00 00 01 02 14 FE D4 00 66 08 B5 90 00 78"));
  EXPECT_EQ(clock.device_unix_ts, 258);
  EXPECT_EQ(clock.tz, (TzHint{-300, 0x006608B590, 120}));
  EXPECT_EQ(clock.absent, range_ids(1, 21, {20}));
  EXPECT_TRUE(clock.values.empty());
}

TEST(BadgeSettingsReading, DecodeRefusals) {
  // The first case has both a bad P1 and an empty body, which shows that P1 is checked first. In
  // the policy reading the flag byte FF is taken as bit index 255 and refused, since masks have
  // only bits 0 to 7.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { decode_settings_body("", 5); }, "unknown settings P1: 5"},
      {[] { decode_settings_body(H("01"), -1); }, "unknown settings P1: -1"},
      {[] { decode_settings_body(""); }, "empty settings body"},
      {[] { decode_settings_body(H("02 08 01")); }, "unsupported settings version: 2"},
      {[] { decode_settings_body(H("01 05 08")); }, "settings id 5: mask bit index 8 out of range"},
      {[] { decode_settings_body(H("01 08 FF"), 1); },
       "settings id 8: mask bit index 255 out of range"},
      {[] { parse_settings_body(""); }, "empty settings body"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(value_error(f), text);
}

TEST(BadgeSettingsReading, ShortReader) {
  struct Case {
    const char* name;
    std::string body;
    SettingsView want;
  };
  // This reader goes on where the strict one stops. In 01 16 00 00 ... the unrecognised id 16
  // takes one value byte, so the next 00 is the clock id and its five bytes give 258. Widths must
  // be right even for ids it does not report, or a timeout's zero bytes would be read as clock
  // items.
  const std::vector<Case> cases = {
      {"version only", H("01"), {1, std::nullopt, std::nullopt}},
      {"any version", H("02 00 00 00 00 00 07"), {2, 7, std::nullopt}},
      {"cut clock dropped", H("01 00 00 00"), {1, std::nullopt, std::nullopt}},
      {"unknown id skipped as one byte", H("01 16 00 00 00 00 00 01 02"), {1, 258, std::nullopt}},
      {"unknown id then nothing", H("01 08 01 16 07"), {1, std::nullopt, std::nullopt}},
      {"later clock wins, hint read",
       H("01 00 00 00 00 00 01 14 00 3C 00 00 00 00 10 00 78 00 00 00 00 00 02"),
       {1, 2, TzHint{60, 16, 120}}},
      {"timeouts skipped by width", H("01 01 00 00 00 00 00 00 00 00 00 00 00 09"),
       {1, 9, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings_body(c.body), c.want) << c.name;
}

TEST(BadgeSettingsReading, FingerprintCoversWhatMattersOnly) {
  const auto base = decode_settings_body(H("01 00 00 00 00 00 01 08 01 05 02 05 00"));
  const std::string fp = settings_fingerprint(base);
  // Same settings, other clock and other item order.
  EXPECT_EQ(settings_fingerprint(decode_settings_body(H("01 05 00 05 02 08 01 00 00 00 00 09 99"))),
            fp);
  // Each body changes the base in a way the fingerprint must notice. An all-zero hint still
  // differs from no hint, a trailing 09 without its value makes the reading incomplete, and the
  // unrecognised id 16 is recorded as well as ending the decoding.
  const std::vector<std::pair<const char*, std::string>> differing = {
      {"value", H("01 00 00 00 00 00 01 08 00 05 02 05 00")},
      {"absent id", H("01 00 00 00 00 00 01 08 01 05 02 05 00 09 00")},
      {"hint", H("01 00 00 00 00 00 01 08 01 05 02 05 00 14 00 00 00 00 00 00 00 00 00")},
      {"complete", H("01 00 00 00 00 00 01 08 01 05 02 05 00 09")},
      {"unknown id", H("01 00 00 00 00 00 01 08 01 05 02 05 00 16")},
  };
  for (const auto& [name, body] : differing) {
    EXPECT_NE(settings_fingerprint(decode_settings_body(body)), fp) << name;
  }
  // The clock's own absence does not count.
  EXPECT_EQ(settings_fingerprint(decode_settings_body(H("01 08 01 05 02 05 00"))), fp);
  const auto empty_policy = decode_settings_body(H("01"), 1);
  // A policy reading that holds no settings is still distinct from having no policy reading at
  // all.
  EXPECT_NE(settings_fingerprint(base, empty_policy), fp);
  EXPECT_EQ(settings_fingerprint(base, nullptr), fp);
}

// Python literal of one fingerprint part, members in filing order (not sorted), so that
// python's sort_keys is what orders them.
std::string py_part(const DecodedSettings* r) {
  // Python's None becomes null in the JSON text, which is how an omitted policy is written.
  if (!r) return "None";
  std::ostringstream o;
  o << "{'values': {";
  bool first = true;
  for (const auto& [key, value] : r->values) {
    o << (first ? "" : ", ") << "'" << key << "': ";
    first = false;
    // Flags must be spelled True or False, because json.dumps writes those as true and false; a
    // plain 1 or 0 would give a different text and digest.
    if (const bool* b = std::get_if<bool>(&value)) {
      o << (*b ? "True" : "False");
    } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
      o << *n;
    } else {
      const auto& a = std::get<Arr>(value);
      o << "[" << a[0] << ", " << a[1] << "]";
    }
  }
  o << "}, 'absent': [";
  first = true;
  for (int id : r->absent) {
    // The fingerprint ignores a missing clock, so id 0 is left out here too. The skip comes before
    // first is cleared, which keeps a stray comma from opening the list.
    if (id == 0) continue;
    o << (first ? "" : ", ") << id;
    first = false;
  }
  o << "], 'tz': ";
  if (r->tz) {
    o << "[" << r->tz->offset_now << ", " << r->tz->next_dst_change << ", "
      << r->tz->offset_after << "]";
  } else {
    o << "None";
  }
  o << ", 'unknown_ids': [";
  for (std::size_t i = 0; i < r->unknown_ids.size(); ++i) o << (i ? ", " : "") << r->unknown_ids[i];
  o << "], 'complete': " << (r->complete ? "True" : "False") << "}";
  return o.str();
}

// Random answer bodies: mostly well-formed items of known ids, sometimes an unknown id
// or a cut last item.
std::string random_body(std::mt19937& rng) {
  // The strict decoder accepts only version 1, so random bodies start with that byte.
  std::string body(1, '\x01');
  const int items = static_cast<int>(rng() % 12);
  for (int i = 0; i < items; ++i) {
    int id = static_cast<int>(rng() % 22);
    // Adds up to the range 22 to 255, the byte values that are not settings ids.
    if (rng() % 25 == 0) id = 22 + static_cast<int>(rng() % 234);
    body.push_back(static_cast<char>(id));
    const std::size_t width = settings_value_width(id);
    for (std::size_t k = 0; k < width; ++k) {
      // Single-byte values stay valid mask bit indexes in either reading.
      body.push_back(static_cast<char>(width == 1 ? rng() % 8 : rng() % 256));
    }
  }
  // Removing one byte cuts the last item short. The size test spares a body without items, which
  // would otherwise lose its version byte and be refused as empty.
  if (rng() % 6 == 0 && body.size() > 2) body.pop_back();
  return body;
}

TEST(BadgeSettingsReading, FingerprintMatchesPythonJsonAndHashlib) {
  struct Pair {
    DecodedSettings values;
    std::optional<DecodedSettings> policy;
  };
  std::vector<Pair> pairs;
  const std::string worked = H("01 08 01 05 02 05 00 01 00 00 1E 00 00 3C");
  pairs.push_back({decode_settings_body(worked, 0), std::nullopt});
  pairs.push_back({decode_settings_body(worked, 0), decode_settings_body(worked, 1)});
  pairs.push_back({decode_settings_body(H("01 04 03 08 00")), std::nullopt});
  pairs.push_back({decode_settings_body(H("01 00 00 00"), 1), decode_settings_body(H("01 00 00 00"), 1)});
  pairs.push_back({decode_settings_body(H("01 08 01 16 07")), std::nullopt});
  // Covers a hint with negative offsets, -300 and -2880, which must appear as signed numbers in
  // the JSON text.
  pairs.push_back({decode_settings_body(H("01 14 FE D4 00 66 08 B5 90 F4 C0")), std::nullopt});
  // The fixed seed gives the same bodies on every run, so a failing index can be reproduced.
  std::mt19937 rng(103);
  for (int i = 0; i < 150; ++i) {
    const std::string a = random_body(rng);
    const std::string b = random_body(rng);
    // Decoding cannot refuse these bodies: the version is 1 and single-byte values stay below 8.
    // Cut items and unrecognised ids only mark the reading incomplete.
    Pair p{decode_settings_body(a, 0), std::nullopt};
    if (rng() % 3 != 0) p.policy = decode_settings_body(b, 1);
    pairs.push_back(std::move(p));
  }

  std::string input;
  // One dictionary literal per line, because the script evaluates its input line by line and
  // answers in the same order.
  for (const auto& p : pairs) {
    input += "{'values': " + py_part(&p.values) + ", 'policy': " +
             py_part(p.policy ? &*p.policy : nullptr) + "}\n";
  }
  // Sorted keys and separators without spaces produce the compact form that
  // settings_fingerprint_text must match byte for byte.
  const char* script =
      "import ast, hashlib, json, sys\n"
      "for line in sys.stdin:\n"
      "    t = json.dumps(ast.literal_eval(line), sort_keys=True, separators=(',', ':'))\n"
      "    print(hashlib.sha256(t.encode('utf-8')).hexdigest(), t)\n";
  core::ProcessOptions options;
  options.input = input;
  options.timeout = std::chrono::milliseconds(30000);
  const auto result = core::run_process({"python3", "-c", script}, options);
  ASSERT_TRUE(result.ok()) << result.output;

  std::istringstream lines(result.output);
  std::string digest, text;
  std::size_t i = 0;
  // Splitting at white space works because the compact JSON contains none: the key names have no
  // spaces and the separators add none.
  while (lines >> digest >> text) {
    // Stops the test before pairs is indexed past its end if the script prints more lines than it
    // was given.
    ASSERT_LT(i, pairs.size());
    const DecodedSettings* policy = pairs[i].policy ? &*pairs[i].policy : nullptr;
    // Comparing the text as well as the digest shows where the two sides differ; unequal digests
    // alone would not.
    EXPECT_EQ(settings_fingerprint_text(pairs[i].values, policy), text) << i;
    EXPECT_EQ(settings_fingerprint(pairs[i].values, policy), digest) << i;
    ++i;
  }
  // Without this count, output that ended early would pass unnoticed. All 156 pairs, 6 fixed and
  // 150 random, must have been compared.
  EXPECT_EQ(i, pairs.size());
}

}  // namespace
}  // namespace talvenor::devices
