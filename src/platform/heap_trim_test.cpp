// Blocks freed below one still taken stay resident until a trim gives their
// pages back; a heap with less free than the bound is left alone.
#include "platform/heap_trim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/heap_block.h"

namespace talvenor::platform {
namespace {

// kB of the process's resident anonymous memory.
long anonymous_kb() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Anonymous:", 0) == 0) {
      std::istringstream fields(line.substr(10));
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

using talvenor::testing::taken;

TEST(HeapTrim, PagesFreedBelowABlockStillTakenStayResidentUntilTrimmed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's malloc";
#endif
  constexpr std::size_t kBlocks = 8192;
  constexpr std::size_t kBlock = 512;  // 4 MiB in all, each block far below the mapping threshold
  const long at_start = anonymous_kb();
  ASSERT_GT(at_start, 0);
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(taken(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 0x5a, kBlock);
  }
  void* pin = taken(kBlock);  // above them all: the heap's top cannot shrink past it
  for (void* b : blocks) std::free(b);

  ASSERT_GE(free_heap_bytes(), 3u << 20);
  const long freed_untrimmed = anonymous_kb();
  EXPECT_GE(freed_untrimmed - at_start, 3 * 1024) << "glibc gave the freed pages back by itself";

  EXPECT_TRUE(give_back_free_heap());
  const long trimmed = anonymous_kb();
  EXPECT_GE(freed_untrimmed - trimmed, 3 * 1024) << "before " << freed_untrimmed << " kB, after " << trimmed << " kB";
  std::free(pin);
}

TEST(HeapTrim, LessFreeThanTheBoundIsLeftAlone) {
  EXPECT_FALSE(give_back_free_heap(free_heap_bytes() + (1u << 30)));
}

}  // namespace
}  // namespace talvenor::platform
