#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event_log_fake.h"

namespace talvenor::platform::event_log {
namespace {

TEST(EventLogQuery, AcceptsOnlyTheEventIdAndLevelForms) {
  auto q = parse_query("*[System[(EventID=1000 or EventID=1001 or EventID=2224)]]");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->field, Query::Field::EventId);
  EXPECT_EQ(q->values, (std::vector<std::int64_t>{1000, 1001, 2224}));
  q = parse_query("*[System[(Level=1 or Level=2)]]");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->field, Query::Field::Level);
  EXPECT_EQ(q->values, (std::vector<std::int64_t>{1, 2}));
  for (const char* bad : {"", "*", "*[System[()]]", "*[System[(EventID=)]]", "*[System[(EventID=1x)]]",
                          "*[System[(EventID=1 or Level=2)]]", "*[System[(Task=1)]]", "*[System[(EventID=1 and EventID=2)]]",
                          "*[System[(EventID=-1)]]", "*[System[(EventID=1000)]] ",
                          "*[System[(EventID=99999999999999999999999)]]"}) {
    EXPECT_FALSE(parse_query(bad)) << bad;
  }
}

struct Seen {
  std::mutex mu;
  std::vector<std::pair<Action, std::string>> items;
  std::vector<std::thread::id> threads;
  void add(Action a, const std::string& t) {
    std::lock_guard<std::mutex> l(mu);
    items.emplace_back(a, t);
    threads.push_back(std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return items.size();
  }
};

TEST(FakeEventLog, DeliversMatchingRecordsOfTheChannelOnItsOwnThread) {
  auto log = std::make_shared<FakeEventLog>();
  Seen ids, levels;
  auto a = log->subscribe("A", "*[System[(EventID=1003 or EventID=1004)]]",
                          [&](Action x, const std::string& t) { ids.add(x, t); });
  auto b = log->subscribe("B", "*[System[(Level=1 or Level=2)]]",
                          [&](Action x, const std::string& t) { levels.add(x, t); });
  log->write("A", 1003, 4, "<one/>");
  log->write("A", 1005, 4, "<not-asked/>");
  log->write("B", 1003, 4, "<other-channel-level/>");
  log->write("B", 77, 2, "<error/>");
  log->write("A", 1004, 4, std::string(MAX_RECORD_BYTES + 1, 'x'));
  log->fail("A", "broken");
  ASSERT_TRUE(log->drain());
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.items[0], std::make_pair(Action::Deliver, std::string("<one/>")));
  EXPECT_EQ(ids.items[1], std::make_pair(Action::Error, std::string("broken")));
  EXPECT_NE(ids.threads[0], std::this_thread::get_id());
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels.items[0].second, "<error/>");
  EXPECT_EQ(log->open_count(), 2u);
}

TEST(FakeEventLog, RefusesChannelsBadQueriesAndAnUnavailableLog) {
  auto log = std::make_shared<FakeEventLog>();
  log->refuse("A");
  EXPECT_THROW(log->subscribe("A", "*[System[(Level=1)]]", [](Action, const std::string&) {}), EventLogError);
  EXPECT_THROW(log->subscribe("B", "*[System[(Task=1)]]", [](Action, const std::string&) {}), EventLogError);
  log->set_available(false);
  EXPECT_FALSE(log->available());
  EXPECT_THROW(log->subscribe("B", "*[System[(Level=1)]]", [](Action, const std::string&) {}), EventLogError);
  EXPECT_EQ(log->open_count(), 0u);
}

TEST(FakeEventLog, CloseEndsDeliveriesAtOnceAndMayComeFromTheCallback) {
  auto log = std::make_shared<FakeEventLog>();
  Seen seen;
  SubscriptionPtr sub;
  std::mutex sub_mu;
  std::atomic<int> calls{0};
  {
    std::lock_guard<std::mutex> l(sub_mu);
    sub = log->subscribe("A", "*[System[(EventID=1)]]", [&](Action x, const std::string& t) {
      seen.add(x, t);
      if (++calls == 1) {
        std::lock_guard<std::mutex> l2(sub_mu);
        sub->close();  // from inside its own callback: no deadlock
      }
    });
  }
  log->write("A", 1, 4, "first");
  log->write("A", 1, 4, "second");
  ASSERT_TRUE(log->drain());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(log->open_count(), 0u);
  // The drain ends once the close has begun; the callback may still be inside it, under sub_mu.
  std::lock_guard<std::mutex> l(sub_mu);
  sub.reset();
}

}  // namespace
}  // namespace talvenor::platform::event_log
