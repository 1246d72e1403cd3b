// The local HTTPS service of each host on the simulated machine, beside
// accounts with no session (setpriv): one account's loop of tokens naming a
// key the backend never had costs the key-set server of its own (on loopback,
// over TLS) a fetch every few seconds, while another account's valid tokens
// are answered throughout; two
// accounts' floods of test notices reach a third account's event page a few
// times a minute, cost a bounded number of lines, and leave the page open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "durer/web/key_set_cache.h"
#include "durer/web/web_app.h"
#include "tests/fixtures/backend_key_set.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLooper = 65532;  // the loop, and the first flood
constexpr std::uint32_t kOther = 65533;   // another session's user: valid tokens, the event page
constexpr std::uint32_t kSecondFlood = 65531;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The accounts' clients. argv: mode port seconds report [token]. Each writes
// its report (JSON) when it ends.
constexpr const char* kClients = R"PY(
import base64, json, os, socket, ssl, sys, threading, time
mode, port, seconds, report = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def tls():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(s, server_hostname="localhost")
def answer(c):
    # One answer's status; its body read by Content-Length.
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(65536)
        if not more:
            raise OSError("closed")
        data += more
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(rest) < length:
        more = c.recv(65536)
        if not more:
            raise OSError("closed")
        rest += more
    return head.split(b" ")[1].decode()
def write(**kv):
    with open(report + ".tmp", "w") as f:
        json.dump(kv, f)
    os.replace(report + ".tmp", report)
def loop(request, connections):
    counts, lock = {}, threading.Lock()
    until = time.monotonic() + seconds
    def run():
        c = None
        while time.monotonic() < until:
            try:
                if c is None:
                    c = tls()
                c.sendall(request)
                status = answer(c)
            except (OSError, ValueError, IndexError):
                status = "error"
                if c is not None:
                    c.close()
                c = None
            with lock:
                counts[status] = counts.get(status, 0) + 1
    t0 = os.times()
    threads = [threading.Thread(target=run) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    t1 = os.times()
    write(counts=counts, cpu=(t1.user - t0.user) + (t1.system - t0.system))
if mode == "unknown-kid":
    b64 = lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
    bad = b64({"alg": "RS256", "kid": "nope"}) + "." + b64({"sub": "x"}) + ".c2ln"
    loop(("GET /v1/devices HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + bad + "\r\n\r\n").encode(), 4)
elif mode == "flood":
    loop(b"POST /v1/test-error?message=flood HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 2)
elif mode == "valid":
    # One request at a time, each on a connection of its own, as a page does.
    token, counts = sys.argv[5], {}
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            c = tls()
            c.sendall(("GET /v1/devices HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                       "\r\nConnection: close\r\n\r\n").encode())
            status = answer(c)
            c.close()
        except (OSError, ValueError, IndexError):
            status = "error"
        counts[status] = counts.get(status, 0) + 1
        time.sleep(seconds / 20)
    write(counts=counts)
elif mode == "page":
    # The event page: a WebSocket read for `seconds`, its text frames counted.
    c = tls()
    key = base64.b64encode(os.urandom(16)).decode()
    c.sendall(("GET /v1/events HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(4096)
    head, data = data.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        write(error=head.decode(errors="replace"))
        sys.exit(0)
    write(open=True, frames=0, floods=0, closed=False)
    frames, floods, closed = 0, 0, False
    until = time.monotonic() + seconds
    c.settimeout(0.2)
    def need(n):
        global data
        while len(data) < n:
            more = c.recv(65536)
            if not more:
                raise EOFError
            data += more
    while time.monotonic() < until and not closed:
        try:
            need(2)
            opcode, length, at = data[0] & 0x0F, data[1] & 0x7F, 2
            if length == 126:
                need(4)
                length, at = int.from_bytes(data[2:4], "big"), 4
            elif length == 127:
                need(10)
                length, at = int.from_bytes(data[2:10], "big"), 10
            need(at + length)
            payload, data = data[at:at + length], data[at + length:]
        except socket.timeout:
            continue
        except (EOFError, OSError):
            closed = True
            break
        if opcode == 8:
            closed = True
        elif opcode == 1:
            frames += 1
            floods += b'"flood"' in payload
        elif opcode == 9:  # a ping: the pong, masked as a client's frames are
            mask = os.urandom(4)
            c.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                      bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        write(open=True, frames=frames, floods=floods, closed=closed)
    write(open=True, frames=frames, floods=floods, closed=closed, ended=True)
)PY";

struct Host {
  const char* name;
  const char* binary;
};

class LocalHttpsNeighbours : public ::testing::TestWithParam<Host> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other accounts";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    binary_ = fs::path(TALVENOR_BINARY_DIR) / GetParam().binary;
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    const auto& pki = talvenor::testing::TestPki::shared();
    key_set_server_ = std::make_unique<talvenor::testing::BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    key_set_server_->set_handler([this](const talvenor::testing::HttpExchange& x) {
      if (x.target != "/jwks") return talvenor::testing::HttpReply{404, {}, "{}"};
      fetches_.fetch_add(1);
      return talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}},
                                          talvenor::testing::backend_key_set("road")};
    });
    static int runs = 0;
    dir_ = fs::path(::testing::TempDir()) / ("tvnb_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::remove_all(dir_);
    for (const char* d : {"ProgramData", "pipes", "ca/local", "bin", "peers"}) fs::create_directories(dir_ / d);
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "peers").c_str(), 0777);
    fs::create_symlink(fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/update_ca_wrapper",
                       dir_ / "bin" / "update-ca-certificates");
    script_ = dir_ / "peers" / "clients.py";
    std::ofstream(script_) << kClients;
    ::chmod(script_.c_str(), 0644);
    port_ = talvenor::testing::free_loopback_port();
    const char* path = std::getenv("PATH");
    env_ = {
        {"PROGRAMDATA", (dir_ / "ProgramData").string()},
        {"TALVENOR_REGISTRY", (dir_ / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", (dir_ / "pipes").string()},
        {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
        {"TALVENOR_TEST_TRUST_CA", pki.ca_cert.string()},
        {"TALVENOR_LOCAL_CA_DIR", (dir_ / "ca" / "local").string()},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
        {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DURER_PORT", std::to_string(port_)},
        {"DURER_BACKEND_JWKS_URL", key_set_server_->base_url() + "/jwks"},
        {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    };
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_[n] = "";
    pid_ = talvenor::testing::spawn_with_env({binary_.string(), "debug"}, env_, dir_ / "output.txt");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(serving(120s)) << read_file(dir_ / "output.txt");
  }

  void TearDown() override {
    for (auto& t : running_) t.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!talvenor::testing::wait_exit(pid_, 30s)) ADD_FAILURE() << "the host did not stop";
    }
    if (HasFailure()) {
      std::cerr << "---- host output\n" << read_file(dir_ / "output.txt").substr(0, 20000);
    } else if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  bool serving(std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      const auto r = talvenor::core::run_process({"curl", "-sk", "--noproxy", "*", "--max-time", "5", "-o",
                                                  "/dev/null", "-w", "%{http_code}",
                                                  "https://localhost:" + std::to_string(port_) + "/v1/info"},
                                                 10s);
      if (r.output == "200") return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The clients' `mode` as `uid` for `seconds`; its report lands in peers/<name>.json.
  void start_as(std::uint32_t uid, const std::string& mode, double seconds, const std::string& name,
                const std::string& extra = "") {
    const std::string id = std::to_string(uid);
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + id,
                                     "--regid=" + id,
                                     "--clear-groups",
                                     "/usr/bin/python3",
                                     script_.string(),
                                     mode,
                                     std::to_string(port_),
                                     std::to_string(seconds),
                                     report_path(name).string()};
    if (!extra.empty()) argv.push_back(extra);
    running_.emplace_back([argv, report = report_path(name)] {
      const auto r = talvenor::core::run_process(argv, std::chrono::seconds(120));
      if (!r.ok()) std::ofstream(report.string() + ".failed") << r.output;
    });
  }
  fs::path report_path(const std::string& name) const { return dir_ / "peers" / (name + ".json"); }
  // The report once `ready` holds of it (nothing after 60 s).
  Json report(const std::string& name, const std::function<bool(const Json&)>& ready) {
    const auto give_up = Clock::now() + 60s;
    while (Clock::now() < give_up) {
      if (fs::exists(report_path(name).string() + ".failed")) {
        ADD_FAILURE() << name << ": " << read_file(report_path(name).string() + ".failed");
        break;
      }
      const Json j = Json::parse(read_file(report_path(name)), nullptr, false);
      if (j.is_object() && ready(j)) return j;
      std::this_thread::sleep_for(50ms);
    }
    return Json::object();
  }
  // The host's CPU seconds so far (user and system).
  double host_cpu() const {
    std::string field;
    std::vector<std::string> fields;
    const std::string all = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14 and stime 15.
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // The host's lines (its log files and output) holding `part`.
  std::size_t lines_with(const std::string& part) const {
    std::istringstream in(read_file(dir_ / "output.txt"));
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) n += line.find(part) != std::string::npos;
    return n;
  }

  fs::path binary_;
  fs::path dir_;
  fs::path script_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::unique_ptr<talvenor::testing::BeastHttpServer> key_set_server_;
  std::atomic<int> fetches_{0};
  std::vector<std::thread> running_;
};

TEST_P(LocalHttpsNeighbours, AnAccountsUnknownKeyIdsCostAFetchEveryFewSecondsAndKeepNoOtherAccountOut) {
  constexpr double kSeconds = 8;
  // The key set is fetched once for a valid token before the loop.
  start_as(kOther, "valid", 0.5, "warm", talvenor::testing::backend_token("road"));
  const Json warm = report("warm", [](const Json& j) { return j.contains("counts"); });
  ASSERT_GE(warm["counts"].value("200", 0), 1) << warm.dump();
  const int fetches_before = fetches_.load();
  const double cpu_before = host_cpu();
  start_as(kLooper, "unknown-kid", kSeconds, "loop");
  start_as(kOther, "valid", kSeconds, "other", talvenor::testing::backend_token("road"));
  const Json loop = report("loop", [](const Json& j) { return j.contains("cpu"); });
  const Json other = report("other", [](const Json& j) { return j.contains("counts"); });
  const double host = host_cpu() - cpu_before;
  const int fetches = fetches_.load() - fetches_before;
  const double client = loop.value("cpu", 0.0);
  const int answered = loop["counts"].value("500", 0);
  RecordProperty("fetches", fetches);
  RecordProperty("answered", answered);
  RecordProperty("host_cpu_ms", static_cast<int>(host * 1000));
  RecordProperty("client_cpu_ms", static_cast<int>(client * 1000));
  std::cerr << GetParam().name << ": " << answered << " unknown-kid answers, " << fetches << " fetches, host "
            << host << " s CPU, client " << client << " s; other account " << other["counts"].dump() << "\n";
  EXPECT_GT(answered, 200) << loop.dump();
  EXPECT_LE(fetches, 1 + static_cast<int>(kSeconds * 1s / talvenor::durer::auth::KeySetCacheLimits{}.refetch_gap));
  // The host's CPU is recorded, not judged: under the sanitizers the host runs several times slower
  // than the Python client, and on the Release programs it is about 1.4 times the client's.
  // Another session's user: every valid token answered.
  EXPECT_GE(other["counts"].value("200", 0), 15) << other.dump();
  EXPECT_EQ(other["counts"].size(), 1u) << other.dump();
}

TEST_P(LocalHttpsNeighbours, TwoAccountsTestNoticeFloodsReachAThirdAccountsPageAFewTimes) {
  constexpr double kSeconds = 5;
  start_as(kOther, "page", kSeconds + 4, "page");
  ASSERT_TRUE(report("page", [](const Json& j) { return j.value("open", false); }).value("open", false))
      << read_file(report_path("page"));
  start_as(kLooper, "flood", kSeconds, "flood1");
  start_as(kSecondFlood, "flood", kSeconds, "flood2");
  const Json one = report("flood1", [](const Json& j) { return j.contains("counts"); });
  const Json two = report("flood2", [](const Json& j) { return j.contains("counts"); });
  const Json page = report("page", [](const Json& j) { return j.value("ended", false); });
  const std::size_t share = talvenor::durer::web_app::TEST_NOTICES_PER_MINUTE;
  const std::size_t refusal_lines = lines_with("Test notice refused");
  RecordProperty("page_frames", page.value("frames", 0));
  RecordProperty("refusal_lines", static_cast<int>(refusal_lines));
  std::cerr << GetParam().name << ": floods " << one["counts"].dump() << " " << two["counts"].dump() << "; page "
            << page.dump() << "; " << refusal_lines << " refusal lines\n";
  for (const Json* flood : {&one, &two}) {
    EXPECT_EQ((*flood)["counts"].value("200", 0), static_cast<int>(share)) << flood->dump();
    EXPECT_GT((*flood)["counts"].value("429", 0), 100) << flood->dump();
  }
  EXPECT_EQ(page.value("floods", -1), static_cast<int>(2 * share)) << page.dump();
  EXPECT_FALSE(page.value("closed", true)) << page.dump();
  EXPECT_LE(refusal_lines, 2 * talvenor::durer::web_app::CLIENT_LINES_PER_MINUTE);
  EXPECT_GE(refusal_lines, 2u);
}

INSTANTIATE_TEST_SUITE_P(BothHosts, LocalHttpsNeighbours,
                         ::testing::Values(Host{"first", "TalvenorDurerServiceTestHooks"},
                                           Host{"second", "TalvenorDurerServiceV2TestHooks"}),
                         [](const ::testing::TestParamInfo<Host>& info) { return std::string(info.param.name); });

}  // namespace
