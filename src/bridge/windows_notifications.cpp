#include "bridge/windows_notifications.h"

#include "core/logging.h"

namespace talvenor::bridge {
namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.windows_notifications"); }

std::mutex g_mu;  // guards g_loader and g_notifier
ToastLoader g_loader;
std::unique_ptr<WindowsNotifier> g_notifier;

}  // namespace

WindowsNotifier::WindowsNotifier(const ToastLoader& loader) {
  if (!loader) {
    log().warning("toast notifications not available; Windows notifications disabled");
    return;
  }
  try {
    auto made = loader();
    if (!made) throw std::runtime_error("no notifier");
    toaster_ = std::move(made);
    log().info("Windows toast notifier initialized successfully");
  } catch (const std::exception& e) {
    log().error("Failed to initialize toast notifier: %s", std::string(e.what()));
    toaster_.reset();
  }
}

WindowsNotifier::~WindowsNotifier() { join(); }

void WindowsNotifier::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WindowsNotifier::_show_toast(const std::string& title, const std::string& message, int duration,
                                  const std::optional<std::string>& icon_path) {
  try {
    toaster_->show_toast(title, message, duration, icon_path);
  } catch (const std::exception& e) {
    log().error("Error showing toast: %s", std::string(e.what()));
  }
}

bool WindowsNotifier::show_notification(const std::string& title, const std::string& message, int duration,
                                        const std::optional<std::string>& icon_path, bool threaded) {
  if (!toaster_) {
    log().warning("Cannot show notification (toast not available): %s - %s", title, message);
    return false;
  }
  try {
    if (threaded) {
      std::lock_guard lock(threads_mu_);
      threads_.emplace_back([this, title, message, duration, icon_path] { _show_toast(title, message, duration, icon_path); });
    } else {
      _show_toast(title, message, duration, icon_path);
    }
    log().info("Notification shown: %s - %s", title, message);
    return true;
  } catch (const std::exception& e) {
    log().error("Failed to show notification: %s", std::string(e.what()));
    return false;
  }
}

void set_toast_loader(ToastLoader loader) {
  std::lock_guard lock(g_mu);
  g_loader = std::move(loader);
}

WindowsNotifier& get_notifier() {
  std::lock_guard lock(g_mu);
  if (!g_notifier) g_notifier = std::make_unique<WindowsNotifier>(g_loader);
  return *g_notifier;
}

bool show_update_notification(const std::string& device_id, const std::string& message, int duration) {
  return get_notifier().show_notification("Bridge Update - " + device_id, message, duration);
}

bool show_bootloader_warning(const std::string& device_id, int duration) {
  const std::string warn = "\xE2\x9A\xA0\xEF\xB8\x8F ";
  return get_notifier().show_notification(warn + "Bridge Firmware Update In Progress",
                                          "Device " + device_id + " is being updated.\n\n" + warn +
                                              "DO NOT REMOVE THE BRIDGE until it starts glowing green!\n\n"
                                              "Removing the device during update may damage it.",
                                          duration);
}

}  // namespace talvenor::bridge
