#include "events/database_config.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace talvenor::events {
namespace {

TEST(DatabaseConfigTest, FileLiesInTheAgentFolderOfTheProgramData) {
  const auto config = make_database_config("/srv/data");
  EXPECT_EQ(config.db_dir, std::filesystem::path("/srv/data/TalvenorDurer"));
  EXPECT_EQ(config.db_path, std::filesystem::path("/srv/data/TalvenorDurer/local_db.db"));
  EXPECT_EQ(config.database_uri, "sqlite:////srv/data/TalvenorDurer/local_db.db");
}

TEST(DatabaseConfigTest, ValuesAreComputedOnceAndIgnoreLaterEnvironmentChanges) {
  const std::string first = DATABASE_URI();
  const char* old = getenv("PROGRAMDATA");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("PROGRAMDATA", "/somewhere/else", 1);
  EXPECT_EQ(DATABASE_URI(), first);
  EXPECT_EQ(db_path().parent_path(), db_dir());
  if (saved) {
    setenv("PROGRAMDATA", saved->c_str(), 1);
  } else {
    unsetenv("PROGRAMDATA");
  }
}

}  // namespace
}  // namespace talvenor::events
