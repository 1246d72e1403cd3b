#pragma once

// CBOR (RFC 8949) values, encoding and bounded decoding, over libcbor.
//
//   cbor::Map body;
//   body.emplace_back(1, cbor::Value::bytes(client_data_hash));
//   body.emplace_back("rk", true);
//   std::string wire = cbor::encode_canonical(cbor::Value(std::move(body)));
//   cbor::Value reply = cbor::decode(answer);          // throws cbor::DecodeError
//   if (const cbor::Value* v = reply.find(3)) ...
//
// One value type for every CBOR kind: integers over the whole range of major
// types 0 and 1 (-2^64 .. 2^64-1), byte strings apart from text strings,
// arrays, maps with any keys kept in wire order, tags, false/true/null/undefined,
// the other simple values, and floats of every width (held as double).
//
// Encoding always takes the shortest form: integers, lengths and tags in the
// fewest bytes, floats as half, single or double precision, whichever is the
// first to hold the value exactly (NaN as f97e00); never indefinite lengths.
// encode() writes maps in their stored order; encode_canonical() sorts every
// map's keys in the CTAP2 canonical order: lower major type first, then the
// shorter encoded key, then the bytewise smaller encoded key.
//
// Decoding reads exactly one item (definite or indefinite lengths), refuses
// input that is not well-formed, text that is not valid UTF-8, duplicate map
// keys (keys alike but for the order of maps inside them count as one, as
// encode_canonical() writes them alike), trailing bytes (decode()), nesting deeper than max_depth and input
// longer than max_length. A declared length beyond the remaining input is
// refused before anything is allocated for it. Byte strings travel in
// std::string, as in core/bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::core::cbor {

class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // entries in wire order

// The kinds of CBOR data item.
enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Bool, Null, Undefined, Float };

// A tag number and the item it wraps.
struct Tagged {
  std::uint64_t tag = 0;
  std::unique_ptr<Value> item;
  Tagged() = default;
  Tagged(std::uint64_t t, Value v);
  Tagged(const Tagged& other);
  Tagged& operator=(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(Tagged&&) noexcept = default;
};

class Value {
 public:
  // null
  Value() noexcept;
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char>,
                                         int> = 0>
  Value(T i) noexcept {
    if constexpr (std::is_signed_v<T>) {
      set_int(static_cast<std::int64_t>(i));
    } else {
      set_uint(static_cast<std::uint64_t>(i));
    }
  }
  Value(double d) noexcept;
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  // Text strings (UTF-8).
  Value(const char* text);
  Value(std::string_view text);
  Value(Array items) noexcept;
  Value(Map entries) noexcept;
  Value(Tagged tagged) noexcept;

  static Value unsigned_int(std::uint64_t n) noexcept;
  // The negative integer -1 - n, as major type 1 carries it (n = 2^64-1 gives -2^64).
  static Value negative_int(std::uint64_t n) noexcept;
  static Value bytes(std::string data);
  static Value text(std::string utf8);
  static Value tag(std::uint64_t tag, Value item);
  static Value undefined() noexcept;
  // A simple value other than false, true, null and undefined: 0..19 or 32..255.
  // Throws std::invalid_argument for 20..31.
  static Value simple(std::uint8_t value);

  Type type() const noexcept;
  bool is_integer() const noexcept { return type() == Type::Unsigned || type() == Type::Negative; }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_undefined() const noexcept { return type() == Type::Undefined; }

  // The integer when it fits the result type; nullopt otherwise (also for non-integers).
  std::optional<std::int64_t> as_int64() const noexcept;
  std::optional<std::uint64_t> as_uint64() const noexcept;
  // Major type 0 or 1 argument: n for the unsigned n, n for the negative -1 - n.
  std::optional<std::uint64_t> integer_argument() const noexcept;
  std::optional<bool> as_bool() const noexcept;
  std::optional<double> as_double() const noexcept;  // floats only
  std::optional<std::uint8_t> as_simple() const noexcept;
  // The string, array, map or tag when the value is one; nullptr otherwise.
  const std::string* as_bytes() const noexcept {
    const Bytes* b = std::get_if<Bytes>(&v_);
    return b ? &b->data : nullptr;
  }
  const std::string* as_text() const noexcept {
    const Text* t = std::get_if<Text>(&v_);
    return t ? &t->data : nullptr;
  }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  const Map* as_map() const noexcept { return std::get_if<Map>(&v_); }
  const Tagged* as_tagged() const noexcept { return std::get_if<Tagged>(&v_); }
  std::string* as_bytes() noexcept {
    Bytes* b = std::get_if<Bytes>(&v_);
    return b ? &b->data : nullptr;
  }
  std::string* as_text() noexcept {
    Text* t = std::get_if<Text>(&v_);
    return t ? &t->data : nullptr;
  }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  Map* as_map() noexcept { return std::get_if<Map>(&v_); }

  // Map lookup by integer or text key (first match in wire order); nullptr when the
  // value is no map or has no such key.
  const Value* find(std::int64_t key) const noexcept;
  const Value* find(std::string_view text_key) const noexcept;
  const Value* find(const char* text_key) const noexcept { return find(std::string_view(text_key)); }
  const Value* find(const Value& key) const noexcept;

  // Structural equality: same kind and content, maps in the same order; floats by
  // value with -0.0 apart from 0.0 and every NaN equal to every NaN.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  friend struct ValueAccess;  // the decoder builds values in place
  struct Int {
    bool negative;
    std::uint64_t n;  // value is n, or -1 - n when negative
  };
  struct Bytes {
    std::string data;
  };
  struct Text {
    std::string data;
  };
  struct Simple {
    std::uint8_t value;
  };
  struct Undefined {};
  using Storage =
      std::variant<std::monostate, Int, Bytes, Text, Array, Map, Tagged, Simple, bool, Undefined, double>;

  void set_int(std::int64_t i) noexcept;
  void set_uint(std::uint64_t u) noexcept { v_ = Int{false, u}; }

  Storage v_;
};

// ---------------------------------------------------------------- encoding

std::string encode(const Value& value);
std::string encode_canonical(const Value& value);
void encode_to(std::string& out, const Value& value, bool canonical = false);

// True when the key `a` sorts before `b` in the CTAP2 canonical order; both are
// encoded keys.
bool canonical_less(std::string_view a, std::string_view b) noexcept;

// ---------------------------------------------------------------- decoding

struct DecodeOptions {
  // Nested arrays, maps, tags and indefinite strings; decoding recurses once
  // per level, so this also bounds its stack.
  std::size_t max_depth = 32;
  std::size_t max_length = 1024 * 1024;  // input bytes
};

class DecodeError : public std::runtime_error {
 public:
  // malformed: not well-formed, limits, trailing bytes; truncated: the input
  // ended inside an item; not_canonical: well-formed but not in canonical form
  // (raised by callers that check it, such as the CTAP2 client).
  enum class Kind { malformed, truncated, not_canonical };

  DecodeError(const std::string& what, std::size_t offset, Kind kind = Kind::malformed)
      : std::runtime_error(what), offset_(offset), kind_(kind) {}
  // Byte offset in the input where the fault was found.
  std::size_t offset() const noexcept { return offset_; }
  Kind kind() const noexcept { return kind_; }
  bool truncated() const noexcept { return kind_ == Kind::truncated; }

 private:
  std::size_t offset_;
  Kind kind_;
};

// Exactly one item filling the whole input.
Value decode(std::string_view data, const DecodeOptions& options = {});
// The first item of the input and the number of bytes it took.
std::pair<Value, std::size_t> decode_prefix(std::string_view data, const DecodeOptions& options = {});

// ---------------------------------------------------------------- text

// RFC 8949 diagnostic notation: 1, -1, h'00ff', "text", [1, 2], {1: 2}, 24(h''),
// simple(16), true, null, undefined; floats in Python's repr form (1.5, 1e+100,
// nan, inf, -inf). Texts escape \" \\ and controls below 0x20 as \u00XX.
std::string diagnostic(const Value& value);

}  // namespace talvenor::core::cbor
