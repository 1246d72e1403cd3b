// The hot-plug monitor on the machine's real sd-device monitor: a synthetic "add"
// of the first root hub gives an arrival scan. Runs only where udevd runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "core/cbor.h"
#include "devices/manager/device_manager.h"
#include "platform/processes_fake.h"
#include "platform/smartcard.h"
#include "tests/fixtures/pcsc_peer.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;

class Counting final : public Enumeration {
 public:
  std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override {
    std::lock_guard l(mu);
    ++count;
    cv.notify_all();
    return {};
  }
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice&) override {}
  bool wait_count(int n, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

TEST(DeviceManagerItest, RootHubAddTriggersAnArrivalScan) {
  if (!std::filesystem::exists(std::string(UDEV_CONTROL_PATH))) GTEST_SKIP() << "udevd is not running";
  if (::geteuid() != 0) GTEST_SKIP() << "udevadm trigger needs root";
  if (!std::filesystem::exists("/sys/bus/usb/devices/usb1")) GTEST_SKIP() << "no root hub usb1";
  EventBus bus;
  auto en = std::make_shared<Counting>();
  DeviceManager m(bus, {.enumeration = en, .forget = [](const std::string&) {}, .processes = std::make_shared<platform::FakeProcesses>()});
  m.start();
  ASSERT_TRUE(en->wait_count(1, 10s));  // the scan at setup
  ASSERT_TRUE(m.wm_available());
  // One root hub only, so no other device's rules run again.
  ASSERT_EQ(std::system("udevadm trigger --action=add --subsystem-match=usb --sysname-match=usb1"), 0);
  EXPECT_TRUE(en->wait_count(2, 10s));
  m.stop();
}

// The reader correlation against a real pcscd with vpcd: the maker's card answers
// the information APDU; another client holding the card in shared mode sees no reset
// after the query; a restarted pcscd is met through the reset path.
TEST(DeviceManagerPcscItest, ReaderSerialLeavesTheCardAndSurvivesAPcscdRestart) {
  namespace sc = platform::smartcard;
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd with vpcd not available";
  testing::PcscdPeer peer("Talvenor Cofferon Test");
  peer.start();
  const std::vector<std::uint8_t> atr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                         0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};
  auto apdu = [](std::span<const std::uint8_t> cmd) {
    if (cmd.size() >= 2 && cmd[0] == 0xAC && cmd[1] == 0xC9) {
      const std::string body = core::cbor::encode(core::cbor::Value(core::cbor::Map{
          {core::cbor::Value(1), core::cbor::Value::bytes("S7  ")}}));
      std::vector<std::uint8_t> out(body.begin(), body.end());
      out.push_back(0x90);
      out.push_back(0x00);
      return out;
    }
    return std::vector<std::uint8_t>{0x90, 0x00};
  };
  auto card = std::make_unique<testing::VirtualCard>(peer.vpcd_port(), apdu, atr);
  ASSERT_TRUE(card->insert());
  const std::string reader = peer.reader_name() + " 00 00";

  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context other = 0;
  ASSERT_EQ(api.establish_context(0, other), sc::SCARD_S_SUCCESS);
  sc::CardHandle held = 0;
  std::uint32_t proto = 0;
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = api.connect(other, reader, sc::SCARD_SHARE_SHARED, 3, held, proto) == sc::SCARD_S_SUCCESS;
    if (!connected) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(connected);

  DeviceEnumeration en;
  DeviceMap devices;
  devices.put("S7:BADGE", std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "S7", .device_type = DeviceType::BADGE}));
  en._correlate_pcsc_readers(devices);
  EXPECT_EQ(devices.get("S7:BADGE")->reader_name, reader);
  ASSERT_EQ(en._reader_serial_cache().size(), 1u);
  EXPECT_EQ(en._reader_serial_cache()[0].second, "S7");

  // The card was not reset under the other client.
  std::vector<std::uint8_t> response;
  const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
  EXPECT_EQ(api.transmit(held, proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1, select, response), sc::SCARD_S_SUCCESS);
  api.disconnect(held, sc::SCARD_LEAVE_CARD);
  api.release_context(other);

  // pcscd goes and comes back: the held listing context is renewed.
  card.reset();
  peer.stop();
  peer.start();
  card = std::make_unique<testing::VirtualCard>(peer.vpcd_port(), apdu, atr);
  ASSERT_TRUE(card->insert());
  DeviceMap again;
  again.put("S7:BADGE", std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "S7", .device_type = DeviceType::BADGE}));
  bool named = false;
  for (int i = 0; i < 100 && !named; ++i) {
    en._correlate_pcsc_readers(again);
    named = again.get("S7:BADGE")->reader_name == reader;
    if (!named) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace talvenor::devices
