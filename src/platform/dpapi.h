// Data protection: our layer for machine-scope DPAPI (CryptProtectData /
// CryptUnprotectData with the local-machine flag).
//
// Linux: AES-256-GCM under a 32-byte machine key kept in one file that only
// its owner (root) reads. The key file is $TALVENOR_DPAPI_KEY, else
// <program data>/TalvenorDurer/dpapi/machine.key; its folder is made 0700 and
// the key 0600 on the first seal. A key file that is a symlink, not a regular
// file, owned by another user than us or root, readable by group or others,
// or not exactly 32 bytes is refused.
//
// Sealed blob (versioned):
//   "TDP" version(1)=0x01 | nonce (12) | ciphertext | tag (16)
// The four header bytes are authenticated with the text, followed by the
// caller's optional entropy (DPAPI's pOptionalEntropy): a blob sealed with
// one entropy opens only with the same one, and an empty entropy leaves the
// blob exactly as a seal without entropy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvenor::platform::dpapi {

inline constexpr std::string_view KEY_FILE_ENV = "TALVENOR_DPAPI_KEY";
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::string_view BLOB_MAGIC = "TDP";
inline constexpr unsigned char BLOB_VERSION = 1;
inline constexpr std::size_t BLOB_OVERHEAD = 4 + NONCE_BYTES + TAG_BYTES;
// Largest text we seal or open (a sealed value lives in one registry value).
inline constexpr std::size_t MAX_PLAIN_BYTES = 64 * 1024;

class DpapiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The blob is not ours, is cut short, was altered, or was sealed under
// another machine key.
class DpapiBadBlob : public DpapiError {
 public:
  using DpapiError::DpapiError;
};

// A byte string that is wiped (explicit_bzero) before its memory is freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::string_view view() const { return {data_.data(), data_.size()}; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Grows the buffer to `n` bytes (no reallocation past reserve()).
  void resize(std::size_t n) { data_.resize(n); }
  void reserve(std::size_t n);
  char* data() { return data_.data(); }
  void clear();

 private:
  std::string data_;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals `plain`; DpapiError when the key cannot be had or the text is over
  // MAX_PLAIN_BYTES.
  virtual std::string protect(std::string_view plain) = 0;
  // Opens a sealed blob; DpapiBadBlob for a blob that does not open,
  // DpapiError when the key cannot be read.
  virtual SecretBytes unprotect(std::string_view blob) = 0;
  // The same with optional entropy. This default takes only an empty
  // entropy (DpapiError otherwise); layers that bind entropy override both.
  virtual std::string protect_with_entropy(std::string_view plain, std::string_view entropy);
  virtual SecretBytes unprotect_with_entropy(std::string_view blob, std::string_view entropy);
};

// The machine key in one file (created on the first seal).
class MachineKeyProtection final : public DataProtection {
 public:
  explicit MachineKeyProtection(std::filesystem::path key_file);
  std::string protect(std::string_view plain) override;
  SecretBytes unprotect(std::string_view blob) override;
  std::string protect_with_entropy(std::string_view plain, std::string_view entropy) override;
  SecretBytes unprotect_with_entropy(std::string_view blob, std::string_view entropy) override;
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// $TALVENOR_DPAPI_KEY, else <program data>/TalvenorDurer/dpapi/machine.key.
std::filesystem::path default_key_path();

// The process-wide layer over default_key_path(), made on first use.
std::shared_ptr<DataProtection> machine_protection();
// Replaces the process-wide layer (tests); nullptr returns to the default.
void set_machine_protection(std::shared_ptr<DataProtection> protection);

}  // namespace talvenor::platform::dpapi
