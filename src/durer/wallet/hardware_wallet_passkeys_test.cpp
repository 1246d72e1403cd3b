/*
 * Runs the hardware wallet's create, list and delete calls against emulated CTAP2 keys on a
 * virtual HID bus, with no real device needed. A test sets up the fixture first, attaches its
 * emulated keys to that bus, and then asks the fixture for a provider that reaches them through
 * it. Checks are made from both sides: the JSON, caches, logs and exceptions the wallet gives
 * back, and the requests the emulated key recorded per command byte. Settings are shared between
 * fixture and provider, and the clock is frozen, so PINs and timestamps are under the test's
 * control.
 */
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/logging_fake.h"
#include "core/p256.h"
#include "durer/wallet/hardware_wallet.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::durer {
namespace {

namespace cbor = core::cbor;
using cbor::Value;
using testing::Ctap2Authenticator;

// One offered algorithm, COSE -7 (ECDSA on P-256 with SHA-256), which is why the attestation below
// can be checked with the P-256 helpers alone.
const WalletJson ES256 = WalletJson::parse(R"([{"type": "public-key", "alg": -7}])");

// Declare this before the emulated keys and the provider in a test: both work on the bus held
// here, and locals are destroyed in reverse order, so the bus goes last.
struct Bus {
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  testing::ScopedEnv env{"DURER_HARDWARE_PIN", std::nullopt};
  core::FakeClock clock;

  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the created_at text the tests
  // compare with. Changing one means changing the other.
  Bus() { clock.set_now(core::Clock::WallTime(std::chrono::seconds(1700000000))); }

  // Builds a key with a PIN set and credential management on. The serial comes back as device_id
  // in results and as the device name in skip messages, so give keys on one bus different serials.
  // Tests that need a less capable key clear the options list afterwards.
  static Ctap2Authenticator::Options key(std::string serial, std::string product = "Talvenor Key") {
    Ctap2Authenticator::Options o;
    o.hid.serial_number = std::move(serial);
    o.hid.product_name = std::move(product);
    o.options.emplace_back("clientPin", true);
    o.options.emplace_back("credMgmt", true);
    o.options.emplace_back("pinUvAuthToken", true);
    // The order counts: an authenticator lists its PIN protocols by preference, so 2 is offered
    // ahead of 1.
    o.pin_uv_protocols = {Value(2), Value(1)};
    o.pin = "1234";
    return o;
  }
  // The provider receives the address of the bus and a shared pointer to the settings. A PIN
  // written to the settings after this call still reaches it.
  HardwareWalletProvider provider() { return HardwareWalletProvider(settings, &bus, {}, clock); }
};

std::string b64d(const WalletJson& v) { return hw::b64url_decode(v.get<std::string>()); }

TEST(HardwareWalletCreate, RegistrationResultAndTheAuthenticatorsBytes) {
  // The oracle of the attestation below; the test setup installs both.
  for (const char* module : {"cbor2", "cryptography"}) {
    // GTEST_SKIP returns from the test body, so when one module is missing the C++ checks are
    // skipped as well.
    if (!testing::python_has(module)) GTEST_SKIP() << "python3 module " << module << " missing";
  }
  Bus b;
  Ctap2Authenticator::Options o = Bus::key("S1");
  o.attestation = "packed";
  Ctap2Authenticator key(b.bus, o);
  auto wallet = b.provider();
  MakeCredentialOptions opts;
  opts.attestation = "direct";
  opts.hints = std::vector<std::string>{"security-key"};
  // The user name is nullopt and no display name is given, so both fall back to the RP ID. The
  // challenge holds a two-byte and a four-byte UTF-8 character to exercise JSON escaping.
  const WalletJson r = wallet.make_credential("example.invalid", hw::b64url_encode("handle"), std::nullopt,
                                              "ch\xc3\xa9\xf0\x9f\x98\x80", ES256, opts);
  const std::vector<std::string> keys{"id", "rawId", "type", "response", "clientExtensionResults", "attestation", "rp",
                                      "user", "rp_id", "rp_name", "user_id", "user_name", "display_name",
                                      "created_at", "device_id", "device_name", "source"};
  // Compares the order of the members as well as their names. The expected list is not
  // alphabetical, so the JSON type has to keep insertion order.
  std::vector<std::string> got;
  for (const auto& [k, v] : r.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(r["id"], r["rawId"]);
  EXPECT_EQ(r["attestation"], "packed");
  EXPECT_EQ(r["rp"], (WalletJson{{"id", "example.invalid"}, {"name", "example.invalid"}}));
  EXPECT_EQ(r["user"], (WalletJson{{"name", "example.invalid"}, {"displayName", "example.invalid"}}));
  EXPECT_EQ(r["user_id"], hw::b64url_encode("handle"));
  EXPECT_EQ(r["created_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(r["device_id"], "S1");
  EXPECT_EQ(r["source"], "hardware");
  EXPECT_EQ(r["clientExtensionResults"], WalletJson::object());

  // The request: options exactly rk, the user handle decoded, nothing of PIN.
  const Value req = key.requests(0x01).at(0);
  EXPECT_EQ(cbor::diagnostic(*req.find(7)), R"({"rk": true})");
  // The caller passed the handle as base64url; the device must get the raw bytes.
  EXPECT_EQ(*req.find(3)->find("id")->as_bytes(), "handle");
  // A null find means the key is absent. 5 is the exclude list, 8 and 9 are the PIN/UV auth
  // parameter and its protocol. The emulated key does have a PIN, so their absence shows that a
  // plain creation sends no PIN proof.
  EXPECT_EQ(req.find(5), nullptr);
  EXPECT_EQ(req.find(8), nullptr);
  EXPECT_EQ(req.find(9), nullptr);

  // clientDataJSON: the hashed bytes, as python's json.dumps writes them.
  const std::string client_data = b64d(r["response"]["clientDataJSON"]);
  const auto hash = core::crypto::sha256({reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size()});
  EXPECT_EQ(*req.find(1)->as_bytes(), std::string(hash.begin(), hash.end()));
  const std::string script = R"(
import json, sys
print(json.dumps({"type": "webauthn.create", "challenge": "ch\u00e9\U0001F600", "origin": "https://example.invalid", "crossOrigin": False}))
)";
  EXPECT_EQ(client_data, testing::python_lines(script, "").at(0));

  // attestationObject: the model's bytes with integer keys; the packed
  // self attestation verifies over authData ‖ clientDataHash.
  const std::string att = b64d(r["response"]["attestationObject"]);
  // Key 1 is the format name, 2 the authenticator data and 3 the attestation statement.
  const Value obj = cbor::decode(att);
  ASSERT_NE(obj.find(1), nullptr);
  EXPECT_EQ(*obj.find(1)->as_text(), "packed");
  const std::string auth_data = *obj.find(2)->as_bytes();
  const devices::AuthenticatorData ad = devices::parse_authenticator_data(auth_data);
  ASSERT_TRUE(ad.credential_data);
  EXPECT_EQ(hw::b64url_encode(ad.credential_data->credential_id), r["id"]);
  const cbor::Map& cose = ad.credential_data->public_key.map;
  const Value cose_value(cose);
  // Builds an uncompressed curve point: the 0x04 prefix, then x (COSE label -2) and y (label -3),
  // 1 + 32 + 32 = 65 bytes.
  const std::string point = "\x04" + *cose_value.find(-2)->as_bytes() + *cose_value.find(-3)->as_bytes();
  const core::p256::PublicKey pub =
      core::p256::load_point({reinterpret_cast<const std::uint8_t*>(point.data()), point.size()});
  const std::string der = *obj.find(3)->find("sig")->as_bytes();
  // The statement carries a DER signature while verify takes r and s joined at fixed width, so
  // each is padded or trimmed to 32 bytes, 64 in all.
  const auto raw = core::p256::der_to_raw({reinterpret_cast<const std::uint8_t*>(der.data()), der.size()}, 32);
  const std::string signed_bytes = auth_data + std::string(hash.begin(), hash.end());
  EXPECT_TRUE(core::p256::verify(pub, {reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()},
                                 raw));

  // The same, independently: python3-cbor2 and python3-cryptography.
  ASSERT_EQ(key.make_credential_answers().size(), 1u);
  // The wallet has to hand on the authenticator's answer byte for byte; decoding and re-encoding
  // it could alter the bytes.
  EXPECT_EQ(att, key.make_credential_answers()[0]);
  {
    // The offsets follow the authenticator data layout: 32 bytes of RP ID hash, 1 of flags, 4 of
    // counter and 16 of AAGUID put the two-byte ID length at 53, so the ID starts at 55 and the
    // COSE key at 55 + n. key.verify raises on a bad signature, so the line is printed only after
    // a good one.
    const std::string check = R"(
import sys, hashlib, cbor2
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes
att_hex, cdj_hex = open(sys.argv[1]).read().split()
obj = cbor2.loads(bytes.fromhex(att_hex))
ad = obj[2]
n = int.from_bytes(ad[53:55], "big")
cose = cbor2.loads(ad[55 + n:])
key = ec.EllipticCurvePublicNumbers(int.from_bytes(cose[-2], "big"), int.from_bytes(cose[-3], "big"), ec.SECP256R1()).public_key()
key.verify(obj[3]["sig"], ad + hashlib.sha256(bytes.fromhex(cdj_hex)).digest(), ec.ECDSA(hashes.SHA256()))
print(sorted(obj.keys()), obj[1], ad[55:55 + n].hex())
)";
    const std::vector<std::string> lines =
        testing::python_lines(check, core::hex_encode(att) + " " + core::hex_encode(client_data));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[1, 2, 3] packed " + core::hex_encode(b64d(r["id"])));
  }

  // The cache holds the result under its id, with its device.
  EXPECT_EQ(wallet.credentials_snapshot().at(r["id"].get<std::string>()), r);
  EXPECT_EQ(wallet.credential_device_snapshot().at(r["id"].get<std::string>()), "S1");
}

TEST(HardwareWalletCreate, NamesAndOptionsFromTheSelection) {
  // Shows which selection values reach the device. rk stays true even for "discouraged", and uv is
  // sent only for the exact lower-case words: "REQUIRED" counts as no preference, while
  // "discouraged" gives false and "required" gives true.
  const struct {
    const char* selection;
    const char* options;
  } cases[] = {
      {"null", R"({"rk": true})"},
      {R"({"residentKey": "discouraged", "requireResidentKey": false})", R"({"rk": true})"},
      {R"({"residentKey": "PREFERRED"})", R"({"rk": true})"},
      {R"({"userVerification": "REQUIRED"})", R"({"rk": true})"},
      {R"({"userVerification": "discouraged"})", R"({"rk": true, "uv": false})"},
      {R"({"userVerification": "required"})", R"({"rk": true, "uv": true})"},
  };
  Bus b;
  Ctap2Authenticator key(b.bus, Bus::key("S1"));
  auto wallet = b.provider();
  for (const auto& c : cases) {
    MakeCredentialOptions opts;
    const WalletJson sel = WalletJson::parse(c.selection);
    if (!sel.is_null()) opts.authenticator_selection = sel;
    // An empty exclude list must be left out of the request rather than sent as an empty array,
    // and an empty display name must fall back to the user name. Both are checked below.
    opts.exclude_credentials = WalletJson::array();
    opts.display_name = "";
    wallet.make_credential("rp.invalid", "u", "alice", "c", ES256, opts);
    // One emulated key serves all the cases and keeps its earlier requests, so the current one is
    // the last.
    const Value req = key.requests(0x01).back();
    EXPECT_EQ(cbor::diagnostic(*req.find(7)), c.options) << c.selection;
    EXPECT_EQ(req.find(5), nullptr);
    EXPECT_EQ(*req.find(3)->find("displayName")->as_text(), "alice");
  }
}

TEST(HardwareWalletCreate, FailuresAndWhatIsLeft) {
  {
    Bus b;
    auto wallet = b.provider();
    try {
      // The RP ID is empty too, yet the error is about devices: the search for a device comes
      // before the argument checks. An invalid_argument would not be caught here, as it derives
      // from logic_error.
      wallet.make_credential("", "u", "n", "c", ES256);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No CTAP2 authenticators detected");
    }
  }
  Bus b;
  Ctap2Authenticator::Options plain = Bus::key("S1");
  // Without options the key reports no clientPin, which is what makes the "required" request below
  // fail as not configured.
  plain.options.clear();
  Ctap2Authenticator first(b.bus, plain);
  Ctap2Authenticator second(b.bus, Bus::key("S2"));
  auto wallet = b.provider();
  // A missing value and an empty string are both refused: the RP ID is tried as nullopt, the user
  // ID as "".
  const struct {
    std::optional<std::string> rp, user;
    const char* text;
  } invalid[] = {{std::nullopt, "u", "rp_id is required for credential creation"},
                 {"rp.invalid", "", "user_id is required for credential creation"}};
  for (const auto& c : invalid) {
    try {
      wallet.make_credential(c.rp, c.user, "n", "c", ES256);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  MakeCredentialOptions uv;
  uv.authenticator_selection = WalletJson{{"userVerification", "required"}};
  EXPECT_THROW(wallet.make_credential("rp.invalid", "u", "n", "c", ES256, uv), UserVerificationNotConfiguredError);
  MakeCredentialOptions icon;
  icon.icon = std::string(257, 'i');
  EXPECT_THROW(wallet.make_credential("rp.invalid", "u", "n", "c", ES256, icon), std::invalid_argument);
  // Only the first device is ever used; it answers errors unchanged.
  first.set_status(0x01, 0x19);
  try {
    wallet.make_credential("rp.invalid", "u", "n", "c", ES256);
    FAIL();
  } catch (const devices::CtapError& e) {
    EXPECT_EQ(e.code(), 0x19);
  }
  EXPECT_EQ(second.count(0x01), 0u);
  // Five creations were tried on this wallet, and only the last reached the key. The two bad
  // arguments, the user verification demand and the oversized icon were all refused before a
  // request was sent.
  EXPECT_EQ(first.count(0x01), 1u);
  EXPECT_EQ(wallet.cached_credentials(), 0u);
}

// ---------------------------------------------------------------- listing and deletion

TEST(HardwareWalletList, CredentialManagementMapsAndCacheMerge) {
  Bus b;
  b.settings->hardware_wallet_pin = "1234";
  Ctap2Authenticator a(b.bus, Bus::key("A"));
  auto& alice = a.add_credential("one.invalid", "uid-1", "alice", std::string("k1"));
  (void)alice;
  a.add_credential("two.invalid", "uid-2", "", std::string("k2"));
  auto wallet = b.provider();
  // This credential ends up both on the key and in the wallet's cache, which sets up the merge.
  const WalletJson made = wallet.make_credential("three.invalid", "h3", "carol", "c", ES256);
  const WalletJson list = wallet.list_credentials();
  ASSERT_EQ(list.size(), 3u);  // the made one is on the device too: listed once
  EXPECT_EQ(list[0]["id"], hw::b64url_encode("k1"));
  EXPECT_EQ(list[0]["name"], "alice");
  EXPECT_EQ(list[0]["rp_name"], "one.invalid");
  EXPECT_EQ(list[0]["user_id"], hw::b64url_encode("uid-1"));
  // An account without a name keeps its empty user_name and display_name; only the general name
  // falls back to the RP ID.
  EXPECT_EQ(list[1]["user_name"], "");
  EXPECT_EQ(list[1]["display_name"], "");
  EXPECT_EQ(list[1]["name"], "two.invalid");
  EXPECT_EQ(list[2]["id"], made["id"]);
  EXPECT_EQ(list[2]["created_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(wallet.credential_device_snapshot().size(), 3u);

  // Gone from the device: the listing rebuilt the device map without it, so the cache adds nothing.
  a.erase_credential(b64d(made["id"]));
  WalletJson again = wallet.list_credentials();
  EXPECT_EQ(again.size(), 2u);
}

TEST(HardwareWalletList, DevicesThatCannotListAreSkipped) {
  Bus b;
  b.settings->hardware_wallet_pin = "0000";  // wrong
  Ctap2Authenticator a(b.bus, Bus::key("A"));
  a.add_credential("one.invalid", "u", "alice", std::string("k1"));
  Ctap2Authenticator::Options no_cm = Bus::key("B");
  no_cm.options.clear();
  Ctap2Authenticator bdev(b.bus, no_cm);
  auto wallet = b.provider();
  core::logging::ScopedCapture logs(hw::LOGGER);
  // Listing tolerates failing devices: a wrong PIN on A and missing support on B give an empty
  // array and two log lines, not an exception. Deletion treats the same PIN error differently, as
  // a later test shows.
  EXPECT_EQ(wallet.list_credentials(), WalletJson::array());
  EXPECT_TRUE(logs.contains("Skipping device A for credential enumeration: Hardware wallet PIN is incorrect."));
  EXPECT_TRUE(logs.contains("Skipping device B for credential enumeration: The connected authenticator does not "
                            "support credential management (CTAP 2.1 required)."));
  // The PIN must not show up in any log message, even when it was rejected.
  for (const std::string& m : logs.messages()) EXPECT_EQ(m.find("0000"), std::string::npos) << m;
}

TEST(HardwareWalletList, CredentialIdsThatAreNotBytesAreLeftOut) {
  Bus b;
  b.settings->hardware_wallet_pin = "1234";
  Ctap2Authenticator::Options o = Bus::key("A");
  // The key now returns its credential IDs as CBOR text. Such an entry is dropped from the listing
  // and must not enter the device map either.
  o.text_credential_ids = true;
  Ctap2Authenticator a(b.bus, o);
  a.add_credential("one.invalid", "u", "alice", std::string("k1"));
  auto wallet = b.provider();
  EXPECT_EQ(wallet.list_credentials(), WalletJson::array());
  EXPECT_TRUE(wallet.credential_device_snapshot().empty());
}

TEST(HardwareWalletDelete, RecordedDeviceFirstNoCredentialsMovesOn) {
  Bus b;
  b.settings->hardware_wallet_pin = "1234";
  Ctap2Authenticator a(b.bus, Bus::key("A"));
  Ctap2Authenticator c(b.bus, Bus::key("C"));
  c.add_credential("one.invalid", "u", "alice", std::string("kc"));
  auto wallet = b.provider();
  const std::string id = hw::b64url_encode("kc");
  // Nothing has been listed yet, so no device is recorded for this ID and the walk starts at A,
  // which lacks it, and goes on to C.
  EXPECT_EQ(wallet.delete_credential(id + "=="), std::optional<bool>(true));  // padding: same bytes
  EXPECT_TRUE(c.credentials().empty());
  EXPECT_GE(a.count(0x0A), 1u);  // A answered NO_CREDENTIALS first
  // Both devices now lack the credential and the cache never held it, so the result is false
  // rather than an exception.
  EXPECT_EQ(wallet.delete_credential(id), std::optional<bool>(false));

  // After a listing maps it to C, C is asked first.
  c.add_credential("one.invalid", "u", "alice", std::string("kc"));
  wallet.list_credentials();
  // Taken after the listing, since the earlier walk and the listing itself also send this command
  // to A. Only requests made by the deletion can change the count from here.
  const std::size_t a_before = a.count(0x0A);
  EXPECT_EQ(wallet.delete_credential(id), std::optional<bool>(true));
  EXPECT_EQ(a.count(0x0A), a_before);
}

TEST(HardwareWalletDelete, ErrorsStopTheWalkAndKeepTheCache) {
  Bus b;
  b.settings->hardware_wallet_pin = "0000";
  Ctap2Authenticator a(b.bus, Bus::key("A"));
  Ctap2Authenticator c(b.bus, Bus::key("C"));
  auto wallet = b.provider();
  try {
    // "a2M" is base64url for "kc". No device holds it, but the PIN failure on A comes first and
    // ends the walk, so C loses no PIN attempt to the same wrong value.
    wallet.delete_credential("a2M");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Hardware wallet PIN is incorrect.");
  }
  EXPECT_EQ(c.count(0x06), 0u);  // the second device is never tried
}

TEST(HardwareWalletDelete, CacheOnlyPasskeys) {
  Bus b;
  Ctap2Authenticator a(b.bus, Bus::key("A"));
  auto wallet = b.provider();
  const WalletJson made = wallet.make_credential("rp.invalid", "u", "n", "c", ES256);
  // Erased on the key behind the wallet's back, so the cache is the last place that knows the
  // credential. Deleting it still returns true, with a log line saying the hardware did not
  // confirm.
  a.erase_credential(b64d(made["id"]));
  b.settings->hardware_wallet_pin = "1234";
  core::logging::ScopedCapture logs(hw::LOGGER);
  EXPECT_EQ(wallet.delete_credential(made["id"].get<std::string>()), std::optional<bool>(true));
  EXPECT_TRUE(logs.contains("Removed credential " + made["id"].get<std::string>() +
                            " from agent cache without hardware confirmation"));
  EXPECT_EQ(wallet.cached_credentials(), 0u);
}

TEST(HardwareWalletDelete, NoDeviceAttachedUsesTheCacheOnly) {
  Bus b;
  auto wallet = b.provider();
  // With no device attached, deletion returns false and listing returns an empty array, whereas
  // creation throws.
  EXPECT_EQ(wallet.delete_credential("abc"), std::optional<bool>(false));
  EXPECT_EQ(wallet.list_credentials(), WalletJson::array());
}

TEST(HardwareWalletDelete, KeyStorageDevicePaths) {
  Bus b;
  Ctap2Authenticator::Options o = Bus::key("CF-1", "Cofferon");
  Ctap2Authenticator vault(b.bus, o);
  Ctap2Authenticator::Vault cfg;
  cfg.enabled = true;
  cfg.credentials.push_back({1, "v1", "u", "alice", "", "", "rp.invalid"});
  cfg.credentials.push_back({2, "v2", "u", "bob", "", "", "rp.invalid"});
  vault.set_vault(cfg);
  // No PIN is put in the settings in this test, yet listing and deletion both succeed through the
  // vault.
  auto wallet = b.provider();
  const WalletJson list = wallet.list_credentials();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["user_name"], "bob");
  EXPECT_EQ(vault.count(0x0A), 0u);  // never credential management
  EXPECT_EQ(wallet.delete_credential(hw::b64url_encode("v1")), std::optional<bool>(true));
  ASSERT_EQ(vault.vault().credentials.size(), 1u);
  EXPECT_EQ(vault.vault().credentials[0].id, "v2");

  // Starts from the key's current state; reusing the old cfg would bring back v1, which was just
  // deleted.
  cfg = vault.vault();
  // The key now reports four resident credentials while its vault lists one. That mismatch must
  // stop the deletion before anything is removed, so v2 is still there afterwards.
  cfg.resident_count = 4;
  vault.set_vault(cfg);
  EXPECT_THROW(wallet.delete_credential(hw::b64url_encode("v2")), CofferonBackupIncompleteError);
  EXPECT_EQ(vault.vault().credentials.size(), 1u);
}

}  // namespace
}  // namespace talvenor::durer
