// A scripted USB device-event source for tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/usb_device_events.h"

namespace talvenor::platform {

// Events are handed out in the order queued; an empty queue waits a few
// real milliseconds at most (or until a push) and answers none.
class FakeUsbDeviceEvents final : public UsbDeviceEventSource {
 public:
  void push(UsbDeviceEvent event);
  std::optional<UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override;

 private:
  std::mutex mu_;  // guards items_; pairs with cv_
  std::condition_variable cv_;
  std::deque<UsbDeviceEvent> items_;
};

// A source the code under test can own while the test keeps `events`; with
// `devtype`, events of another DEVTYPE are dropped, as udev's filter does.
std::unique_ptr<UsbDeviceEventSource> forwarding_source(std::shared_ptr<FakeUsbDeviceEvents> events,
                                                        std::optional<std::string> devtype = std::nullopt);

}  // namespace talvenor::platform
