// Trust upkeep entry points: make the service's certificate trusted without
// asking, and end the program (ExitRequest) when that fails.

#include <ctime>
#include <string>

#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"
#include "platform/program_data.h"

namespace talvenor::durer {

namespace fs = std::filesystem;

namespace {

std::string restart_hint(const TrustEnvironment& env) {
  const std::string system = env.system_name ? env.system_name() : system_name();
  if (system != "Darwin" && system != "Linux") return "Run the agent as Administrator";
  std::string service = "TalvenorDurerService";
  try {
    service = platform::executable_path().string();
  } catch (const std::exception&) {
    // Only the wording of the hint depends on it.
  }
  return "sudo " + service + " debug";
}

std::string manual_install_command(const fs::path& cert_path) {
  fs::path tool = "talvenor_durer_cert";
  try {
    tool = platform::executable_dir() / tool;
  } catch (const std::exception&) {
    // Only the wording of the hint depends on it.
  }
  return tool.string() + " install --cert-path " + cert_path.string();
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
    const std::string hint = restart_hint(env);
    const TrustResult result = manager.install_certificate();
    if (result.ok) {
      cert_trust_log::line(cert_trust_log::INFO, "Certificate installed: " + result.message);
      return true;
    }
    cert_trust_log::line(cert_trust_log::ERROR,
                         "Certificate trust installation requires root/admin privileges.\n"
                         "  Certificate: " + cert_path.string() + "\n"
                         "  Error: " + result.message + "\n"
                         "  Please restart the agent with elevated privileges:\n"
                         "    " + hint + "\n"
                         "  Or install manually:\n"
                         "    " + manual_install_command(cert_path));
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
