// Where the local event database lies.
//
// The values are computed once, on first use, from the program-data folder
// (PROGRAMDATA, else /var/lib); a later change of the environment has no
// effect within the process. The folder is shared with the service's logs and
// state files and is never created here.
#pragma once

#include <filesystem>
#include <string>

namespace talvenor::events {

inline constexpr const char* DB_FILE_NAME = "local_db.db";
inline constexpr const char* DATABASE_URI_PREFIX = "sqlite:///";

struct DatabaseConfig {
  std::filesystem::path db_dir;   // <program data>/TalvenorDurer
  std::filesystem::path db_path;  // db_dir/local_db.db
  std::string database_uri;       // "sqlite:///" + db_path, nothing escaped
};

// The pure rule, for a given program-data root.
DatabaseConfig make_database_config(const std::filesystem::path& program_data_root);

// The process-wide values, computed on first call.
const DatabaseConfig& database_config();
inline const std::filesystem::path& db_dir() { return database_config().db_dir; }
inline const std::filesystem::path& db_path() { return database_config().db_path; }
inline const std::string& DATABASE_URI() { return database_config().database_uri; }

}  // namespace talvenor::events
