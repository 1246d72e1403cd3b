#include "provider/fido_handover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry_fake.h"
#include "provider/cp_knobs.h"
#include "provider/provider_dll.h"
#include "provider/cp_log_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using platform::BOOL;
using platform::GUID;
using platform::HKLM;
using platform::RegistryValue;

constexpr GUID kPasswordProvider{0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
constexpr GUID kSmartCardProvider{0x8FD7E19C, 0x3BF7, 0x489B, {0xA7, 0x2C, 0x84, 0x6A, 0xB3, 0x67, 0x8C, 0x96}};

class FidoHandoverTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* old = std::getenv("PROGRAMDATA")) saved_programdata_ = old;
    ::setenv("PROGRAMDATA", logs_.path().c_str(), 1);
    reg_.hive().create_key(HKLM, CP_SETTINGS_SUBKEY);
  }
  void TearDown() override {
    if (saved_programdata_) ::setenv("PROGRAMDATA", saved_programdata_->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
  }

  void SetEnd(std::uint64_t tick) {
    reg_.hive().set_value(HKLM, CP_SETTINGS_SUBKEY, FIDO_HANDOVER_UNTIL_TICK_VALUE, RegistryValue::qword(tick));
  }
  bool EndPresent() {
    return reg_.hive().find_value(HKLM, CP_SETTINGS_SUBKEY, FIDO_HANDOVER_UNTIL_TICK_VALUE).has_value();
  }
  std::string Log() { return ReadCpLog(logs_.path()); }
  int LogCount(const std::string& needle) { return CountIn(Log(), needle); }

  testing::TempDir logs_{"cp-handover"};
  platform::TempRegistry reg_{true};
  std::optional<std::string> saved_programdata_;
};

// LogonUI's provider list: two others, Windows' FIDO provider, ours.
struct ProviderList {
  std::vector<GUID> ids{kPasswordProvider, CLSID_WindowsFidoProvider, kSmartCardProvider, CLSID_TalvenorProvider};
  std::vector<BOOL> allow{1, 1, 1, 1};
  platform::DWORD count() const { return static_cast<platform::DWORD>(ids.size()); }
};

TEST_F(FidoHandoverTest, WindowOpenOnlyForAnEightByteQwordAheadOfNow) {
  const std::uint64_t now = 5'000'000;
  EXPECT_FALSE(HandoverWindowOpen(now));  // absent
  SetEnd(now + 1);
  EXPECT_TRUE(HandoverWindowOpen(now));
  EXPECT_FALSE(HandoverWindowOpen(now + 1));
  EXPECT_FALSE(HandoverWindowOpen(now + 2));
  const RegistryValue odd[] = {RegistryValue::dword(static_cast<std::uint32_t>(now + 10)),
                               RegistryValue::raw(platform::REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07", 7)),
                               RegistryValue::raw(platform::REG_BINARY, std::string(8, '\x7F')),
                               RegistryValue::sz("99999999999")};
  for (const RegistryValue& v : odd) {
    reg_.hive().set_value(HKLM, CP_SETTINGS_SUBKEY, FIDO_HANDOVER_UNTIL_TICK_VALUE, v);
    EXPECT_FALSE(HandoverWindowOpen(now)) << v.type;
  }
  reg_.hive().delete_key(HKLM, CP_SETTINGS_SUBKEY);
  EXPECT_FALSE(HandoverWindowOpen(now));
}

TEST_F(FidoHandoverTest, EndTickFromBeforeARestartCountsClosedAndIsRemoved) {
  // A window of the default 60000 ms opened at uptime 9,000,000 ms; the machine
  // restarted and has been up 120,000 ms.
  const std::uint64_t now = 120'000;
  SetEnd(9'060'000);
  ProviderList list;
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, list.ids.data(), list.allow.data(), list.count(), {}, now),
            platform::S_OK);
  EXPECT_EQ(list.allow, (std::vector<BOOL>{1, 1, 1, 1}));
  EXPECT_FALSE(EndPresent());
  EXPECT_EQ(LogCount("left from before a restart"), 1);
  // Had it stayed, the window would have reopened as the new uptime neared it.
  EXPECT_FALSE(HandoverWindowOpen(9'000'001));
  HandoverWindowState state;
  EXPECT_FALSE(ServiceHandoverWindow({}, state, 9'000'001));
}

TEST_F(FidoHandoverTest, StaleLimitFollowsTheDecodedHideKnob) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::optional<std::uint32_t> hide;  // stored DWORD; nullopt: absent
    std::uint64_t ahead;
    bool open;
  };
  const Case cases[] = {
      {std::nullopt, 60'000, true}, {std::nullopt, 60'001, false}, {0, 60'000, true},  {0, 60'001, false},
      {5'000, 5'000, true},         {5'000, 5'001, false},         {1, 1, true},        {1, 2, false},
  };
  for (const Case& c : cases) {
    if (c.hide) {
      reg_.hive().set_value(HKLM, CP_SETTINGS_SUBKEY, "FidoHandoverHideMs", RegistryValue::dword(*c.hide));
    } else {
      if (reg_.hive().find_value(HKLM, CP_SETTINGS_SUBKEY, "FidoHandoverHideMs")) {
        reg_.hive().delete_value(HKLM, CP_SETTINGS_SUBKEY, "FidoHandoverHideMs");
      }
    }
    SetEnd(now + c.ahead);
    EXPECT_EQ(HandoverWindowOpen(now), c.open) << (c.hide ? *c.hide : -1) << " ahead " << c.ahead;
    EXPECT_EQ(EndPresent(), c.open) << (c.hide ? *c.hide : -1) << " ahead " << c.ahead;
  }
}

TEST_F(FidoHandoverTest, FilterKeepsFidoAndUsOnlyWhileOpenForLogonAndUnlock) {
  const std::uint64_t now = 7'000'000;
  SetEnd(now + 1);
  int recorded = 0;
  for (auto cpus : {platform::CPUS_LOGON, platform::CPUS_UNLOCK_WORKSTATION}) {
    ProviderList list;
    EXPECT_EQ(HandoverFilter(cpus, 0, list.ids.data(), list.allow.data(), list.count(), [&] { ++recorded; }, now),
              platform::S_OK);
    EXPECT_EQ(list.allow, (std::vector<BOOL>{0, 1, 0, 1})) << cpus;
  }
  EXPECT_EQ(recorded, 2);
  EXPECT_EQ(LogCount("Filter: called cpus=1 providers=4 window=1"), 1);
  EXPECT_EQ(LogCount("Filter: handover window open - kept 2 provider(s) (fido + us), denied 2, so LogonUI has only a "
                     "FIDO tile to land on"),
            2);

  // 2 ms later the window has lapsed: nothing changes, and the value stays
  // (only the hint-change service removes a lapsed window).
  ProviderList later;
  later.allow = {1, 0, 1, 1};
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, later.ids.data(), later.allow.data(), later.count(), {}, now + 2),
            platform::S_OK);
  EXPECT_EQ(later.allow, (std::vector<BOOL>{1, 0, 1, 1}));
  EXPECT_TRUE(EndPresent());
  EXPECT_EQ(LogCount("window=0"), 1);
}

TEST_F(FidoHandoverTest, FilterLeavesOtherScenariosMissingArraysAndZeroCountAlone) {
  const std::uint64_t now = 7'000'000;
  SetEnd(now + 30'000);
  for (auto cpus : {platform::CPUS_CHANGE_PASSWORD, platform::CPUS_CREDUI, platform::CPUS_PLAP, platform::CPUS_INVALID}) {
    ProviderList list;
    EXPECT_EQ(HandoverFilter(cpus, 0, list.ids.data(), list.allow.data(), list.count(), {}, now), platform::S_OK);
    EXPECT_EQ(list.allow, (std::vector<BOOL>{1, 1, 1, 1})) << cpus;
  }
  ProviderList list;
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, nullptr, list.allow.data(), 4, {}, now), platform::S_OK);
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, list.ids.data(), nullptr, 4, {}, now), platform::S_OK);
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, list.ids.data(), list.allow.data(), 0, {}, now), platform::S_OK);
  EXPECT_EQ(list.allow, (std::vector<BOOL>{1, 1, 1, 1}));
  // A recorder that throws does not fail the filter.
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, list.ids.data(), list.allow.data(), list.count(),
                           [] { throw std::runtime_error("ring full"); }, now),
            platform::S_OK);
  EXPECT_EQ(list.allow, (std::vector<BOOL>{0, 1, 0, 1}));
  EXPECT_EQ(LogCount("denied"), 1);
}

TEST_F(FidoHandoverTest, WindowSeenOpenThenClosedRestoresTilesExactlyOnce) {
  const std::uint64_t now = 3'000'000;
  SetEnd(now + 1000);
  HandoverWindowState state;
  int pending = 0, reenumerated = 0;
  HandoverProviderHooks hooks{[&] { ++pending; }, [&] { ++reenumerated; }};

  EXPECT_TRUE(ServiceHandoverWindow(hooks, state, now));
  EXPECT_TRUE(ServiceHandoverWindow(hooks, state, now + 999));
  EXPECT_EQ(pending, 2);
  EXPECT_EQ(reenumerated, 0);
  EXPECT_TRUE(state.seen_open.load());

  EXPECT_FALSE(ServiceHandoverWindow(hooks, state, now + 1000));
  EXPECT_FALSE(ServiceHandoverWindow(hooks, state, now + 1001));
  EXPECT_EQ(pending, 2);
  EXPECT_EQ(reenumerated, 1);
  EXPECT_FALSE(EndPresent());
  EXPECT_EQ(LogCount("_ServiceHandoverWindow: window closed - restoring our tiles"), 1);
  EXPECT_EQ(LogCount("handover: window closed, our tiles are free to come back"), 1);
  // Without hooks (no provider yet) the service still answers and cleans up.
  SetEnd(now + 5000);
  EXPECT_TRUE(ServiceHandoverWindow({}, state, now + 1002));
  EXPECT_FALSE(ServiceHandoverWindow({}, state, now + 5000));
  EXPECT_FALSE(EndPresent());
}

TEST_F(FidoHandoverTest, ClosedWindowNeverSeenOpenIsNotDeletedNorReEnumerated) {
  const std::uint64_t now = 3'000'000;
  SetEnd(now - 10);  // lapsed before anyone looked
  HandoverWindowState state;
  int reenumerated = 0;
  EXPECT_FALSE(ServiceHandoverWindow({nullptr, [&] { ++reenumerated; }}, state, now));
  EXPECT_EQ(reenumerated, 0);
  EXPECT_TRUE(EndPresent());
  EXPECT_EQ(LogCount("restoring"), 0);
}

TEST_F(FidoHandoverTest, RememberWritesTheFidoProviderIntoAnExistingLogonUiKeyOnly) {
  EXPECT_EQ(RememberFidoProvider(), static_cast<platform::LONG>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(reg_.hive().key_exists(HKLM, LOGONUI_KEY));
  EXPECT_EQ(LogCount("handover: LastLoggedOnProvider -> fidocredprov (rc=2)"), 1);

  reg_.hive().create_key(HKLM, LOGONUI_KEY);
  reg_.hive().set_value(HKLM, LOGONUI_KEY, LAST_LOGGED_ON_PROVIDER_VALUE, RegistryValue::sz("{OTHER}"));
  EXPECT_EQ(RememberFidoProvider(), 0);
  const RegistryValue v = reg_.hive().get_value(HKLM, LOGONUI_KEY, LAST_LOGGED_ON_PROVIDER_VALUE);
  EXPECT_EQ(v.type, platform::REG_SZ);
  EXPECT_EQ(v.as_string(), "{F8A1793B-7873-4046-B2A7-1F318747F427}");
  EXPECT_EQ(LogCount("handover: LastLoggedOnProvider -> fidocredprov (rc=0)"), 1);
}

TEST_F(FidoHandoverTest, UnreadableHiveCountsClosedAndRememberReportsTheRefusal) {
  platform::Registry::Options o;
  o.vfs = platform::access_denied_vfs();
  testing::TempDir dir("cp-handover-denied");
  platform::set_default_registry(std::make_shared<platform::Registry>(dir.path() / "registry.db", o));
  EXPECT_FALSE(HandoverWindowOpen(1));
  EXPECT_EQ(RememberFidoProvider(), static_cast<platform::LONG>(platform::ERROR_ACCESS_DENIED));
  ProviderList list;
  EXPECT_EQ(HandoverFilter(platform::CPUS_LOGON, 0, list.ids.data(), list.allow.data(), list.count(), {}, 1),
            platform::S_OK);
  EXPECT_EQ(list.allow, (std::vector<BOOL>{1, 1, 1, 1}));
  platform::set_default_registry(reg_.shared());
}

}  // namespace
}  // namespace talvenor::provider
