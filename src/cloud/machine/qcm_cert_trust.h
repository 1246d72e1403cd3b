// The local certificate-agent trust sync and the machine certificate store
// access it works through.
//
// sync_root_trust keeps the machine's trusted roots in step with the TLS
// certificate the local certificate-management service serves: the served
// certificate is added when missing, earlier certificates of the service
// (self-issued, subject exactly CN=localhost and O=QCM2 Durer) are removed,
// nothing else is touched.
//
// CertStore wraps one open store of platform/machine_cert_store. On Linux
// "Root" is the local trust folder; closing a Root store that changed runs
// the trust rebuild command once (update-ca-certificates by default), and a
// failed rebuild is logged at warning: the folder already holds the change.
// Structured logger "durer_v2.services.qcm_cert_trust", service "qcm_durer".
#pragma once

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
#include <vector>

#include "platform/machine_cert_store.h"
#include "platform/named_mutex.h"

namespace talvenor::cloud::qcm_cert_trust {

namespace mcs = platform::machine_cert_store;

inline constexpr std::string_view LOGGER_NAME = "durer_v2.services.qcm_cert_trust";
inline constexpr std::string_view QCM_CERT_CN = "localhost";
inline constexpr std::string_view QCM_CERT_ORG = "QCM2 Durer";

inline constexpr std::uint32_t _ENCODING = 0x10001;
inline constexpr std::uint32_t _CERT_STORE_PROV_MEMORY = mcs::CERT_STORE_PROV_MEMORY;
inline constexpr std::uint32_t _CERT_STORE_PROV_SYSTEM_W = mcs::CERT_STORE_PROV_SYSTEM_W;
inline constexpr std::uint32_t _CERT_STORE_PROV_COLLECTION = mcs::CERT_STORE_PROV_COLLECTION;
inline constexpr std::uint32_t _CERT_STORE_OPEN_EXISTING_FLAG = mcs::CERT_STORE_OPEN_EXISTING_FLAG;
inline constexpr std::uint32_t _CERT_SYSTEM_STORE_LOCAL_MACHINE = mcs::CERT_SYSTEM_STORE_LOCAL_MACHINE;
inline constexpr std::uint32_t _CERT_STORE_ADD_USE_EXISTING = mcs::CERT_STORE_ADD_USE_EXISTING;
inline constexpr std::uint32_t _CERT_FIND_SHA1_HASH = 0x10000;
inline constexpr int _MAX_COPIES = 16;

inline constexpr std::string_view DEFAULT_REBUILD_PROGRAM = "/usr/sbin/update-ca-certificates";
inline constexpr std::chrono::seconds REBUILD_TIMEOUT{30};

// A failed store call: its Windows error number (none for the deletion
// limit) and "<function> failed: 0x%08x (<text>)".
class OsError : public std::runtime_error {
 public:
  OsError(std::optional<std::uint32_t> error_number, const std::string& message)
      : std::runtime_error(message), errno_(error_number) {}
  std::optional<std::uint32_t> error_number() const { return errno_; }

 private:
  std::optional<std::uint32_t> errno_;
};

// A thumbprint that is not hexadecimal text.
class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The error of the store call that just failed on this thread.
OsError _winerror(std::string_view what);

// ---------------------------------------------------------------- trust lock

// Every change of a trust store (the copy or removal, the rebuild and its
// check together) runs under one lock of that store, in every program and
// thread that makes one: the rebuild program writes its bundle under a fixed
// name, and two runs at once cut it or double it. The lock lives beside what
// it guards, so every program over one folder meets the same lock whatever
// its pipe folder: the machine's own store has a fixed system path, a
// redirected folder a lock in its rebuild folder. The machine's is root's
// own folder of its own, not under the pipe folder, which a service unit
// under its own account owns. (The package manager's own trigger of the
// rebuild program takes no lock of ours.)
inline constexpr std::string_view TRUST_LOCK_NAME = "trust_store";
inline constexpr std::string_view MACHINE_TRUST_LOCK_FILE = "/run/talvenor-trust/trust_store.lock";
// A holder's longest turn: copy, rebuild and one more rebuild, 30 s each.
inline constexpr std::chrono::seconds TRUST_LOCK_WAIT{120};

// The lock was still held by another program or thread at the end of the wait.
class TrustLockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A CA folder that others could change, or whose rebuild would follow a link
// out of it: a redirected folder, its parent or its rebuild folder that
// another account owns or may write, or what check_ca_folder refuses.
class TrustFolderRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether `local_ca_dir` is the machine's own extra CA folder (or empty).
bool is_machine_ca_dir(const std::filesystem::path& local_ca_dir);
// Where a redirected folder's rebuild writes (bundle, links, hooks, leftovers
// and the lock): "<folder>.rebuild" beside it, never its parent. Empty for
// the machine's own folder.
std::filesystem::path rebuild_folder_for(const std::filesystem::path& local_ca_dir);
// Makes and checks the rebuild folder of a redirected folder: the folder
// itself (when it exists) a real folder and its parent, each owned by root or
// us and writable by no one else, the rebuild folder (and its empty hooks
// folder) a real folder of ours that only we may write. TrustFolderRefused
// otherwise; nothing to do for the machine's own folder.
void prepare_rebuild_folder(const std::filesystem::path& local_ca_dir);
// Checks what the rebuild reads: the rebuild program follows every link in
// the CA folder and copies what it names into the bundle every account
// reads. So no subfolder (nor the folder) may be written by an account other
// than root and us, and no link may lead out of the folder, nowhere, or to a
// folder; in the machine's own folder a link root made is root's choice. A missing
// folder passes. TrustFolderRefused otherwise.
void check_ca_folder(const std::filesystem::path& local_ca_dir);

// The lock file of the store fed by `local_ca_dir`: MACHINE_TRUST_LOCK_FILE
// for the machine's own folder, "<rebuild folder>/trust_store.lock" for a
// redirected one. Without an argument: the Root folder as the environment
// places it.
std::filesystem::path trust_lock_file(const std::filesystem::path& local_ca_dir);
std::filesystem::path trust_lock_file();

// Holds the lock of one store for a scope (the Root folder as the environment
// places it, unless named). Throws TrustLockTimeout past `wait`,
// TrustFolderRefused (above), and platform::OsError when the lock file cannot
// be opened (never a lock of this process alone). The holding thread may take
// it again.
class TrustStoreLock {
 public:
  explicit TrustStoreLock(std::chrono::milliseconds wait = TRUST_LOCK_WAIT);
  explicit TrustStoreLock(const std::filesystem::path& local_ca_dir,
                          std::chrono::milliseconds wait = TRUST_LOCK_WAIT);
  ~TrustStoreLock();
  TrustStoreLock(const TrustStoreLock&) = delete;
  TrustStoreLock& operator=(const TrustStoreLock&) = delete;

 private:
  platform::NamedMutex& mutex_;
};

// ---------------------------------------------------------------- rebuild

inline constexpr std::string_view MACHINE_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view CERTS_CONF = "/etc/ca-certificates.conf";
inline constexpr std::string_view CERTS_DIR = "/usr/share/ca-certificates";

// What a rebuild runs and what it checks afterwards.
struct RebuildOptions {
  std::vector<std::string> command;  // empty: nothing is run
  std::chrono::milliseconds timeout = REBUILD_TIMEOUT;
  // Added to the program's environment.
  std::map<std::string, std::string> env;
  // The bundle the command writes and what it reads: the list of system
  // certificates, their folder and the extra CA folder. An empty bundle is
  // not checked.
  std::filesystem::path bundle;
  std::filesystem::path certs_conf = std::string(CERTS_CONF);
  std::filesystem::path certs_dir = std::string(CERTS_DIR);
  std::filesystem::path local_ca_dir;

  // The rebuild of the Root folder as the environment places it.
  RebuildOptions();
  RebuildOptions(std::vector<std::string> command, std::chrono::milliseconds timeout,
                 std::map<std::string, std::string> env = {});
};

// The program every rebuild runs: DEFAULT_REBUILD_PROGRAM unless a test
// executable named another (a stand-in) before anything rebuilt. The shipped
// programs never set it: a root service takes the program it runs as root
// from no environment and no command line.
void set_rebuild_program(std::filesystem::path program);
std::filesystem::path rebuild_program();

// The rebuild of one extra CA folder: the program as it stands for the
// machine's own folder; for any other folder (redirected by
// $TALVENOR_LOCAL_CA_DIR), the same program confined to it, writing its
// bundle, links and leftovers in the folder's rebuild folder
// (<folder>.rebuild/ca-certificates.crt), so a redirected run never rewrites
// the machine's bundle nor walks the folder's parent. Either way the bundle
// is checked afterwards. Makes nothing: the lock (or rebuild_trust_store)
// prepares the rebuild folder.
RebuildOptions rebuild_options_for(const std::filesystem::path& local_ca_dir);
// For the Root folder as the environment places it.
std::vector<std::string> default_rebuild_command();
std::map<std::string, std::string> default_rebuild_env();

// Whether the options' bundle parses and holds every certificate of the
// listed system certificates and of the extra folder exactly once (as often
// as the folders hold it); nullopt when it does, else what is wrong.
std::optional<std::string> bundle_problem(const RebuildOptions& options);

// A finished rebuild program.
struct RebuildRun {
  int returncode = -1;
  std::string out;
  std::string err;
  bool ok() const { return returncode == 0; }
};
// Runs one command with the given environment additions; may throw.
using RebuildRunner =
    std::function<RebuildRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)>;

// The one rebuild of a trust store; the caller holds its lock. Prepares the
// options' rebuild folder and checks the CA folder (TrustFolderRefused),
// runs the command; when it succeeds and the bundle is wrong, logs that at ERROR and
// runs it once more (a second failed check is logged at ERROR too). The last
// run's result; the runner's errors pass. Empty `run`: core::run_process with
// the options' time limit.
RebuildRun rebuild_trust_store(const RebuildOptions& options, const RebuildRunner& run = {});

class CertStore {
 public:
  explicit CertStore(mcs::StoreHandle handle, std::optional<RebuildOptions> rebuild = std::nullopt);
  // Closes the store when it is still open.
  ~CertStore();
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  void close();
  std::vector<std::string> ders();
  // Throws OsError.
  void add(std::string_view der);
  // Deletes every copy (at most _MAX_COPIES) of the certificate with SHA-1
  // thumbprint `fp`; the number deleted. Throws InvalidValue, OsError.
  int remove(std::string_view fp);

  const mcs::StoreHandle& handle() const { return handle_; }

 private:
  mcs::StoreHandle handle_;
  std::optional<RebuildOptions> rebuild_;
};

// Each throws OsError when the store does not open.
std::unique_ptr<CertStore> _open(std::uint32_t provider, std::uint32_t flags, std::string_view para,
                                 std::optional<RebuildOptions> rebuild = std::nullopt,
                                 mcs::Backend& backend = mcs::system_backend());
std::unique_ptr<CertStore> open_local_machine_root(RebuildOptions rebuild = {},
                                                   mcs::Backend& backend = mcs::system_backend());
std::unique_ptr<CertStore> open_memory_store();
// The siblings stay the caller's; the first has the highest priority and takes additions.
std::unique_ptr<CertStore> open_collection_store(const std::vector<CertStore*>& siblings);

// ---------------------------------------------------------------- trust sync

struct TrustPlan {
  std::optional<std::string> add;
  std::vector<std::string> remove;
  bool operator==(const TrustPlan&) const = default;
};

struct TrustSyncResult {
  std::string served;
  bool added = false;
  std::vector<std::string> removed;
  std::vector<std::string> failed;
  bool operator==(const TrustSyncResult&) const = default;
};

// 40 upper-case hexadecimal digits of SHA-1 over the bytes as they stand.
std::string thumbprint(std::string_view der);
// Self-issued, subject exactly {CN=localhost, O=QCM2 Durer}; false for bytes
// that do not parse.
bool is_qcm_localhost_cert(std::string_view der);
TrustPlan plan_root_sync(const std::optional<std::string>& served_der, const std::vector<std::string>& root_ders);
// The DER of the first PEM certificate in the file; none on any failure.
std::optional<std::string> read_pem_cert_der(const std::filesystem::path& path);

// Whether a host runs the trust sync in its own process. Not under an
// account (an effective uid other than 0) with the machine's store: its lock
// and folder are root's, so the attempt could only fail, at every start; the
// trust step, run as root, makes that change instead.
bool host_runs_trust_sync(std::uint32_t euid, const std::filesystem::path& local_ca_dir);
// This process: its effective uid and the Root store's folder.
bool host_runs_trust_sync();

using StoreOpener = std::function<std::unique_ptr<CertStore>()>;
// None when the certificate file is unreadable. Runs under the trust lock
// (TrustLockTimeout past its wait). Errors of the opener, the listing and the
// add reach the caller after the store is closed. A served certificate with
// the agent's subject that is not the local service's own kind
// (local_service_refusal) throws CertificateRefused before the lock is taken.
std::optional<TrustSyncResult> sync_root_trust(const std::filesystem::path& cert_path, StoreOpener open_store = {});

}  // namespace talvenor::cloud::qcm_cert_trust
