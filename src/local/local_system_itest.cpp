// The device probes and the system report against real peers: a temporary
// sysfs tree with HID report descriptors, pcscd with the vpcd driver, and the
// registry hive in a temporary file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "local/legacy_cp.h"
#include "local/local_probes_machine.h"
#include "local/local_probes_signin.h"
#include "local/local_system.h"
#include "platform/registry.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::local::local_setup {
namespace {

using J = Record;
using talvenor::testing::PcscdPeer;
using talvenor::testing::UsbSysfs;
using talvenor::testing::VirtualCard;

// CTAPHID's collection (usage page F1D0) and a vendor collection (FF00).
const std::vector<std::uint8_t> FIDO_COLLECTION = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00,
                                                   0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21,
                                                   0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,
                                                   0xC0};
const std::vector<std::uint8_t> VENDOR_COLLECTION = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                                     0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0};

// The record expected for a node without a problem number: status_of then gives only DN_STARTED,
// so "working" is true and "problem" null. Only the serial and the usage page differ between the
// cases below.
J interface(const char* bridge, bool fido) {
  return {{"bridge", bridge}, {"fido", fido}, {"working", true}, {"problem", nullptr}};
}

// ------------------------------------------------------------ sysfs

TEST(LocalSystemSysfs, FidoInterfacesOfTheBridgesOnly) {
  UsbSysfs sys;
  // Another vendor's device carries the same FIDO collection on interface 0, so only the vendor
  // and product in the instance id can keep it out.
  const auto other = sys.plug(1, 0x046D, 0xC52B, "LOGI-1", {{0, 0x03}});
  sys.add_hidraw(other, 0, 0, FIDO_COLLECTION);
  // Same vendor as a bridge but product 520F instead of 520B: the prefix has to match on the
  // product too.
  const auto badge = sys.plug(2, 0x1915, 0x520F, "badge-01", {{0, 0x03}});
  sys.add_hidraw(badge, 0, 1, FIDO_COLLECTION);
  // One tree object serves the whole test while devices come and go beneath it. Each
  // fido_interfaces call takes a new snapshot, so the later expectations also show that nothing is
  // kept between calls.
  platform::SysfsDeviceTree tree(sys.root());
  EXPECT_EQ(fido_interfaces(tree), J::array());  // no bridge

  // The serial is given in lower case with a dash so that the expected "C0FFEE42" shows
  // norm_serial at work on the last part of the composite device's id.
  const auto bridge = sys.plug_cofferon(3, "c0ffee-42", 0x0B);
  sys.add_hidraw(bridge, 0, 2, FIDO_COLLECTION);
  // A node on interface 0 without the FIDO usage page still gets a record. The instance id decides
  // whether a node is listed, the hardware ids only decide "fido".
  sys.add_hidraw(bridge, 0, 3, VENDOR_COLLECTION);
  sys.add_hidraw(bridge, 1, 4, FIDO_COLLECTION);  // interface 1 is no FIDO interface
  // Both nodes on interface 0 walk up to the same composite device and so share one serial. The
  // node on interface 1 fails the MI_00 end of the prefix.
  EXPECT_EQ(fido_interfaces(tree), J::array({interface("C0FFEE42", true), interface("C0FFEE42", false)}));

  // hidraw gives one node per interface: the FIDO collection beside another
  // in one descriptor is one record, "fido" true.
  sys.unplug(bridge);
  const auto second = sys.plug_cofferon(4, "BR:2", 0x0B);
  // The vendor collection comes first, so "fido" must be found by searching all the hardware ids
  // and not just the leading one.
  std::vector<std::uint8_t> both = VENDOR_COLLECTION;
  both.insert(both.end(), FIDO_COLLECTION.begin(), FIDO_COLLECTION.end());
  sys.add_hidraw(second, 0, 5, both);
  EXPECT_EQ(fido_interfaces(tree), J::array({interface("BR2", true)}));

  // No USB device list at all: unreadable, not empty.
  std::filesystem::remove_all(sys.root() / "bus/usb/devices");
  EXPECT_EQ(fido_interfaces(tree), nullptr);
}

// ------------------------------------------------------------ pcscd

class LocalSystemPcscd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  }
  // The readers once `done` holds, or what was last read after 10 s.
  static J readers_when(const std::function<bool(const J&)>& done) {
    J got;
    // pcscd picks up readers and cards in its own time and the probe asks with a time-out of 0, so
    // the waiting has to happen here. When `done` never holds, the last answer is still returned,
    // and callers must check it themselves.
    for (int i = 0; i < 200; ++i) {
      got = talvenor_readers_detail();
      if (done(got)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  // The array check comes first because the probe answers null when a smart-card call fails.
  static bool listed(const J& r) { return r.is_array() && r.size() == 2; }
};

TEST_F(LocalSystemPcscd, TwoReadersWithTheCardFlippingAndNoBridge) {
  PcscdPeer peer;
  EXPECT_EQ(talvenor_readers_detail(), J::array());  // pcscd not running
  peer.start();
  J got = readers_when(listed);
  ASSERT_TRUE(listed(got)) << got.dump();
  const J reader0 = {{"name", "Talvenor Test Reader 00 00"}, {"card_present", false}, {"bridge", nullptr}, {"aux", false}};
  const J reader1 = {{"name", "Talvenor Test Reader 00 01"}, {"card_present", false}, {"bridge", nullptr}, {"aux", false}};
  EXPECT_EQ(got, J::array({reader0, reader1}));

  VirtualCard card(peer.vpcd_port());
  ASSERT_TRUE(card.insert());
  // listed runs before r[0] is read, since the probe may still answer null or an empty array while
  // polling.
  got = readers_when([](const J& r) { return listed(r) && r[0]["card_present"] == true; });
  ASSERT_TRUE(listed(got)) << got.dump();
  EXPECT_EQ(got[0]["card_present"], true);
  EXPECT_EQ(got[1]["card_present"], false);
  card.pull();
  got = readers_when([](const J& r) { return listed(r) && r[0]["card_present"] == false; });
  EXPECT_EQ(got, J::array({reader0, reader1}));

  peer.stop();
  EXPECT_EQ(readers_when([](const J& r) { return r == J::array(); }), J::array());  // [] and not null
}

TEST_F(LocalSystemPcscd, AnAuxiliaryReaderAndAnotherMakersReader) {
  {
    // The inner block ends the first peer's lifetime before the second one is made, so the two
    // reader names never meet.
    PcscdPeer peer("Talvenor ext Reader");
    peer.start();
    const J got = readers_when(listed);
    ASSERT_TRUE(listed(got)) << got.dump();
    for (const auto& r : got) EXPECT_EQ(r["aux"], true) << r.dump();
  }
  PcscdPeer peer("Acme Reader");
  peer.start();
  // Wait until pcscd lists its readers, then the maker's mark leaves them out.
  for (int i = 0; i < 200; ++i) {
    // This loop asks the service directly because the probe cannot tell the cases apart: it
    // answers [] for a stopped pcscd, for no readers and for foreign readers alike. The context is
    // released before the result is judged, so leaving the loop holds none open.
    platform::smartcard::Context ctx = 0;
    auto& api = platform::smartcard::system_smartcard();
    std::vector<std::string> names;
    if (api.establish_context(platform::smartcard::SCARD_SCOPE_SYSTEM, ctx) == 0) {
      const auto st = api.list_readers(ctx, names);
      api.release_context(ctx);
      if (st == 0 && !names.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(talvenor_readers_detail(), J::array());
}

// The whole report over a hive, a sysfs tree with a bridge and pcscd with two
// readers, with the default reader probe; no system bus.
TEST_F(LocalSystemPcscd, TheSystemReportOverTheMachine) {
  talvenor::testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-no-bus");
  // Declared before the hive and its users: locals go in reverse order, so the registry object is
  // let go before the directory that holds its file.
  talvenor::testing::TempDir dir("local-system");
  auto hive = std::make_shared<platform::Registry>(dir.path() / "registry.db");
  Machine machine{std::make_shared<HiveHklm>(hive), {}, {}, {}};
  const auto reg = std::make_shared<const legacy_cp::Registry>(machine.hklm);
  UsbSysfs sys;
  sys.add_hidraw(sys.plug_cofferon(1, "C0FFEE01", 0x0B), 0, 0, FIDO_COLLECTION);
  platform::SysfsDeviceTree tree(sys.root());
  PcscdPeer peer;
  peer.start();
  // system_info calls the reader probe once and does not retry, so both readers must be listed
  // before the report is made.
  ASSERT_TRUE(listed(readers_when(listed)));

  // `readers` stays empty, which makes system_info fall back to talvenor_readers_detail. The
  // lambdas capture locals by reference and are valid only within this test.
  SystemInfoProbes p;
  p.legacy_detect = [&] { return legacy_cp::detect({reg, [](const std::string&) { return false; }, "/s32"}); };
  p.service = [&](std::string_view name) { return service_state(name, machine); };
  p.domain = [&] { return domain_membership(machine); };
  // `d` is the domain record already placed in the report, here one that carries an error;
  // entra_join must still cope with it.
  p.entra = [&](const J& d) { return entra_join(d, machine); };
  p.windows = [&] { return windows_version(machine); };
  p.security_key = [&] { return security_key_signin(machine); };
  p.fido = [&] { return fido_interfaces(tree); };
  p.cloud_sync = [] {
    return cloud_sync_status([] { return settings::CloudSyncState{false, "Durer registry (SOFTWARE\\Talvenor\\Durer)"}; },
                             [] { return settings::SourcedText{"https://127.0.0.1:8443/api/", "default value"}; });
  };
  const J report = system_info(p);
  // Collected in iteration order, because the settings window relies on the order of the keys as
  // well as on their names.
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("legacy_cp", "smartcard_service", "cert_propagation", "domain", "readers",
                                           "entra", "windows", "security_key", "fido_interfaces", "cloud_sync"));
  EXPECT_EQ(report["legacy_cp"]["present"], false);
  // The service and domain probes run unguarded in system_info, so these failures must arrive as
  // returned records; a thrown error would have left no report to check.
  EXPECT_EQ(report["smartcard_service"]["present"], nullptr);  // no bus: the failure record
  EXPECT_EQ(report["domain"]["error"], "domain join information is not available on this system");
  EXPECT_EQ(report["readers"].size(), 2u);
  EXPECT_EQ(report["entra"]["kind"], "none");
  EXPECT_EQ(report["windows"]["name"], "Windows 10");
  EXPECT_EQ(report["security_key"]["source"], "not set");
  EXPECT_EQ(report["fido_interfaces"], J::array({interface("C0FFEE01", true)}));
  EXPECT_EQ(report["cloud_sync"]["where"], "machine");
}

}  // namespace
}  // namespace talvenor::local::local_setup
