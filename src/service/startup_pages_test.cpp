#include "service/startup_pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The resident kB of this process's mappings of `path`.
long resident_kb_of(const std::string& path) {
  std::istringstream in(read_file("/proc/self/smaps"));
  long kb = 0;
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      ours = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      kb += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return kb;
}

// The "VmFlags:" line of this process's mapping of `path`.
std::string vm_flags_of(const std::string& path) {
  std::istringstream in(read_file("/proc/self/smaps"));
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      ours = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (ours && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

constexpr std::size_t kPages = 64;

// A file of `kPages` pages, written through to the disk so its cached pages are clean.
std::string make_file(const testing::TempDir& dir, const std::string& name) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string path = dir.write(name, std::string(kPages * static_cast<std::size_t>(page), 'x')).string();
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
  return path;
}

TEST(StartupPages, OnlyReadOnlyFileMappingsAreGivenBack) {
  const testing::TempDir dir("startup-pages");
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t length = kPages * static_cast<std::size_t>(page);
  struct Case {
    const char* name;
    int prot;
    bool given_back;
  };
  const std::vector<Case> cases = {
      {"code.bin", PROT_READ | PROT_EXEC, true},
      {"constants.bin", PROT_READ, true},
      {"data.bin", PROT_READ | PROT_WRITE, false},  // writable: what it holds may be the process's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_file(dir, c.name);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, length, c.prot, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    volatile const char* bytes = static_cast<const char*>(map);
    long sum = 0;
    for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(page)) sum += bytes[at];
    EXPECT_EQ(sum, static_cast<long>(kPages) * 'x');
    const long before = resident_kb_of(path);
    EXPECT_EQ(before, static_cast<long>(length / 1024));

    // Only this file's lines: the rest of the test program stays as it is.
    std::string lines;
    std::istringstream all(read_file("/proc/self/maps"));
    for (std::string line; std::getline(all, line);) {
      if (line.find(path) != std::string::npos) lines += line + "\n";
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(release_startup_pages(lines), c.given_back ? 1u : 0u);
    const long after = resident_kb_of(path);
    if (c.given_back) {
      EXPECT_LT(after, before / 4);
      // What is used again is read back without the read-ahead around it: the mapping
      // carries the random-access advice ("rr").
      EXPECT_NE(vm_flags_of(path).find(" rr"), std::string::npos) << vm_flags_of(path);
    } else {
      EXPECT_EQ(after, before);
    }
    // What is read again comes back unchanged.
    EXPECT_EQ(bytes[length - 1], 'x');
    ::munmap(map, length);
  }
}

// Whether this kernel can keep a mapping out of fault-around: a userfaultfd registration in
// write-protect mode whose faults the kernel resolves itself.
bool kernel_can_skip_fault_around() {
  int fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | 1 /* user mode only */));
  if (fd < 0) fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
  if (fd < 0) return false;
  uffdio_api api{};
  api.api = UFFD_API;
  api.features = 1ULL << 15;  // asynchronous write-protect faults
  const bool ok = ::ioctl(fd, UFFDIO_API, &api) == 0;
  ::close(fd);
  return ok;
}

// A released file's pages are in the page cache again (another process read them, as other
// programs do a shared library's): a page used afterwards is the only one mapped back, for code
// as for constants, not the 64 KB of the file around it.
TEST(StartupPages, APageUsedAfterTheReleaseComesBackAlone) {
  if (!kernel_can_skip_fault_around()) GTEST_SKIP() << "this kernel always maps the pages around a fault";
  const testing::TempDir dir("startup-pages");
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t length = kPages * static_cast<std::size_t>(page);
  for (const auto& [name, prot] : {std::pair{"code.bin", PROT_READ | PROT_EXEC}, std::pair{"constants.bin", PROT_READ}}) {
    SCOPED_TRACE(name);
    const std::string path = make_file(dir, name);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, length, prot, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    volatile const char* bytes = static_cast<const char*>(map);
    for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(page)) (void)bytes[at];
    std::string lines;
    std::istringstream all(read_file("/proc/self/maps"));
    for (std::string line; std::getline(all, line);) {
      if (line.find(path) != std::string::npos) lines += line + "\n";
    }
    ASSERT_EQ(release_startup_pages(lines), 1u);
    ASSERT_EQ(resident_kb_of(path), 0);
    std::vector<char> whole(length);
    ASSERT_EQ(::pread(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(length));
    ::close(fd);
    const long page_kb = page / 1024;
    EXPECT_EQ(bytes[20 * page], 'x');
    EXPECT_EQ(resident_kb_of(path), page_kb);
    EXPECT_EQ(bytes[21 * page] + bytes[40 * page], 2 * 'x');
    EXPECT_EQ(resident_kb_of(path), 3 * page_kb);
    ::munmap(map, length);
  }
}

// This process's smaps blocks of the mappings of `path` (header and fields).
std::string smaps_of(const std::string& path) {
  std::istringstream in(read_file("/proc/self/smaps"));
  std::string out;
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      ours = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    }
    if (ours) out += line + "\n";
  }
  return out;
}

// Another process mapping a file and touching all of its pages, for as long as the object lives.
class OtherProcessMapping {
 public:
  OtherProcessMapping(const std::string& path, std::size_t length) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
      char sum = 0;
      if (map != MAP_FAILED) {
        for (std::size_t at = 0; at < length; at += 4096) sum = static_cast<char>(sum + static_cast<const char*>(map)[at]);
      }
      const char ok = map != MAP_FAILED ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(done[0], &byte, 1);  // until the test closes its end
      ::_exit(sum == 0 ? 1 : 0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_fd_ = done[1];
    char ok = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~OtherProcessMapping() {
    if (done_fd_ >= 0) ::close(done_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  OtherProcessMapping(const OtherProcessMapping&) = delete;
  OtherProcessMapping& operator=(const OtherProcessMapping&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int done_fd_ = -1;
  bool ready_ = false;
};

// A file's pages that another process maps too: the kernel does not reclaim them, and the
// release unmaps them from this process only inside the ranges it is told nothing unmaps
// meanwhile. A page the process wrote keeps what was written.
TEST(StartupPages, PagesOthersMapTooAreUnmappedOnlyWhereThatIsSafe) {
  const testing::TempDir dir("startup-pages");
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t length = kPages * static_cast<std::size_t>(page);
  const long all_kb = static_cast<long>(length / 1024);
  struct Case {
    const char* what;
    bool inside_safe_range;
    bool written;  // a page of the mapping is the process's own copy
    long resident_after_kb;
  };
  const std::vector<Case> cases = {
      {"inside the safe range", true, false, 0},
      {"outside the safe range", false, false, all_kb},
      {"with a page written", true, true, all_kb},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = make_file(dir, "shared" + std::to_string(n++) + ".bin");
    const OtherProcessMapping other(path, length);
    ASSERT_TRUE(other.ready());
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, length, c.written ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    volatile const char* bytes = static_cast<const char*>(map);
    for (std::size_t at = 0; at < length; at += static_cast<std::size_t>(page)) (void)bytes[at];
    if (c.written) {
      static_cast<char*>(map)[3 * page] = 'y';
      ASSERT_EQ(::mprotect(map, length, PROT_READ), 0);
    }
    ASSERT_EQ(resident_kb_of(path), all_kb);
    const auto start = reinterpret_cast<std::uintptr_t>(map);
    const std::vector<AddressRange> safe = {c.inside_safe_range ? AddressRange{start, start + length}
                                                                : AddressRange{start + length, start + 2 * length}};
    EXPECT_EQ(release_startup_pages(smaps_of(path), safe), 1u);
    EXPECT_EQ(resident_kb_of(path), c.resident_after_kb);
    EXPECT_EQ(bytes[3 * page], c.written ? 'y' : 'x');
    EXPECT_EQ(bytes[length - 1], 'x');
    ::munmap(map, length);
  }
}

// The release keeps every object loaded at the time loaded for good, so nothing can be mapped
// later where it unmapped their pages.
TEST(StartupPages, ObjectsLoadedAtTheReleaseStayLoaded) {
  const char* module = "/usr/lib/softhsm/libsofthsm2.so";
  if (!std::filesystem::exists(module)) GTEST_SKIP() << module << " is not installed";
  void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  (void)release_startup_pages();
  ASSERT_EQ(::dlclose(handle), 0);
  void* still = ::dlopen(module, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "the module was unloaded after the release";
  if (still != nullptr) ::dlclose(still);
}

TEST(StartupPages, LinesThatAreNotFileMappingsAreSkipped) {
  const std::vector<std::string> maps = {
      "",
      "00400000-00401000 r-xp 00000000 00:00 0",                    // anonymous
      "00400000-00401000 r--p 00000000 00:00 0                    [vdso]",
      "00401000-00400000 r--p 00000000 fe:00 1 /usr/lib/x",        // end before start
      "garbage",
  };
  for (const auto& line : maps) EXPECT_EQ(release_startup_pages(line), 0u) << line;
}

}  // namespace
}  // namespace talvenor::service
