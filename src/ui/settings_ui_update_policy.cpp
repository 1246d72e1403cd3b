/*
 * Reads the control pipe's state document and works out what the agent would do about updates,
 * then says it in words. Two views of the state come together in update_decision: the policy in
 * force under `effective`, and what the machine, Group Policy and session documents state
 * themselves, with their damage and stray notes. settings::update_rules does the judging. The
 * source functions go through the same documents key by key, with the console's `qdm` entry as the
 * last layer before the default. The document helpers return references, so the state must outlive
 * their use.
 */
#include "ui/settings_ui_update_policy.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/json.h"
#include "ui/settings_ui_lookup.h"
#include "core/pytext.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;
using lookup_detail::entry;
using lookup_detail::map_entry;
using lookup_detail::object_or_empty;
namespace {

// A layer part the control pipe always sends as a map; a present, non-empty
// value of another shape is the caller's error.
const Json& state_map(const Json& state, std::initializer_list<std::string_view> path, std::string_view name) {
  const Json& part = _state_part(state, path);
  // _state_part rejects a wrong shape on the way down the path but leaves the last part open, so
  // that part is checked here. An absent entry comes back as a map and passes.
  if (!part.is_object()) throw std::invalid_argument("the state entry " + std::string(name) + " is not a map");
  return part;
}

// The overlay itself may have any shape, since _state_part does not check the last step. Callers
// must test is_object before reading members.
const Json& machine_document(const Json& state) { return _state_part(state, {"registry", "local", "overlay"}); }
const Json& policy_document(const Json& state) { return _state_part(state, {"registry", "policy", "overlay"}); }
const Json& session_document(const Json& state) { return _state_part(state, {"overrides", "overrides"}); }

std::string_view section_of_kind(std::string_view kind) {
  const auto section = lookup(_KIND_SECTION, kind);
  if (!section) throw std::out_of_range("unknown update kind " + std::string(kind));
  return *section;
}

// The match is exact and the modes depend on the section. A value that is not text, such as 7, is
// never a mode.
bool is_mode(std::string_view section, const Json& mode) {
  if (!mode.is_string()) return false;
  const auto modes = rules::MODES(section);
  return std::find(modes.begin(), modes.end(), mode.get_ref<const std::string&>()) != modes.end();
}

}  // namespace

// ---------------------------------------------------------------- layers and document state

std::string effective_update_mode(const Json& policy, std::string_view kind, bool strict) {
  const std::string_view section = section_of_kind(kind);
  // Strict passes the policy a second time as the stated document, which makes a half-stated one
  // hold. {"mode": "pinned"} without a version gives "latest" for "durer" normally and "hold" when
  // strict. An empty policy states nothing, so strict changes nothing for it.
  return rules::decide(section, policy, strict && core::json::truthy(policy) ? policy : lookup_detail::null_value()).mode;
}

Json _documents_state(const Json& state, std::string_view section) {
  Json result = Json::object();
  // The order is the precedence: a later document overwrites an earlier one. Unknown keys and
  // nulls are copied too, so a null in the session document replaces a machine value here, whereas
  // _policy_part would skip it.
  for (const Json* document : {&machine_document(state), &policy_document(state), &session_document(state)}) {
    if (!document->is_object()) continue;
    const Json* part = core::json::member(*document, section);
    if (part == nullptr || !part->is_object()) continue;
    for (const auto& [key, value] : part->items()) result[key] = value;
  }
  return result.empty() ? Json() : result;
}

// Here `kind` is the name of a registry entry, "damage" or "strays", not the "durer" or "fw" that
// section_of_kind takes.
Text _layer_reason(const Json& state, std::string_view section, std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kDocuments{{
      {"policy", "the Group Policy settings document"},
      {"local", "this machine's settings document"},
  }};
  for (const auto& [layer, name] : kDocuments) {
    const Json& reasons = _state_part(state, {"registry", layer, kind});
    if (!reasons.is_object()) continue;
    const Json& value = entry(reasons, section);
    // An empty text counts as no reason, so the search goes on to the next layer.
    if (core::json::truthy(value)) return std::string(name) + " " + plain_text(value);
  }
  return std::nullopt;
}

Text _update_damage(const Json& state, std::string_view section) { return _layer_reason(state, section, "damage"); }
Text _update_strays(const Json& state, std::string_view section) { return _layer_reason(state, section, "strays"); }

std::string _channel_of(const Json& url) {
  const std::string text = text_or_empty(url);
  std::size_t end = text.size();
  // Walks backwards from the end, one piece at a time, so the last channel wins. For
  // ".../STABLE/x/alpha//" the two trailing slashes give empty pieces, then "alpha" gives ALPHA
  // before STABLE is reached. Testing end > 0 keeps end - 1 from wrapping round when the text
  // starts with a slash.
  while (end > 0) {
    const std::size_t slash = text.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (begin < end) {
      const std::string piece = core::pytext::upper(std::string_view(text).substr(begin, end - begin));
      // The whole piece must match, so "betas" names no channel.
      for (const auto channel : {"STABLE", "BETA", "ALPHA", "DEV"}) {
        if (piece == channel) return piece;
      }
    }
    if (slash == std::string::npos) break;
    end = slash;
  }
  return "";
}

// ---------------------------------------------------------------- decision and description

UpdateDecision update_decision(const Json& state, std::string_view section) {
  const Json& effective = state_map(state, {"effective"}, "effective");
  Json policy;
  // Firmware goes through the rules because older bridge_settings entries can stand in for an
  // empty fw_policy; the agent's section has no such fallback.
  if (section == rules::FIRMWARE) {
    policy = rules::firmware_policy_in_force(effective);
  } else {
    policy = object_or_empty(entry(effective, section));
  }
  // The stated documents are passed beside the policy in force because the result depends on both.
  // An effective {"mode": "pinned"} alone leaves the agent on "latest"; if the machine document
  // states the same, the decision is "hold" with a reason.
  const Json stated = _documents_state(state, section);
  const Text damaged = _update_damage(state, section);
  const Text strays = _update_strays(state, section);
  auto [mode, why] = rules::decide(section, policy, stated, damaged, strays);
  return {std::move(mode), std::move(why), std::move(policy)};
}

std::string describe_update_policy(const Json& policy_in, std::string_view default_mode,
                                   std::string_view default_channel, const DescribeOptions& options) {
  const Json& policy = object_or_empty(policy_in);
  const Json& stated = entry(policy, "mode");
  const bool has_kind = options.kind && !options.kind->empty();
  Json mode;
  // With a kind, the text describes the mode that would run; without one, it repeats the policy's
  // own word. {"mode": "pinned"} reads "pinned to (no version)" without a kind, and "follows the
  // latest STABLE build" plus a note for "durer".
  if (has_kind) {
    mode = effective_update_mode(policy, *options.kind, options.strict);
  } else {
    mode = core::json::truthy(stated) ? stated : Json(std::string(default_mode));
  }
  std::string channel = _channel_of(entry(policy, "channel_url"));
  if (channel.empty()) channel = std::string(default_channel);

  const Json& target = entry(policy, "target_version");
  std::string note;
  // The note says why the mode that runs can differ from the stated one. It is added to the latest
  // and hold texts only, since the pinned text has its own "(no version)".
  if (stated == "pinned" && !core::json::truthy(target)) {
    note = " (pinned, but no version is named)";
  } else if (has_kind && core::json::truthy(stated) && !is_mode(section_of_kind(*options.kind), stated)) {
    note = " (" + quoted(stated) + " is not a mode it knows)";
  }

  if (mode == "pinned") return "pinned to " + (core::json::truthy(target) ? plain_text(target) : "(no version)");
  if (mode == "latest") {
    return (channel.empty() ? std::string("follows the latest build") : "follows the latest " + channel + " build") +
           note;
  }
  if (mode == "hold") {
    const bool running = options.running && !options.running->empty();
    return (running ? "held at " + *options.running + " (no automatic updates)"
                    : std::string("held (no automatic updates)")) +
           note;
  }
  // Reached only without a kind, for a stated mode outside the three above, which is shown as it
  // stands.
  return plain_text(mode);
}

Text firmware_policy_undoes(const Json& state, std::string_view version, std::optional<std::string_view> current) {
  const auto decision = update_decision(state, rules::FIRMWARE);
  if (decision.mode == "pinned") {
    const std::string target = text_or_empty(entry(decision.policy, "target_version"));
    if (target.empty()) return std::nullopt;
    // Only a version below the pin is reported: with a pin at 1.4.0, flashing 1.3.9 warns, while
    // 1.4.0 and 1.5.0 do not. The running version plays no part in this branch.
    if (update::compare_versions(version, target) < 0) {
      return "This machine's bridge firmware is pinned to " + target +
             ", so the update monitor flashes the bridge back to " + target +
             " at its next check. Change or remove the pin first.";
    }
    return std::nullopt;
  }
  // Without a pin the flashed version is compared with the running one, so only a downgrade warns.
  // The newest build on the channel is not known here, hence "may" in the text.
  if (decision.mode == "latest" && update::compare_versions(version, current) < 0) {
    std::string channel = _channel_of(entry(decision.policy, "channel_url"));
    if (channel.empty()) channel = "STABLE";
    return "This machine's bridge firmware follows the latest " + channel +
           " build, so the update monitor may flash the bridge up again at its next check. Hold or pin updates "
           "first.";
  }
  return std::nullopt;
}

std::string _and_list(const std::vector<std::string>& words) {
  // Short lists end here, so words.back() below is never called on an empty vector.
  if (words.size() <= 1) return words.empty() ? std::string() : words.front();
  std::string head;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (i > 0) head += ", ";
    head += words[i];
  }
  return head + " and " + words.back();
}

Json _policy_part(const Json& overlay, std::string_view section) {
  Json part = Json::object();
  if (!overlay.is_object()) return part;
  const Json& found = entry(overlay, section);
  if (!found.is_object()) return part;
  // Going through the known keys, not the document's, fixes the key order and drops strays.
  for (const auto key : rules::POLICY_KEYS) {
    const Json* value = core::json::member(found, key);
    // Null counts as not set, so a lower layer can still decide the key; an empty text or false
    // counts as set. {"channel_url": null, "extra": 1, "mode": "hold"} becomes {"mode": "hold"}.
    if (value != nullptr && !value->is_null()) part[std::string(key)] = *value;
  }
  return part;
}

Json update_group_policy_part(const Json& state, std::string_view section) {
  return _policy_part(policy_document(state), section);
}

// ---------------------------------------------------------------- sources in words

Json _qdm_update_policy(const Json& state, std::string_view section) {
  const Json* qdm = state.is_object() ? core::json::member(state, "qdm") : nullptr;
  if (qdm == nullptr || !qdm->is_object()) return Json::object();
  if (section == rules::FIRMWARE) return rules::firmware_policy_in_force(*qdm);
  // The section is returned unfiltered, stray keys included; update_key_sources filters it,
  // update_policy_source does not.
  return object_or_empty(entry(*qdm, section));
}

KeySources update_key_sources(const Json& state, std::string_view section) {
  Json qdm_document = Json::object();
  // Wrapped as a document with one section so that _policy_part can filter it like the other
  // layers.
  qdm_document[std::string(section)] = _qdm_update_policy(state, section);
  // Strongest layer first, because the loop below stops at the first part with the key. This must
  // stay the reverse of the merge order in _documents_state, or the named source would not match
  // the value in force.
  const std::array<std::pair<std::string_view, Json>, 4> parts{{
      {"session", _policy_part(session_document(state), section)},
      {"policy", _policy_part(policy_document(state), section)},
      {"machine", _policy_part(machine_document(state), section)},
      {"qdm", _policy_part(qdm_document, section)},
  }};
  KeySources sources;
  for (const auto key : rules::POLICY_KEYS) {
    std::string source = "default";
    for (const auto& [layer, part] : parts) {
      if (part.contains(key)) {
        source = std::string(layer);
        break;
      }
    }
    sources.emplace_back(std::string(key), std::move(source));
  }
  return sources;
}

std::vector<std::string_view> _relevant_update_keys(std::string_view mode, const Text& why) {
  const std::vector<std::string_view> all(rules::POLICY_KEYS.begin(), rules::POLICY_KEYS.end());
  // A forced hold can come from any of the keys, for instance a pin without a version, so all of
  // them matter then.
  if (why && !why->empty()) return all;
  if (mode == "hold") return {"mode"};
  if (mode == "latest") return {"mode", "channel_url"};
  return all;
}

std::string update_source_words(const KeySources& sources, const std::vector<std::string_view>& keys) {
  const auto source_of = [&](std::string_view key) -> std::string_view {
    for (const auto& [k, layer] : sources) {
      if (k == key) return layer;
    }
    return "default";
  };
  std::vector<std::pair<std::string_view, std::string_view>> named;
  for (const auto key : keys) {
    const auto layer = source_of(key);
    // Defaults are left out before layers are compared, so mode and channel from Group Policy with
    // a default version still read simply "set by Group Policy".
    if (layer != "default") named.emplace_back(key, layer);
  }
  if (named.empty()) return std::string(*lookup(UPDATE_SOURCE_WORDS, "default"));
  const bool one = std::all_of(named.begin(), named.end(), [&](const auto& n) { return n.second == named[0].second; });
  if (one) return std::string(lookup(UPDATE_SOURCE_WORDS, named[0].second).value_or(named[0].second));
  std::vector<std::string> pieces;
  // Pieces follow the order of the layers, not of the keys: mode from "qdm" and version from
  // "session" puts the version first. Keys from one layer share a piece, as in "mode and version
  // set by Group Policy".
  for (const auto layer : _UPDATE_SOURCE_ORDER) {
    std::vector<std::string> words;
    for (const auto& [key, source] : named) {
      if (source == layer) words.emplace_back(lookup(UPDATE_KEY_WORDS, key).value_or(key));
    }
    if (!words.empty()) pieces.push_back(_and_list(words) + " " + std::string(*lookup(_MIXED_SOURCE_WORDS, layer)));
  }
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) text += (i > 0 ? ", " : "") + pieces[i];
  return text;
}

std::string update_policy_source(const Json& state, std::string_view section) {
  const std::array<std::pair<std::string_view, const Json*>, 3> layers{{
      {"session", &session_document(state)},
      {"policy", &policy_document(state)},
      {"machine", &machine_document(state)},
  }};
  for (const auto& [layer, document] : layers) {
    // One known key with a value is enough for a layer to count; a section with only strays or
    // nulls is passed over.
    if (!_policy_part(*document, section).empty()) return std::string(layer);
  }
  // The console's section is not filtered, so even a stray key alone makes the answer "qdm".
  return _qdm_update_policy(state, section).empty() ? "default" : "qdm";
}

std::string plain_hold_reason(const Text& why, bool typed) {
  const std::string text = why.value_or("");
  // The phrases below are pieces of the reasons that rules::half_stated writes. If its wording
  // changes, the text no longer matches and is returned unchanged at the end.
  const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("says pinned but names no target_version")) {
    // `typed` affects this reason only: a form speaks of what was typed in, other places of the
    // policy.
    return typed ? "no version is typed in" : "the policy says stay on one version but names no version";
  }
  if (has("has the mode") && has("which is not one of")) {
    // Without "has the mode " (its blank included) the mode is empty.
    static constexpr std::string_view kLead = "has the mode ";
    const std::size_t at = text.find(kLead);
    std::string mode;
    if (at != std::string::npos) {
      const std::size_t start = at + kLead.size();
      // The mode is what stands between the lead and ", which", with its quotes kept, as in
      // 'beta'. Without that comma the rest of the text is taken.
      const std::size_t stop = text.find(", which", start);
      mode = text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    }
    return "the policy's mode " + mode + " is not one the agent knows";
  }
  if (has("names target_version") && has("but no mode")) {
    return "the policy names a version to stay on but does not say to stay on it";
  }
  // Damage and stray reasons end up here and are already in plain words; no reason at all gives an
  // empty text.
  return text;
}

}  // namespace talvenor::ui::settings_ui
