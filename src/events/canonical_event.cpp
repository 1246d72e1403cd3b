/*
 * Turns a monitor's record into a validated envelope. build_canonical_event resolves the type
 * alias, reads the machine id, runs the normaliser found in the given EventTypeSet and hands its
 * result to assemble_envelope, which caps the details, lays out the members and calls
 * validate_canonical before returning. A broken rule reaches the caller as CanonicalBuildError,
 * whereas oversized details are swapped for a marker and an unlisted change name gets a derived
 * action. Which types are accepted is decided by the tables in the type set, so the same path can
 * serve a different set.
 */
#include "events/canonical_event.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/bytes.h"
#include "core/json.h"
#include "core/pytext.h"
#include "events/canonical_event_detail.h"
#include "platform/utf8.h"

namespace talvenor::events {

namespace detail {

const Json* member(const Json& obj, std::string_view key) { return core::json::member(obj, key); }

// An absent member and a present but falsy one give the same answer, so callers can pass the
// result of member() straight in without a null test.
bool is_set(const Json* v) { return v != nullptr && core::json::truthy(*v); }

// A string is returned as its bare text; other kinds go through the Python-style text conversion.
std::string py_str(const Json& value) {
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return core::pytext::str(core::pytext::PyValue(value));
}

std::string_view py_type_name(const Json& value) { return core::json::python_type_name(value); }

// Rows are tried in order and the match is exact, case included. With READER_ACTIONS, "PLUGGED_IN"
// gives "connected", while "plugged_in" matches no row and comes back from fallback_action as
// "plugged_in". An absent change is passed on as null and becomes "unknown".
std::string map_action(const Json* change, std::span<const ActionRow> map) {
  if (change && change->is_string()) {
    const auto& name = change->get_ref<const std::string&>();
    for (const auto& row : map) {
      if (row.change == name) {
        return std::string(row.action);
      }
    }
  }
  return fallback_action(change ? *change : Json());
}

// A key present with a null value is copied too, unlike in copy_non_null. A source that is not an
// object leaves `out` untouched.
void copy_present(Json& out, const Json& from, std::span<const std::string_view> keys) {
  if (!from.is_object()) {
    return;
  }
  for (auto key : keys) {
    if (const Json* v = member(from, key)) {
      out[std::string(key)] = *v;
    }
  }
}

// The prefix goes on the output name alone; the lookup in `from` uses the bare key. Null members
// are skipped, so a reader of `out` cannot tell a null from an absent one.
void copy_non_null(Json& out, const Json& from, std::span<const std::string_view> keys,
                   std::string_view prefix) {
  if (!from.is_object()) {
    return;
  }
  for (auto key : keys) {
    const Json* v = member(from, key);
    if (v && !v->is_null()) {
      std::string name(prefix);
      name += key;
      out[std::move(name)] = *v;
    }
  }
}

}  // namespace detail

using detail::is_set;
using detail::member;

namespace {

// Stands in for the whole details object, so none of the original members survive. Details of 9000
// bytes become _truncated true, _original_size_bytes 9000 and _max_bytes 8192; the size is left
// out when it could not be measured.
Json marker(std::optional<std::size_t> original_size) {
  Json m = Json::object();
  m["_truncated"] = true;
  if (original_size) {
    m["_original_size_bytes"] = static_cast<std::uint64_t>(*original_size);
  }
  m["_max_bytes"] = DETAILS_MAX_BYTES;
  return m;
}

// A plain range test does not depend on the locale, and bytes of non-ASCII characters fail it.
bool is_lower_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// ------------------------------------------------------------------ text helpers

std::string_view cut_code_points(std::string_view text, std::size_t max_code_points) {
  // `i` is a byte offset and `count` a character count. For "aé" (3 bytes) a limit of 1 keeps 1
  // byte and a limit of 2 keeps all 3. The result is a view into `text` and lives no longer than
  // the caller's buffer.
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_code_points) {
    const std::size_t n = platform::utf8::sequence_length(text, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return text.substr(0, i);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size()) {
    const std::size_t n = platform::utf8::sequence_length(text, i);
    // Steps exactly as cut_code_points does, so both agree on what one character is. A length of 0
    // must still advance by one byte, or the loop would not end.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

// Builds the complete text just to measure it, so the cost grows with the value.
std::size_t compact_json_size(const Json& value) {
  return core::pytext::dumps_compact(value).size();
}

// ------------------------------------------------------------------ actions

std::string fallback_action(std::string_view change) {
  // Lowercases ASCII letters, keeps digits and folds the rest into single underscores. "Foo--Bar
  // é2" becomes "foo_bar_2": the two dashes make one underscore, and so do the space and the two
  // bytes of "é".
  const std::string_view trimmed = core::pytext::strip(change);
  std::string out;
  out.reserve(trimmed.size());
  bool last_underscore = false;
  for (char c : trimmed) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    const bool keep = is_lower_ascii_letter(c) || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
      last_underscore = false;
    } else if (!last_underscore) {
      // Any other character, an underscore included, joins one run of "_"
      // (the bytes of one non-ASCII character fall into the same run).
      out.push_back('_');
      last_underscore = true;
    }
  }
  // Nothing but underscores, or nothing at all, means no usable character was found. Otherwise the
  // ends are trimmed, since the action grammar does not allow a leading underscore.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) {
    return "unknown";
  }
  const auto last = out.find_last_not_of('_');
  out = out.substr(first, last - first + 1);
  // After the trim the first character is a letter or a digit, so this catches a leading digit:
  // "2FA on" gives "2fa_on" and then "a_2fa_on".
  if (!is_lower_ascii_letter(out.front())) {
    out.insert(0, "a_");
  }
  return out;
}

// Null is handled before the text conversion so that it yields "unknown" and not a word made from
// the text of a null. The number 42 becomes "42" and then "a_42".
std::string fallback_action(const Json& change) {
  if (change.is_null()) {
    return "unknown";
  }
  if (change.is_string()) {
    return fallback_action(std::string_view(change.get_ref<const std::string&>()));
  }
  return fallback_action(std::string_view(detail::py_str(change)));
}

bool action_ok(std::string_view value) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (value.empty() || !is_lower_ascii_letter(value.front())) {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    return is_lower_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

// A value that is not a string yields false and does not throw, which lets validate_canonical pass
// in whatever the envelope holds.
bool action_ok(const Json& value) {
  return value.is_string() && action_ok(std::string_view(value.get_ref<const std::string&>()));
}

// ------------------------------------------------------------------ type sets

namespace {

// The alias is replaced before the type is checked, so a "usb" event is stored as "reader"; "usb"
// itself is not in VALID_EVENT_TYPES and validation refuses it in an envelope.
constexpr TypeAlias kEventTypeAliases[] = {{"usb", "reader"}};

// These wrappers give the normalisers the one signature that NormalizerRow stores. A function
// taking just the record does not convert to that pointer type, so its wrapper accepts the state
// and drops it.
Normalized first_user(const Json& d, const Json& s) { return normalize_user(d, s); }
Normalized first_reader(const Json& d, const Json& s) { return normalize_reader(d, s); }
Normalized first_bridge(const Json& d, const Json&) { return normalize_bridge(d); }
Normalized first_service(const Json& d, const Json&) { return normalize_service(d); }
Normalized first_firmware(const Json& d, const Json&) { return normalize_firmware_update(d); }
Normalized first_ble(const Json& d, const Json&) { return normalize_ble_summary(d); }
Normalized first_webauthn(const Json& d, const Json&) { return normalize_webauthn(d); }
Normalized first_cp(const Json& d, const Json&) { return normalize_cp(d); }
Normalized first_badgelink(const Json& d, const Json&) { return normalize_badgelink(d); }

// Rows are found by name, so their order is free. A type listed in VALID_EVENT_TYPES but lacking a
// row here would pass the type check and then be refused with "no builder for event_type".
constexpr NormalizerRow kFirstHostNormalizers[] = {
    {"user", first_user},           {"reader", first_reader},
    {"bridge", first_bridge},       {"service", first_service},
    {"firmware_update", first_firmware}, {"ble_advertisement_summary", first_ble},
    {"webauthn", first_webauthn},   {"cp", first_cp},
    {"badgelink", first_badgelink},
};

bool is_valid_type(const EventTypeSet& types, std::string_view type) {
  return std::find(types.valid_types.begin(), types.valid_types.end(), type) != types.valid_types.end();
}

}  // namespace

const EventTypeSet& first_host_event_types() {
  // The set holds spans, not copies, which is sound because the tables have static storage.
  // Initialisation of a function-local static is thread-safe, so concurrent first calls are fine.
  static const EventTypeSet set{VALID_EVENT_TYPES, kEventTypeAliases, kFirstHostNormalizers, {}};
  return set;
}

std::string lookup_action(const Json* change, std::span<const ActionRow> rows) {
  return detail::map_action(change, rows);
}

// A row in `first` wins over one for the same change in `rows`. Non-string and unmatched changes
// are left to map_action, which also applies the fallback.
std::string lookup_action(const Json* change, std::span<const ActionRow> first, std::span<const ActionRow> rows) {
  if (change && change->is_string()) {
    const auto& name = change->get_ref<const std::string&>();
    for (const auto& row : first)
      if (row.change == name) return std::string(row.action);
  }
  return detail::map_action(change, rows);
}

// ------------------------------------------------------------------ builder

namespace {

// `instance_id` is written even when null, whereas `version` is left out when absent or falsy. A
// version given as a number is stored as text.
Json durer_block(const Json& machine_info, const Json& instance_id) {
  Json durer = Json::object();
  durer["instance_id"] = instance_id;
  const Json* version = member(machine_info, "durer_version");
  if (is_set(version)) {
    durer["version"] = detail::py_str(*version);
  }
  return durer;
}

}  // namespace

Json build_durer(const Json& machine_info, const std::optional<std::string>& instance_id) {
  return durer_block(machine_info, instance_id ? Json(*instance_id) : Json());
}

Json enforce_details_cap(Json details) {
  if (!details.is_object() || details.empty()) {
    // Falsy details, whether null, an empty object or an empty string, become an empty object. A
    // truthy non-object is returned unchanged so that validate_canonical can refuse it; replacing
    // it here would hide the wrong type.
    return is_set(&details) ? std::move(details) : Json::object();
  }
  std::size_t size = 0;
  try {
    size = compact_json_size(details);
  } catch (const std::exception&) {
    // Details that cannot be serialised have no known size, so they are replaced by a marker
    // without one and the event itself is kept.
    return marker(std::nullopt);
  }
  // The limit is inclusive: 8192 bytes pass unchanged and 8193 bytes give the marker.
  if (size <= DETAILS_MAX_BYTES) {
    return details;
  }
  return marker(size);
}

std::string machine_id_of(const Json& machine_info) {
  const Json* machine_id = member(machine_info, "machine_id");
  if (!machine_id || !machine_id->is_string() ||
      machine_id->get_ref<const std::string&>().empty()) {
    throw CanonicalBuildError("machine_id missing from machine_info");
  }
  return machine_id->get<std::string>();
}

// `n` is taken by value because its parts are moved into the envelope. Json is an ordered type, so
// the order of the assignments below is the order of the members in the written text.
Json assemble_envelope(const EventTypeSet& types, const Json& event_id, const Json& timestamp_ms,
                       std::int64_t boot_seq, std::int64_t seq, std::string_view event_type,
                       Normalized n, const std::string& machine_id, const Json& machine_info,
                       const Json& instance_id) {
  Json details = enforce_details_cap(std::move(n.details));

  Json env = Json::object();
  env["schema_version"] = SCHEMA_VERSION;
  env["event_id"] = is_set(&event_id) ? event_id : Json(core::uuid4());
  env["timestamp_ms"] = timestamp_ms;
  env["boot_seq"] = boot_seq;
  env["seq"] = seq;
  env["event_type"] = std::string(event_type);
  env["action"] = std::move(n.action);
  env["machine_id"] = machine_id;
  env["durer"] = durer_block(machine_info, instance_id);
  // A falsy subject becomes an empty object, while a truthy one of the wrong type is kept for
  // validation to refuse.
  env["subject"] = is_set(&n.subject) ? std::move(n.subject) : Json::object();
  env["details"] = is_set(&details) ? std::move(details) : Json::object();
  // An empty correlation is treated like a missing one, and the member is then left out
  // altogether.
  if (n.correlation && is_set(&*n.correlation)) {
    env["correlation"] = std::move(*n.correlation);
  }
  // Runs last, on the finished envelope, so faults in a normaliser's output or in the caller's
  // timestamp are caught before anything is returned.
  validate_canonical(env, types);
  return env;
}

Json build_canonical_event(const EventTypeSet& types, const Json& inner_event,
                           std::string_view event_type, const Json& state_after,
                           const Json& machine_info, const Json& instance_id,
                           std::int64_t boot_seq, std::int64_t seq, const Json& event_id,
                           const Json& timestamp_ms, const core::Clock& clock) {
  if (!inner_event.is_object()) {
    throw CanonicalBuildError("inner_event must be a dict, got " +
                              std::string(detail::py_type_name(inner_event)));
  }
  if (event_type.empty()) {
    throw CanonicalBuildError("event_type is required");
  }
  std::string_view resolved = event_type;
  for (const auto& alias : types.aliases) {
    if (alias.alias == event_type) {
      resolved = alias.event_type;
      break;
    }
  }
  if (!is_valid_type(types, resolved)) {
    // The message quotes the name the caller passed, not the resolved one.
    throw CanonicalBuildError("unknown event_type: " + core::pytext::repr_str(event_type));
  }
  // Read before the normaliser runs, so a missing machine id is reported first and no normalising
  // work is wasted.
  const std::string machine_id = machine_id_of(machine_info);
  // Static so that the reference `state` can bind to it without a copy. Normalisers are promised
  // an object, and a null state is replaced by this empty one.
  static const Json kEmptyObject = Json::object();
  const Json& state = state_after.is_object() ? state_after : kEmptyObject;

  const auto row = std::find_if(types.normalizers.begin(), types.normalizers.end(),
                                [&](const NormalizerRow& r) { return r.event_type == resolved; });
  if (row == types.normalizers.end()) {
    throw CanonicalBuildError("no builder for event_type " + core::pytext::repr_str(resolved));
  }
  Normalized n = row->normalize(inner_event, state);

  Json ts = timestamp_ms;  // an integer (signed or not) is used unchanged
  // Null, text and fractional numbers all take the clock's time. A negative integer is kept here
  // and refused later by validate_canonical.
  if (!timestamp_ms.is_number_integer()) {
    ts = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  }
  return assemble_envelope(types, event_id, ts, boot_seq, seq, resolved, std::move(n), machine_id,
                           machine_info, instance_id);
}

Json build_canonical_event(const Json& inner_event, std::string_view event_type,
                           const Json& state_after, const Json& machine_info,
                           const std::optional<std::string>& instance_id, std::int64_t boot_seq,
                           std::int64_t seq, std::string_view event_id,
                           std::optional<std::int64_t> timestamp_ms, const core::Clock& clock) {
  // Absent arguments are turned into JSON values that the general overload treats as missing: an
  // empty event_id is falsy and leads to a fresh UUID, and a null timestamp leads to the clock.
  return build_canonical_event(first_host_event_types(), inner_event, event_type, state_after,
                               machine_info, instance_id ? Json(*instance_id) : Json(), boot_seq,
                               seq, Json(std::string(event_id)),
                               timestamp_ms ? Json(*timestamp_ms) : Json(), clock);
}

void validate_canonical(const Json& envelope) { validate_canonical(envelope, first_host_event_types()); }

// The checks run in a fixed order and the first failure throws, so the message names one fault
// even if there are several. Later steps rely on earlier ones: the bridge rule at the end
// dereferences `type` without testing it again.
void validate_canonical(const Json& envelope, const EventTypeSet& types) {
  if (!envelope.is_object()) {
    throw CanonicalBuildError("envelope must be a dict");
  }
  // Equality as Python compares numbers: 1, 1.0 and True all equal 1.
  const Json* version = member(envelope, "schema_version");
  const bool version_ok =
      version && ((version->is_number() && version->get<double>() == double(SCHEMA_VERSION)) ||
                  (version->is_boolean() && version->get<bool>() == (SCHEMA_VERSION == 1)));
  if (!version_ok) {
    throw CanonicalBuildError("schema_version must be " + std::to_string(SCHEMA_VERSION));
  }
  const Json* event_id = member(envelope, "event_id");
  if (!event_id || !event_id->is_string() || event_id->get_ref<const std::string&>().empty()) {
    throw CanonicalBuildError("event_id must be a non-empty string");
  }
  const Json* ts = member(envelope, "timestamp_ms");
  // The unsigned test comes before the signed read, because an unsigned value above the int64
  // range could turn negative when converted and be refused wrongly.
  const bool ts_ok = ts && ts->is_number_integer() &&
                     (ts->is_number_unsigned() || ts->get<std::int64_t>() >= 0);
  if (!ts_ok) {
    throw CanonicalBuildError("timestamp_ms must be a non-negative int");
  }
  const Json* type = member(envelope, "event_type");
  const bool type_ok =
      type && type->is_string() &&
      is_valid_type(types, type->get_ref<const std::string&>());
  if (!type_ok) {
    std::string list = "[";
    for (std::size_t i = 0; i < types.valid_types.size(); ++i) {
      if (i) {
        list += ", ";
      }
      list += core::pytext::repr_str(types.valid_types[i]);
    }
    list += "]";
    throw CanonicalBuildError("event_type must be one of " + list);
  }
  const Json* action = member(envelope, "action");
  if (!action || !action_ok(*action)) {
    throw CanonicalBuildError("action must match ^[a-z][a-z0-9_]*$, got " +
                              core::pytext::repr(action ? core::pytext::PyValue(*action)
                                                        : core::pytext::PyValue()));
  }
  const Json* machine_id = member(envelope, "machine_id");
  if (!machine_id || !machine_id->is_string() ||
      machine_id->get_ref<const std::string&>().empty()) {
    throw CanonicalBuildError("machine_id must be a non-empty string");
  }
  // Subject and details may be absent; if present they must be objects, and null does not count as
  // one.
  const Json* subject = member(envelope, "subject");
  if (subject && !subject->is_object()) {
    throw CanonicalBuildError("subject must be a dict");
  }
  const Json* details = member(envelope, "details");
  if (details && !details->is_object()) {
    throw CanonicalBuildError("details must be a dict");
  }
  // A bridge event must name its bridge. The id is trimmed and lowercased on a copy, just for the
  // comparison, so " Unknown " is refused as "unknown" while an accepted id stays in the envelope
  // exactly as it was given.
  if (type->get_ref<const std::string&>() == "bridge") {
    const Json* bridge_id = subject && is_set(subject) ? member(*subject, "bridge_id") : nullptr;
    bool ok = false;
    if (bridge_id && bridge_id->is_string()) {
      std::string trimmed(core::pytext::strip(bridge_id->get_ref<const std::string&>()));
      std::transform(trimmed.begin(), trimmed.end(), trimmed.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      });
      ok = !trimmed.empty() && trimmed != "unknown";
    }
    if (!ok) {
      throw CanonicalBuildError("bridge event requires non-empty subject.bridge_id");
    }
  }
}

}  // namespace talvenor::events
