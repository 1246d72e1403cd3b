// Registry devices without a bus: a debug-interface device at any path (bytes
// outside ASCII included) over a report connection that reads nothing and
// runs a callback when it is closed. For tests of the registry and its users.
#pragma once

#include <functional>
#include <string>

#include "bridge/bridge_device_registry.h"

namespace talvenor::bridge {

RegistryDevice make_stub_registry_device(const std::string& path, std::function<void()> on_close = {});

}  // namespace talvenor::bridge
