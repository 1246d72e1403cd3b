// libFuzzer target: any bytes as a push reply through _process_response (the
// in-memory settings cache; the settings fetch has no base URL, so nothing
// is sent), and any JSON as a stored boot counter through its conversion
// ("12", 7.9, 1e400, true), and any JSON as the "mqtt" block through the
// broker configuration (a "port" of "abc" or 1e30 is the conversion error):
// an integer or std::invalid_argument, never a wrapped value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "durer_v2/cloud/cloud_sync.h"
#include "durer_v2/cloud/durer_mqtt.h"
#include "durer_v2/cloud/settings_client.h"

namespace talvenor::durer_v2 {
// Silent here: the target runs a million times.
const core::structlog::Logger& cloud_sync_log() {
  static const auto logger = core::structlog::get_logger("fuzz.silent");
  return logger;
}
const core::structlog::Logger& mqtt_client_log() {
  static const auto logger = core::structlog::get_logger("fuzz.silent");
  return logger;
}
const core::structlog::Logger& settings_client_log() {
  static const auto logger = core::structlog::get_logger("fuzz.silent");
  return logger;
}
}  // namespace talvenor::durer_v2

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  static durer_v2::CloudSyncService* service = [] {
    ::setenv("TALVENOR_API_BASE_URL", "/", 1);  // the fetch stops at "no URL"
    durer_v2::CloudSyncService::Options o;
    o.machine_info = [] { return nlohmann::ordered_json::parse(R"({"machine_id":"M"})"); };
    return new durer_v2::CloudSyncService(o);
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  const std::string_view rest = bytes.substr(1);
  if ((bytes[0] & 3) == 2) {
    auto block = core::json::try_parse(rest);
    if (!block) return 0;
    try {
      const durer_v2::MqttConfig c = durer_v2::config_from_block(*block);
      if (c.port == 0 || c.keepalive == 0) std::abort();  // empty values take the defaults
    } catch (const std::invalid_argument&) {
    }
    return 0;
  }
  if (bytes[0] & 1) {
    core::http::Response r;
    r.status_code = 200;
    r.content = std::string(rest);
    service->_process_response(r);  // never throws
    return 0;
  }
  auto stored = core::json::try_parse(rest);
  if (!stored) return 0;
  try {
    const std::int64_t v = durer_v2::boot_counter_value(*stored);
    // A bare float keeps its integer part exactly.
    if (stored->is_number_float() && static_cast<double>(v) != std::trunc(stored->get<double>())) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
