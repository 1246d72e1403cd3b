#include "badge/firmware/badge_hardware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/protocol/factory_commands.h"
#include "platform/device_tree_fake.h"
#include "platform/hid.h"
#include "tests/fixtures/bridge_flash_peers.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/usb_sysfs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/scoped_env.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"

namespace talvenor::badge {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This holds as long as at least one operation is pure virtual. The struct below sharpens it to
// one particular operation.
static_assert(std::is_abstract_v<BadgeHardwareInterface>);

// Leaves one of the six operations out: cannot be instantiated.
struct FiveOfSix : BadgeHardwareInterface {
  std::vector<DeviceHandle> list_devices() override { return {}; }
  DeviceInfo get_device_info(const DeviceHandle&) override { return {}; }
  bool enter_bootloader(const DeviceHandle&) override { return false; }
  std::optional<std::string> is_bootloader_available() override { return {}; }
  DatabaseHandle load_firmware_database(const std::string&) override { return {}; }
};
// FiveOfSix leaves out update_firmware. If the interface gave that operation a default body, the
// struct could be instantiated and the build would stop here, before an implementation could
// forget it unnoticed.
static_assert(std::is_abstract_v<FiveOfSix>);

// Stands in for a plugged-in badge. on_enter lets a test decide how the reboot ends: returning is
// a clean reboot, and throwing plays a disconnect or a failure.
struct FakeBadge : BadgeDevice {
  std::function<void()> on_enter;
  int reboots = 0;
  void enter_bootloader() override {
    // Counted before the hook runs, so a reboot that ends in an exception still counts.
    ++reboots;
    if (on_enter) on_enter();
  }
};

// The badge update module as a test scripts it.
struct Module {
  // Starts with no value, which is a different answer from an empty list. Tests that want
  // something flashed must fill it before the run.
  std::optional<UpdateList> updates;
  std::vector<json> ports{json(nullptr)};  // successive answers, the last repeats
  // Position in ports, counted over the life of the fixture. A test that puts in a new list sets
  // this back to 0, or the new list is entered part-way.
  std::size_t port_calls = 0;
  DeviceInfo info = DeviceInfo{{"fw_version", "1.2.3"}, {"hw_version_integer", 301}, {"bl_version", 3}};
  std::vector<bool> dry_runs;
  std::vector<std::optional<json>> overrides;
  bool check_throws = false;

  // The bound functions hold a pointer to this Module and read its fields at the time of the call.
  // The Module must therefore outlive the hardware made from it, and a field changed after make()
  // still takes effect.
  BadgeUpdateModule bind() {
    BadgeUpdateModule m;
    m.do_update = [this](const DeviceHandle&, const DatabaseHandle&, bool dry, const LogCallback&,
                         const std::optional<json>& hw, bool) -> std::optional<UpdateList> {
      dry_runs.push_back(dry);
      overrides.push_back(hw);
      // Thrown after the arguments are recorded, so a failing check can still be seen in dry_runs.
      if (check_throws) throw std::runtime_error("check failed");
      return updates;
    };
    m.get_info = [this](const DeviceHandle&) { return std::optional<DeviceInfo>(info); };
    m.dfu_serial_port_available = [this] {
      // The index stops at the last entry: with two answers, calls 0, 1, 2 and 3 give entries 0,
      // 1, 1 and 1. ports must hold at least one answer, as size() - 1 wraps around on an empty
      // list.
      const json& a = ports[std::min(port_calls, ports.size() - 1)];
      ++port_calls;
      return a;
    };
    return m;
  }
};

struct Checks {
  explicit Checks(std::string pinned) {
    update::FirmwareSourceChecks c;
    // The digest is captured by copy because the check is called long after the constructor's
    // argument is gone. A missing digest is refused just like a wrong one.
    c.require_pinned_nrfutil = [pinned](std::optional<std::string_view> d) {
      if (!d || *d != pinned) throw update::UntrustedFirmwareSource("not a build this agent trusts");
      return std::string(*d);
    };
    update::set_firmware_source_checks(c);
  }
  // Puts empty checks in place and does not bring back earlier ones, so two of these objects must
  // not overlap.
  ~Checks() { update::set_firmware_source_checks({}); }
};

// The order of the members matters: cache and record are built from dir, and sleeper keeps to
// clock, so dir and clock have to be declared first. Destruction runs the other way round, which
// leaves the folder in place until the members after it are gone.
struct Hardware : ::testing::Test {
  talvenor::testing::TempDir dir{"badge-hw"};
  fs::path cache = dir.path() / "cache";
  fs::path record = dir.path() / "runs.jsonl";
  // Kept as bytes so that database() can write a fresh copy into the cache. Tests then overwrite
  // or replace that copy and leave the script itself alone.
  std::string tool = core::read_file(talvenor::testing::fake_nrfutil_script());
  // The pin is the digest of the script, and the copy in the cache has the same bytes, so the
  // digest that database() writes into a row equals the pin.
  Checks checks{update::sha256_of(talvenor::testing::fake_nrfutil_script())};
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  Module module;
  std::shared_ptr<FakeBadge> badge = std::make_shared<FakeBadge>();
  std::vector<std::string> traces;
  std::mutex mu;  // guards sent and progress: the reader thread reports too
  std::vector<std::string> sent;
  std::vector<std::int64_t> progress;
  LogCallback on_log = [this](const std::string& m) {
    std::lock_guard l(mu);
    sent.push_back(m);
  };
  ProgressCallback on_progress = [this](std::int64_t p) {
    std::lock_guard l(mu);
    progress.push_back(p);
  };

  void SetUp() override {
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    ::setenv("FAKE_NRFUTIL_RECORD", record.c_str(), 1);
    ::setenv("FAKE_NRFUTIL_MODE", "badge_ok", 1);
  }
  // The environment belongs to the whole test process. Tests that switch the mode to a failing one
  // rely on this to keep it from the tests that follow.
  void TearDown() override {
    ::unsetenv("FAKE_NRFUTIL_RECORD");
    ::unsetenv("FAKE_NRFUTIL_MODE");
  }

  // Builds hardware over the fixture's fakes. Without the module the options keep their default,
  // which the hardware treats as a failed import. The callbacks capture the fixture, so the result
  // must not outlive it.
  std::unique_ptr<RealBadgeHardware> make(bool with_module = true) {
    RealBadgeHardwareOptions o;
    if (with_module) o.module = module.bind();
    o.list_badges = [this] { return std::vector<DeviceHandle>{badge}; };
    o.sleeper = &sleeper;
    o.local_cache_dir = cache.string();
    o.write_trace = [this](const std::string& t) { traces.push_back(t); };
    return std::make_unique<RealBadgeHardware>(std::move(o));
  }

  // A database with the stand-in tool and one package per row given.
  DatabaseHandle database(std::vector<json> rows) {
    (void)dir.write("cache/nrfutil", tool);
    // The tool is written before the loop because its digest is read back from the cache for the
    // rows. With no rows the result is an empty database next to a usable tool.
    json list = json::array();
    for (auto& r : rows) {
      // A row must bring its filepath: a missing key reads as JSON null, and turning that into a
      // string throws.
      std::string name = r["filepath"];
      // The digest is taken from the file just written, so a row matches the disk until a test
      // changes the file. The content is "package " and the name, which lets the record show which
      // package a run has read.
      r["sha256_digest"] = update::sha256_of(dir.write("cache/" + name, "package " + name));
      r["nrf_util_path"] = "nrfutil";
      r["nrf_util_sha256_digest"] = update::sha256_of(cache / "nrfutil");
      list.push_back(r);
    }
    return wrap_database(FirmwareDatabase::from_dict(list));
  }

  std::vector<json> runs() {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Locks mu itself. The mutex is not recursive, so a test that already holds it must not call
  // this.
  bool was_sent(const std::string& m) {
    std::lock_guard l(mu);
    return std::find(sent.begin(), sent.end(), m) != sent.end();
  }
  // Counts sleeps of exactly this length. The seconds go through a cast to the clock's own ticks,
  // so whole tick counts are compared and pauses of another length do not mix in.
  int sleeps_of(double sec) {
    int n = 0;
    for (auto d : sleeper.sleeps())
      if (d == std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(sec))) ++n;
    return n;
  }
};

TEST_F(Hardware, WithoutModuleEveryOperationIsEmptyAfterOneBindingError) {
  // Opened before make() so that a message logged during construction is caught too. Exactly one
  // message is expected over the constructor and the seven calls after it.
  core::logging::ScopedCapture logs(HARDWARE_LOGGER);
  auto hw = make(false);
  EXPECT_FALSE(hw->import_success());
  EXPECT_TRUE(hw->list_devices().empty());
  EXPECT_TRUE(hw->get_device_info(badge).empty());
  EXPECT_FALSE(hw->enter_bootloader(badge));
  EXPECT_EQ(hw->is_bootloader_available(), std::nullopt);
  EXPECT_TRUE(hw->update_firmware(badge, nullptr, false, on_log, on_progress).empty());
  EXPECT_EQ(hw->load_firmware_database("https://fw.invalid/"), nullptr);
  EXPECT_THAT(logs.messages(), ElementsAre("Error importing badge_update functionality: No module named "
                                           "'talvenor_durer.badge_update.badge_update'"));
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_THAT(traces[0], HasSubstr("Traceback"));
  EXPECT_EQ(badge->reboots, 0);
  EXPECT_TRUE(sent.empty());
}

// The rows pin down two text rules. "WinError 1167" counts in that spelling alone, so "winerror
// 1167" is refused, while "device is not connected" counts in upper, lower or mixed case and with
// more text behind it. For an OsError, ENODEV counts and EACCES does not.
TEST(BadgeHardware, ExpectedDisconnectRule) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"[WinError 1167] The device is not connected.", true},
      {"OSError: WinError 1167", true},
      {"winerror 1167", false},
      {"DEVICE IS NOT CONNECTED", true},
      {"Device Is Not Connected anymore", true},
      {"timeout", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_expected_disconnect(std::runtime_error(c.text)), c.expected) << c.text;
  EXPECT_TRUE(is_expected_disconnect(platform::OsError(ENODEV)));
  EXPECT_FALSE(is_expected_disconnect(platform::OsError(EACCES)));
}

// A "]" that does not lead to a percentage is skipped and the search goes on: in "] a 5%] 6%" the
// first one is followed by a letter, so the answer is 6. In "x] 7% y] 9%" the first already fits
// and gives 7. A number one size too large gives no value and is not cut down to INT64_MAX.
TEST(BadgeHardware, ProgressPattern) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> p;
  } cases[] = {
      {"[####----]   42%", 42},
      {"[####]42%", 42},
      {"x] 7% y] 9%", 7},
      {"] a 5%] 6%", 6},
      {"42%", std::nullopt},
      {"[####   42%", std::nullopt},
      {"[##] ab 42%", std::nullopt},
      {"] 99999999999999999999%", std::nullopt},
      {"] 9223372036854775807%", INT64_MAX},
      {"]", std::nullopt},
      {"] 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_of(c.line), c.p) << c.line;
}

TEST(BadgeHardware, ToolStandardErrorIsSplitAtCrLfAndCrLf) {
  std::vector<std::string> lines;
  // The bytes hold each kind of line end: CR LF after a, CR after b, LF after c, another LF that
  // makes the empty line, and none after d, which is handed over when the stream ends. "out" goes
  // to standard output and must not show up among the lines.
  int rc = run_tool_streaming_stderr({"/bin/sh", "-c", "printf 'a\\r\\nb\\rc\\n\\nd' >&2; echo out; exit 3"},
                                     [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(rc, 3);
  EXPECT_THAT(lines, ElementsAre("a", "b", "c", "", "d"));
  // A CR LF split over two writes is one line end.
  lines.clear();
  // The pause is there to let the CR arrive in one read and the LF in the next. A reader that
  // forgot the CR in between would report an empty line between x and y.
  rc = run_tool_streaming_stderr({"/bin/sh", "-c", "printf 'x\\r' >&2; sleep 0.05; printf '\\ny\\n' >&2"},
                                 [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(lines, ElementsAre("x", "y"));
  // A tool that cannot be started is an exception and not a return code, so it cannot be mistaken
  // for a tool that ran and failed.
  EXPECT_THROW(run_tool_streaming_stderr({"/nonexistent/tool"}, [](const std::string&) {}), std::runtime_error);
}

// The hosts block their stop signals and ignore SIGPIPE; the flashing tool
// starts with neither, so a stop's SIGTERM to it and a closed pipe behave
// as they do from a shell.
TEST(BadgeHardware, TheToolStartsWithDefaultSignals) {
  // An ignored signal and a blocked mask both survive fork and exec. The test sets up one of each,
  // so a launcher that did not reset them would pass them on and the status below would show it.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t stops, old_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &old_mask), 0);
  std::map<std::string, unsigned long long> fields;
  // exec puts cat in the shell's place, so /proc/self/status describes the very process that was
  // started. It is sent to standard error because that is the stream handed over line by line.
  const int rc = run_tool_streaming_stderr({"/bin/sh", "-c", "exec cat /proc/self/status >&2"}, [&](const std::string& l) {
    for (const char* name : {"SigBlk", "SigIgn"}) {
      // Both names have six letters, so 7 skips the name and its colon. stoull passes over the tab
      // after it and reads the mask as hexadecimal.
      if (l.rfind(std::string(name) + ":", 0) == 0) fields[name] = std::stoull(l.substr(7), nullptr, 16);
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The mask and the SIGPIPE action are put back before the checks. ASSERT_EQ leaves the test on
  // failure, and later tests would otherwise run with the changed signals.
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields["SigBlk"], 0u);
  // Bit n - 1 stands for signal n: SIGPIPE is 13 on Linux, so it is bit 12, or 0x1000. Other bits
  // are left out of the check because the test process may itself have been started with some
  // signals ignored.
  EXPECT_EQ((fields["SigIgn"] >> (SIGPIPE - 1)) & 1, 0u);
}

// The flashing tool gets the agent's environment without the secrets it reads from it.
TEST(BadgeHardware, TheToolsEnvironmentCarriesNoSecret) {
  const talvenor::testing::ScopedEnv pin("DURER_HARDWARE_PIN", "4321");
  const talvenor::testing::ScopedEnv token("TALVENOR_API_TOKEN", "tok");
  // The counterpart of the two secrets: it must arrive. Without it, a launcher that passed on an
  // empty environment would satisfy the checks for the missing names.
  const talvenor::testing::ScopedEnv plain("TALVENOR_TOOL_ENV_PROBE", "kept");
  std::vector<std::string> lines;
  ASSERT_EQ(run_tool_streaming_stderr({"/bin/sh", "-c", "env >&2"}, [&](const std::string& l) { lines.push_back(l); }), 0);
  EXPECT_THAT(lines, ::testing::Contains("TALVENOR_TOOL_ENV_PROBE=kept"));
  for (const auto& l : lines) {
    // rfind with position 0 can match at the start of the line alone, so this compares the
    // variable's name and not text inside some other value.
    EXPECT_NE(l.rfind("DURER_HARDWARE_PIN=", 0), 0u) << l;
    EXPECT_NE(l.rfind("TALVENOR_API_TOKEN=", 0), 0u) << l;
  }
}

TEST(BadgeHardware, ReaderGivesUpAfterTheAllowanceWhenAChildKeepsTheStreamOpen) {
  std::vector<std::string> lines;
  auto start = std::chrono::steady_clock::now();
  // The shell exits with 1 at once, but the background sleep has inherited standard error and
  // keeps it open for five seconds, so the end of the stream does not come with the end of the
  // tool.
  int rc = run_tool_streaming_stderr({"/bin/sh", "-c", "echo first >&2; (sleep 5 >&2 &) ; exit 1"},
                                     [&](const std::string& l) { lines.push_back(l); }, 0.2);
  EXPECT_EQ(rc, 1);
  // Three seconds lies well between the allowance of 0.2 and the five seconds of the sleep: a slow
  // machine still passes, and a reader that waits for the stream to close fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(lines, ElementsAre("first"));
}

// The answer may come as nothing, a list of records, one record or a plain string. With a list
// only the first record counts: an empty first record gives no port even though the second names
// /dev/ttyACM1.
TEST_F(Hardware, BootloaderPortIsTheFirstRecordsDeviceId) {
  struct Case {
    json answer;
    std::optional<std::string> port;
  } cases[] = {
      {nullptr, std::nullopt},
      {json::array(), std::nullopt},
      {json::array({json::object(), {{"DeviceID", "/dev/ttyACM1"}}}), std::nullopt},
      {json::array({{{"DeviceID", "/dev/ttyACM0"}}, {{"DeviceID", "/dev/ttyACM1"}}}), "/dev/ttyACM0"},
      {{{"DeviceID", "/dev/ttyACM2"}}, "/dev/ttyACM2"},
      {"COM7", "COM7"},
  };
  for (const auto& c : cases) {
    module.ports = {c.answer};
    module.port_calls = 0;
    EXPECT_EQ(make()->is_bootloader_available(), c.port) << c.answer.dump();
  }
}

TEST_F(Hardware, EnterBootloaderCountsTheDisconnectAsSuccess) {
  auto hw = make();
  EXPECT_TRUE(hw->enter_bootloader(badge));
  badge->on_enter = [] { throw std::runtime_error("[WinError 1167] gone"); };
  EXPECT_TRUE(hw->enter_bootloader(badge));
  badge->on_enter = [] { throw std::runtime_error("access denied"); };
  core::logging::ScopedCapture logs(HARDWARE_LOGGER);
  EXPECT_FALSE(hw->enter_bootloader(badge));
  EXPECT_TRUE(logs.contains("Error entering bootloader mode: access denied"));
  // One trace after three calls: the clean reboot and the expected disconnect leave none, and the
  // refused access leaves this one.
  EXPECT_EQ(traces.size(), 1u);
}

TEST_F(Hardware, DryRunOnlyAsksTheModule) {
  module.updates = UpdateList{"APP update from 1.2.3 to 1.3.0"};
  auto hw = make();
  // With the remaining arguments left at their defaults this is a dry run: the pending updates are
  // returned, and neither a reboot nor a tool run may follow.
  EXPECT_THAT(hw->update_firmware(badge, nullptr), ElementsAre("APP update from 1.2.3 to 1.3.0"));
  EXPECT_THAT(module.dry_runs, ElementsAre(true));
  // Takes effect on the hardware already made. The exception from the check must come out as an
  // empty list and not reach the caller.
  module.check_throws = true;
  EXPECT_TRUE(hw->update_firmware(badge, nullptr).empty());
  EXPECT_EQ(badge->reboots, 0);
  EXPECT_TRUE(runs().empty());
}

TEST_F(Hardware, RealRunWithNothingPendingSendsNothing) {
  module.updates = UpdateList{};
  EXPECT_TRUE(make()->update_firmware(badge, nullptr, false, on_log, on_progress).empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_THAT(module.dry_runs, ElementsAre(true));  // the module is only ever asked
}

TEST_F(Hardware, FlashesListedPackagesInOrderOnTheBootloaderPort) {
  // The order of this list decides the order of flashing, so bl.zip goes first although its row is
  // second. The middle text names both kinds and is flashed once, with app.zip. "SD update" names
  // neither and is missing from the result.
  module.updates = UpdateList{"BL update 3 to 4", "APP update from 1.2.3 to 1.3.0 and BL update", "SD update"};
  module.ports = {json::array({{{"DeviceID", "/dev/ttyACM0"}}})};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}},
                      {{"filepath", "bl.zip"}, {"hw_version", 301}, {"bl_version", 4}}});
  auto hw = make();
  auto out = hw->update_firmware(badge, db, false, on_log, on_progress);
  EXPECT_THAT(out, ElementsAre("BL update 3 to 4", "APP update from 1.2.3 to 1.3.0 and BL update"));
  EXPECT_EQ(badge->reboots, 0);
  EXPECT_TRUE(was_sent("Device already in bootloader mode on port /dev/ttyACM0"));
  EXPECT_FALSE(was_sent("Entering bootloader mode"));
  EXPECT_TRUE(was_sent("[########------------]   42%"));
  EXPECT_TRUE(was_sent("Update completed successfully!"));
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  // The package is handed over as the descriptor it was checked on.
  ASSERT_EQ(r[0]["argv"].size(), 8u);
  const std::string pkg = r[0]["argv"][3];
  EXPECT_TRUE(pkg.starts_with("/proc/self/fd/")) << pkg;
  // The descriptor number can vary from run to run, so it is replaced before the argument list is
  // compared as a whole.
  r[0]["argv"][3] = "<pkg>";
  EXPECT_EQ(r[0]["argv"], json::parse(R"(["dfu","usb-serial","-pkg","<pkg>","-p","/dev/ttyACM0","-b","115200"])"));
  EXPECT_EQ(r[0]["package"], "package bl.zip");
  EXPECT_EQ(r[1]["package"], "package app.zip");
  std::lock_guard l(mu);
  // Both runs report 0, 42 and 100 on their own; the second package starts again from 0.
  EXPECT_THAT(progress, ElementsAre(0, 42, 100, 0, 42, 100));
  struct stat st {};
  ASSERT_EQ(::stat((cache / "nrfutil").c_str(), &st), 0);
  // The mask strips the file type and keeps the permission bits. The tool must end up executable
  // for its owner and closed to everybody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Hardware, OverrideSelectsByHardwareVersionAndZeroCountsAsNone) {
  module.updates = UpdateList{"APP update"};
  module.ports = {json::array({{{"DeviceID", "p"}}})};
  // The badge already reports 1.3.0, the version of the package, and the first run below still
  // applies it.
  module.info = DeviceInfo{{"fw_version", "1.3.0"}, {"hw_version_integer", 301}};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 500}, {"app_version", "1.3.0"}}});
  auto hw = make();
  // Override 500 finds the package regardless of the badge's own version.
  EXPECT_THAT(hw->update_firmware(badge, db, false, on_log, on_progress, json(500)), ElementsAre("APP update"));
  // Override 0: the badge's 301 finds nothing, so nothing is applied and no
  // success is claimed.
  sent.clear();
  EXPECT_TRUE(hw->update_firmware(badge, db, false, on_log, on_progress, json(0)).empty());
  EXPECT_FALSE(was_sent("Update completed successfully!"));
  // This is the run from override 500. The second call must not have added one.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Hardware, RebootsAndPollsForTheBootloader) {
  module.updates = UpdateList{"APP update"};
  // Traced through the run: the first answer is the check before the reboot, the next two are
  // failed attempts followed by a pause of one second each, and the fourth ends the wait in
  // attempt 3. That gives the two sleeps counted below.
  module.ports = {nullptr, nullptr, nullptr, json::array({{{"DeviceID", "/dev/ttyACM3"}}})};
  badge->on_enter = [] { throw std::runtime_error("The device is not connected."); };
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  auto out = make()->update_firmware(badge, db, false, on_log, on_progress);
  EXPECT_THAT(out, ElementsAre("APP update"));
  EXPECT_TRUE(was_sent("Device disconnected as expected when entering bootloader mode"));
  EXPECT_TRUE(was_sent("Waiting for device to appear in bootloader mode (attempt 2/10)..."));
  EXPECT_TRUE(was_sent("Device found in bootloader mode on port /dev/ttyACM3"));
  EXPECT_EQ(sleeps_of(1.0), 2);
}

TEST_F(Hardware, NoBootloaderEndsTheRunEmpty) {
  module.updates = UpdateList{"APP update"};
  // Not one of the expected disconnects, yet the run goes on to look for the bootloader, since the
  // badge may have rebooted all the same. The default ports answer null every time, so the wait
  // runs to its end.
  badge->on_enter = [] { throw std::runtime_error("USB stall"); };
  auto out = make()->update_firmware(badge, database({}), false, on_log, on_progress);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(was_sent("Error entering bootloader mode: USB stall"));
  EXPECT_TRUE(was_sent("Continuing to check for bootloader mode..."));
  EXPECT_TRUE(was_sent("Failed to find device in bootloader mode"));
  // One pause for each of the ten attempts, the last included. The sleeper is a fake, so the test
  // does not spend these seconds.
  EXPECT_EQ(sleeps_of(1.0), 10);
}

TEST_F(Hardware, FailingToolIsRunThreeTimesWithTwoPauses) {
  ::setenv("FAKE_NRFUTIL_MODE", "badge_fail", 1);
  module.updates = UpdateList{"APP update"};
  module.ports = {json::array({{{"DeviceID", "p"}}})};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  auto out = make()->update_firmware(badge, db, false, on_log, on_progress);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(runs().size(), 3u);
  // The pauses of three seconds fall between the attempts: three runs have two gaps, and none
  // follows the last failure.
  EXPECT_EQ(sleeps_of(3.0), 2);
  EXPECT_TRUE(was_sent("Update command failed with return code 1"));
  EXPECT_TRUE(was_sent("Error: DFU transfer failed"));  // stripped
  EXPECT_TRUE(was_sent("Failed to install application firmware"));
}

TEST_F(Hardware, ReconnectsOnANewPortOrGivesUp) {
  ::setenv("FAKE_NRFUTIL_MODE", "badge_fail_once", 1);
  module.updates = UpdateList{"APP update"};
  // Found; after the failed run gone twice, then back on another port.
  module.ports = {json::array({{{"DeviceID", "/dev/ttyACM0"}}}), nullptr, nullptr, nullptr,
                  json::array({{{"DeviceID", "/dev/ttyACM1"}}})};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  auto hw = make();
  EXPECT_THAT(hw->update_firmware(badge, db, false, on_log, on_progress), ElementsAre("APP update"));
  EXPECT_TRUE(was_sent("Reconnected to device on port /dev/ttyACM1"));
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  // Index 5 is the value after "-p" in the argument list, so the second run must have gone to the
  // new port and not to the one found at first.
  EXPECT_EQ(r[1]["argv"][5], "/dev/ttyACM1");

  // runs() reads the whole record, so the two runs of the first half have to go before the count
  // at the end can mean the second half alone.
  fs::remove(record);
  ::setenv("FAKE_NRFUTIL_MODE", "badge_fail", 1);
  module.ports = {json::array({{{"DeviceID", "/dev/ttyACM0"}}}), nullptr};
  // The first half has used up more answers than the new list has. Without the reset the list
  // would start at its last entry, null, and the badge would not be found at all.
  module.port_calls = 0;
  sent.clear();
  EXPECT_TRUE(hw->update_firmware(badge, db, false, on_log, on_progress).empty());
  EXPECT_TRUE(was_sent("Failed to reconnect to device"));
  // A badge that does not come back ends the attempts: one run, with the remaining tries unused.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Hardware, DigestMismatchOrSwappedToolRunsNothing) {
  module.updates = UpdateList{"APP update"};
  module.ports = {json::array({{{"DeviceID", "p"}}})};
  // The row's digest is that of "package app.zip". The write that follows changes the file and not
  // the row, so the two no longer agree.
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  (void)dir.write("cache/app.zip", "tampered");
  auto hw = make();
  EXPECT_TRUE(hw->update_firmware(badge, db, false, on_log, on_progress).empty());
  {
    std::lock_guard l(mu);
    auto it = std::find_if(sent.begin(), sent.end(), [](auto& s) { return s.starts_with("Error installing firmware: "); });
    ASSERT_NE(it, sent.end());
    EXPECT_THAT(*it, HasSubstr("does not match expected sha256 digest"));
  }
  EXPECT_TRUE(runs().empty());

  // Fetched and verified, then swapped before the run: refused each attempt.
  struct Swapping : FirmwareEntry {
    std::shared_ptr<const FirmwareEntry> real;
    fs::path tool;
    std::string filepath_local(const std::string& r, const std::string& c) const override { return real->filepath_local(r, c); }
    std::string nrf_util_path_local(const std::string& r, const std::string& c) const override {
      // The real entry verifies first and the tool is overwritten after it, which places the
      // change between the verification and the run and leaves it for recheck to find.
      auto p = real->nrf_util_path_local(r, c);
      // This empties and refills the same file, so a descriptor already open on it sees the new
      // bytes too. The temporary stream is closed at the end of the statement, before the path is
      // returned.
      std::ofstream(tool) << "#!/bin/sh\necho swapped >&2\n";
      return p;
    }
    std::string str() const override { return real->str(); }
    void recheck(const std::string& p, int pfd, const std::string& t, int fd) const override {
      real->recheck(p, pfd, t, fd);
    }
  };
  (void)dir.write("cache/app.zip", "package app.zip");
  FirmwareSearch s;
  s.hw_version = 301;
  s.app_version = "0.0.0";
  Swapping swap;
  swap.real = db->search_best_firmware(s);
  swap.tool = cache / "nrfutil";
  // The overrides call through real, so the test has to stop here if the search finds nothing.
  ASSERT_TRUE(swap.real);
  sent.clear();
  // Called directly because update_firmware takes a database and gives no way to hand in this
  // entry.
  EXPECT_FALSE(hw->_install_firmware_with_progress(swap, "p", *db, cache.string(), 3, on_log, on_progress));
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(was_sent("Error during update: the flashing tool " + (cache / "nrfutil").string() +
                       " changed after it was verified"));
}

// Another file put in the tool's place once it was checked (a rename, as a
// user who can write the folder would do it) is not what runs: the checked
// file is run through the descriptor it was checked on.
TEST_F(Hardware, TheCheckedToolIsWhatRuns) {
  module.updates = UpdateList{"APP update"};
  module.ports = {json::array({{{"DeviceID", "p"}}})};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  auto hw = make();
  // Passes the calls on to the real entry and makes its swap at the end of recheck, when the real
  // check has already succeeded.
  struct SwappedAfterCheck : FirmwareEntry {
    std::shared_ptr<const FirmwareEntry> real;
    fs::path tool, marker;
    std::string filepath_local(const std::string& r, const std::string& c) const override { return real->filepath_local(r, c); }
    std::string nrf_util_path_local(const std::string& r, const std::string& c) const override {
      return real->nrf_util_path_local(r, c);
    }
    std::string str() const override { return real->str(); }
    void recheck(const std::string& p, int pfd, const std::string& t, int fd) const override {
      real->recheck(p, pfd, t, fd);
      // Placed next to the tool so that the rename stays within one file system and replaces the
      // name in a single step.
      const fs::path other = tool.string() + ".other";
      std::ofstream(other) << "#!/bin/sh\ntouch " << marker.string() << "\n";
      // Executable on purpose: if the path were run again, the script would start and leave its
      // marker, and would not merely fail to launch.
      fs::permissions(other, fs::perms::owner_all);
      // A rename changes what the name points to and leaves the old file intact for whoever holds
      // it open. That is why running through the descriptor still reaches the checked tool.
      fs::rename(other, tool);
    }
  };
  (void)dir.write("cache/app.zip", "package app.zip");
  FirmwareSearch s;
  s.hw_version = 301;
  s.app_version = "0.0.0";
  SwappedAfterCheck swap;
  swap.real = db->search_best_firmware(s);
  ASSERT_TRUE(swap.real);
  swap.tool = cache / "nrfutil";
  swap.marker = dir.path() / "swapped-ran";
  EXPECT_TRUE(hw->_install_firmware_with_progress(swap, "p", *db, cache.string(), 1, on_log, on_progress));
  EXPECT_FALSE(fs::exists(swap.marker)) << "the file put in its place ran";
  EXPECT_EQ(runs().size(), 1u);
}

// The same for the package: another file renamed into its place once it was
// checked is not what the tool reads.
TEST_F(Hardware, TheCheckedPackageIsWhatTheToolReads) {
  module.updates = UpdateList{"APP update"};
  module.ports = {json::array({{{"DeviceID", "p"}}})};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  auto hw = make();
  struct SwappedAfterCheck : FirmwareEntry {
    std::shared_ptr<const FirmwareEntry> real;
    fs::path package;
    std::string filepath_local(const std::string& r, const std::string& c) const override { return real->filepath_local(r, c); }
    std::string nrf_util_path_local(const std::string& r, const std::string& c) const override {
      return real->nrf_util_path_local(r, c);
    }
    std::string str() const override { return real->str(); }
    void recheck(const std::string& p, int pfd, const std::string& t, int fd) const override {
      real->recheck(p, pfd, t, fd);
      const fs::path other = package.string() + ".other";
      std::ofstream(other) << "planted";
      // The checked package lives on behind its open descriptor, and the path now leads to
      // "planted". The content in the tool's record tells which of the two was read.
      fs::rename(other, package);
    }
  };
  FirmwareSearch s;
  s.hw_version = 301;
  s.app_version = "0.0.0";
  SwappedAfterCheck swap;
  swap.real = db->search_best_firmware(s);
  ASSERT_TRUE(swap.real);
  swap.package = cache / "app.zip";
  EXPECT_TRUE(hw->_install_firmware_with_progress(swap, "p", *db, cache.string(), 1, on_log, on_progress));
  const auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["package"], "package app.zip") << "the file put in its place was read";
}

TEST_F(Hardware, RefusesACacheFolderOthersCanChange) {
  module.updates = UpdateList{"APP update"};
  module.ports = {json::array({{{"DeviceID", "p"}}})};
  auto db = database({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}});
  // Leads to the fixture's own cache, which is private and complete, so it is the link itself that
  // is refused.
  fs::path link = dir.path() / "link";
  fs::create_directory_symlink(cache, link);
  // The modes of this folder and the next ones are set with chmod, because the rights given at
  // creation are cut down by the umask.
  fs::path open = dir.path() / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  fs::path group = dir.path() / "group";
  fs::create_directories(group);
  ::chmod(group.c_str(), 0770);
  // Private itself, but inside a folder anyone may change.
  fs::path inside = dir.path() / "shared" / "cache";
  fs::create_directories(inside);
  ::chmod(inside.c_str(), 0700);
  ::chmod(inside.parent_path().c_str(), 0777);
  for (const fs::path& bad : {link, open, group, inside}) {
    RealBadgeHardwareOptions o;
    o.module = module.bind();
    o.list_badges = [this] { return std::vector<DeviceHandle>{badge}; };
    o.sleeper = &sleeper;
    o.local_cache_dir = bad.string();
    o.write_trace = [this](const std::string& t) { traces.push_back(t); };
    RealBadgeHardware hw(std::move(o));
    sent.clear();
    EXPECT_TRUE(hw.update_firmware(badge, db, false, on_log, on_progress).empty()) << bad;
    std::lock_guard l(mu);
    // The start of the message matters: apart from the link these folders hold no tool or package,
    // and an empty result alone could also come from a missing file.
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](auto& s) { return s.starts_with("Error installing firmware: the firmware cache "); }));
  }
  EXPECT_TRUE(runs().empty());
}

// ---------------------------------------------------------------- vendor devices

// The real listing over scripted key-storage devices on the virtual bus.
struct VendorDevices : ::testing::Test {
  VendorDevices() {
    devices::factory_commands::set_device_tree_for_testing(
        [this] { return std::make_unique<platform::SysfsDeviceTree>(sysfs.root()); });
  }
  // The installed factory captures this fixture and reads sysfs. The destructor's body runs before
  // the members are destroyed, so the factory is gone before the folder it points to.
  ~VendorDevices() override { devices::factory_commands::set_device_tree_for_testing(nullptr); }
  std::unique_ptr<RealBadgeHardware> make() {
    // list_badges stays unset here, unlike in Hardware, so list_devices goes through the real
    // listing.
    RealBadgeHardwareOptions o;
    o.module = module.bind();
    o.write_trace = [this](const std::string& t) { traces.push_back(t); };
    return std::make_unique<RealBadgeHardware>(std::move(o));
  }
  talvenor::testing::KeyStorageEnv env;
  talvenor::testing::UsbSysfs sysfs;
  Module module;
  std::vector<std::string> traces;
};

TEST_F(VendorDevices, ConnectionInfoDirectOrThroughABridge) {
  sysfs.plug(1, 0x1915, 0x520F, "C0FFEE000001", {{0, 3}});
  talvenor::testing::KeyStorageDevice direct(env.bus, {.serial = "C0FFEE000001"});
  auto hw = make();
  auto found = hw->list_devices();
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0]->offers_connection_info());
  EXPECT_EQ(found[0]->get_connection_info()["is_direct_usb"], true);
  // The handles of the first listing are let go before the device is unplugged, so the second
  // listing starts with none of them held.
  found.clear();
  env.bus.unplug(direct.path());

  // This device calls itself DDDDDDDDDDDD while its USB descriptor carries C0FFEE000001, which is
  // how a badge behind a bridge looks from the host. The answer must turn from direct to not
  // direct.
  talvenor::testing::KeyStorageDevice bridged(env.bus, {.serial = "DDDDDDDDDDDD", .descriptor_serial = "C0FFEE000001"});
  found = hw->list_devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->get_connection_info()["is_direct_usb"], false);
}

TEST_F(VendorDevices, RebootThatUnplugsTheBadgeIsTheExpectedDisconnect) {
  talvenor::testing::KeyStorageDevice key(env.bus);
  key.unplug_on(0xC7);
  auto hw = make();
  auto found = hw->list_devices();
  ASSERT_EQ(found.size(), 1u);
  // Opened after the listing, so the messages held are those of the reboot.
  core::logging::ScopedCapture logs(HARDWARE_LOGGER);
  EXPECT_TRUE(hw->enter_bootloader(found[0]));
  EXPECT_TRUE(logs.contains("Device disconnected as expected when entering bootloader mode")) << ::testing::PrintToString(logs.messages());
  EXPECT_TRUE(traces.empty());
}

// ---------------------------------------------------------------- simulation

TEST(MockBadgeHardware, ScriptOfARealUpdate) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  MockBadgeHardware hw(false, &sleeper);
  EXPECT_EQ(hw.is_bootloader_available(), std::nullopt);
  EXPECT_TRUE(hw.enter_bootloader(nullptr));
  EXPECT_EQ(hw.is_bootloader_available(), "COM99");
  std::vector<std::string> lines;
  std::vector<std::int64_t> progress;
  auto out = hw.update_firmware(nullptr, nullptr, false, [&](const std::string& l) { lines.push_back(l); },
                                [&](std::int64_t p) { progress.push_back(p); }, std::nullopt, true);
  EXPECT_THAT(out, ElementsAre("APP update from 1.2.3 to 1.3.0"));
  EXPECT_EQ(hw.device_info["fw_version"], "1.3.0");
  EXPECT_EQ(hw.is_bootloader_available(), std::nullopt);
  // Two opening lines, 11 download steps from 0 to 100 by tens, one line between, 21 bar steps
  // from 0 to 100 by fives, and the closing line: 36 in all. The bar for p percent is therefore at
  // 14 + p / 5, as in 35% at index 21.
  ASSERT_EQ(lines.size(), 2u + 11 + 1 + 21 + 1);
  EXPECT_EQ(lines[0], "Starting firmware update...");
  EXPECT_EQ(lines[2], "Download progress: 0%");
  EXPECT_EQ(lines[14], "[--------------------]   0%  00:00:60");
  EXPECT_EQ(lines[15], "[#-------------------]   5%  00:00:58");
  // The bar has one mark per 5 percent, so 35 gives 7. The time shown fits 60 minus p / 2 in whole
  // numbers: 35 / 2 is 17, which leaves 43.
  EXPECT_EQ(lines[21], "[#######-------------]   35%  00:00:43");
  EXPECT_EQ(lines[33], "[###################-]   95%  00:00:13");
  EXPECT_EQ(lines[34], "[####################]   100%  00:00:10");
  EXPECT_EQ(lines.back(), "Update completed successfully!");
  // One call for each of the 11 download and 21 bar steps. The download fills the first half and
  // the bar the second, so 50 comes twice: at the end of one and the start of the other. Bar step
  // 5% gives 50 + 5 / 2, rounded down to 52.
  ASSERT_EQ(progress.size(), 32u);
  EXPECT_EQ(progress[10], 50);
  EXPECT_EQ(progress[11], 50);
  EXPECT_EQ(progress[12], 52);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(sleeper.total_slept(), std::chrono::milliseconds(5300));
  // A dry run afterwards still offers the update.
  EXPECT_THAT(hw.update_firmware(nullptr, nullptr), ElementsAre("APP update from 1.2.3 to 1.3.0"));
}

TEST(MockBadgeHardware, QuietRunsAndTheErrorSwitch) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  MockBadgeHardware hw(false, &sleeper), other(false, &sleeper);
  int calls = 0;
  // Without a log callback the run is silent: no progress is reported and nothing sleeps, though
  // the update is still returned.
  EXPECT_EQ(hw.update_firmware(nullptr, nullptr, false, {}, [&](std::int64_t) { ++calls; }).size(), 1u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sleeper.sleeps().empty());
  // An update on one object must not show in another, so device_info has to belong to the object
  // and not be shared.
  EXPECT_EQ(other.device_info["fw_version"], "1.2.3");
  std::vector<std::string> lines;
  (void)hw.update_firmware(nullptr, nullptr, true, [&](const std::string& l) { lines.push_back(l); }, {}, {}, true);
  EXPECT_THAT(lines, ElementsAre("Force update enabled - will update even if version is the same"));
  ASSERT_EQ(hw.list_devices().size(), 1u);
  EXPECT_FALSE(hw.list_devices()[0]->offers_connection_info());
  EXPECT_EQ(hw.device_info["device_id"].get<std::string>().size(), 10u);
  auto db = hw.load_firmware_database("https://fw.invalid/");
  ASSERT_TRUE(db);
  EXPECT_EQ(db->remote_root_endpoint(), "https://fw.invalid/");
  EXPECT_EQ(db->search_best_firmware({})->filepath_local("", ""), "mock_firmware.zip");
  // Compares addresses, so two searches must give two separate entries. Both results live until
  // the comparison is done, which rules out the second reusing the first one's memory.
  EXPECT_NE(db->search_best_firmware({}), db->search_best_firmware({}));

  // With the error switch on, the operations answer with their empty or false value and do not
  // throw. update_firmware also explains itself in one log line.
  MockBadgeHardware broken(true, &sleeper);
  lines.clear();
  EXPECT_TRUE(broken.list_devices().empty());
  EXPECT_TRUE(broken.get_device_info(nullptr).empty());
  EXPECT_FALSE(broken.enter_bootloader(nullptr));
  EXPECT_EQ(broken.is_bootloader_available(), std::nullopt);
  EXPECT_TRUE(broken.update_firmware(nullptr, nullptr, false, [&](const std::string& l) { lines.push_back(l); }).empty());
  EXPECT_THAT(lines, ElementsAre("Error: Simulated update failure"));
  EXPECT_EQ(broken.load_firmware_database("u"), nullptr);
}

}  // namespace
}  // namespace talvenor::badge
