/*
 * Checks that a command published exactly one acknowledgement by counting the fake client's
 * diagnostics before and after the dispatcher handles it.
 */
#include "events/remote_commands_fake.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::events::testing {

Json ack_of(EventProcessor& hub, FakeMqttClient& client, const Json& command) {
  // Counting from here lets one client serve many commands in a test.
  const std::size_t before = client.diagnostics_count();
  hub._handle_mqtt_command(command);
  const std::vector<Json> acks = client.diagnostics();
  // The message quotes at most 300 bytes of the command; the replace handler keeps invalid UTF-8
  // from making dump throw instead.
  if (acks.size() != before + 1)
    throw std::logic_error(std::to_string(acks.size() - before) + " acknowledgements for " +
                           command.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 300));
  return acks.back();
}

}  // namespace talvenor::events::testing
