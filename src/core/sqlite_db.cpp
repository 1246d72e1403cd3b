/*
 * Wraps SQLite handles and prepared statements as move-only owners and turns failed calls into
 * exceptions. A Connection opens the database and hands out Statements, which are bound, stepped
 * and then read column by column. Errors from statements and prepare go through
 * throw_sqlite_error, which reads the connection's last error, so no other call on that connection
 * may come in between. Statements keep a raw pointer to the connection's handle, and the deferred
 * close keeps that handle alive until they are finalised.
 */
#include "core/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

#include "platform/private_file.h"

namespace talvenor::core {

// The low byte of rc is the primary code and the higher bits refine it: a unique violation is
// 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Without a handle, the text and code come from rc
// alone.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc) {
  const int extended = db ? sqlite3_extended_errcode(db) : rc;
  const int primary = rc & 0xff;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary == SQLITE_CONSTRAINT) {
    throw IntegrityError(message, primary, extended);
  }
  throw DatabaseError(message, primary, extended);
}

// ------------------------------------------------------------------ Statement

Statement::~Statement() {
  if (stmt_) {
    sqlite3_finalize(stmt_);
  }
}

// The source is left with null pointers, so its destructor finalises nothing and valid() is false.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalised first, or overwriting the pointer would leak it and
    // keep a closed connection's handle alive.
    if (stmt_) {
      sqlite3_finalize(stmt_);
    }
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::fail(int rc) const { throw_sqlite_error(db_, rc); }

// This and the other binders fail when the index is outside the statement's parameters, or when
// the statement has been stepped and not reset since.
Statement& Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) {
    fail(rc);
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
    fail(rc);
  }
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) {
    fail(rc);
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // Text of any length the C API accepts; SQLite copies it.
  if (int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK) {
    fail(rc);
  }
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // SQLite binds NULL when the data pointer is null, and an empty span may carry one. Pointing at
  // a real byte with length 0 yields a zero-length BLOB.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT); rc != SQLITE_OK) {
    fail(rc);
  }
  return *this;
}

Statement& Statement::bind(int index, const SqlValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // NULL needs its own branch: a nullptr passed to bind would select the const char*
        // overload and build a string_view from it.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          bind_null(index);
        } else if constexpr (std::is_same_v<T, std::string>) {
          bind(index, std::string_view(v));
        } else {
          bind(index, v);
        }
      },
      value);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

// Parameters beyond the end of the list keep whatever was bound before; a list longer than the
// statement's parameters throws at the first extra one.
Statement& Statement::bind_all(std::initializer_list<SqlValue> values) {
  int i = 1;
  for (const auto& v : values) {
    bind(i++, v);
  }
  return *this;
}

// After false, another call would run the statement again from the start, because SQLite resets a
// finished statement by itself.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  // Reset so the statement's error is reported by the connection and the
  // statement can be run again.
  sqlite3_reset(stmt_);
  fail(rc);
}

// The count belongs to the connection's latest INSERT, UPDATE or DELETE, so after a SELECT it
// still shows an earlier statement's number. The statement is not reset here; call reset() before
// binding new values.
std::int64_t Statement::execute() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

// sqlite3_reset alone keeps the old bindings. After both calls, a parameter not bound again is
// NULL. The reset's result repeats the last step's error, which step() has already thrown.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Columns count from 0, unlike parameters, and hold a value only while step() has last returned
// true.
bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// NULL reads as 0 here; column_optional_int64 tells the two apart.
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::optional<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::nullopt;
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length BLOB. NULL was ruled out above, so this is an
  // empty value. Otherwise the bytes are copied, since SQLite's buffer lasts only until the next
  // step, conversion or finalise.
  if (!data || size <= 0) {
    return std::vector<std::uint8_t>();
  }
  return std::vector<std::uint8_t>(data, data + size);
}

std::optional<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::nullopt;
  }
  // A number is converted, so 42 reads as "42". The type is checked before this because it is
  // undefined after a conversion, and the size is taken after it so that it counts the converted
  // text. Using the size keeps embedded NUL bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (!text) {
    return std::string();
  }
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(stmt_, index);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// ------------------------------------------------------------------ Connection

Connection::Connection(const std::string& path, const OpenOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) {
      flags |= SQLITE_OPEN_CREATE;
    }
  }
  // An empty path is a temporary database to SQLite and ":memory:" has no file, so neither they
  // nor "file:" names get the file handling below.
  const bool named_file = !path.empty() && path != ":memory:" && !path.starts_with("file:");
  // A new file is the service's alone, and so are its journal files.
  if (!options.read_only && options.create && named_file) platform::create_private_file(path);
  // A link in the database's place is refused, never followed: one planted by the account
  // that owned the folder before would have root create, change or read a file of that
  // account's choosing. SQLite opens the journal files beside it without following a link.
  std::string open_path = path;
  // SQLITE_OPEN_NOFOLLOW makes SQLite refuse a path with a symbolic link in it, so the path goes
  // through with_folders_resolved first.
  if (named_file) {
    flags |= SQLITE_OPEN_NOFOLLOW;
    open_path = platform::with_folders_resolved(path).string();
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(open_path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that holds the details. The message is copied before
    // the close frees it, and the close has to happen here because the destructor does not run
    // when a constructor throws.
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (extended == SQLITE_CANTOPEN_SYMLINK) message = path + " is a link: refused";
    sqlite3_close_v2(db);
    throw DatabaseError(message, rc & 0xff, extended);
  }
  db_ = db;
  // From here on result codes arrive in extended form, which is why the error paths mask with
  // 0xff.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// May be called repeatedly. Afterwards prepare() and exec() throw, while changes() and
// in_transaction() answer 0 and false.
void Connection::close() noexcept {
  if (db_) {
    // close_v2 defers the close until stray statements are finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Statement Connection::prepare(std::string_view sql) {
  if (!db_) {
    throw DatabaseError("connection is closed", SQLITE_MISUSE, SQLITE_MISUSE);
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so sql need not end in NUL. Only the first statement is compiled; text
  // after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    throw_sqlite_error(db_, rc);
  }
  // Blank or comment-only text compiles without an error but yields no statement.
  if (!stmt) {
    throw DatabaseError("empty SQL statement", SQLITE_MISUSE, SQLITE_MISUSE);
  }
  return Statement(db_, stmt);
}

void Connection::exec(std::string_view sql) {
  if (!db_) {
    throw DatabaseError("connection is closed", SQLITE_MISUSE, SQLITE_MISUSE);
  }
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is SQLite's allocation, so it is copied and freed before the throw. Statements
    // ahead of the failing one have already run, and outside a transaction their changes stay.
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int extended = sqlite3_extended_errcode(db_);
    if ((rc & 0xff) == SQLITE_CONSTRAINT) {
      throw IntegrityError(message, rc & 0xff, extended);
    }
    throw DatabaseError(message, rc & 0xff, extended);
  }
}

// nullopt means either no row or a NULL in the first column; further rows are not read.
std::optional<std::string> Connection::query_text(std::string_view sql) {
  Statement stmt = prepare(sql);
  if (!stmt.step()) {
    return std::nullopt;
  }
  return stmt.column_text(0);
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

// A negative argument changes nothing and just returns the current limit; 0 removes the limit.
std::int64_t bound_sqlite_heap(std::int64_t bytes) { return sqlite3_soft_heap_limit64(bytes); }

}  // namespace talvenor::core
