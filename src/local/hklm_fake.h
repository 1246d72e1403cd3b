// An in-memory HKLM for tests: a key tree with case-insensitive,
// case-preserving names, typed values, and keys that refuse to be read,
// listed or deleted (the hive has no per-key access rights).
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "local/hklm.h"

namespace talvenor::local {

class ScriptedHklm : public Hklm {
 public:
  // Creates the key and its parents.
  void create_key(std::string_view path);
  // Creates the key when needed; a value set again keeps its first spelling
  // and its place.
  void set_value(std::string_view path, std::string_view name, const platform::RegistryValue& value);
  void set_string(std::string_view path, std::string_view name, std::string_view text) {
    set_value(path, name, platform::RegistryValue::sz(text));
  }
  void set_dword(std::string_view path, std::string_view name, std::uint32_t v) {
    set_value(path, name, platform::RegistryValue::dword(v));
  }
  bool has_key(std::string_view path) const;
  // Refusals with ERROR_ACCESS_DENIED: opening or reading the key, listing its
  // subkeys and values, deleting it.
  void refuse_read(std::string_view path) { refuse_read_.insert(fold(path)); }
  void refuse_list(std::string_view path) { refuse_list_.insert(fold(path)); }
  void refuse_delete(std::string_view path) { refuse_delete_.insert(fold(path)); }
  // Every operation on the key throws this (an error that is not a registry
  // error, which callers must let through).
  void fail_with(std::string_view path, std::exception_ptr error) { fail_[fold(path)] = std::move(error); }

  void open_key(std::string_view path) override;
  std::optional<platform::RegistryValue> read_value(std::string_view path, std::string_view name) override;
  std::vector<std::string> subkey_names(std::string_view path) override;
  std::vector<std::string> value_names(std::string_view path) override;
  void delete_key(std::string_view path) override;

  // Operations seen, for tests that count reads and writes.
  std::size_t reads = 0;
  std::size_t deletes = 0;

 private:
  struct Key {
    std::string path;  // as first spelled
    std::vector<std::pair<std::string, platform::RegistryValue>> values;
  };
  static std::string fold(std::string_view path);
  void check(const std::string& folded, const std::set<std::string>& refusals, std::string_view path) const;
  std::map<std::string, Key> keys_;  // folded path -> key
  std::set<std::string> refuse_read_, refuse_list_, refuse_delete_;
  std::map<std::string, std::exception_ptr> fail_;
};

}  // namespace talvenor::local
