// Desktop notifications of the bridge firmware updater (toasts).
//
// A service running as root has no user session, so on Linux the toast
// facility is absent and every notification takes the log-only path. Tests
// install a facility (a fake notifier) before the first get_notifier call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::bridge {

// What the program needs of a toast facility: one blocking show that throws
// on failure.
class ToastFacility {
 public:
  virtual ~ToastFacility() = default;
  virtual void show_toast(const std::string& title, const std::string& message, int duration,
                          const std::optional<std::string>& icon_path) = 0;
};

// Creates the facility's notifier object (may throw); none: facility absent.
using ToastLoader = std::function<std::unique_ptr<ToastFacility>()>;

class WindowsNotifier {
 public:
  // `loader` empty: the facility is absent.
  explicit WindowsNotifier(const ToastLoader& loader);
  // Joins the toast threads still under way.
  ~WindowsNotifier();
  WindowsNotifier(const WindowsNotifier&) = delete;
  WindowsNotifier& operator=(const WindowsNotifier&) = delete;

  bool show_notification(const std::string& title, const std::string& message, int duration = 10,
                         const std::optional<std::string>& icon_path = std::nullopt, bool threaded = true);
  // Waits for the toasts handed to threads so far.
  void join();

 private:
  void _show_toast(const std::string& title, const std::string& message, int duration,
                   const std::optional<std::string>& icon_path);

  std::shared_ptr<ToastFacility> toaster_;
  std::mutex threads_mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

// The toast facility of this build: absent (a root service has no desktop).
// Tests replace it before the process-wide notifier is first made.
void set_toast_loader(ToastLoader loader);
// The process-wide notifier, made on the first call.
WindowsNotifier& get_notifier();

bool show_update_notification(const std::string& device_id, const std::string& message, int duration = 15);
bool show_bootloader_warning(const std::string& device_id, int duration = 30);

}  // namespace talvenor::bridge
