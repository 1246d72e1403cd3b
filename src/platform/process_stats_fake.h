// Scripted process figures for tests of the samplers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_stats.h"

namespace talvenor::platform {

class FakeProcessStats : public ProcessStats {
 public:
  struct Process {
    ProcessEntry entry;
    std::optional<ProcessMemory> memory;  // nullopt: memory() throws
    std::optional<double> created;        // asked when the entry has none; nullopt: throws
    std::optional<std::uint32_t> session;
    std::optional<std::vector<std::uint8_t>> gdi;
  };

  // Adds (or replaces in place) a process; new ones go to the end.
  void put(const Process& p);
  void remove(int pid);
  void set_available(bool available);
  // list() throws ProcessError with this text.
  void fail_listing(std::optional<std::string> text);

  // Pids whose figures were read through memory() or created_unix_s().
  std::vector<int> queried() const;

  bool available() override;
  std::vector<ProcessEntry> list(const std::function<bool(std::string_view image)>& wanted) override;
  ProcessMemory memory(int pid) override;
  double created_unix_s(int pid) override;
  std::optional<std::uint32_t> session_of(int pid) override;
  std::optional<std::vector<std::uint8_t>> gdi_table(int pid, std::size_t bytes) override;

 private:
  const Process* find(int pid) const;

  mutable std::mutex mu_;  // guards every field below
  std::vector<Process> list_;
  bool available_ = true;
  std::optional<std::string> listing_error_;
  std::vector<int> queried_;
};

class FakeDescriptorCensus : public DescriptorCensus {
 public:
  void set(std::vector<DescriptorEntry> entries);
  // own_descriptors() throws ProcessError.
  void fail(bool fail);
  std::vector<DescriptorEntry> own_descriptors() override;

 private:
  mutable std::mutex mu_;  // guards both fields
  std::vector<DescriptorEntry> entries_;
  bool fail_ = false;
};

}  // namespace talvenor::platform
