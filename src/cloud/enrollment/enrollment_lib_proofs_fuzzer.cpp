// Token text into the self-signed proof verifier: it answers a proof or a
// ProofVerificationError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/enrollment/enrollment_lib_proofs.h"

using namespace talvenor::cloud::enrollment_lib::proofs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)verify_self_signed_proof(text, DEFAULT_PROOF_MAX_AGE_SEC, 1700000000);
  } catch (const ProofVerificationError&) {
  }
  return 0;
}
