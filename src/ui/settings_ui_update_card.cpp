/*
 * Turns the update policy of one section, Durer or the bridge firmware, into the texts and form of
 * its card, and turns the edited form back into a policy. Addresses are matched with the standard
 * channels in a normalised form, and one that matches none is treated as a custom channel.
 * update_channel_problem explains why an address is refused, and the summary, the notes and the
 * preview all rest on it. The preview lays the card's values over QDM's and group policy over
 * both, then lets rules::decide judge the result. Throughout, a reason for holding outranks the
 * mode, so a pinned or latest policy on a refused channel reads as held.
 */
#include "ui/settings_ui_update_card.h"

#include <algorithm>
#include <stdexcept>

#include "bridge/bridge_fw_trust.h"
#include "core/http_client.h"
#include "core/json.h"
#include "ui/settings_ui_lookup.h"
#include "core/pytext.h"
#include "settings/update_rules.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"
#include "update/update_hosts.h"
#include "update/url_safety.h"

namespace talvenor::ui::settings_ui {
namespace rules = settings::update_rules;
using lookup_detail::entry;
using lookup_detail::map_entry;
using lookup_detail::object_or_empty;
namespace {

// An empty text counts the same as none, so a reason of "" doesn't hold anything.
bool given(const Text& text) { return text && !text->empty(); }

std::string trimmed_text(const Json& value) { return std::string(core::pytext::strip(text_or_empty(value))); }

std::string_view release_kind(std::string_view section) {
  const auto kind = lookup(_UPDATE_KIND, section);
  // A section without a release kind throws. update_channel_choice returns before this call for a
  // blank address, so there an unknown section goes unnoticed.
  if (!kind) throw std::out_of_range("no update policy section " + std::string(section));
  return *kind;
}

// The release server's host, from its base address.
const std::string& release_host() {
  // Worked out at the first call and kept; it is empty if the base address has no readable host.
  static const std::string host = [] {
    const auto parts = core::http::urlsplit(update::RELEASE_BASE);
    return parts && parts->hostname ? *parts->hostname : std::string();
  }();
  return host;
}

std::optional<std::string> split_host(std::string_view url) {
  const auto parts = core::http::urlsplit(url);
  // A missing host gives no value, which lets each caller pick its own fallback:
  // update_channel_name shows the whole address, update_channel_problem an empty name.
  if (!parts || !parts->hostname || parts->hostname->empty()) return std::nullopt;
  return core::pytext::lower(*parts->hostname);
}

// The text with its first character upper-cased.
std::string upper_first(std::string_view text) {
  if (text.empty()) return "";
  // The lead byte of a UTF-8 character tells its length, so a letter such as "é" (lead byte C3) is
  // upper-cased as a whole two-byte unit.
  std::size_t length = 1;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  // A text cut off inside its first character is shorter than its lead byte promises, and the
  // second substr below would throw on a start past the end.
  length = std::min(length, text.size());
  return core::pytext::upper(text.substr(0, length)) + std::string(text.substr(length));
}

std::string_view example_version(std::string_view section) {
  return section == rules::FIRMWARE ? "1.4.92" : "1.0.690";
}

bool has_key(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// ---------------------------------------------------------------- channel choice and summary

namespace {
std::string url_form(std::string_view url) { return core::pytext::lower(core::pytext::rstrip(core::pytext::strip(url), "/")); }
}  // namespace

bool _same_url(const Json& a, const Json& b) { return url_form(text_or_empty(a)) == url_form(text_or_empty(b)); }

namespace {

// (channel, url_form of its address) for each standard channel of a release kind.
using ChannelForms = std::vector<std::pair<std::string, std::string>>;

ChannelForms channel_forms_of(std::string_view kind) {
  ChannelForms forms;
  for (const auto& [channel, label] : UPDATE_CHANNEL_CHOICES)
    forms.emplace_back(std::string(channel), url_form(update::channel_url(kind, channel)));
  return forms;
}

// The two kinds' tables are fixed: worked out once, as every card paint names its channel.
const ChannelForms& channel_forms(std::string_view kind, ChannelForms& other) {
  if (kind == update::KIND_DURER) {
    static const ChannelForms durer = channel_forms_of(update::KIND_DURER);
    return durer;
  }
  if (kind == update::KIND_BRIDGE) {
    static const ChannelForms bridge = channel_forms_of(update::KIND_BRIDGE);
    return bridge;
  }
  // Any other kind is built into the caller's variable, and the returned reference points there.
  // The caller has to keep that variable alive for as long as it uses the result.
  other = channel_forms_of(kind);
  return other;
}

}  // namespace

ChannelChoice update_channel_choice(std::string_view section, const Json& url) {
  const std::string address = trimmed_text(url);
  // No address means the default channel, not a custom one.
  if (address.empty()) return {std::string(_DEFAULT_UPDATE_CHANNEL), ""};
  const std::string_view kind = release_kind(section);
  const std::string given = url_form(address);  // _same_url, the given side formed once
  ChannelForms other;
  for (const auto& [channel, form] : channel_forms(kind, other)) {
    // The first match in the order of UPDATE_CHANNEL_CHOICES wins, and the address is dropped
    // because the channel name is enough to rebuild it.
    if (form == given) return {channel, ""};
  }
  return {std::string(CUSTOM_CHANNEL), address};
}

std::string update_channel_name(std::string_view section, const Json& url) {
  auto [channel, custom] = update_channel_choice(section, url);
  if (channel != CUSTOM_CHANNEL) return channel;
  // A custom choice has a non-blank address here, so there is something to show even when no host
  // can be read from it.
  const std::string host = split_host(custom).value_or(custom);
  const std::string named = _channel_of(custom);
  return named.empty() ? "a custom channel (" + host + ")" : named + " through " + host;
}

std::string update_policy_headline(std::string_view section, std::string_view mode, const Json& policy_in,
                                   const Text& why) {
  const Json& policy = object_or_empty(policy_in);
  const std::string words = update_channel_name(section, entry(policy, "channel_url"));
  // The reason is tested before the mode, so a pinned policy that something holds back isn't
  // described as pinned.
  if (given(why) || mode == "hold") return "Held: never updates by itself";
  if (mode == "pinned") return "Pinned to " + plain_text(entry(policy, "target_version")) + " on " + words;
  // The pilot suffix looks at the policy's own mode, not at the mode argument, which has to be
  // something other than hold or pinned to get this far.
  return "Follows the newest build on " + words + (entry(policy, "mode") == "pilot" ? " (pilot group)" : "");
}

std::pair<std::string, Text> update_card_summary(const Json& state, std::string_view section) {
  auto decision = update_decision(state, section);
  Text why = decision.why;
  // The channel is tested only when nothing holds the updates yet, so an earlier reason isn't
  // overwritten. A refusal found here changes the headline and also which keys' sources are named.
  if (!given(why) && decision.mode != "hold") why = _refused_channel(section, entry(decision.policy, "channel_url"));
  const std::string words =
      update_source_words(update_key_sources(state, section), _relevant_update_keys(decision.mode, why));
  return {update_policy_headline(section, decision.mode, decision.policy, why) + " - " + words, why};
}

Text update_refused_channel_note(const Json& state, std::string_view section) {
  const auto decision = update_decision(state, section);
  const std::string address = trimmed_text(entry(decision.policy, "channel_url"));
  // There is nothing to add when updates are already held or when no address is set, since a blank
  // one means the default channel.
  if (given(decision.why) || decision.mode == "hold" || address.empty()) return std::nullopt;
  Text problem = update_channel_problem(section, address);
  if (!given(problem)) return std::nullopt;
  std::string text = *problem;
  // "Refused: " is 9 characters long. The rest is capitalised because it becomes a sentence of its
  // own in the note.
  if (text.starts_with("Refused: ")) text = upper_first(std::string_view(text).substr(9));
  // This wording stays if the address has no listed source or its layer has no phrase of its own.
  std::string asker = "The policy asks";
  for (const auto& [key, layer] : update_key_sources(state, section)) {
    if (key == "channel_url") asker = std::string(lookup(_CHANNEL_ASKERS, layer).value_or(asker));
  }
  return asker + " this PC to update from " + address + ", but this PC refuses it. " + text + " Until then it holds.";
}

// ---------------------------------------------------------------- card form

Json update_form(const Json& state, std::string_view section, const Text& installed, const Json& policy_in,
                 const Text& mode_in) {
  Json policy = policy_in;
  std::string mode = mode_in.value_or("");
  // Policy and mode are replaced as a pair: if either is missing, both come from the same
  // decision, so the form can't mix one's mode with the other's values.
  if (policy_in.is_null() || !mode_in) {
    auto decision = update_decision(state, section);
    mode = decision.mode;
    policy = std::move(decision.policy);
  }
  const Json& section_policy = object_or_empty(policy);
  auto [channel, custom] = update_channel_choice(section, entry(section_policy, "channel_url"));
  std::string version = text_or_empty(entry(section_policy, "target_version"));
  // With no target set, the installed version is offered as the one to pin, provided it looks like
  // a release.
  if (version.empty() && installed && _looks_like_release(Json(*installed))) version = *installed;
  // The form knows three modes, so anything else, an empty one included, is shown as hold.
  if (mode != "latest" && mode != "pinned") mode = "hold";
  return Json{{"mode", mode}, {"version", version}, {"channel", channel}, {"custom_url", custom}};
}

Json update_policy_from_form(std::string_view section, const Json& form) {
  std::string mode = text_or_empty(entry(form, "mode"));
  if (mode.empty()) mode = "hold";
  // Hold drops the version and the channel, so they aren't kept for a later switch back.
  if (mode == "hold") return Json{{"mode", "hold"}};
  Json result = {{"mode", mode}};
  if (mode == "pinned") {
    const std::string version = trimmed_text(entry(form, "version"));
    // A pinned policy with a blank version is still returned, without target_version;
    // update_form_notes is what reports the gap.
    if (!version.empty()) result["target_version"] = version;
  }
  std::string channel = text_or_empty(entry(form, "channel"));
  if (channel.empty()) channel = std::string(_DEFAULT_UPDATE_CHANNEL);
  // A standard channel is written out as its full address, the default one too. A policy that had
  // no address therefore gains one after a trip through the form.
  const std::string address = channel == CUSTOM_CHANNEL
                                  ? custom_channel_address(section, entry(form, "custom_url"))
                                  : update::channel_url(release_kind(section), channel);
  if (!address.empty()) result["channel_url"] = address;
  return result;
}

std::string custom_channel_address(std::string_view section, const Json& url) {
  std::string address = trimmed_text(url);
  if (section == rules::FIRMWARE && !address.empty() && address.find('?') == std::string::npos &&
      !address.ends_with('/')) {
    address += '/';
  }
  return address;
}

Text update_channel_problem(std::string_view section, const Json& url) {
  const std::string address = trimmed_text(url);
  if (address.empty()) return "Type the channel's address, starting with https://.";
  // The decision is made here, by a different check for each section. What follows just picks the
  // explanation, from the most general fault to the host itself.
  if (section == rules::DURER ? update::update_url_allowed(address) : bridge::firmware_url_allowed(address)) {
    return std::nullopt;
  }
  // This comes before the strict reading so that an address with another scheme is told about
  // https and not about odd characters.
  if (!core::pytext::lower(address).starts_with("https://")) return "Refused: updates are only fetched over https://.";
  const auto strict = update::strict_https(address);
  if (!strict || strict->empty()) {
    return "Refused: the address has something the agent will not read the same way every time (a space, a "
           "backslash, a user name before @ or a bad port number).";
  }
  const std::string host = split_host(*strict).value_or("");
  const std::string key(_DURER_REGISTRY_KEY);
  if (section == rules::DURER) {
    // The QDM's own host gets its own message, because there the path is what matters and the host
    // is already the right one.
    if (!host.empty() && host == update::_qdm_host()) {
      return "Refused: on " + host +
             ", the QDM this PC reports to, the agent only uses its release proxy - an address with "
             "/release/durer/<CHANNEL>/ in its path.";
    }
    return "Refused: the agent installs its updates only from " + release_host() + " or its QDM's release proxy. To allow " +
           host + ", add it to the registry value DurerUpdateHosts (REG_SZ, host names separated by commas) under " +
           key + ".";
  }
  return "Refused: bridge firmware is only taken from " + release_host() + ". To allow " + host +
         ", add it to the registry value FirmwareHosts (REG_SZ, host names separated by commas) under " + key + ".";
}

Text _refused_channel(std::string_view section, const Json& url) {
  // update_channel_problem complains about a blank address, which suits a form field, but in a
  // policy a blank one means the default channel and must not count as refused. The result is a
  // fixed marker, not the detailed explanation.
  if (trimmed_text(url).empty() || !update_channel_problem(section, url)) return std::nullopt;
  return std::string(REFUSED_CHANNEL);
}

Notes update_form_notes(std::string_view section, const Json& form, const std::vector<std::string>& locked) {
  Notes notes;
  const Json& mode = entry(form, "mode");
  // Hold sends neither version nor channel, so whatever those fields contain needs no note.
  if (mode == "hold") return notes;
  const bool pinned = mode == "pinned";
  // A version listed in locked isn't checked here, and the same goes for the custom address below.
  if (pinned && !has_key(locked, "target_version")) {
    const std::string version = trimmed_text(entry(form, "version"));
    const std::string example(example_version(section));
    if (version.empty()) {
      notes.emplace_back(BAD, "Type the version to stay on, for example " + example + ". Without one, nothing updates.");
    } else if (!_looks_like_release(Json(version))) {
      notes.emplace_back(BAD, version + " is not a release version number such as " + example +
                                  ". Until it is one, nothing updates.");
    }
  }
  const Json& channel = entry(form, "channel");
  if (channel == CUSTOM_CHANNEL) {
    if (has_key(locked, "channel_url")) return notes;
    const std::string address = trimmed_text(entry(form, "custom_url"));
    if (const Text problem = update_channel_problem(section, address)) {
      notes.emplace_back(BAD, *problem);
    } else {
      // The address is already trimmed, so the two differ just when a firmware address gains its
      // closing slash, and the user is told what will be stored.
      const std::string saved = custom_channel_address(section, address);
      notes.emplace_back(OK, saved == address ? std::string("This PC accepts this address.")
                                              : "This PC accepts this address. It is saved as " + saved +
                                                    " - the bridge updater reads firmware_database.json from there.");
    }
  } else if (channel == "DEV") {
    // When pinned, this note is BAD, and update_card_problem then reports it as the card's
    // problem; otherwise it is a warning and doesn't count as one.
    notes.emplace_back(pinned ? BAD : WARN, DEV_NOTE);
  }
  return notes;
}

Text update_card_problem(std::string_view section, const Json& form, const std::vector<std::string>& locked) {
  for (const auto& [tone, text] : update_form_notes(section, form, locked)) {
    // The first BAD note in the order of update_form_notes is the one returned, so a version fault
    // comes before a channel fault.
    if (tone == BAD) return text;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- listed versions and preview

std::vector<std::string> update_listed_versions(std::string_view section, const Json& releases,
                                                const Text& installed) {
  std::optional<std::int64_t> line;
  // For firmware, the list is narrowed to versions on the same line as the installed one. Without
  // an installed version, or for Durer, line stays empty and nothing is filtered by it.
  if (section == rules::FIRMWARE && installed) line = update::firmware_line(*installed);
  std::vector<std::string> kept;
  if (!releases.is_array()) return kept;
  for (const auto& row : releases) {
    // A row may be an object with a version field or the version itself.
    const std::string text = text_or_empty(row.is_object() ? entry(row, "version") : row);
    if (!_looks_like_release(Json(text))) continue;
    if (line && update::firmware_line(text) != line) continue;
    // Versions that compare as equal count as duplicates even if they are spelled differently, and
    // the first spelling is kept.
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const std::string& k) { return update::compare_versions(k, text) == 0; });
    if (!seen) kept.push_back(text);
  }
  std::vector<std::pair<update::VersionKey, std::string>> keyed;
  keyed.reserve(kept.size());
  // Each key is worked out once here instead of at each comparison. std::move by itself moves
  // nothing until the pair is built, so version_key still reads the full text.
  for (auto& text : kept) keyed.emplace_back(update::version_key(text), std::move(text));
  // The greater key goes first, which puts the newest version at the top.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, text] : keyed) sorted.push_back(std::move(text));
  return sorted;
}

std::optional<Note> update_version_note(std::string_view, const Json& form,
                                        const std::optional<std::vector<std::string>>& listed) {
  const Json& channel = entry(form, "channel");
  const std::string version = trimmed_text(entry(form, "version"));
  if (entry(form, "mode") != "pinned") return std::nullopt;
  // No list means the published versions aren't known, so nothing can be said; an empty list means
  // the channel was read and has none, which is the warning below.
  if (!listed || channel.is_null() || channel == CUSTOM_CHANNEL) return std::nullopt;
  // A blank or malformed version already has its note from update_form_notes.
  if (!_looks_like_release(Json(version))) return std::nullopt;
  const std::string name = plain_text(channel);
  if (listed->empty()) {
    return Note{WARN, "Nothing is published on " + name + ", so this PC finds no version there to install."};
  }
  for (const auto& entry_version : *listed) {
    if (update::compare_versions(version, entry_version) == 0) return std::nullopt;
  }
  return Note{WARN, version + " is not on " + name +
                        ": this PC will not find it there and stays as it is. Pick a version from the list."};
}

std::string update_preview(const Json& state, std::string_view section, const Json& document) {
  const Json qdm = _qdm_update_policy(state, section);
  const Json group = update_group_policy_part(state, section);
  Json card = Json::object();
  for (const auto& [key, value] : object_or_empty(document).items()) {
    // A null in the card's document means "not set", so it is dropped and can't hide QDM's value
    // in the merge.
    if (!value.is_null()) card[key] = value;
  }
  KeySources sources;
  for (const auto key : rules::POLICY_KEYS) {
    const Json* at_qdm = core::json::member(qdm, key);
    // The order of these tests has to agree with the merge below, where group policy is written
    // last and so wins over the card, and the card over QDM. With QDM on "latest" and the card on
    // "hold", the merged mode is "hold" and its source "machine".
    const char* layer = group.contains(key)                            ? "policy"
                        : card.contains(key)                           ? "machine"
                        : (at_qdm != nullptr && !at_qdm->is_null()) ? "qdm"
                                                                       : "default";
    sources.emplace_back(std::string(key), layer);
  }
  Json merged = qdm;
  for (const auto& [key, value] : card.items()) merged[key] = value;
  for (const auto& [key, value] : group.items()) merged[key] = value;
  // This holds what the card and group policy say without QDM's part, and becomes null when
  // neither says anything, so rules::decide can tell that apart from the merged policy.
  Json stated = card;
  for (const auto& [key, value] : group.items()) stated[key] = value;
  if (stated.empty()) stated = nullptr;

  auto [mode, reason] = rules::decide(section, merged, stated);
  Text plain = given(reason) ? Text(plain_hold_reason(reason, true)) : std::nullopt;
  const Json& target = entry(merged, "target_version");
  // The layer of the target version is read by position, so this depends on target_version being
  // second in rules::POLICY_KEYS; a new order there would test another key's layer.
  if (!given(reason) && mode == "pinned" && sources[1].second == "machine" && !_looks_like_release(target)) {
    mode = "hold";
    // Both texts are set because they serve different ends: reason turns the headline into "Held",
    // and plain is what follows "because".
    reason = plain = plain_text(target) + " is not a release version";
  }
  // A hold found above has already set a reason, so the channel is tested last and doesn't replace
  // it.
  if (!given(reason) && mode != "hold") reason = plain = _refused_channel(section, entry(merged, "channel_url"));

  std::string text = update_policy_headline(section, mode, merged, reason) + " - " +
                     update_source_words(sources, _relevant_update_keys(mode, reason));
  if (given(plain)) text += ", because " + *plain;
  // This sentence needs both sides: a policy from QDM, and at least one value on the card that now
  // stands over it.
  if (!qdm.empty() && !card.empty()) text += ". QDM's update policy no longer moves this PC until Reset";
  // The session's values weren't part of the merge above, so the text says that they still decide
  // for now.
  if (!_policy_part(_state_part(state, {"overrides", "overrides"}), section).empty()) {
    text += ". Until the agent restarts, what was set with Apply until restart still decides instead";
  }
  return text;
}

}  // namespace talvenor::ui::settings_ui
