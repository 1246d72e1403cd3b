// A failed step on a database file, told as a person needs it at a start:
// the file, and what could not be done with it (open, read, write), before
// SQLite's own words.
//
//   "cannot read the database /var/lib/TalvenorDurer/local_db.db: database disk image is malformed"
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace talvenor::core {

// From the failure at hand: a DatabaseError by its code (a damaged file is
// one that cannot be read; a file or folder that cannot be made or opened,
// one that cannot be opened, with its folder named when it cannot be
// written; a full disk or a read-only file, one that cannot be written);
// anything else as a failed upgrade.
std::string database_failure(const std::filesystem::path& file, const std::exception& error);

}  // namespace talvenor::core
