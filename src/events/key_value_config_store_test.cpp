#include "events/key_value_config_store.h"

#include <gtest/gtest.h>

#include <string>

#include "events/local_db_fake.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

TEST(KeyValueConfigStore, LoadsOnlyStoredObjects) {
  TempDatabase db;
  KeyValueConfigStore store(&db.engine());
  EXPECT_FALSE(store.load());
  struct Case {
    std::optional<Json> value;
    bool loads;
  };
  for (const Case& c : {Case{Json{{"enabled", false}}, true}, Case{Json::array({1, 2}), false},
                        Case{Json("text"), false}, Case{std::nullopt, false}}) {
    Session s(db.engine());
    put_key_value(s, KeyValueConfigStore::KEY, c.value);
    s.commit();
    const auto got = store.load();
    EXPECT_EQ(got.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(*got, *c.value);
    }
  }
}

TEST(KeyValueConfigStore, SaveReplacesTheRowWhole) {
  TempDatabase db;
  KeyValueConfigStore store(&db.engine());
  store.save(Json{{"a", 1}, {"b", 2}});
  store.save(Json{{"c", 3}});
  EXPECT_EQ(*store.load(), (Json{{"c", 3}}));
  Session s(db.engine());
  EXPECT_EQ(find_key_value(s, KeyValueConfigStore::KEY)->value, (Json{{"c", 3}}));
}

TEST(KeyValueConfigStore, DatabaseErrorsReachTheCaller) {
  TempDatabase bare(false);  // no tables
  KeyValueConfigStore store(&bare.engine());
  EXPECT_ANY_THROW(store.load());
  EXPECT_ANY_THROW(store.save(Json::object()));
}

}  // namespace
}  // namespace talvenor::events
