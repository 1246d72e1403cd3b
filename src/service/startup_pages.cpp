#include "service/startup_pages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A mapping of a /proc/<pid>/(s)maps text.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string perms;
  std::string path;
  long anonymous_kb = -1;  // -1: not given (a maps text)
};

std::vector<Mapping> parse_mappings(std::string_view text) {
  std::vector<Mapping> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() == ':') {  // a field of the mapping above (smaps)
      if (first == "Anonymous:" && !out.empty()) {
        long kb = -1;
        fields >> kb;
        out.back().anonymous_kb = kb;
      }
      continue;
    }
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

constexpr std::uintptr_t kPage = 4096;

// The read-only segments of every object loaded now (the program, its libraries, what was
// loaded since), each object first pinned (RTLD_NODELETE) so none of them is ever unloaded and
// its pages can only ever hold that object. Segments are taken only of objects seen loaded at
// the same address after the pinning.
std::vector<AddressRange> pinned_read_only_segments() {
  struct Object {
    std::string name;
    ElfW(Addr) base;
  };
  std::vector<Object> before;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        static_cast<std::vector<Object>*>(data)->push_back({info->dlpi_name ? info->dlpi_name : "", info->dlpi_addr});
        return 0;
      },
      &before);
  std::vector<Object> pinned;
  std::vector<void*> handles;
  for (const auto& o : before) {
    if (o.name.empty()) {  // the program itself
      pinned.push_back(o);
      continue;
    }
    void* handle = ::dlopen(o.name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (handle == nullptr) continue;  // unloaded meanwhile, or not an object the loader knows
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_addr == o.base) pinned.push_back(o);
    handles.push_back(handle);
  }
  struct Walk {
    const std::vector<Object>* pinned;
    std::vector<AddressRange> ranges;
  } walk{&pinned, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* w = static_cast<Walk*>(data);
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        bool ours = false;
        for (const auto& o : *w->pinned) ours = ours || (o.name == name && o.base == info->dlpi_addr);
        if (!ours) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
          // The loader maps each segment on pages of its own.
          const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1);
          const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1);
          w->ranges.push_back({start, end});
        }
        return 0;
      },
      &walk);
  for (void* h : handles) ::dlclose(h);  // the pin stays
  return walk.ranges;
}

}  // namespace

std::size_t release_startup_pages(std::string_view maps, std::span<const AddressRange> never_unmapped) {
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
    // Those are only unmapped here: they stay in memory for the others, and this process's
    // resident set keeps no more of them than it uses again. Never from a mapping holding a
    // page of its own (its content would be lost), nor outside a range that cannot be
    // unmapped meanwhile (its addresses could hold other memory by then).
    if (m.anonymous_kb == 0 && perms[3] == 'p') {
      for (const AddressRange& r : never_unmapped) {
        const std::uintptr_t from = std::max(start, r.start);
        const std::uintptr_t to = std::min(end, r.end);
        if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
      }
    }
    // What is used at rest then comes back a page at a time, without the start-up code and
    // constants around it: no read-ahead (data mappings) and no fault-around (private
    // mappings, code included). Best effort: without them the pages come back in blocks.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
    if (perms[3] == 'p') (void)keep_out_of_fault_around(start, end);
  }
  return released;
}

std::size_t release_startup_pages() {
  const std::vector<AddressRange> pinned = pinned_read_only_segments();
  std::ifstream in("/proc/self/smaps");
  std::stringstream text;
  text << in.rdbuf();
  return release_startup_pages(text.str(), pinned);
}

}  // namespace talvenor::service
