// The reader monitor, the card monitor and the certificate worker against a
// real pcscd with the vpcd driver and virtual cards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "monitors/monitor_cards.h"
#include "monitors/monitor_certificates.h"
#include "platform/sessions_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::monitors::monitor_cards {
namespace {

namespace sc = platform::smartcard;
namespace cbor = core::cbor;
using namespace std::chrono_literals;
using talvenor::testing::PcscdPeer;
using talvenor::testing::VirtualCard;

const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

std::vector<std::uint8_t> info_answer() {
  cbor::Map m;
  m.emplace_back(1, cbor::Value::bytes("SER1"));
  m.emplace_back(2, cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, cbor::Value::bytes("B3"));
  m.emplace_back(5, 1);
  const std::string wire = cbor::encode(cbor::Value(std::move(m)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// Keeps the added and removed readers of every report.
class Recorder : public card_monitor::CardObserver {
 public:
  void update(card_monitor::CardMonitor*, const card_monitor::Actions& actions) override {
    std::lock_guard lock(mu_);
    std::string r;
    for (const auto& c : actions.at(0)) r += "+" + c->reader;
    for (const auto& c : actions.at(1)) r += "-" + c->reader;
    reports_.push_back(r);
    cv_.notify_all();
  }
  std::string report(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
    return reports_.size() >= n ? reports_[n - 1] : "<none>";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

class ReaderMonitorPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    peer_ = std::make_unique<PcscdPeer>();
    peer_->start();
    platform::set_std_stream(platform::StdStreamName::Stdout, out_);
  }
  void TearDown() override {
    platform::set_std_stream(platform::StdStreamName::Stdout, old_out_);
    card_.reset();
    lib_.reset_context();
    peer_.reset();
  }
  std::unique_ptr<PcscdPeer> peer_;
  std::unique_ptr<VirtualCard> card_;
  std::shared_ptr<platform::TextStream> old_out_ = platform::std_stream(platform::StdStreamName::Stdout);
  std::shared_ptr<platform::MemoryTextStream> out_ = std::make_shared<platform::MemoryTextStream>();
  core::logging::ScopedCapture cap_{LOGGER_NAME};
  pcsc_cards::Library lib_{sc::system_smartcard()};
};

TEST_F(ReaderMonitorPeer, FirstCycleAndACardPulledAndInsertedAgain) {
  card_ = std::make_unique<VirtualCard>(peer_->vpcd_port(), [](std::span<const std::uint8_t>) { return info_answer(); },
                                        kPivAtr);
  ASSERT_TRUE(card_->insert());
  const std::string a = talvenor::testing::wait_for_card_reader();
  ASSERT_FALSE(a.empty());
  const std::string b = peer_->reader_name() + " 00 01";

  ReaderInfoMap info;
  platform::sessions::FakeSessionApi sessions;
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  card_monitor::CardMonitor cards(lib_);
  std::vector<std::pair<std::vector<std::string>, ChangeSummary>> calls;
  ReaderMonitorEnvironment env;
  env.library = &lib_;
  env.card_monitor = &cards;
  env.info = &info;
  env.sessions = &sessions;
  env.sleeper = &sleeper;
  env.ctap_list = [](bool) { return std::vector<devices::CtapVendorInfo>{}; };
  ReaderMonitor monitor(
      [&](const ReadersMap& r, const ChangeSummary& s) {
        std::vector<std::string> names;
        for (const auto& [n, e] : r) names.push_back(n + (e->cofferon_info ? "+" : ""));
        calls.emplace_back(names, s);
      },
      nullptr, env);
  monitor.update();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, (std::vector<std::string>{a + "+", b}));
  EXPECT_EQ(calls[0].second.added_readers, (std::vector<std::string>{a, b}));
  ASSERT_NE(info.find(a), nullptr);
  EXPECT_EQ((*info.find(a))["device_id"], "SER1");
  EXPECT_EQ((*info.find(a))["pin_set"], true);
  EXPECT_TRUE(cap_.contains("run_apdu No card present"));
  EXPECT_NE(out_->contents().find("Reader name NOT IN '" + b + "'"), std::string::npos);

  // The card monitor's reports as the card goes and comes back, and the
  // observer's entry with them.
  cards.add_observer(&monitor.card_observer());
  Recorder rec;
  cards.add_observer(&rec);
  EXPECT_EQ(rec.report(1), "+" + a);
  card_->pull();
  EXPECT_EQ(rec.report(2), "-" + a);
  for (int i = 0; i < 100 && info.find(a); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(info.find(a), nullptr);
  ASSERT_TRUE(card_->insert());
  EXPECT_EQ(rec.report(3), "+" + a);
  for (int i = 0; i < 100 && !info.find(a); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(info.find(a), nullptr);
  EXPECT_EQ((*info.find(a))["device_id"], "SER1");
  cards.delete_observer(&rec);
  cards.delete_observer(&monitor.card_observer());
  EXPECT_FALSE(cards.running());
}

TEST_F(ReaderMonitorPeer, AnotherAtrIsRejectedOnce) {
  card_ = std::make_unique<VirtualCard>(peer_->vpcd_port(), nullptr, std::vector<std::uint8_t>{0x3B, 0x02, 0x14, 0x50});
  ASSERT_TRUE(card_->insert());
  ASSERT_FALSE(talvenor::testing::wait_for_card_reader().empty());
  ReaderInfoMap info;
  platform::sessions::FakeSessionApi sessions;
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  card_monitor::CardMonitor cards(lib_);
  int calls = 0;
  ReaderMonitorEnvironment env;
  env.library = &lib_;
  env.card_monitor = &cards;
  env.info = &info;
  env.sessions = &sessions;
  env.sleeper = &sleeper;
  env.ctap_list = [](bool) { return std::vector<devices::CtapVendorInfo>{}; };
  ReaderMonitor monitor([&](const ReadersMap&, const ChangeSummary&) { ++calls; }, nullptr, env);
  monitor.update();
  monitor.update();
  EXPECT_EQ(calls, 1);
  const std::string out = out_->contents();
  EXPECT_EQ(out.find("Rejected ATR: "), out.rfind("Rejected ATR: "));
  EXPECT_NE(out.find("Rejected ATR: "), std::string::npos);
  EXPECT_TRUE(info.names().empty());
}

TEST(CertificateWorkerPeer, ListsThePivCardsCertificatesThroughTheWorker) {
  if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
#ifndef CARD_CERTS_BINARY
  GTEST_SKIP() << "no worker program";
#else
  auto peer = talvenor::testing::start_piv_reader();
  talvenor::testing::PivCard card(peer->vpcd_port());
  const auto c1 = talvenor::testing::fake_certificate(300);
  const auto c2 = talvenor::testing::fake_certificate(900);
  card.script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid());
  card.script().set_object(0x5FC105, talvenor::testing::piv_certificate_object(c1));
  card.script().set_object(0x5FC10A, talvenor::testing::piv_certificate_object(c2));
  card.script().set_object(0x5FC10B, talvenor::testing::piv_certificate_object(c2, 0x01));  // compressed
  ASSERT_TRUE(card.insert());
  const std::string reader = talvenor::testing::wait_for_card_reader();
  ASSERT_FALSE(reader.empty());
  const monitor_certificates::CertificateList got =
      monitor_certificates::list_certificates_for_reader(reader, {CARD_CERTS_BINARY});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{std::string(c1.begin(), c1.end()), std::string(c2.begin(), c2.end())}));
  EXPECT_FALSE(monitor_certificates::list_certificates_for_reader("No Such Reader", {CARD_CERTS_BINARY}).has_value());
#endif
}

}  // namespace
}  // namespace talvenor::monitors::monitor_cards
