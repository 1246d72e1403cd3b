// The hardware wallet's PIV operations against a real pcscd with vpcd and the
// PIV applet model: request, issue, import, list, read, sign, delete; card
// resets made by a second pcsc-lite client.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/clock_fake.h"
#include "core/process.h"
#include "core/pytext.h"
#include "core/x509.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/pcsc_piv.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_applet.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace sc = platform::smartcard;
using testing::kPivReaderName;

// Resets the card as another program sharing the reader does: connect shared,
// disconnect with SCARD_RESET_CARD.
void reset_from_other_client() {
  // Opens a context of its own, so pcscd sees a second client beside the wallet's connection. The
  // ASSERT macros return from this helper only; the calling test goes on, marked as failed.
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  ASSERT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
  std::vector<std::string> readers;
  ASSERT_EQ(api.list_readers(ctx, readers), sc::SCARD_S_SUCCESS);
  for (const auto& r : readers) {
    // Matches by substring, since pcscd may add interface and slot numbers to a reader's name.
    if (r.find(kPivReaderName) == std::string::npos) continue;
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    // Protocol mask 3 is T=0 (1) plus T=1 (2), so the connect succeeds whichever the card settles
    // on. It must be shared, because the wallet already holds the card. If it fails, the loop
    // tries the next matching reader.
    if (api.connect(ctx, r, sc::SCARD_SHARE_SHARED, 3, card, proto) == sc::SCARD_S_SUCCESS) {
      // The reset takes effect at this disconnect. The wallet's own handle stays open, but its
      // next call on it reports the reset until it reconnects.
      api.disconnect(card, sc::SCARD_RESET_CARD);
      break;
    }
  }
  api.release_context(ctx);
}

// pcsc-lite, with a reset from the other client before the first command that
// `trigger` picks.
class ResettingPcsc : public sc::SmartCardApi {
  using Status = sc::Status;

 public:
  // Sees each command before it is sent and returns true to have the card reset first. An empty
  // function means no reset.
  std::function<bool(std::span<const std::uint8_t>)> trigger;
  int resets = 0;
  std::vector<sc::Protocol> protocols;  // of every transmit
  // Holds successful reconnects only, so its size also tells how often the wallet recovered its
  // handle.
  std::vector<std::uint32_t> reconnected;  // the active protocol of every reconnect

  Status establish_context(std::uint32_t scope, sc::Context& out) override { return real().establish_context(scope, out); }
  Status release_context(sc::Context ctx) override { return real().release_context(ctx); }
  Status cancel(sc::Context ctx) override { return real().cancel(ctx); }
  Status list_readers(sc::Context ctx, std::vector<std::string>& out) override { return real().list_readers(ctx, out); }
  Status get_status_change(sc::Context ctx, std::uint32_t t, std::span<sc::ReaderState> s) override {
    return real().get_status_change(ctx, t, s);
  }
  void wait_for_service(int fd) override { real().wait_for_service(fd); }
  std::optional<std::string> reader_parent_serial(sc::Context c, const std::string& r) override {
    return real().reader_parent_serial(c, r);
  }
  std::optional<std::string> reader_instance_id(sc::Context c, const std::string& r) override {
    return real().reader_instance_id(c, r);
  }
  Status connect(sc::Context ctx, const std::string& reader, std::uint32_t share, std::uint32_t protocols,
                 sc::CardHandle& card, std::uint32_t& active) override {
    return real().connect(ctx, reader, share, protocols, card, active);
  }
  Status transmit(sc::CardHandle card, sc::Protocol protocol, std::span<const std::uint8_t> command,
                  std::vector<std::uint8_t>& response) override {
    // The trigger is cleared before the reset, so it fires once: a command that the wallet repeats
    // after reconnecting passes straight through. The reset comes before the real transmit, so the
    // command that was picked is the one that meets the reset card.
    if (trigger && trigger(command)) {
      trigger = nullptr;
      ++resets;
      reset_from_other_client();
    }
    // Recorded for failed attempts too. A command that hits the reset and is then repeated leaves
    // two entries, the later one with the protocol used after the reconnect.
    protocols.push_back(protocol);
    return real().transmit(card, protocol, command, response);
  }
  Status status(sc::CardHandle card, std::vector<std::uint8_t>& atr) override { return real().status(card, atr); }
  Status disconnect(sc::CardHandle card, std::uint32_t d) override { return real().disconnect(card, d); }
  Status reconnect(sc::CardHandle card, std::uint32_t share, std::uint32_t protocols, std::uint32_t init,
                   std::uint32_t& active) override {
    const Status s = real().reconnect(card, share, protocols, init, active);
    if (s == sc::SCARD_S_SUCCESS) reconnected.push_back(active);
    return s;
  }
  Status begin_transaction(sc::CardHandle card) override { return real().begin_transaction(card); }
  Status end_transaction(sc::CardHandle card, std::uint32_t d) override { return real().end_transaction(card, d); }

 private:
  static sc::SmartCardApi& real() { return sc::system_smartcard(); }
};

// Member order matters, as destruction runs backwards: the card goes before the applet that
// answers for it and before pcscd, and the sleeper goes before the clock it refers to. A provider
// is handed pointers to the bus, sleeper and pcsc members, so the tests declare the Peer first and
// let it outlive the provider.
struct Peer {
  std::unique_ptr<testing::PcscdPeer> pcscd;
  testing::PivApplet applet;
  std::unique_ptr<testing::VirtualCard> card;
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  ResettingPcsc pcsc;

  // `atr`: T=0 then T=1 (the fixture's) unless given.
  bool start(std::vector<std::uint8_t> atr = testing::piv_atr()) {
    // The reader has to be started first, because the virtual card connects to the port that it
    // reports.
    pcscd = testing::start_piv_reader();
    card = std::make_unique<testing::VirtualCard>(pcscd->vpcd_port(), applet.responder(), std::move(atr));
    // Installed before the insert, so no control event is missed. Whatever the control byte, the
    // applet drops its session state, which is how a reset from the other client comes to undo a
    // PIN check.
    card->set_on_control([this](std::uint8_t) { applet.reset(); });
    if (!card->insert()) return false;
    // An inserted card is not yet a usable one; the start counts as successful only once the wait
    // names a reader.
    return !testing::wait_for_card_reader().empty();
  }
  HardwareWalletProvider provider() {
    return HardwareWalletProvider(settings, &bus, {}, core::system_clock(), &pcsc, &sleeper);
  }
};

// openssl's own reading of what the wallet made.
core::ProcessResult openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  return core::run_process(args, std::chrono::seconds(30));
}

// Plays the certificate authority: takes subject and public key from the request, signs with a
// throwaway P-256 key and names `cn` as issuer. Extensions asked for in the request are not
// carried over.
std::string issue(const std::string& csr_pem, const std::string& cn) {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(req, nullptr);
  // Checks the request against its own public key, which proves that the key on the card signed
  // it.
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  const core::pkey::Key ca = core::pkey::generate_ec("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  // 255 is 0xFF, whose top bit is set, so DER needs a leading zero byte (00 FF) to keep it
  // positive. The import test expects it back as decimal 255 in the certificate id.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 255);
  X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // OpenSSL copies the name, so the local one is still ours to free.
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(issuer);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, X509_REQ_get0_pubkey(req));
  // Signing comes after all the setters, since the signature covers the fields they fill. The
  // request is freed later still, because its subject and key were only borrowed from it.
  X509_sign(cert, ca.get(), EVP_sha256());
  X509_REQ_free(req);
  const std::string pem = core::x509::Certificate(cert).pem();
  return pem;
}

TEST(PivPeers, RequestIssueImportListReadSignDelete) {
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  Peer peer;
  ASSERT_TRUE(peer.start());
  peer.settings->hardware_wallet_pin = "123456";
  auto wallet = peer.provider();
  const WalletJson req = wallet.generate_key_and_csr(kPivReaderName, "9c", "ECCP256", {{"cn", "alice"}},
                                                     {{"upn", "alice@example.invalid"}}, "default", "default", {});
  testing::TempDir dir("piv-peers");
  const auto csr_file = dir.write("req.pem", req["csr_pem"].get<std::string>() + "\n");
  const auto verified = openssl({"req", "-verify", "-noout", "-in", csr_file.string()});
  EXPECT_TRUE(verified.ok()) << verified.output;
  const auto parsed = openssl({"asn1parse", "-in", csr_file.string()});
  ASSERT_TRUE(parsed.ok()) << parsed.output;
  // asn1parse prints object identifiers by name, so this text shows that the request carries an
  // extension request attribute.
  EXPECT_NE(parsed.output.find("Extension Request"), std::string::npos) << parsed.output;
  const std::string cert_pem = issue(req["csr_pem"], "Test CA");
  const WalletJson summary = wallet.import_certificate(kPivReaderName, "9c", cert_pem);
  // The id is reader, slot and decimal serial joined by colons; 255 is the serial set in `issue`.
  EXPECT_EQ(summary["certificate_id"], std::string(kPivReaderName) + ":9c:255");
  const WalletJson listed = wallet.list_certificates(kPivReaderName);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["subject"], "CN=alice");
  EXPECT_EQ(listed[0]["issuer"], "CN=Test CA");
  EXPECT_EQ(listed[0]["thumbprint"], summary["thumbprint"]);
  const WalletJson read = wallet.read_certificate(kPivReaderName, "9c");
  // The wallet returns the PEM without its final newline, hence the length less one.
  EXPECT_EQ(read["certificate_pem"], core::x509::from_pem(cert_pem).pem().substr(0, cert_pem.size() - 1));
  const auto cert_file = dir.write("cert.pem", cert_pem);
  const auto print = openssl({"x509", "-noout", "-fingerprint", "-sha1", "-in", cert_file.string()});
  ASSERT_TRUE(print.ok()) << print.output;
  const std::string fingerprint(core::pytext::strip(print.output));
  // openssl prints a label, an equals sign and the digest. Comparing what follows the sign also
  // pins the thumbprint's format: SHA-1 in upper-case hex with colons.
  EXPECT_EQ(fingerprint.substr(fingerprint.find('=') + 1), summary["thumbprint"].get<std::string>());
  const auto sig = wallet.sign_data_piv(kPivReaderName, "9c", "payload", "ES256");
  ASSERT_TRUE(sig.has_value());
  // The key is taken from the certificate, not from the card, so the check also proves that the
  // certificate matches the slot's private key.
  const auto pub_file = dir.write("pub.pem", core::pkey::public_pem(core::x509::from_pem(cert_pem).public_key()));
  const auto data_file = dir.write("data", "payload");
  const auto sig_file = dir.write("sig", *sig);
  // openssl hashes the data itself and expects a DER-encoded ECDSA signature, so this fixes the
  // form that `sign_data_piv` returns.
  const auto checked = openssl({"dgst", "-sha256", "-verify", pub_file.string(), "-signature", sig_file.string(),
                                data_file.string()});
  EXPECT_TRUE(checked.ok()) << checked.output;
  wallet.delete_certificate(kPivReaderName, "9c");
  EXPECT_EQ(wallet.read_certificate(kPivReaderName, "9c"), nullptr);
}

TEST(PivPeers, AResetInAChainedPutDataFailsTheImportAndLeavesTheCardUsable) {
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  Peer peer;
  ASSERT_TRUE(peer.start());
  auto wallet = peer.provider();
  // RSA makes the object long enough: modulus and signature take 256 bytes each, 512 together, and
  // a short command carries at most 255. At least three commands are needed, so at least two have
  // the chaining bit that the trigger looks for.
  const core::pkey::Key key = core::pkey::generate_rsa(2048);
  core::x509::SelfSignedRequest r;
  r.name = {{"CN", "chained"}};
  r.not_before = 1714552200;
  r.not_after = 1714552200 + 3600;
  const std::string pem = core::x509::build_self_signed(key, r).pem();  // > 255 bytes: chained
  bool chain_started = false;
  peer.pcsc.trigger = [&](std::span<const std::uint8_t> c) {
    // 0xDB is PUT DATA, and bit 0x10 of the class byte says that more pieces follow. The first
    // such command only sets the flag and the second fires, so the reset lands after the card has
    // already accepted part of the object.
    if (c.size() > 1 && c[1] == 0xDB && (c[0] & 0x10)) {
      if (chain_started) return true;
      chain_started = true;
    }
    return false;
  };
  try {
    wallet.import_certificate(kPivReaderName, "9a", pem);
    FAIL();
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "Card reset during a chained command; operation not completed");
  }
  EXPECT_EQ(peer.pcsc.resets, 1);
  // 0x5FC105 is the PIV data object for the certificate of slot 9a. The pieces sent before the
  // reset must not have been stored.
  EXPECT_FALSE(peer.applet.object(0x5FC105).has_value());
  // Same provider and no new trigger: the failed import must leave nothing behind that hinders the
  // next one.
  wallet.import_certificate(kPivReaderName, "9a", pem);
  EXPECT_TRUE(peer.applet.object(0x5FC105).has_value());
}

TEST(PivPeers, AResetBeforeSigningIsRecoveredAndTheCardRefusesWithoutThePin) {
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  Peer peer;
  ASSERT_TRUE(peer.start());
  peer.settings->hardware_wallet_pin = "123456";
  auto wallet = peer.provider();
  wallet.generate_key(kPivReaderName, "9a", "ECCP256");
  // 0x87 is GENERAL AUTHENTICATE and the fourth byte names the key, so only the private key
  // operation of slot 9a matches, not an authentication with another key.
  peer.pcsc.trigger = [](std::span<const std::uint8_t> c) { return c.size() > 3 && c[1] == 0x87 && c[3] == 0x9A; };
  try {
    wallet.sign_data_piv(kPivReaderName, "9a", "payload", "ES256");
    FAIL();
  } catch (const piv::PivError& e) {
    // A status word from the card, not a transport error: the command was sent again after the
    // reconnect and the applet itself refused it.
    EXPECT_EQ(e.sw, 0x6982);  // the VERIFY was lost with the reset
  }
  EXPECT_EQ(peer.pcsc.resets, 1);
  // A fresh call presents the PIN again, so it succeeds.
  EXPECT_TRUE(wallet.sign_data_piv(kPivReaderName, "9a", "payload", "ES256").has_value());
}

TEST(PivPeers, AT0FirstCardKeepsWorkingAfterAReset) {
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  Peer peer;
  ASSERT_TRUE(peer.start());  // the fixture's ATR offers T=0 first, then T=1
  auto wallet = peer.provider();
  const core::pkey::Key key = core::pkey::generate_ec("P-256");
  core::x509::SelfSignedRequest r;
  r.name = {{"CN", "t0"}};
  r.not_before = 1714552200;
  r.not_after = 1714552200 + 3600;
  wallet.import_certificate(kPivReaderName, "9e", core::x509::build_self_signed(key, r).pem());
  // Reset before the GET DATA: the reconnect offers T=0 or T=1.
  peer.pcsc.trigger = [](std::span<const std::uint8_t> c) { return c.size() > 1 && c[1] == 0xCB; };
  // The trigger was set after the import, so the first GET DATA (0xCB) of this read is the one
  // that meets the reset. Getting the certificate back shows that the command was repeated after
  // the reconnect.
  const WalletJson read = wallet.read_certificate(kPivReaderName, "9e");
  EXPECT_EQ(peer.pcsc.resets, 1);
  ASSERT_TRUE(read.is_object());
  EXPECT_EQ(read["subject"], "CN=t0");
  // Connected on T=1; after the reconnect every command goes with the protocol
  // pcscd reported for it (this pcscd and vpcd keep T=1; the fake covers T=0).
  EXPECT_EQ(peer.pcsc.protocols.front(), sc::Protocol::T1);
  // Exactly one reconnect for one reset; the assertion also guards the index below.
  ASSERT_EQ(peer.pcsc.reconnected.size(), 1u);
  // The enum's values equal the PC/SC protocol bits, so the last command's protocol can be
  // compared directly with the number that the reconnect returned.
  EXPECT_EQ(static_cast<std::uint32_t>(peer.pcsc.protocols.back()), peer.pcsc.reconnected[0]);
}

}  // namespace
}  // namespace talvenor::durer
