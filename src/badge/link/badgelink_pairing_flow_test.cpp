/*
 * Checks the PC side of a pairing against a scripted badge, with settings, clock, sealing, host
 * name and fresh links supplied by a Flow object. A Flow has to exist first, because its
 * constructor installs the sources that the code under test reads; the pairing tests then let
 * pair() or _patient_poll talk to a FakeTunnel whose script decides what each poll yields. Waiting
 * moves only the fake clock, so whole timeout windows pass at once and can be compared exactly.
 * Errors become name and text pairs through raised(), while log captures, audit reports and the
 * ticket file show the other effects.
 */
#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include <exception>

#include "badge/link/badgelink_durer.h"
#include "badgelink/agent/durer_pairing_fake.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/event_log_fake.h"
#include "tests/fixtures/badgelink_raised.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

using namespace std::chrono_literals;
namespace logging = core::logging;
namespace m = badgelink::messages;
namespace bt = badgelink_transport;
using badgelink::durer_pairing::PairingBadge;
using badgelink::durer_pairing::PairingEnded;
using badgelink::paired_plugin::PairingResult;
using badgelink::paired_plugin::PairingTimedOut;
using bt::MacArg;
using testing::Raised;

const Bytes MAC{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
// The same address back to front, 03 02 01 CC BB AA. The registry takes both orders for one badge,
// and the ticket file's key, 030201ccbbaa, is this order in lower-case hex.
const Bytes REVERSED(MAC.rbegin(), MAC.rend());

// Runs f and turns its outcome into a name and text that EXPECT_EQ can compare. Handlers are tried
// from the top, so the two pairing errors get their own names before the broader BadgeLinkError
// handler is reached. An exception of a type not listed here passes through and fails the test.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const PairingTimedOut& e) {
    return {"PairingTimedOut", e.what()};
  } catch (const PairingEnded& e) {
    return {"PairingEnded", e.what()};
  } catch (const badgelink::BadgeLinkError& e) {
    return {testing::badgelink_class(e), e.what()};
  } catch (const PairingBusy& e) {
    return {"PairingBusy", e.what()};
  } catch (const std::invalid_argument& e) {
    // The expected tables use the name ValueError for std::invalid_argument, so a new row must be
    // written with that name.
    return {"ValueError", e.what()};
  }
  // A call that returns normally gives "none", so a missing error shows up as a mismatch and not
  // as a silent pass.
  return {"none", ""};
}

using Step = std::function<std::optional<Bytes>()>;

// The badge end of a pairing: answers the hello and the reveal, runs a poll
// script and answers the PC's time proposal over the fresh session.
struct FakeTunnel final : PairingTunnel {
  PairingBadge badge;
  std::vector<Step> script;
  int polls = 0;
  int taken = 0;
  // Reported by has_take_link(). With false, the poll wrapper has to stay on this tunnel however
  // often it fails.
  bool take = true;
  bool answer_hello = true;
  // Empty until a done() step has run. A frame other than hello or reveal is answered through it,
  // so such a frame must not arrive before the script has finished the pairing.
  std::optional<badgelink::session::SecureSession> badge_session;
  Bytes propose_answer = {0x4D, 0x01};

  // Sorts frames by their second byte. The hello gets the badge's key frame, or nothing when
  // answer_hello is false; the reveal is taken in without an answer; a later frame gets
  // propose_answer, sealed with the session that done() derived.
  std::optional<Bytes> operator()(const Bytes& frame) override {
    if (frame[1] == m::PAIR_HELLO) return answer_hello ? std::optional<Bytes>(badge.key_frame(frame)) : std::nullopt;
    if (frame[1] == m::PAIR_REVEAL) {
      badge.accept_reveal(frame);
      return std::nullopt;
    }
    return badge_session->seal(propose_answer, badgelink::session::CH_MGMT);
  }
  Bytes poll() override {
    // The count goes up before the step runs, so a step that throws still uses up its place. The
    // first poll runs script[0]; past the end of the script a poll gives empty bytes, the same as
    // a none() step.
    const std::size_t i = static_cast<std::size_t>(polls++);
    if (i < script.size()) return script[i]().value_or(Bytes{});
    return {};
  }
  bool has_take_link() const override { return take; }
  // Only counts the hand-over and lets the new tunnel go, so later polls carry on with the same
  // script.
  void _take_link(std::unique_ptr<bt::BadgeTunnel> fresh) override {
    EXPECT_NE(fresh, nullptr);
    ++taken;
  }

  // The inner fields are built when the step runs, not when the script is written, because the
  // badge has seen the hello and the reveal only by then. The frame sent to the PC is also the one
  // the badge derives its session from, so both ends agree. The step keeps a pointer to this
  // object, which must therefore stay where it is.
  Step done(std::function<badgelink::wire::Fields()> inner) {
    return [this, inner] {
      Bytes d = badge.done(inner());
      badge_session.emplace(badge.session_after(d));
      return std::optional<Bytes>(d);
    };
  }
  Step remembered(std::int64_t days, std::uint64_t now) {
    return done([this, days, now] { return badge.remembered(days, now); });
  }
  static Step none() {
    return [] { return std::optional<Bytes>(); };
  }
  static Step fail() {
    return []() -> std::optional<Bytes> { throw bt::BadgeTransportError("link down"); };
  }
};

// The sources installed by the constructor point at these members and capture this, so a Flow must
// not be moved. The scope is declared after the clock, sleeper and anchor and is therefore
// destroyed before them.
struct Flow {
  talvenor::testing::TempDir dir{"pairing-flow"};
  core::FakeClock clock;  // 2024-01-01T00:00:00Z
  core::FakeSleeper sleeper{clock};
  // With time_url off there is no signed time, which is why the pairing log speaks of the owner
  // confirming the PC's date.
  Json section = Json{{"time_url", "off"}};
  std::optional<std::string> local_pairing_env;
  badgelink_durer::Anchor anchor;
  std::vector<std::optional<bool>> fresh_paths;  // answers of transport_for, in turn; past the end: none
  int path_asks = 0;
  std::vector<std::pair<Bytes, double>> reconnects;
  std::optional<std::string> host = std::string("desk-7");
  std::optional<ScopedSources> scope;
  platform::event_log::ScopedReportRecorder audit;

  Flow() {
    set_root(dir.path() / "badgelink_pairing");
    Sources s;
    // The section is read anew at each call, so a test may change it after building the Flow, just
    // before pair() runs.
    s.effective_settings = [this] { return Json{{std::string(SECTION), section}}; };
    s.getenv = [this](const std::string& name) {
      return name == LOCAL_PAIRING_ENV ? local_pairing_env : std::optional<std::string>();
    };
    s.anchor = &anchor;
    s.clock = &clock;
    s.sleeper = &sleeper;
    s.protect = [](std::string_view p) { return "blob:" + std::string(p); };
    // Strips the five characters of "blob:" that protect put in front. A blob shorter than five
    // characters makes substr throw std::out_of_range.
    s.unprotect = [](std::string_view b) { return std::string(b.substr(5)); };
    s.transport_for = [this](const Bytes& mac) -> std::unique_ptr<bt::BadgeTunnel> {
      EXPECT_EQ(mac, MAC);
      const std::size_t i = static_cast<std::size_t>(path_asks++);
      // An entry of nullopt throws, true hands out a tunnel, and false or a call past the end
      // returns null. The nullopt test has to come first, since the next line dereferences the
      // entry.
      if (i < fresh_paths.size() && fresh_paths[i] == std::nullopt) throw bt::BadgeTransportError("no bridge");
      if (i < fresh_paths.size() && *fresh_paths[i]) return std::make_unique<bt::BadgeTunnel>(nullptr);
      return nullptr;
    };
    s.reconnect = [this](const Bytes& mac, double left) { reconnects.emplace_back(mac, left); };
    s.hostname = [this] { return host; };
    scope.emplace(std::move(s));
  }
  // The body runs before any member is destroyed, so the root is reset while the temporary
  // directory still exists.
  ~Flow() { set_root(std::nullopt); }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock.time()); }
  std::vector<std::string> audit_texts() const {
    std::vector<std::string> out;
    for (const auto& r : audit.reports()) out.push_back(r.text);
    return out;
  }
};

// Builds the callback that receives the code to type. It counts its calls in the caller's
// variable, which must outlive the pairing, and checks that the code has six characters and that
// the badge's offer arrives as 2.
OnCode counting(int& codes, std::string* seen = nullptr) {
  return [&codes, seen](const std::string& code, std::int64_t allows) {
    ++codes;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(allows, 2);
    if (seen) *seen = code;
  };
}

TEST(PairingRegistry, OneEntryPerBadgeWithTheSettingsWindowTakingOver) {
  Flow f;
  const StopFlag logon = _enter(MAC, "logon");
  // Every form of the badge's address names the same entry.
  for (const MacArg& other : {MacArg(REVERSED), MacArg(std::string("AA:BB:CC:01:02:03")),
                              MacArg(std::string("aa-bb-cc-01-02-03"))}) {
    // A second pairing from the same origin is refused, whichever way the address is written. The
    // refusal must leave the running pairing alone, hence the check below that its flag is still
    // down.
    EXPECT_EQ(raised([&] { _enter(other, "logon"); }),
              Raised("PairingBusy",
                     "this badge is already pairing with this PC on the logon screen: type that code, or let it run out"));
  }
  EXPECT_FALSE(logon->load());
  EXPECT_FALSE(pairing_in_settings(MAC));

  logging::ScopedCapture cap(LOGGER_NAME);
  // Only this combination displaces an entry: console over logon. The old flag goes up to stop the
  // sign-in pairing, while the new one starts lowered.
  const StopFlag console = _enter(REVERSED, "console");
  EXPECT_TRUE(logon->load());
  EXPECT_FALSE(console->load());
  // The log shows the address in the order the caller gave it, so entering with REVERSED prints it
  // reversed although the entry is the same.
  EXPECT_TRUE(cap.contains(
      "badgelink pairing: 03:02:01:CC:BB:AA - the settings window takes over the logon screen's pairing"));
  EXPECT_TRUE(pairing_in_settings(MAC));
  // Once the settings window holds the entry nobody displaces it, not even a second console
  // pairing.
  for (const char* origin : {"logon", "console", "other"}) {
    EXPECT_EQ(raised([&] { _enter(MAC, origin); }).second,
              "this badge is already pairing with this PC in the settings window: type that code, or let it run out")
        << origin;
  }
  _leave(MAC, logon);  // the taken-over pairing leaves the settings window's entry alone
  EXPECT_TRUE(pairing_in_settings(MAC));
  _leave(MAC, console);
  EXPECT_FALSE(pairing_in_settings(MAC));

  // An origin without wording of its own appears as it is in the refusal. It also does not give
  // way to the console, unlike logon.
  const StopFlag other = _enter(MAC, "kiosk");
  EXPECT_EQ(raised([&] { _enter(MAC, "console"); }).second,
            "this badge is already pairing with this PC kiosk: type that code, or let it run out");
  _leave(MAC, other);
  EXPECT_EQ(raised([&] { pairing_in_settings(std::string("nonsense")); }).first, "ValueError");
  EXPECT_EQ(raised([&] { _enter(Bytes{1, 2, 3}, "logon"); }).first, "ValueError");
}

TEST(PairingRegistry, ParallelPairingsOfOneBadgeLeaveNoEntryBehind) {
  Flow f;
  std::atomic<int> busy{0};
  // While both threads run, the console may displace a logon entry between its _enter and its
  // _leave. That late _leave must then not remove the console's entry. PairingBusy is an expected
  // result here, and how often it comes depends on scheduling, so the count is not compared with
  // anything.
  auto run = [&](const char* origin) {
    for (int i = 0; i < 200; ++i) {
      try {
        const StopFlag mine = _enter(MAC, origin);
        (void)pairing_in_settings(MAC);
        _leave(MAC, mine);
      } catch (const PairingBusy&) {
        ++busy;
      }
    }
  };
  std::thread a(run, "logon");
  std::thread b(run, "console");
  a.join();
  b.join();
  // This rules out only a leftover console entry. A leftover logon entry would not show here but
  // would make the next _enter throw PairingBusy.
  EXPECT_FALSE(pairing_in_settings(MAC));
  const StopFlag again = _enter(MAC, "logon");  // nothing left registered
  _leave(MAC, again);
}

TEST(PairFlow, RememberedPairingKeepsTheTicketAndAudits) {
  struct Row {
    const char* name;
    std::int64_t max_days;
    std::optional<std::string> env;
    std::string date;
  };
  // The date shown is the earlier of the ticket's end and the max_days cap, counted from
  // 2024-01-01. The ticket's 30 days end on 2024-01-31; a cap of 7 days brings that forward to
  // 2024-01-08, while 90 days changes nothing. With the environment switch at "0" the cap is not
  // applied, so the first row's settings give 2024-01-31.
  const Row rows[] = {
      {"the listing's end", 7, std::nullopt, "2024-01-08"},
      {"the ticket's own end while pairing is off", 7, "0", "2024-01-31"},
      {"the ticket's end under the cap", 90, std::nullopt, "2024-01-31"},
  };
  for (const Row& row : rows) {
    Flow f;
    f.section["max_days"] = row.max_days;
    f.local_pairing_env = row.env;
    FakeTunnel t;
    // One empty poll comes before the result, so the flow has to go on waiting after the code is
    // shown.
    t.script = {FakeTunnel::none(), t.remembered(30, f.now())};
    int codes = 0;
    std::string code;
    logging::ScopedCapture cap(LOGGER_NAME);
    const PairingResult r = pair(t, MAC, counting(codes, &code), {.origin = "console"});
    EXPECT_EQ(codes, 1) << row.name;
    EXPECT_EQ(code, t.badge.code) << row.name;
    ASSERT_TRUE(r.ticket) << row.name;
    EXPECT_EQ(r.time_proposal, 1) << row.name;
    EXPECT_TRUE(cap.contains("badgelink pairing: AA:BB:CC:01:02:03 asks its owner to confirm this PC's date (no "
                             "signed time to be had)"))
        << row.name;
    EXPECT_TRUE(cap.contains("badgelink pairing: AA:BB:CC:01:02:03 remembers this PC until " + row.date)) << row.name;
    EXPECT_EQ(f.audit_texts(), std::vector<std::string>{std::string(AUDIT_PREFIX) + "badge AA:BB:CC:01:02:03 paired "
                                                        "with this PC (console), remembered until " + row.date})
        << row.name;
    // The entry is read back from the ticket file under the Flow's root, which shows that the
    // ticket was stored and not only returned.
    EXPECT_TRUE(_load().contains("030201ccbbaa")) << row.name;
    EXPECT_FALSE(pairing_in_settings(MAC)) << row.name;
    // The hand-off plug-in speaks for the local pairing key with the fresh ticket.
    const auto plugin = handoff_plugin(r);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->machine_pub(), machine_key().public_point);
    EXPECT_EQ(plugin->ticket(), *r.ticket);
  }
}

TEST(PairFlow, SessionOnlyPairings) {
  struct Row {
    const char* name;
    std::string mode;
    bool with_ticket;
    bool seals;
    std::string warning;
  };
  const std::string would =
      "badgelink pairing: AA:BB:CC:01:02:03 would remember this PC, but this PC is set to pair for this session "
      "only; no ticket kept";
  const std::string session = "badgelink pairing: AA:BB:CC:01:02:03 paired with this PC for this session only";
  // The longer warning belongs to a ticket that the badge offered and the PC's mode turned down.
  // The plain one covers a badge that offered no ticket and a PC without sealing, where the mode
  // itself would have allowed keeping one.
  const Row rows[] = {
      {"mode session", "session", true, true, would},
      {"mode off", "off", true, true, would},
      {"no ticket", "remember", false, true, session},
      {"nothing seals", "remember", true, false, session},
  };
  for (const Row& row : rows) {
    Flow f;
    f.section["mode"] = row.mode;
    std::optional<ScopedSources> no_dpapi;
    if (!row.seals) {
      // Starts from the Flow's sources and changes one answer, so the clock, settings and root
      // stay as they were. The second scope is declared after the Flow and ends before it.
      Sources s = _sources();
      s.has_dpapi = false;
      no_dpapi.emplace(std::move(s));
    }
    FakeTunnel t;
    if (row.with_ticket) {
      t.script = {t.remembered(30, f.now())};
    } else {
      // Zero days and no ticket field: the result then carries no ticket at all.
      t.script = {t.done([] { return badgelink::wire::Fields{{m::D_DAYS, badgelink::wire::u32(0)}}; })};
    }
    int codes = 0;
    logging::ScopedCapture cap(LOGGER_NAME);
    const PairingResult r = pair(t, MAC, counting(codes));
    // The result follows the badge's offer, not the PC's mode. A ticket that is not stored is
    // still returned, and the hand-off plug-in uses it for this session.
    EXPECT_EQ(r.ticket.has_value(), row.with_ticket) << row.name;
    EXPECT_TRUE(cap.contains(row.warning)) << row.name;
    EXPECT_FALSE(cap.contains("remembers this PC until")) << row.name;
    EXPECT_EQ(f.audit_texts(), std::vector<std::string>{std::string(AUDIT_PREFIX) +
                                                        "badge AA:BB:CC:01:02:03 paired with this PC (logon) for "
                                                        "this session only"})
        << row.name;
    EXPECT_FALSE(_load().contains("030201ccbbaa")) << row.name;
    const auto plugin = handoff_plugin(r);
    EXPECT_EQ(plugin->ticket(), r.ticket.value_or(Bytes{})) << row.name;
  }
}

TEST(PairFlow, RefusalsAndFailuresLeaveTheRegistry) {
  // The badge does not answer the hello: the exact StateError becomes the user's text, the cause kept.
  {
    Flow f;
    FakeTunnel t;
    t.answer_hello = false;
    int codes = 0;
    // Caught by hand because raised() would keep only the name and text, and this case also needs
    // the nested cause.
    try {
      pair(t, MAC, counting(codes));
      ADD_FAILURE() << "pair returned";
    } catch (const badgelink::StateError& e) {
      EXPECT_EQ(e.class_name(), "StateError");
      EXPECT_EQ(std::string(e.what()),
                "the badge is not taking this pairing now: it is pairing with another PC, its owner declined this "
                "PC a moment ago, or wrong codes locked pairing - try again in a minute");
      // The cause travels in a std::nested_exception base mixed into the thrown object, so it is
      // reachable only by a cast from the caught StateError.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      try {
        nested->rethrow_nested();
      } catch (const badgelink::StateError& cause) {
        EXPECT_EQ(std::string(cause.what()), "the badge did not answer the pairing hello");
      }
    }
    // The failure comes at the hello, before there is a code, so the callback must not have been
    // called.
    EXPECT_EQ(codes, 0);
    EXPECT_FALSE(pairing_in_settings(MAC));
    EXPECT_TRUE(f.audit_texts().empty());
  }
  struct Row {
    const char* name;
    Step step;
    Raised want;
  };
  // Only an exact StateError or ScopeDenied has its text replaced for the user. NotEnrolled is a
  // StateError too but keeps its own words, and BadgeNotCapable comes out as a BadgeLinkError with
  // its text unchanged.
  const Row rows[] = {
      {"scope denied", []() -> std::optional<Bytes> { throw badgelink::ScopeDenied("pairing is off"); },
       {"ScopeDenied",
        "the badge does not pair with PCs without QDM: its owner or its organisation switched pairing off"}},
      {"a derived state error unchanged", []() -> std::optional<Bytes> { throw badgelink::NotEnrolled("not yet"); },
       {"NotEnrolled", "not yet"}},
      {"not capable", []() -> std::optional<Bytes> { throw bt::BadgeNotCapable("no tunnel op"); },
       {"BadgeLinkError", "no tunnel op"}},
  };
  for (const Row& row : rows) {
    Flow f;
    FakeTunnel t;
    t.script = {row.step};
    int codes = 0;
    EXPECT_EQ(raised([&] { pair(t, MAC, counting(codes), {.origin = "console"}); }), row.want) << row.name;
    EXPECT_FALSE(pairing_in_settings(MAC)) << row.name;
    EXPECT_TRUE(f.audit_texts().empty()) << row.name;
    // These errors end the pairing at the first poll. They do not count as a lost link, so no
    // fresh path is asked for.
    EXPECT_EQ(f.path_asks, 0) << row.name;
  }
  // A ticket file that cannot be written: remember's error goes out, nothing audited.
  {
    Flow f;
    std::filesystem::create_directories(f.dir.path());
    f.dir.write("blocker", "x");
    // The root lies below a regular file, so its directory cannot be created and storing the
    // ticket has to fail after the badge has already agreed.
    set_root(f.dir.path() / "blocker" / "inside");
    FakeTunnel t;
    t.script = {t.remembered(30, f.now())};
    int codes = 0;
    logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_ANY_THROW(pair(t, MAC, counting(codes)));
    EXPECT_FALSE(pairing_in_settings(MAC));
    EXPECT_TRUE(f.audit_texts().empty());
    // A failed write must not be passed off as a pairing for this session only.
    EXPECT_FALSE(cap.contains("for this session only"));
  }
}

TEST(PairFlow, WindowAndCancellation) {
  struct Row {
    const char* name;
    std::optional<double> timeout;
    double want_seconds;
  };
  const Row rows[] = {{"default window", std::nullopt, PAIRING_TIMEOUT_SEC}, {"explicit window", 3.0, 3.0}};
  for (const Row& row : rows) {
    Flow f;
    FakeTunnel t;
    int codes = 0;
    const double start = bt::mono_s(f.clock);
    EXPECT_EQ(raised([&] { pair(t, MAC, counting(codes), {.timeout = row.timeout}); }),
              Raised("PairingTimedOut", "the code was not entered on the badge in time"))
        << row.name;
    EXPECT_DOUBLE_EQ(bt::mono_s(f.clock) - start, row.want_seconds) << row.name;
    // Polls are half a second apart on the fake clock, so a window of 3 seconds gives 6 polls.
    EXPECT_EQ(t.polls, static_cast<int>(row.want_seconds / 0.5)) << row.name;
  }
  {
    Flow f;  // the caller's own cancel
    FakeTunnel t;
    int codes = 0;
    int asked = 0;
    // The question is put before each poll: two answers of false let two polls through, and the
    // third answer, true, ends the pairing before a third poll.
    EXPECT_EQ(raised([&] { pair(t, MAC, counting(codes), {.cancelled = [&] { return ++asked == 3; }}); }),
              Raised("PairingTimedOut", "the pairing was cancelled on the PC"));
    EXPECT_EQ(t.polls, 2);
  }
  {
    Flow f;  // the settings window takes over between two polls of the sign-in screen's pairing
    FakeTunnel t;
    StopFlag console;
    // The second poll itself registers the console, which raises the sign-in pairing's stop flag
    // in the middle of a poll. The flow sees the flag before it polls again, so the count stays at
    // 2.
    t.script = {FakeTunnel::none(), [&] {
                  console = _enter(MAC, "console");
                  return std::optional<Bytes>();
                }};
    int codes = 0;
    EXPECT_EQ(raised([&] { pair(t, MAC, counting(codes)); }),
              Raised("PairingTimedOut", "the pairing was cancelled on the PC"));
    EXPECT_EQ(t.polls, 2);
    EXPECT_TRUE(pairing_in_settings(MAC));  // the console's entry stays
    // Nothing in Flow calls _leave, so the test gives back the entry it took.
    _leave(MAC, console);
  }
}

TEST(PatientPoll, FailuresRelinkAndGoneBadge) {
  Flow f;
  FakeTunnel t;
  t.script = {FakeTunnel::fail(), FakeTunnel::none(), FakeTunnel::fail(), FakeTunnel::fail(),
              FakeTunnel::fail(), FakeTunnel::fail(), FakeTunnel::fail(), FakeTunnel::fail(),
              FakeTunnel::fail()};
  // One answer for each search below: a tunnel, nothing, an error, nothing.
  f.fresh_paths = {true, false, std::nullopt, false};
  // The address goes in as text, and transport_for checks that it arrives as the bytes of MAC.
  const auto poll = _patient_poll(t, std::string("aa:bb:cc:01:02:03"));
  logging::ScopedCapture cap(LOGGER_NAME);

  EXPECT_EQ(poll(), std::nullopt);  // one failure: logged, nothing else
  EXPECT_EQ(cap.handler().messages_at(logging::INFO),
            std::vector<std::string>{"badgelink pairing: poll failed (link down); still waiting for the code"});
  EXPECT_EQ(f.path_asks, 0);
  EXPECT_EQ(poll(), std::nullopt);  // a success resets the count
  EXPECT_EQ(poll(), std::nullopt);
  EXPECT_EQ(f.path_asks, 0);
  EXPECT_EQ(poll(), std::nullopt);  // two in a row: a fresh path, taken
  EXPECT_EQ(f.path_asks, 1);
  EXPECT_EQ(t.taken, 1);
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG).size(), 1u);
  EXPECT_EQ(poll(), std::nullopt);  // count restarted: one failure
  EXPECT_EQ(f.path_asks, 1);
  EXPECT_EQ(poll(), std::nullopt);  // no fresh path: gone, one reconnect
  EXPECT_EQ(f.path_asks, 2);
  ASSERT_EQ(f.reconnects.size(), 1u);
  // The request to bring the badge back gets the whole window as its time limit. It is made once,
  // when the badge is first found gone, and not repeated by later failing polls.
  EXPECT_EQ(f.reconnects[0], std::make_pair(MAC, LINK_GONE_SEC));
  f.clock.advance(9s);
  EXPECT_EQ(poll(), std::nullopt);  // the search failing counts as none; still within the window
  EXPECT_EQ(f.path_asks, 3);
  EXPECT_EQ(f.reconnects.size(), 1u);
  // Now 10 seconds have passed since the badge was found gone. Nine were still tolerated; reaching
  // the limit ends the pairing, though only after one last search for a fresh path.
  f.clock.advance(1s);
  EXPECT_EQ(raised([&] { poll(); }),
            Raised("PairingEnded", "the badge's link dropped during the pairing: pair it again"));
  EXPECT_EQ(f.path_asks, 4);
  EXPECT_EQ(t.taken, 1);
}

TEST(PatientPoll, ATunnelWithoutTakeLinkNeverRelinksNorEnds) {
  Flow f;
  FakeTunnel t;
  t.take = false;
  for (int i = 0; i < 6; ++i) t.script.push_back(FakeTunnel::fail());
  const auto poll = _patient_poll(t, MAC);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(poll(), std::nullopt);
    // The six failures span 25 seconds from first to last, well over the 10 seconds that end a
    // pairing on a tunnel that can be relinked.
    f.clock.advance(5s);
  }
  EXPECT_EQ(f.path_asks, 0);
  EXPECT_TRUE(f.reconnects.empty());
}

TEST(PatientPoll, FramesPassAndAReconnectFailureIsIgnored) {
  Flow f;
  Sources s = _sources();
  // Replaces only the reconnect source. The Flow's fresh_paths is empty, so the second failure in
  // a row finds no path and leads straight to this throwing call, whose error must be logged and
  // not passed on.
  s.reconnect = [](const Bytes&, double) { throw std::runtime_error("bridge away"); };
  ScopedSources scope(std::move(s));
  FakeTunnel t;
  t.script = {[] { return std::optional<Bytes>(Bytes{1, 2}); }, FakeTunnel::fail(), FakeTunnel::fail()};
  const auto poll = _patient_poll(t, MAC);
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(poll(), (Bytes{1, 2}));
  EXPECT_EQ(poll(), std::nullopt);
  EXPECT_EQ(poll(), std::nullopt);
  EXPECT_TRUE(cap.contains("badgelink pairing: could not ask for the badge back"));
}

TEST(PcName, WholeCodePointsWithinThirtyTwoBytes) {
  const std::string e_acute = "\xC3\xA9";   // 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Row {
    const char* name;
    std::optional<std::string> host;
    std::string want;
  };
  // The cut is made at 32 bytes but never inside a character. "a" and twenty two-byte letters are
  // 41 bytes; fifteen letters make 31, a sixteenth would make 33, so the name ends at 31. "ab" and
  // ten three-byte signs fill the 32 exactly.
  const Row rows[] = {
      {"short", std::string("desk-7"), "desk-7"},
      {"ascii cut to 32", std::string(40, 'a'), std::string(32, 'a')},
      {"two-byte letters", times(e_acute, 20), times(e_acute, 16)},
      {"a split letter is left out", "a" + times(e_acute, 20), "a" + times(e_acute, 15)},
      {"three-byte signs", "ab" + times(euro, 12), "ab" + times(euro, 10)},
      {"four-byte signs", times(smile, 9), times(smile, 8)},
      {"exactly 32 bytes", std::string(30, 'x') + e_acute, std::string(30, 'x') + e_acute},
      {"failing query", std::nullopt, "PC"},
  };
  for (const Row& row : rows) {
    Flow f;
    f.host = row.host;
    const std::string name = pc_name();
    EXPECT_EQ(name, row.want) << row.name;
    EXPECT_LE(name.size(), badgelink::pairing::MAX_NAME) << row.name;
  }
  Flow f;
  Sources s = _sources();
  // A query that throws must end in the same fallback name as one that returns nothing.
  s.hostname = []() -> std::optional<std::string> { throw std::runtime_error("no name"); };
  ScopedSources scope(std::move(s));
  EXPECT_EQ(pc_name(), "PC");
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
