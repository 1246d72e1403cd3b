#include "service/startup_pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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

// How many of the file's first `kPages` pages the page cache holds, asked through a mapping
// of its own that is never touched, so the answer is the cache's and not this process's.
std::size_t cached_pages_of(const std::string& path) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t length = kPages * static_cast<std::size_t>(page);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> resident(kPages, 0);
  const int rc = ::mincore(map, length, resident.data());
  ::munmap(map, length);
  if (rc != 0) return 0;
  std::size_t n = 0;
  for (unsigned char r : resident) n += (r & 1u);
  return n;
}

// A file of `kPages` pages on the disk and out of the page cache, so that its pages come back
// as a program's do: read from the disk when its mapping is first touched. (Pages just written
// stay in the cache whatever the advice, now and then, so they would not show the lever.)
std::string make_file(const testing::TempDir& dir, const std::string& name) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string path = dir.write(name, std::string(kPages * static_cast<std::size_t>(page), 'x')).string();
  const int fd = ::open(path.c_str(), O_RDONLY);
  ::fsync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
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
    ASSERT_EQ(cached_pages_of(path), kPages);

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
      // The machine gets the pages back, not only this process's count of them: a lever that
      // merely unmaps them (the file still cached) lowers the count but frees nothing.
      EXPECT_LT(cached_pages_of(path), kPages / 4);
      // What is used again is read back without the read-ahead around it: the mapping
      // carries the random-access advice ("rr").
      EXPECT_NE(vm_flags_of(path).find(" rr"), std::string::npos) << vm_flags_of(path);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(cached_pages_of(path), kPages);
    }
    // What is read again comes back unchanged.
    EXPECT_EQ(bytes[length - 1], 'x');
    ::munmap(map, length);
  }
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
