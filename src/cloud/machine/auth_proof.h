// Machine proofs for the console: short-lived RS256 tokens signed with the
// Entra device certificate or the AD CS machine certificate (through
// PowerShell, which holds their keys) and with the agent's own self-signed
// key, plus the notices of new keys and of certificates about to expire.
//
// Auth proofs are a JSON array of {"cert_type", "jwt"} records, in the order
// entra-device, adcs-machine, self-signed. On Linux there is no PowerShell
// and no Windows certificate store, so the machine proves itself with the
// self-signed key alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/pkey.h"
#include "core/x509.h"

namespace talvenor::cloud::auth_proof {

using Json = nlohmann::ordered_json;

// ---- token format

inline constexpr std::int64_t JWT_VALIDITY_SECONDS = 300;
inline constexpr std::string_view CERT_TYPE_ENTRA = "entra-device";
inline constexpr std::string_view CERT_TYPE_ADCS = "adcs-machine";
inline constexpr std::string_view CERT_TYPE_SELF_SIGNED = "self-signed";

// Base64 with the URL-safe alphabet, trailing "=" removed.
std::string _b64url_encode(std::string_view data);

// {"alg", "typ", "x5c", "x5t#S256"} in this order.
Json token_header(const std::vector<std::string>& cert_chain_b64, const std::string& thumbprint_sha256);
// The ten claims in their order; tenant, device and domain come from the
// capabilities members entra_tenant_id, entra_device_id and domain_name
// (null when missing; a capabilities value that is no object has none).
Json token_claims(std::string_view cert_type, const std::string& machine_id, const std::string& hostname,
                  const Json& caps, const std::string& thumbprint_sha256, std::int64_t iat);
// Compact JSON of each (ASCII, "/" unescaped), base64url, joined by ".".
std::string signing_input(const Json& header, const Json& claims);
// Only base64url characters around exactly one ".": what may enter a script.
bool is_signing_input(std::string_view text);

// ---- certificate notices

using CertEventCallback = std::function<void(const Json&)>;

// The process-wide hook; the event pipeline sets it while it is built.
void set_cert_event_callback(CertEventCallback callback);
std::shared_ptr<const CertEventCallback> cert_event_callback();

inline constexpr std::int64_t EXPIRY_NOTICE_DAYS = 30;

Json key_rotated_record(const std::string& new_fingerprint, std::int64_t timestamp);
Json cert_expiring_record(const Json& cert_type, std::int64_t days_remaining, const std::string& not_after,
                          std::int64_t timestamp);
// "YYYY-MM-DDTHH:MM:SS+00:00" of seconds since the epoch.
std::string iso_utc(std::int64_t seconds);

// Announces every proof whose leaf certificate has fewer than 30 days left.
// Never throws.
void check_cert_expiry(const Json& proofs, const CertEventCallback* hook, const core::Clock& clock);
// The same with the process-wide hook and the system clock.
void _check_cert_expiry_notifications(const Json& proofs);

// ---- self-signed machine key

inline constexpr std::string_view KEY_DIR_SDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view KEY_FILE_SDDL = "D:P(A;;FR;;;SY)(A;;FR;;;BA)";
inline constexpr std::string_view SID_SYSTEM = "*S-1-5-18";
inline constexpr std::string_view SID_ADMINISTRATORS = "*S-1-5-32-544";
inline constexpr std::string_view KEY_FILE_NAME = "machine_key.pem";
inline constexpr std::string_view CERT_FILE_NAME = "machine_cert.pem";
inline constexpr std::string_view CERT_ORGANIZATION = "Talvenor Durer Self-Signed";
inline constexpr std::int64_t CERT_VALIDITY_DAYS = 3650;

// <program data>/TalvenorDurer/auth.
std::filesystem::path default_key_dir();

struct SelfSignedDeps {
  std::filesystem::path key_dir;  // empty: default_key_dir()
  const core::Clock* clock = nullptr;  // wall clock; null: the system clock
  // Whether the platform security API can be used; false sends the access
  // lists through icacls. Linux: always true.
  std::function<bool()> security_api_available;
  // One protected access list through the security API. Linux: the folder's
  // list makes the effective user the owner with mode 0700, the key file's
  // list mode 0400; any other list answers false.
  std::function<bool(const std::filesystem::path&, std::string_view sddl)> apply_sddl;
  // icacls with these arguments; true on exit code 0.
  std::function<bool(const std::vector<std::string>&)> icacls;
  // The notice hook; default: the process-wide one.
  std::function<std::shared_ptr<const CertEventCallback>()> hook;
  // RSA key generation (2048 bits, e = 65537).
  std::function<core::pkey::Key()> generate_key;
};

// The key, its certificate and the values derived from them; set once.
struct SelfSignedValues {
  core::pkey::Key key;
  core::x509::Certificate cert;
  std::string cert_b64;
  std::string thumbprint;
  std::string public_key_pem;
};

class SelfSignedKey {
 public:
  explicit SelfSignedKey(SelfSignedDeps deps = {});

  // The self-signed token, or nullopt when the key cannot be set up. An error
  // while the token is built or signed is thrown.
  std::optional<std::string> generate_proof(const std::string& machine_id, const std::string& hostname,
                                            const Json& caps);
  // Loads or makes the key; false after a failure it has logged. Never throws.
  bool ensure(const std::string& machine_id);
  bool set_protected_dacl(const std::filesystem::path& path, std::string_view sddl);

  std::shared_ptr<const SelfSignedValues> values() const { return values_.load(); }
  // Forgets the values and takes this key folder (empty: the default), as a
  // new process would.
  void reset(std::filesystem::path key_dir = {});
  const std::filesystem::path& key_dir() const { return key_dir_; }
  std::filesystem::path key_file() const { return key_dir_ / KEY_FILE_NAME; }
  std::filesystem::path cert_file() const { return key_dir_ / CERT_FILE_NAME; }

 private:
  // Both access lists; true when both were applied. Under mutex_.
  bool restrict_key_acl();
  std::shared_ptr<const SelfSignedValues> load_locked();
  std::shared_ptr<const SelfSignedValues> generate_locked(const std::string& machine_id);

  SelfSignedDeps deps_;
  std::filesystem::path key_dir_;
  std::mutex mutex_;  // serialises ensure(): load, generation, writes, lists
  bool acl_applied_ = false;  // guarded by mutex_
  std::atomic<std::shared_ptr<const SelfSignedValues>> values_;
};

// icacls (found by program search), standard streams dropped, 10 s. Never throws.
bool _icacls(const std::vector<std::string>& args);
// The Linux form of one protected access list (see SelfSignedDeps::apply_sddl).
bool apply_sddl_posix(const std::filesystem::path& path, std::string_view sddl);

// Process-wide key (paths taken when first used).
SelfSignedKey& process_self_signed_key();
std::optional<std::string> _generate_self_signed_proof(const std::string& machine_id, const std::string& hostname,
                                                       const Json& caps);

// ---- proof generation

inline constexpr double CACHE_DURATION_SECONDS = 240.0;

// The scripts handed to PowerShell.
extern const std::string_view SELECTION_HEAD_OPEN;   // lines before the type's filter
extern const std::string_view SELECTION_HEAD_CLOSE;  // lines after it
extern const std::string_view ENTRA_COLLECT_SCRIPT;
extern const std::string_view ADCS_COLLECT_SCRIPT;
// The signing script for a type and a signing input; nullopt for another
// type or an input that is not a signing input.
std::optional<std::string> signing_script(std::string_view cert_type, std::string_view signing_input);

struct CertRecord {
  std::string thumbprint_sha256;
  std::vector<std::string> cert_chain_b64;
};

// PowerShell with "-NoProfile -NonInteractive -Command <script>"; the output
// stripped on exit code 0, nullopt otherwise. Never throws.
std::optional<std::string> _run_ps(const std::string& script, int timeout = 15);

struct ProofDeps {
  const core::Clock* clock = nullptr;  // wall clock; null: the system clock
  std::function<std::optional<std::string>(const std::string& script, int timeout)> run_ps;
  std::function<std::optional<std::string>(const std::string&, const std::string&, const Json&)> self_signed_proof;
  std::function<void(const Json& proofs)> check_expiry;
};

class ProofGenerator {
 public:
  explicit ProofGenerator(ProofDeps deps = {});

  // Never throws; an empty array when nothing could be made.
  Json generate(const std::string& machine_id, const std::string& hostname, const Json& caps);

  std::optional<CertRecord> collect_entra_device_cert(const Json& caps) const;
  std::optional<CertRecord> collect_adcs_machine_cert(const Json& caps) const;
  std::optional<std::string> sign_jwt(std::string_view cert_type, const std::string& machine_id,
                                      const std::string& hostname, const Json& caps,
                                      const std::string& thumbprint_sha256,
                                      const std::vector<std::string>& cert_chain_b64) const;
  void reset() { cache_.store(nullptr); }

 private:
  struct Cached {
    Json proofs;
    double started = 0.0;
  };
  std::optional<CertRecord> collect(const std::string& script) const;

  ProofDeps deps_;
  std::atomic<std::shared_ptr<const Cached>> cache_;
};

ProofGenerator& process_proof_generator();
Json generate_auth_proofs(const std::string& machine_id, const std::string& hostname, const Json& auth_capabilities);

// Forgets the caches, the key values and the hook, and takes the key folder
// from the environment again, as a new process would.
void reset_for_testing();

}  // namespace talvenor::cloud::auth_proof
