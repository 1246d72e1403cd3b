// The identity key store of enrollment: the machine's identity private key
// (and, during a key change, the previous key) and the enrollment state in
// enrollment.json, all in one folder.
//
// Keys are sealed with the machine data protection (platform/dpapi, bound to
// _DPAPI_ENTROPY) and otherwise kept as plain PKCS#8 PEM. Every file is
// written atomically with mode 0600 (no file is ever half-written or readable
// by others). Creating, rotating and clearing keys run under the cross-process
// named mutex "Global\TalvenorDurerKeyStore" (the enrollment window is another
// process), and the key is read again under it before one is generated.
//
// A sealed key that does not open (another machine's blob, a damaged one) is
// renamed aside to "<name>.unreadable" and counts as absent; any other read or
// unseal failure raises, and nothing is written, so a passing fault never
// replaces the machine's identity.
//
// The store holds nothing in memory but its paths and its mode: every call
// reads the folder afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "platform/dpapi.h"

namespace talvenor::cloud {

using enrollment_lib::crypto::IdentityKeypair;

// Machine-scope sealing is available in this build (platform/dpapi).
inline constexpr bool _HAS_DPAPI = true;
// Bound to every seal and unseal of the system's identity and ticket blobs.
inline constexpr std::string_view _DPAPI_ENTROPY = "TalvenorDurerIdentity1";
inline constexpr std::string_view KEY_STORE_MUTEX = "Global\\TalvenorDurerKeyStore";
inline constexpr std::string_view UNREADABLE_SUFFIX = ".unreadable";

// Seal and open with _DPAPI_ENTROPY; exact inverses on one machine. Throw
// platform::dpapi::DpapiError (DpapiBadBlob for a blob that does not open).
std::string _dpapi_protect(std::string_view plaintext);
platform::dpapi::SecretBytes _dpapi_unprotect(std::string_view ciphertext);

struct EnrollmentState {
  std::string machine_id;
  std::optional<std::string> org_id;
  std::optional<std::string> ticket_id;
  bool enrolled = false;
  std::optional<std::string> approval_code;
  std::optional<std::int64_t> approval_code_expires_at;
  bool operator==(const EnrollmentState&) const = default;
};

// enrollment.json's text: the six members in field order, indent 2, ASCII
// only (\u escapes), LF line breaks, no final line break.
std::string render_state(const EnrollmentState& state);
// The record from enrollment.json's text. Throws std::invalid_argument for
// text that is not a JSON object, a member of another name, a missing
// machine_id, or a member of the wrong type (texts or null; enrolled a bool;
// the expiry an integer or null).
EnrollmentState parse_state(std::string_view text);

class KeyStore {
 public:
  // Creates the folder (with parents). Throws std::filesystem::filesystem_error.
  explicit KeyStore(const std::filesystem::path& root, bool force_plain_pem = false);

  // The current pair; created and stored when there is none.
  IdentityKeypair load_or_create_keypair() const;
  // The previous pair, or none (also for one whose bytes do not parse).
  std::optional<IdentityKeypair> load_previous_keypair() const;
  // Keeps the current key as the previous one and stores a new current one.
  IdentityKeypair rotate_keypair() const;
  // Removes both previous-key files; file errors are ignored.
  void clear_previous_keypair() const;
  void save_state(const EnrollmentState& state) const;
  // None when enrollment.json does not exist; otherwise as parse_state.
  std::optional<EnrollmentState> load_state() const;
  // Moves enrollment.json aside, kept for a person to read, as
  // "enrollment.json.unreadable-<UTC time of `unix_seconds`>" ("-2", "-3", ... after it when
  // that name is taken); the name it took, or none when another reader moved it first. The
  // last three set aside are kept; older ones are removed.
  // Throws std::filesystem::filesystem_error.
  std::optional<std::filesystem::path> set_state_aside(std::int64_t unix_seconds) const;
  bool is_dpapi() const { return _use_dpapi; }

  void _write_private(const std::filesystem::path& pem_path, const std::filesystem::path& dpapi_path,
                      const enrollment_lib::crypto::Key& priv) const;
  // The key's PEM bytes, or none (see the header comment for sealed files).
  std::optional<platform::dpapi::SecretBytes> _read_private(const std::filesystem::path& pem_path,
                                                            const std::filesystem::path& dpapi_path) const;
  static void _restrict_perms(const std::filesystem::path& path);
  // Access lists do not exist here: nothing to do.
  static void _restrict_nt_perms(const std::filesystem::path& path);
  // Mode 0600; a failure is ignored.
  static void _restrict_posix_perms(const std::filesystem::path& path);

  const std::filesystem::path root;
  const std::filesystem::path key_path_pem;
  const std::filesystem::path key_path_dpapi;
  const std::filesystem::path prev_key_path_pem;
  const std::filesystem::path prev_key_path_dpapi;
  const std::filesystem::path state_path;

 private:
  IdentityKeypair pair_of(std::string_view pem) const;
  const bool _use_dpapi;
};

}  // namespace talvenor::cloud
