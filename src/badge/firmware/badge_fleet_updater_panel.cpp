// The fleet updater's console panel: the text, its throttled repaint and the
// console write.
#include <algorithm>
#include <stdexcept>

#include "badge/firmware/badge_fleet_updater.h"
#include "platform/std_streams.h"

namespace talvenor::badge {

namespace {

std::string none_or(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string none_or(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

}  // namespace

std::string target_label(std::int64_t hw, const TargetVersion& tv) { return "hw" + std::to_string(hw) + "→" + tv.version; }

std::int64_t midnight_clock_count(const std::vector<const Obs*>& wrong) {
  std::int64_t n = 0;
  for (const Obs* o : wrong) n += o->rtc_min && *o->rtc_min == 0 ? 1 : 0;
  return n;
}

VersionKey distribution_order_key(const DistributionPair& pair) { return version_key(pair.first); }

std::function<std::string(const std::string& v)> target_mark(const TargetVersion* tv) {
  std::optional<std::string> want;
  if (tv != nullptr) want = tv->version;
  return [want](const std::string& v) { return want && v == *want ? std::string(" ✓") : std::string(); };
}

std::string version_cell(const DistributionPair& pair, const std::function<std::string(const std::string&)>& mark) {
  return pair.first + "×" + std::to_string(pair.second) + mark(pair.first);
}

void _console_repaint(const std::string& panel) {
  const std::shared_ptr<platform::TextStream> out = platform::std_stream(platform::StdStreamName::Stdout);
  if (!out) return;
  // One write, so the terminal never shows a half-drawn panel.
  if (!out->write("\x1b[2J\x1b[H" + panel + "\n")) throw std::runtime_error("console write failed");
}

std::string FleetUpdater::render_panel() const {
  const std::string current_status = status();
  const std::time_t now_wall = wall();
  const int drift = policy.rtc_drift_min;
  std::string out = "══ Badge Fleet Updater — " + mode + " ══";
  if (!policy.targets.empty()) {
    std::string targets;
    for (const auto& [hw, tv] : policy.targets) {
      if (!targets.empty()) targets += ", ";
      targets += target_label(hw, tv);
    }
    out += "\ntarget: " + targets + "  (min_rssi " + std::to_string(policy.min_rssi) + ")";
  } else if (set_time) {
    out += "\nmode: clocks only (drift ≥" + std::to_string(drift) + "m, min_rssi " + std::to_string(policy.min_rssi) +
           ")";
  }
  state.view([&](const FleetState& s) {
    out += "\nseen: " + std::to_string(s.devices.size()) + " unique | last 10s: " +
           std::to_string(s.seen_within_nolock(10.0)) + " | updated: " + std::to_string(s.updated.size());
    if (stop_after && *stop_after != 0) out += "/" + std::to_string(*stop_after);
    out += " | failed: " + std::to_string(s.failures.size());
    if (set_time || mode == "monitor") {
      std::vector<const Obs*> wrong_list;
      for (const auto& [mac, o] : s.devices) {
        if (obs_needs_time(o, drift, now_wall)) wrong_list.push_back(&o);
      }
      const auto wrong = static_cast<std::int64_t>(wrong_list.size());
      const std::int64_t unset = midnight_clock_count(wrong_list);
      const std::int64_t waiting =
          time_candidates_count(s.devices, policy, s.failures, s.now(), &s.time_set, &s.set_attempts, now_wall);
      out += "\nclocks: " + std::to_string(s.clocks_ok_nolock(drift)) + " ok | " + std::to_string(wrong) +
             " wrong (" + std::to_string(unset) + " @00:00, " + std::to_string(wrong - unset) + " drifted ≥" +
             std::to_string(drift) + "m) | set this session: " + std::to_string(s.time_set.size());
      if (stop_after_set && *stop_after_set != 0) out += "/" + std::to_string(*stop_after_set);
      out += " | waiting: " + std::to_string(waiting);
      if (const std::int64_t unconfirmed = s.clocks_unconfirmed_nolock(drift); unconfirmed != 0) {
        out += " | unconfirmed: " + std::to_string(unconfirmed);
      }
    }
    out += "\nversion distribution per hw:";
    for (auto& [hw, versions] : s.version_distribution_nolock()) {
      std::vector<std::pair<VersionKey, DistributionPair>> sorted;
      sorted.reserve(versions.size());
      for (auto& v : versions) sorted.emplace_back(distribution_order_key(v), std::move(v));
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      const auto target = policy.targets.find(hw);
      const auto mark = target_mark(target == policy.targets.end() ? nullptr : &target->second);
      std::string body;
      for (const auto& [key, item] : sorted) {
        if (!body.empty()) body += "  ";
        body += version_cell(item, mark);
      }
      out += "\n  hw " + std::to_string(hw) + ": " + body;
    }
    if (!s.updated.empty()) {
      out += "\nupdated this session:";
      const std::size_t skip = s.updated.size() > 5 ? s.updated.size() - 5 : 0;
      std::size_t i = 0;
      for (const auto& [mac, rec] : s.updated) {
        if (i++ < skip) continue;
        out += "\n  " + mac + "  " + none_or(rec.from) + "→" + none_or(rec.to) + " (hw" + none_or(rec.hw) + ")";
      }
    }
    if (!s.failures.empty()) {
      out += "\nrecent failures:";
      const std::size_t skip = s.failures.size() > 4 ? s.failures.size() - 4 : 0;
      std::size_t i = 0;
      for (const auto& [mac, rec] : s.failures) {
        if (i++ < skip) continue;
        out += "\n  " + mac + "  ×" + std::to_string(rec.count) + "  " + rec.reason;
      }
    }
    return 0;
  });
  out += "\nstatus: " + current_status;
  return out;
}

void FleetUpdater::_render(bool force) {
  {
    std::lock_guard lock(mu_);
    const double now = mono();
    if (!force && has_rendered_ && now - _last_render < RENDER_INTERVAL_SEC) return;
    _last_render = now;
    has_rendered_ = true;
  }
  try {
    on_render(render_panel());
  } catch (...) {
    // A lost repaint is redrawn by the next one.
  }
}

}  // namespace talvenor::badge
