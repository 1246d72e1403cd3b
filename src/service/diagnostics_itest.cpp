// The "diagnostics" console command end to end: a real mosquitto, the
// pipeline with a real DurerMqtt, a bridge service over the virtual bus,
// reader and user records in the hub's state, the logind peer. The report
// that reaches mosquitto_sub describes that rig and carries none of the
// secrets: the hive's ApiAuthToken, the broker credential, a signed proof.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "core/bytes.h"
#include "core/transport_guard_fake.h"
#include "devices/protocol/fido_hid_diag.h"
#include "diagnostics/diagnostics.h"
#include "events/diagnostics_view.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/memory_regions_fake.h"
#include "platform/registry_fake.h"
#include "service/logon_side_fake.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using Json = nlohmann::ordered_json;

constexpr const char* kPrefix = "diagrig";
// Each of these three texts is planted in one input of the report and searched for in the
// published bytes, so each must stay distinctive enough not to turn up there by chance.
constexpr const char* kHiveToken = "hive-api-token-7f3a";
constexpr const char* kBrokerCredential = "broker-jwt-credential-91c2";
constexpr const char* kProofSignature = "signed-proof-signature-55e1";

// Holds the rig that the report is collected from. The collector installed in report() reaches
// these members through `this`, so they must outlive the hub, which is local to report().
class DiagnosticsEndToEnd : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // Runs one whole round trip: fills the registry and the hub's state, waits for the link,
  // subscribes, publishes the command and returns what the subscriber printed, topic first. Failed
  // steps are only EXPECTs, so the caller must still check that a message is there.
  std::string report(const std::string& machine_id) {
    const Json block = {{"host", "127.0.0.1"},
                        {"port", broker_->plain_port()},
                        {"username", Mosquitto::USERNAME},
                        {"password", Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},
                        {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    pipeline.machine_info["machine_id"] = machine_id;
    registry_->create_key(platform::HKLM, diagnostics::DURER_KEY);
    // Shaped like a JWT: a header, a base64url payload and the secret in the signature's place.
    // The test expects subject "m" in the report, which is in the middle part, while the third
    // part must not appear.
    registry_->set_value(platform::HKLM, diagnostics::DURER_KEY, "ApiAuthToken",
                            platform::RegistryValue::sz(std::string("h.") + core::base64url_encode_nopad(R"({"sub":"m"})") +
                                                        "." + kHiveToken));
    events::Dependencies d = pipeline.dependencies();
    d.make_mqtt = events::testing::durer_mqtt_factory(block);
    const std::string proof = core::base64url_encode_nopad(R"({"alg":"RS256"})") + "." +
                              core::base64url_encode_nopad(R"({"machine_id":"m"})") + "." + kProofSignature;
    // `proof` is captured by copy and the rest through `this`; the collector runs when the hub
    // handles the command, not here.
    d.collect_diagnostics = [this, proof](events::EventProcessor& hub, std::shared_ptr<events::PipelineBridgeService>,
                                          events::EventMqttClientPtr client, const Json& request_id) {
      diagnostics::DiagnosticsInputs in;
      in.hub = events::diagnostics_view(hub);
      in.bridge_service = bridges.service;
      if (client) in.mqtt_client = client->durer_client();
      in.request_id = request_id;
      // Starting from Json::array() makes an empty snapshot come out as [] instead of null.
      in.neighbours.raw_caps_snapshot = [this] {
        Json rows = Json::array();
        for (Json& r : devices::fido_hid_diag::talvenor_raw_caps_snapshot(bridges.bus)) rows.push_back(std::move(r));
        return rows;
      };
      in.neighbours.discover_auth_capabilities = [] { return Json{{"is_domain_joined", false}}; };
      in.neighbours.generate_auth_proofs = [proof](const std::string&, const std::string&, const Json&) {
        return Json::array({Json{{"cert_type", "self-signed"}, {"jwt", proof}}});
      };
      in.env.allowed = [] { return true; };
      in.env.program_data_dir = pipeline.db.dir();
      in.env.find_install_dir = [] { return std::nullopt; };
      in.env.fw_policy = [] { return std::nullopt; };
      in.env.registry = registry_.shared();
      in.env.pipe_dir = pipeline.db.dir() / "pipes";
      in.env.qcm_port = 1;
      in.env.memory = std::make_shared<platform::FakeMemoryRegions>();
      // The credential sits inside the mqtt block. The test expects that whole block to be
      // reported as the word "configured", so neither the host nor the token should show.
      in.env.effective_settings = [] {
        return Json{{"machine_settings", {{"mqtt", {{"host", "broker.invalid"}, {"jwt_token", kBrokerCredential}}},
                                          {"log_level", "INFO"}}}};
      };
      in.env.local_overrides_state = [] { return Json{{"active", false}}; };
      in.env.session_sources.computer_name = [] { return std::string("PC1"); };
      // Uid 1000 is the one the test gives logind session 2; any other uid has no name.
      in.env.session_sources.user_name = [](std::uint32_t uid) -> std::optional<std::string> {
        return uid == 1000 ? std::optional<std::string>("ann") : std::nullopt;
      };
      // A plain pointer to a member: the fixture keeps ownership.
      in.entra_probe = &probe_;
      return diagnostics::collect_diagnostics(in);
    };
    auto hub = pipeline.make_hub(d);
    // The report flattens this record: `cofferon_info` disappears and `interface_type` comes out
    // as `interface`.
    hub->update_state("reader_state", Json{{"Reader A", {{"cofferon_info", {{"device_id", "D-1"}, {"fw_version", "3.1"},
                                                                            {"interface_type", "nfc"},
                                                                            {"battery_level", 77}}}}}});
    hub->update_state("users_state",
                      Json{{"sessions", {{"2", {{"UserName", "ann"}, {"LogonDomain", "PC1"}, {"Upn", ""}}}}}});
    hub->mqtt()->set_status("online");
    // Polls for at most 500 x 10 ms, about 5 s, and leaves early once connected.
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    const std::string base = std::string(kPrefix) + "/machines/" + machine_id + "/";
    // The hub's subscription must be in the broker's log before the command goes out, or the
    // command could be published with nobody listening.
    EXPECT_TRUE(broker_->wait_for_log(base + "commands"));
    // Subscribing blocks until the message or the time-out, so it runs on its own thread while
    // this one publishes. The lambda uses `broker_` without capturing `this`, which works only
    // because it is a static member.
    auto sub = std::async(std::launch::async, [t = base + "diagnostics"] { return broker_->subscribe_once(t, 1, 30); });
    // The " (QoS" ending matches the broker's subscription line. Publishing before it appears
    // could let the report pass before the subscriber is there.
    EXPECT_TRUE(broker_->wait_for_log(base + "diagnostics (QoS"));
    EXPECT_EQ(broker_->publish(base + "commands", R"({"command": "diagnostics", "request_id": "r-9"})", false, 1), 0);
    const std::string output = sub.get();
    // Comes after the report has arrived; an earlier shutdown could cut off the answer.
    hub->shutdown(10.0);
    std::istringstream lines(output);
    std::string line, payload;
    int count = 0;
    while (std::getline(lines, line)) {
      const auto space = line.find(' ');
      // A message line reads "diagrig/machines/m-rig/diagnostics {...}". Exactly one is expected,
      // so a second report or one split over several messages fails the count.
      if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) {
        payload = line.substr(space + 1);
        ++count;
      }
    }
    EXPECT_EQ(count, 1);
    return output;  // the whole message bytes as mosquitto_sub printed them
  }

  events::testing::PipelineRig pipeline;
  testing::VirtualBridgeRig bridges{1};
  platform::TempRegistry registry_;
  // The probe's host and discovery address are both on loopback, so the test needs no outside
  // network.
  diagnostics::EntraProbe probe_{diagnostics::EntraProbeConfig{
      .hosts = {"127.0.0.1"}, .port = 1, .discovery_url = "http://127.0.0.1:1/k",
      .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
};

TEST_F(DiagnosticsEndToEnd, ReportDescribesTheRigWithoutSecrets) {
  if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  talvenor::testing::LogindPeer logind;
  logind.add_session("2", "ann", "user", "active", false, 1609459200000000ULL);
  logind.describe("2", 1000, "x11", "gdm-password", false);
  logind.serve();

  const std::string bytes = report("m-rig");
  // The topic has no space, so the first one ends it; later spaces belong to the JSON.
  const auto space = bytes.find(' ');
  ASSERT_NE(space, std::string::npos);
  const Json r = Json::parse(bytes.substr(space + 1));
  EXPECT_EQ(r["request_id"], "r-9");

  // An ASSERT, because the next line indexes element 0 of a const array, which is undefined when
  // the array is empty.
  ASSERT_EQ(r["bridges"]["count"], 1);
  const Json& bridge = r["bridges"]["connected"][0];
  EXPECT_EQ(bridge["bridge_id"], "c20a1b3c4d5e");
  EXPECT_EQ(bridge["connection_id"], "bridge-1");
  EXPECT_EQ(bridge["device_path"], bridges.fake.path());
  EXPECT_EQ(r["bridge_internal"]["advertisement_monitors"][0]["connection_id"], "bridge-1");
  EXPECT_EQ(r["bridge_hid_raw"]["available"], true);
  EXPECT_GE(r["bridge_hid_raw"]["path_count"].get<int>(), 1);

  // Comparing the dumped text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(r["readers"].dump(),
            R"({"connected":[{"reader_name":"Reader A","device_id":"D-1","fw_version":"3.1","interface":"nfc",)"
            R"("battery_level":77}],"count":1})");
  // Inside the raw string the two backslashes are JSON's escape for one: the name is the
  // LogonDomain PC1, a backslash and the UserName ann.
  EXPECT_EQ(r["users"].dump(), R"({"logged_in":["PC1\\ann"],"sessions":1})");
  EXPECT_EQ(r["lsa_sessions_raw"]["by_session"]["2"]["picked_username"], "ann");
  EXPECT_EQ(r["settings"]["machine_settings"]["mqtt"], "configured");
  EXPECT_EQ(r["enrollment"]["bearer"]["present"], true);
  EXPECT_EQ(r["enrollment"]["bearer"]["subject"], "m");
  EXPECT_EQ(r["auth"]["proofs"][0]["cert_type"], "self-signed");
  EXPECT_TRUE(r["recent_events"]["count"].is_number());

  // The search covers the raw message, not chosen fields, so a secret copied into any part of the
  // report is found.
  for (const char* secret : {kHiveToken, kBrokerCredential, kProofSignature}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(bytes.find(Mosquitto::PASSWORD), std::string::npos);
}

}  // namespace
}  // namespace talvenor::service
