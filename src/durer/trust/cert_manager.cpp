// The certificate trust console tool's commands. Every trust question goes to
// CertificateTrustManager; the texts here are the operator's whole view.

#include "durer/trust/cert_manager.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "core/pytext.h"

namespace talvenor::durer {

namespace fs = std::filesystem;

namespace {

const std::string kRule(70, '=');

void say(std::ostream& out, const std::string& text) { out << text << '\n'; }

void banner(std::ostream& out, const std::string& title) {
  say(out, "\n" + kRule);
  say(out, title);
  say(out, kRule);
}

// One answer line; nullopt at the end of the input.
std::optional<std::string> ask(CertManagerConsole console, const std::string& question) {
  console.out << question << std::flush;
  std::string line;
  if (!std::getline(console.in, line)) return std::nullopt;
  return line;
}

bool confirms(const std::optional<std::string>& answer) {
  if (!answer) return false;
  std::string word(core::pytext::strip(*answer));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

// Deletes one file as Python's Path.unlink does; throws with its OSError text.
void unlink_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    throw std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                             core::pytext::repr_str(path.string()));
  }
}

fs::path normal_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return abs.lexically_normal();
}

// The certificate's subject, names and whether it is a CA, each escaped.
void describe(std::ostream& out, const std::string& cert_path) {
  std::optional<cloud::qcm_cert_trust::CertificateSummary> summary;
  try {
    summary = cloud::qcm_cert_trust::summarize_certificate(cert_trust_detail::read_cert_file(cert_path));
  } catch (const std::exception&) {
    // Unreadable: said below as no certificate.
  }
  if (!summary) {
    say(out, "Subject: (no readable certificate)");
    return;
  }
  std::string names;
  for (const std::string& name : summary->names) names += (names.empty() ? "" : ", ") + name;
  say(out, "Subject: " + summary->subject);
  say(out, "Names: " + (names.empty() ? std::string("(none)") : names));
  say(out, std::string("CA certificate: ") + (summary->ca ? "yes" : "no"));
}

const char* const kEpilog =
    "\n"
    "Examples:\n"
    "  # Check certificate trust status\n"
    "  talvenor_durer_cert status\n"
    "\n"
    "  # Install certificate in OS trust store\n"
    "  talvenor_durer_cert install\n"
    "\n"
    "  # Uninstall certificate from OS trust store\n"
    "  talvenor_durer_cert uninstall\n"
    "\n"
    "  # Regenerate certificate (removes old one first)\n"
    "  talvenor_durer_cert regenerate\n";

}  // namespace

int cmd_status(const CertificateTrustManager& manager, const std::string& cert_path, CertManagerConsole console) {
  std::ostream& out = console.out;
  banner(out, "\U0001F50D QCM2 Durer Certificate Trust Status");
  say(out, "\nCertificate Path: " + cert_path);
  say(out, "Operating System: " + manager.os_type());
  if (manager.is_certificate_trusted()) {
    say(out, "\n\u2705 Status: TRUSTED");
    say(out, "   The certificate is installed in the OS trust store.");
    say(out, "   Browsers should accept HTTPS connections without warnings.\n");
    return 0;
  }
  say(out, "\n\u26a0\ufe0f  Status: NOT TRUSTED");
  say(out, "   The certificate is NOT installed in the OS trust store.");
  say(out, "   Browsers will show security warnings for HTTPS connections.");
  say(out, "\n   Run 'install' command to add it to the trust store.\n");
  return 1;
}

int cmd_install(const CertificateTrustManager& manager, const std::string& cert_path, CertManagerConsole console) {
  std::ostream& out = console.out;
  banner(out, "\U0001F4E6 Installing QCM2 Durer Certificate");
  say(out, "\nCertificate: " + cert_path);
  say(out, "Operating System: " + manager.os_type());
  if (manager.is_certificate_trusted()) {
    say(out, "\n\u2705 Certificate is already trusted!");
    say(out, "   No action needed.\n");
    return 0;
  }
  // What root is asked to trust, before it is asked; what root would refuse is not asked at all.
  describe(out, cert_path);
  if (const std::optional<TrustResult> refused = manager.installation_refusal()) {
    say(out, "\n\u274c " + refused->message);
    say(out, "\n\u26a0\ufe0f  Installation failed. See error message above.\n");
    return 1;
  }
  say(out, "\n\u26a0\ufe0f  This operation requires administrator/sudo privileges.");
  if (!confirms(ask(console, "\nProceed with installation? (y/N): "))) {
    say(out, "\n\u274c Installation cancelled.\n");
    return 1;
  }
  say(out, "\n\U0001F4E6 Installing certificate...");
  out << std::flush;
  const TrustResult result = manager.install_certificate();
  if (result.ok) {
    say(out, "\u2705 " + result.message);
    say(out, "\n\U0001F389 Installation complete!");
    say(out, "   Browsers should now accept Durer HTTPS connections.\n");
    return 0;
  }
  say(out, "\u274c " + result.message);
  say(out, "\n\u26a0\ufe0f  Installation failed. See error message above.\n");
  return 1;
}

int cmd_uninstall(const CertificateTrustManager& manager, CertManagerConsole console) {
  std::ostream& out = console.out;
  banner(out, "\U0001F5D1\ufe0f  Uninstalling QCM2 Durer Certificate");
  say(out, "\nOperating System: " + manager.os_type());
  if (!manager.is_certificate_trusted()) {
    say(out, "\n\u2705 Certificate is not currently trusted.");
    say(out, "   No action needed.\n");
    return 0;
  }
  say(out, "\n\u26a0\ufe0f  This will remove the certificate from the OS trust store.");
  say(out, "   Browsers will show security warnings after removal.");
  say(out, "\n\u26a0\ufe0f  This operation requires administrator/sudo privileges.");
  if (!confirms(ask(console, "\nProceed with uninstallation? (y/N): "))) {
    say(out, "\n\u274c Uninstallation cancelled.\n");
    return 1;
  }
  say(out, "\n\U0001F5D1\ufe0f  Uninstalling certificate...");
  out << std::flush;
  const TrustResult result = manager.uninstall_certificate();
  if (result.ok) {
    say(out, "\u2705 " + result.message);
    say(out, "\n\U0001F389 Uninstallation complete!\n");
    return 0;
  }
  say(out, "\u274c " + result.message);
  say(out, "\n\u26a0\ufe0f  Uninstallation failed. See error message above.\n");
  return 1;
}

int cmd_regenerate(const std::string& cert_path, CertManagerConsole console, const CertManagerContext& context) {
  std::ostream& out = console.out;
  banner(out, "\U0001F504 Regenerating QCM2 Durer Certificate");
  say(out, "\nCertificate Path: " + cert_path);

  // The generator writes only the settings' pair: deleting any other file
  // would lose it and report a success that did not happen.
  const fs::path agent_cert = expand_user(get_settings()->ssl_certfile);
  if (normal_absolute(cert_path) != normal_absolute(agent_cert)) {
    say(out, "\u274c regenerate works only on the agent's certificate: " + agent_cert.string());
    return 1;
  }

  if (exists(cert_path)) {
    say(out, "\n\u26a0\ufe0f  Existing certificate will be replaced.");
    say(out, "   If the old certificate is trusted, you should uninstall it first.");
    if (!confirms(ask(console, "\nProceed with regeneration? (y/N): "))) {
      say(out, "\n\u274c Regeneration cancelled.\n");
      return 1;
    }
    try {
      unlink_file(cert_path);
      const fs::path key_path = fs::path(cert_path).parent_path() / "key.pem";
      if (exists(key_path.string())) unlink_file(key_path);
      say(out, "\u2705 Removed old certificate");
    } catch (const std::exception& e) {
      say(out, std::string("\u274c Failed to remove old certificate: ") + e.what());
      return 1;
    }
  }

  say(out, "\n\U0001F504 Generating new certificate...");
  out << std::flush;
  try {
    TlsUpkeep upkeep = context.upkeep;
    if (!upkeep.now) upkeep.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    ensure_tls_certs(false, upkeep);
    say(out, "\u2705 New certificate generated: " + cert_path);
    say(out, "\n\U0001F4E6 The new certificate is not yet trusted by the OS.");
    const std::optional<std::string> answer = ask(console, "   Install it now? (y/N): ");
    if (!answer) {
      // The pair is generated and served: only the trust is left undone.
      say(out, "\n\u26a0\ufe0f  The new certificate and its key are in place, but trusting it was not confirmed "
               "(the input ended): it is not installed in the trust store.");
      say(out, "   Run 'install' command to add it later.\n");
      return 1;
    }
    if (confirms(answer)) {
      const TrustResult result = CertificateTrustManager(cert_path, context.trust).install_certificate();
      if (result.ok) {
        say(out, "\u2705 " + result.message + "\n");
        return 0;
      }
      say(out, "\u274c " + result.message + "\n");
      return 1;
    }
    say(out, "\n\u26a0\ufe0f  Certificate generated but not installed in trust store.");
    say(out, "   Run 'install' command to add it later.\n");
    return 0;
  } catch (const std::exception& e) {
    say(out, std::string("\u274c Failed to generate certificate: ") + e.what() + "\n");
    return 1;
  }
}

namespace {

// The privileged step: "<tool> --locked-trust-change install|uninstall" and
// nothing else; install's certificate comes on standard input. Its caller
// may be anyone sudo lets in: no word of theirs names a file or a folder.
int locked_trust_change(const std::vector<std::string>& args, CertManagerConsole console,
                        const CertManagerContext& context) {
  if (args.size() != 3 || (args[2] != "install" && args[2] != "uninstall")) {
    console.err << args[0] << ": " << PRIVILEGED_TRUST_STEP
                << ": install or uninstall and no other word (the certificate comes on standard input)" << std::endl;
    return 2;
  }
  const bool remove = args[2] == "uninstall";
  TrustEnvironment trust = context.trust;
  const bool as_root = trust.is_root ? trust.is_root() : _is_root();
  trust.local_ca_dir = privileged_step_ca_dir(trust, as_root);
  std::optional<std::string> certificate;
  if (!remove) {
    std::string input(cert_trust_detail::MAX_STEP_INPUT_BYTES + 1, '\0');
    console.in.read(input.data(), static_cast<std::streamsize>(input.size()));
    input.resize(static_cast<std::size_t>(console.in.gcount()));
    cert_trust_detail::StepCertificate checked = cert_trust_detail::local_service_certificate(input);
    if (!checked.pem) {
      say(console.out, std::string(cloud::qcm_cert_trust::REFUSAL_PREFIX) + checked.refusal);
      return 1;
    }
    certificate = std::move(checked.pem);
  }
  const TrustResult result =
      CertificateTrustManager("<standard input>", trust)._change_linux_as_root(remove, certificate);
  say(console.out, result.message);
  return result.ok ? 0 : 1;
}

}  // namespace

int cert_manager_main(const std::vector<std::string>& args, CertManagerConsole console,
                      const CertManagerContext& context) {
  if (args.size() >= 2 && args[1] == PRIVILEGED_TRUST_STEP) return locked_trust_change(args, console, context);
  CLI::App app{"QCM2 Durer Certificate Trust Management", args.empty() ? "talvenor_durer_cert" : args[0]};
  app.footer(kEpilog);
  std::string command;
  std::optional<std::string> cert_path_option;
  app.add_option("command", command, "Command to execute")
      ->required()
      ->check(CLI::IsMember({"status", "install", "uninstall", "regenerate"}));
  app.add_option("--cert-path", cert_path_option, "Path to certificate file (default: from Durer settings)");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("talvenor_durer_cert");
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    console.out << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    console.err << app.help() << app.get_name() << ": error: " << e.what() << std::endl;
    return 2;
  }

  const std::string cert_path =
      cert_path_option ? *cert_path_option : expand_user(get_settings()->ssl_certfile).string();
  if (command != "regenerate" && !exists(cert_path)) {
    say(console.out, "\u274c Certificate not found: " + cert_path);
    say(console.out, "   Run 'regenerate' command to create a new certificate.");
    return 1;
  }
  const CertificateTrustManager manager(cert_path, context.trust);
  if (command == "status") return cmd_status(manager, cert_path, console);
  if (command == "install") return cmd_install(manager, cert_path, console);
  if (command == "uninstall") return cmd_uninstall(manager, console);
  return cmd_regenerate(cert_path, console, context);
}

}  // namespace talvenor::durer
