/*
 * Pins how broker text and JSON become the client's own values, and where a client takes its URLs
 * from. The parsing tests run literal input straight through parse functions, mostly from tables:
 * accepted forms are compared field by field, and malformed ones must be refused. Only the last
 * test builds clients, comparing their URLs with the current settings.
 */
#include "durer/pwm/broker.h"

#include <gtest/gtest.h>

#include "durer/config.h"
#include "durer/config_fake.h"

namespace talvenor::durer::pwm {
namespace {

using namespace std::chrono;

// Adds the time of day to the day count since the epoch, so the fields are read as UTC. The cast
// brings the sum to the clock's own resolution.
core::Clock::WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return time_point_cast<core::Clock::WallTime::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) +
                                                           minutes(mi) + seconds(s) + microseconds(us));
}

TEST(BrokerExpiresAt, IsoFormsAfterNormalising) {
  struct Case {
    const char* text;
    core::Clock::WallTime instant;
    std::optional<minutes> offset;
  };
  // The instant is the written time minus its offset: 13:05:09.5 at +02:30 becomes 10:35:09.5, and
  // the offset stays as 150 minutes. Digits past the microsecond are cut, so .1234567 gives
  // 123456. Text without a zone is read as UTC but has no offset, unlike Z, which gives zero.
  const Case cases[] = {
      {"2026-12-19T13:05:09.1234567Z", at(2026, 12, 19, 13, 5, 9, 123456), minutes(0)},
      {"2026-12-19T13:05:09Z", at(2026, 12, 19, 13, 5, 9), minutes(0)},
      {"2026-12-19T13:05:09.5+02:30", at(2026, 12, 19, 10, 35, 9, 500000), minutes(150)},
      {"2026-12-19T01:00:00-05:00", at(2026, 12, 19, 6, 0, 0), minutes(-300)},
      {"2026-12-19T13:05:09", at(2026, 12, 19, 13, 5, 9), std::nullopt},
      {"2026-12-19 13:05", at(2026, 12, 19, 13, 5, 0), std::nullopt},
      {"2024-02-29", at(2024, 2, 29, 0, 0, 0), std::nullopt},
      {"2026-12-19T13:05:09+0200", at(2026, 12, 19, 11, 5, 9), minutes(120)},
      {"2262-01-01T00:00:00Z", at(2262, 1, 1, 0, 0, 0), minutes(0)},
  };
  for (const Case& c : cases) {
    const DateTime t = broker_detail::parse_expires_at(c.text);
    EXPECT_EQ(t.instant, c.instant) << c.text;
    EXPECT_EQ(t.utc_offset, c.offset) << c.text;
  }
  for (const char* bad : {"", "soon", "2026-13-01T00:00:00Z", "2023-02-29", "2026-12-19T24:00:00",
                          "2026-12-19T13:05:09+02", "2026-12-19T13:05:09.x", "2026-12-19X13:05",
                          // beyond what a wall time holds: refused, never overflowed
                          "4054-12-19T13:05:09.1234567+05:30", "9999-12-31", "0001-01-01T00:00:00Z"}) {
    EXPECT_THROW(broker_detail::parse_expires_at(bad), std::invalid_argument) << bad;
  }
}

TEST(BrokerSessionId, OnlyUnreservedCharactersPass) {
  // Three dots or a dot beside letters pass; only the exact names "." and "..", which mean
  // relative steps in a path, are refused below.
  for (const char* ok : {"abc-DEF_123.~", "0", "...", ".a", "a.."}) EXPECT_TRUE(broker_detail::safe_session_id(ok)) << ok;
  for (const char* bad : {"a/b", "a?b", "a#b", "a%2F", "a b", "a\tb", "a\nb", "..\\x", "\xc3\xa9", ".", "..", ""}) {
    EXPECT_FALSE(broker_detail::safe_session_id(bad)) << bad;
  }
}

TEST(BrokerMatcher, KeysAndFallbacks) {
  struct Case {
    const char* json;
    std::optional<std::pair<std::string, MatchType>> expected;
  };
  // JSON null, false and an empty object all mean no matcher. An object with either key makes one:
  // a missing value becomes empty text, a missing type CONTAINS, and matchType wins over
  // match_type.
  const Case cases[] = {
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"false", std::nullopt},
      {R"({"value": "Sign in"})", std::pair{std::string("Sign in"), MatchType::CONTAINS}},
      {R"({"value": "x", "match_type": "regex"})", std::pair{std::string("x"), MatchType::REGEX}},
      {R"({"value": "x", "matchType": "exact", "match_type": "regex"})", std::pair{std::string("x"), MatchType::EXACT}},
      {R"({"matchType": "starts_with"})", std::pair{std::string(), MatchType::STARTS_WITH}},
  };
  for (const Case& c : cases) {
    const Json j = Json::parse(c.json);
    const std::optional<StringMatcher> m = BrokerClient::parse_matcher(&j);
    // A mismatch ends the test here, so c.expected is read below only when it holds a value.
    ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.json;
    if (m) {
      EXPECT_EQ(m->value, c.expected->first) << c.json;
      EXPECT_EQ(m->match_type, c.expected->second) << c.json;
      EXPECT_FALSE(m->case_sensitive);
    }
  }
  EXPECT_FALSE(BrokerClient::parse_matcher(nullptr).has_value());
  for (const char* bad : {R"("Sign in")", R"({"value": "x", "matchType": "fuzzy"})", "[1]", R"({"value": 3})"}) {
    const Json j = Json::parse(bad);
    EXPECT_THROW(BrokerClient::parse_matcher(&j), ValidationError) << bad;
  }
}

TEST(BrokerProfileEntry, FieldSourcesAndPlatforms) {
  // The platforms value is a string that itself holds a JSON array, so it has to be parsed a
  // second time.
  AppProfile p = BrokerClient::parse_profile(Json::parse(
      R"({"appId": "a1", "id": "ignored", "appName": "Mail", "name": "ignored", "priority": 5, "enabled": false,
          "platforms": "[\"linux\"]", "matching": {"windowTitle": {"value": "Sign in"}, "matchAll": false}})"));
  EXPECT_EQ(p.id, "a1");
  EXPECT_EQ(p.name, "Mail");
  EXPECT_EQ(p.priority, 5);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.platforms, std::vector<std::string>{"linux"});
  ASSERT_TRUE(p.matching.window_title.has_value());
  EXPECT_EQ(p.matching.window_title->value, "Sign in");
  EXPECT_FALSE(p.matching.process_name.has_value());
  EXPECT_FALSE(p.matching.match_all);

  p = BrokerClient::parse_profile(Json::parse(R"({"id": "b", "name": "B"})"));
  EXPECT_EQ(p.id, "b");
  EXPECT_TRUE(p.matching.match_all);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.version, "1.0");
  // The default list leaves out linux, so WindowMatcher::prepare on that platform drops a profile
  // that names no platforms.
  const std::vector<std::string> two{"windows", "darwin"};
  EXPECT_EQ(p.platforms, two);
  EXPECT_EQ(BrokerClient::parse_profile(Json::parse("{}")).id, "");
  // Unusable or empty platform values fall back to the default list instead of throwing or leaving
  // the profile with no platform.
  for (const char* platforms : {R"("linux")", R"("")", "[]", "null", "false", R"("[]")", R"("null")"}) {
    const Json entry = Json::parse(std::string(R"({"id": "c", "name": "C", "platforms": )") + platforms + "}");
    EXPECT_EQ(BrokerClient::parse_profile(entry).platforms, two) << platforms;
  }
  // A null appId throws even though id is present: the fallback is for a missing key, not a null
  // one.
  for (const char* bad : {R"({"appId": null, "id": "x"})", R"({"matching": "title"})",
                          R"({"matching": {"processName": "mail"}})", R"({"priority": "high"})", R"("entry")", "[]"}) {
    EXPECT_THROW(BrokerClient::parse_profile(Json::parse(bad)), std::exception) << bad;
  }
}

TEST(BrokerClientSettings, ArgumentsOverSettings) {
  testing::ScopedSettingsReset reset;
  BrokerClient from_settings;
  EXPECT_EQ(from_settings.base_url, get_settings()->pwm_broker_url);
  EXPECT_EQ(from_settings.session_broker_url, get_settings()->pwm_session_broker_url);
  // The two URLs are resolved separately: the given base URL is kept while the session broker URL
  // still comes from the settings.
  BrokerClient given("http://127.0.0.1:1/p", "", std::nullopt);
  EXPECT_EQ(given.base_url, "http://127.0.0.1:1/p");
  EXPECT_EQ(given.session_broker_url, get_settings()->pwm_session_broker_url);
}

}  // namespace
}  // namespace talvenor::durer::pwm
