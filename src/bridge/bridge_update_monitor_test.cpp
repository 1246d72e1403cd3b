/*
 * Exercises the bridge update monitor both by calling its steps directly and by running its real
 * thread, with policy sources, firmware lists, serial ports and flashing tool faked. The fixtures
 * hand a monitor lambdas that read the test's own members, so a test changes a policy or a failure
 * flag after the monitor exists and the next read sees it. Policy answers are cached, so after
 * such a change a test calls wake or moves the clock before it expects the new answer. The second
 * fixture adds a canned channel, a bridge and a tool, and carries a pass from the policy through
 * to the event emitted. Because the lambdas refer to fixture members and test locals, those have
 * to outlive the monitor's use of them.
 */
#include "bridge/bridge_update_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "bridge/bridge_fw_trust.h"
#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "platform/serial_ports_fake.h"
#include "settings/settings_client.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/stalled_settings_get.h"
#include "update/release_catalog.h"
#include "update/firmware_source.h"

namespace talvenor::bridge {
namespace {
using namespace std::chrono_literals;

// Sources stating exactly what a test puts here.
struct Sources {
  // An empty optional means that the source states nothing, which differs from a source that
  // answers with an empty object.
  std::optional<Json> fw_policy, bridge_settings, console;
  std::optional<std::string> damage;
  int console_reads = 0;
  // The functions returned capture this object and read its fields when called, not now. It must
  // therefore stay where it is for as long as a monitor uses them.
  PolicySources make() {
    PolicySources s;
    s.damage = [this](std::string_view) { return damage; };
    s.document_states = [](std::string_view) { return Json(); };
    s.strays = [](std::string_view) { return std::optional<std::string>(); };
    s.effective_fw_policy = [this] { return fw_policy; };
    s.effective_bridge_settings = [this] { return bridge_settings; };
    s.console_settings = [this](std::stop_token) {
      // Counted so that a test can tell whether a policy came from the caches or needed the
      // console. The stop token goes unused because the answer is immediate.
      ++console_reads;
      return console;
    };
    return s;
  }
};

// Entries carry an application version and nothing else, enough for looking up a target version in
// the list but with no package to flash.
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
  // The environment names fw.test as the firmware host, so channel URLs under it are accepted and
  // one such as evil.test is refused.
  void SetUp() override {
    ::setenv("TALVENOR_FIRMWARE_HOSTS", "fw.test", 1);
    install_checks_();
  }
  // The environment and the source checks belong to the whole process, so they are undone here to
  // keep them out of the next test.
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
      // Recorded before the throw, so a failed load still counts as an attempt. The reload test
      // relies on this when it expects two entries after a failure.
      loads_.push_back(url);
      if (fail_loads_) throw std::runtime_error("list unreachable");
      return db_with({"2.1.0"});
    };
    o.sign_in_busy = [this] { return busy_; };
    o.pass_io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
    return BridgeUpdateMonitor::create(o);
  }
  // Tests keep their monitor in a local variable, which is destroyed before these members. The
  // lambdas set up in make depend on that order.
  core::FakeClock clock_;
  Sources sources_;
  std::vector<Json> events_;
  std::vector<std::string> loads_;
  bool fail_loads_ = false;
  std::optional<std::string> busy_;
  core::logging::ScopedCapture cap_{"talvenor_durer.bridge_update"};
};

void Monitor::install_checks_() { install_firmware_source_checks(); }

// One monitor goes through all three policies, because the cached answer and the channel left by
// the previous policy are part of what is checked.
TEST_F(Monitor, PolicyFromTheCacheInBothLayoutsAndTheChannelSwitch) {
  auto m = make();
  sources_.fw_policy = Json{{"mode", "pinned"}, {"target_version", "2.1.0"}, {"channel_url", "https://fw.test/Firmware/BETA/"}};
  auto p = m->_get_firmware_policy();
  EXPECT_EQ(p.mode, "pinned");
  EXPECT_EQ(p.target_version, "2.1.0");
  EXPECT_EQ(m->update_url, "https://fw.test/Firmware/BETA/");
  EXPECT_EQ(loads_, std::vector<std::string>{"https://fw.test/Firmware/BETA/"});
  ASSERT_TRUE(m->db);
  // The cached policy was enough, so the console was not asked.
  EXPECT_EQ(sources_.console_reads, 0);

  // Cached for five minutes; `wake` makes the next call read again.
  sources_.fw_policy.reset();
  // The second layout: the policy sits under a key inside the bridge settings instead of in a
  // document of its own.
  sources_.bridge_settings = Json{{"firmware_policy", {{"mode", "latest"}}}};
  // The pinned policy is already gone from its source, but the clock has not moved, so the cached
  // answer stands.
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
  // Emptied so that the check below speaks only of the refused channel and not of the loads made
  // by the earlier switches.
  loads_.clear();
  p = m->_get_firmware_policy();
  EXPECT_EQ(p.mode, "hold");
  // The stated mode was "latest". The refusal turns it into "hold", yet the settings that were
  // read stay attached to the policy.
  EXPECT_TRUE(p.settings);
  EXPECT_TRUE(loads_.empty());
  EXPECT_TRUE(cap_.contains("Bridge firmware updates held: firmware channel https://evil.test/x/ is not https on an "
                            "allowed firmware host (FirmwareHosts)"));
}

TEST_F(Monitor, NoPolicyAnywhereHoldsAndADamagedDocumentHoldsOnce) {
  auto m = make();
  // The console answers, but an empty policy object counts as no policy at all.
  sources_.console = Json{{"fw_policy", Json::object()}};
  EXPECT_EQ(m->_get_firmware_policy(), (FirmwarePolicy{"hold", std::nullopt, std::nullopt}));
  EXPECT_EQ(sources_.console_reads, 1);

  // A policy has to be stated once before it is withdrawn: the log line expected below is about a
  // policy that was there and went away.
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
  // The damage is read twice, with a wake between, but may be logged only once, so lasting damage
  // does not fill the log. The count covers the whole test, so it also shows that the earlier
  // holds for want of a policy do not use this prefix.
  int held = 0;
  for (const auto& line : cap_.messages()) held += line.starts_with("Bridge firmware updates held: ") ? 1 : 0;
  EXPECT_EQ(held, 1);
}

// A hold for want of a policy says whether the console answered.
TEST_F(Monitor, HoldLineSaysWhetherTheConsoleWasReached) {
  struct Case {
    const char* name;
    std::optional<Json> console;
    const char* line;
  };
  const Case cases[] = {
      {"no answer", std::nullopt,
       "Firmware policy: cannot reach backend \xE2\x80\x94 treating as 'hold', skipping all firmware updates"},
      {"an answer without a policy", Json{{"machine_settings", Json::object()}},
       "Firmware policy: the console states none \xE2\x80\x94 treating as 'hold', skipping all firmware updates"},
  };
  for (const Case& c : cases) {
    // A capture and a monitor of its own for each case, so neither a log line nor a cached policy
    // from the first can decide the second.
    core::logging::ScopedCapture cap{"talvenor_durer.bridge_update"};
    sources_.console = c.console;
    auto m = make();
    m->_check_devices_for_updates();
    EXPECT_GT(sources_.console_reads, 0) << c.name;
    EXPECT_TRUE(cap.contains(c.line)) << c.name;
    // Compares addresses to pick the opposite case, whose line must be absent. The two reasons for
    // a hold must not be reported together.
    const Case& other = &c == &cases[0] ? cases[1] : cases[0];
    EXPECT_FALSE(cap.contains(other.line)) << c.name;
  }
}

// Without a step, the keys "step" and "package" are left out altogether, while an unknown previous
// version and an absent error are written as null. Comparing the dumped text also fixes the order
// of the keys.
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
  // Set directly, so the list lacks 2.1.0 and no load has been recorded yet.
  m->db = db_with({"2.0.0"});
  m->_reload_if_target_missing("2.1.0");  // reloads: the new list has it
  EXPECT_EQ(loads_.size(), 1u);
  // No reload here because the list now has the version. The next call asks for one it lacks and
  // is stopped by the time limit instead.
  m->_reload_if_target_missing("2.1.0");
  EXPECT_EQ(loads_.size(), 1u);
  m->_reload_if_target_missing("3.0.0");
  EXPECT_EQ(loads_.size(), 1u);  // too soon after the last reload
  // One second past the five minutes, so the missing version is allowed another attempt, which
  // this time fails.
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
  // The first deferral above is at 0 s. These 59 steps of 60 s reach 3540 s and are still
  // deferred; the step after the loop reaches 3600 s, where the update goes ahead although the
  // sign-in is still busy.
  for (int i = 0; i < 59; ++i) {
    clock_.advance(60s);
    EXPECT_TRUE(m->_held_for_sign_in()) << i;
  }
  clock_.advance(60s);
  EXPECT_FALSE(m->_held_for_sign_in());  // an hour of deferrals: going ahead
  // Here 301 s pass without a call. The 60 s steps above were close enough together to count as
  // one period, and this gap is not.
  clock_.advance(301s);
  EXPECT_TRUE(m->_held_for_sign_in());  // a gap starts a new period
}

// The policy re-read, the firmware-list refresh and the list's freshness
// before a flash fall due by monotonic time alone, whichever way the system
// time was set meanwhile.
TEST_F(Monitor, IntervalsRunOnTheMonotonicClockWhateverTheWallClockDoes) {
  struct Case {
    const char* name;
    std::chrono::seconds wall_shift;
    std::chrono::seconds past_interval;  // monotonic time beyond the interval
    bool due;
  };
  const Case cases[] = {
      {"wall clock set back 6 h, interval just over", -6h, 1s, true},
      {"wall clock set forward 6 h, interval not yet over", 6h, -1s, false},
  };
  // The wall clock jumps first, then time passes. With the 300 s policy interval, the first case
  // lets 301 s go by while the wall clock stands nearly six hours behind, and the read is due. The
  // second lets 299 s go by with the wall clock six hours ahead, and it is not. A check based on
  // wall time would get both wrong.
  const auto elapse = [this](const Case& c, double interval) {
    clock_.set_now(clock_.now() + c.wall_shift);
    clock_.advance(std::chrono::duration<double>(interval) + c.past_interval);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {  // the console policy ("hold" and the rest), read every five minutes
      auto m = make();
      sources_.fw_policy = Json{{"mode", "latest"}};
      ASSERT_EQ(m->_get_firmware_policy().mode, "latest");
      sources_.fw_policy = Json{{"mode", "hold"}};
      elapse(c, BridgeUpdateMonitor::SETTINGS_CHECK_INTERVAL);
      EXPECT_EQ(m->_get_firmware_policy().mode, c.due ? "hold" : "latest");
    }
    {  // the firmware list, refreshed every check interval by the cycle
      auto m = make();
      // With a hold in force the cycle flashes nothing, which leaves the list refresh as the thing
      // to count.
      sources_.fw_policy = Json{{"mode", "hold"}};
      loads_.clear();
      m->_monitor_cycle();
      ASSERT_EQ(loads_.size(), 1u);
      elapse(c, m->check_interval);
      m->_monitor_cycle();
      EXPECT_EQ(loads_.size(), c.due ? 2u : 1u);
    }
    {  // the list is read again right before a flash unless it is fresh
      auto m = make();
      loads_.clear();
      // A successful reload marks the list as fresh, and the interval below is measured from it.
      ASSERT_TRUE(m->_reload_database("test"));
      elapse(c, DB_FRESH_BEFORE_FLASH_SEC);
      UpdateIo io;
      io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
      io.get_info = [] { return std::optional<BridgeCtapInfo>(); };
      // The answer is ignored. What counts is whether the call read the list again on its way: two
      // loads when the list was stale, one when it was still fresh.
      m->_updates_still_wanted(io, {"APP update"}, std::nullopt);
      EXPECT_EQ(loads_.size(), c.due ? 2u : 1u);
    }
  }
}

// The two queries fail in opposite directions: a FIDO state that cannot be read counts as busy,
// while a logon query that throws counts as no sign-in. An empty function is simply not asked.
TEST(SignInQuery, FidoWinsThenTheLogonScreen) {
  EXPECT_EQ(sign_in_in_progress([] { return true; }, [] { return 0.0; }), "a FIDO operation is running");
  EXPECT_EQ(sign_in_in_progress([]() -> bool { throw std::runtime_error("x"); }, {}), "the FIDO state cannot be read");
  // The age is cut down to whole seconds, so 42.9 is reported as 42. At 120 s, below, the activity
  // no longer counts.
  EXPECT_EQ(sign_in_in_progress([] { return false; }, [] { return 42.9; }), "the logon screen was active 42 s ago");
  EXPECT_FALSE(sign_in_in_progress({}, [] { return 120.0; }));
  EXPECT_FALSE(sign_in_in_progress({}, []() -> double { throw std::runtime_error("pipe"); }));
  EXPECT_FALSE(sign_in_in_progress({}, {}));
}

TEST_F(Monitor, ThreadRunsPassesWakesAndStopsWithinItsBound) {
  // Atomic because the monitor's thread increments it while the test thread polls it.
  std::atomic<int> passes{0};
  BridgeUpdateMonitor::Options o;
  o.update_url = "https://fw.test/Firmware/STABLE/";
  o.check_interval = 3600;
  o.load_database = [](const std::string&) { return db_with({"2.1.0"}); };
  o.pass_io.list_devices = [&] {
    ++passes;
    // With no devices a pass ends at once, so counting these calls counts the passes.
    return std::vector<PassDevice>{};
  };
  o.pass_io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
  sources_.fw_policy = Json{{"mode", "latest"}};
  o.sources = sources_.make();
  auto m = BridgeUpdateMonitor::create(o);
  m->start();
  m->start();  // already running: nothing more
  // Polls for at most 2000 times 5 ms, about ten seconds, so a thread that never runs a pass fails
  // the test instead of hanging it.
  for (int i = 0; i < 2000 && passes.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(passes.load(), 1);
  // The check interval is an hour, so a second pass within seconds shows that wake cut the wait
  // short.
  m->wake();
  for (int i = 0; i < 2000 && passes.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(passes.load(), 2);
  auto t0 = std::chrono::steady_clock::now();
  m->stop();
  // Woken at once: well under the hour's wait and the 5 s join bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(m->running());
}

// End to end on fakes: a policy pinned to 2.1.0, a bridge on 2.0.1 with
// bootloader 4, a channel, a flashing tool, the bridge coming back.
class OnePass : public Monitor {
 protected:
  void SetUp() override {
    Monitor::SetUp();
    // The same digest goes into the environment and into the firmware entry, so both agree on the
    // tool that the channel serves.
    tool_digest_ = update::sha256_of(dir_.write("t", tool_));
    ::setenv("TALVENOR_NRFUTIL_SHA256", tool_digest_.c_str(), 1);
    files_["https://fw.test/ch/nrfutil"] = tool_;
    files_["https://fw.test/ch/app.zip"] = "app 2.1.0";
    // Serves only what is in the file map and treats any other URL as an unreachable host, so no
    // test touches the network.
    update::set_transport([this](const std::string& url, const update::GetRequest&) {
      auto it = files_.find(url);
      if (it == files_.end()) throw core::http::ConnectionError("unreachable");
      core::http::Response r;
      r.status_code = 200;
      r.content = it->second;
      return r;
    });
    db_.remote_root_endpoint = "https://fw.test/ch/";
    update::FirmwareInfo f;
    f.filepath = "app.zip";
    f.app_version = "2.1.0";
    f.sd_version = "7.0.0";
    f.hw_version = 52;
    f.sha256_digest = update::sha256_of(dir_.write("a", "app 2.1.0"));
    f.nrf_util_path = "nrfutil";
    f.nrf_util_sha256_digest = tool_digest_;
    db_.add_firmware(f);
    // A new id for each test, because the retry table lasts as long as the process and is keyed by
    // device and package digest. With a shared id, a failure in one test would block the flash in
    // the next.
    info_.device_id = "BR-" + std::to_string(++serial_);
    info_.fw_version = "2.0.1";
    info_.bl_version = 4;
    info_.hw_version_integer = 52;
    sources_.fw_policy = Json{{"mode", "pinned"}, {"target_version", "2.1.0"}};
  }
  void TearDown() override {
    // The transport is process-wide and its lambda points at this fixture, so it has to go before
    // the fixture does.
    update::set_transport({});
    ::unsetenv("TALVENOR_NRFUTIL_SHA256");
    Monitor::TearDown();
  }
  std::shared_ptr<BridgeUpdateMonitor> monitor() {
    BridgeUpdateMonitor::Options o;
    o.update_url = "https://fw.test/ch/";
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.sources = sources_.make();
    o.firmware_event_handler = [this](const Json& e) { events_.push_back(e); };
    o.load_database = [this](const std::string&) { return db_; };
    o.bridge_records = [this] { return records_; };
    o.pass_io.dfu.ports = ports_;
    o.pass_io.dfu.clock = &clock_;
    o.pass_io.dfu.sleeper = &sleeper_;
    o.pass_io.dfu.warn = [](const std::string&, int) {};
    // Left unset for a real tool, so the script is actually run. The flag is read here, once, and
    // changing it later does not affect a monitor already made.
    if (!real_tool_) o.pass_io.dfu.run_tool = [this](const std::vector<std::string>& cmd, const OnLine&) {
      ++runs_;
      // This argument is the serial port. It disappears whether or not the tool succeeds, as the
      // device leaves the port that entering the bootloader added.
      ports_->remove(cmd.at(6));
      if (tool_fails_) return NrfutilResult{1, {"Response Code InvalidObject"}};
      // The tool reports success, but the version and the bridge records stay as they were, so
      // nothing shows the bridge returning.
      if (!comes_back_) return NrfutilResult{0, {"100%"}};
      info_.fw_version = "2.1.0";  // the bridge comes back upgraded
      // The new version appears in the device's own info and in the bridge records, so the return
      // is visible in both.
      records_ = Json{{"hid-1", {{"info", {{"device_id", info_.device_id.value()}, {"fw_version", "2.1.0"}}}}}};
      return NrfutilResult{0, {"100%"}};
    };
    o.pass_io.make_cache_dir = [this] {
      // Numbered from one inside the test's folder, so a test can name the first job's folder and
      // check that it was removed.
      auto p = dir_.path() / ("job" + std::to_string(++jobs_));
      std::filesystem::create_directories(p);
      return p.string();
    };
    o.pass_io.list_devices = [this] {
      PassDevice d;
      d.text = "DebugConnection(/dev/hidraw3)";
      d.open = [this] {
        UpdateIo u;
        u.get_info = [this] { return std::optional<BridgeCtapInfo>(info_); };
        // Entering the bootloader shows up as a new serial port, which is how the flash finds its
        // target. The fake tool removes the port again.
        u.enter_bootloader = [this] { ports_->add("1915", "521F", "/dev/ttyACM7"); };
        u.notify = [](const std::string&, const std::string&, int) {};
        return u;
      };
      d.close = [this] { ++closed_; };
      return std::vector<PassDevice>{d};
    };
    auto m = BridgeUpdateMonitor::create(o);
    // The tests call the pass directly, without the cycle that would refresh the list, so the list
    // and its check time are put in place by hand.
    m->db = db_;
    m->last_check_time = std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
    return m;
  }
  // The channel's flashing tool becomes `text`, run for real.
  void use_real_tool(const std::string& text) {
    // Call this before monitor(), which reads the flag to decide whether to fake the tool and
    // copies the database with the digest changed below.
    real_tool_ = true;
    tool_ = text;
    tool_digest_ = update::sha256_of(dir_.write("t", tool_));
    ::setenv("TALVENOR_NRFUTIL_SHA256", tool_digest_.c_str(), 1);
    files_["https://fw.test/ch/nrfutil"] = tool_;
    db_.firmware_list.at(0).nrf_util_sha256_digest = tool_digest_;
  }
  static inline int serial_ = 0;
  bool real_tool_ = false;
  talvenor::testing::TempDir dir_{"one-pass"};
  std::string tool_ = "#!/bin/sh\n", tool_digest_;
  std::map<std::string, std::string> files_;
  update::FirmwareDatabase db_;
  BridgeCtapInfo info_;
  Json records_ = Json::object();
  // Shares the fixture's clock, so a wait such as the 120 s for the bridge's return costs no real
  // time.
  core::FakeSleeper sleeper_{clock_};
  std::shared_ptr<platform::FakeSerialPorts> ports_ = std::make_shared<platform::FakeSerialPorts>();
  bool tool_fails_ = false, comes_back_ = true;
  int runs_ = 0, closed_ = 0, jobs_ = 0;
};

TEST_F(OnePass, FlashesThePinnedVersionAndReportsTheReturn) {
  auto m = monitor();
  m->_check_devices_for_updates();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(closed_, 1);
  ASSERT_EQ(events_.size(), 1u);
  const std::string id = info_.device_id.value();
  // The id differs from run to run with the counter, so it is spliced into the expected text.
  EXPECT_EQ(events_[0].dump(), R"({"bridge_id":")" + id +
                                   R"(","previous_version":"2.0.1","target_version":"2.1.0","result":"success","error":null,"step":"application","package":"app.zip"})");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "job1"));  // the job's folder goes with the job
  // The next pass finds nothing to do.
  m->_check_devices_for_updates();
  // The bridge now reports 2.1.0, which equals the pinned target.
  EXPECT_EQ(runs_, 1);
}

TEST_F(OnePass, AFailingToolGivesAFailureRecordAndABackOff) {
  tool_fails_ = true;
  auto m = monitor();
  m->_check_devices_for_updates();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["result"], "failure");
  EXPECT_EQ(events_[0]["step"], "application");
  EXPECT_EQ(events_[0]["package"], "app.zip");
  EXPECT_EQ(events_[0]["target_version"], "2.1.0");
  EXPECT_TRUE(cap_.contains("again for 600 s (failure 1)"));
  m->_check_devices_for_updates();
  EXPECT_EQ(runs_, 1);  // backing off: the process-wide table holds the package for 600 s
  // The back-off is kept for this device together with this package's digest, so the test can look
  // up exactly the entry that the failed flash made.
  DfuKey key{info_.device_id.value(), db_.firmware_list[0].sha256_digest.get<std::string>()};
  EXPECT_TRUE(_dfu_retries().blocked(key));
  // Clears the entry without moving the clock. The next pass then runs the tool again, which shows
  // that the back-off alone was holding it.
  _dfu_retries().succeeded(key);
  m->_check_devices_for_updates();
  EXPECT_EQ(runs_, 2);
}

// An exit code of 0 from the tool is not enough: the flash counts as done only once the bridge is
// seen again.
TEST_F(OnePass, ABridgeThatDoesNotComeBackIsAFailedFlash) {
  comes_back_ = false;
  auto m = monitor();
  m->_check_devices_for_updates();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["result"], "failure");
  EXPECT_EQ(events_[0]["error"], "Application update to 2.1.0 failed (app.zip): the flash finished but the bridge has "
                                 "not come back within 120 s");
}

TEST_F(OnePass, AnotherFlashInProgressSkipsThePass) {
  auto m = monitor();
  // The pass runs on this same thread, so it has to skip when the lock is taken. Waiting for it
  // would never end.
  std::unique_lock lock(DFU_LOCK());
  m->_check_devices_for_updates();
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(cap_.contains("Skipping bridge firmware-update check: a firmware install from the settings window is in progress"));
}

// Waits (real time) until `done` holds; false when it never does.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the time limit, so one that already holds succeeds at once. A
  // call to it that blocks is not interrupted.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Update monitor threads alive in this process.
std::size_t update_threads() {
  // Looks through the whole process by thread name, so a monitor thread left over from an earlier
  // test is counted too.
  const auto threads = core::registered_threads();
  return static_cast<std::size_t>(std::count_if(
      threads.begin(), threads.end(), [](const core::ThreadInfo& t) { return t.name == "BridgeUpdateMonitor"; }));
}

// A flash whose tool hangs (it ignores SIGTERM): stop kills the tool's
// process group, joins the thread well within its bound and leaves the
// flash lock free.
TEST_F(OnePass, StopCancelsAHungFlashAndJoinsItsThread) {
  const auto pidfile = dir_.path() / "tool.pid";
  // The script writes its process id under a temporary name and then renames the file. The test
  // waits only for the final name to exist, so it cannot read a file that is still empty.
  use_real_tool("#!/bin/sh\ntrap '' TERM\necho $$ > '" + pidfile.string() + ".tmp'\nmv '" + pidfile.string() +
                ".tmp' '" + pidfile.string() + "'\nwhile :; do sleep 1; done\n");
  auto m = monitor();
  m->start();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile); }));
  const pid_t tool = std::stoi(core::read_file_if_exists(pidfile).value_or("0"));
  {
    std::unique_lock lock(DFU_LOCK(), std::try_to_lock);
    EXPECT_FALSE(lock.owns_lock());  // the flash holds it
  }
  const auto t0 = std::chrono::steady_clock::now();
  // True means that the thread was joined, which is also why the events can be read below without
  // a lock.
  EXPECT_TRUE(m->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, BridgeUpdateMonitor::STOP_JOIN_BOUND);
  EXPECT_FALSE(m->thread_alive());
  std::unique_lock lock(DFU_LOCK(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
  // Signal 0 delivers nothing and only asks whether the process exists. A killed process that
  // nobody has reaped still counts as existing, so -1 shows both.
  EXPECT_EQ(::kill(tool, 0), -1);  // killed and reaped
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["result"], "failure");
  EXPECT_NE(events_[0]["error"].get<std::string>().find("the bridge update monitor is stopping"), std::string::npos);
}

// Two threads at once, one stopping and letting go, the other letting go of
// the last share, while the thread runs cycle after cycle: the monitor goes on
// whichever thread lets go last (the monitor's own included) and every thread
// ends.
TEST_F(Monitor, AStopAndTwoReleasesAtOnceWhileItCyclesLeaveNoThreadBehind) {
  BridgeUpdateMonitor::Options o;
  o.update_url = "https://fw.test/Firmware/STABLE/";
  // No wait between cycles, so the releases land at varying points of a running cycle. The twenty
  // rounds vary the timing further.
  o.check_interval = 0;
  o.load_database = [](const std::string&) { return db_with({"2.1.0"}); };
  std::atomic<int> passes{0};
  o.pass_io.list_devices = [&passes] {
    ++passes;
    return std::vector<PassDevice>{};
  };
  o.pass_io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
  sources_.fw_policy = Json{{"mode", "latest"}};
  o.sources = sources_.make();
  for (int round = 0; round < 20; ++round) {
    auto m = BridgeUpdateMonitor::create(o);
    const int before = passes.load();
    m->start();
    // More than one new pass, so the thread is known to have gone round and not merely started.
    ASSERT_TRUE(eventually([&] { return passes.load() > before + 1; }));  // cycling
    std::shared_ptr<BridgeUpdateMonitor> other = m;
    std::atomic<bool> go{false};
    // The share is moved into the thread, leaving two owners outside the monitor: this lambda and
    // m. It is mutable so that it can reset its copy.
    std::thread stopper([&go, other = std::move(other)]() mutable {
      while (!go.load()) std::this_thread::yield();
      other->stop();
      other.reset();
    });
    go.store(true);
    m.reset();
    stopper.join();
  }
  // Letting go of a monitor does not wait for its thread, so the last threads may end a moment
  // later and are polled for.
  EXPECT_TRUE(eventually([] { return update_threads() == 0; }));
  const int after = passes.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes.load(), after) << "a pass after every monitor went";
}

// A step that only its own time limit ends (here the firmware list read):
// stop returns at its deadline without letting the thread go, a start
// meanwhile is refused, and the owner's release returns at once: the thread
// holds the monitor through the step and lets it go, on its own, after it.
TEST_F(Monitor, AStepThatOutlastsTheStopDeadlineKeepsTheMonitorNotItsOwnerWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  BridgeUpdateMonitor::Options o;
  o.update_url = "https://fw.test/Firmware/STABLE/";
  // Shortened so that the test reaches the stop deadline quickly.
  o.stop_join_bound = 50ms;
  o.load_database = [&](const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The step takes no notice of a stop and ends only when the test releases it.
    cv.wait(lock, [&] { return release; });
    return db_with({"2.1.0"});
  };
  o.sources = sources_.make();
  o.pass_io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
  auto m = BridgeUpdateMonitor::create(o);
  // Watches the monitor without keeping it alive, so the test can tell when the thread's own share
  // was the last.
  const std::weak_ptr<BridgeUpdateMonitor> watch = m;
  m->start();
  {
    std::unique_lock lock(mu);
    // The stop must arrive while the step is under way, so the test waits until the load has been
    // entered.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  EXPECT_FALSE(m->stop());
  EXPECT_TRUE(m->thread_alive());
  m->start();  // refused: the last run's thread has not ended
  EXPECT_FALSE(m->running());
  EXPECT_TRUE(cap_.contains("Bridge update monitor not started: the thread of its last run has not ended yet"));
  std::atomic<bool> released{false};
  // Done on a thread of its own, so a release that blocks fails the check below instead of hanging
  // the test before it can free the step.
  std::thread owner([&] {
    m.reset();
    released = true;
  });
  EXPECT_TRUE(eventually([&] { return released.load(); })) << "the release waited for the step";
  EXPECT_FALSE(watch.expired()) << "the step's monitor went under it";
  {
    // Set under the mutex, so the waiting step cannot miss the change between testing the flag and
    // going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_TRUE(eventually([&] { return watch.expired() && update_threads() == 0; }));
}

// No policy in the caches: the thread asks the console. Against one that
// never answers, the stop gets the thread out of the GET it sent, or out of
// its wait on another caller's, and joins it at once, with nothing said of a
// policy the cut fetch never told and no error logged.
TEST_F(Monitor, AStopEndsItsConsoleFetchOrItsWaitOnAnothersAndJoinsAtOnce) {
  const struct {
    const char* what;
    bool monitor_sends;  // else another caller sent it first
  } cases[] = {{"the monitor sent the GET", true}, {"the monitor waits on another caller's GET", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so a policy line logged in the first cannot fail the second.
    cap_.clear();
    core::logging::ScopedCapture all{""};
    ::talvenor::testing::StalledSettingsGet console;
    std::shared_ptr<BridgeUpdateMonitor> m;
    std::thread other;
    // Cleans up at the end of the round, even when a failed ASSERT leaves early. It is declared
    // after the objects it refers to and so is destroyed before them, while the thread can still
    // be joined; destroying a joinable std::thread would end the process.
    struct Ended {
      ::talvenor::testing::StalledSettingsGet& console;
      std::shared_ptr<BridgeUpdateMonitor>& m;
      std::thread& other;
      ~Ended() {
        // The release comes first because the other caller and a monitor still in its fetch may
        // both be waiting on this GET. Joining before it could wait forever.
        console.release();
        if (other.joinable()) other.join();
        if (m) m->stop();  // a thread a failed stop left in the fetch ends with the release
      }
    } ended{console, m, other};
    if (!c.monitor_sends) {
      other = std::thread([] { settings::settings_client::get_effective_settings(); });
      // The other caller's GET has to be out before the monitor starts, or the monitor might send
      // its own and the case would test the wrong path.
      ASSERT_TRUE(eventually([&] { return console.sent() == 1; }));
    }
    BridgeUpdateMonitor::Options o;
    o.update_url = "https://fw.test/Firmware/STABLE/";
    o.load_database = [](const std::string&) { return db_with({"2.1.0"}); };
    o.pass_io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
    o.sources = sources_.make();
    o.sources.console_settings = nullptr;  // the settings client's
    m = BridgeUpdateMonitor::create(o);
    m->start();
    ASSERT_TRUE(eventually([&] {
      return c.monitor_sends ? console.sent() == 1 : settings::settings_client::fetches_waiting() == 1;
    }));
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_TRUE(m->stop()) << "the thread stayed in the fetch after the stop";
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
    EXPECT_FALSE(m->thread_alive());
    // One GET in both cases: the monitor that waits shares the other caller's request and sends
    // none of its own.
    EXPECT_EQ(console.sent(), 1);
    // A stop cancels only the GET that the monitor sent. Another caller's goes on, and the monitor
    // merely leaves its wait.
    EXPECT_EQ(console.cancelled(), c.monitor_sends ? 1 : 0);
    EXPECT_FALSE(cap_.contains("Firmware policy"));
    EXPECT_EQ(all.handler().messages_at(core::logging::ERROR), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace talvenor::bridge
