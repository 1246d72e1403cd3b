// The six firmware commands over the real push service and fleet updater:
// one acknowledgement each, with the fields the console reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::events {
namespace {

namespace push = badge::badge_fw_push_service;
using events::testing::FakeMqttClient;
using events::testing::PipelineRig;

// Runs the hub with the real push service and fleet updater, replacing only what lies beyond them:
// downloads, device lookup, push sessions and the fleet's host. The services are built in SetUp
// but stay unknown to the hub until a test calls attach().
class FirmwareCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = rig.make_hub();
    client = rig.last_mqtt();
    push::ServiceOptions o;
    o.clock = &clock;
    o.download_fn = [](const std::string&, const std::string&, core::Clock::MonoTime) -> std::int64_t { return 0; };
    o.device_finder = [](const std::string&, double, bool) { return badge::BadgeDevicePtr(); };
    o.fwpush_factory = [](const badge::BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback) {
      return push::PushSessionPtr();
    };
    pusher = std::make_shared<push::BadgeFwPushService>(nullptr, nullptr, o);
    // Keeps a copy of the payload of each finished event and drops the other types, so a test can
    // see the outcome that the acknowledgement does not carry.
    pusher->add_listener([this](const std::string& type, const std::shared_ptr<const Json>& payload) {
      if (type == push::_EVT_PUSH_FINISHED) finished.push_back(*payload);
    });
    fleet = badge::FleetUpdaterService::create(fleet_host.host());
  }
  // Separate from SetUp so that a test can also run the commands against a hub without services.
  void attach() {
    hub->set_badge_fw_push_service(pusher);
    hub->set_fleet_updater_service(fleet);
  }
  Json ack(const Json& command) { return events::testing::ack_of(*hub, *client, command); }

  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
  core::FakeClock clock;
  // As a member it is set before SetUp builds the push service. Only this host is listed, and
  // names under .invalid never resolve.
  talvenor::testing::ScopedEnv hosts{std::string(push::BADGE_FW_HOSTS_ENV), "fw.talvenor.invalid"};
  platform::TempRegistry hive{true};
  std::shared_ptr<push::BadgeFwPushService> pusher;
  std::vector<Json> finished;
  badge::FakeFleetHost fleet_host;
  std::shared_ptr<badge::FleetUpdaterService> fleet;
};

TEST_F(FirmwareCommands, WithoutTheServicesEveryCommandSaysWhichIsMissing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"push_badge_fw", "Badge FW push service not available"},
      {"cancel_badge_fw_push", "Badge FW push service not available"},
      {"apply_badge_fw", "Badge FW push service not available"},
      {"fleet_sweep_config", "Fleet updater service not available"},
      {"push_advertised_badge", "Fleet updater service not available"},
      {"fleet_sweep_status", "Fleet updater service not available"},
  };
  for (const auto& [command, message] : cases) {
    // A command_id is sent on purpose: the error reply for a missing service must name the service
    // and not echo the id.
    const Json a = ack(Json{{"command", command}, {"request_id", "r-" + command}, {"command_id", "c1"}});
    EXPECT_EQ(a["status"], "error") << command;
    EXPECT_EQ(a["message"], message) << command;
    EXPECT_EQ(a["request_id"], "r-" + command);
    EXPECT_FALSE(a.contains("command_id")) << command;
  }
}

TEST_F(FirmwareCommands, PushCommandsAreAcknowledgedWithTheirCommandId) {
  attach();
  // A firmware host outside the list: the service reports the refusal as its
  // own event, and the command is still taken.
  Json a = ack(Json{{"command", "push_badge_fw"}, {"request_id", "r1"}, {"command_id", "c-9"},
                    {"badge_serial", "B1"}, {"fw_url", "https://elsewhere.invalid/fw.zip"}});
  // "ok" says only that the service took the command. The failed push is reported by the finished
  // event, tied to the command by the same command_id.
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["command_id"], "c-9");
  // ASSERT, because the next lines read the first entry.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["success"], false);
  EXPECT_EQ(finished[0]["command_id"], "c-9");

  // Without a command_id the member is still there, as null, and a numeric id comes back as the
  // number 7, not as text.
  for (const char* command : {"cancel_badge_fw_push", "apply_badge_fw"}) {
    a = ack(Json{{"command", command}, {"request_id", "r2"}});
    EXPECT_EQ(a["status"], "ok") << command;
    ASSERT_TRUE(a.contains("command_id")) << command;
    EXPECT_TRUE(a["command_id"].is_null()) << command;
    a = ack(Json{{"command", command}, {"command_id", 7}});
    EXPECT_EQ(a["command_id"], 7) << command;
  }
}

TEST_F(FirmwareCommands, AServiceErrorIsLoggedAndAcknowledgedAsAnError) {
  attach();
  // In this case handle_push throws, so push_service_command logs the text and answers with it.
  // The wording is left open: the message must be non-empty and the same in the log and the reply.
  const Json a = ack(Json{{"command", "push_badge_fw"}, {"command_id", "c1"}, {"badge_serial", "B1"},
                          {"fw_url", "https://fw.talvenor.invalid/fw.zip"}, {"push_timeout_sec", "nan"}});
  EXPECT_EQ(a["status"], "error");
  ASSERT_TRUE(a["message"].is_string());
  EXPECT_FALSE(a["message"].get<std::string>().empty());
  EXPECT_FALSE(a.contains("command_id"));
  EXPECT_TRUE(cap.contains("push_badge_fw failed: " + a["message"].get<std::string>()));
  // The failed command must not leave a session behind.
  EXPECT_EQ(pusher->session_count(), 0u);
}

TEST_F(FirmwareCommands, FleetCommandsCarryTheServicesAnswerButKeepTheirOwnStatus) {
  attach();
  // Neither mac nor fw_url is sent, so the service declines, yet the status is "ok" because the
  // call itself worked. The command_id comes from the service's answer here, as
  // fleet_service_command adds none of its own.
  Json a = ack(Json{{"command", "push_advertised_badge"}, {"request_id", "r3"}, {"command_id", "c2"}});
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["command_id"], "c2");
  EXPECT_EQ(a["accepted"], false);
  EXPECT_EQ(a["reason"], "missing mac or fw_url");
  EXPECT_TRUE(cap.contains("push_advertised_badge received: "));

  // The snapshot has a `status` member of its own, which members_of removes before the reply is
  // sent. Asserting that it exists keeps the "ok" check below meaningful.
  const Json status = fleet->snapshot_status();
  ASSERT_TRUE(status.contains("status"));
  a = ack(Json{{"command", "fleet_sweep_status"}, {"request_id", "r4"}});
  EXPECT_EQ(a["status"], "ok");
  for (const char* key : {"accept_pushes", "reporting_enabled", "busy", "last_result"})
    EXPECT_EQ(a[key], status[key]) << key;

  // No sweep keys: the service's defaults, answered with the new snapshot.
  a = ack(Json{{"command", "fleet_sweep_config"}, {"request_id", "r5"}, {"unrelated", 1}});
  EXPECT_EQ(a["status"], "ok");
  // Compared with a fresh snapshot instead of a literal, so the test does not depend on what the
  // default is.
  EXPECT_EQ(a["accept_pushes"], fleet->snapshot_status()["accept_pushes"]);
  EXPECT_TRUE(cap.contains("fleet_sweep_config received: "));

  // The change must show in the reply and also last in the service, hence the second look at the
  // snapshot.
  a = ack(Json{{"command", "fleet_sweep_config"}, {"accept_pushes", false}});
  EXPECT_EQ(a["accept_pushes"], false);
  EXPECT_EQ(fleet->snapshot_status()["accept_pushes"], false);
}

TEST_F(FirmwareCommands, CommandObjectsOfEveryShapeGetExactlyOneAcknowledgement) {
  attach();
  // Nine values for six commands make 54 commands, all sent to one hub, so each also meets
  // whatever state the earlier ones left.
  const std::vector<Json> fields = {nullptr, true, 0, -1, 1.5, "", "x", Json::array({1}), Json::object()};
  for (const char* command : {"push_badge_fw", "cancel_badge_fw_push", "apply_badge_fw", "fleet_sweep_config",
                              "push_advertised_badge", "fleet_sweep_status"}) {
    for (const Json& v : fields) {
      const Json c = Json{{"command", command}, {"command_id", v}, {"badge_serial", v}, {"fw_url", v},
                          {"mac", v}, {"accept_pushes", v}, {"quiescent_sec", v}};
      const Json a = ack(c);  // throws unless exactly one acknowledgement went out
      const std::string status = a.value("status", "");
      // Which of the two a given shape earns is left open; only an answer with some other status,
      // or none, fails.
      EXPECT_TRUE(status == "ok" || status == "error") << c.dump();
    }
  }
}

}  // namespace
}  // namespace talvenor::events
