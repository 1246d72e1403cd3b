/*
 * Tests the token provider over a fake binding that records calls and can be told to fail one by
 * its name. A test puts tokens and objects into the fake, runs a provider operation, then compares
 * the result or message with what the fake recorded: which calls were made, in which order, and
 * whether a session stayed open. Input that must be refused early is recognised by an empty call
 * list. The fixtures build on each other, from a bare binding with a PIN, to a token holding
 * objects, to a certificate with its key.
 */
#include "durer/wallet/pkcs11_token.h"

#include <gtest/gtest.h>

#include "core/pkey.h"
#include "core/x509.h"
#include "durer/wallet/pkcs11_module_fake.h"

namespace talvenor::durer {
namespace {

using pkcs11::testing::FakeBinding;
using pkcs11::testing::FakeToken;

// The binding and settings are shared with the providers made here, so a test can change the PIN
// or plant a failure after its provider exists and still affect the next call.
struct Fixture {
  std::shared_ptr<FakeBinding> fake = std::make_shared<FakeBinding>();
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  Fixture() { settings->hardware_wallet_pin = "123456"; }
  Pkcs11TokenProvider provider() {
    return Pkcs11TokenProvider(fake, "fake.so", [this] { return std::shared_ptr<const Settings>(settings); });
  }
};

// Turns a throw into its message, so a test can compare the exact text. "no error" stands for a
// normal return, which keeps a call that should have failed from passing unnoticed.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(Pkcs11Rv, NamesCarryTheValue) {
  EXPECT_EQ(std::string(pkcs11::Pkcs11Error(CKR_PIN_INCORRECT).what()), "CKR_PIN_INCORRECT (0xa0)");
  EXPECT_EQ(pkcs11::Pkcs11Error(CKR_USER_ALREADY_LOGGED_IN).rv(), CKR_USER_ALREADY_LOGGED_IN);
  // Vendor codes are shown as an offset from CKR_VENDOR_DEFINED, the unknown code below as plain
  // hex, so the number is kept where there is no name.
  EXPECT_EQ(pkcs11::rv_name(CKR_VENDOR_DEFINED + 5), "CKR_VENDOR_DEFINED+0x5");
  EXPECT_EQ(pkcs11::rv_name(0x7777), "CKR_0x7777");
}

TEST(Pkcs11TokenDevices, ListsInitialisedTokensInSlotOrder) {
  Fixture f;
  f.fake->add_token({"0012AB34", "Example Corp", "Token X"});
  f.fake->add_token({"SPARE", "Example Corp", "Token X", /*initialized=*/false});
  // A token with blank fields is still listed: its id is the bare prefix and its name only the
  // joining space.
  f.fake->add_token({"", "", ""});
  f.fake->add_token({"0012AB34", "Second", "Dup"});
  auto p = f.provider();
  const WalletJson devices = p.list_devices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].dump(),
            R"({"device_id":"pkcs11-0012AB34","name":"Example Corp Token X","type":"pkcs11-token",)"
            R"("status":"connected","capabilities":["x509"],"connection_type":"pcsc"})");
  EXPECT_EQ(devices[1]["device_id"], "pkcs11-");
  EXPECT_EQ(devices[1]["name"], " ");
  EXPECT_EQ(devices[2]["device_id"], "pkcs11-0012AB34");
  // Two tokens with one serial: the earlier slot answers.
  EXPECT_EQ(p.get_device("pkcs11-0012AB34")["name"], "Example Corp Token X");
  // An uninitialised token, a different case and a trailing space: ids match only exactly.
  for (const char* missing : {"pkcs11-SPARE", "PKCS11-0012AB34", "pkcs11-0012AB34 ", "other"}) {
    EXPECT_THROW(p.get_device(missing), NotFoundError) << missing;
    EXPECT_EQ(error_of([&] { Pkcs11TokenProvider::Session s(p, missing, false); }),
              std::string("PKCS#11 token not found: ") + missing);
  }
  EXPECT_EQ(f.fake->count("C_OpenSession"), 0u);
  // One token that cannot be read fails the whole listing; it is not skipped.
  f.fake->fail["C_GetTokenInfo"] = CKR_DEVICE_REMOVED;
  EXPECT_THROW(p.list_devices(), pkcs11::Pkcs11Error);
}

TEST(Pkcs11TokenDevices, EmptyModuleHasNoDevices) {
  Fixture f;
  auto p = f.provider();
  EXPECT_EQ(p.list_devices(), WalletJson::array());
  EXPECT_EQ(error_of([&] { p.get_device("pkcs11-X"); }), "PKCS#11 token not found: pkcs11-X");
}

TEST(Pkcs11TokenSessions, LoginRulesAndCloseOrder) {
  Fixture f;
  f.fake->add_token({"S1", "M", "X"});
  auto p = f.provider();
  {
    // Without login no PIN is needed.
    f.settings->hardware_wallet_pin = "";
    Pkcs11TokenProvider::Session s(p, "pkcs11-S1", false);
    s.close();
    EXPECT_EQ(f.fake->count("C_Login"), 0u);
    EXPECT_EQ(f.fake->count("C_Logout"), 0u);
    // With an empty PIN the constructor refuses before C_Login, so no try is used up on the token,
    // and it leaves no session open.
    EXPECT_EQ(error_of([&] { Pkcs11TokenProvider::Session t(p, "pkcs11-S1", true); }),
              "No user PIN configured (DURER_HARDWARE_WALLET_PIN)");
    EXPECT_EQ(f.fake->count("C_Login"), 0u);
    EXPECT_EQ(f.fake->open_sessions(), 0u);
  }
  f.settings->hardware_wallet_pin = "wrong";
  // A refused login is a device error, which every route answers as such.
  EXPECT_THROW(Pkcs11TokenProvider::Session(p, "pkcs11-S1", true), DeviceError);
  f.fake->calls.clear();
  const std::size_t logins_before = f.fake->count("C_Login");
  // Each new Session makes exactly one C_Login, even after a refusal. A retry inside the
  // constructor would use up the token's PIN tries twice as fast. The PIN itself must not show up
  // in the message.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string e = error_of([&] { Pkcs11TokenProvider::Session t(p, "pkcs11-S1", true); });
    EXPECT_EQ(e, "PKCS#11 login failed (CKR_PIN_INCORRECT (0xa0)); not retried");
    EXPECT_EQ(e.find("wrong"), std::string::npos);
    EXPECT_EQ(f.fake->count("C_Login"), logins_before + static_cast<std::size_t>(attempt));
    EXPECT_EQ(f.fake->open_sessions(), 0u);
  }
  f.settings->hardware_wallet_pin = "123456";
  // Taken as a failure and not as being logged in. PKCS#11 shares the login state among an
  // application's sessions on a token, so this session would not own that login.
  f.fake->fail["C_Login"] = CKR_USER_ALREADY_LOGGED_IN;
  EXPECT_EQ(error_of([&] { Pkcs11TokenProvider::Session t(p, "pkcs11-S1", true); }),
            "PKCS#11 login failed (CKR_USER_ALREADY_LOGGED_IN (0x100)); not retried");
  f.fake->fail.clear();

  // A failing logout still closes the session, and its error comes out.
  f.fake->fail["C_Logout"] = CKR_DEVICE_ERROR;
  f.fake->calls.clear();
  Pkcs11TokenProvider::Session s(p, "pkcs11-S1", true);
  // Both steps are tried: stopping after the failed C_Logout would leave the session open on the
  // token.
  EXPECT_THROW(s.close(), pkcs11::Pkcs11Error);
  EXPECT_EQ(f.fake->calls.back(), "C_CloseSession");
  EXPECT_EQ(f.fake->calls[f.fake->calls.size() - 2], "C_Logout");
  EXPECT_EQ(f.fake->open_sessions(), 0u);
  // A failing close replaces it.
  f.fake->fail["C_CloseSession"] = CKR_SESSION_CLOSED;
  // C_Logout is still set to fail, so both calls fail here and the caller sees the error of the
  // later one.
  Pkcs11TokenProvider::Session t(p, "pkcs11-S1", true);
  EXPECT_EQ(error_of([&] { t.close(); }), "CKR_SESSION_CLOSED (0xb0)");
}

TEST(Pkcs11TokenSessions, SearchTemplatesAndAttributes) {
  Fixture f;
  const CK_SLOT_ID slot = f.fake->add_token({"S1", "M", "X"});
  const CK_OBJECT_HANDLE cert = f.fake->add_object(
      slot, {pkcs11::ulong_attribute(CKA_CLASS, CKO_CERTIFICATE), pkcs11::bytes_attribute(CKA_ID, "QCM\x01"),
             pkcs11::bytes_attribute(CKA_VALUE, "")});
  f.fake->add_object(slot, {pkcs11::ulong_attribute(CKA_CLASS, CKO_CERTIFICATE)});
  auto p = f.provider();
  Pkcs11TokenProvider::Session s(p, "pkcs11-S1", false);
  EXPECT_EQ(p.find(s.handle(), CKO_CERTIFICATE).size(), 2u);
  EXPECT_EQ(f.fake->last_match.size(), 1u);
  EXPECT_EQ(p.find(s.handle(), CKO_CERTIFICATE, std::string("QCM\x01")), std::vector<CK_OBJECT_HANDLE>{cert});
  // An empty id is still a filter, unlike no id: the template has two entries instead of one.
  // Neither certificate matches, as one has a longer CKA_ID and the other has none.
  EXPECT_TRUE(p.find(s.handle(), CKO_CERTIFICATE, std::string()).empty());
  ASSERT_EQ(f.fake->last_match.size(), 2u);
  EXPECT_EQ(f.fake->last_match[1].type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_ID));
  EXPECT_TRUE(f.fake->last_match[1].value.empty());
  EXPECT_EQ(p.attr_bytes(s.handle(), cert, CKA_ID), "QCM\x01");
  EXPECT_EQ(p.attr_bytes(s.handle(), cert, CKA_VALUE), "");
  // The object has no CKA_SUBJECT, and that reads as empty just like the empty CKA_VALUE above; a
  // caller cannot tell the two apart.
  EXPECT_EQ(p.attr_bytes(s.handle(), cert, CKA_SUBJECT), "");
  EXPECT_TRUE(p.find(s.handle(), CKO_PRIVATE_KEY).empty());
}

TEST(Pkcs11TokenIds, ParseLikeFromhexAfterColons) {
  // Case does not matter, colons are dropped and spaces around byte pairs are allowed, so " a1 b2
  // " gives two bytes. Empty text is a valid, empty id.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"a1:b2:c3", "\xa1\xb2\xc3"}, {"A1B2C3", "\xa1\xb2\xc3"}, {"a1b2c3", "\xa1\xb2\xc3"},
      {"", ""},                     {":", ""},                  {" a1 b2 ", "\xa1\xb2"}};
  for (const auto& [text, bytes] : good) EXPECT_EQ(Pkcs11TokenProvider::parse_id(text), bytes) << text;
  // An odd number of digits, letters outside hex, a non-ASCII character and a 0x prefix. Each is
  // refused with the text unchanged in the message.
  for (const std::string bad : {"a1b", "zz", "a\xC3\xA9", "0x01"}) {
    try {
      Pkcs11TokenProvider::parse_id(bad);
      ADD_FAILURE() << bad;
    } catch (const NotFoundError& e) {
      EXPECT_EQ(e.what(), "Not a PKCS#11 object id: " + bad);
    }
  }
}

TEST(Pkcs11TokenModule, MissingModuleFailsConstruction) {
  EXPECT_THROW(Pkcs11TokenProvider(std::string("/nonexistent/module.so")), DeviceError);
  EXPECT_NE(pkcs11::default_module_path().find("opensc-pkcs11.so"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::durer

namespace talvenor::durer {
namespace {

// One initialised token whose objects carry just a class and an id, enough for search, deletion
// and the fake's signing. slot can use fake in its initialiser because the base Fixture is built
// first.
struct Objects : Fixture {
  CK_SLOT_ID slot = fake->add_token({"S1", "M", "X"});
  CK_OBJECT_HANDLE add(CK_OBJECT_CLASS cls, const std::string& id) {
    return fake->add_object(slot, {pkcs11::ulong_attribute(CKA_CLASS, cls), pkcs11::bytes_attribute(CKA_ID, id)});
  }
};

const std::string kOwned = std::string("QCM") + "\x01\x02";
const std::string kOwnedHex = "51434d0102";

TEST(Pkcs11TokenDelete, OwnedObjectsGoInOrderAndOthersStay) {
  Objects f;
  const auto pub = f.add(CKO_PUBLIC_KEY, kOwned);
  const auto priv = f.add(CKO_PRIVATE_KEY, kOwned);
  const auto cert = f.add(CKO_CERTIFICATE, kOwned);
  // A data object under the same id, followed by a certificate under another owned id. Both must
  // survive: deletion needs the exact id and leaves data objects alone.
  const auto data = f.add(CKO_DATA, kOwned);
  const auto other = f.add(CKO_CERTIFICATE, "QCM\x09");
  auto p = f.provider();
  p.delete_certificate("pkcs11-S1", "51:43:4d:01:02");
  // The objects were added public key first, so this order comes from the provider: certificate,
  // private key, public key.
  EXPECT_EQ(f.fake->destroyed, (std::vector<CK_OBJECT_HANDLE>{cert, priv, pub}));
  EXPECT_EQ(f.fake->open_sessions(), 0u);
  EXPECT_EQ(f.fake->count("C_Logout"), 1u);
  Pkcs11TokenProvider::Session s(p, "pkcs11-S1", false);
  EXPECT_EQ(p.find(s.handle(), CKO_DATA, kOwned), std::vector<CK_OBJECT_HANDLE>{data});
  EXPECT_EQ(p.find(s.handle(), CKO_CERTIFICATE), std::vector<CK_OBJECT_HANDLE>{other});
  s.close();
  // The data object is still there under this id but does not count, so the second deletion
  // reports nothing found.
  EXPECT_EQ(error_of([&] { p.delete_certificate("pkcs11-S1", kOwnedHex); }), "No objects with id " + kOwnedHex);
  EXPECT_EQ(f.fake->open_sessions(), 0u);
}

TEST(Pkcs11TokenDelete, LeftoversAndTokensThatDropThePublicKey) {
  {
    Objects f;
    const auto pub = f.add(CKO_PUBLIC_KEY, kOwned);
    auto p = f.provider();
    p.delete_certificate("pkcs11-S1", kOwnedHex);
    EXPECT_EQ(f.fake->destroyed, std::vector<CK_OBJECT_HANDLE>{pub});
  }
  {
    Objects f;
    // Makes the fake remove the public key along with the private one. The provider must cope with
    // the public key being gone by then, so just the private key is recorded as destroyed.
    f.fake->drop_public_with_private = true;
    f.add(CKO_PUBLIC_KEY, kOwned);
    const auto priv = f.add(CKO_PRIVATE_KEY, kOwned);
    auto p = f.provider();
    EXPECT_NO_THROW(p.delete_certificate("pkcs11-S1", kOwnedHex));
    EXPECT_EQ(f.fake->destroyed, std::vector<CK_OBJECT_HANDLE>{priv});
  }
  {
    Objects f;
    f.add(CKO_PRIVATE_KEY, kOwned);
    f.fake->fail["C_DestroyObject"] = CKR_TOKEN_WRITE_PROTECTED;
    auto p = f.provider();
    EXPECT_EQ(error_of([&] { p.delete_certificate("pkcs11-S1", kOwnedHex); }), "CKR_TOKEN_WRITE_PROTECTED (0xe2)");
    EXPECT_EQ(f.fake->open_sessions(), 0u);
  }
}

TEST(Pkcs11TokenDelete, ForeignIdsAreRefusedBeforeTheToken) {
  Objects f;
  f.add(CKO_PRIVATE_KEY, "\x01\x02");
  // With no PIN set and an unknown device below, contact with the token would give a different
  // error, so PermissionRefused shows that the id is checked first.
  f.settings->hardware_wallet_pin = "";
  auto p = f.provider();
  // "514300" matches the owned prefix in two of its three bytes, 51 43, but ends in 00 where 4d is
  // needed.
  const std::vector<std::pair<std::string, std::string>> cases = {{"0102", "0102"}, {"", ""}, {"514300", "514300"}};
  for (const auto& [slot, hex_id] : cases) {
    EXPECT_THROW(p.delete_certificate("no-such-device", slot), PermissionRefused);
    EXPECT_EQ(error_of([&] { p.delete_certificate("no-such-device", slot); }),
              "Object " + hex_id + " was not created by QCM; refusing to delete it");
  }
  EXPECT_THROW(p.delete_certificate("pkcs11-S1", "zz"), NotFoundError);
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(Pkcs11TokenSign, OnlyRs256SignsWithTheFirstKey) {
  Objects f;
  const auto first = f.add(CKO_PRIVATE_KEY, "\x01\x02");
  // A second key under the same id. The fake's signature text carries the handle of the key used,
  // which shows that the first one found signs.
  f.add(CKO_PRIVATE_KEY, "\x01\x02");
  auto p = f.provider();
  for (const char* alg : {"RS256", "rs256", "Rs256"}) {
    EXPECT_EQ(*p.sign_data_piv("pkcs11-S1", "01:02", "data", alg), "signed-by-" + std::to_string(first) + ":data");
  }
  // The mechanism hashes as well as signs, so the provider hands over the data itself and not a
  // digest.
  EXPECT_EQ(f.fake->mechanisms, std::vector<CK_MECHANISM_TYPE>(3, CKM_SHA256_RSA_PKCS));
  f.fake->calls.clear();
  for (const char* alg : {"ES256", "RS384", "RSA2048", "ECCP256", ""}) {
    EXPECT_EQ(error_of([&] { p.sign_data_piv("pkcs11-S1", "0102", "data", alg); }),
              std::string("Unsupported algorithm for this token: ") + alg);
  }
  EXPECT_TRUE(f.fake->calls.empty());
  EXPECT_EQ(error_of([&] { p.sign_data_piv("pkcs11-S1", "0103", "data", "RS256"); }), "No private key with id 0103");
  EXPECT_EQ(f.fake->open_sessions(), 0u);
  f.fake->fail["C_Sign"] = CKR_KEY_TYPE_INCONSISTENT;
  EXPECT_THROW(p.sign_data_piv("pkcs11-S1", "0102", "data", "RS256"), pkcs11::Pkcs11Error);
  EXPECT_EQ(f.fake->open_sessions(), 0u);
}

TEST(Pkcs11TokenPasskeys, EveryPasskeyOperationIsRefused) {
  Fixture f;
  auto p = f.provider();
  const std::vector<std::function<void()>> calls = {
      [&] { p.make_credential("rp", "u", "u", "c", nullptr); }, [&] { p.list_credentials(); },
      [&] { p.delete_credential("x"); }, [&] { p.get_assertion("rp", "c"); }};
  for (const auto& call : calls) {
    EXPECT_THROW(call(), NotImplementedError);
    EXPECT_EQ(error_of(call), "PKCS#11 tokens do not provide passkeys");
  }
  EXPECT_TRUE(f.fake->calls.empty());
}

}  // namespace
}  // namespace talvenor::durer

namespace talvenor::durer {
namespace {

TEST(Pkcs11TokenGenerate, RefusalsComeBeforeTheToken) {
  Objects f;
  auto p = f.provider();
  struct Case {
    std::string algorithm;
    WalletJson subject, san;
    std::optional<std::string> password;
    std::string message;
  };
  // The rows cover unsupported algorithms, a country that is not two characters, a common name of
  // 65 bytes against the limit of 64, and lists where one text is expected. The last row has a
  // password with a non-ASCII character; its empty message means that just the fact of an error is
  // checked.
  const std::vector<Case> cases = {
      {"ECCP256", {{"cn", "x"}}, WalletJson::object(), std::nullopt, "Unsupported algorithm for this token: ECCP256"},
      {"rsa1024", {{"cn", "x"}}, WalletJson::object(), std::nullopt, "Unsupported algorithm for this token: rsa1024"},
      {"RSA2048", {{"c", "DEU"}}, WalletJson::object(), std::nullopt, "Country name must be a 2 character country code"},
      {"RSA2048", {{"cn", std::string(65, 'x')}}, WalletJson::object(), std::nullopt, "Common name longer than 64 bytes"},
      {"RSA2048", {{"cn", "x"}}, {{"upn", WalletJson::array({"a"})}}, std::nullopt, "'upn' must be one text"},
      {"RSA2048", {{"cn", "x"}}, {{"email", WalletJson::array({"a"})}}, std::nullopt, "'email' must be one text"},
      {"RSA2048", {{"cn", "x"}}, WalletJson::object(), "p\xC3\xA4ss", ""},
  };
  for (const auto& c : cases) {
    const std::string e = error_of([&] {
      p.generate_key_and_csr("pkcs11-S1", "9a", c.algorithm, c.subject, c.san, "default", "default", c.password);
    });
    if (!c.message.empty()) {
      EXPECT_EQ(e, c.message);
    }
    EXPECT_NE(e, "no error");
  }
  EXPECT_TRUE(f.fake->calls.empty());
  const std::string refused = "Use the combined CSR call; the PKCS#11 provider generates key and CSR together";
  EXPECT_EQ(error_of([&] { p.generate_key("pkcs11-S1", "9a", "RSA2048"); }), refused);
  EXPECT_EQ(error_of([&] { p.create_csr("pkcs11-S1", "9a", WalletJson::object(), WalletJson::object()); }), refused);
  EXPECT_THROW(p.generate_key("x", "9a", "RSA2048"), NotImplementedError);
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(Pkcs11TokenGenerate, AFailureAfterGenerationRemovesTheNewPair) {
  // The fake's key pair has no modulus, so reading the public key fails
  // after the pair exists.
  for (bool destroy_fails : {false, true}) {
    Objects f;
    if (destroy_fails) f.fake->fail["C_DestroyObject"] = CKR_DEVICE_ERROR;
    auto p = f.provider();
    // Fixed bytes make the new id known, so leftover objects can be searched for below.
    p.random_suffix = [] { return std::string("\x01\x02\x03\x04\x05"); };
    // The caller sees the first error, the one from reading the key, even when the cleanup fails
    // as well.
    EXPECT_THROW(p.generate_key_and_csr("pkcs11-S1", "", "rsa2048", {{"cn", "x"}}, WalletJson::object(), "default",
                                        "default", std::nullopt),
                 core::pkey::PkeyError);
    EXPECT_EQ(f.fake->count("C_GenerateKeyPair"), 1u);
    // Both halves are tried even if destroying the first one fails.
    EXPECT_EQ(f.fake->count("C_DestroyObject"), 2u);
    EXPECT_EQ(f.fake->open_sessions(), 0u);
    Pkcs11TokenProvider::Session s(p, "pkcs11-S1", false);
    const std::string id = std::string("QCM") + "\x01\x02\x03\x04\x05";
    EXPECT_EQ(p.find(s.handle(), CKO_PRIVATE_KEY, id).size() + p.find(s.handle(), CKO_PUBLIC_KEY, id).size(),
              destroy_fails ? 2u : 0u);
  }
}

// A logout that fails after the request was built loses the request: the
// new pair goes too, rather than stay on the token unnamed.
TEST(Pkcs11TokenGenerate, AFailingFinalLogoutRemovesTheNewPair) {
  for (bool logout_fails : {false, true}) {
    SCOPED_TRACE(logout_fails);
    Objects f;
    // A real modulus lets the public key be read, so the request is completed and the planted
    // logout failure is the first thing to go wrong.
    f.fake->generated_modulus = core::pkey::rsa_public_components(core::pkey::generate_rsa(2048)).first;
    if (logout_fails) f.fake->fail["C_Logout"] = CKR_DEVICE_ERROR;
    auto p = f.provider();
    p.random_suffix = [] { return std::string("\x01\x02\x03\x04\x05"); };
    const std::string e = error_of([&] {
      p.generate_key_and_csr("pkcs11-S1", "", "rsa2048", {{"cn", "x"}}, WalletJson::object(), "default", "default",
                             std::nullopt);
    });
    EXPECT_EQ(e, logout_fails ? "CKR_DEVICE_ERROR (0x30)" : "no error");
    EXPECT_EQ(f.fake->count("C_DestroyObject"), logout_fails ? 2u : 0u);
    EXPECT_EQ(f.fake->open_sessions(), 0u);
    f.fake->fail.clear();
    Pkcs11TokenProvider::Session s(p, "pkcs11-S1", false);
    const std::string id = std::string("QCM") + "\x01\x02\x03\x04\x05";
    // Private and public key both remain after success; neither does after the failed logout.
    EXPECT_EQ(p.find(s.handle(), CKO_PRIVATE_KEY, id).size() + p.find(s.handle(), CKO_PUBLIC_KEY, id).size(),
              logout_fails ? 0u : 2u);
  }
}

}  // namespace
}  // namespace talvenor::durer

namespace talvenor::durer {
namespace {

// Adds a key with a matching self-signed certificate. key must be declared before cert, since
// members are built in that order and the lambda signs with it.
struct CertFixture : Objects {
  core::pkey::Key key = core::pkey::generate_rsa(2048);
  core::x509::Certificate cert = [this] {
    core::x509::SelfSignedRequest r;
    r.name = {{"O", "Example, Inc"}, {"CN", "badge-01"}};
    // 1740830400 is 2025-03-01 12:00:00 UTC, the value expected for not_before in the summary; the
    // certificate runs for one day.
    r.not_before = 1740830400;
    r.not_after = r.not_before + 86400;
    r.extensions = {{"keyUsage", "critical,digitalSignature,nonRepudiation,keyEncipherment"}};
    return core::x509::build_self_signed(key, r);
  }();
  std::string modulus() const { return core::pkey::rsa_public_components(key).first; }
  void add_public(const std::string& id, const std::string& modulus_bytes) {
    fake->add_object(slot, {pkcs11::ulong_attribute(CKA_CLASS, CKO_PUBLIC_KEY), pkcs11::bytes_attribute(CKA_ID, id),
                            pkcs11::bytes_attribute(CKA_MODULUS, modulus_bytes)});
  }
};

TEST(Pkcs11TokenImport, MatchesTheModulusAndRefusesTheRest) {
  CertFixture f;
  f.add_public(kOwned, "");  // empty modulus never matches
  // The same modulus with a zero byte in front. It must still match, so the comparison has to
  // ignore leading zeros.
  f.add_public(kOwned, std::string(1, '\0') + f.modulus());
  auto p = f.provider();
  const std::string pem = f.cert.pem();
  // The slot is a cross-check and not the way the key is found: the modulus picks the key, and a
  // different id given by the caller is refused.
  EXPECT_EQ(error_of([&] { p.import_certificate("pkcs11-S1", "51434d0103", pem); }),
            "Certificate belongs to key " + kOwnedHex + ", not 51434d0103");
  // The chain entry "x" is no certificate, yet the import succeeds, so the chain has no influence
  // on it.
  const WalletJson r = p.import_certificate("pkcs11-S1", "51:43:4D:01:02", pem, std::vector<std::string>{"x"});
  EXPECT_EQ(r.dump(), WalletJson({{"certificate_id", "pkcs11-S1:" + kOwnedHex + ":" + f.cert.serial_decimal()},
                                  {"slot", kOwnedHex},
                                  {"status", "imported"},
                                  {"subject", "CN=badge-01,O=Example\\, Inc"},
                                  {"thumbprint", WalletJson(r["thumbprint"])}})
                          .dump());
  // 20 bytes give 40 hex digits with 19 colons between them, 59 characters.
  EXPECT_EQ(r["thumbprint"].get<std::string>().size(), 59u);
  EXPECT_EQ(error_of([&] { p.import_certificate("pkcs11-S1", "", pem); }),
            "Key " + kOwnedHex + " already has a certificate");
  EXPECT_EQ(f.fake->count("C_CreateObject"), 1u);
  EXPECT_EQ(f.fake->open_sessions(), 0u);

  const WalletJson info = p.read_certificate("pkcs11-S1", kOwnedHex);
  EXPECT_EQ(info["slot_name"], "qcm");
  EXPECT_EQ(info["issuer"], "CN=badge-01,O=Example\\, Inc");
  EXPECT_EQ(info["key_algorithm"], "RSA2048");
  EXPECT_EQ(info["not_before"], "2025-03-01T12:00:00+00:00");
  // The order is the provider's own and not that of the extension, and nonRepudiation appears
  // under its newer name content_commitment.
  EXPECT_EQ(info["key_usage"], WalletJson::array({"digital_signature", "key_encipherment", "content_commitment"}));
  EXPECT_EQ(info["certificate_pem"].get<std::string>().back(), '-');
  EXPECT_EQ(p.list_certificates("pkcs11-S1"), WalletJson::array({info}));
  EXPECT_TRUE(p.read_certificate("pkcs11-S1", "0102").is_null());
  EXPECT_TRUE(p.read_certificate("pkcs11-S1", "").is_null());
}

TEST(Pkcs11TokenImport, ExternalOrMissingKeysAndBadInput) {
  CertFixture f;
  f.add_public("\x01\x02", f.modulus());  // an external copy first decides
  f.add_public(kOwned, f.modulus());
  auto p = f.provider();
  EXPECT_EQ(error_of([&] { p.import_certificate("pkcs11-S1", "", f.cert.pem()); }),
            "Refusing to import next to a key not created by QCM");
  CertFixture g;
  auto q = g.provider();
  EXPECT_EQ(error_of([&] { q.import_certificate("pkcs11-S1", "", g.cert.pem()); }),
            "No key on the token matches the certificate's public key");
  EXPECT_EQ(f.fake->count("C_CreateObject") + g.fake->count("C_CreateObject"), 0u);
  f.fake->calls.clear();
  EXPECT_THROW(p.import_certificate("pkcs11-S1", "", "not a pem"), std::invalid_argument);
  core::x509::SelfSignedRequest r;
  r.name = {{"CN", "ec"}};
  r.not_before = 1740830400;
  r.not_after = r.not_before + 60;
  const auto ec_cert = core::x509::build_self_signed(core::pkey::generate_ec("P-256"), r);
  EXPECT_THROW(p.import_certificate("pkcs11-S1", "", ec_cert.pem()), std::invalid_argument);
  EXPECT_TRUE(f.fake->calls.empty());
  // A listed object that is not a certificate fails the whole listing.
  f.fake->add_object(f.slot, {pkcs11::ulong_attribute(CKA_CLASS, CKO_CERTIFICATE),
                              pkcs11::bytes_attribute(CKA_VALUE, "junk")});
  EXPECT_THROW(p.list_certificates("pkcs11-S1"), core::x509::X509Error);
  EXPECT_EQ(f.fake->open_sessions(), 0u);
}

TEST(Pkcs11TokenImport, EcCertificatesWithoutIdAreExternal) {
  CertFixture f;
  core::x509::SelfSignedRequest r;
  r.name = {{"CN", "ec"}};
  r.not_before = 1740830400;
  r.not_after = r.not_before + 60;
  const auto ec_cert = core::x509::build_self_signed(core::pkey::generate_ec("P-256"), r);
  // No CKA_ID is set, which gives an empty slot and, lacking the "QCM" start, the name external.
  f.fake->add_object(f.slot, {pkcs11::ulong_attribute(CKA_CLASS, CKO_CERTIFICATE),
                              pkcs11::bytes_attribute(CKA_VALUE, ec_cert.der())});
  auto p = f.provider();
  const WalletJson list = p.list_certificates("pkcs11-S1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["slot"], "");
  EXPECT_EQ(list[0]["slot_name"], "external");
  EXPECT_EQ(list[0]["key_algorithm"], "EC");
  // Without a key usage extension the list is empty, not null.
  EXPECT_EQ(list[0]["key_usage"], WalletJson::array());
}

}  // namespace
}  // namespace talvenor::durer
