/*
 * Turns JSON text into an ordered_json tree by recursive descent and gives callers Python's view
 * of the result. parse() builds a Parser for one document and calls run() once; parse_value picks
 * a branch by the first byte, and parse_array and parse_object call back into it one level deeper.
 * These methods share the cursor pos_, and the first fail() keeps the message and byte offset that
 * finish() turns into the result's error. member, truthy and python_type_name read a finished
 * value and share no state with the parser.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <unordered_set>

#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::core::json {

namespace {

using Json = nlohmann::ordered_json;

// The parser recurses once per nesting level; this bounds the stack whatever the caller asks.
constexpr std::size_t kHardDepthLimit = MAX_DEPTH_LIMIT;

// Objects switch from a linear duplicate-key search to a hash index at this size.
constexpr std::size_t kIndexThreshold = 16;

// The fallback for numbers that from_chars reports as out of range. The explicit "C" locale keeps
// '.' as the decimal point whatever locale the process has set.
double strtod_c(std::string_view digits) {
  // Made on the first call; later calls reuse it and nothing frees it.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminated string, while digits is a view into the middle of the document.
  const std::string copy(digits);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The -1 for a non-hex byte lets parse_hex4 stop before it shifts the digit in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds a view of the text, not a copy, so the text must outlive run(). One parser serves one
// document, as the cursor and the first error are not reset.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : s_(text),
        max_depth_(std::min(options.max_depth, kHardDepthLimit)),
        max_items_(options.max_array_items),
        replace_(options.invalid_utf8 == InvalidUtf8::kReplace) {}

  ParseResult run() {
    ParseResult result;
    if (!replace_) {
      // Under kRefuse the whole text is checked before any parsing, so a bad byte is reported even
      // if a syntax error comes earlier in the text.
      const std::size_t bad = platform::utf8::first_invalid(s_);
      if (bad != std::string_view::npos) {
        char msg[64];
        // Without the unsigned char step, a signed char such as 0xff would be widened to
        // 0xffffffff.
        std::snprintf(msg, sizeof msg, "Invalid UTF-8 byte 0x%02x", static_cast<unsigned>(static_cast<unsigned char>(s_[bad])));
        fail(msg, bad);
        return finish(result);
      }
    }
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
      return finish(result);
    }
    Json value;
    skip_ws();
    if (parse_value(value, 0)) {
      skip_ws();
      // The value must be the whole document: "nulll" reads null, stops at offset 4 and fails with
      // "Extra data".
      if (pos_ != s_.size()) {
        fail("Extra data", pos_);
      } else {
        // The only place that sets the value, so a partly built tree is dropped with the local on
        // any failure.
        result.value = std::move(value);
      }
    }
    return finish(result);
  }

 private:
  // A missing value is what marks failure here, so each path that leaves it unset must have called
  // fail() first.
  ParseResult& finish(ParseResult& result) {
    if (!result.value) {
      result.error = error_ + position_text(error_pos_);
      result.error_offset = error_pos_;
      result.too_many_items = too_many_items_;
    }
    return result;
  }

  // ": line L column C (char N)" with Python's counting in characters.
  std::string position_text(std::size_t pos) const {
    pos = std::min(pos, s_.size());
    std::size_t line = 1, col = 1, chars = 0;
    for (std::size_t i = 0; i < pos; ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      // Only the first byte of a character counts. In "café" x the stray x is at byte 8, but é
      // takes two bytes, so the text says column 8 (char 7).
      if ((c & 0xC0) == 0x80) continue;  // continuation byte
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, ": line %zu column %zu (char %zu)", line, col, chars);
    return buf;
  }

  // Returns false so that callers can write return fail(...). Only the first message is kept, and
  // it must not be empty, as an empty error_ means that nothing has failed yet.
  bool fail(std::string message, std::size_t at) {
    if (error_.empty()) {
      error_ = std::move(message);
      error_pos_ = at;
    }
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // A prefix test only; what follows the word is left for the caller to refuse. pos_ must not be
  // past the end, as substr would throw.
  bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // Expects whitespace to be skipped already and leaves pos_ just past the value. depth counts the
  // containers already open, so only '{' and '[' add one.
  bool parse_value(Json& out, std::size_t depth) {
    if (pos_ >= s_.size()) return fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case 'n':
        if (starts_with("null")) {
          pos_ += 4;
          out = nullptr;
          return true;
        }
        break;
      case 't':
        if (starts_with("true")) {
          pos_ += 4;
          out = true;
          return true;
        }
        break;
      case 'f':
        if (starts_with("false")) {
          pos_ += 5;
          out = false;
          return true;
        }
        break;
      case 'N':
        if (starts_with("NaN")) {
          pos_ += 3;
          out = std::nan("");
          return true;
        }
        break;
      case 'I':
        if (starts_with("Infinity")) {
          pos_ += 8;
          out = HUGE_VAL;
          return true;
        }
        break;
      default:
        break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // parse_number leaves pos_ alone when it returns false, so "-Infinity" can still be tried
      // from the minus sign.
      if (parse_number(out)) return true;
      if (c == '-' && starts_with("-Infinity")) {
        pos_ += 9;
        out = -HUGE_VAL;
        return true;
      }
    }
    return fail("Expecting value", pos_);
  }

  // JSON number grammar; integers stay integers (int64, then uint64), the rest is float.
  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    const std::size_t n = s_.size();
    if (i < n && s_[i] == '-') ++i;
    if (i >= n || s_[i] < '0' || s_[i] > '9') return false;
    // A leading zero ends the integer part: "01" gives 0, and the 1 is left over as extra data.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < n && s_[i] >= '0' && s_[i] <= '9') ++i;
    }
    bool is_float = false;
    // The point belongs to the number only if a digit follows. "1." gives the integer 1 and leaves
    // the '.' unread.
    if (i + 1 < n && s_[i] == '.' && s_[i + 1] >= '0' && s_[i + 1] <= '9') {
      is_float = true;
      i += 2;
      while (i < n && s_[i] >= '0' && s_[i] <= '9') ++i;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      // k looks ahead and i moves only once a digit is found, so "1e+" gives 1 and leaves "e+"
      // unread.
      std::size_t k = i + 1;
      if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < n && s_[k] >= '0' && s_[k] <= '9') {
        is_float = true;
        while (k < n && s_[k] >= '0' && s_[k] <= '9') ++k;
        i = k;
      }
    }
    const std::string_view text = s_.substr(start, i - start);
    pos_ = i;
    if (!is_float) {
      std::int64_t iv = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), iv);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        out = iv;
        return true;
      }
      // 18446744073709551615 overflows int64 and is caught here. A negative number below the int64
      // range skips this and becomes a float.
      if (text[0] != '-') {
        std::uint64_t uv = 0;
        r = std::from_chars(text.data(), text.data() + text.size(), uv);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          out = uv;
          return true;
        }
      }
      // Beyond 64 bits: kept as the nearest float.
    }
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // For 1e400 from_chars reports an error and leaves d unset by the input; strtod_c then gives
    // infinity.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) d = strtod_c(text);
    out = d;
    return true;
  }

  // Reads exactly four digits without moving pos_. When it returns false, value may hold the
  // digits read so far.
  bool parse_hex4(std::size_t at, std::uint32_t& value) const {
    if (at + 4 > s_.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s_[at + k]);
      if (h < 0) return false;
      value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // At the opening quote.
  bool parse_string(std::string& out) {
    // Kept because an unterminated string is reported at its opening quote, not where the text ran
    // out.
    const std::size_t begin = pos_;
    std::size_t i = pos_ + 1;
    const std::size_t n = s_.size();
    while (true) {
      const std::size_t run_start = i;
      bool ascii = true;
      // Copies plain bytes in one run. It stops only at ASCII bytes, which never occur inside a
      // multi-byte character, so no valid character is split between runs.
      while (i < n) {
        const auto c = static_cast<unsigned char>(s_[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) ascii = false;
        ++i;
      }
      if (i > run_start) {
        const std::string_view run = s_.substr(run_start, i - run_start);
        if (ascii || pytext::is_valid_utf8(run)) out.append(run);
        else out += pytext::replace_invalid_utf8(run);  // only reached under kReplace
      }
      if (i >= n) return fail("Unterminated string starting at", begin);
      const char c = s_[i];
      if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      if (c != '\\') {
        return fail("Invalid control character at", i);
      }
      if (i + 1 >= n) return fail("Unterminated string starting at", begin);
      const char esc = s_[i + 1];
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!parse_hex4(i + 2, cp)) return fail("Invalid \\uXXXX escape", i + 1);
          std::size_t consumed = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (i + 7 < n && s_[i + 6] == '\\' && s_[i + 7] == 'u') {
              if (!parse_hex4(i + 8, low)) return fail("Invalid \\uXXXX escape", i + 7);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                consumed = 12;
              }
            }
          }
          // Catches a high surrogate without its partner and a low one on its own; a joined pair
          // is above this range by now.
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate has no UTF-8 form.
            if (!replace_) return fail("Invalid \\uXXXX escape: lone surrogate", i + 1);
            cp = 0xFFFD;
          }
          platform::utf8::append(out, cp);
          i += consumed;
          // Goes on with the outer loop, past the i += 2 that fits only the two-byte escapes.
          continue;
        }
        default:
          return fail("Invalid \\escape", i);
      }
      i += 2;
    }
  }

  // The outermost container has depth 1, so a limit of 0 lets only scalars through.
  bool check_depth(std::size_t depth) {
    if (depth > max_depth_) {
      char msg[64];
      std::snprintf(msg, sizeof msg, "Nesting deeper than %zu levels", max_depth_);
      return fail(msg, pos_);
    }
    return true;
  }

  // At '['.
  bool parse_array(Json& out, std::size_t depth) {
    if (!check_depth(depth)) return false;
    out = Json::array();
    auto& arr = *out.get_ptr<Json::array_t*>();
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      // Tested before an item is added: with a limit of 3 the fourth item is refused at its first
      // byte and never parsed.
      if (max_items_ && arr.size() >= *max_items_) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "List longer than %zu items", *max_items_);
        too_many_items_ = true;
        return fail(msg, pos_);
      }
      // The item is parsed in place. The nested call does not touch arr itself, so the reference
      // from back() stays valid.
      arr.emplace_back();
      if (!parse_value(arr.back(), depth)) return false;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') return fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  // Hashes a member's index by the key stored there, so the set holds no copies of keys. It points
  // to the vector rather than its data, so it survives reallocation.
  struct KeyHash {
    const Json::object_t::Container* obj;
    std::size_t operator()(std::size_t idx) const { return std::hash<std::string_view>()(obj->data()[idx].first); }
  };
  struct KeyEq {
    const Json::object_t::Container* obj;
    bool operator()(std::size_t a, std::size_t b) const { return obj->data()[a].first == obj->data()[b].first; }
  };

  // At '{'. Duplicate keys: the last value wins at the first key's place, as in Python.
  bool parse_object(Json& out, std::size_t depth) {
    if (!check_depth(depth)) return false;
    out = Json::object();
    auto& obj = *out.get_ptr<Json::object_t*>();
    // The members as the plain vector they are, so that adding one is no linear search.
    auto& vec = static_cast<Json::object_t::Container&>(obj);
    std::unordered_set<std::size_t, KeyHash, KeyEq> index(0, KeyHash{&vec}, KeyEq{&vec});
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return fail("Expecting property name enclosed in double quotes", pos_);
      }
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      Json value;
      if (!parse_value(value, depth)) return false;

      // Added before the search, because the set can hash and compare a key only through its index
      // in vec.
      vec.emplace_back(std::move(key), Json());
      const std::size_t idx = vec.size() - 1;
      std::size_t existing = idx;
      if (vec.size() <= kIndexThreshold) {
        for (std::size_t k = 0; k < idx; ++k) {
          if (vec[k].first == vec[idx].first) {
            existing = k;
            break;
          }
        }
        // Built once, when 16 distinct keys are in. If the 16th is a duplicate it is dropped
        // below, and the next new key gets here again. After that each append makes at least 17
        // members, so the linear branch is not used again.
        if (vec.size() == kIndexThreshold && existing == idx) {
          for (std::size_t k = 0; k < vec.size(); ++k) index.insert(k);
        }
      } else {
        // On an equal key the set keeps the earlier index and does not take idx, so the pop_back
        // below leaves no dangling index in it.
        const auto [it, inserted] = index.insert(idx);
        if (!inserted) existing = *it;
      }
      if (existing != idx) {
        vec.pop_back();
        vec[existing].second = std::move(value);
      } else {
        vec[idx].second = std::move(value);
      }

      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (pos_ >= s_.size() || s_[pos_] != ',') return fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::optional<std::size_t> max_items_;
  // Set only by the item limit, so callers can tell that refusal from a syntax error.
  bool too_many_items_ = false;
  bool replace_;
  std::string error_;
  std::size_t error_pos_ = 0;
};

}  // namespace

// Turns an exception into an error result, with the offset left at 0 and no position in the
// message.
ParseResult parse(std::string_view text, const ParseOptions& options) {
  try {
    return Parser(text, options).run();
  } catch (const std::exception& e) {
    // Only allocation failure can get here.
    ParseResult result;
    result.error = std::string("JSON parse failed: ") + e.what();
    return result;
  }
}

std::optional<nlohmann::ordered_json> try_parse(std::string_view text, const ParseOptions& options) {
  ParseResult r = parse(text, options);
  return std::move(r.value);
}

// The pointer leads into object and is good only while that member stays in place. A member whose
// value is null gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      // Asked of the string itself, as the library's empty() is false for any JSON string, even
      // "".
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();  // empty() is false for any binary
  }
  return false;
}

// The views refer to string literals, so they outlive value.
std::string_view python_type_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "object";
}

}  // namespace talvenor::core::json
