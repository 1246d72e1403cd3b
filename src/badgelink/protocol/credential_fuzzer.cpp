// Any bytes through Credential::decode: a record or one of the badge link
// errors; a record with a 64-byte signature re-encodes to exactly the input.
// The claim look-ups and the PC-name rules run on whatever decoded.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::credential;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  try {
    const Credential cred = Credential::decode(input);
    if (cred.subject().size() != 65 || cred.version() != CRED_VERSION) std::abort();
    if (cred.signature().size() == 64 && cred.encode() != Bytes(input.begin(), input.end())) std::abort();
    for (const auto& [tag, value] : cred.claims()) {
      if (tag < OPTIONAL_CLAIM_MIN || tag >= T_SIG || cred.claim(tag) != value) std::abort();
    }
    if (cred.claim(T_SUBJECT) || cred.claim(T_SIG)) std::abort();
    const auto name = cred.pc_name();
    if (name && !pc_name_ok(wire::bytes_of(*name))) std::abort();
    try {
      cred.require_scope(Scope::RELAY | Scope::OBSERVE);
    } catch (const ScopeDenied&) {
    }
  } catch (const BadgeLinkError&) {
  }
  const bool ok = pc_name_ok(input);
  try {
    const Bytes claim = pc_name_claim(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!pc_name_ok(claim)) std::abort();
  } catch (const std::invalid_argument&) {
    if (ok && size > 0 && data[0] > 0x20 && data[size - 1] > 0x20 && data[size - 1] < 0x7F) std::abort();
  }
  return 0;
}
