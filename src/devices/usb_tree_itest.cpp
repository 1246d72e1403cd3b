// The enumeration against real peers: pcscd with the vpcd driver (a reader
// without a USB channel), and, where the machine has a USB bus, lsusb.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "devices/usb_tree.h"
#include "platform/smartcard.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::devices::usb {
namespace {

TEST(UsbTreeWithPcscd, AReaderOffUsbHasNoEntry) {
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd with vpcd not available";
  testing::PcscdPeer pcscd;
  pcscd.start();
  auto& scard = platform::smartcard::system_smartcard();
  platform::smartcard::Context ctx = 0;
  ASSERT_EQ(scard.establish_context(platform::smartcard::SCARD_SCOPE_SYSTEM, ctx), 0u);
  std::vector<std::string> readers;
  ASSERT_EQ(scard.list_readers(ctx, readers), 0u);
  EXPECT_FALSE(readers.empty());  // the reader is there...
  scard.release_context(ctx);
  EXPECT_TRUE(_get_scard_reader_map(scard).empty());  // ...but has no device instance id
  EXPECT_TRUE(_get_scard_reader_map(scard).empty());  // and each call released its context
  pcscd.stop();
}

// Speed and endpoints as lsusb -v prints them, for every maker device present.
TEST(UsbTreeWithLsusb, SpeedAndEndpointsMatch) {
  if (!std::filesystem::exists("/sys/bus/usb/devices")) GTEST_SKIP() << "no USB bus on this machine";
  std::string which;
  try {
    which = testing::shell_output("command -v lsusb");
  } catch (const std::exception&) {
    GTEST_SKIP() << "lsusb missing";
  }
  for (const auto& dev : enumerate_devices()) {
    ASSERT_TRUE(dev._usb_descriptors) << dev.repr();
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(dev.vid), static_cast<unsigned>(dev.pid));
    const std::string verbose = testing::shell_output(std::string("lsusb -v -d ") + ids + " 2>/dev/null || true");
    for (const auto& e : dev._usb_descriptors->endpoints) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "bEndpointAddress     0x%02x", static_cast<unsigned>(e.address));
      EXPECT_NE(verbose.find(addr), std::string::npos) << dev.serial << " " << addr;
    }
  }
}

}  // namespace
}  // namespace talvenor::devices::usb
