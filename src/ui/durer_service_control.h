// Control of the agent's service from the enrollment window: query, stop and
// start by name, a wait for a wanted state, and the blocking start and
// restart procedures that answer every outcome with (ok, sentence).
//
// On this platform the service is the systemd unit "<name>.service", asked
// over the system bus (platform/service_host). Waits run on an injected
// monotonic clock and sleeper. Nothing here keeps state or logs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/service_host.h"

namespace talvenor::ui {

inline constexpr std::string_view SERVICE_NAME = "TalvenorDurerService";
inline constexpr double RESTART_TIMEOUT_SEC = 120.0;
inline constexpr double START_TIMEOUT_SEC = 60.0;
inline constexpr double SERVICE_POLL_SEC = 1.0;
inline constexpr std::string_view RESTART_PROGRESS = "Restarting the Talvenor agent - this takes about 30 seconds";
inline constexpr std::string_view NOT_INSTALLED_TEXT = "The Talvenor agent service is not installed on this PC.";

// The name of a service manager state code (1..7), "UNKNOWN" for any other.
std::string _service_state_name(long long code);
// The state name of a unit's load and active states.
std::string unit_state_name(std::string_view load_state, std::string_view active_state);

// What the procedures below need of a service: query, stop and start.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual std::string query() = 0;
  virtual void stop() = 0;
  virtual void start() = 0;
};

// The real service, addressed afresh by name on every call.
class WindowsServiceControl final : public ServiceControl {
 public:
  explicit WindowsServiceControl(std::string name = std::string(SERVICE_NAME)) : name(std::move(name)) {}
  // A state name; "NOT_INSTALLED" for a unit that does not exist. Throws
  // platform::ServiceManagerError when the manager cannot be asked.
  std::string query() override;
  // platform::ServiceControlError on a refusal (1062 absorbed).
  void stop() override;
  // platform::ServiceControlError on a refusal (1056 absorbed).
  void start() override;

  const std::string name;
};

using Progress = std::function<void(const std::string&)>;
using MonotonicSeconds = std::function<double()>;
using Sleeper = std::function<void(double)>;
using ServiceResult = std::pair<bool, std::string>;

struct ServiceWaitOptions {
  Progress progress;             // empty: ignores its text
  std::optional<double> timeout;  // none: the procedure's default
  MonotonicSeconds clock;        // empty: the steady clock in seconds
  Sleeper sleep;                 // empty: sleeps the calling thread
};

// The last state seen: queried once, then every SERVICE_POLL_SEC while it
// differs from `wanted` and the clock is before `deadline`.
std::string _wait_for_state(ServiceControl& scm, std::string_view wanted, double deadline,
                            const MonotonicSeconds& clock, const Sleeper& sleep);

ServiceResult start_durer_service(ServiceControl& scm, const ServiceWaitOptions& options = {});
ServiceResult restart_durer_service(ServiceControl& scm, const ServiceWaitOptions& options = {});

}  // namespace talvenor::ui
