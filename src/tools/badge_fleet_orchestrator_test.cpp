#include "tools/badge_fleet_orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "devices/upkeep/fw_push_session.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::tools {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using devices::commands::FwUpdateSubCommand;

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  testing::ScopedEnv env_;
};

const std::string MAC_A = "AA:BB:CC:DD:EE:01";
const std::string MAC_B = "AA:BB:CC:DD:EE:02";
const std::string MAC_C = "AA:BB:CC:DD:EE:03";

UpdatePolicy fw_policy(std::string zip = "/pkg/hw3.zip") {
  UpdatePolicy p;
  p.targets = {{3, {"2.0.300", std::move(zip)}}};
  return p;
}

// ---------------------------------------------------------------- labels

TEST(Labels, KeyTailAndMac8) {
  struct Case {
    std::optional<std::string> key;
    std::string tail;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "bridge?"},
                                         {"", "bridge?"},
                                         {"SHORTKEY", "SHORTKEY"},
                                         {"ABCDEFGHIJKLMNOP", "EFGHIJKLMNOP"},
                                         {R"(USB\VID_1915&PID_520B\7&1A2B3C4D&0&2)", "1A2B3C4D&0&2"},
                                         {R"(USB\VID_1915&PID_520B\)", ""},
                                         {"\\x", "x"}}) {
    EXPECT_EQ(key_tail(c.key), c.tail) << c.key.value_or("<none>");
  }
  EXPECT_EQ(_mac8("AA:BB:CC:DD:EE:FF"), "AABBCCDD");
  EXPECT_EQ(_mac8("aa:bb:cc"), "aabbcc");
  EXPECT_EQ(_mac8(""), "");
}

// ---------------------------------------------------------------- view

class View : public ::testing::Test {
 protected:
  View() : tz_("UTC0") {}
  // Wall time 00:00 UTC: a badge clock of 600 minutes is wrong, 0 is right.
  FleetView view{fw_policy(), FRESH_SEC, [this] { return now; }, [] { return std::time_t{0}; }};
  double now = 1000.0;
  ScopedTz tz_;
};

TEST_F(View, ABridgeGetsOnlyBadgesItHeardWithinTheWindow) {
  view.observe("A", MAC_A, 3, "2.0.250", -50, "", std::nullopt);
  EXPECT_FALSE(view.assign("B", true));  // B never heard it
  now += 20.0;                           // exactly the window: still fresh
  auto a = view.assign("A", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Assignment{MAC_A, "fw", 3, "2.0.250", -50}));
  view.complete(MAC_A, "fw", false, {.reason = "x", .soft = true});
  view.failures.erase(MAC_A);  // the test looks at freshness alone
  now += 0.5;                  // 20.5 s old
  EXPECT_FALSE(view.assign("A", true));
  view.observe("A", MAC_A, std::nullopt, std::nullopt, -50, "", std::nullopt);
  EXPECT_TRUE(view.assign("A", true));
}

TEST_F(View, StrongestOwnReadingWinsAndTiesGoToTheFirstHeard) {
  view.observe("A", MAC_A, 3, "2.0.250", -60, "", std::nullopt);
  view.observe("A", MAC_B, 3, "2.0.250", -60, "", std::nullopt);
  view.observe("B", MAC_B, 3, "2.0.250", -40, "", std::nullopt);  // B hears MAC_B better
  auto a = view.assign("A", false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mac, MAC_A);  // equal signal: first heard
  auto b = view.assign("A", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->mac, MAC_B);  // still A's to take
  EXPECT_EQ(b->rssi, -60);   // A's own reading
  EXPECT_FALSE(view.assign("B", false));  // both held
  EXPECT_EQ(view.snapshot(2).in_flight, 2);
  view.complete(MAC_B, "fw", false, {.reason = "r", .soft = true});
  EXPECT_EQ(view.snapshot(2).in_flight, 1);
}

TEST_F(View, ClockJobsOnlyWithSetTimeAndNoFirmwareCandidate) {
  view.observe("A", MAC_A, 3, "2.0.300", -50, "", 600);  // on target, clock wrong
  EXPECT_FALSE(view.assign("A", false));
  view.observe("A", MAC_B, 3, "2.0.250", -55, "", 600);  // needs firmware too
  auto fw = view.assign("A", true);
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->mac, MAC_B);
  EXPECT_EQ(fw->kind, "fw");
  auto t = view.assign("A", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mac, MAC_A);
  EXPECT_EQ(t->kind, "time");
}

TEST_F(View, AnUpdatedBadgeKeepsItsNewVersionAndGetsNoMoreFirmware) {
  view.observe("A", MAC_A, 3, "2.0.250", -50, "Badge", 5);
  auto a = view.assign("A", false);
  ASSERT_TRUE(a);
  view.complete(MAC_A, "fw", true, {.from_fw = "2.0.250", .to_fw = "2.0.300"});
  view.observe("A", MAC_A, std::nullopt, "2.0.250", -50, "", std::nullopt);
  {
    std::lock_guard lock(view._lock);
    const _Badge* b = view.badges.find(MAC_A);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->fw, "2.0.300");
    EXPECT_EQ(b->hw, 3);
    EXPECT_EQ(b->name, "Badge");  // an empty name keeps the stored one
    EXPECT_EQ(b->rtc_min, 5);
    const UpdateRecord* u = view.updated.find(MAC_A);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->from, "2.0.250");
    EXPECT_EQ(u->hw, 3);
  }
  // Even a policy that would want it again never sees it as a firmware job.
  EXPECT_FALSE(view.assign("A", false));
  EXPECT_EQ(view.updated_count(), 1u);
}

TEST_F(View, FailureRecordsCountSoftAndHardFailures) {
  struct Step {
    bool soft;
    std::int64_t count, soft_count;
    bool soft_flag;
  };
  const std::vector<Step> steps = {{true, 0, 1, true}, {true, 0, 2, true}, {false, 1, 2, false}, {true, 1, 3, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += 1.0;
    view.complete(MAC_A, "fw", false, {.reason = "r" + std::to_string(i), .soft = steps[i].soft});
    std::lock_guard lock(view._lock);
    const FailureRecord* f = view.failures.find(MAC_A);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, steps[i].count) << i;
    EXPECT_EQ(f->soft_count, steps[i].soft_count) << i;
    EXPECT_EQ(f->soft, steps[i].soft_flag) << i;
    EXPECT_EQ(f->last_ts, now);
    EXPECT_EQ(f->reason, "r" + std::to_string(i));
  }
}

TEST_F(View, EventLinesAreCutAndBounded) {
  const std::string reason(40, 'x');
  view.complete(MAC_A, "fw", false, {.reason = reason, .soft = true});
  view.complete(MAC_B, "fw", true, {.to_fw = "2.0.300"});
  view.complete(MAC_C, "time", true);  // never heard: still counted, no record touched
  FleetSnapshot s = view.snapshot(2);
  ASSERT_EQ(s.recent.size(), 3u);
  EXPECT_EQ(s.recent[0], "FAIL AABBCCDD " + reason.substr(0, 28));
  EXPECT_EQ(s.recent[1], "UPDATED AABBCCDD None->2.0.300");
  EXPECT_EQ(s.recent[2], "TIME AABBCCDD");
  EXPECT_EQ(s.time_set, 1);
  EXPECT_EQ(s.seen, 0);
  {
    std::lock_guard lock(view._lock);
    EXPECT_EQ(view.failures.find(MAC_A)->reason, reason);
    EXPECT_EQ(view.updated.find(MAC_B)->hw, std::nullopt);
  }
  for (int i = 0; i < 6; ++i) view.complete(MAC_A, "fw", false, {.reason = std::to_string(i)});
  s = view.snapshot(2);
  ASSERT_EQ(s.recent.size(), 8u);
  EXPECT_EQ(s.recent.front(), "UPDATED AABBCCDD None->2.0.300");
  EXPECT_EQ(s.recent.back(), "FAIL AABBCCDD 5");
}

TEST_F(View, SnapshotCountsDistributionRecentAndWrongClocks) {
  view.observe("A", MAC_A, 3, "2.0.250", -50, "", 600);  // clock wrong
  view.observe("A", MAC_B, 3, "", -50, "", 0);           // clock right, empty version
  view.observe("A", MAC_C, std::nullopt, "1.0.1", -50, "", std::nullopt);
  view.observe("A", "D", 3, std::nullopt, -50, "", std::nullopt);  // no clock
  view.observe("A", "E", 4, "2.0.1", -50, "", 700);
  now += 10.0;
  view.observe("A", "E", std::nullopt, std::nullopt, -50, "", std::nullopt);
  now += 0.0;
  FleetSnapshot s = view.snapshot(2);
  EXPECT_EQ(s.seen, 5);
  EXPECT_EQ(s.recent_10s, 5);  // exactly 10 s old counts
  EXPECT_EQ(s.clocks_wrong, 2);
  ASSERT_EQ(s.dist.size(), 2u);
  EXPECT_EQ(s.dist[0].first, 3);
  EXPECT_EQ(s.dist[0].second, (VersionCounts{{"2.0.250", 1}, {"?", 2}}));
  EXPECT_EQ(s.dist[1].first, 4);
  now += 0.5;
  EXPECT_EQ(view.snapshot(2).recent_10s, 1);  // only E, heard 0.5 s ago
}

TEST_F(View, AClockSuccessClearsAFirmwareFailureAndStoresTheLocalMinute) {
  view.observe("A", MAC_A, 3, "2.0.300", -50, "", 600);
  view.complete(MAC_A, "fw", false, {.reason = "push: x", .soft = true});
  EXPECT_EQ(view.snapshot(2).failed, 1);
  view.complete(MAC_A, "time", true);
  const FleetSnapshot s = view.snapshot(2);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.clocks_wrong, 0);
  std::lock_guard lock(view._lock);
  EXPECT_EQ(view.badges.find(MAC_A)->rtc_min, 0);  // 00:00 local
  EXPECT_EQ(*view.set_attempts.find(MAC_A), 1);
}

// ---------------------------------------------------------------- tunnel push

const std::string APP_DAT = testing::hex_bytes("12 34 50 DB 4F 99");  // version 1.2.3 (10203)
const std::string NOVER_DAT = testing::hex_bytes("12 34 56");

std::string dfu_zip(const TempDir& dir, const std::string& entry, const std::string& dat, const std::string& bin) {
  dir.write("manifest.json", R"({"manifest": {")" + entry + R"(": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
  dir.write("app.dat", dat);
  dir.write("app.bin", bin);
  core::ProcessOptions options;
  options.cwd = dir.path();
  options.timeout = std::chrono::seconds(60);
  std::filesystem::remove(dir.path() / "pkg.zip");
  const auto result = core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, options);
  EXPECT_EQ(result.exit_code, 0);
  return (dir.path() / "pkg.zip").string();
}

// A bridge tunnel in front of the firmware target; `busy_each` BUSY answers
// before every command, and APPLY answered by `apply_reply` when set.
struct TargetTunnel : devices::FwTunnelClient {
  explicit TargetTunnel(std::shared_ptr<testing::FwUpdateTarget> t)
      : target(std::move(t)), handler(testing::fw_update_apdu_handler(target)) {}
  devices::TunnelCallResult custom_cmd(std::int64_t, std::string_view apdu, double) override {
    const std::string key(apdu);
    const auto sub = static_cast<std::uint8_t>(apdu.size() > 2 ? apdu[2] : 0);
    subcmds.push_back(sub);
    if (sub == static_cast<std::uint8_t>(FwUpdateSubCommand::APPLY)) {
      if (apply_silent) throw std::runtime_error("no answer");
      if (apply_reply)
        return {devices::TunnelResult{devices::TUNNEL_OK, {}},
                devices::TunnelSubResult{16, 1, 0, *apply_reply + std::string("\x90\x00", 2)}};
    }
    if (busy_left[key] < busy_each) {
      ++busy_left[key];
      ++busy_answers;
      return {devices::TunnelResult{devices::TUNNEL_BUSY, {}}, std::nullopt};
    }
    return {devices::TunnelResult{devices::TUNNEL_OK, {}},
            devices::TunnelSubResult{16, 1, 0, handler(std::string(apdu))}};
  }
  std::vector<devices::RouteInfo> routes(double) override {
    devices::RouteInfo r;
    r.slot_id = 1;
    r.connected = true;
    return {r};
  }
  std::shared_ptr<testing::FwUpdateTarget> target;
  devices::CustomCmdHandler handler;
  int busy_each = 0;
  int busy_answers = 0;
  std::map<std::string, int> busy_left;
  bool apply_silent = false;
  std::optional<std::string> apply_reply;
  std::vector<std::uint8_t> subcmds;
};

struct PushRig {
  TempDir dir{"fleet-push"};
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<testing::FwUpdateTarget> target = std::make_shared<testing::FwUpdateTarget>();
  std::shared_ptr<TargetTunnel> tunnel = std::make_shared<TargetTunnel>(target);
  const std::string image = testing::fw_image(1500, 4);

  std::optional<std::string> push(const std::string& zip, devices::ProgressCallback prog = nullptr) {
    return _tunnel_push_and_apply(tunnel, devices::route_for_slot(0), zip, std::move(prog), &clock, &sleeper);
  }
};

TEST(TunnelPush, PushesThePackageIn512ByteChunksThenAppliesMode0) {
  struct Case {
    std::string entry;
    std::string dat;
    std::optional<std::string> version;
  };
  for (const Case& c : {Case{"application", APP_DAT, "1.2.3"}, Case{"softdevice_bootloader", APP_DAT, "1.2.3"},
                        Case{"application", NOVER_DAT, std::nullopt}}) {
    PushRig rig;
    const std::string zip = dfu_zip(rig.dir, c.entry, c.dat, rig.image);
    std::vector<std::string> phases;
    EXPECT_EQ(rig.push(zip, [&](const devices::PushProgress& p) { phases.push_back(p.phase); }), c.version);
    EXPECT_EQ(rig.target->image(), c.dat + rig.image) << c.entry;
    EXPECT_EQ(rig.target->version(), c.version);
    for (const auto& [offset, size] : rig.target->taken_writes()) EXPECT_LE(size, 512u);
    EXPECT_GE(rig.target->taken_writes().size(), (c.dat.size() + rig.image.size()) / 512);
    EXPECT_EQ(rig.target->applies(), 1);
    EXPECT_EQ(rig.target->last_apply_mode(), 0);
    EXPECT_FALSE(phases.empty());
  }
}

TEST(TunnelPush, BusyAnswersAreRiddenOutForEveryCommand) {
  PushRig rig;
  rig.tunnel->busy_each = 3;
  const std::string zip = dfu_zip(rig.dir, "application", APP_DAT, rig.image);
  EXPECT_EQ(rig.push(zip), "1.2.3");
  EXPECT_EQ(rig.target->image(), APP_DAT + rig.image);
  EXPECT_GT(rig.tunnel->busy_answers, 3 * 4);
  // Every BUSY answer is followed by the back-off and a resend, except that of
  // APPLY, which is sent once and then taken as sent.
  const auto pauses = testing::pause_seconds(rig.sleeper);
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 0.05), rig.tunnel->busy_answers - 1);
  EXPECT_EQ(rig.target->applies(), 0);
}

TEST(TunnelPush, ApplyOutcomes) {
  {
    PushRig rig;  // unanswered: the version comes back
    rig.tunnel->apply_silent = true;
    EXPECT_EQ(rig.push(dfu_zip(rig.dir, "application", APP_DAT, rig.image)), "1.2.3");
  }
  {
    PushRig rig;
    rig.tunnel->apply_reply = std::string("\x05", 1);
    try {
      rig.push(dfu_zip(rig.dir, "application", APP_DAT, rig.image));
      ADD_FAILURE() << "no error";
    } catch (const devices::FwPushError& e) {
      EXPECT_STREQ(e.what(), "APPLY rejected by badge: fw_status=0x05");
    }
  }
}

TEST(TunnelPush, AFailedPushSendsNoApplyAndItsErrorPasses) {
  PushRig rig;
  rig.target->fail_finalize(devices::commands::FwUpdateStatus::ERROR);
  EXPECT_THROW(rig.push(dfu_zip(rig.dir, "application", APP_DAT, rig.image)), devices::FwPushError);
  EXPECT_EQ(rig.target->applies(), 0);
  EXPECT_EQ(std::count(rig.tunnel->subcmds.begin(), rig.tunnel->subcmds.end(),
                       static_cast<std::uint8_t>(FwUpdateSubCommand::APPLY)),
            0);
  PushRig other;
  try {
    other.push(dfu_zip(other.dir, "bootloader", APP_DAT, other.image));
    ADD_FAILURE() << "no error";
  } catch (const devices::FwPushError& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown DFU manifest keys: "), std::string::npos) << e.what();
  }
  EXPECT_TRUE(other.tunnel->subcmds.empty());
}

TEST(TunnelPush, ThroughTheVirtualBridge) {
  bridge::VirtualBridgeRig vrig;
  auto badge = std::make_shared<devices::VirtualBadge>(
      devices::VirtualBadgeFields{.mac = testing::hex_bytes("01 02 03 04 05 06"), .latency_ms = 0});
  testing::FwUpdateTarget::Options topt;
  topt.erase_polls = 1;
  auto target = std::make_shared<testing::FwUpdateTarget>(topt);
  badge->set_custom_cmd_handler(testing::fw_update_apdu_handler(target));
  vrig.bridge->attach_badge(badge, 1);
  bridge::MgmtClientPtr client = vrig.open_client_on();
  TempDir dir("fleet-push-v");
  const std::string image = testing::fw_image(3000, 9);
  EXPECT_EQ(_tunnel_push_and_apply(*client, devices::route_for_slot(0), dfu_zip(dir, "application", APP_DAT, image)),
            "1.2.3");
  EXPECT_EQ(target->image(), APP_DAT + image);
  EXPECT_EQ(target->applies(), 1);
  client->close();
}

// ---------------------------------------------------------------- worker

// A bridge whose scans hear scripted advertisements; safe to drive from a
// worker thread while the test reads it.
class ScriptedBridge : public badge::FleetBridge {
 public:
  struct Adv {
    std::string mac;
    std::optional<std::int64_t> hw;
    std::optional<std::string> fw;
    int rssi;
    std::optional<int> rtc;
  };

  void scan(double, const badge::AdvCallback& on_adv) override {
    std::vector<Adv> heard;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      calls.push_back("scan");
      ++scans;
      heard = advs;
      hook = scan_hook;
    }
    cv.notify_all();
    if (hook) hook();
    for (const Adv& a : heard) on_adv(a.mac, a.hw, a.fw, a.rssi, "", a.rtc);
    // A short real pause keeps a looping worker from spinning.
    std::this_thread::sleep_for(1ms);
  }
  void disconnect_all(double) override {
    std::lock_guard lock(mu);
    calls.push_back("disconnect_all");
  }
  void connect_exclusive(const std::string& mac, double timeout) override {
    std::function<void(const std::string&)> err;
    {
      std::lock_guard lock(mu);
      calls.push_back("connect " + mac);
      connect_timeouts.push_back(timeout);
      err = connect_error;
    }
    if (err) err(mac);
  }
  badge::FoundBadge find_target_badge(const std::set<std::int64_t>& hws, double) override {
    std::lock_guard lock(mu);
    calls.push_back("find");
    find_hws = hws.size();
    if (found.empty()) return {};
    badge::FoundBadge f = found.front();
    found.pop_front();
    return f;
  }
  bool wait_scans(int n, std::chrono::milliseconds t = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return scans >= n; });
  }
  std::vector<std::string> calls_copy() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Adv> advs;
  std::function<void()> scan_hook;
  std::vector<std::string> calls;
  std::vector<double> connect_timeouts;
  std::function<void(const std::string&)> connect_error;
  std::deque<badge::FoundBadge> found;
  std::size_t find_hws = 0;
  int scans = 0;
};

class FakeDevice : public badge::BadgeDevice {
 public:
  void close() override { closed = true; }
  std::atomic<bool> closed{false};
};

devices::RouteInfo route(std::string mac_bytes, bool connected = true, std::uint32_t caps = 0x1F,
                         std::uint8_t slot = 1) {
  devices::RouteInfo r;
  r.slot_id = slot;
  r.mac = std::move(mac_bytes);
  r.connected = connected;
  r.badge_tunnel_caps = caps;
  return r;
}

const std::string MAC_A_BYTES = testing::hex_bytes("AA BB CC DD EE 01");

// A worker over a scripted bridge, scripted routes and a scripted push.
class Worker : public ::testing::Test {
 protected:
  Worker() : tz_("UTC0") {}

  std::unique_ptr<BridgeWorker> make(std::string mode = "update-service") {
    WorkerDeps deps;
    deps.bridge = bridge;
    deps.client_for = [this] {
      std::lock_guard lock(mu);
      ++clients_built;
      if (client_error) throw std::runtime_error("no device");
      return vrig.open_client_on();
    };
    deps.cached_routes = [this](devices::MgmtHidClient&, double timeout) {
      std::lock_guard lock(mu);
      route_timeouts.push_back(timeout);
      events.push_back("routes");
      if (routes_error > 0) {
        --routes_error;
        throw std::runtime_error("routes failed");
      }
      return std::make_shared<const std::vector<devices::RouteInfo>>(routes);
    };
    deps.push_and_apply = [this](const bridge::MgmtClientPtr& client, std::int64_t route_id, const std::string& zip,
                                 devices::ProgressCallback prog) -> std::optional<std::string> {
      {
        std::lock_guard lock(mu);
        events.push_back("push " + std::to_string(route_id) + " " + zip);
        EXPECT_TRUE(client);
      }
      if (push_hook) push_hook();
      if (prog) prog(devices::PushProgress{"write", 426, 1000, 1.0, 512});
      std::lock_guard lock(mu);
      if (push_failures > 0) {
        --push_failures;
        throw devices::FwPushError("link lost " + std::to_string(push_failures));
      }
      return "2.0.300";
    };
    deps.set_badge_time = [this](const badge::BadgeDevicePtr&) {
      if (set_time_error) throw std::runtime_error("hid gone");
      return set_time_ok;
    };
    if (inject_sleeper) deps.sleeper = &sleeper;
    if (fake_waits) deps.clock = &clock;
    bridge->connect_error = [this](const std::string& mac) {
      std::lock_guard lock(mu);
      events.push_back("connect");
      if (connect_fails) throw badge::BridgeError("timed out connecting " + mac);
    };
    return std::make_unique<BridgeWorker>(
        R"(USB\VID_1915&PID_520B\7&1A2B3C4D&0&2)", view, view.policy, WorkerSettings{std::move(mode), 0.01, 30.0, true},
        slots,
        [this](const std::string&, const std::string& s) {
          {
            std::lock_guard lock(mu);
            statuses.push_back(s);
          }
          if (status_hook) status_hook(s);
        },
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        std::move(deps));
  }

  // A firmware job for MAC_A, taken from the view as the loop would.
  Assignment fw_job() {
    view.observe("k", MAC_A, 3, "2.0.250", -50, "", std::nullopt);
    return Assignment{MAC_A, "fw", 3, "2.0.250", -50};
  }

  std::vector<std::string> statuses_copy() {
    std::lock_guard lock(mu);
    return statuses;
  }

  std::mutex mu;
  FleetView view{fw_policy(), FRESH_SEC, [this] { return now.load(); }, [] { return std::time_t{0}; }};
  std::atomic<double> now{1000.0};
  std::counting_semaphore<> slots{1};
  std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
  bridge::VirtualBridgeRig vrig;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::vector<devices::RouteInfo> routes{route(MAC_A_BYTES)};
  int routes_error = 0;
  bool client_error = false;
  int push_failures = 0;
  bool connect_fails = false;
  bool set_time_ok = true;
  bool set_time_error = false;
  int clients_built = 0;
  bool fake_waits = false;
  bool inject_sleeper = true;
  std::vector<double> route_timeouts;
  std::vector<std::string> events, statuses, lines;
  std::function<void(const std::string&)> status_hook;
  std::function<void()> push_hook;
  ScopedTz tz_;
};

TEST_F(Worker, APushThatFailsTwiceResumesAndSucceeds) {
  auto w = make();
  push_failures = 2;
  const auto [ok, reason] = w->_push_with_recovery(fw_job(), view.policy.targets.at(3));
  EXPECT_TRUE(ok);
  EXPECT_EQ(reason, "");
  const std::string tag = "pushing AABBCCDD 2.0.250->2.0.300";
  std::vector<std::string> pushing;
  for (const std::string& s : statuses)
    if (s.rfind("pushing AABB", 0) == 0) pushing.push_back(s);
  EXPECT_EQ(pushing, (std::vector<std::string>{tag, tag + " (resume 2)", tag + " (resume 3)"}));
  // Attempt 1 connects before looking up the route; later ones look first.
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "routes", "push 256 /pkg/hw3.zip", "routes",
                                              "push 256 /pkg/hw3.zip", "routes", "push 256 /pkg/hw3.zip"}));
  EXPECT_EQ(testing::pause_seconds(sleeper), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "push interrupted AABBCCDD — recovering"), 2);
  EXPECT_EQ(route_timeouts.front(), 5.0);
  EXPECT_EQ(bridge->connect_timeouts, (std::vector<double>{30.0}));
}

TEST_F(Worker, AnUnreachableBadgeFailsAfter25AttemptsWithoutPauses) {
  for (bool connect_fails_case : {true, false}) {
    events.clear();
    bridge->connect_timeouts.clear();
    connect_fails = connect_fails_case;
    // Connected but listed without tunnel capabilities: never a route.
    routes = {route(MAC_A_BYTES, true, 0)};
    auto w = make();
    const auto [ok, reason] = w->_push_with_recovery(fw_job(), view.policy.targets.at(3));
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, "no slot-0 route (badge unreachable)");
    EXPECT_TRUE(testing::pause_seconds(sleeper).empty());
    ASSERT_EQ(bridge->connect_timeouts.size(), 25u);
    EXPECT_EQ(bridge->connect_timeouts[0], 30.0);
    EXPECT_EQ(bridge->connect_timeouts[24], RETRY_CONNECT_TIMEOUT);
  }
}

TEST_F(Worker, TheLastAttemptsPushErrorIsTheReason) {
  auto w = make();
  push_failures = 100;
  const auto [ok, reason] = w->_push_with_recovery(fw_job(), view.policy.targets.at(3));
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "push: link lost 75");
  EXPECT_EQ(testing::pause_seconds(sleeper).size(), 25u);
}

TEST_F(Worker, RouteResolution) {
  const std::string reversed = testing::hex_bytes("01 EE DD CC BB AA");
  struct Case {
    std::vector<devices::RouteInfo> routes;
    std::optional<std::int64_t> route_id;
  };
  const std::vector<Case> cases = {
      {{route(MAC_A_BYTES, false), route(MAC_A_BYTES, true, 0x1F, 2)}, devices::route_for_slot(1)},
      {{route(MAC_A_BYTES, true, 0)}, std::nullopt},
      {{route(reversed)}, devices::route_for_slot(0)},
      {{route(testing::hex_bytes("AA BB CC DD EE 09"))}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    routes = c.routes;
    auto w = make();
    const std::optional<Route> r = w->_resolve_route("aa:bb:cc:dd:ee:01");
    ASSERT_EQ(r.has_value(), c.route_id.has_value());
    if (r) {
      EXPECT_EQ(r->route_id, *c.route_id);
      EXPECT_TRUE(r->client);
    }
  }
}

TEST_F(Worker, ARouteLookupThatRaisesRetriesOnceWithANewClient) {
  auto w = make();
  routes_error = 1;
  EXPECT_TRUE(w->_resolve_route(MAC_A));
  EXPECT_EQ(clients_built, 2);
  // The client is kept across look-ups until it fails.
  EXPECT_TRUE(w->_resolve_route(MAC_A));
  EXPECT_EQ(clients_built, 2);
  routes_error = 2;  // the cached client, then a new one
  EXPECT_FALSE(w->_resolve_route(MAC_A));
  EXPECT_EQ(clients_built, 3);
  routes = {};
  EXPECT_FALSE(w->_resolve_route(MAC_A));  // nothing listed: no second pass
  EXPECT_EQ(clients_built, 4);
  EXPECT_FALSE(w->_resolve_route(MAC_A));
  EXPECT_EQ(clients_built, 4);
}

TEST_F(Worker, AFailedClientIsReplaced) {
  auto w = make();
  ASSERT_TRUE(w->_resolve_route(MAC_A));
  ASSERT_EQ(clients_built, 1);
  const std::optional<Route> r = w->_resolve_route(MAC_A);
  ASSERT_TRUE(r);
  vrig.fail(*r->client);
  ASSERT_TRUE(bridge::eventually([&] { return r->client->is_hid_failed(); }));
  EXPECT_TRUE(w->_resolve_route(MAC_A));
  EXPECT_EQ(clients_built, 2);
}

TEST_F(Worker, ClockJobOutcomes) {
  struct Case {
    bool connect_fails;
    bool device;
    bool set_ok;
    bool set_throws;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {false, true, true, false, true, ""},
      {true, true, true, false, false, "connect: timed out connecting " + MAC_A},
      {false, false, true, false, false, "ctap not routed (set-time)"},
      {false, true, false, false, false, "set-time failed"},
      {false, true, true, true, false, "connect: hid gone"},
  };
  for (const Case& c : cases) {
    lines.clear();
    connect_fails = c.connect_fails;
    set_time_ok = c.set_ok;
    set_time_error = c.set_throws;
    auto dev = std::make_shared<FakeDevice>();
    bridge->found.clear();
    if (c.device) bridge->found.push_back({dev, "S", 3, "2.0.300"});
    auto w = make();
    view.observe("k", MAC_A, 9, "1.0.1", -50, "", 600);
    w->_do_time(Assignment{MAC_A, "time", 9, "1.0.1", -50});
    EXPECT_EQ(dev->closed.load(), c.device && !c.connect_fails) << c.reason;
    EXPECT_EQ(view.time_set_count() > 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(lines, (std::vector<std::string>{"[1A2B3C4D&0&2] TIME SET " + MAC_A}));
    } else {
      EXPECT_TRUE(lines.empty()) << c.reason;
      std::lock_guard lock(view._lock);
      const FailureRecord* f = view.failures.find(MAC_A);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->reason, c.reason);
      EXPECT_TRUE(f->soft);
    }
    view.failures.erase(MAC_A);
    view.time_set.erase(MAC_A);
  }
  EXPECT_EQ(bridge->find_hws, 100000u);  // any revision qualifies
}

TEST_F(Worker, ProgressStatusesRoundHalfToEvenAndSwallowErrors) {
  auto w = make();
  struct Case {
    devices::PushProgress p;
    std::string status;
  };
  for (const Case& c : {Case{{"write", 426, 1000, 0, 512}, "pushing write 43%"},
                        Case{{"write", 25, 1000, 0, 512}, "pushing write 2%"},
                        Case{{"write", 35, 1000, 0, 512}, "pushing write 4%"},
                        Case{{"erase", 5, 0, 0, 512}, "pushing erase 0%"},
                        Case{{"", 0, 0, 0, 0}, "pushing  0%"}}) {
    statuses.clear();
    w->_prog(c.p);
    EXPECT_EQ(statuses, (std::vector<std::string>{c.status}));
  }
  status_hook = [](const std::string&) { throw std::runtime_error("panel gone"); };
  EXPECT_NO_THROW(w->_prog({"write", 1, 2, 0, 512}));
}

TEST_F(Worker, ProgressPercentMatchesPythonsRound) {
  auto w = make();
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {1, 8}, {3, 8}, {5, 8}, {7, 8}, {1, 40}, {3, 40}, {426, 1000}, {125, 1000}, {999, 1000}, {1, 3}, {2, 3}, {8, 8}};
  std::string py = "for b, t in [";
  for (const auto& [b, t] : cases) py += "(" + std::to_string(b) + ", " + std::to_string(t) + "),";
  py += "]: print('pushing write %d%%' % round(b / t * 100))\n";
  core::ProcessOptions po;
  po.timeout = 30s;
  const auto r = core::run_process({"python3", "-c", py}, po);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string ours;
  for (const auto& [b, t] : cases) {
    statuses.clear();
    w->_prog(devices::PushProgress{"write", b, t, 0.0, 512});
    ASSERT_EQ(statuses.size(), 1u);
    ours += statuses[0] + "\n";
  }
  EXPECT_EQ(ours, r.output);
}

TEST_F(Worker, FirmwareJobReportsAndLogs) {
  auto w = make();
  push_failures = 0;
  Assignment a = fw_job();
  ASSERT_TRUE(view.assign("k", false));
  w->_do_fw(a);
  EXPECT_EQ(lines, (std::vector<std::string>{"[1A2B3C4D&0&2] UPDATED " + MAC_A + " 2.0.250 -> 2.0.300"}));
  EXPECT_EQ(view.updated_count(), 1u);
  EXPECT_TRUE(slots.try_acquire());  // the permit came back
  slots.release();

  lines.clear();
  push_failures = 100;
  view.observe("k", MAC_B, 3, std::nullopt, -50, "", std::nullopt);
  routes = {route(testing::hex_bytes("AA BB CC DD EE 02"))};
  w->_do_fw(Assignment{MAC_B, "fw", 3, std::nullopt, -50});
  EXPECT_EQ(lines, (std::vector<std::string>{"[1A2B3C4D&0&2] FAIL " + MAC_B + ": push: link lost 75"}));
  std::lock_guard lock(view._lock);
  EXPECT_TRUE(view.failures.find(MAC_B)->soft);
}

TEST_F(Worker, AnErrorThatEndsTheWorkerReleasesItsBadge) {
  // The status of the push's start raises: the worker ends, after the
  // clean-up, and the badge is no longer held.
  status_hook = [](const std::string& s) {
    if (s.rfind("pushing AABB", 0) == 0) throw std::runtime_error("status sink broke");
  };
  bridge->advs = {{MAC_A, 3, "2.0.250", -50, std::nullopt}};
  auto w = make();
  core::WaitEvent stop(core::WaitEvent::Reset::manual);
  EXPECT_THROW(w->run(stop), std::runtime_error);
  EXPECT_EQ(bridge->calls_copy().back(), "disconnect_all");
  EXPECT_EQ(statuses_copy().back(), "cleanup");
  const FleetSnapshot s = view.snapshot(2);
  EXPECT_EQ(s.in_flight, 0);
  EXPECT_EQ(s.failed, 1);
  {
    std::lock_guard lock(view._lock);
    const FailureRecord* f = view.failures.find(MAC_A);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reason, "worker error: status sink broke");
    EXPECT_TRUE(f->soft);
  }
  EXPECT_TRUE(slots.try_acquire());
  slots.release();
}

TEST_F(Worker, AStopDuringTheLadderEndsItAfterTheAttemptUnderWay) {
  auto w = make();
  push_failures = 100;
  core::WaitEvent stop(core::WaitEvent::Reset::manual);
  bridge->advs = {{MAC_A, 3, "2.0.250", -50, std::nullopt}};
  int pushes = 0;
  push_hook = [&] {
    if (++pushes == 3) stop.set();
  };
  std::vector<std::string> calls;
  w->run(stop);
  EXPECT_EQ(pushes, 3);  // the third push ran to its end, no fourth began
  std::lock_guard lock(view._lock);
  const FailureRecord* f = view.failures.find(MAC_A);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reason, "stopped");
  EXPECT_TRUE(f->soft);
  EXPECT_EQ(statuses.back(), "cleanup");
}

TEST_F(Worker, AStopDuringThePauseAfterAFailedPushEndsThePause) {
  inject_sleeper = false;  // the worker's own pause
  fake_waits = true;       // on a clock that never moves by itself
  auto w = make();
  push_failures = 100;
  core::WaitEvent stop(core::WaitEvent::Reset::manual);
  bridge->advs = {{MAC_A, 3, "2.0.250", -50, std::nullopt}};
  int pushes = 0;
  push_hook = [&] { ++pushes; };
  status_hook = [&](const std::string& s) {
    if (s == "push interrupted AABBCCDD — recovering") stop.set();  // Ctrl+C just before the pause
  };
  std::atomic<bool> done{false};
  std::thread run([&] {
    w->run(stop);
    done = true;
  });
  // The pause would wait for the fake clock; nothing moves it, so only the
  // stop can end it (a plain second's sleep would not be over yet).
  for (int i = 0; i < 500 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
  const bool ended = done.load();
  if (!ended) clock.advance(std::chrono::hours(1));  // let a stuck pause go, then fail below
  run.join();
  EXPECT_TRUE(ended) << "the pause waited out its second";
  EXPECT_EQ(pushes, 1);
  std::lock_guard lock(view._lock);
  const FailureRecord* f = view.failures.find(MAC_A);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->reason, "stopped");
}

TEST_F(Worker, LoopStatuses) {
  // Monitor mode: listens only.
  {
    bridge->advs = {{MAC_A, 3, "2.0.250", -50, std::nullopt}};
    auto w = make("monitor");
    core::WaitEvent stop(core::WaitEvent::Reset::manual);
    bridge->scan_hook = [&] {
      if (bridge->scans >= 3) stop.set();
    };
    w->run(stop);
    EXPECT_EQ(view.snapshot(2).seen, 1);
    EXPECT_EQ(view.snapshot(2).in_flight, 0);
    EXPECT_EQ(statuses, (std::vector<std::string>{"scanning", "scanning", "scanning", "cleanup"}));
  }
  // Failing scans: the error's message or its debug form, then a short wait on the stop event.
  struct Case {
    std::function<void()> fail;
    std::string status;
  };
  fake_waits = true;
  for (const Case& c : {Case{[] { throw badge::BridgeError("bridge 1A2B not present"); },
                             "waiting for bridge (bridge 1A2B not present)"},
                        Case{[] { throw std::runtime_error("it's gone"); }, R"(scan error: runtime_error("it's gone"))"}}) {
    statuses.clear();
    auto w = make();
    core::WaitEvent stop(core::WaitEvent::Reset::manual);
    std::atomic<int> n{0};
    bridge->scan_hook = [&] {
      if (++n == 3) stop.set();
      c.fail();
    };
    // Each wait after a failed scan ends once 2.0 s of the worker's clock pass.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        if (clock.waiter_count() > 0) {
          const int scans = n.load();
          clock.advance(1999ms);
          std::this_thread::sleep_for(2ms);
          EXPECT_EQ(n.load(), scans);  // not yet
          clock.advance(1ms);
          // The woken wait is gone once the next scan starts (or the run ends).
          while (n.load() == scans && !done.load()) std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    w->run(stop);
    done.store(true);
    ticker.join();
    EXPECT_EQ(statuses, (std::vector<std::string>{"scanning", c.status, "scanning", c.status, "scanning", c.status,
                                                  "cleanup"}));
  }
}

// ---------------------------------------------------------------- real bridges

// A badge advertisement as the bridge streams it (after its instruction byte):
// kind 1, the address bytes, type 1, rssi -56, the maker's name record
// (hw 3, 2.0.210, clock 13:05) and the name "Ann".
std::string adv_packet(char first_addr_byte) {
  std::string xq = "XQ_";
  xq += std::string{2, 0, 0, static_cast<char>(210), 0, 3, 0};
  const int clock = 13 << 5 | 5 << 10;
  xq.push_back(static_cast<char>(clock & 0xFF));
  xq.push_back(static_cast<char>(clock >> 8));
  xq += std::string(2, '\0');
  const std::string payload = std::string{static_cast<char>(xq.size() + 1), 0x08} + xq + std::string{4, 0x09} + "Ann";
  std::string p{1, first_addr_byte, 2, 3, 4, 5, 6, 1, 0, static_cast<char>(0xC8), 0, 0, 0, 0,
                static_cast<char>(payload.size())};
  return p + payload;
}

class RealBridges : public ::testing::Test {
 protected:
  RealBridges() : tz_("UTC0") {
    keys[first.path()] = "KEY-1";
    keys[second.path()] = "KEY-2";
  }
  std::shared_ptr<badge::StandaloneBridge> standalone(const std::string& key) {
    badge::StandaloneBridgeDeps d;
    d.backend = &bus;
    d.mgmt = &mgmt;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.bridge_key = [this](const std::string& path) -> std::optional<std::string> {
      auto it = keys.find(path);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    return std::make_shared<badge::StandaloneBridge>(key, d);
  }
  std::unique_ptr<BridgeWorker> worker(const std::string& key, const std::string& mode) {
    WorkerDeps d;
    auto sb = standalone(key);
    d.bridge = sb;
    d.client_for = [this, sb] { return mgmt.get_client_for(*sb->_hid()); };
    d.sleeper = &sleeper;
    return std::make_unique<BridgeWorker>(
        key, view, view.policy, WorkerSettings{mode, 1.0, 10.0, true}, slots,
        [this](const std::string& k, const std::string& s) {
          if (s == "scanning" && ++scans[k] == 2) stop.set();
        },
        nullptr, std::move(d));
  }

  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  bridge::MgmtChannel mgmt{{.backend = &bus}};
  devices::HidDebugFake first{bus}, second{bus};
  std::map<std::string, std::optional<std::string>> keys;
  double now = 1000.0;
  FleetView view{fw_policy(), FRESH_SEC, [this] { return now; }, [] { return std::time_t{0}; }};
  std::counting_semaphore<> slots{2};
  core::WaitEvent stop{core::WaitEvent::Reset::manual};
  std::map<std::string, int> scans;
  ScopedTz tz_;
};

TEST_F(RealBridges, EachKeyedBridgeFeedsTheViewWithWhatItHears) {
  first.queue_stream(adv_packet(1));
  second.queue_stream(adv_packet(7));
  for (const std::string key : {"KEY-1", "KEY-2"}) {
    stop.reset();
    worker(key, "monitor")->run(stop);
  }
  std::lock_guard lock(view._lock);
  ASSERT_EQ(view.badges.size(), 2u);
  const _Badge* a = view.badges.find("06:05:04:03:02:01");
  const _Badge* b = view.badges.find("06:05:04:03:02:07");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hw, 3);
  EXPECT_EQ(a->fw, "2.0.210");
  EXPECT_EQ(a->name, "Ann");
  EXPECT_EQ(a->rtc_min, 785);
  ASSERT_EQ(a->rssi_by_bridge.size(), 1u);
  EXPECT_EQ(a->rssi_by_bridge[0].first, "KEY-1");
  EXPECT_EQ(a->rssi_by_bridge[0].second.rssi, -56);
  ASSERT_EQ(b->rssi_by_bridge.size(), 1u);
  EXPECT_EQ(b->rssi_by_bridge[0].first, "KEY-2");
  // Each bridge gets only its own badge.
  EXPECT_EQ(view.assign("KEY-2", false)->mac, "06:05:04:03:02:07");
  EXPECT_EQ(view.assign("KEY-1", false)->mac, "06:05:04:03:02:01");
  EXPECT_FALSE(view.assign("KEY-1", false));
}

TEST_F(RealBridges, ConnectOnHandleZeroThenTheRouteOfTheBadge) {
  const std::string mac_le{1, 2, 3, 4, 5, 6};
  second.attach_on_force_connect(0);
  second.set_attach_conn_handle(0);
  second.v2_bridge()->attach_badge(std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = mac_le}),
                                   1);
  auto w = worker("KEY-2", "update-service");
  const std::optional<Route> r = w->_connect_and_route("06:05:04:03:02:01", 10.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->route_id, devices::route_for_slot(0));
  ASSERT_TRUE(second.force_connect());
  EXPECT_EQ(second.force_connect()->mac_le, mac_le);
  EXPECT_FALSE(first.force_connect());
  // Another handle is refused by the exclusive connect: no route.
  second.set_slot(1, "");
  second.set_attach_conn_handle(1);
  EXPECT_FALSE(w->_connect_and_route("06:05:04:03:02:09", 4.0));
}

// ---------------------------------------------------------------- concurrency

TEST(ViewStress, ConcurrentBridgesNeverHoldOneBadgeTogether) {
  FleetView view(fw_policy());
  std::mutex mu;
  std::map<std::string, std::string> holders;
  std::atomic<bool> twice{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "K" + std::to_string(t);
      for (int i = 0; i < 400; ++i) {
        const std::string mac = "M" + std::to_string(i % 7);
        view.observe(key, mac, 3, "2.0.250", -50 - (i + t) % 5, "", 600);
        if (auto a = view.assign(key, true)) {
          {
            std::lock_guard lock(mu);
            if (!holders.emplace(a->mac, key).second) twice = true;
          }
          (void)view.snapshot(2);
          {
            std::lock_guard lock(mu);
            holders.erase(a->mac);
          }
          view.complete(a->mac, a->kind, false, {.reason = "r", .soft = true});
          std::lock_guard vlock(view._lock);
          view.failures.erase(a->mac);  // offer it again at once
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(twice.load());
  EXPECT_EQ(view.snapshot(2).in_flight, 0);
}

TEST(OrchestratorStress, AnInterruptRacingTheStartStillStopsEveryWorker) {
  for (int round = 0; round < 10; ++round) {
    core::WaitEvent ctrl_c(core::WaitEvent::Reset::manual);
    OrchestratorOptions o;
    o.scan_secs = 0.0;
    o.on_render = [](const std::string&) {};
    o.log = [](const std::string&) {};
    o.interrupt = &ctrl_c;
    std::vector<std::shared_ptr<ScriptedBridge>> made;
    o.worker_deps = [&](const std::string&) {
      WorkerDeps d;
      made.push_back(std::make_shared<ScriptedBridge>());
      d.bridge = made.back();
      return d;
    };
    FleetOrchestrator orch({"A", "B", "C"}, fw_policy(), o);
    std::thread presser([&] { ctrl_c.set(); });
    orch.run();
    presser.join();
    for (const auto& b : made) EXPECT_EQ(b->calls_copy().back(), "disconnect_all") << round;
  }
}

// ---------------------------------------------------------------- orchestrator

class Orchestrator : public ::testing::Test {
 protected:
  Orchestrator() : tz_("UTC0") {}

  OrchestratorOptions options() {
    OrchestratorOptions o;
    o.scan_secs = 0.01;
    o.on_render = [this](const std::string& p) {
      std::lock_guard lock(mu);
      panels.push_back(p);
    };
    o.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    o.view_now = [this] { return now.load(); };
    o.view_wall = [] { return std::time_t{0}; };
    o.worker_deps = [this](const std::string& key) {
      WorkerDeps d;
      std::lock_guard lock(mu);
      d.bridge = bridges[key] = std::make_shared<ScriptedBridge>();
      d.client_for = [this] { return vrig.open_client_on(); };
      d.cached_routes = [](devices::MgmtHidClient&, double) {
        return std::make_shared<const std::vector<devices::RouteInfo>>();
      };
      d.set_badge_time = [](const badge::BadgeDevicePtr&) { return true; };
      return d;
    };
    return o;
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<ScriptedBridge>> bridges;
  std::vector<std::string> panels, lines;
  std::atomic<double> now{1000.0};
  bridge::VirtualBridgeRig vrig;
  ScopedTz tz_;
};

TEST_F(Orchestrator, PanelBytes) {
  UpdatePolicy p;
  p.targets = {{7, {"2.0.10", "/a.zip"}}, {3, {"2.0.300", "/b.zip"}}};
  OrchestratorOptions o = options();
  o.stop_after = 5;
  FleetOrchestrator orch({R"(USB\VID_1915&PID_520B\7&1A2B3C4D&0&2)", "KEY2", ""}, p, o);
  FleetView& v = orch.view;
  for (const auto& [mac, fw] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"m1", "2.0.9"}, {"m2", "2.0.10"}, {"m3", std::nullopt}, {"m4", "2.0.10+1"}, {"m5", "2.0.10"}, {"m6", "?"}})
    v.observe("k", mac, 7, fw, -50, "", std::nullopt);
  v.observe("k", "m7", 3, "2.0.300", -50, "", 600);
  v.complete("AA:BB", "fw", false, {.reason = "A"});
  v.complete("CC:DD", "fw", false, {.reason = "B"});
  v.complete("EE:FF", "time", true);
  orch._set_status("KEY2", "idle");
  const std::string want =
      "══ Badge Fleet Orchestrator — update-service ══\n"
      "target hw3->2.0.300, hw7->2.0.10 · 3 bridges · min_rssi -74 · pushes ≤3\n"
      "seen 7 · last10s 7 · updated 0/5 · failed 2 · in-flight 0 · clocks-wrong 1 · time-set 1\n"
      "  hw3: 2.0.300×1 ✓\n"
      "  hw7: 2.0.10+1×1  2.0.10×2 ✓  2.0.9×1  ?×2\n"
      "bridges:\n"
      "  1A2B3C4D&0&2 starting\n"
      "  KEY2         idle\n"
      "  bridge?      starting\n"
      "recent: TIME EEFF  ·  FAIL CCDD B  ·  FAIL AABB A";
  EXPECT_EQ(orch.render_panel(), want);
}

TEST_F(Orchestrator, PanelHeaderForClocksOnlyAndOneKey) {
  OrchestratorOptions o = options();
  o.mode = "monitor";
  o.max_pushes = 0;
  FleetOrchestrator orch({"K"}, UpdatePolicy{}, o);
  EXPECT_EQ(orch.render_panel(),
            "══ Badge Fleet Orchestrator — monitor ══\n"
            "target clocks only · 1 bridges · min_rssi -74 · pushes ≤1\n"
            "seen 0 · last10s 0 · updated 0 · failed 0 · in-flight 0 · clocks-wrong 0 · time-set 0\n"
            "bridges:\n"
            "  K            starting");
}

TEST_F(Orchestrator, VersionOrderMatchesPythonsStableSort) {
  const std::vector<std::string> versions = {"2.0.9", "?", "2.0.10", "2.0.10+1", "", "10", "2.0.10", "2.x.1"};
  std::string py = "import sys\nsys.path.insert(0, '')\n"
                   "def version_key(v):\n"
                   "    out = []\n"
                   "    for p in (v or '').replace('+', '.').split('.'):\n"
                   "        try: out.append(int(p))\n"
                   "        except ValueError: break\n"
                   "    return tuple(out)\n"
                   "vs = [";
  for (std::size_t i = 0; i < versions.size(); ++i) py += "('" + versions[i] + "', " + std::to_string(i) + "),";
  py += "]\nprint(' '.join(str(i) for v, i in sorted(vs, key=lambda x: version_key(x[0]), reverse=True)))\n";
  core::ProcessOptions po;
  po.timeout = 30s;
  const auto r = core::run_process({"python3", "-c", py}, po);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::pair<badge::VersionKey, std::size_t>> keyed;
  for (std::size_t i = 0; i < versions.size(); ++i) keyed.emplace_back(badge::version_key(versions[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string ours;
  for (const auto& [k, i] : keyed) ours += (ours.empty() ? "" : " ") + std::to_string(i);
  EXPECT_EQ(ours + "\n", r.output);
}

TEST_F(Orchestrator, EmptyKeyListDrawsOneFinalPanelAndReturns) {
  FleetOrchestrator orch({}, fw_policy(), options());
  orch.run();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_NE(panels[0].find("· 0 bridges ·"), std::string::npos);
  EXPECT_TRUE(panels[0].ends_with("bridges:"));
}

TEST_F(Orchestrator, JoinBound) {
  for (const auto& [connect, bound] : std::vector<std::pair<double, double>>{{5.0, 30.0}, {40.0, 55.0}, {15.0, 30.0}}) {
    OrchestratorOptions o = options();
    o.connect_timeout = connect;
    EXPECT_EQ(FleetOrchestrator({}, fw_policy(), o).join_timeout_sec(), bound);
  }
  OrchestratorOptions o = options();
  o.max_pushes = -1;
  EXPECT_THROW(FleetOrchestrator({"K"}, fw_policy(), o), std::invalid_argument);
}

TEST_F(Orchestrator, StopAfterEndsTheRunAfterItsPanel) {
  OrchestratorOptions o = options();
  o.stop_after = 1;
  o.stop_after_set = 1;
  o.set_time = true;
  FleetOrchestrator orch({"K1", "K2"}, fw_policy(), o);
  // Both limits are reached before the first pass: only the first is logged.
  orch.view.complete("m", "fw", true, {.to_fw = "2.0.300"});
  orch.view.complete("n", "time", true);
  orch.run();
  EXPECT_EQ(lines, (std::vector<std::string>{"reached stop-after=1"}));
  ASSERT_EQ(panels.size(), 2u);  // the pass's panel, then the final one
  for (const auto& [k, b] : bridges) EXPECT_EQ(b->calls_copy().back(), "disconnect_all") << k;
}

TEST_F(Orchestrator, InterruptStopsJoinsAndReturns) {
  core::WaitEvent ctrl_c(core::WaitEvent::Reset::manual);
  OrchestratorOptions o = options();
  o.interrupt = &ctrl_c;
  FleetOrchestrator orch({"K1", "K2"}, fw_policy(), o);
  std::thread presser([&] {
    std::shared_ptr<ScriptedBridge> b;
    {
      std::lock_guard lock(mu);
      b = bridges["K2"];
    }
    b->wait_scans(2);
    ctrl_c.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  orch.run();
  presser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(lines, (std::vector<std::string>{"\ninterrupted — stopping workers…"}));
  EXPECT_TRUE(orch._stop.is_set());
  for (const auto& [k, b] : bridges) EXPECT_EQ(b->calls_copy().back(), "disconnect_all") << k;
  ASSERT_FALSE(panels.empty());
  EXPECT_NE(panels.back().find("  K1           cleanup"), std::string::npos) << panels.back();
}

TEST_F(Orchestrator, WorkersShareTheBadgesAndThePermits) {
  OrchestratorOptions o = options();
  o.stop_after = 2;
  o.max_pushes = 1;
  std::atomic<int> running{0}, most{0};
  const auto base = o.worker_deps;
  o.worker_deps = [&, base](const std::string& key) {
    WorkerDeps d = base(key);
    d.cached_routes = [](devices::MgmtHidClient&, double) {
      return std::make_shared<const std::vector<devices::RouteInfo>>(std::vector<devices::RouteInfo>{
          route(testing::hex_bytes("AA BB CC DD EE 01")), route(testing::hex_bytes("AA BB CC DD EE 02"), true, 1, 2)});
    };
    d.push_and_apply = [&](const bridge::MgmtClientPtr&, std::int64_t, const std::string&,
                           devices::ProgressCallback) -> std::optional<std::string> {
      const int n = ++running;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      return "2.0.300";
    };
    return d;
  };
  FleetOrchestrator orch({"K1", "K2"}, fw_policy(), o);
  for (const auto& [k, b] : bridges)
    b->advs = {{MAC_A, 3, "2.0.250", -50, std::nullopt}, {MAC_B, 3, "2.0.250", -60, std::nullopt}};
  orch.run();
  EXPECT_EQ(orch.view.updated_count(), 2u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(lines.back(), "reached stop-after=2");
  // No badge was updated twice.
  std::size_t updated_lines = 0;
  for (const std::string& l : lines) updated_lines += l.find("UPDATED") != std::string::npos;
  EXPECT_EQ(updated_lines, 2u);
}

}  // namespace
}  // namespace talvenor::tools
