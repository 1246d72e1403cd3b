/*
 * Keeps versioned rows that expire, in a mutex-guarded map or in a SQLite table. A put takes the
 * same three steps in both stores: find the live row's version, let next_version accept or refuse
 * the expected one, then write the whole row. These steps must run as one unit, so the map store
 * holds its mutex across them and the SQLite store runs them in one immediate transaction. An
 * expired row counts as absent, for the version check too.
 */
#include "badgelink/console/qdm_store.h"

namespace talvenor::badgelink::qdm_store {

namespace {

std::string exists(const std::string& key) { return key + " already exists"; }
std::string changed(const std::string& key) { return key + " changed since it was read"; }

// The version a put stores, given the live row's version (if any).
std::int64_t next_version(const std::string& key, std::optional<std::int64_t> live_version,
                          std::optional<std::int64_t> expect_version) {
  // Callers pass an expired row as no version, so a create over one starts again at 1.
  if (!expect_version) {
    if (live_version) throw StoreConflict(exists(key));
    return 1;
  }
  // With live version 2, expecting 2 stores 3 and expecting 1 conflicts; an update without a live
  // row conflicts whatever number is expected.
  if (!live_version || *live_version != *expect_version) throw StoreConflict(changed(key));
  return *expect_version + 1;
}

}  // namespace

// ---------------------------------------------------------------- memory

MemoryEnrollmentStore::Stored* MemoryEnrollmentStore::_live(const std::string& key, std::int64_t now) {
  auto it = _rows.find(key);
  if (it == _rows.end()) return nullptr;
  // A row with expires_at 100 is live at 99 and gone at 100, the same boundary as the SQL below.
  if (it->second.expires_at <= now) {
    _rows.erase(it);
    return nullptr;
  }
  // Points into the map, so it may be used only while _lock is held and the row is not erased.
  return &it->second;
}

std::optional<Row> MemoryEnrollmentStore::get(const std::string& key, std::int64_t now) {
  std::lock_guard lock(_lock);
  const Stored* row = _live(key, now);
  if (!row) return std::nullopt;
  return Row{row->value, row->version};
}

std::int64_t MemoryEnrollmentStore::put(const std::string& key, ByteView value, std::int64_t expires_at,
                                        std::int64_t now, std::optional<std::int64_t> expect_version) {
  std::lock_guard lock(_lock);
  const Stored* row = _live(key, now);
  // Runs before the write, so a conflict throws with the live row untouched.
  const std::int64_t version =
      next_version(key, row ? std::optional<std::int64_t>(row->version) : std::nullopt, expect_version);
  _rows[key] = Stored{Bytes(value.begin(), value.end()), version, expires_at};
  return version;
}

void MemoryEnrollmentStore::remove(const std::string& key) {
  std::lock_guard lock(_lock);
  _rows.erase(key);
}

// ---------------------------------------------------------------- SQLite

SqliteEnrollmentStore::SqliteEnrollmentStore(std::string path, SqliteStoreOptions options)
    : _path(std::move(path)), options_(options) {
  core::Connection db = _connect();
  db.exec(_DDL);
}

core::Connection SqliteEnrollmentStore::_connect() const {
  core::OpenOptions open;
  open.busy_timeout_ms = options_.busy_timeout_ms;
  return core::Connection(_path, open);
}

std::optional<Row> SqliteEnrollmentStore::get(const std::string& key, std::int64_t now) {
  core::Connection db = _connect();
  // Expired rows are filtered out but stay in the table, whereas the memory store erases them on
  // access.
  core::Statement st = db.prepare("SELECT value, version FROM badge_enrollment_state WHERE key = ? AND expires_at > ?");
  st.bind(1, key).bind(2, now);
  if (!st.step()) return std::nullopt;
  return Row{st.column_blob(0).value_or(Bytes{}), st.column_int64(1)};
}

std::int64_t SqliteEnrollmentStore::put(const std::string& key, ByteView value, std::int64_t expires_at,
                                        std::int64_t now, std::optional<std::int64_t> expect_version) {
  core::Connection db = _connect();
  try {
    // Takes the write lock before the version is read. A competing put waits here, then sees the
    // committed version and gets StoreConflict; otherwise both could read the same version first.
    db.begin_immediate();
    std::optional<std::int64_t> live_version;
    {
      core::Statement st = db.prepare("SELECT version, expires_at FROM badge_enrollment_state WHERE key = ?");
      st.bind(1, key);
      if (st.step() && st.column_int64(1) > now) live_version = st.column_int64(0);
    }
    const std::int64_t version = next_version(key, live_version, expect_version);
    {
      // An expired row may still hold the key, so even a create must be able to overwrite; a plain
      // INSERT would fail on the primary key.
      core::Statement st = db.prepare(
          "INSERT INTO badge_enrollment_state (key, version, value, expires_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET version = excluded.version, value = excluded.value, "
          "expires_at = excluded.expires_at");
      st.bind(1, key).bind(2, version).bind_blob(3, value).bind(4, expires_at);
      st.execute();
    }
    db.commit();
    return version;
  } catch (...) {
    // A failed ROLLBACK replaces the first failure.
    if (db.in_transaction()) db.rollback();
    // A StoreConflict from next_version also passes here, after its transaction is rolled back.
    throw;
  }
}

void SqliteEnrollmentStore::remove(const std::string& key) {
  core::Connection db = _connect();
  core::Statement st = db.prepare("DELETE FROM badge_enrollment_state WHERE key = ?");
  st.bind(1, key).execute();
}

std::int64_t SqliteEnrollmentStore::purge_expired(std::int64_t now) {
  core::Connection db = _connect();
  core::Statement st = db.prepare("DELETE FROM badge_enrollment_state WHERE expires_at <= ?");
  return st.bind(1, now).execute();
}

}  // namespace talvenor::badgelink::qdm_store
