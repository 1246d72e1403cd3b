#include "logon/pipe/cp_settings_apply.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/presence/cp_presence_lock.h"

namespace talvenor::logon::cp_settings_apply {

namespace {

namespace py = core::pytext;
using py::PyValue;

constexpr int INFO = 20;
constexpr int WARNING = 30;

template <class... Args>
void log(int level, std::string_view fmt, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    detail::log_line(level, fmt, {});
  } else {
    const PyValue values[] = {PyValue(std::forward<Args>(args))...};
    detail::log_line(level, fmt, values);
  }
}

constexpr std::int64_t REBUILD_DEFAULT_MS = 15000;
constexpr std::int64_t REBUILD_CAP_MS = 300000;
constexpr std::int64_t TYPING_CAP_MS = 10000;
constexpr std::int64_t ART_STEP_DEFAULT_MS = 500;
constexpr std::int64_t ART_STEP_CAP_MS = 1000;
constexpr std::int64_t RETRY_DEFAULT = 3;
constexpr std::int64_t RETRY_MAX = 5;

// A converted value, or why it could not be converted.
template <class T>
using Converted = std::variant<T, std::string>;

std::string type_name(const Json& v) { return std::string(PyValue(v).type_name()); }

constexpr double TWO_POW_63 = 9223372036854775808.0;

Converted<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::string("Python int too large to convert to C long");
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return std::string("cannot convert float NaN to integer");
    if (std::isinf(d)) return std::string("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    if (t >= TWO_POW_63 || t < -TWO_POW_63) return std::string("Python int too large to convert to C long");
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (std::optional<std::int64_t> n = py::parse_int(s, 10)) return *n;
    return "invalid literal for int() with base 10: " + py::repr_str(s);
  }
  return "int() argument must be a string, a bytes-like object or a real number, not '" + type_name(v) + "'";
}

Converted<double> seconds(const Json& v) {
  double d;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::optional<double> f = py::parse_float(s);
    if (!f) return "could not convert string to float: " + py::repr_str(s);
    d = *f;
  } else {
    return "float() argument must be a string or a real number, not '" + type_name(v) + "'";
  }
  if (!std::isfinite(d)) return std::string("must be a finite number");
  if (d < 0) return std::string("must be >= 0");
  return d;
}

// 0, 1 or 2 as an integer or a text of decimal digits; nullopt otherwise.
std::optional<std::int64_t> choice_0_2(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 2 ? std::optional<std::int64_t>(v.get<std::uint64_t>()) : std::nullopt;
    const std::int64_t n = v.get<std::int64_t>();
    return n >= 0 && n <= 2 ? std::optional<std::int64_t>(n) : std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = py::strip(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::size_t first = s.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : s.substr(first);
  if (digits.size() != 1 || digits[0] > '2') return std::nullopt;
  return digits[0] - '0';
}

// Milliseconds written as a JSON integer, capped.
struct StrictMs {
  std::string_view key;
  std::int64_t fallback;
  std::int64_t cap;
  std::string_view bad;       // "... %r ..." with the value
  std::string_view negative;  // "... %r ..." with the value
  std::string_view over_cap;  // "... %r ... %d ..." with the value and the cap
};

std::int64_t read_strict_ms(const Json& cp, const StrictMs& s) {
  const Json* v = core::json::member(cp, s.key);
  if (v == nullptr) return s.fallback;
  if (!v->is_number_integer()) {
    log(WARNING, s.bad, PyValue(*v));
    return s.fallback;
  }
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    log(WARNING, s.over_cap, PyValue(*v), s.cap);
    return s.cap;
  }
  const std::int64_t n = v->get<std::int64_t>();
  if (n < 0) {
    log(WARNING, s.negative, PyValue(*v));
    return s.fallback;
  }
  if (n > s.cap) {
    log(WARNING, s.over_cap, PyValue(*v), s.cap);
    return s.cap;
  }
  return n;
}

RegistryWrite dword(std::string_view key, std::string_view name, std::int64_t value) {
  return RegistryWrite{std::string(key), std::string(name), "dword", Json(value)};
}

}  // namespace

bool CpSettingsPlan::enabled() const {
  const Json* v = core::json::member(roster_updates, "enabled");
  return v != nullptr && core::json::truthy(*v);
}

bool _as_bool(const Json* value, bool default_value) {
  if (value == nullptr || value->is_null()) return default_value;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  log(WARNING, "cp_settings: unusable bool %r - keeping %s", PyValue(*value), default_value);
  return default_value;
}

CpSettingsPlan build_plan(const std::optional<Json>& cp_in, const std::optional<Json>& legacy_in) {
  const Json legacy = legacy_in && legacy_in->is_object() ? *legacy_in : Json::object();
  const bool present = cp_in && cp_in->is_object();
  if (cp_in && !cp_in->is_null() && !present) {
    log(WARNING, "cp_settings: credential_provider group is %r, not a dict - treating as absent", type_name(*cp_in));
  }
  const Json cp = present ? *cp_in : Json::object();
  auto get = [&](std::string_view key) { return core::json::member(cp, key); };

  // Provider settings, in reading order.
  bool enabled = _as_bool(get("credprov_enabled"), false);
  if (!enabled) enabled = _as_bool(core::json::member(legacy, "enabled"), false);

  std::string method;
  const Json* method_raw = get("credprov_logon_method");
  if (method_raw != nullptr && method_raw->is_string()) {
    const std::string& m = method_raw->get_ref<const std::string&>();
    if (m == "none" || m == "aad_fido" || m == "smartcard") method = m;
  }
  if (method.empty()) {
    if (method_raw != nullptr && !method_raw->is_null()) {
      log(WARNING,
          "cp_settings: credprov_logon_method=%r is not one of none/aad_fido/smartcard - deferring to "
          "credprov_aad_fido_logon",
          PyValue(*method_raw));
    }
    method = _as_bool(get("credprov_aad_fido_logon"), false) ? "aad_fido" : "none";
  }
  const std::int64_t method_number = method == "aad_fido" ? 1 : method == "smartcard" ? 2 : 0;

  bool nudge = _as_bool(get("credprov_fido_nudge"), false);
  if (method == "aad_fido" && nudge) {
    log(INFO, "cp_settings: credprov_aad_fido_logon and credprov_fido_nudge both set - the nudge stays off");
    nudge = false;
  }
  const bool auto_start = _as_bool(get("credprov_auto_start"), method == "aad_fido" || method == "smartcard");

  std::int64_t retries = RETRY_DEFAULT;
  if (const Json* v = get("credprov_ceremony_retry_attempts")) {
    Converted<std::int64_t> n = whole_number(*v);
    if (auto* reason = std::get_if<std::string>(&n)) {
      log(WARNING, "cp_settings: bad credprov_ceremony_retry_attempts %r (%s) - keeping the default 3", PyValue(*v),
          *reason);
    } else if (std::get<std::int64_t>(n) < 0) {
      log(WARNING, "cp_settings: bad credprov_ceremony_retry_attempts %r (%s) - keeping the default 3", PyValue(*v),
          "must be >= 0");
    } else {
      retries = std::min(std::get<std::int64_t>(n), RETRY_MAX);
    }
  }
  const bool release_foreign = _as_bool(get("credprov_release_badge_on_foreign_tile"), false);

  std::int64_t owner_check = 1;
  if (const Json* v = get("credprov_owner_check")) {
    if (std::optional<std::int64_t> c = choice_0_2(*v)) {
      owner_check = *c;
    } else {
      log(WARNING, "cp_settings: bad credprov_owner_check %r - keeping observe (1); expected 0, 1 or 2", PyValue(*v));
    }
  }
  const bool auto_fido_on_roster = _as_bool(get("credprov_auto_fido_on_roster_connect"), true);
  const bool auto_connect = _as_bool(get("credprov_auto_connect_on_select"), true);

  const std::int64_t rebuild_ms = read_strict_ms(
      cp, {"credprov_rebuild_min_interval_ms", REBUILD_DEFAULT_MS, REBUILD_CAP_MS,
           "cp_settings: bad credprov_rebuild_min_interval_ms %r - keeping 15000; expected whole milliseconds",
           "cp_settings: negative credprov_rebuild_min_interval_ms %r - keeping 15000",
           "cp_settings: credprov_rebuild_min_interval_ms %r exceeds the %d ms cap - using the cap; a longer floor "
           "leaves departed badges on the logon screen"});
  const std::int64_t typing_ms = read_strict_ms(
      cp, {"credprov_typing_hold_ms", 0, TYPING_CAP_MS,
           "cp_settings: bad credprov_typing_hold_ms %r - keeping 0 (off); expected whole milliseconds",
           "cp_settings: negative credprov_typing_hold_ms %r - keeping 0 (off)",
           "cp_settings: credprov_typing_hold_ms %r exceeds the %d ms cap - using the cap; a longer window would hold "
           "the tile list on any busy keyboard"});
  std::int64_t tile_art = 0;
  if (const Json* v = get("credprov_tile_art")) {
    if (std::optional<std::int64_t> c = choice_0_2(*v)) {
      tile_art = *c;
    } else {
      log(WARNING, "cp_settings: bad credprov_tile_art %r - keeping 0 (off); expected 0, 1 or 2", PyValue(*v));
    }
  }
  // These two name their fallback through %d, so it is passed in.
  std::int64_t art_step_ms = ART_STEP_DEFAULT_MS;
  if (const Json* v = get("credprov_tile_art_step_ms")) {
    if (!v->is_number_integer()) {
      log(WARNING, "cp_settings: bad credprov_tile_art_step_ms %r - keeping %d; expected whole milliseconds",
          PyValue(*v), ART_STEP_DEFAULT_MS);
    } else if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) {
      log(WARNING, "cp_settings: negative credprov_tile_art_step_ms %r - keeping %d", PyValue(*v), ART_STEP_DEFAULT_MS);
    } else if (v->is_number_unsigned() ? v->get<std::uint64_t>() > static_cast<std::uint64_t>(ART_STEP_CAP_MS)
                                       : v->get<std::int64_t>() > ART_STEP_CAP_MS) {
      log(WARNING,
          "cp_settings: credprov_tile_art_step_ms %r exceeds the %d ms cap - using the cap; a longer step leaves the "
          "tile seconds behind the badge",
          PyValue(*v), ART_STEP_CAP_MS);
      art_step_ms = ART_STEP_CAP_MS;
    } else {
      art_step_ms = v->get<std::int64_t>();
    }
  }

  std::string language;
  if (const Json* v = get("credprov_language"); v != nullptr && v->is_string()) {
    language = py::lower(py::strip(v->get_ref<const std::string&>()));
    bool known = false;
    for (std::string_view l : _LANGUAGES) known = known || language == l;
    if (!known) {
      log(WARNING, "cp_settings: unsupported credprov_language %r - using the machine default", PyValue(*v));
      language.clear();
    }
  }

  // Roster settings: the legacy group first, then this group's rows.
  CpSettingsPlan plan;
  Json& roster = plan.roster_updates;
  roster = legacy;
  roster["enabled"] = enabled;

  if (const Json* v = get("credprov_rssi_min")) {
    Converted<std::int64_t> n = whole_number(*v);
    if (auto* reason = std::get_if<std::string>(&n)) {
      log(WARNING, "cp_settings: bad credprov_rssi_min %r (%s) - keeping the current gate", PyValue(*v), *reason);
    } else if (std::get<std::int64_t>(n) >= 0) {
      log(WARNING, "cp_settings: bad credprov_rssi_min %r (%s) - keeping the current gate", PyValue(*v),
          "rssi_min must be negative dBm");
    } else {
      roster["rssi_min"] = std::get<std::int64_t>(n);
    }
  }
  if (const Json* v = get("credprov_max_tiles")) {
    Converted<std::int64_t> n = whole_number(*v);
    if (std::holds_alternative<std::string>(n)) {
      log(WARNING, "cp_settings: bad credprov_max_tiles %r - keeping the current cap", PyValue(*v));
    } else {
      roster["max_tiles"] = std::get<std::int64_t>(n);
    }
  }
  if (const Json* v = get("credprov_hysteresis_db")) {
    Converted<std::int64_t> n = whole_number(*v);
    if (std::holds_alternative<std::string>(n)) {
      log(WARNING, "cp_settings: bad %s %r - keeping current", "credprov_hysteresis_db", PyValue(*v));
    } else {
      roster["rssi_hysteresis_db"] = std::get<std::int64_t>(n);
    }
  }
  constexpr std::pair<std::string_view, std::string_view> SECONDS_ROWS[] = {
      {"credprov_dwell_sec", "membership_dwell_sec"},
      {"credprov_arrival_debounce_sec", "arrival_debounce_sec"},
      {"credprov_freshness_sec", "freshness_sec"},
      {"credprov_disconnect_grace_sec", "disconnect_grace_sec"}};
  for (const auto& [key, field] : SECONDS_ROWS) {
    const Json* v = get(key);
    if (v == nullptr) continue;
    Converted<double> d = seconds(*v);
    if (auto* reason = std::get_if<std::string>(&d)) {
      log(WARNING, "cp_settings: bad %s %r (%s) - keeping current", key, PyValue(*v), *reason);
    } else {
      roster[std::string(field)] = std::get<double>(d);
    }
  }
  if (present) roster["auto_fido_after_connect"] = auto_start;
  if (!legacy.contains("offer_fido_action")) roster["offer_fido_action"] = method == "aad_fido" || method == "smartcard";
  roster["auto_connect_on_select"] = auto_connect;
  if (const Json* v = get("credprov_name_display")) {
    const std::string text = v->is_string() ? py::lower(py::strip(v->get_ref<const std::string&>())) : std::string();
    bool known = false;
    for (std::string_view c : _NAME_DISPLAY_CHOICES) known = known || text == c;
    if (known) {
      roster["name_display"] = text;
    } else {
      log(WARNING, "cp_settings: unknown credprov_name_display %r - keeping the current policy", PyValue(*v));
    }
  }
  if (const Json* v = get("credprov_name_from_credential")) roster["name_from_credential"] = _as_bool(v, true);
  if (const Json* v = get("credprov_badge_absent_action")) {
    std::string action = cp_presence_lock::normalize_action(*v, "");
    if (!action.empty()) {
      roster["badge_absent_action"] = action;
    } else {
      log(WARNING, "cp_settings: unknown credprov_badge_absent_action %r - keeping the current action", PyValue(*v));
    }
  }

  if (present) {
    // A setting the console removed returns to the roster's default.
    const Json defaults = cp_hint_roster::RosterConfig{}.to_dict();
    for (const auto& [key, field] : ROSTER_KEYS) {
      if (cp.contains(key) || legacy.contains(key) || legacy.contains(field)) continue;
      roster[std::string(field)] = defaults[std::string(field)];
    }

    auto& w = plan.registry_writes;
    w.push_back(dword(CP3_KEY, "DurerBadgeHints", enabled ? 1 : 0));
    w.push_back(dword(CP3_KEY, "LogonMethod", method_number));
    w.push_back(dword(CP3_KEY, "AadFidoLogon", method == "aad_fido" ? 1 : 0));
    w.push_back(dword(CP3_KEY, "AadFidoAutoStart", auto_start ? 1 : 0));
    w.push_back(dword(DURER_KEY, "CpFidoNudge", nudge ? 1 : 0));
    w.push_back(dword(CP3_KEY, "CeremonyRetryAttempts", retries));
    w.push_back(dword(CP3_KEY, "ReleaseBadgeOnForeignTile", release_foreign ? 1 : 0));
    w.push_back(dword(CP3_KEY, "AadFidoOwnerCheck", owner_check));
    w.push_back(dword(CP3_KEY, "AutoFidoOnRosterConnect", auto_fido_on_roster ? 1 : 0));
    w.push_back(dword(CP3_KEY, "AutoConnectOnSelect", auto_connect ? 1 : 0));
    w.push_back(dword(CP3_KEY, "HintRebuildMinIntervalMs", rebuild_ms));
    w.push_back(dword(CP3_KEY, "TypingHoldMs", typing_ms));
    w.push_back(dword(CP3_KEY, "TileArt", tile_art));
    w.push_back(dword(CP3_KEY, "TileArtStepMs", art_step_ms));
    w.push_back(RegistryWrite{std::string(CP3_KEY), std::string(LANGUAGE_VALUE), "sz", Json(language)});
    w.push_back(RegistryWrite{std::string(DURER_KEY), std::string(LANGUAGE_VALUE), "sz", Json(language)});
  }
  return plan;
}

}  // namespace talvenor::logon::cp_settings_apply
