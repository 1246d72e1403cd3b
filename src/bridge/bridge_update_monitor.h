// The bridge firmware update monitor: a thread ("BridgeUpdateMonitor") that
// keeps the channel's firmware list fresh, reads the firmware policy and
// runs the update check pass about once a minute, sooner after `wake`.
//
// The thread never outlives the monitor: it holds the monitor through each
// cycle and lets go of it between cycles. `stop` cancels what a flash waits
// on (the flashing tool's process group, the pauses between polls) and joins
// within its bound (STOP_JOIN_BOUND unless set); a thread still inside a step
// that only its own time limit ends (an HTTP request, a HID exchange) stays
// owned and is joined by the next `stop`. A release meanwhile never waits for
// that step: the monitor goes when the thread lets go of it, on the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/bridge_update.h"
#include "core/clock.h"
#include "core/threads.h"
#include "platform/hid.h"
#include "update/update_database.h"

namespace talvenor::bridge {

using Json = nlohmann::ordered_json;
using FirmwareEventHandler = std::function<void(const Json& event)>;
// A reason text while a sign-in is under way, else none.
using SignInBusy = std::function<std::optional<std::string>()>;

// Where the policy read looks; empty members take the settings subsystem.
struct PolicySources {
  std::function<std::optional<std::string>(std::string_view section)> damage;
  std::function<Json(std::string_view section)> document_states;
  std::function<std::optional<std::string>(std::string_view section)> strays;
  std::function<std::optional<Json>()> effective_fw_policy;
  std::function<std::optional<Json>()> effective_bridge_settings;
  // The console's document; a stop on `cancel` ends the fetch (none).
  std::function<std::optional<Json>(std::stop_token cancel)> console_settings;
};

struct FirmwarePolicy {
  std::optional<std::string> mode;
  std::optional<std::string> target_version;
  std::optional<Json> settings;
  bool operator==(const FirmwarePolicy&) const = default;
};

// The sign-in answer from the hub's views: a FIDO operation under way
// (throws: cannot be read), and how long ago the logon screen was active.
// An absent view gives no answer.
std::optional<std::string> sign_in_in_progress(const std::function<bool()>& is_fido_in_progress,
                                               const std::function<double()>& logon_screen_quiet_for);

// One bridge the update check pass may look at.
struct PassDevice {
  std::string text;                       // "DebugConnection(<hid path>)"
  std::function<bool()> in_reenum_storm;  // empty: no storm
  std::function<void()> harvest;          // the pre-update crash harvest; empty: none
  std::function<UpdateIo()> open;         // the bridge's connection as the decision needs it
  std::function<void()> close;            // closes the device; empty: nothing to close
};

// What the pass reaches: gates, the bridges, their DFU ports.
struct PassIo {
  std::function<bool()> bridge_exclusive_active;  // empty: no gate
  std::function<bool()> is_push_active;           // empty: no push service (a failed query)
  std::function<std::vector<PassDevice>()> list_devices;
  DfuIo dfu;
  // A private folder for one flash's files, removed afterwards; empty: a
  // fresh "upd-" folder under the agent's program-data folder.
  std::function<std::string()> make_cache_dir;
};

// The pass over this machine's bridges: debug interfaces listed through
// hidraw, the management channel's gates, the cloud-sync gate and a crash
// harvester for the pre-update crash harvest, the badge push service absent
// (a failed query).
PassIo hid_pass_io();
// The same over another HID backend (it outlives the pass).
PassIo hid_pass_io(platform::hid::HidBackend& backend);

// A flash or pass cut short because the monitor is stopping.
class UpdateStopped : public std::runtime_error {
 public:
  UpdateStopped() : std::runtime_error("the bridge update monitor is stopping") {}
};

class BridgeUpdateMonitor : public std::enable_shared_from_this<BridgeUpdateMonitor> {
 public:
  static constexpr double SETTINGS_CHECK_INTERVAL = 300;
  static constexpr std::chrono::seconds STOP_JOIN_BOUND{5};

  struct Options {
    std::string update_url;  // empty: DEFAULT_FIRMWARE_UPDATE_URL
    double check_interval = 3600;
    FirmwareEventHandler firmware_event_handler;
    std::function<nlohmann::json()> bridge_records;
    SignInBusy sign_in_busy;
    PolicySources sources;
    const core::Clock* clock = nullptr;  // null: the system clock
    // Reads a channel's firmware list; empty: FirmwareDatabase::from_remote_endpoint.
    std::function<update::FirmwareDatabase(const std::string& url)> load_database;
    PassIo pass_io;
    core::Sleeper* sleeper = nullptr;  // return-check polls; null: real time
    // How long `stop` waits for the thread after cancelling its flash.
    std::chrono::milliseconds stop_join_bound = STOP_JOIN_BOUND;
  };

  static std::shared_ptr<BridgeUpdateMonitor> create(Options options);
  ~BridgeUpdateMonitor();
  BridgeUpdateMonitor(const BridgeUpdateMonitor&) = delete;
  BridgeUpdateMonitor& operator=(const BridgeUpdateMonitor&) = delete;

  void wake();
  // Starts the thread; refused (logged) while a thread of an earlier start
  // still runs.
  void start();
  // Stops the thread: wakes its wait, cancels the flash's tool run and
  // pauses, and joins within `stop_join_bound`. False when the thread is still
  // running at that deadline (it stays owned; never detached), or when called
  // on the thread itself.
  bool stop();
  bool running() const { return !stop_flag_.load(); }
  bool thread_alive() const;

  // One cycle of the thread: the firmware list when due, then the pass.
  void _monitor_cycle();

  FirmwarePolicy _get_firmware_policy();
  FirmwarePolicy _hold_for_document(const std::string& why, double now);
  void _emit_firmware_update_event(const std::string& bridge_id, const std::optional<std::string>& previous_version,
                                   const std::optional<std::string>& target_version, const std::string& result,
                                   const std::optional<std::string>& error = std::nullopt,
                                   const std::optional<std::string>& step = std::nullopt,
                                   const std::optional<std::string>& package = std::nullopt);
  bool _reload_database(const std::string& why);
  void _reload_if_target_missing(const std::string& target_version);
  bool _held_for_sign_in();

  // The update check pass (skipped while another flash holds DFU_LOCK).
  void _check_devices_for_updates();
  void _check_devices_for_updates_locked();
  void _flash_and_report(const UpdateIo& io, const std::string& bridge_id,
                         const std::optional<std::string>& previous_version,
                         const std::optional<std::string>& target_version);
  void _verify_flash(const BridgeCtapInfo& info, const std::optional<nlohmann::json>& app_version,
                     const std::optional<nlohmann::json>& bl_version);
  std::vector<std::string> _updates_still_wanted(const UpdateIo& io, const std::vector<std::string>& available,
                                                 const std::optional<std::string>& target_version);
  const std::optional<std::string>& held_logged() const { return held_logged_; }

  // State the pass reads (monitor thread only, apart from the atomics).
  std::string update_url;
  double check_interval;
  std::optional<update::FirmwareDatabase> db;
  double last_check_time = 0;  // wall-clock stamp of the last list load

 private:
  explicit BridgeUpdateMonitor(Options options);
  struct Wake;
  struct RunControl;
  // The thread's body: the monitor held through each cycle only.
  static void _monitor_loop(const std::weak_ptr<BridgeUpdateMonitor>& weak, const std::shared_ptr<Wake>& wake,
                            const std::shared_ptr<RunControl>& control);
  double wall_now() const;
  double mono_now() const;
  // The firmware list's stamps: wall clock for the record, monotonic for
  // every interval (a clock set back or forward moves neither).
  void mark_list_loaded();
  bool list_fresh_within(double seconds) const;
  update::FirmwareDatabase load(const std::string& url);
  UpdateIo with_cache(UpdateIo io, const std::string& cache) const;

  // The stop of one run of the thread: what `stop` cancels.
  class FlashSleeper;
  void throw_if_stopping() const;

  Options options_;
  const core::Clock* clock_;
  std::string default_update_url_;
  std::atomic<bool> stop_flag_{true};
  std::atomic<bool> settings_due_{true};  // `wake`: read the policy at the next call
  std::optional<double> last_settings_fetch_;  // monotonic seconds
  std::optional<double> last_check_mono_;      // monotonic seconds of the last list load
  std::optional<Json> cached_settings_;
  bool console_answered_ = false;  // the last policy read that asked the console had an answer
  std::optional<std::string> held_logged_;
  std::optional<std::string> refused_channel_logged_;
  std::optional<double> missing_target_reload_;
  std::optional<double> deferred_since_;
  std::optional<double> deferred_last_;

  // The thread's wait between cycles, shared with it: it waits without the monitor.
  const std::shared_ptr<Wake> wake_;
  // Replaced only by `start` while no thread runs; the thread reads it
  // without a lock, `stop` under thread_mu_.
  std::shared_ptr<RunControl> control_;
  // The flash's pauses, cut short by `stop`: the wait for the bridge's
  // return (over options.sleeper) and the DFU port's (over the pass's).
  std::unique_ptr<FlashSleeper> return_sleeper_;
  std::unique_ptr<FlashSleeper> dfu_sleeper_;
  mutable std::mutex thread_mu_;  // guards update_thread_ and control_ replacement; never taken by the thread
  core::NamedThread update_thread_;
};

}  // namespace talvenor::bridge
