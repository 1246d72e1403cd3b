#include "settings/update_rules.h"

#include "core/pytext.h"

#include <algorithm>
#include <stdexcept>

namespace talvenor::settings::update_rules {

namespace pytext = core::pytext;

namespace {

constexpr std::array<std::string_view, 4> kDurerModes{"latest", "pinned", "hold", "pilot"};
constexpr std::array<std::string_view, 3> kFirmwareModes{"latest", "pinned", "hold"};

std::string_view what(std::string_view section) {
  if (section == DURER) return "durer update policy";
  if (section == FIRMWARE) return "bridge firmware policy";
  throw std::out_of_range("no update policy section " + pytext::repr_str(section));
}

bool given(const Reason& text) { return text.has_value() && !text->empty(); }

bool is_policy_key(std::string_view key) {
  return std::find(POLICY_KEYS.begin(), POLICY_KEYS.end(), key) != POLICY_KEYS.end();
}

// The policy in force as an object (anything else counts as empty).
const Json& as_policy(const Json& policy) {
  static const Json empty = Json::object();
  return policy.is_object() ? policy : empty;
}

// The member's value, or null when absent.
Json get_or_null(const Json& object, std::string_view key) {
  const Json* m = core::json::member(object, key);
  return m ? *m : Json();
}

bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

}  // namespace

std::span<const std::string_view> MODES(std::string_view section) {
  if (section == DURER) return kDurerModes;
  if (section == FIRMWARE) return kFirmwareModes;
  throw std::out_of_range("no update policy section " + pytext::repr_str(section));
}

std::vector<std::string> stray_keys(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!is_policy_key(it.key()) && !it->is_null()) out.push_back(it.key());
  std::sort(out.begin(), out.end());  // UTF-8 byte order is code point order
  return out;
}

std::string stray_text(std::string_view section, const std::vector<std::string>& keys) {
  std::string quoted;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) quoted += ", ";
    quoted += pytext::repr_str(keys[i]);
  }
  const bool one = keys.size() == 1;
  std::string policy_keys;
  for (std::size_t i = 0; i < POLICY_KEYS.size(); ++i) {
    if (i) policy_keys += ", ";
    policy_keys += POLICY_KEYS[i];
  }
  return pytext::format("names %s in %s, which %s not %s (%s)", quoted, section, one ? "is" : "are",
                        one ? "one of its keys" : "among its keys", policy_keys);
}

Reason unreadable(const Json& stated, const Reason& damaged, const Reason& strays) {
  if (given(damaged) && core::json::is_empty_value(stated)) return damaged;
  if (given(strays)) return strays;
  return std::nullopt;
}

Reason half_stated(std::string_view section, const Json& stated, const Json& policy) {
  if (core::json::is_empty_value(stated)) return std::nullopt;
  const std::string_view words = what(section);
  const Json& in_force = as_policy(policy);
  const Json mode = get_or_null(in_force, "mode");

  const Json stated_mode = get_or_null(stated, "mode");
  if (stated_mode.is_null()) {
    const Json target = get_or_null(stated, "target_version");
    if (!core::json::is_empty_value(target) && !is_text(mode, "pinned")) {
      return pytext::format(
          "a settings document names target_version %s for the %s but no mode, and the mode in force is %s, not pinned",
          pytext::str(pytext::PyValue(target)), words, mode.is_null() ? std::string("unset") : core::json::literal(mode));
    }
    return std::nullopt;
  }
  if (is_text(mode, "pinned") && core::json::is_empty_member(in_force, "target_version"))
    return pytext::format("the %s a settings document states says pinned but names no target_version", words);

  const auto modes = MODES(section);
  const bool known = mode.is_string() && std::find(modes.begin(), modes.end(),
                                                   std::string_view(mode.get_ref<const std::string&>())) != modes.end();
  if (!known) {
    std::string listed;
    for (std::size_t i = 0; i < modes.size(); ++i) {
      if (i) listed += ", ";
      listed += modes[i];
    }
    return pytext::format("the %s a settings document states has the mode %r, which is not one of %s", words,
                          pytext::PyValue(mode), listed);
  }
  return std::nullopt;
}

Reason document_hold(std::string_view section, const Json& stated, const Json& policy, const Reason& damaged,
                     const Reason& strays) {
  Reason reason = unreadable(stated, damaged, strays);
  if (given(reason)) return reason;
  return half_stated(section, stated, policy);
}

std::string monitor_mode(std::string_view section, const Json& policy) {
  const Json& in_force = as_policy(policy);
  const Json mode = get_or_null(in_force, "mode");
  const bool pinned = is_text(mode, "pinned") && !core::json::is_empty_member(in_force, "target_version");
  if (section == DURER) {
    if (is_text(mode, "hold")) return "hold";
    return pinned ? "pinned" : "latest";
  }
  if (is_text(mode, "latest")) return "latest";
  return pinned ? "pinned" : "hold";
}

Decision decide(std::string_view section, const Json& policy, const Json& stated, const Reason& damaged,
                const Reason& strays) {
  Reason reason = document_hold(section, stated, policy, damaged, strays);
  if (given(reason)) return Decision{"hold", std::move(reason)};
  return Decision{monitor_mode(section, policy), std::nullopt};
}

Json firmware_policy_in_force(const Json& envelope) {
  static const Json empty = Json::object();
  const Json& env = envelope.is_object() ? envelope : empty;
  if (const Json* fw = core::json::member(env, "fw_policy"); fw && fw->is_object() && !fw->empty()) return *fw;
  const Json* bridge = core::json::member(env, "bridge_settings");
  if (!bridge || !bridge->is_object()) return Json::object();
  const Json* legacy = core::json::member(*bridge, "firmware_policy");
  if (!legacy) return Json::object();
  Json result = legacy->is_object() ? *legacy : Json::object();
  if (const Json* channel = core::json::member(*bridge, "update_channel_url"); channel && !core::json::is_empty_value(*channel))
    result["channel_url"] = *channel;
  return result;
}

}  // namespace talvenor::settings::update_rules
