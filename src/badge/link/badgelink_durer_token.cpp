// The badge link block of the console's token responses, and the machine key
// store that gives the badge link the enrollment identity key.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <stdexcept>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::badge::badgelink_durer {
namespace {

namespace logging = core::logging;
namespace pytext = core::pytext;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

const char* const BELONGS = "the machine key belongs to enrollment";

// A missing key reads as null, so callers treat an absent member and a null one alike.
Json member(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// The items Python's iteration of the value gives: list items, the keys of an
// object, the characters of a text; anything else cannot be iterated.
std::vector<Json> iterate(const Json& value) {
  std::vector<Json> items;
  if (value.is_array()) {
    for (const Json& item : value) items.push_back(item);
  } else if (value.is_object()) {
    for (const auto& [key, unused] : value.items()) items.emplace_back(key);
  } else if (value.is_string()) {
    for (const char32_t cp : pytext::decode_surrogateescape(value.get_ref<const std::string&>())) {
      std::string one;
      const auto c = static_cast<std::uint32_t>(cp);
      if (c < 0x80) {
        one.push_back(static_cast<char>(c));
      } else {
        one = "?";  // one character that is not 16 long either way
      }
      items.emplace_back(one);
    }
  } else {
    // This is a std::runtime_error on purpose of type: the handler around retired_kids in
    // apply_token_response takes std::invalid_argument only, so this one travels on to the caller
    // before the new plug-in is published.
    throw std::runtime_error("'" + std::string(pytext::PyValue(value).type_name()) + "' object is not iterable");
  }
  return items;
}

// Items whose text is not 16 characters long are skipped, while a 16-character item that is not
// hexadecimal throws and loses the whole list. Sixteen hex digits become 8 raw bytes, the same
// width as the kid that apply_token_response derives from the anchor.
std::vector<Bytes> retired_kids(const Json& value) {
  std::vector<Bytes> kids;
  if (!truthy(value)) return kids;
  for (const Json& item : iterate(value)) {
    const std::string text = json_text(item);
    if (pytext::decode_surrogateescape(text).size() != 16) continue;
    const std::string raw = pytext::bytes_fromhex(text);  // std::invalid_argument when not hexadecimal
    kids.emplace_back(raw.begin(), raw.end());
  }
  return kids;
}

}  // namespace

// ---------------------------------------------------------------- machine key store

MachineKeyStore::MachineKeyStore(EnrollmentStore store) : _store(std::move(store)) {}

// Neither argument is looked at, here or in remove: the key's life cycle stays with the enrollment
// store, and this class only asks that store for the key in _priv().
Bytes MachineKeyStore::generate(std::string_view, bool) { throw badgelink::KeyStoreError(BELONGS); }

void MachineKeyStore::remove(std::string_view) { throw badgelink::KeyStoreError(BELONGS); }

MachineKeyStore::SecretBytes MachineKeyStore::ecdh(std::string_view, ByteView) {
  throw badgelink::KeyStoreError("the machine key only signs for badgelink");
}

// Compares the name only. No file is looked at, so true does not promise that _priv() can load the
// key.
bool MachineKeyStore::exists(std::string_view handle) { return handle == DURER_HANDLE; }

void MachineKeyStore::_check(std::string_view handle) const {
  if (handle != DURER_HANDLE) throw badgelink::KeyStoreError("unknown handle " + badgelink::quoted_handle(handle));
}

// Identifies the key file in use by kind, device, inode, size and modification time, so _priv()
// can notice a replaced file without reading it. None means either that neither file exists or
// that stat failed for another reason; _priv() goes to the store in both cases.
std::optional<MachineKeyStore::FileStamp> MachineKeyStore::_stamp() const {
  // The sealed file is read first when both exist, as the store reads them.
  for (const bool sealed : {true, false}) {
    const std::filesystem::path& path = sealed ? _store->key_path_dpapi : _store->key_path_pem;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a file that is surely absent lets the loop move on. After any other error the sealed
      // file may still be there, and a stamp of the PEM file could then describe the wrong one.
      if (errno == ENOENT) continue;
      return std::nullopt;  // cannot tell: read the store again
    }
    FileStamp stamp;
    stamp.sealed = sealed;
    stamp.dev = static_cast<std::uint64_t>(st.st_dev);
    stamp.ino = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return stamp;
  }
  return std::nullopt;
}

// Returns the cached key while the file stamp is unchanged, else loads it again. The shared
// pointer keeps a caller's key alive when another thread replaces _loaded meanwhile.
std::shared_ptr<const core::p256::PrivateKey> MachineKeyStore::_priv() const {
  if (!_store) throw std::runtime_error("no enrollment key store");
  // Taken before the read, so a change while reading is seen by the next call.
  const std::optional<FileStamp> stamp = _stamp();
  {
    std::lock_guard lock(_mu);
    // The test of stamp itself matters: two empty optionals compare equal, so without it a key
    // loaded with no stamp would be reused for as long as no stamp can be had.
    if (stamp && _loaded && _loaded_stamp == stamp) return _loaded;
  }
  // The load runs without _mu, so threads that miss together each load, and the last one to lock
  // sets the cache. Key and stamp are stored as a pair; if the stamp is older than the file, the
  // next call sees the difference and loads again.
  auto key = std::make_shared<const core::p256::PrivateKey>(p256_private(_store->load_or_create_keypair()));
  std::lock_guard lock(_mu);
  _loaded_stamp = stamp;
  _loaded = key;
  return key;
}

core::p256::PrivateKey p256_private(const cloud::IdentityKeypair& pair) {
  EVP_PKEY* key = pair.private_key.get();
  if (key == nullptr || pair.private_key.curve_name() != "prime256v1") {
    throw badgelink::KeyStoreError("the enrollment identity key is not a P-256 key");
  }
  // The wrapper gets a reference of its own, so the key stays valid after pair releases the one it
  // holds.
  if (EVP_PKEY_up_ref(key) != 1) throw std::runtime_error("EVP_PKEY_up_ref failed");
  return core::p256::PrivateKey(key);
}

Bytes MachineKeyStore::public_key(std::string_view handle) {
  _check(handle);
  return badgelink::crypto::public_bytes(*_priv());
}

Bytes MachineKeyStore::sign(std::string_view handle, ByteView data) {
  _check(handle);
  return badgelink::crypto::ecdsa_sign(*_priv(), data);
}

// ---------------------------------------------------------------- token response

void Anchor::apply_token_response(const Json& resp, const EnrollmentStore& enrollment_store) {
  // Set before anything is checked, so a response without a usable block also counts as an answer.
  _answered.store(true);
  const Json block = resp.is_object() ? member(resp, "badgelink") : Json();
  if (!block.is_object()) {
    if (current()) log().info("badgelink: switched off for this organisation; credential dropped");
    set_off();
    return;
  }

  PluginPtr plugin;
  Bytes anchor;
  try {
    const Bytes credential = _b64d(member(block, "durer_credential"));
    anchor = _b64d(member(block, "org_anchor"));
    badgelink::durer_plugin::PluginOptions plugin_options = options_.plugin_options;
    plugin_options.handle = std::string(DURER_HANDLE);
    plugin = DurerPlugin::create(std::make_shared<MachineKeyStore>(enrollment_store), std::move(plugin_options));
    plugin->install_credential(credential, anchor);
    const Json clock = member(block, "clock");
    if (truthy(clock)) plugin->install_clock(_b64d(clock));
    const ConsoleCalls console = console_;
    // The provider captures a copy of the console calls, not this Anchor, so it does not depend on
    // the Anchor's lifetime.
    plugin->set_clock_provider([console](const Bytes& nonce) { return console._clock_from_qdm(nonce); });
  } catch (const std::invalid_argument& e) {
    log().warning("badgelink: credential from QDM not installed: %s", e.what());
    set_off();
    return;
  } catch (const badgelink::BadgeLinkError& e) {
    log().warning("badgelink: credential from QDM not installed: %s", e.what());
    set_off();
    return;
  } catch (...) {
    // Unlike the two handlers above, this one does not call set_off(): the triple published
    // earlier stays in use.
    log().log_exception(logging::ERROR, "badgelink: credential from QDM not installed");
    return;
  }

  // A value that cannot be iterated leaves here: nothing is published.
  try {
    // The list is complete before it is handed over, so one malformed item means that none is
    // applied, yet the plug-in is still published below.
    const std::vector<Bytes> kids = retired_kids(member(block, "retired_owners"));
    plugin->set_retired_owners(kids);
  } catch (const std::invalid_argument&) {
    log().warning("badgelink: retired badges from QDM not understood; none applied");
  }

  const Json mode_value = member(block, "mode");
  const std::string new_mode = truthy(mode_value) ? json_text(mode_value) : std::string("observe");
  const Bytes digest = badgelink::crypto::sha256(anchor);
  const std::string kid = core::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));

  bool changed = false;
  Triple old;
  {
    std::lock_guard lock(mu_);
    // Decides the log level only. The plug-in is replaced on each successful pass, but a repeat
    // with the same mode and kid is just a debug line.
    changed = !triple_.plugin || triple_.mode != new_mode || triple_.kid != kid;
    // The previous triple moves into a variable declared outside the locked block, so if this was
    // the last reference, the old plug-in is destroyed after mu_ is released.
    old = std::exchange(triple_, Triple{plugin, new_mode, kid});
  }
  log().log(changed ? logging::INFO : logging::DEBUG, "badgelink: credential installed (mode=%s, org anchor %s)",
            new_mode, kid);
  start_silent_hold_reports();
}

}  // namespace talvenor::badge::badgelink_durer
