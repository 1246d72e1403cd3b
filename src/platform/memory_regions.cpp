#include "platform/memory_regions.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace talvenor::platform {

namespace {

// Reads one hexadecimal field ending at `stop` (or the end); advances `pos`.
bool hex_field(std::string_view line, std::size_t& pos, char stop, std::uint64_t& out) {
  const std::size_t end = stop == '\0' ? line.size() : line.find(stop, pos);
  if (end == std::string_view::npos || end == pos) return false;
  const char* first = line.data() + pos;
  const char* last = line.data() + end;
  auto [ptr, ec] = std::from_chars(first, last, out, 16);
  if (ec != std::errc() || ptr != last) return false;
  pos = end + (stop == '\0' ? 0 : 1);
  return true;
}

// The next space-separated field (spaces before it skipped).
std::string_view word(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

std::optional<MemoryRegion> parse_maps_line(std::string_view line) {
  // start-end perms offset dev inode [path]
  MemoryRegion r;
  std::size_t pos = 0;
  if (!hex_field(line, pos, '-', r.start)) return std::nullopt;
  if (!hex_field(line, pos, ' ', r.end)) return std::nullopt;
  if (r.end < r.start) return std::nullopt;
  const std::string_view perms = word(line, pos);
  if (perms.size() != 4) return std::nullopt;
  r.readable = perms[0] == 'r';
  r.writable = perms[1] == 'w';
  r.executable = perms[2] == 'x';
  if (perms[3] != 's' && perms[3] != 'p') return std::nullopt;
  r.shared = perms[3] == 's';
  if (word(line, pos).empty()) return std::nullopt;  // offset
  if (word(line, pos).empty()) return std::nullopt;  // device
  const std::string_view inode = word(line, pos);
  if (inode.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), r.inode, 10);
  if (ec != std::errc() || ptr != inode.data() + inode.size()) return std::nullopt;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  r.path = std::string(line.substr(pos));
  return r;
}

std::vector<MemoryRegion> parse_maps(std::string_view text) {
  std::vector<MemoryRegion> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto r = parse_maps_line(text.substr(pos, nl - pos))) out.push_back(std::move(*r));
    pos = nl + 1;
  }
  return out;
}

bool is_private_anonymous(const MemoryRegion& region) {
  if (!region.readable || region.shared || region.inode != 0) return false;
  const std::string_view p = region.path;
  if (p.empty() || p == "[heap]" || p == "[stack]") return true;
  if (p.starts_with("[stack:") && p.ends_with("]")) return true;
  if (p.starts_with("[anon:") && p.ends_with("]")) return true;
  return false;  // [vvar], [vsyscall], [vdso], files, devices
}

std::vector<MemoryRegion> SelfMemoryRegions::regions() {
  std::ifstream in("/proc/self/maps");
  if (!in) throw std::runtime_error("cannot read /proc/self/maps");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_maps(text.str());
}

std::size_t SelfMemoryRegions::read(std::uint64_t address, void* buffer, std::size_t length) {
  if (length == 0) return 0;
  iovec local{buffer, length};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), length};
  const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace talvenor::platform
