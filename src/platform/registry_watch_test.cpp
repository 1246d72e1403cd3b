#include "platform/registry_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/registry_fake.h"

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "SOFTWARE\\Talvenor\\CredentialProvider3";

class RegistryWatchTest : public ::testing::Test {
 protected:
  // A change made through another connection to the same file, as another
  // process would make it.
  Registry& other() { return other_; }
  // Runs `change` while a wait is pending; the wait's result, or Stopped when
  // nothing woke it within `grace`.
  RegistryKeyWatch::Result wait_around(RegistryKeyWatch& watch, const std::function<void()>& change,
                                       std::chrono::milliseconds grace = 3000ms) {
    auto result = std::async(std::launch::async, [&] { return watch.wait(); });
    std::this_thread::sleep_for(20ms);
    change();
    if (result.wait_for(grace) == std::future_status::timeout) {
      watch.stop();
      return result.get() == RegistryKeyWatch::Result::Stopped ? RegistryKeyWatch::Result::Stopped
                                                               : RegistryKeyWatch::Result::Changed;
    }
    return result.get();
  }

  TempRegistry reg_;
  Registry other_{reg_.path()};
};

TEST_F(RegistryWatchTest, ValueChangesInTheSubtreeWake) {
  reg_->create_key(HKLM, std::string(kKey) + "\\Sub");
  RegistryKeyWatch watch(reg_.shared(), HKLM, std::string(kKey), 10ms);
  watch.arm();
  EXPECT_EQ(wait_around(watch, [&] { other().set_value(HKLM, kKey, "DurerBadgeHints", RegistryValue::dword(1)); }),
            RegistryKeyWatch::Result::Changed);
  EXPECT_EQ(wait_around(watch,
                        [&] {
                          other().set_value(HKLM, std::string(kKey) + "\\Sub", "x", RegistryValue::sz("y"));
                        }),
            RegistryKeyWatch::Result::Changed);
  // Rewriting the same value changes nothing.
  RegistryKeyWatch quiet(reg_.shared(), HKLM, std::string(kKey), 10ms);
  quiet.arm();
  EXPECT_EQ(wait_around(quiet, [&] { other().set_value(HKLM, kKey, "DurerBadgeHints", RegistryValue::dword(1)); },
                        100ms),
            RegistryKeyWatch::Result::Stopped);
}

TEST_F(RegistryWatchTest, ChangesElsewhereInTheHiveDoNotWake) {
  reg_->create_key(HKLM, kKey);
  reg_->create_key(HKLM, "SOFTWARE\\Talvenor\\Durer");
  RegistryKeyWatch watch(reg_.shared(), HKLM, std::string(kKey), 10ms);
  watch.arm();
  EXPECT_EQ(wait_around(
                watch, [&] { other().set_value(HKLM, "SOFTWARE\\Talvenor\\Durer", "x", RegistryValue::dword(1)); },
                100ms),
            RegistryKeyWatch::Result::Stopped);
}

TEST_F(RegistryWatchTest, DeletingAndCreatingTheKeyWakes) {
  reg_->create_key(HKLM, kKey);
  RegistryKeyWatch parent(reg_.shared(), HKLM, "SOFTWARE\\Talvenor", 10ms);
  parent.arm();
  EXPECT_EQ(wait_around(parent, [&] { other().delete_tree(HKLM, kKey); }), RegistryKeyWatch::Result::Changed);
  EXPECT_EQ(wait_around(parent, [&] { other().create_key(HKLM, kKey); }), RegistryKeyWatch::Result::Changed);

  RegistryKeyWatch absent(reg_.shared(), HKLM, "SOFTWARE\\Nobody", 10ms);
  absent.arm();
  EXPECT_EQ(absent.subtree_state(), "");
  EXPECT_EQ(wait_around(absent, [&] { other().create_key(HKLM, "software\\nobody"); }),
            RegistryKeyWatch::Result::Changed);
}

TEST_F(RegistryWatchTest, MovedTellsOfAnyCommitSinceArming) {
  RegistryKeyWatch watch(reg_.shared(), HKLM, std::string(kKey), 10ms);
  watch.arm();
  EXPECT_FALSE(watch.moved());
  other().create_key(HKLM, "SOFTWARE\\Elsewhere");
  EXPECT_TRUE(watch.moved());  // the whole hive: a caller arms again to be sure
  watch.arm();
  EXPECT_FALSE(watch.moved());
}

TEST_F(RegistryWatchTest, StopEndsAWaitAndEveryLaterOne) {
  // Polled every 10 s: a wait that ends well before that was woken by the stop.
  RegistryKeyWatch watch(reg_.shared(), HKLM, std::string(kKey), 10000ms);
  watch.arm();
  auto result = std::async(std::launch::async, [&] { return watch.wait(); });
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  watch.stop();
  EXPECT_EQ(result.get(), RegistryKeyWatch::Result::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(watch.wait(), RegistryKeyWatch::Result::Stopped);
}

}  // namespace
}  // namespace talvenor::platform
