#include "monitors/monitor_usb.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "core/logging.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::monitors {

namespace dc = platform::device_change;
using nlohmann::ordered_json;

namespace {

core::logging::Logger& logger() { return core::logging::get_logger(MONITOR_USB_LOGGER); }

std::uint32_t u32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, the text of
// devices::usb::_guid_to_str, written without printf: it runs for every
// device-change message.
std::string guid_at(const std::uint8_t* p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char out[38];
  std::size_t n = 0;
  const auto put = [&](std::uint64_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out[n++] = kHex[(v >> shift) & 0xF];
  };
  out[n++] = '{';
  put(u32(p), 8);
  out[n++] = '-';
  put(u16(p + 4), 4);
  out[n++] = '-';
  put(u16(p + 6), 4);
  out[n++] = '-';
  put(p[8], 2);
  put(p[9], 2);
  out[n++] = '-';
  for (int i = 10; i < 16; ++i) put(p[i], 2);
  out[n++] = '}';
  return std::string(out, n);
}

// The UTF-16 text from `at` to its NUL or the record's end, as UTF-8.
std::string utf16_name(dc::LParam lp, std::size_t at) {
  std::size_t end = at;
  while (end + 1 < lp.size && u16(lp.data + end) != 0) end += 2;
  const std::size_t count = (end - at) / 2;
  const auto unit = [&](std::size_t k) { return static_cast<char16_t>(u16(lp.data + at + 2 * k)); };
  // Device names are ASCII: their leading ASCII run is copied byte for byte.
  std::string out(count, '\0');
  std::size_t k = 0;
  for (; k < count; ++k) {
    const char16_t u = unit(k);
    if (u >= 0x80) break;
    out[k] = static_cast<char>(u);
  }
  out.resize(k);
  if (k == count) return out;
  // The rest, from a non-ASCII unit on: no surrogate pair spans the cut.
  std::u16string rest(count - k, u'\0');
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = unit(k + i);
  out += platform::utf8::from_utf16(rest);
  return out;
}

ordered_json handle_value(std::uint64_t v) { return v == 0 ? ordered_json() : ordered_json(v); }

}  // namespace

const std::vector<std::string>& DEV_NAME_FILTER() {
  static const std::vector<std::string> filter{"VID_1915&PID_520B", "HID#VID_1915&PID_520B"};
  return filter;
}

bool matches_dev_name_filter(std::string_view text) {
  for (const auto& f : DEV_NAME_FILTER()) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::uint8_t> device_notification_filter() {
  std::vector<std::uint8_t> b(DEV_BROADCAST_DEVICEINTERFACE_SIZE, 0);
  b[0] = static_cast<std::uint8_t>(DEV_BROADCAST_DEVICEINTERFACE_SIZE);
  b[4] = static_cast<std::uint8_t>(DBT_DEVTYP_DEVICEINTERFACE);
  std::memcpy(b.data() + 12, dc::USB_DEVICE_CLASS_BYTES, 16);
  return b;
}

dc::HDevNotify register_device_notification(dc::DeviceChange& layer, dc::Hwnd hwnd) {
  const auto filter = device_notification_filter();
  return layer.register_device_notification(hwnd, filter);
}

ordered_json interpret_lparam(dc::LParam lp) {
  ordered_json rec = ordered_json::object();
  if (!lp.data || lp.size < 12) return rec;
  const std::uint32_t type = u32(lp.data + 4);
  const std::uint8_t* p = lp.data;
  if (type == DBT_DEVTYP_DEVICEINTERFACE && lp.size >= 28) {
    // The most frequent message: its three fields entered in one allocation.
    auto& fields = rec.get_ref<ordered_json::object_t&>();
    fields.reserve(3);
    fields.emplace_back("devicetype", type);
    fields.emplace_back("name", utf16_name(lp, 28));
    fields.emplace_back("classguid", guid_at(p + 12));
    return rec;
  }
  rec["devicetype"] = type;
  if (type == DBT_DEVTYP_VOLUME && lp.size >= 18) {
    rec["unitmask"] = u32(p + 12);
    rec["flags"] = u16(p + 16);
  } else if (type == DBT_DEVTYP_PORT && lp.size >= 12) {
    rec["name"] = utf16_name(lp, 12);
  } else if (type == DBT_DEVTYP_HANDLE && lp.size >= 53) {
    rec["handle"] = handle_value(u64(p + 16));
    rec["hdevnotify"] = handle_value(u64(p + 24));
    rec["eventguid"] = guid_at(p + 32);
    rec["nameoffset"] = u32(p + 48);
    rec["data"] = static_cast<int>(static_cast<std::int8_t>(p[52]));
  }
  return rec;
}

std::optional<std::string> device_id_from_path(std::string_view path) {
  const auto a = path.find('#');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = path.find('#', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto c = path.find('#', b + 1);
  return std::string(path.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1));
}

// ---- the earlier monitor

UsbMonitor::UsbMonitor(EventHandler event_handler, UsbMonitorDeps deps)
    : event_handler_(std::move(event_handler)), deps_(deps) {
  if (!deps_.sleeper) deps_.sleeper = &core::system_sleeper();
  if (!deps_.layer) {
    own_layer_ = std::make_unique<dc::DeviceChange>();
    deps_.layer = own_layer_.get();
  }
  if (!deps_.pnp) {
    own_pnp_ = platform::pnp::tree_pnp_devices();
    deps_.pnp = own_pnp_.get();
  }
}

UsbMonitor::~UsbMonitor() {
  // The class's procedure reaches this object: it goes first.
  if (class_atom_) deps_.layer->unregister_class(*class_atom_);
}

void UsbMonitor::run() {
  load_initial_state();
  exit_flag_ = false;  // a stop before this point is lost, as the design states
  dc::DeviceChange* layer = deps_.layer;
  if (!class_atom_) {
    const auto atom = layer->register_class(
        "USBMonitor", [this](dc::Hwnd h, std::uint32_t m, std::uintptr_t w, dc::LParam l) { return wnd_proc(h, m, w, l); });
    if (atom == 0) throw std::runtime_error("[WinError " + std::to_string(layer->last_error()) + "] RegisterClass failed");
    class_atom_ = atom;
  }
  hwnd_ = layer->create_window(*class_atom_, "USB Monitor");
  if (hwnd_ == 0) throw std::runtime_error("Failed to create window");
  struct Release {
    dc::DeviceChange* layer;
    const dc::Hwnd& hwnd;
    const dc::HDevNotify& registered;
    ~Release() {
      if (registered) layer->unregister_device_notification(registered);
      layer->destroy_window(hwnd);
    }
  } release{layer, hwnd_, registered_};
  registered_ = register_device_notification(*layer, hwnd_);
  if (registered_ == 0) throw std::runtime_error("Failed to register device notification");
  while (!exit_flag_) {
    layer->peek_and_dispatch(hwnd_);
    deps_.sleeper->sleep_for(std::chrono::milliseconds(100));
  }
}

void UsbMonitor::load_initial_state() {
  connected_devices_.clear();
  const auto out = deps_.pnp->usb_class_query();
  if (out.exit_code != 0) {
    logger().debug("Error: %s", out.output);
    return;
  }
  if (out.output.empty()) {
    logger().debug("No USB devices found.");
  } else {
    ordered_json devices = ordered_json::parse(out.output);
    if (devices.is_object()) devices = ordered_json::array({devices});  // a lone device
    for (const auto& d : devices) {
      if (d.is_object() && d.contains("Status") && d["Status"] == "Unknown") continue;
      const std::string instance = d.is_object() && d.contains("InstanceId") && d["InstanceId"].is_string()
                                       ? d["InstanceId"].get<std::string>()
                                       : std::string();
      if (!matches_dev_name_filter(instance)) continue;
      try {
        const auto slash = instance.rfind('\\');
        const std::string id = slash == std::string::npos ? instance : instance.substr(slash + 1);
        logger().debug("Device ID: %s %s", id, instance);
        connected_devices_.insert(id);
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        logger().debug("Cannot parse %s %s", d.dump(), e.what());
      }
    }
  }
  // The set as Python prints it.
  std::string ids;
  for (const auto& id : connected_devices_) ids += (ids.empty() ? "" : ", ") + core::pytext::repr_str(id);
  logger().debug("%s", connected_devices_.empty() ? std::string("set()") : "{" + ids + "}");
}

std::intptr_t UsbMonitor::wnd_proc(dc::Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam, dc::LParam lparam) {
  if (msg == WM_DEVICECHANGE) {
    const auto rec = interpret_lparam(lparam);
    const std::string name = rec.contains("name") ? rec["name"].get<std::string>() : std::string();
    if (matches_dev_name_filter(name)) {
      // A name without a third piece yields no identifier: the message is only passed on.
      if (const auto id = device_id_from_path(name)) {
        if (wparam == DBT_DEVICEARRIVAL) {
          handle_event({{"device_id", *id}, {"change", "PLUGGED_IN"}});
        } else if (wparam == DBT_DEVICEREMOVECOMPLETE) {
          handle_event({{"device_id", *id}, {"change", "PLUGGED_OUT"}});
        }
      }
    }
  }
  return dc::default_window_procedure(hwnd, msg, wparam, lparam);
}

void UsbMonitor::handle_event(const ordered_json& change) {
  const ordered_json none;
  const ordered_json& id = change.contains("device_id") ? change["device_id"] : none;
  const ordered_json& what = change.contains("change") ? change["change"] : none;
  if (what == "PLUGGED_IN" && id.is_string()) {
    connected_devices_.insert(id.get<std::string>());
  } else if (what == "PLUGGED_OUT" && id.is_string()) {
    connected_devices_.erase(id.get<std::string>());
  } else if (what != "PLUGGED_IN" && what != "PLUGGED_OUT") {
    logger().debug("Device id %s Unknown event change %s", core::pytext::PyValue(id), core::pytext::PyValue(what));
  }
  if (event_handler_) {
    ordered_json state = {{"connected_devices", ordered_json::array()}};
    for (const auto& d : connected_devices_) state["connected_devices"].push_back(d);
    event_handler_(state, change);
  }
}

}  // namespace talvenor::monitors
