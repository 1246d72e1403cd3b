// The pairing settings section, normalised, and the questions built on it.

#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/program_data.h"
#include "settings/settings_cache.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;
namespace pytext = core::pytext;

logging::Logger& log() { return logging::get_logger(LOGGER_NAME); }

struct ModuleState {
  // One mutex covers all four fields. Code here copies or updates them under it and lets go before
  // it logs, calls a source or looks up a folder.
  std::mutex mu;  // guards root, complained, said and sources
  std::optional<std::filesystem::path> root;
  // Pairs of settings key and printed value, so a repeated bad value stays quiet while a different
  // one warns again.
  std::set<std::pair<std::string, std::string>> complained;
  std::set<std::string> said;
  Sources sources;
};

// Allocated once and never deleted, so code that still runs while the process exits finds a live
// mutex and live sources.
ModuleState& state() {
  static ModuleState* s = new ModuleState();
  return *s;
}

std::optional<std::string> env(const Sources& s, const std::string& name) {
  // An installed getenv replaces the process environment completely: when it returns nothing, the
  // real variable is not consulted.
  if (s.getenv) return s.getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

const badgelink_durer::Anchor& anchor(const Sources& s) {
  return s.anchor != nullptr ? *s.anchor : badgelink_durer::process_anchor();
}

std::string repr_of(const Json& v) { return pytext::repr(pytext::PyValue(v)); }

// Callers get an object in every case and can search it without checks. A reader that throws, a
// document that is not an object and a section of the wrong type all become an empty object. The
// sources are copied first, so the settings callback runs without the state mutex held.
Json section() {
  const Sources s = _sources();
  Json doc;
  try {
    doc = s.effective_settings ? s.effective_settings() : settings::settings_cache::get_effective_settings_json();
  } catch (const std::exception& e) {
    log().debug("badgelink pairing: settings unavailable (%s)", e.what());
    return Json::object();
  }
  // A null or empty document simply means nothing is configured, so it gets no log line, unlike
  // the other non-objects below.
  if (doc.is_null() || (doc.is_object() && doc.empty())) return Json::object();
  if (!doc.is_object()) {
    log().debug("badgelink pairing: settings unavailable (the document is not an object)");
    return Json::object();
  }
  const auto it = doc.find(SECTION);
  if (it == doc.end() || !it->is_object()) return Json::object();
  return *it;
}

// An absent key takes the fallback silently. A present one that _switch cannot read, null
// included, is reported first and then takes the fallback.
bool read_switch(const Json& sec, const char* key, bool fallback) {
  const auto it = sec.find(key);
  if (it == sec.end()) return fallback;
  if (!_switch(*it)) _odd(key, *it);
  return _switch(*it, fallback);
}

}  // namespace

Sources _sources() {
  std::lock_guard lock(state().mu);
  return state().sources;
}

// The previous sources are kept for the destructor to put back, so nested scopes must end in the
// reverse order of their creation.
ScopedSources::ScopedSources(Sources sources) {
  std::lock_guard lock(state().mu);
  previous_ = std::exchange(state().sources, std::move(sources));
}

ScopedSources::~ScopedSources() {
  std::lock_guard lock(state().mu);
  state().sources = std::move(previous_);
}

std::filesystem::path root() {
  {
    std::lock_guard lock(state().mu);
    // An override is returned as given; the section name is appended only to the program data
    // folder.
    if (state().root) return *state().root;
  }
  return platform::program_data_dir() / std::string(SECTION);
}

void set_root(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(state().mu);
  state().root = std::move(folder);
}

// Words are compared after stripping and lowercasing, so " OFF " reads as false. Any number other
// than zero is true. Null, arrays, objects and other words give no value, which leaves the choice
// of default to the caller.
std::optional<bool> _switch(const Json& raw) {
  if (raw.is_boolean()) return raw.get<bool>();
  if (raw.is_number_integer()) return raw.get<std::int64_t>() != 0;
  if (raw.is_number_unsigned()) return raw.get<std::uint64_t>() != 0;
  if (raw.is_number_float()) return raw.get<double>() != 0.0;
  if (raw.is_string()) {
    const std::string word = pytext::lower(pytext::strip(raw.get_ref<const std::string&>()));
    if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "off" || word == "no") return false;
  }
  return std::nullopt;
}

bool _switch(const Json& raw, bool fallback) { return _switch(raw).value_or(fallback); }

void _odd(std::string_view key, const Json& shown) {
  const std::string printable = repr_of(shown);
  {
    std::lock_guard lock(state().mu);
    // The insert both tests and records in one step under the lock, so two threads meeting the
    // same bad value produce one warning.
    if (!state().complained.emplace(std::string(key), printable).second) return;
  }
  log().warning("badgelink pairing: %s.%s = %s cannot be used; the default applies", SECTION, key, printable);
}

// The key alone decides: a later call with the same key is dropped even if its text differs.
void _say_once(const std::string& key, const std::string& text) {
  {
    std::lock_guard lock(state().mu);
    if (!state().said.insert(key).second) return;
  }
  log().warning("%s", text);
}

// Booleans count as 1 and 0, and fractions are cut towards zero: 30.9 gives 30 and -0.5 gives 0.
std::optional<std::int64_t> _int_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The bounds lie just inside the 64-bit range, which ends near 9.22e18, because casting a
    // double beyond that range is undefined. NaN and the infinities are refused here too.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return pytext::parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Builds the result anew from section() on each call and sets all five keys every time, so callers
// can index it and read the switches as booleans without checking.
Json settings() {
  const Json sec = section();
  Json out = Json::object();

  std::string mode = "remember";
  if (const auto it = sec.find("mode"); it != sec.end()) {
    bool known = false;
    if (it->is_string()) {
      // The comparison is exact, unlike that of the switches: "Remember" and " remember" are both
      // unknown and fall back to "remember" with a warning.
      for (const std::string_view m : MODES) known = known || *it == m;
    }
    if (known) {
      mode = it->get<std::string>();
    } else {
      _odd("mode", *it);
    }
  }
  out["mode"] = mode;
  out["logon_screen"] = read_switch(sec, "logon_screen", true);

  std::int64_t max_days = 0;
  if (const auto it = sec.find("max_days"); it != sec.end()) {
    // _int_of would turn true into 1 day, so booleans are refused before it is asked.
    const std::optional<std::int64_t> n = it->is_boolean() ? std::nullopt : _int_of(*it);
    if (!n) {
      _odd("max_days", *it);
    } else if (*n < 0 || *n > MAX_DAYS) {
      // Reports the converted number, not the raw value, so the text "500" and the number 500
      // print alike and share one warning.
      _odd("max_days", Json(*n));
    } else {
      max_days = *n;
    }
  }
  out["max_days"] = max_days;

  // Three outcomes that time_source() tells apart: null when nothing usable is set, an empty
  // string when signed time is switched off, otherwise the URL with its case kept. Blank text
  // stays null.
  Json time_url;
  if (const auto it = sec.find("time_url"); it != sec.end() && !it->is_null()) {
    const std::string text(pytext::strip(badgelink_durer::json_text(*it)));
    if (pytext::lower(text) == _TIME_OFF) {
      time_url = "";
    } else if (!text.empty()) {
      time_url = text;
    }
  }
  out["time_url"] = time_url;
  out["require_sealed"] = read_switch(sec, "require_sealed", false);
  return out;
}

// The checks run in order: environment, organisation, unanswered enrolment, then mode. The
// environment counts only when it is exactly "0"; " 0" and "false" change nothing.
bool enabled() {
  const Sources s = _sources();
  if (env(s, std::string(LOCAL_PAIRING_ENV)) == "0") return false;
  try {
    const badgelink_durer::Anchor& a = anchor(s);
    if (a.current()) return false;
    if (a.expects_qdm() && !a.qdm_answered()) {
      _say_once("waiting",
                "badgelink pairing: this PC is enrolled in QDM; no pairing until QDM says whether it belongs to an "
                "organisation");
      return false;
    }
  } catch (...) {
    // The anchor failing to answer leaves the decision to the mode.
  }
  return settings()["mode"] != "off";
}

// enabled() comes first, so a section that requires sealing still answers false while pairing is
// off.
bool sealed_required() { return enabled() && settings()["require_sealed"].get<bool>(); }

bool logon_pairing_allowed() { return enabled() && settings()["logon_screen"].get<bool>(); }

// Looks at the mode alone: switching pairing off through the environment leaves this true in
// "remember" mode.
bool _keeps_tickets() { return settings()["mode"] == "remember"; }

// Gives the earlier of the ticket's own end and the configured cap. With not_after 10000000,
// paired_at 1000 and max_days 1, the cap is 1000 + 86400 = 87400 and wins. A missing member counts
// as 0, while one that is no integer throws.
std::int64_t _until(const Json& entry, std::int64_t max_days) {
  const auto member = [&](const char* key) -> std::int64_t {
    const auto it = entry.find(key);
    if (it == entry.end()) return 0;
    const std::optional<std::int64_t> n = _int_of(*it);
    if (!n) throw std::invalid_argument("invalid literal for int(): " + repr_of(*it));
    return *n;
  };
  const std::int64_t end = member("not_after");
  const std::int64_t paired_at = member("paired_at");
  // Zero means no cap for max_days and an unknown start for paired_at; without this check either
  // would pull the end back wrongly.
  if (max_days == 0 || paired_at == 0) return end;
  return std::min(end, paired_at + max_days * _DAY);
}

}  // namespace talvenor::badge::badgelink_pairing
