#include "durer_v2/cloud/db_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/database_failure.h"
#include "core/structlog.h"
#include "events/store_retry.h"
#include "platform/program_data.h"

namespace talvenor::durer_v2 {

struct DbStore {
  DbStore(const std::string& path, int busy_timeout_ms)
      : engine(path, busy_timeout_ms, KEPT_SESSIONS), turn_wait(std::max(busy_timeout_ms, 0)) {}
  const events::Engine engine;
  const std::chrono::milliseconds turn_wait;
  std::mutex mu;  // guards turns_out; pairs with turn_back
  std::condition_variable turn_back;
  std::size_t turns_out = 0;
};

namespace {

std::atomic<std::shared_ptr<DbStore>> g_store;

const core::structlog::Logger& log() { return db_log(); }

// The table and its index, when the database lacks the table; the unsent
// rows' index in any case (a table made by an older build lacks it).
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
    auto index = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    index.bind(1, UNSENT_INDEX);
    const bool has_index = index.step();
    index = events::Statement();
    if (!has_index)
      for (auto sql : unsent_index_statements()) conn.exec(sql);
    conn.exec("COMMIT");
  } catch (...) {
    if (conn.in_transaction()) conn.exec("ROLLBACK");
    throw;
  }
}

// The kept connections open at once now, so that the file's descriptors are
// as many from here on as the sessions will ever use.
void open_kept_connections(const events::Engine& engine) {
  try {
    std::array<std::optional<events::Session>, KEPT_SESSIONS> sessions;
    for (auto& s : sessions) s.emplace(engine).prepare("PRAGMA schema_version").step();
  } catch (const events::DatabaseError&) {
    // Only the count of descriptors: the sessions' own statements report real failures.
  }
}

}  // namespace

SessionTurn::SessionTurn(std::shared_ptr<DbStore> store) : store_(std::move(store)) {
  std::unique_lock lock(store_->mu);
  held_ = store_->turn_back.wait_for(lock, store_->turn_wait, [&] { return store_->turns_out < KEPT_SESSIONS; });
  if (held_) {
    ++store_->turns_out;
    return;
  }
  lock.unlock();
  log().warning("db_session_turn_timeout", {{"waited_ms", store_->turn_wait.count()}});
}

SessionTurn::~SessionTurn() {
  if (!held_) return;
  {
    std::lock_guard lock(store_->mu);
    --store_->turns_out;
  }
  store_->turn_back.notify_one();
}

const events::Engine& SessionTurn::engine() const { return store_->engine; }

std::filesystem::path _MIGRATION_INI() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / MIGRATION_INI_NAME;
}

void init_db(const std::string& db_uri, const DbOptions& options) {
  const std::string path = sqlite_path(db_uri);
  auto store = std::make_shared<DbStore>(path, options.busy_timeout_ms);
  g_store.store(store);
  const events::Engine* engine = &store->engine;

  try {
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
  } catch (const events::DatabaseError& e) {
    // SQLite's words name neither the file nor what could not be done with it.
    throw events::DatabaseError(core::database_failure(path, e), e.code(), e.extended_code());
  }
  open_kept_connections(*engine);
  log().info("db_initialised", {{"uri", db_uri}});
}

namespace {

std::mutex g_retry_mu;                        // guards g_retry
std::unique_ptr<events::StoreRetry> g_retry;  // the tries of a database that could not be written

void end_retry() noexcept {
  std::unique_ptr<events::StoreRetry> retry;
  {
    std::lock_guard lock(g_retry_mu);
    retry = std::move(g_retry);
  }
  retry.reset();  // joined outside the lock
}

}  // namespace

void init_db_or_retry(const std::string& db_uri, const DbOptions& options) {
  end_retry();
  try {
    init_db(db_uri, options);
    return;
  } catch (const std::exception& e) {
    if (!events::store_unwritable(e, sqlite_path(db_uri))) throw;
    log().error("db_store_unwritable", {{"error", std::string(e.what()) + events::folder_free_space(sqlite_path(db_uri))},
                                        {"retry", "the pause doubling up to a minute; the host runs meanwhile"}});
    events::StoreRetry::Hooks hooks;
    hooks.attempt = [db_uri, options] { init_db(db_uri, options); };
    hooks.done = [db_uri] { log().info("db_store_writable_again", {{"uri", db_uri}}); };
    hooks.changed = [db_uri](const std::exception& again) {
      log().warning("db_store_unwritable", {{"error", std::string(again.what()) + events::folder_free_space(sqlite_path(db_uri))}});
    };
    hooks.already_said = e.what();
    std::lock_guard lock(g_retry_mu);
    g_retry = std::make_unique<events::StoreRetry>(std::move(hooks));
  }
}

void close_db() noexcept {
  end_retry();
  if (const auto store = g_store.load()) store->engine.close_kept_connections();
}

Session get_session() {
  auto store = g_store.load();
  if (!store) throw std::runtime_error("Database not initialised \u2014 call init_db() first");
  return Session(std::move(store));
}

std::shared_ptr<const events::Engine> _engine() {
  auto store = g_store.load();
  return store ? std::shared_ptr<const events::Engine>(store, &store->engine) : nullptr;
}

}  // namespace talvenor::durer_v2
