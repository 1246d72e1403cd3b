/*
 * Runs the PIV operations of HardwareWalletProvider against a simulated smart card and checks both
 * the returned JSON and the commands the card received. Wallet connects a fake PC/SC layer to a
 * software applet and logs the commands on their way, so a test can pin command order, the number
 * of connections and whether a PIN was sent. Key material is read back from the applet to verify
 * signatures, requests and public keys independently of the provider. The PIN comes from the
 * shared settings at call time, so tests change it after the provider exists.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/pytext.h"
#include "core/x509.h"
#include "durer/wallet/cert_summary.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/pcsc_piv.h"
#include "platform/hid_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/piv_applet.h"

namespace talvenor::durer {
namespace {

namespace sc = platform::smartcard;
using Bytes = std::vector<std::uint8_t>;

// The name contains "Talvenor", the pattern that unrecognised device ids fall back to, so calls
// with ids such as "d" or "dev" still find this reader.
constexpr const char* kReader = "Talvenor Cofferon Test";

// Providers and the card callbacks keep pointers into this object, so it must stay in place and
// outlive every provider made from it. The clock is declared before the sleeper because the
// sleeper is built from it.
struct Wallet {
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  sc::FakeSmartCard pcsc;
  testing::PivApplet applet;
  std::vector<std::string> apdus;  // hex of every command that reached the card

  Wallet() {
    pcsc.add_reader(kReader);
    pcsc.insert_card(kReader, {0x3B, 0x00}, [this](std::span<const std::uint8_t> c) {
      // Logged before the applet answers, so commands the applet refuses appear in the log too.
      apdus.push_back(core::hex_encode(std::string(c.begin(), c.end())));
      return applet.answer(c);
    });
    // Without this hook a reset of the fake card would leave the applet's own state as it was.
    pcsc.set_on_reset(kReader, [this] { applet.reset(); });
  }
  HardwareWalletProvider provider() {
    // The sleeper is the fake one, so waiting between tries for a reader costs the test no real
    // time, although the wall clock passed in is the system's.
    return HardwareWalletProvider(settings, &bus, {}, core::system_clock(), &pcsc, &sleeper);
  }
  // The commands' INS bytes, GET RESPONSE left out.
  std::vector<std::uint8_t> ins_sequence() const {
    std::vector<std::uint8_t> out;
    for (const auto& a : apdus) {
      // INS is the second byte of a command, so its hex digits sit at positions 2 and 3:
      // "00A404..." gives 0xA4.
      const auto ins = static_cast<std::uint8_t>(std::stoi(a.substr(2, 2), nullptr, 16));
      // How many GET RESPONSE commands follow depends on the length of the reply, so leaving them
      // out keeps expected sequences the same for short and long data.
      if (ins != 0xC0) out.push_back(ins);
    }
    return out;
  }
};

// Checks a PEM request against the public key it carries, which shows that the signer held the
// matching private key. The subject is written only if the PEM parses; otherwise the caller's
// string stays untouched.
bool request_verifies(const std::string& pem, std::string* subject = nullptr) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return false;
  // The call returns 1 for a good signature and zero or a negative value otherwise, so a plain
  // truth test would accept errors. The get0 key is borrowed from the request and must not be
  // freed.
  const bool ok = X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) == 1;
  if (subject) {
    char buf[256];
    X509_NAME_oneline(X509_REQ_get_subject_name(req), buf, sizeof buf);
    *subject = buf;
  }
  X509_REQ_free(req);
  return ok;
}

// Builds a self-signed certificate with a fixed start time, so tests can compare dates as literal
// text. The private key is needed to sign it, which is why tests fetch the slot's key from the
// applet.
core::x509::Certificate certificate(const core::pkey::Key& key, const std::string& cn,
                                    std::vector<core::x509::ExtensionSpec> extensions = {}) {
  core::x509::SelfSignedRequest r;
  r.name = {{"C", "SE"}, {"O", "Acme"}, {"OU", "Lab"}, {"CN", cn}};
  r.not_before = 1714552200;  // 2024-05-01T08:30:00Z
  r.not_after = 1714552200 + 86400 * 365;
  r.extensions = std::move(extensions);
  return core::x509::build_self_signed(key, r);
}

// Returns the raw digest, whose length follows from md: 32 bytes for SHA-256, 48 for SHA-384, 64
// for SHA-512. The prehashed verifiers take it in this form.
std::string sha(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// An id that names a known vendor becomes the pattern itself; the other ids here give "Talvenor".
// Matching is case-sensitive: "my Yubikey" is kept, while "YubiKey 5" and "talvenor" fall back.
TEST(HardwareWalletPiv, ReaderPatternForDevice) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Talvenor"},
      {"Talvenor Cofferon 12", "Talvenor Cofferon 12"},
      {"my Yubikey", "my Yubikey"},
      {"Yubico 5", "Yubico 5"},
      {"YubiKey 5", "Talvenor"},
      {"talvenor", "Talvenor"},
  };
  for (const auto& [id, pattern] : cases) EXPECT_EQ(HardwareWalletProvider::reader_pattern_for_device(id), pattern);
}

TEST(HardwareWalletPiv, ArgumentsAreRefusedBeforeAnyReaderIsOpened) {
  Wallet w;
  auto p = w.provider();
  const std::string slots = ". Must be one of: ['9a', '9c', '9d', '9e']";
  // The order of the checks is pinned as well: slot 9b with algorithm "bogus" reports the slot.
  // Slot names are case-sensitive, so "9A" is refused. An empty cn beside a null o counts as no
  // subject, and the non-ASCII character after "p" is reported at position 1, counted from zero.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { p.generate_key("d", "9A", "ECCP256"); }, "Invalid PIV slot: 9A" + slots},
      {[&] { p.read_certificate("d", "9b"); }, "Invalid PIV slot: 9b" + slots},
      {[&] { p.delete_certificate("d", "9b"); }, "Invalid PIV slot: 9b" + slots},
      {[&] { p.import_certificate("d", "9b", "x"); }, "Invalid PIV slot: 9b" + slots},
      {[&] { p.sign_data_piv("d", "9b", "x", "bogus"); }, "Invalid PIV slot: 9b" + slots},
      {[&] { p.generate_key("d", "9a", "RSA1024"); },
       "Unsupported algorithm: RSA1024. Supported: ['RSA2048', 'RSA', 'RSA4096', 'ECCP256', 'ECC', 'EC', 'ECCP384']"},
      {[&] { p.sign_data_piv("d", "9a", "x", "ps256"); },
       "Unsupported signing algorithm: ps256. Supported: ['RS256', 'RS384', 'RS512', 'ES256', 'ES384']"},
      {[&] { p.create_csr("d", "9a", WalletJson{{"cn", ""}, {"o", nullptr}}, nullptr); },
       "Subject must include at least 'cn' (Common Name)"},
      {[&] { p.generate_key_and_csr("d", "9a", "EC", WalletJson::object(), nullptr, "default", "default", {}); },
       "Subject must include at least 'cn' (Common Name)"},
      {[&] { p.generate_key_and_csr("d", "9a", "EC", {{"cn", "a"}}, nullptr, "default", "default", "p\xc3\xa4"); },
       "'ascii' codec can't encode character in position 1: ordinal not in range(128)"},
  };
  for (const auto& [call, text] : cases) {
    try {
      call();
      // FAIL returns from the test, so the first call that does not throw ends the table. An
      // exception of another type is not caught here and fails the test as well.
      FAIL() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_EQ(w.pcsc.connect_calls(), 0);
  // The certificate text is parsed before the card is contacted, so bad input leaves the
  // connection count at zero here too.
  EXPECT_THROW(p.import_certificate("d", "9a", "not a certificate"), std::invalid_argument);
  EXPECT_EQ(w.pcsc.connect_calls(), 0);
}

TEST(HardwareWalletPiv, GenerateKeyNormalisesTheAlgorithm) {
  const std::pair<const char*, const char*> cases[] = {
      {"ec", "ECCP256"}, {"ECC", "ECCP256"}, {"eccp384", "ECCP384"}, {"rsa", "RSA2048"}};
  for (const auto& [given, piv_name] : cases) {
    // A fresh card for each name keeps the slot empty and the command log limited to this one
    // generation.
    Wallet w;
    auto p = w.provider();
    const WalletJson out = p.generate_key("Talvenor", "9a", given);
    EXPECT_EQ(out["slot"], "9a");
    EXPECT_EQ(out["algorithm"], piv_name);
    const std::string pem = out["public_key_pem"];
    EXPECT_FALSE(pem.ends_with("\n"));
    ASSERT_TRUE(w.applet.key(0x9A).has_value());
    // Comparing DER encodings ignores PEM layout and shows that the returned key is the one the
    // applet really holds.
    EXPECT_EQ(core::pkey::public_der(core::pkey::load_public_pem(pem)), core::pkey::public_der(*w.applet.key(0x9A)));
    // SELECT, two GENERAL AUTHENTICATE commands for the management key, then GENERATE.
    EXPECT_EQ(w.ins_sequence(), (std::vector<std::uint8_t>{0xA4, 0x87, 0x87, 0x47}));  // no VERIFY
    // The provider is still alive here, so the handles were released by the operation itself and
    // not by a destructor.
    EXPECT_EQ(w.pcsc.open_contexts(), 0);
    EXPECT_EQ(w.pcsc.open_cards(), 0);
  }
}

TEST(HardwareWalletPiv, GenerateKeyAndCsrOnOneConnectionWithThePinBeforeGenerate) {
  Wallet w;
  w.settings->hardware_wallet_pin = "123456";
  auto p = w.provider();
  const WalletJson san = {{"dns", "host.example.invalid"}, {"upn", "alice@example.invalid"}, {"email", "a@x.invalid"}};
  // The subject fields are given as ou, c, cn, yet the request must list CN, OU, C: the order is
  // the provider's, not the caller's.
  const WalletJson out = p.generate_key_and_csr("dev", "9c", "ECCP256", {{"ou", "Lab"}, {"c", "SE"}, {"cn", "alice"}},
                                                san, "once", "always", "secret");
  std::vector<std::string> keys;
  // Collected in iteration order, because the order of the members in the reply is checked along
  // with their names.
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"csr_pem", "slot", "key_reference", "public_key_pem", "algorithm"}));
  EXPECT_EQ(out["slot"], "9c");
  EXPECT_EQ(out["key_reference"], "9c");
  EXPECT_EQ(out["algorithm"], "ECCP256");
  // Here the public key keeps its final newline, unlike the csr_pem beside it and unlike the key
  // returned by generate_key.
  EXPECT_TRUE(out["public_key_pem"].get<std::string>().ends_with("\n"));
  const std::string csr = out["csr_pem"];
  EXPECT_FALSE(csr.ends_with("\n"));
  std::string subject;
  EXPECT_TRUE(request_verifies(csr, &subject));
  EXPECT_EQ(subject, "/CN=alice/OU=Lab/C=SE");
  EXPECT_EQ(w.pcsc.connect_calls(), 1);
  // VERIFY (0x20) comes after the management key exchange but before GENERATE (0x47), because
  // generating replaces the slot's key and a bad PIN must be found first. The last 0x87 signs the
  // request.
  EXPECT_EQ(w.ins_sequence(), (std::vector<std::uint8_t>{0xA4, 0x87, 0x87, 0x20, 0x47, 0x87}));
  // The policy arguments "once" and "always" both reach the card as the value 2.
  EXPECT_EQ(w.applet.policies().at(0x9C), std::make_pair(2, 2));
  // The SAN entries in the order otherName, rfc822Name, dNSName.
  const std::string der = *core::base64_decode(
      [&] {
        std::string b64;
        // Dropping the BEGIN and END lines and joining the rest gives one base64 string, which
        // decodes to the request's DER.
        for (const auto line : core::pytext::splitlines(csr))
          if (!line.starts_with("-----")) b64 += line;
        return b64;
      }());
  const std::string hexed = core::hex_encode(der);
  // Tag 0x81 and length 0x0b (11 characters) precede the address. The literal is split because
  // "\x0b" directly followed by "a" would be read as one longer hex escape.
  const auto email = hexed.find(core::hex_encode(std::string("\x81\x0b") + "a@x.invalid"));
  const auto dns = hexed.find(core::hex_encode(std::string("\x82\x14") + "host.example.invalid"));
  ASSERT_NE(email, std::string::npos);
  ASSERT_NE(dns, std::string::npos);
  EXPECT_LT(email, dns);
  // The UPN sits inside otherName as a UTF8String: tag 0x0c, length 0x15 for its 21 characters.
  const auto upn = hexed.find(core::hex_encode(std::string("\x0c\x15") + "alice@example.invalid"));
  ASSERT_NE(upn, std::string::npos);
  EXPECT_LT(upn, email);
}

TEST(HardwareWalletPiv, AWrongPinLeavesTheSlotsKey) {
  Wallet w;
  w.settings->hardware_wallet_pin = "999999";
  const core::pkey::Key old = core::pkey::generate_ec("P-256");
  w.applet.set_key(0x9A, old, 0x11);
  auto p = w.provider();
  try {
    p.generate_key_and_csr("dev", "9a", "ECCP256", {{"cn", "a"}}, nullptr, "default", "default", {});
    FAIL();
  } catch (const piv::PivError& e) {
    // Status 63Cx means a failed VERIFY with x tries left, so two remain after this one.
    EXPECT_EQ(e.sw, 0x63C2);
  }
  // Both the counter and the stored key are checked: the old key must survive because GENERATE was
  // not reached.
  EXPECT_EQ(w.applet.generations(), 0);
  EXPECT_EQ(core::pkey::public_der(*w.applet.key(0x9A)), core::pkey::public_der(old));
  EXPECT_EQ(w.pcsc.open_contexts(), 0);
}

TEST(HardwareWalletPiv, CreateCsrFromTheSlotCertificateOrAGivenKey) {
  Wallet w;
  auto p = w.provider();
  // No certificate and no key: fails after closing the read connection, no PIN sent.
  w.settings->hardware_wallet_pin = "123456";
  try {
    p.create_csr("dev", "9a", {{"cn", "a"}}, nullptr);
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(),
                 "No certificate or public key found in slot 9a. Call generate_key() first or provide public_key_pem.");
  }
  EXPECT_EQ(w.applet.count(0x20), 0);
  EXPECT_EQ(w.pcsc.open_contexts(), 0);

  p.generate_key("dev", "9a", "ECCP384");
  const core::pkey::Key key = *w.applet.key(0x9A);
  w.apdus.clear();
  // Counts are taken as differences, since the failed attempt and the key generation above already
  // used the card.
  const int connects = w.pcsc.connect_calls();
  const int reads = w.applet.count(0xCB);
  // With the public key supplied, the slot's certificate need not be read, so the GET DATA count
  // stays put. A subject holding just o is accepted.
  const WalletJson given = p.create_csr("dev", "9a", {{"o", "Org"}}, nullptr, std::nullopt, core::pkey::public_pem(key));
  EXPECT_EQ(w.pcsc.connect_calls(), connects + 1);  // signing only
  EXPECT_EQ(w.applet.count(0xCB), reads);
  EXPECT_EQ(given["algorithm"], "ECCP384");
  std::string subject;
  EXPECT_TRUE(request_verifies(given["csr_pem"], &subject));
  EXPECT_EQ(subject, "/O=Org");

  // From the certificate stored in the slot.
  const core::x509::Certificate cert = certificate(key, "alice");
  p.import_certificate("dev", "9a", cert.pem());
  const WalletJson stored = p.create_csr("dev", "9a", {{"cn", "alice"}}, WalletJson::object());
  EXPECT_TRUE(request_verifies(stored["csr_pem"]));

  // Keys the request builder does not take are named, then refused.
  const core::pkey::Key p521 = core::pkey::generate_ec("P-521");
  try {
    p.create_csr("dev", "9a", {{"cn", "a"}}, nullptr, std::nullopt, core::pkey::public_pem(p521));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupported algorithm: ECC521");
  }
}

TEST(HardwareWalletPiv, CertificatesRoundTripThroughTheCard) {
  Wallet w;
  auto p = w.provider();
  const core::pkey::Key key = core::pkey::generate_ec("P-256");
  const core::x509::Certificate cert =
      certificate(key, "alice", {{"keyUsage", "critical,digitalSignature,nonRepudiation"}});
  // The extra chain entry is not a certificate, and the import still succeeds with it.
  const WalletJson summary = p.import_certificate("dev1", "9c", cert.pem(), std::vector<std::string>{"chain"});
  // The id joins device, slot and the certificate's serial number in decimal.
  EXPECT_EQ(summary["certificate_id"], "dev1:9c:" + cert.serial_decimal());
  EXPECT_EQ(summary["status"], "imported");
  EXPECT_EQ(summary["subject"], "O=Acme,OU=Lab,CN=alice");
  ASSERT_TRUE(w.applet.object(0x5FC10A).has_value());
  // The stored object starts with tag 0x70, which wraps the certificate bytes.
  EXPECT_EQ(w.applet.object(0x5FC10A)->substr(0, 1), "\x70");

  const WalletJson read = p.read_certificate("dev1", "9c");
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read["slot_name"], "Digital Signature");
  EXPECT_EQ(read["thumbprint"], summary["thumbprint"]);
  EXPECT_EQ(read["key_usage"], WalletJson({"digitalSignature", "nonRepudiation"}));
  EXPECT_EQ(read["not_before"], "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(read["key_algorithm"], "ECCP256");
  EXPECT_FALSE(read["certificate_pem"].get<std::string>().ends_with("\n"));
  EXPECT_EQ(read.back(), read["certificate_pem"]);
  // An empty slot reads as null and does not throw.
  EXPECT_EQ(p.read_certificate("dev1", "9a"), nullptr);

  // Slot 9a is filled after 9c, so the listing below shows slot order and not import order.
  p.import_certificate("dev1", "9a", certificate(key, "bob").pem());
  const WalletJson listed = p.list_certificates("dev1");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["slot"], "9a");
  EXPECT_EQ(listed[1]["slot"], "9c");

  p.delete_certificate("dev1", "9c");
  EXPECT_FALSE(w.applet.object(0x5FC10A).has_value());
  EXPECT_EQ(p.list_certificates("dev1").size(), 1u);
  EXPECT_EQ(w.pcsc.open_contexts(), 0);
  EXPECT_EQ(w.pcsc.open_cards(), 0);
}

// Two operations on one reader: the second's SELECT waits for the first's
// whole sequence, so the card never sees their commands interleaved.
TEST(HardwareWalletPiv, OneOperationsCardSequenceRunsAloneFromItsSelect) {
  Wallet w;
  std::mutex mu;
  std::condition_variable cv;
  int selects = 0;
  std::vector<std::pair<std::thread::id, std::uint8_t>> seen;
  // Replaces the card from the Wallet constructor with one that records which thread sent each
  // command.
  w.pcsc.insert_card(kReader, {0x3B, 0x00}, [&](std::span<const std::uint8_t> c) {
    const std::uint8_t ins = c.size() > 1 ? c[1] : 0;
    std::unique_lock lock(mu);
    seen.emplace_back(std::this_thread::get_id(), ins);
    if (ins == 0xA4 && ++selects == 1) {
      // The first SELECT holds on a moment: a second operation that does not
      // wait for the reader's lock reaches the card meanwhile.
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return selects > 1; });
    } else if (ins == 0xA4) {
      cv.notify_all();
    }
    // Unlocking before the applet answers keeps this recorder from serialising the two operations
    // itself. With the provider's lock working, the wait above runs into its timeout and the test
    // still passes.
    lock.unlock();
    return w.applet.answer(c);
  });
  auto p = w.provider();
  std::thread other([&] { p.read_certificate("dev", "9a"); });
  p.read_certificate("dev", "9c");
  other.join();
  // Two operations with at least a SELECT and a read each. Both threads are done by now, so seen
  // is read without the mutex.
  ASSERT_GE(seen.size(), 4u);
  int changes = 0;
  // Counts switches between threads: A A B B gives 1, while A B A B would give 3.
  for (std::size_t i = 1; i < seen.size(); ++i) changes += seen[i].first != seen[i - 1].first;
  EXPECT_EQ(changes, 1);  // one operation's commands, then the other's
}

TEST(HardwareWalletPiv, ListingSkipsRuntimeFailuresButNotBadCertificates) {
  Wallet w;
  auto p = w.provider();
  EXPECT_EQ(p.list_certificates("Yubico absent"), WalletJson::array());  // no matching reader, four tries
  EXPECT_EQ(w.pcsc.connect_calls(), 0);
  // A well-formed 0x70 wrapper around three bytes that are no certificate. This fault is an
  // invalid_argument, which leaves the listing instead of skipping the slot.
  w.applet.set_object(0x5FC105, std::string("\x70\x03\x01\x02\x03", 5));  // not DER
  EXPECT_THROW(p.list_certificates("dev"), std::invalid_argument);
}

TEST(HardwareWalletPiv, SignDataPivPayloadsAndPin) {
  Wallet w;
  auto p = w.provider();
  // Both keys are generated before a PIN is configured, since generate_key does not need one.
  p.generate_key("dev", "9c", "RSA2048");
  p.generate_key("dev", "9a", "ECCP384");
  const core::pkey::Key rsa = *w.applet.key(0x9C);
  const core::pkey::Key ec = *w.applet.key(0x9A);
  // No PIN configured: no VERIFY, and the applet refuses to sign.
  w.apdus.clear();
  EXPECT_THROW(p.sign_data_piv("dev", "9c", "data", "RS256"), piv::PivError);
  EXPECT_EQ(w.applet.count(0x20), 0);

  w.settings->hardware_wallet_pin = "123456";
  const std::string data = "message to sign";
  struct Case {
    const char* slot;
    const char* algorithm;
    const EVP_MD* md;
    core::pkey::Digest digest;
    bool rsa;
  };
  const Case cases[] = {
      {"9c", "rs256", EVP_sha256(), core::pkey::Digest::kSha256, true},
      {"9c", "RS384", EVP_sha384(), core::pkey::Digest::kSha384, true},
      {"9c", "RS512", EVP_sha512(), core::pkey::Digest::kSha512, true},
      {"9a", "ES384", EVP_sha384(), core::pkey::Digest::kSha384, false},
  };
  for (const Case& c : cases) {
    // Clearing per case ties the check below to this one signature, so each signing call has to
    // send its own VERIFY.
    w.apdus.clear();
    const auto sig = p.sign_data_piv("dev", c.slot, data, c.algorithm);
    ASSERT_TRUE(sig.has_value());
    // PKCS#1 v1.5 padding names the digest algorithm, so that check needs it; the ECDSA check
    // takes the digest bytes alone.
    if (c.rsa) {
      EXPECT_TRUE(core::pkey::verify_prehashed_pkcs1(rsa, sha(data, c.md), *sig, c.digest)) << c.algorithm;
    } else {
      EXPECT_TRUE(core::pkey::verify_prehashed(ec, sha(data, c.md), *sig)) << c.algorithm;
    }
    const auto ins = w.ins_sequence();
    // SELECT, VERIFY and the signing command are the minimum, and the bound also keeps the index
    // below from wrapping.
    ASSERT_GE(ins.size(), 3u);
    EXPECT_EQ(ins[ins.size() - 2], 0x20);  // VERIFY right before the signing command
  }
}

}  // namespace
}  // namespace talvenor::durer
