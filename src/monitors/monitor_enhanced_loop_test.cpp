#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_enhanced_fake.h"
#include "monitors/monitor_usb.h"
#include "platform/device_change_fake.h"
#include "platform/device_tree_fake.h"
#include "platform/hid.h"
#include "platform/pnp_devices_fake.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace dc = platform::device_change;
namespace logging = core::logging;

const std::string kName = "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

struct WndFixture {
  core::FakeClock clock;
  platform::pnp::FakePnpDevices pnp;
  logging::ScopedCapture cap{LOGGER_NAME};
  std::vector<Json> changes;
  std::function<void()> in_handler;
  EnhancedDeviceMonitor monitor{[this](const Json&, const Json& c) {
                                  changes.push_back(c);
                                  if (in_handler) in_handler();
                                },
                                10.0, true, false, clock, &pnp};
  WndFixture() {
    pnp.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
    cap.clear();
  }
  std::intptr_t post(std::uintptr_t wparam, const std::string& name) {
    const auto rec = dc::interface_broadcast(name);
    return monitor.wnd_proc(1, WM_DEVICECHANGE, wparam, {rec.data(), rec.size()});
  }
  bool logged(std::string_view tail) const {
    for (const auto& m : cap.messages()) {
      if (m.ends_with(tail)) return true;
    }
    return false;
  }
};

TEST(EnhancedWndProc, FilteredArrivalAndRemovalReachTheTables) {
  WndFixture f;
  const std::intptr_t expected = dc::default_window_procedure(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {});
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), expected);
  EXPECT_TRUE(f.logged("[USB001] USB: Raw USB ARRIVAL: " + kName));
  EXPECT_TRUE(f.logged("[USB002] USB: Filtered device detected: 0123456789AB from " + kName));
  ASSERT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.changes[0]["change"], "PLUGGED_IN");
  EXPECT_EQ(f.changes[0]["device_info"]["connection_type"], "USB_DIRECT");
  EXPECT_EQ(f.changes[0]["device_info"]["usb_instance_path"], "USB\\VID_1915&PID_520B\\0123456789AB");

  f.post(DBT_DEVICEREMOVECOMPLETE, kName);
  EXPECT_TRUE(f.logged("USB: Raw USB REMOVAL: " + kName));
  ASSERT_EQ(f.changes.size(), 2u);
  EXPECT_EQ(f.changes[1]["change"], "PLUGGED_OUT");
  EXPECT_TRUE(f.monitor.connected_devices.empty());
}

TEST(EnhancedWndProc, UnfilteredAndOtherMessages) {
  WndFixture f;
  f.monitor.wnd_proc(1, 0x0010, 0, {});
  EXPECT_TRUE(f.cap.messages().empty());

  // Device-nodes-changed: no broadcast record.
  f.monitor.wnd_proc(1, WM_DEVICECHANGE, 7, {});
  EXPECT_TRUE(f.logged("DEBUG: Other USB event (wparam=7): "));
  EXPECT_TRUE(f.logged("DEBUG: Device not in filter: "));

  f.cap.clear();
  const std::string lower = "\\\\?\\usb#vid_1915&pid_520b#0123456789ab#{x}";
  f.post(DBT_DEVICEARRIVAL, lower);
  EXPECT_TRUE(f.logged("DEBUG: Device not in filter: " + lower));

  // A filtered name with another code: detected, not handled.
  f.post(0x8006, kName);
  EXPECT_TRUE(f.logged("Filtered device detected: 0123456789AB from " + kName));
  EXPECT_TRUE(f.changes.empty());
}

TEST(EnhancedWndProc, DeviceIdFromTheThirdFieldAndItsGuard) {
  WndFixture f;
  // Empty third field: an empty id, still handled.
  const std::string empty_third = "X#VID_1915&PID_520B##Y";
  f.post(DBT_DEVICEARRIVAL, empty_third);
  EXPECT_TRUE(f.logged("Filtered device detected:  from " + empty_third));
  EXPECT_EQ(f.changes.size(), 1u);

  // Two fields: the guard logs the failure; nothing is handled.
  const std::string two = "HID#VID_1915&PID_520B";
  f.post(DBT_DEVICEARRIVAL, two);
  EXPECT_TRUE(f.logged("ERROR: Failed to parse device_id from " + two));
  EXPECT_EQ(f.changes.size(), 1u);

  // An out-of-range error from the handler is the guard's; another kind ends
  // the message at the procedure's boundary with 0.
  f.in_handler = [] { throw std::out_of_range("index"); };
  const std::intptr_t dflt = dc::default_window_procedure(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {});
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), dflt);
  EXPECT_TRUE(f.logged("ERROR: Failed to parse device_id from " + kName));
  // The JSON library's out-of-range error is the guard's too.
  f.in_handler = [] { (void)Json::object().at("missing"); };
  f.cap.clear();
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), dflt);
  EXPECT_TRUE(f.logged("ERROR: Failed to parse device_id from " + kName));
  f.in_handler = [] { throw std::runtime_error("other"); };
  f.cap.clear();
  EXPECT_EQ(f.post(DBT_DEVICEARRIVAL, kName), 0);
  EXPECT_FALSE(f.logged("ERROR: Failed to parse device_id from " + kName));
}

// ------------------------------------------------------------------- run

class NoHid final : public platform::hid::HidBackend {
 public:
  std::vector<platform::hid::HidDeviceInfo> enumerate() override { return {}; }
  std::unique_ptr<platform::hid::ReportConnection> open(const std::string&, std::size_t, bool) override {
    return nullptr;
  }
};

struct RunFixture {
  explicit RunFixture(Seconds interval = 10.0) : interval_(interval) {
    pnp.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
    cap.clear();  // the constructor's line
  }
  core::FakeClock clock;
  platform::pnp::FakePnpDevices pnp;
  NoHid hid;
  platform::FakeDeviceTree tree;
  platform::device_change::FakeDeviceChange layer;
  PassSleeper sleeper{clock};
  logging::ScopedCapture cap{LOGGER_NAME};
  std::vector<Json> changes;
  std::function<void(const Json&)> on_change;
  Seconds interval_;
  std::unique_ptr<EnhancedDeviceMonitor> monitor = make();

  std::unique_ptr<EnhancedDeviceMonitor> make() {
    return std::make_unique<EnhancedDeviceMonitor>(
        [this](const Json&, const Json& c) {
          changes.push_back(c);
          if (on_change) on_change(c);
        },
        interval_, false, false, clock, &pnp, &hid, &tree, &layer, &sleeper);
  }
  std::vector<std::string> lines() const { return unstamped_lines(cap); }
  std::size_t count(std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  bool has(std::string_view line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  void arrive(const std::string& name) {
    layer.post_message(*monitor->hwnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, dc::interface_broadcast(name));
  }
};

TEST(EnhancedRun, FirstPassPollsThenOnceEveryInterval) {
  RunFixture f(1.0);
  f.sleeper.hook = [&](int pass) {
    if (pass == 25) f.monitor->stop();
  };
  f.monitor->run();
  const std::vector<std::string> head{"STATE: Starting EnhancedDeviceMonitor...",
                                      "STATE: Loading initial device state with enhanced methods..."};
  const auto all = f.lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), head);
  const auto entering = std::find(all.begin(), all.end(), "STATE: Entering main monitoring loop...");
  ASSERT_NE(entering, all.end());
  EXPECT_EQ(*(entering - 1), "STATE: USB notification window created and registered successfully");
  EXPECT_EQ(*(entering + 1), "CORR: Starting poll cycle #1");
  EXPECT_EQ(*(entering + 2), "CORR: Poll cycle #1 completed - 0 devices connected, 0 pending");
  // Passes at 0.0 .. 2.4 s: cycles at 0, 1.0 and 2.0 s.
  EXPECT_EQ(f.count("CORR: Starting poll cycle #"), 3u);
  EXPECT_TRUE(f.has("CORR: Starting poll cycle #3"));
  EXPECT_EQ(f.sleeper.passes, 25);
  EXPECT_EQ(all[all.size() - 2], "STATE: Stopping EnhancedDeviceMonitor...");
  EXPECT_EQ(all.back(), "STATE: Exited main monitoring loop");
  EXPECT_NEAR(f.monitor->last_poll_time, f.clock.time() - 0.5, 1e-6);
}

TEST(EnhancedRun, ArrivalStartsAQuietPeriodThatSkipsEveryPass) {
  RunFixture f(std::int64_t{0});
  const std::string name = "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  f.sleeper.hook = [&](int pass) {
    if (pass == 3) f.arrive(name);
    if (f.has("CORR: Starting poll cycle #4")) f.monitor->stop();
    if (pass > 500) f.monitor->stop();
  };
  f.monitor->run();
  ASSERT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.changes[0]["change"], "PLUGGED_IN");
  // Arrival pumped in pass 4 at 0.3 s; skips at 0.0 .. 9.9 s since it.
  EXPECT_EQ(f.count("CORR: Skipping poll cycle - in quiet period ("), 100u);
  EXPECT_TRUE(f.has("CORR: Skipping poll cycle - in quiet period (0.0s since arrival)"));
  EXPECT_TRUE(f.has("CORR: Skipping poll cycle - in quiet period (9.9s since arrival)"));
  EXPECT_EQ(f.count("CORR: Starting poll cycle #"), 4u);
  EXPECT_TRUE(f.has("CORR: Poll cycle #4 completed - 1 devices connected, 0 pending"));
  EXPECT_EQ(f.sleeper.passes, 104);
}

TEST(EnhancedRun, PollCyclesRetryPending) {
  RunFixture f(1.0);
  const auto pending = [&](const std::string& id) {
    Json p = Json::object();
    p["usb_info"] = Json::object();
    p["instance_info"] = {{"connection_type", "USB_DIRECT"}, {"serial", id}};
    p["timestamp"] = f.clock.time();
    p["event_id"] = "USB009";
    f.monitor->pending_usb_events.put(id, p, f.clock.monotonic());
  };
  f.sleeper.hook = [&](int pass) {
    if (pass == 2) {
      pending("A");
      pending("B");
    }
    if (pass == 12) f.monitor->stop();
  };
  f.monitor->run();
  EXPECT_TRUE(f.has("[POLL2] CORR: Attempting correlation for device A"));
  EXPECT_TRUE(f.has("[POLL2] CORR: Successfully correlated device B using USB/Registry info"));
  EXPECT_TRUE(f.has("CORR: Poll cycle #2 completed - 2 devices connected, 0 pending"));
  ASSERT_EQ(f.monitor->connected_devices.size(), 2u);
  EXPECT_EQ(f.monitor->connected_devices.rows()[0].record["correlation_method"], "USB_REGISTRY_ONLY");
  EXPECT_TRUE(f.changes.empty());
}

TEST(EnhancedRun, ExpiryRunsOnEveryPass) {
  // A poll interval beyond the time-out: the pass's expiry takes the entry.
  RunFixture g(30.0);
  g.sleeper.hook = [&](int pass) {
    if (pass == 2) {
      Json p = {{"instance_info", Json::object()}, {"timestamp", 1.0}};
      g.monitor->pending_usb_events.put(std::string("C"), p, g.clock.monotonic());
    }
    if (pass == 60) g.monitor->stop();
  };
  g.monitor->run();
  EXPECT_TRUE(g.has("CORR: Expired pending event for device C after 5.0s"));
  ASSERT_EQ(g.monitor->connected_devices.size(), 1u);
  EXPECT_EQ(g.monitor->connected_devices.rows()[0].record["correlation_method"], "TIMEOUT_FALLBACK");
  EXPECT_EQ(g.count("CORR: Starting poll cycle #"), 1u);
  EXPECT_TRUE(g.changes.empty());
}

TEST(EnhancedRun, AFailingCorrelationEndsItsCycleOnly) {
  RunFixture f(1.0);
  f.sleeper.hook = [&](int pass) {
    if (pass == 2) {
      f.monitor->pending_usb_events.put(std::string("BAD"), Json(7), f.clock.monotonic());
      f.monitor->pending_usb_events.put(std::string("OK"), Json{{"instance_info", Json::object()}},
                                        f.clock.monotonic());
    }
    if (pass == 22) f.monitor->stop();
  };
  f.monitor->run();
  EXPECT_TRUE(f.has("ERROR: Error during poll cycle #2"));
  EXPECT_TRUE(f.has("ERROR: Error during poll cycle #3"));
  EXPECT_FALSE(f.has("CORR: Poll cycle #2 completed - 0 devices connected, 2 pending"));
  EXPECT_EQ(f.count("CORR: Poll cycle #"), 1u);  // only the first cycle completed
  EXPECT_FALSE(f.monitor->connected_devices.contains(std::string("OK")));
  EXPECT_EQ(f.lines().back(), "STATE: Exited main monitoring loop");
}

TEST(EnhancedRun, StopDuringTheInitialLoadIsUndone) {
  RunFixture f(1.0);
  f.pnp.set_query_output({0, R"({"InstanceId": "USB\\VID_1915&PID_520B\\0123456789AB", "Status": "OK"})"});
  f.on_change = [&](const Json& c) {
    if (c["change"] == "INITIAL_STATE") f.monitor->stop();
  };
  f.sleeper.hook = [&](int pass) {
    if (pass == 3) f.monitor->stop();
  };
  f.monitor->run();
  ASSERT_EQ(f.changes.size(), 1u);
  EXPECT_EQ(f.sleeper.passes, 3);
  EXPECT_TRUE(f.has("CORR: Starting poll cycle #1"));
  EXPECT_EQ(f.count("STATE: Stopping EnhancedDeviceMonitor..."), 2u);
}

TEST(EnhancedRun, SecondRunReusesTheClassWithANewWindow) {
  RunFixture f(1.0);
  f.sleeper.hook = [&](int pass) {
    if (pass == 3 || pass == 20) f.monitor->stop();
  };
  std::vector<std::optional<dc::Hwnd>> windows;  // seen on the first pass of each run
  const auto hook = f.sleeper.hook;
  f.sleeper.hook = [&](int pass) {
    if (pass == 1 || pass == 4) windows.push_back(f.monitor->hwnd);
    hook(pass);
  };
  f.monitor->run();
  const auto atom = f.monitor->class_atom;
  const double first_poll = f.monitor->last_poll_time;
  f.cap.clear();
  f.monitor->run();
  EXPECT_EQ(f.monitor->class_atom, atom);
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_TRUE(windows[0] && windows[1]);
  EXPECT_NE(*windows[1], *windows[0]);
  // Passes at 0.3 .. 1.9 s: the cycle count starts again, due 1.0 s after the last one.
  EXPECT_EQ(f.count("CORR: Starting poll cycle #"), 1u);
  EXPECT_TRUE(f.has("CORR: Starting poll cycle #1"));
  EXPECT_NEAR(f.monitor->last_poll_time, first_poll + 1.0, 1e-6);
}

// Notification sources of a layer, counted while open.
struct CountedSources {
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<platform::FakeUsbDeviceEvents> events = std::make_shared<platform::FakeUsbDeviceEvents>();

  class Source final : public platform::UsbDeviceEventSource {
   public:
    Source(std::unique_ptr<platform::UsbDeviceEventSource> inner, std::shared_ptr<std::atomic<int>> open)
        : inner_(std::move(inner)), open_(std::move(open)) {
      ++*open_;
    }
    ~Source() override { --*open_; }
    std::optional<platform::UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override {
      return inner_->wait(timeout);
    }

   private:
    std::unique_ptr<platform::UsbDeviceEventSource> inner_;
    std::shared_ptr<std::atomic<int>> open_;
  };
  dc::DeviceChange layer{[open = open, events = events](const std::string& devtype) {
    return std::unique_ptr<platform::UsbDeviceEventSource>(
        std::make_unique<Source>(platform::forwarding_source(events, devtype), open));
  }};
};

TEST(EnhancedRun, EachRunClosesItsWindowAndNotificationSource) {
  {
    // Sources: none left open after any run, nor after the monitor goes.
    RunFixture f(1.0);
    CountedSources counted;
    auto monitor = std::make_unique<EnhancedDeviceMonitor>(nullptr, 1.0, false, false, f.clock, &f.pnp, &f.hid,
                                                           &f.tree, &counted.layer, &f.sleeper);
    std::vector<int> open_during;
    f.sleeper.hook = [&](int) {
      open_during.push_back(counted.open->load());
      monitor->stop();
    };
    for (int run = 0; run < 3; ++run) {
      monitor->run();
      EXPECT_EQ(counted.open->load(), 0) << "after run " << run + 1;
      EXPECT_FALSE(monitor->hwnd.has_value());
      EXPECT_EQ(monitor->registered, 0u);
    }
    EXPECT_EQ(open_during, (std::vector<int>{1, 1, 1}));
    monitor.reset();
    EXPECT_EQ(counted.open->load(), 0);
  }
  {
    // Windows: a message for the last run's window is no longer dispatched.
    RunFixture f(1.0);
    std::optional<dc::Hwnd> window;
    f.sleeper.hook = [&](int) {
      window = f.monitor->hwnd;
      f.monitor->stop();
    };
    f.monitor->run();
    ASSERT_TRUE(window.has_value());
    f.cap.clear();
    f.layer.post_message(*window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, dc::interface_broadcast(kName));
    f.layer.peek_and_dispatch(*window);
    EXPECT_TRUE(f.changes.empty());
    for (const std::string& line : f.lines()) EXPECT_EQ(line.find("Raw USB ARRIVAL"), std::string::npos) << line;
  }
}

TEST(EnhancedRun, SetUpFailures) {
  {
    RunFixture f;
    f.layer.refuse_window(true);
    try {
      f.monitor->run();
      ADD_FAILURE() << "run returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to create window");
    }
    EXPECT_TRUE(f.monitor->class_atom.has_value());
    EXPECT_FALSE(f.monitor->hwnd.has_value());
    EXPECT_FALSE(f.has("STATE: Exited main monitoring loop"));
  }
  {
    RunFixture f;
    f.layer.refuse_registration(true);
    try {
      f.monitor->run();
      ADD_FAILURE() << "run returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to register device notification");
    }
    EXPECT_FALSE(f.monitor->hwnd.has_value());  // the window went with the failed run
    EXPECT_EQ(f.monitor->registered, 0u);
  }
  {
    // The class name is process-wide: a second monitor cannot register it.
    RunFixture f;
    f.sleeper.hook = [&](int) { f.monitor->stop(); };
    f.monitor->run();
    auto second = f.make();
    f.cap.clear();
    try {
      second->run();
      ADD_FAILURE() << "run returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "[WinError 1410] RegisterClass failed");
    }
    EXPECT_FALSE(second->class_atom.has_value());
    EXPECT_FALSE(f.has("STATE: Exited main monitoring loop"));
    // Once the first monitor is gone the name is free again.
    f.monitor.reset();
    f.sleeper.hook = [&](int) { second->stop(); };
    second->run();
    EXPECT_TRUE(second->class_atom.has_value());
  }
}

// run on one thread, stop on another, over and over on one monitor: every
// run ends (a stop lost before the loop is repeated) and nothing races.
TEST(EnhancedRun, StartStopStress) {
  RunFixture f(std::int64_t{0});
  f.sleeper.hook = [](int) { std::this_thread::yield(); };
  for (int round = 0; round < 30; ++round) {
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      while (!done) {
        f.monitor->stop();
        std::this_thread::yield();
      }
    });
    f.monitor->run();
    done = true;
    stopper.join();
  }
  EXPECT_EQ(f.count("STATE: Exited main monitoring loop"), 30u);
  EXPECT_EQ(f.count("STATE: Starting EnhancedDeviceMonitor..."), 30u);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
