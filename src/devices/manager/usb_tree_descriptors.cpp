// The hub query (speed, bcdDevice, endpoints) and the interface classifier.
#include <cstring>

#include "core/pytext.h"
#include "devices/manager/usb_tree.h"
#include "platform/usb_hub.h"

namespace talvenor::devices::usb {

namespace {

// Python's str.lower(), so that the tests see what the device's texts say.
std::string lower(std::string_view s) { return core::pytext::lower(s); }

// Plain substring test on bytes. Case is not folded here, so callers pass text already put through
// lower() and needles written in lower case.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Writes v lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00. The
// buffer must already reach at + 4, since nothing here grows or checks it.
void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Indexed by the low two bits of an endpoint's attributes, so the order is the USB transfer type
// code and must not change.
const char* const TRANSFER_TYPES[4] = {"Control", "Isochronous", "Bulk", "Interrupt"};

}  // namespace

std::vector<std::uint8_t> _connection_request(std::uint32_t port) {
  std::vector<std::uint8_t> b(_CONNECTION_INFO_BUFFER, 0);
  put_le32(b, 0, port);
  return b;
}

// The setup packet sits at bytes 4 to 11 behind the port number, and the descriptor data follows
// from byte 12, which is where _read_usb_descriptors starts its walk.
std::vector<std::uint8_t> _descriptor_request(std::uint32_t port) {
  std::vector<std::uint8_t> b(_DESCRIPTOR_REQUEST_BUFFER, 0);
  put_le32(b, 0, port);
  b[4] = 0x80;  // bmRequest: device to host, standard, device
  b[5] = 0x06;  // GET_DESCRIPTOR
  b[6] = 0x00;  // wValue 0x0200: configuration, index 0
  b[7] = 0x02;
  b[8] = 0x00;  // wIndex
  b[9] = 0x00;
  // The room left after the 12 leading bytes: 4096 - 12 = 4084 = 0x0FF4, stored as F4 then 0F.
  const auto w_length = static_cast<std::uint16_t>(_DESCRIPTOR_REQUEST_BUFFER - 12);
  b[10] = static_cast<std::uint8_t>(w_length & 0xFF);
  b[11] = static_cast<std::uint8_t>(w_length >> 8);
  return b;
}

void _apply_connection_info(UsbDescriptorInfo& info, std::span<const std::uint8_t> reply, std::uint32_t count) {
  // Byte 23 is the highest one read. Both tests are needed because count is what the request
  // reported, while reply.size() is what can really be indexed.
  if (count <= 23 || reply.size() < 24) return;
  // Low byte first: 0x43 at 16 and 0x05 at 17 give 0x0543.
  info.bcd_device = static_cast<std::uint16_t>(reply[16] | (reply[17] << 8));
  if (const auto e = _speed_name(reply[23])) {
    info.speed = std::string(e->name);
    info.speed_mbps = e->mbps;
  } else {
    info.speed = "Unknown";
    info.speed_mbps = 0;
  }
}

void _walk_descriptors_into(std::span<const std::uint8_t> data, std::vector<UsbEndpoint>& out) {
  std::size_t pos = 0;
  int current = 0;
  const std::size_t n = data.size();
  while (pos + 2 <= n) {
    const std::uint8_t len = data[pos];
    const std::uint8_t type = data[pos + 1];
    // A zero length would never advance pos, so the walk ends here and keeps the endpoints found
    // so far.
    if (len == 0) break;
    if (type == 4 && pos + 7 < n) {
      // Endpoint descriptors carry no interface number, so each takes the one from the interface
      // descriptor last seen before it, or 0 when none came first.
      current = data[pos + 2];
    } else if (type == 5 && pos + 6 < n) {
      const std::uint8_t address = data[pos + 2];
      const std::uint8_t attributes = data[pos + 3];
      UsbEndpoint e;
      e.interface_number = current;
      e.address = address;
      // Bit 7 of the address is the direction: 0x81 is IN, 0x01 is OUT.
      e.direction = (address & 0x80) ? "IN" : "OUT";
      e.transfer_type = TRANSFER_TYPES[attributes & 0x03];
      e.max_packet_size = data[pos + 4] | (data[pos + 5] << 8);
      e.interval = data[pos + 6];
      out.push_back(std::move(e));
    }
    pos += len;
  }
}

std::vector<UsbEndpoint> _walk_descriptors(std::span<const std::uint8_t> data) {
  std::vector<UsbEndpoint> out;
  _walk_descriptors_into(data, out);
  return out;
}

// Resolves device to port number, parent hub and hub interface path, then sends two requests
// through the opened hub. Failures up to the opening give none. After that each request may fail
// by itself, and its fields simply keep their defaults.
std::optional<UsbDescriptorInfo> _read_usb_descriptors(ConfigManager& cm, platform::usb_hub::UsbHubApi& hub,
                                                       std::string_view device_id) {
  UsbDescriptorInfo info;
  const auto dn = cm._cm_locate(device_id);
  if (!dn || *dn == 0) return std::nullopt;
  const auto port = cm._cm_get_devprop_uint32(*dn, _PK_ADDRESS);
  const auto parent = cm._cm_parent(*dn);
  if (!parent || *parent == 0 || !port || *port == 0) return std::nullopt;
  const auto hub_id = cm._cm_device_id(*parent);
  if (!hub_id || hub_id->empty()) return std::nullopt;
  const auto paths = cm._cm_get_interfaces(*hub_id, _GUID_USB_HUB);
  if (paths.empty()) return std::nullopt;
  // The handle closes on every way out (its destructor).
  const auto handle = hub.open(paths.front());
  if (!handle) return std::nullopt;

  std::uint32_t count = 0;
  auto conn = _connection_request(*port);
  if (handle->device_io_control(_IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, conn, count)) {
    // The same buffer carries the request out and the reply back. The reported count is capped at
    // the buffer's size before it is used.
    _apply_connection_info(info, conn, std::min<std::uint32_t>(count, static_cast<std::uint32_t>(conn.size())));
  }
  auto req = _descriptor_request(*port);
  // Cleared so the first reply's length cannot stand in for this one.
  count = 0;
  // A count of 12 or less holds no descriptor data, and passing this test also keeps end - 12 from
  // wrapping below zero.
  if (handle->device_io_control(_IOCTL_USB_GET_DESCRIPTOR, req, count) && count > 12) {
    const std::size_t end = std::min<std::size_t>(count, req.size());
    _walk_descriptors_into(std::span<const std::uint8_t>(req).subspan(12, end - 12), info.endpoints);
  }
  return info;
}

// The first match wins, so the order matters: text that names a function beats the guess from the
// interface number. Class "HIDClass" with mi 1 gives DEBUG_HID, but a name containing "keyboard"
// gives KEYBOARD_HID for that same mi.
InterfaceRole _classify_interface(int mi, std::string_view name, std::string_view pnp_class,
                                  std::string_view service) {
  const std::string n = lower(name);
  const std::string c = lower(pnp_class);
  if (contains(c, "smartcard") || contains(n, "ccid")) return InterfaceRole::CCID;
  if (contains(c, "keyboard") || contains(n, "keyboard")) return InterfaceRole::KEYBOARD_HID;
  if (contains(n, "fido")) return InterfaceRole::FIDO_HID;
  if (c == "hidclass" && mi == 0) return InterfaceRole::FIDO_HID;
  if (c == "hidclass" && mi == 1) return InterfaceRole::DEBUG_HID;
  if (c == "hidclass" && mi == 2) return InterfaceRole::KEYBOARD_HID;
  if (contains(n, "mass storage") || c == "diskdrive") return InterfaceRole::MSC;
  const std::string s = lower(service);
  if (contains(n, "com port") || s == "usbser" || s == "cdc_acm") return InterfaceRole::CDC_ACM;
  return InterfaceRole::UNKNOWN;
}

}  // namespace talvenor::devices::usb
