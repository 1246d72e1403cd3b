// Scripted sessions for tests of session users.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sessions.h"

namespace talvenor::platform::sessions {

class FakeSessionApi : public SessionApi {
 public:
  // The console session (NO_CONSOLE_SESSION by default).
  void set_console_session(std::uint32_t session_id);
  // Makes active_console_session_id() throw SessionApiError.
  void set_unreachable(bool unreachable);
  // The record a query of `info.session_id` returns.
  void set_session(const SessionInfo& info);
  // A query of this session fails with `error`.
  void fail_query(std::uint32_t session_id, int error);
  // A query of this session throws std::runtime_error (a broken layer).
  void throw_on_query(std::uint32_t session_id);
  void remove_session(std::uint32_t session_id);

  // lock_session answers `error` (0: taken); with `apply`, a taken request
  // marks the session locked at once, as a screen locker would.
  void set_lock_result(int error, bool apply = true);
  // Session ids lock_session was asked for, in order.
  std::vector<std::uint32_t> lock_requests() const;

  // disconnect_session answers `result`; with `unavailable` it throws
  // SessionApiError "library or entry point not available" instead.
  void set_disconnect_result(DisconnectResult result, bool unavailable = false);
  // (session id, wait) of every disconnect_session call, in order.
  std::vector<std::pair<std::uint32_t, bool>> disconnect_requests() const;

  // The logind list: records in list order (a record with the same id is
  // replaced in place); `error` fails every listing with that code.
  void put_listed(const LogindSessionRecord& record);
  void remove_listed(const std::string& id);
  void fail_listing(int error);
  int list_calls() const;

  int console_calls() const;
  int query_calls() const;

  std::uint32_t active_console_session_id() override;
  // An unknown session fails with ENOENT (2).
  SessionQuery query_session(std::uint32_t session_id) override;
  int lock_session(std::uint32_t session_id) override;
  SessionListing list_sessions() override;
  DisconnectResult disconnect_session(std::uint32_t session_id, bool wait) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::uint32_t console_ = NO_CONSOLE_SESSION;
  bool unreachable_ = false;
  std::map<std::uint32_t, SessionInfo> sessions_;
  std::map<std::uint32_t, int> failures_;
  std::map<std::uint32_t, bool> throwing_;
  int lock_error_ = 0;
  bool lock_applies_ = true;
  std::vector<std::uint32_t> lock_requests_;
  std::vector<LogindSessionRecord> listed_;
  int list_error_ = 0;
  DisconnectResult disconnect_result_{true, 0};
  bool disconnect_unavailable_ = false;
  std::vector<std::pair<std::uint32_t, bool>> disconnects_;
  int list_calls_ = 0;
  int console_calls_ = 0;
  int query_calls_ = 0;
};

}  // namespace talvenor::platform::sessions
