// The second host's device services wired into the program: the facade
// entries they reach (bridge settings over their dict maps, the session
// queries, the bridge update monitor handle) and their rows of the
// registration table.
#pragma once

#include "devices/manager/device_protocol.h"

namespace talvenor::durer_v2 {

// `base` with the bridge settings, session and bridge update monitor entries filled.
devices::DeviceProtocol with_device_service_providers(devices::DeviceProtocol base);

// Fills the rows "bridge_settings", "firmware_updater", "user_monitor",
// "named_pipe", "ble_monitor" and "qcm_durer" (the agent linked into the program).
void install_device_service_factories();

}  // namespace talvenor::durer_v2
