#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badgelink_raised.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
namespace n = notify;
using command::SignedCommand;
using credential::Scope;
using session::CH_MGMT;
using testing::BadgeLinkOrg;
using testing::ORG_NOW;
using testing::Raised;
using testing::raised;
using testing::SoftBadgeBench;

constexpr std::uint64_t T = ORG_NOW;  // the badge clock's time in these tests

Bytes cat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes refusal(std::uint16_t sw) { return records::error(m::MGMT_ERROR, sw); }

Bytes deny(std::uint8_t agent, std::uint64_t until) { return command::deny_body(Bytes(8, agent), until); }

// A command with every field given, signed by `signer`.
SignedCommand made(const BadgeLinkOrg& org, ByteView owner_pub, std::uint64_t counter, std::int64_t op, Bytes body,
                   Bytes nonce = {}, Bytes seal_to = {}, std::uint64_t t_issue = T, std::uint64_t not_after = T + 3600,
                   std::optional<credential::Signer> signer = std::nullopt, std::string org_id = "acme",
                   std::optional<Bytes> issuer_kid = std::nullopt, std::int64_t version = command::COMMAND_VERSION) {
  return SignedCommand(std::move(org_id), issuer_kid.value_or(credential::kid_of(org.anchor_pub)),
                       credential::kid_of(owner_pub), counter, t_issue, not_after, op, std::move(body), {}, version,
                       std::move(nonce), std::move(seal_to))
      .sign_with(signer.value_or(org.signer()));
}

// What a refusal must leave alone.
struct Snapshot {
  explicit Snapshot(SoftBadge& b)
      : owner(*b.owner), notify_counter(b._notify_counter), releasing(b._releasing) {
    for (std::int64_t slot = 0; slot < MAX_SESSIONS; ++slot) nonces.push_back(b._slots[slot].cmd_nonce);
  }
  bool operator==(const Snapshot&) const = default;
  OwnerRecord owner;
  std::int64_t notify_counter;
  bool releasing;
  std::vector<std::optional<Bytes>> nonces;
};

TEST(SoftBadgeCommands, RefusalRowsChangeNothing) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  b.owner->cmd_counter = 10;
  b._notify_counter = 5;
  b.select_session(1);
  const Bytes other_slot = b._new_command_nonce();
  b.select_session(0);
  const Bytes nonce = b._new_command_nonce();
  const BadgeLinkOrg stranger("acme");
  const Bytes off_curve = [] {
    Bytes p(65, 0x00);
    p[0] = 0x04;
    p[64] = 0x01;
    return p;
  }();
  const Bytes policy = command::policy_body(true);
  const Bytes find = n::find_body(10, n::FIND_BEEP);
  const auto& o = f.org;
  const Bytes envelope = o.envelope_pub();
  const Bytes short_key(envelope.begin() + 1, envelope.end());
  struct Row {
    std::string name;
    Bytes command;
    std::uint16_t sw;
  };
  const std::vector<Row> rows = {
      {"not a command", {1, 2, 3}, m::SW_CMD_REFUSED},
      {"version 2", made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T, T + 3600, {}, "acme", {}, 2)
                        .encode(),
       m::SW_CMD_REFUSED},
      {"another badge", made(o, o.anchor_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99)).encode(), m::SW_CMD_REFUSED},
      {"another organisation",
       made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T, T + 3600, {}, "zeta").encode(),
       m::SW_CMD_REFUSED},
      {"APDU shorter than its header", made(o, owner_pub, 11, m::MGMT_EXT_APDU, {0x00, 0xC2, 0x00}, nonce).encode(),
       m::SW_CMD_REFUSED},
      {"sealed vendor command without an envelope key",
       made(o, owner_pub, 11, m::MGMT_VENDOR, {0xC8}, nonce).encode(), m::SW_CMD_REFUSED},
      {"envelope key off the curve", made(o, owner_pub, 11, m::MGMT_VENDOR, {0xC8}, nonce, off_curve).encode(),
       m::SW_CMD_REFUSED},
      {"envelope key of 64 bytes",
       made(o, owner_pub, 11, m::MGMT_VENDOR, {0xC8}, nonce, short_key)
           .encode(),
       m::SW_CMD_REFUSED},
      {"window one second too long",
       made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T, T + 604801).encode(), m::SW_CMD_REFUSED},
      {"notification window one second too long",
       made(o, owner_pub, 11, m::MGMT_FIND, find, {}, {}, T, T + 3601).encode(), m::SW_CMD_REFUSED},
      {"issuer kid of another key, signed by it",
       made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T, T + 3600, stranger.signer(), "acme",
            credential::kid_of(stranger.anchor_pub))
           .encode(),
       m::SW_CMD_SIGNATURE},
      {"signed by another key",
       made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T, T + 3600, stranger.signer()).encode(),
       m::SW_CMD_SIGNATURE},
      {"issued 301 s ahead", made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T + 301, T + 999)
                                 .encode(),
       m::SW_CMD_TIME},
      {"window ended", made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), {}, {}, T - 60, T).encode(),
       m::SW_CMD_TIME},
      {"equal counter", made(o, owner_pub, 10, m::MGMT_DENY_DURER, deny(1, T + 99)).encode(), m::SW_CMD_STALE},
      {"lower counter", made(o, owner_pub, 3, m::MGMT_DENY_DURER, deny(1, T + 99)).encode(), m::SW_CMD_STALE},
      {"equal notification counter", made(o, owner_pub, 5, m::MGMT_FIND, find).encode(), m::SW_CMD_STALE},
      {"release without a nonce", made(o, owner_pub, 11, m::MGMT_RELEASE, {0x00}).encode(), m::SW_CMD_NONCE},
      {"policy without a nonce", made(o, owner_pub, 11, m::MGMT_SET_POLICY, policy).encode(), m::SW_CMD_NONCE},
      {"deny with a wrong nonce", made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99), Bytes(16, 7)).encode(),
       m::SW_CMD_NONCE},
      {"policy with the other slot's nonce", made(o, owner_pub, 11, m::MGMT_SET_POLICY, policy, other_slot).encode(),
       m::SW_CMD_NONCE},
      {"critical APDU without a nonce", made(o, owner_pub, 11, m::MGMT_EXT_APDU, {0x00, 0xA2, 0x00, 0x00}).encode(),
       m::SW_CMD_NONCE},
  };
  const int commits = f.commits;
  for (const auto& row : rows) {
    const Snapshot before(b);
    EXPECT_EQ(b._signed_command(row.command), refusal(row.sw)) << row.name;
    EXPECT_TRUE(Snapshot(b) == before) << row.name;
  }
  EXPECT_EQ(f.commits, commits);
  EXPECT_FALSE(f.store->exists(BOOTSTRAP_HANDLE));

  // A badge clock without time refuses every command on time.
  b.clock = badge_clock::BadgeClock(b._clock);
  EXPECT_EQ(b._signed_command(made(o, owner_pub, 11, m::MGMT_DENY_DURER, deny(1, T + 99)).encode()),
            refusal(m::SW_CMD_TIME));
}

TEST(SoftBadgeCommands, TimeEdgesAreAcceptedAndReceiptsVerify) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  struct Row {
    std::string name;
    std::uint64_t t_issue, not_after;
  };
  const std::vector<Row> rows = {{"issued 300 s ahead", T + 300, T + 900}, {"last second of the window", T - 60, T + 1}};
  std::uint64_t counter = 1;
  for (const auto& row : rows) {
    const Bytes cmd =
        made(f.org, owner_pub, counter, m::MGMT_DENY_DURER, deny(2, T + 99), {}, {}, row.t_issue, row.not_after)
            .encode();
    const Bytes answer = b._signed_command(cmd);
    ASSERT_EQ(answer[0], m::MGMT_SIGNED_CMD) << row.name;
    const auto receipt = command::open_reply(owner_pub, cmd, ByteView(answer).subspan(1));
    EXPECT_EQ(receipt.counter, counter) << row.name;
    EXPECT_EQ(receipt.result, (Bytes{m::MGMT_DENY_DURER, 1})) << row.name;
    EXPECT_EQ(b.owner->cmd_counter, static_cast<std::int64_t>(counter)) << row.name;
    ++counter;
  }
}

TEST(SoftBadgeCommands, OperationsAnswerAndChangeState) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  const auto run = [&](const Bytes& cmd) {
    const Bytes answer = b._signed_command(cmd);
    if (answer.empty() || answer[0] != m::MGMT_SIGNED_CMD) return answer;
    return command::open_reply(owner_pub, cmd, ByteView(answer).subspan(1)).result;
  };

  // A policy with its nonce: stored, committed once, the nonce spent.
  const int commits = f.commits;
  const Bytes policy = command::policy_body(true, false, 2);
  Bytes cmd = made(f.org, owner_pub, 50, m::MGMT_SET_POLICY, policy, b._new_command_nonce()).encode();
  EXPECT_EQ(run(cmd), command::policy_answer(policy));
  EXPECT_EQ(b.owner->policy, policy);
  EXPECT_TRUE(b.relay_enforced());
  EXPECT_EQ(f.commits, commits + 1);
  EXPECT_FALSE(b._cmd_nonce());
  // The same command again: stale counter.
  EXPECT_EQ(run(cmd), refusal(m::SW_CMD_STALE));

  // Notifications count apart: counter 1 after 50.
  EXPECT_EQ(run(made(f.org, owner_pub, 1, m::MGMT_FIND, n::find_body(10, n::FIND_BEEP)).encode()),
            (Bytes{m::MGMT_FIND, 10}));
  EXPECT_EQ(b._notify_counter, 1);
  EXPECT_EQ(b.owner->cmd_counter, 50);
  EXPECT_EQ(f.commits, commits + 1);
  EXPECT_EQ(f.notifier->finds.size(), 1u);

  // An APDU for the applets, not critical, not sealed.
  EXPECT_EQ(run(made(f.org, owner_pub, 51, m::MGMT_EXT_APDU, {0x00, 0xC2, 0x00, 0x00}).encode()),
            (Bytes{m::MGMT_EXT_APDU, 0x90, 0x00}));

  // A sealed vendor command: only the envelope key reads the answer.
  const Bytes nonce = b._new_command_nonce();
  cmd = made(f.org, owner_pub, 52, m::MGMT_VENDOR, {0xC8}, nonce, f.org.envelope_pub()).encode();
  const Bytes sealed = run(cmd);
  ASSERT_EQ(sealed[0], m::MGMT_SEALED_ANSWER);
  EXPECT_EQ(f.org.open_sealed(cmd, sealed), cat({m::MGMT_VENDOR, 0xC8}, wire::bytes_of("mocked-unlock")));
  EXPECT_FALSE(f.store->exists(BOOTSTRAP_HANDLE));

  // An applet that fails on its input: the command still counts, signed 6F00.
  f.applets->fail = true;
  EXPECT_EQ(run(made(f.org, owner_pub, 53, m::MGMT_VENDOR, {applets::VENDOR_INFO}).encode()), refusal(0x6F00));
  EXPECT_EQ(b.owner->cmd_counter, 53);
  f.applets->fail = false;

  // A release: answered 48, scheduled for after the answer is sealed.
  cmd = made(f.org, owner_pub, 54, m::MGMT_RELEASE, {0x00}, b._new_command_nonce()).encode();
  EXPECT_EQ(run(cmd), Bytes{m::MGMT_RELEASE});
  EXPECT_TRUE(b._releasing);
  EXPECT_EQ(b.state, BadgeState::CLAIMED);
  ASSERT_TRUE(b._release_reply);
  EXPECT_EQ(command::open_reply(owner_pub, cmd, *b._release_reply).result, Bytes{m::MGMT_RELEASE});
}

TEST(SoftBadgeCommands, OnlyTheLatestNonceOfTheSlotIsGood) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  const Bytes policy = command::policy_body(false);
  const Bytes first = b._new_command_nonce();
  const Bytes second = b._new_command_nonce();
  EXPECT_EQ(b._signed_command(made(f.org, owner_pub, 1, m::MGMT_SET_POLICY, policy, first).encode()),
            refusal(m::SW_CMD_NONCE));
  EXPECT_EQ(b._signed_command(made(f.org, owner_pub, 2, m::MGMT_SET_POLICY, policy, second).encode())[0],
            m::MGMT_SIGNED_CMD);
  EXPECT_EQ(b._signed_command(made(f.org, owner_pub, 3, m::MGMT_SET_POLICY, policy, second).encode()),
            refusal(m::SW_CMD_NONCE));
  // A deny needs none, and one given without a nonce leaves the armed one.
  const Bytes armed = b._new_command_nonce();
  EXPECT_EQ(b._signed_command(made(f.org, owner_pub, 4, m::MGMT_DENY_DURER, deny(1, T + 9)).encode())[0],
            m::MGMT_SIGNED_CMD);
  EXPECT_EQ(b._cmd_nonce(), armed);
}

TEST(SoftBadgeCommands, StoreFailuresRestoreTheOwnerRecord) {
  for (const bool throws : {false, true}) {
    SoftBadgeBench f;
    auto& b = *f.badge;
    const Bytes owner_pub = f.owner_pub();
    const Bytes nonce = b._new_command_nonce();
    const Bytes cmd = made(f.org, owner_pub, 7, m::MGMT_RELEASE, {0x00}, nonce).encode();
    const Snapshot before(b);
    f.commit_ok = false;
    f.commit_throws = throws;
    if (throws) {
      EXPECT_THROW(b._signed_command(cmd), std::runtime_error);
    } else {
      EXPECT_EQ(b._signed_command(cmd), refusal(m::SW_CMD_NOT_STORED));
    }
    EXPECT_TRUE(Snapshot(b) == before) << throws;
    EXPECT_FALSE(b._release_reply) << throws;
    // The nonce stayed armed: the same command goes through once stored.
    f.commit_ok = true;
    f.commit_throws = false;
    EXPECT_EQ(b._signed_command(cmd)[0], m::MGMT_SIGNED_CMD) << throws;
    EXPECT_TRUE(b._releasing) << throws;
  }
}

TEST(SoftBadgeCommands, MissingHandlers) {
  SoftBadgeBench bare(true, false, false);
  auto& b = *bare.badge;
  const Bytes owner_pub = bare.owner_pub();
  EXPECT_EQ(b._signed_command(made(bare.org, owner_pub, 1, m::MGMT_FIND, n::find_body(5, n::FIND_LED)).encode()),
            refusal(m::SW_CMD_NO_HANDLER));
  EXPECT_EQ(b._signed_command(made(bare.org, owner_pub, 1, m::MGMT_VENDOR, {applets::VENDOR_INFO}).encode()),
            refusal(m::SW_CMD_NO_HANDLER));
  EXPECT_EQ(b._notify_counter, 0);
  EXPECT_EQ(b.owner->cmd_counter, 0);
  // Release, policy and deny need no applet handlers.
  EXPECT_EQ(b._signed_command(made(bare.org, owner_pub, 1, m::MGMT_DENY_DURER, deny(3, T + 50)).encode())[0],
            m::MGMT_SIGNED_CMD);
}

TEST(SoftBadgeCommands, DenyListOfEightGivesWayOnlyToALaterTime) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  std::uint64_t counter = 0;
  const auto run = [&](const Bytes& body) {
    const Bytes cmd = made(f.org, owner_pub, ++counter, m::MGMT_DENY_DURER, body).encode();
    return command::open_reply(owner_pub, cmd, ByteView(b._signed_command(cmd)).subspan(1)).result;
  };
  for (std::uint8_t agent = 1; agent <= 8; ++agent) run(deny(agent, T + 100 + agent));
  const DenyList full = b.owner->denied_agents;
  EXPECT_EQ(run(deny(9, T + 101)), (Bytes{m::MGMT_DENY_DURER, 8}));
  EXPECT_EQ(b.owner->denied_agents, full);
  EXPECT_EQ(run(deny(9, T + 102)), (Bytes{m::MGMT_DENY_DURER, 8}));
  EXPECT_EQ(b.owner->denied_agents.size(), 8u);
  EXPECT_EQ(std::count_if(b.owner->denied_agents.begin(), b.owner->denied_agents.end(),
                          [](const auto& e) { return e.first == Bytes(8, 1); }),
            0);
}

TEST(SoftBadgeCommands, TheEphemeralSealingKeyGoesOnEveryPath) {
  SoftBadgeBench f;
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  // A key made without the ephemeral flag blocks the sealing key.
  f.store->generate(BOOTSTRAP_HANDLE, false);
  const Bytes cmd =
      made(f.org, owner_pub, 1, m::MGMT_VENDOR, {0xC8}, b._new_command_nonce(), f.org.envelope_pub()).encode();
  const Bytes answer = b._signed_command(cmd);
  EXPECT_EQ(command::open_reply(owner_pub, cmd, ByteView(answer).subspan(1)).result, refusal(0x6F00));
  EXPECT_FALSE(f.store->exists(BOOTSTRAP_HANDLE));
}

TEST(SoftBadgeCommands, SignedReleaseThroughTheSession) {
  SoftBadgeBench f;
  auto sess = f.open();
  auto& b = *f.badge;
  const Bytes owner_pub = f.owner_pub();
  const Bytes nonce = f.ask(*sess->session, CH_MGMT, Bytes{m::MGMT_CMD_CHALLENGE});
  const Bytes cmd = made(f.org, owner_pub, 1, m::MGMT_RELEASE, {0x00}, Bytes(nonce.begin() + 1, nonce.end())).encode();
  Bytes record{m::MGMT_SIGNED_CMD};
  record.insert(record.end(), cmd.begin(), cmd.end());
  const Bytes answer = f.ask(*sess->session, CH_MGMT, record);
  EXPECT_EQ(command::open_reply(owner_pub, cmd, ByteView(answer).subspan(1)).result, Bytes{m::MGMT_RELEASE});
  EXPECT_EQ(b.state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(b.session());
  EXPECT_FALSE(f.store->exists(OWNER_HANDLE));
  ASSERT_TRUE(b.release_receipt());
  EXPECT_EQ(command::release_reply_of(*b.release_receipt()), Bytes(answer.begin() + 1, answer.end()));
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
