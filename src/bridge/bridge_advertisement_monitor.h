// The per-bridge advertisement monitor: reads the summaries of the BLE
// advertisements a bridge hears (v1 ring reads, v1 stream packets, or the v2
// subscription on the management client's cache), drops implausible and weak
// ones, fetches payloads sparingly, recognises badges by their advertised
// names and keeps a per-badge cache. About once a second it hands the
// "ble_advertisement_summary" event (with the bridge's connection slots and
// the tunnel information of connected badges) to its event handler; other
// devices go to the other-devices collector.
//
// This file holds the monitor's state and its intake, output and connection
// information operations; the threads and the link-health logic build on them.
//
// Threads: the monitor thread owns nearly everything; the stream handler runs
// on whatever thread waits on the debug connection; the maintenance thread
// refreshes the connection information and starts tunnel probes.
// Locking: `mu_` guards the per-device maps (counters, rssi_map,
// mac_to_latest_info, mac_to_identifier, adv_cache and its entries,
// _sample_watermark, _mac_last_fetch, _mac_identity_probe). It is held for one
// map operation, or for one walk of the cache, never across bridge I/O, the
// event handler, the collector or the settings callback. `connection`,
// `_v2_hid_device`, `_v2_subscription` and `_last_conn_info` are shared
// pointers swapped atomically and copied once per use; scalars are atomics.
//
//   BridgeAdvertisementMonitor mon(conn, "B1", handler);
//   mon._read_advertisements();      // one v1 ring read cycle
//   mon._show_cache_statistics();    // publishes when due
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/adv_other.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_slots.h"
#include "core/cbor.h"
#include "core/clock.h"
#include "core/threads.h"
#include "devices/protocol/device_info.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/read_ble_adv.h"

namespace talvenor::bridge::adv_monitor_log {
class Log;
}

namespace talvenor::bridge {

using AdvJson = nlohmann::ordered_json;

inline constexpr std::string_view ADV_MONITOR_LOGGER = "talvenor_durer.bridge_service";

// "C1:22:33:44:55:66"
inline constexpr std::size_t MAC_TEXT_LEN = 17;
// Bounds of the per-address maps that only the publish pass trims.
inline constexpr std::size_t MAC_MAP_MAX_ENTRIES = 8192;
// Record counts of the stream packet layout.
inline constexpr std::size_t STREAM_PACKET_MIN_LEN = 16;
inline constexpr std::size_t STREAM_PAYLOAD_OFFSET = 16;
// The connection information counts as current this long (monotonic).
inline constexpr double CONN_INFO_FRESH_SEC = 5.0;
inline constexpr double CONN_INFO_V2_TIMEOUT_SEC = 2.0;
inline constexpr double LIST_ROUTES_TIMEOUT_SEC = 2.0;
inline constexpr double TUNNEL_PROBE_TIMEOUT_SEC = 5.0;
inline constexpr double SUPPRESSED_RELOG_SEC = 60.0;

// ---------------------------------------------------------------- link errors

// How a failure of the bridge link reads, from the HID layer's errno carried
// through the debug and management channels (never from the text).
enum class LinkErrorKind {
  none,                // anything else: transient
  path_rotation,       // ENOENT: the HID node is gone
  usb_reenumeration,   // EBADF: the handle is invalid
  disconnect,          // device gone, cancelled I/O, or a time-out
};
LinkErrorKind classify_link_error(const std::exception& e) noexcept;
bool is_path_rotation_error(const std::exception& e) noexcept;
// "path-rotation", "USB re-enumeration", "disconnect-class"; "" for none.
std::string_view link_error_reason(LinkErrorKind kind) noexcept;
// The error's class name without its namespaces ("OsError", "TimeoutError").
std::string error_class_name(const std::exception& e);

// ---------------------------------------------------------------- bridge access

// What the monitor asks of a bridge: the v1 debug connection and the v2
// management channel. The default reaches the real modules; tests give fakes.
class AdvMonitorIo {
 public:
  using StreamHandler = devices::DebugConnection::StreamHandler;
  virtual ~AdvMonitorIo() = default;

  // ---- v1 debug connection
  virtual std::optional<std::string> safe_call(devices::DebugConnection& conn, int ins,
                                               std::optional<std::string_view> data) = 0;
  virtual void set_stream_handler(devices::DebugConnection& conn, StreamHandler handler) = 0;

  // ---- v2 management channel
  virtual devices::AdvPayload adv_payload(const MgmtHidDevice& dev, std::int64_t seq, double timeout) = 0;
  virtual AdvJson read_conn_info_v1_shape(const MgmtHidDevice& dev, double timeout) = 0;
  virtual devices::RouteList list_routes(const MgmtHidDevice& dev, double timeout) = 0;
  virtual std::optional<devices::DeviceInfo> get_badge_tunnel_info(const MgmtHidDevice& dev,
                                                                   std::string_view mac, double timeout) = 0;
  virtual void close_client_for(const MgmtHidDevice& dev) = 0;
  virtual void adv_reset(const MgmtHidDevice& dev) = 0;
  virtual std::unique_ptr<devices::AdvSubscription> subscribe_adv(const MgmtHidDevice& dev) = 0;

  // ---- what the threads and the recovery add. The defaults refuse (the v2
  // calls with MgmtHidUnavailable), so an access that offers nothing more
  // leaves a monitor in v1 without a bridge to recover to.
  using DeviceList = std::vector<std::shared_ptr<devices::DebugHidDevice>>;
  virtual std::string get_ctap_info(devices::DebugConnection& conn);
  virtual std::string echo(devices::DebugConnection& conn);
  virtual bool supports_v2(std::int64_t api_features);
  virtual std::int64_t adv_ring_head(const MgmtHidDevice& dev, double timeout);
  virtual std::optional<double> adv_puller_stalled_for(const MgmtHidDevice& dev);
  virtual std::string get_info_cbor(const MgmtHidDevice& dev, double timeout);
  virtual KeepaliveStatus keepalive_arm(const MgmtHidDevice& dev, const KeepaliveArm& arm);
  virtual KeepaliveStatus keepalive_disarm(const MgmtHidDevice& dev, double timeout);
  virtual std::vector<devices::SlotInfo> list_slots(const MgmtHidDevice& dev, double timeout);
  virtual void close_client_for_path(const std::string& path);
  // The slot publisher.
  virtual void slots_update(const std::string& bridge_id, const bridge_slots::SlotEntries& slots);
  virtual void slots_forget(const std::string& bridge_id);
  // The registry.
  virtual void invalidate_path(const std::string& path);
  // The paths of the registry's present bridges (its devices stay its own).
  virtual std::vector<std::string> registry_paths();
  // A fresh enumeration of the bridges' debug interfaces, each newly opened.
  virtual DeviceList list_debug_devices();
  // A newly opened debug interface on `path`.
  virtual std::shared_ptr<devices::DebugHidDevice> open_debug_device(const std::string& path);
  virtual std::shared_ptr<devices::DebugConnection> make_connection(std::shared_ptr<devices::DebugHidDevice> dev);
};

// The real modules: DebugConnection, the given channel (null: mgmt_channel())
// and the given HID backend for fresh enumerations (null: hidraw).
std::shared_ptr<AdvMonitorIo> make_default_adv_monitor_io(MgmtChannel* channel = nullptr,
                                                          platform::hid::HidBackend* backend = nullptr);

// ---------------------------------------------------------------- state types

// A string-keyed map that keeps insertion order (cache order, stable sorts).
template <class V>
class OrderedMap {
 public:
  using Item = std::pair<std::string, V>;
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // The value under `key`, inserted default-made at the end when absent.
  V& operator[](const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    items_.emplace_back(key, V{});
    index_.emplace(key, std::prev(items_.end()));
    return items_.back().second;
  }
  bool erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::list<Item> items_;
  std::unordered_map<std::string, typename std::list<Item>::iterator> index_;
};

struct AdvCounters {
  std::int64_t total = 0;     // advertisements processed since construction
  std::int64_t unparsed = 0;  // v1 ring replies that did not decode
  std::int64_t invalid_pages = 0;  // v1 ring pages passed over: every entry invalid
  OrderedMap<std::int64_t> per_mac;  // address -> count in the current summary window
};

struct RssiAccumulator {
  std::int64_t sum = 0;
  std::int64_t cnt = 0;
};

// One advertisement of a badge in the cache.
struct AdvSample {
  int rssi = 0;
  std::optional<double> timestamp;  // wall-clock seconds, as published
  std::string mac;
  // Monotonic seconds at filing: what the cache ages by, so a wall clock
  // set back does not keep old samples.
  double received = 0.0;
};

// One badge (or key-storage device) in the advertisement cache.
struct BadgeCacheEntry {
  std::string name;
  std::set<std::string> mac_addresses;
  std::vector<AdvSample> advertisements;  // oldest first
  std::optional<devices::XqPayload> xq_payload;
};

using ParsedAdPtr = std::shared_ptr<const devices::ParsedAdvertisement>;

// A tunnel-information record as the summary event carries it.
using TunnelInfoRecord = std::shared_ptr<const AdvJson>;

// The tunnel-information cache: shared with the probe threads, which may end
// after the monitor's other state.
struct TunnelInfoState {
  std::mutex lock;  // _tunnel_info_lock: guards cache and probed
  OrderedMap<TunnelInfoRecord> cache;
  std::unordered_set<std::string> probed;
};

// ---------------------------------------------------------------- the monitor

// What a monitor reaches besides its bridge.
struct AdvMonitorDeps {
  std::shared_ptr<AdvMonitorIo> io;    // null: the real modules
  const core::Clock* clock = nullptr;  // null: the system clock
  // Standard-output lines (statistics table, "Published" lines); empty: none.
  // Only the console run sets it.
  std::function<void(const std::string& line)> console;
  // The other-devices policy of the collector; null: the process-wide one.
  adv_other::OtherDevicesPolicy* other_policy = nullptr;
  // The threads' pauses; null: waits on the monitor's stop signal (cut short
  // by stop). A given sleeper is asked once per pause; stop is checked after.
  core::Sleeper* sleeper = nullptr;
  // Harvests a crash record the bridge reports (the service's crash
  // schedule); empty: nothing is harvested.
  std::function<void(const std::shared_ptr<devices::DebugConnection>&, const std::string& serial,
                     std::string_view label)>
      harvest_crash;
};


class BridgeAdvertisementMonitor {
 public:
  using ConnectionPtr = std::shared_ptr<devices::DebugConnection>;
  using EventHandler = std::function<void(const AdvJson& event)>;
  // Called with none; the effective bridge settings map, or none.
  using SettingsCallback = std::function<std::optional<AdvJson>(const std::optional<std::string>&)>;
  using RebootCallback = std::function<bool(const ConnectionPtr&)>;

  using Deps = AdvMonitorDeps;


  BridgeAdvertisementMonitor(ConnectionPtr connection, std::string device_id, EventHandler event_handler = {},
                             SettingsCallback settings_callback = {}, RebootCallback recovery_reboot_cb = {},
                             bool keepalive_enabled = true, AdvMonitorDeps deps = {});
  // Joins the tunnel probes still running (each ends within its time-out).
  ~BridgeAdvertisementMonitor();
  BridgeAdvertisementMonitor(const BridgeAdvertisementMonitor&) = delete;
  BridgeAdvertisementMonitor& operator=(const BridgeAdvertisementMonitor&) = delete;

  // ---- lifecycle and status (caller's thread, never the monitor's own)
  void start();
  // Bounded: each thread is waited for at most 4.0 s; a late one stays owned
  // and is joined by the destructor.
  void stop();
  void pause() { _paused.store(true); }
  void resume() { _paused.store(false); }
  bool is_paused() const { return _paused.load(); }
  bool is_healthy() const;
  AdvJson get_status() const;
  bool has_thread() const;
  bool thread_alive() const;
  bool maintenance_alive() const;
  bool recovery_in_progress() const { return recovery_count_.load() > 0; }
  // Since the last successful read, on the monotonic clock.
  double seconds_since_successful_read() const { return mono() - last_successful_read_mono_.load(); }

  // ---- the monitor thread: start-up, cycle, no-data step
  void _monitor_loop();
  void _no_data_step(bool got_entries);
  // The error ladder of one failed cycle; returns the back-off to sleep.
  double error_ladder(const std::exception_ptr& error);
  std::optional<std::int64_t> _read_ring_head();
  std::optional<std::string> _no_data_ring_verdict();
  void _note_quiet_air();

  // ---- maintenance thread
  void _ensure_maintenance_thread();
  void _maintenance_loop();
  void _maybe_report_slots();
  void _maybe_send_keepalive();
  void _check_puller_health();

  // ---- connection recovery
  bool _attempt_connection_recovery(bool force_reconnect = false);
  bool _attempt_connection_recovery_inner(bool force_reconnect = false);
  void _reprobe_v2();

  // ---- v1 ring read and v2 subscription read
  bool _read_advertisements();
  bool _read_advertisements_v2();
  // The payload bytes of one advertisement, or none.
  std::optional<std::string> _fetch_payload_bytes(std::int64_t seq);

  // ---- plausibility
  static std::optional<std::string> _implausible_adv(const std::optional<std::string>& mac,
                                                     std::optional<std::int64_t> addr_type,
                                                     std::optional<std::int64_t> rssi);
  // The same on an address text that is there (copies nothing).
  static std::optional<std::string> implausible_adv_text(std::string_view mac, std::optional<std::int64_t> addr_type,
                                                         std::optional<std::int64_t> rssi);
  static bool _ad_info_has_identity(const devices::ParsedAdvertisement* info) noexcept;
  static bool _payload_looks_fido(const devices::ParsedAdvertisement* info) noexcept;
  static bool _is_talvenor_name(std::string_view n) noexcept;

  // ---- harvest floor and forced v2 rebuild
  std::optional<std::int64_t> _harvest_rssi_floor();
  void _force_v2_resubscribe(const std::string& reason);

  // ---- summary processing and stream packets
  void _process_advertisement_summaries(const devices::AdvRingBatch& decoded);
  void _on_stream_packet(std::string_view pkt);

  // ---- connection information and tunnel probes
  std::shared_ptr<const AdvJson> _read_bridge_conn_info();
  bool _both_conn_slots_filled() const;
  void _maybe_probe_tunnel_info(const AdvJson* conn_info = nullptr);
  void _probe_tunnel_info_worker(const std::string& mac_str);
  AdvJson _tunnel_info_snapshot() const;
  AdvJson _annotate_conn_info_with_tunnel(const AdvJson* conn_info) const;
  // Joins the probe threads that have ended; the maintenance pass calls it.
  std::size_t _reap_probe_threads();
  std::size_t probe_threads() const;

  // ---- output
  void _show_cache_statistics();
  void _show_periodic_summary();
  void _observe_other(const std::string& mac, std::optional<std::int64_t> rssi,
                      std::optional<std::int64_t> addr_type, const std::string& name,
                      const std::string& short_name, const std::optional<std::string>& data);
  void _publish_other_devices();

  // ---- views (each a copy taken under the lock)
  std::vector<std::pair<std::string, BadgeCacheEntry>> adv_cache_snapshot() const;
  std::int64_t total_advertisements() const;
  std::size_t unique_devices() const;

  // ---- state. Maps: hold mu_ for each access.
  mutable std::mutex mu_;  // guards the per-device maps below

  std::atomic<std::shared_ptr<devices::DebugConnection>> connection;
  std::atomic<std::shared_ptr<const std::string>> device_id_;  // read through device_id()
  EventHandler event_handler;
  RebootCallback recovery_reboot_cb;
  adv_other::OtherDevicesCollector other_collector;
  SettingsCallback settings_callback;
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> _paused{false};

  // v1 ring reading
  std::atomic<std::int64_t> next_seq{0};
  AdvCounters counters;
  std::unordered_map<std::string, RssiAccumulator> rssi_map;
  std::unordered_map<std::string, ParsedAdPtr> mac_to_latest_info;
  int info_ins = devices::INS::ADV_RING_INFO;
  int read_ins = devices::INS::ADV_RING_READ;
  int reset_ins = devices::INS::ADV_RING_RESET;
  int stream_enable_ins = 115;
  int stream_disable_ins = 116;
  int stream_data_ins = devices::ADV_STREAM_DATA_INS;
  std::atomic<int> max_entries{17};
  double polling_interval = 0.1;
  int max_reads_per_cycle = 10;
  std::atomic<bool> stream_supported{false};

  // v2 management channel
  std::atomic<bool> use_v2{false};
  std::atomic<std::shared_ptr<devices::AdvSubscription>> _v2_subscription;
  std::atomic<std::shared_ptr<MgmtHidDevice>> _v2_hid_device;
  std::atomic<std::int64_t> _consecutive_payload_misses{0};
  std::int64_t _payload_miss_threshold = 50;
  std::atomic<std::int64_t> _payload_miss_resubscribes{0};

  // periodic summary and payload fetching
  std::atomic<double> last_summary_time;  // wall
  double summary_interval = 10.0;
  std::atomic<std::int64_t> last_total_count{0};
  // Monotonic seconds of an address's last payload fetch and identity probe.
  std::unordered_map<std::string, double> _mac_last_fetch;
  std::unordered_map<std::string, double> _mac_identity_probe;
  double _payload_refetch_interval = 30.0;
  std::atomic<std::int64_t> _payload_fetch_count{0};
  std::atomic<std::int64_t> _payload_skip_cached{0};
  std::atomic<std::int64_t> _payload_skip_rssi{0};
  std::atomic<std::int64_t> _payload_skip_scanrsp{0};
  std::atomic<std::int64_t> _last_fetch_count_mark{0};

  // harvest floor (monitor thread only)
  std::optional<std::int64_t> _harvest_rssi_floor_default;
  std::optional<std::int64_t> _harvest_rssi_floor_cached;
  double _harvest_rssi_floor_cached_at = 0.0;  // monotonic seconds, 0.0 never
  double _harvest_rssi_floor_ttl = 2.0;

  // summary cache and publishing
  OrderedMap<BadgeCacheEntry> adv_cache;
  std::unordered_map<std::string, std::string> mac_to_identifier;
  std::unordered_map<std::string, double> _sample_watermark;  // newest published sample's `received`
  std::size_t _max_samples_per_publish = 64;
  double publish_interval = 1.0;
  double cache_interval = 30.0;
  std::atomic<double> last_publish_time;  // wall
  std::atomic<double> last_cache_time;    // wall

  // health (read here; kept by the monitor cycle)
  std::atomic<int> consecutive_errors{0};
  int max_consecutive_errors = 2;
  std::atomic<double> last_successful_read;  // wall
  std::atomic<bool> connection_healthy{true};
  std::atomic<double> _suppressed_publish_logged_at{0.0};
  std::atomic<double> _suppressed_publish_episode_start{0.0};
  std::atomic<double> last_ad_receive_time;  // wall

  // connection and tunnel information
  std::atomic<std::shared_ptr<const AdvJson>> _last_conn_info;
  std::atomic<double> _last_conn_info_time{0.0};  // wall
  std::shared_ptr<TunnelInfoState> _tunnel_info = std::make_shared<TunnelInfoState>();

  // health and recovery
  std::atomic<int> _recoveries_without_read{0};
  int unproductive_recoveries_force_after = 2;
  std::atomic<double> last_error_time{0.0};  // wall
  double error_backoff_base = 1.0;
  double max_backoff = 30.0;
  double no_data_unhealthy_after = 60.0;
  std::atomic<double> last_no_data_event_time{0.0};  // wall; 0.0: none outstanding
  double no_data_event_min_interval = 60.0;
  std::atomic<int> _no_data_recovery_streak{0};
  int no_data_force_reconnect_after = 3;
  std::optional<std::int64_t> _no_data_ring_head;  // monitor thread only
  std::atomic<double> _quiet_since{0.0};           // wall
  std::atomic<double> _quiet_logged_at{0.0};       // wall
  double quiet_relog_interval = 1800.0;
  // The failure of the start-up v2 probe; a reconnection probes again while set.
  std::atomic<std::shared_ptr<const std::string>> _v2_probe_error;
  // A transport error of the maintenance thread, taken once by the monitor thread.
  std::atomic<std::shared_ptr<const std::exception_ptr>> _hid_disconnect_pending;

  // maintenance thread, slots, puller, keepalive
  double _slots_read_at = 0.0;          // monotonic; maintenance thread only
  std::optional<bool> _slots_supported;  // maintenance thread only
  double puller_stall_rebuild_after = 15.0;
  double puller_rebuild_min_interval = 20.0;
  double _last_puller_rebuild_at = 0.0;  // monotonic; maintenance thread only
  bool _puller_light_rebuild_done = false;
  std::atomic<bool> keepalive_enabled;
  std::int64_t keepalive_timeout_s = 600;
  std::atomic<bool> _keepalive_armed_logged{false};
  std::atomic<bool> _keepalive_unsupported_logged{false};
  std::mutex _resubscribe_lock;  // one forced v2 rebuild at a time

  std::string device_id() const { return *device_id_.load(); }
  // Close or read of the v2 subscription, one at a time (it has no lock).
  std::vector<devices::AdvCacheEntry> read_subscription(devices::AdvSubscription& sub);
  void close_subscription(const std::shared_ptr<devices::AdvSubscription>& sub);
  void set_device_id(std::string id) { device_id_.store(std::make_shared<const std::string>(std::move(id))); }
  AdvMonitorIo& io() const { return *io_; }
  const core::Clock& clock() const { return clock_; }

 private:
  double wall() const;
  double mono() const;
  adv_monitor_log::Log log() const;
  void console(const std::string& line) const;
  // "BLE ADV [{device_id}]: "
  std::string prefix() const;
  // The prefix as a %-format text (a '%' in the identifier doubled).
  std::string fprefix() const;
  void _force_v2_resubscribe_locked(const std::string& reason);
  // Files one badge advertisement: identity lock, cache entry, sample (mu_ held).
  struct FiledSample {
    std::string cache_key;
    bool locked_now = false;                  // the address was locked to its identifier now
    std::optional<std::string> locked_other;  // the address is locked to another identifier
  };
  // `want_key`: fill in cache_key (only a log line reads it).
  FiledSample file_badge_sample_locked(const std::string& mac, const std::optional<std::string>& device_identifier,
                                       const std::string& device_name, const std::string& device_short_name,
                                       const std::optional<devices::XqPayload>& xq_payload, int rssi, double ts,
                                       bool want_key = true);
  // The address text of a new sample, in a buffer an aged-out sample left
  // (mu_ held): a steady stream of advertisements allocates nothing.
  std::string sample_mac_locked(const std::string& mac);
  std::vector<std::string> spare_macs_;  // guarded by mu_
  // Steps of the publish pass.
  void age_cache_locked(double now_mono);
  // The empty summary of a publish pass, kept from pass to pass: while
  // nothing changes only its time stamp is written (the handler copies what
  // it keeps). Monitor thread only.
  const AdvJson& empty_summary(double now, const std::string& id, const std::shared_ptr<const AdvJson>& conn_info);
  struct EmptySummary {
    AdvJson event;
    AdvJson* timestamp = nullptr;
    AdvJson* connections = nullptr;
    AdvJson* tunnel = nullptr;
    std::string id;
    double interval = 0, window = 0;
    std::shared_ptr<const AdvJson> conn_src;  // what `connections` was made from
    bool conn_known = false;
    bool tunnel_was_empty = true;
  };
  EmptySummary empty_summary_;

  std::shared_ptr<AdvMonitorIo> io_;
  const core::Clock& clock_;
  std::function<void(const std::string&)> console_;

  // Gates on the monotonic clock (the wall fields above stay for stamps).
  std::atomic<double> last_publish_mono_;
  std::atomic<double> last_cache_mono_;
  std::atomic<double> last_summary_mono_;
  std::atomic<double> last_conn_info_mono_{0.0};  // 0.0: never read

  // Monotonic twins of the wall-clock health stamps: every interval of the
  // health logic is measured on them.
  void mark_ad_received();
  void mark_successful_read();
  std::atomic<double> last_ad_receive_mono_;
  std::atomic<double> last_successful_read_mono_;
  std::atomic<double> last_no_data_event_mono_{0.0};
  std::atomic<double> quiet_logged_mono_{0.0};
  std::atomic<double> quiet_since_mono_{0.0};  // the quiet minutes are measured on it

  // Sleeps `seconds` unless stopped; true when stopped.
  bool nap(double seconds);
  void startup();
  // The HID reconnect of the recovery ladder: rebinds to a fresh handle of
  // this same bridge (checked by its device id); false when none answers.
  bool reconnect_hid();
  bool candidate_is_ours(devices::DebugConnection& conn);
  // A recovery with recovery_mu_ held by the caller.
  bool run_recovery_locked(bool force_reconnect);
  std::function<void(const std::shared_ptr<devices::DebugConnection>&, const std::string&, std::string_view)>
      harvest_crash_;

  core::StopSignal stop_signal_;
  core::Sleeper* sleeper_;
  // On the real clock a nap polls this eventfd, which stop makes readable:
  // one system call per nap, as a plain sleep, where the condition
  // variable's timed wait also wakes its mutex. -1: naps use stop_signal_.
  int nap_fd_ = -1;
  bool poll_nap(double seconds);
  void wake_naps();
  void rearm_naps();
  // The runs of the last subscription read, reused so that a steady stream
  // of summaries allocates nothing (monitor thread only).
  std::vector<devices::AdvRingBatch> v2_runs_;
  std::mutex sub_mu_;       // one subscription read or close at a time
  std::mutex recovery_mu_;  // one recovery at a time
  std::mutex slots_mu_;     // orders a slot report against stop()'s forget of the bridge
  std::atomic<int> recovery_count_{0};
  mutable std::mutex threads_mu_;  // guards the two threads below
  core::NamedThread thread_;
  core::NamedThread maintenance_thread_;
  // The stream handler reaches the monitor through this; cleared before the
  // monitor goes, under its lock, so a packet in flight finishes first.
  struct StreamGate {
    std::shared_mutex mu;
    BridgeAdvertisementMonitor* self = nullptr;
  };
  std::shared_ptr<StreamGate> stream_gate_ = std::make_shared<StreamGate>();
  AdvMonitorIo::StreamHandler stream_handler();

  mutable std::mutex probes_mu_;  // guards probes_
  std::vector<core::NamedThread> probes_;
};

// The entries of one subscription read cut into runs of consecutive sequence
// numbers, each shaped as a decoded ring reply.
std::vector<devices::AdvRingBatch> v2_batches(const std::vector<devices::AdvCacheEntry>& entries);
// The same into `out`, whose records (and their texts' buffers) are reused;
// returns the number of runs, the first ones of `out`.
std::size_t v2_batches_into(const std::vector<devices::AdvCacheEntry>& entries, std::vector<devices::AdvRingBatch>& out);

// _safe: a decoded CBOR value fit for a JSON event (bytes as lower-case hex,
// map keys as their text forms, lists converted element by element).
AdvJson cbor_to_safe_json(const core::cbor::Value& value);
// The tunnel-information record of a badge's device information.
AdvJson tunnel_info_record(const devices::DeviceInfo& info);

}  // namespace talvenor::bridge
