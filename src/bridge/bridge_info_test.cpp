/*
 * Checks the bridge info decoder, the firmware version parser, the advertisement monitoring test
 * that relies on it, and the recogniser of invalid-handle errors. One table of hex inputs and
 * expected records serves two tests: the first decodes the stored hex, the second has Python
 * encode the same values again and compares both bytes and records. Records are compared as
 * diagnostic text. Failing inputs run under a log capture, since a failure shows as an empty map
 * plus one log line.
 */
#include "bridge/bridge_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::bridge {
namespace {

using core::cbor::Value;

std::string unhex(std::string_view hex) { return core::hex_decode(hex).value(); }

// Diagnostic text keeps types visible: an id coerced from the integer 1234 prints in quotes, while
// an api_version of 2 prints bare.
std::string decoded(std::string_view bytes) { return core::cbor::diagnostic(decode_bridge_info_cbor(bytes)); }

constexpr const char* FULL = "a50144414231320266312e342e31350cf50d020e19021f";
constexpr const char* FULL_RECORD =
    R"({"device_id": "AB12", "fw_version": "1.4.15", "crash_available": true, "api_version": 2, "api_features": 543})";

// Inputs encoded by python3-cbor2 from the Python value shown.
struct InfoCase {
  // Evaluated by Python and also used as the trace label, so it must be one valid Python
  // expression on a single line.
  const char* python;
  // Lowercase, because it is compared as text with the output of Python's hex().
  const char* cbor;
  const char* record;
};
// Keys 1 and 2 are dropped when empty or zero and otherwise turned into text, so True becomes
// "True". Key 12 is true just for True or 1: the values 2 and 'yes' give false, and None drops the
// key.
const InfoCase kInfoCases[] = {
      {"{1: b'AB12', 2: '1.4.15', 12: True, 13: 2, 14: 0x21F}", FULL, FULL_RECORD},
      {"{1: b''}", "a10140", "{}"},
      {"{1: 0, 2: ''}", "a201000260", "{}"},
      {"{1: 1234}", "a1011904d2", R"({"device_id": "1234"})"},
      {"{1: -5, 2: 1.5}", "a2012402fb3ff8000000000000", R"({"device_id": "-5", "fw_version": "1.5"})"},
      {"{1: True, 2: [1]}", "a201f5028101", R"({"device_id": "True", "fw_version": "[1]"})"},
      {"{1: -2**64}", "a1013bffffffffffffffff", R"({"device_id": "-18446744073709551616"})"},
      {"{12: 2}", "a10c02", R"({"crash_available": false})"},
      {"{12: None}", "a10cf6", "{}"},
      {"{12: False}", "a10cf4", R"({"crash_available": false})"},
      {"{12: 1}", "a10c01", R"({"crash_available": true})"},
      {"{12: 'yes'}", "a10c63796573", R"({"crash_available": false})"},
      {"{13: None, 14: None}", "a20df60ef6", "{}"},
      // Copied as decoded, without a type check.
      {"{13: 'two', 14: [1]}", "a20d6374776f0e8101", R"({"api_version": "two", "api_features": [1]})"},
      // Keys outside the five are ignored whatever they hold.
      {"{3: 'ignored', 4: 'x', 16: [], 99: 1, 2: '1.4'}", "a5036769676e6f72656404617810801863010263312e34",
       R"({"fw_version": "1.4"})"},
      {"{}", "a0", "{}"},
};

TEST(BridgeInfo, DecodesTheFiveKeysUnderTheirRules) {
  for (const auto& c : kInfoCases) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(decoded(unhex(c.cbor)), c.record);
  }
}

// The same values encoded by python3-cbor2 as the test runs: its bytes are
// the table's, and they decode to the row's record.
TEST(BridgeInfo, Cbor2EncodingsOfTheTableDecodeAsTheirRows) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  std::string input;
  for (const auto& c : kInfoCases) input += std::string(c.python) + "\n";
  // The script prints one hex line per input line, so result i belongs to table row i.
  const std::vector<std::string> theirs = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1]).read().splitlines():
    print(cbor2.dumps(eval(line)).hex())
)",
                                                                input);
  // Fatal on a mismatch, because the loop below indexes the table by the position in Python's
  // output.
  ASSERT_EQ(theirs.size(), std::size(kInfoCases));
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    const auto& c = kInfoCases[i];
    SCOPED_TRACE(c.python);
    EXPECT_EQ(theirs[i], c.cbor);
    EXPECT_EQ(decoded(unhex(theirs[i])), c.record);
  }
}

TEST(BridgeInfo, BytesAfterTheFirstItemAreIgnored) {
  EXPECT_EQ(decoded(unhex(FULL) + unhex("ff00a0")), FULL_RECORD);
  // The tail alone is twice BRIDGE_INFO_MAX_BYTES, so an input longer than that limit must still
  // decode when its first item is whole.
  EXPECT_EQ(decoded(unhex(FULL) + std::string(BRIDGE_INFO_MAX_BYTES * 2, '\xff')), FULL_RECORD);
}

TEST(BridgeInfo, FailuresGiveAnEmptyRecordAndOneDebugLine) {
  const struct {
    const char* what;
    std::optional<std::string> input;
  } cases[] = {
      {"null input", std::nullopt},
      {"empty input", std::string()},
      {"array [1, 2]", unhex("820102")},
      {"text 'text'", unhex("6474657874")},
      {"truncated map", unhex(FULL).substr(0, 10)},
      // {1: b'\xff\xfe', 2: '1.4.15', 13: 2}: the bad serial empties the whole record.
      {"serial not UTF-8", unhex("a30142fffe0266312e342e31350d02")},
      {"serial nested deeper than the bound", "\xa1\x01" + std::string(BRIDGE_INFO_MAX_DEPTH + 4, '\x81') + "\x01"},
      {"map declaring more entries than sent", unhex("bb7fffffffffffffff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the count of one record below covers this input alone.
    core::logging::ScopedCapture cap("talvenor_durer.bridge_service");
    // The null case needs its own branch because an absent optional has no string to view; it must
    // end exactly like the empty string.
    const Value record =
        c.input ? decode_bridge_info_cbor(std::string_view(*c.input)) : decode_bridge_info_cbor(std::nullopt);
    ASSERT_NE(record.as_map(), nullptr);
    EXPECT_TRUE(record.as_map()->empty());
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);
    EXPECT_EQ(cap.messages()[0], "Failed to decode bridge info CBOR");
    // The debug line must carry an exception, even for null input.
    EXPECT_FALSE(cap.records()[0].exc_type.empty());
  }
}

TEST(BridgeInfo, ParsesFirmwareVersions) {
  constexpr std::int64_t X = FW_VERSION_NON_NUMERIC;
  // Absent and empty text give 0.0.0, but "." splits into two empty pieces and gives two X. Blanks
  // around a piece, a sign and single underscores between digits are accepted, so "1_0" is 10
  // while "1__0" is X. Numbers too large for 64 bits clamp to the nearest limit.
  const struct {
    std::optional<std::string> text;
    FwVersion version;
  } cases[] = {
      {std::nullopt, {0, 0, 0}},
      {"", {0, 0, 0}},
      {"3", {3}},
      {"1.2.3.4", {1, 2, 3, 4}},
      {"a.b", {X, X}},
      {"1..2", {1, X, 2}},
      {" 1 .\t4\n. +15", {1, 4, 15}},
      {"-1.0", {-1, 0}},
      {"1.4.15-rc1", {1, 4, X}},
      {".", {X, X}},
      {"1_0.4", {10, 4}},
      {"1__0.0x4", {X, X}},
      {"99999999999999999999.-99999999999999999999", {INT64_MAX, INT64_MIN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<null>"));
    EXPECT_EQ(_parse_fw_version(c.text), c.version);
  }
}

// Takes any Value, so tests can store firmware types that the decoder itself turns into text or
// drops.
Value info_with(Value fw) {
  core::cbor::Map m;
  m.emplace_back("device_id", "AB12");
  m.emplace_back("fw_version", std::move(fw));
  return Value(std::move(m));
}

TEST(BridgeInfo, AdvertisementMonitoringNeedsFirmware1_4_15) {
  // Comparison goes piece by piece, and a non-numeric piece ranks above the number it meets:
  // "1.4.x" passes at the third piece and "1..20" at the second.
  for (const char* fw : {"1.4.15", "1.4.16", "1.5", "2", "1.4.15.1", "1.4.x", "1..20", "10.0"}) {
    EXPECT_TRUE(_bridge_supports_adv_monitoring(info_with(fw))) << fw;
  }
  // "1.4" loses as a shorter prefix of 1.4.15, and "1.3.x" is already decided by 3 against 4.
  for (const char* fw : {"1.4.14", "1.4", "1.3.99", "0.9", "1.3.x", "", "1.4.-15"}) {
    EXPECT_FALSE(_bridge_supports_adv_monitoring(info_with(fw))) << fw;
  }
  EXPECT_FALSE(_bridge_supports_adv_monitoring(info_with(nullptr)));
  EXPECT_FALSE(_bridge_supports_adv_monitoring(Value(core::cbor::Map{{"device_id", "AB12"}})));
  EXPECT_FALSE(_bridge_supports_adv_monitoring(Value(core::cbor::Map{})));
  EXPECT_FALSE(_bridge_supports_adv_monitoring(Value()));
  // The decoder's own record feeds it directly.
  EXPECT_TRUE(_bridge_supports_adv_monitoring(decode_bridge_info_cbor(unhex(FULL))));
}

TEST(BridgeInfo, FirmwareVersionOfAnotherTypeIsAnError) {
  EXPECT_THROW(_bridge_supports_adv_monitoring(info_with(1415)), std::invalid_argument);
  EXPECT_THROW(_bridge_supports_adv_monitoring(info_with(Value::bytes("1.4.15"))), std::invalid_argument);
  // A record that is text instead of a map throws, whereas the null record above merely answers
  // false.
  EXPECT_THROW(_bridge_supports_adv_monitoring(Value("1.4.15")), std::invalid_argument);
}

// Either sign is enough: the EBADF number whatever the message, or the phrase "handle is invalid"
// in any letter case whatever the number. Word order matters, so "invalid handle" does not match.
TEST(BridgeInfo, RecognisesInvalidHandleErrors) {
  using platform::OsError;
  EXPECT_TRUE(_is_invalid_handle_error(OsError(EBADF, "read failed")));
  EXPECT_TRUE(_is_invalid_handle_error(OsError(EBADF)));
  EXPECT_TRUE(_is_invalid_handle_error(std::runtime_error("[WinError 6] The handle is invalid.")));
  EXPECT_TRUE(_is_invalid_handle_error(std::runtime_error("HANDLE IS INVALID")));
  EXPECT_TRUE(_is_invalid_handle_error(OsError(ENOENT, "the Handle is Invalid now")));
  EXPECT_FALSE(_is_invalid_handle_error(OsError(ENOENT, "No such file")));
  EXPECT_FALSE(_is_invalid_handle_error(OsError(ENODEV, "device gone")));
  EXPECT_FALSE(_is_invalid_handle_error(std::runtime_error("invalid handle")));
}

}  // namespace
}  // namespace talvenor::bridge
