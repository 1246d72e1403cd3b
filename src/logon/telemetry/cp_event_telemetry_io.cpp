// The telemetry's ties to the rest of the agent: its log, the cloud-sync gate, the
// console session and the MQTT connection.
#include "cloud/mqtt/mqtt_client.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "machine/console_session.h"
#include "settings/qdm_gate.h"

namespace talvenor::logon {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.cp_bridge_server");
  return logger;
}
}  // namespace

std::optional<Json> _read_console_session() {
  auto st = machine::console_state();
  if (!st) return std::nullopt;
  return st->to_json();
}

namespace detail {

// Messages arrive formatted: without arguments the text is taken as it stands.
void cp_log(int level, const std::string& message) { log().log(level, message); }

void cp_log_exception(int level, const std::string& message) { log().log_exception(level, message); }

bool gate_allowed() { return settings::allowed(); }

LivePublish publish_live(const std::shared_ptr<cloud::DurerMqtt>& conn, const Json& frame) {
  std::shared_ptr<cloud::mqtt::Client> client = conn ? conn->live_client() : nullptr;
  cloud::BrokerConfigPtr cfg = conn ? conn->current_config() : nullptr;
  if (!client || !cfg || !conn->connected()) return LivePublish::Down;
  const auto topic = conn->_topics(*cfg).get("cp");
  if (!topic || topic->empty()) return LivePublish::NoTopic;
  client->publish(*topic, core::pytext::dumps_compact(frame), 0, false);
  return LivePublish::Published;
}

}  // namespace detail
}  // namespace talvenor::logon
