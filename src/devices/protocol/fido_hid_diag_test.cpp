/*
 * Checks the diagnostics transport and its discovery against a virtual HID bus instead of real
 * hardware. Device tests plug in a scripted authenticator, open it and compare what the caller
 * gets with the requests and reports the key recorded. Discovery tests plug in nodes with chosen
 * report descriptors and ids, then compare the listings, snapshot rows and log lines. HID_LOCK and
 * the memory of warned paths belong to the whole process, so a test must release the lock and use
 * new node numbers where warnings count.
 */
#include "devices/protocol/fido_hid_diag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "devices/bridge_ids.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices::fido_hid_diag {
namespace {

using platform::hid::VirtualHidBus;
using testing::CtaphidAction;
using testing::CtaphidAuthenticator;
using testing::CtaphidRequest;
namespace CTAPHID = fido_hid::CTAPHID;

std::string unhex(std::string_view h) { return *core::hex_decode(h); }

// Bridge nodes get hidraw numbers of their own per test run: the once-only
// warning remembers paths for the whole process (and tests may be repeated).
int fresh_numbers() {
  // Steps of 100 leave room for the consecutive numbers a test adds to its base: the first call
  // returns 1100, and its caller uses 1100 to 1105. Being static, the counter gives a repeated
  // test 1200 next.
  static int next = 1000;
  next += 100;
  return next;
}
// The default ids make the node a bridge; tests pass other ids for a node that must not be treated
// as one. The descriptor goes to the bus as given, so it may also be a truncated one.
std::shared_ptr<platform::hid::VirtualHidDevice> plug(VirtualHidBus& bus, int number, std::vector<std::uint8_t> descriptor,
                                                      std::uint16_t vid = TALVENOR_VID,
                                                      std::uint16_t pid = TALVENOR_BRIDGE_PID) {
  platform::hid::HidNodeRecord r;
  r.number = number;
  r.vid = vid;
  r.pid = pid;
  r.product_name = std::string("Bridge");
  r.serial_number = std::string("B-1");
  return bus.plug(r, std::move(descriptor));
}

std::vector<std::uint8_t> desc(std::uint16_t page, std::uint16_t usage) {
  return platform::hid::make_report_descriptor(page, usage, 64, 64);
}

TEST(FidoHidDiagDevice, OnlyTheDebugInterfaceSkipsTheHandshake) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  // The descriptor is filled in by hand over the path of an ordinary authenticator. That key would
  // answer an INIT, so its empty write log proves that none was sent. The loop below changes just
  // product_name, which shows that the name decides.
  HidDescriptor d{key.path(), TALVENOR_VID, TALVENOR_BRIDGE_PID, 64, 64, std::string("Talvenor Debug HID Device"),
                  std::string("TALVENOR_DEBUG")};
  CtapHidDevice debug(d, open_connection(bus, d));
  EXPECT_TRUE(key.device()->write_log().empty());
  EXPECT_EQ(debug.channel_id(), fido_hid::BROADCAST_CHANNEL);
  EXPECT_THROW(debug.version(), std::logic_error);
  // The debug channel writes raw reports through the device's connection.
  debug.connection()->write_packet(std::string(64, '\x42'));
  ASSERT_EQ(key.device()->write_log().size(), 1u);

  // The name must match exactly: the badge name, which the plain transport also exempts from the
  // handshake, and a lower-case spelling both lead to an INIT here.
  for (const char* other : {"Talvenor Badge Debug HID", "talvenor debug hid device"}) {
    d.product_name = std::string(other);
    CtapHidDevice dev(d, open_connection(bus, d));
    EXPECT_EQ(key.requests().back().cmd, CTAPHID::INIT) << other;
    EXPECT_EQ(dev.version(), 2) << other;
  }
}

TEST(FidoHidDiagDevice, ClosedDeviceNamesCommandPathAndSerial) {
  VirtualHidBus bus;
  CtaphidAuthenticator::Options o;
  o.serial_number.reset();
  CtaphidAuthenticator key(bus, o);
  auto dev = open_device(bus, key.path());
  EXPECT_EQ(dev->ping("hi"), "hi");
  dev->close();
  dev->close();
  EXPECT_EQ(dev->connection(), nullptr);
  key.device()->clear_write_log();
  try {
    dev->call(CTAPHID::CBOR, "x");
    FAIL();
  } catch (const CtapHidClosedError& e) {
    EXPECT_EQ(std::string(e.what()), "CTAPHID device closed before cmd 0x10 (" + key.path() + " serial=None)");
  }
  EXPECT_THROW(dev->wink(), CtapHidClosedError);
  EXPECT_TRUE(key.device()->write_log().empty());
  EXPECT_EQ(dev->device_version(), (std::array<std::uint8_t, 3>{1, 4, 7}));
}

TEST(FidoHidDiagDevice, HandshakeRetriesWithFreshNoncesUnderTheLock) {
  VirtualHidBus bus;
  CtaphidAuthenticator key(bus);
  // Addressed to a foreign channel. An attempt gives up after 65 such packets, so the first two
  // attempts fail at once without waiting for a time-out.
  const std::string other = testing::ctaphid_frames(0x0BADBAD0, CTAPHID::PING, "x")[0];
  int inits = 0;
  key.set_script(
      [&](const CtaphidRequest& r) {
        if (inits++ < 2) return std::vector<CtaphidAction>(65, CtaphidAction::packet(other));
        // The answer echoes the nonce, then adds 9 bytes: channel 01020304, protocol version 02,
        // device version 05 06 07 and capabilities 0d.
        return std::vector<CtaphidAction>{CtaphidAction::answer(r.payload + unhex("0102030402050607" "0d"))};
      },
      true);
  auto dev = open_device(bus, key.path());
  const auto reqs = key.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].payload, reqs[1].payload);
  EXPECT_NE(reqs[1].payload, reqs[2].payload);
  EXPECT_EQ(dev->channel_id(), 0x01020304u);
  EXPECT_EQ(dev->device_version(), (std::array<std::uint8_t, 3>{5, 6, 7}));
  EXPECT_EQ(dev->capabilities(), 0x0D);
}

TEST(FidoHidDiagDevice, OneLockSerialisesExchangesOfAllDevices) {
  VirtualHidBus bus;
  CtaphidAuthenticator slow(bus), quick(bus);
  // The keepalive before the answer makes the caller's callback run in the middle of the exchange,
  // while the lock is held.
  slow.set_script([](const CtaphidRequest& r) {
    return std::vector<CtaphidAction>{CtaphidAction::packet(testing::ctaphid_status_packet(r.channel, CTAPHID::KEEPALIVE, 1)),
                                      CtaphidAction::answer(std::string(1, '\0'))};
  });
  auto a = open_device(bus, slow.path());
  auto b = open_device(bus, quick.path());
  std::atomic<bool> in_keepalive{false}, release{false};
  std::thread t([&] {
    a->call(CTAPHID::CBOR, "x", nullptr, [&](std::uint8_t) {
      in_keepalive = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!in_keepalive) std::this_thread::yield();
  // Another device's exchange waits for HID_LOCK: with a deadline it times out.
  const CallLimits limits{std::chrono::steady_clock::now() + std::chrono::milliseconds(20), {}};
  EXPECT_THROW(b->ping("blocked", limits), platform::TimeoutError);
  // The callback spins until this is set, so it must come before the join.
  release = true;
  t.join();
  EXPECT_EQ(b->ping("free"), "free");

  // A construction holds HID_LOCK across its handshake; a thread holding the
  // lock keeps it from sending anything.
  CtaphidAuthenticator third(bus);
  std::unique_ptr<CtapHidDevice> c;
  {
    std::unique_lock held(HID_LOCK());
    std::thread opener([&] { c = open_device(bus, third.path()); });
    // Gives the opener time to reach the lock. If the opener is slower than that, the check below
    // still passes, so this wait cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(third.device()->write_log().empty());
    // Unlocking has to precede the join, since the opener cannot finish its handshake while the
    // lock is held here.
    held.unlock();
    opener.join();
  }
  EXPECT_EQ(c->ping("late"), "late");
}

// ---------------------------------------------------------------- discovery

TEST(FidoHidDiagDiscovery, BridgeInterfacesFilteredOutAreWarnedOnce) {
  core::logging::ScopedCapture cap("talvenor_durer.fido2.hid.windows");
  VirtualHidBus bus;
  const int n = fresh_numbers();
  auto fido = plug(bus, n, desc(0xF1D0, 1));
  auto debug = plug(bus, n + 1, desc(0xF1DC, 1));
  auto kbd = plug(bus, n + 2, desc(0x0001, 6));
  auto other = plug(bus, n + 3, desc(0xF1DC, 1), 0x1050, 0x0407);  // not a bridge
  // 0x06 announces a usage page with two data bytes, but just one follows.
  auto broken = plug(bus, n + 4, {0x06, 0xD0});                      // a bridge node that cannot be read
  auto broken_other = plug(bus, n + 5, {0x06, 0xD0}, 0x1050, 0x0407);

  const auto fidos = list_descriptors(bus);
  ASSERT_EQ(fidos.size(), 1u);
  EXPECT_EQ(fidos[0].path, fido->path());
  EXPECT_EQ(fidos[0].product_name, "Bridge");
  auto warnings = [&] {
    std::vector<std::string> w;
    for (const auto& r : cap.records()) {
      if (r.level == core::logging::WARNING) w.push_back(r.message);
    }
    return w;
  };
  // Of the five refused nodes, two are warned about. The keyboard gives no warning although it has
  // the bridge's ids, and neither do the two nodes with foreign ids.
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "HID enum: Talvenor bridge path " + debug->path() + " filtered out by get_descriptor (Not a CTAP device) "
                  "\xe2\x80\x94 likely stale HidP_GetCaps UsagePage after USB re-enumeration; path is visible to "
                  "SetupAPI but caps don't match filter (debug_only=False)");
  EXPECT_EQ(w[1].rfind("HID enum: Talvenor bridge path " + broken->path() + " I/O error in get_descriptor: OSError: ", 0), 0u)
      << w[1];
  EXPECT_TRUE(cap.contains("Failed reading HID descriptor: "));

  cap.clear();
  const auto debugs = list_descriptors(bus, true);
  std::vector<std::string> paths;
  for (const auto& d : debugs) paths.push_back(d.path);
  // The debug filter goes by the report descriptor, not by the ids, so the foreign node is listed
  // too.
  EXPECT_EQ(paths, (std::vector<std::string>{debug->path(), other->path()}));
  EXPECT_EQ(debugs[0].product_name, "Talvenor Debug HID Device");
  EXPECT_EQ(debugs[0].serial_number, "TALVENOR_DEBUG");
  w = warnings();
  // The FIDO interface is now the refused one (once), the unreadable one again.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find(fido->path() + " filtered out"), std::string::npos);
  EXPECT_NE(w[0].find("(debug_only=True)"), std::string::npos);
  EXPECT_NE(w[1].find(broken->path() + " I/O error"), std::string::npos);

  // Both the FIDO and the debug path have had their warning by now, so each listing adds just the
  // one for the unreadable node.
  cap.clear();
  list_descriptors(bus);
  list_descriptors(bus, true);
  EXPECT_EQ(warnings().size(), 2u);  // only the I/O errors repeat
  // Listing as devices sends nothing to the debug interfaces.
  auto devices = list_devices(bus, true);
  while (auto d = devices.next()) EXPECT_EQ(d->channel_id(), fido_hid::BROADCAST_CHANNEL);
  EXPECT_TRUE(debug->write_log().empty());
  EXPECT_TRUE(other->write_log().empty());
  EXPECT_THROW(open_device(bus, debug->path()), HidRefusal);
}

TEST(FidoHidDiagDiscovery, SnapshotRowsForEveryBridgeInterface) {
  VirtualHidBus bus;
  // A debug interface with an 8-byte feature report besides its 64-byte reports.
  auto with_feature = desc(0xF1DC, 1);
  // Report Count 8 and Report Size 8 make a feature report of 8 bytes, which the snapshot gives as
  // 9 because it counts the report id byte. The items go in ahead of the descriptor's last byte.
  const std::vector<std::uint8_t> feature = {0x95, 0x08, 0x75, 0x08, 0xB1, 0x02};
  with_feature.insert(with_feature.end() - 1, feature.begin(), feature.end());
  plug(bus, 920, desc(0xF1D0, 1));
  plug(bus, 921, with_feature);
  plug(bus, 922, desc(0x0001, 6));
  plug(bus, 923, desc(0xF1D0, 1), 0x1050, 0x0407);
  plug(bus, 924, {0x06, 0xD0});
  const auto rows = talvenor_raw_caps_snapshot(bus);
  // Five nodes are plugged in; the one with foreign ids gets no row, while the keyboard and the
  // unreadable node do.
  ASSERT_EQ(rows.size(), 4u);
  // In decimal, 6421 and 21003 are the bridge ids 0x1915 and 0x520B, and 61904 is usage page
  // 0xF1D0. The lengths are 64 plus the report id byte. Comparing the dump also fixes the order of
  // the keys.
  EXPECT_EQ(rows[0].dump(),
            R"({"path":"/dev/hidraw920","error":null,"vid":6421,"pid":21003,"usage_page":61904,"usage":1,)"
            R"("input_report_byte_length":65,"output_report_byte_length":65,"feature_report_byte_length":0,)"
            R"("matches_fido_filter":true,"matches_debug_filter":false})");
  EXPECT_EQ(rows[1]["feature_report_byte_length"], 9);
  EXPECT_EQ(rows[1]["matches_debug_filter"], true);
  EXPECT_EQ(rows[1]["matches_fido_filter"], false);
  EXPECT_EQ(rows[2]["matches_debug_filter"], false);
  EXPECT_EQ(rows[2]["matches_fido_filter"], false);
  // A failed row holds just the path and the error, so readers must check error before they use
  // another key.
  EXPECT_EQ(rows[3].dump(), R"({"path":"/dev/hidraw924","error":"HidP_GetCaps failed: WinError 13"})");
}

TEST(FidoHidDiagDiscovery, SnapshotNamesTheStepThatFailedOnSysfs) {
  namespace fs = std::filesystem;
  testing::TempDir sys("fido-hid-diag");
  const fs::path dev = sys.path() / "devices" / "usb1" / "0003:1915:520B.0001";
  fs::create_directories(dev);
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before the backend reads it.
  std::ofstream(dev / "uevent") << "HID_ID=0003:00001915:0000520B\nHID_NAME=Bridge\n";
  fs::create_directories(sys.path() / "class" / "hidraw" / "hidraw5");
  fs::create_directory_symlink(dev, sys.path() / "class" / "hidraw" / "hidraw5" / "device");
  platform::hid::LinuxHidBackend hid(sys.path(), "/dev");
  const auto rows = talvenor_raw_caps_snapshot(hid);
  ASSERT_EQ(rows.size(), 1u);
  // No report descriptor to read: the preparsed-data step, ENOENT as ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(rows[0].dump(), R"({"path":"/dev/hidraw5","error":"HidD_GetPreparsedData failed: WinError 2"})");
}

}  // namespace
}  // namespace talvenor::devices::fido_hid_diag
