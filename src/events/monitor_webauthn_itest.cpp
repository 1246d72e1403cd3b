// The sign-in monitor end to end: WebAuthn records written as journal files
// by systemd-journal-remote reach a running WebAuthNMonitor through the
// journald event-log layer, and its sign-in events reach a real hub that
// stores them and publishes them to mosquitto; the hub's unlock path then
// asks the monitor how the user signed in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/json.h"
#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "logon/sessions/monitor_webauthn.h"
#include "platform/event_log.h"
#include "tests/fixtures/journal_remote.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/webauthn_records.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
namespace mw = logon::monitor_webauthn;

const std::string T1 = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
const std::string T2 = "{1f8fad5b-d9cb-469f-a165-70867728950e}";
const std::string T3 = "{2f8fad5b-d9cb-469f-a165-70867728950e}";

talvenor::testing::JournalRecord wa(std::int64_t eid, const std::vector<std::pair<std::string, std::string>>& data) {
  return {std::string(mw::WEBAUTHN_LOG), eid, 4, talvenor::testing::webauthn_event_xml(eid, data), 0};
}

// GetAssertion response: status 0, then {4: {"name": "alice", "displayName": "Alice"}}.
const std::string kAliceResponse = talvenor::testing::assertion_response_hex("alice", "Alice");

std::vector<Json> stored(testing::PipelineRig& rig, const std::string& type) {
  std::vector<Json> out;
  for (const Event& r : rig.rows()) {
    if (!r.data) continue;
    const std::string text = r.data->dump();
    if (text.find("\"" + type + "\"") == std::string::npos) continue;
    out.push_back(*r.data);
  }
  return out;
}

bool stored_contains(testing::PipelineRig& rig, const std::string& needle) {
  for (const Event& r : rig.rows()) {
    if (r.data && r.data->dump().find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(WebAuthNMonitorEndToEnd, JournalCeremonyIsStoredPublishedAndAnswersTheUnlockPath) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  if (!talvenor::testing::journal_remote_available()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  auto broker = std::make_unique<Mosquitto>();
  const Json block = {{"host", "127.0.0.1"},        {"port", broker->plain_port()}, {"tls", false},
                      {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv/"},
                      {"transport", "tcp"}};
  testing::PipelineRig rig;
  rig.machine_settings = Json{{"mqtt", block}};
  std::atomic<std::shared_ptr<cloud::DurerMqtt>> current;
  Dependencies d = rig.dependencies();
  d.make_mqtt = testing::durer_mqtt_factory(block, [&](const std::shared_ptr<cloud::DurerMqtt>& conn) { current.store(conn); });
  auto hub = rig.make_hub(d);
  std::shared_ptr<cloud::DurerMqtt> conn = current.load();
  ASSERT_NE(conn, nullptr);
  if (!conn->connected()) {
    ASSERT_TRUE(conn->_ensure_connected());
  }
  for (int i = 0; i < 500 && !conn->connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(conn->connected());

  // The journal exists before the monitor subscribes; its old record is never heard.
  talvenor::testing::TempDir journal("webauthn-journal");
  talvenor::testing::write_journal_records(journal.path(), {wa(1003, {{"TransactionId", "{old}"}})});
  mw::Collaborators c;
  c.event_log = platform::event_log::directory_event_log(journal.path());
  EventProcessor* raw = hub.get();  // outlives the monitor's run below
  auto monitor = std::make_shared<mw::WebAuthNMonitor>(
      [raw](const Json& state, const Json& event) { raw->event_handler_webauthn(state, event); },
      c);
  hub->set_webauthn_monitor(webauthn_monitor_view(monitor));
  std::thread runner([&] { monitor->run(); });
  for (int i = 0; i < 500 && monitor->subscription_count() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(monitor->subscription_count(), 4u);

  std::string frames;
  std::thread sub([&] { frames = broker->subscribe_once("talv/machines/+/events", 4, 20); });
  ASSERT_TRUE(broker->wait_for_log("talv/machines/+/events (QoS", 10s));

  talvenor::testing::write_journal_records(
      journal.path(),
      {wa(1003, {{"TransactionId", T1}}),
       wa(2104, {{"TransactionId", T1}, {"AAGuid", "ee882879-721c-4913-9775-3dfcce97072a"},
                 {"DevicePath", "\\\\?\\hid#vid_1915&amp;pid_520b#7"}, {"ProviderName", "usbhid"}}),
       wa(2225, {{"TransactionId", T1}, {"RequestCommand", "2"}, {"ResponseCommand", "144"}, {"Response", kAliceResponse}}),
       wa(1004, {{"TransactionId", T1}})});
  for (int i = 0; i < 1000 && !stored_contains(rig, "fido_auth_succeeded"); ++i) std::this_thread::sleep_for(10ms);
  sub.join();

  // Stored with the device information and the transport exchange.
  ASSERT_TRUE(stored_contains(rig, "fido_auth_succeeded"));
  EXPECT_TRUE(stored_contains(rig, "ee882879-721c-4913-9775-3dfcce97072a"));
  EXPECT_TRUE(stored_contains(rig, "ctap_transport"));
  // Published live (each in its two forms): the start and the success.
  EXPECT_NE(frames.find("fido_auth_started"), std::string::npos) << frames;
  EXPECT_NE(frames.find("fido_auth_succeeded"), std::string::npos) << frames;
  EXPECT_NE(frames.find("ctap_transport"), std::string::npos) << frames;
  EXPECT_NE(frames.find("usbhid"), std::string::npos) << frames;
  EXPECT_EQ(frames.find("{old}"), std::string::npos) << frames;

  // The unlock path: "fido" with the credential's user.
  const Json users = Json::parse(R"({"sessions": {"3": {"UserName": "alice", "Upn": "", "Sid": "S-1-5-21-7"}}})");
  hub->event_handler_user(users, Json::parse(R"({"session": 3, "change": "WTS_SESSION_UNLOCK"})"));
  bool enriched = false;
  for (const Event& r : rig.rows()) {
    if (!r.data) continue;
    const std::string text = r.data->dump();
    if (text.find("WTS_SESSION_UNLOCK") == std::string::npos) continue;
    enriched = text.find("\"auth_method\":\"fido\"") != std::string::npos &&
               text.find("\"credential_user\":\"alice\"") != std::string::npos;
  }
  EXPECT_TRUE(enriched);

  // A failure and then a success of one transaction: only the success. A
  // failure still held at stop goes out with the forced flush.
  talvenor::testing::write_journal_records(journal.path(), {wa(1005, {{"TransactionId", T2}}), wa(1004, {{"TransactionId", T2}}),
                                                            wa(1005, {{"TransactionId", T3}})});
  // T2's failure is pending only until its success is read: wait for that
  // success to have dropped it and for T3's failure to be held.
  const auto settled = [&] {
    return monitor->get_diagnostics()["verdicts_suppressed"] == 1 && monitor->pending_verdict_count() == 1;
  };
  for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(monitor->pending_verdict_count(), 1u);
  monitor->stop();
  runner.join();
  EXPECT_EQ(monitor->get_diagnostics()["verdicts_suppressed"], 1);
  EXPECT_TRUE(stored_contains(rig, T3));
  bool t2_failed = false;
  for (const Json& row : stored(rig, "fido_auth_failed")) {
    if (row.dump().find(T2) != std::string::npos) t2_failed = true;
  }
  EXPECT_FALSE(t2_failed);
  hub->shutdown();
}

}  // namespace
}  // namespace talvenor::events
