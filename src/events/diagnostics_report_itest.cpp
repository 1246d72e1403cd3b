// The "diagnostics" console command through the real pipeline and a real
// mosquitto: one message on the diagnostics topic with every section in
// order and the timings, written as python3's compact json.dumps writes it;
// with cloud sync off, the three-key report.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "core/transport_guard_fake.h"
#include "diagnostics/diagnostics.h"
#include "events/diagnostics_view.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/memory_regions_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;

// Starts each topic used here, and payloads() relies on it to tell message lines from other
// subscriber output.
constexpr const char* kPrefix = "diagtest";

// The 29 sections in report order. The test uses the positions twice: to check the order of the
// report's keys and to decide which of two equal timings comes first.
const char* const SECTION_KEYS[] = {
    "system", "threads", "mqtt", "adv_stream", "adv_other_stream", "cloud_sync", "bridges", "bridge_hid_raw",
    "bridge_internal", "bridge_registry_events", "usb_recovery", "readers", "users", "lsa_sessions_raw",
    "recent_events", "settings", "auth", "disk", "registry", "network", "sync", "services", "recent_errors",
    "firmware", "durer_update", "webauthn", "logon_health", "enrollment", "ssl_debug"};

class DiagnosticsMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // Returns a processor that is connected and whose subscription to its commands topic appears in
  // the broker's log. A command published before that point could be lost.
  std::unique_ptr<EventProcessor> make_hub(const std::string& machine_id, bool cloud_sync) {
    const Json block = {{"host", "127.0.0.1"},
                        {"port", broker_->plain_port()},
                        {"username", Mosquitto::USERNAME},
                        {"password", Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},
                        {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    // Collects a report from the live processor, with the environment replaced by the rig's
    // folders and fakes. The function refers to this fixture, so the processor must be shut down
    // before the fixture goes away.
    d.collect_diagnostics = [this, cloud_sync](EventProcessor& hub, std::shared_ptr<PipelineBridgeService>,
                                               EventMqttClientPtr client, const Json& request_id) {
      diagnostics::DiagnosticsInputs in;
      in.hub = diagnostics_view(hub);
      if (client) in.mqtt_client = client->durer_client();
      in.request_id = request_id;
      // The one input that differs between the two report tests: true gives the full report, false
      // the three-key one.
      in.env.allowed = [cloud_sync] { return cloud_sync; };
      in.env.program_data_dir = rig.db.dir();
      in.env.find_install_dir = [] { return std::nullopt; };
      in.env.fw_policy = [] { return std::nullopt; };
      in.env.registry = registry_.shared();
      in.env.pipe_dir = rig.db.dir() / "pipes";
      in.env.qcm_port = 1;  // nothing listens there
      in.env.memory = std::make_shared<platform::FakeMemoryRegions>();
      in.entra_probe = &probe_;
      return diagnostics::collect_diagnostics(in);
    };
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");
    // Waits at most 500 times 10 ms, about five seconds, for the connection, and stops as soon as
    // it is up.
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands"));
    return hub;
  }
  static std::string topic(const std::string& machine_id, const std::string& leaf) {
    return std::string(kPrefix) + "/machines/" + machine_id + "/" + leaf;
  }
  // Takes the payload from each "topic payload" line by cutting at the first space. The topics
  // here contain no space, so "diagtest/machines/m-diag/diagnostics {...}" gives "{...}", and
  // later spaces inside the payload survive. This needs each payload to be on one line, as compact
  // JSON is.
  static std::vector<std::string> payloads(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
  }
  // Sends the diagnostics command and returns the report text, or an empty string if none came;
  // callers check for that before parsing.
  std::string report_for(const std::string& machine_id, bool cloud_sync) {
    auto hub = make_hub(machine_id, cloud_sync);
    // Waiting for the message blocks, so it runs on another thread while this one publishes the
    // command.
    auto sub = std::async(std::launch::async,
                          [t = topic(machine_id, "diagnostics")] { return broker_->subscribe_once(t, 1, 30); });
    // The report is published once in answer to the command, so the subscriber must be known to
    // the broker first or it could miss it.
    EXPECT_TRUE(broker_->wait_for_log(topic(machine_id, "diagnostics") + " (QoS"));
    EXPECT_EQ(broker_->publish(topic(machine_id, "commands"), R"({"command": "diagnostics", "request_id": "r-1"})",
                               false, 1),
              0);
    const std::vector<std::string> got = payloads(sub.get());
    hub->shutdown(10.0);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::string() : got[0];
  }

  testing::PipelineRig rig;
  platform::TempRegistry registry_;
  // Loopback only: nothing listens on port 1.
  diagnostics::EntraProbe probe_{diagnostics::EntraProbeConfig{
      .hosts = {"127.0.0.1"}, .port = 1, .discovery_url = "http://127.0.0.1:1/k",
      .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
};

// Python parses the report and writes it again; equal text proves that separators, number forms,
// escapes and key order all match, which comparing parsed values would not show.
TEST_F(DiagnosticsMosquitto, ReportCarriesEverySectionInOrderWithSortedTimings) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  const std::string text = report_for("m-diag", true);
  ASSERT_FALSE(text.empty());
  const core::ProcessResult python = core::run_process(
      {"python3", "-c", "import json,sys; a=json.loads(sys.argv[1]); sys.stdout.write(json.dumps(a, separators=(',', ':')))",
       text},
      10s);
  ASSERT_TRUE(python.ok()) << python.output;
  EXPECT_EQ(text, python.output);
  const Json report = Json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : report.items()) keys.push_back(k);
  // 32 keys: request_id, timestamp, the 29 sections and _timings. The sections therefore start at
  // index 2 and _timings is at 31.
  ASSERT_EQ(keys.size(), 32u);
  EXPECT_EQ(keys[0], "request_id");
  EXPECT_EQ(report["request_id"], "r-1");
  EXPECT_EQ(keys[1], "timestamp");
  for (std::size_t i = 0; i < 29; ++i) EXPECT_EQ(keys[i + 2], SECTION_KEYS[i]);
  ASSERT_EQ(keys[31], "_timings");
  const Json& sections = report["_timings"]["sections_ms"];
  ASSERT_EQ(sections.size(), 29u);
  // Larger than any real timing, so the first section passes the falling-order check and cannot
  // count as a tie.
  double previous = 1e300;
  std::size_t previous_index = 0;
  for (auto& [key, ms] : sections.items()) {
    const double v = ms.get<double>();
    EXPECT_LE(v, previous) << key;
    const auto index = static_cast<std::size_t>(
        std::find(std::begin(SECTION_KEYS), std::end(SECTION_KEYS), key) - std::begin(SECTION_KEYS));
    // If "system" and "threads" took the same time, indexes 0 and 1, "system" must come first.
    if (v == previous) {
      EXPECT_GT(index, previous_index) << key;  // ties keep the table order
    }
    previous = v;
    previous_index = index;
    EXPECT_LE(v, report["_timings"]["total_ms"].get<double>());
  }
  EXPECT_EQ(report["mqtt"]["connected"], true);
  EXPECT_EQ(report["system"]["machine_id"], "m-diag");
}

// With cloud sync off the report holds only request_id, timestamp and cloud_sync. The final check
// looks at the raw text, since it is the written order of the first two keys that matters.
TEST_F(DiagnosticsMosquitto, CloudSyncOffGivesTheThreeKeyReport) {
  const std::string text = report_for("m-off", false);
  ASSERT_FALSE(text.empty());
  const Json report = Json::parse(text);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report["cloud_sync"], "off - diagnostics not collected");
  EXPECT_EQ(text.rfind(R"({"request_id":"r-1","timestamp":)", 0), 0u) << text;
}

// The hub view's counts over a local_db filled by the sqlite3 command line.
TEST(DiagnosticsView, CountsThroughTheHubsSessions) {
  if (!core::find_program("sqlite3")) GTEST_SKIP() << "sqlite3 not installed";
  testing::PipelineRig rig;
  auto hub = rig.make_hub(rig.dependencies());
  const std::string db = rig.db.path().string();
  // The recursive query counts from 1 to 1040. Rows 1 to 40 are marked unsent and the other 1000
  // sent, which gives the three counts checked below.
  const core::ProcessResult fill = core::run_process(
      {"sqlite3", db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1040) "
       "INSERT INTO event (event_id, timestamp, data, sent_to_server) "
       "SELECT 'e' || i, 1700000000 + i, '{}', CASE WHEN i <= 40 THEN 0 ELSE 1 END FROM n;"},
      20s);
  ASSERT_TRUE(fill.ok()) << fill.output;
  diagnostics::DiagnosticsInputs in;
  in.hub = diagnostics_view(*hub);
  in.env.program_data_dir = rig.db.dir();
  in.env.find_install_dir = [] { return std::nullopt; };
  // Comparing the dumped text fixes the key order as well as the numbers.
  EXPECT_EQ(diagnostics::_collect_sync(in).dump(), R"({"events_unsent":40,"events_sent":1000})");
  const Json disk = diagnostics::_collect_disk(in);
  EXPECT_EQ(disk["local_db"]["total_events"], 1040);
  EXPECT_EQ(disk["local_db"]["events_unsent"], 40);
  EXPECT_EQ(disk["local_db"]["events_sent"], 1000);
  EXPECT_TRUE(disk["local_db"]["size_mb"].is_number());  // rows may still sit in the WAL file

  // Removes the table under the running processor to make the counts fail. The disk section must
  // then carry db_error in place of the totals, and the sync section must come back empty rather
  // than throw.
  const core::ProcessResult drop = core::run_process({"sqlite3", db, "DROP TABLE event;"}, 20s);
  ASSERT_TRUE(drop.ok()) << drop.output;
  const Json broken = diagnostics::_collect_disk(in);
  ASSERT_TRUE(broken["local_db"].contains("db_error")) << broken.dump();
  EXPECT_FALSE(broken["local_db"].contains("total_events"));
  EXPECT_EQ(diagnostics::_collect_sync(in).dump(), "{}");
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
