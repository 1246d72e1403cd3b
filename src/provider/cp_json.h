// The provider's own JSON value and its text conversions.
//
// `CpJson` is a small tagged value (null, bool, number, string, array, object)
// with a strict, bounded parser and a compact writer. It reads the frames the
// agent sends over the logon pipe and builds the telemetry records and knob
// snapshots the provider writes, so the parser refuses anything deeper than
// 8 levels, more than 4096 values, strings over 4096 bytes and number tokens
// of 64 bytes or more. Numbers are doubles only. Objects keep their members in
// first-insertion order; a key occurs once.
//
// Parsing and writing never depend on the process locale.
//
// Text inside the provider is UTF-16 (`char16_t`); JSON and log lines are
// UTF-8: `Utf8ToWide`, `WideToUtf8` and `ClipWide` convert and cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor::provider {

// Parser bounds.
inline constexpr int CP_JSON_MAX_DEPTH = 8;                  // deepest value depth (top = 0)
inline constexpr std::size_t CP_JSON_MAX_VALUES = 4096;      // values started per document
inline constexpr std::size_t CP_JSON_MAX_STRING_BYTES = 4096;
inline constexpr std::size_t CP_JSON_MAX_NUMBER_TOKEN = 63;  // bytes

class CpJson {
 public:
  enum class Kind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
  using Member = std::pair<std::string, CpJson>;

  // A default-constructed value is Null.
  CpJson() = default;

  static CpJson Object();
  static CpJson Array();
  static CpJson String(std::string_view utf8);
  static CpJson String(std::string&& utf8);
  static CpJson String(const char* utf8);  // null gives an empty string
  static CpJson Number(double value);
  static CpJson Bool(int flag);  // nonzero = true

  // The process-wide Null every failed lookup returns (read only).
  static const CpJson& SharedNull();

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  bool IsBool() const noexcept { return kind_ == Kind::Bool; }
  bool IsNumber() const noexcept { return kind_ == Kind::Number; }
  bool IsString() const noexcept { return kind_ == Kind::String; }
  bool IsArray() const noexcept { return kind_ == Kind::Array; }
  bool IsObject() const noexcept { return kind_ == Kind::Object; }

  // On an Object: replaces the value of an existing member in place, else
  // appends the pair. On any other kind the value is dropped.
  void Set(std::string_view key, CpJson value);
  // On an Array: appends. On any other kind the value is dropped.
  void Append(CpJson value);

  // Element of an Array; SharedNull() when not an array or out of range.
  const CpJson& At(std::size_t index) const noexcept;
  // Member value of an Object (first key equal byte for byte); SharedNull()
  // when absent or not an object.
  const CpJson& Get(std::string_view key) const noexcept;
  // A finite Number within +-9.223372036854774e18, truncated toward zero;
  // otherwise `def`.
  std::int64_t AsInt(std::int64_t def) const noexcept;
  double AsDouble(double def) const noexcept;
  // The flag of a Bool; numbers and strings are not converted.
  bool AsBool(bool def) const noexcept;
  // Copy of the member's text when it is a String, else of `def` (empty
  // when `def` is null).
  std::string GetString(std::string_view key, const char* def = "") const;
  std::int64_t GetInt(std::string_view key, std::int64_t def) const noexcept { return Get(key).AsInt(def); }
  bool GetBool(std::string_view key, bool def) const noexcept { return Get(key).AsBool(def); }

  // Raw parts. Text() is empty for a non-String; Elements()/Members() are
  // empty for other kinds.
  const std::string& Text() const noexcept { return text_; }
  const std::vector<CpJson>& Elements() const noexcept { return elements_; }
  const std::vector<Member>& Members() const noexcept { return members_; }
  // Elements of an Array, members of an Object, else 0.
  std::size_t Size() const noexcept;

  // Compact JSON text (no whitespace). Non-finite numbers write "null".
  std::string Dump() const;
  // Appends the compact text to `out`.
  void DumpTo(std::string& out) const;

 private:
  friend class CpJsonParser;

  Kind kind_ = Kind::Null;
  std::int32_t flag_ = 0;
  double number_ = 0.0;
  std::string text_;
  std::vector<CpJson> elements_;
  std::vector<Member> members_;
};

// Parses exactly `length` bytes. `*out` is set to Null first; on success it
// holds the value and the result is true. On failure it stays Null and, when
// `error_offset` is given, receives the byte offset where parsing stopped (0
// for a null `text`). Every bound is a plain failure.
bool CpJsonParse(const char* text, std::size_t length, CpJson* out, std::size_t* error_offset = nullptr);

// UTF-8 to UTF-16; each malformed sequence becomes one U+FFFD (the longest
// prefix that could have begun a valid sequence counts as one).
std::u16string Utf8ToWide(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view wide);
// At most `max_chars` UTF-16 units: longer text keeps its first max_chars - 1
// (at least 1) units, without a final unpaired high surrogate, then U+2026.
// A maximum of 0 gives an empty string.
std::u16string ClipWide(std::u16string_view text, std::size_t max_chars);
// A truncating copy of at most `units` UTF-16 units that never ends in half
// a surrogate pair (fixed text fields: hints, SID texts, tile texts).
std::u16string TruncateUnits(std::u16string_view text, std::size_t units);

}  // namespace talvenor::provider
