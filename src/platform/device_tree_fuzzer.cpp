// Sysfs attribute texts (NUL-separated: name, idVendor, idProduct, bcdDevice,
// serial, bInterfaceNumber, interface name, HID name) to node ids; the whole
// input as a HID report descriptor to HID-class ids.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_tree.h"

using namespace talvenor::platform;

namespace {

void check(bool ok) {
  // abort makes libFuzzer report the input as a crash, and unlike assert it still works when
  // NDEBUG is set.
  if (!ok) std::abort();
}

bool printable(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The whole input as a report descriptor: class ids end with HID_DEVICE.
  const auto class_ids = hid_class_ids({data, size});
  check(!class_ids.empty() && class_ids.back() == "HID_DEVICE");
  // 14 characters for "HID_DEVICE_UP:", 4 page digits, 3 for "_U:" and 4 usage digits make 25.
  for (std::size_t i = 0; i + 1 < class_ids.size(); ++i) check(class_ids[i].size() == 25);
  std::vector<std::string> f;
  std::size_t start = 0;
  // Text after the eighth NUL is ignored. The first pass stores a field even for empty input, so
  // f[0] exists.
  while (f.size() < 8) {
    const auto nul = in.find('\0', start);
    f.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  auto field = [&](std::size_t i) -> std::optional<std::string> {
    if (i < f.size()) return f[i];
    return std::nullopt;
  };

  const std::string gen = generated_instance_part(f[0]);
  check(printable(gen) && gen.find('\\') == std::string::npos);

  const auto ids = usb_device_ids({f[0], field(1), field(2), field(3), field(4)});
  if (!ids) return 0;
  check(ids->instance_id.starts_with("USB\\VID_"));
  // Cutting at the last backslash yields the whole instance part, because neither a usable serial
  // nor a generated part may contain one.
  const std::string part = ids->instance_id.substr(ids->instance_id.rfind('\\') + 1);
  // "USB\VID_1915&PID_520B\" has 22 characters, the last backslash included.
  check(ids->instance_id.size() == 22 + part.size());
  check(printable(part) && part.find(',') == std::string::npos);
  check(part == (field(4) && usable_serial(*field(4)) ? *field(4) : gen));
  // The 21 characters before that backslash plus 9 for "&REV_0100" make 30.
  check(ids->hardware_ids.size() == 2 && ids->hardware_ids[0].size() == 30);
  check(same_id(ids->instance_id, ids->instance_id));

  // An interface needs its number and its name, fields 5 and 6; a missing HID name is tried as
  // empty text below.
  if (f.size() < 7) return 0;
  const auto mi = interface_ids(*ids, f[5], f[6]);
  if (!mi) return 0;
  // "&MI_" must follow the product id directly, at offset 21; "HID" is as long as "USB", so the
  // offset holds for HID nodes too.
  check(mi->instance_id.find("&MI_") == 21);
  const auto hid = hid_ids(*mi, f.size() > 7 ? f[7] : std::string());
  check(hid.instance_id.starts_with("HID\\VID_") && hid.instance_id.find("&MI_") == 21);
  return 0;
}
