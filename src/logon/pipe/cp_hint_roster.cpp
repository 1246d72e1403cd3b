// Roster configuration, the hint record, the presentation helpers, the debug
// formatters and the roster's construction and configuration changes.
#include "logon/pipe/cp_hint_roster.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/pytext.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/presence/cp_presence_lock.h"

namespace talvenor::logon::cp_hint_roster {

namespace pytext = core::pytext;
using pytext::PyValue;

namespace detail {

std::optional<std::int64_t> to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // int64 covers [-2^63, 2^63); beyond it Python's int would be a big int.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string:
      return pytext::parse_int(value.get_ref<const std::string&>(), 10);
    default:
      return std::nullopt;
  }
}

std::optional<double> to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return pytext::parse_float(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return pytext::str(PyValue(value));
}

std::string repr_of(const Json& value) { return pytext::repr(PyValue(value)); }

double seconds_of_wall(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

double seconds_of_mono(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

}  // namespace detail

using detail::log;

// ---- Configuration -----------------------------------------------------------------

namespace {

using IntField = std::int64_t RosterConfig::*;
using RealField = double RosterConfig::*;
using BoolField = bool RosterConfig::*;
using TextField = std::string RosterConfig::*;
using AnyField = std::variant<IntField, RealField, BoolField, TextField>;

struct FieldDesc {
  std::string_view name;
  AnyField field;
};

// Declaration order.
const std::array<FieldDesc, 22> kFields = {{
    {"enabled", &RosterConfig::enabled},
    {"rssi_min", &RosterConfig::rssi_min},
    {"rssi_hysteresis_db", &RosterConfig::rssi_hysteresis_db},
    {"membership_dwell_sec", &RosterConfig::membership_dwell_sec},
    {"arrival_debounce_sec", &RosterConfig::arrival_debounce_sec},
    {"disconnect_grace_sec", &RosterConfig::disconnect_grace_sec},
    {"max_tiles", &RosterConfig::max_tiles},
    {"freshness_sec", &RosterConfig::freshness_sec},
    {"hint_ttl_sec", &RosterConfig::hint_ttl_sec},
    {"named_only", &RosterConfig::named_only},
    {"show_unknown_as_generic", &RosterConfig::show_unknown_as_generic},
    {"name_display", &RosterConfig::name_display},
    {"name_from_credential", &RosterConfig::name_from_credential},
    {"offer_fido_action", &RosterConfig::offer_fido_action},
    {"auto_connect_on_select", &RosterConfig::auto_connect_on_select},
    {"auto_fido_after_connect", &RosterConfig::auto_fido_after_connect},
    {"show_diagnostics", &RosterConfig::show_diagnostics},
    {"sort_by_signal", &RosterConfig::sort_by_signal},
    {"rssi_display_step", &RosterConfig::rssi_display_step},
    {"rssi_display_interval_sec", &RosterConfig::rssi_display_interval_sec},
    {"rssi_display_delta_db", &RosterConfig::rssi_display_delta_db},
    {"badge_absent_action", &RosterConfig::badge_absent_action},
}};

const FieldDesc& field_named(std::string_view name) {
  for (const auto& f : kFields) {
    if (f.name == name) return f;
  }
  throw std::logic_error("no roster field " + std::string(name));
}

template <class T>
T RosterConfig::*member_of(std::string_view name) {
  return std::get<T RosterConfig::*>(field_named(name).field);
}

// The merge order of each kind of key.
constexpr std::array<std::string_view, 5> kIntKeys = {"rssi_min", "max_tiles", "rssi_hysteresis_db",
                                                      "rssi_display_step", "rssi_display_delta_db"};
constexpr std::array<std::string_view, 6> kRealKeys = {"freshness_sec",        "hint_ttl_sec",
                                                       "rssi_display_interval_sec", "membership_dwell_sec",
                                                       "arrival_debounce_sec", "disconnect_grace_sec"};
constexpr std::array<std::string_view, 9> kBoolKeys = {
    "enabled",           "named_only",          "show_unknown_as_generic",
    "show_diagnostics",  "offer_fido_action",   "auto_fido_after_connect",
    "sort_by_signal",    "name_from_credential", "auto_connect_on_select"};

}  // namespace

const std::array<std::string_view, 22> ROSTER_FIELDS = [] {
  std::array<std::string_view, 22> names{};
  for (std::size_t i = 0; i < kFields.size(); ++i) names[i] = kFields[i].name;
  return names;
}();

std::vector<std::pair<std::string_view, Json>> RosterConfig::field_table() const {
  std::vector<std::pair<std::string_view, Json>> out;
  out.reserve(kFields.size());
  for (const auto& f : kFields) {
    std::visit([&](auto member) { out.emplace_back(f.name, Json(this->*member)); }, f.field);
  }
  return out;
}

Json RosterConfig::to_dict() const {
  Json out = Json::object();
  for (auto& [name, value] : field_table()) out[std::string(name)] = std::move(value);
  return out;
}

RosterConfig RosterConfig::from_dict(const Json& d) { return RosterConfig{}.merged(d); }

RosterConfig RosterConfig::merged(const Json& d) const {
  RosterConfig c = *this;
  // A value that is no map (or an empty one) lays nothing over the copy.
  if (!d.is_object() || d.empty()) return c;

  for (std::string_view key : kIntKeys) {
    const Json* raw = core::json::member(d, key);
    if (raw == nullptr) continue;
    std::int64_t& slot = c.*member_of<std::int64_t>(key);
    std::optional<std::int64_t> v = detail::to_int(*raw);
    if (!v) {
      log().warning("cp_hints: bad %s=%r, keeping %r", key, PyValue(*raw), slot);
      continue;
    }
    if (key == "max_tiles" && *v < 0) {
      log().warning("cp_hints: negative max_tiles=%r, using 0", PyValue(*raw));
      v = 0;
    }
    slot = *v;
  }
  for (std::string_view key : kRealKeys) {
    const Json* raw = core::json::member(d, key);
    if (raw == nullptr) continue;
    double& slot = c.*member_of<double>(key);
    const std::optional<double> v = detail::to_float(*raw);
    if (!v || !std::isfinite(*v)) {
      log().warning("cp_hints: bad %s=%r, keeping %r", key, PyValue(*raw), slot);
      continue;
    }
    slot = *v;
  }
  for (std::string_view key : kBoolKeys) {
    const Json* raw = core::json::member(d, key);
    if (raw == nullptr) continue;
    bool& slot = c.*member_of<bool>(key);
    slot = _as_bool(*raw, slot);
  }
  for (std::string_view key : {std::string_view("name_display"), std::string_view("credprov_name_display")}) {
    const Json* raw = core::json::member(d, key);
    if (raw == nullptr) continue;
    c.name_display = normalize_name_display(*raw, c.name_display);
  }
  if (const Json* raw = core::json::member(d, "badge_absent_action")) {
    std::string action = cp_presence_lock::normalize_action(*raw, "");
    if (!action.empty()) {
      c.badge_absent_action = std::move(action);
    } else {
      log().warning("cp_hints: bad badge_absent_action=%r, keeping %r", PyValue(*raw), c.badge_absent_action);
    }
  }
  return c;
}

std::string normalize_name_display(const Json& value, std::string_view default_value) {
  const std::string text =
      core::json::truthy(value) ? pytext::lower(pytext::strip(detail::text_of(value))) : std::string();
  for (std::string_view v : NAME_DISPLAY_VALUES) {
    if (text == v) return text;
  }
  const bool silent = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
  if (!silent) {
    log().warning("cp_hints: unknown name_display %r, keeping %r", PyValue(value), default_value);
  }
  return std::string(default_value);
}

bool _as_bool(const Json& value, bool default_value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0
                                                                    : value.get<std::int64_t>() != 0;
  log().warning("cp_hints: unusable bool %r, keeping %r", PyValue(value), default_value);
  return default_value;
}

// ---- Hint ------------------------------------------------------------------------------


Json Hint::to_wire() const {
  Json w = Json::object();
  w["hint_id"] = hint_id;
  w["display"] = display;
  w["subtitle"] = subtitle;
  w["state"] = state;
  w["rssi"] = rssi;
  w["rssi_peak"] = rssi_peak;
  w["known"] = known;
  w["sid"] = sid;
  w["hw_version"] = hw_version;
  w["fw_version"] = fw_version;
  w["action_label"] = action_label;
  w["action"] = action;
  w["avatar_seed"] = avatar_seed;
  w["piv_container"] = piv_container;
  w["transport"] = transport.empty() ? std::string(TRANSPORT_BLE) : transport;
  w["reader"] = reader;
  return w;
}

// ---- Presentation helpers ---------------------------------------------------------

std::uint32_t avatar_seed_for(std::string_view mac) {
  if (mac.empty()) return 0;
  std::string norm(mac);
  std::replace(norm.begin(), norm.end(), '-', ':');
  norm = pytext::upper(norm);
  std::erase_if(norm, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(norm.data(), norm.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 4) {
    throw std::runtime_error("SHA-256 failed");
  }
  return (static_cast<std::uint32_t>(digest[0]) << 24) | (static_cast<std::uint32_t>(digest[1]) << 16) |
         (static_cast<std::uint32_t>(digest[2]) << 8) | static_cast<std::uint32_t>(digest[3]);
}

std::int64_t quantise_rssi(std::int64_t rssi, std::int64_t step) {
  if (step <= 1) return rssi;
  // nearbyint rounds halves to even in the default rounding mode, as round() does.
  const double q = std::nearbyint(static_cast<double>(rssi) / static_cast<double>(step));
  // Readings and steps come from outside: saturate rather than overflow.
  std::int64_t out = 0;
  if (!(q > -9223372036854775808.0 && q < 9223372036854775808.0) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(q), step, &out)) {
    return q < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

bool _is_redundant_adv_name(std::string_view name, std::string_view mac) {
  if (name.empty() || mac.empty()) return false;
  auto compact = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ':' || c == '-'; });
    return text;
  };
  const std::string bare = pytext::upper(compact(std::string(mac)));
  const std::string candidate = compact(pytext::upper(pytext::strip(name)));
  return candidate == bare || candidate == "XQ@" + bare;
}

std::string _mac_tail(std::string_view mac) {
  const std::size_t cut = mac.find_last_of(":-");
  const std::string_view last = cut == std::string_view::npos ? mac : mac.substr(cut + 1);
  if (last.empty()) return "??";
  return pytext::upper(last);
}

std::string norm_mac(std::string_view mac) {
  std::string out(mac);
  std::replace(out.begin(), out.end(), '-', ':');
  return pytext::upper(out);
}

// ---- Debug formatters -------------------------------------------------------------

std::int64_t _dbg_int(const Json& value, std::int64_t default_value) {
  try {
    return detail::to_int(value).value_or(default_value);
  } catch (...) {
    return default_value;
  }
}

std::optional<double> _dbg_num(const Json& value) {
  try {
    const std::optional<double> v = detail::to_float(value);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> _dbg_secs(const Json& value) {
  const std::optional<double> v = _dbg_num(value);
  if (!v) return std::nullopt;
  try {
    return pytext::round(*v, 1);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> _dbg_slot(const Json& value) {
  try {
    if (!core::json::truthy(value)) return std::nullopt;
    return detail::text_of(value);
  } catch (...) {
    return std::nullopt;
  }
}

// ---- Roster state -------------------------------------------------------------------

HintRoster::HintRoster() : HintRoster(Options{}) {}

HintRoster::HintRoster(Options options)
    : cfg_(options.config ? std::move(options.config) : std::make_shared<const RosterConfig>()),
      src_(std::move(options.sources)),
      clock_(options.clock ? options.clock : &core::system_clock()),
      random_(options.random ? std::move(options.random)
                             : RandomSource([](std::span<std::uint8_t> out) { core::random_bytes(out); })) {}

std::shared_ptr<const RosterConfig> HintRoster::config() const {
  std::lock_guard guard(lock_);
  return cfg_;
}

void HintRoster::set_config(std::shared_ptr<const RosterConfig> cfg) {
  if (!cfg) cfg = std::make_shared<const RosterConfig>();
  std::lock_guard guard(lock_);
  const bool was_enabled = cfg_->enabled;
  cfg_ = std::move(cfg);
  if (was_enabled && !cfg_->enabled) _reset_tracking();
}

void HintRoster::set_usb_source(std::function<Json()> source) {
  std::lock_guard guard(lock_);
  src_.usb_badges = std::move(source);
}

std::int64_t HintRoster::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

void HintRoster::_reset_tracking() {
  t_.eligible_since.clear();
  t_.shown_since.clear();
  t_.shown_rssi.clear();
  t_.rssi_hist.clear();
  t_.rssi_hist_wall.reset();
  t_.shown_rssi_at.reset();
  t_.disconnected_at.clear();
  t_.prev_connected = {};
  t_.id_by_mac.clear();
  t_.recent.clear();
}

HintRoster::Tracking HintRoster::_tracking() const {
  std::lock_guard guard(lock_);
  return t_;
}

double HintRoster::_wall_now() const { return detail::seconds_of_wall(*clock_); }
double HintRoster::_mono_now() const { return detail::seconds_of_mono(*clock_); }

}  // namespace talvenor::logon::cp_hint_roster
