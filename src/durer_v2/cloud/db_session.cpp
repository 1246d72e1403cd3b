#include "durer_v2/cloud/db_session.h"

#include <atomic>
#include <stdexcept>

#include "core/structlog.h"
#include "platform/program_data.h"

namespace talvenor::durer_v2 {

namespace {

std::atomic<std::shared_ptr<const events::Engine>> g_engine;

const core::structlog::Logger& log() { return db_log(); }

// The table and its index, when the database lacks the table.
void create_missing_tables(const events::Engine& engine) {
  events::Connection conn = engine.connect();
  auto exists = [&](std::string_view name) {
    auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    stmt.bind(1, name);
    return stmt.step();
  };
  conn.exec("BEGIN IMMEDIATE");
  try {
    const auto ddl = initial_statements();
    if (!exists("event")) {
      conn.exec(ddl[0]);
      conn.exec(ddl[1]);
    }
    if (!exists("key_value_store")) conn.exec(ddl[2]);
    conn.exec("COMMIT");
  } catch (...) {
    if (conn.in_transaction()) conn.exec("ROLLBACK");
    throw;
  }
}

}  // namespace

std::filesystem::path _MIGRATION_INI() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / MIGRATION_INI_NAME;
}

void init_db(const std::string& db_uri, const DbOptions& options) {
  const std::string path = sqlite_path(db_uri);
  auto engine = std::make_shared<const events::Engine>(path, options.busy_timeout_ms, KEPT_SESSIONS);
  g_engine.store(engine);

  {
    // WAL lets readers and one writer work at once; the setting stays in the file.
    events::Connection conn = engine->connect();
    conn.query_text("PRAGMA journal_mode=WAL");
  }
  const auto ini = options.migration_ini.empty() ? _MIGRATION_INI() : options.migration_ini;
  if (!std::filesystem::exists(ini)) {
    log().info("db_creating_tables");
    create_missing_tables(*engine);
  } else {
    MigrationConfig config = read_migration_config(ini);
    config.options[std::string(DB_URL_OPTION)] = db_uri;
    run_migrations_online(config, "head", options.busy_timeout_ms);
    log().info("db_migrations_complete");
  }
  log().info("db_initialised", {{"uri", db_uri}});
}

Session get_session() {
  auto engine = g_engine.load();
  if (!engine) throw std::runtime_error("Database not initialised \u2014 call init_db() first");
  return Session(std::move(engine));
}

std::shared_ptr<const events::Engine> _engine() { return g_engine.load(); }

}  // namespace talvenor::durer_v2
