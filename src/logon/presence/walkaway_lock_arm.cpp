/*
 * Decides whether a security-key sign-in may be watched by the walk-away lock, and hosts the
 * process's single lock instance. arm takes the transaction id to a device path, an account, a
 * device kind and a provider, and hands the badge to the presence lock only after every check has
 * passed. Failed checks go through _refuse, which keeps counts and the latest refusal under small_
 * for snapshot. install builds and starts the instance, uninstall takes it out and stops it, and
 * the free functions in between read it without taking the install mutex.
 */
#include <algorithm>
#include <chrono>

#include "core/logging.h"
#include "core/pytext.h"
#include "logon/sessions/monitor_webauthn.h"
#include "logon/presence/walkaway_lock_watch.h"
#include "machine/console_session.h"

namespace talvenor::logon::walkaway_lock {

namespace {

namespace py = core::pytext;
namespace lg = core::logging;

lg::Logger& logger() {
  static auto& log = lg::get_logger("talvenor_durer.walkaway_lock");
  return log;
}

// A missing session id stays JSON null, so it cannot be mistaken for session 0.
Json session_json(std::optional<SessionId> sid) { return sid ? Json(*sid) : Json(nullptr); }

}  // namespace

void WalkAwayLock::_refuse(const std::string& reason, std::optional<SessionId> session_id, const std::string& tx,
                           const std::map<std::string, std::string>& extra) {
  std::string detail;
  {
    // small_ covers only the counters and the last record; it is released before the log line is
    // built and written.
    std::lock_guard guard(small_);
    ++refusals_[reason];
    Json record = {{"reason", reason}, {"session_id", session_json(session_id)}, {"transaction_id", tx}};
    // Extras sit beside the fixed keys, so a key named reason, session_id or transaction_id would
    // overwrite one of them.
    for (const auto& [name, value] : extra) record[name] = value;
    last_refusal_ = std::move(record);
  }
  for (const auto& [name, value] : extra) detail += " " + name + "=" + value;  // std::map: ascending names
  logger().info("walkaway: not watching session %s's security-key sign-in (tx=%s): %s%s",
                session_id ? py::PyValue(*session_id) : py::PyValue(nullptr), tx.empty() ? std::string("-") : tx,
                reason, detail);
}

// Sorts a serial into bridge or badge. None means not known yet, because enumeration failed, the
// device is not listed or its record is inconclusive; arm keeps asking until its deadline.
std::optional<std::string> WalkAwayLock::_kind(const std::string& serial_in) {
  const std::string serial = py::upper(serial_in);
  std::set<std::string> bridges;
  try {
    // Ids are converted to serial form so that they compare with the upper-cased serial.
    for (const std::string& id : o_.bridge_serials()) bridges.insert(cp_usb_badges::mac_to_serial(id));
  } catch (const std::exception&) {
    bridges.clear();  // counts as no bridges
  }
  // An adopted bridge is settled here, without enumerating USB devices.
  if (bridges.contains(serial)) return std::string(KIND_BRIDGE);
  cp_usb_badges::DeviceMap devices;
  try {
    devices = o_.enumerate_devices();
  } catch (const std::exception& e) {
    logger().debug("walkaway: USB enumeration failed: %s", e.what());
    return std::nullopt;
  }
  auto it = devices.find(serial);
  if (it == devices.end()) return std::nullopt;
  std::optional<bool> bridge = cp_usb_badges::looks_like_bridge(it->second);
  if (!bridge) return std::nullopt;
  return std::string(*bridge ? KIND_BRIDGE : KIND_BADGE);
}

// Runs the checks in order and returns the badge's MAC once the presence lock has accepted it. It
// can block in two polling waits, one for the device path and one for the device kind. None means
// either a recorded refusal or a stop during a wait, which is not recorded.
std::optional<std::string> WalkAwayLock::arm(std::optional<SessionId> session_id, const Json& auth_info,
                                             const Json& session_info) {
  std::string tx;
  // An absent or non-string id leaves tx empty, which is refused below as no_transaction.
  if (auth_info.is_object() && auth_info.contains("transaction_id") && auth_info["transaction_id"].is_string()) {
    tx = auth_info["transaction_id"].get<std::string>();
  }
  // Records the refusal; arming then gives up.
  auto refuse = [&](const std::string& reason, const std::map<std::string, std::string>& extra = {}) {
    _refuse(reason, session_id, tx, extra);
    return std::optional<std::string>();
  };
  if (lock_->action() == cp_presence_lock::ACTION_NONE) return refuse("off");
  if (!session_id) return refuse("no_session");
  if (tx.empty()) return refuse("no_transaction");
  // The local copy keeps the view alive through the waits below.
  const std::shared_ptr<SignInMonitorView> monitor = o_.webauthn_monitor;
  if (!monitor || !monitor->transaction_device_paths) return refuse("no_monitor");

  std::set<std::string> paths;
  const double device_deadline = now_s() + DEVICE_WAIT_SEC;
  for (;;) {
    paths = monitor->transaction_device_paths(tx);
    // The deadline is tested after the query, so the monitor is asked at least once and once more
    // after the last sleep.
    if (!paths.empty() || now_s() >= device_deadline) break;
    if (!o_.sleep(DEVICE_POLL_SEC)) return std::nullopt;  // stopping
  }
  if (paths.empty()) return refuse("no_device");
  // With two paths there is no telling which device served the sign-in, so neither is chosen.
  if (paths.size() > 1) return refuse("two_devices");
  const std::string path = *paths.begin();
  // A HID-layer path (/dev/hidrawN) names its device only through the tree.
  std::string device_text = path;
  if (!path.empty() && path.front() == '/') {
    std::optional<std::string> id;
    try {
      id = o_.hid_instance_id(path);
    } catch (const std::exception&) {
      id.reset();  // unresolvable counts as another device
    }
    // Lowered to match the lower-case marker. An unresolved id becomes empty text and is refused
    // as foreign_device.
    device_text = py::lower(id.value_or(std::string()));
  }
  if (device_text.find(TALVENOR_HID) == std::string::npos) return refuse("foreign_device");

  // A view without this callable gives a null user and no reason, which is refused as
  // account_unknown.
  auto [user, reason] = monitor->transaction_identity ? monitor->transaction_identity(tx)
                                                      : std::pair<Json, std::string>{nullptr, ""};
  if (user.is_null()) return refuse("account_" + (reason.empty() ? std::string("unknown") : reason));
  // A user without a string name yields an empty name, and the session check below decides on
  // that.
  const std::string name = user.is_object() && user.contains("name") && user["name"].is_string()
                               ? user["name"].get<std::string>()
                               : std::string();
  // The credential's account must match the session being armed; otherwise one user's key could
  // lock another user's session. A missing callable refuses too.
  if (!monitor->credential_names_session || !monitor->credential_names_session(name, session_info)) {
    return refuse("account_not_session", {{"credential", name}});
  }

  std::optional<std::string> serial;
  std::optional<std::string> kind;
  const double resolve_deadline = now_s() + RESOLVE_WAIT_SEC;
  for (;;) {
    serial = o_.device_serial(path);
    // A missing serial and an unclassified device both leave kind empty, so one loop retries both.
    // The tests after it tell them apart as device_unresolved and device_unknown.
    kind = serial && !serial->empty() ? _kind(*serial) : std::nullopt;
    if (kind || now_s() >= resolve_deadline) break;
    if (!o_.sleep(RESOLVE_POLL_SEC)) return std::nullopt;  // stopping
  }
  if (!serial || serial->empty()) return refuse("device_unresolved");
  if (kind == KIND_BRIDGE) return refuse("bridge");
  // An empty kind also compares unequal, so only a device positively classed as a badge goes on.
  if (kind != KIND_BADGE) return refuse("device_unknown");
  const std::optional<std::string> mac = cp_usb_badges::serial_to_mac(*serial);
  if (!mac || mac->empty()) return refuse("device_unresolved");

  std::string provider;
  try {
    provider = o_.provider_reader(*session_id);
  } catch (const std::exception&) {
    provider.clear();  // unreadable counts as none
  }
  // An unreadable or empty provider cannot match and is recorded as provider=none.
  if (provider != WINDOWS_FIDO_PROVIDER) {
    return refuse("provider", {{"provider", provider.empty() ? std::string("none") : provider}});
  }
  // The only step that hands the sign-in to the presence lock. It comes last, so a refused sign-in
  // leaves nothing there to undo.
  if (!lock_->note_session_logon(Json(*mac), session_id, Json(tx), cp_presence_lock::SOURCE_WINDOWS_FIDO)) {
    return refuse("lock_refused");
  }
  return mac;
}

// Stops standard exceptions that arm lets through, for example from the monitor calls or
// device_serial, and logs them. The result is dropped because arm has already recorded its
// refusals.
void WalkAwayLock::_arm_safely(std::optional<SessionId> session_id, const Json& auth_info, const Json& session_info) {
  try {
    (void)arm(session_id, auth_info, session_info);
  } catch (const std::exception&) {
    logger().log_exception(lg::ERROR, "walkaway: arm failed");
  }
}

std::map<std::string, std::int64_t> WalkAwayLock::refusals() const {
  std::lock_guard guard(small_);
  return refusals_;
}

Json WalkAwayLock::last_refusal() const {
  std::lock_guard guard(small_);
  return last_refusal_;
}

Json WalkAwayLock::snapshot() {
  // Taken before small_ is locked, so small_ is not held during the call. The refusal fields are
  // therefore read slightly later than the rest.
  Json snap = lock_->snapshot();
  std::lock_guard guard(small_);
  Json counts = Json::object();
  for (const auto& [reason, n] : refusals_) counts[reason] = n;
  snap["refusals"] = std::move(counts);
  snap["last_refusal"] = last_refusal_;
  return snap;
}

// The callables hold a weak pointer, so the view does not keep the monitor alive. Once the monitor
// is gone they report no paths and no user, which arm turns into refusals.
std::shared_ptr<SignInMonitorView> monitor_view(std::weak_ptr<monitor_webauthn::WebAuthNMonitor> monitor) {
  auto view = std::make_shared<SignInMonitorView>();
  view->transaction_device_paths = [monitor](const std::string& tx) {
    auto m = monitor.lock();
    return m ? m->transaction_device_paths(tx) : std::set<std::string>{};
  };
  view->transaction_identity = [monitor](const std::string& tx) {
    auto m = monitor.lock();
    if (!m) return std::pair<Json, std::string>{nullptr, ""};
    auto [user, reason] = m->transaction_identity(tx);
    return std::pair<Json, std::string>{user ? *user : Json(nullptr), reason};
  };
  view->credential_names_session = [](const std::string& name, const Json& session_info) {
    return monitor_webauthn::credential_names_session(name, session_info);
  };
  return view;
}

// Collects the device_id of each bridge entry and skips entries without a usable one. A non-string
// id is kept as its JSON text, so 17 becomes "17".
std::set<std::string> adopted_bridge_ids(const Json& connected_bridges) {
  std::set<std::string> ids;
  if (!connected_bridges.is_object()) return ids;
  for (const auto& [key, entry] : connected_bridges.items()) {
    if (!entry.is_object() || !entry.contains("info") || !entry["info"].is_object()) continue;
    const Json& info = entry["info"];
    if (!info.contains("device_id") || info["device_id"].is_null()) continue;
    std::string id = info["device_id"].is_string() ? info["device_id"].get<std::string>() : info["device_id"].dump();
    if (!id.empty()) ids.insert(std::move(id));
  }
  return ids;
}

// ---- the process's one walk-away lock ------------------------------------------------

namespace {
std::mutex host_lock;                                // serialises install and uninstall
std::atomic<std::shared_ptr<WalkAwayLock>> host;     // read without host_lock
}  // namespace

// While a lock is installed, a further call returns it and ignores the new inputs.
std::shared_ptr<WalkAwayLock> install(InstallInputs inputs) {
  std::lock_guard guard(host_lock);
  if (std::shared_ptr<WalkAwayLock> running = host.load()) return running;
  WalkAwayOptions o;
  // The callback is kept and run on each query, so bridges adopted after install are seen.
  o.bridge_serials = [connected = inputs.connected_bridges] {
    return connected ? adopted_bridge_ids(connected()) : std::set<std::string>{};
  };
  o.webauthn_monitor = inputs.webauthn_monitor;
  o.store = std::make_shared<cp_presence_lock::PresenceLockStore>(default_store_path());
  o.logon_time = [](SessionId sid) -> std::optional<std::int64_t> {
    // Without the range check the cast would wrap: -1 would ask about session 4294967295.
    if (sid < 0 || sid > static_cast<SessionId>(UINT32_MAX)) return std::nullopt;
    return machine::session_logon_time(static_cast<std::uint32_t>(sid));
  };
  std::shared_ptr<WalkAwayLock> lock = WalkAwayLock::create(std::move(o));
  lock->start();
  // Published only after start returns, so readers never see an unstarted lock, and a throwing
  // start leaves none installed.
  host.store(lock);
  return lock;
}

void uninstall() {
  std::shared_ptr<WalkAwayLock> lock;
  {
    std::lock_guard guard(host_lock);
    // Taken out under the mutex but stopped after its release, so a slow stop does not hold up
    // install.
    lock = host.exchange(nullptr);
  }
  if (lock) lock->stop();
}

bool note_session_fido_logon(const Json& session_id, const Json& auth_info, const Json& session_info) {
  // The loaded pointer keeps the lock alive for this call even if uninstall runs meanwhile.
  const std::shared_ptr<WalkAwayLock> lock = host.load();
  return lock ? lock->note_session_fido_logon(session_id, auth_info, session_info) : false;
}

Json snapshot() {
  const std::shared_ptr<WalkAwayLock> lock = host.load();
  return lock ? lock->snapshot() : Json(nullptr);
}

}  // namespace talvenor::logon::walkaway_lock
