// The scan end to end: real bus workers and the badge settings cache's own forget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/upkeep/badge_settings_sync.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/extensions.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;

// Settings reads through the tunnel always answer "ok"; they are counted.
struct CountingReads final : BadgeTunnelOps {
  // Rises when a refresh really goes through the tunnel. A refresh answered from what the cache
  // still holds leaves it alone, which is how the test tells a kept entry from a forgotten one.
  int reads = 0;
  bool bridge_exclusive_active() override { return false; }
  BadgeTimePush push_badge_time(const BridgeHidDevice&, std::string_view, const TunnelTimePush&) override {
    return {"error", std::nullopt, std::nullopt, "unused"};
  }
  std::optional<BadgeTimePush> push_badge_time_over(const Carrier&, std::optional<std::int64_t>,
                                                    const std::optional<TzHint>&) override {
    return std::nullopt;
  }
  BadgeSettingsRead read_badge_settings(const BridgeHidDevice&, std::string_view, bool, double) override {
    ++reads;
    return {"ok", decode_settings_body(std::string("\x01\x08\x01", 3)), std::nullopt, 0x9000, std::nullopt};
  }
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier&, bool) override { return std::nullopt; }
};

// Replaces the device passes with a list the test sets before each scan. Attaching settings hands
// the records back untouched and naming a bridge does nothing, so the events come only from the
// manager comparing one list with the next.
class Scripted final : public Enumeration {
 public:
  std::vector<DevicePtr> next;
  std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override { return next; }
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice&) override {}
};

// Bus handlers add to it while the test thread waits in take(), so `events` is touched only under
// `mu`.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits for `n` deliveries, then hands them over sorted (workers finish in any order).
  std::vector<std::string> take(std::size_t n) {
    std::unique_lock l(mu);
    // A wait that runs out is not reported here: the list is then too short, and the caller's
    // comparison fails.
    cv.wait_for(l, 10s, [&] { return events.size() >= n; });
    // A moved-from vector has no promised content, so it is cleared before the next round collects
    // into it.
    auto out = std::move(events);
    events.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
};

DevicePtr rec(std::string serial, DeviceType type, std::optional<std::string> bridge = std::nullopt) {
  return std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = std::move(serial), .device_type = type, .bridge_serial = std::move(bridge)});
}

TEST(DeviceManagerEndToEnd, MovesAndDeparturesWithTheSettingsCache) {
  core::FakeClock clock;
  auto ops = std::make_shared<CountingReads>();
  // Answers "1" for whatever variable the cache asks about, so the result does not depend on the
  // environment of the test run.
  BadgeSettingsSync sync({.clock = &clock, .env = [](const char*) { return std::optional<std::string>("1"); }});
  sync.set_tunnel(ops);
  platform::hid::VirtualHidBus hid;
  testing::CtaphidAuthenticator bridge_hid{hid};
  auto bridge_dev = fido_hid::open_device(hid, bridge_hid.path());
  auto refresh = [&] { return sync.refresh_via_tunnel(*bridge_dev, "MAC", "S1", "1.0"); };

  Seen seen;  // outlives the bus
  EventBus bus;
  bus.subscribe<DeviceConnected>("E.c", "e", [&](const DeviceConnected& e) {
    seen.add("+" + DeviceManager::_device_key(*e.device) + " " + e.change_reasons.at(0));
  });
  bus.subscribe<DeviceDisconnected>("E.d", "e", [&](const DeviceDisconnected& e) {
    seen.add("-" + DeviceManager::_key(e.serial, e.device_type));
  });
  auto en = std::make_shared<Scripted>();
  // The manager's forget goes straight to the cache under test, so a wrong decision about a
  // departure shows up as a changed read count.
  DeviceManager m(bus, {.clock = &clock, .enumeration = en, .forget = [&](const std::string& s) { sync.forget(s); }});
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);

  en->next = {rec("S1", DeviceType::BADGE)};
  m._scan_devices();
  EXPECT_EQ(seen.take(1), (std::vector<std::string>{"+S1:BADGE FIRST_RUN"}));
  ASSERT_NE(refresh(), nullptr);
  EXPECT_EQ(ops->reads, 1);

  // USB to bridge within one scan: connect published before disconnect, no forget.
  en->next = {rec("B1", DeviceType::BRIDGE), rec("S1", DeviceType::BADGE_VIA_BRIDGE, "B1")};
  cap.clear();
  m._scan_devices();
  // The sorted list cannot prove the order of publishing, because '+' sorts before '-' whatever
  // came first. The log records compared below prove it.
  EXPECT_EQ(seen.take(3), (std::vector<std::string>{"+B1:BRIDGE NEW_CONNECTION", "+S1:BADGE_VIA_BRIDGE NEW_CONNECTION",
                                                    "-S1:BADGE"}));
  std::vector<std::string> order;
  for (auto& r : cap.records()) order.push_back(r.event);
  EXPECT_EQ(order, (std::vector<std::string>{"device_connected", "device_connected", "device_disconnected"}));
  // Moves the fake clock, not real time. Had the move to the bridge triggered a forget, the next
  // refresh would read again and the count would be 2.
  clock.advance(301s);
  refresh();
  EXPECT_EQ(ops->reads, 1) << "the answer time was kept: no re-read yet";

  // The serial's last record leaves: forget, so the next refresh reads again.
  en->next = {rec("B1", DeviceType::BRIDGE)};
  // B1 is in both lists and gives no event, so a single delivery is awaited: the departure of S1's
  // remaining record.
  m._scan_devices();
  EXPECT_EQ(seen.take(1), (std::vector<std::string>{"-S1:BADGE_VIA_BRIDGE"}));
  refresh();
  EXPECT_EQ(ops->reads, 2);
  // The handlers hold `seen` by reference, so the bus is shut down while it is still alive.
  bus.shutdown(true);
}

}  // namespace
}  // namespace talvenor::devices
