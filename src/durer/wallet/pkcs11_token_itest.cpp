// The PKCS#11 binding and token provider against SoftHSM v2, with OpenSC's
// pkcs11-tool as a second program on the same token store.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/bytes.h"
#include "core/pkey.h"
#include "core/process.h"
#include "durer/wallet/pkcs11_token.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/softhsm_token.h"

namespace talvenor::durer {
namespace {

using testing::SoftHsmToken;

// Runs the provider on a real SoftHSM token. The token store and the loaded module are shared by
// the whole process, while settings_ is fresh for each test because gtest builds a new fixture
// object each time. Objects a test leaves behind stay visible to later tests, so a new test should
// use its own id or delete what it makes.
class SoftHsm : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once and the test body is not run, so token_ and module_ may stay
    // null here.
    if (!SoftHsmToken::available()) GTEST_SKIP() << "softhsm2 is not installed";
    token_ = &SoftHsmToken::shared();
    settings_->hardware_wallet_pin = testing::kSoftHsmPin;
    module_ = pkcs11::Module::load(testing::kSoftHsmModule);
  }
  // The settings source captures this fixture, so the provider must not outlive the test. Source
  // and tests share one Settings object, which is how a PIN changed after construction still
  // reaches the next login.
  Pkcs11TokenProvider provider() {
    return Pkcs11TokenProvider(module_, testing::kSoftHsmModule,
                               [this] { return std::shared_ptr<const Settings>(settings_); });
  }
  // The serial is whatever SoftHSM gave the token, so the id is looked up and not written out.
  // at(0) throws when no initialised token is listed.
  std::string device() { return provider().list_devices().at(0)["device_id"].get<std::string>(); }

  // An RSA-2048 pair made through the binding itself, under `id`.
  void make_pair(Pkcs11TokenProvider& p, const std::string& id) {
    Pkcs11TokenProvider::Session s(p, device(), true);
    using pkcs11::bool_attribute;
    // CKA_TOKEN keeps both halves after the session closes. The exponent is 65537 as big-endian
    // bytes; its length is given because the zero byte in the middle would otherwise end the
    // string after one byte.
    const std::vector<pkcs11::Attribute> pub = {bool_attribute(CKA_TOKEN, true), bool_attribute(CKA_VERIFY, true),
                                                pkcs11::ulong_attribute(CKA_MODULUS_BITS, 2048),
                                                pkcs11::bytes_attribute(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3)),
                                                pkcs11::bytes_attribute(CKA_ID, id)};
    const std::vector<pkcs11::Attribute> priv = {bool_attribute(CKA_TOKEN, true), bool_attribute(CKA_SIGN, true),
                                                 bool_attribute(CKA_PRIVATE, true), bool_attribute(CKA_SENSITIVE, true),
                                                 pkcs11::bytes_attribute(CKA_ID, id)};
    module_->generate_key_pair(s.handle(), CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv);
    s.close();
  }

  // Rebuilds the public key from the modulus and exponent stored on the token, so signatures can
  // be checked in software, apart from the module that made them. The read needs no login.
  core::pkey::Key public_key(Pkcs11TokenProvider& p, const std::string& id) {
    Pkcs11TokenProvider::Session s(p, device(), false);
    const auto pubs = p.find(s.handle(), CKO_PUBLIC_KEY, id);
    EXPECT_EQ(pubs.size(), 1u);
    const std::string n = p.attr_bytes(s.handle(), pubs.at(0), CKA_MODULUS);
    const std::string e = p.attr_bytes(s.handle(), pubs.at(0), CKA_PUBLIC_EXPONENT);
    s.close();
    return core::pkey::rsa_public_from_components(n, e);
  }

  SoftHsmToken* token_ = nullptr;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  std::shared_ptr<pkcs11::Module> module_;
};

TEST_F(SoftHsm, OneBindingPerPathAndOnlyInitialisedTokensListed) {
  EXPECT_EQ(pkcs11::Module::load(testing::kSoftHsmModule), module_);
  EXPECT_EQ(module_->slot_list().size(), 2u);  // the token and the free slot
  auto p = provider();
  const WalletJson devices = p.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["device_id"].get<std::string>().rfind("pkcs11-", 0), 0u);
  // "pkcs11-" is seven characters long, so a longer id proves that the serial is not empty.
  EXPECT_GT(devices[0]["device_id"].get<std::string>().size(), 7u);
  EXPECT_EQ(devices[0]["name"], "SoftHSM project SoftHSM v2");
  EXPECT_EQ(p.get_device(devices[0]["device_id"]), devices[0]);
}

// A constructor that throws gets no destructor call, so Session must close its handle itself when
// the login is refused. One failed try must stay one, since wrong PINs count towards a token's
// lockout.
TEST_F(SoftHsm, WrongPinFailsOnceAndTheNextCallLogsIn) {
  auto p = provider();
  settings_->hardware_wallet_pin = "999999";
  try {
    Pkcs11TokenProvider::Session s(p, device(), true);
    ADD_FAILURE() << "logged in with a wrong PIN";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "PKCS#11 login failed (CKR_PIN_INCORRECT (0xa0)); not retried");
  }
  settings_->hardware_wallet_pin = testing::kSoftHsmPin;
  Pkcs11TokenProvider::Session s(p, device(), true);
  EXPECT_NO_THROW(s.close());
}

TEST_F(SoftHsm, SignVerifyAndDeleteOwnedObjects) {
  auto p = provider();
  // The bytes are 51 43 4d 5a 01 in hex. The "QCM" start marks the pair as owned, which the
  // deletion below depends on.
  const std::string id = std::string("QCM") + "\x5a\x01";
  ASSERT_NO_THROW(make_pair(p, id));
  const core::pkey::Key pub = public_key(p, id);
  const std::string data = "payload to sign";
  std::optional<std::string> sig;
  ASSERT_NO_THROW(sig = p.sign_data_piv(device(), core::hex_encode(id), data, "rs256"));
  ASSERT_TRUE(sig);
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(core::pkey::verify(pub, data, *sig, core::pkey::Digest::kSha256));
  // PKCS#1 v1.5 padding has no random part, so the same key and data give the same bytes. The id
  // is written with colons and capitals here and still reaches the same key.
  EXPECT_EQ(*p.sign_data_piv(device(), "51:43:4D:5A:01", data, "RS256"), *sig);  // deterministic
  EXPECT_THROW(p.sign_data_piv(device(), core::hex_encode(id), data, "ES256"), std::invalid_argument);

  const std::string listed = token_->pkcs11_tool({"--list-objects", "--login", "--pin", testing::kSoftHsmPin});
  EXPECT_NE(listed.find("51434d5a01"), std::string::npos) << listed;
  p.delete_certificate(device(), core::hex_encode(id));
  const std::string after = token_->pkcs11_tool({"--list-objects", "--login", "--pin", testing::kSoftHsmPin});
  EXPECT_EQ(after.find("51434d5a01"), std::string::npos) << after;
  // Once the pair is gone, signing and a second deletion both report a missing object; deleting
  // twice is not silently accepted.
  EXPECT_THROW(p.sign_data_piv(device(), core::hex_encode(id), data, "RS256"), NotFoundError);
  EXPECT_THROW(p.delete_certificate(device(), core::hex_encode(id)), NotFoundError);
}

TEST_F(SoftHsm, ExternalKeysSignButAreNeverDeleted) {
  // The store lives for the whole process: each run makes a key of its own id.
  static int run = 0;
  const std::string id_hex = "0102" + core::hex_encode(std::string(1, static_cast<char>(++run)));
  bool ok = false;
  const std::string out = token_->pkcs11_tool(
      {"--login", "--pin", testing::kSoftHsmPin, "--keypairgen", "--key-type", "rsa:2048", "--id", id_hex}, &ok);
  ASSERT_TRUE(ok) << out;
  auto p = provider();
  const core::pkey::Key pub = public_key(p, Pkcs11TokenProvider::parse_id(id_hex));
  const auto sig = p.sign_data_piv(device(), id_hex, "external", "RS256");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(core::pkey::verify(pub, "external", *sig, core::pkey::Digest::kSha256));
  // Signing worked with a foreign id, but deletion is limited to owned ones. The listing below
  // confirms that the refused key is still stored.
  EXPECT_THROW(p.delete_certificate(device(), id_hex), PermissionRefused);
  const std::string listed = token_->pkcs11_tool({"--list-objects", "--login", "--pin", testing::kSoftHsmPin});
  EXPECT_NE(listed.find("ID:         " + id_hex), std::string::npos) << listed;
}

}  // namespace
}  // namespace talvenor::durer


namespace talvenor::durer {
namespace {

TEST_F(SoftHsm, GeneratedPairSignsItsRequestInTheCallersOrder) {
  auto p = provider();
  // "extra" is no known name field and "ou" is empty, so both are left out. The rest must keep
  // this order, which the check of the name entries below relies on.
  const WalletJson subject = {{"c", "DE"}, {"o", "Example Org"}, {"extra", "skip"}, {"ou", ""}, {"cn", "badge-01"}};
  const WalletJson san = {{"upn", std::string(128, 'u')}, {"email", "a@example.com"},
                          {"dns", WalletJson::array({"one.example", "two.example"})}};
  // The slot argument has no influence: the result's slot is the new key's id.
  const WalletJson r = p.generate_key_and_csr(device(), "ignored", "rsa2048", subject, san, "default", "default",
                                              std::string("s3cret"));
  const std::string ref = r["key_reference"].get<std::string>();
  EXPECT_EQ(r["slot"], ref);
  // "QCM" plus five random bytes is 8 bytes, hence 16 hex digits, of which the first six are
  // 51434d.
  EXPECT_EQ(ref.size(), 16u);
  EXPECT_EQ(ref.substr(0, 6), "51434d");
  EXPECT_EQ(r["algorithm"], "RSA2048");
  const std::string pem = r["csr_pem"].get<std::string>();
  EXPECT_EQ(pem.back(), '-');
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  const core::pkey::Key pub = core::pkey::load_public_pem(r["public_key_pem"].get<std::string>());
  EXPECT_EQ(pub.bits(), 2048);
  // Returns 1 only for a valid signature; 0 and negative values are failures. Passing shows that
  // the returned public key belongs to the token key which signed the request.
  EXPECT_EQ(X509_REQ_verify(req, pub.get()), 1);
  X509_NAME* name = X509_REQ_get_subject_name(req);
  std::vector<int> nids;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    nids.push_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, i))));
  }
  EXPECT_EQ(nids, (std::vector<int>{NID_countryName, NID_organizationName, NID_commonName}));
  // With a null pointer i2d_X509_REQ allocates the buffer itself, which is why OPENSSL_free
  // follows once the bytes are copied.
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req, &der);
  const std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_REQ_free(req);
  // The 128-byte UPN takes the long-form length 81 80.
  EXPECT_NE(bytes.find(std::string("\x0C\x81\x80", 3) + std::string(128, 'u')), std::string::npos);
  EXPECT_LT(bytes.find("one.example"), bytes.find("two.example"));

  const std::string listed = token_->pkcs11_tool({"--list-objects", "--login", "--pin", testing::kSoftHsmPin});
  EXPECT_NE(listed.find("qcm-" + ref), std::string::npos) << listed;
  // The same key signs data afterwards, and the pair is deleted again.
  const auto sig = p.sign_data_piv(device(), ref, "after", "RS256");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(core::pkey::verify(pub, "after", *sig, core::pkey::Digest::kSha256));
  p.delete_certificate(device(), ref);
  const std::string after = token_->pkcs11_tool({"--list-objects", "--login", "--pin", testing::kSoftHsmPin});
  EXPECT_EQ(after.find("qcm-" + ref), std::string::npos) << after;
}

}  // namespace
}  // namespace talvenor::durer


namespace talvenor::durer {
namespace {

// Issues a certificate for the request with openssl's own CA commands.
std::string issue(const testing::TempDir& dir, const std::string& csr_pem, const std::string& serial) {
  // The request ends without a newline, so one is added to make a regular PEM file.
  dir.write("req.pem", csr_pem + "\n");
  const std::string d = dir.path().string();
  if (!std::filesystem::exists(dir.path() / "ca.pem")) {
    const auto ca = core::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=Token Test CA", "-days",
                                       "2"},
                                      std::chrono::seconds(60));
    // EXPECT is used because ASSERT macros return without a value and do not compile in a function
    // that returns a string.
    EXPECT_TRUE(ca.ok()) << ca.output;
  }
  const auto r = core::run_process({"openssl", "x509", "-req", "-in", d + "/req.pem", "-CA", d + "/ca.pem", "-CAkey",
                                    d + "/ca.key", "-set_serial", serial, "-days", "1", "-out", d + "/cert.pem"},
                                   std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << r.output;
  std::ifstream in(dir.path() / "cert.pem");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SoftHsm, IssueImportListReadDeleteWithSerials) {
  testing::TempDir dir;
  auto p = provider();
  // Each row holds the serial in decimal, in hex and as a DER INTEGER. 255 is FF, but its top bit
  // would make it negative, so DER puts 00 in front: 02 02 00 ff. 127 needs no such byte.
  const std::vector<std::tuple<std::string, std::string, std::string>> serials = {
      {"0", "0", "020100"}, {"127", "7F", "02017f"}, {"255", "FF", "020200ff"}, {"256", "100", "02020100"}};
  for (const auto& [serial, hex_serial, der_integer] : serials) {
    const WalletJson req = p.generate_key_and_csr(device(), "", "RSA2048", {{"cn", "serial-" + serial}},
                                                  WalletJson::object(), "default", "default", std::nullopt);
    const std::string ref = req["key_reference"].get<std::string>();
    const std::string pem = issue(dir, req["csr_pem"].get<std::string>(), serial);
    const WalletJson imp = p.import_certificate(device(), ref, pem);
    EXPECT_EQ(imp["certificate_id"], device() + ":" + ref + ":" + serial);
    EXPECT_EQ(imp["subject"], "CN=serial-" + serial);
    const WalletJson info = p.read_certificate(device(), ref);
    EXPECT_EQ(info["serial_number"], hex_serial);
    EXPECT_EQ(info["issuer"], "CN=Token Test CA");
    EXPECT_EQ(info["slot_name"], "qcm");
    EXPECT_EQ(info["thumbprint"], imp["thumbprint"]);
    bool listed_here = false;
    // Searched for and compared as a whole object, because the shared store may hold other
    // certificates.
    for (const auto& c : p.list_certificates(device())) listed_here = listed_here || c == info;
    EXPECT_TRUE(listed_here);
    EXPECT_THROW(p.import_certificate(device(), ref, pem), std::invalid_argument);
    const std::string objects = token_->pkcs11_tool({"--list-objects", "--type", "cert"});
    EXPECT_NE(objects.find("qcm-" + ref), std::string::npos) << objects;
    {
      // The stored serial is the INTEGER's content octets.
      Pkcs11TokenProvider::Session s(p, device(), false);
      const auto certs = p.find(s.handle(), CKO_CERTIFICATE, Pkcs11TokenProvider::parse_id(ref));
      ASSERT_EQ(certs.size(), 1u);
      // substr(4) drops four hex digits, the tag and length bytes: "020200ff" leaves "00ff", sign
      // byte included.
      EXPECT_EQ(core::hex_encode(p.attr_bytes(s.handle(), certs[0], CKA_SERIAL_NUMBER)), der_integer.substr(4));
      s.close();
    }
    // Removes the key pair as well, so the rounds do not pile up objects in the shared store.
    // Reading an absent certificate gives null, not an error.
    p.delete_certificate(device(), ref);
    EXPECT_TRUE(p.read_certificate(device(), ref).is_null());
  }
}

}  // namespace
}  // namespace talvenor::durer
