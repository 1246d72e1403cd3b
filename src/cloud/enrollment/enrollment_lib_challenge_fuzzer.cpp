// Signature text, PEM text, nonce and machine identifier into the binding
// message and both verifiers, and any text into the approval-code normaliser:
// only the documented error types come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_lib_codes.h"
#include "cloud/enrollment/enrollment_lib_crypto.h"

using namespace talvenor::cloud::enrollment_lib;
namespace pkey = talvenor::core::pkey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pkey::Key ec = pkey::generate_ec();
  static const std::string ec_pem = crypto::serialize_public_key_pem(ec);
  std::string fields[4];
  std::size_t pos = 0;
  for (auto& f : fields) {
    if (pos + 2 > size) break;
    std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    f.assign(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
  }
  const std::string& signature = fields[0];
  const std::string pem = fields[1].empty() ? ec_pem : fields[1];
  const std::string& nonce = fields[2];
  const std::string& machine_id = fields[3];
  try {
    const std::string msg = challenge::adcs_binding_message(nonce, machine_id, pem);
    if (msg.size() != 72 + nonce.size() + machine_id.size()) std::abort();
  } catch (const challenge::ChallengeError&) {
  } catch (const std::invalid_argument&) {  // not ASCII, or not an EC key
  } catch (const pkey::PkeyError&) {       // not a PEM public key
  }
  try {
    challenge::verify_challenge_signature(ec, nonce, signature);
  } catch (const challenge::ChallengeError&) {
  }
  try {
    challenge::verify_adcs_binding_signature(ec, nonce, machine_id, pem, signature);
  } catch (const challenge::ChallengeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const pkey::PkeyError&) {
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string normal = codes::normalize_approval_code(text);
  if (normal.size() > size || codes::normalize_approval_code(normal) != normal) std::abort();
  return 0;
}
