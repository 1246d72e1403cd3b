// The fleet update library: the firmware catalog of one release channel, the
// update and clock policies, the fleet state of one run, and the shared names
// (bridge failure, found CTAP badge) that the service side uses too.
#pragma once

#include <atomic>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/http_client.h"
#include "devices/protocol/fido_gate.h"
#include "devices/upkeep/fw_push.h"
#include "core/transport_guard.h"
#include "platform/tls_context.h"

namespace talvenor::badge {

// A bridge failure; its message is the reason callers log or report.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open badge device handed to a caller, who closes it.
class BadgeDevice {
 public:
  virtual ~BadgeDevice() = default;
  virtual void close() = 0;
};
using BadgeDevicePtr = std::shared_ptr<BadgeDevice>;

// A found badge: device, serial, hardware version, firmware version. A null
// device means nothing was found (the other fields are then absent too).
struct FoundBadge {
  BadgeDevicePtr device;
  std::optional<std::string> serial;
  std::optional<std::int64_t> hw_version;
  std::optional<std::string> fw_version;
};

// Searches the PC's CTAP devices for a badge whose hardware version is wanted
// (an empty set: any), for up to `timeout` seconds.
using FindConnectedBadge = std::function<FoundBadge(const std::set<std::int64_t>& target_hws, double timeout)>;

// ------------------------------------------------------------------ defaults

inline constexpr std::string_view FLEET_UPDATER_LOGGER = "talvenor_durer.badge_fleet_updater";

inline constexpr int DEFAULT_MIN_RSSI = -74;
inline constexpr double DEFAULT_FAIL_COOLDOWN_SEC = 180.0;
inline constexpr double DEFAULT_SOFT_FAIL_COOLDOWN_SEC = 30.0;
inline constexpr int DEFAULT_MAX_RETRIES = 2;
inline constexpr double DEFAULT_SCAN_SECS = 8.0;
inline constexpr double DEFAULT_CONNECT_TIMEOUT = 40.0;
inline constexpr int DEFAULT_RTC_DRIFT_MIN = 2;
inline constexpr std::string_view DEFAULT_MIN_CURRENT_VERSION = "2.0.206";
inline constexpr double SET_RECHECK_SEC = 120.0;
inline constexpr int MAX_SET_ATTEMPTS = 3;
// An advertisement without a signal strength counts as this.
inline constexpr int NO_RSSI = -127;

// ------------------------------------------------------------------ versions

using VersionKey = std::vector<std::int64_t>;

// Integers of the dot-separated pieces ("+" counts as "."), up to the first
// piece that is not an integer.
VersionKey version_key(std::optional<std::string_view> v);
// A non-empty key whose last element is 0.
bool is_dev_version(std::optional<std::string_view> v);
// Lower-case hex SHA-256 of a file.
std::string _sha256(const std::string& path);

// ------------------------------------------------------------------ catalog

// The firmware root of the release server.
extern const std::string RELEASE_BASE;
inline constexpr double CATALOG_LOAD_TIMEOUT_SEC = 30.0;
inline constexpr double CATALOG_DOWNLOAD_TIMEOUT_SEC = 60.0;
inline constexpr std::size_t CATALOG_BLOCK_BYTES = 65536;

// How the catalog reaches the release server; tests point it at loopback.
struct CatalogTransport {
  std::string base = RELEASE_BASE;
  core::TransportGuardPtr guard;  // null: the process's transport guard
  core::http::SessionOptions session;
  platform::tls::TlsContextPtr tls_context;
};

// The firmware database of one release channel and a cache of its packages.
class FirmwareCatalog {
 public:
  using Row = nlohmann::ordered_json;

  FirmwareCatalog(std::string channel, std::string cache_dir, CatalogTransport transport = {});

  // Fetches the database; on failure the earlier rows stay.
  FirmwareCatalog& load();
  // Takes the rows of a fetched database document (an array, or an object
  // with "firmwares"); on a refused shape the earlier rows stay.
  FirmwareCatalog& load_document(const nlohmann::ordered_json& doc);
  const std::vector<Row>& entries() const { return _entries; }

  std::vector<std::string> app_versions() const;
  std::vector<std::int64_t> hw_for_version(std::string_view version) const;
  // The first application-only row of that version and hardware, else the
  // first full one; nullptr when none. Points into entries().
  const Row* resolve_entry(std::string_view version, std::int64_t hw) const;
  std::optional<std::string> download_url(std::string_view version, std::int64_t hw) const;
  // Local path of the verified package, from the cache when its digest matches.
  std::string download(const std::string& version, std::int64_t hw);

  std::string channel;
  std::string cache_dir;

 private:
  std::string _url_of(const Row& row) const;
  core::http::Session _session() const;

  std::vector<Row> _entries;
  CatalogTransport transport_;
};

// ------------------------------------------------------------------ fleet state

// The latest advertisement of one badge.
struct Obs {
  std::optional<std::int64_t> hw;
  std::optional<std::string> fw;
  std::optional<int> rssi;
  double last_seen = 0.0;
  std::int64_t count = 0;
  std::string name;
  std::optional<int> rtc_min;  // minute of the day, 0..1439

  bool operator==(const Obs&) const = default;
};

struct UpdateRecord {
  std::string serial;
  std::optional<std::int64_t> hw;
  std::optional<std::string> from;
  std::optional<std::string> to;
  double ts = 0.0;
};

struct FailureRecord {
  std::int64_t count = 0;
  std::int64_t soft_count = 0;
  double last_ts = 0.0;
  std::string reason;
  bool soft = false;
};

// A map that iterates in first-insertion order: a vector plus an index.
// Replacing a value keeps its place; an erased key entered again goes last.
template <class V>
class InsertionMap {
 public:
  using Item = std::pair<std::string, V>;

  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(std::string_view key) { return find(std::string(key)); }
  const V* find(std::string_view key) const { return find(std::string(key)); }
  V* find(const char* key) { return find(std::string(key)); }
  const V* find(const char* key) const { return find(std::string(key)); }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool contains(const char* key) const { return find(key) != nullptr; }
  V& operator[](const std::string& key) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  void insert_or_assign(const std::string& key, V value) { (*this)[key] = std::move(value); }
  bool erase(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    const std::size_t at = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < items_.size(); ++i) index_[items_[i].first] = i;
    return true;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) {
    items_.reserve(n);
    index_.reserve(n);
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<Item> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

using DevicesMap = InsertionMap<Obs>;
using FailuresMap = InsertionMap<FailureRecord>;
using TimeSetMap = InsertionMap<double>;
using AttemptsMap = InsertionMap<std::int64_t>;

// Seconds of the monotonic clock, the default clock of a fleet state.
double monotonic_seconds();

// The badges of one run and what the run did to them. The maps are guarded by
// mutex(): observations arrive on the debug channel's exchange worker. The
// operations lock it themselves; readers of the maps hold it (see view()).
class FleetState {
 public:
  using NowFn = std::function<double()>;
  // Time of day for the clock policy (local and UTC forms are taken from it).
  using WallFn = std::function<std::time_t()>;

  explicit FleetState(NowFn now_fn = monotonic_seconds, WallFn wall_fn = nullptr);

  void observe(const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw, int rssi,
               const std::string& name, std::optional<int> rtc_min = std::nullopt);
  std::int64_t seen_within(double secs) const;
  std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> version_distribution() const;
  void mark_updated(const std::string& mac, const std::string& serial, std::optional<std::int64_t> hw,
                    std::optional<std::string> from_fw, std::optional<std::string> to_fw);
  void mark_failed(const std::string& mac, const std::string& reason, bool soft = false);
  void mark_time_set(const std::string& mac);
  std::size_t updated_count() const;
  std::size_t time_set_count() const;

  std::int64_t clocks_wrong(int threshold) const;
  std::int64_t clocks_unset() const;
  std::int64_t clocks_ok(int threshold) const;
  std::int64_t clocks_unconfirmed(int threshold) const;

  // The same reads for a caller already inside view().
  std::int64_t seen_within_nolock(double secs) const;
  std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> version_distribution_nolock() const;
  std::int64_t clocks_ok_nolock(int threshold) const;
  std::int64_t clocks_unconfirmed_nolock(int threshold) const;

  double now() const { return _now(); }
  std::time_t wall() const { return wall_fn_ ? wall_fn_() : std::time(nullptr); }
  std::mutex& mutex() const { return mutex_; }
  // Runs `f(state)` under the lock, for a consistent read of the maps. `f`
  // must not call the locking operations above.
  template <class F>
  decltype(auto) view(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(*this);
  }

  NowFn _now;
  DevicesMap devices;
  InsertionMap<UpdateRecord> updated;
  FailuresMap failures;
  TimeSetMap time_set;
  AttemptsMap set_attempts;

 private:
  WallFn wall_fn_;
  mutable std::mutex mutex_;
};

// ------------------------------------------------------------------ policy

struct TargetVersion {
  std::string version;
  std::string zip_path;
};

struct UpdatePolicy {
  std::map<std::int64_t, TargetVersion> targets;
  int min_rssi = DEFAULT_MIN_RSSI;
  double fail_cooldown_sec = DEFAULT_FAIL_COOLDOWN_SEC;
  double soft_fail_cooldown_sec = DEFAULT_SOFT_FAIL_COOLDOWN_SEC;
  int max_retries = DEFAULT_MAX_RETRIES;
  int rtc_drift_min = DEFAULT_RTC_DRIFT_MIN;
  std::optional<std::string> min_current_version = std::string(DEFAULT_MIN_CURRENT_VERSION);

  std::set<std::int64_t> hw_set() const;
};

using Candidate = std::pair<std::string, const Obs*>;
using SkipFn = std::function<bool(const std::string& mac)>;

bool _fail_blocks(const std::string& mac, const UpdatePolicy& policy, const FailuresMap& failures, double now);
bool _not_in_cooldown(const std::string& mac, const UpdatePolicy& policy, const FailuresMap& failures, double now);
bool _below_min_current(std::optional<std::string_view> fw, std::optional<std::string_view> min_current);
bool is_eligible(const std::string& mac, const Obs& o, const UpdatePolicy& policy, const FailuresMap& failures,
                 double now);
// The strongest eligible badge not skipped; ties keep the map's order.
std::optional<Candidate> select_candidate(const DevicesMap& devices, const UpdatePolicy& policy,
                                          const FailuresMap& failures, double now, const SkipFn& skip = nullptr);

// ------------------------------------------------------------------ clocks

int _drift_to(int rtc_min, int ref_min);
// Distance of the badge's minute to the PC's local or UTC minute, whichever
// is nearer, at `wall` (default: now).
std::optional<int> rtc_drift_minutes(std::optional<int> rtc_min, std::optional<std::time_t> wall = std::nullopt);
bool obs_needs_time(const Obs& o, int threshold, std::optional<std::time_t> wall = std::nullopt);
bool _time_set_ready(const std::string& mac, const TimeSetMap& recently_set, const AttemptsMap& attempts, double now);
bool _time_candidate_pred(const std::string& m, const Obs& o, const UpdatePolicy& policy, const FailuresMap& failures,
                          const TimeSetMap& recently_set, const AttemptsMap& attempts, double now,
                          std::optional<std::time_t> wall = std::nullopt);
std::optional<Candidate> select_time_candidate(const DevicesMap& devices, const UpdatePolicy& policy,
                                               const FailuresMap& failures, double now,
                                               const TimeSetMap* recently_set = nullptr,
                                               const AttemptsMap* attempts = nullptr, const SkipFn& skip = nullptr,
                                               std::optional<std::time_t> wall = std::nullopt);
std::int64_t time_candidates_count(const DevicesMap& devices, const UpdatePolicy& policy, const FailuresMap& failures,
                                   double now, const TimeSetMap* recently_set = nullptr,
                                   const AttemptsMap* attempts = nullptr,
                                   std::optional<std::time_t> wall = std::nullopt);

}  // namespace talvenor::badge

namespace talvenor::devices {
class CtapDevice;
}
namespace talvenor::platform::hid {
class HidBackend;
}
namespace talvenor::devices::fido_hid_diag {
class CtapHidDevice;
}
namespace talvenor::devices {
struct BridgeConnInfo;
}
namespace talvenor::bridge {
class MgmtChannel;
struct RebootOptions;
}
namespace talvenor::core {
class Sleeper;
}

namespace talvenor::badge {

// ------------------------------------------------------------------ badge lookup

inline constexpr double DEFAULT_LOOKUP_TIMEOUT_SEC = 9.0;
inline constexpr double LOOKUP_PASS_PAUSE_SEC = 1.0;

// Where lookups look and how they wait; every member may be left empty.
struct LookupOptions {
  platform::hid::HidBackend* backend = nullptr;  // nullptr: the device modules' backend
  // The bridge key of a HID path; empty: the system device tree.
  std::function<std::optional<std::string>(const std::string& path)> bridge_key;
  const core::Clock* clock = nullptr;  // monotonic deadlines; nullptr: the system clock
  core::Sleeper* sleeper = nullptr;    // pauses; nullptr: the system sleeper
};

// The first badge of a wanted revision among the PC's FIDO devices; the
// device stays open for the caller. Nothing found: four absent values.
FoundBadge find_connected_badge(const std::set<std::int64_t>& target_hws,
                                double timeout = DEFAULT_LOOKUP_TIMEOUT_SEC, const LookupOptions& options = {});
// The same, on the FIDO interface of one bridge only.
FoundBadge find_connected_badge_on_key(const std::string& bridge_key, const std::set<std::int64_t>& target_hws,
                                       double timeout = DEFAULT_LOOKUP_TIMEOUT_SEC,
                                       const LookupOptions& options = {});
FoundBadge find_connected_badge_on_path(const std::string& ctap_path, const std::set<std::int64_t>& target_hws,
                                        double timeout = DEFAULT_LOOKUP_TIMEOUT_SEC,
                                        const LookupOptions& options = {});
// The HID path of that bridge's FIDO interface, or none.
std::optional<std::string> _ctap_path_for_key(const std::string& bridge_key, const LookupOptions& options = {});
// Closes a device, swallowing any error.
void _close_quiet(BadgeDevice* dev) noexcept;
// One entry per bridge debug interface present, in listing order; none where
// the key cannot be derived.
std::vector<std::optional<std::string>> enumerate_bridge_keys(const LookupOptions& options = {});

// The CTAP device of a found badge (the lookups' device type); nullptr for another kind.
std::shared_ptr<devices::CtapDevice> ctap_of(const BadgeDevicePtr& device);

// Pushes a DFU package with 512-byte chunks and applies it at once; the
// package's version text, or none. Errors pass unchanged; the device stays open.
std::optional<std::string> push_and_apply(const std::shared_ptr<devices::CtapDevice>& device,
                                          const std::string& zip_path, devices::FidoInProgressFn fido_gate = nullptr,
                                          devices::ProgressCallback on_progress = nullptr,
                                          const LookupOptions& options = {});

// ------------------------------------------------------------------ bridges

inline constexpr int _ADV_STREAM_ENABLE = 115;
inline constexpr int _ADV_STREAM_DISABLE = 116;
inline constexpr int _ADV_STREAM_DATA = 117;
inline constexpr double SCAN_POLL_SEC = 0.12;
inline constexpr double SETTLE_POLL_SEC = 1.0;
inline constexpr double VERIFY_POLL_SEC = 2.0;
inline constexpr double SLOT_DISCONNECT_TIMEOUT_SEC = 5.0;
inline constexpr int FORCE_CONNECT_ADDR_TYPE = 1;
inline constexpr int FORCE_CONNECT_TIMEOUT_MS = 60000;

// One badge advertisement: address, hardware and firmware version, signal,
// display name and clock minute of the day.
using AdvCallback = std::function<void(const std::string& mac, std::optional<std::int64_t> hw,
                                       std::optional<std::string> fw, int rssi, const std::string& name,
                                       std::optional<int> rtc_min)>;
using LogFn = std::function<void(const std::string& line)>;

// The stream packet handler of a scan: one on_adv call for a badge
// advertisement, nothing for any other packet. Errors of on_adv pass.
void handle_adv_packet(std::string_view pkt, const AdvCallback& on_adv);
// "06:05:04:03:02:01" for wire bytes 01..06.
std::string mac_text(std::string_view addr_le);

// What the sweep needs of a bridge; tests give scripted ones.
class FleetBridge {
 public:
  virtual ~FleetBridge() = default;
  virtual void scan(double duration, const AdvCallback& on_adv) = 0;
  virtual void disconnect_all(double settle_sec = 12.0) = 0;
  virtual void connect_exclusive(const std::string& mac, double timeout = 20.0) = 0;
  virtual FoundBadge find_target_badge(const std::set<std::int64_t>& target_hws,
                                       double timeout = DEFAULT_LOOKUP_TIMEOUT_SEC) = 0;
  virtual bool has_crash_reboot() const { return false; }
  virtual bool crash_reboot(const LogFn& log = nullptr) { return false; }
};

// How a stand-alone bridge reaches its devices; every member may be left empty.
struct StandaloneBridgeDeps {
  platform::hid::HidBackend* backend = nullptr;  // nullptr: the machine's hidraw nodes
  // The bridge key of a HID path; empty: the system device tree.
  std::function<std::optional<std::string>(const std::string& path)> bridge_key;
  bridge::MgmtChannel* mgmt = nullptr;  // nullptr: the process's management channel
  const core::Clock* clock = nullptr;   // monotonic deadlines; nullptr: the system clock
  core::Sleeper* sleeper = nullptr;     // pauses; nullptr: the system sleeper
  // The software reboot; empty: the bridge registry's.
  std::function<bool(const bridge::RebootOptions&)> crash_reboot_bridge;
};

// One bridge driven over its debug channel; nothing stays open between operations.
class StandaloneBridge : public FleetBridge {
 public:
  explicit StandaloneBridge(std::optional<std::string> bridge_key = std::nullopt, StandaloneBridgeDeps deps = {});

  std::vector<std::shared_ptr<devices::fido_hid_diag::CtapHidDevice>> _list() const;
  std::shared_ptr<devices::fido_hid_diag::CtapHidDevice> _hid() const;
  std::optional<devices::BridgeConnInfo> conn_info() const;

  void scan(double duration, const AdvCallback& on_adv) override;
  void disconnect_all(double settle_sec = 12.0) override;
  void connect_exclusive(const std::string& mac, double timeout = 20.0) override;
  void force_connect(const std::string& mac);
  FoundBadge find_target_badge(const std::set<std::int64_t>& target_hws,
                               double timeout = DEFAULT_LOOKUP_TIMEOUT_SEC) override;
  bool has_crash_reboot() const override { return true; }
  bool crash_reboot(const LogFn& log = nullptr) override;

  const std::optional<std::string> bridge_key;

 private:
  LookupOptions lookup_options() const;
  const core::Clock& clock() const;
  void pause(double seconds) const;

  StandaloneBridgeDeps deps_;
};

// ------------------------------------------------------------------ updater

// Clears the console and shows `panel`, in one write.
void _console_repaint(const std::string& panel);

// Pieces of the panel lines.
using DistributionPair = std::pair<std::string, std::int64_t>;
// "hw403→2.0.206".
std::string target_label(std::int64_t hw, const TargetVersion& tv);
// How many clock-wrong badges show 00:00.
std::int64_t midnight_clock_count(const std::vector<const Obs*>& wrong);
VersionKey distribution_order_key(const DistributionPair& pair);
// " ✓" for the target's exact version text, else "".
std::function<std::string(const std::string& v)> target_mark(const TargetVersion* tv);
// "2.0.206×14 ✓".
std::string version_cell(const DistributionPair& pair, const std::function<std::string(const std::string&)>& mark);

// Shares a fleet between updaters so two never work on one badge at once.
class Coordinator {
 public:
  virtual ~Coordinator() = default;
  virtual bool skip(const std::string& mac) = 0;
  virtual bool try_claim(const std::string& mac) = 0;
  virtual void mark_done(const std::string& mac) = 0;
  virtual void release(const std::string& mac) = 0;
};

// A badge to work on: its address and a copy of its observation.
using Pick = std::pair<std::string, Obs>;

struct FleetUpdaterOptions {
  std::string mode = "update-service";
  std::optional<std::int64_t> stop_after;
  std::optional<std::int64_t> stop_after_set;
  double scan_secs = DEFAULT_SCAN_SECS;
  double connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  devices::FidoInProgressFn fido_gate;
  std::function<void(const std::string& panel)> on_render;  // empty: _console_repaint
  bool set_time = true;
  std::shared_ptr<Coordinator> coordinator;
  LogFn log;  // empty: a line on standard output
  // Durations and pauses; nullptr: the system clock, pauses that interrupt() cuts short.
  const core::Clock* clock = nullptr;
  core::Sleeper* sleeper = nullptr;
  // The PC's time of day for the clock policy; empty: now.
  std::function<std::time_t()> wall;
  // The device steps; empty: set_badge_time and push_and_apply.
  std::function<bool(devices::CtapDevice&)> set_badge_time;
  std::function<std::optional<std::string>(const std::shared_ptr<devices::CtapDevice>&, const std::string& zip_path,
                                           devices::FidoInProgressFn, devices::ProgressCallback)>
      push_and_apply;
};

// The single-bridge fleet updater: scan, record, then update or set the
// clock of one badge per pass, with a live console panel. It starts no
// thread: _on_adv runs on the bridge channel's worker during a scan.
class FleetUpdater {
 public:
  static constexpr double REBOOT_MIN_INTERVAL_SEC = 25.0;
  static constexpr int MAX_CONSEC_REBOOTS = 5;
  static constexpr int CONNECT_VERIFY_ATTEMPTS = 3;
  static constexpr double RETRY_CONNECT_TIMEOUT = 12.0;
  static constexpr double RENDER_INTERVAL_SEC = 1.0;

  FleetUpdater(std::shared_ptr<FleetBridge> bridge, UpdatePolicy policy, FleetUpdaterOptions options = {});
  FleetUpdater(const FleetUpdater&) = delete;
  FleetUpdater& operator=(const FleetUpdater&) = delete;

  void run();
  bool _try_bridge_reboot();
  // Ends the sweep at the start of its next pass.
  void stop();
  // The console's Ctrl+C: cuts the current pause short; the sweep logs it,
  // cleans up and returns.
  void interrupt();

  bool _eligible(const std::string& mac, const Obs& o) const;
  std::optional<Pick> _pick() const;
  SkipFn _skip() const;
  std::optional<Pick> _pick_and_claim();
  std::optional<Pick> _pick_time_and_claim();
  void _finish_claim(const std::string& mac, bool ok);

  void _on_adv(const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw, int rssi,
               const std::string& name, std::optional<int> rtc_min = std::nullopt);
  FoundBadge _connect_and_reach(const std::string& mac, const std::set<std::int64_t>& target_hws);
  bool _set_time_one(const std::string& mac, const Obs& o);
  bool _update_one(const std::string& mac, const Obs& o);
  void _on_progress(const devices::PushProgress& p);
  static void _safe_close(const BadgeDevicePtr& device) noexcept;

  std::string render_panel() const;
  void _render(bool force = false);

  std::string status() const;
  void set_status(std::string text);
  std::int64_t scan_hits() const;
  const std::string& last_connect_reason() const { return _last_connect_reason; }
  int reboot_attempts() const { return _reboot_attempts; }

  const std::shared_ptr<FleetBridge> bridge;
  const UpdatePolicy policy;
  const std::string mode;
  const std::optional<std::int64_t> stop_after;
  const std::optional<std::int64_t> stop_after_set;
  const double scan_secs;
  const double connect_timeout;
  const devices::FidoInProgressFn fido_gate;
  const std::function<void(const std::string&)> on_render;
  const bool set_time;
  const LogFn log;
  FleetState state;

 private:
  double mono() const;
  // A pause of the sweep; true when interrupt() cut it short.
  bool pause(double seconds);
  bool interrupted() const { return interrupted_.load(); }
  std::time_t wall() const;

  const core::Clock& clock_;
  core::Sleeper* sleeper_;
  std::shared_ptr<Coordinator> _coord;
  std::atomic<bool> _stop_evt{false};
  std::atomic<bool> interrupted_{false};
  core::StopSignal interrupt_signal_;
  FleetUpdaterOptions options_;

  mutable std::mutex mu_;  // guards status_, _scan_hits and _last_render
  std::string status_ = "starting";
  std::int64_t _scan_hits = 0;
  double _last_render = 0.0;
  bool has_rendered_ = false;

  std::string _last_connect_reason;
  double _last_reboot_ts = 0.0;
  bool has_rebooted_ = false;
  int _reboot_attempts = 0;
};

// Sends the badge the current UTC time with a time-zone hint, then without
// the hint when that fails. False (logged at debug) when neither went through.
bool set_badge_time(devices::CtapDevice& device);

}  // namespace talvenor::badge
