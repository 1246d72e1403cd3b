// The report's look at the TLS stack: the `ssl_debug` section, with the
// certificate scan of the process's own memory and the descriptor census.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.h"

namespace talvenor::diagnostics {

// ---- certificate memory scan

inline constexpr std::uint64_t SCAN_FIRST_ADDRESS = 0x10000;
inline constexpr std::uint64_t SCAN_ADDRESS_LIMIT = 0x7FFF00000000;
inline constexpr std::size_t SCAN_READ_BYTES = 4194304;
inline constexpr std::size_t SCAN_TAIL_BYTES = 4096;
inline constexpr std::size_t CERT_MIN_BYTES = 400;
inline constexpr std::size_t CERT_MAX_BYTES = 4096;

struct CertCount {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};
// Counts the DER certificates (RSA or EC key, with a common name) in `data`,
// whose first `tail` bytes were carried over from the previous piece: a
// certificate lying wholly inside them was counted then.
void search_certificates(std::span<const unsigned char> data, std::size_t tail, CertCount& out);

// Walks the accepted mappings of `memory` (platform::is_private_anonymous)
// and counts certificates within `budget_s` seconds of `clock`'s monotonic
// time: {private_committed_mb, scanned_mb, cert_der_count, cert_der_mb,
// truncated, elapsed_ms}. Throws what the listing throws.
Json _native_cert_scan(platform::MemoryRegions& memory, const core::Clock& clock,
                       double budget_s = CERT_SCAN_BUDGET_S);

// ---- descriptor census

// {total, by_type} of the process's descriptors, kinds by count (highest
// first, ties in the order first met); {} when they cannot be listed.
Json _handle_type_census(platform::DescriptorCensus& census);

// ---- TLS stack probe

// The context part of the section from each live context's store count (-1:
// unreadable): ssl_context_count, ssl_total_x509, ssl_biggest_store_x509,
// ssl_store_sizes_top (15 at most).
Json context_summary(const std::vector<int>& store_counts);
// Members by count, highest first (stable), cut to `limit`.
Json top_counts(std::vector<std::pair<std::string, std::int64_t>> counts, std::size_t limit);

Json _collect_ssl_debug(const DiagnosticsInputs& in);

}  // namespace talvenor::diagnostics
