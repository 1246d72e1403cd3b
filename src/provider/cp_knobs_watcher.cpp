// Provider knobs: the settings watcher ("cp-watcher"), the developer trigger
// thread and the DevCardCacheFault count-down.
#include <unistd.h>

#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/threads.h"
#include "platform/named_event.h"
#include "platform/pipe.h"
#include "platform/process_stats.h"
#include "platform/program_data.h"
#include "platform/registry.h"
#include "platform/registry_watch.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/provider_dll.h"

namespace talvenor::provider {

namespace {

using namespace std::chrono_literals;
constexpr auto kWatcherStopWait = 5000ms;

// The watcher's record of one running watch.
struct Watcher {
  std::shared_ptr<platform::RegistryKeyWatch> watch;  // shared with the thread
  core::NamedThread thread;
};

// The module's process-wide state. It is never destroyed: no exit-time
// destructor may join a thread that never ends or free what a late thread
// still uses. Unloading stops the threads first (stop_knob_threads_at_unload).
struct KnobThreadState {
  std::mutex hooks_mu;  // guards watcher_hooks and trigger_hooks (copied out before a call)
  CpWatcherHooks watcher_hooks;
  CpDevTriggerHooks trigger_hooks;
  std::mutex lingering_mu;  // guards lingering
  // Threads that outlived their stop: joined at unload, counted meanwhile.
  std::vector<core::NamedThread> lingering;
  std::mutex watcher_mu;  // guards watcher
  Watcher watcher;
  std::mutex trigger_mu;  // guards trigger_thread and trigger_stop
  core::NamedThread trigger_thread;
  std::shared_ptr<platform::pipe::WakeEvent> trigger_stop;
};

KnobThreadState& st() {
  static KnobThreadState* state = new KnobThreadState();
  return *state;
}

CpWatcherHooks watcher_hooks() {
  std::lock_guard lk(st().hooks_mu);
  return st().watcher_hooks;
}
CpDevTriggerHooks trigger_hooks() {
  std::lock_guard lk(st().hooks_mu);
  return st().trigger_hooks;
}


void linger(core::NamedThread thread) {
  std::lock_guard lk(st().lingering_mu);
  st().lingering.push_back(std::move(thread));
}

// Waits up to `timeout` for a stopped thread; one that does not end (or is
// the caller itself) is kept to be joined later.
void finish(core::NamedThread thread, std::chrono::milliseconds timeout) {
  if (!thread.joinable()) return;
  if (thread.tid() == core::current_tid()) {
    linger(std::move(thread));
    return;
  }
  if (!thread.join_for(timeout)) linger(std::move(thread));
}

// ---- cp-watcher ----------------------------------------------------------------------------

std::atomic<bool> g_watcher_latch{false};

// Arms the watch and reads the master switch with no change between the two
// (a change meanwhile arms again), so the value read and the state the next
// wait compares with belong together.
bool arm_and_read(platform::RegistryKeyWatch& watch) {
  bool enabled = false;
  for (int tries = 0; tries < 8; ++tries) {
    watch.arm();
    enabled = CpKnob::DurerBadgeHints();
    if (!watch.moved()) break;
  }
  return enabled;
}

// The arming's failure, as the Windows error the log line names.
long arm_error(const platform::RegistryError& e) {
  return dynamic_cast<const platform::RegistryAccessDenied*>(&e) ? 5 : dynamic_cast<const platform::RegistryNotFound*>(&e) ? 2 : 1009;
}

// `enabled`: the master switch as read when the watch was first armed.
void watcher_body(const std::shared_ptr<platform::RegistryKeyWatch>& watch, bool enabled) {
  DllThreadScope keep_loaded;
  CpLog("cp-watcher: started (initial enabled=%d)", enabled ? 1 : 0);
  for (;;) {
    if (watch->wait() == platform::RegistryKeyWatch::Result::Stopped) break;
    CpWatcherHooks hooks = watcher_hooks();
    if (hooks.settings_changed) {
      try {
        hooks.settings_changed();
      } catch (...) {
        // The telemetry step never ends the watcher.
      }
    }
    bool now;
    try {
      now = arm_and_read(*watch);
    } catch (const platform::RegistryError& e) {
      CpLog("cp-watcher: RegNotifyChangeKeyValue failed (%ld) - stopping", arm_error(e));
      break;
    }
    if (now == enabled) continue;
    enabled = now;
    CpLog("cp-watcher: CP %s in QDM - repainting the logon screen live", enabled ? "ENABLED" : "disabled");
    if (hooks.hints_enabled_changed) {
      try {
        hooks.hints_enabled_changed(enabled);
      } catch (...) {
        CpLog("cp-watcher: repaint failed");
      }
    }
  }
  CpLog("cp-watcher: exiting");
}

}  // namespace

void CpSetWatcherHooks(CpWatcherHooks hooks) {
  std::lock_guard lk(st().hooks_mu);
  st().watcher_hooks = std::move(hooks);
}

void CpSettingsWatcherStart() {
  if (g_watcher_latch.exchange(true)) return;
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    // The settings key, else its parent, so the key's creation is seen too.
    std::string path;
    try {
      if (hive && hive->key_exists(platform::HKLM, CP_SETTINGS_SUBKEY)) {
        path = std::string(CP_SETTINGS_SUBKEY);
      } else if (hive && hive->key_exists(platform::HKLM, CP_SETTINGS_PARENT)) {
        path = std::string(CP_SETTINGS_PARENT);
      }
    } catch (const std::exception&) {
      path.clear();
    }
    std::lock_guard lk(st().watcher_mu);
    if (path.empty()) {
      // As on Windows the thread starts, finds no key and ends; the latch
      // stays set, so no later start in this process tries again.
      CpLog("cp-watcher: cannot open settings key - watcher not running");
      return;
    }
    auto watch = std::make_shared<platform::RegistryKeyWatch>(hive, platform::HKLM, path);
    bool enabled;
    try {
      enabled = arm_and_read(*watch);
    } catch (const platform::RegistryError& e) {
      CpLog("cp-watcher: RegNotifyChangeKeyValue failed (%ld) - stopping", arm_error(e));
      return;
    }
    st().watcher.watch = watch;
    st().watcher.thread = core::NamedThread("cp-watcher", [watch, enabled] {
      RunLibraryThreadBody("cp-watcher", [&] { watcher_body(watch, enabled); });
    });
  } catch (...) {
    CpLog("cp-watcher: failed to start");
    std::lock_guard lk(st().watcher_mu);
    st().watcher = Watcher{};
    g_watcher_latch = false;
  }
}

void CpSettingsWatcherStop() {
  if (!g_watcher_latch.exchange(false)) return;
  Watcher w;
  {
    std::lock_guard lk(st().watcher_mu);
    w = std::move(st().watcher);
    st().watcher = Watcher{};
  }
  if (w.watch) w.watch->stop();
  finish(std::move(w.thread), kWatcherStopWait);
}

bool CpSettingsWatcherRunning() { return g_watcher_latch.load(); }

// ---- Developer triggers ---------------------------------------------------------------------

namespace {

std::atomic<bool> g_trigger_latch{false};

void dev_click() {
  const std::u16string hint = CpReadDevClickFile();
  if (hint.empty()) {
    CpLog("DevClick: fired, but %s - ignoring", "dev_click.txt names no hint");
    return;
  }
  CpDevTriggerHooks hooks = trigger_hooks();
  CpDevClickOutcome outcome = hooks.click ? hooks.click(hint) : CpDevClickOutcome::NoProvider;
  if (outcome == CpDevClickOutcome::NoProvider) {
    CpLog("DevClick: fired, but %s - ignoring", "no active provider");
    return;
  }
  CpLog("DevClick: %ls -> %s", hint.c_str(),
        outcome == CpDevClickOutcome::Clicked ? "clicked" : "no live tile for that hint");
}

void trigger_body(const std::shared_ptr<platform::pipe::WakeEvent>& stop) {
  DllThreadScope keep_loaded;
  try {
    platform::pipe::parse_sddl(CP_DEV_EVENT_SDDL);
  } catch (const std::exception&) {
    CpLog("DevFidoTrigger: could not build the event DACL - not starting");
    return;
  }
  std::unique_ptr<platform::NamedEvent> arm;
  try {
    arm = platform::NamedEvent::create(CP_DEV_ARM_EVENT, CP_DEV_EVENT_SDDL);
  } catch (const platform::OsError& e) {
    CpLog("DevFidoTrigger: CreateEvent failed err=%lu", static_cast<unsigned long>(e.error_number()));
    return;
  } catch (const std::exception&) {
    CpLog("DevFidoTrigger: CreateEvent failed err=%lu", 87ul);
    return;
  }
  const std::string click_name = CpDevClickEventName();
  std::unique_ptr<platform::NamedEvent> click;
  try {
    click = platform::NamedEvent::create(click_name, CP_DEV_EVENT_SDDL);
  } catch (const std::exception&) {
    // Only the click event is left out.
  }
  const std::u16string click_wide = click ? Utf8ToWide(click_name) : std::u16string();
  CpLog("DevFidoTrigger: armed - waiting on Global\\TalvenorCpDevArmFido%s%ls", click ? " and " : "",
        click_wide.c_str());
  std::vector<platform::NamedEvent*> events{arm.get()};
  if (click) events.push_back(click.get());
  for (;;) {
    int which;
    try {
      which = platform::wait_named_events(events, stop->fd());
    } catch (const std::exception&) {
      break;
    }
    if (which < 0) break;
    try {
      if (which == 1) {
        dev_click();
      } else {
        CpDevTriggerHooks hooks = trigger_hooks();
        if (hooks.arm) {
          hooks.arm();
        } else {
          CpLog("DevFidoTrigger: no active provider - ignoring");
        }
      }
    } catch (...) {
      // A failing trigger action never ends the trigger thread.
    }
  }
}

}  // namespace

void CpSetDevTriggerHooks(CpDevTriggerHooks hooks) {
  std::lock_guard lk(st().hooks_mu);
  st().trigger_hooks = std::move(hooks);
}

void CpDevTriggerArm() {
  if (!CpKnob::DevFidoTrigger()) return;
  if (g_trigger_latch.exchange(true)) return;
  try {
    auto stop = std::make_shared<platform::pipe::WakeEvent>();
    std::lock_guard lk(st().trigger_mu);
    st().trigger_stop = stop;
    st().trigger_thread = core::NamedThread("DevFidoTrigger", [stop] {
      RunLibraryThreadBody("DevFidoTrigger", [&] { trigger_body(stop); });
    });
  } catch (...) {
    CpLog("DevFidoTrigger: could not start the trigger thread");
  }
}

bool CpDevTriggerArmed() noexcept { return g_trigger_latch.load(); }

std::string CpDevClickEventName() {
  std::string name(CP_DEV_CLICK_EVENT);
  try {
    if (std::optional<std::uint32_t> session = platform::system_process_stats()->session_of(::getpid())) {
      name += "_" + std::to_string(*session);
    }
  } catch (...) {
    // No session: the bare name.
  }
  return name;
}

std::string CpDevClickFilePath() {
  return (platform::program_data_dir(platform::ProgramDataRule::ProviderLog) / "dev_click.txt").string();
}

std::u16string CpReadDevClickFile() {
  try {
    std::ifstream in(CpDevClickFilePath(), std::ios::binary);
    if (!in) return {};
    // One line of at most 159 characters; more of it is not read.
    std::string line;
    char c;
    std::size_t bytes = 0;
    while (bytes < CP_DEV_CLICK_MAX_CHARS * 4 && in.get(c) && c != '\n') {
      line.push_back(c);
      ++bytes;
    }
    if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // UTF-8 byte-order mark
    std::u16string text = Utf8ToWide(line);
    if (text.size() > CP_DEV_CLICK_MAX_CHARS) text.resize(CP_DEV_CLICK_MAX_CHARS);
    auto space = [](char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == u'\v' || ch == u'\f'; };
    std::size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    return text.substr(b, e - b);
  } catch (...) {
    return {};
  }
}

bool CpDevCardCacheFaultStep() noexcept {
  if (!g_trigger_latch.load()) return false;
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (!hive) return false;
    std::optional<platform::RegistryValue> v = hive->find_value(platform::HKLM, CP_SETTINGS_SUBKEY, "DevCardCacheFault");
    if (!v || v->type != platform::REG_DWORD || v->data.size() != 4) return false;
    const std::uint32_t left = v->as_dword();
    if (left == 0) return false;
    hive->set_value(platform::HKLM, CP_SETTINGS_SUBKEY, "DevCardCacheFault", platform::RegistryValue::dword(left - 1));
    return true;
  } catch (...) {
    return false;
  }
}

void CpKnobThreadsShutdown() {
  CpSettingsWatcherStop();
  core::NamedThread trigger;
  std::shared_ptr<platform::pipe::WakeEvent> stop;
  {
    std::lock_guard lk(st().trigger_mu);
    trigger = std::move(st().trigger_thread);
    st().trigger_thread = core::NamedThread();
    stop = std::move(st().trigger_stop);
  }
  if (stop) stop->set();
  finish(std::move(trigger), kWatcherStopWait);
  g_trigger_latch = false;
  std::vector<core::NamedThread> lingering;
  {
    std::lock_guard lk(st().lingering_mu);
    lingering.swap(st().lingering);
  }
  for (core::NamedThread& t : lingering) {
    if (t.tid() == core::current_tid()) {
      linger(std::move(t));
    } else {
      t.join();
    }
  }
}

namespace {
// Unloading the library joins the trigger thread (and a watcher still up).
__attribute__((destructor)) void stop_knob_threads_at_unload() { CpKnobThreadsShutdown(); }
}  // namespace

std::size_t CpKnobThreadsAlive() {
  std::size_t n = 0;
  {
    std::lock_guard lk(st().watcher_mu);
    if (st().watcher.thread.is_alive()) ++n;
  }
  {
    std::lock_guard lk(st().trigger_mu);
    if (st().trigger_thread.is_alive()) ++n;
  }
  std::lock_guard lk(st().lingering_mu);
  for (const core::NamedThread& t : st().lingering) {
    if (t.is_alive()) ++n;
  }
  return n;
}

}  // namespace talvenor::provider
