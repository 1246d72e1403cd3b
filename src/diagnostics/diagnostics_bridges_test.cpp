/*
 * These tests call each bridge section with hand-built inputs and compare the JSON it returns.
 * Service-based sections get a real `BridgeService` whose tables are filled directly, while the
 * others get lambdas set on `DiagnosticsInputs`. Many tests move one input through its stages,
 * from missing through working to throwing, so the order of the steps inside a test matters. Where
 * key order or number form counts, the dumped text is compared instead of the parsed value.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/bridge_advertisement_monitor_service.h"
#include "bridge/bridge_service.h"
#include "core/logging_fake.h"
#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "diagnostics/diagnostics.h"
#include "platform/hid_fake.h"

namespace talvenor::diagnostics {
namespace {

using bridge::BridgeEntry;

// Monitoring is switched off so that the monitor table holds only what a test puts there itself.
std::shared_ptr<bridge::BridgeService> make_service() {
  bridge::BridgeServiceOptions o;
  o.enable_advertisement_monitoring = false;
  return std::make_shared<bridge::BridgeService>(o);
}

// By default there are no settings and no connection, so a record built from such an entry has
// neither of the two optional keys.
bridge::BridgeEntryPtr entry(Json info, std::optional<bridge::BridgeSettings> settings = std::nullopt,
                             bridge::ConnectionPtr connection = nullptr, double last_seen = 1700000000.5) {
  auto e = std::make_shared<BridgeEntry>();
  e->info = std::move(info);
  e->settings = std::move(settings);
  e->connection = std::move(connection);
  e->last_seen = last_seen;
  return e;
}

// A monitor that is only the service's interface (no monitor fields).
class BareMonitor final : public bridge::AdvMonitor {
 public:
  void start() override {}
  void stop() override {}
  bool has_thread() const override { return false; }
  bool thread_alive() const override { return false; }
  std::optional<std::string> device_id() const override { return std::nullopt; }
  // True on purpose: this value comes through the interface, so it must appear in the row even
  // though the monitor fields are null.
  bool recovery_in_progress() const override { return true; }
  std::optional<double> seconds_since_successful_read() const override { return std::nullopt; }
};

TEST(BridgeSections, NoServiceGivesEmptyForms) {
  EXPECT_EQ(_collect_bridges(nullptr), Json::parse(R"({"connected":[],"count":0})"));
  EXPECT_EQ(_collect_bridge_internal(nullptr, 10.0), Json::parse(R"({"available":false})"));
}

TEST(BridgeSections, RecordsFollowInfoAndFeatureMask) {
  struct Case {
    Json features;
    bool big, stream, v2;
  };
  // 640 is 512 + 128 and 896 is 512 + 256 + 128. The string and the float are not integers and
  // give mask 0; `true` gives 1, which touches none of the three bits; -1 has every bit set.
  const Case cases[] = {
      {640, true, false, true},   {896, true, true, true},     {"896", false, false, false},
      {128.0, false, false, false}, {true, false, false, false}, {-1, true, true, true},
  };
  for (const Case& c : cases) {
    auto svc = make_service();
    svc->connected_bridges.put("c1", entry(Json{{"device_id", "B1"}, {"fw_version", "1.2"}, {"api_features", c.features}}));
    const Json out = _collect_bridges(svc);
    ASSERT_EQ(out["count"], 1) << c.features;
    const Json& r = out["connected"][0];
    // The original value has to come back unchanged, including those that decode to no flags.
    EXPECT_EQ(r["api_features"], c.features);
    EXPECT_EQ(r["big_hid_report"], c.big) << c.features;
    EXPECT_EQ(r["adv_stream"], c.stream) << c.features;
    EXPECT_EQ(r["mgmt_hid_v2"], c.v2) << c.features;
  }
}

TEST(BridgeSections, EntryWithoutInfoAndKeyOrder) {
  auto svc = make_service();
  svc->connected_bridges.put("c0", nullptr);  // an empty slot is skipped, not counted
  svc->connected_bridges.put("c1", entry(Json(), std::nullopt, nullptr, 12.25));
  const Json out = _collect_bridges(svc);
  // Comparing the text also pins the key order and shows that absent values are written as null,
  // not left out.
  EXPECT_EQ(out.dump(),
            R"({"connected":[{"bridge_id":"unknown","connection_id":"c1","fw_version":null,"api_version":null,)"
            R"("api_features":null,"big_hid_report":false,"adv_stream":false,"mgmt_hid_v2":false,)"
            R"("crash_available":null,"last_seen":12.25}],"count":1})");
}

TEST(BridgeSections, InfoThatIsNotAnObjectGivesTheFallback) {
  // The capture must exist before the call, since the section reports its failure only through the
  // log and the fallback.
  core::logging::ScopedCapture logs("talvenor_durer.diagnostics");
  auto svc = make_service();
  svc->connected_bridges.put("c1", entry(Json{{"device_id", "B1"}}));
  // A non-empty array is truthy, so it is not replaced by an empty object and throws. The good
  // record of c1 is lost with it.
  svc->connected_bridges.put("c2", entry(Json::array({1})));
  EXPECT_EQ(_collect_bridges(svc), Json::parse(R"({"connected":[],"count":0})"));
  EXPECT_TRUE(logs.contains("Diagnostics section error: "));
}

TEST(BridgeSections, DevicePathAndAppliedSettings) {
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake(bus);
  const auto device = fake.open();
  auto conn = std::make_shared<devices::DebugConnection>(device);
  bridge::BridgeSettings settings;
  auto svc = make_service();
  svc->connected_bridges.put("c1", entry(Json{{"device_id", "B1"}}, settings, conn));
  // A connection without a device, and no settings: the record is still made, only without the two
  // optional keys.
  svc->connected_bridges.put("c2", entry(Json{{"device_id", "B2"}}, std::nullopt,
                                         std::make_shared<devices::DebugConnection>(nullptr)));
  const Json out = _collect_bridges(svc);
  ASSERT_EQ(out["count"], 2);
  EXPECT_EQ(out["connected"][0]["device_path"], fake.path());
  EXPECT_EQ(out["connected"][0]["applied_settings"], settings.to_dict());
  EXPECT_FALSE(out["connected"][1].contains("device_path"));
  EXPECT_FALSE(out["connected"][1].contains("applied_settings"));
  device->close();
}

TEST(BridgeSections, InternalTablesAndMonitorRecords) {
  auto svc = make_service();
  svc->persistent_connections.put(std::string("\xFF") + "/dev/hidraw1", nullptr);
  svc->persistent_connections.put("/dev/hidraw2", nullptr);
  svc->path_to_connection_id.put("/dev/hidraw2", "c2");
  // These bytes are already valid UTF-8 and stay as they are. The next key starts with the lone
  // byte 0xFF, which is turned into the same two bytes, so both keys meet in one text.
  svc->path_to_connection_id.put("\xC3\xBF/dev/hidraw1", "c-first");
  svc->path_to_connection_id.put(std::string("\xFF") + "/dev/hidraw1", "c-later");  // same text: later wins

  auto real = std::make_shared<bridge::ServiceAdvMonitor>(bridge::AdvMonitorArgs{nullptr, "B1"}, bridge::AdvMonitorDeps{});
  const double now = 1000.0;
  bridge::BridgeAdvertisementMonitor& m = real->monitor();
  // 12.34 seconds back, to check the rounding to 12.3; the next stamp lies in the future, to check
  // that the age goes negative.
  m.last_successful_read = now - 12.34;
  m.last_ad_receive_time = now + 5.0;
  m.consecutive_errors = 3;
  m.connection_healthy = false;
  svc->advertisement_monitors.put("c1", real);
  // This one is not an `AdvCacheHolder`, so the cast in `monitor_record` yields null.
  svc->advertisement_monitors.put("c2", std::make_shared<BareMonitor>());

  const Json out = _collect_bridge_internal(svc, now);
  ASSERT_EQ(out["available"], true);
  EXPECT_EQ(out["persistent_connections"], Json::parse("[\"\xC3\xBF/dev/hidraw1\", \"/dev/hidraw2\"]"));
  // The colliding key appears once, holding the later value, and "c-first" is gone.
  EXPECT_EQ(out["path_to_connection_id"].dump(), "{\"/dev/hidraw2\":\"c2\",\"\xC3\xBF/dev/hidraw1\":\"c-later\"}");
  const Json& r = out["advertisement_monitors"][0];
  EXPECT_EQ(r["connection_id"], "c1");
  EXPECT_EQ(r["device_id"], "B1");
  EXPECT_EQ(r["connection_healthy"], false);
  EXPECT_EQ(r["consecutive_errors"], 3);
  EXPECT_EQ(r["last_successful_read_age_s"], 12.3);
  EXPECT_EQ(r["last_ad_receive_age_s"], -5.0);
  // With no episode the value must be the integer 0. Equality alone would not show this, since 0
  // and 0.0 compare equal.
  EXPECT_TRUE(r["publish_suppressed_for_s"].is_number_integer());
  EXPECT_EQ(r["publish_suppressed_for_s"], 0);
  // The test does not set this field, so the value is the one the monitor starts with.
  EXPECT_EQ(r["no_data_unhealthy_after_s"], 60.0);

  // A stamp of zero means it never happened, so the age must turn to null instead of becoming a
  // span counted from the epoch.
  m.last_successful_read = 0.0;
  m._suppressed_publish_episode_start = now - 2.0;
  const Json again = _collect_bridge_internal(svc, now)["advertisement_monitors"][0];
  EXPECT_TRUE(again["last_successful_read_age_s"].is_null());
  EXPECT_EQ(again["publish_suppressed_for_s"], 2.0);

  // Taken from the first result; the changes made to the other monitor since then do not affect
  // it.
  const Json& bare = out["advertisement_monitors"][1];
  EXPECT_EQ(bare.dump(),
            R"({"connection_id":"c2","device_id":null,"connection_healthy":null,"consecutive_errors":null,)"
            R"("recovery_in_progress":true,"stream_supported":null,"use_v2":null,"last_successful_read_age_s":null,)"
            R"("last_ad_receive_age_s":null,"publish_suppressed_for_s":0,"no_data_unhealthy_after_s":null})");
}

TEST(BridgeSections, HidRawCounts) {
  DiagnosticsInputs in;
  EXPECT_EQ(_collect_bridge_hid_raw(in)["available"], false);
  EXPECT_TRUE(_collect_bridge_hid_raw(in)["reason"].get<std::string>().starts_with("import failed: "));
  // A source that is attached but returns null counts as an empty listing, so the section is
  // available with zero totals.
  in.neighbours.raw_caps_snapshot = [] { return Json(); };
  EXPECT_EQ(_collect_bridge_hid_raw(in).dump(),
            R"({"available":true,"path_count":0,"debug_filter_matches":0,"fido_filter_matches":0,"errors":0,"paths":[]})");
  // Only the first row counts as an error, because null and the empty string are falsy. That row
  // has no filter keys and adds nothing to those totals, which leaves one match for each filter.
  const Json rows = Json::parse(R"([
    {"path":"/dev/hidraw1","error":"CreateFileA failed: WinError 5"},
    {"path":"/dev/hidraw2","error":null,"matches_fido_filter":false,"matches_debug_filter":true},
    {"path":"/dev/hidraw3","error":"","matches_fido_filter":true,"matches_debug_filter":false}])");
  in.neighbours.raw_caps_snapshot = [&rows] { return rows; };
  const Json out = _collect_bridge_hid_raw(in);
  EXPECT_EQ(out["path_count"], 3);
  EXPECT_EQ(out["debug_filter_matches"], 1);
  EXPECT_EQ(out["fido_filter_matches"], 1);
  EXPECT_EQ(out["errors"], 1);
  EXPECT_EQ(out["paths"], rows);
  in.neighbours.raw_caps_snapshot = []() -> Json { throw std::runtime_error("hid gone"); };
  // After a throw the fallback has no `reason`, unlike the answer for a source that is not
  // attached.
  EXPECT_EQ(_collect_bridge_hid_raw(in), Json::parse(R"({"available":false,"paths":[]})"));
}

TEST(BridgeSections, RegistryEvents) {
  DiagnosticsInputs in;
  const Json missing = _collect_bridge_registry_events(in);
  EXPECT_EQ(missing["available"], false);
  EXPECT_EQ(missing["events"], Json::array());
  // An attached history without events is available with count 0, which differs from the missing
  // source above.
  in.neighbours.registry_event_history = [] { return Json::array(); };
  EXPECT_EQ(_collect_bridge_registry_events(in), Json::parse(R"({"available":true,"count":0,"events":[]})"));
  const Json events = Json::parse(
      R"([{"event":"CONNECTED","device_path":"/dev/hidraw1","count_after":1,"timestamp":1.5},
          {"event":"DISCONNECTED","device_path":null,"count_after":0,"timestamp":2.5}])");
  in.neighbours.registry_event_history = [&events] { return events; };
  const Json out = _collect_bridge_registry_events(in);
  EXPECT_EQ(out["count"], 2);
  // The rows pass through untouched, including the null `device_path`.
  EXPECT_EQ(out["events"], events);
}

TEST(BridgeSections, UsbRecovery) {
  DiagnosticsInputs in;
  // With none of the three required sources set, the section gives its bare fallback.
  EXPECT_EQ(_collect_usb_recovery(in), Json::parse(R"({"available":false})"));
  in.neighbours.bridge_usb_report = [] { return Json{{"available", true}, {"present_count", 0}}; };
  in.neighbours.usb_problem_devices = [] { return Json::array(); };
  in.neighbours.descriptor_failed_bridge_candidates = [] { return Json::array({"USB\\VID_1915"}); };
  Json out = _collect_usb_recovery(in);
  EXPECT_EQ(out["available"], true);
  EXPECT_EQ(out["descriptor_failed_candidates"], Json::array({"USB\\VID_1915"}));
  // The three required sources are now present but the power query is not, so only its own field
  // carries an error.
  EXPECT_TRUE(out["selective_suspend"]["error"].is_string());
  in.neighbours.query_usb_selective_suspend = []() -> Json { throw std::runtime_error("powercfg not found"); };
  out = _collect_usb_recovery(in);
  EXPECT_EQ(out["selective_suspend"], Json::parse(R"({"error":"powercfg not found"})"));
  // The failing power query has not disturbed the results of the other sources.
  EXPECT_EQ(out["bridge_composites"]["present_count"], 0);
  in.neighbours.query_usb_selective_suspend = [] { return Json{{"ac", 1}, {"dc", nullptr}}; };
  EXPECT_EQ(_collect_usb_recovery(in)["selective_suspend"], Json::parse(R"({"ac":1,"dc":null})"));
  // A required source that throws discards the whole section, including the power query that
  // worked just before.
  in.neighbours.usb_problem_devices = []() -> Json { throw std::runtime_error("tree gone"); };
  EXPECT_EQ(_collect_usb_recovery(in), Json::parse(R"({"available":false})"));
}

}  // namespace
}  // namespace talvenor::diagnostics
