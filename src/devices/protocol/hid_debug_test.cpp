/*
 * Checks the debug channel from its constants up to whole exchanges, with a simulated bridge on a
 * virtual HID bus in place of hardware. A test scripts the bridge (reply mode, queued raw reports,
 * stored records), runs an exchange through a connection, then compares the result with the
 * requests the bridge recorded, the captured log messages and the input still queued. Reports
 * queued before a request are drained by the exchange, so a test that needs one to arrive in the
 * middle pushes it from a second thread once the request shows up in the bridge's list. Such tests
 * clear that list first, since an older request would start the thread too early. The closing
 * tests drive the time-out helpers directly, without a bridge.
 */
#include "devices/protocol/hid_debug.h"

#include <gtest/gtest.h>

#include <set>

namespace talvenor::devices {
namespace {

// Every instruction code, and the ranges the firmware leaves outside the set.
constexpr std::uint8_t kInstructions[] = {
    INS::ECHO, INS::GET_DISPLAY_BUFFER, INS::NAVIGATION_UP, INS::NAVIGATION_DOWN, INS::NAVIGATION_LEFT,
    INS::NAVIGATION_RIGHT, INS::DOUBLETAP, INS::FINGER_SCAN_START, INS::GET_FPIMAGE_BUFFER,
    INS::SET_FPIMAGE_BUFFER, INS::BUTTON_PRESSED, INS::BUTTON_RELEASED, INS::GET_DISPLAY_TEXT, INS::GET_INFO,
    INS::UNLOCK, INS::LOCK, INS::CANCEL_USER_PRESENCE, INS::CANCEL_USER_VERIFICATION, INS::SC1_DISABLE,
    INS::SC1_ENABLE, INS::SC1_LOW_POWER, INS::SC1_ENTER_BOOTLOADER, INS::SC1_DEEP_SLEEP, INS::NVIC_RESET,
    INS::FACTORY_RESET, INS::CTAP_INFO_GET, INS::GET_SETTINGS, INS::SET_SETTINGS, INS::SET_NAME,
    INS::ADV_RING_INFO, INS::ADV_RING_READ, INS::ADV_RING_RESET, INS::BRIDGE_CONN_INFO,
    INS::BRIDGE_FORCE_CONNECT, INS::CARD_IDENTITY, INS::CBOR_REQUEST, INS::CBOR_CONT, INS::CBOR_RESPONSE,
    INS::CBOR_FETCH};

// Complement of the instruction set over 0..255. The codes left in use are 0-17, 51-57, 100-103,
// 110-114, 118 and 120-123, which makes 18 + 7 + 4 + 5 + 1 + 4 = 39. A new instruction needs both
// its entry in kInstructions and a narrower gap here, or the test below fails.
bool outside_the_set(int code) {
  return (code >= 18 && code <= 50) || (code >= 58 && code <= 99) || (code >= 104 && code <= 109) ||
         (code >= 115 && code <= 117) || code == 119 || code >= 124;
}

// Three checks work together: no code appears twice, none lies in a gap, and the number of codes
// outside the gaps equals the number listed. With the first two holding, equal counts mean that no
// code between the gaps is missing from the list.
TEST(HidDebugInstructions, CodesAreDistinctAndNoneFallsInTheUnusedRanges) {
  std::set<int> seen;
  for (std::uint8_t code : kInstructions) {
    EXPECT_TRUE(seen.insert(code).second) << "duplicate code " << int(code);
    EXPECT_FALSE(outside_the_set(code)) << int(code);
  }
  // The codes in use fill exactly the ranges between the gaps.
  int members = 0;
  for (int code = 0; code < 256; ++code) members += outside_the_set(code) ? 0 : 1;
  EXPECT_EQ(members, static_cast<int>(seen.size()));
}

TEST(HidDebugInstructions, UnsolicitedReportsAreNeverReplies) {
  // The stream code is 0x75, that is 117, the last value of the gap 115-117. If an instruction
  // ever took that value, its reply could not be told from an unsolicited advertisement packet.
  EXPECT_TRUE(outside_the_set(ADV_STREAM_DATA_INS));
  EXPECT_FALSE(is_mgmt_hid_v2_ins(ADV_STREAM_DATA_INS));
  struct Case {
    int byte0;
    bool v2;
  };
  // The cases sit on both sides of each border: 129 and 138 are just outside the v2 range, 130 and
  // 137 just inside. A reply to a plain instruction (at most 123) therefore cannot be mistaken for
  // a v2 frame.
  for (const Case c : {Case{129, false}, Case{130, true}, Case{133, true}, Case{137, true}, Case{138, false},
                       Case{0, false}, Case{255, false}}) {
    EXPECT_EQ(is_mgmt_hid_v2_ins(static_cast<std::uint8_t>(c.byte0)), c.v2) << c.byte0;
  }
}

TEST(HidDebugInstructions, BigCborChunksFillOneInstructionReport) {
  // A first chunk spends 4 bytes on the instruction, the sub-command and a two-byte total, which
  // leaves 60 of 64 for data. A continuation spends 2, the instruction and its number, which
  // leaves 62. The chunking tests further down rely on these two sizes.
  EXPECT_EQ(4 + BIG_CBOR_INIT_PAYLOAD, CTAP_HID_REPORT_SIZE);
  EXPECT_EQ(2 + BIG_CBOR_CONT_PAYLOAD, CTAP_HID_REPORT_SIZE);
}

}  // namespace
}  // namespace talvenor::devices

// ---------------------------------------------------------------- the connection

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/cbor.h"
#include "devices/bridge_ids.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/read_ble_adv.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
using talvenor::testing::hex_bytes;
namespace hid = platform::hid;

constexpr std::string_view kLogger = HID_DEBUG_LOGGER;

// A bridge on the virtual bus, a connection to it with short time-outs, and a
// private lock folder.
class DebugChannelTest : public ::testing::Test {
 protected:
  // The variable is set before the connection is made because the lock files go to run/locks under
  // this folder. Each test gets its own temporary folder, so a lock held elsewhere on the machine
  // cannot disturb it.
  void SetUp() override {
    ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1);
    device_ = bridge_.open();
    conn_ = std::make_unique<DebugConnection>(device_, options());
  }
  // The connection is destroyed before its device is closed. Some tests replace conn_ with one
  // that has other time-outs; the reset covers that one as well.
  void TearDown() override {
    conn_.reset();
    device_->close();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  // Exchanges that should succeed get room for a loaded machine; tests of time-outs
  // pass a short one.
  DebugConnectionOptions options(std::chrono::milliseconds call_timeout = 5000ms) {
    DebugConnectionOptions o;
    // Short, because a test that meets a held mutex waits this long for its error. The longer
    // time-outs below are upper bounds that a successful exchange does not wait out.
    o.mutex_timeout = 200ms;
    o.call_timeout = call_timeout;
    o.big_cbor_timeout = 10000ms;
    // Pauses go through the fake sleeper, which records them, so tests can check how many there
    // were and how long they lasted. The pointer is borrowed: sleeper_ has to outlive any
    // connection built from these options.
    o.sleeper = &sleeper_;
    return o;
  }
  // The last request written, or "" when none.
  std::string last_request() const {
    const auto all = bridge_.requests();
    // The empty string makes a comparison fail with a readable message when nothing was written;
    // back() on an empty list would be undefined behaviour.
    return all.empty() ? std::string() : all.back();
  }
  std::string mutex_name() const { return debug_mutex_name(bridge_.path()); }

  // The order of these members matters. sleeper_ is built from clock_ and bridge_ from bus_, and
  // destruction runs backwards, so the connection and the device go before the bridge, the bus and
  // the sleeper they use.
  talvenor::testing::TempDir dir_{"hid-debug"};
  core::FakeClock clock_;
  core::FakeSleeper sleeper_{clock_};
  hid::VirtualHidBus bus_;
  HidDebugFake bridge_{bus_};
  std::shared_ptr<DebugHidDevice> device_;
  std::unique_ptr<DebugConnection> conn_;
};

// Pads the head with zeros to a full report; a longer head would be cut to the size. A plain
// literal ends at its first zero byte when it becomes a string_view, so a head with data after a
// zero must come as a std::string with an explicit length, as in std::string("\x00\x09", 2). Zeros
// at the end of a head may be lost, because the padding puts them back.
std::string report(std::string_view head, std::size_t size = 64) {
  std::string r(head);
  r.resize(size, '\0');
  return r;
}

TEST_F(DebugChannelTest, EchoWritesAZeroReportAndReturnsTheWholeReply) {
  const std::string reply = conn_->echo();
  EXPECT_EQ(last_request(), std::string(64, '\0'));
  EXPECT_EQ(reply, std::string(64, '\0'));
  EXPECT_EQ(conn_->to_string(), "DebugConnection(" + bridge_.path() + ")");
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // name depends on the node's path.
  EXPECT_EQ(mutex_name().rfind("Global\\TalvenorDongleHidDebugAccess_2f6465762f", 0), 0u) << mutex_name();
}

TEST_F(DebugChannelTest, StreamPacketsGoToTheHandlerAndV2FramesAreSkipped) {
  core::logging::ScopedCapture cap(kLogger, core::logging::DEBUG);
  std::vector<std::string> seen;
  conn_->set_stream_handler([&](const std::string& p) { seen.push_back(p); });
  // All three reports are queued before the request. Draining the queue still hands stream packets
  // to the handler in their order, while the v2 frame is dropped with a debug line. The exact list
  // of messages below also shows that stream packets leave no log line.
  bridge_.push_stream("one");
  bridge_.push_stream("two");
  bridge_.push_raw(report("\x84\x01"));
  bridge_.set_fingerprints(3);
  EXPECT_EQ(conn_->get_number_of_fingerprints(), 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], report("\x75one"));
  EXPECT_EQ(seen[1], report("\x75two"));
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"safe_call: skipped v2 frame INS=0x84 while waiting for INS=0x0d"});
}

// What the connection queued before an exchange (replies to other exchanges, any
// number of them) is read off before the request and never taken as its reply; a
// reply to another request that comes while it waits fails that exchange alone.
// Neither is a warning.
TEST_F(DebugChannelTest, RepliesQueuedBeforeTheRequestAreDroppedSilently) {
  // Code 0x6e does not answer the 0x0d request. The counts run from an empty queue to 40 reports,
  // to show that the drain empties the queue whatever its length; the pending count of 0 at the
  // end means that neither a stale report nor the exchange's own reply is left over.
  for (const int stale : {0, 1, 4, 5, 40}) {
    SCOPED_TRACE(stale);
    core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
    for (int i = 0; i < stale; ++i) bridge_.push_raw(report("\x6e\x01"));
    bridge_.set_fingerprints(2);
    EXPECT_EQ(conn_->get_number_of_fingerprints(), 2);
    EXPECT_EQ(cap.messages(), std::vector<std::string>{});
    EXPECT_EQ(bridge_.device()->pending_input(), 0u);
  }
}

// A reply to another request that comes while an exchange waits (late, or another
// process's) is skipped without a warning and the exchange takes its own; one that
// only ever gets others' replies fails alone.
TEST_F(DebugChannelTest, ForeignRepliesWhileWaitingAreSkippedAndOnlyThoseFailTheExchange) {
  core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
  for (const int foreign : {1, 4, 5}) {
    SCOPED_TRACE(foreign);
    // In held mode the bridge records the request but keeps its reply back until release_held().
    // That opens the gap in which the other thread can put foreign reports ahead of the real
    // answer.
    bridge_.set_reply_mode(FakeReplyMode::held);
    // Without this the thread would see a request from the previous round, push its reports early,
    // and the exchange would drain them before writing. The test would then pass without ever
    // meeting a foreign reply while waiting.
    bridge_.clear_requests();
    std::thread stray([&] {
      while (bridge_.requests().empty()) std::this_thread::sleep_for(1ms);
      for (int i = 0; i < foreign; ++i) bridge_.push_raw(report("\x6e\x01"));
      // Normal mode is restored after the foreign reports are in and before the held reply is let
      // go, so the real answer is the last report to arrive. The next round switches back to held.
      bridge_.set_reply_mode(FakeReplyMode::normal);
      bridge_.release_held();
    });
    // The expected value changes with each round (1, 4, 5), so an answer left from an earlier
    // round could not pass for the current one.
    bridge_.set_fingerprints(foreign);
    EXPECT_EQ(conn_->get_number_of_fingerprints(), foreign);
    stray.join();
  }
  bridge_.set_reply_mode(FakeReplyMode::never);
  bridge_.clear_requests();
  std::thread strays([&] {
    while (bridge_.requests().empty()) std::this_thread::sleep_for(1ms);
    // This many foreign reports use up what one exchange will read, so it ends with a protocol
    // error that names the foreign code and its own, not with a time-out. Up to five of them, as
    // above, are skipped and the exchange still succeeds.
    for (int i = 0; i < MAX_REPORTS_PER_REPLY; ++i) bridge_.push_raw(report("\x6e\x01"));
  });
  try {
    conn_->get_number_of_fingerprints();
    ADD_FAILURE() << "no error";
  } catch (const HidDebugProtocolError& e) {
    EXPECT_STREQ(e.what(), "safe_call: HID response INS=0x6e doesn't match request INS=0x0d");
  }
  strays.join();
  bridge_.set_reply_mode(FakeReplyMode::normal);
  // A fresh count is asked for after the failure, to show that the error spoils one exchange and
  // not the connection.
  bridge_.set_fingerprints(5);
  EXPECT_EQ(conn_->get_number_of_fingerprints(), 5);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{});
}

// The script pushes 51 stream packets, one more than the wait accepts. The exchange has to stop at
// the 50th: had it read on, the packet that proves the limit would be gone from the queue checked
// at the end.
TEST_F(DebugChannelTest, FiftyUnsolicitedReportsEndTheWaitWithoutReadingMore) {
  // Pushed after the request, before its answer: what came before is read off first.
  bridge_.set_stream_before_reply(51);
  try {
    conn_->echo();
    ADD_FAILURE() << "no error";
  } catch (const HidDebugProtocolError& e) {
    EXPECT_STREQ(e.what(),
                 "safe_call: read 50 stream/v2 packets in a row without seeing our INS=0x00 response; bridge may "
                 "be stuck pushing");
  }
  // The 51st stream packet and the echo reply are still queued.
  EXPECT_EQ(bridge_.device()->pending_input(), 2u);
}

TEST_F(DebugChannelTest, AZeroReplyAnswersAnyRequestAndUnawaitedRepliesStayQueued) {
  // A zero report comes after the request, before the bridge's own reply.
  bridge_.set_reply_mode(FakeReplyMode::held);
  bridge_.clear_requests();
  std::thread zero([&] {
    while (bridge_.requests().empty()) std::this_thread::sleep_for(1ms);
    // The explicit length keeps the byte after the leading zero. The exchange accepts this report
    // because its first byte is 0 and takes the fingerprint count, 9, from the second byte. The
    // bridge's real reply is released afterwards and stays queued until it is read by hand below.
    bridge_.push_raw(report(std::string("\x00\x09", 2)));
    bridge_.set_reply_mode(FakeReplyMode::normal);
    bridge_.release_held();
  });
  EXPECT_EQ(conn_->get_number_of_fingerprints(), 9);
  zero.join();
  EXPECT_EQ(conn_->read_packet()[0], INS::GET_INFO);  // the bridge's own reply came after

  core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
  // With false as the last argument the call writes the request and returns nullopt without
  // reading. The bridge still answers, so one report stays pending until the next exchange drains
  // it.
  EXPECT_EQ(conn_->safe_call(INS::FACTORY_RESET, std::nullopt, false), std::nullopt);
  EXPECT_EQ(bridge_.device()->pending_input(), 1u);
  bridge_.set_card_identity(4);
  EXPECT_EQ(conn_->card_identity(), 4);  // the factory-reset reply was dropped first
  EXPECT_EQ(cap.messages(), std::vector<std::string>{});
}

TEST_F(DebugChannelTest, AHandlerThatThrowsIsLoggedAndTheExchangeGoesOn) {
  core::logging::ScopedCapture cap(kLogger, core::logging::ERROR);
  conn_->set_stream_handler([](const std::string&) { throw std::runtime_error("handler broke"); });
  bridge_.push_stream("x");
  EXPECT_EQ(conn_->echo()[0], 0);
  // The logged message is the fixed text; the text of the exception itself is looked up in the
  // capture separately. The echo has already succeeded here, so a throwing handler costs one log
  // entry and not the exchange.
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"stream_handler raised; continuing read"});
  EXPECT_TRUE(cap.contains("handler broke"));
  // Without a handler stream packets vanish.
  conn_->set_stream_handler({});
  bridge_.push_stream("y");
  EXPECT_EQ(conn_->echo()[0], 0);
}

TEST_F(DebugChannelTest, RequestsThatDoNotFitAReportAreRefusedBeforeAnyWrite) {
  bridge_.clear_requests();
  // One instruction byte plus 64 payload bytes makes 65, one more than a report holds; with 63
  // bytes, as at the end, the report is exactly full. Codes and arguments outside 0..255 cannot be
  // written as one byte and are refused as well. The error types differ between the calls, and a
  // caller that catches only one of them would miss the others.
  EXPECT_THROW(conn_->safe_call(INS::SET_NAME, std::string(64, 'n')), std::invalid_argument);
  EXPECT_THROW(conn_->safe_call(256), HidDebugEncodingError);
  EXPECT_THROW(conn_->safe_call(-1), HidDebugEncodingError);
  EXPECT_THROW(conn_->unlock(300), HidDebugEncodingError);
  EXPECT_THROW(conn_->get_settings(256), std::invalid_argument);
  EXPECT_TRUE(bridge_.requests().empty());
  // 63 bytes fit.
  EXPECT_NO_THROW(conn_->safe_call(INS::ECHO, std::string(63, 'e')));
}

TEST_F(DebugChannelTest, OutputReportsLongerThan64AreCappedForCommandsButNotForBigCbor) {
  HidDebugFakeOptions wide;
  wide.report_size = 128;
  HidDebugFake big(bus_, wide);
  auto device = big.open();
  DebugConnection conn(device, options());
  core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
  // The reply is read at the node's full 128 bytes although the command went out as 64; the cap
  // applies to writing only.
  EXPECT_EQ(conn.echo().size(), 128u);
  EXPECT_EQ(big.requests().back().size(), 64u);
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"report_size_out=128 exceeds CTAP report size; capping to 64 for command write"});
  // Removes the 64-byte echo request, so that the loop below looks at big CBOR reports alone.
  // Those use the full 128 bytes.
  big.clear_requests();
  EXPECT_EQ(conn.big_echo("abc"), "abc");
  for (const std::string& r : big.requests()) EXPECT_EQ(r.size(), 128u);
  device->close();
}

// A bridge that takes 64-byte reports and sends 240-byte ones: nothing is capped,
// every report written is 64 bytes and every reply read whole.
TEST_F(DebugChannelTest, InputAndOutputReportSizesAreTheNodesOwn) {
  HidDebugFakeOptions gen2;
  gen2.report_size_in = 240;
  gen2.report_size_out = 64;
  HidDebugFake big(bus_, gen2);
  auto device = big.open();
  EXPECT_EQ(device->descriptor().report_size_in, 240u);
  EXPECT_EQ(device->descriptor().report_size_out, 64u);
  DebugConnection conn(device, options());
  core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
  EXPECT_EQ(conn.echo().size(), 240u);
  // With 64-byte output reports these 200 bytes go out as 60 + 62 + 62 + 16, a first chunk and
  // three continuations, while the answer comes back in 240-byte reports. The check covers sizes
  // that differ between the two directions.
  const std::string data(200, 'd');
  EXPECT_EQ(conn.big_echo(data), data);
  for (const std::string& r : big.requests()) EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{});
  device->close();
}

TEST_F(DebugChannelTest, ASilentBridgeTimesOutAndALateReplyIsDrainedByTheNextExchange) {
  conn_ = std::make_unique<DebugConnection>(device_, options(300ms));
  bridge_.set_reply_mode(FakeReplyMode::held);
  // The count is taken beforehand so that the test can show exactly one more write: a time-out
  // does not lead to the request being sent again.
  const auto writes_before = bridge_.requests().size();
  try {
    conn_->get_number_of_fingerprints();
    ADD_FAILURE() << "no error";
  } catch (const platform::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "HID communication timeout after 0.3 seconds");
  }
  EXPECT_EQ(bridge_.requests().size(), writes_before + 1);
  // Both locks are free once the error is out: another thread takes the mutex at once.
  std::thread other([&] {
    // A time-out of 0 tries once without waiting, so lock() succeeds only if the mutex is free at
    // that moment. The check needs another thread, because the mutex is reentrant and the thread
    // that ran the exchange could pass even if it were still held.
    NamedMutex m(mutex_name(), 0);
    EXPECT_NO_THROW(m.lock());
    m.unlock();
  });
  other.join();
  // The late reply arrives; the next exchange drains it and gets its own.
  bridge_.release_held();
  bridge_.set_reply_mode(FakeReplyMode::normal);
  // The bytes 0x11 make this answer easy to tell from the late fingerprint reply, which is queued
  // ahead of it and has to be discarded first.
  bridge_.set_settings_v1(std::string(8, '\x11'));
  core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
  EXPECT_EQ(conn_->get_settings().substr(0, 8), std::string(8, '\x11'));
  EXPECT_EQ(cap.messages(), std::vector<std::string>{});
}

// A stream handler that will not return keeps neither the caller nor the machine-wide
// mutex past the time-out and a bounded wait; the stopped exchange reads nothing more,
// and the next exchange runs once the handler has returned.
TEST_F(DebugChannelTest, AStuckStreamHandlerHoldsTheCallerOnlyForTheBoundedWait) {
  // The exchange gives up after 100 ms and then waits up to 100 ms more for its worker to stop, so
  // the caller should be back after about 200 ms. The handler blocks for up to 5 s, and the 2 s
  // bound lies between the two: passing it means the caller left while the handler was still
  // inside.
  auto o = options(100ms);
  o.stop_wait = 100ms;
  conn_ = std::make_unique<DebugConnection>(device_, o);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  conn_->set_stream_handler([&](const std::string&) {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return release; });
  });
  bridge_.push_stream("one");
  bridge_.push_stream("two");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(conn_->echo(), platform::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The mutex is free for another holder while the handler is still inside.
  std::thread other([&] {
    NamedMutex m(mutex_name(), 0);
    EXPECT_NO_THROW(m.lock());
    m.unlock();
  });
  other.join();
  // Until the stopped exchange ends, the next one waits its own time-out for it.
  EXPECT_THROW(conn_->echo(), platform::TimeoutError);
  {
    std::lock_guard lock(mu);
    // The flag is set under the same mutex that the handler's wait uses, so the wake-up cannot be
    // lost. The echo that follows succeeds only after the stuck handler has returned, which also
    // ensures that no handler still uses mu, cv and release when the test body ends.
    release = true;
  }
  cv.notify_all();
  conn_->set_stream_handler({});
  EXPECT_EQ(conn_->echo()[0], 0);
  // The second stream packet was still queued when the first exchange stopped. The last echo
  // drains it with no handler set, so the count stays at 1 unless the stopped exchange went on
  // reading.
  EXPECT_EQ(calls.load(), 1);  // the stopped exchange read nothing after its handler
}

// A write the device does not take ends at the exchange's time-out, not the device's.
TEST_F(DebugChannelTest, AWriteTheBridgeDoesNotTakeEndsAtTheTimeOut) {
  // A device whose calls stall until the deadline passes or a stop is requested. It stands on its
  // own, without the virtual bus, because the case needs a write that blocks.
  struct StalledWrites : fido_hid::CtapHidConnection {
    std::string read_packet(const hid::Deadline& deadline, std::stop_token stop) override {
      wait(deadline, stop);
      throw platform::TimeoutError("no report");
    }
    void write_packet(std::string_view, const hid::Deadline& deadline, std::stop_token stop) override {
      wait(deadline, stop);
      // A stopped write ends with a cancel error, yet the caller below must see a TimeoutError.
      // The exchange has to report its own time-out and not whatever its interrupted write threw.
      if (stop.stop_requested()) throw platform::OsError(ECANCELED, "write cancelled");
      throw platform::TimeoutError("write timed out");
    }
    void close() override {}
    // At most 5 s: a write with neither deadline nor stop stalls that long.
    static void wait(const hid::Deadline& deadline, const std::stop_token& stop) {
      const auto limit = std::chrono::steady_clock::now() + 5s;
      // An empty deadline means no limit, and this cap then keeps a failing test from hanging. It
      // lies above the 2 s bound checked below, so an exchange that passed neither a deadline nor
      // a stop would fail that check.
      const auto until = deadline ? std::min(*deadline, limit) : limit;
      while (std::chrono::steady_clock::now() < until && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }
  };
  const fido_hid::HidDescriptor d{"/dev/hidraw-stalled", TALVENOR_VID, TALVENOR_BRIDGE_PID, 64, 64,
                        std::string(fido_hid::DEBUG_PRODUCT_NAME), std::string(fido_hid::DEBUG_SERIAL_NUMBER)};
  auto o = options(100ms);
  o.stop_wait = 100ms;
  DebugConnection conn(std::make_shared<DebugHidDevice>(d, std::make_unique<StalledWrites>()), o);
  // The second round shows that a write cut short leaves nothing behind that would hold up or
  // lengthen the next exchange.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(conn.echo(), platform::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << i;
  }
}

TEST_F(DebugChannelTest, TheTimeOutTextNamesWholeSeconds) {
  auto o = options();
  // A whole number of seconds is printed without a fraction: 1000 ms gives "1", where 300 ms in
  // the earlier test gives "0.3". This test really waits the full second.
  o.call_timeout = 1000ms;
  DebugConnection conn(device_, o);
  bridge_.set_reply_mode(FakeReplyMode::never);
  try {
    conn.echo();
    ADD_FAILURE() << "no error";
  } catch (const platform::OsError& e) {  // a time-out is an OS error
    EXPECT_STREQ(e.what(), "HID communication timeout after 1 seconds");
  }
}

TEST_F(DebugChannelTest, ExclusiveScopesAreReentrantAndKeepOtherThreadsOut) {
  std::atomic<bool> other_done{false};
  std::thread other;
  {
    auto scope = conn_->exclusive();
    // The thread starts while the scope is held, so its echo must wait until the scope ends. It is
    // joined outside the block: joining inside would wait for a thread that is itself waiting for
    // this scope.
    other = std::thread([&] {
      conn_->echo();
      other_done = true;
    });
    conn_->echo();  // same thread: passes straight through
    // Gives the other thread time to finish its echo if nothing kept it out. A slow start of that
    // thread cannot make the test fail, since the flag is false in that case too.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(other_done.load());
  }
  other.join();
  EXPECT_TRUE(other_done.load());
}

TEST_F(DebugChannelTest, AnotherProcessHoldingTheMutexTimesTheExchangeOutUntilItDies) {
  NamedMutex probe(mutex_name());  // creates the lock file
  const std::string file =
      (dir_.path() / "run" / "locks" / (mutex_name().substr(std::string("Global\\").size()) + ".lock")).string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);  // flock and the command it runs, killed together
    ::dup2(ready[1], 1);
    ::execlp("flock", "flock", file.c_str(), "sh", "-c", "echo locked; exec sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[16] = {};
  // Blocks until the child prints "locked", so the lock is certainly held before the echo starts.
  // The parent has closed its copy of the write end; if the child fails to start the command, the
  // read returns 0 and the assertion fails instead of hanging.
  ASSERT_GT(::read(ready[0], buf, sizeof buf), 0);
  ::close(ready[0]);
  try {
    conn_->echo();
    ADD_FAILURE() << "no error";
  } catch (const platform::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout waiting for mutex: " + mutex_name());
  }
  EXPECT_TRUE(bridge_.requests().empty());  // nothing sent
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Works again because the lock belongs to open descriptors and ends when the last of them
  // closes. The shell and the sleep inherit the descriptor from flock, which is why the signal
  // went to the whole process group and not just to the first process.
  EXPECT_EQ(conn_->echo()[0], 0);
}

TEST(HidDebugNamedMutex, FallsBackOnceWhenTheLockFileCannotBeOpened) {
  ::setenv("TALVENOR_PIPE_DIR", "/nonexistent-talvenor/run", 1);
  core::logging::ScopedCapture cap(kLogger, core::logging::WARNING);
  // Fallbacks last for the process: a fresh name for each run of this test.
  static int run = 0;
  const std::string name = "Global\\HidDebugFallbackTest" + std::to_string(++run);
  NamedMutex a(name, 0);
  NamedMutex b(name, 0);
  EXPECT_TRUE(a.fallback());
  EXPECT_TRUE(b.fallback());
  // Two mutexes were built but there is one warning: the fallback is kept per name, and the second
  // mutex joins the first one's. That sharing is also why b contends with a below although they
  // are separate objects.
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"NamedMutex(" + name +
                                                     ") kernel CreateMutexW failed (WinError 2); falling back to "
                                                     "per-process lock"});
  a.lock();
  std::thread other([&] {
    try {
      b.lock();
      ADD_FAILURE() << "taken twice";
    } catch (const platform::TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()), "Timeout waiting for fallback mutex: " + name);
    }
  });
  other.join();
  a.unlock();
  ::unsetenv("TALVENOR_PIPE_DIR");
}

TEST_F(DebugChannelTest, KernelMutexIsReentrantOnItsThreadAndPollsAtZero) {
  NamedMutex m(mutex_name(), 0);
  EXPECT_FALSE(m.fallback());
  m.lock();
  // A second lock() on the owning thread returns at once, and the test releases once for each
  // lock(). The other thread, polling with a time-out of 0, is refused while both are outstanding.
  m.lock();
  std::thread other([&] {
    NamedMutex n(mutex_name(), 0);
    try {
      n.lock();
      ADD_FAILURE() << "taken twice";
    } catch (const platform::TimeoutError& e) {
      EXPECT_EQ(std::string(e.what()), "Timeout waiting for mutex: " + mutex_name());
    }
  });
  other.join();
  m.unlock();
  m.unlock();
}

// Descriptors of this process open on `file`.
int descriptors_on(const std::filesystem::path& file) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Entries of /proc/self/fd are links to the open files. With an error code, a descriptor that
    // vanishes during the walk gives an empty path, which matches nothing, instead of an
    // exception.
    if (std::filesystem::read_symlink(e.path(), ec) == file) ++n;
  }
  return n;
}

// An exchange's mutex is named after the node: once no exchange runs, no lock file
// of it stays open, so a process that met many nodes keeps none for those gone.
TEST_F(DebugChannelTest, NoLockFileOfTheNodeStaysOpenBetweenExchanges) {
  const std::filesystem::path file =
      dir_.path() / "run" / "locks" / (mutex_name().substr(std::string("Global\\").size()) + ".lock");
  EXPECT_EQ(conn_->echo()[0], 0);
  // Shows that the path was worked out correctly. Without it, a wrong name would also give a count
  // of 0 below and the test would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(descriptors_on(file), 0) << "kept after the exchange";
  {
    NamedMutex held(mutex_name(), 0);
    NamedMutex again(mutex_name(), 0);
    // Both objects share one descriptor. A file lock of this kind belongs to the open file, so a
    // second open in the same process would be shut out by the first, and the echo made while the
    // lock is held could not go through.
    EXPECT_EQ(descriptors_on(file), 1) << "one for the mutexes of one name";
    held.lock();
    EXPECT_EQ(conn_->echo()[0], 0) << "the same thread passes its own lock";
    held.unlock();
  }
  EXPECT_EQ(descriptors_on(file), 0);
}

TEST_F(DebugChannelTest, ConnectRaisesTheLastErrorAndClosesWhatItDoesNotKeep) {
  hid::VirtualHidBus empty;
  DebugConnection lonely(nullptr, options(300ms));
  {
    core::logging::ScopedCapture cap(kLogger, core::logging::DEBUG);
    EXPECT_THROW(lonely.connect(empty, 3), std::out_of_range);
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                  "No HID devices found (attempt 1/3): list index out of range",
                                  "No HID devices found (attempt 2/3): list index out of range",
                                  "No HID devices found (attempt 3/3): list index out of range"}));
  }
  // One pause for each attempt, not just between attempts: three failures give three recorded
  // sleeps.
  EXPECT_EQ(sleeper_.sleeps().size(), 3u);

  // A silent bridge: each probe times out, is logged as an OS error, and its device is closed.
  bridge_.set_reply_mode(FakeReplyMode::never);
  {
    core::logging::ScopedCapture cap(kLogger, core::logging::DEBUG);
    // Both attempts have to time out at 300 ms each. The log calls them OS errors because a
    // time-out is a kind of OS error, and the last one is what the caller receives.
    EXPECT_THROW(lonely.connect(bus_, 2), platform::TimeoutError);
    EXPECT_TRUE(cap.contains("OS error connecting to HID device (attempt 2/2): HID communication timeout"));
  }
  EXPECT_EQ(lonely.hid_device(), nullptr);
  EXPECT_EQ(bridge_.device()->open_connections(), 1u);  // the fixture's own

  // Two bridges: the first is kept, the other closed.
  bridge_.set_reply_mode(FakeReplyMode::normal);
  // Added only now, so that the silent attempts above had a single bridge to probe. The counts
  // that follow tell the outcomes apart: the first bridge has the fixture's connection plus the
  // kept one, the second was probed and let go.
  HidDebugFake second(bus_);
  lonely.connect(bus_, 1);
  ASSERT_NE(lonely.hid_device(), nullptr);
  EXPECT_EQ(lonely.hid_device()->descriptor().path, bridge_.path());
  EXPECT_EQ(bridge_.device()->open_connections(), 2u);
  EXPECT_EQ(second.device()->open_connections(), 0u);
  lonely.hid_device()->close();
}

TEST_F(DebugChannelTest, AnUnpluggedBridgeFailsWithADeviceGoneError) {
  // Unlike a time-out, which is an OS error too, this failure must answer true to device_gone(),
  // so that a caller can tell a missing device from a silent one.
  bridge_.unplug();
  try {
    conn_->echo();
    ADD_FAILURE() << "no error";
  } catch (const platform::OsError& e) {
    EXPECT_TRUE(e.device_gone()) << e.what();
  }
}

TEST_F(DebugChannelTest, EveryConnectionGetsItsOwnCopyAndV2FramesReachTheManagementBridge) {
  auto second_device = bridge_.open();
  DebugConnection second(second_device, options());
  bridge_.push_stream("both");
  // The literal is split because b is a hexadecimal digit: written together, the escape would run
  // on into the name and give a different byte.
  EXPECT_EQ(conn_->read_packet(), report("\x75" "both"));
  EXPECT_EQ(second.read_packet(), report("\x75" "both"));
  // A v2 frame written on the interface is answered by the management bridge.
  conn_->write_packet(encode_req_init(1, OP_ECHO, "hi", 64));
  // Reads from the raw connection, because an exchange would skip a v2 frame as not its own. The
  // second connection then receives the identical reply although it wrote nothing.
  const std::string reply = device_->connection()->read_packet(hid::Clock::now() + 2s);
  EXPECT_TRUE(is_mgmt_hid_v2_ins(static_cast<std::uint8_t>(reply[0]))) << int(static_cast<std::uint8_t>(reply[0]));
  EXPECT_EQ(second_device->connection()->read_packet(hid::Clock::now() + 2s), reply);
  second_device->close();
}

// ---------------------------------------------------------------- operations

TEST_F(DebugChannelTest, OperationsWriteTheirInstructionAndPayload) {
  struct Case {
    const char* what;
    std::function<void(DebugConnection&)> run;
    std::string head;
  };
  // Each head is padded to 64 bytes and compared with the whole report, so stray bytes after the
  // payload fail as well. In the forced connection the address goes out in reverse byte order and
  // the time-out high byte first: the default 10000 is 0x2710, sent as 27 10. Colons, spaces,
  // lower case and no separators at all give the same address bytes.
  const std::vector<Case> cases = {
      {"unlock", [](DebugConnection& c) { c.unlock(); }, "0e 02"},
      {"lock", [](DebugConnection& c) { c.lock(); }, "0f 00"},
      {"lock 1", [](DebugConnection& c) { c.lock(1); }, "0f 01"},
      {"double tap", [](DebugConnection& c) { c.double_tap(); }, "06"},
      {"navigation", [](DebugConnection& c) { c.navigation_left(); }, "04"},
      {"ctap info", [](DebugConnection& c) { c.get_ctap_info(); }, "64 01"},
      {"settings v2", [](DebugConnection& c) { c.get_settings_v2(); }, "65 02"},
      {"set settings", [](DebugConnection& c) { c.set_settings("\x01\x02", 2); }, "66 02 01 02"},
      {"force connect", [](DebugConnection& c) { c.bridge_force_connect("AA:BB:CC:DD:EE:FF"); },
       "72 01 ff ee dd cc bb aa 27 10"},
      {"force lower", [](DebugConnection& c) { c.bridge_force_connect("aa:bb:cc:dd:ee:ff"); },
       "72 01 ff ee dd cc bb aa 27 10"},
      {"force bare", [](DebugConnection& c) { c.bridge_force_connect("AABBCCDDEEFF", 1, 0); },
       "72 01 ff ee dd cc bb aa 00 00"},
      {"force max", [](DebugConnection& c) { c.bridge_force_connect("AA BB CC DD EE FF", 0, 65535); },
       "72 00 ff ee dd cc bb aa ff ff"},
      {"card identity", [](DebugConnection& c) { c.card_identity(); }, "76 00 00"},
      {"card bump", [](DebugConnection& c) { c.card_identity(true); }, "76 01 00"},
      {"name", [](DebugConnection& c) { c.set_computer_name("\xc3\x85sa"); }, "67 c3 85 73 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run(*conn_);
    const std::string head = hex_bytes(c.head);
    EXPECT_EQ(last_request(), report(head));
  }
}

TEST_F(DebugChannelTest, ForceConnectRefusesBadArgumentsBeforeWriting) {
  struct Case {
    const char* mac;
    long long timeout;
    int addr_type;
    const char* message;
  };
  // The order of the checks shows in the row that has both a short address and a time-out of -1:
  // the address is reported. Positions count from 0, so the dash in AA-BB is at 2, and for AAB the
  // error is at 3, the end of the text, where the second digit of a pair is missing.
  const Case cases[] = {
      {"AA:BB:CC:DD:EE", 10000, 1, "mac must be 6 bytes, got 5 from 'AA:BB:CC:DD:EE'"},
      {"AA:BB:CC:DD:EE:FF:00", 10000, 1, "mac must be 6 bytes, got 7 from 'AA:BB:CC:DD:EE:FF:00'"},
      {"AA:BB:CC:DD:EE:FF", 65536, 1, "timeout_ms must be 0..65535, got 65536"},
      {"AA:BB:CC:DD:EE:FF", -1, 1, "timeout_ms must be 0..65535, got -1"},
      {"AA:BB:CC:DD:EE", -1, 1, "mac must be 6 bytes, got 5 from 'AA:BB:CC:DD:EE'"},
      {"AA-BB-CC-DD-EE-FF", 10, 1, "non-hexadecimal number found in fromhex() arg at position 2"},
      {"AAB", 10, 1, "non-hexadecimal number found in fromhex() arg at position 3"},
      {"AA:BB:CC:DD:EE:FF", 10, 256, "byte must be in range(0, 256)"},
  };
  bridge_.clear_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    try {
      conn_->bridge_force_connect(c.mac, c.addr_type, c.timeout);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST_F(DebugChannelTest, RepliesAreReadPerOperation) {
  bridge_.set_card_identity(5);
  EXPECT_EQ(conn_->card_identity(), 5);
  // With true the call bumps the value and returns the new one, 6 after 5, not the one it
  // replaced.
  EXPECT_EQ(conn_->card_identity(true), 6);
  EXPECT_EQ(bridge_.card_identity(), 6);
  bridge_.set_card_identity(std::nullopt);
  EXPECT_EQ(conn_->card_identity(), std::nullopt);

  bridge_.set_settings_v1(std::string(10, '\x01'));
  // With only v1 settings stored, a request for v2 gets those back and the flag is false; once v2
  // settings exist the flag is true. The data is 62 bytes, a 64-byte report less two bytes at its
  // head. A caller must look at the flag before it interprets the bytes.
  auto [aux, v1] = conn_->get_settings_v2();
  EXPECT_FALSE(aux);
  EXPECT_EQ(v1.size(), 62u);
  EXPECT_EQ(v1.substr(0, 10), std::string(10, '\x01'));
  bridge_.set_settings_v2(std::string(11, '\x02'));
  auto [aux2, v2] = conn_->get_settings_v2();
  EXPECT_TRUE(aux2);
  // The twelfth byte is checked to be zero, so the 11 stored bytes are followed by padding and not
  // by leftovers of the v1 data.
  EXPECT_EQ(v2.substr(0, 12), std::string(11, '\x02') + '\0');
  EXPECT_EQ(conn_->get_settings().substr(0, 10), std::string(10, '\x01'));
  conn_->set_settings(std::string(10, '\x07'));
  EXPECT_EQ(bridge_.settings_v1(), std::string(10, '\x07'));

  const int reboots = bridge_.reboots();
  const int entries = bridge_.bootloader_entries();
  conn_->enter_bootloader();
  conn_->nvic_reset();
  // Entering the bootloader counts as a reboot too, so the two calls add 2 here but only 1 to the
  // bootloader entries.
  EXPECT_EQ(bridge_.reboots(), reboots + 2);
  EXPECT_EQ(bridge_.bootloader_entries(), entries + 1) << "a reset is no bootloader entry";
  EXPECT_EQ(bridge_.device()->pending_input(), 0u);

  bridge_.clear_requests();
  conn_->short_press();
  conn_->lock_and_cancel_uv_up();
  std::vector<int> codes;
  for (const std::string& r : bridge_.requests()) codes.push_back(static_cast<std::uint8_t>(r[0]));
  // The order matters as well as the codes: 10 and 11 come from the short press, then 16 and 17
  // are sent before 15, the lock, which comes last.
  EXPECT_EQ(codes, (std::vector<int>{10, 11, 16, 17, 15}));
  EXPECT_EQ(bridge_.lock_level(), 0);
  ASSERT_FALSE(sleeper_.sleeps().empty());
  EXPECT_EQ(sleeper_.sleeps().back(), std::chrono::duration_cast<core::Clock::Duration>(200ms));
}

TEST_F(DebugChannelTest, DeviceInformationVariantsComeBackWhole) {
  using core::cbor::Value;
  const std::vector<Value> variants = {
      Value(core::cbor::Map{}),
      Value(core::cbor::Map{{Value(1), Value(core::cbor::Array{Value("FIDO_2_0"), Value("FIDO_2_1")})},
                       {Value(3), Value::bytes(std::string(16, '\xab'))},
                       {Value(14), Value(0x3F)}}),
      Value(core::cbor::Map{{Value("fw"), Value("2.4.1")}, {Value("api_features"), Value(API_FEATURE_BIG_CBOR | API_FEATURE_ADV_RING)}}),
  };
  for (const Value& v : variants) {
    const std::string encoded = core::cbor::encode(v);
    bridge_.set_device_info(encoded);
    const std::string info = conn_->get_ctap_info();
    EXPECT_EQ(info.size(), 62u);
    // The reply is a full 62 bytes with zeros after the value, and a plain decode would stumble
    // over those. decode_prefix also returns how many bytes the value took, which must equal the
    // encoded length; encoding the result again shows that nothing was lost.
    const auto [decoded, used] = core::cbor::decode_prefix(info);
    EXPECT_EQ(used, encoded.size());
    EXPECT_EQ(core::cbor::encode(decoded), encoded);
  }
}

TEST_F(DebugChannelTest, ComputerNamesAreCutAtACharacterBoundary) {
  // 31 two-byte letters and one more: 64 bytes, one too many.
  std::string name;
  for (int i = 0; i < 32; ++i) name += "\xc3\xa4";
  conn_->set_computer_name(name);
  // One instruction byte leaves 63 bytes for the name. Byte 63 would be the first half of the 32nd
  // letter, so the cut moves back to 62, which is 31 whole letters.
  EXPECT_EQ(bridge_.computer_name(), name.substr(0, 62));
  conn_->set_computer_name("host-01");
  EXPECT_EQ(bridge_.computer_name(), "host-01");
  // The last character takes three bytes, 2 to 4. A limit of 4 would split it, so the whole
  // character is dropped and 2 bytes remain; a limit of 5 keeps everything.
  EXPECT_EQ(cut_utf8("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(cut_utf8("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

TEST_F(DebugChannelTest, RingAndConnectionRepliesDecode) {
  const std::string summary = hex_bytes("55 44 33 22 11 c3 01 00 c4 25 10 00 00");
  // Two advertisement structures, each a length, a type and data: 02 01 06, then 05 09 and the
  // four letters "Badg", where the length 5 counts the type byte as well. The summary above starts
  // with the address in reverse byte order, which the parser turns into C3:11:22:33:44:55.
  const std::string payload = hex_bytes("02 01 06 05 09 42 61 64 67");
  bridge_.add_ring_entry({summary, payload});
  bridge_.add_ring_entry({summary, payload});
  const auto batch = parse_adv_ring_response(recv_payload_from_response(conn_->read_adv_ring()));
  ASSERT_TRUE(batch);
  const auto& b = std::get<AdvRingBatch>(*batch);
  ASSERT_EQ(b.summaries.size(), 2u);
  EXPECT_EQ(b.summaries[0].addr, "C3:11:22:33:44:55");
  EXPECT_EQ(b.start_seq_ret, 1u);

  // Asks for the payload of a single entry: the last four bytes are the sequence number, low byte
  // first, here 2. Numbering starts at 1, so this is the second entry added.
  const std::string ask = hex_bytes("01 02 00 00 00");
  const auto one = parse_adv_ring_response(recv_payload_from_response(*conn_->safe_call(INS::ADV_RING_READ, ask)));
  ASSERT_TRUE(one);
  const auto& p = std::get<AdvRingPayload>(*one);
  EXPECT_EQ(p.seq, 2u);
  EXPECT_EQ(p.payload_bytes, payload);
  EXPECT_EQ(parse_ad_structures(p.payload_bytes)->name, "Badg");

  std::string slot = hex_bytes("01 00 ff ee dd cc bb aa c4 05 00 10 27 00 00 05") + "Badge";
  slot.resize(30, '\0');
  // Data in slot 1 comes back as the primary connection. The other slot is never filled and must
  // be reported as not connected, which also keeps the total at 1. The forced target is active
  // because of the connect request that follows.
  bridge_.set_slot(1, slot);
  conn_->bridge_force_connect("AA:BB:CC:DD:EE:FF");
  const auto info = parse_bridge_conn_info(recv_payload_from_response(conn_->get_bridge_conn_info()));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->force_target_active);
  EXPECT_EQ(info->total_connected, 1);
  EXPECT_EQ(info->primary.name, "Badge");
  EXPECT_FALSE(info->secondary.connected);
  conn_->reset_adv_ring();
  EXPECT_EQ(bridge_.ring_size(), 0u);
}

// A bridge's ring has a fixed size: the oldest entries go, and a reader that had
// read them all reads on from the first entry it has not seen.
TEST_F(DebugChannelTest, ABoundedRingDropsItsOldestEntries) {
  HidDebugFake small(bus_, {.ring_capacity = 3});
  auto device = small.open();
  DebugConnection conn(device, options());
  const std::string summary = hex_bytes("55 44 33 22 11 c3 01 00 c4 25 10 00 00");
  auto read = [&conn] {
    const auto batch = parse_adv_ring_response(recv_payload_from_response(conn.read_adv_ring()));
    EXPECT_TRUE(batch);
    return batch ? std::get<AdvRingBatch>(*batch) : AdvRingBatch{};
  };
  for (int i = 0; i < 3; ++i) small.add_ring_entry({summary, ""});
  EXPECT_EQ(read().summaries.size(), 3u);
  // After entries 1 to 3 were read, 4 and 5 push out 1 and 2, and the ring holds 3, 4 and 5. The
  // next read returns 4 and 5 alone: entry 3 is still stored but was already delivered.
  for (int i = 0; i < 2; ++i) small.add_ring_entry({summary, ""});
  EXPECT_EQ(small.ring_size(), 3u);
  const AdvRingBatch fresh = read();
  EXPECT_EQ(fresh.summaries.size(), 2u);
  EXPECT_EQ(fresh.start_seq_ret, 4u) << "the entries added after the last read";
  for (int i = 0; i < 5; ++i) small.add_ring_entry({summary, ""});
  EXPECT_EQ(small.ring_size(), 3u);
  device->close();
}

// ---------------------------------------------------------------- big CBOR

TEST_F(DebugChannelTest, BigCborRequestsAreChunkedAt60Then62) {
  struct Case {
    std::size_t size;
    std::vector<int> continuations;
  };
  // Both sides of each chunk border: 60 bytes fit the first chunk and 61 need continuation 0; 122
  // = 60 + 62 fill that one and 123 need continuation 1. An empty request still sends its first
  // chunk.
  const Case cases[] = {{0, {}}, {60, {}}, {61, {0}}, {122, {0}}, {123, {0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    // A repeating alphabet instead of one letter. Neither 60 nor 62 is a multiple of 26, so chunks
    // that were swapped or repeated would change the text.
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>('a' + i % 26);
    bridge_.clear_requests();
    EXPECT_EQ(conn_->big_echo(data), data);
    const auto written = bridge_.requests();
    ASSERT_FALSE(written.empty());
    const std::string& first = written[0];
    // The total is sent high byte first: 123 bytes give 00 7b. The list of characters keeps the
    // zero bytes, which a string literal would have ended at.
    const std::string header{0x78, 0x10, static_cast<char>(c.size >> 8), static_cast<char>(c.size & 0xFF)};
    EXPECT_EQ(first.substr(0, 4), header);
    EXPECT_EQ(first.substr(4, std::min<std::size_t>(c.size, 60)), data.substr(0, 60));
    std::vector<int> conts;
    for (const std::string& w : written) {
      if (static_cast<std::uint8_t>(w[0]) == INS::CBOR_CONT) conts.push_back(static_cast<std::uint8_t>(w[1]));
    }
    EXPECT_EQ(conts, c.continuations);
  }
}

TEST_F(DebugChannelTest, BigCborResponsesAreFetchedUntilTheTotal) {
  struct Case {
    std::size_t size;
    int fetches;
  };
  // The total is known only from the first response chunk, so even an empty record costs one
  // fetch, and it comes back as nullopt, not as an empty string. 123 bytes arrive as 60 + 62 + 1,
  // hence three fetches.
  for (const Case c : {Case{0, 1}, Case{60, 1}, Case{61, 2}, Case{122, 2}, Case{123, 3}}) {
    SCOPED_TRACE(c.size);
    bridge_.set_crash_record(std::string(c.size, 'r'));
    bridge_.clear_requests();
    const auto record = conn_->crash_read();
    if (c.size == 0) {
      EXPECT_EQ(record, std::nullopt);
    } else {
      EXPECT_EQ(record, std::string(c.size, 'r'));
    }
    int fetches = 0;
    for (const std::string& w : bridge_.requests()) fetches += static_cast<std::uint8_t>(w[0]) == INS::CBOR_FETCH;
    EXPECT_EQ(fetches, c.fetches);
  }
  conn_->crash_clear();
  EXPECT_EQ(bridge_.crash_record(), "");
  conn_->crash_inject_test();
  EXPECT_FALSE(bridge_.crash_record().empty());
}

// A bridge with the crash-report feature says in its device information
// whether a record waits, and stops saying so once the record is cleared.
TEST_F(DebugChannelTest, CrashFlagOfTheDeviceInformationFollowsTheRecord) {
  using core::cbor::Value;
  // Three outcomes are kept apart: nullopt when the information is not a map or has no key 12,
  // otherwise the flag's own value. A plain bool would mix up "no record waits" with "the bridge
  // does not say".
  auto flag = [&]() -> std::optional<bool> {
    const Value info = core::cbor::decode_prefix(conn_->get_ctap_info()).first;
    const Value* v = info.as_map() ? info.find(12) : nullptr;
    if (v == nullptr) return std::nullopt;
    return v->as_bool();
  };
  bridge_.set_device_info(core::cbor::encode(
      Value(core::cbor::Map{{Value(1), Value("BR0001")}, {Value(12), Value(true)}, {Value(13), Value(1)}})));
  bridge_.set_crash_record("rec");
  bridge_.set_crash_flag_in_info(true);
  EXPECT_EQ(flag(), true);
  conn_->crash_clear();
  EXPECT_EQ(flag(), false) << "the record was cleared";
  // Only key 12 may change when the record is cleared. The keys on either side of it are read back
  // to show that the rest of the map is passed on untouched.
  const Value after = core::cbor::decode_prefix(conn_->get_ctap_info()).first;
  ASSERT_TRUE(after.find(1) && after.find(1)->as_text() && after.find(13)) << core::cbor::diagnostic(after);
  EXPECT_EQ(*after.find(1)->as_text(), "BR0001");
  EXPECT_EQ(after.find(13)->as_int64(), 1);
  conn_->crash_inject_test();
  EXPECT_EQ(flag(), true);
  // Off: the information is answered as it was set.
  bridge_.set_crash_flag_in_info(false);
  // The record is now empty, yet the flag reads true, the value stored by the test. With the
  // switch off the bridge no longer derives the flag from the record.
  bridge_.set_crash_record("");
  EXPECT_EQ(flag(), true);
  // Not a map: answered unchanged.
  bridge_.set_crash_flag_in_info(true);
  bridge_.set_device_info(core::cbor::encode(Value(0)));
  EXPECT_EQ(core::cbor::decode_prefix(conn_->get_ctap_info()).first.as_int64(), 0);
}

TEST_F(DebugChannelTest, BigCborErrorsAndLimits) {
  bridge_.fail_next_big_cbor(7);
  try {
    conn_->crash_read();
    ADD_FAILURE() << "no error";
  } catch (const HidDebugProtocolError& e) {
    EXPECT_STREQ(e.what(), "Device returned error status 7");
  }
  bridge_.clear_requests();
  // The total travels in two bytes, so 65535 is the largest value that can be written, and 65536
  // is refused before the first chunk goes out.
  EXPECT_THROW(conn_->big_echo(std::string(65536, 'x')), HidDebugEncodingError);
  EXPECT_TRUE(bridge_.requests().empty());
  // 60 + 256 * 62 bytes need continuation 256, which does not fit one byte.
  EXPECT_THROW(conn_->big_echo(std::string(BIG_CBOR_MAX_REQUEST + 1, 'x')), HidDebugEncodingError);
  // A first response chunk with another instruction byte.
  bridge_.set_reply_mode(FakeReplyMode::never);
  // Each case answers the reports written in turn: the request, then the fetch.
  struct Case {
    std::vector<std::string> answers;
    const char* error;
    std::size_t written;
  };
  // In never mode the test itself plays the bridge. The second case shows how one stray report
  // shifts the exchange by one: 0x6e is consumed as the acknowledgement, the real acknowledgement
  // 0x78 is then read as the response, and its code, 120, is what the error names. Both cases fail
  // after two writes, the request and one fetch.
  const Case cases[] = {
      // The fetch is answered with a stray reply.
      {{report("\x78"), report("\x6e")}, "Expected CBOR_RESPONSE (122), got 110", 2},
      // A stray report before the acknowledgement is read as it; the real one, read
      // as the response, fails the response's check.
      {{report("\x6e") + report("\x78"), report("\x7a\x00\x00\x00")}, "Expected CBOR_RESPONSE (122), got 120", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    bridge_.clear_requests();
    std::thread wrong([&] {
      // Each answer waits for its own request, because reports pushed before the first write would
      // be drained. An answer longer than 64 bytes is sent as consecutive reports.
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        while (bridge_.requests().size() < i + 1) std::this_thread::sleep_for(1ms);
        for (std::size_t at = 0; at < c.answers[i].size(); at += 64) bridge_.push_raw(c.answers[i].substr(at, 64));
      }
    });
    try {
      conn_->crash_read();
      ADD_FAILURE() << "no error";
    } catch (const HidDebugProtocolError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    wrong.join();
    EXPECT_EQ(bridge_.requests().size(), c.written);
  }
}

// The bridge's acknowledgement of a request chunk is read and dropped whatever it holds.
TEST_F(DebugChannelTest, AnyAcknowledgementOfARequestChunkGivesTheResponse) {
  bridge_.set_reply_mode(FakeReplyMode::never);
  const std::string request = std::string(100, 'r');  // a first chunk and one continuation
  const std::pair<const char*, std::string> acks[] = {
      {"zeros", report("")}, {"another code", report("\x6e\x01")}, {"the chunk's own", report("\x78")}};
  for (const auto& [name, ack] : acks) {
    SCOPED_TRACE(name);
    bridge_.clear_requests();
    // Two chunks acknowledged, then one fetch answered with a 3-byte response.
    const std::vector<std::string> answers{ack, ack, report(std::string("\x7a\x00\x00\x03" "abc", 7))};
    std::thread bridge([&] {
      for (std::size_t i = 0; i < answers.size(); ++i) {
        // Bounds the wait, so that the thread ends and can be joined even if the exchange fails
        // before it has written everything.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (bridge_.requests().size() < i + 1 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        bridge_.push_raw(answers[i]);
      }
    });
    std::string got;
    EXPECT_NO_THROW(got = conn_->big_echo(request));
    bridge.join();
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(bridge_.requests().size(), 3u);
  }
}

TEST_F(DebugChannelTest, CrashReadOfTheLargestRecordSurvivesTheAdvertisementStream) {
  std::string record(BIG_CBOR_MAX_RESPONSE, '\0');
  // i * 7 alone repeats every 256 bytes once it is cut to a char. Adding i / 256 shifts each
  // block, so a block delivered twice or out of place is noticed.
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7 + i / 256);
  // The limit comes from the one-byte fetch number: 60 bytes in chunk 0 and 62 in each of chunks 1
  // to 255 make 60 + 15810 = 15870.
  ASSERT_EQ(record.size(), 15870u);
  bridge_.set_crash_record(record);
  bridge_.set_stream_before_reply(1);
  std::atomic<std::size_t> delivered{0};
  conn_->set_stream_handler([&](const std::string& p) {
    // The atomic counter allows for a handler that is called from the exchange's worker thread and
    // not from the test's own thread.
    if (p[0] == 0x75) ++delivered;
  });
  EXPECT_EQ(conn_->crash_read(), record);
  EXPECT_EQ(delivered.load(), bridge_.streams_pushed());
  EXPECT_EQ(delivered.load(), 1u + 256u);  // one acknowledgement and 256 fetches
  // Too long for the numbering: the bridge refuses with a status.
  bridge_.set_stream_before_reply(0);
  bridge_.set_crash_record(record + "x");
  EXPECT_THROW(conn_->crash_read(), HidDebugProtocolError);
}

TEST_F(DebugChannelTest, ABigCborTimeOutWritesNothingAfterItsError) {
  auto o = options();
  o.big_cbor_timeout = 300ms;
  DebugConnection conn(device_, o);
  bridge_.set_reply_mode(FakeReplyMode::never);
  try {
    conn.crash_read();
    ADD_FAILURE() << "no error";
  } catch (const platform::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Big CBOR HID communication timeout after 0.3 seconds");
  }
  const auto written = bridge_.requests().size();
  // Gives a worker that had outlived the error time to write another report. The list must not
  // have grown afterwards, because a late chunk could end up in the middle of the next exchange.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bridge_.requests().size(), written);
}

TEST(HidDebugRunWithTimeout, ReturnsRaisesAndStopsTheWorker) {
  // Bounds a loaded machine meets for a job that returns at once.
  EXPECT_EQ(run_with_timeout([](std::stop_token) { return 7; }, 10000ms), 7);
  // The return type is spelled out because a lambda that only throws would otherwise return void.
  // The exception must reach the caller with its own type, not turned into a time-out.
  EXPECT_THROW(run_with_timeout([](std::stop_token) -> int { throw std::logic_error("x"); }, 10000ms),
               std::logic_error);
  std::atomic<bool> saw_stop{false};
  EXPECT_THROW(run_with_timeout(
                   [&](std::stop_token stop) {
                     while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                     // The job refers to a variable of this test, so its worker must have ended
                     // before the call returns. Setting the flag as the job's last step and
                     // checking it after the error shows that it has.
                     saw_stop = true;
                   },
                   20ms),
               platform::TimeoutError);
  EXPECT_TRUE(saw_stop.load());  // the worker ended before the error left
}

}  // namespace
}  // namespace talvenor::devices

namespace talvenor::devices {
namespace {

TEST(HidDebugExchangeWorker, RunsJobsInTurnAndEndsAnExpiredOneBeforeItsError) {
  // One worker serves all the jobs below, unlike the helper tested above, which gets a single job
  // per call.
  ExchangeWorker worker;
  // Bounds a loaded machine meets for a job that returns at once.
  EXPECT_EQ(worker.run([](std::stop_token) { return 1; }, std::chrono::milliseconds(10000)), 1);
  std::atomic<bool> ended{false};
  EXPECT_THROW(worker.run(
                   [&](std::stop_token stop) {
                     while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     ended = true;
                     return 0;
                   },
                   std::chrono::milliseconds(20)),
               platform::TimeoutError);
  EXPECT_TRUE(ended.load());
  EXPECT_THROW(worker.run([](std::stop_token) -> int { throw std::logic_error("x"); }, std::chrono::milliseconds(10000)),
               std::logic_error);
  // Run after one job has expired and another has thrown: neither may stop the worker or leave its
  // result behind for the next job to pick up.
  EXPECT_EQ(worker.run([](std::stop_token) { return 2; }, std::chrono::milliseconds(10000)), 2);
}

}  // namespace
}  // namespace talvenor::devices
