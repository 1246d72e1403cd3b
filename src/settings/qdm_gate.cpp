/*
 * Reads the cloud sync switch, turns the reading into an ON or OFF decision and enforces it on
 * outgoing traffic. A call to allowed() is answered from the cached word while that is fresh;
 * otherwise one thread reads, applies the grace and confirmation rules, publishes the result and
 * passes it to _note. A change of state is logged there and queued for a worker thread, which
 * starts on demand and calls the listeners. The transport guard asks the same allowed() and throws
 * for console hosts while the answer is no.
 */
#include "settings/qdm_gate.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"
#include "settings/qdm_http.h"

namespace talvenor::settings {

namespace {

core::logging::Logger& logger() { return core::logging::get_logger(GATE_LOGGER); }

core::Clock::Duration to_duration(Seconds s) { return std::chrono::duration_cast<core::Clock::Duration>(s); }

// The gate seen as a transport guard by every network client.
class GateGuard final : public core::TransportGuard {
 public:
  explicit GateGuard(QdmGate* fixed) : fixed_(fixed) {}
  void check(core::TransportUse use, std::string_view host) const override {
    QdmGate& g = fixed_ ? *fixed_ : gate();
    if (use == core::TransportUse::kTunnel) g._guarded_set_tunnel(host);
    else g._guarded_getaddrinfo(host);
  }

 private:
  QdmGate* fixed_;  // null: whichever gate is gate() at the time
};

}  // namespace

// ---------------------------------------------------------------- construction

QdmGate::QdmGate() : QdmGate(Options{}) {}

QdmGate::QdmGate(Options options)
    : clock_(options.clock ? options.clock : &core::system_clock()),
      read_(std::move(options.read)),
      base_url_(std::move(options.base_url)),
      epoch_(clock_->monotonic()),
      worker_wake_(*clock_),
      _watch_stop(*clock_) {}

// The watcher is joined first because its polls can queue a transition and start a worker; once it
// has ended, closing_ turns away later transitions. The worker is joined outside transitions_mu_:
// it has to take that lock to see closing_, so joining it with the lock held would never finish.
QdmGate::~QdmGate() {
  {
    std::lock_guard lk(watcher_mu_);
    _watch_stop.request_stop();
  }
  _watcher.join();
  {
    std::lock_guard lk(transitions_mu_);
    closing_ = true;
    worker_wake_.request_stop();
  }
  worker_.join();
}

// ---------------------------------------------------------------- cached word

std::uint64_t QdmGate::encode(bool state, core::Clock::MonoTime t) const {
  // Nanoseconds since epoch_, shifted left to leave bit 0 for the state. ON decided 1 ns after the
  // epoch gives ((1 + 1) << 1) | 1 = 5, and decode_time(5) takes 5 >> 1 = 2, minus 1, so 1 ns
  // again. OFF at the epoch gives 2.
  auto rel = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_).count();
  if (rel < 0) rel = 0;
  // +1 keeps the word non-zero even for a decision at the epoch itself.
  return (static_cast<std::uint64_t>(rel + 1) << 1) | (state ? 1u : 0u);
}

core::Clock::MonoTime QdmGate::decode_time(std::uint64_t word) const {
  auto rel = static_cast<std::int64_t>(word >> 1) - 1;
  return epoch_ + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::nanoseconds(rel));
}

// ---------------------------------------------------------------- decision

bool QdmGate::allowed() {
  const auto ttl = to_duration(TTL);
  std::uint64_t w = cached_word_.load(std::memory_order_acquire);
  // The age test is strict: a decision 0.999 s old is served, one exactly 1 s old is made again.
  // The acquire load pairs with the release store below, so a thread that sees the word also sees
  // the record stored before it.
  if (w != 0 && clock_->monotonic() - decode_time(w) < ttl) return (w & 1u) != 0;

  std::lock_guard read_lock(_read_lock);
  // Taken after the lock is won, so a thread that waited here judges the previous holder's word by
  // a current time and can return without a second reading.
  const core::Clock::MonoTime now = clock_->monotonic();
  w = cached_word_.load(std::memory_order_acquire);
  if (w != 0 && now - decode_time(w) < ttl) return (w & 1u) != 0;  // another thread just decided

  std::optional<bool> enabled;
  std::string why;
  try {
    CloudSyncState s = _read();
    enabled = s.enabled;
    why = std::move(s.source);
  } catch (const std::exception& e) {
    enabled.reset();
    why = std::string("CloudSyncEnabled could not be read (") + e.what() + ")";
  } catch (...) {
    enabled.reset();
    why = "CloudSyncEnabled could not be read (unknown error)";
  }

  bool state = false;
  try {
    auto decided = _decide(enabled, why, now);
    state = decided.first;
    why = std::move(decided.second);
  } catch (const std::exception& e) {
    state = false;
    why = std::string("cloud sync state undecidable (") + e.what() + ") - treated as OFF";
  }

  // The record first, then the word that publishes it.
  cached_.store(std::make_shared<const Cached>(Cached{state, why, now}));
  cached_word_.store(encode(state, now), std::memory_order_release);
  _note(state, why);
  return state;
}

CloudSyncState QdmGate::_read() {
  if (read_) return read_();
  return cloud_sync_config()._get_cloud_sync_state();
}

std::pair<bool, std::string> QdmGate::_decide(std::optional<bool> raw, const std::string& why,
                                              core::Clock::MonoTime now) {
  // Still the previous decision, since _note runs later. With -1 there is nothing to keep or to
  // confirm against, so a first reading of ON counts at once and a first failed reading is OFF.
  const int last = _last_state.load();
  if (!raw) {
    if (!_error_since) _error_since = now;
    // The 30 s run from the first failure in a row, not from the last good reading: failing first
    // at t = 1 keeps the state until just before t = 31. _on_seen_at is left alone here, so a
    // short failure does not restart a confirmation under way.
    if (last >= 0 && now - *_error_since < to_duration(ERROR_GRACE)) {
      return {last == 1, why + "; keeping the last state for now"};
    }
    _on_seen_at.reset();
    _said_off.store(false);
    return {false, why + " - treated as OFF"};
  }
  _error_since.reset();
  if (!*raw) {
    _on_seen_at.reset();
    _said_off.store(true);
    return {false, why};
  }
  _said_off.store(false);
  // Only an OFF gate confirms. The first ON reading sets _on_seen_at and is itself answered with
  // false; with ON first read at t0, a decision at t0 + 1.999 s is still false and one at t0 + 2 s
  // is true.
  if (last == 0) {
    if (!_on_seen_at) _on_seen_at = now;
    if (now - *_on_seen_at < to_duration(ON_CONFIRM)) return {false, why + "; ON read, confirming"};
  }
  _on_seen_at.reset();
  return {true, why};
}

void QdmGate::_note(bool state, const std::string& why) {
  int prev;
  bool had_listeners;
  {
    std::lock_guard lk(_lock);
    prev = _last_state.load();
    _last_state.store(state ? 1 : 0);
    if (prev == (state ? 1 : 0)) return;
    _refused_logged.clear();  // each refused host is logged once more after a change
    had_listeners = !_listeners.empty();
  }
  _log_state(state, why);
  // prev is -1 for the first decision, which is logged but not told to listeners. Without
  // listeners no worker thread is started.
  if (prev >= 0 && had_listeners) _queue_transition(state);
}

void QdmGate::_log_state(bool state, const std::string& why) {
  if (state) {
    logger().info("Cloud sync ON (%s)", why);
  } else {
    static const std::string off_format = "Cloud sync OFF (%s): nothing is sent to QDM or " +
                                          std::string(CRASH_HOST) + "; " + std::string(RELEASE_HOST) +
                                          " updates follow the update policies";
    logger().warning(off_format, why);
  }
}

bool QdmGate::said_off() {
  // Runs first because it may make a new decision, and _decide updates _said_off as it does so.
  // While ON is being confirmed the gate is OFF but this returns false.
  if (allowed()) return false;
  return _said_off.load();
}

std::string QdmGate::reason() const {
  if (cached_word_.load(std::memory_order_acquire) == 0) return "not read yet";
  // Published: the record of that decision, or of one being published now.
  return cached_.load()->why;
}

void QdmGate::invalidate() { cached_word_.store(0, std::memory_order_release); }

void QdmGate::require(std::string_view what) {
  if (allowed()) return;
  throw CloudSyncDisabled("cloud sync is off (" + reason() + "): " +
                          (what.empty() ? std::string("QDM call") : std::string(what)) + " not made");
}

void QdmGate::log_state() {
  // Our loggers have no "disabled" flag to clear: the line is always made.
  bool state = allowed();
  _log_state(state, reason());
  logger().info("cloud sync transport guard installed: %s", transport_guard_installed() ? "True" : "False");
}

// ---------------------------------------------------------------- listeners

void QdmGate::add_listener_with_id(std::string id, Listener fn) {
  if (!fn) return;
  std::lock_guard lk(_lock);
  for (const auto& entry : _listeners)
    if (entry.id == id) return;
  _listeners.push_back({std::move(id), std::move(fn)});
}

void QdmGate::add_listener(void (*fn)(bool)) {
  if (fn == nullptr) return;
  // The id is the raw bytes of the pointer behind a prefix that keeps the kinds of listener apart.
  // The length is passed because an address can contain zero bytes, which would end a C string.
  std::string id = "f:";
  id.append(reinterpret_cast<const char*>(&fn), sizeof fn);
  add_listener_with_id(std::move(id), fn);
}

void QdmGate::add_listener(const void* owner, Listener fn) {
  std::string id = "o:";
  id.append(reinterpret_cast<const char*>(&owner), sizeof owner);
  add_listener_with_id(std::move(id), std::move(fn));
}

void QdmGate::_queue_transition(bool state) {
  std::lock_guard lk(transitions_mu_);
  if (closing_) return;
  _transitions.push_back(state);
  // The worker clears this flag under the same lock, after its last look at the queue, so a
  // transition pushed here is either seen by the running worker or starts a new one. Once the flag
  // reads false the old thread has released the lock for good, so joining it below cannot
  // deadlock.
  if (!worker_running_) {
    worker_running_ = true;
    worker_wake_.reset();
    try {
      // The previous worker (if any) has ended; assigning joins it at once.
      worker_ = core::NamedThread("cloud-sync-transition", [this] { _run_transitions(); });
    } catch (...) {
      // No worker: the transition stays queued and the next one starts a worker again.
      worker_running_ = false;
      throw;
    }
  }
  worker_wake_.request_stop();  // used as a wake-up: the worker resets it
}

void QdmGate::_run_transitions() {
  const auto idle = to_duration(WORKER_IDLE_WAIT);
  for (;;) {
    bool state;
    {
      std::unique_lock lk(transitions_mu_);
      while (_transitions.empty()) {
        if (closing_) {
          worker_running_ = false;
          return;
        }
        // Reset while the lock is held and the queue is known to be empty. A push needs the lock,
        // so its signal comes after the reset and ends the wait even if it arrives before the wait
        // begins; a reset after unlocking could erase it.
        worker_wake_.reset();
        lk.unlock();
        const bool woken = worker_wake_.wait_for(idle);
        lk.lock();
        if (!woken && _transitions.empty()) {
          worker_running_ = false;  // the next transition starts a new worker
          return;
        }
      }
      if (closing_) {
        worker_running_ = false;
        return;
      }
      state = _transitions.front();
      _transitions.pop_front();
    }
    // A newer change has overtaken this one.
    if (_last_state.load() != (state ? 1 : 0)) continue;
    // Called from a copy, without _lock, so a listener may itself add listeners or ask the gate.
    // One added meanwhile is first called at a later transition.
    std::vector<ListenerEntry> copy;
    {
      std::lock_guard lk(_lock);
      copy = _listeners;
    }
    for (const auto& entry : copy) {
      try {
        entry.fn(state);
      } catch (...) {
        logger().exception("cloud sync transition listener failed");
      }
    }
  }
}

bool QdmGate::transition_worker_alive() const {
  std::lock_guard lk(transitions_mu_);
  return worker_running_;
}

// ---------------------------------------------------------------- watcher

void QdmGate::start_watcher(Seconds interval_sec) {
  std::lock_guard lk(watcher_mu_);
  if (_watcher.is_alive()) return;
  // stop_watcher() leaves the signal set; without the reset the new thread's first wait would end
  // at once and the thread with it.
  _watch_stop.reset();
  const auto interval = to_duration(interval_sec);
  _watcher = core::NamedThread("CloudSyncWatch", [this, interval] {
    while (!_watch_stop.wait_for(interval)) {
      try {
        invalidate();
        allowed();
      } catch (...) {
        logger().exception("cloud sync watcher poll failed");
      }
    }
  });
}

void QdmGate::stop_watcher() { _watch_stop.request_stop(); }

bool QdmGate::watcher_alive() const {
  std::lock_guard lk(watcher_mu_);
  return _watcher.is_alive();
}

// ---------------------------------------------------------------- transport guard

std::optional<std::string> _host_of(std::optional<std::string_view> url) {
  try {
    std::string_view text = url.value_or("");
    // The host libcurl would connect to, where libcurl can parse the URL; the
    // RFC 3986 split otherwise (a scheme libcurl refuses, "//host" forms).
    std::optional<std::string> host = core::http::curl_url_host(text);
    if (!host) {
      auto parts = core::http::urlsplit(text);
      if (parts) host = parts->hostname;
    }
    if (!host) return std::nullopt;
    std::string n = core::normalize_host(*host);
    if (n.empty()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

std::string QdmGate::base_url_text() {
  if (base_url_) return base_url_();
  return qdm_http::base_url();
}

std::optional<std::string> QdmGate::_base_host() {
  const auto now = clock_->monotonic();
  {
    std::lock_guard lk(base_host_mu_);
    if (_base_host_cache.second && now - *_base_host_cache.second < to_duration(BASE_HOST_CACHE_TTL))
      return _base_host_cache.first;
  }
  // Resolved without the lock, so two threads may do it at once and the last to store wins. A
  // failure is cached as none for the full time; only an empty time in the cache means "never
  // resolved".
  std::optional<std::string> host;
  try {
    host = _host_of(base_url_text());
  } catch (...) {
    host.reset();
  }
  std::lock_guard lk(base_host_mu_);
  _base_host_cache = {host, now};
  return host;
}

void QdmGate::note_qdm_host(std::optional<std::string_view> host) {
  if (!host || host->empty()) return;
  std::string n = core::normalize_host(*host);
  if (n.empty()) return;
  std::lock_guard lk(_lock);
  _seen_hosts.insert(std::move(n));
}

std::set<std::string> QdmGate::qdm_hosts() {
  std::set<std::string> hosts;
  {
    std::lock_guard lk(_lock);
    hosts = _seen_hosts;
  }
  for (std::string_view h : CRASH_HOSTS) hosts.insert(core::normalize_host(h));
  if (auto b = _base_host()) hosts.insert(*b);
  // getenv needs a terminated string, which a string_view does not promise. The variable is read
  // at each call, unlike the base host, which may be up to 5 s old.
  if (const char* env = std::getenv(std::string(qdm_http::API_BASE_URL_ENV).c_str())) {
    if (auto h = _host_of(std::string_view(env))) hosts.insert(*h);
  }
  return hosts;
}

bool QdmGate::is_qdm_url(std::optional<std::string_view> url) {
  auto host = _host_of(url);
  if (!host) return false;
  return qdm_hosts().contains(*host);
}

std::optional<std::string> QdmGate::_denied(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  std::string name = core::normalize_host(*host);
  if (name.empty()) return std::nullopt;
  // The order matters: an empty host passes without a switch reading, and the host set, which may
  // resolve the base URL, is built only when the gate says no.
  if (allowed()) return std::nullopt;
  if (qdm_hosts().contains(name)) return name;
  return std::nullopt;
}

void QdmGate::_refuse(const std::string& host, std::string_view how) {
  bool inserted;
  {
    std::lock_guard lk(_lock);
    inserted = _refused_logged.insert(host).second;
  }
  if (inserted) {
    logger().warning("cloud sync is off: refused %s to %s (logged once per host until cloud sync changes)",
                     how, host);
  }
  throw CloudSyncDisabled("cloud sync is off: " + std::string(how) + " to " + host + " refused");
}

void QdmGate::_guarded_getaddrinfo(std::string_view host) {
  if (auto name = _denied(host)) _refuse(*name, "DNS lookup");
}

void QdmGate::_guarded_set_tunnel(std::string_view host) {
  if (auto name = _denied(host)) _refuse(*name, "proxy tunnel");
}

// Sets the flag that log_state() reports. The call inside is qualified because the member of the
// same name would be found first and build a guard bound to this gate. After a failure the flag
// stays false, so a later call tries again.
void QdmGate::install_transport_guard() {
  if (_guard_installed.load()) return;
  try {
    // Every network client takes the guard as a constructor argument (see
    // core/transport_guard.h), so there is nothing to patch in place here:
    // installing makes sure the process guard exists and records the fact.
    (void)settings::transport_guard();
    _guard_installed.store(true);
  } catch (...) {
    logger().exception("cloud sync transport guard not installed");
  }
}

core::TransportGuardPtr QdmGate::transport_guard() { return std::make_shared<GateGuard>(this); }

// ---------------------------------------------------------------- process-wide

namespace {
std::atomic<QdmGate*> g_test_gate{nullptr};
}

QdmGate& gate() {
  if (QdmGate* g = g_test_gate.load(std::memory_order_acquire)) return *g;
  // Never destroyed: its threads may still run while the process exits.
  static QdmGate* instance = new QdmGate();
  return *instance;
}

void set_gate_for_testing(QdmGate* g) { g_test_gate.store(g, std::memory_order_release); }

bool allowed() { return gate().allowed(); }
bool said_off() { return gate().said_off(); }
std::string reason() { return gate().reason(); }
void invalidate() { gate().invalidate(); }
void require(std::string_view what) { gate().require(what); }
void log_state() { gate().log_state(); }
void add_listener(void (*fn)(bool)) { gate().add_listener(fn); }
void add_listener(const void* owner, QdmGate::Listener fn) { gate().add_listener(owner, std::move(fn)); }
void start_watcher(Seconds interval_sec) { gate().start_watcher(interval_sec); }
void stop_watcher() { gate().stop_watcher(); }
void note_qdm_host(std::optional<std::string_view> host) { gate().note_qdm_host(host); }
std::set<std::string> qdm_hosts() { return gate().qdm_hosts(); }
bool is_qdm_url(std::optional<std::string_view> url) { return gate().is_qdm_url(url); }
void install_transport_guard() { gate().install_transport_guard(); }
bool transport_guard_installed() { return gate().transport_guard_installed(); }

// One shared guard with a null fixed_, whereas the member function makes a new guard tied to its
// own gate at each call.
core::TransportGuardPtr transport_guard() {
  static const core::TransportGuardPtr guard = std::make_shared<GateGuard>(nullptr);
  return guard;
}

}  // namespace talvenor::settings
