// A local event database in a fresh temporary folder, for tests.
//
//   events::TempDatabase db;                 // migrated to the newest revision
//   events::Session session(db.engine());
#pragma once

#include <filesystem>

#include "events/session.h"

namespace talvenor::events {

class TempDatabase {
 public:
  // `migrate`: run the start-up upgrade (output discarded) so the tables exist.
  explicit TempDatabase(bool migrate = true, int busy_timeout_ms = BUSY_TIMEOUT_MS);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const Engine& engine() const { return engine_; }
  // The folder holding the file (removed with everything in it at the end).
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / "local_db.db"; }

 private:
  std::filesystem::path dir_;
  Engine engine_;
};

}  // namespace talvenor::events
