// The device half of factory_commands: CofferonDevice, its connection
// information and the direct-USB rules.
#include <re2/re2.h>

#include <stdexcept>

#include "core/pytext.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/factory_commands.h"
#include "platform/std_streams.h"

namespace talvenor::devices {

namespace {

using core::cbor::Value;

// Fixed patterns, compiled once, all case-insensitive.
struct Patterns {
  RE2 all_hex{"(?i)^[0-9A-F]+$"};
  RE2 vid_pid{"(?i)VID_[0-9A-F]+&PID_[0-9A-F]+[#\\\\]([0-9A-F]+)"};
  RE2 hash_instance{"(?i)#([0-9a-f&]+)#"};
  RE2 backslash_instance{"(?i)\\\\([0-9a-f&]+)\\\\"};
  RE2 backslash_serial12{"(?i)\\\\([0-9A-F]{12})\\\\"};
  RE2 hash_serial12{"(?i)#([0-9A-F]{12})#"};
  RE2 hex12{"(?i)([0-9A-F]{12})"};
  RE2 trailing_serial{"(?i)\\\\([0-9A-F]+)$"};
  RE2 vendor{"(?i)VID_1915"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::optional<std::string> search(const RE2& pattern, std::string_view text) {
  std::string group;
  if (RE2::PartialMatch(text, pattern, &group)) return group;
  return std::nullopt;
}

// The 12-digit serial inside a HID path: between backslashes, else between '#'.
std::optional<std::string> serial_in_path(std::string_view path) {
  if (auto s = search(patterns().backslash_serial12, path)) return s;
  return search(patterns().hash_serial12, path);
}

std::string bool_text(std::optional<bool> b) {
  if (!b) return "None";
  return *b ? "True" : "False";
}

// A value's text form: bytes decoded leniently, text as is, anything else displayed.
std::string text_form(const Value& v) {
  if (const std::string* b = v.as_bytes()) return vendor_detail::utf8_ignore(*b);
  if (const std::string* t = v.as_text()) return *t;
  return vendor_detail::display(v);
}

// A key holding a truthy value, as text.
std::optional<std::string> truthy_text(const Value& map, std::int64_t key) {
  const Value* v = map.find(key);
  if (!v || !vendor_detail::truthy(*v)) return std::nullopt;
  return text_form(*v);
}

}  // namespace

namespace vendor_detail {

std::string utf8_ignore(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    const auto lead = static_cast<unsigned char>(rest[0]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len && len <= rest.size() && platform::is_valid_utf8(rest.substr(0, len))) {
      out.append(rest.substr(0, len));
      i += len;
    } else {
      ++i;  // dropped
    }
  }
  return out;
}

bool truthy(const Value& v) noexcept {
  using core::cbor::Type;
  switch (v.type()) {
    case Type::Unsigned: return v.integer_argument() != std::uint64_t{0};
    case Type::Negative: return true;
    case Type::Bytes: return !v.as_bytes()->empty();
    case Type::Text: return !v.as_text()->empty();
    case Type::Array: return !v.as_array()->empty();
    case Type::Map: return !v.as_map()->empty();
    case Type::Bool: return *v.as_bool();
    case Type::Null:
    case Type::Undefined: return false;
    case Type::Float: return *v.as_double() != 0.0;
    default: return true;
  }
}

bool equals_one(const Value& v) noexcept {
  using core::cbor::Type;
  switch (v.type()) {
    case Type::Unsigned: return v.integer_argument() == std::uint64_t{1};
    case Type::Bool: return *v.as_bool();
    case Type::Float: return *v.as_double() == 1.0;
    default: return false;
  }
}

std::string display(const Value& v) {
  using core::cbor::Type;
  switch (v.type()) {
    case Type::Bytes: return core::pytext::repr_bytes(*v.as_bytes());
    case Type::Text: return core::pytext::repr_str(*v.as_text());
    case Type::Bool: return *v.as_bool() ? "True" : "False";
    case Type::Null:
    case Type::Undefined: return "None";
    case Type::Float: return core::pytext::repr_float(*v.as_double());
    case Type::Array: {
      std::string out = "[";
      const auto& items = *v.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += display(items[i]);
      }
      return out + "]";
    }
    case Type::Map: {
      std::string out = "{";
      const auto& entries = *v.as_map();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += display(entries[i].first) + ": " + display(entries[i].second);
      }
      return out + "}";
    }
    default: return core::cbor::diagnostic(v);
  }
}

}  // namespace vendor_detail

std::string_view connection_type_value(ConnectionType type) noexcept {
  switch (type) {
    case ConnectionType::USB: return "USB";
    case ConnectionType::BLE_BRIDGE: return "BLE_BRIDGE";
    case ConnectionType::UNKNOWN: break;
  }
  return "UNKNOWN";
}

std::map<std::string, std::string> composite_by_serial() {
  const auto tree = factory_commands::make_device_tree();
  if (!tree->listable()) throw std::runtime_error("the USB device tree cannot be listed");
  std::map<std::string, std::string> out;
  for (const platform::DeviceNode& node : tree->nodes()) {
    if (node.kind != platform::DeviceNodeKind::usb_device) continue;
    if (!RE2::PartialMatch(node.instance_id, patterns().vendor)) continue;
    if (auto serial = search(patterns().trailing_serial, node.instance_id)) out[*serial] = node.instance_id;
  }
  return out;
}

bool is_direct_usb_connection(const std::optional<std::string>& device_id,
                              const std::optional<std::string>& device_path) {
  try {
    if (!device_path) throw std::invalid_argument("expected string or bytes-like object");
    const std::string& path = *device_path;
    if (!path.empty() && RE2::FullMatch(path, patterns().all_hex)) return device_id && *device_id == path;
    if (!device_id) throw std::invalid_argument("'in <string>' requires string as left operand, not NoneType");
    const std::string& id = *device_id;
    if (path.find(id) != std::string::npos) return true;
    if (auto serial = search(patterns().vid_pid, path)) return id == *serial;
    const std::string lower = core::pytext::lower(path);
    if (lower.find("hid#") == std::string::npos && lower.find("hid\\") == std::string::npos) return false;
    auto instance = search(patterns().hash_instance, path);
    if (!instance) instance = search(patterns().backslash_instance, path);
    if (instance && instance->find(id) != std::string::npos) return true;
    try {
      const auto composites = composite_by_serial();
      if (composites.count(id)) return true;
      if (auto serial = serial_in_path(path); serial && composites.count(*serial)) return true;
    } catch (const std::exception& e) {
      platform::print_stdout(std::string("Error finding USB Composite Devices: ") + e.what());
    }
    return false;
  } catch (const std::exception& e) {
    platform::print_stdout(std::string("Error checking device path patterns: ") + e.what());
    return false;
  }
}

std::optional<std::string> _extract_device_id_from_raw(const std::optional<Value>& raw_data) {
  try {
    if (!raw_data) return std::nullopt;
    const std::string text = raw_data->as_text() ? *raw_data->as_text() : vendor_detail::display(*raw_data);
    return search(patterns().hex12, text);
  } catch (const std::exception& e) {
    platform::print_stdout(std::string("Error extracting device ID: ") + e.what());
    return std::nullopt;
  }
}

std::pair<InfoBytesShape, std::optional<Value>> classify_info_bytes(std::string_view bytes) {
  const std::string_view body = !bytes.empty() && bytes[0] == '\0' ? bytes.substr(1) : bytes;
  try {
    return {InfoBytesShape::decoded, core::cbor::decode(body)};
  } catch (const core::cbor::DecodeError& e) {
    return {e.truncated() ? InfoBytesShape::truncated : InfoBytesShape::malformed, std::nullopt};
  }
}

// ---------------------------------------------------------------- CofferonDevice

CofferonDevice::CofferonDevice(std::shared_ptr<fido_hid_diag::CtapHidDevice> device)
    : device_(std::move(device)), ctap_(*device_, Ctap2Mode::checked) {}

std::optional<Value> CofferonDevice::exchange(std::string_view phase, std::uint8_t command, Value data) {
  factory_commands::_wait_gate(phase);
  return ctap_.send_cbor(command, data);
}

std::optional<Value> CofferonDevice::send_command(std::int64_t cmdtype) {
  return exchange("CofferonDevice.send_command", commands::value(commands::CTAP_FACTORY_SCREEN_SC1), Value(cmdtype));
}

std::optional<Value> CofferonDevice::enter_bootloader() {
  return exchange("CofferonDevice.enter_bootloader", commands::value(commands::CTAP_FACTORY_SCREEN_SC1),
                  Value(factory_commands::CTAP_SC1_ENTER_BOOTLOADER));
}

std::optional<Value> CofferonDevice::enter_deep_sleep() {
  return exchange("CofferonDevice.enter_deep_sleep", commands::value(commands::CTAP_FACTORY_SCREEN_SC1),
                  Value(factory_commands::CTAP_SC1_ENTER_DEEP_SLEEP));
}

std::optional<Value> CofferonDevice::get_ctap_info() {
  return exchange("CofferonDevice.get_ctap_info", commands::value(commands::CTAP_GET_TALVENOR_INFO), Value(0));
}

std::optional<Value> CofferonDevice::read_crash() {
  return exchange("CofferonDevice.read_crash", commands::value(commands::CTAP_CRASH_MANAGE),
                  Value(commands::value(commands::CTAP_CRASH_P1_READ)));
}

std::optional<Value> CofferonDevice::clear_crash() {
  return exchange("CofferonDevice.clear_crash", commands::value(commands::CTAP_CRASH_MANAGE),
                  Value(commands::value(commands::CTAP_CRASH_P1_CLEAR)));
}

ConnectionInfo CofferonDevice::get_connection_info() {
  const fido_hid::HidDescriptor& descriptor = device_->descriptor();
  try {
    const std::optional<Value> info = get_ctap_info();
    std::optional<Value> decoded;
    bool fallback = true;
    if (info && info->as_map()) {
      decoded = info;
      fallback = false;
    } else if (info && info->as_bytes()) {
      auto [shape, value] = classify_info_bytes(*info->as_bytes());
      if (shape == InfoBytesShape::truncated) {
        throw core::cbor::DecodeError("truncated CBOR input", 0, core::cbor::DecodeError::Kind::truncated);
      }
      if (shape == InfoBytesShape::decoded) {
        decoded = std::move(value);
        fallback = false;
      }
    }
    if (fallback) {
      if (auto id = _extract_device_id_from_raw(info)) {
        core::cbor::Map m;
        m.emplace_back(1, Value::bytes(*id));
        decoded = Value(std::move(m));
      } else {
        decoded.reset();
      }
    }
    // Keys are read from a map only; any other decoded value holds none.
    const Value none_map{core::cbor::Map{}};
    const Value& data = decoded && decoded->as_map() ? *decoded : none_map;

    ConnectionInfo out;
    out.ctap_device_id = truthy_text(data, 1);
    std::optional<std::string> descriptor_serial;
    if (descriptor.serial_number && !descriptor.serial_number->empty()) {
      descriptor_serial = vendor_detail::utf8_ignore(*descriptor.serial_number);
      if (descriptor_serial != out.ctap_device_id) {
        platform::print_stdout("Warning: Device ID from CTAP info (" + out.ctap_device_id.value_or("None") +
                               ") doesn't match descriptor serial (" + *descriptor_serial + ")");
      }
    }
    out.device_id = descriptor_serial && !descriptor_serial->empty() ? descriptor_serial : out.ctap_device_id;
    out.device_path = vendor_detail::utf8_ignore(descriptor.path);
    out.fw_version = truthy_text(data, 2);
    out.hw_version = truthy_text(data, 3);
    if (const Value* n = data.find(4)) out.hw_version_integer = *n;

    try {
      std::optional<std::string> serial = out.device_id && !out.device_id->empty()
                                              ? out.device_id
                                              : serial_in_path(out.device_path);
      if (serial && !serial->empty()) {
        const auto composites = composite_by_serial();
        if (auto it = composites.find(*serial); it != composites.end()) {
          out.parent_device = it->second;
          out.parent_serial = *serial;
        }
      }
    } catch (const std::exception& e) {
      out.parent_device.reset();
      out.parent_serial.reset();
      platform::print_stdout(std::string("Error finding parent USB device: ") + e.what());
    }

    if (out.parent_serial && !out.parent_serial->empty() && out.ctap_device_id && !out.ctap_device_id->empty()) {
      try {
        out.is_direct_usb = is_direct_usb_connection(out.ctap_device_id, out.parent_serial);
        platform::print_stdout("Connection type determination:");
        platform::print_stdout("  CTAP Device ID: " + *out.ctap_device_id);
        platform::print_stdout("  Parent Serial: " + *out.parent_serial);
        platform::print_stdout("  Match: " + bool_text(out.is_direct_usb));
      } catch (const std::exception& e) {
        platform::print_stdout(std::string("Error determining direct USB connection: ") + e.what());
        out.is_direct_usb = *out.ctap_device_id == *out.parent_serial;
        platform::print_stdout("Falling back to simple comparison: " + bool_text(out.is_direct_usb));
      }
    } else if (out.device_id && !out.device_id->empty()) {
      try {
        out.is_direct_usb = is_direct_usb_connection(out.device_id, out.device_path);
      } catch (const std::exception& e) {
        platform::print_stdout(std::string("Error determining direct USB connection: ") + e.what());
        out.is_direct_usb.reset();
      }
    }
    out.connection_type = !out.is_direct_usb ? ConnectionType::UNKNOWN
                          : *out.is_direct_usb ? ConnectionType::USB
                                               : ConnectionType::BLE_BRIDGE;
    return out;
  } catch (...) {
    vendor_detail::print_current_exception();
    ConnectionInfo failed;
    failed.device_path = descriptor.path.empty() ? std::string("Unknown") : descriptor.path;
    try {
      throw;
    } catch (const std::exception& e) {
      failed.error = e.what();
    } catch (...) {
      failed.error = "unknown error";
    }
    return failed;
  }
}

std::unique_ptr<CofferonDevice> CofferonDevice::Listing::next() {
  if (failed_) return nullptr;
  std::unique_ptr<fido_hid_diag::CtapHidDevice> opened;
  try {
    opened = devices_.next();
  } catch (...) {
    failed_ = true;
    throw;
  }
  if (!opened) return nullptr;
  std::shared_ptr<fido_hid_diag::CtapHidDevice> device(std::move(opened));
  if (on_open_ && !on_open_(device)) {
    failed_ = true;
    device->close();
    return nullptr;
  }
  try {
    return std::make_unique<CofferonDevice>(device);
  } catch (...) {
    failed_ = true;
    device->close();
    throw;
  }
}

CofferonDevice::Listing CofferonDevice::list_devices() {
  return Listing(fido_hid_diag::list_devices(factory_commands::hid_backend()));
}

}  // namespace talvenor::devices
