#include "durer/pwm/orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "core/transport_guard_fake.h"
#include "durer/config_fake.h"
#include "durer/wallet/wallet_provider_fake.h"
#include "platform/desktop_input_fake.h"
#include "tests/fixtures/beast_http_server.h"

namespace talvenor::durer::pwm {
namespace {

namespace net = boost::asio;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPid = 412;
const std::string kTitle = "Sign in | Work account";

// Waits (bounded) until `pred` holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The web agent's loop on a thread of its own.
struct Loop {
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() { halt(); }
  void halt() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // Runs `f` on the loop thread and waits for it.
  template <class F>
  void run(F f) {
    if (io.stopped()) return f();
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    net::post(io, [&task] { task(); });
    done.get();
  }
};

// A wallet whose assertions follow a script (then the fallback); each call
// records its relying party.
class ScriptedWallet : public FakeWalletProvider {
 public:
  using Step = std::function<WalletJson()>;
  WalletJson get_assertion(const std::string& rp_id, const std::string& challenge, const std::optional<WalletJson>&,
                           const AssertionOptions&) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      rp_ids_.push_back(rp_id);
      challenges_.push_back(challenge);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      } else {
        step = fallback_;
      }
    }
    return step();
  }
  void then(Step s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  void otherwise(Step s) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(s);
  }
  std::vector<std::string> rp_ids() const {
    std::lock_guard lock(mu_);
    return rp_ids_;
  }
  std::vector<std::string> challenges() const {
    std::lock_guard lock(mu_);
    return challenges_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Step> script_;
  Step fallback_ = [] { return WalletJson(); };
  std::vector<std::string> rp_ids_;
  std::vector<std::string> challenges_;
};

WalletJson assertion_answer() {
  const auto b64 = [](std::string_view s) { return core::base64url_encode_nopad(s); };
  return WalletJson{{"credential_id", b64("credential-0123456789-abcdef")},
                    {"authenticator_data", b64("auth")},
                    {"signature", b64("sig")},
                    {"client_data_json", b64("{}")}};
}

WalletJson no_device() { throw DeviceError("No hardware authenticators found"); }

// A monotonic clock that moves one second at each reading.
class SteppingClock : public core::Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return MonoTime(std::chrono::seconds(ticks_++)); }

 private:
  mutable std::atomic<std::int64_t> ticks_{1000};
};

struct Harness {
  Loop loop;
  BeastHttpServer server;
  std::mutex mu;  // guards replies, windows, settings
  std::map<std::string, HttpReply> replies;
  std::vector<WindowInfo> windows;
  Settings settings;
  platform::desktop_input::FakeDesktop desktop;
  std::shared_ptr<ScriptedWallet> wallet = std::make_shared<ScriptedWallet>();
  std::shared_ptr<BadgeInterface> badge = std::make_shared<BadgeInterface>([this] { return wallet; });
  std::vector<std::shared_ptr<PwmSession>> created, completed;  // loop thread
  std::function<void()> on_created;
  std::shared_ptr<SessionOrchestrator> orchestrator;

  explicit Harness(const core::Clock* clock = nullptr) {
    settings.password_manager_enabled = true;
    settings.pwm_detection_interval_ms = 5;
    server.set_handler([this](const HttpExchange& x) {
      std::lock_guard lock(mu);
      auto it = replies.find(x.method + " " + x.target);
      return it != replies.end() ? it->second : HttpReply{404, {}, "{}"};
    });
    reply("GET /internal/pwm/policies", 200,
          R"([{"id": "work", "name": "Work", "platforms": ["linux"], "matching": {"windowTitle": {"value": "sign in"}}}])");
    reply("POST /internal/pwm/resolve-user", 200, R"({"userUpn": "ann@corp.invalid"})");
    reply("POST /s/api/v1/sessions", 201,
          R"({"sessionId": "s-1", "fidoChallenge": ")" + core::base64_encode("broker-challenge") +
              R"(", "rpId": "rp.invalid", "expiresAt": "2026-12-19T13:05:09Z"})");
    reply("POST /s/api/v1/sessions/s-1/password", 200, R"({"username": "ann", "password": "s3cret"})");
    reply("POST /s/api/v1/sessions/s-1/complete", 200, "{}");
    windows.push_back(WindowInfo{kTitle, std::nullopt, std::string("Editor"), kPid, std::nullopt, std::nullopt,
                                 std::nullopt});
    desktop.set_focused_process(kPid);
    wallet->otherwise(assertion_answer);

    BrokerClient::Options bo;
    bo.guard = std::make_shared<core::RecordingTransportGuard>();
    bo.timeout = core::http::Seconds(5.0);
    SessionOrchestrator::Options o;
    o.executor = loop.io.get_executor();
    o.broker = std::make_shared<BrokerClient>(server.base_url(), server.base_url() + "/s", "", std::move(bo));
    o.injector.desktop = desktop.input();
    o.injector.pause = [](auto) {};
    o.scanner = [this] {
      std::lock_guard lock(mu);
      return windows;
    };
    o.clock = clock;
    o.settings = [this] {
      std::lock_guard lock(mu);
      return std::make_shared<const Settings>(settings);
    };
    o.poll_interval = std::chrono::milliseconds(1);
    orchestrator = std::make_shared<SessionOrchestrator>(
        [this](const std::shared_ptr<PwmSession>& s) {
          created.push_back(s);
          if (on_created) on_created();
        },
        [this](const std::shared_ptr<PwmSession>& s) { completed.push_back(s); }, badge, std::move(o));
  }
  ~Harness() {
    loop.run([this] { orchestrator->stop(); });
    loop.halt();
    orchestrator.reset();
  }
  void reply(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu);
    replies[key] = HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  void set_windows(std::vector<WindowInfo> w) {
    std::lock_guard lock(mu);
    windows = std::move(w);
  }
  void start() {
    loop.run([this] { orchestrator->start(); });
  }
  void stop() {
    loop.run([this] { orchestrator->stop(); });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const HttpExchange& x : server.requests()) out.push_back(x.method + " " + x.target);
    return out;
  }
  std::size_t count(const std::string& target) const {
    const std::vector<std::string> t = targets();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), target));
  }
  std::size_t completions() {
    std::size_t n = 0;
    loop.run([&] { n = completed.size(); });
    return n;
  }
};

using Journal = std::vector<std::string>;

TEST(SessionOrchestrator, OneWindowBecomesOneInjectedSession) {
  durer::testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture logs(ORCHESTRATOR_LOGGER);
  for (const bool submit : {false, true}) {
    Harness h;
    h.settings.pwm_auto_inject = submit;
    h.start();
    ASSERT_TRUE(eventually([&] { return h.completions() == 1; }));
    EXPECT_EQ(h.targets(), (std::vector<std::string>{"GET /internal/pwm/policies", "POST /internal/pwm/resolve-user",
                                                     "POST /s/api/v1/sessions", "POST /s/api/v1/sessions/s-1/password",
                                                     "POST /s/api/v1/sessions/s-1/complete"}));
    const std::vector<HttpExchange> seen = h.server.requests();
    const std::string cred = core::base64url_encode_nopad("credential-0123456789-abcdef");
    EXPECT_EQ(seen[1].body, R"({"credentialIds": [")" + cred + R"("], "rpId": "login.microsoftonline.com"})");
    EXPECT_EQ(seen[2].body,
              R"({"durerId": "qcm-agent", "appId": "work", "userUpn": "ann@corp.invalid"})");
    EXPECT_EQ(seen[4].body, R"({"result": "success", "sessionToken": ""})");
    // The probe asks for the default relying party, the assertion for the broker's.
    const std::vector<std::string> rps = h.wallet->rp_ids();
    ASSERT_EQ(rps.size(), 2u);
    EXPECT_EQ(rps[0], "login.microsoftonline.com");
    EXPECT_EQ(rps[1], "rp.invalid");
    EXPECT_EQ(h.wallet->challenges()[1], core::base64url_encode_nopad("broker-challenge"));

    const Journal journal = h.desktop.journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "automation.attach_by_process 412"), journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "automation.set_text 0 ann"), journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "automation.set_text 1 s3cret"), journal.end());
    EXPECT_EQ(journal.back() == "automation.send_keys {ENTER}", submit);

    std::map<std::string, std::shared_ptr<PwmSession>> sessions;
    h.loop.run([&] {
      sessions = h.orchestrator->active_sessions();
      ASSERT_EQ(h.created.size(), 1u);
      EXPECT_EQ(h.created[0], h.completed[0]);  // one shared record
    });
    ASSERT_EQ(sessions.size(), 1u);
    const std::shared_ptr<PwmSession>& s = sessions.at("s-1");
    EXPECT_EQ(s, h.created[0]);
    EXPECT_EQ(s->status, SessionStatus::INJECTED);
    EXPECT_EQ(s->app_id, "work");
    EXPECT_EQ(s->user_upn, "ann@corp.invalid");
    ASSERT_TRUE(s->expires_at.has_value());
    EXPECT_EQ(s->expires_at->utc_offset, std::chrono::minutes(0));
    // The copy is the caller's own map; the records are shared.
    sessions.clear();
    EXPECT_EQ(h.orchestrator->active_sessions().size(), 1u);

    // Handled: later scans do not report the window again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.count("POST /internal/pwm/resolve-user"), 1u);
    EXPECT_TRUE(logs.contains("Found credential on wallet: " + cred.substr(0, 20) + "..."));
    EXPECT_TRUE(logs.contains("Session s-1 completed: SessionStatus.INJECTED"));
    EXPECT_FALSE(logs.contains("Waiting for device to be connected..."));
    for (const std::string& m : logs.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
}

// How a session ends when one step fails, and what happens to its window.
TEST(SessionOrchestrator, FailedStepsTable) {
  durer::testing::ScopedSettingsReset reset;
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    const char* line;
    std::optional<SessionStatus> status;  // none: no session recorded
    bool completed_at_broker;
    bool reported_again;  // the window was marked failed
  };
  const std::vector<Case> cases = {
      {"user not resolved", [](Harness& h) { h.reply("POST /internal/pwm/resolve-user", 404, "{}"); },
       "Could not resolve user from wallet credential", std::nullopt, false, false},
      {"no broker session", [](Harness& h) { h.reply("POST /s/api/v1/sessions", 400, "{}"); },
       "Failed to create session with broker", std::nullopt, false, false},
      {"password refused", [](Harness& h) { h.reply("POST /s/api/v1/sessions/s-1/password", 401, "{}"); },
       "Failed to get credentials: Client error '401", SessionStatus::FAILED, false, false},
      {"injection false", [](Harness& h) { h.desktop.set_available(false, false, false); },
       "Session s-1 completed: SessionStatus.FAILED", SessionStatus::FAILED, true, true},
      // Every later assertion raises too: the window's next run (it is reported again)
      // must not complete a session at the broker before the check below.
      {"assertion raises",
       [](Harness& h) {
         h.wallet->then(assertion_answer);
         h.wallet->otherwise(no_device);
       },
       "Error handling login detection: No hardware authenticators found", SessionStatus::PENDING, false, true},
      {"created callback raises", [](Harness& h) { h.on_created = [] { throw std::runtime_error("callback broke"); }; },
       "Error handling login detection: callback broke", SessionStatus::PENDING, false, true},
      {"answer of the wrong shape", [](Harness& h) { h.reply("POST /internal/pwm/resolve-user", 200, "[]"); },
       "Error handling login detection: ", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::logging::ScopedCapture logs(ORCHESTRATOR_LOGGER);
    Harness h;
    c.arrange(h);
    h.start();
    ASSERT_TRUE(eventually([&] { return logs.contains(c.line); })) << c.line;
    if (c.reported_again) {
      // Failed windows come back with the next scan.
      EXPECT_TRUE(eventually([&] { return h.wallet->rp_ids().size() >= 3; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      EXPECT_EQ(h.count("POST /internal/pwm/resolve-user"), 1u);
    }
    h.stop();
    std::vector<std::shared_ptr<PwmSession>> created;
    h.loop.run([&] { created = h.created; });
    if (c.status) {
      ASSERT_FALSE(created.empty());
      EXPECT_EQ(created[0]->status, *c.status);  // the first session's record
      EXPECT_EQ(h.orchestrator->active_sessions().count("s-1"), 1u);
    } else {
      EXPECT_TRUE(created.empty());
      EXPECT_TRUE(h.orchestrator->active_sessions().empty());
    }
    EXPECT_EQ(h.count("POST /s/api/v1/sessions/s-1/complete") > 0, c.completed_at_broker);
    if (c.completed_at_broker) {
      const std::vector<HttpExchange> seen = h.server.requests();
      const auto it = std::find_if(seen.begin(), seen.end(),
                                   [](const HttpExchange& x) { return x.target == "/s/api/v1/sessions/s-1/complete"; });
      EXPECT_EQ(it->body, R"({"result": "failed", "sessionToken": ""})");
      EXPECT_GE(h.completions(), 1u);
    }
  }
}

TEST(SessionOrchestrator, PollWaitsForTheWalletAndGivesUpAfterTheTimeOut) {
  durer::testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture logs(ORCHESTRATOR_LOGGER);
  SteppingClock clock;
  Harness h(&clock);
  h.wallet->otherwise(no_device);
  h.start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Device poll timeout after 300.0s"); }));
  h.stop();
  const std::vector<std::string> all = logs.messages();
  const auto first = [&](const std::string& text) { return std::count(all.begin(), all.end(), text); };
  // Reported again after the failure, so count within the first session only.
  const auto end = std::find(all.begin(), all.end(), "Device poll timeout after 300.0s");
  const std::vector<std::string> one(all.begin(), end);
  EXPECT_EQ(std::count(one.begin(), one.end(), "Waiting for device to be connected..."), 1);
  std::vector<std::string> still;
  for (const std::string& m : one)
    if (m.rfind("Still waiting for device... (", 0) == 0) still.push_back(m);
  // A probe per attempt; one clock reading per attempt after the first.
  ASSERT_GE(still.size(), 29u);
  EXPECT_EQ(still[0], "Still waiting for device... (10s elapsed)");
  EXPECT_EQ(still[1], "Still waiting for device... (20s elapsed)");
  EXPECT_GE(first("Probing wallet for credential with rp_id=login.microsoftonline.com..."), 1);
  EXPECT_EQ(h.count("POST /internal/pwm/resolve-user"), 0u);
}

TEST(SessionOrchestrator, WindowClosedDuringThePollEndsIt) {
  durer::testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture logs(ORCHESTRATOR_LOGGER);
  Harness h;
  std::atomic<int> probes{0};
  h.wallet->otherwise([&]() -> WalletJson {
    if (++probes == 3) h.set_windows({});
    return no_device();
  });
  h.start();
  ASSERT_TRUE(eventually([&] { return logs.contains("Login window closed, stopping device poll"); }));
  EXPECT_EQ(h.count("POST /internal/pwm/resolve-user"), 0u);
}

TEST(SessionOrchestrator, StartAndStopLifecycle) {
  durer::testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture logs(ORCHESTRATOR_LOGGER);
  {
    Harness h;
    h.settings.password_manager_enabled = false;
    h.start();
    EXPECT_FALSE(h.orchestrator->is_running());
    h.stop();
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Password Manager is disabled, not starting orchestrator"}));
    EXPECT_EQ(h.server.request_count(), 0u);
    EXPECT_FALSE(h.orchestrator->event_loop().has_value());
  }
  logs.clear();
  {
    Harness h;
    h.stop();  // never started: silent
    EXPECT_TRUE(logs.messages().empty());
    h.reply("GET /internal/pwm/policies", 200, "[]");
    h.start();
    h.start();
    EXPECT_TRUE(h.orchestrator->is_running());
    EXPECT_TRUE(logs.contains("Orchestrator already running"));
    EXPECT_TRUE(logs.contains("No profiles loaded, detection will not work"));
    EXPECT_EQ(h.count("GET /internal/pwm/policies"), 1u);
    h.stop();
    h.stop();
    EXPECT_FALSE(h.orchestrator->is_running());
    const std::vector<std::string> lines = logs.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Password Manager orchestrator stopped"), 1);
    // Again after a stop: profiles fetched anew.
    h.start();
    EXPECT_EQ(h.count("GET /internal/pwm/policies"), 2u);
    EXPECT_TRUE(h.orchestrator->is_running());
  }
  {
    // A badge that cannot start: a warning, and the orchestrator still runs.
    Harness h;
    h.orchestrator.reset();
    auto broken = std::make_shared<BadgeInterface>([]() -> std::shared_ptr<WalletProvider> { return nullptr; });
    SessionOrchestrator::Options o;
    o.executor = h.loop.io.get_executor();
    o.broker = std::make_shared<BrokerClient>(h.server.base_url(), h.server.base_url(), "",
                                              BrokerClient::Options{std::make_shared<core::RecordingTransportGuard>()});
    o.scanner = [] { return std::vector<WindowInfo>{}; };
    o.settings = [] {
      Settings s;
      s.password_manager_enabled = true;
      return std::make_shared<const Settings>(s);
    };
    h.orchestrator = std::make_shared<SessionOrchestrator>(nullptr, nullptr, broken, std::move(o));
    h.start();
    EXPECT_TRUE(logs.contains("Badge interface initialization failed, FIDO2 auth may not work"));
    EXPECT_TRUE(h.orchestrator->is_running());
    EXPECT_EQ(h.orchestrator->badge(), broken);
    EXPECT_EQ(h.orchestrator->list_devices(), WalletJson::array());
    EXPECT_EQ(h.orchestrator->list_credentials(), WalletJson::array());
  }
}

TEST(SessionOrchestrator, DetectionWithoutARunningLoopIsDropped) {
  durer::testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture logs(ORCHESTRATOR_LOGGER);
  Harness h;
  h.set_windows({});
  h.start();
  LoginPromptDetected event("work");
  event.window_title = kTitle;
  event.process_id = kPid;
  h.loop.halt();  // the stored loop is stopped now
  logs.clear();
  h.orchestrator->on_login_detected(event);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Login detected: app=work, title=Sign in | Work account",
                                                       "Event loop not available, cannot handle login detection"}));
  // The loop is gone: stop it by hand on this thread.
  h.orchestrator->stop();
  EXPECT_FALSE(h.orchestrator->is_running());
}

// A stop while sessions wait for the wallet, and while detections keep coming,
// leaves no thread behind and touches nothing freed.
TEST(SessionOrchestrator, StopWhileSessionsWaitAndDetectionsArrive) {
  durer::testing::ScopedSettingsReset reset;
  for (int round = 0; round < 5; ++round) {
    Harness h;
    h.wallet->otherwise(no_device);
    std::vector<WindowInfo> many;
    for (int i = 0; i < 8; ++i) {
      many.push_back(WindowInfo{"Sign in " + std::to_string(i), std::nullopt, std::string("Editor"), kPid + i,
                                std::nullopt, std::nullopt, std::nullopt});
    }
    h.set_windows(many);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.wallet->rp_ids().size() >= 8; }));
    std::thread noise([&] {
      LoginPromptDetected e("work");
      e.window_title = "Sign in 0";
      for (int i = 0; i < 50; ++i) h.orchestrator->on_login_detected(e);
    });
    h.stop();
    noise.join();
    EXPECT_FALSE(h.orchestrator->is_running());
    const std::size_t probes = h.wallet->rp_ids().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(h.wallet->rp_ids().size(), probes);  // the stopped sessions probe no more
  }
}

}  // namespace
}  // namespace talvenor::durer::pwm
