// Session change notifications: our layer for WTSRegisterSessionNotification.
//
// Linux implementation: logind's signals on one sd-bus connection of the
// subscriber's own. SessionNew gives a logon (5), SessionRemoved a logoff (6),
// a session's LockedHint turning true or false a lock (7) or unlock (8), and
// seat0's ActiveSession moving a console disconnect (2) for the session that
// left the console and a console connect (1) for the one that came to it.
// Remote connects and the other Windows codes never arise.
//
// A source belongs to one thread: wait() and process() are called by its
// owner only. No exception crosses sd-bus: the bus callbacks only collect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace talvenor::platform::session_changes {

// Change codes, as Windows numbers them.
inline constexpr std::uint32_t CONSOLE_CONNECT = 1;
inline constexpr std::uint32_t CONSOLE_DISCONNECT = 2;
inline constexpr std::uint32_t SESSION_LOGON = 5;
inline constexpr std::uint32_t SESSION_LOGOFF = 6;
inline constexpr std::uint32_t SESSION_LOCK = 7;
inline constexpr std::uint32_t SESSION_UNLOCK = 8;

struct Change {
  std::uint32_t code = 0;
  std::uint32_t session = 0;  // the session number (sessions::session_number)
  bool operator==(const Change&) const = default;
};

// The subscription cannot be made, or its connection was lost.
class SessionChangesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SessionChangeSource {
 public:
  virtual ~SessionChangeSource() = default;
  // Waits until notifications may be pending or `timeout` passed.
  virtual void wait(std::chrono::microseconds timeout) = 0;
  // Dispatches everything that arrived; the changes in arrival order.
  // Throws SessionChangesError when the connection is lost.
  virtual std::vector<Change> process() = 0;
};

// Opens a connection to the system bus and subscribes to logind's session
// signals; the subscription ends with the source. Throws SessionChangesError
// when the bus cannot be reached or logind does not answer on it.
std::unique_ptr<SessionChangeSource> subscribe();

// ---- Waiting for the bus ---------------------------------------------------------
//
// A host may have no system bus at all (a container, a minimal server), or
// get one (or logind on it) later than our start: a failed subscription is a
// wait, retried with a back-off, never the end of its subscriber.

inline constexpr std::chrono::milliseconds RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds RETRY_MAX{30000};

// The pause after `failures` failed tries in a row (1 and up): 1 s, doubling,
// at most 30 s.
std::chrono::milliseconds retry_delay(int failures);

struct WaitForBus {
  // Makes one subscription (default: subscribe()).
  std::function<std::unique_ptr<SessionChangeSource>()> subscribe;
  // Pauses for the given time unless told to stop; true when told to stop.
  // Required.
  std::function<bool(std::chrono::milliseconds)> wait;
  // Told once, on the first failed try, why the subscription cannot be made.
  std::function<void(const SessionChangesError&)> unavailable;
  // Told when a try succeeds after `failures` failed ones (not on a first try
  // that succeeds).
  std::function<void(int failures)> available;
};

// Subscribes, and while that fails with SessionChangesError waits
// retry_delay(n) and tries again. The source, or null when `wait` reported a
// stop first. Other errors pass through.
std::unique_ptr<SessionChangeSource> subscribe_when_available(const WaitForBus& how);

}  // namespace talvenor::platform::session_changes
