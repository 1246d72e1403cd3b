#include "platform/pnp_devices.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/utf8.h"

namespace talvenor::platform::pnp {

namespace {

// A JSON string as ConvertTo-Json writes it (control characters and the
// characters it always escapes as \uXXXX). Bytes that are no UTF-8 become
// U+FFFD, as the text's way through UTF-16 makes them on Windows: one
// device's odd name never makes the whole answer unparseable.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::decode(s, i);
      if (d.valid) {
        out.append(s.substr(i, d.len));
      } else {
        utf8::append(out, U'\uFFFD');
      }
      i += d.len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string object(const PnpRecord& r, const std::string& indent) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"InstanceId", &r.instance_id}, {"FriendlyName", &r.friendly_name}, {"Description", &r.description},
      {"Manufacturer", &r.manufacturer}, {"Status", &r.status}, {"Class", &r.pnp_class}};
  std::string out = indent + "{\r\n";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    out += indent + "    \"" + fields[i].first + "\":  " + json_string(*fields[i].second);
    out += i + 1 < std::size(fields) ? ",\r\n" : "\r\n";
  }
  return out + indent + "}";
}

// "USB\VID_1915&PID_520B\SERIAL" -> ("VID_1915&PID_520B", "SERIAL").
std::optional<std::pair<std::string, std::string>> split_id(std::string_view id) {
  if (id.size() < 4 || !same_id(id.substr(0, 4), "USB\\")) return std::nullopt;
  const auto rest = id.substr(4);
  const auto slash = rest.find('\\');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

class TreePnpDevices final : public PnpDevices {
 public:
  explicit TreePnpDevices(DeviceTree* tree) : tree_(tree) {
    if (!tree_) {
      owned_ = process_device_tree_handle();
      tree_ = owned_.get();
    }
  }

  QueryOutput usb_class_query() override {
    std::vector<PnpRecord> records;
    for (const auto& n : tree_->nodes()) {
      if (n.kind != DeviceNodeKind::usb_device) continue;
      PnpRecord r;
      r.instance_id = n.instance_id;
      r.friendly_name = n.description;
      r.description = n.description;
      r.manufacturer = n.manufacturer;
      records.push_back(std::move(r));
    }
    return {0, convert_to_json(records)};
  }

  std::vector<std::string> usb_keys() override {
    if (!tree_->listable()) throw PnpError(ERROR_ACCESS_DENIED, win_error_text(ERROR_ACCESS_DENIED));
    std::vector<std::string> keys;
    for (const auto& d : devices()) {
      if (std::find(keys.begin(), keys.end(), d.key) == keys.end()) keys.push_back(d.key);
    }
    return keys;
  }

  std::vector<std::string> instance_keys(const std::string& vid_pid_key) override {
    std::vector<std::string> out;
    for (const auto& d : devices()) {
      if (same_id(d.key, vid_pid_key)) out.push_back(d.instance);
    }
    if (out.empty()) throw PnpError(ERROR_FILE_NOT_FOUND, win_error_text(ERROR_FILE_NOT_FOUND));
    return out;
  }

  std::optional<std::string> value(const std::string& vid_pid_key, const std::string& instance_key,
                                   const std::string& value_name) override {
    for (const auto& d : devices()) {
      if (!same_id(d.key, vid_pid_key) || !same_id(d.instance, instance_key)) continue;
      if (same_id(value_name, "Class")) return d.composite ? "USB" : d.node.setup_class;
      if (same_id(value_name, "DeviceDesc")) return d.composite ? "USB Composite Device" : d.node.description;
      return std::nullopt;
    }
    throw PnpError(ERROR_FILE_NOT_FOUND, win_error_text(ERROR_FILE_NOT_FOUND));
  }

 private:
  struct Device {
    std::string key, instance;
    DeviceNode node;
    bool composite = false;
  };

  std::vector<Device> devices() {
    const auto nodes = tree_->nodes();
    std::vector<Device> out;
    for (const auto& n : nodes) {
      if (n.kind != DeviceNodeKind::usb_device) continue;
      const auto parts = split_id(n.instance_id);
      if (!parts) continue;
      const auto interfaces = std::count_if(nodes.begin(), nodes.end(), [&](const DeviceNode& i) {
        return i.kind == DeviceNodeKind::usb_interface && same_id(i.parent_id, n.instance_id);
      });
      out.push_back({parts->first, parts->second, n, interfaces > 1});
    }
    return out;
  }

  DeviceTree* tree_;
  std::unique_ptr<DeviceTree> owned_;
};

}  // namespace

std::string win_error_text(std::uint32_t code) {
  const char* text = "Unknown error";
  switch (code) {
    case ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified"; break;
    case ERROR_ACCESS_DENIED: text = "Access is denied"; break;
    default: break;
  }
  return "[WinError " + std::to_string(code) + "] " + text;
}

std::string convert_to_json(const std::vector<PnpRecord>& records) {
  if (records.empty()) return "";
  if (records.size() == 1) return object(records.front(), "") + "\r\n";
  std::string out = "[\r\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += object(records[i], "    ");
    out += i + 1 < records.size() ? ",\r\n" : "\r\n";
  }
  return out + "]\r\n";
}

std::unique_ptr<PnpDevices> tree_pnp_devices(DeviceTree* tree) { return std::make_unique<TreePnpDevices>(tree); }

}  // namespace talvenor::platform::pnp
