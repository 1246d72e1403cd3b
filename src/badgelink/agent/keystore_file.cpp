/*
 * Holds persistent private scalars in an ordered list that mirrors a JSON file, and ephemeral keys
 * in a separate map that is not written. Construction fills the list from the file. A persistent
 * change works on a copy, which `_flush` seals and writes before it replaces the list, so an
 * exception on the way leaves memory unchanged. Operations that use a key pass through
 * `_with_key`, which takes what it needs under the mutex and computes after releasing it.
 */
#include "badgelink/agent/keystore_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "badgelink/protocol/errors.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"

namespace talvenor::badgelink {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Load failures share one message and differ in the detail. It does not return, so callers may use
// the checked value right after.
[[noreturn]] void corrupt(std::string detail) { throw KeyStoreError("key store file is corrupt", std::move(detail)); }

// The view borrows the bytes without copying them, so it must not outlive the scalar.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

FileKeyStore::FileKeyStore(fs::path path, std::shared_ptr<platform::dpapi::DataProtection> protection)
    : _path(std::move(path)),
      _protection(protection ? std::move(protection) : platform::dpapi::machine_protection()) {
  _load();
}

void FileKeyStore::_load() {
  struct stat st{};
  // The query comes first because its errno separates a missing file, which means an empty store,
  // from a path that cannot be examined, such as one below a regular file.
  if (::stat(_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    corrupt("cannot query '" + _path.string() + "': " + std::strerror(errno));
  }
  std::optional<std::string> text;
  try {
    text = core::read_file_if_exists(_path);
  } catch (const std::exception& e) {
    corrupt(e.what());
  }
  if (!text) return;  // gone since the query
  const auto parsed = core::json::parse(*text, {.invalid_utf8 = core::json::InvalidUtf8::kRefuse});
  if (!parsed) corrupt(parsed.error);
  const Json& doc = *parsed.value;
  if (!doc.is_object()) corrupt(std::string("top level is ") + std::string(core::json::python_type_name(doc)) + ", not dict");

  Persistent loaded;
  loaded.reserve(doc.size());
  for (const auto& [handle, value] : doc.items()) {
    if (!value.is_string()) {
      corrupt("value of " + quoted_handle(handle) + " is " + std::string(core::json::python_type_name(value)) +
              ", not str");
    }
    const auto& encoded = value.get_ref<const std::string&>();
    // Trying hex first is unambiguous, since the "p" in the sealed prefix is no hex digit. An
    // empty text is valid hex for zero bytes; scalar lengths are not checked here but fail when
    // the key is used.
    try {
      const std::string plain = core::pytext::bytes_fromhex(encoded);
      loaded.push_back({handle, SecretBytes(plain.begin(), plain.end()), {}});
      continue;
    } catch (const std::invalid_argument&) {
      // Not a plain value: a sealed one.
    }
    const std::string_view sealed(encoded);
    if (!sealed.starts_with(SEALED_PREFIX)) corrupt("value of " + quoted_handle(handle) + " is neither hex nor sealed");
    const auto blob = core::base64_decode(sealed.substr(SEALED_PREFIX.size()));
    if (!blob) corrupt("sealed value of " + quoted_handle(handle) + " is not base64");
    try {
      const auto scalar = _protection->unprotect(*blob);
      const auto v = scalar.view();
      // The sealed text just read is not kept: the empty last field makes the first rewrite seal
      // this scalar anew.
      loaded.push_back({handle, SecretBytes(v.begin(), v.end()), {}});
    } catch (const std::exception& e) {
      // One value that does not open refuses the whole file, not just its own handle.
      corrupt(e.what());
    }
  }
  _persistent = std::move(loaded);
}

// Takes the map by reference to leave the new sealed texts in it; the caller then installs that
// same map, so later rewrites reuse them.
void FileKeyStore::_flush(Persistent& map) const {
  for (Entry& entry : map) {
    if (entry.sealed.empty()) {
      entry.sealed = std::string(SEALED_PREFIX) + core::base64_encode(_protection->protect(as_text(entry.scalar)));
    }
  }
  Json doc = Json::object();
  for (const Entry& entry : map) doc[entry.handle] = entry.sealed;
  core::atomic_write(fs::absolute(_path), core::pytext::dumps(doc), core::PRIVATE_FILE_MODE);
}

// Callers hold `mu_`. The iterator is good until `_persistent` is next assigned.
FileKeyStore::Persistent::const_iterator FileKeyStore::_find(std::string_view handle) const {
  for (auto it = _persistent.begin(); it != _persistent.end(); ++it) {
    if (it->handle == handle) return it;
  }
  return _persistent.end();
}

template <class F>
auto FileKeyStore::_with_key(std::string_view handle, F&& use) {
  Key ready;
  std::optional<SecretBytes> scalar;
  {
    std::lock_guard lock(mu_);
    if (const auto e = _ephemeral.find(handle); e != _ephemeral.end()) {
      // Sharing ownership keeps the key alive if another thread removes or replaces it while `use`
      // runs; the scalar below is copied for the same reason.
      ready = e->second;
    } else if (const auto p = _find(handle); p != _persistent.end()) {
      scalar = p->scalar;
    } else {
      throw KeyStoreError("no key at handle " + quoted_handle(handle));
    }
  }
  // The primitives run outside the lock.
  if (ready) return use(*ready);
  // A scalar of the wrong length that was accepted at load is refused here, at its first use.
  const crypto::PrivateKey derived = crypto::load_private(*scalar);
  return use(derived);
}

KeyStore::Bytes FileKeyStore::generate(std::string_view handle, bool ephemeral) {
  std::lock_guard lock(mu_);
  // Checks the persistent list alone and applies whatever the flag: an ephemeral key never hides a
  // persistent one, while an ephemeral key may be replaced.
  if (_find(handle) != _persistent.end()) throw KeyStoreError("handle " + quoted_handle(handle) + " already in use");
  if (!ephemeral && !core::pytext::is_valid_utf8(handle)) {
    throw KeyStoreError("handle " + quoted_handle(handle) + " is not valid UTF-8");
  }
  crypto::PrivateKey key = crypto::generate_p256();
  // The point is taken before the key is moved from below.
  Bytes point = crypto::public_bytes(key);
  if (ephemeral) {
    auto shared = std::make_shared<const crypto::PrivateKey>(std::move(key));
    if (const auto e = _ephemeral.find(handle); e != _ephemeral.end()) {
      e->second = std::move(shared);
    } else {
      _ephemeral.emplace(std::string(handle), std::move(shared));
    }
    return point;
  }
  Persistent next = _persistent;
  next.push_back({std::string(handle), crypto::private_scalar(key), {}});
  _flush(next);
  _persistent = std::move(next);
  // Comes after the successful rewrite, so a failure keeps the old ephemeral key. It cannot be
  // left out: `_with_key` looks in the ephemeral map first and would go on using the old key.
  if (const auto e = _ephemeral.find(handle); e != _ephemeral.end()) _ephemeral.erase(e);
  return point;
}

KeyStore::Bytes FileKeyStore::public_key(std::string_view handle) {
  return _with_key(handle, [](const crypto::PrivateKey& k) { return crypto::public_bytes(k); });
}

KeyStore::Bytes FileKeyStore::sign(std::string_view handle, ByteView data) {
  return _with_key(handle, [&](const crypto::PrivateKey& k) { return crypto::ecdsa_sign(k, data); });
}

KeyStore::SecretBytes FileKeyStore::ecdh(std::string_view handle, ByteView peer_point) {
  return _with_key(handle, [&](const crypto::PrivateKey& k) { return crypto::ecdh(k, peer_point); });
}

KeyStore::SecretBytes FileKeyStore::export_scalar(std::string_view handle) {
  return _with_key(handle, [](const crypto::PrivateKey& k) { return crypto::private_scalar(k); });
}

bool FileKeyStore::exists(std::string_view handle) {
  std::lock_guard lock(mu_);
  return _ephemeral.find(handle) != _ephemeral.end() || _find(handle) != _persistent.end();
}

void FileKeyStore::remove(std::string_view handle) {
  std::lock_guard lock(mu_);
  if (const auto e = _ephemeral.find(handle); e != _ephemeral.end()) _ephemeral.erase(e);
  const auto p = _find(handle);
  // Without a persistent key there is nothing to write, so removing an absent or ephemeral handle
  // leaves the file alone.
  if (p == _persistent.end()) return;
  Persistent next;
  next.reserve(_persistent.size() - 1);
  for (auto it = _persistent.begin(); it != _persistent.end(); ++it) {
    // `p` still points into `_persistent`, which stays untouched until the rewrite has succeeded.
    if (it != p) next.push_back(*it);
  }
  // Can fail in sealing too, when other entries were read from the file and have no sealed text
  // yet.
  _flush(next);
  _persistent = std::move(next);
}

}  // namespace talvenor::badgelink
