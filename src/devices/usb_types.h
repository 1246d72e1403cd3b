// The USB view of the maker's devices: device, connection and interface
// kinds, the maker's vendor and product ids, and the records the device-tree
// enumeration builds and the device registry keeps. Pure data: no I/O, no
// lock; a component that shares records between threads guards them itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace talvenor::devices::usb {

enum class DeviceType { BADGE = 1, BRIDGE = 2, BADGE_VIA_BRIDGE = 3, UNKNOWN = 4 };
enum class ConnectionType { DIRECT_USB = 1, BLE_BRIDGE = 2, UNKNOWN = 3 };
enum class InterfaceRole { FIDO_HID = 1, CCID = 2, KEYBOARD_HID = 3, DEBUG_HID = 4, CDC_ACM = 5, MSC = 6, UNKNOWN = 7 };

// Member names ("BADGE_VIA_BRIDGE").
std::string_view name(DeviceType t) noexcept;
std::string_view name(ConnectionType t) noexcept;
std::string_view name(InterfaceRole r) noexcept;

inline constexpr std::uint16_t NORDIC_VID = 0x1915;
// Product id to a descriptive text; only the keys take part in decisions.
const std::map<std::uint16_t, std::string>& KNOWN_PIDS();

// The maker's vendor with one of the known products.
bool is_talvenor_vid_pid(int vid, int pid) noexcept;

struct UsbInterface {
  std::string device_instance_id;
  int interface_number = 0;
  InterfaceRole role = InterfaceRole::UNKNOWN;
  std::string name;
  std::string pnp_class;
  std::string service;
  std::optional<std::string> hid_path;
  std::vector<std::string> hid_children;
  std::optional<std::string> scard_reader_name;

  bool is_fido() const noexcept { return role == InterfaceRole::FIDO_HID; }
  bool is_ccid() const noexcept { return role == InterfaceRole::CCID; }
  bool operator==(const UsbInterface&) const = default;
};

// One endpoint of a configuration descriptor:
// (interface number, address, "IN"/"OUT", transfer type, max packet size, interval).
struct UsbEndpoint {
  int interface_number = 0;
  int address = 0;
  std::string direction;
  std::string transfer_type;
  int max_packet_size = 0;
  int interval = 0;
  bool operator==(const UsbEndpoint&) const = default;
};

// What the hub reports about a device: negotiated speed, bcdDevice and the
// endpoints of its first configuration.
struct UsbDescriptorInfo {
  std::string speed = "Unknown";
  int speed_mbps = 0;
  std::uint16_t bcd_device = 0;
  std::vector<UsbEndpoint> endpoints;

  // The interval of the first endpoint of `interface_num` with `direction`
  // (compared exactly); none when there is no such endpoint.
  std::optional<int> get_binterval(int interface_num = 0, std::string_view direction = "IN") const;
  bool operator==(const UsbDescriptorInfo&) const = default;
};

struct TalvenorDevice {
  int vid = 0;
  int pid = 0;
  std::string serial;
  DeviceType device_type = DeviceType::UNKNOWN;
  ConnectionType connection_type = ConnectionType::UNKNOWN;
  std::string composite_device_id;
  std::vector<UsbInterface> interfaces;
  std::optional<std::string> fw_version;
  std::optional<std::string> hw_version;
  std::optional<std::string> device_id;
  std::optional<std::string> usb_speed;
  std::optional<int> usb_speed_mbps;
  std::optional<std::string> bridge_serial;
  std::vector<std::string> badges_via_ble;
  // Attached by the enumeration; no part of equality or the text form.
  std::optional<UsbDescriptorInfo> _usb_descriptors;

  // The first interface with the role, as held in `interfaces`; nullptr when none.
  UsbInterface* fido_interface() noexcept { return first_with(InterfaceRole::FIDO_HID); }
  const UsbInterface* fido_interface() const noexcept { return first_with(InterfaceRole::FIDO_HID); }
  UsbInterface* ccid_interface() noexcept { return first_with(InterfaceRole::CCID); }
  const UsbInterface* ccid_interface() const noexcept { return first_with(InterfaceRole::CCID); }
  UsbInterface* keyboard_interface() noexcept { return first_with(InterfaceRole::KEYBOARD_HID); }
  const UsbInterface* keyboard_interface() const noexcept { return first_with(InterfaceRole::KEYBOARD_HID); }

  // "Badge Via Bridge (A1B2) v2.0".
  std::string display_name() const;
  // "TalvenorDevice(BADGE, serial='A1B2', interfaces=[FIDO_HID, CCID])".
  std::string repr() const;

  bool operator==(const TalvenorDevice& o) const;

 private:
  UsbInterface* first_with(InterfaceRole r) noexcept;
  const UsbInterface* first_with(InterfaceRole r) const noexcept;
};

}  // namespace talvenor::devices::usb
