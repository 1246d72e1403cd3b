// Start-up's pages handed back once it is over.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvenor::service {

// Asks the kernel to reclaim the pages of this process's read-only file mappings (the
// program's and its libraries' code and constant data) that no other process maps. Start-up
// touches far more of them than the service uses at rest; what it uses comes back on use.
// Returns how many mappings were given back; errors (an older kernel) leave them as they are.
std::size_t release_startup_pages();

// The same over a /proc/<pid>/maps text of this process (the function above reads its own).
std::size_t release_startup_pages(std::string_view maps);

}  // namespace talvenor::service
