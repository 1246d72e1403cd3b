/*
 * Brings the machine's root store in line with the certificate the local service serves, adding it
 * when missing and removing others of the same subject. sync_root_trust reads the served file,
 * checks it, then opens the store under a lock, lists it, and applies what plan_root_sync decides.
 * Closing a CertStore tells whether its content changed, and only then is the rebuild command run.
 * Failed store calls become an OsError made from the last error code, which must be read before
 * another call replaces it.
 */
#include "cloud/machine/qcm_cert_trust.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "cloud/machine/local_service_cert.h"
#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/process.h"
#include "core/pytext.h"
#include "core/structlog.h"
#include "core/x509.h"

namespace talvenor::cloud::qcm_cert_trust {

namespace {

const core::structlog::Logger& log() {
  static const core::structlog::Logger logger = core::structlog::get_logger(LOGGER_NAME, {{"service", "qcm_durer"}});
  return logger;
}

}  // namespace

// Call it straight after the failed call: it reads the backend's last error, not a code passed in.
OsError _winerror(std::string_view what) {
  const mcs::LastError err = mcs::last_error();
  std::string text(core::pytext::strip(mcs::error_text(err)));
  return OsError(err.code, std::string(what) + " failed: " + mcs::hex_code(err.code) + " (" + text + ")");
}

// ---------------------------------------------------------------- store

CertStore::CertStore(mcs::StoreHandle handle, std::optional<RebuildOptions> rebuild)
    : handle_(std::move(handle)), rebuild_(std::move(rebuild)) {}

CertStore::~CertStore() { close(); }

// A second call finds no handle and returns, so the destructor may follow an explicit close.
void CertStore::close() {
  if (!handle_) return;
  bool changed = false;
  try {
    changed = handle_->close();
  } catch (...) {
    // A failed close is ignored; the handle is gone all the same.
  }
  handle_.reset();
  // `changed` is still false when the close threw, so no rebuild follows then. The test for an
  // empty command also guards the front() in the warning below.
  if (!changed || !rebuild_ || rebuild_->command.empty()) return;
  std::string error;
  try {
    const RebuildRun r = rebuild_trust_store(*rebuild_);
    if (!r.ok()) error = "exit status " + std::to_string(r.returncode) + ": " + (r.out + r.err).substr(0, 400);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // A failed rebuild is only logged: the store is already closed, and the caller gets no error.
  if (!error.empty()) {
    log().warning("qcm_root_rebuild_failed", {{"command", rebuild_->command.front()}, {"error", error}});
  }
}

// Each context is handed back to get the one after it; null starts the walk and ends it. Copies of
// one certificate are listed as often as they occur.
std::vector<std::string> CertStore::ders() {
  std::vector<std::string> out;
  for (mcs::CertContext ctx = handle_->next(nullptr); ctx; ctx = handle_->next(ctx)) out.push_back(ctx->der);
  return out;
}

void CertStore::add(std::string_view der) {
  const std::string buffer(der);
  if (!handle_->add_encoded(buffer, _CERT_STORE_ADD_USE_EXISTING)) throw _winerror("CertAddEncodedCertificateToStore");
}

// Deletes by SHA-1 until the search finds nothing, since a store can hold copies, and returns how
// many went. A certificate that is not there gives 0, no error; text that is not hex throws
// InvalidValue.
int CertStore::remove(std::string_view fp) {
  std::string hash;
  try {
    hash = core::pytext::bytes_fromhex(fp);
  } catch (const std::invalid_argument& e) {
    throw InvalidValue(e.what());
  }
  int count = 0;
  // Bounded, so that a store which keeps answering with the certificate after each deletion ends
  // in an error and not in an endless loop.
  for (int i = 0; i < _MAX_COPIES; ++i) {
    const mcs::CertContext found = handle_->find_sha1(hash);
    if (!found) return count;
    if (!handle_->remove(found)) throw _winerror("CertDeleteCertificateFromStore");
    ++count;
  }
  throw OsError(std::nullopt, "certificate " + std::string(fp) + " still in the store after " + std::to_string(count) +
                                  " deletions");
}

std::unique_ptr<CertStore> _open(std::uint32_t provider, std::uint32_t flags, std::string_view para,
                                 std::optional<RebuildOptions> rebuild, mcs::Backend& backend) {
  mcs::StoreHandle handle = backend.open_store(provider, flags, para);
  if (!handle) throw _winerror("CertOpenStore");
  return std::make_unique<CertStore>(std::move(handle), std::move(rebuild));
}

// The only opener here that passes rebuild options; memory and collection stores have none and so
// never start the command.
std::unique_ptr<CertStore> open_local_machine_root(RebuildOptions rebuild, mcs::Backend& backend) {
  return _open(_CERT_STORE_PROV_SYSTEM_W, _CERT_SYSTEM_STORE_LOCAL_MACHINE | _CERT_STORE_OPEN_EXISTING_FLAG, "Root",
               std::move(rebuild), backend);
}

std::unique_ptr<CertStore> open_memory_store() { return _open(_CERT_STORE_PROV_MEMORY, 0, {}); }

// The collection borrows its siblings: the caller keeps owning them, and none may be null.
std::unique_ptr<CertStore> open_collection_store(const std::vector<CertStore*>& siblings) {
  auto collection = _open(_CERT_STORE_PROV_COLLECTION, 0, {});
  const auto n = static_cast<std::uint32_t>(siblings.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    // Only the first sibling takes additions. The priority n - i falls along the list, 3, 2, 1 for
    // three stores, so earlier ones are searched first.
    const std::uint32_t flags = i == 0 ? mcs::CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG : 0;
    if (!collection->handle()->add_to_collection(siblings[i]->handle(), flags, n - i)) {
      OsError error = _winerror("CertAddStoreToCollection");  // before the close can touch the code
      collection->close();
      throw error;
    }
  }
  return collection;
}

// ---------------------------------------------------------------- trust sync

std::string thumbprint(std::string_view der) { return core::crypto::sha1_hex_upper(der); }

namespace {

// Whether `der` can hold the organisation name at all: a name value is one
// contiguous string whose UTF-8 form is compared, so its bytes appear as
// they stand (UTF8String, PrintableString, IA5String, T61String), as UTF-16BE
// (BMPString) or as UTF-32BE (UniversalString). Spares the parse of every
// other root.
bool may_hold_org(std::string_view der) {
  // Built once, on the first call. The letter A becomes 41, 00 41 and 00 00 00 41 in the three
  // forms; padding with zeros like this is right only while the name is plain ASCII.
  static const std::array<std::string, 3> forms = [] {
    std::string ascii(QCM_CERT_ORG), utf16, utf32;
    for (char c : ascii) {
      utf16 += '\0';
      utf16 += c;
      utf32 += std::string(3, '\0');
      utf32 += c;
    }
    return std::array<std::string, 3>{ascii, utf16, utf32};
  }();
  for (const auto& f : forms) {
    if (der.find(f) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Goes by names alone: issuer equal to subject, and a subject of exactly the expected common name
// and organisation. The byte search before the parse can only rule a certificate out.
bool is_qcm_localhost_cert(std::string_view der) {
  if (!may_hold_org(der)) return false;
  try {
    const auto cert = core::x509::from_der(der);
    const auto subject = cert.subject_attributes();
    if (!core::x509::names_equal(cert.issuer_attributes(), subject)) return false;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& a : subject) pairs.emplace_back(a.oid, a.value);
    // Sorting both sides makes the order of the attributes irrelevant, while comparing whole lists
    // still turns down an extra or repeated attribute.
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::pair<std::string, std::string>> want{{"2.5.4.3", std::string(QCM_CERT_CN)},
                                                          {"2.5.4.10", std::string(QCM_CERT_ORG)}};
    std::sort(want.begin(), want.end());
    return pairs == want;
  } catch (...) {
    return false;
  }
}

// Decides without touching a store. With no served certificate the plan is empty, so nothing is
// removed when it is unknown what should stay. If the store holds an old A twice and the served B,
// the plan adds nothing and removes A once.
TrustPlan plan_root_sync(const std::optional<std::string>& served_der, const std::vector<std::string>& root_ders) {
  if (!served_der) return {};
  const std::string served_fp = thumbprint(*served_der);
  bool present = false;
  std::vector<std::string> stale;
  for (const auto& der : root_ders) {
    const std::string fp = thumbprint(der);
    // Tested before the subject, so the served certificate never lands among the stale ones.
    if (fp == served_fp) {
      present = true;
      continue;
    }
    // One entry per thumbprint is enough, as CertStore::remove deletes all copies.
    if (std::find(stale.begin(), stale.end(), fp) != stale.end()) continue;
    if (is_qcm_localhost_cert(der)) stale.push_back(fp);
  }
  TrustPlan plan;
  if (!present && is_qcm_localhost_cert(*served_der)) plan.add = *served_der;
  plan.remove = std::move(stale);
  return plan;
}

// A missing file and one that does not parse give the same nullopt.
std::optional<std::string> read_pem_cert_der(const std::filesystem::path& path) {
  try {
    const std::string text = core::read_file(path);
    return core::x509::from_pem(text).der();
  } catch (...) {
    return std::nullopt;
  }
}

// Root always runs the sync; another user does so only when the directory is not the machine's
// own.
bool host_runs_trust_sync(std::uint32_t euid, const std::filesystem::path& local_ca_dir) {
  return euid == 0 || !is_machine_ca_dir(local_ca_dir);
}

bool host_runs_trust_sync() { return host_runs_trust_sync(::geteuid(), mcs::system_store_dir("Root")); }

std::optional<TrustSyncResult> sync_root_trust(const std::filesystem::path& cert_path, StoreOpener open_store) {
  if (!open_store) open_store = [] { return open_local_machine_root(); };
  const auto served = read_pem_cert_der(cert_path);
  if (!served) {
    log().warning("qcm_tls_trust_skipped", {{"reason", "certificate unreadable"}, {"cert", cert_path.string()}});
    return std::nullopt;
  }
  // Root's store takes only the local service's own kind, as the trust step does: a served
  // certificate the plan would add (the agent's subject) that is anything else is refused before
  // the store is opened.
  if (is_qcm_localhost_cert(*served)) {
    if (const std::string why = local_service_refusal(*served); !why.empty()) {
      throw CertificateRefused(std::string(REFUSAL_PREFIX) + why);
    }
  }
  TrustSyncResult result;
  result.served = thumbprint(*served);
  {
    // Declared before the store, so it is destroyed after it: the close and its rebuild still run
    // under the lock.
    const TrustStoreLock lock;  // the listing, the changes and the rebuild at close
    const std::unique_ptr<CertStore> store = open_store();  // closed when the scope ends, error or not
    const TrustPlan plan = plan_root_sync(served, store->ders());
    // Adding comes first: if it throws, the old certificates have not been removed yet.
    if (plan.add) store->add(*plan.add);
    result.added = plan.add.has_value();
    for (const auto& fp : plan.remove) {
      // One failed removal does not stop the others: if the second of three fails, `removed` holds
      // the first and third and `failed` the second.
      try {
        store->remove(fp);
        result.removed.push_back(fp);
      } catch (const OsError& e) {
        result.failed.push_back(fp);
        log().warning("qcm_tls_trust_remove_failed", {{"thumbprint", fp}, {"error", e.what()}});
      }
    }
  }
  return result;
}

}  // namespace talvenor::cloud::qcm_cert_trust
