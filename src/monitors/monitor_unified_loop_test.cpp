// The monitor's main loop and its initial device state.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"
#include "platform/device_change_fake.h"
#include "platform/pnp_devices_fake.h"
#include "platform/smartcard_fake.h"

namespace talvenor::monitors::monitor_unified {
namespace {

namespace logging = core::logging;
namespace sc = platform::smartcard;
namespace cbor = core::cbor;
namespace dc = platform::device_change;
using platform::pnp::QueryOutput;

const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};
const std::string kUsbName = "\\\\?\\USB#VID_1915&PID_520B#S1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

std::vector<std::uint8_t> info_answer(const std::string& serial, std::int64_t battery) {
  cbor::Map m;
  m.emplace_back(1, cbor::Value::bytes(serial));
  m.emplace_back(2, cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, cbor::Value::bytes("B3"));
  m.emplace_back(5, 1);
  m.emplace_back(8, battery);
  const std::string wire = cbor::encode(cbor::Value(std::move(m)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

devices::CtapVendorInfo listed(const std::string& serial, std::int64_t battery = 80) {
  devices::CtapVendorInfo info;
  info.add("device_id", cbor::Value(serial));
  info.add("fw_version", cbor::Value(std::string("3.0.0")));
  info.add("battery_level", cbor::Value(battery));
  return info;
}

// Advances the fake clock by every pause; each 0.1 s pause is one pass of
// the loop and runs `on_pass` with the pass number.
class PassSleeper final : public core::Sleeper {
 public:
  explicit PassSleeper(core::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(core::Clock::Duration d) override {
    clock_.advance(d);
    if (d == std::chrono::milliseconds(100) && on_pass) on_pass(++passes);
    return false;
  }
  using core::Sleeper::sleep_for;
  std::function<void(int)> on_pass;
  int passes = 0;

 private:
  core::FakeClock& clock_;
};

struct LoopFixture : ::testing::Test {
  LoopFixture() {
    env.clock = &clock;
    env.console = colored_logger::Console{false, false};
    env.pcsc = &lib;
    env.sleeper = &sleeper;
    env.device_change = &layer;
    env.pnp = &pnp;
    env.ctap_list = [this] {
      ++list_calls;
      if (on_list) on_list();
      if (list_failure) throw std::runtime_error("hid enumeration failed");
      return listing;
    };
  }
  UnifiedDeviceMonitor& monitor(double interval = 10.0, std::shared_ptr<devices::named_pipe::Server> pipe = nullptr) {
    if (!m) {
      m = std::make_unique<UnifiedDeviceMonitor>(
          [this](const Json& state, const Json& change) { handled.emplace_back(state, change); }, interval, true,
          std::move(pipe), env);
    }
    return *m;
  }
  std::vector<std::string> lines() { return cap.messages(); }
  int count(const std::string& text) {
    int n = 0;
    for (const auto& l : cap.messages()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Index of the first line holding `text`, or -1.
  int index_of(const std::string& text) {
    const auto ls = cap.messages();
    for (std::size_t i = 0; i < ls.size(); ++i) {
      if (ls[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void post(std::uintptr_t wparam, const std::string& name) {
    layer.post_message(*m->hwnd, dc::WM_DEVICECHANGE, wparam, dc::interface_broadcast(name));
  }

  core::FakeClock clock;
  PassSleeper sleeper{clock};
  logging::ScopedCapture cap{LOGGER_NAME};
  sc::FakeSmartCard api;
  pcsc_cards::Library lib{api};
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  MonitorEnvironment env;
  std::vector<devices::CtapVendorInfo> listing;
  bool list_failure = false;
  int list_calls = 0;
  std::function<void()> on_list;
  std::vector<std::pair<Json, Json>> handled;
  std::unique_ptr<UnifiedDeviceMonitor> m;
};

// ---------------------------------------------------------------- main loop

TEST_F(LoopFixture, StartUpOrderFirstPollAtOnceThenEveryInterval) {
  auto& mon = monitor(1.0);
  sleeper.on_pass = [&](int pass) {
    if (pass == 1) layer.post_message(*mon.hwnd, 0x0012, 0, std::nullopt);  // a quit message ends nothing
    if (pass == 25) mon.stop();
  };
  mon.run();
  const std::vector<std::string> order = {"Starting UnifiedDeviceMonitor...",
                                          "Loading initial device state...",
                                          "Creating Windows message window for USB notifications...",
                                          "USB notification window created and registered successfully",
                                          "Entering main monitoring loop...",
                                          "Starting poll cycle #1",
                                          "Starting poll cycle #2",
                                          "Starting poll cycle #3",
                                          "Exited main monitoring loop"};
  int last = -1;
  for (const auto& text : order) {
    const int at = index_of(text);
    EXPECT_GT(at, last) << text;
    last = at;
  }
  EXPECT_EQ(count("Starting poll cycle #"), 3);  // 0 s, 1.0 s, 2.0 s of 2.5 s
  EXPECT_EQ(list_calls, 4);                     // the load and three polls
  EXPECT_EQ(sleeper.passes, 25);
  EXPECT_TRUE(mon.class_atom.has_value());
  EXPECT_NE(mon.hwnd.value_or(0), 0u);
  EXPECT_TRUE(mon.registered);
}

TEST_F(LoopFixture, QuietPeriodAfterAPlugInHoldsThePollBack) {
  listing = {listed("S1")};
  auto& mon = monitor(0.5);
  double arrival = 0, second_poll = 0;
  sleeper.on_pass = [&](int pass) {
    if (pass == 1) post(dc::DBT_DEVICEARRIVAL, kUsbName);
    if (count("Starting poll cycle #2") && second_poll == 0) second_poll = mon.last_poll_time;
    if (pass == 60) mon.stop();
  };
  mon.run();
  arrival = mon.last_device_arrival_time;
  ASSERT_GT(second_poll, 0);
  EXPECT_GE(second_poll - arrival, 2.0);
  EXPECT_LT(second_poll - arrival, 2.15);  // the first pass after the quiet period
  EXPECT_GT(count("Skipping poll cycle - in quiet period ("), 10);
  EXPECT_GE(count("Skipping poll cycle - in quiet period (1.9s since arrival)"), 1);
  EXPECT_EQ(index_of("in quiet period (2."), -1);
}

class WindowFido final : public FidoActivity {
 public:
  WindowFido(core::FakeClock& clock, double ends_at) : clock_(clock), ends_at_(ends_at) {}
  double now() const { return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count(); }
  bool is_fido_in_progress() override { return now() < ends_at_; }
  std::optional<double> seconds_since_last_fido_end() override { return now() - ends_at_; }
  std::optional<bool> is_fido_recently_active(double window) override { return now() < ends_at_ + window; }

 private:
  core::FakeClock& clock_;
  double ends_at_;
};

TEST_F(LoopFixture, RecentFidoOperationSkipsUntilItsQuietWindowEnds) {
  auto& mon = monitor(10.0);
  // The operation ended 1.5 s ago.
  const double ended = std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count() - 1.5;
  mon.set_webauthn_monitor(std::make_shared<WindowFido>(clock, ended));
  double first_poll = 0;
  sleeper.on_pass = [&](int pass) {
    if (first_poll == 0 && count("Starting poll cycle #1")) first_poll = mon.last_poll_time;
    if (pass == 20) mon.stop();
  };
  mon.run();
  ASSERT_GT(first_poll, 0);
  EXPECT_GE(first_poll - ended, 2.0);
  EXPECT_LT(first_poll - ended, 2.15);
  EXPECT_GE(count("Skipping poll cycle - WebAuthN op recently active (avoiding CTAPHID collision)"), 4);
  EXPECT_EQ(count("Starting poll cycle #"), 1);
}

TEST_F(LoopFixture, FailingPollIsLoggedAndTheNextComesAnIntervalLater) {
  auto& mon = monitor(1.0);
  // The load lists fine; the first poll fails, the second works.
  on_list = [&] { list_failure = list_calls == 2; };
  sleeper.on_pass = [&](int pass) {
    if (pass == 1) {
      mon.connected_devices.set("GONE", DeviceRecord{Json{{"device_id", "GONE"}}, nullptr});
      mon.pending_removals.emplace_back("GONE", mon.monotonic_seconds() - 5.0);
    }
    if (pass == 12) mon.stop();
  };
  mon.run();
  EXPECT_EQ(count("Error during poll cycle #1"), 1);
  EXPECT_EQ(count("Starting poll cycle #2"), 1);
  EXPECT_EQ(count("Poll cycle #2 completed"), 1);
  // Removals were still confirmed in the passes.
  ASSERT_FALSE(handled.empty());
  EXPECT_EQ(handled.back().second, (Json{{"device_id", "GONE"}, {"change", "PLUGGED_OUT"}}));
}

TEST_F(LoopFixture, StopDropsPendingRemovalsWithoutConfirmingThem) {
  listing = {listed("S1")};
  auto& mon = monitor(100.0);
  sleeper.on_pass = [&](int pass) {
    if (pass == 1) post(dc::DBT_DEVICEREMOVECOMPLETE, kUsbName);
    if (pass == 3) {
      ASSERT_EQ(mon.pending_removals.size(), 1u);
      mon.stop();
    }
  };
  mon.run();
  EXPECT_TRUE(mon.pending_removals.empty());
  EXPECT_TRUE(mon.connected_devices.contains("S1"));
  for (const auto& [state, change] : handled) EXPECT_NE(change["change"], "PLUGGED_OUT");
  EXPECT_EQ(count("Grace period expired"), 0);
}

// A stop while the initial state loads (the CTAP listing's FIDO gate, a card
// exchange) must not be lost: run returns before creating the window.
TEST_F(LoopFixture, StopDuringTheLoadEndsRunBeforeTheWindow) {
  auto& mon = monitor();
  on_list = [&] { mon.stop(); };
  mon.run();
  EXPECT_EQ(index_of("Creating Windows message window"), -1);
  EXPECT_FALSE(mon.hwnd.has_value());
  EXPECT_FALSE(mon.class_atom.has_value());
  EXPECT_EQ(sleeper.passes, 0);
  EXPECT_GE(index_of("Exited main monitoring loop"), 0);
}

TEST_F(LoopFixture, RefusedWindowPiecesFailRunAndARestartLoops) {
  listing = {listed("S1")};
  auto& mon = monitor();
  struct Case {
    const char* what;
    std::function<void(bool)> refuse;
  };
  const Case cases[] = {{"Failed to create window", [&](bool on) { layer.refuse_window(on); }},
                        {"Failed to register device notification", [&](bool on) { layer.refuse_registration(on); }}};
  for (const auto& c : cases) {
    cap.clear();
    handled.clear();
    c.refuse(true);
    try {
      mon.run();
      ADD_FAILURE() << "run returned for " << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    c.refuse(false);
    EXPECT_GE(index_of("Creating Windows message window for USB notifications..."), 0);
    EXPECT_EQ(index_of("USB notification window created and registered successfully"), -1);
    // The initial state was already loaded and reported.
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].second, (Json{{"change", "INITIAL_STATE"}}));
  }
  const auto atom = mon.class_atom;
  ASSERT_TRUE(atom.has_value());
  cap.clear();
  sleeper.on_pass = [&](int pass) {
    if (pass == 2) mon.stop();
  };
  mon.run();  // no stop came before: the restart loops
  EXPECT_EQ(mon.class_atom, atom);
  EXPECT_EQ(sleeper.passes, 2);
  EXPECT_EQ(count("Starting poll cycle #1"), 1);
}

TEST_F(LoopFixture, ClassNameTakenFailsWithItsCode) {
  dc::FakeDeviceChange other;
  const dc::Atom taken = other.register_class("UnifiedDeviceMonitor", dc::default_window_procedure);
  ASSERT_NE(taken, 0);
  auto& mon = monitor();
  EXPECT_THROW(
      {
        try {
          mon.run();
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("1410"), std::string::npos) << e.what();
          throw;
        }
      },
      std::runtime_error);
  other.unregister_class(taken);
}

// Start and stop from two threads on the real clock: every run ends soon
// after its stop, wherever the stop lands.
TEST(UnifiedLoopThreads, StopFromAnotherThreadAlwaysEndsRun) {
  logging::ScopedCapture cap(LOGGER_NAME);
  sc::FakeSmartCard api;
  pcsc_cards::Library lib(api);
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  for (int i = 0; i < 20; ++i) {
    MonitorEnvironment env;
    env.console = colored_logger::Console{false, false};
    env.pcsc = &lib;
    env.device_change = &layer;
    env.pnp = &pnp;
    env.ctap_list = [] { return std::vector<devices::CtapVendorInfo>{}; };
    UnifiedDeviceMonitor mon(nullptr, 10.0, false, nullptr, env);
    std::atomic<bool> ended{false};
    std::thread t([&] {
      mon.run();
      ended = true;
    });
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    mon.stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended) << "run " << i << " missed its stop";
    t.join();
  }
}

// ---------------------------------------------------------------- initial state

TEST_F(LoopFixture, UsbPassOutcomes) {
  struct Case {
    const char* name;
    QueryOutput out;
    std::vector<std::string> ids;
    const char* line;
  };
  const Case cases[] = {
      {"nothing printed", {0, ""}, {}, "PowerShell command failed with return code 0"},
      {"failed query", {1, "boom"}, {}, "PowerShell command failed with return code 1"},
      {"lone object", {0, R"({"InstanceId":"USB\\VID_1915&PID_520B\\SER1","Status":"OK"})"}, {"SER1"},
       "PowerShell returned 1 USB devices"},
      {"filter, status and ids",
       {0, R"([{"InstanceId":"USB\\VID_1915&PID_520B\\A","Status":"Unknown"},
              {"InstanceId":"USB\\VID_1915&PID_520B\\B","Status":"unknown"},
              {"InstanceId":"USB\\VID_1234&PID_0001\\C","Status":"OK"},
              {"InstanceId":"VID_1915&PID_520B"},
              {"Status":"OK"}])"},
       {"B", "VID_1915&PID_520B"},
       "Found 2 devices matching filter criteria"},
      {"not JSON", {0, "Get-PnpDevice : not found"}, {}, "Error getting USB devices via PowerShell"},
      {"element not an object", {0, R"([{"InstanceId":"USB\\VID_1915&PID_520B\\D"}, 7])"}, {"D"},
       "Error getting USB devices via PowerShell"},
      {"InstanceId not text", {0, R"([{"InstanceId":5}])"}, {}, "Error getting USB devices via PowerShell"},
  };
  listing.clear();
  for (const auto& c : cases) {
    cap.clear();
    pnp.set_query_output(c.out);
    UnifiedDeviceMonitor mon(nullptr, 10.0, true, nullptr, env);
    mon.load_initial_state();
    std::vector<std::string> ids;
    for (const auto& [id, rec] : mon.connected_devices.entries()) {
      ids.push_back(id);
      EXPECT_EQ(rec.render(), (Json{{"device_id", id}, {"interface_type", "unknown"}})) << c.name;
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(count(c.line), 1) << c.name;
  }
}

TEST_F(LoopFixture, CtapPassReplacesUsbRecordsAndKeepsTheRest) {
  pnp.set_query_output({0, R"([{"InstanceId":"USB\\VID_1915&PID_520B\\S1"},{"InstanceId":"USB\\VID_1915&PID_520B\\U2"}])"});
  devices::CtapVendorInfo no_id;
  no_id.add("fw_version", cbor::Value(std::string("1")));
  devices::CtapVendorInfo empty_id = listed("");
  devices::CtapVendorInfo raw = listed("S3");
  raw.add("hw_version", cbor::Value::bytes(std::string("\xff\x01", 2)));
  listing = {listed("S1"), no_id, empty_id, raw};
  auto& mon = monitor();
  mon.load_initial_state();
  ASSERT_EQ(mon.connected_devices.size(), 3u);
  EXPECT_EQ(mon.connected_devices.find("S1")->render(),
            (Json{{"device_id", "S1"}, {"fw_version", "3.0.0"}, {"battery_level", 80}, {"interface_type", "CTAP"}}));
  EXPECT_EQ(mon.connected_devices.find("U2")->render(), (Json{{"device_id", "U2"}, {"interface_type", "unknown"}}));
  EXPECT_EQ(mon.connected_devices.find("S3")->render()["hw_version"], "ff01");
  EXPECT_EQ(count("Found CTAP device without device_id"), 2);
  EXPECT_EQ(count("Added CTAP device: "), 2);

  cap.clear();
  list_failure = true;
  mon.load_initial_state();
  EXPECT_EQ(count("Error getting CTAP devices"), 1);
  EXPECT_EQ(mon.connected_devices.size(), 2u);  // the table was rebuilt from the USB pass alone
}

TEST_F(LoopFixture, PcscPassMergesAddsAndLeavesCardsPowered) {
  listing = {listed("S1")};
  api.add_reader("R merged");
  api.insert_card("R merged", kPivAtr, [](std::span<const std::uint8_t>) { return info_answer("S1", 75); });
  api.add_reader("R alone");
  api.insert_card("R alone", kPivAtr, [](std::span<const std::uint8_t>) { return info_answer("P2", 60); });
  api.add_reader("R other");
  api.insert_card("R other", {0x3B, 0x00});
  api.add_reader("R empty");
  api.add_reader("R status only");
  api.insert_card("R status only", kPivAtr,
                  [](std::span<const std::uint8_t>) { return std::vector<std::uint8_t>{0x6D, 0x00}; });
  auto& mon = monitor();
  mon.load_initial_state();

  const Json merged = mon.connected_devices.find("S1")->render();
  EXPECT_EQ(merged["interface_type"], "CTAP");
  EXPECT_EQ(merged["reader_name"], "R merged");
  EXPECT_EQ(merged["battery_level"], 75);
  EXPECT_EQ(merged["fw_version"], "2.1.0");
  const Json alone = mon.connected_devices.find("P2")->render();
  EXPECT_FALSE(alone.contains("interface_type"));
  EXPECT_EQ(alone.size(), 10u);
  EXPECT_EQ(mon.connected_devices.size(), 2u);
  EXPECT_EQ(count("Merged PIV info with existing CTAP info for device: S1"), 1);
  EXPECT_EQ(count("Added PIV device: P2"), 1);
  EXPECT_EQ(count("Reader R other has non-Talvenor card"), 1);
  EXPECT_EQ(count("No card in reader: R empty"), 1);
  EXPECT_EQ(count("Error reading PIV card from reader R status only"), 1);
  // Every card is left powered and every per-reader context released.
  const auto dispositions = api.dispositions();
  EXPECT_EQ(dispositions.size(), 4u);
  for (auto d : dispositions) EXPECT_EQ(d, sc::SCARD_LEAVE_CARD);
  EXPECT_EQ(api.open_cards(), 0);
}

TEST_F(LoopFixture, ReportGoesToThePipeAndTheHandler) {
  auto server = std::make_shared<devices::named_pipe::Server>(false);
  listing = {listed("S1"), listed("S2")};
  auto& mon = monitor(10.0, server);
  mon.load_initial_state();
  const auto message = server->last_state_message();
  ASSERT_TRUE(message.has_value());
  const Json& event = (*message)["last_event"];
  EXPECT_EQ(event["change"], "INITIAL_STATE");
  EXPECT_EQ(event["device_count"], 2);
  EXPECT_TRUE(event["timestamp"].is_number_float());
  EXPECT_FALSE(event.contains("device_id"));
  EXPECT_TRUE(mon.last_pipe_notification.empty());  // no cooldown for this notice
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].first["connected_devices"].size(), 2u);
  EXPECT_EQ(handled[0].second, (Json{{"change", "INITIAL_STATE"}}));
  EXPECT_EQ(count("PIPE: Successfully delivered INITIAL_STATE with 2 devices to named pipe"), 1);

  // An empty table reports nothing.
  auto empty_server = std::make_shared<devices::named_pipe::Server>(false);
  UnifiedDeviceMonitor empty(nullptr, 10.0, true, empty_server, [&] {
    auto e = env;
    e.ctap_list = [] { return std::vector<devices::CtapVendorInfo>{}; };
    return e;
  }());
  cap.clear();
  empty.load_initial_state();
  EXPECT_FALSE(empty_server->last_state_message().has_value());
  EXPECT_EQ(count("No event handler or no devices to report in initial state"), 1);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_unified
