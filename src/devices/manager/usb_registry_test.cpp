#include "devices/manager/usb_registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/hid_fake.h"
#include "platform/usb_device_events_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"

namespace talvenor::devices::usb {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;  // (event, key or serial)

TalvenorDevice maker(const std::string& serial, bool fido = true, std::optional<std::string> hid_path = "/dev/hidraw0") {
  TalvenorDevice d{0x1915, 0x520B, serial};
  d.connection_type = ConnectionType::DIRECT_USB;
  d.composite_device_id = "USB\\VID_1915&PID_520B\\" + serial;
  if (fido) {
    UsbInterface i{d.composite_device_id + "&MI_00", 0, InterfaceRole::FIDO_HID};
    i.hid_path = std::move(hid_path);
    d.interfaces.push_back(i);
    d.device_type = DeviceType::BADGE;
  }
  return d;
}

// The answer a device gives to the vendor info command.
std::string info_answer(std::optional<std::string> device_id, std::optional<std::string> fw,
                        std::optional<std::int64_t> hw_int) {
  core::cbor::Map map;
  if (device_id) map.emplace_back(1, *device_id);
  if (fw) map.emplace_back(2, *fw);
  map.emplace_back(3, std::string("HW-B"));
  if (hw_int) map.emplace_back(4, *hw_int);
  return std::string(1, '\0') + core::cbor::encode(core::cbor::Value(map));
}

struct Rig {
  std::mutex mu;
  std::vector<TalvenorDevice> present;
  int enumerations = 0;
  Events events;
  std::vector<DevicePtr> records;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  platform::hid::VirtualHidBus bus;
  std::shared_ptr<platform::FakeUsbDeviceEvents> usb = std::make_shared<platform::FakeUsbDeviceEvents>();
  std::condition_variable cv;

  RegistryOptions options(bool auto_query = false) {
    RegistryOptions o;
    o.auto_query = auto_query;
    o.on_device_added = [this](const std::string& e, const DevicePtr& d) { note(e, d); };
    o.on_device_removed = [this](const std::string& e, const DevicePtr& d) { note(e, d); };
    return o;
  }
  void note(const std::string& e, const DevicePtr& d) {
    events.emplace_back(e, d->serial.empty() ? d->device_id.value_or("?") : d->serial);
    records.push_back(d);
  }
  RegistryDeps deps() {
    RegistryDeps d;
    d.enumerate = [this] {
      std::lock_guard lock(mu);
      ++enumerations;
      cv.notify_all();
      return present;
    };
    d.open_events = [this](const std::string& devtype) { return platform::forwarding_source(usb, devtype); };
    d.hid = &bus;
    d.clock = &clock;
    d.sleeper = &sleeper;
    return d;
  }
  void set(std::vector<TalvenorDevice> devices) {
    std::lock_guard lock(mu);
    present = std::move(devices);
  }
  bool wait_enumerations(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return enumerations >= n; });
  }
  // A CTAP HID authenticator with the maker's ids answering `answer` to every CBOR command.
  std::unique_ptr<testing::CtaphidAuthenticator> key(const std::string& serial, std::string answer) {
    testing::CtaphidAuthenticator::Options o;
    o.vid = 0x1915;
    o.pid = 0x520B;
    o.serial_number = serial;
    auto k = std::make_unique<testing::CtaphidAuthenticator>(bus, o);
    k->set_script([answer](const testing::CtaphidRequest&) {
      return std::vector<testing::CtaphidAction>{testing::CtaphidAction::answer(answer)};
    });
    return k;
  }
};

std::vector<std::string> keys_of(const std::vector<DevicePtr>& v) {
  std::vector<std::string> out;
  for (const auto& d : v) out.push_back(d->serial.empty() ? "ble:" + d->device_id.value_or("") : d->serial);
  return out;
}

TEST(UsbRegistry, StartAnnouncesPresentDevicesThenRegisters) {
  Rig rig;
  rig.set({maker("A"), maker("B")});
  DeviceRegistry reg(rig.options(), rig.deps());
  core::logging::ScopedCapture cap(REGISTRY_LOGGER, core::logging::INFO);
  reg.start();
  EXPECT_EQ(rig.events, (Events{{"added", "A"}, {"added", "B"}}));
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Device added: " + maker("A").repr(),
                                                      "Device added: " + maker("B").repr()}));
  EXPECT_EQ(keys_of(reg.devices()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(reg.get_by_serial("A"), rig.records[0]);  // the registry's own object
  EXPECT_EQ(reg.get_by_serial("Z"), nullptr);
  reg.stop();
}

TEST(UsbRegistry, RefreshDiffsAgainstTheMap) {
  Rig rig;
  TalvenorDevice dup = maker("A", false);
  dup.composite_device_id = "second";
  rig.set({maker("A"), dup, maker("B", false)});
  DeviceRegistry reg({}, rig.deps());  // no callbacks at all
  core::logging::ScopedCapture cap(REGISTRY_LOGGER, core::logging::INFO);
  reg.refresh();
  // The duplicate replaced the first record without a second announcement.
  EXPECT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(reg.get_by_serial("A")->composite_device_id, "second");
  EXPECT_EQ(reg.badges().size(), 0u);  // both UNKNOWN: in neither list
  EXPECT_EQ(reg.devices().size(), 2u);

  DeviceRegistry reg2(rig.options(), rig.deps());
  rig.set({maker("A"), maker("B")});
  reg2.refresh();
  rig.events.clear();
  reg2.refresh();
  EXPECT_TRUE(rig.events.empty());  // seen again: nothing
  const DevicePtr stored_b = reg2.get_by_serial("B");  // the latest refresh's record
  rig.records.clear();
  rig.set({maker("A"), maker("C")});
  cap.clear();
  reg2.refresh();
  EXPECT_EQ(rig.events, (Events{{"removed", "B"}, {"added", "C"}}));
  EXPECT_EQ(rig.records[0], stored_b);
  EXPECT_EQ(cap.messages().front(), "Device removed: " + stored_b->repr());
  EXPECT_EQ(keys_of(reg2.devices()), (std::vector<std::string>{"A", "C"}));
}

TEST(UsbRegistry, QueryTellsBridgesFromBadges) {
  const struct {
    std::optional<std::int64_t> hw;
    DeviceType want;
  } cases[] = {{199, DeviceType::BRIDGE}, {200, DeviceType::BADGE}, {std::nullopt, DeviceType::BADGE}};
  for (const auto& c : cases) {
    Rig rig;
    auto key = rig.key("A1", info_answer("S7", "2.1", c.hw));
    rig.set({maker("A1")});
    DeviceRegistry reg(rig.options(true), rig.deps());
    reg.refresh();
    const auto a = reg.get_by_serial("A1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->device_type, c.want);
    if (c.want == DeviceType::BADGE) {
      EXPECT_EQ(a->fw_version, "2.1");
      EXPECT_EQ(a->hw_version, "HW-B");
      EXPECT_EQ(a->device_id, "S7");
      EXPECT_EQ(rig.events, (Events{{"added", "A1"}}));
    } else {
      EXPECT_EQ(a->fw_version, std::nullopt);
      EXPECT_EQ(a->hw_version, std::nullopt);
      EXPECT_EQ(a->badges_via_ble, (std::vector<std::string>{"ble:S7"}));
      // The badge behind the bridge is announced first, from inside the query.
      EXPECT_EQ(rig.events, (Events{{"added", "S7"}, {"added", "A1"}}));
      const auto badge = reg.get_by_serial("ble:S7");
      ASSERT_TRUE(badge);
      EXPECT_EQ(badge->device_type, DeviceType::BADGE_VIA_BRIDGE);
      EXPECT_EQ(badge->connection_type, ConnectionType::BLE_BRIDGE);
      EXPECT_EQ(badge->bridge_serial, "A1");
      EXPECT_EQ(badge->fw_version, "2.1");
      EXPECT_EQ(reg.get_by_device_id("S7"), badge);
      EXPECT_EQ(reg.badges(), (std::vector<DevicePtr>{badge}));
      EXPECT_EQ(reg.bridges(), (std::vector<DevicePtr>{a}));
    }
  }
}

TEST(UsbRegistry, BridgeEntriesStayWhileTheBridgeStays) {
  Rig rig;
  auto key = rig.key("BR", info_answer(std::nullopt, "1.0", 150));
  rig.set({maker("BR")});
  DeviceRegistry reg(rig.options(true), rig.deps());
  reg.refresh();
  const auto badge = reg.get_by_serial("ble:BR");  // no device id: the bridge's serial
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->device_id, std::nullopt);
  const auto requests = key->requests().size();
  rig.events.clear();
  reg.refresh();
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(key->requests().size(), requests);  // no second query
  EXPECT_EQ(reg.get_by_serial("ble:BR"), badge);
  EXPECT_EQ(reg.get_by_serial("BR")->device_type, DeviceType::BRIDGE);
  EXPECT_EQ(reg.get_by_serial("BR")->badges_via_ble, (std::vector<std::string>{"ble:BR"}));
  rig.set({});
  reg.refresh();
  std::sort(rig.events.begin(), rig.events.end());
  EXPECT_EQ(rig.events, (Events{{"removed", "?"}, {"removed", "BR"}}));
  EXPECT_TRUE(reg.devices().empty());
}

TEST(UsbRegistry, QueriesThatCannotRunStillAnnounce) {
  Rig rig;
  auto refusing = rig.key("R1", std::string(1, '\x2E'));  // a CTAP error status
  auto other = rig.key("ELSEWHERE", info_answer("X", "9", 300));
  rig.set({maker("R1"), maker("NOFIDO", false), maker("NOPATH", true, std::nullopt), maker("NOMATCH")});
  DeviceRegistry reg(rig.options(true), rig.deps());
  core::logging::ScopedCapture cap(REGISTRY_LOGGER);
  reg.refresh();
  EXPECT_EQ(rig.events, (Events{{"added", "R1"}, {"added", "NOFIDO"}, {"added", "NOPATH"}, {"added", "NOMATCH"}}));
  const auto debug = cap.handler().messages_at(core::logging::DEBUG);
  EXPECT_EQ(debug, (std::vector<std::string>{"Failed to query device R1"}));
  EXPECT_EQ(reg.get_by_serial("NOMATCH")->fw_version, std::nullopt);
  for (const auto& r : other->requests()) {  // opened while matching, never asked for its info
    EXPECT_FALSE(!r.payload.empty() && static_cast<unsigned char>(r.payload[0]) == 0xC9);
  }
}

TEST(UsbRegistry, BusyFidoGateSkipsTheQuery) {
  Rig rig;
  auto key = rig.key("G1", info_answer("S", "1", 300));
  rig.set({maker("G1")});
  auto opts = rig.options(true);
  opts.fido_gate = [] { return true; };
  DeviceRegistry reg(opts, rig.deps());
  core::logging::ScopedCapture cap(REGISTRY_LOGGER, core::logging::WARNING);
  reg.refresh();
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "DeviceRegistry._query_device: FIDO op still in progress after 30.0s \u2014 skipping "
                                "CTAP metadata query for G1"}));
  EXPECT_EQ(rig.events, (Events{{"added", "G1"}}));
  EXPECT_EQ(reg.get_by_serial("G1")->fw_version, std::nullopt);
  EXPECT_GE(rig.sleeper.total_slept(), std::chrono::seconds(30));

  // A gate without a wait keeps the wait; none lets the next query through.
  reg.set_fido_gate([] { return true; }, 2.5);
  reg.set_fido_gate([] { return true; });
  rig.set({maker("G2")});
  cap.clear();
  reg.refresh();
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_NE(cap.messages()[0].find("after 2.5s"), std::string::npos);
  reg.set_fido_gate(nullptr);
  auto key3 = rig.key("G3", info_answer("S3", "3", 300));
  rig.set({maker("G3")});
  reg.refresh();
  EXPECT_EQ(reg.get_by_serial("G3")->fw_version, "3");
}

TEST(UsbRegistry, HotPlugNoticesRefresh) {
  Rig rig;
  rig.set({maker("A")});
  DeviceRegistry reg(rig.options(), rig.deps());
  reg.start();
  ASSERT_EQ(rig.enumerations, 1);
  rig.set({maker("A"), maker("B")});
  rig.usb->push({"add", "USB\\VID_1915&PID_520B\\B", "usb_device"});
  ASSERT_TRUE(rig.wait_enumerations(2));
  rig.set({maker("B")});
  rig.usb->push({"remove", "USB\\VID_1915&PID_520B\\A", "usb_device"});
  ASSERT_TRUE(rig.wait_enumerations(3));
  reg.stop();
  // The arrival waited 1.0 s (on the fake sleeper) before enumerating; the removal did not.
  EXPECT_EQ(rig.sleeper.sleeps(), (std::vector<core::Clock::Duration>{std::chrono::seconds(1)}));
  EXPECT_EQ(rig.events, (Events{{"added", "A"}, {"added", "B"}, {"removed", "A"}}));

  // Stopped: the map stays; a new start announces only what changed.
  rig.set({maker("B"), maker("C")});
  EXPECT_EQ(keys_of(reg.devices()), (std::vector<std::string>{"B"}));
  reg.start();
  EXPECT_EQ(rig.events.back(), (std::pair<std::string, std::string>{"added", "C"}));
  EXPECT_EQ(rig.events.size(), 4u);
  reg.stop();
}

TEST(UsbRegistry, AFailingCallbackEndsTheRefreshAndTheNextOneCatchesUp) {
  Rig rig;
  rig.set({maker("A"), maker("B")});
  auto opts = rig.options();
  int calls = 0;
  opts.on_device_added = [&](const std::string&, const DevicePtr&) {
    if (++calls == 1) throw std::runtime_error("callback broke");
  };
  DeviceRegistry reg(opts, rig.deps());
  EXPECT_THROW(reg.refresh(), std::runtime_error);
  EXPECT_EQ(keys_of(reg.devices()), (std::vector<std::string>{"A"}));  // stored, unannounced
  reg.refresh();
  EXPECT_EQ(keys_of(reg.devices()), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace talvenor::devices::usb
