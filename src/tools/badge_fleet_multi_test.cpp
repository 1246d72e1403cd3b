#include "tools/badge_fleet_multi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"

namespace talvenor::tools {
namespace {

using namespace std::chrono_literals;

TEST(DistinctKeys, DropsNoneEmptyAndRepeats) {
  EXPECT_EQ(_distinct_keys({std::nullopt, "K1", "K2", "K1", ""}), (std::vector<std::string>{"K1", "K2"}));
  EXPECT_TRUE(_distinct_keys({std::nullopt, "", std::nullopt}).empty());
  EXPECT_TRUE(_distinct_keys({}).empty());
}

// A bridge that hears nothing; counts its scans.
class QuietBridge : public badge::FleetBridge {
 public:
  void scan(double, const badge::AdvCallback&) override {
    ++scans;
    std::this_thread::sleep_for(1ms);
  }
  void disconnect_all(double) override { ++disconnects; }
  void connect_exclusive(const std::string&, double) override {}
  badge::FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override { return {}; }
  std::atomic<int> scans{0}, disconnects{0};
};

class RunFleet : public ::testing::Test {
 protected:
  FleetRunOptions options(std::vector<std::optional<std::string>> listing) {
    FleetRunOptions o;
    o.enumerate_keys = [listing] { return listing; };
    o.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    o.on_render = [](const std::string&) {};
    o.legacy_options.on_render = [](const std::string&) {};
    o.legacy_bridge = [this] {
      legacy_built = true;
      return legacy;
    };
    o.worker_deps = [this](const std::string& key) {
      WorkerDeps d;
      std::lock_guard lock(mu);
      auto b = std::make_shared<QuietBridge>();
      workers[key] = b;
      d.bridge = b;
      return d;
    };
    o.interrupt = &ctrl_c;
    return o;
  }
  // Presses Ctrl+C once `bridge` has scanned.
  std::thread press_after_scan(std::function<int()> scans) {
    return std::thread([this, scans] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (scans() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ctrl_c.set();
    });
  }
  std::vector<std::string> worker_keys() {
    std::lock_guard lock(mu);
    std::vector<std::string> k;
    for (const auto& [key, b] : workers) k.push_back(key);
    return k;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, std::shared_ptr<QuietBridge>> workers;
  std::shared_ptr<QuietBridge> legacy = std::make_shared<QuietBridge>();
  bool legacy_built = false;
  core::WaitEvent ctrl_c{core::WaitEvent::Reset::manual};
};

TEST_F(RunFleet, NoKeyTakesTheLegacyUpdaterAndForwardsTheInterrupt) {
  for (const auto& listing : std::vector<std::vector<std::optional<std::string>>>{{}, {std::nullopt, ""}}) {
    lines.clear();
    ctrl_c.reset();
    legacy = std::make_shared<QuietBridge>();
    FleetRunOptions o = options(listing);
    o.force_single = true;
    o.max_bridges = 2;
    o.max_pushes = 4;
    std::thread presser = press_after_scan([this] { return legacy->scans.load(); });
    run_fleet(UpdatePolicy{}, "update-service", 0.01, 5.0, true, std::move(o));
    presser.join();
    EXPECT_TRUE(legacy_built);
    EXPECT_TRUE(workers.empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "no keyed bridge — running legacy single-bridge updater");
    for (const std::string& l : lines) EXPECT_EQ(l.find("orchestrating"), std::string::npos);
    EXPECT_GE(legacy->disconnects.load(), 1);  // the updater cleaned up on its way out
  }
}

TEST_F(RunFleet, KeyLimitsAndTheOrchestratingLine) {
  const std::vector<std::optional<std::string>> three = {"K1", "K2", std::nullopt, "K3", "K1"};
  struct Case {
    std::string mode;
    bool force_single;
    std::optional<std::int64_t> max_bridges, max_pushes;
    std::vector<std::string> keys;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"update-service", true, 2, std::nullopt, {"K1"}, "orchestrating 1 bridge(s) · up to 1 concurrent push(es)"},
      {"update-service", false, 0, std::nullopt, {"K1", "K2", "K3"},
       "orchestrating 3 bridge(s) · up to 3 concurrent push(es)"},
      {"update-service", false, -1, 0, {"K1", "K2", "K3"}, "orchestrating 3 bridge(s) · up to 3 concurrent push(es)"},
      {"update-service", false, 5, 2, {"K1", "K2", "K3"}, "orchestrating 3 bridge(s) · up to 2 concurrent push(es)"},
      {"update-service", false, 2, std::nullopt, {"K1", "K2"}, "orchestrating 2 bridge(s) · up to 2 concurrent push(es)"},
      {"monitor", false, std::nullopt, 4, {"K1", "K2", "K3"}, "orchestrating 3 bridge(s) (monitor)"},
  };
  for (const Case& c : cases) {
    lines.clear();
    workers.clear();
    ctrl_c.reset();
    FleetRunOptions o = options(three);
    o.force_single = c.force_single;
    o.max_bridges = c.max_bridges;
    o.max_pushes = c.max_pushes;
    std::thread presser = press_after_scan([this, &c] {
      std::lock_guard lock(mu);
      int n = 0;
      for (const auto& [k, b] : workers) n += b->scans.load() > 0;
      return n == static_cast<int>(c.keys.size()) ? 1 : 0;
    });
    run_fleet(UpdatePolicy{}, c.mode, 0.01, 5.0, true, std::move(o));
    presser.join();
    EXPECT_EQ(worker_keys(), c.keys) << c.line;
    EXPECT_FALSE(legacy_built);
    // One line of its own, then the orchestrator's interrupt line.
    EXPECT_EQ(lines, (std::vector<std::string>{c.line, "\ninterrupted — stopping workers…"}));
  }
}

}  // namespace
}  // namespace talvenor::tools
