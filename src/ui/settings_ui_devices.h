// The badge side of the Devices page: the pairings table, one badge worded
// as a device-tree row, the MAC key that joins a badge to its pairing, the
// MAC behind a tree item, and the whole device tree from the topology.
// Pure; incomplete records give "?" or empty columns, never an error.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ui/settings_ui_values.h"

namespace talvenor::ui::settings_ui {

// 12 lower-case hexadecimal digits of the smaller of the six MAC bytes and
// their reversal; none when the value is no six-byte MAC.
std::optional<std::string> _mac_key(const Json& mac);
// The last six two-character pieces of a "badge:..." identifier joined by
// ":" as written; none for any other identifier. Any two characters pass:
// whoever uses the result checks the MAC.
std::optional<std::string> badge_mac_of(const Json& iid);
// "%Y-%m-%d" of the time stamp in UTC; "?" for a blank or unusable one.
std::string _day(const Json& ts);

struct PairingRow {
  std::string key;
  std::array<std::string, 4> values;  // badge, paired on, remembered until, status
  bool operator==(const PairingRow&) const = default;
};
std::vector<PairingRow> pairing_rows(const Json& pairings);
// "pairing ended", "paired (ticket not used)" or "paired until <day>"; none
// for a blank record.
std::optional<std::string> _pairing_text(const Json& pairing);

struct BadgeRow {
  std::string label;
  std::array<std::string, 3> values;  // details, signal, versions
  bool operator==(const BadgeRow&) const = default;
};
BadgeRow _badge_row_of(const Json& badge, const Json& pairing = nullptr);

struct TopologyRow {
  std::string parent;  // "" for a top-level item
  std::string id;
  std::string label;
  std::array<std::string, 3> values;  // details, signal, versions
  bool operator==(const TopologyRow&) const = default;
};
// Parents before their children, in the document's order.
std::vector<TopologyRow> topology_rows(const Json& topology, const Json& pairings = nullptr);

}  // namespace talvenor::ui::settings_ui
