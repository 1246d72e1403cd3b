// Test help for console commands: runs one command through the dispatcher
// and returns the one acknowledgement it published; std::logic_error when it
// published none or more than one.
#pragma once

#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events::testing {

Json ack_of(EventProcessor& hub, FakeMqttClient& client, const Json& command);

}  // namespace talvenor::events::testing
