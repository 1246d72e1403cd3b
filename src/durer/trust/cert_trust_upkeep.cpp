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

// What to do about a certificate root refused for what it is: asking root again would be
// refused the same way, so the remedy is another certificate, never root's trust of this one.
std::string refused_remedy(const fs::path& cert_path) {
  fs::path key = cert_path.parent_path() / "key.pem";
  try {
    const std::shared_ptr<const Settings> settings = get_settings();
    // The TLS upkeep copies a domain-distributed pair over the agent's at every start.
    std::error_code ec;
    const fs::path domain_cert = expand_user(settings->domain_cert_path);
    if (settings->use_domain_cert && fs::exists(domain_cert, ec) &&
        fs::exists(expand_user(settings->domain_key_path), ec)) {
      return "  It is the domain-distributed certificate " + core::quote_shell_word(domain_cert.string()) +
             ", copied there at every start: root trusts it only when it is no CA and names only the local "
             "service (localhost, 127.0.0.1, ::1). Distribute one that does (or turn use_domain_cert off), then "
             "restart the service.";
    }
    if (expand_user(settings->ssl_certfile) == cert_path) key = expand_user(settings->ssl_keyfile);
  } catch (const std::exception&) {
    // Settings that do not load: the key beside the certificate, as the tool's regenerate takes it.
  }
  return "  The pair in " + core::quote_shell_word(cert_path.parent_path().string()) +
         " is not one the agent would make, and root trusts no other. Remove it (the agent makes a fresh pair "
         "at its next start), then restart the service (a debug run: start it again):\n"
         "    sudo rm -f -- " + core::quote_shell_word(cert_path.string()) + " " + core::quote_shell_word(key.string()) +
         "\n"
         "    sudo systemctl restart " + core::quote_shell_word(own_executable().filename().string());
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
  const TrustResult result = manager.install_certificate();
  if (result.ok) {
    cert_trust_log::line(cert_trust_log::INFO, "Certificate installed: " + result.message);
    return true;
  }
  if (result.refused) {
    // Refused for what it is, with or without root: no route to root's trust is offered.
    cert_trust_log::line(cert_trust_log::ERROR, "Certificate trust installation failed: " + result.message +
                                                    "\n  Certificate: " + cert_path.string() + "\n" +
                                                    refused_remedy(cert_path));
  } else if (!root) {
    cert_trust_log::line(cert_trust_log::ERROR,
                         "Certificate trust installation requires root/admin privileges.\n"
                         "  Certificate: " + cert_path.string() + "\n"
                         "  Error: " + result.message + "\n" + remedy(cert_path, env));
  } else {
    cert_trust_log::line(cert_trust_log::ERROR, "Certificate trust installation failed: " + result.message);
  }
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
