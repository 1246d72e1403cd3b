// The canonical event: the one versioned record every internal event is
// normalised into before it is stored and uploaded.
//
//   Json env = events::build_canonical_event(inner, "reader", state_after, machine_info,
//                                            instance_id, boot_seq, seq);
//
// Each event type has one normaliser that turns the monitor's own record into
// four values (action, subject, details, correlation); the builder adds the
// fixed members, bounds the details at DETAILS_MAX_BYTES of compact JSON and
// validates the result. Normalisers never fail on a missing or ill-typed
// member: what fails its test is left out. Nothing here keeps state or logs;
// any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::events {

using Json = nlohmann::ordered_json;

// Every refusal of the builder and of validate_canonical.
class CanonicalBuildError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::int64_t SCHEMA_VERSION = 1;
inline constexpr std::size_t DETAILS_MAX_BYTES = 8192;

// The nine event types an envelope may carry, in ascending order.
inline constexpr std::string_view VALID_EVENT_TYPES[] = {
    "badgelink", "ble_advertisement_summary", "bridge", "cp", "firmware_update",
    "reader",    "service",                   "user",   "webauthn"};

// What a normaliser returns. `correlation` is none when there is nothing to
// tie the event to.
struct Normalized {
  std::string action;
  Json subject = Json::object();
  Json details = Json::object();
  std::optional<Json> correlation;
};

// ---- event type sets: what one host's builder accepts
// A normaliser of the record; `state_after` is always an object.
using Normalizer = Normalized (*)(const Json& data, const Json& state_after);
struct NormalizerRow {
  std::string_view event_type;
  Normalizer normalize;
};
struct TypeAlias {
  std::string_view alias;
  std::string_view event_type;
};
struct ActionRow {
  std::string_view change;
  std::string_view action;
};
// Action tables both hosts' normalisers share.
inline constexpr ActionRow WTS_SESSION_ACTIONS[] = {
    {"WTS_SESSION_LOGON", "session_logon"},
    {"WTS_SESSION_LOGOFF", "session_logoff"},
    {"WTS_SESSION_LOCK", "session_locked"},
    {"WTS_SESSION_UNLOCK", "session_unlocked"},
    {"WTS_CONSOLE_CONNECT", "console_connected"},
    {"WTS_CONSOLE_DISCONNECT", "console_disconnected"},
    {"WTS_REMOTE_CONNECT", "remote_connected"},
    {"WTS_REMOTE_DISCONNECT", "remote_disconnected"},
    {"WTS_SESSION_CREATE", "session_created"},
    {"WTS_SESSION_TERMINATE", "session_terminated"},
    {"WTS_SESSION_REMOTE_CONTROL", "session_remote_control"},
};
inline constexpr ActionRow READER_ACTIONS[] = {
    {"PLUGGED_IN", "connected"},          {"PLUGGED_OUT", "disconnected"}, {"DEVICE_UPDATED", "updated"},
    {"INITIAL_STATE", "state_refreshed"}, {"CONNECTED", "connected"},      {"DISCONNECTED", "disconnected"},
};
inline constexpr ActionRow SERVICE_ACTIONS[] = {
    {"SERVICE_STARTED", "started"},
    {"SERVICE_STOPPING", "stopping"},
    {"SERVICE_HEARTBEAT", "heartbeat"},
    {"SERVICE_CONFIG_RELOADED", "config_reloaded"},
};
inline constexpr ActionRow FIRMWARE_RESULT_ACTIONS[] = {
    {"success", "succeeded"}, {"failure", "failed"}, {"skipped", "skipped"}};

struct EventTypeSet {
  std::span<const std::string_view> valid_types;  // ascending: the refusal lists them in this order
  std::span<const TypeAlias> aliases;
  std::span<const NormalizerRow> normalizers;
  // Session words of a host's typed session record ("lock" -> "session_locked"); may be empty.
  std::span<const ActionRow> session_actions;
};
// The first host's nine types, the alias "usb" and the nine normalisers.
const EventTypeSet& first_host_event_types();

// The action of `change` in `rows` by exact text match, else fallback_action
// of it (null when absent).
std::string lookup_action(const Json* change, std::span<const ActionRow> rows);
// The same over `first`, then `rows` (a host's own rows before shared ones).
std::string lookup_action(const Json* change, std::span<const ActionRow> first, std::span<const ActionRow> rows);

// The machine identifier of `machine_info` (a non-empty text), else
// CanonicalBuildError "machine_id missing from machine_info".
std::string machine_id_of(const Json& machine_info);

// Lays out, caps and validates one envelope from a normaliser's parts.
//   event_id      used unchanged when non-empty (null, "" and other empty values: a fresh UUID v4)
//   timestamp_ms  an integer JSON value (validation refuses anything else)
//   instance_id   written as it is into the agent block
Json assemble_envelope(const EventTypeSet& types, const Json& event_id, const Json& timestamp_ms,
                       std::int64_t boot_seq, std::int64_t seq, std::string_view event_type,
                       Normalized parts, const std::string& machine_id, const Json& machine_info,
                       const Json& instance_id);

// The dictionary path over a type set: checks the record and the type,
// resolves the alias, runs the machine-id step, then the type's normaliser
// and the assembly. A `timestamp_ms` that is not an integer takes the clock's.
Json build_canonical_event(const EventTypeSet& types, const Json& inner_event,
                           std::string_view event_type, const Json& state_after,
                           const Json& machine_info, const Json& instance_id,
                           std::int64_t boot_seq, std::int64_t seq, const Json& event_id,
                           const Json& timestamp_ms, const core::Clock& clock = core::system_clock());

// Throws CanonicalBuildError at the first rule `envelope` breaks under `types`.
void validate_canonical(const Json& envelope, const EventTypeSet& types);

// Builds and validates the canonical event of one internal event.
//   inner_event   the monitor's record; must be an object
//   event_type    one of VALID_EVENT_TYPES, or the alias "usb" (-> "reader")
//   state_after   the pipeline's state after the event (null when none)
//   machine_info  must be an object with a non-empty string `machine_id`
//   instance_id   the agent instance identifier (none is written as null)
//   event_id      used when non-empty, else a fresh UUID v4
//   timestamp_ms  used when given, else the clock's wall time in milliseconds
// Throws CanonicalBuildError with the message of the check that failed.
Json build_canonical_event(const Json& inner_event, std::string_view event_type,
                           const Json& state_after, const Json& machine_info,
                           const std::optional<std::string>& instance_id, std::int64_t boot_seq,
                           std::int64_t seq, std::string_view event_id = {},
                           std::optional<std::int64_t> timestamp_ms = std::nullopt,
                           const core::Clock& clock = core::system_clock());

// Throws CanonicalBuildError at the first rule `envelope` breaks (first host's types).
void validate_canonical(const Json& envelope);

// The agent block: `instance_id`, then `version` when machine_info carries a
// non-empty `durer_version`.
Json build_durer(const Json& machine_info, const std::optional<std::string>& instance_id);

// The details to store: the same object when its compact JSON is at most
// DETAILS_MAX_BYTES bytes, else a marker object; an empty object for
// null/empty details; a non-object value is passed on for validation to refuse.
Json enforce_details_cap(Json details);

// Bytes of `value` written as compact ASCII JSON (separators "," and ":", every
// non-ASCII character as \uXXXX, invalid UTF-8 as \ufffd).
std::size_t compact_json_size(const Json& value);

// An action word for a change name no action map lists; always obeys the
// action grammar. Null gives "unknown"; other values use their Python text.
std::string fallback_action(const Json& change);
std::string fallback_action(std::string_view change);
// True when `value` is a string matching ^[a-z][a-z0-9_]*$.
bool action_ok(const Json& value);
bool action_ok(std::string_view value);

// The normalisers, one per event type (state_after is always an object here).
Normalized normalize_user(const Json& data, const Json& state_after);
Normalized normalize_reader(const Json& data, const Json& state_after);
Normalized normalize_bridge(const Json& data);
Normalized normalize_service(const Json& data);
Normalized normalize_firmware_update(const Json& data);
Normalized normalize_ble_summary(const Json& data);
Normalized normalize_webauthn(const Json& data);
Normalized normalize_cp(const Json& record);
Normalized normalize_badgelink(const Json& data);

// ---- credential-provider records (untrusted: written on the logon screen)
inline constexpr std::size_t CP_STR_MAX = 64;            // code points
inline constexpr std::int64_t CP_CODE_MAX = 4294967295;  // unsigned 32-bit
inline constexpr std::int64_t CP_T_MS_LIMIT = 600000;
inline constexpr std::int64_t CP_COUNT_MAX = 10000;
inline constexpr std::int64_t CP_DURATION_MAX_MS = 86400000;
inline constexpr std::size_t CP_TIMELINE_MAX = 32;
inline constexpr std::size_t CP_TIMELINE_SCAN_MAX = 1024;
inline constexpr std::size_t CP_DETAILS_BUDGET_BYTES = 8192;
inline constexpr std::string_view CP_SIZE_DROP_ORDER[] = {"timeline", "context", "tile", "trigger",
                                                          "error"};
inline constexpr std::string_view CP_ENVELOPE_KEYS[] = {"tier",        "seq",     "ts_ms",
                                                        "durer_ts_ms", "hint_id", "badge_mac"};
// Bound applied to the text envelope keys `hint_id` and `badge_mac`, the
// producer's own limit (the logon pipe server cuts hint identifiers to 128).
inline constexpr std::size_t CP_ENVELOPE_STR_MAX = 128;

// The details of a CP_EVENT record, already fitted to the budget.
Json cp_details(const Json& record);
// Deletes whole blocks in CP_SIZE_DROP_ORDER until the details fit
// CP_DETAILS_BUDGET_BYTES, recording them in `_dropped_for_size`.
Json& cp_fit_details(Json& details);
std::size_t cp_details_size(const Json& details);

// ---- text helpers shared by the normalisers
// The first `max_code_points` code points of `text`, cut on a character
// boundary (a byte outside valid UTF-8 counts as one character).
std::string_view cut_code_points(std::string_view text, std::size_t max_code_points);
std::size_t count_code_points(std::string_view text);

}  // namespace talvenor::events
