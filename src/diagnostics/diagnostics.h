// The diagnostics report: the agent's answer to the console command
// "diagnostics", one JSON object collected on demand, section by section.
//
//   DiagnosticsInputs in;
//   in.hub = events::diagnostics_view(hub);   // the event processor, or none
//   in.bridge_service = service;
//   in.mqtt_client = client;
//   in.request_id = "req-1";
//   Json report = collect_diagnostics(in);
//
// The driver checks the cloud-sync gate, runs the 29 collectors one after the
// other on the calling thread, times each on the monotonic clock and adds
// `_timings`. Every collector isolates its own failures (`_safe`) and answers
// its fallback; an error that escapes one reaches the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logging.h"
#include "core/process_sampler.h"
#include "core/threads.h"
#include "core/transport_guard.h"
#include "logon/sessions/monitor_users.h"

namespace talvenor::platform {
class Registry;
class MemoryRegions;
class DescriptorCensus;
}  // namespace talvenor::platform
namespace talvenor::bridge {
class BridgeService;
}
namespace talvenor::cloud {
class DurerMqtt;
}
namespace talvenor::platform::tls {
class TlsContext;
}

namespace talvenor::diagnostics {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::string_view CLOUD_SYNC_OFF_TEXT = "off - diagnostics not collected";
inline constexpr std::string_view SECTION_ERROR_PREFIX = "Diagnostics section error: ";
inline constexpr std::string_view DB_FILE_NAME = "local_db.db";
inline constexpr std::string_view FIRMWARE_CACHE_DIR = ".firmware_cache";
inline constexpr std::uint16_t QCM_DURER_PORT = 17620;
inline constexpr double TCP_OPEN_TIMEOUT_S = 0.25;
inline constexpr double HEALTH_TIMEOUT_S = 5.0;
inline constexpr double CERT_SCAN_BUDGET_S = 6.0;
inline constexpr std::string_view READER_EVENT_PIPE = "talvenor_durer_reader_event_pipe";

// "talvenor_durer.diagnostics".
core::logging::Logger& logger();

// The agent's program-data folder: "TalvenorDurer" under PROGRAMDATA
// (platform::program_data_dir).
fs::path PROGRAMDATA_DIR();
// The local event database file in that folder.
fs::path DB_PATH();

// ---------------------------------------------------------------- inputs

// The installer version monitor's last-check map.
using LastCheckStateView = std::function<Json()>;

// What the report reads of the event processor; each member may be empty,
// which reads as "the hub lacks it".
struct HubView {
  std::function<Json()> machine_info;
  std::function<double()> service_start_time;
  // Whole seconds since the hub started, on the monotonic clock.
  std::function<std::int64_t()> uptime_seconds;
  // A reading of the hub's process sampler (the interval runs from its
  // previous reading); none when the hub has no sampler.
  std::function<std::optional<core::ProcessReading>()> process_reading;
  // Each stream publisher's snapshot; none without a publisher.
  std::function<std::optional<Json>()> adv_stream_snapshot;
  std::function<std::optional<Json>()> adv_other_stream_snapshot;
  // The cached cloud-sync switch and console URL; none until read.
  std::function<std::optional<bool>()> cloud_sync_enabled;
  std::function<std::optional<std::string>()> cloud_sync_url;
  // Rows of the event table by `sent_to_server` (none: all rows), each in a
  // session of its own; throws on failure.
  std::function<std::int64_t(std::optional<bool> sent)> count_events;
  // A copy of one record of the pipeline state (`reader_state`,
  // `users_state`), taken under the hub's state lock; null when absent.
  // Empty: the hub has no state.
  std::function<Json(const std::string& key)> state_entry;
  // A copy of the recent-events buffer, oldest first, taken under the hub's
  // `_recent_events_lock`; empty: the hub has no buffer.
  std::function<Json()> recent_events;
  // The sign-in monitor's `_recent_fido_summary` over its default window
  // (may throw); none when no monitor is attached.
  std::function<std::optional<Json>()> recent_fido_summary;
  // The installer version monitor's `last_check_state` (may throw); empty:
  // no monitor attached.
  LastCheckStateView last_check_state;
  // The sign-in monitor's `get_diagnostics` (may throw); none when no
  // monitor is attached.
  std::function<std::optional<Json>()> webauthn_diagnostics;
};

// The neighbours' operations the report calls at each run. An empty member
// is a component that is not attached: its section takes the "import
// failed: ..." (or its own unreachable) path. production_neighbours() fills
// them all.
struct Neighbours {
  // The HID raw-capabilities rows of the bridge interfaces.
  std::function<Json()> raw_caps_snapshot;
  // The bridge device registry's connect/disconnect history, oldest first.
  std::function<Json()> registry_event_history;
  // The bridge USB reset component's three reports (all three or none).
  std::function<Json()> bridge_usb_report;
  std::function<Json()> usb_problem_devices;
  std::function<Json()> descriptor_failed_bridge_candidates;
  // The USB selective-suspend query of the active power scheme.
  std::function<Json()> query_usb_selective_suspend;
  // Machine authentication: the capability record and the current proofs
  // (machine id, host name, capabilities) -> [{"cert_type", "jwt"}, ...].
  std::function<Json()> discover_auth_capabilities;
  std::function<Json(const std::string& machine_id, const std::string& host, const Json& capabilities)>
      generate_auth_proofs;
  // The machine certificate store's ADCS candidates.
  std::function<Json()> inspect_adcs_certs;
};
// The process's real operations.
Neighbours production_neighbours();

// The process-wide facilities the collectors use; tests replace them.
struct Environment {
  std::function<bool()> allowed;                      // empty: the cloud-sync gate
  std::optional<fs::path> program_data_dir;           // none: PROGRAMDATA_DIR()
  std::function<std::optional<fs::path>()> find_install_dir;  // empty: _find_install_dir
  std::function<std::optional<Json>()> fw_policy;     // empty: the settings cache's
  std::shared_ptr<platform::Registry> registry;       // null: the process-wide hive
  std::optional<fs::path> pipe_dir;                   // none: platform::pipe_dir()
  core::TransportGuardPtr http_guard;                 // null: the process's transport guard
  double health_timeout_s = HEALTH_TIMEOUT_S;
  std::uint16_t qcm_port = QCM_DURER_PORT;
  // A fresh sampler for a report without the hub's (a reading over 0.1 s).
  std::function<std::unique_ptr<core::ProcessSampler>()> make_process_sampler;
  std::shared_ptr<platform::MemoryRegions> memory;        // null: the own process
  std::shared_ptr<platform::DescriptorCensus> descriptors;  // null: /proc/self/fd
  double cert_scan_budget_s = CERT_SCAN_BUDGET_S;
  std::function<void(double seconds)> sleep;          // empty: a real sleep
  // The effective settings document (null: none held) and the session
  // overrides snapshot; empty: the settings cache's and local_overrides'.
  std::function<Json()> effective_settings;
  std::function<Json()> local_overrides_state;
  // An environment variable; empty: the process environment.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The effective agent-update policy; empty: the settings cache's.
  std::function<std::optional<Json>()> durer_update_policy;
  // Time limit of every console run instead of its own (tests).
  std::optional<double> console_timeout_s;
  // Where the logon sessions are read (empty members: logind).
  logon::monitor_users::Sources session_sources;
};

// ---------------------------------------------------------------- Entra probe

inline constexpr double _ENTRA_PROBE_TTL_SEC = 900.0;
inline constexpr double ENTRA_CONNECT_TIMEOUT_S = 5.0;
inline constexpr double ENTRA_DISCOVERY_TIMEOUT_S = 10.0;
inline constexpr const char* const _ENTRA_PROBE_HOSTS[] = {
    "login.microsoftonline.com",
    "device.login.microsoftonline.com",
    "enterpriseregistration.windows.net",
    "aadcdn.msftauth.net",
};

// A failed name resolution; its text follows "dns: " in a host result.
class DnsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EntraProbeConfig {
  std::vector<std::string> hosts;  // empty: _ENTRA_PROBE_HOSTS
  std::uint16_t port = 443;
  std::string discovery_url;       // empty: https://<first host>/common/discovery/keys
  double connect_timeout_s = ENTRA_CONNECT_TIMEOUT_S;
  double discovery_timeout_s = ENTRA_DISCOVERY_TIMEOUT_S;
  // Addresses of a host (getaddrinfo's); throws DnsError. Empty: getaddrinfo.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  core::TransportGuardPtr guard;   // null: the process's transport guard
  std::shared_ptr<platform::tls::TlsContext> tls_context;  // null: the default HTTPS trust
  std::optional<std::string> proxy;  // none: the environment's; "": no proxy
  const core::Clock* clock = nullptr;  // null: the system clock
};

// The Entra reachability cache with its one probe thread "entra-probe".
class EntraProbe {
 public:
  explicit EntraProbe(EntraProbeConfig config = {});
  ~EntraProbe();  // stop()
  EntraProbe(const EntraProbe&) = delete;
  EntraProbe& operator=(const EntraProbe&) = delete;

  // The reachability view; never waits for the network; may start the probe.
  Json _entra_reachability_cached();
  // One blocking probe; `stop` cuts its connects and request short.
  Json _probe_entra_reachability(std::stop_token stop = {}) const;
  // Stops and joins the probe thread; no probe starts afterwards.
  void stop();
  bool running() const;
  // Probe threads started so far.
  int started() const;

 private:
  void _worker(std::stop_token stop);
  const core::Clock& clock() const;
  double wall() const;

  EntraProbeConfig config_;
  mutable std::mutex _entra_probe_lock;  // guards the four fields below
  std::shared_ptr<const Json> _entra_probe_result;
  // The time to live and the age count on the monotonic clock: a wall clock
  // set back would otherwise keep an old record, with a negative age.
  core::Clock::MonoTime _entra_probe_result_at{};  // when the stored record's probe began
  std::optional<core::Clock::MonoTime> _entra_probe_started_at;
  bool _entra_probe_running = false;
  mutable std::mutex thread_mu_;  // guards thread_, stopped_, started_
  std::optional<core::NamedThread> thread_;
  bool stopped_ = false;
  int started_ = 0;
};

// The process's probe, made on first use.
EntraProbe& entra_probe();
// The service stop's step: stops and joins the process's probe thread.
void stop_entra_probe();

struct DiagnosticsInputs {
  std::optional<HubView> hub;
  std::shared_ptr<bridge::BridgeService> bridge_service;
  std::shared_ptr<cloud::DurerMqtt> mqtt_client;
  Json request_id;                       // null when the command had none
  const core::Clock* clock = nullptr;    // null: the system clock
  // The trust-store guard's and certificate-call telemetry's counters; each
  // may throw; empty: not available.
  std::function<Json()> trust_store_guard_stats;
  std::function<Json()> crypt32_telemetry_stats;
  Neighbours neighbours;
  EntraProbe* entra_probe = nullptr;     // null: the process's
  Environment env;
};

// ---------------------------------------------------------------- driver

// fn(), or on a std::exception (or anything else, as "unknown error") a DEBUG
// line "Diagnostics section error: <message>" and the fallback; without a
// fallback {"error": <message>}.
Json _safe(const std::function<Json()>& fn, std::optional<Json> fallback = std::nullopt);

// One row of the section table.
struct Section {
  std::string key;
  std::function<Json()> collect;
};
// The 29 rows over `in`, in report order.
std::vector<Section> section_table(const DiagnosticsInputs& in);
// The report over any table (the driver's steps, tests and benchmarks).
Json run_report(const DiagnosticsInputs& in, const std::vector<Section>& sections);
// The report over section_table(in).
Json collect_diagnostics(const DiagnosticsInputs& in);

// Milliseconds between two monotonic readings, to one decimal (half-even).
double elapsed_ms(core::Clock::MonoTime from, core::Clock::MonoTime to);

// ---------------------------------------------------------------- collectors

// Process, threads and cloud link.
Json _collect_system(const DiagnosticsInputs& in);
Json _collect_threads();
Json _collect_mqtt(const std::shared_ptr<cloud::DurerMqtt>& client);
// Which advertisement stream a section reads.
struct StreamSelector {
  bool other = false;          // the other-devices stream
  std::string grant_key = "adv";
};
inline const StreamSelector ADV_STREAM{false, "adv"};
inline const StreamSelector ADV_OTHER_STREAM{true, "adv_other_stream"};
Json _collect_adv_stream(const DiagnosticsInputs& in, const StreamSelector& stream = ADV_STREAM);
Json _collect_cloud_sync(const DiagnosticsInputs& in);
// A thread of the registry as the threads section checks it.
struct ThreadCheck {
  std::string name;
  bool alive = true;
};
// `alive` and `dead`, each sorted by code point.
Json threads_section(const std::vector<ThreadCheck>& threads);

// Disk and folder sizes (MB of 1048576 bytes).
Json _collect_disk(const DiagnosticsInputs& in);
// The folder of the running executable.
std::optional<fs::path> _find_install_dir();
// Total size of every file in the tree, unrounded; 0 when `path` is not an
// existing folder. Unreadable content is skipped; directory links are not
// followed (file links are, to their target).
double _dir_size_mb(const fs::path& path);
// The file's size, or none on any error.
std::optional<double> _file_size_mb(const fs::path& path);
// Total (unrounded) and the breakdown: each file of the root by name, each
// first-level folder as "name/" (3 decimals), in the order first counted.
std::pair<double, Json> _dir_total_and_breakdown(const fs::path& path);

// Registry, network, sync and local services.
inline constexpr std::string_view POLICY_KEY = "SOFTWARE\\Policies\\Talvenor\\Durer";
inline constexpr std::string_view DURER_KEY = "SOFTWARE\\Talvenor\\Durer";
// The value map of one key below HKLM.
Json _read_values(platform::Registry& hive, std::string_view key_path);
// The registry section from the two value maps.
Json registry_section(const Json& policy_values, const Json& durer_values);
Json _collect_registry(const DiagnosticsInputs& in);
Json _collect_network(const DiagnosticsInputs& in);
Json _collect_sync(const DiagnosticsInputs& in);
Json _collect_services(const DiagnosticsInputs& in);
// A TCP connection to the address `host` (no name is looked up), port
// `port`, accepted within `timeout_s` (then closed at once, nothing sent).
bool _tcp_open(const std::string& host, std::uint16_t port, double timeout_s = TCP_OPEN_TIMEOUT_S);
// The health probe URL of a console base URL: trailing "/" removed, then
// "/../health" resolved as RFC 3986 removes dot segments.
std::string health_url(std::string_view base_url);

// Recent errors and firmware.
Json _collect_recent_errors();
Json _collect_firmware(const DiagnosticsInputs& in);
// Firmware section from its inputs: the policy, the connected bridges' info
// records (none: no bridge service) and the data folder.
Json firmware_section(const std::optional<Json>& policy, const std::optional<std::vector<Json>>& bridge_infos,
                      const fs::path& data_dir);

// Bridges.
Json _collect_bridges(const std::shared_ptr<bridge::BridgeService>& service);
Json _collect_bridge_hid_raw(const DiagnosticsInputs& in);
// `now`: wall-clock seconds; none reads the system clock.
Json _collect_bridge_internal(const std::shared_ptr<bridge::BridgeService>& service,
                              std::optional<double> now = std::nullopt);
Json _collect_bridge_registry_events(const DiagnosticsInputs& in);
Json _collect_usb_recovery(const DiagnosticsInputs& in);

// Readers, users and settings.
Json _collect_readers(const std::optional<HubView>& hub);
Json _collect_users(const std::optional<HubView>& hub);
Json _collect_settings(const DiagnosticsInputs& in);
// The display name of one logon session record; none when it yields none.
// Throws std::invalid_argument for a chosen field that is not text.
std::optional<std::string> session_display_name(const Json& record);

// Machine authentication.
Json _collect_auth(const DiagnosticsInputs& in);
// PEM "CERTIFICATE" armour: 64-character lines, no final line feed.
std::string _der_to_pem(std::string_view der_bytes);
// The certificate summary, or {"cert_parse_error": text}. Never throws.
Json _parse_cert_info(std::string_view der_bytes);

// Agent update, recent events, sessions and the sign-in monitor.
Json _collect_durer_update(const DiagnosticsInputs& in);
Json _collect_recent_events(const DiagnosticsInputs& in);
Json _collect_lsa_sessions_raw(const DiagnosticsInputs& in);
Json _collect_webauthn(const std::optional<HubView>& hub);
// The section over one reading of the terminal and logon sessions.
Json lsa_sessions_section(const std::vector<logon::monitor_users::WtsSession>& wts,
                          const std::vector<logon::monitor_users::LogonSession>& logons);
// The logon-session entry of one record.
Json _entry(const logon::monitor_users::LogonSession& si);

// Enrollment and logon health.
Json _collect_enrollment(const DiagnosticsInputs& in);
Json _collect_logon_health(const DiagnosticsInputs& in);
// The bearer summary of an ApiAuthToken value; `now`: whole wall seconds.
Json bearer_summary(const std::optional<std::string>& token, std::int64_t now);
// {"returncode", "stdout"} or {"error"}; standard error is discarded.
Json _run_console(const std::vector<std::string>& args, double timeout_s = 15);
Json _parse_dsregcmd(std::string_view text);
Json join_summary(const Json& table);
Json wlan_summary(const std::string& output);

}  // namespace talvenor::diagnostics
