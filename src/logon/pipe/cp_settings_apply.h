// Turns the console's "credential_provider" settings group (and the older
// "logon_badge_hints" group) into a plan: the registry values the credential
// provider reads at the logon screen, and the badge hint roster's settings.
//
// Building a plan only computes and logs: every bad value is reported and
// replaced by its default or left out, so any document yields a complete plan
// whose registry values all lie in range. No state; safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pytext.h"
#include "logon/names/cp_badge_names.h"

namespace talvenor::logon::cp_settings_apply {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CP3_KEY = "SOFTWARE\\Talvenor\\CredentialProvider3";
inline constexpr std::string_view DURER_KEY = "SOFTWARE\\Talvenor\\Durer";
inline constexpr std::string_view LANGUAGE_VALUE = "Language";

inline constexpr std::array<std::string_view, 5> _LANGUAGES = {"", "en", "sk", "cs", "uk"};
inline constexpr const auto& _NAME_DISPLAY_CHOICES = cp_badge_names::NAME_DISPLAY_POLICIES;
// Setting key -> roster field.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> ROSTER_KEYS = {{
    {"credprov_rssi_min", "rssi_min"},
    {"credprov_max_tiles", "max_tiles"},
    {"credprov_hysteresis_db", "rssi_hysteresis_db"},
    {"credprov_dwell_sec", "membership_dwell_sec"},
    {"credprov_arrival_debounce_sec", "arrival_debounce_sec"},
    {"credprov_freshness_sec", "freshness_sec"},
    {"credprov_disconnect_grace_sec", "disconnect_grace_sec"},
    {"credprov_name_display", "name_display"},
    {"credprov_name_from_credential", "name_from_credential"},
    {"credprov_badge_absent_action", "badge_absent_action"},
}};

// One planned registry value below HKEY_LOCAL_MACHINE.
struct RegistryWrite {
  std::string key;
  std::string name;
  std::string kind;  // "dword" (value: non-negative integer) or "sz" (value: text)
  Json value;

  bool operator==(const RegistryWrite&) const = default;
};

struct CpSettingsPlan {
  std::vector<RegistryWrite> registry_writes;
  Json roster_updates = Json::object();  // roster field -> value

  // The truth value of roster_updates["enabled"].
  bool enabled() const;
};

// `cp`: the credential_provider group, `legacy`: the logon_badge_hints group;
// either may be any JSON value or absent.
CpSettingsPlan build_plan(const std::optional<Json>& cp, const std::optional<Json>& legacy = std::nullopt);

// An on/off setting: a boolean, or an integer as != 0; absent or null gives
// `default_value` silently, anything else with a warning.
bool _as_bool(const Json* value, bool default_value);

namespace detail {
// Writes one rendered line to the plan's logger; its own translation unit
// (cp_settings_apply_log.cpp), so the fuzz target can leave logging out.
void log_line(int level, std::string_view fmt, std::span<const core::pytext::PyValue> args);
}  // namespace detail

}  // namespace talvenor::logon::cp_settings_apply
