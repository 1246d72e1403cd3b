/*
 * Drives the badge through claim, cancel, release, reset and power loss, with a console fixture
 * playing the other side of the link. Fixture joins the badge to an in-memory key store, a
 * counting applet handler and a hand-moved monotonic clock, and its helpers stop the claim at a
 * chosen stage. The tests then look straight into the badge's fields and the key store, so they
 * also show what a refused step left untouched. Refusals are compared as a pair of exception class
 * and message. Messages must go in claim order, because both sides hash the same growing
 * transcript.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "badgelink/agent/enroll_link.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::soft_badge {
namespace {

namespace m = messages;
using credential::CredType;
using testing::BadgeLinkOrg;
using testing::ClaimConsole;
using testing::ORG_NOW;
using testing::raised;
using testing::Raised;

const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
const Raised kOk = {"none", ""};

// Replies are empty because the tests here look at resets alone. The release test uses the count
// to show that ending two open sessions resets the applets once.
class CountingApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override { ++resets; }
  int resets = 0;
};

// The clock lambda captures this, so a Fixture has to stay where it was built; moving one would
// leave the badge reading the old object's mono.
struct Fixture {
  explicit Fixture(SoftBadgeOptions options = {}) {
    // Clock and applets passed in by a test are overwritten here; other options, such as the
    // attestation, go through unchanged.
    options.clock = [this] { return mono; };
    options.applets = applets;
    badge = std::make_unique<SoftBadge>(store, kMac, std::move(options));
  }

  // Runs a claim up to the pending result; returns the console.
  std::unique_ptr<ClaimConsole> to_result(std::optional<std::string_view> base = std::nullopt) {
    // The console gets nothing but the link, as a real one would, and takes the bootstrap key from
    // it. Each frame is handed over both decoded and raw because the handler hashes the raw bytes.
    auto console = std::make_unique<ClaimConsole>(org, badge->begin_enrollment(base));
    const Bytes hello = console->hello();
    console->take_id(badge->_enroll_handle_hello(wire::Frame::decode(hello), hello));
    return console;
  }
  // The console seals whatever fields it is given, so a row with bad content still passes the tag
  // check and reaches the field check it is meant for.
  void send_result(ClaimConsole& console, const wire::Fields& inner) {
    const Bytes frame = console.result(inner);
    badge->_enroll_handle_result(wire::Frame::decode(frame), frame);
  }
  std::unique_ptr<ClaimConsole> to_confirm() {
    auto console = to_result();
    send_result(*console, console->result_fields());
    return console;
  }

  // These members stand before the badge so that they are ready when the constructor uses them and
  // outlive it on destruction, which runs in reverse order.
  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<CountingApplets> applets = std::make_shared<CountingApplets>();
  std::int64_t mono = 5000;
  BadgeLinkOrg org;
  std::unique_ptr<SoftBadge> badge;
};

// Follows one claim from link to receipt and checks the badge against the console at each stage,
// then that a second confirm is refused.
TEST(SoftBadgeClaim, FullClaimThenConfirm) {
  Fixture f;
  auto& b = *f.badge;
  auto console = f.to_result();
  EXPECT_EQ(b.state, BadgeState::ENROLL_AWAIT_RESULT);
  std::vector<std::int64_t> tags;
  for (const auto& [tag, _] : console->id_fields) tags.push_back(tag);
  EXPECT_EQ(tags, (std::vector<std::int64_t>{m::E_OWNER_PUB, m::E_DEVICE_PUB, m::E_POP_OWNER, m::E_POP_DEVICE}));
  EXPECT_EQ(console->owner_pub, f.store->public_key(OWNER_HANDLE));
  EXPECT_EQ(console->device_pub, f.store->public_key(DEVICE_HANDLE));
  // Both sides compute the code on their own from the shared secret and the transcript, so
  // equality shows that they agree on both.
  ASSERT_TRUE(b._enroll->code);
  EXPECT_EQ(b._enroll->code->size(), 6u);
  EXPECT_EQ(*b._enroll->code, console->code);

  f.send_result(*console, console->result_fields());
  EXPECT_EQ(b.state, BadgeState::ENROLL_AWAIT_CONFIRM);
  // Copied now because confirm moves the pending record out and then destroys the context; the
  // copy is compared with the final owner below.
  const OwnerRecord pending = *b._enroll->pending;
  EXPECT_EQ(pending.owner_epoch, 1);
  EXPECT_EQ(pending.org_id, "acme");
  EXPECT_TRUE(pending.policy.empty());
  EXPECT_TRUE(pending.advert_keys.empty());
  EXPECT_FALSE(b._enroll->org_name);
  EXPECT_EQ(*b._enroll->result_hash, crypto::sha256(console->membership));
  EXPECT_FALSE(b.owner);

  // The seven seconds spent waiting must not count. The envelope is applied at confirm, so 30
  // seconds later the clock reads ORG_NOW + 30 and not ORG_NOW + 37.
  f.mono += 7;
  const Bytes receipt = b.confirm();
  // The last byte of the five-byte start, 0x6E, is 110, which is what remains of the 115 bytes
  // after it.
  ASSERT_EQ(receipt.size(), 115u);
  EXPECT_EQ(Bytes(receipt.begin(), receipt.begin() + 5), (Bytes{0xCB, 0x23, 0x03, 0x00, 0x6E}));
  console->check_receipt(receipt);

  EXPECT_EQ(b.state, BadgeState::CLAIMED);
  EXPECT_EQ(b.owner, pending);
  EXPECT_EQ(b._owner_epoch, 1);
  EXPECT_FALSE(b._enroll);
  EXPECT_FALSE(f.store->exists(BOOTSTRAP_HANDLE));
  EXPECT_TRUE(f.store->exists(OWNER_HANDLE));
  EXPECT_EQ(b.clock.epoch, 1);
  EXPECT_EQ(b.clock.flags, 0);
  f.mono += 30;
  EXPECT_EQ(b.clock.now(), static_cast<Seconds>(ORG_NOW + 30));
  EXPECT_EQ(b._notify_counter, 0);
  // The context is gone by now, so the state check in confirm has to come before it is
  // dereferenced.
  EXPECT_EQ(raised([&] { b.confirm(); }), (Raised{"StateError", "nothing awaiting confirmation"}));
  EXPECT_EQ(b.state, BadgeState::CLAIMED);
}

TEST(SoftBadgeClaim, FixtureClaimAgreesOnTheCode) {
  Fixture f;
  const std::string code = f.org.claim(*f.badge);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(f.badge->state, BadgeState::CLAIMED);
}

TEST(SoftBadgeClaim, EnrollmentLinkBaseAndFreshBootstrapKeys) {
  Fixture f;
  auto& b = *f.badge;
  const std::string on_default = b.begin_enrollment("");
  // Searching backwards from position 0 can match nowhere but at the start, so a result of 0 is a
  // prefix test. The text after the # begins with kMac in lower-case hex.
  EXPECT_EQ(on_default.rfind(std::string(enroll_link::DEFAULT_BASE) + "#a00102030405.", 0), 0u) << on_default;
  const std::string first = b.begin_enrollment("https://claim.example.invalid/x");
  EXPECT_EQ(first.rfind("https://claim.example.invalid/x#", 0), 0u);
  const std::string second = b.begin_enrollment();
  // Each begin makes a new bootstrap key, and the store holds the one from the latest link.
  EXPECT_NE(enroll_link::parse_enroll_link(first).second, enroll_link::parse_enroll_link(second).second);
  EXPECT_EQ(enroll_link::parse_enroll_link(second).second, f.store->public_key(BOOTSTRAP_HANDLE));

  // A console holding the first link cannot open the badge's reply.
  ClaimConsole stale(f.org, first);
  const Bytes hello = stale.hello();
  // The badge accepts this hello, since its ephemeral key is valid. The two sides derive different
  // secrets, because the console used the replaced bootstrap key, and so the mismatch shows when
  // the console opens the reply.
  const Bytes id = b._enroll_handle_hello(wire::Frame::decode(hello), hello);
  EXPECT_THROW(stale.take_id(id), CryptoError);
}

// A refused begin must be harmless: the state check precedes the removal of the owner key, so the
// keys in use are the same afterwards.
TEST(SoftBadgeClaim, BeginRefusedOutsideUnclaimedAndAwaitHello) {
  Fixture f;
  auto& b = *f.badge;
  auto console = f.to_result();
  EXPECT_EQ(raised([&] { b.begin_enrollment(); }),
            (Raised{"StateError", "cannot enroll from BadgeState.ENROLL_AWAIT_RESULT"}));
  EXPECT_TRUE(f.store->exists(OWNER_HANDLE));
  f.send_result(*console, console->result_fields());
  // The bootstrap key is compared by value, because a begin that got past the check would put a
  // new key under the same handle and an existence test would not notice.
  const Bytes bootstrap = f.store->public_key(BOOTSTRAP_HANDLE);
  EXPECT_EQ(raised([&] { b.begin_enrollment(); }),
            (Raised{"StateError", "cannot enroll from BadgeState.ENROLL_AWAIT_CONFIRM"}));
  EXPECT_EQ(f.store->public_key(BOOTSTRAP_HANDLE), bootstrap);
  b.confirm();
  const Bytes owner_key = f.store->public_key(OWNER_HANDLE);
  EXPECT_EQ(raised([&] { b.begin_enrollment(); }), (Raised{"StateError", "cannot enroll from BadgeState.CLAIMED"}));
  EXPECT_EQ(f.store->public_key(OWNER_HANDLE), owner_key);
  EXPECT_EQ(b.state, BadgeState::CLAIMED);
}

TEST(SoftBadgeClaim, AttestationAddsReferenceAndSignature) {
  auto attest_key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  const Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x07};  // only its digest is used here
  Fixture f(SoftBadgeOptions{.attestation = Attestation{cert, attest_key}});
  auto console = f.to_result();
  std::vector<std::int64_t> tags;
  for (const auto& [tag, _] : console->id_fields) tags.push_back(tag);
  // Same four tags as a claim without attestation, followed by the two that the option adds.
  EXPECT_EQ(tags, (std::vector<std::int64_t>{m::E_OWNER_PUB, m::E_DEVICE_PUB, m::E_POP_OWNER, m::E_POP_DEVICE,
                                             m::E_ATTEST_REF, m::E_ATTEST_SIG}));
  EXPECT_EQ(console->id_fields.at(m::E_ATTEST_REF), crypto::sha256(cert));
  // The hello hash is the transcript hash before ENROLL_ID was appended.
  transcript::Transcript hello_only = transcript::Transcript::from_chunks(
      {wire::bytes_of(m::ENROLL_TRANSCRIPT), f.badge->_enroll->transcript.chunks()[1]});
  // Chunk 0 is the label a transcript starts with and chunk 1 the raw hello. The live transcript
  // already holds the reply, so its own hash would not match what was signed.
  const Bytes digest = attestation::claim_digest(hello_only.hash(), console->owner_pub, console->device_pub);
  EXPECT_TRUE(attestation::verify_digest(crypto::public_bytes(*attest_key), digest,
                                         console->id_fields.at(m::E_ATTEST_SIG)));
}

TEST(SoftBadgeClaim, HelloRefusalsAndTheKeptSecondHelloFailure) {
  Fixture f;
  auto& b = *f.badge;
  b.begin_enrollment();
  // The first row lacks the ephemeral key, the second is one byte short of the 65 a key takes, and
  // the third has the right length but is no valid point.
  const std::vector<std::pair<wire::Fields, std::string>> rows = {
      {{{m::E_NONCE, Bytes(16, 1)}}, "WireFormatError"},
      {{{m::E_EPHEMERAL, Bytes(64, 4)}}, "WireFormatError"},
      {{{m::E_EPHEMERAL, Bytes(65, 4)}}, "CryptoError"},  // off the curve
  };
  for (const auto& [fields, cls] : rows) {
    const Bytes raw = wire::Frame(m::ENROLL_HELLO, fields).encode();
    EXPECT_EQ(raised([&] { b._enroll_handle_hello(wire::Frame::decode(raw), raw); }).first, cls);
    EXPECT_EQ(b.state, BadgeState::ENROLL_AWAIT_HELLO);
    // One chunk, the starting label, shows that the refused hello was not added. The rows share
    // one claim, so each also depends on the one before having left no trace.
    EXPECT_EQ(b._enroll->transcript.chunks().size(), 1u);
    EXPECT_FALSE(b._enroll->z);
    EXPECT_FALSE(f.store->exists(OWNER_HANDLE));
  }

  // A hello that fails after the owner key was made blocks the next hello
  // with the store's "already in use" until the claim restarts.
  class DeviceSignFails final : public InMemoryKeyStore {
   public:
    Bytes sign(std::string_view handle, ByteView data) override {
      // The device signature is the first use of this key for signing and comes after the owner
      // key is generated, so the failure leaves that key behind.
      if (handle == DEVICE_HANDLE && fail) throw KeyStoreError("device key busy");
      return InMemoryKeyStore::sign(handle, data);
    }
    bool fail = true;
  };
  auto store = std::make_shared<DeviceSignFails>();
  SoftBadge g(store, kMac, SoftBadgeOptions{.applets = std::make_shared<CountingApplets>()});
  BadgeLinkOrg org;
  ClaimConsole console(org, g.begin_enrollment());
  const Bytes hello = console.hello();
  EXPECT_EQ(raised([&] { g._enroll_handle_hello(wire::Frame::decode(hello), hello); }).first, "KeyStoreError");
  EXPECT_TRUE(store->exists(OWNER_HANDLE));
  store->fail = false;
  EXPECT_EQ(raised([&] { g._enroll_handle_hello(wire::Frame::decode(hello), hello); }),
            (Raised{"KeyStoreError", "handle 'owner' already in use"}));
  EXPECT_EQ(g.state, BadgeState::ENROLL_AWAIT_HELLO);
  // Starting again removes the leftover owner key. It also replaces the bootstrap key, so a new
  // console has to be built from the new link.
  ClaimConsole again(org, g.begin_enrollment());
  const Bytes hello2 = again.hello();
  again.take_id(g._enroll_handle_hello(wire::Frame::decode(hello2), hello2));
  EXPECT_EQ(g.state, BadgeState::ENROLL_AWAIT_RESULT);
}

// Sends one faulty result after another into the same claim and ends with a good one at the edge
// of the limits, which works because refusals leave the transcript as it was.
TEST(SoftBadgeClaim, ResultRowsLeaveTheClaimWaiting) {
  Fixture f;
  auto& b = *f.badge;
  auto console = f.to_result();
  const Bytes owner_pub = console->owner_pub;
  const wire::Fields good = console->result_fields();
  // Has the same org id as the fixture's organisation but its own root key, so its envelope can be
  // told apart by the key alone.
  BadgeLinkOrg other("acme");
  // The correct nonce for this claim. Envelope rows that use it fail because of their issuer and
  // not because of the nonce.
  const Bytes bound = clock::enrollment_clock_nonce(console->reply_hash());
  // Changes one field in a copy of a good result, so that each row has a single cause of failure.
  auto with = [&](std::int64_t tag, Bytes value) {
    wire::Fields inner = good;
    inner[tag] = std::move(value);
    return inner;
  };
  auto membership = [&](std::uint64_t nb, std::uint64_t na, CredType type = CredType::MEMBERSHIP) {
    return with(m::E_MEMBERSHIP, f.org.issue(type, owner_pub, nb, na));
  };
  auto without = [&](std::int64_t tag) {
    wire::Fields inner = good;
    inner.erase(tag);
    return inner;
  };
  struct Row {
    std::string name;
    wire::Fields inner;
    Raised expected;
  };
  // The skew applies to the start alone: 301 seconds ahead is refused and 300 is accepted below,
  // while an end equal to the clock has already expired. The envelopes from zeta and from the
  // second acme fail at signature verification, before the org id is compared. With "acme2" the
  // envelope is genuine, so it gets as far as the binding check.
  const std::vector<Row> rows = {
      {"start 301 s after the clock", membership(ORG_NOW + 301, ORG_NOW + 9000),
       {"CredentialExpired", "credential not yet valid"}},
      {"ends at the clock", membership(ORG_NOW - 10, ORG_NOW), {"CredentialExpired", "credential expired"}},
      {"not a membership", membership(ORG_NOW - 10, ORG_NOW + 10, CredType::DURER),
       {"CredentialError", "result credential is not a membership cred"}},
      {"another subject", with(m::E_MEMBERSHIP, f.org.issue(CredType::MEMBERSHIP, f.org.anchor_pub)),
       {"CredentialError", "membership subject is not our owner key"}},
      {"nonce of another claim", with(m::E_CLOCK, f.org.envelope(ORG_NOW, Bytes(16, 7)).encode()),
       {"CredentialError", "enrollment clock envelope is not bound to this claim"}},
      {"envelope of another org id", with(m::E_CLOCK, BadgeLinkOrg("zeta").envelope(ORG_NOW, bound).encode()),
       {"CredentialError", "clock envelope from another issuer"}},
      {"envelope from another key", with(m::E_CLOCK, other.envelope(ORG_NOW, bound).encode()),
       {"CredentialError", "clock envelope from another issuer"}},
      {"org text is not the envelope's", with(m::E_ORG, wire::bytes_of("acme2")),
       {"CredentialError", "enrollment clock envelope is not bound to this claim"}},
      {"org not utf-8", with(m::E_ORG, Bytes{0xFF}), {"WireFormatError", "field is not valid utf-8"}},
      {"no clock", without(m::E_CLOCK), {"WireFormatError", "missing required tag 15"}},
      {"no membership", without(m::E_MEMBERSHIP), {"WireFormatError", "missing required tag 10"}},
      {"name of 49 bytes", with(m::E_ORG_NAME, Bytes(49, 'n')), {"WireFormatError", "organisation name too long"}},
  };
  const std::size_t chunks = b._enroll->transcript.chunks().size();
  for (const auto& row : rows) {
    EXPECT_EQ(raised([&] { f.send_result(*console, row.inner); }), row.expected) << row.name;
    EXPECT_EQ(b.state, BadgeState::ENROLL_AWAIT_RESULT) << row.name;
    EXPECT_FALSE(b._enroll->pending) << row.name;
    // An unchanged chunk count matters for the next row: the result is opened under the transcript
    // hash, so one extra chunk would make later results fail at the seal.
    EXPECT_EQ(b._enroll->transcript.chunks().size(), chunks) << row.name;
  }
  // A wrong seal fails the tag check.
  const Bytes tampered = wire::Frame(m::ENROLL_RESULT, {{m::E_CIPHERTEXT, Bytes(40, 1)}}).encode();
  EXPECT_EQ(raised([&] { b._enroll_handle_result(wire::Frame::decode(tampered), tampered); }).first, "CryptoError");

  // The start may lie exactly 300 s after the clock; names are replace-decoded.
  wire::Fields edge = membership(ORG_NOW + 300, ORG_NOW + 9000);
  edge[m::E_ORG_NAME] = Bytes{'A', 0xFF, 'B'};
  edge[m::E_POLICY] = Bytes{1, 2};
  edge[m::E_ADVERT_KEYS] = Bytes{3};
  f.send_result(*console, edge);
  EXPECT_EQ(b.state, BadgeState::ENROLL_AWAIT_CONFIRM);
  // The byte 0xFF is not valid UTF-8 and becomes the replacement character, EF BF BD. The literal
  // is split because a B directly after \xBD would be read as another hex digit.
  EXPECT_EQ(b._enroll->org_name, "A\xEF\xBF\xBD" "B");
  EXPECT_EQ(b._enroll->pending->policy, (Bytes{1, 2}));
  EXPECT_EQ(b._enroll->pending->advert_keys, Bytes{3});
  console->check_receipt(b.confirm());
}

// Cancelling ends the three claim states and does nothing in the other two. Each row gets its own
// fixture and a function that brings the badge to its state.
TEST(SoftBadgeClaim, CancelRows) {
  struct Row {
    std::string name;
    std::function<void(Fixture&)> reach;
    bool cancels;
  };
  const std::vector<Row> rows = {
      {"unclaimed", [](Fixture&) {}, false},
      {"await hello", [](Fixture& f) { f.badge->begin_enrollment(); }, true},
      {"await result", [](Fixture& f) { f.to_result(); }, true},
      {"await confirm", [](Fixture& f) { f.to_confirm(); }, true},
      {"claimed", [](Fixture& f) { f.org.claim(*f.badge); }, false},
  };
  for (const auto& row : rows) {
    Fixture f;
    row.reach(f);
    const BadgeState before = f.badge->state;
    // Recorded because the two rows that do not cancel differ: a claimed badge has an owner key to
    // keep and an unclaimed one has none.
    const bool had_owner_key = f.store->exists(OWNER_HANDLE);
    f.badge->cancel_enrollment();
    if (row.cancels) {
      EXPECT_EQ(f.badge->state, BadgeState::UNCLAIMED) << row.name;
      EXPECT_FALSE(f.badge->_enroll) << row.name;
      EXPECT_FALSE(f.store->exists(OWNER_HANDLE)) << row.name;
      EXPECT_FALSE(f.store->exists(BOOTSTRAP_HANDLE)) << row.name;
    } else {
      EXPECT_EQ(f.badge->state, before) << row.name;
      EXPECT_EQ(f.store->exists(OWNER_HANDLE), had_owner_key) << row.name;
    }
    // The epoch moves at confirm, so even a claim cancelled while awaiting confirmation leaves it
    // at 0.
    EXPECT_EQ(f.badge->_owner_epoch, before == BadgeState::CLAIMED ? 1 : 0) << row.name;
    EXPECT_TRUE(f.store->exists(DEVICE_HANDLE));
  }
}

TEST(SoftBadgeClaim, ConfirmFailureChangesNothing) {
  Fixture f;
  auto console = f.to_confirm();
  // Taking the key away makes the receipt signature fail, which is the first step in confirm that
  // can. The checks below show that nothing had been committed by then.
  f.store->remove(OWNER_HANDLE);
  EXPECT_EQ(raised([&] { f.badge->confirm(); }).first, "KeyStoreError");
  EXPECT_EQ(f.badge->state, BadgeState::ENROLL_AWAIT_CONFIRM);
  EXPECT_TRUE(f.badge->_enroll);
  EXPECT_FALSE(f.badge->owner);
  EXPECT_EQ(f.badge->_owner_epoch, 0);
  EXPECT_TRUE(f.store->exists(BOOTSTRAP_HANDLE));
}

TEST(SoftBadgeRelease, ReleaseForgetsTheOrganisationAndKeepsTheRest) {
  Fixture f;
  auto& b = *f.badge;
  f.org.claim(b);
  // Opens both session slots with an id and a key of their own, stored as "session_eph" and
  // "session_eph1", so that release has to clean up more than the selected slot.
  for (std::int64_t slot : {0, 1}) {
    b.select_session(slot);
    b.session_id() = Bytes{static_cast<std::uint8_t>(slot)};
    f.store->generate(b._session_handle(), true);
  }
  b.select_session(0);
  b.paired_recent.push_back({Bytes{1}, "pc", 10});
  b.pair_record.denied[Bytes{2}] = 3;
  // Set by hand, as no release exchange runs here; the receipt is built from this reply further
  // down.
  b._release_reply = Bytes{0x42, 0x43};
  b._releasing = true;
  b._notify_counter = 9;
  b.local_enforce = true;
  b.clock.new_nonce();

  b.release();
  EXPECT_EQ(b.state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(b.owner);
  EXPECT_FALSE(b._releasing);
  EXPECT_FALSE(f.store->exists(OWNER_HANDLE));
  EXPECT_FALSE(f.store->exists("session_eph"));
  EXPECT_FALSE(f.store->exists("session_eph1"));
  EXPECT_TRUE(f.store->exists(DEVICE_HANDLE));
  // The epoch outlives the owner so that the next claim can be told from this one.
  EXPECT_EQ(b._owner_epoch, 1);
  EXPECT_EQ(b.pair_record.generation, 1);
  EXPECT_TRUE(b.pair_record.denied.empty());
  EXPECT_TRUE(b.paired_recent.empty());
  EXPECT_FALSE(b._slots[0].session_id || b._slots[1].session_id);
  // Epoch 0 means the clock no longer belongs to an organisation, although it goes on telling the
  // time.
  EXPECT_EQ(b.clock.epoch, 0);
  EXPECT_TRUE(b.clock.now());  // the clock keeps its time
  EXPECT_EQ(b._notify_counter, 0);
  EXPECT_TRUE(b.local_enforce);
  EXPECT_EQ(f.applets->resets, 1);

  const Bytes expected = wire::Frame(m::RELEASE_RECEIPT, {{m::RR_REPLY, Bytes{0x42, 0x43}}}).encode();
  EXPECT_EQ(b.release_receipt(), expected);
  b.power_loss();
  EXPECT_EQ(b.release_receipt(), expected);
  b.factory_reset();
  EXPECT_EQ(b.release_receipt(), expected);
  // Beginning a new enrolment is what finally drops the reply; release, power loss and factory
  // reset all kept it.
  b.begin_enrollment();
  EXPECT_FALSE(b.release_receipt());

  // A new claim gets the next epoch.
  b.cancel_enrollment();
  f.org.claim(b);
  // The cancelled enrolment above took no number, so this claim gets 2 and not 3.
  EXPECT_EQ(b._owner_epoch, 2);
  EXPECT_EQ(b.owner->owner_epoch, 2);
}

// Covers the three ways into a factory reset. A generation of 1 in each case shows that the PCs
// were forgotten exactly once, whichever branch ran.
TEST(SoftBadgeRelease, FactoryResetRows) {
  Fixture unclaimed;
  unclaimed.badge->session_id() = Bytes{1};
  unclaimed.badge->factory_reset();
  EXPECT_EQ(unclaimed.badge->state, BadgeState::UNCLAIMED);
  EXPECT_EQ(unclaimed.badge->pair_record.generation, 1);
  EXPECT_EQ(unclaimed.badge->session_id(), Bytes{1});  // kept as stated: sessions stay open

  Fixture claiming;
  claiming.to_result();
  claiming.badge->factory_reset();
  EXPECT_EQ(claiming.badge->state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(claiming.store->exists(OWNER_HANDLE));
  EXPECT_FALSE(claiming.store->exists(BOOTSTRAP_HANDLE));
  EXPECT_EQ(claiming.badge->pair_record.generation, 1);

  Fixture claimed;
  claimed.org.claim(*claimed.badge);
  // The same session id as in the unclaimed case, but here the reset goes through release, which
  // ends the sessions.
  claimed.badge->session_id() = Bytes{1};
  claimed.badge->factory_reset();
  EXPECT_EQ(claimed.badge->state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(claimed.badge->owner);
  EXPECT_FALSE(claimed.badge->session_id());
  EXPECT_EQ(claimed.badge->pair_record.generation, 1);
  EXPECT_FALSE(claimed.store->exists(OWNER_HANDLE));
}

TEST(SoftBadgePowerLoss, ClaimInProgressFallsBackKeepingItsKeys) {
  Fixture f;
  f.to_confirm();
  f.badge->power_loss();
  EXPECT_EQ(f.badge->state, BadgeState::UNCLAIMED);
  EXPECT_FALSE(f.badge->_enroll);
  // Kept as stated: the interrupted claim's keys stay until the next begin.
  EXPECT_TRUE(f.store->exists(OWNER_HANDLE));
  EXPECT_TRUE(f.store->exists(BOOTSTRAP_HANDLE));
  // The leftover keys do not get in the way: begin_enrollment removes the owner key and overwrites
  // the bootstrap key.
  f.org.claim(*f.badge);
  EXPECT_EQ(f.badge->state, BadgeState::CLAIMED);
}

TEST(SoftBadgePowerLoss, ClaimedBadgeKeepsItsOwnerAndForgetsVolatileState) {
  Fixture f;
  auto& b = *f.badge;
  f.org.claim(b);
  // Gives the record a value that differs from a newly claimed one, so the comparison after the
  // power loss would notice a rebuilt owner.
  b.owner->cmd_counter = 4;
  const OwnerRecord before = *b.owner;
  b.paired_recent.push_back({Bytes{1}, "pc", 10});
  b._pair_done = Bytes{1};
  b._pair_anchor = std::pair<Seconds, std::int64_t>{ORG_NOW, f.mono};
  b._time_signed_mono = f.mono;
  b.local_time_source = "signed";
  b._time_prop = TimeProposal{};
  // The pairing lock and the declined proposal are set along with the volatile fields but must
  // survive, unlike the pending proposal itself.
  b._pair_locked_until = 77;
  b._time_prop_declined = Bytes{5};
  b._last_find = std::pair<std::int64_t, std::int64_t>{1, 2};
  b.session_id() = Bytes{1};
  // No flag is set beforehand, so the request for fresh time seen later comes from the power loss.
  EXPECT_EQ(b._clock_hint().second, 0);

  b.power_loss();
  EXPECT_EQ(b.state, BadgeState::CLAIMED);
  EXPECT_EQ(b.owner, before);
  EXPECT_TRUE(b.paired_recent.empty());
  EXPECT_FALSE(b._pair_done || b._pair_anchor || b._time_signed_mono || b._time_prop || b._last_find);
  EXPECT_EQ(b.local_time_source, "none");
  EXPECT_EQ(b._pair_locked_until, 77);
  EXPECT_EQ(b._time_prop_declined, Bytes{5});
  EXPECT_FALSE(b.session_id());
  EXPECT_EQ(b.clock.epoch, 1);
  // The clock restarts from its persisted floor but asks for a fresh time.
  EXPECT_EQ(b._clock_hint().second & badge_clock::FLAG_NEEDS_FRESH, badge_clock::FLAG_NEEDS_FRESH);
  // The time is known, so the flag above comes from the clock's own flags and not from the
  // missing-time branch in _clock_hint.
  EXPECT_TRUE(b.clock.now());
}

TEST(SoftBadgeClockReads, HintAndSecurityTime) {
  Fixture f;
  auto& b = *f.badge;
  EXPECT_EQ(raised([&] { b._security_now(); }),
            (Raised{"StateError", "badge clock unknown: needs a fresh clock envelope"}));
  const auto [n1, s1] = b._clock_hint();
  EXPECT_EQ(s1, badge_clock::FLAG_NEEDS_FRESH);
  const auto [n2, s2] = b._clock_hint();
  EXPECT_EQ(n1.size(), 16u);
  EXPECT_NE(n1, n2);
  // The second hint replaced the first nonce, so just the newer one is accepted.
  EXPECT_FALSE(b.clock.take_nonce(n1));
  EXPECT_TRUE(b.clock.take_nonce(n2));

  // An unclaimed badge with a recent signed time needs none.
  b._time_signed_mono = f.mono;
  EXPECT_EQ(b._clock_hint().second, 0);
  // One day after the signed time, 86400 seconds, the unclaimed badge asks for a new one.
  f.mono += 86400;
  EXPECT_EQ(b._clock_hint().second, badge_clock::FLAG_NEEDS_FRESH);

  // A claimed badge reports its clock's flags; its time serves security checks.
  Fixture g;
  g.org.claim(*g.badge);
  g.mono += 5;
  EXPECT_EQ(g.badge->_security_now(), static_cast<Seconds>(ORG_NOW + 5));
  g.badge->clock.flags = badge_clock::FLAG_AHEAD;
  // The clock has a time, so the hint passes on the clock's flag and adds nothing to it.
  EXPECT_EQ(g.badge->_clock_hint().second, badge_clock::FLAG_AHEAD);
}

// This badge was never claimed, so no organisation time was stored to restart from, whereas the
// claimed badge above still has a time after losing power.
TEST(SoftBadgeClockReads, NoPersistedFloorMeansNoTimeAfterPowerLoss) {
  Fixture f;
  f.badge->power_loss();
  EXPECT_EQ(raised([&] { f.badge->_security_now(); }).first, "StateError");
}

}  // namespace
}  // namespace talvenor::badgelink::soft_badge
