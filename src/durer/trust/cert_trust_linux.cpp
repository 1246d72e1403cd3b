// Linux branch of the trust manager: the certificate copied into the extra CA
// folder and the bundle rebuilt (the machine's with update-ca-certificates,
// a redirected folder's confined beside it), all under the machine-wide trust
// lock, `sudo` in front when the process is not root. Children read our
// standard input, so `sudo` may ask.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"

namespace talvenor::durer {

namespace fs = std::filesystem;

// Trusted only when the installed file's first certificate is ours, byte for
// byte: a file left from an earlier certificate must not hide a renewed one.
bool CertificateTrustManager::_is_trusted_linux() const {
  try {
    const fs::path destination = linux_destination();
    std::error_code ec;
    if (!fs::exists(destination, ec)) return false;
    // Blocks compare as bytes; ours must also parse as a certificate.
    const auto installed = cert_trust_detail::first_certificate_block(cert_trust_detail::read_cert_file(destination));
    if (!installed) return false;
    const std::string ours = cert_trust_detail::read_cert_file(cert_path_);
    return cert_trust_detail::first_certificate_block(ours) == installed &&
           cert_trust_detail::first_certificate_der(ours).has_value();
  } catch (const std::exception& e) {
    cert_trust_log::line(cert_trust_log::DEBUG, std::string("Error checking Linux trust: ") + e.what());
    return false;
  }
}

namespace {

namespace qct = cloud::qcm_cert_trust;

// flock(1)'s status when its wait ends (-E); no program of the branch uses it.
constexpr int kLockBusyStatus = 75;
constexpr int kStepSeconds = 30;

// The trust lock for a root process; a process without root takes it through
// sudo and flock(1), one command at a time.
std::unique_ptr<qct::TrustStoreLock> lock_if_root(bool root, std::chrono::seconds wait) {
  return root ? std::make_unique<qct::TrustStoreLock>(wait) : nullptr;
}

}  // namespace

std::vector<std::string> CertificateTrustManager::under_trust_lock(
    std::vector<std::string> words, const std::map<std::string, std::string>& env) const {
  if (env_.is_root()) return words;
  std::vector<std::string> out = qct::sudo_under_trust_lock(env_.lock_wait);
  out.insert(out.begin() + 2, {"-E", std::to_string(kLockBusyStatus)});
  if (!env.empty()) {
    out.push_back("env");
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  }
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

CertificateTrustManager::Run CertificateTrustManager::run_locked(const std::vector<std::string>& words,
                                                                 const std::map<std::string, std::string>& env) const {
  if (env_.is_root()) {
    if (!env.empty()) {
      std::vector<std::string> with_env{"env"};
      for (const auto& [name, value] : env) with_env.push_back(name + "=" + value);
      with_env.insert(with_env.end(), words.begin(), words.end());
      return run(with_env, kStepSeconds, true);
    }
    return run(words, kStepSeconds, true);
  }
  const auto limit = kStepSeconds + static_cast<int>(env_.lock_wait.count());
  Run r = run(under_trust_lock(words, env), limit, true);
  if (r.returncode == kLockBusyStatus && r.error_text().empty()) {
    r.err = "the trust store lock " + qct::trust_lock_file().string() + " is still held by another program after " +
            std::to_string(env_.lock_wait.count()) + " s";
  }
  return r;
}

CertificateTrustManager::Run CertificateTrustManager::rebuild_linux() const {
  const qct::RebuildOptions options = env_.rebuild ? *env_.rebuild : qct::rebuild_options_for(env_.local_ca_dir);
  Run last;
  const qct::RebuildRun r = qct::rebuild_trust_store(
      options, [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        last = run_locked(argv, env);
        return qct::RebuildRun{last.returncode, last.out, last.err};
      });
  if (options.command.empty()) last.returncode = r.returncode;
  return last;
}

TrustResult CertificateTrustManager::_install_linux() const {
  try {
    const auto lock = lock_if_root(env_.is_root(), env_.lock_wait);
    if (!env_.is_root()) run(qct::sudo_mkdir_lock_folder(), kStepSeconds, true);
    const Run copy = run_locked({"cp", cert_path_, linux_destination().string()});
    if (copy.returncode != 0) return {false, "Failed to copy certificate: " + copy.error_text()};
    const Run rebuild = rebuild_linux();
    if (rebuild.returncode == 0) return {true, "Certificate installed successfully in Linux CA trust store"};
    return {false, "Failed to update CA certificates: " + rebuild.error_text()};
  } catch (const TrustTimeout&) {
    return {false, "Installation timed out (sudo may require interactive terminal)"};
  } catch (const std::exception& e) {
    return {false, std::string("Installation error: ") + e.what()};
  }
}

TrustResult CertificateTrustManager::_uninstall_linux() const {
  try {
    const auto lock = lock_if_root(env_.is_root(), env_.lock_wait);
    if (!env_.is_root()) run(qct::sudo_mkdir_lock_folder(), kStepSeconds, true);
    const Run remove = run_locked({"rm", "-f", linux_destination().string()});
    if (remove.returncode != 0) return {false, "Failed to remove certificate: " + remove.error_text()};
    const Run rebuild = rebuild_linux();
    if (rebuild.returncode == 0) return {true, "Certificate removed successfully from Linux CA trust store"};
    return {false, "Failed to update CA certificates: " + rebuild.error_text()};
  } catch (const std::exception& e) {
    // A time-out too: removal has no message of its own for it.
    return {false, std::string("Uninstallation error: ") + e.what()};
  }
}

}  // namespace talvenor::durer
