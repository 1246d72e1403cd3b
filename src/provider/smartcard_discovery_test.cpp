/*
 * Drives the card discovery from the probe to the packed logon blob, with fakes for readers, card
 * keys, LSA and registry and a scripted PIV card. The fixture owns the fakes and a clock that
 * moves when a card answer or a sleep adds to it, so time limits are tested without waiting. A
 * test adds a reader, inserts a card, builds a discovery from MakeDeps and checks reason, timing,
 * log text and open handles. A usable result has to be freed before its variable is assigned
 * again. The card database and the CSP block are tested at the end without the fixture.
 */
#include "provider/smartcard_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dpapi_fake.h"
#include "platform/lsa_fake.h"
#include "platform/registry_fake.h"
#include "platform/smartcard_csp_fake.h"
#include "platform/smartcard_fake.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/logon_package.h"
#include "provider/cp_log_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

namespace sc = platform::smartcard;
namespace csp = platform::smartcard_csp;
using talvenor::testing::Bytes;
using talvenor::testing::PivCardScript;

constexpr const char* kBadgeReader = "Talvenor Cofferon Bridge 00 00";
// Must stay the same text as the narrow name: the fake service takes the narrow form, the
// discovery the wide one.
constexpr const char16_t* kBadgeReaderW = u"Talvenor Cofferon Bridge 00 00";
// Lacks the Talvenor name, so a discovery without a filter has to pass it by.
constexpr const char* kLaptopReader = "Integrated Laptop Reader 00 00";
constexpr std::uint16_t SW_OK = 0x9000;

// Splits a status word into the two bytes a card sends, high byte first: 0x6D00 becomes 6D 00.
Bytes Sw(std::uint16_t sw) { return {static_cast<std::uint8_t>(sw >> 8), static_cast<std::uint8_t>(sw)}; }

class SmartcardDiscoveryTest : public ::testing::Test {
 protected:
  // The certificates are made once for the suite because each one needs an openssl run. Without
  // openssl the pointers stay null, which SetUp takes as the sign to skip.
  static void SetUpTestSuite() {
    if (!talvenor::testing::openssl_available()) return;
    ann_ = new Bytes(talvenor::testing::make_certificate("/CN=Ann Lee", "otherName:msUPN;UTF8:ann@example.com"));
    // A UPN without a domain part, for the case where the whole text becomes the user name.
    bare_ = new Bytes(talvenor::testing::make_certificate("/CN=Kiosk", "otherName:msUPN;UTF8:kiosk"));
    no_upn_ = new Bytes(talvenor::testing::make_certificate("/CN=Nobody"));
  }
  static void TearDownTestSuite() {
    delete ann_;
    delete bare_;
    delete no_upn_;
    ann_ = bare_ = no_upn_ = nullptr;
  }

  void SetUp() override {
    if (ann_ == nullptr) GTEST_SKIP() << "no openssl";
    if (const char* old = std::getenv("PROGRAMDATA")) saved_programdata_ = old;
    ::setenv("PROGRAMDATA", logs_.path().c_str(), 1);
    reg_.hive().create_key(platform::HKLM, CP_SETTINGS_SUBKEY);
    // The default card is complete: a CHUID with a 16-byte GUID and Ann's certificate. Tests
    // replace one of these objects to get a bad card.
    script_.set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(16));
    script_.set_object(0x5FC105, talvenor::testing::piv_certificate_object(*ann_));
  }
  void TearDown() override {
    if (saved_programdata_) ::setenv("PROGRAMDATA", saved_programdata_->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
  }

  // The callbacks keep a pointer to the fixture and read its members when called, so a test may
  // change card_name_ or pin_ after the discovery has been built. The discovery must not outlive
  // the fixture.
  SmartcardDiscovery::Deps MakeDeps(csp::CardKeyApi* keys) {
    SmartcardDiscovery::Deps d;
    d.pcsc = &pcsc_;
    d.card_keys = keys;
    d.lsa = &lsa_;
    d.tick_ms = [this] { return now_.load(); };
    // Moves the clock instead of waiting and records the pause, so a test can compare the exact
    // list of pauses.
    d.sleep_ms = [this](std::uint32_t ms) {
      sleeps_.push_back(ms);
      now_ += ms;
    };
    d.card_name = [this](std::span<const std::uint8_t> atr) { return atr.empty() ? u"" : card_name_; };
    d.pin = [this] { return std::optional<platform::dpapi::SecretBytes>(platform::dpapi::SecretBytes(pin_)); };
    return d;
  }

  // A PIV card in `reader` whose probe answers `probe_sw` after `probe_ms`
  // and whose SELECT answers `select_sw` after `select_ms`; everything else
  // goes to the script.
  void InsertCard(const std::string& reader, std::uint16_t probe_sw = SW_OK, std::uint32_t probe_ms = 5,
                  std::uint16_t select_sw = SW_OK, std::uint32_t select_ms = 5) {
    pcsc_.insert_card(reader, talvenor::testing::piv_atr(), [=, this](std::span<const std::uint8_t> apdu) -> Bytes {
      const Bytes cmd(apdu.begin(), apdu.end());
      // The counter is raised for a matching command alone, so the first probe gets the special
      // answer and a later read of the same object gets the real data. With 0x6D00 and 1600 the
      // clock jumps 1600 ms during that first probe. The counter belongs to the fixture and is not
      // reset by a second InsertCard.
      if (cmd == Bytes(std::begin(PROBE_GET_CHUID), std::end(PROBE_GET_CHUID)) && probes_++ == 0) {
        now_ += probe_ms;
        return probe_sw == SW_OK ? script_.answer(apdu) : Sw(probe_sw);
      }
      // Applies to a refusing SELECT: with select_sw at 0x9000 the script answers and select_ms is
      // not added to the clock.
      if (cmd == Bytes(std::begin(SELECT_PIV), std::end(SELECT_PIV)) && selects_++ == 0 && select_sw != SW_OK) {
        now_ += select_ms;
        return Sw(select_sw);
      }
      return script_.answer(apdu);
    });
  }

  std::string Log() { return ReadCpLog(logs_.path()); }

  // Meant for the point after a discovery has returned, on success and failure alike, when no
  // context, card, transaction, provider or key may remain open.
  void ExpectEverythingClosed(csp::PivCardKeys* keys = nullptr) {
    EXPECT_EQ(pcsc_.open_contexts(), 0);
    EXPECT_EQ(pcsc_.open_cards(), 0);
    EXPECT_EQ(pcsc_.open_transactions(), 0);
    if (keys != nullptr) {
      EXPECT_EQ(keys->open_providers(), 0u);
      EXPECT_EQ(keys->open_keys(), 0u);
    }
  }

  static Bytes* ann_;
  static Bytes* bare_;
  static Bytes* no_upn_;

  testing::TempDir logs_{"cp-scdisc"};
  platform::TempRegistry reg_{true};
  std::optional<std::string> saved_programdata_;
  sc::FakeSmartCard pcsc_;
  // Package number 7 has to come back as authPackage.
  platform::lsa::FakeLsa lsa_{7};
  PivCardScript script_;
  std::atomic<std::uint64_t> now_{100000};
  std::atomic<int> probes_{0};
  std::atomic<int> selects_{0};
  std::vector<std::uint32_t> sleeps_;
  std::u16string card_name_ = u"Talvenor PIV Badge";
  std::string pin_ = "123456";
};
Bytes* SmartcardDiscoveryTest::ann_ = nullptr;
Bytes* SmartcardDiscoveryTest::bare_ = nullptr;
Bytes* SmartcardDiscoveryTest::no_upn_ = nullptr;

// Takes a length in bytes, as the logon structure stores it, and copies half as many UTF-16 units.
// The caller must know that the range lies inside the blob.
std::u16string WideAt(const platform::BYTE* base, std::size_t offset, std::size_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), base + offset, bytes);
  return s;
}
std::uint32_t U32At(const platform::BYTE* p, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, p + at, 4);
  return v;
}
std::uint64_t U64At(const platform::BYTE* p, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, p + at, 8);
  return v;
}

TEST_F(SmartcardDiscoveryTest, BadgeCardIsDiscoveredAndPacked) {
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  csp::PivCardKeys keys(pcsc_);
  SmartcardDiscovery discovery(MakeDeps(&keys));
  // The baseline for the leak check at the end, taken before the discovery allocates its blob.
  const long live_before = platform::co_task_mem_live_count();

  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(r.hr, platform::S_OK);
  EXPECT_EQ(r.authPackage, 7u);
  EXPECT_EQ(r.upn, u"ann@example.com");
  EXPECT_EQ(r.displayName, u"Ann Lee");
  EXPECT_EQ(r.container, u"a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105");

  // The packed certificate logon as LSA reads it.
  const platform::BYTE* b = r.serialization;
  // The texts follow the 80-byte head without terminators: PIN at 80, domain at 80 + 12 = 92, user
  // at 92 + 22 = 114. The CSP block then starts at 114 + 6 = 120.
  const std::u16string pin = u"123456", domain = u"example.com", user = u"ann";
  EXPECT_EQ(U32At(b, 0), 13u);  // KerbCertificateLogon
  EXPECT_EQ(U64At(b, 48), 80u);
  EXPECT_EQ(WideAt(b, 80, pin.size() * 2), pin);
  EXPECT_EQ(U64At(b, 16), 80u + pin.size() * 2);
  EXPECT_EQ(WideAt(b, U64At(b, 16), domain.size() * 2), domain);
  EXPECT_EQ(WideAt(b, U64At(b, 32), user.size() * 2), user);
  const std::uint64_t csp_off = U64At(b, 64);
  EXPECT_EQ(csp_off, 80u + 2 * (pin.size() + domain.size() + user.size()));
  const platform::BYTE* block = b + csp_off;
  const std::u16string card = u"Talvenor PIV Badge", container = r.container;
  const std::u16string provider(SMARTCARD_CSP_NAME);
  const std::u16string reader = kBadgeReaderW;
  EXPECT_EQ(U32At(block, 0), 56u + 2 * (card.size() + reader.size() + container.size() + provider.size()));
  // The length of the block is stored twice, in the head at byte 60 and as the first field of the
  // block, and both must agree.
  EXPECT_EQ(U32At(b, 60), U32At(block, 0));
  EXPECT_EQ(r.serializationSize, csp_off + U32At(block, 0));
  // Offsets count UTF-16 units from byte 40 of the block. The card name takes 18 units and a
  // terminator, so the reader starts at unit 19, which is byte 40 + 38 = 78.
  EXPECT_EQ(WideAt(block, 40 + 2 * U32At(block, 28), reader.size() * 2), reader);
  EXPECT_EQ(WideAt(block, 40 + 2 * U32At(block, 32), container.size() * 2), container);

  const DiscoveryTiming t = discovery.DiscoveryTimingSnapshot();
  EXPECT_EQ(t.probeStatusWord, 0x9000);
  EXPECT_EQ(t.selectSent, 0);
  EXPECT_EQ(t.containersSeen, 1u);
  EXPECT_FALSE(discovery.CardDidNotAnswer());
  ExpectEverythingClosed(&keys);

  const std::string log = Log();
  EXPECT_NE(log.find("SmartcardLogon: PIN length 6 (0 = none configured)"), std::string::npos);
  // These names are decoded from the finished blob, so the line also checks the offsets inside it.
  EXPECT_NE(log.find("SmartcardLogon: blob decodes card='Talvenor PIV Badge' reader='Talvenor Cofferon Bridge 00 00'"),
            std::string::npos);
  EXPECT_NE(log.find("SmartcardLogon: built a "), std::string::npos);
  EXPECT_EQ(log.find("123456"), std::string::npos) << "the PIN is never logged";

  FreeSmartcardResult(&r);
  // Freeing clears pointer and size, which is what makes the second call below harmless. A null
  // result is accepted too.
  EXPECT_EQ(r.serialization, nullptr);
  EXPECT_EQ(r.serializationSize, 0u);
  EXPECT_EQ(platform::co_task_mem_live_count(), live_before);
  FreeSmartcardResult(&r);
  FreeSmartcardResult(nullptr);
}

// A card in another reader is never taken for the badge's, nor does a
// silent one there end the discovery.
TEST_F(SmartcardDiscoveryTest, OnlyTalvenorReadersAreWalkedWithoutAFilter) {
  pcsc_.add_reader(kLaptopReader);
  std::atomic<int> laptop_apdus{0};
  // This card refuses each command but counts it, so a count of zero proves that the discovery
  // sent it nothing.
  pcsc_.insert_card(kLaptopReader, talvenor::testing::piv_atr(), [&](std::span<const std::uint8_t>) {
    ++laptop_apdus;
    return Sw(0x6D00);
  });
  csp::PivCardKeys keys(pcsc_);
  SmartcardDiscovery discovery(MakeDeps(&keys));

  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  EXPECT_FALSE(r.Usable());
  EXPECT_EQ(r.reason, u"no smartcard readers");
  // ERROR_NOT_FOUND, 1168 or 0x490, wrapped as an HRESULT.
  EXPECT_EQ(r.hr, static_cast<platform::HRESULT>(0x80070490u));
  EXPECT_FALSE(r.cardDidNotAnswer);
  // The reader is sorted out by name, before a connection is made.
  EXPECT_EQ(pcsc_.connect_calls(), 0);

  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  r = discovery.DiscoverSerialized(nullptr);
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(laptop_apdus, 0);
  FreeSmartcardResult(&r);
  ExpectEverythingClosed(&keys);

  // A USB badge names its own reader, whatever its name.
  r = discovery.DiscoverSerialized(u"integrated laptop READER 00 00");
  EXPECT_EQ(r.reason, u"the badge's secure element is asleep");
  EXPECT_GT(laptop_apdus, 0);
}

TEST_F(SmartcardDiscoveryTest, ProbeVerdicts) {
  // One row per verdict. A status the probe cannot judge leads to a SELECT if it came in under
  // 1500 ms, and the SELECT then decides; from 1500 ms on the probe's own status decides. 1499 and
  // 1500 mark the two sides of the limit. 6D00 means asleep, 6F00 means not answering, and a
  // failed transmit has a reason of its own.
  struct Case {
    std::uint16_t probe_sw;
    std::uint32_t probe_ms;
    std::uint16_t select_sw;
    bool transmit_fails;
    const char16_t* reason;  // null: the card answered
    bool select_sent;
  };
  const Case cases[] = {
      {0x6A82, 5, SW_OK, false, nullptr, false},  // counts as an answer; the scan runs
      {0x6D00, 200, SW_OK, false, nullptr, true},
      {0x6F00, 1499, 0x6A82, false, nullptr, true},
      {0x6D00, 200, 0x6D00, false, u"the badge's secure element is asleep", true},
      {0x6D00, 200, 0x6F00, false, u"the badge is not answering", true},
      {0x6D00, 1600, SW_OK, false, u"the badge's secure element is asleep", false},
      {0x6F00, 1500, SW_OK, false, u"the badge is not answering", false},
      {SW_OK, 5, SW_OK, true, u"the badge is not responding", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.probe_sw << " " << std::dec << c.probe_ms);
    // A new fake for each row, so neither the transmit failure nor a card carries over to the
    // next.
    sc::FakeSmartCard pcsc;
    pcsc.add_reader(kBadgeReader);
    int probes = 0;
    pcsc.insert_card(kBadgeReader, talvenor::testing::piv_atr(), [&](std::span<const std::uint8_t> apdu) -> Bytes {
      const Bytes cmd(apdu.begin(), apdu.end());
      // The first command after the connect is the probe, so it is known by its position rather
      // than by its bytes.
      if (probes++ == 0) {
        now_ += c.probe_ms;
        return Sw(c.probe_sw);
      }
      if (cmd == Bytes(std::begin(SELECT_PIV), std::end(SELECT_PIV))) return Sw(c.select_sw);
      return Sw(0x6D00);
    });
    if (c.transmit_fails) pcsc.set_transmit_failure(sc::SCARD_W_REMOVED_CARD);
    SmartcardDiscovery::Deps d = MakeDeps(nullptr);
    // Replaces the fixture's reader service with the one of this row; clock and sleeps remain
    // shared.
    d.pcsc = &pcsc;
    sc::CardHandle card = 0;
    sc::Context ctx = 0;
    std::uint32_t protocol = 0;
    ASSERT_EQ(pcsc.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
    // ProbeCard works on a card that is already open, so the test connects by itself and has to
    // disconnect and release below.
    ASSERT_EQ(pcsc.connect(ctx, kBadgeReader, sc::SCARD_SHARE_SHARED, 3, card, protocol), sc::SCARD_S_SUCCESS);
    SmartcardDiscovery discovery(d);
    std::u16string reason;
    EXPECT_EQ(discovery.ProbeCard(card, protocol, reason), c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
    }
    pcsc.disconnect(card, sc::SCARD_LEAVE_CARD);
    pcsc.release_context(ctx);
  }
}

TEST_F(SmartcardDiscoveryTest, SlowAsleepCardIsRememberedFor15Seconds) {
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader, 0x6D00, 1600);
  SmartcardDiscovery discovery(MakeDeps(nullptr));
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  // Nothing moves the clock between the verdict and this line, so this is also the tick stored in
  // the memo.
  const std::uint64_t set_at = now_;
  EXPECT_EQ(r.reason, u"the badge's secure element is asleep");
  EXPECT_TRUE(r.cardDidNotAnswer);
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().probeStatusWord, 0x6D00);
  const int connects = pcsc_.connect_calls();

  // One millisecond before the memo runs out, to test the edge of its lifetime.
  now_ += ASLEEP_MEMO_MS - 1;
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the badge's secure element is asleep");
  EXPECT_TRUE(r.cardDidNotAnswer);
  EXPECT_EQ(pcsc_.connect_calls(), connects) << "the memo keeps discovery off the readers";

  // A USB badge never reads the memo.
  r = discovery.DiscoverSerialized(kBadgeReaderW);
  // The special probe answer was used up by the first discovery, so the card answers normally this
  // time and the result is usable.
  EXPECT_GT(pcsc_.connect_calls(), connects);
  EXPECT_TRUE(r.Usable());
  FreeSmartcardResult(&r);

  // Only a connect that completed after the memo was set clears it.
  discovery.ClearAsleepMemoBefore(set_at);
  // The memo carries tick set_at, and a connect at that same tick does not count as later, so the
  // verdict stays.
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the badge's secure element is asleep");
  // One tick later is enough, and the next discovery goes back to the reader.
  discovery.ClearAsleepMemoBefore(set_at + 1);
  const int before = pcsc_.connect_calls();
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_GT(pcsc_.connect_calls(), before);
  FreeSmartcardResult(&r);
  ExpectEverythingClosed();
}

TEST_F(SmartcardDiscoveryTest, UsbBadgeReadsTheCardDirectlyWhenTheProviderSeesNothing) {
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader, 0x6D00, 10, SW_OK);  // an inconclusive probe: SELECT
  csp::FakeCardKeys keys;
  keys.add_card(kBadgeReader, {});  // the provider knows no container yet
  SmartcardDiscovery discovery(MakeDeps(&keys));
  // The name is given in capitals to show that the filter ignores case here as well.
  SmartcardLogonResult r = discovery.DiscoverSerialized(u"TALVENOR COFFERON BRIDGE 00 00");
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  EXPECT_EQ(r.upn, u"ann@example.com");
  const DiscoveryTiming t = discovery.DiscoveryTimingSnapshot();
  EXPECT_EQ(t.readFromCard, 1);
  EXPECT_EQ(t.selectSent, 1);
  // With a filter the direct read follows the empty scan at once. No rescan and an empty list of
  // pauses prove that no time was spent hoping for the provider.
  EXPECT_EQ(t.rescanned, 0);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_NE(Log().find("identity READ FROM THE CARD"), std::string::npos);
  EXPECT_NE(Log().find("the cheap probe was inconclusive"), std::string::npos);
  FreeSmartcardResult(&r);
  ExpectEverythingClosed();

  r = discovery.DiscoverSerialized(u"Talvenor Other Reader");
  // The reason repeats the reader name that the caller asked for.
  EXPECT_EQ(r.reason, u"the badge's reader Talvenor Other Reader is not available yet");
}

TEST_F(SmartcardDiscoveryTest, BridgeBadgeRescansWithGrowingPauses) {
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  csp::FakeCardKeys keys;
  keys.add_card(kBadgeReader, {});
  SmartcardDiscovery discovery(MakeDeps(&keys));
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"no container with a usable certificate");
  // Each pause is 250 ms longer than the one before, 2500 ms in all, and they pass on the fake
  // clock.
  EXPECT_EQ(sleeps_, (std::vector<std::uint32_t>{250, 500, 750, 1000}));
  const DiscoveryTiming t = discovery.DiscoveryTimingSnapshot();
  EXPECT_EQ(t.rescanned, 1);
  // The inserted card holds a good certificate, yet without a filter it is not read directly.
  EXPECT_EQ(t.readFromCard, 0);
  // The probe was answered; what failed is the provider's view of the card, so the card is not
  // reported as silent.
  EXPECT_FALSE(r.cardDidNotAnswer);
  EXPECT_NE(Log().find("(+ rescan)"), std::string::npos);
  EXPECT_EQ(keys.open_providers(), 0);
}

TEST_F(SmartcardDiscoveryTest, ContainerCertificateSteps) {
  // Each container breaks at one point on the way to an identity: a refused open, a missing key,
  // an absent or unreadable certificate, data that does not parse, or a certificate without a UPN.
  struct Case {
    csp::FakeCardKeys::Container container;
    std::uint8_t step;
    std::uint32_t error;
  };
  const std::uint32_t denied = 0x80100027u;
  std::vector<Case> cases = {
      {{"c1", *ann_, denied}, 1, denied},
      {{"c2", *ann_, csp::S_OK, csp::NTE_NO_KEY}, 2, csp::NTE_NO_KEY},
      {{"c3", {}}, 3, 0},
      {{"c4", *ann_, csp::S_OK, csp::S_OK, csp::SCARD_E_NO_SUCH_CERTIFICATE}, 3, csp::SCARD_E_NO_SUCH_CERTIFICATE},
      {{"c5", Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}, 5, 0x8009310Bu},
      {{"c6", *no_upn_}, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container.name);
    csp::FakeCardKeys keys;
    keys.add_card(kBadgeReader, {c.container});
    SmartcardDiscovery discovery(MakeDeps(&keys));
    SmartcardIdentity id;
    // The scan and the single read must both refuse the container. The counts below show that
    // provider and key are closed even when the failure comes halfway.
    EXPECT_FALSE(discovery.ScanContainers(kBadgeReaderW, id));
    EXPECT_FALSE(discovery.ReadContainerIdentity(kBadgeReaderW, c.container.name, id));
    EXPECT_EQ(keys.open_providers(), 0);
    EXPECT_EQ(keys.open_keys(), 0);
  }
  // The scan records the last failing step and what it enumerated.
  csp::FakeCardKeys keys;
  keys.add_card(kBadgeReader, {{"", *ann_}, {"c4", *ann_, csp::S_OK, csp::S_OK, 0x80100069u}, {"c3", {}}});
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  SmartcardDiscovery discovery(MakeDeps(&keys));
  SmartcardIdentity id;
  std::u16string reason;
  EXPECT_FALSE(discovery.DiscoverCard(id, reason, nullptr));
  EXPECT_EQ(reason, u"no container with a usable certificate");
  const DiscoveryTiming t = discovery.DiscoveryTimingSnapshot();
  EXPECT_EQ(t.containersSeen, 3u);
  // c4 and c3 both stop at step 3, the reading of the certificate. scanError stays 0 because the
  // enumeration itself ran to its end.
  EXPECT_EQ(t.certStep, 3);
  EXPECT_EQ(t.scanError, 0u);
  // An enumeration that cannot start.
  keys.fail_enumeration(kBadgeReader, csp::NTE_BAD_KEYSET);
  EXPECT_FALSE(discovery.ScanContainers(kBadgeReaderW, id));
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().scanError, 0u);  // published by the next discovery
  // A scan called on its own leaves the snapshot as it was; a full discovery brings the new error
  // into it.
  EXPECT_FALSE(discovery.DiscoverCard(id, reason, nullptr));
  EXPECT_EQ(discovery.DiscoveryTimingSnapshot().scanError, csp::NTE_BAD_KEYSET);
}

TEST_F(SmartcardDiscoveryTest, IdentityShapes) {
  // A UPN without "@": the whole UPN is the user, no domain.
  csp::FakeCardKeys keys;
  keys.add_card(kBadgeReader, {{"kiosk", *bare_}});
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  SmartcardDiscovery discovery(MakeDeps(&keys));
  SmartcardIdentity id;
  std::u16string reason;
  ASSERT_TRUE(discovery.DiscoverCard(id, reason, nullptr)) << WideToUtf8(reason);
  EXPECT_EQ(id.user, u"kiosk");
  EXPECT_EQ(id.domain, u"");
  EXPECT_EQ(id.card, u"Talvenor PIV Badge");
  EXPECT_EQ(id.provider, SMARTCARD_CSP_NAME);

  // No card name for the ATR.
  card_name_.clear();
  EXPECT_FALSE(discovery.DiscoverCard(id, reason, nullptr));
  EXPECT_EQ(reason, u"card in Talvenor Cofferon Bridge 00 00 is not a recognised card type");
  // id still held the kiosk identity from the first call, so this shows that a failed discovery
  // does not leave an old identity behind.
  EXPECT_FALSE(id.Usable());
  ExpectEverythingClosed();
}

TEST_F(SmartcardDiscoveryTest, ReadersInUseOrEmpty) {
  pcsc_.add_reader(kBadgeReader);
  pcsc_.add_reader("Talvenor Cofferon Bridge 00 01");
  InsertCard(kBadgeReader);
  // The failure applies to connects in general, so both readers are tried in vain, including the
  // one without a card.
  pcsc_.set_connect_failure(sc::SCARD_E_SHARING_VIOLATION);
  SmartcardDiscovery discovery(MakeDeps(nullptr));
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the card is in use by another program on this machine");
  // A card that is in use is there and working, so it is not reported as silent.
  EXPECT_FALSE(r.cardDidNotAnswer);
  pcsc_.set_connect_failure(0x80100027u);  // polkit's refusal counts as access denied
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"the card is in use by another program on this machine");

  // The connect failure is lifted first, so that the next reason can come from the stopped service
  // alone.
  pcsc_.set_connect_failure(std::nullopt);
  pcsc_.set_service(false);
  r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"smartcard service unavailable");
  ExpectEverythingClosed();
}

TEST_F(SmartcardDiscoveryTest, SecondPassWaitsForALateBadgeCard) {
  pcsc_.add_reader(kBadgeReader);
  csp::PivCardKeys keys(pcsc_);
  SmartcardDiscovery discovery(MakeDeps(&keys));
  std::thread late([this] {
    // Waits until the discovery is blocked on the reader before the card goes in. Otherwise the
    // first pass might already find the card and the second would go untested.
    pcsc_.wait_for_waiters(1);
    InsertCard(kBadgeReader);
  });
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  // The join comes before the ASSERT, which could return early and destroy a thread that is still
  // joinable.
  late.join();
  ASSERT_TRUE(r.Usable()) << WideToUtf8(r.reason);
  FreeSmartcardResult(&r);
  ExpectEverythingClosed(&keys);
}

TEST_F(SmartcardDiscoveryTest, DirectReadRefusesBadCardData) {
  // Each shape changes one thing on an otherwise good card, so a refusal can be put down to that
  // change. In the TLV row, 53 20 announces 32 bytes but just 34 10 follow before the status 90
  // 00.
  struct Case {
    const char* what;
    std::function<void(PivCardScript&)> shape;
  };
  const Case cases[] = {
      {"GUID of 15 bytes", [](PivCardScript& s) { s.set_object(0x5FC102, talvenor::testing::piv_chuid(15)); }},
      {"GUID of 17 bytes", [](PivCardScript& s) { s.set_object(0x5FC102, talvenor::testing::piv_chuid(17)); }},
      // Refused here even when it would inflate: the card-key layer inflates, the direct read does not.
      {"compressed certificate",
       [](PivCardScript& s) {
         s.set_object(0x5FC105, talvenor::testing::piv_certificate_object(talvenor::testing::gzip_bytes(*ann_), 0x01));
       }},
      {"no certificate object", [](PivCardScript& s) { s.remove_object(0x5FC105); }},
      {"TLV length past the end", [](PivCardScript& s) { s.set_raw_answer(0x5FC102, {0x53, 0x20, 0x34, 0x10, 0x90, 0x00}); }},
      {"endless 61xx", [](PivCardScript& s) {
         s.set_responder([](std::span<const std::uint8_t> apdu) -> std::optional<Bytes> {
           // GET DATA (CB) and GET RESPONSE (C0) both return one byte and status 61 01, which says
           // that one more byte is waiting. The chain has no natural end.
           if (apdu.size() > 1 && (apdu[1] == 0xCB || apdu[1] == 0xC0)) return Bytes{0x01, 0x61, 0x01};
           return std::nullopt;
         });
       }},
      {"SELECT refused", [](PivCardScript& s) { s.refuse_select(0x6A82); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PivCardScript script;
    script.set_object(0x5FC102, talvenor::testing::piv_chuid(16));
    script.set_object(0x5FC105, talvenor::testing::piv_certificate_object(*ann_));
    // Runs after the good objects are in place, so that it can overwrite or remove them.
    c.shape(script);
    sc::FakeSmartCard pcsc;
    pcsc.add_reader(kBadgeReader);
    pcsc.insert_card(kBadgeReader, talvenor::testing::piv_atr(),
                     [&](std::span<const std::uint8_t> apdu) { return script.answer(apdu); });
    SmartcardDiscovery::Deps d = MakeDeps(nullptr);
    d.pcsc = &pcsc;
    SmartcardDiscovery discovery(d);
    SmartcardIdentity id;
    // ReadCardDirect opens its own context, card and transaction, so the zero counts below show
    // that it closes them on each way of refusing.
    EXPECT_FALSE(discovery.ReadCardDirect(kBadgeReaderW, id));
    EXPECT_FALSE(id.Usable());
    EXPECT_EQ(pcsc.open_contexts(), 0);
    EXPECT_EQ(pcsc.open_cards(), 0);
    EXPECT_EQ(pcsc.open_transactions(), 0);
    if (std::string(c.what) == "endless 61xx") {
      // One SELECT, then at most the permitted number of exchanges for the first object.
      EXPECT_LE(script.received().size(), 1u + PIV_MAX_EXCHANGES);
    }
  }
}

TEST_F(SmartcardDiscoveryTest, LongUpnIsCutTo511Units) {
  // The UPN has 600 + 12 = 612 units, and its @ stands at index 600. Cutting it to 511 removes the
  // @ as well, so no domain is left to split off.
  const std::string upn = std::string(600, 'u') + "@example.com";
  const Bytes cert = talvenor::testing::make_certificate("/CN=Long", "otherName:msUPN;UTF8:" + upn);
  script_.set_object(0x5FC105, talvenor::testing::piv_certificate_object(cert));
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  SmartcardDiscovery discovery(MakeDeps(nullptr));
  SmartcardIdentity id;
  ASSERT_TRUE(discovery.ReadCardDirect(kBadgeReaderW, id));
  EXPECT_EQ(id.upn.size(), CERT_NAME_MAX_CHARS);
  EXPECT_EQ(id.domain, u"");
}

TEST_F(SmartcardDiscoveryTest, PinFromTheKnobAndPackingFailures) {
  platform::dpapi::TempMachineProtection dpapi;
  pcsc_.add_reader(kBadgeReader);
  InsertCard(kBadgeReader);
  csp::FakeCardKeys keys;
  keys.add_card(kBadgeReader, {{"c", *ann_}});
  SmartcardDiscovery::Deps d = MakeDeps(&keys);
  // A null callback sends DiscoverAndPack to the registry setting instead of the fixture's pin_.
  d.pin = nullptr;  // the SmartcardPin knob
  SmartcardDiscovery discovery(d);
  auto pin_of = [](const SmartcardLogonResult& r) {
    // Byte 40 holds the length of the PIN in bytes and its text starts at byte 80: for 2468 the
    // length is 8, which gives four units.
    return WideAt(r.serialization, 80, *reinterpret_cast<const std::uint16_t*>(r.serialization + 40));
  };
  struct Case {
    platform::RegistryValue value;
    std::u16string pin;
  };
  // A binary value is decrypted, a plain string is taken as it is, and an expandable string counts
  // as no PIN. In that last case the logon is still packed, with an empty PIN.
  const Case cases[] = {
      {platform::RegistryValue::binary(dpapi.layer().protect("2468")), u"2468"},
      {platform::RegistryValue::sz("1357"), u"1357"},
      {platform::RegistryValue::expand_sz("9999"), u""},
  };
  for (const Case& c : cases) {
    reg_.hive().set_value(platform::HKLM, CP_SETTINGS_SUBKEY, "SmartcardPin", c.value);
    // The same discovery object sees each new value, so the setting is read anew for each logon.
    SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
    ASSERT_TRUE(r.Usable());
    EXPECT_EQ(pin_of(r), c.pin);
    FreeSmartcardResult(&r);
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("2468"), std::string::npos);
  EXPECT_EQ(log.find("1357"), std::string::npos);

  // Linux has no LSA: the lookup fails and nothing stays allocated.
  const long live = platform::co_task_mem_live_count();
  // Makes the last step fail, at a point where the blob has already been packed; the live count
  // below shows that it was freed.
  lsa_.set_connect_status(platform::lsa::STATUS_NOT_SUPPORTED);
  SmartcardLogonResult r = discovery.DiscoverSerialized(nullptr);
  EXPECT_EQ(r.reason, u"could not resolve the Negotiate package");
  // NTSTATUS 0xC00000BB becomes an HRESULT by setting bit 0x10000000, which gives 0xD00000BB.
  EXPECT_EQ(static_cast<std::uint32_t>(r.hr), 0xD00000BBu);
  EXPECT_EQ(r.serialization, nullptr);
  EXPECT_EQ(platform::co_task_mem_live_count(), live);
  EXPECT_NE(Log().find("SmartcardLogon: RetrieveNegotiateAuthPackage failed hr=0xD00000BB"), std::string::npos);
}

TEST(SmartcardCardDatabase, FirstMaskedMatchOfTheHive) {
  platform::TempRegistry reg(true);
  auto add = [&](const std::string& name, const std::string& atr, std::optional<std::string> mask) {
    const std::string key = std::string(CALAIS_SMART_CARDS_KEY) + "\\" + name;
    reg.hive().create_key(platform::HKLM, key);
    // The pattern is passed as a string of explicit length, because a zero byte inside it would
    // otherwise end the text.
    reg.hive().set_value(platform::HKLM, key, "ATR", platform::RegistryValue::binary(atr));
    if (mask) reg.hive().set_value(platform::HKLM, key, "ATRMask", platform::RegistryValue::binary(*mask));
  };
  const Bytes atr = talvenor::testing::piv_atr();  // 3B 80 80 01 01
  EXPECT_EQ(CardNameForAtr(atr), u"");
  add("B Exact", std::string("\x3B\x80\x80\x01\x01", 5), std::nullopt);
  add("A Masked", std::string("\x3B\x80\x80\x01\x00", 5), std::string("\xFF\xFF\xFF\xFF\x00", 5));
  add("C Other", std::string("\x3B\x81", 2), std::nullopt);
  // Both entries fit. The mask FF FF FF FF 00 ignores the last byte, so 3B 80 80 01 01 matches the
  // stored 3B 80 80 01 00. A Masked wins although it was added second, so the order of adding does
  // not decide.
  EXPECT_EQ(CardNameForAtr(atr), u"A Masked");
  EXPECT_EQ(CardNameForAtr(Bytes{0x3B, 0x81}), u"C Other");
  // A shorter ATR that is merely the beginning of a stored one does not match.
  EXPECT_EQ(CardNameForAtr(Bytes{0x3B, 0x80}), u"");
  EXPECT_EQ(CardNameForAtr(Bytes{}), u"");
}

TEST(SmartcardCspInfo, LayoutOfTheBlock) {
  const auto block = BuildSmartcardCspInfo(u"C", u"RR", u"KKK", u"PPPP");
  // The names have 1 + 2 + 3 + 4 = 10 characters, so the block takes 56 + 20 = 76 bytes.
  ASSERT_EQ(block.size(), 56u + 2 * 10);
  EXPECT_EQ(U32At(block.data(), 0), block.size());
  EXPECT_EQ(U32At(block.data(), 4), 1u);
  EXPECT_EQ(U64At(block.data(), 8), 0u);
  EXPECT_EQ(U32At(block.data(), 16), 0u);
  EXPECT_EQ(U32At(block.data(), 20), 1u);
  EXPECT_EQ(U32At(block.data(), 24), 0u);
  // Each offset is the previous one plus the length of that name and its terminator: 0, then 0 + 2
  // = 2, 2 + 3 = 5 and 5 + 4 = 9.
  EXPECT_EQ(U32At(block.data(), 28), 2u);
  EXPECT_EQ(U32At(block.data(), 32), 5u);
  EXPECT_EQ(U32At(block.data(), 36), 9u);
  // Ten characters and four terminators make 14 units. The length is given explicitly because the
  // literal contains zeros.
  EXPECT_EQ(WideAt(block.data(), 40, 2 * 14), std::u16string(u"C\0RR\0KKK\0PPPP\0", 14));
  // The text ends at byte 40 + 28 = 68, and the remaining 8 bytes up to 76 must be zero.
  for (std::size_t i = 40 + 28; i < block.size(); ++i) EXPECT_EQ(block[i], 0) << i;
}

}  // namespace
}  // namespace talvenor::provider
