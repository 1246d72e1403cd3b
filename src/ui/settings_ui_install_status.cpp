/*
 * Turns an installed version and the fetched release lists into one card: a state, a recommended
 * release or null, and a sentence. update_status settles the cases that need no lists first, an
 * unreadable version and then a failed check, and passes the rest to _status_of, which chooses
 * between available, current and unreleased. When the organisation's channel could not be fetched,
 * update_status adds a caveat to that card afterwards. The policy notes are a separate path: they
 * gather facts from the state document once, then word them for a given version.
 */
#include "ui/settings_ui_install_status.h"

#include <algorithm>

#include "core/json.h"
#include "core/pytext.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_readiness.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;
using core::json::truthy;
using lookup_detail::entry;
using lookup_detail::object_or_empty;

namespace {

// A channel that was not fetched reads as null here, which the DEV wording in _status_of relies
// on.
const Json& list_in(const Json& lists, std::string_view key) { return entry(lists, key); }

// Positive means a is newer than b, zero means the same version; an absent b is handed on as
// nullopt.
int compare(const std::string& a, const Version& b) {
  return update::compare_versions(a, b ? std::optional<std::string_view>(*b) : std::nullopt);
}


}  // namespace

// Expects a readable version and lists that are a map, both checked by update_status. The order
// matters: a recommendation wins, then the organisation's channel decides, and the public channels
// only decide when there is no such channel.
Json _status_of(std::string_view kind, const Version& current, const Json& lists, const Json& hw, std::string_view what_in,
                const std::optional<std::string>& policy_in, std::string_view source) {
  const std::string what(what_in);
  const std::string cur = current.value_or("");
  const Json rec = recommend_update(kind, current, lists, hw);
  // An empty policy text counts as no organisation channel.
  const std::optional<std::string> policy = policy_in && !policy_in->empty() ? policy_in : std::nullopt;
  Json out = Json::object();
  if (!rec.is_null()) {
    const std::string version = rec["version"].get<std::string>();
    const std::string channel = rec["channel"].get<std::string>();
    std::string text;
    if (policy) {
      text = version + " is available from your organisation's update channel (" + _channel_host(Json(*policy)) +
             (source.empty() ? "" : ", " + std::string(source)) + ").";
    } else if (channel == UPDATE_CHANNELS.front()) {
      text = version + " is available on " + channel + ".";
    } else {
      // Only builds that fit this device count for STABLE. A bridge on 1.4.0 with 2.0.0 on STABLE
      // and 1.6.0 on BETA is offered 1.6.0 and told that STABLE has nothing for it yet.
      const Version stable = _newest(_device_builds(kind, current, list_in(lists, "STABLE"), hw));
      const std::string tail = stable ? "The newest on STABLE is " + *stable + (compare(*stable, current) == 0 ? " (installed)" : "") + "."
                                      : "STABLE has nothing for this " + what + " yet.";
      text = version + " is available on " + channel + ", a pre-release channel. " + tail;
    }
    out["state"] = "available";
    out["rec"] = rec;
    out["text"] = text;
    return out;
  }
  if (policy) {
    const std::string host = _channel_host(Json(*policy));
    // Calling the version the newest holds only because the recommendation above was null; this
    // check must stay after it.
    if (_lists_version(list_in(lists, *policy), current)) {
      return Json{{"state", "current"}, {"rec", nullptr}, {"channel", *policy},
                  {"text", "Up to date: " + cur + " is the newest on your organisation's update channel (" + host + ")."}};
    }
    // The organisation's channel has nothing newer but does not list the running version either.
    // If a public channel lists it, the device is still current, and "channel" names that public
    // channel. With 1.3.0 from the organisation and 1.4.0 on BETA, a device on 1.4.0 gets BETA.
    for (const std::string_view channel : UPDATE_CHANNELS) {
      if (_lists_version(list_in(lists, channel), current)) {
        return Json{{"state", "current"}, {"rec", nullptr}, {"channel", channel},
                    {"text", "Up to date: nothing newer for this " + what + " on your organisation's update channel (" +
                                 host + ")."}};
      }
    }
    return Json{{"state", "unreleased"}, {"rec", nullptr}, {"dev", nullptr}, {"channel", *policy},
                {"text", "This " + what + " runs " + cur + ", which your organisation's update channel (" + host +
                             ") does not list, and that channel has nothing newer. Other channels are under 'Choose "
                             "another version'."}};
  }
  if (_released(lists, current)) {
    std::string named;
    for (const std::string_view channel : UPDATE_CHANNELS) {
      // The first channel in UPDATE_CHANNELS order that lists the version gives the name; without
      // a match the name stays empty.
      if (_lists_version(list_in(lists, channel), current)) {
        named = std::string(channel);
        break;
      }
    }
    return Json{{"state", "current"}, {"rec", nullptr}, {"channel", named},
                {"text", "Up to date: " + cur + " is the newest release for this " + what + "."}};
  }
  const std::string lead = "This " + what + " runs " + cur + ", which STABLE, BETA and ALPHA do not list (a DEV build).";
  const Json& dev_list = list_in(lists, "DEV");
  std::vector<std::string> newer;
  for (const std::string& v : _device_builds(kind, current, dev_list, hw)) {
    // Strictly newer, so a DEV list holding just the running build offers nothing.
    if (compare(v, current) > 0) newer.push_back(v);
  }
  const Version dev = _newest(newer);
  std::string text;
  if (dev) {
    // A DEV build is named in the text and in "dev", while "rec" stays null: it is pointed out,
    // not recommended.
    text = lead + " DEV has " + *dev + ": see 'Choose another version'.";
  } else if (!dev_list.is_null()) {
    // The text may speak for any channel only when a DEV list was fetched, even one with older
    // builds alone. Without it the sentence is limited to the three channels that were looked at.
    text = lead + " Nothing newer is on any channel.";
  } else {
    text = lead + " Nothing newer is on STABLE, BETA or ALPHA.";
  }
  return Json{{"state", "unreleased"}, {"rec", nullptr}, {"dev", dev ? Json(*dev) : Json()}, {"text", text}};
}

Json update_status(std::string_view kind, const Version& current, const Json& lists_in, const std::optional<std::string>& error,
                   const Json& hw, std::string_view source) {
  const std::string what = kind == "bridge" ? "bridge" : "durer";
  // Comes before the error check, so a device without a readable version shows "unknown" even when
  // the fetch failed too. A bridge version must also yield a firmware line, so "x.4" fails for a
  // bridge. Later code dereferences current on the strength of this test.
  if (!current || core::pytext::strip(*current).empty() ||
      (kind == "bridge" && !update::firmware_line(std::string_view(*current)))) {
    return Json{{"state", "unknown"}, {"rec", nullptr},
                {"text", "The installed version of this " + what +
                             " cannot be read, so no update is recommended. Use 'Choose another version' to pick one."}};
  }
  // Comes before the shape check on the lists, so a failed fetch gives an error card whatever the
  // lists are.
  if (error && !error->empty()) {
    const std::string reason = update_error_reason(*error);
    return Json{{"state", "error"}, {"rec", nullptr}, {"reason", reason}, {"detail", _collapse_space(*error)},
                {"text", "Could not check for updates: " + reason + "."}};
  }
  if (!lists_in.is_object()) throw std::invalid_argument("the release lists are not a map: " + quoted(lists_in));
  const Json& lists = lists_in;
  const auto policy = _policy_in(std::string(kind), lists);
  const Json& failed = entry(lists, POLICY_FAILED);
  std::optional<std::string> caveat;
  // The failure record counts only when the lists hold no organisation channel, so a card never
  // carries a caveat about a channel it also used.
  if (failed.is_object() && !policy) {
    const std::string host = _channel_host(entry(failed, "channel"));
    // Compares with JSON true, so a number 1 or a text takes the other branch.
    if (entry(failed, "unreachable") == true) {
      caveat = "Could not reach your organisation's update channel (" + host +
               "). Check this PC's internet or proxy access. STABLE, BETA and ALPHA were checked instead.";
    } else {
      const Json& reason = entry(failed, "reason");
      caveat = "Could not read your organisation's update channel (" + host + "): " +
               (truthy(reason) ? plain_text(reason) : "no answer") + ". STABLE, BETA and ALPHA were checked instead.";
    }
  }
  Json out = _status_of(kind, current, lists, hw, what, policy, source);
  if (caveat) {
    out["caveat"] = *caveat;
    // "Up to date" would claim too much while the organisation's channel is unread, so the
    // sentence is narrowed to the channels that were checked. Other states keep their text and
    // just gain the caveat.
    if (out["state"] == "current") out["text"] = *current + " is the newest on STABLE, BETA and ALPHA for this " + what + ".";
  }
  return out;
}

std::string _policy_source(const Json& state, std::string_view section) {
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kLayers = {
      {{"overrides", "overrides"}, " by a session override"},
      {{"registry", "policy", "overlay"}, " by Group Policy"},
      {{"registry", "local", "overlay"}, " on the Updates page"},
  };
  // Layers run from strongest to weakest and the first with a "mode" for the section wins. A
  // section with only a channel address is passed over.
  for (const auto& [path, words] : kLayers) {
    const Json* layer = &object_or_empty(state);
    for (const std::string_view step : path) {
      const Json& next = entry(*layer, step);
      // An absent or empty step becomes an empty map, so the remaining steps find nothing instead
      // of needing their own checks.
      layer = truthy(next) ? &next : &lookup_detail::empty_map();
    }
    const Json& part = layer->is_object() ? entry(*layer, section) : lookup_detail::null_value();
    if (part.is_object() && truthy(entry(part, "mode"))) return std::string(words);
  }
  const auto sections = _qdm_update_sections(state);
  return std::find(sections.begin(), sections.end(), section) != sections.end() ? " in QDM" : "";
}

PolicyNoteFacts policy_note_facts(const Json& state, std::string_view kind) {
  const std::string_view section = kind == "bridge" ? rules::FIRMWARE : rules::DURER;
  UpdateDecision decision = update_decision(state, section);
  PolicyNoteFacts facts;
  facts.mode = std::move(decision.mode);
  facts.why = std::move(decision.why);
  facts.policy = std::move(decision.policy);
  facts.where = _policy_source(state, section);
  return facts;
}

std::optional<std::string> update_policy_note(const Json& state, std::string_view kind, std::string_view version) {
  return update_policy_note(policy_note_facts(state, kind), kind, version);
}

// The first matching case wins: updates held for a reason, then a pin, then a hold. Other modes
// give no note.
std::optional<std::string> update_policy_note(const PolicyNoteFacts& facts, std::string_view kind,
                                              std::string_view version) {
  const bool bridge = kind == "bridge";
  struct {
    const std::string& mode;
    const std::optional<std::string>& why;
    const Json& policy;
  } decision{facts.mode, facts.why, facts.policy};
  const std::string& where = facts.where;
  const std::string v(version);
  if (decision.why && !decision.why->empty()) {
    return "Automatic " + std::string(bridge ? "bridge firmware" : "durer") + " updates on this machine are held while " +
           *decision.why + ".";
  }
  if (decision.mode == "pinned") {
    const Json& target_value = entry(object_or_empty(decision.policy), "target_version");
    const std::string target = truthy(target_value) ? plain_text(target_value) : "";
    // A pin without a target, or one equal to the version about to be installed, leaves nothing to
    // tell.
    if (target.empty() || update::compare_versions(v, target) == 0) return std::nullopt;
    if (!bridge) {
      return "Durer updates on this machine are pinned to " + target + where + ". Installing " + v +
             " here does not change the pin.";
    }
    // Direction matters for a bridge pinned to 1.4.0: installing 1.3.9 is undone at the monitor's
    // next check, while 1.5.0 stays on the bridge and the pin goes on applying to others.
    if (update::compare_versions(v, target) < 0) {
      return "This machine's bridge firmware is pinned to " + target + where +
             ", so the update monitor flashes this bridge back to " + target + " at its next check.";
    }
    return "This machine's bridge firmware is pinned to " + target + where + ". Installing " + v +
           " moves this bridge off the pin; the pin stays, so a bridge plugged in later still gets " + target + ".";
  }
  // Both the decision and the policy itself must say hold; a hold decided without such a policy
  // gets no note.
  if (decision.mode == "hold" && entry(object_or_empty(decision.policy), "mode") == "hold") {
    if (bridge) {
      return "Bridge firmware updates on this machine are on hold" + where + ". Installing " + v +
             " changes this bridge only, and the hold then keeps it there.";
    }
    return "Durer updates on this machine are on hold" + where + ". Installing " + v + " here does not lift the hold.";
  }
  return std::nullopt;
}

}  // namespace talvenor::ui::settings_ui
