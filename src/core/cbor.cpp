#include "core/cbor.h"

#include <cbor.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <limits>

#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::core::cbor {

// ---------------------------------------------------------------- Tagged

Tagged::Tagged(std::uint64_t t, Value v) : tag(t), item(std::make_unique<Value>(std::move(v))) {}

Tagged::Tagged(const Tagged& other)
    : tag(other.tag), item(other.item ? std::make_unique<Value>(*other.item) : nullptr) {}

Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag = other.tag;
    item = other.item ? std::make_unique<Value>(*other.item) : nullptr;
  }
  return *this;
}

// ---------------------------------------------------------------- Value

Value::Value() noexcept : v_(std::monostate{}) {}
Value::Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
Value::Value(bool b) noexcept : v_(b) {}
Value::Value(double d) noexcept : v_(d) {}
Value::Value(const char* text) : v_(Text{std::string(text)}) {}
Value::Value(std::string_view text) : v_(Text{std::string(text)}) {}
Value::Value(Array items) noexcept : v_(std::move(items)) {}
Value::Value(Map entries) noexcept : v_(std::move(entries)) {}
Value::Value(Tagged tagged) noexcept : v_(std::move(tagged)) {}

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
  if (value >= 20 && value <= 31) {
    throw std::invalid_argument("CBOR simple value " + std::to_string(value) + " has no item of its own");
  }
  Value v;
  v.v_ = Simple{value};
  return v;
}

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
  if (i->n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto n = static_cast<std::int64_t>(i->n);
  return i->negative ? -1 - n : n;
}

std::optional<std::uint64_t> Value::as_uint64() const noexcept {
  const Int* i = std::get_if<Int>(&v_);
  if (!i || i->negative) return std::nullopt;
  return i->n;
}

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

const std::string* Value::as_bytes() const noexcept {
  const Bytes* b = std::get_if<Bytes>(&v_);
  return b ? &b->data : nullptr;
}
const std::string* Value::as_text() const noexcept {
  const Text* t = std::get_if<Text>(&v_);
  return t ? &t->data : nullptr;
}
const Array* Value::as_array() const noexcept { return std::get_if<Array>(&v_); }
const Map* Value::as_map() const noexcept { return std::get_if<Map>(&v_); }
const Tagged* Value::as_tagged() const noexcept { return std::get_if<Tagged>(&v_); }
std::string* Value::as_bytes() noexcept {
  Bytes* b = std::get_if<Bytes>(&v_);
  return b ? &b->data : nullptr;
}
std::string* Value::as_text() noexcept {
  Text* t = std::get_if<Text>(&v_);
  return t ? &t->data : nullptr;
}
Array* Value::as_array() noexcept { return std::get_if<Array>(&v_); }
Map* Value::as_map() noexcept { return std::get_if<Map>(&v_); }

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

const Value* Value::find(const Value& key) const noexcept {
  const Map* m = as_map();
  if (!m) return nullptr;
  for (const auto& [k, v] : *m) {
    if (k == key) return &v;
  }
  return nullptr;
}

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
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
  }
}

// ---------------------------------------------------------------- floats

namespace {

// IEEE half bits of `f` when the half holds it exactly.
std::optional<std::uint16_t> exact_half(float f) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const int exp = static_cast<int>((bits >> 23) & 0xFF);
  const std::uint32_t mant = bits & 0x7FFFFFu;
  if (exp == 0xFF) {
    if (mant != 0) return std::nullopt;  // NaN is written by the caller
    return static_cast<std::uint16_t>(sign | 0x7C00u);
  }
  if (exp == 0 && mant == 0) return sign;
  const int e = exp - 127;  // unbiased (float subnormals are far below the half range)
  if (exp == 0) return std::nullopt;
  if (e > 15) return std::nullopt;
  if (e >= -14) {
    if (mant & 0x1FFFu) return std::nullopt;  // more than 10 mantissa bits
    return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
  }
  if (e < -24) return std::nullopt;
  // Half subnormal: value = m * 2^-24 with m < 1024.
  const std::uint32_t full = mant | 0x800000u;  // 24 significant bits, value = full * 2^(e-23)
  const int shift = -e - 1;                   // to scale full * 2^(e-23) to units of 2^-24
  if (full & ((1u << shift) - 1u)) return std::nullopt;
  return static_cast<std::uint16_t>(sign | (full >> shift));
}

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
  unsigned char buf[9];
  const std::size_t n = encoder(buf, sizeof buf);
  out.append(reinterpret_cast<const char*>(buf), n);
}

void encode_float(std::string& out, double d) {
  if (std::isnan(d)) {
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

bool canonical_less(std::string_view a, std::string_view b) noexcept {
  const unsigned ma = a.empty() ? 0 : static_cast<unsigned char>(a[0]) >> 5;
  const unsigned mb = b.empty() ? 0 : static_cast<unsigned char>(b[0]) >> 5;
  if (ma != mb) return ma < mb;
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // std::string_view compares as unsigned char
}

void encode_to(std::string& out, const Value& value, bool canonical) { encode_value(out, value, canonical); }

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

namespace {

// One open container while decoding.
struct Frame {
  enum Kind { kArray, kMap, kTag, kBytes, kText } kind;
  bool indefinite = false;
  std::uint64_t remaining = 0;  // items still expected (definite containers; 1 for a tag)
  Value value;                  // the container being filled
  std::optional<Value> key;     // map: the key waiting for its value
  std::uint64_t tag = 0;
  std::unordered_set<std::string> seen;  // encoded keys of a large map
};

class Builder {
 public:
  Builder(const unsigned char* data, std::size_t size, const DecodeOptions& options)
      : data_(data), size_(size), options_(options) {}

  std::pair<Value, std::size_t> run() {
    if (size_ > options_.max_length) {
      fail("CBOR input of " + std::to_string(size_) + " bytes exceeds the limit of " +
           std::to_string(options_.max_length), 0);
    }
    static const cbor_callbacks callbacks = make_callbacks();
    while (!done_) {
      if (pos_ >= size_) fail("truncated CBOR input", pos_);
      item_start_ = pos_;
      const unsigned char head = data_[pos_];
      // libcbor refuses the unassigned simple values; they are well-formed CBOR.
      if (head >= 0xe0 && head <= 0xf3) {
        pos_ += 1;
        complete(Value::simple(static_cast<std::uint8_t>(head & 0x1f)));
        continue;
      }
      if (head == 0xf8) {
        if (pos_ + 1 >= size_) fail("truncated CBOR input", pos_);
        const unsigned char s = data_[pos_ + 1];
        if (s < 32) fail("invalid two-byte simple value " + std::to_string(s), pos_);
        pos_ += 2;
        complete(Value::simple(s));
        continue;
      }
      // Tag heads are read here: libcbor 0.8 refuses the one-byte tags 6 to 20.
      if ((head >> 5) == 6) {
        const unsigned info = head & 0x1f;
        if (info > 27) fail("malformed CBOR item", pos_);
        const std::size_t extra = info < 24 ? 0 : std::size_t{1} << (info - 24);
        if (size_ - pos_ <= extra) fail("truncated CBOR input", pos_);
        std::uint64_t tag = info < 24 ? info : 0;
        for (std::size_t i = 1; i <= extra; ++i) tag = (tag << 8) | data_[pos_ + i];
        pos_ += 1 + extra;
        open_tag(tag);
        if (!error_.empty()) fail(error_, error_offset_);
        continue;
      }
      const cbor_decoder_result r = cbor_stream_decode(data_ + pos_, size_ - pos_, &callbacks, this);
      if (r.status == CBOR_DECODER_NEDATA) fail("truncated CBOR input", pos_);
      if (r.status != CBOR_DECODER_FINISHED) fail("malformed CBOR item", pos_);
      pos_ += r.read;
      if (!error_.empty()) fail(error_, error_offset_);
    }
    return {std::move(result_), pos_};
  }

 private:
  [[noreturn]] void fail(const std::string& what, std::size_t offset) { throw DecodeError(what, offset); }

  void set_error(std::string what) {
    if (error_.empty()) {
      error_ = std::move(what);
      error_offset_ = item_start_;
    }
  }

  std::size_t remaining_input() const { return size_ - pos_; }

  // Inside an indefinite string only definite chunks of its own kind may come.
  bool in_string() const { return !stack_.empty() && (stack_.back().kind == Frame::kBytes || stack_.back().kind == Frame::kText); }

  bool check_not_in_string() {
    if (in_string()) {
      set_error("indefinite-length string holds an item that is not a chunk of its kind");
      return false;
    }
    return true;
  }

  void open(Frame frame) {
    if (!check_not_in_string()) return;
    if (stack_.size() >= options_.max_depth) {
      set_error("CBOR nesting deeper than " + std::to_string(options_.max_depth));
      return;
    }
    stack_.push_back(std::move(frame));
    close_finished();
  }

  // Pops definite containers that hold all their items.
  void close_finished() {
    while (!stack_.empty() && error_.empty()) {
      Frame& top = stack_.back();
      if (top.indefinite || top.remaining != 0) return;
      Value v = top.kind == Frame::kTag ? Value::tag(top.tag, std::move(top.value)) : std::move(top.value);
      stack_.pop_back();
      attach(std::move(v));
    }
  }

  // A finished item: goes into the open container, or is the result.
  void attach(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      done_ = true;
      return;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::kArray:
        top.value.as_array()->push_back(std::move(v));
        break;
      case Frame::kMap:
        if (!top.key) {
          if (is_duplicate_key(top, v)) {
            std::string key = diagnostic(v);
            if (key.size() > 40) key = key.substr(0, 37) + "...";
            set_error("duplicate CBOR map key " + key);
            return;
          }
          top.key = std::move(v);
        } else {
          top.value.as_map()->emplace_back(std::move(*top.key), std::move(v));
          top.key.reset();
        }
        break;
      case Frame::kTag:
        top.value = std::move(v);
        break;
      case Frame::kBytes:
      case Frame::kText:
        break;  // chunks are appended by the string callbacks
    }
    if (!top.indefinite) --top.remaining;
  }

  // Small maps compare keys directly; larger ones keep the keys' encodings in a set,
  // so a map of many entries costs no quadratic time.
  static bool is_duplicate_key(Frame& map, const Value& key) {
    const Map& m = *map.value.as_map();
    if (m.size() < kLinearKeys && map.seen.empty()) {
      for (const auto& entry : m) {
        if (entry.first == key) return true;
      }
      return false;
    }
    if (map.seen.empty()) {
      for (const auto& entry : m) map.seen.insert(encode(entry.first));
    }
    return !map.seen.insert(encode(key)).second;
  }
  static constexpr std::size_t kLinearKeys = 16;

  void complete(Value v) {
    if (!check_not_in_string()) return;
    attach(std::move(v));
    close_finished();
  }

  void add_string(cbor_data data, std::size_t length, bool text) {
    const std::string_view s(reinterpret_cast<const char*>(data), length);
    if (text && platform::utf8::first_invalid(s) != std::string_view::npos) {
      set_error("CBOR text string is not valid UTF-8");
      return;
    }
    if (in_string()) {
      Frame& top = stack_.back();
      if ((top.kind == Frame::kText) != text) {
        set_error("indefinite-length string holds an item that is not a chunk of its kind");
        return;
      }
      (text ? top.value.as_text() : top.value.as_bytes())->append(s);
      return;
    }
    complete(text ? Value::text(std::string(s)) : Value::bytes(std::string(s)));
  }

  void start_collection(std::size_t count, bool map) {
    // Every item takes at least one byte: a longer declaration cannot be met.
    const std::uint64_t items = map ? static_cast<std::uint64_t>(count) * 2 : count;
    if (count > remaining_input() || items > remaining_input()) {
      set_error("declared CBOR length " + std::to_string(count) + " exceeds the remaining input");
      return;
    }
    Frame f{map ? Frame::kMap : Frame::kArray};
    f.remaining = items;
    if (map) {
      Map m;
      m.reserve(count);
      f.value = Value(std::move(m));
    } else {
      Array a;
      a.reserve(count);
      f.value = Value(std::move(a));
    }
    open(std::move(f));
  }

  void start_indefinite(Frame::Kind kind) {
    Frame f{kind};
    f.indefinite = true;
    switch (kind) {
      case Frame::kArray: f.value = Value(Array{}); break;
      case Frame::kMap: f.value = Value(Map{}); break;
      case Frame::kBytes: f.value = Value::bytes({}); break;
      case Frame::kText: f.value = Value::text({}); break;
      case Frame::kTag: break;
    }
    open(std::move(f));
  }

  void on_break() {
    if (stack_.empty() || !stack_.back().indefinite) {
      set_error("unexpected CBOR break");
      return;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::kMap && top.key) {
      set_error("CBOR map ends after a key without its value");
      return;
    }
    Value v = std::move(top.value);
    stack_.pop_back();
    attach(std::move(v));
    close_finished();
  }

  void open_tag(std::uint64_t tag) {
    Frame f{Frame::kTag};
    f.remaining = 1;
    f.tag = tag;
    open(std::move(f));
  }

  static Builder& self(void* ctx) { return *static_cast<Builder*>(ctx); }

  static cbor_callbacks make_callbacks() {
    cbor_callbacks cb = cbor_empty_callbacks;
    cb.uint8 = [](void* c, std::uint8_t v) { self(c).complete(Value::unsigned_int(v)); };
    cb.uint16 = [](void* c, std::uint16_t v) { self(c).complete(Value::unsigned_int(v)); };
    cb.uint32 = [](void* c, std::uint32_t v) { self(c).complete(Value::unsigned_int(v)); };
    cb.uint64 = [](void* c, std::uint64_t v) { self(c).complete(Value::unsigned_int(v)); };
    cb.negint8 = [](void* c, std::uint8_t v) { self(c).complete(Value::negative_int(v)); };
    cb.negint16 = [](void* c, std::uint16_t v) { self(c).complete(Value::negative_int(v)); };
    cb.negint32 = [](void* c, std::uint32_t v) { self(c).complete(Value::negative_int(v)); };
    cb.negint64 = [](void* c, std::uint64_t v) { self(c).complete(Value::negative_int(v)); };
    // Definite strings come through byte_string/string, indefinite starts through
    // the *_start callbacks (libcbor's header comments have these swapped).
    cb.byte_string = [](void* c, cbor_data d, std::size_t n) { self(c).add_string(d, n, false); };
    cb.byte_string_start = [](void* c) { self(c).start_indefinite(Frame::kBytes); };
    cb.string = [](void* c, cbor_data d, std::size_t n) { self(c).add_string(d, n, true); };
    cb.string_start = [](void* c) { self(c).start_indefinite(Frame::kText); };
    cb.array_start = [](void* c, std::size_t n) { self(c).start_collection(n, false); };
    cb.indef_array_start = [](void* c) { self(c).start_indefinite(Frame::kArray); };
    cb.map_start = [](void* c, std::size_t n) { self(c).start_collection(n, true); };
    cb.indef_map_start = [](void* c) { self(c).start_indefinite(Frame::kMap); };
    cb.float2 = [](void* c, float) { self(c).complete_half(); };
    cb.float4 = [](void* c, float f) { self(c).complete(Value(static_cast<double>(f))); };
    cb.float8 = [](void* c, double d) { self(c).complete(Value(d)); };
    cb.undefined = [](void* c) { self(c).complete(Value::undefined()); };
    cb.null = [](void* c) { self(c).complete(Value()); };
    cb.boolean = [](void* c, bool b) { self(c).complete(Value(b)); };
    cb.indef_break = [](void* c) { self(c).on_break(); };
    return cb;
  }

  // Half floats are converted here from their bits: exact for every value.
  void complete_half() {
    const std::uint16_t h = static_cast<std::uint16_t>((data_[item_start_ + 1] << 8) | data_[item_start_ + 2]);
    complete(Value(half_to_double(h)));
  }

  const unsigned char* data_;
  std::size_t size_;
  const DecodeOptions& options_;
  std::size_t pos_ = 0;
  std::size_t item_start_ = 0;
  std::vector<Frame> stack_;
  Value result_;
  bool done_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

std::pair<Value, std::size_t> decode_prefix(std::string_view data, const DecodeOptions& options) {
  Builder b(reinterpret_cast<const unsigned char*>(data.data()), data.size(), options);
  return b.run();
}

Value decode(std::string_view data, const DecodeOptions& options) {
  auto [value, used] = decode_prefix(data, options);
  if (used != data.size()) {
    throw DecodeError(std::to_string(data.size() - used) + " bytes after the CBOR item", used);
  }
  return std::move(value);
}

// ---------------------------------------------------------------- text

namespace {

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
