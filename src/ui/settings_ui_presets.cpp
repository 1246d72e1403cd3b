/*
 * Works out what a sign-in preset would do on this machine before it is saved. A preset is written
 * over the local registry overlay in preset_document, predicted_effective stacks the other layers
 * around that result, and the functions after it compare the outcome with the settings in force
 * now or with the preset itself. The state is only read: results are new values, while the presets
 * are built once and shared by reference. The change rows, the reach check and the export advice
 * lean on the same reading of the method in logon_method, so a rule changed there moves them
 * together.
 */
#include "ui/settings_ui_presets.h"

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "core/json_values.h"
#include "core/pytext.h"
#include "local/local_setup_normalise.h"
#include "settings/settings_merge.h"
#include "settings/settings_schema.h"

namespace talvenor::ui::settings_ui {
namespace {

const Json kEmpty = Json::object();

// Returns a reference into document, so the document must outlive the result. A missing, null or
// otherwise falsy section becomes the shared empty object, but a truthy value of the wrong kind,
// such as a text, comes back as it is. Callers that need a map have to check, as logon_method
// does.
const Json& section_of(const Json& document, std::string_view name) {
  if (!document.is_object()) return kEmpty;
  const Json* s = core::json::member(document, name);
  return (s == nullptr || !core::json::truthy(*s)) ? kEmpty : *s;
}

// Builds both presets from one flag so that the method, the superseded switch and the two bridge
// interfaces cannot drift apart. With fido false the result is smartcard, switch off, smart card
// reader on and FIDO interface off; true flips all four.
Json sign_in_values(bool fido) {
  Json cp = Json::object();
  cp["credprov_enabled"] = true;
  cp["credprov_logon_method"] = fido ? "aad_fido" : "smartcard";
  // Kept in step with the method above, since export_problems reports a document where the two
  // disagree.
  cp["credprov_aad_fido_logon"] = fido;
  cp["credprov_auto_start"] = true;
  cp["credprov_auto_connect_on_select"] = true;
  cp["credprov_auto_fido_on_roster_connect"] = true;
  cp["credprov_name_from_credential"] = true;
  cp["credprov_rssi_min"] = -60;
  // A tile kept down to 10 dB below the -60 minimum gives -60 - 10 = -70, the figure both
  // descriptions quote. A change to either number needs a change to those texts.
  cp["credprov_hysteresis_db"] = 10;
  cp["credprov_fido_nudge"] = false;
  Json bridge = Json::object();
  bridge["smartcard_bridge_enabled"] = !fido;
  bridge["fido_bridge_enabled"] = fido;
  bridge["rssi_connect_threshold"] = -40;
  bridge["rssi_fastconnect_threshold"] = -40;
  bridge["rssi_disconnect_threshold"] = 0;
  Json values = Json::object();
  values["credential_provider"] = std::move(cp);
  values["bridge_settings"] = std::move(bridge);
  return values;
}

std::optional<std::string> bridge_mode_of(const Json& document) {
  return local::local_setup::bridge_mode(section_of(document, "bridge_settings"));
}

// A word the table does not know is shown as it stands, so the sentence around it stays complete.
std::string label_or_word(const Words& table, std::string_view word) {
  return std::string(lookup(table, word).value_or(word));
}

}  // namespace

// The extern declaration in the header gives these constants external linkage, which a const at
// namespace scope would not have by itself.
const std::string_view PRESET_TITLE = "Badge sign-in with a smartcard (CP3)";
const std::string_view PRESET_DESCRIPTION =
    "Turns on the Talvenor credential provider (CP3) with the smartcard sign-in method, starts the sign-in as soon as "
    "a badge is connected, names tiles from the badge's own certificate, and switches the bridge to its smart card "
    "reader (FIDO off - the firmware runs one or the other). It also sets the distances: a tile for badges stronger "
    "than -60 dBm (kept down to -70), and the bridge connects a badge only when it is held close to it (-40 dBm), "
    "keeping it until the link is lost. It is saved on this machine, so it works without QDM and survives a restart; "
    "Group Policy and 'Apply until restart' still win over it.";
const std::string_view FIDO_TITLE = "Badge sign-in with Entra FIDO (CP3)";
const std::string_view FIDO_DESCRIPTION =
    "Turns on the Talvenor credential provider (CP3) with the Entra FIDO sign-in method: a tile click, or a badge held "
    "to the bridge, starts a sign-in to Microsoft Entra ID with the passkey on the badge, which the user confirms on "
    "the badge. Tiles are named from the badge's own sign-ins, and the bridge switches to its FIDO interface (smart "
    "card reader off - the firmware runs one or the other). It also sets the distances: a tile for badges stronger "
    "than -60 dBm (kept down to -70), and the bridge connects a badge only when it is held close to it (-40 dBm), "
    "keeping it until the link is lost. It is saved on this machine, so it works without QDM and survives a restart; "
    "Group Policy and 'Apply until restart' still win over it.";

// Built on the first call and kept for the life of the program, so the reference can be held. C++
// makes that first initialisation thread-safe.
const Json& SMARTCARD_PRESET() {
  static const Json values = sign_in_values(false);
  return values;
}

const Json& FIDO_PRESET() {
  static const Json values = sign_in_values(true);
  return values;
}

// Each key repeats its Preset::method, which Reach compares with the predicted method. The
// bridge_mode word is a separate vocabulary: aad_fido goes with fido, while smartcard is the same
// in both. The tests pick entries by index, so the order matters.
const std::vector<std::pair<std::string, Preset>>& PRESETS() {
  static const std::vector<std::pair<std::string, Preset>> presets = {
      {"smartcard",
       Preset{"smartcard", "Smartcard (PIV certificate)", "smartcard", std::string(PRESET_TITLE),
              std::string(PRESET_DESCRIPTION), SMARTCARD_PRESET(), "smartcard",
              "What a badge needs to sign a user in through the bridge's smart card reader. Fix the lines marked FIX, "
              "top to bottom.",
              "The bridge switches interface within about ten seconds and its smart card reader then appears - press "
              "Refresh to see the Setup tab catch up."}},
      {"aad_fido",
       Preset{"aad_fido", "Entra FIDO", "Entra FIDO", std::string(FIDO_TITLE), std::string(FIDO_DESCRIPTION),
              FIDO_PRESET(), "fido",
              "What a badge needs to sign a user in to Microsoft Entra ID with the passkey on the badge. Fix the lines "
              "marked FIX, top to bottom.",
              "The bridge switches interface within about ten seconds: its smart card reader goes away and its FIDO "
              "interface comes back - press Refresh to see the Setup tab catch up."}},
  };
  return presets;
}

// Points into the static table, so the result stays valid. "none" and unknown words give null,
// which setup_method takes as no usable choice.
const Preset* find_preset(std::string_view method) {
  for (const auto& [key, preset] : PRESETS()) {
    if (key == method) return &preset;
  }
  return nullptr;
}

// Only booleans and integers can switch something on: -3 counts as on, while 1.0, "true" and null
// count as off.
bool _as_switch(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0 || value.get<std::uint64_t>() != 0;
  return false;
}

// A recognised word decides alone, so "none" stays none even with the superseded switch on. The
// switch is asked only when the word is missing, not text or unknown, and it can give aad_fido or
// none but not smartcard. For example, "other" with the switch at 1 gives aad_fido.
std::string logon_method(const Json& section) {
  const Json& s = section.is_object() ? section : kEmpty;
  if (const Json* m = core::json::member(s, "credprov_logon_method"); m != nullptr && m->is_string()) {
    const auto& text = m->get_ref<const std::string&>();
    if (text == "none" || text == "aad_fido" || text == "smartcard") return text;
  }
  const Json* sw = core::json::member(s, "credprov_aad_fido_logon");
  return (sw != nullptr && _as_switch(*sw)) ? "aad_fido" : "none";
}

// Takes the method in force when it has a preset. Otherwise, "none" included, it chooses by how
// the machine is joined.
std::string setup_method(const Json& state) {
  const Json& effective = _state_part(state, {"effective"});
  const std::string method = logon_method(section_of(effective, "credential_provider"));
  if (find_preset(method) != nullptr) return method;
  const Json& entra = _state_part(state, {"system", "entra"});
  const Json& domain = _state_part(state, {"system", "domain"});
  const Json* entra_joined = core::json::member(entra, "joined");
  const Json* domain_joined = core::json::member(domain, "joined");
  // Both answers must be real booleans: joined to Entra, and known not to be in a domain. A null
  // domain answer, or a machine joined to both, gives smartcard.
  const bool entra_only = entra_joined != nullptr && *entra_joined == Json(true) && domain_joined != nullptr &&
                          *domain_joined == Json(false);
  return entra_only ? "aad_fido" : "smartcard";
}

// Null means the schema has no such field. preset_changes and preset_not_reached then leave the
// value out, having no label to show for it.
const Field* _schema_field(std::string_view section, std::string_view key) {
  for (const auto& f : settings::settings_schema::FIELDS()) {
    if (f.section == section && f.key == key) return &f;
  }
  return nullptr;
}

// Copies the machine's overlay and overwrites it key by key, so sections and keys the preset does
// not mention survive and the state stays untouched.
Json preset_document(const Json& state, const Json& preset_in) {
  const Json& preset = preset_in.is_null() ? SMARTCARD_PRESET() : preset_in;
  const Json& local = _state_part(state, {"registry", "local", "overlay"});
  if (!local.is_object()) throw std::invalid_argument("the state entry registry.local.overlay is not a map");
  Json copy = local;
  for (auto it = preset.begin(); it != preset.end(); ++it) {
    // Indexing adds a null for a section that is not there yet. The next line turns that, or a
    // stored value of the wrong kind, into an empty map before keys are written to it.
    Json& section = copy[it.key()];
    if (!section.is_object()) section = Json::object();
    if (!it.value().is_object()) throw std::invalid_argument("preset section " + it.key() + " is not a map");
    for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) section[kv.key()] = kv.value();
  }
  return copy;
}

// Compares the settings in force with those predicted after saving, not with the preset. A value
// held by a higher layer therefore gives no row: with the session keeping the connect distance at
// -70, the preset's -40 moves nothing.
std::vector<std::array<std::string, 3>> preset_changes(const Json& state, const Json& preset_in) {
  const Json& preset = preset_in.is_null() ? SMARTCARD_PRESET() : preset_in;
  const Json& before = _state_part(state, {"effective"});
  const Json after = predicted_effective(state, preset_document(state, preset));
  std::vector<std::array<std::string, 3>> out;
  for (auto it = preset.begin(); it != preset.end(); ++it) {
    if (!it.value().is_object()) continue;
    for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) {
      const Field* f = _schema_field(it.key(), kv.key());
      if (f == nullptr) continue;
      const Json was = _dig(before, it.key(), kv.key());
      const Json will = _dig(after, it.key(), kv.key());
      // Compared as values, so -60.0 now and -60 in the preset count as the same.
      if (core::json::values_equal(was, will)) continue;
      out.push_back({f->label, format_value(*f, was), format_value(*f, will)});
    }
  }
  return out;
}

// Replays the layers from weakest to strongest: QDM, this machine, Group Policy, then 'Apply until
// restart'. The order of the merges is the rule, because the later one wins: -40 from the machine
// under -70 from the session comes out as -70.
Json predicted_effective(const Json& state, const Json& machine_document) {
  namespace merge = settings::settings_merge;
  const Json& policy_in = _state_part(state, {"registry", "policy", "overlay"});
  const Json& session_in = _state_part(state, {"overrides", "overrides"});
  const Json& policy = policy_in.is_object() ? policy_in : kEmpty;
  const Json& session = session_in.is_object() ? session_in : kEmpty;
  merge::Complaints dropped;
  // The complaints are gathered only because the call takes them; callers see the resulting values
  // and not what was wrong with the candidate.
  const Json machine = merge::clean_document(machine_document, "the settings window", &dropped);
  const Json& qdm_in = _state_part(state, {"qdm"});
  // An empty or non-map QDM entry becomes null, meaning no such layer.
  Json qdm = (qdm_in.is_object() && !qdm_in.empty()) ? qdm_in : Json(nullptr);
  // Each layer goes over the last result in place.
  Json result = merge::merge_over(std::move(qdm), machine);
  result = merge::merge_over(std::move(result), policy);
  result = merge::merge_over(std::move(result), session);
  if (result.is_null()) return Json::object();
  return result;
}

// Compares the prediction with the preset itself, so a row here is a value that would be saved and
// still not take effect.
std::vector<std::array<std::string, 4>> preset_not_reached(const Json& state, const Json& preset_in) {
  const Json& preset = preset_in.is_null() ? SMARTCARD_PRESET() : preset_in;
  const Json prediction = predicted_effective(state, preset_document(state, preset));
  const Json& policy = _state_part(state, {"registry", "policy", "overlay"});
  const Json& session = _state_part(state, {"overrides", "overrides"});
  const bool methods_agree = logon_method(section_of(prediction, "credential_provider")) ==
                             logon_method(section_of(preset, "credential_provider"));
  std::vector<std::array<std::string, 4>> out;
  for (auto it = preset.begin(); it != preset.end(); ++it) {
    if (!it.value().is_object()) continue;
    for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) {
      const Field* f = _schema_field(it.key(), kv.key());
      const Json predicted = _dig(prediction, it.key(), kv.key());
      if (f == nullptr || core::json::values_equal(predicted, kv.value())) continue;
      // The switch does not count once a recognised method word is set. If policy sets only the
      // switch to true, the preset's smartcard word still decides, and the differing switch is not
      // worth a row.
      if (kv.key() == "credprov_aad_fido_logon" && methods_agree) continue;
      std::string words = "a setting above this machine's own";
      // The session is asked first because it is merged last: when both layers state the key, its
      // value is the one in force.
      if (_states(session, it.key(), kv.key())) {
        words = "'Apply until restart'";
      } else if (_states(policy, it.key(), kv.key())) {
        words = "Group Policy";
      }
      out.push_back({f->label, format_value(*f, predicted), format_value(*f, kv.value()), words});
    }
  }
  return out;
}

// Judges the prediction twice: against the preset, which gives the kept flags, and method against
// bridge, which gives broken. A policy that forces Entra FIDO together with the FIDO interface
// keeps the smartcard preset out but is not broken.
Reach::Reach(const Json& state, const Preset& preset) {
  const Json prediction = predicted_effective(state, preset_document(state, preset.values));
  const Json& cp = section_of(prediction, "credential_provider");
  method = logon_method(cp);
  const Json* on = core::json::member(cp, "credprov_enabled");
  // A missing switch counts as off here, whereas export_problems takes a missing one as on.
  enabled = on != nullptr && _as_switch(*on);
  mode = bridge_mode_of(prediction);
  // With sign-in off the method cannot take effect, so it counts as kept even when the word
  // matches the preset.
  method_kept = method != preset.method || !enabled;
  // An empty mode is unequal to every word, so it counts as kept too, and summary then says "its
  // current".
  mode_kept = mode != preset.bridge_mode;
  std::vector<SectionKey> deciding;
  // Only keys behind a part that was kept are asked about, so a layer that changed something else
  // is not named.
  if (method_kept) deciding.insert(deciding.end(), _METHOD_KEYS.begin(), _METHOD_KEYS.end());
  if (mode_kept) deciding.insert(deciding.end(), _MODE_KEYS.begin(), _MODE_KEYS.end());
  keepers = _keepers(state, preset, deciding);
  broken = enabled && ((method == "aad_fido" && mode != "fido") || (method == "smartcard" && mode != "smartcard"));
}

// Meant for when kept() is true; with neither flag set the sentence would stop after "keeps".
std::string Reach::summary() const {
  std::vector<std::string> parts;
  if (method_kept) {
    parts.push_back(enabled ? "the sign-in method at " + label_or_word(_METHOD_LABELS, method) : "badge sign-in off");
  }
  if (mode_kept) {
    parts.push_back("the bridge in " + (mode ? label_or_word(_MODE_LABELS, *mode) : std::string("its current")) +
                    " mode");
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? " and " : "") + parts[i];
  return keepers + " keeps " + joined;
}

// A layer is a keeper when it states a deciding key with a value other than the preset's. Both can
// be named, Group Policy first. With no match, or no deciding keys, the general wording is
// returned.
std::string _keepers(const Json& state, const Preset& preset, const std::vector<SectionKey>& deciding) {
  const std::pair<std::string_view, const Json*> candidates[] = {
      {"Group Policy", &_state_part(state, {"registry", "policy", "overlay"})},
      {"'Apply until restart'", &_state_part(state, {"overrides", "overrides"})},
  };
  std::string out;
  for (const auto& candidate : candidates) {
    const Json& overlay = *candidate.second;
    const bool keeps = std::any_of(deciding.begin(), deciding.end(), [&](const SectionKey& sk) {
      return _states(overlay, sk.first, sk.second) &&
             !core::json::values_equal(_dig(overlay, sk.first, sk.second), _dig(preset.values, sk.first, sk.second));
    });
    if (keeps) out += (out.empty() ? "" : " and ") + std::string(candidate.first);
  }
  return out.empty() ? "A setting above this machine's own" : out;
}

std::string _upper_first(std::string_view text) {
  if (text.empty()) return "";
  // One UTF-8 code point, however many bytes it takes.
  std::size_t n = 1;
  const auto lead = static_cast<unsigned char>(text[0]);
  // Tested from the highest lead byte down: ß starts with 0xC3, so it fails the 0xF0 and 0xE0
  // tests and takes two bytes.
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  // A text that ends inside a character has fewer bytes than its lead byte announces.
  n = std::min(n, text.size());
  return core::pytext::upper(text.substr(0, n)) + std::string(text.substr(n));
}

// Gives its advice in a fixed order: method against switch, method against bridge mode, then
// overlap with this machine's policy. An empty list means nothing to report, and a
// credential_provider that is truthy but not a map throws.
std::vector<std::string> export_problems(const Json& document, const Json& state) {
  std::vector<std::string> out;
  const Json& cp = section_of(document, "credential_provider");
  if (!cp.is_object()) throw std::invalid_argument("the document's credential_provider is not a map");
  const Json& bridge = section_of(document, "bridge_settings");

  const Json* method_value = core::json::member(cp, "credprov_logon_method");
  const std::string method = (method_value && method_value->is_string()) ? method_value->get<std::string>() : "";
  // An unknown word is left out because logon_method then goes by the switch, so the two cannot
  // disagree.
  if (method == "none" || method == "aad_fido" || method == "smartcard") {
    if (const Json* sw = core::json::member(cp, "credprov_aad_fido_logon"); sw != nullptr) {
      if (_as_switch(*sw) != (method == "aad_fido")) {
        out.push_back("The sign-in method (" + method +
                      ") and 'Entra FIDO logon (superseded)' disagree. QDM refuses such a document; make them agree "
                      "before sending it.");
      }
    }
  }

  const auto mode = local::local_setup::bridge_mode(bridge.is_object() ? bridge : kEmpty);
  std::optional<std::string> wanted;
  if (!cp.empty()) {
    const Json* on = core::json::member(cp, "credprov_enabled");
    // A document that does not state the switch is judged as if sign-in were on; a stated false or
    // null ends the mode check.
    if (on == nullptr || _as_switch(*on)) wanted = logon_method(cp);
  }
  std::optional<std::string> needed;
  if (wanted == "aad_fido") needed = "fido";
  if (wanted == "smartcard") needed = "smartcard";
  // Both sides must be known, so the method "none" or a bridge section that yields no mode gives
  // no warning.
  if (needed && mode && *mode != *needed) {
    out.push_back("It signs in with " + label_or_word(_METHOD_LABELS, *wanted) + " but puts the bridge in " +
                  label_or_word(_MODE_LABELS, *mode) + " mode: no badge could sign in on the machines it reaches.");
  }

  const Json& policy = state.is_null() ? kEmpty : _state_part(state, {"registry", "policy", "overlay"});
  std::vector<std::string> names;
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      if (!it.value().is_object()) continue;
      for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) {
        // Only the place is compared, not the value: a key set to -40 in both is still listed. The
        // match is one level below the section, so a nested map is named as a whole.
        if (_states(policy, it.key(), kv.key())) names.push_back(kv.key());
      }
    }
  }
  // Sorted so the sentence does not depend on the order of the document. Equal names from
  // different sections stay as separate entries.
  std::sort(names.begin(), names.end());
  if (!names.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    out.push_back("Group Policy on THIS machine also sets " + joined +
                  " - check that the values above are the ones the other machines should get.");
  }
  return out;
}

}  // namespace talvenor::ui::settings_ui
