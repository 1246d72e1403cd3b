#pragma once

// Settings of the certificate-management service "QCM2 Durer": one typed
// record filled from DURER_ environment variables, the env file ".env" and the
// field defaults, handed out process-wide by get_settings().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::durer {

struct Settings {
  std::string version = "1.1.0";
  bool debug = false;
  std::int64_t port = 17620;
  bool allow_remote_access = false;
  std::string host = "127.0.0.1";
  std::string ssl_keyfile = "~/.config/talvenor/durer/key.pem";
  std::string ssl_certfile = "~/.config/talvenor/durer/cert.pem";
  bool use_domain_cert = true;
  std::string domain_cert_path = "~/.config/talvenor/durer/qcm2-agent-cert.pem";
  std::string domain_key_path = "~/.config/talvenor/durer/qcm2-agent-key.pem";
  std::vector<std::string> allowed_origins = {"http://localhost:3000", "https://localhost:3000",
                                              "http://localhost:5173"};
  // Reserved-domain defaults: nothing local is trusted until an administrator names it.
  std::string backend_jwks_url = "https://qcm.talvenor.invalid/.well-known/jwks.json";
  std::string token_issuer = "qcm-backend";
  std::string token_audience = "qcm-agent";
  std::string log_level = "INFO";
  std::string wallet_provider = "auto";
  std::string pkcs11_module;
  std::string hardware_wallet_pin;
  std::string piv_tool_path = "yubico-piv-tool";
  // Cards provisioned by the hardware wallet rely on this default; never logged.
  std::string piv_management_key = "975318642097531864209753186420975318642097531864";
  bool password_manager_enabled = true;
  std::string pwm_broker_url = "https://pwm.talvenor.invalid";
  std::string pwm_session_broker_url = "https://pwm-session.talvenor.invalid";
  std::string pwm_internal_token;
  std::string pwm_user_upn;
  bool pwm_detection_enabled = true;
  std::int64_t pwm_detection_interval_ms = 500;
  std::vector<std::string> pwm_detection_methods = {"window_title", "process_name"};
  std::int64_t pwm_injection_timeout = 30;
  bool pwm_auto_inject = false;
};

// One field that failed, and why (never the value: some fields are secrets).
struct FieldError {
  std::string field;
  std::string reason;
};

class SettingsError : public std::runtime_error {
 public:
  explicit SettingsError(std::vector<FieldError> errors);
  const std::vector<FieldError>& errors() const noexcept { return errors_; }

 private:
  std::vector<FieldError> errors_;
};

// What one construction reads: the environment as (name, value) in environ
// order, and the env file's text when the file exists.
struct SettingsSources {
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> env_file;
};

// Entries of an env file in python-dotenv's syntax, in file order; entries
// without "=" are left out. Invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

// The list rule: JSON array text gives its elements as text, anything else is
// split at commas with pieces trimmed and empty ones dropped.
std::vector<std::string> parse_list_from_env(std::string_view value);

// Boolean words, without case; nullopt for any other text.
std::optional<bool> parse_bool_word(std::string_view text);

// The host rule: a non-loopback host without allow_remote_access becomes
// 127.0.0.1, with a warning on "durer.core.config".
std::string validate_host_binding(const std::string& host, std::optional<bool> allow_remote_access);

// One construction from the given sources; throws SettingsError.
Settings build_settings(const SettingsSources& sources);

// The env file at `path`, when it may configure this process: opened once
// without following a link and checked on that descriptor, it must be a
// regular file owned by root or by the process's user, writable by neither
// group nor others, of at most MAX_ENV_FILE_BYTES. nullopt when there is no
// such file; otherwise `refusal` (when given) says why it was not read.
inline constexpr std::size_t MAX_ENV_FILE_BYTES = 64 * 1024;
std::optional<std::string> read_env_file(const char* path, std::string* refusal = nullptr);

// The sources of this process: environ (with the overlay) and ./.env as
// read_env_file admits it (a refusal is logged once).
SettingsSources process_sources();

// The one process-wide record; the first successful call builds it, a
// failure is not kept. Throws SettingsError.
std::shared_ptr<const Settings> get_settings();

// Values that count only where the process environment holds no such name.
void set_environment_overlay(std::map<std::string, std::string> values);

// Problem texts and constants of the TLS upkeep.
inline constexpr std::int64_t CERT_VALIDITY_SECONDS = 365LL * 24 * 3600;
inline constexpr std::int64_t CERT_RENEW_BEFORE_SECONDS = 30LL * 24 * 3600;
// How often a running HTTPS service checks its certificate, on the boot clock (it counts
// suspend), and at once when the wall clock steps against it.
inline constexpr std::chrono::hours CERT_CHECK_INTERVAL{24};
inline constexpr std::string_view GENERATED_CERT_CN = "localhost";
inline constexpr std::string_view GENERATED_CERT_ORG = "QCM2 Durer";
inline constexpr std::string_view CERT_UNREADABLE = "certificate unreadable";
inline constexpr std::string_view KEY_UNREADABLE = "private key unreadable";
inline constexpr std::string_view KEY_MISMATCH = "private key does not match the certificate";
inline constexpr std::string_view CERT_NOT_YET_VALID = "certificate not yet valid";
inline constexpr std::string_view CERT_EXPIRED = "certificate expired";
inline constexpr std::string_view CERT_EXPIRES_SOON = "certificate expires soon";

// TLS certificate upkeep. Times are whole seconds since the epoch, UTC.

// A leading "~" becomes the home folder ($HOME, else the account's entry).
std::filesystem::path expand_user(std::string_view path);

// The judgement of a pair: one of the problem texts above, or nullopt. A bad
// or missing file never throws; files over 1 MiB are unreadable.
std::optional<std::string_view> tls_cert_problem(const std::filesystem::path& certfile,
                                                 const std::filesystem::path& keyfile, std::int64_t now,
                                                 std::int64_t renew_before = CERT_RENEW_BEFORE_SECONDS);
// The same over file contents (nullopt content: the file could not be read).
std::optional<std::string_view> tls_cert_problem_pem(const std::optional<std::string>& cert_pem,
                                                     const std::optional<std::string>& key_pem, std::int64_t now,
                                                     std::int64_t renew_before = CERT_RENEW_BEFORE_SECONDS);

// True when the certificate (PEM text / file) has the form the agent gives its
// own: self-issued, subject exactly CN=localhost and O=QCM2 Durer in any order.
bool is_generated_cert_pem(std::string_view cert_pem);
bool is_generated_cert_file(const std::filesystem::path& certfile);

// Writes a new RSA-2048 key (0600) and its self-signed certificate (0644).
// The key's folder is created (0700) with its parents; the certificate's is not.
void generate_tls_pair(const std::filesystem::path& keyfile, const std::filesystem::path& certfile,
                       std::int64_t now);

struct TlsUpkeep {
  // Wall clock, seconds since the epoch.
  std::function<std::int64_t()> now;
  // Hands the certificate to the trust store; empty when trust management is
  // not linked in. Ordinary exceptions are logged; others pass.
  std::function<void(const std::filesystem::path&)> ensure_trusted;
};

// Makes the settings' key and certificate files hold a usable pair.
// Throws on file-system and cryptographic failures.
void ensure_tls_certs(bool prompt_trust_install, const TlsUpkeep& upkeep);

namespace detail {
// The memo behind get_settings(); config_fake.h resets it between tests.
void reset_settings_memo();
}  // namespace detail

}  // namespace talvenor::durer
