// Windows' Plug and Play view of USB devices, served from the device tree:
// the USB-class device query (what PowerShell's Get-PnpDevice -Class USB |
// ConvertTo-Json prints) and the "SYSTEM\CurrentControlSet\Enum\USB" keys.
//
// Linux: every present device node (root hubs included) in tree order.
// FriendlyName and Description are the product string, Manufacturer the
// manufacturer string, Status "OK", Class "USB". Enum keys are
// "VID_xxxx&PID_xxxx", their instance keys named by the instance part; a
// device with more than one interface has Class "USB" and DeviceDesc
// "USB Composite Device", any other its node's class and description.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_tree.h"

namespace talvenor::platform::pnp {

inline constexpr std::string_view ENUM_USB_KEY = "SYSTEM\\CurrentControlSet\\Enum\\USB";
// Windows codes the Enum reads fail with.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;

// A failed registry read: the Windows code and its text.
class PnpError : public std::runtime_error {
 public:
  PnpError(std::uint32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// "[WinError 2] The system cannot find the file specified" for a code.
std::string win_error_text(std::uint32_t code);

struct QueryOutput {
  int exit_code = 0;
  std::string output;  // "" when no device matched
  bool operator==(const QueryOutput&) const = default;
};

class PnpDevices {
 public:
  virtual ~PnpDevices() = default;
  // The USB-class query: one device prints a bare object, none prints nothing.
  virtual QueryOutput usb_class_query() = 0;
  // The sub-key names of ENUM_USB_KEY; PnpError when the key cannot be read.
  virtual std::vector<std::string> usb_keys() = 0;
  // The instance key names of one VID/PID key; PnpError when it cannot be read.
  virtual std::vector<std::string> instance_keys(const std::string& vid_pid_key) = 0;
  // A value's data; none when the value does not exist; PnpError for other failures.
  virtual std::optional<std::string> value(const std::string& vid_pid_key, const std::string& instance_key,
                                           const std::string& value_name) = 0;
};

// Over a device tree (the sysfs tree when none is given).
std::unique_ptr<PnpDevices> tree_pnp_devices(DeviceTree* tree = nullptr);

// One record of the USB-class query.
struct PnpRecord {
  std::string instance_id;
  std::string friendly_name;
  std::string description;
  std::string manufacturer;
  std::string status = "OK";
  std::string pnp_class = "USB";
};
// The query's output text for the records (PowerShell 5 layout).
std::string convert_to_json(const std::vector<PnpRecord>& records);

}  // namespace talvenor::platform::pnp
