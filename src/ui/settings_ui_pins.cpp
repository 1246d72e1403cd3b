/*
 * Works out which versions this machine runs, finds a release channel that still lists each one,
 * and turns the result into policy sections and lines of text. pin_targets reads the state,
 * locate_pins asks the lister about those targets, pin_updates chooses between a pin and a hold,
 * and pin_document and pin_lines use the sections that come out. Only locate_pins calls the
 * lister. pin_updates reads the targets afresh from the state, so a location found for an earlier
 * version ends in a hold.
 */
#include "ui/settings_ui_pins.h"

#include <optional>
#include <set>
#include <typeinfo>

#include "core/json.h"
#include "ui/settings_ui_lookup.h"
#include "core/stacktrace.h"
#include "ui/settings_ui_check.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_rows.h"
#include "ui/settings_ui_update_policy.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
using lookup_detail::entry;
using lookup_detail::map_entry;
using lookup_detail::object_or_empty;
namespace {

bool ascii_digits(std::string_view piece) {
  // An empty piece must fail, otherwise "1..2" and "1.2." would pass as releases.
  if (piece.empty()) return false;
  for (const char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A row's version as compare_versions reads it: a text, or the text form.
std::optional<std::string> version_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return plain_text(value);
}

// The class name without namespaces, as the window names a silent error.
std::string error_class(const std::exception& e) {
  std::string name = core::demangle(typeid(e).name());
  // Keeps what follows the last "::", so a::b::Quiet becomes Quiet; a name without one stays
  // whole.
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

bool lists_version(const Json& reply, const std::string& version) {
  if (!reply.is_object()) return false;
  const Json& releases = entry(reply, "releases");
  if (!releases.is_array()) return false;
  for (const auto& row : releases) {
    // A row that is bare text, such as "1.0.5", is passed over and does not count as a listing.
    if (!row.is_object()) continue;
    const Json* listed = core::json::member(row, "version");
    if (listed == nullptr) continue;
    if (update::compare_versions(version_text(*listed), version) == 0) return true;
  }
  return false;
}

}  // namespace

bool _looks_like_release(const Json& version) {
  const std::string text = text_or_empty(version);
  const std::string_view t = text;
  const auto first = t.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = t.find('.', first + 1);
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos) return false;
  const auto third = t.substr(second + 1);
  return ascii_digits(t.substr(0, first)) && ascii_digits(t.substr(first + 1, second - first - 1)) &&
         ascii_digits(third) && third.size() <= 4;
}

Json pin_targets(const Json& state) {
  Json targets = Json::object();
  const Json& installed = _state_part(state, {"durer", "version"});
  if (_looks_like_release(installed)) targets["durer"] = {{"version", text_or_empty(installed)}, {"hw", nullptr}};

  const Json& topology = _state_part(state, {"topology"});
  const Json* served = _served_bridge(topology);
  if (served == nullptr) return targets;
  const Json& firmware = entry(*served, "fw_version");
  if (!_looks_like_release(firmware)) return targets;
  const std::string version = text_or_empty(firmware);

  std::set<std::string> others;
  for (const Json* bridge : _present_bridges(topology)) {
    // Compares addresses, not contents, so a second bridge with identical data still counts as
    // another bridge.
    if (bridge == served) continue;
    const std::string theirs = text_or_empty(entry(*bridge, "fw_version"));
    // The set sorts and removes duplicates. With 2.0.1 served and 1.9.0, 2.0.1, none and 1.9.0
    // elsewhere, it ends as 1.9.0 and unknown.
    if (theirs != version) others.insert(theirs.empty() ? "unknown" : theirs);
  }
  const Json& hw = entry(*served, "hw_version_integer");
  targets["fw"] = {{"version", version},
                   {"hw", core::json::truthy(hw) ? hw : Json(DEFAULT_HW_VERSION)},
                   {"others", Json(std::vector<std::string>(others.begin(), others.end()))}};
  return targets;
}

Json locate_pins(const Json& state, const Lister& lister) {
  Json located = Json::object();
  // Shared by all targets: once one call fails, later targets copy its text instead of asking
  // again, so a dead connection costs one wait.
  std::optional<std::string> unreachable;
  const Json targets = pin_targets(state);
  for (const auto& [kind, target] : targets.items()) {
    const std::string version = target["version"].get<std::string>();
    // The reference is taken anew each turn, and nothing else is added to `located` while it is in
    // use.
    Json& found = located[kind];
    found = {{"version", version}, {"channel", nullptr}, {"url", nullptr}, {"error", nullptr}};
    const Json& others = entry(target, "others");
    // Bridges that disagree can't be pinned, so the lister is not asked and channel, url and error
    // stay null.
    if (core::json::truthy(others)) {
      found["others"] = others;
      continue;
    }
    if (unreachable) {
      found["error"] = *unreachable;
      continue;
    }
    const std::string_view release_kind = kind == "durer" ? update::KIND_DURER : update::KIND_BRIDGE;
    for (const auto channel : PIN_CHANNELS) {
      Json reply;
      try {
        reply = lister(release_kind, channel, target["hw"]);
      } catch (const std::exception& e) {
        const std::string text = e.what();
        // A channel with nothing published is an answer and not a failure, so the search moves on
        // to the next channel.
        if (text.find(_NOTHING_PUBLISHED) != std::string::npos) continue;
        // An exception with no text is named by its class, so the recorded error is never empty.
        unreachable = text.empty() ? error_class(e) : text;
        found["error"] = *unreachable;
        break;
      }
      // The first match wins, so the order of PIN_CHANNELS decides. If none matches, channel, url
      // and error all stay null, which pin_lines words as "No release channel keeps".
      if (lists_version(reply, version)) {
        found["channel"] = channel;
        found["url"] = update::channel_url(release_kind, channel);
        break;
      }
    }
  }
  return located;
}

Json pin_updates(const Json& state, const Json& located_in) {
  const Json& located = located_in.is_object() ? located_in : lookup_detail::empty_map();
  const Json targets = pin_targets(state);
  Json pins = Json::object();
  for (const auto& [kind, section] : _PIN_SECTIONS) {
    const Json* target = core::json::member(targets, kind);
    // A kind without a target gets no section at all, which is different from a hold.
    if (target == nullptr) continue;
    const Json& found = map_entry(located, kind);
    const Json& url = entry(found, "url");
    const Json& version = (*target)["version"];
    // A pin needs a found url, a location made for the version running now, and no bridge with
    // other firmware. Anything less gives a hold.
    const bool pinned = core::json::truthy(url) && entry(found, "version") == version &&
                        !core::json::truthy(entry(*target, "others"));
    pins[std::string(section)] =
        pinned ? Json{{"mode", "pinned"}, {"target_version", version}, {"channel_url", url}} : Json{{"mode", "hold"}};
  }
  return pins;
}

Json pin_document(const Json& state, const Json& pins) {
  const Json& sections = pins.is_object() ? pins : lookup_detail::empty_map();
  Json document = preset_document(state, sections);
  // Assigns the whole section without merging, so old members such as a target_version do not
  // survive under a new hold.
  for (const auto& [section, pin] : sections.items()) document[section] = pin;
  return document;
}

std::vector<std::string> pin_lines(const Json& pins, const Json& located_in) {
  const Json& located = located_in.is_object() ? located_in : lookup_detail::empty_map();
  std::vector<std::string> lines;
  for (const auto& [kind, section] : _PIN_SECTIONS) {
    const Json& pin = entry(pins, section);
    if (!core::json::truthy(pin)) continue;
    const std::string label = kind == "durer" ? "Durer" : "Bridge firmware";
    const Json& found = map_entry(located, kind);
    if (entry(pin, "mode") == "pinned") {
      std::string channel = _channel_of(entry(pin, "channel_url"));
      if (channel.empty()) channel = "default";
      std::string line =
          "- " + label + ": pinned to " + plain_text(entry(pin, "target_version")) + " on the " + channel + " channel";
      if (kind == "fw") line += ". A bridge plugged in later with older firmware is updated to it.";
      lines.push_back(std::move(line));
      continue;
    }
    const Json& found_version = entry(found, "version");
    const std::string version =
        core::json::truthy(found_version) ? plain_text(found_version) : std::string("the installed version");
    const Json& others = entry(found, "others");
    // Tested before the error, because locate_pins skips the look-up for differing bridges and has
    // no error to report for them.
    if (core::json::truthy(others)) {
      std::string joined;
      if (others.is_array()) {
        for (const auto& other : others) joined += (joined.empty() ? "" : " and ") + plain_text(other);
      } else {
        joined = plain_text(others);
      }
      lines.push_back("- " + label + ": held at what each bridge runs. The bridges on this machine run different "
                      "firmware (" + version + " and " + joined + "). A pin applies to every bridge here and would "
                      "flash an older one up to " + version + ", so updates are held instead of pinned.");
      continue;
    }
    std::string reason;
    const Json& error = entry(found, "error");
    if (core::json::truthy(error)) {
      reason = "The release channels could not be checked (" + plain_text(error) +
               "), so updates are held at it instead of pinned.";
    } else if (!found.empty()) {
      std::string channels;
      // Stops before the last channel, which is joined with "and" below: "STABLE, BETA and ALPHA".
      for (std::size_t i = 0; i + 1 < PIN_CHANNELS.size(); ++i) {
        channels += (i > 0 ? ", " : "") + std::string(PIN_CHANNELS[i]);
      }
      reason = "No release channel keeps " + version + " (" + channels + " and " + std::string(PIN_CHANNELS.back()) +
               " do not list it, and DEV keeps only its newest build), so updates are held at it instead of pinned.";
    } else {
      // An empty `found` means no location was passed for this kind, as when pin_lines is called
      // with the pins alone.
      reason = "Its release channel was not checked, so updates are held at it instead of pinned.";
    }
    lines.push_back("- " + label + ": held at " + version + ". " + reason);
  }
  return lines;
}

}  // namespace talvenor::ui::settings_ui
