/*
 * Checks the sentences in two ways: by damaging files in a temporary folder and opening them
 * through start_on, and by handing ready-made exceptions straight to database_failure. The whole
 * message is compared, SQLite's own words included.
 */
#include "core/database_failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/sqlite_db.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::core {
namespace {

namespace fs = std::filesystem;

// What opening `file` and reading its schema, as a start does, gives.
std::string start_on(const fs::path& file) {
  try {
    Connection conn(file.string());
    // SQLite puts off reading the file when it opens it, so damage may show only at these two
    // statements.
    conn.query_text("PRAGMA journal_mode=WAL");
    conn.prepare("SELECT name FROM sqlite_master").step();
  } catch (const std::exception& e) {
    return database_failure(file, e);
  }
  return "no failure";
}

// Overwrites bytes from `at` and keeps the rest. Opening with in and out does not create a missing
// file, so the second open, with out alone, makes it.
void write(const fs::path& p, const std::string& bytes, std::streamoff at = 0) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) f.open(p, std::ios::binary | std::ios::out);
  f.seekp(at);
  f << bytes;
}

TEST(DatabaseFailure, NamesTheFileAndWhatCouldNotBeDoneWithIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* said;
  };
  const Case cases[] = {
      {"not a database", [](const fs::path& p) { write(p, std::string(4096, 'x')); },
       "cannot read the database %s: file is not a database"},
      {"pages overwritten",
       [](const fs::path& p) {
         {
           Connection conn(p.string());
           conn.exec("CREATE TABLE event (id TEXT)");
         }
         // The connection is closed by now, and the 100-byte header stays whole, so SQLite still
         // takes the file for a database.
         write(p, std::string(3000, '\xff'), 100);  // the schema's page after the header
       },
       "cannot read the database %s: database disk image is malformed"},
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p); },
       "cannot open the database %s: unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talvenor::testing::TempDir dir;
    const fs::path file = dir.path() / "local_db.db";
    c.damage(file);
    std::string said = c.said;
    said.replace(said.find("%s"), 2, file.string());
    EXPECT_EQ(start_on(file), said);
  }
}

TEST(DatabaseFailure, OtherFailuresAreAFailedUpgradeOfTheFile) {
  EXPECT_EQ(database_failure("/data/local_db.db", std::runtime_error("revision 7 has no step down")),
            "cannot upgrade the database /data/local_db.db: revision 7 has no step down");
  // Code 13 is SQLITE_FULL, which selects "write"; the runtime_error above is no DatabaseError and
  // keeps "upgrade".
  EXPECT_EQ(database_failure("/data/local_db.db", DatabaseError("database or disk is full", 13, 13)),
            "cannot write the database /data/local_db.db: database or disk is full");
}

}  // namespace
}  // namespace talvenor::core
