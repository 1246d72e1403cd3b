// Whole pushes against the fake firmware-update target: directly over the
// virtual HID bus, and through the virtual bridge's badge tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "devices/protocol/fido_hid.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/fw_update_target.h"

namespace talvenor::devices {
namespace {

using commands::FwUpdateState;
using commands::FwUpdateSubCommand;
using platform::hid::VirtualHidBus;
using testing::CtaphidAuthenticator;
using testing::FwUpdateTarget;
using namespace std::chrono_literals;

constexpr std::uint8_t FW_UPDATE = 0xCB;


// Fake time that moves by each pause; a hook runs after every pause.
class HookSleeper final : public core::Sleeper {
 public:
  explicit HookSleeper(core::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(core::Clock::Duration d) override {
    if (before) before();
    clock_.advance(d);
    if (after) after();
    return false;
  }
  using core::Sleeper::sleep_for;
  std::function<void()> before, after;

 private:
  core::FakeClock& clock_;
};

CtaphidAuthenticator::Options badge_options(std::string serial) {
  CtaphidAuthenticator::Options o;
  o.vid = 0x1915;
  o.pid = 0x520F;
  o.product_name = std::string("Talvenor Badge");
  o.serial_number = std::move(serial);
  return o;
}

std::size_t fw_commands(const CtaphidAuthenticator& a) {
  const auto r = a.requests();
  return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [](const testing::CtaphidRequest& q) {
    return q.cmd == 0x10 && !q.payload.empty() && static_cast<std::uint8_t>(q.payload[0]) == FW_UPDATE;
  }));
}

struct DirectRig {
  DirectRig() {
    other = std::make_unique<CtaphidAuthenticator>(bus, badge_options("OTHER-0001"));
    plug();
  }
  void plug() {
    badges.push_back(std::make_unique<CtaphidAuthenticator>(bus, badge_options("BADGE-0042")));
    badges.back()->set_script(testing::fw_update_script(target));
  }
  std::unique_ptr<FwPushSession> session(FwPushSessionOptions o = {}) {
    o.backend = &bus;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.on_log = [this](const std::string& level, const std::string& msg) { logs.push_back(level + ": " + msg); };
    std::shared_ptr<CtapDevice> dev = fido_hid::open_device(bus, badges.front()->path());
    return std::make_unique<FwPushSession>(std::move(dev), std::move(o));
  }
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  VirtualHidBus bus;
  core::FakeClock clock;
  HookSleeper sleeper{clock};
  std::shared_ptr<FwUpdateTarget> target = std::make_shared<FwUpdateTarget>();
  std::unique_ptr<CtaphidAuthenticator> other;  // listed before the badge being pushed to
  std::vector<std::unique_ptr<CtaphidAuthenticator>> badges;
  std::vector<std::string> logs;
};

TEST(FwPushEndToEnd, DirectPushFallsBackOnTheSameBadgeAfterAnUnplug) {
  DirectRig rig;
  const std::string init = testing::fw_image(140, 0x11), fw = testing::fw_image(512 * 1024, 0x5C);
  const auto total = static_cast<std::uint32_t>(init.size() + fw.size());
  rig.target->drop_at(total * 4 / 10);
  std::optional<core::Clock::MonoTime> unplugged_at;
  rig.sleeper.before = [&] {
    if (rig.target->dropped() && !unplugged_at) unplugged_at = rig.clock.monotonic();
  };
  rig.sleeper.after = [&] {
    if (unplugged_at && rig.badges.size() == 1 && rig.clock.monotonic() - *unplugged_at >= 3s) rig.plug();
  };
  auto session = rig.session();

  const FwPushStatus st = session->push(init, fw, {.version = "3.1.4"});
  EXPECT_EQ(st.state, FwUpdateState::READY);
  EXPECT_EQ(st.bytes_received, total);
  ASSERT_EQ(rig.badges.size(), 2u);
  EXPECT_TRUE(rig.logged("warning: 4096-byte chunks failed, reducing to 512 and restarting"));
  EXPECT_EQ(rig.target->image(), init + fw);
  const auto taken = rig.target->taken_writes();
  EXPECT_EQ(taken.back().second, (init.size() + fw.size()) % 512 ? (init.size() + fw.size()) % 512 : 512);
  EXPECT_EQ(session->device()->descriptor().path, rig.badges.back()->path());

  session->apply(0);
  EXPECT_EQ(rig.target->applies(), 1);
  // The badge listed first was opened by the search and closed again, never written to.
  EXPECT_EQ(fw_commands(*rig.other), 0u);
  EXPECT_EQ(rig.other->device()->open_connections(), 0u);
}

TEST(FwPushEndToEnd, ReconnectTakesOnlyTheSameBadge) {
  DirectRig rig;
  auto session = rig.session();
  const std::string first_path = rig.badges.front()->path();
  rig.bus.unplug(first_path);
  // The badge is gone and only another one is present: the search waits it out.
  const auto t0 = rig.clock.monotonic();
  try {
    session->_reconnect(10.0);
    FAIL();
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "Device lost \xE2\x80\x94 could not reconnect");
  }
  EXPECT_GE(rig.clock.monotonic() - t0, 10s);
  EXPECT_EQ(rig.other->device()->open_connections(), 0u);

  // Back on its second search: about 2 s, and the session uses it from then on.
  rig.sleeper.after = [&] {
    if (rig.badges.size() == 1) rig.plug();
  };
  const auto t1 = rig.clock.monotonic();
  session->_reconnect();
  EXPECT_EQ(rig.clock.monotonic() - t1, 2s);
  EXPECT_EQ(session->device()->descriptor().path, rig.badges.back()->path());
  EXPECT_EQ(session->get_status().state, FwUpdateState::IDLE);
  EXPECT_EQ(fw_commands(*rig.other), 0u);

  // A zero limit closes the device and fails without searching.
  const auto dev = session->device();
  EXPECT_THROW(session->_reconnect(0), FwPushError);
  EXPECT_EQ(rig.badges.back()->device()->open_connections(), 0u);
  EXPECT_EQ(session->device(), dev);
}

TEST(FwPushEndToEnd, AbortFromAnotherThreadDuringPush) {
  DirectRig rig;
  const std::string fw = testing::fw_image(256 * 1024, 0x33);
  std::unique_ptr<FwPushSession> session;
  std::thread aborter;
  std::atomic<bool> fired{false};
  FwPushSessionOptions o;
  o.on_progress = [&](const PushProgress& p) {
    if (p.phase == "write" && p.bytes_sent >= 64 * 1024 && !fired.exchange(true)) {
      aborter = std::thread([&] { session->abort(); });
      // Writing goes on once the abort is in: a late aborter must not find the push already done.
      for (int i = 0; i < 10000 && rig.target->count(FwUpdateSubCommand::ABORT) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  session = rig.session(std::move(o));
  // The push gets no signal: it ends by itself when FINALIZE is refused.
  try {
    session->push("", fw);
    ADD_FAILURE() << "push passed";
  } catch (const FwPushError& e) {
    EXPECT_STREQ(e.what(), "Finalize failed: BAD_STATE");
  }
  if (aborter.joinable()) aborter.join();
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(rig.target->count(FwUpdateSubCommand::ABORT), 1u);
}

TEST(FwPushEndToEnd, HungWriteThenUnplugIsRetriedOnTheReturningBadge) {
  DirectRig rig;
  const std::string fw = testing::fw_image(8 * 1024, 0x44);
  std::atomic<bool> hung{false};
  std::thread puller;
  FwPushSessionOptions o;
  o.on_progress = [&](const PushProgress& p) {
    if (p.phase != "write" || p.bytes_sent != 2048 || hung.exchange(true)) return;
    rig.target->hang_next(1);
    // The badge stops answering; once the WRITE is stuck, it is pulled out.
    const std::size_t writes = rig.target->count(FwUpdateSubCommand::WRITE);
    puller = std::thread([&rig, writes] {
      while (rig.target->count(FwUpdateSubCommand::WRITE) == writes) std::this_thread::sleep_for(1ms);
      rig.bus.unplug(rig.badges.front()->path());
    });
  };
  rig.sleeper.after = [&] {
    if (hung && rig.badges.size() == 1) rig.plug();
  };
  auto session = rig.session(std::move(o));
  const FwPushStatus st = session->push("", fw, {.chunk_size = 512});
  if (puller.joinable()) puller.join();
  EXPECT_EQ(st.state, FwUpdateState::READY);
  EXPECT_EQ(rig.target->image(), fw);
  EXPECT_EQ(std::count_if(rig.logs.begin(), rig.logs.end(),
                          [](const std::string& l) { return l.rfind("warning: Write retry 1/5 at offset 2048: ", 0) == 0; }),
            1);
}

// ---------------------------------------------------------------- tunnel

// Short real pauses for the client's polling, so a tunnel round trip is quick.
class BriefSleeper final : public core::Sleeper {
 public:
  bool sleep_for(core::Clock::Duration d) override {
    std::this_thread::sleep_for(std::min<core::Clock::Duration>(d, 1ms));
    return false;
  }
  using core::Sleeper::sleep_for;
};

TEST(FwPushEndToEnd, TunnelledPushWithPacingAndARouteDrop) {
  auto bridge = std::make_shared<VirtualBridge>();
  auto target = std::make_shared<FwUpdateTarget>(FwUpdateTarget::Options{.erase_polls = 2, .retry_every = 5, .retry_ms = 30});
  const std::string init = testing::fw_image(100, 1), fw = testing::fw_image(24 * 1024, 2);
  target->drop_at(12 * 1024);

  core::FakeClock clock;
  HookSleeper sleeper(clock);
  std::mutex mu;
  std::optional<core::Clock::MonoTime> down_since;  // guarded by mu: set on the bridge's slot worker
  auto handler = testing::fw_update_apdu_handler(target, [&] {
    bridge->set_badge_connected(1, false);
    std::lock_guard g(mu);
    down_since = clock.monotonic();
  });
  bridge->attach_badge(std::make_shared<VirtualBadge>(VirtualBadgeFields{
                           .mac = std::string("\x11\x22\x33\x44\x55\x66", 6), .latency_ms = 0, .custom_cmd_handler = handler}),
                       1);
  bool back = false;
  sleeper.after = [&] {
    std::lock_guard g(mu);
    if (down_since && !back && clock.monotonic() - *down_since >= 5s) {
      bridge->set_badge_connected(1, true);
      back = true;
    }
  };
  BriefSleeper brief;
  auto client = VirtualBridge::open_client(bridge, MgmtHidClientOptions{nullptr, &brief});
  std::vector<std::string> logs;
  std::vector<double> pauses;
  TunnelFwPushSession session(*client, route_for_slot(0),
                              {.on_progress = {},
                               .on_log = [&](const std::string& l, const std::string& m) { logs.push_back(l + ": " + m); },
                               .clock = &clock,
                               .sleeper = &sleeper});

  const FwPushStatus st = session.push(init, fw);
  EXPECT_EQ(st.state, FwUpdateState::READY);
  EXPECT_EQ(target->image(), init + fw);
  EXPECT_TRUE(back);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.rfind("warning: WRITE @", 0) == 0; }),
            1);
  session.apply(1);
  EXPECT_EQ(target->applies(), 1);
  EXPECT_EQ(target->last_apply_mode(), 1);
  client->close();
  bridge->stop();
}

}  // namespace
}  // namespace talvenor::devices
