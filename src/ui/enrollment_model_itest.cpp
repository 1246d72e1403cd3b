// The enrollment window model against real peers: the console probe over the
// gated HTTPS client (a loopback HTTP server, a silent listener, a closed
// port, an untrusted TLS server) and service control over the systemd
// stand-in on a private bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/registry_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/systemd_unit_mock.h"
#include "ui/durer_service_control.h"
#include "ui/qdm_address.h"

namespace talvenor::ui {
namespace {

using testing::HttpExchange;
using testing::HttpReply;

// Members are built in order and destroyed in reverse, so the temporary registry is the default
// before the server starts and until after it has stopped.
class ProbePeerTest : public ::testing::Test {
 protected:
  // The base ends in /api/, to which the probe adds auth/jwks.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/"; }
  platform::TempRegistry hive_{/*install_as_default=*/true};
  testing::BeastHttpServer server_;
};

TEST_F(ProbePeerTest, AnswersOfALoopbackServer) {
  const std::string html = "this address answers with a web page, not the QDM's API - use the QDM's API address, e.g. " +
                           std::string(EXAMPLE_QDM_URL);
  // The rows show what decides the kind. A 502 with an HTML body is "unreachable", not "html", so
  // that status outweighs the content type. JSON alone is not enough: a list, or an object without
  // "keys", is "http_error". A 503 naming enrollment_not_configured still counts as "ok", but only
  // the first row expects the last field, enrollment ready, to be true.
  struct Case {
    HttpReply reply;
    Probe want;
  } cases[] = {
      {{200, {{"Content-Type", "application/json"}}, R"({"keys":[]})"}, {"ok", "the QDM answers", true}},
      {{503, {{"Content-Type", "application/json"}}, R"({"error":"enrollment_not_configured"})"},
       {"ok", "the QDM answers, but its enrollment is not configured - ask Talvenor support"}},
      {{502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"},
       {"unreachable", "the server answered HTTP 502: the QDM behind it is down or restarting"}},
      {{504, {}, ""}, {"unreachable", "the server answered HTTP 504: the QDM behind it is down or restarting"}},
      {{200, {{"Content-Type", "text/html"}}, "<!doctype html>"}, {"html", html}},
      {{301, {{"Content-Type", "text/html"}, {"Location", "/elsewhere"}}, "<a>moved</a>"}, {"html", html}},
      {{404, {}, "nope"}, {"http_error", "something answered (HTTP 404), but not as a Talvenor QDM"}},
      {{200, {{"Content-Type", "application/json"}}, "[]"},
       {"http_error", "something answered (HTTP 200), but not as a Talvenor QDM"}},
      {{200, {{"Content-Type", "application/json"}}, R"({"kid":"x"})"},
       {"http_error", "something answered (HTTP 200), but not as a Talvenor QDM"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> targets;
    // The handler refers to this turn's row and list, so it is replaced before each probe.
    server_.set_handler([&](const HttpExchange& x) {
      targets.push_back(x.method + " " + x.target);
      return c.reply;
    });
    EXPECT_EQ(probe_qdm(base()), c.want) << c.reply.status << " " << c.reply.body;
    // For the 301 row, a followed redirect would show up here as a second target, /elsewhere.
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /api/auth/jwks"}));  // one GET, no redirect followed
  }
}

TEST_F(ProbePeerTest, ASilentServerTimesOutAtTheProbesLimit) {
  // The server takes the request and never answers, so only the probe's own limit can end the
  // wait.
  server_.set_handler([](const HttpExchange&) { return HttpReply{.stall = true}; });
  const auto start = std::chrono::steady_clock::now();
  // The wording stays at 5 seconds although this call passes a limit of 0.3.
  EXPECT_EQ(probe_qdm(base(), {}, 0.3), (Probe{"unreachable", "no answer within 5 seconds"}));
  // Finishing in under 4 seconds shows that the passed limit was applied and not a five second
  // one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(ProbeClosedPortTest, ClosedPortCannotConnect) {
  platform::TempRegistry hive(/*install_as_default=*/true);
  // The port in the address is left at 0, so bind picks a free one and getsockname reads it back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);  // bound, never listened: nothing there now
  // Loopback refuses a connection to a port without a listener right away, so the answer is the
  // connect text and not the timeout one, well before the 2 seconds are up.
  EXPECT_EQ(probe_qdm("http://127.0.0.1:" + std::to_string(port) + "/api/", {}, 2.0),
            (Probe{"unreachable", "could not connect (offline, a wrong host name, or a firewall)"}));
}

TEST(ProbeTlsTest, AnUntrustedCertificateIsTls) {
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl is not installed";
  platform::TempRegistry hive(/*install_as_default=*/true);
  testing::TempDir dir("probe-tls");
  const auto cert = testing::issue_certificate({.subject = "/CN=127.0.0.1", .extensions = "subjectAltName=IP:127.0.0.1"});
  const std::string cert_file = (dir.path() / "cert.pem").string();
  const std::string key_file = (dir.path() / "key.pem").string();
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before the server is given their paths.
  std::ofstream(cert_file) << cert.pem;
  std::ofstream(key_file) << cert.key_pem;
  testing::BeastHttpServer tls(testing::TlsServerFiles{cert_file, key_file});
  // Over an accepted connection this reply would give "ok", so the "tls" result has to come from
  // the handshake.
  tls.set_handler([](const HttpExchange&) { return HttpReply{200, {}, R"({"keys":[]})"}; });
  EXPECT_EQ(probe_qdm("https://127.0.0.1:" + std::to_string(tls.port()) + "/api/").kind, "tls");
}

// ---- the agent-key value, read back by the sqlite3 command line

std::string sqlite_read(const std::filesystem::path& db) {
  // A separate process reads the database file, so it sees what was really written to it and not
  // what this process holds in memory. The tool prints a row as columns joined by "|" and ended by
  // a newline, and prints nothing when no row matches. The name is matched in its upper-case
  // folded form.
  const std::string cmd = "sqlite3 -readonly '" + db.string() +
                          "' \"SELECT k.name, v.name, v.type, CAST(v.data AS TEXT) FROM reg_values v JOIN reg_keys k "
                          "ON k.id = v.key_id WHERE v.name_fold = 'CLOUDSYNCURL'\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(LocalValueHiveTest, WriteAndDeleteAsTheSqliteCliSeesThem) {
  if (std::system("sqlite3 -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 is not installed";
  platform::TempRegistry hive(/*install_as_default=*/true);
  write_local_cloud_sync_url("https://new.corp/api/");
  // The columns are key name, value name, type and data.
  EXPECT_EQ(sqlite_read(hive.path()), "Durer|CloudSyncUrl|1|https://new.corp/api/\n");
  delete_local_cloud_sync_url();
  // A value that was merely emptied would still print its key, name and type; no output means the
  // row itself is gone.
  EXPECT_EQ(sqlite_read(hive.path()), "");
}

// ---- service control over the systemd stand-in

const std::string kSystemdScript = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";
const std::string kUnit = std::string(SERVICE_NAME) + ".service";

class ServiceControlBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!testing::SystemdUnitMock::available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<testing::LogindPeer>();
    systemd_ = std::make_unique<testing::SystemdUnitMock>(kSystemdScript);
  }
  // A wait whose sleeps move the unit on, one scripted state per sleep.
  ServiceWaitOptions stepping(std::vector<std::string> steps, std::vector<std::string>* progress) {
    // The steps and the time live in shared pointers because the returned closures outlive this
    // call, and clock and sleep must see the same time. The time moves only when sleep is called,
    // so a long wait costs no real time. The progress list belongs to the caller and must outlive
    // the options.
    auto left = std::make_shared<std::vector<std::string>>(std::move(steps));
    auto now = std::make_shared<double>(0);
    return {.progress = [progress](const std::string& t) { progress->push_back(t); },
            .clock = [now] { return *now; },
            .sleep = [this, left, now](double s) {
              *now += s;
              // When the steps have run out the unit keeps its state and further sleeps only
              // advance the clock, which lets a wait reach its time limit.
              if (!left->empty()) {
                systemd_->unit(kUnit, "loaded", left->front(), "enabled");
                left->erase(left->begin());
              }
            }};
  }
  std::unique_ptr<testing::LogindPeer> bus_;
  std::unique_ptr<testing::SystemdUnitMock> systemd_;
};

TEST_F(ServiceControlBusTest, StartAndRestartFollowTheUnit) {
  WindowsServiceControl scm;
  // No unit has been defined yet, which the query reports as a state and not as an error.
  EXPECT_EQ(scm.query(), "NOT_INSTALLED");
  std::vector<std::string> progress;
  EXPECT_EQ(start_durer_service(scm, stepping({}, &progress)),
            (ServiceResult{false, "The Talvenor agent service is not installed on this PC."}));

  systemd_->unit(kUnit, "loaded", "inactive", "enabled");
  // StartUnit moves the unit from inactive to activating, and the first sleep then makes it
  // active.
  systemd_->command("on StartUnit " + kUnit + " activating");
  EXPECT_EQ(start_durer_service(scm, stepping({"active"}, &progress)),
            (ServiceResult{true, "The Talvenor agent is running."}));
  // The list was not cleared after the first call, so this also shows that a service that is not
  // installed reports no progress.
  EXPECT_EQ(progress, (std::vector<std::string>{"Starting the Talvenor agent..."}));

  progress.clear();
  systemd_->command("on StopUnit " + kUnit + " deactivating");
  // Traced: StopUnit gives deactivating, the first sleep inactive, StartUnit activating by the
  // rule set earlier, the second sleep activating again and the third active.
  EXPECT_EQ(restart_durer_service(scm, stepping({"inactive", "activating", "active"}, &progress)),
            (ServiceResult{true, "The Talvenor agent restarted."}));
  const std::string rp(RESTART_PROGRESS);
  // Three scripted sleeps yield two texts: the wait does not repeat a text for each poll.
  EXPECT_EQ(progress, (std::vector<std::string>{rp, rp + " (starting)"}));
  // The log covers the whole test: one start, then the restart's stop and start. The call on the
  // missing service sent nothing.
  EXPECT_EQ(systemd_->calls(), (std::vector<std::string>{"StartUnit " + kUnit + " replace",
                                                         "StopUnit " + kUnit + " replace",
                                                         "StartUnit " + kUnit + " replace"}));
}

TEST_F(ServiceControlBusTest, AccessDeniedIsErrorFive) {
  systemd_->unit(kUnit, "loaded", "inactive", "enabled");
  systemd_->command("deny StartUnit " + kUnit);
  WindowsServiceControl scm;
  // A try block is used because the error's number and text are checked as well as its type.
  try {
    scm.start();
    ADD_FAILURE() << "start was not refused";
  } catch (const platform::ServiceControlError& e) {
    EXPECT_EQ(e.winerror, 5);
    EXPECT_EQ(std::string(e.what()), "Access denied (error 5)");
  }
  std::vector<std::string> progress;
  // The same refusal comes back from the wrapper as a failed result with the error's text, not as
  // an exception.
  EXPECT_EQ(start_durer_service(scm, stepping({}, &progress)),
            (ServiceResult{false, "Could not start the Talvenor agent: Access denied (error 5)"}));
}

TEST(ServiceControlNoBusTest, QueryWithoutAManagerFails) {
  // The variable has to be set before the control connects, and it points to a socket that does
  // not exist.
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus"));
  WindowsServiceControl scm;
  // A manager that cannot be reached throws, which keeps it apart from the "NOT_INSTALLED" of a
  // missing unit.
  EXPECT_THROW(scm.query(), platform::ServiceManagerError);
}

}  // namespace
}  // namespace talvenor::ui
