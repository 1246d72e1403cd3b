#include "bridge/windows_notifications.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/logging_fake.h"

namespace talvenor::bridge {
namespace {

struct Shown {
  std::string title, message;
  int duration;
};

class FakeToasts final : public ToastFacility {
 public:
  explicit FakeToasts(std::shared_ptr<std::vector<Shown>> out, std::shared_ptr<std::mutex> mu, bool fail)
      : out_(std::move(out)), mu_(std::move(mu)), fail_(fail) {}
  void show_toast(const std::string& title, const std::string& message, int duration,
                  const std::optional<std::string>&) override {
    if (fail_) throw std::runtime_error("toast broke");
    std::lock_guard lock(*mu_);
    out_->push_back({title, message, duration});
  }

 private:
  std::shared_ptr<std::vector<Shown>> out_;
  std::shared_ptr<std::mutex> mu_;
  bool fail_;
};

TEST(WindowsNotifications, AbsentFacilityOnlyLogs) {
  core::logging::ScopedCapture cap("talvenor_durer.windows_notifications");
  WindowsNotifier n{ToastLoader{}};
  EXPECT_FALSE(n.show_notification("T", "M"));
  EXPECT_TRUE(cap.contains("Cannot show notification (toast not available): T - M"));
}

TEST(WindowsNotifications, FakeFacilityShowsOnOwnedThreads) {
  auto shown = std::make_shared<std::vector<Shown>>();
  auto mu = std::make_shared<std::mutex>();
  WindowsNotifier n{[&] { return std::make_unique<FakeToasts>(shown, mu, false); }};
  EXPECT_TRUE(n.show_notification("a", "b", 7));
  EXPECT_TRUE(n.show_notification("c", "d", 3, std::nullopt, false));
  n.join();
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ((*shown)[0].duration + (*shown)[1].duration, 10);
}

TEST(WindowsNotifications, FailuresAreLoggedNeverThrown) {
  core::logging::ScopedCapture cap("talvenor_durer.windows_notifications");
  auto shown = std::make_shared<std::vector<Shown>>();
  auto mu = std::make_shared<std::mutex>();
  WindowsNotifier broken{[&]() -> std::unique_ptr<ToastFacility> { throw std::runtime_error("no desktop"); }};
  EXPECT_FALSE(broken.show_notification("t", "m"));
  WindowsNotifier failing{[&] { return std::make_unique<FakeToasts>(shown, mu, true); }};
  EXPECT_TRUE(failing.show_notification("t", "m", 1, std::nullopt, false));
  EXPECT_TRUE(cap.contains("Failed to initialize toast notifier: no desktop"));
  EXPECT_TRUE(cap.contains("Error showing toast: toast broke"));
}

TEST(WindowsNotifications, ProcessWideNotifierTextsOfTheUpdater) {
  // The process-wide notifier loads its facility once, at its first use: a
  // repeat of this test meets the facility (and the record) of the first run.
  static const auto shown = std::make_shared<std::vector<Shown>>();
  static const auto mu = std::make_shared<std::mutex>();
  {
    std::lock_guard lock(*mu);
    shown->clear();
  }
  set_toast_loader([&] { return std::make_unique<FakeToasts>(shown, mu, false); });
  EXPECT_TRUE(show_bootloader_warning("B1", 60));
  EXPECT_TRUE(show_update_notification("B1", "done"));
  get_notifier().join();
  set_toast_loader({});
  ASSERT_EQ(shown->size(), 2u);
  std::lock_guard lock(*mu);
  bool saw_warning = false;
  for (const auto& s : *shown) {
    if (s.duration == 60) {
      saw_warning = true;
      EXPECT_EQ(s.title, "\xE2\x9A\xA0\xEF\xB8\x8F Bridge Firmware Update In Progress");
      EXPECT_EQ(s.message, "Device B1 is being updated.\n\n\xE2\x9A\xA0\xEF\xB8\x8F DO NOT REMOVE THE BRIDGE until it "
                           "starts glowing green!\n\nRemoving the device during update may damage it.");
    } else {
      EXPECT_EQ(s.title, "Bridge Update - B1");
      EXPECT_EQ(s.duration, 15);
    }
  }
  EXPECT_TRUE(saw_warning);
}

}  // namespace
}  // namespace talvenor::bridge
