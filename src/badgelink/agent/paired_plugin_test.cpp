/*
 * Tests pairing and the ticket plug-in against scripted badges held in memory, with a fixed wall
 * clock. PairRun supplies the transport, the poll script and a fake monotonic clock for pair;
 * TicketWorld supplies a badge that shares its ticket and key with the plug-in under test. Both
 * record the traffic they see, so a test can check which steps ran as well as the result. Their
 * lambdas capture the fixture by pointer, so the fixture has to outlive each run.
 */
#include "badgelink/agent/paired_plugin.h"

#include <gtest/gtest.h>

#include "badgelink/agent/durer_pairing_fake.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/records.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::paired_plugin {
namespace {

namespace m = messages;
using durer_pairing::PairingBadge;
using durer_pairing::PairingEnded;
using durer_pairing::TicketBadge;
using testing::Raised;

constexpr std::uint64_t NOW = 1'700'000'000;

// Turns the outcome of a call into a comparable class name and message, "none" when nothing was
// thrown. The specific types are caught ahead of BadgeLinkError, since the first matching handler
// wins and a base class would take them. Other exceptions pass through and fail the test.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const PairingTimedOut& e) {
    return {"PairingTimedOut", e.what()};
  } catch (const PairingEnded& e) {
    return {"PairingEnded", e.what()};
  } catch (const BadgeLinkError& e) {
    return {testing::badgelink_class(e), e.what()};
  }
  return {"none", ""};
}

// A pairing against the scripted badge on a fake monotonic clock.
struct PairRun {
  crypto::PrivateKey machine = durer_session::fixed_key("machine");
  Bytes machine_pub = crypto::public_bytes(machine);
  PairingBadge badge;
  // Moves only when the fake sleep adds to it, so poll counts are exact and no test really waits.
  double mono = 100.0;
  std::vector<double> sleeps;
  int polls = 0, cancels = 0, codes = 0, transport_calls = 0;
  std::vector<Bytes> proposals;
  // Filled by the done() step; a time proposal arriving earlier would find no session to open it
  // with.
  std::optional<session::SecureSession> badge_session;
  // The second byte is what comes back as time_proposal, here 1.
  Bytes propose_answer = {0x4D, 0x01};
  bool answer_reveal = false;
  bool answer_hello = true;

  // Poll script: index -> what the badge sent (none, raw bytes, or "done" built lazily).
  std::vector<std::function<std::optional<Bytes>()>> script;

  PairOptions options(double timeout = 5.0) {
    PairOptions o;
    o.name = "Desk";
    o.timeout = timeout;
    o.interval = 0.5;
    o.clock = [] { return NOW; };
    o.monotonic = [this] { return mono; };
    o.sleep = [this](double s) {
      sleeps.push_back(s);
      mono += s;
    };
    o.on_code = [this](const std::string& code, std::int64_t allows) {
      ++codes;
      EXPECT_EQ(code, badge.code);
      EXPECT_EQ(allows, 2);
    };
    return o;
  }

  PairingResult go(PairOptions o) {
    auto transport = [this](const Bytes& frame) -> std::optional<Bytes> {
      ++transport_calls;
      const auto type = frame[1];
      if (type == m::PAIR_HELLO) return answer_hello ? std::optional<Bytes>(badge.key_frame(frame)) : std::nullopt;
      if (type == m::PAIR_REVEAL) {
        badge.accept_reveal(frame);
        return answer_reveal ? std::optional<Bytes>(Bytes{0xCB, 0x50}) : std::nullopt;
      }
      // Whatever is neither hello nor reveal is taken as a sealed proposal: its plaintext is kept
      // for the test, and the answer is sealed on the management channel.
      proposals.push_back(badge_session->open(frame).second);
      return badge_session->seal(propose_answer, session::CH_MGMT);
    };
    auto poll = [this]() -> std::optional<Bytes> {
      const std::size_t i = static_cast<std::size_t>(polls++);
      // Past the end of the script the badge stays silent, and the call is still counted.
      return i < script.size() ? script[i]() : std::nullopt;
    };
    return pair(transport, poll, machine, machine_pub, std::move(o));
  }

  // The frame is built when polled, not when scripted, because the badge must first have seen the
  // hello and the reveal. The badge's session is set up before the frame is returned, as pair
  // sends its proposal right after finish.
  std::function<std::optional<Bytes>()> done(std::function<wire::Fields()> inner) {
    return [this, inner] {
      Bytes d = badge.done(inner());
      badge_session.emplace(badge.session_after(d));
      return std::optional<Bytes>(d);
    };
  }
};

TEST(Pair, Timelines) {
  struct Row {
    const char* name;
    double timeout;
    bool cancel_first;
    int empty_polls;
    bool key_frame_polled;
    bool one_byte_polled;
    bool ended;
    Raised want;
    int want_polls;
    std::size_t want_sleeps;
  };
  // In the last row the clock starts at 100.0 and the deadline is 101.0: polls fall at 100.0 and
  // 100.5, each followed by a sleep, and the loop ends at 101.0, giving 2 polls and 2 sleeps.
  const Row rows[] = {
      {"timeout 0", 0.0, false, 0, false, false, false,
       {"PairingTimedOut", "the code was not entered on the badge in time"}, 0, 0},
      {"cancel first", 5.0, true, 0, false, false, false,
       {"PairingTimedOut", "the pairing was cancelled on the PC"}, 0, 0},
      {"two empty polls then done", 5.0, false, 2, false, false, false, {"none", ""}, 3, 2},
      {"a key frame and a one-byte frame polled", 5.0, false, 0, true, true, false, {"none", ""}, 3, 2},
      {"badge ended", 5.0, false, 1, false, false, true,
       {"PairingEnded", "the pairing was declined on the badge"}, 2, 1},
      {"deadline while polling", 1.0, false, 100, false, false, false,
       {"PairingTimedOut", "the code was not entered on the badge in time"}, 2, 2},
  };
  for (const auto& row : rows) {
    PairRun r;
    for (int i = 0; i < row.empty_polls; ++i) r.script.push_back([] { return std::nullopt; });
    // The first frame has a type other than PAIR_DONE and the second has no type byte at all; each
    // must cost one poll and one sleep without ending the pairing.
    if (row.key_frame_polled) r.script.push_back([] { return std::optional<Bytes>(Bytes{0xCB, 0x51}); });
    if (row.one_byte_polled) r.script.push_back([] { return std::optional<Bytes>(Bytes{0x53}); });
    if (row.ended) {
      r.script.push_back(r.done([] { return wire::Fields{{m::D_ENDED, Bytes{1}}}; }));
    } else {
      // Sits last in the script, so rows that time out or are cancelled never reach it.
      r.script.push_back(r.done([&r] { return r.badge.remembered(30, NOW); }));
    }
    PairOptions o = r.options(row.timeout);
    o.cancelled = [&r, &row] {
      ++r.cancels;
      return row.cancel_first;
    };
    std::optional<PairingResult> result;
    EXPECT_EQ(raised([&] { result = r.go(std::move(o)); }), row.want) << row.name;
    // The code is shown before the loop starts, so even a zero timeout or an immediate
    // cancellation shows it once.
    EXPECT_EQ(r.codes, 1) << row.name;
    EXPECT_EQ(r.polls, row.want_polls) << row.name;
    EXPECT_EQ(r.sleeps.size(), row.want_sleeps) << row.name;
    for (const double s : r.sleeps) EXPECT_EQ(s, 0.5);
    // With no time to wait the loop body is never entered, so cancellation is not even asked
    // about.
    if (std::string(row.name) == "timeout 0") {
      EXPECT_EQ(r.cancels, 0);
    }
    if (result) {
      EXPECT_EQ(result->days, 30);
      EXPECT_EQ(result->time_proposal, 1);  // PROPOSE_ASKING
      ASSERT_EQ(r.proposals.size(), 1u);
      // The badge is offered the value of the injected clock, not the real time.
      EXPECT_EQ(r.proposals[0], records::encode(0x4D, wire::u64(NOW)));
    }
  }
}

TEST(Pair, TimeProposalFollowsBroughtTime) {
  {
    PairRun r;  // with an envelope in the reveal: no proposal
    r.script.push_back(r.done([&r] { return r.badge.remembered(1, NOW); }));
    PairOptions o = r.options();
    o.time_source = [](const Bytes&) { return std::optional<Bytes>(Bytes{1, 2, 3}); };
    const PairingResult res = r.go(std::move(o));
    EXPECT_EQ(res.time_proposal, std::nullopt);
    EXPECT_TRUE(r.proposals.empty());
    EXPECT_EQ(r.badge.time_envelope, (Bytes{1, 2, 3}));
  }
  {
    PairRun r;  // a refused proposal leaves the pairing standing
    r.propose_answer = records::error(0x7E, 0x6985);
    // Zero days is still a finished pairing, not an ended one.
    r.script.push_back(r.done([] { return wire::Fields{{m::D_DAYS, wire::u32(0)}}; }));
    const PairingResult res = r.go(r.options());
    EXPECT_EQ(res.time_proposal, std::nullopt);
    EXPECT_EQ(r.proposals.size(), 1u);
    EXPECT_EQ(res.days, 0);
  }
}

TEST(Pair, HelloAndRevealAnswers) {
  PairRun silent;
  silent.answer_hello = false;
  EXPECT_EQ(raised([&] { silent.go(silent.options()); }),
            Raised("StateError", "the badge did not answer the pairing hello"));
  // Only the hello went out: without a key frame there is nothing to reveal.
  EXPECT_EQ(silent.transport_calls, 1);
  EXPECT_EQ(silent.codes, 0);
  PairRun chatty;
  chatty.answer_reveal = true;
  EXPECT_EQ(raised([&] { chatty.go(chatty.options()); }), Raised("StateError", "the badge answered the reveal"));
  // An answered reveal stops the attempt before the user sees a code.
  EXPECT_EQ(chatty.codes, 0);
}

// Members are initialised in the order written, and each builds on those above it: the public key
// on the machine key, the ticket on the public key, the badge on ticket and key. Reordering them
// would read members not yet constructed.
struct TicketWorld {
  crypto::PrivateKey machine = durer_session::fixed_key("machine");
  Bytes machine_pub = crypto::public_bytes(machine);
  Bytes ticket = pairing::Ticket{Bytes(8, 1), credential::kid_of(machine_pub), NOW, NOW + 86400, 1, 0}.encode();
  Bytes k_ticket = Bytes(16, 0x4B);
  TicketBadge badge{ticket, k_ticket};
  wire::Fields msg1_extra;
  Bytes propose_answer = {0x4D, 0x00};
  std::vector<Bytes> sent;

  BadgeTransport transport() {
    return [this](const Bytes& frame) -> std::optional<Bytes> {
      sent.push_back(frame);
      // The opening request is matched whole, before the type byte is looked at; what is left
      // after the second message must be a sealed proposal.
      if (frame == durer_pairing::session_request()) return badge.msg1(msg1_extra);
      if (frame[1] == m::SESSION_MSG2) return badge.msg3(frame);
      badge.session->open(frame);
      return badge.session->seal(propose_answer, session::CH_MGMT);
    };
  }
  PairedPlugin plugin(TimeSource ts = {}) {
    PairedOptions o;
    o.clock = [] { return NOW; };
    o.time_source = std::move(ts);
    return PairedPlugin(machine, machine_pub, ticket, k_ticket, std::move(o));
  }
};

TEST(PairedPlugin, ConstructorTakesTheSignerFirst) {
  TicketWorld w;
  PairedPlugin p = w.plugin();
  EXPECT_TRUE(PairedPlugin::paired);
  EXPECT_EQ(p.machine_pub(), w.machine_pub);
  EXPECT_EQ(p.ticket(), w.ticket);
  // Comparing signatures works only because ecdsa_sign returns the same bytes for the same key and
  // message.
  EXPECT_EQ(p.signer().sign(Bytes{1}), crypto::ecdsa_sign(w.machine, Bytes{1}));
  p.open_session(w.transport());  // the badge checks the MAC under k_ticket
  EXPECT_EQ(w.badge.msg2_inner.at(m::S_SUBJECT), w.machine_pub);
}

TEST(PairedPlugin, OpenSessionWithAndWithoutSignedTime) {
  {
    TicketWorld w;
    w.msg1_extra = {{m::S_CLOCK_STATE, Bytes{1}}, {m::S_TIME_NONCE, Bytes(16, 3)}};
    // The plug-in is a temporary that is gone after this statement, so the checks below also use a
    // session that has outlived it.
    auto s = w.plugin([](const Bytes&) { return std::optional<Bytes>(Bytes{9}); }).open_session(w.transport());
    // The session request and the second handshake message; a proposal would be a third frame.
    EXPECT_EQ(w.sent.size(), 2u);
    EXPECT_TRUE(s->brought_time);
    EXPECT_EQ(s->time_proposal, std::nullopt);
    EXPECT_EQ(*s->session_id, w.badge.session_id);
  }
  {
    TicketWorld w;
    auto s = w.plugin().open_session(w.transport());
    EXPECT_EQ(w.sent.size(), 3u);
    EXPECT_EQ(s->time_proposal, 0);
  }
  {
    TicketWorld w;
    // One byte too long for a proposal answer: the proposal counts as failed, yet the session is
    // still returned.
    w.propose_answer = {0x4D, 1, 2};
    auto s = w.plugin().open_session(w.transport());
    EXPECT_EQ(s->time_proposal, std::nullopt);
  }
  TicketWorld w;
  PairedPlugin p = w.plugin();
  // Silence becomes an empty first message, which the session rejects before anything else is
  // sent.
  EXPECT_EQ(raised([&] { p.open_session([](const Bytes&) { return std::optional<Bytes>{}; }); }),
            Raised("WireFormatError", "frame too short"));
}

TEST(PairedPlugin, PinAndHandoff) {
  TicketWorld w;
  PairedPlugin p = w.plugin();
  auto s = p.open_session(w.transport());
  int installs = 0;
  auto install = [&](const Bytes&) {
    ++installs;
    return true;
  };
  const Bytes route(6, 1);
  EXPECT_EQ(raised([&] { p.handoff_relay(*s, install, route); }), Raised("StateError", "no bridge pinned for this machine"));
  // The missing pin is noticed before the session gives anything up, so the relay channel is still
  // there for another try.
  EXPECT_TRUE(s->session->has_channel(session::CH_RELAY));
  p.pin_bridge(Bytes(33, 2));  // stored unparsed
  EXPECT_EQ(p.pinned_bridge(), Bytes(33, 2));
  EXPECT_EQ(raised([&] { p.handoff_relay(*s, install, route); }).first, "WireFormatError");
  EXPECT_FALSE(s->session->has_channel(session::CH_RELAY));  // given up before the wrap failed
  const auto bridge = durer_session::fixed_key("bridge");
  p.pin_bridge(crypto::public_bytes(bridge));
  // The first session lost its relay channel in the failed hand-off, so a new one is needed. A
  // second world has the same fixed keys and ticket, which lets the same plug-in open a session
  // with its badge.
  TicketWorld w2;
  auto s2 = p.open_session(w2.transport());
  p.handoff_relay(*s2, install, route);
  // Three hand-offs were tried, but the two that failed never reached the installer.
  EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace talvenor::badgelink::paired_plugin
