/*
 * Turns edited rows into the JSON document to be saved and works out which consequences to warn
 * about first. The document from build_document goes to warnings_for together with the machine's
 * current state, and the warnings come out in a fixed order. For a machine save the document is
 * also compared with Group Policy and with the update holds now in force. To judge those holds,
 * the state after the save is simulated and the update decision is taken on both states. The
 * inputs are only read, so nothing is changed by asking.
 */
#include "ui/settings_ui_document.h"

#include <array>
#include <set>

#include "core/json.h"
#include "ui/settings_ui_lookup.h"
#include "settings/settings_merge.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_update_policy.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;
using lookup_detail::entry;
using lookup_detail::map_entry;
using lookup_detail::object_or_empty;
namespace {

// An update-policy section whose hold a machine save can end.
struct HoldEnd {
  std::string_view section;
  // Used as a plural subject in the warning, before "are held", while the updater's name is
  // followed by "then" and the described policy. New entries must fit that sentence.
  std::string_view held;
  std::string_view updater;
  std::string_view default_mode;
  std::string_view default_channel;
  std::string_view kind;
};
// The array order is the order of the warnings, and the views point at literals, so they stay
// valid for the whole program.
constexpr std::array<HoldEnd, 2> _HOLD_ENDS{{
    {"durer_update_policy", "durer updates", "the agent", "latest", "STABLE", "durer"},
    {"fw_policy", "bridge firmware updates", "the bridge firmware", "hold", "", "fw"},
}};

// A missing reason stays distinct from one that is present, so the caller can tell a section
// without complaints from one with an unusual value.
Text reason_of(const Json& reasons, std::string_view section) {
  const Json& value = entry(reasons, section);
  return value.is_null() ? std::nullopt : Text(plain_text(value));
}

}  // namespace

Json build_document(const std::vector<Edit>& edits) {
  // Starting from an object makes a save without overrides yield {} and not null.
  Json document = Json::object();
  for (const auto& edit : edits) {
    // This test comes before parsing, so leftover text in a row that is not overridden cannot
    // raise an error.
    if (!edit.overridden) continue;
    const Json value = parse_value(*edit.field, edit.raw, edit.accept_unlisted);
    // Null means the input was emptied. The key is skipped, not erased, so a value planted by an
    // earlier edit of the same field remains.
    if (value.is_null()) continue;
    _plant(document, edit.field->section, edit.field->key, value);
  }
  return document;
}

std::vector<std::string> warnings_for(const Json& document, const Json& state, std::string_view target,
                                      const std::optional<Json>& saved) {
  std::vector<std::string> warnings;
  const Json& qdm = _state_part(state, {"qdm"});
  // An empty section in the document overrides nothing and gives no warning. On the console side
  // an empty object is enough to count as managing the sign-in screen.
  if (core::json::truthy(entry(document, "credential_provider")) && !entry(qdm, "credential_provider").is_object()) {
    warnings.emplace_back(
        "QDM does not manage this machine's sign-in screen right now, so the agent leaves those registry values "
        "alone. Overriding one makes the agent take them over: it will write ALL of them, every value you have not "
        "set at its default. Anything set by hand there will be replaced.");
  }
  const Json& bridge = map_entry(document, "bridge_settings");
  // Presence counts here, not the value: switching an interface off re-enumerates the device as
  // well. The warning about both being on needs both values to be true.
  if (bridge.contains("fido_bridge_enabled") || bridge.contains("smartcard_bridge_enabled")) {
    if (core::json::truthy(entry(bridge, "fido_bridge_enabled")) &&
        core::json::truthy(entry(bridge, "smartcard_bridge_enabled"))) {
      warnings.emplace_back("Both bridges on is a state the firmware does not define. Turn one off.");
    }
    warnings.emplace_back(
        "Changing a bridge interface re-enumerates the USB device immediately. Readers and CTAP devices will "
        "disappear and come back, and anything holding them - a sign-in in progress, a certificate read - will fail "
        "while they do.");
  }
  if (!bridge.empty() && core::json::truthy(qdm)) {
    warnings.emplace_back(
        "QDM compares the bridge settings this machine REPORTS against what it asked for. While a bridge override "
        "is in force, this machine will show as a settings mismatch in the fleet view - the same as a write that "
        "failed.");
  }
  // A section that states no mode also warns, since only an explicit "hold" rules out a
  // self-update.
  if (target == "session" && document.is_object() && document.contains(rules::DURER) &&
      entry(entry(document, rules::DURER), "mode") != "hold") {
    warnings.emplace_back(
        "An agent self-update restarts the agent, and a restart drops everything applied for this session only. "
        "Save it on the machine instead if it has to survive.");
  }
  if (target == "machine") {
    const Json& policy = _state_part(state, {"registry", "policy", "overlay"});
    // The set sorts the names and lists a key once even if it is shadowed in two sections.
    std::set<std::string> shadowed;
    if (document.is_object()) {
      for (const auto& [section, values] : document.items()) {
        if (!values.is_object()) continue;
        const Json& theirs = map_entry(policy, section);
        for (const auto& [key, value] : values.items()) {
          // A policy entry counts by being there, even when its value is null.
          if (theirs.contains(key)) shadowed.insert(key);
        }
      }
    }
    // When the document sets the logon method and policy leaves it open, the FIDO logon switch is
    // not reported as shadowed. If policy sets the method too, the switch stays in the list.
    if (map_entry(document, "credential_provider").contains("credprov_logon_method") &&
        !map_entry(policy, "credential_provider").contains("credprov_logon_method")) {
      shadowed.erase("credprov_aad_fido_logon");
    }
    if (!shadowed.empty()) {
      std::string keys;
      for (const auto& key : shadowed) keys += (keys.empty() ? "" : ", ") + key;
      warnings.push_back("Group Policy already sets " + keys +
                         " on this machine, and policy wins over a machine's own settings. Saving here stores the "
                         "value but will NOT change what the machine does - change the GPO instead.");
    }
    // The stored document decides which holds end, so it takes precedence over the edited one when
    // the two differ.
    for (auto& text : _holds_a_save_ends(saved ? *saved : document, state)) warnings.push_back(std::move(text));
  }
  return warnings;
}

namespace {

// The state after a machine save; `decision_only` keeps just what an update
// decision reads (effective, registry, overrides), which spares copies.
Json state_after_save(const Json& state, const Json& document, bool decision_only) {
  Json after = Json::object();
  if (state.is_object()) {
    for (const auto& [key, value] : state.items()) {
      if (key == "registry" || key == "effective") continue;  // replaced below
      if (!decision_only || key == "overrides") after[key] = value;
    }
  }
  Json registry = Json::object();
  // The other registry layers, policy among them, survive a save; only the machine's own layer is
  // rebuilt.
  for (const auto& [key, value] : map_entry(state, "registry").items()) {
    if (key != "local") registry[key] = value;
  }
  settings::settings_merge::Complaints complaints;
  // The new layer has neither damage nor strays, and that is what releases a hold in the
  // prediction. Complaints from cleaning are collected but not passed on.
  registry["local"] = {
      {"overlay", settings::settings_merge::clean_document(document, "the settings window", &complaints)},
      {"damage", Json::object()},
      {"strays", Json::object()},
      {"present", true}};
  after["registry"] = std::move(registry);
  // The prediction starts from the state before the save, so it does not depend on the members
  // left out for decision_only.
  after["effective"] = predicted_effective(state, document);
  return after;
}

}  // namespace

Json _state_after_machine_save(const Json& state, const Json& document) {
  return state_after_save(state, document, false);
}

// A warning needs a section that is unusable now, a decision that is held now, and a decision
// after the save that is neither held nor in mode "hold". Any step that fails skips to the next
// section.
std::vector<std::string> _holds_a_save_ends(const Json& document, const Json& state) {
  std::vector<std::string> warnings;
  const Json& local = _state_part(state, {"registry", "local"});
  const Json& damage = entry(local, "damage");
  const Json& strays = entry(local, "strays");
  if (!core::json::truthy(damage) && !core::json::truthy(strays)) return warnings;
  // Built at most once, when the first held section needs it, and then shared by both sections.
  std::optional<Json> predicted;
  for (const auto& row : _HOLD_ENDS) {
    // A document that states its own mode for the section has already made the choice, so there is
    // nothing to warn about.
    if (!entry(map_entry(document, row.section), "mode").is_null()) continue;
    const Text unusable =
        rules::unreadable(_documents_state(state, row.section), reason_of(damage, row.section), reason_of(strays, row.section));
    if (!unusable || unusable->empty()) continue;
    const auto now = update_decision(state, row.section);
    if (!now.why || now.why->empty()) continue;
    if (!predicted) predicted = state_after_save(state, document, true);
    const auto after = update_decision(*predicted, row.section);
    if ((after.why && !after.why->empty()) || after.mode == "hold") continue;
    // The text describes the policy in force after the save, for example "pinned to 1.4.90" from
    // the console, not the one being held now.
    const std::string described =
        describe_update_policy(after.policy, row.default_mode, row.default_channel, {std::string(row.kind)});
    warnings.push_back("This machine's settings document " + *unusable + ", so " + std::string(row.held) +
                       " are held. Saving here replaces that document and ends the hold: " + std::string(row.updater) +
                       " then " + described +
                       ". To keep a pin, state it in what you save (Pin updates, or the Updates tab).");
  }
  return warnings;
}

}  // namespace talvenor::ui::settings_ui
