#include "cloud/enrollment/enrollment_key_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/pytext.h"
#include "platform/named_mutex.h"

namespace talvenor::cloud {

namespace fs = std::filesystem;
namespace crypto = enrollment_lib::crypto;
using Json = nlohmann::ordered_json;
using platform::dpapi::SecretBytes;

std::string _dpapi_protect(std::string_view plaintext) {
  return platform::dpapi::machine_protection()->protect_with_entropy(plaintext, _DPAPI_ENTROPY);
}

SecretBytes _dpapi_unprotect(std::string_view ciphertext) {
  return platform::dpapi::machine_protection()->unprotect_with_entropy(ciphertext, _DPAPI_ENTROPY);
}

// ---- enrollment.json ---------------------------------------------------------

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::string> text_member(const Json& v, std::string_view name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw std::invalid_argument("enrollment state member " + std::string(name) + " is not a text");
  return v.get<std::string>();
}

}  // namespace

std::string render_state(const EnrollmentState& s) {
  Json j;
  j["machine_id"] = s.machine_id;
  j["org_id"] = opt_text(s.org_id);
  j["ticket_id"] = opt_text(s.ticket_id);
  j["enrolled"] = s.enrolled;
  j["approval_code"] = opt_text(s.approval_code);
  j["approval_code_expires_at"] = s.approval_code_expires_at ? Json(*s.approval_code_expires_at) : Json(nullptr);
  core::pytext::DumpOptions o;
  o.indent = 2;
  return core::pytext::dumps(j, o);
}

EnrollmentState parse_state(std::string_view text) {
  core::json::ParseResult r = core::json::parse(text);
  if (!r) throw std::invalid_argument("enrollment state is not JSON: " + r.error);
  const Json& j = *r.value;
  if (!j.is_object()) throw std::invalid_argument("enrollment state is not a JSON object");
  EnrollmentState s;
  bool have_id = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "machine_id") {
      if (!v.is_string()) throw std::invalid_argument("enrollment state member machine_id is not a text");
      s.machine_id = v.get<std::string>();
      have_id = true;
    } else if (k == "org_id") {
      s.org_id = text_member(v, k);
    } else if (k == "ticket_id") {
      s.ticket_id = text_member(v, k);
    } else if (k == "approval_code") {
      s.approval_code = text_member(v, k);
    } else if (k == "enrolled") {
      if (!v.is_boolean()) throw std::invalid_argument("enrollment state member enrolled is not a bool");
      s.enrolled = v.get<bool>();
    } else if (k == "approval_code_expires_at") {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        s.approval_code_expires_at = v.get<std::int64_t>();
      } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        s.approval_code_expires_at = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else if (!v.is_null()) {
        throw std::invalid_argument("enrollment state member approval_code_expires_at is not an integer");
      }
    } else {
      throw std::invalid_argument("unexpected enrollment state member " + k);
    }
  }
  if (!have_id) throw std::invalid_argument("enrollment state lacks machine_id");
  return s;
}

// ---- KeyStore ----------------------------------------------------------------------

namespace {

fs::path make_root(const fs::path& root) {
  fs::create_directories(root);
  return root;
}

// Holds the store's cross-process lock for a scope.
class StoreLock {
 public:
  StoreLock() : mutex_(KEY_STORE_MUTEX), lock_(mutex_, std::nullopt) {}

 private:
  platform::NamedMutex mutex_;
  platform::NamedMutexLock lock_;
};

void write_private_file(const fs::path& path, std::string_view bytes) {
  core::atomic_write(path, bytes, core::PRIVATE_FILE_MODE);
  KeyStore::_restrict_perms(path);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // a stale file that stays is harmless: see _read_private
}

}  // namespace

KeyStore::KeyStore(const fs::path& root_in, bool force_plain_pem)
    : root(make_root(root_in)),
      key_path_pem(root / "identity.key.pem"),
      key_path_dpapi(root / "identity.key.dpapi"),
      prev_key_path_pem(root / "previous.key.pem"),
      prev_key_path_dpapi(root / "previous.key.dpapi"),
      state_path(root / "enrollment.json"),
      _use_dpapi(_HAS_DPAPI && !force_plain_pem) {}

void KeyStore::_restrict_perms(const fs::path& path) {
  _restrict_posix_perms(path);
  _restrict_nt_perms(path);
}

void KeyStore::_restrict_nt_perms(const fs::path&) {}

void KeyStore::_restrict_posix_perms(const fs::path& path) {
  ::chmod(path.c_str(), 0600);  // a failure leaves the mode as it was, silently
}

void KeyStore::_write_private(const fs::path& pem_path, const fs::path& dpapi_path, const crypto::Key& priv) const {
  SecretBytes pem(crypto::serialize_private_key_pem(priv));
  if (_use_dpapi) {
    std::string blob = _dpapi_protect(pem.view());  // sealing first: a failure touches no file
    write_private_file(dpapi_path, blob);
    remove_quietly(pem_path);
  } else {
    write_private_file(pem_path, pem.view());
    // The sealed file wins on reading: drop it so the key just written loads.
    remove_quietly(dpapi_path);
  }
}

std::optional<SecretBytes> KeyStore::_read_private(const fs::path& pem_path, const fs::path& dpapi_path) const {
  std::optional<std::string> blob = core::read_file_if_exists(dpapi_path);
  if (blob) {
    try {
      return _dpapi_unprotect(*blob);
    } catch (const platform::dpapi::DpapiBadBlob&) {
      // Not openable here (another machine's, or damaged): keep it aside and
      // count the key as absent. Any other failure raises to the caller.
      fs::path aside = dpapi_path;
      aside += UNREADABLE_SUFFIX;
      std::error_code ec;
      fs::rename(dpapi_path, aside, ec);
      // Another reader may have moved it aside first.
      if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot set aside", dpapi_path, ec);
      return std::nullopt;
    }
  }
  std::optional<std::string> pem = core::read_file_if_exists(pem_path);
  if (!pem) return std::nullopt;
  SecretBytes out(*pem);
  std::fill(pem->begin(), pem->end(), '\0');
  return out;
}

IdentityKeypair KeyStore::pair_of(std::string_view pem) const {
  crypto::Key priv = crypto::load_private_key_pem(pem);
  crypto::Key pub = core::pkey::public_only(priv);
  return IdentityKeypair{priv, pub};
}

IdentityKeypair KeyStore::load_or_create_keypair() const {
  if (auto bytes = _read_private(key_path_pem, key_path_dpapi)) return pair_of(bytes->view());
  StoreLock lock;
  // Another process may have made the key while we waited.
  if (auto bytes = _read_private(key_path_pem, key_path_dpapi)) return pair_of(bytes->view());
  IdentityKeypair pair = crypto::generate_identity_keypair();
  _write_private(key_path_pem, key_path_dpapi, pair.private_key);
  return pair;
}

std::optional<IdentityKeypair> KeyStore::load_previous_keypair() const {
  std::optional<SecretBytes> bytes = _read_private(prev_key_path_pem, prev_key_path_dpapi);
  if (!bytes) return std::nullopt;
  try {
    return pair_of(bytes->view());
  } catch (const std::exception&) {
    return std::nullopt;  // a previous key that does not parse counts as none
  }
}

IdentityKeypair KeyStore::rotate_keypair() const {
  StoreLock lock;
  if (auto bytes = _read_private(key_path_pem, key_path_dpapi)) {
    IdentityKeypair current = pair_of(bytes->view());
    _write_private(prev_key_path_pem, prev_key_path_dpapi, current.private_key);
  }
  IdentityKeypair pair = crypto::generate_identity_keypair();
  _write_private(key_path_pem, key_path_dpapi, pair.private_key);
  return pair;
}

void KeyStore::clear_previous_keypair() const {
  StoreLock lock;
  remove_quietly(prev_key_path_pem);
  remove_quietly(prev_key_path_dpapi);
}

void KeyStore::save_state(const EnrollmentState& state) const {
  // The enrollment window rewrites the state under this lock after reading it again.
  StoreLock lock;
  write_private_file(state_path, render_state(state));
}

std::optional<EnrollmentState> KeyStore::load_state() const {
  std::optional<std::string> text = core::read_file_if_exists(state_path);
  if (!text) return std::nullopt;
  return parse_state(*text);
}

namespace {

// A state set aside again and again (a writer that keeps damaging it) would
// fill the folder: the last few are kept for a person, the older ones go.
constexpr std::size_t KEPT_ASIDE_STATES = 3;

// The entries set aside so far, oldest first: by their time, then by the number after a
// name already taken.
std::vector<std::pair<std::pair<std::string, long>, fs::path>> asides_of(const fs::path& state_path) {
  const std::string prefix = state_path.filename().string() + std::string(UNREADABLE_SUFFIX) + "-";
  std::vector<std::pair<std::pair<std::string, long>, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(state_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    const long n = dash == std::string::npos ? 1 : std::strtol(rest.c_str() + dash + 1, nullptr, 10);
    out.push_back({{rest.substr(0, dash), n}, it->path()});
  }
  std::sort(out.begin(), out.end());
  return out;
}

void drop_older_asides(const fs::path& state_path) {
  const auto kept = asides_of(state_path);
  // Not following links: an entry set aside may be one.
  std::error_code ec;
  for (std::size_t i = 0; i + KEPT_ASIDE_STATES < kept.size(); ++i) fs::remove_all(kept[i].second, ec);
}

}  // namespace

std::optional<fs::path> KeyStore::set_state_aside(std::int64_t unix_seconds) const {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = state_path.string() + std::string(UNREADABLE_SUFFIX) + "-" + stamp;
  // After the last one of the same second: a number freed by an older one removed would
  // sort the newest first.
  int first = 1;
  for (const auto& [key, path] : asides_of(state_path))
    if (key.first == stamp) first = static_cast<int>(std::min<long>(std::max<long>(first, key.second + 1), INT_MAX - 1));
  for (int n = first;; ++n) {
    const fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(state_path, aside, ec);
    if (!ec) {
      drop_older_asides(state_path);
      return aside;
    }
    // Another reader may have moved it aside first.
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw fs::filesystem_error("cannot set aside", state_path, ec);
  }
}

}  // namespace talvenor::cloud
