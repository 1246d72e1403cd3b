/*
 * Builds one sentence from an exception: the verb starts as "upgrade" and becomes "read", "open"
 * or "write" only for a DatabaseError with one of the listed codes, and the exception's own text
 * closes the sentence.
 */
#include "core/database_failure.h"

#include <sqlite3.h>
#include <unistd.h>

#include "core/sqlite_db.h"

namespace talvenor::core {

std::string database_failure(const std::filesystem::path& file, const std::exception& error) {
  const auto* db = dynamic_cast<const DatabaseError*>(&error);
  std::string what = "upgrade";
  std::string why = error.what();
  if (db != nullptr) {
    switch (db->code()) {
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        what = "read";
        break;
      case SQLITE_CANTOPEN: {
        what = "open";
        // SQLite makes its journal files beside the database: a folder closed to writes refuses them.
        const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
        // access() asks for the real user id. A bare name such as local_db.db has no parent, so
        // "." is tested.
        if (::access(folder.c_str(), W_OK) != 0) why += " (its folder " + folder.string() + " cannot be written)";
        break;
      }
      case SQLITE_READONLY:
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_PERM:
        what = "write";
        break;
      default:
        break;
    }
  }
  return "cannot " + what + " the database " + file.string() + ": " + why;
}

}  // namespace talvenor::core
