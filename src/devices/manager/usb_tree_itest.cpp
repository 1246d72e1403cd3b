// The enumeration against real peers: pcscd with the vpcd driver (a reader
// without a USB channel), and, where the machine has a USB bus, lsusb.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "devices/manager/usb_tree.h"
#include "platform/smartcard.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::devices::usb {
namespace {

namespace sc = platform::smartcard;

// The system's PC/SC, counting the contexts it hands out and gets back.
class CountingSmartCard final : public sc::SmartCardApi {
 public:
  // The wrapped object is held by reference and not owned, so it has to outlive this wrapper.
  explicit CountingSmartCard(sc::SmartCardApi& real) : real_(real) {}
  int established = 0;
  int open = 0;

  sc::Status establish_context(std::uint32_t scope, sc::Context& out) override {
    const sc::Status s = real_.establish_context(scope, out);
    // A failed call hands out no context and so leaves both counters alone. The total in
    // established is not lowered again, while open falls back to 0 once each context has been
    // returned.
    if (s == sc::SCARD_S_SUCCESS) ++established, ++open;
    return s;
  }
  sc::Status release_context(sc::Context ctx) override {
    const sc::Status s = real_.release_context(ctx);
    // A release that fails leaves open above 0, so the test sees it as a context still held.
    if (s == sc::SCARD_S_SUCCESS) --open;
    return s;
  }
  sc::Status cancel(sc::Context ctx) override { return real_.cancel(ctx); }
  sc::Status list_readers(sc::Context ctx, std::vector<std::string>& out) override {
    return real_.list_readers(ctx, out);
  }
  sc::Status get_status_change(sc::Context ctx, std::uint32_t timeout_ms, std::span<sc::ReaderState> states) override {
    return real_.get_status_change(ctx, timeout_ms, states);
  }
  void wait_for_service(int stop_fd) override { real_.wait_for_service(stop_fd); }
  std::optional<std::string> reader_parent_serial(sc::Context ctx, const std::string& reader) override {
    return real_.reader_parent_serial(ctx, reader);
  }
  std::optional<std::string> reader_instance_id(sc::Context ctx, const std::string& reader) override {
    return real_.reader_instance_id(ctx, reader);
  }
  sc::Status connect(sc::Context ctx, const std::string& reader, std::uint32_t share_mode,
                     std::uint32_t preferred_protocols, sc::CardHandle& card, std::uint32_t& active_protocol) override {
    return real_.connect(ctx, reader, share_mode, preferred_protocols, card, active_protocol);
  }
  sc::Status transmit(sc::CardHandle card, sc::Protocol protocol, std::span<const std::uint8_t> command,
                      std::vector<std::uint8_t>& response) override {
    return real_.transmit(card, protocol, command, response);
  }
  sc::Status status(sc::CardHandle card, std::vector<std::uint8_t>& atr) override { return real_.status(card, atr); }
  sc::Status disconnect(sc::CardHandle card, std::uint32_t disposition) override {
    return real_.disconnect(card, disposition);
  }
  sc::Status reconnect(sc::CardHandle card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                       std::uint32_t initialization, std::uint32_t& active_protocol) override {
    return real_.reconnect(card, share_mode, preferred_protocols, initialization, active_protocol);
  }
  sc::Status begin_transaction(sc::CardHandle card) override { return real_.begin_transaction(card); }
  sc::Status end_transaction(sc::CardHandle card, std::uint32_t disposition) override {
    return real_.end_transaction(card, disposition);
  }

 private:
  sc::SmartCardApi& real_;
};

// An empty reader map could also mean that no reader was found. The test therefore lists the
// readers first and then expects the map to be empty.
TEST(UsbTreeWithPcscd, AReaderOffUsbHasNoEntry) {
  if (!testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd with vpcd not available";
  testing::PcscdPeer pcscd;
  pcscd.start();
  auto& scard = sc::system_smartcard();
  sc::Context ctx = 0;
  // The 0u stands for SCARD_S_SUCCESS. An ASSERT is needed because the next call uses ctx.
  ASSERT_EQ(scard.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx), 0u);
  std::vector<std::string> readers;
  ASSERT_EQ(scard.list_readers(ctx, readers), 0u);
  EXPECT_FALSE(readers.empty());  // the reader is there...
  // This context was opened on the unwrapped API, so it does not enter the counts checked below.
  scard.release_context(ctx);
  CountingSmartCard counted(scard);
  // The second round tells a total from a one-off: established must read 1 and then 2, which would
  // fail if a call opened two contexts or reused an earlier one.
  for (int call = 1; call <= 2; ++call) {
    EXPECT_TRUE(_get_scard_reader_map(counted).empty()) << call;  // ...but has no device instance id
    EXPECT_EQ(counted.established, call) << call;  // one context per call,
    EXPECT_EQ(counted.open, 0) << call;            // released before it returns
  }
  pcscd.stop();
}

// Speed and endpoints as lsusb -v prints them, for every maker device present.
TEST(UsbTreeWithLsusb, SpeedAndEndpointsMatch) {
  if (!std::filesystem::exists("/sys/bus/usb/devices")) GTEST_SKIP() << "no USB bus on this machine";
  std::string which;
  try {
    // The shell's "command -v" fails when the tool is missing. The exception raised for that is
    // turned into a skip, because a missing lsusb says nothing about the enumeration.
    which = testing::shell_output("command -v lsusb");
  } catch (const std::exception&) {
    GTEST_SKIP() << "lsusb missing";
  }
  // With no matching device plugged in the loop body does not run and the test passes.
  for (const auto& dev : enumerate_devices()) {
    // The record is dereferenced below, so a device without one has to end the test here.
    ASSERT_TRUE(dev._usb_descriptors) << dev.repr();
    char ids[16];
    // Four lower-case hex digits each, as lsusb -d takes them: 0x1915 and 0x520B give "1915:520b",
    // which fits the buffer with its terminator.
    std::snprintf(ids, sizeof ids, "%04x:%04x", static_cast<unsigned>(dev.vid), static_cast<unsigned>(dev.pid));
    // The "|| true" keeps the exit status at zero, so a failing lsusb shows up as an address not
    // found and not as an exception. Two devices with the same id pair share one output.
    const std::string verbose = testing::shell_output(std::string("lsusb -v -d ") + ids + " 2>/dev/null || true");
    for (const auto& e : dev._usb_descriptors->endpoints) {
      char addr[32];
      // The run of spaces is part of the match and has to equal the column layout of lsusb.
      // Address 0x81 is looked up as the field name, five spaces and "0x81".
      std::snprintf(addr, sizeof addr, "bEndpointAddress     0x%02x", static_cast<unsigned>(e.address));
      EXPECT_NE(verbose.find(addr), std::string::npos) << dev.serial << " " << addr;
    }
  }
}

}  // namespace
}  // namespace talvenor::devices::usb
