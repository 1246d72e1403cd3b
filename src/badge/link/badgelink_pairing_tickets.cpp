// The ticket file "tickets.json", its entry keys and sealed ticket keys, and
// the local pairing key.

#include <mutex>
#include <stdexcept>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badgelink/protocol/crypto.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;
namespace blt = badgelink_transport;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

std::mutex& machine_key_mu() {
  static std::mutex mu;  // serialises machine_key's load-or-create
  return mu;
}

}  // namespace

// _load and _save do not take this mutex. A caller that loads, changes and saves as one step has
// to hold a lock around all three, or another writer's entry could be lost in between.
std::mutex& _lock() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path _tickets_path() { return root() / "tickets.json"; }

// A missing file, bytes that are not UTF-8 and text that does not parse all read as an empty
// object, so a damaged file costs the stored tickets but raises no error.
Json _load() {
  try {
    const std::optional<std::string> text = core::read_file_if_exists(_tickets_path());
    if (!text || !core::pytext::is_valid_utf8(*text)) return Json::object();
    std::optional<Json> parsed = core::json::try_parse(*text);
    return parsed ? std::move(*parsed) : Json::object();
  } catch (...) {
    return Json::object();  // unreadable: read as empty, as a corrupt file is
  }
}

void _save(const Json& d) {
  core::pytext::DumpOptions o;
  o.sort_keys = true;
  o.indent = 1;
  // The folder has to exist before the file can be written into it. Errors from either step reach
  // the caller, unlike those in _load.
  core::make_private_dir(root());
  core::atomic_write(_tickets_path(), core::pytext::dumps(d, o), core::PRIVATE_FILE_MODE);
}

// Both byte orders of an address give the same key: AA:BB:CC:01:02:03 and its reverse both become
// 030201ccbbaa. _text keeps the order it was given.
std::string _key(const blt::MacArg& mac) { return blt::hex_of(blt::mac_key(mac)); }

std::string _text(const blt::MacArg& mac) { return badgelink_durer::mac_colons(blt::mac_bytes(mac)); }

// An empty result means the key was not sealed, and the plain bytes are never handed back instead.
// Absent DPAPI is silent; a failing call is logged as a warning.
std::optional<std::string> _seal(const Bytes& data) {
  const Sources s = _sources();
  if (!s.has_dpapi) return std::nullopt;
  try {
    const std::string_view plain(reinterpret_cast<const char*>(data.data()), data.size());
    const std::string blob = s.protect ? s.protect(plain) : cloud::_dpapi_protect(plain);
    return "dpapi:" + core::base64_encode(blob);
  } catch (...) {
    log().log_exception(logging::WARNING, "badgelink pairing: DPAPI failed");
    return std::nullopt;
  }
}

// The reverse of _seal, except that failures throw. The body is decoded before the scheme is
// looked at, so bad base64 is an invalid_argument under any scheme.
Bytes _open(const std::string& sealed) {
  const auto colon = sealed.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("a sealed key text has a scheme");
  const std::string scheme = sealed.substr(0, colon);
  const std::string body = sealed.substr(colon + 1);
  const std::optional<std::string> raw = core::base64_decode(body);
  if (!raw) throw std::invalid_argument("Incorrect padding");
  // Under any other scheme the decoded body is the key itself: "raw:AQID" opens to the bytes 1, 2,
  // 3.
  if (scheme != "dpapi") return Bytes(raw->begin(), raw->end());
  const Sources s = _sources();
  if (s.unprotect) {
    const std::string plain = s.unprotect(*raw);
    return Bytes(plain.begin(), plain.end());
  }
  const platform::dpapi::SecretBytes plain = cloud::_dpapi_unprotect(*raw);
  return Bytes(plain.view().begin(), plain.view().end());
}

// Two first callers in this process are serialised, so the second loads the pair that the first
// created.
MachineKey machine_key() {
  std::lock_guard lock(machine_key_mu());
  const cloud::KeyStore store(root() / "key");
  const cloud::IdentityKeypair pair = store.load_or_create_keypair();
  auto priv = std::make_shared<const core::p256::PrivateKey>(badgelink_durer::p256_private(pair));
  return MachineKey{priv, badgelink::crypto::public_bytes(*priv)};
}

}  // namespace talvenor::badge::badgelink_pairing
