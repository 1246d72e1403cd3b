#include "platform/sessions_fake.h"

#include <cerrno>

namespace talvenor::platform::sessions {

void FakeSessionApi::set_console_session(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  console_ = session_id;
}

void FakeSessionApi::set_unreachable(bool unreachable) {
  std::lock_guard lock(mu_);
  unreachable_ = unreachable;
}

void FakeSessionApi::set_session(const SessionInfo& info) {
  std::lock_guard lock(mu_);
  sessions_[info.session_id] = info;
  failures_.erase(info.session_id);
  throwing_.erase(info.session_id);
}

void FakeSessionApi::fail_query(std::uint32_t session_id, int error) {
  std::lock_guard lock(mu_);
  failures_[session_id] = error;
}

void FakeSessionApi::throw_on_query(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  throwing_[session_id] = true;
}

void FakeSessionApi::remove_session(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  sessions_.erase(session_id);
}

int FakeSessionApi::console_calls() const {
  std::lock_guard lock(mu_);
  return console_calls_;
}

int FakeSessionApi::query_calls() const {
  std::lock_guard lock(mu_);
  return query_calls_;
}

std::uint32_t FakeSessionApi::active_console_session_id() {
  std::lock_guard lock(mu_);
  ++console_calls_;
  if (unreachable_) throw SessionApiError("fake session service unreachable");
  return console_;
}

SessionQuery FakeSessionApi::query_session(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  ++query_calls_;
  if (throwing_.count(session_id)) throw std::runtime_error("fake session layer broke");
  SessionQuery q;
  if (auto f = failures_.find(session_id); f != failures_.end()) {
    q.error = f->second;
    return q;
  }
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    q.error = ENOENT;
    return q;
  }
  q.info = it->second;
  return q;
}

void FakeSessionApi::set_lock_result(int error, bool apply) {
  std::lock_guard lock(mu_);
  lock_error_ = error;
  lock_applies_ = apply;
}

std::vector<std::uint32_t> FakeSessionApi::lock_requests() const {
  std::lock_guard lock(mu_);
  return lock_requests_;
}

int FakeSessionApi::lock_session(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  lock_requests_.push_back(session_id);
  if (lock_error_ != 0) return lock_error_;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return ENOENT;
  if (lock_applies_) it->second.session_flags = SESSION_FLAGS_LOCKED;
  return 0;
}

void FakeSessionApi::put_listed(const LogindSessionRecord& record) {
  std::lock_guard lock(mu_);
  for (auto& r : listed_) {
    if (r.id == record.id) {
      r = record;
      return;
    }
  }
  listed_.push_back(record);
}

void FakeSessionApi::remove_listed(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(listed_, [&](const LogindSessionRecord& r) { return r.id == id; });
}

void FakeSessionApi::fail_listing(int error) {
  std::lock_guard lock(mu_);
  list_error_ = error;
}

int FakeSessionApi::list_calls() const {
  std::lock_guard lock(mu_);
  return list_calls_;
}

void FakeSessionApi::set_disconnect_result(DisconnectResult result, bool unavailable) {
  std::lock_guard lock(mu_);
  disconnect_result_ = result;
  disconnect_unavailable_ = unavailable;
}

std::vector<std::pair<std::uint32_t, bool>> FakeSessionApi::disconnect_requests() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}

DisconnectResult FakeSessionApi::disconnect_session(std::uint32_t session_id, bool wait) {
  std::lock_guard lock(mu_);
  if (disconnect_unavailable_) throw SessionApiError("library or entry point not available");
  disconnects_.emplace_back(session_id, wait);
  return disconnect_result_;
}

SessionListing FakeSessionApi::list_sessions() {
  std::lock_guard lock(mu_);
  ++list_calls_;
  SessionListing out;
  out.error = list_error_;
  if (list_error_ == 0) out.sessions = listed_;
  return out;
}

}  // namespace talvenor::platform::sessions
