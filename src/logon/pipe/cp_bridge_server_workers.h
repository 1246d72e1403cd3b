// The request workers of the logon pipe server: a few threads of the server
// for one kind of provider request, so that no request starts a thread of its
// own and a burst of requests cannot start threads without end.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/threads.h"
#include "logon/telemetry/cp_event_telemetry.h"

namespace talvenor::logon {

// At most `workers_max` jobs run at once, each worker taking the waiting jobs
// in order before it ends; up to `queue_max` jobs wait. Any thread.
class CpRequestWorkers {
 public:
  enum class Taken {
    Started,   // a new worker runs the job
    Queued,    // the job waits for a running worker
    Full,      // every worker is busy and the queue is full: not taken
    NoThread,  // no worker could be started: not taken
    Closed,    // the workers are closing: not taken
  };

  CpRequestWorkers(std::string thread_name, std::size_t workers_max, std::size_t queue_max, ThreadStarter start);
  // Closes and joins what is left without a bound (close and join_until first).
  ~CpRequestWorkers();
  CpRequestWorkers(const CpRequestWorkers&) = delete;
  CpRequestWorkers& operator=(const CpRequestWorkers&) = delete;

  // Runs or queues the job. A job that is not taken is left to the caller
  // (it gives the request its answer). A job's exception is logged.
  Taken submit(std::function<void()> job);
  // Nothing new is taken and the waiting jobs are dropped; running ones go on.
  void close();
  // Joins the workers that end by `until` (none: those already ended); true
  // when none is left.
  bool join_until(std::optional<std::chrono::steady_clock::time_point> until);
  // Joins every worker, without a bound.
  void join();
  std::size_t running() const;
  std::size_t queued() const;
  const std::string& thread_name() const { return thread_name_; }

 private:
  void work(std::function<void()> job);

  const std::string thread_name_;
  const std::size_t workers_max_;
  const std::size_t queue_max_;
  ThreadStarter start_;
  mutable std::mutex mu_;  // everything below
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::vector<core::NamedThread> threads_;
};

}  // namespace talvenor::logon
