// A scripted machine certificate backend for tests.
//
//   platform::machine_cert_store::FakeBackend fake;
//   fake.set_store("My", {leaf_der, other_der});
//   fake.set_key(leaf_der, {.private_key_pem = key_pem});                  // a CNG key
//   fake.set_key(other_der, {.private_key_pem = pem, .key_spec = 2,         // a CryptoAPI key
//                            .prov_info = KeyProvInfo{"c1", "p", 0x20, 2}, .aes_provider = true});
//
// System stores are memory stores filled by set_store (re-read at each open,
// so a test can change them between scans). CryptoAPI handles sign PKCS#1
// v1.5 with SHA-256 and hand the signature out least significant byte first,
// as CryptSignHashW does. Every call is counted for the test to inspect.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_cert_store.h"

namespace talvenor::platform::machine_cert_store {

// The CryptoAPI step a scripted failure hits.
enum class CapiStep { kCreateHash, kSetHashParam, kSignSize, kSign };

struct CapiFailure {
  CapiStep step = CapiStep::kSign;
  std::uint32_t code = NTE_BAD_ALGID;
};

struct FakeKeyScript {
  // The key (PEM). Empty: the acquisition fails with `acquire_error`.
  std::string private_key_pem;
  std::uint32_t acquire_error = CRYPT_E_NO_KEY_PROPERTY;
  // CERT_NCRYPT_KEY_SPEC: a CNG handle; 1 or 2: a CryptoAPI provider.
  std::uint32_t key_spec = CERT_NCRYPT_KEY_SPEC;
  bool caller_free = true;
  // The key-provider property; none: the certificate has none.
  std::optional<KeyProvInfo> prov_info;
  // Whether the AES provider opens the key's container (else `aes_error`).
  bool aes_provider = false;
  std::uint32_t aes_error = NTE_BAD_KEYSET;
  // CNG statuses of the sizing and the signing call (0: success).
  std::int32_t ncrypt_size_status = 0;
  std::int32_t ncrypt_sign_status = 0;
  // Every signature comes back empty.
  bool empty_signature = false;
  // CryptoAPI failures on the key's own handle and on the AES handle.
  std::optional<CapiFailure> key_capi_failure;
  std::optional<CapiFailure> aes_capi_failure;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend() = default;

  void set_present(bool present);
  // The certificates of system store `name` (replacing earlier ones).
  void set_store(const std::string& name, std::vector<std::string> ders);
  // Opening `name` fails with `code`.
  void set_open_error(const std::string& name, std::uint32_t code);
  // The enumeration of `name` throws std::runtime_error(`message`) when asked
  // for certificate number `position` (0-based).
  void set_enumeration_failure(const std::string& name, std::size_t position, std::string message);
  // The certificate at `position` of `name` cannot be read: its context
  // carries `message` as read_error.
  void set_unreadable(const std::string& name, std::size_t position, std::string message);
  void set_key(const std::string& der, FakeKeyScript script);

  // What happened.
  struct Counts {
    std::vector<std::pair<std::string, std::uint32_t>> opens;  // name, flags
    std::vector<std::uint32_t> acquire_flags;
    std::map<std::string, int> acquisitions;  // by DER
    int ncrypt_frees = 0;
    int capi_releases = 0;        // free_private_key of CryptoAPI handles
    int context_releases = 0;     // release_context
    std::vector<std::uint32_t> aes_acquire_flags;
    std::vector<std::string> aes_containers;
    int key_capi_signs = 0;       // signing attempts on a key's own handle
    int aes_capi_signs = 0;       // on an AES handle
    int ncrypt_signs = 0;
    int closes = 0;
  };
  Counts counts() const;

  bool present() const override;
  StoreHandle open_store(std::uint32_t provider, std::uint32_t flags, std::string_view name) override;
  std::optional<AcquiredKey> acquire_private_key(const CertContext& cert, std::uint32_t flags) override;
  void free_private_key(const KeyHandlePtr& handle, std::uint32_t key_spec) override;
  std::optional<KeyProvInfo> key_prov_info(const CertContext& cert) override;
  KeyHandlePtr acquire_context(std::string_view container, std::string_view provider, std::uint32_t provider_type,
                               std::uint32_t flags) override;
  void release_context(const KeyHandlePtr& handle) override;

  // Internal: called by the fake's handles and stores.
  void count_sign(bool aes, bool capi);
  void count_close();

 private:
  struct StoreScript {
    std::vector<std::string> ders;
    std::optional<std::uint32_t> open_error;
    std::optional<std::pair<std::size_t, std::string>> failure;
    std::map<std::size_t, std::string> unreadable;
  };
  mutable std::mutex mu_;  // guards everything below
  bool present_ = true;
  std::map<std::string, StoreScript> stores_;
  std::map<std::string, FakeKeyScript> keys_;
  Counts counts_;
};

}  // namespace talvenor::platform::machine_cert_store
