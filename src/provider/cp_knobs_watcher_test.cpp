#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/named_event.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log_fake.h"

namespace talvenor::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::HKLM;
using platform::RegistryValue;

// What the watcher and the trigger called, for waits with a deadline.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int settings_changed = 0;
  std::vector<bool> enabled;
  std::vector<std::u16string> clicks;
  int arms = 0;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(*this); });
  }
};

using talvenor::testing::ScopedEnv;

class CpKnobThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CpSetWatcherHooks({[this] { note([](Calls& c) { ++c.settings_changed; }); },
                       [this](bool on) { note([on](Calls& c) { c.enabled.push_back(on); }); }});
    CpSetDevTriggerHooks({[this](const std::u16string& hint) {
                            note([&](Calls& c) { c.clicks.push_back(hint); });
                            return hint == u"hint-7" ? CpDevClickOutcome::Clicked : CpDevClickOutcome::NoTile;
                          },
                          [this] { note([](Calls& c) { ++c.arms; }); }});
  }
  void TearDown() override {
    CpKnobThreadsShutdown();
    EXPECT_EQ(CpKnobThreadsAlive(), 0u);
    CpSetWatcherHooks({});
    CpSetDevTriggerHooks({});
  }
  template <class F>
  void note(F f) {
    {
      std::lock_guard lk(calls_.mu);
      f(calls_);
    }
    calls_.cv.notify_all();
  }
  // Another connection to the hive, as the agent's writes come from another process.
  void write(std::string_view name, std::uint32_t v) { writer_.set_value(HKLM, CP_SETTINGS_SUBKEY, name, RegistryValue::dword(v)); }
  std::string log_text() { return ReadCpLog(dir_); }

  platform::TempRegistry reg_{true};
  platform::Registry writer_{reg_.path()};
  fs::path dir_ = reg_.folder();
  ScopedEnv programdata_{"PROGRAMDATA", reg_.folder().string()};
  ScopedEnv pipes_{"TALVENOR_PIPE_DIR", (reg_.folder() / "pipes").string()};
  Calls calls_;
};

TEST_F(CpKnobThreadsTest, WatcherRepaintsWhenTheMasterSwitchFlips) {
  reg_->create_key(HKLM, CP_SETTINGS_SUBKEY);
  CpSettingsWatcherStart();
  CpSettingsWatcherStart();  // one watcher per process
  EXPECT_TRUE(CpSettingsWatcherRunning());
  EXPECT_EQ(CpKnobThreadsAlive(), 1u);

  write("TileArt", 2);  // a change, but not of the master switch
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.settings_changed >= 1; }));
  write("DurerBadgeHints", 1);
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.enabled.size() == 1; }));
  write("DurerBadgeHints", 7);  // still on: no repaint
  write("DurerBadgeHints", 0);
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.enabled.size() == 2; }));
  {
    std::lock_guard lk(calls_.mu);
    EXPECT_EQ(calls_.enabled, (std::vector<bool>{true, false}));
  }

  const auto t0 = std::chrono::steady_clock::now();
  CpSettingsWatcherStop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // its stop event, not a time-out
  EXPECT_FALSE(CpSettingsWatcherRunning());
  EXPECT_EQ(CpKnobThreadsAlive(), 0u);
  const std::string log = log_text();
  EXPECT_NE(log.find("cp-watcher: started (initial enabled=0)"), std::string::npos);
  EXPECT_NE(log.find("cp-watcher: CP ENABLED in QDM - repainting the logon screen live"), std::string::npos);
  EXPECT_NE(log.find("cp-watcher: CP disabled in QDM - repainting the logon screen live"), std::string::npos);
  EXPECT_NE(log.find("cp-watcher: exiting"), std::string::npos);
}

TEST_F(CpKnobThreadsTest, WatcherOnTheParentSeesTheKeyDeletedAndMadeAgain) {
  reg_->create_key(HKLM, CP_SETTINGS_PARENT);
  CpSettingsWatcherStart();
  writer_.create_key(HKLM, CP_SETTINGS_SUBKEY);
  write("DurerBadgeHints", 1);
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.enabled.size() == 1; }));
  writer_.delete_tree(HKLM, CP_SETTINGS_SUBKEY);
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.enabled.size() == 2; })) << log_text();
  writer_.create_key(HKLM, CP_SETTINGS_SUBKEY);
  write("DurerBadgeHints", 1);
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.enabled.size() == 3; }));
}

TEST_F(CpKnobThreadsTest, WatcherWithoutAnyKeyDoesNotRun) {
  CpSettingsWatcherStart();
  EXPECT_EQ(CpKnobThreadsAlive(), 0u);
  EXPECT_NE(log_text().find("cp-watcher: cannot open settings key - watcher not running"), std::string::npos);
}

TEST_F(CpKnobThreadsTest, DeveloperTriggerClicksAndArmsThroughItsEvents) {
  reg_->create_key(HKLM, CP_SETTINGS_SUBKEY);
  CpDevTriggerArm();  // DevFidoTrigger absent: nothing
  EXPECT_FALSE(CpDevTriggerArmed());
  write("DevFidoTrigger", 2);  // only exactly 1 arms
  CpDevTriggerArm();
  EXPECT_FALSE(CpDevTriggerArmed());
  write("DevFidoTrigger", 1);
  CpDevTriggerArm();
  CpDevTriggerArm();
  EXPECT_TRUE(CpDevTriggerArmed());
  EXPECT_EQ(CpKnobThreadsAlive(), 1u);

  const std::string click = CpDevClickEventName();
  auto signal = [](std::string_view name) {
    for (int i = 0; i < 300; ++i) {
      if (platform::signal_named_event(name)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(signal(CP_DEV_ARM_EVENT));
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.arms == 1; }));

  // The click file names a hint on its first line.
  fs::create_directories(dir_ / "TalvenorDurer");
  std::ofstream(CpDevClickFilePath()) << "  hint-7 \t\nsecond line\n";
  EXPECT_EQ(CpReadDevClickFile(), u"hint-7");
  ASSERT_TRUE(signal(click));
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.clicks.size() == 1; }));
  std::ofstream(CpDevClickFilePath()) << "other\n";
  ASSERT_TRUE(signal(click));
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.clicks.size() == 2; }));
  std::ofstream(CpDevClickFilePath()) << "   \n";
  ASSERT_TRUE(signal(click));
  // A blank click file reaches no hook, only the log.
  for (int i = 0; i < 1000 && log_text().find("names no hint") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(signal(CP_DEV_ARM_EVENT));
  EXPECT_TRUE(calls_.wait([](Calls& c) { return c.arms == 2; }));
  {
    std::lock_guard lk(calls_.mu);
    EXPECT_EQ(calls_.clicks, (std::vector<std::u16string>{u"hint-7", u"other"}));
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("DevFidoTrigger: armed - waiting on Global\\TalvenorCpDevArmFido and " + click),
            std::string::npos);
  EXPECT_NE(log.find("DevClick: hint-7 -> clicked"), std::string::npos);
  EXPECT_NE(log.find("DevClick: other -> no live tile for that hint"), std::string::npos);
  EXPECT_NE(log.find("DevClick: fired, but dev_click.txt names no hint - ignoring"), std::string::npos);
}

TEST_F(CpKnobThreadsTest, ClickFileKeepsOneLineOfAtMost159Characters) {
  fs::create_directories(dir_ / "TalvenorDurer");
  std::ofstream(CpDevClickFilePath()) << "\xEF\xBB\xBF" << std::string(200, 'h') << "\n";
  EXPECT_EQ(CpReadDevClickFile(), std::u16string(159, u'h'));
  fs::remove(CpDevClickFilePath());
  EXPECT_EQ(CpReadDevClickFile(), u"");
}

TEST_F(CpKnobThreadsTest, CardCacheFaultCountsDownOnlyWhereTheTriggerIsArmed) {
  reg_->create_key(HKLM, CP_SETTINGS_SUBKEY);
  write("DevCardCacheFault", 2);
  EXPECT_FALSE(CpDevCardCacheFaultStep());  // trigger not armed in this process
  EXPECT_EQ(reg_->get_value(HKLM, CP_SETTINGS_SUBKEY, "DevCardCacheFault").as_dword(), 2u);
  write("DevFidoTrigger", 1);
  CpDevTriggerArm();
  EXPECT_TRUE(CpDevCardCacheFaultStep());
  EXPECT_TRUE(CpDevCardCacheFaultStep());
  EXPECT_FALSE(CpDevCardCacheFaultStep());
  EXPECT_EQ(reg_->get_value(HKLM, CP_SETTINGS_SUBKEY, "DevCardCacheFault").as_dword(), 0u);
  reg_->set_value(HKLM, CP_SETTINGS_SUBKEY, "DevCardCacheFault", RegistryValue::sz("3"));
  EXPECT_FALSE(CpDevCardCacheFaultStep());
}

}  // namespace
}  // namespace talvenor::provider
