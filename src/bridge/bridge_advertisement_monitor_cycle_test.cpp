// The monitor's threads: lifecycle and status, start-up mode choice, the
// cycle's error ladder, no-data episodes and quiet air, the maintenance
// thread's slots, keepalive and puller check, and the recovery ladder with
// its two-bridge and stop cases. A scripted bridge access answers; the fake
// sleeper lets minutes of silence pass at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "bridge/bridge_advertisement_monitor.h"
#include "core/cbor.h"
#include "devices/protocol/commands.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "core/pytext.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid.h"
#include "platform/hid_fake.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using core::cbor::Value;

std::string info_cbor(std::optional<std::string> device_id, Value features, std::int64_t api_version = 1,
                      bool crash = false) {
  core::cbor::Map m;
  // Keys of the vendor information map: 1 serial, ... (decode_bridge_info_cbor's view).
  if (device_id) m.emplace_back(Value(static_cast<std::int64_t>(devices::commands::TalvenorInfoKey::SERIAL)),
                                Value(*device_id));
  m.emplace_back(Value(static_cast<std::int64_t>(devices::commands::TalvenorInfoKey::API_VERSION)),
                 Value(api_version));
  m.emplace_back(Value(static_cast<std::int64_t>(devices::commands::TalvenorInfoKey::API_FEATURES)),
                 std::move(features));
  if (crash)
    m.emplace_back(Value(static_cast<std::int64_t>(devices::commands::TalvenorInfoKey::CRASH_AVAILABLE)),
                   Value(std::int64_t{1}));
  return core::cbor::encode(Value(std::move(m)));
}

struct Rig;

// A bridge access whose answers the test scripts; everything is counted.
struct FullIo : AdvMonitorIo {
  std::mutex mu;
  std::vector<int> calls;  // v1 instructions
  std::function<std::optional<std::string>(int ins)> on_call;
  std::function<std::string(devices::DebugConnection&)> on_info;
  std::function<void(devices::DebugConnection&)> on_echo;
  std::function<KeepaliveStatus()> on_arm;
  std::function<std::vector<devices::SlotInfo>()> on_slots;
  std::function<std::optional<double>()> on_stall;
  std::function<std::int64_t()> on_head;
  std::function<DeviceList()> on_list;
  std::vector<std::string> registry;
  std::function<std::shared_ptr<devices::DebugHidDevice>(const std::string&)> on_open;
  bool v2 = false;
  std::atomic<int> resets{0}, subscribes{0}, closes{0}, arms{0}, disarms{0}, slot_lists{0}, route_lists{0},
      updates{0}, forgets{0}, invalidations{0}, handler_sets{0}, stall_queries{0};
  std::vector<std::string> invalidated;
  bool subscribe_fails = false;

  std::optional<std::string> safe_call(devices::DebugConnection&, int ins, std::optional<std::string_view>) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(ins);
    }
    return on_call ? on_call(ins) : std::optional<std::string>(std::string(1, static_cast<char>(ins)));
  }
  int count(int ins) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), ins));
  }
  void set_stream_handler(devices::DebugConnection&, StreamHandler) override { ++handler_sets; }
  devices::AdvPayload adv_payload(const MgmtHidDevice&, std::int64_t, double) override { return {}; }
  AdvJson read_conn_info_v1_shape(const MgmtHidDevice&, double) override { return AdvJson::object(); }
  devices::RouteList list_routes(const MgmtHidDevice&, double) override {
    ++route_lists;
    return std::make_shared<const std::vector<devices::RouteInfo>>();
  }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const MgmtHidDevice&, std::string_view, double) override {
    return std::nullopt;
  }
  void close_client_for(const MgmtHidDevice&) override { ++closes; }
  void adv_reset(const MgmtHidDevice&) override { ++resets; }
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const MgmtHidDevice&) override {
    ++subscribes;
    if (subscribe_fails) throw MgmtHidUnavailable("no client");
    return nullptr;
  }
  std::string get_ctap_info(devices::DebugConnection& c) override { return on_info ? on_info(c) : std::string(); }
  std::string echo(devices::DebugConnection& c) override {
    if (on_echo) on_echo(c);
    return "ok";
  }
  bool supports_v2(std::int64_t f) override { return v2 && (f & 0x200) != 0; }
  std::int64_t adv_ring_head(const MgmtHidDevice&, double) override {
    if (!on_head) throw MgmtHidUnavailable("no head");
    return on_head();
  }
  std::optional<double> adv_puller_stalled_for(const MgmtHidDevice&) override {
    ++stall_queries;
    return on_stall ? on_stall() : std::nullopt;
  }
  KeepaliveStatus keepalive_arm(const MgmtHidDevice&, const KeepaliveArm& arm) override {
    ++arms;
    EXPECT_EQ(arm.timeout_s, 600);
    return on_arm ? on_arm() : KeepaliveStatus{.armed = true, .timeout_s = 600, .max_attempts = 3};
  }
  KeepaliveStatus keepalive_disarm(const MgmtHidDevice&, double) override {
    ++disarms;
    return {};
  }
  std::vector<devices::SlotInfo> list_slots(const MgmtHidDevice&, double) override {
    ++slot_lists;
    return on_slots ? on_slots() : std::vector<devices::SlotInfo>{};
  }
  void slots_update(const std::string&, const bridge_slots::SlotEntries&) override { ++updates; }
  void slots_forget(const std::string&) override { ++forgets; }
  void invalidate_path(const std::string& p) override {
    ++invalidations;
    std::lock_guard lock(mu);
    invalidated.push_back(p);
  }
  std::vector<std::string> registry_paths() override { return registry; }
  DeviceList list_debug_devices() override {
    if (!on_list) throw std::runtime_error("enumeration failed");
    return on_list();
  }
  std::shared_ptr<devices::DebugHidDevice> open_debug_device(const std::string& p) override { return on_open(p); }
};

// One monitor over a v1 responder on the virtual bus, with a scripted access.
struct Rig {
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake{bus};
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<FullIo> io = std::make_shared<FullIo>();
  std::mutex ev_mu;
  std::vector<AdvJson> events;
  std::unique_ptr<BridgeAdvertisementMonitor> mon;

  explicit Rig(std::string id = "B1", bool fake_sleep = true, bool with_dev = true, bool real_clock = false) {
    AdvMonitorDeps deps;
    if (!real_clock) deps.clock = &clock;
    deps.io = io;
    if (fake_sleep) deps.sleeper = &sleeper;
    auto conn = std::make_shared<devices::DebugConnection>(with_dev ? fake.open() : nullptr);
    mon = std::make_unique<BridgeAdvertisementMonitor>(
        conn, id,
        [this](const AdvJson& e) {
          std::lock_guard lock(ev_mu);
          events.push_back(e);
        },
        nullptr, nullptr, true, deps);
  }
  std::vector<AdvJson> status_events() {
    std::lock_guard lock(ev_mu);
    std::vector<AdvJson> out;
    for (const auto& e : events)
      if (e.value("event_type", "") == "ble_monitor_status") out.push_back(e);
    return out;
  }
};

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return p();
}

int count(const core::logging::ScopedCapture& cap, std::string_view text) {
  int n = 0;
  for (const auto& m : cap.messages())
    if (m.find(text) != std::string::npos) ++n;
  return n;
}

platform::OsError os_error(int err, const char* text = "") { return platform::OsError(err, text); }

// ---------------------------------------------------------------- lifecycle and status

TEST(AdvMonitorLifecycle, StatusHealthAndStopOfAMonitorNeverStarted) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  AdvJson st = r.mon->get_status();
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "healthy", "connection_healthy", "consecutive_errors",
                                            "last_successful_read", "time_since_success", "total_advertisements",
                                            "unique_devices", "thread_alive"}));
  EXPECT_FALSE(st["thread_alive"].get<bool>());
  EXPECT_TRUE(st["healthy"].get<bool>());
  r.clock.advance(60s);
  EXPECT_TRUE(r.mon->is_healthy());  // exactly 60 s still follows the other rules
  EXPECT_DOUBLE_EQ(r.mon->get_status()["time_since_success"].get<double>(), 60.0);
  r.clock.advance(1ms);
  EXPECT_FALSE(r.mon->is_healthy());
  Rig fresh;
  fresh.mon->consecutive_errors.store(2);  // a recent read, two errors
  EXPECT_FALSE(fresh.mon->is_healthy());

  r.mon->stop();
  EXPECT_EQ(r.io->forgets.load(), 1);
  EXPECT_EQ(r.io->disarms.load(), 0);  // v1: nothing to disarm
  EXPECT_TRUE(cap.contains("Stopped BLE advertisement monitor for device B1"));
}

TEST(AdvMonitorLifecycle, StartTwiceMakesOneThreadAndStopEndsIt) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  r.io->on_info = [](devices::DebugConnection&) { return info_cbor("B1", Value(std::int64_t{0x80})); };
  r.mon->start();
  r.mon->start();
  EXPECT_EQ(count(cap, "Started BLE advertisement monitor for device B1"), 1);
  EXPECT_TRUE(r.mon->thread_alive());
  r.mon->pause();
  r.mon->pause();
  r.mon->resume();
  EXPECT_FALSE(r.mon->is_paused());
  r.mon->stop();
  EXPECT_FALSE(r.mon->thread_alive());
  EXPECT_TRUE(cap.contains("BLE advertisement monitoring stopped for device B1"));
  EXPECT_FALSE(cap.contains("Advertisement monitor loop failed"));
}

// A slot report still in flight when stop() forgets the bridge (its thread
// outlived the join) must not put the stopped bridge back in the reports.
TEST(AdvMonitorLifecycle, SlotReportInFlightDuringStopAddsNothingBack) {
  Rig r;
  auto& m = *r.mon;
  m.use_v2.store(true);
  std::mutex mu;
  std::condition_variable cv;
  bool listing = false, released = false;
  r.io->on_slots = [&] {
    std::unique_lock lock(mu);
    listing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::vector<devices::SlotInfo>{};
  };
  std::thread report([&] { m._maybe_report_slots(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return listing; });
  }
  m.stop();
  EXPECT_EQ(r.io->forgets.load(), 1);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  report.join();
  EXPECT_EQ(r.io->updates.load(), 0) << "the stopped bridge was reported again after it was forgotten";
}

// ---------------------------------------------------------------- start-up

TEST(AdvMonitorStartup, ModeChoiceFromTheFeatureWord) {
  struct Case {
    const char* name;
    Value features;
    bool v2_lib;
    bool subscribe_fails;
    bool want_v2, want_stream;
    int want_entries;
  };
  const Case cases[] = {
      {"v1 ring, small reports", Value(std::int64_t{0}), false, false, false, false, 4},
      {"v1 stream, big reports", Value(std::int64_t{0x180}), false, false, false, true, 17},
      {"v2", Value(std::int64_t{0x280}), true, false, true, false, 17},
      {"v2 refused subscription falls back to stream", Value(std::int64_t{0x380}), true, true, false, true, 17},
      {"features text: probe and capabilities fail", Value(std::string("x")), true, false, false, false, 17},
      {"features negative", Value(std::int64_t{-1}), true, false, false, false, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
    Rig r;
    r.io->v2 = c.v2_lib;
    r.io->subscribe_fails = c.subscribe_fails;
    const std::string cbor = info_cbor("B1", c.features);
    r.io->on_info = [&](devices::DebugConnection&) { return cbor; };
    r.mon->start();
    ASSERT_TRUE(eventually([&] { return cap.contains("legacy max_entries") || cap.contains("using max_entries") ||
                                        cap.contains("Failed to check crash on startup"); }));
    // The stream is switched on after the max_entries line, its handler installed last.
    if (c.want_stream) { ASSERT_TRUE(eventually([&] { return r.io->handler_sets.load() >= 1; })); }
    EXPECT_EQ(r.mon->use_v2.load(), c.want_v2);
    EXPECT_EQ(r.mon->stream_supported.load(), c.want_stream);
    EXPECT_EQ(r.mon->max_entries.load(), c.want_entries);
    if (c.want_v2) { EXPECT_TRUE(eventually([&] { return r.mon->maintenance_alive(); })); }
    r.mon->stop();
    EXPECT_FALSE(r.mon->maintenance_alive());
    if (c.want_v2) { EXPECT_EQ(r.io->disarms.load(), 1); }
    if (c.want_stream) { EXPECT_GE(r.io->handler_sets.load(), 2); }  // installed, then removed on stop
  }
}

// ---------------------------------------------------------------- cycle and error ladder

TEST(AdvMonitorCycle, ErrorLadderBackoffsClassesAndRecovery) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  auto& m = *r.mon;
  // Ring read errors: a time-out is no disconnection; a gone device is.
  const double b1 = m.error_ladder(std::make_exception_ptr(platform::TimeoutError("HID timeout")));
  EXPECT_DOUBLE_EQ(b1, 1.0);
  EXPECT_TRUE(cap.contains("Error reading advertisements (error #1): HID timeout"));
  EXPECT_FALSE(m.connection_healthy.load());
  // Second error: recovery (ring reset answers) and a disconnection's 2.0 s floor.
  const double b2 = m.error_ladder(std::make_exception_ptr(os_error(ENOENT)));
  EXPECT_TRUE(cap.contains("Device disconnection detected (error #2)"));
  EXPECT_TRUE(cap.contains("Connection recovery successful"));
  EXPECT_DOUBLE_EQ(b2, 2.0);
  EXPECT_EQ(m.consecutive_errors.load(), 0);
  EXPECT_EQ(m._recoveries_without_read.load(), 1);
  EXPECT_FALSE(m.recovery_in_progress());
  // Empty texts are classified by errno.
  for (int err : {ECANCELED, EBADF}) {
    m.consecutive_errors.store(0);
    EXPECT_DOUBLE_EQ(m.error_ladder(std::make_exception_ptr(os_error(err))), 2.0);
  }
  // Backoffs with no recovery success: 1 2 4 8 16 30 30.
  r.io->on_call = [](int) -> std::optional<std::string> { throw std::runtime_error("io"); };
  r.io->on_info = [](devices::DebugConnection&) -> std::string { throw std::runtime_error("io"); };
  m.consecutive_errors.store(0);
  std::vector<double> got;
  for (int i = 0; i < 7; ++i) got.push_back(m.error_ladder(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_EQ(got, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(cap.contains("Connection recovery failed. Will retry in 30.0s"));
  EXPECT_EQ(m.consecutive_errors.load(), 7);
}

TEST(AdvMonitorCycle, PercentInTheBridgeIdentifierIsLoggedAsIsMend) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r("B%s%d");
  EXPECT_DOUBLE_EQ(r.mon->error_ladder(std::make_exception_ptr(std::runtime_error("x"))), 1.0);
  EXPECT_TRUE(cap.contains("BLE ADV [B%s%d]: Error reading advertisements (error #1): x"));
  r.clock.advance(61s);
  r.mon->_no_data_step(false);
  EXPECT_TRUE(cap.contains("BLE ADV [B%s%d]: No advertisements received for 61.0s."));
}

TEST(AdvMonitorCycle, UnproductiveRecoveriesForceAReconnect) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  r.mon->_recoveries_without_read.store(2);
  r.mon->consecutive_errors.store(1);
  r.io->on_list = [] { return AdvMonitorIo::DeviceList{}; };
  (void)r.mon->error_ladder(std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_TRUE(cap.contains("(forcing HID reconnect — 2 'successful' recoveries without a clean read)"));
  EXPECT_TRUE(cap.contains("(forced HID reconnect — skipping health-check steps)"));
  EXPECT_TRUE(cap.contains("No HID devices available for reconnection"));
  EXPECT_EQ(r.io->count(devices::INS::ADV_RING_RESET), 0);
}

TEST(AdvMonitorCycle, PendingDisconnectOfTheMaintenanceThreadIsRaisedOnce) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  r.io->on_info = [](devices::DebugConnection&) { return info_cbor("B1", Value(std::int64_t{0x80})); };
  r.mon->_hid_disconnect_pending.store(
      std::make_shared<const std::exception_ptr>(std::make_exception_ptr(os_error(ENODEV, "device is not connected"))));
  r.mon->start();
  ASSERT_TRUE(eventually([&] { return cap.contains("Device disconnection detected (error #1)"); }));
  ASSERT_TRUE(eventually([&] { return r.mon->consecutive_errors.load() == 0; }));
  r.mon->stop();
  EXPECT_EQ(count(cap, "Device disconnection detected"), 1);
}

TEST(AdvMonitorCycle, StopDuringThirtySecondBackoffReturnsAtOnceMend) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r("B1", /*fake_sleep=*/false);
  r.mon->error_backoff_base = 30.0;
  r.io->on_call = [](int) -> std::optional<std::string> { throw std::runtime_error("ring read failed"); };
  r.mon->start();
  ASSERT_TRUE(eventually([&] { return cap.contains("Error reading advertisements (error #1)"); }));
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  r.mon->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Well under the 30 s backoff and the 4 s join bound, with room for a loaded machine.
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(r.mon->thread_alive());
  EXPECT_EQ(count(cap, "Error reading advertisements"), 1);
}

// On the real clock the naps wait on their own word: each keeps its length,
// stop ends one at once, and a restarted monitor waits again.
TEST(AdvMonitorCycle, RealClockNapsKeepTheirLengthEndAtStopAndWaitAgainAfterRestart) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r("B1", /*fake_sleep=*/false, /*with_dev=*/true, /*real_clock=*/true);
  const int read = r.mon->read_ins;
  r.io->on_call = [read](int ins) -> std::optional<std::string> {
    if (ins == read) return std::string();  // an empty ring: 0.05 s, then the no-data step's 0.5 s
    return std::string(1, static_cast<char>(ins));
  };
  r.mon->start();
  ASSERT_TRUE(eventually([&] { return r.io->count(read) >= 1; }));
  std::this_thread::sleep_for(1200ms);
  // Three cycles of 0.55 s fit at most; naps that did not wait would read thousands of times.
  EXPECT_GE(r.io->count(read), 2);
  EXPECT_LE(r.io->count(read), 4);
  r.mon->stop();
  EXPECT_FALSE(r.mon->thread_alive());

  r.mon->error_backoff_base = 30.0;
  r.io->on_call = [read](int ins) -> std::optional<std::string> {
    if (ins == read) throw std::runtime_error("ring read failed");
    return std::string(1, static_cast<char>(ins));
  };
  const int before = r.io->count(read);
  r.mon->start();
  ASSERT_TRUE(eventually([&] { return cap.contains("Error reading advertisements (error #1)"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.io->count(read), before + 1);  // the 30 s back-off holds after the restart
  const auto t0 = std::chrono::steady_clock::now();
  r.mon->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(r.mon->thread_alive());
}

// ---------------------------------------------------------------- no data

TEST(AdvMonitorNoData, EpisodeEventLightweightRecoveryAndResumedEvent) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  auto& m = *r.mon;
  r.clock.advance(61s);
  m._no_data_step(false);
  EXPECT_TRUE(cap.contains("No advertisements received for 61.0s. Entering UNHEALTHY state"));
  EXPECT_TRUE(cap.contains("Lightweight recovery succeeded"));
  EXPECT_EQ(r.io->count(devices::INS::ADV_RING_RESET), 1);
  auto st = r.status_events();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["status"], "unhealthy");
  EXPECT_EQ(st[0]["reason"], "NO_DATA_TIMEOUT");
  EXPECT_DOUBLE_EQ(st[0]["no_data_elapsed_sec"].get<double>(), 61.0);
  EXPECT_FALSE(m.connection_healthy.load());
  // Next cycle: not overdue, healthy again without data; no healthy event yet.
  m._no_data_step(false);
  EXPECT_TRUE(m.connection_healthy.load());
  EXPECT_EQ(r.status_events().size(), 1u);
  // Data back: the healthy event once.
  m._no_data_step(true);
  m._no_data_step(true);
  st = r.status_events();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1]["status"], "healthy");
  EXPECT_EQ(st[1]["reason"], "ADS_RESUMED");
  EXPECT_FALSE(st[1].contains("no_data_elapsed_sec"));
}

TEST(AdvMonitorNoData, ThirdEpisodeForcesReconnectAndFailedResetEscalates) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  auto& m = *r.mon;
  r.io->on_list = [] { return AdvMonitorIo::DeviceList{}; };
  for (int i = 0; i < 3; ++i) {
    r.clock.advance(61s);
    m._no_data_step(false);
    m._no_data_step(false);  // the cycle between episodes
  }
  EXPECT_EQ(count(cap, "Escalating to full connection recovery"), 1);
  EXPECT_TRUE(cap.contains("repeated NO_DATA episodes despite 'successful' recoveries"));
  // v1 with a refused ring reset escalates at once.
  r.io->on_call = [](int) -> std::optional<std::string> { throw std::runtime_error("refused"); };
  r.clock.advance(61s);
  m._no_data_step(false);
  EXPECT_TRUE(cap.contains("Lightweight recovery failed: refused"));
  EXPECT_EQ(count(cap, "Escalating to full connection recovery"), 2);
}

TEST(AdvMonitorNoData, V2QuietAirAfterOneEpisodeWhileTheRingHeadStandsStill) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  auto& m = *r.mon;
  m.use_v2.store(true);
  r.io->on_head = [] { return std::int64_t{57}; };
  r.clock.advance(61s);
  m._no_data_step(false);  // first overdue period: no verdict, an episode
  EXPECT_EQ(count(cap, "Entering UNHEALTHY state"), 1);
  EXPECT_EQ(r.io->subscribes.load(), 1);  // forced rebuild
  r.clock.advance(61s);
  m._no_data_step(false);  // 57 then 57: idle
  EXPECT_EQ(count(cap, "Entering UNHEALTHY state"), 1);
  EXPECT_TRUE(cap.contains("no advertisements for 2.0 min and the bridge recorded none either (ring head 57 unchanged)"));
  EXPECT_TRUE(m.connection_healthy.load());
  EXPECT_EQ(m._no_data_recovery_streak.load(), 0);
  r.clock.advance(61s);
  m._no_data_step(false);
  EXPECT_EQ(count(cap, "nothing in range; not recovering"), 1);  // relogged only after 1800 s
  m._no_data_step(true);
  EXPECT_TRUE(cap.contains("advertisements back after"));
  EXPECT_EQ(m._quiet_since.load(), 0.0);
}

// The quiet minutes run on the monotonic clock: a wall clock stepped 8 h
// either way while nothing is in range leaves the minutes told at its end.
TEST(AdvMonitorNoData, AWallClockStepLeavesTheQuietMinutes) {
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
    Rig r;
    auto& m = *r.mon;
    m.use_v2.store(true);
    r.io->on_head = [] { return std::int64_t{57}; };
    r.clock.advance(61s);
    m._no_data_step(false);
    r.clock.advance(61s);
    m._no_data_step(false);
    ASSERT_TRUE(cap.contains("no advertisements for 2.0 min and the bridge recorded none either"));
    r.clock.set_time(r.clock.time() + step);
    r.clock.advance(61s);
    m._no_data_step(false);
    m._no_data_step(true);
    EXPECT_TRUE(cap.contains("advertisements back after 3.0 min with nothing in range"));
  }
}

// ---------------------------------------------------------------- maintenance

TEST(AdvMonitorMaintenance, SlotsFallBackToRoutesKeepaliveRefusalOnceAndStallLadder) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  auto& m = *r.mon;
  m.use_v2.store(true);
  m._maybe_report_slots();
  EXPECT_EQ(r.io->slot_lists.load(), 1);
  EXPECT_EQ(r.io->route_lists.load(), 1);
  EXPECT_EQ(r.io->updates.load(), 1);
  m._maybe_report_slots();  // within POLL_SEC: nothing
  EXPECT_EQ(r.io->updates.load(), 1);
  r.clock.advance(2s);
  m._maybe_report_slots();
  EXPECT_EQ(r.io->slot_lists.load(), 1);  // routes for good
  EXPECT_EQ(r.io->route_lists.load(), 2);

  m._maybe_send_keepalive();
  m._maybe_send_keepalive();
  EXPECT_EQ(count(cap, "USB-liveness keepalive armed (timeout=600s, max_attempts=3"), 1);
  r.io->on_arm = []() -> KeepaliveStatus { throw devices::MgmtHidStatusError(10, 0x30); };
  m._maybe_send_keepalive();
  m._maybe_send_keepalive();
  EXPECT_EQ(count(cap, "did not accept the USB-liveness keepalive (status=0x0a)"), 1);
  EXPECT_FALSE(m.keepalive_enabled.load());
  EXPECT_EQ(r.io->arms.load(), 3);
  m.stop();
  EXPECT_EQ(r.io->disarms.load(), 0);  // refused: never disarmed

  // Puller: 14.9 s nothing; 37.6 s light rebuild; +10 s nothing; +20 s escalation.
  Rig p;
  p.mon->use_v2.store(true);
  double stall = 14.9;
  p.io->on_stall = [&] { return stall; };
  p.io->on_list = [] { return AdvMonitorIo::DeviceList{}; };
  p.clock.advance(100s);
  p.mon->_check_puller_health();
  EXPECT_EQ(p.io->subscribes.load(), 0);
  stall = 37.6;
  p.mon->_check_puller_health();
  EXPECT_EQ(p.io->subscribes.load(), 1);
  EXPECT_TRUE(cap.contains("forcing v2 client rebuild — adv puller stalled 38s (no successful read)"));
  p.clock.advance(10s);
  p.mon->_check_puller_health();
  EXPECT_FALSE(cap.contains("adv puller still stalled"));
  p.clock.advance(10s);
  p.mon->_check_puller_health();
  EXPECT_TRUE(cap.contains("adv puller still stalled 38s after light rebuild"));
  EXPECT_TRUE(cap.contains("(forced HID reconnect — skipping health-check steps)"));
}

TEST(AdvMonitorMaintenance, ConnInfoTransportErrorBecomesThePendingDisconnect) {
  Rig r;
  auto& m = *r.mon;
  m.use_v2.store(true);
  struct ThrowingIo : FullIo {
    AdvJson read_conn_info_v1_shape(const MgmtHidDevice&, double) override { throw platform::OsError(ENODEV, "gone"); }
  };
  // The real rig's access answers; a throwing one is swapped in through a new monitor.
  auto io = std::make_shared<ThrowingIo>();
  AdvMonitorDeps deps;
  deps.clock = &r.clock;
  deps.io = io;
  deps.sleeper = &r.sleeper;
  BridgeAdvertisementMonitor mon(std::make_shared<devices::DebugConnection>(r.fake.open()), "B2", {}, nullptr, nullptr,
                                 true, deps);
  mon.use_v2.store(true);
  mon._ensure_maintenance_thread();
  ASSERT_TRUE(eventually([&] { return mon._hid_disconnect_pending.load() != nullptr; }));
  EXPECT_TRUE(eventually([&] { return io->arms.load() >= 1; }));  // the keepalive still runs
  mon.stop();
  EXPECT_FALSE(mon.maintenance_alive());
}

// ---------------------------------------------------------------- recovery ladder

TEST(AdvMonitorRecovery, RungsInOrder) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  Rig r;
  auto& m = *r.mon;
  m.next_seq.store(9);
  EXPECT_TRUE(m._attempt_connection_recovery());
  EXPECT_EQ(m.next_seq.load(), 0);
  EXPECT_TRUE(cap.contains("Ring reset successful"));
  // Reset refused; the probe's payload decides.
  std::string probe = std::string(1, devices::INS::ADV_RING_READ) + std::string(6, '\0');
  r.io->on_call = [&](int ins) -> std::optional<std::string> {
    if (ins == devices::INS::ADV_RING_RESET) throw std::runtime_error("refused");
    return probe;
  };
  r.io->on_info = [](devices::DebugConnection&) { return info_cbor(std::nullopt, Value(std::int64_t{0})); };
  r.io->on_list = [] { return AdvMonitorIo::DeviceList{}; };
  bool rebooted = false;
  m.recovery_reboot_cb = [&](const BridgeAdvertisementMonitor::ConnectionPtr&) { return rebooted = true; };
  EXPECT_FALSE(m._attempt_connection_recovery());
  EXPECT_TRUE(cap.contains("Ring read probe returned empty payload"));
  EXPECT_TRUE(cap.contains("Device info read returned empty data"));
  EXPECT_TRUE(rebooted);
  EXPECT_TRUE(cap.contains("issued last-resort bridge software-reboot"));
  EXPECT_TRUE(cap.contains("All connection recovery attempts failed"));
  EXPECT_FALSE(m.recovery_in_progress());
  probe[3] = 1;
  EXPECT_TRUE(m._attempt_connection_recovery());
  EXPECT_TRUE(cap.contains("Ring read probe returned non-empty payload"));
}

// Two bridges on the bus: A (the monitor's) re-plugged under a new path, B
// answering first in enumeration order.
struct TwoBridges {
  Rig rig{"A1"};
  devices::HidDebugFake a2{rig.bus};
  devices::HidDebugFake b{rig.bus};
  std::shared_ptr<devices::DebugHidDevice> a_dev, b_dev;
  TwoBridges() {
    rig.io->on_info = [this](devices::DebugConnection& c) {
      const auto dev = c.hid_device();
      return info_cbor(dev && dev->descriptor().path == b.path() ? "B9" : "A1", Value(std::int64_t{0}));
    };
  }
  AdvMonitorIo::DeviceList fresh() {
    b_dev = b.open();
    a_dev = a2.open();
    return {b_dev, a_dev};
  }
};

TEST(AdvMonitorRecovery, RebindsToItsOwnBridgeNotTheFirstAnsweringMend) {
  for (const bool fresh_enumeration : {true, false}) {
    SCOPED_TRACE(fresh_enumeration ? "fresh enumeration" : "registry fallback");
    core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
    TwoBridges t;
    std::vector<std::shared_ptr<devices::DebugHidDevice>> opened;
    if (fresh_enumeration) {
      t.rig.io->on_list = [&] { return t.fresh(); };
    } else {
      t.rig.io->registry = {t.b.path(), t.a2.path()};
      t.rig.io->on_open = [&](const std::string& p) {
        auto d = p == t.b.path() ? t.b.open() : t.a2.open();
        opened.push_back(d);
        return d;
      };
    }
    const auto old_path = t.rig.mon->connection.load()->hid_device()->descriptor().path;
    EXPECT_TRUE(t.rig.mon->_attempt_connection_recovery(true));
    const auto now = t.rig.mon->connection.load()->hid_device();
    EXPECT_EQ(now->descriptor().path, t.a2.path());
    EXPECT_NE(now->descriptor().path, old_path);
    EXPECT_TRUE(cap.contains("path rotation detected during recovery — old=...b'"));
    EXPECT_TRUE(cap.contains("is another bridge; closing + trying next"));
    // B: only the monitor's own old path was invalidated, never B's.
    EXPECT_EQ(t.rig.io->invalidated, (std::vector<std::string>{old_path}));
    if (!fresh_enumeration) { ASSERT_EQ(opened.size(), 2u); }  // the ladder opened its own devices
  }
}

TEST(AdvMonitorRecovery, StopInsideRungFourEndsWithoutRebindOrReboot) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  TwoBridges t;
  bool rebooted = false;
  t.rig.mon->recovery_reboot_cb = [&](const BridgeAdvertisementMonitor::ConnectionPtr&) { return rebooted = true; };
  const auto before = t.rig.mon->connection.load();
  t.rig.io->on_list = [&] { return t.fresh(); };
  t.rig.io->on_echo = [&](devices::DebugConnection&) { t.rig.mon->stop_flag.store(true); };
  EXPECT_FALSE(t.rig.mon->_attempt_connection_recovery(true));
  EXPECT_EQ(t.rig.mon->connection.load(), before);
  EXPECT_FALSE(rebooted);
  EXPECT_FALSE(cap.contains("All connection recovery attempts failed"));
  EXPECT_FALSE(cap.contains("HID reconnection successful"));
}

TEST(AdvMonitorRecovery, V1MonitorWhoseProbeFailedSwitchesToV2AfterReconnect) {
  core::logging::ScopedCapture cap(ADV_MONITOR_LOGGER);
  TwoBridges t;
  t.rig.io->v2 = true;
  t.rig.io->on_info = [](devices::DebugConnection&) { return info_cbor("A1", Value(std::int64_t{0x200})); };
  t.rig.io->on_list = [&] { return AdvMonitorIo::DeviceList{t.a2.open()}; };
  t.rig.mon->_v2_probe_error.store(std::make_shared<const std::string>("timeout"));
  EXPECT_TRUE(t.rig.mon->_attempt_connection_recovery(true));
  EXPECT_TRUE(t.rig.mon->use_v2.load());
  EXPECT_EQ(t.rig.mon->_v2_probe_error.load(), nullptr);
  EXPECT_EQ(t.rig.io->subscribes.load(), 1);
  EXPECT_TRUE(cap.contains("mgmt-HID v2 enabled after reconnect (features=0x0200)"));
  EXPECT_TRUE(t.rig.mon->maintenance_alive());
  t.rig.mon->stop();
}

TEST(PyText, BytesRepr) {
  EXPECT_EQ(core::pytext::repr_bytes(std::string("/dev/hidraw3")), "b'/dev/hidraw3'");
  EXPECT_EQ(core::pytext::repr_bytes(std::string("a'b\\\x01\xff\n", 7)), "b\"a'b\\\\\\x01\\xff\\n\"");
  EXPECT_EQ(core::pytext::repr_bytes(std::string("'\"")), "b'\\'\"'");
}

}  // namespace
}  // namespace talvenor::bridge
