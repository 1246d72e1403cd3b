/*
 * Follows a sign-in from the note of what triggered it to its finished record, and turns each
 * stage into JSON for the telemetry port. A trigger or connect note is stored per hint; beginning
 * a ceremony opens a generation, consumes that note into the record's context and timeline,
 * assigns a correlation id and sends the started record. Phase and owner-check reports then extend
 * the timeline, which the finishing call sends whole. The finishing calls do nothing on a record
 * that was not begun. Blocked sign-ins take a separate, rate-limited path that reads the note
 * without consuming it.
 */
#include "provider/ceremony_records.h"

#include <algorithm>
#include <cctype>

#include "core/bytes.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {
namespace {

// Null becomes "unknown", but an empty string stays empty here; MakeTriggerView later replaces
// that with its own "unknown" default.
std::string CutNarrow(const char* text, std::size_t bytes) {
  if (text == nullptr) return "unknown";
  std::string s(text);
  if (s.size() > bytes) s.resize(bytes);
  return s;
}

// JSON numbers are doubles, which hold every 32-bit value exactly and 64-bit ones up to 2^53.
// Status codes go through U32 so that they appear unsigned: 0x80004005 is written as 2147500037,
// not -2147467259.
CpJson U32(std::uint32_t v) { return CpJson::Number(static_cast<double>(v)); }
CpJson I32(std::int32_t v) { return CpJson::Number(static_cast<double>(v)); }
CpJson I64(std::int64_t v) { return CpJson::Number(static_cast<double>(v)); }

// Gives a time at or before the ceremony's start as zero or a negative number. With start 1000,
// tick 900 gives -100, and tick 1050 is clamped to 0, so a note that lands just after the start
// does not appear later than it.
std::int64_t Offset(std::uint64_t tick, std::uint64_t start) {
  const std::int64_t d = static_cast<std::int64_t>(tick) - static_cast<std::int64_t>(start);
  return d <= 0 ? d : 0;
}

// Keeps the reported set closed: an unlisted scenario is sent as "other". Empty stays empty, which
// makes CeremonyFinishedData leave the field out.
std::string ScenarioText(std::u16string_view scenario) {
  if (scenario.empty()) return {};
  const std::string s = WideToUtf8(scenario);
  if (s == "logon" || s == "unlock" || s == "credui" || s == "other") return s;
  return "other";
}

}  // namespace

// ---- pure parts -------------------------------------------------------------------

TriggerView MakeTriggerView(const SignInTrigger& snapshot, std::uint64_t start) {
  TriggerView view;
  if (!snapshot.kind.empty()) view.kind = snapshot.kind;
  if (!snapshot.by.empty()) view.by = snapshot.by;
  // Without a start or a trigger tick there is nothing to measure from, so t_ms stays unset and is
  // sent as null. EmitSignInBlocked relies on this by passing 0.
  if (start != 0 && snapshot.trigger_tick != 0) view.t_ms = Offset(snapshot.trigger_tick, start);
  if (snapshot.attempt > 0) view.attempt = snapshot.attempt;
  if (snapshot.of > 0) view.of = snapshot.of;
  view.retry_of = WideToUtf8(snapshot.retry_of);
  view.preempted = snapshot.preempted;
  return view;
}

void TimelineAdd(CeremonyTimeline& timeline, std::string_view name, std::int64_t t_ms) {
  // The counting comes before the size check, so rearm_count stays exact even when the list is
  // full. Five rearms in a row give two entries and a count of 5; any other name ends the run, and
  // the next rearm is listed again.
  if (name == "rearm") {
    ++timeline.rearm_count;
    if (timeline.consecutive_rearms >= 2) return;
    ++timeline.consecutive_rearms;
  } else {
    timeline.consecutive_rearms = 0;
  }
  if (timeline.entries.size() >= TIMELINE_MAX_ENTRIES) return;
  timeline.entries.push_back(TimelineEntry{std::string(name), t_ms, 0, false});
}

void TimelineAdd(CeremonyTimeline& timeline, std::string_view name, std::int64_t t_ms, std::int32_t code) {
  const std::size_t before = timeline.entries.size();
  TimelineAdd(timeline, name, t_ms);
  // The call above may drop the entry. Without the size comparison, the code would then be written
  // onto an older, unrelated entry, or back() would be called on an empty list.
  if (timeline.entries.size() > before) {
    timeline.entries.back().code = code;
    timeline.entries.back().has_code = true;
  }
}

void NoteFirstFailure(CeremonyContext& context, std::string_view stage, std::int32_t code, std::uint64_t t_ms) {
  // Later failures are often consequences of the first, so the first one is kept until
  // ResetForNewCorrelation clears it.
  if (context.first_failure.set) return;
  context.first_failure.stage = std::string(stage);
  context.first_failure.code = code;
  context.first_failure.t_ms = t_ms;
  context.first_failure.set = true;
}

void ResetForNewCorrelation(CeremonyContext& context) {
  context.timeline = CeremonyTimeline{};
  context.first_failure = {};
  context.assertion = {};
  context.verification = {};
}

CpJson TriggerViewJson(const TriggerView& view) {
  CpJson o = CpJson::Object();
  o.Set("kind", CpJson::String(view.kind));
  o.Set("by", CpJson::String(view.by));
  // Unset members are sent as null rather than left out, so a trigger object has the same keys in
  // every record.
  o.Set("t_ms", view.t_ms ? I64(*view.t_ms) : CpJson());
  o.Set("attempt", view.attempt ? I32(*view.attempt) : CpJson());
  o.Set("of", view.of ? I32(*view.of) : CpJson());
  o.Set("retry_of", view.retry_of.empty() ? CpJson() : CpJson::String(view.retry_of));
  o.Set("preempted", CpJson::Bool(view.preempted));
  return o;
}

CpJson CeremonyStartedData(const CeremonyRecord& record) {
  CpJson o = CpJson::Object();
  o.Set("timeout_ms", I32(record.timeout_ms));
  o.Set("owner_expected", CpJson::Bool(record.owner_expected));
  o.Set("v", I32(CEREMONY_RECORD_VERSION));
  o.Set("trigger", TriggerViewJson(record.context.trigger));
  if (!record.context.method.empty()) o.Set("method", CpJson::String(record.context.method));
  return o;
}

CpJson CeremonyPhaseData(std::string_view phase, std::int64_t t_ms, std::optional<std::int32_t> hr) {
  CpJson o = CpJson::Object();
  o.Set("phase", CpJson::String(phase));
  o.Set("t_ms", I64(t_ms));
  o.Set("hr", hr ? U32(static_cast<std::uint32_t>(*hr)) : CpJson());
  return o;
}

CpJson OwnerCheckData(std::string_view mode, std::string_view result, std::string_view action) {
  CpJson o = CpJson::Object();
  o.Set("mode", CpJson::String(mode));
  o.Set("result", CpJson::String(result));
  o.Set("action", CpJson::String(action));
  return o;
}

CpJson CeremonyFinishedData(const CeremonyContext& c, const CeremonyFinish& f) {
  CpJson o = CpJson::Object();
  o.Set("ok", CpJson::Bool(f.ok));
  o.Set("hr", U32(static_cast<std::uint32_t>(f.hr)));
  o.Set("auth_status", U32(f.auth_status));
  o.Set("duration_ms", I64(static_cast<std::int64_t>(f.duration_ms)));
  o.Set("saw_interactive", CpJson::Bool(f.saw_interactive));
  o.Set("cb", U32(f.cb));
  o.Set("badge_never_answered", CpJson::Bool(f.badge_never_answered));
  // Optional members here follow two conventions: some, such as subject_sid and method, are left
  // out when empty, while uv_ms and error are present but null. Keep a member's convention when
  // changing it, since a reader of the record can tell the two apart.
  if (!f.subject_sid.empty()) o.Set("subject_sid", CpJson::String(f.subject_sid));
  o.Set("v", I32(CEREMONY_RECORD_VERSION));
  o.Set("outcome", CpJson::String(f.outcome));
  o.Set("trigger", TriggerViewJson(c.trigger));

  CpJson timeline = CpJson::Array();
  for (const TimelineEntry& e : c.timeline.entries) {
    CpJson entry = CpJson::Array();
    entry.Append(CpJson::String(e.name));
    entry.Append(I64(e.t_ms));
    // An entry is a [name, t_ms] array, with the code as a third element only when one was given;
    // a code of 0 is therefore still distinct from no code.
    if (e.has_code) entry.Append(U32(static_cast<std::uint32_t>(e.code)));
    timeline.Append(std::move(entry));
  }
  // The closing entry is built here and never stored in entries, so it appears even when the
  // timeline is full: 31 stored entries give an array of 32.
  if (c.timeline.finished) {
    CpJson entry = CpJson::Array();
    entry.Append(CpJson::String("finished"));
    entry.Append(I64(static_cast<std::int64_t>(c.timeline.duration_ms)));
    timeline.Append(std::move(entry));
  }
  o.Set("timeline", std::move(timeline));
  o.Set("rearms", I32(c.timeline.rearm_count));
  // Time between the two marks: an assertion at 1800 and a verification at 2500 give 700. With
  // either mark missing it is null, since an unset mark's 0 would give a false duration.
  if (c.assertion.set && c.verification.set) {
    o.Set("uv_ms", I64(static_cast<std::int64_t>(c.verification.t_ms) - static_cast<std::int64_t>(c.assertion.t_ms)));
  } else {
    o.Set("uv_ms", CpJson());
  }
  // The outcome text, not f.ok, decides whether an error object is sent, so callers must keep the
  // two in step. A first failure that the ceremony recovered from is not reported on success.
  if (f.outcome == "succeeded") {
    o.Set("error", CpJson());
  } else {
    CpJson error = CpJson::Object();
    error.Set("stage", CpJson::String(f.stage));
    if (!f.cancel_by.empty()) error.Set("cancel_by", CpJson::String(f.cancel_by));
    error.Set("hr", U32(static_cast<std::uint32_t>(f.hr)));
    error.Set("auth_status", U32(f.auth_status));
    if (c.first_failure.set) {
      CpJson ff = CpJson::Object();
      ff.Set("stage", CpJson::String(c.first_failure.stage));
      ff.Set("code", U32(static_cast<std::uint32_t>(c.first_failure.code)));
      ff.Set("t_ms", I64(static_cast<std::int64_t>(c.first_failure.t_ms)));
      error.Set("first_failure", std::move(ff));
    }
    o.Set("error", std::move(error));
  }
  // Holds only what this ceremony learned. Optional values are tested for presence, not for truth,
  // so a tile_count of 0 or a force_pin of false is still sent.
  CpJson context = CpJson::Object();
  if (!c.scenario.empty()) context.Set("scenario", CpJson::String(c.scenario));
  if (c.tile_count) context.Set("tile_count", I32(*c.tile_count));
  if (!c.badge_fw.empty()) context.Set("badge_fw", CpJson::String(c.badge_fw));
  if (c.rssi) context.Set("rssi", I32(*c.rssi));
  if (!c.owner_check.empty()) context.Set("owner_check", CpJson::String(c.owner_check));
  if (c.first_time_user) context.Set("first_time_user", CpJson::Bool(*c.first_time_user));
  if (c.pin_retries) context.Set("pin_retries", I32(*c.pin_retries));
  if (c.force_pin) context.Set("force_pin", CpJson::Bool(*c.force_pin));
  if (!c.container.empty()) context.Set("container", CpJson::String(c.container));
  if (c.card_refreshed) context.Set("card_refreshed", CpJson::Bool(1));
  o.Set("context", std::move(context));
  if (!c.method.empty()) o.Set("method", CpJson::String(c.method));
  return o;
}

CpJson SignInBlockedData(std::string_view reason, std::optional<std::int32_t> code, const TriggerView& trigger,
                         std::int32_t repeats) {
  CpJson o = CpJson::Object();
  o.Set("v", I32(CEREMONY_RECORD_VERSION));
  o.Set("reason", CpJson::String(reason));
  if (code) o.Set("code", U32(static_cast<std::uint32_t>(*code)));
  o.Set("trigger", TriggerViewJson(trigger));
  o.Set("repeats", I32(repeats));
  return o;
}

// ---- CeremonyRecords ---------------------------------------------------------------

CeremonyRecords::CeremonyRecords(Port port) : port_(std::move(port)) {}

std::uint64_t CeremonyRecords::Now() const { return port_.tick_ms ? port_.tick_ms() : CpTickMs(); }

std::u16string CeremonyRecords::NewCorr() const {
  try {
    // Ids from the port are cut to the same length that SetCeremonyCorr stores, so the record's id
    // and the published one match. The generated form, a 36-character UUID in braces, has 38
    // characters and fits within 39.
    if (port_.new_corr) return TruncateUnits(port_.new_corr(), CEREMONY_CORR_CHARS);
    std::string id = core::uuid4();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return Utf8ToWide("{" + id + "}");
  } catch (...) {
    return {};  // the conversion failed: an empty correlation id
  }
}

// A predicate that throws counts as "not enabled", so callers can test the tier outside their own
// try blocks.
bool CeremonyRecords::Enabled(int tier) const {
  try {
    return port_.event_enabled && port_.event_enabled(tier);
  } catch (...) {
    return false;
  }
}

void CeremonyRecords::Emit(int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint,
                           CpJson data) const {
  if (!port_.emit) return;
  try {
    port_.emit(tier, kind, corr, hint, std::move(data));
  } catch (...) {
    // A record that cannot be sent is dropped.
  }
}

// For the same hint the note is kept, so a trigger, a connect request and its result gather in one
// note whatever their order of arrival, except that a result needs an existing note. A different
// hint discards everything, including ticks that belong to the old one.
void CeremonyRecords::TriggerFor(std::u16string_view hint) {
  const std::u16string key = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  if (trigger_.hint == key) return;
  trigger_ = SignInTrigger{};
  trigger_.hint = key;
}

void CeremonyRecords::NoteSignInTrigger(std::u16string_view hint, const char* kind, const char* by,
                                        std::int32_t attempt, std::int32_t of, std::u16string_view retry_of,
                                        bool preempted) {
  if (hint.empty()) return;
  // The clock is read before the lock is taken, so a port callback never runs under state_mu_.
  const std::uint64_t now = Now();
  std::unique_lock lock(state_mu_);
  TriggerFor(hint);
  trigger_.kind = CutNarrow(kind, TRIGGER_KIND_BYTES);
  trigger_.by = CutNarrow(by, TRIGGER_BY_BYTES);
  trigger_.attempt = attempt;
  trigger_.of = of;
  trigger_.retry_of = TruncateUnits(retry_of, CEREMONY_CORR_CHARS);
  trigger_.preempted = preempted;
  trigger_.trigger_tick = now;
  trigger_.valid = true;
}

void CeremonyRecords::NoteConnectRequested(std::u16string_view hint) {
  if (hint.empty()) return;
  const std::uint64_t now = Now();
  std::unique_lock lock(state_mu_);
  TriggerFor(hint);
  trigger_.connect_requested_tick = now;
  trigger_.valid = true;
}

void CeremonyRecords::NoteConnectResult(std::u16string_view hint, std::int32_t code) {
  if (hint.empty()) return;
  const std::u16string key = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  const std::uint64_t now = Now();
  std::unique_lock lock(state_mu_);
  // A result only completes a note already held for this hint. It neither starts one nor makes a
  // consumed one valid again.
  if (trigger_.hint != key) return;
  trigger_.connect_result_tick = now;
  trigger_.connect_result = code;
  trigger_.has_connect_result = true;
}

// Returns a copy, so callers can work on it without the lock. Even with consume false this takes
// the lock exclusively, because an expired note is marked invalid here, whichever hint was asked
// for.
SignInTrigger CeremonyRecords::SnapshotSignInTrigger(std::u16string_view hint, bool consume) {
  SignInTrigger out;
  if (hint.empty()) return out;
  const std::u16string key = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  const std::uint64_t now = Now();
  std::unique_lock lock(state_mu_);
  // Age counts from the trigger, or from the connect request when no trigger was noted. The now >
  // base test guards the unsigned subtraction: another thread may store a newer tick after now was
  // read, and the difference would wrap to a huge age. An age of exactly 120000 ms is still
  // accepted.
  const std::uint64_t base = trigger_.trigger_tick != 0 ? trigger_.trigger_tick : trigger_.connect_requested_tick;
  if (trigger_.valid && base != 0 && now > base && now - base > TRIGGER_MAX_AGE_MS) trigger_.valid = false;
  if (trigger_.valid && trigger_.hint == key) {
    out = trigger_;
    // Consuming only clears the flag, so a second ceremony on the same hint does not report the
    // same trigger again; the stored fields remain until they are overwritten or the hint changes.
    if (consume) trigger_.valid = false;
  }
  return out;
}

std::int32_t CeremonyRecords::BeginCeremonyGeneration(std::u16string_view hint, std::uint64_t start) {
  std::unique_lock lock(state_mu_);
  ++generation_;
  generation_start_ = start;
  generation_hint_ = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  // The old id is cleared at once, so between this call and SetCeremonyCorr a lookup finds no
  // ceremony instead of pairing the new hint with the previous id.
  generation_corr_.clear();
  return generation_;
}

void CeremonyRecords::SetCeremonyCorr(std::int32_t generation, std::u16string_view corr) {
  std::unique_lock lock(state_mu_);
  // An older ceremony may still be running when a newer one begins. The generation check makes its
  // late id a no-op instead of replacing the newer ceremony's.
  if (generation == generation_) generation_corr_ = TruncateUnits(corr, CEREMONY_CORR_CHARS);
}

std::pair<std::u16string, std::uint64_t> CeremonyRecords::CurrentCeremonyCorr(std::u16string_view hint,
                                                                               std::uint64_t max_age_ms) {
  std::u16string corr;
  std::u16string stored_hint;
  std::uint64_t start = 0;
  {
    // The three fields are copied under one lock so that they belong to the same generation; the
    // clock and the comparisons then run without it.
    std::shared_lock lock(state_mu_);
    corr = generation_corr_;
    stored_hint = generation_hint_;
    start = generation_start_;
  }
  const std::uint64_t now = Now();
  // now < start is tested before the subtraction, which would otherwise wrap. The age limit is
  // inclusive: with a start of 1000 and a limit of 500, the id is returned up to tick 1500 and not
  // at 1501.
  if (corr.empty() || stored_hint.empty() || hint.empty() || start == 0 || now < start ||
      now - start > max_age_ms || stored_hint != TruncateUnits(hint, CEREMONY_HINT_CHARS)) {
    return {std::u16string(), 0};
  }
  return {corr, now - start};
}

void CeremonyRecords::SeedCeremonyContext(std::u16string_view hint, std::uint64_t start, CeremonyContext& c) {
  const SignInTrigger snapshot = SnapshotSignInTrigger(hint, true);
  c.trigger = MakeTriggerView(snapshot, start);

  // The port callbacks can throw, and a ceremony must go on without this context. Fields set
  // before the exception keep their values.
  try {
    if (port_.hints && !hint.empty()) {
      for (const DurerHint& h : port_.hints()) {
        if (h.hint_id != hint) continue;
        if (!h.fw_version.empty()) c.badge_fw = WideToUtf8(h.fw_version);
        c.rssi = h.rssi;
        break;
      }
    }
    if (port_.usage_scenario) c.scenario = ScenarioText(port_.usage_scenario());
  } catch (...) {
    // Context from the pipe client is optional.
  }

  // Seed entries, sorted by time; equal times keep this order.
  std::vector<TimelineEntry> seeds;
  // Seeds go in by time because a connect request may come before or after the trigger. Ticks
  // after the start are all clamped to 0, so ties are real, and the push order trigger, request,
  // result settles them.
  if (snapshot.trigger_tick != 0 && c.trigger.t_ms) seeds.push_back({"trigger", *c.trigger.t_ms, 0, false});
  if (snapshot.connect_requested_tick != 0) {
    seeds.push_back({"connect_requested", Offset(snapshot.connect_requested_tick, start), 0, false});
  }
  if (snapshot.connect_result_tick != 0) {
    seeds.push_back({"connect_result", Offset(snapshot.connect_result_tick, start), snapshot.connect_result, true});
  }
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const TimelineEntry& a, const TimelineEntry& b) { return a.t_ms < b.t_ms; });
  // TimelineAdd is used instead of a direct copy so that the size limit and the rearm run apply to
  // seeded entries too.
  for (const TimelineEntry& e : seeds) {
    if (e.has_code) TimelineAdd(c.timeline, e.name, e.t_ms, e.code);
    else TimelineAdd(c.timeline, e.name, e.t_ms);
  }
}

void CeremonyRecords::BeginCeremonyRecord(std::u16string_view hint, const char* method, CeremonyRecord& record,
                                          std::uint64_t start) {
  // These two are set by the caller beforehand and must survive the reset that clears leftovers of
  // an earlier ceremony. The hint is read after that reset, so it must not be a view into this
  // record.
  const std::int32_t timeout_ms = record.timeout_ms;
  const bool owner_expected = record.owner_expected;
  record = CeremonyRecord{};
  record.timeout_ms = timeout_ms;
  record.owner_expected = owner_expected;
  record.hint = TruncateUnits(hint, CEREMONY_HINT_CHARS);
  record.start = start != 0 ? start : Now();
  CeremonyContext& c = record.context;
  c.method = method != nullptr ? method : "";

  // The order matters. The generation comes first so that the previous id stops being current,
  // seeding comes before EmitStarted so that ceremony_started carries the trigger, and the id is
  // published before the record that uses it goes out.
  record.generation = BeginCeremonyGeneration(record.hint, record.start);
  SeedCeremonyContext(record.hint, record.start, c);

  record.corr = NewCorr();
  SetCeremonyCorr(record.generation, record.corr);
  EmitStarted(record);
}

// The generation and start stay the same, so elapsed times keep counting from the first attempt.
// Only the trigger is put back on the timeline; the connect entries are not.
void CeremonyRecords::RenewCeremonyCorr(CeremonyRecord& record) {
  record.corr = NewCorr();
  SetCeremonyCorr(record.generation, record.corr);
  ResetForNewCorrelation(record.context);
  if (record.context.trigger.t_ms) TimelineAdd(record.context.timeline, "trigger", *record.context.trigger.t_ms);
  EmitStarted(record);
}

void CeremonyRecords::EmitStarted(CeremonyRecord& record) {
  // Set before the level check: the finishing calls test this flag, and they must still run, and
  // request a dump, when tier 1 is not being sent.
  record.started = true;
  if (!Enabled(1)) return;
  // Emit catches failures of the port, but its JSON argument is built before Emit is entered, so
  // that step needs this try of its own.
  try {
    Emit(1, "ceremony_started", record.corr, record.hint, CeremonyStartedData(record));
  } catch (...) {
    // dropped
  }
}

std::uint64_t CeremonyRecords::CeremonyElapsed(const CeremonyRecord& record) {
  const std::uint64_t now = Now();
  return now > record.start ? now - record.start : 0;
}

void CeremonyRecords::FinishCeremonyRecord(CeremonyRecord& record, bool ok, std::int32_t hr, std::uint32_t cb,
                                           bool never_answered, bool cancelled, bool refused, const char* stage,
                                           const char* cancel_by) {
  if (!record.started) return;
  // Cleared first, so a second call for the same record returns above and sends neither another
  // record nor another dump request.
  record.started = false;
  const std::uint64_t d = CeremonyElapsed(record);
  CeremonyTimeline& t = record.context.timeline;
  if (cancelled) TimelineAdd(t, "cancelled", static_cast<std::int64_t>(d));
  t.finished = true;
  t.duration_ms = d;

  CeremonyFinish f;
  f.ok = ok;
  f.hr = hr;
  f.duration_ms = d;
  f.cb = cb;
  f.badge_never_answered = never_answered;
  // The first match wins: a ceremony both refused and cancelled is reported as "refused", although
  // its timeline still gets the "cancelled" entry. The dump trigger follows this text, so that
  // case asks for "sign_in_failed".
  f.outcome = ok ? "succeeded" : refused ? "refused" : cancelled ? "cancelled" : "failed";
  f.stage = stage != nullptr ? stage : "";
  // Every unsuccessful record names a stage; "card" stands in when the caller gave none.
  if (f.outcome != "succeeded" && f.stage.empty()) f.stage = "card";
  f.cancel_by = cancel_by != nullptr ? cancel_by : "";
  if (Enabled(1)) {
    try {
      Emit(1, "ceremony_finished", record.corr, record.hint, CeremonyFinishedData(record.context, f));
    } catch (...) {
      // dropped
    }
  }
  // Outside the level check on purpose: a failed sign-in asks for its dump even when event records
  // are switched off.
  if (!ok && port_.request_dump) {
    try {
      port_.request_dump(f.outcome == "cancelled" ? "sign_in_cancelled" : "sign_in_failed", record.corr);
    } catch (...) {
      // no dump
    }
  }
}

void CeremonyRecords::ReportPhase(CeremonyRecord& record, std::string_view name, std::int32_t hr, bool has_hr) {
  const auto t = static_cast<std::int64_t>(CeremonyElapsed(record));
  // The timeline is updated whatever the level is, since ceremony_finished carries it at tier 1.
  // "user_verified" is listed without its code and "uv_prompt" is not listed at all, but both
  // still go out as tier 2 events, with hr when there is one.
  if (name == "user_verified") {
    TimelineAdd(record.context.timeline, name, t);
  } else if (name != "uv_prompt") {
    if (has_hr) TimelineAdd(record.context.timeline, name, t, hr);
    else TimelineAdd(record.context.timeline, name, t);
  }
  if (Enabled(2)) {
    try {
      Emit(2, "ceremony_phase", record.corr, record.hint,
           CeremonyPhaseData(name, t, has_hr ? std::optional<std::int32_t>(hr) : std::nullopt));
    } catch (...) {
      // dropped
    }
  }
}

void CeremonyRecords::ReportOwnerCheck(CeremonyRecord& record, std::string_view mode, std::string_view result,
                                       std::string_view action) {
  // Kept in the context as well, so the result reaches ceremony_finished even when tier 2 is not
  // sent. A later check overwrites it.
  record.context.owner_check = std::string(result);
  TimelineAdd(record.context.timeline, "owner_check", static_cast<std::int64_t>(CeremonyElapsed(record)));
  if (Enabled(2)) {
    try {
      Emit(2, "owner_check", record.corr, record.hint, OwnerCheckData(mode, result, action));
    } catch (...) {
      // dropped
    }
  }
}

void CeremonyRecords::FinishAadCeremony(CeremonyRecord& record, const AadCeremonyOutcome& outcome,
                                        bool dump_on_failure) {
  if (!record.started) return;
  {
    // Comparing and storing under one lock stops two calls with the same id from both passing.
    // Unlike FinishCeremonyRecord, this leaves started set, so after RenewCeremonyCorr the same
    // record can finish again under its new id.
    std::lock_guard lock(last_finished_mu_);
    if (record.corr == last_finished_corr_) return;
    last_finished_corr_ = record.corr;
  }
  const std::uint64_t d = CeremonyElapsed(record);
  CeremonyTimeline& t = record.context.timeline;
  if (outcome.cancelled) TimelineAdd(t, "cancelled", static_cast<std::int64_t>(d));
  t.finished = true;
  t.duration_ms = d;

  CeremonyFinish f;
  f.ok = outcome.ok;
  f.hr = outcome.hr;
  f.auth_status = outcome.auth_status;
  f.duration_ms = d;
  f.saw_interactive = outcome.got_buffer;
  f.cb = outcome.cb;
  f.badge_never_answered = outcome.never_answered;
  f.subject_sid = WideToUtf8(outcome.subject_sid);
  // The order is the precedence: cancelled beats timed_out, and both lose to refused. With no flag
  // set the outcome is "failed".
  f.outcome = outcome.ok          ? "succeeded"
              : outcome.refused   ? "refused"
              : outcome.cancelled ? "cancelled"
              : outcome.timed_out ? "timed_out"
                                  : "failed";
  f.stage = outcome.stage;
  if (f.outcome != "succeeded" && f.stage.empty()) f.stage = "session";
  f.cancel_by = outcome.cancel_by;
  if (Enabled(1)) {
    try {
      Emit(1, "ceremony_finished", record.corr, record.hint, CeremonyFinishedData(record.context, f));
    } catch (...) {
      // dropped
    }
  }
  // The caller can turn the dump off for an attempt that is not the final one, while the record
  // above is still sent.
  if (dump_on_failure && !outcome.ok && port_.request_dump) {
    try {
      port_.request_dump(f.outcome == "cancelled" ? "sign_in_cancelled" : "sign_in_failed", record.corr);
    } catch (...) {
      // no dump
    }
  }
}

void CeremonyRecords::EmitSignInBlocked(std::string_view reason, std::u16string_view hint, bool has_code,
                                        std::int32_t code) {
  // The level is tested before the damping entry is touched, so a report made while tier 1 is off
  // does not use up the window.
  if (reason.empty() || !Enabled(1)) return;
  try {
    std::string key(reason);
    key += "|";
    key += WideToUtf8(hint);
    const std::uint64_t now = Now();
    std::int32_t repeats = 0;
    {
      std::lock_guard lock(damping_mu_);
      Damping& d = damping_[key];
      // The window runs from the last record sent, not the last one suppressed, so steady repeats
      // cannot silence it for good. Reports at 0, 10, 20 and 60 s send two records: the first with
      // repeats 1, the one at 60 s with repeats 3.
      if (d.seen && now - d.last < SIGN_IN_BLOCKED_WINDOW_MS) {
        ++d.suppressed;
        return;
      }
      repeats = d.suppressed + 1;
      d.suppressed = 0;
      d.last = now;
      d.seen = true;
    }
    // Read without consuming, so a ceremony that follows can still report this trigger. It runs
    // after damping_mu_ is released, so that lock and state_mu_ are never held together.
    const TriggerView view = MakeTriggerView(SnapshotSignInTrigger(hint, false), 0);
    Emit(1, "sign_in_blocked", u"", hint,
         SignInBlockedData(reason, has_code ? std::optional<std::int32_t>(code) : std::nullopt, view, repeats));
  } catch (...) {
    // dropped
  }
}

// ---- process-wide -------------------------------------------------------------------

CeremonyRecords& TheCeremonyRecords() {
  // A local static is initialised once, even when threads race on the first call. No destructor is
  // registered for the object, so calls made during process exit still find it.
  static auto* records = [] {
    CeremonyRecords::Port port;
    port.event_enabled = [](int tier) { return CpEventLevelAtLeast(tier); };
    port.emit = [](int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint,
                   CpJson data) { CpEvent(tier, kind, corr, hint, std::move(data)); };
    port.request_dump = [](std::string_view trigger, std::u16string_view corr) { CpDumpArm(trigger, corr); };
    port.hints = [] {
      // The client is looked up on each call instead of being captured, so one published after
      // this setup is still used; with none published, the result is empty.
      DurerPipeClient* client = PublishedDurerPipeClient();
      return client != nullptr ? client->HintSnapshot().first : std::vector<DurerHint>{};
    };
    port.usage_scenario = [] {
      DurerPipeClient* client = PublishedDurerPipeClient();
      return client != nullptr ? client->Scenario() : std::u16string();
    };
    return new CeremonyRecords(std::move(port));  // lives until the process ends
  }();
  return *records;
}

void CpNoteSignInTrigger(std::u16string_view hint, const char* kind, const char* by, std::int32_t attempt,
                         std::int32_t of, std::u16string_view retry_of, bool preempted) {
  TheCeremonyRecords().NoteSignInTrigger(hint, kind, by, attempt, of, retry_of, preempted);
}
void CpNoteConnectRequested(std::u16string_view hint) { TheCeremonyRecords().NoteConnectRequested(hint); }
void CpNoteConnectResult(std::u16string_view hint, std::int32_t code) {
  TheCeremonyRecords().NoteConnectResult(hint, code);
}
std::pair<std::u16string, std::uint64_t> CpCurrentCeremonyCorr(std::u16string_view hint, std::uint64_t max_age_ms) {
  return TheCeremonyRecords().CurrentCeremonyCorr(hint, max_age_ms);
}
void EmitSignInBlocked(std::string_view reason, std::u16string_view hint, bool has_code, std::int32_t code) {
  TheCeremonyRecords().EmitSignInBlocked(reason, hint, has_code, code);
}

}  // namespace talvenor::provider
