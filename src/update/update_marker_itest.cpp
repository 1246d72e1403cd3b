// The credential provider's reader of the update marker, over the hive the
// marker writes: what the logon screen shows during and after an install.
#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "platform/registry_fake.h"
#include "provider/durer_pipe_client.h"
#include "update/update_marker.h"

namespace talvenor::update::update_marker {
namespace {

TEST(MarkerAndProvider, ProviderSeesTheInstallUntilItIsFinished) {
  platform::TempRegistry hive(true);
  core::FakeClock clock;
  auto hooks = std::make_shared<provider::DurerPipeHooks>();
  hooks->registry = hive.shared();
  hooks->installer_busy = [] { return false; };
  provider::DurerPipeOptions options;
  options.clock = &clock;
  options.hooks = hooks;
  provider::DurerPipeClient client(options);

  begin("1.0.800", "1.0.692", clock);
  clock.advance(std::chrono::seconds(30));
  auto [verdict, status] = client.DurerStatus();
  EXPECT_TRUE(status.update_installing);
  EXPECT_EQ(status.update_age_s, 30);
  EXPECT_EQ(verdict.code, provider::DURER_VERDICT_UPDATING);
  EXPECT_EQ(verdict.to_version, u"1.0.800");
  EXPECT_EQ(verdict.from_version, u"1.0.692");

  finish(FAILED, "msiexec exit code 1603", clock);
  std::tie(verdict, status) = client.DurerStatus();
  EXPECT_FALSE(status.update_installing);
  EXPECT_NE(verdict.code, provider::DURER_VERDICT_UPDATING);

  // A reconciled install that arrived is no longer shown either.
  begin("1.0.800", "1.0.692", clock);
  EXPECT_TRUE(client.DurerStatus().second.update_installing);
  // (Equal texts give equal sequences with any parser; this one is enough.)
  reconcile("1.0.800", [](std::string_view v) { return std::vector<std::int64_t>{static_cast<std::int64_t>(v.size())}; },
            clock);
  EXPECT_EQ(hive->find_value(platform::HKLM, KEY, "State"), platform::RegistryValue::sz("installed"));
  EXPECT_FALSE(client.DurerStatus().second.update_installing);
}

}  // namespace
}  // namespace talvenor::update::update_marker
