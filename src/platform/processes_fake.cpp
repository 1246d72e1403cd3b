#include "platform/processes_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvenor::platform {

namespace {

template <class List>
auto find_pid(List& list, int pid) {
  return std::find_if(list.begin(), list.end(), [pid](const ProcessInfo& p) { return p.pid == pid; });
}

}  // namespace

void FakeProcesses::put(const ProcessInfo& info) {
  std::lock_guard lock(mu_);
  auto it = find_pid(list_, info.pid);
  if (it != list_.end()) *it = info;
  else list_.push_back(info);
  std::erase(ended_, info.pid);
}

void FakeProcesses::remove(int pid) {
  std::lock_guard lock(mu_);
  auto it = find_pid(list_, pid);
  if (it != list_.end()) list_.erase(it);
}

void FakeProcesses::set_unavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

void FakeProcesses::fail_inspect(int pid, int error) {
  std::lock_guard lock(mu_);
  inspect_errors_[pid] = error;
}

void FakeProcesses::fail_kill(int pid, int error) {
  std::lock_guard lock(mu_);
  kill_errors_[pid] = error;
}

void FakeProcesses::end_before_inspect(int pid) {
  std::lock_guard lock(mu_);
  ended_.push_back(pid);
}

std::vector<int> FakeProcesses::killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

std::vector<int> FakeProcesses::inspected() const {
  std::lock_guard lock(mu_);
  return inspected_;
}

std::vector<int> FakeProcesses::pids() {
  std::lock_guard lock(mu_);
  if (unavailable_) throw ProcessesUnavailable("no process list", ENOENT);
  std::vector<int> result;
  for (const auto& p : list_) result.push_back(p.pid);
  return result;
}

std::optional<ProcessInfo> FakeProcesses::inspect(int pid) {
  std::lock_guard lock(mu_);
  inspected_.push_back(pid);
  if (auto e = inspect_errors_.find(pid); e != inspect_errors_.end()) {
    throw ProcessError("cannot inspect process " + std::to_string(pid) + ": " + std::strerror(e->second), e->second);
  }
  if (std::find(ended_.begin(), ended_.end(), pid) != ended_.end()) return std::nullopt;
  auto it = find_pid(list_, pid);
  if (it == list_.end()) return std::nullopt;
  return *it;
}

KillOutcome FakeProcesses::kill(int pid, std::string_view expected_name, FallbackNames fallback,
                                std::optional<std::uint64_t> expected_start_ticks) {
  std::lock_guard lock(mu_);
  auto it = find_pid(list_, pid);
  if (it == list_.end() || std::find(ended_.begin(), ended_.end(), pid) != ended_.end()) {
    return KillOutcome::Gone;
  }
  if (expected_start_ticks && it->start_ticks != *expected_start_ticks) return KillOutcome::Gone;
  if (it->name != expected_name) return KillOutcome::NameMismatch;
  if (it->name_is_fallback() && fallback == FallbackNames::Refuse) return KillOutcome::NameMismatch;
  if (auto e = kill_errors_.find(pid); e != kill_errors_.end()) {
    throw ProcessError("cannot kill process " + std::to_string(pid) + ": " + std::strerror(e->second), e->second);
  }
  killed_.push_back(pid);
  list_.erase(it);
  return KillOutcome::Killed;
}

}  // namespace talvenor::platform
