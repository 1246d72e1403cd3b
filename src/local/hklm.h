// A narrow view of HKEY_LOCAL_MACHINE for the local administration code:
// open a key, read one typed value, list subkeys and value names, delete one
// key. Every failure is an HklmError carrying the Windows error number, so
// callers tell "not found" apart from every other refusal.
//
// The default backend is the machine's registry hive; the hive has a single
// view, so the 64-bit view flag of Windows changes nothing and the 32-bit
// lists are ordinary paths under "SOFTWARE\WOW6432Node".
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace talvenor::local {

// Windows error numbers the registry functions report.
inline constexpr int HKLM_ERROR_FILE_NOT_FOUND = 2;
inline constexpr int HKLM_ERROR_ACCESS_DENIED = 5;
inline constexpr int HKLM_ERROR_REGISTRY_IO_FAILED = 1016;

class HklmError : public std::runtime_error {
 public:
  HklmError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }
  bool not_found() const { return code_ == HKLM_ERROR_FILE_NOT_FOUND; }

 private:
  int code_;
};

class Hklm {
 public:
  virtual ~Hklm() = default;
  // Opens the key for reading and closes it again; HklmError when it cannot.
  virtual void open_key(std::string_view path) = 0;
  // The value's type and data; nullopt when the key or the value is absent.
  // HklmError for any other refusal.
  virtual std::optional<platform::RegistryValue> read_value(std::string_view path, std::string_view name) = 0;
  // Direct subkeys and value names, in the registry's order; HklmError when
  // the key cannot be opened or listed.
  virtual std::vector<std::string> subkey_names(std::string_view path) = 0;
  virtual std::vector<std::string> value_names(std::string_view path) = 0;
  // Deletes one key without subkeys; HklmError (not found, or refused, for
  // instance while it still has subkeys).
  virtual void delete_key(std::string_view path) = 0;
};

// HKLM of a registry hive.
class HiveHklm : public Hklm {
 public:
  explicit HiveHklm(std::shared_ptr<platform::Registry> hive);
  void open_key(std::string_view path) override;
  std::optional<platform::RegistryValue> read_value(std::string_view path, std::string_view name) override;
  std::vector<std::string> subkey_names(std::string_view path) override;
  std::vector<std::string> value_names(std::string_view path) override;
  void delete_key(std::string_view path) override;

 private:
  std::shared_ptr<platform::Registry> hive_;
};

// HKLM of the process-wide hive (platform::default_registry()).
std::shared_ptr<Hklm> default_hklm();

}  // namespace talvenor::local
