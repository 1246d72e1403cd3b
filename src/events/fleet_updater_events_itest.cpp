// The fleet updater's results over the pipeline's real connection when the
// link dies without a word: a proxy between the agent and mosquitto passes
// the console's command on, then goes silent with the socket still open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fleet_service_fake.h"
#include "core/clock.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/fleet_updater_events.h"
#include "events/models.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/silent_proxy.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;

constexpr const char* kPrefix = "silentlink";

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds bound = 20s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class LinkDiesUnseen : public cloud::mqtt::testing::MosquittoSuite {};

// The refusal of a push command, handed to a session whose link then died,
// comes back when the keep-alive finds the link dead and goes to the console
// once, with the next upload; the broker never sees it.
TEST_F(LinkDiesUnseen, APushRefusalHandedToADeadLinkReachesTheConsoleOnceThroughTheUpload) {
  talvenor::testing::SilentProxy proxy(broker_->plain_port(), "push_advertised_badge");
  testing::PipelineRig rig;
  const std::string machine = "m-silent";
  const std::string events_topic = std::string(kPrefix) + "/machines/" + machine + "/events";
  rig.machine_info["machine_id"] = machine;
  Dependencies d = rig.dependencies();
  d.make_mqtt = testing::durer_mqtt_factory(Json{{"host", "127.0.0.1"},
                                                 {"port", proxy.port()},
                                                 {"username", Mosquitto::USERNAME},
                                                 {"password", Mosquitto::PASSWORD},
                                                 {"topic_prefix", kPrefix},
                                                 {"transport", "tcp"},
                                                 {"keepalive_sec", 1}});
  std::shared_ptr<EventProcessor> hub(rig.make_hub(d));
  hub->mqtt()->set_status("online");
  ASSERT_TRUE(wait_for([&] { return hub->mqtt()->connected(); }));
  ASSERT_TRUE(broker_->wait_for_log("machines/" + machine + "/commands", 10s));

  badge::FakeFleetHost fake;
  fake.clock.set_time(core::system_clock().time());
  badge::FleetHost h = fake.host();
  fleet_updater_events::bind(h, hub, &rig.db.engine());
  auto fleet = badge::FleetUpdaterService::create(h);
  fleet->_ensure_transport();
  hub->set_fleet_updater_service(fleet);

  core::logging::ScopedCapture cap(std::string(badge::FLEET_SERVICE_LOGGER), core::logging::DEBUG);
  const Json command = {{"command", "push_advertised_badge"},
                        {"request_id", "r-silent"},
                        {"command_id", "c-silent"},
                        {"mac", "AA:BB:CC:DD:EE:01"}};
  ASSERT_EQ(broker_->publish(std::string(kPrefix) + "/machines/" + machine + "/commands", command.dump()), 0);
  ASSERT_TRUE(wait_for([&] { return proxy.silenced() == 1; }));
  ASSERT_TRUE(wait_for([&] {
    return cap.contains("fleet: advertised_push_rejected kept for the next upload (its MQTT connection ended before "
                        "the broker acknowledged it)");
  })) << "the refusal was lost with the link";

  const auto uploaded = [&] {
    int n = 0;
    for (const auto& post : rig.console.requests_to("/push_events/"))
      for (const Json& row : post.body)
        if (row.value("event_type", "") == "advertised_push_rejected" &&
            row["event"].value("command_id", "") == "c-silent")
          ++n;
    return n;
  };
  {
    Session session(rig.db.engine());
    hub->_push_unsent_events(session, "https://qdm.test/api");
    hub->_push_unsent_events(session, "https://qdm.test/api");  // nothing is left for a second pass
  }
  EXPECT_EQ(uploaded(), 1);

  // The next session carries nothing of the dead one: the first event the
  // broker gets on the topic is a new one.
  auto seen = std::async(std::launch::async, [&] { return broker_->subscribe_once(events_topic, 1, 20); });
  ASSERT_TRUE(broker_->wait_for_log(events_topic + " (QoS", 10s));
  ASSERT_TRUE(wait_for([&] {
    hub->mqtt()->set_status("online");  // the first check after the loss reconnects
    return hub->mqtt()->connected() && hub->_mqtt_publish_event("marker", Json{{"n", 1}});
  }));
  const std::string first = seen.get();
  EXPECT_NE(first.find("\"marker\""), std::string::npos) << first;
  EXPECT_EQ(first.find("c-silent"), std::string::npos) << first;
  EXPECT_EQ(uploaded(), 1);
  hub->set_fleet_updater_service(nullptr);
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
