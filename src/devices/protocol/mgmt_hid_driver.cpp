/*
 * Forwards blobs to badges through a management client, letting one caller at a time reach a given
 * badge. A forward first turns its route into a badge mac, using a short-lived route cache or a
 * fresh listing, then takes a mutex named after that mac, and only then opens a session. The mutex
 * is a platform one backed by a lock file, or a lock within this process if that cannot be
 * created. A process-wide table gives users of the same lock file the same object, so two routes
 * to one badge wait for each other.
 */
#include "devices/protocol/mgmt_hid_driver.h"

#include <map>
#include <stdexcept>

#include "core/pytext.h"
#include "platform/named_mutex.h"

namespace talvenor::devices {

namespace pytext = core::pytext;

namespace mgmt_hid_driver {

std::string badge_lock_name(std::string_view mac) {
  if (mac.size() != 6) throw std::invalid_argument("mac must be 6 bytes, got " + std::to_string(mac.size()));
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "Global\\ZrBadgeTunnel_";
  for (char c : mac) {
    // Plain char may be signed; without the cast a byte such as 0xAB could shift to a negative
    // index. With it, 0xAB gives "AB".
    const auto b = static_cast<std::uint8_t>(c);
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

// Returns false on timeout with the state unchanged. No owner is recorded, so an unlock must come
// only from whoever got true here.
bool FallbackLock::try_lock_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void FallbackLock::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Notifies after mu_ is released, so the woken thread need not wait for it; one is enough, as
  // only one waiter can take the lock.
  cv_.notify_one();
}

namespace {
// Both maps are keyed by the lock file's path. A machine lock is held while a
// NamedMutex of its name exists (a badge's name, so one gone keeps no lock file
// open); a fallback stays for the rest of the process.
struct Bindings {
  std::mutex lock;  // guards both maps; held for a whole binding, never while waiting
  std::map<std::string, std::weak_ptr<platform::NamedMutex>> machine;
  std::map<std::string, std::shared_ptr<FallbackLock>> fallback;
};
Bindings& bindings() {
  static Bindings* b = new Bindings;  // lives to the end of the process: mutexes may go during exit
  return *b;
}
// The lock file platform::NamedMutex opens for `name` in the current pipe folder.
std::string lock_file_key(const std::string& name) {
  return (platform::pipe_dir() / "locks" / (platform::mutex_file_stem(name) + ".lock")).string();
}
}  // namespace

// Returns either a machine mutex or a fallback, never both. The table lock covers lookup and
// creation together, otherwise two threads could each create an object for the same lock file.
NamedMutex::Binding NamedMutex::get_or_create(const std::string& name) {
  // Keyed by the lock file, not the name: a process whose pipe folder changes binds
  // the new folder's lock file instead of going on locking the old one.
  const std::string key = lock_file_key(name);
  Bindings& b = bindings();
  std::lock_guard lock(b.lock);
  std::erase_if(b.machine, [](const auto& e) { return e.second.expired(); });
  if (auto it = b.machine.find(key); it != b.machine.end()) {
    // Can still come back empty after the sweep above, because the last owner may drop its
    // reference without holding the table lock.
    if (auto live = it->second.lock()) return {std::move(live), nullptr};
  }
  // Once a fallback exists for a lock file, this process keeps using it: a holder of the fallback
  // and a holder of a new machine mutex would not exclude each other.
  if (auto it = b.fallback.find(key); it != b.fallback.end()) return {nullptr, it->second};
  try {
    auto m = std::make_shared<platform::NamedMutex>(name);
    b.machine[key] = m;
    return {m, nullptr};
  } catch (const platform::OsError& e) {
    detail::mgmt_log(LOGGER_NAME, detail::LOG_WARNING,
                     pytext::format("NamedMutex(%s) CreateMutexW failed (WinError %d); falling back "
                                    "to per-process lock",
                                    name, e.winerror()));
  }
  auto f = std::make_shared<FallbackLock>();
  b.fallback[key] = f;
  return {nullptr, f};
}

NamedMutex::NamedMutex(std::string name, std::int64_t timeout_ms)
    : name_(std::move(name)), timeout_ms_(timeout_ms) {
  Binding binding = get_or_create(name_);
  machine_ = std::move(binding.machine);
  fallback_ = std::move(binding.fallback);
}

// Waits up to timeout_ms_. Errors are rethrown with the mutex name in the text, and an OsError
// keeps its error number.
void NamedMutex::acquire() {
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(timeout_ms_) / 1000.0));
  if (fallback_) {
    if (!fallback_->try_lock_for(timeout))
      throw platform::TimeoutError("Timeout waiting for fallback mutex: " + name_);
    return;
  }
  try {
    machine_->acquire(timeout);
  } catch (const platform::TimeoutError&) {
    throw platform::TimeoutError("Timeout waiting for mutex: " + name_);
  } catch (const platform::OsError& e) {
    throw platform::OsError(e.error_number(), "WaitForSingleObject(" + name_ +
                                                  ") failed: wait=0xffffffff WinError=" +
                                                  std::to_string(e.winerror()));
  }
}

void NamedMutex::release() noexcept {
  if (fallback_) {
    fallback_->unlock();
    return;
  }
  // An exception leaving a noexcept function would terminate the process, so it has to stop here.
  try {
    machine_->release();
  } catch (...) {
    // A failed release is not reported.
  }
}

}  // namespace mgmt_hid_driver

MgmtHidDriver::MgmtHidDriver(std::shared_ptr<MgmtHidClient> client) : client_(std::move(client)) {
  // Refusing null here lets the other methods, and the destructor through close(), use client_
  // unchecked.
  if (!client_) throw std::invalid_argument("MgmtHidDriver needs a management client");
}

MgmtHidDriver::~MgmtHidDriver() { close(); }

void MgmtHidDriver::close() { client_->close(); }

std::vector<RouteInfo> MgmtHidDriver::list_routes(bool force_refresh) {
  // Read before the query, so a slow listing counts towards the age of the cached routes.
  const double now = client_->monotonic_s();
  {
    std::lock_guard lock(route_cache_lock_);
    // An empty list is not served from the cache, so the device is asked again until it reports a
    // route.
    if (!force_refresh && !route_cache_.empty() && now - route_cache_time_ < ROUTE_CACHE_TTL_S)
      return route_cache_;
  }
  // The cache lock is not held while talking to the device. Threads may therefore refresh at the
  // same time, and the last to finish sets the cache.
  std::vector<RouteInfo> routes;
  {
    SessionScope s(client_->open_session());
    routes = s->list_routes();
  }
  std::lock_guard lock(route_cache_lock_);
  route_cache_ = routes;
  route_cache_time_ = now;
  return routes;
}

std::string MgmtHidDriver::resolve_to_mac(std::int64_t route_id, const std::optional<std::string>& mac) {
  if (route_id == ROUTE_BY_MAC) {
    if (!mac || mac->size() != 6) throw std::invalid_argument("ROUTE_BY_MAC requires a 6-byte mac");
    return *mac;
  }
  for (const RouteInfo& r : list_routes()) {
    if (r.route_id() != route_id) continue;
    if (!r.connected) throw MgmtHidError(pytext::format("route 0x%04x not connected", route_id));
    return r.mac;
  }
  // The first listing may have come from the cache, so an id missing there gets one forced refresh
  // before the call gives up.
  for (const RouteInfo& r : list_routes(true))
    if (r.route_id() == route_id && r.connected) return r.mac;
  throw MgmtHidError(pytext::format("route 0x%04x not found / not connected", route_id));
}

// The order matters: the mac names the mutex, and the session is opened only once the mutex is
// held. Scopes unwind in reverse, closing the session before the badge is released to the next
// caller. The wait for the mutex has its own limit and does not count against call_timeout.
TunnelResult MgmtHidDriver::tunnel_forward(std::int64_t route_id, std::string_view blob,
                                           const DriverForwardOptions& options) {
  const std::string badge_mac = resolve_to_mac(route_id, options.mac);
  mgmt_hid_driver::NamedMutex mutex(mgmt_hid_driver::badge_lock_name(badge_mac), options.lock_timeout_ms);
  mgmt_hid_driver::NamedMutexScope held(mutex);
  SessionScope s(client_->open_session());
  ForwardOptions fwd;
  // Set for slot routes too, so the session is given the same mac the mutex was named after.
  fwd.mac = badge_mac;
  fwd.timeout = options.call_timeout;
  return s->tunnel_forward(route_id, blob, fwd);
}

TunnelResult MgmtHidDriver::tunnel_forward_primary(std::string_view blob, const DriverForwardOptions& options) {
  return tunnel_forward(ROUTE_SLOT_PRIMARY, blob, options);
}

TunnelResult MgmtHidDriver::tunnel_forward_secondary(std::string_view blob,
                                                     const DriverForwardOptions& options) {
  return tunnel_forward(ROUTE_SLOT_SECONDARY, blob, options);
}

TunnelResult MgmtHidDriver::tunnel_forward_by_mac(std::string_view mac, std::string_view blob,
                                                  DriverForwardOptions options) {
  // Overwrites the caller's copy, which is why options is taken by value. A mac that is not 6
  // bytes long is refused in resolve_to_mac, before any lock or session.
  options.mac = std::string(mac);
  return tunnel_forward(ROUTE_BY_MAC, blob, options);
}

}  // namespace talvenor::devices
