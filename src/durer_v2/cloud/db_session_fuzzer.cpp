// libFuzzer target: any text as init_db's URI is accepted or refused with the
// value error naming it; any bytes as a stored `data` or `value` column (a
// tampered file) read back as JSON or a clear error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "durer_v2/cloud/db_session.h"

namespace talvenor::durer_v2 {
// Silent here: the target runs a million times.
const core::structlog::Logger& db_log() {
  static const auto logger = core::structlog::get_logger("fuzz.silent");
  return logger;
}
}  // namespace talvenor::durer_v2

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("db_session_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == 'U') {
    // The URI path: only its parse; an accepted one is opened only when it
    // names the scratch folder.
    const std::string uri(bytes.substr(1));
    try {
      const std::string path = durer_v2::sqlite_path(uri);
      if (path.empty() || path[0] != '/') std::abort();
    } catch (const std::invalid_argument& e) {
      if (std::string(e.what()).find("sqlite:///") == std::string::npos) std::abort();
    }
    return 0;
  }
  static const std::string db = (scratch() / "f.db").string();
  static const bool ready = [] {
    durer_v2::DbOptions o;
    o.migration_ini = scratch() / "absent.ini";
    durer_v2::init_db("sqlite:///" + db, o);
    return true;
  }();
  (void)ready;
  events::Connection conn(db);
  conn.exec("DELETE FROM event");
  conn.exec("DELETE FROM key_value_store");
  auto ins = conn.prepare("INSERT INTO event (event_id, data) VALUES ('x', ?)");
  ins.bind(1, bytes);
  ins.execute();
  auto kv = conn.prepare("INSERT INTO key_value_store (key, value) VALUES ('k', ?)");
  kv.bind(1, bytes);
  kv.execute();
  durer_v2::Session s = durer_v2::get_session();
  try {
    (void)durer_v2::find_event(s, "x");
  } catch (const events::DatabaseError&) {
  }
  try {
    (void)events::find_key_value(s, "k");
  } catch (const events::DatabaseError&) {
  }
  return 0;
}
