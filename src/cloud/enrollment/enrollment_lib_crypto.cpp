#include "cloud/enrollment/enrollment_lib_crypto.h"

#include <stdexcept>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pytext.h"

namespace talvenor::cloud::enrollment_lib::crypto {

namespace pkey = core::pkey;

void require_ascii(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      throw std::invalid_argument("'ascii' codec can't encode character in position " + std::to_string(i) +
                                  ": ordinal not in range(128)");
    }
  }
}

IdentityKeypair generate_identity_keypair() {
  Key priv = pkey::generate_ec("P-256");
  Key pub = pkey::public_only(priv);
  return IdentityKeypair{std::move(priv), std::move(pub)};
}

std::string serialize_public_key_pem(const Key& pub) { return pkey::public_pem(pub); }

std::string serialize_private_key_pem(const Key& priv) { return pkey::private_pkcs8_pem(priv); }

Key load_public_key_pem(std::string_view pem) {
  require_ascii(pem);
  Key key = pkey::load_public_pem(pem);
  if (key.type() != pkey::KeyType::kEc) throw std::invalid_argument("expected an EC public key");
  return key;
}

Key load_private_key_pem(std::string_view pem) {
  require_ascii(pem);
  Key key = pkey::load_private_pem(pem);
  if (key.type() != pkey::KeyType::kEc) throw std::invalid_argument("expected an EC private key");
  return key;
}

std::string public_key_fingerprint(const Key& pub) {
  const std::string der = pkey::public_der(pub);
  const auto digest = core::crypto::sha256(
      core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  return core::hex_encode(digest);
}

std::string short_fingerprint_from_hex(std::optional<std::string_view> hex_digest) {
  const std::string text = core::pytext::lower(core::pytext::strip(hex_digest.value_or("")));
  if (text.size() < SHORT_FINGERPRINT_HEX_CHARS) return {};
  std::string out;
  for (std::size_t i = 0; i < SHORT_FINGERPRINT_HEX_CHARS; ++i) {
    const char c = text[i];
    // A non-ASCII character inside the head shows up as a byte >= 0x80 here.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    if (i > 0 && i % 2 == 0) out.push_back(':');
    out.push_back(c);
  }
  return out;
}

std::string short_public_key_fingerprint(const Key& pub) {
  return short_fingerprint_from_hex(public_key_fingerprint(pub));
}

}  // namespace talvenor::cloud::enrollment_lib::crypto
