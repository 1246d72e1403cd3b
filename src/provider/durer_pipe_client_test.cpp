// DurerPipeClient against a scripted agent on a real socket in a test folder:
// the frame codec, the link (handshake, queues, framing errors, stop), the
// service verdict, the requests and replies, and the hint intake.
#include "provider/durer_pipe_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "platform/registry_fake.h"
#include "platform/service_host.h"
#include "provider/cp_json.h"
#include "provider/durer_pipe_client_fake.h"
#include "provider/provider_dll.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A view, not a copy: the string must outlive the span. A temporary passed inside a call lives
// until that full expression ends, which is enough for the uses here.
std::span<const std::uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A parse failure is recorded with the offending text, but the test goes on with whatever the
// value holds.
CpJson Parse(const std::string& text) {
  CpJson v;
  EXPECT_TRUE(CpJsonParse(text.data(), text.size(), &v)) << text;
  return v;
}

// ---- codec and verdict (pure) -------------------------------------------------------------

TEST(DurerFrameCodec, BuildsLittleEndianHeaderAndChecksEveryFramingError) {
  // The header is the type in 2 bytes, the sequence number in 4 and the payload length in 4, low
  // byte first: 0x8101 becomes 01 81, and the 2-byte payload gives 02 00 00 00. Ten header bytes
  // and two of payload make 12.
  const auto f = BuildDurerFrame(0x8101, 0x01020304, B("{}"));
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.begin() + 10),
            (std::vector<std::uint8_t>{0x01, 0x81, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00}));

  struct Case {
    std::vector<std::uint8_t> message;
    DurerFrameCheck want;
  };
  // The length sits in bytes 6 to 9, so 1 in byte 6 and 1 in byte 8 declare 1 + 65536. The message
  // holds no payload at all, so its length is wrong as well; the expected Oversize shows that the
  // cap is checked first.
  std::vector<std::uint8_t> declared_big(10, 0);
  declared_big[6] = 0x01;
  declared_big[8] = 0x01;  // 65537
  std::vector<std::uint8_t> mismatch = BuildDurerFrame(1, 1, B("abc"));
  // The header still declares 3 bytes while 2 are left.
  mismatch.pop_back();
  const std::vector<Case> cases = {
      {{}, DurerFrameCheck::Runt},
      {std::vector<std::uint8_t>(9, 0), DurerFrameCheck::Runt},
      {BuildDurerFrame(0x8101, 1, {}), DurerFrameCheck::Ok},  // exactly 10 bytes
      {declared_big, DurerFrameCheck::Oversize},
      {mismatch, DurerFrameCheck::LengthMismatch},
      {f, DurerFrameCheck::Ok},
  };
  for (const auto& c : cases) {
    DurerFrameHeader h;
    std::span<const std::uint8_t> payload;
    EXPECT_EQ(CheckDurerFrame(c.message, h, payload), c.want) << c.message.size();
  }
  DurerFrameHeader h;
  std::span<const std::uint8_t> payload;
  ASSERT_EQ(CheckDurerFrame(f, h, payload), DurerFrameCheck::Ok);
  EXPECT_EQ(h.type, 0x8101);
  EXPECT_EQ(h.seq, 0x01020304u);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "{}");
}

TEST(DurerFrameCodec, SequenceNumbersRiseAcrossCallers) {
  const auto a = NextDurerFrameSeq();
  const auto b = NextDurerFrameSeq();
  // The counter is shared by the whole process and earlier tests may have drawn from it, so the
  // first number is bounded from below and not compared with 1.
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

TEST(DurerServiceVerdictTest, FollowsServiceStateUpdateMarkerAndInstaller) {
  struct Case {
    const char* name;
    DurerServiceStatus s;
    std::uint32_t want;
  };
  // Sets the service fields and leaves the update and installer fields at their defaults, so a
  // plain row tests the service state alone.
  const auto st = [](std::uint32_t scm, bool disabled, std::int64_t age, std::int64_t seen) {
    DurerServiceStatus s;
    s.scm_state = scm;
    s.disabled = disabled;
    s.process_age_s = age;
    s.seen_s = seen;
    return s;
  };
  // The base service is running and 10 s old, which alone gives STARTING. A row that ends in
  // UPDATING therefore got there through the marker: 899 s lies inside the 900 s limit, 901 s
  // outside it unless the installer is busy, and -1 means an unknown start.
  auto updating = st(5, false, 10, 0);
  updating.update_installing = true;
  updating.update_age_s = 899;
  auto update_old = updating;
  update_old.update_age_s = 901;
  auto update_old_busy = update_old;
  update_old_busy.installer_busy = true;
  auto update_negative = updating;
  update_negative.update_age_s = -1;
  const std::vector<Case> cases = {
      {"unknown", st(0, false, -1, 0), DURER_VERDICT_STARTING},
      {"not installed", st(1, false, -1, 0), DURER_VERDICT_NOT_INSTALLED},
      {"stopped", st(2, false, -1, 0), DURER_VERDICT_STOPPED},
      {"disabled", st(2, true, -1, 0), DURER_VERDICT_DISABLED},
      {"start pending", st(3, false, -1, 500), DURER_VERDICT_STARTING},
      {"stop pending 119", st(4, false, -1, 119), DURER_VERDICT_STOPPING},
      {"stop pending 120", st(4, false, -1, 120), DURER_VERDICT_NOT_RESPONDING},
      {"running 119", st(5, false, 119, 0), DURER_VERDICT_STARTING},
      {"running 120", st(5, false, 120, 0), DURER_VERDICT_NOT_RESPONDING},
      {"running, age unknown, seen 130", st(5, false, -1, 130), DURER_VERDICT_NOT_RESPONDING},
      {"other", st(6, false, -1, 0), DURER_VERDICT_STARTING},
      {"updating", updating, DURER_VERDICT_UPDATING},
      {"update 901 s, no installer", update_old, DURER_VERDICT_STARTING},
      {"update 901 s, installer busy", update_old_busy, DURER_VERDICT_UPDATING},
      {"update without start time", update_negative, DURER_VERDICT_STARTING},
  };
  for (const auto& c : cases) EXPECT_EQ(DurerVerdictOf(c.s).code, c.want) << c.name;
  EXPECT_EQ(DurerVerdictName(6), "not_installed");
  // 7 is the first code past the named ones.
  EXPECT_EQ(DurerVerdictName(7), "unknown");
  EXPECT_EQ(DurerScmStateName(9), "unknown");
}

TEST(DurerServiceProbeTest, TakesTheServiceManagersUnitStatus) {
  platform::ServiceUnitStatus unit;
  unit.scm_state = platform::UNIT_STATE_RUNNING;
  unit.main_pid = 4242;
  unit.process_age_s = 17;
  unit.disabled = true;
  const DurerServiceProbe p = DurerServiceProbeOf(unit);
  EXPECT_EQ(p.scm_state, 5u);
  EXPECT_EQ(p.main_pid, 4242);
  EXPECT_EQ(p.process_age_s, 17);
  EXPECT_TRUE(p.disabled);
  // A state outside the known range is folded into 6, other, while a default unit status maps to
  // 0, unknown.
  unit.scm_state = 99;
  EXPECT_EQ(DurerServiceProbeOf(unit).scm_state, 6u);
  EXPECT_EQ(DurerServiceProbeOf(platform::ServiceUnitStatus{}).scm_state, 0u);
}

// ---- the client against a scripted agent ----------------------------------------------------

class DurerClientTest : public ::testing::Test {
 protected:
  // The hooks run on the client's worker as well as on the test thread. What they record goes
  // through mu_, and what they report to the client comes from atomics, so a test can change the
  // answers while the worker runs.
  void SetUp() override {
    fs::create_directory(dir_.path() / "run");
    hooks_ = std::make_shared<DurerPipeHooks>();
    hooks_->log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    hooks_->service_probe = [this] {
      DurerServiceProbe p;
      // State 5 is running. With the fixed age of 30 s, below the 120 s limit, the default verdict
      // is starting.
      p.scm_state = probe_state_.load();
      p.main_pid = main_pid_.load();
      p.process_age_s = 30;
      return p;
    };
    hooks_->installer_busy = [] { return false; };
    hooks_->registry = hive_.shared();
    hooks_->event = [this](int tier, std::string_view kind, const std::u16string& hint, const CpJson& data) {
      std::lock_guard lock(mu_);
      records_.push_back({tier, std::string(kind), WideToUtf8(hint), data.Dump()});
    };
    hooks_->durer_link = [this](std::string_view state, std::int64_t down_ms, std::uint32_t err) {
      // What the tiles see when the link is lost, before any reconnect can refill it.
      const std::size_t hints = state == "lost" && client_ ? client_->HintSnapshot().first.size() : 0;
      // The lock is taken after the client has been asked for its hints, so no call into the
      // client is made with mu_ held; the log hook takes the same mutex, which is not recursive.
      std::lock_guard lock(mu_);
      if (state == "lost") hints_when_lost_.push_back(hints);
      // A record is the state plus a word for each detail present, such as \"connected down\" for
      // a reconnect with a known down time or \"lost err\" for a loss with an error code. The
      // numbers are left out because they vary from run to run.
      links_.push_back(std::string(state) + (down_ms >= 0 ? " down" : "") + (err ? " err" : ""));
    };
    hooks_->arm_fido_sign_in = [this](const std::u16string& hint, bool tap) {
      std::lock_guard lock(mu_);
      armed_.push_back(WideToUtf8(hint) + (tap ? " tap" : " no-tap"));
    };
    hooks_->note_connect_requested = [this](const std::u16string& hint) {
      std::lock_guard lock(mu_);
      // Three hooks write to this one list, so a test can check their order relative to each
      // other.
      ceremony_.push_back("requested " + WideToUtf8(hint));
    };
    hooks_->note_connect_result = [this](const std::u16string& hint, std::uint32_t code) {
      std::lock_guard lock(mu_);
      ceremony_.push_back("result " + WideToUtf8(hint) + " " + std::to_string(code));
    };
    hooks_->note_ceremony = [this](const std::u16string& hint, std::string_view trigger, std::string_view source) {
      std::lock_guard lock(mu_);
      ceremony_.push_back("ceremony " + WideToUtf8(hint) + " " + std::string(trigger) + " " + std::string(source));
    };
    // These hooks read their atomic at each call, so a value set in the middle of a test counts
    // from the next time the client asks.
    hooks_->hint_rebuild_min_interval_ms = [this] { return interval_.load(); };
    hooks_->typing_hold_ms = [this] { return typing_hold_.load(); };
    hooks_->fido_logon_armed = [this] { return logon_armed_.load(); };
    hooks_->auto_fido_on_roster_connect = [this] { return roster_trigger_.load(); };
    hooks_->roster_change_held_back = [this] { ++held_back_; };
    hooks_->idle_ms = [this]() -> std::optional<std::uint64_t> {
      const auto v = idle_.load();
      // A negative idle_ stands for an idle time that is not known, which is the fixture's
      // default.
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    };
  }

  // The client goes first, while the agent it talks to and the members its hooks write to still
  // exist.
  void TearDown() override {
    client_.reset();
    agent_.reset();
  }

  fs::path Socket() const { return dir_.path() / "run" / "TalvenorDurerCP"; }

  // The agent starts to listen at the first call. A test that needs an unreachable agent must not
  // call this, nor WaitUp, which calls it too.
  FakeDurerAgent& Agent() {
    if (!agent_) agent_ = std::make_unique<FakeDurerAgent>(Socket());
    return *agent_;
  }

  // Built at the first call, which fixes the options: a timing changed later has no effect. The
  // hooks are shared with the fixture and not copied, and the short waits make a reconnect take
  // milliseconds.
  DurerPipeClient& Client() {
    if (!client_) {
      DurerPipeOptions o;
      o.pipe_path = Socket();
      // Expiry, cooldown, rebuild spacing and typing hold follow this clock and move when a test
      // advances it. The socket waits and the reconnect run in real time.
      o.clock = &clock_;
      o.timings.reconnect = 40ms;
      o.timings.connect_wait = 20ms;
      o.timings.read = 30ms;
      o.timings.write = write_wait_;
      o.hooks = hooks_;
      client_ = std::make_unique<DurerPipeClient>(o);
    }
    return *client_;
  }

  bool Start() {
    // The first callback stands for a structural change, after which tiles are enumerated again;
    // the second for a change shown in place. Tests tell the two apart by these counters.
    return Client().Start([this] { ++structural_; }, [this] { ++in_place_; });
  }

  bool WaitUp() {
    return Agent().WaitFor([this] { return Client().IsAvailable(); });
  }

  // Counts the log lines that contain the text anywhere, so a needle can leave out the parts that
  // vary.
  std::size_t Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  bool WaitLog(const std::string& needle, std::chrono::milliseconds limit = 5000ms) {
    return WaitUntil([&] { return Count(needle) > 0; }, limit);
  }
  // Link records are reported after the availability change they follow, so a test
  // that saw the change still waits for the record.
  bool WaitLink(const std::string& record, std::chrono::milliseconds limit = 5000ms) {
    // The record has to match in full, unlike a log needle.
    return WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return std::find(links_.begin(), links_.end(), record) != links_.end();
        },
        limit);
  }

  struct Record {
    int tier;
    std::string kind;
    std::string hint;
    std::string data;
  };
  // Returns copies taken under the lock, so the caller can walk them while the worker adds more.
  std::vector<Record> Records(const std::string& kind) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_) {
      if (r.kind == kind) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Armed() const {
    std::lock_guard lock(mu_);
    return armed_;
  }
  std::vector<std::string> Ceremony() const {
    std::lock_guard lock(mu_);
    return ceremony_;
  }

  // Members are destroyed in reverse order, so the folder, the registry and the clock outlive the
  // agent and the client declared last.
  testing::TempDir dir_{"durer-pipe"};
  platform::TempRegistry hive_;
  core::FakeClock clock_;
  std::chrono::milliseconds write_wait_ = DurerPipeTimings{}.write;  // set before the first Client()
  std::shared_ptr<DurerPipeHooks> hooks_;
  std::atomic<std::uint32_t> probe_state_{5};
  // The fake agent listens from inside the test process, so its peer pid is the test's own. The
  // client compares that pid with the service's main pid before it sends HELLO.
  std::atomic<std::int64_t> main_pid_{::getpid()};
  // The least time between two structural rebuilds, in milliseconds of the fake clock.
  std::atomic<std::uint32_t> interval_{15000};
  std::atomic<std::uint32_t> typing_hold_{0};
  std::atomic<std::int64_t> idle_{-1};
  std::atomic<bool> logon_armed_{false};
  std::atomic<bool> roster_trigger_{true};
  std::atomic<int> held_back_{0};
  std::atomic<int> structural_{0};
  std::atomic<int> in_place_{0};
  // Guards the record vectors that follow, which hooks fill from the worker while the test thread
  // reads them.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Record> records_;
  std::vector<std::string> links_;
  std::vector<std::size_t> hints_when_lost_;
  std::vector<std::string> armed_;
  std::vector<std::string> ceremony_;
  std::unique_ptr<FakeDurerAgent> agent_;
  std::unique_ptr<DurerPipeClient> client_;
};

TEST_F(DurerClientTest, HandshakesAsksForHintsAndComesUp) {
  // Set before Start, because the worker asks for hints as soon as the handshake is done and the
  // first answer has to carry the roster.
  Agent().SetHintsReply(R"({"hints":[{"hint_id":"b1","display":"Alice","state":"advertising"}],"generation":7})");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  // The link counts as up before the roster has been read, so the generation needs a wait of its
  // own.
  ASSERT_TRUE(Agent().WaitFor([&] { return Client().HintGeneration() == 7; }));
  const auto frames = Agent().Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, DURER_HELLO);
  EXPECT_EQ(frames[0].payload, R"({"protocol":1,"client":"cp-dll"})");
  EXPECT_EQ(frames[1].type, DURER_GET_HINTS);
  EXPECT_EQ(frames[1].payload, R"({"scenario":"logon"})");
  EXPECT_GT(frames[1].seq, frames[0].seq);
  EXPECT_EQ(Count("Handshake: OK, agent='fake-agent'"), 1u);
  EXPECT_EQ(Count("availability -> UP"), 1u);
  const auto [hints, gen] = Client().HintSnapshot();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].display, u"Alice");
  EXPECT_EQ(gen, 7u);
  EXPECT_TRUE(WaitUntil([&] { return structural_.load() >= 2; }));  // UP, then the first roster
  EXPECT_EQ(Client().Start(nullptr, nullptr), true);  // already running

  // The agent goes away: DOWN, hints emptied, then back UP on a new session.
  Agent().Drop();
  ASSERT_TRUE(WaitLog("availability -> DOWN"));
  ASSERT_TRUE(Agent().WaitFor([&] { return Agent().Sessions() == 2 && Client().IsAvailable(); }));
  EXPECT_TRUE(WaitLink("connected down"));
  EXPECT_TRUE(WaitLink("lost err"));
  // The worker is connected again and may still call hooks, so the direct read needs the lock. One
  // entry of 0 means a single loss was reported, and that the hints were already gone when it was.
  std::lock_guard lock(mu_);
  EXPECT_EQ(hints_when_lost_, std::vector<std::size_t>{0});
}

TEST_F(DurerClientTest, RefusesAgentsThatAreNotTheServiceOrSpeakAnotherProtocol) {
  // The agent answers HELLO with protocol 2 while the client speaks 1. The worker closes the link
  // and tries again, so a second session appears although the client never comes up.
  Agent().ack_protocol = 2;
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitLog("Handshake: protocol mismatch (agent=2, cp=1)"));
  ASSERT_TRUE(Agent().WaitFor([&] { return Agent().Sessions() >= 2; }));  // retried
  EXPECT_FALSE(Client().IsAvailable());
  Client().Stop();

  // A server whose pid is not the service's MainPID never sees a HELLO.
  agent_.reset();
  // With this pid the service probe no longer names the process that listens. The Agent() call
  // after Start builds a new agent with the default protocol and an empty frame record, so the pid
  // is the one thing left to refuse.
  main_pid_ = ::getpid() + 100000;
  ASSERT_TRUE(Start());
  // Sessions are still counted, since the connection is accepted before the client checks the pid;
  // two of them show that it keeps trying.
  ASSERT_TRUE(Agent().WaitFor([&] { return Agent().Sessions() >= 2; }));
  EXPECT_TRUE(Agent().FramesOf(DURER_HELLO).empty());
  EXPECT_FALSE(Client().IsAvailable());
}

// The queue holds 32 commands. Two GET_HINTS merge into one, so with 40 identities 41 entries ask
// for room and the 9 oldest go, leaving identities 8 to 39. The worker's own GET_HINTS then pushes
// out identity 8, so the wire carries HELLO, identities 9 to 39 and GET_HINTS, 33 frames.
TEST_F(DurerClientTest, QueuedCommandsAreBoundedAndWrittenInOrderAfterTheHandshake) {
  Client().PostCommand(DURER_GET_HINTS, R"({"scenario":"logon"})");
  Client().PostCommand(DURER_GET_HINTS, R"({"scenario":"logon"})");
  for (int i = 0; i < 40; ++i) Client().PostCommand(DURER_BADGE_IDENTITY, "{\"n\":" + std::to_string(i) + "}");
  const auto drops = Client().PeekDrops();
  EXPECT_EQ(drops.commands, 9u);  // the GET_HINTS (the second one merged into it) and the first 8 identities
  ASSERT_EQ(drops.command_types.size(), DURER_DROPPED_TYPES_MAX);
  // The types are listed in the order of the drops, the oldest first.
  EXPECT_EQ(drops.command_types[0], DURER_GET_HINTS);
  EXPECT_EQ(drops.command_types[1], DURER_BADGE_IDENTITY);
  EXPECT_EQ(Count("PostCommand: queue full, dropped oldest"), 9u);

  Agent().SetHintsReply("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Agent().WaitFor([&] { return Agent().Frames().size() >= 33; }));
  const auto frames = Agent().Frames();
  ASSERT_EQ(frames.size(), 33u);  // HELLO, 31 identities, the worker's GET_HINTS
  for (int i = 0; i < 31; ++i) EXPECT_EQ(frames[1 + i].payload, "{\"n\":" + std::to_string(9 + i) + "}");
  EXPECT_EQ(frames[32].type, DURER_GET_HINTS);
  // Sequence numbers rise in the order of writing, across the handshake and the queue alike.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].seq, frames[i - 1].seq);

  // Taking returns the tally and clears it, as the two peeks after it show; PeekDrops leaves it as
  // it is.
  const auto taken = Client().TakeDrops(true, false);
  EXPECT_EQ(taken.commands, 10u);  // and the oldest identity, for the worker's own GET_HINTS
  EXPECT_EQ(Client().PeekDrops().commands, 0u);
  EXPECT_TRUE(Client().PeekDrops().command_types.empty());
}

// Both requests wait in the queue when the worker adds its own after the handshake. All three
// merge, since a GET_HINTS still waiting already asks for the newest roster.
TEST_F(DurerClientTest, TwoGetHintsBeforeTheWorkerRunsGiveOneFrame) {
  Client().RequestHints();
  Client().RequestHints();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  // Gives a wrong second frame time to arrive before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Agent().FramesOf(DURER_GET_HINTS).size(), 1u);
}

// The event queue holds 16. Of the 17 small events number 0 is dropped, and the one of maximum
// size then pushes out number 1, so numbers 2 to 16 and the large one arrive. The event one byte
// over the limit is refused without entering the drop count.
TEST_F(DurerClientTest, EventsAreBoundedOversizeDroppedUncountedAndFlushedWhenUp) {
  Client().QueueEvent(std::string(DURER_EVENT_MAX + 1, 'x'));
  for (int i = 0; i < 17; ++i) Client().QueueEvent("{\"e\":" + std::to_string(i) + "}");
  EXPECT_EQ(Client().PeekDrops().events, 1u);
  Client().QueueEvent(std::string(DURER_EVENT_MAX, 'y'));  // fits: the oldest goes
  EXPECT_EQ(Client().PeekDrops().events, 2u);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Agent().WaitFor([&] { return Agent().FramesOf(DURER_CP_EVENT).size() == 16; }));
  const auto events = Agent().FramesOf(DURER_CP_EVENT);
  EXPECT_EQ(events.front().payload, "{\"e\":2}");
  EXPECT_EQ(events.back().payload.size(), DURER_EVENT_MAX);
}

TEST_F(DurerClientTest, FramingErrorsDropThePipeAndAnEmptyFrameDoesNot) {
  Agent().SetHintsReply("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  // A frame of exactly 10 bytes is a frame; its empty payload is the handler's business.
  ASSERT_TRUE(Agent().SendRaw(BuildDurerFrame(DURER_HINTS, 1, {})));
  ASSERT_TRUE(WaitLog("HandleHints: payload is not a JSON object"));
  // Still the first session: a bad payload inside a well-formed frame does not cost the
  // connection.
  EXPECT_EQ(Agent().Sessions(), 1);

  std::vector<std::uint8_t> oversize = BuildDurerFrame(DURER_HINTS, 1, {});
  oversize[6] = 0x01;
  oversize[8] = 0x01;  // declares 65537
  std::vector<std::uint8_t> mismatch = BuildDurerFrame(DURER_HINTS, 1, B("{}"));
  // Declares 5 bytes over a payload of 2. The log's got=12 is the size of the whole message,
  // header included.
  mismatch[6] = 5;
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {std::vector<std::uint8_t>(9, 0), "ReadFrame: runt frame (9 bytes) \u2014 dropping pipe"},
      {oversize, "ReadFrame: declared length 65537 exceeds cap \u2014 dropping pipe"},
      {mismatch, "ReadFrame: length mismatch (declared=5, got=12) \u2014 dropping pipe"},
  };
  // Each bad message costs one session. Waiting for exactly the next one, and for the link to be
  // up, makes sure that the following message goes out on the new connection and not on the one
  // being closed.
  int sessions = 1;
  for (const auto& [message, line] : cases) {
    ASSERT_TRUE(Agent().SendRaw(message)) << line;
    ASSERT_TRUE(WaitLog(line)) << line;
    ++sessions;
    ASSERT_TRUE(Agent().WaitFor([&] { return Agent().Sessions() == sessions && Client().IsAvailable(); })) << line;
  }
  // One read error for each of the three cases; the empty frame before them added none.
  EXPECT_EQ(Count("ThreadMain: pipe read error \u2014 reconnecting"), 3u);
}

// 65536 bytes is the largest payload the client writes. One byte more fails the write, which drops
// the link, and the command is not sent again after the reconnect.
TEST_F(DurerClientTest, PayloadOf65536IsWrittenAndALargerOneIsRefusedAndLost) {
  Agent().SetHintsReply("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  Client().PostCommand(DURER_BADGE_IDENTITY, std::string(DURER_PAYLOAD_MAX, 'a'));
  ASSERT_TRUE(Agent().WaitFor([&] { return !Agent().FramesOf(DURER_BADGE_IDENTITY).empty(); }));
  EXPECT_EQ(Agent().FramesOf(DURER_BADGE_IDENTITY)[0].payload.size(), DURER_PAYLOAD_MAX);

  Client().PostCommand(DURER_REFRESH_CARD, std::string(DURER_PAYLOAD_MAX + 1, 'a'));
  ASSERT_TRUE(WaitLog("WriteFrame: payload too large (65537)"));
  ASSERT_TRUE(WaitLog("ThreadMain: write failed for type=0x0113"));
  ASSERT_TRUE(Agent().WaitFor([&] { return Agent().Sessions() == 2 && Client().IsAvailable(); }));
  // Checked in the second session, where a command put back in the queue would have been able to
  // show up.
  EXPECT_TRUE(Agent().FramesOf(DURER_REFRESH_CARD).empty());
}

// The client here has the default write time-out, as write_wait_ is not changed.
TEST_F(DurerClientTest, AnAgentThatStopsReadingFailsTheWriteAfter800Ms) {
  Agent().SetHintsReply("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  Agent().reading = false;
  const auto t0 = std::chrono::steady_clock::now();
  // About 1.2 MB, meant to be more than the socket buffers take while the agent does not read, so
  // one of the writes has to wait for room.
  for (int i = 0; i < 20; ++i) Client().PostCommand(DURER_BADGE_IDENTITY, std::string(60000, 'w'));
  ASSERT_TRUE(WaitLog("ThreadMain: write failed for type=0x0114"));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound lies a little under 800 ms to allow for timer differences, the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 3000ms);
  ASSERT_TRUE(WaitLog("availability -> DOWN"));
  EXPECT_TRUE(WaitLink("lost err"));  // 121, the time-out
}

// A write that would wait 10 s for room: a worker that is late to start
// writing still ends up waiting, and a Stop that returns well within the
// wait shows it was cut.
TEST_F(DurerClientTest, StopCutsAWriteThatWaitsForRoom) {
  // Has to come before Start, whose Client() call copies the wait into the options.
  write_wait_ = 10s;
  Agent().SetHintsReply("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  Agent().reading = false;
  for (int i = 0; i < 20; ++i) Client().PostCommand(DURER_BADGE_IDENTITY, std::string(60000, 'w'));
  std::this_thread::sleep_for(500ms);  // the worker (a 30 ms read wait) now waits for room
  const auto t0 = std::chrono::steady_clock::now();
  Client().Stop();
  // Far below the 10 s write wait, so Stop cannot have sat through it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A write cut short by Stop is reported like any other failed write, once, and the commands
  // behind it are not tried.
  EXPECT_EQ(Count("ThreadMain: write failed"), 1u);
}

TEST_F(DurerClientTest, UnknownTypesAreLoggedALateHelloAckIsNot) {
  Agent().SetHintsReply("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUp());
  ASSERT_TRUE(Agent().Send(DURER_HELLO_ACK, R"({"protocol":1})"));
  ASSERT_TRUE(Agent().Send(0x8104, "{}"));
  // Frames are handled in the order they arrive, so once this line is there the late HELLO_ACK has
  // been dealt with too. The count of 1 after it then proves that the ACK left no line.
  ASSERT_TRUE(WaitLog("HandleFrame: ignoring unknown type=0x8104 len=2"));
  EXPECT_EQ(Count("HandleFrame"), 1u);
  EXPECT_EQ(Agent().Sessions(), 1);
}

TEST_F(DurerClientTest, StopEndsTheWorkerQuicklyAndClearsTheHints) {
  Agent().SetHintsReply(R"({"hints":[{"hint_id":"b1"}]})");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Agent().WaitFor([&] { return !Client().HintSnapshot().first.empty(); }));
  // The client is published while it runs; after Stop the pointer is null, so code that looks it
  // up finds no stopped client.
  EXPECT_EQ(PublishedDurerPipeClient(), &Client());
  const auto t0 = std::chrono::steady_clock::now();
  Client().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);  // well within the 5 s join
  EXPECT_EQ(PublishedDurerPipeClient(), nullptr);
  EXPECT_FALSE(Client().WorkerAlive());
  EXPECT_FALSE(Client().IsAvailable());
  EXPECT_EQ(Client().HintGeneration(), 0u);
  EXPECT_EQ(Count("ThreadMain: exit"), 1u);
  // A stopped client refuses a connect at once and does not queue it for a later run.
  EXPECT_FALSE(Client().RequestConnect(u"b1", 0, true, false));
  // Restartable.
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Agent().WaitFor([&] { return Client().IsAvailable() && Agent().Sessions() == 2; }));
}

// Stop is called here on the worker itself, from the callback that follows the link coming up. A
// join would wait for its own thread, so Stop has to return and let the worker end after the
// callback.
TEST_F(DurerClientTest, AWorkerStoppedFromItsOwnCallbackDoesNotJoinItself) {
  Agent().SetHintsReply("");
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(Client().Start(
      [&] {
        // The exchange lets the first call alone reach Stop, should the callback run again while
        // the worker winds down.
        if (!stopped.exchange(true)) Client().Stop();
      },
      nullptr));
  // Also keeps the local flag alive until the worker, whose callback refers to it, has ended.
  ASSERT_TRUE(Agent().WaitFor([&] { return stopped.load() && !Client().WorkerAlive(); }));
  EXPECT_EQ(Count("ThreadMain: exit"), 1u);
}

// The callback blocks the worker for longer than Stop waits, so the client object goes away first.
// The worker must then finish on state it shares, and the library must count as in use until it
// has.
TEST_F(DurerClientTest, AWorkerThatOutlivesStopKeepsItsStateUntilItEnds) {
  Agent().SetHintsReply("");
  DurerPipeOptions o;
  o.pipe_path = Socket();
  // A short join limit, so the test need not wait for the default one. The log text names 5 s
  // whatever the limit is.
  o.timings.stop_join = 100ms;
  o.hooks = hooks_;
  auto client = std::make_unique<DurerPipeClient>(o);
  // Taken before Start, so this client's worker is the one extra thread in the later comparison.
  const long library_threads = DllThreadCount();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  ASSERT_TRUE(client->Start(
      [&] {
        entered = true;
        while (!release.load()) std::this_thread::sleep_for(1ms);
      },
      nullptr));
  // Stop must find the worker inside the callback; without this wait it could end the worker
  // before it got there.
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  client->Stop();
  EXPECT_EQ(Count("Stop: worker did not exit in 5s (waited="), 1u);
  EXPECT_TRUE(client->WorkerAlive());
  EXPECT_EQ(PublishedDurerPipeClient(), nullptr);
  // The handle goes while its worker still runs; the worker ends on its own share.
  client.reset();
  // The running worker keeps the library loaded until it ends.
  EXPECT_EQ(DllThreadCount(), library_threads + 1);
  // S_FALSE tells the host to keep the library loaded, as unloading it would take the code away
  // from under the running worker.
  EXPECT_EQ(DllCanUnloadNow(), platform::S_FALSE);
  // The callback refers to two locals of this test, so the test must not return before the worker
  // has logged its exit.
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return Count("ThreadMain: exit") == 1; }));
  // The thread count falls after the exit line is written, so it gets its own wait.
  ASSERT_TRUE(WaitUntil([&] { return DllThreadCount() == library_threads; }));
}

// Start and Stop on one thread while two others queue commands and records:
// the current run is replaced and read under one lock (ThreadSanitizer shows
// the race this guards against).
TEST_F(DurerClientTest, StartAndStopRaceWithThreadsQueueingCommandsAndRecords) {
  probe_state_ = 1;  // nobody listens: each run retries its connect until stopped
  // Built before the threads start, because the lazy creation in Client() has no lock.
  DurerPipeClient& client = Client();
  constexpr int kRuns = 40;
  std::atomic<bool> done{false};
  std::atomic<int> queued{0};
  std::vector<std::thread> queuers;
  for (int i = 0; i < 2; ++i) {
    queuers.emplace_back([&, i] {
      while (!done.load()) {
        // One thread fills the command queue, the other the event queue. Both keep going while no
        // run is active, so posting between a Stop and the next Start is covered too.
        if (i == 0) {
          client.PostCommand(DURER_DISCONNECT_BADGE, "{}");
        } else {
          client.QueueEvent("{}");
        }
        ++queued;
      }
    });
  }
  int started = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (Start()) ++started;
    client.Stop();
  }
  done = true;
  // The threads use the client and locals by reference, and the final counts must not move any
  // more, so both are joined first.
  for (auto& t : queuers) t.join();
  EXPECT_EQ(started, kRuns);
  EXPECT_GT(queued.load(), 0);
  EXPECT_FALSE(client.WorkerAlive());
  // One exit line per run shows that each worker ended; the absence of the leak line shows that
  // Stop did not give up on any of them.
  EXPECT_EQ(Count("ThreadMain: exit"), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(Count("leaking thread"), 0u);
}

TEST_F(DurerClientTest, AnUnreachableAgentIsRetriedAndItsVerdictLoggedOnce) {
  probe_state_ = 1;  // not installed
  ASSERT_TRUE(Start());
  // Nobody listens on the pipe.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu_);
    // Three failed tries make sure that the single verdict line checked next is not just the
    // result of a single attempt.
    return std::count(links_.begin(), links_.end(), "handshake_failed err") >= 3;
  }));
  EXPECT_EQ(Count("durer service: not_installed (scm=not_installed"), 1u);
  // One structural callback in spite of the repeated failures, so an agent that stays away does
  // not make the tiles rebuild at each retry.
  EXPECT_EQ(structural_.load(), 1);
  // The link was never up, so there is no change of availability to log.
  EXPECT_EQ(Count("availability"), 0u);
}

// The client is not started, so DurerStatus runs on the test thread alone and its first call is
// also the first sight of the service state.
TEST_F(DurerClientTest, DurerStatusReadsTheUpdateMarker) {
  hive_->create_key(platform::HKLM, "SOFTWARE\\Talvenor\\Durer\\Update");
  const auto set = [&](const char* name, const platform::RegistryValue& v) {
    hive_->set_value(platform::HKLM, "SOFTWARE\\Talvenor\\Durer\\Update", name, v);
  };
  set("State", platform::RegistryValue::sz("INSTALLING"));
  set("FromVersion", platform::RegistryValue::sz("3.1"));
  set("TargetVersion", platform::RegistryValue::sz("3.2"));
  // In seconds. The start time is 100 lower, so the marker's age comes out as 100, within the 900
  // s limit. The upper-case state text shows that its case does not matter.
  clock_.set_time(1'000'000);
  set("StartedUtc", platform::RegistryValue::qword(1'000'000 - 100));
  auto [verdict, status] = Client().DurerStatus();
  EXPECT_TRUE(status.update_installing);
  EXPECT_EQ(status.update_age_s, 100);
  EXPECT_EQ(verdict.code, DURER_VERDICT_UPDATING);
  EXPECT_EQ(verdict.from_version, u"3.1");
  EXPECT_EQ(verdict.to_version, u"3.2");
  EXPECT_EQ(status.seen_s, 0);

  // 901 s old without the installer: no longer updating; a DWORD start time is ignored.
  set("StartedUtc", platform::RegistryValue::qword(1'000'000 - 901));
  // Adds 3 s to both ages: the marker is now 904 s old and the unchanged running state has been
  // seen for 3 s. With the update past its limit, the process age of 30 s gives starting.
  clock_.advance(3s);
  std::tie(verdict, status) = Client().DurerStatus();
  EXPECT_EQ(verdict.code, DURER_VERDICT_STARTING);
  EXPECT_EQ(status.seen_s, 3);
  set("StartedUtc", platform::RegistryValue::dword(5));
  EXPECT_EQ(Client().DurerStatus().second.update_age_s, -1);
}

// ---- requests and replies ------------------------------------------------------------------

class DurerRequestTest : public DurerClientTest {
 protected:
  // Brings the link up before each test, so requests are accepted and replies find a connected
  // client. The base set-up must run first because it builds the hooks that Client() takes over.
  void SetUp() override {
    DurerClientTest::SetUp();
    Agent().SetHintsReply("");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitUp());
    // The UP callback runs just after the link is marked UP.
    ASSERT_TRUE(WaitUntil([&] { return structural_.load() == 1; }));
  }
  std::vector<FakeDurerAgent::Frame> WaitFrames(std::uint16_t type, std::size_t n) {
    // The result of the wait is not used: after a time-out the returned list is shorter than n, so
    // a caller that needs the number checks the size.
    Agent().WaitFor([&] { return Agent().FramesOf(type).size() >= n; });
    return Agent().FramesOf(type);
  }
  // Hands the frame straight to the client on the test thread, past the socket, so its effect on
  // the records is visible when the call returns. Frames the client sends in answer still go
  // through the worker and need a wait.
  void Reply(std::uint16_t type, const std::string& payload) { Client().HandleFrame({type, 1, 0}, B(payload)); }
};

// A timeout of 0 becomes the default 10000 ms and 2500 is sent as given. The force_relink member
// is written when it is true and left out otherwise. The tap flag is not sent; it stays in the
// client's record.
TEST_F(DurerRequestTest, ConnectPayloadsRecordAndCallbacks) {
  const int before = in_place_.load();
  ASSERT_TRUE(Client().RequestConnect(u"b1", 0, true, false));
  ASSERT_TRUE(Client().RequestConnect(u"b\u00e92", 2500, false, true));
  EXPECT_FALSE(Client().RequestConnect(u"", 0, true, false));
  const auto frames = WaitFrames(DURER_CONNECT_BADGE, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, R"({"hint_id":"b1","timeout_ms":10000})");
  // The literal is split after the escape because a hex escape takes all hex digits that follow,
  // and the 2 would become part of it.
  EXPECT_EQ(frames[1].payload, "{\"hint_id\":\"b\xc3\xa9" "2\",\"timeout_ms\":2500,\"force_relink\":true}");
  // One in-place update for each accepted request; the one with the empty hint id adds none.
  EXPECT_EQ(in_place_.load(), before + 2);
  // The second request has replaced the first, as the client keeps one connect record.
  const auto rec = Client().ConnectState();
  EXPECT_TRUE(rec.pending);
  EXPECT_EQ(rec.hint_id, u"b\u00e92");
  EXPECT_FALSE(rec.tap);
  EXPECT_EQ(rec.state, 1u);
  EXPECT_EQ(rec.message, u"Connecting\u2026");
  EXPECT_EQ(Ceremony(), (std::vector<std::string>{"requested b1", "requested b\xc3\xa9" "2"}));
  EXPECT_EQ(Count("RequestConnect: writing CONNECT_BADGE for b1"), 1u);
}

TEST_F(DurerRequestTest, ConnectRepliesFollowTheirHintAndEveryResultAsksForHints) {
  ASSERT_TRUE(Client().RequestConnect(u"b1", 0, true, false));
  // Progress for a hint other than the pending one is ignored, so the state stays at 1.
  Reply(DURER_CONNECT_PROGRESS, R"({"hint_id":"other","state":3,"message":"elsewhere"})");
  EXPECT_EQ(Client().ConnectState().state, 1u);
  // The fraction of 2.9 is cut off. The 300-character message is shortened to 256, which is 255
  // characters and the ellipsis.
  Reply(DURER_CONNECT_PROGRESS, R"({"hint_id":"b1","state":2.9,"message":")" + std::string(300, 'm') + "\"}");
  auto rec = Client().ConnectState();
  EXPECT_EQ(rec.state, 2u);
  EXPECT_EQ(rec.message.size(), 256u);
  EXPECT_EQ(rec.message.back(), u'\u2026');

  // Takes the count before the reply is handled and waits for it to rise, so a GET_HINTS from an
  // earlier step is not taken for the answer to this one.
  const auto hints_grow = [&](auto&& reply) {
    const std::size_t before = Agent().FramesOf(DURER_GET_HINTS).size();
    reply();
    return Agent().WaitFor([&] { return Agent().FramesOf(DURER_GET_HINTS).size() > before; });
  };
  EXPECT_TRUE(hints_grow([&] { Reply(DURER_CONNECT_RESULT, R"({"ok":true})"); }));  // no hint: completes the pending one
  rec = Client().ConnectState();
  EXPECT_FALSE(rec.pending);
  EXPECT_TRUE(rec.result_known);
  EXPECT_TRUE(rec.ok);
  EXPECT_EQ(rec.message, u"Badge connected");
  // The reply carried neither a hint nor a tap flag; both come from the request it completed.
  EXPECT_EQ(Armed(), (std::vector<std::string>{"b1 tap"}));
  EXPECT_EQ(Ceremony().back(), "result b1 0");
  // A result with nothing pending changes nothing but still asks for hints.
  EXPECT_TRUE(hints_grow([&] { Reply(DURER_CONNECT_RESULT, R"({"ok":false,"error_code":104})"); }));
  // Still the earlier success: the failure that came with nothing pending was not written over it.
  EXPECT_TRUE(Client().ConnectState().ok);
  const std::size_t before = Agent().FramesOf(DURER_GET_HINTS).size();
  Reply(DURER_CONNECT_RESULT, "not json");  // not an object: dropped, no hints asked
  // Twice the worker's 30 ms read wait, so a GET_HINTS queued by mistake would have gone out by
  // now.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(Agent().FramesOf(DURER_GET_HINTS).size(), before);

  struct Case {
    bool disconnect;
    std::string payload;
    bool ok;
    std::u16string message;
  };
  // A message in the reply is shown as it is; without one the text depends on the outcome and on
  // whether this was a connect. An ok that is not a boolean counts as a failure.
  const std::vector<Case> cases = {
      {false, R"({"hint_id":"b1","ok":"yes"})", false, u"Could not connect to the Badge"},
      {false, R"({"hint_id":"b1","ok":false,"error_code":105,"message":"busy"})", false, u"busy"},
      {true, R"({"ok":true})", true, u"Badge disconnected"},
      {true, R"({"ok":false})", false, u"Could not disconnect the Badge"},
  };
  // A result closes the pending request, so each row has to make a new one first.
  for (const auto& c : cases) {
    if (c.disconnect) {
      ASSERT_TRUE(Client().RequestDisconnect(u"b1"));
    } else {
      ASSERT_TRUE(Client().RequestConnect(u"b1", 0, true, false));
    }
    Reply(DURER_CONNECT_RESULT, c.payload);
    rec = Client().ConnectState();
    EXPECT_EQ(rec.ok, c.ok) << c.payload;
    EXPECT_EQ(rec.message, c.message) << c.payload;
    EXPECT_EQ(rec.is_disconnect, c.disconnect);
  }
  EXPECT_EQ(Armed().size(), 1u);  // neither failures nor a disconnect arm a sign-in
  // One line for the two disconnects: it belongs to the successful one, which would have armed a
  // sign-in had it been a connect.
  EXPECT_EQ(Count("ConnectResult: that was a disconnect - not arming a sign-in"), 1u);
  // The last reply named no error code, and the 105 from two rows before has not stayed behind.
  EXPECT_EQ(Client().ConnectState().error_code, 0u);
}

TEST_F(DurerRequestTest, AConnectWithoutAnswerExpiresAfter15Seconds) {
  ASSERT_TRUE(Client().RequestConnect(u"b1", 0, true, false));
  // Exactly 15000 ms is still within the limit; the next millisecond ends it.
  clock_.advance(15000ms);
  EXPECT_TRUE(Client().ConnectState().pending);
  clock_.advance(1ms);
  // The expiry is carried out by this query, so the tiles see the failure when they ask, even
  // though the agent sent nothing.
  auto rec = Client().ConnectState();
  EXPECT_FALSE(rec.pending);
  EXPECT_TRUE(rec.result_known);
  EXPECT_FALSE(rec.ok);
  EXPECT_EQ(rec.message, u"The Badge did not answer - try Connect again");
  EXPECT_EQ(Count("ConnectState: connect for b1 got no result within 15000 ms - expiring it as failed"), 1u);
  // A success that comes after the expiry neither changes the record nor arms a sign-in, as the
  // user has already been told that it failed.
  Reply(DURER_CONNECT_RESULT, R"({"hint_id":"b1","ok":true})");
  EXPECT_FALSE(Client().ConnectState().ok);
  EXPECT_TRUE(Armed().empty());

  ASSERT_TRUE(Client().RequestDisconnect(u"b1"));
  clock_.advance(15001ms);
  EXPECT_EQ(Client().ConnectState().message, u"The Badge did not answer - it may still be connected");
}

TEST_F(DurerRequestTest, CancelConnectSendsOnlyForAPendingConnect) {
  ASSERT_TRUE(Client().RequestConnect(u"b1", 0, true, false));
  Reply(DURER_CONNECT_RESULT, R"({"ok":true})");
  // The connect is already finished, so this clears the record and sends nothing; the frame
  // expected later carries b2 and not b1.
  Client().CancelConnect();
  EXPECT_FALSE(Client().ConnectState().result_known);
  ASSERT_TRUE(Client().RequestConnect(u"b2", 0, true, false));
  Client().CancelConnect();
  EXPECT_FALSE(Client().ConnectState().pending);
  const auto frames = WaitFrames(DURER_CANCEL_CONNECT, 1);
  // The right frame is already there; the sleep gives a wrong second one time to arrive.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Agent().FramesOf(DURER_CANCEL_CONNECT).size(), 1u);
  EXPECT_EQ(frames[0].payload, R"({"hint_id":"b2"})");
}

TEST_F(DurerRequestTest, CardRefreshAndTheAgentsNotSupportedAnswer) {
  // With no refresh pending, the error is logged and changes no state.
  Reply(DURER_ERROR, R"({"error_code":107,"message":"unsupported message"})");
  EXPECT_FALSE(Client().CardRefreshState().result_known);
  ASSERT_TRUE(Client().RequestCardRefresh(u"b1", 0x80100069u, 2, 3, 0x80090016u));
  const auto frames = WaitFrames(DURER_REFRESH_CARD, 1);
  // The status codes are written as unsigned decimals: 0x80100069 is 2148532329, where a signed
  // 32-bit value would have come out negative.
  EXPECT_EQ(frames[0].payload,
            R"({"hint_id":"b1","scan_err":2148532329,"scan_seen":2,"cert_step":3,"cert_err":2148073494})");
  EXPECT_EQ(Count("RequestCardRefresh: writing REFRESH_CARD for b1 (scan 0x80100069/2, cert step 3 0x80090016)"), 1u);
  Reply(DURER_ERROR, R"({"error_code":106})");
  EXPECT_TRUE(Client().CardRefreshState().pending);
  // Code 107 after the fraction is cut off. It means that the agent does not know the message, so
  // the pending refresh ends as unsupported instead of waiting; code 106 just before left it
  // pending.
  Reply(DURER_ERROR, R"({"error_code":107.9,"message":"unsupported message"})");
  auto card = Client().CardRefreshState();
  EXPECT_TRUE(card.result_known);
  EXPECT_EQ(card.outcome, u"durer_unsupported");
  // Includes the error that arrived with no refresh pending.
  EXPECT_EQ(Count("DURER_ERROR code=107 msg='unsupported message'"), 2u);

  ASSERT_TRUE(Client().RequestCardRefresh(u"b1", 0, 0, 0, 0));
  Reply(DURER_CARD_REFRESH_RESULT, R"({"hint_id":"b9","refreshed":true,"outcome":"x"})");
  // A result for another hint is logged, as the counts further down show, but does not complete
  // this refresh.
  EXPECT_TRUE(Client().CardRefreshState().pending);
  Reply(DURER_CARD_REFRESH_RESULT, R"({"hint_id":"b1","refreshed":true,"outcome":"reread","message":"ok"})");
  card = Client().CardRefreshState();
  EXPECT_TRUE(card.refreshed);
  EXPECT_EQ(card.outcome, u"reread");
  EXPECT_EQ(Count("CardRefreshResult refreshed=1 outcome='x' ()"), 1u);
  EXPECT_EQ(Count("CardRefreshResult refreshed=1 outcome='reread' (ok)"), 1u);
}

// A report needs a hint id, a kind, and an account given as UPN or SID. A common name alone does
// not identify an account, so the first row is refused. The refused rows queue nothing, which is
// why two frames arrive.
TEST_F(DurerRequestTest, BadgeIdentityNeedsAHintAKindAndAnAccount) {
  struct Case {
    std::u16string hint;
    std::string kind;
    std::u16string upn, cn, container, sid;
    bool want;
  };
  const std::vector<Case> cases = {
      {u"b1", "piv", u"", u"Alice", u"", u"", false},  // only cn
      {u"", "piv", u"a@x", u"", u"", u"", false},
      {u"b1", "", u"a@x", u"", u"", u"", false},
      {u"b1", "fido", u"", u"", u"", u"S-1-5-21-1", true},
      {u"b1", "piv", u"a@x", u"Alice", u"c1", u"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client().ReportBadgeIdentity(c.hint, c.kind, c.upn, c.cn, c.container, c.sid), c.want) << c.kind;
  }
  const auto frames = WaitFrames(DURER_BADGE_IDENTITY, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, R"({"hint_id":"b1","kind":"fido","upn":"","cn":"","container":"","sid":"S-1-5-21-1"})");
  EXPECT_EQ(Count("ReportBadgeIdentity: writing BADGE_IDENTITY (piv) for b1"), 1u);
}

// ---- hint intake ------------------------------------------------------------------------------

std::string Hint(const std::string& id, const std::string& state = "advertising", const std::string& action = "connect",
                 const std::string& extra = "") {
  // The extra text is placed inside the object as it stands, so it has to begin with a comma.
  return R"({"hint_id":")" + id + R"(","state":")" + state + R"(","action":")" + action + "\"" + extra + "}";
}

// Joins ready-made JSON elements without checking them, so a test can mix in values that are not
// objects. The extra text follows the array and needs its own leading comma.
std::string Roster(const std::vector<std::string>& hints, const std::string& extra = "") {
  std::string out = R"({"hints":[)";
  for (std::size_t i = 0; i < hints.size(); ++i) out += (i ? "," : "") + hints[i];
  return out + "]" + extra + "}";
}

class DurerHintsTest : public DurerRequestTest {
 protected:
  // Runs the intake on the test thread, so the stored hints, counters and records can be checked
  // right after it. Rebuilds put off for later are still fired by the worker.
  void Push(const std::string& payload) { Client().HandleHints(B(payload)); }
  // Turns the auto_start records into decision/reason/hint, for example skip/cooldown/t4, in the
  // order they were made.
  std::vector<std::string> Decisions() const {
    std::vector<std::string> out;
    for (const auto& r : Records("auto_start")) {
      const CpJson d = Parse(r.data);
      out.push_back(d.GetString("decision") + "/" + d.GetString("reason") + "/" + r.hint);
    }
    return out;
  }
};

// Of the 72 elements the first two are rejected and cost none of the 12 places, so the list runs
// from h0 to h11. In h0 the empty name gets the default, the overlong reader is dropped, the
// subtitle is cut to 128, the seed is clamped, and values of the wrong type fall back to their
// defaults.
TEST_F(DurerHintsTest, ParsesAtMost12Of64HintsAndAppliesTheFieldRules) {
  std::vector<std::string> hints;
  hints.push_back(Hint(std::string(65, 'x')));  // id too long: skipped
  hints.push_back("[1]");
  hints.push_back(R"({"hint_id":"h0","display":"","reader":")" + std::string(129, 'r') +
                  R"(","subtitle":")" + std::string(200, 's') + R"(","avatar_seed":5e12,"rssi_peak":"-40","known":1})");
  for (int i = 1; i < 70; ++i) hints.push_back(Hint("h" + std::to_string(i)));
  Push(Roster(hints));
  const auto [list, gen] = Client().HintSnapshot();
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(gen, 1u);
  EXPECT_EQ(list[0].hint_id, u"h0");
  EXPECT_EQ(list[0].display, u"Talvenor badge");
  EXPECT_TRUE(list[0].reader.empty());
  EXPECT_EQ(list[0].subtitle.size(), 128u);
  EXPECT_EQ(list[0].avatar_seed, INT32_MAX);
  EXPECT_EQ(list[0].rssi_peak, -127);
  EXPECT_FALSE(list[0].known);
  EXPECT_EQ(list[0].transport, u"ble");
  EXPECT_EQ(list[11].hint_id, u"h11");

  // Only the first 64 elements count: a list whose first 64 are all rejected yields nothing.
  std::vector<std::string> junk(64, "null");
  junk.push_back(Hint("late"));
  Push(Roster(junk));
  EXPECT_TRUE(Client().HintSnapshot().first.empty());
}

TEST_F(DurerHintsTest, SignalStrengthAloneChangesNothingAndStateIsAnInPlaceChange) {
  Push(Roster({Hint("b1", "advertising", "connect", R"(,"rssi":-60)")}));
  // Counters are read after the first roster, which has caused a rebuild of its own.
  const int structural = structural_.load();
  const int in_place = in_place_.load();
  const auto gen = Client().HintGeneration();
  Push(Roster({Hint("b1", "advertising", "connect", R"(,"rssi":-50,"rssi_peak":-40,"fw_version":"9")")}));
  EXPECT_EQ(Client().HintGeneration(), gen);
  EXPECT_EQ(structural_.load(), structural);
  EXPECT_EQ(in_place_.load(), in_place);
  // The second push was discarded as a whole, so even the stored signal strength is the one from
  // the first.
  EXPECT_EQ(Client().HintSnapshot().first[0].rssi, -60);

  Push(Roster({Hint("b1", "connected", "connect")}));
  EXPECT_EQ(in_place_.load(), in_place + 2);  // the promotion's connect, then the text change
  // The connect request updated the tiles without touching the roster, so the generation rises by
  // one where the in-place counter rose by two.
  EXPECT_EQ(Client().HintGeneration(), gen + 1);
  EXPECT_EQ(Count("HandleHints: text/state change \u2014 updating tiles in place"), 1u);
  EXPECT_EQ(Count("HandleHints: a badge came up - tiles updated in place (FIDO wrap off)"), 1u);
  // From the second roster on a badge parked on the unserved slot is promoted.
  EXPECT_EQ(Decisions(), (std::vector<std::string>{"promote/parked/b1"}));
  const auto connect = WaitFrames(DURER_CONNECT_BADGE, 1);
  EXPECT_EQ(connect[0].payload, R"({"hint_id":"b1","timeout_ms":10000})");
  EXPECT_FALSE(Client().ConnectState().tap);
  EXPECT_EQ(Ceremony().front(), "ceremony b1 promote provider");
}

TEST_F(DurerHintsTest, AutoStartDecisions) {
  // First roster: a badge already up never auto-starts.
  Push(Roster({Hint("b0", "ready", "fido")}));
  EXPECT_EQ(Decisions(), (std::vector<std::string>{"skip/first_roster/b0"}));

  // A tap-range arrival starts; rssi_peak decides the tap flag.
  const std::vector<std::pair<int, bool>> peaks = {{-45, true}, {-1, true}, {-46, false}, {-127, false}, {0, false}};
  int n = 0;
  for (const auto& [peak, tap] : peaks) {
    // A new id for each round, since the badge started last would run into the cooldown. The first
    // push shows the badge advertising and the second shows it ready, which makes it an arrival;
    // b0 stays ready throughout and is not one.
    const std::string id = "t" + std::to_string(n++);
    Push(Roster({Hint("b0", "ready", "fido"), Hint(id)}));
    Push(Roster({Hint("b0", "ready", "fido"), Hint(id, "ready", "fido", R"(,"rssi_peak":)" + std::to_string(peak))}));
    // Peaks from -45 up to -1 count as a tap. 0 is no valid reading and -127 is the value used
    // when there is none, so neither does.
    EXPECT_EQ(Armed().back(), id + (tap ? " tap" : " no-tap")) << peak;
  }
  EXPECT_EQ(Count("selecting its tile and starting the sign-in"), peaks.size());
  EXPECT_EQ(Ceremony().back(), "ceremony t4 badge_arrived bridge");

  // Two at once: nobody starts.
  const auto armed = Armed().size();
  Push(Roster({Hint("m1"), Hint("m2")}));
  Push(Roster({Hint("m1", "ready", "fido"), Hint("m2", "connected", "fido")}));
  // Each push that brings up more than one badge leaves the choice to the user, so no sign-in is
  // armed for either of them.
  EXPECT_EQ(Decisions().back(), "skip/multiple_badges/m2");
  EXPECT_EQ(Count("HandleHints: 2 badges came up at once"), 1u);

  // The last auto-started badge again within 60 s: cooldown.
  Push(Roster({Hint("t4")}));
  Push(Roster({Hint("t4", "ready", "fido")}));
  EXPECT_EQ(Decisions().back(), "skip/cooldown/t4");
  // Exactly 60000 ms is enough to end the cooldown. The badge is then shown advertising once more,
  // because it has to come up again to be an arrival.
  clock_.advance(60000ms);
  Push(Roster({Hint("t4")}));
  Push(Roster({Hint("t4", "ready", "fido")}));
  EXPECT_EQ(Decisions().back(), "start/badge_ready/t4");
  EXPECT_EQ(Armed().size(), armed + 1);

  // The provider's own connect that succeeded 5 s ago is not an arrival.
  ASSERT_TRUE(Client().RequestConnect(u"own", 0, true, false));
  Reply(DURER_CONNECT_RESULT, R"({"hint_id":"own","ok":true})");
  const auto decisions = Decisions().size();
  clock_.advance(5000ms);
  Push(Roster({Hint("own", "ready", "fido")}));
  // Not even a skip is recorded, as the badge is not treated as an arrival in the first place.
  EXPECT_EQ(Decisions().size(), decisions);

  // A sign-in in flight, and the roster trigger switched off.
  logon_armed_ = true;
  Push(Roster({Hint("s1")}));
  Push(Roster({Hint("s1", "ready", "fido")}));
  EXPECT_EQ(Decisions().back(), "skip/sign_in_in_flight/s1");
  logon_armed_ = false;
  roster_trigger_ = false;
  Push(Roster({Hint("s2")}));
  Push(Roster({Hint("s2", "ready", "fido")}));
  EXPECT_EQ(Decisions().back(), "skip/disabled/s2");
}

// With a least interval of 15000 ms and a change at 5000, the rebuild is due in 10000. A further
// change joins it without moving that time, so one rebuild covers both pushes.
TEST_F(DurerHintsTest, StructuralRebuildsAreSpacedAndTheDeferredOneFiredByTheWorker) {
  const int s0 = structural_.load();
  Push(Roster({Hint("a"), Hint("b")}));  // the first roster: nothing is new, the first rebuild fires
  EXPECT_EQ(structural_.load(), s0 + 1);
  clock_.advance(5000ms);
  Push(Roster({Hint("a")}));
  ASSERT_EQ(Count("DEFERRED 10000 ms (last rebuild 5000 ms ago, min interval 15000 ms, 1 coalesced)"), 1u);
  Push(Roster({Hint("a", "advertising", "connect", R"(,"sid":"S-2")")}));
  EXPECT_EQ(Count("DEFERRED 10000 ms (last rebuild 5000 ms ago, min interval 15000 ms, 2 coalesced)"), 1u);
  EXPECT_EQ(structural_.load(), s0 + 1);
  // Real time passes while the fake clock stands still, so the rebuild must stay where it is.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(structural_.load(), s0 + 1);
  // Reaches 15000 ms after the first rebuild. No push arrives now, so it is the worker that
  // notices the due time.
  clock_.advance(10000ms);
  ASSERT_TRUE(WaitLog("HandleHints: deferred structural change \u2014 1 tile(s), re-enumerating (2 push(es) coalesced)"));
  EXPECT_TRUE(WaitUntil([&] { return structural_.load() == s0 + 2; }));
  const auto rebuilds = Records("rebuild");
  // In order: the first rebuild fired, two records of deferral, and the deferred one fired.
  ASSERT_EQ(rebuilds.size(), 4u);
  const CpJson fired = Parse(rebuilds.back().data);
  EXPECT_EQ(fired.GetString("outcome"), "fired");
  EXPECT_EQ(fired.GetInt("coalesced", -1), 2);
  EXPECT_EQ(fired.GetInt("since_last_ms", -1), 15000);
  EXPECT_EQ(rebuilds.back().tier, 3);
  const CpJson deferred = Parse(rebuilds[rebuilds.size() - 2].data);
  EXPECT_EQ(deferred.GetInt("due_in_ms", -1), 10000);
  EXPECT_TRUE(deferred.Get("urgent_reason").IsNull());
}

// Input 100 ms ago is inside the 3000 ms window, and idle_ never changes, as if the user typed
// throughout. The last rebuild was 0 ms ago, which would also defer this one; that the log says
// HELD shows that typing is checked before the spacing.
TEST_F(DurerHintsTest, ATypingUserHoldsARebuildUpToTheCap) {
  Push(Roster({Hint("a", "advertising", "connect", R"(,"sid":"S-0")")}));  // fires: nobody types yet
  typing_hold_ = 3000;
  idle_ = 100;
  const int s0 = structural_.load();
  Push(Roster({Hint("a", "advertising", "connect", R"(,"sid":"S-1")")}));
  Push(Roster({Hint("a", "advertising", "connect", R"(,"sid":"S-2")")}));
  EXPECT_EQ(Count("HandleHints: structural change \u2014 HELD, input 100 ms ago (window 3000 ms, held 0 ms, 1 coalesced)"), 1u);
  const auto held = Records("rebuild");
  ASSERT_EQ(held.size(), 2u);  // fired, then held once: the second push within 1 s sends no record
  EXPECT_EQ(held[1].tier, 2);
  EXPECT_EQ(Parse(held[1].data).GetString("outcome"), "held_typing");
  // 59 s is well past the 15 s spacing, so the typing hold alone keeps the rebuild back; one more
  // second reaches the cap of 60 s.
  clock_.advance(59000ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(structural_.load(), s0);
  clock_.advance(1000ms);
  ASSERT_TRUE(WaitLog("HandleHints: typing hold cap reached (60000 ms, nothing is waiting) \u2014 letting the rebuild "
                      "through with input 100 ms ago"));
  ASSERT_TRUE(Agent().WaitFor([&] { return structural_.load() == s0 + 1; }));
  EXPECT_EQ(Records("rebuild").back().tier, 3);
}

TEST_F(DurerHintsTest, AnArmedLogonSuppressesStructuralChanges) {
  // An empty first roster, so the badge in the next push is a structural change to a known list.
  Push(Roster({}));
  logon_armed_ = true;
  const int s0 = structural_.load();
  Push(Roster({Hint("a")}));
  EXPECT_EQ(structural_.load(), s0);
  // The hook takes the place of the structural callback, so the provider knows that a change is
  // waiting.
  EXPECT_EQ(held_back_.load(), 1);
  EXPECT_EQ(Client().HintSnapshot().first.size(), 1u);  // stored all the same
  EXPECT_EQ(Count("SUPPRESSED, a FIDO logon is armed (1 tile(s) pending)"), 1u);
  EXPECT_EQ(Records("rebuild").back().tier, 2);
}

TEST_F(DurerHintsTest, PolicyAndBridgeBlocks) {
  // The level 7 is clamped to 3 and the count 300 to 255. AutoFidoAfterConnect gives 2 for a
  // received true and 1 for a received false.
  Push(R"({"policy":{"cp_event_level":7,"auto_fido_after_connect":true,"language":"de-DE"},"bridge":{"count":300,"scanning":true},"hints":[]})");
  EXPECT_EQ(Client().CpEventLevel(), 3);
  EXPECT_EQ(Client().AutoFidoAfterConnect(), 2);
  EXPECT_EQ(Count("HandleHints: cp_event_level 1 -> 3"), 1u);
  EXPECT_EQ(Count("policy auto_fido_after_connect = 1 (first receipt)"), 1u);
  auto bridge = Client().BridgeSnapshot();
  EXPECT_TRUE(bridge.valid);
  EXPECT_EQ(bridge.bridges, 255);
  EXPECT_TRUE(bridge.scanning);
  EXPECT_EQ(Records("rebuild").size(), 1u);  // bridge placeholder: structural and urgent
  EXPECT_EQ(Parse(Records("rebuild")[0].data).GetString("urgent_reason"), "bridge_placeholder");

  // Booleans become 1 or 0, negative numbers are raised to 0 and fractions are cut off. A string
  // gives the default 1: the row before it left the level at 2, so 1 is not just the old value
  // kept.
  const std::vector<std::pair<std::string, int>> levels = {
      {"true", 1}, {"false", 0}, {"-4", 0}, {"2.9", 2}, {"\"3\"", 1}};
  for (const auto& [v, want] : levels) {
    Push(R"({"policy":{"cp_event_level":)" + v + R"(},"hints":[]})");
    EXPECT_EQ(Client().CpEventLevel(), want) << v;
  }
  // A count in quotes is not read as a number, so the bridge state that was valid before is given
  // up.
  Push(R"({"policy":{"auto_fido_after_connect":false},"bridge":{"count":"2"},"hints":[]})");
  EXPECT_EQ(Client().AutoFidoAfterConnect(), 1);
  EXPECT_EQ(Count("policy auto_fido_after_connect = 0 (changed)"), 1u);
  EXPECT_FALSE(Client().BridgeSnapshot().valid);
  Push(R"({"bridge":{},"hints":[]})");
  // Two unreadable blocks have come in a row by now, and one line was logged for both.
  EXPECT_EQ(Count("bridge block carries no readable count"), 1u);
  // No "hints": the policy still applies, nothing else changes.
  Push(R"({"policy":{"cp_event_level":2},"bridge":{"count":1}})");
  EXPECT_EQ(Client().CpEventLevel(), 2);
  // The push before had a readable count, but without a hints array the bridge block is not looked
  // at.
  EXPECT_FALSE(Client().BridgeSnapshot().valid);
  EXPECT_EQ(Count("HandleHints: 'hints' missing or not an array"), 1u);
}

// The USB and container queries ignore case, as usb1 and cont-a show, while HintIsFidoReady wants
// the exact id. A container held by the asking hint itself does not count as owned by another, and
// an empty container has no owner.
TEST_F(DurerHintsTest, QueriesOverTheStoredHints) {
  Push(Roster({Hint("Usb1", "ready", "fido", R"(,"transport":"usb","reader":"R 0","piv_container":"CONT-A")"),
               Hint("b2", "connected", "connect", R"(,"piv_container":"cont-b")")}));
  EXPECT_EQ(Client().HintIsUsb(u"usb1"), (std::pair<bool, std::u16string>{true, u"R 0"}));
  EXPECT_FALSE(Client().HintIsUsb(u"b2").first);
  EXPECT_FALSE(Client().HintIsUsb(u"").first);
  EXPECT_TRUE(Client().HintIsFidoReady(u"Usb1").first);
  EXPECT_FALSE(Client().HintIsFidoReady(u"usb1").first);
  EXPECT_TRUE(Client().ContainerOwnedByOtherHint(u"b2", u"cont-a"));
  EXPECT_FALSE(Client().ContainerOwnedByOtherHint(u"USB1", u"cont-a"));
  EXPECT_FALSE(Client().ContainerOwnedByOtherHint(u"b2", u"none"));
  EXPECT_FALSE(Client().ContainerOwnedByOtherHint(u"b2", u""));
}

}  // namespace
}  // namespace talvenor::provider
