// Desktop toast notifications of the second service host: a title, a
// message, a display time and an optional icon, shown through a toast
// library when one is there. No request ever fails for its caller: each
// ends in true/false and one structured event (logger
// "durer_v2.core.notifications", bound module = "notifications").
//
//   notifications::show_update_notification("B1", "Firmware 2.1 is being installed");
//
// The library is bridge/windows_notifications' ToastFacility, made by a
// ToastLoader. This build ships none (a root service has no desktop), so the
// process-wide module declines every toast with `toast_unavailable`; tests
// build a Notifications of their own with a fake facility.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/windows_notifications.h"
#include "core/structlog.h"

namespace talvenor::monitors::notifications {

using bridge::ToastFacility;
using bridge::ToastLoader;

inline constexpr std::string_view LOGGER_NAME = "durer_v2.core.notifications";

// The first `n` code points of UTF-8 `text` (all of it when shorter).
std::string first_code_points(std::string_view text, std::size_t n);

class WindowsNotifier {
 public:
  // `loader` empty: the library is absent (toaster none, no event). A loader
  // that throws or makes nothing gives `toast_notifier_init_failed`.
  explicit WindowsNotifier(const ToastLoader& loader);
  // Joins the toast threads still under way.
  ~WindowsNotifier();
  WindowsNotifier(const WindowsNotifier&) = delete;
  WindowsNotifier& operator=(const WindowsNotifier&) = delete;

  // True when the toast was handed over: its thread started (`threaded`),
  // or the show returned in the caller's thread. False when declined or
  // the hand-over failed.
  bool show_notification(const std::string& title, const std::string& message, int duration = 10,
                         const std::optional<std::string>& icon_path = std::nullopt, bool threaded = true);
  // One blocking show; a failure becomes `toast_internal_error`. Never throws.
  void _show_toast(const std::string& title, const std::string& message, int duration,
                   const std::optional<std::string>& icon_path);
  // Waits for the toast threads started so far.
  void join();

  const std::shared_ptr<ToastFacility>& toaster() const { return toaster_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  core::structlog::Logger log_;
  std::shared_ptr<ToastFacility> toaster_;
  std::mutex workers_mu_;  // guards workers_
  std::vector<Worker> workers_;
};

// The module's state: whether the library's notifier type loaded, and the
// one notifier made on first use.
class Notifications {
 public:
  // `loader` empty: the library is absent, which emits
  // `toast_library_not_available_notifications_disabled` here, once.
  explicit Notifications(ToastLoader loader);

  bool _TOAST_AVAILABLE() const { return static_cast<bool>(loader_); }
  // Made on the first call, from any thread, exactly once.
  WindowsNotifier& get_notifier();

  // "Bridge Update — <device_id>", the message as given.
  bool show_update_notification(const std::string& device_id, const std::string& message, int duration = 15);
  // The bootloader warning for `device_id`.
  bool show_bootloader_warning(const std::string& device_id, int duration = 30);

 private:
  ToastLoader loader_;
  std::once_flag once_;
  std::unique_ptr<WindowsNotifier> notifier_;
};

// The process-wide module, with this build's loader (absent); made on first use.
Notifications& module();
WindowsNotifier& get_notifier();
bool show_update_notification(const std::string& device_id, const std::string& message, int duration = 15);
bool show_bootloader_warning(const std::string& device_id, int duration = 30);

}  // namespace talvenor::monitors::notifications
