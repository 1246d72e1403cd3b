// The settings window over the production link against an agent that takes each
// request and never answers: the calls on the Tk thread end at their deadline
// with the no-answer text, a failed topology poll lets the next tick poll again,
// and a close ends the calls in flight at once.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop_metrics_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_window.h"
#include "ui/silent_agent_fake.h"

namespace talvenor::ui {
namespace {

using namespace std::chrono_literals;

// The whole message is compared, so the sentence, the blank line and the closing reason "timed
// out" must all match.
const std::string NO_ANSWER = "The agent did not answer.\n\ntimed out";

// Each test calls open() itself, because the link decides which clock the deadlines run on.
class SilentAgentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before agent_ is made. The test body then does not run, but TearDown
    // still does, and its resets accept null pointers.
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    ::chmod(dir_.path().c_str(), 0755);
    agent_ = std::make_unique<SilentAgent>((dir_.path() / "TalvenorDurerControl").string());
  }
  void open(std::shared_ptr<ControlLink> link) {
    auto dialogs = std::make_unique<FakeDialogs>();
    // The raw pointer is taken before the unique_ptr is moved into the window, and must not be
    // used after the window is gone.
    dialogs_ = dialogs.get();
    window_ = std::make_unique<SettingsWindow>(std::move(link), LinkJson::object(), std::move(dialogs));
    auto metrics = platform::FakeDesktopMetrics::full_hd();
    window_->_start(metrics);
  }
  void TearDown() override {
    // The window goes before the agent its link talks to. A test may already have reset it, which
    // makes this a no-op.
    window_.reset();
    agent_.reset();
  }
  template <class P>
  bool run_until(P pred, std::chrono::milliseconds limit = 5s) {
    // Tk is pumped on the test's own thread, so callbacks run between two checks of pred. The last
    // check after the loop counts a condition met by the final update.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      window_->interp().update();
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  talvenor::testing::TempDir dir_{"silent-agent"};
  SteppingClock clock_;
  std::unique_ptr<SilentAgent> agent_;
  std::unique_ptr<SettingsWindow> window_;
  FakeDialogs* dialogs_ = nullptr;
};

TEST_F(SilentAgentWindow, EachBlockingCallOfThePagesEndsAtItsDeadlineWithTheNoAnswerText) {
  open(silent_agent_link(agent_->path(), &clock_));
  const LinkJson document = {{"credential_provider", {{"credprov_rssi_min", -55}}}};
  const struct {
    const char* name;
    std::function<void(SettingsWindow&)> call;
  } cases[] = {
      {"refresh", [](SettingsWindow& w) { w._refresh(); }},
      {"start a job", [](SettingsWindow& w) { EXPECT_FALSE(w._start_job("find_badge", true, LinkJson::object())); }},
      {"store on this machine", [&](SettingsWindow& w) { EXPECT_FALSE(w._store_machine(document)); }},
      {"revert", [this](SettingsWindow& w) {
         // The answer is queued first, because _revert runs to its end inside this call and nobody
         // could answer a question meanwhile.
         dialogs_->answers.push_back(true);
         w._revert();
       }},
      {"save the knobs", [](SettingsWindow& w) { w._save_knobs(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the single error counted below belongs to this call.
    dialogs_->calls.clear();
    // accepted() keeps counting across the cases, so each one measures its own difference: exactly
    // one request, without a retry.
    const int before = agent_->accepted();
    const auto start = std::chrono::steady_clock::now();
    c.call(*window_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(agent_->accepted(), before + 1);
    const auto errors = dialogs_->of("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, NO_ANSWER);
  }
  EXPECT_EQ(window_->timers().count("job"), 0u);  // a job that never started is not watched
}

TEST_F(SilentAgentWindow, ASilentTopologyPollFailsAtItsDeadlineAndTheNextTickPollsAgain) {
  open(silent_agent_link(agent_->path(), &clock_));
  const int before = agent_->accepted();
  window_->_poll_topology(false);
  EXPECT_TRUE(window_->held.topo_busy);
  // The flag must drop before the second poll, and run_until keeps Tk turning while the first one
  // fails.
  ASSERT_TRUE(run_until([&] { return !window_->held.topo_busy; }, 3s));
  EXPECT_TRUE(dialogs_->calls.empty());  // a timed poll fails quietly
  window_->_poll_topology(false);
  // One connection for each of the two polls.
  EXPECT_TRUE(agent_->wait_accepted(before + 2, 2s));
}

TEST_F(SilentAgentWindow, ClosingEndsTheCallsInFlightOfTheProductionLinkAtOnce) {
  // The real clock: each call would wait its full 10 s.
  open(silent_agent_link(agent_->path(), nullptr));
  bool delivered = false;
  window_->_start_drain();
  for (int i = 0; i < 3; ++i) {
    window_->_async([](ControlLink& c) { return c.get_topology(); }, [&](bool, const CallValue&) { delivered = true; });
  }
  // Closing has to meet calls that are really in flight, so all three must have reached the agent
  // first.
  ASSERT_TRUE(agent_->wait_accepted(3));
  // A weak pointer does not keep the queue alive, so it expires only when the last owner has let
  // go.
  std::weak_ptr<ResultQueue> queue = window_->results();
  const auto start = std::chrono::steady_clock::now();
  window_->interp().destroy({"."});
  window_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(queue.expired());  // every call thread has ended
  EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace talvenor::ui
