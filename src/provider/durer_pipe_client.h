// The provider's client of the logon pipe: one worker thread connects to the
// agent, shakes hands, writes the commands and telemetry records other threads
// queue, reads the agent's frames and hands each to its handler. Everything the
// provider learns from the agent (hints, bridge state, connect and card-refresh
// outcomes, the telemetry level) lives here under one lock.
//
// Linux: the pipe is the SOCK_SEQPACKET socket <TALVENOR_PIPE_DIR>/TalvenorDurerCP
// of platform/pipe; the server must be the agent service's process (its
// SO_PEERCRED pid equals the unit's MainPID). Stop and wake are eventfds that
// every wait of the worker also watches.
//
// Threads: the worker is the only thread touching the pipe. Other threads hand
// it commands (32 at most) and records (16 at most) through two bounded
// queues, oldest dropped, and wake it. The client's lock is never held while
// a callback or hook runs, nor while the pipe is read or written. The state
// sits in one shared block the worker co-owns, so a worker that outlives its
// Stop (5 s join) still finds everything it touches; it is then detached and
// WorkerAlive() stays true until it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace talvenor::platform {
class Registry;
struct ServiceUnitStatus;
}

namespace talvenor::provider {

class CpJson;

// ---- wire -------------------------------------------------------------------------

inline constexpr std::size_t DURER_HEADER_SIZE = 10;
inline constexpr std::size_t DURER_PAYLOAD_MAX = 65536;
inline constexpr std::size_t DURER_FRAME_MAX = DURER_HEADER_SIZE + DURER_PAYLOAD_MAX;
// A serialized CP_EVENT record above this is dropped by QueueEvent.
inline constexpr std::size_t DURER_EVENT_MAX = 65472;
inline constexpr std::size_t DURER_COMMAND_QUEUE_MAX = 32;
inline constexpr std::size_t DURER_EVENT_QUEUE_MAX = 16;
inline constexpr std::size_t DURER_DROPPED_TYPES_MAX = 8;
inline constexpr int DURER_PROTOCOL = 1;

inline constexpr std::uint16_t DURER_HELLO = 0x0100;
inline constexpr std::uint16_t DURER_GET_HINTS = 0x0101;
inline constexpr std::uint16_t DURER_CP_EVENT = 0x0102;
inline constexpr std::uint16_t DURER_CONNECT_BADGE = 0x0110;
inline constexpr std::uint16_t DURER_DISCONNECT_BADGE = 0x0112;
inline constexpr std::uint16_t DURER_REFRESH_CARD = 0x0113;
inline constexpr std::uint16_t DURER_BADGE_IDENTITY = 0x0114;
inline constexpr std::uint16_t DURER_CANCEL_CONNECT = 0x011F;
inline constexpr std::uint16_t DURER_HELLO_ACK = 0x8100;
inline constexpr std::uint16_t DURER_HINTS = 0x8101;
inline constexpr std::uint16_t DURER_HINTS_CHANGED = 0x8102;
inline constexpr std::uint16_t DURER_CP_DUMP_REQUEST = 0x8103;
inline constexpr std::uint16_t DURER_CONNECT_PROGRESS = 0x8110;
inline constexpr std::uint16_t DURER_CONNECT_RESULT = 0x8111;
inline constexpr std::uint16_t DURER_CARD_REFRESH_RESULT = 0x8113;
inline constexpr std::uint16_t DURER_ERROR = 0x81FF;

// The agent's error code the provider itself interprets: not supported.
inline constexpr std::int64_t DURER_ERR_NOT_SUPPORTED = 107;

inline constexpr std::string_view DURER_PIPE_NAME = "\\\\.\\pipe\\TalvenorDurerCP";
inline constexpr std::string_view DURER_SERVICE_NAME = "TalvenorDurerService";

// The process-wide frame number: 1 for the first frame of the process, then
// the next for each frame written by this client or the legacy bridge client.
std::uint32_t NextDurerFrameSeq() noexcept;

struct DurerFrameHeader {
  std::uint16_t type = 0;
  std::uint32_t seq = 0;
  std::uint32_t length = 0;
};

// Header (little-endian type, seq, length) and payload in one buffer. The
// caller keeps the payload within DURER_PAYLOAD_MAX.
std::vector<std::uint8_t> BuildDurerFrame(std::uint16_t type, std::uint32_t seq, std::span<const std::uint8_t> payload);

enum class DurerFrameCheck {
  Ok,              // header and payload as declared
  Runt,            // 9 bytes or fewer
  Oversize,        // declared length above DURER_PAYLOAD_MAX
  LengthMismatch,  // declared length + 10 differs from the bytes read
};
// Checks one received message; on Ok fills `header` and `payload` (a view into
// `message`).
DurerFrameCheck CheckDurerFrame(std::span<const std::uint8_t> message, DurerFrameHeader& header,
                                std::span<const std::uint8_t>& payload) noexcept;

// ---- what the provider learns -------------------------------------------------------

// One tile's hint as the agent sent it.
struct DurerHint {
  std::u16string hint_id;
  std::u16string display;
  std::u16string subtitle;
  std::u16string action_label;
  std::u16string action = u"connect";
  std::u16string state = u"unknown";
  std::u16string sid;
  std::u16string fw_version;
  std::int32_t avatar_seed = 0;
  std::u16string piv_container;
  std::u16string transport = u"ble";
  std::u16string reader;
  std::int32_t rssi = 0;
  std::int32_t rssi_peak = -127;
  std::int32_t hw_version = 0;
  bool known = false;

  // state "connected" or "ready".
  bool BadgeUp() const;
  // Up on the bridge's served slot, able to sign in: up and action "fido".
  bool FidoReady() const;
  // Connected on the bridge's unserved slot: state "connected", action "connect".
  bool Parked() const;
  bool operator==(const DurerHint&) const = default;
};

struct BridgeState {
  bool valid = false;  // a readable bridge count arrived
  int bridges = 0;     // 0..255
  bool scanning = false;
  bool operator==(const BridgeState&) const = default;
};

// The connect or disconnect in flight (one at a time).
struct ConnectRecord {
  bool pending = false;
  bool result_known = false;
  bool ok = false;
  std::u16string hint_id;
  std::u16string message;
  std::uint32_t state = 0;
  std::uint32_t error_code = 0;
  std::uint64_t started = 0;    // tick, ms
  std::uint64_t result_at = 0;  // tick, ms
  bool is_disconnect = false;
  bool tap = true;
};

struct CardRefreshRecord {
  bool pending = false;
  bool result_known = false;
  bool refreshed = false;
  std::u16string hint_id;
  std::u16string outcome;
  std::uint64_t started = 0;
};

// Why the agent cannot be reached, as worked out after a failed attempt.
struct DurerServiceStatus {
  std::uint32_t scm_state = 0;  // 0 unknown .. 6 other, see DurerScmStateName
  bool disabled = false;
  std::int64_t process_age_s = -1;
  std::int64_t seen_s = -1;
  bool update_installing = false;
  std::int64_t update_age_s = -1;
  std::u16string from_version;
  std::u16string to_version;
  bool installer_busy = false;
};

inline constexpr std::uint32_t DURER_VERDICT_STARTING = 0;
inline constexpr std::uint32_t DURER_VERDICT_UPDATING = 1;
inline constexpr std::uint32_t DURER_VERDICT_STOPPING = 2;
inline constexpr std::uint32_t DURER_VERDICT_NOT_RESPONDING = 3;
inline constexpr std::uint32_t DURER_VERDICT_STOPPED = 4;
inline constexpr std::uint32_t DURER_VERDICT_DISABLED = 5;
inline constexpr std::uint32_t DURER_VERDICT_NOT_INSTALLED = 6;

struct DurerServiceVerdict {
  std::uint32_t code = DURER_VERDICT_STARTING;
  std::u16string from_version;  // code 1 only
  std::u16string to_version;
  bool operator==(const DurerServiceVerdict&) const = default;
};

// "starting" .. "not_installed"; "unknown" for any other code.
std::string_view DurerVerdictName(std::uint32_t code) noexcept;
// "unknown", "not_installed", "stopped", "start_pending", "stop_pending", "running", "other".
std::string_view DurerScmStateName(std::uint32_t scm_state) noexcept;
// The verdict of a status (pure).
DurerServiceVerdict DurerVerdictOf(const DurerServiceStatus& status);

// What the service manager says of the agent service (platform/service_host's
// unit query on Linux).
struct DurerServiceProbe {
  std::uint32_t scm_state = 0;  // as DurerServiceStatus::scm_state
  bool disabled = false;
  std::int64_t main_pid = 0;        // 0: no process
  std::int64_t process_age_s = -1;  // -1: unknown
};

// ---- hooks ------------------------------------------------------------------------------

// Everything the client calls outside itself. An empty callable takes the
// absent path noted beside it. Hooks run with no client lock held.
struct DurerPipeHooks {
  // One finished log line (the provider log's " DURER" lines). Absent: dropped.
  std::function<void(const std::string& line)> log;

  // The agent service as the service manager sees it. Absent: initial values
  // (state unknown, no MainPID), so no server passes the pid check.
  std::function<DurerServiceProbe()> service_probe;
  // Whether the system installer is busy. Absent: platform/installer_mutex.
  std::function<bool()> installer_busy;
  // The hive holding the update marker. Absent: the process-wide hive.
  std::shared_ptr<platform::Registry> registry;

  // Knobs, read at each use. Absent: their defaults.
  std::function<bool()> auto_fido_on_roster_connect;             // on
  std::function<std::uint32_t()> hint_rebuild_min_interval_ms;   // 15000
  std::function<std::uint32_t()> typing_hold_ms;                 // 0, at most 10000
  std::function<bool()> durer_fido_wrap;                         // off
  // Milliseconds since the last user input. Absent: unknown.
  std::function<std::optional<std::uint64_t>()> idle_ms;

  // Tile automation. Absent: nothing armed, nothing recent, nobody elsewhere.
  std::function<bool()> fido_logon_armed;
  std::function<bool(const std::u16string& hint)> user_cancelled_recently;
  std::function<bool(const std::u16string& hint)> released_recently;
  std::function<bool(const std::u16string& hint)> user_on_other_tile;
  std::function<void(const std::u16string& hint, bool on_served_slot)> note_served_slot;
  std::function<void(const std::u16string& hint, bool tap)> arm_fido_sign_in;
  // Tiles and ceremonies. Absent: no ceremony, nothing recorded.
  std::function<bool()> ceremony_in_flight;
  std::function<void(const std::u16string& hint, std::string_view trigger, std::string_view source)> note_ceremony;
  std::function<void(const std::u16string& hint)> note_connect_requested;
  std::function<void(const std::u16string& hint, std::uint32_t error_code)> note_connect_result;
  std::function<void(const std::u16string& language)> set_language;
  // Enumeration: a roster change was held back while a FIDO logon was armed.
  std::function<void()> roster_change_held_back;

  // Telemetry. Absent: nothing emitted.
  std::function<void(std::string_view state, std::int64_t down_ms, std::uint32_t err)> durer_link;
  std::function<void(int tier, std::string_view kind, const std::u16string& hint, const CpJson& data)> event;
  std::function<void()> report_queue_overflow;
  std::function<void()> dump_send_pending;
  std::function<void(std::span<const std::uint8_t> payload)> dump_request;
};

// The client's waits; tests shorten them.
struct DurerPipeTimings {
  std::chrono::milliseconds reconnect{2000};
  std::chrono::milliseconds connect_wait{300};
  std::chrono::milliseconds hello_ack{500};
  std::chrono::milliseconds write{800};
  std::chrono::milliseconds read{250};
  std::chrono::milliseconds stop_join{5000};
};

struct DurerPipeOptions {
  // Empty: socket_path(DURER_PIPE_NAME), resolved at each connect.
  std::filesystem::path pipe_path;
  const core::Clock* clock = nullptr;  // monotonic ticks and wall stamps; null: the system clock
  DurerPipeTimings timings;
  std::shared_ptr<const DurerPipeHooks> hooks;  // null: none, every call takes its absent path
};

// The library's own hooks: the provider log, the knobs, the service manager and
// the modules wired so far.
std::shared_ptr<const DurerPipeHooks> DefaultDurerPipeHooks();
// The service manager's unit status as the client reads it.
DurerServiceProbe DurerServiceProbeOf(const platform::ServiceUnitStatus& unit);

// ---- the client --------------------------------------------------------------------------

class DurerPipeClient {
 public:
  using Callback = std::function<void()>;

  // The library's client: DefaultDurerPipeHooks().
  DurerPipeClient();
  explicit DurerPipeClient(DurerPipeOptions options);
  // Stops the worker.
  ~DurerPipeClient();
  DurerPipeClient(const DurerPipeClient&) = delete;
  DurerPipeClient& operator=(const DurerPipeClient&) = delete;

  // Replaces the hooks; takes effect for the next call of each.
  void SetHooks(std::shared_ptr<const DurerPipeHooks> hooks);

  // Starts the worker with the structural callback (re-enumerate the tiles) and
  // the in-place callback (update their texts). True at once when it already
  // runs (the callbacks given are dropped).
  bool Start(Callback structural, Callback in_place);
  // Stops the worker (up to 5 s; a worker that does not end is left running on
  // its own share of the state) and clears the hint state.
  void Stop();
  bool IsAvailable() const;
  // Whether a worker thread still runs, also one that Stop gave up on.
  bool WorkerAlive() const;

  // Queue one command frame / one serialized CP_EVENT payload and wake the worker.
  // The frame is built here, on the caller's thread; the worker only numbers and
  // writes it.
  void PostCommand(std::uint16_t type, std::string_view payload);
  void QueueEvent(std::string_view payload);

  // Queries the service now; stores and returns the verdict.
  std::pair<DurerServiceVerdict, DurerServiceStatus> DurerStatus();

  // Telemetry level (0..3), read without the lock.
  int CpEventLevel() const noexcept;
  // 0 never received, 1 false, 2 true.
  int AutoFidoAfterConnect() const noexcept;

  // Requests and their records.
  void RequestHints();
  bool RequestConnect(const std::u16string& hint_id, std::uint32_t timeout_ms, bool tap, bool force_relink);
  bool RequestDisconnect(const std::u16string& hint_id);
  void CancelConnect();
  bool RequestCardRefresh(const std::u16string& hint_id, std::uint32_t scan_err, std::uint32_t scan_seen,
                          std::uint32_t cert_step, std::uint32_t cert_err);
  bool ReportBadgeIdentity(const std::u16string& hint_id, std::string_view kind, const std::u16string& upn,
                           const std::u16string& cn, const std::u16string& container, const std::u16string& sid);
  ConnectRecord ConnectState();
  CardRefreshRecord CardRefreshState() const;
  std::u16string Scenario() const;

  // Hint queries (copies; empty/false while the link is DOWN).
  std::pair<std::vector<DurerHint>, std::uint64_t> HintSnapshot() const;
  std::uint64_t HintGeneration() const;
  BridgeState BridgeSnapshot() const;
  std::pair<bool, std::u16string> HintIsUsb(const std::u16string& hint_id) const;
  std::pair<bool, std::uint64_t> HintIsFidoReady(const std::u16string& hint_id) const;
  bool ContainerOwnedByOtherHint(const std::u16string& hint_id, const std::u16string& container) const;

  // Telemetry's view of the drop counters. Peek leaves them; Take returns and
  // resets the chosen ones (the command types go with the command count).
  struct DropCounts {
    std::uint32_t commands = 0;
    std::vector<std::uint16_t> command_types;
    std::uint32_t events = 0;
  };
  DropCounts PeekDrops() const;
  DropCounts TakeDrops(bool commands, bool events);

  // Frame handling as the worker does it; public for the fuzz target and tests.
  void HandleFrame(const DurerFrameHeader& header, std::span<const std::uint8_t> payload);
  void HandleHints(std::span<const std::uint8_t> payload);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The library's one instance (constructed on first use, stopped at unload).
DurerPipeClient& TheDurerPipeClient();

// The running instance published for the telemetry emitters: set by Start
// before the worker runs, cleared first by Stop. Null while none runs.
DurerPipeClient* PublishedDurerPipeClient() noexcept;

}  // namespace talvenor::provider
