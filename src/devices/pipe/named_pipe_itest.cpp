// The reader-event pipe server with socat as an independent client
// (UNIX-CONNECT, type=5: SEQPACKET): the greeting, the replayed snapshot,
// broadcasts and STOPPING byte for byte; a stopped socat is dropped after the
// write bound while another client keeps receiving; the client beyond the
// cap gets nothing until one leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "devices/pipe/named_pipe.h"
#include "core/clock_fake.h"
#include "platform/smartcard.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices::named_pipe {
namespace {

using namespace std::chrono_literals;
using talvenor::testing::ChildProcess;

// The server runs on its own thread while the test thread drives it, and each client is a socat
// process whose output lands in a file. Tests judge what a client received only by reading that
// file, so nearly every check has to poll.
class PipeSocat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("socat")) GTEST_SKIP() << "socat not installed";
  }
  // Returns only once the server listens, so a socat started afterwards finds a socket to connect
  // to.
  void start(std::size_t max_clients = MAX_CLIENTS) {
    Server::Options o;
    o.path = dir.path() / "reader_event_pipe";
    o.send_keepalives = false;
    // The first test builds its expected HELLO from these same values and the version below, so
    // they must change together.
    o.machine_info = [] { return Json{{"netbios", "PC-\u00c9"}, {"machine_id", "m-1"}}; };
    o.version = "1.0.692";
    o.print = [](std::string_view) {};
    // Finding no name here keeps the smart card lookup, with its retries, out of these tests.
    o.find_reader_name = [](const std::string&, const Json&) { return std::optional<std::string>(); };
    o.max_clients = max_clients;
    server = std::make_unique<Server>(std::move(o));
    runner = std::thread([this] { server->run(); });
    while (!server->pipe_listening()) std::this_thread::sleep_for(1ms);
  }
  // Also runs after a skipped SetUp, when there is no server, and after a test that has already
  // stopped it. The join has to come before the fixture is destroyed, since destroying a joinable
  // std::thread ends the process.
  void TearDown() override {
    clients.clear();
    if (server && server->server_running()) server->stop();
    if (runner.joinable()) runner.join();
  }
  // socat reading the pipe into out<n>.
  std::string socat(const std::string& extra = "") {
    // The list never shrinks, as a client that leaves is reset to a null slot, so each number is
    // used once: after out0 to out3 the next is out4 even with slot 0 empty.
    const std::string out = (dir.path() / ("out" + std::to_string(clients.size()))).string();
    clients.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"socat", "-u", "UNIX-CONNECT:" + (dir.path() / "reader_event_pipe").string() +
                                                    ",type=5" + extra,
                                 "STDOUT"},
        dir.path(), out));
    return out;
  }
  // A file that does not exist yet reads as empty, so polling may begin before the child has
  // created it.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
    // The steady clock keeps the limit independent of changes to the wall clock; the call after
    // the loop gives the condition one last chance at the deadline.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return f();
  }

  // Declared first and so destroyed last, after the server and the clients that use paths inside
  // it.
  talvenor::testing::TempDir dir{"pipe-socat"};
  std::unique_ptr<Server> server;
  std::thread runner;
  std::vector<std::unique_ptr<ChildProcess>> clients;
};

TEST_F(PipeSocat, ClientReadsHelloSnapshotBroadcastsAndStopping) {
  start();
  server->update_devices_direct(Json::array({{{"device_id", "SN1"}, {"reader_name", "Talvenor Cofferon 0"}}}));
  // With no client connected, the update stores its message itself, so the value is there as soon
  // as the call returns. It is taken from the server because it carries the time of the update.
  const Json snapshot = server->last_state_message().value();
  const std::string out = socat();
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  const Json hello = hello_message(Json{{"netbios", "PC-\u00c9"}, {"machine_id", "m-1"}}, "1.0.692");
  // Both greeting frames must be in the file before the keepalive is sent, which fixes the order
  // that the byte comparison expects.
  ASSERT_TRUE(eventually([&] { return read(out).size() >= render_frame(hello).size() + render_frame(snapshot).size(); }));
  server->broadcast_message(keepalive_message(1700000000));
  server->stop();
  const std::string expected = render_frame(hello) + render_frame(snapshot) + render_frame(keepalive_message(1700000000));
  // Strictly greater: at least one byte past the three known frames must have arrived. What
  // follows them is then searched for its message type only.
  ASSERT_TRUE(eventually([&] { return read(out).size() > expected.size(); }));
  const std::string got = read(out);
  EXPECT_EQ(got.substr(0, expected.size()), expected);
  EXPECT_NE(got.find("\"message_type\": \"STOPPING\""), std::string::npos);
}

TEST_F(PipeSocat, StoppedClientIsDroppedAfterTheWriteBoundWhileAnotherReads) {
  start();
  const std::string reading = socat();
  socat(",rcvbuf=4096");
  // Both must be connected before the signal, or the second could be frozen before it ever reaches
  // the server.
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 2; }));
  // SIGSTOP leaves the socket open but unread, so the server sees no hang-up, only a peer that
  // takes no more data.
  ASSERT_EQ(::kill(clients[1]->pid(), SIGSTOP), 0);
  const Json big = {{"message_type", "READERS_CHANGED"}, {"blob", std::string(100'000, 'b')}};
  const auto started = std::chrono::steady_clock::now();
  // Sends at most 100 messages of about 100 kB, some 10 MB, and ends as soon as the count leaves
  // 2.
  for (int i = 0; i < 100 && server->connected_clients() == 2; ++i) server->broadcast_message(big);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(server->connected_clients(), 1u);
  EXPECT_LT(took, 10s);
  // The blob holds only the letter b, so this timestamp can be found only if a frame sent after
  // the drop arrived.
  server->broadcast_message(keepalive_message(7));
  EXPECT_TRUE(eventually([&] { return read(reading).find("\"timestamp\": 7") != std::string::npos; }));
  ::kill(clients[1]->pid(), SIGCONT);
}

TEST_F(PipeSocat, ClientBeyondTheCapGetsNoHelloUntilOneLeaves) {
  start(3);
  for (int i = 0; i < 3; ++i) socat();
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 3; }));
  const std::string fourth = socat();
  // That nothing arrives cannot be polled for, so a fixed wait gives a wrong greeting time to show
  // up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(read(fourth).empty());
  clients[0].reset();  // one leaves; the next broadcast drops it
  server->broadcast_message(keepalive_message(1));
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 2; }));
  // The leaving client's handler may still be ending, and until it has ended a
  // newcomer is refused (socat then ends with nothing read): a refused one tries again.
  bool greeted = false;
  for (int attempt = 0; attempt < 20 && !greeted; ++attempt) {
    const std::string next = socat();
    ChildProcess& child = *clients.back();
    // Also ends when the child exits, so a refused attempt does not use up the full ten seconds.
    // Either outcome is fine here; the next line reads the file to tell them apart.
    eventually([&] { return read(next).find("\"message_type\": \"HELLO\"") != std::string::npos || !child.running(); });
    greeted = read(next).find("\"message_type\": \"HELLO\"") != std::string::npos;
  }
  EXPECT_TRUE(greeted);
  // Two clients that stayed and the newcomer fill the cap of 3 again.
  EXPECT_TRUE(eventually([&] { return server->connected_clients() == 3; }));
}

// Reader names from a real pcscd with vpcd's readers: found by name, three
// attempts and two pauses while pcscd is down, and a new shared context once
// it is back.
TEST(ReaderNamesPcscd, FoundLostAndFoundAgain) {
  if (!talvenor::testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd with vpcd not available";
  talvenor::testing::PcscdPeer peer("TALVENOR COFFERON");
  peer.start();
  SmartcardReaders readers(platform::smartcard::system_smartcard());
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  std::vector<std::string> lines;
  const Printer print = [&lines](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(find_smartcard_reader_name("D1", readers, sleeper, print), "TALVENOR COFFERON 00 00");
  // Found at the first attempt, so there was no pause. This also means the count checked after the
  // stop belongs to that call alone.
  EXPECT_TRUE(sleeper.sleeps().empty());

  peer.stop();
  lines.clear();
  EXPECT_EQ(find_smartcard_reader_name("D1", readers, sleeper, print), std::nullopt);
  // Pauses fall only between attempts: three attempts have two gaps, and none follows the last.
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
  EXPECT_EQ(lines.back(), "[PIPE] ERROR: Failed to get smartcard readers after 3 attempts for device D1");

  peer.start();
  // The same readers object is used throughout, so it must recover from the lost service by
  // itself.
  EXPECT_EQ(find_smartcard_reader_name("D1", readers, sleeper, print), "TALVENOR COFFERON 00 00");
}

}  // namespace
}  // namespace talvenor::devices::named_pipe
