// EventProcessor: the event pipeline's hub, which every monitor of the
// service reports to.
//
// It numbers, normalises and stores events (local SQLite database), pushes
// them to the console (QDM) over HTTPS at once and uploads what is still
// unsent about once a minute, as MQTT batches when the console switched
// ingestion on, else by HTTPS; it sends MQTT heartbeats and service events,
// keeps the MQTT broker credential fresh, applies the settings documents the
// console sends back (the settings unit, events/event_processor_settings.h,
// which the hub owns) and reacts to the cloud-sync switch.
//
// The methods live in one module per role:
//   event_processor.cpp          construction, crash listener, intake
//   console_auth.cpp             bearer header and machine proofs
//   monitor_handlers.cpp         user-session, presence-lock, USB, reader
//   bridge_identity.cpp          learning which device ids are bridges
//   event_mqtt_ingestion.cpp     MQTT batches and live events
//   heartbeat.cpp                the MQTT heartbeat and its device lists
//   mqtt_credential_refresh.cpp  the "MqttJwtRefresh" thread
//   cloud_sync_switch.cpp        the cloud-sync switch and endpoints
//   event_upload.cpp             run, stop and the upload of unsent rows
//   event_retention.cpp          retention housekeeping
//   device_event_intake.cpp      unified-device and bridge events
//   advertisement_intake.cpp     advertisement records (MQTT only)
//   service_event_intake.cpp     sign-in, firmware and service events
//   service_health.cpp           health record and service lifecycle events
//   remote_commands.cpp          console commands: the queue, the dispatcher,
//                                acknowledgements and settings pushes
//   remote_commands_service.cpp  diagnostics, settings refresh, log level,
//                                update check and internal restart
//   remote_commands_badgelink.cpp  badge link relays (enrollment claim,
//                                signed-command nudge) and credential drop
//
// Neighbours are reached through Dependencies (the supervisor's wiring); a
// neighbour that does not exist yet is an empty function and the hub takes
// its "absent" path.
//
// Threads and shared state. The hub is entered from its own "EventProcessor"
// thread (run), the monitors' threads (handlers), the MQTT network thread,
// the cloud-sync transition thread and the threads it owns itself:
// "MqttJwtRefresh", "WalkAwayEvent" (the presence-lock outcomes in turn), the badge
// link relays' "badge-enroll-relay" and "badgelink-commands" workers and the
// MQTT client's "mqtt-cred-refresh" threads, one "MqttClientClose" per
// replaced MQTT client, "mqtt-commands" (every console command and settings
// push, in arrival order; the MQTT network thread only queues them), the
// "durer-restart" worker of the restart command, the "LogLevelRevert"
// timer, and one "collect_logs" and one "check_firmware" worker at most
// (CommandRuns). stop() abandons the hub's console requests in flight
// (each carries the hub's cancel token), so those threads end within about a
// second; the destructor joins every one of them before the hub goes away.
// Locks, each a leaf unless noted:
//   state_mu_        the pipeline state record (copies and replacements)
//   bridge_ids_mu_   _known_bridge_ids
//   listeners_mu_    update_state_listeners (walks copy the list)
//   _durer_seq_lock  the per-run sequence counter
//   _recent_events_lock  the recent-events window
//   config_mu_       the cached cloud-sync configuration and its log flags
//   data_dir_mu_     the data-folder size cache
//   jwt_mu_          the refresh thread object (held while it is replaced;
//                    never while the thread body runs)
//   threads_mu_      the owned short-lived threads
//   cancel_mu_       the cancel source of console requests
//   unreadable_mu_   the upload's set of unreadable rows already warned about
//   mqtt_swap_mu_    replacing the MQTT client (the hub's pointer and the
//                    settings unit's slot change together)
//   commands_mu_     the command queue and its thread object
//   log_level_mu_    the pending log-level revert (held while levels change)
//   CommandRuns' own  each long command's waiting runs (events/command_runs.h)
// `mqtt` is an atomically swapped shared pointer: readers copy it once and
// use the object they got. exit_flag, last_heartbeat_time and the proofs are
// atomics.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/packed_json_ring.h"
#include "core/process_sampler.h"
#include "core/http_client.h"
#include "core/threads.h"
#include "events/command_runs.h"
#include "events/event_processor_settings.h"
#include "events/session.h"
#include "logon/pipe/cp_settings_apply.h"
#include "settings/cloud_sync_config.h"

namespace talvenor::cloud {
class DurerMqtt;
}
namespace talvenor::platform {
class DeviceTree;
}
namespace talvenor::bridge {
class BridgeDeviceRegistry;
}
namespace talvenor::logon::monitor_webauthn {
class WebAuthNMonitor;
}
namespace talvenor::badge::badge_fw_push_service {
class BadgeFwPushService;
}
namespace talvenor::badge {
class FleetUpdaterService;
}

namespace talvenor::events {

using Json = nlohmann::ordered_json;
class EventProcessor;

// ---------------------------------------------------------------- constants

inline constexpr std::string_view EVENT_PROCESSOR_LOGGER = "talvenor_durer.event_processor";
inline constexpr bool SEND_LOG_IN_BATCH = true;
inline constexpr bool SEND_LOG_WHEN_ADDED = true;
inline constexpr std::array<std::string_view, 13> READER_HEARTBEAT_FIELDS = {
    "device_id",  "fw_version",         "hw_version",   "hw_version_integer", "transport",
    "bridge_serial", "battery_level",   "battery_level_full", "battery_voltage_mv", "battery_charging",
    "bl_version", "bl_pk_prefix",       "fw_update_state"};
inline constexpr std::array<std::string_view, 5> BRIDGE_HEARTBEAT_FIELDS = {
    "device_id", "fw_version", "hw_version", "hw_version_integer", "transport"};
inline constexpr std::size_t MQTT_BATCH_MAX_BYTES = 1048576;
inline constexpr double MQTT_PUBACK_TIMEOUT_SEC = 10.0;
inline constexpr std::int64_t MQTT_JWT_REFRESH_INTERVAL_SEC = 1500;

// Whole seconds since the epoch of a UTC date and time (proleptic Gregorian).
constexpr std::int64_t utc_epoch_seconds(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}
// 2025-05-24 10:00:00 UTC: events stamped before it count as already sent.
inline constexpr std::int64_t EVENT_FILTER_CUTOFF_TIMESTAMP = utc_epoch_seconds(2025, 5, 24, 10, 0, 0);
static_assert(EVENT_FILTER_CUTOFF_TIMESTAMP == 1748080800);
inline constexpr int DB_CLEANUP_DAYS = 30;

inline constexpr std::size_t RECENT_EVENTS_MAX = 50;
inline constexpr std::int64_t UPLOAD_CHUNK_ROWS = 10;
inline constexpr int CYCLE_WAIT_STEPS = 60;
inline constexpr double CLEANUP_INTERVAL_SEC = 86400.0;
inline constexpr double MQTT_HEARTBEAT_INTERVAL_SEC = 60.0;
inline constexpr double SERVICE_HEARTBEAT_INTERVAL_SEC = 3600.0;
inline constexpr double PUSH_TIMEOUT_SEC = 30.0;
inline constexpr double FORCE_PUSH_TIMEOUT_SEC = 10.0;
// Overall bound of each console request made while the hub stops (the
// SERVICE_STOPPING push): a console that trickles its answer cannot hold the
// stop, and the event stays stored for a later upload.
inline constexpr double STOPPING_REQUEST_DEADLINE_SEC = 5.0;
inline constexpr double JWT_REQUEST_TIMEOUT_SEC = 15.0;
inline constexpr double AUTH_METHOD_MAX_AGE_SEC = 15.0;
inline constexpr int AUTH_METHOD_ATTEMPTS = 10;
inline constexpr double AUTH_METHOD_PAUSE_SEC = 0.5;
// Wait for the owned threads at shutdown before it is logged that they are
// still running (the destructor then waits on for them).
inline constexpr double SHUTDOWN_JOIN_SEC = 5.0;
// Longest wait of a replacement for the old MQTT client's close.
inline constexpr double MQTT_CLOSE_WAIT_SEC = 10.0;
// Console commands and settings pushes waiting for the "mqtt-commands"
// thread; a further one is dropped.
inline constexpr std::size_t MQTT_COMMAND_QUEUE_MAX = 64;
// Badge link relays: workers running at once, and relays waiting for one.
inline constexpr std::size_t BADGELINK_WORKERS_MAX = 8;
inline constexpr std::size_t BADGELINK_WAITING_MAX = 32;
// collect_logs and slow check_firmware commands: one run of each at a time,
// and this many waiting behind it; a further one is refused.
inline constexpr std::size_t COLLECT_LOGS_WAITING_MAX = 4;
inline constexpr std::size_t CHECK_FIRMWARE_WAITING_MAX = 4;
// Presence-lock outcomes recorded one at a time, this many waiting; a further
// one is dropped with a line.
inline constexpr std::size_t WALKAWAY_WAITING_MAX = 16;
// Pause of the restart worker before it stops anything.
inline constexpr double RESTART_DELAY_SEC = 1.0;
// Longest log-level revert delay the timer holds (the monotonic clock's
// range in whole seconds).
inline constexpr double LOG_LEVEL_REVERT_MAX_SEC = 9223372036.0;

// ---------------------------------------------------------------- neighbours

// The live MQTT connection as the pipeline uses it. The production one wraps
// cloud::DurerMqtt (wrap_durer_mqtt); tests give fakes. The settings unit
// sees the same object through SettingsMqttClient.
class EventMqttClient : public SettingsMqttClient {
 public:
  // The broker accepted the connection and it has not dropped since.
  virtual bool connected() = 0;
  // Live event on the events topic; true when a connected session took it.
  // Never throws.
  virtual bool publish_event(const Json& payload) = 0;
  // One batch on the batch topic; true only when the broker acknowledged it
  // within `timeout_s`. Never throws.
  virtual bool publish_batch(const Json& batch, double timeout_s) = 0;
  virtual void close(bool silent) = 0;
  // {"transport": text or null, "connected": bool}.
  virtual Json get_transport_info() = 0;
  virtual std::optional<std::string> get_advertisement_topic() = 0;
  virtual std::optional<std::string> get_adv_other_topic() = 0;
  // The broker configuration record (credential included: mask before use).
  virtual Json build_config() = 0;
  // True when a connected session took the message. Never throws.
  virtual bool publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) = 0;
  // Connects when needed and publishes on the machine's diagnostics topic
  // (QoS 1, not retained); never throws.
  virtual void publish_diagnostics(const Json& payload) = 0;
  // The compact advertisement streams. A client without them (the default)
  // cannot publish frames, and the stream publishers fall back to JSON.
  virtual bool has_stream_operations() { return false; }
  virtual std::optional<bool> adv_stream_granted() { return std::nullopt; }
  virtual std::optional<bool> adv_other_stream_granted() { return std::nullopt; }
  // The logon-screen telemetry grant; none when unknown (or the connection
  // cannot tell).
  virtual std::optional<bool> cp_publish_granted() { return std::nullopt; }
  virtual std::optional<std::string> get_adv_stream_topic() { return std::nullopt; }
  virtual std::optional<std::string> get_adv_other_stream_topic() { return std::nullopt; }
  // True when the session took the frame (QoS `qos`, not retained).
  virtual bool publish_bytes(const std::string& /*topic*/, const std::string& /*payload*/, int /*qos*/) {
    return false;
  }
  // The broker client itself, for publishers that speak to it directly (the
  // logon side's live telemetry); none for clients that are not one.
  virtual std::shared_ptr<cloud::DurerMqtt> durer_client() { return nullptr; }
};
using EventMqttClientPtr = std::shared_ptr<EventMqttClient>;

// The hub's view of cloud::DurerMqtt.
EventMqttClientPtr wrap_durer_mqtt(std::shared_ptr<cloud::DurerMqtt> client);

// The handlers every MQTT client of the hub is built with.
struct MqttHandlers {
  std::function<void(const Json&)> command_handler;
  std::function<void(const Json&)> settings_handler;
  std::function<void()> auth_failure_handler;
};

// The sign-in event monitor (WebAuthn and security-key sign-ins).
class WebAuthnMonitorView {
 public:
  virtual ~WebAuthnMonitorView() = default;
  // A sign-in attribution record (an object with `auth_method`).
  virtual Json get_recent_auth_method(double max_age_sec, const Json& expected_user) = 0;
  virtual std::size_t buffer_size() = 0;
  virtual std::size_t subscription_count() = 0;
  // A FIDO operation is under way; may throw when that cannot be read.
  virtual bool is_fido_in_progress() = 0;
  // The monitor's own diagnostics map; a view without one throws.
  virtual Json get_diagnostics() { throw std::runtime_error("sign-in monitor offers no diagnostics"); }
  // Its summary of recent FIDO ceremonies over its default window.
  virtual Json _recent_fido_summary() { throw std::runtime_error("sign-in monitor offers no FIDO summary"); }
};

// The view of a running sign-in monitor.
std::shared_ptr<WebAuthnMonitorView> webauthn_monitor_view(
    std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor);

// One connected bridge's debug connection, as the console commands use it.
// Every call may throw the channel's own errors.
class BridgeLinkView {
 public:
  virtual ~BridgeLinkView() = default;
  // The version 1 forced connection: `mac` as text in the written order.
  virtual void bridge_force_connect(const std::string& mac, std::int64_t addr_type, std::int64_t timeout_ms) = 0;
  // The connection has a HID device.
  virtual bool has_hid_device() = 0;
  // The HID device's path (bytes); none when a link of the chain is missing.
  virtual std::optional<std::string> hid_path() = 0;
  // Management channel: hold the badge (six address bytes, last written
  // octet first) on an extended slot; false when the bridge cannot or will not.
  virtual bool request_silent(const std::string& mac_bytes, std::int64_t addr_type) = 0;
  // Management channel: drop a slot route, or the badge with six address
  // bytes in the written order.
  virtual void disconnect_route(std::int64_t route_id, double timeout_s) = 0;
  virtual void disconnect_mac(const std::string& mac_bytes, double timeout_s) = 0;
};

// One bridge's advertisement monitor.
class BridgeMonitorView {
 public:
  virtual ~BridgeMonitorView() = default;
  // Ends the monitor's threads (bounded by the monitor); may throw.
  virtual void stop() = 0;
};

// A connected_bridges entry as the console commands see it.
struct BridgeRecordView {
  std::string connection_id;
  Json info;                                // the device information (an object)
  std::shared_ptr<BridgeLinkView> connection;  // null: the entry has none
};

// The bridge service, as both the settings unit and the pipeline see it.
// The table operations default to a service without those tables.
class PipelineBridgeService : public SettingsBridgeService {
 public:
  // The advertisement-harvesting switch; none when the service offers no test.
  virtual std::optional<bool> should_harvest_advertisements() = 0;

  // ---- the console commands' view of the service's tables; each call is one
  // step under the service's own guard.
  // connected_bridges in the service's order (a snapshot).
  virtual std::vector<BridgeRecordView> connected_bridge_records() { return {}; }
  // Quiets the bridges' own traffic (advertisement monitors above all) for
  // one bridge call of a console command, as the hold of `holder`, and lets
  // it go again; a hold already released, or never taken, is no hold. Never
  // throw.
  virtual void quiet_bridges(const void* /*holder*/) {}
  virtual void release_bridges(const void* /*holder*/) {}
  // The registry hook; false when the service offers none.
  virtual bool has_registry_hook() { return false; }
  virtual void registry_event(const std::string& /*evt*/, const Json& /*payload*/) {}
  // Removals, each under the table's guard; what was removed, or none.
  virtual std::shared_ptr<BridgeMonitorView> pop_advertisement_monitor(const std::string& /*connection_id*/) {
    return nullptr;
  }
  virtual std::optional<BridgeRecordView> pop_connected_bridge(const std::string& /*connection_id*/) {
    return std::nullopt;
  }
  // True when a connection was held under the path.
  virtual bool pop_persistent_connection(const std::string& /*path*/) { return false; }
  // The service hands advertisements to the pipeline.
  virtual bool has_advertisement_handler() { return false; }
  // Starts a fresh advertisement monitor on the entry's connection (the
  // service's handler and settings callback, no recovery reboot, keepalive
  // on) and stores it under `connection_id`; a monitor the service stored
  // there meanwhile is stopped. Throws when the monitor cannot be built or
  // started (then none is stored).
  virtual void start_advertisement_monitor(const std::string& /*connection_id*/, const std::string& /*device_id*/) {
    throw std::runtime_error("the bridge service runs no advertisement monitors");
  }
  virtual void pop_connection_meta(const std::string& /*connection_id*/) {}
};

// The failure of force_connect_badge to find the bridge to ask (or of the
// bridge to hold a badge on its silent link), told apart from failures of
// the bridge call.
class BadgeLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An advertisement stream publisher: sends a summary as compact frames;
// true when the caller is to publish the JSON record as well.
class AdvStreamHandler {
 public:
  virtual ~AdvStreamHandler() = default;
  virtual bool handle(const Json& summary, EventMqttClient& mqtt) = 0;
  // Every stream's next frame is a key frame.
  virtual void force_keyframe() = 0;
  // The publisher's counters as the diagnostics report lists them (taken
  // under its own lock); {} for a handler that keeps none.
  virtual Json snapshot() { return Json::object(); }
};

// What the remote commands use of a component the supervisor attached, when
// the component offers it (found with dynamic_cast; absent otherwise).
class StoppableComponent {
 public:
  virtual ~StoppableComponent() = default;
  // Ends the component's run loop; the supervisor runs it again.
  virtual void stop() = 0;
};
// The installer version monitor's update check.
class UpdateCheckingComponent {
 public:
  virtual ~UpdateCheckingComponent() = default;
  // One agent update check; throws on failure.
  virtual void check_new_version() = 0;
  // True for a check that may download for minutes: the console command then runs
  // it on a worker of its own (one at a time) and answers once it has returned,
  // so the commands behind it are not held.
  virtual bool slow_check() const { return false; }
};
// The installer version monitor's record of its latest check, for the
// diagnostics report.
class LastCheckStateView {
 public:
  virtual ~LastCheckStateView() = default;
  virtual Json last_check_state() = 0;
};
// The bridge service's table of connected bridges.
class ConnectedBridgesView {
 public:
  virtual ~ConnectedBridgesView() = default;
  virtual std::size_t connected_bridges_count() = 0;
};

// The service process's handle (core/process_sampler.h).
using ProcessSampler = core::ProcessSampler;
using core::make_self_process_sampler;

// The badge link console client as the hub uses it; the badge link agent
// fills it in. Each relay answers a result record ({"status": ..., ...}).
struct BadgeLinkAgentView {
  std::function<Json(const Json& command)> handle_enroll_relay;
  // `publish` takes one progress step; it is called on the worker's thread.
  std::function<Json(const Json& command, const std::function<void(const Json& step)>& publish)>
      handle_commands_nudge;
  // True when this PC held an organisation credential, now dropped.
  std::function<bool(const std::string& reason)> drop_credential;
  // Ends the relays' waits (a claim's for its badge or its code) at the hub's
  // stop; empty: the relays end by themselves.
  std::function<void()> cancel;
  std::string event_type = "badgelink_link";  // of the progress steps
};

struct Dependencies {
  // ---- time, storage, output
  const core::Clock* clock = nullptr;   // null: the system clock
  core::Sleeper* sleeper = nullptr;     // the 1 s cycle steps and 0.5 s waits; null: a real sleeper
  const Engine* engine = nullptr;       // null: the process-wide database
  std::function<void(std::string_view)> write_stdout;  // one line; null: standard output
  std::function<std::string()> new_uuid;                // null: core::uuid4
  // Size of one event in an MQTT batch (compact JSON bytes); throws when the
  // event cannot be serialised. Null: compact_json_size. Tests replace it.
  std::function<std::size_t(const Json&)> measure_json;
  // The wait for the broker's acknowledgement of one batch (tests shorten it).
  double puback_timeout_sec = MQTT_PUBACK_TIMEOUT_SEC;
  // The destructor's wait before it logs the threads still running.
  double shutdown_join_sec = SHUTDOWN_JOIN_SEC;

  // ---- machine and console session
  std::function<Json()> get_machine_info;       // required
  std::function<Json()> console_lock_fields;    // lock_fields of the console session's state
  std::function<std::filesystem::path()> program_data_dir;
  std::function<std::unique_ptr<ProcessSampler>()> make_process_sampler;  // empty: no handle
  std::function<Json()> logonui_snapshot;       // empty: absent

  // ---- cloud-sync gate and configuration
  std::function<bool()> allowed;
  std::function<bool()> said_off;
  // Registers the hub's listener with the gate (never removed).
  std::function<void(const void* owner, std::function<void(bool)>)> add_gate_listener;
  std::function<bool()> is_cloud_sync_enabled;
  std::function<std::string()> get_cloud_sync_url;
  std::function<settings::ConfigSummary()> get_config_summary;

  // ---- console HTTP access
  std::function<std::string()> base_url;   // qdm_http::base_url
  std::function<std::string()> base_url_source;  // where base_url came from (qdm_http::console_address)
  std::function<core::http::Response(std::string_view url, const core::http::RequestOptions&)> post;
  std::function<std::optional<std::string>()> auth_token;           // settings_client::_get_auth_token
  // The hub's cancel token is passed: a stop abandons the fetch, or the wait on another's.
  std::function<std::optional<Json>(std::optional<std::string> machine_id, std::stop_token cancel)>
      fetch_effective_settings;
  // Machine proofs (machine_id, hostname, capabilities); empty: absent.
  std::function<Json(const std::string&, const std::string&, const Json&)> generate_auth_proofs;

  // ---- settings
  std::function<std::optional<Json>()> get_effective_machine_settings;
  std::function<std::optional<Json>()> get_effective_bridge_settings;
  std::function<void()> drop_console_settings;  // settings_cache: drop the console layer
  EventProcessorSettings::Options settings_options;

  // ---- MQTT: builds a client (opens nothing); empty: no MQTT facility.
  // `start_thread` starts a thread owned by the hub (credential refreshes).
  using StartThread = std::function<void(const std::string& name, std::function<void()> body)>;
  std::function<EventMqttClientPtr(const Json& machine_info, MqttHandlers, StartThread)> make_mqtt;
  // Replacements of the hub's own command and settings entries, called on
  // the client's network thread; empty: the hub's own (queued for
  // "mqtt-commands").
  std::function<void(const Json&)> mqtt_command_handler;
  std::function<void(const Json&)> mqtt_settings_handler;
  // The diagnostics report builder (hub, bridge service, MQTT client,
  // request_id); empty: not available.
  std::function<Json(EventProcessor&, std::shared_ptr<PipelineBridgeService>, EventMqttClientPtr, const Json&)>
      collect_diagnostics;

  // ---- badge link agent; empty: unavailable ("badge link agent unavailable")
  std::function<std::shared_ptr<const BadgeLinkAgentView>()> badgelink_agent;

  // ---- enrolment listener (minted_token.on_enrolled)
  std::function<void(std::string key, std::function<void()>)> on_enrolled;

  // ---- process-wide hooks of neighbours; empty: the neighbour is absent
  std::function<void(std::function<void(const Json&)>)> set_bridge_slots_publisher;
  std::function<void(std::function<std::optional<Json>()>)> set_adv_other_settings_source;
  // The other-devices policy's window (open_window, state); empty: the
  // process-wide policy.
  std::function<Json(const Json& seconds, const Json& name_regex, const Json& data_regex)> adv_other_open_window;
  std::function<Json()> adv_other_state;
  // The active console session's record (console_session::console_state);
  // empty: the real query.
  std::function<std::optional<Json>()> console_state;
  std::function<void(std::function<void(const Json&)>)> set_cert_event_callback;
  std::function<void(std::function<void(const std::string&, const std::string&)>)> register_crash_listener;
  // Advertisement stream publishers (summaries, other devices).
  std::function<std::shared_ptr<AdvStreamHandler>(std::function<std::optional<Json>()>)> make_adv_stream;
  std::function<std::shared_ptr<AdvStreamHandler>(std::function<std::optional<Json>()>)> make_adv_other_stream;
  // Other-device frame to stream summary (adv_other_stream.to_stream_summary).
  std::function<Json(const Json& frame)> adv_other_to_stream_summary;
  std::function<void(const std::string& serial)> harvest_crash_by_serial;

  // ---- presence lock, smart-card logon records, walk-away lock
  std::function<Json(const Json& session)> take_recent_lock;   // null: nothing remembered
  std::function<Json(const Json& detail)> wire_detail;
  std::function<void(const Json& session)> note_session_end;
  std::function<void(const Json& session, const Json& record, const Json& session_info)> note_session_badge_logon;
  std::function<Json(const Json& session)> smartcard_recent_logon;  // null: none
  std::function<void(const Json& session, const Json& record, const Json& session_info)> note_session_fido_logon;

  // ---- USB recovery and the bridge registry (console commands)
  // The USB device tree; empty: the sysfs tree.
  std::function<std::unique_ptr<platform::DeviceTree>()> device_tree;
  // The bridge device registry; empty: the process's registry.
  std::function<bridge::BridgeDeviceRegistry&()> bridge_registry;

  // Every empty member that has a real counterpart filled with it.
  static Dependencies production();
};

// ---------------------------------------------------------------- module functions

// {"Authorization": "Bearer <token>"} or no header. `token` empty: the
// console token source (settings_client::_get_auth_token).
core::http::Headers _auth_headers(const std::function<std::optional<std::string>()>& token = {});

// What a collect_logs command asks for: the include words (none: the
// builder's defaults), who asked, and the event-log window clamped to 1..168.
struct CollectLogsRequest {
  std::optional<std::vector<std::string>> include;
  std::optional<std::string> requested_by;
  int event_log_hours = 24;
};
CollectLogsRequest _collect_logs_request(const Json& payload);
// The reader list of the heartbeat; throws on malformed contents.
Json _compact_reader_list(const Json& reader_state, const std::set<std::string>* known_bridge_ids = nullptr);
// The bridge list of the heartbeat; throws on malformed contents.
Json _compact_bridge_list(const Json& bridge_state);
// The bridge identifier key of a device id (text form, upper case).
std::string _bridge_key(const Json& device_id);

// ---------------------------------------------------------------- the hub

class EventProcessor {
 public:
  explicit EventProcessor(Dependencies deps = Dependencies::production());
  // shutdown(), then leaves nothing running that refers to the hub.
  ~EventProcessor();
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;

  static constexpr std::int64_t JWT_REFRESH_INITIAL_DELAY_SEC = 60;
  static constexpr double DATA_DIR_SIZE_REFRESH_SEC = 300.0;
  // Outcome word of the presence lock -> change name; none for other words.
  static std::optional<std::string_view> WALKAWAY_CHANGES(std::string_view outcome);

  // ---- collaborators assigned by the supervisor
  void set_webauthn_monitor(std::shared_ptr<WebAuthnMonitorView> monitor);
  void set_bridge_service(std::shared_ptr<PipelineBridgeService> service);
  // The badge firmware push service the console's firmware commands go to.
  void set_badge_fw_push_service(std::shared_ptr<badge::badge_fw_push_service::BadgeFwPushService> service) {
    _badge_fw_push_service.store(std::move(service));
  }
  std::shared_ptr<badge::badge_fw_push_service::BadgeFwPushService> badge_fw_push_service() const {
    return _badge_fw_push_service.load();
  }
  // The fleet updater the console's fleet commands go to (none: not available).
  void set_fleet_updater_service(std::shared_ptr<badge::FleetUpdaterService> service) {
    _fleet_updater_service.store(std::move(service));
  }
  std::shared_ptr<badge::FleetUpdaterService> fleet_updater_service() const { return _fleet_updater_service.load(); }
  void set_msi_monitor(std::shared_ptr<SettingsWakeable> monitor);
  std::shared_ptr<SettingsWakeable> msi_monitor() const;
  void set_cp_server_supervisor(std::shared_ptr<SettingsCpSupervisor> supervisor);

  // Why a sign-in may be under way (a FIDO operation, a logon screen active
  // within the quiet time), from the sign-in monitor and the logon pipe
  // server; none when neither says so or neither is attached.
  std::optional<std::string> sign_in_in_progress();

  // ---- crash listener
  void _on_crash_reported(const std::string& device_serial, const std::string& crash_url);

  // ---- intake
  using StateListener = std::function<void(const Json& event, const std::string& event_type,
                                           const Json& state_before, const Json& state_after)>;
  void register_event_listener(StateListener listener);
  // A copy of the whole state after the update; null for a null state.
  Json update_state(const std::string& state_name, const Json& state);
  // A deep copy of the pipeline state record.
  Json state_snapshot() const;
  // A copy of one of its records; null when absent.
  Json state_entry(const std::string& key) const;
  std::int64_t _bump_boot_seq();
  std::int64_t _next_seq();
  // The stored event record; null for a null event. Errors of listeners
  // reach the caller. A store the database refuses (a full disk) is the
  // event's failure alone: the event is still pushed and published as a
  // stored one would be, counted, and the count said once storing works
  // again.
  Json add_event(const Json& event, const std::string& event_type, const Json& state_before,
                 const Json& state_after);
  // Events the database refused since storing last worked.
  std::int64_t unstored_events() const;
  // A store of an event row made beside add_event (a kept live event): a
  // refusal is counted with add_event's, a success ends the count.
  void note_unstored_event(const std::string& event_type, const DatabaseError& error);
  void note_stored_event();
  std::vector<Json> recent_events() const;

  // ---- console access
  // POST through `Dependencies::post` with the hub's cancel token: stop()
  // abandons it (core::http::Cancelled). While stop() runs, each also has
  // STOPPING_REQUEST_DEADLINE_SEC as its overall deadline.
  core::http::Response console_post(std::string_view url, core::http::RequestOptions options);
  // The token every console request of the hub carries.
  std::stop_token request_cancel_token() const;
  core::http::Headers _auth_headers() const;
  Json _get_auth_proofs();
  // Adds the proofs to `payload` in place (object, or first object of a list).
  Json& _inject_auth_proofs(Json& payload);

  // ---- monitor handlers
  void event_handler_user(const Json& state, Json event);
  void on_presence_lock_event(const std::string& outcome, const Json& detail);
  void _record_walkaway(const std::string& change, const Json& detail);
  void event_handler_usb(const Json& state, const Json& event);
  void event_handler_reader(const Json& state, const Json& event);

  // ---- bridge identity
  void _remember_bridge_ids_from_state(const Json& state);
  bool _is_known_bridge_device(const Json& device_id);
  static bool _is_bridge_hw_version(const Json& hw_version_integer);
  void _learn_bridge_ids_from_devices(const Json& devices);
  std::set<std::string> known_bridge_ids() const;

  // ---- MQTT ingestion
  bool _should_use_mqtt_ingestion();
  // Chunks of events; `skipped` counts events that could not be serialised.
  std::vector<std::vector<Json>> _split_batch_for_mqtt(const std::vector<Json>& events_data,
                                                       std::size_t* skipped = nullptr) const;
  bool _publish_batch_mqtt(const std::vector<Json>& events_data);
  // True when a connected session took the event.
  bool _mqtt_publish_event(const std::string& event_type, const Json& event);

  // ---- heartbeat
  void _mqtt_publish_heartbeat();

  // ---- credential refresh
  bool _refresh_mqtt_jwt_once();
  bool _mqtt_in_use();
  core::StopSignal& _jwt_refresh_stop_event();
  core::StopSignal& _jwt_refresh_kick_event();
  void _on_enrolled();
  void _jwt_refresh_loop();
  // True when a refresh thread is running after the call.
  bool _ensure_jwt_refresh_thread();
  bool jwt_refresh_thread_alive() const;

  // ---- cloud-sync switch
  void _update_cloud_sync_config();
  bool _should_send_events();
  std::string _get_endpoint_url();
  static std::string _join_url(std::string_view base, std::string_view path);
  void _on_cloud_sync_changed(bool enabled);
  std::int64_t _cloud_sync_off_housekeeping();
  std::int64_t _withhold_unsent_events(std::optional<std::int64_t> until = std::nullopt);

  // ---- settings (the owned settings unit)
  void reapply_settings(std::string_view reason) { settings_.reapply_settings(reason); }
  bool _apply_effective_settings(const Json& eff, std::string_view source) {
    return settings_._apply_effective_settings(eff, source);
  }
  EventProcessorSettings& settings_unit() { return settings_; }

  // ---- MQTT client replacement
  // Builds a client wired like the first one, puts it in place of the
  // current one (the hub's and the settings unit's, under one lock) and
  // closes the old one, silently or not, on a thread the hub owns, so a
  // caller on the old client's own thread never closes it from there. Unless
  // the caller is inside one of the client's callbacks, the call waits (up
  // to MQTT_CLOSE_WAIT_SEC) for that close, so the old session has ended
  // before the new one is used. Returns the new client (null without the
  // MQTT facility). A failed build throws and leaves the current client.
  EventMqttClientPtr replace_mqtt_client(bool silent_close);

  // ---- remote commands (remote_commands*.cpp)
  // The client's entries on its network thread: queue the message for
  // "mqtt-commands" (dropped with a warning when MQTT_COMMAND_QUEUE_MAX
  // wait already). Never throw.
  void _enqueue_mqtt_command(const Json& payload);
  void _enqueue_mqtt_settings(const Json& payload);
  // Messages waiting now (a momentary value).
  std::size_t mqtt_commands_waiting() const;
  // Runs one command by name, answering every outcome; never throws.
  void _handle_mqtt_command(const Json& payload);
  // One acknowledgement through the current client; never throws.
  void _publish_ack(const Json& request_id, const Json& command, std::string_view status,
                    const Json& extra = Json::object());
  // Applies a pushed settings document; never throws.
  void _handle_mqtt_settings(const Json& payload);
  void _cmd_diagnostics(const Json& request_id);
  void _cmd_refresh_settings(const Json& request_id);
  void _cmd_set_log_level(const Json& payload, const Json& request_id);
  // A slow check runs on the "check_firmware" worker, one at a time
  // (CHECK_FIRMWARE_WAITING_MAX waiting; a further one is refused).
  void _cmd_check_firmware(const Json& request_id);
  // The check and its acknowledgement, on whichever thread runs the command.
  void _check_firmware_and_ack(const Json& request_id);
  void _cmd_restart(const Json& request_id);
  // The restart worker's body (after its pause).
  void _do_restart();
  // Puts back the level remembered by the pending revert.
  void _revert();
  // A log-level revert is scheduled.
  bool log_level_revert_pending() const;
  // USB recovery (remote_commands_usb_recovery.cpp)
  void _cmd_reenumerate_bridges(const Json& request_id);
  void _cmd_usb_reset_bridges(const Json& payload, const Json& request_id);
  void _cmd_disable_usb_selective_suspend(const Json& request_id);
  // Badge connections (remote_commands_badge.cpp)
  void _cmd_force_connect(const Json& payload, const Json& request_id);
  void _cmd_disconnect_slot(const Json& payload, const Json& request_id);
  // Asks a connected bridge (the first, or the one whose device_id equals
  // `bridge_device_id`) to connect to the badge; returns that bridge's
  // device_id (null when it has none). Throws BadgeLookupError when there is
  // no such bridge or the silent link is refused; failures of the bridge
  // call pass through.
  Json force_connect_badge(const Json& mac, const Json& bridge_device_id = nullptr, std::int64_t addr_type = 1,
                           std::int64_t timeout_ms = 10000, bool silent = false);
  // Bridge registry (remote_commands_registry.cpp)
  void _cmd_rescan_bridges(const Json& request_id);
  void _cmd_invalidate_bridge_path(const Json& payload, const Json& request_id);
  void _cmd_drop_bridge_entry(const Json& payload, const Json& request_id);
  void _cmd_registry_state(const Json& request_id);
  // Credential-provider inspection (remote_commands_cp.cpp)
  void _cmd_cp_trace(const Json& payload, const Json& request_id);
  void _cmd_cp_state(const Json& request_id);
  void _cmd_cp_dump(const Json& payload, const Json& request_id);
  std::optional<Json> _cp_mqtt_state();
  static Json _cp_registry_write_dict(const logon::cp_settings_apply::RegistryWrite& write);
  // Value label -> value as the hive holds it now, for the plan's writes and
  // the default plan's; none without targets or a usable hive.
  static std::optional<Json> _cp_registry_actual(const std::vector<logon::cp_settings_apply::RegistryWrite>& planned);
  // Advertisement monitor and other-devices window (remote_commands_adv.cpp)
  void _cmd_reset_advertisement_monitor(const Json& payload, const Json& request_id);
  void _cmd_adv_other_window(const Json& payload, const Json& request_id);
  // Badge link: the two relays run on hub-owned workers (at most
  // BADGELINK_WORKERS_MAX running, BADGELINK_WAITING_MAX waiting); the drop
  // runs on the caller's thread.
  void _cmd_badge_enroll_relay(const Json& payload, const Json& request_id);
  void _cmd_badgelink_commands(const Json& payload, const Json& request_id);
  void _cmd_badgelink_drop_credential(const Json& request_id);
  // Runs on the "collect_logs" worker, one at a time (COLLECT_LOGS_WAITING_MAX
  // waiting; a further one is refused with an "error" acknowledgement).
  void _cmd_collect_logs(const Json& payload, const Json& request_id);
  // Badge firmware (remote_commands_firmware.cpp): one call of the push
  // service or the fleet updater, then one acknowledgement.
  void _cmd_push_badge_fw(const Json& payload, const Json& request_id);
  void _cmd_cancel_badge_fw_push(const Json& payload, const Json& request_id);
  void _cmd_apply_badge_fw(const Json& payload, const Json& request_id);
  void _cmd_fleet_sweep_config(const Json& payload, const Json& request_id);
  void _cmd_push_advertised_badge(const Json& payload, const Json& request_id);
  void _cmd_fleet_sweep_status(const Json& request_id);
  void push_service_command(const char* command, const Json& payload, const Json& request_id,
                            void (badge::badge_fw_push_service::BadgeFwPushService::*call)(const Json&));
  void fleet_service_command(const char* command, const Json& request_id,
                             const std::function<Json(badge::FleetUpdaterService&)>& call);
  void _collect_logs_worker(const CollectLogsRequest& request, const Json& request_id);
  // A relay's result record as (status, extra fields): "status" taken out,
  // "error" when it is missing or not text.
  static std::pair<std::string, Json> badgelink_ack_of(const Json& result);
  // Badge link workers running and waiting.
  std::pair<std::size_t, std::size_t> badgelink_jobs() const;
  // The connection id / HID path of the first connected bridge whose
  // device_id equals `device_id` exactly (null matches an entry without
  // one); none otherwise. Never throw.
  static std::optional<std::string> _bridge_conn_id_for(PipelineBridgeService* bs, const Json& device_id);
  static std::optional<std::string> _resolve_bridge_path(PipelineBridgeService* bs, const Json& device_id);
  std::shared_ptr<PipelineBridgeService> bridge_service() const { return bridge_service_.load(); }

  // ---- main loop and upload
  void run();
  // Stores the stopping event, ends the loop, signals the refresh thread and
  // abandons the hub's console requests in flight.
  void stop();
  void _push_unsent_events(Session& session, const std::string& endpoint_url);
  bool exit_flag() const { return exit_flag_.load(); }
  // Ends the hub's threads for good: stops the refresh thread, abandons the
  // console requests and waits up to `budget` seconds (real time) for every
  // owned thread; true when all have ended. Those still running are logged
  // and stay owned: the destructor waits for them.
  bool shutdown(double budget_sec = SHUTDOWN_JOIN_SEC);

  // ---- retention
  std::int64_t cleanup_old_events();
  std::int64_t mark_old_events_as_sent();

  // ---- device and bridge events
  void event_handler_unified(const Json& state, const Json& event);
  void event_handler_bridge(const Json& state, const Json& event);

  // ---- advertisements
  void event_handler_advertisement(const Json& record);
  bool _adv_publish_allowed();
  std::optional<Json> _adv_stream_settings();
  void _publish_other_devices(const Json& frame);

  // ---- sign-in, firmware and service events
  void event_handler_webauthn(const Json& state, const Json& event);
  void event_handler_firmware_update(const Json& event);
  void event_handler_service(const Json& state, const Json& event);

  // ---- health and service events
  std::optional<double> _get_data_dir_size_mb();
  Json get_service_health_info();
  void generate_service_started_event();
  void _force_push_service_start_event(const Json& event, const Json& state);
  void generate_service_stopping_event();
  void generate_service_heartbeat_event();

  // ---- read-only views (diagnostics, tests)
  EventMqttClientPtr mqtt() const { return mqtt_.load(); }
  const Json& machine_info() const { return machine_info_; }
  const std::string& _durer_instance_id() const { return durer_instance_id_; }
  std::int64_t _durer_boot_seq() const { return durer_boot_seq_; }
  double service_start_time() const { return service_start_time_; }
  std::int64_t uptime_seconds() const;  // whole seconds since construction (monotonic)
  double last_heartbeat_time() const { return last_heartbeat_time_.load(); }
  std::optional<bool> _cloud_sync_enabled() const;
  std::optional<std::string> _cloud_sync_url() const;
  bool _endpoint_logged() const;
  Json _auth_proofs() const;
  std::shared_ptr<WebAuthnMonitorView> _webauthn_monitor() const { return webauthn_monitor_.load(); }
  std::shared_ptr<AdvStreamHandler> _adv_stream() const { return adv_stream_; }
  std::shared_ptr<AdvStreamHandler> _adv_other_stream() const { return adv_other_stream_; }
  // One reading of the hub's process handle (memory, then CPU since its
  // previous reading); none when the hub has no handle.
  std::optional<core::ProcessReading> _read_process_handle();
  // Rows of the event table by `sent_to_server` (none: every row), in a
  // session of its own; throws the database's errors.
  std::int64_t _count_events(std::optional<bool> sent) const;
  std::size_t owned_thread_count() const;
  // Badge link relay workers of destroyed hubs still running (they hold what
  // they use and touch no hub); finished ones are joined on the way.
  static std::size_t outlived_relay_count();

 private:
  class OwnedThreads;
  struct Alive;
  struct CommandQueue;
  struct LogLevelRevert;
  struct BadgeLinkJobs;
  struct BadgeLinkJob;

  // The "mqtt-commands" thread's loop.
  void run_command_queue();
  // Ends the command threads (queue, restart pause, revert timer) at shutdown.
  void stop_command_threads();
  // Joins the "mqtt-commands" thread by `deadline`; true when it has ended.
  bool join_command_thread_until(std::chrono::steady_clock::time_point deadline);
  // Waits for the "mqtt-commands" thread however long it takes.
  void join_command_thread();
  bool enqueue_mqtt_message(bool settings, const Json& payload);
  // Sets `level` on the root and on the agent's named loggers.
  static void apply_log_level(int level);

  const core::Clock& clock() const { return *clock_; }
  double now() const;                 // wall seconds
  std::int64_t now_seconds() const;   // whole wall seconds
  void write_stdout(std::string_view line) const;
  void print_state() const;
  Session open_session() const;
  std::string uuid() const;

  // The guarded callback: runs `fn` only while the hub is alive.
  template <class F>
  auto guarded(F fn) const;

  std::function<std::optional<Json>()> guarded_settings_getter();
  MqttHandlers mqtt_handlers();
  EventMqttClientPtr make_mqtt_client();
  void set_mqtt(EventMqttClientPtr client);
  // Puts `fresh` in place and closes the old client as replace_mqtt_client says.
  void swap_mqtt_client(EventMqttClientPtr fresh, bool silent_close);
  // False when the hub is shutting down (nothing started).
  bool start_owned_thread(const std::string& name, std::function<void()> body);
  void cancel_requests();
  // The rows whose data is not JSON already warned about: true when `rowid`
  // is new (and now noted). A whole upload pass keeps only the rows it met,
  // so the set holds no more than the unreadable rows still stored.
  bool note_unreadable_row(std::int64_t rowid);
  void keep_unreadable_rows(std::set<std::int64_t> met);

  // Request body of one HTTPS upload, response handled as intake says.
  void handle_push_response(const core::http::Response& response, std::string_view source);
  void apply_or_fetch_settings(const Json& body_eff, std::string_view eff_source);

  Dependencies deps_;
  const core::Clock* clock_;
  std::unique_ptr<core::SignalSleeper> own_sleeper_;
  core::Sleeper* sleeper_;
  std::shared_ptr<Alive> alive_;

  EventProcessorSettings settings_;

  mutable std::mutex state_mu_;
  Json state_;

  std::atomic<std::shared_ptr<WebAuthnMonitorView>> webauthn_monitor_;
  std::atomic<std::shared_ptr<PipelineBridgeService>> bridge_service_;
  std::atomic<std::shared_ptr<badge::badge_fw_push_service::BadgeFwPushService>> _badge_fw_push_service;
  std::atomic<std::shared_ptr<badge::FleetUpdaterService>> _fleet_updater_service;
  Json machine_info_;

  mutable std::mutex listeners_mu_;
  std::vector<std::shared_ptr<const StateListener>> update_state_listeners_;

  double service_start_time_ = 0.0;
  std::mutex process_mu_;  // guards process_handle_ (readings are stateful)
  std::unique_ptr<ProcessSampler> process_handle_;

  mutable std::mutex data_dir_mu_;
  std::optional<double> data_dir_size_mb_;
  std::optional<core::Clock::MonoTime> data_dir_size_at_;  // monotonic; none: never measured

  mutable std::mutex bridge_ids_mu_;
  std::set<std::string> known_bridge_ids_;

  std::mutex mqtt_swap_mu_;
  std::atomic<EventMqttClientPtr> mqtt_;
  std::shared_ptr<AdvStreamHandler> adv_stream_;
  std::shared_ptr<AdvStreamHandler> adv_other_stream_;

  mutable std::mutex config_mu_;
  std::optional<bool> cloud_sync_enabled_;
  std::optional<std::string> cloud_sync_url_;
  bool config_logged_ = false;
  bool endpoint_logged_ = false;
  std::atomic<bool> empty_base_warned_{false};
  // Once per outage: withholding that the database refused (each cycle would say it again).
  std::atomic<bool> withhold_refused_warned_{false};

  std::atomic<double> last_heartbeat_time_{0.0};  // wall stamp
  core::Clock::MonoTime service_start_mono_;
  std::mutex heartbeat_mu_;  // guards last_heartbeat_mono_
  std::optional<core::Clock::MonoTime> last_heartbeat_mono_;
  std::atomic<std::shared_ptr<const Json>> auth_proofs_;
  std::string durer_instance_id_;
  std::int64_t durer_boot_seq_ = 0;
  std::mutex _durer_seq_lock;
  std::int64_t durer_seq_ = 0;
  mutable std::mutex _recent_events_lock;
  core::PackedJsonRing recent_events_{RECENT_EVENTS_MAX};

  std::atomic<bool> exit_flag_{false};
  std::atomic<bool> shut_down_{false};  // after shutdown() no refresh thread starts
  // From stop() until the next run(): console requests are bounded and no
  // settings fetch starts.
  std::atomic<bool> stopping_{false};

  // credential refresh
  std::unique_ptr<core::StopSignal> jwt_refresh_stop_;
  std::unique_ptr<core::StopSignal> jwt_refresh_kick_;
  std::atomic<bool> jwt_pair_now_{false};
  mutable std::mutex jwt_mu_;       // also guards enrolled_key_
  std::string enrolled_key_;        // this hub's enrolment listener key
  core::NamedThread jwt_refresh_thread_;

  mutable std::mutex cancel_mu_;
  std::stop_source request_cancel_;

  mutable std::mutex unreadable_mu_;
  std::set<std::int64_t> unreadable_warned_;

  // Stores the database refused since one last worked: how many, whether
  // each was a full disk, and the first one's error.
  struct UnstoredEvents {
    std::int64_t count = 0;
    bool all_full = true;
    std::string first_error;
  };
  mutable std::mutex unstored_mu_;
  UnstoredEvents unstored_;
  // Set once run() has gone through the start sequence; a run after a crash
  // of the loop goes straight to the loop, a run after stop() is a new start.
  std::atomic<bool> start_sequence_done_{false};
  // Once per outage: the loop's own writes (marking uploaded rows, the
  // clean-up) that the database refused.
  std::atomic<bool> loop_store_warned_{false};

  std::unique_ptr<OwnedThreads> owned_threads_;

  std::unique_ptr<CommandQueue> commands_;
  // Cut short at shutdown: the restart pause.
  std::unique_ptr<core::StopSignal> commands_stop_;
  mutable std::mutex log_level_mu_;
  std::unique_ptr<LogLevelRevert> log_level_revert_;
  // Log bundles and slow update checks: one run each at a time on an owned
  // worker, a few waiting, the rest refused.
  CommandRuns collect_logs_runs_{"collect_logs", COLLECT_LOGS_WAITING_MAX,
                                 [this](const std::string& n, std::function<void()> b) {
                                   return start_owned_thread(n, std::move(b));
                                 },
                                 [this] { return shut_down_.load(); }};
  CommandRuns check_firmware_runs_{"check_firmware", CHECK_FIRMWARE_WAITING_MAX,
                                   [this](const std::string& n, std::function<void()> b) {
                                     return start_owned_thread(n, std::move(b));
                                   },
                                   [this] { return shut_down_.load(); }};
  // An outcome taken is recorded, at shutdown too (its worker is owned).
  CommandRuns walkaway_runs_{"WalkAwayEvent", WALKAWAY_WAITING_MAX,
                             [this](const std::string& n, std::function<void()> b) {
                               return start_owned_thread(n, std::move(b));
                             },
                             [] { return false; }};

  // Badge link relays: made on first use.
  BadgeLinkJobs& badgelink_jobs_state() const;
  void submit_badgelink_job(const char* thread_name, const char* command, const Json& payload, const Json& request_id);
  void start_badgelink_worker(BadgeLinkJob job);
  // Reads the hub only while `alive` says it lives: a relay may outlast its hub.
  void run_badgelink_job(const BadgeLinkJob& job, const std::weak_ptr<Alive>& alive);
  // Runs `fn` while the hub behind `alive` lives (its destructor waits for it);
  // false when the hub is gone.
  static bool while_alive(const std::weak_ptr<Alive>& alive, const std::function<void()>& fn);
  // Cancels the relays in progress through the agent; once relays were submitted.
  void cancel_badgelink_relays();
  std::atomic<bool> badgelink_used_{false};
  std::shared_ptr<const BadgeLinkAgentView> badgelink_agent() const;
  mutable std::once_flag badgelink_once_;
  mutable std::shared_ptr<BadgeLinkJobs> badgelink_jobs_;
};

}  // namespace talvenor::events
