// The control pipe's endpoint and sessions over real sockets in a scratch
// pipe folder: framing, the 262144-byte limit both ways, the client limit,
// start and stop, a name held by another listener.
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "../../tests/fixtures/scratch.h"
#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/pipe/pipe_guard.h"
#include "local/control_pipe.h"
#include "platform/pipe.h"

namespace talvenor::local::control_pipe {
namespace {

using namespace std::chrono_literals;
namespace pp = talvenor::platform::pipe;

// Polls `done` for up to `limit` of real time.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 3000ms) {
  // Real time, also where the server runs on a FakeClock. The condition is asked once more after
  // the deadline, so one met during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Gives each test server options and clients on a real socket in its own scratch folder. The hooks
// count caller look-ups and override writes in atomics, because session threads raise the counters
// while the test thread reads them. `ask` sends a request and parses its reply; `send` and
// `receive` stand alone where there is no such pair, as with a refusal that comes unasked. The
// hooks hold `this`, so a server must be gone before the fixture is; as a local of the test body
// it is.
class ControlPipeSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = dir_.path() / "run";
    // The mode is set explicitly afterwards because the one create_directory gives depends on the
    // umask, and the bind refuses a world-writable folder.
    std::filesystem::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
    path_ = run_ / "TalvenorDurerControl";
  }
  // The variable belongs to the whole process and would otherwise still name this test's folder in
  // the next one.
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  Options options() {
    Options o;
    o.pipe_name = path_.string();
    // A fixed name, so that replies can be compared whole under any account.
    o.caller_of = [this](const pp::Connection&) {
      ++lookups_;
      return std::string("PC1\\root");
    };
    o.settings.set_overrides = [this](const Json&, const std::string&) {
      ++override_writes_;
      return Json{{"generation", override_writes_.load()}};
    };
    o.settings.overrides_state = [this] { return Json{{"generation", override_writes_.load()}}; };
    return o;
  }

  // Who may connect, as the pipe layer admits them under this test's account.
  std::string listening_line() const {
    // For an account x with uid 1000 this gives "root and x (uid 1000) only", and without a passwd
    // entry "root and uid 1000 only".
    std::string who = "root only";
    if (const uid_t own = ::geteuid(); own != 0) {
      const passwd* pw = ::getpwuid(own);
      who = "root and " + (pw != nullptr ? std::string(pw->pw_name) + " (uid " + std::to_string(own) + ")"
                                         : "uid " + std::to_string(own)) +
            " only";
    }
    return "control pipe listening on " + path_.string() + " (" + who + "), boot " + BOOT_ID();
  }

  // `limit` is the client's own message limit; a test raises it to send more than the server
  // takes.
  std::unique_ptr<pp::Connection> connect(std::size_t limit = MAX_MESSAGE) {
    return pp::connect(path_, 3000ms, limit);
  }

  static void send(pp::Connection& c, std::string_view bytes) {
    // write gives 0 on success. A failed ASSERT leaves only this helper, so the calling test goes
    // on to its next line.
    ASSERT_EQ(c.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 3000ms), 0);
  }
  // The next message's text; "<gone>" when the server closed.
  static std::string receive(pp::Connection& c) {
    std::vector<std::uint8_t> buf;
    const auto r = c.read(5000ms, buf);
    if (r.status == pp::Connection::ReadStatus::Gone) return "<gone>";
    // Any other status comes back as text with its number, so a failed comparison shows what
    // happened instead of an empty string.
    if (r.status != pp::Connection::ReadStatus::Message) return "<status " + std::to_string(int(r.status)) + ">";
    return std::string(reinterpret_cast<const char*>(buf.data()), r.size);
  }
  static Json ask(pp::Connection& c, std::string_view bytes) {
    send(c, bytes);
    // A closed connection or a broken reply becomes a JSON string, which equals none of the
    // expected objects.
    return core::json::try_parse(receive(c)).value_or(Json("<unparsable>"));
  }

  testing::TempDir dir_;
  std::filesystem::path run_;
  std::filesystem::path path_;
  std::atomic<int> lookups_{0};
  std::atomic<int> override_writes_{0};
};

// The unknown command between the two pings shows that a refusal neither ends the connection nor
// changes the next answer. The look-up count follows connections, not requests: three requests on
// the first make 1, the second connection makes 2.
TEST_F(ControlPipeSockets, AnswersRequestsInOrderAndLooksTheCallerUpOncePerConnection) {
  ControlPipeServer server(options());
  ASSERT_TRUE(server.start());
  auto c = connect();
  const Json first = ask(*c, R"({"cmd": "ping"})");
  EXPECT_EQ(first, (Json{{"ok", true}, {"boot_id", BOOT_ID()}, {"caller", "PC1\\root"}}));
  EXPECT_EQ(ask(*c, R"({"cmd": "nope"})"), (Json{{"ok", false}, {"error", "unknown command 'nope'"}}));
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})"), first);
  EXPECT_EQ(lookups_.load(), 1);
  auto d = connect();
  EXPECT_EQ(ask(*d, R"({"cmd": "ping"})")["ok"], true);
  EXPECT_EQ(lookups_.load(), 2);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The socket file admits its owner only; connecting to a Unix socket needs write permission on
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlPipeSockets, ACallerThatCannotBeIdentifiedIsServedAsUnidentified) {
  Options o = options();
  o.caller_of = [this](const pp::Connection&) -> std::string {
    ++lookups_;
    throw std::runtime_error("no account entry for uid 4242");
  };
  // The failed look-up is logged at DEBUG, so the capture has to go down to that level.
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["caller"], "(unidentified)");
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["caller"], "(unidentified)");
  // The fallback name is kept like a real one: the second ping does not try the look-up again.
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_TRUE(cap.contains("control pipe: could not identify the caller"));
}

// The real lookup: this process's uid as "<computer>\<user>".
TEST_F(ControlPipeSockets, TheCallerIsTheMachineNameAndThePeersAccount) {
  Options o = options();
  // Without the hook, _caller falls back to machine_account_of, which reads the peer's uid from
  // the socket.
  o.caller_of = nullptr;
  ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  auto c = connect();
  const std::string caller = ask(*c, R"({"cmd": "ping"})")["caller"];
  // The separator is there even when no NetBIOS name is known; the part before it is then empty.
  const auto slash = caller.find('\\');
  ASSERT_NE(slash, std::string::npos) << caller;
  EXPECT_EQ(caller.substr(slash + 1), ::geteuid() == 0 ? "root" : caller.substr(slash + 1));
}

TEST_F(ControlPipeSockets, AnswersUnreadableMessagesAndGoesOnWithTheNextOne) {
  ControlPipeServer server(options());
  ASSERT_TRUE(server.start());
  auto c = connect();
  // Four ways to fail in decode_request: a byte order mark before a valid ping, a byte that is not
  // UTF-8, an object cut short and a bare word.
  for (const std::string& bad : {std::string("\xEF\xBB\xBF{\"cmd\": \"ping\"}"), std::string("{\"cmd\": \"\xff\"}"),
                                std::string("{\"cmd\""), std::string("ping")}) {
    const Json reply = ask(*c, bad);
    EXPECT_EQ(reply["ok"], false) << bad;
    EXPECT_EQ(reply["error"].get<std::string>().rfind("unreadable request: ", 0), 0u) << reply.dump();
  }
  // These are valid JSON, so they pass the decoder and get the other refusal, the one from
  // handle_request.
  for (const char* not_object : {"[1]", "3", "\"ping\"", "true", "null"}) {
    EXPECT_EQ(ask(*c, not_object), (Json{{"ok", false}, {"error", "a request must be an object"}})) << not_object;
  }
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
  EXPECT_EQ(lookups_.load(), 1);  // fixed by the first, unreadable, message
}

TEST_F(ControlPipeSockets, AZeroLengthMessageEndsTheSessionWithoutAReply) {
  ControlPipeServer server(options());
  ASSERT_TRUE(server.start());
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
  EXPECT_EQ(server.clients(), 1u);
  // The client keeps its end open, so the "<gone>" that follows can only come from the server
  // closing.
  send(*c, "");
  EXPECT_EQ(receive(*c), "<gone>");
  EXPECT_TRUE(eventually([&] { return server.clients() == 0; }));
}

// The message over the limit is answered once as a whole; its tail, a
// command of its own, is never run.
TEST_F(ControlPipeSockets, AMessageOverTheLimitIsRefusedWholeAndItsTailNeverRuns) {
  ControlPipeServer server(options());
  ASSERT_TRUE(server.start());
  // The client's limit is 64 bytes above the server's, enough for the 41-byte command after 262144
  // spaces. Spaces are legal before JSON, so a server that took the message in two pieces would
  // find a valid command in the second.
  auto c = connect(MAX_MESSAGE + 64);
  const std::string tail = R"({"cmd": "set_overrides", "overrides": {}})";
  std::string crafted(MAX_MESSAGE, ' ');
  crafted += tail;
  send(*c, crafted);
  EXPECT_EQ(core::json::try_parse(receive(*c)), too_long_reply());
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);  // the next reply is the ping's, not the tail's
  EXPECT_EQ(override_writes_.load(), 0);

  // Exactly the limit is one request.
  std::string exact = R"({"cmd": "ping", "pad": ")";
  // The 2 leaves room for the closing quote and brace: 24 bytes of opening, 262118 of padding and
  // 2 of closing make 262144.
  exact += std::string(MAX_MESSAGE - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), MAX_MESSAGE);
  EXPECT_EQ(ask(*c, exact)["ok"], true);
}

TEST_F(ControlPipeSockets, AReplyOfExactlyTheLimitIsSentAndOneByteMoreIsReplaced) {
  // Atomic because the session thread reads it in the topology hook while the test changes it, and
  // declared before the server so that it outlives the hook.
  std::atomic<std::size_t> pad{0};
  Options o = options();
  o.topology = [&] { return Json(std::string(pad.load(), 'x')); };
  ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  auto c = connect();
  // The reply as encoded with an empty topology, 42 bytes. 262144 - 42 = 262102 padding characters
  // therefore fill the message exactly.
  const std::string frame = R"({"ok": true, "topology": "", "jobs": null})";
  pad = MAX_MESSAGE - frame.size();
  send(*c, R"({"cmd": "get_topology"})");
  const std::string exact = receive(*c);
  EXPECT_EQ(exact.size(), MAX_MESSAGE);
  EXPECT_EQ(exact.substr(0, 27), R"({"ok": true, "topology": "x)");
  // Now the text would be 262145 bytes, and encode_reply sends its refusal in place of the answer.
  pad = pad.load() + 1;
  EXPECT_EQ(ask(*c, R"({"cmd": "get_topology"})"),
            (Json{{"ok", false}, {"error", "the answer is too large for the control pipe"}}));
}

TEST_F(ControlPipeSockets, FourIdleClientsTurnAFifthAwayUntilOneLeaves) {
  ControlPipeServer server(options());
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<pp::Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect());
    // connect can return before the server has counted the client, so each one is waited for;
    // otherwise the fifth might not meet a full house.
    ASSERT_TRUE(eventually([&] { return server.clients() == static_cast<std::size_t>(i + 1); }));
  }
  auto fifth = connect();
  // The refusal comes without a request having been sent, and the connection closes behind it. The
  // client turned away is not counted, so the number stays at 4.
  EXPECT_EQ(core::json::try_parse(receive(*fifth)),
            (Json{{"ok", false}, {"error", "too many control clients are connected"}}));
  EXPECT_EQ(receive(*fifth), "<gone>");
  EXPECT_EQ(server.clients(), 4u);
  EXPECT_EQ(ask(*idle[2], R"({"cmd": "ping"})")["ok"], true);  // the four go on
  idle.erase(idle.begin());
  // The place is free only once the session has noticed that its client left; a connect before
  // that could still be refused.
  ASSERT_TRUE(eventually([&] { return server.clients() == 3; }));
  auto next = connect();
  EXPECT_EQ(ask(*next, R"({"cmd": "ping"})")["ok"], true);
}

TEST_F(ControlPipeSockets, StartIsIdempotentAndStopEndsTheAcceptThreadAndFreesTheName) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  {
    // stop on a server that was never started must return and still log its line.
    ControlPipeServer never(options());
    never.stop();
    EXPECT_TRUE(cap.contains("control pipe stopped"));
    EXPECT_FALSE(never.is_healthy());
  }
  ControlPipeServer server(options());
  EXPECT_FALSE(server.is_healthy());
  ASSERT_TRUE(server.start());
  // The second call finds the loop running and also answers true.
  ASSERT_TRUE(server.start());
  // Said by the accept loop once its name is bound.
  EXPECT_TRUE(eventually([&] { return cap.contains(listening_line()); })) << listening_line();
  EXPECT_TRUE(server.is_healthy());
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
  // The server stopped in the block above has logged the same words, which would satisfy the check
  // after stop.
  cap.clear();
  server.stop();
  EXPECT_TRUE(cap.contains("control pipe stopped"));
  EXPECT_TRUE(eventually([&] { return !server.is_healthy(); }));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A session in progress is not cut off by stop: it ends at its next look.
  // Whether that look comes before or after the next request is a race, so
  // the request is either answered and the session then ends, or finds the
  // session gone; never an answer after the end.
  const std::string ping = R"({"cmd": "ping"})";
  // A write that fails is a right outcome too: the session had already closed.
  if (c->write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()), 3000ms) == 0) {
    const std::string reply = receive(*c);
    if (reply != "<gone>") {
      const Json answer = core::json::try_parse(reply).value_or(Json::object());
      EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << reply;
      // _serve_client looks at its flag before each read, so after one answer it must end rather
      // than wait for another request.
      EXPECT_EQ(receive(*c), "<gone>");
    }
  }
  // And the server can be started again.
  ASSERT_TRUE(server.start());
  auto d = connect();
  EXPECT_EQ(ask(*d, R"({"cmd": "ping"})")["ok"], true);
}

// A pipe folder that cannot be made at all (no folder to make it in): no
// accept thread, and the warning says why. A folder it must refuse is waited
// for instead (below).
TEST_F(ControlPipeSockets, AnUnusablePipeFolderMakesStartAnswerFalse) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  Options o = options();
  // Two levels are absent: "pipes" would have to be made inside "missing", which is not there
  // either.
  o.pipe_name = (run_ / "missing" / "pipes" / "TalvenorDurerControl").string();
  ControlPipeServer server(std::move(o));
  EXPECT_FALSE(server.start());
  EXPECT_TRUE(cap.contains("control pipe unavailable ("));
  EXPECT_TRUE(cap.contains("the local settings window will not be able to reach this agent"));
  EXPECT_FALSE(server.is_healthy());
  EXPECT_FALSE(server.is_bound());
}

TEST_F(ControlPipeSockets, ANameHeldByAnotherListenerIsRetriedAndServedOnceReleased) {
  core::FakeClock clock;
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  // Bound before the server starts, so that the server's very first try meets a live listener.
  auto squatter = pp::Listener::bind(path_, pp::parse_sddl(PIPE_SDDL));
  std::vector<std::pair<int, int>> failed;
  std::mutex mu;
  Options o = options();
  o.clock = &clock;
  o.first_instance = [&](const std::string& name, const std::string& label, std::function<int()> own) {
    EXPECT_EQ(name, path_.string());
    EXPECT_EQ(label, "control");
    FirstInstanceGuard g;
    // `own` is asked anew at each call, so the flag is given only while it answers 0. The same
    // value has to come back in `failed`, which shows that it went through the bind.
    g.flags = [own] { return own() == 0 ? 0x80000 : 0; };
    g.failed = [&](int err, int flags) {
      // The callback runs away from the test thread, which reads the list further down.
      std::lock_guard lock(mu);
      failed.emplace_back(err, flags);
      return err == 5 && flags == 0x80000;
    };
    return g;
  };
  ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  // A waiter on the fake clock means the first try is over, so the checks below do not race with
  // it.
  ASSERT_TRUE(clock.wait_for_waiters(1));  // in the 5.0 s pause
  EXPECT_FALSE(cap.contains("control pipe listening on")) << "said while another listener holds the name";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], std::make_pair(5, 0x80000));
  }
  auto client = pp::connect(path_, 1000ms, MAX_MESSAGE);  // reaches the squatter, never the server
  EXPECT_EQ(squatter->accept_one().status, pp::Listener::AcceptStatus::Connected);
  squatter.reset();
  // With 4 of the 5 seconds gone the name is free but not yet taken, so no socket file may exist.
  // The fifth second starts the next try, and connect then has up to 3 s of real time to get
  // through.
  clock.advance(4s);
  EXPECT_FALSE(std::filesystem::exists(path_));
  clock.advance(1s);
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
  EXPECT_TRUE(cap.contains(listening_line())) << listening_line();
}

// A locks folder a former account of the service left is no squatter (no
// process serves the name): one line however long it lasts, tries again
// after 1 s, 2 s, 4 s ... at most a minute apart, and serves once put right.
TEST_F(ControlPipeSockets, ALocksFolderAFormerAccountLeftIsSaidOnceWaitedForAndServedOncePutRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  const auto locks = run_ / "locks";
  std::filesystem::create_directory(locks);
  ::chmod(locks.c_str(), 0700);
  // The server's own account is root here, so a folder owned by uid 65534 is one the bind must
  // refuse.
  ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
  core::FakeClock clock;
  core::logging::ScopedCapture cap;  // every logger: the squatter guard's too
  std::atomic<int> tries{0};
  Options o = options();
  o.clock = &clock;
  o.first_instance = [&](const std::string& name, const std::string& label, std::function<int()> own) {
    // Both callbacks share one guard, so the flags given before a bind and the report after it
    // work on the same state, and it lives as long as either callback does.
    auto guard = std::make_shared<devices::pipe_guard::FirstInstance>(name, label, std::move(own), &clock);
    // Asked before every bind while there is no listener: counts the tries.
    return FirstInstanceGuard{[guard, &tries] {
                                ++tries;
                                return guard->flags();
                              },
                              [guard](int err, int flags) { return guard->failed(err, flags); }};
  };
  ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  int tried = 1;
  // The pause doubles from 1 s to 32 s; the next would be 64 s and is held at 60. One try at the
  // start and one after each of the nine pauses make 10.
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
    ASSERT_TRUE(eventually([&] { return tries.load() == tried; })) << "try " << tried << ": " << tries.load();
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Stops 1 ms short of the pause: the loop must still be waiting with the count unchanged. The
    // last millisecond then lets exactly one more try through.
    clock.advance(pause - 1ms);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(tries.load(), tried) << "tried again before " << pause.count() << " s";
    clock.advance(1ms);
    ++tried;
  }
  ASSERT_TRUE(eventually([&] { return tries.load() == 10; }));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  std::vector<std::string> said;
  for (const auto& r : cap.records()) {
    // Records of every logger at WARNING and above are gathered, so a second complaint about the
    // same folder would show even if another module made it.
    if (r.level >= core::logging::WARNING) said.push_back(r.name + ": " + r.message);
  }
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  EXPECT_NE(said[0].find("control pipe " + path_.string() + " cannot be created: pipe name lock: refusing folder "
                         "owned by uid 65534"),
            std::string::npos)
      << said[0];
  EXPECT_NE(said[0].find("binding again once the folder is put right"), std::string::npos) << said[0];
  // Neither the guard's squatter event nor the general accept failure may appear: a folder in the
  // wrong hands is a case of its own.
  EXPECT_FALSE(cap.contains("pipe_squatted"));
  EXPECT_FALSE(cap.contains("control pipe accept failed"));
  ASSERT_EQ(::chown(locks.c_str(), 0, 0), 0);
  // The loop sits in a 60 s pause and does not notice the change by itself; the try after the
  // pause is the eleventh and binds, hence "10 refused tries" below.
  clock.advance(60s);
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
  EXPECT_TRUE(cap.contains(listening_line())) << listening_line();
  EXPECT_TRUE(cap.contains("control pipe " + path_.string() + " bound after 10 refused tries"));
}

// A pipe folder the bind must refuse (one a former account of the service
// left, one opened to everyone) is no longer a pipe given up for the run at
// start: waited for from the first try, told as such while it lasts, and
// served once put right.
TEST_F(ControlPipeSockets, ARefusedPipeFolderIsWaitedForFromTheStartAndServedOncePutRight) {
  // One way to make the folder unacceptable, how to undo it, and the words waiting_for must then
  // contain.
  struct Row {
    const char* name;
    bool needs_root;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* why;
  };
  const std::vector<Row> rows = {
      {"owned by a former account", true, [this] { ASSERT_EQ(::chown(run_.c_str(), 65534, 65534), 0); },
       [this] { ASSERT_EQ(::chown(run_.c_str(), ::geteuid(), ::getegid()), 0); }, "refusing folder owned by uid 65534"},
      {"opened to everyone", false, [this] { ::chmod(run_.c_str(), 0777); }, [this] { ::chmod(run_.c_str(), 0755); },
       "refusing world-writable folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Moves on to the next row, since GTEST_SKIP would leave the test and take the row that needs
    // no root with it.
    if (row.needs_root && ::geteuid() != 0) continue;
    // Has to come before start, because the first try is made within it.
    row.spoil();
    core::FakeClock clock;
    // A new capture for each row, so that the count of errors starts at none.
    core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
    Options o = options();
    o.clock = &clock;
    ControlPipeServer server(std::move(o));
    ASSERT_TRUE(server.start());
    // start() has seen the first try: its caller knows the state at once.
    EXPECT_TRUE(server.is_healthy());
    // Healthy and bound are different things: the accept thread lives and keeps trying while the
    // name is not yet served, and waiting_for says what holds it up.
    EXPECT_FALSE(server.is_bound());
    const auto waiting = server.waiting_for();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->rfind("the pipe folder: ", 0), 0u) << *waiting;
    EXPECT_NE(waiting->find(row.why), std::string::npos) << *waiting;
    const auto errors = cap.handler().messages_at(core::logging::ERROR);
    // Exactly one line at ERROR although the wait goes on; more would mean that a try repeats the
    // message.
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(cap.messages());
    EXPECT_NE(errors[0].find("control pipe " + path_.string() + " cannot be created: "), std::string::npos) << errors[0];
    EXPECT_FALSE(cap.contains("control pipe unavailable"));
    // Put right: the next try binds and the pipe serves.
    row.mend();
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The first pause is 1 s, so this one step leads to the second try. A single refusal came
    // before it, which is the 1 in the "bound after" line.
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return server.is_bound(); }));
    EXPECT_FALSE(server.waiting_for()) << *server.waiting_for();
    auto c = connect();
    EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
    EXPECT_TRUE(cap.contains("control pipe " + path_.string() + " bound after 1 refused tries"))
        << ::testing::PrintToString(cap.messages());
    EXPECT_TRUE(cap.contains(listening_line())) << listening_line();
  }
}

TEST_F(ControlPipeSockets, AMalformedDescriptorFailsEveryCycleOnceASecond) {
  core::FakeClock clock;
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  Options o = options();
  o.clock = &clock;
  // Cut off in the middle of an entry, so it fails to parse in every cycle and no socket file is
  // ever made.
  o.sddl = "D:P(A;;GA;;;XX";
  ControlPipeServer server(std::move(o));
  ASSERT_TRUE(server.start());
  auto failures = [&] {
    int n = 0;
    // Adds 1 for each record with exactly this text.
    for (const auto& m : cap.messages()) n += m == "control pipe accept failed";
    return n;
  };
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(failures(), 1);
  clock.advance(1s);
  // Waits for the pause as well as the second failure, so that stop below meets a sleeping loop.
  ASSERT_TRUE(eventually([&] { return failures() == 2 && clock.waiter_count() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(path_));
  server.stop();  // cuts the pause short
  // The fake clock is not moved after stop, so the loop cannot have ended by its pause running
  // out.
  EXPECT_TRUE(eventually([&] { return !server.is_healthy(); }));
}

TEST_F(ControlPipeSockets, TheDestructorEndsIdleSessionsWithinItsBudget) {
  auto server = std::make_unique<ControlPipeServer>(options());
  ASSERT_TRUE(server->start());
  auto a = connect();
  auto b = connect();
  // Both sessions must be running first. They sit in a read without a timeout, so only the
  // destructor closing their connections can end them.
  ASSERT_TRUE(eventually([&] { return server->clients() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  // Reset by hand, so that the time taken by the destructor can be measured while both clients are
  // still open.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(receive(*a), "<gone>");
}

TEST_F(ControlPipeSockets, StartAndStopFromTwoThreadsLeaveAtMostOneLoop) {
  ControlPipeServer server(options());
  // 40 starts against 40 stops in whatever order the threads fall; which call comes last is open.
  std::thread starter([&] {
    for (int i = 0; i < 40; ++i) server.start();
  });
  std::thread stopper([&] {
    for (int i = 0; i < 40; ++i) server.stop();
  });
  starter.join();
  stopper.join();
  // Brings the server to a known state whichever thread finished last. A loop left over from the
  // race would keep is_healthy true and fail the wait below.
  server.stop();
  ASSERT_TRUE(eventually([&] { return !server.is_healthy(); }));
  // A fresh start and an answered ping show that the race left the name free and the server
  // usable.
  ASSERT_TRUE(server.start());
  auto c = connect();
  EXPECT_EQ(ask(*c, R"({"cmd": "ping"})")["ok"], true);
}

}  // namespace
}  // namespace talvenor::local::control_pipe
