// Any bytes as the cache file, then console rows and MACs from the same
// input: the cache loads or refuses the file, merges, looks up and saves
// without crashing, and what it writes loads again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_names_log.h"

// The logon-screen language and the log lines are not part of what is fuzzed.
namespace talvenor::logon::cp_l10n {
std::string effective_language(bool) { return "en"; }
}  // namespace talvenor::logon::cp_l10n
void talvenor::logon::cp_badge_names::detail::log_line(int, bool, std::string_view,
                                                       std::span<const talvenor::core::pytext::PyValue>) {}

namespace names = talvenor::logon::cp_badge_names;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("cp-names-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The input up to the first NUL is the file; the rest, read as JSON, gives the rows.
  const std::size_t cut = input.find('\0');
  const std::string file = input.substr(0, cut);
  const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const auto path = folder() / "cp_badge_names.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file;
  }
  std::filesystem::remove(path.string() + ".bad");
  double now = 1'700'000'000.0;
  names::BadgeNameCache::Options o;
  o.path = path.string();
  o.clock = [&now] { return now; };
  names::BadgeNameCache cache(o);
  cache.load();
  for (const std::string& mac : cache.known_macs()) {
    cache.lookup(mac);
    cache.piv_container(mac);
    names::apply_name_display("first_initial", cache.lookup(mac).value_or(names::Json()), mac);
    names::friendly_name_for(mac, "sk");
  }
  const auto rows = talvenor::core::json::try_parse(rest);
  if (rows) {
    cache.refresh_from_qdm({"AA"}, [&](const std::vector<std::string>&) { return *rows; });
    cache.update(*rows, false);
    if (rows->is_object()) {
      for (const auto& [k, v] : rows->items()) {
        cache.record_credential_identity(k, "piv", names::_text_of(v), k, false);
        cache.record_piv_container(k, names::_text_of(v), false);
        now += 40 * 86400.0;
        cache.lookup(k);
      }
    }
  }
  cache.stale_macs();
  cache.set_use_credential(false);
  if (cache.save()) {
    names::BadgeNameCache again(o);
    if (!again.load()) __builtin_trap();  // what we write must load
  }
  return 0;
}
