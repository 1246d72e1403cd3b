// The journald event-log layer against journal files that
// systemd-journal-remote writes into a scratch folder.
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/journal_remote.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform::event_log {
namespace {

using testing::JournalRecord;

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> xml;
  void add(Action a, const std::string& t) {
    if (a != Action::Deliver) return;
    std::lock_guard<std::mutex> l(mu);
    xml.push_back(t);
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return xml.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(mu);
    return xml;
  }
};

class JournalEventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::journal_remote_available()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  }
  testing::TempDir dir{"talvenor-journal"};
};

TEST_F(JournalEventLog, DeliversOnlyFutureMatchingRootRecordsOfTheChannel) {
  // An older record exists before the subscription: never delivered.
  testing::write_journal_records(dir.path(), {{"Chan/Op", 1003, 4, "<old/>", 0}});
  auto log = directory_event_log(dir.path());
  ASSERT_TRUE(log->available());
  Inbox ids, levels;
  auto a = log->subscribe("Chan/Op", "*[System[(EventID=1003 or EventID=1004)]]",
                          [&](Action x, const std::string& t) { ids.add(x, t); });
  auto b = log->subscribe("Chan/Admin", "*[System[(Level=1 or Level=2)]]",
                          [&](Action x, const std::string& t) { levels.add(x, t); });
  std::string big(MAX_RECORD_BYTES + 10, 'x');
  testing::write_journal_records(dir.path(), {
                                                 {"Chan/Op", 1003, 4, "<a>\n multi-line\n</a>", 0},
                                                 {"Chan/Op", 1005, 4, "<not-asked/>", 0},
                                                 {"Chan/Op", 1004, 4, "<from-a-user/>", 1000},
                                                 {"Other", 1004, 4, "<other-channel/>", 0},
                                                 {"Chan/Op", 1004, 4, big, 0},
                                                 {"Chan/Admin", 42, 3, "<warning/>", 0},
                                                 {"Chan/Admin", 43, 2, "<error/>", 0},
                                                 {"Chan/Op", 1004, 4, "<b/>", 0},
                                             });
  ASSERT_TRUE(ids.wait_for_count(2));
  ASSERT_TRUE(levels.wait_for_count(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ids.snapshot(), (std::vector<std::string>{"<a>\n multi-line\n</a>", "<b/>"}));
  EXPECT_EQ(levels.snapshot(), (std::vector<std::string>{"<error/>"}));
}

TEST_F(JournalEventLog, CloseStopsDeliveriesAndJoinsPromptly) {
  testing::write_journal_records(dir.path(), {{"C", 1, 4, "<seed/>", 0}});
  auto log = directory_event_log(dir.path());
  Inbox inbox;
  auto sub = log->subscribe("C", "*[System[(EventID=1)]]", [&](Action x, const std::string& t) { inbox.add(x, t); });
  testing::write_journal_records(dir.path(), {{"C", 1, 4, "<one/>", 0}});
  ASSERT_TRUE(inbox.wait_for_count(1));
  const auto t0 = std::chrono::steady_clock::now();
  sub->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  testing::write_journal_records(dir.path(), {{"C", 1, 4, "<two/>", 0}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inbox.snapshot(), (std::vector<std::string>{"<one/>"}));
}

TEST_F(JournalEventLog, RefusesAnUnsupportedQuery) {
  auto log = directory_event_log(dir.path());
  EXPECT_THROW(log->subscribe("C", "*[System[(Task=1)]]", [](Action, const std::string&) {}), EventLogError);
}

}  // namespace
}  // namespace talvenor::platform::event_log
