// End to end: the orchestrator on a real loop thread, the broker on a
// loopback HTTP server, the real badge interface over the hardware wallet
// over the authenticator model on the virtual bus, a scanner that lists one
// login window and the desktop fake focused on its process.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <thread>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "core/p256.h"
#include "core/transport_guard_fake.h"
#include "durer/config_fake.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/pwm/orchestrator.h"
#include "platform/desktop_input_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::durer::pwm {
namespace {

namespace net = boost::asio;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::Ctap2Authenticator;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using Journal = std::vector<std::string>;

constexpr std::int64_t kPid = 412;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct EndToEnd {
  // The loop.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread loop{[this] { io.run(); }};

  // The broker.
  BeastHttpServer broker;
  std::mutex mu;  // guards replies, windows
  std::map<std::string, HttpReply> replies;
  std::vector<WindowInfo> windows{
      WindowInfo{"Sign in | Work account", std::nullopt, std::string("Editor"), kPid, std::nullopt, std::nullopt,
                 std::nullopt}};
  const std::string challenge = std::string("\x01\x02\xfe\xff", 4) + std::string(28, '\x42');

  // The wallet.
  talvenor::testing::ScopedEnv pin_env{"DURER_HARDWARE_PIN", std::nullopt};
  platform::hid::VirtualHidBus bus;
  Ctap2Authenticator key{bus, {}};
  std::shared_ptr<BadgeInterface> badge = std::make_shared<BadgeInterface>(
      [this] { return std::make_shared<HardwareWalletProvider>(std::make_shared<Settings>(), &bus); });

  platform::desktop_input::FakeDesktop desktop;
  std::vector<std::shared_ptr<PwmSession>> completed;  // loop thread
  std::shared_ptr<SessionOrchestrator> orchestrator;

  EndToEnd() {
    broker.set_handler([this](const HttpExchange& x) {
      std::lock_guard lock(mu);
      auto it = replies.find(x.method + " " + x.target);
      return it != replies.end() ? it->second : HttpReply{404, {}, "{}"};
    });
    reply("GET /internal/pwm/policies", 200,
          R"({"profiles": [{"id": "work", "name": "Work", "priority": 5, "platforms": "[\"linux\"]",
                            "matching": {"windowTitle": {"value": "Sign in", "matchType": "starts_with"}}}]})");
    reply("POST /internal/pwm/resolve-user", 200, R"({"userUpn": "ann@corp.invalid", "displayName": "Ann"})");
    reply("POST /session/api/v1/sessions", 201,
          R"({"sessionId": "e2e-1", "fidoChallenge": ")" + core::base64_encode(challenge) +
              R"(", "rpId": "login.microsoftonline.com", "expiresAt": "2026-12-19T13:05:09.1234567Z"})");
    reply("POST /session/api/v1/sessions/e2e-1/password", 200,
          R"({"username": "ann", "password": "p\"w\\d 1", "domain": "CORP"})");
    reply("POST /session/api/v1/sessions/e2e-1/complete", 200, "{}");
    desktop.set_focused_process(kPid);

    BrokerClient::Options bo;
    bo.guard = std::make_shared<core::RecordingTransportGuard>();
    bo.timeout = core::http::Seconds(5.0);
    SessionOrchestrator::Options o;
    o.executor = io.get_executor();
    o.broker = std::make_shared<BrokerClient>(broker.base_url(), broker.base_url() + "/session", "",
                                              std::move(bo));
    o.injector.desktop = desktop.input();
    o.injector.pause = [](auto) {};
    o.scanner = [this] {
      std::lock_guard lock(mu);
      return windows;
    };
    o.settings = [] {
      Settings s;
      s.password_manager_enabled = true;
      s.pwm_detection_interval_ms = 10;
      s.pwm_auto_inject = true;
      return std::make_shared<const Settings>(s);
    };
    o.poll_interval = std::chrono::milliseconds(20);
    orchestrator = std::make_shared<SessionOrchestrator>(
        nullptr, [this](const std::shared_ptr<PwmSession>& s) { completed.push_back(s); }, badge, std::move(o));
  }
  ~EndToEnd() {
    on_loop([this] { orchestrator->stop(); });
    work.reset();
    io.stop();
    loop.join();
    orchestrator.reset();
  }
  template <class F>
  void on_loop(F f) {
    if (io.stopped()) return f();
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    net::post(io, [&task] { task(); });
    done.get();
  }
  void reply(const std::string& k, int status, std::string body) {
    std::lock_guard lock(mu);
    replies[k] = HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  void set_windows(std::vector<WindowInfo> w) {
    std::lock_guard lock(mu);
    windows = std::move(w);
  }
  std::vector<HttpExchange> to(const std::string& target) const {
    std::vector<HttpExchange> out;
    for (const HttpExchange& x : broker.requests())
      if (x.target == target) out.push_back(x);
    return out;
  }
  std::size_t completions() {
    std::size_t n = 0;
    on_loop([&] { n = completed.size(); });
    return n;
  }
};

TEST(PasswordManagerEndToEnd, WalletCredentialSignsInToTheWindow) {
  // The assertion's oracle below; the test setup installs it.
  if (!talvenor::testing::python_has("cryptography")) GTEST_SKIP() << "python3 module cryptography missing";
  durer::testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture logs("durer.pwm");
  EndToEnd e;
  const Ctap2Authenticator::Credential cred = e.key.add_credential(DEFAULT_RP_ID, "user-1", "ann", "cred-ann");
  e.on_loop([&] { e.orchestrator->start(); });
  ASSERT_TRUE(eventually([&] { return e.completions() == 1; }));

  const std::vector<HttpExchange> resolve = e.to("/internal/pwm/resolve-user");
  ASSERT_EQ(resolve.size(), 1u);
  EXPECT_EQ(resolve[0].body, R"({"credentialIds": [")" + core::base64url_encode_nopad("cred-ann") +
                                 R"("], "rpId": "login.microsoftonline.com"})");
  const std::vector<HttpExchange> password = e.to("/session/api/v1/sessions/e2e-1/password");
  ASSERT_EQ(password.size(), 1u);
  const std::vector<HttpExchange> complete = e.to("/session/api/v1/sessions/e2e-1/complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].body, R"({"result": "success", "sessionToken": ""})");

  // The assertion document: python checks its shape, its challenge and the
  // signature with the model's public key.
  {
    const core::p256::Bytes point = core::p256::point(*cred.key);
    const std::string script = R"(
import sys, json, base64, hashlib
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import hashes
body_hex, point_hex, challenge_hex = open(sys.argv[1]).read().split()
body = json.loads(bytes.fromhex(body_hex))
raw = base64.b64decode(body["fidoAssertion"])
doc = json.loads(raw)
assert raw.decode() == json.dumps(doc), "not json.dumps text"
d = lambda s: base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
r = doc["response"]
cdj = d(r["clientDataJSON"])
client = json.loads(cdj)
key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(point_hex))
key.verify(d(r["signature"]), d(r["authenticatorData"]) + hashlib.sha256(cdj).digest(), ec.ECDSA(hashes.SHA256()))
want = base64.urlsafe_b64encode(bytes.fromhex(challenge_hex)).decode().rstrip("=")
print(doc["type"], d(doc["id"]).decode(), client["challenge"] == want, client["type"])
)";
    const std::vector<std::string> lines = talvenor::testing::python_lines(
        script, core::hex_encode(password[0].body) + " " +
                    core::hex_encode(std::string(point.begin(), point.end())) + " " + core::hex_encode(e.challenge));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "public-key cred-ann True webauthn.get");
  }

  const Journal journal = e.desktop.journal();
  EXPECT_EQ(std::vector<std::string>(journal.end() - 6, journal.end()),
            (Journal{"automation.focus_top_window", "automation.find_edit 0", "automation.set_text 0 ann",
                     "automation.find_edit 1", "automation.set_text 1 p\"w\\d 1", "automation.send_keys {ENTER}"}));
  const auto sessions = e.orchestrator->active_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.at("e2e-1")->status, SessionStatus::INJECTED);
  EXPECT_EQ(sessions.at("e2e-1")->user_upn, "ann@corp.invalid");
  // Handled: the window is not reported again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(e.to("/internal/pwm/resolve-user").size(), 1u);
  for (const std::string& m : logs.messages()) EXPECT_EQ(m.find("p\"w\\d"), std::string::npos) << m;
}

TEST(PasswordManagerEndToEnd, RefusedPasswordAndFailedInjection) {
  durer::testing::ScopedSettingsReset reset;
  {
    core::logging::ScopedCapture logs("durer.pwm.orchestrator");
    EndToEnd e;
    e.key.add_credential(DEFAULT_RP_ID, "user-1", "ann", "cred-ann");
    e.reply("POST /session/api/v1/sessions/e2e-1/password", 401, "{}");
    e.on_loop([&] { e.orchestrator->start(); });
    ASSERT_TRUE(eventually([&] { return logs.contains("Failed to get credentials: Client error '401"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(e.orchestrator->active_sessions().at("e2e-1")->status, SessionStatus::FAILED);
    EXPECT_EQ(e.to("/internal/pwm/resolve-user").size(), 1u);  // pending: not reported again
    EXPECT_TRUE(e.to("/session/api/v1/sessions/e2e-1/complete").empty());
    EXPECT_EQ(e.completions(), 0u);
  }
  {
    EndToEnd e;
    e.key.add_credential(DEFAULT_RP_ID, "user-1", "ann", "cred-ann");
    e.desktop.set_focused_process(999);                  // the keyboard path refuses
    e.desktop.set_available(false, true, true);          // and automation is missing
    e.on_loop([&] { e.orchestrator->start(); });
    // Failed, so the next scan reports it again: a second session. The broker records a request
    // before the session has its answer, so wait on the finished sessions themselves.
    ASSERT_TRUE(eventually([&] { return e.completions() >= 2; }));
    EXPECT_GE(e.to("/session/api/v1/sessions/e2e-1/complete").size(), 2u);
    for (const HttpExchange& x : e.to("/session/api/v1/sessions/e2e-1/complete"))
      EXPECT_EQ(x.body, R"({"result": "failed", "sessionToken": ""})");
    const Journal journal = e.desktop.journal();
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& l) { return l.rfind("clipboard.set_text", 0) == 0; }),
              0);
  }
}

TEST(PasswordManagerEndToEnd, WindowGoneWhileWaitingAndStopWhileWaiting) {
  durer::testing::ScopedSettingsReset reset;
  {
    core::logging::ScopedCapture logs("durer.pwm.orchestrator");
    EndToEnd e;  // no credential on the key yet
    e.on_loop([&] { e.orchestrator->start(); });
    ASSERT_TRUE(eventually([&] { return logs.contains("Waiting for device to be connected..."); }));
    e.set_windows({});
    ASSERT_TRUE(eventually([&] { return logs.contains("Login window closed, stopping device poll"); }));
    EXPECT_TRUE(e.to("/internal/pwm/resolve-user").empty());
  }
  {
    core::logging::ScopedCapture logs("durer.pwm.orchestrator");
    EndToEnd e;
    e.on_loop([&] { e.orchestrator->start(); });
    ASSERT_TRUE(eventually([&] { return logs.contains("Waiting for device to be connected..."); }));
    e.on_loop([&] { e.orchestrator->stop(); });
    EXPECT_FALSE(e.orchestrator->is_running());
    // A credential now comes too late: the stopped session does not go on.
    e.key.add_credential(DEFAULT_RP_ID, "user-1", "ann", "cred-ann");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(e.to("/internal/pwm/resolve-user").empty());
  }
}

}  // namespace
}  // namespace talvenor::durer::pwm
