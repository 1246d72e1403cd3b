#include "platform/service_host_fake.h"

namespace talvenor::platform {

void RecordingStatusSink::send(const ServiceStatus& status) {
  std::lock_guard lock(mutex_);
  reports_.push_back(status);
}

std::vector<ServiceStatus> RecordingStatusSink::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<ServiceState> RecordingStatusSink::states() const {
  std::lock_guard lock(mutex_);
  std::vector<ServiceState> out;
  out.reserve(reports_.size());
  for (const auto& r : reports_) out.push_back(r.state);
  return out;
}

void RecordingStatusSink::clear() {
  std::lock_guard lock(mutex_);
  reports_.clear();
}

}  // namespace talvenor::platform
