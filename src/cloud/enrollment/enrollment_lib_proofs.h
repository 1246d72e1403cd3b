#pragma once

// The self-signed machine proof: a certificate of the identity key named by
// the machine identifier, and a short ES256 JWT carrying it in "x5c" with the
// machine identifier, the public key PEM and the issue time; and the
// receiving side's check of such a proof.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/pkey.h"
#include "core/x509.h"

namespace talvenor::cloud::enrollment_lib::proofs {

using Key = core::pkey::Key;

inline constexpr std::int64_t DEFAULT_PROOF_MAX_AGE_SEC = 300;
inline constexpr std::int64_t PROOF_CLOCK_SKEW_SEC = 60;
inline constexpr std::string_view SELF_SIGNED_ORGANIZATION = "Talvenor Durer (self-signed)";

class ProofVerificationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VerifiedProof {
  const std::string machine_id;
  const std::string public_key_pem;  // trimmed at both ends
  const std::string cert_der;
  const std::int64_t issued_at;
  bool operator==(const VerifiedProof&) const = default;
};

// Bounds in seconds since the epoch; unset: now - 60 s and now + 1825 days.
// Fails with core::x509::X509Error as the certificate layer does.
core::x509::Certificate build_self_signed_cert(const Key& priv, std::string_view machine_id,
                                               std::optional<std::int64_t> not_valid_before = std::nullopt,
                                               std::optional<std::int64_t> not_valid_after = std::nullopt);
std::string create_self_signed_proof(const Key& priv, const core::x509::Certificate& cert, std::string_view machine_id,
                                     std::optional<std::int64_t> now = std::nullopt);
VerifiedProof verify_self_signed_proof(std::string_view proof_jwt, std::int64_t max_age_sec = DEFAULT_PROOF_MAX_AGE_SEC,
                                       std::optional<std::int64_t> now = std::nullopt);

}  // namespace talvenor::cloud::enrollment_lib::proofs
