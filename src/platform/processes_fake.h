// Scripted processes for tests of process users.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/processes.h"

namespace talvenor::platform {

class FakeProcesses : public Processes {
 public:
  // Adds (or replaces in place) a process; new ones go to the end of the list.
  void put(const ProcessInfo& info);
  // Ends a process: it leaves the list and inspect() answers nullopt.
  void remove(int pid);
  // pids() throws ProcessesUnavailable.
  void set_unavailable(bool unavailable);
  // inspect(pid) throws ProcessError with `error`.
  void fail_inspect(int pid, int error);
  // kill(pid) throws ProcessError with `error` (e.g. EPERM) instead of killing.
  void fail_kill(int pid, int error);
  // A process that stays listed but has ended by the time it is inspected.
  void end_before_inspect(int pid);

  // Pids that received SIGKILL, in order (a killed process is removed).
  std::vector<int> killed() const;
  // Pids passed to inspect(), in order.
  std::vector<int> inspected() const;

  std::vector<int> pids() override;
  std::optional<ProcessInfo> inspect(int pid) override;
  KillOutcome kill(int pid, std::string_view expected_name, FallbackNames fallback,
                   std::optional<std::uint64_t> expected_start_ticks = std::nullopt) override;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::vector<ProcessInfo> list_;
  std::map<int, int> inspect_errors_;
  std::map<int, int> kill_errors_;
  std::vector<int> ended_;
  std::vector<int> killed_;
  std::vector<int> inspected_;
  bool unavailable_ = false;
};

}  // namespace talvenor::platform
