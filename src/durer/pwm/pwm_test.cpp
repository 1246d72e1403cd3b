#include "durer/pwm/pwm.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "durer/config_fake.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::durer::pwm {
namespace {

TEST(PwmAccessors, SettingReadAtEachCall) {
  for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{{"false", false}, {"true", true}}) {
    durer::testing::ScopedSettingsReset reset;
    talvenor::testing::ScopedEnv env("DURER_PASSWORD_MANAGER_ENABLED", value);
    EXPECT_EQ(is_pwm_enabled(), want) << value;
  }
}

TEST(PwmAccessors, ClassesAreHandedOutUnbuiltAndSharedPartsAreShared) {
  static_assert(std::is_same_v<decltype(get_orchestrator())::type, SessionOrchestrator>);
  static_assert(std::is_same_v<decltype(get_broker_client())::type, BrokerClient>);
  static_assert(std::is_same_v<decltype(get_detector())::type, AppDetector>);
  static_assert(std::is_same_v<decltype(get_injector())::type, CredentialInjector>);
  static_assert(std::is_empty_v<ClassFactory<SessionOrchestrator>>);  // holds nothing, built nothing
  EXPECT_EQ(get_orchestrator(), get_orchestrator());

  // A factory builds on call, with the class's own arguments.
  const std::shared_ptr<CredentialInjector> injector = get_injector()(std::optional<std::int64_t>(412));
  EXPECT_EQ(injector->target_pid(), 412);
  EXPECT_NE(get_injector()(), injector);
  const auto detector = get_detector()(std::make_shared<const std::vector<AppProfile>>(), 250);
  EXPECT_EQ(detector->poll_interval(), std::chrono::milliseconds(250));
  EXPECT_FALSE(detector->is_running());

  EXPECT_EQ(get_badge_interface(), get_badge_interface());
  EXPECT_FALSE(get_badge_interface()->ready());
  EXPECT_EQ(get_platform_adapter(), get_platform_adapter());
}

}  // namespace
}  // namespace talvenor::durer::pwm
