#include "platform/smartcard.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/device_tree.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::platform::smartcard {
namespace {

namespace fs = std::filesystem;

TEST(SmartCardHelpers, SplitsMultiStringsDroppingEmptyPieces) {
  using V = std::vector<std::string>;
  // Inputs with embedded NULs are built with an explicit length, because a std::string made from a
  // bare literal stops at the first NUL. The failure message prints the size, since the NULs
  // themselves would not be readable.
  const struct {
    std::string in;
    V out;
  } cases[] = {
      {std::string(""), {}},
      {std::string("\0\0", 2), {}},
      {std::string("A\0B\0\0", 5), {"A", "B"}},
      {std::string("\0A\0\0B", 5), {"A", "B"}},
      {std::string("only"), {"only"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_multi_string(c.in), c.out) << c.in.size();
}

// The two cancellation codes must stay outside the "no readers" group, so that an ended wait is
// not taken for a machine without readers. Status text is padded to eight uppercase hex digits, as
// the value 0 shows.
TEST(SmartCardHelpers, NoReaderCodesAndStatusText) {
  EXPECT_TRUE(is_no_readers(SCARD_E_NO_SERVICE));
  EXPECT_TRUE(is_no_readers(SCARD_E_SERVICE_STOPPED));
  EXPECT_TRUE(is_no_readers(SCARD_E_NO_READERS_AVAILABLE));
  EXPECT_FALSE(is_no_readers(SCARD_E_CANCELLED));
  EXPECT_FALSE(is_no_readers(SCARD_E_SYSTEM_CANCELLED));
  EXPECT_EQ(status_text(SCARD_E_NO_SERVICE), "0x8010001D");
  EXPECT_EQ(status_text(0), "0x00000000");
}

TEST(SmartCardHelpers, SerialFromChannelIdFindsTheUsbDeviceOfBusAndAddress) {
  // The process id keeps test runs going on at the same time apart, and the removal clears what an
  // earlier process with the same id may have left behind.
  const fs::path root = fs::temp_directory_path() / ("presence-sysfs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A null serial leaves the serial file out altogether, which is a different case from a file
  // holding only whitespace.
  auto device = [&](const std::string& name, const std::string& bus, const std::string& dev, const char* serial) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "busnum") << bus << "\n";
    std::ofstream(root / name / "devnum") << dev << "\n";
    if (serial) std::ofstream(root / name / "serial") << serial << "\n";
  };
  device("1-1", "1", "5", "c0ffee00aa11");
  device("3-2", "3", "17", nullptr);
  device("3-4", "3", "18", "  \n");
  // The high word 0x0020 marks a USB channel and the low word holds bus and address: 0x0105 is bus
  // 1, address 5, and 0x0311 is bus 3, address 17. sysfs writes these numbers in decimal. The
  // serial is stored in lower case here and comes back in upper case.
  EXPECT_EQ(serial_from_channel_id(0x00200105u, root), "C0FFEE00AA11");
  EXPECT_EQ(serial_from_channel_id(0x00200311u, root), std::nullopt);  // no serial file
  EXPECT_EQ(serial_from_channel_id(0x00200312u, root), std::nullopt);  // blank serial
  EXPECT_EQ(serial_from_channel_id(0x00200106u, root), std::nullopt);  // no such address
  EXPECT_EQ(serial_from_channel_id(0x00100105u, root), std::nullopt);  // not a USB channel
  // A root that does not exist gives no serial rather than an exception.
  EXPECT_EQ(serial_from_channel_id(0x00200105u, root / "missing"), std::nullopt);
  fs::remove_all(root);
}

TEST(SmartCardHelpers, CcidInstanceIdIsTheClass0BInterfaceOfTheDeviceAtBusAndAddress) {
  testing::UsbSysfs sysfs;
  sysfs.plug_cofferon(2, "C0FFEE00AA11", 0x0B);  // bus 1, address 3
  sysfs.plug_cofferon(4, "B100", 0xFF);          // address 5, no CCID interface
  SysfsDeviceTree tree(sysfs.root());
  // The lookup goes by address, not by port: address 3 leads to the device at port path 1-2, and
  // the result names its interface 1.1, not the device as a whole.
  EXPECT_EQ(ccid_instance_id_from_channel_id(0x00200103u, tree), "USB\\VID_1915&PID_520B&MI_01\\1-2:1.1");
  // This device exists at address 5, but its interface has class 0xFF, so finding the device alone
  // is not enough.
  EXPECT_EQ(ccid_instance_id_from_channel_id(0x00200105u, tree), std::nullopt);
  EXPECT_EQ(ccid_instance_id_from_channel_id(0x00200109u, tree), std::nullopt);  // no such address
  EXPECT_EQ(ccid_instance_id_from_channel_id(0x00100103u, tree), std::nullopt);  // not a USB channel
}

TEST(FakeSmartCard, StatusGivesTheAtrAndDisconnectRecordsTheDisposition) {
  FakeSmartCard fake;
  fake.add_reader("R");
  fake.insert_card("R", {0x3B, 0xF8, 0x95});
  fake.set_reader_instance_id("R", "USB\\VID_1915&PID_520B&MI_01\\X");
  Context ctx = 0;
  // Fatal assertions guard the calls that produce a context or card handle, since the steps after
  // them would mean nothing without one.
  ASSERT_EQ(fake.establish_context(SCARD_SCOPE_SYSTEM, ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(fake.reader_instance_id(ctx, "R"), "USB\\VID_1915&PID_520B&MI_01\\X");
  EXPECT_EQ(fake.reader_instance_id(ctx, "other"), std::nullopt);
  CardHandle card = 0;
  std::uint32_t proto = 0;
  ASSERT_EQ(fake.connect(ctx, "R", SCARD_SHARE_SHARED, 3, card, proto), SCARD_S_SUCCESS);
  std::vector<std::uint8_t> atr;
  EXPECT_EQ(fake.status(card, atr), SCARD_S_SUCCESS);
  EXPECT_EQ(atr, (std::vector<std::uint8_t>{0x3B, 0xF8, 0x95}));
  EXPECT_EQ(fake.disconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // Disconnecting ends the handle, so the same call that succeeded above now reports an invalid
  // handle.
  EXPECT_EQ(fake.status(card, atr), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(fake.dispositions(), (std::vector<std::uint32_t>{SCARD_LEAVE_CARD}));
  fake.release_context(ctx);
}

TEST(FakeSmartCard, StatusChangeReportsDifferencesAndTimesOutWhenNothingDiffers) {
  FakeSmartCard sc;
  sc.add_reader("R1");
  sc.insert_card("R1");
  Context ctx = 0;
  ASSERT_EQ(sc.establish_context(SCARD_SCOPE_SYSTEM, ctx), SCARD_S_SUCCESS);
  std::vector<ReaderState> st(2);
  st[0].reader = std::string(PNP_READER);
  // For the PNP_READER entry the high word of the state is the number of readers the caller knows
  // of, here one.
  st[0].current_state = 1u << 16;
  st[1].reader = "R1";
  // R1's known state is left at its default, so the inserted card counts as a change. With a
  // timeout of 0 the call answers at once.
  ASSERT_EQ(sc.get_status_change(ctx, 0, st), SCARD_S_SUCCESS);
  EXPECT_EQ(st[1].event_state, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
  EXPECT_EQ(st[0].event_state & SCARD_STATE_CHANGED, 0u);  // reader count matches
  // Handing the reported state back as the known one, without the CHANGED bit, is how a caller
  // acknowledges it. Nothing differs after that, so the next call times out.
  for (auto& s : st) s.current_state = s.event_state & ~SCARD_STATE_CHANGED;
  EXPECT_EQ(sc.get_status_change(ctx, 0, st), SCARD_E_TIMEOUT);
  sc.add_reader("R2");
  // The known count is still 1 while two readers exist, so the PNP_READER entry changes and its
  // high word carries the new count, 2.
  ASSERT_EQ(sc.get_status_change(ctx, 0, st), SCARD_S_SUCCESS);
  EXPECT_NE(st[0].event_state & SCARD_STATE_CHANGED, 0u);
  EXPECT_EQ(st[0].event_state >> 16, 2u);
}

TEST(FakeSmartCard, CancelEndsAWaitInProgressButIsLostWithoutOne) {
  FakeSmartCard sc;
  sc.add_reader("R1");
  Context ctx = 0;
  ASSERT_EQ(sc.establish_context(SCARD_SCOPE_SYSTEM, ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(sc.cancel(ctx), SCARD_S_SUCCESS);  // nobody waits: lost
  std::vector<ReaderState> st(1);
  st[0].reader = "R1";
  st[0].current_state = SCARD_STATE_EMPTY;
  // The lambda uses st by reference, so this thread must leave st alone until wait.get() has
  // returned.
  auto wait = std::async(std::launch::async, [&] { return sc.get_status_change(ctx, INFINITE_TIMEOUT, st); });
  // The cancel must not come before the wait has begun: it would be lost like the first one, and a
  // wait without a timeout would then never end.
  ASSERT_TRUE(sc.wait_for_waiters(1));
  EXPECT_EQ(sc.cancel(ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(wait.get(), SCARD_E_CANCELLED);
}

TEST(FakeSmartCard, ServiceStopEndsWaitsAndContexts) {
  FakeSmartCard sc;
  sc.add_reader("R1");
  Context ctx = 0;
  ASSERT_EQ(sc.establish_context(SCARD_SCOPE_SYSTEM, ctx), SCARD_S_SUCCESS);
  std::vector<ReaderState> st(1);
  st[0].reader = "R1";
  st[0].current_state = SCARD_STATE_EMPTY;
  auto wait = std::async(std::launch::async, [&] { return sc.get_status_change(ctx, INFINITE_TIMEOUT, st); });
  ASSERT_TRUE(sc.wait_for_waiters(1));
  // The code passed here is what the pending wait returns; a context asked for afterwards gets
  // SCARD_E_NO_SERVICE instead.
  sc.set_service(false, SCARD_E_SYSTEM_CANCELLED);
  EXPECT_EQ(wait.get(), SCARD_E_SYSTEM_CANCELLED);
  Context again = 0;
  EXPECT_EQ(sc.establish_context(SCARD_SCOPE_SYSTEM, again), SCARD_E_NO_SERVICE);
  // wait_for_service returns as soon as the service is back.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  // Nothing writes to fd, so the descriptor cannot be what ends this wait. The time is taken
  // inside the thread, so its start-up does not count.
  auto waited = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    sc.wait_for_service(fd);
    return std::chrono::steady_clock::now() - t0;
  });
  // Gives the other thread time to enter the wait before the service returns. The pause is part of
  // the measured time and lies well below the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sc.set_service(true);
  EXPECT_LT(waited.get(), std::chrono::milliseconds(900));
  ::close(fd);
}

TEST(FakeSmartCard, TransmitReachesTheScriptedCardUntilItIsPulled) {
  FakeSmartCard sc;
  sc.add_reader("R1", "AABB");
  // The scripted card echoes the command and appends the status bytes 90 00, so 00 A4 comes back
  // as 00 A4 90 00. That shows both that the command arrived whole and that the answer was passed
  // on.
  sc.insert_card("R1", {0x3B, 0x01}, [](std::span<const std::uint8_t> apdu) {
    std::vector<std::uint8_t> out(apdu.begin(), apdu.end());
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  });
  Context ctx = 0;
  ASSERT_EQ(sc.establish_context(SCARD_SCOPE_SYSTEM, ctx), SCARD_S_SUCCESS);
  EXPECT_EQ(sc.reader_parent_serial(ctx, "R1"), "AABB");
  CardHandle card = 0;
  std::uint32_t proto = 0;
  ASSERT_EQ(sc.connect(ctx, "R1", SCARD_SHARE_SHARED, 3, card, proto), SCARD_S_SUCCESS);
  std::vector<std::uint8_t> resp;
  const std::uint8_t apdu[] = {0x00, 0xA4};
  ASSERT_EQ(sc.transmit(card, Protocol::T1, apdu, resp), SCARD_S_SUCCESS);
  EXPECT_EQ(resp, (std::vector<std::uint8_t>{0x00, 0xA4, 0x90, 0x00}));
  sc.remove_card("R1");
  // The handle was never disconnected, yet pulling the card makes it useless. Only failure is
  // checked, not a particular code.
  EXPECT_NE(sc.transmit(card, Protocol::T1, apdu, resp), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace talvenor::platform::smartcard
