#pragma once

// Login-window detection: which profile a desktop window belongs to.
//
//   pwm::WindowMatcher matcher;                        // the build's platform name
//   const AppProfile* p = matcher.find_matching_profile(window, profiles);
//
// Letter case is folded with Python's Unicode lower case. Regular
// expressions are RE2 (linear time: a broker pattern cannot stall the scan),
// unanchored, case-insensitive through RE2's option, compiled once per pattern
// and case flag. RE2's dialect has no look-around and no back-references: a
// pattern it refuses raises InvalidPattern when it is matched.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "durer/pwm/models.h"

namespace re2 {
class RE2;
}

namespace talvenor::durer::pwm {

inline constexpr const char* DETECTION_LOGGER = "durer.pwm.detection";

// The platform word of this build, as profiles name it.
const char* platform_name() noexcept;

class InvalidPattern : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class WindowMatcher {
 public:
  WindowMatcher() : WindowMatcher(platform_name()) {}
  explicit WindowMatcher(std::string platform);
  ~WindowMatcher();
  WindowMatcher(const WindowMatcher&) = delete;
  WindowMatcher& operator=(const WindowMatcher&) = delete;

  const std::string& platform() const noexcept { return platform_; }

  bool match_string(const StringMatcher& matcher, const std::optional<std::string>& value) const;
  bool matches_profile(const WindowInfo& window, const AppProfile& profile) const;
  // Highest priority first, list order among equals; nullptr when none applies.
  const AppProfile* find_matching_profile(const WindowInfo& window, const std::vector<AppProfile>& profiles) const;

  // Compiled patterns kept; beyond this many the cache starts afresh.
  static constexpr std::size_t MAX_CACHED_PATTERNS = 1024;
  // RE2's memory budget per pattern.
  static constexpr int PATTERN_MAX_MEM = 4 << 20;

 private:
  std::shared_ptr<const re2::RE2> compiled(const std::string& pattern, bool case_sensitive) const;

  std::string platform_;
  mutable std::mutex mu_;  // guards cache_
  mutable std::map<std::pair<std::string, bool>, std::shared_ptr<const re2::RE2>> cache_;
};

namespace detection_detail {
void log_debug(const std::string& message);
}  // namespace detection_detail

}  // namespace talvenor::durer::pwm
