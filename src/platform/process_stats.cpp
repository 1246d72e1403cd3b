#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/sessions.h"

namespace talvenor::platform {

namespace {

// status is about 1.5 KB, /proc/stat grows with the CPU count.
constexpr std::size_t MAX_STATUS_BYTES = 16 * 1024;
constexpr std::size_t MAX_PROC_STAT_BYTES = 1024 * 1024;

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

template <typename T>
std::optional<T> leading_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  T value{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return value;
}

// Entries of a folder, without "." and ".."; nullopt when it cannot be read.
std::optional<std::int64_t> count_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::int64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(dir);
  return n;
}

double ticks_per_second() {
  static const double hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return hz;
}

}  // namespace

ProcStatus parse_proc_status(std::string_view text) {
  ProcStatus status;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "Threads") {
      status.threads = leading_number<std::int64_t>(value);
    } else if (key == "VmRSS") {
      status.vm_rss_kb = leading_number<std::uint64_t>(value);
    } else if (key == "RssAnon") {
      status.rss_anon_kb = leading_number<std::uint64_t>(value);
    } else if (key == "VmSwap") {
      status.vm_swap_kb = leading_number<std::uint64_t>(value);
    }
  }
  return status;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with("btime ")) return leading_number<std::uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> parse_cpu_times(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with("cpu ")) continue;
    std::vector<std::uint64_t> times;
    std::string_view rest = line.substr(4);
    while (true) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.empty()) break;
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      if (ec != std::errc() || p == rest.data()) return std::nullopt;
      times.push_back(v);
      rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    }
    if (times.size() < 4) return std::nullopt;
    return times;
  }
  return std::nullopt;
}

namespace {

struct CpuSplit {
  double total = 0;
  double busy = 0;
};

CpuSplit split(const std::vector<std::uint64_t>& t) {
  const auto at = [&](std::size_t i) { return i < t.size() ? static_cast<double>(t[i]) : 0.0; };
  CpuSplit s;
  for (const auto v : t) s.total += static_cast<double>(v);
  s.total -= at(8) + at(9);  // guest, guest_nice: already in user, nice
  s.busy = s.total - at(3) - at(4);
  return s;
}

}  // namespace

double cpu_percent_between(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after) {
  const CpuSplit a = split(before);
  const CpuSplit b = split(after);
  if (b.busy <= a.busy) return 0.0;
  const double all = b.total - a.total;
  if (all <= 0) return 0.0;
  const double pct = std::clamp((b.busy - a.busy) / all * 100.0, 0.0, 100.0);
  return std::round(pct * 10.0) / 10.0;
}

CpuUsage::CpuUsage(std::string proc_root) : proc_root_(std::move(proc_root)) {}

double CpuUsage::percent() {
  const std::string path = proc_root_ + "/stat";
  const auto text = read_small_file(path, MAX_PROC_STAT_BYTES);
  if (!text) throw ProcessError("cannot read " + path, errno);
  auto now = parse_cpu_times(*text);
  if (!now) throw ProcessError("no cpu line in " + path, 0);
  std::lock_guard lock(mu_);
  const double pct = last_ ? cpu_percent_between(*last_, *now) : 0.0;
  last_ = std::move(now);
  return pct;
}

double system_cpu_percent() {
  static CpuUsage usage;
  return usage.percent();
}

ProcProcessStats::ProcProcessStats(std::string proc_root) : proc_root_(proc_root), names_(std::move(proc_root)) {}

bool ProcProcessStats::available() { return ::access(proc_root_.c_str(), R_OK | X_OK) == 0; }

std::optional<double> ProcProcessStats::boot_time_s() {
  std::optional<std::string> text = read_small_file(proc_root_ + "/stat", MAX_PROC_STAT_BYTES);
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> btime = parse_boot_time(*text);
  if (!btime) return std::nullopt;
  return static_cast<double>(*btime);
}

std::optional<ProcessEntry> ProcProcessStats::entry(int pid, const std::function<bool(std::string_view)>& wanted) {
  std::optional<ProcessInfo> info = names_.inspect(pid);
  if (!info) return std::nullopt;  // ended since the listing
  ProcessEntry e;
  e.pid = pid;
  e.image = info->name;
  if (!wanted(info->name)) return e;
  const std::string dir = proc_root_ + "/" + std::to_string(pid);
  if (std::optional<double> boot = boot_time_s()) {
    e.created_unix_s = *boot + static_cast<double>(info->start_ticks) / ticks_per_second();
  }
  if (std::optional<std::string> status = read_small_file(dir + "/status", MAX_STATUS_BYTES)) {
    e.threads = parse_proc_status(*status).threads;
  }
  e.handles = count_entries(dir + "/fd");
  return e;
}

std::vector<ProcessEntry> ProcProcessStats::list(const std::function<bool(std::string_view)>& wanted) {
  std::vector<ProcessEntry> out;
  for (int pid : names_.pids()) {
    if (std::optional<ProcessEntry> e = entry(pid, wanted)) out.push_back(std::move(*e));
  }
  return out;
}

ProcessMemory ProcProcessStats::memory(int pid) {
  const std::string path = proc_root_ + "/" + std::to_string(pid) + "/status";
  std::optional<std::string> text = read_small_file(path, MAX_STATUS_BYTES);
  if (!text) {
    int error = errno;
    throw ProcessError("cannot read the memory of process " + std::to_string(pid) + ": " + std::strerror(error),
                       error);
  }
  ProcStatus status = parse_proc_status(*text);
  // Zombies and kernel threads have no address space to measure.
  if (!status.vm_rss_kb) throw ProcessError("process " + std::to_string(pid) + " has no memory figures", 0);
  ProcessMemory memory;
  memory.working_set_bytes = *status.vm_rss_kb * 1024;
  if (status.rss_anon_kb) memory.private_bytes = (*status.rss_anon_kb + status.vm_swap_kb.value_or(0)) * 1024;
  return memory;
}

double ProcProcessStats::created_unix_s(int pid) {
  std::optional<ProcessInfo> info = names_.inspect(pid);
  if (!info) throw ProcessError("process " + std::to_string(pid) + " has ended", ESRCH);
  std::optional<double> boot = boot_time_s();
  if (!boot) throw ProcessError("the boot time cannot be read", 0);
  return *boot + static_cast<double>(info->start_ticks) / ticks_per_second();
}

std::optional<std::uint32_t> ProcProcessStats::session_of(int pid) {
  char* id = nullptr;
  if (::sd_pid_get_session(pid, &id) < 0 || id == nullptr) return std::nullopt;
  std::optional<std::uint32_t> number = sessions::session_number(id);
  std::free(id);
  return number;
}

std::optional<std::vector<std::uint8_t>> ProcProcessStats::gdi_table(int, std::size_t) { return std::nullopt; }

std::shared_ptr<ProcessStats> system_process_stats() {
  static const std::shared_ptr<ProcessStats> instance = std::make_shared<ProcProcessStats>();
  return instance;
}

std::string descriptor_kind(std::string_view link, std::optional<std::uint32_t> mode) {
  if (link.starts_with("socket:[")) return "socket";
  if (link.starts_with("pipe:[")) return "pipe";
  if (link.starts_with("anon_inode:")) {
    std::string_view name = link.substr(11);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name.empty() ? std::string("anon_inode") : std::string(name);
  }
  if (link.starts_with("/memfd:")) return "memfd";
  if (mode) {
    if (S_ISDIR(*mode)) return "directory";
    if (S_ISCHR(*mode) || S_ISBLK(*mode)) return "device";
    if (S_ISSOCK(*mode)) return "socket";
    if (S_ISFIFO(*mode)) return "pipe";
  } else if (link.starts_with("/dev/")) {
    return "device";
  }
  return "file";
}

std::vector<DescriptorEntry> ProcDescriptorCensus::own_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    const int error = errno;
    throw ProcessError(std::string("cannot list /proc/self/fd: ") + std::strerror(error), error);
  }
  const int own = ::dirfd(dir);
  std::vector<DescriptorEntry> out;
  while (const dirent* e = ::readdir(dir)) {
    int fd = -1;
    const char* name = e->d_name;
    auto [ptr, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec != std::errc() || *ptr != '\0' || fd == own) continue;
    DescriptorEntry entry;
    entry.fd = fd;
    char buf[4096];
    const ssize_t n = ::readlinkat(own, name, buf, sizeof buf);
    if (n < 0) continue;  // closed since the listing
    entry.link.assign(buf, static_cast<std::size_t>(n));
    struct stat st{};
    if (::fstatat(own, name, &st, 0) == 0) entry.mode = st.st_mode;
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

}  // namespace talvenor::platform
