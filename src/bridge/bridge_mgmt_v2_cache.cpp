// The management client cache, bounded closes and the bridge-exclusive latch.
#include <algorithm>
#include <chrono>
#include <utility>

#include "bridge/bridge_mgmt_v2.h"
#include "core/logging.h"
#include "devices/protocol/device_channel.h"
#include "core/pytext.h"

namespace talvenor::bridge {

// Keeps one management client per device path and hands it out, replacing a client whose HID side
// has failed or whose node has gone. Rebuilds are tracked per path and refused for a while when
// they come too fast. clients_lock_ guards the cache and that record, while opening and closing
// run outside it, each close on a thread of its own with a bounded wait. The latch for
// bridge-exclusive work is applied to cached clients under the same lock, so pausing, resuming and
// storing a client cannot cross.
core::logging::Logger& detail::mgmt_v2_log() {
  static core::logging::Logger& l = core::logging::get_logger(BRIDGE_MGMT_V2_LOGGER);
  return l;
}

namespace {

core::logging::Logger& log() { return detail::mgmt_v2_log(); }

// Python's repr of the last 32 bytes of a path, as the log lines show it.
std::string path_repr(std::string_view path) {
  // Keeps the end of a long path: one of 40 bytes loses its first 8.
  if (path.size() > 32) path = path.substr(path.size() - 32);
  return core::pytext::repr_bytes(path);
}

}  // namespace

// ---------------------------------------------------------------- construction

// What a node's failure watch reaches: the channel while it lives. The destructor
// clears it under the lock, so no drop runs past it.
struct MgmtChannel::Departures {
  std::mutex mu;  // guards owner
  // Null once the channel is being destroyed. Watches share ownership of this struct, so they can
  // still read it after the channel has gone.
  MgmtChannel* owner = nullptr;
};

MgmtChannel::MgmtChannel(MgmtChannelOptions options)
    : v2_lib_available_(options.v2_lib_available),
      settings_codec_available_(options.v2_lib_available && options.settings_codec_available),
      open_client_(std::move(options.open_client)),
      departures_(std::make_shared<Departures>()),
      clock_(options.clock ? *options.clock : core::system_clock()),
      sleeper_(options.sleeper ? *options.sleeper : core::system_sleeper()) {
  departures_->owner = this;
  // A supplied open_client takes precedence; no backend is looked up then, and options.backend is
  // not used.
  if (!open_client_) {
    platform::hid::HidBackend* backend = options.backend;
    if (!backend) {
      // The handle is kept as a member because the factory below captures only a raw pointer. A
      // backend passed in by the caller must likewise outlive the channel.
      own_backend_ = platform::hid::process_backend_handle();
      backend = own_backend_.get();
    }
    backend_ = backend;
    open_client_ = [backend](const MgmtHidDevice& device) {
      // On the node's shared channel: the other modules' debug replies never reach
      // this client's queue, nor its frames theirs.
      const devices::fido_hid::HidDescriptor& d = device.descriptor();
      return std::make_shared<devices::MgmtHidClient>(devices::channel_pair(*backend, d),
                                                      static_cast<std::int64_t>(d.report_size_out));
    };
  }
}

MgmtChannel::~MgmtChannel() {
  {
    // A running drop holds this mutex, so the destructor waits for it. Clearing the owner before
    // shutdown matters, as a later drop could start a close thread after shutdown had collected
    // the list.
    std::lock_guard lk(departures_->mu);
    departures_->owner = nullptr;
  }
  shutdown();
}

double MgmtChannel::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

void MgmtChannel::sleep_s(double seconds) {
  // Zero and negative waits return without calling the sleeper.
  if (seconds <= 0) return;
  sleeper_.sleep_for(std::chrono::duration<double>(seconds));
}

void MgmtChannel::require_lib() const {
  if (!v2_lib_available_) throw std::runtime_error(std::string(V2_LIB_UNAVAILABLE));
}

bool MgmtChannel::supports_v2(std::int64_t api_features) const noexcept {
  return v2_lib_available_ && (api_features & API_FEATURE_MGMT_HID_V2) != 0;
}

// ---------------------------------------------------------------- the cache

MgmtClientPtr MgmtChannel::open_new_client(const MgmtHidDevice& device) {
  MgmtClientPtr cli = open_client_(device);
  // Turning null into an exception here lets the cache code use its clients without checking them.
  if (!cli) throw devices::MgmtHidError("client factory returned no client");
  return cli;
}

MgmtClientPtr MgmtChannel::get_client_for(const MgmtHidDevice& hid_device) {
  require_lib();
  const std::string& key = hid_device.descriptor().path;
  MgmtClientPtr to_close;
  bool storm = false;
  {
    std::lock_guard lk(clients_lock_);
    const auto it = clients_.find(key);
    // A healthy client is returned before the storm and throttle checks, so a cooldown only blocks
    // new openings.
    if (it != clients_.end() && !it->second->is_hid_failed()) return it->second;
    const double now = mono();
    if (const auto su = storm_until_.find(key); su != storm_until_.end() && now < su->second)
      throw MgmtHidUnavailable("bridge mgmt-HID in re-enum storm cooldown — backing off");
    const auto gone = departed_at_.find(key);
    // With no client cached, an opening counts as a rebuild only if the node left within the
    // window. A first opening, or one long after a departure, is not limited.
    const bool departed =
        it == clients_.end() && gone != departed_at_.end() && now - gone->second <= REBUILD_WINDOW_SEC;
    if (it != clients_.end() || departed) {
      // A failed client, or one that went with its node (a re-enumerating bridge):
      // this call is a rebuild, counted before the opening.
      if (const auto lr = last_rebuild_ts_.find(key);
          lr != last_rebuild_ts_.end() && now - lr->second < MIN_REBUILD_INTERVAL_SEC)
        throw MgmtHidUnavailable("bridge mgmt-HID rebuild throttled — backing off");
      // Reached only by rebuilds that passed the interval check, so refused calls neither move
      // this time nor enter the history.
      last_rebuild_ts_[key] = now;
      std::deque<double>& history = rebuild_history_[key];
      while (!history.empty() && now - history.front() > REBUILD_WINDOW_SEC) history.pop_front();
      history.push_back(now);
      // The rebuild that reaches the threshold starts the cooldown but still opens its own client;
      // later ones are refused until it ends. Clearing the history makes the count start from zero
      // afterwards.
      if (history.size() >= REBUILD_STORM_THRESHOLD) {
        storm_until_[key] = now + REBUILD_STORM_COOLDOWN_SEC;
        history.clear();
        storm = true;
      }
    }
    // The departure is used up here, so one loss is not counted as two rebuilds.
    if (gone != departed_at_.end()) departed_at_.erase(gone);
    if (it != clients_.end()) {
      // Moved out under the lock and closed after it, since a close may wait and would hold up
      // callers for other devices.
      to_close = std::move(it->second);
      erase_client_locked(key);
    }
  }
  if (storm) {
    log().error(
        "bridge_mgmt_v2: bridge USB re-enum STORM on path=%s (>=%d rebuilds in %.0fs) — backing "
        "off %.0fs; check the USB connection / bridge stability",
        path_repr(key), REBUILD_STORM_THRESHOLD, REBUILD_WINDOW_SEC, REBUILD_STORM_COOLDOWN_SEC);
  }
  if (to_close) {
    log().warning("bridge_mgmt_v2: cached MgmtHidClient for path=%s is failed; closing and rebuilding",
                  path_repr(key));
    close_client_bounded(std::move(to_close));
  }

  // Opened without the lock, so two callers may open the same path at once. The second look at the
  // cache settles it: the first healthy client stored wins, and the later one is closed.
  MgmtClientPtr fresh = open_new_client(hid_device);
  MgmtClientPtr winner;
  MgmtClientPtr loser;
  bool stored = false;
  {
    std::lock_guard lk(clients_lock_);
    const auto it = clients_.find(key);
    if (it != clients_.end() && !it->second->is_hid_failed()) {
      winner = it->second;
      loser = std::move(fresh);
    } else {
      // The latch is read under the cache lock, as pause_all_pullers and
      // resume_all_pullers change the cached pullers under it: a stored client is
      // always in step with the latch.
      const bool paused = pullers_paused_.load();
      if (paused) fresh->pause_puller();
      if (it != clients_.end()) {
        // A failed client stored in the meantime is replaced in place, which leaves its single
        // entry in client_order_ valid.
        loser = std::move(it->second);
        it->second = fresh;
      } else {
        clients_.emplace(key, fresh);
        client_order_.push_back(key);
      }
      // A watch left from the previous client must not stay under this key; watch_departure sets
      // the new one after the lock is released.
      node_watches_.erase(key);
      winner = std::move(fresh);
      stored = true;
      log().info("bridge_mgmt_v2: opened MgmtHidClient for path=%s%s", path_repr(key),
                 paused ? " (PAUSED — bridge-exclusive op)" : "");
    }
  }
  if (loser) close_client_bounded(std::move(loser));
  if (stored) watch_departure(key, winner);
  return winner;
}

// The caller holds clients_lock_. The three containers must change together, because close_all and
// the puller loop index clients_ by the keys in client_order_.
void MgmtChannel::erase_client_locked(const std::string& key) {
  clients_.erase(key);
  std::erase(client_order_, key);
  node_watches_.erase(key);
}

void MgmtChannel::watch_departure(const std::string& key, const MgmtClientPtr& cli) {
  if (!backend_) return;
  // Only a node with a shared channel can be watched; without one the client simply stays cached
  // until it is found failed or is closed.
  const std::shared_ptr<devices::DeviceChannel> node = devices::DeviceChannel::find(*backend_, key);
  if (!node) return;
  // Called at once when the node has already gone, so outside the cache lock.
  std::shared_ptr<void> watch = node->watch_failure(
      [departures = departures_, key, gone = std::weak_ptr<devices::MgmtHidClient>(cli)] {
        std::lock_guard lk(departures->mu);
        if (departures->owner) departures->owner->drop_departed(key, gone);
      });
  std::lock_guard lk(clients_lock_);
  // The client may have been dropped or replaced while the watch was being set up. The watch is
  // then let go instead of being stored under another client's key.
  if (const auto it = clients_.find(key); it != clients_.end() && it->second == cli)
    node_watches_[key] = std::move(watch);
}

void MgmtChannel::drop_departed(const std::string& key, const std::weak_ptr<devices::MgmtHidClient>& gone) {
  MgmtClientPtr dropped;
  {
    std::lock_guard lk(clients_lock_);
    const auto it = clients_.find(key);
    const MgmtClientPtr held = gone.lock();
    // A late notice must not hit a successor: the client is dropped only if it is still alive and
    // still the one cached for this path.
    if (it == clients_.end() || !held || it->second != held) return;
    dropped = std::move(it->second);
    erase_client_locked(key);
    const double now = mono();
    // Entries older than the window no longer count as departures, so removing them keeps the map
    // from growing.
    std::erase_if(departed_at_, [now](const auto& e) { return now - e.second > REBUILD_WINDOW_SEC; });
    // Makes get_client_for treat the next opening of this path as a rebuild.
    departed_at_[key] = now;
  }
  log().info("bridge_mgmt_v2: the node of path=%s is gone; closing its MgmtHidClient", path_repr(key));
  // On the node's reader: the close runs on its own thread, never awaited here.
  start_close(std::move(dropped));
}

bool MgmtChannel::in_reenum_storm(const MgmtHidDevice& hid_device) {
  return in_reenum_storm(std::string_view(hid_device.descriptor().path));
}

bool MgmtChannel::in_reenum_storm(std::string_view path) {
  std::lock_guard lk(clients_lock_);
  const auto su = storm_until_.find(std::string(path));
  // A path without an entry is not in a storm, and the cooldown is over at the exact moment it
  // ends.
  return su != storm_until_.end() && mono() < su->second;
}

bool MgmtChannel::any_reenum_storm() {
  std::lock_guard lk(clients_lock_);
  const double now = mono();
  return std::any_of(storm_until_.begin(), storm_until_.end(),
                     [now](const auto& e) { return e.second > now; });
}

// The caller holds clients_lock_. After a deliberate close the next opening counts as a first one,
// neither throttled nor added to a storm count.
void MgmtChannel::forget_storm_state_locked(const std::string& path) {
  departed_at_.erase(path);
  rebuild_history_.erase(path);
  storm_until_.erase(path);
  last_rebuild_ts_.erase(path);
}

void MgmtChannel::close_client_for(const MgmtHidDevice& hid_device) {
  close_client_for(std::string_view(hid_device.descriptor().path));
}

void MgmtChannel::close_client_for(std::string_view path) {
  const std::string key(path);
  MgmtClientPtr dropped;
  {
    std::lock_guard lk(clients_lock_);
    if (const auto it = clients_.find(key); it != clients_.end()) {
      dropped = std::move(it->second);
      erase_client_locked(key);
    }
    // Runs even when no client was cached, so closing by path also lifts a cooldown. The null
    // client is then ignored by the close.
    forget_storm_state_locked(key);
  }
  close_client_bounded(std::move(dropped));
}

void MgmtChannel::close_all() {
  std::vector<MgmtClientPtr> held;
  {
    std::lock_guard lk(clients_lock_);
    // Moves the clients out in the order they were first stored, so that the closes below run
    // without the lock, one after another and each with its own time limit.
    for (const std::string& key : client_order_) held.push_back(std::move(clients_[key]));
    clients_.clear();
    client_order_.clear();
    node_watches_.clear();
    departed_at_.clear();
    rebuild_history_.clear();
    storm_until_.clear();
    last_rebuild_ts_.clear();
  }
  for (MgmtClientPtr& cli : held) close_client_bounded(std::move(cli));
}

// ---------------------------------------------------------------- bounded close

void MgmtChannel::reap_close_threads_locked() {
  // Only threads that have ended are joined, so holding inflight_lock_ here does not wait on a
  // stuck close.
  std::erase_if(close_threads_, [](core::NamedThread& t) {
    if (t.is_alive()) return false;
    t.join();
    return true;
  });
}

void MgmtChannel::close_client_bounded(MgmtClientPtr cli, double timeout) {
  const std::shared_ptr<core::StopSignal> done = start_close(std::move(cli));
  // A null signal means no close was started, so there is nothing to wait for. After a timeout the
  // thread keeps running and still counts towards the limit.
  if (done && !done->wait_for(std::chrono::duration<double>(timeout))) {
    log().warning(
        "bridge_mgmt_v2: client.close() exceeded %.1fs; abandoning (handle leaked, close thread "
        "daemonised)",
        timeout);
  }
}

std::shared_ptr<core::StopSignal> MgmtChannel::start_close(MgmtClientPtr cli) {
  if (!cli) return nullptr;
  auto done = std::make_shared<core::StopSignal>(clock_);
  {
    std::lock_guard lk(inflight_lock_);
    reap_close_threads_locked();
    // The count falls only when a close returns, so clients that hang in close() use up the limit
    // and further closes are skipped until one comes back.
    if (inflight_closes_ >= MAX_INFLIGHT_CLOSES) {
      log().warning(
          "bridge_mgmt_v2: %d client close()s already stuck; skipping this close (handle leaked) "
          "to avoid a close-thread pile-up",
          inflight_closes_);
      return nullptr;
    }
    ++inflight_closes_;
    // Created while inflight_lock_ is held, so the thread cannot look for itself in close_threads_
    // before its entry is there.
    close_threads_.emplace_back("mgmt-hid-close", [this, cli = std::move(cli), done]() mutable {
      // An exception from close() is logged and swallowed, so the count still falls and the waiter
      // is still released.
      try {
        cli->close();
      } catch (const std::exception&) {
        log().log_exception(core::logging::DEBUG, "bridge_mgmt_v2: client.close() raised");
      }
      cli.reset();  // the client goes here when this was the last holder
      {
        // Lowered before the signal, so a caller released by it already sees the smaller count.
        std::lock_guard inner(inflight_lock_);
        --inflight_closes_;
      }
      done->request_stop();
      done.reset();  // the signal listens on the channel's clock: this share goes first
      // Ended: this thread lets go of itself, since the process's channel is never destroyed
      // and would keep an ended thread unjoined to the end; it uses nothing of the channel after
      // this. A shutdown that already took the list joins it instead.
      std::lock_guard inner(inflight_lock_);
      const auto self = std::find_if(close_threads_.begin(), close_threads_.end(),
                                     [](const core::NamedThread& t) { return t.is_current(); });
      if (self != close_threads_.end()) {
        self->detach();
        close_threads_.erase(self);
      }
    });
  }
  return done;
}

std::size_t MgmtChannel::inflight_closes() const {
  std::lock_guard lk(inflight_lock_);
  return inflight_closes_;
}

void MgmtChannel::shutdown() {
  close_all();
  std::vector<core::NamedThread> threads;
  {
    std::lock_guard lk(inflight_lock_);
    threads.swap(close_threads_);
  }
  // Joined outside inflight_lock_, because each closing thread takes that lock before it ends and
  // would otherwise never finish. These joins have no time limit, unlike the wait in
  // close_client_bounded.
  for (core::NamedThread& t : threads) t.join();
}

// ---------------------------------------------------------------- latch and pullers

void MgmtChannel::call_puller_hooks(bool paused) {
  std::vector<std::function<void(bool)>> hooks;
  {
    std::lock_guard lk(hooks_lock_);
    // Hooks are copied and then called without the lock, so a hook may add or remove hooks. One
    // removed in between can still receive this call.
    for (const auto& [handle, hook] : puller_hooks_) hooks.push_back(hook);
  }
  for (const auto& hook : hooks) {
    // Caught per hook, so one that throws does not keep the rest from hearing of the change.
    try {
      hook(paused);
    } catch (const std::exception&) {
      log().log_exception(core::logging::DEBUG, paused ? "bridge_mgmt_v2: pause_puller failed"
                                                       : "bridge_mgmt_v2: resume_puller failed");
    }
  }
}

std::uint64_t MgmtChannel::add_puller_hook(std::function<void(bool paused)> hook) {
  std::lock_guard lk(hooks_lock_);
  // Handles count upwards and are not reused after removal, so an old handle cannot remove a newer
  // hook.
  const std::uint64_t handle = next_hook_++;
  puller_hooks_.emplace(handle, std::move(hook));
  return handle;
}

void MgmtChannel::remove_puller_hook(std::uint64_t handle) {
  std::lock_guard lk(hooks_lock_);
  puller_hooks_.erase(handle);
}

// Takes clients_lock_ itself, so it must be called without it. The return value is the number of
// clients reached.
int MgmtChannel::for_each_cached_locked(void (devices::MgmtHidClient::*op)()) {
  std::lock_guard lk(clients_lock_);
  for (const std::string& key : client_order_) (clients_[key].get()->*op)();
  return static_cast<int>(client_order_.size());
}

int MgmtChannel::pause_all_pullers() {
  if (!v2_lib_available_) return 0;
  // The start time is stored before the latch. In the other order bridge_exclusive_active could
  // pair a set latch with an old time and expire it at once.
  pullers_paused_since_.store(mono());
  pullers_paused_.store(true);
  // Pausing is a flag store that never blocks; done under the cache lock so that a
  // client stored meanwhile sees the latch (get_client_for reads it under this lock).
  const int count = for_each_cached_locked(&devices::MgmtHidClient::pause_puller);
  call_puller_hooks(true);
  log().info("bridge_mgmt_v2: paused %d adv puller(s) for bridge-exclusive op (latch set)", count);
  return count;
}

void MgmtChannel::resume_all_pullers() {
  if (!v2_lib_available_) return;
  // Cleared before the loop, so a client stored after the loop has passed is not left paused.
  pullers_paused_.store(false);
  const int count = for_each_cached_locked(&devices::MgmtHidClient::resume_puller);
  call_puller_hooks(false);
  log().info("bridge_mgmt_v2: resumed %d adv puller(s) after bridge-exclusive op (latch cleared)",
             count);
}

bool MgmtChannel::bridge_exclusive_active() {
  if (!pullers_paused_.load()) return false;
  // Expiry is noticed only when someone asks; no timer clears the latch by itself.
  if (mono() - pullers_paused_since_.load() > PULLERS_PAUSED_MAX_SEC) {
    bool expected = true;
    // One caller reports the expiry; the others see the latch clear.
    if (pullers_paused_.compare_exchange_strong(expected, false)) {
      log().warning(
          "bridge_mgmt_v2: pullers-paused latch auto-expired after %.0fs (missed "
          "resume_all_pullers?) — resuming pullers",
          PULLERS_PAUSED_MAX_SEC);
      // Also resumes the cached clients and runs the hooks, which the exchange of the flag alone
      // would not do.
      resume_all_pullers();
    }
    return false;
  }
  return true;
}

MgmtChannel::PullerQuiesced::PullerQuiesced(MgmtChannel& channel, devices::MgmtHidClient& cli)
    : channel_(channel), cli_(cli) {
  // Pauses one client for the life of this object. It holds references, so the channel and the
  // client must both outlive it.
  cli_.pause_puller();
  paused_ = true;
}

MgmtChannel::PullerQuiesced::~PullerQuiesced() {
  if (!paused_) return;
  // A bridge-exclusive operation that began meanwhile keeps the puller still; the
  // latch is read under the cache lock, where pause_all_pullers pauses.
  std::lock_guard lk(channel_.clients_lock_);
  if (!channel_.pullers_paused_.load()) cli_.resume_puller();
}

std::optional<double> MgmtChannel::adv_puller_stalled_for(const MgmtHidDevice& hid_device) {
  if (!v2_lib_available_) return std::nullopt;
  MgmtClientPtr cli;
  {
    std::lock_guard lk(clients_lock_);
    const auto it = clients_.find(hid_device.descriptor().path);
    // Asking about a device without a cached client does not open one.
    if (it == clients_.end()) return std::nullopt;
    // The shared pointer keeps the client alive while it is asked outside the lock, even if
    // another thread drops it from the cache.
    cli = it->second;
  }
  return cli->adv_puller_stalled_for();
}

// ---------------------------------------------------------------- process-wide channel

MgmtChannel& mgmt_channel() {
  // Built on the first call with default options, so the process's HID backend is not taken before
  // someone needs it.
  static MgmtChannel channel;
  return channel;
}

bool is_v2_lib_available() { return mgmt_channel().is_v2_lib_available(); }
bool supports_v2(std::int64_t api_features) { return mgmt_channel().supports_v2(api_features); }
MgmtClientPtr get_client_for(const MgmtHidDevice& hid_device) {
  return mgmt_channel().get_client_for(hid_device);
}
void close_client_for(const MgmtHidDevice& hid_device) { mgmt_channel().close_client_for(hid_device); }
void close_client_for(std::string_view path) { mgmt_channel().close_client_for(path); }
bool in_reenum_storm(const MgmtHidDevice& hid_device) {
  return mgmt_channel().in_reenum_storm(hid_device);
}
bool any_reenum_storm() { return mgmt_channel().any_reenum_storm(); }
int pause_all_pullers() { return mgmt_channel().pause_all_pullers(); }
void resume_all_pullers() { mgmt_channel().resume_all_pullers(); }
bool bridge_exclusive_active() { return mgmt_channel().bridge_exclusive_active(); }

}  // namespace talvenor::bridge
