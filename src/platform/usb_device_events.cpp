#include "platform/usb_device_events.h"

#include <systemd/sd-device.h>
#include <systemd/sd-event.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "platform/device_tree.h"

namespace talvenor::platform {

namespace {

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> hex_field(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::uint16_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

class UdevUsbEvents final : public UsbDeviceEventSource {
 public:
  UdevUsbEvents(std::string filter, std::optional<std::string> devtype) : filter_(upper(filter)) {
    int r = sd_event_new(&event_);
    if (r >= 0) r = sd_device_monitor_new(&monitor_);
    if (r >= 0) {
      r = sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", devtype ? devtype->c_str() : nullptr);
    }
    if (r >= 0) r = sd_device_monitor_attach_event(monitor_, event_);
    if (r >= 0) r = sd_device_monitor_start(monitor_, &UdevUsbEvents::on_device, this);
    if (r < 0) {
      release();
      throw UsbDeviceEventError("cannot start the usb device monitor: " + errno_text(r));
    }
  }
  ~UdevUsbEvents() override { release(); }

  std::optional<UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queue_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      const int r = sd_event_run(event_, static_cast<std::uint64_t>(left.count()));
      if (r < 0 && r != -EINTR) throw UsbDeviceEventError("device monitor wait failed: " + errno_text(r));
    }
    UsbDeviceEvent ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }

 private:
  static int on_device(sd_device_monitor* /*m*/, sd_device* device, void* userdata) {
    auto* self = static_cast<UdevUsbEvents*>(userdata);
    const char* action = nullptr;
    const char* product = nullptr;
    const char* serial = nullptr;
    const char* sysname = nullptr;
    const char* devtype = nullptr;
    (void)sd_device_get_property_value(device, "ACTION", &action);
    (void)sd_device_get_devtype(device, &devtype);
    (void)sd_device_get_property_value(device, "PRODUCT", &product);
    (void)sd_device_get_property_value(device, "ID_SERIAL_SHORT", &serial);
    (void)sd_device_get_sysname(device, &sysname);
    if (!product) return 0;
    std::optional<std::string> id = usb_windows_id(product, serial ? std::optional<std::string_view>(serial) : std::nullopt,
                                                   sysname ? sysname : "");
    if (!id || upper(*id).find(self->filter_) == std::string::npos) return 0;
    self->queue_.push_back({action ? action : "", std::move(id), devtype ? devtype : ""});
    return 0;
  }

  void release() {
    if (monitor_) monitor_ = sd_device_monitor_unref(monitor_);
    if (event_) event_ = sd_event_unref(event_);
  }

  std::string filter_;
  sd_event* event_ = nullptr;
  sd_device_monitor* monitor_ = nullptr;
  std::deque<UsbDeviceEvent> queue_;  // the waiting thread's own
};

}  // namespace

std::unique_ptr<UsbDeviceEventSource> open_usb_device_events(std::string id_filter,
                                                             std::optional<std::string> devtype) {
  return std::make_unique<UdevUsbEvents>(std::move(id_filter), std::move(devtype));
}

std::string device_interface_link(std::string_view instance_id) {
  std::string out = "\\\\?\\";
  for (const char c : instance_id) out.push_back(c == '\\' ? '#' : c);
  out.push_back('#');
  out += USB_DEVICE_INTERFACE_CLASS;
  return out;
}

std::optional<std::string> usb_windows_id(std::string_view product, std::optional<std::string_view> serial,
                                          std::string_view sysname) {
  const auto slash = product.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto slash2 = product.find('/', slash + 1);
  const auto vid = hex_field(product.substr(0, slash));
  const auto pid = hex_field(product.substr(slash + 1, slash2 == std::string_view::npos ? std::string_view::npos
                                                                                         : slash2 - slash - 1));
  if (!vid || !pid) return std::nullopt;
  char head[32];
  std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", *vid, *pid);
  const std::string_view tail = serial && usable_serial(*serial) ? *serial : sysname;
  return std::string(head) + std::string(tail);
}

}  // namespace talvenor::platform
