// libFuzzer target: any reply bytes give a map holding only the record's keys
// with their kinds, and the record's firmware text (or the raw input read as
// a version) parses without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/bridge_info.h"
#include "core/cbor.h"

// The decoder's log line is not part of what is fuzzed.
void talvenor::bridge::detail::log_bridge_info_decode_failure() {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  using core::cbor::Value;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Value record = bridge::decode_bridge_info_cbor(in);
  const core::cbor::Map* map = record.as_map();
  if (!map || map->size() > 5) std::abort();
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (!key) std::abort();
    if ((*key == "device_id" || *key == "fw_version") && (!v.as_text() || v.as_text()->empty())) std::abort();
    if (*key == "crash_available" && !v.as_bool()) std::abort();
    if ((*key == "api_version" || *key == "api_features") && v.is_null()) std::abort();
  }
  if (const Value* fw = record.find("fw_version")) {
    const bridge::FwVersion version = bridge::_parse_fw_version(*fw->as_text());
    if (version.empty()) std::abort();
    const bool supported = bridge::_bridge_supports_adv_monitoring(record);
    if (supported != (version >= bridge::MIN_ADV_MONITORING_VERSION)) std::abort();
  }
  const bridge::FwVersion raw = bridge::_parse_fw_version(in);
  std::size_t dots = 0;
  for (char c : in) dots += c == '.';
  if (raw.size() != (in.empty() ? 3 : dots + 1)) std::abort();
  return 0;
}
