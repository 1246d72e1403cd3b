#include "platform/device_change_fake.h"

namespace talvenor::platform::device_change {

FakeDeviceChange::FakeDeviceChange(std::shared_ptr<FakeUsbDeviceEvents> events)
    : DeviceChange([events](const std::string& devtype) { return forwarding_source(events, devtype); }),
      events_(std::move(events)) {}

void FakeDeviceChange::post_message(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                                    std::optional<std::vector<std::uint8_t>> record) {
  post(hwnd, msg, wparam, std::move(record));
}

std::vector<std::uint8_t> FakeDeviceChange::last_filter() const {
  std::lock_guard lock(filter_mu_);
  return last_filter_;
}

Atom FakeDeviceChange::register_class(const std::string& name, WindowProcedure procedure) {
  if (refuse_class_) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return DeviceChange::register_class(name, std::move(procedure));
}

Hwnd FakeDeviceChange::create_window(Atom atom, const std::string& title) {
  if (refuse_window_) return 0;
  return DeviceChange::create_window(atom, title);
}

HDevNotify FakeDeviceChange::register_device_notification(Hwnd hwnd, std::span<const std::uint8_t> filter) {
  {
    std::lock_guard lock(filter_mu_);
    last_filter_.assign(filter.begin(), filter.end());
  }
  if (refuse_registration_) return 0;
  return DeviceChange::register_device_notification(hwnd, filter);
}

}  // namespace talvenor::platform::device_change
