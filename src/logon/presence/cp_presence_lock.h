// Presence lock: after a badge sign-in, watch the badge that signed the user
// in and, when it goes away, take the configured badge-absent action (nothing,
// a log entry and event, or locking the console session). The watch survives
// a restart of the service through a small state file.
//
// Inputs from other subsystems are callables given at construction and called
// through a guard that turns any failure into "no value". Every interval is
// measured on the lock's monotonic clock; the wall clock only stamps the
// arming time (state file, seconds since sign-in).
//
// Also here: the smart-card reader watcher that watches the reader the
// badge's bridge serves, the served-reader identification, the console
// locker, and the process-wide registry that connects presence locks to the
// event pipeline (session notes, event sink, recent locks).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "machine/console_session.h"
#include "platform/sessions.h"
#include "platform/smartcard.h"

namespace talvenor::logon::cp_presence_lock {

using Json = nlohmann::ordered_json;

// ---- Vocabulary ----------------------------------------------------------------

inline constexpr std::string_view ACTION_NONE = "none";
inline constexpr std::string_view ACTION_LOG = "log";
inline constexpr std::string_view ACTION_LOCK = "lock";
inline constexpr std::array<std::string_view, 3> ACTIONS = {ACTION_NONE, ACTION_LOG, ACTION_LOCK};
inline constexpr std::string_view DEFAULT_ACTION = ACTION_LOCK;

inline constexpr std::string_view SOURCE_LOGON_RESULT = "logon_result";
inline constexpr std::string_view SOURCE_SESSION = "session";
inline constexpr std::string_view SOURCE_WINDOWS_FIDO = "windows_fido";
inline constexpr std::array<std::string_view, 2> SESSION_SOURCES = {SOURCE_SESSION, SOURCE_WINDOWS_FIDO};

inline constexpr std::string_view ARMED_BY_TALVENOR_TILE = "talvenor_tile";
inline constexpr std::string_view ARMED_BY_WINDOWS_KEY = "windows_security_key";

inline constexpr std::string_view VIA_BRIDGE = "bridge";
inline constexpr std::string_view VIA_USB = "usb";
inline constexpr std::string_view SLOT_0 = "primary";

inline constexpr std::string_view TRIGGER_USB_UNPLUGGED = "usb_unplugged";
inline constexpr std::string_view TRIGGER_BRIDGE_LOST = "bridge_disconnected";
inline constexpr std::string_view TRIGGER_SLOT_MOVED = "slot_moved";
inline constexpr std::string_view TRIGGER_READER_REMOVED = "reader_removed";
inline constexpr std::string_view TRIGGER_CARD_REMOVED = "card_removed";

inline constexpr std::string_view OUTCOME_LOCKED = "locked";
inline constexpr std::string_view OUTCOME_WOULD_LOCK = "would_lock";
inline constexpr std::string_view OUTCOME_LOCK_FAILED = "lock_failed";

inline constexpr std::string_view IDLE = "idle";
inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view WATCHING = "watching";

inline constexpr double ARM_TIMEOUT_SEC = 90.0;
inline constexpr double SESSION_ARM_SETTLE_SEC = 2.0;
inline constexpr double SESSION_ARM_TIMEOUT_SEC = 10.0;
inline constexpr double LOCK_RETRY_SEC = 5.0;
inline constexpr double NONBADGE_SIGNIN_HOLD_SEC = 15.0;
inline constexpr double RESTORE_WAIT_SEC = 30.0;
inline constexpr double LOCK_TAG_SEC = 30.0;
inline constexpr std::size_t FAILED_VERDICT_MAX = 16;
inline constexpr int STORE_VERSION = 1;
inline constexpr std::string_view STORE_FILE = "presence_lock.json";
inline constexpr double WATCHER_STOP_TIMEOUT_SEC = 3.0;
// How long a tick that fired waits for the attempt it replaces to end.
inline constexpr double ATTEMPT_JOIN_SEC = 3.0;
inline constexpr double CONFIRM_SEC = 4.0;
inline constexpr double CONFIRM_POLL_SEC = 0.2;

inline constexpr std::array<std::string_view, 2> BADGE_METHODS = {"fido", "smartcard"};
inline constexpr std::string_view READER_MARK = "talvenor";

// Windows' ERROR_NOT_SUPPORTED: what a session disconnect answers here.
inline constexpr int ERROR_NOT_SUPPORTED = 50;

// The counters of a lock, in this order.
inline constexpr std::array<std::string_view, 7> STAT_KEYS = {
    "armed", "armed_from_session", "armed_from_windows_fido", "would_lock", "locked", "lock_failed", "restored"};

// ---- Small functions ---------------------------------------------------------------

// The trimmed, lower-cased action word of `value`; `default_action` when it
// has none (not a text, or not one of ACTIONS).
std::string normalize_action(const Json& value, std::string_view default_action = DEFAULT_ACTION);
// Trimmed, upper-cased, "-" replaced by ":"; null or empty gives "".
std::string norm_mac(const Json& mac);
// The normal form of a sign-in correlation id, or "".
std::string norm_corr(const Json& corr);
// The "armed_by" word of an arming source.
std::optional<std::string> armed_by(std::string_view source);

// ---- Reader identification ---------------------------------------------------------

using Baseline = std::vector<std::pair<std::string, bool>>;  // reader name -> card present
using Candidate = std::pair<std::optional<std::string>, std::optional<std::string>>;  // name, parent serial

// "ext" as a whole word, in any letter case.
bool is_aux_reader(std::optional<std::string_view> name);
std::optional<std::string> pick_served_reader(const std::vector<Candidate>& candidates,
                                              const std::optional<std::string>& bridge_id);
// The maker's readers whose state is known, with card presence; empty when
// there are no readers or no service; none when a smart-card call fails.
std::optional<Baseline> talvenor_readers(platform::smartcard::SmartCardApi& api);
// The reader the bridge serves and whether a card is in it; empty when none
// is identified or its state cannot be read.
Baseline served_reader_baseline(const std::optional<std::string>& bridge_id, platform::smartcard::SmartCardApi& api);
// Python's repr of the baseline map: {'Reader': True}.
std::string baseline_repr(const Baseline& baseline);

// ---- Reader watcher ------------------------------------------------------------------

using ReaderChange = std::function<void(const std::optional<std::string>& reason)>;

// What a presence lock needs of a reader watcher.
class ReaderWatch {
 public:
  virtual ~ReaderWatch() = default;
  virtual void start() = 0;
  virtual void stop(double timeout_sec = WATCHER_STOP_TIMEOUT_SEC) = 0;
  // The watched readers once formed; none before.
  virtual std::optional<Baseline> baseline() const = 0;
  // True on the watcher's own thread, which cannot wait for the watcher to end.
  virtual bool on_own_thread() const { return false; }
};

using ReaderWatcherFactory = std::function<std::unique_ptr<ReaderWatch>(ReaderChange on_change)>;
// A bridge identifier, or a function read once on the watcher's thread.
using BridgeId = std::variant<std::optional<std::string>, std::function<std::optional<std::string>()>>;

// Watches the served reader on a thread of its own ("PresenceLockReaders")
// and reports "card removed from %r", "reader %r removed", or no reason when
// the reader side is whole again; once per change, never after stop().
class SCardReaderWatcher final : public ReaderWatch {
 public:
  // The thread holds a share of `api` (none: the process's smart-card API),
  // of the callback and of the bridge identifier.
  SCardReaderWatcher(ReaderChange on_change, std::optional<Baseline> baseline = std::nullopt, BridgeId bridge_id = {},
                     std::shared_ptr<platform::smartcard::SmartCardApi> api = nullptr,
                     double stop_timeout_sec = WATCHER_STOP_TIMEOUT_SEC);
  // An API the caller keeps alive for as long as the thread runs.
  SCardReaderWatcher(ReaderChange on_change, std::optional<Baseline> baseline, BridgeId bridge_id,
                     platform::smartcard::SmartCardApi& api, double stop_timeout_sec = WATCHER_STOP_TIMEOUT_SEC);
  // Stops (cancelling its wait) and joins the thread within the stop
  // time-out. Past it, the thread's name and kernel id are logged, and a
  // thread that holds its API is handed to core::keep_outlived, which joins
  // it once it ends; with a borrowed API it goes on cancelling until the
  // thread ends, which is never left running on what it borrowed.
  ~SCardReaderWatcher() override;
  SCardReaderWatcher(const SCardReaderWatcher&) = delete;
  SCardReaderWatcher& operator=(const SCardReaderWatcher&) = delete;

  void start() override;
  // Flag, wake, cancel; then (not on the watcher's thread) waits up to
  // `timeout_sec`, repeating the cancel every 50 ms so that a wait entered
  // just after the flag was tested still ends.
  void stop(double timeout_sec = WATCHER_STOP_TIMEOUT_SEC) override;
  std::optional<Baseline> baseline() const override;
  bool on_own_thread() const override;

  struct Shared;  // state shared with the thread

 private:
  SCardReaderWatcher(ReaderChange on_change, std::optional<Baseline> baseline, BridgeId bridge_id,
                     std::shared_ptr<platform::smartcard::SmartCardApi> api, double stop_timeout_sec, bool api_held);

  std::shared_ptr<Shared> shared_;
  const double stop_timeout_sec_;  // the destructor's stop
  const bool api_held_;            // false: the API is borrowed, the thread must end before we do
  core::NamedThread thread_;
  bool started_ = false;
};

// ---- State file --------------------------------------------------------------------

// Program data (PROGRAMDATA unset or empty: the default) / "presence_lock.json".
std::filesystem::path default_store_path();

class PresenceLockStore {
 public:
  explicit PresenceLockStore(std::filesystem::path path) : path_(std::move(path)) {}
  // The saved JSON object; none when missing, unreadable or not an object.
  std::optional<Json> load() const;
  // Writes the record atomically (mode 0600); false on an I/O failure, the
  // previous file unchanged.
  bool save(const Json& record) const;
  void clear() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The fields of a saved record that a restore needs; none when not usable.
struct SavedWatch {
  std::string mac;
  std::int64_t session_id = 0;
  std::int64_t logon_time = 0;
};
std::optional<SavedWatch> usable_record(const Json& record);

// ---- The presence lock ---------------------------------------------------------------

using SessionId = std::int64_t;

struct PresenceLockInputs {
  // The badge_absent_action setting as JSON; none (or a throw) gives DEFAULT_ACTION.
  std::function<std::optional<Json>()> config;
  // Badge MAC -> slot name, or none when the bridge side cannot be read.
  std::function<std::optional<Json>()> connected;
  std::function<std::optional<machine::ConsoleState>()> console;
  // Runs on the attempt's thread and may outlive a cancel_attempts that
  // timed out (a logind call cannot be cut short): it must not use its owner.
  std::function<bool(SessionId)> locker;
  ReaderWatcherFactory reader_watcher;
  const core::Clock* clock = nullptr;  // default: the system clock
  std::function<void(const std::string& kind, const Json& data)> emit;
  // Runs a lock attempt; default: one owned "PresenceLock" thread per attempt.
  std::function<void(std::function<void()>)> run_async;
  std::shared_ptr<PresenceLockStore> store;
  std::function<std::optional<std::int64_t>(SessionId)> logon_time;
  std::function<std::optional<bool>(SessionId)> signed_in_by_us;
  std::function<std::optional<std::string>(const std::string& mac)> transport;
};

class PresenceLock : public std::enable_shared_from_this<PresenceLock> {
 public:
  static std::shared_ptr<PresenceLock> create(PresenceLockInputs inputs);
  ~PresenceLock();
  PresenceLock(const PresenceLock&) = delete;
  PresenceLock& operator=(const PresenceLock&) = delete;

  void note_logon(const Json& mac, const Json& ntstatus, const Json& corr = nullptr);
  bool note_session_logon(const Json& mac, std::optional<SessionId> session_id, const Json& corr = nullptr,
                          std::string_view source = SOURCE_SESSION);
  bool note_session_locked(std::optional<SessionId> session_id);
  void disarm(const std::string& why);
  void tick();
  // Stops the reader watcher; the state and the saved watch stay.
  void stop();
  // Cancels the lock attempts fired so far and waits until `deadline` for
  // them to end. A cancelled attempt starts no further call to its owner's
  // inputs (emit, the reader watcher, the store) and reports no event; the
  // console locker's confirm wait ends at its next poll, and a locker inside
  // a logind call finishes that call on its own, holding only this lock.
  // Attempts fired afterwards run as usual. True when none is left running.
  // False when one still runs at the deadline; then only an attempt that was
  // already inside a call to its owner can still reach the owner, and that
  // call was waited for until the deadline. For an owner that stops or goes.
  bool cancel_attempts(std::chrono::steady_clock::time_point deadline);
  Json snapshot();
  std::string action();

  // Watch fields, for owners and diagnostics.
  std::string state() const;
  std::optional<std::string> mac() const;
  std::optional<SessionId> session_id() const;
  std::optional<std::string> source() const;
  double armed_at() const;
  std::optional<std::string> last_reason() const;
  std::map<std::string, std::int64_t> stats() const;
  bool locking() const { return locking_.load(); }

 private:
  explicit PresenceLock(PresenceLockInputs inputs);

  // One consistent copy of the watch fields.
  struct WatchView {
    std::string state;
    std::optional<std::string> mac;
    std::optional<SessionId> session_id;
    std::optional<std::string> source;
    std::optional<SessionId> expect_session;
    double armed_at = 0.0;
    double armed_mono = 0.0;
    double armed_elapsed = 0.0;
  };
  WatchView view() const;

  struct Removal {
    std::string trigger;
    std::string reason;
  };

  class TickHold;
  // After the outermost tick holder let go: stops the ended watchers, joins
  // the attempts its tick replaced and runs the ticks reader reports asked
  // for (`may_wait`: not on a watcher thread).
  void after_tick(bool may_wait, std::vector<core::NamedThread> replaced) noexcept;
  bool holds_tick() const;
  // Stops and drops the watchers taken out of service (not from their own thread).
  void reap_watchers();

  template <class F>
  auto safe(F&& fn) -> decltype(fn());
  void remember_failed(const Json& corr);
  void persist();
  void forget();
  void restore(double now_mono, const std::optional<std::string>& cstate, std::optional<SessionId> csid);
  void start_watcher();
  void stop_watcher();
  void on_reader_change(std::uint64_t generation, const std::optional<std::string>& reason);
  void tick_locked();
  std::string via();
  std::optional<Removal> removal();
  void fire(const std::string& action, const std::string& reason, const std::string& trigger, bool retry);
  void notify(const std::string& kind, const Json& data);
  void attempt(SessionId sid, Json detail, std::uint64_t generation);
  // Joins the owned attempt threads (all, or those whose body has ended)
  // that end by `deadline` (never this one); true when none of them is left.
  enum class AttemptJoin { all, ended };
  bool join_attempts(std::chrono::steady_clock::time_point deadline, AttemptJoin which);
  void attempt_failed(SessionId sid, Json detail);
  void bump(std::string_view key, int delta = 1);
  void set_state(std::string_view state);  // lock_ held
  double mono() const;
  double wall() const;

  PresenceLockInputs in_;
  const core::Clock& clock_;

  std::recursive_mutex tick_lock_;  // a whole tick; note_session_locked
  int tick_depth_ = 0;              // tick_lock_: its holder's nesting
  std::atomic<std::thread::id> tick_owner_{};  // the thread holding tick_lock_, if any
  std::atomic<bool> reader_pending_{false};    // a reader report waits for a tick
  mutable std::mutex lock_;         // the watch fields, stats, failed corrs
  std::string state_{IDLE};
  std::atomic<bool> idle_{true};  // state_ == IDLE, readable without lock_
  std::optional<std::string> mac_;
  std::optional<SessionId> session_id_;
  double armed_at_ = 0.0;        // wall clock
  double armed_mono_ = 0.0;      // monotonic, for the arming time-outs
  // Seconds since the sign-in already past at armed_mono_ (a watch taken back
  // after a restart); the time since sign-in runs on the monotonic clock.
  double armed_elapsed_ = 0.0;
  std::optional<std::string> source_;
  std::optional<SessionId> expect_session_;
  std::vector<std::string> failed_corrs_;
  std::optional<double> ok_nonbadge_mono_;
  bool acted_ = false;
  double acted_mono_ = 0.0;
  std::optional<std::string> last_reason_;
  std::map<std::string, std::int64_t> stats_;
  std::atomic<bool> locking_{false};
  std::atomic<bool> fail_reported_{false};

  std::mutex watcher_mu_;  // watcher_, reader_reason_, watcher_gen_
  std::unique_ptr<ReaderWatch> watcher_;
  std::optional<std::string> reader_reason_;
  std::uint64_t watcher_gen_ = 0;  // bumped by each start and stop: a report carries its watcher's
  struct Retired {
    std::unique_ptr<ReaderWatch> watch;
    bool stopped = false;
  };
  std::vector<Retired> retired_;  // watchers out of service, to stop and drop outside the tick lock

  bool restore_pending_ = false;  // tick lock
  std::optional<double> restore_since_mono_;

  // Cancelling attempts: an attempt of an older generation is cancelled.
  std::mutex attempt_mu_;  // attempt_gen_ changes, the two counts; pairs with attempt_cv_
  std::condition_variable attempt_cv_;
  std::atomic<std::uint64_t> attempt_gen_{0};
  int attempts_running_ = 0;  // attempt bodies under way
  int attempt_calls_ = 0;     // attempts inside their calls to the owner

  std::mutex runner_mu_;  // attempts_
  std::vector<core::NamedThread> attempts_;  // the default runner's threads
  // Attempts a tick's new one replaced, joined by that tick's holder after it
  // lets go of the tick lock (tick lock).
  std::vector<core::NamedThread> replaced_attempts_;
};

// ---- Console locker ------------------------------------------------------------------

using Locker = std::function<bool(std::optional<SessionId>)>;

// Locks the session through logind when a user is signed in there.
bool lock_in_session(SessionId session_id, platform::sessions::SessionApi& api = platform::sessions::system_sessions());
// No Linux counterpart: a warning and false.
bool disconnect_session(SessionId session_id);

Locker make_console_locker(std::function<std::optional<machine::ConsoleState>()> console,
                           double confirm_sec = CONFIRM_SEC, std::function<bool(SessionId)> lock = nullptr,
                           std::function<bool(SessionId)> disconnect = nullptr,
                           std::function<void(double)> sleep = nullptr, const core::Clock* clock = nullptr);

// ---- Process-wide registry -------------------------------------------------------------

using SessionSink = std::function<bool(const Json& mac, const Json& session_id, const Json& transaction_id,
                                       const std::string& auth_method)>;
using EventSink = std::function<void(const std::string& outcome, const Json& detail)>;

// Installs the session sink with the presence lock it feeds (told first of
// session ends); returns a token for clear_session_sink.
std::uint64_t set_session_sink(SessionSink sink, std::shared_ptr<PresenceLock> lock = nullptr);
// Clears the sink; with `only_if`, only while that sink is the installed one.
void clear_session_sink(std::optional<std::uint64_t> only_if = std::nullopt);
void register_lock(const std::shared_ptr<PresenceLock>& lock);
void unregister_lock(const std::shared_ptr<PresenceLock>& lock);
void set_event_sink(EventSink sink);
void report_event(const std::string& outcome, const Json& detail);

// Recent locks, keyed by the session id's text form; times on `set_clock`'s
// monotonic clock.
void remember_lock(const Json& session_id, const Json& detail);
void forget_lock(const Json& session_id);
Json take_recent_lock(const Json& session_id, double max_age = LOCK_TAG_SEC);
Json wire_detail(const Json& detail);

bool note_session_end(const Json& session_id);
bool note_session_badge_logon(const Json& session_id, const Json& auth_info, const Json& session_info = nullptr);

// The clock of the recent-locks table (null: the system clock).
void set_clock(const core::Clock* clock);

namespace detail {
// Writes one line to the module's logger ("talvenor_durer.cp_presence_lock");
// with `with_exception`, the exception being handled goes with it.
void log_line(int level, bool with_exception, std::string_view fmt, std::span<const core::pytext::PyValue> args);
}  // namespace detail

}  // namespace talvenor::logon::cp_presence_lock
