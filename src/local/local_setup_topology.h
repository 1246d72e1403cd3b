// The picture of the machine's devices that the settings window's Devices
// page draws: the adopted bridges (the serving one first) with their readers
// and connected badges, the badges nearby, the readers no bridge took, and
// notes that explain an empty or puzzling picture.
//
// build_topology works only on its arguments and the two lookups it is given:
// it opens nothing, keeps nothing and changes none of its arguments.
#pragma once

#include <functional>
#include <string>

#include "local/local_setup_normalise.h"

namespace talvenor::local::local_setup {

inline constexpr std::string_view NOTE_ADVERTS_NOT_READ =
    "Advertisements are not being read (the credential provider is off and harvesting is off), so nearby "
    "badges cannot be listed.";
inline constexpr std::string_view NOTE_SERVING_BRIDGE_UNKNOWN =
    "Badges are connected, but the bridge serving them could not be identified.";
inline constexpr std::string_view NOTE_NO_BRIDGE = "No bridge has been adopted by the agent.";
inline constexpr std::string_view NOTE_NONE_PLUGGED_IN = "The agent remembers a bridge, but none is plugged in now.";

// The RSSI a badge without one is sorted by.
inline constexpr int NO_RSSI_DBM = -999;

// MAC -> name record ({"display", "subtitle"}) or null. Any error it throws
// leaves the badge's name as it was.
using NameLookup = std::function<Record(const std::string& mac)>;
// MAC -> the badge's PIV container name or null. Any error it throws gives null.
using ContainerLookup = std::function<Record(const std::string& mac)>;

// Everything but the bridges. A null member is "none"; `adverts_read` counts
// only when it is exactly false.
struct TopologyArgs {
  Record present_serials;  // list of serials plugged in now; null: presence unknown
  Record served_id;        // the bridge that serves badges
  Record connected;        // slot map: badge MAC -> slot name
  Record roster;           // {"tiles": [...], "candidates": [...]}
  Record adverts;          // list of [mac, hw, fw, rssi, name, ...]
  NameLookup name_of;      // empty: no lookup
  ContainerLookup container_of;
  Record readers;          // reader records
  Record adverts_read;
};

// The topology record {"bridges", "nearby", "orphan_readers", "notes",
// "source"}. Input of the wrong shape (a bridge entry, roster row or reader
// record that is not a map, an RSSI or "last_seen" that cannot be compared
// with the one held) throws std::invalid_argument naming the input.
Record build_topology(const Record& bridges, const TopologyArgs& args = {});

}  // namespace talvenor::local::local_setup
