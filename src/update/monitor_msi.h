// Installer version monitor: asks the agent's release channel whether a newer
// agent installer exists, keeps a record of the latest check for the
// diagnostics report, and reaches the update checker's install-attempt
// ledger.
//
// Shared state: the last-check record under its own mutex (created with the
// monitor); the log-once memories under one small monitor mutex that is
// never held across a call out; the attempts table under the checker's own
// mutex. Every operation runs on its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/process.h"
#include "core/wait_event.h"
#include "update/release_catalog.h"
#include "update/update_checker.h"

namespace talvenor::update {

inline constexpr std::string_view MONITOR_MSI_LOGGER = "talvenor_durer.monitor_msi";
inline constexpr std::string_view MSI_INSTALL_ATTEMPTS_FILE_NAME = "msi_install_attempts.json";
inline constexpr double PIN_MISSING_LOG_SEC = 3600;
inline constexpr double DATABASE_FETCH_TIMEOUT_SEC = 30;
// The update command's bound of one load of the installer list: a channel
// that trickles it fails the attempt instead of holding a fleet's job.
inline constexpr double MANUAL_CATALOG_DEADLINE_SEC = 30;
inline constexpr std::string_view CHANNEL_REFUSED_TEXT =
    "update channel is not on an allowed update host (DurerUpdateHosts)";
inline constexpr std::string_view TRANSPORT_HTTP_CLIENT = "http_client";
inline constexpr std::string_view TRANSPORT_URL_OPENER = "url_opener";
inline constexpr double INSTALLER_DOWNLOAD_TIMEOUT_SEC = 300;
inline constexpr std::chrono::seconds INSTALL_TIMEOUT{300};
inline constexpr double ERROR_RETRY_SEC = 60;
inline constexpr std::chrono::seconds WAIT_SLICE{1};
inline constexpr double OPENER_DOWNLOAD_TIMEOUT_SEC = 60;
// The installer download's floor, on either transport: a release server
// that trickles it (a byte a second meets no stall bound) fails the download
// instead of holding the update command, or the next check, for months.
inline constexpr std::size_t INSTALLER_FLOOR_BYTES_PER_SEC = 1024;
inline constexpr double INSTALLER_FLOOR_WINDOW_SEC = 120;
inline constexpr std::size_t HTTP_CLIENT_BLOCK_BYTES = 262144;
inline constexpr std::size_t URL_OPENER_BLOCK_BYTES = 65536;

// The default channel address: the release server's STABLE folder.
std::string UPDATE_URL();
// The last-check record before any check: seven keys, all null.
nlohmann::ordered_json EMPTY_CHECK_STATE();

// "x64" for a processor architecture name ending in "64", else "x86".
std::string arch_from_machine(std::string_view machine);
// The channel's installer database address: the channel address itself when
// its path ends with installer_database.json, else its path with trailing
// "/" removed and "/installer_database.json" appended.
std::string database_address(std::string_view channel_url);
// The name of an error's kind as the details show it ("ConnectionError",
// "Timeout", "HttpError", ...).
std::string error_kind(const std::exception& e);

// The real transports: core's HTTP client session with the process's
// transport guard (its connections kept between checks), and one request on
// a fresh session that fails for an error status as a plain URL opener does
// ("HTTP Error 404: Not Found"). One hop each.
Getter monitor_session_transport();
Getter monitor_opener_transport();

// The console connection update events go through (the hub's MQTT client).
class UpdateEventClient {
 public:
  virtual ~UpdateEventClient() = default;
  virtual bool enabled() = 0;
  // Sends the event on the machine's events topic.
  virtual void publish_event(const nlohmann::ordered_json& event) = 0;
};
// The connection in use now, read afresh at each event; null: none.
using MqttSource = std::function<std::shared_ptr<UpdateEventClient>()>;

// Runs the installer and waits for it (core::run_process by default).
using ProcessRunner =
    std::function<core::ProcessResult(const std::vector<std::string>& argv, const core::ProcessOptions& options)>;

// Where the policy and channel reads look; an empty member takes the
// settings subsystem.
struct MonitorSettingsSources {
  std::function<std::optional<nlohmann::ordered_json>()> effective_policy;
  std::function<nlohmann::ordered_json(std::string_view section)> document_states;
  std::function<std::optional<std::string>(std::string_view section)> damage;
  std::function<std::optional<std::string>(std::string_view section)> strays;
  std::function<std::optional<nlohmann::ordered_json>()> machine_settings;
};

struct MsiVersionMonitorOptions {
  double check_interval = 600;
  int max_install_attempts = 3;
  std::optional<std::string> public_key_path;
  std::optional<std::string> public_key_pem;
  int attempt_expiry_hours = 24;
  const core::Clock* clock = nullptr;  // null: the system clock
  MonitorSettingsSources sources;
  // The two transports, one hop each (redirects are followed and checked
  // by the monitor). Empty: core's HTTP client session with the process's
  // transport guard, and a one-shot request on a fresh session that raises
  // for a status of 400 or more.
  Getter http_client;
  Getter url_opener;
  // The processor architecture name; none: uname's machine.
  std::optional<std::string> machine;
  MqttSource mqtt_source;
  ProcessRunner run_process;
  std::chrono::milliseconds install_timeout = INSTALL_TIMEOUT;
  // Overall bound of one load of the installer list, both transports
  // together; none: only each wait for data is bounded (the service's loop).
  std::optional<double> catalog_deadline_sec;
  // The installer download's floor on its pace.
  core::http::PaceFloor installer_floor{INSTALLER_FLOOR_BYTES_PER_SEC,
                                        core::http::Seconds(INSTALLER_FLOOR_WINDOW_SEC)};
};

// What check_new_version found: (true, local path of the downloaded
// installer) when an update is ready, else (false, none).
using CheckResult = std::pair<bool, std::optional<std::string>>;

// How a check ended, for a caller that must tell a check that could not be
// made (the catalog unavailable, the download failed) from one that found
// nothing to install.
enum class CheckEnd {
  update_ready,
  up_to_date,
  held,                   // the update policy holds updates
  no_installer_for_arch,  // the catalog lists none for this architecture
  pinned_not_in_channel,  // the pinned version is not in the catalog
  attempt_limit,          // each newer installer has used its install attempts
  catalog_unavailable,    // refused, unreachable or unreadable
  download_failed,
};

// Arguments of one _record_check call; a member left none changes nothing.
struct CheckRecord {
  std::optional<std::string> url;
  std::optional<std::string> outcome;
  std::optional<std::string> error;
  std::optional<std::string> available;
  std::optional<std::vector<std::string>> versions;
  std::optional<std::string> transport;
};

class MsiVersionMonitor {
 public:
  explicit MsiVersionMonitor(MsiVersionMonitorOptions options = {});
  MsiVersionMonitor(const MsiVersionMonitor&) = delete;
  MsiVersionMonitor& operator=(const MsiVersionMonitor&) = delete;

  // ---- construction and check state
  std::string _get_current_version() const;
  void _record_check(const CheckRecord& record);
  nlohmann::ordered_json last_check_state() const;
  nlohmann::ordered_json _install_attempt_summary() const;

  // ---- policy, channel, versions
  nlohmann::ordered_json _get_durer_update_policy();
  nlohmann::ordered_json _held(const std::string& reason);
  void _warn_pin_missing(const nlohmann::ordered_json& pinned_version);
  std::string _get_update_url();
  VersionTuple _parse_version(const nlohmann::ordered_json& version_str) const;

  // ---- database and attempts
  std::optional<nlohmann::ordered_json> _load_database_from_url();
  std::optional<std::string> get_installer_hash(const std::string& local_path,
                                                const nlohmann::ordered_json& installer_info = nullptr);
  std::int64_t increment_install_attempt(const std::string& local_path,
                                         const nlohmann::ordered_json& installer_info = nullptr);
  std::int64_t get_install_attempts(const std::string& local_path,
                                    const nlohmann::ordered_json& installer_info = nullptr);
  int clear_old_attempts();

  // ---- download and events
  std::optional<std::string> _download_installer(const nlohmann::ordered_json& installer);
  std::shared_ptr<UpdateEventClient> _mqtt_client() const;
  void _mqtt_publish_update(std::string_view change, const nlohmann::ordered_json& target_version = nullptr,
                            const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());
  void set_mqtt_source(MqttSource source);
  void report_progress(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) const;

  // ---- check and installation
  // `end`, when given, is set to how the check ended.
  CheckResult check_new_version(CheckEnd* end = nullptr);
  bool install_new_version(const std::string& version_path, const nlohmann::ordered_json& installer_info = nullptr,
                           bool debug = true);
  // The database entry the check chose for a path it returned; none for a
  // path no check returned.
  std::optional<nlohmann::ordered_json> chosen_installer(const std::string& version_path) const;

  // ---- loop
  // The thread body: settles a marker left by an unfinished install, then
  // checks every check_interval seconds until stop.
  void run();
  // Sets the stop event and returns; the owner of the thread joins it.
  void stop();
  void wake();
  void _interruptible_wait(double timeout_s);
  void _monitor_loop();

  // ---- data
  const double check_interval;
  std::optional<std::string> persistent_dir;
  std::optional<std::string> install_attempts_file;
  const std::optional<std::string> cache_dir;  // always none
  const int max_install_attempts;
  std::unique_ptr<UpdateChecker> update_checker;
  std::string current_version;
  std::string arch;

 private:
  double mono_now() const;
  nlohmann::ordered_json fetch_with(std::string_view label, const Getter& raw, const std::string& url,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);
  void download_with(std::string_view label, const Getter& raw, const std::string& url,
                     const std::string& local_path);

  MsiVersionMonitorOptions options_;
  const core::Clock* clock_;
  const Getter http_client_;
  const Getter url_opener_;

  std::string local_time(double ahead_s = 0) const;
  void cycle();

  core::WaitEvent stop_event_{core::WaitEvent::Reset::manual};
  mutable std::mutex stop_mu_;     // guards stop_source_
  std::stop_source stop_source_;  // abandons a fetch in flight at stop; renewed by run()
  core::WaitEvent wake_event_{core::WaitEvent::Reset::manual};

  mutable std::mutex last_check_mu_;  // guards last_check_, last_check_mono_
  nlohmann::ordered_json last_check_;
  // When `at` was taken, on the monotonic clock: the age a wall-clock step
  // leaves alone.
  core::Clock::MonoTime last_check_mono_{};

  // The install-attempt summary, made again only when the checker's table
  // has moved on (or the checker was replaced).
  struct AttemptSummary {
    const UpdateChecker* checker = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const nlohmann::ordered_json> summary;
  };
  mutable std::mutex summary_mu_;  // guards summary_
  mutable AttemptSummary summary_;

  mutable std::mutex state_mu_;  // guards the log-once memories below
  std::optional<std::string> held_logged_;
  std::optional<std::pair<std::pair<std::string, std::optional<std::string>>, double>> pin_missing_logged_;
  std::optional<std::string> last_logged_channel_url_;
  std::optional<std::string> refused_channel_logged_;
  std::map<std::string, std::string> own_downloads_;  // local file name -> local path
  MqttSource mqtt_source_;
  std::map<std::string, nlohmann::ordered_json> chosen_;  // returned path -> its entry
};

}  // namespace talvenor::update
