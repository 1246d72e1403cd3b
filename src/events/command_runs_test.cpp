// CommandRuns: one run at a time in arrival order, a bounded wait, refusals
// past it, and a stop that drops what waits and leaves no thread behind.
#include "events/command_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging_fake.h"
#include "core/threads.h"
#include "events/event_processor.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using Submitted = CommandRuns::Submitted;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The owner's side as the hub has it: threads it starts until it closes,
// then joins within a bound.
class Owner {
 public:
  ~Owner() { join_for(10s); }
  bool start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++started_;
    threads_.emplace_back(name, std::move(body));
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // True when every thread ended by the bound.
  bool join_for(std::chrono::steady_clock::duration bound) {
    std::vector<core::NamedThread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    const auto end = std::chrono::steady_clock::now() + bound;
    bool all = true;
    for (core::NamedThread& t : threads) {
      if (!t.join_for(std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}))) {
        all = false;
        t.join();  // never leave one behind the test
      }
    }
    return all;
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t alive() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const core::NamedThread& t : threads_) n += t.is_alive() ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;  // threads_, closed_, started_
  std::vector<core::NamedThread> threads_;
  bool closed_ = false;
  int started_ = 0;
};

// Runs that wait for the test to let each go, and note order and overlap.
class Gate {
 public:
  std::function<void()> run(int id) {
    return [this, id] {
      std::unique_lock lock(mu_);
      order_.push_back(id);
      most_ = std::max(most_, ++running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ >= static_cast<int>(order_.size()) || open_; });
      --running_;
    };
  }
  void release_one() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<int> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  int most_at_once() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;  // everything below
  std::condition_variable cv_;
  std::vector<int> order_;
  int running_ = 0;
  int most_ = 0;
  int released_ = 0;
  bool open_ = false;
};

class CommandRunsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate.open();
    owner.close();
    EXPECT_TRUE(owner.join_for(10s));
  }
  CommandRuns make(std::size_t waiting_max) {
    return CommandRuns(
        "collect_logs", waiting_max,
        [this](const std::string& name, std::function<void()> body) { return owner.start(name, std::move(body)); },
        [this] { return stopping.load(); });
  }
  Owner owner;
  Gate gate;
  std::atomic<bool> stopping{false};
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
};

TEST_F(CommandRunsTest, OneRunsAtATimeInArrivalOrderAndThosePastTheWaitAreRefused) {
  CommandRuns runs = make(3);
  std::vector<Submitted> got;
  for (int i = 0; i < 10; ++i) got.push_back(runs.submit(gate.run(i)));
  const std::vector<Submitted> want = {Submitted::started, Submitted::queued,  Submitted::queued,  Submitted::queued,
                                       Submitted::refused, Submitted::refused, Submitted::refused, Submitted::refused,
                                       Submitted::refused, Submitted::refused};
  EXPECT_EQ(got, want);
  EXPECT_EQ(runs.waiting(), 3u);
  EXPECT_TRUE(runs.running());
  EXPECT_EQ(runs.refusal(), "too many collect_logs commands in progress (1 running, 3 waiting)");

  // A place freed by the running one is taken by the next command, not by a refused one.
  ASSERT_TRUE(eventually([&] { return gate.order().size() == 1; }));
  gate.release_one();
  ASSERT_TRUE(eventually([&] { return gate.order().size() == 2 && runs.waiting() == 2; }));
  EXPECT_EQ(runs.submit(gate.run(10)), Submitted::queued);
  EXPECT_EQ(runs.submit(gate.run(11)), Submitted::refused);
  for (int i = 0; i < 4; ++i) gate.release_one();
  ASSERT_TRUE(eventually([&] { return !runs.running(); }));
  EXPECT_EQ(gate.order(), (std::vector<int>{0, 1, 2, 3, 10}));
  EXPECT_EQ(gate.most_at_once(), 1);
  EXPECT_EQ(owner.started(), 1);  // one worker took them all
}

TEST_F(CommandRunsTest, AnIdleWorkerEndsAndTheNextCommandStartsAnotherAfterAFailedRun) {
  CommandRuns runs = make(2);
  std::atomic<int> after{0};
  EXPECT_EQ(runs.submit([] { throw std::runtime_error("bundle build failed"); }), Submitted::started);
  ASSERT_TRUE(eventually([&] { return !runs.running() && owner.alive() == 0; }));
  EXPECT_TRUE(cap.contains("collect_logs run failed: bundle build failed"));
  EXPECT_EQ(runs.submit([&] { ++after; }), Submitted::started);
  ASSERT_TRUE(eventually([&] { return after.load() == 1 && !runs.running(); }));
  EXPECT_EQ(owner.started(), 2);
}

TEST_F(CommandRunsTest, AStopDropsTheWaitingRunsAndRefusesNewOnes) {
  CommandRuns runs = make(3);
  EXPECT_EQ(runs.submit(gate.run(0)), Submitted::started);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(runs.submit(gate.run(i)), Submitted::queued);
  ASSERT_TRUE(eventually([&] { return gate.order().size() == 1; }));
  stopping = true;
  owner.close();
  EXPECT_EQ(runs.submit(gate.run(9)), Submitted::stopping);
  gate.release_one();  // the running one ends as its owner cut it short
  EXPECT_TRUE(owner.join_for(2s));
  EXPECT_EQ(gate.order(), std::vector<int>{0});
  EXPECT_EQ(runs.waiting(), 0u);
  EXPECT_FALSE(runs.running());
  EXPECT_TRUE(cap.contains("3 queued collect_logs commands not run: the pipeline is stopping"));
}

TEST_F(CommandRunsTest, AnOwnerThatStartsNothingLeavesTheRunUnrunAndTheRunsFree) {
  CommandRuns runs = make(3);
  owner.close();
  std::atomic<int> ran{0};
  EXPECT_EQ(runs.submit([&] { ++ran; }), Submitted::stopping);
  EXPECT_FALSE(runs.running());
  EXPECT_EQ(runs.waiting(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

// One thread submits while another stops: the stop ends within its bound,
// no run starts once the owner has joined, and every thread is joined.
TEST_F(CommandRunsTest, SubmitAndStopFromTwoThreadsEndWithinTheBound) {
  for (int round = 0; round < 50; ++round) {
    Owner own;
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    std::atomic<bool> joined{false};
    std::atomic<int> after_join{0};
    CommandRuns runs(
        "check_firmware", 2,
        [&own](const std::string& name, std::function<void()> body) { return own.start(name, std::move(body)); },
        [&stop] { return stop.load(); });
    std::thread submitter([&] {
      for (int i = 0; i < 200; ++i) {
        runs.submit([&] {
          if (joined.load()) ++after_join;
          ++ran;
          std::this_thread::sleep_for(50us);
        });
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    own.close();
    const bool all = own.join_for(2s);
    joined = true;
    const auto took = std::chrono::steady_clock::now() - t0;
    submitter.join();
    EXPECT_TRUE(all) << round;
    EXPECT_LT(took, 2s) << round;
    EXPECT_EQ(own.alive(), 0u) << round;
    EXPECT_FALSE(runs.running()) << round;
    EXPECT_EQ(runs.waiting(), 0u) << round;
    EXPECT_EQ(after_join.load(), 0) << round;
  }
}

}  // namespace
}  // namespace talvenor::events
