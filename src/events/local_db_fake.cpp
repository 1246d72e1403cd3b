#include "events/local_db_fake.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace talvenor::events {
namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvenor-db-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace

TempDatabase::TempDatabase(bool migrate, int busy_timeout_ms)
    : dir_(make_temp_dir()), engine_((dir_ / "local_db.db").string(), busy_timeout_ms) {
  if (migrate) {
    std::ostringstream discard;
    upgrade_db(engine_, discard);
  }
}

TempDatabase::~TempDatabase() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace talvenor::events
