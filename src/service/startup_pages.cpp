#include "service/startup_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace talvenor::service {
namespace {

// A mapping of a /proc/<pid>/(s)maps text.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string perms;
  std::string path;
};

std::vector<Mapping> parse_mappings(std::string_view text) {
  std::vector<Mapping> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() == ':') continue;  // a field of the mapping above (smaps)
    // "start-end perms offset dev inode path"
    std::string perms, offset, dev, inode, path;
    fields >> perms >> offset >> dev >> inode >> path;
    const std::size_t dash = first.find('-');
    Mapping m;
    if (dash != std::string::npos) {
      m.start = std::strtoull(first.c_str(), nullptr, 16);
      m.end = std::strtoull(first.c_str() + dash + 1, nullptr, 16);
    }
    m.perms = std::move(perms);
    m.path = std::move(path);
    out.push_back(std::move(m));  // kept even when malformed: its fields must not land on the one before
  }
  return out;
}

}  // namespace

std::size_t release_startup_pages(std::string_view maps) {
  std::size_t released = 0;
  for (const Mapping& m : parse_mappings(maps)) {
    const std::string& perms = m.perms;
    const std::string& path = m.path;
    if (path.empty() || path[0] != '/' || perms.size() < 4 || perms[0] != 'r' || perms[1] == 'w') continue;
    const std::uintptr_t start = m.start;
    const std::uintptr_t end = m.end;
    if (end <= start) continue;
    // Pages another process maps too are left alone by the kernel.
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) != 0) continue;
    ++released;
    // What is used at rest then comes back a page at a time from the file mappings that take
    // the advice (read-ahead is off; code is still faulted around, a machine-wide setting).
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
  }
  return released;
}

std::size_t release_startup_pages() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return release_startup_pages(text.str());
}

}  // namespace talvenor::service
