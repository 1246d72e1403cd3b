// The USB device tree as the agent sees it: present USB devices, their
// interfaces and the HID nodes below those, each with a device instance id
// in the Windows form, read afresh from sysfs on every query.
//
//   device     USB\VID_1915&PID_520B\<serial>
//   interface  USB\VID_1915&PID_520B&MI_00\<sysfs name>
//   HID node   HID\VID_1915&PID_520B&MI_00\<sysfs name>
//
// A HID node's hardware ids end with Windows' HID-class ids, read from its
// report descriptor: HID_DEVICE_UP:<page>_U:<usage> for each top-level
// collection, then HID_DEVICE. Windows makes one HID node per top-level
// collection; hidraw has one per interface, which carries them all.
//
// A device whose serial is missing or unusable gets a generated instance part
// ("<n>&<8 hex>&0&<port>") instead. Ids are compared without case.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

// Result codes of DeviceTree::reenumerate. Zero is success; the others are
// this layer's own, one per cause.
inline constexpr int CR_SUCCESS = 0;
inline constexpr int CR_NO_SUCH_DEVNODE = 1;    // no present node has that id
inline constexpr int CR_NOT_SUPPORTED = 2;      // the node has no `authorized` switch
inline constexpr int CR_ACCESS_DENIED = 3;      // the switch refused us (EACCES, EPERM)
inline constexpr int CR_FAILURE = 4;            // any other write error
// The switch went off but would not come back on, retries included: the
// device stays switched off until someone turns it on.
inline constexpr int CR_LEFT_DISABLED = 5;

// Switching a device back on is retried this often, this far apart, after
// its first failure.
inline constexpr int AUTHORIZE_RETRIES = 3;
inline constexpr std::chrono::milliseconds AUTHORIZE_RETRY_PAUSE{100};

// Problem code of an interface that no driver is bound to.
inline constexpr int PROBLEM_FAILED_INSTALL = 28;

// Device-interface classes of `DeviceNode::interface_paths` (upper case, no
// braces): a HID node's /dev/hidrawN, a hub's sysfs folder.
inline constexpr std::string_view GUID_DEVINTERFACE_HID = "4D1E55B2-F16F-11CF-88CB-001111000030";
inline constexpr std::string_view GUID_DEVINTERFACE_USB_HUB = "F18A0E88-C30C-11D0-8815-00A0C906BED8";

enum class DeviceNodeKind { usb_device, usb_interface, hid };

struct DeviceNode {
  DeviceNodeKind kind = DeviceNodeKind::usb_device;
  std::string instance_id;
  // Most specific first: "USB\VID_xxxx&PID_xxxx&REV_xxxx[&MI_xx]", then without REV.
  std::vector<std::string> hardware_ids;
  std::string parent_id;  // "" when the parent is no node of ours
  int problem = 0;
  // bInterfaceClass of an interface node; none for other nodes or when unreadable.
  std::optional<std::uint8_t> interface_class;
  std::string sysfs_path;  // resolved folder, for the switch and for diagnostics
  // Windows' device description: a device's product string, an interface's
  // interface string, a HID node's from its report descriptor.
  std::string description;
  std::string manufacturer;  // the device's manufacturer string (its interfaces' too)
  std::string service;       // name of the bound driver; "" when none is bound
  std::string setup_class;   // "USB", "HIDClass", "SmartCardReader", ...
  // Braced upper-case GUID shared by a device, its interfaces and HID nodes.
  std::string container_id;
  std::optional<std::uint32_t> address;       // port number on the hub; none for root hubs
  std::optional<std::uint8_t> device_class;   // bDeviceClass of a device node
  // Device-interface paths by class (the GUID_DEVINTERFACE_* texts).
  std::map<std::string, std::vector<std::string>> interface_paths;
  bool operator==(const DeviceNode&) const = default;
};

struct RestartOutcome {
  bool ok = false;
  std::string detail;
  bool operator==(const RestartOutcome&) const = default;
};

// Case-insensitive ASCII comparison of two ids.
bool same_id(std::string_view a, std::string_view b) noexcept;

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;

  // Every present node: devices in sysfs order, each followed by its
  // interfaces and their HID nodes.
  virtual std::vector<DeviceNode> nodes() = 0;

  // Re-enumerates the present node `instance_id` (its `authorized` switch
  // turned off and on). CR_SUCCESS or one of the codes above.
  virtual int reenumerate(std::string_view instance_id) = 0;

  // Restarts the node: (true, "restarted") or (false, "launch failed: " + OS
  // error text), with "device left switched off: " before the text when the
  // switch stayed off.
  virtual RestartOutcome restart(std::string_view instance_id) = 0;

  // The HID node id of a HID-layer path (/dev/hidrawN), or nullopt when no
  // present HID node under a USB interface carries that hidraw.
  virtual std::optional<std::string> path_to_instance_id(std::string_view hid_path) = 0;

  // False when the device list itself cannot be read (nodes() then answers
  // nothing, which would otherwise read as "no devices").
  virtual bool listable() { return true; }

  // Queries over one fresh snapshot of nodes().
  std::vector<std::string> present_ids();
  std::vector<std::string> usb_ids();  // devices and interfaces, no HID nodes
  std::optional<DeviceNode> locate(std::string_view instance_id);
  std::optional<std::string> parent(std::string_view instance_id);
  std::vector<std::string> children(std::string_view instance_id);
  // Nearest first, at most `depth`; empty for an id that is not present.
  std::vector<std::string> ancestors(std::string_view instance_id, std::size_t depth);
};

// The tree under a sysfs root.
class SysfsDeviceTree final : public DeviceTree {
 public:
  // How the `authorized` switch is written; each member left empty is the
  // real one.
  struct SwitchIo {
    // Writes the text to the attribute file: 0 or an errno.
    std::function<int(const std::filesystem::path&, std::string_view)> write;
    // The pause between tries of switching back on.
    std::function<void(std::chrono::milliseconds)> pause;
  };

  explicit SysfsDeviceTree(std::filesystem::path sys_root = "/sys", SwitchIo io = {});
  std::vector<DeviceNode> nodes() override;
  int reenumerate(std::string_view instance_id) override;
  RestartOutcome restart(std::string_view instance_id) override;
  std::optional<std::string> path_to_instance_id(std::string_view hid_path) override;
  bool listable() override;

 private:
  struct Toggle {
    int err = 0;            // 0 or an errno
    bool left_off = false;  // "0" was written, the last "1" failed
  };
  Toggle toggle_authorized(std::string_view instance_id);
  std::filesystem::path sys_root_;
  SwitchIo io_;
};

// The process's tree (sysfs unless a test executable put another in place
// before the supervisor started; see process_layers.h).
DeviceTree& process_device_tree();
// An owned tree that forwards to process_device_tree(), for modules that own theirs.
std::unique_ptr<DeviceTree> process_device_tree_handle();

// ---- Pure pieces (sysfs attribute texts to ids), exposed for tests and fuzzing.

// A sysfs hex attribute ("1915\n"): 1 to 4 hex digits, one trailing newline allowed.
std::optional<std::uint16_t> parse_hex16(std::string_view text) noexcept;

// True when every byte of `serial` is in 0x21..0x7E and none is '\' or ','.
bool usable_serial(std::string_view serial) noexcept;

// The instance part Windows generates for a device without a usable serial,
// from its sysfs name ("1-1.4" -> port 4 below hub "1-1").
std::string generated_instance_part(std::string_view sysfs_name);

struct UsbDeviceAttrs {
  std::string sysfs_name;  // "1-1.4"
  std::optional<std::string> id_vendor, id_product, bcd_device, serial;
};

struct UsbDeviceIds {
  std::uint16_t vid = 0, pid = 0, rev = 0;
  std::optional<std::uint8_t> interface_number;  // set for interfaces and HID nodes
  std::string instance_id;
  std::vector<std::string> hardware_ids;
};

// nullopt when vendor, product or release do not parse (no node for it).
std::optional<UsbDeviceIds> usb_device_ids(const UsbDeviceAttrs& attrs);

// Interface and HID node ids below a device; nullopt for a bad interface number.
std::optional<UsbDeviceIds> interface_ids(const UsbDeviceIds& device,
                                          std::string_view interface_number_text,
                                          std::string_view sysfs_name);
UsbDeviceIds hid_ids(const UsbDeviceIds& interface, std::string_view sysfs_name);

// A node's setup class: "USB" for a device, "HIDClass" for a HID node, an
// interface's by bInterfaceClass (03 HIDClass, 0B SmartCardReader,
// 08 DiskDrive, 02 and 0A Ports, others and unknown USBDevice).
std::string setup_class_of(DeviceNodeKind kind, std::optional<std::uint8_t> interface_class);

// The description Windows gives a HID node, from its first top-level
// collection: "HID-compliant fido" (page F1D0), "HID Keyboard Device" (page 01
// usage 06), else "HID-compliant device".
std::string hid_node_description(std::span<const std::uint8_t> report_descriptor);

// Braced upper-case UUID v5 of the upper-cased device instance id, under a
// fixed namespace of our own.
std::string container_id_of(std::string_view device_instance_id);

// The last port number of a sysfs name ("1-1.4" gives 4); none for a root hub
// ("usb1") or a name that does not parse.
std::optional<std::uint32_t> port_of(std::string_view sysfs_name);

// The HID-class ids of a report descriptor: "HID_DEVICE_UP:%04X_U:%04X" per
// top-level collection, then "HID_DEVICE"; only "HID_DEVICE" when the
// descriptor does not parse.
std::vector<std::string> hid_class_ids(std::span<const std::uint8_t> report_descriptor);

}  // namespace talvenor::platform
