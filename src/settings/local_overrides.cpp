/*
 * Keeps one settings layer for the whole process and lays it over the documents that callers pass
 * in. A setter cleans its document first, then swaps it in under the mutex as a new shared value
 * and raises the generation. Readers hold the lock just long enough to copy the pointer, then
 * merge or describe without it. State reports are built under the lock instead, so that their
 * fields belong to the same change.
 */
#include "settings/local_overrides.h"

#include "core/logging.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace talvenor::settings::local_overrides {

namespace merge = settings::settings_merge;
using LayerPtr = std::shared_ptr<const Json>;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.local_overrides");
  return logger;
}

// The layer document is held as an immutable value: a "deep copy" handed
// out is a reference to a value nobody changes any more.
struct State {
  std::mutex lock;  // guards the four fields below
  LayerPtr overrides = std::make_shared<const Json>(Json::object());
  std::int64_t generation = 0;
  std::optional<double> set_at;
  std::optional<std::string> set_by;
};

State& state_ref() {
  static State s;
  return s;
}

// Not owned and not guarded by the mutex; null means the system clock, and a clock set here must
// outlive its use.
std::atomic<const core::Clock*> g_clock{nullptr};

double wall_seconds() {
  const core::Clock* clock = g_clock.load();
  return (clock ? *clock : core::system_clock()).time();
}

// The copied pointer keeps its document alive even when a setter replaces the layer a moment
// later.
LayerPtr layer_copy() {
  State& s = state_ref();
  std::lock_guard guard(s.lock);
  return s.overrides;
}

// The caller must already hold s.lock; it cannot be taken a second time here.
Json _state_locked(const State& s) {
  const Json& layer = *s.overrides;
  std::vector<std::string> sections;
  for (auto it = layer.begin(); it != layer.end(); ++it) sections.push_back(it.key());
  std::sort(sections.begin(), sections.end());
  Json out = Json::object();
  out["active"] = !layer.empty();
  out["generation"] = s.generation;
  out["set_at"] = s.set_at ? Json(*s.set_at) : Json();
  out["set_by"] = s.set_by ? Json(*s.set_by) : Json();
  out["sections"] = sections;
  out["overrides"] = layer;
  out["claims_credential_provider"] = merge::claims_credential_provider(layer);
  return out;
}

}  // namespace

Json set_overrides(const Json& document, std::optional<std::string> who) {
  // Cleaning logs its own complaints; it runs before the lock is taken.
  Json cleaned = merge::clean_document(document, "local_overrides");
  std::int64_t generation = 0;
  State& s = state_ref();
  {
    std::lock_guard guard(s.lock);
    // An equal document returns before anything changes: the generation, time and name stay as
    // they were and nothing is logged. Clearing an empty layer ends here too.
    if (core::json::values_equal(cleaned, *s.overrides)) return _state_locked(s);
    const bool filled = !cleaned.empty();
    // A new value rather than an edit in place, since readers may still hold the old one.
    s.overrides = std::make_shared<const Json>(cleaned);
    s.generation += 1;
    if (filled) {
      s.set_at = wall_seconds();
      s.set_by = who;
    } else {
      s.set_at.reset();
      s.set_by.reset();
    }
    // Copied out so the log line below can name this change after the lock is released.
    generation = s.generation;
  }
  if (!cleaned.empty()) {
    // An empty name is stored as given; only the log text replaces it.
    const std::string by = who && !who->empty() ? *who : std::string("an administrator");
    log().warning(
        "local_overrides: SESSION SETTINGS IN FORCE (generation %d, set by %s) -- these beat QDM and the registry "
        "until the agent restarts: %s",
        generation, by, merge::describe(cleaned));
  } else {
    log().warning("local_overrides: session layer cleared (generation %d)", generation);
  }
  // state() locks again, which works because the block above has ended.
  return state();
}

Json clear_overrides(std::optional<std::string> who) { return set_overrides(Json::object(), std::move(who)); }

Json get_overrides() { return *layer_copy(); }

bool active() { return !layer_copy()->empty(); }

std::string describe(const Json& document) {
  if (document.is_null()) return merge::describe(*layer_copy());
  return merge::describe(document);
}

bool claims_credential_provider() { return merge::claims_credential_provider(*layer_copy()); }

Json apply(const Json& base) {
  const LayerPtr layer = layer_copy();
  return merge::merge_over(base, *layer);
}

std::optional<merge::SettingsDocument> apply(const std::optional<merge::SettingsDocument>& base) {
  const LayerPtr layer = layer_copy();
  return merge::merge_over(base, *layer);
}

Json state() {
  State& s = state_ref();
  std::lock_guard guard(s.lock);
  return _state_locked(s);
}

// Leaves the clock alone; that has its own setter.
void reset_for_tests() {
  State& s = state_ref();
  std::lock_guard guard(s.lock);
  s.overrides = std::make_shared<const Json>(Json::object());
  s.generation = 0;
  s.set_at.reset();
  s.set_by.reset();
}

void set_clock_for_tests(const core::Clock* clock) { g_clock.store(clock); }

}  // namespace talvenor::settings::local_overrides
