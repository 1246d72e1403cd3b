#include "events/database_config.h"

#include "platform/program_data.h"

namespace talvenor::events {

DatabaseConfig make_database_config(const std::filesystem::path& program_data_root) {
  DatabaseConfig config;
  config.db_dir = platform::join_program_data(program_data_root);
  config.db_path = config.db_dir / DB_FILE_NAME;
  config.database_uri = std::string(DATABASE_URI_PREFIX) + config.db_path.string();
  return config;
}

const DatabaseConfig& database_config() {
  static const DatabaseConfig config =
      make_database_config(platform::program_data_root(platform::ProgramDataRule::UnsetToDefault));
  return config;
}

}  // namespace talvenor::events
