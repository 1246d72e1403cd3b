/*
 * Checks the device record and the event values built around it: which fields a fresh record
 * leaves empty, how a changed copy is made, and what makes two values equal. The record tests
 * change one field at a time through amended, so a failure points at one field. The event tests
 * read time from a fake clock that moves when told to, which lets them build two events at the
 * same instant or one millisecond apart.
 */
#include "devices/manager/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <type_traits>

#include "core/clock_fake.h"

namespace talvenor::devices {
namespace {

TEST(DeviceRecord, DefaultsOfARecordWithOnlyItsIdentity) {
  const TalvenorDevice d{.serial = "S1", .device_type = DeviceType::BADGE};
  for (const std::string* s : {&d.fw_version, &d.hw_version, &d.bl_pk_prefix, &d.device_path, &d.ctap_device_path,
                               &d.ccid_device_path, &d.container_id, &d.reader_name}) {
    EXPECT_TRUE(s->empty());
  }
  EXPECT_EQ(d.hw_version_int, 0);
  EXPECT_EQ(d.fingerprint_templates, 0);
  EXPECT_EQ(d.bl_version, 0);
  EXPECT_FALSE(d.pin_set);
  EXPECT_FALSE(d.crash_available);
  EXPECT_FALSE(d.battery_voltage_mv || d.battery_level || d.battery_level_full || d.battery_charging ||
               d.bridge_serial || d.fw_update_state || d.badge_settings);
  EXPECT_TRUE(d.extra.is_object());
  EXPECT_TRUE(d.extra.empty());
}

TEST(DeviceRecord, AmendedCopiesEveryOtherFieldAndLeavesTheOriginal) {
  TalvenorDevice d{.serial = "S1", .device_type = DeviceType::BADGE, .fw_version = "1.2", .battery_level = 80};
  d.badge_settings = JsonMap{{"hash", "abc"}, {"nested", {{"a", 1}}}};
  d.extra["k"] = "v";
  const TalvenorDevice changed = d.amended([](TalvenorDevice& c) { c.reader_name = "Talvenor Cofferon 0"; });
  EXPECT_EQ(changed.reader_name, "Talvenor Cofferon 0");
  EXPECT_TRUE(d.reader_name.empty());
  // Undoing the one edit has to give back the original, which checks the remaining fields without
  // naming them.
  TalvenorDevice back = changed;
  back.reader_name.clear();
  EXPECT_EQ(back, d);
  // The maps are copies: changing one record's map leaves the other alone.
  back.badge_settings->at("nested")["a"] = 2;
  EXPECT_EQ(d.badge_settings->at("nested")["a"], 1);
}

TEST(DeviceRecord, EqualityComparesEveryField) {
  const TalvenorDevice a{.serial = "S1", .device_type = DeviceType::BADGE};
  EXPECT_EQ(a, a.amended([](auto&) {}));
  // An unset charging state and a known false are different values, so this edit counts as a
  // change.
  EXPECT_NE(a, a.amended([](auto& c) { c.battery_charging = false; }));
  // A key that holds null still makes the map differ from an empty one.
  EXPECT_NE(a, a.amended([](auto& c) { c.extra["x"] = nullptr; }));
  EXPECT_NE(a, a.amended([](auto& c) { c.device_type = DeviceType::BADGE_VIA_BRIDGE; }));
}

TEST(DeviceType, WrittenOutByMemberName) {
  EXPECT_EQ(to_string(DeviceType::BADGE), "BADGE");
  EXPECT_EQ(to_string(DeviceType::BRIDGE), "BRIDGE");
  EXPECT_EQ(to_string(DeviceType::BADGE_VIA_BRIDGE), "BADGE_VIA_BRIDGE");
  EXPECT_EQ(to_string(DeviceType::UNKNOWN), "UNKNOWN");
  EXPECT_EQ(static_cast<int>(DeviceType::BADGE_VIA_BRIDGE), 3);
}

TEST(DeviceEvents, TimestampComesFromTheClockAndTakesPartInEquality) {
  core::FakeClock clock;
  clock.set_time(1700000000.25);
  auto dev = std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "B1", .device_type = DeviceType::BRIDGE});
  const DeviceConnected a(dev, {"FIRST_RUN"}, clock);
  EXPECT_DOUBLE_EQ(a.timestamp, 1700000000.25);
  // A separately built but equal device counts as the same.
  const DeviceConnected same(std::make_shared<const TalvenorDevice>(*dev), {"FIRST_RUN"}, clock);
  EXPECT_EQ(a, same);
  // One millisecond still shows in a double near 1.7e9, where neighbouring values lie about 2.4e-7
  // apart.
  clock.advance(std::chrono::milliseconds(1));
  const DeviceConnected later(dev, {"FIRST_RUN"}, clock);
  EXPECT_NE(a, later);
  // The copy carries the old timestamp along; the clock has moved on since, so a fresh stamp would
  // differ.
  DeviceConnected copy = a;
  copy.change_reasons = {"NEW_CONNECTION"};
  EXPECT_EQ(copy.timestamp, a.timestamp);

  const DeviceDisconnected d1("B1", DeviceType::BRIDGE, clock);
  EXPECT_EQ(d1, DeviceDisconnected("B1", DeviceType::BRIDGE, clock));
  EXPECT_NE(d1, DeviceDisconnected("B1", DeviceType::BADGE, clock));
}

TEST(DeviceEvents, AdvertisementNeedsItsBadgeSerialArgumentButItMayBeAbsent) {
  // Checked while compiling: a string, an integer and a map do not suffice to build the event.
  static_assert(!std::is_constructible_v<BleAdvertisementReceived, std::string, std::int64_t, JsonMap>);
  core::FakeClock clock;
  const BleAdvertisementReceived ev("B1", std::nullopt, -60, JsonMap::object(), clock);
  EXPECT_FALSE(ev.badge_serial.has_value());
  EXPECT_EQ(ev.rssi, -60);
}

}  // namespace
}  // namespace talvenor::devices
