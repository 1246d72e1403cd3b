// Registry hive: our Linux layer for the Windows registry (HKLM and HKCU,
// typed values, case-insensitive keys), kept in one SQLite file.
//
// Location: $TALVENOR_REGISTRY, else "registry.db" in the program-data folder
// "TalvenorDurer" ($PROGRAMDATA, unset -> /var/lib). Several processes may use
// the same hive: WAL journal, 5 s busy time-out, every change in one
// transaction.
//
// Key paths use '\' between names ("SOFTWARE\\Talvenor\\Durer"); empty
// components are ignored, so a leading or doubled '\' is harmless. Key names
// and value names are case-insensitive and case-preserving: they compare by
// an upper-case fold (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters), and the spelling of the first creation is kept. The empty value
// name is the key's default value.
//
// Strings (REG_SZ, REG_EXPAND_SZ, REG_LINK, REG_MULTI_SZ) are stored as UTF-8
// without a terminating NUL (REG_MULTI_SZ: each string followed by NUL, then
// one more NUL, as on Windows but in UTF-8). DWORD/QWORD are little-endian,
// REG_DWORD_BIG_ENDIAN big-endian. Values of any other type number are kept
// with their raw bytes.
//
// Errors: RegistryNotFound (key or value absent), RegistryAccessDenied (the
// hive file or its folder refuses us: EACCES/EPERM, read-only open/file),
// RegistryError for everything else (and as the base of both).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvenor::platform {

// Value type numbers, as on Windows.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;
inline constexpr std::uint32_t REG_QWORD_LITTLE_ENDIAN = 11;

class RegistryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// The key or value does not exist (Python: FileNotFoundError).
class RegistryNotFound : public RegistryError {
public:
  using RegistryError::RegistryError;
};
// The hive refuses us (Python: PermissionError).
class RegistryAccessDenied : public RegistryError {
public:
  using RegistryError::RegistryError;
};
// A value was read as a type it does not have (e.g. as_dword of a REG_SZ).
class RegistryTypeError : public RegistryError {
public:
  using RegistryError::RegistryError;
};

enum class RootKey : int {
  HKEY_LOCAL_MACHINE = 1,
  HKEY_CURRENT_USER = 2,
};
inline constexpr RootKey HKLM = RootKey::HKEY_LOCAL_MACHINE;
inline constexpr RootKey HKCU = RootKey::HKEY_CURRENT_USER;
// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER".
std::string_view root_key_name(RootKey root);

// A typed value: the Windows type number and the raw bytes.
struct RegistryValue {
  std::uint32_t type = REG_NONE;
  std::string data;  // raw bytes

  static RegistryValue none(std::string_view raw = {});
  static RegistryValue sz(std::string_view utf8);
  static RegistryValue expand_sz(std::string_view utf8);
  static RegistryValue link(std::string_view utf8);
  static RegistryValue binary(std::string_view bytes);
  static RegistryValue dword(std::uint32_t v);
  static RegistryValue dword_big_endian(std::uint32_t v);
  static RegistryValue qword(std::uint64_t v);
  // Strings must not contain NUL (std::invalid_argument).
  static RegistryValue multi_sz(const std::vector<std::string>& strings);
  static RegistryValue raw(std::uint32_t type, std::string_view bytes);

  // Text of REG_SZ / REG_EXPAND_SZ / REG_LINK (trailing NULs dropped).
  std::string as_string() const;
  // REG_DWORD / REG_DWORD_BIG_ENDIAN (exactly 4 bytes).
  std::uint32_t as_dword() const;
  // REG_QWORD (exactly 8 bytes); REG_DWORD values widen.
  std::uint64_t as_qword() const;
  // REG_MULTI_SZ strings (stops at the first empty string, like Windows).
  std::vector<std::string> as_multi_sz() const;
  // Raw bytes of any type.
  const std::string& as_binary() const { return data; }

  bool is_string() const { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_LINK; }
  bool operator==(const RegistryValue&) const = default;
};

struct NamedValue {
  std::string name;
  RegistryValue value;
};

// Token of the hive's change counter; compare with changed_since().
using RegistryChangeToken = std::uint64_t;

class RegistryKey;

class Registry {
public:
  struct Options {
    // Open with SQLITE_OPEN_READONLY: reads work, every write is refused with
    // RegistryAccessDenied (as a hive file we may not write would).
    bool read_only = false;
    std::chrono::milliseconds busy_timeout{5000};
    // The SQLite file layer to open the hive through; empty: the default.
    // Tests name one that fails as a real file system would.
    std::string vfs;
  };

  // Opens (creating when writable) the hive at `path`. The file is opened on
  // first use, so construction itself never fails; errors come from the
  // operations.
  explicit Registry(std::filesystem::path path);
  Registry(std::filesystem::path path, Options options);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // $TALVENOR_REGISTRY, else <program data>/TalvenorDurer/registry.db.
  static std::filesystem::path default_path();

  const std::filesystem::path& path() const { return path_; }

  // Keys. `path` is relative to the root key.
  // Creates the key and any missing parents; returns it (existing or new).
  RegistryKey create_key(RootKey root, std::string_view path);
  // Opens an existing key; RegistryNotFound when absent.
  RegistryKey open_key(RootKey root, std::string_view path);
  bool key_exists(RootKey root, std::string_view path);
  // Deletes a key without subkeys (and its values). RegistryNotFound when
  // absent; RegistryError when it has subkeys or is the root.
  void delete_key(RootKey root, std::string_view path);
  // Deletes a key with all subkeys and values; RegistryNotFound when absent.
  void delete_tree(RootKey root, std::string_view path);
  // Names of the direct subkeys as first spelled, ordered by folded name.
  std::vector<std::string> subkeys(RootKey root, std::string_view path);
  // The key's values, ordered by folded name.
  std::vector<NamedValue> values(RootKey root, std::string_view path);
  // The key's path with each name as first spelled ("SOFTWARE\\Talvenor").
  std::string key_path(RootKey root, std::string_view path);

  // Values. set_value needs the key to exist (RegistryNotFound otherwise);
  // replacing a value keeps its first spelling.
  void set_value(RootKey root, std::string_view path, std::string_view name, const RegistryValue& value);
  RegistryValue get_value(RootKey root, std::string_view path, std::string_view name);
  // nullopt when the key or the value is absent.
  std::optional<RegistryValue> find_value(RootKey root, std::string_view path, std::string_view name);
  void delete_value(RootKey root, std::string_view path, std::string_view name);

  // Change check. The token grows with every committed change by any
  // process. changed_since() is cheap: while no connection has committed
  // (PRAGMA data_version unchanged) it reads nothing from the file.
  RegistryChangeToken change_token();
  bool changed_since(RegistryChangeToken token);

  // Closes the hive's connection (the next operation opens it again). The stop calls it once
  // nothing of the process writes any more: the last connection to close folds the write-ahead
  // log back into the file.
  void close() noexcept;

private:
  friend class RegistryKey;
  struct Stmt;
  struct Tx;
  sqlite3* db();  // opens on first use; call with mu_ held
  void open_locked();
  void ensure_schema_locked();
  [[noreturn]] void fail(int rc, const std::string& what);
  [[noreturn]] void fail_errno(int err, const std::string& what);
  std::optional<std::int64_t> find_key_locked(RootKey root, const std::string& fold);
  std::int64_t key_or_throw_locked(RootKey root, std::string_view path, std::string* fold_out = nullptr);
  void begin_write_locked();
  void commit_locked();
  void rollback_locked() noexcept;
  std::uint64_t read_counter_locked();
  void bump_counter_locked();

  std::filesystem::path path_;
  Options options_;
  std::mutex mu_;  // guards the connection and the cached change state
  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_value_stmt_ = nullptr;  // kept prepared on db_, for the frequent value look-up
  bool absent_ = false;  // read-only open of a hive file that does not exist
  std::int64_t seen_data_version_ = -1;
  std::uint64_t seen_counter_ = 0;
};

// A key of a hive: the hive, the root and the path. It holds no lock or
// handle; operations on a key deleted meanwhile raise RegistryNotFound.
class RegistryKey {
public:
  RegistryKey(Registry& hive, RootKey root, std::string path)
      : hive_(&hive), root_(root), path_(std::move(path)) {}

  Registry& hive() const { return *hive_; }
  RootKey root() const { return root_; }
  // Path as given when the key was opened or created.
  const std::string& path() const { return path_; }

  RegistryKey create_subkey(std::string_view sub) const;
  RegistryKey open_subkey(std::string_view sub) const;
  bool has_subkey(std::string_view sub) const;
  void delete_subkey(std::string_view sub) const;
  void delete_subtree(std::string_view sub) const;
  std::vector<std::string> subkeys() const;
  std::vector<NamedValue> values() const;

  void set_value(std::string_view name, const RegistryValue& value) const;
  RegistryValue get_value(std::string_view name) const;
  std::optional<RegistryValue> find_value(std::string_view name) const;
  void delete_value(std::string_view name) const;

  // Shorthands for the common types.
  void set_string(std::string_view name, std::string_view utf8) const;
  void set_dword(std::string_view name, std::uint32_t v) const;
  std::string get_string(std::string_view name) const;
  std::uint32_t get_dword(std::string_view name) const;

private:
  std::string join(std::string_view sub) const;
  Registry* hive_;
  RootKey root_;
  std::string path_;
};

// Upper-case fold used to compare key and value names.
std::string registry_fold(std::string_view name);

// The process-wide hive at Registry::default_path(), opened on first use.
std::shared_ptr<Registry> default_registry();
// Replaces the process-wide hive (tests); nullptr returns to the default.
void set_default_registry(std::shared_ptr<Registry> hive);

}  // namespace talvenor::platform
