#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "provider/cp_decision_rules.h"

namespace talvenor::provider {
namespace {

TEST(CommandLinkAction, PicksReleaseWaitConnectOrProceed) {
  // fido, roster known, on slot, release pending, released since
  const struct {
    const char* name;
    CommandLinkInputs in;
    LinkAction action;
  } cases[] = {
      {"fido, known, on slot", {true, true, true, false, false}, LinkAction::Proceed},
      {"fido, known, off slot", {true, true, false, false, false}, LinkAction::ConnectFirst},
      {"fido, known, on slot but released since", {true, true, true, false, true}, LinkAction::ConnectFirst},
      {"fido, unknown, off slot", {true, false, false, false, false}, LinkAction::Proceed},
      {"fido, unknown, released since", {true, false, true, false, true}, LinkAction::Proceed},
      {"connect action, known, off slot", {false, true, false, false, false}, LinkAction::Proceed},
      {"connect action, released since", {false, true, true, false, true}, LinkAction::Proceed},
      {"fido, release pending", {true, true, false, true, false}, LinkAction::AwaitRelease},
      {"connect action, release pending", {false, false, false, true, false}, LinkAction::AwaitRelease},
      {"on slot, release pending", {true, true, true, true, true}, LinkAction::AwaitRelease},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLinkAction(c.in), c.action) << c.name;
}

TEST(CommandLinkAction, PendingReleaseWinsOverEveryOtherInput) {
  for (unsigned bits = 0; bits < 16; ++bits) {
    const CommandLinkInputs in{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, true, (bits & 8) != 0};
    EXPECT_EQ(CommandLinkAction(in), LinkAction::AwaitRelease) << bits;
  }
}

TEST(PhaseClass, CancelWhileConnectingRetryOnceTheUserIsAsked) {
  const struct {
    std::int32_t phase;
    SignInPhaseClass cls;
  } cases[] = {
      {INT_MIN, SignInPhaseClass::None}, {-1, SignInPhaseClass::None},    {0, SignInPhaseClass::None},
      {1, SignInPhaseClass::Cancel},     {2, SignInPhaseClass::Cancel},   {3, SignInPhaseClass::Retry},
      {4, SignInPhaseClass::Retry},      {5, SignInPhaseClass::Retry},    {6, SignInPhaseClass::Cancel},
      {7, SignInPhaseClass::None},       {INT_MAX, SignInPhaseClass::None},
  };
  for (const auto& c : cases) EXPECT_EQ(PhaseClass(c.phase), c.cls) << c.phase;
}

TEST(CommandLinkLabelText, CancelAndTryAgainByTextNumberNormalLabelOtherwise) {
  EXPECT_EQ(CommandLinkLabelText(SignInPhaseClass::Cancel), 26u);
  EXPECT_EQ(CommandLinkLabelText(SignInPhaseClass::Retry), 27u);
  EXPECT_EQ(CommandLinkLabelText(SignInPhaseClass::None), std::nullopt);
  // Phase 7 is no sign-in phase: the link keeps its normal label.
  EXPECT_EQ(CommandLinkLabelText(PhaseClass(7)), std::nullopt);
}

}  // namespace
}  // namespace talvenor::provider
