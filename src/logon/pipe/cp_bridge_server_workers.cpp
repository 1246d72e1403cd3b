// The request workers of the logon pipe server.
#include "logon/pipe/cp_bridge_server_workers.h"

#include <algorithm>
#include <utility>

#include "logon/pipe/cp_bridge_server_log.h"

namespace talvenor::logon {

using cp_bridge_log::logger;

CpRequestWorkers::CpRequestWorkers(std::string thread_name, std::size_t workers_max, std::size_t queue_max,
                                   ThreadStarter start)
    : thread_name_(std::move(thread_name)),
      workers_max_(std::max<std::size_t>(1, workers_max)),
      queue_max_(queue_max),
      start_(start ? std::move(start) : default_thread_starter()) {}

CpRequestWorkers::~CpRequestWorkers() {
  close();
  join();
}

void CpRequestWorkers::join() {
  std::vector<core::NamedThread> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) t.join();
}

CpRequestWorkers::Taken CpRequestWorkers::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return Taken::Closed;
  if (running_ < workers_max_) {
    // Workers that have ended are joined here; their bodies are done, so the
    // join does not wait for this lock.
    std::erase_if(threads_, [](core::NamedThread& t) {
      if (t.is_alive()) return false;
      t.join();
      return true;
    });
    ++running_;
    try {
      threads_.push_back(start_(thread_name_, [this, job = std::move(job)]() mutable { work(std::move(job)); }));
    } catch (...) {
      --running_;
      logger().log_exception(cp_bridge_log::WARNING, "cp_pipe: no %s worker could start", thread_name_);
      return Taken::NoThread;
    }
    return Taken::Started;
  }
  if (queue_.size() < queue_max_) {
    queue_.push_back(std::move(job));
    return Taken::Queued;
  }
  return Taken::Full;
}

void CpRequestWorkers::work(std::function<void()> job) {
  while (true) {
    try {
      job();
    } catch (...) {
      logger().exception("cp_pipe: %s job failed", thread_name_);
    }
    job = nullptr;  // what the job holds goes before the next one
    std::lock_guard lock(mu_);
    if (queue_.empty() || closed_) {
      --running_;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

void CpRequestWorkers::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // The dropped jobs (and what they hold) go with the lock released.
}

bool CpRequestWorkers::join_until(std::optional<std::chrono::steady_clock::time_point> until) {
  std::vector<core::NamedThread> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(threads_);
    threads_.clear();
  }
  std::vector<core::NamedThread> running;
  for (auto& t : taken) {
    const auto left = until ? std::max(std::chrono::steady_clock::duration::zero(),
                                       *until - std::chrono::steady_clock::now())
                            : std::chrono::steady_clock::duration::zero();
    if (!t.join_for(left)) running.push_back(std::move(t));
  }
  std::lock_guard lock(mu_);
  const bool none_left = running.empty();
  for (auto& t : running) threads_.push_back(std::move(t));
  return none_left && threads_.empty();
}

std::size_t CpRequestWorkers::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t CpRequestWorkers::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace talvenor::logon
