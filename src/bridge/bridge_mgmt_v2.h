// Bridge management channel: the bridge-side facade over the management HID client
// (protocol version 2).
//
// At its centre is the client cache: at most one MgmtHidClient per bridge HID path,
// shared by every caller, so all operations on one bridge use one reader thread and
// one advertisement puller. A client whose HID link failed is rebuilt on the next
// request, at most once per 3 s per path; five rebuilds within 60 s count as a USB
// re-enumeration storm and refuse rebuilds of that path for 30 s. Dropped clients are
// closed on the channel's own close threads ("mgmt-hid-close", at most 8 unfinished),
// each caller waiting at most 2 s; the threads are joined when the channel shuts down.
//
// Beside the cache: the bridge-exclusive latch (pullers stand still while a fleet
// operation owns the bridges; expires after 1200 s on the monotonic clock), the plain
// bridge requests (information, settings bytes, advertisement ring, keepalive), routes,
// slots and silent links, and commands tunnelled to a badge (device information, time
// push, settings read) with their classified outcomes.
//
// Every operation takes the bridge's HID device, gets the cached client, runs each
// exchange on a fresh session closed on every path, and lets errors of the channel
// (MgmtHidUnavailable, MgmtHidError, time-outs, device-gone OS errors, argument errors)
// reach the caller. Failures of a badge behind the tunnel come back as result records.
//
//   auto& ch = bridge::mgmt_channel();
//   std::string settings = ch.get_settings_bytes(*device);
//   if (bridge::bridge_exclusive_active()) return;   // a fleet operation owns the bridges
//
// Tests build their own MgmtChannel with a client factory, a fake clock and sleeper.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/threads.h"
#include "devices/api_features.h"
#include "devices/protocol/badge_tunnel.h"
#include "devices/protocol/device_info.h"
#include "devices/protocol/extensions.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "platform/hid.h"

namespace talvenor::core::logging {
class Logger;
}

namespace talvenor::bridge {

// The HID device of one bridge, of either FIDO HID transport variant; its descriptor's
// path (bytes, compared byte for byte) keys the cache.
using MgmtHidDevice = devices::fido_hid::CtapHidDeviceBase;
// Clients are owned by the cache; holders keep the object alive but never close it.
using MgmtClientPtr = std::shared_ptr<devices::MgmtHidClient>;

inline constexpr std::string_view BRIDGE_MGMT_V2_LOGGER = "talvenor_durer.bridge_mgmt_v2";
inline constexpr std::string_view V2_LIB_UNAVAILABLE = "mgmt-HID v2 library not available";
inline constexpr std::string_view SETTINGS_CODEC_UNAVAILABLE =
    "talvenor-fido2 predates the settings codec";

inline constexpr std::int64_t API_FEATURE_MGMT_HID_V2 = devices::API_FEATURE_MGMT_HID_V2;
inline constexpr std::int64_t OP_KEEPALIVE = 0x41;
inline constexpr std::uint8_t KEEPALIVE_FLAG_ARM = 1;
inline constexpr std::uint8_t KEEPALIVE_FLAG_DISARM = 2;
inline constexpr std::size_t KEEPALIVE_REPLY_SIZE = 30;

inline constexpr double PULLERS_PAUSED_MAX_SEC = 1200.0;
inline constexpr double MIN_REBUILD_INTERVAL_SEC = 3.0;
inline constexpr double REBUILD_WINDOW_SEC = 60.0;
inline constexpr std::size_t REBUILD_STORM_THRESHOLD = 5;
inline constexpr double REBUILD_STORM_COOLDOWN_SEC = 30.0;
inline constexpr double CLIENT_CLOSE_TIMEOUT_SEC = 2.0;
inline constexpr std::size_t MAX_INFLIGHT_CLOSES = 8;
inline constexpr int TUNNEL_BUSY_RETRIES = 40;
inline constexpr double TUNNEL_BUSY_BACKOFF_SEC = 0.05;
inline constexpr int SW_INS_INVALID = 0x6D00;
inline constexpr int SW_SECURITY_STATUS = 0x6982;

// No client may be had for a path now: storm cooldown or rebuild throttle.
class MgmtHidUnavailable : public devices::MgmtHidError {
 public:
  using devices::MgmtHidError::MgmtHidError;
};

// ---------------------------------------------------------------- pure codecs

// Status of the bridge's USB keepalive, as every keepalive request answers it.
struct KeepaliveStatus {
  bool armed = false;
  std::int64_t attempts = 0;
  std::int64_t timeout_s = 0;
  std::int64_t max_attempts = 0;
  std::int64_t fast_interval_s = 0;
  std::int64_t slow_retry_s = 0;
  std::int64_t reinit = 0;
  std::int64_t reset = 0;
  std::int64_t max_gap_ms = 0;
  std::int64_t uptime_ms = 0;
  bool vbus = false;
  friend bool operator==(const KeepaliveStatus&, const KeepaliveStatus&) = default;
};

// Arm request fields; each goes out reduced to its field width (low bits kept).
struct KeepaliveArm {
  std::int64_t timeout_s = 0;
  std::int64_t max_attempts = 0;
  std::int64_t fast_interval_s = 0;
  std::optional<std::int64_t> slow_retry_s;  // absent: the 8-byte request
  double timeout = 2.0;                       // wait for the bridge's reply
};

// 01, timeout_s (u32 LE), max_attempts (u8), fast_interval_s (u16 LE)[, slow_retry_s (u32 LE)].
std::string keepalive_arm_payload(const KeepaliveArm& arm);
// The first 30 bytes of a reply; MgmtHidError "short keepalive response: <hex>" when shorter.
KeepaliveStatus parse_keepalive(std::string_view resp);

// One extension answer classified: kind "ok", "busy", "error" or "rejected"; body only
// on "ok"; sw on "ok" and "rejected"; error on everything but "ok".
struct ApduOutcome {
  std::string kind;
  std::optional<std::string> body;
  std::optional<int> sw;
  std::optional<std::string> error;
  friend bool operator==(const ApduOutcome&, const ApduOutcome&) = default;
};

// The status-word rule over a raw extension response (data, SW1, SW2). Never throws
// for any bytes.
ApduOutcome classify_apdu_response(std::string_view body);
// The tunnel's and the badge's statuses first, then the status-word rule.
ApduOutcome classify_extension_response(const devices::TunnelResult& outer,
                                        const std::optional<devices::TunnelSubResult>& inner);

// The tunnelled time push and settings read records, shared with devices' sync modules.
using devices::BadgeSettingsRead;
using devices::BadgeTimePush;

// One LOAD_SETTINGS answer of page `p1` turned into a settings read.
BadgeSettingsRead settings_read(const ApduOutcome& outcome, std::int64_t p1);

// Decoding of a badge's tunnelled device information.
struct BadgeInfoDecode {
  enum class Kind { none, not_cbor, not_map, record };
  Kind kind = Kind::none;
  std::optional<devices::DeviceInfo> info;  // set for Kind::record
  std::exception_ptr error;                 // the decoder's error for Kind::not_cbor
};
// Empty bytes: none; undecodable CBOR: not_cbor; a value that is no map: not_map.
// DeviceInfoError of the record decoder propagates.
BadgeInfoDecode decode_badge_info(std::string_view cbor);

// Equal, or equal with one of them reversed; different lengths never match.
bool same_mac(std::string_view a, std::string_view b) noexcept;
// The error is a status answer STATUS_UNKNOWN_OP: the firmware lacks the operation.
bool unknown_op(const std::exception& e) noexcept;

// The route as the slot map of a version 1 connection-info record: {"connected": false}
// unless connected, else ten entries with the badge identity.
nlohmann::ordered_json route_to_v1_slot(const devices::RouteInfo& r);

using devices::Carrier;

// ---------------------------------------------------------------- the channel

using ClientFactory = std::function<MgmtClientPtr(const MgmtHidDevice& device)>;

struct MgmtChannelOptions {
  // The management library's two groups; both linked in, kept as switches for the
  // degraded paths.
  bool v2_lib_available = true;
  bool settings_codec_available = true;
  // Builds a client on a device; empty: two report connections on the device's
  // descriptor through `backend`.
  ClientFactory open_client;
  platform::hid::HidBackend* backend = nullptr;  // null: hidraw, owned by the channel
  // Throttle, storm, cooldown and latch age, the close bound, silent-link waits, and
  // the wall time stamped on badges; null: the system clock. Must outlive the channel.
  const core::Clock* clock = nullptr;
  // Busy back-off and silent-link polls; null: the system sleeper.
  core::Sleeper* sleeper = nullptr;
};

struct PushTimeOptions {
  std::optional<std::int64_t> unix_ts;  // absent: now, read again at every attempt
  std::optional<devices::TzHint> tz;
  double timeout = 8.0;
};

struct ConnectSilentOptions {
  std::int64_t addr_type = 1;
  double wait = 20.0;
  double poll = 0.3;
  double timeout = 5.0;
};

class MgmtChannel {
 public:
  explicit MgmtChannel(MgmtChannelOptions options = {});
  // shutdown().
  ~MgmtChannel();
  MgmtChannel(const MgmtChannel&) = delete;
  MgmtChannel& operator=(const MgmtChannel&) = delete;

  // ---- client cache
  bool is_v2_lib_available() const noexcept { return v2_lib_available_; }
  bool is_settings_codec_available() const noexcept { return settings_codec_available_; }
  bool supports_v2(std::int64_t api_features) const noexcept;
  // The shared client of the device's path, opened or rebuilt when needed. Throws
  // std::runtime_error V2_LIB_UNAVAILABLE, MgmtHidUnavailable in a storm cooldown or a
  // rebuild throttle, and the client constructor's errors.
  MgmtClientPtr get_client_for(const MgmtHidDevice& hid_device);
  bool in_reenum_storm(const MgmtHidDevice& hid_device);
  bool in_reenum_storm(std::string_view path);
  bool any_reenum_storm();
  // Drops the path's client and its rebuild bookkeeping; bounded close of the client.
  // A client on a node of the channel's backend is dropped by itself when its node
  // goes (the bridge left): closed on a close thread, its threads joined there.
  void close_client_for(const MgmtHidDevice& hid_device);
  void close_client_for(std::string_view path);
  // Empties the cache and all bookkeeping, then closes every client in turn.
  void close_all();
  // Closes `cli` on a close thread, waiting at most `timeout`; never throws. Skipped
  // (with a warning) while MAX_INFLIGHT_CLOSES closes are unfinished.
  void close_client_bounded(MgmtClientPtr cli, double timeout = CLIENT_CLOSE_TIMEOUT_SEC);
  std::size_t inflight_closes() const;
  // close_all(), then joins every close thread (each close is bounded by the HID layer).
  void shutdown();

  // ---- bridge-exclusive latch and pullers
  // Sets the latch and pauses every cached client's puller and every registered
  // puller; the number of cached clients paused. 0 without the library (latch unchanged).
  int pause_all_pullers();
  // Clears the latch and resumes every cached client's puller and registered pullers.
  void resume_all_pullers();
  // The latch is set and not older than PULLERS_PAUSED_MAX_SEC; an older latch is
  // cleared here (warning, resume_all_pullers) and answers false.
  bool bridge_exclusive_active();
  // Pullers that live outside the cached clients (the advertisement monitors) register
  // here; the hook is called with true on pause_all_pullers and false on
  // resume_all_pullers, outside every lock. Returns a handle for remove_puller_hook.
  std::uint64_t add_puller_hook(std::function<void(bool paused)> hook);
  void remove_puller_hook(std::uint64_t handle);

  // Pauses one client's puller for one operation; on exit resumes it when this guard
  // paused it and the latch is clear (a set latch keeps the puller still).
  class PullerQuiesced {
   public:
    PullerQuiesced(MgmtChannel& channel, devices::MgmtHidClient& cli);
    ~PullerQuiesced();
    PullerQuiesced(const PullerQuiesced&) = delete;
    PullerQuiesced& operator=(const PullerQuiesced&) = delete;

   private:
    MgmtChannel& channel_;
    devices::MgmtHidClient& cli_;
    bool paused_ = false;
  };
  // Seconds since the cached client's puller last read, or absent (no client, no
  // puller, paused, never read). Builds no client.
  std::optional<double> adv_puller_stalled_for(const MgmtHidDevice& hid_device);

  // ---- information, settings and advertisement ring
  std::string get_info_cbor(const MgmtHidDevice& hid_device, double timeout = 5.0);
  std::string get_settings_bytes(const MgmtHidDevice& hid_device, double timeout = 5.0);
  void set_settings_bytes(const MgmtHidDevice& hid_device, std::string_view payload,
                          double timeout = 5.0);
  // Absent flags: the session's default (ring and dropped count).
  void adv_reset(const MgmtHidDevice& hid_device, std::optional<std::int64_t> flags = std::nullopt,
                 double timeout = 5.0);
  std::int64_t adv_ring_head(const MgmtHidDevice& hid_device, double timeout = 2.0);
  devices::AdvPayload adv_payload(const MgmtHidDevice& hid_device, std::int64_t seq,
                                  double timeout = 5.0);
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const MgmtHidDevice& hid_device);

  // ---- USB keepalive
  KeepaliveStatus keepalive_arm(const MgmtHidDevice& hid_device, const KeepaliveArm& arm = {});
  KeepaliveStatus keepalive_disarm(const MgmtHidDevice& hid_device, double timeout = 2.0);

  // ---- routes, slots and silent links
  devices::RouteList list_routes(const MgmtHidDevice& hid_device, double timeout = 5.0);
  void disconnect_slot(const MgmtHidDevice& hid_device, std::int64_t route_id, double timeout = 5.0);
  void disconnect_slot(const MgmtHidDevice& hid_device, std::string_view mac, double timeout = 5.0);
  // Absent on firmware without slot operations.
  std::optional<devices::SlotsStatus> bridge_slots(const MgmtHidDevice& hid_device,
                                                   double timeout = 5.0);
  std::optional<devices::SlotsStatus> enable_extended_slots(
      const MgmtHidDevice& hid_device, std::optional<std::int64_t> total = std::nullopt,
      double timeout = 5.0);
  // Empty on firmware without the slot list.
  std::vector<devices::SlotInfo> list_slots(const MgmtHidDevice& hid_device, double timeout = 5.0);
  std::optional<devices::SlotInfo> find_silent_slot(const MgmtHidDevice& hid_device,
                                                    std::string_view mac, double timeout = 5.0);
  std::optional<devices::SlotInfo> find_silent_request(const MgmtHidDevice& hid_device,
                                                       std::string_view mac, double timeout = 5.0);
  bool request_silent(const MgmtHidDevice& hid_device, std::string_view mac,
                      std::int64_t addr_type = 1, double timeout = 5.0);
  std::optional<devices::SlotInfo> connect_silent(const MgmtHidDevice& hid_device,
                                                  std::string_view mac,
                                                  const ConnectSilentOptions& options = {});
  nlohmann::ordered_json read_conn_info_v1_shape(const MgmtHidDevice& hid_device,
                                                 double timeout = 5.0);

  // ---- badge tunnel commands
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const MgmtHidDevice& hid_device,
                                                           std::string_view mac,
                                                           double timeout = 5.0);
  std::optional<std::string> get_badge_talvenor_info_cbor(const MgmtHidDevice& hid_device,
                                                          std::string_view mac,
                                                          double timeout = 5.0);
  // Up to TUNNEL_BUSY_RETRIES exchanges, TUNNEL_BUSY_BACKOFF_SEC apart while the tunnel
  // or the badge is busy; `build_apdu` runs once per exchange. Catches nothing.
  devices::TunnelCallResult tunnel_custom_cmd_retrying_busy(
      devices::MgmtSession& sess, const devices::RouteInfo& target,
      const std::function<std::string()>& build_apdu, double timeout);

  // ---- badge time push and settings read
  BadgeTimePush push_badge_time(const MgmtHidDevice& hid_device, std::string_view mac,
                                const PushTimeOptions& options = {});
  // Absent without the library or when the carrier cannot carry the APDU.
  std::optional<BadgeTimePush> push_badge_time_over(
      const Carrier& carrier, std::optional<std::int64_t> unix_ts = std::nullopt,
      const std::optional<devices::TzHint>& tz = std::nullopt);
  BadgeSettingsRead read_badge_settings(const MgmtHidDevice& hid_device, std::string_view mac,
                                        bool include_policy = true, double timeout = 10.0);
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier& carrier,
                                                            bool include_policy = true);
  BadgeSettingsRead load_settings(devices::MgmtSession& sess, const devices::RouteInfo& target,
                                  std::int64_t p1, double timeout);

  const core::Clock& clock() const noexcept { return clock_; }

 private:
  struct CloseJob;
  struct Departures;
  void require_lib() const;
  // Starts `cli`'s close on a close thread; the close's end, or nullptr when skipped.
  std::shared_ptr<core::StopSignal> start_close(MgmtClientPtr cli);
  // Watches the node of the client just stored at `key`, when it is on our backend.
  void watch_departure(const std::string& key, const MgmtClientPtr& cli);
  // The node of `gone` failed: drops it when it is still the client of `key`.
  void drop_departed(const std::string& key, const std::weak_ptr<devices::MgmtHidClient>& gone);
  void erase_client_locked(const std::string& key);
  MgmtClientPtr open_new_client(const MgmtHidDevice& device);
  void forget_storm_state_locked(const std::string& path);
  double mono() const;
  void sleep_s(double seconds);
  void call_puller_hooks(bool paused);
  // Calls `op` on every cached client, in insertion order, under the cache lock.
  int for_each_cached_locked(void (devices::MgmtHidClient::*op)());
  void reap_close_threads_locked();
  // The first connected route of the client whose mac equals `mac`.
  std::optional<devices::RouteInfo> find_target(devices::MgmtHidClient& cli, std::string_view mac,
                                                double timeout);
  std::int64_t now_unix_rounded() const;

  const bool v2_lib_available_;
  const bool settings_codec_available_;
  ClientFactory open_client_;
  std::unique_ptr<platform::hid::HidBackend> own_backend_;
  platform::hid::HidBackend* backend_ = nullptr;  // the default factory's; null with a given one
  const std::shared_ptr<Departures> departures_;
  const core::Clock& clock_;
  core::Sleeper& sleeper_;

  std::mutex clients_lock_;  // guards the maps below
  std::map<std::string, MgmtClientPtr> clients_;
  std::vector<std::string> client_order_;  // insertion order of clients_ keys
  std::map<std::string, std::shared_ptr<void>> node_watches_;  // by clients_ key
  // Paths whose client went with its node, and when: opening there again within the
  // rebuild window counts as a rebuild, as a re-enumerating bridge's must.
  std::map<std::string, double> departed_at_;
  std::map<std::string, std::deque<double>> rebuild_history_;
  std::map<std::string, double> storm_until_;
  std::map<std::string, double> last_rebuild_ts_;

  // The latch; the time is written before the flag is set.
  std::atomic<bool> pullers_paused_{false};
  std::atomic<double> pullers_paused_since_{0.0};

  std::mutex hooks_lock_;  // guards puller_hooks_, next_hook_
  std::map<std::uint64_t, std::function<void(bool)>> puller_hooks_;
  std::uint64_t next_hook_ = 1;

  mutable std::mutex inflight_lock_;  // guards inflight_closes_, close_threads_
  std::size_t inflight_closes_ = 0;
  std::vector<core::NamedThread> close_threads_;
};

namespace detail {
// The channel's logger, BRIDGE_MGMT_V2_LOGGER.
core::logging::Logger& mgmt_v2_log();
}  // namespace detail

// The process-wide channel (hidraw, system clock), made on first use.
MgmtChannel& mgmt_channel();

// The cache and latch of the process-wide channel, for callers across the service.
bool is_v2_lib_available();
bool supports_v2(std::int64_t api_features);
MgmtClientPtr get_client_for(const MgmtHidDevice& hid_device);
void close_client_for(const MgmtHidDevice& hid_device);
void close_client_for(std::string_view path);
bool in_reenum_storm(const MgmtHidDevice& hid_device);
bool any_reenum_storm();
int pause_all_pullers();
void resume_all_pullers();
bool bridge_exclusive_active();

}  // namespace talvenor::bridge
