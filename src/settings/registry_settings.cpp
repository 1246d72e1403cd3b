/*
 * Turns two JSON documents in HKLM into a cached pair of layers and answers from that pair. A read
 * goes through layers(), which takes the cache lock and, when the pair is missing, old, marked
 * stale or a read is forced, fetches, trims, parses and cleans each document before assessing its
 * damage. Callers get shared pointers to finished layers, so a later read replaces the pair
 * without disturbing them. Writing the local document marks the cache stale, while the watcher
 * forces reads, compares the cleaned overlays with those it last handled and calls back on a
 * difference.
 */
#include "settings/registry_settings.h"

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "settings/local_overrides.h"
#include "platform/registry.h"
#include "settings/update_rules.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace talvenor::settings::registry_settings {

namespace pytext = core::pytext;
namespace merge = settings_merge;
using platform::HKLM;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.registry_settings");
  return logger;
}

// JSON nesting a registry document may have; settings nest four deep at most.
constexpr std::size_t kMaxDepth = 64;

// Null means the system clock. The pointer is not owned, so a test's clock must live until it is
// replaced.
std::atomic<const core::Clock*> g_clock{nullptr};

double monotonic_seconds() {
  const core::Clock* clock = g_clock.load();
  const auto t = (clock ? *clock : core::system_clock()).monotonic();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Module state: the cached pair and the time of the read that made it.
struct Cache {
  std::mutex lock;  // `_lock`: serialises every read and use of the fields below
  std::optional<LayerPair> cached;
  // Has meaning only while cached is set.
  double cached_at = 0.0;
  bool stale = false;  // set by refresh(): the next read goes to the registry
};

Cache& cache() {
  static Cache c;
  return c;
}

// Names the types for the complaint in _read_raw, which handles the string types itself. A type
// without a case shows its number, such as "type 9".
std::string type_name(std::uint32_t type) {
  switch (type) {
    case platform::REG_BINARY: return "REG_BINARY";
    case platform::REG_DWORD: return "REG_DWORD";
    case platform::REG_QWORD: return "REG_QWORD";
    case platform::REG_NONE: return "REG_NONE";
    case platform::REG_LINK: return "REG_LINK";
    default: return pytext::format("type %s", type);
  }
}

// Python's str.strip(), then every byte-order mark at the start, then strip again.
std::string_view trim_document(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // Stripping first exposes a mark that follows blanks, and stripping again removes blanks that
  // stood behind it. The result is a view into the caller's text and must not outlive it.
  text = pytext::strip(text);
  while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return pytext::strip(text);
}

std::string source_of(const Layer& layer) { return "HKLM\\" + layer.key + "\\" + std::string(VALUE_NAME); }

// A key that is missing or null counts as not stated, so a partial policy gives false and does not
// hide the local layer's stray keys.
bool states_whole_policy(const Json& section) {
  if (!section.is_object()) return false;
  for (std::string_view key : update_rules::POLICY_KEYS) {
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return false;
  }
  return true;
}

Json sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  // The JSON type keeps insertion order, so the names are sorted here to give a stable list. An
  // empty object gives an empty array, not null.
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return Json(keys);
}

std::string join_semicolon(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

// The kind of an unexpected failure, for "could not be read (kind: text)".
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "RuntimeError";
}

}  // namespace

// ---------------------------------------------------------------- Layer

Json Layer::describe() const {
  Json out = Json::object();
  out["name"] = name;
  out["key"] = "HKLM\\" + key;
  out["value"] = VALUE_NAME;
  out["present"] = present;
  out["overlay"] = overlay;
  out["error"] = error ? Json(*error) : Json();
  out["complaints"] = complaints;
  out["bytes"] = raw_bytes;
  out["sections"] = sorted_keys(overlay);
  out["claims_credential_provider"] = merge::claims_credential_provider(overlay);
  out["damage"] = damage;
  out["strays"] = strays;
  return out;
}

// ---------------------------------------------------------------- reading

RawRead _read_raw(std::string_view key_path) {
  try {
    const std::shared_ptr<platform::Registry> hive = platform::default_registry();
    // Without a registry the document counts as absent, not as an error.
    if (!hive) return {};
    const std::optional<platform::RegistryValue> value = hive->find_value(HKLM, key_path, VALUE_NAME);
    if (!value) return {};
    switch (value->type) {
      case platform::REG_SZ:
      case platform::REG_EXPAND_SZ: {
        // As stored, up to the first NUL; environment references stay unexpanded.
        const std::string& data = value->data;
        // When there is no NUL, find gives npos and substr takes the whole string.
        return {true, data.substr(0, data.find('\0')), std::nullopt};
      }
      case platform::REG_MULTI_SZ: {
        std::string text;
        const std::vector<std::string> strings = value->as_multi_sz();
        for (std::size_t i = 0; i < strings.size(); ++i) {
          // A line feed is plain white space in JSON, so a document split between tokens over
          // several strings still parses.
          if (i) text += '\n';
          text += strings[i];
        }
        return {true, std::move(text), std::nullopt};
      }
      default:
        // Present with an error, unlike a failed read below, which is reported as not present.
        // _assess_damage marks sections as damaged only for a present layer.
        return {true, std::nullopt,
                "is a " + type_name(value->type) + " value; it must be a string (REG_SZ) holding JSON"};
    }
  } catch (const platform::RegistryNotFound&) {
    // A missing key means the same as a missing value. This clause has to stay ahead of those that
    // report a failure.
    return {};
  } catch (const platform::RegistryError& e) {
    return {false, std::nullopt, std::string("could not be read (") + e.what() + ")"};
  } catch (const std::exception& e) {
    return {false, std::nullopt, "could not be read (" + failure_kind(e) + ": " + e.what() + ")"};
  }
}

// Expects a freshly built layer, because each early return leaves the remaining fields at their
// defaults. A refused document therefore has an empty overlay and changes no settings.
void _parse(Layer& layer) {
  RawRead raw = _read_raw(layer.key);
  layer.present = raw.present;
  auto refuse = [&layer](std::string error) {
    layer.error = std::move(error);
    log().warning("settings in HKLM\\%s\\%s %s", layer.key, VALUE_NAME, *layer.error);
  };
  if (raw.error && !raw.error->empty()) return refuse(*raw.error);
  if (!raw.present || !raw.text) return;

  const std::string_view text = trim_document(*raw.text);
  // Blank text is present but states nothing, and it is not an error.
  if (text.empty()) return;
  // Counts the trimmed text, and is set before the limit check so that describe() can show the
  // size of a refused document. Exactly 262144 bytes pass; 262145 are refused.
  layer.raw_bytes = text.size();
  if (layer.raw_bytes > MAX_DOCUMENT_BYTES)
    return refuse(pytext::format("is larger than %d bytes; refusing to parse it", MAX_DOCUMENT_BYTES));

  core::json::ParseOptions options;
  options.max_depth = kMaxDepth;
  options.invalid_utf8 = core::json::InvalidUtf8::kReplace;
  core::json::ParseResult parsed = core::json::parse(text, options);
  if (!parsed.ok()) return refuse("is not valid JSON: " + parsed.error);

  // The parsed form is kept beside the cleaned one because _assess_damage looks for misspelt
  // section names and wrongly typed sections in the original.
  layer._document = std::move(*parsed.value);
  layer.overlay = merge::clean_document(*layer._document, source_of(layer), &layer.complaints);
  if (!layer.overlay.empty())
    log().info("settings from HKLM\\%s\\%s: %s", layer.key, VALUE_NAME, merge::describe(layer.overlay));
}

// Runs after _parse and explains, for the update sections alone, why what was written there may
// have no effect. Damage means that a section is unusable or seems misnamed; strays are unexpected
// keys inside it.
void _assess_damage(Layer& layer) {
  layer.damage = Json::object();
  layer.strays = Json::object();
  if (!layer.present) return;
  if (layer.error) {
    // A refused document loses both sections, so each carries the document's error.
    for (std::string_view s : UPDATE_SECTIONS) layer.damage[std::string(s)] = *layer.error;
    return;
  }
  // Blank text and a JSON null state nothing, so nothing can be damaged.
  if (!layer._document || layer._document->is_null()) return;
  const Json& document = *layer._document;
  if (!document.is_object()) {
    for (std::string_view s : UPDATE_SECTIONS)
      layer.damage[std::string(s)] = "is not an object of sections, so all of it is ignored";
    return;
  }
  // Only names that are not sections are candidates, so a correctly spelt section is never
  // reported as a misspelling of another.
  std::vector<std::string> candidates;
  for (auto it = document.begin(); it != document.end(); ++it)
    if (!merge::is_section(it.key())) candidates.push_back(it.key());

  for (std::string_view s : UPDATE_SECTIONS) {
    const std::string section(s);
    auto it = document.find(s);
    // A missing section and an explicit null both become null here; the check on the iterator
    // further down tells them apart.
    const Json body = it == document.end() ? Json() : *it;
    if (!body.is_null() && !body.is_object()) {
      layer.damage[section] =
          pytext::format("states %s as %s, not an object, so it is ignored", section, core::json::python_type_name(body));
      continue;
    }
    const std::vector<std::string> stray = update_rules::stray_keys(body);
    if (!stray.empty()) layer.strays[section] = update_rules::stray_text(section, stray);
    // The section is there under its right name, even if null, so no misspelling is looked for.
    if (it != document.end()) continue;
    // At most one name, with a similarity of 0.8 or more. On the scale of Python's difflib,
    // "fw_polcy" scores 16/17, about 0.94, against "fw_policy" and is reported, while
    // "firmware_policy" scores 18/24, or 0.75, and is not.
    const std::vector<std::string> match = pytext::get_close_matches(section, candidates, 1, 0.8);
    if (!match.empty())
      layer.damage[section] =
          pytext::format("names %r, which looks like a misspelt %s", pytext::PyValue(match.front()), section);
  }
}

LayerPair _layers_locked(bool force) {
  Cache& c = cache();
  const double now = monotonic_seconds();
  // A pair 59.9 seconds old is served again; at exactly 60 it is read anew. A forced read or the
  // stale mark skips the age check.
  if (!force && !c.stale && c.cached && now - c.cached_at < CACHE_SECONDS) return *c.cached;

  auto local = std::make_shared<Layer>("local", std::string(LOCAL_KEY));
  auto policy = std::make_shared<Layer>("policy", std::string(POLICY_KEY));
  _parse(*local);
  _parse(*policy);
  _assess_damage(*local);
  _assess_damage(*policy);

  // A policy layer that states a section's whole update policy hides the
  // stray keys the machine's own document has in it.
  std::vector<std::string> names;
  // The names are copied first because erasing from the object while walking it would invalidate
  // the iterator.
  for (auto it = local->strays.begin(); it != local->strays.end(); ++it) names.push_back(it.key());
  for (const std::string& name : names) {
    const Json* section = core::json::member(policy->overlay, name);
    if (section && states_whole_policy(*section)) local->strays.erase(name);
  }

  // Stored only when both layers are complete. If a step above throws, the previous pair and the
  // stale mark stay, and a stale cache is read again on the next call.
  c.cached = LayerPair{std::move(local), std::move(policy)};
  c.cached_at = now;
  c.stale = false;
  return *c.cached;
}

// ---------------------------------------------------------------- queries

LayerPair layers(bool force) {
  // The pair is returned by value, so the caller's layers stay alive after the lock is released
  // and after a later read replaces them.
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  return _layers_locked(force);
}

void refresh() {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  // Only a mark: the old pair stays in place until a later call has read a new one.
  c.stale = true;
}

void reset_for_tests() {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  c.cached.reset();
  c.cached_at = 0.0;
  c.stale = false;
}

std::optional<std::string> _layer_reason(std::string_view section, std::string_view kind) {
  const LayerPair pair = layers();
  // The policy comes first, so its text wins when both layers have one for the section. The raw
  // pointers are borrowed from pair, which lives until the function returns.
  const std::pair<const Layer*, const char*> order[] = {
      {pair.policy.get(), "the Group Policy settings document"},
      {pair.local.get(), "this machine's settings document"},
  };
  for (const auto& [layer, label] : order) {
    // Anything other than "damage" selects the strays.
    const Json& map = kind == "damage" ? layer->damage : layer->strays;
    const Json* text = core::json::member(map, section);
    if (text && text->is_string() && !text->get_ref<const std::string&>().empty())
      return pytext::format("%s (HKLM\\%s\\%s) %s", label, layer->key, VALUE_NAME, *text);
  }
  return std::nullopt;
}

std::optional<std::string> damage(std::string_view section) { return _layer_reason(section, "damage"); }

std::optional<std::string> strays(std::string_view section) { return _layer_reason(section, "strays"); }

Json document_states(std::string_view section) {
  // Starts from no base, so console settings cannot appear in the result; the session layer goes
  // on last, over both registry documents.
  const Json merged = local_overrides::apply(apply(Json()));
  const Json* value = core::json::member(merged, section);
  // An empty section is reported as null, so callers have one case for "nothing stated".
  if (value && value->is_object() && !value->empty()) return *value;
  return Json();
}

Json apply(const Json& base) {
  // Both overlays come from one pair, so a read in between cannot mix two states. The policy is
  // laid on last.
  const LayerPair pair = layers();
  return merge::merge_over(merge::merge_over(base, pair.local->overlay), pair.policy->overlay);
}

std::optional<merge::SettingsDocument> apply(const std::optional<merge::SettingsDocument>& base) {
  const LayerPair pair = layers();
  // With nothing to lay over it, the base comes back untouched, and a missing base stays missing.
  if (pair.local->overlay.empty() && pair.policy->overlay.empty()) return base;
  return merge::merge_over(merge::merge_over(base, pair.local->overlay), pair.policy->overlay);
}

bool active() {
  const LayerPair pair = layers();
  // Looks at the cleaned overlays, so a document that was refused or cleaned down to nothing does
  // not count.
  return !pair.local->overlay.empty() || !pair.policy->overlay.empty();
}

Json state() {
  const LayerPair pair = layers();
  Json out = Json::object();
  out["local"] = pair.local->describe();
  out["policy"] = pair.policy->describe();
  out["active"] = !pair.local->overlay.empty() || !pair.policy->overlay.empty();
  out["persistent"] = true;
  return out;
}

// ---------------------------------------------------------------- writing

std::optional<std::string> misspelt_update_policy(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  std::string collected;
  for (std::string_view s : UPDATE_SECTIONS) {
    auto it = document.find(s);
    // A missing section is checked as null, the same way _assess_damage does it.
    const std::vector<std::string> keys = update_rules::stray_keys(it == document.end() ? Json() : *it);
    if (keys.empty()) continue;
    if (!collected.empty()) collected += "; and ";
    collected += update_rules::stray_text(s, keys);
  }
  if (collected.empty()) return std::nullopt;
  // The collected text continues this sentence; findings for both sections are joined with "; and
  // ".
  return "Nothing was changed: the document " + collected + ". Fix the spelling first.";
}

WriteResult write_local(const Json& document, std::string_view who) {
  std::shared_ptr<platform::Registry> hive;
  try {
    hive = platform::default_registry();
  } catch (const std::exception&) {
    hive.reset();
  }
  if (!hive) return {false, "the registry is unavailable in this build"};
  // Checks the document as given, before cleaning, so one stray key in an update section refuses
  // the whole write instead of storing part of it.
  if (auto refusal = misspelt_update_policy(document)) return {false, *refusal};

  merge::Complaints complaints;
  const Json cleaned = merge::clean_document(document, "the settings window", &complaints);
  // An object with content that cleans to nothing is refused here. Without this check it would
  // reach the clearing branch below and delete the settings already saved.
  if (document.is_object() && !document.empty() && cleaned.empty())
    return {false, "None of that could be stored, so nothing was changed: " + join_semicolon(complaints)};

  std::string message;
  try {
    if (!cleaned.empty()) {
      const std::string text = one_line(cleaned);
      platform::RegistryKey key = hive->create_key(HKLM, LOCAL_KEY);
      key.set_value(VALUE_NAME, platform::RegistryValue::sz(text));
      log().warning(
          "MACHINE SETTINGS WRITTEN to HKLM\\%s\\%s by %s - these persist across an agent restart and beat QDM: %s",
          LOCAL_KEY, VALUE_NAME, who, merge::describe(cleaned));
      message = "Saved on this machine.";
    } else {
      platform::RegistryKey key = hive->create_key(HKLM, LOCAL_KEY);
      // Only the deletion is covered by this inner try. A failure to open the key still reaches
      // the outer handlers and is reported.
      try {
        key.delete_value(VALUE_NAME);
      } catch (const platform::RegistryError&) {
        // An absent value, or a failed deletion, leaves nothing to clear:
        // the clear succeeds all the same.
      }
      log().warning("MACHINE SETTINGS CLEARED from HKLM\\%s\\%s by %s", LOCAL_KEY, VALUE_NAME, who);
      message = "Cleared this machine's saved settings.";
    }
  } catch (const platform::RegistryAccessDenied&) {
    return {false, "Access denied writing HKLM. This window has to run as an administrator to change machine settings."};
  } catch (const std::exception& e) {
    return {false, std::string("Could not write the registry: ") + e.what()};
  }
  // Reached only after a successful write or clear, so the next query sees the new document
  // instead of a cached one. The refusals above leave the cache alone.
  refresh();
  // Storing part of a document still counts as success; the message names what was left out.
  if (!complaints.empty()) message += " Some of it was not stored: " + join_semicolon(complaints);
  return {true, message};
}

std::string one_line(const Json& document) {
  pytext::DumpOptions options = pytext::DumpOptions::compact();
  // With sorted keys, documents that differ only in key order give the same text.
  options.sort_keys = true;
  options.ensure_ascii = true;
  const std::string text = pytext::dumps(document, options);
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '%': out += "\\u0025"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string document_for_export(const Json& payload) {
  // An empty payload, null included, is cleaned as an empty object.
  const Json input = core::json::is_empty_value(payload) ? Json::object() : payload;
  return one_line(merge::clean_document(input, "export"));
}

// ---------------------------------------------------------------- watcher

// What a polling thread uses, shared with it so that it never depends on the
// Watcher object itself.
struct Watcher::State {
  // An interval below 5 seconds is raised to 5, so a request for 1 polls every 5 seconds.
  State(Reapply r, double interval_sec, const core::Clock& c)
      : reapply(std::move(r)), interval(std::max(5.0, interval_sec)), clock(c) {}

  bool poll_once();

  const Reapply reapply;
  const double interval;
  const core::Clock& clock;
  std::mutex seen_mu;  // guards seen
  // Empty until start() or a completed poll fills it; a poll before that reports a change whatever
  // the documents say.
  std::optional<std::pair<Json, Json>> seen;
};

// One started polling thread with its own stop signal, so a thread that
// outlives a timed-out stop can never miss that stop.
struct Watcher::Run {
  explicit Run(const core::Clock& clock) : stop(clock) {}
  core::StopSignal stop;
  std::thread thread;
  std::mutex mu;  // guards finished
  std::condition_variable cv;
  bool finished = false;

  bool alive() {
    std::lock_guard guard(mu);
    // The thread is not joinable before it starts or after a join or detach; finished covers a
    // loop that has ended but is not yet joined.
    return thread.joinable() && !finished;
  }
};

Watcher::Watcher(Reapply reapply, double interval_sec, const core::Clock& clock, std::chrono::milliseconds stop_wait)
    : state_(std::make_shared<State>(std::move(reapply), interval_sec, clock)), stop_wait_(stop_wait) {}

Watcher::~Watcher() {
  stop();
  std::vector<std::shared_ptr<Run>> retired;
  {
    std::lock_guard guard(mu_);
    // Taken out under the lock, then waited for without it.
    retired.swap(retired_);
  }
  // One deadline serves every retired run, so the wait here does not grow with their number. It
  // comes on top of the wait in stop().
  const auto deadline = std::chrono::steady_clock::now() + stop_wait_;
  for (auto& run : retired) finish(*run, deadline);
}

double Watcher::interval() const { return state_->interval; }

// Leaves the thread either joined or detached, because destroying a joinable std::thread ends the
// process.
void Watcher::finish(Run& run, std::chrono::steady_clock::time_point deadline) {
  if (!run.thread.joinable()) return;
  // A thread cannot join itself, which happens when the callback destroys the watcher.
  if (run.thread.get_id() == std::this_thread::get_id()) {
    run.thread.detach();  // from inside the callback: the thread ends after this poll
    return;
  }
  bool ended = false;
  {
    std::unique_lock lock(run.mu);
    ended = run.cv.wait_until(lock, deadline, [&] { return run.finished; });
  }
  if (ended) {
    run.thread.join();
  } else {
    // Its stop is set and it holds everything it uses: it ends after the
    // poll it is stuck in.
    log().warning("registry settings watcher thread is still in a poll; leaving it to finish");
    run.thread.detach();
  }
}

bool Watcher::start() {
  std::lock_guard guard(mu_);
  if (run_) return true;
  // Read before the thread exists, so an exception here leaves the watcher unstarted and a later
  // start can try again.
  const LayerPair pair = layers(true);
  {
    std::lock_guard seen_guard(state_->seen_mu);
    // This baseline keeps the first poll from reporting the documents already in place as a
    // change.
    state_->seen = std::make_pair(pair.local->overlay, pair.policy->overlay);
  }
  auto run = std::make_shared<Run>(state_->clock);
  // The closure holds shared pointers and no reference to the watcher. They are moved into _loop
  // so that its resets at the end really let go; copies left in the closure would live on. Until
  // then, the run and its thread keep each other alive.
  run->thread = std::thread([state = state_, run]() mutable { _loop(std::move(state), std::move(run)); });
  run_ = run;
  log().info("watching HKLM\\%s and HKLM\\%s for a settings document every %.0fs", POLICY_KEY, LOCAL_KEY,
             state_->interval);
  return true;
}

void Watcher::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard guard(mu_);
    // With run_ emptied under the lock, a second stop finds nothing to do and a new start can
    // begin at once.
    run.swap(run_);
  }
  if (!run) return;
  run->stop.request_stop();
  if (run->thread.get_id() == std::this_thread::get_id()) {
    std::lock_guard guard(mu_);
    retired_.push_back(std::move(run));  // called from the callback: no wait
    return;
  }
  bool ended = false;
  {
    std::unique_lock lock(run->mu);
    // Waits without holding mu_, so start() and is_healthy() are not blocked meanwhile. The
    // predicate also covers a thread that finished before the wait began.
    ended = run->cv.wait_for(lock, stop_wait_, [&] { return run->finished; });
  }
  if (ended) {
    run->thread.join();
  } else {
    std::lock_guard guard(mu_);
    // Still stuck in a poll: the run is kept, and the destructor gives it one more bounded wait.
    retired_.push_back(std::move(run));
  }
}

bool Watcher::is_healthy() const {
  std::lock_guard guard(mu_);
  return run_ && run_->alive();
}

bool Watcher::poll_once() { return state_->poll_once(); }

bool Watcher::State::poll_once() {
  // Forced, because a cached pair could hide a change for up to 60 seconds. The fresh pair serves
  // the other queries too.
  const LayerPair pair = layers(true);
  std::pair<Json, Json> current{pair.local->overlay, pair.policy->overlay};
  {
    std::lock_guard guard(seen_mu);
    // Compares what is left after cleaning, so a change in spacing or in ignored parts does not
    // trigger the callback.
    if (seen && core::json::values_equal(seen->first, current.first) &&
        core::json::values_equal(seen->second, current.second))
      return false;
  }
  log().warning("registry settings changed - local:%s policy:%s", merge::describe(current.first),
                merge::describe(current.second));
  if (reapply) {
    try {
      reapply("registry settings changed");
    } catch (...) {
      log().exception("converging onto the new registry settings failed - will retry on the next poll");
      // seen keeps its old value, so the next poll finds the same difference and calls back again.
      // A change was seen all the same, hence true.
      return true;
    }
  }
  std::lock_guard guard(seen_mu);
  // Recorded only once the callback has returned, and outside the lock while it ran, so a slow
  // callback does not hold up another poll's comparison.
  seen = std::move(current);
  return true;
}

void Watcher::_loop(std::shared_ptr<State> state, std::shared_ptr<Run> run) {
  core::ThreadRegistration registration("registry_settings_watch");
  const auto interval = std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(state->interval));
  // The wait returns true once a stop is requested, which ends the loop. The first poll comes one
  // full interval after the start.
  while (!run->stop.wait_for(interval)) {
    try {
      state->poll_once();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so a failed poll is logged
      // and the next one goes ahead.
      log().exception("registry settings poll failed");
    }
  }
  {
    // Set and signalled under the lock, so a waiter cannot check the flag, miss the signal and
    // then sleep until its limit.
    std::lock_guard guard(run->mu);
    run->finished = true;
    run->cv.notify_all();
  }
  // Let go of what the thread holds while it is still registered, so a
  // thread that is seen gone has finished with the clock too.
  run.reset();
  state.reset();
}

// Leaves the cached pair alone, whose time was taken from the previous clock. Calling
// reset_for_tests() as well avoids an age computed across two clocks.
void set_clock_for_tests(const core::Clock* clock) { g_clock.store(clock); }

}  // namespace talvenor::settings::registry_settings
