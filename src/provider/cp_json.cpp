#include "provider/cp_json.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/utf8.h"

namespace talvenor::provider {

namespace {

constexpr double TWO_POW_53 = 9007199254740992.0;
constexpr double AS_INT_LIMIT = 9.223372036854774e18;

// Powers of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escaped(std::string& out, const std::string& text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[40];
  std::to_chars_result r;
  if (v >= -TWO_POW_53 && v <= TWO_POW_53 && static_cast<double>(static_cast<long long>(v)) == v) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
  } else {
    // Same text as printf("%.17g") in the C locale.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  }
  out.append(buf, r.ptr);
}

void append_utf16_unit(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

CpJson CpJson::Object() {
  CpJson v;
  v.kind_ = Kind::Object;
  return v;
}

CpJson CpJson::Array() {
  CpJson v;
  v.kind_ = Kind::Array;
  return v;
}

CpJson CpJson::String(std::string_view utf8) {
  CpJson v;
  v.kind_ = Kind::String;
  v.text_.assign(utf8);
  return v;
}

CpJson CpJson::String(std::string&& utf8) {
  CpJson v;
  v.kind_ = Kind::String;
  v.text_ = std::move(utf8);
  return v;
}

CpJson CpJson::String(const char* utf8) {
  return String(utf8 != nullptr ? std::string_view(utf8) : std::string_view());
}

CpJson CpJson::Number(double value) {
  CpJson v;
  v.kind_ = Kind::Number;
  v.number_ = value;
  return v;
}

CpJson CpJson::Bool(int flag) {
  CpJson v;
  v.kind_ = Kind::Bool;
  v.flag_ = flag != 0 ? 1 : 0;
  return v;
}

const CpJson& CpJson::SharedNull() {
  static const CpJson null_value;
  return null_value;
}

void CpJson::Set(std::string_view key, CpJson value) {
  if (kind_ != Kind::Object) return;
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::string(key), std::move(value));
}

void CpJson::Append(CpJson value) {
  if (kind_ != Kind::Array) return;
  elements_.push_back(std::move(value));
}

const CpJson& CpJson::At(std::size_t index) const noexcept {
  if (kind_ != Kind::Array || index >= elements_.size()) return SharedNull();
  return elements_[index];
}

const CpJson& CpJson::Get(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return SharedNull();
  for (const auto& m : members_) {
    if (m.first == key) return m.second;
  }
  return SharedNull();
}

std::int64_t CpJson::AsInt(std::int64_t def) const noexcept {
  if (kind_ != Kind::Number || !std::isfinite(number_)) return def;
  if (number_ < -AS_INT_LIMIT || number_ > AS_INT_LIMIT) return def;
  return static_cast<std::int64_t>(number_);
}

double CpJson::AsDouble(double def) const noexcept { return kind_ == Kind::Number ? number_ : def; }

bool CpJson::AsBool(bool def) const noexcept { return kind_ == Kind::Bool ? flag_ != 0 : def; }

std::string CpJson::GetString(std::string_view key, const char* def) const {
  const CpJson& v = Get(key);
  if (v.kind_ == Kind::String) return v.text_;
  return def != nullptr ? std::string(def) : std::string();
}

std::size_t CpJson::Size() const noexcept {
  if (kind_ == Kind::Array) return elements_.size();
  if (kind_ == Kind::Object) return members_.size();
  return 0;
}

std::string CpJson::Dump() const {
  std::string out;
  out.reserve(256);
  DumpTo(out);
  return out;
}

void CpJson::DumpTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(flag_ != 0 ? "true" : "false"); return;
    case Kind::Number: append_number(out, number_); return;
    case Kind::String: append_escaped(out, text_); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : elements_) {
        if (!first) out.push_back(',');
        first = false;
        e.DumpTo(out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : members_) {
        if (!first) out.push_back(',');
        first = false;
        append_escaped(out, m.first);
        out.push_back(':');
        m.second.DumpTo(out);
      }
      out.push_back('}');
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Parser: one pass over the bytes, recursion bounded by the depth limit.

class CpJsonParser {
 public:
  CpJsonParser(const char* text, std::size_t length)
      : begin_(reinterpret_cast<const unsigned char*>(text)), p_(begin_), end_(begin_ + length) {}

  bool Document(CpJson& out) {
    SkipBlanks();
    if (!Value(out, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void SkipBlanks() {
    while (p_ < end_ && is_blank(*p_)) ++p_;
  }

  bool Literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool Value(CpJson& out, int depth) {
    if (depth > CP_JSON_MAX_DEPTH) return false;
    if (++values_ > CP_JSON_MAX_VALUES) return false;
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        out.kind_ = CpJson::Kind::String;
        return String(out.text_);
      case '[': return ArrayValue(out, depth);
      case '{': return ObjectValue(out, depth);
      case 't':
        if (!Literal("true", 4)) return false;
        out.kind_ = CpJson::Kind::Bool;
        out.flag_ = 1;
        return true;
      case 'f':
        if (!Literal("false", 5)) return false;
        out.kind_ = CpJson::Kind::Bool;
        out.flag_ = 0;
        return true;
      case 'n':
        if (!Literal("null", 4)) return false;
        out.kind_ = CpJson::Kind::Null;
        return true;
      default:
        out.kind_ = CpJson::Kind::Number;
        return NumberValue(out.number_);
    }
  }

  bool ArrayValue(CpJson& out, int depth) {
    out.kind_ = CpJson::Kind::Array;
    ++p_;
    SkipBlanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      out.elements_.emplace_back();
      if (!Value(out.elements_.back(), depth + 1)) return false;
      SkipBlanks();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      break;
    }
    if (p_ >= end_ || *p_ != ']') return false;
    ++p_;
    return true;
  }

  // Members are looked up through a small open-addressed index once an
  // object grows past a handful, so a frame of thousands of members does not
  // cost a quadratic key search.
  static constexpr std::size_t INDEX_FROM = 8;

  bool ObjectValue(CpJson& out, int depth) {
    out.kind_ = CpJson::Kind::Object;
    ++p_;
    SkipBlanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::vector<std::uint32_t> index;  // slot -> member position + 1; 0 = empty
    std::string key;
    for (;;) {
      SkipBlanks();
      if (p_ >= end_ || *p_ != '"') return false;
      key.clear();
      if (!String(key)) return false;
      SkipBlanks();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      CpJson value;
      if (!Value(value, depth + 1)) return false;
      Store(out.members_, index, key, std::move(value));
      SkipBlanks();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  static void Store(std::vector<CpJson::Member>& members, std::vector<std::uint32_t>& index, std::string& key,
                    CpJson&& value) {
    if (members.size() < INDEX_FROM) {
      for (auto& m : members) {
        if (m.first == key) {
          m.second = std::move(value);
          return;
        }
      }
      members.emplace_back(std::move(key), std::move(value));
      if (members.size() == INDEX_FROM) Reindex(members, index, 4 * INDEX_FROM);
      return;
    }
    const std::size_t mask = index.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(key)&mask;
    while (index[slot] != 0) {
      auto& m = members[index[slot] - 1];
      if (m.first == key) {
        m.second = std::move(value);
        return;
      }
      slot = (slot + 1) & mask;
    }
    members.emplace_back(std::move(key), std::move(value));
    index[slot] = static_cast<std::uint32_t>(members.size());
    if (members.size() * 2 > index.size()) Reindex(members, index, index.size() * 2);
  }

  static void Reindex(const std::vector<CpJson::Member>& members, std::vector<std::uint32_t>& index,
                      std::size_t slots) {
    index.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t slot = std::hash<std::string_view>{}(members[i].first) & mask;
      while (index[slot] != 0) slot = (slot + 1) & mask;
      index[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // At the opening quote; leaves the cursor after the closing one.
  bool String(std::string& out) {
    ++p_;
    for (;;) {
      // Copy the run of plain bytes in one piece.
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ != run) {
        const auto n = static_cast<std::size_t>(p_ - run);
        if (out.size() + n > CP_JSON_MAX_STRING_BYTES) {
          p_ = run + (CP_JSON_MAX_STRING_BYTES - out.size());
          return false;
        }
        out.append(reinterpret_cast<const char*>(run), n);
      }
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      // A backslash escape.
      if (out.size() >= CP_JSON_MAX_STRING_BYTES) return false;
      ++p_;
      if (p_ >= end_) return false;
      switch (*p_) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++p_;
          char32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            char32_t low;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + (cp - 0xD800) * 1024 + (low - 0xDC00);
          }
          platform::utf8::append(out, cp);
          if (out.size() > CP_JSON_MAX_STRING_BYTES) return false;
          continue;  // Hex4 left the cursor after the digits
        }
        default: return false;
      }
      ++p_;
    }
  }

  bool Hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) {
        p_ += i;
        return false;
      }
      cp = cp * 16 + static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // The JSON number grammar; the token then converts as strtod would in the
  // C locale. Short decimal tokens take the exact path (an integer mantissa
  // and a power of ten both held exactly by a double give one correctly
  // rounded operation, the same result strtod gives).
  bool NumberValue(double& out) {
    const unsigned char* start = p_;
    const unsigned char* q = p_;
    bool negative = false;
    if (q < end_ && *q == '-') {
      negative = true;
      ++q;
    }
    std::uint64_t mantissa = 0;
    bool exact = true;  // mantissa still within 2^53
    int exponent = 0;
    auto take_digit = [&](unsigned char d, bool fraction) {
      if (exact) {
        mantissa = mantissa * 10 + (d - '0');
        if (mantissa > (std::uint64_t{1} << 53)) exact = false;
        if (fraction) --exponent;
      }
    };
    if (q >= end_ || !is_digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && is_digit(*q)) take_digit(*q++, false);
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (q >= end_ || !is_digit(*q)) {
        p_ = q;
        return false;
      }
      while (q < end_ && is_digit(*q)) take_digit(*q++, true);
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || !is_digit(*q)) {
        p_ = q;
        return false;
      }
      exact = false;  // exponents go the general way
      while (q < end_ && is_digit(*q)) ++q;
    }
    const auto length = static_cast<std::size_t>(q - start);
    if (length > CP_JSON_MAX_NUMBER_TOKEN) return false;
    if (exact && exponent >= -22) {
      double v = static_cast<double>(mantissa);
      if (exponent < 0) v /= EXACT_POWERS_OF_TEN[-exponent];
      out = negative ? -v : v;
      p_ = q;
      return true;
    }
    char token[CP_JSON_MAX_NUMBER_TOKEN + 1];
    std::memcpy(token, start, length);
    token[length] = '\0';
    char* stop = nullptr;
    const double v = strtod_l(token, &stop, c_locale());
    // An underflow gives the tiny or zero result; an overflow is not finite.
    if (stop != token + length || !std::isfinite(v)) return false;
    out = v;
    p_ = q;
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t values_ = 0;
};

bool CpJsonParse(const char* text, std::size_t length, CpJson* out, std::size_t* error_offset) {
  if (out != nullptr) *out = CpJson();
  if (text == nullptr || out == nullptr) {
    if (error_offset != nullptr) *error_offset = 0;
    return false;
  }
  CpJsonParser parser(text, length);
  CpJson value;
  if (!parser.Document(value)) {
    if (error_offset != nullptr) *error_offset = parser.Offset();
    return false;
  }
  *out = std::move(value);
  return true;
}

// ---------------------------------------------------------------------------
// Text conversions

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  if (utf8.empty()) return out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    const platform::utf8::Decoded d = platform::utf8::decode(p + i, n - i);
    append_utf16_unit(out, d.valid ? d.cp : 0xFFFD);
    i += d.len;
  }
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  if (wide.empty()) return out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = wide[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + (cp - 0xD800) * 1024 + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    platform::utf8::append(out, cp);
  }
  return out;
}

std::u16string ClipWide(std::u16string_view text, std::size_t max_chars) {
  if (max_chars == 0) return {};
  if (text.size() <= max_chars) return std::u16string(text);
  std::size_t keep = max_chars > 1 ? max_chars - 1 : 1;
  if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  std::u16string out(text.substr(0, keep));
  out.push_back(u'\u2026');
  return out;
}

std::u16string TruncateUnits(std::u16string_view text, std::size_t units) {
  if (text.size() <= units) return std::u16string(text);
  std::size_t n = units;
  if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return std::u16string(text.substr(0, n));
}

}  // namespace talvenor::provider
