// The PIV probe and the reader listing against a real pcscd with the vpcd
// driver and a virtual card.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "monitors/monitor_unified.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"

namespace talvenor::monitors::monitor_unified {
namespace {

namespace sc = platform::smartcard;
namespace cbor = core::cbor;
using talvenor::testing::PcscdPeer;
using talvenor::testing::VirtualCard;

const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

std::vector<std::uint8_t> info_answer(const std::string& serial, bool text_serial = false, bool with_numbers = true) {
  cbor::Map m;
  m.emplace_back(1, text_serial ? cbor::Value(serial) : cbor::Value::bytes(serial));
  m.emplace_back(2, cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, cbor::Value::bytes("B3"));
  if (with_numbers) {
    m.emplace_back(4, 3);
    m.emplace_back(5, 1);
    m.emplace_back(8, 80);
  }
  const std::string wire = cbor::encode(cbor::Value(std::move(m)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

class PivPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    peer_ = std::make_unique<PcscdPeer>();
    peer_->start();
    env_.clock = &clock_;
    env_.console = {false, false};
    env_.pcsc = &lib_;
    env_.ctap_list = [] { return std::vector<devices::CtapVendorInfo>{}; };
    monitor_ = std::make_unique<UnifiedDeviceMonitor>(nullptr, 10.0, true, nullptr, env_);
  }
  void TearDown() override {
    card_.reset();
    monitor_.reset();
    lib_.reset_context();
    peer_.reset();
  }
  // Inserts a card with `atr` answering `answer()`; returns its reader.
  std::string Insert(std::vector<std::uint8_t> atr) {
    card_ = std::make_unique<VirtualCard>(
        peer_->vpcd_port(),
        [this](std::span<const std::uint8_t> cmd) {
          std::lock_guard lk(mu_);
          apdus_.emplace_back(cmd.begin(), cmd.end());
          return answer_;
        },
        std::move(atr));
    EXPECT_TRUE(card_->insert());
    return talvenor::testing::wait_for_card_reader();
  }
  void SetAnswer(std::vector<std::uint8_t> a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
    apdus_.clear();
  }
  std::size_t Apdus() {
    std::lock_guard lk(mu_);
    return apdus_.size();
  }
  bool HasLine(const std::string& text) {
    for (const auto& l : cap_.messages()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<PcscdPeer> peer_;
  std::unique_ptr<VirtualCard> card_;
  core::FakeClock clock_;
  core::logging::ScopedCapture cap_{LOGGER_NAME};
  pcsc_cards::Library lib_{sc::system_smartcard()};
  MonitorEnvironment env_;
  std::unique_ptr<UnifiedDeviceMonitor> monitor_;
  std::mutex mu_;
  std::vector<std::uint8_t> answer_;
  std::vector<std::vector<std::uint8_t>> apdus_;
};

TEST_F(PivPeerTest, ProbeCases) {
  const std::string reader = Insert(kPivAtr);
  ASSERT_FALSE(reader.empty());
  const std::string empty_slot = peer_->reader_name() + " 00 01";
  struct Case {
    const char* name;
    std::string reader;
    std::vector<std::uint8_t> answer;
    bool want;
    std::string line;
  };
  const Case cases[] = {
      {"status word alone", reader, {0x6D, 0x00}, false, "ERROR: Failed to decode CBOR response from reader "},
      {"serial as text", reader, info_answer("S1", true), false, "ERROR: Failed to parse PIV device data from reader "},
      {"another serial", reader, info_answer("S2"), false,
       "ERROR: PIV device ID mismatch on reader " + reader + ": expected S1, got S2"},
      {"empty slot", empty_slot, {}, false, "No card in reader: " + empty_slot},
      {"keys 4-9 absent", reader, info_answer("S1", false, false), true, "SUCCESS: Successfully processed PIV device S1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    monitor_->connected_devices = DeviceTable{};
    SetAnswer(c.answer);
    cap_.clear();
    EXPECT_EQ(monitor_->_try_piv_reader(c.reader, "S1", "ui", "ud", "USB001"), c.want);
    EXPECT_TRUE(HasLine(c.line)) << c.line;
    EXPECT_EQ(monitor_->connected_devices.size(), c.want ? 1u : 0u);
  }
  const Json e = monitor_->connected_devices.find("S1")->render();
  EXPECT_EQ(e["reader_name"], reader);
  EXPECT_EQ(e["pin_set"], false);
  EXPECT_TRUE(e["battery_level"].is_null());
}

TEST_F(PivPeerTest, ArrivingSerialMergesIntoACtapEntry) {
  const std::string reader = Insert(kPivAtr);
  ASSERT_FALSE(reader.empty());
  SetAnswer(info_answer("S1"));
  Json ctap = Json{{"device_id", "S1"}, {"fw_version", "9"}, {"crash_available", true},
                   {"usb_instance_path", "/dev/hidraw7"}};
  monitor_->_process_ctap_device("S1", ctap, "ui", "ud", "USB001");
  EXPECT_TRUE(monitor_->_try_piv_reader(reader, "S1", "x", "x", "USB001"));
  const Json e = monitor_->connected_devices.find("S1")->render();
  EXPECT_EQ(e["reader_name"], reader);
  EXPECT_EQ(e["fw_version"], "2.1.0");
  EXPECT_EQ(e["crash_available"], true);
  EXPECT_EQ(e["usb_instance_path"], "ui");
  EXPECT_EQ(e["ctap_device_path"], "/dev/hidraw7");
  EXPECT_EQ(Apdus(), 1u);
}

TEST_F(PivPeerTest, AnotherAtrGetsNoApdu) {
  const std::string reader = Insert({0x3B, 0x02, 0x14, 0x50});
  ASSERT_FALSE(reader.empty());
  SetAnswer(info_answer("S1"));
  EXPECT_FALSE(monitor_->_try_piv_reader(reader, "S1", "", "", "USB001"));
  EXPECT_TRUE(HasLine("ATR 3B021450 does not match Talvenor PIV ATR"));
  EXPECT_EQ(Apdus(), 0u);
}

TEST_F(PivPeerTest, ProbeLeavesAnotherSharedClientsSessionIntact) {
  const std::string reader = Insert(kPivAtr);
  ASSERT_FALSE(reader.empty());
  SetAnswer(info_answer("S1"));
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  ASSERT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), sc::SCARD_S_SUCCESS);
  sc::CardHandle other = 0;
  std::uint32_t proto = 0;
  ASSERT_EQ(api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, other, proto), sc::SCARD_S_SUCCESS);
  const sc::Protocol p = proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1;

  EXPECT_TRUE(monitor_->_try_piv_reader(reader, "S1", "", "", "USB001"));

  const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  std::vector<std::uint8_t> resp;
  EXPECT_EQ(api.transmit(other, p, select, resp), sc::SCARD_S_SUCCESS);  // no SCARD_W_RESET_CARD
  api.disconnect(other, sc::SCARD_LEAVE_CARD);
  api.release_context(ctx);
}

TEST_F(PivPeerTest, ListingAfterAServiceRestart) {
  const std::vector<pcsc_cards::Reader> before = get_smartcard_readers(module_logger(), lib_);
  ASSERT_FALSE(before.empty());
  const auto stale = lib_.context();
  // A context of the test's own, made as early, shows how the service's
  // restart reads to a context of that age.
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context probe = 0;
  ASSERT_EQ(api.establish_context(sc::SCARD_SCOPE_SYSTEM, probe), sc::SCARD_S_SUCCESS);
  peer_->stop();
  peer_->start();
  std::vector<std::string> ignored;
  const sc::Status seen = api.list_readers(probe, ignored);
  api.release_context(probe);
  ASSERT_NE(seen, sc::SCARD_S_SUCCESS) << "the restart went unnoticed";
  const bool renewed_by_library = seen == sc::SCARD_E_SERVICE_STOPPED || seen == sc::SCARD_E_NO_SERVICE;
  cap_.clear();
  std::vector<pcsc_cards::Reader> readers;
  ASSERT_NO_THROW(readers = get_smartcard_readers(module_logger(), lib_));
  EXPECT_EQ(readers, before);
  EXPECT_NE(lib_.context(), stale);  // a new context either way
  // The library renews a context the service lost without a word; any other
  // refusal is the stale context the monitor resets, with its one line.
  const std::vector<std::string> expected =
      renewed_by_library ? std::vector<std::string>{}
                         : std::vector<std::string>{"PCSC context appears stale, resetting context and retrying..."};
  EXPECT_EQ(cap_.messages(), expected) << "status 0x" << std::hex << seen;
}

TEST_F(PivPeerTest, AbsentServiceFailsAtOnceWithoutTheLine) {
  peer_->stop();
  pcsc_cards::Library fresh(sc::system_smartcard());
  cap_.clear();
  EXPECT_THROW(get_smartcard_readers(module_logger(), fresh), pcsc_cards::PcscError);
  EXPECT_EQ(cap_.messages().size(), 0u);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_unified
