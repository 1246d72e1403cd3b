/*
 * Reduces a bridge's CBOR self-description to a small map with text keys, and judges firmware
 * versions and HID errors. Decoding clips the input, takes its first item, looks entries up by
 * number and copies the usable ones into a new record. Failures on that path are exceptions inside
 * the unit, which the public decoder turns into a log line and an empty map. The monitoring check
 * reads the version text from such a record, splits it into integers and compares it with the
 * minimum.
 */
#include "bridge/bridge_info.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/pytext.h"
#include "devices/protocol/commands.h"

namespace talvenor::bridge {

namespace {

using core::cbor::Type;
using core::cbor::Value;
using devices::commands::TalvenorInfoKey;

// Stays inside this unit: decode_bridge_info_cbor catches it as a std::exception.
class BridgeInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value equals the integer `k` as a host compares numbers (true == 1, 1.0 == 1).
bool equals_int(const Value& value, std::int64_t k) {
  if (auto b = value.as_bool()) return static_cast<std::int64_t>(*b) == k;
  if (auto d = value.as_double()) return *d == static_cast<double>(k);
  if (auto i = value.as_int64()) return *i == k;
  return false;
}

}  // namespace

const Value* info_entry(const core::cbor::Map& map, TalvenorInfoKey key) {
  const Value* found = nullptr;
  for (const auto& [k, v] : map) {
    // No early exit, so a later duplicate key replaces an earlier one. The pointer leads into the
    // map and is valid only as long as the map is.
    if (equals_int(k, devices::commands::value(key))) found = &v;
  }
  return found;
}

bool cbor_truthy(const Value& v) {
  switch (v.type()) {
    case Type::Null:
    case Type::Undefined:
      return false;
    case Type::Bool:
      return *v.as_bool();
    case Type::Unsigned:
    case Type::Negative:
      // CBOR stores a negative number as -1 - n, so -1 has argument 0 and needs the type test to
      // count as true.
      return *v.integer_argument() != 0 || v.type() == Type::Negative;
    case Type::Float:
      // NaN differs from 0.0 and so counts as true.
      return *v.as_double() != 0.0;
    case Type::Bytes:
      return !v.as_bytes()->empty();
    case Type::Text:
      return !v.as_text()->empty();
    case Type::Array:
      return !v.as_array()->empty();
    case Type::Map:
      return !v.as_map()->empty();
    case Type::Tag: {
      // Bignums are integers: zero magnitude is false.
      const core::cbor::Tagged* t = v.as_tagged();
      if ((t->tag == 2 || t->tag == 3) && t->item && t->item->as_bytes()) {
        const std::string& mag = *t->item->as_bytes();
        // Tag 3 means -1 - n and can never be zero. Tag 2 is false when its bytes are all zero or
        // there are none.
        return t->tag == 3 || std::any_of(mag.begin(), mag.end(), [](char c) { return c != '\0'; });
      }
      return true;
    }
    case Type::Simple:
      return true;
  }
  return true;
}

namespace {

// The text form of a set value; a byte string must be strict UTF-8.
std::string text_of(const Value& v, TalvenorInfoKey key) {
  if (const std::string* b = v.as_bytes()) {
    if (!core::pytext::is_valid_utf8(*b)) {
      throw BridgeInfoError("byte string under key " + std::to_string(devices::commands::value(key)) +
                            " is not valid UTF-8");
    }
    return *b;
  }
  if (const std::string* t = v.as_text()) return *t;
  if (auto b = v.as_bool()) return *b ? "True" : "False";
  if (auto d = v.as_double()) return core::pytext::repr_float(*d);
  if (v.type() == Type::Unsigned) return std::to_string(*v.as_uint64());
  if (v.type() == Type::Negative) {
    if (auto i = v.as_int64()) return std::to_string(*i);
    // Below int64: -1 - n with n beyond 2^63 - 1.
    const unsigned __int128 n = static_cast<unsigned __int128>(*v.integer_argument()) + 1;
    // std::to_string takes no 128-bit value, so the last digit is split off. For the largest
    // argument, 2^64 - 1, n is 18446744073709551616: hi is 1844674407370955161 and the last digit
    // 6.
    const auto hi = static_cast<std::uint64_t>(n / 10);
    return "-" + std::to_string(hi) + std::to_string(static_cast<unsigned>(n % 10));
  }
  return core::cbor::diagnostic(v);
}

Value decode_or_throw(std::optional<std::string_view> raw_cbor) {
  if (!raw_cbor) throw BridgeInfoError("no bridge info bytes");
  // An item that runs past the limit is cut off here and then fails to decode.
  const std::string_view bounded = raw_cbor->substr(0, BRIDGE_INFO_MAX_BYTES);
  core::cbor::DecodeOptions options;
  options.max_depth = BRIDGE_INFO_MAX_DEPTH;
  options.max_length = BRIDGE_INFO_MAX_BYTES;
  Value item = core::cbor::decode_prefix(bounded, options).first;
  // Points into item, so item must stay alive until the record is built; the record takes copies.
  const core::cbor::Map* map = item.as_map();
  if (!map) throw BridgeInfoError("bridge info is not a map");

  core::cbor::Map record;
  const std::pair<const char*, TalvenorInfoKey> texts[] = {{"device_id", TalvenorInfoKey::SERIAL},
                                                            {"fw_version", TalvenorInfoKey::FW_VERSION}};
  for (const auto& [name, key] : texts) {
    const Value* v = info_entry(*map, key);
    // An empty or zero serial or version is left out altogether, so readers see a missing key.
    if (v && cbor_truthy(*v)) record.emplace_back(name, Value::text(text_of(*v, key)));
  }
  const Value* crash = info_entry(*map, TalvenorInfoKey::CRASH_AVAILABLE);
  // 1, true and 1.0 give true; any other value, 2 for instance, gives false. Null leaves the key
  // out.
  if (crash && !crash->is_null()) record.emplace_back("crash_available", equals_int(*crash, 1));
  const std::pair<const char*, TalvenorInfoKey> copied[] = {{"api_version", TalvenorInfoKey::API_VERSION},
                                                             {"api_features", TalvenorInfoKey::API_FEATURES}};
  for (const auto& [name, key] : copied) {
    const Value* v = info_entry(*map, key);
    // Only null is dropped here, so a zero is kept, and the value keeps its CBOR type.
    if (v && !v->is_null()) record.emplace_back(name, *v);
  }
  return Value(std::move(record));
}

// An ASCII integer literal as int() reads it in base 10 (digits, single
// underscores between them, an optional sign), for tokens too long for int64.
bool is_decimal_literal(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty() || t.front() == '_' || t.back() == '_') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      // Reading t[i + 1] stays in range because the last character is known not to be an
      // underscore. "1_000" passes, "1__0" does not.
      if (t[i + 1] == '_') return false;
    } else if (t[i] < '0' || t[i] > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

Value decode_bridge_info_cbor(std::optional<std::string_view> raw_cbor) {
  try {
    return decode_or_throw(raw_cbor);
  } catch (const std::exception&) {
    // Must run inside the handler, as it logs the exception being handled.
    detail::log_bridge_info_decode_failure();
    return Value(core::cbor::Map{});
  }
}

FwVersion _parse_fw_version(std::optional<std::string_view> version_str) {
  if (!version_str || version_str->empty()) return {0, 0, 0};
  FwVersion parts;
  std::string_view rest = *version_str;
  while (true) {
    const std::size_t dot = rest.find('.');
    // Without a further dot, npos makes this the whole rest. "1..4" yields an empty middle token
    // and so {1, 1000000000, 4}.
    const std::string_view token = rest.substr(0, dot);
    if (auto n = core::pytext::parse_int(token, 10)) {
      parts.push_back(*n);
    } else {
      const std::string_view stripped = core::pytext::strip(token);
      // parse_int has already failed, so a token of valid decimal form is one too large for 64
      // bits; it saturates towards its sign.
      if (is_decimal_literal(stripped)) {
        parts.push_back(stripped[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                                           : std::numeric_limits<std::int64_t>::max());
      } else {
        parts.push_back(FW_VERSION_NON_NUMERIC);
      }
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

bool _bridge_supports_adv_monitoring(const Value& info) {
  if (info.is_null()) return false;
  const core::cbor::Map* map = info.as_map();
  if (!map) throw std::invalid_argument("bridge info is not a map");
  if (map->empty()) return false;
  // Records from decode_bridge_info_cbor hold this as text, so the throw below concerns maps built
  // elsewhere.
  const Value* fw = info.find("fw_version");
  if (!fw || !cbor_truthy(*fw)) return false;
  const std::string* text = fw->as_text();
  if (!text) throw std::invalid_argument("fw_version is not text");
  // "1.4" gives {1, 4}, a proper prefix and so too low. "1.4.15-rc1" gives {1, 4, 1000000000} and
  // passes, since its last token is not a number.
  return _parse_fw_version(*text) >= MIN_ADV_MONITORING_VERSION;
}

bool _is_invalid_handle_error(const std::exception& exc) {
  if (const auto* os = dynamic_cast<const platform::OsError*>(&exc)) {
    // An OsError with another number still goes through the message test below.
    if (os->mapped_winerror() == ERROR_INVALID_HANDLE) return true;
  }
  return core::pytext::lower(exc.what()).find("handle is invalid") != std::string::npos;
}

}  // namespace talvenor::bridge
