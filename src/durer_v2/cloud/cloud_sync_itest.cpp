// The orchestrator with the cloud sync service, the ten records on the real
// bus, a console on loopback and the fake clock; python3 reads every stored
// row as JSON through the sqlite3 command line.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/durer_v2_settings_cache.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "devices/manager/device_manager.h"
#include "durer_v2/cloud/cloud_sync.h"
#include "durer_v2/cloud/db_session.h"
#include "durer_v2/orchestrator.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

namespace dv = talvenor::devices;
using Json = nlohmann::ordered_json;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

// Polls `p` every 10 ms of real time, since the bus workers and HTTP threads do not run on the
// fake clock. The last call after the deadline counts a condition that came true during the final
// sleep; false means it never held. `p` may run many times, so it must be repeatable.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

TEST(CloudSyncEndToEnd, RecordsOnTheBusReachTheConsole) {
  // A proxy named in the host's environment could otherwise take the requests meant for the
  // loopback console.
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(n);
  talvenor::testing::TempDir dir("cloud-sync-e2e");
  platform::TempRegistry reg(true);
  core::FakeClock clock;
  // Later than the service's filter cut-off of 1748044800: records stamped before that are stored
  // as already sent and never pushed, so no request would come.
  clock.set_time(1780000000.0);
  settings::QdmGate gate(settings::QdmGate::Options{
      .clock = &clock, .read = [] { return settings::CloudSyncState{true, "test switch"}; }});
  // The global gate points at a local object, so it has to be reset before this test returns.
  settings::set_gate_for_testing(&gate);
  // The settings name a real broker when one is installed.
  std::unique_ptr<cloud::mqtt::testing::Mosquitto> broker;
  // Without mosquitto the document stays `{"a":1}`, names no broker, and the MQTT check further
  // down is skipped.
  Json settings = Json::parse(R"({"a":1})");
  if (cloud::mqtt::testing::Mosquitto::available()) {
    broker = std::make_unique<cloud::mqtt::testing::Mosquitto>();
    broker->add_user("M-1", "jwt-e2e");
    // The token is the password registered for user M-1, and M-1 is also the machine id reported
    // below.
    settings["machine_settings"] = {{"mqtt", {{"host", "127.0.0.1"}, {"port", broker->plain_port()}, {"jwt_token", "jwt-e2e"}}}};
  }
  cloud::durer_v2::set_effective_settings(settings);
  BeastHttpServer console;
  // The console answers with the document already in the cache, so storing a reply leaves it equal
  // to `settings`, as checked later.
  const std::string reply = Json::object({{"effective_settings", settings}}).dump();
  console.set_handler([reply](const HttpExchange&) { return HttpReply{200, {}, reply}; });
  talvenor::testing::ScopedEnv base("TALVENOR_API_BASE_URL", console.base_url() + "/api");
  dir.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");

  OrchestratorOptions o;
  o.load_config = [&] {
    Config c;
    c.db_dir = dir.path().string();
    // The pushes go to this address; the settings fetch takes its base from TALVENOR_API_BASE_URL
    // instead.
    c.cloud_sync_url = console.base_url() + "/api/";
    return c;
  };
  // Keeps the orchestrator's own database address but swaps in the scratch migration file.
  o.init_db = [&](const std::string& uri) {
    DbOptions d;
    d.migration_ini = dir.path() / "migration.ini";
    init_db(uri, d);
  };
  o.make_device_manager = [&](dv::EventBus& bus) {
    dv::DeviceManagerOptions m;
    m.clock = &clock;
    m.forget = [](const std::string&) {};
    return std::make_shared<dv::DeviceManager>(bus, m);
  };
  o.clock = &clock;
  o.listen_signals = false;
  Orchestrator orch(o);
  CloudSyncService::Options so;
  so.clock = &clock;
  so.machine_info = [] { return Json::parse(R"({"machine_id":"M-1","durer_version":"2.0.1000"})"); };
  auto service = std::make_shared<CloudSyncService>(so);
  orch.register_service("cloud_sync", service);
  // `run` holds its thread until `stop`, so the test body needs another one to publish from.
  std::thread runner([&] { orch.run(); });
  // Publishing waits for this: a record sent before the service has subscribed would not be
  // stored.
  ASSERT_TRUE(clock.wait_for_waiters(3));  // the health check and the two loops

  auto& bus = *orch.event_bus();
  auto bridge = std::make_shared<const dv::TalvenorDevice>(
      dv::TalvenorDevice{.serial = "B1", .device_type = dv::DeviceType::BRIDGE, .fw_version = "1.0"});
  // Ten records of different classes, all stamped by the fake clock. They collapse into the six
  // event types expected at the end.
  bus.publish(std::make_shared<const dv::DeviceConnected>(bridge, dv::Reasons{"NEW"}, clock));
  bus.publish(std::make_shared<const dv::DeviceDisconnected>("K1", dv::DeviceType::BADGE, clock));
  bus.publish(std::make_shared<const dv::DeviceInfoUpdated>(bridge, dv::Reasons{}, clock));
  bus.publish(std::make_shared<const dv::CrashDetected>("K1", "https://c.invalid/r/x", clock));
  bus.publish(std::make_shared<const dv::FirmwareUpdateAvailable>(bridge, "1.0", "1.1", clock));
  bus.publish(std::make_shared<const dv::FirmwareUpdateProgress>("B1", "write", 50.0, 12.5, clock));
  bus.publish(std::make_shared<const dv::BridgeSettingsApplied>("B1", Json::parse(R"({"tx":4})"), clock));
  bus.publish(std::make_shared<const dv::UserSessionChanged>("lock", "ann", 2, clock));
  bus.publish(std::make_shared<const dv::DurerHeartbeat>(1.5, 1, 1, clock));
  bus.publish(std::make_shared<const dv::BleAdvertisementReceived>("B1", "K9", -50, Json::object(), clock));

  // A new session for each poll, given back on return, so polling does not keep one from the
  // handlers.
  auto count = [&] {
    Session s = get_session();
    return events::count_events(s);
  };
  ASSERT_TRUE(eventually([&] { return count() == 10; }));
  // Compares the whole target, because "/api/push_event/" (single) and "/api/push_events/" (batch)
  // differ by one letter.
  auto pushes = [&](std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : console.requests()) n += r.target == path;
    return n;
  };
  // Only the first record is pushed at once; the other nine wait for the batch.
  ASSERT_TRUE(eventually([&] { return pushes("/api/push_event/") == 1; }));

  // The loops must be asleep again before time moves. A loop that began its wait after the advance
  // would count its 30 s from the new time and send no batch.
  ASSERT_TRUE(clock.wait_for_waiters(3));
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return pushes("/api/push_events/") == 1; }));
  Json batch;
  for (const auto& r : console.requests())
    if (r.target == "/api/push_events/") batch = Json::parse(r.body);
  EXPECT_EQ(batch["events"].size(), 10u);  // the pushed record goes again
  EXPECT_EQ(*cloud::durer_v2::get_effective_settings(), settings);
  if (broker) {
    // The client announced itself at start, before this subscriber existed; MQTT hands a latecomer
    // only a retained message.
    const std::string status = broker->subscribe_once("talvenor/machines/M-1/status", 1, 2);
    EXPECT_EQ(status, "talvenor/machines/M-1/status online\n");
  }

  // The service's final send happens within the stop, so the console and the gate must still be in
  // place; the globals are cleared only after the join.
  orch.stop();
  runner.join();
  cloud::durer_v2::set_effective_settings(Json());
  settings::set_gate_for_testing(nullptr);

  // Every stored row is JSON to python3, each with its canonical members.
  const std::string db = (dir.path() / "durer_v2.db").string();
  core::ProcessOptions po;
  po.timeout = std::chrono::seconds(20);
  // sqlite3 prints one row per line, and JSON text escapes line breaks inside strings, so python
  // can parse line by line.
  const auto rows = core::run_process({"sqlite3", db, "SELECT data FROM event;"}, po);
  ASSERT_EQ(rows.exit_code, 0) << rows.output;
  po.input = rows.output;
  const auto parsed = core::run_process(
      {"python3", "-c",
       "import json,sys\nrows=[json.loads(l) for l in sys.stdin if l.strip()]\n"
       "print(len(rows), sorted({r['event_type'] for r in rows}), all('schema_version' in r for r in rows))"},
      po);
  // "True" means no row lacks `schema_version`; a record refused by the canonical builder would be
  // stored without it.
  EXPECT_EQ(parsed.output,
            "10 ['ble_advertisement_summary', 'bridge', 'firmware_update', 'reader', 'service', 'user'] True\n");
}


// This host keeps no settings on disk: every start is a fresh one, and the
// broker is named only by the console's first reply. The link comes up then.
TEST(CloudSyncEndToEnd, BrokerNamedAfterStartBringsTheLinkUp) {
  if (!cloud::mqtt::testing::Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(n);
  talvenor::testing::TempDir dir("cloud-sync-late-broker");
  platform::TempRegistry reg(true);
  core::FakeClock clock;
  clock.set_time(1780000000.0);
  settings::QdmGate gate(settings::QdmGate::Options{
      .clock = &clock, .read = [] { return settings::CloudSyncState{true, "test switch"}; }});
  settings::set_gate_for_testing(&gate);
  cloud::mqtt::testing::Mosquitto broker;
  broker.add_user("M-2", "jwt-late");
  // Empties the process-wide cache, so `start` finds no broker and makes no link.
  cloud::durer_v2::set_effective_settings(Json());
  const Json settings = {
      {"machine_settings",
       {{"mqtt", {{"host", "127.0.0.1"}, {"port", broker.plain_port()}, {"jwt_token", "jwt-late"}}}}}};
  BeastHttpServer console;
  const std::string reply = Json::object({{"effective_settings", settings}}).dump();
  console.set_handler([reply](const HttpExchange&) { return HttpReply{200, {}, reply}; });
  talvenor::testing::ScopedEnv base("TALVENOR_API_BASE_URL", console.base_url() + "/api");
  dir.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
  DbOptions d;
  d.migration_ini = dir.path() / "migration.ini";
  // No orchestrator runs here, so the test opens the database itself before the service needs it.
  init_db("sqlite:///" + (dir.path() / "durer_v2.db").string(), d);

  auto bus = std::make_shared<dv::EventBus>();
  auto config = std::make_shared<Config>();
  config->cloud_sync_url = console.base_url() + "/api/";
  dv::DeviceManagerOptions m;
  m.clock = &clock;
  m.forget = [](const std::string&) {};
  auto manager = std::make_shared<dv::DeviceManager>(*bus, m);
  CloudSyncService::Options so;
  so.clock = &clock;
  so.machine_info = [] { return Json::parse(R"({"machine_id":"M-2","durer_version":"2.0.1000"})"); };
  {
    // The inner scope destroys the service before the bus is shut down and the globals are reset.
    CloudSyncService service(so);
    service.start(ServiceContext{bus, config, manager});
    // The clock is never advanced, so no batch falls due: the immediate push is what brings the
    // broker's name before the status is read.
    bus->publish(std::make_shared<const dv::CrashDetected>("K1", "https://c.invalid/r/x", clock));
    // The first event's push reply stores the document: the client is made then.
    const std::string status = broker.subscribe_once("talvenor/machines/M-2/status", 1, 5);
    EXPECT_EQ(status, "talvenor/machines/M-2/status online\n");
    service.stop();
  }
  bus->shutdown(true);
  cloud::durer_v2::set_effective_settings(Json());
  settings::set_gate_for_testing(nullptr);
}
}  // namespace
}  // namespace talvenor::durer_v2
