// Normalisers of the user, device, service, sign-in and badge link events.
#include "events/canonical_event.h"
#include "events/canonical_event_detail.h"

namespace talvenor::events {

using detail::ActionRow;
using detail::copy_non_null;
using detail::copy_present;
using detail::is_set;
using detail::map_action;
using detail::member;

namespace {

// ---- user sessions
// Rows of this host's own, looked up before WTS_SESSION_ACTIONS.
constexpr ActionRow kWalkawayActions[] = {
    {"WALKAWAY_LOCKED", "walkaway_locked"},
    {"WALKAWAY_WOULD_LOCK", "walkaway_would_lock"},
    {"WALKAWAY_LOCK_FAILED", "walkaway_lock_failed"},
};
constexpr std::string_view kWalkawayKeys[] = {"trigger",   "reason",   "badge_mac",
                                              "transport", "armed_by", "since_sign_in_sec"};
constexpr std::string_view kLogonSessionKeys[] = {"LogonId",     "LogonType", "AuthenticationPackage",
                                                  "LogonServer", "LogonTime", "UserFlags"};
constexpr std::string_view kSignInAttributionKeys[] = {
    "transaction_id",  "aaguid",       "device_path",        "provider",
    "detection_latency_sec", "credential_user", "initiator", "cp_subject_sid",
    "cp_badge_mac",    "cp_connect_age_sec", "cp_nudge_age_sec"};
constexpr std::pair<std::string_view, std::string_view> kSubjectFromLogon[] = {
    {"sid", "Sid"},          {"username", "UserName"}, {"domain", "LogonDomain"},
    {"dns_domain", "DnsDomainName"}, {"upn", "Upn"}};

// ---- readers
constexpr std::string_view kReaderDeviceKeys[] = {
    "fw_version",        "hw_version",     "hw_version_integer", "bl_version",
    "bl_pk_prefix",      "pin_set",        "fingerprint_templates", "battery_voltage_mv",
    "battery_level",     "battery_level_full", "battery_charging", "usb_instance_path",
    "badge_settings"};

// ---- bridges
constexpr ActionRow kBridgeActionMap[] = {
    {"CONNECTED", "connected"},
    {"DISCONNECTED", "disconnected"},
    {"PLUGGED_IN", "connected"},
    {"PLUGGED_OUT", "disconnected"},
    {"BRIDGE_CONNECTED", "connected"},
    {"BRIDGE_DISCONNECTED", "disconnected"},
    {"SETTINGS_CHANGED", "settings_changed"},
};
constexpr std::string_view kBridgeDeviceKeys[] = {
    "fw_version",   "hw_version",  "hw_version_integer", "bl_version",        "pin_set",
    "fingerprint_templates", "battery_voltage_mv", "battery_level", "battery_level_full"};

// ---- service
// Rows of this host's own, looked up before SERVICE_ACTIONS.
constexpr ActionRow kServiceExtraActions[] = {
    {"CRASH_DETECTED", "crash_detected"},
    {"LOGONUI_RECYCLED", "logonui_recycled"},
};
constexpr std::string_view kServiceHealthKeys[] = {
    "uptime_seconds",     "memory_usage_mb",  "cpu_percent", "thread_count",      "durer_version",
    "total_events_in_db", "database_status",  "logonui",     "logonui_private_mb"};

// ---- firmware updates
constexpr std::string_view kFirmwareUpdateKeys[] = {"previous_version", "target_version", "error",
                                                    "step", "package"};

// ---- advertisement summaries
constexpr std::string_view kAdvertisementSummaryKeys[] = {"interval_seconds", "device_count",
                                                          "devices"};

// ---- sign-in events
constexpr ActionRow kWebauthnActionMap[] = {
    {"fido_register_started", "fido_register_started"},
    {"fido_register_succeeded", "fido_register_succeeded"},
    {"fido_register_failed", "fido_register_failed"},
    {"fido_auth_started", "fido_auth_started"},
    {"fido_auth_succeeded", "fido_auth_succeeded"},
    {"fido_auth_failed", "fido_auth_failed"},
    {"fido_device_error", "fido_device_error"},
    {"fido_ble_error", "fido_ble_error"},
    {"pin_auth_failed", "pin_auth_failed"},
    {"logon_cloud_error", "logon_cloud_error"},
};
constexpr std::string_view kSignInEventKeys[] = {
    "source_log",        "source_event_id",      "transaction_id", "error_code",
    "win32_error",       "hresult",              "command",        "device_path",
    "paired_name",       "aaguid",               "provider",       "auth_error_status",
    "auth_error_substatus", "ctap_transport",    "initiator",      "level",
    "fido_correlation",  "logged_at",            "seen_total",     "entra_details"};

// ---- badge link
constexpr ActionRow kBadgelinkActionMap[] = {{"badge_clock_desync", "clock_desync"}};
constexpr std::string_view kBadgelinkSubjectKeys[] = {"badge_mac", "owner_kid"};
constexpr std::string_view kBadgelinkDetailsKeys[] = {
    "source", "clock_flags", "flag_names", "skew_sec", "clock_epoch", "anomalies", "correction"};

const Json* member_or_null(const Json& obj, std::string_view key) { return member(obj, key); }

// Adds `from[key]` to `out` under `as` when it is set.
void add_if_set(Json& out, std::string_view as, const Json* value) {
  if (is_set(value)) {
    out[std::string(as)] = *value;
  }
}

}  // namespace

// ------------------------------------------------------------------ user

Normalized normalize_user(const Json& data, const Json& state_after) {
  Normalized n;
  n.action = lookup_action(member(data, "change"), kWalkawayActions, WTS_SESSION_ACTIONS);

  const Json* session = member(data, "session");
  const std::string session_text =
      (!session || session->is_null()) ? std::string() : detail::py_str(*session);

  const Json* record = member(data, "session_info");
  if (!(record && record->is_object()) && !session_text.empty()) {
    const Json* users_state = member(state_after, "users_state");
    if (users_state && users_state->is_object()) {
      const Json* state = member(*users_state, "state");
      const Json* sessions = is_set(state) ? member(*state, "sessions") : nullptr;
      if (sessions && sessions->is_object()) {
        const Json* entry = member(*sessions, session_text);
        if (is_set(entry)) {
          record = entry;
        } else if (session->is_string()) {
          // Keys of a JSON object are texts, so only a text session can be
          // found under its own value (which is the session text itself).
          record = entry;
        } else {
          record = nullptr;
        }
      }
    }
  }

  n.subject["session_id"] = session_text;
  if (record && record->is_object()) {
    for (const auto& [as, key] : kSubjectFromLogon) {
      add_if_set(n.subject, as, member(*record, key));
    }
    if (const Json* active = member(*record, "IsActive")) {
      n.details["is_active"] = is_set(active);
    }
    copy_non_null(n.details, *record, kLogonSessionKeys);
  }

  const Json* auth = member(data, "auth_method");
  if (auth && auth->is_object()) {
    const Json* method = member(*auth, "auth_method");
    n.details["auth_method"] = method ? *method : Json("unknown");
    copy_non_null(n.details, *auth, kSignInAttributionKeys, "auth_");
  }

  const Json* walkaway = member(data, "walkaway");
  if (walkaway && walkaway->is_object()) {
    copy_non_null(n.details, *walkaway, kWalkawayKeys, "walkaway_");
  }

  const Json* locked_by = member(data, "locked_by");
  if (locked_by && locked_by->is_object()) {
    const Json* by = member(*locked_by, "by");
    if (is_set(by)) {
      n.details["locked_by"] = *by;
      copy_non_null(n.details, *locked_by, kWalkawayKeys, "locked_by_");
    }
  }

  const Json* users_state = member(state_after, "users_state");
  if (users_state && users_state->is_object()) {
    const Json* state = member(*users_state, "state");
    if (state && state->is_object()) {
      if (const Json* locked = member(*state, "workstation_locked")) {
        n.details["workstation_locked"] = is_set(locked);
      }
      const Json* console = member(*state, "console_state");
      if (console && console->is_string()) {
        n.details["console_state"] = *console;
      }
    }
  }

  if (!session_text.empty()) {
    n.correlation = Json::object({{"session_id", session_text}});
  }
  return n;
}

// ------------------------------------------------------------------ reader

Normalized normalize_reader(const Json& data, const Json& state_after) {
  Normalized n;
  n.action = map_action(member(data, "change"), READER_ACTIONS);
  const Json* device_id = member(data, "device_id");
  add_if_set(n.subject, "device_id", device_id);

  const Json* info_in_use = nullptr;
  const Json* reader_state = member(state_after, "reader_state");
  const Json* readers = reader_state && reader_state->is_object() ? member(*reader_state, "state")
                                                                  : nullptr;
  if (readers && readers->is_object()) {
    for (auto it = readers->begin(); it != readers->end(); ++it) {
      if (!it->is_object()) {
        continue;
      }
      const Json* info = member(*it, "cofferon_info");
      if (!info || !info->is_object()) {
        continue;
      }
      const Json* info_device = member(*info, "device_id");
      if (is_set(device_id) && !(info_device && *info_device == *device_id)) {
        continue;
      }
      if (!is_set(member(n.subject, "device_id")) && is_set(info_device)) {
        n.subject["device_id"] = *info_device;
      }
      n.subject["reader_name"] = it.key();
      info_in_use = info;
      break;
    }
  }
  if (info_in_use) {
    copy_present(n.details, *info_in_use, kReaderDeviceKeys);
  }
  return n;
}

// ------------------------------------------------------------------ bridge

Normalized normalize_bridge(const Json& data) {
  Normalized n;
  n.action = map_action(member(data, "change"), kBridgeActionMap);
  static const Json kEmpty = Json::object();
  const Json* info = member(data, "bridge_info");
  const Json& bridge_info = info && info->is_object() ? *info : kEmpty;
  const Json* settings = member(data, "settings");
  const Json* device_id = member(data, "device_id");
  const Json* bridge_id = is_set(device_id) ? device_id : member(bridge_info, "device_id");
  add_if_set(n.subject, "bridge_id", bridge_id);
  copy_present(n.details, bridge_info, kBridgeDeviceKeys);
  if (settings && settings->is_object() && !settings->empty()) {
    n.details["settings"] = *settings;
  }
  return n;
}

// ------------------------------------------------------------------ service

Normalized normalize_service(const Json& data) {
  Normalized n;
  n.action = lookup_action(member(data, "change"), kServiceExtraActions, SERVICE_ACTIONS);
  if (n.action == "crash_detected") {
    add_if_set(n.subject, "device_id", member(data, "device_id"));
    add_if_set(n.details, "crash_url", member(data, "crash_url"));
    return n;
  }
  const Json* info = member(data, "service_info");
  if (info && info->is_object()) {
    copy_present(n.details, *info, kServiceHealthKeys);
  }
  add_if_set(n.details, "message", member(data, "message"));
  return n;
}

// ------------------------------------------------------------------ firmware update

Normalized normalize_firmware_update(const Json& data) {
  Normalized n;
  const Json* result = member(data, "result");
  static const Json kUnknown = "unknown";
  n.action = map_action(is_set(result) ? result : &kUnknown, FIRMWARE_RESULT_ACTIONS);
  add_if_set(n.subject, "bridge_id", member(data, "bridge_id"));
  copy_present(n.details, data, kFirmwareUpdateKeys);
  return n;
}

// ------------------------------------------------------------------ advertisement summary

Normalized normalize_ble_summary(const Json& data) {
  Normalized n;
  n.action = "summary_emitted";
  add_if_set(n.subject, "bridge_id", member(data, "bridge_id"));
  copy_present(n.details, data, kAdvertisementSummaryKeys);
  return n;
}

// ------------------------------------------------------------------ sign-in

Normalized normalize_webauthn(const Json& data) {
  Normalized n;
  n.action = map_action(member(data, "change"), kWebauthnActionMap);
  add_if_set(n.subject, "sid", member(data, "user_sid"));
  add_if_set(n.subject, "username", member(data, "username"));
  copy_present(n.details, data, kSignInEventKeys);
  auto corr = n.details.find("fido_correlation");
  if (corr != n.details.end() && corr->is_object() && corr->contains("verdict")) {
    Json without = Json::object();
    for (auto it = corr->begin(); it != corr->end(); ++it) {
      if (it.key() != "verdict") {
        without[it.key()] = it.value();
      }
    }
    *corr = std::move(without);
  }
  const Json* transaction = member(data, "transaction_id");
  if (is_set(transaction)) {
    n.correlation = Json::object({{"transaction_id", *transaction}});
  }
  return n;
}

// ------------------------------------------------------------------ badge link

Normalized normalize_badgelink(const Json& data) {
  Normalized n;
  n.action = map_action(member_or_null(data, "change"), kBadgelinkActionMap);
  for (auto key : kBadgelinkSubjectKeys) {
    add_if_set(n.subject, key, member(data, key));
  }
  copy_present(n.details, data, kBadgelinkDetailsKeys);
  return n;
}

}  // namespace talvenor::events
