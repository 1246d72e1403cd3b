// The cloud-sync gate: may anything be sent to the console (QDM) or the
// crash-report host right now? Plus the transport guard that refuses name
// look-ups and proxy tunnels to those hosts while the answer is no.
//
// Decision rules: a decision is served for 1 s; OFF is taken at once; an OFF
// gate turns ON only after ON has been read for 2 s; an unreadable switch
// keeps the last state for 30 s, then counts as OFF. Every change is logged
// once; listeners hear of changes on the "cloud-sync-transition" thread; the
// "CloudSyncWatch" thread re-decides every 5 s.
//
// The last decision is published by one atomic word (state bit + decision
// time), the only thing `allowed()` reads on its fast path; its reason text
// sits in an immutable record stored before the word that publishes it.
// `invalidate()` clears the word alone and `reason()` reads the record only
// while a word is published, so a reason and a served state always belong to
// one decision, and no call takes a lock.
//
// Locks, in the only order they are ever nested:
//   _read_lock  -> _lock                 (deciding, then noting the new state)
//   _read_lock  -> transitions_mu_       (queueing a transition)
//   base_host_mu_ is a leaf: nothing is taken while it is held.
// _lock and transitions_mu_ are never held together; no gate lock is held
// while listeners run, while the guard asks the gate, or while a base URL is
// resolved.
//
// The process-wide gate is gate(); the free functions below forward to it.
// Tests build their own QdmGate with a fake clock and reading function.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/threads.h"
#include "core/transport_guard.h"
#include "settings/cloud_sync_config.h"

namespace talvenor::settings {

// Cloud sync is off and nothing was sent. Both an HTTP connection error and
// the system's connection error, so handlers of either kind (and of
// std::exception) catch it.
class CloudSyncDisabled : public core::http::ConnectionError, public core::ConnectionError {
 public:
  explicit CloudSyncDisabled(const std::string& message)
      : std::runtime_error(message),
        core::http::ConnectionError(message),
        core::ConnectionError(message) {}
};

using Seconds = std::chrono::duration<double>;
inline constexpr Seconds TTL{1.0};
inline constexpr Seconds ERROR_GRACE{30.0};
inline constexpr Seconds ON_CONFIRM{2.0};
inline constexpr Seconds WATCH_INTERVAL{5.0};
inline constexpr Seconds WORKER_IDLE_WAIT{60.0};
inline constexpr Seconds BASE_HOST_CACHE_TTL{5.0};

// The crash-report host and the release server's host (the latter is the host
// of DEFAULT_FIRMWARE_UPDATE_URL); both named in the OFF warning.
inline constexpr std::string_view CRASH_HOST = "crash.talvenor.invalid";
inline constexpr std::array<std::string_view, 1> CRASH_HOSTS = {CRASH_HOST};
inline constexpr std::string_view RELEASE_HOST = "releases.talvenor.invalid";

inline constexpr std::string_view GATE_LOGGER = "talvenor_durer.qdm_gate";

class QdmGate {
 public:
  using Listener = std::function<void(bool)>;
  struct Options {
    const core::Clock* clock = nullptr;               // null: the system clock
    std::function<CloudSyncState()> read;             // null: cloud_sync_config()
    std::function<std::string()> base_url;            // null: qdm_http::base_url
  };

  QdmGate();
  explicit QdmGate(Options options);
  // Stops the watcher and the transition worker and waits for both.
  ~QdmGate();
  QdmGate(const QdmGate&) = delete;
  QdmGate& operator=(const QdmGate&) = delete;

  // ---- decision
  bool allowed();
  bool said_off();
  std::string reason() const;
  void invalidate();
  // Throws CloudSyncDisabled when allowed() is false.
  void require(std::string_view what = {});
  // Logs the current state once (and whether the transport guard is installed).
  void log_state();

  // ---- listeners (called on the transition worker with the new state)
  void add_listener(void (*fn)(bool));
  template <class T>
  void add_listener(T* object, void (T::*method)(bool)) {
    std::string id = "m:";
    id.append(reinterpret_cast<const char*>(&object), sizeof object);
    char bytes[sizeof method];
    std::memcpy(bytes, &method, sizeof method);
    id.append(bytes, sizeof method);
    add_listener_with_id(std::move(id), [object, method](bool on) { (object->*method)(on); });
  }
  // A callback identified by `owner`: a second one with the same owner is
  // not added.
  void add_listener(const void* owner, Listener fn);

  // ---- watcher
  void start_watcher(Seconds interval_sec = WATCH_INTERVAL);
  void stop_watcher();
  bool watcher_alive() const;
  bool transition_worker_alive() const;

  // ---- transport guard
  void note_qdm_host(std::optional<std::string_view> host);
  std::set<std::string> qdm_hosts();
  bool is_qdm_url(std::optional<std::string_view> url);
  std::optional<std::string> _base_host();
  // The normalised host when it is to be refused now.
  std::optional<std::string> _denied(std::optional<std::string_view> host);
  // Logs once per host until the decided state changes; always throws.
  [[noreturn]] void _refuse(const std::string& host, std::string_view how);
  void _guarded_getaddrinfo(std::string_view host);
  void _guarded_set_tunnel(std::string_view host);
  void install_transport_guard();
  bool transport_guard_installed() const { return _guard_installed.load(); }
  // This gate as a transport guard; the gate must outlive every client that
  // holds it.
  core::TransportGuardPtr transport_guard();

  const core::Clock& clock() const { return *clock_; }

 private:
  struct Cached {
    bool state = false;
    std::string why;
    core::Clock::MonoTime now;
  };
  struct ListenerEntry {
    std::string id;
    Listener fn;
  };

  void add_listener_with_id(std::string id, Listener fn);
  CloudSyncState _read();
  std::pair<bool, std::string> _decide(std::optional<bool> raw, const std::string& why,
                                       core::Clock::MonoTime now);
  void _note(bool state, const std::string& why);
  void _log_state(bool state, const std::string& why);
  void _queue_transition(bool state);
  void _run_transitions();
  std::uint64_t encode(bool state, core::Clock::MonoTime t) const;
  core::Clock::MonoTime decode_time(std::uint64_t word) const;
  std::string base_url_text();

  const core::Clock* clock_;
  std::function<CloudSyncState()> read_;
  std::function<std::string()> base_url_;
  core::Clock::MonoTime epoch_;

  // _cached: the word (0 = nothing cached; bit 0 = state; the rest = time of
  // the decision) publishes the decision whose record was stored last. Both
  // are written under _read_lock; invalidate clears the word only.
  std::atomic<std::uint64_t> cached_word_{0};
  std::atomic<std::shared_ptr<const Cached>> cached_;  // never null once a word was published

  std::mutex _read_lock;  // serialises reading the switch and deciding
  std::mutex _lock;       // guards _last_state writes, _listeners, _seen_hosts, _refused_logged
  std::atomic<int> _last_state{-1};  // -1 none, 0 OFF, 1 ON (read without a lock)
  std::optional<core::Clock::MonoTime> _error_since;  // under _read_lock
  std::optional<core::Clock::MonoTime> _on_seen_at;   // under _read_lock
  std::atomic<bool> _said_off{false};
  std::vector<ListenerEntry> _listeners;
  std::set<std::string> _seen_hosts;
  std::unordered_set<std::string> _refused_logged;

  // Transition worker: transitions_mu_ guards _transitions, worker_running_,
  // closing_ and the worker thread object; worker_wake_ wakes the worker.
  mutable std::mutex transitions_mu_;
  std::deque<bool> _transitions;
  bool worker_running_ = false;
  bool closing_ = false;
  core::StopSignal worker_wake_;
  core::NamedThread worker_;

  // Watcher: watcher_mu_ guards the thread object.
  mutable std::mutex watcher_mu_;
  core::StopSignal _watch_stop;
  core::NamedThread _watcher;

  std::mutex base_host_mu_;  // guards _base_host_cache (leaf)
  std::pair<std::optional<std::string>, std::optional<core::Clock::MonoTime>> _base_host_cache;
  std::atomic<bool> _guard_installed{false};
};

// The host of a URL as a console host name (normalised), or none.
std::optional<std::string> _host_of(std::optional<std::string_view> url);

// ---- the process-wide gate

QdmGate& gate();
// Makes `g` the process-wide gate (tests); nullptr returns to the default.
// `g` must outlive its use.
void set_gate_for_testing(QdmGate* g);

bool allowed();
bool said_off();
std::string reason();
void invalidate();
void require(std::string_view what = {});
void log_state();
void add_listener(void (*fn)(bool));
void add_listener(const void* owner, QdmGate::Listener fn);
void start_watcher(Seconds interval_sec = WATCH_INTERVAL);
void stop_watcher();
void note_qdm_host(std::optional<std::string_view> host);
std::set<std::string> qdm_hosts();
bool is_qdm_url(std::optional<std::string_view> url);
void install_transport_guard();
bool transport_guard_installed();
// The transport guard of the process: asks whichever gate is gate() at the
// time of each check. Hand it to every network client.
core::TransportGuardPtr transport_guard();

}  // namespace talvenor::settings
