// Gives the whole free pages of the C library's heap back to the system.
//
// glibc returns a heap's space to the system only from the heap's top: one
// block still taken high up keeps every page freed below it resident. A burst
// of work (a few bridges plugged at once, say) so leaves the heap at its peak
// for the rest of the process's life, though its blocks are long freed.
// Trimming gives back each whole page no block holds, in every arena; no
// block moves. Under a sanitizer, whose allocator replaces glibc's, it finds
// little or nothing free and does nothing.
#pragma once

#include <cstddef>

namespace talvenor::platform {

// Below this much free heap a trim is not worth its page faults.
inline constexpr std::size_t HEAP_TRIM_FROM = 256 * 1024;

// Bytes of the heap's arenas that no block holds (free chunks, the tops).
std::size_t free_heap_bytes();

// When at least `from` bytes of the heap are free, gives their whole pages
// back to the system; true when it trimmed.
bool give_back_free_heap(std::size_t from = HEAP_TRIM_FROM);

}  // namespace talvenor::platform
