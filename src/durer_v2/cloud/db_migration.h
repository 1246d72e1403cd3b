// The second host's schema chain, compiled in and run through the local
// event database's migration runner, which records the revision in the table
// "db_revision":
//   "001_initial"       tables `event` and `key_value_store`, index
//                       `ix_event_timestamp`;
//   "002_unsent_index"  index `ix_event_sent_to_server_timestamp` over
//                       (sent_to_server, timestamp): the oldest unsent rows
//                       are found without walking the sent ones before them,
//                       and the oldest sent rows, which the store's size cap
//                       and the age pruning delete, likewise.
// A file an older build made (at "001_initial", or its tables without a
// record) is upgraded in place when the host starts.
//
// The migration configuration ("migration.ini") is read only for its
// options; its logging sections are ignored, so a migration never changes
// the process's logging.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "events/migrations.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view INITIAL_REVISION = "001_initial";
inline constexpr std::string_view UNSENT_INDEX_REVISION = "002_unsent_index";
inline constexpr std::string_view UNSENT_INDEX = "ix_event_sent_to_server_timestamp";
inline constexpr std::string_view DB_URL_OPTION = "db.url";
inline constexpr std::string_view DB_OPTION_PREFIX = "db.";

// Base first.
std::span<const events::Revision> migration_chain();
// "001_initial"'s upgrade: create event, its index, create key_value_store.
std::span<const std::string_view> initial_statements();
// "002_unsent_index"'s upgrade: create the index.
std::span<const std::string_view> unsent_index_statements();

// The options of the configuration's main section ("[migration]"), and the
// file it was read from (empty: none).
struct MigrationConfig {
  std::filesystem::path config_file_name;
  std::map<std::string, std::string> options;
};
// Reads `path` (key = value lines; "#" and ";" comments). Throws
// std::runtime_error when it cannot be read.
MigrationConfig read_migration_config(const std::filesystem::path& path);

// The database file of a "sqlite:///<absolute path>" URL; anything else
// throws std::invalid_argument naming the URL.
std::string sqlite_path(std::string_view url);

// Online: upgrades the database of the configuration's db.url to `target`
// on a connection of its own, closed afterwards. A database holding both
// tables without a revision record is adopted when its tables match a
// revision of the chain (the newest such is recorded, no statement runs; the
// revisions after it then run); otherwise the upgrade fails on its first
// statement.
void run_migrations_online(const MigrationConfig& config, std::string_view target = "head",
                           int busy_timeout_ms = 5000);
// Offline: the upgrade from base to `target` as SQL text, values inline,
// revision record included. Opens nothing.
std::string upgrade_sql(std::string_view target = "head");

}  // namespace talvenor::durer_v2
