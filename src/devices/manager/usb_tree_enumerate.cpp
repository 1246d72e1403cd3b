// The enumeration of the maker's composite devices and the tree printer.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "core/logging.h"
#include "core/pytext.h"
#include "devices/manager/usb_tree.h"
#include "platform/utf8.h"

namespace talvenor::devices::usb {

namespace {

// The hex number of s[at, at + n) when all n are hex digits.
std::optional<int> hex_run(std::string_view s, std::size_t at, std::size_t n) noexcept {
  // Checked before any character is read, so callers may pass a position near or past the end of
  // the id.
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const int d = _hex_digit(s[i]);
    if (d < 0) return std::nullopt;
    // Shifts in one digit at a time: "00A0" ends as 160. Callers ask for at most four digits,
    // which always fits an int.
    v = v * 16 + d;
  }
  return v;
}

// The end of the run of regex word characters (Unicode \w) starting at `i`.
std::size_t word_run_end(std::string_view s, std::size_t i) {
  // Returns the starting position itself when no word character stands there, which callers read
  // as an empty run. Invalid UTF-8 ends the run as well.
  while (i < s.size()) {
    const auto d = platform::utf8::decode(s, i);
    if (!d.valid || !(d.cp == U'_' || core::pytext::is_alnum(d.cp))) break;
    i += d.len;
  }
  return i;
}

// What enumerate_devices reads once for each matching node. A missing mi marks a candidate for the
// composite device itself, and is_hid records which of the two lists the node came from.
struct PnpEntity {
  std::string device_id;
  std::string desc;
  std::string pnp_class;
  std::string service;
  std::optional<int> mi;
  std::optional<std::string> container_id;
  bool is_hid;
};

std::string lower(std::string_view s) { return core::pytext::lower(s); }

// ue.mi must be set, since it is dereferenced unchecked; enumerate_devices passes only nodes that
// have one. The role starts from the interface's own texts and may then be replaced by what its
// HID children say.
UsbInterface build_interface(ConfigManager& cm, const PnpEntity& ue, const std::vector<const PnpEntity*>& hid_entities,
                             const std::map<std::string, std::string>& scard_map) {
  UsbInterface intf;
  intf.device_instance_id = ue.device_id;
  intf.interface_number = *ue.mi;
  intf.role = _classify_interface(*ue.mi, ue.desc, ue.pnp_class, ue.service);
  intf.name = ue.desc;
  intf.pnp_class = ue.pnp_class;
  intf.service = ue.service;
  if (intf.role == InterfaceRole::CCID) {
    // Reader-map keys are upper-cased as Python's str.upper() would for ASCII ids.
    const auto it = scard_map.find(core::pytext::upper(ue.device_id));
    if (it != scard_map.end()) intf.scard_reader_name = it->second;
  }
  for (const PnpEntity* he : hid_entities) {
    // HID nodes of the whole container are passed in, so the interface number is what ties a child
    // to this interface.
    if (!he->mi || *he->mi != *ue.mi) continue;
    intf.hid_children.push_back(he->device_id);
    const std::string d = lower(he->desc);
    // A child's description overrides the classifier's role, and "fido" is tested before
    // "keyboard". A child that mentions neither leaves the role alone. With several children, the
    // last one that decides sets the role.
    if (d.find("fido") != std::string::npos) {
      intf.role = InterfaceRole::FIDO_HID;
    } else if (d.find("keyboard") != std::string::npos || lower(he->pnp_class).find("keyboard") != std::string::npos) {
      intf.role = InterfaceRole::KEYBOARD_HID;
    }
    const auto paths = cm._cm_get_interfaces(he->device_id, _GUID_HID);
    // Later children with a path replace earlier ones, while hid_children keeps every matching id.
    if (!paths.empty()) intf.hid_path = paths.front();
  }
  return intf;
}

}  // namespace

std::optional<std::pair<int, int>> _search_vid_pid(std::string_view id) noexcept {
  // A failed candidate does not end the search; it resumes one character further on, so a later
  // well-formed pair is still found.
  for (std::size_t i = id.find("VID_"); i != std::string_view::npos; i = id.find("VID_", i + 1)) {
    const auto vid = hex_run(id, i + 4, 4);
    // Offsets from i: 4 for the prefix, 8 after the four digits, 13 after "&PID_". The digits are
    // tested first, which guarantees that i + 8 lies within the id and substr cannot throw in this
    // noexcept function.
    if (!vid || id.substr(i + 8, 5) != "&PID_") continue;
    const auto pid = hex_run(id, i + 13, 4);
    if (pid) return std::pair{*vid, *pid};
  }
  return std::nullopt;
}

std::optional<int> _search_mi(std::string_view id) noexcept {
  for (std::size_t i = id.find("MI_"); i != std::string_view::npos; i = id.find("MI_", i + 1)) {
    // The two digits are hexadecimal: "MI_02" gives 2 and "MI_0A" gives 10.
    if (const auto v = hex_run(id, i + 3, 2)) return *v;
  }
  return std::nullopt;
}

std::optional<std::string> _match_serial(std::string_view id) {
  static constexpr std::string_view HEAD = "USB\\VID_";
  if (id.substr(0, HEAD.size()) != HEAD) return std::nullopt;
  std::size_t i = HEAD.size();
  // The run cannot cross '&' or a backslash, so taking the longest one never needs backtracking.
  std::size_t end = word_run_end(id, i);
  if (end == i || id.substr(end, 5) != "&PID_") return std::nullopt;
  i = end + 5;
  end = word_run_end(id, i);
  // An interface node's id has "&MI_" here instead of the backslash and therefore gives no serial.
  if (end == i || end >= id.size() || id[end] != '\\') return std::nullopt;
  const std::string_view rest = id.substr(end + 1);
  // An instance part such as "6&1A2B&0&3" contains '&' and is refused, so the caller falls back to
  // the container id.
  if (rest.empty() || rest.find_first_of("&\\") != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::vector<TalvenorDevice> enumerate_devices(const TreeServices& services) {
  // Without a tree the whole set is replaced by the system's. A caller that supplies a tree must
  // supply scard and hub too, as both are dereferenced below.
  const TreeServices s = services.tree ? services : system_services();
  ConfigManager cm(*s.tree);
  const auto scard_map = _get_scard_reader_map(*s.scard);

  std::vector<PnpEntity> entities;
  for (const auto& [enumerator, is_hid] : {std::pair{"USB", false}, std::pair{"HID", true}}) {
    for (const auto& id : cm._cm_get_id_list(enumerator)) {
      const auto vp = _search_vid_pid(id);
      // Other makers' nodes are dropped before any property is read.
      if (!vp || !is_talvenor_vid_pid(vp->first, vp->second)) continue;
      const auto dn = cm._cm_locate(id);
      if (!dn || *dn == 0) continue;
      PnpEntity e;
      e.device_id = id;
      e.mi = _search_mi(id);
      // An unreadable property becomes empty text, which matches none of the classifier's tests.
      e.desc = cm._cm_get_prop_str(*dn, _CM_DRP_DEVICEDESC).value_or("");
      e.pnp_class = cm._cm_get_prop_str(*dn, _CM_DRP_CLASS).value_or("");
      e.service = cm._cm_get_prop_str(*dn, _CM_DRP_SERVICE).value_or("");
      e.container_id = cm._cm_get_devprop_guid(*dn, _PK_CONTAINER_ID);
      e.is_hid = is_hid;
      entities.push_back(std::move(e));
    }
  }

  // Containers in order of first appearance.
  std::vector<std::pair<std::string, std::vector<const PnpEntity*>>> containers;
  // Only pointers into entities are stored from here on, so that vector must not grow or be
  // reordered until the devices are built.
  for (const auto& e : entities) {
    // Without a container id a node cannot be tied to its siblings, so it is left out.
    if (!e.container_id || e.container_id->empty()) continue;
    auto it = std::find_if(containers.begin(), containers.end(),
                           [&](const auto& c) { return c.first == *e.container_id; });
    if (it == containers.end()) {
      containers.emplace_back(*e.container_id, std::vector<const PnpEntity*>{});
      // emplace_back may move the storage, so the iterator is taken again.
      it = containers.end() - 1;
    }
    it->second.push_back(&e);
  }

  std::vector<TalvenorDevice> devices;
  auto& log = core::logging::get_logger(TREE_LOGGER);
  for (const auto& [container_id, nodes] : containers) {
    std::vector<const PnpEntity*> usb_nodes, hid_entities;
    for (const auto* n : nodes) (n->is_hid ? hid_entities : usb_nodes).push_back(n);
    // The first USB node without an interface number stands for the device. A container that has
    // none, such as one with only HID nodes, yields no record.
    const auto parent = std::find_if(usb_nodes.begin(), usb_nodes.end(), [](const PnpEntity* n) { return !n->mi; });
    if (parent == usb_nodes.end()) continue;
    const PnpEntity& pe = **parent;
    const auto vp = _search_vid_pid(pe.device_id);
    if (!vp) continue;
    TalvenorDevice dev;
    dev.vid = vp->first;
    dev.pid = vp->second;
    dev.serial = _match_serial(pe.device_id).value_or(container_id);
    dev.composite_device_id = pe.device_id;
    dev.connection_type = ConnectionType::DIRECT_USB;

    std::vector<const PnpEntity*> children;
    for (const auto* n : usb_nodes) {
      if (n->mi) children.push_back(n);
    }
    // Every child here has mi, so the dereferences hold. Equal numbers keep their list order.
    std::stable_sort(children.begin(), children.end(),
                     [](const PnpEntity* a, const PnpEntity* b) { return *a->mi < *b->mi; });
    for (const auto* ue : children) dev.interfaces.push_back(build_interface(cm, *ue, hid_entities, scard_map));

    if (auto info = _read_usb_descriptors(cm, *s.hub, pe.device_id)) {
      // The speed is copied out before info is moved into the record. When the query gives none,
      // these fields keep their defaults.
      dev.usb_speed = info->speed;
      dev.usb_speed_mbps = info->speed_mbps;
      dev._usb_descriptors = std::move(*info);
    }
    // Runs after build_interface, so a role taken from a HID child counts as well.
    const bool fido = std::any_of(dev.interfaces.begin(), dev.interfaces.end(),
                                  [](const UsbInterface& i) { return i.role == InterfaceRole::FIDO_HID; });
    dev.device_type = fido ? DeviceType::BADGE : DeviceType::UNKNOWN;
    devices.push_back(std::move(dev));
    // dev has been moved from by now, so the stored copy is logged.
    log.debug("Found device: %s", devices.back().repr());
  }
  return devices;
}

void print_tree(const std::optional<std::vector<TalvenorDevice>>& given, std::ostream& out,
                const TreeServices& services) {
  // An empty list that was passed in is printed as such; only a missing one starts an enumeration.
  const std::vector<TalvenorDevice> devices = given ? *given : enumerate_devices(services);
  if (devices.empty()) {
    out << "No Talvenor USB devices found.\n";
    return;
  }
  for (const auto& dev : devices) {
    const UsbDescriptorInfo* info = dev._usb_descriptors ? &*dev._usb_descriptors : nullptr;
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(dev.vid), static_cast<unsigned>(dev.pid));
    out << "\n" << name(dev.device_type) << " [" << ids << "] serial=" << dev.serial;
    if (info) out << "  " << info->speed << " Speed";
    out << "\n  " << dev.composite_device_id << "\n";
    for (const auto& intf : dev.interfaces) {
      std::string extras;
      if (intf.hid_path && !intf.hid_path->empty()) extras += "  [HID]";
      if (intf.scard_reader_name && !intf.scard_reader_name->empty()) {
        extras += "  [SCard: \"" + *intf.scard_reader_name + "\"]";
      }
      if (info) {
        if (const auto bi = info->get_binterval(intf.interface_number, "IN")) extras += "  bInterval=" + std::to_string(*bi);
      }
      char mi[16];
      std::snprintf(mi, sizeof mi, "%02d", intf.interface_number);
      std::string role(name(intf.role));
      // Pads short names so the columns line up. The size test matters because resize would cut a
      // longer name.
      if (role.size() < 15) role.resize(15, ' ');
      out << "  " << (intf.role == InterfaceRole::FIDO_HID ? "*" : " ") << " MI_" << mi << "  " << role << "  "
          << intf.name << extras << "\n";
    }
  }
}

void print_tree(const std::optional<std::vector<TalvenorDevice>>& devices) { print_tree(devices, std::cout); }

}  // namespace talvenor::devices::usb
