#include "monitors/card_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/smartcard_fake.h"

namespace talvenor::monitors::card_monitor {
namespace {

namespace sc = platform::smartcard;
using namespace std::chrono_literals;

// Keeps every report as "+reader" / "-reader" lines.
class Recorder : public CardObserver {
 public:
  void update(CardMonitor* observable, const Actions& actions) override {
    std::lock_guard lock(mu_);
    seen_observable_ = observable;
    std::vector<std::string> report;
    for (const CardPtr& c : actions.at(0)) report.push_back("+" + c->reader);
    for (const CardPtr& c : actions.at(1)) report.push_back("-" + c->reader);
    if (!actions.at(0).empty()) last_added_ = actions.at(0).front();
    reports_.push_back(report);
    cv_.notify_all();
  }
  // Waits (real time, bounded) for report number `n` (1-based).
  std::vector<std::string> report(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return reports_.size() >= n; });
    return reports_.size() >= n ? reports_[n - 1] : std::vector<std::string>{"<none>"};
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  CardPtr last_added() {
    std::lock_guard lock(mu_);
    return last_added_;
  }
  CardMonitor* observable() {
    std::lock_guard lock(mu_);
    return seen_observable_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> reports_;
  CardPtr last_added_;
  CardMonitor* seen_observable_ = nullptr;
};

using Lines = std::vector<std::string>;

TEST(CardMonitor, ReportsCardsComingAndGoing) {
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  api.add_reader("A");
  api.add_reader("B");
  api.insert_card("A", {0x3B, 0x01});
  CardMonitor monitor(lib);
  Recorder first;
  monitor.add_observer(&first);
  EXPECT_TRUE(monitor.running());
  EXPECT_EQ(first.report(1), Lines{"+A"});
  EXPECT_EQ(first.observable(), &monitor);
  EXPECT_EQ(first.last_added()->atr, (std::vector<std::uint8_t>{0x3B, 0x01}));

  api.insert_card("B", {0x3B, 0x02});
  EXPECT_EQ(first.report(2), Lines{"+B"});

  // A second observer's first report lists every card present.
  Recorder second;
  monitor.add_observer(&second);
  EXPECT_EQ(second.report(1), (Lines{"+A", "+B"}));

  api.remove_card("A");
  EXPECT_EQ(first.report(3), Lines{"-A"});
  EXPECT_EQ(second.report(2), Lines{"-A"});

  // A reader that goes takes its card with it.
  api.remove_reader("B");
  EXPECT_EQ(first.report(4), Lines{"-B"});

  // Pulled and inserted again: a removal, then an addition of a new record.
  api.add_reader("C");
  api.insert_card("C", {0x3B, 0x03});
  EXPECT_EQ(first.report(5), Lines{"+C"});
  const CardPtr before = first.last_added();
  api.remove_card("C");
  EXPECT_EQ(first.report(6), Lines{"-C"});
  api.insert_card("C", {0x3B, 0x03});
  EXPECT_EQ(first.report(7), Lines{"+C"});
  EXPECT_NE(first.last_added(), before);

  monitor.delete_observer(&second);
  EXPECT_TRUE(monitor.running());
  monitor.delete_observer(&first);
  EXPECT_FALSE(monitor.running());
  EXPECT_EQ(api.open_contexts(), 0);
}

TEST(CardMonitor, StopsWithinTheLimitAndSurvivesStartStopRaces) {
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  api.add_reader("A");
  CardMonitor monitor(lib);
  Recorder a;
  Recorder b;
  auto churn = [&](Recorder& r) {
    for (int i = 0; i < 50; ++i) {
      monitor.add_observer(&r);
      monitor.delete_observer(&r);
    }
  };
  std::thread t1(churn, std::ref(a));
  std::thread t2(churn, std::ref(b));
  t1.join();
  t2.join();
  EXPECT_FALSE(monitor.running());

  monitor.add_observer(&a);
  ASSERT_TRUE(api.wait_for_waiters(1));
  const auto start = std::chrono::steady_clock::now();
  monitor.delete_observer(&a);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(api.open_contexts(), 0);
}

// In its first report, leaves and hands over to `next`: the monitor thread
// itself drops the last observer, then adds one.
class HandOver : public CardObserver {
 public:
  explicit HandOver(CardObserver* next) : next_(next) {}
  void update(CardMonitor* observable, const Actions&) override {
    if (done_.exchange(true)) return;
    observable->delete_observer(this);
    observable->add_observer(next_);
  }

 private:
  CardObserver* next_;
  std::atomic<bool> done_{false};
};

TEST(CardMonitor, AReportThatLeavesAndAddsAnObserverKeepsTheThreadRunning) {
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  api.add_reader("A");
  api.insert_card("A", {0x3B, 0x01});
  CardMonitor monitor(lib);
  Recorder next;
  HandOver first(&next);
  monitor.add_observer(&first);
  EXPECT_EQ(next.report(1), Lines{"+A"});
  EXPECT_TRUE(monitor.running());
  api.remove_card("A");
  EXPECT_EQ(next.report(2), Lines{"-A"});
  monitor.delete_observer(&next);
  EXPECT_FALSE(monitor.running());
  EXPECT_EQ(api.open_contexts(), 0);
}

// On its first report after arm(), says so, waits for go(), then removes itself.
class LeavesOnCue : public CardObserver {
 public:
  void update(CardMonitor* observable, const Actions&) override {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    in_report_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 5s, [&] { return go_; });
    lock.unlock();
    observable->delete_observer(this);
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool wait_in_report() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return in_report_; });
  }
  void go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, in_report_ = false, go_ = false;
};

// The monitor thread removes an observer from inside its report while another thread removes
// the other one: with the two paths taking the monitor's locks in opposite orders this
// deadlocks (and the race checker reports the inversion).
TEST(CardMonitor, AnObserverLeavingInItsReportWhileAnotherThreadRemovesOne) {
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  api.add_reader("A");
  CardMonitor monitor(lib);
  for (int round = 0; round < 4; ++round) {
    LeavesOnCue leaver;
    Recorder other;
    monitor.add_observer(&leaver);
    monitor.add_observer(&other);
    ASSERT_EQ(other.report(1).size(), static_cast<std::size_t>(round % 2)) << "round " << round;
    leaver.arm();
    if (round % 2 == 0) {
      api.insert_card("A", {0x3B, 0x01});
    } else {
      api.remove_card("A");
    }
    ASSERT_TRUE(leaver.wait_in_report());
    auto removed = std::async(std::launch::async, [&] { monitor.delete_observer(&other); });
    // Let the removal reach its wait for the report under way.
    std::this_thread::sleep_for(50ms);
    leaver.go();
    if (removed.wait_for(10s) != std::future_status::ready) {
      // Both threads are stuck on each other's lock: nothing can end them.
      std::fprintf(stderr, "round %d: the two removals deadlocked\n", round);
      std::abort();
    }
    removed.get();
    EXPECT_FALSE(monitor.running());
  }
  EXPECT_EQ(api.open_contexts(), 0);
}

TEST(CardMonitor, ServiceGoneRemovesEveryCard) {
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  api.add_reader("A");
  api.insert_card("A", {0x3B, 0x01});
  CardMonitor monitor(lib);
  Recorder rec;
  monitor.add_observer(&rec);
  ASSERT_EQ(rec.report(1), Lines{"+A"});
  api.set_service(false);
  EXPECT_EQ(rec.report(2), Lines{"-A"});
  monitor.delete_observer(&rec);
}

// A status-change wait that a cancel does not reach: it returns only when
// the test lets it go (a reader driver stuck in the kernel).
struct StuckWait : sc::FakeSmartCard {
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false, released = false;
  sc::Status get_status_change(sc::Context ctx, std::uint32_t timeout_ms, std::span<sc::ReaderState> states) override {
    bool was_stuck = false;
    {
      std::unique_lock lock(mu);
      if (!released && timeout_ms > 0) {
        stuck = was_stuck = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
    }
    return FakeSmartCard::get_status_change(ctx, was_stuck ? 0 : timeout_ms, states);
  }
  bool wait_stuck() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return stuck; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(CardMonitor, AStopKeepsItsBoundAgainstAStuckCallAndTheThreadIsJoinedLater) {
  StuckWait api;
  pcsc_cards::Library lib(api);
  api.add_reader("A");
  auto monitor = std::make_unique<CardMonitor>(lib, 50ms);
  Recorder r;
  monitor->add_observer(&r);
  EXPECT_EQ(r.report(1), Lines{});
  ASSERT_TRUE(api.wait_stuck());
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { monitor->delete_observer(&r); });
  const bool in_time = stopped.wait_for(1s) == std::future_status::ready;
  api.release();  // a stop that joined without bound ends now (and fails below)
  stopped.get();
  EXPECT_TRUE(in_time) << "the stop waited for the stuck call";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(monitor->running());
  // The next start waits for the old thread first; then one thread reports again.
  Recorder again;
  monitor->add_observer(&again);
  EXPECT_EQ(again.report(1), Lines{});
  monitor.reset();  // joins whatever still runs
  EXPECT_EQ(api.open_contexts(), 0);
}

}  // namespace
}  // namespace talvenor::monitors::card_monitor
