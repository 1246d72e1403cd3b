#include "events/session.h"

#include <sqlite3.h>

#include <iostream>
#include <mutex>
#include <vector>

#include "events/database_config.h"
#include "events/migrations.h"

namespace talvenor::events {

namespace {
constexpr const char* SESSION_CACHE_PRAGMA = "PRAGMA cache_size=-512";  // KiB
}  // namespace

struct Engine::Anchor {
  std::mutex mu;  // guards conn and kept
  Connection conn;
  std::vector<Connection> kept;  // finished sessions' connections, newest last
};

Engine::Engine(std::string path, int busy_timeout_ms, std::size_t kept_sessions)
    : path_(std::move(path)),
      busy_timeout_ms_(busy_timeout_ms),
      kept_sessions_(kept_sessions),
      anchor_(std::make_unique<Anchor>()) {}

Engine::~Engine() = default;

Connection Engine::connect_for_session() const {
  while (kept_sessions_ > 0) {
    Connection kept;
    {
      std::lock_guard lock(anchor_->mu);
      if (anchor_->kept.empty()) break;
      kept = std::move(anchor_->kept.back());
      anchor_->kept.pop_back();
    }
    int moved = 1;
    if (sqlite3_file_control(kept.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && !moved) {
      return kept;
    }
    // The file was replaced or removed: a fresh open sees what is there now.
  }
  Connection conn = connect();
  std::lock_guard lock(anchor_->mu);
  if (!anchor_->conn.is_open()) {
    try {
      Connection idle = connect();
      // One read maps the WAL index; the read transaction ends at once.
      idle.query_text("PRAGMA schema_version");
      anchor_->conn = std::move(idle);
    } catch (const DatabaseError&) {
      // Only a speed-up: the session's own statements report real failures.
    }
  }
  return conn;
}

void Engine::end_session_connection(Connection conn) const noexcept {
  if (kept_sessions_ == 0 || !conn.is_open() || sqlite3_get_autocommit(conn.handle()) == 0 ||
      sqlite3_next_stmt(conn.handle(), nullptr) != nullptr) {
    return;  // closed as it goes
  }
  // A kept connection waits holding nothing: the pages its session read go back to the heap
  // (the next session reads them again from the system's file cache), else every kept
  // connection's cache fills toward the bound as the file grows.
  sqlite3_db_release_memory(conn.handle());
  try {
    std::lock_guard lock(anchor_->mu);
    if (anchor_->kept.size() < kept_sessions_) anchor_->kept.push_back(std::move(conn));
  } catch (...) {
    // Not kept: it closes as it goes.
  }
}

void Engine::close_kept_connections() const noexcept {
  std::vector<Connection> open;
  {
    std::lock_guard lock(anchor_->mu);
    open.swap(anchor_->kept);
    if (anchor_->conn.is_open()) open.push_back(std::move(anchor_->conn));
  }
  // Every connection is made not to checkpoint at its close (see connect()); the last one to
  // close does, so the log is folded back and removed.
  while (open.size() > 1) open.erase(open.begin());
  if (open.empty()) return;
  sqlite3_db_config(open.back().handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  open.back().close();
}

Connection Engine::connect() const {
  OpenOptions options;
  options.create = true;
  options.busy_timeout_ms = busy_timeout_ms_;
  Connection conn(path_, options);
  // The last connection to close would otherwise checkpoint and remove the
  // WAL on every session, costing two extra syncs per stored event. SQLite
  // still checkpoints on its own once the WAL passes its size threshold.
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return conn;
}

std::unique_ptr<const Engine> make_service_engine(std::string path) {
  return std::make_unique<const Engine>(std::move(path), BUSY_TIMEOUT_MS, SERVICE_KEPT_SESSIONS);
}

const Engine& engine() {
  static const std::unique_ptr<const Engine> instance = make_service_engine(db_path().string());
  return *instance;
}

Session::Session() : engine_(&events::engine()) {}

Session::Session(const Engine& engine) : engine_(&engine) {}

Session::~Session() { close(); }

Connection& Session::connection() {
  if (!conn_.is_open()) {
    conn_ = engine_->connect_for_session();
    // The connection lives for this session only, so its page cache never
    // serves a later one; SQLite's default 2 MB would just leave that much
    // freed heap behind each count over a long event history. Set here, not
    // on open: the pragma reads the schema.
    try {
      conn_.exec(SESSION_CACHE_PRAGMA);
    } catch (const DatabaseError&) {
      // Only a memory bound: the session's own statements report real failures.
    }
  }
  return conn_;
}

Statement Session::prepare(std::string_view sql) {
  Statement stmt = connection().prepare(sql);
  if (!stmt.readonly() && !conn_.in_transaction()) {
    begin();
  }
  return stmt;
}

std::int64_t Session::execute(std::string_view sql, std::initializer_list<SqlValue> params) {
  Statement stmt = prepare(sql);
  stmt.bind_all(params);
  return stmt.execute();
}

void Session::begin() {
  Connection& conn = connection();
  if (!conn.in_transaction()) {
    conn.exec("BEGIN IMMEDIATE");
  }
}

void Session::commit() {
  if (conn_.in_transaction()) {
    conn_.exec("COMMIT");
  }
}

void Session::rollback() {
  if (conn_.in_transaction()) {
    conn_.exec("ROLLBACK");
  }
}

void Session::close() noexcept {
  if (conn_.in_transaction()) {
    // Closing the connection would roll back too; doing it explicitly keeps
    // the order of events obvious. A failure here changes nothing stored.
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (conn_.is_open()) engine_->end_session_connection(std::move(conn_));
  conn_.close();
}

void upgrade_db(const Engine& engine, std::ostream& out) {
  {
    // Opening creates the file when it is missing; a missing folder fails here.
    Connection probe = engine.connect();
    out << "Database file created (if it did not exist already)." << std::endl;
  }
  // The migration run uses a connection of its own and leaves none open.
  Connection conn = engine.connect();
  // WAL lets readers and one writer work at once; the setting stays in the file.
  conn.query_text("PRAGMA journal_mode=WAL");
  upgrade(conn, "head");
}

void upgrade_db() { upgrade_db(engine(), std::cout); }

}  // namespace talvenor::events
