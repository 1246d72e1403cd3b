#include "events/models.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>

#include "core/json.h"
#include "events/local_db_fake.h"

namespace talvenor::events {
namespace {

class ModelsTest : public ::testing::Test {
 protected:
  void insert(std::string id, std::optional<std::int64_t> ts, SentState sent,
              std::optional<Json> data = Json::object()) {
    Session s(db.engine());
    add(s, Event{std::move(id), ts, std::move(data), sent});
    s.commit();
  }
  std::vector<std::string> ids(const std::vector<Event>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r.event_id);
    }
    return out;
  }
  TempDatabase db;
};

TEST_F(ModelsTest, EventRoundTripsEveryColumn) {
  const Json data = Json::parse(
      R"({"timestamp":1750000000,"event_type":"user","ratio":1.0,"big":18446744073709551615,)"
      R"("text":"caf\u00e9 \ud83d\ude00","nested":{"list":[1,2.5,null,true]}})");
  insert("id-1", 1750000000, SentState::Unsent, data);
  Session s(db.engine());
  const auto rows = query_events(s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Event{"id-1", 1750000000, data, SentState::Unsent}));
  // Floats keep their kind inside objects.
  EXPECT_TRUE(rows[0].data->at("ratio").is_number_float());
}

TEST_F(ModelsTest, ColumnsLeftOutStayEmpty) {
  {
    Session s(db.engine());
    add(s, Event{"only-id"});
    add(s, KeyValueStore{"only-key"});
    s.commit();
  }
  Session s(db.engine());
  EXPECT_EQ(query_events(s), (std::vector<Event>{Event{"only-id"}}));
  const auto kv = find_key_value(s, "only-key");
  ASSERT_TRUE(kv);
  EXPECT_FALSE(kv->value);
  // Stored as NULL, not as the JSON text "null".
  Statement st = s.prepare("SELECT typeof(data), typeof(sent_to_server) FROM event");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "null");
  EXPECT_EQ(st.column_text(1), "null");
}

TEST_F(ModelsTest, DuplicateKeysAreRefusedAndTheSessionStoresNothing) {
  {
    Session s(db.engine());
    add(s, Event{"same"});
    EXPECT_THROW(add(s, Event{"same"}), IntegrityError);
  }
  {
    Session s(db.engine());
    add(s, KeyValueStore{"k", Json::object()});
    EXPECT_THROW(add(s, KeyValueStore{"k", Json::object()}), IntegrityError);
  }
  Session s(db.engine());
  EXPECT_EQ(count_events(s), 0);
  EXPECT_FALSE(find_key_value(s, "k"));
}

TEST_F(ModelsTest, LongIdentifiersAreStoredWhole) {
  const std::string long_id(300, 'e');
  const std::string long_key(300, 'k');
  {
    Session s(db.engine());
    add(s, Event{long_id, 1});
    put_key_value(s, long_key, Json::object({{"value", 1}}));
    s.commit();
  }
  Session s(db.engine());
  EXPECT_EQ(query_events(s).at(0).event_id, long_id);
  EXPECT_EQ(find_key_value(s, long_key)->key, long_key);
}

TEST_F(ModelsTest, SentStatesAreQueriedExplicitly) {
  insert("f", 10, SentState::Unsent);
  insert("t", 20, SentState::Sent);
  insert("n", 30, SentState::Withheld);
  Session s(db.engine());
  EXPECT_EQ(ids(query_events(s, {.sent_to_server = SentState::Unsent})), std::vector<std::string>{"f"});
  EXPECT_EQ(ids(query_events(s, {.sent_to_server = SentState::Sent})), std::vector<std::string>{"t"});
  EXPECT_EQ(ids(query_events(s, {.sent_to_server = SentState::Withheld})),
            std::vector<std::string>{"n"});
  EXPECT_EQ(count_events(s), 3);
  EXPECT_EQ(query_events(s, {.sent_to_server = SentState::Withheld}).at(0).sent_to_server,
            SentState::Withheld);
}

TEST_F(ModelsTest, FiltersOrderAndLimitCombine) {
  insert("c", 300, SentState::Unsent);
  insert("a", 100, SentState::Unsent);
  insert("b", 200, SentState::Unsent);
  insert("d", 400, SentState::Sent);
  Session s(db.engine());
  EXPECT_EQ(ids(query_events(s, {.sent_to_server = SentState::Unsent}, EventOrder::TimestampAscending, 2)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(query_events(s, {.timestamp_at_least = 200, .timestamp_at_most = 300},
                             EventOrder::TimestampDescending)),
            (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(count_events(s, {.timestamp_below = 300}), 2);
  EXPECT_EQ(first_event(s, {}, EventOrder::TimestampDescending)->event_id, "d");
  EXPECT_FALSE(first_event(s, {.timestamp_below = 0}, EventOrder::TimestampAscending));
}

TEST_F(ModelsTest, BulkUpdatesAndDeletesTouchOnlyMatchingRows) {
  insert("old-unsent", 100, SentState::Unsent);
  insert("old-null", 100, SentState::Withheld);
  insert("new-unsent", 500, SentState::Unsent);
  {
    Session s(db.engine());
    EXPECT_EQ(update_sent_to_server(s, {.sent_to_server = SentState::Unsent, .timestamp_below = 200},
                                    SentState::Sent),
              1);
    EXPECT_EQ(update_sent_to_server(s, {.sent_to_server = SentState::Unsent}, SentState::Withheld), 1);
    s.commit();
  }
  Session s(db.engine());
  EXPECT_EQ(ids(query_events(s, {.sent_to_server = SentState::Sent})),
            std::vector<std::string>{"old-unsent"});
  EXPECT_EQ(count_events(s, {.sent_to_server = SentState::Withheld}), 2);
  const std::vector<std::string> chosen{"new-unsent", "missing"};
  EXPECT_EQ(set_sent_to_server(s, chosen, SentState::Sent), 1);
  EXPECT_EQ(delete_events(s, {.timestamp_below = 200}), 2);
  s.commit();
  EXPECT_EQ(ids(query_events(s)), std::vector<std::string>{"new-unsent"});
  EXPECT_EQ(query_events(s).at(0).sent_to_server, SentState::Sent);
}

TEST_F(ModelsTest, KeyValueStoreInsertsThenReplaces) {
  Session s(db.engine());
  EXPECT_FALSE(find_key_value(s, "durer_boot_seq"));
  put_key_value(s, "durer_boot_seq", Json::object({{"value", 1}}));
  put_key_value(s, "durer_boot_seq", Json::object({{"value", 2}}));
  s.commit();
  EXPECT_EQ(find_key_value(s, "durer_boot_seq")->value, Json::object({{"value", 2}}));
}

// JSON columns have NUMERIC affinity: make sure what we store reads back as
// it was, and that the one shape that would not (a bare float) is refused.
// `levels` arrays nested in an object, the innermost holding 1.
Json nested(std::size_t levels) {
  Json inner = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    inner = Json::array({std::move(inner)});
  }
  return Json::object({{"deep", std::move(inner)}});
}

TEST_F(ModelsTest, JsonColumnValuesReadBackAsStored) {
  const std::vector<Json> values = {
      Json(INT64_MAX),                      // bare integers at SQLite's limits
      Json(INT64_MIN),
      nested(300),                          // deeper than outside input may nest
      nested(core::json::MAX_DEPTH_LIMIT - 1),
      Json(7),                              // the legacy bare boot counter
      Json("1.0"),                          // a string that looks like a number
      Json::object({{"value", 1.0}}),       // a float inside an object
      Json::array({1.0, "x"}),
      Json(true),
      Json(),                               // JSON null, not an empty column
  };
  Session s(db.engine());
  for (std::size_t i = 0; i < values.size(); ++i) {
    put_key_value(s, "k" + std::to_string(i), values[i]);
  }
  s.commit();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto row = find_key_value(s, "k" + std::to_string(i));
    ASSERT_TRUE(row && row->value) << i;
    EXPECT_EQ(*row->value, values[i]) << i;
    EXPECT_EQ(row->value->type(), values[i].type()) << i;
  }
  // What the column would change or could not give back is refused.
  EXPECT_THROW(put_key_value(s, "float", Json(1.0)), std::invalid_argument);
  EXPECT_THROW(add(s, Event{"e", 1, Json(2.5)}), std::invalid_argument);
  EXPECT_THROW(put_key_value(s, "big", Json(std::uint64_t{1} << 63)), std::invalid_argument);
  EXPECT_THROW(add(s, Event{"d", 1, nested(core::json::MAX_DEPTH_LIMIT)}), std::invalid_argument);
  EXPECT_EQ(json_column_text(Json(std::uint64_t{INT64_MAX})), "9223372036854775807");
}

TEST_F(ModelsTest, LegacyIntegerWrittenByAnotherToolIsRead) {
  Session s(db.engine());
  s.execute("INSERT INTO key_value_store (key, value) VALUES ('durer_boot_seq', 7)");
  s.commit();
  EXPECT_EQ(find_key_value(s, "durer_boot_seq")->value, Json(7));
}

TEST_F(ModelsTest, InvalidUtf8IsReplacedNotRefused) {
  Json data = Json::object({{"name", std::string("bad\xff\xfe tail")}});
  insert("u", 1, SentState::Unsent, data);
  Session s(db.engine());
  EXPECT_EQ(query_events(s).at(0).data->at("name"), "bad\xEF\xBF\xBD\xEF\xBF\xBD tail");
}

TEST_F(ModelsTest, CorruptJsonInARowIsAClearDatabaseError) {
  Session s(db.engine());
  s.execute("INSERT INTO event (event_id, data) VALUES ('x', '{broken')");
  s.commit();
  try {
    query_events(s);
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid JSON in event.data"), std::string::npos) << e.what();
  }
}

TEST_F(ModelsTest, ReadsCanReportCorruptJsonRowsAndLeaveThemOut) {
  insert("good", 1, SentState::Unsent, Json::object({{"k", 1}}));
  {
    Session s(db.engine());
    s.execute("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES ('bad', 2, '{broken', 0)");
    s.commit();
  }
  insert("null", 3, SentState::Unsent, std::nullopt);
  Session s(db.engine());
  const auto rows = query_events(s, {}, EventOrder::TimestampAscending, std::nullopt, UnreadableData::Report);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"good", "bad", "null"}));
  EXPECT_FALSE(rows[0].data_unreadable);
  EXPECT_EQ(rows[0].data, Json::object({{"k", 1}}));
  EXPECT_TRUE(rows[1].data_unreadable);
  EXPECT_EQ(rows[1].data, std::nullopt);
  EXPECT_EQ(rows[1].sent_to_server, SentState::Unsent);
  EXPECT_FALSE(rows[2].data_unreadable);  // an empty column is not unreadable
  // Excluded identifiers, bound like any other value.
  EXPECT_EQ(ids(query_events(s, {.event_id_not_in = {"bad", "x'); --"}}, EventOrder::TimestampAscending)),
            (std::vector<std::string>{"good", "null"}));
  EXPECT_EQ(count_events(s, {.sent_to_server = SentState::Unsent, .event_id_not_in = {"good"}}), 2);
}

TEST_F(ModelsTest, OutsideTextIsBoundNeverSpliced) {
  const std::string hostile = "x'); DROP TABLE event; --";
  {
    Session s(db.engine());
    add(s, Event{hostile, 1});
    put_key_value(s, hostile, Json::object());
    s.commit();
  }
  Session s(db.engine());
  EXPECT_EQ(query_events(s).at(0).event_id, hostile);
  EXPECT_TRUE(find_key_value(s, hostile));
}

}  // namespace
}  // namespace talvenor::events
