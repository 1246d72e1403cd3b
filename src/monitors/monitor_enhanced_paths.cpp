// Device name parsing, the composite-device walk of the Enum USB keys and
// the instance lookup. The parsers are small scanners with the leftmost
// matches of their case-insensitive patterns, linear in the name's length.
#include <cctype>
#include <exception>

#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_usb.h"

namespace talvenor::monitors::monitor_enhanced {

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_hex_or_amp(char c) { return is_hex(c) || c == '&'; }

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Case-insensitive comparison of `s` at `at` with the upper-case `word`.
bool word_at(std::string_view s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (upper(s[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t run_end(std::string_view s, std::size_t from, bool (*in_class)(char)) {
  while (from < s.size() && in_class(s[from])) ++from;
  return from;
}

// Leftmost `delim` + run + `delim`, the run in `in_class`, of exactly `exact`
// characters (0: one or more). Every run lies between two delimiters, none
// of which is in the class, so each character is looked at a bounded number
// of times.
std::optional<std::string> delimited_run(std::string_view s, char delim, bool (*in_class)(char), std::size_t exact) {
  std::size_t i = s.find(delim);
  while (i != std::string_view::npos) {
    const std::size_t start = i + 1;
    const std::size_t end = run_end(s, start, in_class);
    const std::size_t len = end - start;
    if (end < s.size() && s[end] == delim && len > 0 && (exact == 0 || len == exact)) {
      return std::string(s.substr(start, len));
    }
    i = s.find(delim, end > i ? end : i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> extract_vid_pid(std::string_view device_path) {
  // "VID_([0-9A-F]+)&PID_([0-9A-F]+)": no "VID_" starts inside a hex run, so
  // the scan resumes after each failed candidate's run.
  std::size_t i = 0;
  while (i + 4 <= device_path.size()) {
    if (!word_at(device_path, i, "VID_")) {
      ++i;
      continue;
    }
    const std::size_t vs = i + 4;
    const std::size_t ve = run_end(device_path, vs, is_hex);
    if (ve > vs && word_at(device_path, ve, "&PID_")) {
      const std::size_t ps = ve + 5;
      const std::size_t pe = run_end(device_path, ps, is_hex);
      if (pe > ps) {
        return std::make_pair(std::string(device_path.substr(vs, ve - vs)),
                              std::string(device_path.substr(ps, pe - ps)));
      }
    }
    i = ve > vs ? ve : i + 1;
  }
  return std::nullopt;
}

std::optional<std::string> extract_serial_from_path(std::string_view device_path) {
  if (auto s = delimited_run(device_path, '#', is_hex, 12)) return s;
  if (auto s = delimited_run(device_path, '\\', is_hex, 12)) return s;
  if (auto s = delimited_run(device_path, '#', is_hex_or_amp, 0)) return s;
  return delimited_run(device_path, '\\', is_hex_or_amp, 0);
}

std::optional<std::string> extract_instance_id(std::string_view device_path) {
  // The third field when backslashes count as "#"; empty fields count.
  std::size_t field = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= device_path.size(); ++i) {
    if (i == device_path.size() || device_path[i] == '#' || device_path[i] == '\\') {
      if (field == 2) return std::string(device_path.substr(start, i - start));
      ++field;
      start = i + 1;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> get_composite_devices_by_serial(platform::pnp::PnpDevices& pnp) {
  std::map<std::string, std::string> composite_by_serial;
  auto& log = module_logger();
  std::vector<std::string> vid_pid_keys;
  try {
    vid_pid_keys = pnp.usb_keys();
  } catch (const std::exception& e) {
    log.error("Error accessing registry: %s", e.what());
    return composite_by_serial;
  }
  for (const auto& vid_pid : vid_pid_keys) {
    try {
      std::string up;
      up.reserve(vid_pid.size());
      for (char c : vid_pid) up += upper(c);
      if (up.find(MAKER_VID_KEY) == std::string::npos) continue;
      const auto instances = pnp.instance_keys(vid_pid);
      for (const auto& instance : instances) {
        try {
          const auto cls = pnp.value(vid_pid, instance, "Class");
          if (!cls) continue;
          const auto desc = pnp.value(vid_pid, instance, "DeviceDesc");
          if (!desc) continue;
          if (*cls != "USB" || desc->empty() || desc->find("Composite") == std::string::npos) continue;
          // "([0-9A-F]+)$": the trailing hex run of the name.
          std::size_t b = instance.size();
          while (b > 0 && is_hex(instance[b - 1])) --b;
          if (b == instance.size()) continue;
          composite_by_serial[instance.substr(b)] = "USB\\" + vid_pid + "\\" + instance;
        } catch (const std::exception& e) {
          log.debug("Error processing serial key: %s", e.what());
        }
      }
    } catch (const std::exception& e) {
      log.debug("Error processing VID/PID key: %s", e.what());
    }
  }
  return composite_by_serial;
}

Json get_usb_instance_path_from_event(std::string_view device_name, platform::pnp::PnpDevices& pnp) {
  Json info = Json::object();
  info["device_path"] = std::string(device_name);
  info["serial"] = nullptr;
  info["vid_pid"] = nullptr;
  info["instance_id"] = nullptr;
  info["usb_instance_path"] = nullptr;
  info["connection_type"] = "UNKNOWN";

  const auto serial = extract_serial_from_path(device_name);
  if (serial) info["serial"] = *serial;
  if (auto vp = extract_vid_pid(device_name)) info["vid_pid"] = Json::array({vp->first, vp->second});
  if (auto id = extract_instance_id(device_name)) info["instance_id"] = *id;
  if (!serial || serial->empty()) return info;

  const auto composite = get_composite_devices_by_serial(pnp);
  if (auto it = composite.find(*serial); it != composite.end()) {
    info["usb_instance_path"] = it->second;
    info["connection_type"] = "USB_DIRECT";
  } else {
    info["connection_type"] = "BLE_BRIDGE";
  }
  return info;
}

Json enhanced_interpret_lparam(platform::device_change::LParam lparam, platform::pnp::PnpDevices& pnp,
                               const core::Clock& clock) {
  Json device_info = interpret_lparam(lparam);
  std::string device_name;
  if (auto it = device_info.find("name"); it != device_info.end() && it->is_string()) {
    device_name = it->get<std::string>();
  }
  if (device_name.empty()) return device_info;
  const Json instance = get_usb_instance_path_from_event(device_name, pnp);
  for (const auto& [key, value] : instance.items()) device_info[key] = value;
  device_info["event_timestamp"] = clock.time();
  return device_info;
}

}  // namespace talvenor::monitors::monitor_enhanced
