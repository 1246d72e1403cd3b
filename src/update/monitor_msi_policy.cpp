// Installer version monitor: the update policy in force, the channel address
// and version parsing.
#include <exception>

#include "core/logging.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "settings/update_rules.h"
#include "update/monitor_msi.h"

namespace talvenor::update {

using Json = nlohmann::ordered_json;

namespace {

// Works out which update policy and channel address apply, and turns version values into
// comparable tuples. The policy comes from the monitor's sources or, where one is not set, from
// the settings layer, and a reason from document_hold turns it into mode "hold". The address
// lookup reads the policy again, then the machine settings, and ends at the default address.
// Messages that would repeat with each check are held back by values remembered under state_mu_.
core::logging::Logger& log() { return core::logging::get_logger(MONITOR_MSI_LOGGER); }

Json mode_map(const char* mode) {
  Json j = Json::object();
  j["mode"] = mode;
  return j;
}

// A member that names an address: a text that is not empty.
std::optional<std::string> address_in(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Python's falsy values: null, false, zero, empty text or container.
bool falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();
}

}  // namespace

Json MsiVersionMonitor::_get_durer_update_policy() {
  namespace rules = settings::update_rules;
  auto& s = options_.sources;
  std::optional<Json> policy;
  Json stated = nullptr;
  rules::Reason damaged, strays;
  // A throw ends the reads at that point: values already read stay, later ones keep their empty
  // defaults, and document_hold decides from that mix.
  try {
    policy = s.effective_policy ? s.effective_policy() : settings::get_effective_durer_update_policy();
    stated = s.document_states ? s.document_states(rules::DURER)
                               : settings::registry_settings::document_states(rules::DURER);
    damaged = s.damage ? s.damage(rules::DURER) : settings::registry_settings::damage(rules::DURER);
    strays = s.strays ? s.strays(rules::DURER) : settings::registry_settings::strays(rules::DURER);
  } catch (const std::exception& e) {
    log().debug("Could not read agent update policy from settings_cache: %s", std::string(e.what()));
  }
  const bool is_map = policy && policy->is_object();
  // A policy that is not an object is handed on as null, so document_hold sees only an object or
  // null.
  const Json policy_arg = is_map ? *policy : Json(nullptr);
  if (auto reason = rules::document_hold(rules::DURER, stated, policy_arg, damaged, strays);
      reason && !reason->empty()) {
    return _held("Durer updates held: " + *reason);
  }
  {
    std::lock_guard lock(state_mu_);
    // Forgetting the last reason once no hold applies lets the same reason be logged again if it
    // comes back.
    held_logged_.reset();
  }
  // An empty object says nothing about a mode, so it is treated like no policy.
  if (is_map && !policy->empty()) return *policy;
  return mode_map("latest");
}

Json MsiVersionMonitor::_held(const std::string& reason) {
  bool say = false;
  {
    std::lock_guard lock(state_mu_);
    // Warns only when the reason changes: the reasons A, A, B, A give three lines. The lock is
    // released before logging.
    if (held_logged_ != reason) {
      held_logged_ = reason;
      say = true;
    }
  }
  if (say) log().warning("%s", reason);
  return mode_map("hold");
}

void MsiVersionMonitor::_warn_pin_missing(const Json& pinned_version) {
  std::optional<std::string> url;
  {
    std::lock_guard lock(last_check_mu_);
    // The address is copied under last_check_mu_, which is released before state_mu_ is taken, so
    // the two locks are never held together here.
    if (last_check_["channel_url"].is_string()) url = last_check_["channel_url"].get<std::string>();
  }
  auto key = std::make_pair(value_text(pinned_version), url);
  const double now = mono_now();
  {
    std::lock_guard lock(state_mu_);
    // Only the last pair of pin and address is remembered. The same pair stays quiet until
    // PIN_MISSING_LOG_SEC has passed, while a new pin or address is logged at once.
    if (pin_missing_logged_ && pin_missing_logged_->first == key &&
        now - pin_missing_logged_->second < PIN_MISSING_LOG_SEC)
      return;
    pin_missing_logged_ = std::make_pair(key, now);
  }
  std::string line = "Pinned version " + key.first + " not found in update channel";
  if (url && !url->empty()) line += " " + *url;
  line += " (said again in " + std::to_string(static_cast<long long>(PIN_MISSING_LOG_SEC) / 60) +
          " min unless the pin or channel changes)";
  log().warning("%s", line);
}

std::string MsiVersionMonitor::_get_update_url() {
  // Logs the address when it differs from the one logged last.
  auto note = [this](const std::string& url, const char* source) {
    bool say = false;
    {
      std::lock_guard lock(state_mu_);
      if (last_logged_channel_url_ != url) {
        last_logged_channel_url_ = url;
        say = true;
      }
    }
    if (say) log().info("Durer update channel URL from %s: %s", source, url);
  };
  // This also runs for a held policy: check_new_version asks for the address to record it,
  // although nothing is fetched.
  if (auto url = address_in(_get_durer_update_policy(), "channel_url")) {
    note(*url, "durer_update_policy");
    return *url;
  }
  try {
    auto& s = options_.sources;
    const auto machine = s.machine_settings ? s.machine_settings() : settings::get_effective_machine_settings();
    if (machine && !falsy(*machine)) {
      // Thrown only to reach the handler below, which logs it at debug level and lets the default
      // address be used.
      if (!machine->is_object()) throw std::runtime_error("machine_settings is not a map");
      Json durer = Json::object();
      auto it = machine->find("durer");
      // A missing or falsy durer member counts as an empty map and quietly leads to the default;
      // other values that are not maps are reported.
      if (it != machine->end() && !falsy(*it)) durer = *it;
      if (!durer.is_object()) throw std::runtime_error("the durer member of machine_settings is not a map");
      if (auto url = address_in(durer, "update_channel_url")) {
        note(*url, "machine_settings");
        return *url;
      }
    }
  } catch (const std::exception& e) {
    log().debug("Could not read agent update channel from settings_cache: %s", std::string(e.what()));
  }
  return UPDATE_URL();
}

// Null and empty text give 0.0.0 quietly; anything else that cannot be parsed, such as the JSON
// number 1.2, gives 0.0.0 with a warning. Such a row is therefore not chosen as newer than a
// current version such as 1.0.5, and the check goes on with the other rows.
VersionTuple MsiVersionMonitor::_parse_version(const Json& version_str) const {
  if (version_str.is_null()) return {0, 0, 0};
  if (version_str.is_string()) {
    const auto& text = version_str.get_ref<const std::string&>();
    if (text.empty()) return {0, 0, 0};
    if (auto parts = parse_version_parts(text)) return *parts;
  }
  log().warning("Could not parse version string '%s'", value_text(version_str));
  return {0, 0, 0};
}

}  // namespace talvenor::update
