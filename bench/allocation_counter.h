// Counts heap allocations of the benchmark program: include it in exactly one
// translation unit of a benchmark, then read `g_allocations` around the code
// measured. Replaces the global operator new/delete with malloc-based ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// GCC cannot see that the matching operator delete is ours too.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

inline std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
