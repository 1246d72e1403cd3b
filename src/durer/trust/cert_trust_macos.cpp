// macOS branch of the trust manager: the System keychain through `security`,
// fingerprints through `openssl`, `sudo` in front of every change when the
// process is not root. Children read our standard input, so `sudo` may ask.

#include <string>
#include <vector>

#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"

namespace talvenor::durer {

namespace {

const std::string kKeychain(MACOS_SYSTEM_KEYCHAIN);

}  // namespace

bool CertificateTrustManager::_is_trusted_macos() const {
  try {
    const Run fp = run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert_path_}, 5, true);
    if (fp.returncode != 0) return false;
    const std::string fingerprint = cert_trust_detail::fingerprint_from_openssl(fp.out);
    const Run found = run({"security", "find-certificate", "-c", "localhost", "-a", "-Z", kKeychain}, 5, true);
    if (found.returncode != 0) return false;
    return cert_trust_detail::find_certificate_lists(found.out, fingerprint);
  } catch (const std::exception& e) {
    cert_trust_log::line(cert_trust_log::DEBUG, std::string("Error checking macOS trust: ") + e.what());
    return false;
  }
}

TrustResult CertificateTrustManager::_install_macos() const {
  try {
    // Clears earlier "localhost" certificates; the outcome is not reported.
    for (int i = 0; i < 10; ++i) {
      const Run del =
          run(with_privilege({"security", "delete-certificate", "-c", "localhost", kKeychain}), 10, true);
      if (del.returncode != 0) break;
    }
    const Run add = run(
        with_privilege({"security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k", kKeychain, cert_path_}), 30,
        true);
    if (add.returncode == 0) return {true, "Certificate installed successfully in macOS System Keychain"};
    return {false, "Failed to install certificate: " + add.error_text()};
  } catch (const TrustTimeout&) {
    return {false, "Installation timed out (sudo may require interactive terminal)"};
  } catch (const std::exception& e) {
    return {false, std::string("Installation error: ") + e.what()};
  }
}

TrustResult CertificateTrustManager::_uninstall_macos() const {
  try {
    const Run fp = run({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", cert_path_}, 5, true);
    std::vector<std::string> command;
    if (fp.returncode == 0) {
      command = {"security", "delete-certificate", "-Z", cert_trust_detail::fingerprint_from_openssl(fp.out), kKeychain};
    } else {
      command = {"security", "delete-certificate", "-c", "localhost", kKeychain};
    }
    const Run del = run(with_privilege(command), 30, true);
    if (del.returncode == 0) return {true, "Certificate removed successfully from macOS System Keychain"};
    return {false, "Failed to remove certificate: " + del.error_text()};
  } catch (const std::exception& e) {
    // A time-out too: removal has no message of its own for it.
    return {false, std::string("Uninstallation error: ") + e.what()};
  }
}

}  // namespace talvenor::durer
