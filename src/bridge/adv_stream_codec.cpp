/*
 * Turns JSON summaries of Bluetooth advertisements into compact binary frames and back. The
 * encoder sends a keyframe with everything or a delta against its stream state, then parses and
 * applies its own frame, so its state matches a receiver's. The reassembler parses with the same
 * code, keeps one state per machine and stream id, returns whole messages, and repeats the last
 * state while no frame comes. Deltas name devices by position in a table both ends build in the
 * same order, so frames must be applied in sequence from a keyframe on. Nested values travel as a
 * subset of CBOR.
 */
#include "bridge/adv_stream_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bridge/adv_stream_codec_detail.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::bridge::adv_stream_codec {

namespace {

// Int has to be wider than 64 bits for this shift to be valid. The three constants mark what a
// CBOR integer head can carry: 0 to 2^64-1 as major type 0 and -2^64 to -1 as major type 1.
constexpr Int kTwo64 = static_cast<Int>(1) << 64;
constexpr Int kU64Max = kTwo64 - 1;
constexpr Int kMinInt = -kTwo64;

[[noreturn]] void fail(const std::string& msg) { throw AdvStreamError(msg); }

std::string int_text(Int v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Adding one before negating and one after, in unsigned arithmetic, avoids overflow for the
  // lowest Int, whose magnitude has no positive Int. For -5 this gives -(-4) = 4, then 5.
  UInt u = neg ? static_cast<UInt>(-(v + 1)) + 1 : static_cast<UInt>(v);
  std::string s;
  // Digits come out lowest first, so the sign is pushed last and the whole string is reversed.
  // Zero would produce no digits here, which is why it returns early.
  while (u) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

// Writes the low bytes of v with the highest first, the order CBOR uses: 0x1234 with bytes = 2
// gives 12 34.
void append_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void append_float(std::string& out, double d) {
  // 0xFB is major type 7 with info 27, a 64-bit float. Floats are written at full width even if a
  // shorter form would hold them, so the bit pattern survives unchanged.
  out.push_back(static_cast<char>(0xFB));
  append_be(out, std::bit_cast<std::uint64_t>(d), 8);
}

void append_json_text(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[(c >> 4) & 0xF]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

// ---------------------------------------------------------------- value model

const Value* Value::find(std::string_view key) const {
  // A non-map answers like a map without the key, so callers can probe a value of unknown kind.
  // The pointer looks into the map's own storage, and a later set that adds an entry can
  // invalidate it.
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : as_map())
    if (k == key) return &v;
  return nullptr;
}

// Overwrites an existing key in place, so its position in the map stays the same, and appends a
// new key at the end. The scan is linear.
void Value::set(std::string key, Value value) {
  Map& m = as_map();
  for (auto& [k, v] : m)
    if (k == key) {
      v = std::move(value);
      return;
    }
  m.emplace_back(std::move(key), std::move(value));
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so the integer 1 and the float 1.0 are different values, as they are
  // on the wire.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Int: return a.as_int() == b.as_int();
    case Value::Kind::Float:
      // Comparing bits makes a NaN equal to itself when its pattern is the same, so an unchanged
      // NaN does not look like a change in each delta. It also keeps 0.0 and -0.0 apart.
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    case Value::Kind::Text: return a.as_text() == b.as_text();
    case Value::Kind::List: return a.as_list() == b.as_list();
    case Value::Kind::Map: return a.as_map() == b.as_map();
  }
  return false;
}

Value Value::from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return boolean(j.get<bool>());
    case Json::value_t::number_integer: return integer(j.get<std::int64_t>());
    // Read as unsigned, since a value above the signed 64-bit maximum would turn negative through
    // the signed branch.
    case Json::value_t::number_unsigned: return integer(j.get<std::uint64_t>());
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(from_json(e));
      return Value(std::move(l));
    }
    case Json::value_t::object: {
      Map m;
      m.reserve(j.size());
      for (const auto& [k, v] : j.items()) m.emplace_back(k, from_json(v));
      return Value(std::move(m));
    }
    default:
      // Binary JSON values do not occur in summaries; carry them as their hex text.
      if (j.is_binary()) {
        std::string s;
        for (std::uint8_t b : j.get_binary()) {
          s.push_back("0123456789abcdef"[b >> 4]);
          s.push_back("0123456789abcdef"[b & 15]);
        }
        return Value(std::move(s));
      }
      return Value();
  }
}

Json Value::to_json() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::Int: {
      const Int i = as_int();
      // JSON holds integers as signed or unsigned 64-bit, so the unsigned form is tried first to
      // cover everything up to 2^64-1. What fits neither, such as -2^64, leaves as a double and
      // may lose low digits.
      if (i >= 0 && i <= kU64Max) return static_cast<std::uint64_t>(i);
      if (i < 0 && i >= std::numeric_limits<std::int64_t>::min()) return static_cast<std::int64_t>(i);
      return static_cast<double>(i);
    }
    case Kind::Float: return as_float();
    case Kind::Text: return as_text();
    case Kind::List: {
      Json a = Json::array();
      for (const auto& e : as_list()) a.push_back(e.to_json());
      return a;
    }
    case Kind::Map: {
      Json o = Json::object();
      for (const auto& [k, v] : as_map()) o[k] = v.to_json();
      return o;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- vocabulary

const std::array<std::string_view, KEY_TABLE_SIZE> KEY_TABLE{
    "connected",      "addr_type",          "mac_address",   "rssi",           "conn_handle",
    "connected_for_ms", "name",             "device_id",     "mac_address_natural", "mac_orientation",
    "tunnel_info",    "proto_version",      "total_connected", "force_target_active", "primary",
    "secondary",      "fw_version",         "hw_version",    "fingerprint_templates", "battery_level",
    "battery_voltage_mv", "pin_set",        "api_version",   "api_features",   "raw",
    "status_bits",    "power_time",         "crash_code",    "moving",         "steps",
    "double_tap",     "tilt",               "has_credentials", "panic",        "low_power",
    "log_on_cancel",  "crash_active",       "rtc_hour",      "rtc_minute",     "samples_dropped",
    "count",          "rssi_min",           "rssi_max",      "rssi_mean",      "rssi_last",
    "last_ts",        "samples"};

// A key's position in KEY_TABLE is its form on the wire: "rssi" is entry 3 and travels as the
// single byte 03. Moving or inserting entries would change the meaning of frames for the other
// end. Unlisted keys give -1 and are sent as text.
int key_index(std::string_view key) {
  // Built once, on the first call. The views point at KEY_TABLE's own text, which lives as long as
  // the program.
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (std::size_t i = 0; i < KEY_TABLE.size(); ++i) m.emplace(KEY_TABLE[i], static_cast<int>(i));
    return m;
  }();
  const auto it = index.find(key);
  return it == index.end() ? -1 : it->second;
}

// These are the row members that row_bytes handles by name; row_extra skips them so they are not
// sent a second time.
bool is_row_known_key(std::string_view key) {
  return std::find(ROW_KNOWN_KEYS.begin(), ROW_KNOWN_KEYS.end(), key) != ROW_KNOWN_KEYS.end();
}

// ---------------------------------------------------------------- varints, predicates

void append_uvarint(std::string& out, UInt n) {
  // Seven bits go in each byte, lowest group first, with the high bit set while more follow. 300
  // becomes AC 02 and zero becomes a single 00. There is no upper limit here, but Reader::uvarint
  // rejects a result above 2^64-1.
  while (true) {
    const auto low = static_cast<unsigned>(n & 0x7F);
    n >>= 7;
    if (n) {
      out.push_back(static_cast<char>(low | 0x80));
    } else {
      out.push_back(static_cast<char>(low));
      return;
    }
  }
}

// Folds the sign into the lowest bit so that small negatives stay short: 0, -1, 1, -2 become 0, 1,
// 2, 3. Adding one before negating keeps the lowest Int from overflowing.
void append_svarint(std::string& out, Int n) {
  const UInt m = n >= 0 ? static_cast<UInt>(n) * 2 : static_cast<UInt>(-(n + 1)) * 2 + 1;
  append_uvarint(out, m);
}

std::string uvarint(UInt n) {
  std::string s;
  append_uvarint(s, n);
  return s;
}

std::string svarint(Int n) {
  std::string s;
  append_svarint(s, n);
  return s;
}

bool is_int(const Json& v) { return v.is_number_integer(); }

bool is_i8(const Json& v) {
  if (!v.is_number_integer()) return false;
  // Unsigned numbers are tested in their own type. Read as signed, 2^64-1 would wrap to -1 and
  // pass as a valid RSSI.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 127;
  const std::int64_t i = v.get<std::int64_t>();
  return i >= -128 && i <= 127;
}

// Booleans are not numbers here, and NaN and the infinities are refused, because the times and
// means built from these values are later converted to integers.
bool is_number(const Json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}

// The caller must have checked is_int first. The wide result holds both the signed and unsigned
// 64-bit ranges without wrapping.
Int json_int(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<Int>(v.get<std::uint64_t>());
  return static_cast<Int>(v.get<std::int64_t>());
}

namespace {
double json_double(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// A double that is a whole number, to an integer; AdvStreamError when out of range.
Int whole_to_int(double d, const char* what) {
  constexpr double kLimit = 1.7e38;  // inside __int128
  // The test comes before the cast because converting a NaN or an out-of-range double to an
  // integer is undefined in C++.
  if (!std::isfinite(d) || d >= kLimit || d <= -kLimit) fail(std::string(what) + " is out of range");
  return static_cast<Int>(d);
}
}  // namespace

Int seconds_to_ms(double seconds) { return whole_to_int(std::nearbyint(seconds * 1000.0), "a time"); }

// Below 2^53 both operands are exact as doubles, so the division rounds just once. The divisor
// must not be zero; both callers in this code test the count first. input_window checks a mean
// with the same function that device_row later uses to rebuild it, so the two must not drift
// apart.
double true_div(Int a, Int b) {
  constexpr Int kExact = static_cast<Int>(1) << 53;
  if (a > -kExact && a < kExact && b > -kExact && b < kExact) return static_cast<double>(a) / static_cast<double>(b);
  return static_cast<double>(static_cast<long double>(a) / static_cast<long double>(b));
}

// ---------------------------------------------------------------- reader

std::string_view Reader::take(std::size_t k) {
  // Comparing with the bytes left, instead of adding k to the position, cannot overflow for a huge
  // k. The returned view points into the frame, so the frame's buffer must outlive it.
  if (k > n_ - i_) fail("frame is truncated");
  const std::string_view out = b_.substr(i_, k);
  i_ += k;
  return out;
}

unsigned Reader::u8() {
  if (i_ >= n_) fail("frame is truncated");
  return static_cast<unsigned char>(b_[i_++]);
}

int Reader::i8() {
  const unsigned v = u8();
  // Undoes two's complement by hand: the byte C4 is 196, and 196 - 256 gives -60.
  return v > 127 ? static_cast<int>(v) - 256 : static_cast<int>(v);
}

unsigned Reader::u16le() {
  // The low byte gets its own statement because C++ does not fix the order in which the operands
  // of + are evaluated, and two reads in one expression could swap.
  const unsigned lo = u8();
  return lo + 256 * u8();
}

std::uint64_t Reader::uvarint() {
  // Ten groups of seven bits make 70 bits, which fit the wide type. That lets the overflow test
  // below look at the whole number instead of one already cut to 64 bits.
  UInt value = 0;
  int shift = 0;
  for (int i = 0; i < 10; ++i) {
    const unsigned b = u8();
    value |= static_cast<UInt>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      if (value > static_cast<UInt>(kU64Max)) fail("uvarint overflows 64 bits");
      return static_cast<std::uint64_t>(value);
    }
    shift += 7;
  }
  fail("uvarint is longer than 10 bytes");
}

// Reverses append_svarint: an odd value is negative, so 5 gives -2 - 1 = -3. Halving before
// negating keeps even 2^64-1 in range, as the lowest signed 64-bit number.
std::int64_t Reader::svarint() {
  const std::uint64_t u = uvarint();
  if (u & 1) return -static_cast<std::int64_t>(u >> 1) - 1;
  return static_cast<std::int64_t>(u >> 1);
}

std::string Reader::text() {
  const std::uint64_t len = uvarint();
  // The length is compared at its full 64 bits before the cast, so it cannot be shortened on a
  // platform where size_t is narrower.
  if (len > remaining()) fail("frame is truncated");
  const std::string_view raw = take(static_cast<std::size_t>(len));
  if (!platform::utf8::is_valid(raw)) fail("text is not UTF-8");
  return std::string(raw);
}

// The block states its own length, and decode_value insists that the value fills it exactly. A
// value therefore cannot read on into the next field of the frame.
Value Reader::value() {
  const std::uint64_t len = uvarint();
  if (len > remaining()) fail("frame is truncated");
  return decode_value(take(static_cast<std::size_t>(len)));
}

// ---------------------------------------------------------------- value codec

namespace {

void append_head(std::string& out, int major, std::uint64_t n) {
  // The major type sits in the top three bits and the shortest length form is chosen. Text of 5
  // bytes starts with 65, and the integer 300 is 19 01 2C.
  const auto t = static_cast<unsigned>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(t + n));
  } else if (n < 256) {
    out.push_back(static_cast<char>(t + 24));
    append_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(static_cast<char>(t + 25));
    append_be(out, n, 2);
  } else if (n <= 0xFFFFFFFFull) {
    out.push_back(static_cast<char>(t + 26));
    append_be(out, n, 4);
  } else {
    out.push_back(static_cast<char>(t + 27));
    append_be(out, n, 8);
  }
}

void encode_value_into(std::string& out, const Value& v, int depth) {
  // The same limit is applied in decode_value_from, so a value that would be refused on arrival
  // already fails while it is being encoded.
  if (depth > MAX_VALUE_DEPTH) fail("value is nested too deeply");
  switch (v.kind()) {
    case Value::Kind::Null: out.push_back(static_cast<char>(0xF6)); return;
    case Value::Kind::Bool: out.push_back(static_cast<char>(v.as_bool() ? 0xF5 : 0xF4)); return;
    case Value::Kind::Int: {
      const Int i = v.as_int();
      if (i >= 0 && i <= kU64Max) {
        append_head(out, 0, static_cast<std::uint64_t>(i));
      } else if (i < 0 && i >= kMinInt) {
        // CBOR stores a negative i as -1 - i: -500 is written as 499, and -2^64 as 2^64-1.
        append_head(out, 1, static_cast<std::uint64_t>(-1 - i));
      } else {
        // An integer beyond the range of both heads goes out as a float, so it comes back as
        // another kind. Callers that compare with received state normalize first for this reason.
        append_float(out, static_cast<double>(i));
      }
      return;
    }
    case Value::Kind::Float: append_float(out, v.as_float()); return;
    case Value::Kind::Text:
      append_head(out, 3, v.as_text().size());
      out += v.as_text();
      return;
    case Value::Kind::List:
      append_head(out, 4, v.as_list().size());
      for (const auto& e : v.as_list()) encode_value_into(out, e, depth + 1);
      return;
    case Value::Kind::Map:
      append_head(out, 5, v.as_map().size());
      for (const auto& [k, e] : v.as_map()) {
        // Known keys shrink to their table index and others go as text. The two cannot be
        // confused, since decode_value_from tells them apart by the key's major type.
        const int idx = key_index(k);
        if (idx >= 0) {
          append_head(out, 0, static_cast<std::uint64_t>(idx));
        } else {
          append_head(out, 3, k.size());
          out += k;
        }
        encode_value_into(out, e, depth + 1);
      }
      return;
  }
}

// Holds eight bytes at most, as earlier ones would be shifted out. The callers pass 2, 4 or 8.
std::uint64_t read_be(std::string_view raw) {
  std::uint64_t v = 0;
  for (char c : raw) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::string hex_lower(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace

std::string cbor_head(int major, std::uint64_t n) {
  std::string out;
  append_head(out, major, n);
  return out;
}

std::string encode_value(const Value& v) {
  std::string out;
  encode_value_into(out, v, 0);
  return out;
}

// Decodes a 16-bit float, which has one sign bit, five exponent bits and ten mantissa bits. The
// encoder here writes only 64-bit floats, so this serves values packed by other CBOR writers.
double decode_half(std::uint16_t raw) {
  const int exp = (raw >> 10) & 0x1F;
  const int mant = raw & 0x3FF;
  double val;
  if (exp == 0) {
    // Exponent zero means no hidden leading bit, so the mantissa simply counts steps of 2^-24.
    val = std::ldexp(mant, -24);
  } else if (exp != 31) {
    // Adding 1024 restores the hidden bit, and 25 combines the exponent bias of 15 with the ten
    // mantissa bits. For 0x3C00 the exponent is 15 and the result is 1024 * 2^-10 = 1.
    val = std::ldexp(mant + 1024, exp - 25);
  } else {
    val = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  }
  return (raw & 0x8000) ? -val : val;
}

Value decode_value_from(Reader& r, int depth) {
  if (depth > MAX_VALUE_DEPTH) fail("value is nested too deeply");
  const unsigned ib = r.u8();
  const int major = static_cast<int>(ib >> 5);
  const unsigned info = ib & 0x1F;
  // Handled before the argument is read, because for major type 7 the infos 25 to 27 announce a
  // float of 2, 4 or 8 bytes and not an integer length.
  if (major == 7) {
    switch (info) {
      case 20: return Value::boolean(false);
      case 21: return Value::boolean(true);
      // CBOR's null (22) and undefined (23) both become Null, so an undefined is sent on as null
      // if it is encoded again.
      case 22:
      case 23: return Value();
      case 25: return Value(decode_half(static_cast<std::uint16_t>(read_be(r.take(2)))));
      case 26: return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(r.take(4))))));
      case 27: return Value(std::bit_cast<double>(read_be(r.take(8))));
      default: fail("unsupported CBOR simple value " + std::to_string(info));
    }
  }
  std::uint64_t arg;
  if (info < 24) {
    arg = info;
  } else if (info == 24) {
    arg = r.u8();
  } else if (info <= 27) {
    // Infos 25, 26 and 27 mean 2, 4 and 8 bytes, which is 1 shifted left by 1, 2 and 3.
    arg = read_be(r.take(std::size_t{1} << (info - 24)));
  } else {
    fail("indefinite-length CBOR is not part of the format");
  }
  switch (major) {
    case 0: return Value::integer(arg);
    // Done in the wide type so that an argument of 2^64-1 gives -2^64 and does not wrap.
    case 1: return Value::integer(-1 - static_cast<Int>(arg));
    // Value has no kind for raw bytes, so a byte string turns into lowercase hex text, and would
    // go out as text if encoded again.
    case 2:
      if (arg > r.remaining()) fail("frame is truncated");
      return Value(hex_lower(r.take(static_cast<std::size_t>(arg))));
    case 3: {
      if (arg > r.remaining()) fail("frame is truncated");
      const std::string_view raw = r.take(static_cast<std::size_t>(arg));
      if (!platform::utf8::is_valid(raw)) fail("text is not UTF-8");
      return Value(std::string(raw));
    }
    case 4: {
      // An element takes at least one byte, so a count above the bytes left cannot be real.
      // Testing before reserve stops a few bytes of input from asking for a huge allocation.
      if (arg > r.remaining()) fail("array is longer than the frame");
      Value::List l;
      l.reserve(static_cast<std::size_t>(arg));
      for (std::uint64_t i = 0; i < arg; ++i) l.push_back(decode_value_from(r, depth + 1));
      return Value(std::move(l));
    }
    case 5: {
      if (arg > r.remaining()) fail("map is longer than the frame");
      Value::Map m;
      std::unordered_map<std::string, std::size_t> where;
      for (std::uint64_t i = 0; i < arg; ++i) {
        // The key's first byte is noted before decoding because the decoded value no longer shows
        // its wire type: a byte string also ends up as text, but is not allowed as a key.
        const unsigned noted = r.peek();
        Value key = decode_value_from(r, depth + 1);
        std::string k;
        if ((noted >> 5) == 0) {
          const Int idx = key.as_int();
          // An index past the end of the table is kept under a made-up name instead of failing, so
          // index 60 becomes "#60". A sender with a longer table can still be read. If encoded
          // again, that name travels as text.
          k = idx < static_cast<Int>(KEY_TABLE.size()) ? std::string(KEY_TABLE[static_cast<std::size_t>(idx)])
                                                        : "#" + int_text(idx);
        } else if ((noted >> 5) == 3) {
          k = key.as_text();
        } else {
          fail("a map key must be text or a key index");
        }
        Value val = decode_value_from(r, depth + 1);
        // Remembers where each key was stored. When a key repeats, the later value wins but stays
        // in the first position; index 3 and the text "rssi" count as the same key.
        const auto [it, fresh] = where.emplace(k, m.size());
        if (fresh) {
          m.emplace_back(std::move(k), std::move(val));
        } else {
          m[it->second].second = std::move(val);
        }
      }
      return Value(std::move(m));
    }
    default: fail("CBOR tags are not part of the format");
  }
}

Value decode_value(std::string_view raw) {
  Reader r(raw);
  Value v = decode_value_from(r, 0);
  // Leftover bytes mean that the stated length and the content disagree, so the value is refused
  // instead of being cut short.
  if (r.remaining() > 0) fail("bytes after the end of a value");
  return v;
}

// Gives the value as a receiver will hold it, for instance with an oversized integer turned into a
// float. Comparing normalized values keeps such changes of form from looking like new data.
Value normalize(const Value& v) { return decode_value(encode_value(v)); }
namespace {
// JSON to the value a receiver decodes from its encoding, without the round
// trip: JSON holds only what the codec carries exactly, so the conversion
// needs only the checks that encoding and decoding make.
Value normalize_json(const Json& j, int depth) {
  if (depth > MAX_VALUE_DEPTH) fail("value is nested too deeply");
  switch (j.type()) {
    case Json::value_t::string: {
      const auto& t = j.get_ref<const std::string&>();
      if (!platform::utf8::is_valid(t)) fail("text is not UTF-8");
      return Value(t);
    }
    case Json::value_t::array: {
      Value::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(normalize_json(e, depth + 1));
      return Value(std::move(l));
    }
    case Json::value_t::object: {
      Value::Map m;
      m.reserve(j.size());
      for (const auto& [k, e] : j.items()) {
        // A map's keys are decoded one level below the map, so the limit is tested at that depth
        // before the key is looked at, as the real decoder does.
        if (depth + 1 > MAX_VALUE_DEPTH) fail("value is nested too deeply");
        if (!platform::utf8::is_valid(k)) fail("text is not UTF-8");
        m.emplace_back(k, normalize_json(e, depth + 1));
      }
      return Value(std::move(m));
    }
    // Binary first becomes hex text and then takes the full round trip.
    case Json::value_t::binary: return normalize(Value::from_json(j));
    default: return Value::from_json(j);
  }
}
}  // namespace

Value normalize(const Json& v) { return normalize_json(v, 0); }

// ---------------------------------------------------------------- packing

std::string mac_from_bytes(std::string_view raw) {
  std::string s;
  // Writes digits from the same HEX alphabet that mac_to_bytes searches, so six bytes turned into
  // text here give the same six bytes back there.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i) s.push_back(':');
    const auto b = static_cast<unsigned char>(raw[i]);
    s.push_back(HEX[b >> 4]);
    s.push_back(HEX[b & 15]);
  }
  return s;
}

std::optional<std::array<std::uint8_t, 6>> mac_to_bytes(const Value& mac) {
  // Anything but 17 characters of text is refused: six pairs of digits and five colons. A digit
  // not found in HEX is refused too, because the text must come back exactly the same from its
  // bytes.
  if (!mac.is_text() || mac.as_text().size() != 17) return std::nullopt;
  const std::string& s = mac.as_text();
  std::array<std::uint8_t, 6> out{};
  for (std::size_t g = 0; g < 6; ++g) {
    const std::size_t at = g * 3;
    // Group g starts at 3g, so the last one starts at 15 and has no colon after it. The g < 5 test
    // also keeps the index from running past the final character.
    if (g < 5 && s[at + 2] != ':') return std::nullopt;
    const auto hi = HEX.find(s[at]);
    const auto lo = HEX.find(s[at + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out[g] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string pack_ident(const Ident& ident) {
  const auto raw = mac_to_bytes(ident[0]);
  // The short form is used only when the identity can be rebuilt from the address alone: the
  // identifier is the address, the address list holds just that one, and the name is a known
  // prefix plus the digits without colons. One kind byte and six address bytes then stand for all
  // three fields.
  if (raw && ident[1].is_list() && ident[1].as_list().size() == 1 && ident[1].as_list()[0] == ident[0] &&
      ident[2].is_text()) {
    std::string compact;
    for (char c : ident[0].as_text())
      if (c != ':') compact.push_back(c);
    const std::string& name = ident[2].as_text();
    int kind = -1;
    if (name == "XQ@" + compact) kind = IDENT_XQ_AT;
    else if (name == "XQ_" + compact) kind = IDENT_XQ_UNDERSCORE;
    if (kind >= 0) {
      std::string out(1, static_cast<char>(kind));
      out.append(reinterpret_cast<const char*>(raw->data()), raw->size());
      return out;
    }
  }
  // Any other identity goes out whole as a list of three, after a length. parse_row checks for
  // exactly three items when reading it.
  const std::string enc = encode_value(Value(Value::List{ident[0], ident[1], ident[2]}));
  std::string out(1, static_cast<char>(IDENT_GENERIC));
  append_uvarint(out, enc.size());
  out += enc;
  return out;
}

namespace {

template <std::size_t N>
bool has_exact_keys(const Value& m, const std::array<std::string_view, N>& keys,
                    std::initializer_list<std::string_view> more = {}) {
  // With the size equal and each wanted key found, there is no room for an unknown key. An extra
  // one would be lost in a packed form, so it has to rule packing out.
  if (!m.is_map() || m.as_map().size() != N + more.size()) return false;
  for (auto k : keys)
    if (!m.find(k)) return false;
  for (auto k : more)
    if (!m.find(k)) return false;
  return true;
}

// Gives nothing for a missing member, a non-integer, a negative number or one above max, so that a
// single test by the caller covers them all.
std::optional<long> small_int(const Value* v, long max) {
  if (!v || !v->is_int() || v->as_int() < 0 || v->as_int() > max) return std::nullopt;
  return static_cast<long>(v->as_int());
}

std::optional<long> fw_part(std::string_view p) {
  // Six digits at most keeps std::stol within range for any width of long.
  if (p.empty() || p.size() > 6) return std::nullopt;
  for (char c : p)
    if (c < '0' || c > '9') return std::nullopt;
  // A part such as "07" would come back as "7", so a leading zero rules out the packed form. A
  // lone "0" is fine.
  if (p.size() > 1 && p[0] == '0') return std::nullopt;
  return std::stol(std::string(p));
}

}  // namespace

std::optional<std::array<std::uint8_t, 11>> pack_xq(const Value& xq) {
  // Packing must lose nothing: any missing, extra or out-of-range member returns nullopt, and
  // row_bytes then sends the payload as a generic value.
  if (!has_exact_keys(xq, XQ_KEYS)) return std::nullopt;
  const Value& sb = *xq.find("status_bits");
  const Value& pt = *xq.find("power_time");
  if (!has_exact_keys(sb, XQ_STATUS_BOOLS, {"panic"})) return std::nullopt;
  if (!has_exact_keys(pt, XQ_POWER_BOOLS, {"rtc_hour", "rtc_minute"})) return std::nullopt;
  const Value& fw = *xq.find("fw_version");
  if (!fw.is_text()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = fw.as_text();
  // Splits at each dot. Text ending in a dot yields an empty last part, which fw_part refuses, and
  // anything but three parts is turned down after the loop.
  while (true) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  std::array<long, 3> abc{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto p = fw_part(parts[i]);
    if (!p) return std::nullopt;
    abc[i] = *p;
  }
  if (abc[0] > 255 || abc[1] > 255 || abc[2] > 65535) return std::nullopt;
  const auto hw = small_int(xq.find("hw_version"), 65535);
  const auto crash = small_int(xq.find("crash_code"), 65535);
  if (!hw || !crash) return std::nullopt;
  // These limits are the widths of the bit fields, not clock limits: 3 bits for panic, 5 for the
  // hour and 6 for the minute. An hour of 30 still packs and comes back unchanged.
  const auto panic = small_int(sb.find("panic"), 7);
  const auto hour = small_int(pt.find("rtc_hour"), 31);
  const auto minute = small_int(pt.find("rtc_minute"), 63);
  if (!panic || !hour || !minute) return std::nullopt;
  // Panic takes the top three bits of the status byte. The flags fill it from bit 0 up in the
  // order of XQ_STATUS_BOOLS, so reordering that array changes the wire format.
  unsigned status = static_cast<unsigned>(*panic) << 5;
  for (std::size_t i = 0; i < XQ_STATUS_BOOLS.size(); ++i) {
    const Value* f = sb.find(XQ_STATUS_BOOLS[i]);
    if (!f->is_bool()) return std::nullopt;
    if (f->as_bool()) status |= 1u << i;
  }
  // Flags fill the word from bit 0, the hour takes bits 5 to 9 and the minute bits 10 to 15. With
  // all flags off, 13:45 gives 416 + 46080 = 0xB5A0, stored as A0 B5.
  unsigned word = (static_cast<unsigned>(*hour) << 5) | (static_cast<unsigned>(*minute) << 10);
  for (std::size_t i = 0; i < XQ_POWER_BOOLS.size(); ++i) {
    const Value* f = pt.find(XQ_POWER_BOOLS[i]);
    if (!f->is_bool()) return std::nullopt;
    if (f->as_bool()) word |= 1u << i;
  }
  // Byte order is mixed: the third version part and the hardware version go high byte first, the
  // power word and the crash code low byte first. unpack_xq reads by these fixed offsets, so the
  // two must change together.
  return std::array<std::uint8_t, 11>{
      static_cast<std::uint8_t>(abc[0]),          static_cast<std::uint8_t>(abc[1]),
      static_cast<std::uint8_t>(abc[2] >> 8),     static_cast<std::uint8_t>(abc[2] & 0xFF),
      static_cast<std::uint8_t>(*hw >> 8),        static_cast<std::uint8_t>(*hw & 0xFF),
      static_cast<std::uint8_t>(status),          static_cast<std::uint8_t>(word & 0xFF),
      static_cast<std::uint8_t>(word >> 8),       static_cast<std::uint8_t>(*crash & 0xFF),
      static_cast<std::uint8_t>(*crash >> 8)};
}

Value unpack_xq(std::string_view raw) {
  // Goes through unsigned char so that bytes from 0x80 up do not turn negative. There is no bounds
  // test here: raw must hold 11 bytes, which parse_row ensures by taking exactly that many.
  auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(raw[i])); };
  const unsigned status = b(6);
  const unsigned word = b(7) | (b(8) << 8);
  Value::Map sb;
  for (std::size_t i = 0; i < XQ_STATUS_BOOLS.size(); ++i)
    sb.emplace_back(std::string(XQ_STATUS_BOOLS[i]), Value::boolean((status >> i) & 1));
  sb.emplace_back("panic", Value::integer(status >> 5));
  Value::Map pt;
  for (std::size_t i = 0; i < XQ_POWER_BOOLS.size(); ++i)
    pt.emplace_back(std::string(XQ_POWER_BOOLS[i]), Value::boolean((word >> i) & 1));
  pt.emplace_back("rtc_hour", Value::integer((word >> 5) & 0x1F));
  pt.emplace_back("rtc_minute", Value::integer((word >> 10) & 0x3F));
  Value::Map m;
  // The third part spans two bytes, so 01 04 02 0A reads as "1.4.522".
  m.emplace_back("fw_version",
                 Value(std::to_string(b(0)) + "." + std::to_string(b(1)) + "." + std::to_string((b(2) << 8) | b(3))));
  m.emplace_back("hw_version", Value::integer((b(4) << 8) | b(5)));
  m.emplace_back("status_bits", Value(std::move(sb)));
  m.emplace_back("power_time", Value(std::move(pt)));
  m.emplace_back("crash_code", Value::integer(b(9) | (b(10) << 8)));
  return Value(std::move(m));
}

// ---------------------------------------------------------------- frame parser

Row parse_row(Reader& r) {
  // The flags byte says which blocks follow, and the blocks come in a fixed order: identity,
  // payload, stats, last, samples, extra. row_bytes writes them in that order, and nothing in the
  // frame would reveal a mismatch directly.
  Row row;
  const unsigned flags = r.u8();
  // The length of an unknown block cannot be known, so it could not be skipped, and everything
  // after it would be misread.
  if (flags & ROW_RESERVED) fail("a reserved row flag is set");
  row.flags = static_cast<std::uint8_t>(flags);
  if (flags & ROW_IDENT) {
    const unsigned kind = r.u8();
    if (kind == IDENT_XQ_AT || kind == IDENT_XQ_UNDERSCORE) {
      const std::string mac = mac_from_bytes(r.take(6));
      std::string name = kind == IDENT_XQ_AT ? "XQ@" : "XQ_";
      for (char c : mac)
        if (c != ':') name.push_back(c);
      row.ident = Ident{Value(mac), Value(Value::List{Value(mac)}), Value(std::move(name))};
    } else if (kind == IDENT_GENERIC) {
      Value v = r.value();
      if (!v.is_list() || v.as_list().size() != 3) fail("a generic identity is [device_identifier, mac_addresses, name]");
      auto& l = v.as_list();
      row.ident = Ident{std::move(l[0]), std::move(l[1]), std::move(l[2])};
    } else {
      fail("unknown identity kind " + std::to_string(kind));
    }
  }
  if (flags & ROW_XQ) {
    const unsigned kind = r.u8();
    // A pair with false says that the device no longer has a payload. That differs from row.xq
    // being empty, which means that nothing changed.
    if (kind == XQ_NONE) row.xq = std::make_pair(false, Value());
    else if (kind == XQ_PACKED) row.xq = std::make_pair(true, unpack_xq(r.take(11)));
    else if (kind == XQ_GENERIC) row.xq = std::make_pair(true, r.value());
    else fail("unknown payload kind " + std::to_string(kind));
  }
  if (flags & ROW_STATS) {
    Stats s;
    s.count = r.uvarint();
    s.rmin = r.i8();
    s.rmax = r.i8();
    s.sum = r.svarint();
    row.stats = s;
  }
  if (flags & ROW_LAST) {
    // Read into a variable first, because C++ does not fix the order in which function arguments
    // are evaluated and the RSSI byte follows the varint.
    const std::int64_t age = r.svarint();
    row.last = std::make_pair(age, r.i8());
  }
  if (flags & ROW_SAMPLES) {
    const std::uint64_t n = r.uvarint();
    // A sample takes at least two bytes, one for the offset and one for the RSSI, so the limit is
    // half of what is left. It also bounds the reserve below.
    if (n > r.remaining() / 2) fail("more samples than the frame can hold");
    std::vector<std::pair<std::int64_t, int>> s;
    s.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::int64_t d = r.svarint();
      s.emplace_back(d, r.i8());
    }
    row.samples = std::move(s);
  }
  if (flags & ROW_EXTRA) {
    Value v = r.value();
    if (!v.is_map()) fail("a row's extra block must be a map");
    row.extra = std::move(v.as_map());
  }
  return row;
}

Frame parse_frame(std::string_view data) {
  Reader r(data);
  // The first byte holds the version in its upper half and the frame type in its lower half. The
  // stream id, sequence number and time follow for both types.
  const unsigned head = r.u8();
  const int version = static_cast<int>(head >> 4);
  // Tested before anything else is read, since the rest of the layout depends on the version. The
  // separate exception type lets feed count such frames apart from damaged ones.
  if (version != FORMAT_VERSION)
    throw AdvStreamUnsupported("format version " + std::to_string(version) + " (this decoder reads " +
                               std::to_string(FORMAT_VERSION) + ")");
  Frame f;
  f.type = static_cast<int>(head & 0x0F);
  f.sid = static_cast<std::uint16_t>(r.u16le());
  f.seq = r.uvarint();
  f.t_ms = r.uvarint();
  auto read_rows = [&](bool indexed) {
    const std::uint64_t n = r.uvarint();
    // A row needs at least its flags byte, so more rows than bytes cannot be real. The count is
    // tested before the reserve.
    if (n > r.remaining() || n > MAX_DEVICES) fail("more rows than the frame can hold");
    f.rows.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::optional<std::uint64_t> idx;
      // Delta rows state which device they mean. Keyframe rows have no index, because a device's
      // position in the frame becomes its index.
      if (indexed) idx = r.uvarint();
      Row row = parse_row(r);
      f.rows.emplace_back(idx, std::move(row));
    }
  };
  if (f.type == FRAME_KEY) {
    f.kf_ms = r.uvarint();
    const std::uint64_t interval = r.uvarint();
    // Stored plus one so that 0 can mean no interval: 5001 reads as 5000 ms and 1 reads as 0 ms.
    if (interval) f.interval_ms = interval - 1;
    const std::uint64_t window = r.uvarint();
    if (window) f.window_ms = window;
    f.bridge_id = r.text();
    f.conn_mode = DELTA_CONN_FULL;
    f.connections = r.value();
    read_rows(false);
  } else if (f.type == FRAME_DELTA) {
    const unsigned flags = r.u8();
    if (flags & DELTA_RESERVED) fail("a reserved delta flag is set");
    if ((flags & DELTA_CONN_FULL) && (flags & DELTA_CONN_PATCH))
      fail("a delta carries the connections whole or patched, not both");
    if (flags & DELTA_CONN_FULL) {
      f.conn_mode = DELTA_CONN_FULL;
      f.connections = r.value();
    } else if (flags & DELTA_CONN_PATCH) {
      f.conn_mode = DELTA_CONN_PATCH;
      const unsigned mask = r.u8();
      if (mask & PATCH_RESERVED) fail("a reserved connection-patch bit is set");
      std::vector<PatchEntry> patch;
      // The values carry no names. They are read in the order of PATCH_LEAVES, the order in which
      // connection_patch produced them, with the mask telling which ones are there.
      for (const auto& leaf : PATCH_LEAVES)
        if (mask & leaf.bit) {
          const std::int64_t v = r.svarint();
          patch.push_back({std::string(leaf.section), std::string(leaf.key), v});
        }
      f.patch = std::move(patch);
    }
    if (flags & DELTA_REMOVALS) {
      const std::uint64_t n = r.uvarint();
      if (n > r.remaining()) fail("more removals than the frame can hold");
      f.removals.reserve(static_cast<std::size_t>(n));
      // Removals are device indexes. Whether they exist is tested later, in plan_delta, where the
      // table is known.
      for (std::uint64_t i = 0; i < n; ++i) f.removals.push_back(r.uvarint());
    }
    read_rows(true);
  } else {
    throw AdvStreamUnsupported("frame type " + std::to_string(f.type));
  }
  return f;
}

std::tuple<int, int, std::uint64_t, std::uint64_t, std::uint64_t> peek_header(std::string_view data) {
  Reader r(data);
  const unsigned head = r.u8();
  const int version = static_cast<int>(head >> 4);
  const int type = static_cast<int>(head & 0x0F);
  // The fields after the first byte belong to this version's layout, so for another version they
  // are returned as zeros and not guessed.
  if (version != FORMAT_VERSION) return {version, type, 0, 0, 0};
  const std::uint64_t sid = r.u16le();
  const std::uint64_t seq = r.uvarint();
  const std::uint64_t t_ms = r.uvarint();
  return {version, type, sid, seq, t_ms};
}

// ---------------------------------------------------------------- stream state

void Device::add_samples(const std::vector<int>& rssis) {
  // Folds readings into the running count, sum and extremes. row_bytes runs the same code on a
  // copy to learn what a receiver will compute alone, so a change here also changes when stats are
  // sent.
  for (int v : rssis) {
    count += 1;
    rsum += v;
    if (!rmin || v < *rmin) rmin = v;
    if (!rmax || v > *rmax) rmax = v;
  }
}

std::vector<StreamState::Sample> samples_abs(std::uint64_t t_ms,
                                             const std::optional<std::vector<std::pair<std::int64_t, int>>>& s) {
  std::vector<StreamState::Sample> out;
  if (!s || s->empty()) return out;
  out.reserve(s->size());
  // The first offset counts from the frame time and each later one from the sample before it. At
  // 10000, offsets -500 and 200 give 9500 and 9700. The wide type leaves room for offsets of any
  // 64-bit size.
  Int t = t_ms;
  for (const auto& [off, rssi] : *s) {
    t += off;
    out.emplace_back(t, rssi);
  }
  return out;
}

std::vector<StreamState::Sample> update_device(Device& dev, const Row& row, std::uint64_t t_ms) {
  if (row.ident) {
    dev.ident = *row.ident;
    // The cached key was computed from the old identifier. Clearing it makes delta_body compute it
    // again.
    dev.key.reset();
  }
  if (row.xq) {
    dev.has_xq = row.xq->first;
    dev.xq = row.xq->second;
  }
  std::vector<StreamState::Sample> samples = samples_abs(t_ms, row.samples);
  // Stats are totals that already include this frame's samples, so a row either sets them or adds
  // the samples. Doing both would count the samples twice.
  if (row.stats) {
    dev.count = row.stats->count;
    dev.rsum = row.stats->sum;
    if (row.stats->count != 0) {
      dev.rmin = row.stats->rmin;
      dev.rmax = row.stats->rmax;
    } else {
      // An empty window still carries two bytes for the extremes, written as zeros. They are
      // dropped here so that 0 is not taken for a reading.
      dev.rmin.reset();
      dev.rmax.reset();
    }
  } else if (!samples.empty()) {
    std::vector<int> rssis;
    rssis.reserve(samples.size());
    for (const auto& s : samples) rssis.push_back(s.second);
    dev.add_samples(rssis);
  }
  // Without an explicit block the latest sample is the last sighting, and without samples the old
  // one stays. row_bytes predicts this same choice to decide whether the block is needed.
  if (row.last) {
    dev.last_ms = static_cast<Int>(t_ms) - row.last->first;
    dev.last_rssi = row.last->second;
  } else if (!samples.empty()) {
    dev.last_ms = samples.back().first;
    dev.last_rssi = samples.back().second;
  }
  if (row.extra) dev.extra = *row.extra;
  return samples;
}

// Collects the whole outcome of a frame before any of it is stored. If a row turns out to be bad
// halfway through, the plan is thrown away and the stream state is as it was.
struct StreamState::Plan {
  std::vector<std::shared_ptr<const Device>> table;
  std::vector<std::size_t> present;
  std::map<std::size_t, std::vector<Sample>> samples;
};

StreamState::StreamState() = default;
StreamState::~StreamState() = default;
// Copies share the Device objects. That works because plan_delta clones a device before changing
// it.
StreamState::StreamState(const StreamState&) = default;
StreamState& StreamState::operator=(const StreamState&) = default;

StreamState::Plan StreamState::plan_key(const Frame& f) const {
  Plan p;
  p.table.reserve(f.rows.size());
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    const Row& row = f.rows[i].second;
    // Indexes start afresh with each keyframe, so nothing known from earlier frames could supply a
    // missing identity.
    if (!row.ident) fail("a keyframe row must carry its identity");
    auto dev = std::make_shared<Device>();
    dev->present = true;
    p.samples[i] = update_device(*dev, row, f.t_ms);
    p.table.push_back(std::move(dev));
    p.present.push_back(i);
  }
  return p;
}

StreamState::Plan StreamState::plan_delta(const Frame& f) const {
  Plan p;
  // Copies only the pointers. Devices that the delta does not touch stay shared with the current
  // state.
  p.table = table;
  p.present = present;
  std::unordered_map<std::size_t, std::shared_ptr<Device>> owned;
  // The first touch of a device clones it and puts the clone in the plan's table. Later touches in
  // the same frame find that clone, so their changes add up and the live state is not altered.
  auto own = [&](std::size_t idx) -> Device& {
    auto it = owned.find(idx);
    if (it == owned.end()) {
      auto copy = std::make_shared<Device>(*p.table[idx]);
      p.table[idx] = copy;
      it = owned.emplace(idx, std::move(copy)).first;
    }
    return *it->second;
  };
  if (!f.removals.empty()) {
    std::unordered_set<std::size_t> gone;
    for (std::uint64_t idx : f.removals) {
      if (idx >= p.table.size()) fail("a removal names a device that was never sent");
      gone.insert(static_cast<std::size_t>(idx));
      // A removed device keeps its slot in the table, so later indexes do not shift. It can also
      // return later without sending its identity again.
      own(static_cast<std::size_t>(idx)).present = false;
    }
    std::erase_if(p.present, [&](std::size_t i) { return gone.count(i) > 0; });
  }
  for (const auto& [maybe_idx, row] : f.rows) {
    const std::uint64_t idx = maybe_idx.value_or(0);
    // Only the next free index may be new. With five devices in the table, 5 adds one and 6 fails,
    // since the device in between was not received.
    if (idx > p.table.size()) fail("a row skips a device index");
    if (idx == p.table.size()) {
      if (!row.ident) fail("a new device must carry its identity");
      if (p.table.size() >= MAX_DEVICES) fail("too many devices in one stream");
      auto dev = std::make_shared<Device>();
      p.table.push_back(dev);
      // Registering it as owned makes the call to own below return this object instead of a
      // needless clone.
      owned.emplace(static_cast<std::size_t>(idx), std::move(dev));
    }
    const auto i = static_cast<std::size_t>(idx);
    Device& dev = own(i);
    // Covers new and returning devices alike: they go to the end of the order, which delta_body
    // relies on when it predicts that order. The window is reset before update_device runs,
    // because that call may add this row's samples to it.
    if (!dev.present) {
      dev.present = true;
      dev.reset_window();
      p.present.push_back(i);
    }
    std::vector<Sample> s = update_device(dev, row, f.t_ms);
    // Appended, not assigned, so that two rows for one device in the same frame keep both sets of
    // samples.
    auto& slot = p.samples[i];
    slot.insert(slot.end(), s.begin(), s.end());
  }
  return p;
}

Value StreamState::plan_connections(const Frame& f) const {
  if (f.conn_mode == DELTA_CONN_FULL) return f.connections;
  if (f.conn_mode != DELTA_CONN_PATCH) return connections;
  if (!connections.is_map()) fail("a connection patch needs a connections map to patch");
  // Patches a copy, so a bad entry further on leaves the current connections as they were.
  Value copy = connections;
  if (f.patch)
    for (const auto& e : *f.patch) {
      const Value* section = copy.find(e.section);
      // A patch changes values inside an existing section and cannot create one, so a missing
      // section means that the two ends disagree.
      if (!section || !section->is_map()) fail("a connection patch names a slot that is not there");
      Value slot = *section;
      slot.set(e.key, Value::integer(e.value));
      copy.set(e.section, std::move(slot));
    }
  return copy;
}

void StreamState::apply(const Frame& f) {
  // Everything that can reject the frame runs first, on local copies, and the members are assigned
  // only after that. The sequence number is stored but not checked here; feed does that before it
  // calls this.
  Plan p;
  Value conns;
  if (f.type == FRAME_KEY) {
    p = plan_key(f);
    conns = f.connections;
  } else if (f.type == FRAME_DELTA) {
    if (!synced) fail("a delta needs the keyframe before it");
    p = plan_delta(f);
    conns = plan_connections(f);
  } else {
    throw AdvStreamUnsupported("frame type " + std::to_string(f.type));
  }
  // Deltas do not carry these four fields, so the values of the last keyframe stay in force until
  // the next one.
  if (f.type == FRAME_KEY) {
    kf_ms = f.kf_ms;
    interval_ms = f.interval_ms;
    window_ms = f.window_ms;
    bridge_id = f.bridge_id;
  }
  table = std::move(p.table);
  present = std::move(p.present);
  // Replaced with each frame, so it holds the samples of the latest frame only and not a history.
  frame_samples = std::move(p.samples);
  connections = std::move(conns);
  sid = f.sid;
  seq = f.seq;
  t_ms = f.t_ms;
  synced = true;
}

std::optional<double> StreamState::interval_seconds() const {
  if (!interval_ms) return std::nullopt;
  return static_cast<double>(*interval_ms) / 1000.0;
}

std::optional<double> StreamState::window_seconds() const {
  if (!window_ms) return std::nullopt;
  return static_cast<double>(*window_ms) / 1000.0;
}

double StreamState::keyframe_interval_seconds() const {
  // Zero means that the encoder makes every frame a keyframe, so the frame interval takes its
  // place, or one second if that is unknown or zero. Either way the result is capped. dead_after
  // builds on this number.
  if (kf_ms > 0) return std::min(static_cast<double>(kf_ms) / 1000.0, MAX_KEYFRAME_INTERVAL_SEC);
  const auto iv = interval_seconds();
  const double v = (!iv || *iv == 0.0) ? 1.0 : *iv;
  return std::min(v, MAX_KEYFRAME_INTERVAL_SEC);
}

namespace {
Value opt_int(const std::optional<int>& v) { return v ? Value::integer(*v) : Value(); }
}  // namespace

Value StreamState::device_row(std::size_t idx, bool with_samples) const {
  const Device& dev = *table.at(idx);
  Value::Map m;
  m.emplace_back("device_identifier", dev.ident[0]);
  m.emplace_back("mac_addresses", dev.ident[1]);
  m.emplace_back("name", dev.ident[2]);
  m.emplace_back("count", Value::integer(dev.count));
  m.emplace_back("rssi_min", opt_int(dev.rmin));
  m.emplace_back("rssi_max", opt_int(dev.rmax));
  // The mean is not stored but divided out of the sum and count. input_window lets a window
  // through only if this division gives back the sender's exact mean.
  m.emplace_back("rssi_mean", dev.count != 0 ? Value(true_div(dev.rsum, dev.count)) : Value());
  m.emplace_back("rssi_last", opt_int(dev.last_rssi));
  m.emplace_back("last_ts", dev.last_ms ? Value(static_cast<double>(*dev.last_ms) / 1000.0) : Value());
  Value::List samples;
  if (with_samples) {
    const auto it = frame_samples.find(idx);
    if (it != frame_samples.end())
      for (const auto& [t, rssi] : it->second)
        samples.push_back(Value(Value::List{Value(static_cast<double>(t) / 1000.0), Value::integer(rssi)}));
  }
  m.emplace_back("samples", Value(std::move(samples)));
  if (dev.has_xq) m.emplace_back("xq_payload", dev.xq);
  Value row(std::move(m));
  // Applied last on purpose. A member that did not fit its packed field, such as a count that is
  // not an integer, arrives through extra and must replace the value built above.
  for (const auto& [k, v] : dev.extra) row.set(k, v);
  return row;
}

Value StreamState::summary(bool with_samples) const {
  Value::List devices;
  devices.reserve(present.size());
  for (std::size_t idx : present) devices.push_back(device_row(idx, with_samples));
  Value::Map m;
  m.emplace_back("bridge_device_id", bridge_id ? Value(*bridge_id) : Value());
  const auto iv = interval_seconds();
  m.emplace_back("interval_seconds", iv ? Value(*iv) : Value());
  // The size is read here because the list is moved away on the next line.
  m.emplace_back("device_count", Value::integer(static_cast<Int>(devices.size())));
  m.emplace_back("devices", Value(std::move(devices)));
  m.emplace_back("connections", connections);
  return Value(std::move(m));
}

// ---------------------------------------------------------------- row encoder

Ident input_ident(const Json& row) {
  auto get = [&](const char* k) -> Value {
    const auto it = row.find(k);
    return it == row.end() ? Value() : Value::from_json(*it);
  };
  return Ident{get("device_identifier"), get("mac_addresses"), get("name")};
}

namespace {
const Json* member(const Json& row, std::string_view key) {
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}
const Json& member_or_null(const Json& row, std::string_view key) {
  // Static, because the function returns a reference that has to stay valid after it ends. An
  // absent member and a null one look the same to the callers.
  static const Json null_json;
  const Json* j = member(row, key);
  return j ? *j : null_json;
}
}  // namespace

// Returns either a parsed list or the original JSON, with only one of them set. A missing or null
// member counts as an empty list.
std::pair<std::optional<std::vector<std::pair<Int, int>>>, std::optional<Json>> input_samples(const Json& row) {
  const Json& s = member_or_null(row, "samples");
  if (s.is_null()) return {std::vector<std::pair<Int, int>>{}, std::nullopt};
  if (!s.is_array()) return {std::nullopt, s};
  std::vector<std::pair<Int, int>> out;
  out.reserve(s.size());
  for (const auto& e : s) {
    // One element that does not fit rejects the whole list. The row then sends it untouched in the
    // extra block instead of losing part of it.
    if (!e.is_array() || e.size() != 2 || !is_number(e[0]) || !is_i8(e[1])) return {std::nullopt, s};
    out.emplace_back(seconds_to_ms(json_double(e[0])), static_cast<int>(json_int(e[1])));
  }
  return {std::move(out), std::nullopt};
}

// Returns the statistics only if count, extremes and sum can rebuild them exactly. Otherwise
// row_bytes sends the four members as they came.
std::optional<Window> input_window(const Json& row) {
  const Json& count = member_or_null(row, "count");
  const Json& rmin = member_or_null(row, "rssi_min");
  const Json& rmax = member_or_null(row, "rssi_max");
  const Json& mean = member_or_null(row, "rssi_mean");
  if (!is_int(count) || json_int(count) < 0) return std::nullopt;
  const Int n = json_int(count);
  if (n == 0) {
    // With a count of zero the other three must be null, because that is what device_row shows for
    // an empty window.
    if (rmin.is_null() && rmax.is_null() && mean.is_null()) return Window{};
    return std::nullopt;
  }
  if (!is_i8(rmin) || !is_i8(rmax) || !is_number(mean)) return std::nullopt;
  const double m = json_double(mean);
  // Recovers the whole-number sum from the mean and divides it again as a check. Three readings
  // with the mean of -181/3 give -181 and match. A mean rounded to -60.33 also gives -181, but
  // -181/3 is not -60.33, so the window is refused.
  const Int sum = whole_to_int(std::nearbyint(m * static_cast<double>(n)), "an RSSI sum");
  if (true_div(sum, n) != m) return std::nullopt;
  return Window{n, static_cast<int>(json_int(rmin)), static_cast<int>(json_int(rmax)), sum};
}

std::optional<std::pair<Int, int>> input_last(const Json& row) {
  const Json& ts = member_or_null(row, "last_ts");
  const Json& rssi = member_or_null(row, "rssi_last");
  if (!is_number(ts) || !is_i8(rssi)) return std::nullopt;
  return std::make_pair(seconds_to_ms(json_double(ts)), static_cast<int>(json_int(rssi)));
}

Value::Map row_extra(const Json& row, const Unpacked& unpacked) {
  static const Json null_json;
  Value::Map m;
  for (const auto& [k, v] : row.items()) {
    // A known key is passed over even when its value could not be packed, since that case arrives
    // through unpacked below.
    if (is_row_known_key(k)) continue;
    if (!platform::utf8::is_valid(k)) fail("text is not UTF-8");
    m.emplace_back(k, normalize_json(v, 1));
  }
  // A member that was absent is sent as null, so the receiver overrides the value that device_row
  // would otherwise build. Depth starts at 1 because these values sit inside the extra map.
  for (const auto& [k, v] : unpacked) m.emplace_back(std::string(k), normalize_json(v ? *v : null_json, 1));
  return m;
}

std::optional<std::string> row_bytes(const Json& row, const Device* dev, std::uint64_t t_ms, bool keyframe,
                                     bool exact_window) {
  if (!row.is_object()) fail("a device row is not a map");
  // A device that was removed counts as new for its window, which restarts on return, but its
  // identity and payload are still compared with the stored ones.
  const bool is_new = !dev || !dev->present;
  std::uint8_t flags = 0;
  std::string parts;
  Unpacked unpacked;

  const Ident ident{normalize(member_or_null(row, "device_identifier")), normalize(member_or_null(row, "mac_addresses")),
                    normalize(member_or_null(row, "name"))};
  if (keyframe || !dev || !(ident == dev->ident)) {
    flags |= ROW_IDENT;
    parts += pack_ident(ident);
  }

  const Json& xq_json = member_or_null(row, "xq_payload");
  const bool has_status = !xq_json.is_null();
  const Value status = has_status ? normalize(xq_json) : Value();
  // On a keyframe, or for a device not seen before, the receiver starts with no payload, so only
  // an existing one needs sending. Otherwise both a change and a disappearance are sent.
  const bool send_xq = (keyframe || !dev) ? has_status : (has_status != dev->has_xq || !(status == dev->xq));
  if (send_xq) {
    flags |= ROW_XQ;
    if (has_status) {
      if (const auto packed = pack_xq(status)) {
        parts.push_back(static_cast<char>(XQ_PACKED));
        parts.append(reinterpret_cast<const char*>(packed->data()), packed->size());
      } else {
        parts.push_back(static_cast<char>(XQ_GENERIC));
        const std::string enc = encode_value(status);
        append_uvarint(parts, enc.size());
        parts += enc;
      }
    } else {
      parts.push_back(static_cast<char>(XQ_NONE));
    }
  }

  auto [sample_list, raw_samples] = input_samples(row);
  if (!sample_list) {
    // A list that cannot be packed travels in the extra block. The empty list put in its place
    // lets the steps below treat the row as having no samples.
    unpacked.emplace_back("samples", member(row, "samples"));
    sample_list.emplace();
  }
  std::vector<int> rssis;
  rssis.reserve(sample_list->size());
  for (const auto& s : *sample_list) rssis.push_back(s.second);

  const std::optional<Window> window = input_window(row);
  if (!window) {
    for (auto k : STAT_KEYS) unpacked.emplace_back(k, member(row, k));
  } else {
    bool send = keyframe;
    // The receiver starts this device with an empty window and adds the samples itself. Stats are
    // needed only if that does not lead to the sender's numbers.
    if (!send && is_new) {
      Device fresh;
      fresh.add_samples(rssis);
      send = !(fresh.window() == *window);
    } else if (!send && exact_window) {
      Device copy = *dev;
      copy.add_samples(rssis);
      send = !(copy.window() == *window);
    }
    if (send) {
      flags |= ROW_STATS;
      append_uvarint(parts, static_cast<UInt>(window->count));
      // An empty window has no extremes, but the layout wants two bytes. update_device ignores
      // them when the count is 0.
      parts.push_back(static_cast<char>(window->rmin.value_or(0)));
      parts.push_back(static_cast<char>(window->rmax.value_or(0)));
      append_svarint(parts, window->rsum);
    }
  }

  const auto last = input_last(row);
  if (!last) {
    unpacked.emplace_back("rssi_last", member(row, "rssi_last"));
    unpacked.emplace_back("last_ts", member(row, "last_ts"));
  } else {
    // This is what the receiver will work out without help: the latest sample or, failing that,
    // the sighting it already holds. On a keyframe it holds none. The block is written only when
    // that differs from the row.
    std::optional<std::pair<Int, int>> ref;
    if (!sample_list->empty()) ref = sample_list->back();
    else if (dev && dev->last_ms && !keyframe) ref = std::make_pair(*dev->last_ms, dev->last_rssi.value_or(0));
    if (!ref || *ref != *last) {
      flags |= ROW_LAST;
      append_svarint(parts, static_cast<Int>(t_ms) - last->first);
      parts.push_back(static_cast<char>(last->second));
    }
  }

  if (!sample_list->empty()) {
    flags |= ROW_SAMPLES;
    append_uvarint(parts, sample_list->size());
    // Offsets chain from the frame time, then from sample to sample, which keeps them short. At
    // 10000, samples at 9500 and 9700 are written as -500 and 200.
    Int prev = t_ms;
    for (const auto& [t, rssi] : *sample_list) {
      append_svarint(parts, t - prev);
      parts.push_back(static_cast<char>(rssi));
      prev = t;
    }
  }

  const Value::Map extra = row_extra(row, unpacked);
  // The receiver replaces its extra map as a whole. A known device that lost its extras must
  // therefore be sent an empty map to clear them, while a new one needs nothing.
  const bool send_extra = keyframe ? !extra.empty() : (!dev ? !extra.empty() : !(extra == dev->extra));
  if (send_extra) {
    flags |= ROW_EXTRA;
    const std::string enc = encode_value(Value(extra));
    append_uvarint(parts, enc.size());
    parts += enc;
  }

  // A new or returning device needs its row even with no flags set, because the row itself marks
  // it present. Keyframe rows are never skipped, and key_body depends on that when it dereferences
  // the result.
  if (!keyframe && !is_new && flags == 0) return std::nullopt;
  std::string out(1, static_cast<char>(flags));
  out += parts;
  return out;
}

// ---------------------------------------------------------------- encoder

namespace {
void canonical_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += int_text(v.as_int()); return;
    case Value::Kind::Float: {
      const double d = v.as_float();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else core::pytext::append_repr_float(out, d);
      return;
    }
    case Value::Kind::Text: append_json_text(out, v.as_text()); return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        canonical_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Map: {
      std::vector<const std::pair<std::string, Value>*> entries;
      for (const auto& e : v.as_map()) entries.push_back(&e);
      // Sorting by key makes the text independent of the order in which members arrived, so equal
      // identifiers give equal keys. Pointers are sorted to avoid copying the values.
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (const auto* e : entries) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, e->first);
        out.push_back(':');
        canonical_json(out, e->second);
      }
      out.push_back('}');
      return;
    }
  }
}
}  // namespace

std::string ident_key(const Value& device_identifier) {
  std::string out;
  canonical_json(out, device_identifier);
  return out;
}

std::optional<std::vector<std::pair<std::uint8_t, Int>>> connection_patch(const Value& old_v, const Value& new_v) {
  if (!old_v.is_map() || !new_v.is_map()) return std::nullopt;
  // The patch is tried out on a copy of the old value, with each changed leaf written into it.
  Value probe = old_v;
  std::vector<std::pair<std::uint8_t, Int>> changed;
  constexpr Int kLimit = static_cast<Int>(1) << 62;
  for (const auto& leaf : PATCH_LEAVES) {
    const Value* o = old_v.find(leaf.section);
    const Value* n = new_v.find(leaf.section);
    // A section missing on either side is skipped here and not rejected. If that matters, the
    // comparison at the end notices it.
    if (!o || !n || !o->is_map() || !n->is_map()) continue;
    const Value* ov = o->find(leaf.key);
    const Value* nv = n->find(leaf.key);
    if (!ov || !nv || *ov == *nv) continue;
    if (!ov->is_int() || !nv->is_int()) return std::nullopt;
    const Int x = nv->as_int();
    // Staying within 2^62 keeps the value inside what Reader::svarint can return after the sign
    // has been folded in.
    if (x > kLimit || x < -kLimit) return std::nullopt;
    Value section = *probe.find(leaf.section);
    section.set(std::string(leaf.key), *nv);
    probe.set(std::string(leaf.section), std::move(section));
    changed.emplace_back(leaf.bit, x);
  }
  // Only if the patched copy equals the new value was nothing else changed. Otherwise the caller
  // sends the connections whole.
  if (changed.empty() || !(probe == new_v)) return std::nullopt;
  return changed;
}

AdvStreamEncoder::AdvStreamEncoder(Value keyframe_interval_in, std::optional<std::int64_t> sid_in, bool exact_window_in,
                                   SidSource sid_source, WallSeconds wall)
    : keyframe_interval(std::move(keyframe_interval_in)),
      exact_window(exact_window_in),
      state_(std::make_unique<StreamState>()),
      wall_(std::move(wall)) {
  std::int64_t s;
  // An explicit id comes first, then the caller's source, then two random bytes.
  if (sid_in) {
    s = *sid_in;
  } else if (sid_source) {
    s = sid_source();
  } else {
    std::array<std::uint8_t, 2> b{};
    core::random_bytes(b);
    s = b[0] | (b[1] << 8);
  }
  // Only the low 16 bits fit the frame header. Going through unsigned makes a negative id wrap in
  // a defined way: -1 becomes 65535.
  sid_ = static_cast<std::uint16_t>(static_cast<std::uint64_t>(s) & 0xFFFF);
  if (!wall_) wall_ = [] { return core::system_clock().time(); };
}

AdvStreamEncoder::~AdvStreamEncoder() = default;

std::uint64_t AdvStreamEncoder::kf_ms() const {
  // The setting may be of any kind. Null, lists, maps and text that does not parse end up with
  // this default.
  double v = DEFAULT_KEYFRAME_INTERVAL_SEC;
  if (keyframe_interval.is_int()) {
    v = static_cast<double>(keyframe_interval.as_int());
  } else if (keyframe_interval.is_float()) {
    v = keyframe_interval.as_float();
  } else if (keyframe_interval.is_bool()) {
    v = keyframe_interval.as_bool() ? 1.0 : 0.0;
  } else if (keyframe_interval.is_text()) {
    v = core::pytext::parse_float(keyframe_interval.as_text()).value_or(DEFAULT_KEYFRAME_INTERVAL_SEC);
  }
  // Zero is the agreed sign for making every frame a keyframe; encode tests for it.
  if (std::isnan(v) || v <= 0) return 0;
  const double ms = std::nearbyint(v * 1000.0);
  // The constant is 2^64 as a double, the first value that no longer fits. Written as a negated
  // less-than, the test also catches infinity, and it must come before the cast.
  if (!(ms < 18446744073709551616.0)) fail("keyframe interval overflows");
  return static_cast<std::uint64_t>(ms);
}

namespace {
std::uint64_t ms_field(Int ms, const char* what) {
  // A time before the epoch is clamped to zero, while one too large for the field is an error.
  if (ms < 0) return 0;
  if (ms > kU64Max) fail(std::string(what) + " overflows 64 bits");
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> positive_ms(const Json* v, const char* what) {
  if (!v || !is_number(*v)) return std::nullopt;
  const double s = json_double(*v);
  // Zero and negative settings count as not given, the same as a missing or non-numeric member.
  if (!(s > 0)) return std::nullopt;
  return ms_field(seconds_to_ms(s), what);
}
}  // namespace

std::string AdvStreamEncoder::key_body(std::uint64_t t_ms, const std::vector<const Json*>& rows,
                                       const Value& connections, const std::string& bridge_id,
                                       std::optional<std::uint64_t> interval_ms,
                                       std::optional<std::uint64_t> window_ms, std::uint64_t kf) const {
  std::string out;
  // The fields follow the order in which parse_frame reads them for a keyframe, and both must
  // change together.
  append_uvarint(out, kf);
  // One is added so that 0 can stand for no interval: 5000 ms is written as 5001. Widening first
  // keeps the largest value from wrapping to zero.
  append_uvarint(out, interval_ms ? static_cast<UInt>(*interval_ms) + 1 : 0);
  append_uvarint(out, window_ms.value_or(0));
  append_uvarint(out, bridge_id.size());
  out += bridge_id;
  const std::string conn = encode_value(connections);
  append_uvarint(out, conn.size());
  out += conn;
  append_uvarint(out, rows.size());
  for (const Json* row : rows) out += *row_bytes(*row, nullptr, t_ms, true, exact_window);
  return out;
}

std::pair<std::optional<std::string>, bool> AdvStreamEncoder::delta_body(std::uint64_t t_ms,
                                                                         const std::vector<const Json*>& rows,
                                                                         const Value& connections) const {
  // The pair tells three outcomes apart: a body to send, nothing with false when nothing changed,
  // and nothing with true when a delta cannot express the change and a keyframe is needed.
  const StreamState& st = *state_;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < st.table.size(); ++i) {
    const Device& dev = *st.table[i];
    // Computed once and kept with the device, so only new devices and changed identities cost
    // anything on later frames. Removed devices are listed too, so one that returns gets its old
    // index back.
    if (!dev.key) dev.key = ident_key(dev.ident[0]);
    by_key[*dev.key] = i;
  }
  std::unordered_set<std::string> seen;
  std::vector<std::size_t> wanted;
  std::string row_blocks;
  std::size_t row_count = 0;
  std::size_t next_idx = st.table.size();
  std::unordered_set<std::size_t> still_present;
  for (const Json* row : rows) {
    if (!row->is_object()) fail("a device row is not a map");
    const auto it_id = row->find("device_identifier");
    const std::string key = ident_key(it_id == row->end() ? Value() : normalize(*it_id));
    // Two rows with the same identifier would share one table slot. A keyframe can hold both,
    // since it goes by position.
    if (!seen.insert(key).second) return {std::nullopt, true};
    const Device* dev = nullptr;
    std::size_t idx;
    const auto found = by_key.find(key);
    if (found == by_key.end()) {
      idx = next_idx++;
      // Removed devices still occupy slots, so the table can fill up while few are present. A
      // keyframe numbers only the rows it carries.
      if (idx >= MAX_DEVICES) return {std::nullopt, true};
    } else {
      idx = found->second;
      dev = st.table[idx].get();
      if (dev->present) still_present.insert(idx);
    }
    wanted.push_back(idx);
    if (auto block = row_bytes(*row, dev, t_ms, false, exact_window)) {
      append_uvarint(row_blocks, idx);
      row_blocks += *block;
      ++row_count;
    }
  }
  std::vector<std::size_t> removals;
  for (std::size_t i : st.present)
    if (!still_present.count(i)) removals.push_back(i);
  // Rebuilds the order the receiver will end up with: the survivors in their old order, then new
  // and returning devices as they appear. With 0, 1, 2 present, a summary of 0, 2, 3 works out. A
  // summary of 2, 0 does not, because a delta cannot reorder, so it asks for a keyframe.
  std::vector<std::size_t> order;
  for (std::size_t i : st.present)
    if (still_present.count(i)) order.push_back(i);
  for (std::size_t i : wanted)
    if (!still_present.count(i)) order.push_back(i);
  if (order != wanted) return {std::nullopt, true};

  std::uint8_t flags = 0;
  std::string conn_section;
  if (!(connections == st.connections)) {
    if (const auto patch = connection_patch(st.connections, connections)) {
      flags |= DELTA_CONN_PATCH;
      std::uint8_t mask = 0;
      std::string values;
      for (const auto& [bit, v] : *patch) {
        mask |= bit;
        append_svarint(values, v);
      }
      conn_section.push_back(static_cast<char>(mask));
      conn_section += values;
    } else {
      flags |= DELTA_CONN_FULL;
      const std::string enc = encode_value(connections);
      append_uvarint(conn_section, enc.size());
      conn_section += enc;
    }
  }
  // At this point the flags cover only the connections, so the removals need their own test.
  // Returning here means that no frame is sent.
  if (flags == 0 && removals.empty() && row_count == 0) return {std::nullopt, false};
  if (!removals.empty()) flags |= DELTA_REMOVALS;
  std::string out(1, static_cast<char>(flags));
  out += conn_section;
  if (!removals.empty()) {
    append_uvarint(out, removals.size());
    for (std::size_t i : removals) append_uvarint(out, i);
  }
  append_uvarint(out, row_count);
  out += row_blocks;
  return {std::move(out), false};
}

std::optional<std::string> AdvStreamEncoder::encode(const Json& summary) {
  if (!summary.is_object()) fail("a summary is not a map");
  const Json* ts = member(summary, "timestamp");
  const double seconds = ts && is_number(*ts) ? json_double(*ts) : wall_();
  const std::uint64_t t_ms = ms_field(seconds_to_ms(seconds), "a time stamp");

  std::vector<const Json*> rows;
  // A value that truthy turns down counts as no devices. Any other value must be an array.
  if (const Json* devs = member(summary, "devices"); devs && core::json::truthy(*devs)) {
    if (!devs->is_array()) fail("devices is not a list");
    // Keeps pointers into the summary, which must stay unchanged until the body has been built.
    for (const auto& r : *devs) rows.push_back(&r);
  }
  std::string bridge_id;
  if (const Json* b = member(summary, "bridge_device_id"); b && !b->is_null())
    bridge_id = b->is_string() ? b->get<std::string>() : core::pytext::str(core::pytext::PyValue(*b));
  const auto interval_ms = positive_ms(member(summary, "interval_seconds"), "interval_seconds");
  const auto window_ms = positive_ms(member(summary, "window_seconds"), "window_seconds");
  const Json* conn_json = member(summary, "connections");
  const Value connections = conn_json ? normalize(*conn_json) : Value();

  const std::uint64_t kf = kf_ms();
  const StreamState& st = *state_;
  // Besides the timer, a keyframe is forced when the clock has gone back or when a field that only
  // keyframes carry has changed. If the clock went back, the unsigned subtraction wraps to a very
  // large number, which leads to a keyframe as well.
  bool key = force_key_ || !st.synced || kf == 0 || !last_key_ms_ || t_ms - *last_key_ms_ >= kf ||
             t_ms < *last_key_ms_ || st.bridge_id != bridge_id || st.interval_ms != interval_ms ||
             st.window_ms != window_ms || st.kf_ms != kf;
  std::string body;
  if (!key) {
    auto [delta, missing] = delta_body(t_ms, rows, connections);
    if (missing) {
      key = true;
    } else if (!delta) {
      // Leaves before the sequence number is used up, so a quiet period creates no gap for the
      // receiver.
      return std::nullopt;
    } else {
      body = std::move(*delta);
    }
  }
  if (key) body = key_body(t_ms, rows, connections, bridge_id, interval_ms, window_ms, kf);

  std::string frame;
  frame.push_back(static_cast<char>((FORMAT_VERSION << 4) | (key ? FRAME_KEY : FRAME_DELTA)));
  frame.push_back(static_cast<char>(sid_ & 0xFF));
  frame.push_back(static_cast<char>(sid_ >> 8));
  append_uvarint(frame, seq_);
  append_uvarint(frame, t_ms);
  frame += body;

  // Reads back the finished frame instead of updating the state from the summary, so rounding and
  // changes of form are the same as on the receiver. If either call throws, the counters below
  // have not moved and the next frame reuses this sequence number.
  const Frame parsed = parse_frame(frame);
  state_->apply(parsed);

  seq_ += 1;
  if (key) {
    last_key_ms_ = t_ms;
    force_key_ = false;
    frames_key_ += 1;
  } else {
    frames_delta_ += 1;
  }
  bytes_out_ += frame.size();
  return frame;
}

// ---------------------------------------------------------------- reassembler

AdvStreamReassembler::AdvStreamReassembler(std::optional<double> repeat_interval, std::function<double()> clock)
    : repeat_interval_(repeat_interval), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return core::system_clock().time(); };
}

double AdvStreamReassembler::dead_after(const StreamState& state) {
  // Tolerates about one lost keyframe plus two seconds of delay: an interval of 10 s gives 22 s.
  return 2.0 * state.keyframe_interval_seconds() + 2.0;
}

bool AdvStreamReassembler::alive(const Stream& s, double now) const {
  return now - s.applied_at <= dead_after(s.state);
}

double AdvStreamReassembler::interval(const StreamState& st) const {
  std::optional<double> v = repeat_interval_;
  if (!v) v = st.interval_seconds();
  if (!v) return 1.0;
  // An interval outside 0.1 to 60 s is replaced by one second, not moved to the nearest limit. NaN
  // fails the test too. The result is never below 0.1, so the loop in tick moves forward at each
  // step.
  if (!(*v >= 0.1 && *v <= 60.0)) return 1.0;
  return *v;
}

Value AdvStreamReassembler::message(const std::string& machine_id, const Stream& s, const char* kind, double at,
                                    bool with_samples) const {
  const StreamState& st = s.state;
  double ts = static_cast<double>(st.t_ms) / 1000.0;
  // A repeat has no new sender time, so the time since the last frame is added to it. The stamp
  // stays on the sender's clock and does not go back.
  if (std::string_view(kind) == "repeat") ts += std::max(0.0, at - s.applied_at);
  Value::Map mi;
  mi.emplace_back("machine_id", Value(machine_id));
  Value::Map adv;
  adv.emplace_back("v", Value::integer(FORMAT_VERSION));
  adv.emplace_back("sid", st.sid ? Value::integer(*st.sid) : Value());
  adv.emplace_back("seq", st.seq ? Value::integer(*st.seq) : Value());
  adv.emplace_back("frame", Value(kind));
  adv.emplace_back("at", Value(at));
  adv.emplace_back("keyframe_interval_seconds", Value(st.keyframe_interval_seconds()));
  const auto ws = st.window_seconds();
  adv.emplace_back("window_seconds", ws ? Value(*ws) : Value());
  Value::Map m;
  m.emplace_back("timestamp", Value(ts));
  m.emplace_back("machine_info", Value(std::move(mi)));
  m.emplace_back("event_type", Value("ble_advertisement_summary"));
  m.emplace_back("summary", st.summary(with_samples));
  m.emplace_back("adv_stream", Value(std::move(adv)));
  return Value(std::move(m));
}

void AdvStreamReassembler::erase(const Key& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  // The index holds an iterator into streams_, so the stream is removed while that iterator can
  // still be read, and its index entry goes right after.
  streams_.erase(it->second);
  index_.erase(it);
}

void AdvStreamReassembler::prune(double now) {
  // Keys are copied first, because erasing inside the loop would destroy the element the loop
  // stands on.
  std::vector<Key> dead;
  for (const auto& [key, s] : streams_)
    if (!alive(s, now)) dead.push_back(key);
  for (const auto& k : dead) erase(k);
}

bool AdvStreamReassembler::make_room(const std::string& machine_id, double now) {
  auto mine = [&] {
    std::size_t n = 0;
    for (const auto& [key, s] : streams_)
      if (key.first == machine_id) ++n;
    return n;
  };
  std::size_t m = mine();
  // Counting and pruning again happens only when a limit has been reached. Streams that are still
  // alive are not pushed out; the newcomer is refused instead.
  if (m >= max_streams_per_machine || streams_.size() >= max_streams) {
    prune(now);
    m = mine();
  }
  return m < max_streams_per_machine && streams_.size() < max_streams;
}

std::optional<Value> AdvStreamReassembler::feed(const std::string& machine_id, std::string_view payload,
                                                std::optional<double> now_in) {
  // Both the clock call and the caller's own time must be on one time scale, since all ages are
  // differences between such values.
  const double now = now_in ? *now_in : clock_();
  std::lock_guard<std::mutex> guard(lock_);
  stats_.frames += 1;
  Frame f;
  try {
    f = parse_frame(payload);
  } catch (const AdvStreamUnsupported&) {
    stats_.unsupported += 1;
    return std::nullopt;
  } catch (const std::exception&) {
    stats_.malformed += 1;
    return std::nullopt;
  }
  const Key key{machine_id, f.sid};
  auto it = index_.find(key);
  // A dead stream is dropped before the sequence test. Otherwise a restarted sender with the same
  // id would count from the beginning and have its frames taken for duplicates.
  if (it != index_.end() && !alive(it->second->second, now)) {
    erase(key);
    it = index_.end();
  }
  Stream* found = it != index_.end() ? &it->second->second : nullptr;
  // Applies to keyframes as well: within a live stream a frame must have a higher number than the
  // last one applied.
  if (found && found->state.seq && f.seq <= *found->state.seq) {
    stats_.duplicates += 1;
    return std::nullopt;
  }
  if (f.type == FRAME_DELTA) {
    // A delta builds on the frame directly before it. After 7 only 8 fits; if 9 comes, the stream
    // is marked out of step, and then even a late 8 is refused until a keyframe arrives.
    if (!found || !found->state.synced || !found->state.seq || f.seq != *found->state.seq + 1) {
      if (found) found->state.synced = false;
      stats_.out_of_sync += 1;
      return std::nullopt;
    }
  }
  // A new stream is built outside the list, so a first frame that fails to apply leaves no entry
  // behind.
  Stream fresh;
  Stream* target = found;
  if (!found) {
    if (!make_room(machine_id, now)) {
      stats_.out_of_sync += 1;
      return std::nullopt;
    }
    target = &fresh;
  }
  try {
    target->state.apply(f);
  } catch (const std::exception&) {
    // The old state is intact, but the sender has moved on, so further deltas would build on a
    // frame that was not applied. Only a keyframe can continue.
    target->state.synced = false;
    stats_.malformed += 1;
    return std::nullopt;
  }
  if (!found) {
    streams_.emplace_back(key, std::move(fresh));
    index_[key] = std::prev(streams_.end());
    // The stream has just been moved into the list, so the pointer must leave the emptied local
    // object.
    target = &streams_.back().second;
  }
  target->applied_at = now;
  // Each applied frame pushes the next repeat back, so repeats start only once frames stay away.
  target->repeat_at = now + REPEAT_FIRST_AFTER * interval(target->state);
  stats_.applied += 1;
  return message(machine_id, *target, f.is_keyframe() ? "key" : "delta", now, true);
}

std::vector<Value> AdvStreamReassembler::tick(std::optional<double> now_in) {
  const double now = now_in ? *now_in : clock_();
  std::vector<Value> out;
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [key, s] : streams_) {
    if (!s.state.seq) continue;
    const double iv = interval(s.state);
    // The first repeat waits REPEAT_FIRST_AFTER intervals but is stamped as if due after one.
    // Subtracting this wait spaces the stamps one interval apart, starting from the last real
    // frame.
    const double waited = (REPEAT_FIRST_AFTER - 1.0) * iv;
    const double dies_at = s.applied_at + dead_after(s.state);
    // Catches up if tick is called late by sending each missed repeat in turn. The end of the
    // stream's life bounds the loop however long the gap was.
    while (s.repeat_at <= now && s.repeat_at <= dies_at) {
      stats_.repeats += 1;
      // Samples are left out, because they were already delivered with the real frame and would be
      // counted again.
      out.push_back(message(key.first, s, "repeat", s.repeat_at - waited, false));
      s.repeat_at += iv;
    }
  }
  // Runs after the loop, so a stream that died since the last call still gets the repeats due
  // before its end.
  prune(now);
  return out;
}

bool AdvStreamReassembler::is_live(const std::string& machine_id, const std::optional<Json>& bridge_device_id,
                                   std::optional<double> now_in) {
  const double now = now_in ? *now_in : clock_();
  // Turned into text the same way encode does it, so a numeric id matches what the frames carry.
  // Without an id, any live stream of the machine is enough.
  std::optional<std::string> want;
  if (bridge_device_id && !bridge_device_id->is_null())
    want = bridge_device_id->is_string() ? bridge_device_id->get<std::string>()
                                         : core::pytext::str(core::pytext::PyValue(*bridge_device_id));
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [key, s] : streams_) {
    if (key.first != machine_id || !s.state.seq || !alive(s, now)) continue;
    if (!want || s.state.bridge_id == *want) return true;
  }
  return false;
}

std::size_t AdvStreamReassembler::stream_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return streams_.size();
}

AdvStreamReassembler::Stats AdvStreamReassembler::stats() {
  std::lock_guard<std::mutex> guard(lock_);
  // Returned by value, so the caller's numbers do not change after the lock is released.
  return stats_;
}

}  // namespace talvenor::bridge::adv_stream_codec
