/*
 * Runs a real HttpServer on the loopback interface and checks the bytes its clients get back, then
 * tests http_date, scan_head, WorkerPool and LineBudget directly. A server test takes its options
 * from loopback(), which lets the kernel choose the port and sends both logs to a Logs object, and
 * then connects a Client to srv.port(). Logs and whatever a handler captures are declared before
 * the server, so they outlive the threads that use them. Log vectors are read without their lock
 * only after stop(). Where a connection has to reach some state first, a test polls
 * active_connections() and then sleeps briefly, since the count does not tell how much has been
 * read.
 */
#include "core/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/threads.h"

#include <atomic>
#include <condition_variable>
#include <set>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::core::http_server {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client socket.
class Client {
 public:
  // Connecting succeeds once the kernel has queued the connection, even if the server has not
  // accepted it yet, so a Client can exist while it still waits in the backlog. A refused
  // connection throws, which the serve_forever test uses to see that the listener is gone.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
  // whole test program. A short write fails the check too, but the assertion leaves only this
  // function, not the calling test.
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Ends the input the server sees while this side can still read, so a handler waiting for more
  // body gets its end and can answer.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes, or what came within `wait`.
  std::string read_all(std::chrono::milliseconds wait = 5000ms) {
    std::string out;
    // One deadline covers all rounds of the loop, so a server that trickles bytes cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // End of stream and a receive error such as a reset both count as closed. Running out of
      // time leaves closed_ false, which is how a test tells a silent open connection from a
      // closed one when both return an empty string.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// The lock is there because the log callbacks may run on the server's threads while the test's own
// thread goes on.
struct Logs {
  std::mutex mu;
  std::vector<std::string> access;
  std::vector<std::string> errors;
  std::vector<std::string> errors_copy() {
    std::lock_guard hold(mu);
    return errors;
  }
};

// Port 0 makes the kernel pick a free port, so tests do not collide; srv.port() tells which. The
// callbacks keep a reference to logs, which must therefore outlive any server built from these
// options.
ServerOptions loopback(Logs& logs) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.server_banner = "test-server/1";
  o.access_log = [&logs](const std::string& client, const std::string& line) {
    std::lock_guard hold(logs.mu);
    logs.access.push_back(client + " " + line);
  };
  o.error_log = [&logs](const std::string& client, const std::string& line) {
    std::lock_guard hold(logs.mu);
    logs.errors.push_back(client + " " + line);
  };
  return o;
}

// The head of an answer, Date line taken out (it changes), and its body.
std::pair<std::string, std::string> split_answer(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {answer, ""};
  // The head keeps the line end of its last header and leaves out the empty line: end + 2 is past
  // the first CRLF, end + 4 past both. An answer without an empty line comes back whole as the
  // head.
  std::string head = answer.substr(0, end + 2);
  const auto date = head.find("Date: ");
  // Removes the line with its CRLF. In "A: 1\r\nDate: x\r\nB: 2\r\n" the date starts at 6 and its
  // CRLF is at 13, so 13 + 2 - 6 = 9 characters go. The search for the CRLF cannot miss, as the
  // head ends in one.
  if (date != std::string::npos) head.erase(date, head.find("\r\n", date) + 2 - date);
  return {head, answer.substr(end + 4)};
}

TEST(HttpServer, AnswersWithBannerDateAndHandlerHeadersInOrder) {
  Logs logs;
  Request seen;
  HttpServer srv(loopback(logs), [&seen](Request& r) {
    seen = r;
    Response a{201, {{"Content-Type", "text/plain"}, {"Content-Length", "2"}, {"X-Last", "z"}}, "hi"};
    return a;
  });
  srv.start();
  Client c(srv.port());
  // The repeated header differs in case and carries extra spaces, so this one request shows that
  // values are trimmed, that lookup ignores case and gives the first match, and that the target is
  // passed on undecoded.
  c.send("GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nx-one:  1 \r\nX-One: 2\r\n\r\n");
  const std::string answer = c.read_all();
  EXPECT_TRUE(c.closed());
  const auto [head, body] = split_answer(answer);
  // The answer is HTTP/1.0 although the request said 1.1, and the server's own header precedes the
  // handler's, which keep their order.
  EXPECT_EQ(head,
            "HTTP/1.0 201 Created\r\nServer: test-server/1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nX-Last: z\r\n");
  EXPECT_EQ(body, "hi");
  EXPECT_NE(answer.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/b?x=1&y=%20");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.header("X-ONE"), "1");
  // Host and both spellings of X-One: repeated headers are kept apart, not merged. The assertion
  // also guards the index used next.
  ASSERT_EQ(seen.headers.size(), 3u);
  EXPECT_EQ(seen.headers[2], (std::pair<std::string, std::string>{"X-One", "2"}));
  EXPECT_EQ(seen.client_address, "127.0.0.1");
  srv.stop();
  ASSERT_EQ(logs.access.size(), 1u);
  EXPECT_EQ(logs.access[0], "127.0.0.1 \"GET /a/b?x=1&y=%20 HTTP/1.1\" 201 -");
}

TEST(HttpServer, BodyReadsExactlyWhatIsAskedOrWhatArrivedBeforeClose) {
  Logs logs;
  std::mutex mu;
  std::vector<std::string> bodies;
  HttpServer srv(loopback(logs), [&](Request& r) {
    // Only "ab" is sent along with the head, so this read has to wait for the second packet and
    // returns "abc". The next one asks for 100 bytes and returns "def" when the client ends its
    // input. The request has no Content-Length: the handler's own figure sets how much is read.
    const std::string first = r.read_body(3);
    const std::string rest = r.read_body(100);
    std::lock_guard hold(mu);
    bodies.push_back(first + "|" + rest);
    return Response{200, {{"Content-Length", "0"}}, ""};
  });
  srv.start();
  {
    Client c(srv.port());
    c.send("POST /p HTTP/1.0\r\n\r\nab");
    std::this_thread::sleep_for(20ms);
    c.send("cdef");
    c.shut_write();
    EXPECT_NE(c.read_all().find("HTTP/1.0 200 OK"), std::string::npos);
  }
  srv.stop();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], "abc|def");
}

TEST(HttpServer, OwnAnswersToMalformedRequests) {
  // Only the last row, with bare line feeds, reaches the handler, hence the final count of 1. The
  // long header is 17 * 1024 = 17408 bytes, enough to get the 431 answer. A lone empty line is
  // closed without a word.
  struct Row {
    std::string request;
    std::string status_line;  // empty: closed without an answer
  };
  const std::vector<Row> rows = {
      {"BREW /pot HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"GET /\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX: 1\r\n folded\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(17 * 1024, 'a') + "\r\n\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
      {"\r\n", ""},
      {"GET / HTTP/1.1\n\n", "HTTP/1.0 200 OK"},
  };
  Logs logs;
  std::atomic<int> handled{0};
  HttpServer srv(loopback(logs), [&handled](Request&) {
    ++handled;
    return Response{200, {{"Content-Length", "0"}}, ""};
  });
  srv.start();
  for (const auto& r : rows) {
    // Cut to 40 characters so that a failure in the long header row does not print all of it.
    SCOPED_TRACE(r.request.substr(0, 40));
    Client c(srv.port());
    c.send(r.request);
    const std::string answer = c.read_all();
    EXPECT_TRUE(c.closed());
    // With no CRLF in the answer, find gives npos and substr the whole answer, so a connection
    // closed in silence compares equal to the empty status line.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), r.status_line);
  }
  EXPECT_EQ(handled, 1);
}

TEST(HttpServer, ThrowingHandlerClosesWithoutAnswerAndIsLogged) {
  Logs logs;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The client gets no error answer at all: the exception's text goes to the error log, and
  // no access line is written.
  HttpServer srv(loopback(logs), [](Request&) -> Response { throw std::runtime_error("disk full"); });
  srv.start();
  Client c(srv.port());
  c.send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_all(), "");
  EXPECT_TRUE(c.closed());
  srv.stop();
  ASSERT_EQ(logs.errors.size(), 1u);
  EXPECT_NE(logs.errors[0].find("disk full"), std::string::npos);
  EXPECT_TRUE(logs.access.empty());
}

TEST(HttpServer, SlowHeadOrBodyIsClosedAfterReadTimeoutWhileOthersAreServed) {
  Logs logs;
  ServerOptions o = loopback(logs);
  o.read_timeout = 300ms;
  HttpServer srv(o, [](Request& r) {
    // This read ends in three ways here: for quick at once and empty, since it closed its sending
    // side; for slow_body only by the time-out, as it sends 4 of the 1024 bytes and stays open;
    // for slow_head it is never reached, its head being unfinished.
    const std::string body = r.read_body(1024);
    return Response{200, {{"Content-Length", std::to_string(body.size())}}, body};
  });
  srv.start();
  Client slow_head(srv.port());
  slow_head.send("POST /x HTTP/1.0\r\nContent-");
  Client slow_body(srv.port());
  slow_body.send("POST /x HTTP/1.0\r\n\r\nhalf");
  {
    Client quick(srv.port());
    quick.send("POST /x HTTP/1.0\r\n\r\n");
    quick.shut_write();
    EXPECT_NE(quick.read_all(1000ms).find("200 OK"), std::string::npos);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slow_head.read_all(3000ms), "");
  EXPECT_TRUE(slow_head.closed());
  // The handler would echo whatever body it got, so an empty answer shows that "half" was not
  // passed off as a complete body after the time-out.
  EXPECT_EQ(slow_body.read_all(3000ms), "");
  EXPECT_TRUE(slow_body.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  srv.stop();
  int timeouts = 0;
  // Adds 1 for a matching line and 0 otherwise. One line per slow client makes 2; the quick one
  // must add none.
  for (const auto& e : logs.errors) timeouts += e.find("Request timed out") != std::string::npos;
  EXPECT_EQ(timeouts, 2);
}

TEST(HttpServer, ServesAtMostMaxConnectionsAtOnce) {
  Logs logs;
  ServerOptions o = loopback(logs);
  o.max_connections = 2;
  std::atomic<int> heads{0};
  HttpServer srv(o, [&heads](Request&) {
    ++heads;
    return Response{200, {{"Content-Length", "0"}}, ""};
  });
  srv.start();
  // Both have begun a request, so neither gives way to a newcomer.
  auto a = std::make_unique<Client>(srv.port());
  // The empty line that ends the head is left out on purpose, so the handler cannot run for this
  // connection or the next, and any count in heads must come from the third.
  a->send("GET / HTTP/1.0\r\n");
  auto b = std::make_unique<Client>(srv.port());
  b->send("GET / HTTP/1.0\r\n");
  for (int i = 0; i < 100 && srv.active_connections() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // their first bytes are read
  Client c(srv.port());  // waits in the backlog
  c.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(srv.active_connections(), 2u);
  // Connecting and sending worked, yet nothing comes back: the kernel holds the request until the
  // server has a slot for it.
  EXPECT_EQ(c.read_all(200ms), "");
  EXPECT_EQ(heads, 0);
  a.reset();  // frees a slot: the waiting connection is served
  EXPECT_NE(c.read_all(2000ms).find("200 OK"), std::string::npos);
  EXPECT_EQ(heads, 1);
  srv.stop();
}

// Idle peers filling every slot cannot hold a request out: the one that has
// waited longest gives way; one that began a request is never pushed out.
TEST(HttpServer, AFullServerLetsTheLongestWaitingConnectionGiveWay) {
  Logs logs;
  ServerOptions o = loopback(logs);  // 64 connections, as the core's default
  // With so long a time-out, a connection closed during this test was closed to make room, not for
  // being slow.
  o.read_timeout = 60s;              // longer than any wait below
  HttpServer srv(o, [](Request& r) {
    return Response{200, {{"Content-Length", "2"}}, r.target == "/health" ? "ok" : "no"};
  });
  srv.start();
  Client started(srv.port());
  started.send("GET /slow HTTP/1.0\r\n");
  for (int i = 0; i < 100 && srv.active_connections() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // its first bytes are read
  std::vector<std::unique_ptr<Client>> idle;
  // The begun request and idle 0 to 62 fill the 64 slots. Idle 63 to 99 push out idle 0 to 36, and
  // the health request then pushes out idle 37. That leaves 62 idle connections, the begun one and
  // the health one, again 64.
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(srv.port()));

  const auto t0 = std::chrono::steady_clock::now();
  Client health(srv.port());
  health.send("GET /health HTTP/1.0\r\n\r\n");
  const std::string answer = health.read_all(5000ms);
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_EQ(split_answer(answer).second, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
  EXPECT_LE(srv.active_connections(), o.max_connections);

  // The text is of no interest; reading is what lets the client notice the close and set closed_.
  idle.front()->read_all(2000ms);
  EXPECT_TRUE(idle.front()->closed());  // the longest waiting went first
  idle.back()->read_all(100ms);
  EXPECT_FALSE(idle.back()->closed());
  // The oldest connection of all had begun its request: still served.
  started.send("\r\n");
  EXPECT_NE(started.read_all(5000ms).find("200 OK"), std::string::npos);
  srv.stop();
}

// A connection that has had its answer waits again and may give way.
TEST(HttpServer, AHeldNewcomerTakesTheSlotOfTheNextToWait) {
  Logs logs;
  ServerOptions o = loopback(logs);
  o.max_connections = 1;
  o.read_timeout = 60s;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpServer srv(o, [&](Request&) {
    // The wait gives up mu while it blocks, so the test can set release. The flag stays true, so
    // the second request passes straight through.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Response{200, {{"Content-Length", "0"}}, ""};
  });
  srv.start();
  Client busy(srv.port());
  busy.send("GET / HTTP/1.0\r\n\r\n");  // its handler blocks
  for (int i = 0; i < 100 && srv.active_connections() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  Client next(srv.port());
  next.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(next.read_all(200ms), "");  // no one waits: it is held
  {
    // Changed under the lock so that the handler cannot test the flag, miss the change and then
    // sleep through the notification.
    const std::lock_guard hold(mu);
    release = true;
  }
  cv.notify_all();
  // The first is answered and lingers; the held one takes its place at once.
  EXPECT_NE(busy.read_all(3000ms).find("200 OK"), std::string::npos);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_NE(next.read_all(3000ms).find("200 OK"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 500ms);  // not after the 1 s linger
  srv.stop();
}

TEST(HttpServer, StopClosesIdleConnectionsAtOnce) {
  Logs logs;
  HttpServer srv(loopback(logs), [](Request&) { return Response{}; });
  srv.start();
  std::vector<std::unique_ptr<Client>> idle;
  // As many as the server holds by default, so none has to give way and the count can reach
  // exactly 64.
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Client>(srv.port()));
  for (int i = 0; i < 200 && srv.active_connections() < 64; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.active_connections(), 64u);
  const auto t0 = std::chrono::steady_clock::now();
  srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);  // the read time-out is 10 s
  // Zero as soon as stop() returns: it does not leave connections to be closed later.
  EXPECT_EQ(srv.active_connections(), 0u);
  for (auto& c : idle) {
    c->read_all(1000ms);
    EXPECT_TRUE(c->closed());
  }
}

TEST(HttpServer, StartAndStopRaceFromTwoThreads) {
  for (int i = 0; i < 50; ++i) {
    Logs logs;
    HttpServer srv(loopback(logs), [](Request&) { return Response{}; });
    // Listening first leaves only start and stop to race. Either may win, and 50 rounds give both
    // orders a chance. There is nothing to compare: the test passes if no round crashes or hangs,
    // and the last stop() ends a server whose start came second.
    srv.listen();
    std::thread starter([&srv] { srv.start(); });
    std::thread stopper([&srv] { srv.stop(); });
    starter.join();
    stopper.join();
    srv.stop();
  }
}

TEST(HttpServer, ListenOnTakenPortFails) {
  Logs logs;
  HttpServer first(loopback(logs), [](Request&) { return Response{}; });
  // Listening alone takes the port and makes port() valid; the server need not be started for the
  // second one to fail.
  first.listen();
  ServerOptions o = loopback(logs);
  o.port = first.port();
  HttpServer second(o, [](Request&) { return Response{}; });
  EXPECT_THROW(second.listen(), std::system_error);
}

TEST(HttpServer, HttpDateIsImfFixdate) {
  // 1798286400 seconds are 20813 days and 12 hours. Day 0 was a Thursday and 20813 leaves 2 when
  // divided by 7, hence Saturday. The epoch row checks that the day is padded to two digits.
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(1798286400))),
            "Sat, 26 Dec 2026 12:00:00 GMT");
  EXPECT_EQ(http_date(std::chrono::system_clock::time_point(std::chrono::seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}


TEST(HttpServer, ScanHeadFindsTheFirstEmptyLineWithinTheLimit) {
  using S = HeadScan::State;
  // head_size keeps the last header's line end, and consumed adds the empty line, so the body
  // starts at consumed. In the first row that is 16 + 6 = 22 and 22 + 2 = 24. The limit applies to
  // head_size: the 11-byte head passes at 11 and fails at 10, although 12 bytes are consumed.
  struct Row {
    std::string bytes;
    std::size_t limit;
    S state;
    std::size_t head_size;
    std::size_t consumed;
  };
  const std::vector<Row> rows = {
      {"GET / HTTP/1.0\r\nA: 1\r\n\r\nbody", 100, S::kComplete, 22, 24},
      {"GET / HTTP/1.0\n\nbody", 100, S::kComplete, 15, 16},
      {"\r\n", 100, S::kComplete, 0, 2},
      {"GET / HTTP/1.0\r\nA: 1\r\n", 100, S::kIncomplete, 0, 0},
      {"GET / HTTP/1.0\r\n\r", 100, S::kIncomplete, 0, 0},
      {"", 100, S::kIncomplete, 0, 0},
      {"0123456789\n\n", 11, S::kComplete, 11, 12},  // the empty line's end at the limit still counts
      {"0123456789\n\n", 10, S::kTooLarge, 0, 0},
      {std::string(20, 'a'), 10, S::kTooLarge, 0, 0},
      {std::string(10, 'a'), 10, S::kIncomplete, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes.substr(0, 30));
    const HeadScan scan = scan_head(r.bytes, r.limit);
    EXPECT_EQ(scan.state, r.state);
    EXPECT_EQ(scan.head_size, r.head_size);
    EXPECT_EQ(scan.consumed, r.consumed);
  }
}

// Jobs that wait until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  std::set<std::string> names;
  // Counts the job in, tells wait_running and then blocks until release. The count only grows, so
  // it gives the jobs that have entered. Both kinds of waiter share cv, which is why it is
  // notify_all: waking just one could pick the wrong one.
  void pass() {
    std::unique_lock lock(mu);
    ++running;
    names.insert(current_thread_name());
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  // Gives up after 5 seconds and returns false, so a pool that never starts its threads fails the
  // test instead of hanging it.
  bool wait_running(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return running >= n; });
  }
  void release() {
    std::lock_guard hold(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, StartsNamedThreadsAsJobsComeUpToItsCapAndDropsWhatWaitsAtStop) {
  WorkerPool pool("TestWork", 2);
  EXPECT_EQ(pool.thread_count(), 0u);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.post([&] {
      gate.pass();
      ++ran;
    }));
  }
  ASSERT_TRUE(gate.wait_running(2));
  EXPECT_EQ(pool.thread_count(), 2u);
  // Gives the third job time to start wrongly before the count is checked.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard hold(gate.mu);
    EXPECT_EQ(gate.running, 2);  // the third waits for a free thread
    EXPECT_EQ(gate.names, (std::set<std::string>{"TestWork0", "TestWork1"}));
  }
  // Needs a thread of its own: stop() waits for the running jobs, and those cannot end until this
  // thread opens the gate.
  std::thread stopper([&] { pool.stop(); });
  // Both threads are held: what is posted waits until the stop drops it.
  while (pool.post([] {})) std::this_thread::sleep_for(1ms);
  gate.release();
  stopper.join();
  // The two running jobs ended; the waiting one was dropped unrun.
  EXPECT_EQ(ran, 2);
}

TEST(HttpServer, StopWakesABodyReadAtOnce) {
  Logs logs;
  std::promise<std::string> body;
  auto got = body.get_future();
  ServerOptions o = loopback(logs);
  o.read_timeout = 10s;
  HttpServer srv(o, [&body](Request& r) {
    body.set_value(r.read_body(1000));
    return Response{200, {{"Content-Length", "0"}}, ""};
  });
  srv.start();
  Client c(srv.port());
  // Announces 1000 bytes, sends 4 and keeps the connection open, so the read could last the full
  // 10 seconds if the stop did not wake it.
  c.send("POST /p HTTP/1.0\r\nContent-Length: 1000\r\n\r\npart");
  for (int i = 0; i < 200 && srv.active_connections() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // the handler is in its body read
  const auto t0 = std::chrono::steady_clock::now();
  srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Asks without waiting: by the time stop() returns, the handler must already have its body, here
  // the 4 bytes that had arrived.
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get(), "part");
  EXPECT_EQ(srv.active_connections(), 0u);
}

TEST(HttpServer, ServeForeverEndsOnARequestedStopFromAnotherThread) {
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first);
    Logs logs;
    HttpServer srv(loopback(logs), [](Request&) { return Response{}; });
    srv.listen();
    // A stop requested before the loop runs must not be lost, or the join below would hang. In the
    // other round a served request first proves that the loop is running.
    if (stop_first) srv.request_stop();
    std::thread loop([&srv] { srv.serve_forever(); });
    if (!stop_first) {
      Client c(srv.port());
      c.send("GET / HTTP/1.0\r\n\r\n");
      EXPECT_NE(c.read_all().find("HTTP/1.0 200 OK"), std::string::npos);
      srv.request_stop();
    }
    loop.join();
    // The listener is closed: nobody is left waiting in its backlog.
    srv.stop();
    EXPECT_THROW(Client{srv.port()}, std::runtime_error);
  }
}

TEST(HttpServer, OffloadRunsWorkOnThePoolAndItsSequelOnTheLoop) {
  Logs logs;
  ServerOptions o = loopback(logs);
  o.worker_name = "OffWork";
  o.loop_name = "OffLoop";
  HttpServer srv(o, [](Request&) { return Response{}; });
  srv.start();
  std::promise<std::pair<std::string, std::string>> names;
  std::string work_name;
  // work_name needs no lock, because the sequel runs only after the work has ended; the promise
  // then carries both names to this thread. The pool adds a number to its name, the loop uses its
  // name as it is.
  srv.offload([&work_name] { work_name = current_thread_name(); },
              [&] { names.set_value({work_name, current_thread_name()}); });
  auto f = names.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<std::string, std::string>{"OffWork0", "OffLoop"}));
  srv.stop();
}

// Per user, `per_window` lines a window; the next written line tells how
// many were not, and a user's window is its own.
TEST(LineBudget, WritesSoManyPerUserAndWindowAndCountsTheRest) {
  // The budget reads this variable as its clock, so the steps cross a 60 second window without any
  // sleeping.
  LineBudget::Clock::time_point now{};
  LineBudget budget(2, std::chrono::seconds(60), [&now] { return now; });
  // User 7 writes at 0 and 1 and is refused at 2, 3 and 59. The window that began at 0 is over at
  // 60, so that line is written and reports 3. The line at 61 is the second of the new window and
  // the one at 62 is refused. User 8 and the unknown user have budgets of their own.
  struct Step {
    int at_seconds;
    std::optional<std::uint32_t> user;
    bool write;
    std::size_t dropped;
  } steps[] = {
      {0, 7u, true, 0},  {1, 7u, true, 0},  {2, 7u, false, 0}, {3, 7u, false, 0},
      {4, 8u, true, 0},  {5, std::nullopt, true, 0},
      {59, 7u, false, 0}, {60, 7u, true, 3}, {61, 7u, true, 0}, {62, 7u, false, 0},
      {200, 8u, true, 0},  // a spent window with nothing to tell starts afresh
  };
  for (const Step& s : steps) {
    now = LineBudget::Clock::time_point{} + std::chrono::seconds(s.at_seconds);
    const LineBudget::Verdict v = budget.take(s.user);
    EXPECT_EQ(v.write, s.write) << s.at_seconds;
    // The dropped count is compared only for written lines, since those are the ones that report
    // it.
    if (v.write) {
      EXPECT_EQ(v.dropped, s.dropped) << s.at_seconds;
    }
  }
  // Nothing dropped gives an empty text, so a caller can append it to a line without testing the
  // count.
  EXPECT_EQ(LineBudget::dropped_text(7u, 0), "");
  EXPECT_EQ(LineBudget::dropped_text(7u, 3), " (3 more of user 7 not written)");
  EXPECT_EQ(LineBudget::dropped_text(std::nullopt, 1, "notices"), " (1 more notices of user unknown not written)");
}

}  // namespace
}  // namespace talvenor::core::http_server
