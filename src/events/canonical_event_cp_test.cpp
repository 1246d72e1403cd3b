#include <gtest/gtest.h>

#include "events/canonical_event.h"

namespace talvenor::events {
namespace {

// The body field as kept in the details, or discarded when it was left out.
Json kept(const std::string& key, const Json& value) {
  const Json d = cp_details(Json::object({{"kind", "k"}, {"data", Json::object({{key, value}})}}));
  auto it = d.find(key);
  return it == d.end() ? Json(Json::value_t::discarded) : *it;
}

const Json kDropped(Json::value_t::discarded);

TEST(CpNormalizerTest, FieldValidatorsKeepOnlyTheirOwnTypesAndRanges) {
  const struct {
    const char* key;
    Json value;
    Json expected;
  } cases[] = {
      {"ok", true, true},
      {"ok", 1, kDropped},
      {"ok", Json(), kDropped},
      {"auth_status", true, kDropped},
      {"auth_status", 5.0, kDropped},
      {"auth_status", "5", kDropped},
      {"hr", -2147467259, kDropped},
      {"hr", 2147500037u, 2147500037u},
      {"hr", 4294967295u, 4294967295u},
      {"hr", 4294967296u, kDropped},
      {"duration_ms", 86400000, 86400000},
      {"duration_ms", 86400001, kDropped},
      {"duration_ms", -1, kDropped},
      {"t_ms", -600000, -600000},
      {"t_ms", -600001, kDropped},
      {"t_ms", 600000, 600000},
      {"v", 10000, 10000},
      {"v", 10001, kDropped},
      {"uv_ms", Json(), Json()},
      {"rearms", Json(), kDropped},
      {"build", std::string(70, 'b'), std::string(64, 'b')},
      {"build", 7, kDropped},
      {"build", "", ""},
      {"provider", std::string(63, 'p') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       std::string(63, 'p') + "\xF0\x9F\x98\x80"},
      {"error", Json(), Json()},
      {"context", Json(), kDropped},
      {"tile", Json::object(), kDropped},
      {"tile", Json::parse(R"({"kind":5})"), kDropped},
      {"tile", Json::parse(R"({"hint_id":"h","kind":"t","x":1})"), Json::parse(R"({"kind":"t","hint_id":"h"})")},
      {"trigger", Json::parse(R"({"t_ms":null})"), Json::parse(R"({"t_ms":null})")},
      {"context", Json::parse(R"({"rssi":-128,"card_refreshed":true,"scenario":"s"})"),
       Json::parse(R"({"scenario":"s","rssi":-128,"card_refreshed":true})")},
      {"context", Json::parse(R"({"rssi":128})"), kDropped},
      {"context", Json::parse(R"({"rssi":127})"), Json::parse(R"({"rssi":127})")},
      {"error", Json::parse(R"({"first_failure":{"stage":"x","code":-1,"extra":1},"hr":1})"),
       Json::parse(R"({"hr":1,"first_failure":{"stage":"x"}})")},
      {"unlisted", 1, kDropped},
      {"subject_sid", "S-1", kDropped},
  };
  for (const auto& c : cases) {
    const Json got = kept(c.key, c.value);
    if (c.expected.is_discarded()) {
      EXPECT_TRUE(got.is_discarded()) << c.key << "=" << c.value << " kept as " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.key << "=" << c.value;
      EXPECT_EQ(got.type(), c.expected.type()) << c.key;
    }
  }
}

TEST(CpNormalizerTest, CorrelationTextsInsideTheBody) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    Json value;
    Json expected;
  } cases[] = {
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "{" + guid + "}"},
      {guid, "{" + guid + "}"},
      {" {{" + guid + "}} ", "{" + guid + "}"},
      {Json(), Json()},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", kDropped},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", kDropped},
      {guid + "0", kDropped},
      {std::string(14, ' ') + "{" + guid + "}" + std::string(13, ' '), kDropped},  // 65 before trimming
      {std::string(13, ' ') + "{" + guid + "}" + std::string(13, ' '), "{" + guid + "}"},
      {5, kDropped},
  };
  for (const auto& c : cases) {
    const Json trigger = kept("trigger", Json::object({{"retry_of", c.value}, {"by", "u"}}));
    ASSERT_TRUE(trigger.is_object());
    auto it = trigger.find("retry_of");
    if (c.expected.is_discarded()) {
      EXPECT_EQ(it, trigger.end()) << c.value;
      EXPECT_EQ(trigger["by"], "u");
    } else {
      ASSERT_NE(it, trigger.end()) << c.value;
      EXPECT_EQ(*it, c.expected) << c.value;
    }
  }
}

TEST(CpNormalizerTest, TimelineEntriesAreCheckedOneByOne) {
  const Json timeline = Json::parse(R"([
      ["start", 0], ["", 1], ["far", 600001], ["neg", -600001], ["one"], ["a", 1, 2, 3], "x",
      ["code", 5, -1], ["nullcode", 6, null], ["ok", 7, 4294967295]])");
  EXPECT_EQ(kept("timeline", timeline),
            Json::parse(R"([["start",0],["nullcode",6,null],["ok",7,4294967295]])"));
  EXPECT_TRUE(kept("timeline", Json::object({{"a", 1}})).is_discarded());

  Json forty = Json::array();
  for (int i = 1; i <= 40; ++i) {
    forty.push_back(Json::array({"s" + std::to_string(i), i}));
  }
  const Json cut = kept("timeline", forty);
  ASSERT_EQ(cut.size(), 32u);
  EXPECT_EQ(cut[30], Json::array({"s31", 31}));
  EXPECT_EQ(cut[31], Json::array({"s40", 40}));

  Json late = Json::array();
  for (int i = 0; i < 1024; ++i) {
    late.push_back(Json::array({"", i}));
  }
  late.push_back(Json::array({"good", 1}));
  EXPECT_TRUE(kept("timeline", late).is_discarded());
}

TEST(CpNormalizerTest, RecordLevelFieldsAndResults) {
  const Json record = Json::parse(R"({
      "kind":"provider_loaded","tier":2,"seq":7,"ts_ms":null,"durer_ts_ms":1750000000000,
      "hint_id":"h1","badge_mac":"AA:BB","console_state":"locked","corr":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",
      "session":"ignored",
      "data":{"subject_sid":"S-1-5-21","ok":true,"unlisted":1}})");
  const auto n = normalize_cp(record);
  EXPECT_EQ(n.action, "cp_provider_loaded");
  EXPECT_EQ(n.subject, Json::parse(R"({"sid":"S-1-5-21"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"kind":"provider_loaded","tier":2,"seq":7,)"
                                   R"("durer_ts_ms":1750000000000,"hint_id":"h1","badge_mac":"AA:BB",)"
                                   R"("console_state":"locked","ok":true})"));
  EXPECT_EQ(n.correlation,
            Json::parse(R"({"transaction_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})"));
}

TEST(CpNormalizerTest, MissingOrOddKindAndBody) {
  const auto none = normalize_cp(Json::parse(R"({"data":"not a body","corr":"nope"})"));
  EXPECT_EQ(none.action, "unknown");
  EXPECT_EQ(none.subject, Json::object());
  EXPECT_EQ(none.details, Json::parse(R"({"kind":""})"));
  EXPECT_FALSE(none.correlation);

  const auto other = normalize_cp(Json::parse(R"({"kind":"Tile Selected","data":{"subject_sid":""}})"));
  EXPECT_EQ(other.action, "tile_selected");
  EXPECT_EQ(other.details["kind"], "Tile Selected");
  EXPECT_EQ(other.subject, Json::object());

  const auto numeric = normalize_cp(Json::parse(R"({"kind":7,"data":{"subject_sid":12}})"));
  EXPECT_EQ(numeric.action, "a_7");
  EXPECT_EQ(numeric.details["kind"], "7");
  EXPECT_EQ(numeric.subject, Json::parse(R"({"sid":"12"})"));
  EXPECT_EQ(normalize_cp(Json::parse(R"({"kind":false})")).action, "false");
  EXPECT_EQ(normalize_cp(Json::parse(R"({"kind":false})")).details["kind"], "");
  EXPECT_EQ(normalize_cp(Json::parse(R"({"console_state":""})")).details, Json::parse(R"({"kind":""})"));
  EXPECT_EQ(normalize_cp(Json::parse(R"({"console_state":3})")).details, Json::parse(R"({"kind":""})"));
}

TEST(CpNormalizerTest, SubjectSidIsCutLikeTheOtherTexts) {
  struct Case {
    Json sid;
    Json subject;
  };
  const std::string long_sid = "S-1-5-21-" + std::string(100, '7');
  const std::string wide = std::string(63, 'a') + "\xC3\xA9\xC3\xA9";  // 65 code points
  const Case cases[] = {
      {Json(long_sid), Json::object({{"sid", long_sid.substr(0, 64)}})},
      {Json(long_sid.substr(0, 64)), Json::object({{"sid", long_sid.substr(0, 64)}})},
      {Json(wide), Json::object({{"sid", std::string(63, 'a') + "\xC3\xA9"}})},
      {Json::array({std::string(80, 'x')}), Json::object({{"sid", "['" + std::string(62, 'x')}})},
      {Json(""), Json::object()},
  };
  for (const Case& c : cases) {
    Json record = Json::object({{"kind", "logon_result"}, {"data", Json::object({{"subject_sid", c.sid}})}});
    const auto n = normalize_cp(record);
    EXPECT_EQ(n.subject, c.subject) << c.sid.dump();
    EXPECT_FALSE(n.details.contains("subject_sid"));
  }
}

// The records come from another process: their envelope values are held to
// the bounds that process's own server applies.
TEST(CpNormalizerTest, EnvelopeValuesAreBounded) {
  const std::string long_kind = std::string(60, 'k') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  const Json record = Json::object({
      {"kind", long_kind},
      {"tier", true},
      {"seq", 1.5},
      {"ts_ms", 18446744073709551615u},
      {"durer_ts_ms", "123"},
      {"hint_id", std::string(200, 'h')},
      {"badge_mac", Json::object({{"x", 1}})},
  });
  const auto n = normalize_cp(record);
  EXPECT_EQ(n.details, Json::object({{"kind", std::string(60, 'k') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
                                     {"ts_ms", 18446744073709551615u},
                                     {"hint_id", std::string(128, 'h')}}));
  // The action comes from the cut kind.
  EXPECT_EQ(n.action, std::string(60, 'k'));
  const std::string huge_kind(100000, 'Z');
  const auto h = normalize_cp(Json::object({{"kind", huge_kind}}));
  EXPECT_EQ(h.action, std::string(64, 'z'));
  EXPECT_EQ(h.details["kind"], std::string(64, 'Z'));
  EXPECT_EQ(normalize_cp(Json::object({{"kind", "ceremony_started"}, {"tier", -5}})).details["tier"], -5);
}

TEST(CpNormalizerTest, BudgetDropsWholeBlocksInOrderAndRecordsThem) {
  // 64 astral characters measure 768 bytes: 32 such steps are far over budget.
  std::string astral;
  for (int i = 0; i < 64; ++i) {
    astral += "\xF0\x9F\x98\x80";
  }
  Json timeline = Json::array();
  for (int i = 0; i < 32; ++i) {
    timeline.push_back(Json::array({astral, i}));
  }
  Json context = Json::object();
  for (const char* key : {"scenario", "badge_fw", "owner_check", "container"}) {
    context[key] = std::string(64, 'c');
  }
  const Json tile = Json::object({{"kind", std::string(64, 'i')}, {"hint_id", std::string(64, 'i')}});
  Json body = Json::object({{"timeline", timeline}, {"context", context}, {"tile", tile}});

  // Within the budget nothing changes.
  Json fits = Json::object({{"kind", "k"}, {"tile", tile}});
  EXPECT_EQ(cp_fit_details(fits), Json::object({{"kind", "k"}, {"tile", tile}}));

  // Only the timeline pushes it over: it goes, and is recorded.
  const Json d1 = cp_details(Json::object({{"kind", "k"}, {"data", body}}));
  EXPECT_FALSE(d1.contains("timeline"));
  EXPECT_EQ(d1["_dropped_for_size"], Json::array({"timeline"}));
  EXPECT_TRUE(d1.contains("context"));
  EXPECT_LE(cp_details_size(d1), CP_DETAILS_BUDGET_BYTES);

  // A long record keeps dropping down the order; absent blocks are skipped.
  Json big = Json::object({{"kind", std::string(8100, 'k')}, {"a", std::string(900, 'a')},
                           {"context", context}, {"trigger", Json::object({{"by", "x"}})},
                           {"error", Json()}});
  cp_fit_details(big);
  EXPECT_EQ(big["_dropped_for_size"], Json::array({"context", "trigger", "error"}));
  EXPECT_EQ(std::prev(big.end()).key(), "_dropped_for_size");
}

TEST(CpNormalizerTest, ExactlyAtTheBudgetIsLeftAlone) {
  Json d = Json::object({{"kind", ""}, {"timeline", Json::array({Json::array({"s", 1})})}});
  const std::size_t base = cp_details_size(d);
  d["kind"] = std::string(CP_DETAILS_BUDGET_BYTES - base, 'k');
  ASSERT_EQ(cp_details_size(d), CP_DETAILS_BUDGET_BYTES);
  Json copy = d;
  EXPECT_EQ(cp_fit_details(copy), d);
  d["kind"] = d["kind"].get<std::string>() + "k";
  cp_fit_details(d);
  EXPECT_FALSE(d.contains("timeline"));
}

TEST(CpNormalizerTest, EnvelopeCarriesTheCpResult) {
  const Json machine = Json::parse(R"({"machine_id":"M"})");
  const Json env = build_canonical_event(
      Json::parse(R"({"kind":"logon_result","corr":"0f8fad5b-d9cb-469f-a165-70867728950e","data":{"ntstatus":0}})"),
      "cp", Json(), machine, "i", 1, 2, "e", 5);
  EXPECT_EQ(env["action"], "cp_logon_result");
  EXPECT_EQ(env["details"], Json::parse(R"({"kind":"logon_result","ntstatus":0})"));
  EXPECT_EQ(env["correlation"]["transaction_id"], "{0f8fad5b-d9cb-469f-a165-70867728950e}");
}

}  // namespace
}  // namespace talvenor::events
