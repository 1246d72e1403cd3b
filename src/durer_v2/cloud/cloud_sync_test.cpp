#include "durer_v2/cloud/cloud_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/durer_v2_settings_cache.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "core/sqlite_db_fake.h"
#include "core/sqlite_db.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "durer_v2/cloud/db_session.h"
#include "durer_v2/cloud/durer_mqtt.h"
#include "durer_v2/cloud/store_cap.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/captive_portal.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

namespace dv = talvenor::devices;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::ScopedEnv;

constexpr double kNow = 1780000000.0;  // after the filter cut-off

// Fixed devices for the heartbeat's counts.
class ListedDevices final : public dv::Enumeration {
 public:
  explicit ListedDevices(std::vector<dv::DevicePtr> d) : devices_(std::move(d)) {}
  std::vector<dv::DevicePtr> _enumerate_devices(dv::DeviceManager&) override { return devices_; }
  std::vector<dv::DevicePtr> _attach_cached_badge_settings(std::vector<dv::DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const dv::TalvenorDevice&) override {}

 private:
  std::vector<dv::DevicePtr> devices_;
};

class RecordingMqtt final : public CloudSyncMqtt {
 public:
  bool enabled() override { return is_enabled; }
  void set_status(std::string_view s) override {
    std::lock_guard l(mu);
    statuses.emplace_back(s);
  }
  std::string get_advertisement_topic() override { return adv_topic; }
  void publish_to_topic(const std::string& topic, const Json& payload, int qos) override {
    std::lock_guard l(mu);
    sent.push_back({topic, payload, qos});
  }
  void publish_event(const Json& payload) override {
    std::lock_guard l(mu);
    sent.push_back({"<events>", payload, 0});
  }
  struct Sent {
    std::string topic;
    Json payload;
    int qos;
  };
  bool is_enabled = true;
  std::string adv_topic;
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<Sent> sent;
};

class CloudSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
    settings::set_gate_for_testing(&gate_);
    DbOptions o;
    o.migration_ini = dir_.path() / "migration.ini";
    dir_.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
    init_db("sqlite:///" + (dir_.path() / "durer_v2.db").string(), o);
    clock_.set_time(kNow);
    cloud::durer_v2::set_effective_settings(Json());
    server_.set_handler([this](const HttpExchange& x) {
      std::lock_guard l(mu_);
      for (const auto& [prefix, reply] : replies_)
        if (x.target.rfind(prefix, 0) == 0) return reply;
      return HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"};
    });
    config_ = std::make_shared<Config>();
    config_->cloud_sync_url = server_.base_url() + "/api//";
  }
  void TearDown() override {
    cloud::durer_v2::set_effective_settings(Json());
    settings::set_gate_for_testing(nullptr);
  }

  // Stops `svc` on a thread of its own while fake seconds pass one at a time,
  // up to just past the stop's bound, for at most 8 s of real time; then
  // `release` lets a stop that overran end. Whether the stop had ended, and
  // the fake seconds that passed.
  struct StopRun {
    bool within = false;
    int fake_s = 0;
  };
  StopRun stop_while_fake_time_passes(CloudSyncService& svc, const std::function<void()>& release) {
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      svc.stop();
      stopped = true;
    });
    StopRun out;
    const auto real_start = std::chrono::steady_clock::now();
    while (!stopped && std::chrono::steady_clock::now() - real_start < std::chrono::seconds(8)) {
      if (out.fake_s <= CLOUD_SYNC_STOP_BOUND_S) {
        clock_.advance(std::chrono::seconds(1));
        ++out.fake_s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.within = stopped.load();
    release();
    stopper.join();
    return out;
  }

  void reply(const std::string& prefix, HttpReply r) {
    std::lock_guard l(mu_);
    replies_[prefix] = std::move(r);
  }
  std::vector<HttpExchange> requests(std::string_view path) {
    std::vector<HttpExchange> out;
    for (auto& r : server_.requests())
      if (r.target.rfind(path, 0) == 0) out.push_back(r);
    return out;
  }
  CloudSyncService::Options options() {
    CloudSyncService::Options o;
    o.clock = &clock_;
    o.machine_info = [] { return Json::parse(R"({"netbios":"PC","machine_id":"M-1","durer_version":"2.0"})"); };
    return o;
  }
  ServiceContext ctx() { return ServiceContext{bus_, config_, manager_}; }
  std::vector<events::Event> rows() {
    Session s = get_session();
    return events::query_events(s, {}, events::EventOrder::TimestampAscending, std::nullopt,
                                events::UnreadableData::Report);
  }
  void add_rows(int n, std::int64_t first_ts, events::SentState state = events::SentState::Unsent) {
    Session s = get_session();
    for (int i = 0; i < n; ++i)
      events::add(s, events::Event{"row-" + std::to_string(first_ts + i), first_ts + i,
                                   Json::object({{"n", first_ts + i}}), state});
    s.commit();
  }
  static std::vector<std::string> names(const core::logging::ScopedCapture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records()) out.push_back(r.event);
    return out;
  }
  static int count(const core::logging::ScopedCapture& cap, std::string_view event) {
    int n = 0;
    for (const auto& r : cap.records()) n += r.event == event;
    return n;
  }
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p();
  }

  talvenor::testing::TempDir dir_{"cloud-sync"};
  platform::TempRegistry reg_{true};
  core::FakeClock clock_;
  settings::QdmGate gate_{settings::QdmGate::Options{
      .clock = &clock_, .read = [] { return settings::CloudSyncState{true, "test switch"}; }}};
  BeastHttpServer server_;
  ScopedEnv base_{"TALVENOR_API_BASE_URL", server_.base_url() + "/api"};
  ScopedEnv token_{"TALVENOR_API_TOKEN", std::nullopt};
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<dv::EventBus> bus_ = std::make_shared<dv::EventBus>();
  std::shared_ptr<dv::DeviceManager> manager_ = [this] {
    dv::DeviceManagerOptions m;
    m.clock = &clock_;
    m.forget = [](const std::string&) {};
    m.fw_state_query = [](dv::CofferonDevice*) { return std::optional<std::int64_t>(); };
    m.enumeration = std::make_shared<ListedDevices>(std::vector<dv::DevicePtr>{
        std::make_shared<const dv::TalvenorDevice>(dv::TalvenorDevice{.serial = "B1", .device_type = dv::DeviceType::BRIDGE}),
        std::make_shared<const dv::TalvenorDevice>(dv::TalvenorDevice{.serial = "K1", .device_type = dv::DeviceType::BADGE}),
        std::make_shared<const dv::TalvenorDevice>(
            dv::TalvenorDevice{.serial = "K2", .device_type = dv::DeviceType::BADGE_VIA_BRIDGE})});
    return std::make_shared<dv::DeviceManager>(*bus_, m);
  }();
};

// ---------------------------------------------------------------- small steps

TEST(CloudSyncValues, BackoffAndBootCounterConversion) {
  const int waits[] = {10, 20, 40, 80, 160, 300, 300, 300};
  for (int f = 1; f <= 8; ++f) EXPECT_EQ(backoff_seconds(f), waits[f - 1]) << f;

  struct Case {
    const char* stored;
    std::int64_t value;
  };
  const Case ok[] = {{R"({"value":7})", 7},  {R"({"value":"12"})", 12}, {R"({"value":7.9})", 7},
                     {R"({"value":null})", 0}, {R"({"value":0})", 0},    {"{}", 0},
                     {R"({"value":true})", 1}, {"7", 7},                 {"-2.5", -2},
                     {R"("text")", 0},         {"null", 0},              {"[1]", 0}};
  for (const auto& c : ok) EXPECT_EQ(boot_counter_value(Json::parse(c.stored)), c.value) << c.stored;
  for (const char* bad : {R"({"value":"x"})", R"({"value":[1]})", R"({"value":{"a":1}})", R"({"value":1e30})",
                          R"({"value":18446744073709551615})"})
    EXPECT_THROW(boot_counter_value(Json::parse(bad)), std::invalid_argument) << bad;
}

TEST_F(CloudSyncTest, BootCounterIsSettledAndStoredInObjectForm) {
  CloudSyncService svc(options());
  auto stored = [] {
    Session s = get_session();
    auto row = events::find_key_value(s, BOOT_SEQ_KEY);
    return row && row->value ? core::pytext::dumps_compact(*row->value) : std::string("<none>");
  };
  auto put = [](const Json& v) {
    Session s = get_session();
    events::put_key_value(s, BOOT_SEQ_KEY, v);
    s.commit();
  };
  EXPECT_EQ(svc._bump_boot_seq(), 1);
  EXPECT_EQ(stored(), R"({"value":1})");
  EXPECT_EQ(svc._bump_boot_seq(), 2);
  put(7);
  EXPECT_EQ(svc._bump_boot_seq(), 8);
  EXPECT_EQ(stored(), R"({"value":8})");
  put("bare text");
  EXPECT_EQ(svc._bump_boot_seq(), 1);
  put(Json::parse(R"({"value":"x"})"));
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  EXPECT_EQ(svc._bump_boot_seq(), 0);
  EXPECT_EQ(stored(), R"({"value":"x"})");
  EXPECT_EQ(count(cap, "bump_boot_seq_failed"), 1);
}

TEST_F(CloudSyncTest, SequenceNumbersAreUniqueAcrossThreads) {
  CloudSyncService svc(options());
  std::vector<std::int64_t> got[4];
  std::vector<std::thread> ts;
  for (auto& g : got)
    ts.emplace_back([&] {
      for (int i = 0; i < 250; ++i) g.push_back(svc._next_seq());
    });
  for (auto& t : ts) t.join();
  std::set<std::int64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 1000);
}

// ---------------------------------------------------------------- the handler

TEST_F(CloudSyncTest, RowDataIsTheRecordWithItsEnvelopeOverIt) {
  CloudSyncService svc(options());
  const auto ev = dv::DeviceDisconnected("B9", dv::DeviceType::BRIDGE, clock_);
  svc._on_event(&ev);
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].timestamp, 1780000000);
  EXPECT_EQ(r[0].sent_to_server, events::SentState::Unsent);
  const Json& d = *r[0].data;
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "serial", "device_type", "timestamp", "schema_version",
                                            "event_id", "timestamp_ms", "boot_seq", "seq", "action", "machine_id",
                                            "durer", "subject", "details"}));
  EXPECT_EQ(d["event_type"], "bridge");
  EXPECT_EQ(d["device_type"], "DeviceType.BRIDGE");
  EXPECT_EQ(d["timestamp"], kNow);
  EXPECT_EQ(d["seq"], 1);
  EXPECT_EQ(d["durer"]["instance_id"], svc.instance_id());
  EXPECT_NE(d["event_id"], r[0].event_id);
}

// Handlers take turns to store their rows, but a commit held up by a file
// locked elsewhere keeps no other handler from its own attempt: two events
// that meet the lock both fail within one busy time-out (not two), and both
// are stored once the lock is gone.
TEST_F(CloudSyncTest, RowsHeldUpByALockedFileFailSideBySideAndStoreAfterIt) {
  constexpr int kBusyMs = 1500;  // long beside a sanitizer build's logging under load
  static_assert(PERSIST_TURN_WAIT < std::chrono::milliseconds(kBusyMs / 2));
  DbOptions o;
  o.migration_ini = dir_.path() / "migration.ini";
  o.busy_timeout_ms = kBusyMs;
  const std::string file = (dir_.path() / "locked.db").string();
  init_db("sqlite:///" + file, o);
  CloudSyncService svc(options());
  const auto ev = dv::DeviceDisconnected("B9", dv::DeviceType::BRIDGE, clock_);
  const auto side_by_side = [&] {
    std::thread a([&] { svc._on_event(&ev); });
    std::thread b([&] { svc._on_event(&ev); });
    a.join();
    b.join();
  };
  side_by_side();  // the sessions are open before the lock is taken
  ASSERT_EQ(rows().size(), 2u);
  {
    // The process's first logged exception loads the symbol tables for its
    // trace; that is not the time measured below.
    core::logging::ScopedCapture warm(CLOUD_SYNC_LOGGER);
    try {
      throw std::runtime_error("warm-up");
    } catch (const std::exception&) {
      cloud_sync_log().log_exception(core::logging::ERROR, "warm_up");
    }
  }
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  {
    core::Connection holder(file, {.busy_timeout_ms = 0});
    holder.exec("BEGIN EXCLUSIVE");
    const auto t0 = std::chrono::steady_clock::now();
    side_by_side();
    const auto spent = std::chrono::steady_clock::now() - t0;
    holder.rollback();
    EXPECT_EQ(count(cap, "event_persist_error"), 2);
    EXPECT_LT(spent, std::chrono::milliseconds(2 * kBusyMs - 150));
  }
  EXPECT_EQ(rows().size(), 2u);
  side_by_side();
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(count(cap, "event_persist_error"), 2);
}

// A store that cannot be written (a full disk, a folder gone read-only)
// refuses every row: said once, then counted, and the count is said once a
// row is stored again; the events still go out live.
TEST_F(CloudSyncTest, RowsAStoreThatCannotBeWrittenRefusesAreSaidOnceAndCounted) {
  struct Case {
    const char* name;
    void (core::testing::FullDisk::*refuse)(const std::filesystem::path&);
    const char* count_line;
  };
  const Case cases[] = {
      {"full disk", &core::testing::FullDisk::fill, "3 events could not be stored while the disk was full"},
      {"read-only folder", &core::testing::FullDisk::make_read_only,
       "3 events could not be stored while the store could not be written"},
  };
  core::testing::FullDisk disk;  // before the connections it should reach
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbOptions o;
    o.migration_ini = dir_.path() / "migration.ini";
    const auto folder = dir_.path() / ("store-" + std::to_string(++n));
    std::filesystem::create_directories(folder);
    init_db("sqlite:///" + (folder / "full.db").string(), o);
    CloudSyncService svc(options());
    const auto ev = dv::DeviceDisconnected("B9", dv::DeviceType::BRIDGE, clock_);
    core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
    (disk.*c.refuse)(folder);
    for (int i = 0; i < 3; ++i) svc._on_event(&ev);
    EXPECT_GT(disk.refused_writes(), 0);
    EXPECT_EQ(count(cap, "event_not_stored"), 1);
    EXPECT_EQ(count(cap, "event_persist_error"), 0);
    EXPECT_TRUE(rows().empty());
    disk.free();
    svc._on_event(&ev);
    svc._on_event(&ev);
    EXPECT_EQ(rows().size(), 2u);
    ASSERT_EQ(count(cap, "events_not_stored"), 1);
    for (const auto& r : cap.records()) {
      if (r.event != "events_not_stored") continue;
      const auto message =
          std::find_if(r.fields.begin(), r.fields.end(), [](const auto& f) { return f.first == "message"; });
      ASSERT_NE(message, r.fields.end());
      EXPECT_EQ(message->second, c.count_line);
    }
    close_db();
  }
}

TEST_F(CloudSyncTest, RefusedRecordIsStoredWithoutCanonicalMembers) {
  CloudSyncService svc(options());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  const auto ev = dv::BridgeSettingsApplied(" unknown ", Json::object(), clock_);
  svc._on_event(&ev);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(core::pytext::dumps_compact(*rows()[0].data),
            R"({"event_type":"BridgeSettingsApplied","bridge_serial":" unknown ","settings":{},"timestamp":1780000000.0})");
  ASSERT_EQ(count(cap, "canonical_build_failed"), 1);
  EXPECT_TRUE(cap.contains("bridge event requires non-empty subject.bridge_id"));
}

TEST_F(CloudSyncTest, RecordsBeforeTheCutoffAreStoredAsSentAndNeverPushed) {
  CloudSyncService svc(options());
  svc.start(ctx());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  auto before = dv::CrashDetected("K", "", clock_);
  before.timestamp = 1748044799.9;
  svc._on_event(&before);
  EXPECT_FALSE(svc.initial_push_done());
  EXPECT_EQ(count(cap, "event_filtered_before_cutoff"), 1);
  auto at = dv::CrashDetected("K", "", clock_);
  at.timestamp = 1748044800.0;
  svc._on_event(&at);
  EXPECT_TRUE(svc.initial_push_done());
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].timestamp, 1748044799);
  EXPECT_EQ(r[0].sent_to_server, events::SentState::Sent);
  EXPECT_EQ(r[1].sent_to_server, events::SentState::Unsent);
  ASSERT_EQ(requests("/api/push_event/").size(), 1u);
  const Json body = Json::parse(requests("/api/push_event/")[0].body);
  EXPECT_EQ(body["timestamp"], 1748044800.0);  // the record's own, over the current time
  EXPECT_EQ(body["event_type"], "service");
  EXPECT_EQ(body["machine_info"]["machine_id"], "M-1");
  EXPECT_EQ(requests("/api/push_event/")[0].header("User-Agent"), "TalvenorDurerV2/1.0");
  svc.stop();
}

TEST_F(CloudSyncTest, ExactlyOneImmediatePushUnderConcurrentHandlers) {
  CloudSyncService svc(options());
  config_->cloud_sync_enabled = false;
  svc.start(ctx());
  const auto first = dv::CrashDetected("K", "", clock_);
  svc._on_event(&first);  // switched off: no push, the flag stays down
  EXPECT_FALSE(svc.initial_push_done());
  config_->cloud_sync_enabled = true;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      const auto ev = dv::CrashDetected("K" + std::to_string(i), "", clock_);
      svc._on_event(&ev);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(requests("/api/push_event/").size(), 1u);
  EXPECT_EQ(rows().size(), 9u);
  svc.stop();
}

TEST_F(CloudSyncTest, PushRepliesAndFailures) {
  CloudSyncService svc(options());
  svc.start(ctx());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  const Json wire = Json::object({{"event_type", "service"}});
  reply("/api/push_event/", HttpReply{503, {}, "busy"});
  svc._immediate_push("CrashDetected", wire);
  reply("/api/push_event/", HttpReply{204, {}, ""});
  svc._immediate_push("CrashDetected", wire);
  EXPECT_EQ(names(cap), (std::vector<std::string>{"immediate_push_failed", "process_response_error",
                                                  "immediate_push_ok"}));
  EXPECT_TRUE(requests("/api/machines/").empty());  // a 204 has no body: nothing is fetched
  config_->cloud_sync_url = "not a url";
  cap.clear();
  svc._immediate_push("CrashDetected", wire);
  EXPECT_EQ(names(cap), std::vector<std::string>{"immediate_push_error"});
  svc.stop();
}

// The console behind a captive portal or an inspecting gateway: whatever
// answers in its place, the single push takes nothing from it and the batch
// leaves its rows unsent, a failure counted; they go once the console answers.
TEST_F(CloudSyncTest, ALoginPageIsNoDeliveryAndTheRowsGoOnceTheConsoleAnswers) {
  talvenor::testing::CaptivePortal portal;
  CloudSyncService svc(options());
  svc.start(ctx());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  const Json wire = Json::object({{"event_type", "service"}});
  std::int64_t ts = 1780000000 - 1000;
  for (const auto& c : portal.answers()) {
    const std::int64_t first = ts;
    add_rows(3, ts);
    ts += 3;
    auto unsent = [&] {
      int n = 0;
      for (const auto& r : rows()) n += r.sent_to_server == events::SentState::Unsent && r.timestamp >= first;
      return n;
    };
    reply("/api/push_event/", c.reply);
    reply("/api/push_events/", c.reply);
    cap.clear();
    svc._immediate_push("CrashDetected", wire);
    EXPECT_EQ(count(cap, "immediate_push_ok"), 0) << c.name;
    EXPECT_EQ(count(cap, "immediate_push_error"), 1) << c.name;
    svc._send_batch();
    EXPECT_EQ(count(cap, "batch_sent"), 0) << c.name;
    EXPECT_EQ(count(cap, "batch_send_failed"), 1) << c.name;
    EXPECT_EQ(svc.consecutive_failures(), 1) << c.name;
    EXPECT_EQ(unsent(), 3) << c.name;
    EXPECT_EQ(portal.request_count(), 0u) << c.name << ": the upload went on to the portal";

    reply("/api/push_event/", HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"});
    reply("/api/push_events/", HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"});
    cap.clear();
    svc._immediate_push("CrashDetected", wire);
    EXPECT_EQ(count(cap, "immediate_push_ok"), 1) << c.name;
    svc._send_batch();
    EXPECT_EQ(svc.consecutive_failures(), 0) << c.name;
    EXPECT_EQ(unsent(), 0) << c.name;
  }
  EXPECT_TRUE(requests("/api/machines/").empty()) << "no settings fetched on a page's word";
  svc.stop();
}

// ---------------------------------------------------------------- batches

TEST_F(CloudSyncTest, BatchesGoOutOldestFirstFiftyAtATime) {
  CloudSyncService svc(options());
  svc.start(ctx());
  add_rows(120, 1780000000 - 1000);
  for (int i = 0; i < 4; ++i) svc._send_batch();
  const auto batches = requests("/api/push_events/");
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::size_t> sizes;
  std::int64_t last = 0;
  for (const auto& b : batches) {
    const Json body = Json::parse(b.body);
    sizes.push_back(body["events"].size());
    for (const auto& e : body["events"]) {
      EXPECT_GT(e["n"].get<std::int64_t>(), last);
      last = e["n"];
    }
    EXPECT_EQ(body["machine_info"]["machine_id"], "M-1");
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Sent);
  EXPECT_EQ(cloud::durer_v2::get_effective_settings()->dump(), R"({"machine_settings":{}})");
  svc.stop();
}

// A stored row whose data is not JSON (damaged, or written by something else) stays
// unsent and is told once; the rows behind it, however many, still go out.
TEST_F(CloudSyncTest, ARowWhoseDataIsNotJsonHoldsUpNoOtherRow) {
  CloudSyncService svc(options());
  svc.start(ctx());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  {
    Session s = get_session();
    for (int i = 0; i < _BATCH_SIZE; ++i) {  // a whole batch of them, oldest of all
      s.execute("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, 'not {json', 0)",
                {events::SqlValue("bad-" + std::to_string(i)), events::SqlValue(std::int64_t{1780000000 - 5000 + i})});
    }
    s.commit();
  }
  add_rows(70, 1780000000 - 1000);
  for (int i = 0; i < 5; ++i) svc._send_batch();
  std::size_t sent = 0;
  for (const auto& b : requests("/api/push_events/")) sent += Json::parse(b.body)["events"].size();
  EXPECT_EQ(sent, 70u);
  int unsent = 0;
  for (const auto& r : rows()) {
    if (r.event_id.rfind("bad-", 0) == 0) {
      ++unsent;
      EXPECT_EQ(r.sent_to_server, events::SentState::Unsent) << r.event_id;
    } else {
      EXPECT_EQ(r.sent_to_server, events::SentState::Sent) << r.event_id;
    }
  }
  EXPECT_EQ(unsent, _BATCH_SIZE);
  EXPECT_EQ(count(cap, "event_data_unreadable"), _BATCH_SIZE) << "once each";
  EXPECT_EQ(count(cap, "batch_send_error"), 0);
  svc.stop();
}

// A backlog drains within one cycle while the console takes full batches,
// oldest first; a batch the console refuses ends the cycle with one failure.
TEST_F(CloudSyncTest, OneCycleSendsFullBatchesUntilAShortOneOrAFailure) {
  CloudSyncService svc(options());
  svc.start(ctx());
  add_rows(300, 1780000000 - 1000);
  svc._send_batch();
  auto firsts = [&] {
    std::vector<std::int64_t> out;
    for (const auto& b : requests("/api/push_events/")) {
      const Json body = Json::parse(b.body);
      EXPECT_EQ(body["events"].size(), static_cast<std::size_t>(_BATCH_SIZE));
      out.push_back(body["events"][0]["n"]);
    }
    return out;
  };
  const std::int64_t t0 = 1780000000 - 1000;
  EXPECT_EQ(firsts(), (std::vector<std::int64_t>{t0, t0 + 50, t0 + 100, t0 + 150, t0 + 200, t0 + 250}));
  for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Sent);

  // The console fails the second batch of the next cycle.
  add_rows(300, 1780000000);
  std::atomic<int> seen{0};
  server_.set_handler([&](const HttpExchange& x) {
    if (x.target.rfind("/api/push_events/", 0) == 0 && ++seen == 2) return HttpReply{503, {}, "down"};
    return HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"};
  });
  svc._send_batch();
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(svc.consecutive_failures(), 1);
  std::int64_t unsent = 0;
  for (const auto& r : rows()) unsent += r.sent_to_server == events::SentState::Unsent;
  EXPECT_EQ(unsent, 250);
  svc.stop();
}

// A cycle sends full batches while its time lasts, not a count of them, and
// never past its budget; the final send of stop is one batch. A cycle that
// ends at its budget with more rows waiting than it found says so once, with
// the count and the rates, and again only ten minutes later.
TEST_F(CloudSyncTest, ACycleKeepsToItsTimeBudgetAndAGrowingBacklogIsWarnedAbout) {
  config_->cloud_sync_enabled = false;  // the loop idles: the test runs each cycle itself
  CloudSyncService svc(options());
  svc.start(ctx());
  const std::int64_t t0 = 1780000000 - 100000;
  add_rows(2000, t0);
  // Each batch takes a second of the cycle, and 60 rows arrive meanwhile.
  std::atomic<std::int64_t> next_ts{1780000000};
  server_.set_handler([&](const HttpExchange& x) {
    if (x.target.rfind("/api/push_events/", 0) == 0) {
      add_rows(60, next_ts.fetch_add(60));
      clock_.advance(std::chrono::seconds(1));
    }
    return HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"};
  });
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  svc._send_batch();
  const std::size_t per_cycle = static_cast<std::size_t>(_CYCLE_SEND_BUDGET / std::chrono::seconds(1));
  EXPECT_EQ(requests("/api/push_events/").size(), per_cycle) << "a budget of seconds, a second a batch";
  auto warnings = [&] {
    std::vector<core::logging::Record> out;
    for (const auto& r : cap.records())
      if (r.event == "unsent_backlog_growing") out.push_back(r);
    return out;
  };
  ASSERT_EQ(warnings().size(), 1u);
  const auto w = warnings()[0];
  EXPECT_EQ(w.level, core::logging::WARNING);
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : w.fields) fields[k] = v.dump();
  const std::int64_t waiting = 2000 + 60 * static_cast<std::int64_t>(per_cycle) - 50 * static_cast<std::int64_t>(per_cycle);
  EXPECT_EQ(fields["unsent"], std::to_string(waiting));
  EXPECT_EQ(fields["grew_by"], std::to_string(waiting - 2000));
  EXPECT_EQ(fields["sent"], std::to_string(50 * per_cycle));
  EXPECT_EQ(fields["sent_per_min"], std::to_string(50 * 60)) << "50 rows a second";
  EXPECT_EQ(fields["stored_per_min"], std::to_string(60 * 60)) << "60 rows a second";

  // Growing still: no other warning within ten minutes, one after them.
  for (int i = 0; i < 5; ++i) svc._send_batch();
  EXPECT_EQ(warnings().size(), 1u);
  clock_.advance(BACKLOG_WARNING_INTERVAL);
  svc._send_batch();
  EXPECT_EQ(warnings().size(), 2u);

  const std::size_t before_stop = requests("/api/push_events/").size();
  svc.stop();  // the final send: one batch
  EXPECT_EQ(requests("/api/push_events/").size(), before_stop + 1);
}

// A cycle that sent every row it found leaves no backlog, however many rows
// came while it sent (they are the next cycle's); a refused batch leaves its
// rows behind, and growth then is a backlog.
TEST_F(CloudSyncTest, ACycleThatSentAllItFoundIsNoBacklogWhateverCameMeanwhile) {
  config_->cloud_sync_enabled = false;  // the loop idles: the test runs each cycle itself
  CloudSyncService svc(options());
  svc.start(ctx());
  std::atomic<std::int64_t> next_ts{1780000000};
  std::atomic<int> status{200};
  server_.set_handler([&](const HttpExchange& x) {
    if (x.target.rfind("/api/push_events/", 0) == 0) add_rows(60, next_ts.fetch_add(60));
    return HttpReply{status.load(), {}, R"({"effective_settings":{"machine_settings":{}}})"};
  });
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  add_rows(40, 1780000000 - 1000);
  svc._send_batch();  // one short batch of 40, while 60 came
  ASSERT_EQ(requests("/api/push_events/").size(), 1u);
  EXPECT_EQ(count(cap, "unsent_backlog_growing"), 0);
  status = 503;
  svc._send_batch();  // refused: the 60 stay, and 60 more came
  EXPECT_EQ(count(cap, "unsent_backlog_growing"), 1);
  svc.stop();
}

// Ten badges make 1,020 rows a minute: ten minutes of the batch loop's 30 s
// cycles (on the fake clock) keep the waiting rows level, and nothing is
// warned about.
TEST_F(CloudSyncTest, ASustainedThousandTwentyRowsAMinuteKeepTheUnsentRowsLevel) {
  std::atomic<std::size_t> batches{0};
  server_.set_handler([&](const HttpExchange& x) {
    if (x.target.rfind("/api/push_events/", 0) == 0) {
      clock_.advance(std::chrono::milliseconds(100));  // a console that takes its time
      ++batches;
    }
    return HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"};
  });
  CloudSyncService svc(options());
  svc.start(ctx());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  auto unsent = [] {
    Session s = get_session();
    return events::count_events(s, {.sent_to_server = events::SentState::Unsent});
  };
  std::int64_t ts = 1780000000;
  std::vector<std::int64_t> waiting;
  for (int cycle = 0; cycle < 20; ++cycle) {
    add_rows(510, ts);  // half a minute of rows
    ts += 510;
    ASSERT_TRUE(clock_.wait_for_waiters(2));
    const std::size_t before = batches.load();
    clock_.advance(std::chrono::seconds(_BATCH_INTERVAL));
    ASSERT_TRUE(eventually([&] { return batches.load() > before; })) << cycle;
    ASSERT_TRUE(clock_.wait_for_waiters(2)) << cycle;  // the cycle is over
    waiting.push_back(unsent());
  }
  // Level: no more than the heartbeat records a bus worker may store after a cycle.
  EXPECT_LE(*std::max_element(waiting.begin(), waiting.end()), 2) << ::testing::PrintToString(waiting);
  EXPECT_EQ(count(cap, "unsent_backlog_growing"), 0);
  svc.stop();
}

TEST_F(CloudSyncTest, FailedBatchesCountAndLeaveRowsUnsent) {
  CloudSyncService svc(options());
  svc.start(ctx());
  add_rows(3, 1780000000);
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  reply("/api/push_events/", HttpReply{503, {}, "down"});
  for (int i = 0; i < 3; ++i) svc._send_batch();
  std::vector<std::string> backoffs;
  for (const auto& r : cap.records())
    if (r.event == "batch_send_failed")
      for (const auto& [k, v] : r.fields)
        if (k == "next_backoff_s") backoffs.push_back(v.dump());
  EXPECT_EQ(backoffs, (std::vector<std::string>{"10", "20", "40"}));
  EXPECT_EQ(svc.consecutive_failures(), 3);
  for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Unsent);
  reply("/api/push_events/", HttpReply{200, {}, R"({"effective_settings":{}})"});
  svc._send_batch();
  EXPECT_EQ(svc.consecutive_failures(), 0);
  EXPECT_EQ(requests("/api/push_events/").back().body, requests("/api/push_events/").front().body);
  svc.stop();
}

TEST_F(CloudSyncTest, ReplyWithoutDocumentFetchesItAndPruningKeepsUnsentRows) {
  CloudSyncService svc(options());
  svc.start(ctx());
  const std::int64_t cutoff = 1780000000 - _CLEANUP_AGE;
  add_rows(1, cutoff - 1, events::SentState::Sent);
  add_rows(1, cutoff, events::SentState::Sent);
  add_rows(1, cutoff - 5000, events::SentState::Unsent);
  auto left = [&] {
    std::vector<std::string> ids;
    for (const auto& r : rows()) ids.push_back(r.event_id);
    return ids;
  };
  // Sent rows before the cut-off go; unsent ones stay however old.
  svc._cleanup_old_events();
  EXPECT_EQ(left(), (std::vector<std::string>{"row-" + std::to_string(cutoff - 5000), "row-" + std::to_string(cutoff)}));
  // The console's answer without a document (a bare array or {} would be a gateway's).
  reply("/api/push_events/", HttpReply{200, {}, R"({"effective_settings":null})"});
  reply("/api/machines/", HttpReply{200, {}, R"({"bridge_settings":{"a":1}})"});
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  svc._send_batch();
  const auto gets = requests("/api/machines/M-1/settings/effective");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(cloud::durer_v2::get_effective_settings()->dump(), R"({"bridge_settings":{"a":1}})");
  EXPECT_EQ(count(cap, "effective_settings_stored_from_get"), 1);
  // The old row went up in this batch; sent now, the batch's pruning takes it.
  EXPECT_EQ(left(), (std::vector<std::string>{"row-" + std::to_string(cutoff)}));
  svc.stop();
}

// Each cycle keeps the store within the configured cap, the switch off too
// (rows are stored all the same), and says how many rows it deleted: the
// oldest sent ones, never an unsent one.
TEST_F(CloudSyncTest, EachCycleKeepsTheStoreWithinItsCapAndSaysHowManyRowsWent) {
  config_->cloud_sync_enabled = false;
  config_->db_max_size_mb = 1;
  {
    Session s = get_session();
    const std::string filler(500, 'x');
    for (int i = 0; i < 4000; ++i)
      events::add(s, events::Event{"sent-" + std::to_string(i), 1780000000 - 10000 + i,
                                   Json::object({{"p", filler}}), events::SentState::Sent});
    add(s, events::Event{"unsent-oldest", 1700000000, Json::object({{"p", filler}}), events::SentState::Unsent});
    s.commit();
  }
  CloudSyncService svc(options());
  svc.start(ctx());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(std::chrono::seconds(_BATCH_INTERVAL));
  ASSERT_TRUE(eventually([&] { return count(cap, "store_cap_trimmed") == 1; }));
  std::map<std::string, Json> fields;
  for (const auto& r : cap.records())
    if (r.event == "store_cap_trimmed")
      for (const auto& [k, v] : r.fields) fields[k] = v;
  const auto left = rows();
  EXPECT_EQ(fields["deleted"].get<std::int64_t>(), 4001 - static_cast<std::int64_t>(left.size()));
  EXPECT_EQ(fields["cap_bytes"], 1024 * 1024);
  EXPECT_LE(fields["store_bytes"].get<std::int64_t>(), 1024 * 1024);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.front().event_id, "unsent-oldest");
  EXPECT_EQ(left.back().event_id, "sent-3999");
  svc.stop();
}

// Unsent rows past the cap: with the switch off nothing will ever send them,
// so the oldest go until the store is back within its cap, and a WARNING in
// each pass that drops any says how many and that they are lost for good;
// with the switch on and the console refusing them they all stay, as the
// cap has always kept them.
TEST_F(CloudSyncTest, PastTheCapUnsentRowsAreDroppedOnlyWithTheSwitchOff) {
  for (const bool sync_on : {false, true}) {
    SCOPED_TRACE(sync_on ? "switch on, console refusing" : "switch off");
    config_->cloud_sync_enabled = sync_on;
    config_->db_max_size_mb = 1;
    reply("/api/push_events/", HttpReply{503, {}, "down"});
    const std::string filler(500, 'x');
    std::int64_t next_ts = 1780000000 - 100000;
    auto add_unsent = [&](int n) {
      Session s = get_session();
      for (int i = 0; i < n; ++i, ++next_ts)
        events::add(s, events::Event{"unsent-" + std::to_string(next_ts), next_ts, Json::object({{"p", filler}}),
                                     events::SentState::Unsent});
      s.commit();
    };
    auto store_bytes = [] {
      Session s = get_session();
      return store_size(s).used_bytes;
    };
    auto field = [](const core::logging::Record& r, std::string_view key) {
      for (const auto& [k, v] : r.fields)
        if (k == key) return v;
      return Json();
    };
    {
      Session s = get_session();
      events::delete_events(s, {});
      s.commit();
    }
    add_unsent(4000);
    ASSERT_GT(store_bytes(), 2 * 1024 * 1024);
    CloudSyncService svc(options());
    core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
    svc.start(ctx());
    for (int cycle = 1; cycle <= 2; ++cycle) {
      SCOPED_TRACE(cycle);
      if (cycle == 2) add_unsent(3000);  // as badges keep coming with the switch left off
      const std::int64_t unsent_before = static_cast<std::int64_t>(rows().size());
      const std::string oldest_before = rows().front().event_id;
      cap.clear();
      const std::string_view awaited = sync_on ? "store_cap_unsent_rows_kept" : "store_cap_unsent_rows_dropped";
      // Cycles pass until the one awaited has run; a later one finds nothing more to do.
      auto cycles_until = [&](auto done) {
        return eventually([&] {
          if (done()) return true;
          if (clock_.wait_for_waiters(2, std::chrono::milliseconds(1))) clock_.advance(std::chrono::seconds(_BATCH_INTERVAL));
          return false;
        });
      };
      if (sync_on && cycle == 2) {
        // Warned once until the store is back within its cap: the cycle's end is its failed send.
        ASSERT_TRUE(cycles_until([&] { return count(cap, "batch_send_failed") >= 1; }));
        ASSERT_TRUE(clock_.wait_for_waiters(2));
      } else {
        ASSERT_TRUE(cycles_until([&] { return count(cap, awaited) >= 1; }));
        ASSERT_TRUE(clock_.wait_for_waiters(2));
        EXPECT_EQ(count(cap, awaited), 1);
      }
      const auto left = rows();
      if (sync_on) {
        EXPECT_EQ(static_cast<std::int64_t>(left.size()), unsent_before) << "an unsent row went";
        EXPECT_EQ(left.front().event_id, oldest_before);
        EXPECT_GT(store_bytes(), 1024 * 1024);
        EXPECT_EQ(count(cap, "store_cap_unsent_rows_dropped"), 0);
        continue;
      }
      EXPECT_LE(store_bytes(), 1024 * 1024);
      ASSERT_FALSE(left.empty());
      EXPECT_EQ(left.back().event_id, "unsent-" + std::to_string(next_ts - 1)) << "the newest are kept";
      const std::int64_t dropped = unsent_before - static_cast<std::int64_t>(left.size());
      EXPECT_GT(dropped, 0);
      // The oldest went: what is left follows on without a gap.
      EXPECT_EQ(left.front().event_id, "unsent-" + std::to_string(next_ts - static_cast<std::int64_t>(left.size())));
      for (const auto& r : cap.records()) {
        if (r.event != awaited) continue;
        EXPECT_EQ(r.level, core::logging::WARNING);
        EXPECT_EQ(field(r, "dropped"), dropped);
        EXPECT_EQ(field(r, "cap_bytes"), 1024 * 1024);
        const std::string detail = field(r, "detail").get<std::string>();
        EXPECT_NE(detail.find(std::to_string(dropped) + " oldest unsent events"), std::string::npos) << detail;
        EXPECT_NE(detail.find("lost for good"), std::string::npos) << detail;
        EXPECT_NE(detail.find("switching cloud sync on later will not send them"), std::string::npos) << detail;
      }
    }
    svc.stop();
  }
}

TEST_F(CloudSyncTest, PushedDocumentsAreLoggedOnlyWhenTheyChange) {
  CloudSyncService svc(options());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  core::http::Response r;
  r.status_code = 200;
  r.content =
      R"({"effective_settings":{"bridge_override_enabled":1,"bridge_settings":[1,2],)"
      R"("machine_settings":{"mqtt":{"host":"h.invalid","port":8883,"password":"pw-secret","token":"tk-secret"}}}})";
  svc._process_response(r);
  svc._process_response(r);
  EXPECT_EQ(names(cap), (std::vector<std::string>{"effective_settings_received", "mqtt_settings_from_cloud",
                                                  "effective_settings_stored_from_push",
                                                  "effective_settings_stored_from_push"}));
  EXPECT_FALSE(cap.contains("pw-secret"));
  EXPECT_FALSE(cap.contains("tk-secret"));
  const auto rec = cap.records()[0];
  EXPECT_EQ(core::pytext::dumps_compact(Json(rec.fields[0].second)), "true");   // bridge_override
  EXPECT_EQ(core::pytext::dumps_compact(Json(rec.fields[2].second)), "0");      // bridge_keys of a list
  cap.clear();
  r.content = "{not json";
  svc._process_response(r);
  EXPECT_EQ(names(cap), std::vector<std::string>{"process_response_error"});
  EXPECT_TRUE(requests("/api/machines/").empty());
}

// ---------------------------------------------------------------- MQTT side

TEST_F(CloudSyncTest, MqttRouting) {
  auto mqtt = std::make_shared<RecordingMqtt>();
  auto o = options();
  o.make_mqtt = [mqtt](const Json& info) {
    EXPECT_EQ(info["machine_id"], "M-1");
    return mqtt;
  };
  CloudSyncService svc(o);
  svc._mqtt_publish("CrashDetected", Json::object());  // no client yet: nothing
  svc.start(ctx());
  EXPECT_EQ(mqtt->statuses, std::vector<std::string>{"online"});
  const auto ble = dv::BleAdvertisementReceived("B1", std::nullopt, -40, Json::object(), clock_);
  svc._on_event(&ble);
  mqtt->adv_topic = "talvenor/machines/M-1/advertisements";
  svc._on_event(&ble);
  svc._mqtt_publish("CrashDetected", Json::object({{"k", 1}}));
  ASSERT_EQ(mqtt->sent.size(), 3u);
  EXPECT_EQ(mqtt->sent[0].topic, "<events>");
  EXPECT_EQ(mqtt->sent[1].topic, "talvenor/machines/M-1/advertisements");
  EXPECT_EQ(mqtt->sent[1].qos, 1);
  EXPECT_EQ(mqtt->sent[1].payload["event_type"], "ble_advertisement_summary");  // the wire data's own
  EXPECT_EQ(mqtt->sent[1].payload["timestamp"], kNow);
  EXPECT_EQ(mqtt->sent[2].payload["timestamp"], kNow);  // none in the data: the current time
  EXPECT_EQ(mqtt->sent[2].payload["k"], 1);
  svc.stop();

  mqtt->is_enabled = false;
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  svc.start(ctx());
  EXPECT_EQ(count(cap, "mqtt_not_enabled_no_host"), 1);
  svc._mqtt_publish("CrashDetected", Json::object());
  EXPECT_EQ(mqtt->sent.size(), 3u);
  svc.stop();

  auto o2 = options();
  o2.make_mqtt = [](const Json&) -> std::shared_ptr<CloudSyncMqtt> { throw std::runtime_error("no client"); };
  CloudSyncService failing(o2);
  failing.start(ctx());
  EXPECT_EQ(count(cap, "mqtt_init_skipped"), 1);
  failing.stop();
}

// Settings arrive after start (this host keeps none on disk): the first
// stored document that names a broker brings the MQTT side up, from a batch
// reply or from the immediate push's reply.
TEST_F(CloudSyncTest, MqttComesUpOnceAStoredDocumentNamesABroker) {
  const std::string with_broker =
      R"({"effective_settings":{"machine_settings":{"mqtt":{"host":"127.0.0.1","port":1883}}}})";
  struct Case {
    const char* name;
    bool by_push;  // else by a batch
  };
  std::int64_t ts = 1780000000;
  for (const Case c : {Case{"batch reply", false}, Case{"push reply", true}}) {
    SCOPED_TRACE(c.name);
    cloud::durer_v2::set_effective_settings(Json());
    reply("/api/push_events/", HttpReply{200, {}, with_broker});
    reply("/api/push_event/", HttpReply{200, {}, c.by_push ? with_broker : R"({"effective_settings":{}})"});
    auto mqtt = std::make_shared<RecordingMqtt>();
    mqtt->is_enabled = false;
    std::atomic<int> made{0};
    auto o = options();
    o.make_mqtt = [&, mqtt](const Json&) {
      ++made;
      // A client reads the broker from the stored settings, as DurerMqtt does.
      auto ms = cloud::durer_v2::get_effective_machine_settings();
      mqtt->is_enabled = ms && ms->contains("mqtt");
      return mqtt;
    };
    CloudSyncService svc(o);
    core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
    svc.start(ctx());
    EXPECT_EQ(count(cap, "mqtt_not_enabled_no_host"), 1);
    if (c.by_push) {
      const auto ev = dv::CrashDetected("K", "", clock_);
      svc._on_event(&ev);
    } else {
      add_rows(1, ts++);
      ASSERT_TRUE(clock_.wait_for_waiters(2));
      clock_.advance(std::chrono::seconds(30));
    }
    ASSERT_TRUE(eventually([&] { return count(cap, "mqtt_initialised") == 1; }));
    EXPECT_EQ(made.load(), 2);
    {
      std::lock_guard l(mqtt->mu);
      EXPECT_EQ(mqtt->statuses, std::vector<std::string>{"online"});
    }
    svc._mqtt_publish("CrashDetected", Json::object({{"k", 1}}));
    {
      std::lock_guard l(mqtt->mu);
      EXPECT_FALSE(mqtt->sent.empty());
    }
    // Up now: later documents make no other client.
    add_rows(1, ts++);
    svc._send_batch();
    EXPECT_EQ(made.load(), 2);
    svc.stop();
  }
}

// A stored "mqtt" block that names a broker but no client can be made of,
// with no broker ever in force: warned about once, not at every cycle, and
// once more only when the block changes.
TEST_F(CloudSyncTest, AMalformedBrokerBlockIsWarnedAboutOnceAndAgainOnlyWhenItChanges) {
  auto store_block = [](const char* block) {
    cloud::durer_v2::set_effective_settings(
        Json::object({{"machine_settings", Json::object({{"mqtt", Json::parse(block)}})}}));
  };
  store_block(R"({"host":"127.0.0.1","port":70000})");
  // Each reply stores the block in force now, as the console would.
  auto replies_keep_the_block = [this] {
    reply("/api/push_events/",
          HttpReply{200, {}, Json::object({{"effective_settings", *cloud::durer_v2::get_effective_settings()}}).dump()});
  };
  replies_keep_the_block();
  CloudSyncService svc(options());  // the real MQTT side, which judges the block
  core::logging::ScopedCapture mqtt_cap(MQTT_CLIENT_LOGGER);
  svc.start(ctx());
  std::int64_t ts = 1780000000;
  std::size_t cycles = 0;
  auto cycle = [&] {
    add_rows(1, ts++);  // a batch to send, so the cycle is seen to pass
    ASSERT_TRUE(clock_.wait_for_waiters(2));
    clock_.advance(std::chrono::seconds(_BATCH_INTERVAL));
    ++cycles;
    ASSERT_TRUE(eventually([&] { return requests("/api/push_events/").size() == cycles; }));
    ASSERT_TRUE(clock_.wait_for_waiters(2));  // the cycle, its MQTT decision included, is over
  };
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_EQ(count(mqtt_cap, "mqtt_settings_refused"), 1);
  store_block(R"({"host":"127.0.0.1","keepalive_sec":"x"})");
  replies_keep_the_block();
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(count(mqtt_cap, "mqtt_settings_refused"), 2);
  // A sound block brings the link up at the next cycle.
  store_block(R"({"host":"127.0.0.1","port":1})");
  replies_keep_the_block();
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  cycle();
  EXPECT_EQ(count(cap, "mqtt_initialised"), 1);
  EXPECT_EQ(count(mqtt_cap, "mqtt_settings_refused"), 2);
  svc.stop();
}

TEST_F(CloudSyncTest, TheFinalSendOfStopBringsNoMqttClientUp) {
  reply("/api/push_events/",
        HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{"mqtt":{"host":"127.0.0.1"}}}})"});
  std::atomic<int> made{0};
  auto o = options();
  o.make_mqtt = [&](const Json&) {
    ++made;
    auto m = std::make_shared<RecordingMqtt>();
    m->is_enabled = false;
    return m;
  };
  CloudSyncService svc(o);
  svc.start(ctx());
  add_rows(2, 1780000000);
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  svc.stop();
  ASSERT_EQ(requests("/api/push_events/").size(), 1u);  // the final send stored the document
  EXPECT_TRUE(cloud::durer_v2::get_effective_machine_settings()->contains("mqtt"));
  EXPECT_EQ(made.load(), 1);  // start's decision only
  EXPECT_EQ(count(cap, "mqtt_initialised"), 0);
}

// A console that takes requests and never answers: stop keeps its bound on
// the fake clock, abandoning the batch in flight and its own final send.
TEST_F(CloudSyncTest, StopKeepsItsBoundAgainstAStalledConsole) {
  add_rows(2, 1780000000);
  // Shared with the handler: the server reads the abandoned final send only after
  // the batch's answer, which may be after this test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.set_handler([release](const HttpExchange&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return HttpReply{200, {}, R"({"effective_settings":{}})"};
  });
  CloudSyncService svc(options());
  svc.start(ctx());
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return server_.request_count() == 1; }));  // the batch, in flight

  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  // Time passes on the fake clock only; the console never answers.
  const StopRun run = stop_while_fake_time_passes(svc, [&] { release->store(true); });
  ASSERT_TRUE(run.within) << "stop still running against the stalled console";
  EXPECT_GE(run.fake_s, CLOUD_SYNC_STOP_BOUND_S);
  EXPECT_EQ(count(cap, "stop_bound_reached"), 1);
  EXPECT_EQ(count(cap, "cloud_sync_stopped"), 1);
  EXPECT_EQ(svc.consecutive_failures(), 0);  // abandoned, not failed
  for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Unsent);
}

// A broker that never answers holds the batch thread in the client's
// connect. The stop asks the MQTT side to end it, so the thread ends within
// the stop; a connect that ignores that is left past its join, and the stop
// still keeps its bound.
TEST_F(CloudSyncTest, StopEndsAnMqttConnectUnderWayOrKeepsItsBoundWhileItHolds) {
  class StalledConnect final : public CloudSyncMqtt {
   public:
    explicit StalledConnect(bool ends) : ends_on_stop(ends) {}
    bool enabled() override { return cloud::durer_v2::get_effective_machine_settings().has_value(); }
    void set_status(std::string_view) override {
      entered = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string get_advertisement_topic() override { return ""; }
    void publish_to_topic(const std::string&, const Json&, int) override {}
    void publish_event(const Json&) override {}
    void stop_connecting() override {
      stop_asked = true;
      if (ends_on_stop) release = true;
    }
    const bool ends_on_stop;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> stop_asked{false};
  };
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "a connect the stop ends" : "a connect that holds");
    reply("/api/push_events/",
          HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{"mqtt":{"host":"127.0.0.1"}}}})"});
    auto mqtt = std::make_shared<StalledConnect>(ends);
    auto o = options();
    o.make_mqtt = [mqtt](const Json&) { return mqtt; };
    cloud::durer_v2::set_effective_settings(Json());
    CloudSyncService svc(o);
    svc.start(ctx());
    add_rows(1, 1780000000 + (ends ? 0 : 1));
    ASSERT_TRUE(clock_.wait_for_waiters(2));
    clock_.advance(std::chrono::seconds(30));
    ASSERT_TRUE(eventually([&] { return mqtt->entered.load(); }));

    const StopRun run = stop_while_fake_time_passes(svc, [&] { mqtt->release = true; });
    ASSERT_TRUE(run.within) << "stop waited for the MQTT connect";
    EXPECT_TRUE(mqtt->stop_asked.load());
    if (ends)
      EXPECT_LT(run.fake_s, STOP_JOIN_TIMEOUT_S) << "the batch thread was left past its join";
    else
      EXPECT_LT(run.fake_s, CLOUD_SYNC_STOP_BOUND_S);  // the joins' bound, before the whole stop's
  }
}

TEST_F(CloudSyncTest, AnMqttClientBroughtUpAsTheStopComesIsToldToStopConnecting) {
  // The batch loop makes the client while the stop runs: the stop finds no
  // client yet, so the client must learn of the stop as it is stored.
  struct Gate {
    std::atomic<int> made{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  };
  class HeldConnect final : public CloudSyncMqtt {
   public:
    bool enabled() override { return cloud::durer_v2::get_effective_machine_settings().has_value(); }
    void set_status(std::string_view) override {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string get_advertisement_topic() override { return ""; }
    void publish_to_topic(const std::string&, const Json&, int) override {}
    void publish_event(const Json&) override {}
    void stop_connecting() override { release = true; }
    std::atomic<bool> release{false};
  };
  reply("/api/push_events/",
        HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{"mqtt":{"host":"127.0.0.1"}}}})"});
  auto mqtt = std::make_shared<HeldConnect>();
  auto gate = std::make_shared<Gate>();
  auto o = options();
  o.make_mqtt = [mqtt, gate](const Json&) {
    if (gate->made.fetch_add(1) > 0) {  // the batch loop's, not start's
      gate->entered = true;
      while (!gate->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mqtt;
  };
  cloud::durer_v2::set_effective_settings(Json());
  CloudSyncService svc(o);
  svc.start(ctx());
  add_rows(1, 1780000000);
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); }));

  // The client is handed over once the stop waits (its bound's thread and
  // its joins, both after it looked for a client).
  std::jthread opener([&] {
    clock_.wait_for_waiters(2);
    gate->open = true;
  });
  const StopRun run = stop_while_fake_time_passes(svc, [&] {
    gate->open = true;
    mqtt->release = true;
  });
  ASSERT_TRUE(run.within);
  EXPECT_LT(run.fake_s, STOP_JOIN_TIMEOUT_S) << "the client made during the stop went on connecting";
}

// ---------------------------------------------------------------- life cycle

TEST_F(CloudSyncTest, HealthFollowsTheBatchThreadAndTheSwitch) {
  CloudSyncService svc(options());
  EXPECT_EQ(svc.is_healthy(), true);
  svc.start(ctx());
  EXPECT_EQ(svc.is_healthy(), true);
  svc.stop();
  EXPECT_EQ(svc.is_healthy(), false);
  config_->cloud_sync_enabled = false;
  EXPECT_EQ(svc.is_healthy(), true);
  CloudSyncService never(options());
  core::logging::ScopedCapture cap(CLOUD_SYNC_LOGGER);
  never.stop();
  EXPECT_EQ(names(cap), std::vector<std::string>{"cloud_sync_stopped"});
}

TEST_F(CloudSyncTest, LoopsRunOnTheFakeClockAndARestartKeepsOneSubscription) {
  CloudSyncService svc(options());
  svc.start(ctx());
  svc.stop();
  svc.start(ctx());  // a restart in place
  EXPECT_EQ(svc.boot_seq(), 2);
  bus_->publish(std::make_shared<const dv::CrashDetected>("K", "", clock_));
  ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return requests("/api/push_event/").size() == 1; }));

  // The first batch one full wait after start; then the heartbeat at 300 s.
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(std::chrono::seconds(29));
  EXPECT_TRUE(requests("/api/push_events/").empty());
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return requests("/api/push_events/").size() == 1; }));

  manager_->_scan_devices();  // three devices, one bridge (each stored as a connect)
  auto heartbeat = [&]() -> std::optional<Json> {
    for (const auto& r : rows())
      if (r.data && r.data->value("event_type", "") == "service" && r.data->value("action", "") == "heartbeat")
        return *r.data;
    return std::nullopt;
  };
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(clock_.wait_for_waiters(2));
    clock_.advance(std::chrono::seconds(30));
  }
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  EXPECT_FALSE(heartbeat());  // 270 s after start: not yet
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  // A wall clock set back a day changes no interval: the uptime still counts from start.
  clock_.set_time(clock_.time() - 86400.0);
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return heartbeat().has_value(); }));
  const Json hb = *heartbeat();
  EXPECT_EQ(hb["action"], "heartbeat");
  EXPECT_EQ(hb["device_count"], 3);
  EXPECT_EQ(hb["bridge_count"], 1);
  EXPECT_GE(hb["uptime"].get<double>(), 300.0);
  EXPECT_LT(hb["uptime"].get<double>(), 400.0);
  svc.stop();
  EXPECT_FALSE(svc.is_healthy().value());
}

// A failed cycle backs off, whether the console refused the batch or the
// store could not mark the posted rows sent (a full disk): the same rows go
// again after 10, 20, 40 s, not every interval, and once the store takes the
// mark the rows are sent and the interval is back.
TEST_F(CloudSyncTest, BatchBackoffWaitsOnTheFakeClock) {
  const struct {
    const char* name;
    int status;
    bool store_fails;
  } cases[] = {{"the console refuses", 503, false}, {"the store cannot mark the rows sent", 200, true}};
  std::int64_t ts = 1780000000 - 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_rows(2, ts);
    ts += 2;
    reply("/api/push_events/", HttpReply{c.status, {}, R"({"effective_settings":{}})"});
    if (c.store_fails) {
      Session s = get_session();
      s.execute("CREATE TRIGGER full_disk BEFORE UPDATE OF sent_to_server ON event "
                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
      s.commit();
    }
    const std::size_t before = requests("/api/push_events/").size();
    CloudSyncService svc(options());
    svc.start(ctx());
    auto after = [&](int seconds, std::size_t expected) {
      ASSERT_TRUE(clock_.wait_for_waiters(2));
      clock_.advance(std::chrono::seconds(seconds - 1));
      EXPECT_EQ(requests("/api/push_events/").size() - before, expected - 1) << seconds;
      clock_.advance(std::chrono::seconds(1));
      ASSERT_TRUE(eventually([&] { return requests("/api/push_events/").size() - before == expected; })) << seconds;
    };
    after(30, 1);
    after(10, 2);
    after(20, 3);
    after(40, 4);
    // Counted once the loop has the answer, after the console saw the request.
    EXPECT_TRUE(eventually([&] { return svc.consecutive_failures() == 4; })) << svc.consecutive_failures();
    for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server == events::SentState::Unsent, r.timestamp >= ts - 2) << r.event_id;

    // The console takes the rows again, or the disk has room again.
    reply("/api/push_events/", HttpReply{200, {}, R"({"effective_settings":{}})"});
    if (c.store_fails) {
      Session s = get_session();
      s.execute("DROP TRIGGER full_disk");
      s.commit();
    }
    after(80, 5);
    ASSERT_TRUE(eventually([&] { return svc.consecutive_failures() == 0; }));
    for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Sent) << r.event_id;
    svc.stop();
  }
}

// A batch's request holds no database session: while the console takes its
// time, the bus's rows get every session's turn at once.
TEST_F(CloudSyncTest, ABatchInFlightLeavesTheDatabaseToTheOthers) {
  DbOptions o;
  o.migration_ini = dir_.path() / "migration.ini";
  o.busy_timeout_ms = 1000;  // a turn's longest wait
  init_db("sqlite:///" + (dir_.path() / "durer_v2.db").string(), o);
  CloudSyncService svc(options());
  svc.start(ctx());
  add_rows(60, 1780000000 - 1000);
  std::atomic<int> held_up{0};
  server_.set_handler([&](const HttpExchange& x) {
    if (x.target.rfind("/api/push_events/", 0) == 0) {
      const auto t0 = std::chrono::steady_clock::now();
      {
        std::vector<std::unique_ptr<Session>> all;
        for (std::size_t i = 0; i < KEPT_SESSIONS; ++i) all.emplace_back(new Session(get_session()));
      }
      if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(500)) ++held_up;
    }
    return HttpReply{200, {}, R"({"effective_settings":{"machine_settings":{}}})"};
  });
  svc._send_batch();
  EXPECT_EQ(requests("/api/push_events/").size(), 2u);
  EXPECT_EQ(held_up.load(), 0);
  for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Sent);
  svc.stop();
}

TEST_F(CloudSyncTest, StopWaitsForABatchInFlight) {
  CloudSyncService svc(options());
  add_rows(2, 1780000000);
  std::atomic<bool> release{false};
  server_.set_handler([&](const HttpExchange& x) {
    if (x.target.rfind("/api/push_events/", 0) == 0)
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return HttpReply{200, {}, R"({"effective_settings":{}})"};
  });
  svc.start(ctx());
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return server_.request_count() == 1; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // past stop's 5 s join
    release = true;
  });
  svc.stop();
  releaser.join();
  // The final send waited for the batch and found nothing left to send.
  EXPECT_EQ(requests("/api/push_events/").size(), 1u);
  for (const auto& r : rows()) EXPECT_EQ(r.sent_to_server, events::SentState::Sent);
}

}  // namespace
}  // namespace talvenor::durer_v2
