// The two settings documents an administrator can place in the registry:
// the machine's own document (value "EffectiveSettings" under the agent key,
// layer "local") and the Group Policy document (the same value under the
// policy key, layer "policy"). Reads and cleans both into `Layer` records
// kept in a process-wide cache (fresh for 60 s unless forced), assesses the
// update-policy sections for damage and stray keys, answers layer queries,
// lays both documents over a base, writes the machine's document, and
// watches both for changes (`Watcher`).
//
// Lock order: `_lock` (this module) is never held while the session layer's
// lock is taken; the registry read runs under `_lock`, so one read at a time.
#pragma once

#include "core/clock.h"
#include "core/json_values.h"
#include "settings/settings_merge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::core {
class StopSignal;
}

namespace talvenor::settings {
using Json = nlohmann::ordered_json;
}  // namespace talvenor::settings

namespace talvenor::settings::registry_settings {

inline constexpr std::string_view POLICY_KEY = "SOFTWARE\\Policies\\Talvenor\\Durer";
inline constexpr std::string_view LOCAL_KEY = "SOFTWARE\\Talvenor\\Durer";
inline constexpr std::string_view VALUE_NAME = "EffectiveSettings";
inline constexpr double CACHE_SECONDS = 60.0;
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 262144;
inline constexpr std::array<std::string_view, 2> UPDATE_SECTIONS{"durer_update_policy", "fw_policy"};

// One registry settings document as last read. Filled once while the cache
// builds it, never changed after it is cached.
class Layer {
 public:
  Layer(std::string name, std::string key) : name(std::move(name)), key(std::move(key)) {}

  std::string name;  // "local" or "policy"
  std::string key;   // LOCAL_KEY or POLICY_KEY
  bool present = false;
  Json overlay = Json::object();  // the cleaned document; empty when `error` is set
  std::optional<std::string> error;
  std::vector<std::string> complaints;
  std::size_t raw_bytes = 0;
  Json damage = Json::object();  // section -> text (update sections only)
  Json strays = Json::object();  // section -> text (update sections only)
  std::optional<Json> _document;  // parsed, before cleaning

  // The twelve-key layer description.
  Json describe() const;
};
using LayerPtr = std::shared_ptr<const Layer>;

struct LayerPair {
  LayerPtr local;
  LayerPtr policy;
};

// ---------------------------------------------------------------- reading

struct RawRead {
  bool present = false;
  std::optional<std::string> text;
  std::optional<std::string> error;
};
RawRead _read_raw(std::string_view key_path);
void _parse(Layer& layer);
// With `_lock` held only.
LayerPair _layers_locked(bool force);
void _assess_damage(Layer& layer);

// ---------------------------------------------------------------- queries

LayerPair layers(bool force = false);
// The next `layers` call reads the registry again.
void refresh();
// Drops the cached pair (the state at load).
void reset_for_tests();

// "<label> (HKLM\<key>\EffectiveSettings) <text>" for the first of the policy
// and the local layer that has damage / strays for `section`; none otherwise.
std::optional<std::string> damage(std::string_view section);
std::optional<std::string> strays(std::string_view section);
std::optional<std::string> _layer_reason(std::string_view section, std::string_view kind);

// What the machine's own documents (both registry documents and the session
// layer, not the console's) state for `section`: a non-empty object, or null.
Json document_states(std::string_view section);

// The local, then the policy overlay laid over `base` (null: no base).
Json apply(const Json& base);
std::optional<settings_merge::SettingsDocument> apply(const std::optional<settings_merge::SettingsDocument>& base);

bool active();
// {"local": ..., "policy": ..., "active": bool, "persistent": true}.
Json state();

// ---------------------------------------------------------------- writing

// "Nothing was changed: the document ... Fix the spelling first." when an
// update-policy section has stray keys; none otherwise.
std::optional<std::string> misspelt_update_policy(const Json& document);

struct WriteResult {
  bool ok = false;
  std::string message;  // for the person at the settings window, shown unchanged
};
// Writes (or, for an empty document, clears) the machine's own document.
// Never throws; every refusal is a result.
WriteResult write_local(const Json& document, std::string_view who = "(unknown)");

// The canonical one-line JSON text: sorted keys, "," and ":", ASCII only,
// then "%", "<", ">" written as \u0025, \u003c, \u003e.
std::string one_line(const Json& document);
// `one_line` of the payload cleaned for export.
std::string document_for_export(const Json& payload);

// ---------------------------------------------------------------- watcher

// Polls both documents at a fixed interval and calls `reapply` when what
// they say after cleaning has changed.
//
// The polling thread holds what it uses (the callback, the interval, the
// documents last seen) through a shared state, so a thread that outlives its
// watcher, stuck in a callback or destroying the watcher from inside one,
// never touches the destroyed object. `clock` must outlive every thread of
// the watcher (the system clock does).
class Watcher {
 public:
  using Reapply = std::function<void(std::string_view reason)>;

  // `stop_wait` bounds how long `stop` and the destructor wait for the
  // thread (2 s; shorter only in tests).
  explicit Watcher(Reapply reapply = nullptr, double interval_sec = CACHE_SECONDS,
                   const core::Clock& clock = core::system_clock(),
                   std::chrono::milliseconds stop_wait = std::chrono::seconds(2));
  // Stops the thread and waits for it at most `stop_wait`; a thread still in
  // its callback then ends on its own after that poll.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Records the documents as they are and starts the thread
  // "registry_settings_watch". Returns true; a second start does nothing.
  // A failure of the first forced read reaches the caller.
  bool start();
  // Asks the thread to end and waits up to 2 s (not when called from the
  // watcher's own thread).
  void stop();
  bool is_healthy() const;
  // One poll: true when a change was seen.
  bool poll_once();

  double interval() const;

 private:
  struct State;
  struct Run;
  static void _loop(std::shared_ptr<State> state, std::shared_ptr<Run> run);
  // Waits until `deadline` for the run's thread; joins it when it ended,
  // otherwise lets it finish on its own.
  static void finish(Run& run, std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<State> state_;
  const std::chrono::milliseconds stop_wait_;

  mutable std::mutex mu_;  // guards run_ and retired_
  std::shared_ptr<Run> run_;
  std::vector<std::shared_ptr<Run>> retired_;  // stopped runs whose thread outlived the wait
};

// The monotonic clock of the cache (tests); nullptr restores the system clock.
void set_clock_for_tests(const core::Clock* clock);

}  // namespace talvenor::settings::registry_settings
