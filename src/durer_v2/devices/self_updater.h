// The second host's self-updater ("self_updater"): with an update URL
// configured, one worker thread asks the update checker, a minute after start
// and then every ten minutes, for an agent installer newer than the running
// version, downloads and hashes it, consults the install-attempt ledger
// ("msi_install_attempts.json": at most 3 launches per installer file, again
// after more than 24 h), verifies its signature, records the attempt and
// launches a quiet detached installer run. A downloaded installer that is not
// launched is deleted with its folder.
//
// Threads: the host's thread calls start/stop/is_healthy; "self_updater" runs
// the checks and alone touches the ledger, the cache folder and the launch.
// Each start makes a fresh stop event shared with its thread; stop joins for
// 5 s, a thread still running then is joined before the next start and by
// the destructor. Logger "durer_v2.services.self_updater", service="self_updater".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/structlog.h"
#include "durer_v2/orchestrator.h"
#include "update/update_checker.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view SELF_UPDATER_LOGGER = "durer_v2.services.self_updater";
inline constexpr int _CHECK_INTERVAL = 600;     // seconds
inline constexpr int _FIRST_CHECK_DELAY = 60;   // seconds
inline constexpr int _RETRY_INTERVAL = 300;     // seconds; no path waits it
inline constexpr int _SELF_UPDATER_STOP_JOIN_TIMEOUT_S = 5;
inline constexpr int _MAX_INSTALL_ATTEMPTS = 3;
inline constexpr int _ATTEMPT_EXPIRY_HOURS = 24;
inline constexpr std::string_view ATTEMPTS_FILE_NAME = "msi_install_attempts.json";
inline constexpr std::size_t FILE_HASH_BLOCK_BYTES = 65536;

// This module's logger (self_updater_log.cpp; fuzz targets stub it).
const core::structlog::Logger& self_updater_log();

// The agent's program-data folder, the ledger in it and the download folder.
std::filesystem::path _PERSISTENT_DIR();
std::filesystem::path _ATTEMPTS_FILE();
std::filesystem::path _CACHE_DIR();

// A zone-less ISO 8601 date or date-time as Python's datetime.fromisoformat
// reads it, as seconds of its own (naive) time line; nullopt for anything
// else, a zone or an offset included.
std::optional<double> parse_naive_iso(std::string_view text);
// The naive local time `wall` (seconds since the epoch) as that time line.
double naive_local_seconds(double wall);
// `wall` as local "YYYY-MM-DDTHH:MM:SS[.ffffff]" (no fraction at zero microseconds).
std::string local_isoformat(double wall);

// The update checker in the forms the service calls.
class SelfUpdateChecker {
 public:
  virtual ~SelfUpdateChecker() = default;
  virtual bool load_database_from_url(const std::string& url) = 0;
  virtual std::optional<update::UpdateCheckResult> check_for_update(std::string_view current_version,
                                                                    std::string_view arch) = 0;
  virtual std::optional<std::filesystem::path> download_installer(const nlohmann::ordered_json& installer) = 0;
  virtual bool verify_signature(const nlohmann::ordered_json& installer, const std::string& local_path) = 0;
};

class SelfUpdaterService final : public Service {
 public:
  using MakeChecker = std::function<std::unique_ptr<SelfUpdateChecker>(const std::string& cache_dir,
                                                                       const std::string& public_key_pem)>;
  struct Options {
    const core::Clock* clock = nullptr;  // waits and ledger times; null: system
    // The installer-signing key; none: the built-in MSI_UPDATE_PUBLIC_KEY_PEM.
    std::optional<std::string> public_key_pem;
    // Builds the checker of one check; empty: subsystem's own UpdateChecker
    // while the device-protocol facade offers one, else none.
    MakeChecker make_checker;
    // Starts the installer (absolute program first); empty: the detached launch.
    std::function<void(const std::vector<std::string>& argv)> launch;
    // The running version; empty: APP_VERSION.
    std::function<std::string()> current_version;
    // The machine name of uname; empty: uname's.
    std::function<std::string()> machine;
  };

  SelfUpdaterService();
  explicit SelfUpdaterService(Options options);
  ~SelfUpdaterService() override;
  SelfUpdaterService(const SelfUpdaterService&) = delete;
  SelfUpdaterService& operator=(const SelfUpdaterService&) = delete;

  void start(const ServiceContext& ctx) override;
  void stop() override;
  std::optional<bool> is_healthy() override;

  // ---- the steps, public for tests
  void _check_for_update();
  static std::string _file_hash(const std::filesystem::path& path);
  static nlohmann::ordered_json _load_attempts();
  static void _save_attempts(const nlohmann::ordered_json& attempts);
  bool _should_attempt_install(const std::string& msi_hash);
  void _record_attempt(const std::string& msi_hash, const std::string& version);
  void _schedule_install(const std::string& msi_path, const std::string& version);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace talvenor::durer_v2
