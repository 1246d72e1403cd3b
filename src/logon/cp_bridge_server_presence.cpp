// The server's ties to the presence lock: the lock and session sink it is
// given, the hand-off of sign-in results, its tick, its debug view, and
// stopping its reader watcher.
#include "logon/cp_bridge_server.h"
#include "logon/cp_bridge_server_internal.h"
#include "logon/cp_bridge_server_log.h"
#include "logon/cp_event_trace.h"
#include "logon/cp_presence_lock.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;
}  // namespace

void CpBridgeServer::set_presence_lock(std::shared_ptr<cp_presence_lock::PresenceLock> lock,
                                       std::optional<std::uint64_t> session_sink) {
  std::lock_guard guard(presence_lock_mu_);
  _presence_lock = std::move(lock);
  _session_sink = session_sink;
}

std::shared_ptr<cp_presence_lock::PresenceLock> CpBridgeServer::attached_presence_lock() const {
  std::lock_guard guard(presence_lock_mu_);
  return _presence_lock;
}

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
    if (sink) {
      try {
        cp_presence_lock::clear_session_sink(*sink);
      } catch (...) {
        logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: presence lock session sink not removed");
      }
    }
  }
}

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
  if (cp_event_trace::level() < cp_event_trace::TRACE_LEVEL && snap.is_object()) snap.erase("mac");
  return snap;
}

}  // namespace talvenor::logon
