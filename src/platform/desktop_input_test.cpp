#include "platform/desktop_input.h"

#include <gtest/gtest.h>

#include <functional>

namespace talvenor::platform::desktop_input {
namespace {

TEST(SystemDesktopInput, EveryFacilityIsUnavailableWithoutAUserDesktop) {
  const DesktopInput in = system_desktop_input();
  ASSERT_TRUE(in.automation && in.keyboard && in.clipboard);
  for (const auto& load : {std::function<void()>([&] { in.automation->load(); }),
                           std::function<void()>([&] { in.keyboard->load(); }),
                           std::function<void()>([&] { in.clipboard->load(); })}) {
    EXPECT_THROW(load(), Unavailable);
  }
  // Nothing is reached through them either, and no focus is reported.
  EXPECT_THROW(in.automation->attach_by_process(1), Unavailable);
  EXPECT_THROW(in.keyboard->press("tab"), Unavailable);
  EXPECT_THROW(in.clipboard->set_text("x"), Unavailable);
  EXPECT_FALSE(in.keyboard->focused_process().has_value());
  try {
    in.keyboard->load();
  } catch (const Unavailable& e) {
    EXPECT_NE(std::string(e.what()).find(in.keyboard->name()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace talvenor::platform::desktop_input
