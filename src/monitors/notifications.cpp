#include "monitors/notifications.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/utf8.h"

namespace talvenor::monitors::notifications {

namespace structlog = core::structlog;

namespace {

structlog::Logger make_logger() { return structlog::get_logger(LOGGER_NAME, {{"module", "notifications"}}); }

}  // namespace

std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) at += platform::utf8::decode(text, at).len;
  return std::string(text.substr(0, at));
}

WindowsNotifier::WindowsNotifier(const ToastLoader& loader) : log_(make_logger()) {
  if (!loader) return;
  try {
    std::unique_ptr<ToastFacility> made = loader();
    if (!made) throw std::runtime_error("the toast library made no notifier");
    toaster_ = std::move(made);
    log_.info("toast_notifier_initialised");
  } catch (const std::exception& e) {
    log_.error("toast_notifier_init_failed", {{"error", e.what()}});
    toaster_.reset();
  }
}

WindowsNotifier::~WindowsNotifier() { join(); }

void WindowsNotifier::join() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void WindowsNotifier::_show_toast(const std::string& title, const std::string& message, int duration,
                                  const std::optional<std::string>& icon_path) {
  try {
    toaster_->show_toast(title, message, duration, icon_path);
  } catch (const std::exception& e) {
    try {
      log_.error("toast_internal_error", {{"error", e.what()}});
    } catch (...) {
    }
  } catch (...) {
  }
}

bool WindowsNotifier::show_notification(const std::string& title, const std::string& message, int duration,
                                        const std::optional<std::string>& icon_path, bool threaded) {
  if (!toaster_) {
    log_.warning("toast_unavailable", {{"title", title}, {"message", first_code_points(message, 80)}});
    return false;
  }
  try {
    if (threaded) {
      std::lock_guard lock(workers_mu_);
      // Finished toasts are joined here, so the list holds the running ones.
      std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, done, title, message, duration, icon_path] {
        _show_toast(title, message, duration, icon_path);
        done->store(true);
      });
      workers_.push_back({std::move(t), std::move(done)});
    } else {
      _show_toast(title, message, duration, icon_path);
    }
    log_.info("toast_shown", {{"title", title}});
    return true;
  } catch (const std::exception& e) {
    log_.error("toast_show_error", {{"error", e.what()}});
    return false;
  }
}

Notifications::Notifications(ToastLoader loader) : loader_(std::move(loader)) {
  if (!loader_) make_logger().warning("toast_library_not_available_notifications_disabled");
}

WindowsNotifier& Notifications::get_notifier() {
  std::call_once(once_, [this] { notifier_ = std::make_unique<WindowsNotifier>(loader_); });
  return *notifier_;
}

bool Notifications::show_update_notification(const std::string& device_id, const std::string& message,
                                             int duration) {
  return get_notifier().show_notification("Bridge Update \u2014 " + device_id, message, duration);
}

bool Notifications::show_bootloader_warning(const std::string& device_id, int duration) {
  return get_notifier().show_notification("WARNING: Bridge Firmware Update In Progress",
                                          "Device " + device_id +
                                              " is being updated.\n\n"
                                              "DO NOT REMOVE THE BRIDGE until it starts glowing green!\n\n"
                                              "Removing the device during update may damage it.",
                                          duration);
}

Notifications& module() {
  static std::once_flag once;
  static std::unique_ptr<Notifications> m;
  // This build carries no toast library.
  std::call_once(once, [] { m = std::make_unique<Notifications>(ToastLoader{}); });
  return *m;
}

WindowsNotifier& get_notifier() { return module().get_notifier(); }

bool show_update_notification(const std::string& device_id, const std::string& message, int duration) {
  return module().show_update_notification(device_id, message, duration);
}

bool show_bootloader_warning(const std::string& device_id, int duration) {
  return module().show_bootloader_warning(device_id, duration);
}

}  // namespace talvenor::monitors::notifications
