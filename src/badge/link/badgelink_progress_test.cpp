/*
 * Checks the events and failures seen through scopes on a fake clock or the system clock. Most
 * tests open a scope on a sink, call note or fail, and compare what the sink collected. The scope
 * is bound to the opening thread, so one test notes from a second thread and expects silence.
 */
#include "badge/link/badgelink_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_progress {
namespace {

using namespace std::chrono_literals;

struct Sink {
  std::vector<Json> events;
  // The returned function holds a pointer to this sink, so the sink is declared before the scope
  // that uses it.
  Publish fn() {
    return [this](const Json& e) { events.push_back(e); };
  }
};

TEST(Progress, OutsideAScopeNothingIsReportedOrRecorded) {
  note("received", Json{{"silent", true}});
  fail("fetch_failed", Json{{"status", 500}});
  EXPECT_FALSE(failure().has_value());
}

TEST(Progress, EventKeysOrderAndFieldRules) {
  core::FakeClock clock;
  clock.set_time(1'750'000'123.9);
  Sink sink;
  Scope scope(sink.fn(), "aa:bb-cc:dd:ee:ff", "ask-1", &clock);
  // The fake clock moves both times: 1234.567 ms is cut to 1234, and 1750000123.9 plus 1.234567 s
  // is cut to 1750000125.
  clock.advance(1234567us);
  note("retry", Json{{"reason", "busy"}, {"none", nullptr}, {"zero", 0}, {"no", false}, {"stage", "renamed"}});
  ASSERT_EQ(sink.events.size(), 1u);
  const Json& e = sink.events[0];
  // Fixed keys first, a field named like one of them replaces it in place, null fields left out.
  EXPECT_EQ(e.dump(), R"({"mac":"AABBCCDDEEFF","stage":"renamed","ms":1234,"timestamp":1750000125,)"
                      R"("ask":"ask-1","reason":"busy","zero":0,"no":false})");
}

TEST(Progress, AddressAndAskForms) {
  struct Row {
    Json mac;
    Json ask;
    std::string want_mac;
    bool has_ask;
  };
  // An ask that is empty or not a string leaves the key out, while an empty or null address still
  // yields a "mac" member holding "".
  const Row rows[] = {
      {"aa:bb:cc:dd:ee:ff", nullptr, "AABBCCDDEEFF", false},
      {"AA-BB-CC-DD-EE-FF", "", "AABBCCDDEEFF", false},
      {nullptr, 5, "", false},
      {"", "x", "", true},
      {12, true, "12", false},
  };
  for (const Row& row : rows) {
    Sink sink;
    {
      Scope scope(sink.fn(), row.mac, row.ask);
      note("x");
    }
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0]["mac"], row.want_mac) << row.mac.dump();
    EXPECT_EQ(sink.events[0].contains("ask"), row.has_ask) << row.ask.dump();
  }
}

TEST(Progress, FailRecordsAndClears) {
  Sink sink;
  Scope scope(sink.fn(), "aabbccddeeff");
  // The null reason is dropped when the failure is stored, so only the status comes back.
  fail("fetch_failed", Json{{"status", 500}, {"reason", nullptr}});
  ASSERT_TRUE(failure().has_value());
  EXPECT_EQ(failure()->first, "fetch_failed");
  EXPECT_EQ(failure()->second, (Json{{"status", 500}}));
  fail(std::nullopt);
  EXPECT_FALSE(failure().has_value());
  EXPECT_TRUE(sink.events.empty());  // fail publishes nothing
}

TEST(Progress, NestedScopesAndAScopeWithoutPublisher) {
  core::FakeClock clock;
  Sink outer, inner;
  Scope a(outer.fn(), "111111111111", nullptr, &clock);
  clock.advance(2s);
  {
    Scope none(Publish{}, "222222222222", nullptr, &clock);
    note("through");  // no publisher: the outer scope still reports
  }
  {
    // Opened at 2 s on the shared clock and noted at 3 s, so the inner event shows 1000 ms while
    // the outer one, started at 0, shows 3000.
    Scope b(inner.fn(), "333333333333", nullptr, &clock);
    clock.advance(1s);
    note("inner");
    fail("inner_failed");
  }
  note("outer");
  ASSERT_EQ(outer.events.size(), 2u);
  ASSERT_EQ(inner.events.size(), 1u);
  EXPECT_EQ(outer.events[0]["mac"], "111111111111");
  EXPECT_EQ(inner.events[0]["mac"], "333333333333");
  EXPECT_EQ(inner.events[0]["ms"], 1000);
  EXPECT_EQ(outer.events[1]["ms"], 3000);  // counts from the outer scope's start
  EXPECT_FALSE(failure().has_value());     // the inner failure went with its scope
}

TEST(Progress, RaisingPublisherCostsOnlyTheEvent) {
  core::logging::ScopedCapture cap("talvenor_durer.badgelink_progress");
  int calls = 0;
  // The exception stays inside the reporter: the second note still reaches the publisher, and each
  // loss leaves one debug line.
  Scope scope([&](const Json&) {
    ++calls;
    throw std::runtime_error("mqtt down");
  }, "aabbccddeeff");
  note("one");
  note("two");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cap.handler().messages_at(core::logging::DEBUG),
            (std::vector<std::string>{"badgelink: progress step one not published",
                                      "badgelink: progress step two not published"}));
}

TEST(Progress, ScopeBelongsToItsThread) {
  Sink sink;
  Scope scope(sink.fn(), "aabbccddeeff");
  // The new thread has its own current reporter, which is null, so this note goes nowhere.
  std::thread other([] { note("elsewhere"); });
  other.join();
  EXPECT_TRUE(sink.events.empty());
}

}  // namespace
}  // namespace talvenor::badge::badgelink_progress
