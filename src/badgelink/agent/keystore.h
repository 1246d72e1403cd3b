#pragma once

// The one interface through which a badge link peer holds its P-256 keys: keys
// live under text handles and are used (sign, ECDH, public point) without the
// private key leaving the store; only stores that choose to export a scalar.
//
// C++ names: `public_key` and `remove` stand for the operations that cannot be
// called `public` and `delete` here.
//
// Ephemeral keys (generate with `ephemeral` set) live in memory only and are
// replaced by a later generate at their handle; a key made without the flag is
// never replaced, its handle must be removed first.
//
// Every store guards its own maps with one mutex, so a store may be shared
// between threads; `require_absent` followed by `generate` is still two calls.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "badgelink/protocol/crypto.h"

namespace talvenor::badgelink {

// The conventional handles of a badge, in order, with their descriptions. No
// store consults it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> WELL_KNOWN = {{
    {"device_identity", "DIK \u2014 factory device identity key (never wiped)"},
    {"owner", "per-claim owner/LDevID key (wiped on factory reset / release)"},
    {"bootstrap", "ephemeral enrollment bootstrap key (RAM only, one claim)"},
}};

class KeyStore {
 public:
  using Bytes = crypto::Bytes;
  using ByteView = crypto::ByteView;
  using SecretBytes = crypto::SecretBytes;

  virtual ~KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // A new key at `handle`; returns its 65-byte point. KeyStoreError "handle
  // '<h>' already in use" when the handle holds a key made without the flag.
  virtual Bytes generate(std::string_view handle, bool ephemeral = false) = 0;
  // The handle's 65-byte uncompressed point.
  virtual Bytes public_key(std::string_view handle) = 0;
  // ECDSA P-256 over SHA-256 of `data`, RFC 6979 nonces, raw r‖s (64 bytes).
  virtual Bytes sign(std::string_view handle, ByteView data) = 0;
  // Raw 32-byte shared secret with a 65-byte peer point (the primitive's
  // WireFormatError / CryptoError for a bad point).
  virtual SecretBytes ecdh(std::string_view handle, ByteView peer_point) = 0;
  virtual bool exists(std::string_view handle) = 0;
  // Removes the handle's key; a handle without a key is no error.
  virtual void remove(std::string_view handle) = 0;
  // The 32-byte private scalar. Refused by default with "<type_name()> does
  // not export private keys", whatever the handle.
  virtual SecretBytes export_scalar(std::string_view handle);

  // KeyStoreError "handle '<h>' already in use" when `exists` is true.
  void require_absent(std::string_view handle);

  // The most derived type's own name, without namespaces ("InMemoryKeyStore").
  virtual std::string type_name() const;

 protected:
  KeyStore() = default;
};

// A handle as the stores' messages write it: Python's repr of the text.
std::string quoted_handle(std::string_view handle);

}  // namespace talvenor::badgelink
