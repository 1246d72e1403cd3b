/*
 * Keeps P-256 keys in a map by handle, with a set marking the handles whose key is ephemeral and
 * may be replaced; one mutex guards both. Operations that use a key copy its shared pointer under
 * the lock and run the primitive after releasing it. A slow signature therefore does not hold up
 * other threads, and a concurrent remove or replacement cannot free a key still in use.
 */
#include "badgelink/agent/keystore_memory.h"

#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink {

KeyStore::Bytes InMemoryKeyStore::generate(std::string_view handle, bool ephemeral) {
  std::lock_guard lock(mu_);
  const auto at = keys_.find(handle);
  if (at != keys_.end() && !ephemeral_.contains(handle)) {
    throw KeyStoreError("handle " + quoted_handle(handle) + " already in use");
  }
  // Made before the map or set changes, so a failure here leaves the old key and its mark as they
  // were.
  auto key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes point = crypto::public_bytes(*key);
  if (at != keys_.end()) {
    at->second = std::move(key);
  } else {
    keys_.emplace(std::string(handle), std::move(key));
  }
  // An ordinary key that replaces an ephemeral one must lose the mark, or the next generate would
  // overwrite it.
  if (ephemeral) {
    ephemeral_.emplace(handle);
  } else if (const auto e = ephemeral_.find(handle); e != ephemeral_.end()) {
    ephemeral_.erase(e);
  }
  return point;
}

InMemoryKeyStore::Key InMemoryKeyStore::_get(std::string_view handle) {
  std::lock_guard lock(mu_);
  const auto at = keys_.find(handle);
  if (at == keys_.end()) throw KeyStoreError("no key at handle " + quoted_handle(handle));
  return at->second;
}

KeyStore::Bytes InMemoryKeyStore::public_key(std::string_view handle) { return crypto::public_bytes(*_get(handle)); }

KeyStore::Bytes InMemoryKeyStore::sign(std::string_view handle, ByteView data) {
  return crypto::ecdsa_sign(*_get(handle), data);
}

KeyStore::SecretBytes InMemoryKeyStore::ecdh(std::string_view handle, ByteView peer_point) {
  const Key key = _get(handle);
  return crypto::ecdh(*key, peer_point);
}

KeyStore::SecretBytes InMemoryKeyStore::export_scalar(std::string_view handle) {
  return crypto::private_scalar(*_get(handle));
}

bool InMemoryKeyStore::exists(std::string_view handle) {
  std::lock_guard lock(mu_);
  return keys_.find(handle) != keys_.end();
}

void InMemoryKeyStore::remove(std::string_view handle) {
  std::lock_guard lock(mu_);
  if (const auto at = keys_.find(handle); at != keys_.end()) keys_.erase(at);
  if (const auto e = ephemeral_.find(handle); e != ephemeral_.end()) ephemeral_.erase(e);
}

}  // namespace talvenor::badgelink
