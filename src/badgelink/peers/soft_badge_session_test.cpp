#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/command.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
using credential::CredType;
using credential::Scope;
using testing::BadgeLinkOrg;
using testing::ORG_NOW;
using testing::Raised;
using testing::raised;
using testing::TestTimeAuthority;

const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
const Raised kOk = {"none", ""};

class CountingApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override { ++resets; }
  int resets = 0;
};

// The badge's handshake frames, routed as its frame entry will route them.
std::optional<Bytes> feed(SoftBadge& badge, const Bytes& frame) {
  if (frame.empty()) return badge.start_session();
  const wire::Frame f = wire::Frame::decode(frame);
  if (f.msg_type() == m::PAIR_SESSION) return badge.start_session(true);
  if (f.msg_type() == m::SESSION_MSG2 || f.msg_type() == m::EDHOC_MSG2) return badge.handle_session_msg2(frame);
  throw StateError("unexpected frame");
}

struct Fixture {
  explicit Fixture(bool claim = true, SoftBadgeOptions options = {}) {
    options.clock = [this] { return mono; };
    options.applets = applets;
    if (!options.time_keys) options.time_keys = authority.keys();
    badge = std::make_unique<SoftBadge>(store, kMac, std::move(options));
    if (claim) org.claim(*badge, ORG_NOW);
    pc = durer_plugin::DurerPlugin::create(std::make_shared<InMemoryKeyStore>(),
                                           durer_plugin::PluginOptions{.clock = [this] { return pc_now; }});
    pc->install_credential(org.issue(CredType::DURER, pc->public_key()), org.anchor_pub);
  }
  durer_plugin::BadgeTransport link() {
    return [this](const Bytes& frame) { return feed(*badge, frame); };
  }
  // The badge's organisation time, moved by the monotonic seconds.
  void at(Seconds t) { mono += static_cast<std::int64_t>(t - *badge->clock.now()); }

  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<CountingApplets> applets = std::make_shared<CountingApplets>();
  std::int64_t mono = 2000;
  std::uint64_t pc_now = ORG_NOW;
  BadgeLinkOrg org;
  TestTimeAuthority authority;
  std::unique_ptr<SoftBadge> badge;
  std::shared_ptr<durer_plugin::DurerPlugin> pc;
};

TEST(SoftBadgeSession, FullHandshakeWithTheDurerPlugin) {
  Fixture f;
  auto& b = *f.badge;
  const int resets = f.applets->resets;
  const auto sess = f.pc->open_session(f.link());
  ASSERT_TRUE(b.session());
  EXPECT_EQ(b.session_id(), sess->session_id);
  const auto* peer = std::get_if<credential::Credential>(&*b.peer_cred());
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->subject(), f.pc->public_key());
  EXPECT_FALSE(b.relay_confirmed());
  EXPECT_FALSE(b._session_ctx());
  EXPECT_FALSE(f.store->exists("session_eph"));
  EXPECT_EQ(f.applets->resets, resets + 2);  // the start's end_session, then the opening
  EXPECT_EQ(sess->peer_cred->subject(), f.store->public_key(OWNER_HANDLE));

  // Both ends hold the same keys, channel by channel.
  const Bytes record = {0x41, 0x01};
  EXPECT_EQ(b.session()->open(sess->session->seal(record, session::CH_MGMT)),
            (std::pair<std::int64_t, Bytes>{session::CH_MGMT, record}));
  EXPECT_EQ(sess->session->open(b.session()->seal(record, session::CH_RELAY)),
            (std::pair<std::int64_t, Bytes>{session::CH_RELAY, record}));
}

TEST(SoftBadgeSession, SecondSlotLeavesTheFirstAndTheAppletsAlone) {
  Fixture f;
  auto& b = *f.badge;
  const auto first = f.pc->open_session(f.link());
  const int resets = f.applets->resets;
  b.select_session(1);
  const auto second = f.pc->open_session(f.link());
  EXPECT_EQ(f.applets->resets, resets);
  EXPECT_EQ(b.session_id(), second->session_id);
  EXPECT_FALSE(f.store->exists("session_eph1"));
  b.select_session(0);
  EXPECT_EQ(b.session_id(), first->session_id);
  EXPECT_NE(first->session_id, second->session_id);
}

TEST(SoftBadgeSession, MessageOneLayout) {
  Fixture f;
  const Bytes msg1 = f.badge->start_session();
  ASSERT_EQ(msg1.size(), 93u);
  EXPECT_EQ(Bytes(msg1.begin(), msg1.begin() + 5), (Bytes{0xCB, 0x30, 0x01, 0x00, 0x41}));
  EXPECT_EQ(Bytes(msg1.begin() + 70, msg1.begin() + 73), (Bytes{0x07, 0x00, 0x10}));
  EXPECT_EQ(Bytes(msg1.begin() + 89, msg1.begin() + 92), (Bytes{0x08, 0x00, 0x01}));
  EXPECT_EQ(msg1[92], 0x00);  // a claimed badge whose clock is fresh
  EXPECT_EQ(Bytes(msg1.begin() + 5, msg1.begin() + 70), f.store->public_key("session_eph"));
}

TEST(SoftBadgeSession, StartRefusalsKeepTheOpenSession) {
  Fixture unclaimed(false);
  EXPECT_EQ(raised([&] { unclaimed.badge->start_session(); }), (Raised{"StateError", "badge is not claimed"}));
  EXPECT_EQ(unclaimed.badge->start_session(true).size(), 93u);
  unclaimed.badge->select_session(1);
  EXPECT_EQ(raised([&] { unclaimed.badge->start_session(true); }),
            (Raised{"StateError", "a remembered PC comes on the primary link"}));

  Fixture f;
  auto& b = *f.badge;
  const auto sess = f.pc->open_session(f.link());
  EXPECT_EQ(raised([&] { b.start_session(true); }),
            (Raised{"StateError", "this badge does not accept remembered PCs"}));
  ASSERT_TRUE(b.session());
  EXPECT_EQ(b.session()->open(sess->session->seal(Bytes{1}, session::CH_MGMT)).second, Bytes{1});
}

// A PC end written from the primitives, for message 2 bodies the real PC
// never sends.
struct CraftedPc {
  Bytes msg2(ByteView msg1, const wire::Fields& inner) {
    const wire::Frame f = wire::Frame::decode(msg1);
    const Bytes eph_pub = crypto::public_bytes(eph);
    transcript::Transcript tr(wire::bytes_of(m::SESSION_TRANSCRIPT));
    tr.append(msg1);
    Bytes salt_in = tr.hash();
    salt_in.insert(salt_in.end(), eph_pub.begin(), eph_pub.end());
    salt2 = crypto::sha256(salt_in);
    z = crypto::ecdh(eph, f.get(m::S_EPHEMERAL));
    const Bytes ct = channel::seal(z, salt2, wire::bytes_of(m::SESSION_HS_INFO), m::SESSION_MSG2, wire::encode_tlv(inner));
    return wire::Frame(m::SESSION_MSG2, {{m::S_EPHEMERAL, eph_pub}, {m::S_CIPHERTEXT, ct}}).encode();
  }
  crypto::PrivateKey eph = crypto::generate_p256();
  Bytes salt2;
  crypto::SecretBytes z;
};

TEST(SoftBadgeSession, MessageTwoOrderRestartsAndClock) {
  Fixture f;
  auto& b = *f.badge;
  EXPECT_EQ(raised([&] { b.handle_session_msg2(wire::Frame(m::SESSION_MSG2, {}).encode()); }),
            (Raised{"StateError", "no session in progress"}));
  const Bytes first = b.start_session();
  b.start_session();
  CraftedPc stale;
  EXPECT_EQ(raised([&] { b.handle_session_msg2(stale.msg2(first, {{m::S_CRED, Bytes{1}}})); }),
            (Raised{"CryptoError", "AES-CCM tag mismatch"}));
  EXPECT_EQ(raised([&] { b.handle_session_msg2(wire::Frame(m::EDHOC_MSG2, {}).encode()); }),
            (Raised{"StateError", "expected SESSION_MSG2"}));
  const Bytes msg1 = b.start_session();
  CraftedPc pc;
  EXPECT_EQ(raised([&] { b.handle_session_msg2(pc.msg2(msg1, {{m::S_TICKET, Bytes{1}}, {m::S_CRED, Bytes{2}}})); }),
            (Raised{"CredentialError", "a ticket needs a PAIR_SESSION start"}));
  EXPECT_TRUE(b._session_ctx());
  EXPECT_TRUE(f.store->exists("session_eph"));

  // A badge clock without time learns it from message 2's envelope, which is
  // applied before the credential that needs it is checked.
  b.clock = badge_clock::BadgeClock(b._clock);
  EXPECT_EQ(raised([&] { f.pc->open_session(f.link()); }),
            (Raised{"StateError", "badge clock unknown: needs a fresh clock envelope"}));
  const Bytes membership = f.org.issue(CredType::MEMBERSHIP, f.pc->public_key());
  const Bytes msg1b = b.start_session();
  const Bytes nonce = wire::Frame::decode(msg1b).get(m::S_TIME_NONCE);
  CraftedPc wrong_type;
  EXPECT_EQ(raised([&] {
              b.handle_session_msg2(wrong_type.msg2(
                  msg1b, {{m::S_CRED, membership}, {m::S_SIG, Bytes(64, 1)},
                          {m::S_CLOCK, f.org.envelope(ORG_NOW + 50, nonce).encode()}}));
            }),
            (Raised{"CredentialError", "peer credential is not a DURER credential"}));
  EXPECT_EQ(b.clock.now(), Seconds(ORG_NOW + 50));  // the envelope stays applied

  b.clock = badge_clock::BadgeClock(b._clock);
  f.pc->set_clock_provider([&](const Bytes& n) { return f.org.envelope(f.pc_now, n).encode(); });
  const auto sess = f.pc->open_session(f.link());
  EXPECT_EQ(b.session_id(), sess->session_id);
  EXPECT_EQ(b.clock.now(), Seconds(ORG_NOW));
}

TEST(SoftBadgeSession, AgentCredentialRows) {
  Fixture f;
  auto& b = *f.badge;
  const crypto::PrivateKey machine = crypto::generate_p256();
  const Bytes subject = crypto::public_bytes(machine);
  const std::uint64_t nb = ORG_NOW + 1000, na = ORG_NOW + 5000;
  const Bytes good = f.org.issue(CredType::DURER, subject, nb, na);
  BadgeLinkOrg other;
  struct Row {
    std::string name;
    Bytes blob;
    Seconds at;
    Raised expected;
  };
  const std::vector<Row> rows = {
      {"300 s early", good, nb - 300, kOk},
      {"301 s early", good, nb - 301, {"CredentialExpired", "credential not yet valid"}},
      {"last second", good, na - 1, kOk},
      {"at not_after", good, na, {"CredentialExpired", "credential expired"}},
      {"membership", f.org.issue(CredType::MEMBERSHIP, subject, nb, na), nb,
       {"CredentialError", "peer credential is not a DURER credential"}},
      {"other organisation", other.issue(CredType::DURER, subject, nb, na), nb,
       {"CredentialError", "issuer kid does not match issuer key"}},
      {"observe only", f.org.issue(CredType::DURER, subject, nb, na, Scope::OBSERVE), nb,
       {"ScopeDenied", "credential lacks scope <Scope.RELAY: 1>"}},
  };
  for (const auto& row : rows) {
    f.at(row.at);
    EXPECT_EQ(raised([&] { b._verify_durer_cred(row.blob); }), row.expected) << row.name;
  }
  // Denied until T: refused at T - 1, accepted at T.
  const credential::Credential cred = credential::Credential::decode(good);
  b.owner->denied_agents = {{cred.subject_kid(), static_cast<std::uint64_t>(nb + 10)}};
  f.at(nb + 9);
  EXPECT_EQ(raised([&] { b._verify_durer_cred(good); }), (Raised{"CredentialError", "the organisation denied this machine"}));
  f.at(nb + 10);
  EXPECT_EQ(raised([&] { b._verify_durer_cred(good); }), kOk);

  // Without a time: the type still fails first; the split check needs none.
  b.clock = badge_clock::BadgeClock(b._clock);
  EXPECT_EQ(raised([&] { b._verify_durer_cred(rows[4].blob); }).second, "peer credential is not a DURER credential");
  EXPECT_EQ(raised([&] { b._verify_durer_cred(good); }).first, "StateError");
  EXPECT_EQ(raised([&] { b._check_durer_cred(good); }), kOk);
  EXPECT_EQ(raised([&] { b._check_durer_cred_time(cred); }).first, "StateError");
}

TEST(SoftBadgeSession, DenyMergeRows) {
  Fixture f;
  auto& b = *f.badge;
  const std::uint64_t now = ORG_NOW;
  auto kid = [](int i) { return Bytes(8, static_cast<std::uint8_t>(i)); };
  auto full = [&](std::vector<std::uint64_t> times) {
    DenyList list;
    for (std::size_t i = 0; i < times.size(); ++i) list.emplace_back(kid(static_cast<int>(i + 1)), times[i]);
    return list;
  };
  struct Row {
    std::string name;
    DenyList before;
    int kid;
    std::uint64_t until;
    DenyList after;
  };
  const std::uint64_t T = now + 1000;
  std::vector<Row> rows = {
      {"empty", {}, 9, T, {{kid(9), T}}},
      {"earlier for a listed machine", full({T, T + 5}), 2, T, full({T, T + 5})},
      {"later for a listed machine", full({T, T + 5}), 1, T + 50, full({T + 50, T + 5})},
      {"full: later replaces the smallest in place", full({T + 3, T + 1, T + 4, T + 5, T + 6, T + 7, T + 8, T + 9}), 9,
       T + 2, {}},
      {"full: equal to the smallest is dropped", full({T + 3, T + 1, T + 4, T + 5, T + 6, T + 7, T + 8, T + 9}), 9,
       T + 1, full({T + 3, T + 1, T + 4, T + 5, T + 6, T + 7, T + 8, T + 9})},
      {"full: first of two smallest gives way", full({T + 3, T + 1, T + 4, T + 1, T + 6, T + 7, T + 8, T + 9}), 9,
       T + 2, {}},
      {"one expired: appended after the survivors", full({T + 3, now - 1, T + 4, T + 5, T + 6, T + 7, T + 8, T + 9}),
       9, 1, {}},
  };
  rows[3].after = rows[3].before;
  rows[3].after[1] = {kid(9), T + 2};
  rows[5].after = rows[5].before;
  rows[5].after[1] = {kid(9), T + 2};
  rows[6].after = rows[6].before;
  rows[6].after.erase(rows[6].after.begin() + 1);
  rows[6].after.emplace_back(kid(9), 1);
  f.at(now);
  for (const auto& row : rows) {
    b.owner->denied_agents = row.before;
    EXPECT_EQ(b._deny_durer(command::deny_body(kid(row.kid), row.until)), row.after) << row.name;
    EXPECT_EQ(b.owner->denied_agents, row.before) << row.name;  // nothing stored
  }
  for (std::size_t len : {15u, 17u}) {
    EXPECT_EQ(raised([&] { b._deny_durer(Bytes(len, 1)); }).second,
              "a deny command carries a kid and a time, 16 bytes");
  }
  // A clock without time drops nothing with a positive time.
  b.clock = badge_clock::BadgeClock(b._clock);
  b.owner->denied_agents = full({1, 2});
  EXPECT_EQ(b._deny_durer(command::deny_body(kid(9), 3)), (DenyList{{kid(1), 1}, {kid(2), 2}, {kid(9), 3}}));
}

TEST(SoftBadgeSession, DeniedMachineAndRetiredOwnerThroughThePlugin) {
  Fixture f;
  auto& b = *f.badge;
  b.owner->denied_agents = {{credential::kid_of(f.pc->public_key()), ORG_NOW + 3600}};
  EXPECT_EQ(raised([&] { f.pc->open_session(f.link()); }),
            (Raised{"CredentialError", "the organisation denied this machine"}));
  EXPECT_FALSE(b.session());
  b.owner->denied_agents.clear();
  f.pc->set_retired_owners({credential::kid_of(f.store->public_key(OWNER_HANDLE))});
  EXPECT_THROW(f.pc->open_session(f.link()), durer_plugin::BadgeRetired);
}

class FakeEdhoc final : public EdhocHandshake {
 public:
  FakeEdhoc(SoftBadge& badge, int& msg4) : badge_(badge), msg4_(msg4) {}
  Bytes start(ByteView nonce, std::uint8_t) override {
    nonce_len = nonce.size();
    return Bytes{0xE1};
  }
  std::optional<Bytes> handle_msg2(ByteView) override {
    badge_._open_session(Bytes(32, 1), Bytes(32, 2), pairing::PairedPeer{Bytes(65, 4), 1});
    return Bytes{0xE3};
  }
  std::optional<Bytes> handle_msg4(ByteView) override {
    ++msg4_;
    return Bytes{0xE5};
  }
  std::size_t nonce_len = 0;

 private:
  SoftBadge& badge_;
  int& msg4_;
};

TEST(SoftBadgeSession, EdhocThroughTheFactoryOrUnavailable) {
  Fixture without(true, SoftBadgeOptions{.handshake = "edhoc"});
  without.badge->session_id() = Bytes{1};
  EXPECT_THROW(without.badge->start_session(), durer_session::HandshakeUnavailable);
  EXPECT_FALSE(without.badge->session_id());  // the slot was ended first
  EXPECT_FALSE(without.badge->_edhoc());

  Fixture unclaimed(false, SoftBadgeOptions{.handshake = "edhoc"});
  EXPECT_EQ(unclaimed.badge->start_session(true).size(), 93u);  // a ticket start keeps the badge's own messages

  int msg4 = 0;
  FakeEdhoc* fake = nullptr;
  Fixture with(true, SoftBadgeOptions{.handshake = "edhoc", .edhoc_factory = [&](SoftBadge& badge) {
                                        auto e = std::make_unique<FakeEdhoc>(badge, msg4);
                                        fake = e.get();
                                        return e;
                                      }});
  auto& b = *with.badge;
  EXPECT_EQ(b.start_session(), Bytes{0xE1});
  EXPECT_EQ(fake->nonce_len, 16u);
  EXPECT_EQ(b.handle_session_msg2(wire::Frame(m::SESSION_MSG2, {}).encode()), Bytes{0xE3});
  EXPECT_TRUE(b.session());
  EXPECT_EQ(b.handle_session_msg4(Bytes{0xCB, 0x37}), std::nullopt);
  EXPECT_EQ(msg4, 1);
  EXPECT_FALSE(b._edhoc());
  EXPECT_EQ(raised([&] { b.handle_session_msg4(Bytes{0xCB, 0x37}); }),
            (Raised{"StateError", "no EDHOC session in progress"}));
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge

namespace talvenor::badgelink::soft_badge {
namespace {

// An unclaimed badge and a PC it remembers, with a ticket made as the
// badge's pairing would make it.
struct TicketFixture : Fixture {
  explicit TicketFixture(SoftBadgeOptions options = {}) : Fixture(false, std::move(options)) {}

  Bytes issue(Seconds not_before, Seconds not_after) {
    const pairing::Ticket t{credential::kid_of(store->public_key(DEVICE_HANDLE)), credential::kid_of(machine_pub),
                            static_cast<std::uint64_t>(not_before), static_cast<std::uint64_t>(not_after),
                            badge->pair_record.generation, badge->_owner_epoch};
    ticket = t.encode();
    k_ticket = pairing::ticket_key(badge->_badge_key(), ticket);
    return ticket;
  }
  std::unique_ptr<paired_plugin::PairedPlugin> remembered(durer_pairing::TimeSource time_source = {}) {
    return std::make_unique<paired_plugin::PairedPlugin>(
        credential::Signer(machine), machine_pub, ticket, Bytes(k_ticket.begin(), k_ticket.end()),
        paired_plugin::PairedOptions{.clock = [this] { return pc_now; }, .time_source = std::move(time_source)});
  }
  void local(Seconds t) { badge->_pair_anchor = std::pair<Seconds, std::int64_t>{t, mono}; }

  std::shared_ptr<const crypto::PrivateKey> machine = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes machine_pub = crypto::public_bytes(*machine);
  Bytes ticket;
  crypto::SecretBytes k_ticket;
};

constexpr Seconds T = ORG_NOW;

TEST(SoftBadgeTicket, WindowAndForgottenRows) {
  struct Row {
    std::string name;
    Seconds local;
    std::function<void(SoftBadge&, const Bytes& kid)> prepare;
    Raised expected;
  };
  const Seconds nb = T + 1000, na = T + 5000;
  const std::vector<Row> rows = {
      {"300 s before the start", nb - 300, {}, kOk},
      {"301 s before the start", nb - 301, {}, {"CredentialError", "the ticket is not valid now"}},
      {"last second", na - 1, {}, kOk},
      {"at the end", na, {}, {"CredentialError", "the ticket is not valid now"}},
      {"forgotten until now", nb, [&](SoftBadge& b, const Bytes& kid) { b.pair_record.denied[kid] = nb; }, kOk},
      {"forgotten until a second later", nb,
       [&](SoftBadge& b, const Bytes& kid) { b.pair_record.denied[kid] = nb + 1; },
       {"CredentialError", "this PC was forgotten on the badge"}},
      {"all PCs forgotten", nb, [](SoftBadge& b, const Bytes&) { b.forget_all_pcs(); },
       {"CredentialError", "a ticket from before the badge forgot its PCs"}},
  };
  for (const auto& row : rows) {
    TicketFixture f;
    f.issue(nb, na);
    f.local(row.local);
    f.pc_now = static_cast<std::uint64_t>(row.local);  // the PC's time moves nothing
    if (row.prepare) row.prepare(*f.badge, credential::kid_of(f.machine_pub));
    const int resets = f.applets->resets;
    std::unique_ptr<durer_pairing::TicketSession> sess;
    EXPECT_EQ(raised([&] { sess = f.remembered()->open_session(f.link()); }), row.expected) << row.name;
    auto& b = *f.badge;
    if (row.expected == kOk) {
      ASSERT_TRUE(b.session()) << row.name;
      EXPECT_EQ(b.session_id(), sess->session_id);
      const auto* peer = std::get_if<pairing::PairedPeer>(&*b.peer_cred());
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(peer->subject, f.machine_pub);
      EXPECT_EQ(peer->not_after, static_cast<std::int64_t>(na));
      EXPECT_FALSE(f.store->exists("session_eph"));
      EXPECT_EQ(f.applets->resets, resets + 2);
      EXPECT_EQ(b.session()->open(sess->session->seal(Bytes{7}, session::CH_MGMT)).second, Bytes{7});
    } else {
      EXPECT_FALSE(b.session()) << row.name;
      EXPECT_TRUE(b._session_ctx()) << row.name;
      EXPECT_EQ(b._session_ctx()->transcript.chunks().size(), 2u) << row.name;  // label and msg1 only
    }
  }
}

TEST(SoftBadgeTicket, TimeFromThePcAndTheAuthority) {
  // A PC ten days ahead moves the local clock by seven days only.
  TicketFixture ahead;
  ahead.issue(T + 9 * 86400, T + 20 * 86400);
  ahead.local(T);
  ahead.pc_now = static_cast<std::uint64_t>(T + 10 * 86400);
  EXPECT_EQ(raised([&] { ahead.remembered()->open_session(ahead.link()); }),
            (Raised{"CredentialError", "the ticket is not valid now"}));
  EXPECT_EQ(ahead.badge->_local_now(), T + 604800);
  EXPECT_EQ(ahead.badge->local_time_source, "pc");

  // A badge that knows no time learns the PC's.
  TicketFixture fresh;
  fresh.issue(T - 10, T + 86400);
  EXPECT_EQ(raised([&] { fresh.remembered()->open_session(fresh.link()); }), kOk);
  EXPECT_EQ(fresh.badge->_local_now(), T);

  // One that needs a signed time refuses the PC's, and takes the authority's.
  TicketFixture strict(SoftBadgeOptions{.require_signed_time = true});
  strict.issue(T - 10, T + 86400);
  EXPECT_EQ(raised([&] { strict.remembered()->open_session(strict.link()); }),
            (Raised{"CredentialError", "the badge needs a signed time to accept a remembered PC"}));
  auto signed_time = [&](const Bytes& nonce) -> std::optional<Bytes> {
    return strict.authority.envelope(static_cast<std::uint64_t>(T + 60), nonce);
  };
  EXPECT_EQ(raised([&] { strict.remembered(signed_time)->open_session(strict.link()); }), kOk);
  EXPECT_EQ(strict.badge->local_time_source, "signed");
  EXPECT_EQ(strict.badge->_local_now(), T + 60);

  // A bad signed time falls back to the PC's time.
  TicketFixture fallback;
  fallback.issue(T - 10, T + 86400);
  TestTimeAuthority stranger;
  auto bad_time = [&](const Bytes& nonce) -> std::optional<Bytes> {
    return stranger.envelope(static_cast<std::uint64_t>(T + 60), nonce);
  };
  EXPECT_EQ(raised([&] { fallback.remembered(bad_time)->open_session(fallback.link()); }), kOk);
  EXPECT_EQ(fallback.badge->local_time_source, "pc");
  EXPECT_EQ(fallback.badge->_local_now(), T);
}

TEST(SoftBadgeTicket, CraftedMessageTwoRows) {
  TicketFixture f;
  f.issue(T - 10, T + 86400);
  f.local(T);
  auto& b = *f.badge;
  TicketFixture other_badge;
  const Bytes foreign = other_badge.issue(T - 10, T + 86400);
  auto inner = [&](const Bytes& ticket, const CraftedPc& pc, ByteView role, bool with_mac = true) {
    Bytes signed_bytes = wire::bytes_of(m::SESSION_SIG_CONTEXT);
    signed_bytes.insert(signed_bytes.end(), pc.salt2.begin(), pc.salt2.end());
    const Bytes th = crypto::sha256(ticket);
    signed_bytes.insert(signed_bytes.end(), th.begin(), th.end());
    wire::Fields fields = {{m::S_TICKET, ticket},
                           {m::S_SUBJECT, f.machine_pub},
                           {m::S_SIG, crypto::ecdsa_sign(*f.machine, signed_bytes)}};
    if (with_mac) fields[m::S_MAC] = pairing::session_mac(f.k_ticket, role, signed_bytes);
    return fields;
  };
  struct Row {
    std::string name;
    std::function<wire::Fields(const CraftedPc&)> build;
    Raised expected;
  };
  const std::vector<Row> rows = {
      {"the badge's role", [&](const CraftedPc& pc) { return inner(f.ticket, pc, wire::bytes_of("badge")); },
       {"CredentialError", "the ticket's key does not match"}},
      {"no MAC", [&](const CraftedPc& pc) { return inner(f.ticket, pc, {}, false); },
       {"WireFormatError", "missing required tag 12"}},
      {"another badge's ticket", [&](const CraftedPc& pc) { return inner(foreign, pc, wire::bytes_of("durer")); },
       {"CredentialError", "a ticket for another badge or machine"}},
      {"a short PC time",
       [&](const CraftedPc& pc) {
         auto fields = inner(f.ticket, pc, wire::bytes_of("durer"));
         fields[m::S_DURER_TIME] = Bytes(7, 1);
         return fields;
       },
       {"WireFormatError", "u64 width"}},
      {"good", [&](const CraftedPc& pc) { return inner(f.ticket, pc, wire::bytes_of("durer")); }, kOk},
  };
  for (const auto& row : rows) {
    CraftedPc pc;
    const Bytes msg1 = b.start_session(true);
    // The salt needs message 1; build once to learn it, then for real.
    pc.msg2(msg1, {});
    const Bytes msg2 = pc.msg2(msg1, row.build(pc));
    EXPECT_EQ(raised([&] { b.handle_session_msg2(msg2); }), row.expected) << row.name;
  }
  EXPECT_TRUE(b.session());
}

TEST(SoftBadgeTicket, ClaimedBadgeWithoutOrganisationTimeRefusesTickets) {
  Fixture f;
  auto& b = *f.badge;
  b.owner->policy = wire::encode_tlv({{3, Bytes{0x02}}});
  const auto machine = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  const Bytes machine_pub = crypto::public_bytes(*machine);
  const pairing::Ticket t{credential::kid_of(f.store->public_key(DEVICE_HANDLE)), credential::kid_of(machine_pub),
                          ORG_NOW - 10, ORG_NOW + 86400, b.pair_record.generation, b._owner_epoch};
  const Bytes ticket = t.encode();
  const crypto::SecretBytes k_ticket = pairing::ticket_key(b._badge_key(), ticket);
  paired_plugin::PairedPlugin pc(credential::Signer(machine), machine_pub, ticket,
                                 Bytes(k_ticket.begin(), k_ticket.end()),
                                 paired_plugin::PairedOptions{.clock = [] { return ORG_NOW; }});
  EXPECT_EQ(raised([&] { pc.open_session(f.link()); }), kOk);
  b.clock = badge_clock::BadgeClock(b._clock);
  EXPECT_EQ(raised([&] { pc.open_session(f.link()); }), (Raised{"CredentialError", "the ticket is not valid now"}));
  // A new claim's epoch retires the ticket.
  b.release();
  f.org.claim(b);
  b.owner->policy = wire::encode_tlv({{3, Bytes{0x02}}});
  EXPECT_EQ(raised([&] { pc.open_session(f.link()); }),
            (Raised{"CredentialError", "a ticket from before the badge forgot its PCs"}));
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
