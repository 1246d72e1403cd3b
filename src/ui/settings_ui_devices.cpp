/*
 * Turns pairing records and the topology document into rows of finished text for the Devices page.
 * topology_rows first indexes the pairings by key, then walks the bridges with their readers and
 * badges, the orphan readers, the nearby badges and the notes. Each badge is joined to its pairing
 * through _mac_key and worded by _badge_row_of. pairing_rows falls back on the same key, and
 * badge_mac_of takes apart the badge identifiers that topology_rows builds.
 */
#include "ui/settings_ui_devices.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "badge/link/badgelink_transport.h"
#include "core/json.h"
#include "ui/settings_ui_lookup.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {
using core::json::truthy;
using lookup_detail::entry;
using lookup_detail::list_or_empty;
using lookup_detail::text_or;
using lookup_detail::join;
using lookup_detail::code_points;
using lookup_detail::first_code_points;
using lookup_detail::object_or_empty;
namespace transport = badge::badgelink_transport;

// Both sides of the join between badges and pairings pass through here, so a MAC written in
// reverse byte order on one side still meets its partner.
std::optional<std::string> _mac_key(const Json& mac) {
  if (mac.is_null()) return std::nullopt;
  try {
    return transport::hex_of(transport::mac_key(transport::MacArg(plain_text(mac))));
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // not a six-byte MAC: it keys nothing
  }
}

std::optional<std::string> badge_mac_of(const Json& iid) {
  const std::string text = truthy(iid) ? plain_text(iid) : std::string();
  if (text.rfind("badge:", 0) != 0) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    // Splits at every colon and keeps empty pieces, so the count below reflects the identifier as
    // written.
    const std::size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Eight pieces are the word "badge", at least one piece for the place and six for the MAC:
  // "badge:nearby:AA:BB:CC:DD:EE:FF" has exactly eight. Counting from the end lets the place hold
  // further colons, as in "badge:bridge:7:…". The check also keeps `end() - 6` within the vector.
  if (pieces.size() < 8) return std::nullopt;
  const std::vector<std::string> last(pieces.end() - 6, pieces.end());
  for (const std::string& piece : last) {
    if (code_points(piece) != 2) return std::nullopt;
  }
  return join(last, ":");
}

std::string _day(const Json& ts) {
  if (!truthy(ts) || !ts.is_number()) return "?";
  const double value = ts.get<double>();
  // gmtime's year is an int: about 6.7e16 seconds either way.
  if (!std::isfinite(value) || std::fabs(value) > 6.7e16) return "?";
  // Rounds down and not towards zero, so that -0.5 becomes -1 and falls on 1969-12-31, not on
  // 1970-01-01.
  const auto seconds = static_cast<std::time_t>(std::floor(value));
  std::tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return "?";
  char buf[48];
  // The year is widened before 1900 is added, since tm_year may be close to the largest int.
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return buf;
}

std::vector<PairingRow> pairing_rows(const Json& pairings) {
  std::vector<PairingRow> rows;
  int position = -1;
  for (const Json& record_in : list_or_empty(pairings)) {
    // Counted for every entry, even one that is no map, so a fallback key such as "pairing:2" is
    // the entry's index in the list.
    ++position;
    const Json& record = object_or_empty(record_in);
    const Json& badge = entry(record, "badge");
    std::string key;
    // The key is the record's own, else the badge's normalised MAC, else the badge's text as it
    // stands, else the position. A row therefore has a key even when its record is empty.
    if (truthy(entry(record, "key"))) {
      key = plain_text(entry(record, "key"));
    } else if (auto mac = _mac_key(badge)) {
      key = *mac;
    } else if (truthy(badge)) {
      key = plain_text(badge);
    } else {
      key = "pairing:" + std::to_string(position);  // unique within the list
    }
    const Json& until = entry(record, "until");
    const Json& not_after = entry(record, "not_after");
    // The PC's own limit comes first; without one the badge's `not_after` applies.
    const Json& limit = truthy(until) ? until : not_after;
    std::string remembered = _day(limit);
    // The note appears only when the PC forgets the badge before the badge's own end. With `until`
    // 864000 and `not_after` 1728000 the column reads "1970-01-11 (PC limit; badge: 1970-01-21)".
    // When the limit is `not_after` itself the two are equal and no note is added.
    if (truthy(not_after) && truthy(limit) && limit.is_number() && not_after.is_number() &&
        limit.get<double>() < not_after.get<double>()) {
      remembered += " (PC limit; badge: " + _day(not_after) + ")";
    }
    const Json& status = entry(record, "status");
    // A status that is no string, or one the table does not list, is shown as "in use".
    const auto status_text = status.is_string() ? lookup(_PAIRING_STATUS, status.get_ref<const std::string&>())
                                                : std::nullopt;
    rows.push_back({key,
                    {truthy(badge) ? plain_text(badge) : key, _day(entry(record, "paired_at")), remembered,
                     std::string(status_text.value_or("in use"))}});
  }
  return rows;
}

std::optional<std::string> _pairing_text(const Json& pairing) {
  if (!pairing.is_object() || pairing.empty()) return std::nullopt;
  const Json& status = entry(pairing, "status");
  // Other statuses, and a missing one, fall through to the date.
  if (status == "ended") return "pairing ended";
  if (status == "unused") return "paired (ticket not used)";
  const Json& until = entry(pairing, "until");
  return "paired until " + _day(truthy(until) ? until : entry(pairing, "not_after"));
}

BadgeRow _badge_row_of(const Json& badge_in, const Json& pairing) {
  const Json& badge = object_or_empty(badge_in);
  const Json& name = entry(badge, "name");
  const Json& mac = entry(badge, "mac");
  BadgeRow row;
  // The name is preferred, then the MAC, then "?".
  row.label = truthy(name) ? plain_text(name) : text_or(mac, "?");

  std::vector<std::string> details;
  details.reserve(4);
  // At most one of these states is shown: a slot outranks the sign-in tile, and the tile outranks
  // the verdict.
  if (truthy(entry(badge, "slot"))) {
    details.push_back("connected (" + plain_text(entry(badge, "slot")) + " slot)");
  } else if (truthy(entry(badge, "tile"))) {
    details.emplace_back("on the sign-in screen");
  } else if (truthy(entry(badge, "verdict"))) {
    std::string verdict = plain_text(entry(badge, "verdict"));
    // Verdicts are worded for people by turning underscores into spaces, so "out_of_range" would
    // read "out of range".
    for (char& c : verdict) c = c == '_' ? ' ' : c;
    details.push_back(std::move(verdict));
  }
  // Without a name the MAC is already the label, so it is added here only when a name took that
  // place.
  if (truthy(name) && truthy(mac)) details.push_back(plain_text(mac));
  if (truthy(entry(badge, "container"))) {
    details.push_back("certificate " + first_code_points(plain_text(entry(badge, "container")), 8));
  }
  if (auto text = _pairing_text(pairing)) details.push_back(std::move(*text));

  const Json& rssi = entry(badge, "rssi");
  std::string signal;
  // A reading of -127 or lower leaves the signal column empty, as does one that is no number; -126
  // is still shown.
  if (rssi.is_number() && !(rssi.get<double>() <= -127)) signal = plain_text(rssi) + " dBm";

  std::vector<std::string> versions;
  versions.reserve(2);
  if (truthy(entry(badge, "hw_version"))) versions.push_back("hw " + plain_text(entry(badge, "hw_version")));
  if (truthy(entry(badge, "fw_version"))) versions.push_back("fw " + plain_text(entry(badge, "fw_version")));
  row.values = {join(details, ", "), signal, join(versions, ", ")};
  return row;
}

std::vector<TopologyRow> topology_rows(const Json& topology, const Json& pairings) {
  // Holds pointers into `pairings`, which stay good because the map does not outlive this call.
  std::unordered_map<std::string, const Json*> paired;
  for (const Json& record : list_or_empty(pairings)) {
    if (!record.is_object()) continue;
    std::optional<std::string> key;
    if (truthy(entry(record, "key"))) {
      key = plain_text(entry(record, "key"));
    } else {
      key = _mac_key(entry(record, "badge"));
    }
    // When two records share a key, the later one replaces the earlier. Badges are looked up by
    // _mac_key alone, so a record's own key joins only if it has that same form.
    if (key) paired[*key] = &record;
  }
  auto badge_row = [&](const Json& badge) {
    const Json* pairing = nullptr;
    // A badge without a usable MAC is not looked up at all and is worded without a pairing.
    if (auto key = _mac_key(entry(object_or_empty(badge), "mac"))) {
      if (auto found = paired.find(*key); found != paired.end()) pairing = found->second;
    }
    return _badge_row_of(badge, pairing != nullptr ? *pairing : lookup_detail::null_value());
  };

  std::vector<TopologyRow> rows;
  // An agent that reports nothing gets one explanatory row, so the tree is not left empty; no
  // nearby header follows.
  if (!topology.is_object() || topology.empty()) {
    rows.push_back({"", "none", "This agent does not report its devices.", {"", "", ""}});
    return rows;
  }
  // One row per bridge, reader, badge, orphan reader and note, and the nearby header.
  std::size_t count = 1 + list_or_empty(entry(topology, "orphan_readers")).size() +
                      list_or_empty(entry(topology, "nearby")).size() + list_or_empty(entry(topology, "notes")).size();
  for (const Json& bridge : list_or_empty(entry(topology, "bridges"))) {
    const Json& b = object_or_empty(bridge);
    count += 1 + list_or_empty(entry(b, "readers")).size() + list_or_empty(entry(b, "badges")).size();
  }
  rows.reserve(count);
  for (const Json& bridge_in : list_or_empty(entry(topology, "bridges"))) {
    const Json& bridge = object_or_empty(bridge_in);
    const std::string device_id = text_or(entry(bridge, "device_id"), "");
    const std::string id = "bridge:" + device_id;
    const Json& mode = entry(bridge, "mode");
    const auto mode_text = mode.is_string() ? lookup(_MODE_TEXT, mode.get_ref<const std::string&>()) : std::nullopt;
    const Json& present = entry(bridge, "present");
    // An unplugged bridge keeps its row and is marked as such. Only a boolean false says so; a
    // missing or null flag reads as plugged in.
    const std::string details = std::string(mode_text.value_or("mode not reported")) + "; " +
                                (present.is_boolean() && !present.get<bool>() ? "NOT plugged in" : "plugged in") +
                                (truthy(entry(bridge, "served")) ? "; serves the sign-in screen" : "");
    const Json& boot = entry(bridge, "bl_version");
    const std::string versions = "fw " + text_or(entry(bridge, "fw_version"), "?") + ", bl " +
                                 (boot.is_null() ? "?" : plain_text(boot)) + ", hw " +
                                 text_or(entry(bridge, "hw_version"), "?");
    // Added before its readers and badges, which name `id` as their parent.
    rows.push_back({"", id, "Bridge " + device_id, {details, "", versions}});

    for (const Json& reader_in : list_or_empty(entry(bridge, "readers"))) {
      const Json& reader = object_or_empty(reader_in);
      const Json& card = entry(reader, "card_present");
      // Three states: a truthy value means a card, exactly false means none, and anything else,
      // such as a missing field, is reported as unknown.
      const std::string state = truthy(card)                                  ? "card present"
                                : card.is_boolean() && !card.get<bool>()      ? "no card"
                                                                              : "card state unknown";
      rows.push_back({id,
                      "reader:" + text_or(entry(reader, "name"), ""),
                      text_or(entry(reader, "name"), "reader"),
                      {"smart card reader" + std::string(truthy(entry(reader, "aux")) ? " (aux/NFC)" : "") + "; " + state,
                       "",
                       ""}});
    }
    for (const Json& badge : list_or_empty(entry(bridge, "badges"))) {
      BadgeRow row = badge_row(badge);
      // The identifier contains the bridge's own, giving "badge:bridge:<device>:<mac>". The MAC
      // has to stay last, because badge_mac_of reads the final six pieces.
      rows.push_back({id, "badge:" + id + ":" + text_or(entry(object_or_empty(badge), "mac"), ""), std::move(row.label),
                      std::move(row.values)});
    }
  }
  for (const Json& reader_in : list_or_empty(entry(topology, "orphan_readers"))) {
    const Json& reader = object_or_empty(reader_in);
    rows.push_back({"",
                    "reader:" + text_or(entry(reader, "name"), ""),
                    text_or(entry(reader, "name"), "reader"),
                    {"smart card reader of no adopted bridge", "", ""}});
  }
  const Json& nearby = list_or_empty(entry(topology, "nearby"));
  // The header is added even when the list is empty, with a count of 0, and must come before the
  // badges that name "nearby" as their parent.
  rows.push_back(
      {"", "nearby", "Nearby badges (" + std::to_string(nearby.size()) + ")", {"heard by the bridge, not connected", "", ""}});
  for (const Json& badge : nearby) {
    BadgeRow row = badge_row(badge);
    rows.push_back({"nearby", "badge:nearby:" + text_or(entry(object_or_empty(badge), "mac"), ""), std::move(row.label),
                    std::move(row.values)});
  }
  int position = 0;
  for (const Json& note : list_or_empty(entry(topology, "notes"))) {
    // Numbered by position, so two notes with the same text still have different identifiers.
    rows.push_back({"", "note:" + std::to_string(position++), "Note", {plain_text(note), "", ""}});
  }
  return rows;
}

}  // namespace talvenor::ui::settings_ui
