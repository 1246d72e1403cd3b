// Resource figures of running processes: start time, handle and thread
// counts, memory, session. The logon-screen sampler reads them for the few
// processes whose image name it wants; everything else is never opened.
//
// On Linux the figures come from /proc: handles are the entries of fd/,
// threads the `Threads:` line, the working set `VmRSS`, private memory
// `RssAnon` + `VmSwap`, the start time the boot time plus the start ticks, and
// the session logind's session of the process. There is no GDI handle table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

namespace talvenor::platform {

// One process of a listing; every figure may be missing.
struct ProcessEntry {
  std::optional<int> pid;
  std::optional<std::string> image;           // executable file name, no path
  std::optional<double> created_unix_s;       // wall-clock seconds
  std::optional<std::int64_t> handles;
  std::optional<std::int64_t> threads;
};

struct ProcessMemory {
  std::optional<std::uint64_t> private_bytes;  // missing where the system gives none
  std::uint64_t working_set_bytes = 0;
};

class ProcessStats {
 public:
  virtual ~ProcessStats() = default;

  // False when processes cannot be listed on this machine at all.
  virtual bool available() = 0;
  // Every running process whose image name `wanted` accepts, with its five
  // figures; the others are only named. Throws ProcessError on failure.
  virtual std::vector<ProcessEntry> list(const std::function<bool(std::string_view image)>& wanted) = 0;
  // Memory counters of one process; throws ProcessError when they cannot be
  // read (the process ended, or refuses).
  virtual ProcessMemory memory(int pid) = 0;
  // Start time in wall-clock seconds; throws ProcessError when unreadable.
  virtual double created_unix_s(int pid) = 0;
  // The process's session number, or nullopt.
  virtual std::optional<std::uint32_t> session_of(int pid) = 0;
  // The process's GDI handle table (the given number of bytes from its start)
  // or nullopt when there is none to read.
  virtual std::optional<std::vector<std::uint8_t>> gdi_table(int pid, std::size_t bytes) = 0;
};

// The machine's processes through /proc (and logind for sessions).
class ProcProcessStats final : public ProcessStats {
 public:
  explicit ProcProcessStats(std::string proc_root = "/proc");
  bool available() override;
  std::vector<ProcessEntry> list(const std::function<bool(std::string_view image)>& wanted) override;
  ProcessMemory memory(int pid) override;
  double created_unix_s(int pid) override;
  std::optional<std::uint32_t> session_of(int pid) override;
  std::optional<std::vector<std::uint8_t>> gdi_table(int pid, std::size_t bytes) override;

 private:
  std::optional<double> boot_time_s();
  std::optional<ProcessEntry> entry(int pid, const std::function<bool(std::string_view)>& wanted);

  std::string proc_root_;
  ProcProcesses names_;
};

std::shared_ptr<ProcessStats> system_process_stats();

// ---- the own process's descriptors

// One open descriptor: its number, the text of its /proc link and the file
// mode of what it refers to (none when that cannot be read).
struct DescriptorEntry {
  int fd = -1;
  std::string link;
  std::optional<std::uint32_t> mode;
};

// The kind of a descriptor: "socket", "pipe", "eventfd", "eventpoll",
// "timerfd", "signalfd", "inotify", "pidfd", "memfd", "device", "directory",
// "file", or the name of any other anonymous inode ("io_uring").
std::string descriptor_kind(std::string_view link, std::optional<std::uint32_t> mode);

class DescriptorCensus {
 public:
  virtual ~DescriptorCensus() = default;
  // The process's open descriptors in listing order; throws ProcessError when
  // they cannot be listed.
  virtual std::vector<DescriptorEntry> own_descriptors() = 0;
};

// /proc/self/fd (the listing's own descriptor left out).
class ProcDescriptorCensus final : public DescriptorCensus {
 public:
  std::vector<DescriptorEntry> own_descriptors() override;
};

// ---- system-wide processor use

// The machine's processor utilisation between two calls, from the aggregate
// "cpu" line of /proc/stat: busy is everything but idle and iowait, guest
// time is left out of the total (user and nice hold it already).
class CpuUsage {
 public:
  explicit CpuUsage(std::string proc_root = "/proc");
  // Percent since the previous call, one decimal, 0.0 to 100.0; 0.0 on the
  // first call and when no time passed. Thread-safe. Throws ProcessError
  // when /proc/stat cannot be read or has no aggregate line.
  double percent();

 private:
  std::string proc_root_;
  std::mutex mu_;  // guards last_
  std::optional<std::vector<std::uint64_t>> last_;
};

// The process-wide CpuUsage over /proc.
double system_cpu_percent();

// Pure pieces of the /proc reading, for tests.
struct ProcStatus {
  std::optional<std::int64_t> threads;
  std::optional<std::uint64_t> vm_rss_kb;
  std::optional<std::uint64_t> rss_anon_kb;
  std::optional<std::uint64_t> vm_swap_kb;
};
// The lines of /proc/<pid>/status that the figures need; other lines and
// malformed values are skipped.
ProcStatus parse_proc_status(std::string_view text);
// The `btime` line of /proc/stat, seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat_text);
// The numbers of the aggregate "cpu " line of /proc/stat, in order (user,
// nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice; older
// kernels give fewer); none without such a line or with fewer than four.
std::optional<std::vector<std::uint64_t>> parse_cpu_times(std::string_view proc_stat_text);
// The busy share from `before` to `after` in percent, as CpuUsage reports it.
double cpu_percent_between(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after);

}  // namespace talvenor::platform
