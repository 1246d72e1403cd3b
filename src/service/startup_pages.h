// Start-up's pages handed back once it is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace talvenor::service {

// [start, end) of this process's address space.
struct AddressRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// Asks the kernel to reclaim the pages of this process's read-only file mappings (the
// program's and its libraries' code and constant data) that no other process maps, and
// unmaps from this process the ones other processes map too, for the program and the
// libraries loaded now (each is first pinned, so it is never unloaded). Start-up touches far
// more of them than the service uses at rest; what it uses comes back on use. Returns how many
// mappings were given back; errors (an older kernel) leave them as they are.
std::size_t release_startup_pages();

// The same over a /proc/<pid>/maps or /proc/<pid>/smaps text of this process (the function
// above reads its own smaps). Pages other processes map too are unmapped only inside
// `never_unmapped` (ranges nothing will unmap while this runs) and only from a mapping that
// smaps shows holds no page of the process's own (a page written, such as a relocation): the
// file's page is then what comes back.
std::size_t release_startup_pages(std::string_view maps, std::span<const AddressRange> never_unmapped = {});

}  // namespace talvenor::service
