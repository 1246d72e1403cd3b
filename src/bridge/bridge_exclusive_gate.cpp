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
  std::lock_guard lock(mu_);
  holders_.insert(holder);
  if (layers.begin_exclusive) {
    try {
      layers.begin_exclusive();
    } catch (...) {
      log.log_exception(core::logging::DEBUG, "begin_exclusive failed");
    }
  }
  if (layers.monitors) {
    for (const auto& [id, monitor] : layers.monitors()) {
      if (!monitor) continue;
      try {
        monitor->pause();
        paused_ids_.insert(id);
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
}

void ExclusiveGate::release(const void* holder, const QuietLayers& layers, core::logging::Logger& log) {
  std::lock_guard lock(mu_);
  if (holders_.erase(holder) == 0 || !holders_.empty()) return;
  try {
    if (layers.resume_pullers) layers.resume_pullers();
  } catch (...) {
    log.log_exception(core::logging::DEBUG, "adv-puller resume failed");
  }
  const std::set<std::string> ids = std::move(paused_ids_);
  paused_ids_.clear();
  for (const std::string& id : ids) {
    try {
      const std::shared_ptr<PausableMonitor> monitor = layers.monitor_now ? layers.monitor_now(id) : nullptr;
      if (monitor) monitor->resume();
    } catch (...) {
      log.log_exception(core::logging::DEBUG, "monitor resume failed for %s", id);
    }
  }
  if (layers.end_exclusive) {
    try {
      layers.end_exclusive();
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
  return paused_ids_;
}

}  // namespace talvenor::bridge
