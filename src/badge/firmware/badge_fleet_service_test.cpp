#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "cloud/mqtt/lost_delivery_watch.h"
#include "core/outlived_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging_fake.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::badge {
namespace {

using namespace std::chrono_literals;
using Json = FleetJson;

std::string dump(const Json& j) { return core::pytext::dumps_compact(j); }

// Polls `pred` in real time; the services here never wait on real seconds.
template <class F>
bool eventually(F pred, std::chrono::milliseconds bound = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Moves the fake clock on whenever a thread waits on it.
class Ticker {
 public:
  Ticker(core::FakeClock& clock, core::Clock::Duration step) : clock_(clock) {
    thread_ = std::thread([this, step] {
      while (!stop_) {
        if (clock_.waiter_count() > 0) clock_.advance(step);
        std::this_thread::sleep_for(200us);
      }
    });
  }
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  core::FakeClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Json push_payload(const std::string& cid = "cmd-0001-abcd") {
  return Json{{"command_id", cid}, {"mac", "AA:BB:CC:DD:EE:01"}, {"fw_url", "https://fw.invalid/b.zip"}};
}

struct Fleet : ::testing::Test {
  void SetUp() override { fake.peer->on_push = applies_every_push(); }
  std::shared_ptr<FleetUpdaterService> make(bool with_transport = true) {
    auto svc = FleetUpdaterService::create(fake.host());
    if (with_transport) svc->_ensure_transport();
    return svc;
  }
  void wait_idle(FleetUpdaterService& svc) {
    ASSERT_TRUE(eventually([&] { return !svc.busy() && svc.status() == "idle"; }));
  }
  FakeFleetHost fake;
};

// ---------------------------------------------------------------- intake

TEST_F(Fleet, RefusalsComeInOrderPresenceGuardGate) {
  auto svc = make();
  Json r = svc->handle_advertised_push(Json::object());
  EXPECT_EQ(r["mac"], nullptr);
  EXPECT_EQ(r["reason"], "missing mac or fw_url");
  EXPECT_EQ(r["command_id"].get<std::string>().size(), 36u);
  r = svc->handle_advertised_push(Json{{"command_id", "c1"}, {"mac", "AA"}, {"fw_url", ""}});
  EXPECT_EQ(dump(r), R"({"command_id":"c1","mac":"AA","accepted":false,"reason":"missing mac or fw_url"})");
  EXPECT_EQ(dump(fake.events_of("advertised_push_rejected").back()),
            R"({"command_id":"c1","mac":"AA","reason":"missing mac or fw_url"})");
  fake.locked = 0;
  EXPECT_EQ(svc->handle_advertised_push(push_payload())["reason"], "user present (workstation unlocked)");
  fake.locked = 1;
  fake.transport->close_gate();
  EXPECT_EQ(svc->handle_advertised_push(push_payload("first"))["accepted"], true);
  EXPECT_TRUE(svc->snapshot_status()["busy"].get<bool>());
  EXPECT_EQ(svc->handle_advertised_push(push_payload("second"))["reason"], "another push in progress");
  fake.transport->open_gate();
  wait_idle(*svc);
  EXPECT_EQ(svc->handle_advertised_push(push_payload("third"))["accepted"], true);
  wait_idle(*svc);
  EXPECT_EQ(svc->last_result()["command_id"], "third");
}

TEST_F(Fleet, AcceptedPushRunsTheWholeRoadAndReportsIt) {
  auto svc = make();
  std::string worker_name;
  fake.peer->on_push = [&](FakeFwPushPeer& peer, const Json& cmd) {
    worker_name = core::current_thread_name();
    applies_every_push()(peer, cmd);
  };
  const Json r = svc->handle_advertised_push(push_payload("cmd-0001-abcd"));
  EXPECT_EQ(dump(r), R"({"command_id":"cmd-0001-abcd","mac":"AA:BB:CC:DD:EE:01","accepted":true})");
  wait_idle(*svc);
  EXPECT_EQ(worker_name, "adv-push-cmd-0001");
  EXPECT_EQ(fake.transport->calls(),
            (std::vector<std::string>{"acquire", "connect AA:BB:CC:DD:EE:01 40.0", "find", "release"}));
  EXPECT_EQ(fake.transport->last_hws.size(), static_cast<std::size_t>(ANY_HW_END));
  EXPECT_EQ(fake.transport->last_expect, "AA:BB:CC:DD:EE:01");
  const auto pushes = fake.peer->pushes();
  ASSERT_EQ(pushes.size(), 1u);
  Json cmd = pushes[0];
  EXPECT_EQ(cmd["command_id"].get<std::string>().size(), 36u);
  cmd.erase("command_id");
  EXPECT_EQ(dump(cmd), R"({"qdm_command_id":"cmd-0001-abcd","badge_serial":"AABBCCDDEE01",)"
                       R"("fw_url":"https://fw.invalid/b.zip","push_init_type":"force_now",)"
                       R"("apply_init_type":"force_now","bridge_lease_held":true})");
  const auto events = fake.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "advertised_push_started");
  EXPECT_EQ(dump(events[0].second), R"({"command_id":"cmd-0001-abcd","mac":"AA:BB:CC:DD:EE:01"})");
  EXPECT_EQ(dump(events[1].second), R"({"command_id":"cmd-0001-abcd","mac":"AA:BB:CC:DD:EE:01","success":true,)"
                                    R"("error":null,"serial":"AABBCCDDEE01","from_version":"2.0.200"})");
  EXPECT_EQ(dump(svc->snapshot_status()),
            R"({"status":"idle","accept_pushes":true,"reporting_enabled":false,"busy":false,)"
            R"("last_result":{"command_id":"cmd-0001-abcd","mac":"AA:BB:CC:DD:EE:01","success":true,)"
            R"("detail":"applied"}})");
  EXPECT_EQ(fake.peer->listener_count(), 0u);
}

TEST_F(Fleet, WorkerNamesUseTheFirstEightCharactersOfTheCommand) {
  auto svc = make();
  std::vector<std::string> names;
  fake.peer->on_push = [&](FakeFwPushPeer& peer, const Json& cmd) {
    names.push_back(core::current_thread_name());
    applies_every_push()(peer, cmd);
  };
  svc->handle_advertised_push(push_payload("abcde"));
  wait_idle(*svc);
  Json p = push_payload();
  p.erase("command_id");
  const std::string made = svc->handle_advertised_push(p)["command_id"];
  wait_idle(*svc);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "adv-push-abcde");
  EXPECT_EQ(names[1], "adv-push-" + made.substr(0, 8));
  // The worker names the console's command id, not the one made up here.
  EXPECT_EQ(fake.peer->pushes()[1]["qdm_command_id"], nullptr);
}

TEST_F(Fleet, ACommandIdThatIsNoTextFailsTheCallAndFreesTheGate) {
  auto svc = make();
  Json p = push_payload();
  p["command_id"] = 12345;
  EXPECT_THROW(svc->handle_advertised_push(p), std::invalid_argument);
  EXPECT_FALSE(svc->busy());
  EXPECT_EQ(svc->status(), "idle");
  EXPECT_EQ(svc->worker_count(), 0u);
  EXPECT_THROW(svc->handle_advertised_push(Json::array()), std::invalid_argument);
}

TEST_F(Fleet, StopBeforeRunLogsStartAndStopWithoutACycle) {
  auto svc = make(false);
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  svc->stop();
  svc->run();
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"FleetUpdaterService started (command-driven; reporting off by default)",
                                                      "FleetUpdaterService stopped"}));
  EXPECT_EQ(fake.transports_made, 0);
}

TEST_F(Fleet, LoopReportsAtMostOncePerIntervalAndWiresTheRescueOnce) {
  fake.transport->heard = {HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.9}};
  auto svc = make(false);
  svc->set_config(Json{{"reporting_enabled", true}});
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::INFO);
  std::thread loop([&] { svc->run(); });
  const auto t0 = fake.clock.monotonic();
  {
    Ticker ticker(fake.clock, 500ms);
    ASSERT_TRUE(eventually([&] { return fake.clock.monotonic() - t0 >= 300s; }, 20000ms));
    svc->stop();
    loop.join();
  }
  const auto reports = fake.events_of("advertised_badges");
  EXPECT_EQ(reports.size(), 3u);  // at 0, about 120 and about 240 s
  EXPECT_EQ(dump(reports.at(0)), R"({"machine_id":"PC-1","advertised_badges":[{"mac":"AA:BB:CC:DD:EE:01",)"
                                 R"("hw_version":403,"fw_version":"2.0.1","rssi":-60,"last_seen":1700000000,"name":"B1"}]})");
  EXPECT_EQ(fake.peer->rescue_sets(), 1);
  int wired = 0;
  for (const auto& m : cap.messages()) wired += m == "bridge force-connect rescue wired into badge_fw_push_service";
  EXPECT_EQ(wired, 1);
}

TEST(FleetLoop, StopRacingTheLoopStartAlwaysEndsIt) {
  for (int round = 0; round < 50; ++round) {
    FakeFleetHost fake;
    auto svc = FleetUpdaterService::create(fake.host());
    std::atomic<bool> go{false};
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      while (!go) {
      }
      svc->run();
      ended = true;
    });
    std::thread stopper([&] {
      while (!go) {
      }
      svc->stop();
    });
    go = true;
    stopper.join();
    // The loop's 5 s wait is on the fake clock: only the stop can end it.
    ASSERT_TRUE(eventually([&] { return ended.load(); })) << round;
    loop.join();
  }
}

TEST_F(Fleet, LoopErrorsAreLoggedAndTheLoopGoesOn) {
  FleetHost h = fake.host();
  h.make_transport = [](const std::shared_ptr<bridge::BridgeService>&) -> std::shared_ptr<FleetTransport> {
    throw std::runtime_error("no transport today");
  };
  auto svc = FleetUpdaterService::create(h);
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::ERROR);
  std::thread loop([&] { svc->run(); });
  {
    Ticker ticker(fake.clock, 1s);
    ASSERT_TRUE(eventually([&] { return cap.records().size() >= 3; }));
    svc->stop();
    loop.join();
  }
  for (const auto& r : cap.records()) EXPECT_EQ(r.message, "FleetUpdaterService loop error");
  EXPECT_TRUE(fake.events().empty());
}

TEST_F(Fleet, AFailingPublicationIsSwallowedWithADebugLine) {
  auto svc = make();
  fake.publish_fails = true;
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  EXPECT_EQ(svc->handle_advertised_push(Json::object())["accepted"], false);
  EXPECT_TRUE(cap.contains("fleet emit advertised_push_rejected failed"));
}

// A push's own event that no connected session took is handed to the keeper
// whole and logged as kept; without a keeper (or when keeping fails) it is
// logged as dropped. A report of heard badges is news only while fresh: never kept.
TEST(FleetEvents, APushEventNoSessionTookIsKeptAndAReportIsNot) {
  struct Case {
    const char* name;
    bool taken, throws, with_keeper, keeper_throws;
    std::size_t live, kept;
    const char* line;  // nullptr: neither kept nor dropped is logged
  };
  const Case cases[] = {
      {"taken", true, false, true, false, 1, 0, nullptr},
      {"not taken", false, false, true, false, 0, 1,
       "fleet: advertised_push_rejected kept for the next upload (no connected MQTT session took it)"},
      {"publication raised", false, true, true, false, 0, 1,
       "fleet: advertised_push_rejected kept for the next upload (no connected MQTT session took it)"},
      {"no keeper", false, false, false, false, 0, 0,
       "fleet: dropping advertised_push_rejected (no connected MQTT session took it)"},
      {"keeper raised", false, false, true, true, 0, 0,
       "fleet: dropping advertised_push_rejected (no connected MQTT session took it)"},
  };
  for (const auto& c : cases) {
    FakeFleetHost fake;
    fake.clock.set_time(1760000000.7);
    fake.publish_taken = c.taken;
    fake.publish_fails = c.throws;
    FleetHost h = fake.host();
    if (!c.with_keeper) h.keep_undelivered = {};
    if (c.keeper_throws) h.keep_undelivered = [](const Json&) { throw std::runtime_error("database gone"); };
    auto svc = FleetUpdaterService::create(std::move(h));
    svc->_ensure_transport();
    core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
    svc->handle_advertised_push(Json{{"command_id", "c-1"}, {"mac", "AA:BB:CC:DD:EE:01"}});
    fake.transport->heard = {HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.0}};
    svc->_report_advertised();
    EXPECT_EQ(fake.events_of("advertised_push_rejected").size(), c.live) << c.name;
    const auto kept = fake.kept();
    ASSERT_EQ(kept.size(), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(dump(kept[0]), R"({"event_type":"advertised_push_rejected","event":{"command_id":"c-1",)"
                               R"("mac":"AA:BB:CC:DD:EE:01","reason":"missing mac or fw_url"},"timestamp":1760000000})")
          << c.name;
    }
    const bool kept_line =
        cap.contains("fleet: advertised_push_rejected kept for the next upload (no connected MQTT session took it)");
    const bool dropped_line =
        cap.contains("fleet: dropping advertised_push_rejected (no connected MQTT session took it)");
    EXPECT_EQ(kept_line || dropped_line, c.line != nullptr) << c.name;
    if (c.line) {
      EXPECT_TRUE(cap.contains(c.line)) << c.name;
    }
    if (c.keeper_throws) {
      EXPECT_TRUE(cap.contains("fleet keep advertised_push_rejected failed")) << c.name;
    }
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find("advertised_badges kept"), std::string::npos) << c.name;
  }
}

// A push's own event that a session took comes back through the connection's
// watch when the link ends before the broker's acknowledgement: kept then,
// once, on the thread that ended it, and never when the acknowledgement
// came. A report of heard badges is not watched.
TEST(FleetEvents, APushEventWhoseConnectionEndedUnacknowledgedIsKeptOnce) {
  FakeFleetHost fake;
  fake.clock.set_time(1760000000.7);
  FleetHost h = fake.host();
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void()>>> watched;
  h.publish_event = [&](const std::string& type, const Json&) {
    std::lock_guard lock(mu);
    watched.emplace_back(type, cloud::mqtt::LostDeliveryWatch::take());
    return true;  // taken by a connected session
  };
  auto svc = FleetUpdaterService::create(std::move(h));
  svc->_ensure_transport();
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  svc->handle_advertised_push(Json{{"command_id", "c-lost"}, {"mac", "AA:BB:CC:DD:EE:01"}});
  svc->handle_advertised_push(Json{{"command_id", "c-acked"}, {"mac", "AA:BB:CC:DD:EE:01"}});
  fake.transport->heard = {HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.0}};
  svc->_report_advertised();
  ASSERT_EQ(watched.size(), 3u);
  EXPECT_EQ(watched[0].first, "advertised_push_rejected");
  EXPECT_EQ(watched[1].first, "advertised_push_rejected");
  EXPECT_EQ(watched[2].first, "advertised_badges");
  ASSERT_TRUE(watched[0].second && watched[1].second);
  EXPECT_FALSE(watched[2].second);
  EXPECT_TRUE(fake.kept().empty());

  fake.clock.set_time(1760000100.0);  // the link is found dead later
  std::thread network(watched[0].second);
  network.join();
  svc.reset();  // the connection can outlive the service
  const auto kept = fake.kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(dump(kept[0]), R"({"event_type":"advertised_push_rejected","event":{"command_id":"c-lost",)"
                           R"("mac":"AA:BB:CC:DD:EE:01","reason":"missing mac or fw_url"},"timestamp":1760000000})");
  EXPECT_TRUE(cap.contains("fleet: advertised_push_rejected kept for the next upload (its MQTT connection ended "
                           "before the broker acknowledged it)"));
}

// ---------------------------------------------------------------- configuration

TEST(SweepConfigFromDict, ConvertsLikePython) {
  struct Case {
    const char* in;
    const char* want;  // to_dict, or nullptr: fails
  };
  const char* defaults =
      R"({"accept_pushes":true,"reporting_enabled":false,"report_interval_sec":120.0,"require_locked":true,)"
      R"("quiescent_sec":300.0,"min_rssi":-74,"connect_timeout":40.0})";
  const Case cases[] = {
      {"null", defaults},
      {"{}", defaults},
      {"[]", defaults},
      {"0", defaults},
      {"\"\"", defaults},
      {"[1]", nullptr},
      {"\"x\"", nullptr},
      {"5", nullptr},
      {R"({"enabled":false})",
       R"({"accept_pushes":false,"reporting_enabled":false,"report_interval_sec":120.0,"require_locked":true,)"
       R"("quiescent_sec":300.0,"min_rssi":-74,"connect_timeout":40.0})"},
      {R"({"accept_pushes":true,"enabled":false})", defaults},
      {R"({"accept_pushes":null,"enabled":true,"reporting_enabled":"false","require_locked":[],"extra":1})",
       R"({"accept_pushes":false,"reporting_enabled":true,"report_interval_sec":120.0,"require_locked":false,)"
       R"("quiescent_sec":300.0,"min_rssi":-74,"connect_timeout":40.0})"},
      {R"({"min_rssi":-80.9,"quiescent_sec":" 45 ","report_interval_sec":true,"connect_timeout":-3})",
       R"({"accept_pushes":true,"reporting_enabled":false,"report_interval_sec":1.0,"require_locked":true,)"
       R"("quiescent_sec":45.0,"min_rssi":-80,"connect_timeout":-3.0})"},
      {R"({"min_rssi":" -80 "})",
       R"({"accept_pushes":true,"reporting_enabled":false,"report_interval_sec":120.0,"require_locked":true,)"
       R"("quiescent_sec":300.0,"min_rssi":-80,"connect_timeout":40.0})"},
      {R"({"min_rssi":"-80.5"})", nullptr},
      {R"({"min_rssi":null})", nullptr},
      {R"({"min_rssi":1e300})", nullptr},
      {R"({"min_rssi":18446744073709551615})", nullptr},
      {R"({"quiescent_sec":null})", nullptr},
      {R"({"quiescent_sec":{}})", nullptr},
      {R"({"quiescent_sec":[1]})", nullptr},
      {R"({"quiescent_sec":"nan"})", nullptr},
      {R"({"connect_timeout":"ten"})", nullptr},
  };
  for (const Case& c : cases) {
    const Json in = Json::parse(c.in);
    if (c.want) {
      EXPECT_EQ(dump(SweepConfig::from_dict(in).to_dict()), c.want) << c.in;
    } else {
      EXPECT_THROW(SweepConfig::from_dict(in), FleetValueError) << c.in;
    }
  }
  Json nan_obj = Json::object();
  nan_obj["connect_timeout"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(SweepConfig::from_dict(nan_obj), FleetValueError);
  nan_obj["connect_timeout"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(SweepConfig::from_dict(nan_obj), FleetValueError);
}

class MemoryStore final : public FleetConfigStore {
 public:
  std::optional<Json> load() override {
    if (fail_load) throw std::runtime_error("db locked");
    if (!row || !row->is_object()) return std::nullopt;
    return row;
  }
  void save(const Json& value) override {
    if (fail_save) throw std::runtime_error("disk full");
    row = value;
    ++saves;
  }
  std::optional<Json> row;
  bool fail_load = false;
  bool fail_save = false;
  int saves = 0;
};

TEST_F(Fleet, SetConfigReplacesWholeSavesAndLogs) {
  auto svc = make();
  auto store = std::make_shared<MemoryStore>();
  svc->attach_config_store(store);
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::INFO);
  Json snap = svc->set_config(Json{{"accept_pushes", false}, {"x", 1}});
  EXPECT_EQ(snap["accept_pushes"], false);
  EXPECT_EQ(dump(*store->row),
            R"({"accept_pushes":false,"reporting_enabled":false,"report_interval_sec":120.0,"require_locked":true,)"
            R"("quiescent_sec":300.0,"min_rssi":-74,"connect_timeout":40.0})");
  EXPECT_TRUE(cap.contains(
      "fleet config: accept=False reporting=False require_locked=True quiescent=300.0s min_rssi=-74"));
  snap = svc->set_config(Json{{"reporting_enabled", true}});
  EXPECT_EQ(snap["accept_pushes"], true);  // replaced, not merged
  EXPECT_EQ(snap["reporting_enabled"], true);
  // A payload that fails changes nothing, in memory or stored.
  const Json before = *store->row;
  EXPECT_THROW(svc->set_config(Json{{"min_rssi", "-80.5"}}), FleetValueError);
  EXPECT_THROW(svc->set_config(Json("text")), FleetValueError);
  EXPECT_EQ(*store->row, before);
  EXPECT_TRUE(svc->config()->reporting_enabled);
  // A save that fails keeps the new record in force.
  store->fail_save = true;
  core::logging::ScopedCapture dbg(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  svc->set_config(Json{{"quiescent_sec", "45"}});
  EXPECT_EQ(svc->config()->quiescent_sec, 45.0);
  EXPECT_TRUE(dbg.contains("fleet: config not saved"));
  EXPECT_EQ(*store->row, before);
}

TEST_F(Fleet, AttachRestoresReadableObjectsOnly) {
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  {
    auto svc = make(false);
    auto store = std::make_shared<MemoryStore>();
    store->row = Json{{"enabled", false}};
    svc->attach_config_store(store);
    EXPECT_FALSE(svc->config()->accept_pushes);
    EXPECT_EQ(svc->config()->connect_timeout, 40.0);
    EXPECT_TRUE(cap.contains("fleet config restored: accept=False reporting=False"));
  }
  for (const Json& row : {Json::array({1}), Json("text")}) {
    cap.clear();
    auto svc = make(false);
    auto store = std::make_shared<MemoryStore>();
    store->row = row;
    svc->attach_config_store(store);
    EXPECT_EQ(*svc->config(), SweepConfig{});
    EXPECT_TRUE(cap.messages().empty());
  }
  {
    auto svc = make(false);
    auto store = std::make_shared<MemoryStore>();
    store->fail_load = true;
    svc->attach_config_store(store);
    EXPECT_TRUE(cap.contains("fleet: saved config not readable"));
    store->fail_load = false;
    svc->set_config(Json::object());
    EXPECT_EQ(store->saves, 1);  // still attached
  }
  {
    auto svc = make(false);
    auto store = std::make_shared<MemoryStore>();
    store->row = Json{{"quiescent_sec", nullptr}};
    EXPECT_THROW(svc->attach_config_store(store), FleetValueError);
    EXPECT_EQ(*svc->config(), SweepConfig{});
    svc->set_config(Json::object());
    EXPECT_EQ(store->saves, 1);
  }
}

// ---------------------------------------------------------------- guards

TEST_F(Fleet, GuardRefusesWithTheFirstFailingTest) {
  auto svc = make();
  fake.fido = std::make_shared<FakeFidoActivity>();
  struct Case {
    const char* name;
    std::function<void()> setup;
    Json payload_extra;
    const char* reason;
  };
  SweepConfig off;
  off.accept_pushes = false;
  const std::vector<Case> cases = {
      {"push active", [&] { fake.push_active = true; }, Json::object(), "a firmware push is already active"},
      {"fido running", [&] { fake.fido->in_progress = true; }, Json::object(), "WebAuthN in progress"},
      {"recent", [&] { fake.fido->since = 42.0; }, Json::object(), "recent auth 42s < 300s"},
      {"rounds to even", [&] { fake.fido->since = 299.7; }, Json::object(), "recent auth 300s < 300s"},
      {"equal admits", [&] { fake.fido->since = 300.0; }, Json::object(), "ok"},
      {"zero keeps the window", [&] { fake.fido->since = 2.0; }, Json{{"quiescent_sec", 0}}, "recent auth 2s < 300s"},
      {"one second", [&] { fake.fido->since = 2.0; }, Json{{"quiescent_sec", 1}}, "ok"},
      {"negative never", [&] { fake.fido->since = 0.0; }, Json{{"quiescent_sec", -5}}, "ok"},
      {"text window", [&] { fake.fido->since = 2.0; }, Json{{"quiescent_sec", "1.5"}}, "ok"},
      {"no ceremony yet", [] {}, Json::object(), "ok"},
      {"monitor fails", [&] { fake.fido->fail = true; }, Json::object(), "ok"},
      {"unlocked", [&] { fake.locked = 0; }, Json::object(), "user present (workstation unlocked)"},
      {"undetermined", [&] { fake.locked = -1; }, Json::object(), "user present (workstation unlocked)"},
      {"lock probe fails", [&] { fake.locked = -2; }, Json::object(), "user present (workstation unlocked)"},
      {"lifted", [&] { fake.locked = 0; }, Json{{"require_locked", false}}, "ok"},
      {"null uses config", [&] { fake.locked = 0; }, Json{{"require_locked", nullptr}},
       "user present (workstation unlocked)"},
      {"bridge gone", [&] { fake.transport->avail = false; }, Json::object(), "no bridge connected"},
  };
  for (const Case& c : cases) {
    fake.push_active = false;
    fake.fido->in_progress = false;
    fake.fido->fail = false;
    fake.fido->since.reset();
    fake.locked = 1;
    fake.transport->avail = true;
    c.setup();
    Json p = push_payload();
    p.update(c.payload_extra);
    EXPECT_EQ(svc->_guard(SweepConfig{}, p).second, c.reason) << c.name;
  }
  fake.transport->avail = true;
  EXPECT_EQ(svc->_guard(off, push_payload()).second, "advertised pushes disabled on this machine");
  // A window that is no number fails only after the first three tests pass.
  Json bad = push_payload();
  bad["quiescent_sec"] = "soon";
  EXPECT_EQ(svc->_guard(off, bad).second, "advertised pushes disabled on this machine");
  EXPECT_THROW(svc->_guard(SweepConfig{}, bad), FleetValueError);
  EXPECT_THROW(svc->handle_advertised_push(bad), FleetValueError);
  EXPECT_FALSE(svc->busy());
  // Without a transport yet.
  auto fresh = make(false);
  EXPECT_EQ(fresh->_guard(off, push_payload()).second, "advertised pushes disabled on this machine");
  EXPECT_EQ(fresh->_guard(SweepConfig{}, push_payload()).second, "no bridge connected");
}

TEST_F(Fleet, UserReturnedWhenFidoRunsOrTheLockRuleFails) {
  auto svc = make();
  const Json p = push_payload();
  EXPECT_FALSE(svc->_user_returned(p, SweepConfig{}));
  fake.locked = -1;
  EXPECT_TRUE(svc->_user_returned(p, SweepConfig{}));
  EXPECT_FALSE(svc->_user_returned(Json{{"require_locked", false}}, SweepConfig{}));
  fake.locked = 1;
  fake.fido = std::make_shared<FakeFidoActivity>();
  fake.fido->in_progress = true;
  EXPECT_TRUE(svc->_user_returned(Json{{"require_locked", false}}, SweepConfig{}));
  fake.fido->fail = true;
  EXPECT_FALSE(svc->_user_returned(p, SweepConfig{}));
}

TEST_F(Fleet, DebugPushWaitsFortySecondsThenGoesThroughTheIntakeOnce) {
  testing::ScopedEnv mac("TALVENOR_DEBUG_PUSH_MAC", "aa:bb:cc:dd:ee:01");
  testing::ScopedEnv url("TALVENOR_DEBUG_PUSH_URL", "https://fw.invalid/d.zip");
  testing::ScopedEnv ver("TALVENOR_DEBUG_PUSH_VER", "2.0.300");
  auto svc = make(false);
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::INFO);
  svc->_maybe_debug_push();  // the start; no bridge yet
  fake.clock.advance(39s);
  svc->_ensure_transport();
  svc->_maybe_debug_push();
  EXPECT_TRUE(fake.events().empty());
  fake.clock.advance(1s);
  fake.locked = 0;  // the debug push lifts the lock rule
  fake.fido = std::make_shared<FakeFidoActivity>();
  fake.fido->since = 10.0;  // ... but not the quiet window
  svc->_maybe_debug_push();
  EXPECT_TRUE(cap.contains("DEBUG baked-in push -> mac=aa:bb:cc:dd:ee:01 ver=2.0.300"));
  EXPECT_TRUE(cap.contains("DEBUG baked-in push not accepted (recent auth 10s < 300s); will retry"));
  fake.fido->since = 400.0;
  svc->_maybe_debug_push();
  wait_idle(*svc);
  svc->_maybe_debug_push();  // fired: never again
  const auto started = fake.events_of("advertised_push_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(dump(started[0]), R"({"command_id":"debug-aabbccddee01","mac":"aa:bb:cc:dd:ee:01"})");
  EXPECT_EQ(fake.transport->last_hws, (std::set<std::int64_t>{403}));
}

TEST_F(Fleet, DebugPushWithABadHardwareVersionFailsEachPass) {
  testing::ScopedEnv mac("TALVENOR_DEBUG_PUSH_MAC", "AA:BB:CC:DD:EE:01");
  testing::ScopedEnv url("TALVENOR_DEBUG_PUSH_URL", "https://fw.invalid/d.zip");
  testing::ScopedEnv hw("TALVENOR_DEBUG_PUSH_HW", "four");
  auto svc = make();
  svc->_maybe_debug_push();
  fake.clock.advance(41s);
  EXPECT_THROW(svc->_maybe_debug_push(), FleetValueError);
  EXPECT_THROW(svc->_maybe_debug_push(), FleetValueError);
  EXPECT_TRUE(fake.events().empty());
}

// ---------------------------------------------------------------- execution

struct Outcome {
  bool success;
  std::string detail;
};

Outcome finished_of(const FakeFleetHost& fake) {
  const auto f = fake.events_of("advertised_push_finished");
  EXPECT_EQ(f.size(), 1u);
  if (f.empty()) return {false, "<none>"};
  return {f[0]["success"].get<bool>(), f[0]["error"].is_null() ? "" : f[0]["error"].get<std::string>()};
}

TEST_F(Fleet, ListenerTurnsThePushServiceEventsIntoTheOutcome) {
  using Events = std::vector<std::pair<std::string, Json>>;
  struct Case {
    const char* name;
    Events events;  // bodies without command_id
    bool success;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"applied", {{"badge_fw_push_finished", {{"success", true}}}, {"badge_fw_apply_finished", {{"success", true}}}},
       true, "applied"},
      {"apply text", {{"badge_fw_apply_finished", {{"success", true}, {"error", "late ack"}}}}, true, "late ack"},
      {"apply failed", {{"badge_fw_apply_finished", {{"success", false}, {"error", "no boot"}}}}, false, "no boot"},
      {"apply failed bare", {{"badge_fw_apply_finished", {{"success", false}}}}, false, "apply failed"},
      {"odd types", {{"badge_fw_apply_finished", {{"success", "yes"}, {"error", 5}}}}, true, "5"},
      {"push failed", {{"badge_fw_push_finished", {{"success", false}, {"error", "WRITE stalled"}}}}, false,
       "WRITE stalled"},
      {"push failed bare", {{"badge_fw_push_finished", Json::object()}}, false, "push failed"},
      {"refused", {{"badge_fw_push_finished", {{"success", false}, {"error", ""}}}}, false, "push failed"},
      {"cancelled", {{"badge_fw_push_cancelled", {{"reason", "superseded_by_new_push"}}}}, false,
       "cancelled (superseded_by_new_push)"},
      {"cancelled no reason", {{"badge_fw_push_cancelled", Json::object()}}, false, "cancelled (None)"},
  };
  for (const Case& c : cases) {
    FakeFleetHost local;
    auto svc = FleetUpdaterService::create(local.host());
    svc->_ensure_transport();
    local.peer->on_push = [&](FakeFwPushPeer& peer, const Json& cmd) {
      // Another command's events are ignored whatever their type.
      peer.publish("badge_fw_apply_finished", {{"command_id", "someone-else"}, {"success", true}});
      peer.publish("badge_fw_push_cancelled", {{"command_id", 7}, {"reason", "x"}});
      for (const auto& [type, body] : c.events) {
        Json b = body;
        b["command_id"] = cmd["command_id"];
        peer.publish(type, b);
      }
    };
    svc->handle_advertised_push(push_payload());
    ASSERT_TRUE(eventually([&] { return !svc->busy(); })) << c.name;
    const Outcome o = finished_of(local);
    EXPECT_EQ(o.success, c.success) << c.name;
    EXPECT_EQ(svc->last_result()["detail"], c.detail) << c.name;
  }
}

TEST(FleetPush, FailuresBeforeTheHandOverEndTheRightWay) {
  struct Case {
    const char* name;
    std::function<void(FakeFleetHost&)> setup;
    Json extra;
    std::string detail;
    std::vector<std::string> calls;
    bool serial_known;
  };
  const std::vector<std::string> road = {"acquire", "connect AA:BB:CC:DD:EE:01 40.0", "find", "release"};
  const std::vector<Case> cases = {
      {"connect", [](FakeFleetHost& f) { f.transport->connect_error = "timed out connecting AA:BB:CC:DD:EE:01"; },
       Json::object(), "connect: timed out connecting AA:BB:CC:DD:EE:01",
       {"acquire", "connect AA:BB:CC:DD:EE:01 40.0", "release"}, false},
      {"no device", [](FakeFleetHost& f) { f.transport->found = TargetBadge{}; }, Json::object(),
       "not reachable over CTAP (weak link / handle)", road, false},
      {"hw mismatch", [](FakeFleetHost& f) { f.transport->found.hw_version = 404; }, Json{{"hw_version", "403"}},
       "connected hw 404 != requested 403", road, false},
      {"no push service", [](FakeFleetHost& f) { f.with_peer = false; }, Json{{"hw_version", "403 "}},
       "push service unavailable", road, true},
      {"lease fails", [](FakeFleetHost& f) { f.transport->fail_acquire = true; }, Json::object(),
       "error: bridge list failed", {"acquire", "release"}, false},
      {"bad hw", [](FakeFleetHost&) {}, Json{{"hw_version", "x"}}, "error: invalid literal for int() with base 10: 'x'",
       {}, false},
      {"bad timeout", [](FakeFleetHost&) {}, Json{{"connect_timeout", "soon"}},
       "error: could not convert string to float: 'soon'", {}, false},
  };
  for (const Case& c : cases) {
    FakeFleetHost local;
    local.peer->on_push = applies_every_push();
    auto svc = FleetUpdaterService::create(local.host());
    svc->_ensure_transport();
    c.setup(local);
    Json p = push_payload();
    p.update(c.extra);
    svc->handle_advertised_push(p);
    ASSERT_TRUE(eventually([&] { return !svc->busy() && svc->status() == "idle"; })) << c.name;
    EXPECT_EQ(local.events_of("advertised_push_started").size(), 1u) << c.name;
    const auto f = local.events_of("advertised_push_finished");
    ASSERT_EQ(f.size(), 1u) << c.name;
    EXPECT_EQ(f[0]["success"], false) << c.name;
    EXPECT_EQ(f[0]["error"], c.detail) << c.name;
    EXPECT_EQ(f[0]["serial"].is_null(), !c.serial_known) << c.name;
    if (c.serial_known) {
      EXPECT_EQ(f[0]["from_version"], "2.0.200");
    }
    EXPECT_EQ(local.transport->calls(), c.calls) << c.name;
    EXPECT_EQ(local.transport->leases, 0) << c.name;
    EXPECT_TRUE(local.peer->pushes().empty()) << c.name;
  }
}

TEST_F(Fleet, ConnectTimeoutComesFromThePayloadOrTheConfigAndIsCapped) {
  struct Case {
    Json value;  // null: absent
    const char* want;
  };
  for (const Case& c : {Case{300, "120.0"}, Case{1e9, "120.0"}, Case{0, "40.0"}, Case{nullptr, "40.0"},
                        Case{false, "40.0"}, Case{"15", "15.0"}, Case{-1, "-1.0"}, Case{2.5, "2.5"}}) {
    FakeFleetHost local;
    local.peer->on_push = applies_every_push();
    auto svc = FleetUpdaterService::create(local.host());
    svc->_ensure_transport();
    Json p = push_payload();
    p["connect_timeout"] = c.value;
    svc->handle_advertised_push(p);
    ASSERT_TRUE(eventually([&] { return !svc->busy(); }));
    EXPECT_EQ(local.transport->calls().at(1), std::string("connect AA:BB:CC:DD:EE:01 ") + c.want) << c.value;
  }
}

TEST_F(Fleet, StatusShowsConnectingThenPushingThenIdle) {
  auto svc = make();
  fake.transport->close_gate();
  std::string pushing;
  fake.peer->on_push = [&](FakeFwPushPeer& peer, const Json& cmd) {
    pushing = svc->status();
    applies_every_push()(peer, cmd);
  };
  Json p = push_payload();
  p["target_version"] = "2.0.300";
  svc->handle_advertised_push(p);
  ASSERT_TRUE(eventually([&] { return svc->status() == "connecting AA:BB:CC:DD:EE:01"; }));
  fake.transport->open_gate();
  wait_idle(*svc);
  EXPECT_EQ(pushing, "pushing AA:BB:CC:DD:EE:01 2.0.200->2.0.300");
}

TEST_F(Fleet, UserReturningCancelsOnceAndTheCancelDecides) {
  auto svc = make();
  fake.peer->on_push = [](FakeFwPushPeer&, const Json&) {};  // the push runs on
  fake.peer->on_cancel = [](FakeFwPushPeer& peer, const Json& c) {
    peer.publish("badge_fw_push_cancelled", {{"command_id", c["command_id"]}, {"reason", "by_worker"}});
  };
  svc->handle_advertised_push(push_payload());
  ASSERT_TRUE(eventually([&] { return fake.peer->pushes().size() == 1; }));
  Ticker ticker(fake.clock, 100ms);
  fake.clock.advance(3s);
  EXPECT_TRUE(fake.peer->cancels().empty());
  fake.locked = 0;
  wait_idle(*svc);
  ASSERT_EQ(fake.peer->cancels().size(), 1u);
  EXPECT_EQ(fake.peer->cancels()[0]["command_id"], fake.peer->pushes()[0]["command_id"]);
  EXPECT_EQ(svc->last_result()["detail"], "cancelled (by_worker)");
}

TEST_F(Fleet, NoOutcomeWithinTheWaitCancelsOnceAndTimesOut) {
  auto svc = make();
  fake.peer->on_push = [](FakeFwPushPeer&, const Json&) {};
  fake.locked = 0;  // the user is back, but the push service never answers
  Json p = push_payload();
  p["require_locked"] = false;
  svc->handle_advertised_push(p);
  {
    Ticker ticker(fake.clock, 10s);
    wait_idle(*svc);
  }
  EXPECT_EQ(fake.peer->cancels().size(), 1u);
  EXPECT_EQ(svc->last_result()["detail"], "timeout");
  EXPECT_EQ(fake.peer->listener_count(), 0u);
}

TEST_F(Fleet, DestroyingTheServiceCancelsItsRunningPushAndJoins) {
  auto svc = make();
  fake.peer->on_push = [](FakeFwPushPeer&, const Json&) {};
  fake.peer->on_cancel = [](FakeFwPushPeer& peer, const Json& c) {
    peer.publish("badge_fw_push_cancelled", {{"command_id", c["command_id"]}, {"reason", "by_worker"}});
  };
  svc->handle_advertised_push(push_payload());
  ASSERT_TRUE(eventually([&] { return fake.peer->pushes().size() == 1; }));
  Ticker ticker(fake.clock, 100ms);
  svc.reset();
  EXPECT_EQ(fake.peer->cancels().size(), 1u);
  EXPECT_EQ(fake.peer->listener_count(), 0u);
}

// A worker inside a bridge connect (up to 120 s) does not hold the last
// owner: the release returns at its bound, names the worker, and the worker
// ends on its own once the connect returns, pushing nothing.
TEST_F(Fleet, LastOwnerDoesNotWaitOutAConnect) {
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER);
  FleetHost h = fake.host();
  h.close_wait_sec = 0.05;
  auto svc = FleetUpdaterService::create(std::move(h));
  svc->_ensure_transport();
  const std::size_t before = core::outlived_running();
  fake.transport->close_gate();
  Json p = push_payload("held-connect");
  ASSERT_EQ(svc->handle_advertised_push(p)["accepted"], true);
  ASSERT_TRUE(eventually([&] { return svc->status() == "connecting AA:BB:CC:DD:EE:01"; }));
  std::weak_ptr<FleetUpdaterService> weak = svc->weak_from_this();  // the service itself, not the owners
  auto dropped = std::async(std::launch::async, [&] { svc.reset(); });
  const bool returned = dropped.wait_for(5s) == std::future_status::ready;
  fake.transport->open_gate();
  dropped.wait();
  EXPECT_TRUE(returned) << "the last owner waited out the connect";
  EXPECT_TRUE(cap.contains("fleet: worker adv-push-held-con (tid "));
  EXPECT_TRUE(eventually([&] { return weak.expired() && core::outlived_running() <= before; }));
  EXPECT_TRUE(fake.peer->pushes().empty());
  const auto calls = fake.transport->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "release");
  EXPECT_EQ(dump(fake.events_of("advertised_push_finished").back()["error"]), R"("service closing")");
}

// ---------------------------------------------------------------- report

TEST_F(Fleet, ReportingWantedByTheConfigOrTheConsoleCredentialProviderSetting) {
  auto svc = make();
  SweepConfig on;
  on.reporting_enabled = true;
  fake.qdm = Json{{"credential_provider", {{"credprov_enabled", false}}}};
  EXPECT_TRUE(svc->_reporting_wanted(on));
  struct Case {
    std::optional<Json> doc;
    bool want;
  };
  for (const Case& c : {Case{Json{{"credential_provider", {{"credprov_enabled", true}}}}, true},
                        Case{Json{{"credential_provider", {{"credprov_enabled", 1}}}}, true},
                        Case{Json{{"credential_provider", {{"credprov_enabled", 0}}}}, false},
                        Case{Json{{"credential_provider", {{"credprov_enabled", nullptr}}}}, false},
                        Case{Json{{"credential_provider", {{"credprov_enabled", "true"}}}}, false},
                        Case{Json{{"credential_provider", Json::object()}}, false},
                        Case{Json{{"credential_provider", Json::array({1})}}, false}, Case{Json::object(), false},
                        Case{std::nullopt, false}}) {
    fake.qdm = c.doc;
    EXPECT_EQ(svc->_reporting_wanted(SweepConfig{}), c.want) << (c.doc ? dump(*c.doc) : "none");
  }
}

TEST_F(Fleet, ReportListsEveryHeardRecordInSnapshotOrder) {
  auto svc = make();
  fake.machine = nullptr;
  fake.transport->heard = {HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.9},
                           HeardBadge{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -70, "B1", 1700000001.2},
                           HeardBadge{"AA:BB:CC:DD:EE:02", std::nullopt, std::nullopt, -127, "", 0.0}};
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  fake.publish_fails = true;  // a connection that is down: still logged
  svc->_report_advertised();
  EXPECT_TRUE(cap.contains("fleet: reported 3 advertised badges"));
  fake.publish_fails = false;
  svc->_report_advertised();
  const auto r = fake.events_of("advertised_badges");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(dump(r[0]),
            R"({"machine_id":null,"advertised_badges":[)"
            R"({"mac":"AA:BB:CC:DD:EE:01","hw_version":403,"fw_version":"2.0.1","rssi":-60,"last_seen":1700000000,"name":"B1"},)"
            R"({"mac":"AA:BB:CC:DD:EE:01","hw_version":403,"fw_version":"2.0.1","rssi":-70,"last_seen":1700000001,"name":"B1"},)"
            R"({"mac":"AA:BB:CC:DD:EE:02","hw_version":null,"fw_version":null,"rssi":-127,"last_seen":0,"name":""}]})");
  fake.transport->heard.clear();
  cap.clear();
  svc->_report_advertised();
  fake.transport->avail = false;
  svc->_report_advertised();
  EXPECT_EQ(fake.events_of("advertised_badges").size(), 1u);
  EXPECT_TRUE(cap.messages().empty());
  fake.transport->avail = true;
  fake.transport->heard = {HeardBadge{"AA", 1, "1", -1, "", std::nan("")}};
  EXPECT_THROW(svc->_report_advertised(), FleetValueError);
}

// The report's text written out by hand, record by record.
std::string report_text(const std::vector<HeardBadge>& heard, const std::string& machine) {
  std::string out = R"({"machine_id":)" + machine + R"(,"advertised_badges":[)";
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const HeardBadge& b = heard[i];
    if (i) out += ",";
    out += R"({"mac":")" + b.mac + R"(","hw_version":)" + (b.hw_version ? std::to_string(*b.hw_version) : "null") +
           R"(,"fw_version":)" + (b.fw_version ? "\"" + *b.fw_version + "\"" : std::string("null")) +
           R"(,"rssi":)" + std::to_string(b.rssi) +
           R"(,"last_seen":)" + std::to_string(static_cast<long long>(std::trunc(b.last_seen))) + R"(,"name":")" +
           b.name + "\"}";
  }
  return out + "]}";
}

TEST_F(Fleet, SuccessiveReportsEachSayWhatTheirOwnSnapshotHeard) {
  auto svc = make();
  const HeardBadge b1{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.9};
  const HeardBadge b2{"AA:BB:CC:DD:EE:02", 403, "2.0.2", -70, "B2", 1700000001.2};
  const HeardBadge b3{"AA:BB:CC:DD:EE:03", std::nullopt, std::nullopt, -127, "", 0.0};
  HeardBadge b1_renamed = b1;
  b1_renamed.name = "a much longer badge name than before";
  b1_renamed.rssi = -41;
  HeardBadge b2_later = b2;
  b2_later.last_seen = 1700000099.5;
  b2_later.rssi = -80;
  HeardBadge b3_known = b3;
  b3_known.hw_version = 500;
  b3_known.fw_version = "3.1.4";
  HeardBadge b1_unknown = b1;
  b1_unknown.hw_version = std::nullopt;
  b1_unknown.fw_version = std::nullopt;
  b1_unknown.last_seen = -5.7;
  const HeardBadge b4{"AA:BB:CC:DD:EE:04", 1, "", 0, "B4", 12.0};
  struct Step {
    const char* name;
    std::vector<HeardBadge> heard;
    std::string machine = "\"PC-1\"";
  };
  const std::vector<Step> steps = {
      {"first", {b1, b2, b3}},
      {"unchanged", {b1, b2, b3}},
      {"signal, time and name", {b1_renamed, b2_later, b3}},
      {"grown", {b1_renamed, b2_later, b3, b4}},
      {"versions come and go", {b1_unknown, b2_later, b3_known, b4}},
      {"shrunk", {b3_known}},
      {"other badges in other places", {b4, b2, b1, b3}},
      {"machine renamed", {b4, b2, b1, b3}, "\"PC-2\""},
      {"no machine", {b4, b2, b1}, "null"},
  };
  std::size_t published = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fake.machine = Json::parse(step.machine);
    fake.transport->heard = step.heard;
    svc->_report_advertised();
    const auto r = fake.events_of("advertised_badges");
    ASSERT_EQ(r.size(), ++published);
    EXPECT_EQ(dump(r.back()), report_text(step.heard, step.machine));
  }
  // A refused time leaves nothing half written for the next report.
  HeardBadge b2_broken = b2;
  b2_broken.last_seen = std::nan("");
  fake.transport->heard = {b4, b2_broken, b1};
  EXPECT_THROW(svc->_report_advertised(), FleetValueError);
  fake.transport->heard = {b4, b2, b1};
  svc->_report_advertised();
  const auto r = fake.events_of("advertised_badges");
  ASSERT_EQ(r.size(), published + 1);
  EXPECT_EQ(dump(r.back()), report_text({b4, b2, b1}, "null"));
}

TEST_F(Fleet, ReportMadeWhilePublishingAnotherIsWholeAndLeavesTheFirstIntact) {
  const HeardBadge b1{"AA:BB:CC:DD:EE:01", 403, "2.0.1", -60, "B1", 1700000000.9};
  const HeardBadge b2{"AA:BB:CC:DD:EE:02", std::nullopt, "2.0.2", -70, "B2", 1700000001.2};
  FleetHost h = fake.host();
  std::weak_ptr<FleetUpdaterService> weak;
  std::vector<std::string> seen;
  bool nested = false;
  h.publish_event = [&, inner = h.publish_event](const std::string& type, const Json& event) {
    seen.push_back(dump(event));
    inner(type, event);
    if (nested) return true;
    nested = true;
    fake.transport->heard = {b2};
    if (auto svc = weak.lock()) svc->_report_advertised();
    seen.push_back("after: " + dump(event));  // the outer report's record, still as published
    return true;
  };
  auto svc = FleetUpdaterService::create(std::move(h));
  svc->_ensure_transport();
  weak = svc;
  fake.transport->heard = {b1, b2};
  svc->_report_advertised();
  const std::string outer = report_text({b1, b2}, "\"PC-1\"");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], outer);
  EXPECT_EQ(seen[1], report_text({b2}, "\"PC-1\""));
  EXPECT_EQ(seen[2], "after: " + outer);
  // The kept report goes on from the outer one.
  fake.transport->heard = {b2, b1};
  svc->_report_advertised();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], report_text({b2, b1}, "\"PC-1\""));
}

// ---------------------------------------------------------------- rescue

TEST_F(Fleet, RescueRefusesBadSerialsWithoutTouchingGateOrLease) {
  auto svc = make();
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  for (const char* s : {"", "AA:BB:CC:DD:EE:01", "0A1B2C3D4E5", "0A1B2C3D4E5F6", "0A1B2C3D4E5G", "0A1B2C 3D4E5F"}) {
    EXPECT_FALSE(svc->bridge_rescue_for_push(s, 30.0)) << s;
  }
  fake.transport->avail = false;
  EXPECT_FALSE(svc->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0));
  EXPECT_FALSE(svc->busy());
  EXPECT_TRUE(fake.transport->calls().empty());
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_FALSE(make(false)->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0));
}

TEST_F(Fleet, RescueConnectsWithAClampedTimeAndTheHandleReleasesOnce) {
  auto svc = make();
  struct Case {
    double given;
    const char* want;
  };
  for (const Case& c : {Case{3.0, "10.0"}, Case{300.0, "120.0"}, Case{45.0, "45.0"}}) {
    fake.transport = std::make_shared<FakeFleetTransport>();
    auto local = FleetUpdaterService::create(fake.host());
    local->_ensure_transport();
    RescueRelease release = local->bridge_rescue_for_push("  0a1b2c3d4e5f ", c.given);
    ASSERT_TRUE(release);
    EXPECT_TRUE(local->busy());
    EXPECT_EQ(local->handle_advertised_push(push_payload())["reason"], "another push in progress");
    EXPECT_FALSE(local->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0));
    release();
    release();
    EXPECT_FALSE(local->busy());
    EXPECT_EQ(fake.transport->calls(),
              (std::vector<std::string>{"acquire", std::string("connect 0A:1B:2C:3D:4E:5F ") + c.want,
                                        "disconnect_all 6.0", "release"}));
  }
}

TEST_F(Fleet, RescueFailuresGiveTheGateBack) {
  auto svc = make();
  core::logging::ScopedCapture cap(FLEET_SERVICE_LOGGER, core::logging::DEBUG);
  fake.transport->connect_error = "timed out connecting 0A:1B:2C:3D:4E:5F";
  EXPECT_FALSE(svc->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0));
  EXPECT_TRUE(cap.contains("bridge rescue for 0A1B2C3D4E5F: connect failed: timed out connecting 0A:1B:2C:3D:4E:5F"));
  EXPECT_FALSE(svc->busy());
  EXPECT_EQ(fake.transport->leases, 0);
  EXPECT_FALSE(svc->bridge_rescue_for_push("0A1B2C3D4E5F", std::nan("")));
  EXPECT_FALSE(svc->busy());
  fake.transport->connect_error.reset();
  fake.transport->fail_acquire = true;
  EXPECT_THROW(svc->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0), std::runtime_error);
  EXPECT_FALSE(svc->busy());
  EXPECT_EQ(fake.transport->calls().back(), "release");  // a partial acquire undone
  fake.transport->fail_acquire = false;
  fake.transport->fail_disconnect = true;
  fake.transport->fail_release = true;
  RescueRelease release = svc->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0);
  ASSERT_TRUE(release);
  release();
  EXPECT_TRUE(cap.contains("bridge rescue post-push disconnect failed"));
  EXPECT_TRUE(cap.contains("bridge rescue release failed"));
  EXPECT_FALSE(svc->busy());
}

TEST_F(Fleet, RescueHandleOutlivingTheServiceIsHarmless) {
  auto svc = make();
  RescueRelease release = svc->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0);
  ASSERT_TRUE(release);
  const badge_fw_push_service::BridgeRescue wired = [&] {
    svc->_ensure_transport();
    return fake.peer->rescue();
  }();
  svc.reset();
  release();
  EXPECT_EQ(fake.transport->calls().back(), "release");
  ASSERT_TRUE(wired);
  EXPECT_FALSE(wired("0A1B2C3D4E5F", 30.0));  // the service is gone
}

TEST_F(Fleet, TransportAndRescueAreWiredAsTheirPeersAppear) {
  fake.with_bridge = false;
  auto svc = make(false);
  svc->_ensure_transport();
  EXPECT_FALSE(svc->transport());
  EXPECT_EQ(fake.peer->rescue_sets(), 0);
  fake.with_bridge = true;
  fake.with_peer = false;
  svc->_ensure_transport();
  EXPECT_TRUE(svc->transport());
  EXPECT_FALSE(svc->rescue_wired());
  fake.with_peer = true;
  svc->_ensure_transport();
  svc->_ensure_transport();
  EXPECT_TRUE(svc->rescue_wired());
  EXPECT_EQ(fake.peer->rescue_sets(), 1);
  EXPECT_EQ(fake.transports_made, 1);
  // The registered rescue reaches this service.
  RescueRelease release = fake.peer->rescue()("0A1B2C3D4E5F", 30.0);
  ASSERT_TRUE(release);
  EXPECT_TRUE(svc->busy());
  release();
  EXPECT_FALSE(svc->busy());
}

TEST(FleetRace, PushAndRescueRaceForTheGateOneWins) {
  for (int round = 0; round < 50; ++round) {
    FakeFleetHost local;
    local.peer->on_push = applies_every_push();
    auto svc = FleetUpdaterService::create(local.host());
    svc->_ensure_transport();
    local.transport->close_gate();  // whoever wins holds the gate in connect
    std::atomic<bool> go{false};
    std::atomic<bool> rescue_done{false};
    RescueRelease release;
    Json intake;
    std::thread a([&] {
      while (!go) {
      }
      release = svc->bridge_rescue_for_push("0A1B2C3D4E5F", 30.0);
      rescue_done = true;
    });
    std::thread b([&] {
      while (!go) {
      }
      intake = svc->handle_advertised_push(push_payload());
    });
    go = true;
    b.join();
    ASSERT_TRUE(eventually([&] {
      if (rescue_done) return true;
      for (const auto& call : local.transport->calls())
        if (call.rfind("connect 0A:1B", 0) == 0) return true;
      return false;
    }));
    local.transport->open_gate();
    a.join();
    const bool pushed = intake["accepted"].get<bool>();
    EXPECT_NE(pushed, static_cast<bool>(release)) << round;
    if (release) release();
    ASSERT_TRUE(eventually([&] { return !svc->busy(); }));
  }
}

}  // namespace
}  // namespace talvenor::badge
