#include "tools/hid_unit_test_debug.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/logging_fake.h"
#include "core/pytext.h"
#include "platform/named_mutex.h"
#include "tools/bridge_hid_tools_fake.h"

namespace talvenor::tools::hid_unit_test {
namespace {

using namespace std::chrono_literals;
using tools::testing::BridgeBench;
namespace hid = platform::hid;

std::string report(std::string_view head, std::size_t size = 64) {
  std::string r(head);
  r.resize(size, '\0');
  return r;
}

class TestConnection : public ::testing::Test {
 protected:
  std::unique_ptr<DebugConnection> open(std::chrono::milliseconds limit = 5000ms) {
    auto conn = std::make_unique<DebugConnection>(bench_.bus, std::nullopt, bench_.connection_options(limit));
    bench_.bridge->clear_requests();
    return conn;
  }
  std::vector<std::string> requests() const { return bench_.bridge->requests(); }
  // Queues reports that answer no request, for the connection's next reads.
  void queue_replies(std::string_view head, int count) {
    for (int i = 0; i < count; ++i) bench_.bridge->push_raw(report(head));
  }

  BridgeBench bench_;
};

TEST_F(TestConnection, ConnectsToTheFirstDebugInterfaceAndProbesItWithAnEcho) {
  auto conn = std::make_unique<DebugConnection>(bench_.bus, std::nullopt, bench_.connection_options());
  EXPECT_EQ(requests(), std::vector<std::string>{std::string(64, '\0')});
  EXPECT_EQ(conn->device_path(), bench_.bridge->path());
  EXPECT_EQ(conn->to_string(), "DebugConnection(" + core::pytext::repr_bytes(bench_.bridge->path()) + ")");
  EXPECT_EQ(conn->to_string().substr(0, 28), "DebugConnection(b'/dev/hidra");
  EXPECT_TRUE(bench_.std_streams.out().empty());
}

TEST_F(TestConnection, WithoutADeviceItGivesUpAfterTenPrintedAttemptsAndFailsBeforeTheMutex) {
  hid::VirtualHidBus empty;
  DebugConnection conn(empty, std::nullopt, bench_.connection_options());
  EXPECT_EQ(bench_.std_streams.out_lines(), std::vector<std::string>(10, "list index out of range"));
  EXPECT_EQ(bench_.sleeper.sleeps(), std::vector<core::Clock::Duration>(10, 1s));
  EXPECT_EQ(conn.to_string(), "DebugConnection-True");
  EXPECT_THROW(conn.safe_call(INS::ECHO), std::runtime_error);
}

TEST_F(TestConnection, ConnectClosesEveryListedDeviceItDoesNotKeepAndTheOneItReplaces) {
  devices::HidDebugFake second(bench_.bus);
  auto conn = open();
  EXPECT_EQ(bench_.bridge->device()->open_connections(), 1u);
  EXPECT_EQ(second.device()->open_connections(), 0u);
  conn->connect();
  EXPECT_EQ(bench_.bridge->device()->open_connections(), 1u);
  EXPECT_EQ(second.device()->open_connections(), 0u);
}

TEST_F(TestConnection, SendPadsToTheOutputReportAndChecksTheInstructionFirst) {
  auto conn = open();
  conn->send(13);
  EXPECT_EQ(requests().back(), report("\x0d"));
  const std::string full(63, 'x');
  conn->send(1, full);
  EXPECT_EQ(requests().back(), "\x01" + full);
  bench_.bridge->clear_requests();
  for (int bad : {256, -1}) EXPECT_THROW(conn->send(bad), std::out_of_range) << bad;
  EXPECT_TRUE(requests().empty());
}

TEST_F(TestConnection, CallRepeatsAMismatchingReplyWhileRetriesRemain) {
  auto conn = open();
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::never);
  struct Case {
    int retries;
    std::size_t writes;
  };
  for (const Case c : {Case{3, 4}, Case{0, 1}, Case{1, 2}}) {
    bench_.bridge->clear_requests();
    queue_replies("\x42\x07", static_cast<int>(c.writes));
    const auto reply = conn->call(INS::GET_INFO, std::nullopt, true, c.retries);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, report("\x42\x07")) << c.retries;
    EXPECT_EQ(requests(), std::vector<std::string>(c.writes, report("\x0d"))) << c.retries;
  }
  // No reply awaited: one write, nothing read.
  bench_.bridge->clear_requests();
  queue_replies("\x42", 1);
  EXPECT_FALSE(conn->call(INS::GET_INFO, std::nullopt, false));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(bench_.bridge->device()->pending_input(), 1u);
}

TEST_F(TestConnection, SafeCallReturnsTheMatchingReplyWhole) {
  auto conn = open();
  bench_.bridge->set_fingerprints(3);
  const auto reply = conn->safe_call(INS::GET_INFO);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, report("\x0d\x03"));
}

TEST_F(TestConnection, AnOsErrorIsPrintedAndRecoveredOnceInsideTheHold) {
  auto conn = open();
  bench_.bridge->device()->inject_error(hid::HidOp::read, EIO);
  bench_.bridge->set_fingerprints(2);
  const auto reply = conn->safe_call(INS::GET_INFO);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[1], 2);
  // The request, the reconnect's echo probe, the request again.
  EXPECT_EQ(bench_.instructions(), (std::vector<int>{13, 0, 13}));
  const auto lines = bench_.std_streams.out_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Input/output error"), std::string::npos) << lines[0];
  EXPECT_EQ(bench_.bridge->device()->open_connections(), 1u);  // the replaced device was closed
}

TEST_F(TestConnection, AFailingRecoveryReachesTheCaller) {
  auto conn = open();
  bench_.bridge->unplug();
  EXPECT_THROW(conn->safe_call(INS::GET_INFO), platform::OsError);
  const auto lines = bench_.std_streams.out_lines();
  // The write's own reconnect finds nothing in ten attempts; the call prints the
  // error, and its recovery finds nothing either, nor its write's own reconnect.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "list index out of range"), 30);
  EXPECT_EQ(lines[10].find("list index"), std::string::npos);
}

TEST_F(TestConnection, ASilentDeviceTimesOutAndItsWorkerIsGoneBeforeTheMutexIsFree) {
  auto conn = open(300ms);
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::never);
  const auto started = std::chrono::steady_clock::now();
  try {
    conn->safe_call(INS::GET_INFO);
    ADD_FAILURE() << "no error";
  } catch (const platform::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "HID communication timeout after 0.3 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(bench_.std_streams.out().empty());  // no recovery once the limit has passed
  const auto written = requests().size();
  EXPECT_EQ(written, 1u);
  // The mutex is free at once and nothing of the old exchange follows.
  platform::NamedMutex other(bench_.mutex_name());
  std::thread([&] { EXPECT_TRUE(other.try_acquire()); other.release(); }).join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests().size(), written);
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::normal);
  EXPECT_EQ(conn->echo()[0], 0);
}

TEST_F(TestConnection, TheServiceChannelHoldingTheMutexInTheProcessKeepsTheToolOut) {
  auto conn = open();
  devices::NamedMutex service(bench_.mutex_name(), 0);
  std::atomic<bool> release{false};
  std::atomic<bool> held{false};
  std::thread holder([&] {
    service.lock();
    held = true;
    while (!release) std::this_thread::sleep_for(5ms);
    service.unlock();
  });
  while (!held) std::this_thread::sleep_for(1ms);
  try {
    conn->echo();
    ADD_FAILURE() << "no error";
  } catch (const platform::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout waiting for mutex: " + bench_.mutex_name());
  }
  EXPECT_TRUE(requests().empty());
  release = true;
  holder.join();
  EXPECT_EQ(conn->echo()[0], 0);
}

// util-linux flock(1) holds the bridge's lock file from another process.
TEST_F(TestConnection, FlockInAnotherProcessTimesTheExchangeOutUntilItIsKilled) {
  auto conn = open();
  const std::string file = platform::NamedMutex(bench_.mutex_name()).file().string();
  EXPECT_EQ(bench_.mutex_name().rfind("Global\\TalvenorDongleHidDebugAccess_2f646576", 0), 0u);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::dup2(ready[1], 1);
    ::execlp("timeout", "timeout", "30", "flock", file.c_str(), "sh", "-c", "echo locked; exec sleep 30",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[16] = {};
  ASSERT_GT(::read(ready[0], buf, sizeof buf), 0);
  ::close(ready[0]);
  try {
    conn->echo();
    ADD_FAILURE() << "no error";
  } catch (const platform::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout waiting for mutex: " + bench_.mutex_name());
  }
  EXPECT_TRUE(requests().empty());
  ::kill(-child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(conn->echo()[0], 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 150ms);  // well within the 200 ms wait
}

TEST_F(TestConnection, StartAndStopRacesOfTwoThreadsEachGetWholeExchanges) {
  auto conn = open();
  std::atomic<int> ok{0};
  auto worker = [&] {
    for (int i = 0; i < 20; ++i) {
      if (conn->echo()[0] == 0) ++ok;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 40);
}

// ---------------------------------------------------------------- display and image

TEST(Buffer2Canvas, PixelsLandWhereTheDisplayShowsThem) {
  const Canvas blank(32, std::string(128, ' '));
  EXPECT_EQ(buffer2canvas(std::string(512, '\0')), blank);
  EXPECT_EQ(buffer2canvas(""), blank);
  struct Case {
    std::size_t index;
    std::uint8_t value;
    std::size_t row, column;
  };
  for (const Case c : {Case{0, 1, 31, 127}, Case{4, 1, 31, 126}, Case{3, 128, 0, 127}, Case{511, 128, 0, 0},
                       Case{1, 2, 22, 127}}) {
    std::string buffer(512, '\0');
    buffer[c.index] = static_cast<char>(c.value);
    Canvas expected = blank;
    expected[c.row][c.column] = '1';
    EXPECT_EQ(buffer2canvas(buffer), expected) << c.index;
  }
  EXPECT_THROW(buffer2canvas(std::string(513, '\0')), std::out_of_range);
  EXPECT_EQ(buffer2canvas(std::string(4, '\xff'))[0], std::string(127, ' ') + "1");
}

TEST(DisplayText, StripsOnlyNulsAtTheEndsAndRejectsBadUtf8) {
  EXPECT_EQ(decode_display_text(std::string("\x0c Hi\0x \0\0", 9)), std::string("\x0c Hi\0x ", 7));
  EXPECT_EQ(decode_display_text(std::string("\0\0", 2)), "");
  try {
    decode_display_text("ab\xff");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  }
  EXPECT_THROW(decode_display_text("a\xc3"), std::invalid_argument);
  EXPECT_THROW(decode_display_text("a\xc3z"), std::invalid_argument);
}

TEST_F(TestConnection, DisplayBufferIsEightPiecesJoinedWhole) {
  auto conn = open();
  std::string screen(512, '\0');
  for (std::size_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<char>(i * 7);
  bench_.bridge->set_display_buffer(screen);
  const std::string buffer = conn->read_display_buffer();
  ASSERT_EQ(buffer.size(), 512u);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 8u);
  for (std::size_t k = 0; k < 8; ++k) {
    const std::size_t offset = 64 * k;
    const std::string head{1, static_cast<char>(offset >> 8), static_cast<char>(offset & 0xFF), 0, 0};
    EXPECT_EQ(reqs[k].substr(0, 5), head);
    EXPECT_EQ(buffer[offset], 1) << k;  // the reply's instruction byte
    EXPECT_EQ(buffer.substr(offset + 1, 63), screen.substr(offset, 63)) << k;
  }
}

TEST_F(TestConnection, FingerprintImageReadTakes529PiecesAndPrintsItsTime) {
  auto conn = open();
  const std::string image = conn->read_fpimage_buffer();
  EXPECT_EQ(image.size(), 33856u);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 529u);
  EXPECT_EQ(reqs.back().substr(0, 3), std::string("\x08\x84\x00", 3));
  EXPECT_EQ(bench_.std_streams.out_lines(), std::vector<std::string>{"Read FP Image buffer in 0.0 seconds"});
}

TEST_F(TestConnection, FingerprintImageWriteNeverRunsPastTheBuffer) {
  auto conn = open();
  std::string image(SAM_REQUIRED_IMAGE_BUFFER_SIZE, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + 5);
  conn->write_fpimage_buffer(image);
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 574u);
  EXPECT_EQ(reqs.front(), std::string("\x09\x00\x00\x00\x3b", 5) + image.substr(0, 59));
  EXPECT_EQ(reqs.back(), std::string("\x09\x84\x0f\x00\x31", 5) + image.substr(33807) + std::string(10, '\0'));
  EXPECT_EQ(bench_.bridge->fp_refusals(), 0);
  EXPECT_EQ(bench_.bridge->fp_image(), image);
  EXPECT_EQ(bench_.std_streams.out_lines(), std::vector<std::string>{"Written FP Image buffer in 0.0 seconds"});
}

TEST_F(TestConnection, ShortOutputReportsFailOrSendNothing) {
  struct Case {
    std::size_t size;
    bool throws;
  };
  for (const Case c : {Case{5, true}, Case{4, false}}) {
    BridgeBench bench(devices::HidDebugFakeOptions{.report_size = c.size});
    DebugConnection conn(bench.bus, std::nullopt, bench.connection_options());
    bench.bridge->clear_requests();
    if (c.throws) {
      EXPECT_THROW(conn.write_fpimage_buffer("x"), std::invalid_argument);
      EXPECT_TRUE(bench.std_streams.out().empty());
    } else {
      conn.write_fpimage_buffer("x");
      EXPECT_EQ(bench.std_streams.out_lines(), std::vector<std::string>{"Written FP Image buffer in 0.0 seconds"});
    }
    EXPECT_TRUE(bench.bridge->requests().empty()) << c.size;
  }
}

TEST_F(TestConnection, WaitForDisplayTextShowsEachNewTextAndDotsForRepeats) {
  auto conn = open();
  bench_.bridge->set_display_texts({"Hello", "Hello", std::string("\xff", 1), "Hello", "Ready now"});
  core::logging::ScopedCapture log(HID_UNIT_TEST_LOGGER, core::logging::DEBUG);
  EXPECT_TRUE(conn->wait_for_display_text("now"));
  EXPECT_EQ(bench_.std_streams.out(),
            "Wait for display text: now\n\n\x0cHello."
            "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte\n"
            ".\n\x0cReady nowWait done for now\n");
  EXPECT_EQ(log.messages(), std::vector<std::string>(2, "Display buffer logging requested but display_buffer_to_png is "
                                                        "not available"));
  EXPECT_EQ(bench_.sleeper.sleeps(), std::vector<core::Clock::Duration>(4, 100ms));
}

TEST_F(TestConnection, WaitForDisplayTextEndsAtItsTimeOutAndIsCaseSensitive) {
  auto conn = open();
  EXPECT_FALSE(conn->wait_for_display_text("x", -1.0));
  EXPECT_TRUE(requests().empty());
  bench_.bridge->set_display_texts({"READY"});
  // Each pause moves the fake clock on by 0.1 s: the wait ends after about 0.5 s.
  EXPECT_FALSE(conn->wait_for_display_text("ready", 0.45));
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_TRUE(conn->wait_for_display_text(""));
}

// ---------------------------------------------------------------- badge control

TEST_F(TestConnection, CommandsSendTheirInstructionAndPayload) {
  auto conn = open();
  struct Case {
    const char* name;
    std::function<void(DebugConnection&)> run;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"unlock", [](DebugConnection& c) { c.unlock(); }, "\x0e\x02"},
      {"unlock basic", [](DebugConnection& c) { c.unlock(UNLOCK_LEVEL::BASIC_MENU); }, "\x0e\x01"},
      {"lock", [](DebugConnection& c) { c.lock(); }, std::string("\x0f\x00", 2)},
      {"double_tap", [](DebugConnection& c) { c.double_tap(); }, std::string("\x06\x00", 2)},
      {"navigation_left", [](DebugConnection& c) { c.navigation_left(); }, std::string("\x04\x00", 2)},
      {"get_settings 2", [](DebugConnection& c) { c.get_settings(2); }, "\x65\x02"},
      {"set_settings empty", [](DebugConnection& c) { c.set_settings(""); }, std::string("\x66\x01\x00", 3)},
      {"set_settings", [](DebugConnection& c) { c.set_settings("ab", 3); }, "\x66\x03" "ab"},
      {"set_computer_name", [](DebugConnection& c) { c.set_computer_name("P\xc3\xa9"); }, "\x67P\xc3\xa9"},
      {"set_computer_name empty", [](DebugConnection& c) { c.set_computer_name(""); }, std::string("\x67\x00", 2)},
      {"get_ctap_info", [](DebugConnection& c) { c.get_ctap_info(); }, "\x64\x01"},
      {"factory_reset", [](DebugConnection& c) { c.factory_reset(); }, std::string("\x39\x00", 2)},
  };
  for (const Case& c : cases) {
    bench_.bridge->clear_requests();
    c.run(*conn);
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0], report(c.head)) << c.name;
  }
  EXPECT_EQ(bench_.bridge->lock_level(), 0);
  EXPECT_EQ(bench_.bridge->computer_name(), "");
  bench_.bridge->clear_requests();
  for (int bad : {256, -1}) {
    EXPECT_THROW(conn->lock(bad), std::out_of_range);
    EXPECT_THROW(conn->get_settings(bad), std::out_of_range);
  }
  EXPECT_THROW(conn->set_computer_name("\xff"), std::invalid_argument);
  EXPECT_TRUE(requests().empty());
}

TEST_F(TestConnection, RepliesComeBackWholeOrFromByteTwo) {
  auto conn = open();
  bench_.bridge->set_settings_v1("SETTINGS");
  EXPECT_EQ(conn->double_tap(), report(std::string("\x06\x00", 2)));
  EXPECT_EQ(conn->get_settings().substr(0, 8), "SETTINGS");
  EXPECT_EQ(conn->get_settings().size(), 62u);
  EXPECT_EQ(conn->set_settings("x").substr(0, 2), std::string("\x66\x00", 2));
  EXPECT_EQ(conn->set_settings("x").size(), 64u);
}

TEST_F(TestConnection, FingerprintCountIsByteOneOfTheReply) {
  auto conn = open();
  for (int count : {0, 3, 200}) {
    bench_.bridge->set_fingerprints(count);
    EXPECT_EQ(conn->get_number_of_fingerprints(), count);
  }
}

TEST_F(TestConnection, CtapInfoAcceptsOnlyItsOwnOrAnEchoReply) {
  auto conn = open();
  bench_.bridge->set_device_info("\xa1\x01\x02");
  EXPECT_EQ(conn->get_ctap_info().substr(0, 3), "\xa1\x01\x02");
  bench_.bridge->set_reply_mode(devices::FakeReplyMode::never);
  queue_replies(std::string("\x00\x00\x09", 3), 4);
  EXPECT_EQ(conn->get_ctap_info().substr(0, 1), "\x09");
  queue_replies("\x65", 4);
  try {
    conn->get_ctap_info();
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "CTAP info response instruction mismatch: expected 100 or 0, got 101. This indicates a garbage response "
              "from another command.");
  }
}

TEST_F(TestConnection, ChainsSendTheirStepsInOrderAndResetsReadNothing) {
  auto conn = open();
  conn->lock_and_cancel_uv_up();
  EXPECT_EQ(bench_.instructions(), (std::vector<int>{16, 17, 15}));
  EXPECT_EQ(requests().back(), report(std::string("\x0f\x00", 2)));
  bench_.bridge->clear_requests();
  conn->short_press();
  EXPECT_EQ(bench_.instructions(), (std::vector<int>{10, 11}));
  EXPECT_EQ(bench_.sleeper.sleeps(), std::vector<core::Clock::Duration>{200ms});
  bench_.bridge->clear_requests();
  conn->enter_bootloader();
  conn->nvic_reset();
  EXPECT_EQ(bench_.instructions(), (std::vector<int>{54, 56}));
  EXPECT_EQ(bench_.bridge->reboots(), 2);
  // A failed press sends no release and makes no pause.
  bench_.bridge->clear_requests();
  bench_.bridge->unplug();
  EXPECT_THROW(conn->short_press(), std::exception);
  const auto sleeps = bench_.sleeper.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), core::Clock::Duration(200ms)), 1);
}

}  // namespace
}  // namespace talvenor::tools::hid_unit_test
