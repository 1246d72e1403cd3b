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

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/threads.h"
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

class WindowMatcher;

// The profiles one matcher's search goes through, prepared once: those for its
// platform and enabled, highest priority first (list order among equals), text
// patterns lowered and regular expressions compiled (a refused pattern raises
// when it is matched, as ever). Points into the list it was made from, which must
// outlive it unchanged.
class PreparedProfiles {
 public:
  PreparedProfiles() = default;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  friend class WindowMatcher;
  struct Matcher {
    const StringMatcher* source;
    int field;  // index of the window fact it reads
    MatchType type;
    bool case_sensitive;
    std::string lowered;  // the text pattern in lower case, when case-insensitive
    bool fold_ascii;      // instead: an ASCII pattern, lowered as it is compared
    std::shared_ptr<const re2::RE2> re;
    std::string error;  // why the regular expression was refused
  };
  struct Entry {
    const AppProfile* profile;
    std::size_t first, last;  // its matchers in matchers_
    bool match_all;
  };
  std::vector<Entry> entries_;
  std::vector<Matcher> matchers_;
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
  // The same search over profiles prepared once for this matcher.
  PreparedProfiles prepare(const std::vector<AppProfile>& profiles) const;
  const AppProfile* find_matching_profile(const WindowInfo& window, const PreparedProfiles& profiles) const;

  // Compiled patterns kept; beyond this many the cache starts afresh.
  static constexpr std::size_t MAX_CACHED_PATTERNS = 1024;
  // RE2's memory budget per pattern.
  static constexpr int PATTERN_MAX_MEM = 4 << 20;

 private:
  std::shared_ptr<const re2::RE2> compiled(const std::string& pattern, bool case_sensitive) const;
  bool match_value(const StringMatcher& matcher, const std::string* value) const;
  // For one search only, ASCII text patterns are not copied but lowered as compared.
  PreparedProfiles prepare(const std::vector<AppProfile>& profiles, bool for_one_search) const;

  std::string platform_;
  mutable std::mutex mu_;  // guards cache_
  // By case flag (case-insensitive first), then pattern.
  mutable std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> cache_[2];
};

// The windows of one desktop scan.
using WindowScanner = std::function<std::vector<WindowInfo>()>;

// "<pid>:<title>", "None:<title>" without a process id.
std::string window_key(const std::optional<std::int64_t>& process_id, const std::string& title);

// The windows of visible macOS processes, through `osascript` (found on PATH
// unless given); empty on any failure.
std::vector<WindowInfo> get_macos_windows(const std::optional<std::string>& osascript = std::nullopt);
// The lines "process|pid|title" of the listing script as windows.
std::vector<WindowInfo> parse_macos_windows(std::string_view output);
// The AppleScript that lists the windows (738 characters).
const std::string& macos_window_script();

// Scans the desktop every poll interval on its own thread and reports each
// window that matches a profile once to every callback. This build's scanner
// is none on Linux (nothing is found); tests inject one.
class AppDetector {
 public:
  using Callback = std::function<void(const LoginPromptDetected&)>;

  // The profiles are prepared for the search here: the list must not change after.
  AppDetector(std::shared_ptr<const std::vector<AppProfile>> profiles, std::int64_t poll_interval_ms = 500,
              WindowScanner scanner = {}, const core::Clock& clock = core::system_clock());
  ~AppDetector();
  AppDetector(const AppDetector&) = delete;
  AppDetector& operator=(const AppDetector&) = delete;

  const std::vector<AppProfile>& profiles() const noexcept { return *profiles_; }
  std::chrono::milliseconds poll_interval() const noexcept { return poll_interval_; }

  void register_callback(Callback callback);
  void mark_window_handled(const std::optional<std::int64_t>& process_id, const std::string& window_title);
  void mark_window_failed(const std::optional<std::int64_t>& process_id, const std::string& window_title);
  // True while the last completed scan listed that window.
  bool is_window_visible(const std::optional<std::int64_t>& process_id, const std::string& window_title) const;

  void start();
  // Waits at most STOP_WAIT for the thread; a thread still scanning is kept
  // for the next start or the destructor.
  void stop();
  bool is_running() const noexcept { return running_.load(); }

  // One scan with the build's scanner.
  void scan_for_windows();

  static constexpr std::chrono::seconds STOP_WAIT{5};

 private:
  void detection_loop();
  void process(const std::vector<WindowInfo>& windows, const std::vector<std::string>& keys);

  std::shared_ptr<const std::vector<AppProfile>> profiles_;
  std::chrono::milliseconds poll_interval_;
  WindowScanner scanner_;
  const core::Clock& clock_;
  std::atomic<bool> running_{false};
  std::optional<core::NamedThread> thread_;
  std::vector<Callback> callbacks_;
  WindowMatcher matcher_;
  PreparedProfiles prepared_;  // of *profiles_

  mutable std::mutex mu_;  // guards the key sets and the visible set; wakes the pause
  std::condition_variable wake_;
  std::set<std::string> detected_windows_;
  std::set<std::string> pending_windows_;
  std::set<std::string> visible_windows_;
};

namespace detection_detail {
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
}  // namespace detection_detail

}  // namespace talvenor::durer::pwm
