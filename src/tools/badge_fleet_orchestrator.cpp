// Fleet view, labels and the tunnel push of the multi-bridge orchestrator.
#include "tools/badge_fleet_orchestrator.h"

#include <utility>

#include "badge/firmware/badge_fw_push_tunnel.h"
#include "platform/utf8.h"

namespace talvenor::tools {

namespace {

// Byte offsets at which the characters of `text` begin; an undecodable byte
// counts as one character.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const std::size_t len = platform::utf8::sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return starts;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  const std::vector<std::size_t> starts = char_starts(text);
  return starts.size() <= n ? text : text.substr(0, starts[n]);
}

std::string_view last_chars(std::string_view text, std::size_t n) {
  const std::vector<std::size_t> starts = char_starts(text);
  return starts.size() <= n ? text : text.substr(starts[starts.size() - n]);
}

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

}  // namespace

// ---------------------------------------------------------------- labels

std::string key_tail(const std::optional<std::string>& key, std::size_t n) {
  if (!key || key->empty()) return "bridge?";
  const std::string_view k = *key;
  const std::size_t slash = k.rfind('\\');
  const std::string_view part = slash == std::string_view::npos ? k : k.substr(slash + 1);
  return std::string(last_chars(part, n));
}

std::string _mac8(std::string_view mac) {
  std::string bare;
  bare.reserve(mac.size());
  for (char c : mac)
    if (c != ':') bare.push_back(c);
  return std::string(first_chars(bare, 8));
}

// ---------------------------------------------------------------- view

const RssiReading* _Badge::reading_of(std::string_view bkey) const {
  for (const auto& [k, r] : rssi_by_bridge)
    if (k == bkey) return &r;
  return nullptr;
}

FleetView::FleetView(UpdatePolicy policy_, double fresh_sec_, NowFn now_fn, WallFn wall_fn)
    : policy(std::move(policy_)),
      _now(now_fn ? std::move(now_fn) : NowFn(badge::monotonic_seconds)),
      fresh_sec(fresh_sec_),
      wall_fn_(std::move(wall_fn)) {}

std::optional<std::time_t> FleetView::wall() const {
  if (wall_fn_) return wall_fn_();
  return std::nullopt;
}

void FleetView::add_event(std::string line) {
  recent.push_back(std::move(line));
  while (recent.size() > RECENT_EVENTS_MAX) recent.pop_front();
}

void FleetView::observe(const std::string& bkey, const std::string& mac, std::optional<std::int64_t> hw,
                        std::optional<std::string> fw, int rssi, const std::string& name,
                        std::optional<int> rtc_min) {
  const double now = _now();
  std::lock_guard lock(_lock);
  _Badge& b = badges[mac];
  if (hw) b.hw = hw;
  // A badge updated in this run keeps the version its update stored.
  if (fw && !done.contains(mac)) b.fw = std::move(fw);
  if (rtc_min) b.rtc_min = rtc_min;
  if (!name.empty()) b.name = name;
  b.last_seen = now;
  for (auto& [k, r] : b.rssi_by_bridge) {
    if (k == bkey) {
      r = {rssi, now};
      return;
    }
  }
  b.rssi_by_bridge.emplace_back(bkey, RssiReading{rssi, now});
}

badge::Obs FleetView::_obs_for(const _Badge& b, std::string_view bkey) {
  const RssiReading* r = b.reading_of(bkey);
  return badge::Obs{b.hw, b.fw, r ? r->rssi : badge::NO_RSSI, b.last_seen, 1, b.name, b.rtc_min};
}

std::optional<Assignment> FleetView::_pick(const std::string& bkey, double now, std::string_view kind) const {
  const bool fw_kind = kind == "fw";
  const std::optional<std::time_t> w = wall();
  std::optional<Assignment> best;
  for (const auto& [mac, b] : badges) {
    if (claimed.contains(mac)) continue;
    if (fw_kind && done.contains(mac)) continue;
    const RssiReading* r = b.reading_of(bkey);
    if (r == nullptr || now - r->ts > fresh_sec) continue;
    const badge::Obs o = _obs_for(b, bkey);
    const bool candidate =
        fw_kind ? badge::is_eligible(mac, o, policy, failures, now)
                : badge::_time_candidate_pred(mac, o, policy, failures, time_set, set_attempts, now, w);
    if (!candidate) continue;
    const int rssi = o.rssi.value_or(badge::NO_RSSI);
    if (!best || rssi > best->rssi) best = Assignment{mac, std::string(kind), b.hw, b.fw, rssi};
  }
  return best;
}

std::optional<Assignment> FleetView::assign(const std::string& bkey, bool set_time) {
  const double now = _now();
  std::lock_guard lock(_lock);
  std::optional<Assignment> a = _pick(bkey, now, "fw");
  if (!a && set_time) a = _pick(bkey, now, "time");
  if (!a) return std::nullopt;
  claimed[a->mac] = bkey;
  return a;
}

void FleetView::complete(const std::string& mac, const std::string& kind, bool ok, const CompleteOptions& o) {
  std::lock_guard lock(_lock);
  claimed.erase(mac);
  _Badge* b = badges.find(mac);
  if (ok && kind == "fw") {
    done.insert(mac);
    failures.erase(mac);
    UpdateRecord rec;
    rec.from = o.from_fw;
    rec.to = o.to_fw;
    rec.hw = b ? b->hw : std::nullopt;
    rec.serial = o.serial.value_or("");
    rec.ts = _now();
    updated.insert_or_assign(mac, std::move(rec));
    if (b) b->fw = o.to_fw;
    add_event("UPDATED " + _mac8(mac) + " " + or_none(o.from_fw) + "->" + or_none(o.to_fw));
  } else if (ok && kind == "time") {
    time_set.insert_or_assign(mac, _now());
    set_attempts[mac] += 1;
    failures.erase(mac);
    if (b) {
      const std::time_t t = wall().value_or(std::time(nullptr));
      std::tm local{};
      if (localtime_r(&t, &local) != nullptr) b->rtc_min = local.tm_hour * 60 + local.tm_min;
    }
    add_event("TIME " + _mac8(mac));
  } else {
    FailureRecord& f = failures[mac];
    if (o.soft) {
      f.soft_count += 1;
    } else {
      f.count += 1;
    }
    f.last_ts = _now();
    f.reason = o.reason;
    f.soft = o.soft && f.count == 0;
    add_event("FAIL " + _mac8(mac) + " " + std::string(first_chars(o.reason, FAIL_REASON_CHARS)));
  }
}

std::size_t FleetView::updated_count() const {
  std::lock_guard lock(_lock);
  return updated.size();
}

std::size_t FleetView::time_set_count() const {
  std::lock_guard lock(_lock);
  return time_set.size();
}

FleetSnapshot FleetView::snapshot(int threshold) const {
  const double now = _now();
  const std::optional<std::time_t> w = wall();
  std::lock_guard lock(_lock);
  FleetSnapshot s;
  for (const auto& [mac, b] : badges) {
    if (b.hw) {
      auto hw_it = s.dist.begin();
      while (hw_it != s.dist.end() && hw_it->first != *b.hw) ++hw_it;
      if (hw_it == s.dist.end()) hw_it = s.dist.insert(s.dist.end(), {*b.hw, {}});
      const std::string v = b.fw && !b.fw->empty() ? *b.fw : std::string("?");
      auto v_it = hw_it->second.begin();
      while (v_it != hw_it->second.end() && v_it->first != v) ++v_it;
      if (v_it == hw_it->second.end()) {
        hw_it->second.emplace_back(v, 1);
      } else {
        v_it->second += 1;
      }
    }
    if (b.rtc_min) {
      const badge::Obs o{b.hw, b.fw, 0, b.last_seen, 1, b.name, b.rtc_min};
      if (badge::obs_needs_time(o, threshold, w)) ++s.clocks_wrong;
    }
    if (now - b.last_seen <= RECENT_WINDOW_SEC) ++s.recent_10s;
  }
  s.seen = static_cast<std::int64_t>(badges.size());
  s.updated = static_cast<std::int64_t>(updated.size());
  s.failed = static_cast<std::int64_t>(failures.size());
  s.in_flight = static_cast<std::int64_t>(claimed.size());
  s.time_set = static_cast<std::int64_t>(time_set.size());
  s.recent.assign(recent.begin(), recent.end());
  return s;
}

// ---------------------------------------------------------------- tunnel push

namespace {

std::optional<std::string> push_and_apply_with(devices::TunnelFwPushSession& session,
                                               const devices::DfuPackage& pkg) {
  session.push(pkg.init_pkt, pkg.fw_bin,
               {.version = pkg.version, .chunk_size = static_cast<std::int64_t>(devices::TUNNEL_FW_CHUNK_SIZE)});
  session.apply(0);
  return pkg.version;
}

}  // namespace

std::optional<std::string> _tunnel_push_and_apply(devices::MgmtHidClient& client, std::int64_t route_id,
                                                  const std::string& zip_path, devices::ProgressCallback on_progress) {
  const devices::DfuPackage pkg = devices::extract_dfu_package(zip_path);
  // No log callback: the session's own warnings are dropped.
  badge::badge_fw_push_tunnel::_RetryingTunnelFwPushSession session(
      client, route_id, devices::TunnelFwPushOptions{.on_progress = std::move(on_progress)});
  return push_and_apply_with(session, pkg);
}

std::optional<std::string> _tunnel_push_and_apply(std::shared_ptr<devices::FwTunnelClient> client,
                                                  std::int64_t route_id, const std::string& zip_path,
                                                  devices::ProgressCallback on_progress, const core::Clock* clock,
                                                  core::Sleeper* sleeper) {
  const devices::DfuPackage pkg = devices::extract_dfu_package(zip_path);
  badge::badge_fw_push_tunnel::_RetryingTunnelFwPushSession session(
      std::move(client), route_id,
      devices::TunnelFwPushOptions{.on_progress = std::move(on_progress), .clock = clock, .sleeper = sleeper});
  return push_and_apply_with(session, pkg);
}

}  // namespace talvenor::tools
