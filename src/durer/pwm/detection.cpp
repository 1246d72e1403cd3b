#include "durer/pwm/detection.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/pytext.h"

namespace talvenor::durer::pwm {

const char* platform_name() noexcept {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

WindowMatcher::WindowMatcher(std::string platform) : platform_(std::move(platform)) {}
WindowMatcher::~WindowMatcher() = default;

std::shared_ptr<const re2::RE2> WindowMatcher::compiled(const std::string& pattern, bool case_sensitive) const {
  const auto key = std::make_pair(pattern, case_sensitive);
  {
    std::lock_guard lock(mu_);
    if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  options.set_log_errors(false);
  options.set_max_mem(PATTERN_MAX_MEM);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) throw InvalidPattern("Invalid regular expression: " + re->error());
  std::lock_guard lock(mu_);
  if (cache_.size() >= MAX_CACHED_PATTERNS) cache_.clear();
  cache_.emplace(key, re);
  return re;
}

bool WindowMatcher::match_string(const StringMatcher& matcher, const std::optional<std::string>& value) const {
  if (!value) return false;
  if (matcher.match_type == MatchType::REGEX) {
    // The pattern keeps its escapes: never lower-cased.
    return re2::RE2::PartialMatch(*value, *compiled(matcher.value, matcher.case_sensitive));
  }
  const std::string text = matcher.case_sensitive ? *value : core::pytext::lower(*value);
  const std::string pattern = matcher.case_sensitive ? matcher.value : core::pytext::lower(matcher.value);
  switch (matcher.match_type) {
    case MatchType::EXACT: return text == pattern;
    case MatchType::CONTAINS: return text.find(pattern) != std::string::npos;
    case MatchType::STARTS_WITH: return text.starts_with(pattern);
    case MatchType::ENDS_WITH: return text.ends_with(pattern);
    default: return false;
  }
}

bool WindowMatcher::matches_profile(const WindowInfo& window, const AppProfile& profile) const {
  const MatchingCriteria& c = profile.matching;
  const std::pair<const std::optional<StringMatcher>*, const std::optional<std::string>> checks[] = {
      {&c.window_title, window.title},
      {&c.window_class, window.window_class},
      {&c.process_name, window.process_name},
      {&c.executable_path, window.executable_path},
      {&c.app_id, window.app_id},
  };
  std::vector<bool> results;
  for (const auto& [matcher, fact] : checks) {
    if (*matcher) results.push_back(match_string(**matcher, fact));  // every set matcher, no short cut
  }
  if (results.empty()) return false;
  if (c.match_all) return std::all_of(results.begin(), results.end(), [](bool r) { return r; });
  return std::any_of(results.begin(), results.end(), [](bool r) { return r; });
}

const AppProfile* WindowMatcher::find_matching_profile(const WindowInfo& window,
                                                       const std::vector<AppProfile>& profiles) const {
  std::vector<const AppProfile*> ordered;
  ordered.reserve(profiles.size());
  for (const AppProfile& p : profiles) ordered.push_back(&p);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AppProfile* a, const AppProfile* b) { return a->priority > b->priority; });
  for (const AppProfile* p : ordered) {
    if (std::find(p->platforms.begin(), p->platforms.end(), platform_) == p->platforms.end()) continue;
    if (!p->enabled) continue;
    if (matches_profile(window, *p)) {
      detection_detail::log_debug("Window matched profile: " + p->id);
      return p;
    }
  }
  return nullptr;
}

}  // namespace talvenor::durer::pwm
