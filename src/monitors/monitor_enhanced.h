// The enhanced device monitor's module layer: the coloured event log and the
// functions that turn a device name into the identifiers the monitor keys its
// tables by (serial, vendor/product pair, instance field) and decide how the
// device is attached (direct USB or through a bridge).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logging.h"
#include "monitors/colored_logger.h"
#include "platform/device_change.h"
#include "platform/pnp_devices.h"

namespace talvenor::monitors::monitor_enhanced {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_enhanced";
// Vendor of the maker's USB devices, as it appears in Enum key names.
inline constexpr std::string_view MAKER_VID_KEY = "VID_1915";

// The module logger "talvenor_durer.monitor_enhanced".
core::logging::Logger& module_logger();

// Colour only on a terminal whose TERM is set and not "dumb".
bool COLOR_AVAILABLE();

// The monitor's event log. Every line goes to the logger at the operation's
// level and to standard output.
class ColoredLogger {
 public:
  ColoredLogger(core::logging::Logger& logger_instance, bool verbose = false,
                std::optional<bool> color_available = std::nullopt,
                const core::Clock& clock = core::system_clock());

  std::string _get_timestamp() const { return writer_.timestamp(); }
  void _log_colored(std::string_view level, std::string_view message, std::string_view color = {},
                    std::string_view prefix = {}) {
    writer_.write(level, message, color, prefix);
  }

  std::string usb_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void device_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt,
                    bool success = true);
  void correlation_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void registry_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void error_event(std::string_view message, const std::exception* exception = nullptr,
                   std::optional<std::string_view> event_id = std::nullopt);
  void debug_event(std::string_view message, std::optional<std::string_view> event_id = std::nullopt);
  void state_change(std::string_view message, std::optional<std::string_view> device_id = std::nullopt);

  bool verbose() const { return writer_.verbose(); }
  std::uint64_t event_counter() const { return writer_.event_counter(); }

 private:
  colored_logger::LineWriter writer_;
};

// Composite USB devices of the maker found under the Enum USB key, keyed by
// the trailing hex run of the instance key name; values are
// "USB\<vid/pid key>\<instance key>". Never throws: failures are logged and
// the map built so far is returned.
std::map<std::string, std::string> get_composite_devices_by_serial(platform::pnp::PnpDevices& pnp);

// The three name parsers (case-insensitive, leftmost match, linear time).
std::optional<std::pair<std::string, std::string>> extract_vid_pid(std::string_view device_path);
std::optional<std::string> extract_serial_from_path(std::string_view device_path);
std::optional<std::string> extract_instance_id(std::string_view device_path);

// The six-key instance record of one device name: device_path, serial,
// vid_pid, instance_id, usb_instance_path, connection_type. The Enum keys
// are read only when a serial was parsed.
Json get_usb_instance_path_from_event(std::string_view device_name, platform::pnp::PnpDevices& pnp);

// The decoded broadcast record extended with the instance record of its
// non-empty `name` and `event_timestamp` (wall seconds, read after the lookup).
Json enhanced_interpret_lparam(platform::device_change::LParam lparam, platform::pnp::PnpDevices& pnp,
                               const core::Clock& clock = core::system_clock());

}  // namespace talvenor::monitors::monitor_enhanced
