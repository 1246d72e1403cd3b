#include "provider/ceremony_records.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry_fake.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

struct Sent {
  int tier;
  std::string kind;
  std::u16string corr;
  std::u16string hint;
  std::string data;
};

class CeremonyRecordsTest : public ::testing::Test {
 protected:
  CeremonyRecords::Port MakePort() {
    CeremonyRecords::Port port;
    port.tick_ms = [this] { return now_; };
    port.event_enabled = [this](int tier) { return tier <= level_; };
    port.emit = [this](int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint,
                       CpJson data) {
      sent_.push_back({tier, std::string(kind), std::u16string(corr), std::u16string(hint), data.Dump()});
    };
    port.request_dump = [this](std::string_view trigger, std::u16string_view corr) {
      dumps_.emplace_back(std::string(trigger), std::u16string(corr));
    };
    port.hints = [this] { return hints_; };
    port.usage_scenario = [this] { return scenario_; };
    port.new_corr = [this] { return u"{CORR-" + Utf8ToWide(std::to_string(++corrs_)) + u"}"; };
    return port;
  }

  std::vector<Sent> Kind(const std::string& kind) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }

  std::uint64_t now_ = 1'000'000;
  int level_ = 2;
  int corrs_ = 0;
  std::u16string scenario_ = u"logon";
  std::vector<DurerHint> hints_;
  std::vector<Sent> sent_;
  std::vector<std::pair<std::string, std::u16string>> dumps_;
  CeremonyRecords records_{MakePort()};
};

TEST_F(CeremonyRecordsTest, SmartCardCeremonyStartedAndFinishedRecords) {
  DurerHint h;
  h.hint_id = u"H1";
  h.fw_version = u"2.4.1";
  h.rssi = -61;
  hints_.push_back(h);
  records_.NoteConnectRequested(u"H1");
  now_ += 40;
  records_.NoteSignInTrigger(u"H1", "link_click", "user");
  now_ += 10;
  records_.NoteConnectResult(u"H1", 0);
  now_ += 50;

  CeremonyRecord rec;
  records_.BeginCeremonyRecord(u"H1", "smartcard", rec);
  ASSERT_EQ(Kind("ceremony_started").size(), 1u);
  const Sent started = Kind("ceremony_started")[0];
  EXPECT_EQ(started.tier, 1);
  EXPECT_EQ(started.corr, u"{CORR-1}");
  EXPECT_EQ(started.hint, u"H1");
  EXPECT_EQ(started.data,
            R"({"timeout_ms":0,"owner_expected":false,"v":2,"trigger":{"kind":"link_click","by":"user","t_ms":-60,)"
            R"("attempt":null,"of":null,"retry_of":null,"preempted":false},"method":"smartcard"})");
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"H1", TRIGGER_MAX_AGE_MS).first, u"{CORR-1}");

  rec.context.container = "a0a1a2a3-a5a4-a7a6-a8a9-aaabac5fc105";
  TimelineAdd(rec.context.timeline, "probe", 12, static_cast<std::int32_t>(0x80100069u));
  NoteFirstFailure(rec.context, "probe", static_cast<std::int32_t>(0x80100069u), 12);
  NoteFirstFailure(rec.context, "scan", 5, 30);  // only the first counts
  now_ += 300;
  records_.FinishCeremonyRecord(rec, false, static_cast<std::int32_t>(0x80070490u), 0, true, false, false, nullptr,
                                nullptr);
  ASSERT_EQ(Kind("ceremony_finished").size(), 1u);
  EXPECT_EQ(Kind("ceremony_finished")[0].data,
            R"({"ok":false,"hr":2147943568,"auth_status":0,"duration_ms":300,"saw_interactive":false,"cb":0,)"
            R"("badge_never_answered":true,"v":2,"outcome":"failed","trigger":{"kind":"link_click","by":"user",)"
            R"("t_ms":-60,"attempt":null,"of":null,"retry_of":null,"preempted":false},"timeline":[)"
            R"(["connect_requested",-100],["trigger",-60],["connect_result",-50,0],["probe",12,2148532329],)"
            R"(["finished",300]],"rearms":0,"uv_ms":null,"error":{"stage":"card","hr":2147943568,"auth_status":0,)"
            R"("first_failure":{"stage":"probe","code":2148532329,"t_ms":12}},"context":{"scenario":"logon",)"
            R"("badge_fw":"2.4.1","rssi":-61,"container":"a0a1a2a3-a5a4-a7a6-a8a9-aaabac5fc105"},)"
            R"("method":"smartcard"})");
  ASSERT_EQ(dumps_.size(), 1u);
  EXPECT_EQ(dumps_[0], std::make_pair(std::string("sign_in_failed"), std::u16string(u"{CORR-1}")));

  // Finishing twice sends nothing more.
  records_.FinishCeremonyRecord(rec, true, 0, 10, false, false, false, nullptr, nullptr);
  EXPECT_EQ(Kind("ceremony_finished").size(), 1u);
}

TEST_F(CeremonyRecordsTest, OutcomesStagesAndDumps) {
  struct Case {
    bool ok, cancelled, refused;
    const char* stage;
    const char* cancel_by;
    const char* outcome;
    const char* want_stage;
    const char* dump;  // null: none
  };
  const Case cases[] = {
      {true, false, false, nullptr, nullptr, "succeeded", nullptr, nullptr},
      {false, true, false, nullptr, "user", "cancelled", "card", "sign_in_cancelled"},
      {false, true, true, "pin", nullptr, "refused", "pin", "sign_in_failed"},
      {false, false, false, "pack", nullptr, "failed", "pack", "sign_in_failed"},
  };
  for (const Case& c : cases) {
    sent_.clear();
    dumps_.clear();
    CeremonyRecord rec;
    records_.BeginCeremonyRecord(u"H2", "smartcard", rec);
    now_ += 7;
    records_.FinishCeremonyRecord(rec, c.ok, 0, c.ok ? 512 : 0, false, c.cancelled, c.refused, c.stage, c.cancel_by);
    ASSERT_EQ(Kind("ceremony_finished").size(), 1u);
    CpJson data;
    const std::string text = Kind("ceremony_finished")[0].data;
    ASSERT_TRUE(CpJsonParse(text.data(), text.size(), &data));
    EXPECT_EQ(data.GetString("outcome"), c.outcome);
    if (c.ok) {
      EXPECT_TRUE(data.Get("error").IsNull());
    } else {
      EXPECT_EQ(data.Get("error").GetString("stage"), c.want_stage);
      EXPECT_EQ(data.Get("error").Get("cancel_by").IsString(), c.cancel_by != nullptr);
    }
    const CpJson& timeline = data.Get("timeline");
    const bool has_cancelled_entry = timeline.At(timeline.Size() - 2).At(0).Text() == "cancelled";
    EXPECT_EQ(has_cancelled_entry, c.cancelled) << c.outcome;
    if (c.dump) {
      ASSERT_EQ(dumps_.size(), 1u);
      EXPECT_EQ(dumps_[0].first, c.dump);
    } else {
      EXPECT_TRUE(dumps_.empty());
    }
  }
}

TEST_F(CeremonyRecordsTest, ConnectForAnotherHintResetsTheTrigger) {
  records_.NoteSignInTrigger(u"A", "tile_select", "user");
  records_.NoteConnectRequested(u"B");
  records_.NoteConnectResult(u"A", 5);  // not the stored hint: ignored
  const SignInTrigger b = records_.SnapshotSignInTrigger(u"B", false);
  EXPECT_TRUE(b.valid);
  EXPECT_EQ(b.kind, "unknown");
  EXPECT_FALSE(b.has_connect_result);
  CeremonyRecord rec;
  records_.BeginCeremonyRecord(u"A", nullptr, rec);
  EXPECT_EQ(rec.context.trigger.kind, "unknown");
  EXPECT_EQ(rec.context.trigger.by, "unknown");
  EXPECT_FALSE(rec.context.trigger.t_ms);
  EXPECT_TRUE(rec.context.timeline.entries.empty());
  EXPECT_EQ(Kind("ceremony_started")[0].data.find("\"method\""), std::string::npos);
}

TEST_F(CeremonyRecordsTest, StaleAndConsumedTriggersAreNotUsed) {
  records_.NoteSignInTrigger(u"A", "tile_select", "user");
  now_ += TRIGGER_MAX_AGE_MS;  // exactly at the limit: still fresh
  EXPECT_TRUE(records_.SnapshotSignInTrigger(u"A", false).valid);
  now_ += 1;
  EXPECT_FALSE(records_.SnapshotSignInTrigger(u"A", false).valid);
  // The connect-request tick is the age base when no trigger was noted.
  records_.NoteConnectRequested(u"C");
  now_ += TRIGGER_MAX_AGE_MS + 1;
  EXPECT_FALSE(records_.SnapshotSignInTrigger(u"C", false).valid);

  records_.NoteSignInTrigger(u"D", "retry", "provider", 2, 3, u"{OLD}", true);
  CeremonyRecord first;
  records_.BeginCeremonyRecord(u"D", "fido", first);
  EXPECT_EQ(first.context.trigger.kind, "retry");
  EXPECT_EQ(first.context.trigger.attempt, 2);
  EXPECT_EQ(first.context.trigger.of, 3);
  EXPECT_EQ(first.context.trigger.retry_of, "{OLD}");
  EXPECT_TRUE(first.context.trigger.preempted);
  CeremonyRecord second;
  records_.BeginCeremonyRecord(u"D", "fido", second);
  EXPECT_EQ(second.context.trigger.kind, "unknown");
}

// A FIDO session reopened after a busy answer: the same generation under a
// new correlation id, the timeline again from the trigger, a second
// ceremony_started; a record begun at an earlier tick keeps that start.
TEST_F(CeremonyRecordsTest, RenewedCorrelationKeepsTheGenerationAndStartsTheTimelineAgain) {
  records_.NoteSignInTrigger(u"R", "link_click", "user");
  now_ += 300;
  const std::uint64_t start = now_ - 100;  // the ceremony began before its slot was taken
  CeremonyRecord rec;
  records_.BeginCeremonyRecord(u"R", nullptr, rec, start);
  EXPECT_EQ(rec.start, start);
  ASSERT_TRUE(rec.context.trigger.t_ms);
  EXPECT_EQ(*rec.context.trigger.t_ms, -200);
  TimelineAdd(rec.context.timeline, "session_open", 5);
  NoteFirstFailure(rec.context, "session", 7, 5);
  const std::u16string first = rec.corr;
  const std::int32_t generation = rec.generation;

  records_.RenewCeremonyCorr(rec);
  EXPECT_NE(rec.corr, first);
  EXPECT_EQ(rec.generation, generation);
  EXPECT_TRUE(rec.started);
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"R", TRIGGER_MAX_AGE_MS).first, rec.corr);
  ASSERT_EQ(rec.context.timeline.entries.size(), 1u);
  EXPECT_EQ(rec.context.timeline.entries[0].name, "trigger");
  EXPECT_EQ(rec.context.timeline.entries[0].t_ms, -200);
  const std::vector<Sent> started = Kind("ceremony_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].corr, first);
  EXPECT_EQ(started[1].corr, rec.corr);
  EXPECT_EQ(started[1].data, started[0].data);  // the same trigger and context
}

TEST_F(CeremonyRecordsTest, TriggerViewOffsetsAndTruncation) {
  SignInTrigger s;
  s.trigger_tick = 1500;
  EXPECT_EQ(MakeTriggerView(s, 1000).t_ms, 0);  // noted after the start
  EXPECT_EQ(MakeTriggerView(s, 2000).t_ms, -500);
  EXPECT_FALSE(MakeTriggerView(s, 0).t_ms);
  s.trigger_tick = 0;
  EXPECT_FALSE(MakeTriggerView(s, 2000).t_ms);

  const std::u16string long_hint(200, u'h');
  records_.NoteSignInTrigger(long_hint, "a-kind-that-is-longer-than-23", "a-source-longer-than-15");
  const SignInTrigger t = records_.SnapshotSignInTrigger(long_hint, false);
  EXPECT_EQ(t.hint.size(), CEREMONY_HINT_CHARS);
  EXPECT_EQ(t.kind, "a-kind-that-is-longer-t");
  EXPECT_EQ(t.by, "a-source-longer");
  records_.NoteSignInTrigger(u"", "x", "y");  // ignored
  EXPECT_TRUE(records_.SnapshotSignInTrigger(long_hint, false).valid);
}

TEST_F(CeremonyRecordsTest, CorrelationIdFollowsTheGeneration) {
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"A", 120000).first, u"");
  const std::int32_t g = records_.BeginCeremonyGeneration(u"A", now_);
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"A", 120000).first, u"");  // no corr yet
  records_.SetCeremonyCorr(g, u"{X}");
  now_ += 500;
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"A", 120000), std::make_pair(std::u16string(u"{X}"), std::uint64_t{500}));
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"B", 120000).first, u"");
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"A", 499).first, u"");
  records_.BeginCeremonyGeneration(u"A", now_);
  records_.SetCeremonyCorr(g, u"{LATE}");  // an older generation: ignored
  EXPECT_EQ(records_.CurrentCeremonyCorr(u"A", 120000).first, u"");
}

TEST(CeremonyTimeline, RearmRunsAndTheEntryLimit) {
  CeremonyTimeline t;
  for (int i = 0; i < 4; ++i) TimelineAdd(t, "rearm", i);
  EXPECT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.rearm_count, 4);
  TimelineAdd(t, "user_verified", 9);
  TimelineAdd(t, "rearm", 10);
  TimelineAdd(t, "rearm", 11);
  TimelineAdd(t, "rearm", 12);
  EXPECT_EQ(t.entries.size(), 5u);
  EXPECT_EQ(t.rearm_count, 7);

  CeremonyTimeline full;
  for (int i = 0; i < 40; ++i) TimelineAdd(full, "step", i, i);
  EXPECT_EQ(full.entries.size(), TIMELINE_MAX_ENTRIES);
  full.finished = true;
  full.duration_ms = 99;
  CeremonyContext c;
  c.timeline = full;
  const CpJson data = CeremonyFinishedData(c, CeremonyFinish{.ok = true, .outcome = "succeeded"});
  EXPECT_EQ(data.Get("timeline").Size(), TIMELINE_MAX_ENTRIES + 1);
  EXPECT_EQ(data.Get("timeline").At(TIMELINE_MAX_ENTRIES).Dump(), R"(["finished",99])");
}

TEST_F(CeremonyRecordsTest, SignInBlockedIsDampedPerReasonAndHint) {
  for (int i = 0; i < 5; ++i) {
    records_.EmitSignInBlocked("slot_busy", u"H", false, 0);
    now_ += 1000;
  }
  records_.EmitSignInBlocked("slot_busy", u"G", false, 0);  // another hint: its own key
  ASSERT_EQ(Kind("sign_in_blocked").size(), 2u);
  EXPECT_EQ(Kind("sign_in_blocked")[0].data,
            R"({"v":2,"reason":"slot_busy","trigger":{"kind":"unknown","by":"unknown","t_ms":null,)"
            R"("attempt":null,"of":null,"retry_of":null,"preempted":false},"repeats":1})");
  EXPECT_EQ(Kind("sign_in_blocked")[0].corr, u"");
  now_ += SIGN_IN_BLOCKED_WINDOW_MS;
  records_.NoteSignInTrigger(u"H", "badge_arrived", "bridge");
  records_.EmitSignInBlocked("slot_busy", u"H", true, static_cast<std::int32_t>(0x800703E3u));
  ASSERT_EQ(Kind("sign_in_blocked").size(), 3u);
  CpJson data;
  const std::string text = Kind("sign_in_blocked")[2].data;
  ASSERT_TRUE(CpJsonParse(text.data(), text.size(), &data));
  EXPECT_EQ(data.GetInt("repeats", 0), 5);
  EXPECT_EQ(data.GetInt("code", 0), 2147943395);
  EXPECT_EQ(data.Get("trigger").GetString("kind"), "badge_arrived");
  EXPECT_TRUE(data.Get("trigger").Get("t_ms").IsNull());
  // The block only read the trigger.
  EXPECT_TRUE(records_.SnapshotSignInTrigger(u"H", false).valid);

  level_ = 0;
  now_ += SIGN_IN_BLOCKED_WINDOW_MS;
  records_.EmitSignInBlocked("slot_busy", u"Z", false, 0);
  records_.EmitSignInBlocked("", u"Z", false, 0);
  EXPECT_EQ(Kind("sign_in_blocked").size(), 3u);
}

TEST_F(CeremonyRecordsTest, FidoBusyRetryFinishesEachCorrelationOnce) {
  CeremonyRecord rec;
  rec.timeout_ms = 60000;
  rec.owner_expected = true;
  records_.BeginCeremonyRecord(u"F", nullptr, rec);
  EXPECT_NE(Kind("ceremony_started")[0].data.find(R"("timeout_ms":60000,"owner_expected":true)"), std::string::npos);
  records_.ReportPhase(rec, "session_open", 0, true);
  records_.ReportPhase(rec, "session_busy", static_cast<std::int32_t>(0x800700AAu), true);
  records_.ReportPhase(rec, "uv_prompt", 0, false);
  AadCeremonyOutcome busy;
  busy.hr = static_cast<std::int32_t>(0x800700AAu);
  records_.FinishAadCeremony(rec, busy, false);
  records_.FinishAadCeremony(rec, busy, false);  // same corr: once
  EXPECT_TRUE(dumps_.empty());

  // The session reopens with a new correlation id.
  ResetForNewCorrelation(rec.context);
  rec.corr = records_.NewCorr();
  records_.ReportOwnerCheck(rec, "observe", "match", "allowed");
  records_.ReportPhase(rec, "user_verified", 0, false);
  AadCeremonyOutcome ok;
  ok.ok = true;
  ok.cb = 1200;
  ok.got_buffer = true;
  ok.subject_sid = u"S-1-12-1-1";
  records_.FinishAadCeremony(rec, ok, true);

  const auto finished = Kind("ceremony_finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_NE(finished[0].corr, finished[1].corr);
  CpJson first;
  ASSERT_TRUE(CpJsonParse(finished[0].data.data(), finished[0].data.size(), &first));
  EXPECT_EQ(first.GetString("outcome"), "failed");
  EXPECT_EQ(first.Get("error").GetString("stage"), "session");
  EXPECT_EQ(first.Get("timeline").Dump(), R"([["session_open",0,0],["session_busy",0,2147942570],["finished",0]])");
  CpJson second;
  ASSERT_TRUE(CpJsonParse(finished[1].data.data(), finished[1].data.size(), &second));
  EXPECT_EQ(second.GetString("outcome"), "succeeded");
  EXPECT_EQ(second.GetString("subject_sid"), "S-1-12-1-1");
  EXPECT_TRUE(second.GetBool("saw_interactive", false));
  EXPECT_EQ(second.Get("context").GetString("owner_check"), "match");
  EXPECT_EQ(second.Get("timeline").Dump(), R"([["owner_check",0],["user_verified",0],["finished",0]])");
  EXPECT_TRUE(dumps_.empty());

  const auto phases = Kind("ceremony_phase");
  ASSERT_EQ(phases.size(), 4u);
  EXPECT_EQ(phases[2].data, R"({"phase":"uv_prompt","t_ms":0,"hr":null})");
  EXPECT_EQ(Kind("owner_check")[0].data, R"({"mode":"observe","result":"match","action":"allowed"})");
}

TEST_F(CeremonyRecordsTest, RecordsBelowTheLevelAreNotSent) {
  level_ = 1;
  CeremonyRecord rec;
  records_.BeginCeremonyRecord(u"L", nullptr, rec);
  records_.ReportPhase(rec, "session_open", 0, true);
  records_.ReportOwnerCheck(rec, "enforce", "mismatch", "refused");
  EXPECT_TRUE(Kind("ceremony_phase").empty());
  EXPECT_TRUE(Kind("owner_check").empty());
  EXPECT_EQ(rec.context.timeline.entries.size(), 2u);  // the timeline still records them
  level_ = 0;
  records_.FinishCeremonyRecord(rec, false, -1, 0, false, false, false, "x", nullptr);
  EXPECT_TRUE(Kind("ceremony_finished").empty());
  EXPECT_EQ(dumps_.size(), 1u);  // the dump request does not depend on the level
}

TEST(CeremonyRecordsDefault, CorrelationIdIsABracedUpperCaseGuid) {
  CeremonyRecords records;
  const std::u16string corr = records.NewCorr();
  ASSERT_EQ(corr.size(), 38u);
  EXPECT_EQ(corr.front(), u'{');
  EXPECT_EQ(corr.back(), u'}');
  for (char16_t ch : corr) EXPECT_FALSE(ch >= u'a' && ch <= u'z');
}

// The process-wide records behind the provider telemetry, a real pipe client
// and a scripted agent: the records go out as CP_EVENT frames with the hint's
// firmware and signal strength, under the ceremony's correlation id.
TEST(CeremonyRecordsWired, RecordsReachTheAgentAsCpEventFrames) {
  using namespace std::chrono_literals;
  testing::TempDir dir("cp-ceremony");
  std::filesystem::create_directory(dir.path() / "run");
  const auto socket = dir.path() / "run" / "TalvenorDurerCP";
  platform::TempRegistry hive;
  auto hooks = FakeAgentClientHooks(hive.shared());
  CpTelemetryFillHooks(*hooks);

  FakeDurerAgent agent(socket);
  // Every GET_HINTS answer carries the hint, so no later answer empties the list.
  agent.SetHintsReply(R"({"policy":{"cp_event_level":1},"hints":[)"
                      R"({"hint_id":"wired-h","fw_version":"3.1.0","rssi":-58}]})");
  DurerPipeClient client(FakeAgentClientOptions(socket, hooks));
  ASSERT_TRUE(client.Start([] {}, [] {}));
  ASSERT_TRUE(agent.WaitFor([&] { return client.IsAvailable(); }));
  ASSERT_TRUE(agent.WaitFor([&] { return CpEventLevelAtLeast(1) && !client.HintSnapshot().first.empty(); }));

  CpNoteSignInTrigger(u"wired-h", "link_click", "user");
  CeremonyRecord rec;
  TheCeremonyRecords().BeginCeremonyRecord(u"wired-h", "smartcard", rec);
  EXPECT_EQ(CpCurrentCeremonyCorr(u"wired-h", TRIGGER_MAX_AGE_MS).first, rec.corr);
  TheCeremonyRecords().ReportPhase(rec, "probe", 0, true);  // tier 2: not sent at level 1
  TheCeremonyRecords().FinishCeremonyRecord(rec, true, 0, 900, false, false, false, nullptr, nullptr);
  ASSERT_TRUE(agent.WaitFor([&] { return agent.FramesOf(DURER_CP_EVENT).size() >= 2; }));

  std::vector<CpJson> records;
  for (const auto& f : agent.FramesOf(DURER_CP_EVENT)) {
    CpJson r;
    ASSERT_TRUE(CpJsonParse(f.payload.data(), f.payload.size(), &r));
    if (r.GetString("hint_id") == "wired-h") records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].GetString("kind"), "ceremony_started");
  EXPECT_EQ(records[0].Get("data").Get("trigger").GetString("kind"), "link_click");
  EXPECT_EQ(records[1].GetString("kind"), "ceremony_finished");
  EXPECT_EQ(records[0].GetString("corr"), WideToUtf8(rec.corr));
  EXPECT_EQ(records[1].GetString("corr"), WideToUtf8(rec.corr));
  const CpJson& context = records[1].Get("data").Get("context");
  EXPECT_EQ(context.GetString("badge_fw"), "3.1.0");
  EXPECT_EQ(context.GetInt("rssi", 0), -58);
  EXPECT_EQ(records[1].Get("data").GetString("outcome"), "succeeded");
  client.Stop();
}

}  // namespace
}  // namespace talvenor::provider
