// The server's ties to the presence lock: the lock and session sink it is
// given, the hand-off of sign-in results, its tick, its debug view, and
// stopping its reader watcher.
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "logon/presence/cp_usb_badges.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;
}  // namespace

// Connects the pipe server to a presence lock: it builds the lock's inputs, passes sign-ins to it,
// ticks it and stops it. attach_presence_lock does the wiring, and until a lock is set, arming,
// ticking and stopping do nothing. The callbacks given to the lock reach the server through
// presence_handle_ instead of a raw pointer, since they can outlive it. presence_lock_mu_ guards
// the lock pointer, the sink token and the provider reader; methods copy these out and release the
// mutex before calling them. When USB badges are watched, their presence is merged into what the
// bridge reports.
void CpBridgeServer::set_presence_lock(std::shared_ptr<cp_presence_lock::PresenceLock> lock,
                                       std::optional<std::uint64_t> session_sink) {
  std::lock_guard guard(presence_lock_mu_);
  _presence_lock = std::move(lock);
  _session_sink = session_sink;
}

// Returns a shared copy, so the lock stays alive for the caller even if another thread replaces it
// meanwhile; null when none is set.
std::shared_ptr<cp_presence_lock::PresenceLock> CpBridgeServer::attached_presence_lock() const {
  std::lock_guard guard(presence_lock_mu_);
  return _presence_lock;
}

// ---- attachment -------------------------------------------------------------------------

namespace {

// The type test has to come first: get_ref throws on a value that is not a string, and _armed_mac
// gives null when nothing is armed.
bool non_empty_mac(const Json& mac) { return mac.is_string() && !mac.get_ref<const std::string&>().empty(); }

}  // namespace

// Fills in whatever the caller left empty, then moves the pieces into the lock's inputs. The order
// matters: the default locker is built from the console, so the console must be settled first, and
// the USB wrapping must come before the plain reader fallback.
void CpBridgeServer::attach_presence_lock(PresenceAttach a) {
  if (!a.console) a.console = [] { return machine::console_state(); };
  if (!a.locker) {
    auto lock_console = cp_presence_lock::make_console_locker(a.console);
    a.locker = [lock_console](std::int64_t sid) { return lock_console(sid); };
  }
  // The connected view is wrapped even if the caller gave none, as the wrapper copes with an empty
  // function. A reader watcher supplied by the caller is kept as it is.
  if (const auto usb = usb_badge_watcher()) {
    a.connected = _usb_aware_connected(std::move(a.connected), usb);
    if (!a.reader_watcher) a.reader_watcher = _usb_aware_reader_watcher(usb, a.bridge_id);
  }
  if (!a.reader_watcher) {
    a.reader_watcher = [bridge_id = a.bridge_id](cp_presence_lock::ReaderChange on_change) {
      return std::unique_ptr<cp_presence_lock::ReaderWatch>(
          std::make_unique<cp_presence_lock::SCardReaderWatcher>(std::move(on_change), std::nullopt, bridge_id));
    };
  }
  cp_presence_lock::PresenceLockInputs in;
  const auto h = presence_handle_;
  // Reads the roster's configuration anew on each call, so a changed badge_absent_action is seen
  // without attaching again.
  in.config = [h]() -> std::optional<Json> {
    return h->call(
        [](CpBridgeServer& s) { return std::optional<Json>(Json(s.roster_->config()->badge_absent_action)); });
  };
  in.connected = std::move(a.connected);
  in.reader_watcher = std::move(a.reader_watcher);
  in.console = std::move(a.console);
  in.locker = std::move(a.locker);
  in.emit = [h](const std::string& kind, const Json& data) {
    h->call([&](CpBridgeServer& s) { s._emit(kind, 1, nullptr, nullptr, data); });
  };
  in.clock = a.clock;
  in.run_async = std::move(a.run_async);
  in.store = std::move(a.store);
  in.logon_time = std::move(a.logon_time);
  // Copies the reader under the mutex and calls it after release, so a slow lookup does not hold
  // up other users of the lock pointer. Without a reader the provider name is empty and is looked
  // up like any other.
  in.signed_in_by_us = [h](cp_presence_lock::SessionId sid) -> std::optional<bool> {
    return h->call([&](CpBridgeServer& s) -> std::optional<bool> {
      std::function<std::string(const Json&)> reader;
      {
        std::lock_guard guard(s.presence_lock_mu_);
        reader = s._provider_reader;
      }
      const std::string provider = reader ? reader(Json(sid)) : std::string();
      const auto& ours = cp_smartcard_logon::OUR_PROVIDERS;
      return std::find(ours.begin(), ours.end(), provider) != ours.end();
    });
  };
  // Answers from the address stored when the reader watcher was made, not from what is plugged in
  // now. A badge that signed in on USB therefore still counts as USB after it is unplugged.
  in.transport = [h](const std::string& mac) -> std::optional<std::string> {
    return h->call([&](CpBridgeServer& s) -> std::optional<std::string> {
      const auto watched = s.usb_watch_mac();
      return std::string(!mac.empty() && watched && *watched == mac ? cp_presence_lock::VIA_USB
                                                                    : cp_presence_lock::VIA_BRIDGE);
    });
  };
  auto lock = cp_presence_lock::PresenceLock::create(std::move(in));
  {
    // Set before the session sink is registered, because a session reported through the sink makes
    // _arm_presence_lock_from_session read this field.
    std::lock_guard guard(presence_lock_mu_);
    _provider_reader = a.provider_reader ? std::move(a.provider_reader)
                                         : std::function<std::string(const Json&)>([](const Json& sid) {
                                             return cp_smartcard_logon::last_logged_on_provider(sid);
                                           });
  }
  // The token is stored next to the lock so that stop_presence_lock can remove this sink again.
  // The lock is passed as a copy here, since the next statement moves it.
  const std::uint64_t token = cp_presence_lock::set_session_sink(
      [h](const Json& mac, const Json& session_id, const Json& corr, const std::string& method) {
        return h->call(
            [&](CpBridgeServer& s) { return s._arm_presence_lock_from_session(mac, session_id, corr, method); });
      },
      lock);
  set_presence_lock(std::move(lock), token);
}

Json CpBridgeServer::_armed_mac() const {
  const auto lock = attached_presence_lock();
  if (!lock) return nullptr;
  const auto mac = lock->mac();
  return mac ? Json(*mac) : Json(nullptr);
}

// Empty until the reader watcher factory has found the armed badge on USB, and empty again once it
// makes a watcher for a badge that is not.
std::optional<std::string> CpBridgeServer::usb_watch_mac() const {
  std::lock_guard guard(usb_watch_mu_);
  return _usb_watch_mac;
}

// Merges the bridge's view with the USB badges and keeps "no answer" (nullopt) apart from "nothing
// connected" (an empty object). Say badge M is armed and the bridge gives no answer: with M on USB
// the result is {M: SLOT_0}; with M unplugged after a USB sign-in it is {}; with M never watched
// on USB it is nullopt.
std::function<std::optional<Json>()> CpBridgeServer::_usb_aware_connected(
    std::function<std::optional<Json>()> connected, std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb) {
  return [h = presence_handle_, connected = std::move(connected), usb = std::move(usb)]() -> std::optional<Json> {
    return h->call([&](CpBridgeServer& s) -> std::optional<Json> {
      std::optional<Json> bridge = connected ? connected() : std::nullopt;
      const std::set<std::string> on_usb = usb->macs();
      if (!bridge || !bridge->is_object()) {
        const Json armed = s._armed_mac();
        if (non_empty_mac(armed)) {
          const std::string& mac = armed.get_ref<const std::string&>();
          if (on_usb.contains(mac)) return Json{{mac, cp_presence_lock::SLOT_0}};
          const auto watched = s.usb_watch_mac();
          if (watched && *watched == mac) return Json::object();  // signed in on USB, now unplugged
        }
        return std::nullopt;
      }
      Json view = *bridge;
      // A badge that both sides report ends up with SLOT_0, as the USB entry overwrites the
      // bridge's.
      for (const auto& mac : on_usb) view[mac] = cp_presence_lock::SLOT_0;
      return view;
    });
  };
}

// The choice between USB and reader is made each time the lock asks for a watcher, from the badge
// armed at that moment, so the badge must be armed before the factory runs.
cp_presence_lock::ReaderWatcherFactory CpBridgeServer::_usb_aware_reader_watcher(
    std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb, cp_presence_lock::BridgeId bridge_id) {
  return [h = presence_handle_, usb = std::move(usb), bridge_id = std::move(bridge_id)](
             cp_presence_lock::ReaderChange on_change) -> std::unique_ptr<cp_presence_lock::ReaderWatch> {
    auto made = h->call([&](CpBridgeServer& s) -> std::unique_ptr<cp_presence_lock::ReaderWatch> {
      const Json armed = s._armed_mac();
      std::optional<std::string> watch;
      if (non_empty_mac(armed) && usb->has(armed.get_ref<const std::string&>())) watch = armed.get<std::string>();
      {
        // Stored even when empty, which clears the address left by an earlier USB sign-in;
        // otherwise the transport and connected callbacks would go on treating that badge as
        // watched on USB.
        std::lock_guard guard(s.usb_watch_mu_);
        s._usb_watch_mac = watch;
      }
      if (watch) {
        logger().info("presence_lock: %s signed in on USB -- watching its USB presence, no reader", *watch);
        return std::make_unique<cp_usb_badges::NoReaderWatch>();
      }
      auto filtered = s._usb_filtered(usb, std::move(on_change));
      return std::make_unique<cp_presence_lock::SCardReaderWatcher>(std::move(filtered), std::nullopt, bridge_id);
    });
    // A server that is gone watches nothing.
    return made ? std::move(made) : std::make_unique<cp_usb_badges::NoReaderWatch>();
  };
}

// Wraps the reader's callback so that a removal reported by the bridge is not taken for the badge
// leaving while it is plugged in by USB. USB state is checked at each change, so the same reason
// passes through unaltered once the badge is unplugged.
cp_presence_lock::ReaderChange CpBridgeServer::_usb_filtered(std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb,
                                                             cp_presence_lock::ReaderChange on_change) {
  return [h = presence_handle_, usb = std::move(usb), on_change = std::move(on_change)](
             const std::optional<std::string>& reason) {
    h->call([&](CpBridgeServer& s) {
      const Json armed = s._armed_mac();
      if (reason && !reason->empty() && non_empty_mac(armed) && usb->has(armed.get_ref<const std::string&>())) {
        logger().info("presence_lock: %s is plugged in by USB -- the bridge reader's '%s' is not its removal",
                      armed.get<std::string>(), *reason);
        // The change is still delivered, only without its reason, so the lock hears that something
        // happened at the reader.
        on_change(std::nullopt);
        return;
      }
      on_change(reason);
    });
  };
}

// Arms the lock for a session only if its logon provider is listed in OUR_PROVIDERS. Returns false
// without a lock or with another provider, and otherwise whatever note_session_logon answers.
bool CpBridgeServer::_arm_presence_lock_from_session(const Json& mac, const Json& session_id, const Json& corr,
                                                     const std::string& method) {
  const auto lock = attached_presence_lock();
  if (!lock) return false;
  std::function<std::string(const Json&)> reader;
  {
    std::lock_guard guard(presence_lock_mu_);
    reader = _provider_reader;
  }
  std::string provider;
  try {
    if (reader) provider = reader(session_id);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: provider read failed");
    // A failed read counts as an empty name, so it goes through the same provider test below and
    // is logged as "nothing" if refused.
    provider.clear();
  }
  const auto& ours = cp_smartcard_logon::OUR_PROVIDERS;
  if (std::find(ours.begin(), ours.end(), provider) == ours.end()) {
    logger().info(
        "presence_lock: session %s was a %s badge sign-in, but Windows names %s as its logon provider -- not arming",
        session_id, method, provider.empty() ? std::string("nothing") : provider);
    return false;
  }
  // A session id that is not an integer leaves sid empty; the logon is still passed on, and the
  // lock decides what to do with it.
  std::optional<cp_presence_lock::SessionId> sid;
  if (session_id.is_number_integer()) sid = session_id.get<std::int64_t>();
  return lock->note_session_logon(mac, sid, corr);
}

// Arms from a sign-in result received over the pipe, without the provider test used for sessions.
// Missing or non-object data gives a null ntstatus, and a failure is logged here instead of
// reaching the caller.
void CpBridgeServer::_arm_presence_lock(const Json& payload) {
  const auto lock = attached_presence_lock();
  if (!lock) return;
  try {
    const Json mac = resolve_mac(member_or_null(payload, "hint_id"));
    const Json& data = member_or_null(payload, "data");
    lock->note_logon(mac, data.is_object() ? member_or_null(data, "ntstatus") : Json(nullptr),
                     member_or_null(payload, "corr"));
  } catch (...) {
    logger().exception("cp_pipe: presence lock arm failed");
  }
}

// Works on copies and leaves the stored pointer in place, so the debug view still answers after a
// stop.
void CpBridgeServer::stop_presence_lock() {
  std::shared_ptr<cp_presence_lock::PresenceLock> lock;
  std::optional<std::uint64_t> sink;
  {
    std::lock_guard guard(presence_lock_mu_);
    lock = _presence_lock;
    sink = _session_sink;
  }
  if (lock) {
    // The reader watcher stops with the server, so a stopped server neither
    // locks nor disconnects a session; the saved watch stays for the next one.
    try {
      lock->stop();
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: presence lock watcher not stopped");
    }
    // Has its own try block, so the sink is removed even when stopping the lock threw.
    if (sink) {
      try {
        cp_presence_lock::clear_session_sink(*sink);
      } catch (...) {
        logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: presence lock session sink not removed");
      }
    }
  }
}

// An exception ends this tick only; the lock stays attached for the next one.
void CpBridgeServer::_tick_presence_lock() {
  const auto lock = attached_presence_lock();
  if (!lock) return;
  try {
    lock->tick();
  } catch (...) {
    logger().exception("cp_pipe: presence lock tick failed");
  }
}

Json CpBridgeServer::_debug_presence_lock() const {
  const auto lock = attached_presence_lock();
  if (!lock) return nullptr;
  Json snap = lock->snapshot();  // the badge address only at the trace level
  // Erases from the local snapshot, not from the lock's own state; a snapshot that is not an
  // object is returned as it is.
  if (cp_event_trace::level() < cp_event_trace::TRACE_LEVEL && snap.is_object()) snap.erase("mac");
  return snap;
}

}  // namespace talvenor::logon
