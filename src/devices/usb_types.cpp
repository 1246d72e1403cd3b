#include "devices/usb_types.h"

#include "core/pytext.h"

namespace talvenor::devices::usb {

std::string_view name(DeviceType t) noexcept {
  switch (t) {
    case DeviceType::BADGE: return "BADGE";
    case DeviceType::BRIDGE: return "BRIDGE";
    case DeviceType::BADGE_VIA_BRIDGE: return "BADGE_VIA_BRIDGE";
    case DeviceType::UNKNOWN: break;
  }
  return "UNKNOWN";
}

std::string_view name(ConnectionType t) noexcept {
  switch (t) {
    case ConnectionType::DIRECT_USB: return "DIRECT_USB";
    case ConnectionType::BLE_BRIDGE: return "BLE_BRIDGE";
    case ConnectionType::UNKNOWN: break;
  }
  return "UNKNOWN";
}

std::string_view name(InterfaceRole r) noexcept {
  switch (r) {
    case InterfaceRole::FIDO_HID: return "FIDO_HID";
    case InterfaceRole::CCID: return "CCID";
    case InterfaceRole::KEYBOARD_HID: return "KEYBOARD_HID";
    case InterfaceRole::DEBUG_HID: return "DEBUG_HID";
    case InterfaceRole::CDC_ACM: return "CDC_ACM";
    case InterfaceRole::MSC: return "MSC";
    case InterfaceRole::UNKNOWN: break;
  }
  return "UNKNOWN";
}

const std::map<std::uint16_t, std::string>& KNOWN_PIDS() {
  static const std::map<std::uint16_t, std::string> pids{{0x520B, "Cofferon (composite)"},
                                                        {0x520F, "Cofferon (bootloader)"}};
  return pids;
}

bool is_talvenor_vid_pid(int vid, int pid) noexcept {
  if (vid != NORDIC_VID) return false;
  return pid >= 0 && pid <= 0xFFFF && KNOWN_PIDS().count(static_cast<std::uint16_t>(pid)) != 0;
}

std::optional<int> UsbDescriptorInfo::get_binterval(int interface_num, std::string_view direction) const {
  for (const auto& e : endpoints) {
    if (e.interface_number == interface_num && e.direction == direction) return e.interval;
  }
  return std::nullopt;
}

UsbInterface* TalvenorDevice::first_with(InterfaceRole r) noexcept {
  for (auto& i : interfaces) {
    if (i.role == r) return &i;
  }
  return nullptr;
}

const UsbInterface* TalvenorDevice::first_with(InterfaceRole r) const noexcept {
  for (const auto& i : interfaces) {
    if (i.role == r) return &i;
  }
  return nullptr;
}

std::string TalvenorDevice::display_name() const {
  std::string type(name(device_type));
  bool word_start = true;
  for (char& c : type) {
    if (c == '_') {
      c = ' ';
      word_start = true;
    } else {
      if (!word_start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      word_start = false;
    }
  }
  std::string out = type + " (" + serial + ")";
  if (fw_version && !fw_version->empty()) out += " v" + *fw_version;
  return out;
}

std::string TalvenorDevice::repr() const {
  std::string roles;
  for (const auto& i : interfaces) {
    if (!roles.empty()) roles += ", ";
    roles += name(i.role);
  }
  return "TalvenorDevice(" + std::string(name(device_type)) + ", serial=" + core::pytext::repr_str(serial) +
         ", interfaces=[" + roles + "])";
}

bool TalvenorDevice::operator==(const TalvenorDevice& o) const {
  return std::tie(vid, pid, serial, device_type, connection_type, composite_device_id, interfaces, fw_version,
                  hw_version, device_id, usb_speed, usb_speed_mbps, bridge_serial, badges_via_ble) ==
         std::tie(o.vid, o.pid, o.serial, o.device_type, o.connection_type, o.composite_device_id, o.interfaces,
                  o.fw_version, o.hw_version, o.device_id, o.usb_speed, o.usb_speed_mbps, o.bridge_serial,
                  o.badges_via_ble);
}

}  // namespace talvenor::devices::usb
