/*
 * Tests the software wallet from outside: seeded state, CBOR writer, authenticator data, passkeys
 * and PIV slots. Nearly all tests build their own provider, call its public operations and compare
 * the returned JSON, bytes or error text with literals or with values recomputed through OpenSSL
 * and the core helpers. Where ids or times must be known, an id queue and a fake clock go in
 * through Sources. One derived class reaches the stored records directly. Two tests hand the
 * encodings to Python's cbor2, so that the writer is not checked only against this program's own
 * idea of CBOR.
 */
#include "durer/wallet/virtual_wallet.h"
#include "durer/web/app.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <deque>
#include <limits>
#include <thread>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "core/x509.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::durer {
namespace {

using virtual_wallet::DEVICE_ID;
namespace vw = virtual_wallet;

std::string hex(std::string_view bytes) { return core::hex_encode(bytes); }
// The argument must be well-formed hexadecimal, because the decoded optional is dereferenced
// directly; the tests pass literals or ids that the wallet itself wrote.
std::string unhex(std::string_view text) { return *core::hex_decode(text); }
// Takes the JSON value rather than a string so response fields can be passed as they are. A null
// field makes get<std::string>() throw, which fails the test at that point.
std::string b64d(const WalletJson& text) { return *core::base64url_decode(text.get<std::string>()); }
std::string sha256(std::string_view data) {
  const auto d = core::crypto::sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  return std::string(d.begin(), d.end());
}

// The stored records themselves, for the few states no public call reaches.
class InspectableWallet : public VirtualWalletProvider {
 public:
  using VirtualWalletProvider::VirtualWalletProvider;
  // Takes the provider's own lock, as the public operations do, and releases it on return;
  // std::mutex is not recursive, so calling a public operation while holding it would block. The
  // id should already exist: indexing the JSON object with an unknown key would insert a stub
  // record holding nothing but the counter.
  void set_sign_count(const std::string& id, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    credentials_[id]["sign_count"] = count;
  }
};

// ---------------------------------------------------------------- initial state

TEST(VirtualWalletState, NewObjectHoldsTheSeededDeviceAndPasskeys) {
  VirtualWalletProvider w;
  const WalletJson devices = w.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  const WalletJson& d = devices[0];
  // Comparing the dumped text pins the order of the keys as well as their values, so adding,
  // dropping or moving a field in the device record shows up here.
  EXPECT_EQ(d.dump(),
            R"({"device_id":"virtual-wallet-001","name":"Virtual Talvenor Wallet","type":"virtual","status":"ready",)"
            R"("capabilities":["passkeys","certificates","signing"],"user_verification":{"configured":true,)"
            R"("supported":true,"available_methods":[],"pin_supported":false,"pin_set":false,"bio_supported":false,)"
            R"("bio_enrolled":false,"builtin_uv_configured":true}})");
  EXPECT_EQ(w.get_device(DEVICE_ID), d);
  // The device id is matched exactly, with no case folding and no trimming. An unknown id gives
  // null from get_device, whereas the PIV operations throw NotFoundError for it.
  for (const char* other : {"VIRTUAL-WALLET-001", "", " virtual-wallet-001", "virtual-wallet-002"}) {
    EXPECT_TRUE(w.get_device(other).is_null()) << other;
  }

  const WalletJson creds = w.list_credentials();
  ASSERT_EQ(creds.size(), 2u);
  const std::vector<std::string> fields = {"id",      "name",       "rp_id",      "user_id",
                                           "user_name", "rawId", "created_at", "clientExtensionResults"};
  // Seeded records carry just these eight fields, in this order. They have no public_key,
  // algorithm or sign_count, which is why get_public_key and get_assertion must cope with a record
  // that lacks them.
  for (const auto& c : creds) {
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, fields);
    EXPECT_EQ(c["rawId"], c["id"]);
    EXPECT_EQ(c["user_name"], c["user_id"]);
    EXPECT_EQ(c["clientExtensionResults"], WalletJson::object());
  }
  EXPECT_EQ(creds[0]["id"], "mock-cred-001");
  EXPECT_EQ(creds[1]["id"], "mock-cred-002");
  EXPECT_EQ(creds[0]["rp_id"], "example.com");
  EXPECT_EQ(creds[1]["rp_id"], "login.example.com");
  EXPECT_EQ(creds[1]["created_at"], "2024-01-01T01:00:00Z");

  EXPECT_EQ(hex(w.aaguid()), "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(w.occupied_slots(DEVICE_ID).empty());
  EXPECT_TRUE(w.list_certificates(DEVICE_ID).empty());
}

TEST(VirtualWalletState, ObjectsShareNothing) {
  // The first wallet is changed before the second is built, so state kept in a static or shared
  // object would already be visible when the second one is inspected.
  VirtualWalletProvider a;
  a.make_credential("rp.example", "u", "u", "c", nullptr);
  a.delete_credential("mock-cred-001");
  a.generate_key(DEVICE_ID, "9a", "EC");
  VirtualWalletProvider b;
  EXPECT_EQ(b.list_credentials().size(), 2u);
  EXPECT_EQ(b.list_credentials()[0]["id"], "mock-cred-001");
  EXPECT_TRUE(b.occupied_slots(DEVICE_ID).empty());
  EXPECT_EQ(a.list_credentials().size(), 2u);  // one seeded removed, one made
  // A returned record is a copy: changing it leaves the store as it was.
  WalletJson copy = b.get_credential("mock-cred-002");
  copy["name"] = "changed";
  EXPECT_EQ(b.get_credential("mock-cred-002")["name"], "Test Passkey 2");
}

// ---------------------------------------------------------------- CBOR

TEST(VirtualWalletCbor, HeadsAndIntegers) {
  // The values sit on both sides of each change of head size: up to 23 the number fits in the
  // first byte, then one, two or four bytes follow. A negative n is written as -1 - n under major
  // type 1, so -25 becomes 24 and gives 3818, and -4294967296 becomes 4294967295, the largest
  // argument the writer accepts.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "00"},           {23, "17"},         {24, "1818"},        {255, "18ff"},
      {256, "190100"},     {65535, "19ffff"},  {65536, "1a00010000"}, {4294967295LL, "1affffffff"},
      {-1, "20"},          {-7, "26"},         {-24, "37"},         {-25, "3818"},
      {-256, "38ff"},      {-257, "390100"},   {-4294967296LL, "3affffffff"}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(hex(vw::encode_cbor_int(value)), want) << value;
    EXPECT_EQ(hex(vw::encode_cbor(WalletJson(value))), want) << value;
  }
  // The first two are the nearest values outside the 32-bit range on either side: -4294967297
  // turns into the argument 4294967296. The int64 limits check that extreme input is refused too,
  // rather than cut down to its low 32 bits.
  const std::int64_t too_wide[] = {4294967296LL, -4294967297LL, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t bad : too_wide) {
    EXPECT_THROW(vw::encode_cbor_int(bad), std::out_of_range) << bad;
  }
  // This number is held as unsigned in the JSON value. Converting it to int64 without a range
  // check would turn it into -1 and quietly write 20 instead of throwing.
  EXPECT_THROW(vw::encode_cbor(WalletJson(std::numeric_limits<std::uint64_t>::max())), std::out_of_range);
  EXPECT_THROW(vw::encode_cbor_length(2, 4294967296ULL), std::out_of_range);
  // Standard CBOR has its own simple values for booleans, f5 and f4; this writer emits plain
  // integers, so a reader cannot tell true from 1.
  EXPECT_EQ(hex(vw::encode_cbor(true)), "01");
  EXPECT_EQ(hex(vw::encode_cbor(false)), "00");
}

TEST(VirtualWalletCbor, StringsContainersAndOrder) {
  // With length zero the head is the major type shifted left by five bits: 2, 3, 4 and 5 give 40,
  // 60, 80 and a0.
  EXPECT_EQ(hex(vw::encode_cbor(WalletJson::binary({}))), "40");
  EXPECT_EQ(hex(vw::encode_cbor("")), "60");
  EXPECT_EQ(hex(vw::encode_cbor(WalletJson::array())), "80");
  EXPECT_EQ(hex(vw::encode_cbor(WalletJson::object())), "a0");
  EXPECT_EQ(hex(vw::encode_cbor("abc")), "63616263");
  // The length in a text head counts UTF-8 bytes, not characters: one accented letter takes two
  // bytes, hence 62.
  EXPECT_EQ(hex(vw::encode_cbor("\xC3\xA9")), "62c3a9");
  WalletJson m = WalletJson::object();
  // The keys go in as b, then a, and must come out that way. A writer that sorted its keys would
  // put 6161 first and change the bytes of each structure built on it.
  m["b"] = 1;
  m["a"] = 2;
  EXPECT_EQ(hex(vw::encode_cbor_map(m)), "a2616201616102");
  EXPECT_EQ(hex(vw::encode_cbor_array(WalletJson::array({1, WalletJson::array({2})}))), "82018102");
  EXPECT_EQ(hex(vw::encode_cbor(WalletJson::binary({1, 2, 3}))), "43010203");
  // 300 is 0x012c, too big for one length byte, so the head is 0x60 + 25 = 0x79 followed by two
  // bytes.
  EXPECT_EQ(hex(vw::encode_cbor(std::string(300, 'x'))).substr(0, 6), "79012c");
  // Long heads on containers, and items after a long one, stay in place.
  std::string long_array = "9818";
  for (int i = 0; i < 24; ++i) long_array += "07";
  EXPECT_EQ(hex(vw::encode_cbor(WalletJson(std::vector<int>(24, 7)))), long_array);
  WalletJson attestation = WalletJson::object();
  attestation["fmt"] = "none";
  attestation["authData"] = WalletJson::binary(std::vector<std::uint8_t>(256, 0xAB));
  attestation["n"] = -2;
  // Offsets here are in hex digits, two per byte. The fmt pair and the authData key take 1 + 4 + 5
  // + 9 = 19 bytes, so the byte string's head starts at digit 38, and 590100 announces 256 bytes.
  const std::string got = hex(vw::encode_cbor_map(attestation));
  EXPECT_EQ(got.substr(0, 28), "a363666d74646e6f6e6568617574");
  EXPECT_EQ(got.substr(38, 6), "590100");
  // The terms are the map head, the key fmt, its value, the key authData, the three-byte head, the
  // 256 data bytes, the key n and its one-byte value: 281 bytes in all.
  EXPECT_EQ(got.size(), (1 + 4 + 5 + 9 + 3 + 256 + 2 + 1) * 2u);
  EXPECT_EQ(got.substr(got.size() - 6), "616e21");
  WalletJson bad_key = WalletJson::object();
  // Map keys pass the same UTF-8 check as text values; a lone FF byte can't occur in UTF-8.
  bad_key["\xFF"] = 1;
  EXPECT_THROW(vw::encode_cbor_map(bad_key), std::invalid_argument);
}

TEST(VirtualWalletCbor, UnsupportedValuesFailTheWholeEncoding) {
  // An unsupported value deep inside containers must stop the whole call with the same message as
  // one at the top, so no partly written encoding is returned.
  const std::vector<std::pair<WalletJson, std::string>> cases = {
      {WalletJson::array({1, nullptr}), "Unsupported CBOR type: NoneType"},
      {WalletJson::object({{"k", 1.5}}), "Unsupported CBOR type: float"},
      {WalletJson(nullptr), "Unsupported CBOR type: NoneType"},
      {WalletJson::array({WalletJson::object({{"deep", WalletJson::array({nullptr})}})}),
       "Unsupported CBOR type: NoneType"},
  };
  for (const auto& [value, message] : cases) {
    try {
      vw::encode_cbor(value);
      // Reached only if nothing was thrown. ADD_FAILURE records the failure without throwing, so
      // the handler below doesn't swallow it and the remaining cases still run.
      ADD_FAILURE() << value.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_THROW(vw::encode_cbor("\xFF"), std::invalid_argument);
}

TEST(VirtualWalletCbor, NestingIsBounded) {
  // Wraps the integer 1 in the given number of one-element arrays. Each array adds a single head
  // byte, 81, so at the limit of 64 the encoding is 64 + 1 = 65 bytes; one more array must be
  // refused.
  auto nested = [](int depth) {
    WalletJson v = 1;
    for (int i = 0; i < depth; ++i) v = WalletJson::array({v});
    return v;
  };
  EXPECT_EQ(vw::encode_cbor(nested(vw::MAX_CBOR_DEPTH)).size(), static_cast<std::size_t>(vw::MAX_CBOR_DEPTH + 1));
  EXPECT_THROW(vw::encode_cbor(nested(vw::MAX_CBOR_DEPTH + 1)), std::out_of_range);
}

// ---------------------------------------------------------------- authenticator data

TEST(VirtualWalletAuthData, CoseKeyAndLayout) {
  const std::string id = unhex("0102030405060708090a0b0c0d0e0f10");
  const auto [cose, comps] = vw::build_cose_key(id);
  ASSERT_EQ(cose.size(), 77u);
  // Reads as a map of five pairs: 1 to 2, 3 to -7, -1 to 1, then key -2 with the head of a 32-byte
  // string. That is 10 bytes, so x fills 10 to 41, the three bytes 225820 introduce y, and y fills
  // 45 to 76, giving 77.
  EXPECT_EQ(hex(cose.substr(0, 10)), "a5010203262001215820");
  EXPECT_EQ(hex(cose.substr(42, 3)), "225820");
  // SHA-512 is recomputed through OpenSSL directly, not through the code under test, so the two
  // coordinates are checked against an independent result.
  std::string seed(64, '\0');
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(id.data(), id.size(), reinterpret_cast<unsigned char*>(seed.data()), &len, EVP_sha512(),
                       nullptr),
            1);
  EXPECT_EQ(cose.substr(10, 32), seed.substr(0, 32));
  EXPECT_EQ(cose.substr(45, 32), seed.substr(32, 32));
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_EQ(comps.begin().key(), "x");
  // 32 bytes are 256 bits, and at six bits per character without padding that takes 43 characters.
  EXPECT_EQ(comps["x"].get<std::string>().size(), 43u);
  EXPECT_EQ(b64d(comps["y"]), seed.substr(32, 32));
  // The key is a pure function of the credential id: the same id gives the same bytes again, and
  // one extra byte gives another key. Later tests rely on this to predict a record's public key
  // from its id.
  EXPECT_EQ(vw::build_cose_key(id).first, cose);
  EXPECT_NE(vw::build_cose_key(id + "x").second, comps);

  VirtualWalletProvider w;
  const auto [auth, pk] = w.build_authenticator_data("example.com", id, 0x45);
  // The layout is 32 bytes of relying party hash, 1 of flags, 4 of counter, 16 of AAGUID, 2 of id
  // length, the 16-byte id and the 77-byte key, 148 together. The checks below walk through these
  // offsets in order.
  ASSERT_EQ(auth.size(), 148u);
  EXPECT_EQ(auth.substr(0, 32), sha256("example.com"));
  EXPECT_EQ(static_cast<unsigned char>(auth[32]), 0x45);
  EXPECT_EQ(hex(auth.substr(33, 4)), "00000001");
  EXPECT_EQ(auth.substr(37, 16), w.aaguid());
  EXPECT_EQ(hex(auth.substr(53, 2)), "0010");
  EXPECT_EQ(auth.substr(55, 16), id);
  EXPECT_EQ(auth.substr(71), cose);
  EXPECT_EQ(pk, comps);
  // Flags have one byte and the id length two, so 256, -1 and an id of 65536 bytes don't fit and
  // must throw instead of being truncated. An empty id is allowed and leaves the fixed 132 bytes.
  EXPECT_THROW(w.build_authenticator_data("x", id, 256), std::out_of_range);
  EXPECT_THROW(w.build_authenticator_data("x", id, -1), std::out_of_range);
  EXPECT_THROW(w.build_authenticator_data("x", std::string(65536, 'a'), 1), std::out_of_range);
  EXPECT_EQ(w.build_authenticator_data("x", "", 0).first.size(), 132u);
}

// ---------------------------------------------------------------- passkeys

struct Ids {
  // Credential ids handed out in order, in place of random ones. Queue at least as many as the
  // test will draw, since front() needs a non-empty queue. Pass the object through std::ref:
  // std::function would otherwise copy it, and the test's own queue would never shrink. It must
  // also outlive the wallet, so it is declared first.
  std::deque<std::string> queue;
  std::string operator()() {
    std::string next = queue.front();
    queue.pop_front();
    return next;
  }
};

TEST(VirtualWalletPasskeys, NamesFallBackInOrder) {
  struct Case {
    std::optional<std::string> rp_id, rp_name, user_name, display_name;
    std::string want_rp, want_user, want_display;
  };
  const std::string def = DEFAULT_RP_ID;
  // Each name falls back to the next broader one: display name to user name, user name to relying
  // party name, then to the relying party id, then to the default. The second row shows that an
  // empty string counts as missing, so it must not stop the chain.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, def, def, def},
      {"", "", "", "", def, def, def},
      {"rp.example", std::nullopt, std::nullopt, std::nullopt, "rp.example", "rp.example", "rp.example"},
      {"rp.example", "Shop", std::nullopt, std::nullopt, "rp.example", "Shop", "Shop"},
      {"rp.example", "Shop", "alice", std::nullopt, "rp.example", "alice", "alice"},
      {"rp.example", "Shop", "alice", "Alice A", "rp.example", "alice", "Alice A"},
  };
  for (const auto& c : cases) {
    // A fresh wallet per case, whose new record is the last in the list because records keep the
    // order in which they were stored.
    VirtualWalletProvider w;
    MakeCredentialOptions o;
    o.rp_name = c.rp_name;
    o.display_name = c.display_name;
    const WalletJson resp = w.make_credential(c.rp_id, "uid", c.user_name, "chal", nullptr, o);
    const WalletJson rec = w.list_credentials().back();
    EXPECT_EQ(rec["rp_id"], c.want_rp);
    EXPECT_EQ(rec["user_name"], c.want_user);
    EXPECT_EQ(rec["display_name"], c.want_display);
    EXPECT_EQ(rec["name"], "Passkey for " + c.want_display);
    // The exact text matters, since the client data is compared as bytes. Registration writes a
    // blank after each colon and comma, whereas get_assertion writes the compact form; merging the
    // two writers would change one of them.
    const std::string client = b64d(resp["response"]["clientDataJSON"]);
    EXPECT_EQ(client, R"({"type": "webauthn.create", "challenge": "chal", "origin": "https://)" + c.want_rp +
                          R"(", "crossOrigin": false})");
  }
}

TEST(VirtualWalletPasskeys, RegistrationRecordAndAttestation) {
  core::FakeClock clock;
  // Microseconds since the epoch, chosen with a fractional part: the record must show it as
  // 2025-03-04T05:06:07.250000+00:00, with six decimals and a numeric offset, unlike the seeded
  // records, whose times end in Z.
  clock.set_now(core::Clock::WallTime(std::chrono::microseconds(1741064767250000LL)));
  const std::string id = unhex("00112233445566778899aabbccddeeff");
  Ids ids{{id}};
  VirtualWalletProvider w(VirtualWalletProvider::Sources{&clock, std::ref(ids)});
  MakeCredentialOptions o;
  o.authenticator_selection = WalletJson{{"userVerification", "required"}};
  o.attestation = "direct";
  o.hints = std::vector<std::string>{"security-key"};
  // Only the first entry is recorded, and whole, including its type. It has no influence on the
  // key: the checks below still find the usual EC2 key derived from the id, although -257 was
  // requested first.
  const WalletJson algs = WalletJson::array({{{"alg", -257}, {"type", "public-key"}}, {{"alg", -7}}});
  const WalletJson resp = w.make_credential("rp.example", std::nullopt, "bob", "c\xC3\xA9", algs, o);

  const std::string raw = core::base64url_encode_nopad(id);
  EXPECT_EQ(resp["id"], raw);
  EXPECT_EQ(resp["rawId"], raw);
  EXPECT_EQ(raw.size(), 22u);
  EXPECT_EQ(resp["type"], "public-key");
  const std::string att = b64d(resp["response"]["attestationObject"]);
  // 30 bytes come before the authenticator data: map head 1, fmt with its value 4 + 5, attStmt
  // with an empty map 8 + 1, the authData key 9 and a two-byte head for 148 bytes. 30 + 148 = 178.
  // Other tests use the same offset of 30, which holds as long as ids are 16 bytes long.
  ASSERT_EQ(att.size(), 178u);
  EXPECT_EQ(hex(att.substr(0, 10)), "a363666d74646e6f6e65");
  const std::string auth = att.substr(30);
  // 0x45 is user present (0x01), user verified (0x04) and attested credential data included
  // (0x40).
  EXPECT_EQ(static_cast<unsigned char>(auth[32]), 0x45);
  EXPECT_EQ(auth, w.build_authenticator_data("rp.example", id, 0x45).first);
  EXPECT_EQ(b64d(resp["response"]["clientDataJSON"]),
            R"({"type": "webauthn.create", "challenge": "c\u00e9", "origin": "https://rp.example", "crossOrigin": false})");

  const WalletJson rec = w.get_credential(hex(id));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "rawId", "name", "rp_id", "user_id", "user_name", "display_name",
                                             "icon", "created_at", "algorithm", "aaguid", "public_key",
                                             "attestation", "authenticatorSelection", "hints", "extensions",
                                             "clientExtensionResults"}));
  // A missing user id stays null in the record; the fallback that fills the names doesn't apply to
  // it.
  EXPECT_TRUE(rec["user_id"].is_null());
  EXPECT_EQ(rec["icon"], "");
  EXPECT_EQ(rec["created_at"], "2025-03-04T05:06:07.250000+00:00");
  EXPECT_EQ(rec["algorithm"], algs[0]);
  EXPECT_EQ(rec["aaguid"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(rec["public_key"], vw::build_cose_key(id).second);
  // The requested attestation form is only noted in the record. The attestation object itself
  // still says none, as its first bytes above show.
  EXPECT_EQ(rec["attestation"], "direct");
  EXPECT_EQ(rec["authenticatorSelection"], *o.authenticator_selection);
  EXPECT_EQ(rec["hints"], WalletJson::array({"security-key"}));
  EXPECT_EQ(rec["extensions"], WalletJson::object());
  // The store key is the hexadecimal id, not the rawId.
  EXPECT_TRUE(w.get_credential(raw).is_null());
  // Unknown ids give false rather than an exception. The same credential thus has two spellings,
  // base64url for responses and hexadecimal for lookups, and passing the wrong one looks just like
  // a missing record.
  EXPECT_FALSE(*w.delete_credential(raw));
  EXPECT_TRUE(*w.delete_credential(hex(id)));
  EXPECT_TRUE(w.get_credential(hex(id)).is_null());
}

TEST(VirtualWalletPasskeys, FlagsAlgorithmDefaultsAndRandomIds) {
  // The verified bit is set just for userVerification equal to required. Without a selection, with
  // an empty one, with preferred or with an unrelated field, the flags stay 0x41.
  const std::vector<std::pair<std::optional<WalletJson>, int>> cases = {
      {std::nullopt, 0x41},
      {WalletJson::object(), 0x41},
      {WalletJson{{"userVerification", "preferred"}}, 0x41},
      {WalletJson{{"residentKey", "required"}}, 0x41},
      {WalletJson{{"userVerification", "required"}}, 0x45},
  };
  for (const auto& [sel, flags] : cases) {
    VirtualWalletProvider w;
    MakeCredentialOptions o;
    o.authenticator_selection = sel;
    const WalletJson resp = w.make_credential("rp.example", "u", "u", "c", WalletJson::array(), o);
    // Byte 62 is the flags byte: 30 bytes of CBOR before the authenticator data, then the 32-byte
    // relying party hash.
    EXPECT_EQ(static_cast<unsigned char>(b64d(resp["response"]["attestationObject"])[30 + 32]), flags);
    const WalletJson rec = w.list_credentials().back();
    // An empty algorithm list falls back to this one-field object, so the record's algorithm is
    // filled in even when the caller names none.
    EXPECT_EQ(rec["algorithm"], WalletJson({{"alg", -7}}));
    const std::string id = *core::hex_decode(rec["id"].get<std::string>());
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(id[6]) >> 4, 4);      // version 4
    EXPECT_EQ(static_cast<unsigned char>(id[8]) & 0xC0, 0x80);  // RFC 4122 variant
  }
}

TEST(VirtualWalletPasskeys, ExcludedIdsAreDrawnAgain) {
  const std::string first = unhex("11111111111111111111111111111111");
  const std::string second = unhex("22222222222222222222222222222222");
  Ids ids{{first, second}};
  VirtualWalletProvider w(VirtualWalletProvider::Sources{nullptr, std::ref(ids)});
  MakeCredentialOptions o;
  // The first four entries can't name a credential: a text, a number, an id that is not a string
  // and an object without an id. They are skipped without an error. The last holds the first
  // queued id in base64url, the form in which exclusions are compared, so that id is rejected and
  // a second one is drawn.
  o.exclude_credentials = WalletJson::array({"text", 5, WalletJson{{"id", 7}}, WalletJson{{"type", "public-key"}},
                                             WalletJson{{"id", core::base64url_encode_nopad(first)}}});
  const WalletJson resp = w.make_credential("rp.example", "u", "u", "c", nullptr, o);
  EXPECT_EQ(resp["id"], core::base64url_encode_nopad(second));
  // Shows that both ids were really drawn, so the second was used because the first was excluded.
  EXPECT_TRUE(ids.queue.empty());
}

TEST(VirtualWalletPasskeys, IconAndArgumentKindsAreChecked) {
  VirtualWalletProvider w;
  auto make = [&](MakeCredentialOptions o) { return w.make_credential("rp.example", "u", "u", "c", nullptr, o); };
  MakeCredentialOptions ok;
  ok.icon = std::string(256, 'i');
  EXPECT_NO_THROW(make(ok));
  EXPECT_EQ(w.list_credentials().back()["icon"], std::string(256, 'i'));
  const std::size_t before = w.list_credentials().size();
  // One character over the limit of 256, and a text with a NUL inside. The explicit length 3 is
  // needed there, because a string built from the literal alone would end at the NUL and be a
  // valid icon.
  for (const std::string& bad : {std::string(257, 'i'), std::string("a\0b", 3)}) {
    MakeCredentialOptions o;
    o.icon = bad;
    EXPECT_THROW(make(o), std::invalid_argument);
  }
  for (const WalletJson& bad : {WalletJson(5), WalletJson("x"), WalletJson::array({1})}) {
    MakeCredentialOptions o;
    o.authenticator_selection = bad;
    EXPECT_THROW(make(o), std::invalid_argument) << bad.dump();
    MakeCredentialOptions e;
    // An array is a valid exclusion list even when its entries are of the wrong kind, so the array
    // case is replaced by a boolean to get a refusal. The allow list is stricter: get_assertion
    // refuses the array holding 1 as well.
    e.exclude_credentials = bad.is_array() ? WalletJson(true) : bad;
    EXPECT_THROW(make(e), std::invalid_argument) << bad.dump();
    EXPECT_THROW(w.get_assertion("example.com", "c", bad), std::invalid_argument) << bad.dump();
  }
  // Refused requests must leave no record behind, so the checks have to come before anything is
  // stored.
  EXPECT_EQ(w.list_credentials().size(), before);
}

TEST(VirtualWalletPasskeys, AssertionsOfASeededRecordCount) {
  VirtualWalletProvider w;
  for (int n = 1; n <= 2; ++n) {
    // Each assertion adds one to the record's counter and writes the new value into its own
    // output, so the first call on a fresh wallet shows 1 and not 0.
    const WalletJson a = w.get_assertion("example.com", "ch", std::nullopt);
    EXPECT_EQ(a["credential_id"], "mock-cred-001");
    EXPECT_EQ(b64d(a["user_handle"]), "user123");
    const std::string auth = b64d(a["authenticator_data"]);
    // Assertion data ends after the counter, 32 + 1 + 4 = 37 bytes, with no AAGUID, id or key. In
    // base64url that is 50 characters.
    ASSERT_EQ(auth.size(), 37u);
    EXPECT_EQ(a["authenticator_data"].get<std::string>().size(), 50u);
    EXPECT_EQ(auth.substr(0, 32), sha256("example.com"));
    EXPECT_EQ(auth[32], 0x01);
    EXPECT_EQ(hex(auth.substr(33)), n == 1 ? "00000001" : "00000002");
    const std::string client = b64d(a["client_data_json"]);
    EXPECT_EQ(client, R"({"type":"webauthn.get","challenge":"ch","origin":"https://example.com","crossOrigin":false})");
    // The signature is a plain SHA-256 over the authenticator data, the hash of the client data
    // and the record's store id. It can therefore be recomputed here, and it changes with each
    // call because the counter is part of the input.
    EXPECT_EQ(b64d(a["signature"]), sha256(auth + sha256(client) + "mock-cred-001"));
    EXPECT_EQ(a["signature"].get<std::string>().size(), 43u);
  }
  EXPECT_EQ(w.get_credential("mock-cred-001")["sign_count"], 2);
  // The sign_count field is created by a record's first assertion. This check has to come before
  // the calls below, which use the second seeded record and would give it a counter.
  EXPECT_FALSE(w.get_credential("mock-cred-002").contains("sign_count"));
  AssertionOptions uv;
  uv.user_verification = "required";
  // Only required adds the verified bit: 0x01 + 0x04 = 0x05. The attested data bit of registration
  // isn't set, since no key is included.
  EXPECT_EQ(b64d(w.get_assertion("login.example.com", "c", std::nullopt, uv)["authenticator_data"])[32], 0x05);
  uv.user_verification = "preferred";
  EXPECT_EQ(b64d(w.get_assertion("login.example.com", "c", std::nullopt, uv)["authenticator_data"])[32], 0x01);
}

TEST(VirtualWalletPasskeys, AssertionChoosesAndFilters) {
  const std::string older = unhex("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string newer = unhex("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  Ids ids{{older, newer}};
  VirtualWalletProvider w(VirtualWalletProvider::Sources{nullptr, std::ref(ids)});
  w.make_credential("rp.example", std::nullopt, "a", "c", nullptr);
  w.make_credential("rp.example", "u2", "b", "c", nullptr);
  const std::string newer_raw = core::base64url_encode_nopad(newer);

  // With several matches the record stored first wins, not the newest. The response names it by
  // its base64url id, while the signature below covers the hexadecimal store id.
  const WalletJson a = w.get_assertion("rp.example", "c", std::nullopt);
  EXPECT_EQ(a["credential_id"], core::base64url_encode_nopad(older));
  EXPECT_TRUE(a["user_handle"].is_null());
  EXPECT_EQ(b64d(a["signature"]), sha256(b64d(a["authenticator_data"]) + sha256(b64d(a["client_data_json"])) +
                                         hex(older)));

  // The empty object in the allow list is skipped, not treated as an error or as a wildcard. The
  // other entry selects the newer record, which would not be chosen without the list.
  const WalletJson b = w.get_assertion("rp.example", "c", WalletJson::array({{{"id", newer_raw}}, WalletJson::object()}));
  EXPECT_EQ(b["credential_id"], newer_raw);
  EXPECT_EQ(b64d(b["user_handle"]), "u2");

  struct Failure {
    std::string rp;
    std::optional<WalletJson> allow;
    std::string message;
  };
  // The first case uses the right credential in its hexadecimal spelling, which the allow list
  // doesn't match, and gets the message about allowed credentials. The others fail earlier, at the
  // relying party, which is compared exactly: an empty id gets no default here, and case matters.
  const std::vector<Failure> failures = {
      {"rp.example", WalletJson::array({{{"id", hex(newer)}}}), "No allowed credentials found for RP ID: rp.example"},
      {"other.example", std::nullopt, "No credentials found for RP ID: other.example"},
      {"", std::nullopt, "No credentials found for RP ID: "},
      {"RP.example", std::nullopt, "No credentials found for RP ID: RP.example"},
  };
  for (const auto& f : failures) {
    try {
      w.get_assertion(f.rp, "c", f.allow);
      ADD_FAILURE() << f.rp;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
  // Each record was used for one successful assertion, and the failed calls in between must not
  // have counted.
  EXPECT_EQ(w.get_credential(hex(newer))["sign_count"], 1);
  EXPECT_EQ(w.get_credential(hex(older))["sign_count"], 1);
}

TEST(VirtualWalletPasskeys, CounterStopsAtThirtyTwoBits) {
  InspectableWallet w;
  // One step below the largest value that fits in the four counter bytes. The next assertion may
  // still reach ffffffff; the one after it throws and must leave the stored count alone instead of
  // wrapping to 0, which would look like a counter running backwards.
  w.set_sign_count("mock-cred-001", 0xFFFFFFFEull);
  const WalletJson a = w.get_assertion("example.com", "c", std::nullopt);
  EXPECT_EQ(hex(b64d(a["authenticator_data"]).substr(33)), "ffffffff");
  EXPECT_THROW(w.get_assertion("example.com", "c", std::nullopt), std::out_of_range);
  EXPECT_EQ(w.get_credential("mock-cred-001")["sign_count"], 0xFFFFFFFFull);
}

TEST(VirtualWalletPasskeys, PublicKeysAndRandomSignatures) {
  VirtualWalletProvider w;
  const WalletJson resp = w.make_credential("rp.example", "u", "u", "c", nullptr);
  // Responses give the id in base64url, while lookups want hexadecimal, so it is decoded and
  // written again.
  const std::string id = hex(*core::base64url_decode(resp["id"].get<std::string>()));
  const WalletJson pk = w.get_public_key(id);
  const std::string prefix = R"({"kty":"EC","alg":-7,"crv":"P-256","x":")";
  EXPECT_EQ(pk.dump().substr(0, prefix.size()), prefix);
  EXPECT_EQ(pk.size(), 5u);
  EXPECT_EQ(pk["x"], w.get_credential(id)["public_key"]["x"]);
  EXPECT_EQ(w.get_public_key(id), pk);
  // A seeded record stores no public key, so coordinates are made up anew on each call and two
  // results differ. A registered credential returns its stored key, the same one each time.
  const WalletJson s1 = w.get_public_key("mock-cred-001");
  const WalletJson s2 = w.get_public_key("mock-cred-001");
  EXPECT_EQ(s1["x"].get<std::string>().size(), 43u);
  EXPECT_NE(s1["x"], s2["x"]);
  EXPECT_TRUE(w.get_public_key("missing").is_null());

  const auto sig1 = w.sign_data(id, "data");
  const auto sig2 = w.sign_data(id, "data");
  ASSERT_TRUE(sig1 && sig2);
  EXPECT_EQ(sig1->size(), 64u);
  EXPECT_NE(*sig1, *sig2);
  EXPECT_FALSE(w.sign_data("missing", "data"));
}

TEST(VirtualWalletPasskeys, ConcurrentMakeAndAssertKeepEveryRecord) {
  // Both threads use the same relying party. The assertions still go to the first seeded record,
  // since it stays ahead of the new ones, so its counter must end at exactly 50. A lost update
  // would show there, and a lost record in the total of 52.
  VirtualWalletProvider w;
  constexpr int kEach = 50;
  std::thread maker([&] {
    for (int i = 0; i < kEach; ++i) w.make_credential("example.com", "u", "u", "c", nullptr);
  });
  std::thread asserter([&] {
    for (int i = 0; i < kEach; ++i) w.get_assertion("example.com", "c", std::nullopt);
  });
  // Both threads are joined before the checks, because the final counts are only settled then.
  maker.join();
  asserter.join();
  EXPECT_EQ(w.list_credentials().size(), 2u + kEach);
  EXPECT_EQ(w.get_credential("mock-cred-001")["sign_count"], kEach);
}

// ---------------------------------------------------------------- PIV slots

X509_REQ* parse_request(const std::string& pem) {
  // The BIO reads straight from the string's buffer without copying it, so it is freed before the
  // string can go away. The result is null when the text doesn't parse; otherwise the caller owns
  // it and frees it with X509_REQ_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return req;
}

std::string request_der(X509_REQ* req) {
  // Starting from a null pointer makes OpenSSL allocate the buffer, which has to be released with
  // OPENSSL_free once the bytes are copied.
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Lists the subject in encoded order as pairs of dotted object id and ASN.1 string type. The name
// and its entries belong to the request and are not freed here; the final argument 1 asks OpenSSL
// for the numeric form instead of a short name such as CN.
std::vector<std::pair<std::string, int>> subject_entries(X509_REQ* req) {
  std::vector<std::pair<std::string, int>> out;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    out.emplace_back(oid, ASN1_STRING_type(X509_NAME_ENTRY_get_data(e)));
  }
  return out;
}

// Builds a self-signed certificate with a fixed validity of one day, so the dates the wallet
// reports can be compared as literal text. The organisation comes before the common name, and the
// reported subject must keep that order.
core::x509::Certificate make_cert(const core::pkey::Key& key, const std::string& cn) {
  core::x509::SelfSignedRequest r;
  r.name = {{"O", "Example Org"}, {"CN", cn}};
  r.not_before = 1740830400;  // 2025-03-01T12:00:00Z
  r.not_after = r.not_before + 86400;
  r.extensions = {{"keyUsage", "critical,digitalSignature,nonRepudiation,keyEncipherment"}};
  return core::x509::build_self_signed(key, r);
}

// Returns the text of the exception, or a fixed phrase when nothing was thrown, so a missing
// exception fails the comparison with a readable message. The exception's type is lost; tests that
// care about it also use EXPECT_THROW.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(VirtualWalletPiv, UnknownDeviceFailsEveryOperation) {
  VirtualWalletProvider w;
  const std::string dev = "virtual-wallet-002";
  // Several calls also carry a bad slot, algorithm or certificate. The device message must still
  // win, so the device has to be looked up before the other arguments are checked. Each call runs
  // twice below, once for the type and once for the text.
  const std::vector<std::function<void()>> calls = {
      [&] { w.generate_key(dev, "9x", "bogus"); },
      [&] { w.create_csr(dev, "9a", WalletJson::object(), WalletJson::object()); },
      [&] { w.import_certificate(dev, "9x", "junk"); },
      [&] { w.list_certificates(dev); },
      [&] { w.read_certificate(dev, "9a"); },
      [&] { w.delete_certificate(dev, "9a"); },
      [&] { w.sign_data_piv(dev, "9a", "d", "bogus"); },
  };
  for (const auto& call : calls) {
    EXPECT_THROW(call(), NotFoundError);
    EXPECT_EQ(error_of(call), "Device not found: virtual-wallet-002");
  }
}

TEST(VirtualWalletPiv, KeyGenerationNamesAndRefusals) {
  VirtualWalletProvider w;
  // Algorithm names ignore case, and the short names stand for one fixed choice each: rsa for
  // RSA2048, ec and ecc for ECCP256. The response carries the canonical name, not the caller's
  // spelling. All cases use one slot, so each new key replaces the one before.
  const std::vector<std::tuple<std::string, std::string, core::pkey::KeyType, int>> cases = {
      {"rsa", "RSA2048", core::pkey::KeyType::kRsa, 2048},   {"Rsa2048", "RSA2048", core::pkey::KeyType::kRsa, 2048},
      {"ec", "ECCP256", core::pkey::KeyType::kEc, 256},      {"ecc", "ECCP256", core::pkey::KeyType::kEc, 256},
      {"ECCP256", "ECCP256", core::pkey::KeyType::kEc, 256}, {"eccp384", "ECCP384", core::pkey::KeyType::kEc, 384},
  };
  for (const auto& [name, canonical, type, bits] : cases) {
    const WalletJson r = w.generate_key(DEVICE_ID, "9c", name);
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r["slot"], "9c");
    EXPECT_EQ(r["algorithm"], canonical);
    const core::pkey::Key pub = core::pkey::load_public_pem(r["public_key_pem"].get<std::string>());
    EXPECT_EQ(pub.type(), type) << name;
    EXPECT_EQ(pub.bits(), bits) << name;
  }
  const std::string list = ". Must be one of: ['9a', '9c', '9d', '9e']";
  // Slot names, unlike algorithm names, are case-sensitive. The next call has both a bad slot and
  // a bad algorithm and must report the slot, which is checked first.
  EXPECT_EQ(error_of([&] { w.generate_key(DEVICE_ID, "9A", "RSA"); }), "Invalid PIV slot: 9A" + list);
  EXPECT_EQ(error_of([&] { w.generate_key(DEVICE_ID, "82", "nope"); }), "Invalid PIV slot: 82" + list);
  // The message repeats the name as the caller wrote it, not in upper case; the two spellings here
  // tell the difference.
  EXPECT_EQ(error_of([&] { w.generate_key(DEVICE_ID, "9a", "ECCP521"); }), "Unsupported key algorithm: ECCP521");
  EXPECT_EQ(error_of([&] { w.generate_key(DEVICE_ID, "9a", "eccp521"); }), "Unsupported key algorithm: eccp521");
  EXPECT_THROW(w.import_certificate(DEVICE_ID, "9b", "x"), std::invalid_argument);
  // The refused calls for 9a must not leave an empty record behind, so 9c alone is listed.
  EXPECT_EQ(w.occupied_slots(DEVICE_ID), std::vector<std::string>{"9c"});
}

TEST(VirtualWalletPiv, RequestIsSignedByTheSlotKeyWithOrderedNames) {
  VirtualWalletProvider w;
  for (const char* alg : {"RSA2048", "ECCP384"}) {
    const WalletJson key = w.generate_key(DEVICE_ID, "9a", alg);
    // Given in an order unlike the one expected: the request must list country, organisation, unit
    // and common name whatever the caller's order. The unknown key is ignored, and the empty state
    // is left out instead of being encoded as an empty value.
    WalletJson subject = WalletJson::object();
    subject["cn"] = "badge-01";
    subject["ou"] = "Lab";
    subject["c"] = "DE";
    subject["extra"] = "ignored";
    subject["o"] = "Example Org";
    subject["st"] = "";
    const WalletJson san = {{"dns", "host.example"}, {"email", "a@example.com"}, {"upn", "user@corp.example"}};
    // The last argument is a public key the software wallet has no use for. It is not even parsed,
    // and the response returns the slot's own key.
    const WalletJson r = w.create_csr(DEVICE_ID, "9a", subject, san, "s3cret", "ignored-pem");
    EXPECT_EQ(r["slot"], "9a");
    EXPECT_EQ(r["key_reference"], "9a");
    EXPECT_EQ(r["public_key_pem"], key["public_key_pem"]);
    EXPECT_EQ(r["algorithm"], alg);
    X509_REQ* req = parse_request(r["csr_pem"].get<std::string>());
    ASSERT_NE(req, nullptr);
    const core::pkey::Key pub = core::pkey::load_public_pem(key["public_key_pem"].get<std::string>());
    EXPECT_EQ(X509_REQ_verify(req, pub.get()), 1);
    EXPECT_EQ(X509_REQ_get_version(req), 0);
    // Country is a PrintableString, as X.509 requires, while the other names are UTF8String.
    EXPECT_EQ(subject_entries(req), (std::vector<std::pair<std::string, int>>{{"2.5.4.6", V_ASN1_PRINTABLESTRING},
                                                                              {"2.5.4.10", V_ASN1_UTF8STRING},
                                                                              {"2.5.4.11", V_ASN1_UTF8STRING},
                                                                              {"2.5.4.3", V_ASN1_UTF8STRING}}));
    const std::string der = request_der(req);
    // otherName (UPN), then rfc822Name, then dNSName.
    const std::string upn = unhex("a021060a2b060104018237140203a0130c11") + "user@corp.example";
    // The lengths in the prefix add up from the inside: the name has 17 bytes (0x11), its string
    // 19 (0x13), and the object id of 12 bytes plus the wrapped string of 21 make 33 (0x21). The
    // names were passed as dns, email, upn, so the order found below comes from the wallet and not
    // from the caller.
    const auto at_upn = der.find(upn);
    const auto at_email = der.find(std::string("\x81\x0D", 2) + "a@example.com");
    const auto at_dns = der.find(std::string("\x82\x0C", 2) + "host.example");
    ASSERT_NE(at_upn, std::string::npos);
    ASSERT_NE(at_email, std::string::npos);
    ASSERT_NE(at_dns, std::string::npos);
    EXPECT_LT(at_upn, at_email);
    EXPECT_LT(at_email, at_dns);
    // The challenge password attribute in DER: its object id, a set of 8 bytes, then a
    // PrintableString of 6 bytes.
    EXPECT_NE(der.find(unhex("06092a864886f70d01090731081306") + "s3cret"), std::string::npos);
    // OpenSSL returns a new stack here, separate from the request, so both are freed on their own.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
    EXPECT_EQ(X509_EXTENSION_get_critical(sk_X509_EXTENSION_value(exts, 0)), 0);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
  }
}

TEST(VirtualWalletPiv, RequestWithoutExtrasAndItsRefusals) {
  VirtualWalletProvider w;
  EXPECT_EQ(error_of([&] { w.create_csr(DEVICE_ID, "9c", {{"cn", "x"}}, WalletJson::object()); }),
            "No key in slot 9c. Call generate_key first.");
  // A slot name that doesn't exist gets the same answer as an empty slot, because this operation
  // looks only for a key and doesn't validate the name as generate_key does.
  EXPECT_EQ(error_of([&] { w.create_csr(DEVICE_ID, "9b", {{"cn", "x"}}, WalletJson::object()); }),
            "No key in slot 9b. Call generate_key first.");
  w.generate_key(DEVICE_ID, "9c", "EC");
  // Empty alternative names and an empty challenge count as absent. The request must then have no
  // attributes at all, not an empty extension or password.
  const WalletJson r = w.create_csr(DEVICE_ID, "9c", {{"cn", "only"}}, {{"upn", ""}, {"email", ""}}, "");
  X509_REQ* req = parse_request(r["csr_pem"].get<std::string>());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
  EXPECT_EQ(subject_entries(req).size(), 1u);
  X509_REQ_free(req);

  // 127 bytes is the longest length DER can write in a single byte, here 7F. The next byte would
  // need the long form, which the wallet refuses.
  const std::string upn127(127, 'u');
  const WalletJson ok = w.create_csr(DEVICE_ID, "9c", {{"cn", "x"}}, {{"upn", upn127}});
  X509_REQ* r127 = parse_request(ok["csr_pem"].get<std::string>());
  ASSERT_NE(r127, nullptr);
  EXPECT_NE(request_der(r127).find(std::string("\x0C\x7F", 2) + upn127), std::string::npos);
  X509_REQ_free(r127);

  // 64 letters of two bytes each make 128 bytes, so the limit is shown to count bytes: by
  // characters this name would pass easily.
  std::string two_byte;
  for (int i = 0; i < 64; ++i) two_byte += "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> upns = {{std::string(128, 'u'), "128"}, {two_byte, "128"}};
  for (const auto& [upn, count] : upns) {
    EXPECT_EQ(error_of([&] { w.create_csr(DEVICE_ID, "9c", {{"cn", "x"}}, {{"upn", upn}}); }),
              "UPN too long for short-form DER encoding: " + count + " bytes (max 127). UPN: '" + upn + "'");
  }
  // An empty common name is refused just like a missing one. Mail addresses must be bare, without
  // a display name, and both mail and DNS names must be plain ASCII.
  const std::vector<std::pair<WalletJson, WalletJson>> invalid = {
      {{{"cn", ""}, {"o", "Org"}}, WalletJson::object()},
      {{{"o", "Org"}}, WalletJson::object()},
      {{{"cn", "x"}}, {{"email", "Name <a@example.com>"}}},
      {{{"cn", "x"}}, {{"email", "\xC3\xA9@example.com"}}},
      {{{"cn", "x"}}, {{"dns", "h\xC3\xA9.example"}}},
  };
  for (const auto& [subject, san] : invalid) {
    EXPECT_THROW(w.create_csr(DEVICE_ID, "9c", subject, san), std::invalid_argument) << subject.dump() << san.dump();
  }
  EXPECT_EQ(error_of([&] { w.create_csr(DEVICE_ID, "9c", {{"o", "Org"}}, WalletJson::object()); }),
            "Subject must include 'cn' (Common Name)");
  // A challenge password outside ASCII is refused too, since it can't be written as a
  // PrintableString.
  EXPECT_THROW(w.create_csr(DEVICE_ID, "9c", {{"cn", "x"}}, WalletJson::object(), "p\xC3\xA4ss"),
               std::invalid_argument);
  EXPECT_EQ(w.occupied_slots(DEVICE_ID), std::vector<std::string>{"9c"});
}

TEST(VirtualWalletPiv, CertificateSlotStates) {
  VirtualWalletProvider w;
  const core::pkey::Key other = core::pkey::generate_ec("P-256");
  const core::x509::Certificate cert = make_cert(other, "badge-01");
  const std::string pem = cert.pem();

  // Empty -> certificate only: shown, but nothing signs.
  const WalletJson imp = w.import_certificate(DEVICE_ID, "9e", pem);
  EXPECT_EQ(imp["certificate_id"], std::string(DEVICE_ID) + ":9e:" + cert.serial_decimal());
  EXPECT_EQ(imp["status"], "imported");
  EXPECT_EQ(imp["subject"], "O=Example Org,CN=badge-01");
  EXPECT_EQ(imp["thumbprint"].get<std::string>().size(), 59u);
  EXPECT_EQ(imp.size(), 5u);
  const WalletJson info = w.read_certificate(DEVICE_ID, "9e");
  EXPECT_EQ(info["slot_name"], "Card Authentication");
  // The slot has no key of its own, so this name must come from the certificate's public key.
  EXPECT_EQ(info["key_algorithm"], "ECCP256");
  EXPECT_EQ(info["not_before"], "2025-03-01T12:00:00+00:00");
  // The usages come back in alphabetical order, not in the order the certificate was built with.
  EXPECT_EQ(info["key_usage"], WalletJson::array({"digitalSignature", "keyEncipherment", "nonRepudiation"}));
  EXPECT_EQ(info["thumbprint"], imp["thumbprint"]);
  EXPECT_EQ((--info.end()).key(), "certificate_pem");
  EXPECT_EQ(info["certificate_pem"], pem);
  // An import into an empty slot creates a record without a private key. Code that uses a slot
  // must therefore test for the key and not merely for the record; the two operations word the
  // refusal differently.
  EXPECT_EQ(error_of([&] { w.create_csr(DEVICE_ID, "9e", {{"cn", "x"}}, WalletJson::object()); }),
            "No key in slot 9e. Call generate_key first.");
  EXPECT_EQ(error_of([&] { w.sign_data_piv(DEVICE_ID, "9e", "d", "PS256"); }),
            "No key in PIV slot 9e on device virtual-wallet-001");

  // Key and certificate: the certificate's key is not compared with the slot's.
  const WalletJson key = w.generate_key(DEVICE_ID, "9a", "RSA");
  // An EC certificate goes into a slot with an RSA key and is accepted. The request made
  // afterwards must still use the RSA key.
  w.import_certificate(DEVICE_ID, "9a", pem);
  const WalletJson list = w.list_certificates(DEVICE_ID);
  ASSERT_EQ(list.size(), 2u);
  // The list follows slot order, although 9e was filled first.
  EXPECT_EQ(list[0]["slot"], "9a");
  EXPECT_EQ(list[1]["slot"], "9e");
  EXPECT_EQ(w.create_csr(DEVICE_ID, "9a", {{"cn", "x"}}, WalletJson::object())["public_key_pem"],
            key["public_key_pem"]);

  // Deleting keeps the key; a second delete fails.
  w.delete_certificate(DEVICE_ID, "9a");
  EXPECT_TRUE(w.read_certificate(DEVICE_ID, "9a").is_null());
  const std::string gone = "No certificate in slot 9a on device virtual-wallet-001";
  EXPECT_EQ(error_of([&] { w.delete_certificate(DEVICE_ID, "9a"); }), gone);
  EXPECT_THROW(w.delete_certificate(DEVICE_ID, "9d"), NotFoundError);
  // Signing still works after the certificate is gone; a 2048-bit RSA signature has 256 bytes.
  EXPECT_EQ(w.sign_data_piv(DEVICE_ID, "9a", "d", "RS256")->size(), 256u);

  // Generating again drops the certificate; cleared slots stay in the map.
  w.import_certificate(DEVICE_ID, "9a", pem);
  w.generate_key(DEVICE_ID, "9a", "EC");
  EXPECT_TRUE(w.read_certificate(DEVICE_ID, "9a").is_null());
  w.delete_certificate(DEVICE_ID, "9e");
  EXPECT_TRUE(w.list_certificates(DEVICE_ID).empty());
  // 9e now holds neither key nor certificate and is still reported, because clearing a slot
  // empties its record without erasing it. Don't read occupied_slots as a list of usable slots.
  EXPECT_EQ(w.occupied_slots(DEVICE_ID), (std::vector<std::string>{"9a", "9e"}));
  // Reading with an invalid slot name gives null like an empty slot, whereas generating or
  // importing with one throws.
  EXPECT_TRUE(w.read_certificate(DEVICE_ID, "zz").is_null());

  // The first text has proper PEM markers around a body that is no certificate; the second has no
  // markers at all. Both must fail with the same exception type and leave the slot empty.
  EXPECT_THROW(w.import_certificate(DEVICE_ID, "9c", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
               std::invalid_argument);
  EXPECT_THROW(w.import_certificate(DEVICE_ID, "9c", "not a certificate"), std::invalid_argument);
  EXPECT_TRUE(w.read_certificate(DEVICE_ID, "9c").is_null());
}

TEST(VirtualWalletPiv, SignaturesFollowTheNamedAlgorithm) {
  VirtualWalletProvider w;
  // Verification uses the public key returned by generate_key, so a valid signature also proves
  // that the returned key and the stored private key belong together.
  const core::pkey::Key rsa = core::pkey::load_public_pem(
      w.generate_key(DEVICE_ID, "9a", "RSA2048")["public_key_pem"].get<std::string>());
  const core::pkey::Key ec = core::pkey::load_public_pem(
      w.generate_key(DEVICE_ID, "9c", "ECCP256")["public_key_pem"].get<std::string>());
  using core::pkey::Digest;
  // The digest follows the algorithm name and not the key: ES384 works with the P-256 key and
  // hashes with SHA-384. The lower-case names show that case is ignored here too.
  const std::vector<std::tuple<std::string, std::string, Digest>> cases = {
      {"9a", "rs256", Digest::kSha256}, {"9a", "RS384", Digest::kSha384}, {"9a", "RS512", Digest::kSha512},
      {"9c", "ES256", Digest::kSha256}, {"9c", "es384", Digest::kSha384}};
  const std::string data = "message to sign";
  for (const auto& [slot, alg, digest] : cases) {
    const auto sig = w.sign_data_piv(DEVICE_ID, slot, data, alg);
    ASSERT_TRUE(sig) << alg;
    const core::pkey::Key& pub = slot == "9a" ? rsa : ec;
    EXPECT_TRUE(core::pkey::verify(pub, data, *sig, digest)) << alg;
    if (slot == "9a") {
      EXPECT_EQ(sig->size(), 256u);
    } else {
      // ECDSA signatures come as a DER sequence, whose first byte is 0x30, so their size varies
      // and only the RSA size is compared.
      EXPECT_EQ(static_cast<unsigned char>((*sig)[0]), 0x30);
    }
  }
  EXPECT_EQ(error_of([&] { w.sign_data_piv(DEVICE_ID, "9a", data, "PS256"); }),
            "Unsupported signing algorithm: PS256");
  // The name is known but doesn't suit the key type, which is a DeviceError, unlike the unknown
  // name above.
  EXPECT_THROW(w.sign_data_piv(DEVICE_ID, "9a", data, "ES256"), DeviceError);
  EXPECT_THROW(w.sign_data_piv(DEVICE_ID, "9c", data, "RS256"), DeviceError);
  // The slot is empty and the algorithm unsupported; the missing key must be reported, so it is
  // checked first.
  EXPECT_EQ(error_of([&] { w.sign_data_piv(DEVICE_ID, "9d", data, "PS256"); }),
            "No key in PIV slot 9d on device virtual-wallet-001");
}

// ---------------------------------------------------------------- python3-cbor2 as the reader

// python3-cbor2's reading of each hex line: the value as JSON (byte strings as
// {"$bytes": hex}, maps in wire order), and whether cbor2 writes the same
// bytes back (shortest heads).
constexpr const char* kCbor2Reader = R"(import sys, json, cbor2
def plain(v):
    if isinstance(v, bytes): return {"$bytes": v.hex()}
    if isinstance(v, list): return [plain(x) for x in v]
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    return v
for line in open(sys.argv[1]).read().split():
    raw = bytes.fromhex(line)
    v = cbor2.loads(raw)
    print(json.dumps(plain(v), separators=(",", ":"), ensure_ascii=False), cbor2.dumps(v) == raw)
)";

// What an encoding means: booleans are written as the integers 0 and 1.
WalletJson meant(const WalletJson& v) {
  // Must use the same marker as the Python reader, because JSON has no byte string and the two
  // sides are compared as text.
  if (v.is_binary()) return WalletJson{{"$bytes", hex(std::string(v.get_binary().begin(), v.get_binary().end()))}};
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_array()) {
    WalletJson out = WalletJson::array();
    for (const auto& x : v) out.push_back(meant(x));
    return out;
  }
  if (v.is_object()) {
    WalletJson out = WalletJson::object();
    // The result is filled in the source's order and WalletJson keeps that order, so the later
    // text comparison also covers the order of map keys.
    for (const auto& [k, x] : v.items()) out[k] = meant(x);
    return out;
  }
  return v;
}

TEST(VirtualWalletCbor, Cbor2ReadsEveryEncodingAsMeant) {
  // The Python module is optional on a build machine, so its absence skips the test instead of
  // failing it.
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  WalletJson order = WalletJson::object();
  order["z"] = 1;
  order["\xC3\xA9"] = WalletJson::array({true, false});
  order["a"] = WalletJson::object({{"y", WalletJson::binary(std::vector<std::uint8_t>(256, 7))}, {"b", -25}});
  const std::vector<WalletJson> cases = {
      0, 23, 24, 255, 256, 65535, 65536, 4294967295LL, -1, -24, -25, -256, -257, -65537, -4294967296LL, true, false,
      "", "abc", "\xC3\xA9", "\xF0\x9F\x98\x80", std::string(23, 'x'), std::string(24, 'x'), std::string(300, 'x'),
      std::string(65536, 'y'), WalletJson::binary({}), WalletJson::binary({1, 2, 3}),
      WalletJson::binary(std::vector<std::uint8_t>(24, 0xFF)), WalletJson::array(),
      WalletJson::array({1, WalletJson::array({2, WalletJson::array()}), "t"}), WalletJson::object(), order,
      WalletJson(std::vector<int>(24, 1)),
  };
  std::string input;
  // One line per value. The reader splits on white space, which works because even an empty string
  // or container encodes to at least one byte and so never gives a blank line.
  for (const WalletJson& c : cases) input += hex(vw::encode_cbor(c)) + "\n";
  const std::vector<std::string> lines = testing::python_lines(kCbor2Reader, input);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The trailing True says that cbor2 wrote the same bytes again, so the writer chose the
    // shortest head for each value. The text before it shows that the content and key order
    // survived.
    EXPECT_EQ(lines[i], meant(cases[i]).dump() + " True") << i;
  }
}

// The attestation object and the COSE key of a registration, read by
// python3-cbor2 and checked with hashlib against the inputs.
TEST(VirtualWalletPasskeys, Cbor2AndHashlibReadTheAttestationObject) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  const std::string id = unhex("00112233445566778899aabbccddeeff");
  Ids ids{{id}};
  core::FakeClock clock;
  VirtualWalletProvider w(VirtualWalletProvider::Sources{&clock, std::ref(ids)});
  MakeCredentialOptions o;
  o.authenticator_selection = WalletJson{{"userVerification", "required"}};
  const WalletJson resp = w.make_credential("rp.example", std::nullopt, "bob", "c", nullptr, o);
  const std::string att = b64d(resp["response"]["attestationObject"]);
  // The script finds the end of the id from the two length bytes at 53, then decodes the key from
  // what is left. The whole flag requires both decoders to stop exactly at the end of their input,
  // so stray bytes after the map or the key would be noticed.
  const std::vector<std::string> lines = testing::python_lines(R"(import sys, io, json, hashlib, cbor2
att_hex, rp_id, cred_hex = open(sys.argv[1]).read().split()
fp = io.BytesIO(bytes.fromhex(att_hex))
att = cbor2.CBORDecoder(fp).decode()
ad = att["authData"]
n = int.from_bytes(ad[53:55], "big")
rest = io.BytesIO(ad[55 + n:])
cose = cbor2.CBORDecoder(rest).decode()
seed = hashlib.sha512(bytes.fromhex(cred_hex)).digest()
print(json.dumps({
  "keys": list(att.keys()), "fmt": att["fmt"], "attStmt": att["attStmt"],
  "whole": fp.tell() == len(fp.getvalue()) and rest.tell() == len(rest.getvalue()),
  "rp_hash": ad[:32] == hashlib.sha256(rp_id.encode()).digest(), "flags": ad[32],
  "count": int.from_bytes(ad[33:37], "big"), "aaguid": ad[37:53].hex(), "cred": ad[55:55 + n].hex(),
  "cose_keys": [k for k in cose], "kty": cose[1], "alg": cose[3], "crv": cose[-1],
  "xy": cose[-2] + cose[-3] == seed}))
)",
                                                               hex(att) + " rp.example " + hex(id));
  ASSERT_EQ(lines.size(), 1u);
  const WalletJson got = WalletJson::parse(lines[0]);
  // The expected values are spelled out, not taken from the encoder, apart from the AAGUID and the
  // id. The lists of keys also fix their order on the wire, with -2 (x) before -3 (y), matching
  // the first and second half of the hash.
  const WalletJson want = {{"keys", {"fmt", "attStmt", "authData"}},
                           {"fmt", "none"},
                           {"attStmt", WalletJson::object()},
                           {"whole", true},
                           {"rp_hash", true},
                           {"flags", 0x45},
                           {"count", 1},
                           {"aaguid", hex(w.aaguid())},
                           {"cred", hex(id)},
                           {"cose_keys", {1, 3, -1, -2, -3}},
                           {"kty", 2},
                           {"alg", -7},
                           {"crv", 1},
                           {"xy", true}};
  EXPECT_EQ(got, want);
}

TEST(VirtualWalletFactory, BuiltInSoftwareSlotMakesTheWallet) {
  const ProviderFactories f = built_in_provider_factories();
  // The factory is tested before it is called, so a missing one ends the test with a clear
  // failure. The wallet is then used through the pointer the factory returns, as the rest of the
  // program would get it.
  ASSERT_TRUE(f.software);
  const auto p = f.software();
  EXPECT_EQ(p->class_name(), "VirtualWalletProvider");
  EXPECT_EQ(p->list_devices()[0]["device_id"], DEVICE_ID);
}

}  // namespace
}  // namespace talvenor::durer
