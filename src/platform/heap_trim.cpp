/*
 * Measures glibc's free heap and trims it only when that reaches the caller's bound; without glibc
 * it does nothing.
 */
#include "platform/heap_trim.h"

#include <malloc.h>

namespace talvenor::platform {

std::size_t free_heap_bytes() {
#if defined(__GLIBC__)
  return ::mallinfo2().fordblks;
#else
  return 0;
#endif
}

bool give_back_free_heap(std::size_t from) {
#if defined(__GLIBC__)
  if (free_heap_bytes() < from) return false;
  ::malloc_trim(0);
  return true;
#else
  (void)from;
  return false;
#endif
}

}  // namespace talvenor::platform
