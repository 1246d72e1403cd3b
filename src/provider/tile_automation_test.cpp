#include "provider/tile_automation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;

// Everything the automation reaches outside itself, scripted: a tick the test
// moves, the pipe client's connect record, the knobs, the live provider and
// one scripted tile module (a ceremony and a card read it can report).
struct Rig {
  std::mutex mu;
  std::uint64_t now = 100000;
  ConnectRecord record;
  std::vector<std::u16string> connects, disconnects;
  int cancels = 0;
  std::vector<std::string> logs;
  struct Ev {
    std::string kind;
    std::u16string hint;
    std::string data;
  };
  std::vector<Ev> events;
  std::vector<std::string> blocked;  // reason:code
  std::vector<std::u16string> statuses;

  bool auto_connect = true, auto_start = true, release_on_foreign = false, piv = false;
  std::uint32_t budget = 3;
  std::uint32_t tile_art = 0;
  std::vector<std::u16string> enumerated = {u"A", u"B", u"C"};

  // The scripted tile module.
  std::u16string ceremony_hint;
  int ceremony_phase = 0;
  bool ceremony_ends = true;
  std::vector<std::string> ceremony_calls;
  int card_phase = 0;
  int start_code = 0;
  std::vector<std::u16string> starts;
  int re_enumerations = 0, fido_armed_pokes = 0;

  TileAutomationHooks Hooks() {
    TileAutomationHooks h;
    h.tick_ms = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    h.log = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
    h.event = [this](int, std::string_view kind, const std::u16string&, const std::u16string& hint, CpJson data) {
      std::lock_guard lk(mu);
      events.push_back({std::string(kind), hint, data.Dump()});
    };
    h.agent.connect_state = [this] {
      std::lock_guard lk(mu);
      return record;
    };
    h.agent.request_connect = [this](const std::u16string& hint, std::uint32_t, bool, bool) {
      std::lock_guard lk(mu);
      connects.push_back(hint);
      record = ConnectRecord{};
      record.pending = true;
      record.hint_id = hint;
      record.started = now;
      return true;
    };
    h.agent.request_disconnect = [this](const std::u16string& hint) {
      std::lock_guard lk(mu);
      disconnects.push_back(hint);
      record = ConnectRecord{};
      record.pending = true;
      record.is_disconnect = true;
      record.hint_id = hint;
      record.started = now;
      return true;
    };
    h.agent.cancel_connect = [this] {
      std::lock_guard lk(mu);
      ++cancels;
      record = ConnectRecord{};
    };
    h.knobs.auto_connect_on_select = [this] { return auto_connect; };
    h.knobs.aad_fido_auto_start = [this] { return auto_start; };
    h.knobs.ceremony_retry_attempts = [this] { return budget; };
    h.knobs.release_badge_on_foreign_tile = [this] { return release_on_foreign; };
    h.knobs.tile_art = [this] { return tile_art; };
    h.knobs.method_is_piv = [this] { return piv; };
    h.live.start_aad_fido_for_hint = [this](const std::u16string& hint, bool) {
      std::lock_guard lk(mu);
      starts.push_back(hint);
      return start_code;
    };
    h.live.request_re_enumeration = [this] {
      std::lock_guard lk(mu);
      ++re_enumerations;
    };
    h.live.on_fido_login_armed = [this] {
      std::lock_guard lk(mu);
      ++fido_armed_pokes;
    };
    h.live.show_status = [this](const std::u16string&, const std::u16string& text, std::uint64_t) {
      std::lock_guard lk(mu);
      statuses.push_back(text);
    };
    h.live.hint_enumerated = [this](const std::u16string& hint) {
      return std::find(enumerated.begin(), enumerated.end(), hint) != enumerated.end();
    };
    h.tile.ceremony_in_flight = [this] { return !ceremony_hint.empty(); };
    h.tile.ceremony_on = [this](const std::u16string& hint) { return !hint.empty() && hint == ceremony_hint; };
    h.tile.ceremony_phase = [this](const std::u16string&) { return ceremony_phase; };
    h.tile.cancel_ceremony = [this](const std::u16string&, std::string_view reason) {
      ceremony_calls.push_back("cancel:" + std::string(reason));
      ceremony_hint.clear();
    };
    h.tile.end_ceremony_badge_left = [this](const std::u16string&) {
      ceremony_calls.push_back("badge_left");
      return ceremony_ends;
    };
    h.tile.card_phase_and_cancel = [this](const std::u16string&) { return card_phase; };
    h.tile.sign_in_blocked = [this](std::string_view reason, const std::u16string&, std::uint32_t,
                                    std::uint32_t code) {
      std::lock_guard lk(mu);
      blocked.push_back(std::string(reason) + ":" + std::to_string(code));
    };
    return h;
  }

  void Fail(std::uint32_t code) {
    std::lock_guard lk(mu);
    record.pending = false;
    record.result_known = true;
    record.ok = false;
    record.error_code = code;
    record.result_at = now;
  }
  void Succeed() {
    std::lock_guard lk(mu);
    record.pending = false;
    record.result_known = true;
    record.ok = true;
  }
  int LogsWith(std::string_view text) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(logs.begin(), logs.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  int EventsOf(std::string_view kind) {
    std::lock_guard lk(mu);
    return static_cast<int>(
        std::count_if(events.begin(), events.end(), [&](const Ev& e) { return e.kind == kind; }));
  }
};

class TileAutomationTest : public ::testing::Test {
 protected:
  Rig rig;
  TileAutomation a{rig.Hooks()};
  int tile0 = 0, tile1 = 0;

  // Moves the tick by `ms` in watcher steps of 50 ms, one pass after each.
  void Run(std::uint64_t ms) {
    for (std::uint64_t done = 0; done < ms; done += AUTO_WATCH_TICK_MS) {
      rig.now += AUTO_WATCH_TICK_MS;
      a.Tick();
    }
  }
  // The user (not LogonUI) selects a tile well after the enumeration.
  void UserSelects(const std::u16string& hint, const void* tile) {
    a.NoteSelection(hint, tile);
    a.AutoConnectOnSelect(hint, true, a.SelectionWasMechanical(), true);
  }
};

// ---- selection tracking ------------------------------------------------------------------------

TEST(SelectionClassifierTest, TellsLogonUisOwnSelectionsFromTheUsers) {
  struct Case {
    const char* name;
    std::uint64_t enum_at;
    std::vector<std::pair<std::u16string, std::uint64_t>> before;  // earlier selections
    std::u16string hint;
    std::uint64_t at;
    bool mechanical;
  };
  const Case cases[] = {
      {"first after enumeration", 1000, {}, u"A", 5000, true},
      {"within 250 ms of the enumeration", 1000, {{u"A", 1010}}, u"B", 1200, true},
      {"same tile again", 1000, {{u"A", 1010}}, u"A", 9000, true},
      {"right after a mechanical one", 1000, {{u"A", 1010}}, u"B", 1259, true},
      {"user click later", 1000, {{u"A", 1010}}, u"B", 1400, false},
      {"user click after a user click", 1000, {{u"A", 1010}, {u"B", 1400}}, u"C", 1450, false},
  };
  for (const Case& c : cases) {
    SelectionClassifier k;
    k.enumeration_tick = c.enum_at;
    k.enumeration_seen = true;
    for (auto& [h, t] : c.before) k.Classify(h, t);
    EXPECT_EQ(k.Classify(c.hint, c.at), c.mechanical) << c.name;
    EXPECT_EQ(k.since_enumeration_ms, static_cast<std::int64_t>(c.at - c.enum_at)) << c.name;
  }
}

TEST_F(TileAutomationTest, LogonUisSelectionConnectsNothingTheUsersClickConnectsAfterTheSettleTime) {
  a.NoteEnumeration();
  rig.now += 20;
  a.NoteSelection(u"A", &tile0);  // LogonUI selects tile 0 at once
  ASSERT_TRUE(a.SelectionWasMechanical());
  const AutoConnectDecision d0 = a.AutoConnectOnSelect(u"A", true, true, true);
  EXPECT_EQ(d0.decision, "skipped");
  EXPECT_EQ(d0.reason, "mechanical_selection");
  EXPECT_EQ(rig.LogsWith("not connecting on a selection LogonUI made itself - nobody chose it"), 1);
  Run(500);
  EXPECT_TRUE(rig.connects.empty());

  rig.now += 300 - 0;  // the user clicks tile 1 300 ms on
  a.NoteSelection(u"B", &tile1);
  EXPECT_FALSE(a.SelectionWasMechanical());
  const AutoConnectDecision d1 = a.AutoConnectOnSelect(u"B", true, false, true);
  EXPECT_EQ(d1.decision, "started");
  EXPECT_TRUE(a.UserChoseTile(u"B"));
  Run(100);
  EXPECT_TRUE(rig.connects.empty()) << "before 150 ms";
  Run(50);
  ASSERT_EQ(rig.connects, std::vector<std::u16string>{u"B"});
  EXPECT_EQ(rig.EventsOf("auto_connect"), 2);
  EXPECT_EQ(rig.events.back().data, R"({"decision":"connect","reason":"user_selected","since_enumeration_ms":null})");
}

TEST_F(TileAutomationTest, SelectionDecisionsWhenDisabledReleasedOrNotApplicable) {
  rig.auto_connect = false;
  AutoConnectDecision d = a.AutoConnectOnSelect(u"A", true, false, false);
  EXPECT_EQ(d.decision, "skipped");
  EXPECT_EQ(d.reason, "disabled");
  EXPECT_EQ(rig.LogsWith("not connecting on a selection"), 0) << "disabled logs nothing";

  rig.auto_connect = true;
  d = a.AutoConnectOnSelect(u"A", false, false, false);
  EXPECT_EQ(d.decision, "not_applicable");

  rig.now += 1000;
  a.UserCancel(u"A");  // remembered as released
  d = a.AutoConnectOnSelect(u"A", true, true, false);
  EXPECT_EQ(d.reason, "mechanical_selection") << "LogonUI re-selecting a released badge connects nothing";
  EXPECT_TRUE(a.ReleasedRecently(u"A"));
  rig.now += AUTO_RELEASED_MEMORY_MS + 1;
  EXPECT_FALSE(a.ReleasedRecently(u"A"));
  EXPECT_FALSE(a.UserCancelledRecently());
}

TEST_F(TileAutomationTest, TheSameTileIsNotConnectedTwiceWithinTheDebounce) {
  UserSelects(u"A", &tile0);
  Run(200);
  ASSERT_EQ(rig.connects.size(), 1u);
  rig.Succeed();
  Run(100);
  rig.now += 5000;
  a.NoteSelection(u"B", &tile1);
  a.NoteSelection(u"A", &tile0);
  a.AutoConnectOnSelect(u"A", true, false, true);
  Run(300);
  EXPECT_EQ(rig.connects.size(), 1u) << "re-selected 5 s after its connect";
  rig.now += 3000;
  a.NoteSelection(u"B", &tile1);
  a.AutoConnectOnSelect(u"B", true, false, true);
  a.NoteSelection(u"A", &tile0);
  a.AutoConnectOnSelect(u"A", true, false, true);
  Run(200);
  EXPECT_EQ(rig.connects.size(), 2u) << "after 8 s it connects again";
}

TEST_F(TileAutomationTest, ThreeRetryableFailuresRetryAfter1200And2400ThenGiveUpOnce) {
  UserSelects(u"A", &tile0);
  Run(150);
  ASSERT_EQ(rig.connects.size(), 1u);
  const std::uint64_t first_fail = rig.now;
  rig.Fail(101);
  Run(1150);
  EXPECT_EQ(rig.connects.size(), 1u);
  Run(100);
  ASSERT_EQ(rig.connects.size(), 2u);
  EXPECT_LE(rig.now - first_fail, 1300u);
  EXPECT_EQ(rig.statuses.front(), u"Could not connect - retrying (2/3)");
  rig.Fail(101);
  Run(2350);
  EXPECT_EQ(rig.connects.size(), 2u);
  Run(100);
  ASSERT_EQ(rig.connects.size(), 3u);
  rig.Fail(101);
  Run(5000);
  EXPECT_EQ(rig.connects.size(), 3u);
  EXPECT_EQ(rig.LogsWith("giving up after 3 attempts (code 101)"), 1);
  EXPECT_EQ(rig.blocked, std::vector<std::string>{"connect_gave_up:101"});
}

TEST_F(TileAutomationTest, NonRetryableFailuresAreReportedOncePerConnect) {
  UserSelects(u"A", &tile0);
  Run(150);
  rig.Fail(103);
  Run(3000);
  EXPECT_EQ(rig.connects.size(), 1u);
  EXPECT_EQ(rig.LogsWith("connect failed with code 103 - not retryable"), 1);
  for (std::uint32_t code : {100u, 103u, 106u, 107u, 108u, 109u}) EXPECT_FALSE(ConnectErrorRetryable(code)) << code;
  for (std::uint32_t code : {0u, 101u, 102u, 104u, 105u, 110u}) EXPECT_TRUE(ConnectErrorRetryable(code)) << code;
}

TEST_F(TileAutomationTest, AFailureAfterTheUserLeftTheTileIsNotRetried) {
  UserSelects(u"A", &tile0);
  Run(150);
  a.NoteDeselection(u"A", &tile0);
  rig.now += AUTO_SELECTION_GRACE_MS;
  rig.Fail(102);
  Run(5000);
  EXPECT_EQ(rig.connects.size(), 1u);
}

// ---- CeremonyRetry -------------------------------------------------------------------------------

TEST(CeremonyRetryPolicyTest, RetryableStatuses) {
  struct Case {
    std::uint32_t status, hr;
    bool retryable;
  };
  const Case cases[] = {
      {0x800704C7u, 0, true},          {0x800700AAu, 0, true},          {0x80090035u, 0, true},
      {0x80090320u, 0, true},          {0x80048580u, 0x800700AAu, false}, {0x8004C001u, 0, false},
      {0xD00484B2u, 0, false},         {0x12345678u, 0, false},         {0x12345678u, 0x800700AAu, true},
      {0x800704C7u, 0x800703E3u, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CeremonyRetryPolicy::Retryable(c.status, c.hr), c.retryable) << std::hex << c.status << " " << c.hr;
  }
  EXPECT_EQ(CeremonyRetryPolicy::DelayMs(false, 1), 1500u);
  EXPECT_EQ(CeremonyRetryPolicy::DelayMs(false, 2), 3000u);
  EXPECT_EQ(CeremonyRetryPolicy::DelayMs(true, 1), 3000u);
  EXPECT_EQ(CeremonyRetryPolicy::DelayMs(true, 2), 6000u);
}

TEST_F(TileAutomationTest, CancelledSignInOnTheUsersTileIsRetriedWithinTheBudget) {
  UserSelects(u"A", &tile0);
  CeremonyRetryArmResult r = a.CeremonyRetryArm(u"A", 0x800704C7u, 0, false);
  EXPECT_TRUE(r.armed);
  EXPECT_EQ(r.attempt, 2u);
  EXPECT_EQ(r.of, 3u);
  EXPECT_EQ(r.delay_ms, 1500u);
  EXPECT_EQ(rig.events.back().kind, "retry");
  EXPECT_EQ(rig.events.back().data, R"({"attempt":2,"of":3,"hr":0,"reason":"transient"})");
  r = a.CeremonyRetryArm(u"A", 0x800704C7u, 0, false);
  EXPECT_EQ(r.delay_ms, 3000u);
  r = a.CeremonyRetryArm(u"A", 0x800704C7u, 0, false);
  EXPECT_FALSE(r.armed) << "budget spent";
  a.CeremonyRetryReset(u"A");
  EXPECT_TRUE(a.CeremonyRetryArm(u"A", 0x800700AAu, 0, false).armed);
}

TEST_F(TileAutomationTest, NoCeremonyRetryWithoutAutoStartOrWhenAbortedOrNeverAnswered) {
  UserSelects(u"A", &tile0);
  rig.auto_start = false;
  EXPECT_FALSE(a.CeremonyRetryArm(u"A", 0x800704C7u, 0, false).armed);
  rig.auto_start = true;
  EXPECT_FALSE(a.CeremonyRetryArm(u"A", 0x800704C7u, 0x800703E3u, false).armed);
  EXPECT_FALSE(a.CeremonyRetryArm(u"A", 0x800704C7u, 0, true).armed);
  EXPECT_FALSE(a.CeremonyRetryArm(u"", 0x800704C7u, 0, false).armed);
  EXPECT_EQ(rig.LogsWith("CeremonyRetry: not retrying"), 4 - 1) << "an empty hint logs nothing";
}

TEST_F(TileAutomationTest, ADueCeremonyRetryReconnectsTheTileOrIsDropped) {
  UserSelects(u"A", &tile0);
  Run(150);
  rig.Succeed();
  ASSERT_TRUE(a.CeremonyRetryArm(u"A", 0x800704C7u, 0, false).armed);
  Run(1400);
  EXPECT_EQ(rig.connects.size(), 1u);
  Run(100);
  EXPECT_EQ(rig.LogsWith("re-running the connect + sign-in"), 1);
  EXPECT_EQ(rig.connects.size(), 2u) << "the debounce does not hold a retry back";

  rig.Succeed();
  ASSERT_TRUE(a.CeremonyRetryArm(u"A", 0x800704C7u, 0, false).armed);
  rig.ceremony_hint = u"A";  // a ceremony runs when it comes due
  Run(3100);
  EXPECT_EQ(rig.LogsWith("dropping the armed retry (onTile=1 userChose=1 autoStart=1 alreadyRunning=1)"), 1);
  EXPECT_EQ(rig.connects.size(), 2u);
}

// ---- BadgeRelease, UserCancel --------------------------------------------------------------------

TEST_F(TileAutomationTest, LeavingAConnectedBadgesTileReleasesItAfter1500MsUnlessReselected) {
  rig.release_on_foreign = true;
  UserSelects(u"A", &tile0);
  a.NoteDeselection(u"A", &tile0);
  a.NoteReleaseOnDeselect(u"A", true);
  Run(1000);
  a.NoteSelection(u"A", &tile0);  // back within 1500 ms
  EXPECT_EQ(rig.LogsWith("BadgeRelease: cancelled"), 1);
  Run(3000);
  EXPECT_TRUE(rig.disconnects.empty());

  a.NoteDeselection(u"A", &tile0);
  a.NoteReleaseOnDeselect(u"A", true);
  Run(1450);
  EXPECT_TRUE(rig.disconnects.empty());
  Run(50);
  EXPECT_EQ(rig.disconnects, std::vector<std::u16string>{u"A"});
  EXPECT_EQ(rig.EventsOf("badge_released"), 1);
  EXPECT_EQ(rig.events.back().data, R"({"reason":"foreign_tile"})");
  EXPECT_TRUE(a.ReleasedRecently(u"A"));
  Run(3000);
  EXPECT_EQ(rig.disconnects.size(), 1u);
}

TEST_F(TileAutomationTest, ReleaseIsOffByKnobAndHeldWhileAFidoLogonIsArmed) {
  a.NoteReleaseOnDeselect(u"A", true);
  Run(2000);
  EXPECT_TRUE(rig.disconnects.empty());
  rig.release_on_foreign = true;
  a.ArmFidoLogin(u"A");
  a.NoteReleaseOnDeselect(u"A", true);
  Run(2000);
  EXPECT_TRUE(rig.disconnects.empty());
  EXPECT_EQ(rig.LogsWith("not releasing - a sign-in is being submitted"), 1);
}

TEST_F(TileAutomationTest, ReleaseCancelsTheCeremonyAndAConnectInFlight) {
  rig.release_on_foreign = true;
  UserSelects(u"A", &tile0);
  Run(150);  // connect in flight
  rig.ceremony_hint = u"A";
  a.NoteReleaseOnDeselect(u"A", true);
  Run(1500);
  EXPECT_EQ(rig.ceremony_calls, std::vector<std::string>{"cancel:user_deselect"});
  EXPECT_EQ(rig.cancels, 1);
  EXPECT_EQ(rig.disconnects.size(), 1u);
}

TEST_F(TileAutomationTest, CancelDuringACardReadDisconnectsOnlyWhenTheReadReturns) {
  rig.card_phase = 2;
  a.UserCancel(u"A");
  EXPECT_TRUE(rig.disconnects.empty());
  EXPECT_TRUE(a.UserCancelledRecently());
  a.CardReadReturned(u"A");
  EXPECT_EQ(rig.disconnects, std::vector<std::u16string>{u"A"});
  a.CardReadReturned(u"A");
  EXPECT_EQ(rig.disconnects.size(), 1u) << "only once";

  rig.record = ConnectRecord{};
  a.UserCancel(u"B");
  a.NoteUserChoseTile(u"C");  // the user acts meanwhile
  a.CardReadReturned(u"B");
  EXPECT_EQ(rig.disconnects.size(), 1u);
  EXPECT_EQ(rig.LogsWith("the user has acted since the cancel - not disconnecting B"), 1);
}

TEST_F(TileAutomationTest, CancelStopsEverythingOfThatBadge) {
  rig.ceremony_hint = u"A";
  a.ArmAutoFido(u"A", true);
  a.ArmFidoLogin(u"A");
  CpAadResult parked;
  parked.cs.cbSerialization = 16;
  parked.cs.rgbSerialization = static_cast<platform::BYTE*>(platform::CoTaskMemAlloc(16));
  const long live = platform::co_task_mem_live_count();
  a.PublishAadResult(u"A", parked);
  {
    std::lock_guard lk(rig.mu);
    rig.record.pending = true;
    rig.record.hint_id = u"A";
  }
  a.UserCancel(u"A");
  EXPECT_EQ(rig.ceremony_calls, std::vector<std::string>{"cancel:user_cancel"});
  EXPECT_FALSE(a.FidoLoginArmed());
  EXPECT_FALSE(a.IsNominatedOrIntent(u"A"));
  EXPECT_EQ(platform::co_task_mem_live_count(), live - 1) << "the parked credential was wiped and freed";
  EXPECT_EQ(rig.cancels, 1);
  EXPECT_EQ(rig.disconnects, std::vector<std::u16string>{u"A"});
  EXPECT_EQ(rig.events.back().data, R"({"reason":"user_cancel"})");
}

// ---- ConnectAfterRelease -------------------------------------------------------------------------

TEST_F(TileAutomationTest, AQueuedClickConnectsOnceTheReleaseAnswers) {
  a.NoteSelection(u"A", &tile0);
  a.UserCancel(u"A");  // disconnect in flight
  a.QueueClickAfterRelease(u"A");
  Run(1000);
  EXPECT_TRUE(rig.connects.empty());
  rig.Succeed();
  Run(50);
  EXPECT_EQ(rig.connects, std::vector<std::u16string>{u"A"});

  // A release that never answers drops the click after 16 s.
  rig.record = ConnectRecord{};
  a.UserCancel(u"A");
  a.QueueClickAfterRelease(u"A");
  Run(AUTO_CLICK_WAIT_MS + 100);
  EXPECT_EQ(rig.connects.size(), 1u);
  EXPECT_EQ(rig.LogsWith("never answered - dropping the queued click"), 1);
}

TEST_F(TileAutomationTest, AQueuedClickIsDroppedWhenTheUserLeftOrTheSlotMovedOn) {
  a.UserCancel(u"A");
  a.QueueClickAfterRelease(u"A");
  rig.Succeed();
  Run(50);
  EXPECT_EQ(rig.LogsWith("the user has left A's tile"), 1);
  a.NoteSelection(u"A", &tile0);
  a.UserCancel(u"B");
  a.QueueClickAfterRelease(u"A");
  Run(50);
  EXPECT_EQ(rig.LogsWith("the connect slot has moved on since the click on A"), 1);
  EXPECT_TRUE(rig.connects.empty());
}

// ---- AutoFido ------------------------------------------------------------------------------------

TEST_F(TileAutomationTest, AutoFidoStartsOnTheSelectedTileOrNominatesItOnce) {
  a.NoteSelection(u"A", &tile0);
  a.ArmAutoFido(u"A", true);
  Run(50);
  EXPECT_EQ(rig.starts, std::vector<std::u16string>{u"A"});
  EXPECT_EQ(rig.LogsWith("AutoFido: sign-in started"), 1);
  EXPECT_FALSE(a.IsNominatedOrIntent(u"A"));

  a.NoteSelection(u"", nullptr);  // no tile of ours selected
  a.ArmAutoFido(u"B", true);
  Run(200);
  EXPECT_EQ(a.NominatedTile(), u"B");
  EXPECT_EQ(rig.re_enumerations, 1) << "nominated once per intent";
  rig.start_code = 2;  // the tile is not selected yet
  a.NoteSelection(u"B", &tile1);
  Run(100);
  EXPECT_EQ(rig.starts.size(), 3u) << "tried again 50 ms later";
  rig.start_code = 0;
  Run(50);
  EXPECT_TRUE(a.NominatedTile().empty());
}

TEST_F(TileAutomationTest, AutoFidoDropsItsIntentInPivModeOffKnobOrAfter9s) {
  rig.piv = true;
  a.ArmAutoFido(u"A", false);
  Run(50);
  EXPECT_FALSE(a.IsNominatedOrIntent(u"A"));
  EXPECT_EQ(rig.LogsWith("smartcard mode"), 1);
  rig.piv = false;

  rig.auto_connect = false;
  a.ArmAutoFido(u"A", true);
  Run(50);
  EXPECT_FALSE(a.IsNominatedOrIntent(u"A"));
  rig.auto_connect = true;

  rig.start_code = 2;
  a.NoteSelection(u"A", &tile0);
  a.ArmAutoFido(u"A", true);
  Run(AUTO_FIDO_GIVE_UP_MS + 100);
  EXPECT_FALSE(a.IsNominatedOrIntent(u"A"));
  EXPECT_EQ(rig.LogsWith("gave up starting the sign-in within 9000 ms"), 1);
}

TEST_F(TileAutomationTest, AutoFidoDoesNotOverrideTheUsersOtherBadgeTile) {
  a.NoteEnumeration();
  rig.now += 1000;
  a.NoteSelection(u"C", &tile0);
  rig.now += 1000;
  a.NoteSelection(u"B", &tile1);  // a user selection
  ASSERT_TRUE(a.UserOnOtherBadgeTile(u"A"));
  a.ArmAutoFido(u"A", true);
  Run(100);
  EXPECT_TRUE(a.NominatedTile().empty());
  EXPECT_GE(rig.LogsWith("user is on another badge tile"), 1);
}

TEST_F(TileAutomationTest, ArmingTheFidoLogonPokesTheProvider) {
  a.ArmFidoLogin(u"A");
  EXPECT_TRUE(a.IsArmedFidoLoginTile(u"A"));
  EXPECT_EQ(rig.fido_armed_pokes, 1);
  a.ArmFidoLogin(u"");
  EXPECT_FALSE(a.FidoLoginArmed());
  EXPECT_EQ(rig.fido_armed_pokes, 1);
}

// ---- BadgeDrop -----------------------------------------------------------------------------------

TEST_F(TileAutomationTest, ABadgeOffTheServedSlotEndsItsCeremonyAfter1500MsExceptLatePhases) {
  rig.ceremony_hint = u"A";
  rig.ceremony_phase = 4;
  a.NoteOffSlot(u"A");
  Run(3000);
  EXPECT_TRUE(rig.ceremony_calls.empty()) << "phase 4 is never ended";
  rig.ceremony_phase = 2;
  a.NoteOnSlot(u"A");
  a.NoteOffSlot(u"A");
  Run(1450);
  EXPECT_TRUE(rig.ceremony_calls.empty());
  Run(50);
  EXPECT_EQ(rig.ceremony_calls, std::vector<std::string>{"badge_left"});
  EXPECT_EQ(rig.EventsOf("badge_link_lost"), 1);
  EXPECT_EQ(rig.events.back().data, R"({"off_slot_ms":1500,"phase":2})");
}

// ---- parked results --------------------------------------------------------------------------------

CpParkedCredential Credential(std::size_t size, std::uint8_t fill) {
  CpParkedCredential c;
  c.cs.cbSerialization = static_cast<platform::ULONG>(size);
  c.cs.rgbSerialization = static_cast<platform::BYTE*>(platform::CoTaskMemAlloc(size));
  std::memset(c.cs.rgbSerialization, fill, size);
  return c;
}

TEST_F(TileAutomationTest, AnUncollectedCredentialIsFreedWhenTheNextIsParked) {
  const long live = platform::co_task_mem_live_count();
  a.PublishAadResult(u"A", Credential(32, 1));
  a.PublishAadResult(u"B", Credential(48, 2));
  EXPECT_EQ(platform::co_task_mem_live_count(), live + 1);
  EXPECT_EQ(rig.blocked, std::vector<std::string>{"credential_discarded:0"});
  CpAadResult out;
  EXPECT_FALSE(a.ClaimAadResult(u"A", &out)) << "only its own tile collects it";
  ASSERT_TRUE(a.ClaimAadResult(u"B", &out));
  EXPECT_EQ(out.cs.cbSerialization, 48u);
  EXPECT_EQ(out.cs.rgbSerialization[47], 2);
  CpAadResult again;
  EXPECT_FALSE(a.ClaimAadResult(u"B", &again)) << "collected once";
  CpWipeParkedCredential(out);
  EXPECT_EQ(platform::co_task_mem_live_count(), live);
  a.DiscardAadResult();
  EXPECT_EQ(rig.blocked.size(), 1u) << "nothing parked, nothing discarded";
}

TEST_F(TileAutomationTest, ChoosingAnotherTileDiscardsAWaitingSmartcardCredential) {
  const long live = platform::co_task_mem_live_count();
  a.PublishSmartcardResult(u"A", Credential(64, 3));
  a.ArmFidoLogin(u"A");
  a.NoteUserChoseTile(u"A");
  EXPECT_EQ(platform::co_task_mem_live_count(), live + 1) << "its own tile keeps it";
  a.NoteUserChoseTile(u"B");
  EXPECT_EQ(platform::co_task_mem_live_count(), live);
  EXPECT_FALSE(a.FidoLoginArmed());
  CpSmartcardResult out;
  EXPECT_FALSE(a.ClaimSmartcardResult(u"A", &out));
}

TEST_F(TileAutomationTest, SubmissionMarkLasts20Seconds) {
  EXPECT_FALSE(a.SubmissionInProgress());
  a.NoteSubmissionStart();
  rig.now += 19999;
  EXPECT_TRUE(a.SubmissionInProgress());
  rig.now += 1;
  EXPECT_FALSE(a.SubmissionInProgress());
  a.NoteSubmissionStart();
  a.NoteSubmissionEnd();
  EXPECT_FALSE(a.SubmissionInProgress());
}

TEST_F(TileAutomationTest, TileArtIsBroadcastWhileOnAndOnceWhenTurnedOff) {
  int broadcasts = 0;
  std::uint32_t last_mode = 99;
  TileAutomationHooks h = rig.Hooks();
  h.knobs.tile_art_step_ms = [] { return 250u; };
  h.live.tile_art_broadcast = [&](std::uint32_t mode, std::uint32_t step) {
    ++broadcasts;
    last_mode = mode;
    EXPECT_EQ(step, mode ? 250u : 0u);
  };
  a.SetHooks(h);
  Run(200);
  EXPECT_EQ(broadcasts, 0);
  rig.tile_art = 2;
  Run(100);
  EXPECT_EQ(broadcasts, 2);
  rig.tile_art = 0;
  Run(200);
  EXPECT_EQ(broadcasts, 3);
  EXPECT_EQ(last_mode, 0u);
}

// ---- the watcher thread ------------------------------------------------------------------------------

TEST(TileAutomationWatcherTest, RunsNamedOnceAndStopsWithinItsBoundClearingItsState) {
  Rig rig;
  std::atomic<std::uint64_t> now{100000};
  TileAutomationHooks h = rig.Hooks();
  h.tick_ms = [&] { return now.load(); };
  TileAutomation a(h);
  a.StartWatcher();
  a.StartWatcher();
  EXPECT_TRUE(a.WatcherRunning());
  auto named = [] {
    int n = 0;
    for (const core::ThreadInfo& t : core::registered_threads()) n += t.name == AUTO_WATCHER_THREAD_NAME;
    return n;
  };
  for (int i = 0; i < 2000 && named() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(named(), 1);
  a.NoteSelection(u"A", nullptr);
  a.AutoConnectOnSelect(u"A", true, false, false);
  EXPECT_EQ(a.WaitMs(), 50u);
  now += 120;
  EXPECT_EQ(a.WaitMs(), 30u) << "waits only until the settle time is up";
  now += 100;
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(rig.mu);
      if (!rig.connects.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(rig.mu);
    EXPECT_EQ(rig.connects.size(), 1u);
  }
  a.NoteSelection(u"B", nullptr);
  a.AutoConnectOnSelect(u"B", true, false, false);
  a.ArmAutoFido(u"B", true);
  const auto t0 = std::chrono::steady_clock::now();
  a.StopWatcher();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, AUTO_WATCHER_STOP_WAIT);
  EXPECT_FALSE(a.WatcherRunning());
  EXPECT_EQ(named(), 0);
  EXPECT_FALSE(a.TileStillSelected(u"B")) << "the memo is cleared";
  EXPECT_FALSE(a.IsNominatedOrIntent(u"B"));
  EXPECT_EQ(a.WaitMs(), 50u) << "no pending selection left";
  EXPECT_EQ(rig.LogsWith("AutoConnect: watcher stopped"), 1);
  a.StopWatcher();
  EXPECT_EQ(rig.LogsWith("AutoConnect: watcher stopped"), 1) << "only a started watcher stops";
}

TEST(TileAutomationWatcherTest, AWatcherStoppedFromItsOwnStepEndsAndANewOneStarts) {
  Rig rig;
  TileAutomationHooks h = rig.Hooks();
  std::atomic<int> stops{0};
  TileAutomation* self = nullptr;
  // The last reference to the provider dropped on the watcher's thread stops the watcher there.
  h.live.request_re_enumeration = [&] {
    ++stops;
    self->StopWatcher();
  };
  TileAutomation a(h);
  self = &a;
  a.StartWatcher();
  a.ArmAutoFido(u"B", true);  // not selected: the next step nominates it and asks for a re-enumeration
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && stops == 0; ++i) std::this_thread::sleep_for(5ms);
    return stops == 1;
  }());
  for (int i = 0; i < 2000 && a.WatcherRunning(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(a.WatcherRunning());
  a.StartWatcher();  // while the old one may still be finishing its step
  EXPECT_TRUE(a.WatcherRunning());
  a.StopWatcher();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(rig.LogsWith("AutoConnect: watcher stopped"), 2);
}

// Two threads starting and stopping the watcher at once: a start never joins
// the watcher it races under the lock that watcher waits on (that hung here).
TEST(TileAutomationWatcherTest, TwoThreadsStartingAndStoppingNeverDeadlock) {
  // Both left to leak if the stress hangs, so the failure is reported rather than waited on.
  auto rig = std::make_unique<Rig>();
  auto a = std::make_unique<TileAutomation>(rig->Hooks());
  constexpr int kRounds = 150;
  auto churn = [automation = a.get()] {
    for (int i = 0; i < kRounds; ++i) {
      automation->StartWatcher();
      automation->StopWatcher();
    }
  };
  auto done = std::make_shared<std::atomic<int>>(0);
  std::thread t1([churn, done] {
    churn();
    ++*done;
  });
  std::thread t2([churn, done] {
    churn();
    ++*done;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (done->load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (done->load() < 2) {
    t1.detach();
    t2.detach();
    (void)a.release();
    (void)rig.release();
    FAIL() << "StartWatcher/StopWatcher deadlocked";
  }
  t1.join();
  t2.join();
  EXPECT_FALSE(a->WatcherRunning());
  EXPECT_EQ(rig->LogsWith("AutoConnect: watching tile selection"), rig->LogsWith("AutoConnect: watcher stopped"));
  a.reset();
  const auto threads = core::registered_threads();
  EXPECT_EQ(std::count_if(threads.begin(), threads.end(),
                          [](const core::ThreadInfo& t) { return t.name == AUTO_WATCHER_THREAD_NAME; }),
            0)
      << "every watcher was joined";
}

TEST(TileAutomationWatcherTest, ConcurrentCallersAndTheWatcherKeepTheLockOrder) {
  Rig rig;
  TileAutomation a(rig.Hooks());
  a.StartWatcher();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      a.NoteSelection(u"A", nullptr);
      a.AutoConnectOnSelect(u"A", true, false, false);
      a.NoteSelection(u"B", nullptr);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      a.ArmAutoFido(u"A", true);
      a.ClearAutoFido();
      (void)a.IsNominatedOrIntent(u"A");
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      {
        std::lock_guard lk(rig.mu);
        rig.now += 10;
        rig.record.pending = false;
      }
      a.Tick();
    }
  });
  // At least 200 ms of contention, and on until a step has connected (a
  // settle only ends while the selection happens to be on "A").
  std::this_thread::sleep_for(200ms);
  const auto connected = [&] {
    std::lock_guard lk(rig.mu);
    return !rig.connects.empty();
  };
  for (int i = 0; i < 1000 && !connected(); ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : threads) t.join();
  a.StopWatcher();
  std::lock_guard lk(rig.mu);
  EXPECT_FALSE(rig.connects.empty()) << "the steps ran while the callers kept both locks busy";
}

}  // namespace
}  // namespace talvenor::provider
