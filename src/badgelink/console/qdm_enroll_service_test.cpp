/*
 * Drives the enrollment service through whole enrollments and checks what it stores, returns and
 * throws at each step. The fixture hands its services a shared in-memory store, a fixed kek and a
 * settable clock, unless a test supplies its own store or key. Tests step a badge through create,
 * identity frame, code and receipt, then read the store's row versions to tell whether a step was
 * saved. Others load one row twice, or from two threads, to show that one save wins. Expiry is
 * tested by moving the clock rather than by waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "badgelink/agent/enroll_link.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/console/qdm.h"
#include "badgelink/peers/soft_badge.h"
#include "tests/fixtures/qdm_enroll_badge.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badgelink::qdm_enroll {
namespace {

namespace m = messages;
using qdm_store::MemoryEnrollmentStore;
using qdm_store::SqliteEnrollmentStore;
using qdm_store::StoreConflict;
using testing::ScriptedEnrollBadge;
using Raised = std::pair<std::string, std::string>;

constexpr std::int64_t kNow = 1'750'000'000;
const Bytes kKek(16, 0x4B);

// Turns a thrown error into a comparable pair of class name and text. For AttestationRefused the
// text is the reason() code, not what(), and {"none", ""} means nothing was thrown. Exceptions
// outside the two caught types pass through to the test.
template <class F>
Raised raised(F&& f) {
  try {
    f();
  } catch (const attestation::AttestationRefused& e) {
    return {"AttestationRefused", e.reason()};
  } catch (const BadgeLinkError& e) {
    return {std::string(e.class_name()), e.what()};
  }
  return {"none", ""};
}

std::shared_ptr<const OrgCA> make_ca() {
  qdm_ca::OrgCAOptions options;
  // The CA's clock stays at kNow even when a test moves the fixture's clock, so credentials are
  // issued as of kNow throughout.
  options.clock = [] { return kNow; };
  return std::make_shared<OrgCA>(OrgCA::create("acme", std::make_shared<InMemoryKeyStore>(), std::move(options)));
}

struct ServiceFixture : ::testing::Test {
  // Fills in what the test left unset and keeps the rest, such as ttl_seconds or attestation. The
  // clock and sink are always replaced by the fixture's own. Both capture this, so a service must
  // not outlive the fixture.
  ServiceOptions options(ServiceOptions o = {}) {
    o.store = o.store ? o.store : store;
    if (!o.kek) o.kek = kKek;
    // The lambda reads the member at each call, so assigning to now also moves time for services
    // that are already built.
    o.clock = [this] { return now.load(); };
    o.identity_sink = [this](const BadgeIdentity& id) { sunk.push_back(id); };
    return o;
  }
  // The service is built on first use. The threaded test calls this through to_code before
  // starting its threads, so the emplace does not race.
  EnrollmentService& svc() {
    if (!service) service.emplace(ca, options());
    return *service;
  }
  // create, then the identity frame: the enrollment waits for the code.
  std::string to_code(ScriptedEnrollBadge& badge) {
    auto [id, hello] = svc().create(badge.mac, badge.bootstrap_pub());
    EXPECT_FALSE(svc().handle(id, badge.identify(hello)));
    return id;
  }
  // Counts saves: create stores version 1 and each later save adds one. The row must still be
  // live, because the optional is dereferenced unchecked.
  std::int64_t version(const std::string& id) { return store->get("pending:" + id, now)->second; }

  // Atomic because the concurrent test reads it from two threads through the clock.
  std::atomic<std::int64_t> now{kNow};
  std::shared_ptr<const OrgCA> ca = make_ca();
  std::shared_ptr<MemoryEnrollmentStore> store = std::make_shared<MemoryEnrollmentStore>();
  std::vector<BadgeIdentity> sunk;
  std::optional<EnrollmentService> service;
};

TEST_F(ServiceFixture, ConstructorStoreAndKekRules) {
  testing::TempDir dir{"qdm-service"};
  auto sqlite = std::make_shared<SqliteEnrollmentStore>((dir.path() / "e.db").string());
  const Raised shared_no_kek = {"StateError", "a shared enrollment store needs an explicit kek"};
  const Raised kek16 = {"StateError", "kek must be 16 bytes"};
  struct Case {
    std::string name;
    std::shared_ptr<EnrollmentStore> store;
    std::optional<Bytes> kek;
    Raised expected;
  };
  const std::vector<Case> cases = {
      {"memory, no kek", std::make_shared<MemoryEnrollmentStore>(), std::nullopt, {"none", ""}},
      {"no store, no kek", nullptr, std::nullopt, {"none", ""}},
      {"sqlite, no kek", sqlite, std::nullopt, shared_no_kek},
      {"sqlite, 16", sqlite, kKek, {"none", ""}},
      {"sqlite, 32", sqlite, Bytes(32, 1), kek16},
      {"memory, 32", std::make_shared<MemoryEnrollmentStore>(), Bytes(32, 1), kek16},
      {"none, empty", nullptr, Bytes{}, kek16},
  };
  // An absent key and an empty one are different cases: nullopt asks for a random key, while an
  // engaged empty vector goes through the length check and fails. The sqlite store without a key
  // fails on the earlier store rule.
  for (const Case& c : cases) {
    EXPECT_EQ(raised([&] { EnrollmentService(ca, {.store = c.store, .kek = c.kek}); }), c.expected) << c.name;
  }
}

TEST_F(ServiceFixture, CreateStoresASealedPendingRecord) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = svc().create(badge.mac, badge.bootstrap_pub());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hello.size(), 89u);
  EXPECT_EQ(svc().status(id), "awaiting_badge");
  const auto d = svc().describe(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->created_at, kNow);
  // The default ttl is 300 seconds, counted from the clock value at create.
  EXPECT_EQ(d->expires_at, kNow + 300);
  EXPECT_EQ(d->mac, badge.mac);
  EXPECT_EQ(d->attempts_left, 5);
  EXPECT_EQ(d->assurance, "retrofit");
  EXPECT_FALSE(d->failure);

  const auto row = store->get("pending:" + id, kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->second, 1);
  const auto [created, state] = svc()._open(id, row->first);
  EXPECT_EQ(created, kNow);
  // The 35 extra bytes are the 13-byte nonce, 14 bytes of TLV framing around the state and an
  // 8-byte tag.
  EXPECT_EQ(row->first.size(), state.size() + 35);
  // The plaintext is {1: created_at, 2: state}, bound to the identifier.
  const Bytes nonce(row->first.begin(), row->first.begin() + 13);
  Bytes aad = wire::bytes_of(_STATE_AAD);
  aad.insert(aad.end(), id.begin(), id.end());
  // The 32-digit identifier follows a 34-byte prefix.
  EXPECT_EQ(aad.size(), 66u);
  const Bytes plain = crypto::ccm_decrypt(kKek, nonce, aad, ByteView(row->first).subspan(13));
  // Tag 1, then the two-byte length 0, 8: created_at is stored as eight bytes. Decrypting by hand
  // with kKek pins the record layout independently of _open.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 3), (Bytes{1, 0, 8}));
  EXPECT_EQ(wire::decode_tlv(plain).at(2), state);
  EXPECT_EQ(raised([&] { svc()._open(std::string(32, '0'), row->first); }),
            Raised("CryptoError", "AES-CCM tag mismatch"));
  // With 12 bytes the whole blob is taken as the nonce and the ciphertext is empty, so the nonce
  // length is what gets refused.
  EXPECT_EQ(raised([&] { svc()._open(id, Bytes(12, 0)); }), Raised("CryptoError", "CCM nonce must be 13 bytes"));
}

TEST_F(ServiceFixture, RecordCopiedUnderAnotherIdentifierDoesNotOpen) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = svc().create(badge.mac, badge.bootstrap_pub());
  const std::string other(32, 'a');
  // The row itself is valid and unexpired under the new key; just the identifier in the
  // authenticated data differs. The store lookup therefore succeeds and the failure comes from the
  // tag.
  store->put("pending:" + other, store->get("pending:" + id, kNow)->first, kNow + 300, kNow, std::nullopt);
  const Raised mismatch = {"CryptoError", "AES-CCM tag mismatch"};
  EXPECT_EQ(raised([&] { svc().handle(other, badge.identify(hello)); }), mismatch);
  // status and describe swallow StateError only, so a record that does not open is reported as an
  // error and not as an unknown enrollment.
  EXPECT_EQ(raised([&] { svc().status(other); }), mismatch);
  EXPECT_EQ(raised([&] { svc().describe(other); }), mismatch);
}

TEST_F(ServiceFixture, ExpiryIsFixedAtCreate) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = svc().create(badge.mac, badge.bootstrap_pub());
  // One second before expiry the step still works and saves. Had that save counted the ttl from
  // its own time, the row would live until kNow + 599 and the checks at kNow + 300 would fail.
  now = kNow + 299;
  svc().handle(id, badge.identify(hello));
  EXPECT_EQ(svc().status(id), "awaiting_code");
  now = kNow + 300;
  EXPECT_EQ(raised([&] { svc().enter_code(id, badge.code()); }), Raised("StateError", "unknown or expired enrollment"));
  EXPECT_FALSE(svc().status(id));
  EXPECT_FALSE(svc().describe(id));
  EXPECT_FALSE(svc().cancel(id));

  // With a ttl of 0 the expiry equals the creation time. create still returns an identifier, but
  // the row already counts as expired in the same second.
  EnrollmentService zero(ca, options({.ttl_seconds = 0}));
  auto [zid, zhello] = zero.create(badge.mac, badge.bootstrap_pub());
  EXPECT_EQ(zid.size(), 32u);
  EXPECT_FALSE(zero.status(zid));
}

TEST_F(ServiceFixture, WrongCodeIsSavedAndOutOfPhaseCodeIsNot) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = svc().create(badge.mac, badge.bootstrap_pub());
  // A code before the identity frame raises StateError, which enter_code does not catch for
  // saving, so the version stays 1.
  EXPECT_EQ(raised([&] { svc().enter_code(id, "123456"); }), Raised("StateError", "no code expected in phase AWAIT_ID"));
  EXPECT_EQ(version(id), 1);
  svc().handle(id, badge.identify(hello));
  EXPECT_EQ(version(id), 2);
  try {
    svc().enter_code(id, "x");
    FAIL();
  } catch (const ClaimCodeError& e) {
    // One wrong code out of five leaves four. The next lines check that the stored record agrees
    // with the exception, which requires the save made before the rethrow.
    EXPECT_EQ(e.attempts_left(), 4);
  }
  EXPECT_EQ(svc().describe(id)->attempts_left, 4);
  EXPECT_EQ(version(id), 3);
  // A frame the session refuses is not saved.
  EXPECT_EQ(raised([&] { svc().handle(id, Bytes{0xCB, 0x23}); }).first, "StateError");
  EXPECT_EQ(version(id), 3);
}

TEST_F(ServiceFixture, RefusedAttestationIsSaved) {
  attestation::AttestationTrust trust;
  // With require set, a badge that brings no attestation is refused, and the scripted badge is
  // such a badge.
  trust.require = true;
  EnrollmentService strict(ca, options({.attestation = std::make_shared<const attestation::AttestationTrust>(trust)}));
  ScriptedEnrollBadge badge;
  auto [id, hello] = strict.create(badge.mac, badge.bootstrap_pub());
  EXPECT_EQ(raised([&] { strict.handle(id, badge.identify(hello)); }),
            Raised("AttestationRefused", "attestation_required"));
  // Both calls reload the session from the store, so they pass only if the refusal was saved
  // before it was thrown on.
  EXPECT_EQ(strict.status(id), "failed");
  EXPECT_EQ(strict.failure(id), "attestation_required");
  // A trust named at create serves that call only: later steps use the service's.
  EnrollmentService lax(ca, options({.attestation = std::make_shared<const attestation::AttestationTrust>(trust)}));
  ScriptedEnrollBadge other;
  // Trust{} is an engaged but null option, which turns the check off for the session built inside
  // create. The trust is not in the saved state, so handle reloads with the service's strict one
  // and refuses.
  auto [oid, ohello] = lax.create(other.mac, other.bootstrap_pub(), {.attestation = Trust{}});
  EXPECT_EQ(raised([&] { lax.handle(oid, other.identify(ohello)); }).first, "AttestationRefused");
}

TEST_F(ServiceFixture, CompletionWithTheSoftwareBadge) {
  auto keys = std::make_shared<InMemoryKeyStore>();
  soft_badge::SoftBadge badge(keys, Bytes{0xA0, 1, 2, 3, 4, 5});
  const auto [mac, bootstrap] = enroll_link::parse_enroll_link(badge.begin_enrollment());
  auto [id, hello] = svc().create(mac, bootstrap, {.org_name = "Acme"});
  const Bytes id_frame = badge._enroll_handle_hello(wire::Frame::decode(hello), hello);
  EXPECT_FALSE(svc().handle(id, id_frame));
  ASSERT_TRUE(badge.claim_code());
  const Bytes result = svc().enter_code(id, *badge.claim_code());
  // While the receipt is outstanding, the stored result can be fetched again and is byte for byte
  // the frame that enter_code returned.
  EXPECT_EQ(svc().result(id), result);
  EXPECT_EQ(svc().status(id), "awaiting_confirm");
  badge._enroll_handle_result(wire::Frame::decode(result), result);
  // Moves the fixture clock so that the completion time differs from the creation time;
  // enrolled_at below must show the later one.
  now = kNow + 10;
  EXPECT_FALSE(svc().handle(id, badge.confirm()));

  EXPECT_EQ(svc().status(id), "claimed");
  // describe, failure and result read the pending row alone, which completion removed, whereas
  // status still finds the done record.
  EXPECT_FALSE(svc().describe(id));
  EXPECT_FALSE(svc().failure(id));
  EXPECT_EQ(raised([&] { svc().result(id); }), Raised("StateError", "unknown or expired enrollment"));
  const auto identity = svc().completion(id);
  ASSERT_TRUE(identity);
  EXPECT_EQ(svc().completion(id), identity);
  EXPECT_EQ(identity->org_id, "acme");
  EXPECT_EQ(identity->mac, mac);
  EXPECT_EQ(identity->enrolled_at, static_cast<std::uint64_t>(kNow + 10));
  EXPECT_EQ(identity->owner_pub, keys->public_key(soft_badge::OWNER_HANDLE));
  // Verified at kNow rather than at the completion time, matching the CA's fixed clock.
  credential::Credential::decode(identity->membership_cred).verify(ca->anchor_pub(), kNow, 0);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], *identity);
  EXPECT_EQ(svc().identities().at(identity->owner_kid()), *identity);
  EXPECT_FALSE(store->get("pending:" + id, now));
  // The done record is a new row with its own version count, so it is at 1 although the pending
  // row had been saved several times.
  EXPECT_EQ(store->get("done:" + id, now)->second, 1);
  EXPECT_FALSE(svc().cancel(id));
  EXPECT_EQ(svc().status(id), "claimed");
  // The done record was written at kNow + 10 and lives 300 seconds from there, so kNow + 310 is
  // the first moment it is gone.
  now = kNow + 10 + 300;
  EXPECT_FALSE(svc().completion(id));
  EXPECT_FALSE(svc().status(id));
}

TEST_F(ServiceFixture, StateTooLongForTheSealIsNotStored) {
  ScriptedEnrollBadge badge;
  // A state of 65530 bytes fits one TLV value, but with its 14 bytes of
  // framing not AES-CCM's two-byte length field.
  EnrollmentSession probe(*ca, badge.mac, badge.bootstrap_pub(), {.policy = Bytes(60000, 1)});
  probe.start();
  // The probe measures the state's fixed overhead. If its state is 60200 bytes, the overhead is
  // 200 and the policy becomes 65330, which makes a state of exactly 65530; sealing then needs
  // 65544 bytes, over the 65535 limit.
  const std::size_t policy = 60000 + (65530 - probe.to_state().size());
  try {
    svc().create(badge.mac, badge.bootstrap_pub(), {.policy = Bytes(policy, 1)});
    FAIL() << "an unsealable state was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "AES-CCM message longer than 65535 bytes");
  }
  // One byte more no longer fits the TLV value.
  EXPECT_EQ(raised([&] { svc().create(badge.mac, badge.bootstrap_pub(), {.policy = Bytes(policy + 6, 1)}); }).first,
            "WireFormatError");
  // Twenty bytes fewer give a state of 65510 and a sealed message of 65524, which fits both
  // limits.
  EXPECT_EQ(raised([&] { svc().create(badge.mac, badge.bootstrap_pub(), {.policy = Bytes(policy - 20, 1)}); }).first,
            "none");
}

TEST_F(ServiceFixture, CancelAndUnknownIdentifiers) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = svc().create(badge.mac, badge.bootstrap_pub());
  EXPECT_TRUE(svc().cancel(id));
  EXPECT_FALSE(svc().cancel(id));
  const std::string never = "f00d";
  // result throws for an unknown identifier, while the four queries after it return empty.
  EXPECT_EQ(raised([&] { svc().result(never); }), Raised("StateError", "unknown or expired enrollment"));
  EXPECT_FALSE(svc().failure(never));
  EXPECT_FALSE(svc().status(never));
  EXPECT_FALSE(svc().describe(never));
  EXPECT_FALSE(svc().completion(never));
}

TEST_F(ServiceFixture, StepsThatReadOneVersionSaveOnce) {
  ScriptedEnrollBadge badge;
  const std::string id = to_code(badge);
  // Both sessions are independent copies of the row at version 2, as two overlapping requests
  // would hold them.
  auto [first, created, v1] = svc()._load(id, kNow);
  auto [second, created2, v2] = svc()._load(id, kNow);
  ASSERT_EQ(v1, v2);
  (void)raised([&] { first.enter_code("1"); });
  // The right code is saved first and moves the row to version 3. The other copy still carries
  // version 2, so its save is refused and cannot replace the issued result with a mere attempt
  // count.
  second.enter_code(badge.code());
  svc()._save(id, second, created2, v2, kNow);
  EXPECT_EQ(raised([&] { svc()._save(id, first, created, v1, kNow); }),
            Raised("StoreConflict", "pending:" + id + " changed since it was read"));
  EXPECT_EQ(svc().status(id), "awaiting_confirm");
}

TEST_F(ServiceFixture, ConcurrentCodesOnOneEnrollmentIssueOneResult) {
  // Two threads enter the right code at once: one result is stored and
  // returned; the other call fails (on the store, or finding no code
  // expected) and hands out no second result under the same channel key.
  for (int round = 0; round < 5; ++round) {
    ScriptedEnrollBadge badge;
    const std::string id = to_code(badge);
    std::atomic<int> ok{0}, conflict{0};
    std::vector<Bytes> results(2);
    auto enter = [&](int i) {
      try {
        // Each thread writes its own element of a vector that is already sized, so no lock is
        // needed; the main thread reads them after both joins.
        results[i] = svc().enter_code(id, badge.code());
        ++ok;
      } catch (const StoreConflict&) {
        // Both calls loaded version 2 and the other one saved first.
        ++conflict;
      } catch (const StateError&) {
        ++conflict;  // the winner saved before this call loaded
      }
    };
    std::thread a(enter, 0), b(enter, 1);
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(conflict.load(), 1);
    // Whatever the interleaving, the stored result is one of those returned.
    const auto stored = svc().result(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == results[0] || *stored == results[1]);
  }
}

TEST_F(ServiceFixture, TwoServicesOnOneSqliteFile) {
  testing::TempDir dir{"qdm-service"};
  const std::string path = (dir.path() / "e.db").string();
  // Two store objects on one path stand for two processes. They need the same kek, since each must
  // open records the other sealed.
  EnrollmentService a(ca, options({.store = std::make_shared<SqliteEnrollmentStore>(path), .kek = kKek}));
  EnrollmentService b(ca, options({.store = std::make_shared<SqliteEnrollmentStore>(path), .kek = kKek}));
  ScriptedEnrollBadge badge;
  auto [id, hello] = a.create(badge.mac, badge.bootstrap_pub());
  EXPECT_FALSE(b.handle(id, badge.identify(hello)));
  EXPECT_EQ(a.status(id), "awaiting_code");
  // Two services that read the same version: the first save wins.
  auto [sa, ca_at, va] = a._load(id, kNow);
  auto [sb, cb_at, vb] = b._load(id, kNow);
  (void)raised([&] { sa.enter_code("1"); });
  (void)raised([&] { sb.enter_code("2"); });
  b._save(id, sb, cb_at, vb, kNow);
  EXPECT_EQ(raised([&] { a._save(id, sa, ca_at, va, kNow); }),
            Raised("StoreConflict", "pending:" + id + " changed since it was read"));
  // Four, not three: the wrong code tried through the losing save was never stored, so only the
  // winner's attempt counts.
  EXPECT_EQ(a.describe(id)->attempts_left, 4);
  EnrollmentService stranger(ca, options({.store = std::make_shared<SqliteEnrollmentStore>(path),
                                          .kek = Bytes(16, 0x11)}));
  // The other key finds the row but cannot open it, and status lets the CryptoError through
  // instead of reporting the enrollment as unknown.
  EXPECT_EQ(raised([&] { stranger.status(id); }), Raised("CryptoError", "AES-CCM tag mismatch"));
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_enroll
