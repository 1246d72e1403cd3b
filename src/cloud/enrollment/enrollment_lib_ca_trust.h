#pragma once

// Does a presented certificate chain lead to one of the configured trusted
// roots? Issuers are found by signature alone, walking up from the leaf; the
// leaf must carry the required usages and be valid, each intermediate must be
// a valid CA, the reached root valid. Refusals are answers with a reason;
// only undecodable keys or extensions throw (core::x509::X509Error). No hash
// policy is applied: that is the console's choice for this check.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvenor::cloud::enrollment_lib::ca_trust {

struct CAMatchResult {
  const bool matched;
  const std::optional<std::string> matched_root_fingerprint;
  const std::optional<std::string> reason;
  bool operator==(const CAMatchResult&) const = default;
};

inline const std::set<std::string> DEFAULT_REQUIRED_LEAF_EKUS{"1.3.6.1.5.5.7.3.2"};  // id-kp-clientAuth
inline constexpr int DEFAULT_MAX_PATH_DEPTH = 16;

struct ChainOptions {
  std::set<std::string> required_leaf_ekus = DEFAULT_REQUIRED_LEAF_EKUS;
  std::optional<std::int64_t> now;  // seconds since the epoch, UTC; absent: read once per call
  int max_path_depth = DEFAULT_MAX_PATH_DEPTH;
};

// `chain_ders`: DER certificates, the leaf first; `trusted_roots_pem`: one PEM
// certificate per entry (entries that are not ASCII or do not parse are skipped).
CAMatchResult verify_chain_against_trusted_roots(const std::vector<std::string>& chain_ders,
                                                 const std::vector<std::string>& trusted_roots_pem,
                                                 const ChainOptions& options = {});

}  // namespace talvenor::cloud::enrollment_lib::ca_trust
