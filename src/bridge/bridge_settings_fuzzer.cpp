// libFuzzer target: any device-information reply gives feature bits or a
// clean error, and any settings payload decodes in both layouts to a record
// whose write form starts with the payload's known bytes (thresholds as their
// magnitudes) and which its map form rebuilds unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "bridge/bridge_info.h"
#include "bridge/bridge_settings.h"

// Log lines are not part of what is fuzzed.
void talvenor::bridge::detail::log_additional_settings_error(const std::string&) {}
void talvenor::bridge::detail::log_bridge_info_decode_failure() {}

namespace {

void check_payload(std::string_view in, bool aux) {
  using talvenor::bridge::BridgeSettings;
  const BridgeSettings s = BridgeSettings::from_bytes(in, aux);
  if (BridgeSettings::from_dict(s.to_dict()) != s) std::abort();
  const std::string out = s.to_bytes();
  const bool six = aux && in.size() >= 6;
  if (out.size() < (six ? 6u : 5u)) std::abort();
  // The known bytes come back, switches as 0 or 1 and padded with zeros.
  for (std::size_t i = 0; i < (six ? 6u : 5u); ++i) {
    const auto got = static_cast<std::uint8_t>(out[i]);
    const std::uint8_t byte = i < in.size() ? static_cast<std::uint8_t>(in[i]) : 0;
    const bool is_switch = i < 2 || i == 5;
    if (got != (is_switch ? (byte != 0) : byte)) std::abort();
  }
  // Additional bytes survive the round trip.
  if (out.size() > (six ? 6u : 5u) && out.substr(six ? 6 : 5) != in.substr(six ? 6 : 5)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    (void)talvenor::bridge::api_features_from_info(in);
  } catch (const std::exception&) {
    // refused: the probe counts this bridge as version 1
  }
  check_payload(in, false);
  check_payload(in, true);
  return 0;
}
