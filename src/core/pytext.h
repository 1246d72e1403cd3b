#pragma once

// Texts in the forms of Python's standard library: repr/str of values, %-formatting,
// json.dumps variants, str.strip, int()/float() parsing and difflib similarity.
//
// Text is UTF-8. Where Python would hold a lone surrogate (bytes read with
// "surrogateescape"), a byte that is not part of valid UTF-8 stands for U+DC80+byte:
// repr() writes it as '\udcXX', str() passes the byte through unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::core::pytext {

class PyValue;

// Python list / tuple / dict (dict keeps insertion order; keys may be any value).
using PyList = std::vector<PyValue>;
struct PyTuple {
  std::vector<PyValue> items;
};
using PyDict = std::vector<std::pair<PyValue, PyValue>>;

// A small Python value: None, bool, int, float, str, list, tuple or dict.
// Integers are int64; values above INT64_MAX (from unsigned types or JSON) keep their
// exact value as uint64.
class PyValue {
 public:
  enum class Kind { None, Bool, Int, Float, Str, List, Tuple, Dict };

  PyValue() noexcept : v_(std::monostate{}) {}
  PyValue(std::nullptr_t) noexcept : v_(std::monostate{}) {}
  PyValue(bool b) noexcept : v_(b) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && std::is_signed_v<T>,
                             int> = 0>
  PyValue(T i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                             int> = 0>
  PyValue(T u) noexcept {
    if (static_cast<std::uint64_t>(u) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(u);
    } else {
      v_ = static_cast<std::uint64_t>(u);
    }
  }
  // A plain char is a one-character text, as Python has no char type.
  PyValue(char c) : v_(std::string(1, c)) {}
  PyValue(double d) noexcept : v_(d) {}
  PyValue(float f) noexcept : v_(static_cast<double>(f)) {}
  PyValue(const char* s) : v_(s ? std::string(s) : std::string()) {}
  PyValue(std::string s) noexcept : v_(std::move(s)) {}
  PyValue(std::string_view s) : v_(std::string(s)) {}
  PyValue(PyList l) : v_(std::move(l)) {}
  PyValue(PyTuple t) : v_(std::move(t)) {}
  PyValue(PyDict d) : v_(std::move(d)) {}
  // JSON null/bool/int/float/string/array/object map to None/bool/int/float/str/list/dict.
  PyValue(const nlohmann::ordered_json& j);
  PyValue(const nlohmann::json& j);

  static PyValue tuple(std::vector<PyValue> items) { return PyValue(PyTuple{std::move(items)}); }
  static PyValue list(std::vector<PyValue> items) { return PyValue(PyList(std::move(items))); }

  Kind kind() const noexcept;
  bool is_none() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_int() const noexcept {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_float() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_str() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_list() const noexcept { return std::holds_alternative<PyList>(v_); }
  bool is_tuple() const noexcept { return std::holds_alternative<PyTuple>(v_); }
  bool is_dict() const noexcept { return std::holds_alternative<PyDict>(v_); }

  // Accessors; calling the wrong one throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  // True when the int is held as uint64 (above INT64_MAX).
  bool is_big_unsigned() const noexcept { return std::holds_alternative<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_str() const { return std::get<std::string>(v_); }
  const PyList& as_list() const { return std::get<PyList>(v_); }
  const PyTuple& as_tuple() const { return std::get<PyTuple>(v_); }
  const PyDict& as_dict() const { return std::get<PyDict>(v_); }
  PyList& as_list() { return std::get<PyList>(v_); }
  PyDict& as_dict() { return std::get<PyDict>(v_); }

  // Python's type name: "NoneType", "bool", "int", "float", "str", "list", "tuple", "dict".
  std::string_view type_name() const noexcept;

  // Python equality (1 == 1.0 == True; 'a' == 'a'; containers element-wise).
  friend bool operator==(const PyValue& a, const PyValue& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, PyList,
               PyTuple, PyDict>
      v_;
};

// repr(x) and str(x) as Python 3 writes them.
std::string repr(const PyValue& v);
std::string str(const PyValue& v);
// ascii(x): repr with every non-ASCII character escaped.
std::string ascii(const PyValue& v);
// repr of a text / of a float alone (the same as repr(PyValue(...))).
std::string repr_str(std::string_view text);
std::string repr_float(double d);
// repr of a bytes value: b'..' (b".." when it holds ' and no "), printable
// ASCII as is, \\ \t \n \r and the quote escaped, other bytes as \xNN.
std::string repr_bytes(std::string_view data);
// Appending forms, for callers that build one output string.
void append_repr(std::string& out, const PyValue& v);
void append_repr_float(std::string& out, double d);
// format(x, ".N") of a float: N significant digits in the general form, with at
// least one digit after the point in fixed form (2.0, 3.1, 1e+01, 1.2e+01).
// A precision of 0 counts as 1.
std::string format_general(double x, int precision);

// The error Python's `%` operator raises (TypeError, ValueError, KeyError, OverflowError).
// `python_type()` names the Python exception; what() is Python's message.
class FormatError : public std::runtime_error {
 public:
  FormatError(std::string python_type, const std::string& message)
      : std::runtime_error(message), type_(std::move(python_type)) {}
  const std::string& python_type() const noexcept { return type_; }

 private:
  std::string type_;
};

// `fmt % args` as Python does with a tuple of args: %s %r %a %d %i %u %x %X %o %c
// %f %F %e %E %g %G %%, flags "-+ 0#", width, precision and "*"; "%(name)s" takes the
// value from a single dict argument. Throws FormatError with Python's message on a
// mismatch (too few / too many arguments, wrong type, bad conversion character).
std::string percent_format(std::string_view fmt, std::span<const PyValue> args);

// Call it qualified (pytext::format) so that std::format never competes through ADL.
template <typename... Args>
std::string format(std::string_view fmt, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return percent_format(fmt, std::span<const PyValue>());
  } else {
    const PyValue values[] = {PyValue(std::forward<Args>(args))...};
    return percent_format(fmt, std::span<const PyValue>(values, sizeof...(Args)));
  }
}

// json.dumps(obj, ensure_ascii=..., indent=..., separators=..., sort_keys=...).
// Floats keep their kind ("10.0", "1e+16", "NaN", "Infinity", "-Infinity"); text that
// is not valid UTF-8 is written with U+FFFD in place of each bad sequence.
struct DumpOptions {
  bool ensure_ascii = true;
  bool sort_keys = false;
  // Python's indent: none = one line; n >= 0 = newline and n spaces per level
  // (a negative n indents by nothing, as Python does).
  std::optional<int> indent;
  // Python's separators; when unset: ", " and ": ", or "," and ": " when indent is set.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;

  static DumpOptions compact() {
    DumpOptions o;
    o.item_separator = ",";
    o.key_separator = ":";
    return o;
  }
};

std::string dumps(const nlohmann::ordered_json& j, const DumpOptions& options = {});
void dumps_append(std::string& out, const nlohmann::ordered_json& j, const DumpOptions& options = {});
// json.dumps(j, separators=(",", ":")) with ensure_ascii.
std::string dumps_compact(const nlohmann::ordered_json& j);
// dumps_compact(j).size() without building the text.
std::size_t compact_size(const nlohmann::ordered_json& j);
// The same for one text: its JSON string with the quotes.
std::size_t compact_text_size(std::string_view text);

// str.strip / lstrip / rstrip on UTF-8 text. Without `chars`: Python's Unicode
// whitespace (str.isspace). With `chars`: the code points of that UTF-8 text.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
std::string_view strip(std::string_view text, std::string_view chars);
std::string_view lstrip(std::string_view text, std::string_view chars);
std::string_view rstrip(std::string_view text, std::string_view chars);
// str.lower() / str.upper() on UTF-8 text: full Unicode case mappings (one code point
// may become several, as "\u00df".upper() == "SS"), and lower()'s final sigma. Bytes
// outside valid UTF-8 pass through unchanged.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// str.isspace() for one code point.
bool is_space(char32_t cp) noexcept;
// str.isprintable() for one code point.
bool is_printable(char32_t cp) noexcept;
// str.isalnum() for one code point: letters, decimal digits, digits and
// numerics of any script (false for surrogates and beyond U+10FFFF).
bool is_alnum(char32_t cp) noexcept;

// int(text, base): base 0 or 2..36; surrounding whitespace, a sign, single underscores
// between digits, 0x/0o/0b prefixes (base 0, or the matching base), Unicode decimal
// digits. nullopt when Python raises ValueError, and also when the value does not
// fit in int64 (Python would give a big int).
std::optional<std::int64_t> parse_int(std::string_view text, int base = 10);
// float(text): decimal forms with single underscores between digits, "inf",
// "infinity" and "nan" in any case with an optional sign, surrounding whitespace.
// Out-of-range values give +-inf or 0.0 as Python does. nullopt on ValueError.
std::optional<double> parse_float(std::string_view text);

// round(x, ndigits) for a float: the decimal nearest to the exact binary value,
// ties to even, read back as a double (round(2.675, 2) is 2.67). NaN and the
// infinities come back unchanged; std::overflow_error when the result does not
// fit a double, as Python raises OverflowError.
double round(double x, int ndigits);

// difflib.SequenceMatcher(None, a, b) over code points (autojunk on, as difflib's default).
class SequenceMatcher {
 public:
  SequenceMatcher(std::u32string a, std::u32string b, bool autojunk = true);
  // UTF-8 texts; bytes outside valid UTF-8 count as U+DC80+byte.
  static SequenceMatcher from_utf8(std::string_view a, std::string_view b, bool autojunk = true);

  // Replace only sequence a (the b-side index is kept), as difflib's set_seq1.
  void set_seq1(std::u32string a);

  struct Match {
    std::size_t a;
    std::size_t b;
    std::size_t size;
    bool operator==(const Match&) const = default;
  };
  Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const;
  // Sorted matching blocks ending with the (len(a), len(b), 0) sentinel.
  std::vector<Match> get_matching_blocks() const;
  double ratio() const;
  double quick_ratio() const;
  double real_quick_ratio() const;

 private:
  struct Scratch;
  void chain_b(bool autojunk);
  Match longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, Scratch& scratch) const;
  std::u32string a_;
  std::u32string b_;
  struct Index;
  std::shared_ptr<const Index> index_;
};

// SequenceMatcher(None, a, b).ratio().
double sequence_ratio(std::string_view a, std::string_view b);
// difflib.get_close_matches(word, possibilities, n, cutoff); throws std::invalid_argument
// when n <= 0 or cutoff is outside [0, 1], as Python raises ValueError.
std::vector<std::string> get_close_matches(std::string_view word,
                                           std::span<const std::string> possibilities,
                                           int n = 3, double cutoff = 0.6);

// UTF-8 in Python's terms (the byte-level decoder is platform/utf8.h).
// Decode UTF-8 into code points; invalid bytes become U+DC80+byte (surrogateescape).
std::u32string decode_surrogateescape(std::string_view text);
// True when `text` is valid UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;
// Copy of `text` with every maximal invalid subsequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// str.splitlines() over UTF-8 text, line ends dropped: \n, \r, \r\n, \v, \f,
// \x1c, \x1d, \x1e, U+0085, U+2028 and U+2029.
std::vector<std::string_view> splitlines(std::string_view text);

// bytes.fromhex(): pairs of hex digits, either case, ASCII white space
// allowed between pairs. Throws std::invalid_argument with Python's message
// ("non-hexadecimal number found in fromhex() arg at position N").
std::string bytes_fromhex(std::string_view text);

// datetime.isoformat() of an aware UTC time: "2026-12-19T13:00:00.123456+00:00",
// the fraction left out at zero microseconds (sub-microseconds are dropped).
std::string isoformat_utc(std::chrono::system_clock::time_point t);

}  // namespace talvenor::core::pytext
