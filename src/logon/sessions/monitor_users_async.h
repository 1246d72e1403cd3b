// The user session monitor: reports every session change of the machine
// (and one snapshot when it starts) to one handler, as a user-state record
// ({"sessions", and the console's lock fields}) and the change event
// ({"session", "change", "wts_code"}; null for the snapshot).
//
// Changes come from the session change layer; the wait for them returns at
// least every 100 ms, so an idle monitor sees stop() within about 100 ms.
// Without a system bus (or logind on it) the monitor waits for one: one
// warning, then tries again after 1 s, doubling to 30 s, each pause cut
// short by stop(); the snapshot and the loop start once a try succeeds.
// A stop wins over a later run(): the flag is cleared when the monitor is
// built, never by run(), so a run the supervisor starts after its ordered
// stop returns at once instead of running on unstopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "logon/sessions/monitor_users.h"
#include "machine/console_session.h"
#include "platform/session_changes.h"

namespace talvenor::logon::monitor_users_async {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t WM_WTSSESSION_CHANGE = 689;
inline constexpr std::uint32_t NOTIFY_FOR_ALL_SESSIONS = 1;
inline constexpr std::chrono::milliseconds WAIT_INTERVAL{100};
inline constexpr std::chrono::milliseconds RETRY_SLEEP{100};
inline constexpr int RETRY_TRIES = 10;

// The change names by code, 1..11.
struct SessionState {
  // The member name of `value`, or "WTS_Unknown" after a warning.
  static std::string from_value(std::int64_t value);
};

// {"sessions": sessions} followed by the lock fields of the console's state;
// a lock or unlock of the console session itself overrides that state.
Json user_state(const Json& sessions, const Json& event, const std::optional<machine::ConsoleState>& console);

class UserMonitor {
 public:
  // state, event (null for the start snapshot)
  using EventHandler = std::function<void(const Json&, const Json&)>;

  struct Deps {
    monitor_users::Sources sources;  // ListSessions and the console query
    // Subscribes to session changes (default: the logind layer).
    std::function<std::unique_ptr<platform::session_changes::SessionChangeSource>()> subscribe;
    // The retry sleep; null: a wait on the monitor's stop signal.
    core::Sleeper* sleeper = nullptr;
    // The clock of the waits on the stop signal (the bus back-off, the
    // default retry sleep); null: the system clock.
    const core::Clock* clock = nullptr;
    // Writes one line to standard output (default: the process's).
    std::function<void(const std::string&)> print;
  };

  explicit UserMonitor(EventHandler event_handler = {});
  UserMonitor(EventHandler event_handler, Deps deps);
  UserMonitor(const UserMonitor&) = delete;
  UserMonitor& operator=(const UserMonitor&) = delete;

  // Blocks until stop(), waiting for the bus first when there is none. Fails
  // (to the supervisor) when the start snapshot fails or the connection is
  // lost.
  void run();
  // Raises the flag, wakes every wait on it and returns at once.
  void stop();
  // Builds and delivers one report; `event` null for the snapshot.
  void handle_event(const Json& event);
  // One notification: logs it and reports it; a failing report is logged
  // and dropped.
  void on_change(std::uint32_t code, std::uint32_t session);

  bool exit_flag() const { return exit_flag_.load(); }

 private:
  // False when a stop cut the sleep short.
  bool sleep_retry();

  EventHandler event_handler_;
  Deps deps_;
  std::atomic<bool> exit_flag_{false};
  core::StopSignal stop_signal_;  // raised with exit_flag_, never reset
};

}  // namespace talvenor::logon::monitor_users_async
