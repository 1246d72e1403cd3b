#include "platform/device_change.h"

#include <cstring>
#include <exception>
#include <iostream>

#include "platform/utf8.h"

namespace talvenor::platform::device_change {

namespace {

struct ClassEntry {
  std::string name;
  WindowProcedure procedure;
  const DeviceChange* owner;
};

// Window classes are process-wide, as on Windows.
struct ClassTable {
  std::mutex mu;  // guards both members
  std::map<Atom, ClassEntry> by_atom;
  Atom next = 0xC000;
};

ClassTable& classes() {
  static ClassTable t;
  return t;
}

std::optional<WindowProcedure> procedure_of(Atom atom) {
  auto& t = classes();
  std::lock_guard lock(t.mu);
  const auto it = t.by_atom.find(atom);
  if (it == t.by_atom.end()) return std::nullopt;
  return it->second.procedure;
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::intptr_t default_window_procedure(Hwnd, std::uint32_t, std::uintptr_t, LParam) noexcept { return 0; }

std::vector<std::uint8_t> interface_broadcast(std::string_view name) {
  const std::u16string units = utf8::to_utf16(name);
  std::size_t size = INTERFACE_NAME_OFFSET + 2 * (units.size() + 1);
  size = std::max<std::size_t>(INTERFACE_RECORD_SIZE, (size + 3) / 4 * 4);
  std::vector<std::uint8_t> b(size, 0);
  put_u32(b, 0, static_cast<std::uint32_t>(size));
  put_u32(b, 4, DBT_DEVTYP_DEVICEINTERFACE);
  std::memcpy(b.data() + 12, USB_DEVICE_CLASS_BYTES, 16);
  for (std::size_t i = 0; i < units.size(); ++i) {
    b[INTERFACE_NAME_OFFSET + 2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
    b[INTERFACE_NAME_OFFSET + 2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  return b;
}

DeviceChange::DeviceChange(std::function<std::unique_ptr<UsbDeviceEventSource>(const std::string&)> open_events)
    : open_events_(std::move(open_events)) {
  if (!open_events_) {
    open_events_ = [](const std::string& devtype) { return process_usb_device_events("", devtype); };
  }
}

DeviceChange::~DeviceChange() {
  auto& t = classes();
  std::lock_guard lock(t.mu);
  std::erase_if(t.by_atom, [this](const auto& e) { return e.second.owner == this; });
}

Atom DeviceChange::register_class(const std::string& name, WindowProcedure procedure) {
  auto& t = classes();
  std::lock_guard lock(t.mu);
  for (const auto& [atom, e] : t.by_atom) {
    if (e.name == name) {
      set_last_error(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  if (!procedure || name.empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Atom atom = t.next++;
  t.by_atom[atom] = {name, std::move(procedure), this};
  std::lock_guard own(mu_);
  classes_.push_back(atom);
  return atom;
}

void DeviceChange::unregister_class(Atom atom) {
  auto& t = classes();
  std::lock_guard lock(t.mu);
  const auto it = t.by_atom.find(atom);
  if (it != t.by_atom.end() && it->second.owner == this) t.by_atom.erase(it);
}

Hwnd DeviceChange::create_window(Atom atom, const std::string& title) {
  if (!procedure_of(atom)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(mu_);
  const Hwnd h = next_hwnd_++;
  windows_[h] = {atom, title};
  return h;
}

void DeviceChange::destroy_window(Hwnd hwnd) {
  std::vector<std::unique_ptr<UsbDeviceEventSource>> gone;
  std::lock_guard lock(mu_);
  windows_.erase(hwnd);
  queues_.erase(hwnd);
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->second.hwnd == hwnd) {
      gone.push_back(std::move(it->second.source));
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
}

HDevNotify DeviceChange::register_device_notification(Hwnd hwnd, std::span<const std::uint8_t> filter) {
  {
    std::lock_guard lock(mu_);
    if (!windows_.count(hwnd)) {
      last_error_ = ERROR_INVALID_WINDOW_HANDLE;
      return 0;
    }
  }
  const bool usb_interfaces = filter.size() >= INTERFACE_RECORD_SIZE && filter[4] == DBT_DEVTYP_DEVICEINTERFACE &&
                              std::memcmp(filter.data() + 12, USB_DEVICE_CLASS_BYTES, 16) == 0;
  if (!usb_interfaces) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::unique_ptr<UsbDeviceEventSource> source;
  try {
    source = open_events_("usb_device");
  } catch (const std::exception&) {
    source.reset();
  }
  std::lock_guard lock(mu_);
  if (!source) {
    last_error_ = ERROR_INVALID_PARAMETER;
    return 0;
  }
  const HDevNotify h = next_notify_++;
  registrations_[h] = {hwnd, std::move(source)};
  return h;
}

void DeviceChange::unregister_device_notification(HDevNotify handle) {
  std::unique_ptr<UsbDeviceEventSource> gone;
  std::lock_guard lock(mu_);
  const auto it = registrations_.find(handle);
  if (it == registrations_.end()) return;
  gone = std::move(it->second.source);
  registrations_.erase(it);
}

std::uint32_t DeviceChange::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

void DeviceChange::set_last_error(std::uint32_t code) {
  std::lock_guard lock(mu_);
  last_error_ = code;
}

void DeviceChange::post(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                        std::optional<std::vector<std::uint8_t>> record) {
  std::lock_guard lock(mu_);
  if (!windows_.count(hwnd)) return;
  queues_[hwnd].push_back({msg, wparam, std::move(record)});
}

void DeviceChange::pull_notices(Hwnd hwnd) {
  // The sources are only read here, on the pumping thread.
  std::vector<UsbDeviceEventSource*> sources;
  {
    std::lock_guard lock(mu_);
    for (auto& [h, r] : registrations_) {
      if (r.hwnd == hwnd && r.source) sources.push_back(r.source.get());
    }
  }
  for (auto* s : sources) {
    for (int i = 0; i < 256; ++i) {
      std::optional<UsbDeviceEvent> ev;
      try {
        ev = s->wait(std::chrono::milliseconds(0));
      } catch (const std::exception& e) {
        std::cerr << "device notification source failed: " << e.what() << "\n";
        break;
      }
      if (!ev) break;
      std::uintptr_t wparam;
      if (ev->action == "add") {
        wparam = DBT_DEVICEARRIVAL;
      } else if (ev->action == "remove") {
        wparam = DBT_DEVICEREMOVECOMPLETE;
      } else {
        continue;
      }
      if (!ev->device_id || (!ev->devtype.empty() && ev->devtype != "usb_device")) continue;
      post(hwnd, WM_DEVICECHANGE, wparam, interface_broadcast(device_interface_link(*ev->device_id)));
    }
  }
}

void DeviceChange::peek_and_dispatch(Hwnd hwnd) {
  pull_notices(hwnd);
  std::vector<Message> batch;
  Atom atom = 0;
  {
    std::lock_guard lock(mu_);
    const auto w = windows_.find(hwnd);
    if (w == windows_.end()) return;
    atom = w->second.atom;
    batch.swap(queues_[hwnd]);
  }
  const auto procedure = procedure_of(atom);
  if (!procedure) return;
  for (const auto& m : batch) {
    const LParam lp = m.record ? LParam{m.record->data(), m.record->size()} : LParam{};
    try {
      (*procedure)(hwnd, m.msg, m.wparam, lp);
    } catch (const std::exception& e) {
      std::cerr << "Exception in window procedure: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "Exception in window procedure\n";
    }
  }
}

}  // namespace talvenor::platform::device_change
