// Power-management notifications: the PC entering suspend and resuming.
// On Linux, logind's PrepareForSleep signal on the system bus: true (going to
// sleep) is reported as event type 4, false (resumed) as type 7, the values
// Windows gives its power-management events.
//
//   auto source = platform::open_logind_power_events();
//   if (auto ev = source->wait(std::chrono::milliseconds(1000))) ...
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace talvenor::platform {

inline constexpr int POWER_EVENT_ENTERING_SUSPEND = 4;
inline constexpr int POWER_EVENT_RESUMED = 7;

// The bus could not be reached, the match not added, or a wait failed.
class PowerEventError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PowerEvent {
  std::optional<int> event_type;  // none when the notification carried no type
};

class PowerEventSource {
 public:
  virtual ~PowerEventSource() = default;
  // The next event, or none when `timeout` passed without one. Throws
  // PowerEventError when the wait itself fails.
  virtual std::optional<PowerEvent> wait(std::chrono::milliseconds timeout) = 0;
};

struct LogindPowerOptions {
  // A bus address ("unix:path=..."); none: the system bus.
  std::optional<std::string> bus_address;
  // Accept the signal from this sender only; none: from any sender (a
  // private test bus, where the sender is a unique name).
  std::optional<std::string> sender = std::string("org.freedesktop.login1");
};

// Connects and subscribes; PowerEventError when either fails.
std::unique_ptr<PowerEventSource> open_logind_power_events(const LogindPowerOptions& options = {});

}  // namespace talvenor::platform
