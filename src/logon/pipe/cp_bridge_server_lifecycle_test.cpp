// Start, stop, the accept loop and its caps, broadcasts and the server-owned
// workers, over real sockets in a scratch pipe folder.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "devices/pipe/pipe_guard.h"
#include "logon/names/cp_badge_names.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/presence/cp_presence_lock.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CpServerLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }

  CpBridgeServer& make(std::string sddl = std::string(PIPE_SDDL), ThreadStarter starter = {}) {
    CpBridgeServer::Options o;
    o.pipe_name = path().string();
    o.sddl = std::move(sddl);
    o.clock = &clock_;
    o.durer_version = "7.0";
    o.start_thread = std::move(starter);
    o.incident_dir = (dir_.path() / "incidents").string();
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
    server_->reconfigure(Json{{"enabled", true}});
    return *server_;
  }
  fs::path path() const { return run_ / "TalvenorDurerCP"; }
  PipePeer client() {
    EXPECT_TRUE(eventually([&] { return fs::exists(path()); }));
    return PipePeer::connect(path());
  }
  void hello(PipePeer& p) {
    p.send_json(MSG_HELLO, 1, Json{{"protocol", 1}});
    auto f = p.recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->msg_type, MSG_HELLO_ACK);
  }
  std::size_t session_count() { return server_->sessions().size(); }

  testing::TempDir dir_;
  fs::path run_;
  core::FakeClock clock_;
  std::unique_ptr<CpBridgeServer> server_;
};

TEST_F(CpServerLifecycle, DisabledByPolicyStartsNothing) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  CpBridgeServer::Options o;
  o.pipe_name = path().string();
  o.incident_dir = (dir_.path() / "incidents").string();
  CpBridgeServer server(std::move(o));
  EXPECT_FALSE(server.start());
  EXPECT_TRUE(cap.contains("cp_pipe: badge hints disabled by policy \u2014 not starting"));
  EXPECT_FALSE(server.accept_thread_alive());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(CpServerLifecycle, ServesProvidersAndNumbersSessionsAcrossRestarts) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make();
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(cap.contains("cp_pipe: serving " + path().string()));
  auto a = client();
  hello(a);
  a.send_frame(MSG_GET_HINTS, 7, "");
  auto f = a.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg_type, MSG_HINTS);
  EXPECT_EQ(f->seq, 7u);
  EXPECT_EQ(f->json()["generation"], server.roster().generation());
  EXPECT_TRUE(cap.contains("cp_pipe[conn#1]: credential provider connected"));
  bool named = false;
  for (const auto& t : core::registered_threads()) named = named || t.name == "CpBridgeSess1";
  EXPECT_TRUE(named);

  const auto t0 = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(a.closed_within(10000));
  EXPECT_TRUE(cap.contains("cp_pipe: stopped"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(path()); })) << "the listener removes its name";

  ASSERT_TRUE(server.start());
  auto b = client();
  hello(b);
  EXPECT_TRUE(eventually([&] { return cap.contains("cp_pipe[conn#2]: credential provider connected"); }));
}

TEST_F(CpServerLifecycle, AStartWhileAnAcceptThreadOfTheLastRunLivesIsRefused) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> accept_starts{0};
  std::atomic<int> loops{0};
  std::atomic<int> peak{0};
  // The first accept thread hangs before its loop, so the stop's join times out.
  ThreadStarter starter = [&](const std::string& name, std::function<void()> body) {
    if (name != "CpBridgeAccept") return core::NamedThread(name, std::move(body));
    const bool first = accept_starts.fetch_add(1) == 0;
    return core::NamedThread(name, [&, first, body = std::move(body)] {
      if (first) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
      }
      const int now = loops.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      body();
      loops.fetch_sub(1);
    });
  };
  auto& server = make(std::string(PIPE_SDDL), starter);
  ASSERT_TRUE(server.start());
  server.stop(0.05);
  EXPECT_FALSE(server.start()) << "the leftover would serve beside a new accept loop";
  EXPECT_TRUE(cap.contains("cp_pipe: thread CpBridgeAccept of the last run is still running - not starting"));
  EXPECT_EQ(accept_starts.load(), 1);
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return server.start(); })) << "the leftover has ended";
  EXPECT_FALSE(server.start()) << "already serving";
  auto c = client();
  hello(c);
  EXPECT_EQ(peak.load(), 1) << "never two accept loops";
  server_.reset();
}

TEST_F(CpServerLifecycle, StopEndsTheSessionsBeforeItDrainsTheSinks) {
  auto& server = make();
  std::mutex mu;
  std::vector<std::string> order;
  server.set_live_sink(
      [&](Json f) {
        std::lock_guard lock(mu);
        order.push_back(f["kind"].get<std::string>());
      },
      [&](double) {
        std::lock_guard lock(mu);
        order.push_back("drained");
      });
  ASSERT_TRUE(server.start());
  auto a = client();
  hello(a);
  auto b = client();
  hello(b);
  server.stop();
  server_.reset();
  std::lock_guard lock(mu);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "drained") << "nothing comes after the drain";
  EXPECT_EQ(std::count(order.begin(), order.end(), "cp_session_closed"), 2);
}

TEST_F(CpServerLifecycle, TheOldestSilentConnectionMakesRoomAndANinthIsRefused) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make();
  ASSERT_TRUE(server.start());
  auto s1 = client();
  ASSERT_TRUE(eventually([&] { return session_count() == 1; }));
  clock_.advance(1s);
  auto s2 = client();
  ASSERT_TRUE(eventually([&] { return session_count() == 2; }));
  auto s3 = client();
  EXPECT_TRUE(s1.closed_within(10000));
  EXPECT_TRUE(cap.contains("cp_pipe: 2 connections have not said HELLO - closing conn#1 to admit a new one"));
  ASSERT_TRUE(eventually([&] { return session_count() == 2; }));

  hello(s2);
  hello(s3);
  std::vector<PipePeer> more;
  for (int i = 0; i < 6; ++i) {
    more.push_back(client());
    hello(more.back());
  }
  ASSERT_TRUE(eventually([&] { return session_count() == 8; }));
  auto ninth = client();
  EXPECT_TRUE(ninth.closed_within(10000));
  EXPECT_TRUE(cap.contains("cp_pipe: 8 sessions already open - refusing this connection"));
  EXPECT_EQ(server.session_no(), 9u) << "a refused connection takes no number";

  // The broadcast reaches the eight handshaken sessions only.
  server._broadcast(MSG_HINTS_CHANGED, Json{{"generation", 1}});
  auto f = s2.recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->msg_type, MSG_HINTS_CHANGED);
  EXPECT_EQ(f->seq, 0u);
}

TEST_F(CpServerLifecycle, ProvidersThatStopReadingNeverHoldUpABroadcastAndAreClosedOnceTheirQueueIsFull) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make();
  ASSERT_TRUE(server.start());
  std::vector<PipePeer> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(client());
    hello(peers.back());
  }
  ASSERT_TRUE(eventually([&] { return session_count() == 8; }));
  // None of the eight reads from here on: a few large frames fill each pipe,
  // then each session's queue, and each broadcast must still return at once.
  const Json big = Json{{"generation", 1}, {"pad", std::string(60000, 'p')}};
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> slowest_ms{0};
  std::thread broadcaster([&] {
    for (int i = 0; i < 400 && !server.sessions().empty(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      server._broadcast(MSG_HINTS_CHANGED, big);
      const std::int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      slowest_ms = std::max(slowest_ms.load(), ms);
    }
    done = true;
  });
  const bool quick = eventually([&] { return done.load(); }, 3000ms);
  if (!quick) {
    for (auto& p : peers) p.close();  // the writes a broadcast waits on fail, so it ends
  }
  broadcaster.join();
  EXPECT_TRUE(quick) << "a broadcast waited for providers that do not read";
  EXPECT_LT(slowest_ms.load(), 250);
  EXPECT_TRUE(eventually([&] { return session_count() == 0; }));
  const auto msgs = cap.messages();
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) {
                            return m.find("frames wait to be written - the provider is not reading, closing the "
                                          "session") != std::string::npos;
                          }),
            8);
  for (auto& p : peers) EXPECT_TRUE(p.closed_within(5000));
}

TEST_F(CpServerLifecycle, BroadcastSkipsSessionsWithoutHello) {
  auto& server = make();
  ASSERT_TRUE(server.start());
  auto quiet = client();
  auto greeted = client();
  hello(greeted);
  ASSERT_TRUE(eventually([&] { return session_count() == 2; }));
  server._broadcast(MSG_HINTS_CHANGED, Json{{"generation", 4}});
  EXPECT_TRUE(greeted.recv());
  EXPECT_FALSE(quiet.recv(100));
  hello(quiet);
  EXPECT_FALSE(quiet.recv(100)) << "a later HELLO does not bring the missed message";
}

TEST_F(CpServerLifecycle, TheAcknowledgementIsTheFirstFrameEvenDuringBroadcasts) {
  // A provider fails its handshake on any other first frame, so a broadcast
  // racing the HELLO must never overtake the acknowledgement.
  auto& server = make();
  ASSERT_TRUE(server.start());
  std::atomic<bool> done{false};
  // Paced, so a client slowed by a loaded machine reads its first frame
  // before 32 broadcasts fill its queue and the server closes it for not reading.
  std::thread broadcaster([&] {
    while (!done.load()) {
      server._broadcast(MSG_HINTS_CHANGED, Json{{"generation", 9}});
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      if (t.joinable()) t.join();
    }
  } join{done, broadcaster};
  for (int i = 0; i < 40; ++i) {
    {
      auto p = client();
      p.send_json(MSG_HELLO, 1, Json{{"protocol", 1}});
      auto f = p.recv();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->msg_type, MSG_HELLO_ACK) << "connection " << i;
    }
    // Closed sessions leave the list on their own threads; were eight still
    // listed, the next connection would be refused.
    ASSERT_TRUE(eventually([&] { return session_count() == 0; }, 10s)) << "connection " << i;
  }
}

TEST_F(CpServerLifecycle, AMalformedDescriptorLogsOnceAndNeverListens) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make("D:P(A;;GA;;;SY");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return cap.contains("cp_pipe: could not build pipe security descriptor"); }));
  EXPECT_TRUE(eventually([&] { return !server.accept_thread_alive(); }));
  EXPECT_FALSE(fs::exists(path()));
  std::size_t lines = 0;
  for (const auto& m : cap.messages()) lines += m == "cp_pipe: could not build pipe security descriptor";
  EXPECT_EQ(lines, 1u);
  server.stop();
}

TEST_F(CpServerLifecycle, ANameHeldByALiveListenerIsRetriedEveryTwoSecondsAndNeverRemoved) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto squatter = platform::pipe::Listener::bind(path(), platform::pipe::parse_sddl("D:P(A;;GA;;;SY)"));
  auto& server = make();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return cap.contains("cp_pipe: CreateNamedPipe failed err=5"); }));
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& m : cap.messages()) n += m == "cp_pipe: CreateNamedPipe failed err=5";
    return n >= 2;
  }));
  EXPECT_TRUE(fs::exists(path()));
  // The squatter's socket still answers its owner.
  auto probe = PipePeer::connect(path());
  EXPECT_EQ(squatter->accept_one().status, platform::pipe::Listener::AcceptStatus::Connected);

  squatter.reset();  // gone: the next attempt binds
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(2s);
  auto c = client();
  hello(c);
}

// A locks folder a former account of the service left is no squatter (no
// process serves the name): one line however long it lasts, tries again
// after 1 s, 2 s, 4 s ... at most a minute apart, and serves once put right.
TEST_F(CpServerLifecycle, ALocksFolderAFormerAccountLeftIsSaidOnceWaitedForAndServedOncePutRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  const auto locks = run_ / "locks";
  fs::create_directory(locks);
  ::chmod(locks.c_str(), 0700);
  ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
  core::logging::ScopedCapture cap;  // every logger: the squatter guard's too
  auto& server = make();
  std::atomic<int> tries{0};
  auto guard = std::make_shared<devices::pipe_guard::FirstInstance>(path().string(), "credential provider",
                                                                    std::function<int()>(), &clock_);
  CpServerHooks hooks;
  // Asked before every bind while there is no listener: counts the tries.
  hooks.squat_flags = [guard, &tries] {
    ++tries;
    return guard->flags();
  };
  hooks.squat_failed = [guard](int code, int flags) { return guard->failed(code, flags); };
  server.set_hooks(std::move(hooks));
  ASSERT_TRUE(server.start());
  int tried = 1;
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
    ASSERT_TRUE(eventually([&] { return tries.load() == tried; })) << "try " << tried << ": " << tries.load();
    ASSERT_TRUE(clock_.wait_for_waiters(2));  // and the refresh loop's
    clock_.advance(pause - 1ms);
    ASSERT_TRUE(clock_.wait_for_waiters(2));
    EXPECT_EQ(tries.load(), tried) << "tried again before " << pause.count() << " s";
    clock_.advance(1ms);
    ++tried;
  }
  ASSERT_TRUE(eventually([&] { return tries.load() == 10; }));
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  std::vector<std::string> said;
  for (const auto& r : cap.records()) {
    if (r.level >= core::logging::WARNING) said.push_back(r.name + ": " + r.message);
  }
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find("cp_pipe: " + path().string() + " cannot be created: pipe name lock: refusing folder "
                         "owned by uid 65534"),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[0].find("binding again once the folder is put right"), std::string::npos) << said[0];
  ASSERT_EQ(::chown(locks.c_str(), 0, 0), 0);
  clock_.advance(60s);
  auto c = client();
  hello(c);
  EXPECT_TRUE(cap.contains("cp_pipe: " + path().string() + " bound after 10 refused tries"));
  EXPECT_FALSE(cap.contains("pipe_squatted"));
}

TEST_F(CpServerLifecycle, OutOfDescriptorsTheAcceptLoopWaitsTwoSecondsWithoutAnError) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return fs::exists(path()); }));
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the refresh loop's sleep
  // The client's socket first, then no descriptor is left for the server to accept into.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int lowest_free = ::dup(fd);  // every number below it is taken
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path().c_str());
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const bool backed_off = clock_.wait_for_waiters(2, 10000ms);  // the accept loop waits 2 s
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(backed_off);
  EXPECT_FALSE(cap.contains("ConnectNamedPipe failed"));
  EXPECT_TRUE(server.sessions().empty());
  clock_.advance(2s);
  EXPECT_TRUE(eventually([&] { return server.sessions().size() == 1; })) << "taken after the pause";
  ::close(fd);
}

TEST_F(CpServerLifecycle, ASessionThreadThatCannotStartIsDroppedAndTheLoopGoesOn) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  std::atomic<int> session_starts{0};
  ThreadStarter starter = [&](const std::string& name, std::function<void()> body) {
    if (name.rfind("CpBridgeSess", 0) == 0 && session_starts.fetch_add(1) == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return core::NamedThread(name, std::move(body));
  };
  auto& server = make(std::string(PIPE_SDDL), starter);
  ASSERT_TRUE(server.start());
  auto first = client();
  EXPECT_TRUE(first.closed_within(10000));
  ASSERT_TRUE(eventually([&] { return cap.contains("cp_pipe: accept loop pass failed"); }));
  EXPECT_EQ(session_count(), 0u);
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(2s);
  auto second = client();
  hello(second);
  EXPECT_TRUE(server.accept_thread_alive());
  EXPECT_TRUE(eventually([&] { return cap.contains("cp_pipe[conn#2]: credential provider connected"); }));
}

TEST_F(CpServerLifecycle, IdentityReportsRunOnFourWorkersWithSixteenWaiting) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  // Each report waits in its served-slot read, after its hint resolved.
  server.reconfigure(Json{{"membership_dwell_sec", 0.0}, {"named_only", false}});
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  server.roster().refresh(Json::array({Json::array({"C2:0A:1B:3C:4D:5E", 1, "1.0", -50, "", now})}));
  ASSERT_EQ(server.roster().hints().size(), 1u);
  const std::string hint = server.roster().hints()[0].hint_id;
  cp_badge_names::BadgeNameCache::Options no;
  no.path = (dir_.path() / "names.json").string();
  server.set_names(std::make_shared<cp_badge_names::BadgeNameCache>(no));
  server.set_connected_fresh([&]() -> Json {
    const int now = running.fetch_add(1) + 1;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    running.fetch_sub(1);
    done.fetch_add(1);
    return Json::object();
  });
  ASSERT_TRUE(server.start());
  auto c = client();
  hello(c);
  for (int i = 0; i < 21; ++i) c.send_json(MSG_BADGE_IDENTITY, 0, Json{{"kind", "piv"}, {"hint_id", hint}, {"n", i}});
  ASSERT_TRUE(eventually([&] { return cap.contains("cp_pipe[conn#1]: BADGE_IDENTITY dropped - 16 already waiting"); }));
  EXPECT_TRUE(eventually([&] { return running.load() == 4; })) << "the four started workers run";
  EXPECT_EQ(server.identity_queue_size(), 16u);
  // The session keeps reading meanwhile.
  c.send_frame(MSG_GET_HINTS, 3, "");
  EXPECT_TRUE(c.recv());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return done.load() == 20; }));
  EXPECT_EQ(peak.load(), 4);
}

TEST_F(CpServerLifecycle, StopAlsoStopsThePresenceLocksReaderWatcherAndKeepsItsWatch) {
  struct Watch : cp_presence_lock::ReaderWatch {
    std::atomic<int>* stops;
    void start() override {}
    void stop(double) override { stops->fetch_add(1); }
    std::optional<cp_presence_lock::Baseline> baseline() const override { return cp_presence_lock::Baseline{}; }
  };
  std::atomic<int> stops{0};
  cp_presence_lock::PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("lock"); };
  in.connected = [] { return std::optional<Json>(Json{{"AA:BB:CC:DD:EE:01", "primary"}}); };
  in.console = [] {
    machine::ConsoleState c;
    c.session_id = 2;
    c.state = "unlocked";
    c.user_present = true;
    return std::optional<machine::ConsoleState>(c);
  };
  in.locker = [](cp_presence_lock::SessionId) { return true; };
  in.reader_watcher = [&](cp_presence_lock::ReaderChange) -> std::unique_ptr<cp_presence_lock::ReaderWatch> {
    auto w = std::make_unique<Watch>();
    w->stops = &stops;
    return w;
  };
  in.clock = &clock_;
  in.run_async = [](std::function<void()>) {};
  in.logon_time = [](cp_presence_lock::SessionId) { return std::optional<std::int64_t>(1); };
  in.signed_in_by_us = [](cp_presence_lock::SessionId) { return std::optional<bool>(true); };
  in.transport = [](const std::string&) { return std::optional<std::string>("bridge"); };
  auto lock = cp_presence_lock::PresenceLock::create(std::move(in));
  lock->note_logon("AA:BB:CC:DD:EE:01", 0, "0f8fad5b-d9cb-469f-a165-70867728950e");
  lock->tick();
  ASSERT_EQ(lock->state(), cp_presence_lock::WATCHING);

  auto& server = make();
  server.set_presence_lock(lock, std::nullopt);
  ASSERT_TRUE(server.start());
  server.stop();
  EXPECT_EQ(stops.load(), 1) << "no reader watcher of a stopped server acts on removals";
  EXPECT_EQ(lock->state(), cp_presence_lock::WATCHING);
}

TEST_F(CpServerLifecycle, StopDrainsTheThreeSinksInOrderAndLogsAFailure) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  auto& server = make();
  std::vector<std::string> order;
  server.set_event_sink([](Json) {}, [&](double t) {
    order.push_back("durable " + std::to_string(static_cast<int>(t)));
    throw std::runtime_error("disk full");
  });
  server.set_live_sink([](Json) {}, [&](double t) { order.push_back("live " + std::to_string(static_cast<int>(t))); });
  server.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"durable 2", "live 2"}));
  EXPECT_TRUE(cap.contains("cp_pipe: durable ceremony rows not drained"));
  EXPECT_TRUE(cap.contains("cp_pipe: stopped"));
}

}  // namespace
}  // namespace talvenor::logon
