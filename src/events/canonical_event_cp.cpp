// Normaliser of the credential provider's CP_EVENT records.
//
// The records are written by another process on the logon screen, so nothing
// in them is trusted: only listed fields of the listed types, within fixed
// bounds, reach the details; everything else is left out field by field.
#include <vector>

#include "core/pytext.h"
#include "events/canonical_event.h"
#include "events/canonical_event_detail.h"
#include "logon/telemetry/cp_login_attribution.h"

namespace talvenor::events {

using detail::ActionRow;
using detail::is_set;
using detail::member;

namespace {

constexpr ActionRow kCpActionMap[] = {
    {"ceremony_started", "cp_ceremony_started"},   {"ceremony_finished", "cp_ceremony_finished"},
    {"logon_result", "cp_logon_result"},           {"sign_in_blocked", "cp_sign_in_blocked"},
    {"provider_loaded", "cp_provider_loaded"},
};

// A validator keeps a value (possibly changed) or drops it; std::nullopt is
// the drop marker and never reaches an output, so it cannot be confused with
// a kept null.
using Kept = std::optional<Json>;

struct Validator;
struct SchemaEntry {
  std::string_view key;
  const Validator* validator;
};
using Schema = std::span<const SchemaEntry>;

struct Validator {
  enum class Kind { Int, Bool, Str, CorrOrNull, Object, Timeline } kind;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  bool nullable = false;
  Schema schema = {};
};

Kept validate(const Validator& v, const Json& value);

Kept validate_int(const Validator& v, const Json& value) {
  if (value.is_null()) {
    return v.nullable ? Kept(Json()) : std::nullopt;
  }
  // Booleans are no integers here, and neither is 5.0.
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (v.hi < 0 || u > static_cast<std::uint64_t>(v.hi) ||
        (v.lo > 0 && u < static_cast<std::uint64_t>(v.lo))) {
      return std::nullopt;
    }
    return value;
  }
  const auto i = value.get<std::int64_t>();
  if (i < v.lo || i > v.hi) {
    return std::nullopt;
  }
  return value;
}

Kept validate_str(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  const auto& s = value.get_ref<const std::string&>();
  return Json(std::string(cut_code_points(s, CP_STR_MAX)));
}

Kept validate_corr_or_null(const Json& value) {
  if (value.is_null()) {
    return Json();
  }
  if (!value.is_string()) {
    return std::nullopt;
  }
  const auto& s = value.get_ref<const std::string&>();
  if (count_code_points(s) > CP_STR_MAX) {
    return std::nullopt;
  }
  std::string id = logon::normalize_corr(std::string_view(s));
  if (id.empty()) {
    return std::nullopt;
  }
  return Json("{" + id + "}");
}

Kept validate_object(const Validator& v, const Json& value) {
  if (value.is_null()) {
    return v.nullable ? Kept(Json()) : std::nullopt;
  }
  if (!value.is_object()) {
    return std::nullopt;
  }
  Json out = Json::object();
  for (const auto& entry : v.schema) {
    if (const Json* field = member(value, entry.key)) {
      if (Kept kept = validate(*entry.validator, *field)) {
        out[std::string(entry.key)] = std::move(*kept);
      }
    }
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

extern const Validator kCpStr;
extern const Validator kCpTMs;
extern const Validator kCpCodeOrNull;

Kept validate_timeline_entry(const Json& value) {
  if (!value.is_array() || (value.size() != 2 && value.size() != 3)) {
    return std::nullopt;
  }
  Kept name = validate_str(value[0]);
  Kept t = validate(kCpTMs, value[1]);
  if (!name || name->get_ref<const std::string&>().empty() || !t) {
    return std::nullopt;
  }
  Json entry = Json::array({std::move(*name), std::move(*t)});
  if (value.size() == 3) {
    Kept code = validate(kCpCodeOrNull, value[2]);
    if (!code) {
      return std::nullopt;
    }
    entry.push_back(std::move(*code));
  }
  return entry;
}

Kept validate_timeline(const Json& value) {
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<Json> kept;
  const std::size_t scan = std::min(value.size(), CP_TIMELINE_SCAN_MAX);
  for (std::size_t i = 0; i < scan; ++i) {
    if (Kept entry = validate_timeline_entry(value[i])) {
      kept.push_back(std::move(*entry));
    }
  }
  if (kept.empty()) {
    return std::nullopt;
  }
  if (kept.size() > CP_TIMELINE_MAX) {
    // The first steps and the final one tell the story; the middle goes.
    kept[CP_TIMELINE_MAX - 1] = std::move(kept.back());
    kept.resize(CP_TIMELINE_MAX);
  }
  Json out = Json::array();
  for (auto& e : kept) {
    out.push_back(std::move(e));
  }
  return out;
}

Kept validate(const Validator& v, const Json& value) {
  switch (v.kind) {
    case Validator::Kind::Int:
      return validate_int(v, value);
    case Validator::Kind::Bool:
      return value.is_boolean() ? Kept(value) : std::nullopt;
    case Validator::Kind::Str:
      return validate_str(value);
    case Validator::Kind::CorrOrNull:
      return validate_corr_or_null(value);
    case Validator::Kind::Object:
      return validate_object(v, value);
    case Validator::Kind::Timeline:
      return validate_timeline(value);
  }
  return std::nullopt;
}

constexpr Validator int_validator(std::int64_t lo, std::int64_t hi, bool nullable = false) {
  return Validator{Validator::Kind::Int, lo, hi, nullable, {}};
}

const Validator kCpBool{Validator::Kind::Bool};
const Validator kCpStr{Validator::Kind::Str};
const Validator kCpCorrOrNull{Validator::Kind::CorrOrNull};
const Validator kCpTimeline{Validator::Kind::Timeline};
const Validator kCpCode = int_validator(0, CP_CODE_MAX);
const Validator kCpCodeOrNull = int_validator(0, CP_CODE_MAX, true);
const Validator kCpTMs = int_validator(-CP_T_MS_LIMIT, CP_T_MS_LIMIT);
const Validator kCpTMsOrNull = int_validator(-CP_T_MS_LIMIT, CP_T_MS_LIMIT, true);
const Validator kCpCount = int_validator(0, CP_COUNT_MAX);
const Validator kCpCountOrNull = int_validator(0, CP_COUNT_MAX, true);
const Validator kCpDuration = int_validator(0, CP_DURATION_MAX_MS);
const Validator kCpDurationOrNull = int_validator(0, CP_DURATION_MAX_MS, true);
const Validator kCpRssi = int_validator(-128, 127);

const SchemaEntry kTileSchema[] = {{"kind", &kCpStr}, {"hint_id", &kCpStr}};
const Validator kCpTile{Validator::Kind::Object, 0, 0, false, kTileSchema};

const SchemaEntry kTriggerSchema[] = {
    {"kind", &kCpStr},           {"by", &kCpStr},        {"t_ms", &kCpTMsOrNull},
    {"attempt", &kCpCountOrNull}, {"of", &kCpCountOrNull}, {"retry_of", &kCpCorrOrNull},
    {"preempted", &kCpBool},
};
const Validator kCpTrigger{Validator::Kind::Object, 0, 0, false, kTriggerSchema};

const SchemaEntry kFirstFailureSchema[] = {{"stage", &kCpStr}, {"code", &kCpCode}, {"t_ms", &kCpTMs}};
const Validator kCpFirstFailure{Validator::Kind::Object, 0, 0, false, kFirstFailureSchema};

const SchemaEntry kErrorSchema[] = {
    {"stage", &kCpStr},     {"cancel_by", &kCpStr},           {"hr", &kCpCode},
    {"auth_status", &kCpCode}, {"first_failure", &kCpFirstFailure},
};
const Validator kCpError{Validator::Kind::Object, 0, 0, true, kErrorSchema};

const SchemaEntry kContextSchema[] = {
    {"scenario", &kCpStr},       {"tile_count", &kCpCount},     {"badge_fw", &kCpStr},
    {"rssi", &kCpRssi},          {"owner_check", &kCpStr},      {"first_time_user", &kCpBool},
    {"pin_retries", &kCpCount},  {"force_pin", &kCpBool},       {"container", &kCpStr},
    {"card_refreshed", &kCpBool},
};
const Validator kCpContext{Validator::Kind::Object, 0, 0, false, kContextSchema};

const SchemaEntry kBodySchema[] = {
    {"ok", &kCpBool},
    {"auth_status", &kCpCode},
    {"hr", &kCpCode},
    {"duration_ms", &kCpDuration},
    {"saw_interactive", &kCpBool},
    {"cb", &kCpCode},
    {"badge_never_answered", &kCpBool},
    {"timeout_ms", &kCpDuration},
    {"owner_expected", &kCpBool},
    {"build", &kCpStr},
    {"provider", &kCpStr},
    {"aad_fido_logon", &kCpBool},
    {"aad_fido_auto_start", &kCpBool},
    {"auto_connect_on_select", &kCpBool},
    {"tile", &kCpTile},
    {"ntstatus", &kCpCode},
    {"substatus", &kCpCode},
    {"v", &kCpCount},
    {"trigger", &kCpTrigger},
    {"method", &kCpStr},
    {"outcome", &kCpStr},
    {"timeline", &kCpTimeline},
    {"rearms", &kCpCount},
    {"uv_ms", &kCpDurationOrNull},
    {"error", &kCpError},
    {"context", &kCpContext},
    {"t_ms", &kCpTMs},
    {"reason", &kCpStr},
    {"code", &kCpCode},
    {"repeats", &kCpCount},
};

// The body of a record: its `data` when that is an object.
const Json& body_of(const Json& record) {
  static const Json kEmpty = Json::object();
  const Json* data = member(record, "data");
  return data && data->is_object() ? *data : kEmpty;
}

// A free text of the record cut to CP_STR_MAX code points: a string as it
// is, "" for an empty value, else its Python text.
std::string cut_text(const Json* value) {
  if (!is_set(value)) {
    return {};
  }
  if (value->is_string()) {
    return std::string(cut_code_points(value->get_ref<const std::string&>(), CP_STR_MAX));
  }
  const std::string text = detail::py_str(*value);
  return std::string(cut_code_points(text, CP_STR_MAX));
}

std::string kind_text(const Json& record) { return cut_text(member(record, "kind")); }

// Envelope values come from the other process unchecked; keep them only in
// the shapes that process's own server lets through.
std::optional<Json> bounded_envelope_value(std::string_view key, const Json& value) {
  if (key == "hint_id" || key == "badge_mac") {
    if (!value.is_string()) {
      return std::nullopt;
    }
    return Json(std::string(cut_code_points(value.get_ref<const std::string&>(), CP_ENVELOPE_STR_MAX)));
  }
  // tier, seq, ts_ms, durer_ts_ms: integers only (no booleans, no floats);
  // the JSON reader holds every integer of magnitude below 2^64 as one.
  if (!value.is_number_integer()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::size_t cp_details_size(const Json& details) { return compact_json_size(details); }

Json& cp_fit_details(Json& details) {
  Json dropped = Json::array();
  for (auto key : CP_SIZE_DROP_ORDER) {
    std::size_t size = 0;
    try {
      size = cp_details_size(details);
    } catch (const std::exception&) {
      return details;
    }
    if (size <= CP_DETAILS_BUDGET_BYTES) {
      return details;
    }
    auto it = details.find(key);
    if (it != details.end()) {
      details.erase(it);
      dropped.push_back(std::string(key));
      details["_dropped_for_size"] = dropped;
    }
  }
  return details;
}

Json cp_details(const Json& record) {
  const Json& body = body_of(record);
  Json details = Json::object();
  details["kind"] = kind_text(record);
  for (auto key : CP_ENVELOPE_KEYS) {
    const Json* value = member(record, key);
    if (value && !value->is_null()) {
      if (auto kept = bounded_envelope_value(key, *value)) {
        details[std::string(key)] = std::move(*kept);
      }
    }
  }
  if (const Json* console = member(record, "console_state")) {
    Kept kept = validate_str(*console);
    if (kept && !kept->get_ref<const std::string&>().empty()) {
      details["console_state"] = std::move(*kept);
    }
  }
  for (const auto& entry : kBodySchema) {
    if (const Json* field = member(body, entry.key)) {
      if (Kept kept = validate(*entry.validator, *field)) {
        details[std::string(entry.key)] = std::move(*kept);
      }
    }
  }
  cp_fit_details(details);
  return details;
}

Normalized normalize_cp(const Json& record) {
  Normalized n;
  // The kind is cut before anything is derived from it.
  const Json* kind = member(record, "kind");
  if (!kind || kind->is_null()) {
    n.action = fallback_action(Json());
  } else if (kind->is_string()) {
    const Json cut = std::string(cut_code_points(kind->get_ref<const std::string&>(), CP_STR_MAX));
    n.action = detail::map_action(&cut, kCpActionMap);
  } else {
    n.action = fallback_action(cut_code_points(detail::py_str(*kind), CP_STR_MAX));
  }

  const Json& body = body_of(record);
  const Json* sid = member(body, "subject_sid");
  if (is_set(sid)) {
    // Another process's text: held to the same bound as its other texts.
    n.subject["sid"] = cut_text(sid);
  }

  n.details = cp_details(record);

  const Json* corr = member(record, "corr");
  const std::string id = corr ? logon::normalize_corr(*corr) : std::string();
  if (!id.empty()) {
    n.correlation = Json::object({{"transaction_id", "{" + id + "}"}});
  }
  return n;
}

}  // namespace talvenor::events
