// The push service's view of the pipeline: what it keeps for the next upload
// when no MQTT client is bound.
#include "events/badge_fw_push.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging_fake.h"
#include "core/sqlite_db_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/local_db_fake.h"
#include "events/models.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::events {
namespace {

// A record the client could not take becomes one unsent row in the form the
// hub stores its events (the upload sends rows as they are); with no hub it
// carries the machine information the hub gave (none here), and each record
// is a row of its own.
TEST(BadgeFwPushKeeper, ARecordBecomesAnUnsentRowTheUploadSends) {
  TempDatabase db;
  const auto keep = badge_fw_push::keeper({}, &db.engine());
  const Json record = Json::parse(
      R"({"event_type": "badge_fw_push_cancelled", "event": {"command_id": "c1", "reason": "by_worker"},
          "timestamp": 1700000000})");
  keep(record);
  keep(record);
  Session session(db.engine());
  const std::vector<Event> rows = query_events(session);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].event_id, rows[1].event_id);
  for (const Event& row : rows) {
    EXPECT_EQ(row.sent_to_server, SentState::Unsent);
    EXPECT_EQ(row.timestamp, 1700000000);
    ASSERT_TRUE(row.data);
    EXPECT_EQ(*row.data, Json::parse(R"({"timestamp": 1700000000, "machine_info": {},
        "event": {"command_id": "c1", "reason": "by_worker"}, "event_type": "badge_fw_push_cancelled"})"));
  }
}

// A full disk refuses the kept row as it refuses the hub's own events: the
// keeper fails (no "kept" line), the refusal joins the hub's count, and the
// next row stored says the count once.
TEST(BadgeFwPushKeeper, ARowAFullDiskRefusesIsCountedWithTheHubsOwn) {
  core::testing::FullDisk disk;  // before the rig's database opens
  testing::PipelineRig rig;
  std::shared_ptr<EventProcessor> hub = rig.make_hub();
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  const auto keep = badge_fw_push::keeper(hub, &rig.db.engine());
  const Json record = Json::parse(
      R"({"event_type": "badge_fw_push_finished", "event": {"command_id": "c1"}, "timestamp": 1750000000})");
  disk.fill(rig.db.dir());
  EXPECT_THROW(keep(record), DatabaseError);
  hub->add_event(Json{{"change", "CARD_INSERTED"}}, "reader", Json::object(), Json::object());
  EXPECT_EQ(hub->unstored_events(), 2);
  EXPECT_TRUE(cap.contains("Event badge_fw_push_finished could not be stored: database or disk is full; events are "
                           "pushed at once where they can be, and those not stored are counted until storing works "
                           "again"));
  disk.free();
  keep(record);
  EXPECT_EQ(hub->unstored_events(), 0);
  EXPECT_TRUE(cap.contains("2 events could not be stored while the disk was full"));
  EXPECT_EQ(rig.count(SentState::Unsent), 1);
}

// A push that ends while the broker is away (nothing listens, the connection's
// back-off armed) is kept as an unsent row that the next upload takes to the
// console; the log says kept, never published.
TEST(BadgeFwPushKeeper, APushEndingInABrokerOutageReachesTheConsoleWithTheNextUpload) {
  namespace push = badge::badge_fw_push_service;
  testing::PipelineRig rig;
  Dependencies d = rig.dependencies();
  // Nothing listens on port 1 of loopback.
  d.make_mqtt = testing::durer_mqtt_factory(
      Json{{"host", "127.0.0.1"}, {"port", 1}, {"transport", "tcp"}, {"topic_prefix", "fwpushtest"}});
  auto hub = rig.make_hub(d);
  talvenor::testing::ScopedEnv hosts(std::string(push::BADGE_FW_HOSTS_ENV), std::string("fw.talvenor.invalid"));
  platform::TempRegistry hive(true);
  push::ServiceOptions o;
  o.keep_undelivered = badge_fw_push::keeper({}, &rig.db.engine());
  push::BadgeFwPushService svc(nullptr, badge_fw_push::mqtt_getter([h = hub.get()] { return h->mqtt(); }), o);
  core::logging::ScopedCapture cap(std::string(push::LOGGER_NAME), core::logging::DEBUG);
  for (const char* id : {"outage-1", "outage-2"}) {  // the second meets the back-off
    svc._publish(push::_EVT_PUSH_FINISHED, Json{{"command_id", id}, {"badge_serial", "B1"}});
    EXPECT_FALSE(cap.contains(std::string("badge_fw_push: published badge_fw_push_finished for cmd=") + id));
  }
  const auto messages = cap.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "badge_fw_push: badge_fw_push_finished kept for the next upload (MQTT client not connected)"),
            2);
  EXPECT_EQ(rig.count(SentState::Unsent), 2);

  Session session(rig.db.engine());
  hub->_push_unsent_events(session, "https://qdm.test/api");
  std::vector<std::string> ids;
  for (const auto& post : rig.console.requests_to("/push_events/"))
    for (const Json& row : post.body)
      if (row.value("event_type", "") == "badge_fw_push_finished") ids.push_back(row["event"]["command_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"outage-1", "outage-2"}));
  EXPECT_EQ(rig.count(SentState::Unsent), 0);
}

}  // namespace
}  // namespace talvenor::events
