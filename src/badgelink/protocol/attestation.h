#pragma once

// Badge attestation: a badge proves during enrollment that it is a genuine
// badge of the maker by signing a digest of the exchange and its two public
// points with the key of an attestation certificate; the enrolling side grades
// the proof against the certificates it trusts, each pinned by the SHA-256 of
// its DER bytes. Certificates are parsed only when a trust record is built.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink::attestation {

using crypto::Bytes;
using crypto::ByteView;

inline constexpr std::string_view ATTEST_CONTEXT = "talvenor/badgelink/claim-attest/v1";
inline constexpr std::size_t REF_LEN = 32;
inline constexpr std::size_t SIG_LEN = 64;
inline constexpr std::string_view ASSURANCE_FACTORY = "factory";
inline constexpr std::string_view ASSURANCE_BATCH = "batch";
inline constexpr std::string_view ASSURANCE_RETROFIT = "retrofit";

// Bytes that are no DER X.509 certificate; OpenSSL's text. Not a badge link error.
class CertificateParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A badge refused: `reason` is the machine-readable cause.
class AttestationRefused : public CredentialError {
 public:
  static constexpr std::string_view NAME = "AttestationRefused";
  AttestationRefused(std::string reason, std::string message)
      : CredentialError(NAME, std::move(message), {}), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// SHA-256(ATTEST_CONTEXT ‖ salt_id ‖ SHA-256(owner_pub ‖ device_pub)).
Bytes claim_digest(ByteView salt_id, ByteView owner_pub, ByteView device_pub);
// SHA-256 of the DER bytes exactly as given.
Bytes cert_ref(ByteView cert_der);
// The certificate's 65-byte P-256 point. CertificateParseError for bytes that are
// no certificate (trailing bytes included); CredentialError
// "an attestation certificate must carry a P-256 key" for any other key.
Bytes public_key_of(ByteView cert_der);
// Random-nonce ECDSA over a ready 32-byte digest, r‖s; std::invalid_argument for
// another digest length.
Bytes sign_claim(const crypto::PrivateKey& signer, ByteView digest);
// False for a signature that is not 64 bytes or does not verify, and for a digest
// that is not 32 bytes; load_public's errors for a bad point.
bool verify_digest(ByteView pub, ByteView digest, ByteView sig);

struct AttestationTrust {
  std::map<Bytes, Bytes> keys;         // certificate reference to public point
  std::map<Bytes, std::string> names;  // certificate reference to the name it was given under
  bool require = false;

  // In list order; a certificate listed twice keeps the later name. The first
  // certificate that fails ends the call with its error.
  static AttestationTrust from_certs(const std::vector<std::pair<std::string, Bytes>>& certs, bool require = false);
  AttestationTrust with_require(bool require) const;
  // ASSURANCE_RETROFIT or ASSURANCE_BATCH, else AttestationRefused.
  std::string check(const std::optional<Bytes>& ref, const std::optional<Bytes>& sig, ByteView digest) const;
};

}  // namespace talvenor::badgelink::attestation
