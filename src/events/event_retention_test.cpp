// Retention housekeeping of the event table.
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

void put(testing::PipelineRig& rig, const char* id, std::int64_t ts, SentState state) {
  Session s(rig.db.engine());
  add(s, Event{id, ts, Json::object(), state});
  s.commit();
}

TEST(Retention, CleanupDeletesEveryRowOlderThanThirtyDays) {
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  auto hub = rig.make_hub();
  EXPECT_EQ(hub->cleanup_old_events(), 0);
  EXPECT_TRUE(cap.contains("Database cleanup: No events older than 30 days found"));

  rig.set_time(1760000000.25);
  const std::int64_t cutoff = 1760000000 - 30 * 86400;  // the cut-off is cutoff + 0.25
  put(rig, "unsent-old", cutoff - 5, SentState::Unsent);
  put(rig, "sent-old", cutoff - 1, SentState::Sent);
  put(rig, "same-second", cutoff, SentState::Sent);  // its whole second lies before the cut-off
  put(rig, "young", cutoff + 1, SentState::Unsent);
  EXPECT_EQ(hub->cleanup_old_events(), 3);
  ASSERT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.rows()[0].event_id, "young");
  EXPECT_TRUE(cap.contains("Database cleanup: Deleted 3 events older than 30 days (before 2025-09-09 08:53:20.250000+00:00)"));
}

TEST(Retention, RowsWithUnreadableDataAgeOutLikeAnyOther) {
  testing::PipelineRig rig;
  auto hub = rig.make_hub();
  const std::int64_t now = 1760000000;
  {
    Session s(rig.db.engine());
    s.execute("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES "
              "('bad-old', ?, 'not json', 0), ('bad-young', ?, 'not json', 0)",
              {now - 31 * 86400, now - 86400});
    s.commit();
  }
  EXPECT_EQ(hub->cleanup_old_events(), 1);
  Session s(rig.db.engine());
  EXPECT_EQ(count_events(s), 1);
  EXPECT_EQ(count_events(s, {.timestamp_below = now - 30 * 86400}), 0);
}

TEST(Retention, MarkingOldUnsentRowsIsStrict) {
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  auto hub = rig.make_hub();
  EXPECT_EQ(hub->mark_old_events_as_sent(), 0);
  EXPECT_TRUE(cap.contains("No old events found to mark as sent"));
  put(rig, "old", EVENT_FILTER_CUTOFF_TIMESTAMP - 1, SentState::Unsent);
  put(rig, "old-sent", EVENT_FILTER_CUTOFF_TIMESTAMP - 2, SentState::Sent);
  put(rig, "at-cutoff", EVENT_FILTER_CUTOFF_TIMESTAMP, SentState::Unsent);
  EXPECT_EQ(hub->mark_old_events_as_sent(), 1);
  EXPECT_TRUE(cap.contains("Manually marked 1 old events (before May 24, 2025 12:00) as already sent"));
  EXPECT_EQ(rig.count(SentState::Unsent), 1);
}

}  // namespace
}  // namespace talvenor::events
