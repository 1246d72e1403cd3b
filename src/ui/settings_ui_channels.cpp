/*
 * Turns the release channel named by the update policy, or typed in by the user, into the texts
 * shown on the settings pages. An address goes to the release catalog through source_of, which
 * either yields a channel key or refuses with a CatalogError; the policy functions and the refusal
 * texts are both built on that answer. The policy's address is read afresh from the state on each
 * call, and no result is kept between calls. The wording functions take the policy's key as an
 * argument and compare it with the channel as plain text, so callers should pass what
 * policy_channel returns.
 */
#include "ui/settings_ui_channels.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <vector>

#include "bridge/bridge_fw_trust.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/pytext.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;
using core::json::truthy;
using lookup_detail::entry;
using lookup_detail::code_points;
using lookup_detail::first_code_points;
using lookup_detail::object_or_empty;

namespace {

// A falsy value becomes "", so a missing channel or address reads as empty text and is not worded
// as a null.
std::string text_of(const Json& value) { return truthy(value) ? plain_text(value) : std::string(); }

// Every kind other than "bridge" falls through to the durer section, so a new kind would need its
// own case here.
std::string_view section_of(std::string_view kind) { return kind == "bridge" ? rules::FIRMWARE : rules::DURER; }

// The catalog's source for the address alone; CatalogError when refused.
update::ChannelSource source_of(std::string_view kind, const Json& url) {
  // Only a JSON null means that no address was given. An empty string still goes to the catalog as
  // an address, which is why the policy functions below test for empty text before they ask.
  if (url.is_null()) return update::channel_source(kind, std::nullopt, std::nullopt);
  const std::string text = plain_text(url);
  return update::channel_source(kind, std::nullopt, text);
}

// The match is exact text, with no trimming or case folding. An unset or empty policy matches
// nothing, so an empty channel is never worded as the organisation's.
bool same(const std::optional<std::string>& policy, std::string_view channel) {
  return policy && !policy->empty() && *policy == channel;
}

std::string release_host() {
  const auto parts = core::http::urlsplit(update::RELEASE_BASE);
  return parts && parts->hostname ? *parts->hostname : std::string();
}

}  // namespace

// ---------------------------------------------------------------- policy channel and refusals

bool is_channel_url(const Json& channel) { return update::is_channel_url(text_of(channel)); }

std::optional<std::string> channel_refusal(std::string_view kind, const Json& url) {
  try {
    (void)source_of(kind, url);
    return std::nullopt;
  } catch (const update::CatalogError& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> channel_key(std::string_view kind, const Json& url) {
  try {
    return source_of(kind, url).name;
  } catch (const update::CatalogError&) {
    return std::nullopt;
  }
}

// The address comes from the decision already made over the policy layers, not from the layers
// themselves. It is returned as written in the policy, apart from trimming, and has not yet been
// put to the catalog.
std::string _policy_channel_url(const Json& state, std::string_view kind) {
  Json policy;
  try {
    policy = update_decision(state, section_of(kind)).policy;
  } catch (const std::exception&) {
    return "";  // no decision, no address
  }
  if (!policy.is_object()) return "";
  return std::string(core::pytext::strip(text_of(entry(policy, "channel_url"))));
}

// Three gates: the policy names an address, the catalog accepts it, and the resulting key is
// itself an address. If the catalog files the address under a named channel, the last gate gives
// none, and policy_channel_refusal gives none as well, so "none" here does not mean refused.
std::optional<std::string> policy_channel(const Json& state, std::string_view kind) {
  const std::string url = _policy_channel_url(state, kind);
  if (url.empty()) return std::nullopt;
  const auto key = channel_key(kind, url);
  if (!key || key->empty()) return std::nullopt;
  return is_channel_url(*key) ? key : std::nullopt;
}

std::optional<Refusal> policy_channel_refusal(const Json& state, std::string_view kind) {
  const std::string url = _policy_channel_url(state, kind);
  if (url.empty()) return std::nullopt;
  // An accepted address with a non-empty key ends the check. Otherwise the catalog is asked again
  // for its wording, and the fixed sentence stands in when it threw nothing or gave an empty
  // message.
  if (const auto key = channel_key(kind, url); key && !key->empty()) return std::nullopt;
  const auto reason = channel_refusal(kind, url);
  return Refusal{url, reason && !reason->empty() ? *reason : "it is not an allowed address."};
}

std::string policy_channel_source(const Json& state, std::string_view kind) {
  // The order is the precedence: the first layer whose section holds a channel_url supplies the
  // words, so moving a row changes who is named as the source.
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kLayers = {
      {{"overrides", "overrides"}, "set by a session override"},
      {{"registry", "policy", "overlay"}, "set by Group Policy"},
      {{"registry", "local", "overlay"}, "set on this PC's Updates page"},
  };
  const std::string_view section = section_of(kind);
  auto names_address = [](const Json& part) { return part.is_object() && truthy(entry(part, "channel_url")); };
  for (const auto& [path, words] : kLayers) {
    const Json* layer = &object_or_empty(state);
    // Walks down one key at a time. A missing or falsy step is replaced by the empty map, so the
    // remaining steps and the section lookup find nothing and the next layer is tried.
    for (const std::string_view step : path) {
      const Json& next = entry(*layer, step);
      layer = truthy(next) ? &next : &lookup_detail::empty_map();
    }
    if (layer->is_object() && names_address(entry(*layer, section))) return std::string(words);
  }
  const Json& qdm = entry(object_or_empty(state), "qdm");
  if (!qdm.is_object()) return "";
  // Reached only when no local layer names an address. The bridge policy is worked out from the
  // whole qdm object, while the durer section is read from it directly.
  const Json part = kind == "bridge" ? rules::firmware_policy_in_force(qdm) : entry(qdm, section);
  return names_address(part) ? "set in QDM" : "";
}

std::string refused_policy_text(std::string_view kind, const Refusal& refused, std::string_view source) {
  // The reason is set in the middle of a sentence that adds its own full stop, so all trailing
  // dots go first. "Host not allowed." becomes "host not allowed".
  std::string reason = refused.second;
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  if (!reason.empty()) {
    // First character lower-cased (a whole code point).
    const std::string first = first_code_points(reason, 1);
    // The rest starts at first.size() bytes, the length before lower-casing, so a multi-byte first
    // character is neither split nor repeated.
    reason = core::pytext::lower(first) + reason.substr(first.size());
  }
  return "Your update policy" + (source.empty() ? std::string() : " (" + std::string(source) + ")") + " names " +
         refused.first + ", and this PC refuses it: " + reason + ". Automatic " +
         (kind == "bridge" ? "bridge firmware" : "durer") + " updates are on hold until the policy is fixed.";
}

// A policy address the catalog refuses counts as no policy channel here, so the text then
// describes the standard channels.
std::string install_intro(const Json& state) {
  const bool bridge = policy_channel(state, "bridge").has_value();
  const bool durer = policy_channel(state, "durer").has_value();
  if (bridge && durer) {
    return "Each device is checked against your organisation's update channel; the newest release on it is offered. "
           "The STABLE, BETA, ALPHA and DEV channels and older versions are under 'Choose another version'.";
  }
  // Exactly one of the two has a policy channel: the first half names that one and the second half
  // names the other.
  if (bridge || durer) {
    return std::string(bridge ? "Bridges are" : "The agent is") +
           " checked against your organisation's update channel and " + (bridge ? "the agent" : "bridges") +
           " against the STABLE, BETA and ALPHA channels; the newest release for each is offered. Other channels "
           "and older versions are under 'Choose another version'.";
  }
  return "Each device is checked against the STABLE, BETA and ALPHA channels; the newest release for it is offered. "
         "DEV builds and older versions are under 'Choose another version'.";
}

// ---------------------------------------------------------------- labels and help

std::string _channel_host(const Json& channel) {
  const auto parts = core::http::urlsplit(plain_text(channel));
  if (!parts || !parts->hostname || parts->hostname->empty()) return "?";
  return core::pytext::lower(*parts->hostname);
}

namespace {

// What a channel's labels are made of, from one reading of its address.
struct LabelParts {
  bool address = false;
  std::string text;  // the channel as text: the label of a named channel
  std::string name;  // "Policy channel" or "Custom channel"
  std::string host;
  std::string last;  // the address's last path piece
};

LabelParts label_parts(const Json& channel, const std::optional<std::string>& policy) {
  LabelParts p;
  // A named channel fills only text; address stays false, and label_of then returns the text
  // unchanged.
  if (!is_channel_url(channel)) {
    p.text = text_of(channel);
    return p;
  }
  p.address = true;
  p.text = plain_text(channel);
  p.name = same(policy, p.text) ? "Policy channel" : "Custom channel";
  const auto parts = core::http::urlsplit(p.text);
  p.host = !parts || !parts->hostname || parts->hostname->empty() ? std::string("?")
                                                                    : core::pytext::lower(*parts->hostname);
  if (parts) {
    // Keeps the last non-empty piece between slashes, so a trailing slash does no harm:
    // "/release/durer/STABLE/" gives "STABLE". A start equal to the path's size is still valid for
    // substr and yields an empty piece, which is skipped.
    std::size_t start = 0;
    const std::string& path = parts->path;
    while (start <= path.size()) {
      const std::size_t slash = path.find('/', start);
      std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!piece.empty()) p.last = std::move(piece);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return p;
}

std::string label_of(const LabelParts& p, bool tail) {
  if (!p.address) return p.text;
  std::string host = p.host;
  std::string suffix;
  if (tail && !p.last.empty()) suffix = " - " + first_code_points(p.last, 12);
  // The 3 counts " (" and ")". Both names are 14 code points, so the host gets the maximum less
  // 17; a tail of " - STABLE" takes 9 more, leaving the maximum less 26. Signed arithmetic lets
  // room fall below zero without wrapping.
  const long room = CHANNEL_LABEL_MAX - static_cast<long>(code_points(p.name)) - 3 - static_cast<long>(code_points(suffix));
  if (static_cast<long>(code_points(host)) > room) {
    // Three places are given up for the dots, but at least four code points of the host are kept
    // however small the room.
    host = first_code_points(host, static_cast<std::size_t>(std::max(room - 3, 4L))) + "...";
  }
  return p.name + " (" + host + suffix + ")";
}

}  // namespace

std::string channel_label(const Json& channel, const std::optional<std::string>& policy, bool tail) {
  return label_of(label_parts(channel, policy), tail);
}

std::vector<ListedLabel> channel_labels(const std::vector<std::string>& keys, const std::optional<std::string>& policy) {
  std::vector<LabelParts> parts;
  std::vector<std::string> plain;
  // Counts how often each short label occurs. All keys must be counted before any label is chosen,
  // hence the two passes.
  std::map<std::string, int> seen;
  parts.reserve(keys.size());
  plain.reserve(keys.size());
  for (const std::string& key : keys) {
    parts.push_back(label_parts(Json(key), policy));
    plain.push_back(label_of(parts.back(), false));
    ++seen[plain.back()];
  }
  std::vector<ListedLabel> out;
  out.reserve(keys.size());
  // Results keep the order of keys. Two addresses on one host ending in STABLE/ and BETA/ share a
  // short label, so its count is 2 and both get their tails. The count is looked up before
  // plain[i] is moved from, and each entry is used once.
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.push_back({seen[plain[i]] > 1 ? label_of(parts[i], true) : std::move(plain[i]), parts[i].address});
  return out;
}

std::string channel_words(const Json& channel, const std::optional<std::string>& policy) {
  if (!is_channel_url(channel)) return "the " + plain_text(channel) + " channel";
  const std::string address = plain_text(channel);
  if (same(policy, address)) return "your organisation's update channel (" + _channel_host(channel) + ")";
  return "the channel at " + address;
}

std::pair<std::string, std::optional<std::string>> custom_channel_help(std::string_view kind) {
  const bool bridge = kind == "bridge";
  std::vector<std::string> extra;
  try {
    const std::set<std::string> allowed = bridge ? bridge::allowed_firmware_hosts() : update::allowed_update_hosts();
    const std::set<std::string>& builtin = bridge ? bridge::DEFAULT_FIRMWARE_HOSTS : update::DEFAULT_UPDATE_HOSTS();
    // Only hosts beyond the built-in set are listed, as these are the ones added on this PC.
    for (const std::string& host : allowed)
      if (!builtin.contains(host)) extra.push_back(host);
  } catch (const std::exception&) {
    // The exception may come partway through, so a partial list is dropped and the text reads as
    // if no server were listed.
    extra.clear();  // no list: no extra hosts
  }
  std::sort(extra.begin(), extra.end());
  const std::string value = bridge ? "FirmwareHosts" : "DurerUpdateHosts";
  std::string local;
  if (!extra.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < extra.size(); ++i) joined += (i ? ", " : "") + extra[i];
    local = " On this PC, " + value + " lists " + joined + ".";
  } else {
    local = " On this PC, " + value + " lists no server yet.";
  }
  const std::string key = std::string(_DURER_REGISTRY_KEY);
  if (bridge) {
    return {"Enter the web address (https) of the folder that holds firmware_database.json. It must be on " +
                release_host() + " or on a server listed in the registry value FirmwareHosts (" + key + ")." + local,
            std::nullopt};
  }
  // Only the durer help carries an example, built from the QDM's host and path. It is dropped when
  // the update rules would refuse it, so the dialog does not suggest an address that fails.
  std::optional<std::string> example;
  try {
    const std::string host = update::_qdm_host();
    if (!host.empty()) {
      example = "https://" + host + update::_qdm_path() + "/release/durer/STABLE/";
      if (!update::update_url_allowed(*example)) example.reset();
    }
  } catch (const std::exception&) {
    example.reset();  // no console address to show
  }
  return {"Enter the web address (https) of the folder that holds installer_database.json. It must be on " +
              release_host() + ", on a server listed in the registry value DurerUpdateHosts (" + key +
              "), or be your QDM's release address." + local,
          example};
}

std::string nothing_at_text(std::string_view channel, const std::optional<std::string>& policy,
                            std::string_view database) {
  // The advice to check the address, with the database file's name, is given only when the address
  // is not the policy's.
  if (same(policy, channel)) {
    return "Nothing is published on your organisation's update channel (" + std::string(channel) + ").";
  }
  return "Nothing was found at " + std::string(channel) + ". Check the address: the folder must contain " +
         std::string(database) + ".";
}

// Anything that differs from the policy's key is worded as entered by the user, even a named
// channel such as STABLE, so this suits addresses only.
std::string channel_origin(std::string_view channel, const std::optional<std::string>& policy) {
  return (same(policy, channel) ? "It comes from your organisation's update channel:\n"
                                : "It comes from the channel you entered:\n") +
         std::string(channel);
}

}  // namespace talvenor::ui::settings_ui
