// Call-record dump requests: the console asks every live provider for its
// record of the logon interface's calls, and the replies to requests this
// server sent pass the telemetry budget. A small insertion-ordered table of
// pending request ids bounds that: only ids sent, only for 30 s, only as many
// replies as sessions asked, at most 32 ids.
#include <algorithm>

#include "core/json.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;

}  // namespace

int CpBridgeServer::request_cp_dump(const Json& request_id, const Json& reason) {
  const auto payload = cp_dump_request_payload(request_id, reason);
  if (!payload) {
    logger().info("cp_pipe: CP_DUMP_REQUEST refused, request_id is not 64 characters of [A-Za-z0-9_.:-]");
    return 0;
  }
  const std::string rid = (*payload)["request_id"].get<std::string>();
  std::vector<SessionPtr> targets;
  for (const auto& s : sessions()) {
    if (s->handshaken() && !s->dead()) targets.push_back(s);
  }
  if (targets.empty()) {
    logger().info("cp_pipe: CP_DUMP_REQUEST %s - no logon screen is connected", rid);
    return 0;
  }
  // Registered before the first write: a provider may answer before the last
  // session has been written to.
  _note_dump_request(rid, static_cast<std::int64_t>(targets.size()));
  int asked = 0;
  for (const auto& s : targets) {
    try {
      if (s->send_greeted(MSG_CP_DUMP_REQUEST, *payload)) ++asked;
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: CP_DUMP_REQUEST not written to %s", s->tag);
    }
  }
  if (asked == 0) _forget_dump_request(rid);
  logger().info("cp_pipe: CP_DUMP_REQUEST %s sent to %d session(s)", rid, asked);
  return asked;
}

void CpBridgeServer::_note_dump_request(const std::string& rid, std::int64_t replies) {
  const double now = mono();
  std::lock_guard lock(_dump_lock);
  _prune_dump_requests_locked(now);
  std::erase_if(_dump_pending, [&](const auto& e) { return e.first == rid; });
  _dump_pending.emplace_back(rid, DumpPending{now, replies});
  while (_dump_pending.size() > CP_DUMP_PENDING_MAX) _dump_pending.erase(_dump_pending.begin());
}

void CpBridgeServer::_forget_dump_request(const std::string& rid) {
  std::lock_guard lock(_dump_lock);
  std::erase_if(_dump_pending, [&](const auto& e) { return e.first == rid; });
}

void CpBridgeServer::_prune_dump_requests_locked(double now) {
  std::erase_if(_dump_pending, [&](const auto& e) {
    const double age = now - e.second.created;
    return age < 0.0 || age > CP_DUMP_REQUEST_TTL_SEC;
  });
}

bool CpBridgeServer::_dump_reply_allowed(const Json& obj) {
  const Json& data = member_or_null(obj, "data");
  if (!data.is_object()) return false;
  const Json& rid = member_or_null(data, "request_id");
  if (!non_empty_text(rid)) return false;
  const std::string& id = rid.get_ref<const std::string&>();
  const double now = mono();
  std::lock_guard lock(_dump_lock);
  _prune_dump_requests_locked(now);
  const auto it = std::find_if(_dump_pending.begin(), _dump_pending.end(), [&](const auto& e) { return e.first == id; });
  if (it == _dump_pending.end()) return false;
  if (--it->second.replies_left <= 0) _dump_pending.erase(it);
  return true;
}

std::vector<std::string> CpBridgeServer::pending_dump_requests() const {
  std::lock_guard lock(_dump_lock);
  std::vector<std::string> out;
  for (const auto& e : _dump_pending) out.push_back(e.first);
  return out;
}

}  // namespace talvenor::logon
