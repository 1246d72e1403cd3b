// The trust lock and the one rebuild of a trust store, shared by the trust
// sync here and the certificate trust manager above.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/process.h"
#include "core/structlog.h"

namespace talvenor::cloud::qcm_cert_trust {

namespace fs = std::filesystem;

namespace {

const core::structlog::Logger& log() {
  static const core::structlog::Logger logger = core::structlog::get_logger(LOGGER_NAME, {{"service", "qcm_durer"}});
  return logger;
}

platform::NamedMutex& trust_mutex() {
  // Opened once: the descriptor (and so the lock) lives as long as the process.
  static platform::NamedMutex* mutex = new platform::NamedMutex(TRUST_LOCK_NAME);
  return *mutex;
}

fs::path without_trailing_separator(fs::path folder) {
  folder = folder.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder;
}

}  // namespace

// ---------------------------------------------------------------- trust lock

fs::path trust_lock_file() { return platform::pipe_dir() / "locks" / (std::string(TRUST_LOCK_NAME) + ".lock"); }

TrustStoreLock::TrustStoreLock(std::chrono::milliseconds wait) {
  platform::NamedMutex& mutex = trust_mutex();
  try {
    mutex.acquire(wait);
  } catch (const platform::TimeoutError&) {
    throw TrustLockTimeout("the trust store lock " + mutex.file().string() +
                           " is still held by another program after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                           " s; the trust store was not changed");
  }
}

TrustStoreLock::~TrustStoreLock() {
  try {
    trust_mutex().release();
  } catch (const std::exception&) {
    // Held by this thread since the constructor: a failed unlock leaves it to
    // the kernel at exit; nothing better to do in a destructor.
  }
}

std::vector<std::string> sudo_mkdir_lock_folder() {
  return {"sudo", "mkdir", "-p", "-m", "0700", trust_lock_file().parent_path().string()};
}

std::vector<std::string> sudo_under_trust_lock(std::chrono::seconds wait) {
  return {"sudo", "flock", "-w", std::to_string(wait.count()), trust_lock_file().string()};
}

// ---------------------------------------------------------------- rebuild

RebuildOptions::RebuildOptions() : RebuildOptions(rebuild_options_for(mcs::system_store_dir("Root"))) {}

RebuildOptions::RebuildOptions(std::vector<std::string> c, std::chrono::milliseconds t,
                               std::map<std::string, std::string> e)
    : command(std::move(c)), timeout(t), env(std::move(e)) {}

RebuildOptions rebuild_options_for(const fs::path& local_ca_dir) {
  const fs::path folder = without_trailing_separator(local_ca_dir);
  RebuildOptions options({std::string(DEFAULT_REBUILD_PROGRAM)}, REBUILD_TIMEOUT);
  options.local_ca_dir = folder;
  if (folder.empty() || folder == fs::path(std::string(mcs::DEFAULT_LOCAL_CA_DIR))) {
    options.local_ca_dir = std::string(mcs::DEFAULT_LOCAL_CA_DIR);
    options.bundle = std::string(MACHINE_BUNDLE);
    return options;
  }
  const fs::path sandbox = folder.parent_path();
  // The program runs every hook of its hooks folder: an empty one of our own.
  std::error_code ec;
  fs::create_directories(sandbox / "hooks", ec);
  options.command = {std::string(DEFAULT_REBUILD_PROGRAM),
                     "--fresh",
                     "--localcertsdir",
                     folder.string(),
                     "--etccertsdir",
                     sandbox.string(),
                     "--hooksdir",
                     (sandbox / "hooks").string(),
                     "--certbundle",
                     "ca-certificates.crt"};
  options.env = {{"TMPDIR", sandbox.string()}};
  options.bundle = sandbox / "ca-certificates.crt";
  return options;
}

std::vector<std::string> default_rebuild_command() { return RebuildOptions().command; }

std::map<std::string, std::string> default_rebuild_env() { return RebuildOptions().env; }

namespace {

constexpr std::uintmax_t kMaxPemFile = 16u * 1024 * 1024;

std::string read_small(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxPemFile) throw std::runtime_error(path.string() + " is larger than 16 MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds the DER of each PEM certificate in `pem` to `counts`; false when a
// certificate block does not parse (with `parse` set).
bool count_certificates(const std::string& pem, std::map<std::string, int>& counts, bool parse) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const std::string_view label(name);
    if (label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD || label == PEM_STRING_X509_TRUSTED) {
      if (parse) {
        const unsigned char* p = data;
        X509* cert = d2i_X509(nullptr, &p, len);
        if (cert == nullptr) ok = false;
        X509_free(cert);
      }
      ++counts[std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))];
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return ok;
}

// The files the program puts into the bundle, in its own way: the listed
// system certificates, then every *.crt under the extra folder.
std::vector<fs::path> bundle_sources(const RebuildOptions& options) {
  std::vector<fs::path> files;
  std::ifstream conf(options.certs_conf);
  for (std::string line; std::getline(conf, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const fs::path file = options.certs_dir / line;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) files.push_back(file);
  }
  const fs::path& local_ca_dir = options.local_ca_dir;
  std::error_code ec;
  if (local_ca_dir.empty() || !fs::is_directory(local_ca_dir, ec)) return files;
  std::vector<fs::path> local;
  for (fs::recursive_directory_iterator it(local_ca_dir, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().extension() == ".crt" && fs::is_regular_file(it->path(), type_ec)) local.push_back(it->path());
  }
  std::sort(local.begin(), local.end());
  files.insert(files.end(), local.begin(), local.end());
  return files;
}

}  // namespace

std::optional<std::string> bundle_problem(const RebuildOptions& options) {
  std::map<std::string, int> expected;
  std::map<std::string, int> held;
  try {
    for (const fs::path& file : bundle_sources(options)) count_certificates(read_small(file), expected, false);
    if (!count_certificates(read_small(options.bundle), held, true))
      return "a certificate of the bundle does not parse";
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  int missing = 0;
  int extra = 0;
  for (const auto& [der, want] : expected) {
    const auto it = held.find(der);
    const int have = it == held.end() ? 0 : it->second;
    if (have < want) missing += want - have;
    if (have > want) extra += have - want;
  }
  for (const auto& [der, have] : held) {
    if (!expected.contains(der)) extra += have;
  }
  if (missing == 0 && extra == 0) return std::nullopt;
  std::size_t want_total = 0;
  for (const auto& [der, want] : expected) want_total += static_cast<std::size_t>(want);
  return std::to_string(missing) + " of " + std::to_string(want_total) + " certificates missing, " +
         std::to_string(extra) + " extra";
}

RebuildRun rebuild_trust_store(const RebuildOptions& options, const RebuildRunner& run) {
  if (options.command.empty()) return RebuildRun{0, {}, {}};
  const RebuildRunner runner =
      run ? run : [&options](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        core::ProcessOptions process;
        process.timeout = options.timeout;
        process.env_overrides = env;
        process.separate_error = true;
        const core::ProcessResult r = core::run_process(argv, process);
        if (r.timed_out) throw std::runtime_error("timed out");
        return RebuildRun{r.returncode(), r.output, r.error_output};
      };
  RebuildRun result = runner(options.command, options.env);
  if (!result.ok() || options.bundle.empty()) return result;
  for (int attempt = 1;; ++attempt) {
    const std::optional<std::string> problem = bundle_problem(options);
    if (!problem) return result;
    log().error("trust_bundle_incomplete", {{"bundle", options.bundle.string()},
                                            {"problem", *problem},
                                            {"action", attempt == 1 ? "rebuilding once more" : "left as it is"}});
    if (attempt == 2) return result;
    result = runner(options.command, options.env);
    if (!result.ok()) return result;
  }
}

}  // namespace talvenor::cloud::qcm_cert_trust
