/*
 * Keeps one console document behind a mutex and answers reads from it, either as held or with the
 * registry and session layers laid over it. A write first passes through the credential
 * carry-forward, so a new document whose mqtt block has an empty token takes over the token of the
 * document it replaces. Layered reads copy the held document out under the lock and apply the
 * layers after its release. Section reads skip the layering while neither layer is active.
 */
#include "settings/settings_cache.h"

#include "core/logging.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"

#include <mutex>
#include <stdexcept>

namespace talvenor::settings::settings_cache {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.settings_cache");
  return logger;
}

struct State {
  std::mutex lock;  // `_lock`: guards the two fields below; a leaf lock
  std::optional<SettingsDocument> effective_settings;
  bool carrying_credential = false;
};

State& state() {
  static State s;
  return s;
}

// The held credential, read as leniently as the console's documents are
// written: an empty member counts as an empty map. A machine_settings that
// holds something other than a map cannot be read.
Json held_credential(const std::optional<SettingsDocument>& old) {
  // A null Json stands for "no credential"; the carry-forward tests it with is_empty_value.
  if (!old) return Json();
  const Json* ms = old->find("machine_settings");
  if (!ms || core::json::is_empty_value(*ms)) return Json();
  // The throw ends in the catch of _carry_credential_forward, which logs it and stores the new
  // document as it came.
  if (!ms->is_object())
    throw std::runtime_error("the held machine_settings is a " + std::string(core::json::python_type_name(*ms)) + ", not a map");
  const Json* mqtt = core::json::member(*ms, "mqtt");
  if (!mqtt || !mqtt->is_object()) return Json();
  const Json* token = core::json::member(*mqtt, "jwt_token");
  return token ? *token : Json();
}

}  // namespace

SettingsDocument _carry_credential_forward(SettingsDocument new_document, const std::optional<SettingsDocument>& old) {
  // The lock is not taken here: set_effective_settings already holds it, and std::mutex must not
  // be locked twice by one thread.
  State& s = state();
  try {
    // Read before the new document is looked at, so an unreadable old machine_settings leads to
    // the catch even when the new document brings its own token.
    const Json held = held_credential(old);
    const Json* ms = new_document.find("machine_settings");
    const Json* mqtt = ms && ms->is_object() ? core::json::member(*ms, "mqtt") : nullptr;
    if (!mqtt || !mqtt->is_object()) return new_document;
    if (!core::json::is_empty_member(*mqtt, "jwt_token")) {
      // The flag limits the logging to one line at each end of a withheld period: tokens tok-2 and
      // tok-3 arriving in a row give a single "restored" line.
      if (s.carrying_credential) {
        log().info("MQTT credential restored by the backend");
        s.carrying_credential = false;
      }
      return new_document;
    }
    if (core::json::is_empty_value(held)) return new_document;
    if (!s.carrying_credential) {
      log().warning(
          "MQTT credential withheld by the backend; keeping the one we hold. The agent stays connected but cannot "
          "renew past this token's expiry -- check the backend credential gate.");
      s.carrying_credential = true;
    }
    // Sections are shared with readers, so the change is made on a copy that then replaces the
    // section. The checks above proved that "mqtt" is an object, so only the token is put in:
    // {"host": "h2", "jwt_token": ""} with tok-1 held becomes {"host": "h2", "jwt_token":
    // "tok-1"}.
    Json ms_copy = *ms;
    ms_copy["mqtt"]["jwt_token"] = held;
    new_document.set("machine_settings", std::move(ms_copy));
    return new_document;
  } catch (...) {
    log().exception("carry-forward of the MQTT credential failed");
    return new_document;
  }
}

void set_effective_settings(const std::optional<SettingsDocument>& effective) {
  State& s = state();
  std::lock_guard guard(s.lock);
  if (!effective) {
    // The credential goes with the document: a following document with an empty token finds
    // nothing to carry forward and is stored with it empty.
    s.effective_settings.reset();  // the flag keeps its value
    return;
  }
  s.effective_settings = _carry_credential_forward(*effective, s.effective_settings);
}

void set_effective_settings(const Json& effective) {
  if (!effective.is_object()) return set_effective_settings(std::optional<SettingsDocument>());
  set_effective_settings(std::optional<SettingsDocument>(SettingsDocument::from_json(effective)));
}

std::optional<SettingsDocument> get_qdm_settings() {
  State& s = state();
  std::lock_guard guard(s.lock);
  return s.effective_settings;
}

std::optional<SettingsDocument> get_effective_settings() {
  // The session layer is applied last and so wins over the registry layer. The cache's lock is
  // already released when get_qdm_settings returns.
  return local_overrides::apply(registry_settings::apply(get_qdm_settings()));
}

Json get_effective_settings_json() {
  const std::optional<SettingsDocument> doc = get_effective_settings();
  return doc ? doc->to_json() : Json();
}

namespace {
SettingsDocument::Value object_section(const std::optional<SettingsDocument>& doc, std::string_view name) {
  if (!doc || doc->empty()) return nullptr;
  SettingsDocument::Value section = doc->find_shared(name);
  // The shared pointer keeps the section alive for its reader even after the held document is
  // replaced.
  return section && section->is_object() ? section : nullptr;
}
}  // namespace

std::shared_ptr<const Json> get_effective_section(std::string_view name) {
  // Without a layer over it the view is the console's document: its section is
  // handed out as held, and no copy of the document's member list is made.
  if (!registry_settings::active() && !local_overrides::active()) {
    State& s = state();
    std::lock_guard guard(s.lock);
    return object_section(s.effective_settings, name);
  }
  return object_section(get_effective_settings(), name);
}

std::optional<Json> _section(std::string_view name) {
  const std::shared_ptr<const Json> section = get_effective_section(name);
  if (!section) return std::nullopt;
  return *section;
}

std::optional<Json> get_effective_bridge_settings() { return _section("bridge_settings"); }
std::optional<Json> get_effective_machine_settings() { return _section("machine_settings"); }
std::optional<Json> get_effective_credential_provider_settings() { return _section("credential_provider"); }
std::optional<Json> get_effective_fw_policy() { return _section("fw_policy"); }
std::optional<Json> get_effective_durer_update_policy() { return _section("durer_update_policy"); }

void reset_for_tests() {
  State& s = state();
  std::lock_guard guard(s.lock);
  s.effective_settings.reset();
  s.carrying_credential = false;
}

}  // namespace talvenor::settings::settings_cache
