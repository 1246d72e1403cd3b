/*
 * Turns JSON event envelopes into one-line log summaries, rows for an event store, frames for a
 * live publisher and call records kept as files. CpEventSink is the main path: the durable filter
 * sees the full envelope first and its result is queued for the store, then the members with sid
 * keys are taken out of the body and the rest is queued for publishing. The incident, durable and
 * live sinks each own a SinkCore, whose mutex guards the queue, the counters and the running flag,
 * and whose single worker starts on the first push and leaves when idle. The sanitising and
 * summary helpers are free functions without shared state, and they bound depth, size or length
 * before a value is kept or logged.
 */
#include "logon/telemetry/cp_event_telemetry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <tuple>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/pytext.h"
#include "platform/program_data.h"
#include "platform/utf8.h"

namespace talvenor::logon {

namespace pytext = core::pytext;
using core::json::member;

namespace {

using detail::cp_log;
using detail::cp_log_exception;
constexpr int kDebug = detail::CP_LOG_DEBUG;
constexpr int kInfo = detail::CP_LOG_INFO;
constexpr int kWarning = detail::CP_LOG_WARNING;

// Exactly 2^63, the first double above the int64_t range. Refusing |x| >= kTwo63 before a cast
// keeps out conversions that would be undefined; -2^63 is refused as well, although it would fit.
constexpr double kTwo63 = 9223372036854775808.0;

// ---- text helpers (characters are code points; a byte outside valid UTF-8 is one) ----

template <class F>
void for_each_char(std::string_view text, F&& f) {
  // The callback gets the code point, its byte offset and its byte length, and returns false to
  // end the walk early. The loop advances by d.len in both branches, so it relies on decode
  // reporting at least one byte.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = platform::utf8::decode(text, i);
    if (d.valid) {
      if (!f(d.cp, i, d.len)) return;
      i += d.len;
    } else {
      // Bytes of an invalid sequence are handed over one at a time as 0xDC00 + byte, so 0xFF
      // arrives as U+DCFF. This is the mapping of Python's surrogateescape, and it keeps lengths
      // equal to what Python would count.
      for (std::size_t k = 0; k < d.len; ++k) {
        if (!f(static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[i + k])), i + k, std::size_t{1})) return;
      }
      i += d.len;
    }
  }
}

// Byte length of the first `n` characters.
std::size_t prefix_len(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  // Starting from the full size means a text with fewer than n characters is kept whole. Cutting
  // at off + len never splits a character: for "aéb" and n = 2, é sits at offset 1 with length 2,
  // so the result is 3 bytes.
  std::size_t end = text.size();
  if (n == 0) return 0;
  for_each_char(text, [&](char32_t, std::size_t off, std::size_t len) {
    if (++count == n) {
      end = off + len;
      return false;
    }
    return true;
  });
  return end;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(text.substr(0, prefix_len(text, n))); }

// Python's str() of a decoded value.
std::string text_form(const Json& v) {
  // A string is returned without quotes, unlike its JSON form. Binary data gets a b'...' form in
  // which quotes and backslashes are escaped and bytes outside printable ASCII become \xNN, so the
  // bytes 41 27 0A give b'A\'\x0a'.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_binary()) {
    std::string out = "b'";
    for (auto b : v.get_binary()) {
      if (b == '\\' || b == '\'') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b >= 0x20 && b < 0x7F) {
        out.push_back(static_cast<char>(b));
      } else {
        out += pytext::format("\\x%02x", static_cast<int>(b));
      }
    }
    return out + "'";
  }
  return pytext::str(pytext::PyValue(v));
}

// These tests differ on purpose. present lets false, 0 and "" through, is_set leaves the verdict
// to json::truthy, and exactly_true takes nothing but the boolean true, so a 1 or a "true" string
// does not pass it.
bool present(const Json* v) { return v && !v->is_null(); }
bool is_set(const Json* v) { return v && core::json::truthy(*v); }
bool exactly_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool is_int(const Json* v) { return v && v->is_number_integer(); }  // booleans are not numbers here

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of a badge address starting at text[i] (17), or 0.
std::size_t mac_at(std::string_view s, std::size_t i) {
  // An address is six two-digit groups and five separators, 6 * 2 + 5 = 17 bytes. Checking the
  // length first keeps the reads of s[p + 1] below inside the text.
  if (i + 17 > s.size()) return 0;
  // A hex digit directly before the match, or directly after it in the last check, means the 17
  // bytes are a slice of a longer hex run and not an address. A neighbouring ':' or '-' does not
  // prevent a match.
  if (i > 0 && is_hex(static_cast<unsigned char>(s[i - 1]))) return 0;
  for (std::size_t g = 0; g < 6; ++g) {
    const std::size_t p = i + g * 3;
    // Each separator is checked for itself, so an address that mixes ':' and '-' is also found.
    if (g > 0 && s[p - 1] != ':' && s[p - 1] != '-') return 0;
    if (!is_hex(static_cast<unsigned char>(s[p])) || !is_hex(static_cast<unsigned char>(s[p + 1]))) return 0;
  }
  if (i + 17 < s.size() && is_hex(static_cast<unsigned char>(s[i + 17]))) return 0;
  return 17;
}

// The start point of a monotonic clock is arbitrary, so these seconds are useful only as
// differences between two readings of the same clock.
double mono_seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

// The result is a reference whose address the sinks keep, so a clock passed in must outlive them
// and their workers.
const core::Clock& clock_or_system(const core::Clock* c) { return c ? *c : core::system_clock(); }

// Python's json.dumps(value, separators=(",", ":")) with non-ASCII escaped.
std::string compact(const Json& v) { return pytext::dumps_compact(v); }

// Bounds the recursion so that deep nesting cannot exhaust the stack. The copying, measuring and
// in-place strippers share it and must cut at the same level, or the measured size would no longer
// match the copy.
constexpr int kStripMaxDepth = 512;

// Appends a member whose key the map does not hold yet (the source's keys are unique),
// without the look-up that operator[] makes on an ordered map.
void append_member(Json& object, const std::string& key, Json value) {
  // emplace_back goes to the sequence beneath the ordered map, so members stay in the order in
  // which they are appended.
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// A member with a sid key disappears together with its whole subtree, at each level down to the
// bound. Only keys are looked at: a sid inside a plain string value stays.
Json strip_sids_at(const Json& value, int depth) {
  if (depth > kStripMaxDepth) return nullptr;  // far beyond any frame: no half-stripped copy
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (_is_sid_key(it.key())) continue;
      append_member(out, it.key(), strip_sids_at(it.value(), depth + 1));
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const auto& item : value) out.push_back(strip_sids_at(item, depth + 1));
    return out;
  }
  return value;
}

}  // namespace

// =========================================================================================
// Envelope sanitising

Json _clip(const Json& value, std::size_t limit) {
  // Null and "" both give null, so a reader cannot tell an empty text from a missing one. Other
  // types are cut in their text form: 12345 with a limit of 3 becomes "123".
  if (value.is_null()) return nullptr;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) return nullptr;
    return first_chars(s, limit);
  }
  return first_chars(text_form(value), limit);
}

// Redaction comes before the cut. Cutting first could leave part of an address at the end, which
// mac_at would no longer recognise.
std::string _redact_macs(std::string_view s, std::size_t limit) {
  std::string out;
  // A UTF-8 character takes at most four bytes, so limit * 4 covers the kept text; the min avoids
  // a large allocation for a short input.
  out.reserve(std::min(s.size(), limit * 4 + 16));
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = mac_at(s, i)) {
      out += BADGE_PLACEHOLDER;
      i += n;
    } else {
      // Copying byte by byte is enough, because an address is pure ASCII and multi-byte characters
      // pass through unchanged.
      out.push_back(s[i]);
      ++i;
    }
  }
  out.resize(prefix_len(out, limit));
  return out;
}

std::string _redact_macs(const Json& text, std::size_t limit) {
  if (text.is_null()) return "";
  if (text.is_string()) return _redact_macs(std::string_view(text.get_ref<const std::string&>()), limit);
  return _redact_macs(std::string_view(text_form(text)), limit);
}

// The match is case-sensitive and looks at the end of the key: "sid" and "subject_sid" match,
// "sidecar" and "SID" do not. Sanitising, knob names and roster redaction all depend on this one
// rule.
bool _is_sid_key(std::string_view key) {
  return key == "sid" || (key.size() >= 4 && key.substr(key.size() - 4) == "_sid");
}

Json _strip_sids(const Json& value) { return strip_sids_at(value, 0); }

namespace {

// compact_json_size(_strip_sids(value)) without making the copy.
std::size_t stripped_size(const Json& value, int depth) {
  if (depth > kStripMaxDepth) return 4;  // null
  if (value.is_object()) {
    // Starts with the two braces, then adds each key's text, one colon and the value, and finally
    // kept - 1 commas. {"a":1,"x_sid":"S"} counts 2 + 3 + 1 + 1 = 7, the length of {"a":1}. A
    // change in strip_sids_at has to be repeated here.
    std::size_t size = 2;
    std::size_t kept = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (_is_sid_key(it.key())) continue;
      size += pytext::compact_text_size(it.key()) + 1 + stripped_size(it.value(), depth + 1);
      ++kept;
    }
    return size + (kept ? kept - 1 : 0);
  }
  if (value.is_array()) {
    // The empty case is handled apart because size() - 1 on an unsigned zero would wrap to a huge
    // number.
    std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
    for (const auto& item : value) size += stripped_size(item, depth + 1);
    return size;
  }
  return pytext::compact_size(value);
}

// _strip_sids on the value itself; past the depth bound the rest becomes null.
void strip_sids_in_place(Json& value, int depth) {
  if (depth > kStripMaxDepth) {
    value = nullptr;
    return;
  }
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
      if (_is_sid_key(it->first)) {
        // erase returns the member that moved into this position, so the iterator is advanced only
        // in the other branch; advancing here too would skip a member.
        it = members.erase(it);
      } else {
        strip_sids_in_place(it->second, depth + 1);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) strip_sids_in_place(item, depth + 1);
  }
}

}  // namespace

// The number keeps its own type, and what cannot be used becomes null instead of raising an error:
// booleans, non-finite floats and floats at or beyond the limit.
Json _envelope_num(const Json& value) {
  if (value.is_boolean()) return nullptr;
  if (value.is_number_integer()) return value;  // int64 and uint64 are within 2^64
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= _ENVELOPE_INT_LIMIT) return nullptr;
    return value;
  }
  return nullptr;
}

Json _jsonable(const Json& value, int depth) {
  // Values nested deeper than the bound become null, which also limits the recursion.
  if (depth > JSONABLE_MAX_DEPTH) return nullptr;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::string:
      return value;
    case Json::value_t::number_float:
      // JSON has no form for NaN or infinity, so they become null here and not at the time of
      // writing.
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) append_member(out, it.key(), _jsonable(it.value(), depth + 1));
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(value.size());
      for (const auto& item : value) out.push_back(_jsonable(item, depth + 1));
      return out;
    }
    default:
      // Reached by binary values, which JSON text cannot hold; they are kept in their b'...' form.
      return text_form(value);
  }
}

std::size_t compact_json_size(const Json& value) { return pytext::compact_size(value); }

// Takes the place of a body over its limit. The number is the size the body would have had, so a
// reader can tell an oversized body from an empty one.
Json truncation_marker(std::size_t size) {
  Json m = Json::object();
  m["truncated_bytes"] = size;
  return m;
}

// Works as an allow list: a key that is in neither table and is not "data" is left out, so a new
// envelope field must be added to a table before it shows up in the copy.
Json _ring_copy(const Json& frame) {
  Json out = Json::object();
  if (!frame.is_object()) {
    out["data"] = Json::object();
    return out;
  }
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    const std::string& key = it.key();
    const auto str_limit = std::find_if(_ENVELOPE_STR_LIMITS.begin(), _ENVELOPE_STR_LIMITS.end(),
                                        [&](const auto& p) { return p.first == key; });
    if (str_limit != _ENVELOPE_STR_LIMITS.end()) {
      // A value of the wrong type becomes null and is not converted, so a number in a text field
      // does not turn into its digits.
      out[key] = it.value().is_string() ? _clip(it.value(), str_limit->second) : Json(nullptr);
    } else if (std::find(_ENVELOPE_NUM_KEYS.begin(), _ENVELOPE_NUM_KEYS.end(), key) != _ENVELOPE_NUM_KEYS.end()) {
      out[key] = _envelope_num(it.value());
    } else if (key == "data") {
      // Measured before copying: an oversized body is never copied.
      const std::size_t size = it.value().is_object() ? stripped_size(it.value(), 0) : 2;
      if (size > RECENT_DATA_MAX_BYTES) {
        out[key] = truncation_marker(size);
      } else {
        out[key] = it.value().is_object() ? _strip_sids(it.value()) : Json::object();
      }
    }
  }
  // Readers may count on a "data" object being there, even when the frame brought none.
  if (!out.contains("data")) out["data"] = Json::object();
  return out;
}

bool _cloud_sync_on() {
  try {
    return detail::gate_allowed();
  } catch (...) {
    // A gate that cannot be read counts as closed, so a failure never turns syncing on.
    return false;
  }
}

// =========================================================================================
// Page-state bodies, dump request identifiers, knob tables

Json _bounded_body(const Json& data, std::size_t limit) {
  // Stripping and sanitising come before the measurement, so the limit applies to the body as it
  // would be kept. A body of exactly the limit still passes.
  Json body = data.is_object() ? _jsonable(_strip_sids(data)) : Json::object();
  const std::size_t size = compact_json_size(body);
  if (size <= limit) return body;
  return truncation_marker(size);
}

// Gives text or null. The integer 42 becomes "42" and -5 becomes "-5", as '-' is among the
// permitted characters; booleans, floats and containers give null.
Json cp_dump_request_id(const Json& value) {
  std::string text;
  if (value.is_boolean()) return nullptr;
  if (value.is_number_integer()) {
    text = value.dump();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return nullptr;
  }
  // The cut precedes the character check, so a forbidden character past the limit does not matter,
  // while a single one within it rejects the whole identifier.
  text = first_chars(text, CP_DUMP_REQUEST_ID_MAX);
  if (text.empty()) return nullptr;
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == ':' || c == '-';
    if (!ok) return nullptr;
  }
  return text;
}

Json _knob_name(const Json& name) {
  if (!name.is_string()) return nullptr;
  const auto& s = name.get_ref<const std::string&>();
  // The sid check sees the full name. After the cut a long name could have lost the ending that
  // marks it.
  if (s.empty() || _is_sid_key(s)) return nullptr;
  return first_chars(s, CP_KNOB_NAME_MAX);
}

Json _knob_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::string:
      // Unlike _clip, an empty string stays an empty string here, since "" can be a real setting.
      // Containers and binary values fall to the default and become null.
      return first_chars(value.get_ref<const std::string&>(), CP_KNOB_STR_MAX);
    default:
      return nullptr;
  }
}

Json _knob_table(const Json& knobs) {
  Json table = Json::object();
  if (!knobs.is_object()) return table;
  for (auto it = knobs.begin(); it != knobs.end(); ++it) {
    const Json name = _knob_name(Json(it.key()));
    // Two long names can become equal once cut to CP_KNOB_NAME_MAX; the first one wins.
    // _merge_knob_changes works the other way round, and there the later value replaces the
    // earlier one.
    if (name.is_null() || table.contains(name.get_ref<const std::string&>())) continue;
    if (table.size() >= CP_SETTINGS_MAX_KNOBS) break;
    table[name.get<std::string>()] = _knob_value(it.value());
  }
  return table;
}

void _merge_knob_changes(Json& table, const Json& changed) {
  if (!table.is_object() || !changed.is_object()) return;
  for (auto it = changed.begin(); it != changed.end(); ++it) {
    const Json name = _knob_name(Json(it.key()));
    if (name.is_null()) continue;
    const Json& change = it.value();
    // A change counts only if it has a "to" member. The test also guards the read below, because
    // operator[] on a const object needs an existing key.
    if (!change.is_object() || !change.contains("to")) continue;
    const std::string& n = name.get_ref<const std::string&>();
    // A full table still takes new values for the knobs it holds and refuses only new names. That
    // is why the loop goes on instead of breaking: a later entry may name a known knob.
    if (!table.contains(n) && table.size() >= CP_SETTINGS_MAX_KNOBS) continue;
    table[n] = _knob_value(change["to"]);
  }
}

// =========================================================================================
// Roster identity redaction

std::string blank_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Pairs a quote with the next quote of the same kind and replaces the pair and its contents by
    // two single quotes, so user "ann" on 'desk' becomes user '' on ''. A quote without a partner
    // is copied as it stands.
    if (c == '\'' || c == '"') {
      const std::size_t close = text.find(c, i + 1);
      if (close != std::string_view::npos) {
        out += "''";
        i = close + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

Json _redact_roster_identity(const Json& snapshot) {
  // A value that is not an object comes back unchanged and without the identity_redacted mark.
  if (!snapshot.is_object()) return snapshot;
  Json result = snapshot;
  for (const char* section : {"tiles", "candidates"}) {
    const Json* rows = member(snapshot, section);
    if (!rows || !rows->is_array()) continue;
    Json cleaned = Json::array();
    for (const auto& row : *rows) {
      // Rows that are not objects are dropped, because their contents cannot be checked key by
      // key.
      if (!row.is_object()) continue;
      Json r = Json::object();
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (!_is_sid_key(it.key())) append_member(r, it.key(), it.value());
      }
      // Identity fields are blanked, not removed, so a row keeps its shape for whoever reads it.
      // Fields that were absent stay absent.
      for (auto key : _IDENTITY_KEYS) {
        auto f = r.find(std::string(key));
        if (f != r.end()) *f = "";
      }
      if (auto f = r.find("avatar_seed"); f != r.end()) *f = 0;
      if (auto f = r.find("detail"); f != r.end() && f->is_string()) {
        *f = _redact_macs(std::string_view(blank_quoted(f->get_ref<const std::string&>())), 400);
      }
      cleaned.push_back(std::move(r));
    }
    result[section] = std::move(cleaned);
  }
  const Json* last = member(snapshot, "last_change");
  if (last && last->is_object()) {
    const Json* reason = member(*last, "reason");
    if (reason && reason->is_string()) {
      const std::string& text = reason->get_ref<const std::string&>();
      // A reason starting with "title" is reduced to that word, because what follows may be
      // unquoted and blank_quoted would leave it in place. Other reasons lose only their quoted
      // parts.
      const std::string cleaned = text.rfind("title", 0) == 0 ? std::string("title") : blank_quoted(text);
      Json copy = *last;
      copy["reason"] = _redact_macs(std::string_view(cleaned));
      result["last_change"] = std::move(copy);
    }
  }
  result["identity_redacted"] = true;
  return result;
}

// =========================================================================================
// Summary vocabulary

std::string _word(const Json* value, std::size_t limit) {
  // Makes a value fit for one log line: "-" stands for missing, null or empty, and "?" for a value
  // whose conversion threw. The result is pure ASCII without blanks or control characters and at
  // most limit bytes long.
  if (!present(value)) return "-";
  try {
    std::string text = value->is_string() ? value->get<std::string>() : compact(*value);
    // Limits the work on a huge value before the loop. Four times the limit leaves room for runs
    // of blanks that shrink to a single character.
    text.resize(prefix_len(text, 4 * limit));
    std::string out;
    // The loop goes on only while the output is below the limit, and the longest escape, \U with
    // eight digits, takes 10 characters, so limit + 10 is enough.
    out.reserve(std::min<std::size_t>(text.size() + 8, limit + 10));
    bool in_run = false;
    for_each_char(text, [&](char32_t cp, std::size_t, std::size_t) {
      // A run of whitespace and control characters becomes a single '_', so a line break cannot
      // start a new log line and a blank cannot look like a new piece. "a", blank, newline, "é"
      // gives a_\xe9.
      if (cp < 0x20 || cp == 0x7F || pytext::is_space(cp)) {
        if (!in_run) out.push_back('_');
        in_run = true;
      } else {
        in_run = false;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x100) {
          out += pytext::format("\\x%02x", static_cast<int>(cp));
        } else if (cp < 0x10000) {
          out += pytext::format("\\u%04x", static_cast<int>(cp));
        } else {
          out += pytext::format("\\U%08x", static_cast<int>(cp));
        }
      }
      return out.size() < limit;  // the rest would be cut anyway
    });
    if (out.size() > limit) out.resize(limit);
    return out.empty() ? "-" : out;
  } catch (...) {
    return "?";
  }
}

std::string _word(const Json& value, std::size_t limit) { return _word(&value, limit); }

namespace {

// The low 32 bits of the value's integer part (cut toward zero); nullopt when it has
// none in range (not a number, a boolean, not finite, 2^64 or beyond).
std::optional<std::uint32_t> low32(const Json* v, bool allow_bool) {
  if (!v) return std::nullopt;
  if (v->is_boolean()) {
    if (!allow_bool) return std::nullopt;
    return v->get<bool>() ? 1u : 0u;
  }
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // Going through uint64_t gives the two's complement bits, so a status code prints alike whether
  // it came signed or unsigned: -2147024891 and 2147942405 both give 0x80070005.
  if (v->is_number_integer()) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  if (v->is_number_float()) {
    const double t = std::trunc(v->get<double>());
    if (!std::isfinite(t) || std::fabs(t) >= _ENVELOPE_INT_LIMIT) return std::nullopt;
    // Converting a negative double to an unsigned type is undefined, so the magnitude is converted
    // and then negated in unsigned arithmetic. -1.5 is truncated to -1, its magnitude is 1, and
    // the result is 0xFFFFFFFF.
    const auto mag = static_cast<std::uint64_t>(std::fabs(t));
    return static_cast<std::uint32_t>(t < 0 ? 0 - mag : mag);
  }
  return std::nullopt;
}

std::string hex_text(std::uint32_t v) { return pytext::format("0x%08X", static_cast<std::int64_t>(v)); }

// "%.1f" % (value / 1000.0) the way Python divides an int or a float.
std::string seconds_text(double ms) { return pytext::format("%.1f", ms / 1000.0) + "s"; }

}  // namespace

std::optional<std::string> _hex32(const Json* value) {
  auto v = low32(value, false);
  if (!v) return std::nullopt;
  return hex_text(*v);
}

// Leaves out a zero code, for fields where zero has nothing to tell. The test is on the low 32
// bits, so 4294967296 counts as zero as well.
std::optional<std::string> _nonzero_hex(const Json* value) {
  auto v = low32(value, false);
  if (!v || *v == 0) return std::nullopt;
  return hex_text(*v);
}

// Below one second the text is in whole milliseconds, from there on in seconds with one decimal:
// 999.9 gives "999ms", 1500 gives "1.5s" and -1500 gives "-1.5s". Booleans and other non-numbers
// give nothing, so the piece is left out.
std::optional<std::string> _duration(const Json* value) {
  if (!value || value->is_boolean() || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const std::uint64_t ms = value->get<std::uint64_t>();
    if (ms < 1000) return pytext::format("%dms", static_cast<std::int64_t>(ms));
    return pytext::format("%.1fs", static_cast<double>(static_cast<long double>(ms) / 1000.0L));
  }
  std::int64_t ms;
  if (value->is_number_integer()) {
    ms = value->get<std::int64_t>();
  } else {
    const double t = std::trunc(value->get<double>());
    // Has to come before the cast: NaN, infinity and values outside int64_t have no defined
    // conversion.
    if (!std::isfinite(t) || std::fabs(t) >= kTwo63) return std::nullopt;
    ms = static_cast<std::int64_t>(t);
  }
  if (ms > -1000 && ms < 1000) return pytext::format("%dms", ms);
  // Below 2^53 an integer converts to double exactly, so the division is the only rounding. Larger
  // values are divided as long double, which holds more of their digits where that type is wider
  // than double.
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const double secs = (ms > -kExact && ms < kExact)
                          ? static_cast<double>(ms) / 1000.0
                          : static_cast<double>(static_cast<long double>(ms) / 1000.0L);
  return pytext::format("%.1fs", secs);
}

std::optional<std::string> _int_word(const Json* value) {
  if (!is_int(value)) return std::nullopt;
  // The cut loses no digits: the largest uint64_t, 18446744073709551615, and the smallest int64_t,
  // -9223372036854775808, are both 20 characters long.
  return value->dump().substr(0, 20);
}

// Gives kind, or kind:hint when there is a hint text. "?" means there was no tile object at all,
// while "-" as the kind means the tile had none.
std::string _tile_word(const Json* tile) {
  if (!tile || !tile->is_object()) return "?";
  std::string out = _word(member(*tile, "kind"), 16);
  const Json* hint = member(*tile, "hint_id");
  if (hint && hint->is_string() && !hint->get_ref<const std::string&>().empty()) out += ":" + _word(hint, 10);
  return out;
}

std::string _with_reason(const std::string& word, const Json* reason) {
  if (!is_set(reason)) return word;
  return word + "(" + _word(reason, 32) + ")";
}

std::optional<std::string> _trigger_word(const Json* trigger) {
  if (!trigger || !trigger->is_object()) return std::nullopt;
  const Json* kind = member(*trigger, "kind");
  if (!present(kind)) return std::nullopt;
  // The kind is required but the source is not: a trigger without "by" still gives a word such as
  // "x/-".
  return _word(kind, 24) + "/" + _word(member(*trigger, "by"), 12);
}

Json _tier_of(const Json& value) { return value.is_number_integer() ? value : Json(nullptr); }

// =========================================================================================
// Summaries

namespace {

// The helpers above accept a null pointer as a missing field, so a summary can hand a look-up
// straight on without testing it first.
const Json* f(const Json& d, const char* key) { return member(d, key); }
std::string w(const Json& d, const char* key, std::size_t limit) { return _word(member(d, key), limit); }

void add(Pieces& p, std::optional<std::string> piece) {
  if (piece) p.push_back(std::move(*piece));
}
// Passes an empty result through, and add then skips it, so a label never appears in the line
// without its value.
std::optional<std::string> labelled(const char* label, std::optional<std::string> word) {
  if (!word) return std::nullopt;
  return std::string(label) + *word;
}

}  // namespace

Pieces _sum_screen_tiles(const Json& d) {
  Pieces p;
  p.push_back(w(d, "scenario", 16));
  p.push_back("count=" + w(d, "count", 8));
  if (const Json* tiles = f(d, "tiles"); tiles && tiles->is_array()) {
    std::string list;
    std::size_t i = 0;
    for (const auto& t : *tiles) {
      if (i == 12) break;
      if (i) list += ",";
      list += _tile_word(&t);
      ++i;
    }
    // Lists at most 12 tiles and counts the rest: 15 tiles give 12 words followed by ",+3", so the
    // line stays short but the total can still be worked out.
    const std::string more = tiles->size() > 12 ? pytext::format(",+%d", tiles->size() - 12) : std::string();
    p.push_back("tiles=[" + list + more + "]");
  }
  const Json* def = f(d, "default");
  // Uses present and not is_set, because a default of 0 is a real index and must print as
  // default=0 and not as no_default.
  p.push_back(_with_reason(present(def) ? "default=" + _word(def, 8) : std::string("no_default"), f(d, "default_reason")));
  if (exactly_true(f(d, "auto_logon"))) p.push_back("auto_logon");
  if (is_set(f(d, "hidden_reason"))) p.push_back("HIDDEN=" + w(d, "hidden_reason", 24));
  if (is_set(f(d, "placeholder_reason"))) p.push_back("placeholder=" + w(d, "placeholder_reason", 32));
  add(p, labelled("gen=", _int_word(f(d, "generation"))));
  return p;
}

Pieces _sum_rebuild(const Json& d) {
  Pieces p;
  p.push_back(w(d, "outcome", 16));
  if (exactly_true(f(d, "urgent"))) p.push_back(_with_reason("urgent", f(d, "urgent_reason")));
  // The tables pair a JSON field with its label and fix the order of the pieces, whatever the
  // order in the event. A field that is missing or not a number is left out.
  static constexpr std::pair<const char*, const char*> kDurations[] = {
      {"due_in_ms", "due_in"}, {"since_last_ms", "since_last"}, {"min_interval_ms", "min_interval"}};
  static constexpr std::pair<const char*, const char*> kInts[] = {
      {"coalesced", "coalesced"}, {"pending_tiles", "pending"}, {"generation", "gen"}};
  for (const auto& [field, label] : kDurations) {
    if (auto v = _duration(f(d, field))) p.push_back(pytext::format("%s=%s", label, *v));
  }
  for (const auto& [field, label] : kInts) {
    if (auto v = _int_word(f(d, field))) p.push_back(pytext::format("%s=%s", label, *v));
  }
  return p;
}

Pieces _sum_scenario(const Json& d) {
  Pieces p;
  p.push_back(w(d, "phase", 16));
  if (present(f(d, "cpus"))) p.push_back("cpus=" + w(d, "cpus", 24));
  // Numeric flags print as eight hex digits, 5 as 0x00000005. Other types have no hex form and
  // fall back to the plain word.
  if (const Json* flags = f(d, "flags"); present(flags)) p.push_back("flags=" + _hex32(flags).value_or(_word(flags, 24)));
  return p;
}

Pieces _sum_tile_selected(const Json& d) {
  Pieces p;
  p.push_back("tile=" + _tile_word(f(d, "tile")));
  add(p, labelled("index=", _int_word(f(d, "index"))));
  p.push_back("by=" + w(d, "by", 16));
  add(p, labelled("after_enum=", _duration(f(d, "since_enumeration_ms"))));
  if (present(f(d, "auto_connect"))) p.push_back(_with_reason("auto_connect=" + w(d, "auto_connect", 16), f(d, "skip_reason")));
  return p;
}

Pieces _sum_tile_deselected(const Json& d) {
  Pieces p;
  p.push_back("tile=" + _tile_word(f(d, "tile")));
  if (exactly_true(f(d, "during_ceremony"))) p.push_back("DURING_CEREMONY");
  if (exactly_true(f(d, "released_badge"))) p.push_back("released_badge");
  return p;
}

Pieces _sum_command_link(const Json& d) {
  return {"tile=" + _tile_word(f(d, "tile")), "action=" + w(d, "action", 24)};
}

Pieces _sum_serialization(const Json& d) {
  Pieces p;
  p.push_back("tile=" + _tile_word(f(d, "tile")));
  p.push_back("result=" + w(d, "result", 16));
  if (is_set(f(d, "reason"))) p.push_back("reason=" + w(d, "reason", 48));
  add(p, labelled("hr=", _nonzero_hex(f(d, "hr"))));
  return p;
}

Pieces _sum_logon_result(const Json& d) {
  Pieces p;
  p.push_back("tile=" + _tile_word(f(d, "tile")));
  // Printed even when it is zero, since zero is the success status and so the actual answer. The
  // substatus below appears only when it adds something.
  p.push_back("ntstatus=" + _hex32(f(d, "ntstatus")).value_or("?"));
  add(p, labelled("substatus=", _nonzero_hex(f(d, "substatus"))));
  add(p, labelled("at=", _duration(f(d, "t_ms"))));
  return p;
}

Pieces _sum_sign_in_blocked(const Json& d) {
  Pieces p;
  p.push_back("reason=" + w(d, "reason", 32));
  if (present(f(d, "code"))) p.push_back("code=" + w(d, "code", 12));
  add(p, labelled("trigger=", _trigger_word(f(d, "trigger"))));
  const Json* repeats = f(d, "repeats");
  if (is_int(repeats) && (repeats->is_number_unsigned() || repeats->get<std::int64_t>() > 1)) {
    p.push_back("x" + repeats->dump());
  }
  return p;
}

Pieces _sum_decision(const Json& d) {
  Pieces p;
  p.push_back(w(d, "decision", 16));
  if (is_set(f(d, "reason"))) p.push_back("reason=" + w(d, "reason", 48));
  add(p, labelled("after_enum=", _duration(f(d, "since_enumeration_ms"))));
  return p;
}

Pieces _sum_owner_check(const Json& d) {
  return {"mode=" + w(d, "mode", 16), "result=" + w(d, "result", 24), "action=" + w(d, "action", 24)};
}

Pieces _sum_retry(const Json& d) {
  Pieces p;
  p.push_back("attempt=" + w(d, "attempt", 4) + "/" + w(d, "of", 4));
  add(p, labelled("hr=", _hex32(f(d, "hr"))));
  if (is_set(f(d, "reason"))) p.push_back("reason=" + w(d, "reason", 48));
  return p;
}

Pieces _sum_badge_released(const Json& d) { return {"reason=" + w(d, "reason", 48)}; }

Pieces _sum_provider_loaded(const Json& d) {
  Pieces p;
  if (is_set(f(d, "build"))) p.push_back("build=" + w(d, "build", 32));
  if (const Json* knobs = f(d, "knobs"); knobs && knobs->is_object()) p.push_back(pytext::format("knobs=%d", knobs->size()));
  return p;
}

Pieces _sum_settings_changed(const Json& d) {
  const Json* changed = f(d, "changed");
  // A missing or malformed table gives "changed=?", which differs from an empty one, where the
  // event states that nothing changed.
  if (!changed || !changed->is_object()) return {"changed=?"};
  if (changed->empty()) return {"nothing"};
  Pieces p;
  std::size_t i = 0;
  // Shows eight changes in the form name:old->new; with ten changes the line ends in "+2_more". An
  // entry that is not an object keeps its name and gets a "?" as its change.
  for (auto it = changed->begin(); it != changed->end() && i < 8; ++it, ++i) {
    const Json key(it.key());
    if (it.value().is_object()) {
      p.push_back(pytext::format("%s:%s->%s", _word(key, 40), _word(member(it.value(), "from"), 24),
                                 _word(member(it.value(), "to"), 24)));
    } else {
      p.push_back(pytext::format("%s:?", _word(key, 40)));
    }
  }
  if (changed->size() > 8) p.push_back(pytext::format("+%d_more", changed->size() - 8));
  return p;
}

Pieces _sum_ceremony_phase(const Json& d) {
  Pieces p;
  p.push_back(w(d, "phase", 24));
  add(p, labelled("t=", _duration(f(d, "t_ms"))));
  add(p, labelled("hr=", _nonzero_hex(f(d, "hr"))));
  return p;
}

// Appends to the caller's own list and returns it, so a summary can end with this call and the
// count comes last in its pieces.
Pieces& _with_suppressed(const Json& d, Pieces& pieces) {
  const Json* s = f(d, "suppressed");
  if (is_int(s) && (s->is_number_unsigned() || s->get<std::int64_t>() > 0)) {
    pieces.push_back("suppressed=" + s->dump().substr(0, 20));
  }
  return pieces;
}

Pieces _sum_durer_link(const Json& d) {
  Pieces p;
  p.push_back(w(d, "state", 24));
  add(p, labelled("down=", _duration(f(d, "down_ms"))));
  const Json* err = f(d, "err");
  // Null, false, zero and "" all mean that there was no error, so nothing is printed for them. An
  // empty list or object is not among them and would appear as err=[] or err={}.
  const bool quiet = !present(err) || (err->is_boolean() && !err->get<bool>()) ||
                     (err->is_number() && err->get<double>() == 0.0) ||
                     (err->is_string() && err->get_ref<const std::string&>().empty());
  if (!quiet) p.push_back("err=" + _word(err, 32));
  return _with_suppressed(d, p);
}

Pieces _sum_queue_overflow(const Json& d) {
  Pieces p;
  p.push_back(w(d, "queue", 16));
  p.push_back("dropped=" + w(d, "dropped", 12));
  if (const Json* types = f(d, "dropped_types"); types && types->is_array() && !types->empty()) {
    std::string list;
    for (std::size_t i = 0; i < types->size() && i < 6; ++i) {
      if (i) list += ",";
      list += _word((*types)[i], 24);
    }
    if (types->size() > 6) list += pytext::format(",+%d", types->size() - 6);
    p.push_back("types=" + list);
  }
  return _with_suppressed(d, p);
}

Pieces _sum_fido_wrapper(const Json& d) {
  Pieces p;
  p.push_back(w(d, "state", 24));
  add(p, labelled("hr=", _nonzero_hex(f(d, "hr"))));
  return _with_suppressed(d, p);
}

Pieces _sum_cp_error(const Json& d) {
  Pieces p;
  p.push_back("where=" + w(d, "where", 48));
  // Prints a zero code as well, whereas the link, wrapper and phase summaries leave it out.
  add(p, labelled("hr=", _hex32(f(d, "hr"))));
  return _with_suppressed(d, p);
}

Pieces _sum_logonui_calls(const Json& d) {
  Pieces p;
  p.push_back("trigger=" + w(d, "trigger", 24));
  p.push_back("included=" + w(d, "included", 12));
  p.push_back("truncated=" + w(d, "truncated", 8));
  if (is_set(f(d, "request_id"))) p.push_back("request=" + w(d, "request_id", CP_DUMP_REQUEST_ID_MAX));
  return p;
}

namespace {

void ceremony_pieces(const Json& d, Pieces& p) {
  p.push_back(is_set(f(d, "ok")) ? "ok" : "FAILED");
  if (is_set(f(d, "method"))) p.push_back("method=" + w(d, "method", 16));
  if (is_set(f(d, "outcome"))) p.push_back("outcome=" + w(d, "outcome", 16));
  if (const Json* err = f(d, "error"); err && err->is_object()) {
    if (is_set(member(*err, "stage"))) p.push_back("stage=" + _word(member(*err, "stage"), 24));
    if (is_set(member(*err, "cancel_by"))) p.push_back("cancel_by=" + _word(member(*err, "cancel_by"), 24));
  }
  add(p, labelled("trigger=", _trigger_word(f(d, "trigger"))));
  static constexpr std::pair<const char*, const char*> kCodes[] = {{"auth_status", "authStatus"}, {"hr", "hr"}};
  for (const auto& [field, label] : kCodes) {
    const Json* v = f(d, field);
    // Text in a code field is ignored, but booleans are taken as 0 or 1, which is why low32 is
    // called with allow_bool set.
    if (!v || !(v->is_number() || v->is_boolean())) continue;
    const auto bits = low32(v, true);
    // Happens for NaN, infinity and floats of 2^64 or more. _summarize_cp_event guards only the
    // summaries from its table, so this exception reaches that function's caller.
    if (!bits) throw CpSummaryError(std::string(field) + " has no integer form");
    // The test covers the whole number and not just its low 32 bits, so 4294967296 still prints,
    // as 0x00000000. A float is judged after truncation: 0.5 counts as zero and is left out.
    bool nonzero;
    if (v->is_boolean()) {
      nonzero = v->get<bool>();
    } else if (v->is_number_float()) {
      nonzero = std::trunc(v->get<double>()) != 0.0;
    } else if (v->is_number_unsigned()) {
      nonzero = v->get<std::uint64_t>() != 0;
    } else {
      nonzero = v->get<std::int64_t>() != 0;
    }
    if (nonzero) p.push_back(pytext::format("%s=0x%08X", label, static_cast<std::int64_t>(*bits)));
  }
  if (const Json* dur = f(d, "duration_ms"); dur && (dur->is_number() || dur->is_boolean())) {
    // Printed in seconds even when short, unlike _duration: 1500 gives "1.5s", and true counts as
    // one millisecond.
    const double ms = dur->is_boolean() ? (dur->get<bool>() ? 1.0 : 0.0) : dur->get<double>();
    p.push_back(seconds_text(ms));
  }
  if (const Json* sid = f(d, "subject_sid"); is_set(sid)) {
    const std::string text = text_form(*sid);
    // Only the part after the last dash is logged, so S-1-5-21-1-2-3-1001 appears as sid=..1001. A
    // text without a dash is cut to its first 12 characters.
    const std::size_t dash = text.rfind('-');
    const std::string tail = dash == std::string::npos ? text : text.substr(dash + 1);
    // Only log-safe characters: a SID holding a line break must not forge log lines.
    p.push_back("sid=.." + _word(Json(first_chars(tail, 12)), 12));
  }
}

}  // namespace

std::string _summarize_cp_event(const Json& envelope) {
  if (!envelope.is_object()) return "?";
  const Json* kind_p = member(envelope, "kind");
  const Json kind = kind_p ? *kind_p : Json("?");
  static const Json kEmpty = Json::object();
  const Json* data_p = member(envelope, "data");
  const Json& data = data_p && data_p->is_object() ? *data_p : kEmpty;
  Pieces p;
  if (const Json* corr = member(envelope, "corr"); is_set(corr)) {
    const std::string raw = text_form(*corr);
    // Identifiers may come in braces, which would use up one of the eight characters:
    // {1a2b3c4d-...} gives corr=1a2b3c4d.
    const std::string text(pytext::strip(raw, "{}"));
    p.push_back("corr=" + _word(Json(first_chars(text, 8)), 8));
  }
  if (const Json* hint = member(envelope, "hint_id"); is_set(hint)) {
    p.push_back("badge=" + _word(Json(first_chars(text_form(*hint), 10)), 10));
  }
  if (kind.is_string()) {
    const auto& k = kind.get_ref<const std::string&>();
    if (k == "ceremony_finished") {
      ceremony_pieces(data, p);
    } else {
      for (const auto& [name, fn] : _SUMMARIZERS) {
        if (name != k) continue;
        try {
          // The pieces go into a list of their own and are joined only once the summary has
          // finished, so a failure adds "(unreadable)" and no half-made pieces; corr and badge
          // stay in the line.
          Pieces more = fn(data);
          p.insert(p.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        } catch (...) {
          p.push_back("(unreadable)");
        }
        break;
      }
    }
  }
  // The kind leads the line whether or not a summary exists for it, so an unknown kind is still
  // logged, with its corr and badge.
  std::string line = _word(kind, 64);
  for (const auto& piece : p) {
    line.push_back(' ');
    line += piece;
  }
  return line;
}

// =========================================================================================
// Queue-backed sinks

ThreadStarter default_thread_starter() {
  return [](const std::string& name, std::function<void()> body) { return core::NamedThread(name, std::move(body)); };
}

namespace detail {

// The worker shares nothing with the sink but the Shared block, held by shared_ptr, so a sink can
// go away while its worker is still inside a call. No thread starts here; the first push does
// that.
template <class Item>
SinkCore<Item>::SinkCore(std::string name, double idle_exit_sec, const SinkOptions& options, Process process,
                         int cancel_counter)
    : name_(std::move(name)),
      shared_(std::make_shared<Shared>()),
      start_thread_(options.start_thread ? options.start_thread : default_thread_starter()),
      join_timeout_(options.join_timeout) {
  shared_->clock = &clock_or_system(options.clock);
  shared_->idle_exit_sec = idle_exit_sec;
  shared_->process = std::move(process);
  shared_->cancel = options.cancel;
  shared_->cancel_counter = cancel_counter;
  shared_->manual_clock = shared_->clock->add_listener(shared_.get());
  if (options.cancel.stop_possible()) {
    Shared* s = shared_.get();  // the callback ends before the sink lets go of it
    on_cancel_.emplace(options.cancel, std::function<void()>([s] {
                         { std::lock_guard lock(s->mu); }
                         s->cv.notify_all();
                       }));
  }
}

template <class Item>
SinkCore<Item>::~SinkCore() {
  // Comes first and outside the lock: the callback holds a raw pointer to the shared state and
  // takes its mutex, so it must be gone before the teardown and must not be ended while mu is
  // held.
  on_cancel_.reset();
  core::NamedThread worker;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
    // The thread is moved out so that the join happens without the lock, which the worker needs in
    // order to leave. Queued items are not worked off, as the worker stops after the current one;
    // an owner who wants them handled must flush first.
    worker = std::move(thread_);
  }
  shared_->cv.notify_all();
  if (worker.joinable() && !worker.join_for(join_timeout_)) {
    // Still busy in a store or publish call that did not end with the hub's token:
    // it holds only the shared state (with the store or publish function) and ends
    // after that call, as `closing` is set.
    cp_log(kWarning, pytext::format("cp_event: %s worker still busy after %d ms; left to finish on its own", name_,
                                    static_cast<std::int64_t>(join_timeout_.count())));
    worker.detach();
  }
  if (shared_->manual_clock) shared_->clock->remove_listener(shared_.get());
}

template <class Item>
void SinkCore<Item>::ensure_worker_locked() {
  // The caller holds mu. The worker clears running under that same lock as its last act, so seeing
  // it false means the old thread needs the lock no more and joining it here cannot block on it.
  if (shared_->running) return;
  // A worker that idled out has left the loop; wait for its thread to end.
  if (thread_.joinable()) thread_.join();
  shared_->running = true;
  try {
    thread_ = start_thread_(name_, [s = shared_] { run(s); });
  } catch (...) {
    // Without the reset a failed start would look like a live worker, and later pushes would never
    // try again.
    shared_->running = false;
    throw;
  }
}

// The caller holds mu. A negative cancel_counter means that the sink does not count refusals.
template <class Item>
bool SinkCore<Item>::refuse_cancelled_locked() {
  if (!shared_->cancelled()) return false;
  if (shared_->cancel_counter >= 0) ++shared_->counters[static_cast<std::size_t>(shared_->cancel_counter)];
  return true;
}

template <class Item>
std::uint64_t SinkCore<Item>::push_locked(Item item, std::size_t max_queued, int drop_counter) {
  // The caller holds mu. A full queue gives up its oldest item in favour of the new one. The
  // result is 0 when nothing was dropped and otherwise the running total, which the durable writer
  // uses to space out its warnings. max_queued must be at least 1, since pop_front needs an item.
  std::uint64_t dropped = 0;
  if (shared_->queue.size() >= max_queued) {
    shared_->queue.pop_front();
    dropped = ++shared_->counters[static_cast<std::size_t>(drop_counter)];
  }
  shared_->queue.push_back(std::move(item));
  ensure_worker_locked();
  // Only an idle worker needs the wake-up; flush() waits for the worker's own.
  if (shared_->waiters) shared_->cv.notify_all();
  return dropped;
}

template <class Item>
Json SinkCore<Item>::stats(std::initializer_list<std::pair<const char*, int>> counters) {
  // Everything is read under one lock, so the queue length, the running flag and the counters
  // belong to the same moment.
  std::lock_guard lock(shared_->mu);
  Json out = Json::object();
  out["queued"] = shared_->queue.size();
  out["running"] = shared_->running;
  for (const auto& [name, index] : counters) out[name] = shared_->counters[static_cast<std::size_t>(index)];
  return out;
}

template <class Item>
bool SinkCore<Item>::flush(double timeout_sec) {
  std::unique_lock lock(shared_->mu);
  // An empty queue is not enough: the last item may have been taken out but not yet processed, and
  // inflight covers that time.
  auto drained = [&] { return shared_->queue.empty() && !shared_->inflight; };
  // Written as a negation so that NaN lands here too, along with zero and negative values; the
  // call then reports the present state without waiting.
  if (!(timeout_sec > 0.0)) return drained();
  // The cap of one day keeps a huge or infinite timeout from overflowing the duration arithmetic
  // inside wait_for.
  const double capped = std::min(timeout_sec, 86400.0);
  return shared_->cv.wait_for(lock, std::chrono::duration<double>(capped), drained);
}

template <class Item>
void SinkCore<Item>::run(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  const auto idle = std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s.idle_exit_sec));
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.cancelled()) {
      // The hub is stopping: nothing more is stored or published.
      if (s.cancel_counter >= 0) s.counters[static_cast<std::size_t>(s.cancel_counter)] += s.queue.size();
      s.queue.clear();
      s.running = false;
      s.cv.notify_all();
      return;
    }
    // Set anew after each item, so the idle time counts from the end of the last one and not from
    // the start of the thread.
    const auto deadline = s.clock->monotonic() + idle;
    while (s.queue.empty() && !s.cancelled()) {
      const auto now = s.clock->monotonic();
      if (s.closing || now >= deadline) {
        // The empty queue is seen and running is cleared under the same lock. A push therefore
        // either comes before, and the worker finds the item, or after, and starts a new worker;
        // no item is left without one.
        s.running = false;
        s.cv.notify_all();
        return;
      }
      ++s.waiters;
      if (s.manual_clock) {
        // A manual clock does not move with real time, so a timed wait would measure the wrong
        // thing. The worker sleeps until it is notified and then compares the clock again; the
        // constructor registered the shared state with the clock for this.
        s.cv.wait(lock);
      } else {
        s.cv.wait_for(lock, deadline - now);
      }
      --s.waiters;
    }
    // Goes back to the top, where the cancel branch counts and clears the queue in one place.
    if (s.cancelled()) continue;
    Item item = std::move(s.queue.front());
    s.queue.pop_front();
    s.inflight = true;
    // Processing may take long, so it runs without the lock; submitters can go on queueing while
    // inflight tells flush that work is still open.
    lock.unlock();
    int counter = -1;
    try {
      counter = s.process(item);
    } catch (...) {
      // Each sink logs its own failures inside process; nothing may end the worker.
    }
    lock.lock();
    // The process function returns the index of the counter to raise. -1, also the value after an
    // exception, raises none.
    if (counter >= 0 && counter < static_cast<int>(s.counters.size())) ++s.counters[static_cast<std::size_t>(counter)];
    s.inflight = false;
    s.cv.notify_all();
    if (s.closing) {
      s.running = false;
      s.cv.notify_all();
      return;
    }
  }
}

}  // namespace detail

// =========================================================================================
// Incident writer

std::filesystem::path default_incident_dir() {
  return platform::program_data_root(platform::ProgramDataRule::UnsetOrEmptyToDefault) / "TalvenorDurer" /
         std::string(CP_INCIDENTS_SUBDIR);
}

namespace {

constexpr std::int64_t kLastStampSecond = 253402300799;  // 9999-12-31T23:59:59Z

std::string stamp_of(std::int64_t secs) {
  // Gives UTC as YYYYMMDDTHHMMSS, so 0 becomes 19700101T000000. An empty text reports a failed
  // conversion, and incident_file_name then uses the clock.
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return std::string(buf, n);
}

// Turns milliseconds into whole seconds and refuses what has no four-digit year: 1700000000123
// becomes 1700000000, which stamp_of writes as 20231114T221320. Negative, non-numeric and too
// large values give nothing.
std::optional<std::int64_t> stamp_seconds(const Json* at) {
  if (!at || at->is_boolean() || !at->is_number()) return std::nullopt;
  std::int64_t secs;
  if (at->is_number_unsigned()) {
    const std::uint64_t ms = at->get<std::uint64_t>();
    if (ms / 1000 > static_cast<std::uint64_t>(kLastStampSecond)) return std::nullopt;
    secs = static_cast<std::int64_t>(ms / 1000);
  } else if (at->is_number_integer()) {
    const std::int64_t ms = at->get<std::int64_t>();
    if (ms < 0) return std::nullopt;
    secs = ms / 1000;
  } else {
    const double fl = std::floor(at->get<double>() / 1000.0);
    // The range check must precede the cast, which is undefined for NaN, infinity and values out
    // of range. Flooring makes -0.5 ms fall to -1 s, so it is refused like other negative times.
    if (!std::isfinite(fl) || fl < 0.0 || fl > static_cast<double>(kLastStampSecond)) return std::nullopt;
    secs = static_cast<std::int64_t>(fl);
  }
  if (secs > kLastStampSecond) return std::nullopt;
  return secs;
}

std::string incident_word(const Json* trigger) {
  if (!trigger || !trigger->is_string()) return {};
  const std::string low = pytext::lower(trigger->get_ref<const std::string&>());
  std::string word;
  bool in_run = false;
  for (unsigned char c : low) {
    // Everything but lower-case ASCII letters, digits and '_' shrinks to one '_' per run, so the
    // word can hold neither a path separator nor a dot. "Logon Failed!" becomes "logon_failed_",
    // and the strip below removes the last underscore.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      word.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      word.push_back('_');
      in_run = true;
    }
  }
  return std::string(pytext::strip(word, "_").substr(0, 32));
}

std::optional<std::filesystem::path> write_incident(const std::filesystem::path& folder, const core::Clock& clock,
                                                    const Json& event) {
  const std::string body = compact(_jsonable(_strip_sids(event)));
  // Measured on the text that would go to disk, after stripping. The empty result makes the worker
  // count the record as failed.
  if (body.size() > CP_INCIDENT_MAX_BYTES) {
    cp_log(kWarning, pytext::format("cp_incident: a %d-byte call record is over the %d-byte cap, not kept",
                                    body.size(), CP_INCIDENT_MAX_BYTES));
    return std::nullopt;
  }
  core::make_private_dir(folder);
  const std::string name = incident_file_name(event, clock);
  // Five characters are the ".json" ending, which is put back behind the number.
  const std::string stem = name.substr(0, name.size() - 5);
  std::filesystem::path path = folder / name;
  std::error_code ec;
  // Looks at the entry itself and does not follow links, so a dangling link also counts as a taken
  // name. Repeats of x.json become x-2.json, x-3.json and so on. The error code form keeps a
  // failed look-up from throwing; it ends the loop.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(path, ec)); ++n) {
    path = folder / pytext::format("%s-%d.json", stem, n);
  }
  // A failed write removes its temporary: a lasting failure (a full disk) leaves nothing behind.
  core::atomic_write(path, body, core::PRIVATE_FILE_MODE);
  cp_log(kInfo, pytext::format("cp_incident: kept %s", path.filename().string()));
  // Runs after the write, so the new record is included in the count and the folder is brought
  // back to its limit each time.
  CpIncidentWriter::prune(folder);
  return path;
}

}  // namespace

std::string incident_file_name(const Json& event, const core::Clock& clock) {
  static const Json kEmpty = Json::object();
  const Json* data_p = member(event, "data");
  const Json& data = data_p && data_p->is_object() ? *data_p : kEmpty;
  std::string stamp;
  if (auto secs = stamp_seconds(member(event, "durer_ts_ms"))) stamp = stamp_of(*secs);
  if (stamp.empty()) {
    stamp = stamp_of(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  }
  std::string word = incident_word(member(data, "trigger"));
  const Json* seq = member(event, "seq");
  std::string seq_word = "noseq";
  // Only a non-negative integer goes into the name, so this part is plain digits or "noseq". A
  // full name looks like 20231114T221320_logon_failed_17.json.
  if (seq && seq->is_number_unsigned()) {
    seq_word = seq->dump();
  } else if (seq && seq->is_number_integer() && seq->get<std::int64_t>() >= 0) {
    seq_word = seq->dump();
  }
  return pytext::format("%s_%s_%s.json", stamp, word.empty() ? std::string("unknown") : word, seq_word);
}

// The lambda captures copies of the directory and the clock pointer and not the writer itself,
// because a detached worker can outlive it. It reads both from members, so these have to be
// initialised before core_.
CpIncidentWriter::CpIncidentWriter(std::optional<std::string> directory, SinkOptions options)
    : directory_(std::move(directory)),
      clock_(&clock_or_system(options.clock)),
      tokens_at_(mono_seconds(*clock_)),
      core_("CpIncidentWriter", IDLE_EXIT_SEC, options,
            [dir = directory_, clock = clock_](Json& event) -> int {
              try {
                const std::filesystem::path folder =
                    dir && !dir->empty() ? std::filesystem::path(*dir) : default_incident_dir();
                return write_incident(folder, *clock, event) ? kWritten : kFailed;
              } catch (...) {
                cp_log_exception(kWarning, "cp_incident: could not keep a call record");
                return kFailed;
              }
            },
            kDropped) {}

std::filesystem::path CpIncidentWriter::directory() const {
  return directory_ && !directory_->empty() ? std::filesystem::path(*directory_) : default_incident_dir();
}

// Writes at once on the caller's thread, past the queue and the rate limit, and lets exceptions
// through.
std::optional<std::filesystem::path> CpIncidentWriter::_write(const Json& event) {
  return write_incident(directory(), *clock_, event);
}

bool CpIncidentWriter::submit(Json event) {
  auto& s = core_.shared();
  std::uint64_t refused = 0;
  try {
    std::unique_lock lock(s.mu);
    const double now = mono_seconds(*clock_);
    // A token bucket: time since the last call earns tokens up to BURST, and each queued record
    // costs one. After a burst has used them up, the next record gets through about 1 /
    // REFILL_PER_SEC seconds later. The sink's mutex guards the tokens as well.
    tokens_ = std::min(BURST, tokens_ + std::max(0.0, now - tokens_at_) * REFILL_PER_SEC);
    tokens_at_ = now;
    if (core_.refuse_cancelled_locked()) return false;
    if (tokens_ < 1.0) {
      refused = ++s.counters[kDropped];
    } else {
      tokens_ -= 1.0;
      core_.push_locked(std::move(event), MAX_QUEUED, kDropped);  // a drop from a full queue is not logged
      return true;
    }
  } catch (...) {
    cp_log_exception(kDebug, "cp_incident: call record not queued");
    return false;
  }
  // Logged after the lock is released and only for totals such as 1, 101 and 201, so a flood of
  // records does not become a flood of warnings.
  if (refused % 100 == 1) {
    cp_log(kWarning, pytext::format("cp_incident: call records arriving faster than one a minute, %d not kept", refused));
  }
  return false;
}

bool CpIncidentWriter::flush(double timeout_sec) { return core_.flush(timeout_sec); }

// "dropped" adds up three cases: no token left, pushed out of a full queue, and refused or cleared
// because the hub is stopping.
Json CpIncidentWriter::stats() { return core_.stats({{"written", kWritten}, {"dropped", kDropped}, {"failed", kFailed}}); }

// Deletes the oldest files by modification time until keep remain and returns how many went: 203
// files with a keep of 200 lose three. A folder that cannot be opened gives 0.
std::size_t CpIncidentWriter::prune(const std::filesystem::path& directory, std::size_t keep) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return 0;
  struct Entry {
    std::int64_t sec;
    std::int64_t nsec;
    std::string name;
  };
  std::vector<Entry> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Other files in the folder are neither counted nor deleted.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    struct stat st {};
    if (::stat((directory / name).c_str(), &st) != 0) continue;
    entries.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec), name});
  }
  ::closedir(dir);
  if (entries.size() <= keep) return 0;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return std::tie(a.sec, a.nsec, a.name) < std::tie(b.sec, b.nsec, b.name); });
  std::size_t deleted = 0;
  // The early return above guarantees more than keep entries, so the subtraction cannot wrap. A
  // file that cannot be deleted is logged and passed over, and the next prune sees it again.
  for (std::size_t i = 0; i < entries.size() - keep; ++i) {
    const auto path = directory / entries[i].name;
    if (::unlink(path.c_str()) == 0) {
      ++deleted;
    } else {
      cp_log(kDebug, pytext::format("cp_incident: could not delete %s (%s)", path.string(), std::strerror(errno)));
    }
  }
  return deleted;
}

// =========================================================================================
// Durable filter

CpDurableFilter::CpDurableFilter(ConsoleReader console_reader, const core::Clock* clock)
    : clock_(&clock_or_system(clock)),
      console_reader_(console_reader ? std::move(console_reader) : ConsoleReader(_read_console_session)) {}

bool CpDurableFilter::_allowed() {
  const double now = mono_seconds(*clock_);
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    // The window opens with the first event after the previous one ran out and does not follow the
    // hours on the clock.
    if (now - window_start_ >= WINDOW_SEC) {
      window_start_ = now;
      count_ = 0;
    }
    // Counting goes on past the limit so that exactly one event per window, number MAX_PER_HOUR +
    // 1, triggers the warning. It is logged after the lock is released.
    ++count_;
    if (count_ <= static_cast<std::uint64_t>(MAX_PER_HOUR)) return true;
    warn = count_ == static_cast<std::uint64_t>(MAX_PER_HOUR) + 1;
  }
  if (warn) {
    cp_log(kWarning, pytext::format("cp_event: %d durable events this hour - storing no more until the window rolls",
                                    MAX_PER_HOUR));
  }
  return false;
}

// The state is an optional extra: a reader that throws, or a reading without a non-empty "state"
// text, gives nothing and the event is stored without it.
std::optional<std::string> CpDurableFilter::_console_state() {
  std::optional<Json> reading;
  try {
    reading = console_reader_();
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: console state not read");
    return std::nullopt;
  }
  if (!reading || !reading->is_object()) return std::nullopt;
  const Json* st = member(*reading, "state");
  if (!st || !st->is_string() || st->get_ref<const std::string&>().empty()) return std::nullopt;
  return st->get<std::string>();
}

std::optional<Json> CpDurableFilter::select(const Json& event, const ResolveMac& resolve_mac) {
  if (!event.is_object()) return std::nullopt;
  const Json* kind = member(event, "kind");
  if (!kind || !kind->is_string() ||
      std::find(KINDS.begin(), KINDS.end(), kind->get_ref<const std::string&>()) == KINDS.end()) {
    return std::nullopt;
  }
  if (const Json* source = member(event, "source"); source && source->is_string() && *source == "durer") {
    return std::nullopt;
  }
  // Placed after the kind and source checks, because the call uses up part of the hourly
  // allowance; events that would not be stored anyway must not consume it.
  if (!_allowed()) return std::nullopt;
  // The stored row starts as a copy of the full event, sid members included; they are taken out
  // only on the live path.
  Json payload = event;
  payload.erase("session");
  payload.erase("source");
  if (const Json* hint = member(event, "hint_id"); is_set(hint) && resolve_mac) {
    try {
      auto mac = resolve_mac(text_form(*hint));
      if (mac && !mac->empty()) payload["badge_mac"] = *mac;
    } catch (...) {
      // A failing look-up counts as no address; the event is still stored.
    }
  }
  // A state that arrived with the event is removed at both levels first, so a console_state in the
  // stored row comes from the local reading or is absent.
  payload.erase("console_state");
  if (auto data = payload.find("data"); data != payload.end() && data->is_object()) data->erase("console_state");
  if (auto state = _console_state()) payload["console_state"] = *state;
  return payload;
}

// =========================================================================================
// Durable writer

std::int64_t _arrival_ms(const Json& value, const core::Clock& clock) {
  // A fraction is cut off and a negative integer is kept. What does not fit int64_t or is not a
  // number falls through to the clock: null, booleans, NaN, or an unsigned value above the int64_t
  // maximum.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double t = std::trunc(value.get<double>());
    if (std::isfinite(t) && std::fabs(t) < kTwo63) return static_cast<std::int64_t>(t);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

CpDurableWriter::CpDurableWriter(StoreEvent store, SinkOptions options)
    : clock_(&clock_or_system(options.clock)),
      core_("CpDurableWriter", IDLE_EXIT_SEC, options, [store = std::move(store)](Entry& entry) -> int {
        try {
          Json* payload = &entry.payload;
          Json filled;
          if (payload->is_object()) {
            // An event's own time stamp is left alone. A missing or null one is filled with the
            // time determined in submit, so waiting in the queue does not shift it, and only this
            // case pays for a copy.
            auto it = payload->find("durer_ts_ms");
            if (it == payload->end() || it->is_null()) {
              filled = *payload;
              filled["durer_ts_ms"] = entry.at_ms;
              payload = &filled;
            }
          }
          store(*payload, "cp", Json::object(), Json::object());
          return kStored;
        } catch (...) {
          cp_log_exception(kWarning, "cp_event: could not store a ceremony event");
          return kFailed;
        }
      }, kDroppedStopping) {}

bool CpDurableWriter::submit(Json payload, const Json& at_ms) {
  try {
    const std::int64_t at = _arrival_ms(at_ms, *clock_);
    auto& s = core_.shared();
    std::lock_guard lock(s.mu);
    if (core_.refuse_cancelled_locked()) return false;
    // stopping_ is guarded by the sink's mutex, like the queue, so once stop() has set it no
    // further row can slip in.
    if (stopping_) {
      ++s.counters[kDroppedStopping];
      return false;
    }
    const auto dropped = core_.push_locked(Entry{std::move(payload), at}, MAX_QUEUED, kDroppedFull);
    // dropped is 0 when nothing was pushed out, and 0 % 100 is not 1, so this logs at totals of 1,
    // 101, 201 and so on. The new row is queued in either case, hence the true below.
    if (dropped % 100 == 1) {
      cp_log(kWarning, pytext::format("cp_event: durable ceremony queue full (%d deep) - %d row(s) dropped; the "
                                      "event store is not keeping up",
                                      MAX_QUEUED, dropped));
    }
    return true;
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: ceremony row not queued");
    return false;
  }
}

bool CpDurableWriter::flush(double timeout_sec) { return core_.flush(timeout_sec); }

bool CpDurableWriter::stop(double timeout_sec) {
  auto& s = core_.shared();
  {
    std::lock_guard lock(s.mu);
    // The order matters: new rows are refused first, then the queue is drained, and what is left
    // after the timeout is cleared. Draining first would let late rows in behind the flush.
    stopping_ = true;
  }
  s.cv.notify_all();
  const bool drained = flush(timeout_sec);
  std::size_t left;
  {
    std::lock_guard lock(s.mu);
    // A row still being stored counts as left, since its outcome is not known yet. Clearing the
    // queue keeps the worker from going on with the others after stop() has returned.
    left = s.queue.size() + (s.inflight ? 1 : 0);
    s.queue.clear();
  }
  if (left) cp_log(kWarning, pytext::format("cp_event: agent stopping with %d durable ceremony row(s) not stored", left));
  return drained;
}

Json CpDurableWriter::stats() {
  return core_.stats({{"stored", kStored},
                      {"dropped_queue_full", kDroppedFull},
                      {"dropped_stopping", kDroppedStopping},
                      {"failed", kFailed}});
}

// =========================================================================================
// Live publisher

CpLivePublisher::CpLivePublisher(MqttGetter get_mqtt, SinkOptions options)
    : core_("CpLivePublisher", IDLE_EXIT_SEC, options, [get = std::move(get_mqtt)](Json& frame) -> int {
        try {
          // The client is fetched for each frame, so a client that was replaced in the meantime is
          // picked up. No topic and a failed publish both return -1 and raise no counter.
          switch (detail::publish_live(get ? get() : nullptr, frame)) {
            case detail::LivePublish::Published:
              return kPublished;
            case detail::LivePublish::Down:
              return kDroppedOffline;
            case detail::LivePublish::NoTopic:
              break;
          }
          return -1;
        } catch (...) {
          cp_log_exception(kDebug, "cp_event: live publish failed");
          return -1;
        }
      }, kDroppedOffline) {}

// Returns nothing, so a caller cannot learn whether the frame was queued; frames lost to a full
// queue show up only in the stats.
void CpLivePublisher::operator()(Json frame) {
  try {
    std::lock_guard lock(core_.shared().mu);
    if (core_.refuse_cancelled_locked()) return;
    core_.push_locked(std::move(frame), MAX_QUEUED, kDroppedFull);
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: live frame not queued");
  }
}

bool CpLivePublisher::flush(double timeout_sec) { return core_.flush(timeout_sec); }

Json CpLivePublisher::stats() {
  // "dropped_mqtt_down" also includes frames refused or cleared when the hub stops, as the
  // constructor passes the same counter for both.
  return core_.stats({{"published", kPublished}, {"dropped_queue_full", kDroppedFull}, {"dropped_mqtt_down", kDroppedOffline}});
}

// =========================================================================================
// Event sink and assembly

CpEventSink::CpEventSink(std::shared_ptr<CpDurableFilter> filter, ResolveMac resolve_mac,
                         std::shared_ptr<CpDurableWriter> durable, std::shared_ptr<CpLivePublisher> publisher)
    : filter_(std::move(filter)),
      resolve_mac_(std::move(resolve_mac)),
      durable_(std::move(durable)),
      publisher_(std::move(publisher)) {}

void CpEventSink::_store_cp_event(const Json& envelope) {
  auto payload = filter_->select(envelope, resolve_mac_);
  if (!payload) return;
  const Json* at = member(envelope, "durer_ts_ms");
  // A missing time stamp is passed as null, which makes the writer use its clock.
  durable_->submit(std::move(*payload), at ? *at : Json(nullptr));
}

void CpEventSink::operator()(Json&& envelope) {
  try {
    // Has to come before the stripping below, which changes the envelope itself; the stored row
    // would otherwise lose its sid members. A failure here does not keep the live frame from going
    // out.
    _store_cp_event(envelope);
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: could not queue a ceremony event");
  }
  try {
    if (auto data = envelope.is_object() ? envelope.find("data") : envelope.end();
        data != envelope.end() && data->is_object()) {
      strip_sids_in_place(*data, 0);
    }
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: live copy not built");
    // A frame whose stripping broke off may still hold sid members, so it is not published at all.
    return;
  }
  (*publisher_)(std::move(envelope));
}

// For callers that keep their envelope: it leaves the original untouched and builds a stripped
// copy, where the overload above works in place.
void CpEventSink::operator()(const Json& envelope) {
  try {
    _store_cp_event(envelope);
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: could not queue a ceremony event");
  }
  const Json* data = member(envelope, "data");
  if (!data || !data->is_object()) {
    (*publisher_)(envelope);
    return;
  }
  Json copy;
  try {
    copy = Json::object();
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
      // Only the body is stripped, while it is being copied, so its sid members never get into the
      // copy. Other top-level members are taken over as they are.
      append_member(copy, it.key(), it.key() == "data" ? _strip_sids(it.value()) : it.value());
    }
  } catch (...) {
    cp_log_exception(kDebug, "cp_event: live copy not built");
    return;
  }
  (*publisher_)(std::move(copy));
}

// Both queues get the same options and so the same clock and cancel token. The publisher is shared
// between the sink and the result, so the caller can flush it or read its stats; the durable
// writer stays reachable only through the sink.
CpEventSinks make_cp_event_sinks(StoreEvent add_event, MqttGetter get_mqtt, ResolveMac resolve_mac,
                                 CpSinkDependencies deps) {
  auto filter = std::make_shared<CpDurableFilter>(std::move(deps.console_reader), deps.options.clock);
  auto writer = std::make_shared<CpDurableWriter>(std::move(add_event), deps.options);
  auto publisher = std::make_shared<CpLivePublisher>(std::move(get_mqtt), deps.options);
  auto sink = std::make_shared<CpEventSink>(std::move(filter), std::move(resolve_mac), std::move(writer), publisher);
  return {std::move(sink), std::move(publisher)};
}

// The member functions of SinkCore are defined in this source file, so other sources can link only
// to the types instantiated here. A sink with a new item type needs a line of its own.
template class detail::SinkCore<Json>;
template class detail::SinkCore<CpDurableWriter::Entry>;

}  // namespace talvenor::logon
