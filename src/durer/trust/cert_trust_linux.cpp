// Linux branch of the trust manager: the certificate copied into the extra CA
// folder and the bundle rebuilt (the machine's with update-ca-certificates,
// a redirected folder's confined to a rebuild folder beside it), all under
// the store's lock. Without root the whole change is one command through
// sudo: the tool's privileged step, which takes the lock itself. Children
// read our standard input, so `sudo` may ask.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/pytext.h"
#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"
#include "platform/program_data.h"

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

constexpr int kStepSeconds = 30;
// The privileged step: copy or removal, the rebuild and one more rebuild.
constexpr int kChangeSeconds = 3 * kStepSeconds;

std::filesystem::path default_privileged_tool() {
  fs::path tool = "talvenor_durer_cert";
  try {
    tool = platform::executable_dir() / tool;
  } catch (const std::exception&) {
    // Left to sudo's own search.
  }
  return tool;
}

}  // namespace

CertificateTrustManager::Run CertificateTrustManager::rebuild_linux() const {
  const qct::RebuildOptions options = env_.rebuild ? *env_.rebuild : qct::rebuild_options_for(env_.local_ca_dir);
  Run last;
  const qct::RebuildRun r = qct::rebuild_trust_store(
      options, [&](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        std::vector<std::string> words;
        if (!env.empty()) {
          words.push_back("env");
          for (const auto& [name, value] : env) words.push_back(name + "=" + value);
        }
        words.insert(words.end(), argv.begin(), argv.end());
        last = run(words, kStepSeconds, true);
        return qct::RebuildRun{last.returncode, last.out, last.err};
      });
  if (options.command.empty()) last.returncode = r.returncode;
  return last;
}

TrustResult CertificateTrustManager::_change_linux_as_root(bool remove) const {
  try {
    // One turn for the whole change: another program's rebuild never runs
    // between our copy and our rebuild, nor between the rebuild and its check.
    const qct::TrustStoreLock lock(env_.local_ca_dir, env_.lock_wait);
    const Run step = remove ? run({"rm", "-f", linux_destination().string()}, kStepSeconds, true)
                            : run({"cp", cert_path_, linux_destination().string()}, kStepSeconds, true);
    if (step.returncode != 0) {
      return {false, (remove ? "Failed to remove certificate: " : "Failed to copy certificate: ") + step.error_text()};
    }
    const Run rebuild = rebuild_linux();
    if (rebuild.returncode == 0) {
      return {true, remove ? "Certificate removed successfully from Linux CA trust store"
                           : "Certificate installed successfully in Linux CA trust store"};
    }
    return {false, "Failed to update CA certificates: " + rebuild.error_text()};
  } catch (const TrustTimeout& e) {
    // Removal has no message of its own for a time-out.
    if (remove) return {false, std::string("Uninstallation error: ") + e.what()};
    return {false, "Installation timed out (sudo may require interactive terminal)"};
  } catch (const std::exception& e) {
    return {false, std::string(remove ? "Uninstallation error: " : "Installation error: ") + e.what()};
  }
}

TrustResult CertificateTrustManager::change_linux_through_sudo(bool remove) const {
  const std::string failed = remove ? "Uninstallation error: " : "Installation error: ";
  try {
    const fs::path tool = env_.privileged_tool.empty() ? default_privileged_tool() : env_.privileged_tool;
    std::error_code ec;
    if (tool.is_absolute() && !fs::exists(tool, ec)) {
      return {false, failed + "[Errno 2] No such file or directory: '" + tool.string() + "'"};
    }
    // sudo passes no environment: the step is told the folder itself.
    const std::vector<std::string> words = {"sudo",
                                            tool.string(),
                                            std::string(PRIVILEGED_TRUST_STEP),
                                            remove ? "uninstall" : "install",
                                            "--ca-dir",
                                            env_.local_ca_dir.string(),
                                            "--lock-wait",
                                            std::to_string(env_.lock_wait.count()),
                                            "--cert-path",
                                            cert_path_};
    const Run r = run(words, kChangeSeconds + static_cast<int>(env_.lock_wait.count()), true);
    // The step's own verdict is its one line; anything else is sudo's.
    const std::string verdict(core::pytext::strip(r.out));
    if ((r.returncode == 0 || r.returncode == 1) && !verdict.empty() && verdict.find('\n') == std::string::npos) {
      return {r.returncode == 0, verdict};
    }
    return {false, failed + r.error_text()};
  } catch (const TrustTimeout& e) {
    if (remove) return {false, failed + e.what()};
    return {false, "Installation timed out (sudo may require interactive terminal)"};
  } catch (const std::exception& e) {
    return {false, failed + e.what()};
  }
}

TrustResult CertificateTrustManager::_install_linux() const {
  return env_.is_root() ? _change_linux_as_root(false) : change_linux_through_sudo(false);
}

TrustResult CertificateTrustManager::_uninstall_linux() const {
  return env_.is_root() ? _change_linux_as_root(true) : change_linux_through_sudo(true);
}

}  // namespace talvenor::durer
