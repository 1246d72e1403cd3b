// Sign-in ceremony records: what starts a sign-in (the trigger note), the
// ceremony generation and correlation id other tile records correlate with,
// and the CP_EVENT records a ceremony sends (ceremony_started,
// ceremony_phase, owner_check, ceremony_finished, sign_in_blocked).
//
// Every record is a JSON object handed to the telemetry emitter with a tier
// (1: started, finished, blocked; 2: phase, owner check), the ceremony's
// correlation id and its hint id; it is built only when the emitter's level
// admits the tier. Building never fails the caller: a failure drops the
// record.
//
// Threads: the trigger note and the generation share one reader/writer lock
// (StateLock; the FIDO ceremony slot takes the same one), exclusive to
// change, shared to read; the sign_in_blocked damping map has its own. Both
// are held only for copying, never while a record is emitted. A
// CeremonyRecord belongs to the one thread that runs its ceremony.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/cp_json.h"

namespace talvenor::provider {

struct DurerHint;

// Fixed text fields, in characters (their buffers hold one more).
inline constexpr std::size_t CEREMONY_HINT_CHARS = 127;
inline constexpr std::size_t CEREMONY_CORR_CHARS = 39;
inline constexpr std::size_t TRIGGER_KIND_BYTES = 23;
inline constexpr std::size_t TRIGGER_BY_BYTES = 15;
// A trigger older than this is not used.
inline constexpr std::uint64_t TRIGGER_MAX_AGE_MS = 120000;
inline constexpr std::size_t TIMELINE_MAX_ENTRIES = 31;
inline constexpr std::uint64_t SIGN_IN_BLOCKED_WINDOW_MS = 60000;
inline constexpr int CEREMONY_RECORD_VERSION = 2;

// What is about to start a sign-in on a hint (one per process).
struct SignInTrigger {
  std::u16string hint;
  std::string kind = "unknown";
  std::string by = "unknown";
  std::int32_t attempt = 0;  // present when > 0
  std::int32_t of = 0;       // present when > 0
  std::u16string retry_of;
  bool preempted = false;
  std::uint64_t trigger_tick = 0;
  std::uint64_t connect_requested_tick = 0;
  std::uint64_t connect_result_tick = 0;
  std::int32_t connect_result = 0;
  bool has_connect_result = false;
  bool valid = false;
};

// A trigger as a ceremony reports it.
struct TriggerView {
  std::string kind = "unknown";
  std::string by = "unknown";
  std::optional<std::int64_t> t_ms;
  std::optional<std::int32_t> attempt;
  std::optional<std::int32_t> of;
  std::string retry_of;  // UTF-8
  bool preempted = false;
};
// The view of `snapshot` from a ceremony that started at `start` (0: none).
TriggerView MakeTriggerView(const SignInTrigger& snapshot, std::uint64_t start);

struct TimelineEntry {
  std::string name;
  std::int64_t t_ms = 0;  // since the ceremony's start; negative before it
  std::int32_t code = 0;
  bool has_code = false;
};

struct CeremonyTimeline {
  std::vector<TimelineEntry> entries;  // at most TIMELINE_MAX_ENTRIES
  std::int32_t rearm_count = 0;
  std::int32_t consecutive_rearms = 0;
  bool finished = false;
  std::uint64_t duration_ms = 0;
};

// "rearm" runs keep their first two entries (rearm_count counts them all);
// anything past 31 entries is dropped.
void TimelineAdd(CeremonyTimeline& timeline, std::string_view name, std::int64_t t_ms);
void TimelineAdd(CeremonyTimeline& timeline, std::string_view name, std::int64_t t_ms, std::int32_t code);

struct CeremonyContext {
  TriggerView trigger;
  CeremonyTimeline timeline;
  // Context fields (each ceremony fills what it knows).
  std::string scenario;
  std::optional<std::int32_t> tile_count;
  std::string badge_fw;
  std::optional<std::int32_t> rssi;
  std::string owner_check;
  std::optional<bool> first_time_user;
  std::optional<std::int32_t> pin_retries;
  std::optional<bool> force_pin;
  std::string container;
  bool card_refreshed = false;
  std::string method;
  struct {
    std::string stage;
    std::int32_t code = 0;
    std::uint64_t t_ms = 0;
    bool set = false;
  } first_failure;
  struct Mark {
    std::uint64_t t_ms = 0;
    bool set = false;
  };
  Mark assertion;      // only the first setting counts
  Mark verification;
};

// Stores the first failure only.
void NoteFirstFailure(CeremonyContext& context, std::string_view stage, std::int32_t code, std::uint64_t t_ms);
// Empties the timeline and the failure and time marks (a FIDO session
// reopened with a new correlation id); trigger, context fields and method stay.
void ResetForNewCorrelation(CeremonyContext& context);

struct CeremonyRecord {
  std::u16string corr;
  std::u16string hint;
  std::uint64_t start = 0;
  CeremonyContext context;
  bool started = false;
  // ceremony_started members of the FIDO ceremony (0 / false for the smart card).
  std::int32_t timeout_ms = 0;
  bool owner_expected = false;
  std::int32_t generation = 0;  // the ceremony generation the record began
};

// The end of a FIDO ceremony (or of one busy attempt), as FinishAadCeremony
// reports it.
struct AadCeremonyOutcome {
  bool ok = false;
  std::int32_t hr = 0;
  std::uint32_t auth_status = 0;
  std::uint32_t cb = 0;
  bool got_buffer = false;
  bool never_answered = false;
  bool cancelled = false;
  bool refused = false;
  bool timed_out = false;
  std::string stage;
  std::string cancel_by;
  std::u16string subject_sid;
};

// ---- Record data (pure; exposed for tests) ----------------------------------------

CpJson TriggerViewJson(const TriggerView& view);
CpJson CeremonyStartedData(const CeremonyRecord& record);
CpJson CeremonyPhaseData(std::string_view phase, std::int64_t t_ms, std::optional<std::int32_t> hr);
CpJson OwnerCheckData(std::string_view mode, std::string_view result, std::string_view action);
struct CeremonyFinish {
  bool ok = false;
  std::int32_t hr = 0;
  std::uint32_t auth_status = 0;
  std::uint64_t duration_ms = 0;
  bool saw_interactive = false;
  std::uint32_t cb = 0;
  bool badge_never_answered = false;
  std::string subject_sid;  // UTF-8; empty: left out
  std::string outcome;
  std::string stage;
  std::string cancel_by;  // empty: left out
};
CpJson CeremonyFinishedData(const CeremonyContext& context, const CeremonyFinish& finish);
CpJson SignInBlockedData(std::string_view reason, std::optional<std::int32_t> code, const TriggerView& trigger,
                         std::int32_t repeats);

// ---- The process-wide records ----------------------------------------------------

class CeremonyRecords {
 public:
  // What the records reach outside; an empty member takes the absent path
  // beside it.
  struct Port {
    // Monotonic milliseconds. Absent: CpTickMs.
    std::function<std::uint64_t()> tick_ms;
    // Whether the emitter sends records of this tier. Absent: nothing is sent.
    std::function<bool(int tier)> event_enabled;
    // EmitCpEvent. Absent: dropped.
    std::function<void(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint,
                       CpJson data)>
        emit;
    // The automatic call dump after a failed ceremony. Absent: none.
    std::function<void(std::string_view trigger, std::u16string_view corr)> request_dump;
    // The pipe client's hints and usage scenario. Absent: none known.
    std::function<std::vector<DurerHint>()> hints;
    std::function<std::u16string()> usage_scenario;
    // A new correlation id. Absent: a braced upper-case random GUID.
    std::function<std::u16string()> new_corr;
  };

  explicit CeremonyRecords(Port port = {});
  CeremonyRecords(const CeremonyRecords&) = delete;
  CeremonyRecords& operator=(const CeremonyRecords&) = delete;

  // Trigger notes; a null or empty hint is ignored. Null kind or by: "unknown".
  void NoteSignInTrigger(std::u16string_view hint, const char* kind, const char* by, std::int32_t attempt = 0,
                         std::int32_t of = 0, std::u16string_view retry_of = {}, bool preempted = false);
  void NoteConnectRequested(std::u16string_view hint);
  void NoteConnectResult(std::u16string_view hint, std::int32_t code);
  // A copy of the trigger for `hint`, or the reset values when none is fresh.
  SignInTrigger SnapshotSignInTrigger(std::u16string_view hint, bool consume);

  std::int32_t BeginCeremonyGeneration(std::u16string_view hint, std::uint64_t start);
  void SetCeremonyCorr(std::int32_t generation, std::u16string_view corr);
  // {corr, age in ms} of the current ceremony on `hint`; {"", 0} otherwise.
  std::pair<std::u16string, std::uint64_t> CurrentCeremonyCorr(std::u16string_view hint, std::uint64_t max_age_ms);

  // The begin steps both ceremonies share: consumes the hint's trigger into
  // the trigger view (relative to `start`), takes badge firmware, signal and
  // usage scenario from the pipe client, and seeds the timeline with the
  // trigger and connect entries in time order.
  void SeedCeremonyContext(std::u16string_view hint, std::uint64_t start, CeremonyContext& context);
  // Starts `record` at `start` (0: now) in a new generation and emits
  // ceremony_started.
  void BeginCeremonyRecord(std::u16string_view hint, const char* method, CeremonyRecord& record,
                           std::uint64_t start = 0);
  // A new correlation id for a started record within its generation (a FIDO
  // session reopened after a busy answer): the timeline starts again from the
  // trigger, and ceremony_started goes out under the new id.
  void RenewCeremonyCorr(CeremonyRecord& record);
  std::uint64_t CeremonyElapsed(const CeremonyRecord& record);
  // Finishes a started record once (ceremony_finished; a dump request when
  // not ok).
  void FinishCeremonyRecord(CeremonyRecord& record, bool ok, std::int32_t hr, std::uint32_t cb, bool never_answered,
                            bool cancelled, bool refused, const char* stage, const char* cancel_by);

  // The FIDO ceremony's reports over its own record. `ReportPhase` is
  // ReportAadPhase without the ceremony slot's phase (the slot sets it).
  void ReportPhase(CeremonyRecord& record, std::string_view name, std::int32_t hr, bool has_hr);
  void ReportOwnerCheck(CeremonyRecord& record, std::string_view mode, std::string_view result,
                        std::string_view action);
  // ceremony_finished of a FIDO ceremony (or of one busy attempt): only after
  // the record began, and once per correlation id.
  void FinishAadCeremony(CeremonyRecord& record, const AadCeremonyOutcome& outcome, bool dump_on_failure);

  // sign_in_blocked, damped to one record per reason and hint each 60 s.
  void EmitSignInBlocked(std::string_view reason, std::u16string_view hint, bool has_code, std::int32_t code);

  // The lock the trigger note and generation share with the FIDO ceremony slot.
  std::shared_mutex& StateLock() { return state_mu_; }

  std::uint64_t Now() const;
  std::u16string NewCorr() const;

 private:
  bool Enabled(int tier) const;
  void EmitStarted(CeremonyRecord& record);
  // The trigger record of `hint`, reset when it held another hint (state_mu_ held).
  void TriggerFor(std::u16string_view hint);
  void Emit(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint, CpJson data) const;

  Port port_;

  std::shared_mutex state_mu_;  // guards trigger_ and the generation fields
  SignInTrigger trigger_;
  std::int32_t generation_ = 0;
  std::u16string generation_hint_;
  std::uint64_t generation_start_ = 0;
  std::u16string generation_corr_;

  std::mutex last_finished_mu_;  // guards last_finished_corr_
  std::u16string last_finished_corr_;

  struct Damping {
    std::uint64_t last = 0;
    std::int32_t suppressed = 0;
    bool seen = false;
  };
  std::mutex damping_mu_;  // guards damping_; entries are never removed
  std::map<std::string, Damping, std::less<>> damping_;
};

// The process-wide records, bound to the provider's telemetry (cp_telemetry)
// and published pipe client.
CeremonyRecords& TheCeremonyRecords();

// Process-wide free functions over TheCeremonyRecords().
void CpNoteSignInTrigger(std::u16string_view hint, const char* kind, const char* by, std::int32_t attempt = 0,
                         std::int32_t of = 0, std::u16string_view retry_of = {}, bool preempted = false);
void CpNoteConnectRequested(std::u16string_view hint);
void CpNoteConnectResult(std::u16string_view hint, std::int32_t code);
std::pair<std::u16string, std::uint64_t> CpCurrentCeremonyCorr(std::u16string_view hint, std::uint64_t max_age_ms);
void EmitSignInBlocked(std::string_view reason, std::u16string_view hint, bool has_code, std::int32_t code);

}  // namespace talvenor::provider
