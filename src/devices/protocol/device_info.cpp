#include "devices/protocol/device_info.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/pytext.h"
#include "devices/api_features.h"
#include "devices/protocol/commands.h"

namespace talvenor::devices {

namespace {

using core::cbor::Type;
using core::cbor::Value;
using Int128 = __int128;

// An integer as the reference host sees it: major types 0 and 1, and the
// bignum tags 2 and 3 (decoded there as plain integers). `wide` marks a
// bignum beyond 120 bits, whose value is not held.
struct HostInt {
  Int128 v = 0;
  bool wide = false;
};

const std::string* bignum_magnitude(const Value& value, bool& negative) {
  const core::cbor::Tagged* t = value.as_tagged();
  if (!t || (t->tag != 2 && t->tag != 3) || !t->item) return nullptr;
  negative = t->tag == 3;
  return t->item->as_bytes();
}

std::optional<HostInt> host_int(const Value& value) {
  if (value.type() == Type::Unsigned) return HostInt{static_cast<Int128>(*value.as_uint64()), false};
  if (value.type() == Type::Negative) return HostInt{-1 - static_cast<Int128>(*value.integer_argument()), false};
  bool negative = false;
  const std::string* mag = bignum_magnitude(value, negative);
  if (!mag) return std::nullopt;
  std::size_t first = 0;
  while (first < mag->size() && (*mag)[first] == '\0') ++first;
  if (mag->size() - first > 15) return HostInt{0, true};
  Int128 n = 0;
  for (std::size_t i = first; i < mag->size(); ++i) n = (n << 8) | static_cast<unsigned char>((*mag)[i]);
  return HostInt{negative ? -1 - n : n, false};
}

std::string decimal(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  while (v != 0) {
    const int d = static_cast<int>(v % 10);
    digits.push_back(static_cast<char>('0' + (d < 0 ? -d : d)));
    v /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// Decimal digits of a bignum too wide for Int128 (long division on the bytes).
std::string wide_decimal(const Value& value) {
  bool negative = false;
  std::string mag = *bignum_magnitude(value, negative);
  if (negative) {  // -1 - n: add one to the magnitude
    std::size_t i = mag.size();
    while (i > 0 && static_cast<unsigned char>(mag[i - 1]) == 0xFF) mag[--i] = '\0';
    if (i == 0) {
      mag.insert(mag.begin(), '\x01');
    } else {
      mag[i - 1] = static_cast<char>(static_cast<unsigned char>(mag[i - 1]) + 1);
    }
  }
  std::string digits;
  bool nonzero = true;
  while (nonzero) {
    unsigned rem = 0;
    nonzero = false;
    for (char& c : mag) {
      const unsigned cur = (rem << 8) | static_cast<unsigned char>(c);
      c = static_cast<char>(cur / 10);
      rem = cur % 10;
      if (c != '\0') nonzero = true;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// The value equals the integer `k` in the host's terms (True == 1, 1.0 == 1).
bool equals_int(const Value& value, std::int64_t k) {
  if (auto b = value.as_bool()) return static_cast<std::int64_t>(*b) == k;
  if (auto d = value.as_double()) return *d == static_cast<double>(k);
  if (auto i = host_int(value)) return !i->wide && i->v == k;
  return false;
}

std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case Type::Unsigned:
    case Type::Negative:
      return "int";
    case Type::Bytes:
      return "bytes";
    case Type::Text:
      return "str";
    case Type::Array:
      return "list";
    case Type::Map:
      return "dict";
    case Type::Tag:
      return host_int(value) ? "int" : "CBORTag";
    case Type::Simple:
      return "CBORSimpleValue";
    case Type::Bool:
      return "bool";
    case Type::Null:
      return "NoneType";
    case Type::Undefined:
      return "UndefinedType";
    case Type::Float:
      return "float";
  }
  return "object";
}

[[noreturn]] void invalid_literal(const std::string& shown) {
  throw DeviceInfoError("invalid literal for int() with base 10: " + shown);
}

// The readers over one answer map.
class Reader {
 public:
  explicit Reader(const core::cbor::Map& map) : map_(map) {}

  // The value under `key` (the last entry whose key equals it, as a dict built
  // from the wire keeps the later value); nullptr when missing or null.
  const Value* get(commands::TalvenorInfoKey key) const {
    const Value* found = nullptr;
    for (const auto& [k, v] : map_) {
      if (equals_int(k, commands::value(key))) found = &v;
    }
    return found && !found->is_null() ? found : nullptr;
  }

  std::optional<std::string> str(commands::TalvenorInfoKey key) const {
    const Value* v = get(key);
    if (!v) return std::nullopt;
    if (const std::string* b = v->as_bytes()) return core::pytext::replace_invalid_utf8(*b);
    if (const std::string* t = v->as_text()) return *t;
    if (auto b = v->as_bool()) return std::string(*b ? "True" : "False");
    if (auto d = v->as_double()) return core::pytext::repr_float(*d);
    if (auto i = host_int(*v)) return i->wide ? wide_decimal(*v) : decimal(i->v);
    return core::cbor::diagnostic(*v);
  }

  std::optional<std::int64_t> integer(commands::TalvenorInfoKey key) const {
    const Value* v = get(key);
    if (!v) return std::nullopt;
    constexpr Int128 MIN = std::numeric_limits<std::int64_t>::min();
    constexpr Int128 MAX = std::numeric_limits<std::int64_t>::max();
    if (auto b = v->as_bool()) return *b ? 1 : 0;
    if (auto i = host_int(*v)) {
      if (i->wide || i->v < MIN || i->v > MAX) {
        throw DeviceInfoError("integer out of range under key " + std::to_string(commands::value(key)));
      }
      return static_cast<std::int64_t>(i->v);
    }
    if (auto d = v->as_double()) {
      if (std::isnan(*d)) throw DeviceInfoError("cannot convert float NaN to integer");
      if (std::isinf(*d)) throw DeviceInfoError("cannot convert float infinity to integer");
      const double t = std::trunc(*d);
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw DeviceInfoError("integer out of range under key " + std::to_string(commands::value(key)));
      }
      return static_cast<std::int64_t>(t);
    }
    if (const std::string* t = v->as_text()) {
      if (auto n = core::pytext::parse_int(*t, 10)) return *n;
      invalid_literal(core::pytext::repr_str(*t));
    }
    if (const std::string* b = v->as_bytes()) {
      // Byte strings are read as ASCII: only ASCII white space surrounds the digits.
      for (char ch : *b) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || (c >= 0x1C && c <= 0x1F)) invalid_literal(core::pytext::repr_bytes(*b));
      }
      if (auto n = core::pytext::parse_int(*b, 10)) return *n;
      invalid_literal(core::pytext::repr_bytes(*b));
    }
    throw DeviceInfoError("int() argument must be a string, a bytes-like object or a real number, not '" +
                          std::string(type_name(*v)) + "'");
  }

  std::optional<bool> flag(commands::TalvenorInfoKey key) const {
    const Value* v = get(key);
    if (!v) return std::nullopt;
    return equals_int(*v, 1);
  }

  std::optional<std::string> bytes(commands::TalvenorInfoKey key) const {
    const Value* v = get(key);
    if (!v || !v->as_bytes()) return std::nullopt;
    return *v->as_bytes();
  }

 private:
  const core::cbor::Map& map_;
};

template <class T>
std::string field_repr(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, MicrosoftLogoutState>) {
    return v->repr();
  } else {
    return core::pytext::repr(*v);
  }
}

}  // namespace

std::string MicrosoftLogoutState::state_name(std::uint8_t state) {
  switch (state) {
    case 0:
      return "NONE";
    case 1:
      return "LOGOUT_DESIRED";
    default:
      return "UNKNOWN(" + std::to_string(state) + ")";
  }
}

MicrosoftLogoutState MicrosoftLogoutState::from_bytes(std::string_view data) {
  MicrosoftLogoutState s;
  if (data.size() < 3) return s;
  s.usb = state_name(static_cast<std::uint8_t>(data[0]));
  s.ble = state_name(static_cast<std::uint8_t>(data[1]));
  s.nfc = state_name(static_cast<std::uint8_t>(data[2]));
  return s;
}

std::string MicrosoftLogoutState::repr() const {
  using core::pytext::repr_str;
  return "MicrosoftLogoutState(usb=" + repr_str(usb) + ", ble=" + repr_str(ble) + ", nfc=" + repr_str(nfc) + ")";
}

bool DeviceInfo::supports_fw_push() const noexcept {
  return api_features && has_api_feature(static_cast<std::uint64_t>(*api_features), API_FEATURE_FW_PUSH);
}

std::string DeviceInfo::repr() const {
  std::string out = "DeviceInfo(";
  out += "device_id=" + field_repr(device_id);
  out += ", fw_version=" + field_repr(fw_version);
  out += ", hw_version=" + field_repr(hw_version);
  out += ", hw_version_int=" + field_repr(hw_version_int);
  out += ", pin_set=" + field_repr(pin_set);
  out += ", fingerprint_templates=" + field_repr(fingerprint_templates);
  out += ", battery_voltage_mv=" + field_repr(battery_voltage_mv);
  out += ", battery_level=" + field_repr(battery_level);
  out += ", battery_level_full=" + field_repr(battery_level_full);
  out += ", battery_charging=" + field_repr(battery_charging);
  out += ", bl_version=" + field_repr(bl_version);
  out += ", microsoft_logout=" + field_repr(microsoft_logout);
  out += ", crash_available=" + field_repr(crash_available);
  out += ", api_version=" + field_repr(api_version);
  out += ", api_features=" + field_repr(api_features);
  out += ", bl_pk_prefix=" + (bl_pk_prefix ? core::pytext::repr_bytes(*bl_pk_prefix) : std::string("None"));
  out += ")";
  return out;
}

DeviceInfo decode_talvenor_info(const core::cbor::Value& cbor_map) {
  using K = commands::TalvenorInfoKey;
  const core::cbor::Map* map = cbor_map.as_map();
  if (!map) {
    throw DeviceInfoError("device information is not a map: '" + std::string(type_name(cbor_map)) + "'");
  }
  const Reader r(*map);
  DeviceInfo info;
  if (const Value* ms = r.get(K::MS_ASSERTION)) {
    const std::string* b = ms->as_bytes();
    if (b && !b->empty()) info.microsoft_logout = MicrosoftLogoutState::from_bytes(*b);
  }
  info.fingerprint_templates = r.integer(K::FP_TEMPLATES);
  info.device_id = r.str(K::SERIAL);
  info.fw_version = r.str(K::FW_VERSION);
  info.hw_version = r.str(K::HW_VERSION_STR);
  info.hw_version_int = r.integer(K::HW_VERSION_NUM);
  info.pin_set = r.flag(K::PIN_SET);
  info.battery_voltage_mv = r.integer(K::BATTERY_VOLTAGE_MV);
  info.battery_level = r.integer(K::BATTERY_LEVEL);
  info.battery_level_full = r.integer(K::BATTERY_LEVEL_FULL);
  info.battery_charging = r.flag(K::BATTERY_CHARGING);
  info.bl_version = r.integer(K::BL_VERSION);
  info.crash_available = r.flag(K::CRASH_AVAILABLE);
  info.api_version = r.integer(K::API_VERSION);
  info.api_features = r.integer(K::API_FEATURES);
  info.bl_pk_prefix = r.bytes(K::BL_PK_PREFIX);
  info.raw = *map;
  return info;
}

DeviceInfo get_talvenor_info(Ctap2& ctap) {
  const std::optional<core::cbor::Value> answer =
      ctap.send_cbor(commands::value(commands::CTAP_GET_TALVENOR_INFO), core::cbor::Value(0));
  if (!answer) return DeviceInfo{};
  return decode_talvenor_info(*answer);
}

}  // namespace talvenor::devices
