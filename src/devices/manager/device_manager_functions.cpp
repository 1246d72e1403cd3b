// Module-level helpers of the device manager.
#include <exception>

#include "devices/protocol/commands.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/factory_commands.h"
#include "devices/upkeep/fw_push.h"

namespace talvenor::devices {

bool _is_bridge_hw_version(const std::optional<core::cbor::Value>& hw) noexcept {
  if (!hw || !hw->is_integer()) return false;  // a boolean is not an integer here
  const auto v = hw->as_int64();               // past 64 bits: not an integer
  return v && *v >= _BRIDGE_HW_MIN && *v < _BRIDGE_HW_MAX;
}

std::optional<std::int64_t> _fw_state_from_status(std::string_view answer) noexcept {
  if (answer.size() < 2) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<unsigned char>(answer[1]));
}

std::optional<std::int64_t> _query_fw_update_state(CofferonDevice* kv_device) {
  if (!kv_device || !kv_device->shared_device()) return std::nullopt;
  return _query_fw_update_state(kv_device->device());
}

std::optional<std::int64_t> _query_fw_update_state(CtapDevice& device) {
  try {
    const std::string answer = send_fw(device, commands::FwUpdateSubCommand::STATUS, {}, FW_STATUS_TIMEOUT_SEC);
    return _fw_state_from_status(answer);
  } catch (const std::exception&) {
    device_manager_log().log_exception(core::logging::DEBUG, device_manager_events::FW_STATUS_QUERY_FAILED);
    return std::nullopt;
  }
}

void _close_quiet(const std::shared_ptr<DebugHidDevice>& hid_device) noexcept {
  if (!hid_device) return;
  try {
    hid_device->close();
  } catch (...) {
    try {
      device_manager_log().log_exception(core::logging::DEBUG, device_manager_events::HID_CLOSE_FAILED);
    } catch (...) {
    }
  }
}

}  // namespace talvenor::devices
