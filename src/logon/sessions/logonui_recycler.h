// Ends an over-grown logon screen ("logonui.exe" of the console session)
// while nobody can be using it: the console locked or signed out, the excess
// seen on two checks in a row, no security-key sign-in or exclusive bridge
// operation running, and the logon screen quiet long enough. At most one
// recycle per interval and a few per day; each is reported as the service
// event LOGONUI_RECYCLED.
//
// The recycler reaches the sign-in monitor, the logon pipe server and the
// event pipeline through a view the composition root fills; an empty link is
// an absent collaborator. Its one thread, "LogonUiRecycler", checks once a
// minute; the destructor stops it and waits for it within a bound. The
// thread holds what a check uses by shared pointer, so a check still inside
// a slow collaborator after that bound ends on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/threads.h"

namespace talvenor::logon::monitor_webauthn {
class WebAuthNMonitor;
}

namespace talvenor::logon::logonui_recycler {

using Json = nlohmann::ordered_json;

inline constexpr double CHECK_SEC = 60.0;
inline constexpr int CONFIRM_CHECKS = 2;
inline constexpr double RECYCLE_WINDOW_SEC = 86400.0;

// {enabled, max_private_mb, max_gdi_objects, quiet_sec, min_interval_sec, max_per_day}.
const Json& DEFAULTS();

struct Bound {
  std::string_view key;
  std::int64_t low;
  std::int64_t high;
};
inline constexpr Bound _BOUNDS[] = {{"max_private_mb", 200, 16384},
                                    {"max_gdi_objects", 1000, 9900},
                                    {"quiet_sec", 60, 86400},
                                    {"min_interval_sec", 300, 604800},
                                    {"max_per_day", 1, 48}};

// The configuration from the machine settings' "logonui_recycle" object;
// without an argument, from the effective machine settings.
Json load_config(std::optional<Json> machine_settings = std::nullopt);
// Why `proc` is over a limit of `cfg`, or nullopt.
std::optional<std::string> _over(const Json& proc, const Json& cfg);
// Ends `pid` if it is still a logon screen; true when it was ended.
bool _terminate(std::int64_t pid);

// What the recycler sees of the rest of the service; each link may be empty.
struct View {
  // The sign-in monitor's "security-key sign-in in progress"; may throw.
  std::function<bool()> is_fido_in_progress;
  // Seconds the logon screen has been quiet, from the running logon pipe
  // server; nullopt when no server runs or it has no answer; may throw.
  std::function<std::optional<double>()> logon_screen_quiet_for;
  // The event pipeline's add_event(event, type, before, after).
  std::function<void(const Json&, const std::string&, const Json&, const Json&)> add_event;
};

// The view's link to the sign-in monitor: empty when there is none, so the
// busy test skips that step; otherwise it asks the monitor and fails once the
// monitor has gone.
std::function<bool()> fido_link(const std::weak_ptr<monitor_webauthn::WebAuthNMonitor>& monitor);

struct Collaborators {
  std::function<Json()> snapshot;                  // default: the sampler's snapshot
  std::function<std::optional<Json>()> console;    // default: the console session state
  std::function<bool(std::int64_t)> terminate;     // default: _terminate
  std::function<Json()> config;                    // default: load_config()
  std::function<bool()> bridge_exclusive_active;   // default: the bridge latch
  const core::Clock* clock = nullptr;              // default: the system clock
  // Longest wait of the destructor for a check in progress.
  std::chrono::milliseconds join_timeout{3000};
};

class LogonUiRecycler {
 public:
  explicit LogonUiRecycler(View view, Collaborators c = {});
  ~LogonUiRecycler();
  LogonUiRecycler(const LogonUiRecycler&) = delete;
  LogonUiRecycler& operator=(const LogonUiRecycler&) = delete;

  // Starts the check thread unless it runs.
  void start();
  // Asks the thread to end; does not wait.
  void stop();
  // One check; its decision word (also kept in last_decision()).
  std::string tick();
  std::optional<std::string> last_decision() const;

 private:
  struct Core;  // everything a check uses; shared with the thread

  std::shared_ptr<Core> core_;
  std::chrono::milliseconds join_timeout_;
  std::mutex thread_mu_;  // guards thread_ (start and the destructor); the thread never takes it
  core::NamedThread thread_;
};

}  // namespace talvenor::logon::logonui_recycler
