#pragma once

// Trust of the local HTTPS service's certificate by the operating system:
// CertificateTrustManager checks, installs and removes one certificate file
// with the system's own tools (child processes), and the trust upkeep entry
// points install it when the service settles on a certificate.
//
// Only the Linux branch reaches a real store here. The Windows (certutil,
// PowerShell) and macOS (security) branches build their exact command lines
// and run them against whatever programs of those names come first on PATH.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/machine/local_service_cert.h"
#include "cloud/machine/qcm_cert_trust.h"
#include "durer/config.h"

namespace talvenor::durer {

// Process-creation flags of the Windows branch's children: CREATE_NO_WINDOW
// (0x08000000) when the system is Windows, 0 on any other; set at load.
extern const unsigned CREATE_NO_WINDOW_FLAGS;

// uname's sysname ("Linux", "Darwin", ...).
std::string system_name();

// True when the process runs with administrator rights (effective uid 0).
bool _is_root();

// Outcome of an installation or removal; the message is a whole sentence for
// the operator, on success as on failure.
struct TrustResult {
  bool ok = false;
  std::string message;
  // The certificate is not one root trusts for the local service (the
  // message is the check's "Refusing the certificate: ..."): trying again
  // as root would be refused the same way.
  bool refused = false;
  bool operator==(const TrustResult&) const = default;
};

// A child process of a branch outlived its time limit.
class TrustTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asks a program to end with `status` (after a failed trust installation).
// Deliberately not a std::exception: handlers of ordinary errors let it pass.
struct ExitRequest {
  int status = 1;
};

// What a manager takes from its surroundings; empty members are the real ones.
struct TrustEnvironment {
  std::function<std::string()> system_name;  // default: system_name()
  std::function<bool()> is_root;             // default: _is_root()
  // Factor on every child's time limit (tests shorten the 5 to 60 s limits).
  double time_limit_scale = 1.0;
  // Folder of the extra CA certificates; empty: $TALVENOR_LOCAL_CA_DIR, else
  // /usr/local/share/ca-certificates.
  std::filesystem::path local_ca_dir;
  // The Linux rebuild; unset: the one of local_ca_dir, confined to it when it
  // is not the machine's own (cloud::qcm_cert_trust::rebuild_options_for).
  std::optional<cloud::qcm_cert_trust::RebuildOptions> rebuild;
  // The longest wait for the trust store's lock.
  std::chrono::seconds lock_wait = cloud::qcm_cert_trust::TRUST_LOCK_WAIT;
  // Without root the Linux branch's whole change is one command: this
  // program's privileged step (below), through sudo for the machine's own
  // folder. Empty: talvenor_durer_cert beside the running executable.
  std::filesystem::path privileged_tool;
};

// The first word after the program name that makes talvenor_durer_cert run
// one trust change: "<tool> --locked-trust-change install|uninstall" and no
// other word, since sudo runs it as root for whoever may call it. Install
// reads the certificate from standard input (so root reads nothing its
// caller could not) and takes only the local service's own kind
// (cert_trust_detail::local_service_certificate). The folder is
// privileged_step_ca_dir's. It takes the store's lock and holds it around
// the copy or removal, the rebuild and its check; prints the result's
// message as one line and ends with 0 or 1 (2: a usage error).
inline constexpr std::string_view PRIVILEGED_TRUST_STEP = "--locked-trust-change";

// The extra CA folder the privileged step changes: the one `env` names (set
// by code, never by the caller); else, as root, the machine's own, whatever
// the environment says (sudo may pass its caller's); else, without root
// (the step works with its caller's own rights), $TALVENOR_LOCAL_CA_DIR or
// the machine's.
std::filesystem::path privileged_step_ca_dir(const TrustEnvironment& env, bool as_root);

// The whole environment of the privileged step as root, which every child it
// runs (the rebuild program, its openssl and its hooks) inherits: a fixed
// PATH of the system's own folders, the C locale and root's home folder.
// Nothing else: the rebuild program finds its tools on that PATH and writes
// its temporary files in /tmp, and its hooks (the Java keystore's queue
// and dpkg trigger among them) need no more.
std::map<std::string, std::string> privileged_step_environment();

// Called first in the program's main, before anything reads a variable or
// initialises OpenSSL (which reads OPENSSL_CONF and its modules' folders once):
// when `argv` asks for the privileged step and the process runs as root,
// its environment is replaced whole with privileged_step_environment(), so
// none of its caller's variables (OPENSSL_CONF, OPENSSL_MODULES, TMPDIR,
// PATH, the loader's, TALVENOR_*) reaches the step or its children. Returns
// whether it did. (Libraries the loader preloaded into the step itself
// ran before main; sudo drops those variables.)
bool enter_privileged_step_environment(int argc, const char* const* argv);

inline constexpr std::string_view LINUX_CA_FILE_NAME = "qcm2-durer.crt";
inline constexpr std::string_view MACOS_SYSTEM_KEYCHAIN = "/Library/Keychains/System.keychain";

class CertificateTrustManager {
 public:
  // Reads the system name once, here.
  explicit CertificateTrustManager(std::string cert_path, TrustEnvironment env = {});

  // The path exactly as given (not made absolute, no "~" expansion).
  const std::string& cert_path() const noexcept { return cert_path_; }
  const std::string& os_type() const noexcept { return os_type_; }

  bool is_certificate_trusted() const;
  TrustResult install_certificate() const;
  // What install_certificate would refuse the certificate for, before
  // anything runs: the Linux branch takes only the local service's own kind
  // (cert_trust_detail::local_service_certificate), as root and through the
  // step alike. Nullopt when it would try; other systems' branches check
  // nothing.
  std::optional<TrustResult> installation_refusal() const;
  TrustResult uninstall_certificate() const;

  // SHA-1 of the first certificate's DER, 40 upper-case hex digits; nullopt
  // when the file does not hold a readable PEM certificate.
  std::optional<std::string> _get_cert_thumbprint() const;

  bool _is_trusted_windows() const;
  TrustResult _install_windows() const;
  TrustResult _uninstall_windows() const;

  bool _is_trusted_macos() const;
  TrustResult _install_macos() const;
  TrustResult _uninstall_macos() const;

  bool _is_trusted_linux() const;
  TrustResult _install_linux() const;
  TrustResult _uninstall_linux() const;
  // The Linux change as root, under the store's lock around the copy (or the
  // removal), the rebuild and its check, whatever is_root says: what
  // _install_linux and _uninstall_linux run as root, and the privileged
  // step's own call. Install checks `certificate` (unset: the bytes of
  // cert_path, read once) as the step does and writes what passed under its
  // fixed name, through no link; a refusal writes nothing and takes no lock.
  // The folder is checked first (cloud::qcm_cert_trust::check_ca_folder).
  TrustResult _change_linux_as_root(bool remove, const std::optional<std::string>& certificate = std::nullopt) const;

  // Where the Linux branch puts the certificate.
  std::filesystem::path linux_destination() const;

  // A finished child: exit status and its output, decoded as UTF-8.
  struct Run {
    int returncode = -1;
    std::string out;
    std::string err;
    // Standard error stripped or, when that is empty, standard output stripped.
    std::string error_text() const;
  };

 private:
  // Runs argv (argv[0] found on PATH) within `limit_seconds`; standard input
  // is the null device or ours, or `input` (in our process group when
  // inherit_stdin is set, so sudo can still ask on the terminal). Throws
  // TrustTimeout and std::runtime_error.
  Run run(const std::vector<std::string>& argv, int limit_seconds, bool inherit_stdin,
          const std::optional<std::string>& input = std::nullopt,
          const std::map<std::string, std::string>& env = {}) const;
  // `words` with "sudo" in front unless the process is root.
  std::vector<std::string> with_privilege(std::vector<std::string> words) const;
  // The rebuild and its bundle check (cloud::qcm_cert_trust::rebuild_trust_store).
  Run rebuild_linux() const;
  // The Linux change without root: the tool's privileged step, through sudo
  // for the machine's own folder; for a redirected one the step itself, with
  // our own rights (root's step would not take the folder from us).
  TrustResult change_linux_through_sudo(bool remove) const;

  std::string cert_path_;
  std::string os_type_;
  TrustEnvironment env_;
};

// Pure parts, shared with the fuzz target.
namespace cert_trust_detail {
// Thumbprint of the first PEM certificate in `pem`; nullopt when there is none.
std::optional<std::string> thumbprint_of_pem(std::string_view pem);
// DER of the first PEM certificate in `pem`; nullopt when there is none.
std::optional<std::string> first_certificate_der(std::string_view pem);
// The bytes of the first PEM block labelled as a certificate, not parsed
// further (and never decrypted); nullopt when there is none.
std::optional<std::string> first_certificate_block(std::string_view pem);
// `openssl x509 -fingerprint` output to bare upper-case hex.
std::string fingerprint_from_openssl(std::string_view output);
// True when a "SHA-256 hash:" line of `security find-certificate -Z` output
// names `fingerprint`.
bool find_certificate_lists(std::string_view output, std::string_view fingerprint);
// PowerShell single-quoted literal: each ' doubled.
std::string powershell_quote(std::string_view text);
// A certificate file's bytes (at most 1 MiB); throws std::runtime_error with
// an OSError-like text.
std::string read_cert_file(const std::string& path);
// Python's OSError text: "[Errno 2] No such file or directory: '<path>'".
std::string os_error_text(int err, const std::string& path);

// What the privileged step, and every root install of the Linux branch,
// makes of a certificate (cloud::qcm_cert_trust::local_service_certificate).
using cloud::qcm_cert_trust::local_service_certificate;
using cloud::qcm_cert_trust::MAX_STEP_INPUT_BYTES;
using cloud::qcm_cert_trust::StepCertificate;
}  // namespace cert_trust_detail

// Checks the certificate and installs it when it is not trusted, without
// asking. True when trusted already or installed; a failed installation is
// logged and throws ExitRequest{1}.
bool ensure_certificate_trusted(const std::filesystem::path& cert_path, const TrustEnvironment& env = {});
// The same call under its second name; it shows no prompt.
bool prompt_certificate_installation(const std::filesystem::path& cert_path, const TrustEnvironment& env = {});

// The TLS upkeep with the wall clock and ensure_certificate_trusted as its
// trust step.
TlsUpkeep tls_upkeep_with_trust(const TrustEnvironment& env = {});

}  // namespace talvenor::durer
