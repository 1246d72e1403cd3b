// The own process's memory mappings, and reads of its memory that can fail
// instead of faulting.
//
// On Linux the mappings come from /proc/self/maps and every read goes through
// process_vm_readv on our own pid: a page unmapped or protected since the
// listing makes the read fail or come back short, never raise a signal.
// Linux has no separate "committed" state; a mapping is its address range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

struct MemoryRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool shared = false;  // 's' (else private 'p')
  std::uint64_t inode = 0;
  std::string path;  // "" for plain anonymous memory, else the name column

  std::uint64_t size() const { return end - start; }
};

// One line of /proc/<pid>/maps; nullopt for a line that does not parse.
std::optional<MemoryRegion> parse_maps_line(std::string_view line);
// Every parsed line of a maps text, in order; lines that do not parse are
// skipped.
std::vector<MemoryRegion> parse_maps(std::string_view text);

// True for a mapping that holds the process's own private data: readable,
// private, anonymous ([heap], [stack], [stack:N], [anon:...] or no name) and
// backed by no file or device; never [vvar], [vsyscall] or [vdso].
bool is_private_anonymous(const MemoryRegion& region);

class MemoryRegions {
 public:
  virtual ~MemoryRegions() = default;
  // The process's mappings in address order; throws std::runtime_error when
  // they cannot be listed.
  virtual std::vector<MemoryRegion> regions() = 0;
  // Copies up to `length` bytes from `address` into `buffer`: the number of
  // bytes read, 0 when the read failed (refused, unmapped).
  virtual std::size_t read(std::uint64_t address, void* buffer, std::size_t length) = 0;
};

// The calling process: /proc/self/maps and process_vm_readv.
class SelfMemoryRegions final : public MemoryRegions {
 public:
  std::vector<MemoryRegion> regions() override;
  std::size_t read(std::uint64_t address, void* buffer, std::size_t length) override;
};

}  // namespace talvenor::platform
