/*
 * Takes a settings document from the console through a gate check, a comparison with the held one
 * and a guard against blank overwrites, then stores it in the settings cache and tells the
 * components that depend on it. A document whose content really changed wakes the consumers of the
 * sections that differ; one that is identical, or differs only in its broker token, leads at most
 * to a rate-limited registry repair. The same waking code also serves a local re-statement, which
 * compares against an empty object so that sections with content count as changed. Notification
 * comes after the store, because consumers may read the cache.
 */
#include "events/event_processor_settings.h"

#include "core/logging.h"
#include "core/pytext.h"
#include "settings/qdm_gate.h"
#include "settings/settings_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace talvenor::events {

namespace pytext = core::pytext;
using core::json::is_empty_value;
using core::json::member;
using core::json::values_equal;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.event_processor");
  return logger;
}

// The object lives until program exit, so callers can bind a const reference to it instead of
// copying.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The member's value, or null (Python's dict.get).
Json get(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m ? *m : Json();
}

// Number of keys of a section; a missing or non-object section has none.
std::size_t key_count(const Json& eff, std::string_view key) {
  const Json* m = member(eff, key);
  return m && m->is_object() ? m->size() : 0;
}

// A missing section and an explicit null both read as null here, so going from one to the other is
// no change.
bool section_changed(const Json& prev, const Json& eff, std::string_view key) {
  return !values_equal(get(prev, key), get(eff, key));
}

// Json keeps insertion order, so the keys are sorted to make log lines comparable: {"b":1,"a":2}
// gives "a,b". An empty or non-object section gives "-".
std::string sorted_key_list(const Json& section) {
  if (!section.is_object() || section.empty()) return "-";
  std::vector<std::string> keys;
  for (auto it = section.begin(); it != section.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

// str() of a member of the MQTT block, "N/A" when it is missing.
std::string mqtt_field(const Json& mqtt, std::string_view key) {
  const Json* v = member(mqtt, key);
  return v ? pytext::str(pytext::PyValue(*v)) : std::string("N/A");
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The two bytes C3 A9 count as
// one character, since A9 & C0 is 80.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// A function-local static is built on first use, so code running during static initialisation
// elsewhere can take the lock too.
std::recursive_mutex& SETTINGS_APPLY_LOCK() {
  static std::recursive_mutex lock;
  return lock;
}

Json _settings_without_jwt(const Json& document) {
  const Json* ms = member(document, "machine_settings");
  if (!ms || !ms->is_object()) return document;
  const Json* mqtt = member(*ms, "mqtt");
  // The contains test matters for the erase below: the non-const operator[] would otherwise create
  // missing members in the copy.
  if (!mqtt || !mqtt->is_object() || !mqtt->contains("jwt_token")) return document;
  Json copy = document;
  copy["machine_settings"]["mqtt"].erase("jwt_token");
  return copy;
}

EventProcessorSettings::EventProcessorSettings() : EventProcessorSettings(Options{}) {}

// NaN stands for "no repair yet", as any real number could be a valid monotonic time. Filling in
// the gate once lets later code call it without a null test; the default still asks
// settings::allowed at each call.
EventProcessorSettings::EventProcessorSettings(Options options)
    : options_(std::move(options)), _cp_registry_repaired_at(std::numeric_limits<double>::quiet_NaN()) {
  if (!options_.allowed) options_.allowed = [] { return settings::allowed(); };
}

double EventProcessorSettings::monotonic_seconds() const {
  const core::Clock& clock = options_.clock ? *options_.clock : core::system_clock();
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

// A supplied sink gets the text without a newline; the stdout path adds one and flushes.
void EventProcessorSettings::write_stdout(std::string_view text) const {
  if (options_.write_stdout) {
    options_.write_stdout(text);
    return;
  }
  // A console copy only: a failed write is of no consequence.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<double> EventProcessorSettings::cp_registry_repaired_at() const {
  const double at = _cp_registry_repaired_at.load();
  if (std::isnan(at)) return std::nullopt;
  return at;
}

// ---------------------------------------------------------------- accepting

bool EventProcessorSettings::_apply_effective_settings(const Json& eff, std::string_view source) {
  // The gate is asked only for objects, and before the cache is touched, so a document arriving
  // while cloud sync is off leaves the held one as it was.
  if (!eff.is_object()) return false;
  if (!options_.allowed()) {
    log().info("QDM settings payload dropped (source=%s): cloud sync is off", source);
    return false;
  }
  StoreResult result;
  try {
    // The store releases its hold on the lock on return, so the notifications below do not run
    // under it. If it throws, no consumer is told.
    result = _store_effective_settings(eff, source);
  } catch (const std::exception& e) {
    log().error("_apply_effective_settings error: %s", e.what());
    return false;
  }
  if (result.outcome == Outcome::refused) return false;
  const bool stored = result.outcome == Outcome::stored;
  // From here the outcome is settled: an error while notifying is logged, but a stored document is
  // still reported as stored.
  try {
    if (stored) {
      if (const std::shared_ptr<SettingsMqttClient> client = mqtt.get()) {
        // Each client call has its own try, so a failed resync does not prevent the status from
        // being published or the consumers from being woken.
        try {
          client->resync_settings_subscription();
        } catch (const std::exception& e) {
          log().debug("resync_settings_subscription failed: %s", e.what());
        }
        try {
          if (client->enabled()) client->set_status("online");
        } catch (const std::exception& e) {
          log().debug("MQTT eager-connect failed: %s", e.what());
        }
      }
    }
    // False both for an identical document and for one that brought only a new jwt_token. In the
    // second case the client above has been told, but the bridge and monitors are not disturbed.
    if (result.material)
      _wake_settings_consumers(result.prev, eff);
    else
      _cp_registry_drift_repair(eff);
  } catch (const std::exception& e) {
    log().error("_apply_effective_settings error: %s", e.what());
  }
  return stored;
}

EventProcessorSettings::StoreResult EventProcessorSettings::_store_effective_settings(const Json& eff,
                                                                                      std::string_view source) {
  // Held across the read, the comparison and the write, so two deliveries cannot both judge
  // themselves against the same old document.
  std::lock_guard guard(SETTINGS_APPLY_LOCK());
  const std::optional<settings::settings_cache::SettingsDocument> held = settings::settings_cache::get_qdm_settings();
  const bool same = held ? held->equals(eff) : eff.is_null();
  Json prev = held ? held->to_json() : Json();
  if (same) {
    log().debug("settings unchanged source=%s", source);
    return {Outcome::identical, std::move(prev), false};
  }
  // The guard applies only when there is something to lose; with nothing or an empty object held,
  // a document without these sections is accepted.
  if (prev.is_object() && !prev.empty()) {
    static constexpr std::string_view kGuarded[] = {"bridge_settings", "machine_settings", "credential_provider"};
    bool eff_all_empty = true, prev_any = false;
    for (std::string_view key : kGuarded) {
      if (key_count(eff, key) > 0) eff_all_empty = false;
      if (key_count(prev, key) > 0) prev_any = true;
    }
    // With three bridge_settings keys held, an arriving {"version": 9} has no keys in any guarded
    // section and is refused. A single key in one of the three is enough to pass, even if the
    // other two are empty.
    if (eff_all_empty && prev_any) {
      log().warning("Refusing empty effective_settings overwrite source=%s (prev bridge_keys=%d machine_keys=%d "
                    "credprov_keys=%d)",
                    source, key_count(prev, "bridge_settings"), key_count(prev, "machine_settings"),
                    key_count(prev, "credential_provider"));
      return {Outcome::refused, std::move(prev), false};
    }
  }
  // The token is left out of both sides, so a token renewal alone is stored but not material. The
  // first document held is material whatever it contains.
  const bool material = prev.is_null() || !values_equal(_settings_without_jwt(prev), _settings_without_jwt(eff));
  const Json version = get(eff, "version");
  const Json hash = get(eff, "hash");
  // Swallows its own errors, so it cannot stop the store that follows.
  _log_effective_settings(eff);
  settings::settings_cache::set_effective_settings(eff);
  log().info("settings applied source=%s version=%s hash=%s material=%s", source,
             pytext::str(pytext::PyValue(version)), pytext::str(pytext::PyValue(hash)), py_bool(material));
  return {Outcome::stored, std::move(prev), material};
}

// ---------------------------------------------------------------- waking

bool EventProcessorSettings::_states_credential_provider(const Json& eff) {
  const Json* cp = member(eff, "credential_provider");
  return cp && cp->is_object();
}

Json EventProcessorSettings::_legacy_cp_hints(const Json& eff) {
  if (!eff.is_object()) return Json();
  const Json* ms = member(eff, "machine_settings");
  // A non-empty machine_settings object is the sole source: if it lacks the hints, the top-level
  // ones are not consulted. Those count only when machine_settings is missing, empty or not an
  // object.
  const Json* hints = ms && ms->is_object() && !ms->empty() ? member(*ms, "logon_badge_hints")
                                                           : member(eff, "logon_badge_hints");
  if (!hints || !hints->is_object()) return Json();
  return *hints;
}

void EventProcessorSettings::_wake_settings_consumers(const Json& prev_in, const Json& eff) {
  try {
    // Without a usable previous document, sections are compared with an empty object, so those
    // present in eff count as changed.
    const Json& prev = prev_in.is_object() ? prev_in : empty_object();
    if (!eff.is_object()) return;
    // The local shared pointer keeps this consumer alive for the whole call, even if the slot is
    // refilled meanwhile.
    const std::shared_ptr<SettingsBridgeService> bridge = _bridge_service.get();
    if (bridge && section_changed(prev, eff, "bridge_settings")) bridge->set_settings_wake_event();
    if (bridge && section_changed(prev, eff, "fw_policy"))
      if (const std::shared_ptr<SettingsWakeable> monitor = bridge->update_monitor()) monitor->wake();
    if (section_changed(prev, eff, "durer_update_policy"))
      if (const std::shared_ptr<SettingsWakeable> msi = _msi_monitor.get()) msi->wake();

    const std::shared_ptr<SettingsCpSupervisor> supervisor = _cp_server_supervisor.get();
    if (!supervisor) return;
    const bool legacy_changed = !values_equal(_legacy_cp_hints(prev), _legacy_cp_hints(eff));
    const bool cp_changed = section_changed(prev, eff, "credential_provider");
    // A stated section makes the supervisor converge when it or the legacy hints changed;
    // otherwise only registry drift is checked.
    if (_states_credential_provider(eff)) {
      if (cp_changed || legacy_changed)
        supervisor->on_settings();
      else
        _cp_registry_drift_repair(eff);
    } else if (legacy_changed) {
      supervisor->on_settings();
    } else if (cp_changed) {
      // The section vanished or is no longer an object, and the hints are unchanged. That is not
      // taken as an order to stop, so the supervisor is not called to converge.
      log().info("settings arrival carried no credential_provider section \xE2\x80\x94 keeping the logon-screen "
                 "service as it is (server=%s)",
                 py_bool(supervisor->server_running()));
    }
  } catch (const std::exception& e) {
    log().debug("_wake_settings_consumers failed: %s", e.what());
  }
}

// Wakes without comparing documents; the flags alone decide.
void EventProcessorSettings::_wake_update_monitors(bool fw, bool agent) {
  if (fw)
    if (const std::shared_ptr<SettingsBridgeService> bridge = _bridge_service.get())
      if (const std::shared_ptr<SettingsWakeable> monitor = bridge->update_monitor()) monitor->wake();
  if (agent)
    if (const std::shared_ptr<SettingsWakeable> msi = _msi_monitor.get()) msi->wake();
}

void EventProcessorSettings::_cp_registry_drift_repair(const Json& eff) {
  try {
    if (!_states_credential_provider(eff)) return;
    const std::shared_ptr<SettingsCpSupervisor> supervisor = _cp_server_supervisor.get();
    if (!supervisor) return;
    const double now = monotonic_seconds();
    double last = _cp_registry_repaired_at.load();
    while (true) {
      // With the last repair at 1000 s, a call at 1400 s is skipped and one at 1600 s goes ahead.
      // When the exchange below fails, it reloads `last`, so the losing thread comes back here,
      // sees the winner's time and returns. The exchange compares bits rather than using ==, so
      // the initial NaN can match.
      if (!std::isnan(last) && now - last < CP_REGISTRY_REPAIR_INTERVAL_SEC) {
        log().debug("cp_registry: drift repair skipped, last one %.0fs ago", now - last);
        return;
      }
      // Recorded before the call, so a failed repair counts too.
      if (_cp_registry_repaired_at.compare_exchange_weak(last, now)) break;
    }
    supervisor->repair_registry();
  } catch (const std::exception& e) {
    log().debug("_cp_registry_drift_repair failed: %s", e.what());
  }
}

// ---------------------------------------------------------------- re-stating

void EventProcessorSettings::reapply_settings(std::string_view reason) {
  try {
    const Json eff = settings::settings_cache::get_effective_settings_json();
    if (!eff.is_object()) {
      // With no document to compare, both monitors are still woken to run their checks.
      _wake_update_monitors(true, true);
      log().info("reapply_settings(%s): no settings held yet - nothing to converge onto", reason);
      return;
    }
    log().info("reapply_settings(%s): re-stating every section", reason);
    _wake_settings_consumers(empty_object(), eff);
    // A null policy equals its absence in the empty object, so the call above did not wake that
    // monitor. Waking exactly those here gives each monitor one wake.
    _wake_update_monitors(get(eff, "fw_policy").is_null(), get(eff, "durer_update_policy").is_null());
  } catch (const std::exception& e) {
    log().error("reapply_settings(%s) failed: %s", reason, e.what());
  }
}

// ---------------------------------------------------------------- logging

void EventProcessorSettings::_log_effective_settings(const Json& eff) {
  try {
    // Empty values become an empty object, so the counts and key lists below need no null
    // handling.
    auto section = [&eff](std::string_view key) {
      const Json* v = member(eff, key);
      return v && !is_empty_value(*v) ? *v : Json::object();
    };
    const Json bs = section("bridge_settings");
    const Json ms = section("machine_settings");
    const Json cp = section("credential_provider");
    auto count = [](const Json& s) -> std::size_t { return s.is_object() ? s.size() : 0; };
    const std::string summary = pytext::format(
        "Effective settings: bridge_override=%s, machine_override=%s, bridge_keys=%d (%s), machine_keys=%d, "
        "credprov_keys=%d (%s)",
        py_bool(!is_empty_value(get(eff, "bridge_override_enabled"))),
        py_bool(!is_empty_value(get(eff, "machine_override_enabled"))), count(bs), sorted_key_list(bs), count(ms),
        count(cp), sorted_key_list(cp));
    log().info("%s", summary);

    const Json* mqtt = member(ms, "mqtt");
    if (!mqtt || !mqtt->is_object()) {
      // Standard output gets the summary only when there is no MQTT block; otherwise it gets the
      // block instead. The log receives both.
      write_stdout(summary);
      return;
    }
    const std::string rule(80, '=');
    const Json* token = member(*mqtt, "jwt_token");
    // Never any character of the credential: only that one is there.
    std::string jwt_line = "  JWT Token:    N/A";
    if (token && !is_empty_value(*token)) {
      // A token that is not a string is reported as present with 0 characters.
      const std::size_t length = token->is_string() ? code_points(token->get_ref<const std::string&>()) : 0;
      jwt_line = pytext::format("  JWT Token:    present (%d characters)", length);
    }
    const std::string lines[] = {
        rule,
        "MQTT SETTINGS RECEIVED FROM SERVER:",
        "  Host:         " + mqtt_field(*mqtt, "host"),
        "  Port:         " + mqtt_field(*mqtt, "port"),
        "  TLS:          " + mqtt_field(*mqtt, "tls"),
        "  Topic Prefix: " + mqtt_field(*mqtt, "topic_prefix"),
        "  Username:     " + mqtt_field(*mqtt, "username"),
        jwt_line,
        "  Keepalive:    " + mqtt_field(*mqtt, "keepalive_sec") + " seconds",
        rule,
    };
    for (const std::string& line : lines) log().info("%s", line);
    for (const std::string& line : lines) write_stdout(line);
  } catch (...) {
    // Logging a document must never fail the store; nothing is reported.
  }
}

}  // namespace talvenor::events
