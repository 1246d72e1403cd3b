// libFuzzer target: any text as a device-interface link goes through the
// vendor test and the id conversion without crashing, and the conversion
// never grows the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devices/manager/usb_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvenor::devices::usb::UsbMonitor;
  const std::string link(reinterpret_cast<const char*>(data), size);
  (void)UsbMonitor::_is_talvenor_symlink(link);
  const std::string id = UsbMonitor::_symlink_to_device_id(link);
  if (id.size() > link.size() || id.find('#') != std::string::npos) std::abort();
  return 0;
}
