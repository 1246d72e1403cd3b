#include "platform/power_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/fixtures/logind_peer.h"

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;

int send_prepare_for_sleep(bool start) {
  const std::string cmd = std::string("dbus-send --system --type=signal /org/freedesktop/login1 "
                                      "org.freedesktop.login1.Manager.PrepareForSleep boolean:") +
                          (start ? "true" : "false");
  return std::system(cmd.c_str());
}

TEST(PowerEventsItest, PrepareForSleepOnAPrivateBusGivesSuspendThenResume) {
  if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon not installed";
  testing::LogindPeer bus;  // a private system bus; logind itself is not needed
  LogindPowerOptions options;
  options.sender = std::nullopt;  // dbus-send's unique name
  auto source = open_logind_power_events(options);
  EXPECT_EQ(source->wait(50ms), std::nullopt);
  ASSERT_EQ(send_prepare_for_sleep(true), 0);
  ASSERT_EQ(send_prepare_for_sleep(false), 0);
  std::optional<PowerEvent> first, second;
  for (int i = 0; i < 50 && !second; ++i) {
    auto ev = source->wait(100ms);
    if (!ev) continue;
    (first ? second : first) = ev;
  }
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->event_type, POWER_EVENT_ENTERING_SUSPEND);
  EXPECT_EQ(second->event_type, POWER_EVENT_RESUMED);
}

TEST(PowerEventsItest, SenderFilterIgnoresOthersAndUnreachableBusFails) {
  if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon not installed";
  testing::LogindPeer bus;
  auto source = open_logind_power_events();  // only logind's own signals
  ASSERT_EQ(send_prepare_for_sleep(false), 0);
  EXPECT_EQ(source->wait(300ms), std::nullopt);

  LogindPowerOptions nowhere;
  nowhere.bus_address = "unix:path=/nonexistent/talvenor-bus";
  EXPECT_THROW(open_logind_power_events(nowhere), PowerEventError);
}

}  // namespace
}  // namespace talvenor::platform
