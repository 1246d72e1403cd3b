// Legacy badge tiles: on machines that still run the earlier generation's
// bridge service (TalvenorBridge), the badge's vault users come from that
// service. A poll thread ("BridgePoll") watches the service's badge status
// and, when a badge connects, loads up to five users into `credentialStorage`
// (one tile each); the table is cleared when the badge goes. Whether the
// service is there at all (`LegacyBridge`) is asked of the service manager
// at most every 30 s.
//
// Threads: the poll thread writes the table and the badge-connected flag;
// LogonUI's thread reads them (and loads users inline when the table is
// empty). The table is an immutable snapshot swapped atomically, so a reader
// never pairs one user's name with another's SID; the flag is atomic.
//
// Linux: the service manager is systemd ("TalvenorBridge.service" through
// platform/service_host's unit query): no such unit = absent, a loaded unit =
// installed, no bus or another failure = unreadable (counted as present).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/threads.h"
#include "provider/provider_bridge_client.h"

namespace talvenor::provider {

inline constexpr std::string_view LEGACY_BRIDGE_UNIT = "TalvenorBridge.service";
inline constexpr std::size_t LEGACY_CREDENTIAL_MAX = 5;
inline constexpr std::size_t LEGACY_TEXT_MAX_CHARS = 255;
inline constexpr std::uint64_t LEGACY_SERVICE_CHECK_MS = 30000;
inline constexpr std::uint32_t BRIDGE_POLL_ABSENT_MS = 30000;
inline constexpr std::uint32_t BRIDGE_POLL_CONNECTED_MS = 500;
inline constexpr std::uint32_t BRIDGE_POLL_IDLE_MS = 100;
inline constexpr std::uint32_t BRIDGE_POLL_CONNECT_MS = 200;
inline constexpr std::uint32_t BRIDGE_LOAD_RETRIES = 3;
inline constexpr std::uint32_t BRIDGE_LOAD_RETRY_PAUSE_MS = 250;
inline constexpr std::uint32_t BRIDGE_POLL_STOP_WAIT_MS = 3000;
inline constexpr std::string_view BRIDGE_POLL_THREAD_NAME = "BridgePoll";

// Service check results, as the service manager answers them.
enum class LegacyServiceState { Installed = 0, Absent = 1, Unreadable = 2 };
// The result for a unit query's scm_state (platform/service_host): no such
// unit is absent, a manager or unit that cannot be asked is unreadable.
LegacyServiceState legacy_service_state(int scm_state);
// Asks the service manager about TalvenorBridge.service.
LegacyServiceState query_legacy_bridge_service();

struct LegacyCredentialEntry {
  std::u16string container_or_sid;  // a Windows SID for a vault user
  std::u16string user_name;
  std::u16string display_name;
  std::u16string spare;  // empty for vault users
};

// One `credentialStorage` snapshot; never changed once published.
struct CredentialTable {
  std::array<LegacyCredentialEntry, LEGACY_CREDENTIAL_MAX> entries;
  std::uint32_t count = 0;  // 0..5, the legacy tile count ("bridgeCount")
};

// The table of the first five users (each text cut to 255 characters).
std::shared_ptr<const CredentialTable> MakeCredentialTable(const std::vector<BridgeUser>& users);

// What the provider object lends detection (its process-wide state). An
// absent hook: no provider is active, there is no callback.
struct DetectionHooks {
  std::function<bool()> provider_active;
  std::function<void()> clear_provider_active;
  // A copy of the connect-status callback, taken under the detection lock.
  std::function<std::function<void()>()> connect_status_callback;
  // Drops the callback under the detection lock.
  std::function<void()> drop_connect_status_callback;
};

struct LegacyDiscoveryDeps {
  // The service check; default query_legacy_bridge_service.
  std::function<LegacyServiceState()> query_service;
  // PollBadge and ListUsers; default: g_provider_bridge().
  std::function<BadgePoll(std::uint32_t connect_timeout_ms, BridgeStatus& status)> poll_badge;
  std::function<std::vector<BridgeUser>()> list_users;
  // Millisecond tick; default CpTickMs.
  std::function<std::uint64_t()> tick_ms;
  // How long a stop waits for the poll thread before leaving it to end alone.
  std::chrono::milliseconds stop_wait{BRIDGE_POLL_STOP_WAIT_MS};
  DetectionHooks hooks;
};

class LegacyDiscovery {
 public:
  explicit LegacyDiscovery(LegacyDiscoveryDeps deps = {});
  // Stops the poll thread as CleanupSmartCardDetection does.
  ~LegacyDiscovery();
  LegacyDiscovery(const LegacyDiscovery&) = delete;
  LegacyDiscovery& operator=(const LegacyDiscovery&) = delete;

  // Whether the old service is installed or cannot be told apart from that.
  bool LegacyBridge();
  // Loads the users into the table (false, table kept, when none came).
  bool TryLoadBridgeUsers();
  // Starts the poll thread unless it runs.
  void InitializeSmartCardDetection();
  // Stops it (bounded wait), dropping the callback and provider active.
  void CleanupSmartCardDetection();

  std::shared_ptr<const CredentialTable> credential_storage() const;
  // Publishes the users as TryLoadBridgeUsers does (the enumeration's
  // inline load); returns the count stored.
  std::uint32_t store_bridge_users(const std::vector<BridgeUser>& users);
  void clear_credential_storage();
  bool badge_connected() const;
  bool poll_thread_running() const;

  // Installs the provider object's hooks.
  void set_hooks(DetectionHooks hooks);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex thread_mu_;  // guards thread_ (start and stop)
  std::unique_ptr<core::NamedThread> thread_;
};

// The provider's one detection state, made with the library.
LegacyDiscovery& legacy_discovery();

// The operations the provider object calls, on legacy_discovery().
bool LegacyBridge();
bool TryLoadBridgeUsers();
void InitializeSmartCardDetection();
void CleanupSmartCardDetection();

}  // namespace talvenor::provider
