#include "durer/pwm/models.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"

namespace talvenor::durer::pwm {
namespace {

TEST(PwmModels, EnumerationsCarryTheirTextsAndNames) {
  EXPECT_EQ(value(MatchType::CONTAINS), "contains");
  EXPECT_EQ(name(MatchType::CONTAINS), "MatchType.CONTAINS");
  EXPECT_EQ(value(SessionStatus::INJECTED), "injected");
  EXPECT_EQ(name(SessionStatus::INJECTED), "SessionStatus.INJECTED");
  const struct {
    const char* text;
    std::optional<MatchType> member;
  } cases[] = {
      {"exact", MatchType::EXACT},         {"contains", MatchType::CONTAINS},   {"regex", MatchType::REGEX},
      {"starts_with", MatchType::STARTS_WITH}, {"ends_with", MatchType::ENDS_WITH}, {"Contains", std::nullopt},
      {"STARTS_WITH", std::nullopt},       {"", std::nullopt},                  {"startswith", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_type_from_value(c.text), c.member) << c.text;
}

TEST(PwmModels, StringMatcherDefaultsAndRefusals) {
  const StringMatcher plain = StringMatcher::from_json(Json{{"value", "Sign in"}});
  EXPECT_EQ(plain.value, "Sign in");
  EXPECT_EQ(plain.match_type, MatchType::CONTAINS);
  EXPECT_FALSE(plain.case_sensitive);
  const StringMatcher starts =
      StringMatcher::from_json(Json{{"value", "x"}, {"match_type", "starts_with"}, {"case_sensitive", true}});
  EXPECT_EQ(starts.match_type, MatchType::STARTS_WITH);
  EXPECT_TRUE(starts.case_sensitive);
  for (const char* bad : {R"({})", R"({"value": 3})", R"({"value": "x", "match_type": "Exact"})",
                          R"({"value": "x", "match_type": 1})", R"({"value": "x", "case_sensitive": "yes"})",
                          R"(["value"])", R"(null)"}) {
    EXPECT_THROW(StringMatcher::from_json(Json::parse(bad)), ValidationError) << bad;
  }
}

TEST(PwmModels, ProfilesFillDefaultsAndNeedIdNameAndMatching) {
  const Json base = Json::parse(R"({"id": "outlook", "name": "Outlook", "matching": {}})");
  AppProfile a = AppProfile::from_json(base);
  const AppProfile b = AppProfile::from_json(base);
  EXPECT_FALSE(a.description.has_value());
  EXPECT_EQ(a.version, "1.0");
  EXPECT_EQ(a.platforms, (std::vector<std::string>{"windows", "darwin", "linux"}));
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.priority, 0);
  EXPECT_TRUE(a.tags.empty());
  EXPECT_TRUE(a.matching.match_all);
  EXPECT_FALSE(a.matching.window_title || a.matching.window_class || a.matching.process_name ||
               a.matching.executable_path || a.matching.app_id);
  a.tags.push_back("mail");
  EXPECT_TRUE(b.tags.empty());

  const AppProfile full = AppProfile::from_json(Json::parse(R"({
      "id": "vpn", "name": "VPN", "description": "client", "version": "2", "platforms": ["linux"],
      "matching": {"window_title": {"value": "Login", "match_type": "exact"}, "process_name": {"value": "vpn"},
                   "match_all": false},
      "enabled": false, "priority": 7, "tags": ["a", "b"], "unknown": 1})"));
  EXPECT_EQ(full.description, "client");
  EXPECT_EQ(full.platforms, (std::vector<std::string>{"linux"}));
  ASSERT_TRUE(full.matching.window_title);
  EXPECT_EQ(full.matching.window_title->match_type, MatchType::EXACT);
  EXPECT_EQ(full.matching.process_name->value, "vpn");
  EXPECT_FALSE(full.matching.match_all);
  EXPECT_FALSE(full.enabled);
  EXPECT_EQ(full.priority, 7);

  for (const char* missing : {"id", "name", "matching"}) {
    Json j = base;
    j.erase(missing);
    EXPECT_THROW(AppProfile::from_json(j), ValidationError) << missing;
  }
  const char* wrong_types[] = {
      R"({"id": 1, "name": "n", "matching": {}})",
      R"({"id": "i", "name": "n", "matching": []})",
      R"({"id": "i", "name": "n", "matching": {"window_title": "Login"}})",
      R"({"id": "i", "name": "n", "matching": {}, "priority": "3"})",
      R"({"id": "i", "name": "n", "matching": {}, "priority": 1.5})",
      R"({"id": "i", "name": "n", "matching": {}, "platforms": "linux"})",
      R"({"id": "i", "name": "n", "matching": {}, "tags": [1]})",
      R"({"id": "i", "name": "n", "matching": {}, "enabled": 1})",
      R"({"id": "i", "name": "n", "matching": {"window_title": {"value": "x", "match_type": "glob"}}})",
  };
  for (const char* bad : wrong_types) EXPECT_THROW(AppProfile::from_json(Json::parse(bad)), ValidationError) << bad;
}

TEST(PwmModels, PlainRecordsAndTheirTimeStamps) {
  core::FakeClock clock;
  clock.set_now(core::Clock::WallTime(std::chrono::seconds(1700000000)));
  const LoginPromptDetected first("outlook", clock);
  clock.set_now(core::Clock::WallTime(std::chrono::seconds(1700000001)));
  const LoginPromptDetected second("outlook", clock);
  EXPECT_EQ(first.window_title, "");
  EXPECT_EQ(first.detected_at.utc_offset, std::chrono::minutes(0));
  EXPECT_NE(first.detected_at, second.detected_at);

  CredentialResponse refused;
  refused.error = "denied";
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.ttl_seconds, 30);
  EXPECT_FALSE(refused.username || refused.password || refused.domain || refused.session_id);

  const PwmSession s("s-1", "outlook", "alice@example.invalid", clock);
  EXPECT_EQ(s.status, SessionStatus::PENDING);
  EXPECT_EQ(s.created_at.instant, clock.now());
  EXPECT_EQ(s.created_at.utc_offset, std::chrono::minutes(0));
  EXPECT_FALSE(s.expires_at || s.window_handle);

  const WindowInfo w{"Sign in"};
  EXPECT_FALSE(w.process_id || w.hwnd || w.window_class);
  const CredentialRequest r{"outlook", "alice@example.invalid"};
  EXPECT_FALSE(r.window_title || r.process_name);
}

}  // namespace
}  // namespace talvenor::durer::pwm
