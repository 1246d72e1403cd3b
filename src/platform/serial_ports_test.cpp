#include "platform/serial_ports.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {
namespace fs = std::filesystem;

// A sysfs tree: USB devices with ttys below their interfaces, class links.
class FakeSys {
 public:
  void usb_tty(const std::string& usb, const std::string& vid, const std::string& pid, const std::string& tty) {
    fs::path dev = dir_.path() / "devices" / "usb1" / usb;
    fs::create_directories(dev / (usb + ":1.0") / "tty" / tty);
    std::ofstream(dev / "idVendor") << vid << "\n";
    std::ofstream(dev / "idProduct") << pid << "\n";
    link(tty, dev / (usb + ":1.0"));
  }
  void plain_tty(const std::string& tty) { fs::create_directories(dir_.path() / "class" / "tty" / tty); }
  void link(const std::string& tty, const fs::path& device) {
    fs::create_directories(dir_.path() / "class" / "tty" / tty);
    fs::create_directory_symlink(device, dir_.path() / "class" / "tty" / tty / "device");
  }
  fs::path root() const { return dir_.path(); }

 private:
  talvenor::testing::TempDir dir_{"serial_ports"};
};

TEST(SerialPorts, FindsTtysOfTheUsbIdentityInNameOrder) {
  FakeSys sys;
  sys.usb_tty("1-2", "1915", "521f", "ttyACM1");
  sys.usb_tty("1-3", "1915", "521F", "ttyACM0");
  sys.usb_tty("1-4", "1915", "520f", "ttyACM2");
  sys.plain_tty("tty0");
  auto ports = sysfs_serial_ports(sys.root());
  EXPECT_EQ(ports->query("1915", "521F"), (std::vector<SerialPort>{{"/dev/ttyACM0"}, {"/dev/ttyACM1"}}));
  EXPECT_TRUE(ports->query("1234", "5678").empty());
}

TEST(SerialPorts, AnUnreadableClassFolderIsAnError) {
  talvenor::testing::TempDir empty("serial_ports");
  EXPECT_THROW(sysfs_serial_ports(empty.path())->query("1915", "521F"), SerialPortsError);
}

}  // namespace
}  // namespace talvenor::platform
