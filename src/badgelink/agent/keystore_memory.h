#pragma once

// The key store kept wholly in process memory: every key, ephemeral or not,
// ends with the store object; scalars can be exported. The store for peers
// that need no persistence (the enrollment routes' organisation CA).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "badgelink/agent/keystore.h"

namespace talvenor::badgelink {

class InMemoryKeyStore : public KeyStore {
 public:
  InMemoryKeyStore() = default;

  Bytes generate(std::string_view handle, bool ephemeral = false) override;
  Bytes public_key(std::string_view handle) override;
  Bytes sign(std::string_view handle, ByteView data) override;
  SecretBytes ecdh(std::string_view handle, ByteView peer_point) override;
  SecretBytes export_scalar(std::string_view handle) override;
  bool exists(std::string_view handle) override;
  void remove(std::string_view handle) override;

 private:
  using Key = std::shared_ptr<const crypto::PrivateKey>;
  // The key at the handle (shared, so the primitive runs outside the lock);
  // KeyStoreError "no key at handle '<h>'".
  Key _get(std::string_view handle);

  std::mutex mu_;  // guards keys_ and ephemeral_
  std::map<std::string, Key, std::less<>> keys_;
  std::set<std::string, std::less<>> ephemeral_;  // each also in keys_
};

}  // namespace talvenor::badgelink
