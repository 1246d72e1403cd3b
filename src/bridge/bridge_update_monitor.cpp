/*
 * Keeps connected bridges on the firmware the policy asks for, from a background thread that runs
 * one cycle at a time. A cycle refreshes the firmware list when it is stale, works out the policy,
 * then asks do_update for each bridge what would change, and flashes and reports only if something
 * would. The list, the channel and the cached settings belong to the cycle, while starting and
 * stopping are serialised by thread_mu_. A stop reaches downloads, pauses and the flashing tool
 * through the run's RunControl and unwinds the cycle as UpdateStopped. The last part builds the
 * pass's device operations over a HID backend.
 */
#include "bridge/bridge_update_monitor.h"

#include <cmath>

#include "bridge/bridge_fw_trust.h"
#include "bridge/bridge_mgmt_v2.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/protocol/hid_debug.h"
#include "platform/hid.h"
#include "settings/qdm_gate.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/outlived_threads.h"
#include "core/pytext.h"
#include "settings/cloud_sync_config.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "settings/settings_client.h"
#include "settings/update_rules.h"
#include "update/private_download.h"
#include "update/release_catalog.h"

namespace talvenor::bridge {
namespace {

core::logging::Logger& log() { return core::logging::get_logger("talvenor_durer.bridge_update"); }

// A missing value, a non-object and {} all count as no policy, so the search moves on to the next
// source.
bool non_empty_object(const std::optional<Json>& v) { return v && v->is_object() && !v->empty(); }

// Null becomes empty text and a string loses its JSON quotes; other values keep their JSON form,
// so the number 2 gives "2".
std::string text_or_none(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

}  // namespace

// Returns the reason to wait, or nothing when the way is clear. The two sources fail in opposite
// directions: a FIDO state that cannot be read counts as busy, while a logon screen query that
// fails counts as quiet.
std::optional<std::string> sign_in_in_progress(const std::function<bool()>& is_fido_in_progress,
                                               const std::function<double()>& logon_screen_quiet_for) {
  if (is_fido_in_progress) {
    try {
      if (is_fido_in_progress()) return std::string("a FIDO operation is running");
    } catch (...) {
      return std::string("the FIDO state cannot be read");
    }
  }
  if (!logon_screen_quiet_for) return std::nullopt;
  double quiet;
  try {
    quiet = logon_screen_quiet_for();
  } catch (...) {
    return std::nullopt;
  }
  // The finite test has to come first: NaN compares false with the limit and would otherwise reach
  // the integer cast below. A quiet time of 12.7 s, if under the limit, reads as "12 s ago".
  if (!std::isfinite(quiet) || quiet >= SIGN_IN_QUIET_SEC) return std::nullopt;
  return "the logon screen was active " + std::to_string(static_cast<long long>(std::trunc(quiet))) + " s ago";
}

// Shared between the monitor and its thread, so the thread can wait here without keeping the
// monitor alive. The flag remembers a wake that arrives while a cycle is running, when nobody
// waits on cv.
struct BridgeUpdateMonitor::Wake {
  std::mutex mu;  // guards woken; pairs with cv
  std::condition_variable cv;
  bool woken = false;
  void set() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

// The stop state of one run, shared with its thread. It has two parts because token-based work,
// such as downloads and the tool, listens to cancel, while real-time pauses listen to signal.
struct BridgeUpdateMonitor::RunControl {
  core::StopSignal signal;  // real-time pauses wait on it
  std::stop_source cancel;  // the flashing tool's run
  void stop() {
    // Cancel goes first because stopped() reads it: a pause ended by the signal checks stopped()
    // straight away, and in the other order could miss the stop and go on polling.
    cancel.request_stop();
    signal.request_stop();
  }
  bool stopped() const { return cancel.stop_requested(); }
};

// The flash's pauses (DFU port polls, the bootloader's settle time, the wait
// for the bridge's return). A stop ends the pause and the flash with it,
// however long the loop around it would go on polling.
class BridgeUpdateMonitor::FlashSleeper final : public core::Sleeper {
 public:
  // `base` null: real time.
  FlashSleeper(const BridgeUpdateMonitor& monitor, core::Sleeper* base) : monitor_(monitor), base_(base) {}
  bool sleep_for(core::Clock::Duration d) override {
    // Checked on both sides of the pause: before it, so no new pause begins after a stop, and
    // after it, because the pause may have been cut short. A stop leaves as UpdateStopped, so the
    // returned false just means the pause is over.
    monitor_.throw_if_stopping();
    if (base_) {
      base_->sleep_for(d);
    } else {
      // control_ is read at each pause, not kept at construction, because start() replaces it for
      // a new run.
      core::SignalSleeper(monitor_.control_->signal).sleep_for(d);
    }
    monitor_.throw_if_stopping();
    return false;
  }
  using core::Sleeper::sleep_for;

 private:
  const BridgeUpdateMonitor& monitor_;
  core::Sleeper* base_;
};

// The monitor has to be owned by a shared_ptr: start() gives its thread weak_from_this(), and
// without a shared owner the loop would fail to lock it and end before its first cycle.
std::shared_ptr<BridgeUpdateMonitor> BridgeUpdateMonitor::create(Options options) {
  return std::shared_ptr<BridgeUpdateMonitor>(new BridgeUpdateMonitor(std::move(options)));
}

// Members are initialised in the order the class declares them. update_url and check_interval are
// read from the parameter, so they must stay declared before options_, which moves it away; the
// initialisers that read options_ must stay after it. default_update_url_ keeps the starting
// channel for a policy that names none.
BridgeUpdateMonitor::BridgeUpdateMonitor(Options options)
    : update_url(options.update_url.empty() ? std::string(settings::DEFAULT_FIRMWARE_UPDATE_URL) : options.update_url),
      check_interval(options.check_interval),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      default_update_url_(update_url),
      wake_(std::make_shared<Wake>()),
      control_(std::make_shared<RunControl>()),
      return_sleeper_(std::make_unique<FlashSleeper>(*this, options_.sleeper)),
      dfu_sleeper_(std::make_unique<FlashSleeper>(*this, options_.pass_io.dfu.sleeper)) {
  // Just the sources left empty get the built-in ones, so a caller can replace some and keep the
  // rest.
  auto& s = options_.sources;
  if (!s.damage) s.damage = [](std::string_view sec) { return settings::registry_settings::damage(sec); };
  if (!s.document_states)
    s.document_states = [](std::string_view sec) { return settings::registry_settings::document_states(sec); };
  if (!s.strays) s.strays = [](std::string_view sec) { return settings::registry_settings::strays(sec); };
  if (!s.effective_fw_policy) s.effective_fw_policy = [] { return settings::get_effective_fw_policy(); };
  if (!s.effective_bridge_settings) s.effective_bridge_settings = [] { return settings::get_effective_bridge_settings(); };
  if (!s.console_settings)
    s.console_settings = [](std::stop_token cancel) {
      return settings::settings_client::get_effective_settings(std::nullopt, std::move(cancel));
    };
}

BridgeUpdateMonitor::~BridgeUpdateMonitor() {
  // The thread holds the monitor through every cycle: this runs either on it,
  // as it lets the monitor go, or while it waits between cycles, when the stop
  // joins it at once.
  if (stop()) return;
  // stop() has released thread_mu_ by now, so taking it again does not deadlock. A thread that is
  // destroying its own monitor is expected to be still running and is not logged; in both cases
  // the thread object is handed over instead of being destroyed while it runs.
  std::lock_guard lock(thread_mu_);
  if (!update_thread_.is_current()) {
    const pid_t tid = update_thread_.tid();
    log().error("Bridge update monitor: its thread %s (tid %d) did not end at its stop; left to end on its own",
                core::thread_name(tid).value_or(update_thread_.name()), static_cast<std::int64_t>(tid));
  }
  // It uses nothing of the monitor from here on.
  core::keep_outlived(std::move(update_thread_));
}

void BridgeUpdateMonitor::throw_if_stopping() const {
  if (control_->stopped()) throw UpdateStopped();
}

bool BridgeUpdateMonitor::thread_alive() const {
  std::lock_guard lock(thread_mu_);
  return update_thread_.is_alive();
}

double BridgeUpdateMonitor::wall_now() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

double BridgeUpdateMonitor::mono_now() const {
  return std::chrono::duration<double>(clock_->monotonic().time_since_epoch()).count();
}

// Call after a load that succeeded, so a failed one leaves the list stale and due again. Both
// clocks are noted, but age is measured on the monotonic one, so a changed wall clock neither ages
// nor renews the list.
void BridgeUpdateMonitor::mark_list_loaded() {
  last_check_time = wall_now();
  last_check_mono_ = mono_now();
}

// False until a first list has been loaded.
bool BridgeUpdateMonitor::list_fresh_within(double seconds) const {
  return last_check_mono_ && mono_now() - *last_check_mono_ < seconds;
}

update::FirmwareDatabase BridgeUpdateMonitor::load(const std::string& url) {
  // A supplied loader gets no cancel token, so a stop cannot cut it short.
  if (options_.load_database) return options_.load_database(url);
  // The run's stop ends a list that trickles, as it ends the settings fetch.
  try {
    return update::FirmwareDatabase::from_remote_endpoint(url, update::DatabaseVariant::bridge,
                                                          control_->cancel.get_token());
  } catch (const core::http::Cancelled&) {
    // Turned into the monitor's own stop so that callers can tell it from a failed load: they pass
    // UpdateStopped on, but log other errors and carry on.
    throw UpdateStopped();
  }
}

void BridgeUpdateMonitor::wake() {
  // Set before the wake, so the cycle it starts already sees that the settings must be read again.
  // The other way round, that cycle could still use the cached ones.
  settings_due_.store(true);
  wake_->set();
}

void BridgeUpdateMonitor::start() {
  std::lock_guard lock(thread_mu_);
  bool expected = true;
  // stop_flag_ is true while the monitor is not running, so a second start() finds false, fails
  // the exchange and changes nothing.
  if (!stop_flag_.compare_exchange_strong(expected, false)) return;
  if (update_thread_.is_alive()) {
    // Put back to "not running", so that a later start() can try again once the old thread has
    // ended.
    stop_flag_.store(true);
    log().warning("Bridge update monitor not started: the thread of its last run has not ended yet");
    return;
  }
  update_thread_.join();
  // A requested stop cannot be taken back, so each run needs a new control. The old thread has
  // already ended here and nothing of its run still waits on the old one.
  control_ = std::make_shared<RunControl>();
  {
    std::lock_guard wake_lock(wake_->mu);
    // stop() leaves the flag set; kept, it would end the new run's first wait at once and run a
    // second cycle straight away.
    wake_->woken = false;
  }
  // Read before the thread starts: its cycle may move update_url to the console's channel.
  const std::string checking = update_url;
  const std::string every = core::pytext::format("%s", check_interval);
  // The thread gets a weak reference plus shared ownership of wake and control, so it can wait
  // after the monitor has been released and still learn of a stop.
  update_thread_ = core::NamedThread("BridgeUpdateMonitor",
                                     [weak = weak_from_this(), wake = wake_, control = control_] {
                                       _monitor_loop(weak, wake, control);
                                     });
  log().info("Bridge update monitor started. Checking %s every %s seconds", checking, every);
}

// Returns true when no thread is left, including when none was started. False means the thread
// still runs, because this call is made on it or because it outlasted the join bound. Repeated
// calls are allowed: each stops the control again and retries the join, but only the first one
// logs the stop.
bool BridgeUpdateMonitor::stop() {
  std::lock_guard lock(thread_mu_);
  const bool was_running = !stop_flag_.exchange(true);
  control_->stop();
  // The control alone does not wake the loop's wait; this notification makes it look at stopped()
  // again.
  wake_->set();
  if (was_running) log().info("Bridge update monitor stopped");
  if (!update_thread_.joinable()) return true;
  if (update_thread_.is_current()) return false;  // a thread cannot wait for itself
  // The thread never takes thread_mu_: joining under it is safe.
  if (update_thread_.join_for(options_.stop_join_bound)) return true;
  log().error("Bridge update monitor thread still busy %s s after its stop; it stays owned until it ends",
              core::pytext::format("%s", options_.stop_join_bound.count() / 1000.0));
  return false;
}

void BridgeUpdateMonitor::_monitor_cycle() {
  try {
    // With a check_interval of 3600, a list loaded 3000 s ago is kept and one loaded 3600 s ago is
    // read again. If the load throws, the device check is skipped, the old list stays in db and
    // the next cycle tries again, since the load time has not moved.
    if (!db || !list_fresh_within(check_interval)) {
      log().info("Loading firmware database from %s", update_url);
      db = load(update_url);
      mark_list_loaded();
      log().info("Found %d firmware packages", static_cast<long long>(db->firmware_list.size()));
      log().info("Next check scheduled in %s seconds", core::pytext::format("%s", check_interval));
    }
    _check_devices_for_updates();
  } catch (const UpdateStopped&) {
    log().debug("Bridge update monitor: the cycle ended at the stop");
  } catch (const std::exception& e) {
    // Caught here so that one failed cycle does not end the thread; the loop waits and runs the
    // next.
    log().error("Error in bridge update monitor: %s", std::string(e.what()));
  }
}

void BridgeUpdateMonitor::_monitor_loop(const std::weak_ptr<BridgeUpdateMonitor>& weak,
                                        const std::shared_ptr<Wake>& wake, const std::shared_ptr<RunControl>& control) {
  while (true) {
    std::chrono::duration<double> limit{};
    {
      // Held for the cycle: a release meanwhile takes effect when it ends,
      // here, and this thread touches the monitor no more.
      const std::shared_ptr<BridgeUpdateMonitor> self = weak.lock();
      if (!self || self->stop_flag_.load()) return;
      self->_monitor_cycle();
      if (self->stop_flag_.load()) return;
      // The wait is at most a minute whatever the list's interval: 3600 gives 60 s, 10 gives 10 s
      // and a negative value gives 0. Devices and policy are therefore looked at more often than
      // the list is downloaded.
      limit = std::chrono::duration<double>(std::min(60.0, std::max(self->check_interval, 0.0)));
    }
    std::unique_lock lock(wake->mu);
    // Waits with no hold on the monitor, so it can be destroyed meanwhile; the next weak.lock()
    // then fails and the thread ends.
    wake->cv.wait_for(lock, limit, [&] { return wake->woken || control->stopped(); });
    // Cleared under the lock, so several wakes during one cycle lead to a single extra cycle.
    wake->woken = false;
  }
}

// Logs a reason once, until it changes or a later read finds no hold.
FirmwarePolicy BridgeUpdateMonitor::_hold_for_document(const std::string& why, double now) {
  if (held_logged_ != why) {
    log().warning("Bridge firmware updates held: %s", why);
    held_logged_ = why;
  }
  // Dropping the cached policy keeps the hold in force for cycles that do not read the settings,
  // and noting the time spaces out the next read like a normal one.
  cached_settings_.reset();
  last_settings_fetch_ = now;
  return {"hold", std::nullopt, std::nullopt};
}

// Finds the policy in force and moves update_url and db to its channel. Settings are read again
// after wake() or once SETTINGS_CHECK_INTERVAL has passed; in between the cached ones serve.
// Sources are tried in order: the pushed firmware policy, the pushed bridge settings, then the
// console. Finding none means "hold" with no settings.
FirmwarePolicy BridgeUpdateMonitor::_get_firmware_policy() {
  namespace rules = settings::update_rules;
  const double now = mono_now();
  auto& s = options_.sources;
  // The exchange stands first so that a wake is used up by this read even when the interval has
  // run out as well.
  if (settings_due_.exchange(false) || !last_settings_fetch_ || now - *last_settings_fetch_ >= SETTINGS_CHECK_INTERVAL) {
    Json stated;
    rules::Reason damaged, strays;
    try {
      damaged = s.damage(rules::FIRMWARE);
      stated = s.document_states(rules::FIRMWARE);
      strays = s.strays(rules::FIRMWARE);
    } catch (...) {
      // A document that cannot be read states nothing from here on.
    }
    if (auto held = rules::unreadable(stated, damaged, strays)) return _hold_for_document(*held, now);
    std::optional<Json> fresh;
    try {
      auto fw = s.effective_fw_policy();
      if (non_empty_object(fw)) {
        fresh = fw;
        log().debug("Firmware policy loaded from push_event settings cache (new format)");
      } else {
        auto bs = s.effective_bridge_settings();
        if (non_empty_object(bs) && bs->contains("firmware_policy")) {
          fresh = bs;
          log().debug("Firmware policy loaded from push_event settings cache (legacy format)");
        }
      }
    } catch (...) {
      // A cache that cannot be read holds no policy; the console is asked.
    }
    if (!fresh) {
      try {
        // The run's stop ends the fetch, or the wait on another caller's.
        auto eff = s.console_settings(control_->cancel.get_token());
        // Lets the pass log an unreachable backend apart from a console that answered without a
        // policy; both hold.
        console_answered_ = eff && eff->is_object();
        if (eff && eff->is_object()) {
          auto fw = eff->find("fw_policy");
          auto bs = eff->find("bridge_settings");
          // fw_policy wins when both are present; an empty one falls through to the older
          // bridge_settings.
          if (fw != eff->end() && fw->is_object() && !fw->empty()) {
            fresh = *fw;
          } else if (bs != eff->end() && bs->is_object() && bs->contains("firmware_policy")) {
            fresh = *bs;
          }
        }
      } catch (const std::exception& e) {
        console_answered_ = false;
        log().warning("Error fetching firmware policy settings: %s", std::string(e.what()));
      }
      // A fetch the stop cut short says nothing about the policy: what is kept stays.
      throw_if_stopping();
    }
    if (auto held = rules::half_stated(rules::FIRMWARE, stated, fresh.value_or(Json()))) return _hold_for_document(*held, now);
    held_logged_.reset();
    if (!fresh && cached_settings_)
      log().info("Firmware policy is no longer stated anywhere; holding the bridge firmware where it is");
    // Assigned even when nothing was found, a failed console fetch included: the monitor then
    // holds instead of acting on a policy it can no longer confirm.
    cached_settings_ = fresh;
    last_settings_fetch_ = now;
  }
  if (!cached_settings_) return {"hold", std::nullopt, std::nullopt};
  const Json& settings = *cached_settings_;
  Json fw_policy;
  Json channel;
  // Two shapes are accepted. With "mode" at the top the object is the policy itself and its
  // channel is channel_url; otherwise the policy is nested under firmware_policy and the channel
  // sits beside it as update_channel_url.
  if (settings.contains("mode")) {
    fw_policy = settings;
    channel = settings.value("channel_url", Json());
  } else {
    fw_policy = settings.value("firmware_policy", Json::object());
    channel = settings.value("update_channel_url", Json());
  }
  if (!fw_policy.is_object()) throw std::runtime_error("firmware_policy is not an object");
  std::string channel_url = text_or_none(channel);
  // A refused channel holds before update_url changes, so the current channel and list stay as
  // they were. The settings are returned, so the pass logs this as a stated hold and not as a
  // missing policy.
  if (!channel_url.empty() && !firmware_url_allowed(channel_url)) {
    std::string why = "firmware channel " + channel_url + " is not https on an allowed firmware host (FirmwareHosts)";
    if (refused_channel_logged_ != why) {
      log().error("Bridge firmware updates held: %s", why);
      refused_channel_logged_ = why;
    }
    return {"hold", std::nullopt, settings};
  }
  refused_channel_logged_.reset();
  std::string previous = update_url;
  // A policy that no longer names a channel goes back to the starting one.
  update_url = channel_url.empty() ? default_update_url_ : channel_url;
  if (update_url != previous) {
    log().info("Firmware channel changed: %s -> %s, reloading database", previous, update_url);
    try {
      db = load(update_url);
      mark_list_loaded();
      log().info("Reloaded firmware database: %d packages", static_cast<long long>(db->firmware_list.size()));
    } catch (const UpdateStopped&) {
      throw;
    } catch (const std::exception& e) {
      log().warning("Failed to reload firmware database from %s: %s", update_url, std::string(e.what()));
      // The list still in db came from the previous channel and must not be used for the new one.
      // With db empty, bridges are not flashed in this pass and the next cycle loads again.
      db.reset();
    }
  }
  FirmwarePolicy out;
  // A policy without a mode holds. A null mode becomes empty text, which the pass treats as
  // unknown and also skips.
  out.mode = fw_policy.contains("mode") ? std::optional<std::string>(text_or_none(fw_policy["mode"])) : "hold";
  if (fw_policy.contains("target_version") && !fw_policy["target_version"].is_null())
    out.target_version = text_or_none(fw_policy["target_version"]);
  out.settings = settings;
  return out;
}

// Hands one result to the configured handler. Absent versions and errors are written as null, not
// left out, while step and package appear only when a step is given. Standard exceptions from the
// handler are logged and go no further, so a report that fails does not change the outcome of the
// flash.
void BridgeUpdateMonitor::_emit_firmware_update_event(const std::string& bridge_id,
                                                      const std::optional<std::string>& previous_version,
                                                      const std::optional<std::string>& target_version,
                                                      const std::string& result, const std::optional<std::string>& error,
                                                      const std::optional<std::string>& step,
                                                      const std::optional<std::string>& package) {
  try {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json record = Json::object();
    record["bridge_id"] = bridge_id;
    record["previous_version"] = opt(previous_version);
    record["target_version"] = opt(target_version);
    record["result"] = result;
    record["error"] = opt(error);
    if (step && !step->empty()) {
      record["step"] = *step;
      record["package"] = opt(package);
    }
    if (options_.firmware_event_handler) {
      options_.firmware_event_handler(record);
    } else {
      log().debug("No firmware_event_handler configured; firmware update result not reported");
    }
  } catch (const std::exception& e) {
    log().warning("Failed to emit firmware update event: %s", std::string(e.what()));
  }
}

// Returns false if the load failed; the assignment has then not happened and the earlier list is
// still in db. A stop is passed on and not counted as a failure.
bool BridgeUpdateMonitor::_reload_database(const std::string& why) {
  log().info("Reloading firmware database from %s: %s", update_url, why);
  try {
    db = load(update_url);
  } catch (const UpdateStopped&) {
    throw;
  } catch (const std::exception& e) {
    log().warning("Could not reload firmware database from %s: %s", update_url, std::string(e.what()));
    return false;
  }
  mark_list_loaded();
  log().info("Found %d firmware packages", static_cast<long long>(db->firmware_list.size()));
  return true;
}

void BridgeUpdateMonitor::_reload_if_target_missing(const std::string& target_version) {
  // Compared as parsed versions, not as text, against each row that has an application version.
  auto want = update::version_string_to_tuple(nlohmann::json(target_version));
  if (db) {
    for (const auto& f : db->firmware_list) {
      if (f.app_version.is_null() || (f.app_version.is_string() && f.app_version.get<std::string>().empty())) continue;
      if (update::version_string_to_tuple(f.app_version) == want) return;
    }
  }
  double now = mono_now();
  if (missing_target_reload_ && now - *missing_target_reload_ < DB_MISSING_TARGET_RELOAD_SEC) return;
  // Noted before the reload, so a failed attempt also counts and a pinned version that no channel
  // list carries does not cause a download in every cycle.
  missing_target_reload_ = now;
  _reload_database("pinned version " + target_version + " is not in the list");
}

// Says whether a sign-in should put off a flash that is otherwise due. A missing or failing query
// does not hold it back, and the deferral as a whole is bounded in time.
bool BridgeUpdateMonitor::_held_for_sign_in() {
  if (!options_.sign_in_busy) return false;
  std::optional<std::string> why;
  try {
    why = options_.sign_in_busy();
  } catch (const std::exception& e) {
    log().debug("Sign-in state read failed: %s", std::string(e.what()));
    return false;
  }
  if (!why || why->empty()) return false;
  double now = mono_now();
  // Busy checks that follow each other within the gap count as one deferral. If checks at 0, 60
  // and 120 s are busy and the gap allows 60 s, the deferral runs from 0; after a longer pause it
  // starts afresh.
  if (!deferred_last_ || now - *deferred_last_ > SIGN_IN_DEFERRAL_GAP_SEC) deferred_since_ = now;
  deferred_last_ = now;
  // deferred_since_ is kept, so later busy checks in the same deferral go ahead too.
  if (now - *deferred_since_ >= SIGN_IN_MAX_DEFER_SEC) {
    log().warning("Bridge firmware update deferred for %d s and %s: going ahead",
                  static_cast<long long>(SIGN_IN_MAX_DEFER_SEC), *why);
    return false;
  }
  log().info("Deferring bridge firmware update: %s", *why);
  return true;
}

namespace {

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + core::pytext::repr_str(items[i]);
  return out + "]";
}

// A fresh private folder for one flash's files, removed when it goes.
class FlashFolder {
 public:
  explicit FlashFolder(const PassIo& io) {
    // A folder from make_cache_dir is also deleted with its contents at the end, so the callback
    // must return one that nothing else uses.
    if (io.make_cache_dir) {
      path_ = io.make_cache_dir();
    } else {
      auto base = update::ensure_private_dir(update::cache_dir({"firmware"}));
      path_ = update::new_private_dir(base).string();
    }
  }
  ~FlashFolder() {
    // With an error code, a file that cannot be removed does not make the destructor throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

UpdateIo BridgeUpdateMonitor::with_cache(UpdateIo io, const std::string& cache) const {
  io.dfu = options_.pass_io.dfu;
  // Set after the copy above so that the bootloader's pauses end with a stop; the given sleeper
  // still does the sleeping underneath.
  io.dfu.sleeper = dfu_sleeper_.get();
  // The tool runs under this run's cancel: a stop kills its process group.
  io.dfu.run_tool = [given = options_.pass_io.dfu.run_tool, control = control_](const std::vector<std::string>& cmd,
                                                                                const OnLine& on_line) {
    // Checked before and after the run. A supplied run_tool has no cancel token and may return
    // normally after a stop, and a killed tool's exit status says nothing about the flash, so both
    // become UpdateStopped.
    if (control->stopped()) throw UpdateStopped();
    NrfutilResult result =
        given ? given(cmd, on_line) : run_nrfutil(cmd, on_line, NRFUTIL_TIMEOUT_SEC, control->cancel.get_token());
    if (control->stopped()) throw UpdateStopped();
    return result;
  };
  io.cache_dir = cache;
  return io;
}

void BridgeUpdateMonitor::_check_devices_for_updates() {
  // Held for the whole pass, which keeps a manual install out while bridges are checked and
  // flashed. Not waiting is enough here, since the next cycle tries again.
  std::unique_lock lock(DFU_LOCK(), std::try_to_lock);
  if (!lock.owns_lock()) {
    log().info("Skipping bridge firmware-update check: a firmware install from the settings window is in progress");
    return;
  }
  _check_devices_for_updates_locked();
}

// One pass, run with DFU_LOCK held: gates, then policy, then a bridge already in its bootloader,
// then the connected ones. Each candidate gets a dry do_update first, and a real one follows only
// if something is still wanted after the list has been confirmed.
void BridgeUpdateMonitor::_check_devices_for_updates_locked() {
  const PassIo& io = options_.pass_io;
  bool gated = false;
  try {
    gated = io.bridge_exclusive_active && io.bridge_exclusive_active();
    if (!gated) {
      // Thrown to reach the catch below, so a missing push query is treated like a failing one and
      // does not gate the pass.
      if (!io.is_push_active) throw std::runtime_error("no badge firmware push service");
      gated = io.is_push_active();
    }
  } catch (...) {
    // An unanswered gate query counts as no gate.
  }
  if (gated) {
    log().info("Skipping bridge firmware-update check: a badge fw push lease holds the bridge (avoiding HID contention)");
    return;
  }
  FirmwarePolicy policy = _get_firmware_policy();
  std::optional<std::string> target;
  const std::string mode = policy.mode.value_or("");
  if (policy.mode == "hold") {
    // Without settings there are three causes, told apart here: a held document, an unreachable
    // console, or a console that states no policy. With settings, the hold was stated or came from
    // a refused channel.
    if (!policy.settings && held_logged_ && !held_logged_->empty()) {
      log().info("Firmware policy: held while %s - skipping all firmware updates", *held_logged_);
    } else if (!policy.settings && !console_answered_) {
      log().info("Firmware policy: cannot reach backend \xE2\x80\x94 treating as 'hold', skipping all firmware updates");
    } else if (!policy.settings) {
      log().info("Firmware policy: the console states none \xE2\x80\x94 treating as 'hold', skipping all firmware updates");
    } else {
      log().info("Firmware policy: mode is 'hold' \xE2\x80\x94 skipping all firmware updates for this machine");
    }
    return;
  } else if (policy.mode == "pinned") {
    if (!policy.target_version || policy.target_version->empty()) {
      log().warning("Firmware policy: mode is 'pinned' but no target_version set \xE2\x80\x94 treating as 'hold'");
      return;
    }
    log().info("Firmware policy: mode is 'pinned' to version %s", *policy.target_version);
    target = policy.target_version;
  } else if (policy.mode == "latest") {
    log().info("Firmware policy: mode is 'latest' \xE2\x80\x94 will update to newest available firmware");
  } else {
    log().warning("Firmware policy: unknown mode '%s' \xE2\x80\x94 treating as 'hold'", policy.mode ? mode : "None");
    return;
  }
  // Done before looking at devices, so a version published since the last load can be found in
  // this same pass.
  if (target) _reload_if_target_missing(*target);
  try {
    if (dfu_serial_port_available(io.dfu)) {
      log().info("Device already in DFU mode");
      if (!db) throw std::runtime_error("no firmware list");
      FlashFolder folder(io);
      UpdateIo dfu_io = with_cache(UpdateIo{}, folder.path());  // no connection: the bridge waits in DFU mode
      auto updates = do_update(dfu_io, *db, true, target).records;
      if (!updates.empty()) updates = _updates_still_wanted(dfu_io, updates, target);
      if (!updates.empty()) {
        log().info("Updates available for device in DFU mode: %s", list_text(updates));
        // A bridge in DFU mode has no connection to ask for its identity or version, so the event
        // carries a fixed id and no previous version.
        _flash_and_report(dfu_io, "unknown-dfu", std::nullopt, target);
      }
      // Connected bridges wait for a later cycle; this pass deals with the waiting bootloader
      // alone.
      return;
    }
    std::vector<PassDevice> devices = io.list_devices ? io.list_devices() : std::vector<PassDevice>{};
    // The loop does not break early, because each listed device must still reach its close, also
    // after a stop, a storm or an error.
    for (auto& device : devices) {
      if (control_->stopped()) {
        // Stopping: the bridges left are only closed.
        try {
          if (device.close) device.close();
        } catch (...) {
          // Closing is best effort on the way out.
        }
        continue;
      }
      bool storm = false;
      try {
        storm = device.in_reenum_storm && device.in_reenum_storm();
      } catch (...) {
        // A storm query that fails does not keep the bridge from its check.
      }
      if (storm) {
        log().info("Skipping fw-update check for a bridge in USB re-enum storm (backing off)");
      } else {
        try {
          if (!device.open) throw std::runtime_error("the device cannot be opened");
          // Lives until the end of this device's check, so package and tool files stay in place
          // through the flash and are deleted before the device is closed.
          FlashFolder folder(io);
          UpdateIo bridge_io = with_cache(device.open(), folder.path());
          if (device.harvest) {
            try {
              device.harvest();
            } catch (const std::exception& e) {
              log().debug("Pre-update crash harvest failed (non-fatal): %s", std::string(e.what()));
            }
          }
          if (!db) throw std::runtime_error("no firmware list");
          auto updates = do_update(bridge_io, *db, true, target).records;
          // The sign-in query is asked only when an update is due, so idle passes do not start or
          // prolong a deferral.
          if (!updates.empty() && !_held_for_sign_in()) {
            updates = _updates_still_wanted(bridge_io, updates, target);
            if (!updates.empty()) {
              log().info("Updates available for device: %s", device.text);
              log().info("Available updates: %s", list_text(updates));
              // Read before the flash, because the version it replaces cannot be asked for
              // afterwards.
              auto info = bridge_io.get_info ? bridge_io.get_info() : std::nullopt;
              std::string bridge_id = info && info->device_id && !info->device_id->empty() ? *info->device_id : "unknown";
              std::optional<std::string> previous = info ? info->fw_version : std::nullopt;
              _flash_and_report(bridge_io, bridge_id, previous, target);
            }
          }
        } catch (const UpdateStopped&) {
          // Caught per device so that the loop goes on and closes the remaining ones.
          log().debug("Bridge update monitor: the check of %s ended at the stop", device.text);
        } catch (const std::exception& e) {
          log().error("Error checking device %s for updates: %s", device.text, std::string(e.what()));
        }
      }
      try {
        if (device.close) device.close();
      } catch (...) {
        // A device that fails to close is left to the next pass.
      }
    }
  } catch (const std::exception& e) {
    log().error("Error checking devices for updates: %s", std::string(e.what()));
  }
}

// Does the real update and reports how it ended. Failures are reported and then rethrown, so the
// caller still logs them; an update that turned out to have nothing to flash sends no event.
void BridgeUpdateMonitor::_flash_and_report(const UpdateIo& io, const std::string& bridge_id,
                                            const std::optional<std::string>& previous_version,
                                            const std::optional<std::string>& target_version) {
  _Updates result;
  try {
    if (!db) throw std::runtime_error("no firmware list");
    result = do_update(io, *db, false, target_version,
                       [this](const BridgeCtapInfo& info, const std::optional<nlohmann::json>& app,
                              const std::optional<nlohmann::json>& bl) { _verify_flash(info, app, bl); });
  } catch (const FirmwareFlashError& e) {
    // This error carries its own target, step and package, which say more than the policy's
    // target, absent in 'latest' mode.
    _emit_firmware_update_event(bridge_id, previous_version, e.target, "failure", std::string(e.what()), e.step,
                                e.package);
    throw;
  } catch (const std::exception& e) {
    _emit_firmware_update_event(bridge_id, previous_version, target_version, "failure", std::string(e.what()));
    throw;
  }
  if (result.empty()) return;
  // The version do_update names comes first; the policy's target fills in when it names none.
  _emit_firmware_update_event(bridge_id, previous_version,
                              result.target && !result.target->empty() ? result.target : target_version, "success",
                              std::nullopt, result.step, result.package);
}

// Given to do_update as its check of a finished flash: it returns if the bridge came back with the
// wanted version and throws otherwise. Without a device id or bridge records there is nothing to
// look the bridge up by, and it returns unchecked.
void BridgeUpdateMonitor::_verify_flash(const BridgeCtapInfo& info, const std::optional<nlohmann::json>& app_version,
                                        const std::optional<nlohmann::json>& bl_version) {
  if (!info.device_id || info.device_id->empty() || !options_.bridge_records) return;
  auto text = [](const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  nlohmann::json seen;
  std::string kind;
  bool ok;
  // A usable application version decides the check; a missing, null or empty one means the
  // bootloader version is compared instead.
  bool app = app_version && !app_version->is_null() && !text(*app_version).empty();
  if (app) {
    kind = "firmware";
    seen = _wait_for_bridge_version(*info.device_id, text(*app_version), options_.bridge_records,
                                    BRIDGE_RETURN_TIMEOUT_SEC, *clock_, return_sleeper_.get());
    // Firmware is compared as parsed versions, whereas the bootloader below is compared as text,
    // so the number 4 and the string "4" agree.
    ok = seen.is_string() && !seen.get<std::string>().empty() &&
         update::version_string_to_tuple(seen) == update::version_string_to_tuple(*app_version);
  } else {
    kind = "bootloader";
    const std::string want = bl_version ? text(*bl_version) : std::string("null");
    seen = _wait_for_bridge_field(*info.device_id, "bl_version", [&](const nlohmann::json& v) { return text(v) == want; },
                                  options_.bridge_records, BRIDGE_RETURN_TIMEOUT_SEC, *clock_, return_sleeper_.get());
    ok = !seen.is_null() && text(seen) == want;
  }
  if (ok) return;
  // Null means no version was seen before the timeout; any other value is a bridge that returned
  // with the wrong one.
  if (seen.is_null())
    throw std::runtime_error("the flash finished but the bridge has not come back within " +
                             std::to_string(static_cast<long long>(BRIDGE_RETURN_TIMEOUT_SEC)) + " s");
  throw std::runtime_error("the flash finished but the bridge reports " + kind + " " + text(seen));
}

std::vector<std::string> BridgeUpdateMonitor::_updates_still_wanted(const UpdateIo& io,
                                                                    const std::vector<std::string>& available,
                                                                    const std::optional<std::string>& target_version) {
  // The last test before a flash. An older list is read again and the dry run repeated on it, so a
  // package withdrawn since the load is not flashed; if the list cannot be read, the empty result
  // cancels the update.
  if (list_fresh_within(DB_FRESH_BEFORE_FLASH_SEC)) return available;
  if (!_reload_database("about to flash")) {
    log().warning("Holding this bridge firmware update: the firmware list could not be re-read");
    return {};
  }
  return do_update(io, *db, true, target_version).records;
}

namespace {

// The pre-update harvest's reporter: a new crash harvester on the default cache.
class HarvesterReporter final : public CrashReporter {
 public:
  std::string crash_hash(const std::string& record, const std::string& serial) override {
    return devices::crash_hash(record, serial);
  }
  bool is_already_reported(const std::string& hash) override { return harvester_.is_already_reported(hash); }
  std::string build_crash_url(const std::string& record, const std::string&) override {
    return devices::CrashHarvester::build_crash_url(record);
  }
  bool submit_crash_url(const std::string& url) override { return devices::CrashHarvester::submit_crash_url(url); }
  void mark_reported(const std::string& hash, const std::string& url, const std::string& serial) override {
    harvester_.mark_reported(hash, url, serial);
  }
  void notify_crash_reported(const std::string& serial, const std::string& url) override {
    devices::crash_harvester::_notify_crash_reported(serial, url);
  }

 private:
  devices::CrashHarvester harvester_;
};

}  // namespace

PassIo hid_pass_io() {
  return hid_pass_io(platform::hid::process_backend());
}

// The listing lambda keeps a reference to the backend, so the backend must outlive the returned
// PassIo. Operations not set here stay empty, and the pass falls back to its defaults for them.
PassIo hid_pass_io(platform::hid::HidBackend& backend) {
  PassIo io;
  io.bridge_exclusive_active = [] { return bridge_exclusive_active(); };
  io.list_devices = [&backend] {
    std::vector<PassDevice> out;
    auto listing = devices::list_devices(backend);
    while (auto device = listing.next()) {
      // Shared by the callbacks below, so device and connection live as long as a callback that
      // uses them, including those in the UpdateIo from open.
      std::shared_ptr<devices::DebugHidDevice> hid(std::move(device));
      auto conn = std::make_shared<devices::DebugConnection>(hid);
      PassDevice d;
      d.text = conn->to_string();
      d.in_reenum_storm = [hid] { return mgmt_channel().in_reenum_storm(*hid); };
      d.harvest = [conn] {
        CrashHarvestIo h;
        h.sync_allowed = [] { return settings::allowed(); };
        h.reporter = std::make_shared<HarvesterReporter>();
        h.get_ctap_info = [conn] { return conn->get_ctap_info(); };
        h.crash_read = [conn] { return conn->crash_read(); };
        h.crash_clear = [conn] { conn->crash_clear(); };
        _harvest_crash_before_update(h);
      };
      // The device was already obtained by the listing; this just wraps the connection in the
      // operations do_update needs.
      d.open = [conn] {
        UpdateIo u;
        InfoIo info = info_io_for(conn);
        u.get_info = [info] { return get_info(info); };
        u.enter_bootloader = [conn] { conn->enter_bootloader(); };
        return u;
      };
      // Closes the handle while the other callbacks may still hold the object, so it has to be the
      // last one called, as the pass does.
      d.close = [hid] { hid->close(); };
      out.push_back(std::move(d));
    }
    return out;
  };
  return io;
}

}  // namespace talvenor::bridge
