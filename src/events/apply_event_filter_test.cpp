#include "events/apply_event_filter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdlib.h>
#include <time.h>

#include "events/local_db_fake.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

constexpr std::int64_t kCut = EVENT_FILTER_CUTOFF_TIMESTAMP;

// Runs the tool in a fixed time zone.
class EventFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tz("UTC"); }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  void insert(const std::string& id, std::int64_t ts, SentState sent,
              std::optional<Json> data = Json::object({{"event_type", "user"}})) {
    Session s(db_.engine());
    add(s, Event{id, ts, std::move(data), sent});
    s.commit();
  }

  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return event_filter_main("/opt/tools/apply_event_filter", args, db_.engine(), out_, err_);
  }

  std::int64_t count(SentState state) {
    Session s(db_.engine());
    return count_events(s, {.sent_to_server = state});
  }

  TempDatabase db_;
  std::ostringstream out_;
  std::ostringstream err_;

 private:
  std::optional<std::string> saved_tz_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

const std::string kHeader =
    "Event Filter Application Tool\n"
    "==================================================\n"
    "Filter cutoff: May 24, 2025 12:00 UTC\n"
    "Cutoff timestamp: 1748088000\n";
const std::string kDryMode = "\xF0\x9F\x94\x8D DRY RUN MODE: No changes will be made to the database.\n\n";
const std::string kLiveMode = "\xE2\x9A\xA0\xEF\xB8\x8F  LIVE MODE: Changes will be applied to the database!\n\n";

TEST_F(EventFilterTest, CutoffIsMay24Noon2025Utc) { EXPECT_EQ(kCut, 1748088000); }

TEST_F(EventFilterTest, EmptyTableDryRun) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str(), kHeader + kDryMode +
                            "Event Database Analysis\n"
                            "==================================================\n"
                            "Total events in database: 0\n"
                            "No events found in database.\n"
                            "\n==================================================\n"
                            "To actually apply the filter, run:\n"
                            "apply_event_filter --apply\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(EventFilterTest, DryRunReportsListsAndWritesNothing) {
  insert("aaaaaaaa-1111", kCut - 100, SentState::Unsent);
  insert("bbbbbbbb-2222", kCut - 50, SentState::Unsent, std::nullopt);
  insert("cccccccc-3333", kCut - 10, SentState::Sent);
  insert("dddddddd-4444", kCut, SentState::Unsent);  // exactly the cut-off is new
  insert("eeeeeeee-5555", kCut + 10, SentState::Sent);
  insert("ffffffff-6666", kCut - 200, SentState::Withheld);
  EXPECT_EQ(run({"--APPLY"}), 0);
  EXPECT_EQ(out_.str(), kHeader + kDryMode +
                            "Event Database Analysis\n"
                            "==================================================\n"
                            "Total events in database: 6\n"
                            "\nEvents before May 24, 2025 12:00 UTC:\n"
                            "  - Unsent (will be marked as sent): 2\n"
                            "  - Already sent: 1\n"
                            "  - Total old events: 3\n"
                            "\nEvents after May 24, 2025 12:00 UTC:\n"
                            "  - Unsent (will be processed normally): 1\n"
                            "  - Already sent: 1\n"
                            "  - Total new events: 2\n"
                            "\nTimestamp range:\n"
                            "  - Oldest event: 2025-05-24 11:56:40 (1748087800)\n"
                            "  - Newest event: 2025-05-24 12:00:10 (1748088010)\n"
                            "  - Filter cutoff: 2025-05-24 12:00:00 (1748088000)\n"
                            "\nDRY RUN: Applying Event Filter\n"
                            "==================================================\n"
                            "Found 2 events to mark as sent:\n"
                            "  1. aaaaaaaa... | 2025-05-24 11:58:20 | user\n"
                            "  2. bbbbbbbb... | 2025-05-24 11:59:10 | unknown\n"
                            "\n\xF0\x9F\x94\x8D DRY RUN: Would mark 2 events as sent.\n"
                            "   Run with --apply to actually make changes.\n"
                            "\n==================================================\n"
                            "To actually apply the filter, run:\n"
                            "apply_event_filter --apply\n");
  EXPECT_EQ(count(SentState::Unsent), 3);
}

TEST_F(EventFilterTest, LiveRunMarksExactlyTheOldUnsentRows) {
  for (int i = 0; i < 7; ++i) {
    insert("id" + std::to_string(i), kCut - 1000 + i, SentState::Unsent,
           i == 1 ? Json::object() : Json::object({{"event_type", i}}));
  }
  insert("new", kCut, SentState::Unsent);
  insert("held", kCut - 5, SentState::Withheld);
  EXPECT_EQ(run({"--apply", "--ignored"}), 0);
  const std::string out = out_.str();
  EXPECT_EQ(out.substr(0, kHeader.size() + kLiveMode.size()), kHeader + kLiveMode);
  EXPECT_NE(out.find("\nApplying Event Filter\n"), std::string::npos);
  EXPECT_NE(out.find("Found 7 events to mark as sent:\n"), std::string::npos);
  EXPECT_NE(out.find("  5. id4... | "), std::string::npos);
  EXPECT_EQ(out.find("  6. "), std::string::npos);
  EXPECT_NE(out.find("  ... and 2 more events\n"), std::string::npos);
  EXPECT_NE(out.find("\n\xE2\x9C\x85 Successfully marked 7 events as sent.\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n==================================================\n"
                            "Filter has been applied successfully!\n"));
  EXPECT_EQ(count(SentState::Sent), 7);
  EXPECT_EQ(count(SentState::Unsent), 1);
  EXPECT_EQ(count(SentState::Withheld), 1);

  // A second live run finds nothing old and skips the filter section.
  EXPECT_EQ(run({"--apply"}), 0);
  EXPECT_EQ(out_.str().find("Applying Event Filter"), std::string::npos);
  EXPECT_TRUE(out_.str().ends_with("Filter has been applied successfully!\n"));
}

TEST_F(EventFilterTest, FiveRowsListFiveWithoutTheMoreLine) {
  for (int i = 0; i < 5; ++i) {
    insert("r" + std::to_string(i), kCut - 10, SentState::Unsent);
  }
  EXPECT_EQ(run({}), 0);
  EXPECT_NE(out_.str().find("  5. r4... | "), std::string::npos);
  EXPECT_EQ(out_.str().find("... and"), std::string::npos);
}

TEST_F(EventFilterTest, LocalTimeFollowsTheMachinesZone) {
  set_tz("UTC-2");
  insert("x", kCut + 1, SentState::Sent);
  EXPECT_EQ(run({}), 0);
  EXPECT_NE(out_.str().find("  - Filter cutoff: 2025-05-24 14:00:00 (1748088000)\n"), std::string::npos);
}

TEST_F(EventFilterTest, MissingTableEndsWithTheErrorLineAndStatusOne) {
  TempDatabase empty(false);
  std::ostringstream out, err;
  EXPECT_EQ(event_filter_main("tool", {}, empty.engine(), out, err), 1);
  EXPECT_TRUE(out.str().ends_with("\xE2\x9D\x8C Error: no such table: event\n")) << out.str();
  EXPECT_NE(err.str().find("talvenor::core::DatabaseError: no such table: event"), std::string::npos)
      << err.str();
}

TEST_F(EventFilterTest, ListedRowWithNonObjectDataFailsWithoutWriting) {
  insert("bad", kCut - 1, SentState::Unsent, Json::array({1}));
  EXPECT_EQ(run({"--apply"}), 1);
  EXPECT_NE(out_.str().find("\xE2\x9D\x8C Error: data of event 'bad' is not a JSON object\n"),
            std::string::npos);
  EXPECT_EQ(count(SentState::Unsent), 1);
}

TEST_F(EventFilterTest, AnErrorInAListedLineStandsOnItsOwnLine) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> timestamp;
    Json data;
    std::string before_error;  // the complete line printed just before the error
    std::string error;
  };
  const Case cases[] = {
      {"listing, data not an object", kCut - 1, Json::array({1}), "Found 1 events to mark as sent:\n",
       "data of event 'bad' is not a JSON object"},
      {"range, row without a time", std::nullopt, Json::object(), "\nTimestamp range:\n",
       "event 'bad' has no timestamp"},
  };
  for (const Case& c : cases) {
    TempDatabase fresh;
    {
      Session s(fresh.engine());
      add(s, Event{"bad", c.timestamp, c.data, SentState::Unsent});
      s.commit();
    }
    std::ostringstream out, err;
    EXPECT_EQ(event_filter_main("tool", {}, fresh.engine(), out, err), 1) << c.name;
    EXPECT_TRUE(out.str().ends_with(c.before_error + "\xE2\x9D\x8C Error: " + c.error + "\n")) << c.name << "\n"
                                                                                             << out.str();
  }
}

}  // namespace
}  // namespace talvenor::events
