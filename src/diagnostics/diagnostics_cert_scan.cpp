// The certificate scan of the process's own memory.
#include <cstring>
#include <vector>

#include "core/pytext.h"
#include "diagnostics/diagnostics_tls.h"
#include "platform/memory_regions.h"

namespace talvenor::diagnostics {

namespace {

constexpr unsigned char MARKER[] = {0x30, 0x82};
constexpr unsigned char RSA_OID[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr unsigned char EC_OID[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr unsigned char CN_OID[] = {0x06, 0x03, 0x55, 0x04, 0x03};

// The pattern length is deduced from the array type, so it always matches the table that is
// passed.
template <std::size_t N>
bool contains(const unsigned char* p, std::size_t n, const unsigned char (&pattern)[N]) {
  return ::memmem(p, n, pattern, N) != nullptr;
}

double seconds_since(const core::Clock& clock, core::Clock::MonoTime t0) {
  return std::chrono::duration<double>(clock.monotonic() - t0).count();
}

}  // namespace

// Adds to `out` the certificates found in `data`, whose first `tail` bytes were already searched
// in the previous call. A match counts only if it ends beyond them: with a tail of 5000, one that
// starts at 4000 and ends at 5200 is new, while one that ends at 4900 was counted before.
void search_certificates(std::span<const unsigned char> data, std::size_t tail, CertCount& out) {
  const unsigned char* base = data.data();
  const std::size_t n = data.size();
  std::size_t p = 0;
  while (p < n) {
    const void* hit = ::memmem(base + p, n - p, MARKER, sizeof MARKER);
    if (hit == nullptr) return;
    const std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - base);
    // The four header bytes must all be present before the length is read. A header cut off here
    // is seen again through the caller's tail.
    if (i + 4 > n) return;
    // The length is big-endian and excludes the four header bytes: 0x04 0xB0 gives 4 * 256 + 176 +
    // 4 = 1204.
    const std::size_t len = static_cast<std::size_t>(base[i + 2]) * 256 + base[i + 3] + 4;
    if (len >= CERT_MIN_BYTES && len <= CERT_MAX_BYTES && i + len <= n) {
      const unsigned char* c = base + i;
      if ((contains(c, len, RSA_OID) || contains(c, len, EC_OID)) && contains(c, len, CN_OID)) {
        if (i + len > tail) {
          ++out.count;
          out.bytes += static_cast<std::int64_t>(len);
        }
        p = i + len;  // nothing inside a certificate is searched
        continue;
      }
    }
    // Only the marker is skipped, so a certificate lying inside a rejected candidate is still
    // found. The marker's two bytes differ, so no match can overlap it.
    p = i + 2;
  }
}

Json _native_cert_scan(platform::MemoryRegions& memory, const core::Clock& clock, double budget_s) {
  const core::Clock::MonoTime t0 = clock.monotonic();
  std::vector<unsigned char> buffer(SCAN_READ_BYTES);
  std::vector<unsigned char> data;
  data.reserve(SCAN_READ_BYTES + SCAN_TAIL_BYTES);
  double private_mb = 0.0;
  double scanned_mb = 0.0;
  CertCount certs;
  bool truncated = false;
  for (const platform::MemoryRegion& region : memory.regions()) {
    if (region.end <= SCAN_FIRST_ADDRESS) continue;
    // Stopping here relies on the regions arriving in ascending address order.
    if (region.start >= SCAN_ADDRESS_LIMIT) break;
    if (!platform::is_private_anonymous(region)) continue;
    const std::uint64_t size = region.size();
    // Added before the budget check, so the private total still covers every eligible region after
    // scanning has stopped; that is also why the branch below continues instead of breaking.
    private_mb += static_cast<double>(size) / 1e6;
    if (seconds_since(clock, t0) > budget_s) {
      truncated = true;
      continue;
    }
    std::vector<unsigned char> tail;  // carried within the region only
    for (std::uint64_t off = 0; off < size;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(SCAN_READ_BYTES, size - off));
      const std::size_t got = memory.read(region.start + off, buffer.data(), piece);
      if (got > 0) {
        // The carried bytes go in front of the new ones, so a certificate split between two reads
        // becomes contiguous. `tail.size()` tells the search where the new bytes begin.
        data.assign(tail.begin(), tail.end());
        data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        search_certificates(data, tail.size(), certs);
        const std::size_t keep = std::min(data.size(), SCAN_TAIL_BYTES);
        tail.assign(data.end() - static_cast<std::ptrdiff_t>(keep), data.end());
        scanned_mb += static_cast<double>(got) / 1e6;
      }
      off += piece;  // a short or failed read still moves on by the whole piece
      // Checked after each piece, so the overrun is limited to about one read and its search.
      if (seconds_since(clock, t0) > budget_s) {
        truncated = true;
        break;
      }
    }
  }
  Json out = Json::object();
  out["private_committed_mb"] = core::pytext::round(private_mb, 1);
  // Carried tail bytes are not added again, so this counts bytes read, in units of 1,000,000.
  out["scanned_mb"] = core::pytext::round(scanned_mb, 1);
  out["cert_der_count"] = certs.count;
  out["cert_der_mb"] = core::pytext::round(static_cast<double>(certs.bytes) / 1e6, 1);
  out["truncated"] = truncated;
  out["elapsed_ms"] = core::pytext::round(seconds_since(clock, t0) * 1000.0, 1);
  return out;
}

}  // namespace talvenor::diagnostics
