// Credential-provider event telemetry: what the logon pipe server does with the
// event records the credential provider sends and with its own frames.
//
// - Sanitising: length clips, badge addresses replaced, security identifiers
//   removed, values made JSON-safe, bounded ring copies and page-state bodies.
// - Summaries: one log-safe line per event (printable ASCII, single blanks).
// - Sinks: unrequested call records kept as incident files; a few sign-in kinds
//   stored as "cp" events at a bounded hourly rate; every event published live.
//
// Values are ordered JSON as core's parser gives them. That parser turns integers
// beyond 64 bits into floats, so the number rules meet those as floats.
//
// Each sink owns one worker thread, started by the first item and ended after
// IDLE_EXIT_SEC without work; callers never wait for the disk, the database or
// the broker. The pipe server owns the sinks and drains them when it stops.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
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
#include "core/threads.h"

namespace talvenor::cloud {
class DurerMqtt;
}

namespace talvenor::logon {

using Json = nlohmann::ordered_json;

// ---- envelope sanitising ---------------------------------------------------------------

inline constexpr std::array<std::pair<std::string_view, std::size_t>, 5> _ENVELOPE_STR_LIMITS = {{
    {"kind", 64}, {"source", 16}, {"session", 64}, {"corr", 128}, {"hint_id", 128}}};
inline constexpr std::array<std::string_view, 4> _ENVELOPE_NUM_KEYS = {"tier", "seq", "ts_ms", "durer_ts_ms"};
// Exclusive bound on the magnitude of an envelope number or a knob value: 2^64.
inline constexpr double _ENVELOPE_INT_LIMIT = 18446744073709551616.0;
inline constexpr std::size_t RECENT_DATA_MAX_BYTES = 4096;
// Six hex pairs joined by ":" or "-", no hex digit right before or after.
inline constexpr std::string_view _MAC_RE =
    "(?<![0-9A-Fa-f])[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}(?![0-9A-Fa-f])";
inline constexpr std::string_view BADGE_PLACEHOLDER = "<badge>";
inline constexpr int JSONABLE_MAX_DEPTH = 32;

// The first `limit` characters of the value's text (a number's decimal text); null
// for null and for the empty text.
Json _clip(const Json& value, std::size_t limit = 64);
// Every badge address replaced by "<badge>", then cut to `limit` characters.
std::string _redact_macs(const Json& text, std::size_t limit = 200);
std::string _redact_macs(std::string_view text, std::size_t limit = 200);
// "sid" or ending in "_sid", case-sensitive.
bool _is_sid_key(std::string_view key);
// A copy without security-identifier keys at any depth.
Json _strip_sids(const Json& value);
// The number when it is an integer or a finite float of magnitude below 2^64; else null.
Json _envelope_num(const Json& value);
// A JSON-safe copy: non-finite floats become null, nesting past 32 becomes null.
Json _jsonable(const Json& value, int depth = 0);
// The copy of a frame the recent-frames ring keeps: known keys only, texts clipped,
// numbers checked, "data" without SIDs and at most RECENT_DATA_MAX_BYTES of compact JSON.
Json _ring_copy(const Json& frame);
// The cloud-sync gate's answer; false when asking fails.
bool _cloud_sync_on();

// Compact JSON size of a value, and the map that stands in for an oversized body.
std::size_t compact_json_size(const Json& value);
Json truncation_marker(std::size_t size);

// ---- page-state bodies, dump request identifiers, knob tables ----------------------

inline constexpr std::size_t CACHED_BODY_MAX_BYTES = 8192;
inline constexpr std::size_t CP_DUMP_REQUEST_ID_MAX = 64;
inline constexpr std::string_view _DUMP_REQUEST_ID_RE = "[A-Za-z0-9_.:-]+";
inline constexpr std::size_t CP_SETTINGS_MAX_KNOBS = 128;
inline constexpr std::size_t CP_KNOB_STR_MAX = 256;
inline constexpr std::size_t CP_KNOB_NAME_MAX = 64;

Json _bounded_body(const Json& data, std::size_t limit = CACHED_BODY_MAX_BYTES);
// The identifier cut to 64 characters when all of them are [A-Za-z0-9_.:-]; else null.
Json cp_dump_request_id(const Json& value);
Json _knob_name(const Json& name);
Json _knob_value(const Json& value);
Json _knob_table(const Json& knobs);
void _merge_knob_changes(Json& table, const Json& changed);

// ---- roster identity redaction -------------------------------------------------------

inline constexpr std::array<std::string_view, 4> _IDENTITY_KEYS = {"mac", "display", "subtitle", "adv_name"};
inline constexpr std::string_view _QUOTED_RE = R"('[^']*'|"[^"]*")";
// Every quoted run replaced by two apostrophes.
std::string blank_quoted(std::string_view text);
Json _redact_roster_identity(const Json& snapshot);

// ---- summaries -----------------------------------------------------------------------

// Pieces of a summary line; each is printable ASCII without blanks.
using Pieces = std::vector<std::string>;
using Summarizer = Pieces (*)(const Json& data);

inline constexpr std::string_view _LOG_UNSAFE_RE = R"([\s\x00-\x1f\x7f]+)";

std::string _word(const Json* value, std::size_t limit = 48);
std::string _word(const Json& value, std::size_t limit = 48);
std::optional<std::string> _hex32(const Json* value);
std::optional<std::string> _nonzero_hex(const Json* value);
std::optional<std::string> _duration(const Json* value);
std::optional<std::string> _int_word(const Json* value);
std::string _tile_word(const Json* tile);
std::string _with_reason(const std::string& word, const Json* reason);
std::optional<std::string> _trigger_word(const Json* trigger);
// The value when it is an integer (not a boolean), else null.
Json _tier_of(const Json& value);

Pieces _sum_screen_tiles(const Json& d);
Pieces _sum_rebuild(const Json& d);
Pieces _sum_scenario(const Json& d);
Pieces _sum_tile_selected(const Json& d);
Pieces _sum_tile_deselected(const Json& d);
Pieces _sum_command_link(const Json& d);
Pieces _sum_serialization(const Json& d);
Pieces _sum_logon_result(const Json& d);
Pieces _sum_sign_in_blocked(const Json& d);
Pieces _sum_decision(const Json& d);
Pieces _sum_owner_check(const Json& d);
Pieces _sum_retry(const Json& d);
Pieces _sum_badge_released(const Json& d);
Pieces _sum_provider_loaded(const Json& d);
Pieces _sum_settings_changed(const Json& d);
Pieces _sum_ceremony_phase(const Json& d);
Pieces _sum_durer_link(const Json& d);
Pieces _sum_queue_overflow(const Json& d);
Pieces _sum_fido_wrapper(const Json& d);
Pieces _sum_cp_error(const Json& d);
Pieces _sum_logonui_calls(const Json& d);
Pieces& _with_suppressed(const Json& d, Pieces& pieces);

inline constexpr std::array<std::pair<std::string_view, Summarizer>, 22> _SUMMARIZERS = {{
    {"screen_tiles", _sum_screen_tiles},
    {"rebuild", _sum_rebuild},
    {"scenario", _sum_scenario},
    {"tile_selected", _sum_tile_selected},
    {"tile_deselected", _sum_tile_deselected},
    {"command_link", _sum_command_link},
    {"serialization", _sum_serialization},
    {"logon_result", _sum_logon_result},
    {"sign_in_blocked", _sum_sign_in_blocked},
    {"auto_connect", _sum_decision},
    {"auto_start", _sum_decision},
    {"owner_check", _sum_owner_check},
    {"retry", _sum_retry},
    {"badge_released", _sum_badge_released},
    {"provider_loaded", _sum_provider_loaded},
    {"settings_changed", _sum_settings_changed},
    {"ceremony_phase", _sum_ceremony_phase},
    {"durer_link", _sum_durer_link},
    {"queue_overflow", _sum_queue_overflow},
    {"fido_wrapper", _sum_fido_wrapper},
    {"cp_error", _sum_cp_error},
    {"logonui_calls", _sum_logonui_calls},
}};

// A "ceremony_finished" number that has no integer form (NaN, infinite, beyond 2^64).
class CpSummaryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The summary line of an envelope. Throws CpSummaryError for a ceremony number
// without integer form; the caller logs that and goes on.
std::string _summarize_cp_event(const Json& envelope);

// ---- queue-backed sinks: shared machinery ------------------------------------------

// Starts a named thread running `body`; throws when no thread can be started.
using ThreadStarter = std::function<core::NamedThread(const std::string& name, std::function<void()> body)>;
ThreadStarter default_thread_starter();

struct SinkOptions {
  const core::Clock* clock = nullptr;  // monotonic time of idle waits and rate limits
  ThreadStarter start_thread;          // default_thread_starter() when empty
  // Longest wait for the worker when the sink is destroyed.
  std::chrono::milliseconds join_timeout{2000};
  // The hub's request cancel token: once raised, the worker stores and
  // publishes nothing more (what is queued is dropped and counted), later
  // items are refused, and the worker ends. The hub's own store and console
  // calls carry the same token, so a call in flight ends with it too.
  std::stop_token cancel;
};

namespace detail {

// What the telemetry reaches outside itself, in cp_event_telemetry_io.cpp: the log
// "talvenor_durer.cp_bridge_server", the cloud-sync gate and the MQTT connection.
// Kept apart so the rest of the module builds on its own (the fuzz target).
inline constexpr int CP_LOG_DEBUG = 10;
inline constexpr int CP_LOG_INFO = 20;
inline constexpr int CP_LOG_WARNING = 30;
void cp_log(int level, const std::string& message);
// With the details of the exception being handled.
void cp_log_exception(int level, const std::string& message);
bool gate_allowed();
enum class LivePublish { Published, Down, NoTopic };
// Publishes `frame` as compact JSON on the connection's "cp" topic (QoS 0, not
// retained) when it has a live client, a configuration and is connected. Throws
// what the client throws.
LivePublish publish_live(const std::shared_ptr<cloud::DurerMqtt>& connection, const Json& frame);

// One sink's queue, flags and worker. The worker holds `Shared` by shared pointer;
// the sink owns the thread and joins it within the join time-out. A worker
// still inside a call after that is left to end on its own: everything it
// uses (the queue, the process function and what that holds) is in `Shared`.
template <class Item>
class SinkCore {
 public:
  struct Shared;
  // Handles one item outside the lock; returns the counter to raise, or -1.
  using Process = std::function<int(Item&)>;

  struct Shared : core::ClockListener {
    mutable std::mutex mu;  // guards everything below; pairs with cv
    std::condition_variable cv;
    std::deque<Item> queue;
    bool running = false;
    bool inflight = false;
    bool closing = false;
    std::array<std::uint64_t, 4> counters{};
    std::size_t waiters = 0;
    const core::Clock* clock = nullptr;
    bool manual_clock = false;
    double idle_exit_sec = 30.0;
    Process process;
    std::stop_token cancel;   // the hub's request cancel token
    int cancel_counter = -1;  // where items dropped on cancel are counted

    bool cancelled() const { return cancel.stop_requested(); }

    void clock_advanced() override {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    }
    std::size_t waiting() const override {
      std::lock_guard lock(mu);
      return waiters;
    }
  };

  // Items dropped because the hub's token was raised count in `cancel_counter`.
  SinkCore(std::string name, double idle_exit_sec, const SinkOptions& options, Process process,
           int cancel_counter);
  ~SinkCore();
  SinkCore(const SinkCore&) = delete;
  SinkCore& operator=(const SinkCore&) = delete;

  Shared& shared() { return *shared_; }
  // With shared().mu held: true (and the item counted as dropped on cancel)
  // once the hub's token is raised.
  bool refuse_cancelled_locked();
  // With shared().mu held: start a worker unless one runs. Throws when the start
  // fails (running is false again; the queued items stay).
  void ensure_worker_locked();
  // With shared().mu held: appends `item`, first dropping the oldest when `max_queued`
  // are waiting (counted in `drop_counter`); starts a worker when none runs and wakes
  // the waiters. Returns the drop count when this call dropped one, else 0. Throws
  // when the worker cannot be started (the item stays queued, nobody is woken).
  std::uint64_t push_locked(Item item, std::size_t max_queued, int drop_counter);
  // Waits up to `timeout` seconds (real time) for an empty queue with nothing in
  // flight; true when that holds.
  bool flush(double timeout_sec);
  // {"queued", "running", then each named counter}, read under the lock.
  Json stats(std::initializer_list<std::pair<const char*, int>> counters);

 private:
  static void run(const std::shared_ptr<Shared>& shared);

  std::string name_;
  std::shared_ptr<Shared> shared_;
  ThreadStarter start_thread_;
  std::chrono::milliseconds join_timeout_;
  core::NamedThread thread_;  // guarded by shared_->mu
  // Wakes the worker when the hub's token is raised; ended first in the destructor.
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace detail

// ---- incident writer ---------------------------------------------------------------------

inline constexpr std::string_view CP_INCIDENTS_SUBDIR = "cp_incidents";
inline constexpr std::size_t CP_INCIDENTS_MAX_FILES = 20;
inline constexpr std::size_t CP_INCIDENT_MAX_BYTES = 69632;
inline constexpr std::string_view _INCIDENT_WORD_RE = "[^a-z0-9_]+";

// program data / "TalvenorDurer" / "cp_incidents".
std::filesystem::path default_incident_dir();
// "<UTC stamp>_<trigger word>_<seq word>.json"; the stamp falls back to `clock`'s now.
std::string incident_file_name(const Json& event, const core::Clock& clock = core::system_clock());

class CpIncidentWriter {
 public:
  static constexpr double BURST = static_cast<double>(CP_INCIDENTS_MAX_FILES);
  static constexpr double REFILL_PER_SEC = 1.0 / 60.0;
  static constexpr std::size_t MAX_QUEUED = 4;
  static constexpr double IDLE_EXIT_SEC = 30.0;

  explicit CpIncidentWriter(std::optional<std::string> directory = std::nullopt, SinkOptions options = {});

  std::filesystem::path directory() const;
  // Queues an unrequested call record; false when rate-limited or not queued.
  // Taken by value: a caller's copy (up to 64 KB) is made before the sink's
  // lock, and a record handed over by move is never copied.
  bool submit(Json event);
  bool flush(double timeout_sec = 5.0);
  // {"queued", "running", "written", "dropped", "failed"}.
  Json stats();
  // Keeps the newest `keep` ".json" entries of `directory`; returns how many went.
  static std::size_t prune(const std::filesystem::path& directory, std::size_t keep = CP_INCIDENTS_MAX_FILES);
  // Writes one record; the path kept, or nullopt when over the size cap. Throws on I/O failure.
  std::optional<std::filesystem::path> _write(const Json& event);

 private:
  enum { kWritten, kDropped, kFailed };
  std::optional<std::string> directory_;
  const core::Clock* clock_;
  double tokens_ = BURST;     // guarded by core_.shared().mu
  double tokens_at_ = 0.0;    // same
  detail::SinkCore<Json> core_;
};

// ---- durable filter and writer -----------------------------------------------------------

// A hint identifier to the badge address behind it, or nothing.
using ResolveMac = std::function<std::optional<std::string>(const std::string& hint_id)>;
using ConsoleReader = std::function<std::optional<Json>()>;
// The event hub's add_event(event, type, state before, state after).
using StoreEvent = std::function<void(const Json& event, const std::string& type, const Json& before, const Json& after)>;

// The console session as the machine layer reads it, or nothing.
std::optional<Json> _read_console_session();

class CpDurableFilter {
 public:
  static constexpr std::array<std::string_view, 5> KINDS = {"ceremony_started", "ceremony_finished", "logon_result",
                                                            "sign_in_blocked", "provider_loaded"};
  static constexpr int MAX_PER_HOUR = 60;
  static constexpr double WINDOW_SEC = 3600.0;

  explicit CpDurableFilter(ConsoleReader console_reader = {}, const core::Clock* clock = nullptr);

  // The payload to store, or nullopt when the envelope is not stored.
  std::optional<Json> select(const Json& event, const ResolveMac& resolve_mac = {});
  bool _allowed();
  std::optional<std::string> _console_state();

 private:
  const core::Clock* clock_;
  std::mutex mu_;  // guards window_start_, count_
  double window_start_ = 0.0;
  std::uint64_t count_ = 0;
  ConsoleReader console_reader_;
};

// Milliseconds since the epoch: the value's integer part, or the wall clock's now.
std::int64_t _arrival_ms(const Json& value, const core::Clock& clock = core::system_clock());

class CpDurableWriter {
 public:
  static constexpr std::size_t MAX_QUEUED = 32;
  static constexpr double IDLE_EXIT_SEC = 30.0;

  explicit CpDurableWriter(StoreEvent store, SinkOptions options = {});

  bool submit(Json payload, const Json& at_ms = nullptr);
  bool flush(double timeout_sec = 5.0);
  // Refuses later payloads, drains for at most `timeout_sec`, drops the rest.
  bool stop(double timeout_sec = 2.0);
  // {"queued", "running", "stored", "dropped_queue_full", "dropped_stopping", "failed"}.
  Json stats();

 private:
  enum { kStored, kDroppedFull, kDroppedStopping, kFailed };
  struct Entry {
    Json payload;
    std::int64_t at_ms;
  };
  const core::Clock* clock_;
  bool stopping_ = false;  // guarded by core_.shared().mu
  detail::SinkCore<Entry> core_;
};

// ---- live publisher and sink assembly ------------------------------------------------

// The hub's current MQTT connection object, read anew for each frame.
using MqttGetter = std::function<std::shared_ptr<cloud::DurerMqtt>()>;

class CpLivePublisher {
 public:
  static constexpr std::size_t MAX_QUEUED = 256;
  static constexpr double IDLE_EXIT_SEC = 30.0;

  explicit CpLivePublisher(MqttGetter get_mqtt, SinkOptions options = {});

  // Queues a frame; never fails towards the caller.
  void operator()(Json frame);
  bool flush(double timeout_sec = 5.0);
  // {"queued", "running", "published", "dropped_queue_full", "dropped_mqtt_down"}.
  Json stats();

 private:
  enum { kPublished, kDroppedFull, kDroppedOffline };
  detail::SinkCore<Json> core_;
};

// The event sink: offers each envelope to the durable path, then publishes a copy
// without security identifiers in "data".
class CpEventSink {
 public:
  CpEventSink(std::shared_ptr<CpDurableFilter> filter, ResolveMac resolve_mac,
              std::shared_ptr<CpDurableWriter> durable, std::shared_ptr<CpLivePublisher> publisher);
  void operator()(const Json& envelope);
  // The same for a caller that has no further use for the envelope: the live copy is
  // made in place instead of copied.
  void operator()(Json&& envelope);
  // What the pipe server stops when it drains.
  CpDurableWriter& durable() { return *durable_; }
  void _store_cp_event(const Json& envelope);

 private:
  std::shared_ptr<CpDurableFilter> filter_;
  ResolveMac resolve_mac_;
  std::shared_ptr<CpDurableWriter> durable_;
  std::shared_ptr<CpLivePublisher> publisher_;
};

struct CpEventSinks {
  std::shared_ptr<CpEventSink> event_sink;
  std::shared_ptr<CpLivePublisher> live_sink;
};

struct CpSinkDependencies {
  ConsoleReader console_reader;  // _read_console_session when empty
  SinkOptions options;
};

CpEventSinks make_cp_event_sinks(StoreEvent add_event, MqttGetter get_mqtt, ResolveMac resolve_mac,
                                 CpSinkDependencies deps = {});

}  // namespace talvenor::logon
