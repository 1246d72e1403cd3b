// Certificate trust manager: dispatch by system name, the thumbprint, the
// child-process rules shared by the branches, and the Windows branch.

#include "durer/trust/cert_trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/process.h"
#include "core/pytext.h"
#include "core/x509.h"
#include "durer/trust/cert_trust_log.h"

namespace talvenor::durer {

namespace fs = std::filesystem;
namespace pytext = core::pytext;

const unsigned CREATE_NO_WINDOW_FLAGS = system_name() == "Windows" ? 0x08000000u : 0u;

std::string system_name() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.sysname;
}

bool _is_root() { return ::geteuid() == 0; }

namespace cert_trust_detail {

namespace {
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}
}  // namespace

std::optional<std::string> first_certificate_der(std::string_view pem) {
  try {
    return core::x509::from_pem(pem).der();
  } catch (const core::x509::X509Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> first_certificate_block(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const std::string_view label(name);
    const bool certificate = label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD;
    if (certificate) out.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (certificate) break;
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::optional<std::string> thumbprint_of_pem(std::string_view pem) {
  try {
    return ascii_upper(core::x509::from_pem(pem).sha1_hex());
  } catch (const core::x509::X509Error&) {
    return std::nullopt;
  }
}

std::string fingerprint_from_openssl(std::string_view output) {
  std::string_view text = pytext::strip(output);
  if (const auto eq = text.find('='); eq != std::string_view::npos) text.remove_prefix(eq + 1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ':') out.push_back(c);
  }
  return ascii_upper(std::move(out));
}

bool find_certificate_lists(std::string_view output, std::string_view fingerprint) {
  constexpr std::string_view kMarker = "SHA-256 hash:";
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (line.find(kMarker) != std::string_view::npos) {
      const std::string_view value = line.substr(line.find(':') + 1);
      if (ascii_upper(std::string(pytext::strip(value))) == fingerprint) return true;
    }
    if (end == output.size()) break;
    start = end + (output.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return false;
}

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

}  // namespace cert_trust_detail

namespace {

constexpr std::size_t kMaxCertFile = 1024 * 1024;

}  // namespace

// The operator sees these in the messages.
std::string cert_trust_detail::os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + pytext::repr_str(path);
}

std::string cert_trust_detail::read_cert_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(os_error_text(errno, path));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(os_error_text(err, path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxCertFile) {
      ::close(fd);
      throw std::runtime_error("certificate file larger than 1 MiB: " + pytext::repr_str(path));
    }
  }
  ::close(fd);
  return data;
}

namespace {

std::string command_repr(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr_str(argv[i]);
  }
  return out + "]";
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string CertificateTrustManager::Run::error_text() const {
  const std::string_view e = pytext::strip(err);
  if (!e.empty()) return std::string(e);
  return std::string(pytext::strip(out));
}

CertificateTrustManager::CertificateTrustManager(std::string cert_path, TrustEnvironment env)
    : cert_path_(std::move(cert_path)), env_(std::move(env)) {
  if (!env_.system_name) env_.system_name = [] { return system_name(); };
  if (!env_.is_root) env_.is_root = [] { return _is_root(); };
  if (env_.local_ca_dir.empty()) {
    const char* dir = std::getenv("TALVENOR_LOCAL_CA_DIR");
    env_.local_ca_dir = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/usr/local/share/ca-certificates");
  }
  os_type_ = env_.system_name();
}

fs::path CertificateTrustManager::linux_destination() const { return env_.local_ca_dir / LINUX_CA_FILE_NAME; }

std::vector<std::string> CertificateTrustManager::with_privilege(std::vector<std::string> words) const {
  if (!env_.is_root()) words.insert(words.begin(), "sudo");
  return words;
}

CertificateTrustManager::Run CertificateTrustManager::run(const std::vector<std::string>& argv, int limit_seconds,
                                                          bool inherit_stdin, const std::optional<std::string>& input,
                                                          const std::map<std::string, std::string>& env) const {
  if (!core::find_program(argv.at(0))) throw std::runtime_error(cert_trust_detail::os_error_text(ENOENT, argv[0]));
  core::ProcessOptions options;
  const double ms = std::max(1.0, std::round(limit_seconds * 1000.0 * env_.time_limit_scale));
  options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  options.kill_grace = std::chrono::milliseconds(500);
  options.separate_error = true;
  options.inherit_stdin = inherit_stdin;
  options.input = input;
  options.env_overrides = env;
  const core::ProcessResult r = core::run_process(argv, options);
  if (r.timed_out) {
    throw TrustTimeout("Command '" + command_repr(argv) + "' timed out after " + std::to_string(limit_seconds) +
                       " seconds");
  }
  Run out;
  out.returncode = r.returncode();
  out.out = pytext::replace_invalid_utf8(r.output);
  out.err = pytext::replace_invalid_utf8(r.error_output);
  return out;
}

bool CertificateTrustManager::is_certificate_trusted() const {
  try {
    if (os_type_ == "Darwin") return _is_trusted_macos();
    if (os_type_ == "Linux") return _is_trusted_linux();
    if (os_type_ == "Windows") return _is_trusted_windows();
    cert_trust_log::line(cert_trust_log::WARNING, "Unsupported OS for certificate trust check: " + os_type_);
    return false;
  } catch (const std::exception& e) {
    cert_trust_log::line(cert_trust_log::ERROR, std::string("Error checking certificate trust status: ") + e.what());
    return false;
  }
}

TrustResult CertificateTrustManager::install_certificate() const {
  std::error_code ec;
  if (!fs::exists(fs::path(cert_path_), ec)) return {false, "Certificate file not found: " + cert_path_};
  try {
    if (os_type_ == "Darwin") return _install_macos();
    if (os_type_ == "Linux") return _install_linux();
    if (os_type_ == "Windows") return _install_windows();
    return {false, "Unsupported operating system: " + os_type_};
  } catch (const std::exception& e) {
    cert_trust_log::exception("Error installing certificate");
    return {false, std::string("Installation failed: ") + e.what()};
  }
}

TrustResult CertificateTrustManager::uninstall_certificate() const {
  try {
    if (os_type_ == "Darwin") return _uninstall_macos();
    if (os_type_ == "Linux") return _uninstall_linux();
    if (os_type_ == "Windows") return _uninstall_windows();
    return {false, "Unsupported operating system: " + os_type_};
  } catch (const std::exception& e) {
    cert_trust_log::exception("Error uninstalling certificate");
    return {false, std::string("Uninstallation failed: ") + e.what()};
  }
}

std::optional<std::string> CertificateTrustManager::_get_cert_thumbprint() const {
  try {
    auto thumbprint = cert_trust_detail::thumbprint_of_pem(cert_trust_detail::read_cert_file(cert_path_));
    if (!thumbprint) throw std::runtime_error("no PEM certificate in " + pytext::repr_str(cert_path_));
    return thumbprint;
  } catch (const std::exception& e) {
    cert_trust_log::line(cert_trust_log::DEBUG, std::string("Error computing certificate thumbprint: ") + e.what());
    return std::nullopt;
  }
}

// Windows branch. Children read the null device.

bool CertificateTrustManager::_is_trusted_windows() const {
  try {
    const auto thumbprint = _get_cert_thumbprint();
    if (!thumbprint) return false;
    return run({"certutil", "-enterprise", "-verifystore", "Root", *thumbprint}, 10, false).returncode == 0;
  } catch (const std::exception& e) {
    cert_trust_log::line(cert_trust_log::DEBUG, std::string("Error checking Windows trust: ") + e.what());
    return false;
  }
}

TrustResult CertificateTrustManager::_install_windows() const {
  try {
    const std::string& path = cert_path_;
    if (env_.is_root()) {
      const Run r = run({"certutil", "-enterprise", "-addstore", "Root", path}, 30, false);
      if (r.returncode == 0) return {true, "Certificate installed successfully in Windows Trusted Root store"};
      return {false, "Failed to install certificate: " + r.error_text()};
    }
    const std::string command = "Start-Process -FilePath \"certutil\" -ArgumentList "
                                "\"-enterprise\",\"-addstore\",\"Root\"," +
                                cert_trust_detail::powershell_quote(path) + " -Verb RunAs -Wait -WindowStyle Hidden";
    const Run r = run({"powershell", "-NoProfile", "-Command", command}, 60, false);
    if (r.returncode == 0) {
      if (_is_trusted_windows()) {
        return {true, "Certificate installed successfully in Windows Trusted Root store (elevated)"};
      }
      return {false, "UAC elevation succeeded but certificate not found in store: " + r.error_text()};
    }
    const std::string error = r.error_text();
    const std::string folded = lower(error);
    if (folded.find("canceled") != std::string::npos || folded.find("cancelled") != std::string::npos) {
      return {false, "UAC elevation was cancelled by the user"};
    }
    return {false, "Failed to install certificate (elevated): " + error};
  } catch (const TrustTimeout&) {
    return {false, "Installation timed out (UAC dialog may have been left open)"};
  } catch (const std::exception& e) {
    return {false, std::string("Installation error: ") + e.what()};
  }
}

TrustResult CertificateTrustManager::_uninstall_windows() const {
  try {
    const auto thumbprint = _get_cert_thumbprint();
    if (!thumbprint) return {false, "Could not compute certificate thumbprint"};
    if (env_.is_root()) {
      const Run r = run({"certutil", "-enterprise", "-delstore", "Root", *thumbprint}, 30, false);
      if (r.returncode == 0) return {true, "Certificate removed successfully from Windows Trusted Root store"};
      return {false, "Failed to remove certificate: " + r.error_text()};
    }
    const std::string command =
        "Start-Process -FilePath \"certutil\" -ArgumentList \"-enterprise\",\"-delstore\",\"Root\",\"" + *thumbprint +
        "\" -Verb RunAs -Wait -WindowStyle Hidden";
    const Run r = run({"powershell", "-NoProfile", "-Command", command}, 60, false);
    if (r.returncode == 0) {
      if (!_is_trusted_windows()) {
        return {true, "Certificate removed successfully from Windows Trusted Root store (elevated)"};
      }
      return {false, "UAC elevation succeeded but certificate still in store: " + r.error_text()};
    }
    return {false, "Failed to remove certificate (elevated): " + r.error_text()};
  } catch (const TrustTimeout&) {
    return {false, "Uninstallation timed out (UAC dialog may have been left open)"};
  } catch (const std::exception& e) {
    return {false, std::string("Uninstallation error: ") + e.what()};
  }
}

}  // namespace talvenor::durer
