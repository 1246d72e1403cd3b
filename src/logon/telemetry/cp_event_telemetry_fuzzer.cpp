// Feeds JSON documents through the telemetry's sanitising, summaries and file naming,
// and checks the promises they make about any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "core/pytext.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "logon/telemetry/cp_event_trace.h"

// The ties to the rest of the agent are not part of what is fuzzed (the logging
// facility does not build with this compiler).
namespace talvenor::logon {
std::optional<Json> _read_console_session() { return std::nullopt; }
namespace detail {
void cp_log(int, const std::string&) {}
void cp_log_exception(int, const std::string&) {}
bool gate_allowed() { return false; }
LivePublish publish_live(const std::shared_ptr<cloud::DurerMqtt>&, const Json&) { return LivePublish::Down; }
}  // namespace detail
namespace cp_event_trace::detail {
void trace_log_info(const std::string&) {}
}  // namespace cp_event_trace::detail
}  // namespace talvenor::logon

namespace {

using talvenor::logon::Json;
namespace logon = talvenor::logon;

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks objects and arrays depth first and stops at the first key that _is_sid_key accepts. A
// scalar holds no keys, so it falls through to false.
bool has_sid_key(const Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (logon::_is_sid_key(it.key()) || has_sid_key(it.value())) return true;
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      if (has_sid_key(x)) return true;
    }
  }
  return false;
}

// Needs an object, because key() on an iterator of another type throws. The strict size comparison
// keeps a name from explaining itself: 60 letters plus "_sid" passes only if v also holds a longer
// name that starts with those 64 characters.
bool is_cut_of_other_name(const std::string& kept, const Json& v) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key().size() > kept.size() && it.key().starts_with(kept) && !logon::_is_sid_key(it.key())) return true;
  }
  return false;
}

bool is_marker(const Json& v) { return v.is_object() && v.size() == 1 && v.contains("truncated_bytes"); }

void check_line(const std::string& line) {
  // The emptiness test has to come first, since front() and back() have no defined result on an
  // empty string.
  check(!line.empty() && line.front() != ' ' && line.back() != ' ');
  char prev = 'x';
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    check(c == ' ' || (u >= 0x21 && u <= 0x7E));
    check(!(c == ' ' && prev == ' '));
    prev = c;
  }
}

// Strict JSON: the text of the value parses without NaN or Infinity.
void check_strict(const Json& v) {
  const std::string text = talvenor::core::pytext::dumps_compact(v);
  check(nlohmann::json::accept(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const talvenor::core::Clock& clock = talvenor::core::system_clock();
  auto parsed = talvenor::core::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that does not parse ends the run here; the checks below are about parsed values.
  if (!parsed.ok()) return 0;
  const Json& v = *parsed.value;

  // CpSummaryError is an accepted answer for arbitrary input. Another exception type leaves the
  // function and counts as a finding, as would a throw from the ceremony_started summary below,
  // which stands outside the try.
  try {
    check_line(logon::_summarize_cp_event(v));
  } catch (const logon::CpSummaryError&) {
  }
  // A value that is not an object is wrapped, so the envelope functions below get an object and
  // still see the fuzzed value under "data".
  Json envelope = v.is_object() ? v : Json{{"kind", "fuzz"}, {"data", v}};
  check_line(logon::_summarize_cp_event(Json{{"kind", "ceremony_started"}, {"corr", v}, {"hint_id", v}, {"data", v}}));

  const Json ring = logon::_ring_copy(envelope);
  check(ring.contains("data"));
  check(is_marker(ring["data"]) || logon::compact_json_size(ring["data"]) <= logon::RECENT_DATA_MAX_BYTES);
  check(!has_sid_key(ring["data"]) || is_marker(ring["data"]));
  if (is_marker(ring["data"])) {
    check(ring["data"]["truncated_bytes"] == logon::compact_json_size(logon::_strip_sids(envelope["data"])));
  }
  for (const auto& [key, limit] : logon::_ENVELOPE_STR_LIMITS) {
    if (ring.contains(std::string(key)) && ring[std::string(key)].is_string()) {
      // The limits count characters while size() counts bytes. A UTF-8 character takes up to 4
      // bytes, so a limit of 64 allows 256.
      check(ring[std::string(key)].get<std::string>().size() <= limit * 4);
    }
  }

  const Json body = logon::_bounded_body(v);
  check(is_marker(body) || logon::compact_json_size(body) <= logon::CACHED_BODY_MAX_BYTES);
  if (!is_marker(body)) check_strict(body);
  check(!has_sid_key(body));

  Json table = logon::_knob_table(v);
  check(table.size() <= logon::CP_SETTINGS_MAX_KNOBS);
  // Merging the same input once more tries to push a table that may already be full past its cap.
  logon::_merge_knob_changes(table, v);
  check(table.size() <= logon::CP_SETTINGS_MAX_KNOBS);
  // A kept name is a security-identifier key only as the cut of a longer
  // name that was not one.
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (logon::_is_sid_key(it.key())) check(is_cut_of_other_name(it.key(), v));
  }

  check(!has_sid_key(logon::_strip_sids(v)));
  const Json redacted = logon::_redact_roster_identity(v);
  // An input that is not an object comes back unchanged, so the marker and the row checks apply to
  // objects alone. Calling key() on a row also relies on the redaction leaving no scalar rows.
  if (v.is_object()) {
    check(redacted["identity_redacted"] == true);
    for (const char* section : {"tiles", "candidates"}) {
      if (redacted.contains(section) && redacted[section].is_array()) {
        for (const auto& row : redacted[section]) {
          for (auto it = row.begin(); it != row.end(); ++it) check(!logon::_is_sid_key(it.key()));
        }
      }
    }
  }

  logon::CpDurableFilter filter([] { return Json{{"state", "locked"}}; }, &clock);
  if (auto payload = filter.select(envelope, [](const std::string& h) -> std::optional<std::string> { return h; })) {
    check(!payload->contains("session") && !payload->contains("source"));
    if ((*payload)["data"].is_object()) check(!(*payload)["data"].contains("console_state"));
  }

  const std::string name = logon::incident_file_name(envelope, clock);
  // Stamp such as 20231114T221320 (15), underscore, word of at most 32, underscore, the 20 digits
  // of the largest 64-bit number, and ".json" (5): 74 characters.
  check(name.size() <= 15 + 1 + 32 + 1 + 20 + 5);
  for (char c : name) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == 'T' || c == '.');
  check_strict(logon::_jsonable(logon::_strip_sids(envelope)));

  check(logon::_redact_macs(v, 200).size() <= 200 * 4);
  // The result is ignored: the call just has to return without throwing.
  logon::cp_dump_request_id(v);

  const Json* seconds = talvenor::core::json::member(envelope, "seconds");
  const Json* level = talvenor::core::json::member(envelope, "level");
  // The level must end up as 2 or 3 whatever was asked for. level() has to be read before
  // disarm(), which ends the armed state so that it does not carry over into the next input.
  const Json st = logon::cp_event_trace::arm(seconds ? *seconds : v, level ? *level : Json(3),
                                              talvenor::core::json::truthy(v));
  check_strict(st);
  const int lvl = logon::cp_event_trace::level();
  check(lvl == 2 || lvl == 3);
  check_strict(logon::cp_event_trace::disarm());
  return 0;
}
