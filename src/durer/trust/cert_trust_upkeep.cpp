// Trust upkeep entry points: make the service's certificate trusted without
// asking, and end the program (ExitRequest) when that fails.

#include <ctime>
#include <string>

#include "core/shell_word.h"
#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"
#include "platform/program_data.h"

namespace talvenor::durer {

namespace fs = std::filesystem;

namespace {

fs::path own_executable() {
  try {
    return platform::executable_path();
  } catch (const std::exception&) {
    return "TalvenorDurerService";  // only the wording of the hint depends on it
  }
}

std::string manual_install_command(const fs::path& cert_path) {
  const fs::path tool = own_executable().parent_path() / "talvenor_durer_cert";
  return core::quote_shell_word(tool.string()) + " install --cert-path " + core::quote_shell_word(cert_path.string());
}

// What to do, as lines of the ERROR. On Linux root's own run of the agent refuses a data
// folder the service's account owns, and the local HTTPS service that failed here stays off
// for the run: root trusts the certificate with the tool, then the service starts again.
std::string remedy(const fs::path& cert_path, const TrustEnvironment& env) {
  const std::string system = env.system_name ? env.system_name() : system_name();
  if (system == "Linux") {
    return "  The local HTTPS service does not run until the certificate is trusted and the agent is started "
           "again. As root, trust it, then restart the service (a debug run: start it again):\n"
           "    sudo " + manual_install_command(cert_path) + "\n"
           "    sudo systemctl restart " + core::quote_shell_word(own_executable().filename().string()) + "\n"
           "  Or let this account run the trust step itself (the sudoers rule under \"What the Linux build does "
           "not do\" in the README), then restart the service.";
  }
  const std::string restart = system == "Darwin" ? "sudo " + core::quote_shell_word(own_executable().string()) + " debug"
                                                 : std::string("Run the agent as Administrator");
  return "  Please restart the agent with elevated privileges:\n"
         "    " + restart + "\n"
         "  Or install manually:\n"
         "    " + manual_install_command(cert_path);
}

}  // namespace

bool ensure_certificate_trusted(const fs::path& cert_path, const TrustEnvironment& env) {
  const CertificateTrustManager manager(cert_path.string(), env);
  if (manager.is_certificate_trusted()) {
    cert_trust_log::line(cert_trust_log::INFO, "Durer certificate is already trusted by the operating system");
    return true;
  }
  cert_trust_log::line(cert_trust_log::INFO,
                       "Durer certificate is not trusted \u2014 attempting auto-install into OS trust store...");
  const bool root = env.is_root ? env.is_root() : _is_root();
  if (!root) {
    const TrustResult result = manager.install_certificate();
    if (result.ok) {
      cert_trust_log::line(cert_trust_log::INFO, "Certificate installed: " + result.message);
      return true;
    }
    cert_trust_log::line(cert_trust_log::ERROR,
                         "Certificate trust installation requires root/admin privileges.\n"
                         "  Certificate: " + cert_path.string() + "\n"
                         "  Error: " + result.message + "\n" + remedy(cert_path, env));
    throw ExitRequest{1};
  }
  const TrustResult result = manager.install_certificate();
  if (result.ok) {
    cert_trust_log::line(cert_trust_log::INFO, "Certificate installed: " + result.message);
    return true;
  }
  cert_trust_log::line(cert_trust_log::ERROR, "Certificate trust installation failed: " + result.message);
  throw ExitRequest{1};
}

bool prompt_certificate_installation(const fs::path& cert_path, const TrustEnvironment& env) {
  return ensure_certificate_trusted(cert_path, env);
}

TlsUpkeep tls_upkeep_with_trust(const TrustEnvironment& env) {
  TlsUpkeep upkeep;
  upkeep.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  upkeep.ensure_trusted = [env](const fs::path& cert_path) { ensure_certificate_trusted(cert_path, env); };
  return upkeep;
}

}  // namespace talvenor::durer
