// The maker's USB devices as the Windows device tree shows them.
//
//   for (auto& d : usb::enumerate_devices()) log(d.repr());
//   usb::print_tree();   // the same list as an indented tree on stdout
//
// Base layer: configuration-manager access (device ids, nodes, properties,
// device-interface lists) over one snapshot of platform::DeviceTree; the
// smart-card reader map (reader's device instance id to reader name); the hub
// query for speed, bcdDevice and endpoints through platform::usb_hub; and the
// interface classifier. Every configuration-manager failure is an empty
// answer, never raised or logged. Nothing is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices/usb_types.h"
#include "platform/device_tree.h"

namespace talvenor::platform::smartcard {
class SmartCardApi;
}
namespace talvenor::platform::usb_hub {
class UsbHubApi;
}

namespace talvenor::devices::usb {

inline constexpr std::string_view TREE_LOGGER = "talvenor.usb.tree";

struct _GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};
  bool operator==(const _GUID&) const = default;
};

struct _DEVPROPKEY {
  std::uint32_t fmtid_a = 0;
  std::uint16_t fmtid_b = 0;
  std::uint16_t fmtid_c = 0;
  std::array<std::uint8_t, 8> fmtid_d{};
  std::uint32_t pid = 0;
  bool operator==(const _DEVPROPKEY&) const = default;
};

inline constexpr std::uint32_t _CR_SUCCESS = 0;
inline constexpr std::uint32_t _CM_GETIDLIST_FILTER_ENUMERATOR = 1;
inline constexpr std::uint32_t _CM_DRP_DEVICEDESC = 1;
inline constexpr std::uint32_t _CM_DRP_SERVICE = 5;
inline constexpr std::uint32_t _CM_DRP_CLASS = 8;
inline constexpr std::uint32_t _IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = 0x220448;
inline constexpr std::uint32_t _IOCTL_USB_GET_DESCRIPTOR = 0x220410;
inline constexpr std::string_view _GUID_USB_HUB = platform::GUID_DEVINTERFACE_USB_HUB;
inline constexpr std::string_view _GUID_HID = platform::GUID_DEVINTERFACE_HID;
inline constexpr _DEVPROPKEY _PK_CONTAINER_ID{
    0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}, 2};
inline constexpr _DEVPROPKEY _PK_ADDRESS{
    0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}, 30};

// Buffer sizes of the configuration-manager and hub requests.
inline constexpr std::size_t _PROP_BUFFER_CHARS = 512;
inline constexpr std::size_t _DEVICE_ID_BUFFER_CHARS = 512;
inline constexpr std::size_t _CONNECTION_INFO_BUFFER = 512;
inline constexpr std::size_t _DESCRIPTOR_REQUEST_BUFFER = 4096;

struct SpeedEntry {
  std::string_view name;
  int mbps;
};
// _SPEED_NAMES: hub speed code to name and rounded Mbit/s; none for other codes.
std::optional<SpeedEntry> _speed_name(int code) noexcept;

// Malformed GUID text.
class GuidFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Braces stripped at both ends, five hyphen groups; GuidFormatError otherwise.
_GUID _parse_guid_str(std::string_view s);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string _guid_to_str(const _GUID& g);
// A returned UTF-16 string list: split at every NUL, empty pieces dropped,
// each piece as UTF-8.
std::vector<std::string> _split_string_list(std::u16string_view buffer);

using DevNode = std::uint32_t;

// The configuration manager over one snapshot of the device tree, taken on
// first use. Device nodes are process-wide handles keyed by the upper-case id.
class ConfigManager {
 public:
  explicit ConfigManager(platform::DeviceTree& tree) : tree_(tree) {}

  // "USB": present devices and interfaces; "HID": HID nodes; others: none.
  std::vector<std::string> _cm_get_id_list(std::string_view enumerator);
  // Only present nodes are found.
  std::optional<DevNode> _cm_locate(std::string_view device_id);
  // A device's hub (a first-level device's root hub); none for a root hub.
  std::optional<DevNode> _cm_parent(DevNode dn);
  std::optional<std::string> _cm_device_id(DevNode dn);
  // The text up to its first NUL; none for a value of 512 UTF-16 units or more.
  std::optional<std::string> _cm_get_prop_str(DevNode dn, std::uint32_t prop_id);
  std::optional<std::string> _cm_get_devprop_guid(DevNode dn, const _DEVPROPKEY& pk);
  std::optional<std::uint32_t> _cm_get_devprop_uint32(DevNode dn, const _DEVPROPKEY& pk);
  // GuidFormatError for malformed `guid_str` (passed on unchanged).
  std::vector<std::string> _cm_get_interfaces(std::string_view device_id, std::string_view guid_str);

 private:
  const std::vector<platform::DeviceNode>& snapshot();
  const platform::DeviceNode* find(std::string_view device_id);
  const platform::DeviceNode* node_of(DevNode dn);

  platform::DeviceTree& tree_;
  std::optional<std::vector<platform::DeviceNode>> nodes_;
  std::unordered_map<std::string, std::size_t> index_;  // upper-case id to position
};

// The platform services the module reaches.
struct TreeServices {
  platform::DeviceTree* tree = nullptr;
  platform::smartcard::SmartCardApi* scard = nullptr;
  platform::usb_hub::UsbHubApi* hub = nullptr;
};
// The system's sysfs tree, pcsc-lite and the sysfs hub layer.
TreeServices system_services();

// ---- Reader map

// Upper-case device instance id of each reader's device to the reader name;
// bytes above 0x7F read as U+FFFD. Never fails.
std::map<std::string, std::string> _get_scard_reader_map(platform::smartcard::SmartCardApi& scard);

// ---- Hub query and roles

// The two hub request buffers for `port` (512 and 4096 bytes).
std::vector<std::uint8_t> _connection_request(std::uint32_t port);
std::vector<std::uint8_t> _descriptor_request(std::uint32_t port);
// Reads speed and bcdDevice from a connection-information reply of `count`
// bytes (more than 23 needed); fields stay as they are otherwise.
void _apply_connection_info(UsbDescriptorInfo& info, std::span<const std::uint8_t> reply, std::uint32_t count);
// The endpoints of configuration-descriptor data.
std::vector<UsbEndpoint> _walk_descriptors(std::span<const std::uint8_t> data);
// Appends to `out` (which the caller may reuse); the same walk.
void _walk_descriptors_into(std::span<const std::uint8_t> data, std::vector<UsbEndpoint>& out);

// None when the walk to the hub or its opening fails; a record once it is open.
std::optional<UsbDescriptorInfo> _read_usb_descriptors(ConfigManager& cm, platform::usb_hub::UsbHubApi& hub,
                                                       std::string_view device_id);

InterfaceRole _classify_interface(int mi, std::string_view name, std::string_view pnp_class,
                                  std::string_view service);

// ---- Identifier patterns (leftmost matches, linear time)

// The value of one hexadecimal digit of either case; -1 for anything else.
int _hex_digit(char c) noexcept;

// "VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4})" searched anywhere.
std::optional<std::pair<int, int>> _search_vid_pid(std::string_view id) noexcept;
// "MI_([0-9A-Fa-f]{2})" searched anywhere.
std::optional<int> _search_mi(std::string_view id) noexcept;
// "USB\\VID_\w+&PID_\w+\\([^&\\]+)$" matched from the start; group 1.
std::optional<std::string> _match_serial(std::string_view id);

// ---- Enumeration

// One record per present composite device of the maker, in the "USB" list's order.
std::vector<TalvenorDevice> enumerate_devices(const TreeServices& services = system_services());

// Prints the devices (enumerated when none are given) as an indented tree.
void print_tree(const std::optional<std::vector<TalvenorDevice>>& devices, std::ostream& out,
                const TreeServices& services = system_services());
void print_tree(const std::optional<std::vector<TalvenorDevice>>& devices = std::nullopt);

}  // namespace talvenor::devices::usb
