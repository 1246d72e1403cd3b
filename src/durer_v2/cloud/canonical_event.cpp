#include "durer_v2/cloud/canonical_event.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "core/bytes.h"
#include "core/json.h"
#include "core/json_values.h"
#include "events/canonical_event_detail.h"

namespace talvenor::durer_v2 {

namespace ev = talvenor::events;
namespace dv = talvenor::devices;
using ev::detail::copy_present;
using ev::detail::is_set;
using ev::detail::member;

namespace {

constexpr std::string_view kReaderDetailKeys[] = {
    "fw_version",         "hw_version",         "hw_version_integer", "bl_version",
    "bl_pk_prefix",       "pin_set",            "fingerprint_templates", "battery_voltage_mv",
    "battery_level",      "battery_level_full", "battery_charging",   "usb_instance_path"};
constexpr std::string_view kServiceDetailKeys[] = {
    "uptime_seconds", "memory_usage_mb", "cpu_percent", "thread_count",
    "durer_version",  "total_events_in_db", "database_status"};
constexpr std::string_view kFirmwareDetailKeys[] = {"previous_version", "target_version", "error"};
constexpr std::pair<std::string_view, std::string_view> kSubjectFromSession[] = {
    {"Sid", "sid"}, {"UserName", "username"}, {"LogonDomain", "domain"},
    {"DnsDomainName", "dns_domain"}, {"Upn", "upn"}};

void add_if_set(Json& out, std::string_view as, const Json* value) {
  if (is_set(value)) out[std::string(as)] = *value;
}

Normalized user(const Json& d, const Json& s) { return _normalize_user(d, s); }
Normalized reader(const Json& d, const Json& s) { return _normalize_reader(d, s); }
Normalized bridge(const Json& d, const Json&) { return ev::normalize_bridge(d); }
Normalized service(const Json& d, const Json&) { return _normalize_service(d); }
Normalized firmware(const Json& d, const Json&) { return _normalize_firmware_update(d); }
Normalized ble(const Json& d, const Json&) { return ev::normalize_ble_summary(d); }

constexpr ev::TypeAlias kAliases[] = {{"usb", "reader"}};
constexpr ev::NormalizerRow kNormalizers[] = {
    {"user", user},     {"reader", reader},            {"bridge", bridge},
    {"service", service}, {"firmware_update", firmware}, {"ble_advertisement_summary", ble},
};

std::optional<std::int64_t> to_millis(double seconds) { return int_part(seconds * 1000.0); }

std::string type_text(dv::DeviceType t) { return "DeviceType." + std::string(dv::to_string(t)); }

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

const dv::TalvenorDevice& device_of(const dv::DevicePtr& device) {
  if (!device) throw CanonicalBuildError("event record holds no device");
  return *device;
}

// ---- adapters

Converted from_user_session(const dv::UserSessionChanged& e) {
  Converted c{"user", {}};
  const Json word = e.event;
  c.parts.action = ev::lookup_action(&word, _V2_USER_ACTION_MAP);
  const std::string session = std::to_string(e.session_id);
  c.parts.subject["session_id"] = session;
  if (!e.username.empty()) c.parts.subject["username"] = e.username;
  if (e.event == "lock") {
    c.parts.details["workstation_locked"] = true;
  } else if (e.event == "unlock") {
    c.parts.details["workstation_locked"] = false;
    c.parts.details["is_active"] = true;
  } else if (e.event == "logon") {
    c.parts.details["is_active"] = true;
  } else if (e.event == "logoff") {
    c.parts.details["is_active"] = false;
  }
  c.parts.correlation = Json::object({{"session_id", session}});
  return c;
}

Json device_subject(const dv::TalvenorDevice& d) {
  Json subject = Json::object();
  if (_is_bridge(d.device_type)) {
    subject["bridge_id"] = d.serial;
  } else {
    subject["device_id"] = d.serial;
    if (!d.reader_name.empty()) subject["reader_name"] = d.reader_name;
  }
  return subject;
}

Converted from_device(const dv::TalvenorDevice& d, std::string_view bridge_action, std::string_view reader_action) {
  const bool is_bridge = _is_bridge(d.device_type);
  Converted c{is_bridge ? "bridge" : "reader", {}};
  c.parts.action = std::string(is_bridge ? bridge_action : reader_action);
  c.parts.subject = device_subject(d);
  c.parts.details = _device_details(d);
  return c;
}

Converted from_device_disconnected(const dv::DeviceDisconnected& e) {
  const bool is_bridge = _is_bridge(e.device_type);
  Converted c{is_bridge ? "bridge" : "reader", {}};
  c.parts.action = "disconnected";
  c.parts.subject[is_bridge ? "bridge_id" : "device_id"] = e.serial;
  return c;
}

Converted from_bridge_settings(const dv::BridgeSettingsApplied& e) {
  Converted c{"bridge", {}};
  c.parts.action = "settings_changed";
  c.parts.subject["bridge_id"] = e.bridge_serial;
  if (is_set(&e.settings)) c.parts.details["settings"] = e.settings;
  return c;
}

Converted from_heartbeat(const dv::DurerHeartbeat& e) {
  Converted c{"service", {}};
  c.parts.action = "heartbeat";
  const std::optional<std::int64_t> uptime = int_part(e.uptime);
  if (!uptime) throw CanonicalBuildError("uptime must be a finite number of seconds");
  c.parts.details["uptime_seconds"] = *uptime;
  if (e.device_count != 0) c.parts.details["device_count"] = e.device_count;
  if (e.bridge_count != 0) c.parts.details["bridge_count"] = e.bridge_count;
  return c;
}

Converted from_crash(const dv::CrashDetected& e) {
  Converted c{"service", {}};
  c.parts.action = "crash_detected";
  if (!e.device_id.empty()) c.parts.subject["device_id"] = e.device_id;
  if (!e.crash_url.empty()) c.parts.details["crash_url"] = e.crash_url;
  return c;
}

Converted from_fw_available(const dv::FirmwareUpdateAvailable& e) {
  Converted c{"firmware_update", {}};
  c.parts.action = "available";
  c.parts.subject["bridge_id"] = device_of(e.device).serial;
  c.parts.details["current_version"] = e.current_version;
  c.parts.details["available_version"] = e.available_version;
  return c;
}

Converted from_fw_progress(const dv::FirmwareUpdateProgress& e) {
  Converted c{"firmware_update", {}};
  c.parts.action = "in_progress";
  if (!e.device_id.empty()) c.parts.subject["bridge_id"] = e.device_id;
  c.parts.details["phase"] = e.phase;
  c.parts.details["percent"] = e.percent;
  // NaN tests true, as in Python: only a zero speed is left out.
  if (e.speed_kbps != 0.0) c.parts.details["speed_kbps"] = e.speed_kbps;
  return c;
}

Converted from_ble_advertisement(const dv::BleAdvertisementReceived& e) {
  Converted c{"ble_advertisement_summary", {}};
  c.parts.action = "summary_emitted";
  if (!e.bridge_serial.empty()) c.parts.subject["bridge_id"] = e.bridge_serial;
  if (e.badge_serial && !e.badge_serial->empty()) c.parts.details["badge_serial"] = *e.badge_serial;
  c.parts.details["rssi"] = e.rssi;
  if (is_set(&e.ad_structures)) c.parts.details["ad_structures"] = e.ad_structures;
  return c;
}

}  // namespace

std::optional<std::int64_t> int_part(double v) {
  const double t = std::trunc(v);
  // 2^63 is exactly representable; every double below it in size converts.
  if (!std::isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

const ev::EventTypeSet& v2_event_types() {
  static const ev::EventTypeSet set{_VALID_EVENT_TYPES, kAliases, kNormalizers, _V2_USER_ACTION_MAP};
  return set;
}

std::string_view event_class_name(const TypedEvent& event) {
  return std::visit(Overloaded{[](const OtherEvent* e) -> std::string_view { return e->type_name; },
                               [](const auto* e) -> std::string_view {
                                 return std::remove_cvref_t<decltype(*e)>::NAME;
                               }},
                    event);
}

std::optional<double> event_timestamp(const TypedEvent& event) {
  return std::visit(Overloaded{[](const OtherEvent* e) { return e->timestamp; },
                               [](const auto* e) -> std::optional<double> { return e->timestamp; }},
                    event);
}

bool _is_bridge(dv::DeviceType device_type) { return device_type == dv::DeviceType::BRIDGE; }

Json _device_details(const dv::TalvenorDevice& d) {
  Json out = Json::object();
  if (!d.fw_version.empty()) out["fw_version"] = d.fw_version;
  if (!d.hw_version.empty()) out["hw_version"] = d.hw_version;
  if (d.hw_version_int != 0) out["hw_version_integer"] = d.hw_version_int;
  if (d.battery_voltage_mv && *d.battery_voltage_mv != 0) out["battery_voltage_mv"] = *d.battery_voltage_mv;
  if (d.battery_level && *d.battery_level != 0) out["battery_level"] = *d.battery_level;
  if (d.battery_level_full) out["battery_level_full"] = *d.battery_level_full;
  if (d.battery_charging) out["battery_charging"] = *d.battery_charging;
  if (d.bl_version != 0) out["bl_version"] = d.bl_version;
  if (!d.bl_pk_prefix.empty()) out["bl_pk_prefix"] = d.bl_pk_prefix;
  if (d.pin_set) out["pin_set"] = true;
  if (d.fingerprint_templates != 0) out["fingerprint_templates"] = d.fingerprint_templates;
  return out;
}

Converted _typed_to_canonical(const TypedEvent& event) {
  return std::visit(
      Overloaded{
          [](const dv::UserSessionChanged* e) { return from_user_session(*e); },
          [](const dv::DeviceConnected* e) { return from_device(device_of(e->device), "connected", "connected"); },
          [](const dv::DeviceDisconnected* e) { return from_device_disconnected(*e); },
          [](const dv::DeviceInfoUpdated* e) {
            return from_device(device_of(e->device), "settings_changed", "updated");
          },
          [](const dv::BridgeSettingsApplied* e) { return from_bridge_settings(*e); },
          [](const dv::DurerHeartbeat* e) { return from_heartbeat(*e); },
          [](const dv::CrashDetected* e) { return from_crash(*e); },
          [](const dv::FirmwareUpdateAvailable* e) { return from_fw_available(*e); },
          [](const dv::FirmwareUpdateProgress* e) { return from_fw_progress(*e); },
          [](const dv::BleAdvertisementReceived* e) { return from_ble_advertisement(*e); },
          [](const OtherEvent* e) -> Converted {
            throw CanonicalBuildError("unsupported event type: " + e->type_name);
          },
      },
      event);
}

Json build_canonical_from_typed(const TypedEvent& event, const Json& machine_info, const std::string& instance_id,
                                std::int64_t boot_seq, std::int64_t seq, const std::string& event_id,
                                const core::Clock& clock) {
  const std::string machine_id = ev::machine_id_of(machine_info);
  const std::optional<double> seconds = event_timestamp(event);
  const std::optional<std::int64_t> ms = to_millis(seconds ? *seconds : clock.time());
  if (!ms) throw CanonicalBuildError("timestamp_ms must be a non-negative int");
  const Json id = event_id.empty() ? Json(core::uuid4()) : Json(event_id);
  Converted c = _typed_to_canonical(event);
  return ev::assemble_envelope(v2_event_types(), id, Json(*ms), boot_seq, seq, c.event_type, std::move(c.parts),
                               machine_id, machine_info, Json(instance_id));
}

Json build_canonical_event(const Json& inner_event, std::string_view event_type, const Json& state_after,
                           const Json& machine_info, const Json& instance_id, std::int64_t boot_seq, std::int64_t seq,
                           const Json& event_id, const Json& timestamp_ms, const core::Clock& clock) {
  return ev::build_canonical_event(v2_event_types(), inner_event, event_type, state_after, machine_info, instance_id,
                                   boot_seq, seq, event_id, timestamp_ms, clock);
}

// ------------------------------------------------------------------ normalisers

Normalized _normalize_user(const Json& data, const Json& state_after) {
  Normalized n;
  n.action = ev::lookup_action(member(data, "change"), ev::WTS_SESSION_ACTIONS);

  const Json* session = member(data, "session");
  const std::string session_text = (!session || session->is_null()) ? std::string() : ev::detail::py_str(*session);

  const Json* users_state = member(state_after, "users_state");
  const Json* record = member(data, "session_info");
  if (!(record && record->is_object()) && !session_text.empty() && users_state && users_state->is_object()) {
    const Json* state = member(*users_state, "state");
    const Json* sessions = is_set(state) ? member(*state, "sessions") : nullptr;
    if (sessions && sessions->is_object()) {
      const Json* entry = member(*sessions, session_text);
      // The fallback looks the session value up as it is: only a text
      // session can be an object key, and that is the same key again.
      record = is_set(entry) || session->is_string() ? entry : nullptr;
    }
  }

  n.subject["session_id"] = session_text;
  if (record && record->is_object()) {
    for (const auto& [key, as] : kSubjectFromSession) add_if_set(n.subject, as, member(*record, key));
    if (const Json* active = member(*record, "IsActive")) n.details["is_active"] = is_set(active);
  }
  if (users_state && users_state->is_object()) {
    const Json* state = member(*users_state, "state");
    if (state && state->is_object()) {
      if (const Json* locked = member(*state, "workstation_locked")) n.details["workstation_locked"] = is_set(locked);
    }
  }
  if (!session_text.empty()) n.correlation = Json::object({{"session_id", session_text}});
  return n;
}

Normalized _normalize_reader(const Json& data, const Json& state_after) {
  Normalized n;
  n.action = ev::lookup_action(member(data, "change"), ev::READER_ACTIONS);
  const Json* device_id = member(data, "device_id");
  add_if_set(n.subject, "device_id", device_id);

  const Json* reader_state = member(state_after, "reader_state");
  const Json* readers = reader_state && reader_state->is_object() ? member(*reader_state, "state") : nullptr;
  if (readers && readers->is_object()) {
    for (auto it = readers->begin(); it != readers->end(); ++it) {
      if (!it->is_object()) continue;
      const Json* info = member(*it, "cofferon_info");
      if (!info || !info->is_object()) continue;
      const Json* info_device = member(*info, "device_id");
      if (is_set(device_id) && !(info_device && core::json::values_equal(*info_device, *device_id))) continue;
      if (!is_set(member(n.subject, "device_id")) && is_set(info_device)) n.subject["device_id"] = *info_device;
      n.subject["reader_name"] = it.key();
      copy_present(n.details, *info, kReaderDetailKeys);
      break;
    }
  }
  return n;
}

Normalized _normalize_service(const Json& data) {
  Normalized n;
  n.action = ev::lookup_action(member(data, "change"), ev::SERVICE_ACTIONS);
  const Json* info = member(data, "service_info");
  if (info && info->is_object()) copy_present(n.details, *info, kServiceDetailKeys);
  add_if_set(n.details, "message", member(data, "message"));
  return n;
}

Normalized _normalize_firmware_update(const Json& data) {
  Normalized n;
  static const Json kUnknown = "unknown";
  const Json* result = member(data, "result");
  n.action = ev::lookup_action(is_set(result) ? result : &kUnknown, ev::FIRMWARE_RESULT_ACTIONS);
  add_if_set(n.subject, "bridge_id", member(data, "bridge_id"));
  copy_present(n.details, data, kFirmwareDetailKeys);
  return n;
}

// ------------------------------------------------------------------ serialiser

Json serialize_device(const dv::TalvenorDevice& d) {
  Json j = Json::object();
  j["serial"] = d.serial;
  j["device_type"] = type_text(d.device_type);
  j["fw_version"] = d.fw_version;
  j["hw_version"] = d.hw_version;
  j["hw_version_int"] = d.hw_version_int;
  j["battery_voltage_mv"] = opt(d.battery_voltage_mv);
  j["battery_level"] = opt(d.battery_level);
  j["battery_level_full"] = opt(d.battery_level_full);
  j["battery_charging"] = opt(d.battery_charging);
  j["pin_set"] = d.pin_set;
  j["fingerprint_templates"] = d.fingerprint_templates;
  j["crash_available"] = d.crash_available;
  j["bl_version"] = d.bl_version;
  j["bl_pk_prefix"] = d.bl_pk_prefix;
  j["device_path"] = d.device_path;
  j["ctap_device_path"] = d.ctap_device_path;
  j["ccid_device_path"] = d.ccid_device_path;
  j["container_id"] = d.container_id;
  j["reader_name"] = d.reader_name;
  j["bridge_serial"] = opt(d.bridge_serial);
  j["fw_update_state"] = opt(d.fw_update_state);
  j["badge_settings"] = opt(d.badge_settings);
  j["extra"] = d.extra;
  return j;
}

namespace {

Json device_or_null(const dv::DevicePtr& d) { return d ? serialize_device(*d) : Json(); }

Json reasons(const dv::Reasons& r) {
  Json list = Json::array();
  for (const auto& s : r) list.push_back(s);
  return list;
}

}  // namespace

Json _serialize_event(const TypedEvent& event) {
  return std::visit(
      Overloaded{
          [](const dv::UserSessionChanged* e) {
            return Json::object({{"event", e->event},
                                 {"username", e->username},
                                 {"session_id", e->session_id},
                                 {"timestamp", e->timestamp}});
          },
          [](const dv::DeviceConnected* e) {
            return Json::object({{"device", device_or_null(e->device)},
                                 {"timestamp", e->timestamp},
                                 {"change_reasons", reasons(e->change_reasons)}});
          },
          [](const dv::DeviceDisconnected* e) {
            return Json::object(
                {{"serial", e->serial}, {"device_type", type_text(e->device_type)}, {"timestamp", e->timestamp}});
          },
          [](const dv::DeviceInfoUpdated* e) {
            return Json::object({{"device", device_or_null(e->device)},
                                 {"timestamp", e->timestamp},
                                 {"change_reasons", reasons(e->change_reasons)}});
          },
          [](const dv::BridgeSettingsApplied* e) {
            return Json::object(
                {{"bridge_serial", e->bridge_serial}, {"settings", e->settings}, {"timestamp", e->timestamp}});
          },
          [](const dv::DurerHeartbeat* e) {
            return Json::object({{"uptime", e->uptime},
                                 {"device_count", e->device_count},
                                 {"bridge_count", e->bridge_count},
                                 {"timestamp", e->timestamp}});
          },
          [](const dv::CrashDetected* e) {
            return Json::object(
                {{"device_id", e->device_id}, {"crash_url", e->crash_url}, {"timestamp", e->timestamp}});
          },
          [](const dv::FirmwareUpdateAvailable* e) {
            return Json::object({{"device", device_or_null(e->device)},
                                 {"current_version", e->current_version},
                                 {"available_version", e->available_version},
                                 {"timestamp", e->timestamp}});
          },
          [](const dv::FirmwareUpdateProgress* e) {
            return Json::object({{"device_id", e->device_id},
                                 {"phase", e->phase},
                                 {"percent", e->percent},
                                 {"speed_kbps", e->speed_kbps},
                                 {"timestamp", e->timestamp}});
          },
          [](const dv::BleAdvertisementReceived* e) {
            return Json::object({{"bridge_serial", e->bridge_serial},
                                 {"badge_serial", opt(e->badge_serial)},
                                 {"rssi", e->rssi},
                                 {"ad_structures", e->ad_structures},
                                 {"timestamp", e->timestamp}});
          },
          [](const OtherEvent* e) { return Json::object({{"raw", e->raw}}); },
      },
      event);
}

}  // namespace talvenor::durer_v2
