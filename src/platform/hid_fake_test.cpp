/*
 * Exercises the virtual bus through its public interface: numbering, fan-out of input, handler
 * calls, unplugging, injected errors and length checks. Each test builds its own bus, so no state
 * passes between them. Reads with a deadline of Clock::now() act as polls: they return a queued
 * report or time out at once. Where a call has to be caught in mid-flight, a second thread makes
 * it through std::async.
 */
#include "platform/hid_fake.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>

namespace talvenor::platform::hid {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The default length matches the size of 64 that these tests open their connections with.
Bytes report(std::uint8_t fill, std::size_t n = 64) { return Bytes(n, fill); }

// Gives 0 if nothing was thrown; an exception of a type not derived from OsError passes through to
// the test.
int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OsError& e) {
    return e.error_number();
  }
  return 0;
}

TEST(VirtualHidBusTest, EnumeratesPluggedNodesFromTheirDescriptorsInNumberOrder) {
  VirtualHidBus bus;
  bus.plug({.number = 7, .vid = 0x1915, .pid = 0x520F, .product_name = "Talvenor Bridge",
            .serial_number = "S1"},
           make_report_descriptor(0xF1DC, 1, 64, 64));
  // No number given, so it gets 8, one past the explicit 7.
  auto key = bus.plug({.vid = 0x1050, .pid = 0x0407}, make_report_descriptor(0xF1D0, 1, 64, 32));
  // Cut short: the 0x06 item needs two data bytes and has one. The plug still succeeds, and the
  // failure shows up in the node's `error` field.
  auto broken = bus.plug({.vid = 1, .pid = 2}, Bytes{0x06, 0xD0});
  const auto list = bus.enumerate();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "/dev/hidraw7");
  EXPECT_EQ(list[0].product_name, "Talvenor Bridge");
  EXPECT_EQ(list[0].usage_page, 0xF1DC);
  EXPECT_EQ(key->path(), "/dev/hidraw8");  // numbers continue after the highest
  EXPECT_EQ(list[1].report_size_in, 64u);
  EXPECT_EQ(list[1].report_size_out, 32u);
  EXPECT_EQ(list[2].error, EBADMSG);
  EXPECT_THROW(bus.plug({.number = 7}, make_report_descriptor(1, 1, 8, 8)), std::invalid_argument);
}

TEST(VirtualHidBusTest, EveryOpenConnectionGetsItsOwnCopyOfEachInputReport) {
  VirtualHidBus bus;
  auto dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64));
  dev->push_input(report(0x01));  // nobody open: dropped, as with hidraw
  auto a = bus.open(dev->path(), 64);
  auto b = bus.open(dev->path(), 64);
  dev->push_input(report(0x02));
  auto c = bus.open(dev->path(), 64);  // opened after the push: sees none of it
  dev->push_input(report(0x03));
  EXPECT_EQ(dev->open_connections(), 3u);
  // Two reports each for a and b, one for c.
  EXPECT_EQ(dev->pending_input(), 5u);
  for (auto* conn : {a.get(), b.get()}) {
    EXPECT_EQ(conn->read_report(Clock::now()), report(0x02));
    EXPECT_EQ(conn->read_report(Clock::now()), report(0x03));
  }
  EXPECT_EQ(c->read_report(Clock::now()), report(0x03));
  // Its only report has been read, so the deadline, already past, now counts.
  EXPECT_THROW(c->read_report(Clock::now()), TimeoutError);
  b->close();
  EXPECT_EQ(dev->open_connections(), 2u);
}

TEST(VirtualHidBusTest, OutReportsReachTheHandlerAndTheLog) {
  VirtualHidBus bus;
  // An echo device: each OUT report comes back as IN with its first byte flipped.
  auto dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64),
                      [](VirtualHidDevice& d, std::span<const std::uint8_t> out) {
                        Bytes in(out.begin(), out.end());
                        in[0] ^= 0xFF;
                        // Works only because write_report calls the handler without the device's
                        // lock, which push_input takes.
                        d.push_input(in);
                      });
  auto conn = bus.open(dev->path(), 64);
  conn->write_report(report(0x10));
  Bytes want = report(0x10);
  // 0x10 ^ 0xFF = 0xEF.
  want[0] = 0xEF;
  // The handler ran inside write_report, so the reply is already queued; the five seconds are only
  // an upper bound.
  EXPECT_EQ(conn->read_report(Clock::now() + 5s), want);
  EXPECT_EQ(dev->write_log(), std::vector<Bytes>{report(0x10)});
  dev->clear_write_log();
  EXPECT_TRUE(dev->write_log().empty());

  // A bus that keeps no logs still hands every report to the handler.
  bus.keep_write_logs(false);
  auto quiet = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64),
                        [](VirtualHidDevice& d, std::span<const std::uint8_t> out) {
                          d.push_input(Bytes(out.begin(), out.end()));
                        });
  auto quiet_conn = bus.open(quiet->path(), 64);
  quiet_conn->write_report(report(0x20));
  EXPECT_EQ(quiet_conn->read_report(Clock::now() + 5s), report(0x20));
  EXPECT_TRUE(quiet->write_log().empty());
  // The keep flag is copied into a device when it is plugged, so the bus's later change does not
  // reach this one.
  conn->write_report(report(0x11));
  EXPECT_EQ(dev->write_log(), std::vector<Bytes>{report(0x11)}) << "a node plugged before keeps its log";
}

TEST(VirtualHidBusTest, UnplugFailsPendingAndLaterIoAsDeviceGone) {
  VirtualHidBus bus;
  auto dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64));
  auto conn = bus.open(dev->path(), 64);
  // With no deadline, nothing but the unplug can end this read.
  auto reader = std::async(std::launch::async, [&] { return conn->read_report(std::nullopt); });
  // Gives the reader time to block. Should it start later than the unplug, it still fails with
  // ENODEV, so the result does not depend on the timing.
  std::this_thread::sleep_for(20ms);
  dev->unplug();
  try {
    reader.get();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_TRUE(e.device_gone());
    EXPECT_EQ(e.winerror(), 1167);
  }
  EXPECT_EQ(error_of([&] { conn->write_report(report(0)); }), ENODEV);
  EXPECT_EQ(error_of([&] { conn->read_report(Clock::now()); }), ENODEV);
  // An open looks the path up in the bus's table, where the node no longer exists, hence ENOENT;
  // the connection opened earlier still has its device and reports ENODEV.
  EXPECT_EQ(error_of([&] { bus.open(dev->path(), 64); }), ENOENT);
  EXPECT_TRUE(bus.enumerate().empty());
  EXPECT_FALSE(dev->plugged());
  dev->push_input(report(1));  // harmless after unplug
  conn->close();
}

// What the simulated machine frees a pulled device by: a call into the handler
// counts until it returns, throwing or not, the unplug included.
TEST(VirtualHidBusTest, AHandlerCallCountsAsInsideUntilItReturns) {
  VirtualHidBus bus;
  // Declared before `writer`, whose future waits for its thread when destroyed, so the promises
  // outlive the handler call that uses them.
  std::promise<void> entered, release_first;
  std::shared_future<void> release = release_first.get_future().share();
  auto dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64),
                      [&, release](VirtualHidDevice&, std::span<const std::uint8_t> out) {
                        // Throws before touching `entered`, a promise that can be set only once
                        // and is needed by the blocking call below.
                        if (out[0] == 0xEE) throw std::runtime_error("the device's own fault");
                        entered.set_value();
                        // Bounded, so that a failed assertion below, which returns without
                        // releasing the handler, cannot hang the test.
                        release.wait_for(5s);
                      });
  auto conn = bus.open(dev->path(), 64);
  EXPECT_EQ(dev->calls_inside(), 0u);
  EXPECT_THROW(conn->write_report(report(0xEE)), std::runtime_error);
  EXPECT_EQ(dev->calls_inside(), 0u) << "a handler that threw is no longer inside";
  auto writer = std::async(std::launch::async, [&] { conn->write_report(report(1)); });
  // Once this is ready the writer is known to be in the handler, so the count can be checked
  // without a sleep.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dev->calls_inside(), 1u);
  dev->unplug();
  EXPECT_EQ(dev->calls_inside(), 1u) << "the unplug ends no call already inside";
  EXPECT_EQ(error_of([&] { conn->write_report(report(2)); }), ENODEV) << "and none starts after it";
  release_first.set_value();
  // Waits for write_report to return, by which time the count has been lowered.
  writer.get();
  EXPECT_EQ(dev->calls_inside(), 0u);
}

TEST(VirtualHidBusTest, InjectedErrnoFailsTheNextCallsOfThatOperation) {
  struct Case {
    HidOp op;
    int error_number;
    bool gone;
  };
  const Case cases[] = {
      {HidOp::open, EACCES, false}, {HidOp::open, ENXIO, true},  {HidOp::read, EIO, true},
      {HidOp::read, EBADF, true},   {HidOp::write, ESHUTDOWN, true}, {HidOp::write, EACCES, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_number);
    VirtualHidBus bus;
    auto dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64));
    // Two errors for the two failing rounds below; the third call must find none left.
    bus.inject_error(dev->path(), c.op, c.error_number, 2);
    auto call = [&] {
      auto conn = bus.open(dev->path(), 64);
      // Pushed before the read, so an injected read error is shown to win over a report that is
      // ready.
      dev->push_input(report(5));
      // Without a handler the write is only logged, and the read after it still finds the pushed
      // report.
      if (c.op == HidOp::write) conn->write_report(report(6));
      return conn->read_report(Clock::now());
    };
    for (int i = 0; i < 2; ++i) {
      try {
        call();
        FAIL() << "no error";
      } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), c.error_number);
        EXPECT_EQ(e.device_gone(), c.gone);
      }
    }
    // Exactly one report comes back: those pushed in failed rounds went away with their
    // connections.
    EXPECT_EQ(call(), report(5));  // used up
    // The connection lives inside the lambda, so its destructor has taken it off the list, after
    // failures too.
    EXPECT_EQ(dev->open_connections(), 0u);
  }
  VirtualHidBus bus;
  EXPECT_THROW(bus.inject_error("/dev/hidraw9", HidOp::read, EIO), std::invalid_argument);
}

TEST(VirtualHidBusTest, ReportsOfTheWrongLengthAreShortReads) {
  VirtualHidBus bus;
  auto dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64));
  auto conn = bus.open(dev->path(), 64);
  // 10 bytes where an unnumbered connection expects exactly 64.
  dev->push_input(report(1, 10));
  try {
    conn->read_report(Clock::now());
    FAIL() << "no error";
  } catch (const ShortTransferError& e) {
    EXPECT_EQ(e.expected(), 64u);
    EXPECT_EQ(e.got(), 10u);
  }
}

TEST(VirtualHidBusTest, DestroyingTheBusUnplugsItsDevices) {
  // Both are declared outside the block so that they outlive the bus.
  std::shared_ptr<VirtualHidDevice> dev;
  std::unique_ptr<ReportConnection> conn;
  {
    VirtualHidBus bus;
    dev = bus.plug({}, make_report_descriptor(0xF1DC, 1, 64, 64));
    conn = bus.open(dev->path(), 64);
  }
  EXPECT_FALSE(dev->plugged());
  EXPECT_EQ(error_of([&] { conn->read_report(Clock::now()); }), ENODEV);
  // The device's bus pointer was cleared when the bus went, so this only marks it unplugged again.
  dev->unplug();  // no bus left: still safe
}

}  // namespace
}  // namespace talvenor::platform::hid
