/*
 * Checks how a raw card answer becomes a verdict, how the healer turns a verdict into an outcome,
 * and how the probe gets its answer through a reader. A verdict has three values: true, false, or
 * empty for undecided. The healer tests replace the probe and the bump with counting lambdas,
 * while the probe tests run raw_certificate_present over a fake reader layer whose card answers
 * from a PivCardScript. Time comes from a fake clock, moved by the test or by the fake sleeper, so
 * intervals and numbers of attempts can be checked exactly.
 */
#include "logon/cp_card_cache_heal.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::logon::cp_card_cache_heal {
namespace {

namespace sc = platform::smartcard;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ScopedCapture listens under this name. The tests that expect an empty capture prove something
// only while it is the name the healer logs to.
constexpr const char* kLogger = "talvenor_durer.cp_card_cache_heal";

// ---- classify_cert_answer -------------------------------------------------------

Bytes body_of(std::size_t n, std::uint8_t first) {
  // The filler 0x11 also lands in the length position, where it rarely fits n. A nine-byte body
  // still counts as a certificate below, so the verdict goes by the number of bytes received and
  // not by the encoded length.
  Bytes b(n, 0x11);
  // An empty body has no first byte to set.
  if (n) b[0] = first;
  return b;
}

// The body is taken by value, so the status bytes are added to a copy and the caller's bytes stay
// as they were.
Bytes with_sw(Bytes b, std::uint8_t sw1, std::uint8_t sw2) {
  b.push_back(sw1);
  b.push_back(sw2);
  return b;
}

// The rows sit on the edges of the rule. 6A82 means no certificate whatever the body; with 9000 a
// body of four bytes is still "none", five to eight are undecided, and nine are a certificate if
// the first is 0x53. With 61xx nine bytes are enough too, but a short body is undecided and never
// "none", since more data is to follow.
TEST(ClassifyCertAnswerTest, VerdictByStatusAndBody) {
  const struct {
    Bytes resp;
    std::optional<bool> want;
  } cases[] = {
      {{}, std::nullopt},
      {{0x90}, std::nullopt},
      {{0x6A, 0x82}, false},
      {with_sw(body_of(20, 0x53), 0x6A, 0x82), false},
      {{0x53, 0x00, 0x90, 0x00}, false},
      {{0x90, 0x00}, false},
      {with_sw(body_of(4, 0x53), 0x90, 0x00), false},
      {with_sw(body_of(5, 0x53), 0x90, 0x00), std::nullopt},
      {with_sw(body_of(8, 0x53), 0x90, 0x00), std::nullopt},
      {with_sw(body_of(9, 0x53), 0x90, 0x00), true},
      {with_sw(body_of(9, 0x70), 0x90, 0x00), std::nullopt},
      {with_sw(body_of(9, 0x53), 0x61, 0x20), true},
      {with_sw(body_of(256, 0x53), 0x61, 0x00), true},
      {with_sw(body_of(8, 0x53), 0x61, 0x20), std::nullopt},
      {{0x61, 0x10}, std::nullopt},
      {with_sw(body_of(9, 0x53), 0x62, 0x83), std::nullopt},
      {{0x6A, 0x80}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_cert_answer(c.resp), c.want) << c.resp.size();
  }
}

// ---- heal ---------------------------------------------------------------------------

struct Counting {
  int probes = 0;
  int bumps = 0;
};

// Builds healers around two counting lambdas. These capture the fixture, so a healer must not
// outlive its test, and `n` adds up over all healers made in one test.
class HealTest : public ::testing::Test {
 protected:
  CardCacheHealer healer(std::function<std::optional<std::int64_t>()> bump, Presence presence = {true, "GET DATA 5FC105 9000, 300 bytes"},
                         int max_per_day = MAX_PER_DAY) {
    return CardCacheHealer(
        [this, bump] {
          // Counted before the call, so a bump that throws is counted as well.
          ++n.bumps;
          return bump();
        },
        [this, presence] {
          ++n.probes;
          return presence;
        },
        clock, MIN_INTERVAL_SEC, max_per_day);
  }
  core::FakeClock clock;
  Counting n;
};

TEST_F(HealTest, HealsWhenTheCardHasItsCertificate) {
  core::logging::ScopedCapture cap(kLogger);
  auto h = healer([] { return 7; });
  const HealResult r = h.heal();
  EXPECT_EQ(r.outcome, "healed");
  EXPECT_EQ(r.epoch, 7);
  EXPECT_EQ(r.detail, "GET DATA 5FC105 9000, 300 bytes");
  EXPECT_TRUE(r.refreshed());
  // One heal writes exactly one line, at warning level, with both the probe's detail and the new
  // epoch in it.
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            "card_heal: Windows' cache was wrong about the card (the card has its certificate: GET DATA 5FC105 9000, "
            "300 bytes) - card identity epoch is now 7");
  EXPECT_EQ(cap.records()[0].level, core::logging::WARNING);
}

TEST_F(HealTest, MinimumIntervalThenDailyCap) {
  auto h = healer([] { return 1; });
  EXPECT_EQ(h.heal().outcome, "healed");
  // One second short of the 60 s interval. The refusal comes before the probe and the bump, so
  // both counters stay at 1.
  clock.advance(59s);
  HealResult r = h.heal();
  EXPECT_EQ(r.outcome, "rate_limited");
  EXPECT_EQ(r.detail, "healed 59 s ago");
  EXPECT_FALSE(r.refreshed());
  EXPECT_EQ(n.probes, 1);
  EXPECT_EQ(n.bumps, 1);
  // Now exactly 60 s have passed and the heal is allowed: only a gap shorter than the interval is
  // refused.
  clock.advance(1s);
  EXPECT_EQ(h.heal().outcome, "healed");
  // Six more heals after the two above make eight, the daily cap. Steps of 61 s keep the interval
  // rule out of the way.
  for (int i = 0; i < 6; ++i) {
    clock.advance(61s);
    EXPECT_EQ(h.heal().outcome, "healed");
  }
  // The interval has passed again, so the refusal can only come from the cap. This is 60 + 6 * 61
  // + 61 = 487 s after t0; the long advance below adds the other 85913 s to reach exactly one day.
  clock.advance(61s);
  r = h.heal();
  EXPECT_EQ(r.outcome, "rate_limited");
  EXPECT_EQ(r.detail, "8 heals in 24 h");
  EXPECT_EQ(n.probes, 8);
  // The first heal was at t0; once it is more than a day old one more is allowed.
  clock.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(86400.0 - 60 - 6 * 61 - 61)));
  EXPECT_EQ(h.heal().outcome, "rate_limited");  // exactly a day old: still counted
  // One millisecond past the day the first heal drops out of the count, leaving seven.
  clock.advance(1ms);
  EXPECT_EQ(h.heal().outcome, "healed");
}

// An empty history already meets a cap of 0, so the first call is refused and the card is never
// asked.
TEST_F(HealTest, ZeroPerDayRefusesBeforeProbing) {
  auto h = healer([] { return 1; }, {true, "x"}, 0);
  const HealResult r = h.heal();
  EXPECT_EQ(r.outcome, "rate_limited");
  EXPECT_EQ(r.detail, "0 heals in 24 h");
  EXPECT_EQ(n.probes, 0);
}

TEST_F(HealTest, OutcomesThatDoNotCount) {
  const struct {
    Presence presence;
    std::function<std::optional<std::int64_t>()> bump;
    std::string outcome;
    std::string detail;
  } cases[] = {
      {{false, "GET DATA 5FC105 6A82, 0 bytes"}, [] { return 1; }, "card_has_no_certificate", "GET DATA 5FC105 6A82, 0 bytes"},
      {{std::nullopt, "card busy"}, [] { return 1; }, "card_unreadable", "card busy"},
      {{true, "seen"}, [] { return std::nullopt; }, "bridge_unsupported", "seen"},
      {{true, "seen"}, []() -> std::optional<std::int64_t> { throw std::runtime_error("bridge busy"); }, "bridge_failed",
       "bridge busy"},
  };
  // Each row gets a new healer and a new log capture, but `n` runs on through the rows, which is
  // why the probe count is compared with a value taken just before.
  for (const auto& c : cases) {
    core::logging::ScopedCapture cap(kLogger);
    auto h = healer(c.bump, c.presence);
    HealResult r = h.heal();
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_FALSE(r.epoch);
    EXPECT_FALSE(r.refreshed());
    // Nothing was counted: the next call probes again at once.
    const int before = n.probes;
    EXPECT_EQ(h.heal().outcome, c.outcome);
    // A counted heal would have made the second call rate_limited without a probe, because the
    // clock has not moved.
    EXPECT_EQ(n.probes, before + 1);
    if (c.outcome == "bridge_failed") {
      ASSERT_FALSE(cap.records().empty());
      EXPECT_EQ(cap.records()[0].message, "card_heal: bumping the card identity failed");
      EXPECT_NE(cap.records()[0].exc_text.find("bridge busy"), std::string::npos);
    } else {
      // A card without a certificate, a card that cannot be read and a bridge without support are
      // ordinary outcomes and write no log line. Only the bump that throws does.
      EXPECT_TRUE(cap.records().empty());
    }
  }
}

// Zero is a valid epoch. The healer must test whether the optional holds a value, not whether the
// number is nonzero, or this would read as bridge_unsupported.
TEST_F(HealTest, EpochZeroIsAHeal) {
  auto h = healer([] { return 0; });
  const HealResult r = h.heal();
  EXPECT_EQ(r.outcome, "healed");
  EXPECT_EQ(r.epoch, 0);
}

TEST_F(HealTest, ThrowingProbeIsUnreadable) {
  core::logging::ScopedCapture cap(kLogger);
  // Built directly, because the fixture's helper takes a fixed Presence and cannot throw from the
  // probe.
  CardCacheHealer h([] { return 1; }, []() -> Presence { throw std::runtime_error("reader exploded"); }, clock);
  const HealResult r = h.heal();
  EXPECT_EQ(r.outcome, "card_unreadable");
  // The exception does not leave heal(); its text becomes the detail.
  EXPECT_EQ(r.detail, "reader exploded");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "card_heal: raw certificate check failed");
  EXPECT_EQ(cap.records()[0].level, core::logging::WARNING);
}

TEST_F(HealTest, HistoryStampIsTakenAfterTheBump) {
  // A bump that takes 30 s: the next heal is refused until 60 s after the bump.
  auto h = healer([this] {
    // The bump itself moves the clock, standing for a slow bridge.
    clock.advance(30s);
    return 3;
  });
  EXPECT_EQ(h.heal().outcome, "healed");
  clock.advance(45s);
  // 45 s after the bump is 75 s after the call began. A stamp taken before the bump would already
  // let this heal through.
  EXPECT_EQ(h.heal().detail, "healed 45 s ago");
}

// ---- raw_certificate_present over the fake smart-card layer --------------------------

class ProbeTest : public ::testing::Test {
 protected:
  // The unrelated reader is added first, so a probe that simply took the first reader would find
  // no card. The responder shares ownership of `script`, so answers set later in a test reach the
  // card already inserted.
  void SetUp() override {
    api.add_reader("Other Reader");
    api.add_reader("Talvenor Cofferon Test 00 00");
    api.insert_card("Talvenor Cofferon Test 00 00", {0x3B, 0x00},
                    [s = script](std::span<const std::uint8_t> c) { return s->answer(c); });
  }
  // The sleeper advances the same clock the probe reads, so a timeout of four seconds passes
  // without real waiting.
  Presence probe(double timeout = 4.0) { return raw_certificate_present(timeout, api, clock, sleeper); }
  void expect_released() {
    // Handles, transactions and contexts must be back at zero on the failure paths too, which is
    // why most tests end with this check.
    EXPECT_EQ(api.open_contexts(), 0);
    EXPECT_EQ(api.open_cards(), 0);
    EXPECT_EQ(api.open_transactions(), 0);
  }

  sc::FakeSmartCard api;
  core::FakeClock clock;
  // Holds on to `clock`, so it must be declared after it.
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<testing::PivCardScript> script = std::make_shared<testing::PivCardScript>();
};

TEST_F(ProbeTest, CertificatePresentOnTheFirstMakerReader) {
  const Presence p = probe();
  EXPECT_EQ(p.first, true);
  EXPECT_EQ(p.second, "GET DATA 5FC105 6139, 256 bytes");  // first part of a chained 313-byte answer
  const auto got = script->received();
  // Only SELECT and GET DATA are sent. The 61 39 status offers 57 more bytes, but the first part
  // already gives the verdict and the probe does not fetch the rest.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Bytes(std::begin(SELECT_PIV), std::end(SELECT_PIV)));
  EXPECT_EQ(got[1], Bytes(std::begin(GET_CERT_9A), std::end(GET_CERT_9A)));
  EXPECT_TRUE(sleeper.sleeps().empty());
  expect_released();
  // The active protocol (T1 from the fake) is the one passed to the transmits.
  for (auto proto : api.transmit_protocols()) EXPECT_EQ(proto, sc::Protocol::T1);
}

TEST_F(ProbeTest, DefiniteAnswersEndAtOnce) {
  // The last row has 7 + 2 = 9 data bytes, the smallest body that counts as a certificate.
  const struct {
    Bytes answer;
    std::optional<bool> verdict;
    std::string detail;
  } cases[] = {
      {{0x6A, 0x82}, false, "GET DATA 5FC105 6A82, 0 bytes"},
      {{0x53, 0x00, 0x90, 0x00}, false, "GET DATA 5FC105 9000, 2 bytes"},
      {{0x53, 0x07, 1, 2, 3, 4, 5, 6, 7, 0x90, 0x00}, true, "GET DATA 5FC105 9000, 9 bytes"},
  };
  for (const auto& c : cases) {
    script->set_raw_answer(testing::kPivAuthCertTag, c.answer);
    const Presence p = probe();
    EXPECT_EQ(p.first, c.verdict);
    EXPECT_EQ(p.second, c.detail);
  }
  expect_released();
}

TEST_F(ProbeTest, UndecidedAnswersAreAskedAgainUntilTheDeadline) {
  // 5 data bytes: none; attempts 0.4 s apart until 4 s have passed.
  script->set_raw_answer(testing::kPivAuthCertTag, {0x53, 0x03, 1, 2, 3, 0x90, 0x00});
  const Presence p = probe();
  EXPECT_EQ(p.first, std::nullopt);
  EXPECT_EQ(p.second, "GET DATA 5FC105 9000, 5 bytes");
  // Attempts start at 0, 0.4 and so on up to 3.6 s, ten in all. The pause after the tenth brings
  // the clock to 4.0 s and ends the loop, so there are ten pauses as well.
  EXPECT_EQ(script->count(0xCB), 10);
  EXPECT_EQ(sleeper.sleeps().size(), 10u);
  expect_released();
}

TEST_F(ProbeTest, RefusedSelectNamesItsStatus) {
  script->refuse_select(0x6A82);
  const Presence p = probe(1.0);
  EXPECT_EQ(p.first, std::nullopt);
  EXPECT_EQ(p.second, "SELECT PIV 6A82");
  // No attempt goes on to GET DATA after a refused SELECT.
  EXPECT_EQ(script->count(0xCB), 0);
  expect_released();
}

TEST_F(ProbeTest, ConnectAndTransactionFailures) {
  // The three failures are set one at a time, each cleared before the next, so that every detail
  // text comes from the step under test.
  api.set_connect_failure(sc::SCARD_E_SHARING_VIOLATION);
  Presence p = probe(1.0);
  EXPECT_EQ(p, Presence(std::nullopt, "SCardConnect 0x8010000B"));
  // Connect failures pause 0.3 s: 4 attempts fit in 1.0 s (0, 0.3, 0.6, 0.9).
  EXPECT_EQ(api.connect_calls(), 4);
  api.set_connect_failure(std::nullopt);

  api.set_transaction_failure(sc::SCARD_E_SHARING_VIOLATION);
  p = probe(1.0);
  EXPECT_EQ(p, Presence(std::nullopt, "card busy"));
  // A card that gives no transaction is sent nothing, and the detail is a fixed text without a
  // status code.
  EXPECT_EQ(script->received().size(), 0u);
  api.set_transaction_failure(std::nullopt);

  api.set_transmit_failure(sc::SCARD_W_REMOVED_CARD);
  p = probe(1.0);
  EXPECT_EQ(p, Presence(std::nullopt, "SCardTransmit 0x80100069"));
  api.set_transmit_failure(std::nullopt);
  expect_released();
}

TEST_F(ProbeTest, NoCardNoReaderNoService) {
  // Each step takes away one more layer: card, maker's reader, last reader, service. The detail
  // must name the outermost layer that is missing.
  api.remove_card("Talvenor Cofferon Test 00 00");
  EXPECT_EQ(probe(0.5), Presence(std::nullopt, "SCardConnect 0x8010000C"));
  // With no time at all no connect status reaches the detail, so the general text is left.
  EXPECT_EQ(probe(0.0), Presence(std::nullopt, "card would not open"));
  api.remove_reader("Talvenor Cofferon Test 00 00");
  EXPECT_EQ(probe(), Presence(std::nullopt, "no Talvenor reader"));
  api.remove_reader("Other Reader");
  EXPECT_EQ(probe(), Presence(std::nullopt, "no reader"));
  api.set_service(false);
  EXPECT_EQ(probe(), Presence(std::nullopt, "no PC/SC context"));
  expect_released();
}

TEST_F(ProbeTest, FirstMakerReaderWhateverItsCaseOrPrefix) {
  sc::FakeSmartCard two;
  two.add_reader("ACME Reader");
  two.add_reader("Bench TALVENOR COFFERON 1");
  two.add_reader("Talvenor Cofferon 2");
  auto other = std::make_shared<testing::PivCardScript>();
  // The second matching reader's card would give false. The verdict true and its empty command log
  // show that the first match in list order is used alone.
  other->set_raw_answer(testing::kPivAuthCertTag, {0x6A, 0x82});
  two.insert_card("Bench TALVENOR COFFERON 1", {0x3B, 0x00},
                  [s = script](std::span<const std::uint8_t> c) { return s->answer(c); });
  two.insert_card("Talvenor Cofferon 2", {0x3B, 0x00},
                  [s = other](std::span<const std::uint8_t> c) { return s->answer(c); });
  const Presence p = raw_certificate_present(4.0, two, clock, sleeper);
  EXPECT_EQ(p.first, true);
  EXPECT_EQ(other->received().size(), 0u);
}

TEST_F(ProbeTest, ShortAndOversizedAnswersAreSafe) {
  // 0 to 300 bytes of anything: a verdict or none, never a read past the end.
  for (std::size_t n = 0; n <= 300; n += 7) {
    Bytes answer(n, 0x53);
    script->set_raw_answer(testing::kPivAuthCertTag, answer);
    const Presence p = probe(0.0 + (n % 2 ? 0.5 : 0.1));
    if (n >= 2) {
      EXPECT_NE(p.second.find("GET DATA 5FC105 5353"), std::string::npos) << n;
    }
  }
  // An answer without even a status word is reported by its length instead of a status.
  script->set_responder([](std::span<const std::uint8_t>) -> std::optional<Bytes> { return Bytes{}; });
  EXPECT_EQ(probe(0.1), Presence(std::nullopt, "SELECT PIV (0 bytes)"));
  expect_released();
}

// An answer longer than the receive buffer fails the transmit: cut at 1024
// bytes, its data would be read as the status word.
TEST_F(ProbeTest, AnswersLongerThanTheReceiveBufferFailTheTransmit) {
  // Builds an answer of n bytes that really ends in 9000, and for the too long ones plants two
  // chosen bytes at offsets 1022 and 1023, where a cut at the buffer's end would leave them as the
  // status word.
  const auto answer_of = [](std::size_t n, std::uint8_t at_cut1, std::uint8_t at_cut2) {
    Bytes b = with_sw(body_of(n - 2, 0x53), 0x90, 0x00);
    if (n > RECEIVE_MAX_BYTES) {
      b[RECEIVE_MAX_BYTES - 2] = at_cut1;
      b[RECEIVE_MAX_BYTES - 1] = at_cut2;
    }
    return b;
  };
  const std::string too_long = "SCardTransmit " + sc::status_text(SCARD_E_INSUFFICIENT_BUFFER);
  // The planted bytes make a cut visible: 6A 82 would turn the answer into "no certificate" and 90
  // 00 into "present". The first row fills the buffer exactly and must still be read, with 1024 -
  // 2 = 1022 data bytes.
  const struct {
    std::size_t size;
    std::uint8_t cut1, cut2;
    Presence want;
  } cases[] = {
      {RECEIVE_MAX_BYTES, 0, 0, {true, "GET DATA 5FC105 9000, 1022 bytes"}},
      {RECEIVE_MAX_BYTES + 1, 0x6A, 0x82, {std::nullopt, too_long}},  // "no certificate" at the cut
      {RECEIVE_MAX_BYTES + 2, 0x90, 0x00, {std::nullopt, too_long}},
      {4000, 0x6A, 0x82, {std::nullopt, too_long}},
  };
  for (const auto& c : cases) {
    const Bytes answer = answer_of(c.size, c.cut1, c.cut2);
    script->set_raw_answer(testing::kPivAuthCertTag, answer);
    EXPECT_EQ(probe(0.5), c.want) << c.size;
    // Probe and classifier can be compared only on answers that fit; the classifier has no size
    // limit of its own to report.
    if (c.size <= RECEIVE_MAX_BYTES) {
      EXPECT_EQ(classify_cert_answer(answer), c.want.first) << c.size;
    }
  }
  // Ties the text built from the constant to its number, so that a wrong constant cannot agree
  // with itself above.
  EXPECT_EQ(too_long, "SCardTransmit 0x80100008");
  // The same refusal on the SELECT.
  script->set_responder([](std::span<const std::uint8_t>) -> std::optional<Bytes> {
    return with_sw(Bytes(RECEIVE_MAX_BYTES, 0x00), 0x90, 0x00);
  });
  EXPECT_EQ(probe(0.1), Presence(std::nullopt, too_long));
  expect_released();
}

}  // namespace
}  // namespace talvenor::logon::cp_card_cache_heal
