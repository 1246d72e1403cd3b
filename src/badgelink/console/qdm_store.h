#pragma once

// Versioned key/value rows with an expiry instant, for the console's badge
// enrollment service. `put` is a compare-and-set on the row's version, so of
// two calls that read the same version only one can write. The stores keep
// no clock: the caller passes `now` and every expiry in its own unit.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "badgelink/protocol/crypto.h"
#include "core/sqlite_db.h"
#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink::qdm_store {

using crypto::Bytes;
using crypto::ByteView;

// A put whose version check failed: "<key> already exists" or "<key> changed
// since it was read". Status word and detail are StateError's.
class StoreConflict : public StateError {
 public:
  static constexpr std::string_view NAME = "StoreConflict";
  explicit StoreConflict(std::string message = {}) : StateError(NAME, std::move(message), {}) {}
  std::string_view class_name() const noexcept override { return NAME; }
};

// A live row's value and version.
using Row = std::pair<Bytes, std::int64_t>;

class EnrollmentStore {
 public:
  virtual ~EnrollmentStore() = default;
  // The row stored under `key` when its expires_at lies after `now`.
  virtual std::optional<Row> get(const std::string& key, std::int64_t now) = 0;
  // `expect_version` absent: create (no live row may exist), version 1.
  // Given: update of the live row of exactly that version, to version + 1.
  // Returns the version stored; StoreConflict when the check fails.
  virtual std::int64_t put(const std::string& key, ByteView value, std::int64_t expires_at, std::int64_t now,
                           std::optional<std::int64_t> expect_version) = 0;
  // Removes the row, live or expired; a missing key is no error.
  virtual void remove(const std::string& key) = 0;
};

class MemoryEnrollmentStore : public EnrollmentStore {
 public:
  std::optional<Row> get(const std::string& key, std::int64_t now) override;
  std::int64_t put(const std::string& key, ByteView value, std::int64_t expires_at, std::int64_t now,
                   std::optional<std::int64_t> expect_version) override;
  void remove(const std::string& key) override;

 private:
  struct Stored {
    Bytes value;
    std::int64_t version;
    std::int64_t expires_at;
  };
  // The live row, dropping an expired one. Called with `_lock` held.
  Stored* _live(const std::string& key, std::int64_t now);

  std::map<std::string, Stored> _rows;
  std::mutex _lock;  // guards _rows
};

struct SqliteStoreOptions {
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 10000;
};

// One table in a database file; one connection per operation, so one object
// serves many threads and several processes may share the file. SQLite's
// failures reach the caller as core::DatabaseError. The file's folder is
// never created.
class SqliteEnrollmentStore : public EnrollmentStore {
 public:
  static constexpr std::string_view _DDL =
      "CREATE TABLE IF NOT EXISTS badge_enrollment_state ( key TEXT PRIMARY KEY, version INTEGER NOT NULL, "
      "value BLOB NOT NULL, expires_at INTEGER NOT NULL)";

  // Opens the file and creates the table when it is missing.
  explicit SqliteEnrollmentStore(std::string path, SqliteStoreOptions options = {});

  std::optional<Row> get(const std::string& key, std::int64_t now) override;
  std::int64_t put(const std::string& key, ByteView value, std::int64_t expires_at, std::int64_t now,
                   std::optional<std::int64_t> expect_version) override;
  void remove(const std::string& key) override;
  // Rows whose expires_at is at or before `now`, removed; returns their number.
  std::int64_t purge_expired(std::int64_t now);

  const std::string& path() const noexcept { return _path; }

 private:
  // A new connection to the file, with the busy time-out, in autocommit.
  core::Connection _connect() const;

  const std::string _path;
  const SqliteStoreOptions options_;
};

}  // namespace talvenor::badgelink::qdm_store
