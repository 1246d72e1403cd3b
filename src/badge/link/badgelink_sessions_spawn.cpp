// The module's thread starter.

#include <system_error>

#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_sessions {

namespace {
core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }
constexpr auto SHUTDOWN_BOUND = std::chrono::seconds(5);
}  // namespace

std::vector<core::NamedThread> Spawner::take_finished_locked() {
  std::vector<core::NamedThread> done;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (!it->is_alive()) {
      done.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

bool Spawner::spawn(std::function<void()> body) {
  std::vector<core::NamedThread> finished;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    finished = take_finished_locked();
    if (!stopped_ && threads_.size() < MAX_THREADS) {
      try {
        threads_.emplace_back(std::string(THREAD_NAME), [body = std::move(body)] {
          try {
            body();
          } catch (...) {
            log().log_exception(core::logging::ERROR, "badgelink: %s thread failed", THREAD_NAME);
          }
        });
        started = true;
      } catch (const std::system_error&) {
        started = false;
      }
    }
  }
  for (auto& t : finished) t.join();  // bodies have ended: these joins do not wait
  return started;
}

std::size_t Spawner::running() {
  std::vector<core::NamedThread> finished;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    finished = take_finished_locked();
    n = threads_.size();
  }
  for (auto& t : finished) t.join();
  return n;
}

std::size_t Spawner::shutdown(std::chrono::steady_clock::duration bound) {
  std::vector<core::NamedThread> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(threads_);
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  std::vector<core::NamedThread> kept;
  for (auto& t : all) {
    t.request_stop();
    const auto left = std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!t.join_for(left)) kept.push_back(std::move(t));
  }
  std::lock_guard lock(mu_);
  for (auto& t : kept) threads_.push_back(std::move(t));
  return threads_.size();
}

bool State::_spawn(std::function<void()> body) {
  if (options_.spawn) return options_.spawn(std::move(body));
  return _spawner.spawn(std::move(body));
}

// ---------------------------------------------------------------- follow-ups

// The work after a new hand-off: the command carriage's follow-ups. Only the
// process's own state has a carriage.
void State::_schedule_followups(const Plugin& plugin, const MacArg& mac, const LivePtr& live) {
  if (this == &process_instance()) badgelink_sessions::_schedule_followups(plugin, mac, live);
}

// ---------------------------------------------------------------- stop

void shutdown() {
  const std::size_t left = instance()._spawner.shutdown(SHUTDOWN_BOUND);
  if (left) log().warning("badgelink: %d thread(s) still running at stop", static_cast<long long>(left));
}

}  // namespace talvenor::badge::badgelink_sessions
