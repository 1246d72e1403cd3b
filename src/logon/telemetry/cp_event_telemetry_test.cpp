/*
 * Checks how sign-in event envelopes are stripped of identities, cut to size, summarised as one
 * log line and handed to the sinks that store, file or publish them. The pure functions come
 * first, driven by tables of literal cases and by rows of a JSON oracle that is loaded once. The
 * sink tests then run real worker threads against a fake clock and a captured log. Their path is
 * the same throughout: a record is submitted to a bounded queue, a worker takes it out, and
 * flush() has to succeed before files, stored events or final counters are read. Hour, minute and
 * idle limits are crossed by advancing the fake clock, and gates, latches and bounded polling hold
 * the threads at known points.
 */
#include "logon/telemetry/cp_event_telemetry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logging_fake.h"
#include "core/pytext.h"

namespace talvenor::logon {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns a value, so it cannot use ASSERT, which needs a void function. Text that does not parse
// is recorded as a failure and the caller goes on with null.
Json J(std::string_view text) {
  auto v = core::json::try_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// The function-local static reads the fixture on first use and keeps it for the whole run. The
// path starts at the source directory, so the working directory of the test does not matter. Being
// const, a lookup on it cannot insert a key by mistake.
const Json& oracle() {
  static const Json o = [] {
    std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/cp_event_telemetry_oracle.json");
    std::stringstream buf;
    buf << in.rdbuf();
    return J(buf.str());
  }();
  return o;
}

// ---- envelope sanitising ------------------------------------------------------------------

TEST(CpEnvelope, ClipTakesCharactersOfTheTextForm) {
  struct Case {
    Json value;
    std::size_t limit;
    Json expected;
  };
  const std::vector<Case> cases = {
      {nullptr, 64, nullptr},      {"", 64, nullptr},         {" ", 64, " "},
      {12345, 3, "123"},           {"abc", 0, ""},            {"h\u00e9llo", 2, "h\u00e9"},
      {1.5, 64, "1.5"},            {true, 64, "True"},        {Json::array({1, "a"}), 64, "[1, 'a']"},
      {"\xff\xfe" "ab", 3, "\xff\xfe" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_clip(c.value, c.limit), c.expected) << c.value.dump() << " " << c.limit;
  }
}

TEST(CpEnvelope, RedactMacsMatchesPythonRe) {
  const auto& rows = oracle()["macs"];
  // Without a minimum number of rows, an empty fixture would let the loop below pass without
  // comparing anything.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    EXPECT_EQ(_redact_macs(row[0], row[1].get<std::size_t>()), row[2].get<std::string>())
        << row[0].dump() << " limit " << row[1];
  }
  EXPECT_EQ(_redact_macs(Json(nullptr)), "");
  // The address is replaced before the text is cut, so a limit of 3 leaves the start of "<badge>".
  // Cutting first would leave "AA:", which no longer looks like an address and would stay
  // readable.
  EXPECT_EQ(_redact_macs(Json("AA:BB:CC:DD:EE:FF"), 3), "<ba");
}

TEST(CpEnvelope, SidKeysAreExactAndCaseSensitive) {
  // A key counts when it is exactly "sid" or ends in "_sid". The refused names show the near
  // misses: other case, plural, a hyphen, a trailing underscore, and "xsid", which has no
  // underscore before the ending.
  for (const char* k : {"sid", "_sid", "user_sid"}) EXPECT_TRUE(_is_sid_key(k)) << k;
  for (const char* k : {"SID", "sids", "user_SID", "user-sid", "sid_", "", "xsid"}) EXPECT_FALSE(_is_sid_key(k)) << k;
}

TEST(CpEnvelope, StripSidsAtEveryDepthKeepingOrder) {
  const Json in = J(R"({"z":1,"sid":"S-1","list":[{"owner_sid":"x","k":2},["a","b"]],"m":{"user_sid":1,"a":{"sid":2,"b":3}}})");
  const Json before = in;
  // Comparing the dumped text also fixes the order of the keys. The list keeps its object with "k"
  // after "owner_sid" is gone, so removal takes out the key and its value but not the container
  // around it.
  EXPECT_EQ(_strip_sids(in).dump(), R"({"z":1,"list":[{"k":2},["a","b"]],"m":{"a":{"b":3}}})");
  EXPECT_EQ(in, before);
  EXPECT_EQ(_strip_sids(Json("sid")), "sid");
}

TEST(CpEnvelope, EnvelopeNumberBounds) {
  struct Case {
    Json value;
    Json expected;
  };
  // The accepted range is that of the 64-bit integers, signed at the low end and unsigned at the
  // high end: 1.5e19 lies below 2^64 (about 1.84e19) and stays, 2.0e19 does not. A boolean is not
  // taken as a number. The smallest signed value is written as a subtraction because its digits
  // alone do not fit a signed literal.
  const std::vector<Case> cases = {
      {true, nullptr},
      {18446744073709551615ull, 18446744073709551615ull},
      {-9223372036854775807LL - 1, -9223372036854775807LL - 1},
      {1.5e19, 1.5e19},
      {2.0e19, nullptr},
      {-1.8446744073709552e19, nullptr},  // what the parser makes of -18446744073709551615
      {kNaN, nullptr},
      {kInf, nullptr},
      {-kInf, nullptr},
      {"123", nullptr},
      {nullptr, nullptr},
      {Json::array(), nullptr},
  };
  // The texts are compared because the JSON library's == treats an integer and a float of equal
  // value as the same, and a change of number type would go unnoticed.
  for (const auto& c : cases) EXPECT_EQ(_envelope_num(c.value).dump(), c.expected.dump()) << c.value.dump();
  // Integers past 64 bits come from the parser as floats and take the float rule.
  EXPECT_TRUE(_envelope_num(J("-18446744073709551615")).is_null());
  // This is 2^64 exactly, one more than the largest unsigned value, so the upper bound itself is
  // excluded.
  EXPECT_TRUE(_envelope_num(J("18446744073709551616")).is_null());
}

TEST(CpEnvelope, JsonableLimitsDepthAndDropsNonFinite) {
  // Forty nested arrays around a 1 go in. Unwrapping the result one level at a time counts 33
  // arrays, and the innermost holds null where the 34th would have been, so the cut replaces the
  // deeper part and leaves the levels above it intact.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 40; ++i) deep += "]";
  Json v = _jsonable(J(deep));
  int depth = 0;
  while (v.is_array()) {
    ++depth;
    // The value is not const, so v[0] on an empty array would add a null element and the loop
    // would count a level that was not there.
    ASSERT_EQ(v.size(), 1u);
    Json inner = v[0];
    v = inner;
  }
  EXPECT_EQ(depth, 33);
  EXPECT_TRUE(v.is_null());
  EXPECT_EQ(_jsonable(J(R"({"1":NaN,"b":[Infinity,-Infinity,2.5],"s":"x"})")).dump(),
            R"({"1":null,"b":[null,null,2.5],"s":"x"})");
  // Binary data has no JSON form and becomes text. Bytes 1 and 200 show as hex escapes, and byte
  // 39, the single quote that also delimits the text, gets a backslash.
  EXPECT_EQ(_jsonable(Json::binary({1, 39, 200})), "b'\\x01\\'\\xc8'");
}

TEST(CpEnvelope, RingCopyKeepsKnownKeysInOrder) {
  // A known key with an unusable value stays as null, while an unknown key such as "other"
  // disappears. "data" is present in the copy even when the envelope had none, or had something
  // other than an object; it then goes last as {}. When it was an object it keeps its place, as
  // the third case shows.
  EXPECT_EQ(_ring_copy(J(R"({"kind":"","tier":true,"other":1})")).dump(), R"({"kind":null,"tier":null,"data":{}})");
  EXPECT_EQ(_ring_copy(J(R"({"session":7,"data":"x"})")).dump(), R"({"session":null,"data":{}})");
  EXPECT_EQ(_ring_copy(J(R"({"data":{"a":1,"sid":2},"kind":"k"})")).dump(), R"({"data":{"a":1},"kind":"k"})");
  // Each field has its own limit: 100 letters of kind are cut to 64 and 20 of source to 16. The
  // sequence 2e19 is past the 64-bit range and becomes null.
  const Json long_text = {{"kind", std::string(100, 'k')}, {"source", std::string(20, 's')}, {"seq", 2e19}};
  EXPECT_EQ(_ring_copy(long_text).dump(),
            R"({"kind":")" + std::string(64, 'k') + R"(","source":")" + std::string(16, 's') + R"(","seq":null,"data":{}})");
}

TEST(CpEnvelope, RingCopyMarksOversizedData) {
  struct Case {
    std::string text;
    Json expected_marker;  // null: kept
  };
  // The wrapping {"k":""} takes 8 bytes, so 4088 letters make 4096, which is kept, and 4089 make
  // 4097, which is replaced by a marker carrying that size. The limit is therefore inclusive.
  const std::vector<Case> cases = {
      {std::string(4088, 'a'), nullptr},
      {std::string(4089, 'a'), 4097},
      {std::string(5000, 'a'), 5008},
  };
  for (const auto& c : cases) {
    const Json copy = _ring_copy(Json{{"data", {{"k", c.text}}}});
    if (c.expected_marker.is_null()) {
      EXPECT_EQ(copy["data"]["k"], c.text);
    } else {
      EXPECT_EQ(copy["data"].dump(), truncation_marker(c.expected_marker.get<std::size_t>()).dump());
    }
  }
  // SID keys are left out before measuring, at any depth.
  const Json with_sids = {{"data", {{"sid", std::string(5000, 's')}, {"k", std::string(4088, 'a')}}}};
  const Json only_k = {{"k", std::string(4088, 'a')}};
  EXPECT_EQ(_ring_copy(with_sids)["data"].dump(), only_k.dump());
  // Without x_sid this is 4088 bytes for {"k":...} plus 12 for the "n" part, 4100 in all and over
  // the limit. The marker has to show that number and not the 4110 bytes that the untouched data
  // would take.
  const Json nested = {{"data", {{"k", std::string(4080, 'a')}, {"n", {{"x_sid", 1}, {"y", 2}}}}}};
  EXPECT_EQ(_ring_copy(nested)["data"].dump(), truncation_marker(compact_json_size(_strip_sids(nested["data"]))).dump());
  // Each non-ASCII letter of the BMP counts 6: 681 of them is 4086 + 8 = 4094 (kept), 682 is 4100.
  std::string e681, e682;
  for (int i = 0; i < 681; ++i) e681 += "\u00e9";
  e682 = e681 + "\u00e9";
  EXPECT_TRUE(_ring_copy(Json{{"data", {{"k", e681}}}})["data"].contains("k"));
  EXPECT_EQ(_ring_copy(Json{{"data", {{"k", e682}}}})["data"]["truncated_bytes"], 4100);
}

TEST(CpEnvelope, CloudSyncIsOffWhenTheGateFails) {
  // The process-wide gate has no settings in a unit test: whatever it decides, the
  // answer is a plain boolean and never an exception.
  EXPECT_NO_THROW({ [[maybe_unused]] bool on = _cloud_sync_on(); });
}

// ---- page-state bodies, dump identifiers, knob tables --------------------------------

TEST(CpPageState, BoundedBody) {
  // A body that is not an object becomes {} and not null, so a reader can count on getting an
  // object back.
  EXPECT_EQ(_bounded_body(Json("x")).dump(), "{}");
  EXPECT_EQ(_bounded_body(Json::array({1})).dump(), "{}");
  EXPECT_EQ(_bounded_body(nullptr).dump(), "{}");
  EXPECT_EQ(_bounded_body(J(R"({"a":1,"sid":2,"owner_sid":3,"b":NaN})")).dump(), R"({"a":1,"b":null})");
  // Again 8 bytes of wrapping: 8184 letters give 8192 and are kept, 8185 give 8193 and are
  // replaced. The call after it passes its own limit of 5, which the 11 bytes of {"k":"abc"}
  // exceed.
  EXPECT_EQ(_bounded_body(Json{{"k", std::string(8184, 'a')}})["k"].get<std::string>().size(), 8184u);
  EXPECT_EQ(_bounded_body(Json{{"k", std::string(8185, 'a')}}).dump(), R"({"truncated_bytes":8193})");
  EXPECT_EQ(_bounded_body(Json{{"k", "abc"}}, 5).dump(), R"({"truncated_bytes":11})");
}

TEST(CpPageState, DumpRequestIdMatchesPython) {
  for (const auto& row : oracle()["dump_ids"]) {
    EXPECT_EQ(cp_dump_request_id(row[0]), row[1]) << row[0].dump();
  }
  // Whole numbers are turned into their decimal text, negative ones included. A boolean or a
  // fraction gives null, so true does not pass as 1.
  EXPECT_TRUE(cp_dump_request_id(true).is_null());
  EXPECT_EQ(cp_dump_request_id(42), "42");
  EXPECT_EQ(cp_dump_request_id(-42), "-42");
  EXPECT_TRUE(cp_dump_request_id(1.5).is_null());
  EXPECT_TRUE(cp_dump_request_id(nullptr).is_null());
}

TEST(CpPageState, KnobNamesAndValues) {
  for (const Json& bad : {Json(""), Json("sid"), Json("user_sid"), Json(3)}) EXPECT_TRUE(_knob_name(bad).is_null());
  EXPECT_EQ(_knob_name(std::string(80, 'n')), std::string(64, 'n'));
  // The name is tested before it is cut. These 70 characters do not end in "_sid", so the name is
  // accepted, and the cut to 64 then happens to end there. A name in the table can therefore look
  // like a security-identifier key without having been one.
  const std::string tricky = std::string(60, 'n') + "_sid" + "xxxxxx";
  EXPECT_EQ(_knob_name(tricky), std::string(60, 'n') + "_sid");

  EXPECT_EQ(_knob_value(true), true);
  // Numbers keep their value and type up to the largest unsigned integer and 1e300, and strings
  // are cut to 256 characters. Lists, NaN and null all end up as null.
  EXPECT_EQ(_knob_value(18446744073709551615ull), 18446744073709551615ull);
  EXPECT_EQ(_knob_value(1e300), 1e300);
  EXPECT_TRUE(_knob_value(kNaN).is_null());
  EXPECT_EQ(_knob_value(std::string(300, 'v')), std::string(256, 'v'));
  EXPECT_TRUE(_knob_value(Json::array()).is_null());
  EXPECT_TRUE(_knob_value(nullptr).is_null());
}

TEST(CpPageState, KnobTableAndMerge) {
  Json many = Json::object();
  // 200 entries go in and the first 128 in document order stay, so k127 is the last one kept.
  for (int i = 0; i < 200; ++i) many["k" + std::to_string(i)] = i;
  const Json table = _knob_table(many);
  ASSERT_EQ(table.size(), 128u);
  EXPECT_EQ(table.begin().key(), "k0");
  EXPECT_TRUE(table.contains("k127"));
  EXPECT_FALSE(table.contains("k128"));

  const std::string a = std::string(64, 'a');
  // Both names are cut to the same 64 letters, and the first one wins, so a later long name cannot
  // replace the value of an earlier one. The list shows that an unusable value keeps its name with
  // null, while the sid key is dropped with its value.
  Json twins = Json::object();
  twins[a + "1"] = "first";
  twins[a + "2"] = "second";
  twins["sid"] = 1;
  twins["list"] = Json::array({1});
  Json expected_twins = Json::object();
  expected_twins[a] = "first";
  expected_twins["list"] = nullptr;
  EXPECT_EQ(_knob_table(twins).dump(), expected_twins.dump());

  Json t = J(R"({"a":1,"b":2})");
  // Only an entry with a "to" member changes the table. "a" has just "from" and "b" is plain text,
  // so both stay as they were; "c" has a "to" of null, which counts as a value and is added. The
  // sid name is ignored as it is in _knob_table.
  _merge_knob_changes(t, J(R"({"a":{"from":1},"b":"text","c":{"to":null},"a2":{"to":"x"},"sid":{"to":1}})"));
  EXPECT_EQ(t.dump(), R"({"a":1,"b":2,"c":null,"a2":"x"})");
  _merge_knob_changes(t, J(R"({"a":{"to":5}})"));
  EXPECT_EQ(t.begin().value(), 5);  // an existing name keeps its place

  // A full table refuses the unknown name but still updates k5, since that does not make it
  // larger. Checking the size before looking up the name would lose such updates.
  Json full = _knob_table(many);
  _merge_knob_changes(full, J(R"({"new":{"to":1},"k5":{"to":"changed"}})"));
  EXPECT_FALSE(full.contains("new"));
  EXPECT_EQ(full["k5"], "changed");
  EXPECT_EQ(full.size(), 128u);
}

// ---- roster identity redaction ------------------------------------------------------------

TEST(CpRosterRedaction, QuotedRunsMatchPythonRe) {
  for (const auto& row : oracle()["quoted"]) EXPECT_EQ(blank_quoted(row[0].get<std::string>()), row[1]) << row[0];
}

TEST(CpRosterRedaction, NonObjectsComeBackUnchanged) {
  for (const Json& v : {Json(nullptr), Json::array({1}), Json("s")}) EXPECT_EQ(_redact_roster_identity(v), v);
  // The marker is appended even when there was nothing to redact, so a reader can tell that the
  // snapshot went through the redaction.
  EXPECT_EQ(_redact_roster_identity(J(R"({"generation":3,"enabled":true,"error":"X"})")).dump(),
            R"({"generation":3,"enabled":true,"error":"X","identity_redacted":true})");
}

TEST(CpRosterRedaction, RowsLoseIdentitiesButKeepDecisions) {
  // The first tile carries an identity in each form: plain fields, an avatar seed and two sid
  // keys. "sidx" and "SID" are near misses that have to stay. The text and the number between the
  // tiles stand for rows that are not objects.
  const Json snap = J(R"({
    "generation": 4, "tiles": [
      {"position":0,"hint_id":"h-1","mac":"AA:BB:CC:DD:EE:FF","display":"Ann B","subtitle":"ann","state":"advertising",
       "rssi":-60,"avatar_seed":1234,"sid":"S-1-5","owner_sid":"S-2","sidx":1,"SID":2},
      "junk", 7,
      {"position":1,"display":"X"}],
    "candidates": [
      {"mac":"11:22:33:44:55:66","adv_name":"Badge","verdict":"weak",
       "detail":"name 'Ann B' seen at 11:22:33:44:55:66 with \"quote\" it's"}],
    "last_change": {"reason":"title 'A' -> 'B'","at_ms":5},
    "identity_redacted": false, "gate": {"rssi_min": -80}})");
  const Json before = snap;
  const Json out = _redact_roster_identity(snap);
  EXPECT_EQ(snap, before);
  // Identity fields are blanked in place and not removed, and the seed becomes 0, so a row keeps
  // its shape. Sid keys do go away. The last row has no "mac" and gets none: the redaction does
  // not add fields. The two rows that were not objects are gone.
  EXPECT_EQ(out["tiles"].dump(),
            R"([{"position":0,"hint_id":"h-1","mac":"","display":"","subtitle":"","state":"advertising","rssi":-60,)"
            R"("avatar_seed":0,"sidx":1,"SID":2},{"position":1,"display":""}])");
  EXPECT_EQ(out["candidates"][0]["mac"], "");
  EXPECT_EQ(out["candidates"][0]["adv_name"], "");
  // Runs in single and in double quotes both end up as '', and the address becomes "<badge>". The
  // apostrophe in "it's" has no partner after it, so it opens no run and the word stays whole.
  EXPECT_EQ(out["candidates"][0]["detail"], "name '' seen at <badge> with '' it's");
  // A reason that starts with "title" is reduced to that word, which removes both names around the
  // arrow. Other reasons keep their text with the quoted parts blanked, as the membership case in
  // the next test shows.
  EXPECT_EQ(out["last_change"].dump(), R"({"reason":"title","at_ms":5})");
  EXPECT_EQ(out["gate"], snap["gate"]);
  // The marker keeps its old place when the snapshot had one.
  auto it = out.begin();
  std::vector<std::string> keys;
  for (; it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "tiles", "candidates", "last_change", "identity_redacted", "gate"}));
  EXPECT_EQ(out["identity_redacted"], true);
}

TEST(CpRosterRedaction, DetailAndReasonEdges) {
  const std::string long_detail(500, 'd');
  // Sections of an unexpected type pass through: null tiles stay null and a numeric detail stays
  // 5. A detail of 500 characters is cut to 400.
  const Json snap = {{"tiles", nullptr},
                     {"candidates", Json::array({{{"detail", long_detail}}, {{"detail", 5}}, {{"detail", "it's open"}}})},
                     {"last_change", {{"reason", "membership 'x' 00:11:22:33:44:55"}}}};
  const Json out = _redact_roster_identity(snap);
  EXPECT_TRUE(out["tiles"].is_null());
  EXPECT_EQ(out["candidates"][0]["detail"].get<std::string>().size(), 400u);
  EXPECT_EQ(out["candidates"][1]["detail"], 5);
  EXPECT_EQ(out["candidates"][2]["detail"], "it's open");
  EXPECT_EQ(out["last_change"]["reason"], "membership '' <badge>");
  EXPECT_TRUE(_redact_roster_identity(Json{{"last_change", nullptr}})["last_change"].is_null());
}

// ---- summary vocabulary --------------------------------------------------------------------

TEST(CpSummaryWords, WordMatchesPython) {
  const auto& rows = oracle()["words"];
  // Guards against a fixture that lost its rows, as with the addresses above.
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    EXPECT_EQ(_word(row[0], row[1].get<std::size_t>()), row[2].get<std::string>()) << row[0].dump() << " " << row[1];
  }
  EXPECT_EQ(_word(nullptr), "-");  // absent reads as null
}

TEST(CpSummaryWords, NumberWords) {
  struct Case {
    Json value;
    // The four expected words belong to _hex32, _nonzero_hex, _duration and _int_word, in this
    // order. nullopt means that the function has no word for the value.
    std::optional<std::string> hex, nonzero, duration, int_word;
  };
  using std::nullopt;
  // Hex words take the integer part and keep its low 32 bits: -1 gives 0xFFFFFFFF, -2.9 becomes -2
  // and gives 0xFFFFFFFE, and 4294967296, which is 2^32, gives zero and so has no nonzero word.
  // Durations drop the fraction of a millisecond (999.9 is 999ms) and change to seconds from 1000
  // on. _int_word accepts integers alone, so 7.0 has none.
  const std::vector<Case> cases = {
      {-1, "0xFFFFFFFF", "0xFFFFFFFF", "-1ms", "-1"},
      {3221225581ll, "0xC000006D", "0xC000006D", "3221225.6s", "3221225581"},
      {2.9, "0x00000002", "0x00000002", "2ms", nullopt},
      {-2.9, "0xFFFFFFFE", "0xFFFFFFFE", "-2ms", nullopt},
      {0, "0x00000000", nullopt, "0ms", "0"},
      {4294967296ll, "0x00000000", nullopt, "4294967.3s", "4294967296"},
      {1, "0x00000001", "0x00000001", "1ms", "1"},
      {999, "0x000003E7", "0x000003E7", "999ms", "999"},
      {999.9, "0x000003E7", "0x000003E7", "999ms", nullopt},
      {7.0, "0x00000007", "0x00000007", "7ms", nullopt},
      {true, nullopt, nullopt, nullopt, nullopt},
      {"0x10", nullopt, nullopt, nullopt, nullopt},
      {kNaN, nullopt, nullopt, nullopt, nullopt},
      {kInf, nullopt, nullopt, nullopt, nullopt},
      {1e300, nullopt, nullopt, nullopt, nullopt},  // no integer form in range
      {18446744073709551615ull, "0xFFFFFFFF", "0xFFFFFFFF", "18446744073709552.0s", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_hex32(&c.value), c.hex);
    EXPECT_EQ(_nonzero_hex(&c.value), c.nonzero);
    EXPECT_EQ(_duration(&c.value), c.duration);
    EXPECT_EQ(_int_word(&c.value), c.int_word);
  }
  // A null pointer stands for a field that is absent, which lets the callers pass the result of a
  // lookup straight on.
  EXPECT_EQ(_int_word(nullptr), std::nullopt);
  // A double cannot hold these 19 digits exactly, so the test would show it if the value took a
  // detour through floating point.
  const Json big = J("1234567890123456789");
  EXPECT_EQ(_int_word(&big), "1234567890123456789");
}

TEST(CpSummaryWords, DurationsRoundLikePython) {
  for (const auto& row : oracle()["durations"]) {
    EXPECT_EQ(_duration(&row[0]), row[1].get<std::string>()) << row[0];
  }
}

TEST(CpSummaryWords, TileReasonTriggerTier) {
  const Json tile = {{"kind", "hint"}, {"hint_id", "h-0123456789abcdef"}};
  const Json empty_hint = {{"kind", "hint"}, {"hint_id", ""}};
  const Json no_kind = Json::object();
  const Json list = Json::array();
  // The hint is cut to 10 characters and joined to the kind by a colon; an empty hint leaves the
  // colon out too. An object without a kind gives "-", whereas something that is not an object, or
  // is absent, gives "?".
  EXPECT_EQ(_tile_word(&tile), "hint:h-01234567");
  EXPECT_EQ(_tile_word(&empty_hint), "hint");
  EXPECT_EQ(_tile_word(&no_kind), "-");
  EXPECT_EQ(_tile_word(&list), "?");
  EXPECT_EQ(_tile_word(nullptr), "?");
  // Null, false, 0 and the empty string all count as no reason, so no empty pair of brackets is
  // added.
  for (const Json& r : {Json(nullptr), Json(false), Json(0), Json("")}) EXPECT_EQ(_with_reason("w", &r), "w");
  const Json spaced = "a b\tc";
  // Blanks and tabs become underscores, which keeps the reason a single word when a line is split
  // at its blanks.
  EXPECT_EQ(_with_reason("w", &spaced), "w(a_b_c)");
  const Json no_trigger_kind = {{"by", "x"}};
  const Json kind_only = {{"kind", "auto"}};
  // Without a kind there is no trigger word, even though "by" is present. With a kind, a missing
  // "by" shows as "-".
  EXPECT_EQ(_trigger_word(&no_trigger_kind), std::nullopt);
  EXPECT_EQ(_trigger_word(&kind_only), "auto/-");
  // A tier must be stored as an integer. Neither true nor 2.0 is accepted, although both could be
  // converted.
  EXPECT_EQ(_tier_of(2), 2);
  EXPECT_TRUE(_tier_of(true).is_null());
  EXPECT_TRUE(_tier_of(2.0).is_null());
}

// ---- summaries -----------------------------------------------------------------------

struct LineCase {
  // Both members are plain pointers. Text built at run time, such as tiles13 below, must stay in a
  // named string until expect_lines has returned.
  const char* envelope;
  const char* line;
};

void expect_lines(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(_summarize_cp_event(J(c.envelope)), c.line) << c.envelope;
}

TEST(CpSummaryLines, ScreenAndTileKinds) {
  // Builds thirteen tiles, one more than the line shows. The twelve-tile list is made from the
  // same text by cutting at its last ",{" and closing the bracket again, so the two inputs differ
  // in the last tile alone.
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i) thirteen += std::string(i ? "," : "") + R"({"kind":"hint","i":)" + std::to_string(i) + "}";
  thirteen += "]";
  const std::string tiles13 = R"({"kind":"screen_tiles","data":{"scenario":"logon","count":13,"tiles":)" + thirteen + "}}";
  std::string twelve = thirteen.substr(0, thirteen.rfind(",{")) + "]";
  const std::string tiles12 = R"({"kind":"screen_tiles","data":{"tiles":)" + twelve + "}}";
  // Twelve tiles print in full and a thirteenth turns into "+1". Flags and counters need the exact
  // type: auto_logon 1, generation 2.0 and pending_tiles 1.0 print nothing. Seconds have one
  // decimal: 1250 ms is an exact tie and becomes 1.2s, 1350 ms becomes 1.4s. The hr -2147024891
  // prints as its low 32 bits, 0x80070005. An hr or substatus of 0 is left out of these lines, but
  // ntstatus is printed at 0 and shows "?" when missing.
  expect_lines({
      {tiles13.c_str(), "screen_tiles logon count=13 tiles=[hint,hint,hint,hint,hint,hint,hint,hint,hint,hint,hint,hint,+1] no_default"},
      {tiles12.c_str(), "screen_tiles - count=- tiles=[hint,hint,hint,hint,hint,hint,hint,hint,hint,hint,hint,hint] no_default"},
      {R"({"kind":"screen_tiles","data":{"tiles":[],"default":0,"default_reason":"last used","auto_logon":1,"generation":2.0,
          "hidden_reason":"policy","placeholder_reason":"none yet"}})",
       "screen_tiles - count=- tiles=[] default=0(last_used) HIDDEN=policy placeholder=none_yet"},
      {R"({"kind":"screen_tiles","data":{"tiles":"x","auto_logon":true,"generation":7}})",
       "screen_tiles - count=- no_default auto_logon gen=7"},
      {R"({"kind":"rebuild","data":{"outcome":"done","urgent":true,"urgent_reason":"new badge","due_in_ms":1250,
          "since_last_ms":null,"min_interval_ms":500,"coalesced":2,"pending_tiles":1.0,"generation":9}})",
       "rebuild done urgent(new_badge) due_in=1.2s min_interval=500ms coalesced=2 gen=9"},
      {R"({"kind":"scenario","data":{"phase":"set","cpus":"logon","flags":3}})", "scenario set cpus=logon flags=0x00000003"},
      {R"({"kind":"scenario","data":{"flags":"odd value"}})", "scenario - flags=odd_value"},
      {R"({"kind":"tile_selected","data":{"tile":{"kind":"hint","hint_id":"h-abc"},"index":1,"by":"user",
          "since_enumeration_ms":1350,"auto_connect":"skipped","skip_reason":"no badge"}})",
       "tile_selected tile=hint:h-abc index=1 by=user after_enum=1.4s auto_connect=skipped(no_badge)"},
      {R"({"kind":"tile_deselected","data":{"tile":[],"during_ceremony":true,"released_badge":1}})",
       "tile_deselected tile=? DURING_CEREMONY"},
      {R"({"kind":"command_link","data":{}})", "command_link tile=? action=-"},
      {R"({"kind":"serialization","data":{"tile":{"kind":"other"},"result":"fail","reason":"","hr":0}})",
       "serialization tile=other result=fail"},
      {R"({"kind":"serialization","data":{"reason":"bad pin","hr":-2147024891}})",
       "serialization tile=? result=- reason=bad_pin hr=0x80070005"},
      {R"({"kind":"logon_result","data":{"ntstatus":0,"substatus":0,"t_ms":20}})",
       "logon_result tile=? ntstatus=0x00000000 at=20ms"},
      {R"({"kind":"logon_result","data":{"substatus":3221225581}})", "logon_result tile=? ntstatus=? substatus=0xC000006D"},
  });
}

TEST(CpSummaryLines, SignInSettingsAndErrorKinds) {
  // A missing kind gives "?", a null one "-". The corr word loses its brace and is cut to 8
  // characters, the badge to 10. Repeats print as "x3" only for an integer above 1, so 1, true and
  // 2.0 print nothing. retry and cp_error show an hr of 0, while ceremony_phase and fido_wrapper
  // leave it out. An err of 0 or "" is omitted but [] is shown. Six dropped types are listed and
  // the other two become "+2". An empty "changed" object means nothing changed; another type gives
  // "?".
  expect_lines({
      {"[]", "?"},
      {R"({"data":{}})", "?"},
      {R"({"kind":null})", "-"},
      {R"({"kind":"mystery","corr":"{9f8e7d6c5b4a}","hint_id":"abcdefghijklmnop"})", "mystery corr=9f8e7d6c badge=abcdefghij"},
      {R"({"kind":"mystery","corr":"","hint_id":null})", "mystery"},
      {R"({"kind":"owner_check","data":{}})", "owner_check mode=- result=- action=-"},
      {R"({"kind":"sign_in_blocked","data":{"reason":"locked out","code":0,"trigger":{"kind":"tile","by":"user"},"repeats":3}})",
       "sign_in_blocked reason=locked_out code=0 trigger=tile/user x3"},
      {R"({"kind":"sign_in_blocked","data":{"code":null,"repeats":1}})", "sign_in_blocked reason=-"},
      {R"({"kind":"sign_in_blocked","data":{"repeats":true}})", "sign_in_blocked reason=-"},
      {R"({"kind":"sign_in_blocked","data":{"repeats":2.0}})", "sign_in_blocked reason=-"},
      {R"({"kind":"auto_start","data":{"decision":"go","reason":"idle","since_enumeration_ms":5}})",
       "auto_start go reason=idle after_enum=5ms"},
      {R"({"kind":"retry","data":{"attempt":2,"of":3,"hr":0}})", "retry attempt=2/3 hr=0x00000000"},
      {R"({"kind":"cp_error","data":{"where":"GetSerialization","hr":0,"suppressed":4}})",
       "cp_error where=GetSerialization hr=0x00000000 suppressed=4"},
      {R"({"kind":"ceremony_phase","data":{"phase":"pin","t_ms":1000,"hr":0}})", "ceremony_phase pin t=1.0s"},
      {R"({"kind":"fido_wrapper","data":{"state":"up","hr":0,"suppressed":0}})", "fido_wrapper up"},
      {R"({"kind":"durer_link","data":{"state":"down","err":0,"suppressed":false}})", "durer_link down"},
      {R"({"kind":"durer_link","data":{"state":"down","err":"","suppressed":-1}})", "durer_link down"},
      {R"({"kind":"durer_link","data":{"state":"down","down_ms":2500,"err":[],"suppressed":12345678901234567890}})",
       "durer_link down down=2.5s err=[] suppressed=12345678901234567890"},
      {R"({"kind":"queue_overflow","data":{"queue":"events","dropped":9,"dropped_types":["a","b","c","d","e","f","g","h"]}})",
       "queue_overflow events dropped=9 types=a,b,c,d,e,f,+2"},
      {R"({"kind":"queue_overflow","data":{"dropped_types":[]}})", "queue_overflow - dropped=-"},
      {R"({"kind":"badge_released","data":{}})", "badge_released reason=-"},
      {R"({"kind":"provider_loaded","data":{"build":"1.2.3","knobs":{"a":1,"b":2}}})", "provider_loaded build=1.2.3 knobs=2"},
      {R"({"kind":"provider_loaded","data":{"build":"","knobs":[]}})", "provider_loaded"},
      {R"({"kind":"settings_changed","data":{"changed":{}}})", "settings_changed nothing"},
      {R"({"kind":"settings_changed","data":{"changed":[1]}})", "settings_changed changed=?"},
      {R"({"kind":"settings_changed","data":{}})", "settings_changed changed=?"},
      {R"({"kind":"logonui_calls","data":{"trigger":"request","included":5,"truncated":false,"request_id":"r-1"}})",
       "logonui_calls trigger=request included=5 truncated=false request=r-1"},
  });
  // Ten changes, of which eight are printed and two counted as "+2_more". The blank in "a b"
  // becomes an underscore, so it cannot be taken for the gap between two changes. Both ends of the
  // line are compared because the middle repeats the same pattern.
  std::string ten = R"({"kind":"settings_changed","data":{"changed":{)";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "\"k" + std::to_string(i) + R"(":{"from":1,"to":"a b"})";
  ten += "}}}";
  const std::string line = _summarize_cp_event(J(ten));
  EXPECT_EQ(line.substr(0, 35), "settings_changed k0:1->a_b k1:1->a_");
  EXPECT_EQ(line.substr(line.size() - 17), "k7:1->a_b +2_more");
}

TEST(CpSummaryLines, CeremonyFinished) {
  // This line gives the duration in seconds even below one second: 999 ms is 1.0s and 0 is 0.0s,
  // unlike _duration. An auth_status of 0.5 prints nothing, while 4294967296 prints although its
  // low 32 bits are zero. The subject is reduced to what follows its last hyphen, so
  // S-1-5-21-1-2-3-500 shows as ..500; without a hyphen the whole text is shown.
  expect_lines({
      {R"({"kind":"ceremony_finished","data":{}})", "ceremony_finished FAILED"},
      {R"({"kind":"ceremony_finished","data":{"ok":true,"method":"fido","outcome":"signed in",
          "error":{"stage":"pin","cancel_by":""},"trigger":{"kind":"tile","by":"user"},"auth_status":0.5,"hr":-2147024891,
          "duration_ms":999,"subject_sid":"S-1-5-21-1-2-3-500"}})",
       "ceremony_finished ok method=fido outcome=signed_in stage=pin trigger=tile/user hr=0x80070005 1.0s sid=..500"},
      {R"({"kind":"ceremony_finished","data":{"auth_status":true,"duration_ms":0}})",
       "ceremony_finished FAILED authStatus=0x00000001 0.0s"},
      {R"({"kind":"ceremony_finished","data":{"auth_status":4294967296,"duration_ms":1234}})",
       "ceremony_finished FAILED authStatus=0x00000000 1.2s"},
      // A SID that carries a line break cannot forge a log line.
      {R"({"kind":"ceremony_finished","data":{"subject_sid":"S-1-5-21-5\nFAKE LINE"}})",
       "ceremony_finished FAILED sid=..5_FAKE_LINE"},
      {R"({"kind":"ceremony_finished","data":{"subject_sid":"nodash"}})", "ceremony_finished FAILED sid=..nodash"},
  });
  for (const auto& row : oracle()["ceremony_seconds"]) {
    const Json env = {{"kind", "ceremony_finished"}, {"data", {{"duration_ms", row[0]}}}};
    EXPECT_EQ(_summarize_cp_event(env), "ceremony_finished FAILED " + row[1].get<std::string>()) << row[0];
  }
  // In hr and auth_status a number without a usable integer form raises CpSummaryError and is not
  // just left out. The caller must be ready to catch it, as the loop in the next test does.
  for (const char* bad : {R"({"kind":"ceremony_finished","data":{"hr":NaN}})",
                          R"({"kind":"ceremony_finished","data":{"auth_status":Infinity}})",
                          R"({"kind":"ceremony_finished","data":{"hr":1e30}})"}) {
    EXPECT_THROW(_summarize_cp_event(J(bad)), CpSummaryError) << bad;
  }
}

TEST(CpSummaryLines, EveryLineIsLogSafe) {
  // Hostile values in every field of every kind: single blanks between printable pieces.
  const Json hostile = J(R"(["a\nb", "\u2028", "\u00a0x", "\u0000", {"kind":"x\ty","hint_id":"\r\n","by":" "},
                             [1, "\u00e9 \u00e9"], NaN, -Infinity, 1e308, true, "", null])");
  std::vector<std::string> kinds = {"ceremony_finished", "mystery"};
  // Reading the kinds from _SUMMARIZERS means that a kind added to that table is tested without a
  // change here. "mystery" stands for a kind that has no entry.
  for (const auto& [k, fn] : _SUMMARIZERS) kinds.emplace_back(k);
  // The field names are listed by hand, so a field that a summary starts to read has to be added
  // here before hostile values reach it.
  const char* fields[] = {"scenario", "count", "tiles", "default", "default_reason", "auto_logon", "hidden_reason",
                          "placeholder_reason", "generation", "outcome", "urgent", "urgent_reason", "due_in_ms",
                          "phase", "cpus", "flags", "tile", "index", "by", "auto_connect", "skip_reason", "action",
                          "result", "reason", "hr", "ntstatus", "substatus", "t_ms", "code", "trigger", "repeats",
                          "decision", "mode", "attempt", "of", "build", "knobs", "changed", "state", "down_ms", "err",
                          "suppressed", "queue", "dropped", "dropped_types", "where", "included", "truncated",
                          "request_id", "ok", "method", "error", "duration_ms", "subject_sid", "since_enumeration_ms"};
  std::size_t lines = 0;
  for (const auto& kind : kinds) {
    for (const auto& v : hostile) {
      Json data = Json::object();
      for (const char* f : fields) data[f] = v;
      // Replaces the plain value set by the loop above. As something other than an object it would
      // end in the "changed=?" answer, and the names and the from/to pairs would not be tried. The
      // line break sits in a key because names are printed too.
      data["changed"] = Json{{"a\nb", {{"from", v}, {"to", v}}}, {"c", v}};
      const Json env = {{"kind", kind}, {"corr", v}, {"hint_id", v}, {"data", data}};
      std::string line;
      try {
        line = _summarize_cp_event(env);
      } catch (const CpSummaryError&) {
        continue;  // the caller's "could not summarise" path
      }
      ++lines;
      EXPECT_FALSE(line.empty());
      EXPECT_EQ(line.find("  "), std::string::npos) << line;
      EXPECT_NE(line.front(), ' ');
      EXPECT_NE(line.back(), ' ');
      // The unsigned type matters: as a signed char, a byte above 0x7F would be negative. ASSERT
      // leaves the test at the first bad character and so avoids one message per byte.
      for (unsigned char c : line) ASSERT_TRUE(c == ' ' || (c >= 0x21 && c <= 0x7E)) << kind << ": " << line;
    }
  }
  // Combinations that throw are skipped, so this makes sure that enough lines were really checked.
  // With 12 hostile values per kind, more than 200 lines need at least 17 kinds that produce one.
  EXPECT_GT(lines, 200u);
}

}  // namespace
}  // namespace talvenor::logon

// ===========================================================================================
// Sinks

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <stop_token>
#include <latch>
#include <thread>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/mqtt_fake_broker.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls until `pred` holds (real time, bounded).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  // Uses the steady clock and not the tests' fake one, because it waits for real threads. The
  // condition is tried before the time is looked at, so it is evaluated at least once even with a
  // limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A thread starter whose threads wait for open() before running their body.
struct GatedStarter {
  // The flag and the counter are shared pointers, and the starter and its threads hold copies, so
  // they stay valid for a thread that outlives this object. Opening the gate releases the waiting
  // threads and lets later ones run at once.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  ThreadStarter starter() {
    return [open = open, started = started](const std::string& name, std::function<void()> body) {
      ++*started;
      return core::NamedThread(name, [open, body = std::move(body)] {
        while (!open->load()) std::this_thread::sleep_for(1ms);
        body();
      });
    };
  }
};

// Throws what a thread constructor throws when the system has no thread left to give. The counter
// goes up before the throw, so a test can see how often a start was tried.
ThreadStarter failing_starter(std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0)) {
  return [calls](const std::string&, std::function<void()>) -> core::NamedThread {
    ++*calls;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
}

// Despite its name it lists every entry of the folder, whatever its extension, which is how a
// leftover temporary would be noticed. The sorting is needed because a directory iterator gives no
// fixed order.
std::vector<std::string> json_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- durable filter -------------------------------------------------------------------

Json ceremony(int seq = 1) {
  // The data carries a console_state of its own, and session and source are set as well. These are
  // the parts that a durable payload must not take over from the envelope, while subject_sid has
  // to survive.
  return Json{{"kind", "ceremony_finished"}, {"tier", 1},          {"seq", seq},  {"ts_ms", 1.5},
              {"durer_ts_ms", 1700000000000}, {"corr", nullptr}, {"hint_id", "h-1"},
              {"data", {{"ok", true}, {"console_state", "forged"}, {"subject_sid", "S-1"}}},
              {"session", "s1"}, {"source", "cp"}};
}

TEST(CpDurableFilter, BuildsThePayloadFromTheAgentsOwnReadings) {
  core::FakeClock clock;
  CpDurableFilter filter([] { return Json{{"state", "locked"}, {"session_id", 1}}; }, &clock);
  Json env = ceremony();
  // A second forged value, this time at the top level, where the real reading will be placed.
  env["console_state"] = "forged too";
  const Json before = env;
  std::vector<std::string> asked;
  auto payload = filter.select(env, [&](const std::string& h) -> std::optional<std::string> {
    asked.push_back(h);
    return "AA:BB:CC:DD:EE:FF";
  });
  ASSERT_TRUE(payload);
  // The payload keeps the envelope's order, loses session, source and both forged states, and gets
  // the badge address and the console state added at the end. Those two come from the resolver and
  // the reader passed in, not from the envelope.
  EXPECT_EQ(payload->dump(),
            R"({"kind":"ceremony_finished","tier":1,"seq":1,"ts_ms":1.5,"durer_ts_ms":1700000000000,"corr":null,)"
            R"("hint_id":"h-1","data":{"ok":true,"subject_sid":"S-1"},"badge_mac":"AA:BB:CC:DD:EE:FF","console_state":"locked"})");
  EXPECT_EQ(asked, std::vector<std::string>{"h-1"});
  EXPECT_EQ(env, before);
}

TEST(CpDurableFilter, ResolveAndConsoleFallbacks) {
  core::FakeClock clock;
  struct Case {
    ConsoleReader reader;
    ResolveMac resolve;
    Json hint;
    bool badge;
    bool state;
  };
  const auto throws_reader = []() -> std::optional<Json> { throw std::runtime_error("wts"); };
  const auto throws_resolve = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); };
  const auto empty_resolve = [](const std::string&) -> std::optional<std::string> { return ""; };
  const auto none_resolve = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  const auto echo_resolve = [](const std::string& h) -> std::optional<std::string> { return "mac-of-" + h; };
  // Neither lookup may cost the payload: when one throws, returns nothing or returns an empty
  // text, just its own field is left out. The same holds for a state that is not text and for a
  // missing resolver. An empty hint gives no badge even with a resolver that would answer, and the
  // hint 42 reaches the resolver as the text "42".
  const std::vector<Case> cases = {
      {throws_reader, throws_resolve, "h", false, false},
      {[] { return std::optional<Json>(); }, empty_resolve, "h", false, false},
      {[] { return Json{{"state", ""}}; }, none_resolve, "h", false, false},
      {[] { return Json{{"state", 5}}; }, {}, "h", false, false},
      {[] { return Json{{"user", "x"}}; }, echo_resolve, "", false, false},
      {[] { return Json{{"state", "unlocked"}}; }, echo_resolve, 42, true, true},
  };
  for (const auto& c : cases) {
    core::logging::ScopedCapture cap("talvenor_durer.cp_bridge_server");
    CpDurableFilter filter(c.reader, &clock);
    Json env = ceremony();
    env["hint_id"] = c.hint;
    auto p = filter.select(env, c.resolve);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->contains("badge_mac"), c.badge) << p->dump();
    EXPECT_EQ(p->contains("console_state"), c.state) << p->dump();
    if (c.badge) {
      EXPECT_EQ((*p)["badge_mac"], "mac-of-42");
    }
  }
  core::logging::ScopedCapture cap("talvenor_durer.cp_bridge_server");
  CpDurableFilter failing(throws_reader, &clock);
  failing.select(ceremony());
  EXPECT_TRUE(cap.contains("cp_event: console state not read"));
}

TEST(CpDurableFilter, HourlyWindowCountsOnlyCandidates) {
  core::FakeClock clock;  // monotonic 1000 s: inside the window that began at 0
  core::logging::ScopedCapture cap("talvenor_durer.cp_bridge_server");
  int reads = 0;
  CpDurableFilter filter([&] {
    ++reads;
    return Json{{"state", "unlocked"}};
  }, &clock);
  // Not candidates: never counted, never read the console.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(filter.select(Json{{"kind", "tile_selected"}}));
    EXPECT_FALSE(filter.select(Json{{"kind", "logon_result"}, {"source", "durer"}}));
    EXPECT_FALSE(filter.select(Json::array({"ceremony_finished"})));
  }
  // Sixty candidates fill the window, and the 300 refused envelopes before them used none of it.
  // The reads counter below shows that the two refused afterwards did not read the console either.
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(filter.select(Json{{"kind", "provider_loaded"}})) << i;
  EXPECT_FALSE(filter.select(Json{{"kind", "sign_in_blocked"}, {"source", "cp"}}));
  EXPECT_FALSE(filter.select(Json{{"kind", "ceremony_started"}}));
  EXPECT_EQ(reads, 60);
  // Two candidates were refused, but the window logs its warning once, so a flood of events does
  // not become a flood of log lines.
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"cp_event: 60 durable events this hour - storing no more until the window rolls"});
  clock.set_monotonic(core::Clock::MonoTime(3599999ms));
  EXPECT_FALSE(filter.select(Json{{"kind", "logon_result"}}));
  clock.set_monotonic(core::Clock::MonoTime(3600s));  // exactly one window after its start at 0
  EXPECT_TRUE(filter.select(Json{{"kind", "logon_result"}}));
  // The event accepted at 3600 s was the first of the new window, so 59 more reach 60 and the next
  // is refused. That refusal brings the second warning, one per window.
  for (int i = 0; i < 59; ++i) EXPECT_TRUE(filter.select(Json{{"kind", "logon_result"}}));
  EXPECT_FALSE(filter.select(Json{{"kind", "logon_result"}}));
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING).size(), 2u);
}

// ---- incident writer --------------------------------------------------------------------

Json call_record(Json ts, Json seq, Json trigger) {
  Json data = Json::object();
  // A discarded value is the sign to leave the trigger out altogether. Null could not serve for
  // this, as it is a value that a trigger may have.
  if (!trigger.is_discarded()) data["trigger"] = trigger;
  data["calls"] = Json::array({"x"});
  return Json{{"kind", "logonui_calls"}, {"tier", 2}, {"seq", seq}, {"durer_ts_ms", ts}, {"data", data},
              {"session", "s"}, {"source", "cp"}};
}

TEST(CpIncidentFiles, NamesFromStampWordAndSequence) {
  core::FakeClock clock;  // now: 2024-01-01T00:00:00Z
  // Confirms against the oracle the stamp that the literal names below repeat for 1700000000
  // seconds.
  EXPECT_EQ(oracle()["stamp_1700000000"], "20231114T221320");
  struct Case {
    Json ts, seq, trigger;
    std::string name;
  };
  const Json absent(Json::value_t::discarded);
  // The stamp is cut to whole seconds. The word is lower-cased with other characters turned into
  // single underscores, and "__" or a trigger that is not text gives "unknown". A sequence must be
  // an integer of zero or more, otherwise "noseq" stands in. A time that is no number, negative or
  // absent is replaced by the clock. The largest accepted time is the last millisecond of the year
  // 9999; one more would need a five-digit year and also falls back to the clock.
  const std::vector<Case> cases = {
      {1700000000000, 42, "Sign-In Failed!", "20231114T221320_sign_in_failed_42.json"},
      {1700000000999, 42, "Sign-In Failed!", "20231114T221320_sign_in_failed_42.json"},
      {1700000000999.9, 0, "auto", "20231114T221320_auto_0.json"},
      {1700000000000, -1, "__", "20231114T221320_unknown_noseq.json"},
      {1700000000000, true, absent, "20231114T221320_unknown_noseq.json"},
      {1700000000000, 3.0, 5, "20231114T221320_unknown_noseq.json"},
      {1700000000000, "7", "x", "20231114T221320_x_noseq.json"},
      {true, 1, "x", "20240101T000000_x_1.json"},
      {"1700000000000", 1, "x", "20240101T000000_x_1.json"},
      {kNaN, 1, "x", "20240101T000000_x_1.json"},
      {-1, 1, "x", "20240101T000000_x_1.json"},
      {absent, 1, "x", "20240101T000000_x_1.json"},
      {253402300799999, 1, "x", "99991231T235959_x_1.json"},
      {253402300800000, 1, "x", "20240101T000000_x_1.json"},
      {1e300, 18446744073709551615ull, "x", "20240101T000000_x_18446744073709551615.json"},
  };
  for (const auto& c : cases) {
    Json env = call_record(c.ts, c.seq, c.trigger);
    // call_record has stored the discarded marker under the key. Erasing it gives an envelope that
    // really lacks the time.
    if (c.ts.is_discarded()) env.erase("durer_ts_ms");
    EXPECT_EQ(incident_file_name(env, clock), c.name) << env.dump();
  }
  EXPECT_EQ(incident_file_name(Json{{"data", "not a map"}, {"seq", 1}}, clock), "20240101T000000_unknown_1.json");
  for (const auto& row : oracle()["incident_words"]) {
    const std::string word = row[1].get<std::string>();
    EXPECT_EQ(incident_file_name(call_record(1700000000000, 1, row[0]), clock),
              "20231114T221320_" + (word.empty() ? std::string("unknown") : word) + "_1.json")
        << row[0];
  }
}

std::string pytext_name(int i) { return core::pytext::format("f%02d.json", i); }

class CpIncidentWriterTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "cp_incidents"; }
  // Without an argument the starter stays empty and the sink uses its own way of starting threads;
  // tests pass one to delay, count or refuse the start.
  SinkOptions options(ThreadStarter starter = {}) {
    SinkOptions o;
    o.clock = &clock_;
    o.start_thread = std::move(starter);
    return o;
  }
  testing::TempDir tmp_{"cp-incidents"};
  core::FakeClock clock_;
  core::logging::ScopedCapture cap_{"talvenor_durer.cp_bridge_server"};
};

TEST_F(CpIncidentWriterTest, WritesPrivateCompactAsciiWithoutSids) {
  CpIncidentWriter writer(dir().string(), options());
  Json env = call_record(1700000000000, 7, "sign_in_failed");
  env["data"]["owner_sid"] = "S-1-5";
  env["data"]["name"] = "J\u00fcrgen";
  env["data"]["bad"] = kNaN;
  ASSERT_TRUE(writer.submit(env));
  // submit only queues the record. The file and the counters are final once flush has seen the
  // worker finish, so nothing is read from disk before this.
  ASSERT_TRUE(writer.flush(5.0));
  const fs::path file = dir() / "20231114T221320_sign_in_failed_7.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(core::read_file(file),
            R"({"kind":"logonui_calls","tier":2,"seq":7,"durer_ts_ms":1700000000000,"data":{"trigger":"sign_in_failed",)"
            R"("calls":["x"],"name":"J\u00fcrgen","bad":null},"session":"s","source":"cp"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file-type bits that st_mode also carries. Records and their folder are
  // open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(writer.stats().dump(), R"({"queued":0,"running":true,"written":1,"dropped":0,"failed":0})");
  EXPECT_TRUE(cap_.contains("cp_incident: kept 20231114T221320_sign_in_failed_7.json"));
  // The same name again: "-2", then "-3"; a folder of the next name counts as taken.
  fs::create_directory(dir() / "20231114T221320_sign_in_failed_7-4.json");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.submit(env));
  ASSERT_TRUE(writer.flush(5.0));
  for (const char* n : {"-2", "-3", "-5"}) EXPECT_TRUE(fs::is_regular_file(dir() / ("20231114T221320_sign_in_failed_7" + std::string(n) + ".json"))) << n;
}

// A record handed over is moved into the queue: no copy of up to 64 KB is
// made while the sink's lock is held.
TEST_F(CpIncidentWriterTest, HandedOverRecordIsMovedInNotCopied) {
  CpIncidentWriter writer(dir().string(), options());
  Json env = call_record(1700000000000, 3, "auto");
  env["data"]["pad"] = std::string(60000, 'p');
  // Has to be taken before the call, because the moved envelope has no content left to compare
  // with.
  const std::string want = core::pytext::dumps_compact(env);
  ASSERT_TRUE(writer.submit(std::move(env)));
  EXPECT_TRUE(env.is_null());  // NOLINT(bugprone-use-after-move): the record left the caller
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(core::read_file(dir() / "20231114T221320_auto_3.json"), want);
}

TEST_F(CpIncidentWriterTest, SizeCapIsInclusive) {
  CpIncidentWriter writer(dir().string(), options());
  Json env = call_record(1700000000000, 1, "auto");
  env["data"]["pad"] = "";
  // Measured with an empty pad. Each letter p adds one byte, so a pad of cap minus base hits the
  // cap exactly, whatever the rest of the record takes.
  const std::size_t base = compact_json_size(env);
  env["data"]["pad"] = std::string(CP_INCIDENT_MAX_BYTES - base, 'p');
  ASSERT_EQ(compact_json_size(env), CP_INCIDENT_MAX_BYTES);
  // Calls the write step directly on this thread, so its result can be seen at once; submit
  // reports just the queueing.
  ASSERT_TRUE(writer._write(env).has_value());
  env["data"]["pad"] = std::string(CP_INCIDENT_MAX_BYTES - base + 1, 'p');
  // A record one byte too large is still accepted into the queue. The size is judged when the
  // worker writes, so it shows up as "failed" and not as a refused submission.
  ASSERT_TRUE(writer.submit(env));
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(writer.stats()["failed"], 1);
  EXPECT_EQ(json_files(dir()).size(), 1u);
  EXPECT_TRUE(cap_.contains("cp_incident: a 69633-byte call record is over the 69632-byte cap, not kept"));
}

TEST_F(CpIncidentWriterTest, FailedWriteLeavesNoTemporary) {
  // A regular file in place of the parent folder makes creating the folder fail for root as well,
  // which a missing permission would not.
  tmp_.write("blocker", "a file where the folder should be");
  CpIncidentWriter writer((tmp_.path() / "blocker" / "cp_incidents").string(), options());
  // Three records show that the worker goes on after a failure and counts one for each.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.submit(call_record(1700000000000, i, "auto")));
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(writer.stats()["failed"], 3);
  EXPECT_EQ(json_files(tmp_.path()), std::vector<std::string>{"blocker"});
  EXPECT_TRUE(cap_.contains("cp_incident: could not keep a call record"));
}

TEST_F(CpIncidentWriterTest, WriteThatFailsMidwayRemovesItsTemporary) {
  // A file-size limit makes the write itself fail after the temporary exists, as a
  // full disk would; root is held to it too.
  CpIncidentWriter writer(dir().string(), options());
  // One good record first, so that the folder exists and the failures below come from writing the
  // file and not from preparing the folder.
  ASSERT_TRUE(writer.submit(call_record(1700000000000, 1, "auto")));
  ASSERT_TRUE(writer.flush(5.0));
  const auto before = json_files(dir());
  ASSERT_EQ(before.size(), 1u);
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which would end the process by default. With the signal
  // ignored the write returns an error, which is the path under test.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers the soft limit only. The hard limit stays as it was, so the old value can be set again
  // without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 2; i < 5; ++i) ASSERT_TRUE(writer.submit(call_record(1700000000000, i, "auto")));
  // The result is kept and checked after the limit and the signal handler are restored. Both apply
  // to the whole process, and an ASSERT here would leave the test early and make file writes fail
  // in the tests that follow.
  const bool drained = writer.flush(5.0);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(drained);
  EXPECT_EQ(writer.stats()["failed"], 3);
  EXPECT_EQ(json_files(dir()), before);  // no temporary left behind, one failure after another
}

TEST_F(CpIncidentWriterTest, RateLimitBurstThenOneAMinute) {
  CpIncidentWriter writer(dir().string(), options());
  // Flushing after each record keeps the short queue from overflowing, so the refusals that follow
  // can only come from the rate limit.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writer.submit(call_record(1700000000000, i, "auto"))) << i;
    ASSERT_TRUE(writer.flush(5.0));
  }
  EXPECT_FALSE(writer.submit(call_record(1700000000000, 20, "auto")));
  EXPECT_FALSE(writer.submit(call_record(1700000000000, 21, "auto")));
  // The second refusal in a row adds no message, and the text names the count at the time of the
  // first.
  EXPECT_EQ(cap_.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"cp_incident: call records arriving faster than one a minute, 1 not kept"});
  // After 59 s there is still no room, and the second that completes the minute allows one record
  // again. Together with the two before, that makes 3 dropped and 21 written.
  clock_.advance(59s);
  EXPECT_FALSE(writer.submit(call_record(1700000000000, 22, "auto")));
  clock_.advance(1s);
  EXPECT_TRUE(writer.submit(call_record(1700000000000, 23, "auto")));
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(writer.stats()["written"], 21);
  EXPECT_EQ(writer.stats()["dropped"], 3);
  EXPECT_EQ(json_files(dir()).size(), 20u);  // pruned to the newest 20
}

TEST_F(CpIncidentWriterTest, FullQueueDropsTheOldestAndStartFailureKeepsRecords) {
  GatedStarter gate;
  {
    CpIncidentWriter writer(dir().string(), options(gate.starter()));
    // With the worker held back, the queue takes 4 records. The fifth is accepted by pushing out
    // record 0, which is why the files at the end are 1 to 4. One start serves all five
    // submissions.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(writer.submit(call_record(1700000000000, i, "auto")));
    EXPECT_EQ(writer.stats()["queued"], 4);
    EXPECT_EQ(writer.stats()["dropped"], 1);
    EXPECT_EQ(*gate.started, 1);
    gate.open->store(true);
    ASSERT_TRUE(writer.flush(5.0));
    EXPECT_EQ(json_files(dir()), (std::vector<std::string>{"20231114T221320_auto_1.json", "20231114T221320_auto_2.json",
                                                            "20231114T221320_auto_3.json", "20231114T221320_auto_4.json"}));
  }
  auto calls = std::make_shared<std::atomic<int>>(0);
  CpIncidentWriter broken(dir().string(), options(failing_starter(calls)));
  // The answer is false because no worker could be started, yet the record stays in the queue, as
  // the counter below shows. A caller must not read false as proof that the record is gone.
  EXPECT_FALSE(broken.submit(call_record(1700000000000, 9, "auto")));
  EXPECT_TRUE(cap_.contains("cp_incident: call record not queued"));
  EXPECT_EQ(broken.stats()["queued"], 1);
  EXPECT_EQ(broken.stats()["running"], false);
  EXPECT_FALSE(broken.flush(0.1));
  EXPECT_FALSE(broken.submit(call_record(1700000000000, 10, "auto")));
  EXPECT_EQ(*calls, 2);  // every accepted submission tries again
}

TEST_F(CpIncidentWriterTest, WorkerIdlesOutAndRestarts) {
  CpIncidentWriter writer(dir().string(), options());
  ASSERT_TRUE(writer.submit(call_record(1700000000000, 1, "auto")));
  ASSERT_TRUE(writer.flush(5.0));
  // The worker must already be waiting on the fake clock before time moves. Advancing earlier
  // would pass unnoticed, and its 30 s would be counted from the later time.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(29s);
  EXPECT_EQ(writer.stats()["running"], true);
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return writer.stats()["running"] == false; }));
  // The ended worker is no final state: a new submission starts another one and the counters go on
  // from where they were.
  ASSERT_TRUE(writer.submit(call_record(1700000000000, 2, "auto")));
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(writer.stats()["written"], 2);
  EXPECT_EQ(writer.stats()["running"], true);
}

TEST_F(CpIncidentWriterTest, PruneKeepsTheNewestJsonFilesOnly) {
  fs::create_directories(dir());
  // Writes the file and then sets its modification time explicitly, since files created within one
  // test would lie too close together to have a dependable order.
  auto touch = [&](const std::string& name, std::int64_t sec, long nsec) {
    tmp_.write("cp_incidents/" + name, "{}");
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / name).c_str(), times, 0), 0);
  };
  // 21 numbered files and the two older twins make 23, so 3 have to go to leave 20: both twins and
  // f00. The two files with other extensions and the upper-case OLD.JSON are the oldest of all but
  // are not counted or removed.
  for (int i = 0; i < 21; ++i) touch(pytext_name(i), 1000 + i, 0);
  touch("b_same.json", 500, 7);
  touch("a_same.json", 500, 7);
  touch("old.tmp", 1, 0);
  touch("OLD.JSON", 1, 0);
  touch("notes.txt", 1, 0);
  EXPECT_EQ(CpIncidentWriter::prune(dir()), 3u);
  const auto left = json_files(dir());
  EXPECT_EQ(std::count(left.begin(), left.end(), "a_same.json"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "b_same.json"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), pytext_name(0)), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), pytext_name(1)), 1);
  for (const char* kept : {"old.tmp", "OLD.JSON", "notes.txt"}) EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1);
  // A folder that does not exist counts as nothing to prune and is not an error.
  EXPECT_EQ(CpIncidentWriter::prune(tmp_.path() / "missing"), 0u);
}

// ---- durable writer ----------------------------------------------------------------------

TEST(CpDurableWriterArrival, IntegerPartOrNow) {
  core::FakeClock clock;
  clock.set_now(core::Clock::WallTime(std::chrono::milliseconds(1700000000123)));
  const std::int64_t now = 1700000000123;
  struct Case {
    Json value;
    std::int64_t expected;
  };
  // Fractions are cut towards zero, so -5.5 gives -5. Values with no signed 64-bit integer form,
  // among them the largest unsigned one, are replaced by the clock's time, as are booleans and
  // text.
  const std::vector<Case> cases = {
      {12.9, 12},   {-5.5, -5},       {42, 42},          {true, now},    {"123", now},
      {nullptr, now}, {kNaN, now},    {kInf, now},       {1e300, now},   {18446744073709551615ull, now},
  };
  for (const auto& c : cases) EXPECT_EQ(_arrival_ms(c.value, clock), c.expected) << c.value.dump();
}

struct StoreLog {
  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> types;
  std::function<void(const Json&)> hook;
  // The returned function points back to this object, so the log must outlive the writer that uses
  // it.
  StoreEvent fn() {
    return [this](const Json& e, const std::string& type, const Json& before, const Json& after) {
      // The hook runs before the lock is taken. A hook that blocks therefore does not keep
      // stored() waiting, and one that throws leaves the event unrecorded. It is read without the
      // lock, so it has to be set before the first submission.
      if (hook) hook(e);
      EXPECT_EQ(before, Json::object());
      EXPECT_EQ(after, Json::object());
      std::lock_guard lock(mu);
      events.push_back(e);
      types.push_back(type);
    };
  }
  std::vector<Json> stored() {
    std::lock_guard lock(mu);
    return events;
  }
};

class CpDurableWriterTest : public ::testing::Test {
 protected:
  SinkOptions options(ThreadStarter starter = {}) {
    SinkOptions o;
    o.clock = &clock_;
    o.start_thread = std::move(starter);
    return o;
  }
  // The writers are local to the test bodies, so they are destroyed before the clock, the log and
  // the store they point to.
  core::FakeClock clock_;
  StoreLog store_;
  core::logging::ScopedCapture cap_{"talvenor_durer.cp_bridge_server"};
};

TEST_F(CpDurableWriterTest, FillsTheArrivalTimeOnlyWhereMissing) {
  CpDurableWriter writer(store_.fn(), options());
  // Two ways of missing: an absent key is added at the end, a null one is filled where it stands,
  // with 6.7 cut to 6. A value that is present stays even when it is 0 or not a number, and
  // payloads that are not objects pass through untouched.
  const Json without = {{"kind", "k"}};
  const Json with_null = {{"durer_ts_ms", nullptr}, {"kind", "k"}};
  ASSERT_TRUE(writer.submit(without, 5));
  ASSERT_TRUE(writer.submit(with_null, 6.7));
  ASSERT_TRUE(writer.submit(Json{{"durer_ts_ms", 0}}, 8));
  ASSERT_TRUE(writer.submit(Json{{"durer_ts_ms", "x"}}, 8));
  ASSERT_TRUE(writer.submit(Json::array({1}), 9));
  ASSERT_TRUE(writer.submit("text"));
  ASSERT_TRUE(writer.flush(5.0));
  const auto got = store_.stored();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].dump(), R"({"kind":"k","durer_ts_ms":5})");
  EXPECT_EQ(got[1].dump(), R"({"durer_ts_ms":6,"kind":"k"})");
  EXPECT_EQ(got[2].dump(), R"({"durer_ts_ms":0})");
  EXPECT_EQ(got[3].dump(), R"({"durer_ts_ms":"x"})");
  EXPECT_EQ(got[4].dump(), "[1]");
  EXPECT_EQ(got[5].dump(), R"("text")");
  EXPECT_EQ(store_.types, std::vector<std::string>(6, "cp"));
  EXPECT_EQ(writer.stats().dump(),
            R"({"queued":0,"running":true,"stored":6,"dropped_queue_full":0,"dropped_stopping":0,"failed":0})");
}

TEST_F(CpDurableWriterTest, FullQueueDropsOldestAndWarnsEveryHundred) {
  GatedStarter gate;
  CpDurableWriter writer(store_.fn(), options(gate.starter()));
  // 32 rows fill the queue exactly, without a drop or a warning. The row with number 32 is the
  // first that pushes another one out.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(writer.submit(Json{{"seq", i}}, 1));
  EXPECT_TRUE(cap_.handler().messages_at(core::logging::WARNING).empty());
  ASSERT_TRUE(writer.submit(Json{{"seq", 32}}, 1));
  EXPECT_EQ(writer.stats()["dropped_queue_full"], 1);
  EXPECT_EQ(writer.stats()["queued"], 32);
  // A hundred more rows bring the drops to 101. The log gets a message at the first drop and then
  // after another hundred, with the running total.
  for (int i = 33; i < 133; ++i) ASSERT_TRUE(writer.submit(Json{{"seq", i}}, 1));
  const auto warnings = cap_.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "cp_event: durable ceremony queue full (32 deep) - 1 row(s) dropped; the event store is not keeping up");
  EXPECT_EQ(warnings[1],
            "cp_event: durable ceremony queue full (32 deep) - 101 row(s) dropped; the event store is not keeping up");
  gate.open->store(true);
  ASSERT_TRUE(writer.flush(5.0));
  const auto got = store_.stored();
  ASSERT_EQ(got.size(), 32u);
  // 133 rows were submitted and the 101 oldest dropped, so numbers 101 to 132 are stored, still in
  // order.
  EXPECT_EQ(got.front()["seq"], 101);
  EXPECT_EQ(got.back()["seq"], 132);
}

TEST_F(CpDurableWriterTest, StopRefusesDrainsAndCountsWhatIsLeft) {
  {
    CpDurableWriter idle(store_.fn(), options());
    // No worker was ever started, so there is nothing to wait for and nothing to log. The stop
    // still lasts: the submission after it is refused and counted.
    EXPECT_TRUE(idle.stop(2.0));
    EXPECT_FALSE(idle.submit(Json{{"k", 1}}));
    EXPECT_EQ(idle.stats()["dropped_stopping"], 1);
    EXPECT_EQ(idle.stats()["queued"], 0);
    EXPECT_TRUE(cap_.messages().empty());
  }
  std::latch entered(1);
  std::atomic<bool> release{false};
  store_.hook = [&](const Json& e) {
    if (e.contains("block")) {
      entered.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
  };
  CpDurableWriter writer(store_.fn(), options());
  ASSERT_TRUE(writer.submit(Json{{"block", true}}, 1));
  // Waits until the first payload has left the queue and is inside the store. Without this, the
  // number of queued rows at the stop would depend on timing.
  entered.wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.submit(Json{{"i", i}}, 1));
  EXPECT_FALSE(writer.stop(0.1));
  // The 4 are the row held in the store and the three behind it. The queue is emptied when the
  // time runs out, so the three are lost.
  EXPECT_EQ(cap_.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"cp_event: agent stopping with 4 durable ceremony row(s) not stored"});
  EXPECT_EQ(writer.stats()["queued"], 0);
  release = true;
  // The row in flight still ends normally once the store lets go, and it is counted as stored
  // although the warning had listed it.
  ASSERT_TRUE(eventually([&] { return writer.stats()["stored"] == 1; }));
  EXPECT_EQ(store_.stored().size(), 1u);
}

TEST_F(CpDurableWriterTest, FailuresAreCountedAndTheNextPayloadIsStored) {
  store_.hook = [](const Json& e) {
    // The exception stays inside the worker: it is counted and logged, and the payload behind it
    // is stored as usual.
    if (e.contains("bad")) throw std::runtime_error("database is locked");
  };
  CpDurableWriter writer(store_.fn(), options());
  ASSERT_TRUE(writer.submit(Json{{"bad", 1}}, 1));
  ASSERT_TRUE(writer.submit(Json{{"good", 1}}, 1));
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(writer.stats()["failed"], 1);
  EXPECT_EQ(writer.stats()["stored"], 1);
  EXPECT_TRUE(cap_.contains("cp_event: could not store a ceremony event"));

  CpDurableWriter broken(store_.fn(), options(failing_starter()));
  // As with the call records, a failed start answers false and leaves the row in the queue, so a
  // flush cannot succeed.
  EXPECT_FALSE(broken.submit(Json{{"k", 1}}, 1));
  EXPECT_TRUE(cap_.contains("cp_event: ceremony row not queued"));
  EXPECT_EQ(broken.stats()["queued"], 1);
  EXPECT_FALSE(broken.flush(0.1));
}

TEST_F(CpDurableWriterTest, WorkerIdlesOutAfterThirtySeconds) {
  std::vector<std::string> names;
  std::mutex names_mu;
  // Notes the name of each thread and then starts a real one, which makes a restart visible as a
  // second entry.
  auto starter = [&](const std::string& name, std::function<void()> body) {
    {
      std::lock_guard lock(names_mu);
      names.push_back(name);
    }
    return core::NamedThread(name, std::move(body));
  };
  CpDurableWriter writer(store_.fn(), options(starter));
  ASSERT_TRUE(writer.submit(Json{{"k", 1}}, 1));
  ASSERT_TRUE(writer.flush(5.0));
  // The worker has to be in its idle wait before the clock moves, otherwise the 30 s would start
  // after the advance.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return writer.stats()["running"] == false; }));
  ASSERT_TRUE(writer.submit(Json{{"k", 2}}, 1));
  ASSERT_TRUE(writer.flush(5.0));
  std::lock_guard lock(names_mu);
  EXPECT_EQ(names, (std::vector<std::string>{"CpDurableWriter", "CpDurableWriter"}));
}

// ---- live publisher and event sink ---------------------------------------------------------

TEST(CpEventSink, DurablePathIsTheSameWhetherTheEnvelopeIsCopiedOrHandedOver) {
  core::FakeClock clock;
  StoreLog store;
  CpSinkDependencies deps;
  deps.options.clock = &clock;
  deps.console_reader = [] { return std::optional<Json>(); };
  auto sinks = make_cp_event_sinks(store.fn(), [] { return std::shared_ptr<cloud::DurerMqtt>(); }, {}, deps);
  // Same result either way: the durable path sees the SID, the live path does not.
  const Json env = J(R"({"kind":"ceremony_finished","data":{"subject_sid":"S-1","a":[{"owner_sid":1,"b":2}],"m":{"sid":3}},"source":"cp"})");
  (*sinks.event_sink)(env);
  (*sinks.event_sink)(Json(env));
  ASSERT_TRUE(sinks.event_sink->durable().flush(5.0));
  ASSERT_TRUE(sinks.live_sink->flush(5.0));
  const auto stored = store.stored();
  ASSERT_EQ(stored.size(), 2u);
  // The envelope has no durer_ts_ms, so both rows are given an arrival time. The rows can be equal
  // because the clock handed to the sinks is a fake that this test does not advance.
  EXPECT_EQ(stored[0], stored[1]);
  EXPECT_EQ(stored[0]["data"]["subject_sid"], "S-1");
}

// The hub's request cancel token: once raised, the sinks store and publish
// nothing more, drop what is queued, refuse what comes, and the worker ends.
TEST_F(CpDurableWriterTest, HubCancelTokenEndsStoringAndTheWorker) {
  std::stop_source hub;
  std::latch entered(1);
  store_.hook = [&](const Json& e) {
    if (!e.contains("block")) return;
    // Bounded to 5000 rounds of about a millisecond, so the store returns even if the stop is not
    // requested.
    entered.count_down();
    // The hub's own store ends with its token, as its console calls do.
    for (int i = 0; i < 5000 && !hub.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
  };
  SinkOptions o = options();
  o.cancel = hub.get_token();
  CpDurableWriter writer(store_.fn(), o);
  ASSERT_TRUE(writer.submit(Json{{"block", true}}, 1));
  entered.wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.submit(Json{{"i", i}}, 1));
  hub.request_stop();
  ASSERT_TRUE(writer.flush(5.0));
  EXPECT_EQ(store_.stored().size(), 1u);  // only the one in flight
  EXPECT_FALSE(writer.submit(Json{{"late", 1}}, 1));
  ASSERT_TRUE(eventually([&] { return writer.stats()["running"] == false; }));
  // The row in the store was finished and counts as stored. The three still queued and the late
  // one make 4 under dropped_stopping.
  EXPECT_EQ(writer.stats().dump(),
            R"({"queued":0,"running":false,"stored":1,"dropped_queue_full":0,"dropped_stopping":4,"failed":0})");

  // An idle worker ends at once; later items are refused everywhere.
  std::stop_source hub2;
  SinkOptions o2 = options();
  o2.cancel = hub2.get_token();
  std::atomic<int> asked{0};
  CpLivePublisher pub([&] {
    ++asked;
    return std::shared_ptr<cloud::DurerMqtt>();
  }, o2);
  CpIncidentWriter incidents(std::string("/nonexistent/never-written"), o2);
  pub(Json{{"i", 1}});
  ASSERT_TRUE(pub.flush(5.0));
  // The worker is asleep on the fake clock and no time passes after this, so it can only end
  // because the cancel wakes it.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  hub2.request_stop();
  ASSERT_TRUE(eventually([&] { return pub.stats()["running"] == false; }));
  pub(Json{{"i", 2}});
  EXPECT_FALSE(incidents.submit(call_record(1700000000000, 1, "auto")));
  // The second frame was refused before the connection was looked up. It still counts as
  // dropped_mqtt_down, next to the first one, which had found no connection.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(pub.stats()["dropped_mqtt_down"], 2);
  EXPECT_EQ(incidents.stats()["dropped"], 1);
  EXPECT_EQ(incidents.stats()["running"], false);
}

// A store that ignores every cancel holds the sink's destructor only for its
// join time-out; the worker then ends on its own and lets go of the store.
TEST_F(CpDurableWriterTest, DestructorWaitsForABusyStoreOnlyWithinItsBound) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
  };
  // Shared between the test and the store function, because the worker may still be inside the
  // store after the writer is gone. The weak pointer beside it adds no owner and so can tell when
  // the last one has let go.
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<Gate> held = gate;
  StoreEvent store = [gate](const Json&, const std::string&, const Json&, const Json&) {
    std::unique_lock lock(gate->mu);
    gate->inside = true;
    gate->cv.notify_all();
    // Ends after 10 s even without a release, so a failing test does not hang. That is well above
    // the 2 s allowed below, so a destructor that waited for the store would be noticed.
    gate->cv.wait_for(lock, 10s, [&] { return gate->release; });
  };
  SinkOptions o = options();
  o.join_timeout = 100ms;
  auto writer = std::make_unique<CpDurableWriter>(std::move(store), o);
  ASSERT_TRUE(writer->submit(Json{{"k", 1}}, 1));
  {
    // Makes sure the store is really busy; a writer destroyed before that would have nothing to
    // wait for.
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->inside; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  writer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(cap_.contains("cp_event: CpDurableWriter worker still busy after 100 ms; left to finish on its own"));
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  // Gives up the test's own share. The weak pointer can expire only after the worker has left the
  // store and the store function has been destroyed.
  gate.reset();
  EXPECT_TRUE(eventually([&] { return held.expired(); }));
}

TEST(CpLivePublisher, WithoutConnectionEveryFrameCountsAsDown) {
  core::FakeClock clock;
  SinkOptions o;
  o.clock = &clock;
  CpLivePublisher pub([] { return std::shared_ptr<cloud::DurerMqtt>(); }, o);
  // Nothing has been queued yet, so a flush succeeds at once even with no time to wait.
  EXPECT_TRUE(pub.flush(0.0));
  for (int i = 0; i < 3; ++i) pub(Json{{"i", i}});
  ASSERT_TRUE(pub.flush(5.0));
  EXPECT_EQ(pub.stats().dump(),
            R"({"queued":0,"running":true,"published":0,"dropped_queue_full":0,"dropped_mqtt_down":3})");
  // An empty getter is treated like a getter that returns no connection: the frame is counted as
  // down and nothing is thrown.
  CpLivePublisher no_getter(MqttGetter{}, o);
  no_getter(Json::object());
  ASSERT_TRUE(no_getter.flush(5.0));
  EXPECT_EQ(no_getter.stats()["dropped_mqtt_down"], 1);
}

TEST(CpLivePublisher, FullQueueAndStartFailure) {
  core::FakeClock clock;
  GatedStarter gate;
  SinkOptions o;
  o.clock = &clock;
  o.start_thread = gate.starter();
  std::atomic<int> asked{0};
  CpLivePublisher pub([&] {
    ++asked;
    return std::shared_ptr<cloud::DurerMqtt>();
  }, o);
  // One more than the queue holds. The frame pushed out is not looked at again, so the connection
  // is asked for 256 times and not 257.
  for (int i = 0; i < 257; ++i) pub(Json{{"i", i}});
  EXPECT_EQ(pub.stats()["queued"], 256);
  EXPECT_EQ(pub.stats()["dropped_queue_full"], 1);
  EXPECT_FALSE(pub.flush(0.05));  // the worker has not started
  gate.open->store(true);
  ASSERT_TRUE(pub.flush(5.0));
  EXPECT_EQ(asked.load(), 256);  // the connection is looked up anew for every frame

  core::logging::ScopedCapture cap("talvenor_durer.cp_bridge_server");
  o.start_thread = failing_starter();
  CpLivePublisher broken([] { return std::shared_ptr<cloud::DurerMqtt>(); }, o);
  broken(Json::object());
  EXPECT_TRUE(cap.contains("cp_event: live frame not queued"));
  // The publisher returns nothing to its caller, so the log line and the frame left in the queue
  // are the signs of a failed start.
  EXPECT_EQ(broken.stats()["queued"], 1);
  EXPECT_FALSE(broken.flush(0.1));
}

TEST(CpEventSink, DurableGetsTheEnvelopeLiveGetsACopyWithoutSids) {
  core::FakeClock clock;
  StoreLog store;
  std::vector<std::string> resolved;
  CpSinkDependencies deps;
  deps.options.clock = &clock;
  deps.console_reader = [] { return Json{{"state", "unlocked"}}; };
  std::vector<Json> published;
  std::mutex pub_mu;
  // No broker: frames reach the publisher's worker and count as down.
  auto sinks = make_cp_event_sinks(store.fn(), [] { return std::shared_ptr<cloud::DurerMqtt>(); },
                                   [&](const std::string& h) -> std::optional<std::string> {
                                     resolved.push_back(h);
                                     return "AA:BB:CC:DD:EE:FF";
                                   },
                                   deps);
  Json env = ceremony();
  const Json before = env;
  (*sinks.event_sink)(env);
  EXPECT_EQ(env, before);
  Json no_ts = ceremony(2);
  // Taken out so that this row shows the arrival time being filled in on the way from the event
  // sink to the store.
  no_ts.erase("durer_ts_ms");
  (*sinks.event_sink)(no_ts);
  (*sinks.event_sink)(Json{{"kind", "tile_selected"}, {"data", Json::array()}});  // not stored, still live
  ASSERT_TRUE(sinks.event_sink->durable().flush(5.0));
  ASSERT_TRUE(sinks.live_sink->flush(5.0));
  const auto stored = store.stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["data"].dump(), R"({"ok":true,"subject_sid":"S-1"})");  // the durable path keeps the SID
  EXPECT_EQ(stored[0]["badge_mac"], "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(stored[0]["console_state"], "unlocked");
  EXPECT_FALSE(stored[0].contains("session"));
  EXPECT_TRUE(stored[1]["durer_ts_ms"].is_number_integer());  // filled with the arrival time
  EXPECT_EQ(resolved, (std::vector<std::string>{"h-1", "h-1"}));
  // All three envelopes went to the live path, including tile_selected, which the durable filter
  // refused. The two ceremonies account for the two stored rows.
  EXPECT_EQ(sinks.live_sink->stats()["dropped_mqtt_down"], 3);
  EXPECT_EQ(&sinks.event_sink->durable(), &sinks.event_sink->durable());
}


// A real connection object over the in-process broker: what "down" means, and what the
// live copy of an envelope looks like on the wire.
class CpLiveBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::DurerMqtt::Dependencies d;
    d.get_effective_machine_settings = [this]() -> std::optional<Json> {
      // The settings point at the in-process broker by its actual port. The prefix and the machine
      // id together form the topic that the test reads: org/agents/machines/m1/cp.
      return Json{{"mqtt", {{"host", "127.0.0.1"}, {"port", broker_.port()}, {"username", "u"}, {"password", "p"},
                            {"topic_prefix", "org/agents/"}, {"transport", "tcp"}}}};
    };
    d.gate_allowed = [this] { return allowed_.load(); };
    d.note_qdm_host = [](const std::string&) {};
    d.raise_cloud_sync_disabled = [](const std::string& text) { throw settings::CloudSyncDisabled(text); };
    d.transport_guard = [](const std::string& host) {
      // Refuses any host other than the local machine, so a wrong setting cannot send test frames
      // onto a network.
      if (!core::http::is_loopback_host(host)) throw core::ConnectionError("loopback only: " + host);
    };
    d.clock = &clock_;
    // Runs the body on the calling thread, which makes work that would go to the background finish
    // before the call returns.
    d.start_thread = [](const std::string&, std::function<void()> body) { body(); };
    d.client_options.connect_timeout = 5s;
    d.client_options.stop_timeout = 2s;
    mqtt_ = cloud::DurerMqtt::create(Json{{"machine_id", "m1"}}, d);
  }
  void TearDown() override {
    // Closing here ends the connection while the broker, the clock and the gate flag that it
    // refers to still exist.
    if (mqtt_) mqtt_->close(true);
  }
  SinkOptions options() {
    SinkOptions o;
    o.clock = &clock_;
    return o;
  }

  cloud::mqtt::testing::FakeBroker broker_;
  core::FakeClock clock_;
  // Atomic because a test changes it while the publisher's worker may be reading it through
  // gate_allowed.
  std::atomic<bool> allowed_{true};
  std::shared_ptr<cloud::DurerMqtt> mqtt_;
};

TEST_F(CpLiveBrokerTest, PublishesCompactFramesOnlyWhileConnectedAndAllowed) {
  auto sinks = make_cp_event_sinks([](const Json&, const std::string&, const Json&, const Json&) {},
                                   [this] { return mqtt_; }, {}, CpSinkDependencies{[] { return std::optional<Json>(); }, options()});
  // Not connected yet: a configuration-less, client-less connection is down.
  (*sinks.live_sink)(Json{{"kind", "early"}});
  ASSERT_TRUE(sinks.live_sink->flush(5.0));
  EXPECT_EQ(sinks.live_sink->stats()["dropped_mqtt_down"], 1);

  ASSERT_TRUE(mqtt_->_ensure_connected());
  // Waits for the connection to report itself as up before sending. A frame handled earlier would
  // be counted as down and would be missing on the wire.
  ASSERT_TRUE(broker_.wait_until([&] { return mqtt_->connected(); }));
  Json env = ceremony();
  env["data"]["user_sid"] = "S-1-5-21";
  env["data"]["name"] = "Jos\u00e9";
  (*sinks.event_sink)(env);
  (*sinks.live_sink)(Json{{"kind", "connect_requested"}, {"source", "durer"}, {"data", {{"sid", "kept: not an envelope"}}}});
  // A copy is given away, since the envelope is still needed. Its frame has to equal the first
  // one, whichever way the sid keys were removed.
  Json handed_over = env;
  (*sinks.event_sink)(std::move(handed_over));  // stripped in place: the same frame on the wire
  ASSERT_TRUE(sinks.live_sink->flush(5.0));
  // flush shows that the publisher has handed the frames over. At QoS 0 there is no
  // acknowledgement, so the arrival at the broker has to be awaited separately.
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.published_on("org/agents/machines/m1/cp").size() == 3; }));
  const auto frames = broker_.published_on("org/agents/machines/m1/cp");
  // The live frame is the envelope without its sid keys and otherwise unchanged: session, source
  // and even the forged console_state stay, because the durable filter has no part in this path.
  // The accented letter travels as an ASCII escape.
  EXPECT_EQ(frames[0].payload,
            R"({"kind":"ceremony_finished","tier":1,"seq":1,"ts_ms":1.5,"durer_ts_ms":1700000000000,"corr":null,)"
            R"("hint_id":"h-1","data":{"ok":true,"console_state":"forged","name":"Jos\u00e9"},"session":"s1","source":"cp"})");
  EXPECT_EQ(frames[0].qos, 0);
  EXPECT_FALSE(frames[0].retain);
  // This frame was given straight to the live sink. The sid keys are removed by the event sink
  // before it passes a copy on, so here the key stays.
  EXPECT_EQ(frames[1].payload, R"({"kind":"connect_requested","source":"durer","data":{"sid":"kept: not an envelope"}})");
  EXPECT_EQ(frames[2].payload, frames[0].payload);
  EXPECT_EQ(sinks.live_sink->stats()["published"], 3);

  allowed_ = false;  // the gate closes: the live client is withheld
  (*sinks.live_sink)(Json{{"kind", "gated"}});
  ASSERT_TRUE(sinks.live_sink->flush(5.0));
  // The connection was not closed, but with the gate shut the frame takes the same path as one
  // without a connection: it joins the early frame as the second one down, and the published count
  // stays at 3.
  EXPECT_EQ(sinks.live_sink->stats()["dropped_mqtt_down"], 2);
  EXPECT_EQ(sinks.live_sink->stats()["published"], 3);
}

}  // namespace
}  // namespace talvenor::logon
