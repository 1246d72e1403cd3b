// The advertisement monitor's state, the default bridge access, link-error
// classes, the harvest floor and the forced v2 rebuild.
#include "bridge/bridge_advertisement_monitor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "bridge/bridge_advertisement_monitor_log.h"
#include <cxxabi.h>

#include <cstdlib>
#include "platform/hid.h"

namespace talvenor::bridge {

// ---------------------------------------------------------------- link errors

LinkErrorKind classify_link_error(const std::exception& e) noexcept {
  const auto* os = dynamic_cast<const platform::OsError*>(&e);
  if (os == nullptr) return LinkErrorKind::none;
  const int err = os->error_number();
  if (err == ENOENT) return LinkErrorKind::path_rotation;
  if (err == EBADF) return LinkErrorKind::usb_reenumeration;
  if (dynamic_cast<const platform::TimeoutError*>(&e) != nullptr || err == ETIMEDOUT) return LinkErrorKind::disconnect;
  if (err == ECANCELED || os->device_gone()) return LinkErrorKind::disconnect;
  return LinkErrorKind::none;
}

bool is_path_rotation_error(const std::exception& e) noexcept {
  return classify_link_error(e) == LinkErrorKind::path_rotation;
}

std::string_view link_error_reason(LinkErrorKind kind) noexcept {
  switch (kind) {
    case LinkErrorKind::path_rotation:
      return "path-rotation";
    case LinkErrorKind::usb_reenumeration:
      return "USB re-enumeration";
    case LinkErrorKind::disconnect:
      return "disconnect-class";
    case LinkErrorKind::none:
      break;
  }
  return "";
}

std::string error_class_name(const std::exception& e) {
  std::string name = typeid(e).name();
  int status = 0;
  if (char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) name = d;
    std::free(d);
  }
  const auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

// ---------------------------------------------------------------- bridge access defaults

namespace {
[[noreturn]] void not_offered(const char* what) {
  throw MgmtHidUnavailable(std::string(what) + ": not offered by this bridge access");
}
}  // namespace

bool AdvMonitorIo::supports_v2(std::int64_t) { return false; }
std::int64_t AdvMonitorIo::adv_ring_head(const MgmtHidDevice&, double) { not_offered("adv_ring_head"); }
std::optional<double> AdvMonitorIo::adv_puller_stalled_for(const MgmtHidDevice&) { return std::nullopt; }
std::string AdvMonitorIo::get_info_cbor(const MgmtHidDevice&, double) { not_offered("get_info_cbor"); }
KeepaliveStatus AdvMonitorIo::keepalive_arm(const MgmtHidDevice&, const KeepaliveArm&) {
  not_offered("keepalive_arm");
}
KeepaliveStatus AdvMonitorIo::keepalive_disarm(const MgmtHidDevice&, double) { not_offered("keepalive_disarm"); }
std::vector<devices::SlotInfo> AdvMonitorIo::list_slots(const MgmtHidDevice&, double) { not_offered("list_slots"); }
void AdvMonitorIo::close_client_for_path(const std::string&) {}
void AdvMonitorIo::slots_update(const std::string&, const bridge_slots::SlotEntries&) {}
void AdvMonitorIo::slots_forget(const std::string&) {}
void AdvMonitorIo::invalidate_path(const std::string&) {}
std::vector<std::string> AdvMonitorIo::registry_paths() { return {}; }
AdvMonitorIo::DeviceList AdvMonitorIo::list_debug_devices() {
  throw std::runtime_error("no HID enumeration offered by this bridge access");
}
std::shared_ptr<devices::DebugHidDevice> AdvMonitorIo::open_debug_device(const std::string&) {
  throw std::runtime_error("no HID enumeration offered by this bridge access");
}

// ---------------------------------------------------------------- construction

namespace {
double seconds_of(core::Clock::MonoTime t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}
}  // namespace

BridgeAdvertisementMonitor::BridgeAdvertisementMonitor(ConnectionPtr conn, std::string id, EventHandler handler,
                                                       SettingsCallback settings, RebootCallback reboot,
                                                       bool keepalive, Deps deps)
    : event_handler(std::move(handler)),
      recovery_reboot_cb(std::move(reboot)),
      other_collector(id, deps.other_policy, deps.clock),
      settings_callback(std::move(settings)),
      keepalive_enabled(keepalive),
      io_(deps.io ? std::move(deps.io) : make_default_adv_monitor_io()),
      clock_(deps.clock ? *deps.clock : core::system_clock()),
      console_(std::move(deps.console)),
      harvest_crash_(std::move(deps.harvest_crash)),
      stop_signal_(clock_),
      sleeper_(deps.sleeper) {
  if (&clock_ == &core::system_clock()) nap_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stream_gate_->self = this;
  set_device_id(std::move(id));
  if (conn) _v2_hid_device.store(conn->hid_device());
  connection.store(std::move(conn));
  const double now = wall();
  const double now_mono = mono();
  last_summary_time.store(now);
  last_publish_time.store(now);
  last_cache_time.store(now);
  last_successful_read.store(now);
  last_ad_receive_time.store(now);
  last_publish_mono_.store(now_mono);
  last_cache_mono_.store(now_mono);
  last_summary_mono_.store(now_mono);
  last_ad_receive_mono_.store(now_mono);
  last_successful_read_mono_.store(now_mono);
}

BridgeAdvertisementMonitor::~BridgeAdvertisementMonitor() {
  // The joins below need no bound of their own: once stopped, the threads end
  // within one bridge call, and every call they make has its own time-out (the
  // debug channel's mutex and exchange, the management calls, the reboot's
  // re-enumeration wait); naps wake on the flag and the ladder and the
  // candidate walk test it between calls. Neither thread takes threads_mu_
  // but by the try-lock of _ensure_maintenance_thread, which gives up once
  // stopped. Closing the device to cut a call short is not ours to do: the
  // connection belongs to the bridge service and outlives the monitor.
  stop_flag.store(true);
  stop_signal_.request_stop();
  wake_naps();
  {
    std::lock_guard lock(threads_mu_);
    if (thread_.joinable()) thread_.join();
    if (maintenance_thread_.joinable()) maintenance_thread_.join();
  }
  {
    // A stream packet in flight on another thread finishes before this.
    std::unique_lock lock(stream_gate_->mu);
    stream_gate_->self = nullptr;
  }
  std::vector<core::NamedThread> probes;
  {
    std::lock_guard lock(probes_mu_);
    probes.swap(probes_);
  }
  for (auto& t : probes)
    if (t.joinable()) t.join();
  if (nap_fd_ >= 0) ::close(nap_fd_);  // every thread that naps has ended
}

double BridgeAdvertisementMonitor::wall() const { return clock_.time(); }

void BridgeAdvertisementMonitor::mark_ad_received() {
  last_ad_receive_time.store(wall());
  last_ad_receive_mono_.store(mono());
}

void BridgeAdvertisementMonitor::mark_successful_read() {
  last_successful_read.store(wall());
  last_successful_read_mono_.store(mono());
}

std::vector<devices::AdvCacheEntry> BridgeAdvertisementMonitor::read_subscription(devices::AdvSubscription& sub) {
  std::lock_guard lock(sub_mu_);
  return sub.read();
}

void BridgeAdvertisementMonitor::close_subscription(const std::shared_ptr<devices::AdvSubscription>& sub) {
  if (!sub) return;
  std::lock_guard lock(sub_mu_);
  sub->close();
}
double BridgeAdvertisementMonitor::mono() const { return seconds_of(clock_.monotonic()); }

adv_monitor_log::Log BridgeAdvertisementMonitor::log() const { return {}; }

void BridgeAdvertisementMonitor::console(const std::string& line) const {
  if (console_) console_(line);
}

std::string BridgeAdvertisementMonitor::prefix() const { return "BLE ADV [" + device_id() + "]: "; }

std::string BridgeAdvertisementMonitor::fprefix() const {
  std::string out;
  for (const char c : prefix()) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// ---------------------------------------------------------------- views

std::vector<std::pair<std::string, BadgeCacheEntry>> BridgeAdvertisementMonitor::adv_cache_snapshot() const {
  std::lock_guard lock(mu_);
  return {adv_cache.begin(), adv_cache.end()};
}

std::int64_t BridgeAdvertisementMonitor::total_advertisements() const {
  std::lock_guard lock(mu_);
  return counters.total;
}

std::size_t BridgeAdvertisementMonitor::unique_devices() const {
  std::lock_guard lock(mu_);
  return counters.per_mac.size();
}

// ---------------------------------------------------------------- harvest floor

namespace {
// int() of a settings value: a number loses its fraction, a text must be a
// decimal integer; anything else (or out of range) gives none.
std::optional<std::int64_t> floor_value(const AdvJson& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return std::nullopt;
    s = s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> BridgeAdvertisementMonitor::_harvest_rssi_floor() {
  const double now = mono();
  if (_harvest_rssi_floor_cached_at != 0.0 && now - _harvest_rssi_floor_cached_at < _harvest_rssi_floor_ttl)
    return _harvest_rssi_floor_cached;
  _harvest_rssi_floor_cached_at = now;
  std::optional<std::int64_t> floor = _harvest_rssi_floor_default;
  if (settings_callback) {
    try {
      const std::optional<AdvJson> settings = settings_callback(std::nullopt);
      if (settings && settings->is_object() && !settings->empty()) {
        auto it = settings->find("harvest_rssi_floor");
        if (it != settings->end() && !it->is_null()) {
          if (auto v = floor_value(*it)) floor = *v;
        }
      }
    } catch (...) {
      // A failing settings source means no floor from it (nothing logged).
    }
  }
  _harvest_rssi_floor_cached = floor;
  return floor;
}

// ---------------------------------------------------------------- forced v2 rebuild

void BridgeAdvertisementMonitor::_force_v2_resubscribe(const std::string& reason) {
  std::lock_guard lock(_resubscribe_lock);
  _force_v2_resubscribe_locked(reason);
}

void BridgeAdvertisementMonitor::_force_v2_resubscribe_locked(const std::string& reason) {
  _consecutive_payload_misses.store(0);
  const std::int64_t count = ++_payload_miss_resubscribes;
  log().warning(prefix() + "forcing v2 client rebuild — " + reason + "; rebuild_count=" + std::to_string(count));
  if (auto sub = _v2_subscription.exchange(nullptr)) {
    try {
      close_subscription(sub);
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, "v2 subscription close failed during forced rebuild");
    }
  }
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  if (dev) {
    try {
      io_->close_client_for(*dev);
    } catch (const std::exception& e) {
      log().warning(prefix() + "forced rebuild — close_client_for failed: " + e.what());
    }
  }
  {
    std::lock_guard lock(mu_);
    mac_to_latest_info.clear();
    mac_to_identifier.clear();
    _mac_identity_probe.clear();
  }
  if (!dev) {
    log().error(prefix() + "forced rebuild — subscribe_adv failed: no HID device; will retry after next miss streak");
    return;
  }
  try {
    io_->adv_reset(*dev);
  } catch (const std::exception& e) {
    log().warning(prefix() + "forced rebuild — adv_reset failed: " + e.what());
  }
  try {
    std::shared_ptr<devices::AdvSubscription> sub = io_->subscribe_adv(*dev);
    _v2_subscription.store(std::move(sub));
    log().info(prefix() + "forced v2 client rebuild complete; adv subscription re-armed");
  } catch (const std::exception& e) {
    log().error(prefix() + "forced rebuild — subscribe_adv failed: " + e.what() +
                "; will retry after next miss streak");
  }
}

}  // namespace talvenor::bridge
