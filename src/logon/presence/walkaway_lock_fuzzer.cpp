// Fuzz target: any bytes as a HID path, through the instance-id rule and the
// serial lookup over a scripted tree and ancestor list. The answer is either
// none or 12 upper-case hex digits, and nothing escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logon/presence/walkaway_lock.h"
#include "platform/device_tree_fake.h"

namespace wl = talvenor::logon::walkaway_lock;

// The fuzz target links the module without the log facility.
void wl::detail::log_walk_failed(std::string_view) {}

namespace {

bool is_serial(const std::string& s) {
  if (s.size() != wl::SERIAL_DIGITS) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

talvenor::platform::FakeDeviceTree& tree() {
  static talvenor::platform::FakeDeviceTree* t = [] {
    auto* f = new talvenor::platform::FakeDeviceTree;  // lives for the whole run
    f->map_path("/dev/hidraw3", "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0001");
    f->map_path("/dev/hidraw4", "HID\\VID_046D&PID_C52B&MI_00\\0003:046D:C52B.0003");
    return f;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const auto id = wl::hid_path_to_instance_id(std::string_view(path), tree());
  if (id && id->empty()) std::abort();

  // Ancestors: the interface, a composite node whose tail comes from the
  // input (so the serial match sees arbitrary text), the id itself.
  const std::string tail = path.substr(path.size() > 13 ? path.size() - 13 : 0,
                                       size > 0 ? 1 + data[0] % 13 : 0);
  const int mode = size > 1 ? data[1] % 4 : 0;
  const wl::Ancestors ancestors = [&](std::string_view seen) -> std::vector<std::string> {
    if (mode == 3) throw std::runtime_error("walk failed");
    std::vector<std::string> up{"USB\\VID_1915&PID_520B&MI_00\\" + tail,
                                "USB\\VID_1915&PID_520B\\" + tail, std::string(seen)};
    if (mode == 1) up.erase(up.begin());
    if (mode == 2) up.clear();
    return up;
  };
  const auto serial = wl::usb_serial_for_device_path(std::string_view(path), tree(), ancestors);
  if (serial && !is_serial(*serial)) std::abort();
  if (const auto direct = wl::composite_serial(path); direct && !is_serial(*direct)) std::abort();
  return 0;
}
