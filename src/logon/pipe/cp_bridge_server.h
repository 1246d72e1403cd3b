// The logon pipe server: the agent's end of the pipe through which the
// credential provider on the logon screen talks to the agent.
//
// - Protocol: one frame per pipe message, a 10-byte little-endian header
//   (type u16, seq u32, length u32) and a compact ASCII JSON object; the
//   codec below is pure and never touches the pipe.
// - Session: one per connected provider, on a thread of its own; it reads and
//   checks frames, answers the handshake and the hints request, hands the
//   other requests and the provider's telemetry records to the server, writes
//   the frames queued for it, and ends with a recorded reason. Any thread may
//   send on a session; broadcasts only queue, so a provider that stops reading
//   holds up no one but its own session, which is closed when its queue is full.
// - Server: the session list within two caps, broadcasts, rate-limited agent
//   frames with a recent-frames ring, the intake of the provider's records
//   with the logon-screen page state, run-time roster reconfiguration, start
//   and stop.
//
// The refresh pass (roster, trace level, PIV probe, presence lock), the
// call-record dump requests and the debug snapshot are the server's own. The
// connect service's requests (connect, disconnect, card refresh, badge
// identity, cancel), the PIV probe and the sign-in recorders are hooks: while
// one is empty its request is answered "unsupported message" or its step is
// skipped.
//
// Threads: "CpBridgeAccept" and "CpBridgeRefresh" are started by start() and
// joined by stop() against one deadline; each session runs on
// "CpBridgeSess<n>", and badge identity reports, disconnects and card
// refreshes each run on at most four workers of their own ("CpBadgeIdentity",
// "CpBridgeDisconnect", "CpCardRefresh"). Session and worker threads belong
// to the server: stop() closes the sessions and waits for them and the
// workers within its deadline before it drains the sinks, and the destructor
// joins what is left. Locks: _sessions_lock, _frames_lock, _durer_lock,
// _ev_lock, _state_lock, _reconfig_lock (before the roster's own), each for a
// few field updates; _durer_lock and _frames_lock are never held together,
// _state_lock never with another server lock, and sinks and hooks are called
// with no server lock held.
#pragma once

#include <array>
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
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/packed_json_ring.h"
#include "core/threads.h"
#include "logon/callback_handle.h"
#include "logon/pipe/cp_bridge_server_workers.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/presence/cp_presence_lock.h"
#include "machine/console_session.h"
#include "platform/pipe.h"

namespace talvenor::logon::cp_presence_lock {
class PresenceLock;
class ReaderWatch;
}
namespace talvenor::logon::cp_usb_badges {
class UsbBadgeWatcher;
}
namespace talvenor::logon::cp_badge_names {
class BadgeNameCache;
}
namespace talvenor::logon::cp_card_cache_heal {
class CardCacheHealer;
}

namespace talvenor::logon {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CP_BRIDGE_LOGGER = "talvenor_durer.cp_bridge_server";

// ---- protocol ------------------------------------------------------------------------

inline constexpr std::string_view HEADER_FMT = "<HII";
inline constexpr std::size_t HEADER_SIZE = 10;
inline constexpr std::size_t MAX_PAYLOAD = 65536;
inline constexpr std::size_t FRAME_MAX = HEADER_SIZE + MAX_PAYLOAD;
static_assert(FRAME_MAX == platform::pipe::MESSAGE_MAX, "one frame is one pipe message");

inline constexpr std::uint16_t MSG_HELLO = 0x0100;
inline constexpr std::uint16_t MSG_GET_HINTS = 0x0101;
inline constexpr std::uint16_t MSG_CP_EVENT = 0x0102;
inline constexpr std::uint16_t MSG_CONNECT_BADGE = 0x0110;
inline constexpr std::uint16_t MSG_DISCONNECT_BADGE = 0x0112;
inline constexpr std::uint16_t MSG_REFRESH_CARD = 0x0113;
inline constexpr std::uint16_t MSG_BADGE_IDENTITY = 0x0114;
inline constexpr std::uint16_t MSG_CANCEL_CONNECT = 0x011F;
inline constexpr std::uint16_t MSG_HELLO_ACK = 0x8100;
inline constexpr std::uint16_t MSG_HINTS = 0x8101;
inline constexpr std::uint16_t MSG_HINTS_CHANGED = 0x8102;
inline constexpr std::uint16_t MSG_CP_DUMP_REQUEST = 0x8103;
inline constexpr std::uint16_t MSG_CONNECT_PROGRESS = 0x8110;
inline constexpr std::uint16_t MSG_CONNECT_RESULT = 0x8111;
inline constexpr std::uint16_t MSG_CARD_REFRESH_RESULT = 0x8113;
inline constexpr std::uint16_t MSG_DURER_ERROR = 0x81FF;

inline constexpr int DURER_PROTOCOL_VERSION = 1;
inline constexpr std::string_view DURER_SERVER_NAME = "talvenor-agent";
inline constexpr std::array<std::string_view, 5> DURER_CAPABILITIES = {"badge_hints", "connect", "events", "cp_dump",
                                                                       "badge_identity"};

inline constexpr int CONNECT_QUEUED = 1;
inline constexpr int CONNECT_CONNECTING = 2;
inline constexpr int CONNECT_CONNECTED = 3;
inline constexpr int CONNECT_READY = 4;
inline constexpr int CONNECT_PAIRING = 5;
inline constexpr std::array<std::pair<int, std::string_view>, 4> _CONNECT_STATE_NAMES = {
    {{1, "queued"}, {2, "connecting"}, {3, "connected"}, {4, "ready"}}};

inline constexpr int ERR_SUCCESS = 0;
inline constexpr int ERR_UNKNOWN_HINT = 100;
inline constexpr int ERR_HINT_EXPIRED = 101;
inline constexpr int ERR_BRIDGE_BUSY = 102;
inline constexpr int ERR_BRIDGE_ABSENT = 103;
inline constexpr int ERR_CONNECT_TIMEOUT = 104;
inline constexpr int ERR_CONNECT_FAILED = 105;
inline constexpr int ERR_CANCELLED = 106;
inline constexpr int ERR_NOT_SUPPORTED = 107;
inline constexpr int ERR_MALFORMED = 108;
inline constexpr int ERR_PROTOCOL_VERSION = 109;
inline constexpr int ERR_INTERNAL = 110;
inline constexpr std::array<std::pair<int, std::string_view>, 12> _ERROR_NAMES = {{
    {0, "success"},
    {100, "unknown_hint"},
    {101, "hint_expired"},
    {102, "bridge_busy"},
    {103, "bridge_absent"},
    {104, "connect_timeout"},
    {105, "connect_failed"},
    {106, "cancelled"},
    {107, "not_supported"},
    {108, "malformed"},
    {109, "protocol_version"},
    {110, "internal"},
}};
// The name of a connect state or error code; nullopt when the table has none.
std::optional<std::string_view> connect_state_name(std::int64_t state);
std::optional<std::string_view> error_name(std::int64_t code);

inline constexpr std::string_view CLOSE_HANDSHAKE_TIMEOUT = "handshake_timeout";
inline constexpr std::string_view CLOSE_SERVER_STOPPING = "server_stopping";
inline constexpr std::string_view CLOSE_MADE_ROOM = "closed_to_make_room";
inline constexpr std::string_view CLOSE_SESSION_CRASHED = "session_crashed";
inline constexpr std::string_view CLOSE_BY_DURER = "closed_by_the_durer";
inline constexpr std::string_view CLOSE_SEND_QUEUE_FULL = "send_queue_full";

inline constexpr double SESSION_HANDSHAKE_TIMEOUT_SEC = 10.0;
inline constexpr std::size_t MAX_UNHANDSHAKEN_SESSIONS = 2;
inline constexpr std::size_t MAX_SESSIONS = 8;
inline constexpr double SESSION_REFUSE_BACKOFF_SEC = 0.25;

inline constexpr double REFRESH_INTERVAL_SEC = 1.0;
inline constexpr std::size_t RECENT_FRAMES = 100;
inline constexpr double SNAPSHOT_MIN_INTERVAL_SEC = 1.0;
inline constexpr double SNAPSHOT_HEARTBEAT_SEC = 3.0;
inline constexpr std::array<std::string_view, 4> CP_HEALTH_KINDS = {"durer_link", "queue_overflow", "fido_wrapper",
                                                                    "cp_error"};
inline constexpr std::array<std::string_view, 8> _PAGE_STATE_KINDS = {
    "screen_tiles", "rebuild", "provider_loaded", "settings_changed",
    "durer_link",   "queue_overflow", "fido_wrapper", "cp_error"};
inline constexpr std::array<std::string_view, 7> _ACTIVITY_KINDS = {
    "logonui_calls", "ceremony_finished", "sign_in_blocked", "logon_result", "ceremony_started", "auto_start", "fido"};
inline constexpr std::size_t CP_SCREEN_LOG_SESSIONS_MAX = 16;
inline constexpr std::size_t CP_DUMP_REASON_MAX = 64;
inline constexpr double CP_DUMP_REQUEST_TTL_SEC = 30.0;
inline constexpr std::size_t CP_DUMP_PENDING_MAX = 32;
inline constexpr std::array<std::string_view, 2> CEREMONY_KINDS = {"ceremony_started", "ceremony_finished"};
inline constexpr std::array<std::string_view, 3> SMARTCARD_KINDS = {"ceremony_started", "ceremony_finished",
                                                                    "logon_result"};

inline constexpr std::string_view PIPE_NAME = "\\\\.\\pipe\\TalvenorDurerCP";
inline constexpr std::string_view PIPE_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Read and write waits of a session, and the wait slice of the accept loop.
inline constexpr int SESSION_READ_SLICE_MS = 250;
inline constexpr int SESSION_WRITE_TIMEOUT_MS = 3000;
// A queued frame waits for room in slices of this, so that a close ends the wait.
inline constexpr int SESSION_WRITE_SLICE_MS = 100;
// Frames queued for a session and not yet written; one more closes the session.
inline constexpr std::size_t SESSION_SEND_QUEUE_MAX = 32;
inline constexpr int ACCEPT_WAIT_SLICE_MS = 200;
inline constexpr double SQUATTER_BACKOFF_SEC = 5.0;
inline constexpr double CREATE_BACKOFF_SEC = 2.0;
inline constexpr double STOP_TIMEOUT_SEC = 5.0;
inline constexpr double DRAIN_TIMEOUT_SEC = 2.0;
// Badge identity reports: workers running at once, reports waiting for one.
inline constexpr std::size_t IDENTITY_WORKERS_MAX = 4;
inline constexpr std::size_t IDENTITY_QUEUE_MAX = 16;
// Disconnect and card-refresh requests, each kind on its own workers: running
// at once, waiting for one.
inline constexpr std::size_t REQUEST_WORKERS_MAX = 4;
inline constexpr std::size_t REQUEST_QUEUE_MAX = 16;
// The longest text of a provider's card-scan diagnostics in a log line.
inline constexpr std::size_t CARD_REFRESH_LOG_TEXT_MAX = 256;
// Longest wait of the destructor for the session and worker threads.
inline constexpr double THREAD_JOIN_BOUND_SEC = 5.0;
// The deepest JSON nesting a frame may carry (as deep as the parser goes).
inline constexpr std::size_t FRAME_JSON_MAX_DEPTH = 1000;

// ---- frame codec (pure) ------------------------------------------------------------

struct FrameHeader {
  std::uint16_t msg_type = 0;
  std::uint32_t seq = 0;
  std::uint32_t length = 0;
};

void pack_header(const FrameHeader& header, std::uint8_t* out);
FrameHeader unpack_header(const std::uint8_t* in);

// Compact JSON with every non-ASCII character escaped (Python's
// json.dumps(separators=(",", ":")) as the agent writes payloads).
std::string encode_payload(const Json& payload);

enum class EncodeError { None, Unserialisable, TooLarge };
struct Encoded {
  EncodeError error = EncodeError::None;
  std::size_t payload_size = 0;
  std::string what;  // the serialiser's message when Unserialisable
};
// Writes header and payload into `out` (replacing what it held); on an error
// `out` is empty.
Encoded encode_frame(std::uint16_t msg_type, const Json& payload, std::uint32_t seq, std::string& out);

enum class FrameCheck {
  Frame,      // `payload` holds an object, or nothing for length 0
  Runt,       // fewer bytes than the header
  OverCap,    // declared length over MAX_PAYLOAD
  Mismatch,   // declared length and message size differ
  BadJson,    // not UTF-8 or not JSON (`error`)
  NotObject,  // JSON, but not an object
};
struct CheckedFrame {
  FrameCheck check = FrameCheck::Runt;
  FrameHeader header;
  std::size_t size = 0;  // bytes of the message
  std::optional<Json> payload;
  std::string error;
};
// The checks of one received message, in the protocol's order.
CheckedFrame check_frame(std::span<const std::uint8_t> message);

// The HELLO's protocol member equals DURER_PROTOCOL_VERSION: the number 1 or
// 1.0; true, "1" or a missing member do not.
bool protocol_matches(const Json* protocol);

// Two setting values are the same when they compare equal or are both NaN.
bool _same(const Json& a, const Json& b);

// ---- reply payloads (pure) ------------------------------------------------------------
// The agent's answers to the provider's requests; each goes out with sequence
// number 0, whatever the request carried.

// A connect or disconnect step for the tile.
Json connect_progress_payload(const Json& hint_id, int state, std::string_view message);
// The one outcome of a connect or disconnect; a null hint id is sent as "".
Json connect_result_payload(const Json& hint_id, bool ok, int error_code, std::string_view message);
// The outcome of a card refresh; ok and refreshed hold exactly for "healed".
Json card_refresh_result_payload(const Json& hint_id, std::string_view outcome, std::string_view message);
// The ask for the providers' call records; nullopt when the request id is
// refused. A reason that is no text or is empty is sent as "console".
std::optional<Json> cp_dump_request_payload(const Json& request_id, const Json& reason);
// A request member as text: "" for null, a text unchanged, anything else in
// Python's str() form.
std::string hint_text(const Json& hint_id);

// ---- CTAP-quiet window (process-wide) --------------------------------------------------
// While open, other device code holds back its badge traffic and device scans
// so that a logon-screen connect and the sign-in after it are not disturbed.

inline constexpr double CTAP_QUIET_AFTER_CONNECT_SEC = 15.0;
// Opens the window, or keeps it open, for at least `seconds` from now on the
// monotonic clock; never shortens it.
void _arm_ctap_quiet(double seconds = CTAP_QUIET_AFTER_CONNECT_SEC);
// True while the window is open. Any thread; never blocks for long.
bool ctap_quiet_active();
// The clock the window runs on (null: the system clock); closes the window.
void set_ctap_quiet_clock(const core::Clock* clock);

// ---- the record a connect or disconnect ends with -------------------------------------

struct ConnectResult {
  bool ok = false;
  int error_code = ERR_INTERNAL;
  std::string message;
};

inline constexpr double DEFAULT_CONNECT_BUDGET_SEC = 10.0;
inline constexpr double CONNECT_POLL_SEC = 0.05;

// What the connect service needs of a connect executor. `progress` reports a
// connect state with its tile text; `cancelled` is polled where the executor
// can give up. Disconnect and the card identity bump are optional: an
// executor without them throws ExecutorLacks from disconnect (the request
// answers an internal error) and says no from offers_bump_card_identity.
class ExecutorLacks : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ConnectExecutor {
 public:
  using Progress = std::function<void(int state, const std::string& message)>;
  using Cancelled = std::function<bool()>;
  virtual ~ConnectExecutor() = default;
  virtual bool available() = 0;
  virtual ConnectResult connect(const std::string& mac, std::optional<double> budget_sec, const Progress& progress,
                                const Cancelled& cancelled, bool force_relink = false) = 0;
  virtual ConnectResult disconnect(const std::string& mac) {
    (void)mac;
    throw ExecutorLacks("the connect executor has no disconnect");
  }
  virtual bool offers_bump_card_identity() const { return false; }
  // The bridge's new card identity epoch, or none when there is nothing to bump.
  virtual std::optional<std::int64_t> bump_card_identity() {
    throw ExecutorLacks("the connect executor has no card identity bump");
  }
};

// ---- session -------------------------------------------------------------------------

class Session;
using SessionPtr = std::shared_ptr<Session>;

// What a session needs of its server.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual bool host_stopping() const = 0;
  virtual const core::Clock& host_clock() const = 0;
  virtual std::string host_durer_version() const = 0;
  // The longest wait of one frame write for room in the pipe.
  virtual std::chrono::milliseconds host_write_timeout() const {
    return std::chrono::milliseconds(SESSION_WRITE_TIMEOUT_MS);
  }
  // The HINTS payload (the roster's wire form).
  virtual Json hints_payload() = 0;
  virtual void _drop_session(const SessionPtr& session) = 0;
  virtual void _emit(std::string_view kind, int tier, const Json& hint_id, const Json& session, const Json& data) = 0;
  virtual void on_cp_event(const SessionPtr& session, const Json& obj) = 0;
  // Whether a request of this type has a handler; without one the session
  // answers "unsupported message".
  virtual bool handles(std::uint16_t msg_type) const = 0;
  virtual void request_connect(const SessionPtr& session, const Json& hint_id, const Json& timeout_ms,
                               bool force_relink) = 0;
  virtual void request_disconnect(const SessionPtr& session, const Json& hint_id) = 0;
  virtual void request_card_refresh(const SessionPtr& session, const Json& obj) = 0;
  // Queues the report for an identity worker; returns at once.
  virtual void request_badge_identity(const SessionPtr& session, const Json& obj) = 0;
  virtual void cancel_connect(const Json& hint_id) = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<platform::pipe::Connection> h, SessionHost& server, std::string tag);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One frame to the client, whole or not at all, written on the calling
  // thread (on the session's own thread after the frames queued before it).
  // Any thread.
  bool send(std::uint16_t msg_type, const Json& payload, std::uint32_t seq = 0);

  enum class ReadKind { Failure, Nothing, Frame };
  struct ReadOutcome {
    ReadKind kind = ReadKind::Failure;
    std::uint16_t msg_type = 0;
    std::uint32_t seq = 0;
    std::optional<Json> payload;
  };
  ReadOutcome read_frame(int timeout_ms);

  // Records the reason (the first one wins) and marks the session dead; its
  // thread ends it within one read slice. Any thread.
  void close(std::string_view reason);
  void _note_close(std::string_view reason);
  std::optional<std::string> _expired_reason(std::optional<double> now = std::nullopt) const;
  // The session's thread: serves until it ends, then tears down.
  void serve();
  void _dispatch(std::uint16_t msg_type, std::uint32_t seq, const std::optional<Json>& obj);
  bool _write_raw(std::span<const std::uint8_t> data);
  // Queues a frame for a session whose HELLO has been acknowledged, never
  // ahead of the acknowledgement nor lost beside it; the session's own thread
  // writes it. False when not greeted, closed, unencodable or when the queue
  // was full (the session is then closed). Never waits for the pipe.
  bool send_greeted(std::uint16_t msg_type, const Json& payload);
  // Frames queued and not yet written (or being written); whether a hints
  // frame is among them.
  std::size_t queued() const;
  bool hints_queued() const;
  // Ends a session that never served (its thread could not start): dead,
  // dropped, handle closed.
  void abandon();

  const std::string tag;
  bool handshaken() const { return handshaken_.load(); }
  bool dead() const { return dead_.load(); }
  double _opened_mono() const { return opened_mono_; }
  std::int64_t opened_at_ms() const { return opened_at_ms_; }
  std::uint64_t frames_in() const { return frames_in_.load(); }
  std::uint64_t events_in() const { return events_in_.load(); }
  std::optional<std::int64_t> last_frame_at_ms() const;
  // The HELLO's client member (cut to 80 characters) and protocol, null before.
  Json client() const;
  Json protocol() const;
  std::optional<std::string> close_reason() const;
  bool closed_by_durer() const;
  // The bridge member of the last hints payload written; nullopt: none (absent).
  std::optional<Json> last_bridge() const;
  // The telemetry trace level (the policy's cp_event_level) of the last hints
  // payload written that carried one; null before.
  Json cp_level_sent() const;

  // Written by the session's own thread, in order.
  struct Outgoing {
    std::string frame;
    bool hints = false;
    Json level;  // the trace level the frame carries, null when none
  };

 private:
  void handshake(const Json& obj, std::uint32_t seq);
  void unsupported(std::uint16_t msg_type);
  void close_handle();
  double mono_now() const;
  // send() without writing the queue first.
  bool send_now(std::uint16_t msg_type, const Json& payload, std::uint32_t seq);
  // Writes the queued frames (the session's own thread).
  void flush_queue();
  // Waits up to `timeout_ms` for a frame from the client or a queued frame;
  // true when the client's end is readable (or broken).
  bool wait_readable(int timeout_ms);
  bool on_own_thread() const { return serving_thread_.load() == std::this_thread::get_id(); }
  void note_hints_written(const Json& payload);

  std::unique_ptr<platform::pipe::Connection> h_;
  SessionHost& server_;
  std::atomic<bool> handshaken_{false};
  std::atomic<bool> dead_{false};
  std::mutex _write_lock;  // one whole frame write; the handle's close
  mutable std::mutex fields_lock_;  // client_, protocol_, close reason, last_bridge_, cp_level_sent_, last_frame_at_ms_
  Json client_ = nullptr;
  Json protocol_ = nullptr;
  std::int64_t opened_at_ms_;
  double opened_mono_;
  std::optional<std::string> close_reason_;
  bool closed_by_durer_ = false;
  std::atomic<std::uint64_t> frames_in_{0};
  std::atomic<std::uint64_t> events_in_{0};
  std::optional<std::int64_t> last_frame_at_ms_;
  std::optional<Json> last_bridge_;
  Json cp_level_sent_ = nullptr;
  std::vector<std::uint8_t> read_buffer_;
  // queue_, pending_, hints_pending_, and handshaken_ turning true; taken
  // before fields_lock_, never held while writing.
  mutable std::mutex queue_lock_;
  std::deque<Outgoing> queue_;
  std::size_t pending_ = 0;        // queued plus the one being written
  std::size_t hints_pending_ = 0;  // hints frames among them
  platform::pipe::WakeEvent queue_wake_;  // a frame was queued, or the session closed
  std::atomic<std::thread::id> serving_thread_{};
};

// ---- server --------------------------------------------------------------------------

// What other subsystems add to the server; every member may stay empty.
struct CpServerHooks {
  // One pass of the PIV identity probe (refresh loop); empty: no probing.
  std::function<void()> probe_piv_identity;
  // Sign-in attribution: corr, kind, subject_sid, ok, hint_id, mac.
  std::function<void(const Json& corr, const std::string& kind, const Json& subject_sid, const Json& ok,
                     const Json& hint_id, const Json& mac)>
      note_ceremony;
  // Smart-card sign-in tagging: kind, corr, data, mac.
  std::function<void(const std::string& kind, const Json& corr, const Json& data, const Json& mac)> note_cp_event;
  // The attribution module's state for telemetry_stats ("attribution").
  std::function<Json()> attribution_state;
  // The name cache's set_use_credential, and the sign-in monitor's set_name_from_credential.
  std::function<void(bool)> set_use_credential;
  std::function<void(bool)> set_name_from_credential;
  // A connect request noted for sign-in attribution (hint id, MAC), and the
  // FIDO nudge after a connect through a bridge (reason); empty: the sign-in
  // helpers' own.
  std::function<void(const Json& hint_id, const Json& mac)> note_connect;
  std::function<bool(const std::string& reason)> nudge_fido;
  // The guard against another process holding the pipe name first: extra
  // open-mode flags, and whether a failed creation was reported as a squatter.
  std::function<int()> squat_flags;
  std::function<bool(int code, int flags)> squat_failed;
};

// Something the server starts and stops with itself (name warmer, USB watcher).
struct CpCompanion {
  std::function<void()> start;
  std::function<void()> stop;
};

class CpBridgeServer final : public SessionHost {
 public:
  static constexpr double DURER_FRAME_RATE = 5.0;
  static constexpr double DURER_FRAME_BURST = 60.0;
  static constexpr double CP_EVENT_RATE = 2.0;
  static constexpr double CP_EVENT_BURST = 120.0;

  struct Options {
    // The observation source of the refresh pass: a JSON array.
    std::function<Json()> observe;
    std::shared_ptr<ConnectExecutor> executor;
    std::shared_ptr<cp_hint_roster::HintRoster> roster;  // null: a new roster with defaults
    std::string pipe_name = std::string(PIPE_NAME);
    std::string sddl = std::string(PIPE_SDDL);
    std::string durer_version;
    double refresh_interval = REFRESH_INTERVAL_SEC;
    std::optional<CpCompanion> name_warmer;
    std::optional<std::string> incident_dir;
    // Time of intervals, the handshake limit, budgets and back-offs (the
    // system clock when null); must outlive the server.
    const core::Clock* clock = nullptr;
    // Starts the server's threads; default_thread_starter() when empty.
    ThreadStarter start_thread;
    // IU of the access rule.
    platform::pipe::SessionProbe has_session = platform::pipe::has_logind_session;
    // The incident writer's options (tests).
    SinkOptions incident_options;
    // The longest wait of one frame write for room in a session's pipe (tests).
    std::chrono::milliseconds session_write_timeout{SESSION_WRITE_TIMEOUT_MS};
    // Pauses of the account look-up retries (the system sleeper when null).
    core::Sleeper* sleeper = nullptr;
    // The account look-up of a badge identity report (empty: the machine's).
    std::function<std::string(const std::string& sid)> upn_for_sid;
    // The card check of the card-cache healer (empty: the PC/SC read).
    std::function<std::pair<std::optional<bool>, std::string>()> certificate_present;
  };

  static constexpr int _UPN_LOOKUP_TRIES = 4;
  static constexpr double _UPN_LOOKUP_GAP_SEC = 1.0;

  explicit CpBridgeServer(Options options);
  ~CpBridgeServer() override;
  CpBridgeServer(const CpBridgeServer&) = delete;
  CpBridgeServer& operator=(const CpBridgeServer&) = delete;

  // Hooks and companions are set before start().
  void set_hooks(CpServerHooks hooks);
  void set_usb_watcher(std::optional<CpCompanion> watcher);
  // Sinks may be replaced at any time.
  void set_event_sink(std::function<void(Json)> sink, std::function<void(double)> durable_stop = {});
  void set_event_sink(const std::shared_ptr<CpEventSink>& sink);
  void set_live_sink(std::function<void(Json)> sink, std::function<void(double)> flush = {});
  void set_live_sink(const std::shared_ptr<CpLivePublisher>& sink);
  // The presence lock and the session-sink token it was given (connect service).
  void set_presence_lock(std::shared_ptr<cp_presence_lock::PresenceLock> lock, std::optional<std::uint64_t> session_sink);
  // The logon side's pieces that the assembly fills; each may stay empty.
  void set_names(std::shared_ptr<cp_badge_names::BadgeNameCache> names);
  std::shared_ptr<cp_badge_names::BadgeNameCache> names() const;
  // Reads the bridge's connected slots now: {mac: slot}, null when unreadable.
  void set_connected_fresh(std::function<Json()> read);
  // The USB badge watcher, started and stopped with the server.
  void set_usb_badge_watcher(std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> watcher);
  std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb_badge_watcher() const;
  const std::shared_ptr<ConnectExecutor>& executor() const { return _executor; }

  // ---- lifecycle ----
  bool start();
  void stop(double timeout = STOP_TIMEOUT_SEC);
  void _drain_sinks(double timeout = DRAIN_TIMEOUT_SEC);
  void _broadcast(std::uint16_t msg_type, const Json& payload);
  void _add_session(const SessionPtr& session);
  void _forget_session_screen(const Json& tag);
  std::vector<SessionPtr> sessions() const;
  bool stopping() const { return stopping_.load(); }
  bool accept_thread_alive() const;

  // ---- agent frames ----
  void _emit(std::string_view kind, int tier, const Json& hint_id = nullptr, const Json& session = nullptr,
             const Json& data = nullptr) override;
  bool _durer_frame_allowed();
  void _emit_connect_requested(const Session* session, const Json& hint_id, const std::string& outcome,
                               const Json& reason, double budget);
  void _emit_connect_progress(const Json& hint_id, const Json& state);
  void _emit_outcome(const std::string& kind, const Json& hint_id, const Json& ok, const Json& error_code,
                     const Json& message, double started);
  void _remember_relayed(const Json& event);
  void _note_activity(const Json& event);
  double logon_screen_quiet_for() const;
  // Marks logon-screen activity now (a connect request).
  void note_connect_activity();
  // The hint id of the connect in flight (connect service); null when none.
  void set_connect_hint(std::optional<std::string> hint_id);
  // Asks the connect in flight to give up: set by a cancel and by stop,
  // cleared when a connect is admitted.
  void set_cancel_flag(bool on) { _cancel_flag.store(on); }
  bool cancel_requested() const { return _cancel_flag.load(); }

  // ---- provider event intake ----
  void on_cp_event(const SessionPtr& session, const Json& obj) override;
  bool _event_allowed();
  void _remember_page_state(const Json& frame);
  bool _screen_log_changed(const Json& frame);
  int _cp_event_log_level(const Json& frame);
  Json _roster_snapshot() const;
  Json telemetry_stats();
  void reconfigure(const Json& updates);
  void _arm_presence_lock(const Json& payload);
  // The provider frame built from a payload (without "durer_ts_ms" taken from
  // the clock when `arrival_ms` is given).
  Json provider_frame(const Json& obj, const Json& session_tag, std::optional<std::int64_t> arrival_ms = {}) const;

  // ---- connect service ----
  // The connect budget in seconds: 10.0 for an empty value, else within 2..30.
  static double _connect_budget(const Json& timeout_ms);
  void _connect_worker(const SessionPtr& session, const std::string& hint_id, const std::string& mac, double budget,
                       bool force_relink);
  void _release_connect();
  void _disconnect_worker(const SessionPtr& session, const std::string& hint_id, const std::string& mac);
  void _card_refresh_worker(const SessionPtr& session, const std::string& hint_id, const Json& symptom);
  // The identity report's normalised MAC when it was accepted, null when refused.
  Json note_badge_identity(const SessionPtr& session, const Json& obj);
  std::string _upn_for_sid_with_retry(const std::string& sid);
  // The last step of the connect in flight (tests).
  std::optional<std::pair<int, std::string>> connect_progress() const;
  std::shared_ptr<cp_card_cache_heal::CardCacheHealer> card_healer() const;
  // Worker threads still running, request workers counted while they run a job (tests).
  std::size_t workers_alive() const;
  // Joins the request workers that have ended.
  void _reap_workers();

  // ---- presence-lock attachment ----
  struct PresenceAttach {
    std::function<std::optional<Json>()> connected;
    std::function<std::optional<machine::ConsoleState>()> console;  // empty: machine::console_state
    std::function<bool(std::int64_t session_id)> locker;           // empty: the console locker
    cp_presence_lock::ReaderWatcherFactory reader_watcher;          // empty: see attach_presence_lock
    cp_presence_lock::BridgeId bridge_id;
    const core::Clock* clock = nullptr;  // the lock's clock; null: its own default
    std::function<void(std::function<void()>)> run_async;
    std::function<std::string(const Json& session_id)> provider_reader;  // empty: last_logged_on_provider
    std::shared_ptr<cp_presence_lock::PresenceLockStore> store;
    std::function<std::optional<std::int64_t>(std::int64_t session_id)> logon_time;
  };
  // Builds the server's presence lock and registers its session sink. The USB
  // badge watcher, when one is set, is read here once.
  void attach_presence_lock(PresenceAttach a);
  Json _armed_mac() const;
  std::function<std::optional<Json>()> _usb_aware_connected(std::function<std::optional<Json>()> connected,
                                                            std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb);
  cp_presence_lock::ReaderWatcherFactory _usb_aware_reader_watcher(std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb,
                                                                   cp_presence_lock::BridgeId bridge_id);
  // The reader watcher's handler for the armed badge: a reader removal while
  // the badge is on the cable is passed on as "whole again".
  cp_presence_lock::ReaderChange _usb_filtered(std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb,
                                               cp_presence_lock::ReaderChange on_change);
  bool _arm_presence_lock_from_session(const Json& mac, const Json& session_id, const Json& corr,
                                       const std::string& method);
  std::optional<std::string> usb_watch_mac() const;

  // ---- refresh loop ----
  void _refresh_once();
  void _push_trace_level();
  void _debug_tick(bool changed);
  void _probe_piv_identity();
  void _tick_presence_lock();
  // The trace level every live session has been given (refresh thread; tests).
  Json cp_level_sent() const { return _cp_level_sent; }

  // ---- call-record dump requests ----
  // Asks every live provider for its call record; the number of sessions
  // written to. Any thread.
  int request_cp_dump(const Json& request_id, const Json& reason = "console");
  void _note_dump_request(const std::string& rid, std::int64_t replies);
  void _forget_dump_request(const std::string& rid);
  // Whether a "logonui_calls" record answers a pending request (using one reply).
  bool _dump_reply_allowed(const Json& obj);
  // Pending request ids, oldest first (tests).
  std::vector<std::string> pending_dump_requests() const;

  // ---- debug snapshot ----
  // Eighteen sections, each computed and made JSON-safe on its own. Any thread.
  Json debug_state();
  Json _debug_sessions() const;
  Json _debug_roster() const;
  Json _debug_screen() const;
  Json _debug_rebuild() const;
  Json _debug_cp_settings() const;
  Json _debug_cp_health() const;
  Json _debug_presence_lock() const;
  bool running() const;

  // ---- state views (diagnostics, tests) ----
  std::vector<Json> _debug_recent() const;
  Json provider_loaded() const;
  Json screen() const;
  Json rebuild() const;
  Json cp_settings() const;
  Json cp_health() const;
  std::uint64_t ev_dropped() const;
  std::uint64_t durer_dropped() const;
  std::int64_t durer_seq() const;
  std::uint64_t session_no() const { return session_no_.load(); }
  cp_hint_roster::HintRoster& roster() { return *roster_; }
  const std::string& durer_version() const { return durer_version_; }
  const std::string& pipe_name() const { return pipe_name_; }
  std::size_t identity_queue_size() const { return identity_workers_.queued(); }
  // Disconnect and card-refresh requests waiting for a worker (tests).
  std::size_t disconnect_queue_size() const { return disconnect_workers_.queued(); }
  std::size_t card_refresh_queue_size() const { return refresh_workers_.queued(); }

  // ---- SessionHost ----
  bool host_stopping() const override { return stopping_.load(); }
  const core::Clock& host_clock() const override { return clock_; }
  std::string host_durer_version() const override { return durer_version_; }
  std::chrono::milliseconds host_write_timeout() const override { return write_timeout_; }
  Json hints_payload() override { return roster_->wire_payload(); }
  void _drop_session(const SessionPtr& session) override;
  bool handles(std::uint16_t msg_type) const override;
  void request_connect(const SessionPtr& session, const Json& hint_id, const Json& timeout_ms,
                       bool force_relink) override;
  void request_disconnect(const SessionPtr& session, const Json& hint_id) override;
  void request_card_refresh(const SessionPtr& session, const Json& obj) override;
  void request_badge_identity(const SessionPtr& session, const Json& obj) override;
  void cancel_connect(const Json& hint_id) override;

  // ---- accept loop pieces (tests) ----
  void _accept_loop();
  // Lists the session and starts its thread; a session whose thread cannot
  // start is dropped and the error thrown.
  void _serve_session(const SessionPtr& session, const std::string& thread_name);
  void _refresh_loop();

 private:
  struct EventSinkSlot {
    std::function<void(Json)> call;
    std::function<void(double)> durable_stop;
  };
  struct LiveSinkSlot {
    std::function<void(Json)> call;
    std::function<void(double)> flush;
  };
  enum class WaitResult { Connected, NoClient, Backoff, Broken };

  double mono() const;
  std::int64_t wall_ms() const;
  bool backoff(double seconds);
  WaitResult _wait_for_client(platform::pipe::Listener& listener, std::unique_ptr<platform::pipe::Connection>& out);
  void admit(std::unique_ptr<platform::pipe::Connection> connection);
  // Joins the session threads that have ended, and with `until` waits for the
  // others up to then; those still running stay listed.
  void reap_session_threads(std::optional<std::chrono::steady_clock::time_point> until);
  // Joins the listed threads that end by `until` (none: those already ended),
  // taking them out of the list under `mu` and joining with it released.
  static void join_threads_until(std::mutex& mu, std::vector<core::NamedThread>& threads,
                                 std::optional<std::chrono::steady_clock::time_point> until);
  // Starts a worker thread of the server (joined before it is destroyed); throws when it cannot start.
  void start_worker(const std::string& name, std::function<void()> body);
  bool usb_has(const std::string& mac);
  void send_to(const SessionPtr& session, std::uint16_t msg_type, const Json& payload);
  // Stops the presence lock's reader watcher and removes this server's session sink.
  void stop_presence_lock();
  std::shared_ptr<cp_presence_lock::PresenceLock> attached_presence_lock() const;
  Json resolve_mac(const Json& hint_id);
  void log_cp_event(const Json& frame);

  // Construction parameters.
  std::function<Json()> _observe;
  std::shared_ptr<ConnectExecutor> _executor;
  std::shared_ptr<cp_hint_roster::HintRoster> roster_;
  std::string pipe_name_;
  std::string _sddl;
  std::string durer_version_;
  double _refresh_interval;
  std::optional<CpCompanion> _name_warmer;
  std::optional<CpCompanion> _usb_watcher;
  const core::Clock& clock_;
  std::chrono::milliseconds write_timeout_;
  ThreadStarter start_thread_;
  platform::pipe::SessionProbe has_session_;
  CpServerHooks hooks_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> _cancel_flag{false};
  core::StopSignal stop_signal_;       // wakes the back-offs and the refresh sleep
  platform::pipe::WakeEvent stop_wake_;  // wakes the accept wait
  mutable std::mutex threads_lock_;    // _threads
  std::vector<core::NamedThread> _threads;
  std::vector<core::NamedThread> lingering_;  // threads a stop left running
  std::atomic<bool> accept_alive_{false};

  mutable std::mutex _sessions_lock;  // _sessions
  std::vector<SessionPtr> _sessions;
  std::atomic<std::uint64_t> session_no_{0};
  std::mutex session_threads_lock_;  // session_threads_
  std::vector<core::NamedThread> session_threads_;

  // Request workers: badge identity reports, disconnects, card refreshes.
  CpRequestWorkers identity_workers_;
  CpRequestWorkers disconnect_workers_;
  CpRequestWorkers refresh_workers_;

  // Sinks.
  mutable std::mutex sinks_lock_;  // event_sink_, live_sink_
  EventSinkSlot event_sink_;
  LiveSinkSlot live_sink_;

  // Provider-event budget.
  mutable std::mutex _ev_lock;
  double _ev_tokens = CP_EVENT_BURST;
  double _ev_tokens_at;
  std::uint64_t _ev_dropped = 0;
  std::mutex _reconfig_lock;

  // Agent frames.
  mutable std::mutex _frames_lock;  // _durer_seq, _recent_frames
  std::int64_t _durer_seq = 0;
  core::PackedJsonRing _recent_frames{RECENT_FRAMES};
  mutable std::mutex _durer_lock;  // _durer_tokens, _durer_tokens_at, _durer_dropped
  double _durer_tokens = DURER_FRAME_BURST;
  double _durer_tokens_at;
  std::uint64_t _durer_dropped = 0;

  // Activity marks (replaced whole; NaN: none).
  mutable std::mutex marks_lock_;  // _provider_loaded, _connect_hint
  Json _provider_loaded = nullptr;
  std::optional<std::string> _connect_hint;
  const double _started_mono;
  std::atomic<double> _activity_mono;
  std::atomic<double> _input_mono;

  // Logon-screen page state.
  mutable std::mutex _state_lock;
  Json _screen = nullptr;
  Json _rebuild = nullptr;
  Json _cp_settings = nullptr;
  Json _cp_health = Json::object();
  // Session tag -> (count, hidden_reason) of its last screen, oldest first.
  std::vector<std::pair<Json, std::pair<Json, Json>>> _screen_log_prev;

  CpIncidentWriter _incidents;

  // Refresh loop state: written by the refresh thread only, after construction.
  Json _cp_level_sent;
  Json _last_trace_level;
  std::optional<double> _snap_at;
  bool _snap_pending = false;

  // Pending dump requests, oldest first.
  struct DumpPending {
    double created = 0.0;
    std::int64_t replies_left = 0;
  };
  mutable std::mutex _dump_lock;  // _dump_pending; nothing else is done while held
  std::vector<std::pair<std::string, DumpPending>> _dump_pending;
  void _prune_dump_requests_locked(double now);

  // Presence lock (connect service).
  mutable std::mutex presence_lock_mu_;  // _presence_lock, _session_sink
  std::shared_ptr<cp_presence_lock::PresenceLock> _presence_lock;
  std::optional<std::uint64_t> _session_sink;
  std::function<std::string(const Json& session_id)> _provider_reader;
  mutable std::mutex usb_watch_mu_;  // _usb_watch_mac
  std::optional<std::string> _usb_watch_mac;
  // The presence lock's callbacks (its tick, lock attempts, reader watcher
  // and session sink) reach this server only through it; the destructor closes it.
  const std::shared_ptr<CallbackHandle<CpBridgeServer>> presence_handle_ =
      std::make_shared<CallbackHandle<CpBridgeServer>>(*this);

  // Connect service. The connect slot, hint and last step are under marks_lock_.
  bool _connect_busy = false;
  std::optional<std::pair<int, std::string>> _connect_progress;
  core::Sleeper& sleeper_;
  std::function<std::string(const std::string& sid)> upn_for_sid_;
  std::function<std::pair<std::optional<bool>, std::string>()> certificate_present_;
  mutable std::mutex pieces_mu_;  // _names, _connected_fresh, usb_badges_, _card_healer
  std::shared_ptr<cp_badge_names::BadgeNameCache> _names;
  std::function<Json()> _connected_fresh;
  std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb_badges_;
  std::shared_ptr<cp_card_cache_heal::CardCacheHealer> _card_healer;
  mutable std::mutex workers_mu_;  // workers_
  std::vector<core::NamedThread> workers_;
};

}  // namespace talvenor::logon
