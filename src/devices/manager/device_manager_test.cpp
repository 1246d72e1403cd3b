/*
 * Checks the device table, its queries and caches, the change comparison and whole scans against a
 * scripted enumeration, then a few free functions. A scan test hands a device list to the rig,
 * which runs one scan, publishes a marker event and waits until the bus's single worker has
 * delivered it, so the returned strings are what that scan published. In them "+" means connected,
 * "-" disconnected and "~" updated, followed by the device key and any reasons. Links have to be
 * set before the rig's manager is first used, because it is built from a copy of them.
 */
#include "devices/manager/device_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/upkeep/ctap_cofferons.h"

namespace talvenor::devices {
namespace {

using core::cbor::Value;
namespace ev = device_manager_events;

DevicePtr dev(std::string serial, DeviceType type, std::string path = {}) {
  return std::make_shared<const TalvenorDevice>(
      TalvenorDevice{.serial = std::move(serial), .device_type = type, .device_path = std::move(path)});
}

// The enumeration the scan sees, scripted per scan.
class ScriptedEnumeration final : public Enumeration {
 public:
  // Returned by copy, so a scan started directly, without setting a new list, sees the previous
  // devices again.
  std::vector<DevicePtr> next;
  std::vector<std::string> named;
  int enumerations = 0;
  std::function<void()> during;  // runs inside the enumeration

  std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override {
    ++enumerations;
    // A throw from here leaves before any list is returned, which plays a failing enumeration; the
    // call has been counted by then.
    if (during) during();
    return next;
  }
  // Passes the list through, so the settings the scan compares are the ones the test wrote.
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice& bridge) override { named.push_back(bridge.serial); }
};

// Everything the bus delivers, in arrival order (one worker keeps publication order).
struct Fence {};

// Handlers run on the bus's worker while the test waits on its own thread, so both sides take the
// mutex for the list.
struct Recorder {
  std::size_t fences = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  void subscribe(EventBus& bus) {
    bus.subscribe<DeviceConnected>("T.c", "t", [this](const DeviceConnected& e) {
      // Gives for example "+S1:BADGE NEW_CONNECTION". The scan puts exactly one reason in a
      // connect event, so the first is the whole list.
      add("+" + DeviceManager::_device_key(*e.device) + " " + e.change_reasons.at(0));
    });
    bus.subscribe<DeviceDisconnected>("T.d", "t", [this](const DeviceDisconnected& e) {
      // This event carries a serial and a type instead of a record, so the key is rebuilt from the
      // two.
      add("-" + DeviceManager::_key(e.serial, e.device_type));
    });
    bus.subscribe<DeviceInfoUpdated>("T.u", "t", [this](const DeviceInfoUpdated& e) {
      std::string r;
      // Every reason is appended with a leading space, so a second, unexpected reason would make
      // the comparison fail.
      for (auto& x : e.change_reasons) r += " " + x;
      add("~" + DeviceManager::_device_key(*e.device) + r);
    });
    bus.subscribe<Fence>("T.f", "t", [this](const Fence&) {
      // Counted under the mutex, so the wait in drain() cannot miss the change between testing its
      // condition and going to sleep.
      std::lock_guard l(mu);
      ++fences;
      cv.notify_all();
    });
  }
};

// Members are destroyed from the bottom up: the manager goes first, while the bus, the clock and
// the forgotten list it refers to still exist.
struct Rig {
  core::FakeClock clock;
  Recorder rec;  // outlives the bus's workers
  EventBus bus{1};
  std::shared_ptr<ScriptedEnumeration> en = std::make_shared<ScriptedEnumeration>();
  std::vector<std::string> forgotten;
  DeviceManagerLinks links;
  std::unique_ptr<DeviceManager> mgr;

  Rig() { rec.subscribe(bus); }
  // Built on first use, which leaves a test time to fill in the links. A test that needs other
  // options assigns mgr itself beforehand, and this then returns that one.
  DeviceManager& m() {
    if (!mgr) {
      mgr = std::make_unique<DeviceManager>(
          bus, DeviceManagerOptions{.clock = &clock,
                                    .links = links,
                                    .enumeration = en,
                                    .forget = [this](const std::string& s) { forgotten.push_back(s); }});
    }
    return *mgr;
  }
  // One scan, then everything it published (the one worker runs them in order).
  std::vector<std::string> scan(std::vector<DevicePtr> now) {
    en->next = std::move(now);
    m()._scan_devices();
    return drain();
  }
  std::vector<std::string> drain() {
    // Read before the marker is published. With two markers seen so far, the wait ends at the
    // third, and by then the events published earlier have been recorded.
    const std::size_t fences = rec.fences;
    bus.publish(std::make_shared<const Fence>());
    {
      std::unique_lock l(rec.mu);
      // The limit keeps a lost marker from hanging the run; after ten seconds whatever has arrived
      // is returned.
      rec.cv.wait_for(l, std::chrono::seconds(10), [&] { return rec.fences > fences; });
    }
    std::lock_guard l(rec.mu);
    auto out = std::move(rec.seen);
    // A moved-from vector has no specified content, so it is cleared before the next scan adds to
    // it.
    rec.seen.clear();
    return out;
  }
};

TEST(DeviceManagerState, NewManagerIsEmptyWithItsDefaults) {
  EventBus bus;
  // Built from the bus alone, with default options. Lookups on the empty table answer null or an
  // empty list instead of throwing.
  DeviceManager m(bus);
  EXPECT_TRUE(m.devices().empty());
  EXPECT_TRUE(m.badges().empty());
  EXPECT_TRUE(m.bridges().empty());
  EXPECT_EQ(m.get_by_serial("S"), nullptr);
  EXPECT_EQ(m.get_by_device_path("p"), nullptr);
  EXPECT_EQ(m.get_connection("S"), nullptr);
  EXPECT_TRUE(m.get_all_by_serial("S").empty());
  EXPECT_EQ(m.poll_interval(), 2.0);
  EXPECT_EQ(m.fido_arrival_max_wait_sec(), 30.0);
}

TEST(DeviceManagerState, KeysAreSerialColonMemberName) {
  EXPECT_EQ(DeviceManager::_device_key(*dev("B100", DeviceType::BRIDGE)), "B100:BRIDGE");
  // The type is part of the key, so one serial seen over USB and through a bridge makes two
  // entries.
  EXPECT_EQ(DeviceManager::_key("B100", DeviceType::BADGE_VIA_BRIDGE), "B100:BADGE_VIA_BRIDGE");
  // Serials are used byte for byte: NUL, non-UTF-8 and long ones stay distinct keys.
  const std::string odd("a\0b\xff", 4);
  const std::string longs(5000, 'x');
  EXPECT_EQ(DeviceManager::_key(odd, DeviceType::BADGE), odd + ":BADGE");
  Rig r;
  // The serial "a" is what remains of the odd one when it is cut at its NUL byte. Code that
  // treated serials as C strings would merge the two records.
  r.scan({dev(odd, DeviceType::BADGE), dev(std::string("a"), DeviceType::BADGE), dev(longs, DeviceType::BADGE)});
  ASSERT_NE(r.m().get_by_serial(odd), nullptr);
  EXPECT_EQ(r.m().get_by_serial(odd)->serial, odd);
  EXPECT_EQ(r.m().get_all_by_serial("a").size(), 1u);
  EXPECT_EQ(r.m().get_by_serial(longs)->serial.size(), 5000u);
}

TEST(DeviceManagerState, QueriesFollowTableOrderAndKinds) {
  Rig r;
  // S1 appears twice under different types, and the unknown type belongs to neither the badges nor
  // the bridges: four devices, two badges, one bridge.
  r.scan({dev("S1", DeviceType::BADGE_VIA_BRIDGE), dev("B1", DeviceType::BRIDGE, "/dev/hidraw1"),
          dev("S1", DeviceType::BADGE, "/dev/hidraw2"), dev("U", DeviceType::UNKNOWN)});
  auto& m = r.m();
  EXPECT_EQ(m.devices().size(), 4u);
  ASSERT_EQ(m.badges().size(), 2u);
  EXPECT_EQ(m.bridges().size(), 1u);
  // The lookup by serial answers with the first match in table order, here the record enumerated
  // first.
  EXPECT_EQ(m.get_by_serial("S1")->device_type, DeviceType::BADGE_VIA_BRIDGE);
  auto all = m.get_all_by_serial("S1");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->device_type, DeviceType::BADGE);
  EXPECT_EQ(m.get_by_device_path("/dev/hidraw2")->serial, "S1");
  // Paths are compared with their case.
  EXPECT_EQ(m.get_by_device_path("/DEV/HIDRAW2"), nullptr);
  const auto before = m.devices();

  // A changed first record keeps its place; a record that leaves and comes back goes last.
  auto changed = std::make_shared<const TalvenorDevice>(
      m.devices()[0]->amended([](TalvenorDevice& d) { d.fw_version = "2"; }));
  // B1 is missing from this list and loses its place; the next scan adds it again behind U, at
  // index 3.
  r.scan({changed, dev("S1", DeviceType::BADGE, "/dev/hidraw2"), dev("U", DeviceType::UNKNOWN)});
  r.scan({changed, dev("S1", DeviceType::BADGE, "/dev/hidraw2"), dev("U", DeviceType::UNKNOWN),
          dev("B1", DeviceType::BRIDGE, "/dev/hidraw1")});
  auto now = m.devices();
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0]->fw_version, "2");
  EXPECT_EQ(now[3]->serial, "B1");
  // An update puts a new record in the table and does not edit the old one, so the list copied
  // earlier still shows four devices and the old version.
  EXPECT_EQ(before.size(), 4u);  // an earlier snapshot keeps what it had
  EXPECT_EQ(before[0]->fw_version, "");
}

TEST(DeviceManagerState, FidoGateAndWaitLimit) {
  EventBus bus;
  DeviceManager m(bus);
  // Set without a limit, the gate leaves the wait at its default of 30.
  m.set_fido_gate([] { return true; });
  EXPECT_EQ(m.fido_arrival_max_wait_sec(), 30.0);
  EXPECT_TRUE(m.fido_gate()());
  // Zero is stored as a real limit and is not taken as "not given". Removing the gate below leaves
  // that zero in place.
  m.set_fido_gate([] { return false; }, 0.0);
  EXPECT_EQ(m.fido_arrival_max_wait_sec(), 0.0);
  m.set_fido_gate(nullptr);
  EXPECT_FALSE(m.fido_gate());
  EXPECT_EQ(m.fido_arrival_max_wait_sec(), 0.0);
}

TEST(DeviceManagerState, FwStateIsQueriedOncePerPresence) {
  EventBus bus;
  int queries = 0;
  // Starts without a value, so the first query answers none. The answer set to 4 afterwards must
  // stay unseen until the cache entry is invalidated.
  std::optional<std::int64_t> answer;
  DeviceManager m(bus, {.fw_state_query = [&](CofferonDevice*) {
                          ++queries;
                          return answer;
                        }});
  EXPECT_EQ(m._fw_state_for(nullptr, "S1"), std::nullopt);
  answer = 4;
  EXPECT_EQ(m._fw_state_for(nullptr, "S1"), std::nullopt);  // a none answer is cached too
  EXPECT_EQ(queries, 1);
  m.invalidate_fw_state("S1");
  // Invalidating a serial that was never cached does nothing.
  m.invalidate_fw_state("nobody");
  EXPECT_EQ(m._fw_state_for(nullptr, "S1"), 4);
  EXPECT_EQ(queries, 2);

  // A query that throws stores nothing.
  DeviceManager failing(bus, {.fw_state_query = [&](CofferonDevice*) -> std::optional<std::int64_t> {
                                ++queries;
                                throw std::runtime_error("io");
                              }});
  EXPECT_THROW(failing._fw_state_for(nullptr, "S2"), std::runtime_error);
  EXPECT_THROW(failing._fw_state_for(nullptr, "S2"), std::runtime_error);
  // The counter is shared by both managers: two queries from the first, and two from the failing
  // one, which asks again because its first throw left nothing cached.
  EXPECT_EQ(queries, 4);
}

// ---------------------------------------------------------------- change detection

TEST(DeviceChanged, ReasonsOfEachComparedField) {
  // The base holds no settings, so a case whose "unsupported" is false or 0 must compare equal to
  // having none.
  const TalvenorDevice base{.serial = "S", .device_type = DeviceType::BADGE};
  using F = std::function<void(TalvenorDevice&)>;
  const std::vector<std::pair<F, Reasons>> cases = {
      {[](auto&) {}, {}},
      {[](auto& d) { d.fw_version = "2"; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.battery_voltage_mv = 3700; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.battery_level = 5; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.crash_available = true; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.pin_set = true; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.fingerprint_templates = 2; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.reader_name = "r"; }, {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) {
         // Three differing fields still give a single reason, because equal reasons are merged.
         d.fw_version = "2";
         d.pin_set = true;
         d.reader_name = "r";
       },
       {"DEVICE_INFO_CHANGED"}},
      {[](auto& d) { d.badge_settings = JsonMap{{"hash", "h1"}}; }, {"SETTINGS_CHANGED"}},
      {[](auto& d) { d.badge_settings = JsonMap{{"unsupported", true}}; }, {"SETTINGS_CHANGED"}},
      {[](auto& d) {
         // Both kinds of change together give two reasons in ascending order, whichever field was
         // compared first.
         d.fw_version = "2";
         d.badge_settings = JsonMap{{"hash", "h1"}};
       },
       {"DEVICE_INFO_CHANGED", "SETTINGS_CHANGED"}},
      // Outside the comparison.
      {[](auto& d) { d.battery_charging = true; }, {}},
      {[](auto& d) { d.fw_update_state = 4; }, {}},
      {[](auto& d) { d.device_path = "/dev/hidraw9"; }, {}},
      {[](auto& d) { d.badge_settings = JsonMap{{"unsupported", false}, {"read_at", 5}}; }, {}},
      {[](auto& d) { d.badge_settings = JsonMap{{"unsupported", 0}}; }, {}},
      {[](auto& d) { d.badge_settings = JsonMap::array({1, 2}); }, {}},  // not a map: empty
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Amending yields a new record and leaves the const base alone, so no case carries over into
    // the next.
    auto [changed, reasons] = DeviceManager::_device_changed(base, base.amended(cases[i].first));
    EXPECT_EQ(reasons, cases[i].second) << "case " << i;
    // The flag must agree with the list: true exactly when there is at least one reason.
    EXPECT_EQ(changed, !cases[i].second.empty()) << "case " << i;
  }
}

// ---------------------------------------------------------------- scan

TEST(DeviceManagerScan, FirstRunThenNewConnectionAndBridgeNaming) {
  Rig r;
  // An empty scan still counts as the first, so the bridge found by the next one is a new
  // connection and not part of the first run.
  EXPECT_TRUE(r.scan({}).empty());
  EXPECT_TRUE(r.m().first_scan_done());
  EXPECT_EQ(r.scan({dev("B1", DeviceType::BRIDGE, "/p1")}), (std::vector<std::string>{"+B1:BRIDGE NEW_CONNECTION"}));
  EXPECT_EQ(r.en->named, (std::vector<std::string>{"B1"}));

  Rig fresh;
  EXPECT_EQ(fresh.scan({dev("B1", DeviceType::BRIDGE, "/p1"), dev("S1", DeviceType::BADGE)}),
            (std::vector<std::string>{"+B1:BRIDGE FIRST_RUN", "+S1:BADGE FIRST_RUN"}));
  // Two devices connected but only the bridge had its computer name set.
  EXPECT_EQ(fresh.en->named, (std::vector<std::string>{"B1"}));
}

TEST(DeviceManagerScan, GatesInOrderAndSkippedScansChangeNothing) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  Rig r;
  // All four gates start closed. Each round opens the one just seen, so the next in order must be
  // the one that answers.
  bool push = true, exclusive = true, quiet = true, fido = true;
  // The checks capture the flags by reference, so a flag flipped later reaches the manager
  // although the links were copied when it was built.
  r.links.is_push_active = [&] { return push; };
  r.links.bridge_exclusive_active = [&] { return exclusive; };
  r.links.ctap_quiet_active = [&] { return quiet; };
  r.m().set_fido_gate([&] { return fido; });
  const std::vector<std::pair<bool*, std::string_view>> steps = {{&push, ev::SCAN_SKIPPED_PUSH},
                                                                 {&exclusive, ev::SCAN_SKIPPED_BRIDGE_EXCLUSIVE},
                                                                 {&quiet, ev::SCAN_SKIPPED_CP_QUIET},
                                                                 {&fido, ev::SCAN_SKIPPED_FIDO}};
  for (auto& [flag, event] : steps) {
    cap.clear();
    EXPECT_TRUE(r.scan({dev("S1", DeviceType::BADGE)}).empty());
    ASSERT_FALSE(cap.records().empty());
    EXPECT_EQ(cap.records().back().event, event);
    // A closed gate stops the scan before any device is enumerated.
    EXPECT_EQ(r.en->enumerations, 0);
    *flag = false;
  }
  // Four deferred scans do not use up the first run, so the device found once the gates are open
  // is reported with FIRST_RUN.
  EXPECT_FALSE(r.m().first_scan_done());
  EXPECT_EQ(r.scan({dev("S1", DeviceType::BADGE)}), (std::vector<std::string>{"+S1:BADGE FIRST_RUN"}));
}

TEST(DeviceManagerScan, GateErrors) {
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  Rig r;
  r.links.bridge_exclusive_active = []() -> bool { throw std::runtime_error("x"); };
  r.links.ctap_quiet_active = []() -> bool { throw std::runtime_error("y"); };
  r.m().set_fido_gate([]() -> bool { throw std::runtime_error("z"); });
  // Three throwing gates count as open, and the device is still reported.
  EXPECT_EQ(r.scan({dev("S1", DeviceType::BADGE)}).size(), 1u);  // the scan goes on
  std::vector<std::string> names;
  for (auto& rec : cap.records()) names.push_back(rec.event);
  // Of the three errors, the one from the FIDO gate is the one expected in the log, exactly once.
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(ev::FIDO_GATE_CHECK_ERROR)), 1);

  Rig p;
  p.links.is_push_active = []() -> bool { throw std::runtime_error("push"); };
  // The push gate is the exception: its error leaves the scan before anything is enumerated. The
  // scan is called directly, since there are no events to wait for.
  EXPECT_THROW(p.m()._scan_devices(), std::runtime_error);
  EXPECT_EQ(p.en->enumerations, 0);
}

TEST(DeviceManagerScan, UsbToBridgeMoveConnectsFirstAndKeepsTheSerialsCaches) {
  Rig r;
  int queries = 0;
  // The manager is built by hand because the rig's own has no firmware state query to count.
  r.mgr = std::make_unique<DeviceManager>(
      r.bus, DeviceManagerOptions{.clock = &r.clock,
                                  .enumeration = r.en,
                                  .forget = [&](const std::string& s) { r.forgotten.push_back(s); },
                                  .fw_state_query = [&](CofferonDevice*) {
                                    ++queries;
                                    return std::optional<std::int64_t>(0);
                                  }});
  r.scan({dev("S1", DeviceType::BADGE, "/dev/hidraw3")});
  // Fills the cache for S1 with the first query; the later counts are measured from here.
  r.m()._fw_state_for(nullptr, "S1");
  auto moved = std::make_shared<const TalvenorDevice>(TalvenorDevice{
      .serial = "S1", .device_type = DeviceType::BADGE_VIA_BRIDGE, .bridge_serial = std::string("B1")});
  // The new entry is added before the old one is removed, so S1 never leaves the table and neither
  // forget nor a second query happens.
  EXPECT_EQ(r.scan({moved}), (std::vector<std::string>{"+S1:BADGE_VIA_BRIDGE NEW_CONNECTION", "-S1:BADGE"}));
  EXPECT_TRUE(r.forgotten.empty());
  r.m()._fw_state_for(nullptr, "S1");
  EXPECT_EQ(queries, 1);

  // The last record of the serial leaves: cache dropped, forget once.
  EXPECT_EQ(r.scan({}), (std::vector<std::string>{"-S1:BADGE_VIA_BRIDGE"}));
  EXPECT_EQ(r.forgotten, (std::vector<std::string>{"S1"}));
  // With the cache entry gone, the same question reaches the device query again and the count goes
  // from 1 to 2.
  r.m()._fw_state_for(nullptr, "S1");
  EXPECT_EQ(queries, 2);
}

TEST(DeviceManagerScan, ForgetErrorIsSwallowed) {
  Rig r;
  r.mgr = std::make_unique<DeviceManager>(
      r.bus, DeviceManagerOptions{.clock = &r.clock, .enumeration = r.en, .forget = [](const std::string&) {
                                    throw std::runtime_error("forget");
                                  }});
  r.scan({dev("S1", DeviceType::BADGE)});
  // The scan calls forget before it publishes the disconnect, so the event arriving at all shows
  // that the error did not escape.
  EXPECT_EQ(r.scan({}), (std::vector<std::string>{"-S1:BADGE"}));
}

TEST(DeviceManagerScan, PassOrderConnectedDisconnectedUpdated) {
  Rig r;
  r.scan({dev("A", DeviceType::BADGE), dev("B", DeviceType::BADGE), dev("C", DeviceType::BADGE)});
  auto a2 = std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "A", .device_type = DeviceType::BADGE, .fw_version = "2"});
  auto c2 = std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "C", .device_type = DeviceType::BADGE, .pin_set = true});
  // The table holds A, B, C and the scan finds C, D, A. D connects, B leaves, and then the updates
  // follow the order of the enumeration, C before A, not the order of the table.
  EXPECT_EQ(r.scan({c2, dev("D", DeviceType::BADGE), a2}),
            (std::vector<std::string>{"+D:BADGE NEW_CONNECTION", "-B:BADGE", "~C:BADGE DEVICE_INFO_CHANGED",
                                      "~A:BADGE DEVICE_INFO_CHANGED"}));
  EXPECT_EQ(r.m().get_by_serial("A")->fw_version, "2");
}

TEST(DeviceManagerScan, UnchangedDeviceKeepsItsRecordButFollowsANewLocation) {
  Rig r;
  r.scan({dev("B1", DeviceType::BRIDGE, "/dev/hidraw1")});
  // Keeps the pointer itself, so the check below asks for the very same record and not merely an
  // equal one.
  auto first = r.m().get_by_serial("B1");
  // Only a field outside the comparison changed: no event, the earlier record stays.
  auto charging = std::make_shared<const TalvenorDevice>(
      first->amended([](TalvenorDevice& d) { d.battery_charging = true; d.hw_version = "x"; }));
  EXPECT_TRUE(r.scan({charging}).empty());
  EXPECT_EQ(r.m().get_by_serial("B1"), first);
  // A bridge re-plugged under a new path: the record follows it without an event,
  // other outside fields still keep the earlier values.
  auto replugged = std::make_shared<const TalvenorDevice>(
      first->amended([](TalvenorDevice& d) { d.device_path = "/dev/hidraw7"; d.hw_version = "x"; }));
  EXPECT_TRUE(r.scan({replugged}).empty());
  EXPECT_EQ(r.m().get_by_serial("B1")->device_path, "/dev/hidraw7");
  // Only the location fields were taken over, so the hardware version that came with the new path
  // is dropped.
  EXPECT_EQ(r.m().get_by_serial("B1")->hw_version, "");
  // Path lookups follow the stored record, so the old path no longer finds the bridge.
  EXPECT_EQ(r.m().get_by_device_path("/dev/hidraw1"), nullptr);
  // A badge moved to another bridge is recorded behind it.
  auto via = std::make_shared<const TalvenorDevice>(TalvenorDevice{
      .serial = "S1", .device_type = DeviceType::BADGE_VIA_BRIDGE, .bridge_serial = std::string("A")});
  // Also collects the connect event of S1, which would otherwise show up in the next scan's
  // result.
  r.scan({replugged, via});
  auto via_b = std::make_shared<const TalvenorDevice>(via->amended([](TalvenorDevice& d) { d.bridge_serial = "B"; }));
  // Only the bridge serial differs, so the record is moved to the new bridge without an event.
  EXPECT_TRUE(r.scan({replugged, via_b}).empty());
  EXPECT_EQ(r.m().get_by_serial("S1")->bridge_serial, "B");
}

TEST(DeviceManagerScan, LaterRecordOfAKeyWinsAndErrorsPass) {
  Rig r;
  auto v2 = std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "S", .device_type = DeviceType::BADGE, .fw_version = "2"});
  // Both records share the key S:BADGE, so one connect event comes out and the table holds the
  // later one.
  EXPECT_EQ(r.scan({dev("S", DeviceType::BADGE), v2}).size(), 1u);
  EXPECT_EQ(r.m().get_by_serial("S")->fw_version, "2");
  r.en->during = [] { throw std::runtime_error("enumeration"); };
  // The error passes through to the caller, and the table still holds its one device because
  // nothing was compared yet.
  EXPECT_THROW(r.m()._scan_devices(), std::runtime_error);
  EXPECT_EQ(r.m().devices().size(), 1u);
}

// ---------------------------------------------------------------- module functions

TEST(DeviceFunctions, BridgeHardwareRange) {
  // 512 and 767 are the first and last accepted values, each tested beside its rejected neighbour.
  // A boolean, a text of digits in range and a negative number are refused as well.
  const std::vector<std::pair<std::optional<Value>, bool>> cases = {
      {Value(512), true},        {Value(767), true},           {Value(511), false},
      {Value(768), false},       {Value(true), false},         {std::nullopt, false},
      {Value::text("600"), false}, {Value(-600), false},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(_is_bridge_hw_version(v), want);
}

TEST(DeviceFunctions, DeviceInformationShapeAcceptsABooleanHardwareVersion) {
  // Builds a map with key 1 present and key 4 added only when a hardware version is given.
  auto map_with = [](std::optional<Value> hw) {
    core::cbor::Map m;
    m.emplace_back(Value(1), Value::bytes(""));
    if (hw) m.emplace_back(Value(4), *hw);
    return Value(std::move(m));
  };
  EXPECT_TRUE(ctap_cofferons::_looks_like_talvenor_ctap_info(map_with(std::nullopt)));
  // A boolean passes this shape check, although the range check above refuses it; a text does not
  // pass either.
  EXPECT_TRUE(ctap_cofferons::_looks_like_talvenor_ctap_info(map_with(Value(true))));
  EXPECT_FALSE(ctap_cofferons::_looks_like_talvenor_ctap_info(map_with(Value::text("2"))));
  EXPECT_FALSE(ctap_cofferons::_looks_like_talvenor_ctap_info(Value(core::cbor::Array{})));
}

TEST(DeviceFunctions, StatusReplyAndQuietClose) {
  // The length is given because the data starts with a NUL byte. The second byte is the state: 00
  // 04 gives 4.
  EXPECT_EQ(_fw_state_from_status(std::string("\x00\x04", 2)), 4);
  // Bytes after the second are ignored, while a reply of a single byte is too short and gives
  // none.
  EXPECT_EQ(_fw_state_from_status(std::string("\x00\x09\x01", 3)), 9);
  EXPECT_EQ(_fw_state_from_status(std::string("\x00", 1)), std::nullopt);
  EXPECT_EQ(_fw_state_from_status(""), std::nullopt);
  EXPECT_EQ(_query_fw_update_state(nullptr), std::nullopt);
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // Closing a null device is allowed and leaves nothing in the log.
  _close_quiet(nullptr);
  EXPECT_EQ(cap.records().size(), 0u);
}

}  // namespace
}  // namespace talvenor::devices
