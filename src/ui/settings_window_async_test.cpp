/*
 * Drives a real settings window on an Xvfb display against a fake control link, to check how
 * worker threads, the result queue and Tk timers work together. Some tests wait until results are
 * queued and then call `_drain` themselves, which fixes the moment of delivery; another runs Tk's
 * loop and leaves delivery to the drain timer. The closing tests watch the queue through a weak
 * pointer: workers share ownership of it, so its expiry shows that none still holds it.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/threads.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/control_link_fake.h"
#include "ui/settings_window.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

class WindowCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    link_ = std::make_shared<FakeControlLink>();
    window_ = std::make_unique<SettingsWindow>(link_);
  }
  // Waits (bounded) until `n` results are queued.
  void wait_queued(std::size_t n) {
    // This strong reference ends with the helper, so it cannot keep the queue alive in the tests
    // that expect it to expire.
    auto q = window_->results().lock();
    for (int i = 0; i < 5000 && q->size() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(q->size(), n);
  }
  // Runs Tk's loop until `pred` holds (bounded).
  template <class P>
  bool run_until(P pred) {
    // Tk callbacks run inside `update()`, on this thread, so `pred` may read their variables
    // without a lock.
    for (int i = 0; i < 5000 && !pred(); ++i) {
      window_->interp().update();
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }

  std::shared_ptr<FakeControlLink> link_;
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(WindowCalls, ResultsArriveInTheOrderTheCallsFinishedWithErrorsAsValues) {
  // The gate holds the first call back until the second has queued its result, so the calls finish
  // in the reverse of their starting order.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::vector<std::string> order;
  std::string thread_name;
  window_->_async(
      [opened](ControlLink& l) {
        opened.wait();
        return l.ping();
      },
      [&](bool ok, const CallValue& v) {
        ASSERT_TRUE(ok);
        order.push_back("slow:" + std::get<LinkJson>(v).dump());
      });
  link_->fail("get_topology", ControlError("The agent is not running."));
  window_->_async(
      [&](ControlLink& l) {
        thread_name = core::current_thread_name();
        return l.get_topology();
      },
      [&](bool ok, const CallValue& v) {
        ASSERT_FALSE(ok);
        try {
          std::rethrow_exception(std::get<std::exception_ptr>(v));
        } catch (const ControlError& e) {
          order.push_back(std::string("fast:") + e.what());
        }
      });
  // The single result here must be the failing call's, since the other worker still waits at the
  // gate.
  wait_queued(1);
  gate.set_value();
  wait_queued(2);
  EXPECT_TRUE(order.empty());  // nothing runs outside a drain pass
  window_->_drain();
  EXPECT_EQ(order, (std::vector<std::string>{"fast:The agent is not running.", "slow:{\"ok\":true}"}));
  EXPECT_EQ(thread_name, "settings_ui_call");
  EXPECT_EQ(window_->calls_in_flight(), 0u);  // finished threads are joined by the pass
  EXPECT_EQ(window_->timers().count("drain"), 1u);
}

TEST_F(WindowCalls, AFailingDoneIsReportedAndTheNextResultStillComesInTheSamePass) {
  int delivered = 0;
  window_->_async([](ControlLink& l) { return l.ping(); },
                  [](bool, const CallValue&) { throw std::runtime_error("done broke"); });
  // Waiting here puts the failing item at the front of the queue; started together, the two calls
  // could finish in either order.
  wait_queued(1);
  window_->_async([](ControlLink& l) { return l.ping(); }, [&](bool ok, const CallValue&) { delivered += ok; });
  wait_queued(2);
  ::testing::internal::CaptureStderr();
  window_->_drain();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // What failed in words, then the stack where the done threw (its lambda named), no C++ type.
  EXPECT_EQ(err.rfind("The settings window could not take in the agent's answer: done broke\n"
                      "Stack where it was thrown (most recent call first):\n",
                      0),
            0u)
      << err;
  // The lambda's symbol carries the name of the test that encloses it, so finding that name shows
  // the trace reached the throwing `done`.
  EXPECT_NE(err.find("AFailingDoneIsReportedAndTheNextResultStillComesInTheSamePass"), std::string::npos) << err;
  EXPECT_EQ(err.find("std::runtime_error"), std::string::npos) << err;
  EXPECT_EQ(delivered, 1);
}

TEST_F(WindowCalls, TheDrainTimerDeliversOnTheTkThread) {
  const auto tk_thread = std::this_thread::get_id();
  bool on_tk = false, ran = false;
  link_->reply("get_topology", {{"ok", true}, {"bridges", LinkJson::array()}});
  // The first pass may find the queue empty. It arms the timer again, so a later pass picks the
  // answer up.
  window_->_start_drain();
  window_->_async([](ControlLink& l) { return l.get_topology(); },
                  [&](bool ok, const CallValue& v) {
                    ran = ok && std::get<LinkJson>(v).contains("bridges");
                    on_tk = std::this_thread::get_id() == tk_thread;
                  });
  EXPECT_TRUE(run_until([&] { return ran; }));
  EXPECT_TRUE(on_tk);
}

TEST_F(WindowCalls, SameKeyTimersBothFireAndOnlyTheLatestIsCancelledByTheRootsDestroy) {
  auto& tk = window_->interp();
  int first = 0, second = 0, kept = 0;
  window_->_later("job", 0, [&] { ++first; });
  window_->_later("job", 0, [&] { ++second; });
  // Both timers are pending, but the table has one "job" entry, and it holds the second id.
  const std::string latest = window_->timers().at("job");
  EXPECT_TRUE(run_until([&] { return first == 1 && second == 1; }));
  EXPECT_EQ(window_->timers().at("job"), latest);  // the entry stays after firing

  // A child going leaves the timers; the root going cancels those in the table.
  tk.create("ttk::frame", ".page");
  window_->_later("topology", 30, [&] { ++kept; });
  tk.destroy({".page"});
  // The two entries are "job", which has fired but stays listed, and "topology", which is still
  // pending.
  EXPECT_EQ(window_->timers().size(), 2u);
  int early = 0, late = 0;
  window_->_later("durer_download", 20, [&] { ++early; });
  window_->_later("durer_download", 20, [&] { ++late; });
  // The table now holds the second "durer_download" id and not the first, so the cancelling
  // reaches `late` and misses `early`.
  tk.destroy({"."});
  EXPECT_TRUE(window_->timers().empty());
  window_->_later("drain", 0, [] { ADD_FAILURE() << "a timer after the window went"; });
  EXPECT_TRUE(window_->timers().empty());
  // 50 ms outlasts the 20 ms and 30 ms timers, so one that escaped the cancelling would be due at
  // the update below.
  std::this_thread::sleep_for(50ms);
  tk.call({"update"});
  EXPECT_EQ(early, 1);  // no longer in the table, so it still fires
  EXPECT_EQ(late, 0);
  EXPECT_EQ(kept, 0);
}

TEST_F(WindowCalls, ClosingDuringASlowCallCancelsItJoinsItAndDeliversNothing) {
  // With this delay the call is certain to be still waiting when the window closes.
  link_->set_latency(30s);
  bool delivered = false;
  window_->_start_drain();
  window_->_async([](ControlLink& l) { return l.get_state(); }, [&](bool, const CallValue&) { delivered = true; });
  while (link_->count("get_state") == 0) std::this_thread::sleep_for(1ms);
  std::weak_ptr<ResultQueue> queue = window_->results();
  const auto t0 = std::chrono::steady_clock::now();
  window_.reset();  // cancels the 30 s wait and joins the worker
  // The limit lies far below the 30 s delay, so the test passes only if closing cut the wait
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(queue.expired());  // the worker has ended and let the queue go
  EXPECT_FALSE(delivered);
}

TEST_F(WindowCalls, StartAndCloseRaceWithManyCallsInFlight) {
  for (int round = 0; round < 10; ++round) {
    auto window = std::make_unique<SettingsWindow>(link_);
    // The workers hold this counter by reference. That works because `window.reset()` joins them
    // before the round ends.
    std::atomic<int> calls{0};
    for (int i = 0; i < 8; ++i) {
      window->_async([&calls](ControlLink& l) {
        ++calls;
        return l.ping();
      }, [](bool, const CallValue&) {});
    }
    window->_drain();
    std::weak_ptr<ResultQueue> queue = window->results();
    window.reset();
    EXPECT_TRUE(queue.expired());  // every worker was joined
    // Closing drops undelivered results, but each call has still run: 8 started, 8 counted.
    EXPECT_EQ(calls.load(), 8);
  }
}

}  // namespace
}  // namespace talvenor::ui
