#include "provider/talvenor_provider_enumeration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry_fake.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/fido_handover.h"
#include "provider/fido_wrap.h"
#include "provider/talvenor_provider.h"
#include "provider/talvenor_provider_enumeration_fake.h"
#include "provider/tile_automation.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::provider {
namespace {

using namespace platform;
using talvenor::testing::ScopedEnv;

class FakeEvents final : public ICredentialProviderEvents {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CredentialsChanged(UINT_PTR) override {
    ++pokes;
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
  std::atomic<int> pokes{0};
};

// A FIDO wrap whose adapter tiles are scripted tiles.
class AdapterWrap final : public CpFidoWrapApi {
 public:
  explicit AdapterWrap(std::vector<std::string> sids) : sids_(std::move(sids)) {}
  bool Available() override { return true; }
  DWORD FieldCount() override { return 0; }
  HRESULT GetFieldDescriptorAt(DWORD, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR**) override { return E_INVALIDARG; }
  void SetUserArray(ICredentialProviderUserArray*) override {}
  std::optional<std::vector<std::string>> EnumerateSids() override { return sids_; }
  bool MakeAdapterTiles(std::vector<ICredentialProviderCredential*>* tiles, DWORD* def) override {
    for (std::size_t i = 0; i < sids_.size(); ++i) {
      tiles->push_back(new ScriptedTile("fido", u"", u""));
      if (sids_[i].empty()) *def = static_cast<DWORD>(i);
    }
    return !sids_.empty();
  }

 private:
  std::vector<std::string> sids_;
};

DurerHint Hint(std::u16string id, std::u16string state = u"idle") {
  DurerHint h;
  h.hint_id = std::move(id);
  h.display = u"Badge " + h.hint_id;
  h.state = std::move(state);
  return h;
}

class EnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_->create_key(HKLM, CP_SETTINGS_SUBKEY);
    ProviderSeams s;
    s.hint_client_start = [](std::function<void()>, std::function<void()>) { return true; };
    s.hint_client_stop = [] {};
    s.computer_name_service_running = [] { return true; };
    s.create_fido_wrap = [this](CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD) -> std::unique_ptr<CpFidoWrapApi> {
      if (wrap_sids_.empty()) return nullptr;
      return std::make_unique<AdapterWrap>(wrap_sids_);
    };
    WireEnumerationSeams(s);
    SetProviderSeams(std::move(s));
    InstallHooks();
    InvalidateScreenTiles();
    ClearHeldRebuild();
    ProcessEnumerationState().roster_held_back = false;
  }
  void TearDown() override {
    if (p_) {
      p_->UnAdvise();
      p_->Release();
    }
    SetEnumerationHooks(DefaultEnumerationHooks());
    SetProviderSeams({});
    CpKnobThreadsShutdown();
    EXPECT_EQ(ScriptedTile::Live(), 0);
  }

  void InstallHooks() {
    EnumerationHooks h;
    h.tick_ms = [this] { return now_; };
    h.log = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      logs_.push_back(line);
    };
    h.event = [this](int, std::string_view kind, const CpJson& data) {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(kind), data.Dump());
    };
    h.link_up = [this] { return link_up_; };
    h.hints = [this] {
      std::lock_guard lk(mu_);
      return std::make_pair(hints_, std::uint64_t{7});
    };
    h.bridge = [this] { return bridge_; };
    h.durer_status = [] {
      DurerServiceStatus st;
      st.scm_state = 2;
      return std::make_pair(DurerServiceVerdict{DURER_VERDICT_STOPPED, u"", u""}, st);
    };
    h.connect_state = [this] { return record_; };
    h.legacy_table = [this] { return legacy_; };
    h.legacy_badge_connected = [this] { return legacy_connected_; };
    h.legacy_bridge = [] { return false; };
    h.durer_badge_hints = [this] { return badge_hints_; };
    h.durer_fido_wrap = [] { return true; };
    h.method = [] { return CpLogonMethod::EntraFido; };
    h.handover_window_open = [] { return HandoverWindowOpen(); };
    h.service_handover_window = [](const HandoverProviderHooks& hooks) { return ServiceHandoverWindow(hooks); };
    h.automation = &automation_;
    h.tiles = ScriptedTileHooks(&ceremony_, &ceremony_mu_);
    SetEnumerationHooks(std::move(h));
  }

  CTalvenorProvider& Provider() {
    if (!p_) {
      void* out = nullptr;
      EXPECT_EQ(CTalvenorProvider_CreateInstance(IID_ICredentialProvider, &out), S_OK);
      p_ = static_cast<CTalvenorProvider*>(static_cast<ICredentialProvider*>(out));
      p_->Advise(&events_sink_, 5);
    }
    return *p_;
  }
  struct Count {
    DWORD count = 0, def = 0;
    BOOL auto_logon = FALSE;
  };
  Count GetCount() {
    Count c;
    EXPECT_EQ(Provider().GetCredentialCount(&c.count, &c.def, &c.auto_logon), S_OK);
    return c;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    CTalvenorProvider& p = Provider();
    for (DWORD i = 0; i < p._dwNumCreds; ++i) {
      auto* t = static_cast<ScriptedTile*>(p.tiles[i]);
      out.push_back(t->kind + ":" + std::string(t->hint_id.begin(), t->hint_id.end()));
    }
    return out;
  }
  int LogsWith(std::string_view text) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::vector<std::string> Records(std::string_view kind) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [k, d] : events_) {
      if (k == kind) out.push_back(d);
    }
    return out;
  }
  void SetHints(std::vector<DurerHint> hints) {
    std::lock_guard lk(mu_);
    hints_ = std::move(hints);
  }
  void Rebuild() {
    Provider().dirty = 1;
    GetCount();
  }

  TempRegistry reg_{true};
  ScopedEnv programdata_{"PROGRAMDATA", reg_.folder().string()};
  ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (reg_.folder() / "pipes").string()};
  std::mutex mu_;
  std::uint64_t now_ = 50000;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<DurerHint> hints_;
  bool link_up_ = true;
  bool badge_hints_ = true;
  BridgeState bridge_{true, 1, true};
  ConnectRecord record_;
  std::shared_ptr<const CredentialTable> legacy_;
  bool legacy_connected_ = false;
  std::vector<std::string> wrap_sids_;
  std::mutex ceremony_mu_;
  std::u16string ceremony_;
  TileAutomation automation_{TileAutomationHooks{}};
  FakeEvents events_sink_;
  CTalvenorProvider* p_ = nullptr;
};

TEST_F(EnumerationTest, FiveLegacyUsersAndTwelveHintsGiveSeventeenTilesLegacyFirst) {
  std::vector<BridgeUser> users;
  for (int i = 0; i < 5; ++i) users.push_back({u"S-1-5-21-" + std::u16string(1, u'0' + i), u"user", 0});
  legacy_ = MakeCredentialTable(users);
  std::vector<DurerHint> hints;
  for (int i = 0; i < 12; ++i) hints.push_back(Hint(u"h" + std::u16string(1, u'a' + i)));
  SetHints(hints);
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  const Count c = GetCount();
  EXPECT_EQ(c.count, 17u);
  const std::vector<std::string> kinds = Kinds();
  ASSERT_EQ(kinds.size(), 17u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kinds[i], "vault:") << i;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(kinds[5 + i], std::string("hint:h") + char('a' + i)) << i;
  EXPECT_EQ(LogsWith("done \xE2\x80\x94 17 tile(s) total (12 hint)"), 1);
  EXPECT_EQ(c.def, 0u) << "tile 0 is a vault user";
}

TEST_F(EnumerationTest, NoHintsShowOnePlaceholderChosenByLinkAndBridgeState) {
  bridge_ = {true, 0, false};
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  const Count c = GetCount();
  ASSERT_EQ(c.count, 1u);
  auto* tile = static_cast<ScriptedTile*>(Provider().tiles[0]);
  EXPECT_EQ(tile->first_line, u"Connect the Talvenor Bridge");
  EXPECT_STREQ(Provider().placeholder_reason, "no_bridge");
  const std::vector<std::string> screens = Records("screen_tiles");
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_NE(screens[0].find(R"("placeholder_reason":"no_bridge")"), std::string::npos) << screens[0];

  struct Case {
    bool up;
    BridgeState bridge;
    std::uint32_t verdict;
    const char* reason;
    int first_text;
  };
  const Case cases[] = {
      {true, {true, 0, true}, 0, "no_bridge", CP_TEXT_CONNECT_BRIDGE},
      {true, {true, 2, false}, 0, "bridge_idle", CP_TEXT_BRIDGE_STARTING},
      {true, {false, 0, true}, 0, "bridge_unknown", CP_TEXT_CONNECT_YOUR_BADGE},
      {true, {true, 1, true}, 0, "scanning", CP_TEXT_HOLD_BADGE_TO_BRIDGE},
      {false, {}, DURER_VERDICT_STOPPING, "durer_unavailable", CP_TEXT_SERVICE_STOPPING},
      {false, {}, DURER_VERDICT_NOT_INSTALLED, "durer_unavailable", CP_TEXT_SERVICE_NOT_INSTALLED},
      {false, {}, 42, "durer_unavailable", CP_TEXT_SERVICE_STARTING},
  };
  for (const Case& k : cases) {
    const PlaceholderChoice choice = ChoosePlaceholder(k.up, k.bridge, DurerServiceVerdict{k.verdict, u"", u""});
    EXPECT_STREQ(choice.reason, k.reason);
    EXPECT_EQ(choice.first_line, CpText(k.first_text)) << k.reason;
    EXPECT_FALSE(choice.second_line.empty()) << k.reason;
  }
  EXPECT_EQ(ChoosePlaceholder(false, {}, {DURER_VERDICT_UPDATING, u"1.0", u"1.1"}).second_line, u"1.0 \u2192 1.1");
  EXPECT_EQ(ChoosePlaceholder(false, {}, {DURER_VERDICT_UPDATING, u"", u"1.1"}).second_line, u"1.1");
  EXPECT_EQ(ChoosePlaceholder(false, {}, {DURER_VERDICT_UPDATING, u"", u""}).second_line, CpText(CP_TEXT_MINUTE_OR_TWO));
}

TEST_F(EnumerationTest, DirtyDuringACeremonyKeepsTheTilesAndHoldsOneRebuildRecordPerCeremony) {
  SetHints({Hint(u"A"), Hint(u"B")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  ICredentialProviderCredential* first = Provider().tiles[0];
  {
    std::lock_guard lk(ceremony_mu_);
    ceremony_ = u"A";
  }
  SetHints({Hint(u"A"), Hint(u"B"), Hint(u"C")});
  Provider().OnDurerHintsChanged();
  EXPECT_EQ(events_sink_.pokes.load(), 0) << "no poke while the ceremony runs";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetCount().count, 2u);
  EXPECT_EQ(Provider().tiles[0], first);
  EXPECT_EQ(Provider().dirty.load(), 1u);
  ASSERT_EQ(Records("rebuild").size(), 1u);
  EXPECT_EQ(Records("rebuild")[0],
            R"({"outcome":"held","urgent":false,"urgent_reason":null,"due_in_ms":null,"min_interval_ms":15000,)"
            R"("coalesced":0,"since_last_ms":null,"pending_tiles":2,"generation":7})");
  {
    std::lock_guard lk(ceremony_mu_);
    ceremony_.clear();
  }
  EXPECT_EQ(GetCount().count, 3u) << "the first count after the ceremony rebuilds";
}

TEST_F(EnumerationTest, AnInPlaceUpdateReusesAnIdleTileButNeverMovesASelectedOne) {
  SetHints({Hint(u"A"), Hint(u"B"), Hint(u"C")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  auto* tile1 = static_cast<ScriptedTile*>(Provider().tiles[1]);
  SetHints({Hint(u"A"), Hint(u"X"), Hint(u"C")});
  Provider().OnDurerHintsTextChanged();
  EXPECT_EQ(tile1->hint_id, u"X");
  EXPECT_TRUE(Provider().HintEnumerated(u"X"));
  EXPECT_FALSE(Provider().HintEnumerated(u"B"));
  EXPECT_EQ(LogsWith("updated 3 tile(s) in place, 0 advised"), 1);

  tile1->selected = true;
  SetHints({Hint(u"A"), Hint(u"Y"), Hint(u"C")});
  Provider().OnDurerHintsTextChanged();
  EXPECT_EQ(tile1->hint_id, u"X") << "a selected tile keeps its badge";
  EXPECT_TRUE(Provider().HintEnumerated(u"X"));

  // A different count maps by id and waits for the re-enumeration.
  SetHints({Hint(u"C"), Hint(u"X")});
  Provider().OnDurerHintsTextChanged();
  EXPECT_EQ(LogsWith("3 tile(s) on screen, 2 in the roster - waiting for the re-enumeration"), 1);
}

TEST_F(EnumerationTest, DefaultTileChoices) {
  SetHints({Hint(u"A"), Hint(u"B")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  Provider().auto_logon_requested = 1;
  Count c = GetCount();
  EXPECT_EQ(c.def, CREDENTIAL_PROVIDER_NO_DEFAULT) << "tile 0 is a hint";
  EXPECT_EQ(c.auto_logon, FALSE);
  EXPECT_EQ(LogsWith("auto-logon suppressed \xE2\x80\x94 no default tile"), 1);

  automation_.NoteSelection(u"B", nullptr);
  c = GetCount();
  EXPECT_EQ(c.def, 1u) << "the selection is restored";

  // A nominated hint selects its tile; one no longer enumerated selects none.
  automation_.ArmAutoFido(u"A", true);
  automation_.NoteSelection(u"", nullptr);
  automation_.Tick();
  ASSERT_EQ(automation_.NominatedTile(), u"A");
  EXPECT_EQ(GetCount().def, 0u);
  SetHints({Hint(u"B")});
  Rebuild();
  c = GetCount();
  EXPECT_EQ(c.def, CREDENTIAL_PROVIDER_NO_DEFAULT);
  EXPECT_EQ(c.auto_logon, FALSE);
  automation_.ClearAutoFido();

  // An armed FIDO logon auto-submits its tile; once gone it is disarmed.
  automation_.ArmFidoLogin(u"B");
  c = GetCount();
  EXPECT_EQ(c.def, 0u);
  EXPECT_EQ(c.auto_logon, TRUE);
  SetHints({Hint(u"C")});
  Rebuild();
  EXPECT_FALSE(automation_.FidoLoginArmed());
  EXPECT_EQ(LogsWith("no longer enumerated - disarmed, parked credential discarded"), 1);

  // A connect in flight holds the selected tile.
  record_.pending = true;
  automation_.NoteSelection(u"C", nullptr);
  EXPECT_EQ(GetCount().def, 0u);
  EXPECT_EQ(LogsWith("connect in flight - holding the tile (default=0)"), 1);
}

TEST_F(EnumerationTest, WrappedFidoTilesFollowOurOwnWhenABadgeIsUp) {
  wrap_sids_ = {"S-1-5-21-9", "", "S-1-5-21-8"};
  reg_->set_value(HKLM, CP_SETTINGS_SUBKEY, "DurerFidoWrap", RegistryValue::dword(1));
  SetHints({Hint(u"A", u"connected")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  const Count c = GetCount();
  EXPECT_EQ(c.count, 4u);
  EXPECT_EQ(c.def, 2u) << "the wrapped credential without a SID";
  ICredentialProviderCredential* out = nullptr;
  EXPECT_EQ(Provider().GetCredentialAt(3, &out), S_OK);
  ASSERT_NE(out, nullptr);
  out->Release();
  EXPECT_EQ(Provider().GetCredentialAt(4, &out), E_INVALIDARG);
  EXPECT_EQ(Provider().GetCredentialAt(0, nullptr), E_INVALIDARG);
  EXPECT_NE(Records("screen_tiles").back().find(R"({"i":3,"kind":"fido"})"), std::string::npos);
}

TEST_F(EnumerationTest, IdenticalScreensAreRecordedOnce) {
  SetHints({Hint(u"A")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  GetCount();
  GetCount();
  ASSERT_EQ(Records("screen_tiles").size(), 1u);
  EXPECT_EQ(Records("screen_tiles")[0],
            R"({"scenario":"logon","count":1,"tiles":[{"i":0,"kind":"hint","hint_id":"A"}],"default":null,)"
            R"("auto_logon":false,"default_reason":"no_default_hint_first","hidden_reason":null,)"
            R"("placeholder_reason":null,"generation":7})");
  InvalidateScreenTiles();
  GetCount();
  EXPECT_EQ(Records("screen_tiles").size(), 2u);
}

TEST_F(EnumerationTest, TheHandoverWindowInTheHiveHidesOurTilesUntilItCloses) {
  SetHints({Hint(u"A")});
  auto window_until = [&](std::uint64_t tick) {
    reg_->set_value(HKLM, CP_SETTINGS_SUBKEY, FIDO_HANDOVER_UNTIL_TICK_VALUE, RegistryValue::qword(tick));
  };
  window_until(CpTickMs() + 30000);
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  EXPECT_EQ(GetCount().count, 0u);
  EXPECT_STREQ(Provider().hidden_reason, "handover_window");
  Provider().OnDurerHintsChanged();
  Provider().OnDurerHintsTextChanged();
  EXPECT_EQ(events_sink_.pokes.load(), 0) << "our tiles are left alone while it is open";
  window_until(1);  // lapsed
  Provider().OnDurerHintsChanged();
  EXPECT_FALSE(reg_->find_value(HKLM, CP_SETTINGS_SUBKEY, FIDO_HANDOVER_UNTIL_TICK_VALUE).has_value())
      << "the lapsed window is removed";
  EXPECT_GE(events_sink_.pokes.load(), 1);
  EXPECT_EQ(GetCount().count, 1u);
}

TEST_F(EnumerationTest, DisabledHintsOrNoTileModuleShowNothing) {
  badge_hints_ = false;
  SetHints({Hint(u"A")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  Count c = GetCount();
  EXPECT_EQ(c.count, 0u);
  EXPECT_NE(Records("screen_tiles").back().find(R"("hidden_reason":"cp_disabled")"), std::string::npos);

  badge_hints_ = true;
  EnumerationHooks h = *CurrentEnumerationHooks();
  h.tiles = EnumerationTileHooks{};  // the tile module is absent
  SetEnumerationHooks(h);
  Rebuild();
  EXPECT_EQ(GetCount().count, 0u);
  EXPECT_EQ(Provider().StartAadFidoForHint(u"A", true), 2);
  EXPECT_FALSE(Provider().ClickHintCommandLink(u"A"));
}

TEST_F(EnumerationTest, LiveTileOperationsReachTheTileOfTheHint) {
  SetHints({Hint(u"A"), Hint(u"B")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  auto* b = static_cast<ScriptedTile*>(Provider().tiles[1]);
  b->start_code = 0;
  EXPECT_EQ(Provider().StartAadFidoForHint(u"B", true), 0);
  EXPECT_EQ(Provider().StartAadFidoForHint(u"", true), 3);
  EXPECT_EQ(Provider().StartAadFidoForHint(u"Z", true), 2);
  EXPECT_TRUE(Provider().ClickHintCommandLink(u"B"));
  EXPECT_EQ(b->clicks.load(), 1);
  Provider().ShowStatusOnHintTile(u"B", u"status", 1200);
  EXPECT_EQ(b->statuses, std::vector<std::u16string>{u"status"});
  Provider().BroadcastTileArt(1, 500);
  EXPECT_EQ(b->picture_steps.load(), 1);
}

TEST_F(EnumerationTest, FidoCredentialsChangedOnAnotherThreadForcesOneRebuildOnLogonUIsThread) {
  SetHints({Hint(u"A")});
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  GetCount();
  ASSERT_EQ(Provider().dirty.load(), 0u);
  auto* sink = new CFidoProviderEvents();
  std::thread([sink] { sink->CredentialsChanged(0); }).join();
  EXPECT_EQ(sink->Signals(), 1);
  sink->Release();
  EXPECT_EQ(events_sink_.pokes.load(), 1) << "LogonUI is told, nothing rebuilt off its thread";
  EXPECT_EQ(Provider().dirty.load(), 1u);
  SetHints({Hint(u"A"), Hint(u"B")});
  EXPECT_EQ(GetCount().count, 2u);
}

TEST_F(EnumerationTest, ConnectStatusArmsAutoLogonOnlyForAConnectedLegacyBadge) {
  legacy_ = MakeCredentialTable({{u"S-1-5-21-1", u"user", 0}});
  legacy_connected_ = true;
  ASSERT_EQ(Provider().SetUsageScenario(CPUS_LOGON, 0), S_OK);
  GetCount();
  Provider().OnConnectStatusChanged();
  EXPECT_EQ(LogsWith("badge connected + 1 user(s)"), 1);
  const Count c = GetCount();
  EXPECT_EQ(c.def, 0u);
  EXPECT_EQ(c.auto_logon, TRUE);
  EXPECT_EQ(LogsWith("AUTO-LOGON armed"), 1);
}

}  // namespace
}  // namespace talvenor::provider
