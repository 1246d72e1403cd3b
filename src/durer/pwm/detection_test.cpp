#include "durer/pwm/detection.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"

namespace talvenor::durer::pwm {
namespace {

StringMatcher m(std::string value, MatchType type = MatchType::CONTAINS, bool case_sensitive = false) {
  return StringMatcher{std::move(value), type, case_sensitive};
}

TEST(WindowMatcher, StringMatchingByTypeAndCase) {
  const WindowMatcher matcher("linux");
  const struct {
    StringMatcher matcher;
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {m("login"), "Please LOGIN", true},
      {m("login", MatchType::CONTAINS, true), "Please LOGIN", false},
      {m("Sign", MatchType::EXACT, true), "sign", false},
      {m("SIGN IN", MatchType::EXACT), "sign in", true},
      {m("sign", MatchType::STARTS_WITH), "Sign in", true},
      {m("in", MatchType::ENDS_WITH), "Sign IN", true},
      {m("ÉCRAN", MatchType::CONTAINS), "Mon écran", true},  // Unicode lower case
      {m("^sign\\S+\\D$", MatchType::REGEX), "SIGNIN!", true},
      {m("^sign\\S+\\D$", MatchType::REGEX, true), "SIGNIN!", false},
      {m("\\d{3}", MatchType::REGEX), "port 443 open", true},  // unanchored
      {m("", MatchType::CONTAINS), "anything", true},
      {m("", MatchType::STARTS_WITH), "anything", true},
      {m("", MatchType::ENDS_WITH), "anything", true},
      {m("", MatchType::REGEX), "anything", true},
      {m("", MatchType::EXACT), "anything", false},
      {m("", MatchType::EXACT), "", true},
      {m("", MatchType::CONTAINS), std::nullopt, false},
      {m("", MatchType::REGEX), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matcher.match_string(c.matcher, c.value), c.expected)
        << c.matcher.value << " " << value(c.matcher.match_type) << " " << c.value.value_or("<absent>");
  }
  // RE2 refuses look-around and back-references; a bad pattern raises when matched.
  for (const char* bad : {"(?=x)", "(a)\\1", "([", "a{1001}"}) {
    EXPECT_THROW(matcher.match_string(m(bad, MatchType::REGEX), "text"), InvalidPattern) << bad;
  }
  EXPECT_FALSE(matcher.match_string(m("([", MatchType::REGEX), std::nullopt));
}

AppProfile profile(std::string id, std::int64_t priority, MatchingCriteria criteria) {
  AppProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.priority = priority;
  p.matching = std::move(criteria);
  return p;
}

TEST(WindowMatcher, ProfileCriteriaCombine) {
  const WindowMatcher matcher("linux");
  WindowInfo w{"Sign in"};
  w.process_name = "editor";
  MatchingCriteria both;
  both.window_title = m("sign");
  both.window_class = m("Dialog");  // the window has no class
  EXPECT_FALSE(matcher.matches_profile(w, profile("a", 0, both)));
  both.match_all = false;
  EXPECT_TRUE(matcher.matches_profile(w, profile("a", 0, both)));
  EXPECT_FALSE(matcher.matches_profile(w, profile("none", 0, MatchingCriteria{})));
  MatchingCriteria none_any;
  none_any.match_all = false;
  EXPECT_FALSE(matcher.matches_profile(w, profile("none", 0, none_any)));
  // Every set matcher is evaluated: a bad pattern after a failing one still raises.
  MatchingCriteria bad;
  bad.window_title = m("nomatch");
  bad.process_name = m("(?<=x)", MatchType::REGEX);
  EXPECT_THROW(matcher.matches_profile(w, profile("bad", 0, bad)), InvalidPattern);
}

TEST(WindowMatcher, SelectionByPriorityPlatformAndEnabled) {
  const WindowMatcher matcher("linux");
  const WindowInfo w{"Sign in"};
  MatchingCriteria title;
  title.window_title = m("sign");
  std::vector<AppProfile> profiles{profile("zero", 0, title), profile("five-a", 5, title), profile("ten", 10, title),
                                   profile("five-b", 5, title), profile("minus", -1, title)};
  core::logging::ScopedCapture logs(DETECTION_LOGGER);
  EXPECT_EQ(matcher.find_matching_profile(w, profiles)->id, "ten");
  EXPECT_TRUE(logs.contains("Window matched profile: ten"));
  EXPECT_EQ(profiles[0].id, "zero");  // the caller's list keeps its order
  profiles[2].enabled = false;
  EXPECT_EQ(matcher.find_matching_profile(w, profiles)->id, "five-a");
  profiles[1].platforms = {"darwin"};
  profiles[3].platforms = {"windows"};
  EXPECT_EQ(matcher.find_matching_profile(w, profiles)->id, "zero");
  profiles[0].matching.window_title = m("other");
  EXPECT_EQ(matcher.find_matching_profile(w, profiles)->id, "minus");
  profiles[4].enabled = false;
  EXPECT_EQ(matcher.find_matching_profile(w, profiles), nullptr);
  EXPECT_EQ(std::string(WindowMatcher().platform()), "linux");
}

}  // namespace
}  // namespace talvenor::durer::pwm
