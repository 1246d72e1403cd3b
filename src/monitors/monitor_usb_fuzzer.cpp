// libFuzzer target: any bytes with any declared size as a device-change
// record go through interpret_lparam and the earlier monitor's window
// procedure: the result is a record or an empty one, nothing is read past
// the record's end, and nothing escapes the procedure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "monitors/monitor_usb.h"
#include "platform/device_change_fake.h"
#include "platform/pnp_devices_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  if (size < 2) return 0;
  const bool null_lparam = data[0] & 1;
  const std::uintptr_t wparam = (data[0] & 2) ? monitors::DBT_DEVICEARRIVAL : monitors::DBT_DEVICEREMOVECOMPLETE;
  // The record as the layer hands it over: an exact-size copy and its length.
  const std::vector<std::uint8_t> record(data + 1, data + size);
  const platform::device_change::LParam lp =
      null_lparam ? platform::device_change::LParam{} : platform::device_change::LParam{record.data(), record.size()};
  const auto rec = monitors::interpret_lparam(lp);
  if (!rec.is_object() || (null_lparam && !rec.empty())) std::abort();
  static platform::device_change::FakeDeviceChange layer;
  static platform::pnp::FakePnpDevices pnp;
  static monitors::UsbMonitor monitor({}, {&layer, &pnp, nullptr});
  try {
    if (monitor.wnd_proc(1, monitors::WM_DEVICECHANGE, wparam, lp) != 0) std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}
