// The self-signed machine key: loaded from or written to the key folder once
// per process, protected by its access lists, and used to sign the
// "self-signed" machine proof inside the service.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "cloud/machine/auth_capabilities.h"
#include "cloud/machine/auth_proof.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/jwt.h"
#include "core/logging.h"
#include "platform/program_data.h"

namespace talvenor::cloud::auth_proof {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.auth_proof");
  return l;
}

constexpr int ICACLS_TIMEOUT_SECONDS = 10;
constexpr mode_t KEY_DIR_MODE = 0700;
constexpr mode_t KEY_FILE_MODE = 0400;
constexpr mode_t CERT_FILE_MODE = 0644;

std::int64_t whole_seconds(const core::Clock& clock) {
  return static_cast<std::int64_t>(std::floor(clock.time()));
}

std::shared_ptr<const SelfSignedValues> derive(core::pkey::Key key, core::x509::Certificate cert) {
  auto v = std::make_shared<SelfSignedValues>();
  v->cert_b64 = core::base64_encode(cert.der());
  v->thumbprint = cert.sha256_hex();
  // From the private key, not from the certificate.
  v->public_key_pem = core::pkey::public_pem(key);
  v->key = std::move(key);
  v->cert = std::move(cert);
  return v;
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

std::filesystem::path default_key_dir() { return platform::program_data_dir() / "auth"; }

bool apply_sddl_posix(const std::filesystem::path& path, std::string_view sddl) {
  if (sddl == KEY_DIR_SDDL) {
    if (::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)) != 0) return false;
    return ::chmod(path.c_str(), KEY_DIR_MODE) == 0;
  }
  if (sddl == KEY_FILE_SDDL) return ::chmod(path.c_str(), KEY_FILE_MODE) == 0;
  return false;
}

bool _icacls(const std::vector<std::string>& args) {
  try {
    std::vector<std::string> argv{"icacls"};
    argv.insert(argv.end(), args.begin(), args.end());
    return auth_capabilities::run_program(argv, ICACLS_TIMEOUT_SECONDS).exit_code == 0;
  } catch (...) {
    return false;
  }
}

SelfSignedKey::SelfSignedKey(SelfSignedDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &core::system_clock();
  if (!deps_.security_api_available) deps_.security_api_available = [] { return true; };
  if (!deps_.apply_sddl) deps_.apply_sddl = apply_sddl_posix;
  if (!deps_.icacls) deps_.icacls = _icacls;
  if (!deps_.hook) deps_.hook = cert_event_callback;
  if (!deps_.generate_key) deps_.generate_key = [] { return core::pkey::generate_rsa(2048); };
  key_dir_ = deps_.key_dir.empty() ? default_key_dir() : deps_.key_dir;
}

void SelfSignedKey::reset(std::filesystem::path key_dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_dir_ = key_dir.empty() ? default_key_dir() : std::move(key_dir);
  acl_applied_ = false;
  values_.store(nullptr);
}

bool SelfSignedKey::set_protected_dacl(const std::filesystem::path& path, std::string_view sddl) {
  try {
    if (deps_.security_api_available()) return deps_.apply_sddl(path, sddl);
    const std::string grant = sddl == KEY_DIR_SDDL ? "(OI)(CI)F" : "(R)";
    if (!deps_.icacls({path.string(), "/reset"})) return false;
    return deps_.icacls({path.string(), "/inheritance:r", "/grant:r", std::string(SID_SYSTEM) + ":" + grant,
                         "/grant:r", std::string(SID_ADMINISTRATORS) + ":" + grant});
  } catch (...) {
    return false;
  }
}

bool SelfSignedKey::restrict_key_acl() {
  const bool dir_ok = set_protected_dacl(key_dir_, KEY_DIR_SDDL);
  const bool key_ok = set_protected_dacl(key_file(), KEY_FILE_SDDL);
  if (!(dir_ok && key_ok))
    logger().warning("Could not restrict the machine key ACL (dir=%s key=%s)", py_bool(dir_ok), py_bool(key_ok));
  acl_applied_ = dir_ok && key_ok;
  return acl_applied_;
}

std::shared_ptr<const SelfSignedValues> SelfSignedKey::load_locked() {
  core::pkey::Key key = core::pkey::load_private_pem(core::read_file(key_file()));
  core::x509::Certificate cert = core::x509::from_pem(core::read_file(cert_file()));
  // A certificate of another key would put an x5c into every token that its
  // signature does not match (a crash between the two writes leaves that).
  if (core::pkey::public_der(cert.public_key()) != core::pkey::public_der(key))
    throw std::runtime_error("certificate does not match the key");
  std::shared_ptr<const SelfSignedValues> v = derive(std::move(key), std::move(cert));
  logger().info("Self-signed key loaded from %s", key_file().string());
  if (!acl_applied_) restrict_key_acl();
  return v;
}

std::shared_ptr<const SelfSignedValues> SelfSignedKey::generate_locked(const std::string& machine_id) {
  logger().info("Generating new self-signed machine keypair...");
  core::pkey::Key key = deps_.generate_key();
  core::x509::SelfSignedRequest request;
  request.name = {{"CN", machine_id}, {"O", std::string(CERT_ORGANIZATION)}};
  request.not_before = whole_seconds(*deps_.clock);
  request.not_after = whole_seconds(*deps_.clock) + CERT_VALIDITY_DAYS * 86400;
  core::x509::Certificate cert = core::x509::build_self_signed(key, request);
  std::filesystem::create_directories(key_dir_);
  if (!set_protected_dacl(key_dir_, KEY_DIR_SDDL))
    throw std::runtime_error("could not apply the access list of " + key_dir_.string());
  // Replaced by a rename, so a read-only key file left by a former run never
  // blocks a new one.
  core::atomic_write(key_file(), core::pkey::private_pkcs8_pem(key), KEY_FILE_MODE);
  core::atomic_write(cert_file(), cert.pem(), CERT_FILE_MODE);
  restrict_key_acl();
  std::shared_ptr<const SelfSignedValues> v = derive(std::move(key), std::move(cert));
  logger().info("Self-signed key generated and saved to %s", key_file().string());
  return v;
}

bool SelfSignedKey::ensure(const std::string& machine_id) {
  std::shared_ptr<const SelfSignedValues> made;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (values_.load()) return true;
    std::error_code ec1, ec2;
    if (std::filesystem::exists(key_file(), ec1) && std::filesystem::exists(cert_file(), ec2)) {
      try {
        values_.store(load_locked());
        return true;
      } catch (const std::exception& e) {
        logger().warning("Failed to load existing self-signed key, regenerating: %s", std::string(e.what()));
      }
    }
    try {
      made = generate_locked(machine_id);
    } catch (const std::exception& e) {
      logger().warning("Self-signed key setup failed: %s", std::string(e.what()));
      return false;
    }
    values_.store(made);
  } catch (...) {
    return false;  // the lock itself failed
  }
  // The notice leaves after the lock is released.
  try {
    const std::shared_ptr<const CertEventCallback> hook = deps_.hook();
    if (hook && *hook) (*hook)(key_rotated_record(made->thumbprint, whole_seconds(*deps_.clock)));
  } catch (...) {
    // a failing hook does not undo the key
  }
  return true;
}

std::optional<std::string> SelfSignedKey::generate_proof(const std::string& machine_id, const std::string& hostname,
                                                         const Json& caps) {
  if (!ensure(machine_id)) return std::nullopt;
  const std::shared_ptr<const SelfSignedValues> v = values_.load();
  const std::int64_t iat = whole_seconds(*deps_.clock);
  Json claims = token_claims(CERT_TYPE_SELF_SIGNED, machine_id, hostname, caps, v->thumbprint, iat);
  claims["public_key_pem"] = v->public_key_pem;
  Json extra = Json::object();
  extra["x5c"] = Json::array({v->cert_b64});
  extra["x5t#S256"] = v->thumbprint;
  // core's encoder sorts the header keys: alg, typ, x5c, x5t#S256, the
  // token's own order.
  return core::jwt::encode(claims, v->key, "RS256", extra);
}

SelfSignedKey& process_self_signed_key() {
  static SelfSignedKey key;
  return key;
}

std::optional<std::string> _generate_self_signed_proof(const std::string& machine_id, const std::string& hostname,
                                                       const Json& caps) {
  return process_self_signed_key().generate_proof(machine_id, hostname, caps);
}

}  // namespace talvenor::cloud::auth_proof
