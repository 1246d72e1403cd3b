#include "local/local_setup_topology.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pytext.h"

namespace talvenor::local::local_setup {

namespace {

namespace pytext = core::pytext;

const Record kNull;
const Record kEmptyList = Record::array();

[[noreturn]] void shape_error(const std::string& what) {
  throw std::invalid_argument("build_topology: " + what);
}

std::string kind_of(const Record& v) { return v.type_name(); }

// A map's value under `key`, null when absent.
const Record& get(const Record& row, const char* key) {
  const auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

// `value or default`, as the rows are read.
Record or_else(const Record& value, const Record& fallback) { return truthy(value) ? value : fallback; }

// The items of a list argument that counts as empty when false.
const Record& list_or_empty(const Record& value, const std::string& name) {
  if (value.is_array()) return value;
  if (!truthy(value)) return kEmptyList;
  shape_error(name + " is not a list (" + kind_of(value) + ")");
}

// ---- Python's == and ordering of decoded JSON values

bool is_number(const Record& v) noexcept { return v.is_number() || v.is_boolean(); }

// Exact on x86-64, whose long double holds every 64-bit integer.
long double number_of(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0L : 0.0L;
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

bool needs_decoding(const std::string& s) { return !pytext::is_valid_utf8(s); }

// Code point order; bytes outside valid UTF-8 count as U+DC80+byte.
int compare_text(const std::string& a, const std::string& b) {
  if (needs_decoding(a) || needs_decoding(b)) {
    const auto da = pytext::decode_surrogateescape(a);
    const auto db = pytext::decode_surrogateescape(b);
    return da < db ? -1 : (db < da ? 1 : 0);
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool py_equal(const Record& a, const Record& b) {
  if (is_number(a) && is_number(b)) return number_of(a) == number_of(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Record::value_t::null: return true;
    case Record::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Record::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!py_equal(a[i], b[i])) return false;
      }
      return true;
    case Record::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !py_equal(it.value(), *other)) return false;
      }
      return true;
    default: return a == b;
  }
}

struct Incomparable {};

// a > b (or a >= b) as Python answers it; Incomparable where Python raises.
bool py_greater(const Record& a, const Record& b, bool or_equal) {
  if (is_number(a) && is_number(b)) {
    const long double x = number_of(a), y = number_of(b);
    return or_equal ? x >= y : x > y;  // false for NaN
  }
  if (a.is_string() && b.is_string()) {
    const int c = compare_text(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    return or_equal ? c >= 0 : c > 0;
  }
  if (a.is_array() && b.is_array()) {
    // The first items that differ decide; else the longer list is greater.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!py_equal(a[i], b[i])) return py_greater(a[i], b[i], or_equal);
    }
    return or_equal ? a.size() >= b.size() : a.size() > b.size();
  }
  throw Incomparable{};
}

// ---- records of one call

struct Badge {
  std::string mac;
  Record name = "";
  Record subtitle = "";
  Record hw_version;
  Record fw_version = "";
  Record rssi;
  Record slot;
  bool tile = false;
  Record state = "";
  Record verdict = "";
  Record container;
  Record known;

  Record to_record() && {
    // Twelve distinct keys: appended in order, without a look-up each.
    Record r = Record::object();
    auto& members = r.get_ref<Record::object_t&>();
    members.reserve(12);
    members.emplace_back("mac", std::move(mac));
    members.emplace_back("name", std::move(name));
    members.emplace_back("subtitle", std::move(subtitle));
    members.emplace_back("hw_version", std::move(hw_version));
    members.emplace_back("fw_version", std::move(fw_version));
    members.emplace_back("rssi", std::move(rssi));
    members.emplace_back("slot", std::move(slot));
    members.emplace_back("tile", tile);
    members.emplace_back("state", std::move(state));
    members.emplace_back("verdict", std::move(verdict));
    members.emplace_back("container", std::move(container));
    members.emplace_back("known", std::move(known));
    return r;
  }
};

// Badge records by MAC, in the order they were first added.
class BadgeTable {
 public:
  Badge& badge(const Record& mac) { return badge_normalised(norm_mac(mac)); }
  Badge& badge(const std::string& mac) { return badge_normalised(norm_mac(mac)); }
  bool contains(const std::string& normalised) const { return index_.count(normalised) != 0; }
  std::vector<Badge>& all() { return badges_; }

 private:
  Badge& badge_normalised(std::string mac) {
    const auto [it, added] = index_.try_emplace(mac, badges_.size());
    if (added) {
      badges_.emplace_back();
      badges_.back().mac = std::move(mac);
    }
    return badges_[it->second];
  }
  std::vector<Badge> badges_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct Bridge {
  Record entry_last_seen;  // as given, for the most-recent rule
  Record record;           // every key but "readers" and "badges"
  std::vector<const Record*> readers;
  std::vector<std::size_t> badges;  // into the badge table
  bool served = false;
};

std::string where(const std::string& name, std::size_t i) { return name + "[" + std::to_string(i) + "]"; }

void badges_from_roster(const Record& roster, BadgeTable& table) {
  if (!roster.is_object()) shape_error("roster is not a map (" + kind_of(roster) + ")");
  const Record& tiles = list_or_empty(get(roster, "tiles"), "roster.tiles");
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Record& t = tiles[i];
    if (!t.is_object()) shape_error(where("roster.tiles", i) + " is not a map (" + kind_of(t) + ")");
    Badge& b = table.badge(get(t, "mac"));
    b.name = or_else(get(t, "display"), "");
    b.subtitle = or_else(get(t, "subtitle"), "");
    b.hw_version = get(t, "hw_version");
    b.fw_version = or_else(get(t, "fw_version"), "");
    b.rssi = get(t, "rssi");
    b.tile = true;
    b.state = or_else(get(t, "state"), "");
    b.known = get(t, "known");
    b.slot = get(t, "connected_slot");
  }
  const Record& candidates = list_or_empty(get(roster, "candidates"), "roster.candidates");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Record& c = candidates[i];
    if (!c.is_object()) shape_error(where("roster.candidates", i) + " is not a map (" + kind_of(c) + ")");
    Badge& b = table.badge(get(c, "mac"));
    // A tile keeps its own signal unless it has none.
    if (b.rssi.is_null() || !b.tile) b.rssi = get(c, "rssi");
    if (!truthy(b.hw_version)) b.hw_version = get(c, "hw_version");
    if (!truthy(b.fw_version)) b.fw_version = or_else(get(c, "fw_version"), "");
    b.verdict = or_else(get(c, "verdict"), "");
    if (!truthy(b.slot)) b.slot = get(c, "connected_slot");
    if (!truthy(b.name)) b.name = or_else(get(c, "adv_name"), "");
  }
}

void badges_from_adverts(const Record& adverts_arg, const Record& connected_arg, BadgeTable& table) {
  const Record& adverts = list_or_empty(adverts_arg, "adverts");
  for (std::size_t i = 0; i < adverts.size(); ++i) {
    const Record& item = adverts[i];
    // Only positions 0 to 4 are read; an item without them is passed over.
    if (!item.is_array() || item.size() < 5) continue;
    Badge& b = table.badge(item[0]);
    const Record& rssi = item[3];
    if (b.rssi.is_null()) {
      b.rssi = rssi;
    } else if (!rssi.is_null()) {
      bool stronger = false;
      try {
        stronger = py_greater(rssi, b.rssi, false);
      } catch (const Incomparable&) {
        shape_error("the RSSI " + rssi.dump() + " of " + where("adverts", i) + " cannot be compared with " +
                    b.rssi.dump());
      }
      if (stronger) b.rssi = rssi;
    }
    if (!truthy(b.hw_version)) b.hw_version = item[1];
    if (!truthy(b.fw_version)) b.fw_version = or_else(item[2], "");
    if (!truthy(b.name)) b.name = or_else(item[4], "");
  }

  // The slot map grouped by slot name, names in order of first appearance.
  if (!connected_arg.is_object() && truthy(connected_arg)) {
    shape_error("connected is not a map (" + kind_of(connected_arg) + ")");
  }
  if (!connected_arg.is_object()) return;
  std::vector<std::pair<const Record*, std::vector<std::string>>> slots;
  for (auto it = connected_arg.begin(); it != connected_arg.end(); ++it) {
    const Record& slot = it.value();
    if (slot.is_array() || slot.is_object()) {
      shape_error("the slot of " + pytext::repr_str(it.key()) + " in connected is a " + kind_of(slot) +
                  ", not a name");
    }
    auto group = std::find_if(slots.begin(), slots.end(), [&](const auto& g) { return py_equal(*g.first, slot); });
    if (group == slots.end()) group = slots.insert(slots.end(), {&slot, {}});
    group->second.push_back(norm_mac(it.key()));
  }
  for (const auto& [slot, macs] : slots) {
    // The badge of a slot: the first MAC that has a record already, else the first one.
    const auto known = std::find_if(macs.begin(), macs.end(), [&](const std::string& m) { return table.contains(m); });
    table.badge(known != macs.end() ? *known : macs.front()).slot = *slot;
  }
}

void look_up_names(const TopologyArgs& args, BadgeTable& table) {
  if (!args.name_of && !args.container_of) return;
  for (Badge& b : table.all()) {
    if (args.name_of) {
      bool look_up = !truthy(b.name);
      if (!look_up) {
        if (!b.name.is_string()) shape_error("the name of badge " + b.mac + " is not text (" + kind_of(b.name) + ")");
        look_up = b.name.get_ref<const std::string&>().rfind("XQ@", 0) == 0;
      }
      if (look_up) {
        Record info;
        try {
          info = args.name_of(b.mac);
        } catch (...) {
          // Any failure of the lookup counts as no name record.
          info = nullptr;
        }
        // Anything but a map carries no name.
        if (info.is_object()) {
          const Record& display = get(info, "display");
          if (truthy(display)) {
            b.name = display;
            if (!truthy(b.subtitle)) b.subtitle = or_else(get(info, "subtitle"), "");
          }
        }
      }
    }
    if (args.container_of) {
      try {
        b.container = or_else(args.container_of(b.mac), nullptr);
      } catch (...) {
        // Any failure of the lookup leaves the container unknown.
        b.container = nullptr;
      }
    }
  }
}

// Strongest first: the sort key of a nearby badge's signal.
struct Signal {
  long double dbm = NO_RSSI_DBM;
  bool nan = false;  // sorted after every other signal
};

Signal signal_of(const Badge& b) {
  if (b.rssi.is_null()) return {};
  if (!is_number(b.rssi)) {
    shape_error("the RSSI " + b.rssi.dump() + " of badge " + b.mac + " cannot be compared");
  }
  const long double v = number_of(b.rssi);
  if (std::isnan(v)) return {0, true};
  return {v, false};
}

}  // namespace

Record build_topology(const Record& bridges_arg, const TopologyArgs& args) {
  // 1. Presence and service.
  std::optional<std::unordered_set<std::string>> present;
  if (!args.present_serials.is_null()) {
    present.emplace();
    if (args.present_serials.is_array()) {
      for (const auto& s : args.present_serials) present->insert(norm_serial(s));
    } else if (args.present_serials.is_object()) {
      for (auto it = args.present_serials.begin(); it != args.present_serials.end(); ++it) {
        present->insert(norm_serial(it.key()));
      }
    } else {
      shape_error("present_serials is not a collection (" + kind_of(args.present_serials) + ")");
    }
  }
  const std::string served = norm_serial(args.served_id);

  // 2-4. Badges, from the roster when there is one, else from the advertisements.
  Record notes = Record::array();
  BadgeTable table;
  const bool from_roster = truthy(args.roster);
  if (from_roster) {
    badges_from_roster(args.roster, table);
  } else {
    badges_from_adverts(args.adverts, args.connected, table);
    if (args.adverts_read.is_boolean() && !args.adverts_read.get<bool>()) notes.push_back(NOTE_ADVERTS_NOT_READ);
  }

  // 5. Names and containers.
  look_up_names(args, table);

  // 6. Bridge records: of entries with one serial the most recently seen
  // wins, of equally recent ones the later.
  std::map<std::string, Bridge> by_serial;
  const Record& entries = list_or_empty(bridges_arg, "bridges");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Record& e = entries[i];
    if (!e.is_object()) shape_error(where("bridges", i) + " is not a map (" + kind_of(e) + ")");
    std::string serial = norm_serial(get(e, "device_id"));
    if (serial.empty()) continue;
    const Record& last_seen = get(e, "last_seen");
    const auto existing = by_serial.find(serial);
    if (existing != by_serial.end()) {
      bool newer = false;
      try {
        newer = py_greater(or_else(last_seen, 0), or_else(existing->second.entry_last_seen, 0), true);
      } catch (const Incomparable&) {
        shape_error("the last_seen " + last_seen.dump() + " of " + where("bridges", i) +
                    " cannot be compared with " + existing->second.entry_last_seen.dump());
      }
      if (!newer) continue;
    }
    Bridge b;
    b.entry_last_seen = last_seen;
    b.served = !served.empty() && served == serial;
    const Record& settings_in = get(e, "settings");
    const Record settings = settings_in.is_object() ? settings_in : Record(nullptr);
    const auto mode = bridge_mode(settings);
    Record& r = b.record = Record::object();
    // Room for every member up front: a growing member list copies the
    // values it holds (its keys are const), so it never grows here.
    r.get_ref<Record::object_t&>().reserve(12);
    r["device_id"] = serial;
    r["fw_version"] = get(e, "fw_version");
    r["hw_version"] = get(e, "hw_version");
    r["hw_version_integer"] = get(e, "hw_version_integer");
    r["bl_version"] = get(e, "bl_version");
    r["settings"] = settings;
    r["mode"] = mode ? Record(*mode) : Record(nullptr);
    r["last_seen"] = last_seen;
    r["present"] = present ? Record(present->count(serial) != 0) : Record(nullptr);
    r["served"] = b.served;
    by_serial.insert_or_assign(std::move(serial), std::move(b));
  }

  // 7. Readers go to their bridge; one without a serial to the only bridge.
  Record orphans = Record::array();
  const Record& readers = list_or_empty(args.readers, "readers");
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const Record& r = readers[i];
    if (!r.is_object()) shape_error(where("readers", i) + " is not a map (" + kind_of(r) + ")");
    const std::string serial = norm_serial(get(r, "bridge"));
    auto target = by_serial.find(serial);
    if (target == by_serial.end() && by_serial.size() == 1 && serial.empty()) target = by_serial.begin();
    if (target != by_serial.end()) target->second.readers.push_back(&r);
    else orphans.push_back(r);
  }

  // 8. Connected badges go to the primary bridge: the served one, or the
  // only one when no bridge is named.
  auto& badges = table.all();
  std::vector<std::size_t> connected, nearby;
  for (std::size_t i = 0; i < badges.size(); ++i) (truthy(badges[i].slot) ? connected : nearby).push_back(i);
  Bridge* primary = nullptr;
  if (!served.empty()) {
    if (const auto it = by_serial.find(served); it != by_serial.end()) primary = &it->second;
  } else if (by_serial.size() == 1) {
    primary = &by_serial.begin()->second;
  }
  if (primary) {
    std::vector<std::pair<bool, std::size_t>> keyed;  // (not on "primary", badge)
    keyed.reserve(connected.size());
    for (const std::size_t i : connected) keyed.emplace_back(!py_equal(badges[i].slot, "primary"), i);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
      if (x.first != y.first) return !x.first;
      return compare_text(badges[x.second].mac, badges[y.second].mac) < 0;
    });
    for (const auto& k : keyed) primary->badges.push_back(k.second);
  } else if (!connected.empty()) {
    notes.push_back(NOTE_SERVING_BRIDGE_UNKNOWN);
  }

  // 9. Nearby badges, strongest signal first, then by MAC.
  std::vector<std::pair<Signal, std::size_t>> signals;
  signals.reserve(nearby.size());
  for (const std::size_t i : nearby) signals.emplace_back(signal_of(badges[i]), i);
  std::stable_sort(signals.begin(), signals.end(), [&](const auto& x, const auto& y) {
    if (x.first.nan != y.first.nan) return !x.first.nan;
    if (x.first.dbm != y.first.dbm) return x.first.dbm > y.first.dbm;
    return compare_text(badges[x.second].mac, badges[y.second].mac) < 0;
  });

  // 10. Bridges: the served one first, the others by serial (the map's order).
  std::vector<Bridge*> order;
  order.reserve(by_serial.size());
  for (auto& [serial, b] : by_serial) order.push_back(&b);
  std::stable_partition(order.begin(), order.end(), [](const Bridge* b) { return b->served; });

  // 11. Notes on the bridges.
  if (order.empty()) {
    notes.push_back(NOTE_NO_BRIDGE);
  } else if (present && std::none_of(order.begin(), order.end(),
                                     [](const Bridge* b) { return b->record["present"] == true; })) {
    notes.push_back(NOTE_NONE_PLUGGED_IN);
  }

  // 12. The record. Badges are moved out last: bridges and nearby share none.
  Record out = Record::object();
  out.get_ref<Record::object_t&>().reserve(5);  // see the bridge records: never grown
  Record bridge_list = Record::array();
  for (Bridge* b : order) {
    Record r = std::move(b->record);
    Record rl = Record::array();
    for (const Record* reader : b->readers) rl.push_back(*reader);
    r["readers"] = std::move(rl);
    Record bl = Record::array();
    for (const std::size_t i : b->badges) bl.push_back(std::move(badges[i]).to_record());
    r["badges"] = std::move(bl);
    bridge_list.push_back(std::move(r));
  }
  Record nearby_list = Record::array();
  for (const auto& s : signals) nearby_list.push_back(std::move(badges[s.second]).to_record());
  out["bridges"] = std::move(bridge_list);
  out["nearby"] = std::move(nearby_list);
  out["orphan_readers"] = std::move(orphans);
  out["notes"] = std::move(notes);
  out["source"] = from_roster ? "roster" : "adverts";
  return out;
}

}  // namespace talvenor::local::local_setup
