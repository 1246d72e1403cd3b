// The card probe against a real pcscd with vpcd and a scripted PIV card
// served on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/clock_fake.h"
#include "logon/cp_card_cache_heal.h"
#include "platform/smartcard.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::logon {
namespace {

namespace sc = platform::smartcard;
using talvenor::testing::Bytes;
using talvenor::testing::ExclusiveCardHolder;
using talvenor::testing::PcscdPeer;
using talvenor::testing::PivCard;

// The PIV SELECT by name: the 09 counts the nine identifier bytes A0 to 00, and the last 00 asks
// for an answer of any length.
const Bytes kSelectPiv = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x00};
// GET DATA whose five data bytes, 5C 03 5F C1 05, are a tag list holding the one three-byte tag
// 5FC105. The test asks for the same object the probe asks for.
const Bytes kGetCert = {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1, 0x05, 0x00};

// Each test gets its own pcscd peer and a scripted card that is already inserted. Insertion is not
// seen by the reader layer at once, so a test first calls wait_for_card before it connects or
// probes.
class PivReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it and gtest leaves out the test body, so nothing touches the
    // peer_ and card_ pointers that are still null.
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    peer_ = talvenor::testing::start_piv_reader();
    card_ = std::make_unique<PivCard>(peer_->vpcd_port());
    // The fatal form matters here: a failed insert ends the test in SetUp instead of letting it
    // wait ten seconds for a card.
    ASSERT_TRUE(card_->insert());
  }

  // The reader's full name once the card is seen in it (or, with `present`
  // false, once the reader is seen empty).
  std::string wait_for_card(bool present = true) {
    sc::SmartCardApi& api = sc::system_smartcard();
    sc::Context ctx = 0;
    EXPECT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
    std::string name;
    // On timeout the loop ends with `name` still empty, so an empty result means the wanted state
    // was not seen in ten seconds. Callers check for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> readers;
      if (api.list_readers(ctx, readers) == sc::SCARD_S_SUCCESS && !readers.empty()) {
        std::vector<sc::ReaderState> st(1);
        st[0].reader = readers.front();
        // The timeout of 0 makes this a plain look at the present state; the waiting is done by
        // the loop. Comparing with `present` lets one condition serve both for a card put in and
        // for a card pulled.
        if (api.get_status_change(ctx, 0, st) == sc::SCARD_S_SUCCESS &&
            ((st[0].event_state & sc::SCARD_STATE_PRESENT) != 0) == present) {
          name = readers.front();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    api.release_context(ctx);
    return name;
  }

  // Sends the commands in one connection; returns each answer.
  std::vector<Bytes> exchange(const std::string& reader, const std::vector<Bytes>& apdus) {
    sc::SmartCardApi& api = sc::system_smartcard();
    sc::Context ctx = 0;
    EXPECT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    // The mask 3 offers both T=0 and T=1. The choice comes back in `proto`, and the transmit below
    // must use that same protocol.
    EXPECT_EQ(api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, card, proto), sc::SCARD_S_SUCCESS);
    std::vector<Bytes> out;
    for (const auto& a : apdus) {
      Bytes r;
      // EXPECT does not stop the loop, so a failed transmit still adds an entry and out[i] stays
      // the answer to apdus[i].
      EXPECT_EQ(api.transmit(card, proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1, a, r), sc::SCARD_S_SUCCESS);
      out.push_back(r);
    }
    api.disconnect(card, sc::SCARD_LEAVE_CARD);
    api.release_context(ctx);
    return out;
  }

  // Members are destroyed in reverse order: card_ goes first, while the peer whose port it was
  // given still exists. Swapping the two lines would end the peer under a live card.
  std::unique_ptr<PcscdPeer> peer_;
  std::unique_ptr<PivCard> card_;
};

// An answer below two bytes comes back whole, so b.end() - 2 is never formed on a vector too short
// for it.
Bytes tail(const Bytes& b) { return b.size() < 2 ? b : Bytes(b.end() - 2, b.end()); }

TEST_F(PivReaderTest, FixtureAnswersSelectAndGetDataAsScripted) {
  const std::string reader = wait_for_card();
  ASSERT_NE(reader.find("Talvenor Cofferon Test"), std::string::npos) << reader;

  // Default: SELECT accepted, the certificate object in 53, first part with 61 xx.
  auto r = exchange(reader, {kSelectPiv, kGetCert, {0x00, 0xC0, 0x00, 0x00, 0x00}});
  EXPECT_EQ(tail(r[0]), (Bytes{0x90, 0x00}));
  // 256 data bytes and the two status bytes. The third command, 00 C0, fetches the remaining 57
  // data bytes, which makes 313 in all.
  ASSERT_EQ(r[1].size(), 258u);
  EXPECT_EQ(r[1][0], 0x53);
  EXPECT_EQ(r[1][256], 0x61);
  EXPECT_EQ(tail(r[2]), (Bytes{0x90, 0x00}));
  // 53 82 xx xx, 70 82 xx xx, a 300-byte certificate, 71 01 00, FE 00.
  EXPECT_EQ(r[1].size() - 2 + r[2].size() - 2, 4u + 4u + 300u + 3u + 2u);

  const struct {
    Bytes raw;
  } answers[] = {{{0x53, 0x00, 0x90, 0x00}}, {{0x6A, 0x82}}, {{0x53, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x61, 0x20}},
                 {{0x53, 0x03, 1, 2, 3, 0x90, 0x00}}};
  // Each raw answer must arrive byte for byte, status word included, for the probe tests to rely
  // on the script.
  for (const auto& a : answers) {
    card_->script().set_raw_answer(talvenor::testing::kPivAuthCertTag, a.raw);
    r = exchange(reader, {kSelectPiv, kGetCert});
    EXPECT_EQ(r[1], a.raw);
  }

  card_->script().refuse_select(0x6A82);
  r = exchange(reader, {kSelectPiv});
  EXPECT_EQ(r[0], (Bytes{0x6A, 0x82}));
  // One GET DATA in the first exchange and four in the loop make five. The refused SELECT was sent
  // alone and adds none.
  EXPECT_GE(card_->script().count(0xCB), 5);
}

TEST_F(PivReaderTest, FixtureHolderKeepsOthersOut) {
  const std::string reader = wait_for_card();
  ASSERT_FALSE(reader.empty());
  ExclusiveCardHolder holder("Talvenor Cofferon");
  ASSERT_EQ(holder.status(), sc::SCARD_S_SUCCESS);
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  ASSERT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
  sc::CardHandle card = 0;
  std::uint32_t proto = 0;
  // The holder has the card for itself, so a shared connect is refused. The identical call after
  // release() succeeds, which shows that the holder alone was the cause.
  EXPECT_EQ(api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, card, proto), sc::SCARD_E_SHARING_VIOLATION);
  holder.release();
  EXPECT_EQ(api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, card, proto), sc::SCARD_S_SUCCESS);
  api.disconnect(card, sc::SCARD_LEAVE_CARD);
  api.release_context(ctx);
}

TEST_F(PivReaderTest, ProbeReadsTheCardThroughPcscd) {
  using cp_card_cache_heal::raw_certificate_present;
  ASSERT_FALSE(wait_for_card().empty());
  auto& script = card_->script();
  auto probe = [](double timeout) { return raw_certificate_present(timeout); };

  auto p = probe(4.0);
  EXPECT_EQ(p.first, true) << p.second;
  EXPECT_EQ(p.second.rfind("GET DATA 5FC105 61", 0), 0u) << p.second;

  // A definite verdict ends the probe at once, so 4.0 is only an upper limit. An undecided answer
  // is asked for again until the deadline, and 0.2 keeps those rows short.
  const struct {
    Bytes answer;
    std::optional<bool> verdict;
    std::string detail;
    double timeout;
  } cases[] = {
      {{0x6A, 0x82}, false, "GET DATA 5FC105 6A82, 0 bytes", 4.0},
      {{0x53, 0x00, 0x90, 0x00}, false, "GET DATA 5FC105 9000, 2 bytes", 4.0},
      {{0x53, 0x03, 1, 2, 3, 0x90, 0x00}, std::nullopt, "GET DATA 5FC105 9000, 5 bytes", 0.2},
      {{0x53, 0x02, 1, 2, 0x61, 0x40}, std::nullopt, "GET DATA 5FC105 6140, 4 bytes", 0.2},
  };
  for (const auto& c : cases) {
    script.set_raw_answer(talvenor::testing::kPivAuthCertTag, c.answer);
    p = probe(c.timeout);
    EXPECT_EQ(p.first, c.verdict) << p.second;
    EXPECT_EQ(p.second, c.detail);
  }

  script.refuse_select(0x6A82);
  EXPECT_EQ(probe(0.2), cp_card_cache_heal::Presence(std::nullopt, "SELECT PIV 6A82"));
  script.refuse_select(std::nullopt);

  {
    // The inner block ends the holder's life before the card is pulled; otherwise the last probe
    // could still meet a sharing violation.
    ExclusiveCardHolder holder("Talvenor Cofferon");
    ASSERT_EQ(holder.status(), sc::SCARD_S_SUCCESS);
    EXPECT_EQ(probe(0.2), cp_card_cache_heal::Presence(std::nullopt, "SCardConnect 0x8010000B"));
  }
  card_->pull();
  // Waits until the reader is listed but empty, so that the probe below does not race with the
  // removal.
  ASSERT_FALSE(wait_for_card(false).empty());
  p = probe(0.2);
  EXPECT_EQ(p.first, std::nullopt);
  EXPECT_EQ(p.second.rfind("SCardConnect 0x801000", 0), 0u) << p.second;  // no card or removed
}

TEST_F(PivReaderTest, HealEndToEnd) {
  using namespace cp_card_cache_heal;
  ASSERT_FALSE(wait_for_card().empty());
  core::FakeClock clock;
  int bumps = 0;
  // With nullptr for the probe the healer asks the real card, as the GET DATA detail below shows.
  // The first bump returns 1 + 40 = 41.
  CardCacheHealer healer([&]() -> std::optional<std::int64_t> { return ++bumps + 40; }, nullptr, clock);
  HealResult r = healer.heal();
  EXPECT_EQ(r.outcome, "healed") << r.detail;
  EXPECT_EQ(r.epoch, 41);
  // The fake clock has not moved since the heal, so the minimum interval refuses this call.
  EXPECT_EQ(healer.heal().outcome, "rate_limited");

  clock.advance(std::chrono::seconds(61));
  card_->script().set_raw_answer(talvenor::testing::kPivAuthCertTag, {0x6A, 0x82});
  r = healer.heal();
  EXPECT_EQ(r.outcome, "card_has_no_certificate");
  EXPECT_EQ(r.detail, "GET DATA 5FC105 6A82, 0 bytes");
  // Still one: neither the refused call nor the one that found no certificate reached the bump.
  EXPECT_EQ(bumps, 1);
}

// What a command prints (standard output and error together).
std::string run(const std::string& cmd) {
  // Standard error is joined to the output, so the text of a failing command shows up in the
  // assertion message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(PivReaderTest, OpenscSeesAPivCard) {
  if (::access("/usr/bin/opensc-tool", X_OK) != 0) GTEST_SKIP() << "opensc is not installed";
  ASSERT_FALSE(wait_for_card().empty());
  // opensc reaches this pcscd through PCSCLITE_CSOCK_NAME, inherited.
  const std::string name = run("/usr/bin/opensc-tool -r 0 -n");
  EXPECT_NE(name.find("Personal Identity Verification Card"), std::string::npos) << name;
  // Both commands go in one opensc-tool run, so the GET DATA follows the SELECT in the same
  // session.
  const std::string sent = run(
      "/usr/bin/opensc-tool -r 0 -s '00 A4 04 00 09 A0 00 00 03 08 00 00 10 00 00' -s '00 CB 3F FF 05 5C 03 5F C1 05 00'");
  // Both accepted; opensc fetches the rest of the chained object itself.
  const auto first = sent.find("Received (SW1=0x90, SW2=0x00)");
  ASSERT_NE(first, std::string::npos) << sent;
  // Searching from first + 1 finds a second success status, one for each command.
  EXPECT_NE(sent.find("Received (SW1=0x90, SW2=0x00)", first + 1), std::string::npos) << sent;
  // The lengths fit the scripted object: 0x135 is 309, the 313 bytes less the outer four-byte
  // header, and 0x12C is the 300-byte certificate, which begins with 30 82.
  EXPECT_NE(sent.find("53 82 01 35 70 82 01 2C 30 82"), std::string::npos) << sent;
}

}  // namespace
}  // namespace talvenor::logon
