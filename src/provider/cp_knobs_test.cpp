#include "provider/cp_knobs.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dpapi_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::provider {
namespace {

using platform::HKLM;
using platform::RegistryValue;

class CpKnobsTest : public ::testing::Test {
 protected:
  void SetUp() override { reg_.hive().create_key(HKLM, CP_SETTINGS_SUBKEY); }
  void set(std::string_view name, const RegistryValue& v) { reg_.hive().set_value(HKLM, CP_SETTINGS_SUBKEY, name, v); }
  void dword(std::string_view name, std::uint32_t v) { set(name, RegistryValue::dword(v)); }

  platform::TempRegistry reg_{true};
};

TEST_F(CpKnobsTest, AbsentKeyGivesEveryDefault) {
  reg_.hive().delete_key(HKLM, CP_SETTINGS_SUBKEY);
  EXPECT_FALSE(CpKnob::DurerBadgeHints());
  EXPECT_EQ(CpKnobDecode::Method(), CpLogonMethod::None);
  EXPECT_FALSE(CpKnob::AadFidoLogon());
  EXPECT_TRUE(CpKnob::AadFidoAutoStart());
  EXPECT_EQ(CpKnob::AadFidoOwnerCheck(), 1u);
  EXPECT_TRUE(CpKnob::AutoFidoOnRosterConnect());
  EXPECT_TRUE(CpKnob::AutoConnectOnSelect());
  EXPECT_EQ(CpKnob::CeremonyRetryAttempts(), 3u);
  EXPECT_FALSE(CpKnob::ReleaseBadgeOnForeignTile());
  EXPECT_EQ(CpKnob::HintRebuildMinIntervalMs(), 15000u);
  EXPECT_EQ(CpKnob::TypingHoldMs(), 0u);
  EXPECT_EQ(CpKnob::TileArt(), 0u);
  EXPECT_EQ(CpKnob::TileArtStepMs(), 500u);
  EXPECT_FALSE(CpKnob::Language());
  EXPECT_FALSE(CpKnob::DurerFidoWrap());
  EXPECT_FALSE(CpKnob::DevFidoTrigger());
  EXPECT_EQ(CpKnob::FidoHandoverHideMs(), 60000u);
  EXPECT_FALSE(CpKnob::FidoHandoverUntilTick());
  EXPECT_FALSE(CpKnob::TileProbe());
  EXPECT_EQ(CpKnob::TileProbeSize(), 128u);
  EXPECT_EQ(CpKnob::TileProbeAnimMs(), 0u);
  EXPECT_FALSE(CpKnob::SmartcardPin());
  EXPECT_FALSE(CpProviderDisabledByWindows());
}

TEST_F(CpKnobsTest, NumbersAreClampedAsTheTableSays) {
  struct Case {
    const char* name;
    std::uint32_t raw;
    std::uint32_t (*read)() noexcept;
    std::uint32_t want;
  } cases[] = {
      {"AadFidoOwnerCheck", 7, CpKnob::AadFidoOwnerCheck, 2},
      {"AadFidoOwnerCheck", 0, CpKnob::AadFidoOwnerCheck, 0},
      {"CeremonyRetryAttempts", 9, CpKnob::CeremonyRetryAttempts, 5},
      {"CeremonyRetryAttempts", 0, CpKnob::CeremonyRetryAttempts, 0},
      {"TypingHoldMs", 60000, CpKnob::TypingHoldMs, 10000},
      {"TypingHoldMs", 250, CpKnob::TypingHoldMs, 250},
      {"TileArt", 3, CpKnob::TileArt, 2},
      {"TileArtStepMs", 5000, CpKnob::TileArtStepMs, 1000},
      {"TileArtStepMs", 0, CpKnob::TileArtStepMs, 0},
      {"HintRebuildMinIntervalMs", 0, CpKnob::HintRebuildMinIntervalMs, 0},
      {"HintRebuildMinIntervalMs", 4000000000u, CpKnob::HintRebuildMinIntervalMs, 4000000000u},
      {"FidoHandoverHideMs", 0, CpKnob::FidoHandoverHideMs, 60000},
      {"FidoHandoverHideMs", 5, CpKnob::FidoHandoverHideMs, 5},
      {"TileProbeSize", 3, CpKnob::TileProbeSize, 16},
      {"TileProbeSize", 9000, CpKnob::TileProbeSize, 4096},
      {"TileProbeAnimMs", 1, CpKnob::TileProbeAnimMs, 100},
      {"TileProbeAnimMs", 99, CpKnob::TileProbeAnimMs, 100},
      {"TileProbeAnimMs", 150, CpKnob::TileProbeAnimMs, 150},
  };
  for (const Case& c : cases) {
    dword(c.name, c.raw);
    EXPECT_EQ(c.read(), c.want) << c.name << "=" << c.raw;
  }
}

TEST_F(CpKnobsTest, MethodDefersToAadFidoLogonOnlyWhenAbsentOrAboveTwo) {
  struct Case {
    std::optional<std::uint32_t> logon_method, aad;
    CpLogonMethod want;
  } cases[] = {
      {7, 1, CpLogonMethod::EntraFido},      {0, 1, CpLogonMethod::None},
      {std::nullopt, 1, CpLogonMethod::EntraFido}, {std::nullopt, 2, CpLogonMethod::None},
      {2, 0, CpLogonMethod::PivSmartcard},   {1, std::nullopt, CpLogonMethod::EntraFido},
      {3, std::nullopt, CpLogonMethod::None},
  };
  for (const Case& c : cases) {
    reg_.hive().delete_tree(HKLM, CP_SETTINGS_SUBKEY);
    reg_.hive().create_key(HKLM, CP_SETTINGS_SUBKEY);
    if (c.logon_method) dword("LogonMethod", *c.logon_method);
    if (c.aad) dword("AadFidoLogon", *c.aad);
    EXPECT_EQ(CpKnobDecode::Method(), c.want);
    EXPECT_EQ(CpKnobDecode::Method(c.logon_method, c.aad), c.want);
    EXPECT_EQ(CpKnobDecode::MethodIsEntraFido(), c.want == CpLogonMethod::EntraFido);
    EXPECT_EQ(CpKnobDecode::MethodIsPivSmartcard(), c.want == CpLogonMethod::PivSmartcard);
  }
  // AadFidoLogon on its own counts only as exactly 1.
  dword("AadFidoLogon", 2);
  EXPECT_FALSE(CpKnob::AadFidoLogon());
}

TEST_F(CpKnobsTest, WrongTypesAndShapesCountAsAbsent) {
  set("DurerBadgeHints", RegistryValue::sz("1"));
  EXPECT_FALSE(CpKnob::DurerBadgeHints());
  set("AadFidoAutoStart", RegistryValue::qword(0));
  EXPECT_TRUE(CpKnob::AadFidoAutoStart());
  set("CeremonyRetryAttempts", RegistryValue::raw(platform::REG_DWORD, std::string("\x01\x00", 2)));
  EXPECT_EQ(CpKnob::CeremonyRetryAttempts(), 3u);
  set("LogonMethod", RegistryValue::sz("2"));
  dword("AadFidoLogon", 1);
  EXPECT_EQ(CpKnobDecode::Method(), CpLogonMethod::EntraFido);
  // FidoHandoverUntilTick is an 8-byte REG_QWORD only.
  dword("FidoHandoverUntilTick", 5);
  EXPECT_FALSE(CpKnob::FidoHandoverUntilTick());
  set("FidoHandoverUntilTick", RegistryValue::qword(123456789012ull));
  EXPECT_EQ(CpKnob::FidoHandoverUntilTick(), 123456789012ull);
  EXPECT_TRUE(CpKnob::DeleteFidoHandoverUntilTick());
  EXPECT_FALSE(CpKnob::FidoHandoverUntilTick());
  EXPECT_TRUE(CpKnob::DeleteFidoHandoverUntilTick());  // already gone
  // Language: a REG_SZ of at most 14 characters.
  set("Language", RegistryValue::sz("sk-SK"));
  EXPECT_EQ(CpKnob::Language(), u"sk-SK");
  set("Language", RegistryValue::sz("\xc4\x8d" "eština-Česko"));  // 13 characters, more bytes
  EXPECT_EQ(CpKnob::Language(), u"\u010de\u0161tina-\u010cesko");
  set("Language", RegistryValue::sz("fifteen-chars!!"));
  EXPECT_FALSE(CpKnob::Language());
  dword("Language", 1);
  EXPECT_FALSE(CpKnob::Language());
}

TEST_F(CpKnobsTest, UnreadableHiveGivesDefaults) {
  platform::Registry::Options opts;
  opts.vfs = platform::access_denied_vfs();
  platform::set_default_registry(std::make_shared<platform::Registry>(reg_.folder() / "denied.db", opts));
  EXPECT_TRUE(CpKnob::AadFidoAutoStart());
  EXPECT_EQ(CpKnobDecode::Method(), CpLogonMethod::None);
  EXPECT_FALSE(CpKnob::Language());
  EXPECT_EQ(CpKnob::CeremonyRetryAttempts(), 3u);
  EXPECT_FALSE(CpProviderDisabledByWindows());
  platform::set_default_registry(reg_.shared());
}

TEST_F(CpKnobsTest, WindowsSwitchDisablesOnAnyNonZeroDword) {
  reg_.hive().create_key(HKLM, CP_WINDOWS_PROVIDER_KEY);
  EXPECT_FALSE(CpProviderDisabledByWindows());
  reg_.hive().set_value(HKLM, CP_WINDOWS_PROVIDER_KEY, "Disabled", RegistryValue::dword(0));
  EXPECT_FALSE(CpProviderDisabledByWindows());
  reg_.hive().set_value(HKLM, CP_WINDOWS_PROVIDER_KEY, "Disabled", RegistryValue::dword(2));
  EXPECT_TRUE(CpProviderDisabledByWindows());
  reg_.hive().set_value(HKLM, CP_WINDOWS_PROVIDER_KEY, "Disabled", RegistryValue::sz("1"));
  EXPECT_FALSE(CpProviderDisabledByWindows());
}

TEST_F(CpKnobsTest, SmartcardPinOpensSealedValuesAndAcceptsClearText) {
  platform::dpapi::TempMachineProtection dpapi;
  set("SmartcardPin", RegistryValue::binary(dpapi.layer().protect("123456")));
  auto pin = CpKnob::SmartcardPin();
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->view(), "123456");

  set("SmartcardPin", RegistryValue::sz("654321"));
  pin = CpKnob::SmartcardPin();
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->view(), "654321");

  // A sealed value that does not open, one too long, other types: no PIN.
  std::string sealed = dpapi.layer().protect("123456");
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  set("SmartcardPin", RegistryValue::binary(sealed));
  EXPECT_FALSE(CpKnob::SmartcardPin());
  set("SmartcardPin", RegistryValue::binary(dpapi.layer().protect(std::string(64, '7'))));
  EXPECT_FALSE(CpKnob::SmartcardPin());
  set("SmartcardPin", RegistryValue::binary(dpapi.layer().protect(std::string(63, '7'))));
  EXPECT_EQ(CpKnob::SmartcardPin()->size(), 63u);
  dword("SmartcardPin", 1234);
  EXPECT_FALSE(CpKnob::SmartcardPin());
}

TEST_F(CpKnobsTest, SnapshotListsEveryKnobInOrderWithItsKind) {
  dword("DurerBadgeHints", 1);
  dword("LogonMethod", 1);
  dword("AadFidoOwnerCheck", 9);
  dword("FidoHandoverHideMs", 0);
  CpKnobPairs pairs = KnobSnapshot();
  EXPECT_EQ(KnobSnapshotObject(pairs).Dump(),
            "{\"DurerBadgeHints\":true,\"AadFidoLogon\":true,\"AadFidoAutoStart\":true,\"AadFidoOwnerCheck\":2,"
            "\"AutoFidoOnRosterConnect\":true,\"AutoConnectOnSelect\":true,\"CeremonyRetryAttempts\":3,"
            "\"ReleaseBadgeOnForeignTile\":false,\"HintRebuildMinIntervalMs\":15000,\"TypingHoldMs\":0,"
            "\"TileArt\":0,\"TileArtStepMs\":500,\"Language\":null,\"DurerFidoWrap\":false,"
            "\"DevFidoTrigger\":null,\"FidoHandoverStrategy\":0,\"FidoHandoverHideMs\":60000,"
            "\"FidoHandoverUntilTick\":null,\"Disabled\":null}");
  dword("LogonMethod", 2);
  EXPECT_FALSE(KnobSnapshot()[1].second.AsBool(true));  // smart card is not Entra FIDO
}

}  // namespace
}  // namespace talvenor::provider
