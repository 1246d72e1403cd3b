#include "bridge/bridge_update_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "bridge/bridge_fw_trust.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "update/firmware_source.h"

namespace talvenor::bridge {
namespace {
using namespace std::chrono_literals;

// Sources stating exactly what a test puts here.
struct Sources {
  std::optional<Json> fw_policy, bridge_settings, console;
  std::optional<std::string> damage;
  int console_reads = 0;
  PolicySources make() {
    PolicySources s;
    s.damage = [this](std::string_view) { return damage; };
    s.document_states = [](std::string_view) { return Json(); };
    s.strays = [](std::string_view) { return std::optional<std::string>(); };
    s.effective_fw_policy = [this] { return fw_policy; };
    s.effective_bridge_settings = [this] { return bridge_settings; };
    s.console_settings = [this] {
      ++console_reads;
      return console;
    };
    return s;
  }
};

update::FirmwareDatabase db_with(std::vector<std::string> versions) {
  update::FirmwareDatabase db;
  for (auto& v : versions) {
    update::FirmwareInfo f;
    f.app_version = v;
    db.add_firmware(f);
  }
  return db;
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVENOR_FIRMWARE_HOSTS", "fw.test", 1);
    install_checks_();
  }
  void TearDown() override {
    ::unsetenv("TALVENOR_FIRMWARE_HOSTS");
    update::set_firmware_source_checks({});
  }
  static void install_checks_();
  std::shared_ptr<BridgeUpdateMonitor> make() {
    BridgeUpdateMonitor::Options o;
    o.update_url = "https://fw.test/Firmware/STABLE/";
    o.clock = &clock_;
    o.sources = sources_.make();
    o.firmware_event_handler = [this](const Json& e) { events_.push_back(e); };
    o.load_database = [this](const std::string& url) {
      loads_.push_back(url);
      if (fail_loads_) throw std::runtime_error("list unreachable");
      return db_with({"2.1.0"});
    };
    o.sign_in_busy = [this] { return busy_; };
    return BridgeUpdateMonitor::create(o);
  }
  core::FakeClock clock_;
  Sources sources_;
  std::vector<Json> events_;
  std::vector<std::string> loads_;
  bool fail_loads_ = false;
  std::optional<std::string> busy_;
  core::logging::ScopedCapture cap_{"talvenor_durer.bridge_update"};
};

void Monitor::install_checks_() { install_firmware_source_checks(); }

TEST_F(Monitor, PolicyFromTheCacheInBothLayoutsAndTheChannelSwitch) {
  auto m = make();
  sources_.fw_policy = Json{{"mode", "pinned"}, {"target_version", "2.1.0"}, {"channel_url", "https://fw.test/Firmware/BETA/"}};
  auto p = m->_get_firmware_policy();
  EXPECT_EQ(p.mode, "pinned");
  EXPECT_EQ(p.target_version, "2.1.0");
  EXPECT_EQ(m->update_url, "https://fw.test/Firmware/BETA/");
  EXPECT_EQ(loads_, std::vector<std::string>{"https://fw.test/Firmware/BETA/"});
  ASSERT_TRUE(m->db);
  EXPECT_EQ(sources_.console_reads, 0);

  // Cached for five minutes; `wake` makes the next call read again.
  sources_.fw_policy.reset();
  sources_.bridge_settings = Json{{"firmware_policy", {{"mode", "latest"}}}};
  EXPECT_EQ(m->_get_firmware_policy().mode, "pinned");
  m->wake();
  p = m->_get_firmware_policy();
  EXPECT_EQ(p.mode, "latest");
  EXPECT_FALSE(p.target_version);
  EXPECT_EQ(m->update_url, "https://fw.test/Firmware/STABLE/");  // back to the default channel

  // A channel off the allowed hosts holds updates and fetches nothing.
  sources_.bridge_settings.reset();
  sources_.fw_policy = Json{{"mode", "latest"}, {"channel_url", "https://evil.test/x/"}};
  m->wake();
  loads_.clear();
  p = m->_get_firmware_policy();
  EXPECT_EQ(p.mode, "hold");
  EXPECT_TRUE(p.settings);
  EXPECT_TRUE(loads_.empty());
  EXPECT_TRUE(cap_.contains("Bridge firmware updates held: firmware channel https://evil.test/x/ is not https on an "
                            "allowed firmware host (FirmwareHosts)"));
}

TEST_F(Monitor, NoPolicyAnywhereHoldsAndADamagedDocumentHoldsOnce) {
  auto m = make();
  sources_.console = Json{{"fw_policy", Json::object()}};
  EXPECT_EQ(m->_get_firmware_policy(), (FirmwarePolicy{"hold", std::nullopt, std::nullopt}));
  EXPECT_EQ(sources_.console_reads, 1);

  sources_.console = Json{{"fw_policy", {{"mode", "latest"}}}};
  m->wake();
  EXPECT_EQ(m->_get_firmware_policy().mode, "latest");
  sources_.console.reset();
  m->wake();
  EXPECT_EQ(m->_get_firmware_policy().mode, "hold");
  EXPECT_TRUE(cap_.contains("Firmware policy is no longer stated anywhere; holding the bridge firmware where it is"));

  sources_.damage = "the stored document is damaged";
  m->wake();
  EXPECT_EQ(m->_get_firmware_policy().mode, "hold");
  m->wake();
  m->_get_firmware_policy();
  int held = 0;
  for (const auto& line : cap_.messages()) held += line.starts_with("Bridge firmware updates held: ") ? 1 : 0;
  EXPECT_EQ(held, 1);
}

TEST_F(Monitor, EventsCarryStepAndPackageOnlyWithAStep) {
  auto m = make();
  m->_emit_firmware_update_event("B-1", "2.0.1", "2.1.0", "success", std::nullopt, "application", "pkg/a.zip");
  m->_emit_firmware_update_event("B-1", std::nullopt, "2.1.0", "failure", "tool failed");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].dump(), R"({"bridge_id":"B-1","previous_version":"2.0.1","target_version":"2.1.0","result":"success","error":null,"step":"application","package":"pkg/a.zip"})");
  EXPECT_EQ(events_[1].dump(), R"({"bridge_id":"B-1","previous_version":null,"target_version":"2.1.0","result":"failure","error":"tool failed"})");
}

TEST_F(Monitor, MissingPinnedVersionReloadsAtMostEveryFiveMinutes) {
  auto m = make();
  m->db = db_with({"2.0.0"});
  m->_reload_if_target_missing("2.1.0");  // reloads: the new list has it
  EXPECT_EQ(loads_.size(), 1u);
  m->_reload_if_target_missing("2.1.0");
  EXPECT_EQ(loads_.size(), 1u);
  m->_reload_if_target_missing("3.0.0");
  EXPECT_EQ(loads_.size(), 1u);  // too soon after the last reload
  clock_.advance(301s);
  fail_loads_ = true;
  m->_reload_if_target_missing("3.0.0");
  EXPECT_EQ(loads_.size(), 2u);
  EXPECT_TRUE(m->db);  // a failed reload keeps the list in use
}

TEST_F(Monitor, SignInDefersUpToAnHourPerPeriod) {
  auto m = make();
  EXPECT_FALSE(m->_held_for_sign_in());
  busy_ = "a FIDO operation is running";
  EXPECT_TRUE(m->_held_for_sign_in());
  for (int i = 0; i < 59; ++i) {
    clock_.advance(60s);
    EXPECT_TRUE(m->_held_for_sign_in()) << i;
  }
  clock_.advance(60s);
  EXPECT_FALSE(m->_held_for_sign_in());  // an hour of deferrals: going ahead
  clock_.advance(301s);
  EXPECT_TRUE(m->_held_for_sign_in());  // a gap starts a new period
}

TEST(SignInQuery, FidoWinsThenTheLogonScreen) {
  EXPECT_EQ(sign_in_in_progress([] { return true; }, [] { return 0.0; }), "a FIDO operation is running");
  EXPECT_EQ(sign_in_in_progress([]() -> bool { throw std::runtime_error("x"); }, {}), "the FIDO state cannot be read");
  EXPECT_EQ(sign_in_in_progress([] { return false; }, [] { return 42.9; }), "the logon screen was active 42 s ago");
  EXPECT_FALSE(sign_in_in_progress({}, [] { return 120.0; }));
  EXPECT_FALSE(sign_in_in_progress({}, []() -> double { throw std::runtime_error("pipe"); }));
  EXPECT_FALSE(sign_in_in_progress({}, {}));
}

TEST_F(Monitor, ThreadRunsPassesWakesAndStopsWithinItsBound) {
  std::atomic<int> passes{0};
  BridgeUpdateMonitor::Options o;
  o.update_url = "https://fw.test/Firmware/STABLE/";
  o.check_interval = 3600;
  o.load_database = [](const std::string&) { return db_with({"2.1.0"}); };
  o.check_pass = [&](BridgeUpdateMonitor&) { ++passes; };
  o.sources = sources_.make();
  auto m = BridgeUpdateMonitor::create(o);
  m->start();
  m->start();  // already running: nothing more
  for (int i = 0; i < 200 && passes.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  m->wake();
  for (int i = 0; i < 200 && passes.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(passes.load(), 2);
  auto t0 = std::chrono::steady_clock::now();
  m->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(m->running());
}

}  // namespace
}  // namespace talvenor::bridge
