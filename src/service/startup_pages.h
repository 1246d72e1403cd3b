// Start-up's pages handed back once it is over.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvenor::service {

// Asks the kernel to reclaim the pages of this process's read-only file mappings (the
// program's and its libraries' code and constant data) that no other process maps, and
// advises random access on them so that what is used at rest comes back without read-ahead.
// Start-up touches far more of them than the service uses at rest. Only pages mapped into
// this process now are reclaimed: pages of the same files read ahead but never mapped stay in
// the page cache. Pages other processes map are left as they are: unmapping them here would
// lower this process's count, not the machine's memory. Returns how many mappings were given back; errors (an older kernel) leave
// them as they are.
std::size_t release_startup_pages();

// The same over a /proc/<pid>/maps or /proc/<pid>/smaps text of this process (the function
// above reads its own maps).
std::size_t release_startup_pages(std::string_view maps);

}  // namespace talvenor::service
