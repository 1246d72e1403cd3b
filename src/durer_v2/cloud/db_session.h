// The second host's database: init_db opens it (WAL, a busy time-out),
// brings its schema up to date, and get_session hands out sessions, each on
// its own connection (nothing is written without commit; the session rolls
// back and closes when it goes). Structured logger "durer_v2.db.session",
// service="db".
//
// Threads: init_db runs on the orchestrator's thread before any service
// starts; get_session from any thread, each session kept by its thread.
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
// Finished sessions' connections the engine keeps for the next ones.
inline constexpr std::size_t KEPT_SESSIONS = 2;

// "migration.ini" beside the running executable.
std::filesystem::path _MIGRATION_INI();

struct DbOptions {
  int busy_timeout_ms = events::BUSY_TIMEOUT_MS;
  // The migration configuration; empty: _MIGRATION_INI().
  std::filesystem::path migration_ini;
};

struct EngineHold {
  std::shared_ptr<const events::Engine> held_engine;
};
// A session that keeps its engine alive (a later init_db does not end it).
class Session : private EngineHold, public events::Session {
 public:
  explicit Session(std::shared_ptr<const events::Engine> engine)
      : EngineHold{std::move(engine)}, events::Session(*held_engine) {}
};

// Throws std::invalid_argument for a URL other than "sqlite:///<absolute
// path>", and whatever opening or migrating throws (nothing is caught).
void init_db(const std::string& db_uri, const DbOptions& options = {});
// Throws std::runtime_error("Database not initialised — call init_db() first")
// before init_db.
Session get_session();
// This module's logger (db_session_log.cpp; fuzz targets stub it).
const core::structlog::Logger& db_log();

// The engine of the last init_db (null before).
std::shared_ptr<const events::Engine> _engine();

}  // namespace talvenor::durer_v2
