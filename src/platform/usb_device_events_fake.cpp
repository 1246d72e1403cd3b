#include "platform/usb_device_events_fake.h"

#include <algorithm>
#include <utility>

namespace talvenor::platform {

void FakeUsbDeviceEvents::push(UsbDeviceEvent event) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(event));
  }
  cv_.notify_all();
}

std::optional<UsbDeviceEvent> FakeUsbDeviceEvents::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A short real pause keeps a caller's loop from spinning.
  cv_.wait_for(lock, std::min(timeout, std::chrono::milliseconds(5)), [this] { return !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  UsbDeviceEvent ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

namespace {
struct Forward final : UsbDeviceEventSource {
  explicit Forward(std::shared_ptr<FakeUsbDeviceEvents> e) : events(std::move(e)) {}
  std::optional<UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override { return events->wait(timeout); }
  std::shared_ptr<FakeUsbDeviceEvents> events;
};
}  // namespace

std::unique_ptr<UsbDeviceEventSource> forwarding_source(std::shared_ptr<FakeUsbDeviceEvents> events) {
  return std::make_unique<Forward>(std::move(events));
}

}  // namespace talvenor::platform
