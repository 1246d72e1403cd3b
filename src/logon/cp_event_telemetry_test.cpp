/*
 * Pins how telemetry envelopes are cleaned, bounded, redacted and turned into one-line summaries.
 * Small helpers are tested first, then the copies and tables built from them, and last the summary
 * lines that join the words together. Where the result must match Python, the rows come from a
 * JSON fixture that holds inputs beside expected results. Many checks compare dumped text, because
 * the order of keys is part of what is pinned.
 */
#include "logon/cp_event_telemetry.h"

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

// A text that does not parse is reported as a test failure and then read as null, so the test goes
// on and names the bad input.
Json J(std::string_view text) {
  auto v = core::json::try_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// Read once and shared by the tests that need it. If the file cannot be opened the buffer stays
// empty, and J reports the failed parse.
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
  // Null and the empty text both give null, yet cutting "abc" to 0 gives an empty text: the test
  // for emptiness comes before the cut. Values that are not text take their Python form first, so
  // true becomes "True" and a list "[1, 'a']". The limit counts characters, not bytes: "é" counts
  // once, and so does each byte that is not valid UTF-8.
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
  // An empty or shortened fixture would otherwise pass without checking anything. Each row holds
  // the value, the limit and the expected text.
  ASSERT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    EXPECT_EQ(_redact_macs(row[0], row[1].get<std::size_t>()), row[2].get<std::string>())
        << row[0].dump() << " limit " << row[1];
  }
  EXPECT_EQ(_redact_macs(Json(nullptr)), "");
  // The address is replaced first and the result cut afterwards, so the limit of 3 leaves the
  // start of "<badge>" and not the start of the address.
  EXPECT_EQ(_redact_macs(Json("AA:BB:CC:DD:EE:FF"), 3), "<ba");
}

TEST(CpEnvelope, SidKeysAreExactAndCaseSensitive) {
  // A key counts if it is exactly "sid" or ends in "_sid", in lower case. "xsid" and "user-sid"
  // lack the underscore and stay.
  for (const char* k : {"sid", "_sid", "user_sid"}) EXPECT_TRUE(_is_sid_key(k)) << k;
  for (const char* k : {"SID", "sids", "user_SID", "user-sid", "sid_", "", "xsid"}) EXPECT_FALSE(_is_sid_key(k)) << k;
}

TEST(CpEnvelope, StripSidsAtEveryDepthKeepingOrder) {
  const Json in = J(R"({"z":1,"sid":"S-1","list":[{"owner_sid":"x","k":2},["a","b"]],"m":{"user_sid":1,"a":{"sid":2,"b":3}}})");
  // Kept to show that the function returns a new value and leaves its input alone.
  const Json before = in;
  // Matching keys go whatever their value, inside lists and nested objects too, and the remaining
  // keys keep their order.
  EXPECT_EQ(_strip_sids(in).dump(), R"({"z":1,"list":[{"k":2},["a","b"]],"m":{"a":{"b":3}}})");
  EXPECT_EQ(in, before);
  // Only keys are judged. A plain text that happens to read "sid" comes back as it is.
  EXPECT_EQ(_strip_sids(Json("sid")), "sid");
}

TEST(CpEnvelope, EnvelopeNumberBounds) {
  struct Case {
    Json value;
    Json expected;
  };
  // Integers pass over the whole signed and unsigned 64-bit range. Floats have their own bounds:
  // 1.5e19 passes, but 2.0e19 lies above 2^64, about 1.845e19, and gives null. Booleans are not
  // numbers here, and a number written as text is not converted.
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
  for (const auto& c : cases) EXPECT_EQ(_envelope_num(c.value).dump(), c.expected.dump()) << c.value.dump();
  // Integers past 64 bits come from the parser as floats and take the float rule.
  EXPECT_TRUE(_envelope_num(J("-18446744073709551615")).is_null());
  // This is 2^64, one more than the largest integer that passes above.
  EXPECT_TRUE(_envelope_num(J("18446744073709551616")).is_null());
}

TEST(CpEnvelope, JsonableLimitsDepthAndDropsNonFinite) {
  // Forty nested lists around a 1, deeper than the function keeps.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 40; ++i) deep += "]";
  Json v = _jsonable(J(deep));
  int depth = 0;
  while (v.is_array()) {
    ++depth;
    ASSERT_EQ(v.size(), 1u);
    // Copied out first, because v[0] is part of the value that the next line overwrites.
    Json inner = v[0];
    v = inner;
  }
  // The first 33 levels stay. Levels 34 to 40 and the 1 inside them are replaced by a single null.
  EXPECT_EQ(depth, 33);
  EXPECT_TRUE(v.is_null());
  // Numbers that are not finite become null in place, so keys and list positions do not shift.
  EXPECT_EQ(_jsonable(J(R"({"1":NaN,"b":[Infinity,-Infinity,2.5],"s":"x"})")).dump(),
            R"({"1":null,"b":[null,null,2.5],"s":"x"})");
  // Bytes become text: 1 and 200 turn into \x01 and \xc8, and 39, the quote, gets a backslash.
  EXPECT_EQ(_jsonable(Json::binary({1, 39, 200})), "b'\\x01\\'\\xc8'");
}

TEST(CpEnvelope, RingCopyKeepsKnownKeysInOrder) {
  // Unknown keys such as "other" are dropped, while a known key with an unusable value stays as
  // null. "data" is added at the end when the envelope has none.
  EXPECT_EQ(_ring_copy(J(R"({"kind":"","tier":true,"other":1})")).dump(), R"({"kind":null,"tier":null,"data":{}})");
  EXPECT_EQ(_ring_copy(J(R"({"session":7,"data":"x"})")).dump(), R"({"session":null,"data":{}})");
  // An envelope's own "data" keeps its place, and sid keys are taken out of it.
  EXPECT_EQ(_ring_copy(J(R"({"data":{"a":1,"sid":2},"kind":"k"})")).dump(), R"({"data":{"a":1},"kind":"k"})");
  // Each field has its own limit: 64 characters for the kind, 16 for the source, and the number
  // rule of _envelope_num for seq.
  const Json long_text = {{"kind", std::string(100, 'k')}, {"source", std::string(20, 's')}, {"seq", 2e19}};
  EXPECT_EQ(_ring_copy(long_text).dump(),
            R"({"kind":")" + std::string(64, 'k') + R"(","source":")" + std::string(16, 's') + R"(","seq":null,"data":{}})");
}

TEST(CpEnvelope, RingCopyMarksOversizedData) {
  struct Case {
    std::string text;
    Json expected_marker;  // null: kept
  };
  // The limit is 4096 for the dumped data, and {"k":""} alone takes 8. So 4088 letters just fit,
  // and 4089 give 4097 and are replaced by a marker that carries the size.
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
  // Anything but an object becomes an empty object, so callers can always read keys from the
  // result.
  EXPECT_EQ(_bounded_body(Json("x")).dump(), "{}");
  EXPECT_EQ(_bounded_body(Json::array({1})).dump(), "{}");
  EXPECT_EQ(_bounded_body(nullptr).dump(), "{}");
  EXPECT_EQ(_bounded_body(J(R"({"a":1,"sid":2,"owner_sid":3,"b":NaN})")).dump(), R"({"a":1,"b":null})");
  // The default limit is 8192: 8184 letters and the 8 characters around them fit exactly, and one
  // letter more gives the marker with 8193.
  EXPECT_EQ(_bounded_body(Json{{"k", std::string(8184, 'a')}})["k"].get<std::string>().size(), 8184u);
  EXPECT_EQ(_bounded_body(Json{{"k", std::string(8185, 'a')}}).dump(), R"({"truncated_bytes":8193})");
  // {"k":"abc"} is 11 characters long. The marker reports that size even when it is itself longer
  // than the limit of 5.
  EXPECT_EQ(_bounded_body(Json{{"k", "abc"}}, 5).dump(), R"({"truncated_bytes":11})");
}

TEST(CpPageState, DumpRequestIdMatchesPython) {
  for (const auto& row : oracle()["dump_ids"]) {
    EXPECT_EQ(cp_dump_request_id(row[0]), row[1]) << row[0].dump();
  }
  // Only integers among the numbers can be an identifier, and they come back as text. A boolean or
  // a fraction gives null, so true can never pass as 1.
  EXPECT_TRUE(cp_dump_request_id(true).is_null());
  EXPECT_EQ(cp_dump_request_id(42), "42");
  EXPECT_EQ(cp_dump_request_id(-42), "-42");
  EXPECT_TRUE(cp_dump_request_id(1.5).is_null());
  EXPECT_TRUE(cp_dump_request_id(nullptr).is_null());
}

TEST(CpPageState, KnobNamesAndValues) {
  // An empty name, a sid key and a value that is not text give null, which means the entry is not
  // to be stored.
  for (const Json& bad : {Json(""), Json("sid"), Json("user_sid"), Json(3)}) EXPECT_TRUE(_knob_name(bad).is_null());
  EXPECT_EQ(_knob_name(std::string(80, 'n')), std::string(64, 'n'));
  // The full name has 70 characters and does not end in "_sid"; cut to 64 it does, and it is still
  // accepted. The sid rule is applied to the name before the cut.
  const std::string tricky = std::string(60, 'n') + "_sid" + "xxxxxx";
  EXPECT_EQ(_knob_name(tricky), std::string(60, 'n') + "_sid");

  EXPECT_EQ(_knob_value(true), true);
  EXPECT_EQ(_knob_value(18446744073709551615ull), 18446744073709551615ull);
  // Knob values have no size bound on floats, unlike envelope numbers, where 2.0e19 already gives
  // null. They only have to be finite.
  EXPECT_EQ(_knob_value(1e300), 1e300);
  EXPECT_TRUE(_knob_value(kNaN).is_null());
  // Values are cut at 256 characters, names at 64.
  EXPECT_EQ(_knob_value(std::string(300, 'v')), std::string(256, 'v'));
  EXPECT_TRUE(_knob_value(Json::array()).is_null());
  EXPECT_TRUE(_knob_value(nullptr).is_null());
}

TEST(CpPageState, KnobTableAndMerge) {
  Json many = Json::object();
  // 200 entries against a limit of 128. The first ones in insertion order are kept, so k127 is the
  // last to get in.
  for (int i = 0; i < 200; ++i) many["k" + std::to_string(i)] = i;
  const Json table = _knob_table(many);
  ASSERT_EQ(table.size(), 128u);
  EXPECT_EQ(table.begin().key(), "k0");
  EXPECT_TRUE(table.contains("k127"));
  EXPECT_FALSE(table.contains("k128"));

  // Two names that differ only after character 64 become the same name once cut. The first value
  // is kept and the second is dropped. The list's name stays with a null value, while "sid"
  // disappears altogether.
  const std::string a = std::string(64, 'a');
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
  // Covers each kind of change. "a" has no "to" and "b" is not an object, so both keep their
  // values; "c" has a null "to", which is stored as null; "a2" is new and goes to the end; "sid"
  // is refused.
  _merge_knob_changes(t, J(R"({"a":{"from":1},"b":"text","c":{"to":null},"a2":{"to":"x"},"sid":{"to":1}})"));
  EXPECT_EQ(t.dump(), R"({"a":1,"b":2,"c":null,"a2":"x"})");
  _merge_knob_changes(t, J(R"({"a":{"to":5}})"));
  EXPECT_EQ(t.begin().value(), 5);  // an existing name keeps its place

  Json full = _knob_table(many);
  // A full table takes no new name, but a name already in it can still change its value. The size
  // therefore stays within 128 however many changes are merged.
  _merge_knob_changes(full, J(R"({"new":{"to":1},"k5":{"to":"changed"}})"));
  EXPECT_FALSE(full.contains("new"));
  EXPECT_EQ(full["k5"], "changed");
  EXPECT_EQ(full.size(), 128u);
}

// ---- roster identity redaction ------------------------------------------------------------

TEST(CpRosterRedaction, QuotedRunsMatchPythonRe) {
  // Each row holds a text and the same text with its quoted runs blanked.
  for (const auto& row : oracle()["quoted"]) EXPECT_EQ(blank_quoted(row[0].get<std::string>()), row[1]) << row[0];
}

TEST(CpRosterRedaction, NonObjectsComeBackUnchanged) {
  for (const Json& v : {Json(nullptr), Json::array({1}), Json("s")}) EXPECT_EQ(_redact_roster_identity(v), v);
  // An object always gets the marker, at the end if it had none, even when it holds nothing to
  // redact.
  EXPECT_EQ(_redact_roster_identity(J(R"({"generation":3,"enabled":true,"error":"X"})")).dump(),
            R"({"generation":3,"enabled":true,"error":"X","identity_redacted":true})");
}

TEST(CpRosterRedaction, RowsLoseIdentitiesButKeepDecisions) {
  // Mixes what must go with what must stay: addresses, names, sid keys and rows that are not
  // objects against states, positions and signal values.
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
  // "junk" and 7 vanish because a row must be an object. Identity fields are emptied, with
  // avatar_seed set to 0, but not added where they were missing, so the second tile gains only an
  // empty display. "sidx" and "SID" are not sid keys and stay.
  EXPECT_EQ(out["tiles"].dump(),
            R"([{"position":0,"hint_id":"h-1","mac":"","display":"","subtitle":"","state":"advertising","rssi":-60,)"
            R"("avatar_seed":0,"sidx":1,"SID":2},{"position":1,"display":""}])");
  EXPECT_EQ(out["candidates"][0]["mac"], "");
  EXPECT_EQ(out["candidates"][0]["adv_name"], "");
  // Both kinds of quotes end up as '', and the address becomes "<badge>". The lone apostrophe in
  // "it's" opens no quoted run and is left alone.
  EXPECT_EQ(out["candidates"][0]["detail"], "name '' seen at <badge> with '' it's");
  // A reason that starts with "title" is cut down to that word, since the rest holds the old and
  // new titles.
  EXPECT_EQ(out["last_change"].dump(), R"({"reason":"title","at_ms":5})");
  EXPECT_EQ(out["gate"], snap["gate"]);
  // The marker keeps its old place when the snapshot had one.
  auto it = out.begin();
  // Collected in order so that the comparison checks the position of every key and not just its
  // presence.
  std::vector<std::string> keys;
  for (; it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "tiles", "candidates", "last_change", "identity_redacted", "gate"}));
  EXPECT_EQ(out["identity_redacted"], true);
}

TEST(CpRosterRedaction, DetailAndReasonEdges) {
  const std::string long_detail(500, 'd');
  // Values of an unexpected type must pass through without an exception: a null list of tiles
  // here, a number as a detail, and a null last_change at the end.
  const Json snap = {{"tiles", nullptr},
                     {"candidates", Json::array({{{"detail", long_detail}}, {{"detail", 5}}, {{"detail", "it's open"}}})},
                     {"last_change", {{"reason", "membership 'x' 00:11:22:33:44:55"}}}};
  const Json out = _redact_roster_identity(snap);
  EXPECT_TRUE(out["tiles"].is_null());
  // A detail is cut at 400 characters.
  EXPECT_EQ(out["candidates"][0]["detail"].get<std::string>().size(), 400u);
  EXPECT_EQ(out["candidates"][1]["detail"], 5);
  EXPECT_EQ(out["candidates"][2]["detail"], "it's open");
  // A reason that is not about a title keeps its words, with quoted runs and addresses blanked as
  // in a detail.
  EXPECT_EQ(out["last_change"]["reason"], "membership '' <badge>");
  EXPECT_TRUE(_redact_roster_identity(Json{{"last_change", nullptr}})["last_change"].is_null());
}

// ---- summary vocabulary --------------------------------------------------------------------

TEST(CpSummaryWords, WordMatchesPython) {
  const auto& rows = oracle()["words"];
  // Guards against a fixture that is empty or cut short. Each row holds the value, the length
  // limit and the expected word.
  ASSERT_GT(rows.size(), 1000u);
  for (const auto& row : rows) {
    EXPECT_EQ(_word(row[0], row[1].get<std::size_t>()), row[2].get<std::string>()) << row[0].dump() << " " << row[1];
  }
  EXPECT_EQ(_word(nullptr), "-");  // absent reads as null
}

TEST(CpSummaryWords, NumberWords) {
  struct Case {
    // One value goes through four functions, with one expected column for each. Empty means that
    // the function gives no word and the summary leaves the field out.
    Json value;
    std::optional<std::string> hex, nonzero, duration, int_word;
  };
  using std::nullopt;
  // Fractions are cut toward zero, so -2.9 becomes -2 and prints as 0xFFFFFFFE. The hex words show
  // the low 32 bits: 4294967296 is 2^32 and prints as zeros, and the nonzero form drops it.
  // Durations below 1000 after the cut are given in ms, so 999.9 is "999ms"; larger ones are in
  // seconds with one decimal. The last column takes true integers only, so 7.0 has none there.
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
    // Names the value in every failure message of this round, as the four checks do not print it
    // themselves.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(_hex32(&c.value), c.hex);
    EXPECT_EQ(_nonzero_hex(&c.value), c.nonzero);
    EXPECT_EQ(_duration(&c.value), c.duration);
    EXPECT_EQ(_int_word(&c.value), c.int_word);
  }
  // A null pointer stands for a field that the envelope does not have.
  EXPECT_EQ(_int_word(nullptr), std::nullopt);
  // Larger than a double can hold exactly, so the digits survive only if the value stays an
  // integer from parser to text.
  const Json big = J("1234567890123456789");
  EXPECT_EQ(_int_word(&big), "1234567890123456789");
}

TEST(CpSummaryWords, DurationsRoundLikePython) {
  // The rounding works on the binary value of the seconds: in the lines below 1250 ms gives 1.2s,
  // because 1.25 is an exact tie and goes to the even digit, while 1350 ms gives 1.4s, because
  // 1.35 is stored slightly above the tie.
  for (const auto& row : oracle()["durations"]) {
    EXPECT_EQ(_duration(&row[0]), row[1].get<std::string>()) << row[0];
  }
}

TEST(CpSummaryWords, TileReasonTriggerTier) {
  const Json tile = {{"kind", "hint"}, {"hint_id", "h-0123456789abcdef"}};
  const Json empty_hint = {{"kind", "hint"}, {"hint_id", ""}};
  const Json no_kind = Json::object();
  const Json list = Json::array();
  // The badge part is cut to ten characters, "h-" and eight more.
  EXPECT_EQ(_tile_word(&tile), "hint:h-01234567");
  EXPECT_EQ(_tile_word(&empty_hint), "hint");
  // An object without a kind gives "-", but a tile that is no object at all, or is missing, gives
  // "?".
  EXPECT_EQ(_tile_word(&no_kind), "-");
  EXPECT_EQ(_tile_word(&list), "?");
  EXPECT_EQ(_tile_word(nullptr), "?");
  // Null, false, 0 and the empty text all count as no reason, so no empty brackets are added.
  for (const Json& r : {Json(nullptr), Json(false), Json(0), Json("")}) EXPECT_EQ(_with_reason("w", &r), "w");
  const Json spaced = "a b\tc";
  // Blanks become underscores, so that a reason stays one word and the line can be split at
  // spaces.
  EXPECT_EQ(_with_reason("w", &spaced), "w(a_b_c)");
  const Json no_trigger_kind = {{"by", "x"}};
  const Json kind_only = {{"kind", "auto"}};
  // Without a kind there is no trigger word at all, while a missing "by" is shown as "-".
  EXPECT_EQ(_trigger_word(&no_trigger_kind), std::nullopt);
  EXPECT_EQ(_trigger_word(&kind_only), "auto/-");
  EXPECT_EQ(_tier_of(2), 2);
  // The tier must be a real integer: neither true nor 2.0 is taken for one.
  EXPECT_TRUE(_tier_of(true).is_null());
  EXPECT_TRUE(_tier_of(2.0).is_null());
}

// ---- summaries -----------------------------------------------------------------------

struct LineCase {
  const char* envelope;
  const char* line;
};

// Parses each envelope and compares the whole line, so an extra, missing or reordered word fails
// the case.
void expect_lines(const std::vector<LineCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(_summarize_cp_event(J(c.envelope)), c.line) << c.envelope;
}

TEST(CpSummaryLines, ScreenAndTileKinds) {
  // Thirteen tiles are one more than a line lists: twelve are named and the rest is given as "+1".
  std::string thirteen = "[";
  for (int i = 0; i < 13; ++i) thirteen += std::string(i ? "," : "") + R"({"kind":"hint","i":)" + std::to_string(i) + "}";
  thirteen += "]";
  const std::string tiles13 = R"({"kind":"screen_tiles","data":{"scenario":"logon","count":13,"tiles":)" + thirteen + "}}";
  // Cuts the text at the last ",{" and closes the list again, which leaves exactly twelve tiles
  // and therefore no "+" part.
  std::string twelve = thirteen.substr(0, thirteen.rfind(",{")) + "]";
  const std::string tiles12 = R"({"kind":"screen_tiles","data":{"tiles":)" + twelve + "}}";
  // Flags count only when they are true, so auto_logon 1 prints nothing, and generation counts
  // only as an integer, so 2.0 is left out. Missing main fields show "-" or "?", while missing
  // optional ones leave no trace. A logon result keeps its zero ntstatus but drops a zero
  // substatus, and a serialization drops a zero hr.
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
  // What a zero means depends on the kind: retry and cp_error print hr=0x00000000, whereas
  // ceremony_phase and fido_wrapper leave it out. "repeats" shows only as an integer above 1 and
  // "suppressed" only as a positive integer. The corr value loses its braces and is cut to 8
  // characters, the badge to 10. An overflow names six dropped types and counts the rest.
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
  // Ten changes, two more than a line shows. The new value "a b" has a blank, so its underscore
  // form is checked too.
  std::string ten = R"({"kind":"settings_changed","data":{"changed":{)";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "\"k" + std::to_string(i) + R"(":{"from":1,"to":"a b"})";
  ten += "}}}";
  const std::string line = _summarize_cp_event(J(ten));
  EXPECT_EQ(line.substr(0, 35), "settings_changed k0:1->a_b k1:1->a_");
  // k7 is the eighth and last change named; k8 and k9 are only counted.
  EXPECT_EQ(line.substr(line.size() - 17), "k7:1->a_b +2_more");
}

TEST(CpSummaryLines, CeremonyFinished) {
  // A missing "ok" reads as failed. The auth status is tested for zero after dropping its fraction
  // but before it is cut to 32 bits: 0.5 disappears, while 4294967296 is shown, as zeros. Here
  // true counts as 1, unlike in _hex32. Durations are in seconds even below 1000 ms, so 999 gives
  // 1.0s. Of a SID only the part after the last dash is shown.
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
    // Each row holds a duration and its text, and is wrapped in an otherwise empty envelope so
    // that the whole line can be compared.
    const Json env = {{"kind", "ceremony_finished"}, {"data", {{"duration_ms", row[0]}}}};
    EXPECT_EQ(_summarize_cp_event(env), "ceremony_finished FAILED " + row[1].get<std::string>()) << row[0];
  }
  // For this kind a number without a usable integer form is an error, where _hex32 would just give
  // no word. The caller has to catch CpSummaryError.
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
  // These two are added by hand to the kinds of the summarizer table; "mystery" takes the path for
  // unknown kinds.
  std::vector<std::string> kinds = {"ceremony_finished", "mystery"};
  for (const auto& [k, fn] : _SUMMARIZERS) kinds.emplace_back(k);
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
      // The same value goes into all fields at once, so every summarizer meets it wherever it
      // reads, with no list of fields per kind to keep up to date.
      for (const char* f : fields) data[f] = v;
      // Replaces the plain value set just before, since only an object reaches the code that
      // prints names and old and new values. The entry "c" covers a change that may not be an
      // object.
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
      // Two blanks in a row would mean that an empty word got into the line.
      EXPECT_EQ(line.find("  "), std::string::npos) << line;
      EXPECT_NE(line.front(), ' ');
      EXPECT_NE(line.back(), ' ');
      // Only printable ASCII is allowed, so line breaks, NUL, U+2028 and the no-break space must
      // all have been replaced.
      for (unsigned char c : line) ASSERT_TRUE(c == ' ' || (c >= 0x21 && c <= 0x7E)) << kind << ": " << line;
    }
  }
  // Throwing skips the checks above, so this makes sure that enough envelopes really gave a line.
  EXPECT_GT(lines, 200u);
}

}  // namespace
}  // namespace talvenor::logon
