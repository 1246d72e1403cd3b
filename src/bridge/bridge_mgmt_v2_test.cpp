#include "bridge/bridge_mgmt_v2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/protocol/device_channel.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using core::logging::ScopedCapture;
using devices::MgmtHidClient;

TEST(MgmtChannelLibrary, UnavailableLibraryRefusesClientsAndLeavesTheLatchClear) {
  core::FakeClock clock;
  MgmtChannel ch({.v2_lib_available = false, .open_client = [](const MgmtHidDevice&) -> MgmtClientPtr {
                    ADD_FAILURE() << "no client may be opened";
                    return nullptr;
                  },
                  .clock = &clock});
  VirtualBridgeRig rig;
  auto dev = rig.device();
  try {
    ch.get_client_for(*dev);
    FAIL();
  } catch (const MgmtHidUnavailable&) {
    FAIL() << "a missing library is not MgmtHidUnavailable";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mgmt-HID v2 library not available");
  }
  EXPECT_FALSE(ch.is_v2_lib_available());
  EXPECT_FALSE(ch.supports_v2(0x200));
  EXPECT_EQ(ch.pause_all_pullers(), 0);
  EXPECT_FALSE(ch.bridge_exclusive_active());
  ch.resume_all_pullers();
  EXPECT_EQ(ch.adv_puller_stalled_for(*dev), std::nullopt);
}

TEST(MgmtChannelLibrary, SupportsV2ReadsTheFeatureBit) {
  MgmtChannel ch({.open_client = [](const MgmtHidDevice&) -> MgmtClientPtr { return nullptr; }});
  const std::pair<std::int64_t, bool> cases[] = {{0x200, true}, {0x3FF, true}, {0x1FF, false}, {0, false}};
  for (const auto& [word, want] : cases) EXPECT_EQ(ch.supports_v2(word), want) << word;
}

TEST(MgmtChannelCache, OneClientPerPathAndClosingByDeviceOrPathActAlike) {
  core::FakeClock clock;
  VirtualBridgeRig a;
  VirtualBridgeRig b(a.shared_bus());
  MgmtChannel ch({.backend = &a.bus(), .clock = &clock});
  auto da = a.device();
  auto da2 = a.device();  // a second device object on the same path
  auto db = b.device();
  MgmtClientPtr ca = ch.get_client_for(*da);
  EXPECT_EQ(ch.get_client_for(*da2), ca);
  MgmtClientPtr cb = ch.get_client_for(*db);
  EXPECT_NE(ca, cb);
  {
    auto s = ca->session();
    EXPECT_EQ(s->echo("hi"), "hi");
  }
  ch.close_client_for(*da);
  EXPECT_TRUE(ca->is_stopped());
  ch.close_client_for(std::string_view(db->descriptor().path));
  EXPECT_TRUE(cb->is_stopped());
  // A path without a client: bookkeeping only, nothing closed.
  ch.close_client_for(std::string_view("/no/such/path"));
  EXPECT_NE(ch.get_client_for(*da), ca);
}

// Polls `done` every millisecond for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(MgmtChannelCache, ABridgeThatLeavesTakesItsClientAndItsThreadsAlongWithNoCallerHelping) {
  core::FakeClock clock;
  auto bus = std::make_shared<platform::hid::VirtualHidBus>();
  MgmtChannel ch({.backend = bus.get(), .clock = &clock});
  const std::size_t channels_before = devices::DeviceChannel::live_channels();
  VirtualBridgeRig resident(bus);
  MgmtClientPtr kept = ch.get_client_for(*resident.device());
  // Plugs and pulls, as a hub with a bridge going in and out; nothing but the pull
  // tells the channel.
  for (int plug = 0; plug < 17; ++plug) {
    std::weak_ptr<MgmtHidClient> left;
    std::string path;
    {
      VirtualBridgeRig rig(bus);
      path = rig.path();
      MgmtClientPtr cli = ch.get_client_for(*rig.device());
      {
        auto s = cli->session();
        EXPECT_EQ(s->echo("hi"), "hi");
      }
      left = cli;
    }  // the rig pulls its node
    ASSERT_TRUE(eventually([&] { return left.expired(); })) << "plug " << plug << ": the client stays cached";
    EXPECT_EQ(devices::DeviceChannel::find(*bus, path), nullptr) << "plug " << plug;
  }
  EXPECT_EQ(devices::DeviceChannel::live_channels(), channels_before + 1);  // the resident's
  EXPECT_EQ(ch.get_client_for(*resident.device()), kept);
  EXPECT_EQ(kept->session()->echo("still"), "still");
}

// Bridges leaving on two threads at once, and a channel that goes while its bridge
// leaves: every departed client goes, and no drop runs past the channel.
TEST(MgmtChannelCache, BridgesLeavingFromTwoThreadsAndAChannelGoingAsItsBridgeLeaves) {
  core::FakeClock clock;
  auto bus = std::make_shared<platform::hid::VirtualHidBus>();
  {
    MgmtChannel ch({.backend = bus.get(), .clock = &clock});
    std::atomic<int> stayed{0};
    auto churn = [&] {
      for (int i = 0; i < 10; ++i) {
        std::weak_ptr<MgmtHidClient> left;
        {
          VirtualBridgeRig rig(bus);
          left = ch.get_client_for(*rig.device());
        }
        if (!eventually([&] { return left.expired(); })) ++stayed;
      }
    };
    {
      std::jthread one(churn);
      std::jthread two(churn);
    }
    EXPECT_EQ(stayed.load(), 0);
  }
  for (int i = 0; i < 10; ++i) {
    VirtualBridgeRig rig(bus);
    std::weak_ptr<MgmtHidClient> left;
    {
      auto ch = std::make_unique<MgmtChannel>(MgmtChannelOptions{.backend = bus.get(), .clock = &clock});
      left = ch->get_client_for(*rig.device());
      std::jthread pull([&] { rig.node()->unplug(); });
      ch.reset();
    }
    EXPECT_TRUE(left.expired()) << i;
  }
}

// A bridge that re-enumerates on its old node: each return after its client went with
// the node is a rebuild, throttled and counted toward the storm as a failed client's.
TEST(MgmtChannelCache, ABridgeComingBackOnItsNodeIsARebuildAndFiveInAMinuteStorm) {
  core::FakeClock clock;
  auto bus = std::make_shared<platform::hid::VirtualHidBus>();
  MgmtChannel ch({.backend = bus.get(), .clock = &clock});
  int number = -1;
  std::string path;
  for (int plug = 0; plug < 6; ++plug) {
    SCOPED_TRACE(plug);
    VirtualBridgeRig rig(bus, {}, number);
    path = rig.path();
    number = std::stoi(path.substr(path.find_first_of("0123456789")));
    auto dev = rig.device();
    if (plug == 2) {
      // Back within 3 s of the last rebuild: refused, and still a rebuild when retried.
      clock.advance(1s);
      EXPECT_THROW(ch.get_client_for(*dev), MgmtHidUnavailable);
      clock.advance(3s);
    } else if (plug > 0) {
      clock.advance(4s);
    }
    std::weak_ptr<MgmtHidClient> left = ch.get_client_for(*dev);
    EXPECT_EQ(ch.in_reenum_storm(path), plug == 5);
    dev.reset();
    rig.node()->unplug();
    ASSERT_TRUE(eventually([&] { return left.expired(); }));
  }
  // The cooldown ends 30 s after the storm.
  clock.advance(31s);
  EXPECT_FALSE(ch.in_reenum_storm(path));
}

// Drives failed-client rebuilds of one path on a fake clock.
struct RebuildRig {
  RebuildRig() : ch({.open_client = [this](const MgmtHidDevice& d) { return open(d); }, .clock = &clock}) {}
  MgmtClientPtr open(const MgmtHidDevice& d) {
    ++opens;
    if (fail_open) throw platform::OsError(ENOENT, "cannot open");
    return rig.open_client_on(d.descriptor().path);
  }
  core::FakeClock clock;
  VirtualBridgeRig rig;
  std::atomic<int> opens{0};
  bool fail_open = false;
  MgmtChannel ch;
};

TEST(MgmtChannelCache, FailedClientIsThrottledThenRebuiltAndTheFifthRebuildStartsACooldown) {
  RebuildRig r;
  ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  auto dev = r.rig.device();
  MgmtClientPtr c = r.ch.get_client_for(*dev);
  EXPECT_EQ(r.opens, 1);
  // Rebuilds at 0, 4, 8, 12 and 16 s after the first failure.
  for (int i = 0; i < 5; ++i) {
    r.rig.fail(*c);
    if (i > 0) {
      r.clock.advance(1s);
      EXPECT_THROW(
          {
            try {
              r.ch.get_client_for(*dev);
            } catch (const MgmtHidUnavailable& e) {
              EXPECT_STREQ(e.what(), "bridge mgmt-HID rebuild throttled — backing off");
              throw;
            }
          },
          MgmtHidUnavailable);
      r.clock.advance(3s);
    }
    MgmtClientPtr next = r.ch.get_client_for(*dev);
    EXPECT_NE(next, c);
    EXPECT_TRUE(c->is_stopped());  // the failed client was closed
    c = next;
  }
  EXPECT_EQ(r.opens, 6);
  EXPECT_TRUE(r.ch.in_reenum_storm(*dev));
  EXPECT_TRUE(r.ch.any_reenum_storm());
  const auto errors = cap.handler().messages_at(core::logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("(>=5 rebuilds in 60s) — backing off 30s"), std::string::npos) << errors[0];
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING).size(), 5u);

  // A healthy client is still served in the cooldown; a failed one is refused until 46 s.
  EXPECT_EQ(r.ch.get_client_for(*dev), c);
  r.rig.fail(*c);
  r.clock.advance(29s);
  EXPECT_THROW(r.ch.get_client_for(*dev), MgmtHidUnavailable);
  r.clock.advance(1s + 1ms);
  EXPECT_FALSE(r.ch.in_reenum_storm(*dev));
  EXPECT_NE(r.ch.get_client_for(*dev), c);
}

TEST(MgmtChannelCache, RebuildsFurtherApartThanTheWindowNeverStorm) {
  RebuildRig r;
  auto dev = r.rig.device();
  MgmtClientPtr c = r.ch.get_client_for(*dev);
  for (int i = 0; i < 8; ++i) {
    r.rig.fail(*c);
    r.clock.advance(61s);
    c = r.ch.get_client_for(*dev);
  }
  EXPECT_FALSE(r.ch.in_reenum_storm(*dev));
}

TEST(MgmtChannelCache, FailedOpeningAfterAStormLeavesNoClientAndTheCooldownRefuses) {
  RebuildRig r;
  auto dev = r.rig.device();
  MgmtClientPtr c = r.ch.get_client_for(*dev);
  for (int i = 0; i < 4; ++i) {
    r.rig.fail(*c);
    r.clock.advance(4s);
    c = r.ch.get_client_for(*dev);
  }
  r.rig.fail(*c);
  r.clock.advance(4s);
  r.fail_open = true;
  EXPECT_THROW(r.ch.get_client_for(*dev), platform::OsError);  // the storm's own rebuild
  r.fail_open = false;
  try {
    r.ch.get_client_for(*dev);
    FAIL();
  } catch (const MgmtHidUnavailable& e) {
    EXPECT_STREQ(e.what(), "bridge mgmt-HID in re-enum storm cooldown — backing off");
  }
  // Forgetting the path ends the cooldown: the next request opens at once.
  r.ch.close_client_for(*dev);
  EXPECT_NO_THROW(r.ch.get_client_for(*dev));
}

TEST(MgmtChannelCache, FailedOpeningOutsideAStormIsNotThrottledNext) {
  RebuildRig r;
  auto dev = r.rig.device();
  MgmtClientPtr c = r.ch.get_client_for(*dev);
  r.rig.fail(*c);
  r.clock.advance(4s);
  r.fail_open = true;
  EXPECT_THROW(r.ch.get_client_for(*dev), platform::OsError);
  r.fail_open = false;
  EXPECT_NO_THROW(r.ch.get_client_for(*dev));  // no client cached: a first opening
}

TEST(MgmtChannelCache, RacingOpenersAllGetTheStoredClientAndTheLoserIsClosed) {
  core::FakeClock clock;
  VirtualBridgeRig rig;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<MgmtClientPtr> made;
  MgmtChannel ch({.open_client =
                      [&](const MgmtHidDevice& d) {
                        MgmtClientPtr cli = rig.open_client_on(d.descriptor().path);
                        std::unique_lock lk(mu);
                        made.push_back(cli);
                        ++arrived;
                        cv.notify_all();
                        cv.wait(lk, [&] { return arrived >= 2; });  // both open before either stores
                        return cli;
                      },
                  .clock = &clock});
  auto dev = rig.device();
  MgmtClientPtr got1, got2;
  std::thread t1([&] { got1 = ch.get_client_for(*dev); });
  std::thread t2([&] { got2 = ch.get_client_for(*dev); });
  t1.join();
  t2.join();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(got1, got2);
  const MgmtClientPtr& loser = made[0] == got1 ? made[1] : made[0];
  EXPECT_TRUE(loser->is_stopped());
  EXPECT_FALSE(got1->is_stopped());
}

TEST(MgmtChannelCache, LongPathsAreLoggedByTheirLast32Bytes) {
  core::FakeClock clock;
  VirtualBridgeRig rig;
  ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  MgmtChannel ch({.open_client = [&](const MgmtHidDevice&) { return rig.open_client_on(rig.path()); },
                  .clock = &clock});
  const std::string path = std::string(40, 'x') + "\\it's\x01";
  auto dev = rig.device_with_path(path);
  ch.get_client_for(*dev);
  const auto infos = cap.handler().messages_at(core::logging::INFO);
  ASSERT_EQ(infos.size(), 1u);
  // 32 bytes: 26 x, then \ i t ' s 0x01; a single quote makes Python use double quotes.
  EXPECT_EQ(infos[0], "bridge_mgmt_v2: opened MgmtHidClient for path=b\"" + std::string(26, 'x') +
                          "\\\\it's\\x01\"");
}

// ---------------------------------------------------------------- bounded close

TEST(MgmtChannelClose, HangingClosesAreAbandonedAfterTheBoundAndTheNinthIsSkipped) {
  core::FakeClock clock;
  ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  HangingCloseGate gate;
  MgmtChannel ch({.open_client = [&](const MgmtHidDevice&) { return gate.client(); }, .clock = &clock});
  // Keeps the fake time moving while a close waits for its bound.
  std::jthread ticker([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (clock.waiter_count() > 0) clock.advance(500ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  VirtualBridgeRig rig;
  for (int i = 0; i < 8; ++i) {
    auto dev = rig.device_with_path("/hang/" + std::to_string(i));
    ch.get_client_for(*dev);
    ch.close_client_for(*dev);
  }
  EXPECT_EQ(ch.inflight_closes(), 8u);
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(warnings[0],
            "bridge_mgmt_v2: client.close() exceeded 2.0s; abandoning (handle leaked, close thread "
            "daemonised)");
  auto ninth = rig.device_with_path("/hang/8");
  MgmtClientPtr c9 = ch.get_client_for(*ninth);
  const std::size_t waiters_before = clock.waiter_count();
  ch.close_client_for(*ninth);
  EXPECT_EQ(clock.waiter_count(), waiters_before);
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING).back(),
            "bridge_mgmt_v2: 8 client close()s already stuck; skipping this close (handle leaked) to "
            "avoid a close-thread pile-up");
  EXPECT_FALSE(c9->is_stopped());
  ticker.request_stop();
  ticker.join();
  gate.release();
  // The stuck closes finish; shutdown joins their threads and closes the ninth.
  ch.shutdown();
  EXPECT_EQ(ch.inflight_closes(), 0u);
}

TEST(MgmtChannelClose, CloseAllEmptiesTheCacheAndClosesEveryClient) {
  core::FakeClock clock;
  VirtualBridgeRig a;
  VirtualBridgeRig b(a.shared_bus());
  MgmtChannel ch({.backend = &a.bus(), .clock = &clock});
  auto ca = ch.get_client_for(*a.device());
  auto cb = ch.get_client_for(*b.device());
  ch.pause_all_pullers();
  ch.close_all();
  EXPECT_TRUE(ca->is_stopped());
  EXPECT_TRUE(cb->is_stopped());
  EXPECT_TRUE(ch.bridge_exclusive_active());  // the latch is left as it is
  EXPECT_NE(ch.get_client_for(*a.device()), ca);
}

// ---------------------------------------------------------------- latch

TEST(MgmtChannelLatch, PauseWithoutClientsSetsTheLatchAndCountsZero) {
  core::FakeClock clock;
  ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  MgmtChannel ch({.open_client = [](const MgmtHidDevice&) -> MgmtClientPtr { return nullptr; }, .clock = &clock});
  EXPECT_FALSE(ch.bridge_exclusive_active());
  EXPECT_EQ(ch.pause_all_pullers(), 0);
  EXPECT_TRUE(ch.bridge_exclusive_active());
  EXPECT_EQ(cap.handler().messages_at(core::logging::INFO),
            (std::vector<std::string>{
                "bridge_mgmt_v2: paused 0 adv puller(s) for bridge-exclusive op (latch set)"}));
}

TEST(MgmtChannelLatch, ExpiresJustAfter1200SecondsOnceAndResumesThePullers) {
  core::FakeClock clock;
  ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  VirtualBridgeRig a;
  VirtualBridgeRig b(a.shared_bus());
  MgmtChannel ch({.backend = &a.bus(), .clock = &clock});
  auto ca = ch.get_client_for(*a.device());
  auto cb = ch.get_client_for(*b.device());
  std::vector<bool> hook_calls;
  const auto handle = ch.add_puller_hook([&](bool paused) { hook_calls.push_back(paused); });
  EXPECT_EQ(ch.pause_all_pullers(), 2);
  EXPECT_TRUE(ca->puller_paused());
  EXPECT_TRUE(cb->puller_paused());
  clock.advance(1000s);
  EXPECT_EQ(ch.pause_all_pullers(), 2);  // restarts the age
  clock.advance(1200s);
  EXPECT_TRUE(ch.bridge_exclusive_active());  // exactly 1200 s after the second pause
  clock.advance(1ms);
  EXPECT_FALSE(ch.bridge_exclusive_active());
  EXPECT_FALSE(ch.bridge_exclusive_active());
  EXPECT_FALSE(ca->puller_paused());
  EXPECT_FALSE(cb->puller_paused());
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "bridge_mgmt_v2: pullers-paused latch auto-expired after 1200s (missed "
            "resume_all_pullers?) — resuming pullers");
  EXPECT_EQ(cap.handler().messages_at(core::logging::INFO).back(),
            "bridge_mgmt_v2: resumed 2 adv puller(s) after bridge-exclusive op (latch cleared)");
  EXPECT_EQ(hook_calls, (std::vector<bool>{true, true, false}));
  ch.remove_puller_hook(handle);
  ch.pause_all_pullers();
  EXPECT_EQ(hook_calls.size(), 3u);
}

TEST(MgmtChannelLatch, ClientOpenedWhileTheLatchIsSetStartsPaused) {
  core::FakeClock clock;
  ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
  VirtualBridgeRig rig;
  MgmtChannel ch({.backend = &rig.bus(), .clock = &clock});
  ch.pause_all_pullers();
  auto c = ch.get_client_for(*rig.device());
  EXPECT_TRUE(c->puller_paused());
  EXPECT_NE(cap.handler().messages_at(core::logging::INFO).back().find(
                "(PAUSED — bridge-exclusive op)"),
            std::string::npos);
  ch.resume_all_pullers();
  EXPECT_FALSE(c->puller_paused());
  EXPECT_FALSE(ch.bridge_exclusive_active());
}

TEST(MgmtChannelLatch, QuiescedGuardResumesOnlyWhileTheLatchIsClear) {
  core::FakeClock clock;
  VirtualBridgeRig rig;
  MgmtChannel ch({.backend = &rig.bus(), .clock = &clock});
  auto c = ch.get_client_for(*rig.device());
  {
    MgmtChannel::PullerQuiesced guard(ch, *c);
    EXPECT_TRUE(c->puller_paused());
  }
  EXPECT_FALSE(c->puller_paused());
  {
    MgmtChannel::PullerQuiesced guard(ch, *c);
    ch.pause_all_pullers();  // a firmware push takes the bridges meanwhile
  }
  EXPECT_TRUE(c->puller_paused());  // the held puller stays held
  EXPECT_TRUE(ch.bridge_exclusive_active());
}

TEST(MgmtChannelLatch, StalledForAnswersOnlyForACachedClientAndBuildsNone) {
  core::FakeClock clock;
  platform::hid::VirtualHidBus bus;
  testing::MgmtRingDevice ring(bus);
  ring.add(3);
  int opens = 0;
  MgmtChannel ch({.open_client =
                      [&](const MgmtHidDevice& d) {
                        ++opens;
                        return std::make_shared<MgmtHidClient>(bus.open(d.descriptor().path, 240),
                                                               bus.open(d.descriptor().path, 240), 64);
                      },
                  .clock = &clock});
  auto dev = listed_device(bus, ring.path());
  EXPECT_EQ(ch.adv_puller_stalled_for(*dev), std::nullopt);
  EXPECT_EQ(opens, 0);
  auto c = ch.get_client_for(*dev);
  EXPECT_EQ(ch.adv_puller_stalled_for(*dev), std::nullopt);  // no puller started yet
  auto sub = c->subscribe_adv();
  EXPECT_TRUE(eventually([&] { return ch.adv_puller_stalled_for(*dev).has_value(); }));
  ch.pause_all_pullers();
  EXPECT_EQ(ch.adv_puller_stalled_for(*dev), std::nullopt);
  sub->close();
}

}  // namespace
}  // namespace talvenor::bridge
