#pragma once

// Entra device proof check: the device certificate chain must lead to a
// trusted root, and the leaf's key must have signed DOMAIN_TAG + the nonce.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::cloud::enrollment_lib::entra {

class EntraProofError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VerifiedEntraProof {
  const std::string device_id;
  const std::string subject_cn;
  const std::string leaf_fingerprint_sha256;
  const std::optional<std::string> tenant_id;
  const std::string matched_root_fingerprint;
  bool operator==(const VerifiedEntraProof&) const = default;
};

// `now`: seconds since the epoch, UTC; unset: the wall clock.
VerifiedEntraProof verify_entra_device_proof(const std::vector<std::string>& chain_ders,
                                             const std::string& challenge_nonce,
                                             const std::string& challenge_signature_b64,
                                             const std::vector<std::string>& trusted_roots_pem,
                                             std::optional<std::int64_t> now = std::nullopt);

}  // namespace talvenor::cloud::enrollment_lib::entra
