// The connect service's requests over socket-pair sessions: connect admission
// and its workers, disconnect, card refresh, badge identity reports and
// cancel, with scripted executors, the real executor over a scripted bridge
// transport, and worker threads that cannot start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging_fake.h"
#include "logon/pipe/bridge_connect_executor.h"
#include "logon/names/cp_badge_names.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/pipe/cp_bridge_transport_fake.h"
#include "logon/cp_card_cache_heal.h"
#include "logon/cp_l10n.h"
#include "logon/pipe/cp_pipe_demo.h"
#include "logon/presence/cp_usb_badges.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

using namespace std::chrono_literals;

constexpr const char* MAC = "C2:0A:1B:3C:4D:5E";
constexpr const char* MAC2 = "D1:D2:D3:D4:D5:D6";

// A connect executor whose connect runs a test's script.
struct ScriptedExecutor : ConnectExecutor {
  std::function<ConnectResult(const Progress&, const Cancelled&)> script;
  std::function<ConnectResult(const std::string&)> on_disconnect;
  std::function<std::optional<std::int64_t>()> on_bump;  // empty: no card identity bump
  bool available() override { return true; }
  bool offers_bump_card_identity() const override { return static_cast<bool>(on_bump); }
  std::optional<std::int64_t> bump_card_identity() override { return on_bump(); }
  ConnectResult connect(const std::string&, std::optional<double>, const Progress& progress,
                        const Cancelled& cancelled, bool) override {
    return script ? script(progress, cancelled) : ConnectResult{true, ERR_SUCCESS, "Badge ready"};
  }
  ConnectResult disconnect(const std::string& mac) override {
    if (!on_disconnect) return ConnectExecutor::disconnect(mac);
    return on_disconnect(mac);
  }
};

class CpConnectService : public ::testing::Test {
 protected:
  CpConnectService() : sleeper_(clock_) { clock_.set_time(1.7e9); }
  ~CpConnectService() override {
    server_.reset();
    set_ctap_quiet_clock(nullptr);
  }

  CpBridgeServer& make(std::shared_ptr<ConnectExecutor> executor, ThreadStarter starter = {}) {
    cp_hint_roster::HintRoster::Options ro;
    ro.config = std::make_shared<const cp_hint_roster::RosterConfig>(cp_hint_roster::RosterConfig::from_dict(
        Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}, {"disconnect_grace_sec", 0.0}}));
    ro.clock = &clock_;
    roster_ = std::make_shared<cp_hint_roster::HintRoster>(std::move(ro));
    CpBridgeServer::Options o;
    o.clock = &clock_;
    o.roster = roster_;
    o.executor = std::move(executor);
    o.incident_dir = (dir_.path() / "incidents").string();
    o.start_thread = std::move(starter);
    o.sleeper = &sleeper_;
    o.upn_for_sid = [this](const std::string& sid) {
      ++upn_lookups_;
      const auto it = upns_.find(sid);
      return it == upns_.end() ? std::string() : it->second;
    };
    o.certificate_present = [] { return std::make_pair(std::optional<bool>(true), std::string("certificate 9A")); };
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
    CpServerHooks hooks;
    hooks.note_connect = [this](const Json& hint, const Json& mac) {
      std::lock_guard lock(mu_);
      noted_.push_back(hint.get<std::string>() + "|" + mac.get<std::string>());
    };
    hooks.nudge_fido = [this](const std::string& reason) {
      std::lock_guard lock(mu_);
      nudges_.push_back(reason);
      return true;
    };
    server_->set_hooks(hooks);
    server_->set_live_sink([this](Json f) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(f));
    });
    return *server_;
  }
  // A live hint for `mac`.
  std::string hint_for(const std::string& mac) {
    const double now = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
    heard_.push_back(Json::array({mac, 1, "1.0", -50, "", now}));
    roster_->refresh(heard_);
    for (const auto& h : roster_->hints()) {
      if (h.mac == mac) return h.hint_id;
    }
    ADD_FAILURE() << "no hint for " << mac;
    return {};
  }
  SessionPtr session() { return listed_session(*server_, peers_, "conn#" + std::to_string(peers_.size() + 1)); }
  // The frames `p` receives until one of type `last` (or nothing for a while).
  std::vector<PipePeer::Frame> until(PipePeer& p, std::uint16_t last, int timeout_ms = 10000) {
    std::vector<PipePeer::Frame> out;
    while (auto f = p.recv(timeout_ms)) {
      out.push_back(*f);
      if (f->msg_type == last) break;
    }
    return out;
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  Json event(const std::string& kind) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e["kind"] == kind) return e;
    }
    return nullptr;
  }
  std::string tile_state(const std::string& hint) {
    for (const auto& h : roster_->hints()) {
      if (h.hint_id == hint) return h.state;
    }
    return "";
  }

  testing::TempDir dir_;
  core::FakeClock clock_;
  core::FakeSleeper sleeper_;
  std::shared_ptr<cp_hint_roster::HintRoster> roster_;
  std::unique_ptr<CpBridgeServer> server_;
  std::vector<PipePeer> peers_;
  Json heard_ = Json::array();
  std::map<std::string, std::string> upns_;
  std::atomic<int> upn_lookups_{0};
  std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::string> noted_;
  std::vector<std::string> nudges_;
};

TEST(CpConnectBudget, EmptyValuesGiveTenSecondsAndTheRestIsClampedTo2To30) {
  const struct {
    Json value;
    double budget;
  } cases[] = {{nullptr, 10.0},   {0, 10.0},          {false, 10.0},     {"", 10.0},       {5000, 5.0},
               {1500, 2.0},       {45000, 30.0},      {-1, 2.0},         {true, 2.0},      {"8000", 8.0},
               {" 8000.5 ", 8.0005}, {"soon", 10.0},  {Json::array({1}), 10.0}, {"nan", 30.0}, {1e308, 30.0},
               {std::numeric_limits<double>::infinity(), 30.0}, {"-inf", 2.0}, {"1e400", 30.0}, {std::string(65536, '9'), 30.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CpBridgeServer::_connect_budget(c.value), c.budget) << c.value.dump();
}

TEST_F(CpConnectService, AnAdmittedConnectReportsItsStepsOneResultAndTellsEverySession) {
  set_ctap_quiet_clock(&clock_);
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->script = [](const ConnectExecutor::Progress& progress, const ConnectExecutor::Cancelled&) {
    progress(CONNECT_CONNECTING, "Connecting to the badge");
    progress(CONNECT_CONNECTED, "Badge connected, reading certificate");
    progress(CONNECT_CONNECTED, "Badge connected, reading certificate");
    return ConnectResult{true, ERR_SUCCESS, "Badge ready"};
  };
  auto& server = make(executor);
  const std::string hint = hint_for(MAC);
  auto a = session();
  session();
  server.request_connect(a, hint, 5000, false);
  const auto frames = until(peers_[0], MSG_CONNECT_RESULT);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].json(), connect_progress_payload(hint, CONNECT_QUEUED, cp_l10n::t("connecting")));
  EXPECT_EQ(frames[1].json()["state"], CONNECT_CONNECTING);
  EXPECT_EQ(frames[2].json()["state"], CONNECT_CONNECTED);
  EXPECT_EQ(frames[3].json()["state"], CONNECT_CONNECTED);  // repeated steps are all sent
  EXPECT_EQ(frames[4].json(), connect_result_payload(hint, true, ERR_SUCCESS, "Badge ready"));
  for (const auto& f : frames) EXPECT_EQ(f.seq, 0u);
  for (auto* p : {&peers_[0], &peers_[1]}) {
    auto changed = p->recv();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->msg_type, MSG_HINTS_CHANGED);
  }
  EXPECT_EQ(tile_state(hint), cp_hint_roster::STATE_READY);
  ASSERT_TRUE(eventually([&] { return server.workers_alive() == 0; }));
  EXPECT_EQ(nudges_, std::vector<std::string>{"badge 3C:4D:5E connected"});
  EXPECT_EQ(noted_, std::vector<std::string>{hint + "|" + MAC});
  EXPECT_TRUE(ctap_quiet_active());
  const Json requested = event("connect_requested");
  EXPECT_EQ(requested["data"]["outcome"], "accepted");
  EXPECT_EQ(requested["data"]["budget_ms"], 5000);
  const auto seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "connect_progress"), 4);
  EXPECT_EQ(event("connect_result")["data"]["ok"], true);
  EXPECT_FALSE(server.connect_progress());
  EXPECT_EQ(server.logon_screen_quiet_for(), 0.0);  // just active
}

TEST_F(CpConnectService, RequestsThatCannotBeAdmittedAreAnsweredAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->script = [&](const ConnectExecutor::Progress& progress, const ConnectExecutor::Cancelled&) {
    progress(CONNECT_CONNECTING, "step two");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
    return ConnectResult{true, ERR_SUCCESS, "Badge ready"};
  };
  auto& server = make(executor);
  const std::string hint = hint_for(MAC);
  const std::string other = hint_for(MAC2);
  auto a = session();
  auto b = session();

  server.request_connect(b, "", nullptr, false);
  auto f = peers_[1].recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json(), connect_result_payload("", false, ERR_MALFORMED, cp_l10n::t("no_badge_selected")));
  server.request_connect(b, "never-seen", nullptr, false);
  f = peers_[1].recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json()["error_code"], ERR_UNKNOWN_HINT);
  EXPECT_EQ(f->json()["message"], cp_l10n::t("badge_out_of_range"));

  server.request_connect(a, hint, nullptr, false);
  ASSERT_TRUE(eventually([&] {
    auto p = server.connect_progress();
    return p && p->first == CONNECT_CONNECTING;
  }));
  // The same hint from another session: its last step, no result.
  server.request_connect(b, hint, nullptr, false);
  f = peers_[1].recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json(), connect_progress_payload(hint, CONNECT_CONNECTING, "step two"));
  // Another hint: busy.
  server.request_connect(b, other, nullptr, false);
  f = peers_[1].recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json(), connect_result_payload(other, false, ERR_BRIDGE_BUSY, cp_l10n::t("bridge_busy")));
  // A disconnect is not held back by the connect.
  executor->on_disconnect = [](const std::string&) { return ConnectResult{true, ERR_SUCCESS, "Badge disconnected"}; };
  server.request_disconnect(b, other);
  const auto d = until(peers_[1], MSG_CONNECT_RESULT);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].json(), connect_progress_payload(other, CONNECT_QUEUED, cp_l10n::t("disconnecting")));
  EXPECT_EQ(d[1].json(), connect_result_payload(other, true, ERR_SUCCESS, "Badge disconnected"));

  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  const auto done = until(peers_[0], MSG_CONNECT_RESULT);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().json()["ok"], true);
  ASSERT_TRUE(eventually([&] { return !server.connect_progress(); }));
  // Right after, a new connect is admitted.
  server.request_connect(b, other, nullptr, false);
  EXPECT_TRUE(until(peers_[1], MSG_CONNECT_RESULT).back().json()["ok"]);
  std::vector<std::string> reasons;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e["kind"] == "connect_requested") reasons.push_back(e["data"]["reason"].is_null() ? "-" : e["data"]["reason"].get<std::string>());
    }
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"no_hint", "unknown_hint", "-", "already_connecting", "busy", "-"}));
}

TEST_F(CpConnectService, RecentlyDroppedHintsConnectWithinTheGraceAndAreStaleAfterIt) {
  make(std::make_shared<ScriptedExecutor>());
  const std::string hint = hint_for(MAC);
  auto a = session();
  clock_.advance(11s);  // the badge is no longer heard
  roster_->refresh(Json::array());
  ASSERT_TRUE(roster_->hints().empty());
  clock_.advance(10s);
  server_->request_connect(a, hint, nullptr, false);
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json()["ok"], true);
  ASSERT_TRUE(eventually([&] { return !server_->connect_progress(); }));
  clock_.advance(10s);
  server_->request_connect(a, hint, nullptr, false);
  auto f = peers_[0].recv();
  while (f && f->msg_type != MSG_CONNECT_RESULT) f = peers_[0].recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->json()["error_code"], ERR_HINT_EXPIRED);
  // A disconnect still takes it within the roster's lifetime.
  server_->request_disconnect(a, hint);
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json()["error_code"], ERR_INTERNAL);  // no disconnect
}

TEST_F(CpConnectService, WithoutAnExecutorConnectAndDisconnectAnswerBridgeAbsent) {
  make(nullptr);
  const std::string hint = hint_for(MAC);
  auto a = session();
  server_->request_connect(a, hint, nullptr, false);
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json(),
            connect_result_payload(hint, false, ERR_BRIDGE_ABSENT, "No Talvenor bridge on this computer"));
  EXPECT_EQ(tile_state(hint), cp_hint_roster::STATE_FAILED);
  ASSERT_TRUE(eventually([&] { return !server_->connect_progress() && server_->workers_alive() == 0; }));
  EXPECT_TRUE(nudges_.empty());
  server_->request_disconnect(a, hint);
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json()["error_code"], ERR_BRIDGE_ABSENT);
  ASSERT_TRUE(eventually([&] { return tile_state(hint) == std::string(cp_hint_roster::STATE_ADVERTISING); }));
  server_->request_disconnect(a, "gone");
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json(),
            connect_result_payload("gone", false, ERR_UNKNOWN_HINT, cp_l10n::t("badge_out_of_range")));
}

TEST_F(CpConnectService, AWorkerThatCannotStartStillGivesExactlyOneResult) {
  ThreadStarter refuse = [](const std::string& name, std::function<void()> body) -> core::NamedThread {
    if (name == "CpBridgeConnect" || name == "CpBridgeDisconnect" || name == "CpCardRefresh") {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return core::NamedThread(name, std::move(body));
  };
  make(std::make_shared<ScriptedExecutor>(), refuse);
  const std::string hint = hint_for(MAC);
  auto a = session();
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  server_->request_connect(a, hint, nullptr, false);
  EXPECT_EQ(peers_[0].recv()->json(), connect_result_payload(hint, false, ERR_INTERNAL, cp_l10n::t("internal_error")));
  EXPECT_FALSE(server_->connect_progress());  // the slot is free again
  server_->request_disconnect(a, hint);
  EXPECT_EQ(peers_[0].recv()->json(), connect_result_payload(hint, false, ERR_INTERNAL, cp_l10n::t("internal_error")));
  EXPECT_EQ(event("disconnect_result")["data"]["error_code"], ERR_INTERNAL);
  server_->request_card_refresh(a, Json{{"hint_id", hint}});
  EXPECT_EQ(peers_[0].recv()->json(), card_refresh_result_payload(hint, "bridge_failed", "internal error"));
  EXPECT_FALSE(peers_[0].recv(100));
  EXPECT_TRUE(cap.contains("cp_pipe: disconnect worker thread would not start for"));
}

TEST_F(CpConnectService, DisconnectsAndCardRefreshesRunOnFourWorkersWithSixteenWaiting) {
  const struct {
    const char* thread;
    std::uint16_t request;
    std::uint16_t answer;
  } cases[] = {{"CpBridgeDisconnect", MSG_DISCONNECT_BADGE, MSG_CONNECT_RESULT},
               {"CpCardRefresh", MSG_REFRESH_CARD, MSG_CARD_REFRESH_RESULT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<int> started{0};
    std::atomic<int> live{0};
    std::atomic<int> peak{0};
    ThreadStarter counting = [&](const std::string& name, std::function<void()> body) {
      if (name != c.thread) return core::NamedThread(name, std::move(body));
      started.fetch_add(1);
      return core::NamedThread(name, [&, body = std::move(body)] {
        const int now = live.fetch_add(1) + 1;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        body();
        live.fetch_sub(1);
      });
    };
    const auto hold = [&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return go; });
    };
    auto executor = std::make_shared<ScriptedExecutor>();
    executor->on_disconnect = [&](const std::string&) {
      hold();
      return ConnectResult{true, ERR_SUCCESS, "Badge disconnected"};
    };
    executor->on_bump = [&]() -> std::optional<std::int64_t> {
      hold();  // the healer's lock keeps the other refreshes waiting on their workers
      return 7;
    };
    peers_.clear();
    heard_ = Json::array();
    core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
    auto& server = make(executor, counting);
    // Whatever fails below, the held workers go and the server with them
    // before what they use.
    struct Release {
      std::function<void()> run;
      ~Release() { run(); }
    } release{[&] {
      {
        std::lock_guard lock(m);
        go = true;
      }
      cv.notify_all();
      server_.reset();
    }};
    const std::string hint = hint_for(MAC);
    auto a = session();
    for (int i = 0; i < 21; ++i) a->_dispatch(c.request, 0, Json{{"hint_id", hint}});
    // The one beyond four running and sixteen waiting is answered at once.
    const auto first = until(peers_[0], c.answer, 3000);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.back().msg_type, c.answer);
    EXPECT_EQ(first.back().json(),
              c.answer == MSG_CONNECT_RESULT
                  ? connect_result_payload(hint, false, ERR_INTERNAL, cp_l10n::t("internal_error"))
                  : card_refresh_result_payload(hint, "bridge_failed", "internal error"));
    EXPECT_TRUE(cap.contains("already waiting"));
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(c.answer == MSG_CONNECT_RESULT ? server.disconnect_queue_size() : server.card_refresh_queue_size(), 16u);
    // Each worker runs before any is let go, however late a loaded machine starts its thread:
    // else the first ones drain the queue and a late one finds nothing.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (live.load() < 4 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(live.load(), 4) << "four workers at once";
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_all();
    int answers = 0;
    while (answers < 20) {
      const auto frames = until(peers_[0], c.answer);
      if (frames.empty() || frames.back().msg_type != c.answer) break;
      ++answers;
    }
    EXPECT_EQ(answers, 20) << "every request waiting for a worker gets its answer";
    EXPECT_EQ(peak.load(), 4);
    EXPECT_EQ(started.load(), 4) << "the running workers take the waiting requests";
  }
}

TEST_F(CpConnectService, ACardRefreshLogsTheProvidersDiagnosticsCutShort) {
  make(std::make_shared<ScriptedExecutor>());
  auto a = session();
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  server_->request_card_refresh(a, Json{{"hint_id", "h1"}, {"cert_err", std::string(60000, 'e')}});
  ASSERT_FALSE(until(peers_[0], MSG_CARD_REFRESH_RESULT).empty());
  ASSERT_TRUE(eventually([&] { return cap.contains("REFRESH_CARD for h1"); }));
  for (const auto& m : cap.messages()) {
    if (m.find("REFRESH_CARD for") == std::string::npos) continue;
    EXPECT_LT(m.size(), 2 * CARD_REFRESH_LOG_TEXT_MAX) << "the diagnostics are cut";
    EXPECT_NE(m.find("({\"cert_err\":\"eee"), std::string::npos) << m.substr(0, 200);
  }
}

TEST_F(CpConnectService, CancelReachesOnlyTheConnectItNames) {
  std::atomic<bool> polling{false};
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->script = [&](const ConnectExecutor::Progress&, const ConnectExecutor::Cancelled& cancelled) {
    polling = true;
    while (!cancelled()) std::this_thread::sleep_for(1ms);
    return ConnectResult{false, ERR_CANCELLED, "Cancelled"};
  };
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  make(executor);
  const std::string hint = hint_for(MAC);
  auto a = session();
  server_->cancel_connect("");  // none in flight: the flag is set, the next admission clears it
  EXPECT_TRUE(server_->cancel_requested());
  EXPECT_TRUE(event("connect_cancelled").is_null());
  server_->request_connect(a, hint, nullptr, false);
  ASSERT_TRUE(eventually([&] { return polling.load(); }));
  cap.clear();
  server_->cancel_connect("another-hint");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cap.contains("cancelled by client"));
  EXPECT_FALSE(server_->cancel_requested());
  server_->cancel_connect("");
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json()["error_code"], ERR_CANCELLED);
  EXPECT_EQ(event("connect_cancelled")["hint_id"], hint);
  EXPECT_EQ(tile_state(hint), cp_hint_roster::STATE_FAILED);
}

TEST_F(CpConnectService, TheDemonstrationExecutorHasNoDisconnectAndNoCardBump) {
  make(std::make_shared<cp_pipe_demo::DemoExecutor>("ok", [](double) {}));
  const std::string hint = hint_for(MAC);
  auto a = session();
  server_->request_disconnect(a, hint);
  EXPECT_EQ(until(peers_[0], MSG_CONNECT_RESULT).back().json(),
            connect_result_payload(hint, false, ERR_INTERNAL, cp_l10n::t("internal_error")));
  for (int i = 0; i < 2; ++i) {
    server_->request_card_refresh(a, Json{{"hint_id", hint}});
    auto f = until(peers_[0], MSG_CARD_REFRESH_RESULT);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back().json(), card_refresh_result_payload(hint, "bridge_unsupported", "no bridge executor"));
  }
  EXPECT_FALSE(server_->card_healer());
}

// The real executor, whose offer of the card identity bump waits a moment for
// a second caller: two first refreshes that both decide to make a healer meet
// here and would make two.
struct MeetingExecutor : ConnectExecutor {
  explicit MeetingExecutor(std::shared_ptr<ConnectExecutor> real) : real(std::move(real)) {}
  bool available() override { return real->available(); }
  ConnectResult connect(const std::string& mac, std::optional<double> budget, const Progress& progress,
                        const Cancelled& cancelled, bool force_relink) override {
    return real->connect(mac, budget, progress, cancelled, force_relink);
  }
  bool offers_bump_card_identity() const override {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 300ms, [&] { return arrived >= 2; });
    return real->offers_bump_card_identity();
  }
  std::optional<std::int64_t> bump_card_identity() override { return real->bump_card_identity(); }
  std::shared_ptr<ConnectExecutor> real;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int arrived = 0;
};

TEST_F(CpConnectService, CardRefreshHealsOnceAMinuteWithOneHealerForAllSessions) {
  auto transport = std::make_shared<FakeBridgeTransport>();
  auto executor = std::make_shared<MeetingExecutor>(std::make_shared<BridgeConnectExecutor>(transport));
  make(executor);
  cp_badge_names::BadgeNameCache::Options no;
  no.path = (dir_.path() / "names.json").string();
  auto names = std::make_shared<cp_badge_names::BadgeNameCache>(no);
  names->record_piv_container(MAC, "ctr-1", false);
  server_->set_names(names);
  auto a = session();
  auto b = session();
  // Two first refreshes at once: one healer, so one heal and one rate-limit.
  server_->request_card_refresh(a, Json{{"hint_id", "h1"}, {"scan_err", 5}, {"extra", 1}});
  server_->request_card_refresh(b, Json{{"hint_id", nullptr}});
  const auto fa = until(peers_[0], MSG_CARD_REFRESH_RESULT);
  const auto fb = until(peers_[1], MSG_CARD_REFRESH_RESULT);
  ASSERT_FALSE(fa.empty());
  ASSERT_FALSE(fb.empty());
  std::multiset<std::string> outcomes{fa.back().json()["outcome"].get<std::string>(),
                                      fb.back().json()["outcome"].get<std::string>()};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"healed", "rate_limited"}));
  EXPECT_EQ(fb.back().json()["hint_id"], "");
  EXPECT_EQ(transport->epoch, 1);
  EXPECT_EQ(names->piv_container(MAC), "");  // the card's identity changed
  ASSERT_TRUE(eventually([&] { return server_->workers_alive() == 0; }));
  std::vector<Json> refreshes;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : events_) {
      if (e["kind"] == "card_refresh") refreshes.push_back(e);
    }
  }
  ASSERT_EQ(refreshes.size(), 2u);
  for (const auto& e : refreshes) {
    if (e.contains("hint_id")) {
      EXPECT_EQ(e["data"]["symptom"], (Json{{"scan_err", 5}}));
    }
  }

  // A badge on USB is not healed through the bridge.
  const std::string hint = hint_for(MAC);
  auto usb = std::make_shared<cp_usb_badges::UsbBadgeWatcher>(
      [] { return std::optional<std::set<std::string>>(std::set<std::string>{}); },
      [] {
        cp_usb_badges::DeviceMap m;
        m["C20A1B3C4D5E"].mgmt_usage = cp_usb_badges::USAGE_BADGE;
        return std::optional<cp_usb_badges::DeviceMap>(m);
      },
      [] { return std::optional<cp_usb_badges::ReaderMap>(cp_usb_badges::ReaderMap{}); });
  server_->set_usb_badge_watcher(usb);
  server_->request_card_refresh(a, Json{{"hint_id", hint}});
  EXPECT_EQ(until(peers_[0], MSG_CARD_REFRESH_RESULT).back().json(),
            card_refresh_result_payload(hint, "bridge_unsupported", "badge is on USB"));
}

TEST_F(CpConnectService, ConnectThroughTheRealExecutorAndABridgeThatTakesTheBadge) {
  auto transport = std::make_shared<FakeBridgeTransport>();
  transport->put("primary", MAC2);
  transport->attach_after_reads = 2;
  auto executor = std::make_shared<BridgeConnectExecutor>(transport);
  make(executor);
  const std::string hint = hint_for(MAC);
  auto a = session();
  server_->request_connect(a, hint, 3000, false);
  const auto frames = until(peers_[0], MSG_CONNECT_RESULT);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].json()["state"], CONNECT_CONNECTING);
  EXPECT_EQ(frames[2].json()["state"], CONNECT_CONNECTED);
  EXPECT_EQ(frames[3].json(), connect_result_payload(hint, true, ERR_SUCCESS, "Badge connected"));
  EXPECT_EQ(transport->count("free_primary_slot"), 1);
  EXPECT_EQ(transport->lease_depth, 0);
}

TEST_F(CpConnectService, BadgeIdentityReports) {
  make(std::make_shared<ScriptedExecutor>());
  const std::string hint = hint_for(MAC);
  auto a = session();
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  const Json none = nullptr;
  // Refusals, in the order of the checks.
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"kind", "   "}, {"hint_id", hint}}), none);
  EXPECT_TRUE(cap.contains("BADGE_IDENTITY () for " + hint.substr(0, 10) + " not recorded: unknown kind"));
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"kind", "passkeyish"}, {"hint_id", hint}}), none);
  EXPECT_TRUE(cap.contains("BADGE_IDENTITY (passkeyi) for"));
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"kind", " FIDO "}, {"upn", "a@b"}, {"hint_id", hint}}), none);
  EXPECT_TRUE(cap.contains("not recorded: no account SID"));
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", "zz"}, {"cn", "Ann"}}), none);
  EXPECT_TRUE(cap.contains("not recorded: unknown hint"));
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", hint}, {"cn", "Ann"}}), none);
  EXPECT_TRUE(cap.contains("not recorded: no name cache"));

  cp_badge_names::BadgeNameCache::Options no;
  no.path = (dir_.path() / "names.json").string();
  auto names = std::make_shared<cp_badge_names::BadgeNameCache>(no);
  server_->set_names(names);
  Json served = Json{{MAC2, "primary"}};
  server_->set_connected_fresh([&] { return served; });
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", hint}, {"cn", "Ann"}}), none);
  EXPECT_TRUE(cap.contains(std::string("not recorded: the served slot holds ") + MAC2 + ", not " + MAC));
  server_->set_connected_fresh([]() -> Json { throw std::runtime_error("bridge gone"); });  // counts as unknown
  names->record_piv_container(MAC2, "ctr-9", false);
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", hint}, {"container", " ctr-9 "}}), none);
  EXPECT_TRUE(cap.contains(std::string("not recorded: container ctr-9 is on file for ") + MAC2));

  // PIV with a common name and no UPN: the container, no credential.
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", hint}, {"cn", "Ann"}, {"container", "ctr-1"}}), MAC);
  EXPECT_EQ(names->piv_container(MAC), "ctr-1");
  EXPECT_FALSE(names->credential(MAC));
  EXPECT_TRUE(cap.contains(std::string("BADGE_IDENTITY ") + MAC +
                           " signed in with a PIV certificate (name not kept: credprov_name_from_credential is off or "
                           "the credential names no UPN)"));
  // Again with the container on file for this badge only: accepted.
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", hint}, {"upn", "ann@corp"}, {"container", "ctr-1"}}),
            MAC);
  EXPECT_EQ((*names->credential(MAC))["display"], "ann@corp");

  // FIDO: the UPN comes from the SID, four tries with three pauses.
  server_->set_connected_fresh(nullptr);
  const auto slept_before = sleeper_.sleeps().size();
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"kind", "fido"}, {"hint_id", hint}, {"sid", " S-1-5-21-9 "}}), none);
  EXPECT_EQ(upn_lookups_.load(), 4);
  EXPECT_EQ(sleeper_.sleeps().size() - slept_before, 3u);
  EXPECT_TRUE(cap.contains("not recorded: no UPN for S-1-5-21-9 on this machine"));
  names->record_credential_identity(MAC, "fido", "Bob@Corp", "Bobby", false);
  upns_["S-1-5-21-7"] = "bob@corp";
  EXPECT_EQ(server_->note_badge_identity(
                a, Json{{"kind", "FIDO"}, {"hint_id", hint}, {"sid", "S-1-5-21-7"}, {"container", "x"}, {"upn", "no"}}),
            MAC);
  EXPECT_EQ((*names->credential(MAC))["display"], "Bobby");  // kept from the earlier record
  EXPECT_EQ((*names->credential(MAC))["subtitle"], "bob@corp");
  EXPECT_EQ(names->piv_container(MAC), "ctr-1");  // a passkey records no container

  // Names from credentials switched off: the container is still kept.
  server_->reconfigure(Json{{"name_from_credential", false}});
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"hint_id", hint}, {"upn", "carl@corp"}, {"container", "ctr-2"}}),
            MAC);
  EXPECT_EQ((*names->credential(MAC))["subtitle"], "bob@corp");
  EXPECT_EQ(names->piv_container(MAC), "ctr-2");
}

TEST_F(CpConnectService, EveryKindOfRequestMemberGetsItsOneAnswer) {
  make(std::make_shared<ScriptedExecutor>());
  const std::string hint = hint_for(MAC);
  auto a = session();
  const std::vector<Json> kinds = {nullptr, true, false, 0, 7, -1.5, "", "  ", std::string(1000, 'h'),
                                   Json::array({hint}), Json{{"hint_id", hint}}};
  for (const Json& value : kinds) {
    for (const std::uint16_t type : {MSG_CONNECT_BADGE, MSG_DISCONNECT_BADGE, MSG_REFRESH_CARD}) {
      a->_dispatch(type, 5, Json{{"hint_id", value}, {"timeout_ms", value}, {"force_relink", value}});
      const auto frames = until(peers_[0], type == MSG_REFRESH_CARD ? MSG_CARD_REFRESH_RESULT : MSG_CONNECT_RESULT);
      ASSERT_FALSE(frames.empty()) << value.dump();
      int results = 0;
      for (const auto& f : frames) results += f.msg_type == MSG_CONNECT_RESULT || f.msg_type == MSG_CARD_REFRESH_RESULT;
      EXPECT_EQ(results, 1) << value.dump();
      const Json last = frames.back().json();
      EXPECT_TRUE(last["hint_id"].is_string());
      if (type == MSG_CONNECT_BADGE) {
        // Empty values are malformed; anything else names no hint.
        EXPECT_EQ(last["error_code"], core::json::truthy(value) ? ERR_UNKNOWN_HINT : ERR_MALFORMED) << value.dump();
      }
      ASSERT_TRUE(eventually([&] { return server_->workers_alive() == 0; }));
    }
    a->_dispatch(MSG_BADGE_IDENTITY, 5, Json{{"hint_id", value}, {"kind", value}, {"sid", value}, {"cn", value}});
    a->_dispatch(MSG_CANCEL_CONNECT, 5, Json{{"hint_id", value}});
  }
  // A hint id as long as a frame allows: the answer would not fit, so none goes out.
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  a->_dispatch(MSG_CONNECT_BADGE, 5, Json{{"hint_id", std::string(65500, 'x')}});
  EXPECT_FALSE(peers_[0].recv(200));
  EXPECT_TRUE(cap.contains("exceeds cap"));
  // The padded or long kind of an identity report is refused by its words.
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"kind", " piv "}, {"hint_id", hint}}), nullptr);  // no cache
  EXPECT_TRUE(cap.contains("BADGE_IDENTITY (piv) for"));
  EXPECT_EQ(server_->note_badge_identity(a, Json{{"kind", std::string(70000, 'k')}, {"hint_id", hint}}), nullptr);
  EXPECT_TRUE(cap.contains("BADGE_IDENTITY (kkkkkkkk) for"));
}

}  // namespace
}  // namespace talvenor::logon
