// The second host's canonical builder: one envelope per typed bus record
// (`build_canonical_from_typed`) or per plain record of one of its six event
// types (`build_canonical_event`), both over the shared canonical core of
// events/canonical_event with this host's type set.
//
//   Json env = build_canonical_from_typed(&connected, machine_info, instance_id, boot_seq, seq);
//
// `_serialize_event` writes a record's own fields in their declared order
// (the row data and payloads of the cloud sync service). Nothing here keeps
// state or logs; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "devices/manager/events.h"
#include "events/canonical_event.h"

namespace talvenor::durer_v2 {

using Json = nlohmann::ordered_json;
using events::CanonicalBuildError;
using events::DETAILS_MAX_BYTES;
using events::Normalized;
using events::SCHEMA_VERSION;

// The integer part of `v` (truncated toward zero), or none when it has no
// 64-bit value (not finite, or at least 2^63 in size).
std::optional<std::int64_t> int_part(double v);

// Visitor of lambdas for std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The six event types of this host, ascending.
inline constexpr std::string_view _VALID_EVENT_TYPES[] = {
    "ble_advertisement_summary", "bridge", "firmware_update", "reader", "service", "user"};

// Session words of devices::UserSessionChanged.
inline constexpr events::ActionRow _V2_USER_ACTION_MAP[] = {
    {"logon", "session_logon"},
    {"logoff", "session_logoff"},
    {"lock", "session_locked"},
    {"unlock", "session_unlocked"},
};

// The six types, the alias "usb" -> "reader", the six normalisers and the session words.
const events::EventTypeSet& v2_event_types();

// A bus record of a kind this module does not convert (its type name, its
// time when it has one, and whatever the producer could say of it).
struct OtherEvent {
  std::string type_name;
  std::optional<double> timestamp;
  Json raw;
};

// One record of the event bus, borrowed for the call.
using TypedEvent =
    std::variant<const devices::UserSessionChanged*, const devices::DeviceConnected*,
                 const devices::DeviceDisconnected*, const devices::DeviceInfoUpdated*,
                 const devices::BridgeSettingsApplied*, const devices::DurerHeartbeat*,
                 const devices::CrashDetected*, const devices::FirmwareUpdateAvailable*,
                 const devices::FirmwareUpdateProgress*, const devices::BleAdvertisementReceived*,
                 const OtherEvent*>;

// The record's class name ("DeviceConnected", or OtherEvent's type_name).
std::string_view event_class_name(const TypedEvent& event);
// The record's `timestamp` (none only for an OtherEvent without one).
std::optional<double> event_timestamp(const TypedEvent& event);

// What one adapter gives: the event type and the four parts.
struct Converted {
  std::string event_type;
  Normalized parts;
};

// Builds and validates the envelope of one bus record. The machine-id step
// runs first; the time stamp is the record's `timestamp` in milliseconds,
// truncated toward zero (the clock's time when it has none). A time that is
// not finite or whose milliseconds leave the 64-bit range is refused as
// "timestamp_ms must be a non-negative int". Throws CanonicalBuildError.
Json build_canonical_from_typed(const TypedEvent& event, const Json& machine_info,
                                const std::string& instance_id, std::int64_t boot_seq,
                                std::int64_t seq, const std::string& event_id = {},
                                const core::Clock& clock = core::system_clock());

// The adapters' dispatch; CanonicalBuildError "unsupported event type: <name>"
// for an OtherEvent, and for a heartbeat uptime that has no integer value.
Converted _typed_to_canonical(const TypedEvent& event);
Json _device_details(const devices::TalvenorDevice& d);
bool _is_bridge(devices::DeviceType device_type);

// The dictionary path: an `inner_event` object of one of the six types.
// `event_id` is used when non-empty; `timestamp_ms` when it is an integer.
Json build_canonical_event(const Json& inner_event, std::string_view event_type,
                           const Json& state_after, const Json& machine_info,
                           const Json& instance_id, std::int64_t boot_seq, std::int64_t seq,
                           const Json& event_id = Json(), const Json& timestamp_ms = Json(),
                           const core::Clock& clock = core::system_clock());

// This host's own normalisers (bridge and advertisement summaries are the
// shared ones of events/canonical_event).
Normalized _normalize_user(const Json& data, const Json& state_after);
Normalized _normalize_reader(const Json& data, const Json& state_after);
Normalized _normalize_service(const Json& data);
Normalized _normalize_firmware_update(const Json& data);

// The record's fields in declared order; nested records as objects, every
// enumeration as its text ("DeviceType.BRIDGE"); {"raw": …} for an OtherEvent.
Json _serialize_event(const TypedEvent& event);
Json serialize_device(const devices::TalvenorDevice& d);

}  // namespace talvenor::durer_v2
