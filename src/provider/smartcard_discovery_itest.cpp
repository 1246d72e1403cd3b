// Discovery against a real pcscd with the vpcd driver and the scripted PIV
// card: the bridge badge's reader, a card in an unrelated reader, a client
// holding the card, a card that comes late, and the probe's slow and
// inconclusive answers.
#include "provider/smartcard_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/bytes.h"
#include "platform/lsa_fake.h"
#include "platform/registry_fake.h"
#include "platform/smartcard_csp_fake.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::provider {
namespace {

namespace csp = platform::smartcard_csp;
using talvenor::testing::Bytes;
using talvenor::testing::PcscdPeer;
using talvenor::testing::PivCard;

constexpr const char16_t* kCardName = u"Talvenor PIV Badge";

// Gives each test a real pcscd with a scripted card, while the registry and LSA are fakes. A test
// calls StartPeer first, then InsertAndWait, unless it wants the card late or absent.
class SmartcardDiscoveryPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
    // An empty saved_programdata_ means the variable was not set, and TearDown then removes it
    // instead of restoring a value.
    if (const char* old = std::getenv("PROGRAMDATA")) saved_programdata_ = old;
    ::setenv("PROGRAMDATA", logs_.path().c_str(), 1);
    // Windows' card database names the badge's card by its ATR.
    const std::string key = std::string(CALAIS_SMART_CARDS_KEY) + "\\Talvenor PIV Badge";
    reg_.hive().create_key(platform::HKLM, key);
    const Bytes atr = talvenor::testing::piv_atr();
    reg_.hive().set_value(platform::HKLM, key, "ATR",
                          platform::RegistryValue::binary(std::string(atr.begin(), atr.end())));
    reg_.hive().create_key(platform::HKLM, CP_SETTINGS_SUBKEY);
    // Deps() sets no pin source, so DiscoverAndPack takes the PIN from this registry value.
    reg_.hive().set_value(platform::HKLM, CP_SETTINGS_SUBKEY, "SmartcardPin", platform::RegistryValue::sz("2580"));
    ann_ = talvenor::testing::make_certificate("/CN=Ann Lee/O=Talvenor", "otherName:msUPN;UTF8:ann@example.com");
  }
  void TearDown() override {
    // The card was built on the peer's vpcd port, so it goes away before the peer does.
    card_.reset();
    peer_.reset();
    if (saved_programdata_) ::setenv("PROGRAMDATA", saved_programdata_->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
  }

  // pcscd with one vpcd reader named `reader` and the PIV card (not inserted).
  void StartPeer(const std::string& reader = talvenor::testing::kPivReaderName) {
    peer_ = std::make_unique<PcscdPeer>(reader);
    peer_->start();
    card_ = std::make_unique<PivCard>(peer_->vpcd_port());
    card_->script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(16));
    card_->script().set_object(0x5FC105, talvenor::testing::piv_certificate_object(ann_));
  }
  // An ASSERT in this helper leaves the helper but not the test that called it. The reader name is
  // taken from the running service, because the tests compare it with the name inside the packed
  // blob.
  void InsertAndWait() {
    ASSERT_TRUE(card_->insert());
    reader_ = talvenor::testing::wait_for_card_reader();
    ASSERT_FALSE(reader_.empty());
  }
  SmartcardDiscovery::Deps Deps() {
    SmartcardDiscovery::Deps d;
    // Just the LSA is replaced; readers, clock, card names and PIN keep the default sources of the
    // discovery.
    d.lsa = &lsa_;
    return d;
  }

  testing::TempDir logs_{"cp-scdisc-peer"};
  platform::TempRegistry reg_{true};
  std::optional<std::string> saved_programdata_;
  // 11 is the package number this LSA hands out, and the badge test expects it back in
  // authPackage.
  platform::lsa::FakeLsa lsa_{11};
  Bytes ann_;
  std::unique_ptr<PcscdPeer> peer_;
  std::unique_ptr<PivCard> card_;
  std::string reader_;
};

// Copies the bytes because a field in a byte buffer need not be aligned. There is no bounds check:
// the caller must know that at + 8 lies inside the blob.
std::uint64_t U64At(const platform::BYTE* p, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, p + at, 8);
  return v;
}
std::uint32_t U32At(const platform::BYTE* p, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, p + at, 4);
  return v;
}

// The CSP block as an independent encoder writes it from the layout table.
std::string PythonCspBlock(const std::string& card, const std::string& reader, const std::string& container,
                           const std::string& provider) {
  // The head is 40 bytes, little-endian and without padding, and the four offsets count UTF-16
  // units from the end of the head. The total is 56 plus two bytes per character, while head, text
  // and four terminators take 48 plus the same, so 8 zero bytes fill the end. The result is
  // printed as hex so that zero bytes survive the shell.
  const std::string script =
      "import struct,sys\n"
      "c,r,k,p=sys.argv[1:5]\n"
      "buf=b''\n"
      "offs=[]\n"
      "for s in (c,r,k,p):\n"
      "    offs.append(len(buf)//2)\n"
      "    buf+=s.encode('utf-16-le')+b'\\0\\0'\n"
      "total=56+2*(len(c)+len(r)+len(k)+len(p))\n"
      "head=struct.pack('<IIQIIIIII',total,1,0,0,1,*offs)\n"
      "blob=head+buf\n"
      "blob+=b'\\0'*(total-len(blob))\n"
      "sys.stdout.write(blob.hex())\n";
  // The card, reader and provider names contain spaces, so each argument is quoted on its own.
  return talvenor::testing::shell_output("python3 -c " + talvenor::testing::shell_quote(script) + " " +
                                         talvenor::testing::shell_quote(card) + " " +
                                         talvenor::testing::shell_quote(reader) + " " +
                                         talvenor::testing::shell_quote(container) + " " +
                                         talvenor::testing::shell_quote(provider));
}

TEST_F(SmartcardDiscoveryPeerTest, BadgeCardThroughPcscdMatchesAnIndependentEncoder) {
  StartPeer();
  InsertAndWait();
  // The probe's first answer is 6A82 (no CHUID yet): still an answer.
  int commands = 0;
  card_->script().set_responder([&](std::span<const std::uint8_t>) -> std::optional<Bytes> {
    // The first command a discovery sends is the probe, so this answer goes to it. An empty
    // optional leaves the later commands to the scripted card.
    if (commands++ == 0) return Bytes{0x6A, 0x82};
    return std::nullopt;
  });
  SmartcardDiscovery discovery(Deps());
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(r.authPackage, 11u);
  EXPECT_EQ(r.upn, u"ann@example.com");
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().probeStatusWord, 0x6A82);
  // 6A82 already shows a card that talks, so no SELECT has to follow the probe.
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().selectSent, 0);
  // The certificate needed chained GET DATA answers.
  EXPECT_GT(card_->script().count(0xC0), 0);

  const platform::BYTE* b = r.serialization;
  // The head holds the length of the CSP block at byte 60 and its offset at byte 64. The block is
  // the last part of the blob, so offset plus length must equal the whole size.
  const std::uint64_t csp_off = U64At(b, 64);
  const std::uint32_t csp_len = U32At(b, 60);
  ASSERT_EQ(csp_off + csp_len, r.serializationSize);
  if (talvenor::testing::python3_available()) {
    EXPECT_EQ(core::hex_encode(std::span<const std::uint8_t>(b + csp_off, csp_len)),
              PythonCspBlock("Talvenor PIV Badge", reader_, "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105",
                             "Microsoft Base Smart Card Crypto Provider"));
  }
  FreeSmartcardResult(&r);
}

TEST_F(SmartcardDiscoveryPeerTest, CardInAnUnrelatedReaderIsNeverTaken) {
  StartPeer("Integrated Laptop Reader");
  InsertAndWait();
  SmartcardDiscovery discovery(Deps());
  const SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  // Without a filter this reader does not count at all, so the reason speaks of no readers rather
  // than of a silent card. The empty command list shows that the card was left alone.
  EXPECT_EQ(r.reason, u"no smartcard readers");
  EXPECT_FALSE(r.cardDidNotAnswer);
  EXPECT_TRUE(card_->script().received().empty());
}

TEST_F(SmartcardDiscoveryPeerTest, CardHeldExclusivelyByAnotherClient) {
  StartPeer();
  InsertAndWait();
  talvenor::testing::ExclusiveCardHolder holder("Talvenor");
  // Without this check a holder that failed to connect would leave the card free, and the test
  // would no longer cover the busy case.
  ASSERT_EQ(holder.status(), 0u);
  SmartcardDiscovery discovery(Deps());
  const SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the card is in use by another program on this machine");
  // A card held by someone else is not a silent card, so the flag stays false.
  EXPECT_FALSE(r.cardDidNotAnswer);
}

TEST_F(SmartcardDiscoveryPeerTest, CardOneSecondLateIsFoundOnTheSecondPass) {
  StartPeer();
  SmartcardDiscovery discovery(Deps());
  std::thread late([this] {
    // One second is past the first look at the reader but within the 1500 ms that the second pass
    // waits.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    card_->insert();
  });
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  // Joined before the ASSERT, because an ASSERT that fails returns at once and destroying a thread
  // that is still joinable ends the process.
  late.join();
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(r.upn, u"ann@example.com");
  FreeSmartcardResult(&r);
}

TEST_F(SmartcardDiscoveryPeerTest, NoCardAtAllSetsCardDidNotAnswer) {
  StartPeer();
  SmartcardDiscovery discovery(Deps());
  const auto t0 = std::chrono::steady_clock::now();
  const SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.reason, u"no card in any reader");
  EXPECT_TRUE(r.cardDidNotAnswer);
  // The limit leaves three seconds above that wait for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(4500));  // the second pass waits 1500 ms at most
}

TEST_F(SmartcardDiscoveryPeerTest, InconclusiveAndSlowProbes) {
  StartPeer();
  InsertAndWait();
  // 6D00 fast: the SELECT settles it and the sign-in goes on.
  int commands = 0;
  card_->script().set_responder([&](std::span<const std::uint8_t>) -> std::optional<Bytes> {
    if (commands++ == 0) return Bytes{0x6D, 0x00};
    return std::nullopt;
  });
  SmartcardDiscovery discovery(Deps());
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().selectSent, 1);
  // The blob must be freed before r is assigned again, or its pointer would be lost.
  FreeSmartcardResult(&r);

  // 6D00 after 1.6 s: asleep, remembered; the next discovery does not touch the card.
  card_->script().set_responder([](std::span<const std::uint8_t>) -> std::optional<Bytes> {
    // 1600 ms is past the 1500 ms limit, from which a refused probe counts as the final verdict
    // and no SELECT is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    return Bytes{0x6D, 0x00};
  });
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the badge's secure element is asleep");
  EXPECT_TRUE(r.cardDidNotAnswer);
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().selectSent, 0);
  // An unchanged command count proves that the second verdict came from memory. The memory is
  // timed by the real clock here, so the two discoveries must follow each other closely.
  const std::size_t seen = card_->script().received().size();
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the badge's secure element is asleep");
  EXPECT_EQ(card_->script().received().size(), seen);
}

TEST_F(SmartcardDiscoveryPeerTest, UsbBadgeReadsItsOwnReaderDirectly) {
  StartPeer();
  InsertAndWait();
  csp::FakeCardKeys keys;  // the crypto provider does not know the card yet
  // The provider lists the card with no containers, so the identity can come from the direct read
  // alone.
  keys.add_card(reader_, {});
  SmartcardDiscovery::Deps d = Deps();
  d.card_keys = &keys;
  SmartcardDiscovery discovery(d);
  SmartcardLogonResult r = discovery.DiscoverSerialized(Utf8ToWide(reader_).c_str());
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().readFromCard, 1);
  EXPECT_EQ(r.container, u"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105");
  FreeSmartcardResult(&r);
  // Linux has no LSA of its own.
  SmartcardDiscovery linux_lsa;
  r = linux_lsa.DiscoverSerialized(nullptr);
  // The lookup is the last step of DiscoverAndPack, so this reason also shows that the card was
  // found and packed. The blob was still owned by the local holder and went with it, hence the
  // null pointer.
  EXPECT_EQ(r.reason, u"could not resolve the Negotiate package");
  EXPECT_EQ(r.serialization, nullptr);
}

}  // namespace
}  // namespace talvenor::provider
