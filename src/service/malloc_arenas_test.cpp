// The process's start-up bounds glibc's malloc arenas: threads that allocate at the same time
// share them instead of each taking one of its own; large blocks are mapped on their own; and
// SQLite's heap has a bound.
#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/sqlite_db.h"
#include "service/service_entry.h"
#include "tests/fixtures/heap_block.h"

namespace talvenor::service {
namespace {

// The arenas glibc reports (malloc_info's <heap> elements).
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  int n = 0;
  for (std::size_t at = 0; (at = xml.find("<heap nr=", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(MallocArenas, ThreadsAllocatingTogetherShareAFewArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's malloc";
#endif
  prepare_process();
  // Each thread allocates while all of them live: glibc would give each a new arena.
  constexpr int kThreads = 6;
  std::barrier together(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&together] {
      void* p = std::malloc(200);
      together.arrive_and_wait();
      std::free(p);
      together.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  const int arenas = arena_count();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, 2);
}

using talvenor::testing::taken;

TEST(MallocArenas, ALargeBlockIsMappedOnItsOwnEvenAfterALargerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's malloc";
#endif
  prepare_process();
  // glibc's own threshold would rise to this block's size once it is freed.
  void* larger = taken(2 << 20);
  ASSERT_NE(larger, nullptr);
  std::free(larger);
  // More than the heap's free top holds: mapped, or the heap grows for it.
  const std::size_t mapped = ::mallinfo2().hblks;
  void* block = taken(512 * 1024);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(::mallinfo2().hblks, mapped + 1) << "the block came from the heap";
  std::free(block);
  EXPECT_EQ(::mallinfo2().hblks, mapped);
}

TEST(MallocArenas, TheStartBoundsWhatSqliteHoldsOfTheHeap) {
  const sqlite3_int64 before = sqlite3_soft_heap_limit64(0);
  prepare_process();
  EXPECT_EQ(sqlite3_soft_heap_limit64(before), core::SQLITE_HEAP_BOUND);
}

}  // namespace
}  // namespace talvenor::service
