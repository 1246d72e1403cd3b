/*
 * Turns a raw settings layer into a cleaned one, then lays cleaned layers over a base document.
 * clean_document sends the known sections through clean_section, which picks a rule by section
 * name and reports refusals through a Complain callback. Merging comes in three forms (by copy, in
 * place, over shared sections), and where a base exists they share overlay_section_onto as the
 * rule for one section, so a change there reaches all three. The merges do no cleaning of their
 * own, so an overlay has to pass through clean_document first. SettingsDocument keeps sections
 * behind pointers to const, so replacing one leaves other documents alone.
 */
#include "settings/settings_merge.h"

#include "settings/bridge_device_keys.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "settings/settings_schema.h"
#include "settings/update_rules.h"

#include <algorithm>
#include <set>
#include <utility>

namespace talvenor::settings::settings_merge {

namespace pytext = core::pytext;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.settings_merge");
  return logger;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

template <class Range>
std::string join_views(const Range& items) {
  std::string out;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out += ", ";
    first = false;
    out += item;
  }
  return out;
}

const char* it_or_them(std::size_t n) { return n == 1 ? "it" : "them"; }

// The source is copied into the closure because a string_view may not outlive the call that passed
// it. The complaints pointer is kept raw, so the caller's vector must live as long as the
// callback; null means log only. The log line carries the source prefix, the collected text does
// not.
Complain bind_complain(std::string_view source, Complaints* complaints) {
  return [source = std::string(source), complaints](const std::string& text) {
    log().warning("%s: %s", source, text);
    if (complaints) complaints->push_back(text);
  };
}

const AllowedBlock* allowed_block(std::string_view name) {
  for (const AllowedBlock& b : MACHINE_SETTINGS_ALLOWED)
    if (b.block == name) return &b;
  return nullptr;
}

// Driven by the allow-list rather than the input. Given {"mqtt": {"settings_push": true, "host":
// "h", "jwt_token": null}}, settings_push is kept, host is refused with a complaint, and jwt_token
// goes silently, since a null counts as not set before its key is looked at.
Json clean_machine_settings(const Json& values, const Complain& complain) {
  Json out = Json::object();
  for (const AllowedBlock& allowed : MACHINE_SETTINGS_ALLOWED) {
    auto it = values.find(allowed.block);
    if (it == values.end() || !it->is_object()) {
      // A missing block is normal and silent; one that is present but not an object, null
      // included, gets a complaint.
      if (it != values.end())
        complain(pytext::format("machine_settings.%s must be an object, not %s - ignoring it", allowed.block,
                                core::json::python_type_name(*it)));
      continue;
    }
    Json kept = Json::object();
    std::vector<std::string> refused;
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (m->is_null()) continue;
      const bool ok = std::find(allowed.keys.begin(), allowed.keys.end(), m.key()) != allowed.keys.end();
      if (ok)
        kept[m.key()] = *m;
      else
        refused.push_back(m.key());
    }
    if (!refused.empty()) {
      // Sorted so that the message does not depend on the key order in the layer.
      std::sort(refused.begin(), refused.end());
      complain(pytext::format("machine_settings.%s: %s cannot be set here (only %s can) - ignoring them",
                              allowed.block, join(refused), join_views(allowed.keys)));
    }
    // An empty block is left out, so {"mqtt": {"host": null}} cleans to {} and clean_document then
    // drops the whole section.
    if (!kept.empty()) out[std::string(allowed.block)] = std::move(kept);
  }
  // Unlike a key inside a block, a stray block is reported even when its value is null.
  std::vector<std::string> strays;
  for (auto m = values.begin(); m != values.end(); ++m)
    if (!allowed_block(m.key())) strays.push_back(m.key());
  if (!strays.empty()) {
    std::sort(strays.begin(), strays.end());
    complain(pytext::format("machine_settings: block(s) %s are not settable here - ignoring them", join(strays)));
  }
  return out;
}

Json clean_pairing(const Json& values, const Complain& complain) {
  // The set keeps its keys ordered, so the spelling hint below comes out alphabetical.
  std::set<std::string> known;
  for (const auto* f : settings_schema::fields_for("badgelink_pairing")) known.insert(f->key);
  Json out = Json::object();
  std::vector<std::string> unknown;
  for (auto m = values.begin(); m != values.end(); ++m) {
    // Tested before the name, so a misspelt key set to null passes without a complaint.
    if (m->is_null()) continue;
    if (known.count(m.key()))
      out[m.key()] = *m;
    else
      unknown.push_back(m.key());
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    const std::vector<std::string> known_sorted(known.begin(), known.end());
    complain(pytext::format("badgelink_pairing: %s - no such setting (check the spelling: %s) - ignoring %s",
                            join(unknown), join(known_sorted), it_or_them(unknown.size())));
  }
  return out;
}

// Serves both update policies, so the section name is passed in for the message.
// update_rules::stray_keys decides what counts as a stray; the loop below copies the rest, minus
// nulls.
Json clean_policy(std::string_view name, const Json& values, const Complain& complain) {
  const std::vector<std::string> strays = update_rules::stray_keys(values);
  if (!strays.empty())
    complain(pytext::format("%s: %s - no such setting (check the spelling: %s) - ignoring %s", name, join(strays),
                            join_views(update_rules::POLICY_KEYS), it_or_them(strays.size())));
  Json out = Json::object();
  for (auto m = values.begin(); m != values.end(); ++m) {
    if (m->is_null()) continue;
    if (std::find(strays.begin(), strays.end(), m.key()) != strays.end()) continue;
    out[m.key()] = *m;
  }
  return out;
}

// One section of the overlay laid over `section` in place; a section that
// is not a map starts again as an empty one.
void overlay_section_onto(std::string_view name, Json& section, const Json& overlay_section) {
  // Also covers the null member that the in-place merge_over has just created. For
  // machine_settings this leaves no held block, so each overlay block is refused with a warning
  // and the section ends as {}.
  if (!section.is_object()) section = Json::object();
  if (!overlay_section.is_object()) return;
  // This section merges two levels deep, and only into blocks the base already holds as objects.
  // Over {"mqtt": {"host": "h"}}, an overlay of {"mqtt": {"settings_push": true}} keeps host and
  // adds settings_push.
  if (name == "machine_settings") {
    for (auto b = overlay_section.begin(); b != overlay_section.end(); ++b) {
      auto held = section.find(b.key());
      if (held != section.end() && held->is_object()) {
        // An overlay block that is not an object leaves the held block as it was, without a
        // warning.
        if (b->is_object())
          for (auto k = b->begin(); k != b->end(); ++k) (*held)[k.key()] = *k;
      } else {
        log().warning("settings merge: machine_settings.%s is not present in the settings this agent holds - "
                      "not overlaying it",
                      b.key());
      }
    }
    return;
  }
  // Other sections merge one level deep: a value that is itself an object is replaced whole, not
  // merged.
  for (auto k = overlay_section.begin(); k != overlay_section.end(); ++k) section[k.key()] = *k;
}

// One section of the overlay laid over the base's section of that name
// (nullptr when the base has none).
Json merged_section(std::string_view name, const Json* base_section, const Json& overlay_section) {
  Json out = base_section && base_section->is_object() ? *base_section : Json::object();
  overlay_section_onto(name, out, overlay_section);
  return out;
}

// Null and other non-objects count as empty too, so the merges hand back their base for them.
bool overlay_is_empty(const Json& overlay) { return !overlay.is_object() || overlay.empty(); }

}  // namespace

bool is_section(std::string_view name) {
  return std::find(SECTIONS.begin(), SECTIONS.end(), name) != SECTIONS.end();
}

// A null document means an absent layer and passes silently. Walking SECTIONS instead of the
// document fixes the output order, and also puts the per-section complaints ahead of the one about
// unknown sections.
Json clean_document(const Json& document, std::string_view source, Complaints* complaints) {
  const Complain complain = bind_complain(source, complaints);
  if (!document.is_object()) {
    if (!document.is_null())
      complain(pytext::format("expected an object of sections, got %s - ignoring the whole layer",
                              core::json::python_type_name(document)));
    return Json::object();
  }
  Json out = Json::object();
  for (std::string_view name : SECTIONS) {
    auto it = document.find(name);
    if (it == document.end()) continue;
    Json cleaned = clean_section(name, *it, source, complaints);
    if (!cleaned.empty()) out[std::string(name)] = std::move(cleaned);
  }
  std::vector<std::string> unknown;
  for (auto m = document.begin(); m != document.end(); ++m)
    if (!is_section(m.key())) unknown.push_back(m.key());
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    complain(pytext::format("unknown section(s) %s - ignoring them. The sections are: %s", join(unknown),
                            join_views(SECTIONS)));
  }
  return out;
}

// A section with no rule of its own, such as credential_provider, falls through to the last loop,
// which accepts any key and drops only nulls. The result may be an empty object; leaving that out
// is up to the caller.
Json clean_section(std::string_view name, const Json& values, std::string_view source, Complaints* complaints) {
  const Complain complain = bind_complain(source, complaints);
  if (!values.is_object()) {
    if (!values.is_null())
      complain(pytext::format("%s must be an object, not %s - ignoring it", name, core::json::python_type_name(values)));
    return Json::object();
  }
  if (name == "machine_settings") return clean_machine_settings(values, complain);
  if (name == "bridge_settings") return _clean_bridge(values, complain);
  if (name == "badgelink_pairing") return clean_pairing(values, complain);
  if (name == update_rules::DURER || name == update_rules::FIRMWARE) return clean_policy(name, values, complain);
  Json out = Json::object();
  for (auto m = values.begin(); m != values.end(); ++m)
    if (!m->is_null()) out[m.key()] = *m;
  return out;
}

Json _clean_bridge(const Json& values, const Complain& complain) {
  // The section is normalized as a whole because one refusal can take out another key: a bad
  // smartcard_bridge_enabled also drops fido_bridge_enabled. These refusals are reported before
  // any spelling complaint.
  const bridge_device_keys::NormalizedDeviceSettings normalized = bridge_device_keys::normalize_device_settings(values);
  for (const std::string& refusal : normalized.refusals) complain("bridge_settings." + refusal + " - ignoring it");

  // Built on the first call and reused; the language guarantees a single initialisation even with
  // concurrent callers. The legacy keys are added so that they pass the spelling check below.
  static const std::set<std::string> known = [] {
    std::set<std::string> keys = settings_schema::bridge_keys();
    for (std::string_view legacy : BRIDGE_LEGACY_KEYS) keys.emplace(legacy);
    return keys;
  }();
  Json out = Json::object();
  std::vector<std::string> unknown;
  if (!values.is_object()) return out;
  for (auto m = values.begin(); m != values.end(); ++m) {
    if (m->is_null()) continue;
    if (!known.count(m.key())) {
      unknown.push_back(m.key());
      continue;
    }
    // Device keys take the normalized value, so the string "-70" is stored as the number -70. One
    // with no normalized value is left out without a further complaint here.
    if (bridge_device_keys::is_device_key(m.key())) {
      auto stored = normalized.values.find(m.key());
      if (stored != normalized.values.end()) out[m.key()] = *stored;
    } else {
      out[m.key()] = *m;
    }
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    complain(pytext::format("bridge_settings: %s - no such setting (check the spelling) - ignoring %s",
                            join(unknown), it_or_them(unknown.size())));
  }
  return out;
}

Json merge_over(const Json& base, const Json& overlay) {
  if (overlay_is_empty(overlay)) return base;
  // With no base object there is nothing to check against, so non-empty overlay sections are
  // copied as they are. A machine_settings block therefore gets in over a null base, but is
  // refused over {}.
  if (!base.is_object()) {
    Json out = Json::object();
    for (auto s = overlay.begin(); s != overlay.end(); ++s)
      if (!core::json::is_empty_value(*s)) out[s.key()] = *s;
    return out;
  }
  Json out = base;
  for (auto s = overlay.begin(); s != overlay.end(); ++s) {
    // An empty overlay section neither clears nor creates the base's section.
    if (core::json::is_empty_value(*s)) continue;
    // Looked up in base, not out, because adding a member to an ordered_json can move its
    // elements.
    auto held = base.find(s.key());
    out[s.key()] = merged_section(s.key(), held == base.end() ? nullptr : &*held, *s);
  }
  return out;
}

Json merge_over(Json&& base, const Json& overlay) {
  if (overlay_is_empty(overlay)) return std::move(base);
  if (!base.is_object()) return merge_over(static_cast<const Json&>(base), overlay);
  for (auto s = overlay.begin(); s != overlay.end(); ++s) {
    if (core::json::is_empty_value(*s)) continue;
    // operator[] appends a null member when the base lacks the section, which gives the same key
    // order as the copying overload.
    overlay_section_onto(s.key(), base[s.key()], *s);
  }
  // The parameter is a named reference, so the move passes its contents on instead of copying the
  // document. The caller must treat its own object as moved-from.
  return std::move(base);
}

std::optional<SettingsDocument> merge_over(const std::optional<SettingsDocument>& base, const Json& overlay) {
  if (overlay_is_empty(overlay)) return base;
  if (!base) {
    SettingsDocument out;
    for (auto s = overlay.begin(); s != overlay.end(); ++s)
      if (!core::json::is_empty_value(*s)) out.set(s.key(), Json(*s));
    return out;
  }
  // Copies names and pointers only. merged_section then builds a fresh section and set swaps the
  // pointer, so holders of the base see no change.
  SettingsDocument out = *base;
  for (auto s = overlay.begin(); s != overlay.end(); ++s) {
    if (core::json::is_empty_value(*s)) continue;
    out.set(s.key(), merged_section(s.key(), base->find(s.key()), *s));
  }
  return out;
}

bool claims_credential_provider(const Json& overlay) {
  const Json* cp = core::json::member(overlay, "credential_provider");
  return cp != nullptr && !core::json::is_empty_value(*cp);
}

// Object values are opened one level, as key.sub=literal; anything deeper is printed as a single
// literal. An overlay holding only names outside SECTIONS gives an empty string, not "(none)".
std::string describe(const Json& overlay) {
  if (overlay_is_empty(overlay)) return "(none)";
  std::string out;
  bool first_part = true;
  for (std::string_view name : SECTIONS) {
    const Json* section = core::json::member(overlay, name);
    if (!section || core::json::is_empty_value(*section)) continue;
    if (!first_part) out += "; ";
    first_part = false;
    out += name;
    out += '[';
    if (section->is_object()) {
      std::vector<std::string> keys;
      for (auto k = section->begin(); k != section->end(); ++k) keys.push_back(k.key());
      std::sort(keys.begin(), keys.end());
      bool first_item = true;
      for (const std::string& key : keys) {
        // Const operator[] requires the key to exist, which holds because the keys were read from
        // this same section.
        const Json& value = (*section)[key];
        if (value.is_object()) {
          std::vector<std::string> subs;
          for (auto k = value.begin(); k != value.end(); ++k) subs.push_back(k.key());
          std::sort(subs.begin(), subs.end());
          for (const std::string& sub : subs) {
            if (!first_item) out += ", ";
            first_item = false;
            out += key + "." + sub + "=";
            pytext::append_repr(out, pytext::PyValue(value[sub]));
          }
        } else {
          if (!first_item) out += ", ";
          first_item = false;
          out += key + "=";
          pytext::append_repr(out, pytext::PyValue(value));
        }
      }
    }
    out += ']';
  }
  return out;
}

// ---------------------------------------------------------------- SettingsDocument

SettingsDocument SettingsDocument::from_json(const Json& object) {
  SettingsDocument doc;
  if (!object.is_object()) return doc;
  doc.members_.reserve(object.size());
  for (auto m = object.begin(); m != object.end(); ++m)
    doc.members_.push_back(Member{m.key(), std::make_shared<const Json>(*m)});
  return doc;
}

SettingsDocument SettingsDocument::from_json(Json&& object) {
  SettingsDocument doc;
  if (!object.is_object()) return doc;
  doc.members_.reserve(object.size());
  // Moves each value out, so the caller's object must not be read for its values afterwards.
  for (auto m = object.begin(); m != object.end(); ++m)
    doc.members_.push_back(Member{m.key(), std::make_shared<const Json>(std::move(*m))});
  return doc;
}

Json SettingsDocument::to_json() const {
  Json out = Json::object();
  for (const Member& m : members_) out[m.name] = m.value ? *m.value : Json();
  return out;
}

// The pointer stays valid only while some document or Value still holds the section. A member
// stored with a null pointer looks the same as an absent one.
const Json* SettingsDocument::find(std::string_view name) const {
  for (const Member& m : members_)
    if (m.name == name) return m.value.get();
  return nullptr;
}

SettingsDocument::Value SettingsDocument::find_shared(std::string_view name) const {
  for (const Member& m : members_)
    if (m.name == name) return m.value;
  return nullptr;
}

void SettingsDocument::set(std::string_view name, Value value) {
  for (Member& m : members_)
    if (m.name == name) {
      // Only the pointer changes: documents sharing the old section keep it, and the member keeps
      // its position.
      m.value = std::move(value);
      return;
    }
  members_.push_back(Member{std::string(name), std::move(value)});
}

bool SettingsDocument::equals(const Json& other) const {
  // Names are unique, so equal sizes plus each member being found below mean the same key set,
  // whatever the order.
  if (!other.is_object() || other.size() != members_.size()) return false;
  static const Json null_value;
  for (const Member& m : members_) {
    auto it = other.find(m.name);
    if (it == other.end()) return false;
    if (m.value.get() != &*it && !core::json::values_equal(m.value ? *m.value : null_value, *it)) return false;
  }
  return true;
}

bool SettingsDocument::equals(const SettingsDocument& other) const {
  if (other.size() != members_.size()) return false;
  static const Json null_value;
  for (const Member& m : members_) {
    const Value theirs = other.find_shared(m.name);
    bool found = false;
    // find_shared returns null both for an absent member and for a null pointer, so presence needs
    // its own scan.
    for (const Member& o : other.members_)
      if (o.name == m.name) found = true;
    if (!found) return false;
    if (m.value == theirs) continue;  // the same shared section
    if (!core::json::values_equal(m.value ? *m.value : null_value, theirs ? *theirs : null_value)) return false;
  }
  return true;
}

}  // namespace talvenor::settings::settings_merge
