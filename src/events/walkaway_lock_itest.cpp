// The walk-away lock end to end: logind (a peer on a private bus) reports the
// unlock to the user session monitor, the pipeline asks the sign-in monitor
// (fed the WebAuthN records of one transaction served by the badge's
// /dev/hidraw node) how the user signed in, the walk-away lock arms on the
// badge the device tree finds above that node, and once the badge leaves USB
// the workstation is locked through logind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "logon/presence/cp_usb_badges.h"
#include "logon/sessions/monitor_users_async.h"
#include "logon/sessions/monitor_webauthn.h"
#include "logon/presence/walkaway_lock_watch.h"
#include "machine/console_session.h"
#include "platform/device_tree.h"
#include "platform/event_log_fake.h"
#include "platform/hid_fake.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/usb_sysfs.h"
#include "tests/fixtures/webauthn_records.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using talvenor::testing::LogindPeer;
namespace cpl = logon::cp_presence_lock;
namespace fs = std::filesystem;
namespace mw = logon::monitor_webauthn;
namespace wl = logon::walkaway_lock;

constexpr const char* kTx = "{3f8fad5b-d9cb-469f-a165-70867728950e}";
constexpr const char* kBadgeSerial = "C0FFEE12AB34";
constexpr const char* kBadgeMac = "C0:FF:EE:12:AB:34";
constexpr const char* kBridgeSerial = "0123456789AB";

std::string my_user_name() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return {};
  return found->pw_name;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WalkAwayLockEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    user_ = my_user_name();
    ASSERT_FALSE(user_.empty());
    // Session 2 is the console, locked until the test unlocks it.
    logind_ = std::make_unique<LogindPeer>();
    logind_->add_session("2", user_, "user", "active", true, 1609459200000000ULL);
    logind_->describe("2", getuid(), "x11", "gdm-password", false);
    logind_->set_active("2");
    logind_->on_lock(LogindPeer::OnLock::LockNow);
    logind_->serve();
    // Windows' FIDO provider signed session 2 in (stored in upper case).
    hive_->create_key(platform::HKLM, std::string(logon::cp_smartcard_logon::LOGONUI_KEY) + "\\SessionData\\2")
        .set_string("LastLoggedOnProvider", "{F8A1793B-7873-4046-B2A7-1F318747F427}");
    // On USB: the badge, a bridge and someone else's device, each with a hidraw.
    badge_ = sysfs_.plug_cofferon(1, kBadgeSerial, 0x0B);
    badge_path_ = sysfs_.add_hidraw(badge_, 0, 7);
    bridge_path_ = sysfs_.add_hidraw(sysfs_.plug_cofferon(2, kBridgeSerial, 0x03), 0, 8);
    other_path_ = sysfs_.add_hidraw(sysfs_.plug(3, 0x046D, 0xC52B, "4C2B0E0D0C0B", {{0, 0x03}}), 0, 9);
  }

  void TearDown() override {
    if (users_) users_->stop();
    if (users_thread_.joinable()) users_thread_.join();
    if (lock_) lock_->stop();
    if (monitor_) monitor_->stop();
    if (monitor_thread_.joinable()) monitor_thread_.join();
    if (hub_) hub_->shutdown();
    cpl::set_event_sink(nullptr);
  }

  // Everything from the sign-in monitor to the user session monitor, running.
  void start(const std::string& action, bool bridge_adopted = false) {
    mw::Collaborators c;
    c.event_log = events_log_;
    monitor_ = std::make_shared<mw::WebAuthNMonitor>(
        [this](const Json& state, const Json& event) {
          if (EventProcessor* hub = hub_raw_.load()) hub->event_handler_webauthn(state, event);
        },
        c);

    wl::WalkAwayOptions o;
    o.bridge_serials = [bridge_adopted] {
      return bridge_adopted ? std::set<std::string>{"01:23:45:67:89:AB"} : std::set<std::string>{};
    };
    o.webauthn_monitor = wl::monitor_view(monitor_);
    o.store = std::make_shared<cpl::PresenceLockStore>(state_file());
    o.logon_time = [](cpl::SessionId sid) { return machine::session_logon_time(static_cast<std::uint32_t>(sid)); };
    o.settings = [action]() -> std::optional<Json> { return Json{{"credprov_badge_absent_action", action}}; };
    o.enumerate_devices = [this] { return logon::cp_usb_badges::cofferon_usb_devices(tree_, hid_); };
    o.device_serial = [this](const std::string& path) {
      return wl::usb_serial_for_device_path(path, tree_, [this](std::string_view id) {
        return wl::_cm_ancestors(tree_, id);
      });
    };
    o.hid_instance_id = [this](const std::string& path) { return wl::hid_path_to_instance_id(path, tree_); };
    lock_ = wl::WalkAwayLock::create(std::move(o));

    Dependencies d = rig_.dependencies();
    d.take_recent_lock = [](const Json& session) { return cpl::take_recent_lock(session); };
    d.wire_detail = [](const Json& detail) { return cpl::wire_detail(detail); };
    d.note_session_end = [](const Json& session) { cpl::note_session_end(session); };
    d.note_session_fido_logon = [this](const Json& session, const Json& record, const Json& info) {
      lock_->note_session_fido_logon(session, record, info);
    };
    hub_ = rig_.make_hub(d);
    hub_->set_webauthn_monitor(webauthn_monitor_view(monitor_));
    hub_raw_.store(hub_.get());
    cpl::set_event_sink(
        [this](const std::string& outcome, const Json& detail) { hub_->on_presence_lock_event(outcome, detail); });

    monitor_thread_ = std::thread([this] { monitor_->run(); });
    ASSERT_TRUE(wait_until([this] { return monitor_->subscription_count() == 4; }, 5s));
    lock_->start();

    logon::monitor_users_async::UserMonitor::Deps deps;
    deps.sources.computer_name = [] { return std::string("PC1"); };
    deps.sleeper = &retry_sleeper_;
    deps.print = [](const std::string&) {};
    users_ = std::make_unique<logon::monitor_users_async::UserMonitor>(
        [this](const Json& state, const Json& event) {
          hub_->event_handler_user(state, event);
          ++reports_;
        },
        deps);
    users_thread_ = std::thread([this] { users_->run(); });
    ASSERT_TRUE(wait_until([this] { return reports_ >= 1; }, 5s));  // the start snapshot
  }

  // The WebAuthN records of one GetAssertion served by `device_path` for `credential_user`.
  void sign_in(const std::string& device_path, const std::string& credential_user) {
    const std::string channel(mw::WEBAUTHN_LOG);
    auto write = [&](std::int64_t eid, const std::vector<std::pair<std::string, std::string>>& data) {
      events_log_->write(channel, eid, 4, talvenor::testing::webauthn_event_xml(eid, data));
    };
    write(1003, {{"TransactionId", kTx}});
    write(2104, {{"TransactionId", kTx}, {"AAGuid", "ee882879-721c-4913-9775-3dfcce97072a"},
                 {"DevicePath", device_path}, {"ProviderName", "usbhid"}});
    write(2225, {{"TransactionId", kTx}, {"RequestCommand", "2"}, {"ResponseCommand", "144"},
                 {"Response", talvenor::testing::assertion_response_hex(credential_user, "Someone")}});
    write(1004, {{"TransactionId", kTx}});
    ASSERT_TRUE(events_log_->drain());
  }

  // Unlocks session 2 and waits for the pipeline to have judged the unlock.
  Json unlock() {
    const int before = reports_;
    logind_->set_locked("2", false);
    EXPECT_TRUE(wait_until([&] { return reports_ > before; }, 5s));
    // The row itself, in case the monitor reported something else first.
    EXPECT_TRUE(wait_until([&] { return walkaway_row("WTS_SESSION_UNLOCK").is_object(); }, 5s));
    return walkaway_row("WTS_SESSION_UNLOCK");
  }

  Json walkaway_row(const std::string& change) {
    for (const Event& r : rig_.rows()) {
      const Json& e = (*r.data)["event"];
      if (e["change"] == change) return e;
    }
    return nullptr;
  }

  fs::path state_file() const { return dir_.path() / wl::STORE_FILE; }
  std::string state() { return lock_->lock().state(); }

  std::string user_;
  std::unique_ptr<LogindPeer> logind_;
  platform::TempRegistry hive_{true};
  talvenor::testing::UsbSysfs sysfs_;
  platform::SysfsDeviceTree tree_{sysfs_.root()};
  platform::hid::VirtualHidBus hid_;
  std::string badge_, badge_path_, bridge_path_, other_path_;
  talvenor::testing::TempDir dir_{"walkaway-e2e"};
  std::shared_ptr<platform::event_log::FakeEventLog> events_log_ = std::make_shared<platform::event_log::FakeEventLog>();
  testing::PipelineRig rig_;
  core::FakeClock retry_clock_;
  core::FakeSleeper retry_sleeper_{retry_clock_};
  std::shared_ptr<mw::WebAuthNMonitor> monitor_;
  std::thread monitor_thread_;
  std::shared_ptr<wl::WalkAwayLock> lock_;
  std::unique_ptr<EventProcessor> hub_;
  std::atomic<EventProcessor*> hub_raw_{nullptr};
  std::unique_ptr<logon::monitor_users_async::UserMonitor> users_;
  std::thread users_thread_;
  std::atomic<int> reports_{0};
};

TEST_F(WalkAwayLockEndToEnd, BadgeLeavingUsbLocksTheSessionThroughLogind) {
  core::logging::ScopedCapture cap("talvenor_durer.walkaway_lock");
  start("lock");
  sign_in(badge_path_, user_);
  const Json unlocked = unlock();
  ASSERT_TRUE(unlocked.is_object());
  EXPECT_EQ(unlocked["auth_method"]["auth_method"], "fido");
  EXPECT_EQ(unlocked["auth_method"]["transaction_id"], kTx);

  // Armed on the badge above the hidraw node; watching once the tick sees the unlocked console.
  ASSERT_TRUE(wait_until([&] { return state() == cpl::WATCHING; }, 5s)) << state() << " " << lock_->snapshot().dump();
  EXPECT_EQ(lock_->lock().mac(), kBadgeMac);
  EXPECT_EQ(lock_->lock().source(), cpl::SOURCE_WINDOWS_FIDO);
  EXPECT_TRUE(lock_->refusals().empty());
  EXPECT_TRUE(wait_until([&] { return fs::exists(state_file()); }, 2s));  // saved right after the watch starts
  // The USB watcher runs and sees the badge.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::optional<Json> on = lock_->_connected();
        return on && on->contains(kBadgeMac);
      },
      5s));
  EXPECT_EQ(logind_->lock_calls(), 0);

  sysfs_.unplug(badge_);
  ASSERT_TRUE(wait_until([&] { return logind_->lock_calls() == 1; }, 10s)) << lock_->snapshot().dump();
  ASSERT_TRUE(wait_until([&] { return state() == cpl::IDLE; }, 5s));
  // The file goes just after the state turns idle.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(state_file()); }, 2s));
  // The console's own lock can disarm the watch before the attempt's thread counts it.
  EXPECT_TRUE(wait_until([&] { return lock_->lock().stats()["locked"] == 1; }, 2s));

  // The pipeline records the walk-away lock.
  ASSERT_TRUE(wait_until([&] { return walkaway_row("WALKAWAY_LOCKED").is_object(); }, 5s));
  const Json row = walkaway_row("WALKAWAY_LOCKED");
  EXPECT_EQ(row["walkaway"]["trigger"], cpl::TRIGGER_USB_UNPLUGGED);
  EXPECT_EQ(row["walkaway"]["badge_mac"], kBadgeMac);
  EXPECT_EQ(row["walkaway"]["armed_by"], cpl::ARMED_BY_WINDOWS_KEY);
  // logind's lock reaches the session monitor and is tagged as the walk-away lock's.
  ASSERT_TRUE(wait_until([&] { return walkaway_row("WTS_SESSION_LOCK").is_object(); }, 5s));
  EXPECT_EQ(walkaway_row("WTS_SESSION_LOCK")["locked_by"]["by"], "walkaway");
}

TEST_F(WalkAwayLockEndToEnd, LogActionWarnsAndNeverLocks) {
  core::logging::ScopedCapture cap("talvenor_durer.cp_presence_lock");
  start("log");
  sign_in(badge_path_, user_);
  ASSERT_TRUE(unlock().is_object());
  ASSERT_TRUE(wait_until([&] { return state() == cpl::WATCHING; }, 5s)) << lock_->snapshot().dump();
  ASSERT_TRUE(wait_until(
      [&] {
        const std::optional<Json> on = lock_->_connected();
        return on && on->contains(kBadgeMac);
      },
      5s));

  sysfs_.unplug(badge_);
  ASSERT_TRUE(wait_until([&] { return cap.contains("presence_lock: WOULD LOCK session 2"); }, 10s))
      << lock_->snapshot().dump();
  EXPECT_EQ(logind_->lock_calls(), 0);
  EXPECT_EQ(state(), cpl::WATCHING);  // still watching for the badge's return
  EXPECT_TRUE(fs::exists(state_file()));
  ASSERT_TRUE(wait_until([&] { return walkaway_row("WALKAWAY_WOULD_LOCK").is_object(); }, 5s));
}

TEST_F(WalkAwayLockEndToEnd, SignInServedByABridgeIsRefused) {
  start("lock", /*bridge_adopted=*/true);
  sign_in(bridge_path_, user_);
  const Json unlocked = unlock();
  ASSERT_TRUE(unlocked.is_object());
  EXPECT_EQ(unlocked["auth_method"]["auth_method"], "fido");
  ASSERT_TRUE(wait_until([&] { return !lock_->last_refusal().is_null(); }, 5s));
  EXPECT_EQ(lock_->last_refusal().dump(),
            std::string(R"({"reason":"bridge","session_id":2,"transaction_id":")") + kTx + R"("})");
  EXPECT_EQ(state(), cpl::IDLE);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(logind_->lock_calls(), 0);
}

TEST_F(WalkAwayLockEndToEnd, AnotherAccountsCredentialNeverArms) {
  core::logging::ScopedCapture cap("talvenor_durer.cp_presence_lock");
  start("lock");
  sign_in(badge_path_, "mallory");
  const Json unlocked = unlock();
  ASSERT_TRUE(unlocked.is_object());
  EXPECT_FALSE(unlocked.contains("auth_method"));  // the assertion belongs to someone else
  std::this_thread::sleep_for(300ms);              // an arming would have started by now
  EXPECT_TRUE(lock_->last_refusal().is_null());
  EXPECT_FALSE(cap.contains("presence_lock: armed"));
  EXPECT_EQ(state(), cpl::IDLE);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_EQ(logind_->lock_calls(), 0);
}

}  // namespace
}  // namespace talvenor::events
