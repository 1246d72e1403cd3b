// The fleet orchestrator: worker threads, the render loop and the panel.
#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/std_streams.h"
#include "platform/utf8.h"
#include "tools/badge_fleet_orchestrator.h"

namespace talvenor::tools {

namespace {

std::int64_t pushes_for(const std::optional<std::int64_t>& max_pushes, std::size_t keys) {
  if (max_pushes && *max_pushes != 0) return *max_pushes;
  return static_cast<std::int64_t>(keys);
}

std::ptrdiff_t permits_of(std::int64_t pushes) {
  if (pushes < 0) throw std::invalid_argument("semaphore initial value must be >= 0");
  return static_cast<std::ptrdiff_t>(std::min<std::int64_t>(pushes, std::counting_semaphore<>::max()));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const std::size_t len = platform::utf8::sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

LogFn default_log(LogFn log) {
  if (log) return log;
  return [](const std::string& line) { platform::print_stdout(line); };
}

}  // namespace

FleetOrchestrator::FleetOrchestrator(std::vector<std::string> keys_, UpdatePolicy policy_, OrchestratorOptions o)
    : keys(std::move(keys_)),
      policy(std::move(policy_)),
      mode(o.mode),
      set_time(o.set_time),
      stop_after(o.stop_after),
      stop_after_set(o.stop_after_set),
      _connect_timeout(o.connect_timeout),
      log(default_log(o.log)),
      on_render(o.on_render ? o.on_render : std::function<void(const std::string&)>(badge::_console_repaint)),
      view(policy, FRESH_SEC, o.view_now, o.view_wall),
      max_pushes(pushes_for(o.max_pushes, keys.size())),
      _push_slots(permits_of(max_pushes)),
      interrupt_(o.interrupt) {
  for (const std::string& k : keys) _status.emplace_back(k, "starting");
  for (const std::string& k : keys) {
    WorkerDeps deps = o.worker_deps ? o.worker_deps(k) : WorkerDeps{};
    workers.push_back(std::make_unique<BridgeWorker>(
        k, view, policy, WorkerSettings{o.mode, o.scan_secs, o.connect_timeout, o.set_time}, _push_slots,
        [this](const std::string& key, const std::string& text) { _set_status(key, text); }, log, std::move(deps)));
  }
}

FleetOrchestrator::~FleetOrchestrator() {
  // A worker that outlived its join bound ends at its next stop test.
  _stop.set();
  for (core::NamedThread& t : threads_) t.join();
}

double FleetOrchestrator::join_timeout_sec() const { return std::max(_connect_timeout, JOIN_FLOOR_SEC) + JOIN_EXTRA_SEC; }

void FleetOrchestrator::_set_status(const std::string& key, const std::string& text) {
  std::lock_guard lock(_status_lock);
  for (auto& [k, v] : _status) {
    if (k == key) {
      v = text;
      return;
    }
  }
  _status.emplace_back(key, text);
}

void FleetOrchestrator::run() {
  for (const auto& w : workers) {
    BridgeWorker* worker = w.get();
    threads_.emplace_back("bridge-" + key_tail(worker->key), [this, worker] { worker->run(_stop); });
  }
  const auto any_alive = [this] {
    return std::any_of(threads_.begin(), threads_.end(), [](const core::NamedThread& t) { return t.is_alive(); });
  };
  const auto finish = [this] {
    _stop.set();
    const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(join_timeout_sec()));
    // A thread still running after its bound stays owned; the destructor joins it.
    for (core::NamedThread& t : threads_) t.join_for(bound);
    _render(true);
  };
  try {
    while (any_alive()) {
      if (interrupted()) {
        log("\ninterrupted — stopping workers…");
        break;
      }
      _render();
      if (stop_after && *stop_after != 0 && static_cast<std::int64_t>(view.updated_count()) >= *stop_after) {
        log("reached stop-after=" + std::to_string(*stop_after));
        break;
      }
      if (stop_after_set && *stop_after_set != 0 &&
          static_cast<std::int64_t>(view.time_set_count()) >= *stop_after_set) {
        log("reached stop-after-set=" + std::to_string(*stop_after_set));
        break;
      }
      const int woke = core::wait_any(_stop, interrupt_, std::chrono::milliseconds(1000));
      if (woke == 1) {
        log("\ninterrupted — stopping workers…");
        break;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void FleetOrchestrator::_render(bool /*final*/) {
  try {
    on_render(render_panel());
  } catch (const std::exception&) {
    // A failing panel never stops the run; the next pass draws again.
  }
}

std::string FleetOrchestrator::render_panel() const {
  const FleetSnapshot snap = view.snapshot(policy.rtc_drift_min);
  std::string target;
  for (const auto& [hw, tv] : policy.targets) {
    if (!target.empty()) target += ", ";
    target += "hw" + std::to_string(hw) + "->" + tv.version;
  }
  if (target.empty()) target = "clocks only";
  const std::string limit = stop_after && *stop_after != 0 ? "/" + std::to_string(*stop_after) : "";
  std::vector<std::pair<std::string, std::string>> statuses;
  {
    std::lock_guard lock(_status_lock);
    statuses = _status;
  }

  std::string out = "══ Badge Fleet Orchestrator — " + mode + " ══";
  out += "\ntarget " + target + " · " + std::to_string(keys.size()) + " bridges · min_rssi " +
         std::to_string(policy.min_rssi) + " · pushes ≤" + std::to_string(max_pushes);
  out += "\nseen " + std::to_string(snap.seen) + " · last10s " + std::to_string(snap.recent_10s) + " · updated " +
         std::to_string(snap.updated) + limit + " · failed " + std::to_string(snap.failed) + " · in-flight " +
         std::to_string(snap.in_flight) + " · clocks-wrong " + std::to_string(snap.clocks_wrong) + " · time-set " +
         std::to_string(snap.time_set);

  std::vector<std::pair<std::int64_t, VersionCounts>> dist = snap.dist;
  std::stable_sort(dist.begin(), dist.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [hw, counts] : dist) {
    std::vector<std::pair<badge::VersionKey, std::size_t>> keyed;
    keyed.reserve(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) keyed.emplace_back(badge::version_key(counts[i].first), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto tv = policy.targets.find(hw);
    out += "\n  hw" + std::to_string(hw) + ": ";
    bool first = true;
    for (const auto& [vk, i] : keyed) {
      if (!first) out += "  ";
      first = false;
      const auto& [v, n] = counts[i];
      out += v + "×" + std::to_string(n);
      if (tv != policy.targets.end() && tv->second.version == v) out += " ✓";
    }
  }
  out += "\nbridges:";
  for (const std::string& k : keys) {
    std::string tail = key_tail(k);
    const std::size_t len = char_count(tail);
    if (len < 12) tail.append(12 - len, ' ');
    std::string status;
    for (const auto& [sk, sv] : statuses) {
      if (sk == k) {
        status = sv;
        break;
      }
    }
    out += "\n  " + tail + " " + status;
  }
  if (!snap.recent.empty()) {
    out += "\nrecent: ";
    for (auto it = snap.recent.rbegin(); it != snap.recent.rend(); ++it) {
      if (it != snap.recent.rbegin()) out += "  ·  ";
      out += *it;
    }
  }
  return out;
}

}  // namespace talvenor::tools
