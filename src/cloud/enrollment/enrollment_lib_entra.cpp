#include "cloud/enrollment/enrollment_lib_entra.h"

#include <exception>

#include "cloud/enrollment/enrollment_lib_ca_trust.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "core/bytes.h"
#include "core/pkey.h"
#include "core/x509.h"

namespace talvenor::cloud::enrollment_lib::entra {

namespace pkey = core::pkey;
namespace x509 = core::x509;

namespace {

// A decoder or verifier failure kept as the cause of an EntraProofError.
class Base64Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class SignatureMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

VerifiedEntraProof verify_entra_device_proof(const std::vector<std::string>& chain_ders,
                                             const std::string& challenge_nonce,
                                             const std::string& challenge_signature_b64,
                                             const std::vector<std::string>& trusted_roots_pem,
                                             std::optional<std::int64_t> now) {
  if (chain_ders.empty()) throw EntraProofError("empty chain");
  if (trusted_roots_pem.empty()) throw EntraProofError("no trusted roots configured");
  if (challenge_nonce.empty()) throw EntraProofError("empty challenge nonce");
  ca_trust::ChainOptions options;
  options.now = now;
  const ca_trust::CAMatchResult match = ca_trust::verify_chain_against_trusted_roots(chain_ders, trusted_roots_pem, options);
  if (!match.matched) throw EntraProofError("chain not trusted: " + match.reason.value_or(""));

  x509::Certificate leaf;
  try {
    leaf = x509::from_der(chain_ders.front());
  } catch (const x509::X509Error& e) {
    std::throw_with_nested(EntraProofError(std::string("leaf parse error: ") + e.what()));
  }
  const pkey::Key key = leaf.public_key();
  const std::string message = challenge::DOMAIN_TAG + challenge_nonce;

  const auto decoded = core::base64_decode_lenient(challenge_signature_b64);
  if (!decoded.bytes) {
    try {
      throw Base64Failure(decoded.reason);
    } catch (const Base64Failure&) {
      std::throw_with_nested(EntraProofError("PoP: signature not valid base64: " + decoded.reason));
    }
  }
  if (key.type() != pkey::KeyType::kEc && key.type() != pkey::KeyType::kRsa) {
    throw EntraProofError("unsupported leaf key type");
  }
  if (!pkey::verify(key, message, *decoded.bytes)) {
    try {
      throw SignatureMismatch("invalid signature");
    } catch (const SignatureMismatch&) {
      std::throw_with_nested(EntraProofError("PoP: signature does not verify"));
    }
  }

  const auto cns = leaf.subject_values("CN");
  if (cns.empty()) throw EntraProofError("leaf missing subject CN");
  std::optional<std::string> tenant;
  try {
    const auto orgs = leaf.subject_values("O");
    if (!orgs.empty()) tenant = orgs.front();
  } catch (const x509::X509Error&) {
    // An unreadable organisation leaves the tenant absent; the proof stands.
  }
  return VerifiedEntraProof{cns.front(), cns.front(), leaf.sha256_hex(), tenant,
                            match.matched_root_fingerprint.value_or("")};
}

}  // namespace talvenor::cloud::enrollment_lib::entra
