// A thin typed layer over SQLite's C API, for the local event database and
// the other small databases of the agent and its console tools.
//
// Connection owns one sqlite3 handle, Statement one prepared statement. Values
// always travel as bound parameters; SQL text is only ever our own constants.
// A Connection is used by one thread at a time (it is opened without SQLite's
// own mutex); the sessions of events/session.h open one per session.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace talvenor::core {

// Any failure reported by SQLite. what() is SQLite's own message ("no such
// table: event", "database is locked", "file is not a database", ...).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code = 1, int extended_code = 1)
      : std::runtime_error(message), code_(code), extended_code_(extended_code) {}
  // Primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const noexcept { return code_; }
  int extended_code() const noexcept { return extended_code_; }

 private:
  int code_;
  int extended_code_;
};

// A constraint refused a change (duplicate key, NOT NULL).
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A value to bind: NULL, integer, real or text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding, 1-based as in SQLite. Text is copied by SQLite.
  Statement& bind_null(int index);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const SqlValue& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind(int index, const std::optional<std::string>& value);
  // A BLOB parameter (an empty span binds a zero-length BLOB, not NULL).
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  // Binds values to parameters 1..n in order.
  Statement& bind_all(std::initializer_list<SqlValue> values);

  // Runs one step: true when a row is ready, false when done. Throws
  // DatabaseError (IntegrityError for constraint failures).
  bool step();
  // Runs to completion, ignoring rows; returns the rows changed by the
  // statement (sqlite3_changes64 of the connection).
  std::int64_t execute();
  // Ready for another run; bindings are cleared.
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The column as text (sqlite3_column_text); nullopt for NULL.
  std::optional<std::string> column_text(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;
  // The column's bytes (sqlite3_column_blob); nullopt for NULL.
  std::optional<std::vector<std::uint8_t>> column_blob(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

  // True when the statement writes nothing (sqlite3_stmt_readonly).
  bool readonly() const;
  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

struct OpenOptions {
  // Create the file when missing, mode 0600 (its folder is never created).
  bool create = true;
  bool read_only = false;
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 5000;
};

class Connection {
 public:
  Connection() = default;
  // Opens `path`. Throws DatabaseError when SQLite cannot open it (missing
  // folder, permissions).
  explicit Connection(const std::string& path, const OpenOptions& options = {});
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares one statement; throws DatabaseError on a syntax error or a
  // missing table.
  Statement prepare(std::string_view sql);
  // Runs SQL text without parameters (may hold several statements). Only for
  // our own constant SQL.
  void exec(std::string_view sql);
  // A single-value query such as "PRAGMA journal_mode".
  std::optional<std::string> query_text(std::string_view sql);

  // Explicit transactions: "BEGIN IMMEDIATE" takes the write lock before
  // anything is read; rollback() is for an open transaction only.
  void begin_immediate() { exec("BEGIN IMMEDIATE"); }
  void commit() { exec("COMMIT"); }
  void rollback() { exec("ROLLBACK"); }
  // True while a transaction is open (the connection is not in autocommit).
  bool in_transaction() const;
  std::int64_t changes() const;
  void close() noexcept;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Throws the DatabaseError (or IntegrityError) for a failed call on `db`.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc);

// What SQLite may hold of the process's heap, all connections together, before
// their page caches recycle their own pages instead of taking more: a
// connection kept between sessions otherwise fills its cache (each session
// asks for 512 KiB) as its database grows, and every program keeps several.
inline constexpr std::int64_t SQLITE_HEAP_BOUND = 768 * 1024;
// Sets that bound for the whole process (SQLite's soft heap limit); the
// programs do so at start. Returns the bound in force before.
std::int64_t bound_sqlite_heap(std::int64_t bytes = SQLITE_HEAP_BOUND);

}  // namespace talvenor::core
