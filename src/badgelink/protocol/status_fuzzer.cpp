// Any bytes through parse_status and open_attested, the latter also with the
// body signed correctly by a fixed owner key so that the parse is reached: a
// nonce under 16 or over 64 bytes is refused whatever the body holds, a
// correctly signed body gives exactly what parse_status gives, and only the
// classes of the wire, crypto and notify layers come out.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/status.h"

using namespace talvenor::badgelink;
using status::Bytes;

namespace {

// The record, or the text of the refusal.
template <class F>
std::pair<std::optional<status::StatusRecord>, std::string> outcome(F&& f) {
  try {
    return {f(), ""};
  } catch (const CredentialError& e) {
    return {std::nullopt, std::string("credential:") + e.what()};
  } catch (const BadgeLinkError& e) {
    if (!dynamic_cast<const WireFormatError*>(&e) && !dynamic_cast<const CryptoError*>(&e)) std::abort();
    return {std::nullopt, e.what()};
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const crypto::PrivateKey owner = crypto::load_private(Bytes(32, 0x3C));
  static const Bytes owner_pub = crypto::public_bytes(owner);
  const std::size_t nonce_len = std::min<std::size_t>(data[0] % 80, size - 1);
  const Bytes nonce(data + 1, data + 1 + nonce_len);
  const Bytes rest(data + 1 + nonce_len, data + size);

  const auto parsed = outcome([&] { return status::parse_status(rest); });
  const auto raw = outcome([&] { return status::open_attested(owner_pub, nonce, rest); });
  const bool nonce_ok = nonce.size() >= status::NONCE_MIN && nonce.size() <= status::NONCE_MAX;
  if (!nonce_ok && raw.second != "credential:status nonce of the wrong length") std::abort();
  if (raw.first && !nonce_ok) std::abort();
  if (!nonce_ok || rest.size() > 65535) return 0;

  const Bytes body = status::encode_attested(rest, crypto::ecdsa_sign(owner, status::signing_bytes(nonce, rest)));
  const auto signed_ = outcome([&] { return status::open_attested(owner_pub, nonce, body); });
  if (signed_ != parsed) std::abort();
  return 0;
}
