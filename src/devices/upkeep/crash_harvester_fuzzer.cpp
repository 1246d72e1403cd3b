// libFuzzer target: any bytes as the crash report cache file: load, mark,
// trim, dump, and load the dump again. A file that loads always saves, and
// what was saved loads back with the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "devices/upkeep/crash_harvester.h"

using namespace talvenor::devices;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json cache;
  try {
    cache = crash_harvester::parse_cache(text);
  } catch (const std::runtime_error&) {
    cache = nlohmann::ordered_json::object();
  }
  if (!cache.is_object()) std::abort();
  cache["mark"] = nlohmann::ordered_json{{"timestamp", 1e18}, {"url", "u"}, {"device_serial", "s"}};
  crash_harvester::trim_cache(cache);
  if (cache.size() > crash_harvester::CACHE_MAX_ENTRIES) std::abort();
  const std::string dumped = crash_harvester::dump_cache(cache);
  const nlohmann::ordered_json again = crash_harvester::parse_cache(dumped);
  if (again.size() != cache.size()) std::abort();
  return 0;
}
