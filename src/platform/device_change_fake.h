// Test double of the device-change layer: the real class, window and
// dispatch machinery over a scripted notice source, plus any message posted
// to a window and refusals on request.
#pragma once

#include <atomic>

#include "platform/device_change.h"
#include "platform/usb_device_events_fake.h"

namespace talvenor::platform::device_change {

class FakeDeviceChange final : public DeviceChange {
 public:
  // Registrations read `events` (filtered to DEVTYPE usb_device).
  explicit FakeDeviceChange(std::shared_ptr<FakeUsbDeviceEvents> events = std::make_shared<FakeUsbDeviceEvents>());

  // Any message with any wParam and record bytes; none is a null lParam.
  void post_message(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                    std::optional<std::vector<std::uint8_t>> record);
  void refuse_class(bool on) { refuse_class_ = on; }
  void refuse_window(bool on) { refuse_window_ = on; }
  void refuse_registration(bool on) { refuse_registration_ = on; }
  const std::shared_ptr<FakeUsbDeviceEvents>& events() const { return events_; }
  // The last filter a registration was asked with.
  std::vector<std::uint8_t> last_filter() const;

  Atom register_class(const std::string& name, WindowProcedure procedure) override;
  Hwnd create_window(Atom atom, const std::string& title) override;
  HDevNotify register_device_notification(Hwnd hwnd, std::span<const std::uint8_t> filter) override;

 private:
  std::shared_ptr<FakeUsbDeviceEvents> events_;
  std::atomic<bool> refuse_class_{false}, refuse_window_{false}, refuse_registration_{false};
  mutable std::mutex filter_mu_;  // guards last_filter_
  std::vector<std::uint8_t> last_filter_;
};

}  // namespace talvenor::platform::device_change
