// Configuration-manager access: GUID texts, string lists and the node queries
// over one device-tree snapshot.
#include "devices/manager/usb_tree.h"

#include <cstdio>
#include <mutex>

#include "platform/smartcard.h"
#include "platform/usb_hub.h"
#include "platform/utf8.h"

namespace talvenor::devices::usb {

namespace {

char upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_id(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}


// A whole group of hex digits, as Python's int(text, 16) would read it for
// the plain digit texts that GUIDs hold; none for anything else or when the
// value does not fit.
std::optional<std::uint64_t> hex_number(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = _hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > max) return std::nullopt;
  }
  return v;
}

// UTF-16 code units of a UTF-8 text (invalid bytes count one each).
std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = platform::utf8::decode(s, i);
    n += (d.valid && d.cp >= 0x10000) ? 2 : 1;
    i += d.len;
  }
  return n;
}

std::u16string to_utf16(std::string_view s) { return platform::utf8::to_utf16(s); }
std::string to_utf8(std::u16string_view s) { return platform::utf8::from_utf16(s); }

// Process-wide devnode handles: nonzero, one per upper-case id, never reused.
struct DevNodeTable {
  std::mutex mu;  // guards both members
  std::unordered_map<std::string, DevNode> by_id;
  std::vector<std::string> ids;  // handle - 1 to upper-case id
};

DevNodeTable& devnodes() {
  static DevNodeTable table;
  return table;
}

DevNode handle_for(const std::string& upper) {
  auto& t = devnodes();
  std::lock_guard lock(t.mu);
  const auto [it, added] = t.by_id.try_emplace(upper, static_cast<DevNode>(t.ids.size() + 1));
  if (added) t.ids.push_back(upper);
  return it->second;
}

std::optional<std::string> id_for(DevNode dn) {
  auto& t = devnodes();
  std::lock_guard lock(t.mu);
  if (dn == 0 || dn > t.ids.size()) return std::nullopt;
  return t.ids[dn - 1];
}

// A registry-property text as the fixed 512-character buffer returns it.
std::optional<std::string> fit_prop(std::string_view value) {
  const auto nul = value.find('\0');
  if (nul != std::string_view::npos) value = value.substr(0, nul);
  if (utf16_units(value) + 1 > _PROP_BUFFER_CHARS) return std::nullopt;
  return std::string(value);
}

}  // namespace

int _hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<SpeedEntry> _speed_name(int code) noexcept {
  switch (code) {
    case 0: return SpeedEntry{"Low", 2};
    case 1: return SpeedEntry{"Full", 12};
    case 2: return SpeedEntry{"High", 480};
    case 3: return SpeedEntry{"Super", 5000};
    default: return std::nullopt;
  }
}

_GUID _parse_guid_str(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dash = s.find('-', start);
    parts.push_back(s.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos || parts.size() == 5) break;
    start = dash + 1;
  }
  if (parts.size() < 5) throw GuidFormatError("GUID text needs five groups: " + std::string(s.substr(0, 64)));
  // The fifth group ends at the next hyphen, if any.
  if (const auto dash = parts[4].find('-'); dash != std::string_view::npos) parts[4] = parts[4].substr(0, dash);
  _GUID g;
  const auto d1 = hex_number(parts[0], 0xFFFFFFFFu);
  const auto d2 = hex_number(parts[1], 0xFFFFu);
  const auto d3 = hex_number(parts[2], 0xFFFFu);
  if (!d1 || !d2 || !d3) throw GuidFormatError("GUID group is no hex number");
  g.Data1 = static_cast<std::uint32_t>(*d1);
  g.Data2 = static_cast<std::uint16_t>(*d2);
  g.Data3 = static_cast<std::uint16_t>(*d3);
  const std::size_t n4 = parts[3].size() + parts[4].size();
  if (n4 % 2 != 0 || n4 > 16) throw GuidFormatError("GUID tail is not up to 8 hex bytes");
  std::size_t k = 0;
  auto digit_at = [&](std::size_t i) { return i < parts[3].size() ? parts[3][i] : parts[4][i - parts[3].size()]; };
  for (std::size_t i = 0; i < n4; i += 2) {
    const int hi = _hex_digit(digit_at(i));
    const int lo = _hex_digit(digit_at(i + 1));
    if (hi < 0 || lo < 0) throw GuidFormatError("GUID tail is not up to 8 hex bytes");
    g.Data4[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return g;
}

std::string _guid_to_str(const _GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::vector<std::string> _split_string_list(std::u16string_view buffer) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= buffer.size(); ++i) {
    if (i == buffer.size() || buffer[i] == u'\0') {
      if (i > start) out.push_back(to_utf8(buffer.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// ---- ConfigManager

const std::vector<platform::DeviceNode>& ConfigManager::snapshot() {
  if (!nodes_) {
    nodes_ = tree_.nodes();
    for (std::size_t i = 0; i < nodes_->size(); ++i) index_.try_emplace(upper_id((*nodes_)[i].instance_id), i);
  }
  return *nodes_;
}

const platform::DeviceNode* ConfigManager::find(std::string_view device_id) {
  const auto& all = snapshot();
  const auto it = index_.find(upper_id(device_id));
  return it == index_.end() ? nullptr : &all[it->second];
}

const platform::DeviceNode* ConfigManager::node_of(DevNode dn) {
  const auto id = id_for(dn);
  return id ? find(*id) : nullptr;
}

std::vector<std::string> ConfigManager::_cm_get_id_list(std::string_view enumerator) {
  const bool hid = platform::same_id(enumerator, "HID");
  if (!hid && !platform::same_id(enumerator, "USB")) return {};
  // The multi-string Windows fills in: each id ended by a NUL, one more at the end.
  std::u16string buffer;
  for (const auto& n : snapshot()) {
    if ((n.kind == platform::DeviceNodeKind::hid) != hid) continue;
    buffer += to_utf16(n.instance_id);
    buffer.push_back(u'\0');
  }
  if (buffer.empty()) return {};
  buffer.push_back(u'\0');
  return _split_string_list(buffer);
}

std::optional<DevNode> ConfigManager::_cm_locate(std::string_view device_id) {
  const auto* n = find(device_id);
  if (!n) return std::nullopt;
  return handle_for(upper_id(n->instance_id));
}

std::optional<DevNode> ConfigManager::_cm_parent(DevNode dn) {
  const auto* n = node_of(dn);
  if (!n || n->parent_id.empty()) return std::nullopt;
  return handle_for(upper_id(n->parent_id));
}

std::optional<std::string> ConfigManager::_cm_device_id(DevNode dn) {
  const auto* n = node_of(dn);
  if (!n || utf16_units(n->instance_id) + 1 > _DEVICE_ID_BUFFER_CHARS) return std::nullopt;
  return n->instance_id;
}

std::optional<std::string> ConfigManager::_cm_get_prop_str(DevNode dn, std::uint32_t prop_id) {
  const auto* n = node_of(dn);
  if (!n) return std::nullopt;
  switch (prop_id) {
    case _CM_DRP_DEVICEDESC: return n->description.empty() ? std::nullopt : fit_prop(n->description);
    case _CM_DRP_SERVICE: return n->service.empty() ? std::nullopt : fit_prop(n->service);
    case _CM_DRP_CLASS: return n->setup_class.empty() ? std::nullopt : fit_prop(n->setup_class);
    default: return std::nullopt;
  }
}

std::optional<std::string> ConfigManager::_cm_get_devprop_guid(DevNode dn, const _DEVPROPKEY& pk) {
  const auto* n = node_of(dn);
  if (!n || !(pk == _PK_CONTAINER_ID) || n->container_id.empty()) return std::nullopt;
  try {
    return _guid_to_str(_parse_guid_str(n->container_id));
  } catch (const GuidFormatError&) {
    return std::nullopt;  // not a GUID-typed value: the property read fails
  }
}

std::optional<std::uint32_t> ConfigManager::_cm_get_devprop_uint32(DevNode dn, const _DEVPROPKEY& pk) {
  const auto* n = node_of(dn);
  if (!n || !(pk == _PK_ADDRESS)) return std::nullopt;
  return n->address;
}

std::vector<std::string> ConfigManager::_cm_get_interfaces(std::string_view device_id, std::string_view guid_str) {
  const _GUID g = _parse_guid_str(guid_str);
  const auto* n = find(device_id);
  if (!n) return {};
  std::string key = _guid_to_str(g);
  key = key.substr(1, key.size() - 2);
  const auto it = n->interface_paths.find(key);
  if (it == n->interface_paths.end()) return {};
  std::u16string buffer;
  for (const auto& p : it->second) {
    buffer += to_utf16(p);
    buffer.push_back(u'\0');
  }
  buffer.push_back(u'\0');
  if (buffer.size() <= 1) return {};  // the lone terminator of an empty list
  return _split_string_list(buffer);
}

TreeServices system_services() {
  return {&platform::process_device_tree(), &platform::smartcard::system_smartcard(), &platform::usb_hub::system_usb_hub()};
}

}  // namespace talvenor::devices::usb
