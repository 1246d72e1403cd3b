/*
 * Checks the ring at three levels: the text helpers alone, a local _RingHandler fed with hand-made
 * records, and the handler behind real loggers. Records from rec() have a fixed creation time, and
 * a fake clock is passed in where an age is compared, so those results do not depend on the time
 * of the run. The test of the module functions works on the process-wide handler and the root
 * logger, and therefore saves and restores the root's handlers. The last test runs writers and a
 * reader at once and checks only what holds for any interleaving.
 */
#include "diagnostics/error_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "tests/fixtures/heap_block.h"

namespace talvenor::diagnostics::error_ring {
namespace {

namespace lg = core::logging;

// The creation time is 0.9 s into a second, so `at` becomes 1700000000 and the lost fraction shows
// up in the ages. The default file and line give "heartbeat:7".
lg::Record rec(int level, std::string message, std::string logger = "talvenor_durer.x", unsigned line = 7) {
  lg::Record r;
  r.name = std::move(logger);
  r.level = level;
  r.levelname = lg::level_name(level);
  r.message = std::move(message);
  r.file = "/src/events/heartbeat.cpp";
  r.line = line;
  r.created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900));
  return r;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// A logger of its own that hands its records to `handler` only.
struct TestLogger {
  lg::Logger& log;
  std::shared_ptr<_RingHandler> handler;
  explicit TestLogger(std::string_view name, std::size_t capacity = DEFAULT_CAPACITY)
      : log(lg::get_logger(name)), handler(std::make_shared<_RingHandler>(capacity)) {
    // Handlers left on the named logger would receive the records too, so they go before the ring
    // is attached.
    log.clear_handlers();
    log.set_propagate(false);
    log.set_level(lg::TRACE);
    log.add_handler(handler);
  }
  // The struct holds only a reference to the logger, so the handler has to be taken off explicitly
  // when the test ends.
  ~TestLogger() { log.clear_handlers(); }
};

// Each limit is tried with characters of one to four bytes. In the four-byte case the text has 1 +
// 500 code points, so the leading "a" and 499 of the others stay: 1997 bytes before the "...".
TEST(ErrorRingText, MessageCutsCountCodePoints) {
  struct Case {
    std::string name;
    std::string message;
    std::string stored;
  } cases[] = {
      {"500 ascii whole", std::string(500, 'a'), std::string(500, 'a')},
      {"501 ascii cut", std::string(501, 'a'), std::string(500, 'a') + "..."},
      {"500 two-byte whole", repeat("\xC3\xA9", 500), repeat("\xC3\xA9", 500)},
      {"501 three-byte cut after 500th", repeat("\xE2\x82\xAC", 501), repeat("\xE2\x82\xAC", 500) + "..."},
      {"four-byte never split", "a" + repeat("\xF0\x9F\x98\x80", 500), "a" + repeat("\xF0\x9F\x98\x80", 499) + "..."},
      {"undecodable bytes count one each", std::string(501, '\xFF'), std::string(500, '\xFF') + "..."},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_message(c.message), c.stored) << c.name;
}

TEST(ErrorRingText, WhereAndUnqualifiedNames) {
  EXPECT_EQ(where_of("/a/b/bridge_service.cpp", 42), "bridge_service:42");
  EXPECT_EQ(where_of("noext", 1), "noext:1");
  EXPECT_EQ(where_of("", 0), ":0");
  EXPECT_EQ(unqualified_name("talvenor::core::http::Timeout"), "Timeout");
  EXPECT_EQ(unqualified_name("std::runtime_error"), "runtime_error");
  // The "::" inside the template argument must not count as the last one; otherwise the result
  // would be "C>".
  EXPECT_EQ(unqualified_name("a::Box<b::C>"), "Box<b::C>");
  EXPECT_EQ(unqualified_name("Plain"), "Plain");
}

TEST(ErrorRing, EntryFieldsInOrderWithoutExceptionKey) {
  // The clock stands at 1700000002.2 and the record's `at` is 1700000000, which gives the age 2.2.
  core::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'002'200)),
                        core::Clock::MonoTime{});
  _RingHandler ring(DEFAULT_CAPACITY, &clock);
  ring.handle(rec(lg::WARNING, "disk nearly full"));
  const Json snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].dump(),
            R"({"at":1700000000,"level":"WARNING","logger":"talvenor_durer.x","where":"heartbeat:7",)"
            R"("message":"disk nearly full","seen_total":1,"age_s":2.2})");
}

TEST(ErrorRing, AgeCountsFromTheStartOfTheRecordsSecond) {
  // Made 0.9 s into a second, snapshotted 0.4 s later.
  core::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'001'300)),
                        core::Clock::MonoTime{});
  // The age is 1.3 and not 0.4, because the entry keeps whole seconds only: 1700000001.3 less
  // 1700000000.
  _RingHandler ring(DEFAULT_CAPACITY, &clock);
  ring.handle(rec(lg::ERROR, "x"));
  EXPECT_EQ(ring.snapshot()[0]["age_s"], 1.3);
}

TEST(ErrorRing, LevelsBelowWarningNeverEnterNorCount) {
  _RingHandler ring;
  for (int level : {lg::TRACE, lg::DEBUG, lg::INFO}) ring.handle(rec(level, "quiet"));
  EXPECT_TRUE(ring.snapshot().empty());
  EXPECT_EQ(ring.distinct_counts(), 0u);
  ring.handle(rec(lg::WARNING, "quiet"));
  ring.handle(rec(lg::CRITICAL, "quiet"));
  const Json snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1]["level"], "CRITICAL");
  // The two records differ in level only, which is not in the key, so the second one counts 2. It
  // also shows that the three quiet records before them were not counted.
  EXPECT_EQ(snap[1]["seen_total"], 2);
}

TEST(ErrorRing, CapacityKeepsTheNewestOldestFirst) {
  _RingHandler ring;
  // The record after the 200th wraps round to cell 0 and replaces "w0", so the snapshot starts at
  // cell 1 with "w1".
  for (int i = 0; i < 201; ++i) ring.handle(rec(lg::WARNING, "w" + std::to_string(i)));
  const Json snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 200u);
  EXPECT_EQ(snap.front()["message"], "w1");
  EXPECT_EQ(snap.back()["message"], "w200");

  _RingHandler none(0);
  none.handle(rec(lg::WARNING, "a"));
  none.handle(rec(lg::WARNING, "a"));
  EXPECT_TRUE(none.snapshot().empty());
  EXPECT_EQ(none.distinct_counts(), 1u);  // counts still work
}

TEST(ErrorRing, RecordsThroughAFullRingReuseItsCellsAndKeepNoBlockOfTheirOwn) {
  // Texts past the short-string size, so that each takes a block of its own.
  const auto message = [](int i) { return "the bridge on port " + std::to_string(100 + i) + " stopped answering"; };
  _RingHandler ring(20);
  // The first lap runs outside the measurement: it gives the cells their text blocks and enters
  // the 20 count keys. The numbers 100 to 119 have equal length, so later texts fit the blocks
  // already there.
  for (int i = 0; i < 20; ++i) ring.handle(rec(lg::WARNING, message(i), "talvenor_durer.bridge_service"));
  const std::optional<std::size_t> kept = testing::blocks_kept_from([&] {
    for (int lap = 0; lap < 3; ++lap) {
      for (int i = 0; i < 20; ++i) ring.handle(rec(lg::WARNING, message(i), "talvenor_durer.bridge_service"));
    }
  });
  // The measurement is optional; without a value only the contents below are checked.
  if (kept) {
    EXPECT_EQ(*kept, 0u) << "records that pass through a full ring stay where they land";
  }
  const Json snap = ring.snapshot();
  ASSERT_EQ(snap.size(), 20u);
  EXPECT_EQ(snap.front()["message"], message(0));
  EXPECT_EQ(snap.back()["message"], message(19));
  // One lap before the measurement and three inside it make four records per key.
  EXPECT_EQ(snap.back()["seen_total"], 4);

  ring.clear();
  EXPECT_TRUE(ring.snapshot().empty());
  // The cells still hold the texts of the earlier laps, so two entries in the snapshot show that
  // clear() hides them and that filling starts again at the first cell.
  ring.handle(rec(lg::ERROR, "after the clear, first"));
  ring.handle(rec(lg::ERROR, "after the clear, second"));
  const Json after = ring.snapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["message"], "after the clear, first");
}

TEST(ErrorRing, OccurrenceKeyTakesLoggerLineAndEightyCharacters) {
  _RingHandler ring;
  const std::string head(80, 'k');
  ring.handle(rec(lg::WARNING, head + "first tail"));
  ring.handle(rec(lg::WARNING, head + "second tail"));        // same key
  ring.handle(rec(lg::WARNING, head + "x", "other.logger"));  // other logger
  ring.handle(rec(lg::WARNING, head + "x", "talvenor_durer.x", 8));  // other line
  ring.handle(rec(lg::WARNING, std::string(79, 'k') + "z"));  // differs within 80
  ring.handle(rec(lg::WARNING, head + "third"));
  const Json snap = ring.snapshot();
  std::vector<int> seen;
  for (const Json& e : snap) seen.push_back(e["seen_total"].get<int>());
  // Records 1, 2 and 6 share a key, since they differ only after the 80th character, and count 1,
  // 2, 3. The others differ in logger, in line or in the 80th character, and each starts at 1.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1, 1, 1, 3}));
  // Counts go on rising after early entries have left the ring.
  _RingHandler small(2);
  // Two cells hold only the last two of five records, yet the count reaches 5 because it lives in
  // its own table.
  for (int i = 0; i < 5; ++i) small.handle(rec(lg::WARNING, "same"));
  EXPECT_EQ(small.snapshot().back()["seen_total"], 5);
}

TEST(ErrorRing, FullCountTableEmptiesOnlyForANewKey) {
  _RingHandler ring(10);
  // Fills the count table to its limit with a ring of only 10 cells; the two sizes are
  // independent.
  for (std::size_t i = 0; i < MAX_DISTINCT_COUNTS; ++i) ring.handle(rec(lg::WARNING, "k" + std::to_string(i)));
  ASSERT_EQ(ring.distinct_counts(), MAX_DISTINCT_COUNTS);
  ring.handle(rec(lg::WARNING, "k17"));  // already counted
  EXPECT_EQ(ring.snapshot().back()["seen_total"], 2);
  EXPECT_EQ(ring.distinct_counts(), MAX_DISTINCT_COUNTS);
  // The new key finds the table full, empties it and enters itself, so one key is left and "k17"
  // below starts again from 1.
  ring.handle(rec(lg::WARNING, "brand new"));
  EXPECT_EQ(ring.snapshot().back()["seen_total"], 1);
  EXPECT_EQ(ring.distinct_counts(), 1u);
  ring.handle(rec(lg::WARNING, "k17"));
  EXPECT_EQ(ring.snapshot().back()["seen_total"], 1);
}

TEST(ErrorRing, ExceptionsFormatsAndTemplatesThroughTheLogger) {
  TestLogger t("diag_ring_test.logger");
  try {
    throw std::runtime_error("read timed out");
  } catch (...) {
    // Logged inside the catch block, while the exception is still in flight, so that its type and
    // text can enter the record.
    t.log.exception("poll failed for %s", "COM3");
  }
  try {
    throw std::logic_error("");
  } catch (...) {
    t.log.log_exception(lg::WARNING, "empty text");
  }
  // Outside any catch block there is no exception to name, so the entry must lack the key
  // altogether.
  t.log.log_exception(lg::ERROR, "no exception in flight");
  t.log.warning("needs %d and %s", 1);  // does not fit its arguments
  t.log.info("not kept");
  const Json snap = t.handler->snapshot();
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0]["message"], "poll failed for COM3");
  EXPECT_EQ(snap[0]["exception"], "runtime_error: read timed out");
  EXPECT_EQ(snap[0]["logger"], "diag_ring_test.logger");
  // Compares only the module part, so that moving lines in this file does not break the test.
  EXPECT_EQ(snap[0]["where"].get<std::string>().rfind("error_ring_test:", 0), 0u);
  EXPECT_EQ(snap[1]["exception"], "logic_error: ");
  EXPECT_FALSE(snap[2].contains("exception"));
  EXPECT_EQ(snap[3]["message"], "needs %d and %s");
}

TEST(ErrorRing, ClearEmptiesRingAndCountsAndSnapshotsAreCopies) {
  _RingHandler ring;
  ring.handle(rec(lg::WARNING, "a"));
  ring.handle(rec(lg::WARNING, "a"));
  Json snap = ring.snapshot();
  // Changes and shortens the returned JSON; the next snapshot must still show both entries as they
  // were stored.
  snap[0]["message"] = "changed";
  snap.erase(1);
  const Json again = ring.snapshot();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["message"], "a");
  ring.clear();
  EXPECT_TRUE(ring.snapshot().empty());
  ring.handle(rec(lg::WARNING, "a"));
  EXPECT_EQ(ring.snapshot()[0]["seen_total"], 1);
}

TEST(ErrorRing, ModuleFunctionsInstallOnceAndReattach) {
  lg::Logger& root = lg::root_logger();
  // The root logger belongs to the whole process, so its handlers are kept here and put back at
  // the end.
  const std::vector<lg::HandlerPtr> saved = root.handlers();
  // Nothing takes an installed handler away again, so this branch runs only while no earlier code
  // in the process has called install().
  if (!installed_handler()) {
    // Before install: nothing to read, clear or reattach.
    EXPECT_TRUE(snapshot().empty());
    clear();
    reattach();
    EXPECT_FALSE(installed_handler());
  }
  const bool fresh = !installed_handler();
  install();
  if (!fresh) reattach();  // an earlier repetition left it detached
  const std::shared_ptr<_RingHandler> first = installed_handler();
  ASSERT_TRUE(first);
  install(5);  // another capacity changes nothing
  EXPECT_EQ(installed_handler(), first);
  const lg::HandlerPtr as_handler = first;
  EXPECT_TRUE(root.has_handler(as_handler));

  root.clear_handlers();
  // Empties the ring first, so that anything in the next snapshot must have come from the warning
  // logged while detached.
  clear();
  lg::get_logger("diag_ring_test.detached").warning("while detached");
  EXPECT_TRUE(snapshot().empty());
  reattach();
  // The second call must find the handler in place and not add it again, or each record would be
  // stored twice.
  reattach();
  std::size_t attached = 0;
  for (const auto& h : root.handlers()) attached += h == as_handler ? 1 : 0;
  EXPECT_EQ(attached, 1u);
  lg::get_logger("diag_ring_test.detached").warning("after reattach");
  const Json snap = snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["message"], "after reattach");

  // Takes off whatever this test attached before the saved handlers return; the final clear()
  // drops its records as well.
  root.clear_handlers();
  for (const auto& h : saved) root.add_handler(h);
  clear();
}

TEST(ErrorRing, EightLoggingThreadsBesideASnapshottingThread) {
  TestLogger t("diag_ring_test.threads", 64);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const Json snap = t.handler->snapshot();
      ASSERT_LE(snap.size(), 64u);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Each writer cycles through 10 messages, so 4000 records share 80 keys with 50 records
      // each, far below the limit at which the table is emptied.
      for (int i = 0; i < 500; ++i) t.log.warning("writer %d step %d", w, i % 10);
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  const Json snap = t.handler->snapshot();
  EXPECT_EQ(snap.size(), 64u);
  std::int64_t max_seen = 0;
  for (const Json& e : snap) max_seen = std::max(max_seen, e["seen_total"].get<std::int64_t>());
  // The record stored last is some writer's final one, i = 499, the 50th of its "step 9" key. It
  // is still in the ring however the threads interleave.
  EXPECT_EQ(max_seen, 50);  // each (writer, step) key 50 times; the last is in the ring
}

}  // namespace
}  // namespace talvenor::diagnostics::error_ring
