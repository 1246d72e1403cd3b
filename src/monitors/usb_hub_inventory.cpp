#include "monitors/usb_hub_inventory.h"

#include <ostream>

#include "devices/manager/usb_tree.h"
#include "platform/device_tree.h"
#include "platform/usb_hub.h"

namespace talvenor::monitors::usb_hub_inventory {

namespace {

std::optional<int> search_id(std::string_view s, std::string_view prefix) noexcept {
  for (std::size_t i = s.find(prefix); i != std::string_view::npos; i = s.find(prefix, i + 1)) {
    const std::size_t at = i + prefix.size();
    if (at + 4 > s.size()) return std::nullopt;
    int v = 0;
    bool ok = true;
    for (std::size_t k = at; k < at + 4 && ok; ++k) {
      const int d = devices::usb::_hex_digit(s[k]);
      ok = d >= 0;
      v = v * 16 + d;
    }
    if (ok) return v;
  }
  return std::nullopt;
}

std::uint8_t byte(std::string_view d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }

std::string at_text(std::size_t pos) { return " at byte " + std::to_string(pos); }

// One configuration's descriptors, [pos, end).
Configuration parse_configuration(std::string_view d, std::size_t pos, std::size_t end) {
  Configuration cfg;
  cfg.bConfigurationValue = byte(d, pos + 5);
  const int declared_interfaces = byte(d, pos + 4);
  std::size_t i = pos + byte(d, pos);
  InterfaceEntry* current = nullptr;
  std::size_t expected_endpoints = 0;
  int interface_numbers_seen = 0;
  auto close_entry = [&](std::size_t where) {
    if (current && current->endpoints.size() != expected_endpoints) {
      throw UsbError("interface " + std::to_string(current->bInterfaceNumber) + " declares " +
                     std::to_string(expected_endpoints) + " endpoints and holds " +
                     std::to_string(current->endpoints.size()) + at_text(where));
    }
  };
  while (i < end) {
    if (i + 2 > end) throw UsbError("truncated descriptor" + at_text(i));
    const std::uint8_t len = byte(d, i);
    const std::uint8_t type = byte(d, i + 1);
    if (len < 2) throw UsbError("invalid descriptor length " + std::to_string(len) + at_text(i));
    if (i + len > end) throw UsbError("truncated descriptor" + at_text(i));
    if (type == 4) {
      if (len < 9) throw UsbError("short interface descriptor" + at_text(i));
      close_entry(i);
      InterfaceEntry e;
      e.bInterfaceNumber = byte(d, i + 2);
      e.bAlternateSetting = byte(d, i + 3);
      if (e.bAlternateSetting == 0) ++interface_numbers_seen;
      expected_endpoints = byte(d, i + 4);
      cfg.interfaces.push_back(std::move(e));
      current = &cfg.interfaces.back();
    } else if (type == 5) {
      if (len < 7) throw UsbError("short endpoint descriptor" + at_text(i));
      if (!current) throw UsbError("endpoint descriptor outside an interface" + at_text(i));
      current->endpoints.push_back({byte(d, i + 2), byte(d, i + 3)});
    } else if (type == 1 || type == 2) {
      throw UsbError("unexpected descriptor type " + std::to_string(type) + at_text(i));
    }
    i += len;
  }
  close_entry(end);
  if (interface_numbers_seen != declared_interfaces) {
    throw UsbError("configuration " + std::to_string(cfg.bConfigurationValue) + " declares " +
                   std::to_string(declared_interfaces) + " interfaces and holds " +
                   std::to_string(interface_numbers_seen));
  }
  return cfg;
}

struct FoundDevice {
  std::string sysfs_path;
};

// The descriptor library's lookup: the first present device with the ids.
std::optional<FoundDevice> find_device(const std::vector<platform::DeviceNode>& nodes, int vid, int pid) {
  for (const auto& n : nodes) {
    if (n.kind != platform::DeviceNodeKind::usb_device) continue;
    if (search_vid(n.instance_id) == vid && search_pid(n.instance_id) == pid) return FoundDevice{n.sysfs_path};
  }
  return std::nullopt;
}

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace

std::optional<int> search_vid(std::string_view device_id) noexcept { return search_id(device_id, "VID_"); }
std::optional<int> search_pid(std::string_view device_id) noexcept { return search_id(device_id, "PID_"); }

std::vector<Configuration> parse_descriptors(std::string_view d) {
  if (d.size() < 18) throw UsbError("truncated device descriptor");
  if (byte(d, 0) != 18 || byte(d, 1) != 1) throw UsbError("invalid device descriptor");
  const int declared = byte(d, 17);
  std::vector<Configuration> out;
  std::size_t pos = 18;
  while (pos < d.size()) {
    if (pos + 9 > d.size()) throw UsbError("truncated configuration descriptor" + at_text(pos));
    if (byte(d, pos + 1) != 2 || byte(d, pos) < 9) throw UsbError("invalid configuration descriptor" + at_text(pos));
    const std::size_t total = byte(d, pos + 2) | (static_cast<std::size_t>(byte(d, pos + 3)) << 8);
    if (total < byte(d, pos)) throw UsbError("invalid configuration length" + at_text(pos));
    if (pos + total > d.size()) throw UsbError("truncated configuration" + at_text(pos));
    out.push_back(parse_configuration(d, pos, pos + total));
    pos += total;
  }
  if (static_cast<int>(out.size()) != declared) {
    throw UsbError("device declares " + std::to_string(declared) + " configurations and holds " +
                   std::to_string(out.size()));
  }
  return out;
}

std::vector<HubObject> query_usb_hubs(platform::DeviceTree& tree) {
  std::vector<HubObject> hubs;
  for (const auto& n : tree.nodes()) {
    if (n.kind != platform::DeviceNodeKind::usb_device || n.device_class != 0x09) continue;
    HubObject h;
    if (!n.description.empty()) h.Name = h.Description = n.description;
    h.DeviceID = h.PNPDeviceID = n.instance_id;
    hubs.push_back(std::move(h));
  }
  return hubs;
}

int run(std::ostream& out, std::ostream& err, platform::DeviceTree& tree, platform::usb_hub::UsbHubApi& hubs) {
  try {
    const auto objects = query_usb_hubs(tree);
    const auto nodes = tree.nodes();
    for (const auto& hub : objects) {
      out << "Device Name: " << text(hub.Name) << "\n";
      out << "Device ID: " << text(hub.DeviceID) << "\n";
      out << "PNP Device ID: " << text(hub.PNPDeviceID) << "\n";
      out << "Description: " << text(hub.Description) << "\n";
      const std::string id = text(hub.DeviceID);
      const auto vid = search_vid(id);
      const auto pid = search_pid(id);
      if (!vid || !pid) {
        out << NO_IDS << "\n";
      } else if (const auto dev = find_device(nodes, *vid, *pid); !dev) {
        out << NOT_FOUND << "\n";
      } else {
        try {
          // Activating a configuration: nothing to do when reading sysfs.
          const auto raw = hubs.descriptors(dev->sysfs_path);
          if (!raw) throw UsbError("descriptors cannot be read");
          for (const auto& cfg : parse_descriptors(*raw)) {
            out << "Configuration " << cfg.bConfigurationValue << ":\n";
            for (const auto& intf : cfg.interfaces) {
              out << "\tInterface " << intf.bInterfaceNumber << ", " << intf.bAlternateSetting << "\n";
              for (const auto& ep : intf.endpoints) {
                out << "\t\tEndpoint Address: " << ep.bEndpointAddress << "\n";
                out << "\t\tEndpoint Attributes: " << ep.bmAttributes << "\n";
              }
            }
          }
        } catch (const UsbError& e) {
          out << WALK_ERROR << e.what() << "\n";
        }
      }
      out << SEPARATOR << "\n";
    }
    out.flush();
    return 0;
  } catch (const std::exception& e) {
    out.flush();
    err << "talvenor_usb_hubs: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace talvenor::monitors::usb_hub_inventory
