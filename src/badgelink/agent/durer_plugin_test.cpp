/*
 * Drives DurerPlugin against a scripted badge under a settable clock, and checks results, exact
 * errors and what went over the wire. A fixture builds key store, organisation, plug-in and badge;
 * its session() installs the credential and runs the handshake, after which a test sets
 * badge.reply to shape the management answers. Failures are turned into pairs of class name and
 * message, so tables can list them next to the input that causes them. The clock tests add a
 * provider that records its calls, and the last test opens sessions while a second thread replaces
 * the plug-in's fields.
 */
#include "badgelink/agent/durer_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/status.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::durer_plugin {
namespace {

namespace m = messages;
using badge_clock::ClockOutcome;
using credential::CredType;
using durer_session::fixed_key;
using durer_session::ScriptedBadge;
using durer_session::TestOrg;
using testing::Raised;

// Start value of the fixture's clock. Windows in the tables are written relative to it, so the
// boundary cases are exact to the second.
constexpr std::uint64_t NOW = 1'700'000'000;

// The class names of this module first, then the badge link tree.
template <class F>
Raised raised(F&& f) {
  // Handlers are tried in order and the first match wins, so a BadgeRetired, which is also a
  // CredentialError, must be met before the BadgeLinkError clause. A class that is not listed
  // escapes and fails the calling test.
  try {
    f();
  } catch (const SignedCommandRequired& e) {
    return {"SignedCommandRequired", e.what()};
  } catch (const CommandRefused& e) {
    return {"CommandRefused", e.what()};
  } catch (const BadgeRetired& e) {
    return {"BadgeRetired", e.what()};
  } catch (const BadgeLinkError& e) {
    return {testing::badgelink_class(e), e.what()};
  } catch (const durer_relay::AssertionError& e) {
    return {"AssertionError", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  } catch (const std::out_of_range& e) {
    return {"out_of_range", e.what()};
  }
  // Stands for a normal return, so a table row can expect success in the same form as an error.
  return {"none", ""};
}

// Members are initialised in the order written, and that order matters: the plug-in needs the key
// store and clock, the agent credential needs the plug-in's public key, and the badge needs the
// organisation.
struct Fixture {
  std::shared_ptr<InMemoryKeyStore> ks = std::make_shared<InMemoryKeyStore>();
  // Atomic because the plug-in's clock callback reads it from whichever thread calls the plug-in,
  // and the last test uses two.
  std::atomic<std::uint64_t> now{NOW};
  TestOrg org;
  std::shared_ptr<DurerPlugin> plugin = make();
  Bytes agent_cred = org.issue(CredType::DURER, plugin->public_key());
  ScriptedBadge badge{org};

  // Each call gives another plug-in over the same key store. The clock callback captures this
  // fixture, so such a plug-in must not read its clock after the fixture is gone.
  std::shared_ptr<DurerPlugin> make(std::optional<std::string> handshake = std::nullopt) {
    PluginOptions o;
    o.clock = [this] { return now.load(); };
    o.handshake = "custom";
    if (handshake) o.handshake = handshake;
    return DurerPlugin::create(ks, o);
  }
  // Kept apart from construction so that tests can also look at a plug-in that has no credential
  // yet.
  void ready() { plugin->install_credential(agent_cred, org.anchor_pub); }
  std::unique_ptr<DurerSession> session() {
    ready();
    return plugin->open_session(badge.transport());
  }
};

// --- identity, credential, bridge ---

TEST(DurerPlugin, AgentKeyIsMadeOnceAndReadFromTheStore) {
  Fixture f;
  EXPECT_TRUE(f.ks->exists("durer_key"));
  const Bytes first = f.plugin->public_key();
  // The second plug-in shares the store and the default handle, so it finds the key that the first
  // one made.
  EXPECT_EQ(f.make()->public_key(), first);  // no second key generated
  f.ks->remove("durer_key");
  f.ks->generate("durer_key");
  EXPECT_NE(f.plugin->public_key(), first);  // asked of the store on every read
  PluginOptions other;
  // Another handle names another key in the same store, so the two public keys must differ.
  other.handle = "second";
  EXPECT_NE(DurerPlugin::create(f.ks, other)->public_key(), f.plugin->public_key());
}

// Several rows break more than one rule at once, and the error that comes out shows which check
// runs first.
TEST(DurerPlugin, InstallCredentialChecksInOrderAndKeepsTheOldOneOnFailure) {
  Fixture f;
  TestOrg other;
  // Replacing the anchor pair turns this into a foreign issuer, since credentials it issues are
  // then signed with another key.
  other.anchor = fixed_key("other org");
  other.anchor_pub = crypto::public_bytes(other.anchor);
  const Bytes mine = f.plugin->public_key();
  const Bytes stranger = crypto::public_bytes(fixed_key("another machine"));
  Bytes bad_sig = f.org.issue(CredType::DURER, mine);
  // One flipped bit in the last byte leaves the credential decodable but makes its signature check
  // fail.
  bad_sig[bad_sig.size() - 1] ^= 1;
  // Both ends of the validity window are covered. A credential with not_after equal to NOW is
  // already expired at NOW, and one that starts at NOW + 1 is not yet valid.
  const std::pair<Bytes, Raised> rows[] = {
      {Bytes{1, 2, 3}, {"WireFormatError", ""}},
      // Signed by a foreign issuer and for this key, but the type is wrong: type first.
      {other.issue(CredType::BRIDGE, mine), {"CredentialError", "not a DURER credential"}},
      // Foreign issuer and another subject: the subject before the signature.
      {other.issue(CredType::DURER, stranger), {"CredentialError", "credential subject is not this machine's key"}},
      {other.issue(CredType::DURER, mine), {"CredentialError", "issuer kid does not match issuer key"}},
      {bad_sig, {"CryptoError", "ECDSA verification failed"}},
      {f.org.issue(CredType::DURER, mine, 0, NOW), {"CredentialExpired", "credential expired"}},
      {f.org.issue(CredType::DURER, mine, NOW + 1, NOW + 10), {"CredentialExpired", "credential not yet valid"}},
  };
  // A good credential goes in first, so each refused row has something that it must leave
  // untouched.
  f.ready();
  for (const auto& [cred, want] : rows) {
    auto got = raised([&] { f.plugin->install_credential(cred, f.org.anchor_pub); });
    EXPECT_EQ(got.first, want.first);
    // An empty expected message means that only the class is compared.
    if (!want.second.empty()) {
      EXPECT_EQ(got.second, want.second);
    }
    EXPECT_EQ(f.plugin->credential(), f.agent_cred);
    EXPECT_EQ(f.plugin->anchor(), f.org.anchor_pub);
  }
  // Judged at the plug-in's clock: the credential starting next second is fine then.
  f.now = NOW + 1;
  const Bytes later = f.org.issue(CredType::DURER, mine, NOW + 1, NOW + 10);
  f.plugin->install_credential(later, f.org.anchor_pub);
  EXPECT_EQ(f.plugin->credential(), later);
}

TEST(DurerPlugin, PinBridge) {
  Fixture f;
  const Bytes bridge = crypto::public_bytes(fixed_key("bridge"));
  const Bytes bridge_cred = f.org.issue(CredType::BRIDGE, bridge);
  // Thirty-three bytes with a leading 2 have the shape of a compressed point. The pin takes only
  // the 65-byte uncompressed form, so the length alone refuses it.
  Bytes compressed(bridge.begin(), bridge.begin() + 33);
  compressed[0] = 2;
  struct Row {
    Bytes key;
    std::optional<Bytes> cred, anchor;
    Raised want;
  };
  // The credential is judged only when an anchor comes with it. With an anchor, the credential
  // must be present, have the BRIDGE type, name this very key and be valid at the plug-in's clock.
  const Row rows[] = {
      {bridge, Bytes{1, 2, 3}, std::nullopt, {"none", ""}},  // without an anchor the credential is not read
      {bridge, bridge_cred, f.org.anchor_pub, {"none", ""}},
      {compressed, std::nullopt, std::nullopt,
       {"WireFormatError", "expected 65-byte uncompressed P-256 point, got 33"}},
      {bridge, std::nullopt, f.org.anchor_pub, {"CredentialError", "bridge device credential required"}},
      {bridge, f.org.issue(CredType::DURER, bridge), f.org.anchor_pub,
       {"CredentialError", "not this bridge's device credential"}},
      {bridge, f.org.issue(CredType::BRIDGE, f.plugin->public_key()), f.org.anchor_pub,
       {"CredentialError", "not this bridge's device credential"}},
      {bridge, f.org.issue(CredType::BRIDGE, bridge, 0, NOW), f.org.anchor_pub,
       {"CredentialExpired", "credential expired"}},
  };
  const Bytes earlier = crypto::public_bytes(fixed_key("earlier bridge"));
  for (const auto& row : rows) {
    // Pinning the earlier bridge anew for each row shows afterwards whether the row's key replaced
    // it or a refusal left it in place.
    f.plugin->pin_bridge(earlier);
    EXPECT_EQ(raised([&] { f.plugin->pin_bridge(row.key, row.cred, row.anchor); }), row.want);
    EXPECT_EQ(f.plugin->pinned_bridge(), row.want.first == "none" ? row.key : earlier);
  }
}

TEST(DurerPlugin, ErrorClassesCarryTheirCodes) {
  const CommandRefused refused(0x6a80);
  EXPECT_EQ(refused.sw(), 0x6A80);
  EXPECT_EQ(refused.code(), 0x6A80);
  EXPECT_STREQ(refused.what(), "badge refused the signed command (SW 0x6A80)");
  // A small status word keeps its value in code() and is padded to four digits only in the text.
  EXPECT_EQ(CommandRefused(0x1).code(), 0x0001);
  EXPECT_STREQ(CommandRefused(0x1).what(), "badge refused the signed command (SW 0x0001)");
  EXPECT_EQ(SignedCommandRequired().code(), 0x6985);
  const BadgeRetired retired;
  EXPECT_EQ(retired.code(), 0x6985);
  // A caller that already handles CredentialError therefore catches a retired badge as well.
  EXPECT_NE(dynamic_cast<const CredentialError*>(&retired), nullptr);
}

// --- clock provision and correction ---

struct ClockFixture : Fixture {
  // The nonce of each provider call in order. An empty entry is an unbound refresh and a 16-byte
  // entry a challenged request.
  std::vector<Bytes> provider_calls;
  // A test sets this before it relies on an envelope. Calling it while unset throws
  // std::bad_function_call, so a session opened before then gets none from the provider.
  std::function<Bytes(const Bytes&)> answer;
  ClockFixture() {
    ready();
    // The nonce is recorded before answer runs, so calls that end in an exception are counted too.
    plugin->set_clock_provider([this](const Bytes& nonce) {
      provider_calls.push_back(nonce);
      return answer(nonce);
    });
  }
};

TEST(DurerPluginClock, InstallClockNeedsAnchorAndVerifies) {
  Fixture f;
  const Bytes env = f.org.clock_envelope(NOW, NOW + 100);
  // Without an anchor there is no key to check the envelope against, so installing one is refused
  // before a credential is in place.
  EXPECT_EQ(raised([&] { f.plugin->install_clock(env); }),
            Raised("StateError", "install the agent credential before a clock envelope"));
  f.ready();
  TestOrg other;
  other.anchor = fixed_key("other org");
  other.anchor_pub = crypto::public_bytes(other.anchor);
  EXPECT_EQ(raised([&] { f.plugin->install_clock(other.clock_envelope(NOW, NOW + 100)); }),
            Raised("CredentialError", "clock envelope from another issuer"));
  // The refused envelope must not have reached the cache.
  EXPECT_EQ(f.plugin->cached_clock(), std::nullopt);
  const Bytes expired = f.org.clock_envelope(NOW - 100, NOW - 1);
  f.plugin->install_clock(expired);  // the window plays no part here
  EXPECT_EQ(f.plugin->cached_clock(), expired);
}

// Each row walks the order of sources: a challenged request if flags, a 16-byte nonce and a
// provider are there, then an unexpired cached envelope, then a refresh with an empty nonce, and
// at last nothing.
TEST(DurerPluginClock, ClockForPaths) {
  const Bytes nonce16(16, 5);
  struct Row {
    const char* name;
    int flags;
    Bytes nonce;
    std::optional<std::uint64_t> cached_not_after;  // none: nothing cached
    bool provider;
    const char* challenged;  // "ok", "empty" or "fail"
    const char* refresh;     // "ok", "foreign" or "fail"
    const char* want;        // "challenged", "cached", "fresh", "empty", "none"
    // Nonces the provider must have seen, in order. This tells apart paths that return the same
    // envelope, such as a cache hit with and without a failed challenge before it.
    std::vector<Bytes> calls;
  };
  // The last row takes the longest path. Flags 4 and a 16-byte nonce call the provider, which
  // throws; the cached envelope ends at NOW and so counts as expired; the provider is then called
  // with an empty nonce and its envelope is returned. The calls are therefore nonce16 and an empty
  // one.
  const Row rows[] = {
      {"flags 0 ignores the nonce", 0, nonce16, NOW + 10, true, "ok", "ok", "cached", {}},
      {"flags and nonce: challenged", 8, nonce16, NOW + 10, true, "ok", "ok", "challenged", {nonce16}},
      {"15-byte nonce: cache", 1, Bytes(15, 5), NOW + 10, true, "ok", "ok", "cached", {}},
      {"empty nonce: cache", 1, {}, NOW + 10, true, "ok", "ok", "cached", {}},
      {"challenged fails: cache", 2, nonce16, NOW + 10, true, "fail", "ok", "cached", {nonce16}},
      {"challenged empty is final", 2, nonce16, NOW + 10, true, "empty", "ok", "empty", {nonce16}},
      {"expiry at now counts as expired", 0, {}, NOW, true, "ok", "ok", "fresh", {Bytes{}}},
      {"nothing cached: refresh", 0, {}, std::nullopt, true, "ok", "ok", "fresh", {Bytes{}}},
      {"expired, no provider", 0, {}, NOW - 5, false, "ok", "ok", "none", {}},
      {"expired, foreign refresh", 0, {}, NOW - 5, true, "ok", "foreign", "none", {Bytes{}}},
      {"expired, refresh fails", 0, {}, NOW - 5, true, "ok", "fail", "none", {Bytes{}}},
      {"challenged fails, then refresh", 4, nonce16, NOW, true, "fail", "ok", "fresh", {nonce16, Bytes{}}},
  };
  TestOrg other;
  other.anchor = fixed_key("other org");
  other.anchor_pub = crypto::public_bytes(other.anchor);
  for (const auto& row : rows) {
    // A new fixture for each row, because a cached envelope or a recorded call would otherwise
    // carry over into the next one.
    ClockFixture f;
    const Bytes challenged = f.org.clock_envelope(NOW, NOW + 60, nonce16);
    const Bytes fresh = f.org.clock_envelope(NOW, NOW + 3600);
    std::optional<Bytes> cached;
    if (row.cached_not_after) {
      cached = f.org.clock_envelope(NOW - 100, *row.cached_not_after);
      f.plugin->install_clock(*cached);
    }
    // One callback plays both parts: an empty nonce picks the refresh behaviour and any other the
    // challenged one.
    f.answer = [&](const Bytes& n) -> Bytes {
      const std::string what = n.empty() ? row.refresh : row.challenged;
      if (what == "fail") throw std::runtime_error("console unreachable");
      if (what == "empty") return {};
      if (what == "foreign") return other.clock_envelope(NOW, NOW + 3600);
      return n.empty() ? fresh : challenged;
    };
    // Setting an empty provider removes the one that the fixture's constructor installed.
    if (!row.provider) f.plugin->set_clock_provider(nullptr);
    const std::optional<Bytes> got = f.plugin->_clock_for(row.nonce, row.flags);
    const std::string want = row.want;
    if (want == "challenged") {
      EXPECT_EQ(got, challenged) << row.name;
    }
    if (want == "cached") {
      EXPECT_EQ(got, cached) << row.name;
    }
    if (want == "fresh") {
      EXPECT_EQ(got, fresh) << row.name;
    }
    if (want == "empty") {
      // An empty envelope from the provider comes back as a present but empty value, which differs
      // from nullopt and does not fall through to the cache.
      EXPECT_EQ(got, Bytes{}) << row.name;
    }
    if (want == "none") {
      EXPECT_EQ(got, std::nullopt) << row.name;
      EXPECT_EQ(f.plugin->cached_clock(), cached) << row.name;  // the expired entry stays
    }
    if (want == "fresh") {
      // A refresh also replaces the cached entry, so the next call can be served without the
      // provider.
      EXPECT_EQ(f.plugin->cached_clock(), fresh) << row.name;
    }
    EXPECT_EQ(f.provider_calls, row.calls) << row.name;
  }
}

TEST(DurerPluginClock, CachedEnvelopeServesManySessionsWithoutProviderCalls) {
  ClockFixture f;
  f.answer = [&](const Bytes&) { return f.org.clock_envelope(NOW, NOW + 3600); };
  EXPECT_TRUE(f.plugin->_clock_for({}, 0).has_value());
  // With flags 0 the 16-byte nonce is ignored, so all fifty calls are served from the envelope
  // fetched once above.
  for (int i = 0; i < 50; ++i) f.plugin->_clock_for(Bytes(16, 1), 0);
  EXPECT_EQ(f.provider_calls.size(), 1u);
  // The clock is set exactly to not_after, the first second at which the cached envelope no longer
  // counts.
  f.now = NOW + 3600;  // expired: one more refresh
  f.plugin->_clock_for({}, 0);
  EXPECT_EQ(f.provider_calls.size(), 2u);
}

// Correction takes two management exchanges with the provider between them: the badge hands out a
// nonce, the provider binds an envelope to it, and the badge answers that envelope with an outcome
// byte.
TEST(DurerPluginClock, CorrectClock) {
  const Bytes nonce(16, 0x42);
  // The first reply byte is the outcome: 1 is ADVANCED and 6 is WRONG_NONCE, with the extra 0xFF
  // ignored. An unknown 7 and an empty reply both throw out_of_range.
  for (const auto& [reply, want] : std::vector<std::pair<Bytes, Raised>>{
           {Bytes{1}, {"none", ""}}, {Bytes{6, 0xFF}, {"none", ""}}, {Bytes{7}, {"out_of_range", ""}},
           {Bytes{}, {"out_of_range", ""}}}) {
    ClockFixture f;
    auto sess = f.session();
    f.provider_calls.clear();  // the handshake's own refresh
    Bytes sent_env;
    f.answer = [&](const Bytes& n) { return f.org.clock_envelope(NOW, NOW + 60, n); };
    f.badge.reply = [&](std::int64_t kind, const Bytes& body) -> Bytes {
      // The reply kind must match the request's, so the nonce travels in a record of kind 0x45 and
      // the outcome below in one of kind 0x46.
      if (kind == m::MGMT_CLOCK_CHALLENGE) return records::encode(0x45, nonce);
      sent_env = body;
      return records::encode(0x46, reply);
    };
    std::optional<ClockOutcome> got;
    const auto r = raised([&] { got = f.plugin->correct_clock(*sess, f.badge.transport()); });
    EXPECT_EQ(r.first, want.first);
    if (want.first == "none") {
      EXPECT_EQ(got, reply[0] == 1 ? ClockOutcome::ADVANCED : ClockOutcome::WRONG_NONCE);
    }
    EXPECT_EQ(f.provider_calls, std::vector<Bytes>{nonce});
    // The badge got the envelope made for its own nonce, also in the rows where its reply could
    // not be read.
    EXPECT_EQ(clock::ClockEnvelope::decode(sent_env).nonce(), nonce);
    EXPECT_EQ(f.plugin->cached_clock(), std::nullopt);  // neither verified nor cached
  }
}

TEST(DurerPluginClock, CorrectClockRefusals) {
  ClockFixture f;
  auto sess = f.session();
  f.badge.sent.clear();
  // A provider failure after the challenge: no set-clock request follows.
  f.answer = [](const Bytes&) -> Bytes { throw StateError("no envelope"); };
  // Echoing the request's kind with sixteen bytes makes the challenge succeed, so the provider is
  // the first thing to fail.
  f.badge.reply = [](std::int64_t kind, const Bytes&) { return records::encode(kind, Bytes(16, 1)); };
  EXPECT_EQ(raised([&] { f.plugin->correct_clock(*sess, f.badge.transport()); }), Raised("StateError", "no envelope"));
  // One frame is the challenge alone. The provider's exception left correct_clock before the
  // second request was built.
  EXPECT_EQ(f.badge.sent.size(), 1u);
  // A refused challenge: the provider is not called.
  f.provider_calls.clear();
  f.badge.reply = [](std::int64_t, const Bytes&) { return records::error(0x7E, 0x6A80); };
  EXPECT_EQ(raised([&] { f.plugin->correct_clock(*sess, f.badge.transport()); }).first, "BadgeLinkError");
  EXPECT_TRUE(f.provider_calls.empty());
  // Without a provider nothing is sent.
  f.plugin->set_clock_provider(nullptr);
  // Callers can ask this first instead of running into the StateError below.
  EXPECT_FALSE(f.plugin->can_correct_clock());
  f.badge.sent.clear();
  EXPECT_EQ(raised([&] { f.plugin->correct_clock(*sess, f.badge.transport()); }),
            Raised("StateError", "correcting a clock needs QDM (no clock provider)"));
  EXPECT_TRUE(f.badge.sent.empty());
}

// --- sessions and relay hand-off ---

TEST(DurerPluginSession, OpenSessionRunsTheHandshake) {
  Fixture f;
  int calls = 0;
  // Counts the calls and hands each on to the fixture's badge, which keeps the handshake state
  // between them.
  auto counting = [&](const Bytes& b) {
    ++calls;
    return f.badge.transport()(b);
  };
  EXPECT_EQ(raised([&] { f.plugin->open_session(counting); }),
            Raised("StateError", "durer has no credential; call install_credential first"));
  // The credential is checked before the transport is first used, so the badge hears nothing.
  EXPECT_EQ(calls, 0);
  f.ready();
  const Bytes env = f.org.clock_envelope(NOW, NOW + 60);
  f.plugin->install_clock(env);
  auto sess = f.plugin->open_session(counting);
  // The first call fetches msg1 and the second carries msg2 and returns msg3. Here msg4 is empty,
  // so there is no third call.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(f.badge.sent[0].empty());
  ASSERT_TRUE(sess->session && sess->session_id);
  EXPECT_EQ(*sess->session_id, f.badge.session_id);
  EXPECT_EQ(f.badge.msg2_inner.at(m::S_CLOCK), env);  // the plug-in's clock source served the session
  EXPECT_EQ(f.badge.msg2_inner.at(m::S_CRED), f.agent_cred);
}

TEST(DurerPluginSession, SessionKeepsThePluginAliveThroughItsClockSource) {
  Fixture f;
  f.ready();
  // A weak pointer watches the plug-in without keeping it alive, so the session's clock source is
  // the only owner left once the fixture lets go.
  std::weak_ptr<DurerPlugin> weak = f.plugin;
  ScriptedBadge b(f.org);
  auto transport = b.transport();
  auto sess = f.plugin->open_session(transport);
  // From here the shared pointer captured in the session's clock_source is what keeps the plug-in
  // in existence.
  f.plugin.reset();
  EXPECT_FALSE(weak.expired());
  sess->handle_msg1(b.msg1({{m::S_CLOCK_STATE, Bytes{1}}}));  // calls back into the plug-in
  sess.reset();
  // Destroying the session frees the captured pointer and the plug-in with it, so the two do not
  // hold each other in a cycle.
  EXPECT_TRUE(weak.expired());
}

TEST(DurerPluginSession, MissingRepliesAndWrongHandshakeNames) {
  Fixture f;
  f.ready();
  // open_session turns the missing msg1 into empty bytes, which the session refuses as a frame
  // that is too short.
  EXPECT_EQ(raised([&] { f.plugin->open_session([](const Bytes&) { return std::optional<Bytes>{}; }); }),
            Raised("WireFormatError", "frame too short"));
  // Names are matched by case: "EDHOC" is unknown, while "edhoc" below is known but cannot be used
  // here.
  auto bad = f.make("EDHOC");
  bad->install_credential(f.agent_cred, f.org.anchor_pub);
  int calls = 0;
  auto never = [&](const Bytes&) -> std::optional<Bytes> {
    ++calls;
    return std::nullopt;
  };
  EXPECT_EQ(raised([&] { bad->open_session(never); }), Raised("invalid_argument", "unknown handshake 'EDHOC'"));
  auto edhoc = f.make("edhoc");
  edhoc->install_credential(f.agent_cred, f.org.anchor_pub);
  EXPECT_THROW(edhoc->open_session(never), durer_session::HandshakeUnavailable);
  // Both names fail while the session object is being made, before the badge is asked for msg1.
  EXPECT_EQ(calls, 0);
}

TEST(DurerPluginSession, RetiredOwnersAreRefusedAfterTheHandshake) {
  Fixture f;
  f.ready();
  const Bytes kid = credential::kid_of(crypto::public_bytes(f.badge.owner));
  // The kid is listed twice and an unrelated one once, so three entries make a set of two.
  f.plugin->set_retired_owners({Bytes(8, 0), kid, kid});
  EXPECT_EQ(f.plugin->retired_owners().size(), 2u);
  EXPECT_EQ(raised([&] { f.plugin->open_session(f.badge.transport()); }),
            Raised("BadgeRetired", "the organisation retired this badge"));
  // The two frames are the empty request and msg2. Only msg3 brings the owner's credential, so the
  // refusal cannot come any earlier.
  EXPECT_EQ(f.badge.sent.size(), 2u);  // the handshake ran to its end
  f.plugin->set_retired_owners({});
  // A new scripted badge runs the second handshake, and with the retired set emptied the same
  // owner is accepted.
  ScriptedBadge again(f.org);
  EXPECT_TRUE(f.plugin->open_session(again.transport())->session);
}

TEST(DurerPluginSession, HandoffRelay) {
  Fixture f;
  auto sess = f.session();
  const auto bridge_key = fixed_key("bridge");
  const Bytes route{1, 2, 3, 4, 5, 6};
  std::vector<Bytes> frames;
  bool confirm = true;
  // Plays the bridge: it keeps the wrapped frame and reports whether the key was confirmed with
  // the badge.
  auto install = [&](const Bytes& frame) {
    frames.push_back(frame);
    return confirm;
  };
  EXPECT_EQ(raised([&] { f.plugin->handoff_relay(*sess, install, route); }),
            Raised("StateError", "no bridge pinned for this machine"));
  f.plugin->pin_bridge(crypto::public_bytes(bridge_key));
  // This session object never ran a handshake, so it has neither channel keys nor a session id.
  DurerSession bare(f.agent_cred, fixed_key("x"), f.org.anchor_pub);
  EXPECT_EQ(raised([&] { f.plugin->handoff_relay(bare, install, route); }),
            Raised("StateError", "no established session to hand off"));
  // Both refusals come before the relay channel is exported, so no frame was built and the channel
  // can still be used.
  EXPECT_TRUE(frames.empty());
  // The relay channel still belongs to the session after the refusals above.
  const Bytes relayed = sess->session->seal(wire::bytes_of("r"), session::CH_RELAY);
  f.plugin->handoff_relay(*sess, install, route);
  ASSERT_EQ(frames.size(), 1u);
  // Unwrapping takes the bridge's private key, reached through the ECDH callback, which shows that
  // the frame was made for the pinned bridge.
  const auto ki = key_install::unwrap(
      frames[0], [&](ByteView eph) { const auto z = crypto::ecdh(bridge_key, eph); return Bytes(z.begin(), z.end()); },
      crypto::public_bytes(bridge_key));
  EXPECT_EQ(ki.session_id, *sess->session_id);
  EXPECT_EQ(ki.route, route);
  // One relay record was sealed before the hand-off, so the bridge must go on at sequence 1 and
  // not use 0 again.
  EXPECT_EQ(ki.material.send_seq, 1);
  // The badge can still open the record sealed before the hand-off, since open throws if it
  // cannot.
  f.badge.session->open(relayed);
  EXPECT_EQ(raised([&] { f.plugin->handoff_relay(*sess, install, route); }),
            Raised("StateError", "relay channel already handed off"));
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_NO_THROW(sess->session->seal(Bytes{1}, session::CH_MGMT));  // management stays

  // A short route fails after the relay channel was given up; a false install once.
  ScriptedBadge b2(f.org);
  auto s2 = f.plugin->open_session(b2.transport());
  EXPECT_EQ(raised([&] { f.plugin->handoff_relay(*s2, install, Bytes(5, 1)); }),
            Raised("WireFormatError", "route must be a 6-byte MAC"));
  EXPECT_EQ(raised([&] { f.plugin->handoff_relay(*s2, install, route); }),
            Raised("StateError", "relay channel already handed off"));
  ScriptedBadge b3(f.org);
  auto s3 = f.plugin->open_session(b3.transport());
  // The bridge receives the frame and then reports failure, so the frame is counted although the
  // hand-off throws.
  confirm = false;
  frames.clear();
  EXPECT_EQ(raised([&] { f.plugin->handoff_relay(*s3, install, route); }),
            Raised("StateError", "bridge could not confirm the relay key with the badge"));
  EXPECT_EQ(frames.size(), 1u);
}

// --- management operations ---

TEST(DurerPluginMgmt, ReplyRows) {
  struct Row {
    Bytes reply;  // the record the badge answers get_status (0x41) with
    Raised want;
  };
  // A status word must be exactly two bytes. The error body 69 82 00 is refused as malformed and
  // not cut down to 0x6982, which would have looked like a missing scope.
  const Row rows[] = {
      {records::error(0x7E, 0x6982),
       {"ScopeDenied", "this machine's credential lacks the scope for this operation"}},
      {records::error(0x7E, 0x6985), {"SignedCommandRequired", "this operation needs a signed organisation command"}},
      {records::error(0x7E, 0x6A80), {"BadgeLinkError", "badge refused the request (SW 0x6A80)"}},
      {records::error(0x7E, 0x0001), {"BadgeLinkError", "badge refused the request (SW 0x0001)"}},
      {Bytes{0x7E, 0x69, 0x82, 0x00}, {"WireFormatError", "status word must be 2 bytes"}},
      {Bytes{0x7E, 0x69}, {"WireFormatError", "status word must be 2 bytes"}},
      {Bytes{0x7E}, {"WireFormatError", "status word must be 2 bytes"}},
      {Bytes{0x4B, 1, 2}, {"StateError", "reply kind 0x4b does not match request 0x41"}},
      {Bytes{}, {"WireFormatError", "empty record"}},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto sess = f.session();
    f.badge.reply = [&](std::int64_t, const Bytes&) { return row.reply; };
    EXPECT_EQ(raised([&] { f.plugin->get_status(*sess, f.badge.transport()); }), row.want);
    // A status request is the single kind byte 0x41, and no row leads to a second attempt.
    EXPECT_EQ(f.badge.requests, std::vector<Bytes>{Bytes{0x41}});
  }
}

TEST(DurerPluginMgmt, ExchangeFailures) {
  Fixture f;
  auto sess = f.session();
  // No reply at all.
  EXPECT_EQ(raised([&] { f.plugin->ext_apdu(*sess, [](const Bytes&) { return std::optional<Bytes>{}; }, Bytes{1}); }),
            Raised("StateError", "badge sent no reply"));
  // A replayed reply frame.
  f.badge.reply = [](std::int64_t kind, const Bytes& body) { return records::encode(kind, body); };
  // Holds the latest sealed reply, so that the same frame can be delivered a second time below.
  Bytes last;
  // It dereferences the reply without a test, which holds as long as the scripted badge answers
  // each request.
  auto recording = [&](const Bytes& b) {
    auto r = f.badge.transport()(b);
    last = *r;
    return r;
  };
  EXPECT_EQ(f.plugin->ext_apdu(*sess, recording, Bytes{0x00, 0xA4}), (Bytes{0x00, 0xA4}));
  // The request is new but the reply is the old frame, which the session has opened once already
  // and so rejects.
  EXPECT_EQ(raised([&] { f.plugin->ext_apdu(*sess, [&](const Bytes&) { return std::optional<Bytes>(last); }, Bytes{}); })
                .first,
            "ReplayError");
  // A session that was never established: nothing sent.
  DurerSession bare(f.agent_cred, fixed_key("x"), f.org.anchor_pub);
  f.badge.sent.clear();
  // Each operation must find the missing session before it seals or sends anything.
  // membership_needs_renewal looks at peer_cred instead, which is unset here too, and gives the
  // same message.
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { f.plugin->get_status(bare, f.badge.transport()); },
           [&] { f.plugin->command_challenge(bare, f.badge.transport()); },
           [&] { f.plugin->run_command(bare, f.badge.transport(), Bytes{}); },
           [&] { f.plugin->membership_needs_renewal(bare); }}) {
    EXPECT_EQ(raised(op), Raised("StateError", "no established session"));
  }
  EXPECT_TRUE(f.badge.sent.empty());
}

TEST(DurerPluginMgmt, VendorChallengeAndStatus) {
  Fixture f;
  auto sess = f.session();
  Bytes answer;
  // The lambda reads answer by reference, so assigning to it changes what the badge sends next,
  // always under the kind that was asked for.
  f.badge.reply = [&](std::int64_t kind, const Bytes&) { return records::encode(kind, answer); };
  answer = {0x00};
  EXPECT_EQ(f.plugin->vendor(*sess, f.badge.transport(), 0x10), std::make_pair(0, Bytes{}));
  EXPECT_EQ(f.badge.requests.back(), (Bytes{0x43, 0x10}));
  answer = {0x2A, 7, 8};
  // 0xFF is the highest command byte and still goes through, while 256 further down is refused.
  EXPECT_EQ(f.plugin->vendor(*sess, f.badge.transport(), 0xFF, Bytes{9}), std::make_pair(0x2A, Bytes{7, 8}));
  answer = {};
  EXPECT_EQ(raised([&] { f.plugin->vendor(*sess, f.badge.transport(), 1); }),
            Raised("WireFormatError", "CTAP record without a command byte"));
  const std::size_t before = f.badge.sent.size();
  EXPECT_EQ(raised([&] { f.plugin->vendor(*sess, f.badge.transport(), 256); }).first, "invalid_argument");
  // The range check comes before the exchange, so nothing was sent for command 256.
  EXPECT_EQ(f.badge.sent.size(), before);
  // One byte less, the right length, one byte more and an empty nonce: only 16 passes.
  for (const std::size_t n : {15u, 16u, 17u, 0u}) {
    answer = Bytes(n, 0x33);
    // The inner comparison runs only if the challenge returns, while for the other lengths the
    // exception leaves first and is judged in the next line.
    const auto r = raised([&] { EXPECT_EQ(f.plugin->command_challenge(*sess, f.badge.transport()), answer); });
    EXPECT_EQ(r, n == 16 ? Raised("none", "") : Raised("StateError", "badge sent a malformed command nonce"));
  }
  answer = wire::encode_tlv({{m::ST_STATE, wire::bytes_of("claimed")},
                             {m::ST_ORG, wire::bytes_of("acme")},
                             {m::ST_EPOCH, wire::u32(3)},
                             {m::ST_RELAY_ENDPOINT, Bytes{1}},
                             {m::ST_CLOCK_NOW, wire::u64(NOW)},
                             {m::ST_CLOCK_EPOCH, wire::u32(1)},
                             {m::ST_CLOCK_FLAGS, Bytes{0}}});
  const auto st = f.plugin->get_status(*sess, f.badge.transport());
  EXPECT_EQ(st.org_id, "acme");
  EXPECT_EQ(st.clock_now, NOW);
  // Attested: signed by the badge's owner key over the caller's nonce.
  const Bytes nonce(16, 0x77);
  const Bytes status_tlv = answer;
  // The signature covers the nonce together with the status bytes, so this answer is good for the
  // nonce 0x77 alone.
  answer = status::encode_attested(status_tlv, crypto::ecdsa_sign(f.badge.owner, status::signing_bytes(nonce, status_tlv)));
  const auto [rec, raw] = f.plugin->attest_status(*sess, f.badge.transport(), nonce);
  EXPECT_EQ(rec, st);
  EXPECT_EQ(raw, answer);
  // The badge still sends the answer signed for 0x77, so asking with another nonce makes the
  // signature check fail.
  EXPECT_EQ(raised([&] { f.plugin->attest_status(*sess, f.badge.transport(), Bytes(16, 0x78)); }).first, "CryptoError");
  // The length is judged when the answer is opened, which happens after the exchange.
  EXPECT_EQ(raised([&] { f.plugin->attest_status(*sess, f.badge.transport(), Bytes(15, 0x78)); }),
            Raised("CredentialError", "status nonce of the wrong length"));
}

TEST(DurerPluginMgmt, MembershipRenewal) {
  Fixture f;
  auto sess = f.session();
  const std::int64_t left = static_cast<std::int64_t>(sess->peer_cred->not_after() - NOW);
  // The limit itself counts as due: with exactly left seconds remaining the answer is true, and
  // with a window one second shorter it is false.
  EXPECT_TRUE(f.plugin->membership_needs_renewal(*sess, left));
  EXPECT_FALSE(f.plugin->membership_needs_renewal(*sess, left - 1));
  // Puts the clock where the remaining time equals the default window, so the call without an
  // argument must say true.
  f.now = sess->peer_cred->not_after() - DEFAULT_RENEWAL_WINDOW;
  EXPECT_TRUE(f.plugin->membership_needs_renewal(*sess));
  f.now = f.now + 10'000'000'000ull;  // long expired: true, never a wrapped false
  EXPECT_TRUE(f.plugin->membership_needs_renewal(*sess, 0));
  f.now = NOW;

  const Bytes fresh = f.org.issue(CredType::MEMBERSHIP, crypto::public_bytes(f.badge.owner));
  // The last two rows reach the same CredentialError by different ways, a refusing status word and
  // a reply of the wrong kind. The detail compared below tells them apart.
  const std::pair<Bytes, Raised> rows[] = {
      {Bytes{0x44}, {"none", ""}},
      {records::error(0x7E, 0x6982), {"ScopeDenied", "this machine's credential lacks the scope for this operation"}},
      {records::error(0x7E, 0x6985), {"SignedCommandRequired", "this operation needs a signed organisation command"}},
      {records::error(0x7E, 0x6A80), {"CredentialError", "badge refused the membership credential"}},
      {Bytes{0x45}, {"CredentialError", "badge refused the membership credential"}},
  };
  for (const auto& [reply, want] : rows) {
    f.badge.reply = [&](std::int64_t, const Bytes&) { return reply; };
    // A plain try is used here instead of raised() alone, because the detail of the exception must
    // be read as well.
    try {
      f.plugin->renew_membership(*sess, f.badge.transport(), fresh);
      EXPECT_EQ(want.first, "none");
    } catch (...) {
      // A bare throw inside the handler throws the current exception again, so raised() can name
      // its class while it stays available for the next block.
      EXPECT_EQ(raised([] { throw; }), want);
      if (want.second == "badge refused the membership credential") {
        try {
          throw;
        } catch (const CredentialError& e) {
          // The error row is three bytes long, the kind and a two-byte status word, and the
          // wrong-kind row is one byte, so the size picks the expected detail.
          EXPECT_EQ(e.detail(), reply.size() == 3 ? "badge refused the request (SW 0x6A80)"
                                                  : "reply kind 0x45 does not match request 0x44");
        }
      }
    }
    EXPECT_EQ(f.badge.requests.back()[0], 0x44);
  }
  // Errors outside the badge link tree pass unchanged.
  EXPECT_THROW(f.plugin->renew_membership(*sess, [](const Bytes&) -> std::optional<Bytes> { throw std::bad_alloc(); },
                                          fresh),
               std::bad_alloc);
}

TEST(DurerPluginMgmt, RunCommand) {
  Fixture f;
  auto sess = f.session();
  const Bytes owner_pub = crypto::public_bytes(f.badge.owner);
  // A command with counter 7, addressed to the badge by its owner's kid and signed with the
  // organisation's anchor. The receipts below are made over these exact bytes.
  const Bytes cmd = command::SignedCommand("acme", credential::kid_of(f.org.anchor_pub), credential::kid_of(owner_pub),
                                           7, NOW, NOW + 60, m::MGMT_FIND, Bytes{30, 1})
                        .sign_with(f.org.anchor)
                        .encode();
  const Bytes result{0x4F, 0x00};
  // Builds the badge's reply with a counter and signing key of the caller's choice, so a table row
  // can spoil one of them and keep the rest right.
  auto reply_with = [&](std::uint64_t counter, const crypto::PrivateKey& key) {
    return records::encode(0x47, command::encode_reply(counter, result,
                                                       crypto::ecdsa_sign(key, command::receipt_bytes(cmd, result))));
  };
  f.badge.reply = [&](std::int64_t, const Bytes&) { return reply_with(7, f.badge.owner); };
  const auto [receipt, raw] = f.plugin->run_command(*sess, f.badge.transport(), cmd);
  EXPECT_EQ(receipt.counter, 7u);
  EXPECT_EQ(receipt.result, result);
  EXPECT_EQ(f.badge.requests.back()[0], 0x47);
  // After the kind byte the request carries the signed command byte for byte. A change on the way
  // would break its signature and the receipt.
  EXPECT_EQ(Bytes(f.badge.requests.back().begin() + 1, f.badge.requests.back().end()), cmd);

  // The first two status words would become ScopeDenied and SignedCommandRequired for other
  // operations, but stay CommandRefused here. The last two rows are well-formed receipts, one with
  // counter 8 for a command with counter 7 and one signed with another key.
  const std::pair<Bytes, Raised> rows[] = {
      {records::error(0x7E, 0x6982), {"CommandRefused", "badge refused the signed command (SW 0x6982)"}},
      {records::error(0x7E, 0x6985), {"CommandRefused", "badge refused the signed command (SW 0x6985)"}},
      {Bytes{0x7E, 1, 2, 3}, {"WireFormatError", "status word must be 2 bytes"}},
      {Bytes{0x41}, {"StateError", "reply kind 0x41 to a signed command"}},
      {reply_with(8, f.badge.owner), {"CredentialError", "receipt for another command"}},
      {reply_with(7, fixed_key("not the badge")), {"CryptoError", "ECDSA verification failed"}},
  };
  for (const auto& [reply, want] : rows) {
    f.badge.reply = [&](std::int64_t, const Bytes&) { return reply; };
    EXPECT_EQ(raised([&] { f.plugin->run_command(*sess, f.badge.transport(), cmd); }), want);
  }
  f.badge.reply = [](std::int64_t, const Bytes&) { return records::error(0x7E, 0x6982); };
  try {
    f.plugin->run_command(*sess, f.badge.transport(), cmd);
  } catch (const CommandRefused& e) {
    // The handler reads the status word as a number, so a caller need not parse the message.
    EXPECT_EQ(e.sw(), 0x6982);
  }
  // A session dropped (as after a retired badge) keeps its peer_cred but refuses.
  sess->session.reset();
  // Cleared so that the check at the end counts only what the dropped session sends, which must be
  // nothing.
  f.badge.sent.clear();
  EXPECT_EQ(raised([&] { f.plugin->run_command(*sess, f.badge.transport(), cmd); }),
            Raised("StateError", "no established session"));
  EXPECT_TRUE(f.badge.sent.empty());
}

// --- enrollment relay ---

Bytes enroll(std::int64_t type, std::initializer_list<std::int64_t> tags) {
  // Each tag gets one byte, the tag's own number. The relay tests turn on which tags are present
  // and not on their content.
  wire::Fields fl;
  for (const auto t : tags) fl[t] = Bytes{static_cast<std::uint8_t>(t)};
  return wire::Frame(type, fl).encode();
}

TEST(DurerPluginEnroll, RelaysTheFourFramesWithoutACredential) {
  Fixture f;  // no credential installed
  const Bytes hello = enroll(m::ENROLL_HELLO, {1, 2});
  const Bytes id = enroll(m::ENROLL_ID, {3});
  const Bytes result = enroll(m::ENROLL_RESULT, {3});
  const Bytes receipt = enroll(m::ENROLL_RECEIPT, {3});
  std::vector<Bytes> to_badge, to_qdm;
  auto badge = [&](const Bytes& b) -> std::optional<Bytes> {
    to_badge.push_back(b);
    // The first call is the hello and gets the ID frame. The call after it carries the console's
    // result and gets the receipt.
    return to_badge.size() == 1 ? id : receipt;
  };
  auto qdm = [&](const Bytes& b) -> std::optional<Bytes> {
    to_qdm.push_back(b);
    if (to_qdm.size() == 1) return result;
    // No second reply from the console ends the relay without an error.
    return std::nullopt;
  };
  // The frames go hello to the badge, ID to the console, result to the badge and receipt to the
  // console, where the missing reply stops the loop.
  f.plugin->relay_enrollment(hello, badge, qdm);
  EXPECT_EQ(to_badge, (std::vector<Bytes>{hello, result}));
  EXPECT_EQ(to_qdm, (std::vector<Bytes>{id, receipt}));
  // relay_enrollment uses only the static check of the relay class, so the counters of the
  // plug-in's own relay object stay at zero.
  EXPECT_EQ(f.plugin->relay.to_badge_count, 0);  // the relay's tally is not advanced
}

TEST(DurerPluginEnroll, EndsAndRefusals) {
  Fixture f;
  int badge_calls = 0, qdm_calls = 0;
  // Set anew for each row. Each gives the same answer however often it is called, which is what
  // makes the endless row possible.
  std::function<std::optional<Bytes>()> badge_answer, qdm_answer;
  auto badge = [&](const Bytes&) {
    ++badge_calls;
    return badge_answer();
  };
  auto qdm = [&](const Bytes&) {
    ++qdm_calls;
    return qdm_answer();
  };
  struct Row {
    const char* name;
    Bytes hello;
    std::optional<Bytes> badge_reply;
    std::optional<Bytes> qdm_reply;
    Raised want;
    // The expected counts show where a refused frame stopped: the side it was meant for must not
    // have been called with it.
    int badge_calls, qdm_calls;
  };
  const Bytes hello = enroll(m::ENROLL_HELLO, {1, 2});
  // In the endless row the hello is badge call 1, and each of the eight posts is followed by one
  // more badge call, which makes 9 and 8. The ninth badge frame meets the limit before it is
  // posted.
  const Row rows[] = {
      {"badge silent", hello, std::nullopt, std::nullopt, {"none", ""}, 1, 0},
      {"console silent", hello, enroll(m::ENROLL_ID, {3}), std::nullopt, {"none", ""}, 1, 1},
      {"cleartext ID not posted", hello, enroll(m::ENROLL_ID, {3, 5}), std::nullopt,
       {"AssertionError", "frame 0x21 exposes cleartext fields {3, 5}"}, 1, 0},
      {"bad hello never sent", enroll(m::ENROLL_HELLO, {1, 2, 4}), std::nullopt, std::nullopt,
       {"AssertionError", "HELLO carries unexpected fields"}, 0, 0},
      {"console's cleartext not sent", hello, enroll(m::ENROLL_ID, {3}), enroll(m::ENROLL_RESULT, {}),
       {"AssertionError", "frame 0x22 exposes cleartext fields set()"}, 1, 1},
      {"undecodable badge frame", hello, Bytes{0xCB}, std::nullopt, {"WireFormatError", "frame too short"}, 1, 0},
      // A badge and console that never stop: bounded.
      {"endless", hello, enroll(m::ENROLL_ID, {3}), enroll(m::ENROLL_RESULT, {3}),
       {"StateError", "enrollment relay did not end after 8 exchanges"}, 9, 8},
  };
  for (const auto& row : rows) {
    // The lambdas count into the outer variables, so both go back to zero before each row.
    badge_calls = qdm_calls = 0;
    badge_answer = [&] { return row.badge_reply; };
    qdm_answer = [&] { return row.qdm_reply; };
    EXPECT_EQ(raised([&] { f.plugin->relay_enrollment(row.hello, badge, qdm); }), row.want) << row.name;
    EXPECT_EQ(badge_calls, row.badge_calls) << row.name;
    EXPECT_EQ(qdm_calls, row.qdm_calls) << row.name;
  }
}

// --- concurrency ---

TEST(DurerPluginThreads, SessionsOpenWhileTheOwnerReplacesFields) {
  Fixture f;
  f.ready();
  // Set before the thread starts, so that the first sessions can find a provider whichever thread
  // runs first.
  f.plugin->set_clock_provider([&](const Bytes& n) { return f.org.clock_envelope(NOW, NOW + 5, n); });
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    int i = 0;
    while (!stop) {
      f.plugin->install_credential(f.agent_cred, f.org.anchor_pub);
      // The window ends at NOW when i is even and at NOW + 1 when it is odd, so the cached
      // envelope alternates between expired and usable and the sessions meet both cases.
      f.plugin->install_clock(f.org.clock_envelope(NOW, NOW + (i % 2)));
      // Each third round, when i is divisible by 3, removes the provider, so a session may find
      // none when it asks for the time.
      f.plugin->set_clock_provider(i % 3 ? ClockProvider([&](const Bytes& n) {
        return f.org.clock_envelope(NOW, NOW + 5, n);
      })
                                         : ClockProvider());
      // Each kid is eight equal bytes, so the set keeps changing without being meant to name the
      // scripted badge's owner.
      f.plugin->set_retired_owners({Bytes(8, static_cast<std::uint8_t>(i))});
      f.plugin->pin_bridge(crypto::public_bytes(fixed_key(i % 2 ? "b1" : "b2")));
      ++i;
    }
  });
  for (int i = 0; i < 20; ++i) {
    ScriptedBadge b(f.org);
    // Half of the sessions report clock state 0 and half state 1, always with a 16-byte nonce, so
    // both the cache and the challenged request come into play.
    b.msg1_extra = {{m::S_CLOCK_STATE, Bytes{static_cast<std::uint8_t>(i % 2)}}, {m::S_TIME_NONCE, Bytes(16, 1)}};
    auto sess = f.plugin->open_session(b.transport());
    // Whatever the other thread has just replaced, the handshake must end in an established
    // session.
    EXPECT_TRUE(sess->session);
  }
  stop = true;
  // The thread uses the fixture by reference, so it must have ended before the fixture is
  // destroyed. A std::thread that is still joinable when destroyed would also end the program.
  owner.join();
}

}  // namespace
}  // namespace talvenor::badgelink::durer_plugin
