#pragma once

// Management HID client: the host end of the management protocol, version 2, on one
// HID interface of a bridge or a badge.
//
// One client owns a write connection (any thread writes through one serialised
// writer) and a read connection that only its reader thread ("mgmt-hid-reader", or
// "mgmt-hid-virtual-reader" over the virtual bridge) reads. The reader routes every
// decoded frame by its session id into that session's bounded inbox. Up to six
// sessions run request exchanges at once; the typed operations, the badge tunnel
// calls, the advertisement puller ("mgmt-hid-adv-puller") with its shared cache and
// subscriptions, and the route and badge-information caches sit on top.
//
// A client is used once: when its device goes away it marks itself failed and stopped;
// the owner sees is_hid_failed(), closes it and builds a new one from a fresh listing.
// Sessions, subscriptions and the client's threads hold the client's shared state, not
// the client: one used after its client closed (or went) fails with the client's
// "management client is closed" error.
//
// Lock order: _adv_lock, _talvinfo_lock, _route_lock may be held while a session runs
// an exchange (_talvinfo_lock before _route_lock); _sid_lock guards the session table
// only; _write_lock is held for one report and is the innermost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/threads.h"
#include "devices/protocol/extensions.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "platform/hid.h"

namespace talvenor::platform::hid {
class HidBackend;
}

namespace talvenor::devices {

namespace fido_hid {
class CtapHidDevice;
struct HidDescriptor;
}
class VirtualBridge;

inline constexpr std::string_view MGMT_HID_LOGGER_NAME = "talvenor.mgmt_hid";
// Least time budget, in seconds, of a tunnel forward on an extended route or by MAC.
inline constexpr double EXT_TUNNEL_TIMEOUT_S = 10.0;
inline constexpr std::size_t SESSION_INBOX_SIZE = 64;

class MgmtHidError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply whose status is not STATUS_OK.
class MgmtHidStatusError : public MgmtHidError {
 public:
  MgmtHidStatusError(int status, int op);
  int status() const noexcept { return status_; }
  int op() const noexcept { return op_; }

 private:
  int status_;
  int op_;
};

// True for an OsError that means the device has gone away.
bool is_hid_dead_error(const std::exception& e) noexcept;

// Advances a tunnel request-id counter: 1, 2, ... 65535, 1, ...; never 0.
std::uint16_t next_tunnel_id(std::atomic<std::uint32_t>& counter) noexcept;

class MgmtHidClient;
namespace detail {
// What a client shares with its sessions, subscriptions and threads (mgmt_hid.cpp).
class MgmtClientState;
}  // namespace detail

// Badge tunnel call result: the bridge's transport result and, when that is ok, the
// badge's sub-protocol reply.
struct TunnelCallResult {
  TunnelResult outer;
  std::optional<TunnelSubResult> inner;
};

struct ForwardOptions {
  std::optional<std::string> mac;
  double timeout = 5.0;
  double poll_interval = 0.02;
  // The wait for the answer ends, as at its time-out, once this answers true.
  std::function<bool()> cancelled;
};

// Options of the tunnel sub-operation calls; an absent timeout takes the call's default.
struct TunnelOptions {
  std::optional<std::string> mac;
  std::optional<double> timeout;
  std::function<bool()> cancelled;  // as ForwardOptions::cancelled
};

struct SleepOptions {
  bool emit_keepalive = true;
  std::optional<std::string> mac;
  std::optional<double> timeout;  // absent: duration_ms / 1000 + 2
};

struct FillOptions {
  std::int64_t seed = 0;
  std::int64_t resp_len = 0;
  std::optional<std::string> mac;
  double timeout = 5.0;
};

struct SetTimeOptions {
  std::optional<TzHint> tz;
  std::optional<std::string> mac;
  double timeout = 30.0;
};

struct ForceConnectOptions {
  std::int64_t addr_type = 1;
  bool kick_current = true;
  bool extended = false;
  std::int64_t kind = SLOT_KIND_BADGE;
};

struct AdvPayload {
  std::int64_t total_len = 0;
  std::string data;
  friend bool operator==(const AdvPayload&, const AdvPayload&) = default;
};

// One conversation (session id 1..6) on a client. Holds the client's shared state: a
// call after the client closed fails with MgmtHidError "management client is closed".
class MgmtSession {
 public:
  MgmtSession(std::shared_ptr<detail::MgmtClientState> client, int sid);
  MgmtSession(const MgmtSession&) = delete;
  MgmtSession& operator=(const MgmtSession&) = delete;

  int sid() const noexcept { return sid_; }
  bool closed() const noexcept { return closed_.load(); }

  // One request/response exchange; `timeout` bounds each single wait.
  std::string call(std::int64_t op, std::string_view payload = {}, double timeout = 5.0);
  // The next frame of this session with `op`; others are discarded and counted.
  V2Frame wait_for_frame_with_op(std::int64_t op, double timeout);
  // Reader side: a non-blocking put; a full inbox drops the frame with a warning.
  void deliver(V2Frame frame);
  // Gives the sid back; later calls do nothing.
  void close();
  std::size_t inbox_size() const;

  // Operations.
  std::string echo(std::string_view data, double timeout = 5.0);
  std::vector<SessionStatusRow> status(double timeout = 5.0);
  std::vector<RouteInfo> list_routes(double timeout = 5.0);
  std::string bw_fill(std::int64_t seed = 0, std::int64_t resp_len = 0, double timeout = 5.0);
  AdvInfoResult adv_info(double timeout = 5.0);
  AdvReadResult adv_read(std::int64_t cursor, std::int64_t max_entries = 0, double timeout = 5.0);
  AdvPayload adv_payload(std::int64_t seq, double timeout = 5.0);
  void adv_reset(std::int64_t flags = ADV_RESET_RING | ADV_RESET_DROPPED, double timeout = 5.0);
  std::string get_device_info(double timeout = 5.0);
  std::string get_settings(double timeout = 5.0);
  void set_settings(std::string_view settings, double timeout = 5.0);
  SlotsStatus slots(std::int64_t sub = SLOTS_QUERY, std::optional<std::int64_t> want_total = {},
                    double timeout = 5.0);
  std::vector<SlotInfo> list_slots(double timeout = 5.0);
  void force_connect(std::string_view mac, const ForceConnectOptions& options = {},
                     double timeout = 5.0);
  void disconnect(std::int64_t route_id, double timeout = 5.0);
  void disconnect(std::string_view mac, double timeout = 5.0);
  void disconnect(const char* mac, double timeout = 5.0) { disconnect(std::string_view(mac), timeout); }

  // Badge tunnel.
  TunnelResult tunnel_forward(std::int64_t route_id, std::string_view blob,
                              const ForwardOptions& options = {});
  // The client's next tunnel request id (1..65535).
  std::uint16_t next_req_id();
  TunnelCallResult tunnel_sub_call(std::int64_t route_id, std::int64_t op,
                                   std::string_view payload = {},
                                   const TunnelOptions& options = {});
  TunnelCallResult tunnel_ping(std::int64_t route_id, const TunnelOptions& options = {});
  TunnelCallResult tunnel_get_info(std::int64_t route_id, const TunnelOptions& options = {});
  TunnelCallResult tunnel_get_talvenor_info(std::int64_t route_id,
                                            const TunnelOptions& options = {});
  TunnelCallResult tunnel_custom_cmd(std::int64_t route_id, std::string_view apdu,
                                     const TunnelOptions& options = {});
  TunnelCallResult tunnel_sleep(std::int64_t route_id, std::int64_t duration_ms,
                                const SleepOptions& options = {});
  TunnelCallResult tunnel_fill(std::int64_t route_id, const FillOptions& options = {});
  void set_time(std::int64_t route_id, std::optional<std::int64_t> unix_ts = std::nullopt,
                const SetTimeOptions& options = {});
  std::string read_settings_raw(std::int64_t route_id, const TunnelOptions& options = {});
  SettingsView read_settings(std::int64_t route_id, const TunnelOptions& options = {});

 private:
  friend class MgmtHidClient;
  friend class detail::MgmtClientState;
  const std::shared_ptr<detail::MgmtClientState> client_;
  const int sid_;
  mutable std::mutex inbox_mu_;  // guards inbox_; pairs with inbox_cv_
  std::condition_variable inbox_cv_;
  std::deque<V2Frame> inbox_;
  std::atomic<bool> closed_{false};
};

// Checks an extension reply carried by a tunnel custom command and returns its data
// without the status word; MgmtHidError otherwise.
std::string unwrap_tunnel_extension(const TunnelResult& outer,
                                    const std::optional<TunnelSubResult>& inner);

// Closes its session when it leaves scope.
class SessionScope {
 public:
  explicit SessionScope(std::shared_ptr<MgmtSession> session) : session_(std::move(session)) {}
  ~SessionScope() {
    if (session_) session_->close();
  }
  SessionScope(SessionScope&& other) noexcept = default;
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
  MgmtSession* operator->() const noexcept { return session_.get(); }
  MgmtSession& operator*() const noexcept { return *session_; }
  const std::shared_ptr<MgmtSession>& get() const noexcept { return session_; }

 private:
  std::shared_ptr<MgmtSession> session_;
};

// One cached advertisement: ring sequence number, summary, the read's base time.
struct AdvCacheEntry {
  std::int64_t seq = 0;
  AdvSummary summary;
  std::uint32_t base_ts = 0;
  friend bool operator==(const AdvCacheEntry&, const AdvCacheEntry&) = default;
};

struct AdvCacheStats {
  std::size_t subscribers = 0;
  std::size_t cached_entries = 0;
  std::int64_t cache_dropped = 0;
  std::int64_t bridge_cursor = 0;
  std::optional<std::int64_t> oldest_seq;
  std::optional<std::int64_t> newest_seq;
  friend bool operator==(const AdvCacheStats&, const AdvCacheStats&) = default;
};

// A private cursor over the client's advertisement cache. Closed on destruction. Holds
// the client's shared state: read() after the client closed fails with its "closed"
// error.
class AdvSubscription {
 public:
  AdvSubscription(std::shared_ptr<detail::MgmtClientState> client, std::int64_t start_cursor,
                  std::int64_t epoch, double opened_at);
  // A cursor of its own on `client`'s cache, not counted among its subscribers.
  AdvSubscription(const MgmtHidClient& client, std::int64_t start_cursor, std::int64_t epoch,
                  double opened_at);
  ~AdvSubscription();
  AdvSubscription(const AdvSubscription&) = delete;
  AdvSubscription& operator=(const AdvSubscription&) = delete;

  std::int64_t cursor() const noexcept { return cursor_; }
  std::int64_t delivered() const noexcept { return delivered_; }
  std::int64_t missed_count() const noexcept { return missed_; }
  // Every cached entry not yet handed out, oldest first; never waits for the device.
  std::vector<AdvCacheEntry> read();
  void close();

 private:
  const std::shared_ptr<detail::MgmtClientState> client_;
  std::int64_t cursor_;
  std::int64_t epoch_;
  bool closed_ = false;
  std::int64_t delivered_ = 0;
  std::int64_t missed_ = 0;
  double opened_at_;
};

struct RouteCacheOptions {
  std::optional<double> max_age;
  bool force = false;
  double timeout = 2.0;
};

struct TalvInfoOptions {
  double max_age = 2.0;
  double route_max_age = 0.25;
  double timeout = 5.0;
};

using RouteList = std::shared_ptr<const std::vector<RouteInfo>>;

struct MgmtHidClientOptions {
  // Monotonic readings (caches, puller, tunnel deadlines) and wall time (set_time);
  // the system clock when null. Must outlive the client and its threads (one let go by
  // the destructor ends once its blocked call returns).
  const core::Clock* clock = nullptr;
  // Pauses between tunnel polls; the client's own stop-aware sleeper when null.
  core::Sleeper* sleeper = nullptr;
  // Holds a session id for the client, machine-wide, while its session is open;
  // nullptr when another client of the device (of this process or the other host)
  // holds it. Absent: the client's own table alone. A client on a listed device
  // takes its device channel's leases.
  std::function<std::shared_ptr<void>(int sid)> session_lease;
};

// Connections of one client: both open or neither (a failed second open closes the
// first).
struct ConnectionPair {
  std::unique_ptr<platform::hid::ReportConnection> write;
  std::unique_ptr<platform::hid::ReportConnection> read;
  // The device channel's session leases when both sides are its (channel_pair).
  std::function<std::shared_ptr<void>(int sid)> session_lease;
};

// A client's two sides on the device's shared channel (device_channel.h): the
// channel's writer and a frame tap of its own, with the channel's session leases.
// Opens the channel when no module of the process holds it.
ConnectionPair channel_pair(platform::hid::HidBackend& backend, const fido_hid::HidDescriptor& descriptor);

class MgmtHidClient {
 public:
  static constexpr std::size_t ADV_CACHE_SIZE = 512;
  // The puller reads until the ring has nothing new, then waits, without a timer, for
  // a report the device sends unasked (or a stop) before it reads again.
  static constexpr std::int64_t ADV_PULLER_MAX_ENTRIES = 32;
  static constexpr double ADV_READ_TIMEOUT_S = 3.0;
  static constexpr double ADV_BACKOFF_S = 0.2;
  static constexpr double SNAPSHOT_TTL_FAST = 0.75;
  static constexpr double SNAPSHOT_TTL_STABLE = 5.0;
  static constexpr double READ_ERROR_PAUSE_S = 0.1;
  static constexpr double READ_ERROR_REPORT_S = 10.0;

  // The core constructor: a write and a read connection on one interface, the OUT
  // report size (more than the 8-byte header) and the reader thread's name. Starts the
  // reader and waits up to 1 s for it. std::invalid_argument for a bad size or a
  // missing connection; the connections are closed on every failure.
  MgmtHidClient(std::unique_ptr<platform::hid::ReportConnection> write_conn,
                std::unique_ptr<platform::hid::ReportConnection> read_conn,
                std::int64_t out_report_size, std::string reader_name = "mgmt-hid-reader",
                MgmtHidClientOptions options = {});
  // A client on a listed device (bridge or badge debug interface), on the device's
  // shared channel (channel_pair).
  MgmtHidClient(platform::hid::HidBackend& backend, const fido_hid::CtapHidDevice& device,
                MgmtHidClientOptions options = {});
  MgmtHidClient(ConnectionPair pair, std::int64_t out_report_size,
                MgmtHidClientOptions options = {});
  ~MgmtHidClient();
  MgmtHidClient(const MgmtHidClient&) = delete;
  MgmtHidClient& operator=(const MgmtHidClient&) = delete;

  // The first debug interface listed, with the start-up barrier drain.
  static std::unique_ptr<MgmtHidClient> open(platform::hid::HidBackend& backend,
                                             MgmtHidClientOptions options = {});
  // A client wired to an in-process virtual bridge; no barrier drain.
  static std::unique_ptr<MgmtHidClient> open_virtual(std::shared_ptr<VirtualBridge> bridge,
                                                     MgmtHidClientOptions options = {});

  std::int64_t out_report_size() const noexcept;
  const std::string& reader_name() const noexcept;
  bool is_hid_failed() const noexcept;
  bool is_stopped() const noexcept;
  bool reader_started() const noexcept;
  bool reader_alive() const { return reader_.is_alive(); }

  // Writes one OUT report of exactly out_report_size() bytes.
  void write(std::string_view packet);

  // Sessions.
  std::shared_ptr<MgmtSession> open_session();
  SessionScope session() { return SessionScope(open_session()); }
  void release_sid(int sid, const MgmtSession* holder);
  std::vector<int> free_sids() const;
  std::size_t barrier_drain(double timeout = 1.0);
  // Next id of the client-wide tunnel request counter: 1..65535, never 0.
  std::uint16_t next_tunnel_req_id();

  // Advertisements.
  std::unique_ptr<AdvSubscription> subscribe_adv();
  void pause_puller();
  void resume_puller();
  bool puller_paused() const noexcept;
  std::optional<double> adv_puller_stalled_for() const;
  bool adv_puller_started() const noexcept;
  bool adv_puller_alive() const;
  std::int64_t adv_epoch() const noexcept;
  AdvCacheStats adv_cache_stats() const;

  // Caches.
  RouteList cached_routes(const RouteCacheOptions& options = {});
  std::optional<std::string> cached_talvenor_info_cbor(std::string_view mac,
                                                       const TalvInfoOptions& options = {});
  void invalidate_caches();
  // Lifetime of the current route snapshot, for observers; absent when none.
  std::optional<double> route_snapshot_lifetime() const;

  // Stops the client: flags, a STATUS report on session 1, 50 ms, then the reader's
  // read is cancelled, the sessions' waits woken, both threads joined with a bound and
  // each connection closed once. Never raises; a second call does nothing.
  void close();

  // Monotonic seconds of the client's clock.
  double monotonic_s() const;
  const core::Clock& clock() const noexcept;

  // How long the destructor waits for a thread that outlived close(); one still
  // running then is let go: it holds only the shared state.
  static constexpr std::chrono::milliseconds DESTRUCTOR_JOIN_BOUND{500};

 private:
  friend class AdvSubscription;
  void start_reader();

  const std::shared_ptr<detail::MgmtClientState> state_;
  // The threads run on state_ alone. adv_puller_thread_ is set once, under the
  // state's advertisement lock, when the first subscription starts the puller.
  core::NamedThread adv_puller_thread_;
  core::NamedThread reader_;
};

namespace detail {
// Log sink of the management HID modules (mgmt_hid_log.cpp); messages arrive formatted.
// Kept out of the protocol code so that fuzz builds take it alone.
bool mgmt_log_enabled(std::string_view logger, int level) noexcept;
void mgmt_log(std::string_view logger, int level, const std::string& message,
              bool with_exception = false) noexcept;
inline constexpr int LOG_DEBUG = 10;
inline constexpr int LOG_INFO = 20;
inline constexpr int LOG_WARNING = 30;
inline constexpr int LOG_ERROR = 40;
}  // namespace detail

}  // namespace talvenor::devices
