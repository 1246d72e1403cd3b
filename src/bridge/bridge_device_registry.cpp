#include "bridge/bridge_device_registry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "bridge/bridge_mgmt_v2.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::bridge {

namespace lg = core::logging;
namespace py = core::pytext;
using platform::utf8::from_latin1;

namespace {

lg::Logger& logger() { return lg::get_logger(BRIDGE_DEVICE_REGISTRY_LOGGER); }

// Seconds as a wait; a negative or non-numeric interval waits nothing.
core::Clock::Duration interval_duration(double seconds) {
  if (!(seconds > 0.0)) return core::Clock::Duration::zero();
  return core::to_clock_duration(std::chrono::duration<double>(seconds));
}

std::optional<std::string> device_path_of(const RegistryDevice& device) {
  if (!device) return std::nullopt;
  return device->descriptor().path;
}

// Closing a device the registry lets go of; its failure changes nothing.
void close_quietly(const RegistryDevice& device) noexcept {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
    // The handle is dropped either way; a failed close is not the pass's business.
  }
}

}  // namespace

nlohmann::ordered_json to_json(const RegistryState& state) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : state.devices) {
    nlohmann::ordered_json entry;
    entry["device_path"] = d.device_path ? nlohmann::ordered_json(from_latin1(*d.device_path)) : nullptr;
    entry["repr"] = from_latin1(d.repr);
    devices.push_back(std::move(entry));
  }
  nlohmann::ordered_json j;
  j["count"] = state.count;
  j["devices"] = std::move(devices);
  return j;
}

nlohmann::ordered_json to_json(const RegistryPayload& payload) {
  if (const auto* state = std::get_if<RegistryState>(&payload)) return to_json(*state);
  const auto& change = std::get<RegistryPathEvent>(payload);
  nlohmann::ordered_json j;
  j["device_path"] = from_latin1(change.device_path);
  j["count"] = change.count;
  return j;
}

std::string payload_text(const RegistryPayload& payload) { return py::repr(py::PyValue(to_json(payload))); }

// ---------------------------------------------------------------- registry

BridgeDeviceRegistry::BridgeDeviceRegistry(BridgeDeviceRegistryOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::system_clock()),
      poll_interval_(options_.poll_interval),
      stop_(clock_) {
  if (!options_.bridge_exclusive_active) {
    options_.bridge_exclusive_active = [] { return bridge::bridge_exclusive_active(); };
  }
  if (!options_.list_devices && !options_.backend) {
    own_backend_ = platform::hid::process_backend_handle();
  }
}

BridgeDeviceRegistry::~BridgeDeviceRegistry() {
  stop_.request_stop();
  std::shared_ptr<core::NamedThread> thread;
  {
    std::lock_guard guard(lock_);
    thread = thread_;
  }
  if (thread) {
    std::lock_guard join(join_mu_);
    thread->join();  // the thread uses this object: it must end first
  }
  std::vector<std::pair<std::string, RegistryDevice>> held;
  {
    std::lock_guard guard(lock_);
    held.swap(devices_);
  }
  for (auto& [path, device] : held) close_quietly(device);
}

bool BridgeDeviceRegistry::is_running() const {
  std::lock_guard guard(lock_);
  return thread_ && thread_->is_alive();
}

void BridgeDeviceRegistry::start() {
  std::lock_guard guard(lock_);
  if (started_) {
    // Running, or still ending after a stop (it cannot be joined here): one
    // thread at most. An ended thread after stop() is replaced.
    if (!thread_ || thread_->is_alive() || !stop_.stop_requested()) return;
  }
  stop_.reset();
  // The old handle, if any, belongs to an ended thread; dropping it joins at once.
  thread_ = std::make_shared<core::NamedThread>(std::string(REGISTRY_THREAD_NAME), [this] { run_loop(); });
  // Only once the thread exists: one that could not start leaves the next start() to try again.
  started_ = true;
  logger().info("BridgeDeviceRegistry started");
}

void BridgeDeviceRegistry::stop() {
  std::shared_ptr<core::NamedThread> thread;
  {
    std::lock_guard guard(lock_);
    stop_.request_stop();
    thread = thread_;
  }
  if (thread) {
    // Outside the registry's lock: the ending pass takes it.
    std::lock_guard join(join_mu_);
    thread->join_for(REGISTRY_STOP_JOIN_TIMEOUT);
  }
  logger().info("BridgeDeviceRegistry stopped");
}

RegistryDevices BridgeDeviceRegistry::list_devices() {
  std::lock_guard guard(lock_);
  if (!started_) start();
  RegistryDevices out;
  out.reserve(devices_.size());
  for (const auto& [path, device] : devices_) out.push_back(device);
  return out;
}

void BridgeDeviceRegistry::add_listener(RegistryListener cb) {
  std::lock_guard guard(lock_);
  listeners_.push_back(std::move(cb));
}

void BridgeDeviceRegistry::remove_listener(const RegistryListener& cb) {
  std::lock_guard guard(lock_);
  auto it = std::find(listeners_.begin(), listeners_.end(), cb);
  if (it != listeners_.end()) listeners_.erase(it);
}

std::size_t BridgeDeviceRegistry::listener_count() {
  std::lock_guard guard(lock_);
  return listeners_.size();
}

void BridgeDeviceRegistry::invalidate_path(const std::string& device_path) {
  RegistryDevice dropped;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) { return e.first == device_path; });
    if (it != devices_.end()) {
      dropped = std::move(it->second);
      devices_.erase(it);
    }
    invalidated_pending_.insert(device_path);
  }
  if (dropped) {
    // Closed outside the lock: a close may wait for I/O in flight.
    close_quietly(dropped);
    logger().info("BridgeDeviceRegistry: invalidated cached handle for %s", from_latin1(device_path));
  }
}

RegistryState BridgeDeviceRegistry::get_state() {
  std::lock_guard guard(lock_);
  RegistryState state;
  state.count = devices_.size();
  state.devices.reserve(devices_.size());
  for (const auto& [path, device] : devices_) {
    state.devices.push_back({device_path_of(device), device ? device->to_string() : "None"});
  }
  return state;
}

std::vector<nlohmann::ordered_json> BridgeDeviceRegistry::get_event_history() {
  std::lock_guard guard(lock_);
  return history_.values();
}

std::vector<std::string> BridgeDeviceRegistry::invalidated_pending() {
  std::vector<std::string> out;
  {
    std::lock_guard guard(lock_);
    for (const auto& p : invalidated_pending_) out.push_back(from_latin1(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void BridgeDeviceRegistry::notify(const std::string& evt, const RegistryPayload& payload) {
  if (const auto* change = std::get_if<RegistryPathEvent>(&payload);
      change && (evt == REGISTRY_CONNECTED || evt == REGISTRY_DISCONNECTED)) {
    nlohmann::ordered_json record;
    record["event"] = evt;
    record["device_path"] = from_latin1(change->device_path);
    record["count_after"] = change->count;
    record["timestamp"] = clock_.time();
    std::lock_guard guard(lock_);
    history_.push(record);
  }
  std::vector<RegistryListener> listeners;
  {
    std::lock_guard guard(lock_);
    listeners = listeners_;
  }
  for (const auto& cb : listeners) {
    try {
      if (cb && *cb) (*cb)(evt, payload);
    } catch (...) {
      logger().exception("BridgeDeviceRegistry listener error");
    }
  }
}

bool BridgeDeviceRegistry::wait_interval() { return stop_.wait_for(interval_duration(poll_interval_.load())); }

RegistryDevices BridgeDeviceRegistry::default_listing() {
  platform::hid::HidBackend& backend = options_.backend ? *options_.backend : *own_backend_;
  RegistryDevices out;
  auto listing = devices::list_devices(backend);
  while (auto device = listing.next()) out.push_back(RegistryDevice(std::move(device)));
  return out;
}

void BridgeDeviceRegistry::run_loop() {
  std::set<std::string> last_paths;
  while (!stop_.stop_requested()) {
    bool exclusive = false;
    if (options_.bridge_exclusive_active) {
      try {
        exclusive = options_.bridge_exclusive_active();
      } catch (...) {
        // An unanswerable latch does not hold the registry still.
      }
    }
    if (exclusive) {
      // Nothing is listed, reported or closed while a bridge is held exclusively.
      if (wait_interval()) break;
    } else {
      try {
        poll_once(last_paths);
      } catch (...) {
        logger().exception("BridgeDeviceRegistry polling loop error");
      }
    }
    if (wait_interval()) break;
  }
}

void BridgeDeviceRegistry::poll_once(std::set<std::string>& last_paths) {
  // Re-armed paths that were reported connected: if this pass finds one gone,
  // it is reported gone all the same.
  std::set<std::string> rearmed_known;
  {
    std::lock_guard guard(lock_);
    if (!invalidated_pending_.empty()) {
      std::set<std::string> taken;
      taken.swap(invalidated_pending_);
      // Taken from the pending set, so it must hold even when the rest of the
      // pass fails: otherwise the bridge would never be reported again.
      for (const auto& p : taken) {
        if (last_paths.erase(p) != 0) rearmed_known.insert(p);
      }
      logger().info("BridgeDeviceRegistry: re-armed CONNECTED detection for %d invalidated path(s)", taken.size());
    }
  }
  const std::set<std::string> seen = last_paths;

  RegistryDevices listed = options_.list_devices ? options_.list_devices() : default_listing();

  std::vector<std::string> paths_now;  // listing order
  std::set<std::string> present;
  std::vector<std::pair<std::string, RegistryDevice>> fresh;
  // Whatever this pass opened and does not hand to the map is closed, also when it fails.
  struct CloseFresh {
    std::vector<std::pair<std::string, RegistryDevice>>& fresh;
    ~CloseFresh() {
      for (auto& [path, device] : fresh) close_quietly(device);
    }
  } close_fresh{fresh};

  for (auto& device : listed) {
    const auto path = device_path_of(device);
    if (!path) {
      close_quietly(device);  // counts as absent in this pass
      continue;
    }
    if (present.insert(*path).second) paths_now.push_back(*path);
    bool held;
    {
      std::lock_guard guard(lock_);
      held = std::any_of(devices_.begin(), devices_.end(), [&](const auto& e) { return e.first == *path; });
    }
    if (held || std::any_of(fresh.begin(), fresh.end(), [&](const auto& e) { return e.first == *path; })) {
      close_quietly(device);  // the held object stays
      continue;
    }
    fresh.emplace_back(*path, std::move(device));
  }
  listed.clear();

  for (const auto& path : paths_now) {
    if (seen.count(path)) continue;
    std::size_t count;
    {
      std::lock_guard guard(lock_);
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const auto& e) { return e.first == path; });
      if (it != fresh.end()) {
        devices_.emplace_back(path, std::move(it->second));
        fresh.erase(it);
      }
      count = devices_.size();
    }
    notify(std::string(REGISTRY_CONNECTED), RegistryPathEvent{path, count});
    logger().info("Bridge connected: %s", from_latin1(path));
  }

  std::set<std::string> known = seen;
  known.insert(rearmed_known.begin(), rearmed_known.end());
  for (const auto& path : known) {
    if (present.count(path)) continue;
    RegistryDevice dropped;
    std::size_t count;
    {
      std::lock_guard guard(lock_);
      auto it = std::find_if(devices_.begin(), devices_.end(), [&](const auto& e) { return e.first == path; });
      if (it != devices_.end()) {
        dropped = std::move(it->second);
        devices_.erase(it);
      }
      count = devices_.size();
    }
    close_quietly(dropped);
    notify(std::string(REGISTRY_DISCONNECTED), RegistryPathEvent{path, count});
    logger().info("Bridge disconnected: %s", from_latin1(path));
  }

  // Leftovers in `fresh` (paths invalidated while this pass ran) close with close_fresh.
  notify(std::string(REGISTRY_STATE), get_state());
  last_paths = present;
}

}  // namespace talvenor::bridge
