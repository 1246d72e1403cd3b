#include "bridge/bridge_recover.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
namespace hid = platform::hid;
using devices::FakeReplyMode;
using devices::HidDebugFake;
using devices::HidDebugFakeOptions;

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Virtual bus with bridges on the v1 responder, a fake clock the waits run
// on, a private lock folder and the lines the operation logs.
class RebootTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1); }
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  HidDebugFake& add_bridge(const std::string& serial) {
    HidDebugFakeOptions o;
    o.serial_number = serial;
    o.v2_bridge = false;
    bridges_.push_back(std::make_unique<HidDebugFake>(bus_, o));
    keys_[bridges_.back()->path()] = serial;
    return *bridges_.back();
  }

  RebootOptions options() {
    RebootOptions o;
    o.backend = &bus_;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.wait_reenum_sec = 10.0;
    o.log = [this](const std::string& line) { lines_.push_back(line); };
    return o;
  }

  // Sub-command bytes of the big CBOR requests one bridge received, in order.
  static std::vector<int> subcmds(const HidDebugFake& bridge) {
    std::vector<int> out;
    for (const auto& r : bridge.requests()) {
      if (r.size() > 1 && static_cast<std::uint8_t>(r[0]) == devices::INS::CBOR_REQUEST) {
        out.push_back(static_cast<std::uint8_t>(r[1]));
      }
    }
    return out;
  }
  bool logged(std::string_view prefix) const {
    for (const auto& l : lines_) {
      if (starts_with(l, prefix)) return true;
    }
    return false;
  }

  talvenor::testing::TempDir dir_{"bridge-recover"};
  core::FakeClock clock_;
  core::FakeSleeper sleeper_{clock_};
  hid::VirtualHidBus bus_;
  std::vector<std::unique_ptr<HidDebugFake>> bridges_;
  std::map<std::string, std::string> keys_;  // path -> physical bridge
  std::vector<std::string> lines_;
};

TEST_F(RebootTest, ResetLadderFollowsTheBridgesAnswer) {
  struct Case {
    const char* name;
    std::uint8_t reboot_status;  // forced status of the clean reboot's reply
    std::vector<int> sent;
    const char* first_line;
    const char* second_line;
  };
  const Case cases[] = {
      {"answered", 0, {5, 4}, "clean REBOOT returned without a reset; falling back to CRASH_REAL",
       "CRASH_REAL returned without a disconnect (unexpected)"},
      {"refused", devices::FAKE_STATUS_UNKNOWN_SUBCMD, {5, 4}, "clean REBOOT not supported by bridge fw (",
       "CRASH_REAL returned without a disconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto& bridge = add_bridge(std::string("S-") + c.name);
    if (c.reboot_status) bridge.fail_next_big_cbor(c.reboot_status);
    auto o = options();
    o.target_path = bridge.path();
    EXPECT_TRUE(crash_reboot_bridge(o));
    EXPECT_EQ(subcmds(bridge), c.sent);
    ASSERT_GE(lines_.size(), 4u);
    EXPECT_EQ(lines_[0], "rebooting bridge (clean REBOOT, fallback CRASH_REAL -> NVIC_SystemReset)");
    EXPECT_TRUE(starts_with(lines_[1], c.first_line)) << lines_[1];
    EXPECT_TRUE(starts_with(lines_[2], c.second_line)) << lines_[2];
    EXPECT_EQ(lines_[3], "bridge re-enumerated after ~2s");
    bridges_.pop_back();
  }
  EXPECT_EQ(sleeper_.sleeps().size(), 4u);
}

TEST_F(RebootTest, AnExchangeCutByUnplugEndsTheLadderWithoutTheCrashReset) {
  auto& bridge = add_bridge("S1");
  bridge.set_reply_mode(FakeReplyMode::never);
  std::atomic<bool> done{false};
  std::thread unplugger([&] {
    while (!done && bridge.requests().empty()) std::this_thread::sleep_for(1ms);
    bridge.unplug();
  });
  auto o = options();
  o.wait_reenum_sec = 6.0;
  const bool ok = reboot_bridge(o);
  done = true;
  unplugger.join();
  EXPECT_FALSE(ok);  // it never came back
  EXPECT_EQ(subcmds(bridge), std::vector<int>{5});
  EXPECT_TRUE(logged("clean REBOOT issued (device reset: ")) << lines_.at(1);
  EXPECT_EQ(lines_.back(), "bridge did NOT re-enumerate within 6s");
  EXPECT_EQ(bus_.device(bridge.path()), nullptr);
}

TEST_F(RebootTest, AHungExchangeIsCancelledBeforeTheConnectionCloses) {
  // The factory's connection and the default one, whose bound is the send time-out.
  for (bool own_factory : {true, false}) {
    SCOPED_TRACE(own_factory);
    lines_.clear();
    auto& bridge = add_bridge(own_factory ? "F" : "D");
    bridge.set_reply_mode(FakeReplyMode::never);
    auto o = options();
    o.send_timeout = 50ms;
    if (own_factory) {
      o.debug_conn = [](std::shared_ptr<devices::DebugHidDevice> d) {
        devices::DebugConnectionOptions co;
        co.big_cbor_timeout = 50ms;
        co.mutex_timeout = 1000ms;
        return std::make_unique<devices::DebugConnection>(std::move(d), co);
      };
    }
    o.target_path = bridge.path();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(reboot_bridge(o));  // still present: listed at the first poll
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(subcmds(bridge), std::vector<int>{5});
    EXPECT_TRUE(logged("clean REBOOT issued (device reset: TimeoutError)"));
    // The owned connection is gone and no exchange is left reading it.
    EXPECT_EQ(bridge.device()->open_connections(), 0u);
    bridges_.pop_back();
  }
}

// Holds a bridge's machine-wide mutex on a thread of its own, as another module's exchange
// would, from construction until release().
class OtherModuleHolds {
 public:
  explicit OtherModuleHolds(const std::string& path) {
    thread_ = std::thread([this, name = devices::debug_mutex_name(path)] {
      devices::NamedMutex mutex(name, 5000);
      std::unique_lock machine(mutex, std::defer_lock);
      bool taken = false;
      try {
        machine.lock();
        taken = true;
      } catch (const std::exception&) {
        // Reported through held() as not taken.
      }
      std::unique_lock lock(mu_);
      held_ = taken;
      answered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return answered_; });
  }
  ~OtherModuleHolds() {
    release();
    thread_.join();
  }
  OtherModuleHolds(const OtherModuleHolds&) = delete;
  OtherModuleHolds& operator=(const OtherModuleHolds&) = delete;

  bool held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards the flags; pairs with cv_
  std::condition_variable cv_;
  bool answered_ = false;
  bool held_ = false;
  bool released_ = false;
  std::thread thread_;
};

// Another module's exchange holds the bridge's machine-wide mutex: the reboot's request
// waits for it, on a handed-in connection as on one of its own, writes nothing to the
// bridge while it is held and gives up at the connection's mutex time-out. Once it is let
// go the request goes out, and a handed-in connection's silent bridge ends the wait at the
// connection's own time-out.
TEST_F(RebootTest, EverySendTakesTheBridgesMutexAndEndsAtItsTimeOut) {
  constexpr auto kMutexWait = 300ms;
  for (bool handed_in : {false, true}) {
    SCOPED_TRACE(handed_in);
    lines_.clear();
    auto& bridge = add_bridge(handed_in ? "H" : "O");
    std::shared_ptr<devices::DebugHidDevice> device;
    std::unique_ptr<devices::DebugConnection> conn;
    devices::DebugConnectionOptions co;
    co.mutex_timeout = kMutexWait;
    auto o = options();
    o.target_path = bridge.path();
    if (handed_in) {
      co.big_cbor_timeout = 200ms;
      device = bridge.open();
      conn = std::make_unique<devices::DebugConnection>(device, co);
      o.conn = conn.get();
    } else {
      co.big_cbor_timeout = o.send_timeout;
      o.debug_conn = [co](std::shared_ptr<devices::DebugHidDevice> d) {
        return std::make_unique<devices::DebugConnection>(std::move(d), co);
      };
    }
    {
      // Held for the whole reboot: an unlocked send reaches the bridge before it returns.
      OtherModuleHolds other(bridge.path());
      ASSERT_TRUE(other.held());
      const auto began = std::chrono::steady_clock::now();
      // Nothing was sent: no reboot was issued, and the bridge still listed is no return from one.
      EXPECT_FALSE(reboot_bridge(o));
      const auto waited = std::chrono::steady_clock::now() - began;
      ASSERT_TRUE(bridge.requests().empty()) << bridge.requests().size() << " request(s) written under its mutex";
      EXPECT_GE(waited, kMutexWait);
      EXPECT_LT(waited, 5s);  // the connection's time-out, not the default's 10 s
      EXPECT_TRUE(logged("clean REBOOT not issued (TimeoutError('Timeout waiting for mutex: ")) << lines_.at(1);
      EXPECT_FALSE(logged("clean REBOOT issued"));
      EXPECT_FALSE(logged("CRASH_REAL"));
      EXPECT_FALSE(logged("bridge re-enumerated"));
    }
    // Let go once the reboot has begun: the request goes out after it.
    lines_.clear();
    bridge.clear_requests();
    if (handed_in) bridge.set_reply_mode(FakeReplyMode::never);
    std::optional<OtherModuleHolds> other;
    other.emplace(bridge.path());
    ASSERT_TRUE(other->held());
    o.log = [&](const std::string& line) {
      lines_.push_back(line);
      if (starts_with(line, "rebooting bridge")) other->release();
    };
    EXPECT_TRUE(reboot_bridge(o));
    other.reset();
    if (handed_in) {
      // The silent bridge: the send was written and ended at the connection's 200 ms, not never.
      EXPECT_EQ(subcmds(bridge), std::vector<int>{5});
      EXPECT_TRUE(logged("clean REBOOT issued (device reset: TimeoutError)"));
      conn.reset();
      device->close();
    } else {
      EXPECT_EQ(subcmds(bridge), (std::vector<int>{5, 4}));
    }
    bridges_.pop_back();
  }
}

// The clean reboot answered without a reset, and by the crash reset another
// module holds the bridge's mutex: the crash reset is not issued either, and
// the bridge still listed does not count as rebooted.
TEST_F(RebootTest, ACrashResetThatCannotTakeTheBridgesMutexIsNotIssued) {
  auto& bridge = add_bridge("C");
  auto o = options();
  o.target_path = bridge.path();
  o.debug_conn = [timeout = o.send_timeout](std::shared_ptr<devices::DebugHidDevice> d) {
    devices::DebugConnectionOptions co;
    co.mutex_timeout = 300ms;
    co.big_cbor_timeout = timeout;
    return std::make_unique<devices::DebugConnection>(std::move(d), co);
  };
  std::optional<OtherModuleHolds> other;
  o.log = [&](const std::string& line) {
    lines_.push_back(line);
    if (starts_with(line, "clean REBOOT returned without a reset")) {
      other.emplace(bridge.path());
      ASSERT_TRUE(other->held());
    }
  };
  EXPECT_FALSE(reboot_bridge(o));
  other.reset();
  EXPECT_EQ(subcmds(bridge), std::vector<int>{5});
  EXPECT_TRUE(logged("CRASH_REAL not issued (TimeoutError('Timeout waiting for mutex: ")) << lines_.back();
  EXPECT_FALSE(logged("CRASH_REAL issued"));
  EXPECT_FALSE(logged("bridge re-enumerated"));
}

TEST_F(RebootTest, WithATargetOnlyThatBridgeRebootsAndOnlyItsReturnCounts) {
  auto& other = add_bridge("A");
  add_bridge("B");
  const std::string target = bridges_[1]->path();
  int polls = 0;
  auto o = options();
  o.target_path = target;
  o.bridge_key = [this](std::string_view path) -> std::optional<std::string> {
    auto it = keys_.find(std::string(path));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  };
  auto base = [this] {
    DeviceList out;
    auto listing = devices::list_devices(bus_);
    while (auto d = listing.next()) out.emplace_back(std::move(d));
    return out;
  };
  // The target drops off at the first poll, is missing at the second (the
  // other bridge alone does not count) and is back, on a new path, at the third.
  o.list_devices = [&]() {
    if (polls == 1) bridges_.pop_back();
    if (polls == 3) add_bridge("B");
    ++polls;
    return base();
  };
  EXPECT_TRUE(reboot_bridge(o));
  EXPECT_EQ(polls, 4);
  EXPECT_EQ(other.reboots(), 0);
  EXPECT_TRUE(subcmds(other).empty());
  EXPECT_EQ(lines_.back(), "bridge re-enumerated after ~6s");
  EXPECT_EQ(other.device()->open_connections(), 0u);

  // Never back: the other bridge being listed is no success.
  lines_.clear();
  polls = 0;
  o.target_path = bridges_[1]->path();
  o.list_devices = [&]() {
    if (polls++ == 1) bridges_.pop_back();
    return base();
  };
  EXPECT_FALSE(reboot_bridge(o));
  EXPECT_EQ(lines_.back(), "bridge did NOT re-enumerate within 10s");

  // A target not present: nothing is sent to anyone.
  lines_.clear();
  o.target_path = "/dev/hidraw-missing";
  o.list_devices = base;
  EXPECT_FALSE(reboot_bridge(o));
  EXPECT_EQ(lines_, std::vector<std::string>{"no bridge debug-HID present — cannot software-reboot"});
  EXPECT_TRUE(subcmds(other).empty());
}

TEST_F(RebootTest, WithoutATargetTheFirstBridgeRebootsAndTheOthersAreClosed) {
  auto& first = add_bridge("A");
  auto& second = add_bridge("B");
  auto o = options();
  o.settle_sec = 0;
  EXPECT_TRUE(reboot_bridge(o));
  EXPECT_EQ(subcmds(first), (std::vector<int>{5, 4}));
  EXPECT_TRUE(subcmds(second).empty());
  EXPECT_EQ(first.device()->open_connections(), 0u);
  EXPECT_EQ(second.device()->open_connections(), 0u);
  EXPECT_EQ(sleeper_.sleeps().size(), 1u);  // no settle pause
}

TEST_F(RebootTest, GateRefusalsAndEarlyFailures) {
  auto& bridge = add_bridge("A");
  int asked = 0;
  struct Case {
    const char* name;
    std::function<GateVerdict()> gate;
    std::function<DeviceList()> list;
    std::string line;
  };
  const Case cases[] = {
      {"first refusal", [] { return GateVerdict{false, "badge fw-push active"}; }, {},
       "crash-reboot suppressed — badge fw-push active"},
      {"second refusal", [&] { return GateVerdict{asked++ == 0, "WebAuthN/FIDO ceremony in progress"}; }, {},
       "crash-reboot aborted before send — WebAuthN/FIDO ceremony in progress"},
      {"gate raises", []() -> GateVerdict { throw std::runtime_error("boom"); }, {},
       "crash-reboot suppressed — safety gate raised"},
      {"enumeration fails", {}, []() -> DeviceList { throw std::runtime_error("bus gone"); },
       "could not enumerate bridge to reboot: runtime_error('bus gone')"},
      {"nothing listed", {}, [] { return DeviceList{}; }, "no bridge debug-HID present — cannot software-reboot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto o = options();
    o.safety_gate = c.gate;
    if (c.list) o.list_devices = c.list;
    EXPECT_FALSE(reboot_bridge(o));
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    EXPECT_TRUE(bridge.requests().empty());
    EXPECT_EQ(bridge.device()->open_connections(), 0u);
  }
}

TEST_F(RebootTest, AHandedInConnectionIsUsedAndKept) {
  auto& bridge = add_bridge("A");
  auto device = bridge.open();
  devices::DebugConnection conn(device);
  int listed = 0;
  auto o = options();
  o.conn = &conn;
  o.list_devices = [&] {
    ++listed;
    return DeviceList{};
  };
  o.wait_reenum_sec = 0;
  EXPECT_FALSE(reboot_bridge(o));
  EXPECT_EQ(listed, 0);  // no poll with no wait
  EXPECT_EQ(subcmds(bridge), (std::vector<int>{5, 4}));
  EXPECT_EQ(lines_.back(), "bridge did NOT re-enumerate within 0s");
  EXPECT_EQ(bridge.device()->open_connections(), 1u);
  EXPECT_EQ(conn.echo().size(), 64u);  // still open
  device->close();
}

TEST_F(RebootTest, FailedPollsAreSkipped) {
  auto& bridge = add_bridge("A");
  int calls = 0;
  auto o = options();
  o.list_devices = [&]() {
    if (calls++ == 1) throw std::runtime_error("transient");
    DeviceList out;
    auto listing = devices::list_devices(bus_);
    while (auto d = listing.next()) out.emplace_back(std::move(d));
    return out;
  };
  EXPECT_TRUE(reboot_bridge(o));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(lines_.back(), "bridge re-enumerated after ~4s");
  EXPECT_EQ(bridge.device()->open_connections(), 0u);
}

TEST(SafetyGate, ChecksInOrderAndFailOpen) {
  auto raises = []() -> bool { throw std::runtime_error("x"); };
  auto yes = [] { return true; };
  auto no = [] { return false; };
  struct Case {
    std::function<bool()> exclusive;
    std::function<bool()> fido;
    std::function<bool()> push;
    GateVerdict want;
  };
  const Case cases[] = {
      {{}, {}, {}, {true, ""}},
      {yes, yes, yes, {false, "bridge-exclusive op (fw push) active"}},
      {no, yes, yes, {false, "badge fw-push active"}},
      {no, yes, no, {false, "WebAuthN/FIDO ceremony in progress"}},
      {no, yes, raises, {false, "WebAuthN/FIDO ceremony in progress"}},
      {raises, no, no, {true, ""}},
      {raises, raises, raises, {true, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_durer_safety_gate(c.exclusive, c.fido, c.push)(), c.want);
  }
}

// A virtual bridge that answers routes but has no advertisement ring, so
// the subscription's error must leave after the route query, unlogged.
TEST(VerifyAdvFlowing, ErrorsOfOpeningAndSubscribingLeaveUnlogged) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  auto bridge = std::make_shared<devices::VirtualBridge>(devices::VirtualBridgeOptions{.adv_ring = false});
  bridge->attach_badge(std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
                           .mac = std::string("\x11\x22\x33\x44\x55\x66", 6), .latency_ms = 0}),
                       1);
  std::vector<std::string> lines;
  devices::MgmtHidClient* opened = nullptr;
  VerifyAdvOptions o;
  o.sleeper = &sleeper;
  o.log = [&](const std::string& l) { lines.push_back(l); };
  o.open_client = [&] {
    auto c = devices::VirtualBridge::open_client(bridge);
    opened = c.get();
    return c;
  };
  EXPECT_THROW(verify_adv_flowing(o), devices::MgmtHidError);
  EXPECT_NE(opened, nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(sleeper.sleeps().empty());  // failed before listening
  bridge->stop();

  hid::VirtualHidBus empty;
  o.open_client = {};
  o.backend = &empty;
  EXPECT_THROW(verify_adv_flowing(o), devices::MgmtHidError);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace talvenor::bridge
