// Scripted mappings and memory for tests of the certificate scan.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory_regions.h"

namespace talvenor::platform {

class FakeMemoryRegions : public MemoryRegions {
 public:
  // Adds a private anonymous read-write region at `start` holding `bytes`.
  void add(std::uint64_t start, std::string bytes);
  // Adds any region; reads of it return its bytes (zero when none given).
  void add_region(const MemoryRegion& region, std::string bytes = {});
  // Reads in the region starting at `start` fail (0) from now on.
  void fail_reads(std::uint64_t start);
  // Reads in that region return at most `n` bytes.
  void short_reads(std::uint64_t start, std::size_t n);
  // regions() throws.
  void fail_listing(bool fail);

  // Every read asked for: (address, length), in order.
  std::vector<std::pair<std::uint64_t, std::size_t>> reads() const;

  std::vector<MemoryRegion> regions() override;
  std::size_t read(std::uint64_t address, void* buffer, std::size_t length) override;

 private:
  struct Entry {
    MemoryRegion region;
    std::string bytes;
    bool fail = false;
    std::optional<std::size_t> short_n;
  };
  mutable std::mutex mu_;  // guards every field below
  std::map<std::uint64_t, Entry> regions_;
  bool fail_listing_ = false;
  std::vector<std::pair<std::uint64_t, std::size_t>> reads_;
};

}  // namespace talvenor::platform
