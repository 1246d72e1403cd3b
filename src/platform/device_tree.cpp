#include "platform/device_tree.h"

#include "platform/hid.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace talvenor::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_ATTR_BYTES = 512;
constexpr std::size_t MAX_DEVICES = 1024;
constexpr std::size_t MAX_ENTRIES_PER_FOLDER = 256;

char upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One small sysfs attribute, without its trailing newline; nullopt when absent
// or unreadable. Longer texts are cut at the bound.
std::optional<std::string> read_attr(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(MAX_ATTR_BYTES, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A binary attribute of at most `max` bytes; nullopt when absent, unreadable
// or longer.
std::optional<std::string> read_binary_attr(const fs::path& p, std::size_t max) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > max) return std::nullopt;
  out.resize(got);
  return out;
}

// Writes `text` to an existing file; 0 or an errno.
int write_attr(const fs::path& p, std::string_view text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = errno;
  else if (static_cast<std::size_t>(n) != text.size()) err = EIO;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
  return buf;
}

std::string hex2(std::uint8_t v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v));
  return buf;
}

std::string vid_pid(std::uint16_t vid, std::uint16_t pid) {
  return "VID_" + hex4(vid) + "&PID_" + hex4(pid);
}

// "0003:1915:520B.0001": the folder of a HID device below an interface.
bool is_hid_device_name(std::string_view n) noexcept {
  if (n.size() != 19) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i == 4 || i == 9) {
      if (n[i] != ':') return false;
    } else if (i == 14) {
      if (n[i] != '.') return false;
    } else if (!is_hex(n[i])) {
      return false;
    }
  }
  return true;
}

// Sub-folders of `dir`, sorted by name, at most MAX_ENTRIES_PER_FOLDER.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end && names.size() < MAX_ENTRIES_PER_FOLDER; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name of the driver bound at `dir`; "" when none is.
std::string driver_name(const fs::path& dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(dir / "driver", ec);
  if (ec) return {};
  return target.filename().string();
}

// The first hidraw node below a HID device folder, as "/dev/hidrawN".
std::optional<std::string> hidraw_of(const fs::path& hid_dir) {
  for (const auto& n : folder_names(hid_dir / "hidraw")) {
    if (n.rfind("hidraw", 0) == 0) return "/dev/" + n;
  }
  return std::nullopt;
}

int reenumerate_code(int err) noexcept {
  switch (err) {
    case 0: return CR_SUCCESS;
    case ENODEV: return CR_NO_SUCH_DEVNODE;
    case ENOENT: return CR_NOT_SUPPORTED;
    case EACCES:
    case EPERM: return CR_ACCESS_DENIED;
    default: return CR_FAILURE;
  }
}

}  // namespace

bool same_id(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_hex16(std::string_view text) noexcept {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (const char c : text) {
    if (!is_hex(c)) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (upper(c) - 'A' + 10));
  }
  return static_cast<std::uint16_t>(v);
}

bool usable_serial(std::string_view serial) noexcept {
  if (serial.empty()) return false;
  for (const char ch : serial) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '\\' || c == ',') return false;
  }
  return true;
}

std::string generated_instance_part(std::string_view sysfs_name) {
  // "<bus>-<port>[.<port>...]": the hub is the name without its last port
  // (the root hub "usb<bus>" for a first-level port).
  std::string hub;
  std::string_view port_text;
  std::size_t depth = 0;
  const auto dash = sysfs_name.find('-');
  if (dash != std::string_view::npos) {
    const auto ports = sysfs_name.substr(dash + 1);
    depth = static_cast<std::size_t>(std::count(ports.begin(), ports.end(), '.')) + 1;
    const auto dot = sysfs_name.rfind('.');
    if (dot != std::string_view::npos && dot > dash) {
      hub = std::string(sysfs_name.substr(0, dot));
      port_text = sysfs_name.substr(dot + 1);
    } else {
      hub = "usb" + std::string(sysfs_name.substr(0, dash));
      port_text = ports;
    }
  } else {
    hub = std::string(sysfs_name);
  }
  unsigned port = 0;
  const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || port > 255) port = 0;

  std::uint32_t hash = 2166136261u;  // FNV-1a of the hub's name
  for (const char c : hub) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%zu&%08X&0&%u", std::min<std::size_t>(depth, 99) + 4,
                static_cast<unsigned>(hash), port);
  return buf;
}

std::optional<UsbDeviceIds> usb_device_ids(const UsbDeviceAttrs& attrs) {
  if (!attrs.id_vendor || !attrs.id_product || !attrs.bcd_device) return std::nullopt;
  const auto vid = parse_hex16(*attrs.id_vendor);
  const auto pid = parse_hex16(*attrs.id_product);
  const auto rev = parse_hex16(*attrs.bcd_device);
  if (!vid || !pid || !rev) return std::nullopt;
  UsbDeviceIds ids;
  ids.vid = *vid;
  ids.pid = *pid;
  ids.rev = *rev;
  const std::string base = "USB\\" + vid_pid(ids.vid, ids.pid);
  const bool serial_ok = attrs.serial && usable_serial(*attrs.serial);
  ids.instance_id =
      base + "\\" + (serial_ok ? *attrs.serial : generated_instance_part(attrs.sysfs_name));
  ids.hardware_ids = {base + "&REV_" + hex4(ids.rev), base};
  return ids;
}

std::optional<UsbDeviceIds> interface_ids(const UsbDeviceIds& device,
                                          std::string_view interface_number_text,
                                          std::string_view sysfs_name) {
  const auto n = parse_hex16(interface_number_text);
  if (!n || *n > 0xFF) return std::nullopt;
  UsbDeviceIds ids = device;
  ids.interface_number = static_cast<std::uint8_t>(*n);
  const std::string mi = "&MI_" + hex2(*ids.interface_number);
  const std::string base = "USB\\" + vid_pid(ids.vid, ids.pid);
  ids.instance_id = base + mi + "\\" + std::string(sysfs_name);
  ids.hardware_ids = {base + "&REV_" + hex4(ids.rev) + mi, base + mi};
  return ids;
}

UsbDeviceIds hid_ids(const UsbDeviceIds& interface, std::string_view sysfs_name) {
  UsbDeviceIds ids = interface;
  const std::string mi = "&MI_" + hex2(interface.interface_number.value_or(0));
  const std::string base = "HID\\" + vid_pid(ids.vid, ids.pid);
  ids.instance_id = base + mi + "\\" + std::string(sysfs_name);
  ids.hardware_ids = {base + "&REV_" + hex4(ids.rev) + mi, base + mi};
  return ids;
}

std::vector<std::string> hid_class_ids(std::span<const std::uint8_t> report_descriptor) {
  std::vector<std::string> out;
  try {
    for (const auto& c : hid::parse_report_descriptor(report_descriptor).collections) {
      out.push_back("HID_DEVICE_UP:" + hex4(c.usage_page) + "_U:" + hex4(c.usage));
    }
  } catch (const hid::ReportDescriptorError&) {
    // No collection can be named: the node is a HID device all the same.
  }
  out.push_back("HID_DEVICE");
  return out;
}

std::string setup_class_of(DeviceNodeKind kind, std::optional<std::uint8_t> interface_class) {
  switch (kind) {
    case DeviceNodeKind::usb_device: return "USB";
    case DeviceNodeKind::hid: return "HIDClass";
    case DeviceNodeKind::usb_interface: break;
  }
  switch (interface_class.value_or(0xFF)) {
    case 0x03: return "HIDClass";
    case 0x0B: return "SmartCardReader";
    case 0x08: return "DiskDrive";
    case 0x02:
    case 0x0A: return "Ports";
    default: return "USBDevice";
  }
}

std::string hid_node_description(std::span<const std::uint8_t> report_descriptor) {
  try {
    const auto info = hid::parse_report_descriptor(report_descriptor);
    if (!info.collections.empty()) {
      const auto& c = info.collections.front();
      if (c.usage_page == 0xF1D0) return "HID-compliant fido";
      if (c.usage_page == 0x01 && c.usage == 0x06) return "HID Keyboard Device";
    }
  } catch (const hid::ReportDescriptorError&) {
    // Nothing to tell: a plain HID device.
  }
  return "HID-compliant device";
}

std::string container_id_of(std::string_view device_instance_id) {
  // Our own namespace, fixed for good: container ids are compared across runs.
  static constexpr unsigned char NAMESPACE[16] = {0x5c, 0x1e, 0x6b, 0x0a, 0x93, 0x4f, 0x4d, 0x2e,
                                                  0xa7, 0x31, 0x0c, 0x8e, 0x52, 0xd4, 0x19, 0x76};
  std::string name(NAMESPACE, NAMESPACE + 16);
  for (const char c : device_instance_id) name.push_back(upper(c));
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x50);
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);
  std::string out = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += hex2(md[i]);
  }
  out.push_back('}');
  return out;
}

std::optional<std::uint32_t> port_of(std::string_view sysfs_name) {
  const auto dash = sysfs_name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto sep = sysfs_name.find_last_of("-.");
  const std::string_view text = sysfs_name.substr(sep + 1);
  std::uint32_t port = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return port;
}

// ---- Queries over a snapshot

std::vector<std::string> DeviceTree::present_ids() {
  std::vector<std::string> out;
  for (auto& n : nodes()) out.push_back(std::move(n.instance_id));
  return out;
}

std::vector<std::string> DeviceTree::usb_ids() {
  std::vector<std::string> out;
  for (auto& n : nodes()) {
    if (n.kind != DeviceNodeKind::hid) out.push_back(std::move(n.instance_id));
  }
  return out;
}

std::optional<DeviceNode> DeviceTree::locate(std::string_view instance_id) {
  for (auto& n : nodes()) {
    if (same_id(n.instance_id, instance_id)) return std::move(n);
  }
  return std::nullopt;
}

std::optional<std::string> DeviceTree::parent(std::string_view instance_id) {
  const auto node = locate(instance_id);
  if (!node || node->parent_id.empty()) return std::nullopt;
  return node->parent_id;
}

std::vector<std::string> DeviceTree::children(std::string_view instance_id) {
  const auto all = nodes();
  std::vector<std::string> out;
  const auto self = std::find_if(all.begin(), all.end(), [&](const DeviceNode& n) {
    return same_id(n.instance_id, instance_id);
  });
  if (self == all.end()) return out;
  for (const auto& n : all) {
    // A device's children are its interfaces, an interface's its HID nodes.
    if (n.kind == DeviceNodeKind::usb_device) continue;
    if (same_id(n.parent_id, self->instance_id)) out.push_back(n.instance_id);
  }
  return out;
}

std::vector<std::string> DeviceTree::ancestors(std::string_view instance_id, std::size_t depth) {
  const auto all = nodes();
  auto find = [&](std::string_view id) {
    return std::find_if(all.begin(), all.end(),
                        [&](const DeviceNode& n) { return same_id(n.instance_id, id); });
  };
  std::vector<std::string> out;
  auto cur = find(instance_id);
  while (cur != all.end() && out.size() < depth && !cur->parent_id.empty()) {
    const auto up = find(cur->parent_id);
    if (up == all.end()) break;
    out.push_back(up->instance_id);
    cur = up;
  }
  return out;
}

// ---- sysfs

SysfsDeviceTree::SysfsDeviceTree(fs::path sys_root, SwitchIo io) : sys_root_(std::move(sys_root)), io_(std::move(io)) {
  if (!io_.write) io_.write = write_attr;
  if (!io_.pause) io_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::vector<DeviceNode> SysfsDeviceTree::nodes() {
  struct Device {
    std::string name;
    fs::path dir;
    UsbDeviceIds ids;
  };
  std::vector<Device> devices;
  std::error_code ec;
  fs::directory_iterator it(sys_root_ / "bus" / "usb" / "devices", ec), end;
  for (; !ec && it != end && devices.size() < MAX_DEVICES; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface
    std::error_code cec;
    const fs::path dir = fs::canonical(it->path(), cec);
    if (cec) continue;  // gone meanwhile
    UsbDeviceAttrs attrs;
    attrs.sysfs_name = name;
    attrs.id_vendor = read_attr(dir / "idVendor");
    attrs.id_product = read_attr(dir / "idProduct");
    attrs.bcd_device = read_attr(dir / "bcdDevice");
    attrs.serial = read_attr(dir / "serial");
    auto ids = usb_device_ids(attrs);
    if (!ids) continue;  // descriptors unreadable: Windows shows no node either
    devices.push_back({name, dir, std::move(*ids)});
  }
  std::sort(devices.begin(), devices.end(),
            [](const Device& a, const Device& b) { return a.name < b.name; });
  std::map<fs::path, std::string> id_by_dir;
  for (const auto& d : devices) id_by_dir.emplace(d.dir, d.ids.instance_id);

  std::vector<DeviceNode> out;
  for (const auto& d : devices) {
    DeviceNode dev;
    dev.kind = DeviceNodeKind::usb_device;
    dev.instance_id = d.ids.instance_id;
    dev.hardware_ids = d.ids.hardware_ids;
    dev.sysfs_path = d.dir.string();
    if (const auto p = id_by_dir.find(d.dir.parent_path()); p != id_by_dir.end()) {
      dev.parent_id = p->second;
    }
    const std::string manufacturer = read_attr(d.dir / "manufacturer").value_or("");
    const std::string container = container_id_of(d.ids.instance_id);
    dev.description = read_attr(d.dir / "product").value_or("");
    dev.manufacturer = manufacturer;
    dev.service = driver_name(d.dir);
    dev.setup_class = setup_class_of(DeviceNodeKind::usb_device, std::nullopt);
    dev.container_id = container;
    dev.address = port_of(d.name);
    if (const auto cls = read_attr(d.dir / "bDeviceClass")) {
      if (const auto v = parse_hex16(*cls); v && *v <= 0xFF) dev.device_class = static_cast<std::uint8_t>(*v);
    }
    if (dev.device_class == 0x09) dev.interface_paths[std::string(GUID_DEVINTERFACE_USB_HUB)] = {dev.sysfs_path};
    out.push_back(std::move(dev));

    // Interfaces are "<bus>-<ports>:<config>.<interface>" folders (a root hub's
    // "1-0:1.0"); an unconfigured device has none.
    for (const auto& iname : folder_names(d.dir)) {
      if (iname.find(':') == std::string::npos || is_hid_device_name(iname)) continue;
      const fs::path idir = d.dir / iname;
      const auto number = read_attr(idir / "bInterfaceNumber");
      if (!number) continue;
      const auto iids = interface_ids(d.ids, *number, iname);
      if (!iids) continue;
      DeviceNode in;
      in.kind = DeviceNodeKind::usb_interface;
      in.instance_id = iids->instance_id;
      in.hardware_ids = iids->hardware_ids;
      in.parent_id = d.ids.instance_id;
      std::error_code dec;
      in.problem = fs::exists(idir / "driver", dec) ? 0 : PROBLEM_FAILED_INSTALL;
      if (const auto cls = read_attr(idir / "bInterfaceClass")) {
        if (const auto v = parse_hex16(*cls); v && *v <= 0xFF) in.interface_class = static_cast<std::uint8_t>(*v);
      }
      in.sysfs_path = idir.string();
      in.description = read_attr(idir / "interface").value_or("");
      in.manufacturer = manufacturer;
      in.service = driver_name(idir);
      in.setup_class = setup_class_of(DeviceNodeKind::usb_interface, in.interface_class);
      in.container_id = container;
      out.push_back(std::move(in));

      for (const auto& hname : folder_names(idir)) {
        if (!is_hid_device_name(hname)) continue;
        const auto hids = hid_ids(*iids, hname);
        DeviceNode h;
        h.kind = DeviceNodeKind::hid;
        h.instance_id = hids.instance_id;
        h.hardware_ids = hids.hardware_ids;
        const auto descriptor =
            read_binary_attr(idir / hname / "report_descriptor", hid::MAX_REPORT_DESCRIPTOR_SIZE);
        const std::string_view bytes = descriptor ? std::string_view(*descriptor) : std::string_view();
        for (auto& id : hid_class_ids({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
          h.hardware_ids.push_back(std::move(id));
        }
        h.parent_id = iids->instance_id;
        h.sysfs_path = (idir / hname).string();
        h.description = hid_node_description({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        h.manufacturer = manufacturer;
        h.service = driver_name(idir / hname);
        h.setup_class = setup_class_of(DeviceNodeKind::hid, std::nullopt);
        h.container_id = container;
        if (auto raw = hidraw_of(idir / hname)) {
          h.interface_paths[std::string(GUID_DEVINTERFACE_HID)] = {std::move(*raw)};
        }
        out.push_back(std::move(h));
      }
    }
  }
  return out;
}

bool SysfsDeviceTree::listable() {
  std::error_code ec;
  fs::directory_iterator it(sys_root_ / "bus" / "usb" / "devices", ec);
  return !ec;
}

SysfsDeviceTree::Toggle SysfsDeviceTree::toggle_authorized(std::string_view instance_id) {
  // Only ids of present nodes are acted on; an id is never made into a path.
  const auto node = locate(instance_id);
  if (!node) return {ENODEV, false};
  const fs::path sw = fs::path(node->sysfs_path) / "authorized";
  if (const int err = io_.write(sw, "0"); err != 0) return {err, false};
  // The device is off now: a failed switch-on is retried, since giving up
  // leaves it unusable until someone turns it on by hand.
  int err = io_.write(sw, "1");
  for (int retry = 0; err != 0 && retry < AUTHORIZE_RETRIES; ++retry) {
    io_.pause(AUTHORIZE_RETRY_PAUSE);
    err = io_.write(sw, "1");
  }
  return {err, err != 0};
}

int SysfsDeviceTree::reenumerate(std::string_view instance_id) {
  const Toggle t = toggle_authorized(instance_id);
  return t.left_off ? CR_LEFT_DISABLED : reenumerate_code(t.err);
}

RestartOutcome SysfsDeviceTree::restart(std::string_view instance_id) {
  const Toggle t = toggle_authorized(instance_id);
  if (t.err == 0) return {true, "restarted"};
  return {false, std::string("launch failed: ") + (t.left_off ? "device left switched off: " : "") +
                     std::generic_category().message(t.err)};
}

std::optional<std::string> SysfsDeviceTree::path_to_instance_id(std::string_view hid_path) {
  const auto slash = hid_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? hid_path : hid_path.substr(slash + 1);
  static constexpr std::string_view PREFIX = "hidraw";
  if (name.size() <= PREFIX.size() || name.size() > PREFIX.size() + 9 ||
      name.substr(0, PREFIX.size()) != PREFIX) {
    return std::nullopt;
  }
  for (const char c : name.substr(PREFIX.size())) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::error_code ec;
  const fs::path hid_dir =
      fs::canonical(sys_root_ / "class" / "hidraw" / std::string(name) / "device", ec);
  if (ec) return std::nullopt;
  for (auto& n : nodes()) {
    if (n.kind == DeviceNodeKind::hid && n.sysfs_path == hid_dir.string()) {
      return std::move(n.instance_id);
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::platform
