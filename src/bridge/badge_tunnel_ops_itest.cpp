// The badge time push and settings cache through the production tunnel operations,
// the real management channel and the virtual bridge with a badge behind it.
#include "bridge/badge_tunnel_ops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/upkeep/badge_settings_sync.h"
#include "devices/upkeep/badge_time_sync.h"
#include "devices/manager/device_manager.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using devices::TzHint;
using testing::hex_bytes;

const std::string MAC = hex_bytes("0A 1B 2C 3D 4E 5F");
constexpr std::int64_t T0 = 1700000000;

struct Rig {
  VirtualBridgeRig rig;
  std::mutex mu;  // guards answers and seen
  std::deque<std::string> answers;  // hex; empty: 90 00
  std::vector<std::string> seen;
  std::function<void()> on_command;
  std::shared_ptr<devices::VirtualBadge> badge;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  MgmtChannel ch{{.backend = &rig.bus(), .clock = &clock, .sleeper = &sleeper}};
  std::shared_ptr<devices::DebugHidDevice> dev = rig.device();
  devices::BadgeTimeSync time_sync{{.clock = &clock,
                                    .sleeper = &sleeper,
                                    .env = [](const char*) { return std::optional<std::string>(); },
                                    .offset_minutes_at = [](std::int64_t t) -> std::int64_t {
                                      return t < T0 + 86400 ? 60 : 120;
                                    }}};
  devices::BadgeSettingsSync settings_sync{
      {.clock = &clock, .env = [](const char*) { return std::optional<std::string>(); }}};

  Rig() {
    badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
        .mac = MAC, .latency_ms = 0, .custom_cmd_handler = [this](const std::string& apdu) {
          std::function<void()> hook;
          std::string answer = "90 00";
          {
            std::lock_guard lock(mu);
            seen.push_back(apdu);
            hook = on_command;
            if (!answers.empty()) {
              answer = answers.front();
              answers.pop_front();
            }
          }
          if (hook) hook();
          return hex_bytes(answer);
        }});
    rig.bridge->attach_badge(badge, 1);
    clock.set_time(static_cast<double>(T0));
    const auto ops = make_badge_tunnel_ops(&ch);
    time_sync.set_tunnel(ops);
    settings_sync.set_tunnel(ops);
  }
  void answer(std::vector<std::string> a) {
    std::lock_guard lock(mu);
    answers.assign(a.begin(), a.end());
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu);
    return seen;
  }
  bool push(const std::string& serial, devices::TunnelSyncOptions o = {}) {
    return time_sync.sync_badge_time_via_tunnel(*dev, MAC, serial, o);
  }
};

const TzHint HINT{60, T0 + 86400, 120};

TEST(BadgeTunnelOpsE2E, TimePushOutcomes) {
  Rig r;
  core::logging::ScopedCapture cap(devices::BADGE_TIME_SYNC_LOGGER);
  // ok, with the pinned second and the hint.
  EXPECT_TRUE(r.push("B1", {.now_utc = T0}));
  ASSERT_EQ(r.commands().size(), 1u);
  EXPECT_EQ(r.commands()[0], devices::build_store_time_apdu(T0, HINT));

  // 6D00 remembered per firmware text.
  r.answer({"6D 00"});
  EXPECT_FALSE(r.push("B2", {.fw_version = "3.1", .now_utc = T0}));
  EXPECT_EQ(r.time_sync.unsupported_fw("B2"), "3.1");
  r.clock.advance(2h);
  EXPECT_FALSE(r.push("B2", {.fw_version = "3.1"}));
  EXPECT_EQ(r.commands().size(), 2u);

  // 6A80, then the time-only form through the tunnel.
  r.answer({"6A 80", "90 00"});
  EXPECT_TRUE(r.push("B3", {.now_utc = T0}));
  ASSERT_EQ(r.commands().size(), 4u);
  EXPECT_EQ(r.commands()[3], devices::build_store_time_apdu(T0, std::nullopt));
  EXPECT_EQ(cap.messages().back(), "badge_time_synced_tunnel serial=B3 utc=1700000000 (utc-only; fw without tz)");

  // A second past 40 bits: the channel's builder refuses it, a failed push.
  cap.clear();
  EXPECT_FALSE(r.push("B4", {.now_utc = std::int64_t{1} << 40}));
  EXPECT_EQ(cap.messages()[0],
            "badge_time_sync_tunnel_failed serial=B4 error=timestamp out of 40-bit range: 1099511627776");
  EXPECT_EQ(r.commands().size(), 4u);
}

TEST(BadgeTunnelOpsE2E, NoRouteTakesTheAttemptBack) {
  Rig r;
  r.rig.bridge->detach_badge(1);
  r.ch.get_client_for(*r.dev)->invalidate_caches();
  core::logging::ScopedCapture cap(devices::BADGE_TIME_SYNC_LOGGER);
  EXPECT_FALSE(r.push("B1"));
  EXPECT_EQ(r.time_sync.last_attempt("B1"), std::nullopt);
  EXPECT_EQ(cap.records().size(), 0u);
  r.rig.bridge->attach_badge(r.badge, 1);
  r.ch.get_client_for(*r.dev)->invalidate_caches();
  EXPECT_TRUE(r.push("B1"));
  EXPECT_EQ(r.commands().size(), 1u);
}

TEST(BadgeTunnelOpsE2E, BusyBadgeIsAFailedPush) {
  Rig r;
  // While one custom command is held inside the badge, the push meets a busy tunnel
  // on every retry.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  r.on_command = [&] {
    std::unique_lock lock(m);
    if (holding) return;
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  std::thread first([&] { r.ch.push_badge_time(*r.dev, MAC, {.unix_ts = T0}); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  core::logging::ScopedCapture cap(devices::BADGE_TIME_SYNC_LOGGER);
  const auto other = r.rig.device();
  const bool pushed = r.time_sync.sync_badge_time_via_tunnel(*other, MAC, "B1");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(pushed);
  ASSERT_FALSE(cap.messages().empty());
  EXPECT_EQ(cap.messages().back().rfind("badge_time_sync_tunnel_failed serial=B1 status=busy sw=None error=", 0), 0u)
      << cap.messages().back();
}

// Values document: clock, uv_timeout 30, ble_enabled, hint; policy: ble_enabled mask.
const std::string VALUES_BODY = "01 00 00 00 00 01 02 01 00 00 1E 00 00 3C 08 01 14 00 3C 00 66 08 B5 90 00 78";
const std::string POLICY_BODY = "01 08 01";

TEST(BadgeTunnelOpsE2E, SettingsReportsFromTheVirtualBadge) {
  Rig r;
  core::logging::ScopedCapture cap(devices::BADGE_SETTINGS_SYNC_LOGGER);
  r.answer({VALUES_BODY + " 90 00", POLICY_BODY + " 90 00"});
  const devices::BadgeSettingsReport full = r.settings_sync.refresh_via_tunnel(*r.dev, MAC, "B1", "1.0");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ((*full)["unsupported"], false);
  EXPECT_EQ((*full)["device_unix_ts"], 258);
  EXPECT_EQ((*full)["settings"].dump(), R"({"uv_timeout_index":30,"ble_enabled":true})");
  EXPECT_EQ(r.commands(), (std::vector<std::string>{devices::build_load_settings_apdu(0),
                                                    devices::build_load_settings_apdu(1)}));

  // The hash is the SHA-256 of Python's sorted compact JSON of the fingerprint map,
  // rebuilt from the report.
  const char* script =
      "import hashlib, json, sys\n"
      "r = json.loads(sys.stdin.read())\n"
      "def part(values, absent, tz):\n"
      "    return {'values': values, 'absent': [i for i in absent if i != 0],\n"
      "            'tz': None if tz is None else [tz['offset_now'], tz['next_dst_change'], tz['offset_after']],\n"
      "            'unknown_ids': [], 'complete': True}\n"
      "m = {'values': part(r['settings'], r['absent'], r['tz']), 'policy': part(r['policy'], r['policy_absent'], None)}\n"
      "t = json.dumps(m, sort_keys=True, separators=(',', ':'))\n"
      "print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n";
  core::ProcessOptions options;
  options.input = full->dump();
  options.timeout = 30s;
  const auto py = core::run_process({"/usr/bin/python3", "-c", script}, options);
  ASSERT_TRUE(py.ok()) << py.output;
  EXPECT_EQ(core::pytext::strip(py.output), (*full)["hash"].get<std::string>());

  // 6D 00: the unsupported report; 69 82: locked, nothing stored for that badge.
  r.answer({"6D 00"});
  const devices::BadgeSettingsReport unsupported = r.settings_sync.refresh_via_tunnel(*r.dev, MAC, "B2", "1.0");
  ASSERT_NE(unsupported, nullptr);
  EXPECT_EQ(unsupported->dump(), R"({"unsupported":true,"sw":"0x6d00","source":"tunnel","read_at":1700000000})");
  r.answer({"69 82"});
  cap.clear();
  EXPECT_EQ(r.settings_sync.refresh_via_tunnel(*r.dev, MAC, "B3", "1.0"), nullptr);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"badge_settings_locked serial=B3 (needs a badgelink session)"});
  EXPECT_EQ(r.settings_sync.cached_report("B1"), full);
}

// ---------------------------------------------------------------- the device manager's enumeration

// A bridge's debug interface (the version 1 responder with the virtual management
// bridge behind it) on the virtual bus, enumerated through the real debug channel and
// the real management channel's route operations.
struct ScanRig {
  platform::hid::VirtualHidBus bus;
  std::unique_ptr<devices::HidDebugFake> bridge = std::make_unique<devices::HidDebugFake>(bus);
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  MgmtChannel ch{{.backend = &bus, .clock = &clock, .sleeper = &sleeper}};
  devices::DeviceProtocol protocol;
  std::vector<std::string> tunnel_pushes;
  std::vector<std::string> refreshes;
  devices::EventBus events{1};
  std::shared_ptr<devices::DeviceEnumeration> en;
  std::unique_ptr<devices::DeviceManager> dm;

  ScanRig() {
    clock.set_time(static_cast<double>(T0));
    bridge->set_device_info(core::cbor::encode(core::cbor::Value(core::cbor::Map{
        {core::cbor::Value(1), core::cbor::Value("B100")}, {core::cbor::Value(4), core::cbor::Value(0x201)}})));
    protocol.DebugConnection = [](std::shared_ptr<devices::DebugHidDevice> d) {
      return std::make_shared<devices::DebugConnection>(std::move(d));
    };
    protocol.hid_list_devices = [this] { return devices::list_devices(bus); };
    devices::DeviceManagerLinks links;
    add_route_operations(links, &ch);
    en = std::make_shared<devices::DeviceEnumeration>(devices::DeviceEnumerationOptions{
        .host_name = [] { return std::string("PC-7"); },
        .sync_badge_time_via_tunnel = [this](const devices::BridgeHidDevice&, std::string_view, const std::string& serial,
                                             const std::string& fw) { tunnel_pushes.push_back(serial + " " + fw); },
        .refresh_via_tunnel = [this](const devices::BridgeHidDevice&, std::string_view, const std::string& serial,
                                     const std::string&) -> devices::BadgeSettingsReport {
          refreshes.push_back(serial);
          return std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"hash", "h-" + serial}});
        },
        .cached_report = [](const std::string&) { return devices::BadgeSettingsReport(); }});
    dm = std::make_unique<devices::DeviceManager>(
        events, devices::DeviceManagerOptions{.clock = &clock,
                                              .protocol = &protocol,
                                              .links = links,
                                              .enumeration = en,
                                              .forget = [](const std::string&) {}});
  }
  ~ScanRig() {
    dm->_close_persistent_conns();
    dm.reset();
    events.shutdown(true);
    ch.shutdown();
  }
  std::vector<std::string> table() const {
    std::vector<std::string> out;
    for (const auto& d : dm->devices()) out.push_back(devices::DeviceManager::_device_key(*d));
    return out;
  }
};

TEST(DeviceEnumerationE2E, BridgeRecordNameAndBadgesBehindIt) {
  ScanRig r;
  auto badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
      .mac = MAC, .latency_ms = 0,
      .talvenor_info = core::cbor::encode(core::cbor::Value(core::cbor::Map{
          {core::cbor::Value(1), core::cbor::Value("S7")}, {core::cbor::Value(2), core::cbor::Value("2.0")},
          {core::cbor::Value(8), core::cbor::Value(70)}}))});
  r.bridge->v2_bridge()->attach_badge(badge, 1);
  core::logging::ScopedCapture cap(devices::DEVICE_MANAGER_LOGGER);
  r.dm->_scan_devices();
  EXPECT_EQ(r.table(), (std::vector<std::string>{"B100:BRIDGE", "S7:BADGE_VIA_BRIDGE"}));
  const auto bridge = r.dm->get_by_serial("B100");
  EXPECT_EQ(bridge->hw_version_int, 0x201);
  EXPECT_EQ(bridge->device_path, r.bridge->path());
  EXPECT_EQ(r.bridge->computer_name(), "PC-7");
  const auto s7 = r.dm->get_all_by_serial("S7");
  ASSERT_EQ(s7.size(), 1u);
  EXPECT_EQ(s7[0]->bridge_serial, "B100");
  EXPECT_EQ(s7[0]->battery_level, 70);
  ASSERT_TRUE(s7[0]->badge_settings);
  EXPECT_EQ((*s7[0]->badge_settings)["hash"], "h-S7");
  EXPECT_EQ(r.tunnel_pushes, std::vector<std::string>{"S7 2.0"});

  // A second scan changes nothing: the state is logged once per change.
  r.dm->_scan_devices();
  int states = 0;
  for (const auto& rec : cap.records()) states += rec.event == "badge_via_bridge_state";
  EXPECT_EQ(states, 1);
  EXPECT_EQ(r.en->_via_bridge_state().at("B100"), "ok");

  // The badge drops its link: the slots are read and it is gone.
  badge->set_connected(false);
  r.bridge->v2_bridge()->set_badge_connected(1, false);
  r.ch.get_client_for(*r.dm->get_connection("B100")->hid_device())->invalidate_caches();
  r.dm->_scan_devices();
  EXPECT_EQ(r.table(), std::vector<std::string>{"B100:BRIDGE"});
  EXPECT_EQ(r.en->_via_bridge_state().at("B100"), "ok_idle");
}

TEST(DeviceEnumerationE2E, ReplugUnderANewPathMovesTheConnection) {
  ScanRig r;
  r.dm->_scan_devices();
  const auto old_conn = r.dm->get_connection("B100");
  ASSERT_NE(old_conn, nullptr);
  const std::string old_path = r.bridge->path();
  r.bridge->unplug();
  r.bridge = std::make_unique<devices::HidDebugFake>(r.bus);
  r.bridge->set_device_info(core::cbor::encode(
      core::cbor::Value(core::cbor::Map{{core::cbor::Value(1), core::cbor::Value("B100")}})));
  ASSERT_NE(r.bridge->path(), old_path);
  r.dm->_scan_devices();
  EXPECT_EQ(r.table(), std::vector<std::string>{"B100:BRIDGE"});
  const auto conn = r.dm->get_connection("B100");
  ASSERT_NE(conn, nullptr);
  EXPECT_NE(conn, old_conn);
  EXPECT_EQ(conn->hid_device()->descriptor().path, r.bridge->path());
  EXPECT_EQ(r.dm->_persistent_conn(old_path), nullptr) << "the old connection is closed and dropped";
  EXPECT_NO_THROW(conn->echo());
}

}  // namespace
}  // namespace talvenor::bridge
