#include "monitors/notifications.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "core/logging_fake.h"

namespace talvenor::monitors::notifications {
namespace {

namespace logging = core::logging;
using Value = core::structlog::Value;

struct Shown {
  std::string title, message;
  int duration;
  std::optional<std::string> icon;
  std::thread::id thread;
};

// A toast library that records each show; it can fail, or hold a show until released.
struct ToastLog {
  std::mutex mu;  // guards everything below; pairs with cv
  std::condition_variable cv;
  std::vector<Shown> shown;
  std::optional<std::string> fail;
  bool hold = false;
};

class FakeToast final : public ToastFacility {
 public:
  explicit FakeToast(std::shared_ptr<ToastLog> log) : log_(std::move(log)) {}
  void show_toast(const std::string& title, const std::string& message, int duration,
                  const std::optional<std::string>& icon_path) override {
    std::unique_lock lock(log_->mu);
    log_->cv.wait(lock, [&] { return !log_->hold; });
    log_->shown.push_back({title, message, duration, icon_path, std::this_thread::get_id()});
    log_->cv.notify_all();
    if (log_->fail) throw std::runtime_error(*log_->fail);
  }

 private:
  std::shared_ptr<ToastLog> log_;
};

ToastLoader fake_loader(const std::shared_ptr<ToastLog>& log) {
  return [log] { return std::make_unique<FakeToast>(log); };
}

// The structured events in order: name and fields.
std::vector<std::pair<std::string, Value>> events(const logging::ScopedCapture& cap) {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& r : cap.records()) {
    Value fields = Value::object();
    for (const auto& [k, v] : r.fields) fields[k] = v;
    out.emplace_back(r.event, fields);
  }
  return out;
}

TEST(Notifications, AbsentLibraryDeclinesEveryToast) {
  logging::ScopedCapture cap(LOGGER_NAME);
  Notifications module{ToastLoader{}};
  EXPECT_FALSE(module._TOAST_AVAILABLE());
  ASSERT_EQ(events(cap).size(), 1u);
  EXPECT_EQ(events(cap)[0].first, "toast_library_not_available_notifications_disabled");
  EXPECT_EQ(events(cap)[0].second.dump(), R"({"module":"notifications"})");
  EXPECT_EQ(cap.records()[0].level, logging::WARNING);
  cap.clear();

  WindowsNotifier n{ToastLoader{}};
  EXPECT_EQ(n.toaster(), nullptr);
  EXPECT_TRUE(cap.records().empty());

  // The message field keeps its first 80 code points; the title is whole.
  const std::string title(120, 'T');
  std::string message;
  for (int i = 0; i < 90; ++i) message += "\xC3\xA9";  // é, two bytes each
  EXPECT_FALSE(n.show_notification(title, message));
  EXPECT_FALSE(module.show_update_notification("B1", "m"));
  EXPECT_FALSE(module.show_bootloader_warning("B1"));
  const auto ev = events(cap);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].first, "toast_unavailable");
  EXPECT_EQ(ev[0].second["title"], title);
  EXPECT_EQ(ev[0].second["message"].get<std::string>().size(), 160u);
  EXPECT_EQ(ev[0].second["module"], "notifications");
  EXPECT_EQ(ev[1].second["title"], "Bridge Update \u2014 B1");
  EXPECT_EQ(ev[2].second["message"].get<std::string>(),
            "Device B1 is being updated.\n\nDO NOT REMOVE THE BRIDGE until it starts glowing gr");

  // The process-wide module is this build's: no library.
  EXPECT_FALSE(notifications::show_update_notification("B2", "m"));
  EXPECT_EQ(&notifications::get_notifier(), &notifications::get_notifier());
  EXPECT_EQ(notifications::get_notifier().toaster(), nullptr);
}

TEST(Notifications, FirstCodePoints) {
  const struct {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"short", 80, "short"},
      {"abcdef", 3, "abc"},
      {"\xE2\x80\x94\xE2\x80\x94x", 2, "\xE2\x80\x94\xE2\x80\x94"},
      {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
      {"\xFF\xFEz", 2, "\xFF\xFE"},  // a stray byte counts as one
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_code_points(c.text, c.n), c.want) << c.text;
}

TEST(Notifications, ThreadedAndInThreadToasts) {
  auto toasts = std::make_shared<ToastLog>();
  logging::ScopedCapture cap(LOGGER_NAME);
  Notifications module{fake_loader(toasts)};
  EXPECT_TRUE(module._TOAST_AVAILABLE());
  WindowsNotifier& n = module.get_notifier();
  EXPECT_EQ(&module.get_notifier(), &n);
  EXPECT_EQ(events(cap).at(0).first, "toast_notifier_initialised");
  cap.clear();

  // Threaded: true and toast_shown while the toast is still held on its thread.
  {
    std::lock_guard lock(toasts->mu);
    toasts->hold = true;
  }
  EXPECT_TRUE(n.show_notification("t1", "m1", 7, std::string("icon.ico")));
  ASSERT_EQ(events(cap).size(), 1u);
  EXPECT_EQ(events(cap)[0].first, "toast_shown");
  EXPECT_EQ(events(cap)[0].second.dump(), R"({"title":"t1","module":"notifications"})");
  {
    std::lock_guard lock(toasts->mu);
    EXPECT_TRUE(toasts->shown.empty());
    toasts->hold = false;
  }
  toasts->cv.notify_all();
  n.join();
  ASSERT_EQ(toasts->shown.size(), 1u);
  EXPECT_EQ(toasts->shown[0].duration, 7);
  EXPECT_EQ(toasts->shown[0].icon, "icon.ico");
  EXPECT_NE(toasts->shown[0].thread, std::this_thread::get_id());

  // In the caller's thread, with the bridge notices' titles and durations.
  EXPECT_TRUE(n.show_notification("t2", "m2", 10, std::nullopt, false));
  EXPECT_EQ(toasts->shown.back().thread, std::this_thread::get_id());
  EXPECT_TRUE(module.show_update_notification("B7", "Firmware 2.1\nis being installed"));
  EXPECT_TRUE(module.show_bootloader_warning("B7"));
  n.join();
  ASSERT_EQ(toasts->shown.size(), 4u);
  std::sort(toasts->shown.begin() + 2, toasts->shown.end(),
            [](const Shown& a, const Shown& b) { return a.duration < b.duration; });
  EXPECT_EQ(toasts->shown[2].title, "Bridge Update \xE2\x80\x94 B7");
  EXPECT_EQ(toasts->shown[2].message, "Firmware 2.1\nis being installed");
  EXPECT_EQ(toasts->shown[2].duration, 15);
  EXPECT_EQ(toasts->shown[2].icon, std::nullopt);
  EXPECT_EQ(toasts->shown[3].title, "WARNING: Bridge Firmware Update In Progress");
  EXPECT_EQ(toasts->shown[3].message,
            "Device B7 is being updated.\n\nDO NOT REMOVE THE BRIDGE until it starts glowing green!\n\n"
            "Removing the device during update may damage it.");
  EXPECT_EQ(toasts->shown[3].duration, 30);
}

TEST(Notifications, FailingShows) {
  auto toasts = std::make_shared<ToastLog>();
  toasts->fail = "toast window gone";
  logging::ScopedCapture cap(LOGGER_NAME);
  WindowsNotifier n{fake_loader(toasts)};
  cap.clear();

  // In-thread: the library's error first, then toast_shown, and true.
  EXPECT_TRUE(n.show_notification("t", "m", 10, std::nullopt, false));
  auto ev = events(cap);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "toast_internal_error");
  EXPECT_EQ(ev[0].second.dump(), R"({"error":"toast window gone","module":"notifications"})");
  EXPECT_EQ(cap.records()[0].level, logging::ERROR);
  EXPECT_EQ(ev[1].first, "toast_shown");

  // Threaded: true at once; the error shows only from the worker.
  cap.clear();
  EXPECT_TRUE(n.show_notification("t", "m"));
  n.join();
  ev = events(cap);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first == "toast_shown" ? ev[1].first : ev[0].first, "toast_internal_error");
}

TEST(Notifications, NotifierThatCannotBeMade) {
  const struct {
    ToastLoader loader;
    std::string error;
  } cases[] = {
      {[]() -> std::unique_ptr<ToastFacility> { throw std::runtime_error("COM not initialised"); },
       "COM not initialised"},
      {[] { return std::unique_ptr<ToastFacility>(); }, "the toast library made no notifier"},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture cap(LOGGER_NAME);
    Notifications module{c.loader};
    WindowsNotifier& n = module.get_notifier();
    EXPECT_EQ(n.toaster(), nullptr);
    EXPECT_FALSE(n.show_notification("t", "m"));
    EXPECT_FALSE(module.show_bootloader_warning("B"));
    const auto ev = events(cap);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].first, "toast_notifier_init_failed");
    EXPECT_EQ(ev[0].second["error"], c.error);
    EXPECT_EQ(ev[1].first, "toast_unavailable");
    EXPECT_EQ(ev[2].first, "toast_unavailable");
  }
}

// Many first calls at once end with one notifier made once; toasts from
// several threads all run and are joined when the notifier goes.
TEST(Notifications, ConcurrentFirstUseAndToasts) {
  auto toasts = std::make_shared<ToastLog>();
  int made = 0;
  std::mutex made_mu;
  Notifications module{[&] {
    std::lock_guard lock(made_mu);
    ++made;
    return std::make_unique<FakeToast>(toasts);
  }};
  std::vector<std::thread> callers;
  std::vector<WindowsNotifier*> seen(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      seen[i] = &module.get_notifier();
      for (int k = 0; k < 5; ++k) seen[i]->show_notification("t", "m");
    });
  }
  for (auto& t : callers) t.join();
  module.get_notifier().join();
  EXPECT_EQ(made, 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  std::lock_guard lock(toasts->mu);
  EXPECT_EQ(toasts->shown.size(), 40u);
}

}  // namespace
}  // namespace talvenor::monitors::notifications
