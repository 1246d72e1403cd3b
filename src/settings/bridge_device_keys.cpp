#include "settings/bridge_device_keys.h"

#include "core/json.h"
#include "core/pytext.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvenor::settings::bridge_device_keys {

using Json = nlohmann::ordered_json;
namespace pytext = core::pytext;

namespace {

constexpr std::string_view kTrue[] = {"true", "1", "on", "yes", "enabled"};
constexpr std::string_view kFalse[] = {"false", "0", "off", "no", "disabled"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole double as int64; values beyond the int64 range saturate (they are
// far outside any threshold range, which is all callers test).
std::int64_t saturate(double d) {
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> whole_double(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return saturate(d);
}

const Json* find(const Json& obj, std::string_view key) { return core::json::member(obj, key); }

}  // namespace

bool is_device_key(std::string_view key) {
  return std::find(DEVICE_KEYS.begin(), DEVICE_KEYS.end(), key) != DEVICE_KEYS.end();
}

std::optional<bool> _switch(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u == 0) return false;
    if (u == 1) return true;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i == 0) return false;
    if (i == 1) return true;
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string word = ascii_lower(pytext::strip(value.get_ref<const std::string&>()));
    if (std::find(std::begin(kTrue), std::end(kTrue), word) != std::end(kTrue)) return true;
    if (std::find(std::begin(kFalse), std::end(kFalse), word) != std::end(kFalse)) return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> _whole_number(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? std::numeric_limits<std::int64_t>::max()
                                                     : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return whole_double(value.get<double>());
  if (value.is_string()) {
    const std::string_view text = pytext::strip(value.get_ref<const std::string&>());
    if (auto i = pytext::parse_int(text, 10)) return *i;
    if (auto d = pytext::parse_float(text)) return whole_double(*d);
  }
  return std::nullopt;
}

NormalizedDeviceSettings normalize_device_settings(const Json& settings) {
  NormalizedDeviceSettings out;
  if (!settings.is_object()) return out;
  for (std::string_view key : SWITCH_KEYS) {
    const Json* raw = find(settings, key);
    if (!raw || raw->is_null()) continue;
    if (auto b = _switch(*raw)) {
      out.values[std::string(key)] = *b;
    } else {
      out.refusals.push_back(pytext::format("%s: %r is not true or false", key, pytext::PyValue(*raw)));
    }
  }
  // The two mode switches go together or not at all: the bridge keeps its mode.
  std::optional<std::string_view> first_refused;
  for (std::string_view key : MODE_KEYS) {
    const Json* raw = find(settings, key);
    if (raw && !raw->is_null() && !out.values.contains(key)) {
      first_refused = key;
      break;
    }
  }
  if (first_refused) {
    for (std::string_view key : MODE_KEYS) {
      if (!out.values.contains(key)) continue;
      out.values.erase(std::string(key));
      out.refusals.push_back(pytext::format(
          "%s: not applied because %s was refused - the bridge keeps the mode it has", key, *first_refused));
    }
  }
  for (std::string_view key : THRESHOLD_KEYS) {
    const Json* raw = find(settings, key);
    if (!raw || raw->is_null()) continue;
    const auto n = _whole_number(*raw);
    if (!n) {
      out.refusals.push_back(pytext::format("%s: %r is not a whole number of dBm", key, pytext::PyValue(*raw)));
    } else if (*n < THRESHOLD_MIN || *n > THRESHOLD_MAX) {
      out.refusals.push_back(pytext::format("%s: %r is outside %d..%d dBm (0 turns that gate off)", key,
                                            pytext::PyValue(*raw), THRESHOLD_MIN, THRESHOLD_MAX));
    } else {
      out.values[std::string(key)] = *n;
    }
  }
  return out;
}

}  // namespace talvenor::settings::bridge_device_keys
