// Engine and sessions of the local event database, and the start-up upgrade.
//
// One session per operation, opened by the thread that needs it and never
// handed to another thread:
//
//   events::Session session;
//   events::add(session, row);
//   session.commit();          // nothing is stored without it
//   // leaving the scope rolls back whatever was not committed
//
// A session opens its own connection on its first statement (making a Session
// opens nothing) and, when destroyed, closes it or leaves it to its engine to
// keep for a later session. Reads before the first write
// see the latest committed state; the first writing statement starts a write
// transaction (BEGIN IMMEDIATE, waiting up to the busy time-out for another
// writer), which commit() ends. So a session that reads, then talks to the
// console for a while, then marks rows holds no lock during the talk. A caller
// that needs a read-modify-write to be atomic calls begin() first.
//
// Connections wait up to 5 s for a lock held by another connection or
// process; the database runs in WAL mode (set by upgrade_db), so readers and
// one writer never block each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/sqlite_db.h"

namespace talvenor::events {

// The SQLite layer lives in core; events names its types as its own.
using core::Connection;
using core::DatabaseError;
using core::IntegrityError;
using core::OpenOptions;
using core::SqlValue;
using core::Statement;
using core::throw_sqlite_error;

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// What sessions are made on: a database file and how to open it. Making an
// engine opens nothing.
//
// Once the first session has opened, the engine keeps one idle connection of
// its own on the file. It never runs a statement after opening and holds no
// lock; it only keeps SQLite's shared WAL index alive between sessions, so a
// session's open costs microseconds instead of a replay of the whole WAL.
//
// An engine made with `kept_sessions` > 0 also keeps up to that many
// connections of finished sessions (clean ones only: no transaction, no
// statement left) and hands them to the next sessions, sparing each an open
// and a schema read. A kept connection whose file was moved or deleted is
// closed instead of reused.
class Engine {
 public:
  explicit Engine(std::string path, int busy_timeout_ms = BUSY_TIMEOUT_MS, std::size_t kept_sessions = 0);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& path() const { return path_; }
  int busy_timeout_ms() const { return busy_timeout_ms_; }
  // A new connection on the file (created when missing; its folder never).
  Connection connect() const;
  // A connection for a session: as connect(), after making sure the idle
  // connection exists.
  Connection connect_for_session() const;
  // Where a session's connection goes when the session is done with it:
  // kept for the next session, or closed.
  void end_session_connection(Connection conn) const noexcept;
  // Closes what the engine keeps open: finished sessions' connections, then the idle one,
  // which folds the write-ahead log back into the file as it goes when no other connection is
  // open (the stop, once every writer has ended, so the file is whole on its own). A later
  // session opens anew.
  void close_kept_connections() const noexcept;

 private:
  struct Anchor;
  std::string path_;
  int busy_timeout_ms_;
  std::size_t kept_sessions_;
  std::unique_ptr<Anchor> anchor_;
};

// What the service's engine keeps of finished sessions: every event it stores is a session
// of its own, and a fresh connection's first commit also syncs the folder (SQLite does so for
// a WAL it opens with O_CREAT) and reads the schema again. A kept connection waits holding no
// lock and none of its pages (about 19 kB and two descriptors).
inline constexpr std::size_t SERVICE_KEPT_SESSIONS = 1;

// An engine on `path` as the service's own is made.
std::unique_ptr<const Engine> make_service_engine(std::string path);

// The process-wide engine on db_path() (events/database_config.h), made as
// make_service_engine makes one.
const Engine& engine();

class Session {
 public:
  // A session on the process-wide engine.
  Session();
  explicit Session(const Engine& engine);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Prepares a statement, opening the connection on first use. A statement
  // that writes starts the write transaction first when none is open.
  Statement prepare(std::string_view sql);
  // Prepares, binds `params` in order and runs the statement; returns the
  // rows it changed.
  std::int64_t execute(std::string_view sql, std::initializer_list<SqlValue> params = {});

  // Starts the write transaction now (no-op when one is open).
  void begin();
  // Makes every change since the transaction began durable together. No-op
  // when nothing was written.
  void commit();
  // Discards every change since the transaction began.
  void rollback();
  // Rolls back what was not committed and closes the connection. The session
  // may be used again afterwards (a new connection opens).
  void close() noexcept;

  bool in_transaction() const { return conn_.in_transaction(); }
  // True once the session has opened its connection.
  bool is_open() const { return conn_.is_open(); }
  const Engine& engine() const { return *engine_; }

 private:
  Connection& connection();
  const Engine* engine_;
  Connection conn_;
};

// Start-up routine: creates the database file when it is missing (never its
// folder), writes "Database file created (if it did not exist already)." to
// `out`, switches the file to WAL and upgrades the schema to the newest
// revision. Throws DatabaseError / MigrationError on every failure; nothing is
// caught. When the file cannot be opened the line is not written.
void upgrade_db(const Engine& engine, std::ostream& out);
// The same on the process-wide engine, writing to standard output.
void upgrade_db();

}  // namespace talvenor::events
