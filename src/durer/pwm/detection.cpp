#include "durer/pwm/detection.h"

#include <re2/re2.h>

#include <algorithm>
#include <exception>

#include "core/process.h"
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

// ---------------------------------------------------------------- the detector

std::string window_key(const std::optional<std::int64_t>& process_id, const std::string& title) {
  return (process_id ? std::to_string(*process_id) : std::string("None")) + ":" + title;
}

const std::string& macos_window_script() {
  static const std::string script = [] {
    const std::pair<int, const char*> lines[] = {
        {8, "set windowList to {}"},
        {8, "tell application \"System Events\""},
        {12, "set allProcesses to every process whose visible is true"},
        {12, "repeat with proc in allProcesses"},
        {16, "set procName to name of proc"},
        {16, "set procPID to unix id of proc"},
        {16, "try"},
        {20, "set allWindows to every window of proc"},
        {20, "repeat with win in allWindows"},
        {24, "set winName to name of win"},
        {24, "set end of windowList to procName & \"|\" & procPID & \"|\" & winName"},
        {20, "end repeat"},
        {16, "end try"},
        {12, "end repeat"},
        {8, "end tell"},
        {8, "set AppleScript's text item delimiters to \"\\n\""},
        {8, "return windowList as text"},
    };
    std::string out = "\n";
    for (const auto& [indent, text] : lines) out += std::string(static_cast<std::size_t>(indent), ' ') + text + "\n";
    return out + std::string(8, ' ');
  }();
  return script;
}

std::vector<WindowInfo> parse_macos_windows(std::string_view output) {
  std::vector<WindowInfo> out;
  const std::string_view text = core::pytext::strip(output);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.find('|') == std::string_view::npos) continue;
    const std::size_t a = line.find('|');
    const std::size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view name = core::pytext::strip(line.substr(0, a));
    const std::string_view pid = core::pytext::strip(line.substr(a + 1, b - a - 1));
    WindowInfo w{std::string(core::pytext::strip(line.substr(b + 1)))};
    w.process_name = std::string(name);
    if (!pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      w.process_id = core::pytext::parse_int(pid);  // absent when it does not fit
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<WindowInfo> get_macos_windows(const std::optional<std::string>& osascript) {
  try {
    std::string program;
    if (osascript) {
      program = *osascript;
    } else {
      const auto found = core::find_program_absolute("osascript");
      if (!found) throw std::runtime_error("osascript not found");
      program = found->string();
    }
    core::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    options.separate_error = true;
    const core::ProcessResult r = core::run_process({program, "-e", macos_window_script()}, options);
    if (r.timed_out) {
      detection_detail::log_warning("AppleScript window enumeration timed out");
      return {};
    }
    if (!r.exit_code || *r.exit_code != 0) {
      detection_detail::log_debug("AppleScript error: " + r.error_output);
      return {};
    }
    return parse_macos_windows(r.output);
  } catch (const std::exception& e) {
    detection_detail::log_error(std::string("Error getting macOS windows: ") + e.what());
    return {};
  }
}

AppDetector::AppDetector(std::shared_ptr<const std::vector<AppProfile>> profiles, std::int64_t poll_interval_ms,
                         WindowScanner scanner, const core::Clock& clock)
    : profiles_(profiles ? std::move(profiles) : std::make_shared<const std::vector<AppProfile>>()),
      poll_interval_(std::max<std::int64_t>(0, poll_interval_ms)),
      scanner_(std::move(scanner)),
      clock_(clock) {}

AppDetector::~AppDetector() {
  stop();
  // A thread still scanning past the stop wait is joined here, after its bounded scan.
  if (thread_) thread_->join();
}

void AppDetector::register_callback(Callback callback) { callbacks_.push_back(std::move(callback)); }

void AppDetector::mark_window_handled(const std::optional<std::int64_t>& process_id, const std::string& title) {
  const std::string key = window_key(process_id, title);
  {
    std::lock_guard lock(mu_);
    pending_windows_.erase(key);
    detected_windows_.insert(key);
  }
  detection_detail::log_debug("Window marked as handled: " + key);
}

void AppDetector::mark_window_failed(const std::optional<std::int64_t>& process_id, const std::string& title) {
  const std::string key = window_key(process_id, title);
  {
    std::lock_guard lock(mu_);
    pending_windows_.erase(key);
  }
  detection_detail::log_debug("Window marked as failed (will retry): " + key);
}

bool AppDetector::is_window_visible(const std::optional<std::int64_t>& process_id, const std::string& title) const {
  std::lock_guard lock(mu_);
  return visible_windows_.count(window_key(process_id, title)) != 0;
}

void AppDetector::start() {
  if (running_.load()) {
    detection_detail::log_warning("AppDetector is already running");
    return;
  }
  // A thread kept by a stop that ran out of time ends its scan first.
  if (thread_) thread_->join();
  detection_detail::log_info("Starting AppDetector with " + std::to_string(profiles_->size()) + " profiles");
  running_.store(true);
  thread_.emplace("AppDetector", [this] { detection_loop(); });
}

void AppDetector::stop() {
  if (!running_.load()) return;
  detection_detail::log_info("Stopping AppDetector");
  {
    std::lock_guard lock(mu_);
    running_.store(false);
  }
  wake_.notify_all();
  if (thread_ && thread_->join_for(STOP_WAIT)) thread_.reset();
}

void AppDetector::detection_loop() {
  detection_detail::log_info("AppDetector loop started");
  while (running_.load()) {
    try {
      scan_for_windows();
    } catch (const std::exception& e) {
      detection_detail::log_error(std::string("Error in detection loop: ") + e.what());
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, poll_interval_, [this] { return !running_.load(); });
  }
  detection_detail::log_info("AppDetector loop stopped");
}

void AppDetector::scan_for_windows() {
  // No scanner on this build's desktop (Linux): nothing is found.
  if (!scanner_) return;
  const std::vector<WindowInfo> windows = scanner_();
  {
    std::set<std::string> visible;
    for (const WindowInfo& w : windows) visible.insert(window_key(w.process_id, w.title));
    std::lock_guard lock(mu_);
    visible_windows_ = std::move(visible);
  }
  process(windows);
}

void AppDetector::process(const std::vector<WindowInfo>& windows) {
  for (const WindowInfo& w : windows) {
    const std::string key = window_key(w.process_id, w.title);
    {
      std::lock_guard lock(mu_);
      if (detected_windows_.count(key) != 0 || pending_windows_.count(key) != 0) continue;
    }
    const AppProfile* profile = matcher_.find_matching_profile(w, *profiles_);
    if (profile == nullptr) continue;
    detection_detail::log_info("Detected login window: " + w.title + " (app: " + profile->id + ")");
    {
      std::lock_guard lock(mu_);
      pending_windows_.insert(key);
    }
    LoginPromptDetected event(profile->id, clock_);
    event.window_title = w.title;
    event.process_id = w.process_id;
    event.process_name = w.process_name;
    for (const Callback& callback : callbacks_) {
      try {
        callback(event);
      } catch (const std::exception& e) {
        detection_detail::log_error(std::string("Error in detection callback: ") + e.what());
      }
    }
  }
}

}  // namespace talvenor::durer::pwm
