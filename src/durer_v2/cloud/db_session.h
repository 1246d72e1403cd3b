// The second host's database: init_db opens it (WAL, a busy time-out),
// brings its schema up to date, and get_session hands out sessions, each on
// its own connection (nothing is written without commit; the session rolls
// back and closes when it goes). Structured logger "durer_v2.db.session",
// service="db".
//
// Threads: init_db runs on the orchestrator's thread before any service
// starts; get_session from any thread, each session kept by its thread and
// held only for its statements (never across a request elsewhere).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/structlog.h"
#include "durer_v2/cloud/db_migration.h"
#include "durer_v2/cloud/db_models.h"
#include "events/session.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view DB_LOGGER = "durer_v2.db.session";
inline constexpr std::string_view MIGRATION_INI_NAME = "migration.ini";
// Finished sessions' connections the engine keeps for the next ones, and the
// sessions that hold one at once (SessionTurn).
inline constexpr std::size_t KEPT_SESSIONS = 2;

// "migration.ini" beside the running executable.
std::filesystem::path _MIGRATION_INI();

struct DbOptions {
  int busy_timeout_ms = events::BUSY_TIMEOUT_MS;
  // The migration configuration; empty: _MIGRATION_INI().
  std::filesystem::path migration_ini;
};

struct DbStore;  // an engine and its sessions' turns (db_session.cpp)

// A session's turn on the database: at most KEPT_SESSIONS at once, so that a
// finished session's connection is always kept, never closed. In WAL mode
// each open connection holds a lock on the file, and SQLite keeps a closed
// connection's descriptor open while another connection of the process holds
// one (a later open takes it over), so the descriptors would follow the most
// sessions ever open at once. A turn not free within the busy time-out is
// gone without: a stuck session slows the others but stops none.
class SessionTurn {
 public:
  explicit SessionTurn(std::shared_ptr<DbStore> store);
  ~SessionTurn();
  SessionTurn(const SessionTurn&) = delete;
  SessionTurn& operator=(const SessionTurn&) = delete;
  const events::Engine& engine() const;

 private:
  std::shared_ptr<DbStore> store_;
  bool held_ = false;
};

struct TurnHold {
  SessionTurn turn;
};
// A session that keeps its engine alive (a later init_db does not end it);
// its connection goes back before its turn.
class Session : private TurnHold, public events::Session {
 public:
  explicit Session(std::shared_ptr<DbStore> store)
      : TurnHold{SessionTurn(std::move(store))}, events::Session(turn.engine()) {}
};

// Throws std::invalid_argument for a URL other than "sqlite:///<absolute
// path>", and whatever opening or migrating throws (nothing is caught).
void init_db(const std::string& db_uri, const DbOptions& options = {});
// The host's start: init_db, except that a database that cannot be written
// for now (a full disk, a folder that cannot be written) is said once and
// opened again on a thread of its own with a pause doubling up to a minute
// (events/store_retry.h), the host running meanwhile; close_db ends the tries.
// Any other failure throws as init_db does.
void init_db_or_retry(const std::string& db_uri, const DbOptions& options = {});
// Throws std::runtime_error("Database not initialised — call init_db() first")
// before init_db. Waits for a turn (SessionTurn), at most the busy time-out.
Session get_session();
// Closes the connections the database keeps, once every service that writes has stopped (the
// final batch at the stop included): the last folds the write-ahead log back into the file. A
// later get_session opens anew. Nothing before init_db.
void close_db() noexcept;
// This module's logger (db_session_log.cpp; fuzz targets stub it).
const core::structlog::Logger& db_log();

// The engine of the last init_db (null before).
std::shared_ptr<const events::Engine> _engine();

}  // namespace talvenor::durer_v2
