// The machine's own certificates: ADCS client-authentication certificate
// selection with a signer bound to the certificate's key, the issuer chain
// from the machine stores, and the diagnostics report of those certificates.
//
// The stores and keys come from platform/machine_cert_store (on Linux the
// folder stores; the CryptoAPI paths exist only in the scripted fake). The
// module keeps three caches: the best certificate and the listing, each for
// 300 s of the injected clock's monotonic time, and one signer per
// certificate fingerprint for the life of the module. The result caches are
// atomic entries; `_identity_lock` guards the signer cache, never a scan, a
// key acquisition or a signature.
// Logger "durer_v2.core.cert_store".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/x509.h"
#include "platform/machine_cert_store.h"

namespace talvenor::core {
class Clock;
}

namespace talvenor::cloud::cert_store {

namespace mcs = platform::machine_cert_store;

inline constexpr std::string_view LOGGER_NAME = "durer_v2.core.cert_store";

// Values the module passes to the store layer.
inline constexpr std::uint32_t _CERT_STORE_PROV_SYSTEM_W = mcs::CERT_STORE_PROV_SYSTEM_W;
inline constexpr std::uint32_t _STORE_OPEN_FLAGS =
    mcs::CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG | mcs::CERT_SYSTEM_STORE_LOCAL_MACHINE;  // 0x20004
inline constexpr std::uint32_t _CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
inline constexpr std::uint32_t _CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x40000;
inline constexpr std::uint32_t _CERT_NCRYPT_KEY_SPEC = mcs::CERT_NCRYPT_KEY_SPEC;
inline constexpr std::uint32_t _CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr std::uint32_t _HP_HASHVAL = 2;
inline constexpr std::uint32_t _CALG_SHA_256 = mcs::CALG_SHA_256;
inline constexpr std::uint32_t _PROV_RSA_AES = 24;
inline constexpr std::uint32_t _CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr std::uint32_t _CRYPT_SILENT = 0x40;
inline constexpr std::string_view _MS_ENH_RSA_AES_PROV_W = "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr std::uint32_t _NCRYPT_PAD_PKCS1_FLAG = 2;
inline constexpr std::string_view _BCRYPT_SHA256_ALGORITHM = "SHA256";

inline constexpr std::string_view _OID_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
inline constexpr double _IDENTITY_TTL_S = 300.0;
inline constexpr std::string_view SIGNING_PROBE = "talvenor-adcs-signing-probe-v1";
inline constexpr int MAX_DEPTH = 10;

// A failed signing call of the key layer; the signer's fallback catches this
// kind only.
class OsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- predicates

// One DER certificate, or nullopt for bytes the DER reader refuses or whose
// validity times do not decode.
std::optional<core::x509::Certificate> _parse_cert(std::string_view der);
bool _cert_has_client_auth_eku(const core::x509::Certificate& cert);
// notBefore <= now_ts <= notAfter.
bool _cert_is_currently_valid(const core::x509::Certificate& cert, std::int64_t now_ts);
// The subject's first common name, "" when none or unreadable.
std::string _cert_cn(const core::x509::Certificate& cert);
std::string _sha256_hex(std::string_view der);
// (host name contained in the CN, CN not a GUID, not_after); ASCII case folding.
using Rank = std::tuple<int, int, std::int64_t>;
Rank _cert_rank(const std::optional<std::string>& cn, const std::optional<std::string>& hostname,
                std::int64_t not_after);
// The GUID pattern: anchored, any case, one final "\n" allowed.
bool _is_guid(std::string_view text);
// Whether the certificate's public key is RSA (false when unreadable).
bool _is_rsa(const core::x509::Certificate& cert);
// "RSA", "EC (secp256r1)", "Ed25519PublicKey", ..., or "unknown".
std::string _key_algo(const core::x509::Certificate& cert);

// Standard Base64, no line breaks.
std::string der_to_b64(std::string_view der);

// ---------------------------------------------------------------- signer

// Signs with a certificate's key: SHA-256 of the message, then CNG or
// CryptoAPI (first on the AES provider's handle when there is one).
class Signer {
 public:
  Signer(mcs::KeyHandlePtr handle, std::uint32_t key_spec, bool is_rsa, mcs::KeyHandlePtr aes_hprov);
  std::string operator()(std::string_view message) const;

  const mcs::KeyHandlePtr& handle() const { return handle_; }
  std::uint32_t key_spec() const { return key_spec_; }
  bool is_rsa() const { return is_rsa_; }
  const mcs::KeyHandlePtr& aes_hprov() const { return aes_hprov_; }

 private:
  mcs::KeyHandlePtr handle_;
  std::uint32_t key_spec_;
  bool is_rsa_;
  mcs::KeyHandlePtr aes_hprov_;
};
using SignerPtr = std::shared_ptr<const Signer>;

// NCryptSignHash with PKCS#1 v1.5 / SHA-256 padding for RSA. Throws OsError.
std::string _cng_sign(const mcs::KeyHandlePtr& hkey, std::string_view digest, bool is_rsa);
// CryptoAPI signature of the digest, returned most significant byte first. Throws OsError.
std::string _cryptoapi_sign(const mcs::KeyHandlePtr& hprov, std::string_view digest, std::uint32_t key_spec);

// ---------------------------------------------------------------- records

struct MachineCert {
  std::string der;
  std::vector<std::string> chain_ders;
  std::string subject_cn;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::string sha256_hex;
  SignerPtr sign;
};
using MachineCertPtr = std::shared_ptr<const MachineCert>;
using MachineCertList = std::shared_ptr<const std::vector<MachineCert>>;

// The module: its store backend, clock, host name and caches.
struct ModuleDeps {
  mcs::Backend* backend = nullptr;          // default: the platform's backend
  const core::Clock* clock = nullptr;       // default: core::system_clock()
  std::function<std::string()> hostname;    // default: gethostname, "" on failure
};

class Module {
 public:
  using Deps = ModuleDeps;
  Module() : Module(Deps{}) {}
  explicit Module(Deps deps);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // -------- store bindings
  bool _is_windows() const;
  mcs::StoreHandle _open_local_machine_store(std::string_view name) const;
  void _close_store(const mcs::StoreHandle& handle) const;
  mcs::CertContext _enum_next(const mcs::StoreHandle& store, const mcs::CertContext& prev) const;
  // Throws std::runtime_error for a context whose encoding cannot be read.
  static std::string _ctx_der(const mcs::CertContext& ctx);
  std::optional<mcs::AcquiredKey> _acquire_private_key(const mcs::CertContext& ctx) const;
  void _free_private_key(const mcs::KeyHandlePtr& handle, std::uint32_t key_spec) const;

  // -------- signer
  std::optional<mcs::KeyProvInfo> _get_key_prov_info(const mcs::CertContext& ctx) const;
  mcs::KeyHandlePtr _acquire_aes_csp(const mcs::CertContext& ctx) const;
  SignerPtr _build_signer(const mcs::CertContext& ctx, bool is_rsa) const;
  SignerPtr _get_or_build_signer(const std::string& fp_hex, const mcs::CertContext& ctx, bool is_rsa);

  // -------- selection
  MachineCertPtr find_adcs_client_auth_cert(std::optional<std::int64_t> now_ts = std::nullopt);
  MachineCertList list_adcs_client_auth_certs(std::optional<std::int64_t> now_ts = std::nullopt);
  MachineCertPtr _find_adcs_client_auth_cert_uncached(std::optional<std::int64_t> now_ts = std::nullopt);
  MachineCertList _list_adcs_client_auth_certs_uncached(std::optional<std::int64_t> now_ts = std::nullopt);

  // -------- chain
  std::vector<std::string> _walk_issuer_chain(const std::string& leaf_der, const mcs::StoreHandle& my_store) const;
  std::optional<std::string> _find_cert_by_subject(const mcs::StoreHandle& store, const std::string& subject_der,
                                                   const std::set<std::string>& skip_fps) const;

  // -------- report
  nlohmann::ordered_json inspect_adcs_certs() const;

  mcs::Backend& backend() const { return *backend_; }

 private:
  double monotonic_s() const;
  std::int64_t wall_now_s() const;

  mcs::Backend* backend_;
  const core::Clock* clock_;
  std::function<std::string()> hostname_;

  // The two result caches: a result and the monotonic time it was stored,
  // swapped as one immutable entry, so a hit takes no lock.
  template <class T>
  struct CacheEntry {
    double ts = -1.0;
    T val;
  };
  std::atomic<std::shared_ptr<const CacheEntry<MachineCertPtr>>> _find_cache;
  std::atomic<std::shared_ptr<const CacheEntry<MachineCertList>>> _list_cache;
  mutable std::mutex _identity_lock;  // guards _signer_cache
  std::map<std::string, SignerPtr> _signer_cache;
};

// The process-wide module (platform backend, real clock).
Module& module();
MachineCertPtr find_adcs_client_auth_cert(std::optional<std::int64_t> now_ts = std::nullopt);
MachineCertList list_adcs_client_auth_certs(std::optional<std::int64_t> now_ts = std::nullopt);
nlohmann::ordered_json inspect_adcs_certs();

}  // namespace talvenor::cloud::cert_store
