#pragma once

// The user of the active console session as a local server's admission asks
// for it (the HTTPS service on its loop, the reader-event pipes on their
// accept threads): never asked of the session service on the asking thread.
// The last answer is kept; an ask that finds it older than `max_age` wakes
// the watch's own thread (the HTTPS service's "QCMConsoleUser"), which asks
// the session service, and meanwhile gets the last answer. Before a first answer,
// and while the service cannot be asked, the last answer stands (nobody
// before the first: only root keeps its room). A session service that answers
// slowly, or never, holds that thread alone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/threads.h"
#include "platform/sessions.h"

namespace talvenor::machine {

inline constexpr const char* CONSOLE_USER_THREAD_NAME = "QCMConsoleUser";
inline constexpr std::chrono::milliseconds CONSOLE_USER_MAX_AGE{1000};

// The console session's uid from `sessions` (logind): nullopt when no session
// is at the console. Blocks for as long as the session service takes; throws
// when it cannot be asked or gives no readable answer.
std::optional<std::uint32_t> ask_console_user(platform::sessions::SessionApi& sessions);

class ConsoleUserWatch {
 public:
  using Lookup = std::function<std::optional<std::uint32_t>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // Asks once at once. Empty `lookup`: ask_console_user of logind; empty `now`: the
  // steady clock.
  explicit ConsoleUserWatch(Lookup lookup = {}, std::chrono::milliseconds max_age = CONSOLE_USER_MAX_AGE,
                            Now now = {}, const char* thread_name = CONSOLE_USER_THREAD_NAME);
  ~ConsoleUserWatch();  // stop()
  ConsoleUserWatch(const ConsoleUserWatch&) = delete;
  ConsoleUserWatch& operator=(const ConsoleUserWatch&) = delete;

  // Any thread; never waits for the session service.
  std::optional<std::uint32_t> current();
  // Ends the thread: at once when idle, else after the lookup under way
  // returns (the session layer's own call deadline bounds it). Any thread,
  // more than once.
  void stop();
  // Lookups that have returned or thrown so far.
  std::size_t lookups() const;

 private:
  void run();

  const Lookup lookup_;
  const std::chrono::milliseconds max_age_;
  const Now now_;
  mutable std::mutex mu_;  // guards the fields below; pairs with wake_
  std::condition_variable wake_;
  std::optional<std::uint32_t> uid_;
  std::optional<std::chrono::steady_clock::time_point> answered_;  // when the last lookup ended
  bool wanted_ = true;   // a lookup is asked for and has not begun
  bool asking_ = false;  // a lookup is under way
  bool stopping_ = false;
  std::size_t lookups_ = 0;
  std::mutex join_mu_;  // one joiner at a time; the thread never takes it
  core::NamedThread thread_;  // last: it starts once the fields above exist
};

// Whether `user` has reserved room in a local server's admission: root, and
// the console session's user as `watch` knows it now.
bool has_reserved_room(const std::optional<std::uint32_t>& user, ConsoleUserWatch& watch);

// has_reserved_room with a watch of its own that starts (thread
// `thread_name`) at the first ask for an account other than root, so a
// server only root ever reaches asks the session service nothing. Any thread.
class ReservedRoom {
 public:
  explicit ReservedRoom(const char* thread_name, ConsoleUserWatch::Lookup lookup = {});
  ~ReservedRoom();  // stop()
  ReservedRoom(const ReservedRoom&) = delete;
  ReservedRoom& operator=(const ReservedRoom&) = delete;

  bool operator()(const std::optional<std::uint32_t>& user);
  // Ends the watch (as ConsoleUserWatch::stop); later asks keep root's room alone.
  void stop();

 private:
  const char* const thread_name_;
  const ConsoleUserWatch::Lookup lookup_;
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<ConsoleUserWatch> watch_;
  bool stopped_ = false;
};

}  // namespace talvenor::machine
