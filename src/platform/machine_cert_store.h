// Machine certificate stores and the private keys behind their certificates.
//
// Stores are opened by provider: system stores by name, in-memory stores and
// collections of open stores. On Linux the system stores are folders:
//   "My", "CA" (and any other name): $TALVENOR_CERT_STORE_DIR/<name>
//            (default /etc/talvenor/certstore), read-only; a missing folder is
//            an empty store, an unreadable one fails with code 5.
//   "Root":  the local trust folder $TALVENOR_LOCAL_CA_DIR (default
//            /usr/local/share/ca-certificates, read recursively): the anchors
//            an administrator added, not the distribution's bundle. Writable:
//            an added certificate becomes talvenor-<SHA1>.crt (PEM, 0644,
//            written atomically); a removed one deletes its file, which must
//            hold that certificate alone.
// A store's certificates are the .crt and .pem files (PEM, one certificate or
// more) and .der files, in path order and within a file in order; other files
// and blocks that do not parse are skipped. A store is read when it opens.
//
// The key of certificate X.crt (or X.pem, X.der) is X.key: PEM, owned by root
// (or by the process's own user), no group or other access, matching the
// certificate. Keys are handed out as CNG-like handles (key spec
// CERT_NCRYPT_KEY_SPEC): signing a SHA-256 digest gives RSASSA-PKCS1-v1_5
// with the SHA-256 DigestInfo, or fixed-length ECDSA r‖s. CryptoAPI handles,
// key-provider properties and the AES provider do not exist on Linux: the
// Linux backend never returns them (the fake does).
//
// Failing calls set the calling thread's last error (as GetLastError), read
// with last_error() right after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform::machine_cert_store {

// ---------------------------------------------------------------- constants

inline constexpr std::uint32_t CERT_STORE_PROV_MEMORY = 2;
inline constexpr std::uint32_t CERT_STORE_PROV_SYSTEM_W = 10;
inline constexpr std::uint32_t CERT_STORE_PROV_COLLECTION = 11;
inline constexpr std::uint32_t CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x4;
inline constexpr std::uint32_t CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
inline constexpr std::uint32_t CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
inline constexpr std::uint32_t CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr std::uint32_t CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG = 1;
inline constexpr std::uint32_t CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF;
inline constexpr std::uint32_t CALG_SHA_256 = 0x800C;

// Error codes the layer sets.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008;
inline constexpr std::uint32_t NTE_PERM = 0x80090010;
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016;
inline constexpr std::uint32_t NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr std::uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr std::uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;

inline constexpr std::string_view CERT_STORE_DIR_ENV = "TALVENOR_CERT_STORE_DIR";
inline constexpr std::string_view DEFAULT_CERT_STORE_DIR = "/etc/talvenor/certstore";
inline constexpr std::string_view LOCAL_CA_DIR_ENV = "TALVENOR_LOCAL_CA_DIR";
inline constexpr std::string_view DEFAULT_LOCAL_CA_DIR = "/usr/local/share/ca-certificates";

// The folder of a system store name (see above).
std::filesystem::path system_store_dir(std::string_view name);

// ---------------------------------------------------------------- last error

struct LastError {
  std::uint32_t code = 0;  // the Windows number
  int errno_value = 0;     // the errno behind it, 0 when there was none
};
LastError last_error() noexcept;
void set_last_error(std::uint32_t code, int errno_value = 0) noexcept;
// The system's text for the error: strerror of its errno, else the text of a
// known code, else "Unknown error 0x%08x".
std::string error_text(const LastError& error);
// "0x%08x" of the code.
std::string hex_code(std::uint32_t code);

// ---------------------------------------------------------------- stores

class Store;

// One certificate of a store (a context: shared, so "duplicate" and "free"
// are reference counts and a context outlives its enumeration step).
struct Certificate {
  std::string der;
  const Store* owner = nullptr;
  std::size_t position = 0;     // index in the owner at open time
  std::filesystem::path file;   // the file it came from (folder stores)
  std::size_t certs_in_file = 1;
  std::optional<std::string> read_error;  // the fake's unreadable encoding
};
using CertContext = std::shared_ptr<const Certificate>;

class Store {
 public:
  virtual ~Store() = default;
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The certificate after `prev` in enumeration order (the first for null);
  // null at the end.
  virtual CertContext next(const CertContext& prev) = 0;
  // Adds one DER certificate; with CERT_STORE_ADD_USE_EXISTING an identical
  // one already there is kept. False with the last error set.
  virtual bool add_encoded(std::string_view der, std::uint32_t disposition) = 0;
  // The first certificate whose SHA-1 of the DER equals `sha1`; null when none.
  virtual CertContext find_sha1(std::string_view sha1) = 0;
  // Deletes that certificate. False with the last error set.
  virtual bool remove(const CertContext& cert) = 0;
  // Joins `sibling` to a collection. False with the last error set.
  virtual bool add_to_collection(const std::shared_ptr<Store>& sibling, std::uint32_t flags,
                                 std::uint32_t priority);
  // Closes the store; true when its content changed since it was opened
  // (the caller then rebuilds what is derived from it). Idempotent.
  virtual bool close() = 0;
};
using StoreHandle = std::shared_ptr<Store>;

// An empty store in memory.
StoreHandle make_memory_store();
// An empty collection: enumerates its siblings by priority (highest first,
// equal ones in joining order), adds through the highest-priority sibling
// joined with CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG.
StoreHandle make_collection_store();

// ---------------------------------------------------------------- keys

// One CryptoAPI hash object.
class CapiHash {
 public:
  virtual ~CapiHash() = default;
  // HP_HASHVAL: the value becomes the hash, unchanged.
  virtual bool set_hash_value(std::string_view value) = 0;
  // CryptSignHashW: `out` null asks for the length. The signature is least
  // significant byte first. False with the last error set.
  virtual bool sign(std::uint32_t key_spec, std::string* out, std::uint32_t* length) = 0;
};

// A key handle: a CNG key (key spec CERT_NCRYPT_KEY_SPEC) or a CryptoAPI
// provider (any other key spec).
class KeyHandle {
 public:
  virtual ~KeyHandle() = default;
  // NCryptSignHash. `pkcs1_sha256`: PKCS#1 v1.5 padding with the SHA-256
  // DigestInfo; otherwise the key's plain form (ECDSA r‖s). `out` null asks
  // for the length. Returns the status, 0 on success.
  virtual std::int32_t ncrypt_sign_hash(std::string_view digest, bool pkcs1_sha256, std::string* out,
                                        std::uint32_t* length) = 0;
  // CryptCreateHash; null with the last error set.
  virtual std::unique_ptr<CapiHash> create_hash(std::uint32_t algorithm) = 0;
};
using KeyHandlePtr = std::shared_ptr<KeyHandle>;

struct AcquiredKey {
  KeyHandlePtr handle;
  std::uint32_t key_spec = CERT_NCRYPT_KEY_SPEC;
  bool caller_free = true;
};

// A certificate's key-provider property.
struct KeyProvInfo {
  std::optional<std::string> container;
  std::optional<std::string> provider;
  std::uint32_t flags = 0;
  std::uint32_t key_spec = 0;
};

// ---------------------------------------------------------------- backend

class Backend {
 public:
  virtual ~Backend() = default;
  // Whether machine certificate stores exist here.
  virtual bool present() const = 0;
  // CertOpenStore. `name` for system stores. Null with the last error set.
  virtual StoreHandle open_store(std::uint32_t provider, std::uint32_t flags, std::string_view name) = 0;
  // CryptAcquireCertificatePrivateKey. Nullopt with the last error set.
  virtual std::optional<AcquiredKey> acquire_private_key(const CertContext& cert, std::uint32_t flags) = 0;
  // NCryptFreeObject (CNG key spec) or CryptReleaseContext.
  virtual void free_private_key(const KeyHandlePtr& handle, std::uint32_t key_spec) = 0;
  // CertGetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID).
  virtual std::optional<KeyProvInfo> key_prov_info(const CertContext& cert) = 0;
  // CryptAcquireContextW. Null with the last error set.
  virtual KeyHandlePtr acquire_context(std::string_view container, std::string_view provider,
                                       std::uint32_t provider_type, std::uint32_t flags) = 0;
  // CryptReleaseContext of a handle from acquire_context.
  virtual void release_context(const KeyHandlePtr& handle) = 0;
};

// The Linux backend over the folders above.
Backend& system_backend();

// ---------------------------------------------------------------- reader

// The certificates of one store file, by its name's suffix (.crt and .pem:
// PEM blocks, .der: one DER certificate; anything else: none). Blocks that do
// not parse are skipped.
std::vector<std::string> read_store_file(std::string_view file_name, std::string_view bytes);

// A key handle over a PEM private key (the Linux backend's CNG-like handle);
// null when the PEM is not a private key.
KeyHandlePtr key_handle_from_pem(std::string_view pem);
// Whether `pem`'s private key is the key of certificate `der`.
bool key_matches_certificate(std::string_view pem, std::string_view der);

}  // namespace talvenor::platform::machine_cert_store
