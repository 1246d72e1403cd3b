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
  Forward(std::shared_ptr<FakeUsbDeviceEvents> e, std::optional<std::string> d)
      : events(std::move(e)), devtype(std::move(d)) {}
  std::optional<UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override {
    // Events of another DEVTYPE are skipped, as if never sent.
    while (auto ev = events->wait(timeout)) {
      if (!devtype || ev->devtype == *devtype) return ev;
    }
    return std::nullopt;
  }
  std::shared_ptr<FakeUsbDeviceEvents> events;
  std::optional<std::string> devtype;
};
}  // namespace

std::unique_ptr<UsbDeviceEventSource> forwarding_source(std::shared_ptr<FakeUsbDeviceEvents> events,
                                                        std::optional<std::string> devtype) {
  return std::make_unique<Forward>(std::move(events), std::move(devtype));
}

}  // namespace talvenor::platform
