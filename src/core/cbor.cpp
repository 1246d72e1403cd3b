/*
 * Holds CBOR items in a variant, writes them as bytes, reads them back and prints them as
 * diagnostic text. Encoding recurses through encode_value and encode_map into one output string;
 * the canonical flag goes down with it and changes only the order of map entries. Decoding runs
 * from decode through decode_prefix to Parser, which walks the input with one position and fills
 * items in place through ValueAccess. While parsing, KeyTable refuses repeated map keys and calls
 * the canonical encoder to compare keys that are arrays, maps or tags. Bad input ends in
 * DecodeError with an offset.
 */
#include "core/cbor.h"

#include <cbor.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::core::cbor {

// ---------------------------------------------------------------- Tagged

Tagged::Tagged(std::uint64_t t, Value v) : tag(t), item(std::make_unique<Value>(std::move(v))) {}

// Copies the whole tree below the tag, since each Tagged owns its item. The item is null only
// after a move, and the copy keeps that state.
Tagged::Tagged(const Tagged& other)
    : tag(other.tag), item(other.item ? std::make_unique<Value>(*other.item) : nullptr) {}

Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = other.tag;
    // The new item is built before the old one is released, so assigning from a tag nested inside
    // this one's own item works.
    item = other.item ? std::make_unique<Value>(*other.item) : nullptr;
  }
  return *this;
}

// ---------------------------------------------------------------- Value

Value::Value() noexcept : v_(std::monostate{}) {}
Value::Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
Value::Value(bool b) noexcept : v_(b) {}
Value::Value(double d) noexcept : v_(d) {}
// Without this overload a string literal would turn into a bool, because the pointer-to-bool
// conversion wins over building a string_view. The pointer must not be null.
Value::Value(const char* text) : v_(Text{std::string(text)}) {}
Value::Value(std::string_view text) : v_(Text{std::string(text)}) {}
Value::Value(Array items) noexcept : v_(std::move(items)) {}
Value::Value(Map entries) noexcept : v_(std::move(entries)) {}
Value::Value(Tagged tagged) noexcept : v_(std::move(tagged)) {}

// Integers are stored as a sign flag and the CBOR argument n, where a negative number is -1 - n.
// So 5 becomes {false, 5} and -500 becomes {true, 499}.
void Value::set_int(std::int64_t i) noexcept {
  if (i >= 0) {
    v_ = Int{false, static_cast<std::uint64_t>(i)};
  } else {
    // -1 - i without overflow: ~i as unsigned.
    v_ = Int{true, ~static_cast<std::uint64_t>(i)};
  }
}

Value Value::unsigned_int(std::uint64_t n) noexcept {
  Value v;
  v.v_ = Int{false, n};
  return v;
}

// Takes the argument and not the number: negative_int(0) is -1. This reaches down to -2^64, far
// below what set_int can take.
Value Value::negative_int(std::uint64_t n) noexcept {
  Value v;
  v.v_ = Int{true, n};
  return v;
}

Value Value::bytes(std::string data) {
  Value v;
  v.v_ = Bytes{std::move(data)};
  return v;
}

Value Value::text(std::string utf8) {
  Value v;
  v.v_ = Text{std::move(utf8)};
  return v;
}

Value Value::tag(std::uint64_t tag, Value item) { return Value(Tagged(tag, std::move(item))); }

Value Value::undefined() noexcept {
  Value v;
  v.v_ = Undefined{};
  return v;
}

Value Value::simple(std::uint8_t value) {
  // 20 to 23 are false, true, null and undefined, which have alternatives of their own here, and
  // 24 to 31 have no valid encoding as simple values. Refusing them keeps one representation per
  // item.
  if (value >= 20 && value <= 31) {
    throw std::invalid_argument("CBOR simple value " + std::to_string(value) + " has no item of its own");
  }
  Value v;
  v.v_ = Simple{value};
  return v;
}

// The case numbers are the positions of the alternatives in v_, and operator== uses the same ones.
// Reordering the variant means changing both switches.
Type Value::type() const noexcept {
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return std::get<Int>(v_).negative ? Type::Negative : Type::Unsigned;
    case 2: return Type::Bytes;
    case 3: return Type::Text;
    case 4: return Type::Array;
    case 5: return Type::Map;
    case 6: return Type::Tag;
    case 7: return Type::Simple;
    case 8: return Type::Bool;
    case 9: return Type::Undefined;
    default: return Type::Float;
  }
}

std::optional<std::int64_t> Value::as_int64() const noexcept {
  const Int* i = std::get_if<Int>(&v_);
  if (!i) return std::nullopt;
  // One limit serves both signs. With the largest argument let through, 2^63 - 1, a negative
  // number is -1 - (2^63 - 1) = -2^63, exactly the smallest int64, so the last line cannot
  // overflow.
  if (i->n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto n = static_cast<std::int64_t>(i->n);
  return i->negative ? -1 - n : n;
}

std::optional<std::uint64_t> Value::as_uint64() const noexcept {
  const Int* i = std::get_if<Int>(&v_);
  if (!i || i->negative) return std::nullopt;
  return i->n;
}

// Gives the raw argument for either sign, so a caller has to look at type() to know which number
// it means: for -500 this returns 499.
std::optional<std::uint64_t> Value::integer_argument() const noexcept {
  const Int* i = std::get_if<Int>(&v_);
  if (!i) return std::nullopt;
  return i->n;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> Value::as_double() const noexcept {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<std::uint8_t> Value::as_simple() const noexcept {
  if (const Simple* s = std::get_if<Simple>(&v_)) return s->value;
  return std::nullopt;
}

// Returns the first entry whose key is this integer, or null when there is none or the item is no
// map. Keys that are no integers, or lie outside int64, give nullopt and so do not match. The
// pointer leads into the map and is good only while the map stays unchanged.
const Value* Value::find(std::int64_t key) const noexcept {
  const Map* m = as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    if (k.as_int64() == key) return &v;
  }
  return nullptr;
}

const Value* Value::find(std::string_view text_key) const noexcept {
  const Map* m = as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    const std::string* t = k.as_text();
    if (t && *t == text_key) return &v;
  }
  return nullptr;
}

// Uses operator==, so it finds any kind of key, including integers beyond int64, but the type must
// match: text "a" does not find the byte string "a".
const Value* Value::find(const Value& key) const noexcept {
  const Map* m = as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Equality of stored items, not of numbers: integer 1 and float 1.0 differ because their
// alternatives do. Arrays and maps compare element by element in stored order, so two maps with
// the same entries in another order are unequal. key_hash must stay consistent with these rules.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.v_.index()) {
    case 0: return true;
    case 1: {
      const auto& x = std::get<Value::Int>(a.v_);
      const auto& y = std::get<Value::Int>(b.v_);
      return x.negative == y.negative && x.n == y.n;
    }
    case 2: return std::get<Value::Bytes>(a.v_).data == std::get<Value::Bytes>(b.v_).data;
    case 3: return std::get<Value::Text>(a.v_).data == std::get<Value::Text>(b.v_).data;
    case 4: return std::get<Array>(a.v_) == std::get<Array>(b.v_);
    case 5: return std::get<Map>(a.v_) == std::get<Map>(b.v_);
    case 6: {
      const Tagged& x = std::get<Tagged>(a.v_);
      const Tagged& y = std::get<Tagged>(b.v_);
      if (x.tag != y.tag) return false;
      if (!x.item || !y.item) return !x.item && !y.item;
      return *x.item == *y.item;
    }
    case 7: return std::get<Value::Simple>(a.v_).value == std::get<Value::Simple>(b.v_).value;
    case 8: return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case 9: return true;
    default: {
      const double x = std::get<double>(a.v_);
      const double y = std::get<double>(b.v_);
      // A plain comparison would make NaN unequal to itself, and a map could then hold several NaN
      // keys unnoticed. Comparing bits in the next step keeps -0.0 apart from 0.0.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
  }
}

// ---------------------------------------------------------------- floats

namespace {

// IEEE half bits of `f` when the half holds it exactly.
std::optional<std::uint16_t> exact_half(float f) noexcept {
  // Takes the float apart into sign, 8-bit exponent and 23-bit mantissa, then tests whether 5
  // exponent bits and 10 mantissa bits can hold it. For 1.5 the exponent is 127, so e = 0, and the
  // mantissa is 0x400000: the result is (15 << 10) | 0x200 = 0x3E00.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const int exp = static_cast<int>((bits >> 23) & 0xFF);
  const std::uint32_t mant = bits & 0x7FFFFFu;
  if (exp == 0xFF) {
    if (mant != 0) return std::nullopt;  // NaN is written by the caller
    return static_cast<std::uint16_t>(sign | 0x7C00u);
  }
  // Zero has to be caught before the subnormal test below, which would refuse it. Returning the
  // sign alone makes -0.0 into 0x8000.
  if (exp == 0 && mant == 0) return sign;
  const int e = exp - 127;  // unbiased (float subnormals are far below the half range)
  if (exp == 0) return std::nullopt;
  if (e > 15) return std::nullopt;
  if (e >= -14) {
    // A half has 10 mantissa bits and a float 23, so the lower 13 must be zero or precision would
    // be lost.
    if (mant & 0x1FFFu) return std::nullopt;  // more than 10 mantissa bits
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
  }
  if (e < -24) return std::nullopt;
  // Half subnormal: value = m * 2^-24 with m < 1024.
  const std::uint32_t full = mant | 0x800000u;  // 24 significant bits, value = full * 2^(e-23)
  // With e = -24 the shift is 23 and 0x800000 becomes 1, the smallest half. With e = -15 the shift
  // is 14 and the result is 512 or more. Bits that would be shifted out must be zero, which the
  // next line tests.
  const int shift = -e - 1;                   // to scale full * 2^(e-23) to units of 2^-24
  if (full & ((1u << shift) - 1u)) return std::nullopt;
  return static_cast<std::uint16_t>(sign | (full >> shift));
}

// Rebuilds the value from its parts; a double holds all halves exactly. In the normal case the
// hidden bit is the 1024: 0x3E00 has exponent 15 and mantissa 512, so 1536 * 2^-10 = 1.5. NaN
// loses its payload.
double half_to_double(std::uint16_t h) noexcept {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// ---------------------------------------------------------------- encoding

// Appends at most `room` bytes through a libcbor encoder.
template <typename F>
void put(std::string& out, F&& encoder) {
  // Nine bytes hold the longest output used here: one head byte with an 8-byte argument or a
  // double.
  unsigned char buf[9];
  const std::size_t n = encoder(buf, sizeof buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

// Picks the shortest form that loses nothing: half, then single, then double. 1.5 takes 3 bytes as
// a half; 100000.0 is above the half range and takes 5 as a single; 0.1 changes when narrowed to
// float and takes 9.
void encode_float(std::string& out, double d) {
  if (std::isnan(d)) {
    // One fixed pattern stands for all NaNs, which fits operator==, where they are equal.
    out.append("\xf9\x7e\x00", 3);
    return;
  }
  const float f = static_cast<float>(d);
  if (static_cast<double>(f) == d || std::isinf(d)) {
    if (const auto h = exact_half(f)) {
      out.push_back(static_cast<char>(0xf9));
      out.push_back(static_cast<char>(*h >> 8));
      out.push_back(static_cast<char>(*h & 0xFF));
      return;
    }
    put(out, [f](unsigned char* b, std::size_t n) { return cbor_encode_single(f, b, n); });
    return;
  }
  put(out, [d](unsigned char* b, std::size_t n) { return cbor_encode_double(d, b, n); });
}

void encode_value(std::string& out, const Value& v, bool canonical);

// Writes the number of entries, then keys and values in turn. The plain form keeps the stored
// order. The canonical form has to encode the keys before it can sort them, and keeps pointers to
// the values, which stay in m meanwhile.
void encode_map(std::string& out, const Map& m, bool canonical) {
  put(out, [&](unsigned char* b, std::size_t n) { return cbor_encode_map_start(m.size(), b, n); });
  if (!canonical) {
    for (const auto& [k, v] : m) {
      encode_value(out, k, false);
      encode_value(out, v, false);
    }
    return;
  }
  // Encode each key once, then order the entries by their encoded keys.
  std::vector<std::pair<std::string, const Value*>> keyed;
  keyed.reserve(m.size());
  for (const auto& [k, v] : m) {
    std::string key;
    // Keys are encoded canonically too, so a map inside a key is sorted before the outer order is
    // decided.
    encode_value(key, k, true);
    keyed.emplace_back(std::move(key), &v);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return canonical_less(a.first, b.first); });
  for (const auto& [key, v] : keyed) {
    out += key;
    encode_value(out, *v, true);
  }
}

// Writes one item, head first, then its content, and recurses for nested items. Lengths and counts
// are written up front, so indefinite-length forms are not produced: a string that arrived in
// chunks goes out in one piece.
void encode_value(std::string& out, const Value& v, bool canonical) {
  switch (v.type()) {
    case Type::Unsigned: {
      const std::uint64_t n = *v.integer_argument();
      put(out, [n](unsigned char* b, std::size_t sz) { return cbor_encode_uint(n, b, sz); });
      return;
    }
    case Type::Negative: {
      const std::uint64_t n = *v.integer_argument();
      put(out, [n](unsigned char* b, std::size_t sz) { return cbor_encode_negint(n, b, sz); });
      return;
    }
    case Type::Bytes: {
      const std::string& s = *v.as_bytes();
      put(out, [&](unsigned char* b, std::size_t n) { return cbor_encode_bytestring_start(s.size(), b, n); });
      out += s;
      return;
    }
    case Type::Text: {
      const std::string& s = *v.as_text();
      put(out, [&](unsigned char* b, std::size_t n) { return cbor_encode_string_start(s.size(), b, n); });
      out += s;
      return;
    }
    case Type::Array: {
      const Array& a = *v.as_array();
      put(out, [&](unsigned char* b, std::size_t n) { return cbor_encode_array_start(a.size(), b, n); });
      for (const Value& item : a) encode_value(out, item, canonical);
      return;
    }
    case Type::Map: encode_map(out, *v.as_map(), canonical); return;
    case Type::Tag: {
      const Tagged& t = *v.as_tagged();
      put(out, [&](unsigned char* b, std::size_t n) { return cbor_encode_tag(t.tag, b, n); });
      if (t.item) {
        encode_value(out, *t.item, canonical);
      } else {
        out.push_back(static_cast<char>(0xf6));  // a moved-from tag wraps null
      }
      return;
    }
    case Type::Simple: {
      const std::uint8_t s = *v.as_simple();
      // Value::simple refuses 20 to 31, so the one-byte form carries 0 to 19 and the two-byte form
      // 32 to 255: 16 becomes f0, and 255 becomes f8 ff.
      if (s < 24) {
        out.push_back(static_cast<char>(0xe0 | s));
      } else {
        out.push_back(static_cast<char>(0xf8));
        out.push_back(static_cast<char>(s));
      }
      return;
    }
    case Type::Bool: out.push_back(static_cast<char>(*v.as_bool() ? 0xf5 : 0xf4)); return;
    case Type::Null: out.push_back(static_cast<char>(0xf6)); return;
    case Type::Undefined: out.push_back(static_cast<char>(0xf7)); return;
    case Type::Float: encode_float(out, *v.as_double()); return;
  }
}

}  // namespace

// Orders encoded keys by major type (the top three bits of the first byte), then by length, then
// by bytes. So 100 (18 64) comes before -1 (20) although it is longer, because major type 0
// precedes 1, and "z" (61 7a) comes before "aa" (62 61 61) because it is shorter.
bool canonical_less(std::string_view a, std::string_view b) noexcept {
  const unsigned ma = a.empty() ? 0 : static_cast<unsigned char>(a[0]) >> 5;
  const unsigned mb = b.empty() ? 0 : static_cast<unsigned char>(b[0]) >> 5;
  if (ma != mb) return ma < mb;
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // std::string_view compares as unsigned char
}

// Appends to out without clearing it, so the caller can collect several items in one string.
void encode_to(std::string& out, const Value& value, bool canonical) { encode_value(out, value, canonical); }

// Maps keep their stored order, so two equal sets of entries may give different bytes. Use
// encode_canonical where the bytes have to match.
std::string encode(const Value& value) {
  std::string out;
  encode_value(out, value, false);
  return out;
}

std::string encode_canonical(const Value& value) {
  std::string out;
  encode_value(out, value, true);
  return out;
}

// ---------------------------------------------------------------- decoding

// Builds decoded items straight into their slots.
struct ValueAccess {
  static void set_uint(Value& v, std::uint64_t n) { v.v_.emplace<Value::Int>(Value::Int{false, n}); }
  static void set_negative(Value& v, std::uint64_t n) { v.v_.emplace<Value::Int>(Value::Int{true, n}); }
  // Replaces whatever the slot held with a text or a byte string. The indefinite-length case calls
  // it with empty content and appends the chunks afterwards.
  static void set_string(Value& v, std::string_view s, bool text) {
    if (text) {
      v.v_.emplace<Value::Text>().data.assign(s);
    } else {
      v.v_.emplace<Value::Bytes>().data.assign(s);
    }
  }
  static Map& set_map(Value& v) { return v.v_.emplace<Map>(); }
  // operator== without the call for the usual keys (integers and texts).
  static bool same_key(const Value& a, const Value& b) noexcept {
    // Once the alternatives are known to match, std::get on b cannot throw, which matters in a
    // noexcept function.
    if (a.v_.index() != b.v_.index()) return false;
    if (const auto* x = std::get_if<Value::Int>(&a.v_)) {
      const auto& y = std::get<Value::Int>(b.v_);
      return x->n == y.n && x->negative == y.negative;
    }
    if (const auto* x = std::get_if<Value::Text>(&a.v_)) return x->data == std::get<Value::Text>(b.v_).data;
    return a == b;
  }
  static Array& set_array(Value& v) { return v.v_.emplace<Array>(); }
  static void set_bool(Value& v, bool b) { v.v_.emplace<bool>(b); }
};

namespace {

// Hash of a map key, consistent with operator== (every NaN alike, -0.0 apart
// from 0.0), for the duplicate-key check of large maps.
std::uint64_t key_hash(const Value& v) noexcept {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::uint64_t x) {
    x += h + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    h = x ^ (x >> 31);
  };
  auto mix_bytes = [&h](const std::string& s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  // The type goes in first, because types can share an argument: 5 and -6 both store 5 and would
  // otherwise hash alike.
  mix(static_cast<std::uint64_t>(v.type()));
  switch (v.type()) {
    case Type::Unsigned:
    case Type::Negative: mix(*v.integer_argument()); break;
    case Type::Bytes: mix_bytes(*v.as_bytes()); break;
    case Type::Text: mix_bytes(*v.as_text()); break;
    case Type::Array:
      for (const Value& item : *v.as_array()) mix(key_hash(item));
      break;
    case Type::Map:
      // Entries are mixed in stored order, as operator== compares them.
      for (const auto& [k, item] : *v.as_map()) {
        mix(key_hash(k));
        mix(key_hash(item));
      }
      break;
    case Type::Tag:
      mix(v.as_tagged()->tag);
      if (v.as_tagged()->item) mix(key_hash(*v.as_tagged()->item));
      break;
    case Type::Simple: mix(*v.as_simple()); break;
    case Type::Bool: mix(*v.as_bool() ? 1 : 0); break;
    case Type::Float: {
      const double d = *v.as_double();
      // NaNs may differ in their bits but are equal keys, so they are hashed as one pattern.
      mix(std::isnan(d) ? 0x7ff8000000000000ULL : std::bit_cast<std::uint64_t>(d));
      break;
    }
    case Type::Null:
    case Type::Undefined: break;
  }
  return h;
}

// Keys that may hold a map: two of them are the same key when their
// canonical encodings are, since encode_canonical() sorts the maps inside
// a key and would otherwise write one key twice.
bool is_compound(const Value& v) noexcept {
  const Type t = v.type();
  return t == Type::Array || t == Type::Map || t == Type::Tag;
}

std::uint64_t bytes_hash(const std::string& s) noexcept {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h ^ 0x5bd1e9955bd1e995ULL;
}

// Duplicate-key check of one map: small maps compare directly; larger ones keep
// an open-addressed table of key hashes, so many entries cost no quadratic time.
class KeyTable {
 public:
  // The newest key of `m` against the earlier ones.
  bool is_duplicate(const Map& m) {
    // The caller appends a key to the map and then calls this once for it, before the next one.
    // That keeps encoded_ in step with the map: encoded_[i] belongs to m[i], and stays empty for
    // keys that are not compound.
    const Value& key = m.back().first;
    const std::size_t earlier = m.size() - 1;
    // Compound keys are compared by their canonical encoding, made once each.
    encoded_.emplace_back();
    if (is_compound(key)) encode_to(encoded_.back(), key, true);
    const std::string& enc = encoded_.back();
    auto same = [&](std::size_t i) {
      // A compound key can only equal another compound key, and then their encodings decide. {1:
      // 2, 3: 4} and {3: 4, 1: 2} as keys are duplicates here, although operator== tells them
      // apart.
      if (is_compound(key)) return is_compound(m[i].first) && encoded_[i] == enc;
      return ValueAccess::same_key(m[i].first, key);
    };
    auto hash_of = [&](std::size_t i) { return is_compound(m[i].first) ? bytes_hash(encoded_[i]) : key_hash(m[i].first); };
    auto scan = [&] {
      for (std::size_t i = 0; i < earlier; ++i) {
        if (same(i)) return true;
      }
      return false;
    };
    // The first 16 keys are compared one by one, which costs no table for small maps. The 17th is
    // the first to build one.
    if (earlier < kLinearKeys) return scan();
    if (2 * m.size() > table_.size()) {
      // (Re)build at twice the room the keys need, a power of two.
      std::size_t room = 64;
      while (room < 4 * m.size()) room *= 2;
      // For the 17th key the room doubles from 64 until it reaches 4 * 17 = 68, so it becomes 128,
      // and the 16 earlier keys are entered. The next rebuild comes with the 65th key, when 2 * 65
      // exceeds 128. The table is thus at most half full, and the search in insert finds an empty
      // slot and ends.
      table_.assign(room, 0);
      for (std::size_t i = 0; i < earlier; ++i) insert(hash_of(i));
    }
    // A hash seen before is checked in full; equal hashes of different keys are rare.
    return !insert(hash_of(earlier)) && scan();
  }

 private:
  static constexpr std::size_t kLinearKeys = 16;
  // False when `hash` was in the table already.
  bool insert(std::uint64_t hash) {
    // Forcing the lowest bit can make two different hashes equal. That costs only a full scan,
    // since a hit is not yet taken as a duplicate.
    hash |= 1;  // 0 marks an empty slot
    const std::size_t mask = table_.size() - 1;
    // The start slot comes from bits 7 and up, so the forced lowest bit has no influence on it. A
    // taken slot leads to the next one, wrapping at the end through the mask, which needs the size
    // to be a power of two.
    for (std::size_t i = static_cast<std::size_t>(hash >> 7) & mask;; i = (i + 1) & mask) {
      if (table_[i] == hash) return false;
      if (table_[i] == 0) {
        table_[i] = hash;
        return true;
      }
    }
  }
  std::vector<std::uint64_t> table_;
  std::vector<std::string> encoded_;  // per key: its canonical encoding when compound
};

// Reads one item by recursive descent, bounded by max_depth, building every
// value in its final place. Heads are read here; libcbor reads the floats.
class Parser {
 public:
  // Keeps a reference to the options and a pointer to the input, so both must outlive the parser.
  Parser(const unsigned char* data, std::size_t size, const DecodeOptions& options)
      : data_(data), size_(size), options_(options) {}

  std::pair<Value, std::size_t> run() {
    // The limit applies to the whole buffer given, including bytes that may follow the first item.
    if (size_ > options_.max_length) {
      fail("CBOR input of " + std::to_string(size_) + " bytes exceeds the limit of " +
           std::to_string(options_.max_length), 0);
    }
    Value result;
    item(result, 0);
    return {std::move(result), pos_};
  }

 private:
  [[noreturn]] void fail(const std::string& what, std::size_t offset) const { throw DecodeError(what, offset); }
  [[noreturn]] void fail_truncated(std::size_t offset) const {
    // The separate kind lets a caller tell input that ended too early from input that is wrong.
    throw DecodeError("truncated CBOR input", offset, DecodeError::Kind::truncated);
  }

  // Length codes 28 to 30 are reserved. 31 means indefinite length, which integers (major types 0
  // and 1) and tags (6) do not have.
  bool malformed_head(unsigned char head) const {
    const unsigned major = head >> 5;
    const unsigned info = head & 0x1f;
    if (info >= 28 && info <= 30) return true;
    return info == 31 && (major == 0 || major == 1 || major == 6);
  }

  // The argument of the head at `start` (info below 28); moves past the head.
  std::uint64_t argument(std::size_t start) {
    const unsigned info = data_[start] & 0x1f;
    if (info >= 28) fail("malformed CBOR item", start);
    // Codes below 24 are the argument itself; 24 to 27 announce 1, 2, 4 or 8 further bytes. For 19
    // 01 f4 the code is 25, so two bytes follow and give 0x01f4 = 500, and pos_ moves three bytes
    // on.
    const std::size_t extra = info < 24 ? 0 : std::size_t{1} << (info - 24);
    if (size_ - start <= extra) fail_truncated(start);
    std::uint64_t arg = info < 24 ? info : 0;
    // Big-endian, as CBOR writes it. Longer forms than needed are accepted: 18 05 reads as 5, the
    // same value as 05. Map keys are compared after decoding, so both spellings count as one key.
    for (std::size_t i = 1; i <= extra; ++i) arg = (arg << 8) | data_[start + i];
    pos_ = start + 1 + extra;
    return arg;
  }

  void check_depth(std::size_t depth, std::size_t start) const {
    // The outermost item has depth 0. With max_depth 4, four arrays may be nested at depths 0 to
    // 3, and a fifth is refused. This bounds the recursion of item. Plain numbers and
    // definite-length strings are not checked, since they hold nothing.
    if (depth >= options_.max_depth) {
      fail("CBOR nesting deeper than " + std::to_string(options_.max_depth), start);
    }
  }

  std::string_view string_bytes(std::size_t start, std::uint64_t length, bool text) {
    // Compares with what is left instead of adding to pos_, because a declared length near 2^64
    // would overflow the sum.
    if (length > size_ - pos_) fail_truncated(start);
    const std::string_view s(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(length));
    if (text && platform::utf8::first_invalid(s) != std::string_view::npos) {
      fail("CBOR text string is not valid UTF-8", start);
    }
    pos_ += s.size();
    return s;
  }

  // Reads the item at pos_ into out and leaves pos_ just behind it. The top three bits of the head
  // choose the case. Nested items go straight into slots of their parent; the parent does not grow
  // until the nested call returns, so the reference stays valid.
  void item(Value& out, std::size_t depth) {
    if (pos_ >= size_) fail_truncated(pos_);
    const std::size_t start = pos_;
    const unsigned char head = data_[start];
    const unsigned major = head >> 5;
    const unsigned info = head & 0x1f;
    switch (major) {
      case 0: ValueAccess::set_uint(out, argument(start)); return;
      case 1: ValueAccess::set_negative(out, argument(start)); return;
      case 2:
      case 3: {
        const bool text = major == 3;
        if (info != 31) {
          const std::uint64_t length = argument(start);
          ValueAccess::set_string(out, string_bytes(start, length, text), text);
          return;
        }
        check_depth(depth, start);
        ValueAccess::set_string(out, {}, text);
        // Points into out itself, so the chunks are appended in place and nothing has to be moved
        // at the end.
        std::string& s = text ? *out.as_text() : *out.as_bytes();
        pos_ = start + 1;
        for (;;) {
          if (pos_ >= size_) fail_truncated(pos_);
          const std::size_t chunk = pos_;
          const unsigned char h = data_[chunk];
          if (h == 0xff) {
            ++pos_;
            return;
          }
          // Tested before the kind of the chunk, so that a broken head is reported as malformed
          // and not as a chunk of the wrong kind.
          if (malformed_head(h)) fail("malformed CBOR item", chunk);
          if ((h >> 5) != major || (h & 0x1f) == 31) {
            fail("indefinite-length string holds an item that is not a chunk of its kind", chunk);
          }
          const std::uint64_t length = argument(chunk);
          // Each chunk is checked for UTF-8 by itself, so a character split over two chunks is
          // refused even if the joined text would be valid.
          s.append(string_bytes(chunk, length, text));
        }
      }
      case 4:
      case 5: {
        const bool is_map = major == 5;
        if (info == 31) {
          check_depth(depth, start);
          pos_ = start + 1;
          if (is_map) {
            Map& m = ValueAccess::set_map(out);
            KeyTable keys;
            for (;;) {
              if (pos_ >= size_) fail_truncated(pos_);
              // The break byte ff can close the map only here, where a key would start. map_entry
              // deals with one in the place of a value.
              if (data_[pos_] == 0xff) {
                ++pos_;
                return;
              }
              map_entry(m, keys, depth, true);
            }
          }
          Array& a = ValueAccess::set_array(out);
          for (;;) {
            if (pos_ >= size_) fail_truncated(pos_);
            if (data_[pos_] == 0xff) {
              ++pos_;
              return;
            }
            item(a.emplace_back(), depth + 1);
          }
        }
        const std::uint64_t count = argument(start);
        // Every item takes at least one byte: a longer declaration cannot be met.
        const std::size_t room = size_ - start;
        // Checked before reserve, so memory is bounded by the input size: 9a ff ff ff ff declares
        // 4294967295 items, but only 5 bytes are there. A map entry needs two bytes, hence half
        // the room. The room includes the head, so a count that is slightly too high passes and
        // ends as truncated input when the items run out.
        if (count > room || (is_map && count > room / 2)) {
          throw DecodeError("declared CBOR length " + std::to_string(count) + " exceeds the remaining input", start,
                            DecodeError::Kind::truncated);
        }
        check_depth(depth, start);
        if (is_map) {
          Map& m = ValueAccess::set_map(out);
          m.reserve(static_cast<std::size_t>(count));
          KeyTable keys;
          for (std::uint64_t i = 0; i < count; ++i) map_entry(m, keys, depth, false);
        } else {
          Array& a = ValueAccess::set_array(out);
          a.reserve(static_cast<std::size_t>(count));
          for (std::uint64_t i = 0; i < count; ++i) item(a.emplace_back(), depth + 1);
        }
        return;
      }
      case 6: {
        const std::uint64_t tag = argument(start);
        check_depth(depth, start);
        // Value::tag creates the inner item as null, so there is a slot for the nested call to
        // fill.
        out = Value::tag(tag, Value());
        item(*out.as_tagged()->item, depth + 1);
        return;
      }
      default: simple_or_float(out, start, head);
    }
  }

  // Appends the entry first, then reads the key into it, checks the key, and reads the value last.
  // A duplicate is thus refused before its value is parsed.
  void map_entry(Map& m, KeyTable& keys, std::size_t depth, bool indefinite) {
    auto& entry = m.emplace_back();
    const std::size_t key_start = pos_;
    item(entry.first, depth + 1);
    if (keys.is_duplicate(m)) {
      std::string key = diagnostic(entry.first);
      // Long keys are cut to 37 characters and "...", 40 in all, to keep the message short.
      if (key.size() > 40) key = key.substr(0, 37) + "...";
      fail("duplicate CBOR map key " + key, key_start);
    }
    // Gives a break in the place of a value its own message. In a map with a declared count the
    // same byte reaches item and is reported as an unexpected break.
    if (indefinite && pos_ < size_ && data_[pos_] == 0xff) {
      fail("CBOR map ends after a key without its value", pos_);
    }
    item(entry.second, depth + 1);
  }

  // Handles major type 7: simple values, booleans, null, undefined and floats. Each case sets pos_
  // itself, because the length depends on the head.
  void simple_or_float(Value& out, std::size_t start, unsigned char head) {
    const unsigned info = head & 0x1f;
    if (info < 20) {
      // Unassigned simple values are well-formed CBOR (libcbor refuses them).
      out = Value::simple(static_cast<std::uint8_t>(info));
      pos_ = start + 1;
      return;
    }
    switch (head) {
      case 0xf4: ValueAccess::set_bool(out, false); pos_ = start + 1; return;
      case 0xf5: ValueAccess::set_bool(out, true); pos_ = start + 1; return;
      case 0xf6: out = Value(); pos_ = start + 1; return;
      case 0xf7: out = Value::undefined(); pos_ = start + 1; return;
      case 0xf8: {
        if (size_ - start < 2) fail_truncated(start);
        const unsigned char s = data_[start + 1];
        // Values below 32 may not use the two-byte form, so f8 14 is refused and is not read as
        // another spelling of false.
        if (s < 32) fail("invalid two-byte simple value " + std::to_string(s), start);
        out = Value::simple(s);
        pos_ = start + 2;
        return;
      }
      case 0xf9: {
        // Half floats are converted here from their bits: exact for every value.
        if (size_ - start < 3) fail_truncated(start);
        out = Value(half_to_double(static_cast<std::uint16_t>((data_[start + 1] << 8) | data_[start + 2])));
        pos_ = start + 3;
        return;
      }
      case 0xfa:
      case 0xfb: {
        // Built once and shared by later calls. The lambdas capture nothing, as C function
        // pointers require, so the result travels through the context pointer to d. Both widths
        // end in a double, which holds a single exactly.
        static const cbor_callbacks callbacks = [] {
          cbor_callbacks cb = cbor_empty_callbacks;
          cb.float4 = [](void* c, float f) { *static_cast<double*>(c) = f; };
          cb.float8 = [](void* c, double d) { *static_cast<double*>(c) = d; };
          return cb;
        }();
        double d = 0;
        const cbor_decoder_result r = cbor_stream_decode(data_ + start, size_ - start, &callbacks, &d);
        if (r.status == CBOR_DECODER_NEDATA) fail_truncated(start);
        if (r.status != CBOR_DECODER_FINISHED) fail("malformed CBOR item", start);
        out = Value(d);
        // libcbor reports the bytes it used, 5 for a single and 9 for a double, head included.
        pos_ = start + r.read;
        return;
      }
      // Breaks that close an indefinite-length item are consumed by the loops in item, so one
      // arriving here has nothing to close.
      case 0xff: fail("unexpected CBOR break", start);
      default: fail("malformed CBOR item", start);
    }
  }

  const unsigned char* data_;
  std::size_t size_;
  const DecodeOptions& options_;
  std::size_t pos_ = 0;
};

}  // namespace

// Reads the first item and returns it with the number of bytes used; what follows is left to the
// caller. Empty input fails as truncated at offset 0.
std::pair<Value, std::size_t> decode_prefix(std::string_view data, const DecodeOptions& options) {
  Parser p(reinterpret_cast<const unsigned char*>(data.data()), data.size(), options);
  return p.run();
}

// Accepts exactly one item. Bytes behind it are an error, reported at the offset of the first one.
Value decode(std::string_view data, const DecodeOptions& options) {
  auto [value, used] = decode_prefix(data, options);
  if (used != data.size()) {
    throw DecodeError(std::to_string(data.size() - used) + " bytes after the CBOR item", used);
  }
  // The move is needed: value is a structured binding, which return would otherwise copy, with the
  // whole tree below it.
  return std::move(value);
}

// ---------------------------------------------------------------- text

namespace {

// Writes an item in diagnostic notation by recursion, for example {1: "a", -2: [true, h'0aff']}.
// Map entries appear in stored order. Parser also uses it to name a duplicate key in its error.
void append_diagnostic(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Unsigned: out += std::to_string(*v.integer_argument()); return;
    case Type::Negative: {
      const std::uint64_t n = *v.integer_argument();
      // -1 - n, also for n = 2^64-1 where the magnitude needs 65 bits.
      if (n == std::numeric_limits<std::uint64_t>::max()) {
        out += "-18446744073709551616";
      } else {
        out += "-" + std::to_string(n + 1);
      }
      return;
    }
    case Type::Bytes: {
      static const char* digits = "0123456789abcdef";
      out += "h'";
      for (unsigned char c : *v.as_bytes()) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
      }
      out += "'";
      return;
    }
    case Type::Text: {
      out.push_back('"');
      for (char ch : *v.as_text()) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
          out.push_back('\\');
          out.push_back(ch);
        } else if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
      }
      out.push_back('"');
      return;
    }
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_diagnostic(out, item);
      }
      out.push_back(']');
      return;
    }
    case Type::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, item] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_diagnostic(out, k);
        out += ": ";
        append_diagnostic(out, item);
      }
      out.push_back('}');
      return;
    }
    case Type::Tag: {
      const Tagged& t = *v.as_tagged();
      out += std::to_string(t.tag) + "(";
      // An empty tag, left behind by a move, prints as null, matching the null byte that
      // encode_value writes for it.
      if (t.item) {
        append_diagnostic(out, *t.item);
      } else {
        out += "null";
      }
      out += ")";
      return;
    }
    case Type::Simple: out += "simple(" + std::to_string(*v.as_simple()) + ")"; return;
    case Type::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case Type::Null: out += "null"; return;
    case Type::Undefined: out += "undefined"; return;
    case Type::Float: pytext::append_repr_float(out, *v.as_double()); return;
  }
}

}  // namespace

std::string diagnostic(const Value& value) {
  std::string out;
  append_diagnostic(out, value);
  return out;
}

}  // namespace talvenor::core::cbor
