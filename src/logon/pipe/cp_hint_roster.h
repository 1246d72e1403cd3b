// The badge hint roster: which badges the logon screen shows as tiles.
//
// On every refresh the roster takes the badge observations of the moment and
// what its sources say (this machine's own devices, connected and USB-attached
// badges, names, refusals, readiness), filters and holds badges against signal
// noise, caps the number of tiles, gives each tile its texts, state and action,
// and publishes the new list when it changed. It also builds the HINTS payload,
// turns hint ids back into badge addresses and explains its verdicts in a debug
// snapshot.
//
// Time: badge observations carry wall-clock stamps, so freshness, the signal
// peak window and ages are measured on the wall clock. Every interval the
// roster measures itself (dwell, disconnect grace, arrival debounce, the
// displayed-signal interval, how long a departed hint id stays resolvable) is
// measured on the monotonic clock, so setting the system time neither freezes
// nor ends them.
//
// Threads: one re-entrant lock guards all roster state; a refresh holds it for
// the whole pass, source calls included, so a source must never wait on a
// thread that needs the roster. Lock order: the roster lock, then the language
// and trace-level module locks. The bridge-status source is only called with
// the roster lock released. The roster runs no thread of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logon/names/cp_badge_names.h"

namespace talvenor::core {
class Clock;
}

namespace talvenor::logon::cp_hint_roster {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.cp_hint_roster";

// ---- Constants -------------------------------------------------------------------

inline constexpr std::string_view STATE_ADVERTISING = "advertising";
inline constexpr std::string_view STATE_CONNECTING = "connecting";
inline constexpr std::string_view STATE_CONNECTED = "connected";
inline constexpr std::string_view STATE_READY = "ready";
inline constexpr std::string_view STATE_FAILED = "failed";
inline constexpr std::string_view STATE_UNKNOWN = "unknown";

inline constexpr std::int64_t RSSI_UNKNOWN = -127;
inline constexpr std::string_view SLOT_USB = "usb";
inline constexpr std::string_view TRANSPORT_BLE = "ble";
inline constexpr std::string_view TRANSPORT_USB = "usb";
inline constexpr double RSSI_PEAK_WINDOW_SEC = 10.0;
inline constexpr double CONNECT_HINT_GRACE_SEC = 15.0;
inline constexpr std::size_t DEBUG_CANDIDATES_MAX = 40;

inline constexpr std::string_view VERDICT_SHOWN = "shown";
inline constexpr std::string_view VERDICT_EXCLUDED_LOCAL = "excluded_local";
inline constexpr std::string_view VERDICT_BELOW_RSSI = "below_rssi";
inline constexpr std::string_view VERDICT_STALE = "stale";
inline constexpr std::string_view VERDICT_ARRIVAL_PENDING = "arrival_pending";
inline constexpr std::string_view VERDICT_OVER_CAP = "over_cap";
inline constexpr std::string_view VERDICT_UNNAMED_HIDDEN = "unnamed_hidden";

// The name display words: the badge names' one list.
inline constexpr const auto& NAME_DISPLAY_VALUES = cp_badge_names::NAME_DISPLAY_POLICIES;

// ---- Configuration -----------------------------------------------------------------

// The roster's settings. A value: built with defaults, by from_dict or by
// merged, and never changed afterwards; the roster holds it as a
// shared_ptr<const RosterConfig> and replaces it whole.
struct RosterConfig {
  bool enabled = false;
  std::int64_t rssi_min = -70;
  std::int64_t rssi_hysteresis_db = 6;
  double membership_dwell_sec = 10.0;
  double arrival_debounce_sec = 0.0;
  double disconnect_grace_sec = 10.0;
  std::int64_t max_tiles = 5;
  double freshness_sec = 10.0;
  double hint_ttl_sec = 120.0;
  bool named_only = false;
  bool show_unknown_as_generic = true;
  std::string name_display = "full";
  bool name_from_credential = true;
  bool offer_fido_action = true;
  bool auto_connect_on_select = true;
  bool auto_fido_after_connect = false;
  bool show_diagnostics = false;
  bool sort_by_signal = false;
  std::int64_t rssi_display_step = 1;
  double rssi_display_interval_sec = 2.0;
  std::int64_t rssi_display_delta_db = 2;
  std::string badge_absent_action = "lock";

  bool operator==(const RosterConfig&) const = default;

  // The defaults with `d` (an object, or null) laid over them.
  static RosterConfig from_dict(const Json& d);
  // A copy with `d` laid over it; unusable values are logged ("keeping") and
  // skipped. Never throws for a value in `d`.
  RosterConfig merged(const Json& d) const;

  // The fields in declaration order, each with its value as JSON.
  std::vector<std::pair<std::string_view, Json>> field_table() const;
  // The same as one JSON object.
  Json to_dict() const;
};

// The field names in declaration order.
extern const std::array<std::string_view, 22> ROSTER_FIELDS;

// One of NAME_DISPLAY_VALUES for `value` (trimmed, lower-cased), else `default_value`.
std::string normalize_name_display(const Json& value, std::string_view default_value = "full");
// A boolean unchanged, an integer as != 0; anything else logs and gives `default_value`.
bool _as_bool(const Json& value, bool default_value);

// ---- Hint ------------------------------------------------------------------------------

// One logon tile.
struct Hint {
  std::string hint_id;
  std::string mac;
  std::string display;
  std::string subtitle;
  std::string state = std::string(STATE_ADVERTISING);
  std::int64_t rssi = 0;
  std::int64_t rssi_peak = RSSI_UNKNOWN;
  bool known = false;
  std::string sid;
  std::int64_t hw_version = 0;
  std::string fw_version;
  std::string action_label;
  std::uint32_t avatar_seed = 0;
  std::string piv_container;
  std::string action = "connect";
  std::string transport;
  std::string reader;
  // Wall seconds of the roster's clock when the roster made the hint; a
  // hint made elsewhere carries 0 until stamped.
  double issued_at = 0.0;

  // The 16-member wire object; mac and issued_at are never sent.
  Json to_wire() const;
};

// ---- Parsed observation and evaluation record ---------------------------------

// One badge observation, parsed: address (upper-cased), hardware version,
// firmware version, signal (dBm), advertised name, last-seen wall time.
struct ParsedObs {
  std::string mac;
  std::int64_t hw_version = 0;
  std::string fw_version;
  std::int64_t rssi = RSSI_UNKNOWN;
  std::string name;
  double last_seen = 0.0;
  bool operator==(const ParsedObs&) const = default;
};

// What the last evaluation decided about one candidate. `extra` is null, the
// seconds of an arrival wait, or the name gate's word; `held` is empty,
// "dwell" or "grace".
struct Eval {
  ParsedObs obs;
  std::string verdict;
  Json extra = nullptr;
  std::string held;
  bool synth = false;
};

// ---- Presentation helpers ---------------------------------------------------------

// First 4 bytes (big-endian) of SHA-256 of the normalised ASCII address; 0 for "".
std::uint32_t avatar_seed_for(std::string_view mac);
// `rssi` rounded to a multiple of `step` (ties to even); unchanged for step <= 1.
std::int64_t quantise_rssi(std::int64_t rssi, std::int64_t step);
// The generated friendly name of the badge, "" when it cannot be had.
std::string _friendly_name(const std::string& mac);
// The name record shaped by the name-display policy; the record itself when
// that fails; an empty object when the policy gives nothing.
Json _shape_name(const std::string& policy, const Json& resolved, const std::string& mac);
// True when the advertised name only repeats the address.
bool _is_redundant_adv_name(std::string_view name, std::string_view mac);
// The last ":"-separated group of the address, upper-cased; "??" when empty.
std::string _mac_tail(std::string_view mac);
// "-" to ":", upper case (the roster's collection look-ups).
std::string norm_mac(std::string_view mac);

// Debug-snapshot formatters; they never throw.
std::int64_t _dbg_int(const Json& value, std::int64_t default_value = 0);
std::optional<double> _dbg_num(const Json& value);
std::optional<double> _dbg_secs(const Json& value);
std::optional<std::string> _dbg_slot(const Json& value);

// ---- Roster ----------------------------------------------------------------------------

// The sources a roster reads. Each takes/returns JSON; an empty function is an
// absent source. A source that throws is logged and counts as absent.
struct RosterSources {
  std::function<Json(const std::string& mac)> name_lookup;       // name record or null
  std::function<Json(const std::string& mac)> container_lookup;  // PIV container text
  std::function<Json()> exclude_macs;                            // list of own addresses
  std::function<Json()> connected_macs;                          // {address: slot}
  std::function<Json()> bridge_status;                           // {"count", "scanning"}
  std::function<Json()> usb_badges;                              // {address: reader}
  std::function<Json(const std::string& mac)> not_ready;         // true while held back
  std::function<Json(const std::string& mac)> refused;           // reason text or null
};

// Fills its argument with secure random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

class HintRoster {
 public:
  struct Options {
    std::shared_ptr<const RosterConfig> config;  // null: all defaults (disabled)
    RosterSources sources;
    const core::Clock* clock = nullptr;  // null: the system clock; must outlive the roster
    RandomSource random;                 // empty: core::random_bytes
  };

  HintRoster();
  explicit HintRoster(Options options);
  HintRoster(const HintRoster&) = delete;
  HintRoster& operator=(const HintRoster&) = delete;

  // The installed configuration (never null).
  std::shared_ptr<const RosterConfig> config() const;
  // Installs `cfg`; switching from enabled to disabled resets the tracking.
  void set_config(std::shared_ptr<const RosterConfig> cfg);
  void set_config(const RosterConfig& cfg) { set_config(std::make_shared<const RosterConfig>(cfg)); }
  // Replaces the USB-badge source (an empty function detaches it).
  void set_usb_source(std::function<Json()> source);
  std::int64_t generation() const;

  // One pass over `observations`, a JSON array of [address, hw, fw, rssi,
  // name, last_seen] arrays. True when the tile list had a counted change.
  bool refresh(const Json& observations);
  // A copy of the published tiles, in order.
  std::vector<Hint> hints() const;
  // The HINTS payload: generation, hints, policy, and bridge when known.
  Json wire_payload() const;

  // Hint id to address: on screen, or departed no longer than hint_ttl_sec ago.
  std::optional<std::string> resolve(std::string_view hint_id);
  // Hint id to address: on screen, or departed no longer than `grace_sec` ago.
  std::optional<std::string> resolve_for_connect(std::string_view hint_id,
                                                 double grace_sec = CONNECT_HINT_GRACE_SEC) const;
  // Sets a published tile's state; true (and a generation step) when it changed.
  bool set_state(std::string_view hint_id, std::string_view state);
  // The address of a tile on screen now.
  std::optional<std::string> mac_of_visible(std::string_view hint_id) const;

  // The debug document; the error document when it cannot be built.
  Json debug_snapshot() const;

  // ---- Internal (public for tests) ----

  // Guarded source look-ups, neutral answers on absence or failure.
  static std::optional<ParsedObs> _parse_obs(const Json& obs);
  void _note_rssi(const ParsedObs& p, double now);
  std::int64_t _rssi_peak(const std::string& mac, double now);
  // When the wall clock went back since the last history call, readings
  // stamped after `now` go: the window alone would keep them until the clock
  // caught up.
  void _rssi_clock_check(double now);
  std::string _id_for(const std::string& mac);
  std::optional<std::string> _refused_here(const std::string& mac) const;
  bool _held(const std::string& mac) const;
  std::vector<std::pair<std::string, Json>> _connected_lookup() const;
  std::vector<std::pair<std::string, std::string>> _usb_lookup() const;
  std::set<std::string> _excluded_macs() const;
  std::string _piv_container_for(const std::string& mac) const;
  Json _resolve_name(const std::string& mac) const;
  std::optional<Json> _bridge_status_snapshot() const;

  std::pair<bool, std::string> _diff_reason(const std::vector<Hint>& next, bool order_matters = false) const;
  bool _differs(const std::vector<Hint>& next, bool order_matters = false) const;
  bool _silent_drift(const std::vector<Hint>& next) const;
  // `wall_now` prunes the signal history of badges no longer heard.
  void _expire(double mono_now, double wall_now);
  void _reset_tracking();

  Json _debug_snapshot_locked() const;
  Json _debug_snapshot_error(std::string_view type_name) const;
  static std::string _debug_detail(const Eval& ev, std::int64_t rssi, std::optional<double> age,
                                   std::int64_t floor, const std::optional<std::string>& slot,
                                   bool was_on_screen, const RosterConfig& cfg, std::int64_t cap,
                                   std::optional<std::int64_t> weakest_kept);

  // Clock readings: wall seconds since 1970, monotonic seconds.
  double _wall_now() const;
  double _mono_now() const;

  // Read-only views of the tracking state (tests and the snapshot).
  struct Departed {
    std::string mac;
    double left_mono = 0.0;  // monotonic time the tile left the list
  };
  struct Tracking {
    std::map<std::string, Departed> recent;
    std::map<std::string, std::string> id_by_mac;
    std::map<std::string, std::int64_t> shown_rssi;
    std::optional<double> shown_rssi_at;  // monotonic; empty: never
    std::unordered_map<std::string, std::map<double, std::int64_t>> rssi_hist;  // wall stamps
    std::optional<double> rssi_hist_wall;  // wall time of the latest history call
    std::map<std::string, double> shown_since;      // monotonic
    std::set<std::string> prev_connected;
    std::map<std::string, double> disconnected_at;  // monotonic
    std::map<std::string, double> eligible_since;   // monotonic
  };
  Tracking _tracking() const;

 private:
  struct Pass;
  friend struct Pass;

  void keep_evaluation(double wall_now, double mono_now, std::shared_ptr<const RosterConfig> cfg,
                       std::unordered_map<std::string, Eval> evals, std::set<std::string> on_screen,
                       std::set<std::string> graced, std::vector<std::pair<std::string, Json>> connected);

  mutable std::recursive_mutex lock_;  // guards every field below
  std::shared_ptr<const RosterConfig> cfg_;
  RosterSources src_;
  const core::Clock* clock_;
  RandomSource random_;

  std::vector<Hint> hints_;
  std::map<std::string, std::size_t, std::less<>> by_id_;  // hint id -> index in hints_
  std::int64_t generation_ = 0;
  Tracking t_;

  // The last evaluation (debug snapshot).
  std::optional<double> eval_at_;       // wall
  std::optional<double> eval_at_mono_;  // monotonic, for on-screen durations
  std::shared_ptr<const RosterConfig> eval_cfg_;
  std::unordered_map<std::string, Eval> evals_;
  std::set<std::string> eval_on_screen_;
  std::set<std::string> eval_graced_;
  std::vector<std::pair<std::string, Json>> eval_connected_;
  std::optional<std::pair<std::string, double>> last_change_;  // reason, wall time
};

}  // namespace talvenor::logon::cp_hint_roster
