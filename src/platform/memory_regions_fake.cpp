#include "platform/memory_regions_fake.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace talvenor::platform {

void FakeMemoryRegions::add(std::uint64_t start, std::string bytes) {
  MemoryRegion r;
  r.start = start;
  r.end = start + bytes.size();
  r.readable = r.writable = true;
  add_region(r, std::move(bytes));
}

void FakeMemoryRegions::add_region(const MemoryRegion& region, std::string bytes) {
  std::lock_guard lock(mu_);
  Entry e;
  e.region = region;
  e.bytes = std::move(bytes);
  e.bytes.resize(region.size(), '\0');
  regions_[region.start] = std::move(e);
}

void FakeMemoryRegions::fail_reads(std::uint64_t start) {
  std::lock_guard lock(mu_);
  regions_.at(start).fail = true;
}

void FakeMemoryRegions::short_reads(std::uint64_t start, std::size_t n) {
  std::lock_guard lock(mu_);
  regions_.at(start).short_n = n;
}

void FakeMemoryRegions::fail_listing(bool fail) {
  std::lock_guard lock(mu_);
  fail_listing_ = fail;
}

std::vector<std::pair<std::uint64_t, std::size_t>> FakeMemoryRegions::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::vector<MemoryRegion> FakeMemoryRegions::regions() {
  std::lock_guard lock(mu_);
  if (fail_listing_) throw std::runtime_error("cannot read /proc/self/maps");
  std::vector<MemoryRegion> out;
  for (const auto& [start, e] : regions_) out.push_back(e.region);
  return out;
}

std::size_t FakeMemoryRegions::read(std::uint64_t address, void* buffer, std::size_t length) {
  std::lock_guard lock(mu_);
  reads_.emplace_back(address, length);
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return 0;
  --it;
  const Entry& e = it->second;
  if (e.fail || address >= e.region.end) return 0;
  std::size_t n = std::min<std::uint64_t>(length, e.region.end - address);
  if (e.short_n) n = std::min(n, *e.short_n);
  std::memcpy(buffer, e.bytes.data() + (address - e.region.start), n);
  return n;
}

}  // namespace talvenor::platform
