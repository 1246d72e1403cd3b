// The walk-away lock's reaction time: from the armed badge leaving USB (a
// temporary sysfs tree read by the real device tree) to logind's LockSession
// on the test peer, with the lock's real threads ("WalkAwayLock" ticking once
// a second, the USB badge watcher polling every 1.5 s and needing two missed
// polls). Reported beside the sum those intervals allow: 1.5 + 1.5 + 1.0 s.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_usb_badges.h"
#include "logon/presence/walkaway_lock_watch.h"
#include "machine/console_session.h"
#include "platform/device_tree.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/usb_sysfs.h"

namespace cpl = talvenor::logon::cp_presence_lock;
namespace wl = talvenor::logon::walkaway_lock;
using talvenor::testing::LogindPeer;
using Json = wl::Json;

namespace {

constexpr const char* kSerial = "C0FFEE12AB34";
// The same twelve hex digits as kSerial, split into pairs by colons. arm() must return this form
// for the badge plugged in with kSerial, so the two constants have to change together.
constexpr const char* kMac = "C0:FF:EE:12:AB:34";
// Two missed polls and one tick: 2 * 1.5 + 1.0 = 4.0 s.
constexpr double kPartsSumSec = 2 * talvenor::logon::cp_usb_badges::POLL_SEC + wl::TICK_SEC;

// Tests the condition before the deadline, so one that already holds succeeds even with a zero
// limit. The 1 ms sleep between tests can add about that much to a time measured through it, which
// is little against a reaction of seconds.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_BadgeRemovedToLogindLock(benchmark::State& state) {
  if (!LogindPeer::available()) {
    state.SkipWithError("dbus-daemon is not installed");
    return;
  }
  LogindPeer peer;
  peer.add_session("2", "root", "user", "active", false, 1609459200000000ULL);
  peer.describe("2", getuid(), "x11", "gdm-password", false);
  peer.set_active("2");
  peer.on_lock(LogindPeer::OnLock::LockNow);
  peer.serve();

  // The tree, the HID bus and path are captured by reference in the callbacks below, so they are
  // declared before the lock and outlive it.
  talvenor::testing::UsbSysfs sysfs;
  talvenor::platform::SysfsDeviceTree tree(sysfs.root());
  talvenor::platform::hid::VirtualHidBus hid;
  talvenor::testing::TempDir dir("walkaway-bench");
  std::string path;

  auto view = std::make_shared<wl::SignInMonitorView>();
  // Answers with the current badge's path whatever transaction is asked for; path is filled in
  // anew each iteration, before arm() is called.
  view->transaction_device_paths = [&path](const std::string&) { return std::set<std::string>{path}; };
  view->transaction_identity = [](const std::string&) { return std::pair<Json, std::string>{Json{{"name", "root"}}, ""}; };
  view->credential_names_session = [](const std::string&, const Json&) { return true; };
  wl::WalkAwayOptions o;
  o.webauthn_monitor = view;
  o.store = std::make_shared<cpl::PresenceLockStore>(dir.path() / wl::STORE_FILE);
  o.logon_time = [](cpl::SessionId sid) { return talvenor::machine::session_logon_time(static_cast<std::uint32_t>(sid)); };
  o.provider_reader = [](cpl::SessionId) { return std::string(wl::WINDOWS_FIDO_PROVIDER); };
  // Fixes the action for an absent badge to "lock", so the run does not depend on settings stored
  // on the machine.
  o.settings = []() -> std::optional<Json> { return Json{{"credprov_badge_absent_action", "lock"}}; };
  o.enumerate_devices = [&] { return talvenor::logon::cp_usb_badges::cofferon_usb_devices(tree, hid); };
  o.device_serial = [&](const std::string& p) {
    return wl::usb_serial_for_device_path(p, tree, [&](std::string_view id) { return wl::_cm_ancestors(tree, id); });
  };
  o.hid_instance_id = [&](const std::string& p) { return wl::hid_path_to_instance_id(p, tree); };
  auto lock = wl::WalkAwayLock::create(std::move(o));
  lock->start();

  const Json auth = {{"auth_method", "fido"}, {"transaction_id", "tx-bench"}, {"initiator", "windows"}};
  double worst = 0.0;
  for (auto _ : state) {
    // Armed and watching with the badge on USB, the console unlocked.
    peer.set_locked("2", false);
    // Plugged in anew each time, since the previous iteration ended with the badge unplugged and
    // the session locked.
    const std::string badge = sysfs.plug_cofferon(1, kSerial, 0x0B);
    path = sysfs.add_hidraw(badge, 0, 7);
    if (lock->arm(2, auth, Json{{"UserName", "root"}}) != kMac) {
      state.SkipWithError(("not armed: " + lock->last_refusal().dump()).c_str());
      break;
    }
    // The badge must have been seen as present before it is pulled; otherwise the run would not
    // time the change from present to absent. An empty reading counts as not seen yet.
    const bool watching = wait_until(
        [&] {
          const std::optional<Json> on = lock->_connected();
          return lock->lock().state() == cpl::WATCHING && on && on->contains(kMac);
        },
        std::chrono::seconds(10));
    if (!watching) {
      state.SkipWithError("the watch never saw the badge");
      break;
    }
    // Taken before the unplug, so LockSession calls from earlier iterations cannot end the wait
    // below.
    const int calls = peer.lock_calls();

    // The clock starts before the unplug, so removing the sysfs entries is part of the reported
    // time. Plugging in, arming and waiting for the watch are not.
    const auto t0 = std::chrono::steady_clock::now();
    sysfs.unplug(badge);
    // The limit is far above the 4.0 s sum, so a slow reaction is still measured and shows up in
    // worst_s instead of ending the run.
    if (!wait_until([&] { return peer.lock_calls() > calls; }, std::chrono::seconds(15))) {
      state.SkipWithError("no LockSession");
      break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    worst = std::max(worst, took);
    // Lets the lock settle before the next arm(). The result is not checked: after 5 s the loop
    // goes on regardless.
    wait_until([&] { return lock->lock().state() == cpl::IDLE; }, std::chrono::seconds(5));
  }
  // Failures inside the loop break instead of returning, so the lock's threads are stopped here on
  // those paths too.
  lock->stop();
  state.counters["parts_sum_s"] = kPartsSumSec;
  state.counters["worst_s"] = worst;
  // Above 1 means the slowest reaction exceeded the sum of the intervals; a worst case of 3.0 s
  // gives 0.75.
  state.counters["worst_vs_sum"] = worst / kPartsSumSec;
}
// The iteration count is fixed because each round takes seconds of real waiting.
BENCHMARK(BM_BadgeRemovedToLogindLock)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
