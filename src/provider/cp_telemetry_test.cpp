#include "provider/cp_telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "core/clock_fake.h"
#include "platform/registry_fake.h"
#include "provider/durer_pipe_client.h"
#include "provider/durer_pipe_client_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;

// A published client stand-in: a level, the queued records and drop counters.
struct Rig {
  core::FakeClock clock;
  int level = 1;  // -1: no client published
  std::vector<std::string> queued;
  std::vector<std::string> logged;
  CpTelemetryPort::Drops drops;
  std::unique_ptr<CpTelemetry> telemetry;

  Rig() {
    clock.set_now(core::Clock::WallTime(std::chrono::milliseconds(1766030000123)));
    CpTelemetryPort port;
    port.level = [this] { return level; };
    port.queue_event = [this](std::string p) { queued.push_back(std::move(p)); };
    port.peek_drops = [this] { return drops; };
    port.take_drops = [this](bool commands, bool events) {
      CpTelemetryPort::Drops taken;
      if (commands) {
        taken.commands = drops.commands;
        taken.command_types = drops.command_types;
        drops.commands = 0;
        drops.command_types.clear();
      }
      if (events) {
        taken.events = drops.events;
        drops.events = 0;
      }
      return taken;
    };
    port.log = [this](const std::string& line) { logged.push_back(line); };
    telemetry = std::make_unique<CpTelemetry>(CpTelemetry::Options{std::move(port), &clock});
  }
  CpTelemetry& t() { return *telemetry; }

  CpJson Record(std::size_t i) const {
    CpJson v;
    EXPECT_TRUE(CpJsonParse(queued.at(i).data(), queued.at(i).size(), &v));
    return v;
  }
  CpJson Last() const { return Record(queued.size() - 1); }
};

CpJson Data(std::string_view key, double value) {
  CpJson d = CpJson::Object();
  d.Set(key, CpJson::Number(value));
  return d;
}

TEST(CpTelemetry, EnvelopeCarriesStampKindTierSeqAndOptionalIds) {
  Rig rig;
  rig.level = 3;
  rig.t().Event(1, "provider_start", u"", u"", Data("x", 1));
  rig.t().Event(2, "tile", u"{corr-\u00e9}", u"h-1", Data("y", 2));
  ASSERT_EQ(rig.queued.size(), 2u);
  EXPECT_EQ(rig.queued[0], "{\"ts_ms\":1766030000123,\"kind\":\"provider_start\",\"tier\":1,\"seq\":0,\"data\":{\"x\":1}}");
  EXPECT_EQ(rig.queued[1],
            "{\"ts_ms\":1766030000123,\"kind\":\"tile\",\"tier\":2,\"seq\":1,\"corr\":\"{corr-\xC3\xA9}\","
            "\"hint_id\":\"h-1\",\"data\":{\"y\":2}}");
}

TEST(CpTelemetry, LevelFiltersTiersAndNoClientDropsEverything) {
  struct Case {
    int level;
    int tier;
    bool sent;
  };
  const std::vector<Case> cases = {{1, 1, true},  {1, 2, false}, {1, 3, false}, {3, 3, true}, {2, 2, true},
                                   {0, 1, false}, {-1, 1, false}, {-1, 0, false}};
  for (const auto& c : cases) {
    Rig rig;
    rig.level = c.level;
    rig.t().Event(c.tier, "k", u"", u"", CpJson::Object());
    EXPECT_EQ(rig.queued.size(), c.sent ? 1u : 0u) << c.level << "/" << c.tier;
    EXPECT_EQ(rig.t().LevelAtLeast(c.tier), c.sent) << c.level << "/" << c.tier;
  }
  Rig rig;
  rig.level = 3;
  rig.t().Event(1, "", u"", u"", CpJson::Object());  // no kind
  EXPECT_TRUE(rig.queued.empty());
  rig.level = 0;
  rig.t().EventAlways(2, "logonui_calls", u"", u"", CpJson::Object());  // requested dumps ignore the level
  EXPECT_EQ(rig.queued.size(), 1u);
  rig.level = -1;
  rig.t().EventAlways(2, "logonui_calls", u"", u"", CpJson::Object());  // but need a client
  EXPECT_EQ(rig.queued.size(), 1u);
}

TEST(CpTelemetry, SeqCountsEveryRecordBuilt) {
  Rig rig;
  rig.level = 3;
  for (int i = 0; i < 3; ++i) rig.t().Event(1, "k", u"", u"", CpJson::Object());
  rig.level = 1;
  rig.t().Event(2, "k", u"", u"", CpJson::Object());  // filtered: not built
  rig.t().Event(1, "k", u"", u"", CpJson::Object());
  EXPECT_EQ(rig.Last().GetInt("seq", -1), 3);
}

TEST(CpTelemetry, DurerLinkOncePerStateAMinuteThenCountsSuppressed) {
  Rig rig;
  rig.level = 1;
  rig.t().DurerLink("lost", -1, 0);  // tier 2 under level 1: dropped, gate untouched
  EXPECT_TRUE(rig.queued.empty());
  rig.level = 2;
  rig.t().DurerLink("lost", -1, 0);
  rig.clock.advance(30s);
  rig.t().DurerLink("lost", -1, 0);
  EXPECT_FALSE(rig.t().EventOnceAllowed("durer_link", "lost"));
  EXPECT_TRUE(rig.t().EventOnceAllowed("durer_link", "connected"));
  rig.t().DurerLink("connected", 4500, 0);  // another state has its own key
  ASSERT_EQ(rig.queued.size(), 2u);
  EXPECT_EQ(rig.Record(0).Get("data").Dump(), "{\"state\":\"lost\",\"down_ms\":null,\"err\":null,\"suppressed\":0}");
  EXPECT_EQ(rig.Record(1).Get("data").Dump(),
            "{\"state\":\"connected\",\"down_ms\":4500,\"err\":null,\"suppressed\":0}");

  rig.clock.advance(30s);  // 60 s after the first "lost"
  EXPECT_TRUE(rig.t().EventOnceAllowed("durer_link", "lost"));
  rig.t().DurerLink("lost", -1, 233);
  ASSERT_EQ(rig.queued.size(), 3u);
  EXPECT_EQ(rig.Last().Get("data").Dump(), "{\"state\":\"lost\",\"down_ms\":null,\"err\":233,\"suppressed\":1}");
  EXPECT_EQ(rig.Last().GetString("kind"), "durer_link");
  EXPECT_EQ(rig.Last().GetInt("tier", 0), 2);
}

TEST(CpTelemetry, QueueOverflowTakesTheCountsOnlyWhenTheGateLetsItThrough) {
  Rig rig;
  rig.level = 2;
  rig.drops.commands = 10;
  rig.drops.command_types = {0x0110, 0x0101, 0x0113, 0x011F, 0x0110, 0x0110, 0x0110, 0x0110, 0x0112};
  rig.drops.events = 3;
  rig.t().ReportQueueOverflow();
  ASSERT_EQ(rig.queued.size(), 2u);
  EXPECT_EQ(rig.Record(0).Get("data").Dump(),
            "{\"queue\":\"command\",\"dropped\":10,\"dropped_types\":[\"0x0110\",\"0x0101\",\"0x0113\",\"0x011F\","
            "\"0x0110\",\"0x0110\",\"0x0110\",\"0x0110\"],\"suppressed\":0}");
  EXPECT_EQ(rig.Record(1).Get("data").Dump(),
            "{\"queue\":\"event\",\"dropped\":3,\"dropped_types\":[],\"suppressed\":0}");

  // Within the minute the counts keep growing on the client.
  rig.drops.events = 5;
  rig.clock.advance(10s);
  rig.t().ReportQueueOverflow();
  EXPECT_EQ(rig.queued.size(), 2u);
  EXPECT_EQ(rig.drops.events, 5u);
  rig.drops.events = 9;
  rig.clock.advance(50s);
  rig.t().ReportQueueOverflow();
  ASSERT_EQ(rig.queued.size(), 3u);
  EXPECT_EQ(rig.Last().Get("data").GetInt("dropped", 0), 9);
  EXPECT_EQ(rig.drops.events, 0u);
}

TEST(CpTelemetry, SettingsChangedReportsNewAndChangedKnobsOnly) {
  Rig rig;
  rig.level = 2;
  rig.t().SettingsChanged({{"A", CpJson::Number(0)}, {"B", CpJson::String("x")}});  // first snapshot: no record
  EXPECT_TRUE(rig.queued.empty());
  rig.t().SettingsChanged({{"A", CpJson::Number(1)}, {"B", CpJson::String("x")}, {"C", CpJson::Bool(1)}});
  ASSERT_EQ(rig.queued.size(), 1u);
  EXPECT_EQ(rig.Last().GetString("kind"), "settings_changed");
  EXPECT_EQ(rig.Last().Get("data").Dump(),
            "{\"changed\":{\"A\":{\"from\":0,\"to\":1},\"C\":{\"from\":null,\"to\":true}}}");
  rig.t().SettingsChanged({{"A", CpJson::Number(1)}});  // C vanished: not reported
  EXPECT_EQ(rig.queued.size(), 1u);

  Rig primed;
  primed.level = 2;
  primed.t().SettingsPrime({{"A", CpJson::Number(0)}});
  EXPECT_TRUE(primed.queued.empty());
  primed.t().SettingsChanged({{"A", CpJson::Number(0)}});
  EXPECT_TRUE(primed.queued.empty());
  primed.level = 1;  // a change under level 1 is stored, not sent
  primed.t().SettingsChanged({{"A", CpJson::Number(5)}});
  primed.level = 2;
  primed.t().SettingsChanged({{"A", CpJson::Number(5)}});
  EXPECT_TRUE(primed.queued.empty());
}

TEST(CpTelemetry, EmptyRingDumpNamesOnlyTheProvider) {
  Rig rig;
  const std::string id = "r1";
  const CpDump dump = CpBuildDump(rig.t().Snapshot(), "request", &id);
  EXPECT_EQ(dump.record.Dump(),
            "{\"trigger\":\"request\",\"request_id\":\"r1\",\"t0_ms\":0,\"calls\":[],\"objects\":{\"0\":{\"kind\":"
            "\"provider\",\"created_ms\":0,\"released\":false}},\"recorded_total\":0,\"included\":0,\"truncated\":false}");
  EXPECT_EQ(dump.builds, 1);
}

TEST(CpTelemetry, DumpListsCallsOldestFirstWithTheirObjects) {
  Rig rig;
  const std::int32_t tile = rig.t().ObjectNew();
  rig.t().ObjectDescribe(tile, "tile", u"h-\U0001F600-abc");
  const std::int32_t gone = rig.t().ObjectNew();
  rig.t().ObjectReleased(gone);
  rig.t().CallRecord(CP_CALL_GET_CREDENTIAL_COUNT, 0, -1, true, 0);
  rig.clock.advance(5ms);
  rig.t().CallRecord(CP_CALL_GET_STRING_VALUE, tile, 3, true, -2147024809);
  rig.clock.advance(2ms);
  rig.t().CallRecord(CP_CALL_SET_SELECTED, gone, -1, false, 0);
  rig.t().CallRecord(99, 77, -1, false, 0);  // unknown call, unknown object
  const CpDump dump = CpBuildDump(rig.t().Snapshot(), "logon_failed", nullptr);
  EXPECT_EQ(dump.record.Dump(),
            "{\"trigger\":\"logon_failed\",\"request_id\":null,\"t0_ms\":1766030000123,\"calls\":["
            "[0,\"GetCredentialCount\",0,-1,0],[5,\"GetStringValue\",1,3,-2147024809],[7,\"SetSelected\",2,-1,null],"
            "[7,\"?\",77,-1,null]],\"objects\":{"
            "\"0\":{\"kind\":\"provider\",\"created_ms\":0,\"released\":false},"
            "\"1\":{\"kind\":\"tile\",\"hint_id\":\"h-\xF0\x9F\x98\x80-abc\",\"created_ms\":1766030000123,"
            "\"released\":false},"
            "\"2\":{\"kind\":\"unknown\",\"created_ms\":1766030000123,\"released\":true},"
            "\"77\":{\"kind\":\"unknown\",\"created_ms\":0,\"released\":false}},"
            "\"recorded_total\":4,\"included\":4,\"truncated\":false}");
}

TEST(CpTelemetry, ObjectIdsWrapIntoTheirSlotAndOldIdsBecomeUnknown) {
  Rig rig;
  for (int i = 0; i < 4097; ++i) rig.t().ObjectNew();  // id 4097 takes slot 1
  rig.t().ObjectDescribe(1, "tile", u"h-old");         // slot no longer holds 1: ignored
  rig.t().ObjectDescribe(4097, "wrapped_tile", u"h-new");
  rig.t().CallRecord(CP_CALL_GET_FIELD_STATE, 1, 0, true, 0);
  rig.t().CallRecord(CP_CALL_GET_FIELD_STATE, 4097, 0, true, 0);
  const CpJson objects = CpBuildDump(rig.t().Snapshot(), "auto", nullptr).record.Get("objects");
  EXPECT_EQ(objects.Get("1").Dump(), "{\"kind\":\"unknown\",\"created_ms\":0,\"released\":false}");
  EXPECT_EQ(objects.Get("4097").GetString("kind"), "wrapped_tile");
  EXPECT_EQ(objects.Get("4097").GetString("hint_id"), "h-new");
}

TEST(CpTelemetry, LongHintIsCutAtACharacterBoundary) {
  Rig rig;
  const std::int32_t id = rig.t().ObjectNew();
  std::u16string hint(45, u'h');
  hint += u"\u00e9\u00e9";  // bytes 46-49
  rig.t().ObjectDescribe(id, nullptr, hint);
  rig.t().CallRecord(CP_CALL_SET_SELECTED, id, -1, true, 0);
  const CpJson objects = CpBuildDump(rig.t().Snapshot(), "auto", nullptr).record.Get("objects");
  EXPECT_EQ(objects.Get(std::to_string(id)).GetString("hint_id"), std::string(45, 'h') + "\xC3\xA9");
  EXPECT_EQ(objects.Get(std::to_string(id)).GetString("kind"), "unknown");
}

TEST(CpTelemetry, RingKeepsTheNewest2000CallsAndCountsAll) {
  Rig rig;
  for (int i = 0; i < 2500; ++i) rig.t().CallRecord(CP_CALL_GET_FIELD_STATE, 0, i, true, 0);
  const CpDumpSnapshot snap = rig.t().Snapshot();
  ASSERT_EQ(snap.calls.size(), 2000u);
  EXPECT_EQ(snap.calls.front().arg, 500);
  EXPECT_EQ(snap.calls.back().arg, 2499);
  EXPECT_EQ(snap.recorded_total, 2500u);
}

TEST(CpTelemetry, CallsOfSeveralThreadsMergeByTime) {
  Rig rig;
  // Each thread records in its own shard; the ring holds the newest overall.
  for (int round = 0; round < 3; ++round) {
    std::thread([&, round] {
      for (int i = 0; i < 1000; ++i) rig.t().CallRecord(CP_CALL_GET_FIELD_STATE, round, i, true, 0);
    }).join();
    rig.clock.advance(1ms);
  }
  const CpDumpSnapshot snap = rig.t().Snapshot();
  ASSERT_EQ(snap.calls.size(), 2000u);
  EXPECT_EQ(snap.recorded_total, 3000u);
  EXPECT_EQ(snap.calls.front().object, 1);
  EXPECT_EQ(snap.calls.front().arg, 0);
  EXPECT_EQ(snap.calls.back().object, 2);
  EXPECT_EQ(snap.calls.back().arg, 999);
}

// Calls of several threads keep the order they were recorded in, whatever the
// wall clock did meanwhile; each keeps its wall stamp for display.
TEST(CpTelemetry, CallsOfSeveralThreadsMergeInRecordingOrderWhateverTheWallClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step;  // wall clock change after each call
  };
  const Case cases[] = {
      {"clock stepped back", -1500ms},
      {"calls within one millisecond", 0ms},
      {"clock moving on", 3ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    constexpr int kCalls = 6;
    std::vector<std::int64_t> stamps;
    for (int i = 0; i < kCalls; ++i) {
      stamps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.now().time_since_epoch()).count());
      // A new thread each call: each records into another shard.
      std::thread([&rig, i] { rig.t().CallRecord(CP_CALL_GET_FIELD_STATE, 0, i, true, 0); }).join();
      rig.clock.set_now(rig.clock.now() + c.step);
    }
    const CpDumpSnapshot snap = rig.t().Snapshot();
    ASSERT_EQ(snap.calls.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_EQ(snap.calls[i].arg, i);
      EXPECT_EQ(snap.calls[i].t_ms, stamps[i]);
    }
  }
}

TEST(CpTelemetry, FullRingDumpShrinksToTheBudgetAndSaysTruncated) {
  Rig rig;
  for (int i = 0; i < 2000; ++i) {
    rig.clock.advance(std::chrono::milliseconds(997));  // large time offsets
    rig.t().CallRecord(i % 2 ? CP_CALL_SET_COMBO_BOX_SELECTED_VALUE : CP_CALL_GET_COMBO_BOX_VALUE_COUNT,
                       rig.t().ObjectNew(), 2147483647, true, -2147467259);
  }
  const CpDump dump = CpBuildDump(rig.t().Snapshot(), "request", nullptr);
  EXPECT_LE(dump.size, CP_DUMP_BUDGET_BYTES);
  EXPECT_EQ(dump.record.Dump().size(), dump.size);
  EXPECT_LE(dump.builds, 3);
  EXPECT_TRUE(dump.record.GetBool("truncated", false));
  const auto included = static_cast<std::size_t>(dump.record.GetInt("included", 0));
  EXPECT_EQ(dump.record.Get("calls").Size(), included);
  EXPECT_GT(included, 100u);
  EXPECT_LT(included, 2000u);
  EXPECT_EQ(dump.record.GetInt("recorded_total", 0), 2000);
  // The newest call is the last one.
  EXPECT_EQ(dump.record.Get("calls").At(included - 1).At(1).Text(), "SetComboBoxSelectedValue");
}

TEST(CpTelemetry, DumpThatCannotFitEvenOneCallIsSentAsItIs) {
  Rig rig;
  rig.t().CallRecord(CP_CALL_ADVISE, 0, -1, true, 0);
  rig.t().CallRecord(CP_CALL_ADVISE, 0, -1, true, 0);
  const CpDump dump = CpBuildDump(rig.t().Snapshot(), "request", nullptr, 10);
  EXPECT_GT(dump.size, 10u);
  EXPECT_LE(dump.record.GetInt("included", -1), 1);
}

TEST(CpTelemetry, DumpRequestsCloserThanFiveSecondsGiveOneDump) {
  Rig rig;
  rig.level = 0;  // a requested dump goes out whatever the level
  rig.t().CallRecord(CP_CALL_ADVISE, 0, -1, true, 0);
  rig.t().DumpRequest("not json");  // ignored, and does not count as accepted
  rig.t().DumpRequest("[1]");
  EXPECT_TRUE(rig.queued.empty());
  rig.t().DumpRequest(R"({"request_id":"abc","reason":"support"})");
  rig.clock.advance(4999ms);
  rig.t().DumpRequest(R"({"request_id":"def"})");
  ASSERT_EQ(rig.queued.size(), 1u);
  EXPECT_EQ(rig.logged, std::vector<std::string>{"CP_DUMP_REQUEST id='abc' reason='support'"});
  const CpJson rec = rig.Last();
  EXPECT_EQ(rec.GetString("kind"), "logonui_calls");
  EXPECT_EQ(rec.GetInt("tier", 0), 2);
  EXPECT_EQ(rec.Get("data").GetString("trigger"), "request");
  EXPECT_EQ(rec.Get("data").GetString("request_id"), "abc");
  EXPECT_EQ(rec.Get("data").GetInt("included", 0), 1);
  rig.clock.advance(1ms);
  rig.t().DumpRequest(R"({"reason":7})");
  ASSERT_EQ(rig.queued.size(), 2u);
  EXPECT_EQ(rig.logged.back(), "CP_DUMP_REQUEST id='' reason=''");
  EXPECT_EQ(rig.Last().Get("data").GetString("request_id", "x"), "");
}

TEST(CpTelemetry, ArmedDumpGoesOutOnceWithItsTriggerAndCorrelation) {
  Rig rig;
  rig.level = 1;
  rig.t().DumpArm("logon_failed", u"{c1}");  // level below 2: not armed
  rig.t().DumpSendPending();
  EXPECT_TRUE(rig.queued.empty());

  rig.level = 2;
  rig.t().CallRecord(CP_CALL_REPORT_RESULT, 0, -1, true, 0);
  const std::u16string corr = u"{0f8e7d6c-1111-2222-3333-444455556666}-tail";
  rig.t().DumpArm(std::string(40, 't'), corr);
  rig.t().DumpSendPending();
  rig.t().DumpSendPending();  // nothing pending any more
  ASSERT_EQ(rig.queued.size(), 1u);
  CpJson rec = rig.Last();
  EXPECT_EQ(rec.Get("data").GetString("trigger"), std::string(31, 't'));
  EXPECT_TRUE(rec.Get("data").Get("request_id").IsNull());
  EXPECT_EQ(rec.GetString("corr"), "{0f8e7d6c-1111-2222-3333-444455556666}-");

  rig.clock.advance(59s);
  rig.t().DumpArm("sign_in_failed", u"");  // within the minute: not armed
  rig.t().DumpSendPending();
  EXPECT_EQ(rig.queued.size(), 1u);
  rig.clock.advance(1s);
  rig.t().DumpArm("", u"");
  rig.t().DumpSendPending();
  ASSERT_EQ(rig.queued.size(), 2u);
  rec = rig.Last();
  EXPECT_EQ(rec.Get("data").GetString("trigger"), "auto");
  EXPECT_TRUE(rec.Get("corr").IsNull());
}

TEST(CpTelemetry, ProcessWideTelemetryDropsRecordsWithoutAPublishedClient) {
  // Calls and objects are recorded even while no client runs.
  const std::int32_t id = CpObjectNew();
  EXPECT_GT(id, 0);
  CpCallRecord(CP_CALL_GET_USER_SID, id, -1, true, 0);
  EXPECT_GE(TheCpTelemetry().Snapshot().recorded_total, 1u);
  EXPECT_FALSE(CpEventLevelAtLeast(0));
  CpEvent(1, "provider_start", u"", u"", CpJson::Object());  // dropped quietly
  EXPECT_EQ(std::string(CpCallName(27)), "GetUserSid");
  EXPECT_EQ(std::string(CpCallName(0)), "?");
  EXPECT_EQ(std::string(CpCallName(28)), "?");
}

// The process-wide telemetry behind a real pipe client and a scripted agent:
// the level comes from HINTS, a dump request frame reaches the telemetry and
// the dump goes back as a CP_EVENT frame.
TEST(CpTelemetryWired, DumpRequestFromTheAgentComesBackAsACpEventFrame) {
  testing::TempDir dir("cp-telemetry");
  std::filesystem::create_directory(dir.path() / "run");
  const auto socket = dir.path() / "run" / "TalvenorDurerCP";
  platform::TempRegistry hive;
  auto hooks = FakeAgentClientHooks(hive.shared());
  CpTelemetryFillHooks(*hooks);
  ASSERT_TRUE(hooks->durer_link && hooks->event && hooks->report_queue_overflow && hooks->dump_send_pending &&
              hooks->dump_request);

  FakeDurerAgent agent(socket);
  DurerPipeClient client(FakeAgentClientOptions(socket, hooks));
  ASSERT_TRUE(client.Start([] {}, [] {}));
  ASSERT_TRUE(agent.WaitFor([&] { return client.IsAvailable(); }));
  EXPECT_EQ(PublishedDurerPipeClient(), &client);
  ASSERT_TRUE(agent.Send(DURER_HINTS, R"({"policy":{"cp_event_level":2},"hints":[]})"));
  ASSERT_TRUE(agent.WaitFor([&] { return CpEventLevelAtLeast(2); }));

  const std::int32_t tile = CpObjectNew();
  CpObjectDescribe(tile, "tile", u"h-wired");
  CpCallRecord(CP_CALL_SET_SELECTED, tile, -1, true, 0);
  ASSERT_TRUE(agent.Send(DURER_CP_DUMP_REQUEST, R"({"request_id":"wired-1","reason":"test"})"));
  ASSERT_TRUE(agent.WaitFor([&] { return !agent.FramesOf(DURER_CP_EVENT).empty(); }));
  const auto frames = agent.FramesOf(DURER_CP_EVENT);
  CpJson rec;
  ASSERT_TRUE(CpJsonParse(frames.back().payload.data(), frames.back().payload.size(), &rec));
  EXPECT_EQ(rec.GetString("kind"), "logonui_calls");
  EXPECT_EQ(rec.Get("data").GetString("request_id"), "wired-1");
  const CpJson& calls = rec.Get("data").Get("calls");
  ASSERT_GE(calls.Size(), 1u);
  EXPECT_EQ(calls.At(calls.Size() - 1).At(2).AsInt(-1), tile);
  EXPECT_EQ(rec.Get("data").Get("objects").Get(std::to_string(tile)).GetString("hint_id"), "h-wired");

  client.Stop();
  EXPECT_FALSE(CpEventLevelAtLeast(0));
}

}  // namespace
}  // namespace talvenor::provider
