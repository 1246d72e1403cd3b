/*
 * Reproduces the text behaviour of Python built-ins on UTF-8 strings: repr and %-formatting of a
 * dynamic value, json.dumps, number parsing, strip, case mapping, difflib matching and rounding.
 * Code-point walks go through for_each_cp, which turns the bytes of an invalid sequence into
 * surrogates from U+DC80 to U+DCFF, so that append_utf8 can write them back unchanged. Character
 * properties come from sorted tables in the included .inc files, searched by bisection. Builders
 * append to a string passed in, and thin wrappers return a new one. The lasting state is the
 * SequenceMatcher index, built once from the second sequence, and a C locale handle in
 * parse_float.
 */
#include "core/pytext.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <unordered_map>

#include "platform/utf8.h"

namespace talvenor::core::pytext {

namespace {

// A range with both ends included. Tables of these must be sorted and free of overlaps, because a
// lookup bisects for the last range starting at or before a code point and tests that one alone.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "core/pytext_tables.inc"

// One code point to one. The table must be sorted by `from` for the binary search in
// append_mapped.
struct CaseMap1 {
  char32_t from;
  char32_t to;
};
// For mappings that grow to as many as three code points, the shape needed to turn U+00DF into
// "SS". Sorted by `from` as well.
struct CaseMapN {
  char32_t from;
  char32_t to[3];  // unused places are 0
};

#include "core/pytext_case_tables.inc"
#include "core/pytext_alnum_table.inc"

constexpr char kHexLower[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------
// UTF-8

namespace utf8 = platform::utf8;

// Python's str -> UTF-8 with "surrogateescape": an escaped byte goes back out
// as that byte; any other surrogate has no UTF-8 form and becomes U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  // ASCII bytes always decode, so only bytes from 0x80 up are ever escaped: U+DCFF goes out as
  // byte 0xFF.
  if (cp >= 0xDC80 && cp <= 0xDCFF) {
    out.push_back(static_cast<char>(cp - 0xDC00));
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    out += "\xEF\xBF\xBD";
  } else {
    utf8::append(out, cp);
  }
}

// Walks `text` as Python code points: valid sequences, and one U+DC80+byte per byte of
// an invalid sequence. f(cp, byte_offset, byte_length).
template <typename F>
void for_each_cp(std::string_view text, F&& f) {
  // Read as unsigned, since a plain char may be negative and would then pass the test against
  // 0x80.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      f(static_cast<char32_t>(p[i]), i, std::size_t{1});
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(p + i, n - i);
    if (d.valid) {
      f(d.cp, i, d.len);
      i += d.len;
    } else {
      // Byte 0xE9 arrives as U+DCE9. Each byte gets a call of its own with length 1, so the
      // offsets given to f still cover the text without gaps.
      for (std::size_t k = 0; k < d.len; ++k) f(static_cast<char32_t>(0xDC00 + p[i + k]), i + k, std::size_t{1});
      i += d.len;
    }
  }
}

// Gives Python's len() of the text rather than its size in bytes: an accented letter stored in two
// bytes counts once, and an invalid sequence counts once per byte.
std::size_t count_cps(std::string_view text) {
  std::size_t count = 0;
  for_each_cp(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
  return count;
}

// Byte length of the first `max_cps` code points of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t max_cps) {
  std::size_t count = 0;
  std::size_t end = text.size();
  bool done = false;
  for_each_cp(text, [&](char32_t, std::size_t off, std::size_t) {
    // for_each_cp has no way to stop early, so the flag turns the remaining calls into no-ops.
    if (done) return;
    // Getting here with the count already full means that this code point is one too many, and its
    // offset is the cut. For an "aéb" with max_cps 2 that is offset 3. A text that is short enough
    // keeps `end` at its full size.
    if (count == max_cps) {
      end = off;
      done = true;
      return;
    }
    ++count;
  });
  return end;
}

// Writes exactly `digits` lower-case digits, highest first, with leading zeros: 0x1F with 4 digits
// gives 001f. Higher bits are dropped, so the caller picks a width that fits.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexLower[(v >> shift) & 0xF]);
}

// ---------------------------------------------------------------------------------------
// repr

void append_repr_text(std::string& out, std::string_view text, bool ascii_only) {
  bool squote = false, dquote = false;
  // Looking at bytes is enough, because an ASCII quote never occurs inside a multi-byte UTF-8
  // sequence.
  for (char ch : text) {
    if (ch == '\'') squote = true;
    else if (ch == '"') dquote = true;
  }
  // Double quotes are used only when the text has a single quote and no double one. With both
  // kinds present the single quote is kept as delimiter and escaped inside.
  const char quote = (squote && !dquote) ? '"' : '\'';
  out.reserve(out.size() + text.size() + 2);
  out.push_back(quote);
  for_each_cp(text, [&](char32_t cp, std::size_t off, std::size_t len) {
    if (cp < 0x80) {
      const char c = static_cast<char>(cp);
      if (c == quote || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (cp < 0x20 || cp == 0x7F) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else {
        out.push_back(c);
      }
      return;
    }
    if (!ascii_only && is_printable(cp)) {
      out.append(text.substr(off, len));
      return;
    }
    if (cp <= 0xFF) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  });
  out.push_back(quote);
}

// Shortest round-trip digits of a finite double: digits without a point, and the
// decimal exponent of the first digit (value = d.ddd * 10^exp).
struct ShortestDigits {
  bool negative;
  // Not to be read as a C string: ndigits holds the length. 17 digits are the most a double needs
  // to read back unchanged, so 24 places are enough.
  char digits[24];
  int ndigits;
  int exp;
};

// Takes apart the scientific text of to_chars: -1234.5 prints as -1.2345e+03 and gives negative,
// the digits 12345, ndigits 5 and exp 3. The value must be finite, because "inf" and "nan" do not
// have this shape.
ShortestDigits shortest_digits(double d) {
  ShortestDigits r{};
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    r.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') r.digits[r.ndigits++] = *p;
    ++p;
  }
  int e = 0;
  if (p < end) {
    ++p;  // 'e'
    bool neg = false;
    // from_chars accepts no leading plus, so the exponent's sign is taken off by hand.
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    std::from_chars(p, end, e);
    if (neg) e = -e;
  }
  r.exp = e;
  return r;
}

// float.__repr__ with chosen spellings for the non-finite values.
void append_float(std::string& out, double d, std::string_view nan_text, std::string_view inf_text) {
  // Tested before anything looks at the sign, so a NaN is written without a minus.
  if (std::isnan(d)) {
    out.append(nan_text);
    return;
  }
  if (std::isinf(d)) {
    if (d < 0) out.push_back('-');
    out.append(inf_text);
    return;
  }
  const ShortestDigits s = shortest_digits(d);
  // to_chars writes the sign of negative zero too, so -0.0 comes out as "-0.0".
  if (s.negative) out.push_back('-');
  const std::string_view digits(s.digits, static_cast<std::size_t>(s.ndigits));
  // Python's repr keeps fixed notation for exponents from -4 to 15: 1e15 prints as
  // 1000000000000000.0 but 1e16 as 1e+16, and 0.0001 stays while 0.00001 becomes 1e-05.
  if (s.exp >= -4 && s.exp < 16) {
    if (s.exp >= 0) {
      // exp + 1 digits belong before the point. 1500 has the digits "15" and exp 3, so int_len is
      // 4: two zeros and ".0" are added. 1234.5 has more digits than that and is split after the
      // fourth.
      const auto int_len = static_cast<std::size_t>(s.exp) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits.substr(0, int_len));
        out.push_back('.');
        out.append(digits.substr(int_len));
      }
    } else {
      out += "0.";
      // 0.00123 has exp -3, so two zeros stand between the point and the digits 123.
      out.append(static_cast<std::size_t>(-s.exp - 1), '0');
      out.append(digits);
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    int e = s.exp;
    out.push_back(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    // The exponent has at least two digits, as in 1e-05, while 1e+100 keeps its three.
    if (e < 10) out.push_back('0');
    char buf[8];
    const auto res = std::to_chars(buf, buf + sizeof buf, e);
    out.append(buf, res.ptr);
  }
}

void append_int(std::string& out, std::int64_t v) {
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Declared ahead because append_seq and append_repr_impl call each other.
void append_repr_impl(std::string& out, const PyValue& v, bool ascii_only);

void append_seq(std::string& out, const std::vector<PyValue>& items, bool ascii_only) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_repr_impl(out, items[i], ascii_only);
  }
}

// Recurses once per level of nesting, so the depth of the value decides how much stack is used.
// `ascii_only` is handed down unchanged and reaches strings at any depth, dict keys included.
void append_repr_impl(std::string& out, const PyValue& v, bool ascii_only) {
  switch (v.kind()) {
    case PyValue::Kind::None:
      out += "None";
      return;
    case PyValue::Kind::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case PyValue::Kind::Int:
      // Int covers two stored forms. The unsigned one is tested first, so a value beyond the int64
      // range is not read through as_int.
      if (v.is_big_unsigned()) append_uint(out, v.as_uint());
      else append_int(out, v.as_int());
      return;
    case PyValue::Kind::Float:
      append_float(out, v.as_float(), "nan", "inf");
      return;
    case PyValue::Kind::Str:
      append_repr_text(out, v.as_str(), ascii_only);
      return;
    case PyValue::Kind::List:
      out.push_back('[');
      append_seq(out, v.as_list(), ascii_only);
      out.push_back(']');
      return;
    case PyValue::Kind::Tuple: {
      const auto& items = v.as_tuple().items;
      out.push_back('(');
      append_seq(out, items, ascii_only);
      // A tuple with one item needs the trailing comma, as in (1,), because (1) is just a number
      // in Python.
      if (items.size() == 1) out.push_back(',');
      out.push_back(')');
      return;
    }
    case PyValue::Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        append_repr_impl(out, k, ascii_only);
        out += ": ";
        append_repr_impl(out, val, ascii_only);
      }
      out.push_back('}');
      return;
    }
  }
}

// Converts either JSON flavour, depth first. Dict entries follow the iterator's order: insertion
// order for ordered_json, sorted keys for plain json. A discarded value becomes None, and binary
// data becomes a list of its byte values.
template <typename Json>
PyValue from_json(const Json& j) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
      return PyValue();
    case value_t::boolean:
      return PyValue(j.template get<bool>());
    case value_t::number_integer:
      return PyValue(j.template get<std::int64_t>());
    case value_t::number_unsigned:
      return PyValue(j.template get<std::uint64_t>());
    case value_t::number_float:
      return PyValue(j.template get<double>());
    case value_t::string:
      return PyValue(*j.template get_ptr<const std::string*>());
    case value_t::array: {
      PyList list;
      list.reserve(j.size());
      for (const auto& item : j) list.push_back(from_json(item));
      return PyValue(std::move(list));
    }
    case value_t::object: {
      PyDict dict;
      dict.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) dict.emplace_back(PyValue(it.key()), from_json(it.value()));
      return PyValue(std::move(dict));
    }
    case value_t::binary: {
      PyList list;
      for (auto b : j.get_binary()) list.push_back(PyValue(static_cast<std::int64_t>(b)));
      return PyValue(std::move(list));
    }
  }
  return PyValue();
}

}  // namespace

// -----------------------------------------------------------------------------------------
// PyValue

PyValue::PyValue(const nlohmann::ordered_json& j) : PyValue(from_json(j)) {}
// Goes through the same template as the ordered flavour, so the two constructors differ only in
// the member order they see.
PyValue::PyValue(const nlohmann::json& j) : PyValue(from_json(j)) {}

// The case numbers are positions of the alternatives in v_, so a change to the order of the
// variant's types must be repeated here. Positions 2 and 3 are the two stored forms of an integer.
PyValue::Kind PyValue::kind() const noexcept {
  switch (v_.index()) {
    case 0: return Kind::None;
    case 1: return Kind::Bool;
    case 2:
    case 3: return Kind::Int;
    case 4: return Kind::Float;
    case 5: return Kind::Str;
    case 6: return Kind::List;
    case 7: return Kind::Tuple;
    default: return Kind::Dict;
  }
}

std::string_view PyValue::type_name() const noexcept {
  switch (kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
  }
  return "object";
}

namespace {

// bool is included because Python treats True and False as the numbers 1 and 0.
bool is_number(const PyValue& v) { return v.is_bool() || v.is_int() || v.is_float(); }

// Compares two numbers exactly (Python compares int and float by value).
bool numbers_equal(const PyValue& a, const PyValue& b) {
  // Reduces a value either to a double or to a sign and a 64-bit magnitude. Signed and unsigned
  // integers can then be compared without first forcing them into one type.
  auto as_parts = [](const PyValue& v, bool& is_f, double& f, bool& neg, std::uint64_t& mag) {
    is_f = false;
    if (v.is_bool()) {
      neg = false;
      mag = v.as_bool() ? 1 : 0;
    } else if (v.is_big_unsigned()) {
      neg = false;
      mag = v.as_uint();
    } else if (v.is_int()) {
      const std::int64_t i = v.as_int();
      neg = i < 0;
      // Subtracting in unsigned arithmetic is well defined even for INT64_MIN, whose magnitude of
      // 2^63 does not fit into an int64.
      mag = neg ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    } else {
      is_f = true;
      f = v.as_float();
    }
  };
  bool af, bf, an = false, bn = false;
  double ad = 0, bd = 0;
  std::uint64_t am = 0, bm = 0;
  as_parts(a, af, ad, an, am);
  as_parts(b, bf, bd, bn, bm);
  // Plain double comparison, so NaN equals nothing and 0.0 equals -0.0.
  if (af && bf) return ad == bd;
  if (!af && !bf) return am == bm && (an == bn || am == 0);
  // int vs float: equal only when the float is integral and converts exactly.
  const double d = af ? ad : bd;
  const bool ineg = af ? bn : an;
  const std::uint64_t imag = af ? bm : am;
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // The constant is 2^64. No stored integer reaches it, and from there on the cast below would be
  // undefined.
  if (std::fabs(d) >= 18446744073709551616.0) return false;
  const bool dneg = d < 0;
  // The float goes to an integer and not the other way round: 9007199254740993 converted to double
  // would round to 9007199254740992.0 and wrongly compare equal to it.
  const auto dmag = static_cast<std::uint64_t>(std::fabs(d));
  return dmag == imag && (dneg == ineg || imag == 0);
}

}  // namespace

// Numbers compare by value across kinds, so True, 1 and 1.0 are equal. Otherwise the kinds must
// match, which keeps a list unequal to a tuple with the same items. Lists and tuples come back to
// this operator for each pair of items.
bool operator==(const PyValue& a, const PyValue& b) {
  if (is_number(a) && is_number(b)) return numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PyValue::Kind::None: return true;
    case PyValue::Kind::Str: return a.as_str() == b.as_str();
    case PyValue::Kind::List: return a.as_list() == b.as_list();
    case PyValue::Kind::Tuple: return a.as_tuple().items == b.as_tuple().items;
    case PyValue::Kind::Dict: {
      const auto& da = a.as_dict();
      const auto& db = b.as_dict();
      if (da.size() != db.size()) return false;
      // Dicts are equal whatever the order of their entries. With equal sizes and distinct keys it
      // is enough to find each entry of one in the other. The search is linear for each key, so
      // the cost grows with the square of the size.
      for (const auto& entry : da) {
        auto it = std::find_if(db.begin(), db.end(), [&](const auto& p) { return p.first == entry.first; });
        if (it == db.end() || !(it->second == entry.second)) return false;
      }
      return true;
    }
    // Two numbers have been dealt with at the top, so Bool, Int and Float do not get here.
    default: return false;
  }
}

// -----------------------------------------------------------------------------------------
// repr / str

void append_repr(std::string& out, const PyValue& v) { append_repr_impl(out, v, false); }

std::string repr(const PyValue& v) {
  std::string out;
  append_repr_impl(out, v, false);
  return out;
}

// Like repr, but non-ASCII characters are escaped even when printable: U+00E9 comes out as \xe9.
std::string ascii(const PyValue& v) {
  std::string out;
  append_repr_impl(out, v, true);
  return out;
}

// Only a string at the top level comes out bare. Strings inside a container keep their quotes,
// because containers use repr for their items.
std::string str(const PyValue& v) {
  if (v.is_str()) return v.as_str();
  return repr(v);
}

std::string repr_bytes(std::string_view data) {
  // Follows the same quote choice as append_repr_text. The data is not decoded, so each byte from
  // 0x7F up is escaped by itself and the two bytes of U+00E9 become \xc3\xa9.
  const bool dq = data.find('\'') != std::string_view::npos && data.find('"') == std::string_view::npos;
  const char quote = dq ? '"' : '\'';
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b";
  out.push_back(quote);
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr_str(std::string_view text) {
  std::string out;
  append_repr_text(out, text, false);
  return out;
}

std::string repr_float(double d) {
  std::string out;
  append_float(out, d, "nan", "inf");
  return out;
}

void append_repr_float(std::string& out, double d) { append_float(out, d, "nan", "inf"); }

// Writes a float with at most `precision` significant digits and no needless zeros. With precision
// 6, 0.5 gives "0.5" and 12 gives "12.0"; with precision 3, 1234.5 has exponent 3, which is not
// below 2, and gives "1.23e+03".
std::string format_general(double x, int precision) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Keeps at least one digit and bounds the text so that both forms below fit into buf.
  const int p = std::clamp(precision, 1, 300);
  char buf[700];
  // The decimal exponent after rounding to p digits decides the form; unlike %g, an
  // exponent of p - 1 already takes the exponent form, since ".0" would not fit.
  std::snprintf(buf, sizeof buf, "%.*e", p - 1, x);
  std::string sci(buf);
  const std::size_t epos = sci.find('e');
  // Read from the rounded text, because rounding can carry into a new digit: 9.9996 with 4 digits
  // becomes 1.000e+01, whose exponent is 1 and not 0.
  const int exponent = std::atoi(sci.c_str() + epos + 1);
  auto strip_zeros = [](std::string digits) {
    // Zeros may go only after a point; in a whole number they carry value.
    if (digits.find('.') == std::string::npos) return digits;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (!digits.empty() && digits.back() == '.') digits.pop_back();
    return digits;
  };
  if (exponent < -4 || exponent >= p - 1) return strip_zeros(sci.substr(0, epos)) + sci.substr(epos);
  // Keeps p significant digits: 0.5 with p = 6 has exponent -1, so it is printed with 6 decimals
  // as 0.500000 and then stripped.
  std::snprintf(buf, sizeof buf, "%.*f", p - 1 - exponent, x);
  std::string fixed = strip_zeros(buf);
  if (fixed.find('.') == std::string::npos) fixed += ".0";
  return fixed;
}

bool is_printable(char32_t cp) noexcept {
  if (cp >= 0x20 && cp < 0x7F) return true;
  if (cp > 0x10FFFF) return false;
  // Last range whose first code point is <= cp.
  const auto* end = std::end(kUnprintable);
  const auto* it = std::upper_bound(std::begin(kUnprintable), end, cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (it == std::begin(kUnprintable)) return true;
  --it;
  // The table lists what is not printable, so a code point in a gap between two ranges is
  // printable. is_alnum lists its members and therefore tests the other way round.
  return cp > it->last;
}

bool is_alnum(char32_t cp) noexcept {
  // Setting bit 0x20 folds upper case to lower case. The neighbours '@' and '[' become 0x60 and
  // 0x7B, just outside a to z.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  // Last range whose first code point is <= cp.
  const auto* it = std::upper_bound(std::begin(kAlnum), std::end(kAlnum), cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (it == std::begin(kAlnum)) return false;
  --it;
  return cp <= it->last;
}

bool is_space(char32_t cp) noexcept {
  // Python also counts the separators 0x1C to 0x1F as whitespace, unlike C's isspace.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return std::binary_search(std::begin(kSpaces), std::end(kSpaces), cp);
}

// -----------------------------------------------------------------------------------------
// %-formatting

namespace {

// Each flag has its own bit, so flags can come in any order or be repeated and still gather in one
// number.
enum Flag : unsigned { kLeft = 1, kSign = 2, kBlank = 4, kAlt = 8, kZero = 16 };

// The first argument is the name of the Python exception that the error stands for. Being noreturn
// lets functions such as int_text and float_arg end on these calls without a return value.
[[noreturn]] void type_error(const std::string& msg) { throw FormatError("TypeError", msg); }
[[noreturn]] void value_error(const std::string& msg) { throw FormatError("ValueError", msg); }

// Integer value of a PyValue for %d/%x/...: sign and magnitude digits in `base`.
struct IntText {
  bool negative = false;
  // The magnitude alone. The sign is kept apart so that emit_number can put zeros between the two.
  std::string digits;
};

// Division yields the lowest digit first, so the buffer is filled from its end. 72 places would
// hold even the 64 digits of a binary number. Zero has its own return because the loop would write
// nothing for it.
std::string uint_digits(std::uint64_t mag, int base, bool upper) {
  if (mag == 0) return "0";
  char buf[72];
  char* p = buf + sizeof buf;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (mag) {
    *--p = alphabet[mag % static_cast<unsigned>(base)];
    mag /= static_cast<unsigned>(base);
  }
  return std::string(p, buf + sizeof buf);
}

// Floats are accepted for base 10 alone, where the fraction is cut off: %d of 3.9 gives 3, while
// %x of 3.9 raises TypeError. The error texts name the conversion letter, which is why `conv` is
// passed along.
IntText int_text(const PyValue& v, char conv, int base, bool upper) {
  IntText r;
  if (v.is_bool()) {
    r.digits = v.as_bool() ? "1" : "0";
    return r;
  }
  if (v.is_big_unsigned()) {
    r.digits = uint_digits(v.as_uint(), base, upper);
    return r;
  }
  if (v.is_int()) {
    const std::int64_t i = v.as_int();
    r.negative = i < 0;
    r.digits = uint_digits(r.negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i), base,
                           upper);
    return r;
  }
  if (v.is_float() && base == 10) {
    const double d = v.as_float();
    if (std::isnan(d)) value_error("cannot convert float NaN to integer");
    if (std::isinf(d)) throw FormatError("OverflowError", "cannot convert float infinity to integer");
    const double t = std::trunc(d);
    // -0.5 truncates to -0.0, which is not below 0, so it prints as 0 without a minus.
    r.negative = t < 0;
    // The largest double has 309 digits before the point, so 400 places are enough.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(t));  // exact for every integral double
    r.digits = buf;
    return r;
  }
  if (base == 10) {
    type_error(std::string("%") + conv + " format: a real number is required, not " + std::string(v.type_name()));
  }
  type_error(std::string("%") + conv + " format: an integer is required, not " + std::string(v.type_name()));
}

// Pads a numeric field: sign, prefix ("0x"), then digits, with Python's width rules.
void emit_number(std::string& out, char sign, std::string_view prefix, std::string_view body, unsigned flags,
                 std::size_t width) {
  const std::size_t len = (sign ? 1 : 0) + prefix.size() + body.size();
  // The padding is spent in one place only. For -42 and width 8 there are 5 places: spaces in
  // front of the sign by default, zeros after sign and prefix with the 0 flag (-0000042), or
  // spaces at the end with the - flag. When both flags are given, - wins.
  std::size_t pad = width > len ? width - len : 0;
  if (pad && !(flags & kLeft) && !(flags & kZero)) {
    out.append(pad, ' ');
    pad = 0;
  }
  if (sign) out.push_back(sign);
  out.append(prefix);
  if (pad && !(flags & kLeft)) {
    out.append(pad, '0');
    pad = 0;
  }
  out.append(body);
  if (pad) out.append(pad, ' ');
}

// Text is cut to the precision first and then padded, so %5.2s of "abc" gives three spaces and
// "ab". Both limits count code points, not bytes. The 0 flag has no effect on text, and a negative
// precision means that none was given.
void emit_text(std::string& out, std::string_view text, unsigned flags, std::size_t width, long precision) {
  if (precision >= 0) text = text.substr(0, prefix_bytes(text, static_cast<std::size_t>(precision)));
  std::size_t pad = 0;
  if (width) {
    const std::size_t n = count_cps(text);
    pad = width > n ? width - n : 0;
  }
  if (pad && !(flags & kLeft)) out.append(pad, ' ');
  out.append(text);
  if (pad && (flags & kLeft)) out.append(pad, ' ');
}

// Integers above 2^53 may be rounded by the conversion, as a double cannot hold them all.
double float_arg(const PyValue& v) {
  if (v.is_float()) return v.as_float();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_big_unsigned()) return static_cast<double>(v.as_uint());
  if (v.is_int()) return static_cast<double>(v.as_int());
  type_error("must be real number, not " + std::string(v.type_name()));
}

void format_float(std::string& out, double d, char conv, unsigned flags, std::size_t width, long precision) {
  const bool upper = conv == 'F' || conv == 'E' || conv == 'G';
  if (precision < 0) precision = 6;
  // The sign is settled here and only the magnitude is printed below, so that zeros can be padded
  // in between. signbit also catches -0.0, and a NaN gets no minus.
  char sign = 0;
  if (std::signbit(d) && !std::isnan(d)) sign = '-';
  else if (flags & kSign) sign = '+';
  else if (flags & kBlank) sign = ' ';
  if (!std::isfinite(d)) {
    emit_number(out, sign, {}, std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf"), flags, width);
    return;
  }
  char c_format[32];
  // Builds a C format such as "%#.3g". Width and sign are left out because emit_number adds them
  // by Python's rules.
  std::snprintf(c_format, sizeof c_format, "%%%s.%ld%c", (flags & kAlt) ? "#" : "", precision, conv);
  char small[128];
  const double mag = std::fabs(d);
  // snprintf returns the length it needs even when the text did not fit. %f of 1e300 is longer
  // than `small`, so it is printed again into a string of the right size.
  int n = std::snprintf(small, sizeof small, c_format, mag);
  if (n < 0) value_error("float formatting failed");
  if (static_cast<std::size_t>(n) < sizeof small) {
    emit_number(out, sign, {}, std::string_view(small, static_cast<std::size_t>(n)), flags, width);
    return;
  }
  // One place more for the terminating zero, which the resize below takes off again.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), c_format, mag);
  big.resize(static_cast<std::size_t>(n));
  emit_number(out, sign, {}, big, flags, width);
}

struct Unicode {
  char32_t cp;
  std::size_t len;
};

// Reads the character at i, which must lie inside the text. An invalid sequence yields its first
// byte only, escaped in the same way as in for_each_cp.
Unicode cp_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const utf8::Decoded d = utf8::decode(p, s.size() - i);
  if (!d.valid) return {static_cast<char32_t>(0xDC00 + p[0]), 1};
  return {d.cp, d.len};
}

}  // namespace

std::string percent_format(std::string_view fmt, std::span<const PyValue> args) {
  // Python's state: a tuple of args, or one non-tuple value (here: a single dict,
  // which also serves the "%(key)s" lookups).
  const PyValue* dict = (args.size() == 1 && args[0].is_dict()) ? &args[0] : nullptr;
  const PyValue* single = dict;
  long arglen = dict ? -1 : static_cast<long>(args.size());
  // The pair -1 and -2 stands for one value not yet used. next_arg sees -2 < -1, hands out *single
  // and moves argidx to -1, so a second request without a new key fails. With plain arguments the
  // same test simply counts up to their number.
  long argidx = dict ? -2 : 0;
  auto next_arg = [&]() -> const PyValue& {
    if (argidx < arglen) {
      const long idx = argidx++;
      if (arglen < 0) return *single;
      return args[static_cast<std::size_t>(idx)];
    }
    type_error("not enough arguments for format string");
  };

  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  const std::size_t n = fmt.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    // A '%' as the last character starts a conversion that never comes.
    if (i >= n) value_error("incomplete format");
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    if (fmt[i] == '(') {
      if (!dict) type_error("format requires a mapping");
      int depth = 1;
      const std::size_t key_start = ++i;
      // Parentheses may nest inside a key, so %(a(b))s looks up "a(b)". The loop stops one past
      // the closing parenthesis, hence the i - 1 when the key is cut out.
      while (i < n && depth > 0) {
        if (fmt[i] == '(') ++depth;
        else if (fmt[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) value_error("incomplete format key");
      const std::string_view key = fmt.substr(key_start, i - 1 - key_start);
      const PyValue* found = nullptr;
      // Looks through the entries in order; a key that is not a string cannot match.
      for (const auto& [k, val] : dict->as_dict()) {
        if (k.is_str() && k.as_str() == key) {
          found = &val;
          break;
        }
      }
      if (!found) throw FormatError("KeyError", repr_str(key));
      // The value found becomes a fresh single argument for next_arg, so one key may be used any
      // number of times.
      single = found;
      arglen = -1;
      argidx = -2;
    }
    unsigned flags = 0;
    for (; i < n; ++i) {
      const char c = fmt[i];
      if (c == '-') flags |= kLeft;
      else if (c == '+') flags |= kSign;
      else if (c == ' ') flags |= kBlank;
      else if (c == '#') flags |= kAlt;
      else if (c == '0') flags |= kZero;
      else break;
    }
    std::size_t width = 0;
    if (i < n && fmt[i] == '*') {
      const PyValue& w = next_arg();
      if (!w.is_int() && !w.is_bool()) type_error("* wants int");
      // An unsigned value too large for as_int is taken as LLONG_MAX, which the INT_MAX test below
      // then refuses.
      long long wv = w.is_bool() ? w.as_bool() : (w.is_big_unsigned() ? LLONG_MAX : w.as_int());
      // A negative width from '*' means left-justified: -5 with 42 gives "42" and three spaces.
      if (wv < 0) {
        flags |= kLeft;
        wv = -wv;
      }
      if (wv > INT_MAX) value_error("width too big");
      width = static_cast<std::size_t>(wv);
      ++i;
    } else {
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        width = width * 10 + static_cast<std::size_t>(fmt[i] - '0');
        // Tested after each digit, so the number cannot overflow however many digits follow.
        if (width > INT_MAX) value_error("width too big");
        ++i;
      }
    }
    long precision = -1;
    if (i < n && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, unlike no point at all, which leaves -1.
      precision = 0;
      if (i < n && fmt[i] == '*') {
        const PyValue& p = next_arg();
        if (!p.is_int() && !p.is_bool()) type_error("* wants int");
        long long pv = p.is_bool() ? p.as_bool() : (p.is_big_unsigned() ? LLONG_MAX : p.as_int());
        // A negative precision from '*' counts as 0, where C would act as if none had been given.
        if (pv < 0) pv = 0;
        if (pv > INT_MAX) value_error("precision too big");
        precision = static_cast<long>(pv);
        ++i;
      } else {
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          precision = precision * 10 + (fmt[i] - '0');
          if (precision > INT_MAX) value_error("precision too big");
          ++i;
        }
      }
    }
    while (i < n && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= n) value_error("incomplete format");
    const std::size_t conv_pos = i;
    // Decoded as a whole character so that the error below can report a non-ASCII one by its full
    // number.
    const Unicode conv_cp = cp_at(fmt, i);
    i += conv_cp.len;
    // Taken before the conversion is looked at, so too few arguments are reported ahead of an
    // unknown conversion character.
    const PyValue& arg = next_arg();
    // '?' is no conversion, so a non-ASCII character ends up in the default case.
    const char conv = conv_cp.cp < 0x80 ? static_cast<char>(conv_cp.cp) : '?';
    switch (conv) {
      case 's':
        if (arg.is_str()) emit_text(out, arg.as_str(), flags, width, precision);
        else emit_text(out, repr(arg), flags, width, precision);
        break;
      case 'r':
        emit_text(out, repr(arg), flags, width, precision);
        break;
      case 'a':
        emit_text(out, ascii(arg), flags, width, precision);
        break;
      // Accepts a string of one character, counted in code points, or a number that names a code
      // point; True and False count as 1 and 0.
      case 'c': {
        std::string ch;
        if (arg.is_str() && count_cps(arg.as_str()) == 1) {
          ch = arg.as_str();
        } else if (arg.is_int() || arg.is_bool()) {
          const bool ok = arg.is_bool() || (!arg.is_big_unsigned() && arg.as_int() >= 0 && arg.as_int() <= 0x10FFFF);
          if (!ok) throw FormatError("OverflowError", "%c arg not in range(0x110000)");
          append_utf8(ch, static_cast<char32_t>(arg.is_bool() ? arg.as_bool() : arg.as_int()));
        } else {
          type_error("%c requires int or char");
        }
        // The precision is left out on purpose of the call: %.0c still prints its character.
        emit_text(out, ch, flags, width, -1);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const int base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
        IntText t = int_text(arg, conv, base, conv == 'X');
        // The precision sets a minimum number of digits: %.5d of 42 gives 00042. These zeros
        // become part of the number before sign, prefix and width are added.
        if (precision > 0 && t.digits.size() < static_cast<std::size_t>(precision)) {
          t.digits.insert(0, static_cast<std::size_t>(precision) - t.digits.size(), '0');
        }
        char sign = 0;
        if (t.negative) sign = '-';
        else if (flags & kSign) sign = '+';
        else if (flags & kBlank) sign = ' ';
        std::string_view prefix;
        // Python marks octal with "0o", where C would write a single 0. The decimal conversions
        // get no prefix.
        if (flags & kAlt) prefix = conv == 'x' ? "0x" : conv == 'X' ? "0X" : conv == 'o' ? "0o" : "";
        emit_number(out, sign, prefix, t.digits, flags, width);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        format_float(out, float_arg(arg), conv, flags, width, precision);
        break;
      default: {
        char msg[128];
        // A character that cannot be shown appears as '?', with its real number in the brackets.
        // The index counts code points, as a Python string index does, and not bytes.
        const char shown = (conv_cp.cp >= 31 && conv_cp.cp <= 126) ? conv : '?';
        std::snprintf(msg, sizeof msg, "unsupported format character '%c' (0x%x) at index %zu", shown,
                      static_cast<unsigned>(conv_cp.cp), count_cps(fmt.substr(0, conv_pos)));
        value_error(msg);
      }
    }
  }
  // Plain arguments must all be used up, while a dict may stay unread, as Python allows for a
  // mapping.
  if (argidx < arglen && !dict) type_error("not all arguments converted during string formatting");
  return out;
}

// -----------------------------------------------------------------------------------------
// json.dumps

namespace {

// Writes JSON by walking a value depth first. It holds a reference to the output and views of the
// separators, so both must outlive it. `level` is the number of open containers and affects
// indentation alone.
struct Dumper {
  std::string& out;
  bool ensure_ascii;
  bool sort_keys;
  // Can be true with an empty indent_unit: an indent of 0 puts each item on a line of its own
  // without leading spaces.
  bool indented;
  std::string indent_unit;
  std::string_view item_sep;
  std::string_view key_sep;

  void newline(int level) {
    out.push_back('\n');
    for (int i = 0; i < level; ++i) out.append(indent_unit);
  }

  void string(const std::string& s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
      // Copy the run of characters that need no escape in one go.
      std::size_t j = i;
      if (ensure_ascii) {
        while (j < n && p[j] >= 0x20 && p[j] < 0x7F && p[j] != '"' && p[j] != '\\') ++j;
      } else {
        while (j < n && p[j] >= 0x20 && p[j] < 0x80 && p[j] != '"' && p[j] != '\\') ++j;
      }
      if (j > i) {
        out.append(s.data() + i, j - i);
        i = j;
        if (i >= n) break;
      }
      const unsigned char c = p[i];
      if (c < 0x80) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            out += "\\u00";
            out.push_back(kHexLower[c >> 4]);
            out.push_back(kHexLower[c & 0xF]);
        }
        ++i;
        continue;
      }
      const utf8::Decoded d = utf8::decode(p + i, n - i);
      // An invalid sequence becomes a single U+FFFD whatever its length, unlike repr, which
      // escapes each byte.
      const char32_t cp = d.valid ? d.cp : 0xFFFD;
      if (!ensure_ascii) {
        if (d.valid) out.append(s.data() + i, d.len);
        else out += "\xEF\xBF\xBD";
      } else if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        out += "\\u";
        append_hex(out, 0xD800 + (v >> 10), 4);
        out += "\\u";
        append_hex(out, 0xDC00 + (v & 0x3FF), 4);
      } else {
        out += "\\u";
        append_hex(out, cp, 4);
      }
      i += d.len;
    }
    out.push_back('"');
  }

  void value(const nlohmann::ordered_json& j, int level) {
    using nlohmann::detail::value_t;
    switch (j.type()) {
      case value_t::null:
      case value_t::discarded:
        out += "null";
        return;
      case value_t::boolean:
        out += j.get<bool>() ? "true" : "false";
        return;
      case value_t::number_integer:
        append_int(out, j.get<std::int64_t>());
        return;
      case value_t::number_unsigned:
        append_uint(out, j.get<std::uint64_t>());
        return;
      case value_t::number_float:
        // These are the spellings of Python's json module; the JSON standard itself has no such
        // numbers.
        append_float(out, j.get<double>(), "NaN", "Infinity");
        return;
      case value_t::string:
        string(*j.get_ptr<const std::string*>());
        return;
      case value_t::binary: {
        // JSON has no bytes: write them as a list of numbers.
        const auto& bin = j.get_binary();
        out.push_back('[');
        for (std::size_t i = 0; i < bin.size(); ++i) {
          if (i) out.append(item_sep);
          append_int(out, bin[i]);
        }
        out.push_back(']');
        return;
      }
      case value_t::array: {
        // An empty container stays on one line even with indentation on.
        if (j.empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : j) {
          if (!first) out.append(item_sep);
          first = false;
          if (indented) newline(level + 1);
          value(item, level + 1);
        }
        if (indented) newline(level);
        out.push_back(']');
        return;
      }
      case value_t::object: {
        if (j.empty()) {
          out += "{}";
          return;
        }
        out.push_back('{');
        const auto& obj = *j.get_ptr<const nlohmann::ordered_json::object_t*>();
        auto member = [&](const std::string& key, const nlohmann::ordered_json& v, bool first) {
          if (!first) out.append(item_sep);
          if (indented) newline(level + 1);
          string(key);
          out.append(key_sep);
          value(v, level + 1);
        };
        // Sorts pointers, so the document keeps its own order and no member is copied. std::string
        // compares bytes as unsigned values, which for valid UTF-8 is the same as code point
        // order.
        if (sort_keys && obj.size() > 1) {
          std::vector<const nlohmann::ordered_json::object_t::value_type*> members;
          members.reserve(obj.size());
          for (const auto& kv : obj) members.push_back(&kv);
          std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
          bool first = true;
          for (const auto* kv : members) {
            member(kv->first, kv->second, first);
            first = false;
          }
        } else {
          bool first = true;
          for (const auto& kv : obj) {
            member(kv.first, kv.second, first);
            first = false;
          }
        }
        if (indented) newline(level);
        out.push_back('}');
        return;
      }
    }
  }
};

}  // namespace

void dumps_append(std::string& out, const nlohmann::ordered_json& j, const DumpOptions& options) {
  // The separators start out empty because their defaults depend on whether the output is
  // indented.
  Dumper d{out, options.ensure_ascii, options.sort_keys, options.indent.has_value(), {}, {}, {}};
  if (d.indented && *options.indent > 0) d.indent_unit.assign(static_cast<std::size_t>(*options.indent), ' ');
  // With indentation the comma is followed by a line break, so the default drops the space that
  // would otherwise end each line. The views point into `options`, which has to live until the
  // call is over.
  d.item_sep = options.item_separator ? std::string_view(*options.item_separator)
                                      : (d.indented ? std::string_view(",") : std::string_view(", "));
  d.key_sep = options.key_separator ? std::string_view(*options.key_separator) : std::string_view(": ");
  d.value(j, 0);
}

std::string dumps(const nlohmann::ordered_json& j, const DumpOptions& options) {
  std::string out;
  dumps_append(out, j, options);
  return out;
}

// Escapes non-ASCII, keeps member order and writes no spaces, as in {"a":[1,2]}. compact_size
// counts the bytes of exactly this form, so a change to these settings must be made there too.
std::string dumps_compact(const nlohmann::ordered_json& j) {
  std::string out;
  Dumper d{out, true, false, false, {}, ",", ":"};
  d.value(j, 0);
  return out;
}

namespace {

std::size_t compact_string_size(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        size += 1;
      } else if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
        size += 2;
      } else {
        size += 6;
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(p + i, n - i);
    // A code point beyond U+FFFF takes two escapes of 6. An invalid sequence counts as the one
    // escape of U+FFFD.
    size += (d.valid && d.cp >= 0x10000) ? 12 : 6;
    i += d.len;
  }
  return size;
}

std::size_t digits_of(std::uint64_t v) {
  // Starts at 1 so that 0 counts as one digit; 999 is divided twice and gives 3.
  std::size_t k = 1;
  while (v >= 10) {
    v /= 10;
    ++k;
  }
  return k;
}

}  // namespace

std::size_t compact_text_size(std::string_view text) { return compact_string_size(text); }

// Gives the length of dumps_compact's result without building the text. Only floats are really
// formatted, since their length follows from the shortest digits. The walk recurses like
// Dumper::value, and each case has to mirror the one there.
std::size_t compact_size(const nlohmann::ordered_json& j) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
      return 4;
    case value_t::boolean:
      return j.get<bool>() ? 4 : 5;
    case value_t::number_integer: {
      const std::int64_t v = j.get<std::int64_t>();
      // Adding 1 before negating keeps INT64_MIN from overflowing. For -5 this is 4 + 1 = 5, one
      // digit, and one more place for the minus.
      if (v < 0) return 1 + digits_of(static_cast<std::uint64_t>(-(v + 1)) + 1);
      return digits_of(static_cast<std::uint64_t>(v));
    }
    case value_t::number_unsigned:
      return digits_of(j.get<std::uint64_t>());
    case value_t::number_float: {
      std::string buf;
      append_float(buf, j.get<double>(), "NaN", "Infinity");
      return buf.size();
    }
    case value_t::string:
      return compact_string_size(*j.get_ptr<const std::string*>());
    case value_t::binary: {
      const auto& bin = j.get_binary();
      // Two brackets and a comma between neighbours: three bytes of one digit each take 2 + 2 + 3
      // = 7.
      std::size_t size = 2 + (bin.empty() ? 0 : bin.size() - 1);
      for (auto b : bin) size += digits_of(b);
      return size;
    }
    case value_t::array: {
      std::size_t size = 2 + (j.empty() ? 0 : j.size() - 1);
      for (const auto& item : j) size += compact_size(item);
      return size;
    }
    case value_t::object: {
      std::size_t size = 2 + (j.empty() ? 0 : j.size() - 1);
      // The 1 is the colon. {"a":1} counts 2 + 3 + 1 + 1 = 7.
      for (const auto& kv : j.items()) size += compact_string_size(kv.key()) + 1 + compact_size(kv.value());
      return size;
    }
  }
  return 0;
}

// -----------------------------------------------------------------------------------------
// strip

namespace {

// Walks the whole text once, noting where the first kept code point begins and where the last one
// ends. Even a one-sided strip reads to the end. The result is a view into `text` and is valid
// only as long as its storage.
template <typename Pred>
std::string_view strip_impl(std::string_view text, bool left, bool right, Pred&& is_stripped) {
  std::size_t first_kept = std::string_view::npos;
  std::size_t last_kept_end = 0;
  for_each_cp(text, [&](char32_t cp, std::size_t off, std::size_t len) {
    if (is_stripped(cp)) return;
    if (first_kept == std::string_view::npos) first_kept = off;
    last_kept_end = off + len;
  });
  // Nothing is kept, so stripping either side leaves an empty view.
  if (first_kept == std::string_view::npos) return (left || right) ? text.substr(0, 0) : text;
  const std::size_t begin = left ? first_kept : 0;
  const std::size_t end = right ? last_kept_end : text.size();
  return text.substr(begin, end - begin);
}

std::string_view strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
  // `chars` is a set and not a prefix or suffix: stripping "xy" from "xyabcyx" leaves "abc". Both
  // texts are decoded in the same way, so an invalid byte in the set matches the same invalid byte
  // in the text.
  const std::u32string set = decode_surrogateescape(chars);
  return strip_impl(text, left, right, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
}

}  // namespace

std::string_view strip(std::string_view text) { return strip_impl(text, true, true, is_space); }
std::string_view lstrip(std::string_view text) { return strip_impl(text, true, false, is_space); }
std::string_view rstrip(std::string_view text) { return strip_impl(text, false, true, is_space); }
std::string_view strip(std::string_view text, std::string_view chars) { return strip_chars(text, chars, true, true); }
std::string_view lstrip(std::string_view text, std::string_view chars) { return strip_chars(text, chars, true, false); }
std::string_view rstrip(std::string_view text, std::string_view chars) { return strip_chars(text, chars, false, true); }

// -----------------------------------------------------------------------------------------
// int() / float()

namespace {

// Python's first step of int()/float(): Unicode decimal digits become ASCII digits and
// Unicode whitespace becomes a space; any other non-ASCII character makes the text
// unparseable (nullopt). Returns the text unchanged when it is plain ASCII.
std::optional<std::string> to_ascii_number(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The walk cannot be stopped, so a bad character is only noted here and judged afterwards.
  bool bad = false;
  for_each_cp(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      return;
    }
    if (is_space(cp)) {
      out.push_back(' ');
      return;
    }
    // kDigitZeros holds the zero of each run of ten digits, in order. The entry before upper_bound
    // is the nearest zero at or below cp: U+0663 is 3 above U+0660 and becomes '3'. A distance of
    // 10 or more means that cp is no digit.
    const auto* it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
    if (it != std::begin(kDigitZeros) && cp - *(it - 1) < 10) {
      out.push_back(static_cast<char>('0' + (cp - *(it - 1))));
      return;
    }
    bad = true;
  });
  if (bad) return std::nullopt;
  return out;
}

inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// 99 is above the largest base of 36, so an unknown character always fails the caller's test
// against the base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Follows Python's int(text, base), where base 0 takes the base from the prefix. nullopt stands
// both for text that Python would refuse and for a value outside int64, a limit that Python does
// not have.
std::optional<std::int64_t> parse_int(std::string_view text, int base) {
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  const auto converted = to_ascii_number(text);
  if (!converted) return std::nullopt;
  std::string_view s = trim_ascii(*converted);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Folds a letter to lower case and gives a zero byte past the end, so the prefix tests need no
  // length checks.
  auto lower_at = [&](std::size_t k) { return k < s.size() ? static_cast<char>(s[k] | 0x20) : '\0'; };
  bool error_if_nonzero = false;
  if (base == 0) {
    if (s.empty() || s[0] != '0') base = 10;
    else if (lower_at(1) == 'x') base = 16;
    else if (lower_at(1) == 'o') base = 8;
    else if (lower_at(1) == 'b') base = 2;
    else {
      // Old C-style octal ("010") is refused; zeros alone are fine.
      error_if_nonzero = true;
      base = 10;
    }
  }
  // A prefix is also allowed when its own base is given, so "0xff" gives 255 for base 16 as for
  // base 0. With base 16, "0b1" has no prefix: b is a digit there and the result is 177.
  if (!s.empty() && s[0] == '0' &&
      ((base == 16 && lower_at(1) == 'x') || (base == 8 && lower_at(1) == 'o') || (base == 2 && lower_at(1) == 'b'))) {
    s.remove_prefix(2);
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);  // one underscore may follow the prefix
  }
  // Catches empty text, a bare sign and a bare prefix such as "0x", as well as a leading
  // underscore.
  if (s.empty() || s[0] == '_') return std::nullopt;
  std::uint64_t mag = 0;
  bool overflow = false;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      // Underscores may stand only singly and between digits: 1_000 is 1000, while 1__0 and 1_ are
      // refused.
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    const int dv = digit_value(c);
    if (dv >= base) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    // Asked before multiplying: mag * b + dv fits exactly when mag is at most (UINT64_MAX - dv) /
    // b.
    if (mag > (UINT64_MAX - static_cast<std::uint64_t>(dv)) / b) overflow = true;
    else mag = mag * b + static_cast<std::uint64_t>(dv);
    prev = c;
  }
  if (prev == '_') return std::nullopt;
  if (overflow) return std::nullopt;
  if (error_if_nonzero && mag != 0) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: -9223372036854775808 is allowed
    // although its magnitude is INT64_MAX + 1.
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Checks Python's float syntax by hand and leaves only the conversion to the library. Text that
// does not fit gives nullopt, while a number too large for a double gives infinity.
std::optional<double> parse_float(std::string_view text) {
  const auto converted = to_ascii_number(text);
  if (!converted) return std::nullopt;
  std::string_view s = trim_ascii(*converted);
  if (s.empty()) return std::nullopt;
  // Underscores only between two digits; they are dropped.
  std::string clean;
  if (s.find('_') != std::string_view::npos) {
    clean.reserve(s.size());
    char prev = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
      const char c = s[k];
      if (c == '_') {
        // "1_0.5" becomes 10.5, while "1_.5" and "_1" are refused.
        if (!(prev >= '0' && prev <= '9')) return std::nullopt;
      } else {
        if (prev == '_' && !(c >= '0' && c <= '9')) return std::nullopt;
        clean.push_back(c);
      }
      prev = c;
    }
    if (prev == '_') return std::nullopt;
    // `clean` is declared outside this block because s views it until the end of the function.
    s = clean;
  }
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // Folds only the first text, so the second must be given in lower case.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if ((a[k] | 0x20) != b[k]) return false;
    return true;
  };
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // A sign in front of nan is accepted and dropped.
  if (iequals(body, "nan")) return std::nan("");
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t k = 0;
  // Digits are counted on both sides of the point, so "5." and ".5" pass and a lone "." does not.
  std::size_t mant_digits = 0;
  while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++mant_digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++mant_digits;
  }
  if (mant_digits == 0) return std::nullopt;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp_digits;
    // An exponent letter without digits, as in "1e", is refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over makes the text invalid, be it "1.5x" or a hexadecimal form such as "0x10".
  if (k != body.size()) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range || res.ptr != body.data() + body.size()) {
    // Overflow gives inf and underflow 0.0, as strtod reports them.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminated string, hence the copy. The fixed C locale keeps '.' as the
    // decimal point whatever the process has set: "1e999" ends up here and gives infinity.
    const std::string copy(body);
    value = strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  // Applying the sign at the end makes "-0" come out as -0.0.
  return negative ? -value : value;
}

// -----------------------------------------------------------------------------------------
// difflib

struct SequenceMatcher::Index {
  // The positions of each code point in b, in ascending order; longest_match relies on that order
  // to stop early.
  std::unordered_map<char32_t, std::vector<std::size_t>> b2j;
  // How often each code point occurs in b. Kept apart from b2j because popular entries are erased
  // there, while quick_ratio needs the full counts.
  std::unordered_map<char32_t, std::size_t> fullbcount;
};

SequenceMatcher::SequenceMatcher(std::u32string a, std::u32string b, bool autojunk)
    : a_(std::move(a)), b_(std::move(b)) {
  chain_b(autojunk);
}

SequenceMatcher SequenceMatcher::from_utf8(std::string_view a, std::string_view b, bool autojunk) {
  return SequenceMatcher(decode_surrogateescape(a), decode_surrogateescape(b), autojunk);
}

// The index depends on b alone and stays valid, so comparing one b with many a's builds it only
// once, as get_close_matches does.
void SequenceMatcher::set_seq1(std::u32string a) { a_ = std::move(a); }

void SequenceMatcher::chain_b(bool autojunk) {
  auto index = std::make_shared<Index>();
  for (std::size_t j = 0; j < b_.size(); ++j) index->b2j[b_[j]].push_back(j);
  for (char32_t c : b_) ++index->fullbcount[c];
  const std::size_t n = b_.size();
  if (autojunk && n >= 200) {
    // In a long text a code point found in more than about one percent of the places is dropped
    // from the index. With 200 code points ntest is 3, so a fourth occurrence removes it.
    const std::size_t ntest = n / 100 + 1;
    for (auto it = index->b2j.begin(); it != index->b2j.end();) {
      if (it->second.size() > ntest) it = index->b2j.erase(it);
      else ++it;
    }
  }
  index_ = std::move(index);
}

// j2len of difflib as two arrays indexed by j + 1 (the run ending at b[j] for the previous
// and the current a[i]), cleared through the lists of entries touched; reused across calls.
struct SequenceMatcher::Scratch {
  // The touched lists hold the indices written, so clearing a row costs no more than filling it.
  // Index 0 is never written and serves as the empty run before b[0].
  std::vector<std::size_t> prev, cur, prev_touched, cur_touched;
  explicit Scratch(std::size_t lb) : prev(lb + 1, 0), cur(lb + 1, 0) {}
};

SequenceMatcher::Match SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                           std::size_t bhi) const {
  // Cuts the ends to the real lengths so that a range that is too large cannot read past either
  // string.
  ahi = std::min(ahi, a_.size());
  bhi = std::min(bhi, b_.size());
  // A new scratch costs time and memory in proportion to b; get_matching_blocks shares one among
  // its searches instead.
  Scratch scratch(b_.size());
  return longest_match(alo, ahi, blo, bhi, scratch);
}

SequenceMatcher::Match SequenceMatcher::longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                      std::size_t bhi, Scratch& sc) const {
  // Without an isjunk function nothing is junk; elements dropped as "popular" are only
  // missing from b2j, and the extension loops below can still grow a match over them.
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // After row i, prev[j + 1] holds the length of the common run ending at a[i] and b[j]. A run can
  // only continue along the diagonal, so its new length is prev[j] + 1. For "xab" and "ab", row 1
  // finds length 1 at b[0] and row 2 finds 2 at b[1], which puts the start at 2 + 1 - 2 = 1 in a.
  for (std::size_t i = alo; i < ahi; ++i) {
    auto it = index_->b2j.find(a_[i]);
    if (it != index_->b2j.end()) {
      for (std::size_t j : it->second) {
        // Positions ascend, so those before the range are skipped and the first one beyond it ends
        // the scan.
        if (j < blo) continue;
        if (j >= bhi) break;
        const std::size_t k = sc.prev[j] + 1;
        sc.cur[j + 1] = k;
        sc.cur_touched.push_back(j + 1);
        // Only a strictly longer run replaces the best, so among equals the one starting earliest
        // in a, and then in b, is kept.
        if (k > bestsize) {
          besti = i + 1 - k;
          bestj = j + 1 - k;
          bestsize = k;
        }
      }
    }
    // The old row is zeroed before the swap, so the next row starts with an empty `cur`.
    for (std::size_t t : sc.prev_touched) sc.prev[t] = 0;
    sc.prev_touched.clear();
    std::swap(sc.prev, sc.cur);
    std::swap(sc.prev_touched, sc.cur_touched);
  }
  // The last row is cleared too, which leaves the scratch all zero; otherwise its run lengths
  // would carry over into the next range searched with it.
  for (std::size_t t : sc.prev_touched) sc.prev[t] = 0;
  sc.prev_touched.clear();
  while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return {besti, bestj, bestsize};
}

// Finds the longest match, then treats what lies to its left and right in the same way. The ranges
// wait on an explicit stack, so long texts cannot exhaust the call stack. Blocks are therefore
// found out of order and must be sorted before they are merged.
std::vector<SequenceMatcher::Match> SequenceMatcher::get_matching_blocks() const {
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
  std::vector<Match> blocks;
  Scratch scratch(b_.size());
  while (!queue.empty()) {
    const Range r = queue.back();
    queue.pop_back();
    const Match m = longest_match(r.alo, r.ahi, r.blo, r.bhi, scratch);
    if (m.size) {
      blocks.push_back(m);
      // A remainder that is empty in either sequence cannot match and is not queued.
      if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
      if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const Match& x, const Match& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return x.size < y.size;
  });
  std::vector<Match> collapsed;
  std::size_t i1 = 0, j1 = 0, k1 = 0;
  for (const Match& m : blocks) {
    // Blocks that touch in both sequences are joined: 2 code points at 0 and 0 followed by 3 at 2
    // and 2 become one block of 5. A k1 of 0 means that no block is pending.
    if (i1 + k1 == m.a && j1 + k1 == m.b) {
      k1 += m.size;
    } else {
      if (k1) collapsed.push_back({i1, j1, k1});
      i1 = m.a;
      j1 = m.b;
      k1 = m.size;
    }
  }
  if (k1) collapsed.push_back({i1, j1, k1});
  // difflib ends the list with an empty block at both ends, so callers always get at least one
  // element.
  collapsed.push_back({a_.size(), b_.size(), 0});
  return collapsed;
}

namespace {
// Twice the matches over the total length: "abcd" and "bcde" share 3 of 8 code points, which gives
// 0.75. Two empty sequences count as equal.
double calculate_ratio(std::size_t matches, std::size_t length) {
  if (length) return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
  return 1.0;
}
}  // namespace

double SequenceMatcher::ratio() const {
  std::size_t matches = 0;
  for (const Match& m : get_matching_blocks()) matches += m.size;
  return calculate_ratio(matches, a_.size() + b_.size());
}

// An upper bound for ratio() that ignores order: it counts the code points the two texts have in
// common, each as often as it occurs in both.
double SequenceMatcher::quick_ratio() const {
  std::unordered_map<char32_t, std::ptrdiff_t> avail;
  std::size_t matches = 0;
  for (char32_t c : a_) {
    auto it = avail.find(c);
    std::ptrdiff_t numb;
    if (it != avail.end()) {
      numb = it->second;
    } else {
      auto f = index_->fullbcount.find(c);
      numb = f == index_->fullbcount.end() ? 0 : static_cast<std::ptrdiff_t>(f->second);
    }
    // `avail` holds how many of this code point b has left. If b has one 'a' and a has two, the
    // first finds 1 and matches, the second finds 0 and does not.
    avail[c] = numb - 1;
    if (numb > 0) ++matches;
  }
  return calculate_ratio(matches, a_.size() + b_.size());
}

// The cheapest upper bound: no more code points can match than the shorter text has.
double SequenceMatcher::real_quick_ratio() const {
  return calculate_ratio(std::min(a_.size(), b_.size()), a_.size() + b_.size());
}

double sequence_ratio(std::string_view a, std::string_view b) { return SequenceMatcher::from_utf8(a, b).ratio(); }

std::vector<std::string> get_close_matches(std::string_view word, std::span<const std::string> possibilities, int n,
                                           double cutoff) {
  if (n <= 0) throw std::invalid_argument("n must be > 0: " + std::to_string(n));
  // Written as a negated range test so that a NaN cutoff is refused as well.
  if (!(cutoff >= 0.0 && cutoff <= 1.0)) throw std::invalid_argument("cutoff must be in [0.0, 1.0]: " + repr_float(cutoff));
  struct Scored {
    double score;
    std::u32string key;
    // Points into `possibilities`, which outlives the result list; the text is copied only for the
    // matches returned.
    const std::string* text;
  };
  std::vector<Scored> result;
  // The word is the second sequence, so its index is built once and each candidate only replaces
  // the first.
  SequenceMatcher s(std::u32string(), decode_surrogateescape(word));
  for (const std::string& x : possibilities) {
    s.set_seq1(decode_surrogateescape(x));
    // Neither bound is ever below ratio(), so a candidate dropped here could not have reached the
    // cutoff. The cheaper one is asked first, which spares the costly block search.
    if (s.real_quick_ratio() >= cutoff && s.quick_ratio() >= cutoff) {
      const double r = s.ratio();
      if (r >= cutoff) result.push_back({r, decode_surrogateescape(x), &x});
    }
  }
  // heapq.nlargest on (score, x): score first, then the text, both descending.
  std::stable_sort(result.begin(), result.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key > b.key;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < result.size() && i < static_cast<std::size_t>(n); ++i) out.push_back(*result[i].text);
  return out;
}

// -----------------------------------------------------------------------------------------
// UTF-8 helpers

std::u32string decode_surrogateescape(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_cp(text, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept { return utf8::is_valid(text); }

// Valid text comes back unchanged, and each sequence that decode rejects becomes one U+FFFD,
// however many bytes it covers.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(p + i, n - i);
    if (d.valid) out.append(text.data() + i, d.len);
    else out += "\xEF\xBF\xBD";
    i += d.len;
  }
  return out;
}

// -----------------------------------------------------------------------------------------
// str.lower / str.upper

namespace {

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  const auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.first; });
  // The first test must come first: with no range starting at or before cp, std::prev would step
  // outside the table.
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

// Looks for a single mapping first and then for a longer one; a code point in neither table is its
// own mapping. Both tables must be sorted by `from`.
template <std::size_t N1, std::size_t NN>
void append_mapped(std::string& out, char32_t cp, const CaseMap1 (&one)[N1], const CaseMapN (&many)[NN]) {
  const auto it = std::lower_bound(std::begin(one), std::end(one), cp,
                                   [](const CaseMap1& m, char32_t c) { return m.from < c; });
  if (it != std::end(one) && it->from == cp) {
    append_utf8(out, it->to);
    return;
  }
  const auto jt = std::lower_bound(std::begin(many), std::end(many), cp,
                                   [](const CaseMapN& m, char32_t c) { return m.from < c; });
  if (jt != std::end(many) && jt->from == cp) {
    for (char32_t t : jt->to) {
      // Zeros only fill the unused places of the mapping and are not part of the text.
      if (t) append_utf8(out, t);
    }
    return;
  }
  append_utf8(out, cp);
}

// U+03A3 lower-cases to final sigma after a cased letter that is not followed by one
// (case-ignorable code points in between are skipped on both sides).
bool final_sigma(const std::u32string& cps, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    const char32_t c = cps[--j];
    if (in_ranges(kCaseIgnorable, c)) continue;
    before = in_ranges(kCasedOnly, c);
    break;
  }
  // Without a cased letter before it, a sigma standing alone or at the start of a word keeps the
  // normal form.
  if (!before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    const char32_t c = cps[k];
    if (in_ranges(kCaseIgnorable, c)) continue;
    // The first code point that is not ignorable decides: a cased letter means that the word goes
    // on.
    return !in_ranges(kCasedOnly, c);
  }
  // Only ignorable code points or the end of the text follow, so the sigma closes the word.
  return true;
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Pure ASCII needs neither tables nor context, so it is mapped byte by byte without decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // The final-sigma context looks at the whole text, so decode all of it.
  const std::u32string cps = decode_surrogateescape(text);
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (cp == 0x3A3) {
      append_utf8(out, final_sigma(cps, k) ? 0x3C2 : 0x3C3);
      continue;
    }
    append_mapped(out, cp, kLower1, kLowerN);
  }
  return out;
}

// Upper case needs no context, unlike the sigma in lower(), so each code point is mapped during
// the walk. The result may be longer than the input.
std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_cp(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp));
    } else {
      append_mapped(out, cp, kUpper1, kUpperN);
    }
  });
  return out;
}

// Rounds the exact binary value, ties to even, as Python's round does: 2.5 to 0 digits gives 2.0.
// A fast path in plain arithmetic handles common values, and the rest go through decimal text.
// Throws std::overflow_error if the rounded value does not fit into a double.
double round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond these the result is x itself, or a signed zero (Python's bounds).
  if (ndigits > 323) return x;
  // The product keeps the sign of x, so a negative value gives -0.0.
  if (ndigits < -308) return 0.0 * x;
  if (ndigits < 0) {
    const double p = std::pow(10.0, -ndigits);
    // Negative digits round to tens, hundreds and so on: 1250 with -2 gives 12.5, then 12 by ties
    // to even, then 1200.
    const double y = std::nearbyint(x / p) * p;
    if (!std::isfinite(y)) throw std::overflow_error("rounded value too large to represent");
    return y;
  }
  // Most values are settled without text: x * 10^n as a double plus its exact
  // error (fma) gives the exact product's nearest integer, ties to even, and
  // one correctly rounded division reads it back as printf + strtod would.
  if (ndigits <= 22) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // 10^22 is the largest power of ten that a double holds exactly, hence the limit of 22 digits:
    // the error term below counts only the product's rounding.
    const double p = kPow10[ndigits];
    const double y = x * p;
    // From 2^52 up a double has no fraction bits left, so the test for a half below would tell
    // nothing.
    if (std::fabs(y) < 0x1p52) {
      const double e = std::fma(x, p, -y);  // x * p == y + e exactly
      double r = std::nearbyint(y);
      const double t = y - r;  // exact; below a half by at least y's ulp unless it is a half
      // A half in y may itself come from rounding, and e tells on which side the true product
      // lies. 2.675 to 2 digits gives y = 267.5 with e below 0; nearbyint picks 268, t is -0.5,
      // and r goes back to 267, so the result is 2.67.
      if (t == 0.5 && e > 0) r += 1;
      if (t == -0.5 && e < 0) r -= 1;
      // -0.4 to 0 digits gives -0.0, with the sign of x, as in Python.
      if (r == 0) return std::copysign(0.0, x);
      return r / p;
    }
  }
  // printf rounds the exact binary value to the digits asked, ties to even,
  // as Python's own correctly rounded dtoa does.
  char buf[400 + 330];
  // 730 places cover the longest case: a sign, 309 digits, the point, 323 decimals and the
  // terminating zero.
  const int n = std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return x;
  const double y = std::strtod(buf, nullptr);
  if (!std::isfinite(y)) throw std::overflow_error("rounded value too large to represent");
  return y;
}

// Whitespace may separate bytes but not the two digits of one: "ab cd" gives two bytes, while "a
// bcd" fails at position 1.
std::string bytes_fromhex(std::string_view text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Always throws, so the code after a call never works with a negative digit value.
  auto fail = [](std::size_t pos) {
    throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " + std::to_string(pos));
  };
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    const int hi = digit(c);
    if (hi < 0) fail(i);
    // An odd digit at the end has no partner and is reported at the position just past it: "abc"
    // fails at 3.
    const int lo = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (lo < 0) fail(i + 1);
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string isoformat_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so a time before 1970 falls on the right day and in_day
  // is never negative: one microsecond before the epoch gives 1969-12-31T23:59:59.999999.
  const auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  const year_month_day ymd{day};
  const auto in_day = us - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto frac = (in_day - h - m - s).count();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // Like Python's isoformat, leaves out a zero fraction and otherwise writes all six digits: 1500
  // microseconds give .001500.
  if (frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

// Splits at the line ends of Python's str.splitlines and returns views into `text` without them,
// valid only while its storage lives. Line ends beyond ASCII are recognised by their UTF-8 bytes:
// C2 85 is U+0085, and E2 80 A8 and E2 80 A9 are U+2028 and U+2029.
std::vector<std::string_view> splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t brk = 0;
    if (c == '\r') {
      // "\r\n" counts as one line end; taken singly it would produce an extra empty line.
      brk = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      brk = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      brk = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      brk = 3;
    }
    if (brk == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += brk;
    start = i;
  }
  // A line end at the very end opens no further line: "a\n" gives one line and "a\n\n" gives two,
  // the second empty.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace talvenor::core::pytext
