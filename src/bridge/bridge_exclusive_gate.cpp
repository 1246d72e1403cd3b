#include "bridge/bridge_exclusive_gate.h"

#include "core/logging.h"

namespace talvenor::bridge {

ExclusiveGate& ExclusiveGate::instance() {
  static ExclusiveGate gate;
  return gate;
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
