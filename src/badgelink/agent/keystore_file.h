#pragma once

// The key store whose persistent keys survive a restart in one JSON file, the
// key store file; ephemeral keys live in memory only.
//
// File: one JSON object, handle -> value, members in the order the handles
// were first entered, written as Python's json.dumps does (", ", ": ", ASCII
// with \uXXXX escapes) on one line without a final line break, mode 0600.
// A value is written sealed: "dpapi:" + standard base64 of the blob of the
// injected data protection. A value made only of hexadecimal pairs
// (bytes.fromhex's grammar) is read as the plain scalar; it is written sealed
// at the next rewrite.
//
// The file is read once, at construction, and rewritten whole (atomically,
// fsync'ed) on each change of the persistent map. A key's sealed value is
// made once, when the key is entered or at the first rewrite after a read,
// and written again as it is by later rewrites. The new map is built aside
// and takes effect only once its rewrite succeeded: a failed generate leaves
// no new key, a failed remove leaves the key usable. The store's mutex is
// held across the rewrite. The folder is never created.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "badgelink/agent/keystore.h"
#include "platform/dpapi.h"

namespace talvenor::badgelink {

inline constexpr std::string_view SEALED_PREFIX = "dpapi:";

class FileKeyStore : public KeyStore {
 public:
  // Reads the file at `path` (none there: an empty store, no file made).
  // KeyStoreError "key store file is corrupt", with the reason as detail,
  // when the file cannot be read or decoded. `protection` null: the machine's.
  explicit FileKeyStore(std::filesystem::path path,
                        std::shared_ptr<platform::dpapi::DataProtection> protection = nullptr);

  // A persistent generate with a handle that is not valid UTF-8 is refused
  // with KeyStoreError: the file could not name it.
  Bytes generate(std::string_view handle, bool ephemeral = false) override;
  Bytes public_key(std::string_view handle) override;
  Bytes sign(std::string_view handle, ByteView data) override;
  SecretBytes ecdh(std::string_view handle, ByteView peer_point) override;
  SecretBytes export_scalar(std::string_view handle) override;
  bool exists(std::string_view handle) override;
  void remove(std::string_view handle) override;

  const std::filesystem::path& path() const { return _path; }

 private:
  struct Entry {
    std::string handle;
    SecretBytes scalar;
    std::string sealed;  // the file's value, empty until a rewrite seals the scalar
  };
  // In the order of first entry.
  using Persistent = std::vector<Entry>;
  using Key = std::shared_ptr<const crypto::PrivateKey>;

  void _load();
  // Seals every scalar not sealed yet, then replaces the file with the whole
  // map. The sealing comes before anything touches the disk.
  void _flush(Persistent& map) const;
  Persistent::const_iterator _find(std::string_view handle) const;
  // Runs `use` on the handle's key outside the lock: the ephemeral key, or
  // one derived afresh from the stored scalar; KeyStoreError "no key at
  // handle '<h>'".
  template <class F>
  auto _with_key(std::string_view handle, F&& use);

  std::filesystem::path _path;
  std::shared_ptr<platform::dpapi::DataProtection> _protection;
  std::mutex mu_;  // guards _persistent and _ephemeral, and is held across a rewrite
  Persistent _persistent;
  std::map<std::string, Key, std::less<>> _ephemeral;
};

}  // namespace talvenor::badgelink
