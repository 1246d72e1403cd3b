#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/smartcard_csp.h"
#include "provider/cp_decision_rules.h"

namespace talvenor::provider {
namespace {

namespace csp = platform::smartcard_csp;

constexpr NTSTATUS STATUS_SMARTCARD_CARD_BLOCKED = static_cast<NTSTATUS>(0xC0000381u);
constexpr NTSTATUS STATUS_WRONG_PASSWORD = static_cast<NTSTATUS>(0xC000006Au);

constexpr StatusTextChoice kNone{};
constexpr StatusTextChoice Warn(std::uint32_t text) { return {text, true, true}; }
constexpr StatusTextChoice Err(std::uint32_t text) { return {text, false, true}; }

// Expected choice per kind: none, smart card, FIDO.
struct Row {
  const char* name;
  NTSTATUS status;
  NTSTATUS substatus;
  StatusTextChoice none, smartcard, fido;
};

TEST(ChooseStatusText, FollowsTheRuleTableForEveryKind) {
  const std::vector<Row> rows = {
      {"restriction/disabled", STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, Warn(46), Warn(46), Warn(48)},
      {"failure/disabled", STATUS_LOGON_FAILURE, STATUS_ACCOUNT_DISABLED, kNone, kNone, Warn(48)},
      {"failure/0", STATUS_LOGON_FAILURE, 0, Err(40), Err(41), Err(40)},
      {"failure/no logon servers", STATUS_LOGON_FAILURE, STATUS_NO_LOGON_SERVERS, Err(43), Err(43), Err(43)},
      {"failure/subsystem", STATUS_LOGON_FAILURE, STATUS_SMARTCARD_SUBSYSTEM_FAILURE, Err(44), Err(44), Err(44)},
      {"failure/wrong pin", STATUS_LOGON_FAILURE, STATUS_SMARTCARD_WRONG_PIN, Warn(42), Warn(42), Warn(42)},
      {"failure/no key container", STATUS_LOGON_FAILURE, STATUS_SMARTCARD_NO_KEY_CONTAINER, Err(45), Err(41),
       Err(45)},
      // Everything outside the table leaves Windows' own text.
      {"success", platform::STATUS_SUCCESS, 0, kNone, kNone, kNone},
      {"restriction/0", STATUS_ACCOUNT_RESTRICTION, 0, kNone, kNone, kNone},
      {"restriction/wrong pin", STATUS_ACCOUNT_RESTRICTION, STATUS_SMARTCARD_WRONG_PIN, kNone, kNone, kNone},
      {"failure/card blocked", STATUS_LOGON_FAILURE, STATUS_SMARTCARD_CARD_BLOCKED, kNone, kNone, kNone},
      {"failure/wrong password", STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD, kNone, kNone, kNone},
      {"failure/failure", STATUS_LOGON_FAILURE, STATUS_LOGON_FAILURE, kNone, kNone, kNone},
      {"disabled as status", STATUS_ACCOUNT_DISABLED, 0, kNone, kNone, kNone},
      {"wrong pin as status", STATUS_SMARTCARD_WRONG_PIN, STATUS_LOGON_FAILURE, kNone, kNone, kNone},
      {"invalid logon hours/disabled", STATUS_ACCOUNT_RESTRICTION + 1, STATUS_ACCOUNT_DISABLED, kNone, kNone, kNone},
      {"all ones", -1, -1, kNone, kNone, kNone},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ChooseStatusText(r.status, r.substatus, SignInKind::None), r.none) << r.name << " kind 0";
    EXPECT_EQ(ChooseStatusText(r.status, r.substatus, SignInKind::Smartcard), r.smartcard) << r.name << " kind 1";
    EXPECT_EQ(ChooseStatusText(r.status, r.substatus, SignInKind::Fido), r.fido) << r.name << " kind 2";
    // A kind number outside 1 and 2 counts as neither.
    EXPECT_EQ(ChooseStatusText(r.status, r.substatus, SignInKindOf(3)), r.none) << r.name << " kind 3";
  }
}

TEST(ChooseStatusText, WrongPinWarnsWhateverTheKind) {
  for (std::uint32_t raw : {0u, 1u, 2u, 9u}) {
    const auto c = ChooseStatusText(STATUS_LOGON_FAILURE, STATUS_SMARTCARD_WRONG_PIN, SignInKindOf(raw));
    EXPECT_EQ(StatusIconOf(c), platform::CPSI_WARNING) << raw;
    EXPECT_EQ(c.text, 42u) << raw;
  }
}

TEST(ChooseStatusText, DisabledAccountAfterOurSmartcardLeavesWindowsText) {
  const auto c = ChooseStatusText(STATUS_LOGON_FAILURE, STATUS_ACCOUNT_DISABLED, SignInKind::Smartcard);
  EXPECT_FALSE(c.present);
  EXPECT_EQ(StatusIconOf(c), platform::CPSI_NONE);
}

TEST(SignInKindOf, OnlyOneAndTwoAreOurs) {
  const struct {
    std::uint32_t raw;
    SignInKind kind;
  } cases[] = {{0, SignInKind::None},  {1, SignInKind::Smartcard}, {2, SignInKind::Fido},
               {3, SignInKind::None},  {0x101, SignInKind::None},  {0xFFFFFFFFu, SignInKind::None}};
  for (const auto& c : cases) EXPECT_EQ(SignInKindOf(c.raw), c.kind) << c.raw;
}

TEST(StatusTextChoice, PacksTextIconAndPresentIntoTheirBits) {
  EXPECT_EQ(StatusTextChoice{}.Pack(), 0u);
  EXPECT_EQ(Warn(42).Pack(), 0x0000'0101'0000'002Aull);
  EXPECT_EQ(Err(41).Pack(), 0x0000'0100'0000'0029ull);
  EXPECT_EQ((StatusTextChoice{0xFFFFFFFFu, true, false}).Pack(), 0x0000'0001'FFFF'FFFFull);
  for (const auto& c : {kNone, Warn(48), Err(40), StatusTextChoice{0xFFFFFFFFu, true, true}}) {
    EXPECT_EQ(StatusTextChoice::Unpack(c.Pack()), c) << c.text;
  }
}

TEST(StatusTextChoice, UnpackTakesAnyNonZeroFlagByteAndIgnoresTheHighBits) {
  const auto c = StatusTextChoice::Unpack(0xFFFF'8040'0000'0007ull);
  EXPECT_EQ(c, Warn(7));
  EXPECT_EQ(StatusTextChoice::Unpack(0xFFFF'0000'0000'0007ull), (StatusTextChoice{7, false, false}));
}

TEST(StatusTextChoice, IconIsWarningWithTheFlagErrorWithoutNoneWhenAbsent) {
  EXPECT_EQ(StatusIconOf(Warn(1)), platform::CPSI_WARNING);
  EXPECT_EQ(StatusIconOf(Err(1)), platform::CPSI_ERROR);
  EXPECT_EQ(StatusIconOf(StatusTextChoice{1, true, false}), platform::CPSI_NONE);
}

TEST(WindowsFindsNoCertificate, AsksForACardRefreshOnlyWhereWindowsMissesTheCertificate) {
  constexpr std::uint32_t kOther = 0x80100069u;  // SCARD_W_REMOVED_CARD
  const struct {
    const char* name;
    CardScanOutcome scan;
    bool refresh;
  } cases[] = {
      {"no certificate at step 1", {0, 1, 1, csp::SCARD_E_NO_SUCH_CERTIFICATE}, true},
      {"bad keyset at step 4", {0, 3, 4, csp::NTE_BAD_KEYSET}, true},
      {"step 0 is not on the card", {0, 1, 0, csp::SCARD_E_NO_SUCH_CERTIFICATE}, false},
      {"step 5 is past the card", {0, 1, 5, csp::NTE_BAD_KEYSET}, false},
      {"other certificate error", {0, 1, 2, kOther}, false},
      {"certificate read fine", {0, 1, 3, 0}, false},
      {"containers found: the scan result does not count", {csp::NTE_BAD_KEYSET, 2, 0, 0}, false},
      {"no containers, bad keyset scan", {csp::NTE_BAD_KEYSET, 0, 0, 0}, true},
      {"no containers, bad keyset scan, any step", {csp::NTE_BAD_KEYSET, 0, 9, kOther}, true},
      {"no containers, no-certificate scan", {csp::SCARD_E_NO_SUCH_CERTIFICATE, 0, 1, 0}, false},
      {"no containers, certificate error alone", {0, 0, 1, csp::NTE_BAD_KEYSET}, false},
      {"no containers, scan fine", {0, 0, 0, 0}, false},
      {"many containers", {0, 0xFFFFFFFFu, 2, csp::NTE_BAD_KEYSET}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsFindsNoCertificate(c.scan), c.refresh) << c.name;
}

}  // namespace
}  // namespace talvenor::provider
