// The fleet updater's events over the pipeline as the service binds them:
// live when a connected session takes them, else a push's own news is kept
// for the next upload.
#include "events/fleet_updater_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "badge/firmware/badge_fleet_service_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor_fake.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

// A push refused and a push run to its end while the broker is away (nothing
// listens on port 1 of loopback): each of its events is logged as kept, none
// as published, and the next upload takes all three to the console.
TEST(FleetUpdaterEvents, AnAdvertisedPushEndingInABrokerOutageReachesTheConsoleWithTheNextUpload) {
  testing::PipelineRig rig;
  Dependencies d = rig.dependencies();
  d.make_mqtt = testing::durer_mqtt_factory(
      Json{{"host", "127.0.0.1"}, {"port", 1}, {"transport", "tcp"}, {"topic_prefix", "fleettest"}});
  std::shared_ptr<EventProcessor> hub = rig.make_hub(d);

  badge::FakeFleetHost fake;
  fake.clock.set_time(1760000100);  // the upload leaves out rows stamped before its cutoff
  fake.peer->on_push = badge::applies_every_push();
  badge::FleetHost h = fake.host();
  fleet_updater_events::bind(h, hub, &rig.db.engine());
  auto fleet = badge::FleetUpdaterService::create(h);
  fleet->_ensure_transport();

  core::logging::ScopedCapture cap(std::string(badge::FLEET_SERVICE_LOGGER), core::logging::DEBUG);
  const Json refused{{"command_id", "out-r"}, {"mac", "AA:BB:CC:DD:EE:01"}};  // no fw_url
  EXPECT_EQ(fleet->handle_advertised_push(refused)["accepted"], false);
  const Json push{
      {"command_id", "out-a"}, {"mac", "AA:BB:CC:DD:EE:01"}, {"fw_url", "https://releases.talvenor.invalid/b.zip"}};
  ASSERT_EQ(fleet->handle_advertised_push(push)["accepted"], true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rig.count(SentState::Unsent) < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(rig.count(SentState::Unsent), 3);
  for (const char* type : {"advertised_push_rejected", "advertised_push_started", "advertised_push_finished"})
    EXPECT_TRUE(cap.contains(std::string("fleet: ") + type +
                             " kept for the next upload (no connected MQTT session took it)"))
        << type;

  Session session(rig.db.engine());
  hub->_push_unsent_events(session, "https://qdm.test/api");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& post : rig.console.requests_to("/push_events/"))
    for (const Json& row : post.body) got.emplace_back(row["event_type"], row["event"]["command_id"]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"advertised_push_rejected", "out-r"}, {"advertised_push_started", "out-a"}, {"advertised_push_finished", "out-a"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(rig.count(SentState::Unsent), 0);
  const auto finished = rig.rows().back();
  ASSERT_TRUE(finished.data);
  EXPECT_EQ((*finished.data)["event"]["success"], true);
  EXPECT_EQ(finished.timestamp, 1760000100);
}

// With a connected session the events go out live and nothing is stored.
TEST(FleetUpdaterEvents, ALiveSessionTakesTheEventAndNothingIsKept) {
  testing::PipelineRig rig;
  std::shared_ptr<EventProcessor> hub = rig.make_hub();
  badge::FakeFleetHost fake;
  badge::FleetHost h = fake.host();
  fleet_updater_events::bind(h, hub, &rig.db.engine());
  auto fleet = badge::FleetUpdaterService::create(h);
  fleet->handle_advertised_push(Json{{"command_id", "live-r"}});
  const auto events = rig.last_mqtt()->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "advertised_push_rejected");
  EXPECT_EQ(rig.rows().size(), 0u);
}

}  // namespace
}  // namespace talvenor::events
