// The exclusive gate over recording layers: each holder's pauses undone with
// the layers that made them, the steps run outside the gate's lock, and
// holders coming and going from several threads.
#include "bridge/bridge_exclusive_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.bridge_exclusive_gate_test"); }

struct Monitor : PausableMonitor {
  void pause() override { paused = true; }
  void resume() override { paused = false; }
  std::atomic<bool> paused{false};
};

// One channel (its pullers latch) with one bridge service (its period and one
// monitor), as a transport of its own would see them.
struct Channel {
  std::atomic<bool> pullers_paused{false};
  std::atomic<bool> period{false};
  std::shared_ptr<Monitor> monitor = std::make_shared<Monitor>();
  std::string monitor_id;
  std::function<void()> on_pause;  // runs inside pause_pullers

  explicit Channel(std::string id) : monitor_id(std::move(id)) {}

  QuietLayers layers() {
    QuietLayers l;
    l.begin_exclusive = [this] { period = true; };
    l.end_exclusive = [this] { period = false; };
    l.monitors = [this] {
      return std::vector<std::pair<std::string, std::shared_ptr<PausableMonitor>>>{{monitor_id, monitor}};
    };
    l.monitor_now = [this](const std::string& id) -> std::shared_ptr<PausableMonitor> {
      return id == monitor_id ? monitor : nullptr;
    };
    l.pause_pullers = [this] {
      pullers_paused = true;
      if (on_pause) on_pause();
      return 1;
    };
    l.resume_pullers = [this] { pullers_paused = false; };
    return l;
  }
  bool quiet() const { return pullers_paused && period && monitor->paused; }
  bool free() const { return !pullers_paused && !period && !monitor->paused; }
};

// Two holders on two channels: whichever releases last, both channels are
// freed, each by its own layers.
TEST(ExclusiveGate, TheLastReleaseUndoesEveryPauseWithTheChannelThatMadeIt) {
  struct Case {
    const char* name;
    bool first_releases_first;
  };
  for (const Case& c : {Case{"first holder releases first", true}, Case{"second holder releases first", false}}) {
    SCOPED_TRACE(c.name);
    ExclusiveGate gate;
    Channel a("A"), b("B");
    int h1 = 0, h2 = 0;
    gate.acquire(&h1, a.layers(), log());
    gate.acquire(&h2, b.layers(), log());
    EXPECT_TRUE(a.quiet());
    EXPECT_TRUE(b.quiet());
    EXPECT_EQ(gate.paused_ids(), (std::set<std::string>{"A", "B"}));
    const void* first = c.first_releases_first ? &h1 : &h2;
    const void* last = c.first_releases_first ? &h2 : &h1;
    gate.release(first, c.first_releases_first ? a.layers() : b.layers(), log());
    EXPECT_TRUE(a.quiet());  // not the last release: nothing is undone
    EXPECT_TRUE(b.quiet());
    gate.release(last, c.first_releases_first ? b.layers() : a.layers(), log());
    EXPECT_TRUE(a.free()) << "channel A left quiet";
    EXPECT_TRUE(b.free()) << "channel B left quiet";
    EXPECT_EQ(gate.holders(), 0u);
    EXPECT_TRUE(gate.paused_ids().empty());
  }
}

// A holder whose monitor listing fails keeps its hold and the period; its
// release gives everything back.
TEST(ExclusiveGate, AFailedListingKeepsTheHoldUntilItsRelease) {
  ExclusiveGate gate;
  Channel a("A");
  QuietLayers layers = a.layers();
  layers.monitors = []() -> std::vector<std::pair<std::string, std::shared_ptr<PausableMonitor>>> {
    throw std::runtime_error("table changed");
  };
  int h = 0;
  EXPECT_THROW(gate.acquire(&h, layers, log()), std::runtime_error);
  EXPECT_TRUE(gate.held_by(&h));
  EXPECT_TRUE(a.period);
  EXPECT_FALSE(a.pullers_paused);
  gate.release(&h, layers, log());
  EXPECT_FALSE(gate.held_by(&h));
  EXPECT_TRUE(a.free());
}

// The quiet steps reach monitors and channels that take locks of their own:
// they run outside the gate's lock, so another thread can ask the gate
// meanwhile.
TEST(ExclusiveGate, StepsRunOutsideTheGatesLock) {
  ExclusiveGate gate;
  Channel a("A");
  bool answered = false;
  std::future<std::size_t> other;
  a.on_pause = [&] {
    other = std::async(std::launch::async, [&] { return gate.holders(); });
    answered = other.wait_for(2s) == std::future_status::ready;
  };
  int h = 0;
  gate.acquire(&h, a.layers(), log());
  other.wait();  // after the acquire: an asker held back by the lock is let in by then
  EXPECT_TRUE(answered) << "the gate's lock was held across a quiet step";
  gate.release(&h, a.layers(), log());
  EXPECT_TRUE(a.free());
}

// Holders coming and going on several threads over one channel: a holder
// finds the channel quiet for as long as it holds, and the last release frees it.
TEST(ExclusiveGate, OverlappingHoldersOnManyThreadsAreNeverUndoneWhileHolding) {
  ExclusiveGate gate;
  Channel a("A");
  std::atomic<int> loud{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      int holder = 0;
      for (int i = 0; i < 300; ++i) {
        gate.acquire(&holder, a.layers(), log());
        if (!a.quiet()) ++loud;
        std::this_thread::yield();
        if (!a.quiet()) ++loud;
        gate.release(&holder, a.layers(), log());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loud.load(), 0);
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_TRUE(a.free());
}

}  // namespace
}  // namespace talvenor::bridge
