// The reader-event pipe server over real sockets in a temporary folder: the
// greeting and replayed snapshot, broadcasts that drop gone and stalled
// clients, keepalives on a fake clock, the stop, the client cap and a
// start/stop race.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "devices/pipe/named_pipe.h"
#include "tests/fixtures/connect_as.h"
#include "tests/fixtures/pipe_churn.h"
#include "tests/fixtures/pipe_shares.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices::named_pipe {
namespace {

using namespace std::chrono_literals;
namespace pipe = platform::pipe;

// A blob that fills a socket in a few dozen messages while each send's
// buffer stays within the kernel's small allocations: a larger message needs
// a high-order one, which a loaded machine may refuse (ENOBUFS), and that
// failed write drops the client as any other does.
constexpr std::size_t kSmallBlob = 80'000;

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.set_time(1700000000.5); }
  void TearDown() override { finish(); }

  Server::Options options() {
    Server::Options o;
    o.path = dir.path() / "reader_event_pipe";
    o.machine_info = [] { return Json{{"netbios", "PC-1"}, {"machine_id", "m-1"}}; };
    o.version = "1.0.692";
    o.print = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    o.clock = &clock;
    o.write_timeout = 200ms;
    return o;
  }
  void start(Server::Options o) {
    server = std::make_unique<Server>(std::move(o));
    runner = std::thread([this] { server->run(); });
    ASSERT_TRUE(eventually([&] { return server->pipe_listening(); }));
  }
  void finish() {
    if (!server) return;
    if (server->server_running()) server->stop();
    if (runner.joinable()) runner.join();
    server.reset();
  }
  std::unique_ptr<pipe::Connection> client() {
    auto c = pipe::connect(dir.path() / "reader_event_pipe", 2000ms, MESSAGE_LIMIT_BYTES);
    return c;
  }
  // The next frame on `c`, parsed; null when none came.
  static Json next(pipe::Connection& c, std::chrono::milliseconds wait = 3000ms) {
    std::vector<std::uint8_t> buf;
    const auto r = c.read(wait, buf);
    if (r.status != pipe::Connection::ReadStatus::Message) {
      // Kept for the failure text: a client dropped at once is not one that waited out the bound.
      last_read = "read status " + std::to_string(static_cast<int>(r.status)) + ", errno " +
                  std::to_string(r.error_number);
      return nullptr;
    }
    const std::string frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
    const auto start = frame.find("MESSAGE_START");
    const auto end = frame.rfind("MESSAGE_END");
    EXPECT_EQ(frame.substr(0, 12), "MESSAGE_LEN=");
    return Json::parse(frame.substr(start + 13, end - start - 13));
  }
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return f();
  }
  bool printed(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t count_prefix(const std::string& prefix) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  // Pipes whose handler has begun a write that has not ended (per the handler's lines).
  std::size_t writes_in_progress() {
    std::map<std::string, int> open;
    const auto id_after = [](const std::string& l, const std::string& marker) {
      const auto at = l.rfind(marker);
      return at == std::string::npos ? std::string() : l.substr(at + marker.size());
    };
    std::lock_guard lock(mu);
    for (const std::string& l : lines) {
      if (l.rfind("[PIPE] Sending ", 0) == 0) ++open[id_after(l, " to pipe ")];
      if (l.rfind("[PIPE] OK WriteFile successful: ", 0) == 0) --open[id_after(l, " to pipe ")];
      const std::string failed = "[PIPE] ERROR WriteFile failed for pipe ";
      if (l.rfind(failed, 0) == 0) --open[l.substr(failed.size(), l.find(':', failed.size()) - failed.size())];
    }
    return static_cast<std::size_t>(std::count_if(open.begin(), open.end(), [](const auto& p) { return p.second > 0; }));
  }

  static inline std::string last_read;
  talvenor::testing::TempDir dir{"reader-pipe"};
  core::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<Server> server;
  std::thread runner;
};

TEST_F(PipeServerTest, GreetsWithHelloThenTheStoredSnapshot) {
  start(options());
  auto first = client();
  const Json hello = next(*first);
  EXPECT_EQ(hello, hello_message(Json{{"netbios", "PC-1"}, {"machine_id", "m-1"}}, "1.0.692"));
  EXPECT_TRUE(next(*first, 100ms).is_null());  // nothing stored yet: HELLO only
  server->update_devices_direct(Json::array());
  EXPECT_EQ(next(*first)["message_type"], "READERS_CHANGED");
  auto second = client();
  EXPECT_EQ(next(*second)["message_type"], "HELLO");
  const Json replayed = next(*second);
  EXPECT_EQ(replayed["readers"], Json::array());
  EXPECT_EQ(replayed["device_count"], 0);
  EXPECT_TRUE(printed("[PIPE] Server configuration: BUFFER_SIZE=65536, send_keepalives=True"));
  EXPECT_TRUE(eventually([&] { return count_prefix("[PIPE] OK Current state sent to pipe") == 1; }));
}

TEST_F(PipeServerTest, BroadcastDropsGoneAndStalledClientsAndServesTheRest) {
  start(options());
  auto reader = client();
  ASSERT_EQ(next(*reader)["message_type"], "HELLO");
  auto gone = client();
  ASSERT_EQ(next(*gone)["message_type"], "HELLO");
  auto stalled = client();
  ASSERT_EQ(next(*stalled)["message_type"], "HELLO");
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 3; }));
  gone.reset();
  // The stalled client never reads: its receive queue fills and the write
  // waits out the bound.
  const Json big = {{"message_type", "READERS_CHANGED"}, {"blob", std::string(200'000, 'b')}};
  for (int i = 0; i < 40 && server->connected_clients() == 3; ++i) {
    server->broadcast_message(big);
    ASSERT_FALSE(next(*reader).is_null());
  }
  for (int i = 0; i < 40 && server->connected_clients() > 1; ++i) {
    server->broadcast_message(big);
    ASSERT_FALSE(next(*reader).is_null());
  }
  // Broadcasts only queue: the stalled client goes when its own write has waited out the bound.
  EXPECT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  server->broadcast_message(keepalive_message(5));
  EXPECT_EQ(next(*reader)["message_type"], "KEEPALIVE");
  EXPECT_TRUE(eventually([&] { return count_prefix("[PIPE] Client handler for pipe") == 2; }));
  EXPECT_EQ(count_prefix("[PIPE] Removed pipe"), 0u);  // dropped by the broadcasts, not the handlers
  // The stalled client's failed write is an ERROR; the gone one left as clients do.
  EXPECT_EQ(count_prefix("[PIPE] ERROR Client "), 1u);
  EXPECT_TRUE(printed("[PIPE] Broadcast summary: 1 successful, 0 failed"));
  std::lock_guard lock(mu);
  for (const std::string& l : lines) {
    EXPECT_FALSE(l.find("ERROR") != std::string::npos && l.find("Broken pipe") != std::string::npos) << l;
  }
}

// Each client's messages wait in its own bounded queue, written by its own
// handler outside the server lock: eight clients that never read cost the
// live one and a new greeting nothing. The write bound is long: held behind a
// stalled write, a broadcast or a greeting would take the whole bound, six
// times the 10 s allowed, while a served one takes well under a second even
// on a loaded machine. (A stalled client dropped by its own write bound:
// BroadcastDropsGoneAndStalledClientsAndServesTheRest.)
TEST_F(PipeServerTest, StalledClientsHoldUpNeitherTheLiveOneNorAGreeting) {
  Server::Options o = options();
  o.write_timeout = 60s;
  o.send_keepalives = false;
  start(std::move(o));
  std::vector<std::unique_ptr<pipe::Connection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(client());
    ASSERT_EQ(next(*stalled.back())["message_type"], "HELLO");  // and never read again
  }
  auto live = client();  // the last in the server's list
  ASSERT_EQ(next(*live)["message_type"], "HELLO");
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 9; }));
  // More than a stalled client's socket holds, in messages small enough that
  // a send needs no high-order kernel allocation (which a loaded machine may
  // refuse, failing the write).
  const std::string blob(kSmallBlob, 'b');
  for (int i = 0; i < 40; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    server->broadcast_message(Json{{"message_type", "READERS_CHANGED"}, {"n", i}, {"blob", blob}});
    const Json got = next(*live, 10s);
    ASSERT_FALSE(got.is_null()) << "message " << i << ": " << last_read;
    ASSERT_EQ(got["n"], i);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "message " << i;
  }
  // Every stalled client's handler is inside a write that waits for room.
  ASSERT_TRUE(eventually([&] { return writes_in_progress() == 8; }, 10s)) << writes_in_progress();
  const auto t0 = std::chrono::steady_clock::now();
  auto fresh = client();
  EXPECT_EQ(next(*fresh, 10s)["message_type"], "HELLO") << last_read;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Their queues fill, and each is dropped by the broadcast that finds its queue full.
  for (int i = 0; i < 2 * static_cast<int>(OUTBOX_MAX_MESSAGES) && server->connected_clients() > 2; ++i) {
    server->broadcast_message(keepalive_message(i));
    ASSERT_EQ(next(*live, 10s)["message_type"], "KEEPALIVE") << last_read;
    ASSERT_EQ(next(*fresh, 10s)["message_type"], "KEEPALIVE") << last_read;
  }
  EXPECT_EQ(server->connected_clients(), 2u);
  EXPECT_EQ(count_prefix("[PIPE] ERROR Client "), 8u);
}

// A client that reads nothing, its handler inside a write with a long bound
// when the server goes: the stop leaves it after its budget, and the
// destructor cuts the write instead of waiting the bound out.
TEST_F(PipeServerTest, TheDestructorCutsAStalledClientsWrite) {
  Server::Options o = options();
  o.write_timeout = 30s;
  o.send_keepalives = false;
  start(std::move(o));
  auto stalled = client();
  ASSERT_EQ(next(*stalled)["message_type"], "HELLO");  // and never read again
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  // More than the client's socket holds, in messages that each fit in it.
  const std::string blob(200'000, 'b');
  for (int i = 0; i < 30; ++i) server->broadcast_message(Json{{"message_type", "READERS_CHANGED"}, {"blob", blob}});
  // A write waits for room the client never makes: the handler sends no more.
  std::size_t sent = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = count_prefix("[PIPE] Sending READERS_CHANGED");
    const bool still = now == sent && now > 0;
    sent = now;
    return still;
  }));
  ASSERT_LT(sent, 30u) << "the client's socket took every message";
  ASSERT_EQ(server->connected_clients(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  finish();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A client that stays stalled while its queue fills is dropped by the
// broadcast that finds it full, and its write in progress is cut.
TEST_F(PipeServerTest, AClientWithAFullQueueIsDroppedAndItsWriteCut) {
  Server::Options o = options();
  o.write_timeout = 20s;  // the write alone would hold the handler long after the test
  o.send_keepalives = false;
  start(std::move(o));
  auto stalled = client();
  ASSERT_EQ(next(*stalled)["message_type"], "HELLO");
  auto live = client();
  ASSERT_EQ(next(*live)["message_type"], "HELLO");
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 2; }));
  const Json big = {{"message_type", "READERS_CHANGED"}, {"blob", std::string(kSmallBlob, 'b')}};
  for (int i = 0; i < 200 && server->connected_clients() == 2; ++i) {
    server->broadcast_message(big);
    ASSERT_FALSE(next(*live, 10s).is_null()) << i << ": " << last_read;
  }
  EXPECT_EQ(server->connected_clients(), 1u);
  EXPECT_EQ(count_prefix("[PIPE] ERROR Client "), 1u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.ends_with(" disconnected or error: 32 messages already waiting"); });
  }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return count_prefix("[PIPE] Client handler for pipe") == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// The outbox: bounded; finish hands out what is queued, close nothing more.
TEST(PipeOutbox, BoundedQueueThatFinishesOrCloses) {
  auto message = [](int n) {
    auto m = std::make_shared<RenderedMessage>();
    m->frame = std::to_string(n);
    return std::shared_ptr<const RenderedMessage>(m);
  };
  Outbox box(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(box.push(message(i)));
  EXPECT_FALSE(box.push(message(3))) << "past the bound";
  EXPECT_EQ(box.next()->frame, "0");
  EXPECT_TRUE(box.push(message(4)));
  box.finish();
  EXPECT_FALSE(box.push(message(5))) << "after finish";
  std::vector<std::string> rest;
  while (auto m = box.next()) rest.push_back(m->frame);
  EXPECT_EQ(rest, (std::vector<std::string>{"1", "2", "4"}));
  Outbox closed;
  EXPECT_TRUE(closed.push(message(1)));
  closed.close();
  EXPECT_EQ(closed.next(), nullptr);
  EXPECT_FALSE(closed.push(message(2)));
  // A writer waiting for its next message wakes at the close.
  Outbox waiting;
  std::thread writer([&] { EXPECT_EQ(waiting.next(), nullptr); });
  std::this_thread::sleep_for(10ms);
  waiting.close();
  writer.join();
}

TEST_F(PipeServerTest, KeepalivesOnlyWhileClientsAreConnected) {
  start(options());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(count_prefix("[PIPE] Sending KEEPALIVE"), 0u);
  auto c = client();
  ASSERT_EQ(next(*c)["message_type"], "HELLO");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(30s);
  const Json k = next(*c);
  // The tick at 30 s may still be on its way and already see the client that
  // connected after it fired; either tick is a keepalive to a connected client.
  EXPECT_TRUE(k == keepalive_message(1700000060) || k == keepalive_message(1700000030)) << k.dump();
}

TEST_F(PipeServerTest, StopSaysByeToEveryClientAndEndsTheLoops) {
  Server::Options o = options();
  o.send_keepalives = false;
  start(std::move(o));
  auto a = client();
  auto b = client();
  ASSERT_EQ(next(*a)["message_type"], "HELLO");
  ASSERT_EQ(next(*b)["message_type"], "HELLO");
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 2; }));
  clock.advance(90s);
  // A wall clock set back an hour changes the stamp, not the uptime.
  clock.set_time(1700000090.0 - 3600.0);
  server->stop();
  for (auto* c : {a.get(), b.get()}) {
    const Json bye = next(*c);
    EXPECT_EQ(bye["message_type"], "STOPPING");
    EXPECT_EQ(bye["message"], "Bye");
    EXPECT_EQ(bye["timestamp"], 1700000090 - 3600);
    EXPECT_EQ(bye["uptime_seconds"], 90);
    EXPECT_GE(bye["thread_count"].get<int>(), 1);
  }
  runner.join();
  EXPECT_TRUE(printed("[PIPE] Broadcast summary: 2 successful, 0 failed"));
  EXPECT_TRUE(printed("[PIPE] Server configuration: BUFFER_SIZE=65536, send_keepalives=False"));
  EXPECT_EQ(count_prefix("[PIPE] Server stopped (final thread count: "), 1u);
  EXPECT_EQ(count_prefix("[PIPE] Client handler for pipe"), 2u);  // joined by stop
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(a->read(1000ms, buf).status, pipe::Connection::ReadStatus::Gone);
}

TEST_F(PipeServerTest, StopBeforeStartLeavesRunOnlyItsLines) {
  Server::Options o = options();
  o.send_keepalives = false;
  Server s(std::move(o));
  s.stop();
  s.run();  // prints its start lines and returns
  EXPECT_TRUE(printed("[PIPE] Broadcast summary: 0 successful, 0 failed"));
  EXPECT_EQ(count_prefix("[PIPE] Server stopped"), 1u);
  EXPECT_EQ(count_prefix("[PIPE] Creating new pipe instance"), 0u);
}

TEST_F(PipeServerTest, ADeviceUpdateAfterTheStopLooksNothingUp) {
  Server::Options o = options();
  o.send_keepalives = false;
  std::atomic<int> lookups{0};
  o.find_reader_name = [&lookups](const std::string&, const Json&) {
    ++lookups;
    return std::optional<std::string>();
  };
  Server s(std::move(o));
  const Json devices = Json::array({{{"device_id", "SN1"}}});
  s.update_devices_direct(devices);
  ASSERT_EQ(lookups.load(), 1);
  const auto stored = s.last_state_message();
  s.stop();
  s.update_devices_direct(Json::array({{{"device_id", "SN2"}}}), Json{{"device_id", "SN2"}, {"change", "PLUGGED_IN"}});
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(s.last_state_message(), stored);
}

TEST_F(PipeServerTest, AStopDuringADeviceUpdateEndsItBeforeTheNextLookup) {
  Server::Options o = options();
  o.send_keepalives = false;
  std::vector<std::string> looked_up;
  Server* server_ptr = nullptr;
  o.find_reader_name = [&](const std::string& id, const Json&) {
    looked_up.push_back(id);
    server_ptr->stop();  // the service stops while this lookup runs
    return std::optional<std::string>();
  };
  Server s(std::move(o));
  server_ptr = &s;
  s.update_devices_direct(Json::array({{{"device_id", "SN1"}}, {{"device_id", "SN2"}}, {{"device_id", "SN3"}}}));
  EXPECT_EQ(looked_up, std::vector<std::string>{"SN1"});
  EXPECT_FALSE(s.last_state_message()) << "a stopped update stores nothing";
}

// Two updates at once, as the event bus runs its handlers: the first is held
// between building its message and sending it while the second goes through.
// The state stored last is the one the connected client got last, and so the
// one a new client is given.
TEST_F(PipeServerTest, UpdatesAtOnceLeaveConnectedAndNewClientsWithOneState) {
  Server::Options o = options();
  o.send_keepalives = false;
  o.find_reader_name = [](const std::string&, const Json&) { return std::optional<std::string>(); };
  static thread_local bool held_thread = false;
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool held = false, second_done = false;
  o.print = [&, this](std::string_view l) {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    }
    if (!held_thread || !l.starts_with("[PIPE] Final message to send")) return;
    std::unique_lock lock(hold_mu);
    held = true;
    hold_cv.notify_all();
    hold_cv.wait_for(lock, 5s, [&] { return second_done; });
  };
  start(std::move(o));
  auto c = client();
  ASSERT_EQ(next(*c)["message_type"], "HELLO");
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  const auto update = [&](int n) {
    Json devices = Json::array();
    for (int i = 0; i < n; ++i) devices.push_back({{"device_id", "SN" + std::to_string(i)}});
    server->update_devices_direct(devices);
  };
  std::thread first([&] {
    held_thread = true;
    update(1);
    held_thread = false;
  });
  {
    std::unique_lock lock(hold_mu);
    EXPECT_TRUE(hold_cv.wait_for(lock, 5s, [&] { return held; }));
  }
  update(2);
  {
    std::lock_guard lock(hold_mu);
    second_done = true;
    hold_cv.notify_all();
  }
  first.join();
  Json last = nullptr;
  for (Json m = next(*c, 500ms); !m.is_null(); m = next(*c, 200ms)) last = m;
  const std::optional<Json> stored = server->last_state_message();
  ASSERT_TRUE(stored);
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["device_count"], (*stored)["device_count"]) << "the connected client keeps another state";
  auto fresh = client();
  ASSERT_EQ(next(*fresh)["message_type"], "HELLO");
  EXPECT_EQ(next(*fresh)["device_count"], last["device_count"]) << "a new client is given another state";
}

TEST_F(PipeServerTest, ClientBeyondTheCapIsClosedBeforeHello) {
  Server::Options o = options();
  o.max_clients = 2;
  start(std::move(o));
  auto a = client();
  auto b = client();
  ASSERT_EQ(next(*a)["message_type"], "HELLO");
  ASSERT_EQ(next(*b)["message_type"], "HELLO");
  auto refused = client();
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(refused->read(2000ms, buf).status, pipe::Connection::ReadStatus::Gone);
  EXPECT_TRUE(eventually([&] { return count_prefix("[PIPE] WARNING Client limit of 2 reached: refused 1") == 1; }));
  // One leaves; the broadcast that meets it drops it and the next is served.
  a.reset();
  server->broadcast_message(keepalive_message(1));
  ASSERT_TRUE(eventually([&] { return count_prefix("[PIPE] Client handler for pipe") == 1; }));
  auto next_one = client();
  EXPECT_EQ(next(*next_one)["message_type"], "HELLO");
}

// Other accounts, each by its own uid: one holding its share, bursts of
// connect-and-close, an account without a session, and root and the
// console's user still admitted; the shipped shares.
TEST_F(PipeServerTest, EachAccountHoldsAtMostItsShareAndRootAndTheConsoleUserKeepTheirs) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  talvenor::testing::PipeShareTable table;
  Server::Options o = options();
  o.has_session = table.has_session();
  o.reserved_user = table.reserved();
  o.rate_exempt = [](const ClientAdmission::Account&) { return true; };  // the rate has a test of its own
  start(std::move(o));
  table.run(dir.path() / "reader_event_pipe",
            {.total = MAX_CLIENTS, .per_account = MAX_CLIENTS_PER_ACCOUNT, .unreserved = MAX_CLIENTS_UNRESERVED},
            [this] { return server->admitted_clients(); });
}

// The service run: an account's connections over its rate cost no thread,
// greeting or line of their own, and the minute's summary counts them.
TEST_F(PipeServerTest, AnAccountOverItsRateIsClosedAtAcceptAndCounted) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::atomic<std::size_t> greetings{0};
  Server::Options o = options();
  o.send_keepalives = false;
  o.client_lines = false;
  o.has_session = [](uid_t) { return true; };
  o.admission_rate = {.burst = talvenor::testing::kPipeRateBurst, .per_second = talvenor::testing::kPipeRatePerSecond};
  o.machine_info = [&] {
    ++greetings;
    return Json{{"netbios", "PC-1"}};
  };
  start(std::move(o));
  const auto churn = talvenor::testing::run_pipe_rate_table(
      dir.path() / "reader_event_pipe", [&](std::chrono::milliseconds d) { clock.advance(d); },
      [&] { return greetings.load(); });
  {
    std::lock_guard lock(mu);
    for (const std::string& l : lines) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }
  clock.advance(60s);
  const std::string said = "[PIPE] Clients of uid " + std::to_string(talvenor::testing::kPipeChurnUid) +
                           " in the last minute: " + std::to_string(churn.admitted) + " connected, ";
  ASSERT_TRUE(eventually([&] { return count_prefix(said) == 1; }));
  std::lock_guard lock(mu);
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(said); });
  ASSERT_NE(it, lines.end());
  EXPECT_TRUE(it->ends_with(", " + std::to_string(churn.closed) + " closed over the account's rate")) << *it;
}

// Any number of one account's processes churning over its rate leave room in
// the listener's queue: another account's single non-blocking connects are
// placed and greeted beside one and four of them (the account is shut out at
// the pipe's name while it floods, not only closed at accept).
TEST_F(PipeServerTest, ChurningProcessesOfOneAccountLeaveRoomForAnothersNonBlockingConnects) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Server::Options o = options();
  o.clock = nullptr;  // the door reopens on the real clock
  o.send_keepalives = false;
  o.client_lines = false;
  o.has_session = [](uid_t) { return true; };
  // Room for all the other account's probes: each closed one holds its place
  // until its handler sees it gone.
  o.max_clients = o.max_clients_per_account = o.max_clients_unreserved = 64;
  // The other account's probes are all greeted once placed; the churner is held to the rate.
  o.rate_exempt = [](const ClientAdmission::Account& a) { return a && (*a == 0 || *a == talvenor::testing::kPipeOtherUid); };
  start(std::move(o));
  const auto greeted = talvenor::testing::greeted_beside_churn(
      talvenor::testing::kPipeChurnUid, talvenor::testing::kPipeOtherUid, dir.path() / "reader_event_pipe", {1, 4}, 20);
  EXPECT_GE(greeted.at(0), 19u) << "beside one churning process";
  EXPECT_GE(greeted.at(1), 19u) << "beside four churning processes";
}

TEST_F(PipeServerTest, BroadcastsRacingAStopEndEveryHandler) {
  for (int round = 0; round < 5; ++round) {
    Server::Options o = options();
    o.send_keepalives = false;
    start(std::move(o));
    auto a = client();
    auto b = client();
    ASSERT_EQ(next(*a)["message_type"], "HELLO");
    ASSERT_EQ(next(*b)["message_type"], "HELLO");
    ASSERT_TRUE(eventually([&] { return server->connected_clients() == 2; }));
    std::atomic<bool> go{false};
    std::thread broadcaster([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) server->broadcast_message(keepalive_message(i));
    });
    go = true;
    server->stop();
    broadcaster.join();
    runner.join();
    EXPECT_TRUE(eventually([&] { return server->connected_clients() == 0; }));
    server.reset();
  }
}

// Another program serving the name (the other host, a `debug` run beside the
// service): the thread stays, says so once with the holder, tries again 1 s,
// 2 s, 4 s ... at most a minute apart on its clock, and serves once it is free.
TEST_F(PipeServerTest, AHeldNameIsWaitedForWithADoublingPauseThenServed) {
  const auto path = dir.path() / "reader_event_pipe";
  auto holder = pipe::Listener::bind(path, pipe::parse_sddl(PIPE_SDDL));
  std::mutex tries_mu;
  std::vector<core::Clock::MonoTime> tries;
  Server::Options o = options();
  o.send_keepalives = false;
  o.bind = [&] {
    {
      std::lock_guard lock(tries_mu);
      tries.push_back(clock.monotonic());
    }
    return pipe::Listener::bind(path, pipe::parse_sddl(PIPE_SDDL), [](uid_t) { return true; }, 16,
                                MESSAGE_LIMIT_BYTES);
  };
  const auto tried = [&] {
    std::lock_guard lock(tries_mu);
    return tries.size();
  };
  server = std::make_unique<Server>(std::move(o));
  std::atomic<bool> ended{false};
  runner = std::thread([&] {
    try {
      server->run();
    } catch (...) {
    }
    ended = true;
  });
  const auto start = clock.monotonic();
  const std::vector<std::chrono::seconds> pauses{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1)) << "no wait after try " << i + 1 << (ended ? " (the thread ended)" : "");
    ASSERT_EQ(tried(), i + 1);
    clock.advance(pauses[i] - 1ms);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(tried(), i + 1) << "tried again before " << pauses[i].count() << " s";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return tried() == i + 2; })) << "no try after " << pauses[i].count() << " s";
  }
  {
    std::lock_guard lock(tries_mu);
    EXPECT_EQ(tries.back() - start, std::chrono::seconds(183));
  }
  EXPECT_FALSE(ended);
  EXPECT_FALSE(server->pipe_listening());
  const std::string said = std::string("[PIPE] ERROR Named pipe ") + std::string(PIPE_NAME) + " cannot be created: ";
  EXPECT_EQ(count_prefix(said), 1u);
  EXPECT_EQ(count_prefix("[PIPE] ERROR"), 1u);
  {
    std::lock_guard lock(mu);
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(said); });
    ASSERT_NE(it, lines.end());
    EXPECT_NE(it->find("; the name is held by uid " + std::to_string(::geteuid()) + "; binding again until it is free"),
              std::string::npos)
        << *it;
  }
  // Let go: the next try binds, said once, and a client is greeted.
  holder.reset();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return server->pipe_listening(); }));
  EXPECT_EQ(count_prefix("[PIPE] Named pipe " + std::string(PIPE_NAME) + " bound after 9 refused tries"), 1u);
  auto c = client();
  EXPECT_EQ(next(*c)["message_type"], "HELLO");
}

// A locks folder the server must refuse (left by a former account of the
// service, or opened to others) is said once and waited for as a held name
// is: the thread stays alive, tells what it waits for while it lasts, and
// serves once the folder is put right and the name is free.
TEST_F(PipeServerTest, ARefusedFolderIsSaidOnceAndWaitedForThenServed) {
  const auto run = dir.path() / "run";
  const auto locks = run / "locks";
  std::filesystem::create_directories(locks);
  ::chmod(run.c_str(), 0755);
  ::chmod(locks.c_str(), 0755);  // refused whoever runs this: others may enter it
  const talvenor::testing::ScopedEnv pipe_dir("TALVENOR_PIPE_DIR", run.string());
  std::atomic<int> tries{0};
  Server::Options o = options();
  o.send_keepalives = false;
  o.path = run / "reader_event_pipe";
  o.bind = [&] {
    ++tries;
    return pipe::Listener::bind(run / "reader_event_pipe", pipe::parse_sddl(PIPE_SDDL), [](uid_t) { return true; },
                                16, MESSAGE_LIMIT_BYTES);
  };
  server = std::make_unique<Server>(std::move(o));
  std::atomic<bool> ended{false};
  runner = std::thread([&] {
    try {
      server->run();
    } catch (...) {
    }
    ended = true;
  });
  // Five refused tries, each after its pause: one line, and the thread lives.
  int tried = 1;
  for (const auto pause : {1s, 2s, 4s, 8s}) {
    ASSERT_TRUE(eventually([&] { return tries.load() == tried; })) << tries.load();
    ASSERT_TRUE(clock.wait_for_waiters(1)) << "no wait; the run " << (ended ? "ended" : "is elsewhere");
    clock.advance(pause - 1ms);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(tries.load(), tried) << "tried again before " << pause.count() << " s";
    clock.advance(1ms);
    ++tried;
  }
  ASSERT_TRUE(eventually([&] { return tries.load() == 5; })) << tries.load();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_FALSE(ended);
  const std::string said = std::string("[PIPE] ERROR Named pipe ") + std::string(PIPE_NAME) +
                           " cannot be created: pipe name lock: refusing locks folder with mode 0755";
  EXPECT_EQ(count_prefix(said), 1u);
  EXPECT_EQ(count_prefix("[PIPE] ERROR"), 1u);
  const auto waiting = server->waiting_for();
  ASSERT_TRUE(waiting);
  EXPECT_NE(waiting->find("refusing locks folder with mode 0755"), std::string::npos) << *waiting;
  // Put right while another program serves the name: it waits for that, not the folder.
  ::chmod(locks.c_str(), 0700);
  auto holder = pipe::Listener::bind(run / "reader_event_pipe", pipe::parse_sddl(PIPE_SDDL));
  clock.advance(16s);
  ASSERT_TRUE(eventually([&] { return tries.load() == 6; })) << tries.load();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_FALSE(server->waiting_for()) << *server->waiting_for();
  // Let go: the next try binds, said once, and a client is greeted.
  holder.reset();
  clock.advance(32s);
  ASSERT_TRUE(eventually([&] { return server->pipe_listening(); }));
  EXPECT_EQ(count_prefix("[PIPE] Named pipe " + std::string(PIPE_NAME) + " bound after 6 refused tries"), 1u);
  EXPECT_FALSE(server->waiting_for());
  auto c = pipe::connect(run / "reader_event_pipe", 2000ms, MESSAGE_LIMIT_BYTES);
  EXPECT_EQ(next(*c)["message_type"], "HELLO");
}

TEST_F(PipeServerTest, AStopEndsTheWaitForAHeldNameAtOnce) {
  const auto path = dir.path() / "reader_event_pipe";
  auto holder = pipe::Listener::bind(path, pipe::parse_sddl(PIPE_SDDL));
  Server::Options o = options();
  o.send_keepalives = false;
  server = std::make_unique<Server>(std::move(o));
  std::atomic<bool> threw{false};
  std::atomic<bool> ended{false};
  runner = std::thread([&] {
    try {
      server->run();
    } catch (...) {
      threw = true;
    }
    ended = true;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1)) << "no wait; the run " << (threw ? "threw" : "ended");
  clock.advance(10s);  // into the third pause
  ASSERT_TRUE(clock.wait_for_waiters(1));
  const auto asked = std::chrono::steady_clock::now();
  server->stop();
  ASSERT_TRUE(eventually([&] { return ended.load(); }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  EXPECT_FALSE(threw);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the holder's name stays";
}

// The service run: a client connecting and closing as fast as it likes
// costs no line each, and none that left before its greeting an ERROR; the
// server says per account, once a minute, how many came and how many left.
TEST_F(PipeServerTest, WithoutClientLinesChurnIsSaidOnceAMinutePerAccount) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Server::Options o = options();
  o.send_keepalives = false;
  o.client_lines = false;
  // Greetings wait until the churning clients have gone.
  o.machine_info = [&] {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    return Json{{"netbios", "PC-1"}};
  };
  start(std::move(o));
  const auto set_gate = [&](bool to) {
    std::lock_guard lock(gate_mu);
    open = to;
    gate_cv.notify_all();
  };
  const auto churn = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) client().reset();
    // Each is accepted, and waits for its greeting.
    ASSERT_TRUE(eventually([&] { return server->admitted_clients() == n; }));
  };
  churn(12);
  // Greeted at once, gone or not.
  set_gate(true);
  ASSERT_TRUE(eventually([&] { return server->admitted_clients() == 0; }));
  auto kept = client();
  EXPECT_EQ(next(*kept)["message_type"], "HELLO");
  server->update_devices_direct(Json::array());
  EXPECT_EQ(next(*kept)["message_type"], "READERS_CHANGED");
  kept.reset();
  ASSERT_TRUE(eventually([&] { return server->admitted_clients() == 0; }));
  const std::string uid = std::to_string(::geteuid());
  const std::string first = "[PIPE] Clients of uid " + uid + " in the last minute: ";
  {
    std::lock_guard lock(mu);
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
      for (const char* one : {"pipe instance", "to pipe ", "for pipe ", "on pipe ", "Client "}) {
        EXPECT_EQ(l.find(one), std::string::npos) << "a line about one client: " << l;
      }
    }
  }
  EXPECT_EQ(count_prefix(first), 0u) << "said before its minute";
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return count_prefix(first) == 1; }));
  EXPECT_TRUE(printed(first + "13 connected, 12 left before their greeting"));
  // The next minute's churn is said once, a minute after it began.
  set_gate(false);
  churn(5);
  set_gate(true);
  ASSERT_TRUE(eventually([&] { return server->admitted_clients() == 0; }));
  clock.advance(59s);
  std::this_thread::sleep_for(1200ms);  // past an accept loop's turn
  EXPECT_EQ(count_prefix(first), 1u);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return count_prefix(first) == 2; }));
  EXPECT_TRUE(printed(first + "5 connected, 5 left before their greeting"));
}

// The service run: clients that read their greeting and leave cost no ERROR
// when the next message finds them gone, while a client that stalls a write
// past its bound still does.
TEST_F(PipeServerTest, WithoutClientLinesAClientThatLeftCostsNoError) {
  Server::Options o = options();
  o.send_keepalives = false;
  o.client_lines = false;
  start(std::move(o));
  server->update_devices_direct(Json::array());
  for (int i = 0; i < 10; ++i) {
    auto c = client();
    ASSERT_EQ(next(*c)["message_type"], "HELLO");
    ASSERT_EQ(next(*c)["message_type"], "READERS_CHANGED");
  }
  // Each writer meets its gone client with this message, before it would notice the close by itself.
  server->broadcast_message(keepalive_message(1));
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 0; }));
  {
    std::lock_guard lock(mu);
    for (const std::string& l : lines) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }
  auto stalled = client();
  ASSERT_EQ(next(*stalled)["message_type"], "HELLO");
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  const Json big = {{"message_type", "READERS_CHANGED"}, {"blob", std::string(kSmallBlob, 'b')}};
  for (int i = 0; i < 40 && server->connected_clients() == 1; ++i) server->broadcast_message(big);
  // Its line comes once it is off the list.
  EXPECT_TRUE(eventually([&] { return count_prefix("[PIPE] ERROR Client ") == 1; }));
  EXPECT_EQ(server->connected_clients(), 0u);
}

TEST_F(PipeServerTest, StartAndStopRaceLeavesNothingRunning) {
  for (int i = 0; i < 20; ++i) {
    Server::Options o = options();
    o.send_keepalives = i % 2 == 0;
    Server s(std::move(o));
    std::thread run([&] { s.run(); });
    std::thread stop([&] { s.stop(); });
    stop.join();
    run.join();
    EXPECT_FALSE(s.server_running());
  }
}

}  // namespace
}  // namespace talvenor::devices::named_pipe
