// Watches the user sessions: every 2.0 s its thread ("user_monitor") asks
// the device facade whether the console session is locked and which
// sessions exist, and reports each change as UserSessionChanged ("lock",
// "unlock", "logon", "logoff"), logged as "user_session_event" and published
// on the context's bus.
//
// Threads: start/stop/is_healthy on the orchestrator's thread; the polls on
// the monitor thread, which alone touches the observed state. Logger
// "durer_v2.services.user_monitor", service="user_monitor".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/structlog.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/manager/device_protocol.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view USER_MONITOR_LOGGER = "durer_v2.services.user_monitor";
inline constexpr double _POLL_INTERVAL = 2.0;  // seconds
inline constexpr std::chrono::seconds USER_MONITOR_JOIN_BOUND{5};

class UserMonitorService final : public Service {
 public:
  using Json = nlohmann::ordered_json;
  struct Options {
    const devices::DeviceProtocol* protocol = nullptr;  // null: the installed facade
    const core::Clock* clock = nullptr;                 // the poll waits; null: the system clock
  };

  UserMonitorService();
  explicit UserMonitorService(Options options);
  ~UserMonitorService() override;

  void start(const ServiceContext& ctx) override;
  void stop() override;
  std::optional<bool> is_healthy() override;

  // One poll (the monitor thread; public for tests).
  void _poll();
  void _check_lock_state();
  void _check_sessions();
  // (session id, user name) of the first active named session, else the
  // first named one, else (0, "").
  std::pair<std::int64_t, std::string> _active_session() const;
  void _emit(const std::string& event, const std::string& username = "", std::int64_t session_id = 0);

  std::optional<bool> _was_locked;
  Json _known_sessions = Json::object();

 private:
  void _monitor_loop();
  const devices::DeviceProtocol& protocol() const;

  Options options_;
  const core::Clock* clock_;
  core::structlog::Logger log_;
  core::WaitEvent _stop_event{core::WaitEvent::Reset::manual};
  mutable std::mutex mu_;  // guards _ctx and _thread (not the observed state)
  std::optional<ServiceContext> _ctx;
  std::unique_ptr<core::NamedThread> _thread;
};

}  // namespace talvenor::durer_v2
