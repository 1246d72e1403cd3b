#include "service/startup_pages.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace talvenor::service {
namespace {

// Older kernel headers lack these; the kernel refuses what it does not know.
#ifndef UFFD_USER_MODE_ONLY
constexpr int UFFD_USER_MODE_ONLY = 1;
#endif
#ifndef UFFD_FEATURE_WP_ASYNC
constexpr std::uint64_t UFFD_FEATURE_WP_ASYNC = 1ULL << 15;
#endif

// On a read fault of a file mapping the kernel maps, beside the page asked for, every page of
// the 64 KB around it that is in the page cache ("fault-around", a machine-wide setting), and
// for code it reads the file ahead whatever the advice: MADV_RANDOM holds for data mappings
// only. A mapping registered with a userfaultfd is left out of fault-around, so a page used at
// rest comes back alone. The registration is write-protect mode with the kernel resolving
// the faults itself: nothing ever waits on the descriptor, and the mappings are read-only
// anyway. The descriptor stays open for the process's life (closing it ends the
// registration); -1 where the kernel has no such mode.
int fault_around_guard() {
  static const int fd = [] {
    int made = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (made < 0) made = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (made < 0) return -1;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_WP_ASYNC;
    if (::ioctl(made, UFFDIO_API, &api) != 0 || (api.features & UFFD_FEATURE_WP_ASYNC) == 0) {
      ::close(made);
      return -1;
    }
    return made;
  }();
  return fd;
}

bool keep_out_of_fault_around(std::uintptr_t start, std::uintptr_t end) {
  const int fd = fault_around_guard();
  if (fd < 0) return false;
  uffdio_register reg{};
  reg.range.start = start;
  reg.range.len = end - start;
  reg.mode = UFFDIO_REGISTER_MODE_WP;
  return ::ioctl(fd, UFFDIO_REGISTER, &reg) == 0;
}

}  // namespace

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
    // What is used at rest then comes back a page at a time, without the start-up code and
    // constants around it: no read-ahead (data mappings) and no fault-around (private
    // mappings, code included). Best effort: without them the pages come back in blocks.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
    if (perms[3] == 'p') (void)keep_out_of_fault_around(start, end);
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
