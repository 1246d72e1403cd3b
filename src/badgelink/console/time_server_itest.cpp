// The time authority against outside peers: talvenor_time_authority run as
// a program and asked with curl (bodies compared with python's json.dumps),
// restarted under faketime, python slow clients against an in-process server,
// and the agent's time client end to end.
#include "badgelink/console/time_server.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/agent/time_client.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/json.h"
#include "core/pytext.h"
#include "core/process.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::time_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using crypto::Bytes;

const std::string kProgram = TALVENOR_BINARY_DIR "/src/badgelink/console/talvenor_time_authority";

// The program as a child of the test, ended (SIGTERM) by stop().
class Program {
 public:
  // Returns at once: run_process() holds the runner thread until the child ends, so a caller that
  // needs the port open has to wait for it. The arguments move into the thread's own closure and
  // do not depend on the caller's copies.
  Program(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    runner_ = std::jthread([this, argv = std::move(argv), env = std::move(env)](std::stop_token stop) {
      core::ProcessOptions o;
      o.env_overrides = env;
      o.separate_error = true;
      // The thread's stop token doubles as the cancel signal, so request_stop() in stop() ends the
      // child.
      o.cancel = stop;
      o.kill_grace = 2000ms;
      result_ = core::run_process(argv, o);
    });
  }
  ~Program() { stop(); }
  // The program's standard error, once it has ended.
  std::string stop() {
    // The join comes before the read of result_, which the runner thread writes without a lock. A
    // second call, such as the destructor's after a test's own stop(), finds nothing to join and
    // returns the same text.
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    return result_.error_output;
  }

 private:
  core::ProcessResult result_;
  std::jthread runner_;
};

struct AuthorityPeer : ::testing::Test {
  testing::TempDir dir{"time-authority-peer"};
  fs::path tools = dir.path() / "tools";
  fs::path key = dir.path() / "key.pem";
  fs::path floor = dir.path() / "floor";
  int port = testing::free_loopback_port();

  void SetUp() override {
    fs::create_directory(tools);
    // system_synchronised() compares the text after the colon with "Normal", so this script makes
    // the host count as synchronised whatever its real state. echo is built into the shell, so it
    // works with PATH cut down to the tools directory.
    const auto chronyc = dir.write("tools/chronyc", "#!/bin/sh\necho 'Leap status     : Normal'\n");
    fs::permissions(chronyc, fs::perms::owner_all);
    testing::shell_output("openssl ecparam -name prime256v1 -genkey -noout -out " + key.string());
  }

  // The prefix goes in front of the program, as in faketime -f -30s program --key and so on. Key,
  // floor and port stay the same on each call, so a second start within a test is a restart.
  std::unique_ptr<Program> start(std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    for (const std::string& a : {kProgram, std::string("--key"), key.string(), std::string("--floor"), floor.string(),
                                 std::string("--host"), std::string("127.0.0.1"), std::string("--port"),
                                 std::to_string(port), std::string("--epoch"), std::string("3")}) {
      argv.push_back(a);
    }
    // PATH holds only the tools directory, so the chronyc found is the script from SetUp().
    // faketime preloads a library, and verify_asan_link_order=0 lets a build with AddressSanitizer
    // start although its runtime is then not first.
    auto p = std::make_unique<Program>(
        argv, std::map<std::string, std::string>{{"PATH", tools.string()},
                                                 {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}});
    EXPECT_TRUE(testing::wait_for_port(port));
    return p;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // curl -si, with the Date header's value blanked.
  std::string curl(const std::string& args) {
    std::string out = testing::shell_output("curl -si --max-time 5 " + args);
    const auto date = out.find("\r\nDate: ");
    // The opening "\r\nDate: " is 8 characters, so date + 8 is where the value starts. The search
    // for its end begins at date + 2 to pass over the line break that opened the match.
    if (date != std::string::npos) out.replace(date + 8, out.find("\r\n", date + 2) - date - 8, "-");
    return out;
  }
};

// json.dumps of a python expression, run from a script file (no shell quoting).
std::string python_json(const std::string& expression) {
  testing::TempDir d("python-json");
  // write() adds no line feed, unlike print(), so the text can be compared byte for byte.
  const auto script = d.write("j.py", "import json, sys\nsys.stdout.write(json.dumps(" + expression + "))\n");
  return testing::shell_output("python3 " + script.string());
}

std::string answer(const std::string& status_line, const std::string& type, const std::string& body) {
  return status_line + "\r\nServer: talvenor-time/1\r\nDate: -\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body;
}

TEST_F(AuthorityPeer, CurlSeesExactAnswers) {
  auto program = start();
  const std::string nonce = core::base64_encode(std::string(16, '\x42'));
  const std::string bad = answer("HTTP/1.0 400 Bad Request", "application/json", python_json("{\"error\": \"bad_nonce\"}"));
  const std::string not_found = answer("HTTP/1.0 404 Not Found", "application/json", python_json("{\"error\": \"not_found\"}"));
  const std::string big(1025, 'x');
  struct Row {
    std::string name;
    std::string args;
    std::string expected;
  };
  std::string padded = "{\"nonce\": \"" + nonce + "\", \"pad\": \"";
  // The text so far is 46 bytes (11 + 24 for the nonce + 11) and the closing quote and brace take
  // 2, so 976 letters bring it to exactly 1024.
  padded += std::string(1024 - padded.size() - 2, 'p') + "\"}";
  // An empty 'Content-Length:' makes curl leave out the header it would add itself. The line break
  // reaches the server as a JSON escape, so that body is valid JSON whose nonce holds a line feed.
  // Rows without --data-binary are GET requests.
  const std::vector<Row> rows = {
      {"no length", "-X POST -H 'Content-Length:' --data-binary '{\"nonce\": \"" + nonce + "\"}' " + url("/v1/clock"), bad},
      {"1025", "--data-binary '" + big + "' " + url("/v1/clock"),
       answer("HTTP/1.0 413 Request Entity Too Large", "application/json", python_json("{\"error\": \"too_large\"}"))},
      {"letters", "-H 'Content-Length: ten' --data-binary '{}' " + url("/v1/clock"), bad},
      {"negative", "-H 'Content-Length: -4' --data-binary '{}' " + url("/v1/clock"), bad},
      {"line break", "--data-binary '{\"nonce\": \"" + nonce.substr(0, 8) + "\\n" + nonce.substr(8) + "\"}' " + url("/v1/clock"), bad},
      {"number nonce", "--data-binary '{\"nonce\":5}' " + url("/v1/clock"), bad},
      {"query", "--data-binary '{}' '" + url("/v1/clock?x=1") + "'", not_found},
      {"slash", "--data-binary '{}' " + url("/v1/clock/"), not_found},
      {"keys query", "'" + url("/v1/keys?x") + "'", not_found},
      {"health", url("/healthz"), answer("HTTP/1.0 200 OK", "text/plain", "ok")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(curl(r.args), r.expected);
  }
  // 1024 bytes declared and sent, text/plain: served.
  const std::string served = curl("-H 'Content-Type: text/plain' --data-binary '" + padded + "' " + url("/v1/clock"));
  ASSERT_EQ(served.substr(0, served.find("\r\n")), "HTTP/1.0 200 OK");
  const std::string body = served.substr(served.find("\r\n\r\n") + 4);
  const auto doc = core::json::try_parse(body);
  ASSERT_TRUE(doc);
  // Python parses the body and writes it again; equal text means spacing, member order and escapes
  // are those of json.dumps. repr_str() makes the body a Python string literal.
  EXPECT_EQ(python_json("json.loads(" + core::pytext::repr_str(body) + ")"), body);
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ(doc->begin().key(), "envelope");
  EXPECT_EQ(std::next(doc->begin()).key(), "t");
  // The keys: 16 and 130 hex digits, written as json.dumps writes them.
  const std::string keys = curl(url("/v1/keys"));
  const std::string keys_body = keys.substr(keys.find("\r\n\r\n") + 4);
  // The body is taken from the answer itself because the key is new for each run, so this line
  // checks the status and headers; the members are checked below.
  EXPECT_EQ(keys, answer("HTTP/1.0 200 OK", "application/json", keys_body));
  const auto kd = core::json::try_parse(keys_body);
  ASSERT_TRUE(kd);
  const auto& entry = (*kd)["keys"].at(0);
  EXPECT_EQ(entry["kid"].get<std::string>().size(), 16u);
  // An uncompressed P-256 point is the byte 04 and two 32-byte coordinates: 65 bytes, 130 hex
  // digits.
  EXPECT_EQ(entry["pub"].get<std::string>().substr(0, 2), "04");
  EXPECT_EQ(entry["pub"].get<std::string>().size(), 130u);
  EXPECT_EQ(python_json("json.loads(" + core::pytext::repr_str(keys_body) + ")"), keys_body);
  const std::string log = program->stop();
  EXPECT_NE(log.find(" INFO time authority kid " + entry["kid"].get<std::string>() + " epoch 3 on 127.0.0.1:" +
                     std::to_string(port)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO 127.0.0.1 \"GET /v1/keys HTTP/1.1\" 200 -"), std::string::npos) << log;
}

TEST_F(AuthorityPeer, RestartUnderAnEarlierClockRefusesToSign) {
  const std::string request = "--data-binary '{\"nonce\": \"" + core::base64_encode(std::string(16, '\x01')) + "\"}' ";
  {
    // Leaving this block ends the first program, which frees the port and leaves the floor file
    // for the restart.
    auto program = start();
    EXPECT_EQ(curl(request + url("/v1/clock")).substr(0, 15), "HTTP/1.0 200 OK");
  }
  ASSERT_TRUE(fs::exists(floor));
  // If the first program signed at T, this one reads floor T while its clock shows about T - 30,
  // so issue() refuses. Without the file it would start from 0 and sign.
  auto program = start({"/usr/bin/faketime", "-f", "-30s"});
  EXPECT_EQ(curl(request + url("/v1/clock")),
            answer("HTTP/1.0 503 Service Unavailable", "application/json", "{\"error\": \"not_synchronised\"}"));
  const std::string log = program->stop();
  std::size_t lines = 0;
  for (std::size_t at = log.find("time authority: the clock ("); at != std::string::npos;
       at = log.find("time authority: the clock (", at + 1)) {
    ++lines;
    EXPECT_NE(log.find(") is behind a time already signed (", at), std::string::npos);
  }
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(AuthorityPeer, UsageErrorsEndWithStatusTwo) {
  for (const std::string args : {"", "--key k", "--key k --floor f --port eighty",
                                  "--key k --floor f --epoch 1.5"}) {
    SCOPED_TRACE(args);
    const auto r = core::run_process({"/bin/sh", "-c", kProgram + " " + args});
    EXPECT_EQ(r.exit_code, 2);
  }
  // A key the signer refuses stops the program before it listens.
  const auto bad_key = dir.write("bad.pem", "not a key");
  // The options are well formed and a missing floor file counts as 0, so the key alone is at
  // fault: status 1, apart from the 2 of usage errors.
  const auto r = core::run_process({kProgram, "--key", bad_key.string(), "--floor", floor.string(), "--port",
                                    std::to_string(port)});
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(AuthorityPeer, TimeClientEnvelopeVerifiesUnderTheListedKey) {
  auto program = start();
  core::FakeClock clock;
  settings::QdmGate gate{settings::QdmGate::Options{
      .clock = &clock,
      .read = [] { return settings::CloudSyncState{true, "test switch"}; },
      .base_url = [] { return std::string("https://qdm.invalid/api/"); }}};
  // The gate is a local put into a process-wide slot, so it is taken out again right after the
  // request, before the local goes away.
  settings::set_gate_for_testing(&gate);
  for (const char* n : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(n);
  const Bytes nonce = crypto::random_bytes(16);
  const Bytes blob = time_client::http_time_source(url("/v1/clock"), 3.0)(nonce);
  settings::set_gate_for_testing(nullptr);
  const std::string keys = curl(url("/v1/keys"));
  const auto kd = core::json::try_parse(keys.substr(keys.find("\r\n\r\n") + 4));
  ASSERT_TRUE(kd);
  const auto pub = core::hex_decode((*kd)["keys"][0]["pub"].get<std::string>());
  ASSERT_TRUE(pub);
  // The key comes from /v1/keys and not from the key file, so this shows that the published key is
  // enough to verify a signed time.
  const auto env = time_authority::verify_time(blob, time_authority::keys_from({Bytes(pub->begin(), pub->end())}));
  EXPECT_EQ(env.nonce(), nonce);
  EXPECT_EQ(core::hex_encode(env.issuer_kid()), (*kd)["keys"][0]["kid"].get<std::string>());
  EXPECT_EQ(env.epoch(), 3);
  // start() sets no window, so 120 seconds is the program's default.
  EXPECT_EQ(env.not_after() - env.t_issue(), 120u);
}

TEST(InProcessAuthority, CurlHealthOnUnsynchronisedHost) {
  auto key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  auto authority = std::make_shared<time_service::TimeAuthority>(
      key, crypto::public_bytes(*key),
      time_service::TimeAuthorityOptions{.epoch = 1, .floor_path = {}, .clock = {}, .synchronised = [] { return false; },
                                         .window = 120});
  auto server = serve(authority, "127.0.0.1", 0);
  server->start();
  std::string out = testing::shell_output("curl -si --max-time 5 http://127.0.0.1:" + std::to_string(server->port()) +
                                          "/healthz");
  const auto date = out.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos);
  out.replace(date + 8, out.find("\r\n", date + 2) - date - 8, "-");
  EXPECT_EQ(out, answer("HTTP/1.0 503 Service Unavailable", "text/plain", "not synchronised"));
  server->stop();
}

// --- python slow clients against an in-process server ---

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

struct SlowClients : ::testing::Test {
  std::shared_ptr<const crypto::PrivateKey> key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  std::shared_ptr<time_service::TimeAuthority> authority = std::make_shared<time_service::TimeAuthority>(
      key, crypto::public_bytes(*key),
      time_service::TimeAuthorityOptions{.epoch = 1, .floor_path = {}, .clock = {}, .synchronised = [] { return true; },
                                         .window = 120});
  std::unique_ptr<core::http_server::HttpServer> server;

  void start(std::chrono::milliseconds timeout) {
    core::http_server::ServerOptions o;
    o.read_timeout = timeout;
    server = serve(authority, "127.0.0.1", 0, o);
    server->start();
  }
  std::string python(const std::string& script) {
    testing::TempDir d("slow-clients");
    const auto p = d.write("c.py", script);
    return testing::shell_output("python3 " + p.string() + " " + std::to_string(server->port()));
  }
};

// slow() announces 1024 bytes, sends 8 and keeps the socket open, so the server waits for 1016
// more. quick() reads until the server closes the connection. Each test appends its own lines to
// this head; the raw string leaves the escapes for Python to interpret.
const std::string kClientHead = R"(import socket, sys, time, base64, json
port = int(sys.argv[1])
def slow():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /v1/clock HTTP/1.0\r\nContent-Length: 1024\r\n\r\n{\"nonce\"")
    return s
def quick():
    s = socket.create_connection(("127.0.0.1", port))
    body = json.dumps({"nonce": base64.b64encode(b"\x07" * 16).decode()}).encode()
    s.sendall(b"POST /v1/clock HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    s.settimeout(30)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk
)";

TEST_F(SlowClients, HalfSentBodyIsClosedAfterTheReadTimeoutWhileOthersAreServed) {
  start(800ms);
  // slow() connects before t0 is taken, so the close may be seen a little before 0.8 seconds,
  // hence the lower limit of 0.6. Five quick requests within 0.7 seconds mean that none waited for
  // the slow one to time out. recv() gives no bytes when the peer closes.
  const std::string out = python(kClientHead + R"(
s = slow()
t0 = time.monotonic()
served = sum(quick().startswith(b"HTTP/1.0 200 OK") for _ in range(5))
quick_time = time.monotonic() - t0
s.settimeout(5)
answer = s.recv(4096)
print(served, "%.2f" % quick_time, len(answer), "%.2f" % (time.monotonic() - t0))
)");
  unsigned served = 0;
  double quick_s = 0;
  unsigned answer_len = 99;
  double closed_s = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%u %lf %u %lf", &served, &quick_s, &answer_len, &closed_s), 4) << out;
  EXPECT_EQ(served, 5u);
  EXPECT_LT(quick_s, 0.7);
  EXPECT_EQ(answer_len, 0u);  // closed without an answer
  EXPECT_GE(closed_s, 0.6);
  EXPECT_LT(closed_s, 3.0);
}

TEST_F(SlowClients, TwoHundredSlowClientsKeepThreadsAtTheCap) {
  const std::size_t before = thread_count();
  start(1000ms);
  std::atomic<std::size_t> peak{0};
  std::jthread sampler([&peak](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Only this thread writes peak, so a separate load and store lose no update. Read time-outs
      // last a second, long enough for many samples 5 ms apart.
      peak = std::max(peak.load(), thread_count());
      std::this_thread::sleep_for(5ms);
    }
  });
  // The list keeps the sockets referenced; Python would otherwise close them at once. With 64
  // workers for 200 connections, quick() may queue behind slow ones, and its 30-second limit
  // leaves room for that.
  const std::string out = python(kClientHead + R"(
held = [slow() for _ in range(200)]
time.sleep(1.5)
ok = quick().startswith(b"HTTP/1.0 200 OK")
print("served" if ok else "not served")
)");
  sampler.request_stop();
  sampler.join();
  EXPECT_EQ(out, "served\n");
  // 64 workers (each held by a body read) and the server's loop, plus the
  // sampler, the log queue's thread (it starts with the first logged
  // time-out) and some slack: far from the 200 threads an uncapped server
  // would run.
  EXPECT_LE(peak.load(), before + 64 + 1 + 1 + 1 + 4);
  // The lower limit shows that the cap was reached at all; with 1 thread before, the peak must lie
  // between 65 and 72.
  EXPECT_GE(peak.load(), before + 64);
  server->stop();
}

}  // namespace
}  // namespace talvenor::badgelink::time_server
