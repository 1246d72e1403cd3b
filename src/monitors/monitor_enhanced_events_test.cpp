#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "monitors/monitor_enhanced.h"
#include "platform/pnp_devices_fake.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace logging = core::logging;
using platform::pnp::FakePnpDevices;

const std::string kPath = "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

struct Call {
  Json state;
  Json change;
};

// A monitor over a fake Enum tree and clock, recording its handler calls.
struct Fixture {
  core::FakeClock clock;
  FakePnpDevices pnp;
  logging::ScopedCapture cap{LOGGER_NAME};
  std::vector<Call> calls;
  EnhancedDeviceMonitor monitor{[this](const Json& s, const Json& c) { calls.push_back({s, c}); }, 10.0, true,
                                false, clock, &pnp};
  Fixture() {
    clock.set_time(1781000000.0);
    pnp.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
    cap.clear();
  }
  Json event(const std::string& path) {
    Json info = get_usb_instance_path_from_event(path, pnp);
    info["event_timestamp"] = 1.0;
    return info;
  }
  std::vector<std::string> lines_containing(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& m : cap.messages()) {
      if (m.find(text) != std::string::npos) out.push_back(m);
    }
    return out;
  }
};

TEST(EnhancedUsbEvents, ArrivalIsCorrelatedAndReportedInTheSameCall) {
  Fixture f;
  f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_IN");
  ASSERT_EQ(f.calls.size(), 1u);
  const Json& rec = f.calls[0].change["device_info"];
  EXPECT_EQ(rec.dump(), Json({{"device_id", "0123456789AB"},
                              {"interface_type", "USB"},
                              {"connection_type", "USB_DIRECT"},
                              {"usb_instance_path", "USB\\VID_1915&PID_520B\\0123456789AB"},
                              {"device_path", kPath},
                              {"vid_pid", {"1915", "520B"}},
                              {"serial", "0123456789AB"},
                              {"event_timestamp", 1781000000.0},
                              {"correlation_method", "USB_REGISTRY_ONLY"}})
                            .dump());
  EXPECT_EQ(f.calls[0].change["change"], "PLUGGED_IN");
  EXPECT_EQ(f.calls[0].state["connected_devices"], Json::array({rec}));
  EXPECT_TRUE(f.monitor.pending_usb_events.empty());
  EXPECT_EQ(f.monitor.last_device_arrival_time, 1781000000.0);
  // Every line of the call but the size line carries the minted id.
  const std::vector<std::string> tails = {
      "[USB001] USB: Processing PLUGGED_IN for device 0123456789AB",
      "[USB001] DEV: Device arrival detected, will skip polling for 10.0s",
      "[USB001] CORR: Stored USB event for correlation: 0123456789AB",
      "[USB001] REG: Connection type: USB_DIRECT",
      "[USB001] REG: USB instance path: USB\\VID_1915&PID_520B\\0123456789AB",
      "[USB001] CORR: Attempting correlation for device 0123456789AB",
      "[USB001] CORR: Successfully correlated device 0123456789AB using USB/Registry info",
      "[USB001] DEV: Added device: 0123456789AB (type: USB_DIRECT)",
      "STATE: Connected: 1, Pending: 0",
      "[USB001] DEBUG: Notifying event handler for PLUGGED_IN of device 0123456789AB",
  };
  const auto msgs = f.cap.messages();
  ASSERT_EQ(msgs.size(), tails.size());
  for (std::size_t i = 0; i < tails.size(); ++i) EXPECT_TRUE(msgs[i].ends_with("] " + tails[i])) << msgs[i];

  // A repeated arrival replaces the record with a new id and stamp.
  f.clock.advance(std::chrono::seconds(2));
  f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_IN");
  ASSERT_EQ(f.monitor.connected_devices.size(), 1u);
  EXPECT_EQ((*f.monitor.connected_devices.find("0123456789AB"))["event_timestamp"], 1781000002.0);
  EXPECT_EQ(f.lines_containing("[USB002] USB: Processing").size(), 1u);
}

TEST(EnhancedUsbEvents, DeviceIdFallsBackToInstanceIdThenNone) {
  Fixture f;
  // No serial: keyed by the instance field.
  f.monitor.handle_usb_event(f.event("USB\\VID_1915&PID_520B\\0123456789AB"), "PLUGGED_IN");
  EXPECT_TRUE(f.monitor.connected_devices.contains(std::string("0123456789AB")));
  // Neither serial nor instance id: the absent key, written "None".
  f.monitor.handle_usb_event(Json{{"device_path", "COM3"}}, "PLUGGED_IN");
  ASSERT_TRUE(f.monitor.connected_devices.contains(std::nullopt));
  EXPECT_EQ((*f.monitor.connected_devices.find(std::nullopt))["connection_type"], "UNKNOWN");
  EXPECT_EQ(f.lines_containing("Added device: None (type: UNKNOWN)").size(), 1u);
  EXPECT_TRUE(f.calls.back().change["device_id"].is_null());
}

TEST(EnhancedUsbEvents, RemovalsAndOtherEventTypes) {
  Fixture f;
  f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_IN");
  const double arrival = f.monitor.last_device_arrival_time;
  f.clock.advance(std::chrono::seconds(1));
  f.cap.clear();
  f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_OUT");
  EXPECT_TRUE(f.monitor.connected_devices.empty());
  EXPECT_EQ(f.monitor.last_device_arrival_time, arrival);
  EXPECT_TRUE(f.calls.back().change["device_info"].is_null());
  EXPECT_EQ(f.lines_containing("DEV: Removed connected device: 0123456789AB").size(), 1u);

  // Unknown id: reported with success false, still notified.
  f.cap.clear();
  f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_OUT");
  const auto l8 = f.lines_containing("Device 0123456789AB not found during removal");
  ASSERT_EQ(l8.size(), 1u);
  EXPECT_EQ(f.cap.records()[1].level, logging::INFO);
  EXPECT_EQ(f.calls.size(), 3u);
  EXPECT_EQ(f.calls.back().change["change"], "PLUGGED_OUT");

  // Another event type changes no table; the handler sees the current record.
  f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_IN");
  f.cap.clear();
  f.monitor.handle_usb_event(f.event(kPath), "OTHER");
  EXPECT_EQ(f.cap.messages().size(), 3u);
  EXPECT_EQ(f.calls.back().change["device_info"]["correlation_method"], "USB_REGISTRY_ONLY");

  // Without a handler the notification step is one debug line.
  f.monitor.event_handler = nullptr;
  f.cap.clear();
  f.monitor.handle_usb_event(f.event(kPath), "OTHER");
  EXPECT_EQ(f.lines_containing("DEBUG: No event handler registered").size(), 1u);
}

TEST(EnhancedUsbEvents, PendingEntriesExpireStrictlyAfterTheTimeout) {
  Fixture f;
  // An arrival whose handling stopped between storing and correlating.
  Json pending = Json::object();
  pending["usb_info"] = f.event(kPath);
  pending["instance_info"] = get_usb_instance_path_from_event(kPath, f.pnp);
  pending["timestamp"] = f.clock.time();
  pending["event_id"] = "USB001";
  f.monitor.pending_usb_events.put(std::string("0123456789AB"), pending, f.clock.monotonic());
  f.cap.clear();

  f.clock.advance(std::chrono::milliseconds(5000));
  f.monitor.cleanup_expired_pending_events();
  EXPECT_EQ(f.monitor.pending_usb_events.size(), 1u);
  EXPECT_TRUE(f.cap.messages().empty());

  // The wall clock jumping back does not matter; only monotonic age counts.
  f.clock.set_time(1.0);
  f.clock.advance(std::chrono::milliseconds(1));
  f.monitor.cleanup_expired_pending_events();
  EXPECT_TRUE(f.monitor.pending_usb_events.empty());
  const Json* rec = f.monitor.connected_devices.find(std::string("0123456789AB"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ((*rec)["interface_type"], "USB_BASIC");
  EXPECT_EQ((*rec)["correlation_method"], "TIMEOUT_FALLBACK");
  EXPECT_EQ((*rec)["event_timestamp"], 1781000000.0);
  EXPECT_TRUE(f.calls.empty());
  const auto msgs = f.cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].ends_with("] CORR: Expired pending event for device 0123456789AB after 5.0s"));
  EXPECT_TRUE(msgs[1].ends_with("] DEV: Added expired device with basic info: 0123456789AB"));

  EXPECT_FALSE(f.monitor.attempt_device_correlation(std::string("0123456789AB"), "X"));
  f.monitor.cleanup_expired_pending_events();
  EXPECT_EQ(f.cap.messages().size(), 2u);
}

TEST(EnhancedUsbEvents, HandlerFailureLeavesTableChanges) {
  Fixture f;
  f.monitor.event_handler = [](const Json&, const Json&) { throw std::runtime_error("handler"); };
  EXPECT_THROW(f.monitor.handle_usb_event(f.event(kPath), "PLUGGED_IN"), std::runtime_error);
  EXPECT_EQ(f.monitor.connected_devices.size(), 1u);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
