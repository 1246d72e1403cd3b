/*
 * Finds which profile a desktop window belongs to and runs the polling thread that reports such
 * windows. Each scan turns the scanner's windows into keys, publishes them as the visible set,
 * skips keys already pending or handled, and searches the prepared profiles for the rest. A match
 * becomes pending before the callbacks hear of it; marking it handled retires the key, and marking
 * it failed lets a later scan report it again. The detector's key sets share one mutex, and the
 * matcher's pattern cache has its own.
 */
#include "durer/pwm/detection.h"

#include <re2/re2.h>

#include <algorithm>
#include <exception>

#include "core/process.h"
#include "core/pytext.h"

namespace talvenor::durer::pwm {

// Every target other than Windows and Apple reports linux, so other Unix builds pick the linux
// profiles.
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

// Compiles outside the lock, so a slow pattern does not hold up other lookups. Two threads may
// compile the same pattern at once; emplace keeps the first and the second caller uses its own
// copy. A refused pattern throws before it is stored, so it is compiled again on each request.
std::shared_ptr<const re2::RE2> WindowMatcher::compiled(const std::string& pattern, bool case_sensitive) const {
  auto& cache = cache_[case_sensitive ? 1 : 0];
  {
    std::lock_guard lock(mu_);
    if (const auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  re2::RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  // Stops RE2 from logging refused patterns itself; the reason travels in the exception.
  options.set_log_errors(false);
  options.set_max_mem(PATTERN_MAX_MEM);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) throw InvalidPattern("Invalid regular expression: " + re->error());
  std::lock_guard lock(mu_);
  // The limit covers both halves together: with 1000 and 24 entries the next insertion empties
  // both and leaves one. Callers still holding a pattern keep it alive through their shared_ptr.
  if (cache_[0].size() + cache_[1].size() >= MAX_CACHED_PATTERNS) {
    cache_[0].clear();
    cache_[1].clear();
  }
  cache.emplace(pattern, re);
  return re;
}

namespace {

// Compares bytes. An empty pattern matches any text except under EXACT, which then needs empty
// text. REGEX ends in the default branch, so callers must send it to RE2 first.
inline bool compare_text(MatchType type, const std::string& text, const std::string& pattern) {
  switch (type) {
    case MatchType::EXACT: return text == pattern;
    case MatchType::CONTAINS: return text.find(pattern) != std::string::npos;
    case MatchType::STARTS_WITH: return text.starts_with(pattern);
    case MatchType::ENDS_WITH: return text.ends_with(pattern);
    default: return false;
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// compare_text(type, text, lower(pattern)) for an ASCII pattern, without the lowered copy.
bool compare_folded(MatchType type, const std::string& text, const std::string& pattern) {
  // Only the pattern side is folded; the text must arrive in lower case already. Pattern "Sign In"
  // matches text "sign in" but not "Sign in".
  const auto eq = [](char t, char p) { return t == ascii_lower(p); };
  const std::size_t n = pattern.size();
  switch (type) {
    // The size test comes first because std::equal reads as many pattern characters as the text
    // has.
    case MatchType::EXACT: return text.size() == n && std::equal(text.begin(), text.end(), pattern.begin(), eq);
    case MatchType::CONTAINS:
      // For an empty pattern std::search returns the beginning, which equals the end when the text
      // is empty too; the n == 0 test makes that a match.
      return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), eq) != text.end() || n == 0;
    case MatchType::STARTS_WITH: return text.size() >= n && std::equal(pattern.begin(), pattern.end(), text.begin(),
                                                                        [&](char p, char t) { return eq(t, p); });
    case MatchType::ENDS_WITH:
      // Without the size test, stepping back n characters would leave the start of a shorter text.
      return text.size() >= n &&
             std::equal(pattern.begin(), pattern.end(), text.end() - static_cast<std::ptrdiff_t>(n),
                        [&](char p, char t) { return eq(t, p); });
    default: return false;
  }
}

// The window facts in matching order; the title is always there.
constexpr int kFields = 5;
// Returns a pointer into w, valid only while w lives and is unchanged; null means the fact is
// absent. The numbering must agree with criterion() and kFields, or a pattern would be tested
// against the wrong fact.
const std::string* window_fact(const WindowInfo& w, int field) {
  switch (field) {
    case 0: return &w.title;
    case 1: return w.window_class ? &*w.window_class : nullptr;
    case 2: return w.process_name ? &*w.process_name : nullptr;
    case 3: return w.executable_path ? &*w.executable_path : nullptr;
    default: return w.app_id ? &*w.app_id : nullptr;
  }
}
const std::optional<StringMatcher>& criterion(const MatchingCriteria& c, int field) {
  switch (field) {
    case 0: return c.window_title;
    case 1: return c.window_class;
    case 2: return c.process_name;
    case 3: return c.executable_path;
    default: return c.app_id;
  }
}

}  // namespace

// An absent value fails even an empty pattern. It is tested before the regular expression is
// compiled, so a refused pattern raises only when there is a value to match.
bool WindowMatcher::match_value(const StringMatcher& matcher, const std::string* value) const {
  if (value == nullptr) return false;
  if (matcher.match_type == MatchType::REGEX) {
    // The pattern keeps its escapes: never lower-cased.
    return re2::RE2::PartialMatch(*value, *compiled(matcher.value, matcher.case_sensitive));
  }
  if (matcher.case_sensitive) return compare_text(matcher.match_type, *value, matcher.value);
  return compare_text(matcher.match_type, core::pytext::lower(*value), core::pytext::lower(matcher.value));
}

bool WindowMatcher::match_string(const StringMatcher& matcher, const std::optional<std::string>& value) const {
  return match_value(matcher, value ? &*value : nullptr);
}

// Looks at the criteria alone; platform and the enabled flag are checked in prepare().
bool WindowMatcher::matches_profile(const WindowInfo& window, const AppProfile& profile) const {
  const MatchingCriteria& c = profile.matching;
  bool any_set = false, all = true, any = false;
  for (int field = 0; field < kFields; ++field) {
    const std::optional<StringMatcher>& matcher = criterion(c, field);
    if (!matcher) continue;
    // Running every matcher lets a refused regular expression raise even when an earlier field has
    // already settled the result.
    const bool r = match_value(*matcher, window_fact(window, field));  // every set matcher, no short cut
    any_set = true;
    all = all && r;
    any = any || r;
  }
  // Without this a match-all profile with no criteria would match every window, since all starts
  // as true.
  if (!any_set) return false;
  return c.match_all ? all : any;
}

PreparedProfiles WindowMatcher::prepare(const std::vector<AppProfile>& profiles) const {
  return prepare(profiles, false);
}

PreparedProfiles WindowMatcher::prepare(const std::vector<AppProfile>& profiles, bool for_one_search) const {
  std::vector<const AppProfile*> ordered;
  ordered.reserve(profiles.size());
  for (const AppProfile& p : profiles) {
    // Names are compared exactly, so a profile with an empty platform list is left out everywhere.
    if (std::find(p.platforms.begin(), p.platforms.end(), platform_) == p.platforms.end()) continue;
    if (!p.enabled) continue;
    ordered.push_back(&p);
  }
  // Stability keeps list order among equals: A, B, C with priorities 5, 1, 5 come out as A, C, B.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AppProfile* a, const AppProfile* b) { return a->priority > b->priority; });
  PreparedProfiles out;
  out.entries_.reserve(ordered.size());
  for (const AppProfile* p : ordered) {
    // All matchers lie in one flat vector and each entry owns the range from first up to, but not
    // including, last. A profile without criteria gets an empty range.
    const std::size_t first = out.matchers_.size();
    for (int field = 0; field < kFields; ++field) {
      const std::optional<StringMatcher>& m = criterion(p->matching, field);
      if (!m) continue;
      PreparedProfiles::Matcher pm{&*m, field, m->match_type, m->case_sensitive, {}, false, nullptr, {}};
      if (m->match_type == MatchType::REGEX) {
        // The refusal is stored rather than thrown, so one bad pattern does not abort the whole
        // list or the AppDetector constructor.
        try {
          pm.re = compiled(m->value, m->case_sensitive);
        } catch (const InvalidPattern& e) {
          pm.error = e.what();
        }
      } else if (!m->case_sensitive) {
        // The byte-wise fold handles ASCII letters only, so a pattern with any byte from 0x80 up
        // takes the Unicode lowering. The cast matters where char is signed. Lists kept for many
        // searches pay for the lowered copy once.
        pm.fold_ascii = for_one_search && std::all_of(m->value.begin(), m->value.end(), [](char c) {
                          return static_cast<unsigned char>(c) < 0x80;
                        });
        if (!pm.fold_ascii) pm.lowered = core::pytext::lower(m->value);
      }
      out.matchers_.push_back(std::move(pm));
    }
    out.entries_.push_back({p, first, out.matchers_.size(), p->matching.match_all});
  }
  return out;
}

const AppProfile* WindowMatcher::find_matching_profile(const WindowInfo& window,
                                                       const PreparedProfiles& profiles) const {
  const std::string* facts[kFields];
  for (int field = 0; field < kFields; ++field) facts[field] = window_fact(window, field);
  std::optional<std::string> lowered[kFields];  // each fact lowered once, when first needed
  for (const PreparedProfiles::Entry& e : profiles.entries_) {
    if (e.first == e.last) continue;  // no criteria: never a match
    bool all = true, any = false;
    for (std::size_t i = e.first; i < e.last; ++i) {  // every set matcher, no short cut
      const PreparedProfiles::Matcher& m = profiles.matchers_[i];
      const std::string* value = facts[m.field];
      bool r = false;
      // As in match_value, an absent fact is a plain false, so the stored error of a refused
      // pattern is not raised for it.
      if (value == nullptr) {
        r = false;
      } else if (m.type == MatchType::REGEX) {
        if (!m.re) throw InvalidPattern(m.error);
        r = re2::RE2::PartialMatch(*value, *m.re);
      } else {
        const std::string* pattern = &m.source->value;
        if (!m.case_sensitive) {
          std::optional<std::string>& low = lowered[m.field];
          if (!low) low = core::pytext::lower(*value);
          value = &*low;
          pattern = &m.lowered;
        }
        // With fold_ascii set, m.lowered was left empty, so the raw pattern must be used;
        // comparing with *pattern would let CONTAINS match any text.
        r = m.fold_ascii ? compare_folded(m.type, *value, m.source->value) : compare_text(m.type, *value, *pattern);
      }
      all = all && r;
      any = any || r;
    }
    if (e.match_all ? all : any) {
      detection_detail::log_debug("Window matched profile: " + e.profile->id);
      return e.profile;
    }
  }
  return nullptr;
}

const AppProfile* WindowMatcher::find_matching_profile(const WindowInfo& window,
                                                       const std::vector<AppProfile>& profiles) const {
  // The temporary prepared list may go after the search, because the result points into the
  // caller's profiles.
  return find_matching_profile(window, prepare(profiles, true));
}

// ---------------------------------------------------------------- the detector

std::string window_key(const std::optional<std::int64_t>& process_id, const std::string& title) {
  // The id part holds no colon, so the first colon ends it and titles may contain more. A window
  // whose title changes gets a new key and counts as a new window.
  return (process_id ? std::to_string(*process_id) : std::string("None")) + ":" + title;
}

const std::string& macos_window_script() {
  static const std::string script = [] {
    // The bar and the line break written here are what parse_macos_windows splits on, so change
    // both together. The try block lets the listing go on past a process whose windows cannot be
    // read.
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
    // The last line has no line break, so its end is the text size; start then becomes size + 1
    // and ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.find('|') == std::string_view::npos) continue;
    const std::size_t a = line.find('|');
    // Only the first two bars separate fields: "Mail|42|Inbox | Work" keeps the title "Inbox |
    // Work".
    const std::size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view name = core::pytext::strip(line.substr(0, a));
    const std::string_view pid = core::pytext::strip(line.substr(a + 1, b - a - 1));
    WindowInfo w{std::string(core::pytext::strip(line.substr(b + 1)))};
    w.process_name = std::string(name);
    // An id such as "12a" or "-1" leaves process_id unset, but the window is still listed.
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
    // Bounds one scan, and so how long a join on the scanning thread has to wait.
    options.timeout = std::chrono::seconds(10);
    options.separate_error = true;
    const core::ProcessResult r = core::run_process({program, "-e", macos_window_script()}, options);
    if (r.timed_out) {
      detection_detail::log_warning("AppleScript window enumeration timed out");
      return {};
    }
    // A run without an exit code counts as a failure too, so its partial output is not parsed.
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

// Members are initialised in the order of the class declaration, which puts profiles_ and matcher_
// before prepared_, as the last line needs. A null list becomes an empty one and a negative
// interval zero. The clock is held by reference and must outlive the detector.
AppDetector::AppDetector(std::shared_ptr<const std::vector<AppProfile>> profiles, std::int64_t poll_interval_ms,
                         WindowScanner scanner, const core::Clock& clock)
    : profiles_(profiles ? std::move(profiles) : std::make_shared<const std::vector<AppProfile>>()),
      poll_interval_(std::max<std::int64_t>(0, poll_interval_ms)),
      scanner_(std::move(scanner)),
      clock_(clock),
      prepared_(matcher_.prepare(*profiles_)) {}

AppDetector::~AppDetector() {
  // Clears running_ first, or the join below would wait for a loop that does not end. The join
  // must finish before the members the thread uses are destroyed.
  stop();
  // A thread still scanning past the stop wait is joined here, after its bounded scan.
  if (thread_) thread_->join();
}

// Register before start(): the scanning thread walks callbacks_ without a lock.
void AppDetector::register_callback(Callback callback) { callbacks_.push_back(std::move(callback)); }

// Both sets change under one lock, so a scan cannot find the key in neither and report the window
// again. Nothing removes a key from detected_windows_, so the same id and title stay silent for
// this detector's lifetime.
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
    // Only the pending mark goes; a key already handled stays handled.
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
  // Must be set before the thread exists, because the loop tests it first and would end at once.
  running_.store(true);
  try {
    thread_.emplace("AppDetector", [this] { detection_loop(); });
  } catch (...) {
    running_.store(false);  // no thread: the next start() tries again
    throw;
  }
}

void AppDetector::stop() {
  if (!running_.load()) return;
  detection_detail::log_info("Stopping AppDetector");
  {
    // Changing the flag under mu_ keeps it from slipping between the loop's test and its wait,
    // where the wake-up would be lost and a full interval slept.
    std::lock_guard lock(mu_);
    running_.store(false);
  }
  wake_.notify_all();
  if (thread_ && thread_->join_for(STOP_WAIT)) thread_.reset();
}

void AppDetector::detection_loop() {
  detection_detail::log_info("AppDetector loop started");
  while (running_.load()) {
    // An exception, including InvalidPattern from matching, gives up the rest of this pass only;
    // the loop goes on after the pause.
    try {
      scan_for_windows();
    } catch (const std::exception& e) {
      detection_detail::log_error(std::string("Error in detection loop: ") + e.what());
    }
    std::unique_lock lock(mu_);
    // The pause starts after the scan: a 2 s scan with a 500 ms interval begins every 2.5 s.
    wake_.wait_for(lock, poll_interval_, [this] { return !running_.load(); });
  }
  detection_detail::log_info("AppDetector loop stopped");
}

void AppDetector::scan_for_windows() {
  // No scanner on this build's desktop (Linux): nothing is found.
  if (!scanner_) return;
  // Runs without the lock, as a scan can take seconds. If it throws, the previous visible set
  // stays in place.
  const std::vector<WindowInfo> windows = scanner_();
  std::vector<std::string> keys;
  keys.reserve(windows.size());
  for (const WindowInfo& w : windows) keys.push_back(window_key(w.process_id, w.title));
  {
    // Built before locking, so the lock covers just the move. Publishing before process() lets
    // callbacks see this scan through is_window_visible.
    std::set<std::string> visible(keys.begin(), keys.end());
    std::lock_guard lock(mu_);
    visible_windows_ = std::move(visible);
  }
  process(windows, keys);
}

void AppDetector::process(const std::vector<WindowInfo>& windows, const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowInfo& w = windows[i];
    const std::string& key = keys[i];
    {
      // Released again before matching and callbacks, since a callback may mark the window and
      // that takes mu_. A second window with the same key in one scan is skipped here once the
      // first is pending.
      std::lock_guard lock(mu_);
      if (detected_windows_.count(key) != 0 || pending_windows_.count(key) != 0) continue;
    }
    const AppProfile* profile = matcher_.find_matching_profile(w, prepared_);
    if (profile == nullptr) continue;
    detection_detail::log_info("Detected login window: " + w.title + " (app: " + profile->id + ")");
    {
      std::lock_guard lock(mu_);
      // Inserted before the callbacks run; afterwards it would undo a mark_window_failed made
      // inside one and block the retry.
      pending_windows_.insert(key);
    }
    LoginPromptDetected event(profile->id, clock_);
    event.window_title = w.title;
    event.process_id = w.process_id;
    event.process_name = w.process_name;
    for (const Callback& callback : callbacks_) {
      // One failing callback does not keep the event from the others, and the key stays pending
      // until it is marked.
      try {
        callback(event);
      } catch (const std::exception& e) {
        detection_detail::log_error(std::string("Error in detection callback: ") + e.what());
      }
    }
  }
}

}  // namespace talvenor::durer::pwm
