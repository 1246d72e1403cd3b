/*
 * Runs OrgCA against an in-memory key store and a clock frozen at T, so expected lifetimes can be
 * written as offsets from T. GoogleTest builds a new fixture for each test, which gives every test
 * an empty store and a zero read counter. A test makes a CA, issues credentials, clock envelopes
 * or commands, then reads back their fields or checks the refusal. Refusal texts are mostly
 * compared word for word, so rewording a message in the CA breaks tests here. The counter of clock
 * reads shows whether a refusal came before the CA asked for the time.
 */
#include "badgelink/console/qdm_ca.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/notify.h"

namespace talvenor::badgelink::qdm_ca {
namespace {

namespace m = messages;

// Small enough that a double keeps its fraction: values below 2^31 leave at least 22 bits for it,
// so T + 0.9 and T + 3600.7 stay distinct from whole seconds in the not_after tests.
constexpr std::int64_t T = 1'800'000'000;

// Every call generates a new key pair and drops the private half. Tests that compare a subject or
// owner must therefore keep the result in a local.
Bytes point() { return crypto::public_bytes(crypto::generate_p256()); }
// Has the exact length the command nonce check accepts, and is constant so that a later call can
// serve as the expected value.
Bytes nonce16() { return Bytes(16, 0xA5); }

struct Fixture : ::testing::Test {
  // Shared with the CA, so a test can look at the stored keys directly, add one later, or build a
  // second CA over the same keys.
  std::shared_ptr<InMemoryKeyStore> ks = std::make_shared<InMemoryKeyStore>();
  std::int64_t now = T;
  int clock_reads = 0;
  OrgCAOptions opts() {
    OrgCAOptions o;
    // The lambda captures the fixture itself, so a CA made with these options must not outlive the
    // test. The CAs here are locals of the test bodies.
    o.clock = [this] {
      ++clock_reads;
      return now;
    };
    return o;
  }
  // Works once per store: the signing handle is taken afterwards, and a second call throws
  // KeyStoreError.
  OrgCA make() { return OrgCA::create("acme", ks, opts()); }
};

using OrgCATest = Fixture;

TEST_F(OrgCATest, ConstructionWithoutSigningKeyFailsAndGeneratesNothing) {
  try {
    // The apostrophe in the organisation name is deliberate: the message must then wrap the name
    // in double quotes, while the handle keeps its single quotes.
    OrgCA ca("ac'me", ks, opts());
    FAIL() << "constructed";
  } catch (const KeyStoreError& e) {
    EXPECT_STREQ(e.what(),
                 "no signing key for org \"ac'me\" at handle 'org_issuing'; refusing to continue "
                 "(create it explicitly with OrgCA.create)");
  }
  EXPECT_FALSE(ks->exists("org_issuing"));
  EXPECT_FALSE(ks->exists("org_issuing:envelope"));
}

TEST_F(OrgCATest, CreateRefusesTakenHandleAndKeepsExistingEnvelopeKey) {
  // The envelope key exists before the CA does, so create has to adopt it. Generating a new one
  // would change envelope_pub and fail the comparison below.
  const Bytes env = ks->generate("org_issuing:envelope");
  OrgCA ca = make();
  EXPECT_EQ(ca.envelope_pub(), env);
  EXPECT_EQ(ca.anchor_pub(), ks->public_key("org_issuing"));
  const Bytes anchor = ca.anchor_pub();
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can still check the type.
  EXPECT_THROW(
      {
        try {
          make();
        } catch (const KeyStoreError& e) {
          EXPECT_STREQ(e.what(), "handle 'org_issuing' already in use");
          throw;
        }
      },
      KeyStoreError);
  // The refused create must leave the first signing key in place, since replacing it would change
  // the anchor that earlier records verify against.
  EXPECT_EQ(ks->public_key("org_issuing"), anchor);
  // A CA over the existing key signs with the same anchor.
  EXPECT_EQ(OrgCA("acme", ks, opts()).anchor_pub(), anchor);
}

TEST_F(OrgCATest, AnchorKidIsSha256HeadAndStandsInEveryRecord) {
  OrgCA ca = make();
  const Bytes digest = crypto::sha256(ca.anchor_pub());
  // The kid is the first 8 of the 32 digest bytes.
  EXPECT_EQ(ca.anchor_kid(), Bytes(digest.begin(), digest.begin() + 8));
  EXPECT_EQ(ca.issue_device(point()).issuer_kid(), ca.anchor_kid());
  EXPECT_EQ(ca.issue_clock().issuer_kid(), ca.anchor_kid());
  EXPECT_EQ(ca.issue_command(point(), 1, m::MGMT_DENY_DURER, Bytes(16, 1)).issuer_kid(), ca.anchor_kid());
}

TEST_F(OrgCATest, CredentialsCarryTypeScopeLifetimeAndVerify) {
  OrgCA ca = make();
  const Bytes subject = point();
  // Pairs an issued credential with what it should carry, so one loop covers all four kinds.
  struct Row {
    credential::Credential cred;
    CredType type;
    Scope scope;
    std::int64_t ttl;
  };
  const std::vector<Row> rows = {
      {ca.issue_device(subject), CredType::DEVICE, Scope::NONE, DEVICE_CRED_TTL},
      {ca.issue_bridge(subject), CredType::BRIDGE, Scope::NONE, DEVICE_CRED_TTL},
      {ca.issue_membership(subject), CredType::MEMBERSHIP, Scope::PRESENCE, MEMBERSHIP_TTL},
      {ca.issue_durer(subject), CredType::DURER, DURER_DEFAULT_SCOPE, DURER_CRED_TTL},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    EXPECT_EQ(r.cred.cred_type(), r.type);
    EXPECT_EQ(r.cred.scope(), r.scope);
    EXPECT_EQ(r.cred.subject(), subject);
    EXPECT_EQ(r.cred.org_id(), "acme");
    // Validity starts 60 seconds before now, while the end is counted from now and not from the
    // start. A lifetime of ttl therefore spans ttl + 60 seconds.
    EXPECT_EQ(r.cred.not_before(), static_cast<std::uint64_t>(T - 60));
    EXPECT_EQ(r.cred.not_after(), static_cast<std::uint64_t>(T + r.ttl));
    EXPECT_TRUE(r.cred.claims().empty());
    EXPECT_NO_THROW(r.cred.verify(ca.anchor_pub(), T));
  }
  // Pins the number itself. The durer row compares the scope with the same constant and would not
  // notice if its value changed.
  EXPECT_EQ(static_cast<std::uint32_t>(DURER_DEFAULT_SCOPE), 11u);
  // Device and bridge differ only in type.
  EXPECT_EQ(rows[0].cred.subject(), rows[1].cred.subject());
  EXPECT_EQ(rows[0].cred.not_after(), rows[1].cred.not_after());
}

TEST_F(OrgCATest, ExplicitNotBeforeKeepsNotAfterFromNow) {
  OrgCA ca = make();
  // With a ttl of 100 and a start at T + 5 the end is T + 100, not T + 105: moving the start
  // shortens the validity instead of shifting it.
  const auto cred = ca._issue(CredType::DEVICE, point(), Scope::NONE, 100, {.not_before = T + 5, .claims = {}});
  EXPECT_EQ(cred.not_before(), static_cast<std::uint64_t>(T + 5));
  EXPECT_EQ(cred.not_after(), static_cast<std::uint64_t>(T + 100));
}

TEST_F(OrgCATest, DurerPcNameClaim) {
  OrgCA ca = make();
  EXPECT_TRUE(ca.issue_durer(point(), {.pc_name = ""}).claims().empty());
  // Outer spaces are trimmed before the name becomes a claim, so "  PC-7 " is stored as "PC-7".
  const auto named = ca.issue_durer(point(), {.scope = Scope::OBSERVE, .ttl = 5, .pc_name = "  PC-7 "});
  ASSERT_EQ(named.claims().size(), 1u);
  EXPECT_EQ(named.claims()[0].first, credential::CLAIM_PC_NAME);
  EXPECT_EQ(named.pc_name(), "PC-7");
  EXPECT_EQ(named.scope(), Scope::OBSERVE);
  EXPECT_EQ(named.not_after(), static_cast<std::uint64_t>(T + 5));
  // The credentials issued above have read the clock, so the count restarts here to cover the
  // refused call alone.
  clock_reads = 0;
  try {
    ca.issue_durer(point(), {.pc_name = "   "});
    FAIL() << "issued";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not a showable computer name: '   '");
  }
  EXPECT_EQ(clock_reads, 0);
}

TEST_F(OrgCATest, ClockEnvelopeAndEpochBump) {
  OrgCA ca = make();
  const auto env = ca.issue_clock();
  EXPECT_EQ(env.t_issue(), static_cast<std::uint64_t>(T));
  // Without options the window is 86400 seconds, one day, and the envelope has no nonce.
  EXPECT_EQ(env.not_after(), static_cast<std::uint64_t>(T + 86400));
  EXPECT_TRUE(env.nonce().empty());
  EXPECT_EQ(env.epoch(), 1);
  EXPECT_NO_THROW(env.verify(ca.anchor_pub()));
  EXPECT_EQ(ca.bump_clock_epoch(), 2);
  // A bump affects envelopes issued after it: this one carries epoch 2, while the one above was
  // signed with epoch 1.
  const auto fresh = ca.issue_clock({.nonce = nonce16(), .window = 30});
  EXPECT_EQ(fresh.epoch(), 2);
  EXPECT_EQ(fresh.nonce(), nonce16());
  EXPECT_EQ(fresh.not_after(), static_cast<std::uint64_t>(T + 30));
}

TEST_F(OrgCATest, ConcurrentEpochBumpsLoseNothing) {
  OrgCA ca = make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Four threads with 1000 bumps each, starting from epoch 1, must end at 1 + 4 * 1000 = 4001. A
    // separate read and write in the bump could lose some of them.
    threads.emplace_back([&ca] {
      for (int j = 0; j < 1000; ++j) ca.bump_clock_epoch();
    });
  }
  // All threads must be joined before the total is read and before ca, which they hold by
  // reference, is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ca.clock_epoch.load(), 4001);
}

// One refused call and its expected text. The message is a std::string so that the comparison with
// what() is by content and not by pointer.
struct Refusal {
  const char* name;
  std::int64_t op;
  Bytes body;
  CommandOptions options;
  std::uint64_t counter;
  std::string message;
};

TEST_F(OrgCATest, IssueCommandRefusalsInStepOrder) {
  OrgCA ca = make();
  const Bytes find = notify::find_body(10);
  const Bytes msg = notify::message_body(1, "hello");
  // Rows with two faults fix the order of the checks. "ttl and not_after" also has a 1-byte nonce,
  // yet the clash is reported; "ttl before counter" has both at 0, and the ttl is reported. The
  // limit depends on the operation: 3600 seconds for find and show message, 604800 for deny and
  // ext apdu. A not_after of T + 0.9 leaves zero whole seconds and is refused, and NaN must be
  // refused too.
  const std::vector<Refusal> rows = {
      {"unknown op", 0x41, {1}, {}, 1, "op 0x41 is not a management operation"},
      {"small op", 7, {1}, {}, 1, "op 0x07 is not a management operation"},
      {"empty body", m::MGMT_RELEASE, {}, {}, 1, "a command needs an operation body"},
      {"empty deny", m::MGMT_DENY_DURER, {}, {}, 1, "a command needs an operation body"},
      {"release 00 00", m::MGMT_RELEASE, {0, 0}, {}, 1, "a release carries no parameters"},
      {"bad policy", m::MGMT_SET_POLICY, {0xFF}, {}, 1, "a policy command carries exactly one relay policy"},
      {"deny 15", m::MGMT_DENY_DURER, Bytes(15, 1), {}, 1, "a deny command carries a kid and a time (deny_body)"},
      {"deny 17", m::MGMT_DENY_DURER, Bytes(17, 1), {}, 1, "a deny command carries a kid and a time (deny_body)"},
      {"ttl and not_after", m::MGMT_DENY_DURER, Bytes(16, 1), {.ttl = 10, .nonce = {1}, .not_after = T + 10.0}, 1,
       "give a command a ttl or a not_after, not both"},
      {"nonce 15", m::MGMT_DENY_DURER, Bytes(16, 1), {.ttl = {}, .nonce = Bytes(15, 1), .not_after = {}}, 1,
       "a command nonce is 16 bytes"},
      {"nonce 17", m::MGMT_DENY_DURER, Bytes(16, 1), {.ttl = {}, .nonce = Bytes(17, 1), .not_after = {}}, 1,
       "a command nonce is 16 bytes"},
      {"release without nonce", m::MGMT_RELEASE, {0}, {}, 1,
       "a critical command is signed only for the badge's session nonce"},
      {"policy without nonce", m::MGMT_SET_POLICY, command::policy_body(true), {}, 1,
       "a critical command is signed only for the badge's session nonce"},
      {"short ext apdu", m::MGMT_EXT_APDU, {0, 1, 2}, {}, 1,
       "a critical command is signed only for the badge's session nonce"},
      {"find ttl 3601", m::MGMT_FIND, find, {.ttl = 3601, .nonce = {}, .not_after = {}}, 1, "ttl must be 1..3600 seconds"},
      {"ext ttl 604801", m::MGMT_EXT_APDU, {0, 0x01, 0, 0}, {.ttl = 604801, .nonce = nonce16(), .not_after = {}}, 1,
       "ttl must be 1..604800 seconds"},
      {"ttl 0", m::MGMT_DENY_DURER, Bytes(16, 1), {.ttl = 0, .nonce = {}, .not_after = {}}, 1, "ttl must be 1..604800 seconds"},
      {"ttl negative", m::MGMT_SHOW_MESSAGE, msg, {.ttl = -5, .nonce = {}, .not_after = {}}, 1, "ttl must be 1..3600 seconds"},
      {"ttl before counter", m::MGMT_DENY_DURER, Bytes(16, 1), {.ttl = 0, .nonce = {}, .not_after = {}}, 0,
       "ttl must be 1..604800 seconds"},
      {"not_after now", m::MGMT_DENY_DURER, Bytes(16, 1), {.ttl = {}, .nonce = {}, .not_after = T + 0.9}, 1,
       "not_after must be 1..604800 seconds from now"},
      {"not_after past window", m::MGMT_FIND, find, {.ttl = {}, .nonce = {}, .not_after = T + 3601.0}, 1,
       "not_after must be 1..3600 seconds from now"},
      {"not_after nan", m::MGMT_FIND, find, {.ttl = {}, .nonce = {}, .not_after = std::numeric_limits<double>::quiet_NaN()}, 1,
       "not_after must be 1..3600 seconds from now"},
      {"counter 0", m::MGMT_DENY_DURER, Bytes(16, 1), {}, 0, "counter must be a positive u64"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      ca.issue_command(point(), r.counter, r.op, r.body, r.options);
      // Records the failure and goes on, so the remaining rows still run; FAIL would leave the
      // test at the first one.
      ADD_FAILURE() << "signed";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
}

TEST_F(OrgCATest, RefusalsBeforeTheClockStepDoNotReadTheClock) {
  OrgCA ca = make();
  clock_reads = 0;
  // One refusal for a missing nonce and one for a malformed body; both must come before the time
  // is read.
  EXPECT_THROW(ca.issue_command(point(), 1, m::MGMT_RELEASE, Bytes{0}), std::invalid_argument);
  EXPECT_THROW(ca.issue_command(point(), 1, m::MGMT_FIND, Bytes{1, 2, 3}), std::invalid_argument);
  EXPECT_EQ(clock_reads, 0);
  ca.issue_command(point(), 1, m::MGMT_DENY_DURER, Bytes(16, 1));
  // Exactly one read per signed command, so its issue time and expiry rest on the same instant.
  EXPECT_EQ(clock_reads, 1);
}

TEST_F(OrgCATest, DefaultTtlsAndNotAfterAtWindowEdge) {
  OrgCA ca = make();
  const Bytes owner = point();
  EXPECT_EQ(ca.issue_command(owner, 1, m::MGMT_SHOW_MESSAGE, notify::message_body(1, "hi")).not_after(),
            static_cast<std::uint64_t>(T + 3600));
  // The default can be shorter than the limit: find gets 300 of its 3600 seconds, and deny below
  // gets 86400 of 604800.
  EXPECT_EQ(ca.issue_command(owner, 1, m::MGMT_FIND, notify::find_body(10)).not_after(),
            static_cast<std::uint64_t>(T + 300));
  EXPECT_EQ(ca.issue_command(owner, 1, m::MGMT_DENY_DURER, Bytes(16, 1)).not_after(),
            static_cast<std::uint64_t>(T + 86400));
  // The fraction is cut before the limit is applied, so T + 3600.7 passes as T + 3600, the last
  // allowed second.
  EXPECT_EQ(ca.issue_command(owner, 1, m::MGMT_FIND, notify::find_body(10), {.not_after = T + 3600.7}).not_after(),
            static_cast<std::uint64_t>(T + 3600));
  EXPECT_EQ(ca.issue_command(owner, 1, m::MGMT_EXT_APDU, Bytes{0, 1, 0, 0}, {.ttl = 604800, .nonce = nonce16()})
                .not_after(),
            static_cast<std::uint64_t>(T + 604800));
  // The highest u64 is still a valid counter; only 0 is refused.
  EXPECT_EQ(ca.issue_command(owner, std::numeric_limits<std::uint64_t>::max(), m::MGMT_DENY_DURER, Bytes(16, 1))
                .counter(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(OrgCATest, SignedCommandFieldsRoundTripAndVerify) {
  OrgCA ca = make();
  const Bytes owner = point();
  const auto cmd = ca.issue_command(owner, 42, m::MGMT_RELEASE, Bytes{0}, {.nonce = nonce16()});
  // Reads the fields from a decoded copy, so the checks cover the encoding as well as what was
  // signed.
  const auto back = command::SignedCommand::decode(cmd.encode());
  EXPECT_EQ(back, cmd);
  EXPECT_EQ(back.org_id(), "acme");
  EXPECT_EQ(back.badge_kid(), credential::kid_of(owner));
  EXPECT_EQ(back.counter(), 42u);
  EXPECT_EQ(back.t_issue(), static_cast<std::uint64_t>(T));
  EXPECT_EQ(back.nonce(), nonce16());
  EXPECT_TRUE(back.seal_to().empty());
  EXPECT_NO_THROW(back.verify(ca.anchor_pub()));
}

TEST_F(OrgCATest, SealedCommandNeedsEnvelopeKey) {
  // Creates the signing key alone and then uses the plain constructor, which leaves the CA without
  // an envelope key.
  ks->generate("org_issuing");
  OrgCA bare("acme", ks, opts());
  EXPECT_FALSE(bare.envelope_pub().has_value());
  const Bytes vendor = {0xC8, 1};
  try {
    bare.issue_command(point(), 1, m::MGMT_VENDOR, vendor, {.nonce = nonce16()});
    FAIL() << "signed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "this organisation has no envelope key for a sealed answer");
  }
  // Unsealed commands still sign; the vendor command needs its nonce first.
  EXPECT_NO_THROW(bare.issue_command(point(), 1, m::MGMT_DENY_DURER, Bytes(16, 1)));
  EXPECT_THROW(bare.issue_command(point(), 1, m::MGMT_VENDOR, vendor), std::invalid_argument);
  // The envelope key is looked up on every read.
  const Bytes env = ks->generate("org_issuing:envelope");
  EXPECT_EQ(bare.envelope_pub(), env);
  EXPECT_EQ(bare.issue_command(point(), 1, m::MGMT_VENDOR, vendor, {.nonce = nonce16()}).seal_to(), env);
}

TEST_F(OrgCATest, OpenAnswerOpensSealedAnswerBoundToCommandBytes) {
  OrgCA ca = make();
  const auto cmd = ca.issue_command(point(), 1, m::MGMT_VENDOR, Bytes{0xC8, 1}, {.nonce = nonce16()});
  const Bytes sent = cmd.encode();
  const auto eph = crypto::generate_p256();
  // The test plays the badge: it combines its ephemeral private key with the envelope key named in
  // the command. The CA must reach the same secret from its own private key and the ephemeral
  // public key.
  const auto z = crypto::ecdh(eph, cmd.seal_to());
  const Bytes answer = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes sealed = command::seal_answer(crypto::public_bytes(eph), Bytes(z.begin(), z.end()), sent, answer);
  EXPECT_EQ(ca.open_answer(sent, sealed), answer);
  Bytes altered = sent;
  // Flips one bit in the middle of the command. The answer is bound to the exact bytes sent, so
  // opening it with the altered command must fail at the tag.
  altered[altered.size() / 2] ^= 1;
  try {
    ca.open_answer(altered, sealed);
    FAIL() << "opened";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "AES-CCM tag mismatch");
  }
  // An empty answer is reported as a format error, not as a failed decryption.
  EXPECT_THROW(ca.open_answer(sent, Bytes{}), WireFormatError);
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_ca
