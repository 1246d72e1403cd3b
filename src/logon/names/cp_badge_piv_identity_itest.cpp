// The card identity reader and the probe against a real pcscd with vpcd and
// a scripted PIV card carrying certificates made by openssl.
#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_piv_identity.h"
#include "platform/smartcard.h"
#include "platform/smartcard_csp.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon::cp_badge_piv_identity {
namespace {

namespace sc = platform::smartcard;
namespace csp = platform::smartcard_csp;
namespace lg = core::logging;
using talvenor::testing::Bytes;
using talvenor::testing::PcscdPeer;
using talvenor::testing::PivCard;

class PivIdentityPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    if (!talvenor::testing::openssl_available()) GTEST_SKIP() << "no openssl";
    peer_ = talvenor::testing::start_piv_reader();
    card_ = std::make_unique<PivCard>(peer_->vpcd_port());
    ann_ = talvenor::testing::make_certificate("/CN=Ann Lee/O=Talvenor", "otherName:msUPN;UTF8:ann@example.com");
    no_cn_ = talvenor::testing::make_certificate("/O=Talvenor", "otherName:msUPN;UTF8:bob@example.com");
    ASSERT_NE(talvenor::testing::certificate_text(ann_).find("UPN::ann@example.com"), std::string::npos);
    card_->script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(16));
    card_->script().set_object(0x5FC105, talvenor::testing::piv_certificate_object(ann_, 0x00));
    ASSERT_TRUE(card_->insert());
    reader_ = talvenor::testing::wait_for_card_reader();
    ASSERT_FALSE(reader_.empty());
  }

  std::unique_ptr<PcscdPeer> peer_;
  std::unique_ptr<PivCard> card_;
  Bytes ann_;
  Bytes no_cn_;
  std::string reader_;
};

TEST_F(PivIdentityPeerTest, ReadsTheCertificateNamesThroughPcscd) {
  csp::PivCardKeys keys(sc::system_smartcard());
  WinscardBackend backend({&sc::system_smartcard(), &keys});
  const auto readers = backend.list_readers();
  ASSERT_FALSE(readers.empty());
  EXPECT_EQ(readers.front(), reader_);
  const auto identity = backend.read_identity(reader_);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (CardIdentity{reader_, "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105", "ann@example.com", "Ann Lee"}));
  EXPECT_TRUE(identity->usable());
  EXPECT_EQ(keys.open_providers(), 0u);
  EXPECT_EQ(keys.open_keys(), 0u);
  // A certificate of 600+ bytes needed the chained answers.
  EXPECT_GT(card_->script().count(0xC0), 0);
}

TEST_F(PivIdentityPeerTest, CardShapesThatGiveNoOrAnotherIdentity) {
  csp::PivCardKeys keys(sc::system_smartcard());
  WinscardBackend backend({&sc::system_smartcard(), &keys});
  auto& script = card_->script();
  // A compressed certificate is inflated and named.
  script.set_object(0x5FC105, talvenor::testing::piv_certificate_object(talvenor::testing::gzip_bytes(ann_), 0x01));
  auto identity = backend.read_identity(reader_);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (CardIdentity{reader_, "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105", "ann@example.com", "Ann Lee"}));
  // A compressed one that does not inflate (cut short) is skipped; the next object's is read.
  const Bytes packed = talvenor::testing::gzip_bytes(ann_);
  script.set_object(0x5FC105,
                    talvenor::testing::piv_certificate_object(Bytes(packed.begin(), packed.end() - 9), 0x01));
  script.set_object(0x5FC10A, talvenor::testing::piv_certificate_object(no_cn_, 0x00));
  identity = backend.read_identity(reader_);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->container, "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc10a");
  EXPECT_EQ(identity->upn, "bob@example.com");
  EXPECT_EQ(identity->common_name, "Talvenor");  // no CN: the organisation
  for (std::size_t guid : {15u, 17u}) {
    script.set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(guid));
    EXPECT_FALSE(backend.read_identity(reader_)) << guid;
  }
  script.set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid(16));
  script.refuse_select(0x6A82);
  EXPECT_FALSE(backend.read_identity(reader_));
  EXPECT_EQ(keys.open_providers(), 0u);
}

TEST_F(PivIdentityPeerTest, NoServiceIsSaidOnce) {
  peer_->stop();
  WinscardBackend backend;
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  EXPECT_TRUE(backend.list_readers().empty());
  int lines = 0;
  for (const auto& m : cap.messages()) lines += m == "piv_identity: no smartcard service";
  EXPECT_EQ(lines, 1);
}

// The probe end to end: an unlocked console, the badge on the primary slot,
// the bridge's reader; the console never named this badge, so the lookup
// falls back to what the card said.
TEST_F(PivIdentityPeerTest, ProbeRecordsTheCardAndTheTileShowsIt) {
  talvenor::testing::TempDir dir("piv-e2e");
  cp_badge_names::BadgeNameCache::Options o;
  o.path = (dir.path() / "cp_badge_names.json").string();
  cp_badge_names::BadgeNameCache cache(o);
  core::FakeClock clock;
  PivIdentityProbe::Options po;
  po.console_state = [] {
    machine::ConsoleState cs;
    cs.state = std::string(machine::UNLOCKED);
    return std::optional<machine::ConsoleState>(cs);
  };
  po.clock = &clock;
  // vpcd serves two slots of one reader; the prefix names the card's slot.
  po.reader_prefix = reader_;
  PivIdentityProbe probe(cache, [] { return Json{{"aa-bb-cc-dd-ee-ff", "primary"}}; }, po);
  EXPECT_EQ(probe.run(), "AA:BB:CC:DD:EE:FF");
  const auto cred = cache.credential("AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(cred);
  EXPECT_EQ((*cred)["kind"], "piv");
  EXPECT_EQ((*cred)["subtitle"], "ann@example.com");
  EXPECT_EQ(cache.piv_container("AA:BB:CC:DD:EE:FF"), "a3a2a1a0-a5a4-a7a6-a8a9-aaabac5fc105");
  const auto entry = cache.lookup("AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["from_credential"], "piv");
  EXPECT_EQ(cp_badge_names::apply_name_display("first_initial", *entry),
            (Json{{"display", "Ann L."}, {"subtitle", ""}, {"sid", ""}}));
  EXPECT_EQ(cp_badge_names::apply_name_display("full", *entry),
            (Json{{"display", "Ann Lee"}, {"subtitle", "ann@example.com"}, {"sid", ""}}));
}

}  // namespace
}  // namespace talvenor::logon::cp_badge_piv_identity
