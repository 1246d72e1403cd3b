// The push service's view of the pipeline: what it keeps for the next upload
// when no MQTT client is bound.
#include "events/badge_fw_push.h"

#include <gtest/gtest.h>

#include "events/local_db_fake.h"
#include "events/models.h"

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

}  // namespace
}  // namespace talvenor::events
