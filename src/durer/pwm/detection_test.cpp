#include "durer/pwm/detection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/logging_fake.h"
#include "tests/fixtures/scratch.h"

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

TEST(WindowMatcher, PreparedProfilesSearchLikeTheList) {
  const WindowMatcher matcher("linux");
  MatchingCriteria title, regex, exact_cs, any_of, bad, accent, exact_ci;
  title.window_title = m("SIGN");
  regex.window_title = m("^sign\\s+IN$", MatchType::REGEX);
  exact_cs.process_name = m("Editor", MatchType::EXACT, true);
  any_of.window_class = m("dialog", MatchType::ENDS_WITH);
  any_of.app_id = m("App", MatchType::STARTS_WITH);
  any_of.match_all = false;
  accent.window_title = m("ÉCRAN Sign", MatchType::EXACT);
  exact_ci.window_title = m("NOTES - Draft", MatchType::EXACT);
  bad.window_title = m("(?=x)", MatchType::REGEX);
  bad.executable_path = m("([", MatchType::REGEX);  // never raises: no window has a path
  std::vector<AppProfile> profiles{profile("bad", 1, bad),       profile("title", 3, title),
                                   profile("regex", 3, regex),   profile("exact", 7, exact_cs),
                                   profile("any", 5, any_of),    profile("off", 9, title),
                                   profile("mac", 8, title),     profile("empty", 9, MatchingCriteria{}),
                                   profile("accent", 4, accent), profile("exact-ci", 2, exact_ci)};
  profiles[5].enabled = false;
  profiles[6].platforms = {"darwin"};
  const PreparedProfiles prepared = matcher.prepare(profiles);
  EXPECT_EQ(prepared.size(), 8u);
  auto w = [](std::string title, std::optional<std::string> process, std::optional<std::string> cls,
              std::optional<std::string> app) {
    WindowInfo info{std::move(title)};
    info.process_name = std::move(process);
    info.window_class = std::move(cls);
    info.app_id = std::move(app);
    return info;
  };
  const struct {
    WindowInfo window;
    const char* expected;  // nullptr: none; "raise": InvalidPattern
  } cases[] = {
      {w("Sign  in", "Editor", std::nullopt, std::nullopt), "exact"},
      {w("Sign  in", "editor", std::nullopt, std::nullopt), "title"},
      {w("Sign  in", "editor", "MainDialog", std::nullopt), "any"},
      {w("x", "editor", std::nullopt, "application"), "any"},
      {w("Ünsign", std::nullopt, std::nullopt, std::nullopt), "title"},
      {w("Écran SIGN", std::nullopt, std::nullopt, std::nullopt), "accent"},
      {w("notes - DRAFT", std::nullopt, std::nullopt, std::nullopt), "exact-ci"},
      {w("Notes", "editor", std::nullopt, std::nullopt), "raise"},
  };
  for (const auto& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {  // the prepared set serves many windows
      if (c.expected != nullptr && std::string(c.expected) == "raise") {
        EXPECT_THROW(matcher.find_matching_profile(c.window, prepared), InvalidPattern);
        EXPECT_THROW(matcher.find_matching_profile(c.window, profiles), InvalidPattern);
        continue;
      }
      const AppProfile* found = matcher.find_matching_profile(c.window, prepared);
      EXPECT_EQ(found, matcher.find_matching_profile(c.window, profiles)) << c.window.title;
      ASSERT_NE(found, nullptr) << c.window.title;
      EXPECT_EQ(found->id, c.expected) << c.window.title;
    }
  }
  // A list changed after preparing is searched anew by the list overload only.
  profiles[3].enabled = false;
  const WindowInfo editor = w("Sign  in", "Editor", std::nullopt, std::nullopt);
  EXPECT_EQ(matcher.find_matching_profile(editor, profiles)->id, "title");
  EXPECT_EQ(matcher.find_matching_profile(editor, matcher.prepare(profiles))->id, "title");
}

}  // namespace
}  // namespace talvenor::durer::pwm

namespace talvenor::durer::pwm {
namespace {

std::shared_ptr<const std::vector<AppProfile>> title_profiles(std::vector<std::string> patterns,
                                                              MatchType type = MatchType::CONTAINS) {
  auto list = std::make_shared<std::vector<AppProfile>>();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    MatchingCriteria c;
    c.window_title = m(patterns[i], type);
    list->push_back(profile("app-" + std::to_string(i), static_cast<std::int64_t>(patterns.size() - i), c));
  }
  return list;
}

struct Desktop {
  std::mutex mu;
  std::vector<WindowInfo> windows;
  WindowScanner scanner() {
    return [this] {
      std::lock_guard lock(mu);
      return windows;
    };
  }
  void show(std::vector<WindowInfo> w) {
    std::lock_guard lock(mu);
    windows = std::move(w);
  }
};

WindowInfo window(std::string title, std::optional<std::int64_t> pid, std::string process = "editor") {
  WindowInfo w{std::move(title)};
  w.process_id = pid;
  w.process_name = std::move(process);
  return w;
}

TEST(AppDetector, ReportsEachWindowOnceUntilItsOutcomeIsKnown) {
  Desktop desk;
  AppDetector detector(title_profiles({"sign in"}), 500, desk.scanner());
  std::vector<LoginPromptDetected> seen;
  detector.register_callback([&](const LoginPromptDetected& e) { seen.push_back(e); });
  desk.show({window("Sign in", 412), window("Notes", 413), window("Sign in", std::nullopt)});
  detector.scan_for_windows();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].app_id, "app-0");
  EXPECT_EQ(seen[0].process_id, 412);
  EXPECT_EQ(seen[0].process_name, "editor");
  EXPECT_EQ(seen[0].window_title, "Sign in");
  EXPECT_FALSE(seen[0].window_handle.has_value());
  EXPECT_TRUE(detector.is_window_visible(412, "Sign in"));
  EXPECT_FALSE(detector.is_window_visible(999, "Sign in"));

  detector.scan_for_windows();  // pending: not again
  EXPECT_EQ(seen.size(), 2u);
  detector.mark_window_failed(412, "Sign in");
  detector.scan_for_windows();
  EXPECT_EQ(seen.size(), 3u);
  detector.mark_window_handled(412, "Sign in");
  detector.mark_window_handled(std::nullopt, "Sign in");  // "None:Sign in"
  desk.show({});
  detector.scan_for_windows();
  EXPECT_FALSE(detector.is_window_visible(412, "Sign in"));
  desk.show({window("Sign in", 412), window("Sign in", std::nullopt), window("Sign in - 2", 412)});
  detector.scan_for_windows();  // handled stay handled; a new title is a new window
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].window_title, "Sign in - 2");
  EXPECT_EQ(window_key(std::nullopt, "x"), "None:x");
}

TEST(AppDetector, CallbackAndPatternFailures) {
  Desktop desk;
  AppDetector detector(title_profiles({"(?=bad)"}, MatchType::REGEX), 500, desk.scanner());
  int calls = 0;
  detector.register_callback([&](const LoginPromptDetected&) { throw std::runtime_error("boom"); });
  detector.register_callback([&](const LoginPromptDetected&) { ++calls; });
  desk.show({window("A", 1), window("B", 2)});
  EXPECT_THROW(detector.scan_for_windows(), InvalidPattern);  // the cycle ends at the first window
  EXPECT_EQ(calls, 0);

  AppDetector ok(title_profiles({"a"}), 500, desk.scanner());
  ok.register_callback([&](const LoginPromptDetected&) { throw std::runtime_error("boom"); });
  ok.register_callback([&](const LoginPromptDetected&) { ++calls; });
  core::logging::ScopedCapture logs(DETECTION_LOGGER);
  ok.scan_for_windows();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.contains("Error in detection callback: boom"));
  EXPECT_TRUE(logs.contains("Detected login window: A (app: app-0)"));
}

TEST(AppDetector, NoScannerFindsNothing) {
  AppDetector detector(title_profiles({""}));
  int calls = 0;
  detector.register_callback([&](const LoginPromptDetected&) { ++calls; });
  detector.scan_for_windows();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(detector.is_window_visible(1, "x"));
}

TEST(AppDetector, ThreadStartsOnceAndStopWakesThePause) {
  Desktop desk;
  desk.show({window("Sign in", 7)});
  AppDetector detector(title_profiles({"sign"}), 60000, desk.scanner());
  std::mutex mu;
  std::condition_variable cv;
  int reports = 0;
  detector.register_callback([&](const LoginPromptDetected&) {
    std::lock_guard lock(mu);
    ++reports;
    cv.notify_all();
  });
  core::logging::ScopedCapture logs(DETECTION_LOGGER);
  detector.start();
  detector.start();
  EXPECT_TRUE(detector.is_running());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports == 1; }));
  }
  const auto before = std::chrono::steady_clock::now();
  detector.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));  // not the 60 s pause
  EXPECT_FALSE(detector.is_running());
  const auto lines = logs.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("AppDetector is already running")), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("AppDetector loop stopped")), 1);
  logs.clear();
  detector.stop();
  EXPECT_TRUE(logs.messages().empty());
}

TEST(AppDetector, StartStopRace) {
  Desktop desk;
  AppDetector detector(title_profiles({"x"}), 1, desk.scanner());
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) {
      detector.start();
      detector.stop();
    }
  });
  for (int i = 0; i < 50; ++i) {
    detector.mark_window_failed(i, "t");
    (void)detector.is_window_visible(i, "t");
  }
  other.join();
  detector.stop();
  EXPECT_FALSE(detector.is_running());
}

TEST(MacosWindows, ListingLinesAndTheScript) {
  const std::vector<WindowInfo> w =
      parse_macos_windows("\n Editor|412|Sign in | Work account \nEditor|x1|Sign in\nEditor|412\nplain\n\n"
                          "Mail|000000000000000000000000000001|Inbox\n");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].process_name, "Editor");
  EXPECT_EQ(w[0].process_id, 412);
  EXPECT_EQ(w[0].title, "Sign in | Work account");
  EXPECT_FALSE(w[1].process_id.has_value());
  EXPECT_EQ(w[2].process_id, 1);
  EXPECT_EQ(macos_window_script().size(), 738u);
  EXPECT_EQ(macos_window_script().substr(0, 29), "\n        set windowList to {}");
  EXPECT_NE(macos_window_script().find("delimiters to \"\\n\"\n"), std::string::npos);
}

TEST(MacosWindows, RunsOsascriptWithTheScript) {
  testing::TempDir dir;
  const auto stub = dir.path() / "osascript";
  const auto args = dir.path() / "args";
  {
    std::ofstream f(stub);
    f << "#!/bin/sh\nprintf '%s' \"$2\" > '" << args.string() << "'\n"
      << "[ \"$1\" = -e ] || exit 3\nprintf 'Editor|412|Sign in\\nMail|9|Inbox\\n'\n";
  }
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  const std::vector<WindowInfo> w = get_macos_windows(stub.string());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].title, "Inbox");
  std::ifstream in(args);
  const std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sent, macos_window_script());

  const auto failing = dir.path() / "failing";
  {
    std::ofstream f(failing);
    f << "#!/bin/sh\necho 'not allowed' >&2\nexit 1\n";
  }
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  core::logging::ScopedCapture logs(DETECTION_LOGGER);
  EXPECT_TRUE(get_macos_windows(failing.string()).empty());
  EXPECT_TRUE(logs.contains("AppleScript error: not allowed"));
  EXPECT_TRUE(get_macos_windows((dir.path() / "missing").string()).empty());
  EXPECT_TRUE(logs.contains("Error getting macOS windows: "));
}

}  // namespace
}  // namespace talvenor::durer::pwm
