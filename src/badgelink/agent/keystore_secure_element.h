#pragma once

// Placeholder for a key store whose keys would live in an ST-SAFE secure
// element: a peer can be assembled with it, and its first key operation is
// refused with a message that names the operation. The transport is kept and
// never used.

#include <memory>
#include <string_view>

#include "badgelink/agent/keystore.h"

namespace talvenor::badgelink {

class SecureElementKeyStore : public KeyStore {
 public:
  explicit SecureElementKeyStore(std::shared_ptr<void> transport = nullptr) : _transport(std::move(transport)) {}

  // Each refuses with KeyStoreError "SecureElementKeyStore.<operation> not
  // implemented — …", the operation named as the store interface names it
  // ("public", "delete" for public_key and remove).
  Bytes generate(std::string_view handle, bool ephemeral = false) override;
  Bytes public_key(std::string_view handle) override;
  Bytes sign(std::string_view handle, ByteView data) override;
  SecretBytes ecdh(std::string_view handle, ByteView peer_point) override;
  bool exists(std::string_view handle) override;
  void remove(std::string_view handle) override;
  // export_scalar: the interface's default refusal.

 private:
  [[noreturn]] static void _refuse(std::string_view what);

  std::shared_ptr<void> _transport;
};

}  // namespace talvenor::badgelink
