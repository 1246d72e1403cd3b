/*
 * Keeps a Windows-style registry, typed values under keys below two roots, in one SQLite database
 * called the hive. Registry operations take mu_, let db() open the connection when it is first
 * needed, and mostly run inside a Tx that rolls back unless committed, with Stmt wrapping the SQL.
 * Keys and values are looked up by case-folded name, while the spelling first stored is kept for
 * listing. A change to the data also raises a counter stored in the hive, which change_token()
 * uses to notice commits from this or another connection. RegistryKey is only a root and a path
 * that forwards to Registry, so each use looks the key up again.
 */
#include "platform/registry.h"

#include "platform/private_file.h"
#include "platform/program_data.h"
#include "platform/utf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>

namespace talvenor::platform {

namespace fs = std::filesystem;

namespace {

constexpr char kSep = '\\';
constexpr int kSchemaVersion = 1;

// ---- case folding ---------------------------------------------------------

// Upper-case mapping for the letters that matter in key and value names. Like
// Windows' upcase table, it maps one code point to one code point.
char32_t upcase(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0x80) return c;
  // Latin-1 small letters sit 0x20 above their capitals: 0xE9 becomes 0xC9. 0xF7 is the division
  // sign, and 0xD7 is the multiplication sign, so that pair must not fold together.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // The capital of this letter lies outside Latin-1, so the 0x20 rule would give the wrong
  // character.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // In these two ranges an odd code point maps to the even one before it: 0x101 becomes 0x100,
    // and 0x100 stays.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 1) ? c - 1 : c;
    // Here the parity is the other way round, an even code point mapping to the odd one before it:
    // 0x13A becomes 0x139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    return c;
  }
  // Final sigma (0x3C2) shares the capital of the ordinary sigma: 0x3C3 - 0x20 is 0x3A3 as well.
  // Subtracting from 0x3C2 would give 0x3A2, which is not a letter.
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 0x20;
  if (c == 0x3AC) return 0x386;
  // The accented Greek letters do not follow the 0x20 offset: 0x3AD - 0x25 is 0x388.
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  // This second Cyrillic block has its capitals 0x50 lower: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// ---- paths ----------------------------------------------------------------

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive, but start == size finds no separator and adds nothing; start then
  // becomes size + 1 and ends the loop. An empty path therefore gives no parts.
  while (start <= path.size()) {
    size_t end = path.find(kSep, start);
    if (end == std::string_view::npos) end = path.size();
    // Empty pieces are dropped, so leading, trailing and doubled separators do not matter:
    // "\A\\B\" gives "A" and "B".
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Joins the first count parts, which must not exceed parts.size(). A count of 0 gives the empty
// string, which is the path_fold of a root key.
std::string join_parts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += kSep;
    out += parts[i];
  }
  return out;
}

// Gives the form stored in path_fold. Splitting and joining also normalises the separators, so
// "Software\\App\" and "SOFTWARE\app" both become "SOFTWARE\APP".
std::string fold_path(std::string_view path) {
  auto parts = split_path(path);
  for (auto& p : parts) p = registry_fold(p);
  return join_parts(parts, parts.size());
}

std::string display(RootKey root, std::string_view path) {
  std::string s(root_key_name(root));
  if (!path.empty()) {
    s += kSep;
    s += path;
  }
  return s;
}

// Appends the low bytes of v, least significant first, whatever the host's byte order: 0x01020304
// in 4 bytes becomes 04 03 02 01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Expects at most 8 bytes, since a longer input would shift by 64 bits or more. The callers check
// for 4 or 8 first.
std::uint64_t get_le(const std::string& s) {
  std::uint64_t v = 0;
  // Going through unsigned char stops a byte such as 0xFF from being sign-extended over the higher
  // bytes.
  for (size_t i = 0; i < s.size(); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

// Picks the system errors that are reported as RegistryAccessDenied instead of the general
// RegistryError.
bool permission_errno(int e) { return e == EACCES || e == EPERM || e == EROFS; }

}  // namespace

// The result is stored in path_fold and name_fold and is what lookups compare. A change to the
// folding would leave rows written under the old rule unreachable by names that now fold
// differently.
std::string registry_fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      // Not UTF-8: keep the byte as it is. (An overlong form of a letter must
      // not fold onto the letter's own name.)
      out += s[i];
      ++i;
      continue;
    }
    const char32_t u = upcase(d.cp);
    if (u == d.cp) {
      out.append(s.substr(i, d.len));
    } else {
      utf8::append(out, u);
    }
    i += d.len;
  }
  return out;
}

std::string_view root_key_name(RootKey root) {
  switch (root) {
    case RootKey::HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case RootKey::HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
  }
  // Reached only when the enum holds a number that matches none of the cases.
  return "HKEY_UNKNOWN";
}

// ---- RegistryValue --------------------------------------------------------

RegistryValue RegistryValue::none(std::string_view raw) { return {REG_NONE, std::string(raw)}; }
// No terminator is added to the string types; the data is just the bytes passed in.
RegistryValue RegistryValue::sz(std::string_view s) { return {REG_SZ, std::string(s)}; }
RegistryValue RegistryValue::expand_sz(std::string_view s) { return {REG_EXPAND_SZ, std::string(s)}; }
RegistryValue RegistryValue::link(std::string_view s) { return {REG_LINK, std::string(s)}; }
RegistryValue RegistryValue::binary(std::string_view b) { return {REG_BINARY, std::string(b)}; }
RegistryValue RegistryValue::raw(std::uint32_t type, std::string_view b) { return {type, std::string(b)}; }

RegistryValue RegistryValue::dword(std::uint32_t v) {
  RegistryValue r{REG_DWORD, {}};
  put_le(r.data, v, 4);
  return r;
}

// Walks from the highest byte down, so 0x01020304 is stored as 01 02 03 04, the order as_dword()
// rebuilds for this type.
RegistryValue RegistryValue::dword_big_endian(std::uint32_t v) {
  RegistryValue r{REG_DWORD_BIG_ENDIAN, {}};
  for (int i = 3; i >= 0; --i) r.data += static_cast<char>((v >> (8 * i)) & 0xFF);
  return r;
}

RegistryValue RegistryValue::qword(std::uint64_t v) {
  RegistryValue r{REG_QWORD, {}};
  put_le(r.data, v, 8);
  return r;
}

// Each string is followed by a NUL and one more NUL closes the list: {"ab", "c"} becomes
// "ab\0c\0\0". An empty list is a single NUL.
RegistryValue RegistryValue::multi_sz(const std::vector<std::string>& strings) {
  RegistryValue r{REG_MULTI_SZ, {}};
  for (const auto& s : strings) {
    // A NUL inside a string would be read back as the end of that string, splitting it in two.
    if (s.find('\0') != std::string::npos) throw std::invalid_argument("REG_MULTI_SZ string contains NUL");
    r.data += s;
    r.data += '\0';
  }
  r.data += '\0';
  return r;
}

std::string RegistryValue::as_string() const {
  if (!is_string()) throw RegistryTypeError("registry value of type " + std::to_string(type) + " is not a string");
  // Like Windows readers: the text ends at the first NUL.
  return data.substr(0, data.find('\0'));
}

std::uint32_t RegistryValue::as_dword() const {
  if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN)
    throw RegistryTypeError("registry value of type " + std::to_string(type) + " is not a DWORD");
  // A value with no data reads as 0, while other sizes than 4 are refused below.
  if (data.empty()) return 0;
  if (data.size() != 4) throw RegistryTypeError("DWORD registry value has " + std::to_string(data.size()) + " bytes");
  if (type == REG_DWORD) return static_cast<std::uint32_t>(get_le(data));
  std::uint32_t v = 0;
  // Big-endian data: each byte pushes the earlier ones up, so 01 02 03 04 gives 0x01020304.
  for (char c : data) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::uint64_t RegistryValue::as_qword() const {
  // Both 32-bit types are accepted and widened, with the size check left to as_dword().
  if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) return as_dword();
  if (type != REG_QWORD)
    throw RegistryTypeError("registry value of type " + std::to_string(type) + " is not a QWORD");
  if (data.empty()) return 0;
  if (data.size() != 8) throw RegistryTypeError("QWORD registry value has " + std::to_string(data.size()) + " bytes");
  return get_le(data);
}

std::vector<std::string> RegistryValue::as_multi_sz() const {
  if (type != REG_MULTI_SZ)
    throw RegistryTypeError("registry value of type " + std::to_string(type) + " is not REG_MULTI_SZ");
  std::vector<std::string> out;
  size_t start = 0;
  // For "ab\0c\0\0" the passes take "ab" from 0 to 2 and "c" from 3 to 4, then stop at the empty
  // string at 5. Data without the closing NUL ends at the size check instead.
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();  // missing terminator
    if (end == start) break;                          // empty string ends the list
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ---- statements -----------------------------------------------------------

struct Registry::Stmt {
  Registry& reg;
  sqlite3_stmt* st = nullptr;
  // Tells the destructor whether to finalize the statement or only reset it, because a kept one
  // belongs to the slot in Registry.
  bool kept = false;

  // A failed prepare leaves st null, so nothing leaks when fail() throws and the destructor does
  // not run.
  Stmt(Registry& r, const char* sql) : reg(r) {
    int rc = sqlite3_prepare_v2(reg.db_, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) reg.fail(rc, "prepare");
  }
  // A statement kept in `slot` for the connection's life: prepared on first
  // use, reset and unbound after each.
  Stmt(Registry& r, const char* sql, sqlite3_stmt*& slot) : reg(r), kept(true) {
    if (slot == nullptr) {
      int rc = sqlite3_prepare_v3(reg.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(slot);
        // The slot must be null again after a failure, so that the next use prepares afresh.
        slot = nullptr;
        reg.fail(rc, "prepare");
      }
    }
    st = slot;
  }
  ~Stmt() {
    if (!kept) {
      sqlite3_finalize(st);
      return;
    }
    // The reset ends the read transaction that a half-stepped statement still holds. Without it
    // the connection would stay on an old snapshot after find_value() returns.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may bind temporaries such as the
  // result of registry_fold().
  Stmt& text(int i, std::string_view s) {
    // The 64-bit forms: a size above INT_MAX is refused (SQLITE_TOOBIG), never cut.
    check(sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Stmt& blob(int i, std::string_view s) {
    check(sqlite3_bind_blob64(st, i, s.data(), s.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    check(sqlite3_bind_int64(st, i, v));
    return *this;
  }
  Stmt& null(int i) {
    check(sqlite3_bind_null(st, i));
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // fail() always throws, which is why no return follows it.
    reg.fail(rc, "query");
  }
  // Steps to the end and discards the rows, so a write statement is complete before the commit.
  void run() {
    while (step()) {
    }
  }
  std::int64_t col_int(int i) { return sqlite3_column_int64(st, i); }
  std::string col_text(int i) {
    // The text pointer is fetched before the byte count, because the fetch may convert the value
    // and change its length. A SQL NULL becomes an empty string.
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
  }
  std::string col_blob(int i) {
    // SQLite returns a null pointer for a zero-length blob too, so an empty value comes back as
    // empty data.
    auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
  }
  void check(int rc) {
    if (rc != SQLITE_OK) reg.fail(rc, "bind");
  }
};

// ---- Registry -------------------------------------------------------------

Registry::Registry(fs::path path) : Registry(std::move(path), Options{}) {}
// Only stores its arguments. The hive is opened by the first operation, so errors about the path
// appear there.
Registry::Registry(fs::path path, Options options) : path_(std::move(path)), options_(options) {}

Registry::~Registry() {
  // Finalized before the connection: sqlite3_close_v2() would otherwise keep the connection alive
  // until its last statement is gone. Finalizing a null pointer does nothing.
  sqlite3_finalize(find_value_stmt_);
  if (db_) sqlite3_close_v2(db_);
}

// The object stays usable afterwards, since the next operation finds db_ null and opens the hive
// again.
void Registry::close() noexcept {
  std::lock_guard lock(mu_);
  sqlite3_finalize(find_value_stmt_);
  find_value_stmt_ = nullptr;
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  // The change state was the closed connection's: the next check reads the stored counter.
  seen_data_version_ = -1;
}

fs::path Registry::default_path() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TALVENOR_REGISTRY"); env && *env) return fs::path(env);
  return program_data_dir(ProgramDataRule::UnsetToDefault) / "registry.db";
}

// Turns an SQLite result into an exception and throws on both branches. It also works with db_
// null, taking the text from the code alone.
void Registry::fail(int rc, const std::string& what) {
  // Extended codes carry the primary code in the low byte: 0x0408 gives 8, SQLITE_READONLY.
  int primary = rc & 0xFF;
  int sys = db_ ? sqlite3_system_errno(db_) : 0;
  std::string msg = "registry hive '" + path_.string() + "': " + what + " failed: ";
  msg += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (sys && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) msg += std::string(" (") + std::strerror(sys) + ")";
  // CANTOPEN and IOERR have many causes, so they count as denied only when the system error is a
  // permission one.
  bool denied = primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_AUTH ||
                ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && permission_errno(sys));
  if (denied) throw RegistryAccessDenied(msg);
  throw RegistryError(msg);
}

void Registry::fail_errno(int err, const std::string& what) {
  std::string msg = "registry hive '" + path_.string() + "': " + what + ": " + std::strerror(err);
  if (permission_errno(err)) throw RegistryAccessDenied(msg);
  throw RegistryError(msg);
}

sqlite3* Registry::db() {
  // While absent_ is set, each call tries again, so a read-only Registry picks up a hive created
  // later. db_ can still be null on return, so callers check absent_ before they use it.
  if (!db_ || absent_) open_locked();
  return db_;
}

// Must be called with mu_ held. On return either db_ is open and set up or absent_ is true; when
// it throws, db_ is null.
void Registry::open_locked() {
  // Statements kept on the old connection go with it.
  sqlite3_finalize(find_value_stmt_);
  find_value_stmt_ = nullptr;
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  absent_ = false;
  int flags = SQLITE_OPEN_NOMUTEX;  // our mutex serialises the connection
  if (options_.read_only) {
    std::error_code ec;
    // exists() also returns false on an error. A permission error is reported, because calling the
    // hive absent would hide it.
    if (!fs::exists(path_, ec)) {
      // Nothing to read yet: every key is absent.
      if (ec && permission_errno(ec.value())) fail_errno(ec.value(), "cannot open");
      absent_ = true;
      return;
    }
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    fs::path dir = path_.parent_path();
    // A bare file name has no parent path, and so no folder to create.
    if (!dir.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) fail_errno(ec.value(), "cannot create folder '" + dir.string() + "'");
    }
    // Other accounts read no value of ours, nor the journals SQLite makes with the hive's mode.
    create_private_file(path_);
  }
  // A link in the hive's place is refused, never followed: one planted by the account that
  // owned the folder before would have root create or change a file of that account's
  // choosing. SQLite's no-follow refuses a link anywhere in the path, so the folders above
  // the hive (the administrator's) are resolved first.
  flags |= SQLITE_OPEN_NOFOLLOW;
  const fs::path open_path = with_folders_resolved(path_);
  int rc = sqlite3_open_v2(open_path.c_str(), &db_, flags, options_.vfs.empty() ? nullptr : options_.vfs.c_str());
  if (rc != SQLITE_OK) {
    // SQLite may hand back a connection even when opening fails. It holds the error text, so it is
    // closed only after the exception has been built.
    try {
      if (db_ && sqlite3_extended_errcode(db_) == SQLITE_CANTOPEN_SYMLINK) fail_errno(ELOOP, "is a link: refused");
      fail(rc, "open");
    } catch (...) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  }
  // A failure during set-up must leave db_ null, or db() would later hand out a connection without
  // its settings or schema.
  try {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(options_.busy_timeout.count()));
    ensure_schema_locked();
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

void Registry::ensure_schema_locked() {
  auto exec = [&](const char* sql, const char* what) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc, what);
  };
  // SQLite keeps this setting per connection, so it is set on each open.
  exec("PRAGMA foreign_keys=ON", "set foreign keys");
  std::int64_t version;
  {
    // The inner scope finalizes this statement before the read-only branch closes the connection.
    Stmt s(*this, "PRAGMA user_version");
    version = s.step() ? s.col_int(0) : 0;
  }
  // A read-only connection cannot create the tables. Version 0 means the schema was not committed
  // yet, so the hive is treated like a missing file and tried again on the next db() call.
  if (options_.read_only) {
    if (version == 0) {
      // An empty file: nothing is there to read.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      absent_ = true;
    }
    return;
  }
  if (version > kSchemaVersion) fail_errno(EPROTO, "hive was written by a newer version");
  {
    // WAL lets readers in other processes go on while one writes. The mode
    // is stored in the file, so this is a no-op after the first time.
    Stmt s(*this, "PRAGMA journal_mode=WAL");
    s.step();
  }
  // Set per connection, unlike the journal mode. In WAL mode FULL syncs the log at each commit, so
  // a committed change survives a power loss.
  exec("PRAGMA synchronous=FULL", "set synchronous");
  if (version == kSchemaVersion) return;
  // Two processes can both read version 0. The second waits here for the first, and IF NOT EXISTS
  // and OR IGNORE then make its pass change nothing.
  exec("BEGIN IMMEDIATE", "begin");
  try {
    // The roots are ordinary rows with an empty path_fold, so an empty path resolves to a key.
    // Their parent_fold is NULL, not '', which keeps a root out of its own subkey list.
    // user_version is set within the transaction, so a failed attempt leaves it at 0.
    exec(R"sql(
      CREATE TABLE IF NOT EXISTS reg_keys(
        id INTEGER PRIMARY KEY,
        root INTEGER NOT NULL,
        path_fold TEXT NOT NULL,
        parent_fold TEXT,
        name TEXT NOT NULL,
        UNIQUE(root, path_fold));
      CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(root, parent_fold);
      CREATE TABLE IF NOT EXISTS reg_values(
        key_id INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        name_fold TEXT NOT NULL,
        type INTEGER NOT NULL,
        data BLOB NOT NULL,
        PRIMARY KEY(key_id, name_fold)) WITHOUT ROWID;
      CREATE TABLE IF NOT EXISTS reg_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
      INSERT OR IGNORE INTO reg_meta(name, value) VALUES('change_counter', 0);
      INSERT OR IGNORE INTO reg_keys(root, path_fold, parent_fold, name) VALUES(1, '', NULL, ''), (2, '', NULL, '');
      PRAGMA user_version=1;
    )sql",
         "create schema");
    exec("COMMIT", "commit");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Registry::begin_write_locked() {
  db();
  // absent_ is set only in read-only mode; in that state db_ is null and there is nothing to write
  // to.
  if (absent_) throw RegistryAccessDenied("registry hive '" + path_.string() + "': opened read-only");
  // IMMEDIATE takes the write lock now (waiting up to the busy time-out), so
  // a read-then-write transaction cannot fail half-way on a busy hive.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "begin");
}

void Registry::commit_locked() {
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // A failed COMMIT can leave the transaction open. Tx::commit() has already cleared its flag,
    // so the destructor will not roll back and it must happen here.
    rollback_locked();
    // bump_counter_locked() already took the new counter for seen_counter_;
    // forget it so the next change_token() reads the stored one again.
    seen_data_version_ = -1;
    fail(rc, "commit");
  }
}

void Registry::rollback_locked() noexcept {
  // SQLite ends a transaction by itself on some errors. Autocommit is then on again and a ROLLBACK
  // would only fail.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::uint64_t Registry::read_counter_locked() {
  Stmt s(*this, "SELECT value FROM reg_meta WHERE name='change_counter'");
  return s.step() ? static_cast<std::uint64_t>(s.col_int(0)) : 0;
}

// Raises the counter in the same transaction as the change, so other connections see both or
// neither. Callers do this as the last step before the commit; an earlier bump could leave
// seen_counter_ ahead of the hive if a later step failed and rolled back.
void Registry::bump_counter_locked() {
  Stmt s(*this, "UPDATE reg_meta SET value = value + 1 WHERE name='change_counter' RETURNING value");
  // RETURNING gives the new value, for example 42 after 41, so change_token() need not read it
  // again after our own commit.
  if (s.step()) seen_counter_ = static_cast<std::uint64_t>(s.col_int(0));
  s.run();
}

std::optional<std::int64_t> Registry::find_key_locked(RootKey root, const std::string& fold) {
  Stmt s(*this, "SELECT id FROM reg_keys WHERE root=?1 AND path_fold=?2");
  s.integer(1, static_cast<int>(root)).text(2, fold);
  if (s.step()) return s.col_int(0);
  return std::nullopt;
}

// Must run inside a Tx, which has opened the hive or set absent_. An absent hive gives the same
// RegistryNotFound as a missing key, and fold_out is written only when the key is found.
std::int64_t Registry::key_or_throw_locked(RootKey root, std::string_view path, std::string* fold_out) {
  std::string fold = fold_path(path);
  auto id = absent_ ? std::nullopt : find_key_locked(root, fold);
  if (!id) throw RegistryNotFound("registry key not found: " + display(root, path));
  if (fold_out) *fold_out = std::move(fold);
  return *id;
}

// A transaction on the connection; rolled back unless committed. Reads use
// one too, so a lookup and its follow-up see the same snapshot.
struct Registry::Tx {
  // Callers declare the Tx after taking mu_ and before their statements. When an exception
  // unwinds, the statements are finalized first, then the rollback runs, and the mutex is released
  // last.
  Registry& reg;
  bool active = false;
  Tx(Registry& r, bool write) : reg(r) {
    if (write) {
      reg.begin_write_locked();
      active = true;
    } else {
      reg.db();
      // With no hive there is no transaction. active stays false, so commit() and the destructor
      // do nothing.
      if (reg.absent_) return;
      // A plain BEGIN is deferred: the snapshot is taken at the first read, and no write lock is
      // needed.
      int rc = sqlite3_exec(reg.db_, "BEGIN", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) reg.fail(rc, "begin");
      active = true;
    }
  }
  ~Tx() {
    if (active) reg.rollback_locked();
  }
  void commit() {
    if (!active) return;
    // Cleared before the commit because commit_locked() does its own rollback when it fails.
    active = false;
    reg.commit_locked();
  }
};

RegistryKey Registry::create_key(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  auto parts = split_path(path);
  std::vector<std::string> folds;
  for (const auto& p : parts) folds.push_back(registry_fold(p));
  Tx tx(*this, true);
  bool changed = false;
  // Creates missing ancestors from the top down: "Software\App" adds SOFTWARE below the root, then
  // SOFTWARE\APP with SOFTWARE as its parent. An empty path skips the loop and returns the root
  // key.
  for (size_t i = 1; i <= parts.size(); ++i) {
    Stmt s(*this,
           "INSERT INTO reg_keys(root, path_fold, parent_fold, name) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(root, path_fold) DO NOTHING");
    s.integer(1, static_cast<int>(root)).text(2, join_parts(folds, i)).text(3, join_parts(folds, i - 1)).text(4, parts[i - 1]);
    s.run();
    // DO NOTHING reports zero changes for a key that exists, so creating an existing path leaves
    // its spelling and the change counter alone.
    if (sqlite3_changes(db_) > 0) changed = true;
  }
  if (changed) bump_counter_locked();
  tx.commit();
  return RegistryKey(*this, root, std::string(path));
}

RegistryKey Registry::open_key(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, false);
  key_or_throw_locked(root, path);
  tx.commit();
  return RegistryKey(*this, root, std::string(path));
}

bool Registry::key_exists(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, false);
  // absent_ is tested first, because db_ is null in that case.
  bool found = !absent_ && find_key_locked(root, fold_path(path)).has_value();
  tx.commit();
  return found;
}

void Registry::delete_key(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, true);
  std::string fold;
  auto id = key_or_throw_locked(root, path, &fold);
  // The folded path is tested, not the argument, so a path made only of separators is recognised
  // as the root too.
  if (fold.empty()) throw RegistryError("cannot delete a root key: " + display(root, path));
  {
    // One child is enough to refuse; removing a key together with its subkeys is left to
    // delete_tree().
    Stmt s(*this, "SELECT 1 FROM reg_keys WHERE root=?1 AND parent_fold=?2 LIMIT 1");
    s.integer(1, static_cast<int>(root)).text(2, fold);
    if (s.step()) throw RegistryError("registry key has subkeys: " + display(root, path));
  }
  // The values go first, as their key_id refers to the row deleted next.
  Stmt(*this, "DELETE FROM reg_values WHERE key_id=?1").integer(1, id).run();
  Stmt(*this, "DELETE FROM reg_keys WHERE id=?1").integer(1, id).run();
  bump_counter_locked();
  tx.commit();
}

void Registry::delete_tree(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, true);
  std::string fold;
  key_or_throw_locked(root, path, &fold);
  if (fold.empty()) throw RegistryError("cannot delete a root key: " + display(root, path));
  // The key and every path below it: "P" and "P\..." ("\" is 0x5C, "]" 0x5D).
  const char* in_tree = "root=?1 AND (path_fold=?2 OR (path_fold>=?3 AND path_fold<?4))";
  // Every path below the key starts with lo, and hi is the first string past that prefix. For "A"
  // the range takes "A\B" but not "AB", which sorts before "A\", nor "A_B", which sorts after
  // "A]".
  std::string lo = fold + "\\", hi = fold + "]";
  // The values must go first, because the subquery finds their ids through the key rows that the
  // next statement removes.
  Stmt(*this, (std::string("DELETE FROM reg_values WHERE key_id IN (SELECT id FROM reg_keys WHERE ") + in_tree + ")").c_str())
      .integer(1, static_cast<int>(root)).text(2, fold).text(3, lo).text(4, hi).run();
  Stmt(*this, (std::string("DELETE FROM reg_keys WHERE ") + in_tree).c_str())
      .integer(1, static_cast<int>(root)).text(2, fold).text(3, lo).text(4, hi).run();
  bump_counter_locked();
  tx.commit();
}

std::vector<std::string> Registry::subkeys(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, false);
  std::string fold;
  key_or_throw_locked(root, path, &fold);
  std::vector<std::string> out;
  // Matching on parent_fold returns direct children only. The names are single components in their
  // stored spelling, ordered by folded path.
  Stmt s(*this, "SELECT name FROM reg_keys WHERE root=?1 AND parent_fold=?2 ORDER BY path_fold");
  s.integer(1, static_cast<int>(root)).text(2, fold);
  while (s.step()) out.push_back(s.col_text(0));
  tx.commit();
  return out;
}

std::vector<NamedValue> Registry::values(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, false);
  auto id = key_or_throw_locked(root, path);
  std::vector<NamedValue> out;
  Stmt s(*this, "SELECT name, type, data FROM reg_values WHERE key_id=?1 ORDER BY name_fold");
  s.integer(1, id);
  while (s.step()) out.push_back({s.col_text(0), {static_cast<std::uint32_t>(s.col_int(1)), s.col_blob(2)}});
  tx.commit();
  return out;
}

// Rebuilds the path in its stored spelling, one component at a time: a key created as
// "Software\App" and asked for as "SOFTWARE\APP" gives "Software\App". The root gives an empty
// string.
std::string Registry::key_path(RootKey root, std::string_view path) {
  std::lock_guard lock(mu_);
  Tx tx(*this, false);
  key_or_throw_locked(root, path);
  auto parts = split_path(path);
  std::vector<std::string> folds;
  for (const auto& p : parts) folds.push_back(registry_fold(p));
  std::vector<std::string> names;
  for (size_t i = 1; i <= parts.size(); ++i) {
    Stmt s(*this, "SELECT name FROM reg_keys WHERE root=?1 AND path_fold=?2");
    s.integer(1, static_cast<int>(root)).text(2, join_parts(folds, i));
    // A component whose row is not found keeps the caller's spelling.
    names.push_back(s.step() ? s.col_text(0) : parts[i - 1]);
  }
  tx.commit();
  return join_parts(names, names.size());
}

void Registry::set_value(RootKey root, std::string_view path, std::string_view name, const RegistryValue& value) {
  std::lock_guard lock(mu_);
  Tx tx(*this, true);
  auto id = key_or_throw_locked(root, path);
  // The update leaves the name column alone, so a value first written as "Path" and then as "PATH"
  // is still listed as "Path", with the new type and data.
  Stmt s(*this,
         "INSERT INTO reg_values(key_id, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key_id, name_fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.integer(1, id).text(2, name).text(3, registry_fold(name)).integer(4, value.type).blob(5, value.data);
  s.run();
  // Counts as a change even when the type and data equal the old ones.
  bump_counter_locked();
  tx.commit();
}

// A missing hive, key or value all give nullopt; get_value() turns that into an exception.
std::optional<RegistryValue> Registry::find_value(RootKey root, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  db();
  if (absent_) return std::nullopt;
  std::optional<RegistryValue> out;
  // One statement: its own read transaction is the snapshot.
  Stmt s(*this,
         "SELECT v.type, v.data FROM reg_values v JOIN reg_keys k ON k.id = v.key_id "
         "WHERE k.root=?1 AND k.path_fold=?2 AND v.name_fold=?3",
         find_value_stmt_);
  s.integer(1, static_cast<int>(root)).text(2, fold_path(path)).text(3, registry_fold(name));
  if (s.step()) out = RegistryValue{static_cast<std::uint32_t>(s.col_int(0)), s.col_blob(1)};
  return out;
}

// Takes no lock itself, since find_value() holds mu_ for the lookup.
RegistryValue Registry::get_value(RootKey root, std::string_view path, std::string_view name) {
  auto v = find_value(root, path, name);
  if (!v) throw RegistryNotFound("registry value not found: " + display(root, path) + " [" + std::string(name) + "]");
  return std::move(*v);
}

void Registry::delete_value(RootKey root, std::string_view path, std::string_view name) {
  std::lock_guard lock(mu_);
  Tx tx(*this, true);
  auto id = key_or_throw_locked(root, path);
  Stmt s(*this, "DELETE FROM reg_values WHERE key_id=?1 AND name_fold=?2");
  s.integer(1, id).text(2, registry_fold(name));
  s.run();
  // Nothing matched, so the exception leaves through the Tx destructor: the transaction is rolled
  // back and the counter stays as it was.
  if (sqlite3_changes(db_) == 0)
    throw RegistryNotFound("registry value not found: " + display(root, path) + " [" + std::string(name) + "]");
  bump_counter_locked();
  tx.commit();
}

// The token covers the whole hive, so a change to an unrelated key moves it too. An absent hive
// gives 0.
RegistryChangeToken Registry::change_token() {
  std::lock_guard lock(mu_);
  db();
  if (absent_) return 0;
  // data_version moves only when another connection commits; our own
  // commits update seen_counter_ directly.
  Stmt s(*this, "PRAGMA data_version");
  std::int64_t dv = s.step() ? s.col_int(0) : -1;
  // After close() or a failed commit seen_data_version_ is -1, which differs from the number read
  // here and forces a fresh read of the counter.
  if (dv != seen_data_version_) {
    seen_counter_ = read_counter_locked();
    seen_data_version_ = dv;
  }
  return seen_counter_;
}

// Tests for a difference, not for a larger number, so a hive replaced by one with a lower counter
// also counts as changed.
bool Registry::changed_since(RegistryChangeToken token) { return change_token() != token; }

// ---- RegistryKey ----------------------------------------------------------

std::string RegistryKey::join(std::string_view sub) const {
  // An empty sub stands for this key itself, so delete_subtree("") removes the key along with
  // everything below it.
  if (path_.empty()) return std::string(sub);
  if (sub.empty()) return path_;
  return path_ + kSep + std::string(sub);
}

RegistryKey RegistryKey::create_subkey(std::string_view sub) const { return hive_->create_key(root_, join(sub)); }
RegistryKey RegistryKey::open_subkey(std::string_view sub) const { return hive_->open_key(root_, join(sub)); }
bool RegistryKey::has_subkey(std::string_view sub) const { return hive_->key_exists(root_, join(sub)); }
void RegistryKey::delete_subkey(std::string_view sub) const { hive_->delete_key(root_, join(sub)); }
void RegistryKey::delete_subtree(std::string_view sub) const { hive_->delete_tree(root_, join(sub)); }
std::vector<std::string> RegistryKey::subkeys() const { return hive_->subkeys(root_, path_); }
std::vector<NamedValue> RegistryKey::values() const { return hive_->values(root_, path_); }
void RegistryKey::set_value(std::string_view name, const RegistryValue& value) const {
  hive_->set_value(root_, path_, name, value);
}
RegistryValue RegistryKey::get_value(std::string_view name) const { return hive_->get_value(root_, path_, name); }
std::optional<RegistryValue> RegistryKey::find_value(std::string_view name) const {
  return hive_->find_value(root_, path_, name);
}
void RegistryKey::delete_value(std::string_view name) const { hive_->delete_value(root_, path_, name); }
void RegistryKey::set_string(std::string_view name, std::string_view utf8) const {
  set_value(name, RegistryValue::sz(utf8));
}
void RegistryKey::set_dword(std::string_view name, std::uint32_t v) const { set_value(name, RegistryValue::dword(v)); }
// Throws RegistryNotFound when the value is missing and RegistryTypeError when it is not a string,
// so callers that expect a gap should use find_value().
std::string RegistryKey::get_string(std::string_view name) const { return get_value(name).as_string(); }
std::uint32_t RegistryKey::get_dword(std::string_view name) const { return get_value(name).as_dword(); }

// ---- process-wide hive ----------------------------------------------------

namespace {
std::mutex g_default_mu;  // guards g_default
std::shared_ptr<Registry> g_default;
}  // namespace

std::shared_ptr<Registry> default_registry() {
  std::lock_guard lock(g_default_mu);
  // Made on the first call and then shared. Construction opens nothing, and if default_path()
  // throws, g_default stays null and the next call tries again.
  if (!g_default) g_default = std::make_shared<Registry>(Registry::default_path());
  return g_default;
}

// Callers that already hold the previous hive keep it alive through their shared_ptr. Passing null
// makes the next default_registry() call build a new one from default_path().
void set_default_registry(std::shared_ptr<Registry> hive) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(hive);
}

}  // namespace talvenor::platform
