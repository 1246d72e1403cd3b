// libFuzzer target: any text through the identifier search and the
// direct-USB rules (over an empty device tree), and any bytes through the
// classification of a byte-string vendor answer. None of them throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/protocol/factory_commands.h"
#include "platform/device_tree_fake.h"
#include "platform/std_streams.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

int setup() {
  platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
  platform::set_std_stream(platform::StdStreamName::Stderr, nullptr);
  factory_commands::set_device_tree_for_testing([] {
    auto tree = std::make_unique<platform::FakeDeviceTree>();
    tree->add(platform::DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520F\\C0FFEE000001");
    return tree;
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int once = setup();
  (void)once;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte splits the rest into a device id and a path.
  const std::size_t cut = size ? std::min<std::size_t>(data[0], size - 1) : 0;
  const std::string rest(size ? input.substr(1) : input);
  const std::string id = rest.substr(0, std::min(cut, rest.size()));
  const std::string path = rest.substr(std::min(cut, rest.size()));
  (void)is_direct_usb_connection(id, path);
  (void)is_direct_usb_connection(std::nullopt, path);
  const auto found = _extract_device_id_from_raw(core::cbor::Value::bytes(std::string(input)));
  if (found && found->size() != 12) std::abort();
  (void)_extract_device_id_from_raw(core::cbor::Value::text(platform::escape_invalid_utf8(input)));
  const auto [shape, value] = classify_info_bytes(input);
  if ((shape == InfoBytesShape::decoded) != value.has_value()) std::abort();
  return 0;
}
