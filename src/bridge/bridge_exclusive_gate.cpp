#include "bridge/bridge_exclusive_gate.h"

#include <optional>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/logging.h"

namespace talvenor::bridge {

ExclusiveGate& ExclusiveGate::instance() {
  static ExclusiveGate gate;
  return gate;
}

QuietLayers service_quiet_layers(std::weak_ptr<BridgeService> service, MgmtChannel& channel) {
  QuietLayers layers;
  if (!service.expired()) {
    layers.begin_exclusive = [service] {
      if (auto bs = service.lock()) bs->begin_exclusive();
    };
    layers.end_exclusive = [service] {
      if (auto bs = service.lock()) bs->end_exclusive();
    };
  }
  layers.monitors = [service] {
    std::vector<std::pair<std::string, std::shared_ptr<PausableMonitor>>> out;
    const auto bs = service.lock();
    if (!bs) return out;
    const auto monitors = bs->advertisement_monitors.items();
    for (const auto& [id, entry] : bs->connected_bridges.items()) {
      if (!entry || !entry->connection) continue;
      std::shared_ptr<PausableMonitor> pausable;
      for (const auto& m : monitors)
        if (m.first == id) pausable = std::dynamic_pointer_cast<PausableMonitor>(m.second);
      out.emplace_back(id, std::move(pausable));
    }
    return out;
  };
  layers.monitor_now = [service](const std::string& id) -> std::shared_ptr<PausableMonitor> {
    const auto bs = service.lock();
    if (!bs) return nullptr;
    const std::optional<AdvMonitorPtr> m = bs->advertisement_monitors.get(id);
    return m ? std::dynamic_pointer_cast<PausableMonitor>(*m) : nullptr;
  };
  layers.pause_pullers = [&channel] { return channel.pause_all_pullers(); };
  layers.resume_pullers = [&channel] { channel.resume_all_pullers(); };
  return layers;
}

void ExclusiveGate::acquire(const void* holder, const QuietLayers& layers, core::logging::Logger& log) {
  {
    std::unique_lock lock(mu_);
    // An older last release still undoing would undo this hold's steps.
    changed_.wait(lock, [&] { return !releasing_; });
    holders_.insert(holder);
    quieted_[holder].layers = layers;
    ++acquiring_;
  }
  std::set<std::string> paused;
  const auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      quieted_[holder].paused_ids.merge(paused);
      --acquiring_;
    }
    changed_.notify_all();
  };
  if (layers.begin_exclusive) {
    try {
      layers.begin_exclusive();
    } catch (...) {
      log.log_exception(core::logging::DEBUG, "begin_exclusive failed");
    }
  }
  if (layers.monitors) {
    std::vector<std::pair<std::string, std::shared_ptr<PausableMonitor>>> monitors;
    try {
      monitors = layers.monitors();
    } catch (...) {
      finish();
      throw;
    }
    for (const auto& [id, monitor] : monitors) {
      if (!monitor) continue;
      try {
        monitor->pause();
        paused.insert(id);
      } catch (...) {
        log.log_exception(core::logging::DEBUG, "monitor pause failed for %s", id);
      }
    }
  }
  try {
    if (layers.pause_pullers) layers.pause_pullers();
  } catch (...) {
    log.log_exception(core::logging::DEBUG, "adv-puller pause failed");
  }
  finish();
}

void ExclusiveGate::release(const void* holder, const QuietLayers& /*layers*/, core::logging::Logger& log) {
  std::vector<Quieted> quieted;
  {
    std::unique_lock lock(mu_);
    if (holders_.erase(holder) == 0 || !holders_.empty()) return;
    // A holder still inside its acquire adds its pauses first.
    changed_.wait(lock, [&] { return acquiring_ == 0; });
    if (!holders_.empty() || releasing_) return;  // a new hold came meanwhile: it is the last one now
    releasing_ = true;
    for (auto& [h, q] : quieted_) quieted.push_back(std::move(q));
    quieted_.clear();
  }
  undo(quieted, log);
  {
    std::lock_guard lock(mu_);
    releasing_ = false;
  }
  changed_.notify_all();
}

void ExclusiveGate::undo(const std::vector<Quieted>& quieted, core::logging::Logger& log) {
  // The order of one holder's undo, over all of them: pullers, monitors, period.
  for (const Quieted& q : quieted) {
    try {
      if (q.layers.resume_pullers) q.layers.resume_pullers();
    } catch (...) {
      log.log_exception(core::logging::DEBUG, "adv-puller resume failed");
    }
  }
  for (const Quieted& q : quieted) {
    for (const std::string& id : q.paused_ids) {
      try {
        const std::shared_ptr<PausableMonitor> monitor = q.layers.monitor_now ? q.layers.monitor_now(id) : nullptr;
        if (monitor) monitor->resume();
      } catch (...) {
        log.log_exception(core::logging::DEBUG, "monitor resume failed for %s", id);
      }
    }
  }
  for (const Quieted& q : quieted) {
    if (!q.layers.end_exclusive) continue;
    try {
      q.layers.end_exclusive();
    } catch (...) {
      log.log_exception(core::logging::DEBUG, "end_exclusive failed");
    }
  }
}

bool ExclusiveGate::held_by(const void* holder) const {
  std::lock_guard lock(mu_);
  return holders_.contains(holder);
}

std::size_t ExclusiveGate::holders() const {
  std::lock_guard lock(mu_);
  return holders_.size();
}

std::set<std::string> ExclusiveGate::paused_ids() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [holder, q] : quieted_) out.insert(q.paused_ids.begin(), q.paused_ids.end());
  return out;
}

}  // namespace talvenor::bridge
