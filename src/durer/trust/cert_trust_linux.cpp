// Linux branch of the trust manager: the certificate copied into the extra CA
// folder and the system bundle rebuilt with update-ca-certificates, `sudo` in
// front when the process is not root. Children read our standard input, so
// `sudo` may ask.

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "durer/cert_trust.h"
#include "durer/cert_trust_log.h"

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

TrustResult CertificateTrustManager::_install_linux() const {
  try {
    const Run copy = run(with_privilege({"cp", cert_path_, linux_destination().string()}), 30, true);
    if (copy.returncode != 0) return {false, "Failed to copy certificate: " + copy.error_text()};
    const Run rebuild = run(with_privilege({"update-ca-certificates"}), 30, true);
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
    const Run remove = run(with_privilege({"rm", "-f", linux_destination().string()}), 30, true);
    if (remove.returncode != 0) return {false, "Failed to remove certificate: " + remove.error_text()};
    const Run rebuild = run(with_privilege({"update-ca-certificates"}), 30, true);
    if (rebuild.returncode == 0) return {true, "Certificate removed successfully from Linux CA trust store"};
    return {false, "Failed to update CA certificates: " + rebuild.error_text()};
  } catch (const std::exception& e) {
    // A time-out too: removal has no message of its own for it.
    return {false, std::string("Uninstallation error: ") + e.what()};
  }
}

}  // namespace talvenor::durer
