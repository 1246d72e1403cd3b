// Linux branch of the trust manager: the certificate written into the extra
// CA folder and the bundle rebuilt (the machine's with update-ca-certificates,
// a redirected folder's confined to a rebuild folder beside it), all under
// the store's lock. Without root the whole change is one command: the tool's
// privileged step, which takes the lock itself, through sudo for the
// machine's folder. sudo stays in our process group, so it may ask on the
// terminal while the certificate goes to the step's standard input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/pytext.h"
#include "durer/trust/cert_trust.h"
#include "durer/trust/cert_trust_log.h"
#include "platform/program_data.h"
#include "platform/unique_fd.h"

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
// The privileged step: copy or removal, the rebuild and one more rebuild,
// after its wait for the lock.
constexpr int kChangeSeconds = 3 * kStepSeconds;
constexpr int kStepLimitSeconds = kChangeSeconds + static_cast<int>(qct::TRUST_LOCK_WAIT.count());

using Fd = platform::UniqueFd;

[[noreturn]] void fail(int err, const fs::path& path) {
  throw std::runtime_error(cert_trust_detail::os_error_text(err, path.string()));
}

// The CA folder itself, never a link in its place: every change below goes
// through this descriptor, so no link in the folder is followed either.
Fd open_ca_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) fail(errno, folder);
  return dir;
}

// Writes `bytes` as <folder>/<name>, world-readable: a new file beside it
// (not named *.crt, so no rebuild takes it half written), then renamed over
// whatever stood there, a link included, which is replaced and never written
// through.
void write_ca_file(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const Fd dir = open_ca_folder(folder);
  const std::string temporary = "." + name + ".new";
  const fs::path shown = folder / temporary;
  if (::unlinkat(dir.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) fail(errno, shown);
  {
    const Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) fail(errno, shown);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        fail(err, shown);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fchmod(file.get(), 0644) != 0 || ::fsync(file.get()) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      fail(err, shown);
    }
  }
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    fail(err, folder / name);
  }
  ::fsync(dir.get());
}

// Removes <folder>/<name> as rm -f does (absent is fine); a link is removed
// itself.
void remove_ca_file(const fs::path& folder, const std::string& name) {
  const Fd dir = open_ca_folder(folder);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail(errno, folder / name);
  ::fsync(dir.get());
}

// The step's own check of what root is to trust, and its refusal as a result.
TrustResult refusal(const std::string& why) { return {false, std::string(qct::REFUSAL_PREFIX) + why, true}; }

// A certificate file, read once and checked as the step checks its input; the
// refusals about the input as a whole name the file.
cert_trust_detail::StepCertificate checked_file(const std::string& path) {
  return cert_trust_detail::local_service_certificate(cert_trust_detail::read_cert_file(path),
                                                      "in " + core::pytext::repr_str(path));
}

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

TrustResult CertificateTrustManager::_change_linux_as_root(bool remove,
                                                          const std::optional<std::string>& certificate) const {
  try {
    // Root trusts what it is given for every program of the machine: the
    // bytes are read once, checked as the step checks its input, and only
    // what passed is written. A refusal takes no lock and writes nothing.
    std::optional<std::string> checked;
    if (!remove) {
      cert_trust_detail::StepCertificate step;
      try {
        step = certificate ? cert_trust_detail::local_service_certificate(*certificate) : checked_file(cert_path_);
      } catch (const std::runtime_error& e) {
        return {false, "Failed to copy certificate: " + std::string(e.what())};
      }
      if (!step.pem) return refusal(step.refusal);
      checked = std::move(step.pem);
    }
    // One turn for the whole change: another program's rebuild never runs
    // between our copy and our rebuild, nor between the rebuild and its check.
    const qct::TrustStoreLock lock(env_.local_ca_dir, env_.lock_wait);
    // Before anything is written: a folder the rebuild must refuse is left
    // as it is.
    qct::check_ca_folder(env_.local_ca_dir);
    const std::string name(LINUX_CA_FILE_NAME);
    try {
      if (remove) {
        remove_ca_file(env_.local_ca_dir, name);
      } else {
        write_ca_file(env_.local_ca_dir, name, *checked);
      }
    } catch (const std::runtime_error& e) {
      return {false, (remove ? "Failed to remove certificate: " : "Failed to copy certificate: ") + std::string(e.what())};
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
    // The step takes no path from us: we read the certificate with our own
    // rights and hand over its bytes. Root's step changes only the machine's
    // folder, so a redirected one is changed by the step with our rights.
    // What the step would refuse is refused here, before sudo asks for anything.
    std::optional<std::string> certificate;
    if (!remove) {
      cert_trust_detail::StepCertificate step = checked_file(cert_path_);
      if (!step.pem) return refusal(step.refusal);
      certificate = std::move(step.pem);
    }
    std::vector<std::string> words = {tool.string(), std::string(PRIVILEGED_TRUST_STEP), remove ? "uninstall" : "install"};
    std::map<std::string, std::string> env;
    if (qct::is_machine_ca_dir(env_.local_ca_dir)) {
      words.insert(words.begin(), "sudo");
    } else {
      env["TALVENOR_LOCAL_CA_DIR"] = env_.local_ca_dir.string();
    }
    const Run r = run(words, kStepLimitSeconds, true, certificate, env);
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

std::optional<TrustResult> CertificateTrustManager::installation_refusal() const {
  if (os_type_ != "Linux") return std::nullopt;
  try {
    const cert_trust_detail::StepCertificate step = checked_file(cert_path_);
    if (!step.pem) return refusal(step.refusal);
  } catch (const std::exception&) {
    // Unreadable: the installation says so itself.
  }
  return std::nullopt;
}

TrustResult CertificateTrustManager::_install_linux() const {
  return env_.is_root() ? _change_linux_as_root(false) : change_linux_through_sudo(false);
}

TrustResult CertificateTrustManager::_uninstall_linux() const {
  return env_.is_root() ? _change_linux_as_root(true) : change_linux_through_sudo(true);
}

}  // namespace talvenor::durer
