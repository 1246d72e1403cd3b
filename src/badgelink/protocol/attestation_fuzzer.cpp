// Any bytes as an attestation certificate: a point, CredentialError or
// CertificateParseError. Then the bytes split into a reference and a
// signature, checked against a fixed trust record: a level or a refusal.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <optional>

#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::attestation;

namespace {

struct Fixed {
  crypto::PrivateKey key = crypto::load_private(Bytes(32, 0x21));
  Bytes digest = claim_digest(Bytes(32, 1), Bytes(65, 2), Bytes(65, 3));
  AttestationTrust trust{{{Bytes(REF_LEN, 0), crypto::public_bytes(key)}}, {}, false};
  AttestationTrust required = trust.with_require(true);
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    if (public_key_of(input).size() != 65) std::abort();
  } catch (const CredentialError&) {
  } catch (const CertificateParseError&) {
  }
  // First byte: where the rest splits; bits 7 and 6 of the second leave ref or
  // sig absent, bit 0 picks the record that does not require attestation.
  if (size < 2) return 0;
  const std::size_t cut = std::min<std::size_t>(data[0], size - 2);
  const ByteView rest = input.subspan(2);
  std::optional<Bytes> ref, sig;
  if (!(data[1] & 0x80)) ref = Bytes(rest.begin(), rest.begin() + cut);
  if (!(data[1] & 0x40)) sig = Bytes(rest.begin() + cut, rest.end());
  const AttestationTrust& trust = (data[1] & 1) ? fixed().trust : fixed().required;
  try {
    const std::string level = trust.check(ref, sig, fixed().digest);
    if (level != ASSURANCE_BATCH && level != ASSURANCE_RETROFIT) std::abort();
  } catch (const AttestationRefused&) {
  }
  return 0;
}
