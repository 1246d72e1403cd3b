// Any LOAD_SETTINGS body through the settings decoder into the settings reports and
// their Python-compatible dump: every decodable document gives a report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/pytext.h"
#include "devices/upkeep/badge_settings_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::devices;
  if (size < 9) return 0;
  // The first 8 bytes are a status word for the unsupported report; then one byte
  // splits the rest into the values and the policy bodies.
  std::int64_t sw = 0;
  std::memcpy(&sw, data, sizeof sw);
  const std::size_t split = data[8];
  const std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);
  const std::string_view values_body = rest.substr(0, std::min(split, rest.size()));
  const std::string_view policy_body = rest.substr(std::min(split, rest.size()));

  const nlohmann::ordered_json unsupported = unsupported_settings_report(sw, 1700000000.5);
  const std::string text = unsupported["sw"].get<std::string>();
  if (text.rfind("0x", 0) != 0 || text.size() < 6) std::abort();
  if (sw >= 0 && talvenor::core::pytext::parse_int(text.substr(2), 16) != sw) std::abort();

  BadgeSettingsRead read{"ok", std::nullopt, std::nullopt, 0x9000, std::nullopt};
  try {
    read.values = decode_settings_body(values_body, SETTINGS_P1_VALUES);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  try {
    read.policy = decode_settings_body(policy_body, SETTINGS_P1_POLICY);
  } catch (const std::invalid_argument&) {
  }
  const nlohmann::ordered_json report = build_settings_report(read, 1700000000.5);
  if (report.size() != 13 || report["hash"].get<std::string>().size() != 64) std::abort();
  (void)talvenor::core::pytext::dumps(report);
  (void)talvenor::core::pytext::dumps(unsupported);
  return 0;
}
