#include "service/startup_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace talvenor::service {

std::size_t release_startup_pages(std::string_view maps) {
  std::size_t released = 0;
  std::istringstream in{std::string(maps)};
  for (std::string line; std::getline(in, line);) {
    // "start-end perms offset dev inode path"
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode >> path;
    if (path.empty() || path[0] != '/' || perms.size() < 4 || perms[0] != 'r' || perms[1] == 'w') continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::strtoull(range.c_str(), nullptr, 16);
    const std::uintptr_t end = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
    if (end <= start) continue;
    // Pages another process maps too are left alone by the kernel.
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) != 0) continue;
    ++released;
    // What is used at rest then comes back a page at a time: read-ahead would bring back
    // the start-up constants around each page used (the kernel reads code back in blocks
    // of its own choosing whatever the advice).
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
