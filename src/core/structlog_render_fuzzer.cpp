// libFuzzer target: keys and values of any bytes through both renderers. The
// JSON line is ASCII and parses back; nothing throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/structlog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::core;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Pieces split at '\x00': key, value, key, value ...; a value starting with
  // '#' becomes a number of its length, one starting with '{' an object.
  structlog::Fields map;
  while (!rest.empty() && map.size() < 64) {
    const auto k_end = rest.find('\0');
    const std::string key(rest.substr(0, k_end));
    rest = k_end == std::string_view::npos ? std::string_view() : rest.substr(k_end + 1);
    const auto v_end = rest.find('\0');
    const std::string value(rest.substr(0, v_end));
    rest = v_end == std::string_view::npos ? std::string_view() : rest.substr(v_end + 1);
    structlog::Value v;
    if (!value.empty() && value[0] == '#') v = static_cast<std::int64_t>(value.size());
    else if (!value.empty() && value[0] == '{') v = structlog::Value{{value, structlog::Value::array({value, nullptr})}};
    else v = value;
    structlog::put(map, key, std::move(v));
  }
  const std::string json_line = structlog::render_json(map);
  for (unsigned char c : json_line)
    if (c >= 0x80 || c == '\n') std::abort();
  if (!json::parse(json_line, {.max_depth = 64}).ok()) std::abort();
  (void)structlog::render_console(map, "Error: text");
  return 0;
}
