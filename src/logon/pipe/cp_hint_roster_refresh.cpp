// The roster pass: observation intake and source look-ups, candidate
// evaluation, tile order and cap, tile texts, change detection and expiry.
#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/cp_l10n.h"

namespace talvenor::logon::cp_hint_roster {

namespace pytext = core::pytext;
using core::json::member;
using core::json::truthy;
using detail::log;
using detail::Ordered;

namespace {

constexpr std::string_view kSep = "  \xE2\x80\xA2  ";  // two blanks, U+2022, two blanks
constexpr std::int64_t kPositionLast = 1073741824;      // 2^30

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The integer of an observation field (Python's int()); empty text is the
// caller's business.
std::int64_t obs_int(const Json& v) {
  std::optional<std::int64_t> i = detail::to_int(v);
  if (!i) throw std::invalid_argument("not an integer");
  return *i;
}

bool is_empty_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// The slot's connection rank: USB, then primary, then other slots, then none.
int rank_of_slot(const Json* slot) {
  if (slot == nullptr || !truthy(*slot)) return 2;
  if (slot->is_string()) {
    const auto& s = slot->get_ref<const std::string&>();
    if (s == SLOT_USB) return -1;
    if (s == "primary") return 0;
  }
  return 1;
}

bool slot_is(const Json* slot, std::string_view text) {
  return slot != nullptr && slot->is_string() && slot->get_ref<const std::string&>() == text;
}

std::string l10n(std::string_view key) { return cp_l10n::t(key); }

}  // namespace

// ---- Observation intake ------------------------------------------------------------

std::optional<ParsedObs> HintRoster::_parse_obs(const Json& obs) {
  try {
    if (!obs.is_array()) throw std::invalid_argument("not a sequence");
    const Json& first = obs.at(0);
    if (!truthy(first)) return std::nullopt;
    const std::size_t n = obs.size();
    ParsedObs p;
    if (n > 1 && !obs[1].is_null() && !is_empty_text(obs[1])) p.hw_version = obs_int(obs[1]);
    if (n > 2 && !obs[2].is_null()) p.fw_version = detail::text_of(obs[2]);
    if (n > 3 && !obs[3].is_null()) p.rssi = obs_int(obs[3]);
    if (n > 4 && !obs[4].is_null()) p.name = detail::text_of(obs[4]);
    if (n > 5 && truthy(obs[5])) {
      const std::optional<double> t = detail::to_float(obs[5]);
      if (!t) throw std::invalid_argument("last_seen is not a number");
      p.last_seen = *t;
    }
    if (!std::isfinite(p.last_seen)) throw std::invalid_argument("last_seen is not finite");
    p.mac = pytext::upper(detail::text_of(first));
    return p;
  } catch (const std::exception&) {
    log().debug("cp_hints: ignoring malformed observation %r", pytext::PyValue(obs));
    return std::nullopt;
  }
}

void HintRoster::_note_rssi(const ParsedObs& p, double now) {
  if (p.rssi <= RSSI_UNKNOWN) return;
  const double t = p.last_seen != 0.0 ? p.last_seen : now;
  if (now - t > RSSI_PEAK_WINDOW_SEC) return;
  _rssi_clock_check(now);
  auto& readings = t_.rssi_hist[p.mac];
  auto [it, added] = readings.try_emplace(t, p.rssi);
  if (!added) it->second = std::max(it->second, p.rssi);
  std::erase_if(readings, [&](const auto& e) { return now - e.first > RSSI_PEAK_WINDOW_SEC; });
}

void HintRoster::_rssi_clock_check(double now) {
  if (t_.rssi_hist_wall && now < *t_.rssi_hist_wall) {
    for (auto& [mac, readings] : t_.rssi_hist) {
      readings.erase(readings.upper_bound(now), readings.end());
    }
  }
  t_.rssi_hist_wall = now;
}

std::int64_t HintRoster::_rssi_peak(const std::string& mac, double now) {
  _rssi_clock_check(now);
  auto hist = t_.rssi_hist.find(mac);
  if (hist == t_.rssi_hist.end() || hist->second.empty()) return RSSI_UNKNOWN;
  std::erase_if(hist->second, [&](const auto& e) { return now - e.first > RSSI_PEAK_WINDOW_SEC; });
  std::int64_t peak = RSSI_UNKNOWN;
  for (const auto& [stamp, rssi] : hist->second) peak = std::max(peak, rssi);
  return peak;
}

std::string HintRoster::_id_for(const std::string& mac) {
  auto it = t_.id_by_mac.find(mac);
  if (it != t_.id_by_mac.end() && !it->second.empty()) return it->second;
  std::array<std::uint8_t, 16> bytes{};
  random_(bytes);
  std::string id = "h-" + hex_lower(bytes);
  t_.id_by_mac[mac] = id;
  return id;
}

// ---- Guarded source look-ups ----------------------------------------------------------

std::optional<std::string> HintRoster::_refused_here(const std::string& mac) const {
  if (!src_.refused) return std::nullopt;
  try {
    const Json why = src_.refused(mac);
    if (!truthy(why)) return std::nullopt;
    if (why.is_string()) return why.get<std::string>();
    return std::string("not_badgelink");
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: refusal check failed");
    return std::nullopt;
  }
}

bool HintRoster::_held(const std::string& mac) const {
  if (!src_.not_ready) return false;
  try {
    return truthy(src_.not_ready(mac));
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: readiness check failed");
    return false;
  }
}

std::vector<std::pair<std::string, Json>> HintRoster::_connected_lookup() const {
  if (!src_.connected_macs) return {};
  try {
    const Json answer = src_.connected_macs();
    if (!truthy(answer)) return {};
    if (!answer.is_object()) throw std::invalid_argument("connected badges: not a map");
    Ordered<Json> out;
    for (const auto& [mac, slot] : answer.items()) out.set(norm_mac(mac), slot);
    return std::move(out).take();
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: connected-state lookup failed");
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> HintRoster::_usb_lookup() const {
  if (!src_.usb_badges) return {};
  try {
    const Json answer = src_.usb_badges();
    if (!truthy(answer)) return {};
    if (!answer.is_object()) throw std::invalid_argument("USB badges: not a map");
    Ordered<std::string> out;
    for (const auto& [mac, reader] : answer.items()) {
      out.set(norm_mac(mac), truthy(reader) ? detail::text_of(reader) : std::string());
    }
    return std::move(out).take();
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: USB badge lookup failed");
    return {};
  }
}

std::set<std::string> HintRoster::_excluded_macs() const {
  if (!src_.exclude_macs) return {};
  try {
    const Json answer = src_.exclude_macs();
    if (!truthy(answer)) return {};
    std::set<std::string> out;
    if (answer.is_array()) {
      for (const Json& e : answer) out.insert(norm_mac(detail::text_of(e)));
    } else if (answer.is_object()) {
      for (const auto& [key, value] : answer.items()) out.insert(norm_mac(key));
    } else {
      throw std::invalid_argument("excluded addresses: not a collection");
    }
    return out;
  } catch (...) {
    log().log_exception(detail::kWarning,
                        "cp_hints: exclusion source failed; local devices may appear as hints");
    return {};
  }
}

std::string HintRoster::_piv_container_for(const std::string& mac) const {
  if (!src_.container_lookup) return "";
  try {
    const Json answer = src_.container_lookup(mac);
    return truthy(answer) ? detail::text_of(answer) : std::string();
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: container lookup failed for %s", mac);
    return "";
  }
}

Json HintRoster::_resolve_name(const std::string& mac) const {
  if (!src_.name_lookup) return nullptr;
  try {
    return src_.name_lookup(mac);
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: name lookup failed for %s", mac);
    return nullptr;
  }
}

// ---- The pass --------------------------------------------------------------------------

struct HintRoster::Pass {
  HintRoster& r;
  double now;   // wall: observation stamps
  double mono;  // monotonic: the roster's own intervals
  std::shared_ptr<const RosterConfig> cfg_ptr;
  const RosterConfig& cfg;

  std::set<std::string> excluded;
  Ordered<Json> connected;
  Ordered<std::string> usb;
  std::set<std::string> on_screen;
  std::set<std::string> graced;
  bool signal_refresh = false;
  std::int64_t keep_floor = 0;
  std::unordered_map<std::string, Eval> evals;
  std::unordered_map<std::string, Json> resolved_by_mac;
  std::unordered_set<std::string_view> arriving;  // keys of the pass's observations
  std::vector<ParsedObs> candidates;

  Pass(HintRoster& roster, double wall, double monotonic, std::shared_ptr<const RosterConfig> c)
      : r(roster), now(wall), mono(monotonic), cfg_ptr(std::move(c)), cfg(*cfg_ptr) {}

  const Json& resolve_name(const std::string& mac) {
    auto it = resolved_by_mac.find(mac);
    if (it == resolved_by_mac.end()) it = resolved_by_mac.emplace(mac, r._resolve_name(mac)).first;
    return it->second;
  }

  std::optional<std::string> hidden_by_name(const std::string& mac) {
    if (!(cfg.named_only || !cfg.show_unknown_as_generic)) return std::nullopt;
    if (truthy(resolve_name(mac))) return std::nullopt;
    return std::string(cfg.show_unknown_as_generic ? "named_only" : "generic_off");
  }

  void record(const ParsedObs& p, std::string_view verdict, Json extra = nullptr, std::string held = "",
              bool synth = false) {
    Eval& e = evals[p.mac];
    e.obs = p;
    e.verdict = verdict;
    e.extra = std::move(extra);
    e.held = std::move(held);
    e.synth = synth;
  }

  int conn_rank(const std::string& mac) const { return rank_of_slot(connected.find(mac)); }

  void prepare(const Json& observations, Ordered<ParsedObs>& deduped);
  void evaluate(const Ordered<ParsedObs>& deduped);
  std::vector<ParsedObs> order_and_cap();
  Hint build_tile(const ParsedObs& o);
};

void HintRoster::Pass::prepare(const Json& observations, Ordered<ParsedObs>& deduped) {
  excluded = r._excluded_macs();
  for (auto& [mac, slot] : r._connected_lookup()) connected.set(mac, std::move(slot));
  for (auto& [mac, reader] : r._usb_lookup()) usb.set(mac, std::move(reader));

  // A badge attached by USB is shown even when listed as this machine's own;
  // the address it reports in reverse byte order is not a second badge.
  for (const auto& [mac, reader] : usb.items()) excluded.erase(mac);
  for (const auto& [mac, reader] : usb.items()) {
    connected.set(mac, std::string(SLOT_USB));
    std::vector<std::string_view> groups;
    std::string_view rest = mac;
    for (std::size_t cut; (cut = rest.find(':')) != std::string_view::npos; rest.remove_prefix(cut + 1)) {
      groups.push_back(rest.substr(0, cut));
    }
    groups.push_back(rest);
    std::string reversed;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (!reversed.empty() || it != groups.rbegin()) reversed += ':';
      reversed += *it;
    }
    // A palindromic address reversed is itself: keep its USB entry.
    if (reversed != mac) connected.erase(reversed);
  }

  for (const Hint& h : r.hints_) on_screen.insert(h.mac);

  // Disconnect grace, on the monotonic clock.
  auto& t = r.t_;
  for (const std::string& mac : t.prev_connected) {
    if (!connected.contains(mac) && on_screen.count(mac)) t.disconnected_at[mac] = mono;
  }
  std::erase_if(t.disconnected_at, [&](const auto& e) {
    return connected.contains(e.first) || mono - e.second >= cfg.disconnect_grace_sec;
  });
  t.prev_connected.clear();
  for (const auto& [mac, slot] : connected.items()) t.prev_connected.insert(mac);
  for (const auto& [mac, at] : t.disconnected_at) graced.insert(mac);

  // The displayed signal may move when it never moved or the interval passed.
  signal_refresh = !t.shown_rssi_at || mono - *t.shown_rssi_at >= cfg.rssi_display_interval_sec;
  if (signal_refresh) t.shown_rssi_at = mono;

  keep_floor = detail::sat_sub(cfg.rssi_min, std::max<std::int64_t>(0, cfg.rssi_hysteresis_db));

  // One observation per address: the strongest, then the newest; the first on ties.
  auto take = [&](const Json& element) {
    std::optional<ParsedObs> p = _parse_obs(element);
    if (!p) return;
    const ParsedObs* kept = deduped.find(p->mac);
    r._note_rssi(*p, now);
    if (kept == nullptr || p->rssi > kept->rssi || (p->rssi == kept->rssi && p->last_seen > kept->last_seen)) {
      const std::string key = p->mac;
      deduped.set(key, std::move(*p));
    }
  };
  if (observations.is_array()) {
    for (const Json& element : observations) take(element);
  } else if (!observations.is_null()) {
    take(observations);  // not a list: one malformed observation
  }
}

void HintRoster::Pass::evaluate(const Ordered<ParsedObs>& deduped) {
  auto& t = r.t_;
  for (const auto& [mac, p] : deduped.items()) {
    if (excluded.count(mac)) {
      record(p, VERDICT_EXCLUDED_LOCAL);
      continue;
    }
    const bool is_on_screen = on_screen.count(mac) != 0;
    // No shown-since time means no dwell.
    auto since = t.shown_since.find(mac);
    const bool dwelling =
        is_on_screen && since != t.shown_since.end() && mono - since->second < cfg.membership_dwell_sec;
    const bool held = dwelling || graced.count(mac) != 0;
    const bool connected_now = connected.contains(mac);
    const std::int64_t floor = is_on_screen ? keep_floor : cfg.rssi_min;
    const bool weak = p.rssi < floor;
    if (weak && !held && !connected_now) {
      record(p, VERDICT_BELOW_RSSI);
      continue;
    }
    const bool stale = p.last_seen != 0.0 && now - p.last_seen > cfg.freshness_sec;
    if (stale && !held && !connected_now) {
      record(p, VERDICT_STALE);
      continue;
    }
    if (auto why = hidden_by_name(mac)) {
      record(p, VERDICT_UNNAMED_HIDDEN, *why);
      continue;
    }
    if (!is_on_screen) {
      const double first = t.eligible_since.try_emplace(mac, mono).first->second;
      arriving.insert(mac);
      if (mono - first < cfg.arrival_debounce_sec) {
        record(p, VERDICT_ARRIVAL_PENDING, mono - first);
        continue;
      }
    }
    candidates.push_back(p);
    std::string h;
    if (!connected_now && (weak || stale)) h = graced.count(mac) ? "grace" : "dwell";
    record(p, VERDICT_OVER_CAP, nullptr, h);
  }
  std::erase_if(t.eligible_since, [&](const auto& e) { return arriving.count(std::string_view(e.first)) == 0; });

  std::unordered_set<std::string> seen(excluded.begin(), excluded.end());
  for (const ParsedObs& c : candidates) seen.insert(c.mac);

  auto previous_tile = [&](const std::string& mac) -> const Hint* {
    for (const Hint& h : r.hints_) {
      if (h.mac == mac) return &h;
    }
    return nullptr;
  };
  auto from_tile = [&](const std::string& mac, const Hint& tile) {
    return ParsedObs{mac, tile.hw_version, tile.fw_version, tile.rssi, "", now};
  };

  for (const std::string& mac : graced) {
    if (seen.count(mac)) continue;
    const Hint* tile = previous_tile(mac);
    if (tile == nullptr) continue;
    const ParsedObs entry = from_tile(mac, *tile);
    if (auto why = hidden_by_name(mac)) {
      record(entry, VERDICT_UNNAMED_HIDDEN, *why, "", true);
      continue;
    }
    candidates.push_back(entry);
    record(entry, VERDICT_OVER_CAP, nullptr, "grace", true);
    seen.insert(mac);
  }

  if (connected.empty()) return;
  std::map<std::string, std::size_t> slot_counts;
  // Slots are counted by their JSON text; a slot from a source may hold any
  // bytes, so the text never refuses invalid UTF-8.
  auto slot_key = [](const Json& slot) { return slot.dump(-1, ' ', false, Json::error_handler_t::replace); };
  for (const auto& [mac, slot] : connected.items()) ++slot_counts[slot_key(slot)];
  for (const auto& [mac, slot] : connected.items()) {
    if (seen.count(mac)) continue;
    ParsedObs entry;
    if (const Hint* tile = previous_tile(mac)) {
      entry = from_tile(mac, *tile);
    } else if (slot_is(&slot, SLOT_USB) || slot_counts[slot_key(slot)] == 1) {
      entry = ParsedObs{mac, 0, "", RSSI_UNKNOWN, "", now};
    } else {
      continue;  // shares its slot with other badges and never had a tile
    }
    if (auto why = hidden_by_name(mac)) {
      record(entry, VERDICT_UNNAMED_HIDDEN, *why, "", true);
      continue;
    }
    candidates.push_back(entry);
    record(entry, VERDICT_OVER_CAP, nullptr, "", true);
    seen.insert(mac);
  }
}

std::vector<ParsedObs> HintRoster::Pass::order_and_cap() {
  auto by_signal = [&](const ParsedObs& a, const ParsedObs& b) {
    const int ra = conn_rank(a.mac);
    const int rb = conn_rank(b.mac);
    if (ra != rb) return ra < rb;
    return a.rssi > b.rssi;
  };
  // Sort indices with the ranks worked out once: the candidates stay in place.
  struct Ranked {
    int rank;
    std::int64_t rssi;
    std::size_t index;
  };
  std::vector<Ranked> order;
  order.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    order.push_back(Ranked{conn_rank(candidates[i].mac), candidates[i].rssi, i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.rssi > b.rssi;
  });

  std::map<std::string, std::int64_t> position;
  for (std::size_t i = 0; i < r.hints_.size(); ++i) position[r.hints_[i].mac] = static_cast<std::int64_t>(i);

  const std::int64_t cap = std::max<std::int64_t>(0, cfg.max_tiles);
  std::vector<std::size_t> conn, kept, fresh;
  for (const Ranked& o : order) {
    const std::string& mac = candidates[o.index].mac;
    if (connected.contains(mac)) {
      conn.push_back(o.index);
    } else if (position.count(mac)) {
      kept.push_back(o.index);
    } else {
      fresh.push_back(o.index);
    }
  }
  const std::int64_t room = std::max<std::int64_t>(0, cap - static_cast<std::int64_t>(conn.size()));
  const std::int64_t fresh_room = std::max<std::int64_t>(0, room - static_cast<std::int64_t>(kept.size()));
  std::vector<ParsedObs> shown;
  for (std::size_t i : conn) shown.push_back(std::move(candidates[i]));
  for (std::size_t i = 0; i < kept.size() && static_cast<std::int64_t>(i) < room; ++i) {
    shown.push_back(std::move(candidates[kept[i]]));
  }
  for (std::size_t i = 0; i < fresh.size() && static_cast<std::int64_t>(i) < fresh_room; ++i) {
    shown.push_back(std::move(candidates[fresh[i]]));
  }
  if (static_cast<std::int64_t>(shown.size()) > cap) shown.resize(static_cast<std::size_t>(cap));

  bool same_members = true;
  if (cfg.sort_by_signal) {
    std::set<std::string> now_members;
    for (const ParsedObs& o : shown) now_members.insert(o.mac);
    std::set<std::string> prev_members;
    for (const Hint& h : r.hints_) prev_members.insert(h.mac);
    same_members = now_members == prev_members;
  }
  if (cfg.sort_by_signal && !same_members) {
    std::stable_sort(shown.begin(), shown.end(), by_signal);
  } else {
    auto key = [&](const ParsedObs& o) {
      auto it = position.find(o.mac);
      if (it != position.end()) return std::pair<std::int64_t, std::int64_t>(1, it->second);
      return std::pair<std::int64_t, std::int64_t>(conn_rank(o.mac), kPositionLast);
    };
    std::stable_sort(shown.begin(), shown.end(),
                     [&](const ParsedObs& a, const ParsedObs& b) { return key(a) < key(b); });
  }
  return shown;
}

Hint HintRoster::Pass::build_tile(const ParsedObs& o) {
  const std::string& mac = o.mac;
  Json resolved = resolve_name(mac);
  if (truthy(resolved)) {
    const Json* from_credential = member(resolved, "from_credential");
    if (from_credential != nullptr && truthy(*from_credential) && !cfg.name_from_credential) resolved = nullptr;
  }
  const bool known = truthy(resolved);
  auto fallback = [&] {
    std::string friendly = _friendly_name(mac);
    if (!friendly.empty()) return friendly;
    return "Talvenor badge (" + _mac_tail(mac) + ")";
  };
  auto text_member = [](const Json& map, std::string_view key) {
    const Json* v = member(map, key);
    return v != nullptr && truthy(*v) ? detail::text_of(*v) : std::string();
  };

  std::string title;
  std::string subtitle;
  std::string sid;
  if (known) {
    const Json shaped = _shape_name(cfg.name_display, resolved, mac);
    title = text_member(shaped, "display");
    if (title.empty()) title = fallback();
    subtitle = text_member(shaped, "subtitle");
    sid = text_member(shaped, "sid");
  } else {
    title = fallback();
    if (!_is_redundant_adv_name(o.name, mac)) subtitle = o.name;
    if (subtitle.empty() && !cfg.show_diagnostics) subtitle = l10n("tile_not_registered");
  }

  if (cfg.show_diagnostics) {
    auto& shown_rssi = r.t_.shown_rssi;
    auto it = shown_rssi.find(mac);
    if (it == shown_rssi.end()) {
      it = shown_rssi.emplace(mac, quantise_rssi(o.rssi, cfg.rssi_display_step)).first;
    } else if (signal_refresh) {
      const std::int64_t diff = detail::sat_sub(o.rssi, it->second);
      const std::int64_t magnitude = diff == INT64_MIN ? INT64_MAX : std::abs(diff);
      if (magnitude >= cfg.rssi_display_delta_db) it->second = quantise_rssi(o.rssi, cfg.rssi_display_step);
    }
    if (it->second > RSSI_UNKNOWN) title += "  " + std::to_string(it->second);
    std::string line = mac;
    if (o.hw_version != 0) line += std::string(kSep) + "hw " + std::to_string(o.hw_version);
    if (!o.fw_version.empty()) line += std::string(kSep) + "fw " + o.fw_version;
    subtitle = subtitle.empty() ? line : subtitle + std::string(kSep) + line;
  }

  Hint h;
  const Json* slot = connected.find(mac);
  if (slot_is(slot, SLOT_USB)) {
    h.state = STATE_CONNECTED;
    h.action_label = cfg.offer_fido_action ? l10n("action_fido") : "";
    h.action = cfg.offer_fido_action ? "fido" : "";
    h.transport = TRANSPORT_USB;
    if (const std::string* reader = usb.find(mac)) h.reader = *reader;
    subtitle = subtitle.empty() ? l10n("tile_usb") : l10n("tile_usb") + std::string(kSep) + subtitle;
  } else if (slot_is(slot, "primary")) {
    if (std::optional<std::string> why = r._refused_here(mac); why && !why->empty()) {
      h.state = STATE_FAILED;
      h.action_label = *why == "retired" ? l10n("badge_retired") : l10n("badge_not_allowed");
      h.action = "";
    } else if (r._held(mac)) {
      h.state = STATE_CONNECTING;
      h.action_label = l10n("connecting");
      h.action = "";
    } else {
      h.state = STATE_CONNECTED;
      h.action_label = cfg.offer_fido_action ? l10n("action_fido") : l10n("action_disconnect");
      h.action = cfg.offer_fido_action ? "fido" : "disconnect";
      subtitle = subtitle.empty() ? l10n("hint_pick_seckey") : l10n("hint_pick_seckey") + std::string(kSep) + subtitle;
    }
  } else if (slot != nullptr && truthy(*slot)) {
    h.state = STATE_CONNECTED;
    h.action_label = l10n("action_move_slot");
    h.action = "connect";
  } else {
    h.state = STATE_ADVERTISING;
    const bool sign_in = cfg.auto_fido_after_connect && cfg.offer_fido_action && cfg.auto_connect_on_select;
    h.action_label = sign_in ? l10n("action_fido") : l10n("action_connect");
    h.action = "connect";
  }

  h.hint_id = r._id_for(mac);
  h.mac = mac;
  h.display = std::move(title);
  h.subtitle = std::move(subtitle);
  h.rssi = o.rssi;
  h.rssi_peak = h.transport.empty() ? r._rssi_peak(mac, now) : RSSI_UNKNOWN;
  h.known = known;
  h.sid = std::move(sid);
  h.hw_version = o.hw_version;
  h.fw_version = o.fw_version;
  h.avatar_seed = avatar_seed_for(mac);
  h.piv_container = r._piv_container_for(mac);
  h.issued_at = now;
  if (auto it = evals.find(mac); it != evals.end()) it->second.verdict = VERDICT_SHOWN;
  return h;
}

bool HintRoster::refresh(const Json& observations) {
  const double now = _wall_now();
  const double mono = _mono_now();
  std::lock_guard guard(lock_);
  Pass pass(*this, now, mono, cfg_);
  const RosterConfig& cfg = pass.cfg;

  if (!cfg.enabled) {
    const bool changed = !hints_.empty();
    if (changed) {
      last_change_ = std::make_pair("disabled: count " + std::to_string(hints_.size()) + " -> 0", now);
      hints_.clear();
      by_id_.clear();
      ++generation_;
    }
    _reset_tracking();
    keep_evaluation(now, mono, pass.cfg_ptr, {}, {}, {}, {});
    return changed;
  }

  Ordered<ParsedObs> deduped;
  pass.prepare(observations, deduped);
  pass.evaluate(deduped);
  const std::vector<ParsedObs> shown = pass.order_and_cap();
  std::vector<Hint> next;
  next.reserve(shown.size());
  for (const ParsedObs& o : shown) next.push_back(pass.build_tile(o));

  const auto [changed, reason] = _diff_reason(next, cfg.sort_by_signal);
  if (changed) {
    log().info("cp_hints: roster change (%s)", reason);
    last_change_ = std::make_pair(reason, now);
  }
  std::vector<std::pair<std::string, Json>> connected_items = pass.connected.items();
  keep_evaluation(now, mono, pass.cfg_ptr, std::move(pass.evals), pass.on_screen, pass.graced,
                  std::move(connected_items));
  for (const Hint& h : next) t_.shown_since.try_emplace(h.mac, mono);

  auto publish = [&] {
    hints_ = std::move(next);
    by_id_.clear();
    for (std::size_t i = 0; i < hints_.size(); ++i) by_id_[hints_[i].hint_id] = i;
    ++generation_;
  };
  if (changed) {
    std::set<std::string> next_ids;
    for (const Hint& h : next) next_ids.insert(h.hint_id);
    for (const Hint& old : hints_) {
      if (next_ids.count(old.hint_id)) continue;
      auto id = t_.id_by_mac.find(old.mac);
      if (id != t_.id_by_mac.end() && id->second == old.hint_id) t_.recent[old.hint_id] = Departed{old.mac, mono};
    }
    publish();
  } else if (_silent_drift(next)) {
    publish();
  }
  _expire(mono, now);
  return changed;
}

// ---- Change detection and expiry --------------------------------------------------------

std::pair<bool, std::string> HintRoster::_diff_reason(const std::vector<Hint>& next, bool order_matters) const {
  if (next.size() != hints_.size()) {
    return {true, "count " + std::to_string(hints_.size()) + " -> " + std::to_string(next.size())};
  }
  std::vector<std::string> old_ids, new_ids;
  for (const Hint& h : hints_) old_ids.push_back(h.hint_id);
  for (const Hint& h : next) new_ids.push_back(h.hint_id);
  if (std::set<std::string>(old_ids.begin(), old_ids.end()) != std::set<std::string>(new_ids.begin(), new_ids.end())) {
    return {true, "membership"};
  }
  if (order_matters && old_ids != new_ids) return {true, "order"};
  std::map<std::string, const Hint*> old_by_id;
  for (const Hint& h : hints_) old_by_id[h.hint_id] = &h;
  for (const Hint& n : next) {
    const Hint& o = *old_by_id.at(n.hint_id);
    if (o.display != n.display) {
      return {true, "title " + pytext::repr_str(o.display) + " -> " + pytext::repr_str(n.display)};
    }
    if (o.subtitle != n.subtitle) return {true, "subtitle"};
    if (o.action_label != n.action_label || o.action != n.action) return {true, "action"};
    if (o.state != n.state) return {true, "state"};
    if (o.transport != n.transport || o.reader != n.reader) return {true, "transport"};
    if (o.sid != n.sid) return {true, "sid"};
  }
  return {false, ""};
}

bool HintRoster::_differs(const std::vector<Hint>& next, bool order_matters) const {
  if (next.size() != hints_.size()) return true;
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  auto key = [](const Hint& h) { return Key{h.display, h.subtitle, h.action_label, h.action, h.state}; };
  if (order_matters) {
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (next[i].hint_id != hints_[i].hint_id || key(next[i]) != key(hints_[i])) return true;
    }
    return false;
  }
  std::map<std::string, Key> a, b;
  for (const Hint& h : next) a[h.hint_id] = key(h);
  for (const Hint& h : hints_) b[h.hint_id] = key(h);
  return a != b;
}

bool HintRoster::_silent_drift(const std::vector<Hint>& next) const {
  if (next.size() != hints_.size()) return false;
  std::map<std::string, const Hint*> old_by_id;
  for (const Hint& h : hints_) old_by_id[h.hint_id] = &h;
  for (const Hint& n : next) {
    auto it = old_by_id.find(n.hint_id);
    if (it == old_by_id.end()) return false;
    const Hint& o = *it->second;
    if (o.known != n.known || o.hw_version != n.hw_version || o.fw_version != n.fw_version) return true;
  }
  return false;
}

void HintRoster::_expire(double mono_now, double wall_now) {
  const double ttl = cfg_->hint_ttl_sec;
  std::erase_if(t_.recent, [&](const auto& e) { return mono_now - e.second.left_mono > ttl; });
  std::set<std::string> on_screen;
  for (const Hint& h : hints_) on_screen.insert(h.mac);
  std::set<std::string> keep = on_screen;
  for (const auto& [id, departed] : t_.recent) keep.insert(departed.mac);
  std::erase_if(t_.shown_since, [&](const auto& e) { return on_screen.count(e.first) == 0; });
  std::erase_if(t_.disconnected_at, [&](const auto& e) { return on_screen.count(e.first) == 0; });
  for (auto it = t_.id_by_mac.begin(); it != t_.id_by_mac.end();) {
    if (keep.count(it->first)) {
      ++it;
      continue;
    }
    t_.shown_rssi.erase(it->first);
    it = t_.id_by_mac.erase(it);
  }
  // Badges no longer heard would otherwise stay in the signal history for the
  // roster's life; their peak is the unknown reading either way.
  _rssi_clock_check(wall_now);
  for (auto it = t_.rssi_hist.begin(); it != t_.rssi_hist.end();) {
    std::erase_if(it->second, [&](const auto& e) { return wall_now - e.first > RSSI_PEAK_WINDOW_SEC; });
    it = it->second.empty() ? t_.rssi_hist.erase(it) : std::next(it);
  }
}

void HintRoster::keep_evaluation(double wall_now, double mono_now, std::shared_ptr<const RosterConfig> cfg,
                                 std::unordered_map<std::string, Eval> evals, std::set<std::string> on_screen,
                                 std::set<std::string> graced, std::vector<std::pair<std::string, Json>> connected) {
  eval_at_ = wall_now;
  eval_at_mono_ = mono_now;
  eval_cfg_ = std::move(cfg);
  evals_ = std::move(evals);
  eval_on_screen_ = std::move(on_screen);
  eval_graced_ = std::move(graced);
  eval_connected_ = std::move(connected);
}

std::vector<Hint> HintRoster::hints() const {
  std::lock_guard guard(lock_);
  return hints_;
}

}  // namespace talvenor::logon::cp_hint_roster
