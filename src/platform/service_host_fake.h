// A status sink that records every report in order, for tests.
#pragma once

#include <mutex>
#include <vector>

#include "platform/service_host.h"

namespace talvenor::platform {

class RecordingStatusSink final : public StatusSink {
 public:
  void send(const ServiceStatus& status) override;
  std::vector<ServiceStatus> reports() const;
  std::vector<ServiceState> states() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<ServiceStatus> reports_;
};

}  // namespace talvenor::platform
