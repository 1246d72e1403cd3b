// What the roster hands out: the hints payload, hint resolution and tile
// state, and the debug snapshot.
#include <algorithm>
#include <cmath>
#include <exception>
#include <typeinfo>

#include "core/json.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_hint_roster_internal.h"
#include "logon/cp_l10n.h"

namespace talvenor::logon::cp_hint_roster {

namespace pytext = core::pytext;
using core::json::member;
using core::json::truthy;
using detail::log;

// ---- Hints payload ------------------------------------------------------------------

Json HintRoster::wire_payload() const {
  Json out = Json::object();
  {
    std::lock_guard guard(lock_);
    out["generation"] = generation_;
    Json hints = Json::array();
    for (const Hint& h : hints_) hints.push_back(h.to_wire());
    out["hints"] = std::move(hints);
    Json policy = Json::object();
    policy["auto_fido_after_connect"] = cfg_->auto_fido_after_connect;
    policy["language"] = cp_l10n::effective_language();
    policy["cp_event_level"] = cp_event_trace::level();
    out["policy"] = std::move(policy);
  }
  if (std::optional<Json> bridge = _bridge_status_snapshot()) out["bridge"] = std::move(*bridge);
  return out;
}

std::optional<Json> HintRoster::_bridge_status_snapshot() const {
  std::function<Json()> source;
  {
    std::lock_guard guard(lock_);
    source = src_.bridge_status;
  }
  if (!source) return std::nullopt;
  try {
    Json answer = source();
    if (!truthy(answer)) answer = Json::object();
    if (!answer.is_object()) throw std::invalid_argument("bridge status: not a map");
    std::int64_t count = 0;
    if (const Json* c = member(answer, "count")) {
      const std::optional<std::int64_t> v = detail::to_int(*c);
      if (!v) throw std::invalid_argument("bridge status: count is not an integer");
      count = std::max<std::int64_t>(0, *v);
    }
    const Json* scanning = member(answer, "scanning");
    Json out = Json::object();
    out["count"] = count;
    out["scanning"] = scanning != nullptr && truthy(*scanning);
    return out;
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: bridge status lookup failed");
    return std::nullopt;
  }
}

// ---- Resolution and tile state ------------------------------------------------------------

std::optional<std::string> HintRoster::resolve(std::string_view hint_id) {
  if (hint_id.empty()) return std::nullopt;
  std::lock_guard guard(lock_);
  if (auto it = by_id_.find(hint_id); it != by_id_.end()) return hints_[it->second].mac;
  auto it = t_.recent.find(std::string(hint_id));
  if (it == t_.recent.end()) return std::nullopt;
  // Departure times are monotonic: a system time change moves no age.
  if (_mono_now() - it->second.left_mono <= cfg_->hint_ttl_sec) return it->second.mac;
  t_.recent.erase(it);
  return std::nullopt;
}

std::optional<std::string> HintRoster::resolve_for_connect(std::string_view hint_id, double grace_sec) const {
  if (hint_id.empty()) return std::nullopt;
  std::lock_guard guard(lock_);
  if (auto it = by_id_.find(hint_id); it != by_id_.end()) return hints_[it->second].mac;
  auto it = t_.recent.find(std::string(hint_id));
  if (it == t_.recent.end()) return std::nullopt;
  const double age = _mono_now() - it->second.left_mono;
  if (age >= 0.0 && age <= std::max(0.0, grace_sec)) return it->second.mac;
  return std::nullopt;
}

bool HintRoster::set_state(std::string_view hint_id, std::string_view state) {
  std::lock_guard guard(lock_);
  auto it = by_id_.find(hint_id);
  if (it == by_id_.end()) return false;
  Hint& h = hints_[it->second];
  if (h.state == state) return false;
  h.state = std::string(state);
  ++generation_;
  return true;
}

std::optional<std::string> HintRoster::mac_of_visible(std::string_view hint_id) const {
  std::lock_guard guard(lock_);
  if (auto it = by_id_.find(hint_id); it != by_id_.end()) return hints_[it->second].mac;
  return std::nullopt;
}

// ---- Debug snapshot ------------------------------------------------------------------------

namespace {

Json opt_num(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Seconds to whole milliseconds, cut toward zero; null when not representable.
Json ms(const std::optional<double>& seconds) {
  if (!seconds) return nullptr;
  const std::optional<double> v = _dbg_num(*seconds);
  if (!v) return nullptr;
  const double m = std::trunc(*v * 1000.0);
  if (!std::isfinite(m) || m < -9223372036854775808.0 || m >= 9223372036854775808.0) return nullptr;
  return static_cast<std::int64_t>(m);
}

std::string general(double v) { return pytext::format("%g", v); }

}  // namespace

Json HintRoster::debug_snapshot() const {
  Json doc;
  try {
    std::lock_guard guard(lock_);
    doc = _debug_snapshot_locked();
  } catch (const std::exception& e) {
    log().log_exception(detail::kDebug, "cp_hints: debug snapshot failed");
    return _debug_snapshot_error(core::demangle(typeid(e).name()));
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: debug snapshot failed");
    return _debug_snapshot_error("unknown");
  }
  const std::optional<Json> bridge = _bridge_status_snapshot();
  doc["bridge"] = bridge ? *bridge : Json(nullptr);
  return doc;
}

Json HintRoster::_debug_snapshot_error(std::string_view type_name) const {
  Json out = Json::object();
  // Under the lock: the fields are written by other threads.
  std::lock_guard guard(lock_);
  out["generation"] = generation_;
  out["enabled"] = cfg_ != nullptr && cfg_->enabled;
  out["error"] = std::string(type_name);
  return out;
}

Json HintRoster::_debug_snapshot_locked() const {
  const RosterConfig& cfg = (eval_at_ && eval_cfg_) ? *eval_cfg_ : *cfg_;
  const std::int64_t floor = cfg.rssi_min;
  const std::int64_t keep_floor = detail::sat_sub(floor, std::max<std::int64_t>(0, cfg.rssi_hysteresis_db));
  const std::int64_t cap = std::max<std::int64_t>(0, cfg.max_tiles);

  auto connected_slot = [&](const std::string& mac) -> std::optional<std::string> {
    for (const auto& [m, slot] : eval_connected_) {
      if (m == mac) return _dbg_slot(slot);
    }
    return std::nullopt;
  };

  Json tiles = Json::array();
  for (std::size_t i = 0; i < hints_.size(); ++i) {
    const Hint& h = hints_[i];
    std::optional<double> shown_for;
    bool dwelling = false;
    if (eval_at_mono_) {
      auto since = t_.shown_since.find(h.mac);
      if (since != t_.shown_since.end()) {
        const double on_screen_for = *eval_at_mono_ - since->second;
        shown_for = _dbg_secs(on_screen_for);
        dwelling = eval_on_screen_.count(h.mac) != 0 && on_screen_for < cfg.membership_dwell_sec;
      }
    }
    Json t = Json::object();
    t["position"] = i;
    t["hint_id"] = h.hint_id;
    t["mac"] = h.mac;
    t["display"] = h.display;
    t["subtitle"] = h.subtitle;
    t["state"] = h.state;
    t["rssi"] = h.rssi;
    t["known"] = h.known;
    t["action"] = h.action;
    t["action_label"] = h.action_label;
    t["hw_version"] = h.hw_version;
    t["fw_version"] = h.fw_version;
    t["avatar_seed"] = h.avatar_seed;
    t["shown_for_s"] = opt_num(shown_for);
    t["connected_slot"] = opt_text(connected_slot(h.mac));
    t["dwelling"] = dwelling;
    t["graced"] = eval_graced_.count(h.mac) != 0;
    tiles.push_back(std::move(t));
  }

  struct Row {
    std::int64_t rssi;
    const std::string* mac;
    const Eval* ev;
  };
  std::vector<Row> rows;
  rows.reserve(evals_.size());
  std::optional<std::int64_t> weakest_kept;
  for (const auto& entry : evals_) {
    const std::string& mac = entry.first;
    const Eval& ev = entry.second;
    const std::int64_t rssi = ev.obs.rssi;
    if (ev.verdict == VERDICT_SHOWN && eval_on_screen_.count(mac)) {
      const bool is_connected = std::any_of(eval_connected_.begin(), eval_connected_.end(),
                                            [&](const auto& e) { return e.first == mac; });
      if (!is_connected && (!weakest_kept || rssi < *weakest_kept)) weakest_kept = rssi;
    }
    rows.push_back(Row{rssi, &mac, &ev});
  }
  const std::size_t listed = std::min(rows.size(), DEBUG_CANDIDATES_MAX);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(listed), rows.end(),
                    [](const Row& a, const Row& b) {
                      if (a.rssi != b.rssi) return a.rssi > b.rssi;
                      return *a.mac < *b.mac;
                    });

  Json candidates = Json::array();
  for (std::size_t i = 0; i < listed; ++i) {
    const Row& row = rows[i];
    const Eval& ev = *row.ev;
    std::optional<double> age;
    if (eval_at_ && ev.obs.last_seen != 0.0 && !ev.synth) age = _dbg_num(*eval_at_ - ev.obs.last_seen);
    const bool was_on_screen = eval_on_screen_.count(*row.mac) != 0;
    const std::int64_t row_floor = was_on_screen ? keep_floor : floor;
    const std::optional<std::string> slot = connected_slot(*row.mac);
    Json c = Json::object();
    c["mac"] = *row.mac;
    c["rssi"] = row.rssi;
    c["age_s"] = age ? opt_num(_dbg_secs(*age)) : Json(nullptr);
    c["hw_version"] = ev.obs.hw_version;
    c["fw_version"] = ev.obs.fw_version;
    c["adv_name"] = ev.obs.name;
    c["connected_slot"] = opt_text(slot);
    c["verdict"] = ev.verdict;
    c["floor"] = row_floor;
    c["detail"] = _debug_detail(ev, row.rssi, age, row_floor, slot, was_on_screen, cfg, cap, weakest_kept);
    candidates.push_back(std::move(c));
  }

  Json gate = Json::object();
  gate["rssi_min"] = floor;
  gate["keep_floor"] = keep_floor;
  gate["freshness_sec"] = opt_num(_dbg_num(cfg.freshness_sec));
  gate["max_tiles"] = cfg.max_tiles;
  gate["membership_dwell_sec"] = opt_num(_dbg_num(cfg.membership_dwell_sec));
  gate["arrival_debounce_sec"] = opt_num(_dbg_num(cfg.arrival_debounce_sec));
  gate["disconnect_grace_sec"] = opt_num(_dbg_num(cfg.disconnect_grace_sec));
  gate["named_only"] = cfg.named_only;
  gate["show_unknown_as_generic"] = cfg.show_unknown_as_generic;

  Json doc = Json::object();
  doc["generation"] = generation_;
  doc["at_ms"] = ms(eval_at_);
  doc["enabled"] = cfg.enabled;
  doc["gate"] = std::move(gate);
  if (last_change_) {
    Json change = Json::object();
    change["reason"] = last_change_->first;
    change["at_ms"] = ms(last_change_->second);
    doc["last_change"] = std::move(change);
  } else {
    doc["last_change"] = nullptr;
  }
  doc["tiles"] = std::move(tiles);
  doc["candidates"] = std::move(candidates);
  doc["candidates_total"] = evals_.size();
  doc["bridge"] = nullptr;
  return doc;
}

std::string HintRoster::_debug_detail(const Eval& ev, std::int64_t rssi, std::optional<double> age,
                                      std::int64_t floor, const std::optional<std::string>& slot,
                                      bool was_on_screen, const RosterConfig& cfg, std::int64_t cap,
                                      std::optional<std::int64_t> weakest_kept) {
  const std::string& verdict = ev.verdict;
  try {
    const std::string limit = was_on_screen ? "keep floor" : "gate";
    if (verdict == VERDICT_SHOWN) {
      std::vector<std::string> notes;
      if (slot && !slot->empty()) notes.push_back("connected, " + *slot);
      if (ev.held == "grace") {
        notes.emplace_back("disconnect grace");
      } else if (ev.held == "dwell") {
        notes.emplace_back("dwell");
      }
      if (ev.synth) notes.emplace_back("no advertisement used");
      if (notes.empty()) return "on screen";
      std::string out = "on screen (";
      for (std::size_t i = 0; i < notes.size(); ++i) out += (i ? ", " : "") + notes[i];
      return out + ")";
    }
    if (verdict == VERDICT_EXCLUDED_LOCAL) return "this machine's own bridge / USB badge";
    if (verdict == VERDICT_BELOW_RSSI) {
      if (rssi <= RSSI_UNKNOWN) return "no signal reading (" + limit + " " + std::to_string(floor) + " dBm)";
      return std::to_string(rssi) + " dBm is below the " + std::to_string(floor) + " dBm " + limit;
    }
    if (verdict == VERDICT_STALE) {
      const std::string lim = " s (limit " + general(cfg.freshness_sec) + " s)";
      if (!age) return "not heard recently (limit " + general(cfg.freshness_sec) + " s)";
      return "not heard for " + pytext::format("%.1f", *age) + lim;
    }
    if (verdict == VERDICT_ARRIVAL_PENDING) {
      const std::optional<double> waited = detail::to_float(ev.extra);
      if (!waited) throw std::invalid_argument("arrival wait is not a number");
      return "in range " + pytext::format("%.1f", *waited) + " s of " + general(cfg.arrival_debounce_sec) + " s";
    }
    if (verdict == VERDICT_OVER_CAP) {
      std::string out = "tile limit " + std::to_string(cap) + " reached";
      if (!was_on_screen && weakest_kept && *weakest_kept < rssi) out += "; on-screen badges keep their slots";
      return out;
    }
    if (verdict == VERDICT_UNNAMED_HIDDEN) {
      if (ev.extra.is_string() && ev.extra.get_ref<const std::string&>() == "named_only") {
        return "no QDM name and named-only is on";
      }
      return "no QDM name and generic tiles are off";
    }
    return verdict;
  } catch (...) {
    log().log_exception(detail::kDebug, "cp_hints: debug detail failed");
    return verdict;
  }
}

}  // namespace talvenor::logon::cp_hint_roster
