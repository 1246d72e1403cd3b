// The trust lock and the one rebuild of a trust store, shared by the trust
// sync here and the certificate trust manager above.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <fstream>
#include <map>
#include <sstream>

#include "cloud/machine/qcm_cert_trust.h"
#include "core/process.h"
#include "core/structlog.h"

namespace talvenor::cloud::qcm_cert_trust {

namespace fs = std::filesystem;

namespace {

// The logger is made on first use and kept, so each record from here carries the same service
// field.
const core::structlog::Logger& log() {
  static const core::structlog::Logger logger = core::structlog::get_logger(LOGGER_NAME, {{"service", "qcm_durer"}});
  return logger;
}

// Works on the text alone and resolves no links: "/srv/ca/" becomes "/srv/ca", and an empty path
// stays empty. The other path functions rely on this to treat both spellings as one folder.
fs::path without_trailing_separator(fs::path folder) {
  folder = folder.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder;
}

std::mutex g_program_mu;  // guards program_slot()
fs::path& program_slot() {
  // Allocated once and never freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* program = new fs::path(std::string(DEFAULT_REBUILD_PROGRAM));
  return *program;
}

// One mutex per lock file, kept for the process: a store's lock is taken
// again and again, and there are few stores.
platform::NamedMutex& mutex_for(const fs::path& file) {
  static std::mutex mu;
  static auto* mutexes = new std::map<fs::path, std::unique_ptr<platform::NamedMutex>>;
  std::lock_guard lock(mu);
  // The map owns each mutex through a pointer and erases none, so the reference handed out stays
  // valid for a TrustStoreLock however many files are added later.
  auto& slot = (*mutexes)[file];
  if (!slot) slot = std::make_unique<platform::NamedMutex>(TRUST_LOCK_NAME, file);
  return *slot;
}

std::string octal(mode_t mode) {
  // Four octal digits and the terminator fit because the mask drops the file type bits: a folder
  // with mode 0755 prints as "0755", a sticky one as "1777".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Whether an account other than root and us can write `st`'s folder.
bool others_may_write(const struct stat& st) {
  // A foreign owner counts as a writer whatever the mode says, because an owner can change the
  // mode at will.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
  if (st.st_mode & S_IWOTH) return true;
  // Group write is accepted for group 0 only: mode 0775 passes with gid 0 and is refused with gid
  // 1000.
  return (st.st_mode & S_IWGRP) && st.st_gid != 0;
}

// Makes `dir` (0755) when missing and checks it is a real folder of ours
// that no one else may write.
void own_folder(const fs::path& dir) {
  // Creating first and looking afterwards handles a new and an existing folder alike: EEXIST just
  // falls through to the checks below.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    // mkdir's mode is cut by the umask, for example to 0700 under 077, so the mode is set again
    // explicitly.
    if (::chmod(dir.c_str(), 0755) != 0) throw TrustFolderRefused("cannot set the mode of " + dir.string());
  } else if (errno != EEXIST) {
    throw TrustFolderRefused("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a link placed under this name fails the folder test even when
  // it points to a good folder.
  if (::lstat(dir.c_str(), &st) != 0) throw TrustFolderRefused("cannot inspect " + dir.string());
  if (!S_ISDIR(st.st_mode)) throw TrustFolderRefused("not a folder of ours: " + dir.string());
  // Stricter than others_may_write: the owner must be our own uid, so root's folder is refused to
  // another account, and group write is refused for group 0 too.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    throw TrustFolderRefused("refusing " + dir.string() + " (uid " + std::to_string(st.st_uid) + ", mode " +
                             octal(st.st_mode) + "): the rebuild folder must be ours alone");
}

}  // namespace

// ---------------------------------------------------------------- trust lock

bool is_machine_ca_dir(const fs::path& local_ca_dir) {
  const fs::path folder = without_trailing_separator(local_ca_dir);
  // An empty path counts as the machine's folder. The comparison is textual, so a link that leads
  // there under another name is treated as redirected.
  return folder.empty() || folder == fs::path(std::string(mcs::DEFAULT_LOCAL_CA_DIR));
}

fs::path rebuild_folder_for(const fs::path& local_ca_dir) {
  if (is_machine_ca_dir(local_ca_dir)) return {};
  const fs::path folder = without_trailing_separator(local_ca_dir);
  // For "/srv/ca" this gives "/srv/ca.rebuild". Being a sibling, it stays out of the walk over the
  // CA folder.
  return folder.parent_path() / (folder.filename().string() + ".rebuild");
}

void prepare_rebuild_folder(const fs::path& local_ca_dir) {
  if (is_machine_ca_dir(local_ca_dir)) return;
  const fs::path parent = without_trailing_separator(local_ca_dir).parent_path();
  struct stat st {};
  // A bare relative name has an empty parent, which means the current directory. Unlike the folder
  // itself, the parent may be reached through a link.
  if (::stat((parent.empty() ? fs::path(".") : parent).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw TrustFolderRefused("the CA folder's parent " + parent.string() + " is not a folder");
  // Whoever can write the parent could rename the CA folder and put another in its place, whatever
  // the folder's own mode.
  if (others_may_write(st))
    throw TrustFolderRefused("refusing the CA folder " + local_ca_dir.string() + ": its parent " + parent.string() +
                             " (uid " + std::to_string(st.st_uid) + ", mode " + octal(st.st_mode) +
                             ") may be written by other accounts");
  // The folder itself: root's copy and rebuild work inside it.
  const fs::path folder = without_trailing_separator(local_ca_dir);
  // A missing folder is accepted and not created here; a link in its place is refused, since lstat
  // reports the link itself.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw TrustFolderRefused("refusing the CA folder " + folder.string() + ": not a folder");
    if (others_may_write(st))
      throw TrustFolderRefused("refusing the CA folder " + folder.string() + " (uid " + std::to_string(st.st_uid) +
                               ", mode " + octal(st.st_mode) + "): it may be written by other accounts");
  } else if (errno != ENOENT) {
    throw TrustFolderRefused("cannot inspect the CA folder " + folder.string() + ": " + std::strerror(errno));
  }
  const fs::path rebuild = rebuild_folder_for(local_ca_dir);
  // The order matters: mkdir makes one level only, so the rebuild folder has to exist before its
  // hooks folder.
  own_folder(rebuild);
  own_folder(rebuild / "hooks");
}

namespace {

constexpr std::size_t kMaxFolderEntries = 10000;
constexpr int kMaxFolderDepth = 16;

// Compares whole path components: against "/ca", "/ca/x.crt" gives "x.crt" and is inside, while
// "/cab/x.crt" gives "../cab/x.crt" and is not. Both paths must be canonical already, as nothing
// is resolved here.
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

void check_ca_folder(const fs::path& local_ca_dir) {
  const bool machine = is_machine_ca_dir(local_ca_dir);
  const fs::path folder =
      machine ? fs::path(std::string(mcs::DEFAULT_LOCAL_CA_DIR)) : without_trailing_separator(local_ca_dir);
  struct stat st {};
  // The machine's folder is found as root placed it; a redirected one must
  // be a folder in its own right.
  if ((machine ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0) {
    // Without a folder there is nothing for the program to read, so absence is no reason to
    // refuse.
    if (errno == ENOENT) return;
    throw TrustFolderRefused("cannot inspect the CA folder " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw TrustFolderRefused("refusing the CA folder " + folder.string() + ": not a folder");
  if (others_may_write(st))
    throw TrustFolderRefused("refusing the CA folder " + folder.string() + " (uid " + std::to_string(st.st_uid) +
                             ", mode " + octal(st.st_mode) + "): it may be written by other accounts");
  std::error_code ec;
  // Link targets are resolved in full below, so the folder must be too; otherwise a CA folder
  // reached through a linked parent would make its own files look outside.
  const fs::path real = fs::canonical(folder, ec);
  if (ec) throw TrustFolderRefused("cannot resolve the CA folder " + folder.string() + ": " + ec.message());
  std::size_t entries = 0;
  // Links to folders are not entered, so this walk cannot go round in circles and the depth counts
  // real folders.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  // A failed step sets the error code and ends the loop; the check after it turns that into a
  // refusal, so a partly read folder never passes.
  for (const fs::recursive_directory_iterator end{}; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // Depth starts at 0 for the top entries, so depth 16 still passes and 17 is refused, as is the
    // 10001st entry.
    if (++entries > kMaxFolderEntries || it.depth() > kMaxFolderDepth)
      throw TrustFolderRefused("refusing the CA folder " + folder.string() + ": more than " +
                               std::to_string(kMaxFolderEntries) + " entries or " +
                               std::to_string(kMaxFolderDepth) + " levels");
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      throw TrustFolderRefused("cannot inspect " + path.string() + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode) && others_may_write(st))
      throw TrustFolderRefused("refusing the CA folder " + folder.string() + ": " + path.string() + " (uid " +
                               std::to_string(st.st_uid) + ", mode " + octal(st.st_mode) +
                               ") may be written by other accounts");
    // The uid is that of the link, not of its target: in the machine's folder a link owned by root
    // may lead anywhere, in a redirected folder even root's links are checked.
    if (!S_ISLNK(st.st_mode) || (machine && st.st_uid == 0)) continue;
    std::error_code link_ec;
    const fs::path target = fs::canonical(path, link_ec);
    if (link_ec || !inside(target, real))
      throw TrustFolderRefused("refusing the CA folder " + folder.string() + ": " + path.string() +
                               (link_ec ? " is a link that leads nowhere" : " is a link out of the folder"));
    // The walks that follow links (the program's, the bundle check's) would
    // go round a folder link that leads back up.
    if (fs::is_directory(target, link_ec))
      throw TrustFolderRefused("refusing the CA folder " + folder.string() + ": " + path.string() +
                               " is a link to a folder");
  }
  if (ec) throw TrustFolderRefused("cannot list the CA folder " + folder.string() + ": " + ec.message());
}

fs::path trust_lock_file(const fs::path& local_ca_dir) {
  if (is_machine_ca_dir(local_ca_dir)) return std::string(MACHINE_TRUST_LOCK_FILE);
  // "/srv/ca" is locked through "/srv/ca.rebuild/trust_store.lock".
  return rebuild_folder_for(local_ca_dir) / (std::string(TRUST_LOCK_NAME) + ".lock");
}

fs::path trust_lock_file() { return trust_lock_file(mcs::system_store_dir("Root")); }

namespace {

// Makes the folders the lock file lives in before the mutex for it is handed out. It runs in the
// constructor's initialiser, so a refused folder throws before any lock is taken.
platform::NamedMutex& prepared_mutex(const fs::path& local_ca_dir) {
  const fs::path file = trust_lock_file(local_ca_dir);
  if (is_machine_ca_dir(local_ca_dir)) {
    // Root's folders under /run, whatever the pipe folder of this process.
    platform::ensure_private_dir(file.parent_path().parent_path(), 0755);
    // The parent is made first; mode 0700 on the inner folder keeps other accounts from reaching
    // the lock file.
    platform::ensure_private_dir(file.parent_path(), 0700);
  } else {
    prepare_rebuild_folder(local_ca_dir);
  }
  return mutex_for(file);
}

}  // namespace

TrustStoreLock::TrustStoreLock(std::chrono::milliseconds wait) : TrustStoreLock(mcs::system_store_dir("Root"), wait) {}

TrustStoreLock::TrustStoreLock(const fs::path& local_ca_dir, std::chrono::milliseconds wait)
    : mutex_(prepared_mutex(local_ca_dir)) {
  try {
    // When this throws, the object was never constructed and its destructor does not run, so a
    // lock that was not obtained is not released.
    mutex_.acquire(wait);
  } catch (const platform::TimeoutError&) {
    throw TrustLockTimeout("the trust store lock " + mutex_.file().string() +
                           " is still held by another program after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                           " s; the trust store was not changed");
  }
}

TrustStoreLock::~TrustStoreLock() {
  try {
    // An exception leaving a destructor would end the process, hence the catch.
    mutex_.release();
  } catch (const std::exception&) {
    // Held by this thread since the constructor: a failed unlock leaves it to
    // the kernel at exit; nothing better to do in a destructor.
  }
}

// ---------------------------------------------------------------- rebuild

void set_rebuild_program(fs::path program) {
  std::lock_guard lock(g_program_mu);
  // Options built earlier keep the command they copied; only later ones name the new program.
  program_slot() = std::move(program);
}

fs::path rebuild_program() {
  std::lock_guard lock(g_program_mu);
  // Returned by value, because a reference would be read after the mutex is released.
  return program_slot();
}

// Recursion is avoided because rebuild_options_for starts from the constructor with a command, not
// from this one.
RebuildOptions::RebuildOptions() : RebuildOptions(rebuild_options_for(mcs::system_store_dir("Root"))) {}

// Leaves bundle and local_ca_dir empty, so a rebuild with such options skips the folder checks and
// the bundle check unless the caller fills them in.
RebuildOptions::RebuildOptions(std::vector<std::string> c, std::chrono::milliseconds t,
                               std::map<std::string, std::string> e)
    : command(std::move(c)), timeout(t), env(std::move(e)) {}

RebuildOptions rebuild_options_for(const fs::path& local_ca_dir) {
  RebuildOptions options({rebuild_program().string()}, REBUILD_TIMEOUT);
  if (is_machine_ca_dir(local_ca_dir)) {
    options.local_ca_dir = std::string(mcs::DEFAULT_LOCAL_CA_DIR);
    options.bundle = std::string(MACHINE_BUNDLE);
    return options;
  }
  const fs::path folder = without_trailing_separator(local_ca_dir);
  const fs::path rebuild = rebuild_folder_for(folder);
  options.local_ca_dir = folder;
  // The program runs every hook of its hooks folder: an empty one of ours.
  options.command.insert(options.command.end(), {"--fresh", "--localcertsdir", folder.string(), "--etccertsdir",
                                                 rebuild.string(), "--hooksdir", (rebuild / "hooks").string(),
                                                 "--certbundle", "ca-certificates.crt"});
  options.env = {{"TMPDIR", rebuild.string()}};
  // Must name the same file as --etccertsdir and --certbundle together, or the check would read
  // something the program did not write.
  options.bundle = rebuild / "ca-certificates.crt";
  return options;
}

std::vector<std::string> default_rebuild_command() { return RebuildOptions().command; }

std::map<std::string, std::string> default_rebuild_env() { return RebuildOptions().env; }

namespace {

constexpr std::uintmax_t kMaxPemFile = 16u * 1024 * 1024;

std::string read_small(const fs::path& path) {
  std::error_code ec;
  // The size is tested before anything is loaded, so an oversized file costs no memory. Each
  // failure throws, and bundle_problem turns the message into its answer.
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
  // OpenSSL takes the length as an int, so larger text is turned away before the cast below.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // The BIO reads the string's own bytes without copying them, so pem has to stay unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text and a block that cannot be read both stop the loop without touching ok.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const std::string_view label(name);
    if (label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD || label == PEM_STRING_X509_TRUSTED) {
      if (parse) {
        // d2i_X509 moves the pointer it is given, so it gets a copy; data is still needed as the
        // map key and for freeing.
        const unsigned char* p = data;
        X509* cert = d2i_X509(nullptr, &p, len);
        if (cert == nullptr) ok = false;
        X509_free(cert);
      }
      // The key is the raw DER with its explicit length, since the bytes may contain zeros.
      // Counting instead of collecting lets a certificate held in two files be expected twice.
      ++counts[std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))];
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Running out of PEM blocks leaves an error in OpenSSL's queue for this thread; clearing it
  // keeps later calls from reporting it as theirs.
  ERR_clear_error();
  return ok;
}

// The files the program puts into the bundle, in its own way: the listed
// system certificates, then every *.crt under the extra folder.
std::vector<fs::path> bundle_sources(const RebuildOptions& options) {
  std::vector<fs::path> files;
  std::ifstream conf(options.certs_conf);
  for (std::string line; std::getline(conf, line);) {
    // Lines starting with # are comments and those with ! are deselected certificates; neither
    // goes into the bundle.
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    const fs::path file = options.certs_dir / line;
    std::error_code ec;
    // A listed name without a file is passed over, so it is not expected in the bundle.
    if (fs::is_regular_file(file, ec)) files.push_back(file);
  }
  const fs::path& local_ca_dir = options.local_ca_dir;
  std::error_code ec;
  if (local_ca_dir.empty() || !fs::is_directory(local_ca_dir, ec)) return files;
  std::vector<fs::path> local;
  for (fs::recursive_directory_iterator it(local_ca_dir, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A separate error code: an entry whose type cannot be read is skipped, while sharing ec would
    // end the whole walk.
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
    // Source files are counted without parsing and the result is ignored; only the bundle's own
    // certificates have to parse.
    for (const fs::path& file : bundle_sources(options)) count_certificates(read_small(file), expected, false);
    if (!count_certificates(read_small(options.bundle), held, true))
      return "a certificate of the bundle does not parse";
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  int missing = 0;
  int extra = 0;
  // Example: A expected twice and B once, the bundle holding A and C once each. This loop finds
  // one A and one B missing, the next counts C as extra: "2 of 3 certificates missing, 1 extra".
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
  // No command counts as success, and no folder is made or checked.
  if (options.command.empty()) return RebuildRun{0, {}, {}};
  if (!options.local_ca_dir.empty()) {
    // Both come before the run: the program needs its rebuild folder in place, and it follows the
    // links that the second call vets.
    prepare_rebuild_folder(options.local_ca_dir);
    check_ca_folder(options.local_ca_dir);
  }
  const RebuildRunner runner =
      run ? run : [&options](const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        core::ProcessOptions process;
        process.timeout = options.timeout;
        process.env_overrides = env;
        process.separate_error = true;
        const core::ProcessResult r = core::run_process(argv, process);
        // A timeout becomes an exception, so it passes to the caller and the bundle is not
        // checked.
        if (r.timed_out) throw std::runtime_error("timed out");
        return RebuildRun{r.returncode(), r.output, r.error_output};
      };
  RebuildRun result = runner(options.command, options.env);
  // A failed run goes back as it is; checking and repeating are for a program that claims success.
  if (!result.ok() || options.bundle.empty()) return result;
  // At most two runs and two checks. A bundle still wrong after the second is logged and the
  // result returned stays ok, so the log is the only sign of it.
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
