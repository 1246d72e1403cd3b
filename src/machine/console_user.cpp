#include "machine/console_user.h"

#include <exception>
#include <string>
#include <utility>

namespace talvenor::machine {

std::optional<std::uint32_t> ask_console_user(platform::sessions::SessionApi& sessions) {
  const std::uint32_t id = sessions.active_console_session_id();
  if (id == platform::sessions::NO_CONSOLE_SESSION) return std::nullopt;
  const platform::sessions::SessionListing listing = sessions.list_sessions();
  // A failed listing, or a console session whose record could not be read, is no
  // answer: the last one stands rather than "nobody at the console".
  if (!listing.ok()) {
    throw platform::sessions::SessionApiError("cannot list logind's sessions (error " + std::to_string(listing.error) +
                                              ")");
  }
  std::optional<std::uint32_t> uid;
  for (const auto& record : listing.sessions) {
    if (platform::sessions::session_number(record.id) != id) continue;
    if (record.error != 0) {
      throw platform::sessions::SessionApiError("cannot read console session " + record.id + " (error " +
                                                std::to_string(record.error) + ")");
    }
    uid = record.uid;
  }
  return uid;
}

ConsoleUserWatch::ConsoleUserWatch(Lookup lookup, std::chrono::milliseconds max_age, Now now, const char* thread_name)
    : lookup_(lookup ? std::move(lookup)
                     : Lookup([] { return ask_console_user(platform::sessions::system_sessions()); })),
      max_age_(max_age),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      thread_(thread_name, [this] { run(); }) {}

ConsoleUserWatch::~ConsoleUserWatch() { stop(); }

std::optional<std::uint32_t> ConsoleUserWatch::current() {
  const auto now = now_();
  const std::lock_guard hold(mu_);
  if (!stopping_ && !asking_ && !wanted_ && (!answered_ || now - *answered_ >= max_age_)) {
    wanted_ = true;
    wake_.notify_one();
  }
  return uid_;
}

void ConsoleUserWatch::stop() {
  {
    const std::lock_guard hold(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  const std::lock_guard join(join_mu_);
  thread_.join();
}

std::size_t ConsoleUserWatch::lookups() const {
  const std::lock_guard hold(mu_);
  return lookups_;
}

void ConsoleUserWatch::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    wanted_ = false;
    asking_ = true;
    lock.unlock();
    std::optional<std::optional<std::uint32_t>> answer;
    try {
      answer = lookup_();
    } catch (const std::exception&) {
      // No session service (or no answer from it): the last answer stands.
    }
    const auto at = now_();
    lock.lock();
    asking_ = false;
    ++lookups_;
    // A failed ask is asked again at the next look, not at once, so that a
    // missing service is not hammered.
    answered_ = at;
    if (answer) uid_ = *answer;
  }
}

bool has_reserved_room(const std::optional<std::uint32_t>& user, ConsoleUserWatch& watch) {
  return user && (*user == 0 || user == watch.current());
}

ReservedRoom::ReservedRoom(const char* thread_name, ConsoleUserWatch::Lookup lookup)
    : thread_name_(thread_name), lookup_(std::move(lookup)) {}

ReservedRoom::~ReservedRoom() { stop(); }

bool ReservedRoom::operator()(const std::optional<std::uint32_t>& user) {
  if (!user) return false;
  if (*user == 0) return true;
  std::shared_ptr<ConsoleUserWatch> watch;
  {
    const std::lock_guard hold(mu_);
    if (stopped_) return false;
    if (!watch_) watch_ = std::make_shared<ConsoleUserWatch>(lookup_, CONSOLE_USER_MAX_AGE, ConsoleUserWatch::Now{}, thread_name_);
    watch = watch_;
  }
  return has_reserved_room(user, *watch);
}

void ReservedRoom::stop() {
  std::shared_ptr<ConsoleUserWatch> watch;
  {
    const std::lock_guard hold(mu_);
    stopped_ = true;
    watch = std::move(watch_);
  }
  // Outside the lock: the stop may wait for a lookup under way.
  if (watch) watch->stop();
}

}  // namespace talvenor::machine
