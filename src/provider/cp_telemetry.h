// The provider's telemetry to the agent: CP_EVENT records and the call dump.
//
// A record is one compact JSON object
//   {"ts_ms", "kind", "tier", "seq", ["corr"], ["hint_id"], "data"}
// handed to the published pipe client's bounded event queue. It goes out only
// while a client is published and its `cp_event_level` (0..3, set by the
// agent) is at least the record's tier. Repeat-limited kinds pass a gate that
// lets one record per key through each 60 s and counts the rest.
//
// The call dump ("logonui_calls") is a bounded trace of the COM calls LogonUI
// made into the provider and its tiles: every method records itself with
// `CpCallRecord` (a fixed-size write, no allocation) and objects register in
// a table of 4096 slots. A dump holds the newest calls (at most 2000) that fit
// 49,152 bytes of JSON; it goes out on the agent's CP_DUMP_REQUEST, or once
// armed after a failed sign-in.
//
// Building or sending a record never fails its caller: every operation here
// swallows its own errors and the record is lost.
//
// Threads: emitters run on any thread. The repeat gate and the settings
// snapshot share one lock; the object table has a reader/writer lock; calls
// are recorded into per-thread shards of the ring (each with its own lock) so
// threads recording at once do not contend; the pending dump has its own lock.
// No lock here is held while another one, or the pipe client's, is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "provider/cp_json.h"

namespace talvenor::provider {

struct DurerPipeHooks;

inline constexpr std::uint64_t CP_EVENT_DEDUP_INTERVAL_MS = 60000;
inline constexpr std::size_t CP_CALL_RING_SIZE = 2000;
inline constexpr std::size_t CP_OBJECT_TABLE_SIZE = 4096;
inline constexpr std::size_t CP_OBJECT_HINT_BYTES = 47;
inline constexpr std::size_t CP_DUMP_BUDGET_BYTES = 49152;
inline constexpr std::uint64_t CP_DUMP_REQUEST_INTERVAL_MS = 5000;
inline constexpr std::uint64_t CP_DUMP_ARM_INTERVAL_MS = 60000;
inline constexpr std::size_t CP_DUMP_TRIGGER_CHARS = 31;
inline constexpr std::size_t CP_DUMP_CORR_CHARS = 39;

// Call numbers of the dump (what each COM method passes to CpCallRecord).
enum CpCall : std::uint16_t {
  CP_CALL_SET_USAGE_SCENARIO = 1,
  CP_CALL_SET_SERIALIZATION = 2,
  CP_CALL_ADVISE = 3,
  CP_CALL_UNADVISE = 4,
  CP_CALL_GET_FIELD_DESCRIPTOR_COUNT = 5,
  CP_CALL_GET_FIELD_DESCRIPTOR_AT = 6,
  CP_CALL_GET_CREDENTIAL_COUNT = 7,
  CP_CALL_GET_CREDENTIAL_AT = 8,
  CP_CALL_SET_USER_ARRAY = 9,
  CP_CALL_FILTER = 10,
  CP_CALL_UPDATE_REMOTE_CREDENTIAL = 11,
  CP_CALL_SET_SELECTED = 12,
  CP_CALL_SET_DESELECTED = 13,
  CP_CALL_GET_FIELD_STATE = 14,
  CP_CALL_GET_STRING_VALUE = 15,
  CP_CALL_GET_BITMAP_VALUE = 16,
  CP_CALL_GET_CHECKBOX_VALUE = 17,
  CP_CALL_GET_SUBMIT_BUTTON_VALUE = 18,
  CP_CALL_GET_COMBO_BOX_VALUE_COUNT = 19,
  CP_CALL_GET_COMBO_BOX_VALUE_AT = 20,
  CP_CALL_SET_STRING_VALUE = 21,
  CP_CALL_SET_CHECKBOX_VALUE = 22,
  CP_CALL_SET_COMBO_BOX_SELECTED_VALUE = 23,
  CP_CALL_COMMAND_LINK_CLICKED = 24,
  CP_CALL_GET_SERIALIZATION = 25,
  CP_CALL_REPORT_RESULT = 26,
  CP_CALL_GET_USER_SID = 27,
};
// The method name a dump shows; "?" for a number outside the table.
const char* CpCallName(std::uint16_t call) noexcept;

// The published pipe client as telemetry sees it. An empty member takes the
// absent path beside it.
struct CpTelemetryPort {
  // `cp_event_level` of the published client (0..3); -1 while none is
  // published. Absent: none published.
  std::function<int()> level;
  // Hands one serialized record to the client's event queue. Absent: dropped.
  std::function<void(std::string payload)> queue_event;
  // The client's drop counters: a look, and a take that resets the chosen
  // ones (the dropped command types go with the command count). Absent: none.
  struct Drops {
    std::uint32_t commands = 0;
    std::vector<std::uint16_t> command_types;
    std::uint32_t events = 0;
  };
  std::function<Drops()> peek_drops;
  std::function<Drops(bool commands, bool events)> take_drops;
  // One provider log line. Absent: not logged.
  std::function<void(const std::string& line)> log;
};

// One recorded call, as a dump snapshot holds it.
struct CpCallEntry {
  std::int64_t t_ms = 0;  // wall clock, for display only
  std::int32_t object = 0;
  std::int32_t arg = -1;
  std::int32_t hr = 0;
  std::uint16_t call = 0;
  bool has_hr = false;
  std::uint64_t seq = 0;  // recording order over all threads: what the ring is ordered by
};

// One object of the table, as a dump snapshot holds it.
struct CpObjectEntry {
  const char* kind = "unknown";
  std::string hint_id;
  std::int64_t created_ms = 0;
  bool released = false;
};

// What a dump is built from: the ring's calls oldest first (at most 2000),
// the objects those calls name that the table still holds, and the total.
struct CpDumpSnapshot {
  std::vector<CpCallEntry> calls;
  std::map<std::int32_t, CpObjectEntry> objects;
  std::uint64_t recorded_total = 0;
};

struct CpDump {
  CpJson record;     // the "data" of a logonui_calls record
  std::size_t size;  // bytes of its compact text
  int builds;        // serializations it took to fit
};

// Builds the dump record from a snapshot: the newest calls whose text fits
// `budget` bytes (estimated first, then shrunk in proportion to the
// overshoot); a dump that does not fit even with one call stays as it is.
// `request_id` null: an automatic dump.
CpDump CpBuildDump(const CpDumpSnapshot& snapshot, std::string_view trigger, const std::string* request_id,
                   std::size_t budget = CP_DUMP_BUDGET_BYTES);

class CpTelemetry {
 public:
  struct Options {
    CpTelemetryPort port;
    const core::Clock* clock = nullptr;  // null: the system clock
  };
  explicit CpTelemetry(Options options);
  ~CpTelemetry();
  CpTelemetry(const CpTelemetry&) = delete;
  CpTelemetry& operator=(const CpTelemetry&) = delete;

  // ---- records ----
  // Builds and queues a record when a client is published, `kind` is not
  // empty and the level is at least `tier`; otherwise drops `data`.
  void Event(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
             CpJson data) noexcept;
  // The same without the level test (requested dumps).
  void EventAlways(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
                   CpJson data) noexcept;
  bool LevelAtLeast(int tier) const noexcept;
  // Tier-2 record limited to one per `kind:key` each 60 s; the one that goes
  // out carries "suppressed": how many the gate held back since the last.
  void EventOnce(std::string_view kind, std::string_view key, CpJson data) noexcept;
  // Whether EventOnce would send now (nothing recorded).
  bool EventOnceAllowed(std::string_view kind, std::string_view key) const noexcept;

  // The agent link changed: "connected", "lost" or "handshake_failed";
  // `down_ms` < 0 and `err` 0 are written as null.
  void DurerLink(std::string_view state, std::int64_t down_ms, std::uint32_t err) noexcept;
  // Knob snapshot without a record (provider start).
  void SettingsPrime(const std::vector<CpJson::Member>& pairs) noexcept;
  // Knob snapshot compared with the last one: "settings_changed" for the
  // names new or changed.
  void SettingsChanged(const std::vector<CpJson::Member>& pairs) noexcept;

  // ---- the call dump ----
  std::int32_t ObjectNew() noexcept;
  void ObjectDescribe(std::int32_t id, const char* kind, std::u16string_view hint_id) noexcept;
  void ObjectReleased(std::int32_t id) noexcept;
  void CallRecord(std::uint16_t call, std::int32_t object, std::int32_t arg, bool has_hr, std::int32_t hr) noexcept;
  // Arms one automatic dump (at most one arming per 60 s per process).
  void DumpArm(std::string_view trigger, std::u16string_view corr) noexcept;
  // The ring and the objects its calls name.
  CpDumpSnapshot Snapshot() const;

  // ---- worker steps of the pipe client ----
  void ReportQueueOverflow() noexcept;
  void DumpSendPending() noexcept;
  // A CP_DUMP_REQUEST frame's payload.
  void DumpRequest(std::string_view payload) noexcept;

 private:
  struct GateEntry {
    std::uint64_t last_sent = 0;
    std::uint32_t suppressed = 0;
    bool armed = false;
  };
  struct ObjectSlot {
    std::int32_t id = 0;
    const char* kind = "unknown";
    char hint[CP_OBJECT_HINT_BYTES + 1] = {};
    std::int64_t created_ms = 0;
    bool released = false;
  };
  struct CallShard;

  std::int64_t WallMs() const noexcept;
  std::uint64_t TickMs() const noexcept;
  int Level() const noexcept;
  void Queue(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
             CpJson&& data) noexcept;
  bool GateOpen(const GateEntry& e, std::uint64_t now) const noexcept;
  void SendDump(std::string_view trigger, const std::string* request_id, std::u16string_view corr, bool always);

  CpTelemetryPort port_;
  const core::Clock& clock_;
  const bool system_clock_;  // clock_ is the process's real clock
  std::atomic<std::uint64_t> seq_{0};

  mutable std::mutex gate_mu_;  // guards gate_, settings_, have_settings_
  std::unordered_map<std::string, GateEntry> gate_;
  std::map<std::string, CpJson, std::less<>> settings_;
  bool have_settings_ = false;

  mutable std::shared_mutex objects_mu_;  // guards objects_, next_object_
  std::unique_ptr<std::array<ObjectSlot, CP_OBJECT_TABLE_SIZE>> objects_;
  std::int32_t next_object_ = 1;

  std::unique_ptr<CallShard[]> shards_;
  std::atomic<std::uint64_t> call_seq_{0};  // numbers recorded calls, taken under their shard's lock

  std::mutex pending_mu_;  // guards the pending automatic dump
  bool pending_ = false;
  std::string pending_trigger_;
  std::u16string pending_corr_;
  static constexpr std::uint64_t NEVER = UINT64_MAX;
  std::atomic<std::uint64_t> last_arm_tick_{NEVER};
  std::atomic<std::uint64_t> last_request_tick_{NEVER};
};

// ---- the process-wide telemetry: PublishedDurerPipeClient() and CpLog ----

CpTelemetry& TheCpTelemetry();

void CpEvent(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
             CpJson data) noexcept;
void CpEventAlways(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint_id,
                   CpJson data) noexcept;
bool CpEventLevelAtLeast(int tier) noexcept;
void CpEventOnce(std::string_view kind, std::string_view key, CpJson data) noexcept;
bool CpEventOnceAllowed(std::string_view kind, std::string_view key) noexcept;
void CpSettingsPrime(const std::vector<CpJson::Member>& pairs) noexcept;
void CpSettingsChanged(const std::vector<CpJson::Member>& pairs) noexcept;
std::int32_t CpObjectNew() noexcept;
void CpObjectDescribe(std::int32_t id, const char* kind, std::u16string_view hint_id) noexcept;
void CpObjectReleased(std::int32_t id) noexcept;
void CpCallRecord(std::uint16_t call, std::int32_t object, std::int32_t arg, bool has_hr, std::int32_t hr) noexcept;
void CpDumpArm(std::string_view trigger, std::u16string_view corr) noexcept;
void CpReportQueueOverflow() noexcept;
void CpDumpSendPending() noexcept;

// Points the pipe client's telemetry hooks (durer_link, event,
// report_queue_overflow, dump_send_pending, dump_request) at the
// process-wide telemetry.
void CpTelemetryFillHooks(DurerPipeHooks& hooks);

}  // namespace talvenor::provider
