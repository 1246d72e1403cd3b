// The key store contract, run over the memory and file stores alike, and the
// interface's own parts: the default export refusal, require_absent, the type
// name, WELL_KNOWN and the secure-element placeholder.
#include "badgelink/agent/keystore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "badgelink/agent/keystore_file.h"
#include "badgelink/agent/keystore_file_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/agent/keystore_secure_element.h"
#include "badgelink/protocol/errors.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badgelink {
namespace {

using Bytes = crypto::Bytes;

// Copies a byte container into ordinary Bytes, so that shared secrets can be compared with
// EXPECT_EQ.
template <class B>
Bytes plain(const B& b) {
  return Bytes(b.begin(), b.end());
}

// "<class>: <text>" of what `f` raised, "none" when it returned.
template <class F>
std::string raised(F&& f) {
  // Turns an exception into text so that a test can check type and message in one comparison. Any
  // other exception type passes through and fails the test.
  try {
    f();
  } catch (const KeyStoreError& e) {
    // Checked for each KeyStoreError that passes through here, so the tests need not repeat it.
    // EXPECT does not stop the function, and the text is still returned.
    EXPECT_EQ(e.detail(), "");
    EXPECT_EQ(e.code(), 0x6581);
    return std::string("KeyStoreError: ") + e.what();
  } catch (const WireFormatError& e) {
    return std::string("WireFormatError: ") + e.what();
  } catch (const CryptoError& e) {
    return std::string("CryptoError: ") + e.what();
  }
  return "none";
}

// Has the same make() as FileStores, which is all the typed fixture needs to run one set of tests
// over both stores.
struct MemoryStores {
  std::unique_ptr<KeyStore> make() { return std::make_unique<InMemoryKeyStore>(); }
};

// Gives each store its own file, keys0.json, keys1.json and so on, while directory and protection
// are shared. dir comes first because the protection's path is built from it.
struct FileStores {
  testing::TempDir dir{"keystore-contract"};
  std::shared_ptr<SwitchableProtection> protection =
      std::make_shared<SwitchableProtection>(dir.path() / "machine.key");
  int made = 0;
  std::unique_ptr<KeyStore> make() {
    return std::make_unique<FileKeyStore>(dir.path() / ("keys" + std::to_string(made++) + ".json"), protection);
  }
};

template <class Stores>
class KeyStoreContract : public ::testing::Test {
 protected:
  // Must stay before store_, whose initializer calls stores_.make(). Destruction runs in reverse,
  // so the store ends before the scratch directory it may write to.
  Stores stores_;
  std::unique_ptr<KeyStore> store_ = stores_.make();
  KeyStore& store() { return *store_; }
};

using StoreKinds = ::testing::Types<MemoryStores, FileStores>;
// Runs each TYPED_TEST below once per store kind; a new kind needs only a type with make().
TYPED_TEST_SUITE(KeyStoreContract, StoreKinds);

TYPED_TEST(KeyStoreContract, AFreshStoreHoldsNothingAndRefusesKeyOperations) {
  KeyStore& s = this->store();
  EXPECT_FALSE(s.exists("owner"));
  EXPECT_FALSE(s.exists(""));
  const std::string missing = "KeyStoreError: no key at handle 'owner'";
  EXPECT_EQ(raised([&] { s.public_key("owner"); }), missing);
  EXPECT_EQ(raised([&] { s.sign("owner", Bytes{1, 2}); }), missing);
  EXPECT_EQ(raised([&] { s.export_scalar("owner"); }), missing);
  // The missing key is reported before the malformed point.
  EXPECT_EQ(raised([&] { s.ecdh("owner", Bytes(3, 0)); }), missing);
  // Removing an absent key is no error, so callers can clean up without asking exists first.
  EXPECT_EQ(raised([&] { s.remove("owner"); }), "none");
  EXPECT_EQ(raised([&] { s.require_absent("owner"); }), "none");
}

TYPED_TEST(KeyStoreContract, KeysOfBothKindsSignDeriveAndExportConsistently) {
  KeyStore& s = this->store();
  // This key stays outside the store, so the secret can also be computed from the other side.
  const auto peer = crypto::generate_p256();
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  for (const bool ephemeral : {false, true}) {
    SCOPED_TRACE(ephemeral ? "ephemeral" : "persistent");
    const std::string h = ephemeral ? "bootstrap" : "owner";
    const Bytes point = s.generate(h, ephemeral);
    // 65 bytes are the 0x04 mark of an uncompressed point and two 32-byte coordinates.
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(s.public_key(h), point);
    EXPECT_TRUE(s.exists(h));

    const Bytes sig = s.sign(h, data);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(s.sign(h, data), sig);  // deterministic nonces
    EXPECT_NO_THROW(crypto::ecdsa_verify(point, data, sig));

    const auto scalar = s.export_scalar(h);
    ASSERT_EQ(scalar.size(), 32u);
    // Computing the point again from the exported scalar shows that the scalar belongs to this
    // handle's key.
    EXPECT_EQ(crypto::public_bytes(crypto::load_private(scalar)), point);

    const auto secret = s.ecdh(h, crypto::public_bytes(peer));
    ASSERT_EQ(secret.size(), 32u);
    // The store combines its private key with the peer's point, and the peer its private key with
    // the store's point; both must reach the same secret.
    EXPECT_EQ(plain(secret), plain(crypto::ecdh(peer, point)));
  }
  EXPECT_NE(s.public_key("owner"), s.public_key("bootstrap"));
}

// How a handle ends up after an action, as 96.103's state table gives it.
enum class State { kNone, kOrdinary, kEphemeral };
enum class Action { kGenerate, kGenerateEphemeral, kRemove };

// One row of the table: the handle's state before, the action, whether it raises, and the state
// after. A refused row leaves the state unchanged.
struct Transition {
  State before;
  Action action;
  bool refused;
  State after;
};

// Three states and three actions give nine rows. An ordinary key has to be removed before its
// handle can be generated again, while an ephemeral one is replaced by a key of either kind.
constexpr Transition kTransitions[] = {
    {State::kNone, Action::kGenerate, false, State::kOrdinary},
    {State::kNone, Action::kGenerateEphemeral, false, State::kEphemeral},
    {State::kNone, Action::kRemove, false, State::kNone},
    {State::kOrdinary, Action::kGenerate, true, State::kOrdinary},
    {State::kOrdinary, Action::kGenerateEphemeral, true, State::kOrdinary},
    {State::kOrdinary, Action::kRemove, false, State::kNone},
    {State::kEphemeral, Action::kGenerate, false, State::kOrdinary},
    {State::kEphemeral, Action::kGenerateEphemeral, false, State::kEphemeral},
    {State::kEphemeral, Action::kRemove, false, State::kNone},
};

TYPED_TEST(KeyStoreContract, HandlesMoveBetweenNoKeyOrdinaryAndEphemeralAsTheTableSays) {
  const Bytes data = {7, 7, 7};
  for (const auto& t : kTransitions) {
    SCOPED_TRACE(::testing::Message() << "before " << int(t.before) << " action " << int(t.action));
    // Each row gets a new store, so the probes at the end of one row cannot affect the next.
    auto fresh = this->stores_.make();
    KeyStore& s = *fresh;
    std::optional<Bytes> old;
    if (t.before != State::kNone) old = s.generate("h", t.before == State::kEphemeral);

    std::optional<Bytes> made;
    // If generate throws, `made` stays empty, and the checks on a new key below are skipped.
    const std::string outcome = raised([&] {
      if (t.action == Action::kRemove) {
        s.remove("h");
      } else {
        made = s.generate("h", t.action == Action::kGenerateEphemeral);
      }
    });
    if (t.refused) {
      EXPECT_EQ(outcome, "KeyStoreError: handle 'h' already in use");
      // Reading *old is valid because both refused rows start from an ordinary key, so it was set
      // above.
      EXPECT_EQ(s.public_key("h"), *old);  // unchanged, still signs
      EXPECT_NO_THROW(crypto::ecdsa_verify(*old, data, s.sign("h", data)));
    } else {
      EXPECT_EQ(outcome, "none");
    }
    if (made) {
      EXPECT_EQ(s.public_key("h"), *made);
      if (old) {
        // The replaced key is gone: new signatures verify only under the new point.
        EXPECT_NE(*made, *old);
        EXPECT_THROW(crypto::ecdsa_verify(*old, data, s.sign("h", data)), CryptoError);
      }
    }
    // Probe the state reached.
    switch (t.after) {
      // The probes themselves generate keys, so they have to come after the other checks of the
      // row.
      case State::kNone:
        EXPECT_FALSE(s.exists("h"));
        EXPECT_NO_THROW(s.require_absent("h"));
        EXPECT_EQ(s.generate("h").size(), 65u);  // usable again
        break;
      case State::kOrdinary:
        EXPECT_TRUE(s.exists("h"));
        // An ephemeral key would be replaced here, so the refusal is what shows that the key is
        // ordinary. exists alone cannot tell the two kinds apart.
        EXPECT_EQ(raised([&] { s.generate("h", true); }), "KeyStoreError: handle 'h' already in use");
        break;
      case State::kEphemeral:
        EXPECT_TRUE(s.exists("h"));
        // require_absent refuses, although generate would replace the key.
        EXPECT_EQ(raised([&] { s.require_absent("h"); }), "KeyStoreError: handle 'h' already in use");
        // Success shows that the key was still ephemeral, since an ordinary one would refuse.
        EXPECT_EQ(s.generate("h", true).size(), 65u);
        break;
    }
  }
}

TYPED_TEST(KeyStoreContract, HandlesAreExactTextsAndQuotedAsPythonWritesThem) {
  KeyStore& s = this->store();
  s.generate("owner");
  EXPECT_FALSE(s.exists("Owner"));
  EXPECT_FALSE(s.exists("owner "));
  // The empty text is a handle like any other: it can hold a key, and that key is protected from
  // being overwritten.
  s.generate("");
  EXPECT_TRUE(s.exists(""));
  EXPECT_EQ(raised([&] { s.generate(""); }), "KeyStoreError: handle '' already in use");
  // As with Python's repr, an apostrophe switches the quotes to double ones, newline and backslash
  // are escaped, DEL becomes \x7f and a printable letter outside ASCII stays as it is.
  EXPECT_EQ(raised([&] { s.public_key("it's"); }), "KeyStoreError: no key at handle \"it's\"");
  EXPECT_EQ(raised([&] { s.public_key("a\nb\\"); }), "KeyStoreError: no key at handle 'a\\nb\\\\'");
  EXPECT_EQ(raised([&] { s.public_key("\x7f\xc3\xa9"); }), "KeyStoreError: no key at handle '\\x7f\xc3\xa9'");
}

TYPED_TEST(KeyStoreContract, BadPeerPointsFailInThePrimitive) {
  KeyStore& s = this->store();
  s.generate("owner");
  Bytes point = s.public_key("owner");
  // One byte short, so the length check fails and the message gives 64.
  EXPECT_EQ(raised([&] { s.ecdh("owner", Bytes(point.begin(), point.end() - 1)); }),
            "WireFormatError: expected 65-byte uncompressed P-256 point, got 64");
  // The length is right but the first byte is not 0x04. The same message results, now with 65, so
  // the number alone does not tell the cause.
  point[0] = 0x02;
  EXPECT_EQ(raised([&] { s.ecdh("owner", point); }),
            "WireFormatError: expected 65-byte uncompressed P-256 point, got 65");
  // The valid first byte is put back so that the point passes the format check and reaches the
  // curve check. Byte 64 is the last byte of y, and changing it while x stays the same takes the
  // point off the curve.
  point[0] = 0x04;
  point[64] ^= 1;
  EXPECT_EQ(raised([&] { s.ecdh("owner", point); }), "CryptoError: public key not on curve");
}

TYPED_TEST(KeyStoreContract, TwoStoresNeverShareKeys) {
  // Comes from the same stores_, so two file stores share directory and protection here but use
  // different files.
  auto other = this->stores_.make();
  this->store().generate("owner");
  this->store().generate("bootstrap", true);
  EXPECT_FALSE(other->exists("owner"));
  EXPECT_FALSE(other->exists("bootstrap"));
  EXPECT_NO_THROW(other->generate("owner"));
  EXPECT_NE(other->public_key("owner"), this->store().public_key("owner"));
}

TYPED_TEST(KeyStoreContract, ThreadsSharingAStoreSeeWholeKeys) {
  KeyStore& s = this->store();
  s.generate("shared");
  const Bytes shared_point = s.public_key("shared");
  // The threads only count failures; the test asserts on the total after both have been joined.
  std::atomic<int> bad{0};
  auto worker = [&](int id) {
    const std::string own = "t" + std::to_string(id);
    const Bytes data = {static_cast<std::uint8_t>(id)};
    for (int i = 0; i < 8; ++i) {
      // Rounds alternate between ephemeral (even i) and ordinary (odd i). The remove at the end of
      // the round matters: without it the ordinary key of round 1 would make generate throw in
      // round 2, and an exception leaving a thread function ends the process.
      const Bytes p = s.generate(own, i % 2 == 0);
      if (s.public_key(own) != p) ++bad;
      try {
        // The shared key is signed with while the other thread changes the store. A failed
        // verification throws, so it is caught and counted inside the thread.
        crypto::ecdsa_verify(shared_point, data, s.sign("shared", data));
      } catch (...) {
        ++bad;
      }
      s.remove(own);
      // Both race for one handle: exactly one persistent generate wins.
      try {
        // Two threads make eight attempts each. Nothing removes this handle, so after the first
        // success the other attempts are refused, and the refusal is expected.
        s.generate("contested");
      } catch (const KeyStoreError&) {
      }
    }
  };
  std::thread a(worker, 1);
  std::thread b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(s.exists("contested"));
  EXPECT_FALSE(s.exists("t1"));
  EXPECT_FALSE(s.exists("t2"));
}

// A store that offers the six operations and keeps the default export.
class MinimalStore : public KeyStore {
 public:
  Bytes generate(std::string_view, bool) override { return {}; }
  Bytes public_key(std::string_view) override { return {}; }
  Bytes sign(std::string_view, ByteView) override { return {}; }
  SecretBytes ecdh(std::string_view, ByteView) override { return {}; }
  // A fixed answer for one handle lets require_absent be tested without any key.
  bool exists(std::string_view handle) override { return handle == "taken"; }
  void remove(std::string_view) override {}
};

// Adds nothing, so it shows which refusal texts follow the object's real type and which are fixed.
class DerivedSecureElement : public SecureElementKeyStore {};

TEST(KeyStoreInterface, TheDefaultExportRefusesNamingTheMostDerivedType) {
  MinimalStore minimal;
  EXPECT_EQ(raised([&] { minimal.export_scalar("taken"); }), "KeyStoreError: MinimalStore does not export private keys");
  // The answer is the same for a present and an absent handle: the refusal does not depend on
  // whether a key exists.
  EXPECT_EQ(raised([&] { minimal.export_scalar("absent"); }),
            "KeyStoreError: MinimalStore does not export private keys");
  EXPECT_EQ(InMemoryKeyStore().type_name(), "InMemoryKeyStore");
  SecureElementKeyStore se;
  EXPECT_EQ(raised([&] { se.export_scalar("owner"); }),
            "KeyStoreError: SecureElementKeyStore does not export private keys");
  // A type derived from the placeholder keeps its fixed refusal texts but the
  // export refusal names the derived type.
  DerivedSecureElement derived;
  EXPECT_EQ(raised([&] { derived.export_scalar("owner"); }),
            "KeyStoreError: DerivedSecureElement does not export private keys");
  EXPECT_EQ(raised([&] { derived.sign("owner", Bytes{}); }),
            "KeyStoreError: SecureElementKeyStore.sign not implemented \u2014 wire it to the ST-SAFE applet (see "
            "module docstring)");
}

TEST(KeyStoreInterface, RequireAbsentAsksTheConcreteStore) {
  MinimalStore minimal;
  // require_absent takes its answer from the overridden exists, which is true for "taken" alone.
  EXPECT_NO_THROW(minimal.require_absent("free"));
  EXPECT_EQ(raised([&] { minimal.require_absent("taken"); }), "KeyStoreError: handle 'taken' already in use");
}

TEST(KeyStoreInterface, WellKnownHandlesInOrder) {
  // An ASSERT, because the lines below index three entries. Order and exact text are both checked,
  // so rewording a description means changing this test too.
  ASSERT_EQ(WELL_KNOWN.size(), 3u);
  EXPECT_EQ(WELL_KNOWN[0].first, "device_identity");
  EXPECT_EQ(WELL_KNOWN[0].second, "DIK \xE2\x80\x94 factory device identity key (never wiped)");
  EXPECT_EQ(WELL_KNOWN[1].first, "owner");
  EXPECT_EQ(WELL_KNOWN[1].second, "per-claim owner/LDevID key (wiped on factory reset / release)");
  EXPECT_EQ(WELL_KNOWN[2].first, "bootstrap");
  EXPECT_EQ(WELL_KNOWN[2].second, "ephemeral enrollment bootstrap key (RAM only, one claim)");
}

TEST(SecureElementKeyStore, EveryOperationIsRefusedByName) {
  auto transport = std::make_shared<int>(5);
  SecureElementKeyStore with(transport);
  SecureElementKeyStore without;
  const auto refusal = [](const std::string& op) {
    return "KeyStoreError: SecureElementKeyStore." + op +
           " not implemented \xE2\x80\x94 wire it to the ST-SAFE applet (see module docstring)";
  };
  // One store has a transport and the other has none, and the refusals must be the same for both.
  for (KeyStore* s : {static_cast<KeyStore*>(&with), static_cast<KeyStore*>(&without)}) {
    EXPECT_EQ(raised([&] { s->generate("owner", true); }), refusal("generate"));
    EXPECT_EQ(raised([&] { s->public_key("owner"); }), refusal("public"));
    EXPECT_EQ(raised([&] { s->sign("owner", Bytes{1}); }), refusal("sign"));
    // The point has the right length and first byte, so the refusal cannot come from a check of
    // the point.
    EXPECT_EQ(raised([&] { s->ecdh("owner", Bytes(65, 4)); }), refusal("ecdh"));
    // exists refuses rather than answering false, so require_absent does too.
    EXPECT_EQ(raised([&] { s->exists("owner"); }), refusal("exists"));
    // The message names exists, not require_absent, because the exception comes from the exists
    // call inside it.
    EXPECT_EQ(raised([&] { s->require_absent("anything"); }), refusal("exists"));
    EXPECT_EQ(raised([&] { s->remove("owner"); }), refusal("delete"));
  }
  // Two owners: the local pointer and the store `with`, which is still alive here.
  EXPECT_EQ(transport.use_count(), 2);  // kept by the store, nothing else
}

}  // namespace
}  // namespace talvenor::badgelink
