/*
 * Tests the management HID client against devices that live in memory: a scripted device, an
 * advertisement ring and a full virtual bridge. A test usually builds a small rig, makes calls
 * through a session and then compares the reports or requests the device recorded, the client's
 * state and the captured log lines. The client reads on a thread of its own, so whatever depends
 * on a pushed frame is awaited with eventually() before it is checked. Tunnel budgets and cache
 * ages run on fake clocks, while tests of pauses, pullers and closing measure real time. Rigs
 * declare their devices and clocks ahead of the client, which is therefore destroyed first.
 */
#include "devices/protocol/mgmt_hid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
using platform::hid::HidOp;
using platform::hid::VirtualHidBus;
using testing::MgmtReply;
using testing::MgmtRequest;
using testing::MgmtRingDevice;
using testing::MgmtScriptedDevice;

const std::string MAC_A("\x0A\x1B\x2C\x3D\x4E\x5F", 6);
const std::string MAC_B("\x11\x22\x33\x44\x55\x66", 6);

// Opens the node twice, first for writing and then for reading, unlike MgmtHidClient::open, whose
// two sides share one connection. Reports to the device are 64 bytes long.
std::unique_ptr<MgmtHidClient> client_on(VirtualHidBus& bus, const std::string& path,
                                         MgmtHidClientOptions options = {}) {
  return std::make_unique<MgmtHidClient>(bus.open(path, 240), bus.open(path, 240), 64,
                                         "mgmt-hid-reader", options);
}

// A scripted device and a client on it.
struct Rig {
  explicit Rig(MgmtScriptedDevice::Script script = {}, MgmtHidClientOptions options = {})
      : dev(bus, std::move(script)), client(client_on(bus, dev.path(), options)) {}
  // The order of these members matters: the device is built on the bus and the client on the
  // device, and destruction runs the other way round, so the client's reader ends while both still
  // exist.
  VirtualHidBus bus;
  MgmtScriptedDevice dev;
  std::unique_ptr<MgmtHidClient> client;
};

MgmtReply echo_script(const MgmtRequest& r) { return MgmtReply::ok(r.payload); }

// Builds an answer that is complete in one frame: it carries both the first and the last flag, and
// its length field is the size of the payload itself.
std::string resp(std::uint8_t sid, std::uint8_t op, std::string_view payload = {},
                 std::uint8_t ins = INS_V2_RESP_INIT, std::uint8_t status = 0) {
  return testing::mgmt_in_report(ins, sid, 0, FLAG_FIRST | FLAG_LAST,
                                 static_cast<std::uint16_t>(payload.size()), status, op, payload);
}

// OUT reports that start a request (REQ_INIT), in order.
std::vector<std::string> sent_inits(const MgmtScriptedDevice& dev) {
  std::vector<std::string> out;
  // Byte 0 of a report is its instruction. The cast keeps a value above 0x7F from comparing as a
  // negative char.
  for (const std::string& r : dev.out_reports())
    if (static_cast<std::uint8_t>(r[0]) == INS_V2_REQ_INIT) out.push_back(r);
  return out;
}

// Polls every 2 ms until the predicate holds or the limit has passed. The predicate may run many
// times, so one that drains a subscription has to collect what it reads.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, for a test thread that was held up past the limit while the
  // condition came true.
  return pred();
}

// ---------------------------------------------------------------- errors

TEST(MgmtHidErrors, StatusErrorCarriesFieldsAndNamedText) {
  // A status without a name is printed as (?), as 0x42 is, and a known one with its name. Both
  // codes are printed with two hex digits, so op 1 reads 0x01.
  struct Case {
    int status, op;
    const char* text;
  } cases[] = {{0x42, 0x40, "mgmt-hid op=0x40 failed: status=0x42 (?)"},
               {STATUS_BUSY, 0x20, "mgmt-hid op=0x20 failed: status=0x06 (BUSY)"},
               {0xFF, 0x01, "mgmt-hid op=0x01 failed: status=0xff (INTERNAL)"}};
  for (const Case& c : cases) {
    MgmtHidStatusError e(c.status, c.op);
    EXPECT_EQ(e.what(), std::string(c.text));
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.op(), c.op);
    // A status error is also a MgmtHidError, so a handler for the general error catches refusals
    // by the device too.
    EXPECT_NE(dynamic_cast<MgmtHidError*>(&e), nullptr);
  }
}

// The type alone does not decide: an OsError counts as gone for these three numbers, but not for
// EACCES or for the 0 of a closed virtual transport. Errors of other types do not count.
TEST(MgmtHidErrors, DeviceGoneOnlyForTheGoneErrnos) {
  EXPECT_TRUE(is_hid_dead_error(platform::OsError(ENODEV)));
  EXPECT_TRUE(is_hid_dead_error(platform::OsError(ENXIO)));
  EXPECT_TRUE(is_hid_dead_error(platform::OsError(EBADF)));
  EXPECT_FALSE(is_hid_dead_error(platform::OsError(EACCES)));
  EXPECT_FALSE(is_hid_dead_error(platform::OsError(0, "virtual transport closed")));
  EXPECT_FALSE(is_hid_dead_error(platform::TimeoutError("late")));
  EXPECT_FALSE(is_hid_dead_error(std::runtime_error("other")));
}

// ---------------------------------------------------------------- construction

TEST(MgmtHidClient, RefusesSmallReportSizesAndClosesBothConnections) {
  VirtualHidBus bus;
  MgmtScriptedDevice dev(bus);
  // A 64-byte packet carries 56 bytes of payload, so 8 go to the header. A report of 8 bytes would
  // leave no room for data and is refused just like 0.
  for (std::int64_t size : {0, 8}) {
    EXPECT_THROW(MgmtHidClient(bus.open(dev.path(), 240), bus.open(dev.path(), 240), size),
                 std::invalid_argument);
    // The constructor has taken over both connections by the time it throws, so it has to close
    // them itself; the caller no longer holds them.
    EXPECT_EQ(dev.device()->open_connections(), 0u);
  }
  // A missing read connection is refused in the same way, and the write connection that was handed
  // over is closed.
  EXPECT_THROW(MgmtHidClient(bus.open(dev.path(), 240), nullptr, 64), std::invalid_argument);
  EXPECT_EQ(dev.device()->open_connections(), 0u);
}

TEST(MgmtHidClient, FreshClientHasEveryFieldAtItsStart) {
  Rig rig(echo_script);
  EXPECT_TRUE(rig.client->reader_started());
  EXPECT_FALSE(rig.client->is_hid_failed());
  // Six session ids, starting at 1; 0 is not handed out.
  EXPECT_EQ(rig.client->free_sids(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rig.client->adv_cache_stats(), AdvCacheStats{});
  // The stall time and the route lifetime are empty, not zero, until a puller has started or a
  // route list has been fetched.
  EXPECT_FALSE(rig.client->adv_puller_stalled_for());
  EXPECT_FALSE(rig.client->route_snapshot_lifetime());
}

// ---------------------------------------------------------------- sessions and call

TEST(MgmtSession, SixSessionsThenRefusalAndLowestFreeSidReused) {
  Rig rig(echo_script);
  std::vector<std::shared_ptr<MgmtSession>> s;
  for (int i = 1; i <= 6; ++i) {
    s.push_back(rig.client->open_session());
    // Ids are given out lowest first, so s[i] holds sid i + 1.
    EXPECT_EQ(s.back()->sid(), i);
  }
  try {
    rig.client->open_session();
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "all 6 sessions in use; close one first");
  }
  // Closing twice must free sid 2 just once. The next open then takes 2, the lowest free id, and
  // the old session object stays closed.
  s[1]->close();
  s[1]->close();
  EXPECT_EQ(rig.client->open_session()->sid(), 2);
  EXPECT_THROW(s[1]->call(OP_ECHO, "x"), MgmtHidError);
  // The line before proves that the call throws; this block checks the text.
  try {
    s[1]->call(OP_ECHO);
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "session sid=2 is closed");
  }
}

TEST(MgmtSession, StaleCloseDoesNotFreeTheSidOfItsSuccessor) {
  Rig rig(echo_script);
  auto first = rig.client->open_session();
  // Frees sid 1 behind the session's back, so first still believes it is open. The release names
  // the holder as well as the id, and that is how a later close can tell that the id has passed to
  // someone else.
  rig.client->release_sid(first->sid(), first.get());
  auto second = rig.client->open_session();  // takes sid 1 again
  ASSERT_EQ(second->sid(), 1);
  first->close();  // must not free sid 1 under the new holder
  // Had the stale close gone through, 1 would be in this list and second would have lost its
  // frames.
  EXPECT_EQ(rig.client->free_sids(), (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(second->echo("still routed"), "still routed");
}

TEST(MgmtSession, RequestsOfEverySizeAreSplitAcknowledgedAndReassembled) {
  // 0 and 56 bytes: one packet, no acknowledgement; 57 and 300: continuations; the
  // echoes of 300 and 1000 bytes come back in several frames fetched one by one.
  Rig rig(echo_script);
  for (std::size_t n : {0u, 1u, 56u, 57u, 300u, 1000u}) {
    // Clears the log so that the counts below cover one size alone. Opening a session sends
    // nothing, or they would not match.
    rig.dev.device()->clear_write_log();
    std::string payload(n, '\0');
    // Multiplying by 7 runs through all 256 byte values before it repeats, so a packet lost or put
    // in the wrong place changes the echo.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    auto s = rig.client->session();
    EXPECT_EQ(s->echo(payload), payload) << n;
    const auto outs = rig.dev.out_reports();
    // Each packet carries 56 bytes, and adding 55 rounds the division up. For 57 bytes this gives
    // 1 + 56 / 56 = 2 packets, for 300 bytes 1 + 299 / 56 = 6.
    const std::size_t req_packets = n <= 56 ? 1 : 1 + (n - 56 + 55) / 56;
    // An answer frame carries 232 bytes and the first one comes without being asked for. So 300
    // bytes need 299 / 232 = 1 fetch and 1000 bytes need 999 / 232 = 4.
    const std::size_t fetches = n <= 232 ? 0 : (n - 1) / 232;
    ASSERT_EQ(outs.size(), req_packets + fetches) << n;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      EXPECT_EQ(outs[i].size(), 64u);
      const std::uint8_t ins = static_cast<std::uint8_t>(outs[i][0]);
      if (i == 0) EXPECT_EQ(ins, INS_V2_REQ_INIT);
      else if (i < req_packets) {
        EXPECT_EQ(ins, INS_V2_REQ_CONT);
        EXPECT_EQ(static_cast<std::uint8_t>(outs[i][2]), i);  // continuation number
      } else {
        EXPECT_EQ(ins, INS_V2_FETCH);
        // Fetch numbers start at 1, because frame 0 is the answer's own first frame.
        EXPECT_EQ(static_cast<std::uint8_t>(outs[i][2]), i - req_packets + 1);
      }
    }
  }
}

TEST(MgmtSession, ResponseBeyondTheOneByteFetchNumberFails) {
  // 257 frames would need fetch number 256, which does not fit its one byte. 256 frames end at
  // number 255 and still pass, on the same session that has just failed.
  Rig rig([](const MgmtRequest&) { return MgmtReply::ok(std::string(257 * 232, 'r')); });
  auto s = rig.client->session();
  EXPECT_THROW(s->call(OP_DEVICE_INFO), std::out_of_range);
  rig.dev.set_script([](const MgmtRequest&) { return MgmtReply::ok(std::string(256 * 232, 'r')); });
  EXPECT_EQ(s->call(OP_DEVICE_INFO).size(), 256u * 232u);  // 255 fetches still go out
}

TEST(MgmtSession, RefusedAcknowledgementStopsTheRequest) {
  Rig rig(echo_script);
  rig.dev.set_ack_status(STATUS_BUSY);
  auto s = rig.client->session();
  try {
    // 200 bytes would take 1 + 199 / 56 = 4 packets. The device refuses the first, and the other
    // three must stay unsent.
    s->echo(std::string(200, 'x'));
    FAIL();
  } catch (const MgmtHidStatusError& e) {
    EXPECT_EQ(e.status(), STATUS_BUSY);
    EXPECT_EQ(e.op(), OP_ECHO);
  }
  EXPECT_EQ(rig.dev.out_reports().size(), 1u);  // nothing after the refused first packet
}

TEST(MgmtSession, ResponseStatusRaisesWithTheRequestOp) {
  // The error names the op that was asked for, 0x30, together with the status from the answer.
  Rig rig([](const MgmtRequest&) { return MgmtReply::error(0x42); });
  auto s = rig.client->session();
  try {
    s->call(OP_DEVICE_INFO);
    FAIL();
  } catch (const MgmtHidStatusError& e) {
    EXPECT_STREQ(e.what(), "mgmt-hid op=0x30 failed: status=0x42 (?)");
  }
}

TEST(MgmtSession, StaleFramesAreDrainedBeforeTheCallWithOneWarningEach) {
  Rig rig(echo_script);
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto s = rig.client->open_session();
  for (int i = 0; i < 3; ++i) rig.dev.push(resp(1, 0x30 + i));
  // All three frames must be in the inbox before the call starts. One arriving later would be met
  // during the wait for the answer, where stale frames are logged at debug level and in other
  // words.
  ASSERT_TRUE(eventually([&] { return s->inbox_size() == 3; }));
  EXPECT_EQ(s->echo("fresh"), "fresh");
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            (std::vector<std::string>{"session sid=1 drained stale frame op=0x30",
                                      "session sid=1 drained stale frame op=0x31",
                                      "session sid=1 drained stale frame op=0x32"}));
  s->close();
}

TEST(MgmtSession, SeventyStaleFramesInOneWaitAreCountedAndLoggedSparingly) {
  Rig rig([](const MgmtRequest&) { return MgmtReply::none(); });
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto s = rig.client->open_session();
  // Taken before the pusher starts, so that the thread can tell when this test's own request has
  // gone out.
  const std::size_t inits_before = sent_inits(rig.dev).size();
  std::thread pusher([&] {
    // Once the request is out the call is past its pre-call drain and waits.
    for (int i = 0; i < 10000 && sent_inits(rig.dev).size() == inits_before; ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 70; ++i) {
      // The inbox holds 64: a caller the scheduler holds back must not lose frames.
      for (int w = 0; w < 20000 && s->inbox_size() >= 32; ++w) std::this_thread::sleep_for(100us);
      rig.dev.push(resp(1, 0x77));
      std::this_thread::sleep_for(100us);
    }
  });
  try {
    s->call(OP_ECHO, "x", 2.0);
    FAIL();
  } catch (const platform::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "no response for sid=1 op=0x01 within 2.0s (drained 70 stale frame(s))");
  }
  pusher.join();
  std::vector<std::string> lines;
  for (const auto& m : cap.handler().messages_at(core::logging::DEBUG))
    if (m.find("drained stale frame") != std::string::npos) lines.push_back(m);
  // 70 frames leave five lines, the first for frame 1 and the last for frame 64. The full count
  // appears only in the text of the time-out.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "session sid=1: drained stale frame op=0x77 (expected 0x01) [#1]");
  EXPECT_EQ(lines[4], "session sid=1: drained stale frame op=0x77 (expected 0x01) [#64]");
  s->close();
}

TEST(MgmtSession, ZeroBudgetTakesAQueuedFrameOrFailsAtOnce) {
  Rig rig;
  auto s = rig.client->open_session();
  const auto t0 = std::chrono::steady_clock::now();
  try {
    // With an empty inbox and no budget the wait fails straight away, and the text still gives the
    // budget as 0.0s.
    s->wait_for_frame_with_op(OP_ECHO, 0.0);
    FAIL();
  } catch (const platform::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "no response for sid=1 op=0x01 within 0.0s (drained 0 stale frame(s))");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // no wait at all, with room for a loaded machine
  rig.dev.push(resp(1, OP_ECHO, "q"));
  // A wait without budget takes only what is already queued, so the frame has to have arrived
  // first.
  ASSERT_TRUE(eventually([&] { return s->inbox_size() == 1; }));
  EXPECT_EQ(s->wait_for_frame_with_op(OP_ECHO, 0.0).payload, std::string_view("q"));
  s->close();
}

TEST(MgmtSession, FullInboxDropsWithAWarningAndNeverBlocksTheReader) {
  Rig rig(echo_script);
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto idle = rig.client->open_session();
  // Nobody reads the inbox of sid 1, so of 70 frames 64 stay and 6 are dropped. If the reader
  // waited for room instead, the echo on sid 2 below would get no answer.
  for (int i = 0; i < 70; ++i) rig.dev.push(resp(1, 0x10));
  ASSERT_TRUE(eventually([&] { return cap.contains("session sid=1 inbox full, dropping frame op=0x10"); }));
  EXPECT_EQ(idle->inbox_size(), SESSION_INBOX_SIZE);
  auto other = rig.client->session();  // sid 2 still served at once
  EXPECT_EQ(other->echo("ok"), "ok");
  idle->close();
}

// ---------------------------------------------------------------- reader

TEST(MgmtHidReader, RoutesBySidAndDropsWhatDoesNotBelong) {
  Rig rig;
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto s = rig.client->open_session();
  rig.dev.push(resp(1, 0x01, "bad", 0x81));           // instruction below the range
  rig.dev.push(resp(1, 0x01, "bad", 0x8A));           // and above it
  rig.dev.push(resp(0, 0x21, "", INS_V2_RESP_INIT));  // sid 0: nobody
  rig.dev.push(resp(1, 0x55, "push", INS_V2_PUSH));   // a push for an open session
  // Reports are handled in the order they were pushed. Once the last of the four is in the inbox,
  // the other three have been dealt with.
  ASSERT_TRUE(eventually([&] { return s->inbox_size() == 1; }));
  EXPECT_EQ(s->wait_for_frame_with_op(0x55, 1.0).payload, std::string_view("push"));
  ASSERT_TRUE(eventually([&] { return cap.handler().size() >= 1; }));
  // The list is compared whole: the frame for sid 0 is logged, while the two with an instruction
  // outside the range are dropped without a line.
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "mgmt-hid: frame for unknown sid=0 op=0x21 ins=0x84 \u2014 dropping"}));
  s->close();
}

TEST(MgmtHidWrite, DeviceGoneMarksTheClientFailedOnceOtherErrorsPassThrough) {
  // EIO counts as gone on a write, along with ENODEV and ENXIO. The other two errors reach the
  // caller but leave the client running.
  struct Case {
    int err;
    bool gone;
  } cases[] = {{ENODEV, true}, {EIO, true}, {ENXIO, true}, {EACCES, false}, {EINVAL, false}};
  for (const Case& c : cases) {
    Rig rig(echo_script);
    core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
    rig.dev.device()->inject_error(HidOp::write, c.err, 2);
    auto s = rig.client->open_session();
    // The second call gets the same error number from the device although the first has already
    // marked the client failed. The log line must not come a second time.
    for (int i = 0; i < 2; ++i) {
      try {
        s->echo("x");
        FAIL();
      } catch (const platform::OsError& e) {
        EXPECT_EQ(e.error_number(), c.err);
      }
    }
    EXPECT_EQ(rig.client->is_hid_failed(), c.gone) << c.err;
    EXPECT_EQ(rig.client->is_stopped(), c.gone) << c.err;
    std::size_t gone_lines = 0;
    for (const auto& m : cap.messages())
      if (m.find("mgmt-hid write: device gone") != std::string::npos) ++gone_lines;
    EXPECT_EQ(gone_lines, c.gone ? 1u : 0u);
    s->close();
  }
}

TEST(MgmtHidReader, ReadDeviceGoneStopsEverythingAndTheClientAsksForARebuild) {
  Rig rig(echo_script);
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  // No call is under way here, so it is the reader alone that notices the loss.
  rig.dev.device()->unplug();
  ASSERT_TRUE(eventually([&] { return rig.client->is_hid_failed(); }));
  // The reader marks the device failed, then stops the client.
  EXPECT_TRUE(eventually([&] { return rig.client->is_stopped(); }));
  EXPECT_TRUE(eventually([&] { return !rig.client->reader_alive(); }));
  EXPECT_TRUE(cap.contains("Caller must rebuild MgmtHidClient from a fresh hid_device to resume."));
}

TEST(MgmtHidReader, LastingReadErrorPausesAndIsReportedOnceWithItsTrace) {
  Rig rig(echo_script);
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto s = rig.client->open_session();
  rig.dev.device()->inject_error(HidOp::read, EACCES, 3);
  rig.dev.push(resp(1, 0x31));  // wakes the read in flight; the next three fail
  rig.dev.push(resp(1, 0x32));
  // Three failures make three pauses of 100 ms. The clock starts after the pushes, when the first
  // pause may already be running, so the check asks for 250 ms and not 300.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return s->inbox_size() == 2; }));
  // Each failure is followed by a 100 ms pause, and reading goes on afterwards.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  std::size_t lines = 0;
  for (const auto& r : cap.records())
    if (r.message.find("mgmt-hid reader OSError") != std::string::npos) ++lines;
  // The same error three times in a row gives one line.
  EXPECT_EQ(lines, 1u);
  // EACCES does not mean that the device is gone, so the client survives and delivers both frames.
  EXPECT_FALSE(rig.client->is_hid_failed());
  s->close();
}

// A read connection whose read fails with something that is not an OS error.
class ThrowingConnection final : public platform::hid::ReportConnection {
 public:
  void write_report(std::span<const std::uint8_t>, platform::hid::Deadline, std::stop_token) override {}
  // Throws at once whatever the deadline or the stop token, so the reader's very first read ends
  // it.
  std::vector<std::uint8_t> read_report(platform::hid::Deadline, std::stop_token) override {
    throw std::logic_error("broken transport");
  }
  void close() override { closed = true; }
  std::atomic<bool> closed{false};
};

TEST(MgmtHidReader, UnexpectedEndMarksTheClientFailedForRebuild) {
  // The capture has to be in place first: the reader starts in the client's constructor and may
  // have failed before the next line runs.
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  MgmtHidClient client(std::make_unique<ThrowingConnection>(), std::make_unique<ThrowingConnection>(),
                       64);
  ASSERT_TRUE(eventually([&] { return client.is_hid_failed(); }));
  EXPECT_TRUE(client.is_stopped());
  EXPECT_TRUE(cap.contains("mgmt-hid reader ended unexpectedly (broken transport)"));
}

// ---------------------------------------------------------------- barrier and close

TEST(MgmtHidClient, BarrierDrainCountsStaleFramesAheadOfTheNonce) {
  for (int stale : {0, 3}) {
    Rig rig;
    // The script is set after construction because it pushes through the rig it belongs to.
    rig.dev.set_script([&rig, stale](const MgmtRequest& r) {
      // These frames go to the sid of the request and ahead of its answer, so the drain meets them
      // before its own nonce.
      for (int i = 0; i < stale; ++i) rig.dev.push(resp(static_cast<std::uint8_t>(r.sid), 0x21));
      return MgmtReply::ok(r.payload);
    });
    core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
    // The return value is the number of stale frames passed over, and each one also leaves a
    // warning.
    EXPECT_EQ(rig.client->barrier_drain(), static_cast<std::size_t>(stale));
    EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING).size(), static_cast<std::size_t>(stale));
    // The drain borrows a session for its exchange and has to give it back, also when no answer
    // came, as the silent device below shows.
    EXPECT_EQ(rig.client->free_sids().size(), 6u);
  }
  Rig silent([](const MgmtRequest&) { return MgmtReply::none(); });
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  // A nonce that does not come back is no error: the drain gives up after its 0.1 s, returns the
  // count so far and logs the fact.
  EXPECT_EQ(silent.client->barrier_drain(0.1), 0u);
  EXPECT_TRUE(cap.contains("barrier_drain: nonce response not seen in 0.1s (stale_seen=0)"));
  EXPECT_EQ(silent.client->free_sids().size(), 6u);
}

TEST(MgmtHidClient, CloseSendsTheSessionOneStatusReportAndClosesOnce) {
  Rig rig(echo_script);
  const auto before = rig.dev.out_reports().size();
  rig.client->close();
  const auto outs = rig.dev.out_reports();
  ASSERT_EQ(outs.size(), before + 1);
  // The length is given because the literal contains zero bytes, at the first of which the string
  // would otherwise end. The rest of the 64-byte report is zero.
  std::string expected("\x88\x01\x00\x03\x00\x00\x00\x40", 8);
  expected.resize(64, '\0');
  EXPECT_EQ(outs.back(), expected);
  EXPECT_EQ(rig.dev.device()->open_connections(), 0u);
  EXPECT_FALSE(rig.client->reader_alive());
  // A second close finds its work done: it sends no further report and does not turn the client
  // into a failed one.
  rig.client->close();  // nothing more
  EXPECT_EQ(rig.dev.out_reports().size(), before + 1);
  EXPECT_FALSE(rig.client->is_hid_failed());
}

TEST(MgmtHidClient, CloseOnAGoneDeviceReturnsAndClosesBothConnections) {
  Rig rig(echo_script);
  rig.dev.device()->unplug();
  // Waits for the reader to notice, so that close runs on a client already marked failed.
  ASSERT_TRUE(eventually([&] { return rig.client->is_hid_failed(); }));
  rig.client->close();
  EXPECT_EQ(rig.dev.device()->open_connections(), 0u);
}

// ---------------------------------------------------------------- operations

TEST(MgmtSessionOps, RequestPayloadsOnTheWire) {
  // slots() needs bytes to decode, so it gets a real answer; the other operations here accept an
  // empty one.
  Rig rig([](const MgmtRequest& r) {
    if (r.op == OP_SLOTS) return MgmtReply::ok(std::string("\x01\x07\x02\x03", 4));
    return MgmtReply::ok();
  });
  auto s = rig.client->open_session();
  // Numbers go lowest byte first: 0x01020304 is sent as 04 03 02 01. After the MAC, force_connect
  // sends the address type and a flag byte, which is 01 by default, 00 without kick_current and 02
  // with extended, where the 01 is gone although kick_current was left alone; SLOT_KIND_BRIDGE
  // makes it 12. SLOTS_DISABLE sends its sub-op alone and leaves out the 9.
  struct Case {
    std::function<void()> run;
    std::uint8_t op;
    std::string payload;
  } cases[] = {
      {[&] { s->adv_reset(); }, OP_ADV_RESET, "\x03"},
      {[&] { s->slots(); }, OP_SLOTS, std::string(1, '\0')},
      {[&] { s->slots(SLOTS_ENABLE, 4); }, OP_SLOTS, "\x01\x04"},
      {[&] { s->slots(SLOTS_DISABLE, 9); }, OP_SLOTS, "\x02"},
      {[&] { s->force_connect(MAC_A); }, OP_FORCE_CONNECT, MAC_A + "\x01\x01"},
      {[&] { s->force_connect(MAC_A, {.kick_current = false}); }, OP_FORCE_CONNECT,
       MAC_A + std::string("\x01\x00", 2)},
      {[&] { s->force_connect(MAC_A, {.extended = true, .kind = SLOT_KIND_BRIDGE}); },
       OP_FORCE_CONNECT, MAC_A + "\x01\x12"},
      {[&] { s->force_connect(MAC_A, {.addr_type = 0, .extended = true}); }, OP_FORCE_CONNECT,
       MAC_A + std::string("\x00\x02", 2)},
      {[&] { s->disconnect(ROUTE_SLOT_SECONDARY); }, OP_DISCONNECT, "\x01\x01"},
      {[&] { s->disconnect(MAC_B); }, OP_DISCONNECT, std::string("\x00\x03", 2) + MAC_B},
      {[&] { s->set_settings("12345"); }, OP_SET_SETTINGS, "12345"},
      {[&] { s->adv_payload(0x01020304); }, OP_ADV_PAYLOAD, "\x04\x03\x02\x01"},
      {[&] { s->echo(""); }, OP_ECHO, ""},
  };
  for (const Case& c : cases) {
    const auto before = rig.dev.requests().size();
    c.run();
    const auto reqs = rig.dev.requests();
    // Each operation must cost exactly one request, or the payload compared next could be that of
    // another.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().op, c.op);
    EXPECT_EQ(reqs.back().payload, c.payload);
  }
  s->close();
}

TEST(MgmtSessionOps, RefusedArgumentsSendNothing) {
  Rig rig(echo_script);
  auto s = rig.client->open_session();
  // These calls fail while their arguments are checked. The texts are part of the contract and
  // name the offending value or the allowed range.
  struct Case {
    std::function<void()> run;
    const char* text;
  } cases[] = {
      {[&] { s->slots(SLOTS_ENABLE); }, "SLOTS_ENABLE needs want_total 1..255"},
      {[&] { s->slots(SLOTS_ENABLE, 0); }, "SLOTS_ENABLE needs want_total 1..255"},
      {[&] { s->slots(SLOTS_ENABLE, 256); }, "SLOTS_ENABLE needs want_total 1..255"},
      {[&] { s->slots(3); }, "unknown OP_SLOTS sub-op 3"},
      {[&] { s->force_connect(MAC_A.substr(0, 5)); }, "mac must be 6 bytes, got 5"},
      {[&] { s->force_connect(MAC_A, {.addr_type = 4}); }, "addr_type out of range: 4"},
      {[&] { s->force_connect(MAC_A, {.extended = true, .kind = 0}); }, "unknown slot kind 0"},
      {[&] { s->disconnect(MAC_A + "x"); }, "mac must be 6 bytes, got 7"},
      {[&] { s->set_settings("1234"); }, "settings must be \u22655 bytes, got 4"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      // Adds a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // A route must fit 16 bits and a sequence number 32. Each call here is one past its limit and
  // gets out_of_range, where the cases above get invalid_argument.
  EXPECT_THROW(s->disconnect(std::int64_t{0x10000}), std::out_of_range);
  EXPECT_THROW(s->adv_payload(0x100000000LL), std::out_of_range);
  // Checked once at the end: none of the refused calls reached the device.
  EXPECT_TRUE(rig.dev.requests().empty());
  s->close();
}

TEST(MgmtSessionOps, AdvPayloadReadsItsAnnouncedLength) {
  std::string reply;
  // The script refers to reply itself, so each assignment below changes the next answer.
  Rig rig([&](const MgmtRequest&) { return MgmtReply::ok(reply); });
  auto s = rig.client->open_session();
  reply = "\x00\x00\x00\x00";
  EXPECT_EQ(s->adv_payload(1), (AdvPayload{0, ""}));
  // The fifth byte announces 3 bytes of data but only two follow. The result keeps the announced 3
  // next to the two bytes that came.
  reply = std::string("\x00\x00\x00\x00\x03\xAA\xBB", 7);
  EXPECT_EQ(s->adv_payload(1), (AdvPayload{3, "\xAA\xBB"}));
  // Here 1 byte is announced and two follow; the surplus is cut off.
  reply = std::string("\x00\x00\x00\x00\x01\xAA\xBB", 7);
  EXPECT_EQ(s->adv_payload(1), (AdvPayload{1, "\xAA"}));
  s->close();
}

TEST(MgmtSessionOps, ListSlotsPagesFromWhatTheBridgeReturnedAndStopsAt64) {
  std::atomic<bool> endless{true};
  Rig rig([&](const MgmtRequest& r) {
    // The first byte of the request is the index to go on from. The script answers with a single
    // slot at that index, so the next request shows whether the client counted on from what it
    // received.
    const int first = static_cast<std::uint8_t>(r.payload[0]);
    SlotInfo a{.index = first, .kind = 1, .mac = MAC_A};
    // The last of these four bytes tells whether more slots follow. While endless is set it stays
    // 1 and the bridge itself does not end the list.
    std::string p{static_cast<char>(200), static_cast<char>(first), 1, static_cast<char>(endless ? 1 : 0)};
    append_slot_record(p, a);
    return MgmtReply::ok(p);
  });
  auto s = rig.client->open_session();
  const auto all = s->list_slots();
  // One slot a page makes 64 requests for the indices 0 to 63, and there the client stops by
  // itself, although the bridge still announces more.
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(rig.dev.request_count(OP_SLOT_LIST), 64u);
  EXPECT_EQ(all.back().index, 63);
  endless = false;
  EXPECT_EQ(s->list_slots().size(), 1u);
  s->close();
}

// ---------------------------------------------------------------- tunnel

// A bridge that answers every forward and poll from a script of tunnel results.
struct TunnelRig {
  explicit TunnelRig(std::function<std::string(const MgmtRequest&)> answer)
      : sleeper(clock), rig([answer](const MgmtRequest& r) { return MgmtReply::ok(answer(r)); },
                            MgmtHidClientOptions{&clock, &sleeper}) {}
  // The client holds pointers to the clock and the sleeper, so both are declared before the rig
  // and outlive it. With them a budget of 30 s passes without 30 s of real waiting.
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  Rig rig;
};

// The outer answer of a tunnel op: the status, the length of the blob in two bytes, low byte
// first, then the blob.
std::string forward_reply(std::uint8_t status, std::string_view blob = {}) {
  std::string p{static_cast<char>(status), static_cast<char>(blob.size() & 0xFF),
                static_cast<char>(blob.size() >> 8)};
  return p + std::string(blob);
}

// The inner result that travels in the blob: op, request id with its low byte first, status and
// payload. Request 4 carries the id bytes 04 00.
std::string sub_reply(std::uint8_t op, std::uint16_t req_id, std::uint8_t status, std::string_view payload) {
  return std::string{static_cast<char>(op), static_cast<char>(req_id & 0xFF),
                     static_cast<char>(req_id >> 8), static_cast<char>(status)} +
         std::string(payload);
}

std::uint16_t req_id_of(const MgmtRequest& forward) {
  // route (2) + mac (6) + length (2), then the sub-protocol header.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(forward.payload[11]) |
                                    (static_cast<std::uint8_t>(forward.payload[12]) << 8));
}

TEST(MgmtTunnel, PendingForeverEndsInTimeoutAfterTheRouteBudget) {
  struct Case {
    std::int64_t route;
    double timeout;
  } cases[] = {{ROUTE_SLOT_SECONDARY, 2.0}, {route_for_slot(LEGACY_SLOTS), 2.0},
               {ROUTE_BY_MAC, 2.0}, {route_for_slot(LEGACY_SLOTS), 30.0}};
  for (const Case& c : cases) {
    TunnelRig t([](const MgmtRequest&) { return forward_reply(TUNNEL_PENDING); });
    auto s = t.rig.client->open_session();
    const auto r = s->tunnel_sub_call(c.route, TUNNEL_OP_PING, {},
                                      {.mac = MAC_A, .timeout = c.timeout});
    EXPECT_EQ(r.outer, (TunnelResult{TUNNEL_TIMEOUT, ""}));
    EXPECT_FALSE(r.inner);
    // Routes from 0x102 up get at least 10 s whatever was asked, and a longer time-out stands. A
    // call with 2 s is thus polled for 10 s there, 500 polls at 20 ms, but for 2 s and 100 polls
    // on the secondary slot. The 30 s call makes 1500.
    const double budget = c.route >= 0x102 ? std::max(c.timeout, 10.0) : c.timeout;
    EXPECT_NEAR(static_cast<double>(t.rig.dev.request_count(OP_TUNNEL_POLL)), budget / 0.02, 1.0);
    const double slept = std::chrono::duration<double>(t.sleeper.total_slept()).count();
    EXPECT_NEAR(slept, budget, 0.05) << c.route;
    s->close();
  }
}

TEST(MgmtTunnel, FirstAnswerOtherThanPendingIsReturnedWithoutPolling) {
  for (std::uint8_t status : {TUNNEL_OK, TUNNEL_BUSY, TUNNEL_NO_SUCH_ROUTE}) {
    TunnelRig t([status](const MgmtRequest&) { return forward_reply(status, "blob"); });
    auto s = t.rig.client->open_session();
    // Statuses such as BUSY are returned to the caller, not thrown. Only PENDING leads to polling.
    EXPECT_EQ(s->tunnel_forward(ROUTE_SLOT_PRIMARY, "x").status, status);
    EXPECT_EQ(t.rig.dev.request_count(OP_TUNNEL_POLL), 0u);
    s->close();
  }
}

TEST(MgmtTunnel, RequestIdsComeFromOneCounterPerClientAndMismatchesFail) {
  std::atomic<int> skew{0};
  TunnelRig t([&](const MgmtRequest& r) {
    const std::uint16_t id = static_cast<std::uint16_t>(req_id_of(r) + skew.load());
    return forward_reply(TUNNEL_OK, sub_reply(0, id, 0, ""));
  });
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    // Each ping uses a new session, yet the ids run on 1, 2, 3. A counter in the session would
    // start again at 1 and could match a late answer to an earlier call.
    auto s = t.rig.client->session();  // a session per call, as the caches do
    ASSERT_TRUE(s->tunnel_ping(ROUTE_SLOT_PRIMARY).inner);
  }
  for (const auto& r : t.rig.dev.requests()) ids.push_back(req_id_of(r));
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3}));
  // From here on the device answers with the id before the one it was sent, as a late reply would:
  // the fourth ping sends 4 and gets 3.
  skew = -1;
  auto s = t.rig.client->session();
  try {
    s->tunnel_ping(ROUTE_SLOT_PRIMARY);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "tunnel req_id mismatch: sent 0x0004, got 0x0003");
  }
}

TEST(MgmtTunnel, ShortTunnelRepliesAreRefusedByTheCodecs) {
  // The first reply is two bytes long, shorter than the three-byte outer header. The last one
  // reports success with an empty blob, in which no inner header fits.
  for (const std::string& reply : {std::string("\x00\x05", 2), forward_reply(TUNNEL_OK, "\x00\x01"),
                                   forward_reply(TUNNEL_OK, "")}) {
    TunnelRig t([&](const MgmtRequest&) { return reply; });
    auto s = t.rig.client->session();
    EXPECT_THROW(s->tunnel_ping(ROUTE_SLOT_PRIMARY), std::invalid_argument);
    EXPECT_EQ(t.rig.client->free_sids().size(), 5u);  // the session stays open and usable
  }
}

TEST(MgmtTunnel, RequestIdCounterSkipsZeroOnWrap) {
  Rig rig;
  std::uint16_t last = 0;
  // The counter starts at 1, so 65535 draws end at 65535. The next 16-bit value would be 0, and
  // the counter goes to 1 instead.
  for (int i = 0; i < 65535; ++i) last = rig.client->next_tunnel_req_id();
  EXPECT_EQ(last, 65535);
  EXPECT_EQ(rig.client->next_tunnel_req_id(), 1);
  EXPECT_EQ(rig.client->next_tunnel_req_id(), 2);
}

TEST(MgmtTunnel, SleepAndFillPayloadsAndDerivedBudget) {
  TunnelRig t([](const MgmtRequest& r) { return forward_reply(TUNNEL_OK, sub_reply(0, req_id_of(r), 0, "")); });
  auto s = t.rig.client->open_session();
  // The time goes out in 16 bits, low byte first, followed by the keepalive flag: 1500 is 0x05DC,
  // sent as DC 05 01. Of 70000, which is 0x11170, the low 16 bits remain and are sent as 70 11.
  s->tunnel_sleep(ROUTE_SLOT_PRIMARY, 1500);
  s->tunnel_sleep(ROUTE_SLOT_PRIMARY, 1500, {.emit_keepalive = false});
  s->tunnel_sleep(ROUTE_SLOT_PRIMARY, 70000);
  // Both values are cut to their field: the seed 0x1AB becomes AB and the length 0x10203 becomes
  // 0x0203. The length is sent high byte first, as 02 03, the other way round from the time in
  // tunnel_sleep.
  s->tunnel_fill(ROUTE_SLOT_PRIMARY, {.seed = 0x1AB, .resp_len = 0x10203});
  s->tunnel_fill(ROUTE_SLOT_PRIMARY);
  std::vector<std::string> bodies;
  // The body starts after 14 bytes: route 2, MAC 6, length 2 and the inner header of 4.
  for (const auto& r : t.rig.dev.requests()) bodies.push_back(r.payload.substr(14));
  EXPECT_EQ(bodies, (std::vector<std::string>{"\xDC\x05\x01", std::string("\xDC\x05\x00", 3),
                                              "\x70\x11\x01", "\xAB\x02\x03", std::string(3, '\0')}));
  s->close();
}

TEST(MgmtTunnel, UnwrapExtensionOutcomes) {
  const TunnelResult ok{TUNNEL_OK, ""};
  auto inner = [](std::uint8_t status, std::string payload) {
    return std::optional<TunnelSubResult>(TunnelSubResult{TUNNEL_OP_CUSTOM_CMD, 1, status, std::move(payload)});
  };
  // The checks run from the outside in: the tunnel's status, a missing inner result, the inner
  // status, the length and last the status word. So the first case reports the transport although
  // its inner answer is too short as well. The final two bytes are the status word: 01 6A 80 is
  // refused as 0x6a80 despite the data byte before it, while 01 02 90 00 succeeds and returns 01
  // 02.
  struct Case {
    TunnelResult outer;
    std::optional<TunnelSubResult> inner;
    const char* error;
    std::string data;
  } cases[] = {
      {{TUNNEL_BUSY, ""}, inner(0, "\x90"), "tunnel transport failed: BUSY", ""},
      {ok, std::nullopt, "tunnel custom-cmd failed: no-sub-result", ""},
      {ok, inner(TUNNEL_SUB_STATUS_BUSY, ""), "tunnel custom-cmd failed: BUSY", ""},
      {ok, inner(0, "\x6A"), "extension response too short: 6a", ""},
      {ok, inner(0, ""), "extension response too short: ", ""},
      {ok, inner(0, "\x01\x6A\x80"), "extension command rejected: SW=0x6a80", ""},
      {ok, inner(0, std::string("\x90\x00", 2)), nullptr, ""},
      {ok, inner(0, std::string("\x01\x02\x90\x00", 4)), nullptr, "\x01\x02"},
  };
  for (const Case& c : cases) {
    // A case without an error text is expected to succeed and return its data.
    if (c.error) {
      try {
        unwrap_tunnel_extension(c.outer, c.inner);
        ADD_FAILURE() << c.error;
      } catch (const MgmtHidError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(unwrap_tunnel_extension(c.outer, c.inner), c.data);
    }
  }
}

TEST(MgmtTunnel, SetTimeSendsTheGivenStampAndSettingsBodyErrors) {
  std::string body("\x90\x00", 2);
  TunnelRig t([&](const MgmtRequest& r) {
    return forward_reply(TUNNEL_OK, sub_reply(TUNNEL_OP_CUSTOM_CMD, req_id_of(r), 0, body));
  });
  auto s = t.rig.client->open_session();
  // A stamp of 0 is sent as 0 and not replaced by the current time.
  s->set_time(ROUTE_SLOT_PRIMARY, 0);
  s->set_time(ROUTE_SLOT_PRIMARY, 1700000000);
  const auto reqs = t.rig.dev.requests();
  EXPECT_EQ(reqs[0].payload.substr(14), std::string("\x00\xC1\x00\x00\x07\x01\x00\x00\x00\x00\x00\x00", 12));
  // The stamp is sent high byte first: 1700000000 is 0x6553F100, the last four bytes here.
  EXPECT_EQ(reqs[1].payload.substr(14), std::string("\x00\xC1\x00\x00\x07\x01\x00\x00\x65\x53\xF1\x00", 12));
  // The device sends nothing but the status word. The raw read strips it and returns an empty
  // string, whereas the decoding read refuses a body that short.
  EXPECT_EQ(s->read_settings_raw(ROUTE_SLOT_PRIMARY), "");
  EXPECT_THROW(s->read_settings(ROUTE_SLOT_PRIMARY), std::invalid_argument);
  // Seven bytes in front of the status word are enough to decode: the leading 01 is the version
  // and the trailing 2A the time, 42.
  body = std::string("\x01\x00\x00\x00\x00\x00\x2A\x90\x00", 9);
  const SettingsView v = s->read_settings(ROUTE_SLOT_PRIMARY);
  EXPECT_EQ(v.version, 1);
  EXPECT_EQ(v.timestamp, 42);
  s->close();
}

// ---------------------------------------------------------------- caches

RouteInfo route(int slot, const std::string& mac, bool connected, std::int8_t rssi = -40,
                bool caps = true) {
  RouteInfo r;
  r.slot_id = static_cast<std::uint8_t>(slot);
  r.mac = mac;
  r.connected = connected;
  r.rssi_dbm = rssi;
  // Whether the badge's capabilities have arrived is a flag of its own. The capability bits are
  // filled in either way, so a test that clears the flag shows that it is the flag that counts.
  r.badge_caps_received = caps;
  r.badge_tunnel_caps = static_cast<std::uint32_t>(DEFAULT_BADGE_CAPS);
  return r;
}

// Encodes the answer to a route listing: a count byte, then one record per route in a fixed field
// order, with the name preceded by its length in one byte. The order and widths have to match the
// client's decoder, or each later field of a record shifts.
std::string route_list_payload(const std::vector<RouteInfo>& routes) {
  std::string p(1, static_cast<char>(routes.size()));
  for (const RouteInfo& r : routes) {
    p.push_back(static_cast<char>(r.slot_id));
    p += r.mac;
    p.push_back(static_cast<char>(r.addr_type));
    p.push_back(static_cast<char>(r.family));
    p.push_back(static_cast<char>(r.connected ? 1 : 0));
    p.push_back(static_cast<char>(r.rssi_dbm));
    p.push_back(static_cast<char>(r.name.size()));
    p += r.name;
    // The 32 capability bits go lowest byte first.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((r.badge_tunnel_caps >> (8 * i)) & 0xFF));
    p.push_back(static_cast<char>(r.badge_tunnel_max_blob & 0xFF));
    p.push_back(static_cast<char>(r.badge_tunnel_max_blob >> 8));
    p.push_back(static_cast<char>(r.badge_protocol_version));
    p.push_back(static_cast<char>(r.badge_caps_received ? 1 : 0));
  }
  return p;
}

struct CacheRig {
  CacheRig()
      : rig([this](const MgmtRequest& r) -> MgmtReply {
              // Tests change the fields below while the rig is running, so the script takes the
              // lock for the whole of each answer.
              std::lock_guard lock(mu);
              if (r.op == OP_ROUTE_LIST) {
                // No answer at all rather than an error status, so the fetch runs into its
                // time-out.
                if (fail_routes) return MgmtReply::none();
                return MgmtReply::ok(route_list_payload(routes));
              }
              return MgmtReply::ok(forward_reply(TUNNEL_OK, sub_reply(TUNNEL_OP_GET_TALVENOR_INFO,
                                                                      req_id_of(r), info_status, "\xA0")));
            },
            MgmtHidClientOptions{&clock, nullptr}) {}
  void advance(double s) { clock.advance(std::chrono::duration<double>(s)); }
  std::mutex mu;
  // These fields are declared before rig, whose script reads them through this, so they exist
  // before the first request and outlive the client.
  std::vector<RouteInfo> routes{route(1, MAC_A, true)};
  bool fail_routes = false;
  std::uint8_t info_status = 0;
  core::FakeClock clock;
  Rig rig;
};

TEST(MgmtCaches, RouteLifetimeGrowsWhileStableAndFallsBackOnChange) {
  CacheRig c;
  auto& client = *c.rig.client;
  const RouteList first = client.cached_routes();
  EXPECT_EQ(client.cached_routes(), first);  // same shared list, no exchange
  EXPECT_EQ(c.rig.dev.request_count(OP_ROUTE_LIST), 1u);
  std::vector<double> lifetimes{*client.route_snapshot_lifetime()};
  for (int i = 0; i < 6; ++i) {
    // Moves the clock by exactly the current lifetime, which is enough to make the snapshot stale,
    // so each round fetches anew.
    c.advance(*client.route_snapshot_lifetime());
    {
      std::lock_guard lock(c.mu);
      c.routes[0].rssi_dbm = static_cast<std::int8_t>(-30 - i);  // signal changes do not count
      if (i == 2) c.routes.push_back(route(2, MAC_B, false));  // nor a disconnected route
    }
    client.cached_routes();
    lifetimes.push_back(*client.route_snapshot_lifetime());
  }
  // A fetch that finds the same connected routes multiplies the lifetime by 1.5, up to 5 s: 0.75,
  // 1.125, 1.6875 and so on. After 3.796875 the next step would be 5.695, so the cap applies.
  EXPECT_EQ(lifetimes, (std::vector<double>{0.75, 1.125, 1.6875, 2.53125, 3.796875, 5.0, 5.0}));
  {
    std::lock_guard lock(c.mu);
    c.routes[1].connected = true;
  }
  // A route that became connected is a real change, so the lifetime falls back to 0.75.
  client.cached_routes({.force = true});
  EXPECT_EQ(*client.route_snapshot_lifetime(), 0.75);
  // Invalidating forces a new fetch but does not forget what the routes looked like: they compare
  // as unchanged, and the lifetime grows to 0.75 * 1.5 = 1.125.
  client.invalidate_caches();
  client.cached_routes();
  EXPECT_EQ(*client.route_snapshot_lifetime(), 1.125);
}

TEST(MgmtCaches, MaxAgeAndFailedFetchKeepTheSnapshot) {
  CacheRig c;
  auto& client = *c.rig.client;
  const RouteList first = client.cached_routes();
  // No snapshot is young enough for an age limit of 0, so this call fetches although the clock
  // stands still. The lifetime grows to 1.125 with it.
  client.cached_routes({.max_age = 0.0});
  EXPECT_EQ(c.rig.dev.request_count(OP_ROUTE_LIST), 2u);
  {
    std::lock_guard lock(c.mu);
    c.fail_routes = true;
  }
  EXPECT_THROW(client.cached_routes({.force = true, .timeout = 0.05}), platform::TimeoutError);
  // The failed fetch neither shortened nor cleared the lifetime, and its session came back.
  EXPECT_EQ(*client.route_snapshot_lifetime(), 1.125);
  EXPECT_EQ(client.free_sids().size(), 6u);
}

TEST(MgmtCaches, BadgeInformationIsCachedWithFailuresAndAskedThroughItsSlot) {
  CacheRig c;
  auto& client = *c.rig.client;
  {
    std::lock_guard lock(c.mu);
    // MAC_A is listed twice, disconnected in slot 1 and connected in slot 2, so the lookup has to
    // pass over the first match. MAC_B is connected, but its capabilities have not arrived.
    c.routes = {route(1, MAC_A, false), route(2, MAC_A, true), route(3, MAC_B, true, -40, false)};
  }
  EXPECT_EQ(client.cached_talvenor_info_cbor(MAC_A), std::optional<std::string>("\xA0"));
  const auto fwd = c.rig.dev.requests().back();
  EXPECT_EQ(fwd.op, OP_TUNNEL_FORWARD);
  EXPECT_EQ(fwd.payload.substr(0, 8), std::string("\x01\x01", 2) + MAC_A);  // slot 2's route, its MAC
  const auto exchanges = c.rig.dev.requests().size();
  // Answered from the cache: the count of forwards further down stays at 1.
  EXPECT_EQ(client.cached_talvenor_info_cbor(MAC_A), std::optional<std::string>("\xA0"));
  EXPECT_EQ(client.cached_talvenor_info_cbor(MAC_B), std::nullopt);  // caps not received
  EXPECT_EQ(client.cached_talvenor_info_cbor(std::string(6, 'z')), std::nullopt);
  EXPECT_EQ(client.cached_talvenor_info_cbor(std::string(6, 'z')), std::nullopt);
  EXPECT_EQ(c.rig.dev.request_count(OP_TUNNEL_FORWARD), 1u);
  EXPECT_LE(c.rig.dev.requests().size(), exchanges + 1);  // at most one route refresh
  // Two seconds are enough to make the cached information stale, so the next call asks the badge
  // again and meets the failure set below.
  c.advance(2.0);
  {
    std::lock_guard lock(c.mu);
    c.info_status = TUNNEL_SUB_STATUS_INTERNAL;
  }
  EXPECT_EQ(client.cached_talvenor_info_cbor(MAC_A), std::nullopt);
  // The failure is cached like an answer. The second call returns nothing without another forward,
  // which keeps the total at 2.
  EXPECT_EQ(client.cached_talvenor_info_cbor(MAC_A), std::nullopt);
  EXPECT_EQ(c.rig.dev.request_count(OP_TUNNEL_FORWARD), 2u);
}

// ---------------------------------------------------------------- advertisements

struct RingRig {
  RingRig() : ring(bus), client(client_on(bus, ring.path())) {}
  VirtualHidBus bus;
  MgmtRingDevice ring;
  std::unique_ptr<MgmtHidClient> client;
};

TEST(MgmtAdvPuller, SubscriptionsSeeOnlyNewEntriesInOrder) {
  RingRig r;
  r.ring.add(10);
  auto sub = r.client->subscribe_adv();
  // Ten entries have the numbers 0 to 9. The cursor starts on the newest and not behind it, so
  // that one is still delivered: 9 to 49 makes the 41 entries expected below.
  EXPECT_EQ(sub->cursor(), 9);  // the ring's head
  r.ring.add(40);
  std::vector<AdvCacheEntry> got;
  ASSERT_TRUE(eventually([&] {
    // Entries may come in several batches, and a read moves the cursor past what it returns, so
    // they are gathered over many polls.
    for (auto& e : sub->read()) got.push_back(std::move(e));
    return got.size() >= 41;
  }));
  ASSERT_EQ(got.size(), 41u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, 9 + static_cast<std::int64_t>(i));
    EXPECT_EQ(got[i].summary, AdvSummary::decode(MgmtRingDevice::summary_bytes(got[i].seq)));
  }
  EXPECT_EQ(sub->delivered(), 41);
  EXPECT_EQ(sub->missed_count(), 0);
  const auto before = sub->cursor();
  // A read that finds nothing leaves the cursor where it is.
  EXPECT_TRUE(sub->read().empty());
  EXPECT_EQ(sub->cursor(), before);
  auto late = r.client->subscribe_adv();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(late->read().empty());  // nothing cached before it was made
  sub->close();
  sub->close();
  EXPECT_THROW(sub->read(), MgmtHidError);
  // Closing sub twice takes it off the count once, and late is the one that remains.
  EXPECT_EQ(r.client->adv_cache_stats().subscribers, 1u);
}

TEST(MgmtAdvPuller, FullCacheCountsWholeBatchesAndSlowReadersCountMisses) {
  RingRig r;
  auto sub = r.client->subscribe_adv();  // cursor 0 on an empty ring
  r.client->pause_puller();
  // Leaves time for a read already under way to end, so that the new entries are fetched after the
  // puller resumes.
  std::this_thread::sleep_for(150ms);
  r.ring.add(500);
  r.client->resume_puller();
  ASSERT_TRUE(eventually([&] { return r.client->adv_cache_stats().cached_entries == 500; }));
  r.client->pause_puller();
  std::this_thread::sleep_for(150ms);
  r.ring.add(32);
  r.client->resume_puller();
  ASSERT_TRUE(eventually([&] { return r.client->adv_cache_stats().bridge_cursor == 532; }));
  AdvCacheStats s = r.client->adv_cache_stats();
  EXPECT_EQ(s.cached_entries, 512u);
  // The 32 new entries found 500 of 512 places taken and pushed out the numbers 0 to 19, so the
  // oldest is now 20. The counter is still 0 after that; the next 32, which meet a full cache,
  // count whole.
  EXPECT_EQ(s.cache_dropped, 0);
  EXPECT_EQ(s.oldest_seq, 20);
  EXPECT_EQ(s.newest_seq, 531);
  r.ring.add(32);
  ASSERT_TRUE(eventually([&] { return r.client->adv_cache_stats().bridge_cursor == 564; }));
  EXPECT_EQ(r.client->adv_cache_stats().cache_dropped, 32);
  const auto got = sub->read();
  EXPECT_EQ(got.size(), 512u);
  // The subscriber stands at 0 and the cache now starts at 564 - 512 = 52, so it has missed 52
  // entries and gets the other 512.
  EXPECT_EQ(sub->missed_count(), 52);
}

TEST(MgmtAdvPuller, RingRestartEmptiesTheCacheAndReadersStartAgainFromZero) {
  RingRig r;
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto sub = r.client->subscribe_adv();
  r.ring.add(100);
  // The predicate drains the subscription until its cursor is at 100, so that nothing from before
  // the restart is left to read.
  ASSERT_TRUE(eventually([&] { return sub->read().size() > 0 && sub->cursor() == 100; }, 3000ms));
  // After the restart the ring holds the numbers 0 to 4. Its head of 4 lies below the puller's
  // cursor of 100, which is how the log line at the end describes the restart.
  r.ring.restart(5);
  ASSERT_TRUE(eventually([&] { return r.client->adv_epoch() == 1; }));
  std::vector<AdvCacheEntry> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : sub->read()) got.push_back(e);
    return got.size() == 5;
  }));
  EXPECT_EQ(got.front().seq, 0);
  // The jump back to 0 is not counted as missed entries.
  EXPECT_EQ(sub->missed_count(), 0);
  EXPECT_TRUE(cap.contains("adv puller: bridge ring restarted (head 4, cursor 100); re-reading it from the start"));
}

TEST(MgmtAdvPuller, FellBehindIsLoggedAndReadingGoesOn) {
  VirtualHidBus bus;
  MgmtRingDevice ring(bus, 64);
  auto client = client_on(bus, ring.path());
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto sub = client->subscribe_adv();
  client->pause_puller();
  std::this_thread::sleep_for(150ms);
  ring.add(200);  // the ring keeps 136..199
  client->resume_puller();
  ASSERT_TRUE(eventually([&] { return client->adv_cache_stats().bridge_cursor == 200; }));
  // The first read asks from 0 and gets the oldest 32 entries, 136 to 167, so the cursor lands on
  // 168. The entries that the ring still had are all cached, as the oldest number shows.
  EXPECT_TRUE(cap.contains("adv puller fell behind bridge ring; cursor advanced from 0 to 168"));
  EXPECT_EQ(client->adv_cache_stats().oldest_seq, 136);
}

TEST(MgmtAdvPuller, PauseStopsReadsAndTheStallMeasure) {
  RingRig r;
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  EXPECT_FALSE(r.client->adv_puller_stalled_for());
  r.client->pause_puller();
  // Pauses do not add up: after two of them the single resume below starts the puller.
  r.client->pause_puller();
  auto sub = r.client->subscribe_adv();  // a pause set before the start holds the puller
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(r.ring.adv_reads(), 0u);
  // A puller that is held on purpose has no stall time at all.
  EXPECT_FALSE(r.client->adv_puller_stalled_for());
  r.client->resume_puller();
  ASSERT_TRUE(eventually([&] { return r.ring.adv_reads() > 0; }));
  // Once reads succeed the value is present and counts from the last good one, so it stays small.
  EXPECT_TRUE(r.client->adv_puller_stalled_for());
  EXPECT_LT(*r.client->adv_puller_stalled_for(), 1.0);
  // From now on the device refuses reads of the ring, while the client and its session stay
  // intact.
  r.ring.fail_op(OP_ADV_READ, STATUS_INTERNAL);
  r.ring.add(1);  // announced: the puller reads again
  // A read in flight may still succeed; once one has failed, every later one fails too.
  ASSERT_TRUE(eventually([&] { return cap.contains("adv puller read failed; backing off"); }));
  const auto frozen = r.client->adv_puller_stalled_for();
  ASSERT_TRUE(frozen);
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(*r.client->adv_puller_stalled_for(), *frozen + 0.25);  // failures do not refresh it
}

// Context switches of this process's threads whose name starts with `prefix`, by
// thread id.
std::map<std::string, double> thread_switches(const std::string& prefix) {
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // Relies on Linux, which lists a process's threads under /proc and cuts their names to 15
    // characters. That is why the caller passes a short prefix.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(task.path() / "status");
    double n = 0;
    for (std::string line; std::getline(status, line);) {
      // Both kinds of switches are added up. A thread that wakes has to leave the processor again,
      // so even a brief wake-up changes the sum.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::stod(line.substr(line.find(':') + 1));
    }
    out[task.path().filename().string()] = n;
  }
  return out;
}

// Caught up with a quiet ring, the client's threads sleep until the bridge sends
// something unasked: no reads and no wake-ups; an announcement brings one read.
TEST(MgmtAdvPuller, AQuietRingCostsNoReadsAndNoWakeUps) {
  // Runs a second time with the subscription gone: the puller stays once started, and it must be
  // just as quiet and still react to new entries.
  for (const bool subscribed : {true, false}) {
    RingRig r;
    r.ring.add(5);
    auto sub = r.client->subscribe_adv();
    ASSERT_TRUE(eventually([&] { return r.ring.adv_reads() >= 1; }));
    std::this_thread::sleep_for(50ms);  // the first read's answer is in
    if (!subscribed) sub.reset();
    const std::size_t reads = r.ring.adv_reads();
    const auto before = thread_switches("mgmt-hid");
    // Exactly two threads are expected under this prefix; a third would mean that something else
    // runs and make the comparison below pointless.
    ASSERT_EQ(before.size(), 2u);  // the reader and the puller
    std::this_thread::sleep_for(300ms);
    const auto after = thread_switches("mgmt-hid");
    EXPECT_EQ(r.ring.adv_reads(), reads) << subscribed;
    // Equal counts over the 300 ms mean that neither thread ran in between. A wait that polls with
    // a time-out would show up here.
    for (const auto& [tid, n] : before) EXPECT_EQ(after.at(tid), n) << "thread " << tid << " woke";
    EXPECT_EQ(r.client->adv_puller_stalled_for(), 0.0);  // waiting is no stall
    r.ring.add(3);
    ASSERT_TRUE(eventually([&] { return r.client->adv_cache_stats().bridge_cursor == 8; })) << subscribed;
    EXPECT_GE(r.ring.adv_reads(), reads + 1);
    // Non-management reports the bridge pushes (advertisement stream packets) count too.
    const std::size_t now = r.ring.adv_reads();
    // Seven bytes and 233 zeros fill the 240-byte report. It is no management frame, and yet it
    // has to make the puller read.
    r.ring.scripted().push(std::string("\x75stream", 7) + std::string(233, '\0'));
    ASSERT_TRUE(eventually([&] { return r.ring.adv_reads() > now; })) << subscribed;
  }
}

TEST(MgmtAdvPuller, FailedStartGivesItsSessionBackAndRetries) {
  RingRig r;
  r.ring.fail_op(OP_ADV_INFO, STATUS_NOT_AVAILABLE);
  // There are six ids, so eight failed starts would use them up if each kept its own, and the
  // later ones would fail with a different error.
  for (int i = 0; i < 8; ++i) EXPECT_THROW(r.client->subscribe_adv(), MgmtHidStatusError);
  EXPECT_EQ(r.client->free_sids().size(), 6u);
  EXPECT_FALSE(r.client->adv_puller_started());
  // Status 0 lets the op succeed again. The earlier failures must not have marked the puller as
  // started, or this call would not start it.
  r.ring.fail_op(OP_ADV_INFO, 0);
  EXPECT_NO_THROW(r.client->subscribe_adv());
  EXPECT_TRUE(r.client->adv_puller_started());
}

TEST(MgmtAdvPuller, DeviceGoneEndsThePullerAndLaterSubscriptionsStartNone) {
  RingRig r;
  auto sub = r.client->subscribe_adv();
  r.ring.scripted().device()->unplug();
  ASSERT_TRUE(eventually([&] { return !r.client->adv_puller_alive(); }, 4000ms));
  EXPECT_TRUE(r.client->is_hid_failed());
  // On a client whose device is gone, subscribing still returns an object. It has nothing to
  // deliver and no puller is started for it.
  auto again = r.client->subscribe_adv();
  EXPECT_TRUE(again->read().empty());
  EXPECT_FALSE(r.client->adv_puller_stalled_for());
}

TEST(MgmtAdvPuller, NoPullerStartsOnAClosedClient) {
  RingRig r;
  r.client->close();
  EXPECT_ANY_THROW(r.client->subscribe_adv());
  EXPECT_FALSE(r.client->adv_puller_started());
  // The refused subscription must not keep a session id on a client that is already closed.
  EXPECT_EQ(r.client->free_sids().size(), 6u);
}

TEST(MgmtAdvPuller, CloseEndsThePullerWithinItsBound) {
  RingRig r;
  auto sub = r.client->subscribe_adv();
  // Makes sure that the puller is at work, so that close has a running thread to end.
  ASSERT_TRUE(eventually([&] { return r.ring.adv_reads() > 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  r.client->close();
  // The read in flight is cut short: well under its 3 s time-out and the 3.5 s join bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_FALSE(r.client->adv_puller_alive());
  try {
    sub->read();
    ADD_FAILURE() << "a subscription read after close";
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "management client is closed");
  }
}

// ---------------------------------------------------------------- lifetimes

void expect_client_closed(const std::function<void()>& f, const char* what) {
  // The text is compared because the type alone says little: a status error from the device is a
  // MgmtHidError too. An exception of another type is not caught and fails the test.
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "management client is closed") << what;
  }
}

// Sessions and subscriptions hold the client's shared state: once their client is
// closed or gone they fail with its "closed" error and can still be closed.
TEST(MgmtHidClient, SessionsAndSubscriptionsOutlivingTheirClientFailWithItsClosedError) {
  // The same calls are made after close and after the client object itself is destroyed; both must
  // end in the same error.
  for (const bool destroy : {false, true}) {
    RingRig r;
    auto session = r.client->open_session();
    EXPECT_EQ(session->echo("before"), "before");
    auto sub = r.client->subscribe_adv();
    if (destroy) {
      r.client.reset();
    } else {
      r.client->close();
      expect_client_closed([&] { r.client->open_session(); }, "open_session");
    }
    expect_client_closed([&] { session->echo("after"); }, "echo");
    expect_client_closed([&] { session->list_routes(); }, "list_routes");
    expect_client_closed([&] { sub->read(); }, "read");
    // Closing after the client has gone must not throw either, and the objects are then dropped in
    // this order: subscription first, session last.
    session->close();
    sub->close();
    sub.reset();
    session.reset();
  }
}

// A call waiting for its answer ends when its client closes, not at its time-out.
TEST(MgmtHidClient, CloseEndsACallWaitingForItsAnswer) {
  Rig rig([](const MgmtRequest&) { return MgmtReply::none(); });
  auto session = rig.client->open_session();
  std::atomic<bool> ended{false};
  std::thread caller([&] {
    expect_client_closed([&] { session->call(OP_ECHO, "x", 30.0); }, "call");
    ended = true;
  });
  // The request has reached the device, so the caller is past sending and inside its 30 s wait
  // when close comes.
  ASSERT_TRUE(eventually([&] { return rig.dev.requests().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  rig.client->close();
  ASSERT_TRUE(eventually([&] { return ended.load(); }, 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  caller.join();
}

// A read that neither a stop request nor close can end: it returns when the test lets it.
struct StuckRead {
  std::mutex mu;  // guards release, gone; pairs with cv
  std::condition_variable cv;
  bool release = false;
  int gone = 0;  // connections destroyed
};
class StuckConnection final : public platform::hid::ReportConnection {
 public:
  explicit StuckConnection(std::shared_ptr<StuckRead> s) : s_(std::move(s)) {}
  ~StuckConnection() override {
    // Counted under the lock and announced, so a test can wait for the moment when the state that
    // owned the connection is destroyed.
    std::lock_guard lock(s_->mu);
    ++s_->gone;
    s_->cv.notify_all();
  }
  void write_report(std::span<const std::uint8_t>, platform::hid::Deadline, std::stop_token) override {}
  std::vector<std::uint8_t> read_report(platform::hid::Deadline, std::stop_token) override {
    std::unique_lock lock(s_->mu);
    // Both the deadline and the stop token are ignored, so the reader thread stays here until
    // release is set.
    s_->cv.wait(lock, [&] { return s_->release; });
    throw platform::OsError(ECANCELED, "read released");
  }
  void close() override {}

 private:
  std::shared_ptr<StuckRead> s_;
};

// The destructor waits a bounded while for a thread that outlived close, then lets it
// go; the thread keeps only the shared state, which goes when it ends.
TEST(MgmtHidClient, DestructorLetsAStuckReaderGoAfterItsBound) {
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto stuck = std::make_shared<StuckRead>();
  auto client = std::make_unique<MgmtHidClient>(std::make_unique<StuckConnection>(stuck),
                                                std::make_unique<StuckConnection>(stuck), 64);
  ASSERT_TRUE(client->reader_started());
  // Lets the read go late, should the destructor wait for it.
  std::thread releaser([&] {
    std::unique_lock lock(stuck->mu);
    // A safety net: should the destructor wait without a bound, the read is released after 5 s,
    // and the test fails on its time check instead of hanging.
    stuck->cv.wait_for(lock, 5s, [&] { return stuck->release; });
    stuck->release = true;
    stuck->cv.notify_all();
  });
  const auto t0 = std::chrono::steady_clock::now();
  client.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  // 1 s, the 500 ms bound and 1 s of slack make 2.5 s, well below the 5 s after which releaser
  // would step in.
  EXPECT_LT(took, 1s + MgmtHidClient::DESTRUCTOR_JOIN_BOUND + 1s);  // close's 1 s, this bound, slack
  EXPECT_TRUE(cap.contains("mgmt-hid-reader still running 500 ms after close; letting it go"));
  {
    std::unique_lock lock(stuck->mu);
    // This also wakes releaser, which waits on the same condition, so the join below returns
    // promptly.
    stuck->release = true;
    stuck->cv.notify_all();
    // The thread ends and takes the state, connections included, with it.
    EXPECT_TRUE(stuck->cv.wait_for(lock, 5s, [&] { return stuck->gone == 2; }));
  }
  releaser.join();
}


// ---------------------------------------------------------------- the virtual bridge

// A badge's key-storage extension: keeps the last STORE_SETTINGS payload and returns
// it on LOAD_SETTINGS.
CustomCmdHandler settings_badge(std::shared_ptr<std::string> stored) {
  return [stored](const std::string& apdu) -> std::string {
    // Byte 1 of the command selects the operation and the data starts after 5 header bytes. A
    // store answers with the bare success word 90 00 and a load puts the data before it. Other
    // commands get 6D 00, which the client treats as a refusal.
    if (apdu.size() >= 5 && static_cast<std::uint8_t>(apdu[1]) == 0xC1) {
      *stored = apdu.substr(5);
      return std::string("\x90\x00", 2);
    }
    if (apdu.size() >= 5 && static_cast<std::uint8_t>(apdu[1]) == 0xC2)
      return *stored + std::string("\x90\x00", 2);
    return std::string("\x6D\x00", 2);
  };
}

struct BridgeRig {
  explicit BridgeRig(VirtualBadgeFields fields = {.mac = MAC_A, .latency_ms = 0}) {
    badge = std::make_shared<VirtualBadge>(std::move(fields));
    // The badge goes into slot 1 before the client opens, so the first route list already shows it
    // as connected.
    bridge->attach_badge(badge, 1);
    client = VirtualBridge::open_client(bridge);
  }
  std::shared_ptr<VirtualBridge> bridge = std::make_shared<VirtualBridge>();
  std::shared_ptr<VirtualBadge> badge;
  std::unique_ptr<MgmtHidClient> client;
};

TEST(MgmtVirtualBridge, OpenClientGivesAnOrdinaryClientOnItsOwnReader) {
  BridgeRig rig;
  EXPECT_EQ(rig.client->reader_name(), "mgmt-hid-virtual-reader");
  EXPECT_EQ(rig.client->out_report_size(), 64);
  EXPECT_TRUE(rig.client->reader_started());
  EXPECT_EQ(rig.client->free_sids().size(), 6u);
  auto s = rig.client->session();
  // The raw call returns the 43 bytes as sent; status() decodes the same answer into six entries.
  EXPECT_EQ(s->call(OP_STATUS).size(), 43u);
  EXPECT_EQ(s->status().size(), 6u);
  const auto routes = s->list_routes();
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes[0].mac, MAC_A);
  EXPECT_TRUE(routes[0].connected);
  // 1000 bytes leave in 1 + 999 / 56 = 18 packets, so this also covers the bridge's reassembly of
  // long requests.
  const std::string big(1000, 'e');
  EXPECT_EQ(s->echo(big), big);
}

// A monitor's forced rebuild resets the ring and subscribes on a fresh client, whose
// puller starts at the head: the newest entry, which the old client delivered and the
// reset emptied. Its first read steps the cursor one past it (the "fell behind" line);
// every advertisement heard after the reset reaches the new subscription.
TEST(MgmtVirtualBridge, ARebuildAfterARingResetStepsPastOnlyTheEntryAlreadyDelivered) {
  auto bridge = std::make_shared<VirtualBridge>();
  const auto hear = [&](int n) {
    for (int i = 0; i < n; ++i) bridge->advertise({.mac = MAC_A, .payload = "Ada"});
  };
  const auto drain = [](AdvSubscription& sub, std::size_t n) {
    std::vector<std::int64_t> seqs;
    eventually([&] {
      for (const AdvCacheEntry& e : sub.read()) seqs.push_back(e.seq);
      return seqs.size() >= n;
    });
    return seqs;
  };
  hear(1);
  auto old_client = VirtualBridge::open_client(bridge);
  auto old_sub = old_client->subscribe_adv();
  hear(15);
  // The subscription started on entry 0 and 15 more followed, so 0 to 15 are delivered, 16 in all.
  const std::vector<std::int64_t> before = drain(*old_sub, 16);
  ASSERT_EQ(before.size(), 16u);
  EXPECT_EQ(before.back(), 15);

  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  // The reset empties the ring but does not restart its numbering: the next advertisement gets 16,
  // not 0.
  old_client->session()->adv_reset();
  old_sub->close();
  old_client->close();
  auto client = VirtualBridge::open_client(bridge);
  auto sub = client->subscribe_adv();
  EXPECT_EQ(sub->cursor(), 15);  // the head, already delivered and now gone
  // The puller must have stepped past the missing entry before new ones are heard. Otherwise its
  // first read could find them and log a different step.
  ASSERT_TRUE(eventually([&] { return client->adv_cache_stats().bridge_cursor == 16; }));
  hear(5);
  EXPECT_EQ(drain(*sub, 5), (std::vector<std::int64_t>{16, 17, 18, 19, 20}));
  EXPECT_EQ(sub->missed_count(), 1);  // that same entry, counted against the new cursor
  int fell_behind = 0;
  // The step happens once. A second such line would mean that the puller lost entries heard after
  // the reset.
  for (const std::string& m : cap.messages()) fell_behind += m.find("fell behind") != std::string::npos;
  EXPECT_EQ(fell_behind, 1);
  EXPECT_TRUE(cap.contains("adv puller fell behind bridge ring; cursor advanced from 15 to 16"));
}

TEST(MgmtVirtualBridge, TunnelPingFillAndExtensionCommandsReachTheBadge) {
  auto stored = std::make_shared<std::string>();
  BridgeRig rig({.mac = MAC_A, .latency_ms = 0, .custom_cmd_handler = settings_badge(stored)});
  auto s = rig.client->session();
  const auto ping = s->tunnel_ping(ROUTE_SLOT_PRIMARY);
  ASSERT_TRUE(ping.outer.ok());
  ASSERT_TRUE(ping.inner);
  EXPECT_TRUE(ping.inner->ok());
  const auto fill = s->tunnel_fill(ROUTE_SLOT_PRIMARY, {.seed = 9, .resp_len = 1020});
  ASSERT_TRUE(fill.inner);
  // The badge fills 1020 bytes from seed 9, and the client computes the same pattern to compare
  // them byte for byte.
  EXPECT_EQ(fill.inner->payload, bw_fill_expected(9, 1020));
  // set_time stores the settings on the badge and read_settings loads them again, so this checks
  // encoding and decoding against each other, the time zone hint included.
  s->set_time(ROUTE_SLOT_PRIMARY, 1700000000, {.tz = TzHint{60, 1711846800, 120}});
  const SettingsView v = s->read_settings(ROUTE_SLOT_PRIMARY);
  EXPECT_EQ(v.timestamp, 1700000000);
  EXPECT_EQ(v.tz, (TzHint{60, 1711846800, 120}));
  const auto by_mac = s->tunnel_ping(ROUTE_BY_MAC, {.mac = MAC_A});
  EXPECT_TRUE(by_mac.outer.ok());
  // Slot 2 has no badge. The call returns an outer failure without an inner result and does not
  // throw.
  const auto none = s->tunnel_ping(ROUTE_SLOT_SECONDARY);
  EXPECT_FALSE(none.outer.ok());
  EXPECT_FALSE(none.inner);
}

// A badge's sleeper that holds every sleep until released, and tells when one began.
class HeldSleeper final : public core::Sleeper {
 public:
  bool sleep_for(core::Clock::Duration d) override {
    // A sleep of zero, as a badge without latency may ask for, returns at once and does not count
    // as begun, so wait_entered reports the real one.
    if (d <= core::Clock::Duration::zero()) return false;
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Bounded, so a test that fails before release() still ends after 20 s.
    cv_.wait_for(lock, 20s, [this] { return released_; });
    return false;
  }
  using core::Sleeper::sleep_for;
  bool wait_entered() {
    // Returns false when no sleep began within 10 s, which the caller checks.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards entered_ and released_
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(MgmtVirtualBridge, SleepWithoutKeepalivesRunsIntoTheBridgeTimeout) {
  // The bridge times its tunnel on a fake clock that moves past its 3000 ms while the
  // badge still sleeps, silent: the badge holds its sleep until the test is done.
  HeldSleeper badge_sleeper;
  // The bridge gets the fake clock while the badge keeps the system clock with the held sleeper.
  // Its time-out therefore depends on the advance below and not on the speed of the machine.
  core::FakeClock bridge_clock;
  auto bridge = std::make_shared<VirtualBridge>(VirtualBridgeOptions{.clock = &bridge_clock});
  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .latency_ms = 0},
                                                      core::system_clock(), badge_sleeper),
                       1);
  auto client = VirtualBridge::open_client(bridge);
  auto s = client->session();
  std::thread mover([&] {
    // The badge sleeping means the bridge took the request and started timing it.
    EXPECT_TRUE(badge_sleeper.wait_entered());
    // 100 ms more than the bridge's limit of 3000 ms.
    bridge_clock.advance(3100ms);
  });
  // The 10 s given here is more than the bridge's own limit, so the time-out that comes back is
  // the bridge's answer and not the client giving up.
  const auto quiet = s->tunnel_sleep(ROUTE_SLOT_PRIMARY, 600, {.emit_keepalive = false, .timeout = 10.0});
  mover.join();
  // Lets the badge's thread finish; otherwise the teardown might have to wait for the held sleep.
  badge_sleeper.release();
  EXPECT_EQ(quiet.outer.status, TUNNEL_TIMEOUT);
  EXPECT_FALSE(quiet.inner);
}

TEST(MgmtVirtualBridgeRealTime, FiveSecondSleepKeptAliveCompletes) {
  BridgeRig rig;
  auto s = rig.client->session();
  const auto t0 = std::chrono::steady_clock::now();
  // 5 s is more than the 3000 ms the bridge allows a silent badge. The call completes because
  // keepalives are on unless switched off.
  const auto r = s->tunnel_sleep(ROUTE_SLOT_PRIMARY, 5000);
  ASSERT_TRUE(r.inner);
  EXPECT_TRUE(r.inner->ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(MgmtVirtualBridge, SixConcurrentSessionsAndASeventhRefused) {
  BridgeRig rig;
  std::vector<std::shared_ptr<MgmtSession>> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(rig.client->open_session());
  EXPECT_THROW(rig.client->open_session(), MgmtHidError);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (auto& s : sessions) {
    threads.emplace_back([&good, s] {
      for (int i = 0; i < 20; ++i) {
        // Lengths vary from 1 to 50 and the letter depends on the sid. An answer delivered to the
        // wrong session would therefore carry another letter and not be counted.
        const std::string data(1 + (s->sid() * 7 + i) % 50, static_cast<char>('a' + s->sid()));
        if (s->echo(data) == data) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 6 sessions with 20 echoes each.
  EXPECT_EQ(good.load(), 120);
  for (auto& s : sessions) s->close();
}

TEST(MgmtVirtualBridge, SecondLongRequestFindsTheBigBufferBusy) {
  BridgeRig rig;
  auto holder = rig.client->open_session();
  auto other = rig.client->open_session();
  // The first packet of a long request on the holder's sid takes the big buffer.
  rig.client->write(encode_req_init_multichunk(holder->sid(), OP_ECHO, 300, std::string(56, 'h'), false));
  try {
    other->echo(std::string(300, 'o'));
    FAIL();
  } catch (const MgmtHidStatusError& e) {
    EXPECT_EQ(e.status(), STATUS_BUSY);
  }
  // A request that fits one packet does not need the big buffer and passes while it is taken.
  EXPECT_EQ(other->echo("short ones still pass"), "short ones still pass");
  holder->close();
  other->close();
}

TEST(MgmtVirtualBridge, CloseDrawsTheSessionOneAnswerAndNeverMarksFailure) {
  BridgeRig rig;
  auto s1 = rig.client->open_session();
  ASSERT_EQ(s1->sid(), 1);
  rig.client->close();
  // The report that close sends on sid 1 is answered like any other request, and the answer lands
  // in the inbox of the session open on that id.
  EXPECT_EQ(s1->inbox_size(), 1u);
  // A frame already queued can still be taken after the close, here without any waiting; a new
  // call fails.
  EXPECT_EQ(s1->wait_for_frame_with_op(OP_STATUS, 0).op, OP_STATUS);
  EXPECT_FALSE(rig.client->is_hid_failed());
  expect_client_closed([&] { s1->echo("after close"); }, "echo after close");
  EXPECT_FALSE(rig.client->is_hid_failed());
}

// The bridge as a node of the HID bus, as a listing finds it.
std::shared_ptr<platform::hid::VirtualHidDevice> plug_bridge(VirtualHidBus& bus,
                                                            std::shared_ptr<VirtualBridge> bridge) {
  platform::hid::HidNodeRecord rec;
  rec.product_name = "Talvenor Debug HID Device";
  rec.serial_number = "TALVENOR_DEBUG";
  // Uses usage 1 and not 0x02, the one BadgeClient::open asks for in its error text, so this node
  // is found by MgmtHidClient::open. Reports are 240 bytes in and 64 out.
  return bus.plug(rec, platform::hid::make_report_descriptor(0xF1DC, 1, 240, 64),
                  [bridge](platform::hid::VirtualHidDevice& d, std::span<const std::uint8_t> report) {
                    // Each report written to the node goes to the bridge, and its replies are
                    // queued as input in the order given. The lambda owns a share of the bridge,
                    // so the bridge lives as long as the node.
                    const auto replies = bridge->handle_out_packet(
                        std::string_view(reinterpret_cast<const char*>(report.data()), report.size()));
                    for (const std::string& r : replies)
                      d.push_input(std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
                  });
}

TEST(MgmtVirtualBridge, UnpluggedMidCallFailsTheClientAndAFreshListingRebuildsIt) {
  VirtualHidBus bus;
  auto bridge = std::make_shared<VirtualBridge>();
  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .latency_ms = 0}), 1);
  auto node = plug_bridge(bus, bridge);
  auto client = MgmtHidClient::open(bus);  // lists the node and drains it
  EXPECT_EQ(client->barrier_drain(), 0u);
  auto s = client->open_session();
  std::thread unplugger([&] {
    std::this_thread::sleep_for(200ms);
    node->unplug();
  });
  // The node disappears 200 ms into a 1500 ms sleep. Which error ends the call depends on whether
  // a poll or the reader meets the loss first, so the type is left open.
  EXPECT_THROW(s->tunnel_sleep(ROUTE_SLOT_PRIMARY, 1500, {.timeout = 0.6}), std::exception);
  unplugger.join();
  ASSERT_TRUE(eventually([&] { return client->is_hid_failed(); }));
  client->close();
  client.reset();
  EXPECT_THROW(MgmtHidClient::open(bus), MgmtHidError);  // nothing listed any more
  // The same bridge comes back as a new node. The old client stays failed; a new listing and a new
  // client are what brings the service back.
  plug_bridge(bus, bridge);
  auto rebuilt = MgmtHidClient::open(bus);
  auto s2 = rebuilt->session();
  EXPECT_EQ(s2->echo("back"), "back");
}


TEST(MgmtHidOpen, FindsTheFirstDebugInterfaceAndDrainsIt) {
  VirtualHidBus bus;
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  try {
    MgmtHidClient::open(bus);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "no Talvenor debug HID device found");
  }
  MgmtScriptedDevice first(bus, echo_script);
  MgmtScriptedDevice second(bus, echo_script);
  auto client = MgmtHidClient::open(bus);
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            (std::vector<std::string>{"multiple debug HID devices found; using first"}));
  EXPECT_EQ(first.request_count(OP_ECHO), 1u);  // the barrier's nonce echo
  EXPECT_EQ(second.request_count(OP_ECHO), 0u);
  // Both sides of the client are the node's one shared connection.
  EXPECT_EQ(first.device()->open_connections(), 1u);
  client->close();
  EXPECT_EQ(first.device()->open_connections(), 0u);
}

TEST(MgmtHidOpen, FailedBarrierDrainIsLoggedAndTheClientServes) {
  VirtualHidBus bus;
  MgmtScriptedDevice dev(bus, echo_script);
  // One injected error, which the startup drain's write uses up. EACCES does not mark the client
  // failed, so the echo below goes through.
  dev.device()->inject_error(HidOp::write, EACCES, 1);
  core::logging::ScopedCapture cap(MGMT_HID_LOGGER_NAME);
  auto client = MgmtHidClient::open(bus);
  EXPECT_TRUE(cap.contains("startup barrier drain failed (continuing anyway)"));
  EXPECT_EQ(client->session()->echo("works"), "works");
}

// Delegates to the bus and fails one chosen open.
class FailingOpenBackend final : public platform::hid::HidBackend {
 public:
  FailingOpenBackend(VirtualHidBus& bus, int fail_at) : bus_(bus), fail_at_(fail_at) {}
  std::vector<platform::hid::HidDeviceInfo> enumerate() override { return bus_.enumerate(); }
  std::unique_ptr<platform::hid::ReportConnection> open(const std::string& path, std::size_t size,
                                                        bool ids) override {
    // The count goes up before the comparison, so the first open is number 1 and a failed one
    // counts too.
    if (++opens_ == fail_at_) throw platform::OsError(EACCES);
    return bus_.open(path, size, ids);
  }
  int opens() const { return opens_; }

 private:
  VirtualHidBus& bus_;
  int fail_at_;
  int opens_ = 0;
};

TEST(MgmtHidOpen, AConnectionThatWillNotOpenLeavesNoneOpen) {
  // After the listing's own open, the client opens the node's shared connection
  // once (no second one for its reads); when that fails nothing stays open.
  for (int fail_at : {2, 3}) {
    SCOPED_TRACE(fail_at);
    VirtualHidBus bus;
    MgmtScriptedDevice dev(bus, echo_script);
    FailingOpenBackend backend(bus, fail_at);
    // Open 1 is the listing's and open 2 the client's. A failure at 2 therefore hits the client,
    // while 3 is not reached and the client works. Two opens in both runs show that the read side
    // opens none of its own.
    if (fail_at == 2) {
      EXPECT_THROW(MgmtHidClient::open(backend), platform::OsError);
      EXPECT_EQ(dev.device()->open_connections(), 0u);
    } else {
      auto client = MgmtHidClient::open(backend);
      EXPECT_EQ(dev.device()->open_connections(), 1u);
      client->close();
    }
    EXPECT_EQ(backend.opens(), 2);
  }
}

}  // namespace
}  // namespace talvenor::devices
