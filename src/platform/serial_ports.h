// Serial ports of USB devices with a given vendor and product id: the ttys
// under /sys/class/tty whose USB device carries that idVendor/idProduct
// (hex digits, case ignored), in name order, each named by its device node
// ("/dev/ttyACM0"). Windows has COM port names here; Linux has none.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

// The port list could not be read.
class SerialPortsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SerialPort {
  std::string device_id;  // "/dev/ttyACM0"
  bool operator==(const SerialPort&) const = default;
};

class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // Matching ports in name order; SerialPortsError when the list cannot be read.
  virtual std::vector<SerialPort> query(std::string_view vid, std::string_view pid) const = 0;
};

// The ports of the running system (sysfs under `sys_root`).
std::shared_ptr<SerialPorts> sysfs_serial_ports(std::filesystem::path sys_root = "/sys");

// The process's serial-port scan (sysfs unless a test executable put another
// in place before the supervisor started; see process_layers.h).
std::shared_ptr<SerialPorts> process_serial_ports();

}  // namespace talvenor::platform
