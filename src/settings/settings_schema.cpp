/*
 * Builds one fixed table that describes the settings, with each record holding a key, its section
 * and group, limits, choices and display texts. Small helpers assemble the parts of a record,
 * build_fields() lists the records, and FIELDS() keeps the result in a static that the query
 * functions scan. Those functions filter or gather by section or group name, and two of them
 * return pointers into the table instead of copies. The order of the records matters, because
 * results and groups come out in that order. Limits and defaults are plain data here: no setting
 * value is read, checked or stored.
 */
#include "settings/settings_schema.h"

#include <map>

namespace talvenor::settings::settings_schema {
namespace {

using Json = nlohmann::ordered_json;

// Gives a braced list of pairs the type Choices, so a row can pass it straight to the optional
// choices or presets member. The pairs are copied into the vector, because the elements of an
// initializer list are const and cannot be moved out.
Choices choices(std::initializer_list<Choice> items) { return Choices(items); }

// The list for credprov_language. Its first pair carries the value that the row has as its
// default, so the default has a label of its own. If that value changes here, the default in the
// row has to change with it.
Choices languages() {
  return {{"", "Machine default"}, {"en", "English"}, {"sk", "Slovak"}, {"cs", "Czech"}, {"uk", "Ukrainian"}};
}

// Shared by the mode rows of fw_policy and durer_update_policy, so an edit here changes both. The
// two rows start from different defaults, "hold" and "latest", and both values must stay in this
// list for each default to have a label.
Choices policy_modes() {
  return {{"hold", "Hold - never update"}, {"latest", "Latest on the channel"}, {"pinned", "Pinned to a version"}};
}

// Returns by value, so a row owns its presets and does not refer to the shared list. The Connect
// distance and Disconnect distance rows use it because they offer all four presets unchanged.
Choices distance_presets_copy() { return DISTANCE_PRESETS(); }

// The first three distance presets, then a last pair of the row's own.
Choices distance_presets_with(Choice last) {
  // Keeps -40, -60 and -70 by position and leaves out the shared Off pair at 0. With {-100,
  // "Anywhere - any badge"} as the last pair, the result is -40, -60, -70, -100. The Tile distance
  // row needs this, since its maximum is -1 and a preset of 0 would lie outside its range. The
  // shared list must hold at least three pairs, or the end iterator runs past it.
  Choices out(DISTANCE_PRESETS().begin(), DISTANCE_PRESETS().begin() + 3);
  out.push_back(std::move(last));
  return out;
}

// Takes the five parts that each row must have as plain arguments and the rest as a FieldOptions,
// so a row names just the options it sets and the others keep their defaults. Designated
// initializers must follow the order in which FieldOptions declares its members: .help goes before
// .more, and .advanced before .presets.
Field field(std::string key, std::string label, std::string_view kind, std::string section, std::string group,
            FieldOptions o) {
  // This fills Field by position, so the order here must match the order of its member
  // declarations exactly. Neighbours often share a type: swapping minimum and maximum, or unit and
  // help, would still compile and put the values in the wrong members. A new member of Field needs
  // its place here and in FieldOptions. The parameters are by-value copies that belong to this
  // call, which is why they can be moved from; kind is a view and is copied into a string of its
  // own.
  return Field{std::move(key),       std::move(label),     std::string(kind),  std::move(section),
               std::move(group),     std::move(o.default_value), std::move(o.minimum), std::move(o.maximum),
               std::move(o.choices), std::move(o.unit),    std::move(o.help),  o.readonly,
               std::move(o.more),    o.advanced,           std::move(o.presets), std::move(o.automatic)};
}

// Runs from the initializer of the static in FIELDS(), so nothing called from here may call
// FIELDS() again: entering that initializer a second time on the same thread is undefined
// behaviour. Calling DISTANCE_PRESETS() through the preset helpers is fine, as it has a separate
// static and does not depend on this table. The number above each row counts from 1 while the
// vector counts from 0, so row 40, the firmware policy mode, is FIELDS()[39].
std::vector<Field> build_fields() {
  // A CHOICE row needs choices and a row of another kind has none; presets are separate, and sit
  // on INT rows here. Number literals fix the JSON type: Json(5.0) is stored as a float and
  // Json(5) as an integer, so FLOAT rows write the decimal point. In rows 4 to 6 the value 0 is
  // both the maximum and the Off preset, so a lower maximum would shut Off out. Some texts repeat
  // numbers from their row, such as "At most 5." in row 25 and "At 15 s" for the 15000 ms default
  // in row 38, and must change with them.
  return {
      // 1
      field("fido_bridge_enabled", "FIDO security key mode", BOOL, "bridge_settings", "Bridge - interfaces", {.default_value = Json(true), .help = "The bridge appears in Windows as a security key, for Entra FIDO sign-in. Use this or the smartcard reader mode, not both.", .more = "When this changes, the bridge disconnects from the PC and comes back a few seconds later."}),
      // 2
      field("smartcard_bridge_enabled", "Smartcard reader mode", BOOL, "bridge_settings", "Bridge - interfaces", {.default_value = Json(false), .help = "The bridge appears in Windows as a smartcard reader, for certificate sign-in. Turn security key mode off in the same save.", .more = "With both modes on, or both off, the bridge does not work reliably. When this changes, the bridge disconnects from the PC and comes back a few seconds later."}),
      // 3
      field("smartcard_bridge_aux_enabled", "Second smartcard reader", BOOL, "bridge_settings", "Bridge - interfaces", {.default_value = Json(false), .help = "Adds a second smartcard reader, on bridge firmware that supports one.", .more = "Bridges whose firmware has no second reader ignore this setting.", .advanced = true}),
      // 4
      field("rssi_connect_threshold", "Connect distance", INT, "bridge_settings", "Bridge - proximity", {.default_value = Json(0), .minimum = Json(-100), .maximum = Json(0), .unit = "dBm", .help = "How close a badge must come before the bridge connects to it. Off connects any badge the bridge can hear, however far away.", .more = "Off is what a new bridge starts with. Close (-40 dBm) means held next to the bridge; Room (-70 dBm) reaches across a small room. Bodies, desks and walls change the reading a little.", .presets = distance_presets_copy()}),
      // 5
      field("rssi_disconnect_threshold", "Disconnect distance", INT, "bridge_settings", "Bridge - proximity", {.default_value = Json(0), .minimum = Json(-100), .maximum = Json(0), .unit = "dBm", .help = "The bridge lets go of a badge that moves further away than this. Off never disconnects a badge for its distance.", .more = "With Off, a badge stays connected until its Bluetooth link drops.", .presets = distance_presets_copy()}),
      // 6
      field("rssi_fastconnect_threshold", "Quick-connect distance", INT, "bridge_settings", "Bridge - proximity", {.default_value = Json(0), .minimum = Json(-100), .maximum = Json(0), .unit = "dBm", .help = "A badge this close connects at once, without the usual wait. Off: no badge connects early; each waits for the connect distance.", .more = "A badge must be heard this close twice in a row. A distance further away than the connect distance counts as the connect distance.", .advanced = true, .presets = distance_presets_with({0, "Off - no quick connect"})}),
      // 7
      field("harvest_advertisements", "Report nearby badges to QDM", BOOL, "bridge_settings", "Bridge - advertisements", {.default_value = Json(false), .help = "Sends the badges the bridge hears to QDM, for its live view.", .more = "Needed only for QDM's live view of who is near this PC.", .advanced = true}),
      // 8
      field("harvest_rssi_floor", "Ignore badges fainter than", INT, "bridge_settings", "Bridge - advertisements", {.default_value = Json(), .minimum = Json(-100), .maximum = Json(0), .unit = "dBm", .help = "Badges heard more faintly than this are not reported, which keeps a busy room manageable.", .more = "Empty reports every badge the bridge hears. In a room full of badges, a limit keeps this PC responsive.", .advanced = true}),
      // 9
      field("adv_stream_format", "Report format", CHOICE, "bridge_settings", "Bridge - advertisements", {.default_value = Json("legacy"), .choices = choices({{"legacy", "Standard - a summary every second"}, {"compact", "Compact - far less data"}, {"both", "Both - while other tools move over"}}), .help = "How the reports to QDM are packed. Use Both while another tool still reads the standard format.", .more = "Compact sends about a fiftieth of the data. It is used only where QDM allows it for this PC; otherwise the standard format is sent, whatever this says. A tool that reads the standard reports stops getting them on Compact.", .advanced = true}),
      // 10
      field("adv_keyframe_interval_sec", "Full report every", FLOAT, "bridge_settings", "Bridge - advertisements", {.default_value = Json(5.0), .minimum = Json(0.0), .maximum = Json(300.0), .unit = "s", .help = "In the compact format only changes are sent between two full reports. 0 sends a full report every time.", .more = "A viewer that opens between two full reports waits up to this long for the complete picture.", .advanced = true}),
      // 11
      field("adv_report_other", "Report other Bluetooth devices", BOOL, "bridge_settings", "Bridge - advertisements", {.default_value = Json(false), .help = "Also reports the phones, headsets and beacons the bridge hears, for QDM's live view. They are never treated as badges.", .more = "They are reported only, never stored. QDM can also turn this on for a limited time.", .advanced = true}),
      // 12
      field("adv_other_name_regex", "Other devices: name filter", TEXT, "bridge_settings", "Bridge - advertisements", {.default_value = Json(""), .help = "Report only devices whose name matches this pattern. Empty reports every device.", .more = "A regular expression of at most 200 characters. A pattern that is not valid reports nothing.", .advanced = true}),
      // 13
      field("adv_other_data_regex", "Other devices: data filter", TEXT, "bridge_settings", "Bridge - advertisements", {.default_value = Json(""), .help = "Report only devices whose advertised data matches this pattern. Empty reports every device.", .more = "A regular expression, matched against the data written in hexadecimal: 4C00 finds Apple devices. With both filters set, a device must match both.", .advanced = true}),
      // 14
      field("adv_other_keyframe_interval_sec", "Other devices: full report every", FLOAT, "bridge_settings", "Bridge - advertisements", {.default_value = Json(30.0), .minimum = Json(0.0), .maximum = Json(300.0), .unit = "s", .help = "A full list of other devices can be large at a busy site, so it is sent less often.", .more = "Opening the live view in QDM asks this PC for a fresh list at once, so it does not wait for the next full report.", .advanced = true}),
      // 15
      field("credprov_enabled", "Badge tiles on the sign-in screen", BOOL, "credential_provider", "Logon screen", {.default_value = Json(false), .help = "Shows a tile for each nearby badge on the Windows sign-in and lock screens. Takes effect within a second.", .more = "Off hides the tiles and keeps everything installed. An open sign-in screen changes within a second, without locking or unlocking the PC."}),
      // 16
      field("credprov_logon_method", "Sign-in method", CHOICE, "credential_provider", "Logon screen", {.default_value = Json("none"), .choices = choices({{"none", "None - tiles only, no sign-in"}, {"aad_fido", "Entra FIDO"}, {"smartcard", "Smartcard (PIV certificate)"}}), .help = "What a badge signs in with: the certificate on it, as a smartcard, or Entra ID as a security key.", .more = "Automatic means nothing sets it: then the old Entra FIDO switch decides - on signs in with Entra FIDO, off shows tiles only.", .automatic = "Automatic - follows the old Entra FIDO switch"}),
      // 17
      field("credprov_aad_fido_logon", "Entra FIDO sign-in (old switch)", BOOL, "credential_provider", "Logon screen", {.default_value = Json(false), .help = "Replaced by Sign-in method, and kept only for agents older than that setting. Set the sign-in method instead.", .more = "It is used only while Sign-in method is Automatic.", .advanced = true}),
      // 18
      field("credprov_auto_start", "Start signing in on connect", BOOL, "credential_provider", "Logon screen", {.default_value = Json(false), .help = "Starts the sign-in as soon as the badge connects, without anyone clicking its tile.", .more = "Automatic means nothing sets it: then it is on for Entra FIDO and smartcard sign-in, and off when the method is None.", .automatic = "Automatic - on when there is a sign-in method"}),
      // 19
      field("credprov_fido_nudge", "Wake Windows' security key prompt", BOOL, "credential_provider", "Logon screen", {.default_value = Json(false), .help = "Restarts Windows' own security-key prompt when a badge connects. Always off with Entra FIDO sign-in.", .more = "Only for PCs that sign in with Windows' own security key tile. Windows runs one security key sign-in at a time, so it never runs next to Entra FIDO badge sign-in.", .advanced = true}),
      // 20
      field("credprov_language", "Sign-in screen language", CHOICE, "credential_provider", "Logon screen", {.default_value = Json(""), .choices = languages(), .help = "The language of the badge tiles. Takes effect the next time the sign-in or lock screen opens.", .more = "While the agent runs, the tiles take their language from it. This value is used until it starts, or while it is stopped."}),
      // 21
      field("credprov_owner_check", "Badge owner check", CHOICE, "credential_provider", "Security", {.default_value = Json(1), .choices = choices({{0, "Off"}, {1, "Report only - log, then allow"}, {2, "Enforce - refuse a wrong badge"}}), .help = "Checks that the badge belongs to the account it is signing in to.", .more = "Enforce refuses someone else's badge before its holder touches it. Report only signs in and records the mismatch."}),
      // 22
      field("credprov_auto_connect_on_select", "Connect when a tile is clicked", BOOL, "credential_provider", "Security", {.default_value = Json(true), .help = "Clicking a tile connects its badge, which also confirms which badge is about to sign in.", .more = "Leave it on: with it off, nothing confirms which badge is connected before a sign-in starts.", .advanced = true}),
      // 23
      field("credprov_auto_fido_on_roster_connect", "Sign in on an automatic connect", BOOL, "credential_provider", "Security", {.default_value = Json(true), .help = "Lets a badge that connects without a click start the sign-in. Turn off only if it misbehaves.", .more = "Covers a badge the bridge connects by itself, and one it had set aside for later.", .advanced = true}),
      // 24
      field("credprov_release_badge_on_foreign_tile", "Let go of the badge for another tile", BOOL, "credential_provider", "Security", {.default_value = Json(false), .help = "Disconnects the badge when someone picks a tile that is not a badge's. Usually has no lasting effect.", .more = "The bridge connects a nearby badge again by itself within about five seconds.", .advanced = true}),
      // 25
      field("credprov_ceremony_retry_attempts", "Sign-in attempts", INT, "credential_provider", "Security", {.default_value = Json(3), .minimum = Json(0), .maximum = Json(5), .help = "How many times a tile tries to sign in before it gives up, the first try included. 0 turns retrying off.", .more = "At most 5."}),
      // 26
      field("credprov_rssi_min", "Tile distance", INT, "credential_provider", "Tiles", {.default_value = Json(-70), .minimum = Json(-100), .maximum = Json(-1), .unit = "dBm", .help = "A badge gets a tile only when it is at least this close.", .more = "Desk (-60 dBm) suits a badge on the desk in front of the PC. Anywhere gives a tile to every badge the bridge hears.", .presets = distance_presets_with({-100, "Anywhere - any badge"})}),
      // 27
      field("credprov_max_tiles", "Most tiles to show", INT, "credential_provider", "Tiles", {.default_value = Json(5), .minimum = Json(0), .maximum = Json(32), .help = "The closest badges get tiles first. 0 shows none."}),
      // 28
      field("credprov_name_display", "Name on the tile", CHOICE, "credential_provider", "Tiles", {.default_value = Json("full"), .choices = choices({{"full", "Full name"}, {"first_initial", "First name and initial"}, {"badge_label", "Badge label"}, {"none", "No name"}}), .help = "How much of the badge holder's name a tile shows."}),
      // 29
      field("credprov_name_from_credential", "Read the name from the badge", BOOL, "credential_provider", "Tiles", {.default_value = Json(true), .help = "When QDM has no name for a badge, its tile shows the name on the badge. Each PC it signs in to then keeps who owns it, for 30 days.", .more = "A name from QDM always wins. Off: such a badge's tile shows a made-up nickname instead, and nothing is kept."}),
      // 30
      field("credprov_tile_art", "Tile picture", CHOICE, "credential_provider", "Tiles", {.default_value = Json(0), .choices = choices({{0, "Off"}, {1, "Still"}, {2, "Animated"}}), .help = "A picture of the badge on its tile."}),
      // 31
      field("credprov_tile_art_step_ms", "Shortest step of the animation", INT, "credential_provider", "Tiles", {.default_value = Json(500), .minimum = Json(0), .maximum = Json(1000), .unit = "ms", .help = "Each sign-in step is shown at least this long, so a fast sign-in can still be followed.", .advanced = true}),
      // 32
      field("credprov_hysteresis_db", "Keep a tile as its badge moves off", INT, "credential_provider", "Tile stability", {.default_value = Json(6), .minimum = Json(0), .maximum = Json(40), .unit = "dB", .help = "A shown tile stays until its badge is this much fainter than the tile distance, so tiles do not flicker.", .more = "The margin only keeps a tile. A new badge still has to come within the tile distance to get one.", .presets = choices({{0, "No margin"}, {6, "Small margin"}, {10, "Medium margin"}, {15, "Large margin"}})}),
      // 33
      field("credprov_dwell_sec", "Shortest time a tile stays", FLOAT, "credential_provider", "Tile stability", {.default_value = Json(10.0), .minimum = Json(0.0), .maximum = Json(120.0), .unit = "s", .help = "Once shown, a tile stays at least this long.", .advanced = true}),
      // 34
      field("credprov_arrival_debounce_sec", "Wait before a new badge's tile", FLOAT, "credential_provider", "Tile stability", {.default_value = Json(0.0), .minimum = Json(0.0), .maximum = Json(60.0), .unit = "s", .help = "A badge that comes into range must stay this long before it gets a tile.", .more = "If the badge drops out during the wait, the wait starts again.", .advanced = true}),
      // 35
      field("credprov_freshness_sec", "Forget a silent badge after", FLOAT, "credential_provider", "Tile stability", {.default_value = Json(10.0), .minimum = Json(0.0), .maximum = Json(300.0), .unit = "s", .help = "A badge the bridge has not heard for this long loses its tile.", .advanced = true}),
      // 36
      field("credprov_disconnect_grace_sec", "Keep a tile after a disconnect", FLOAT, "credential_provider", "Tile stability", {.default_value = Json(10.0), .minimum = Json(0.0), .maximum = Json(120.0), .unit = "s", .help = "How long a tile stays after its badge's connection drops.", .advanced = true}),
      // 37
      field("credprov_badge_absent_action", "When the badge goes away", CHOICE, "credential_provider", "Badge removal", {.default_value = Json("lock"), .choices = choices({{"lock", "Lock the computer"}, {"log", "Only log that it would lock"}, {"none", "Do nothing"}}), .help = "What happens when the badge someone signed in with leaves. Locking is immediate, also when a stronger badge nearby takes its place on the bridge.", .more = "Also applies to a badge on a USB cable that signed in with Windows' own security key tile: unplugging it locks the PC within about 3 seconds. Windows' smart card removal policy does not react to badges."}),
      // 38
      field("credprov_rebuild_min_interval_ms", "Least time between screen refreshes", INT, "credential_provider", "Tile stability", {.default_value = Json(15000), .minimum = Json(0), .maximum = Json(300000), .unit = "ms", .help = "Limits how often the sign-in screen refreshes, so typing is not wiped. At 15 s, a tile can take that long to show after a sign-out.", .more = "A refresh redraws every tile and clears a half-typed PIN or password.", .advanced = true}),
      // 39
      field("credprov_typing_hold_ms", "Hold refreshes while someone types", INT, "credential_provider", "Tile stability", {.default_value = Json(0), .minimum = Json(0), .maximum = Json(10000), .unit = "ms", .help = "Postpones a refresh of the sign-in screen while someone is typing.", .advanced = true}),
      // 40
      field("mode", "Bridge firmware policy", CHOICE, "fw_policy", "Firmware", {.default_value = Json("hold"), .choices = policy_modes(), .help = "QDM resolves its own 'pilot' mode to hold or pinned before sending it, so it never reaches a machine."}),
      // 41
      field("target_version", "Pinned bridge firmware version", TEXT, "fw_policy", "Firmware", {.default_value = Json(), .help = "Only meaningful with the pinned mode."}),
      // 42
      field("channel_url", "Bridge firmware channel", TEXT, "fw_policy", "Firmware", {.default_value = Json()}),
      // 43
      field("mode", "Durer update policy", CHOICE, "durer_update_policy", "Durer updates", {.default_value = Json("latest"), .choices = policy_modes(), .help = "Holding this is how a bench machine keeps the build under test. Remember that the override dies at the next restart - and a self-update IS a restart."}),
      // 44
      field("target_version", "Pinned agent version", TEXT, "durer_update_policy", "Durer updates", {.default_value = Json()}),
      // 45
      field("channel_url", "Durer update channel", TEXT, "durer_update_policy", "Durer updates", {.default_value = Json()}),
      // 46
      field("mqtt.settings_push", "Receive setting changes at once", BOOL, "machine_settings", "Cloud", {.default_value = Json(false), .help = "Setting changes made in QDM reach this PC immediately. Off: they arrive at its next regular check-in."}),
      // 47
      field("mqtt.event_ingestion", "Send events over the live connection", BOOL, "machine_settings", "Cloud", {.default_value = Json(false), .help = "Sign-ins and other events go to QDM over the same live connection, instead of as separate web requests."}),
      // 48
      field("mode", "Pairing with badges", CHOICE, "badgelink_pairing", "Pairing without QDM", {.default_value = Json("remember"), .choices = choices({{"remember", "Allowed - badges may remember it"}, {"session", "Each time - never remembered"}, {"off", "Off - unencrypted link only"}}), .help = "Lets a badge set up an encrypted link to this PC. Applies only while QDM does not manage this PC.", .more = "Each time still sets up the encrypted link, but this PC remembers nothing, even when the badge holder asks it to. A badge's organisation can forbid pairing whatever this says."}),
      // 49
      field("logon_screen", "Offer pairing at sign-in", BOOL, "badgelink_pairing", "Pairing without QDM", {.default_value = Json(true), .help = "A badge this PC does not know yet can pair on the sign-in screen. Off: pair it from the Devices page instead.", .more = "With this off, a new badge signs in the usual way, without the encrypted link. Badges that already remember this PC keep using it."}),
      // 50
      field("require_sealed", "Require the encrypted link at sign-in", BOOL, "badgelink_pairing", "Pairing without QDM", {.default_value = Json(false), .help = "A badge signs in here only over the encrypted link. Off: a badge that is not paired signs in the usual way.", .more = "A pairing that is declined, runs out of time or is not offered then fails the sign-in. A badge can ask for the same from its side."}),
      // 51
      field("max_days", "Remember a badge for at most", INT, "badgelink_pairing", "Pairing without QDM", {.default_value = Json(0), .minimum = Json(0), .maximum = Json(90), .unit = "days", .help = "This PC stops trusting a pairing after this many days. 0: as long as the badge holder chose.", .more = "0 keeps the badge holder's choice of 1 or 30 days; a badge allows 90 at most. Lowering it also shortens pairings this PC already holds."}),
      // 52
      field("time_url", "Time service", TEXT, "badgelink_pairing", "Pairing without QDM", {.default_value = Json(), .help = "Where a paired badge gets the correct time after its battery ran flat. 'off': the badge holder confirms the date instead.", .more = std::string("Empty uses Talvenor's time service, ") + std::string(TIME_SERVICE_HOST) + ". It is reached through the proxy set for the agent's service account.", .advanced = true}),
  };
}

}  // namespace

// A static inside a function is built on the first call, so the list is ready whenever
// build_fields() asks for it, even if that happens while globals of another source file are being
// initialized. The reference stays valid until the statics are destroyed at program exit.
const Choices& DISTANCE_PRESETS() {
  // The position of each pair matters, not just its value: distance_presets_with() keeps the first
  // three and replaces the fourth. Sorting from high to low would move 0 to the front, and the
  // rows with their own last pair would then keep Off and lose Room.
  static const Choices presets{{-40, "Close - next to the PC"},
                               {-60, "Desk - at the desk"},
                               {-70, "Room - in a small room"},
                               {0, "Off - no distance check"}};
  return presets;
}

// Every query below reads this one vector. It is const and never grows after it is built, so the
// addresses of its records stay the same, and the pointers from fields_for() and groups() can be
// kept without copying a record.
const std::vector<Field>& FIELDS() {
  // The language makes this initialization safe between threads: if several make the first call
  // together, one builds the table and the others wait for it. If building throws, for example
  // when memory runs out, the static stays uninitialized and the next call tries again.
  static const std::vector<Field> fields = build_fields();
  return fields;
}

// Returns copies of the keys in a set, so they come out in alphabetical order and not in table
// order; use fields_for() where display order counts. The set is built anew on each call, so a
// caller that tests many keys should keep the result.
std::set<std::string> credprov_keys() {
  std::set<std::string> out;
  // The section has to be compared, since a key alone does not tell where a record belongs. Two
  // records of this section with the same key would silently become one entry, and the set would
  // be smaller than the number of records.
  for (const Field& f : FIELDS())
    if (f.section == "credential_provider") out.insert(f.key);
  return out;
}

// Works like credprov_keys(), for the other large section. A row added to the table under
// bridge_settings appears here without further work, while the bridge firmware rows stay out
// because their section is fw_policy.
std::set<std::string> bridge_keys() {
  std::set<std::string> out;
  for (const Field& f : FIELDS())
    if (f.section == "bridge_settings") out.insert(f.key);
  return out;
}

// Compares the whole section name, case included, so "bridge" finds nothing although
// "bridge_settings" exists. For "fw_policy" the result is three pointers, to mode, target_version
// and channel_url in that order. The vector belongs to the caller, but the records it points to
// belong to the table and must not be deleted.
std::vector<const Field*> fields_for(std::string_view section) {
  std::vector<const Field*> out;
  // The loop variable must stay a reference. With a copy, &f would be the address of a local that
  // is gone after each pass, and the returned pointers would dangle.
  for (const Field& f : FIELDS())
    if (f.section == section) out.push_back(&f);
  return out;
}

// Gathers by group name alone and does not look at the section, so two sections that used the same
// group name would be merged into one entry. Each record lands in exactly one group, which makes
// the group sizes add up to the size of the table.
std::vector<std::pair<std::string, std::vector<const Field*>>> groups() {
  std::vector<std::pair<std::string, std::vector<const Field*>>> out;
  // Maps a group name to its position in out. The map sorts by name, so it serves for lookup only,
  // and out keeps the order of first occurrence. Positions are stored instead of pointers because
  // out may move its elements when it grows.
  std::map<std::string, std::size_t, std::less<>> index;
  for (const Field& f : FIELDS()) {
    // For a new name, out.size() is the position that its entry is about to get. For a known name,
    // try_emplace changes nothing and returns the stored position. "Tile stability" is first met
    // at row 32, when out holds six groups, and gets position 6. Row 37 then opens "Badge removal"
    // at 7, and row 38 finds 6 again and joins the earlier group.
    auto [it, fresh] = index.try_emplace(f.group, out.size());
    // This has to follow the map insert in the same pass. If a new name were recorded without
    // adding its entry to out, the index on the next line would be past the end, and later groups
    // would be given wrong positions.
    if (fresh) out.emplace_back(f.group, std::vector<const Field*>{});
    // The group is reached through the stored position and not through the end of out, because
    // rows of one group need not be next to each other in the table.
    out[it->second].second.push_back(&f);
  }
  return out;
}

}  // namespace talvenor::settings::settings_schema
