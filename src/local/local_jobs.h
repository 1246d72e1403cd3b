// Local jobs: the administrative jobs a local administrator starts from the
// settings window (flash a bridge, install an agent version, remove the old
// credential provider, pair or find a badge, ...). At most one job runs at a
// time, on a thread of its own; the runner keeps the last few jobs with their
// progress, step, log lines and outcome so the window can follow a job by
// polling. Jobs live in memory only.
//
// Snapshots and the runner state cross the control pipe as JSON objects; their
// keys, key order and words are what the settings window reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/job_context.h"

namespace talvenor::local::local_jobs {

using Json = nlohmann::ordered_json;

// Also the name of the module's logger.
inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.local_jobs";

inline constexpr std::string_view RUNNING = "running";
inline constexpr std::string_view SUCCEEDED = "succeeded";
inline constexpr std::string_view FAILED = "failed";
inline constexpr std::size_t LOG_LINES_KEPT = 60;
inline constexpr std::size_t HISTORY_KEPT = 5;
inline constexpr std::size_t JOB_ID_CHARS = 12;
// Characters (code points; a byte outside valid UTF-8 counts as one).
inline constexpr std::size_t LOG_LINE_MAX_CHARS = 300;
inline constexpr std::string_view UNKNOWN_CALLER = "(unknown)";
// Thread names are this prefix and the job's kind.
inline constexpr std::string_view THREAD_NAME_PREFIX = "local_job_";
// The error of a job whose thread could not be started, before the reason.
inline constexpr std::string_view NOT_STARTED = "the job could not be started: ";

// A job is still running; the message names it and who started it.
class JobBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The record of one job. The fixed fields never change once it is made; the
// others change under the job's own lock and are read through snapshot().
class Job {
 public:
  // `params` is an object (copied) or null (an empty object).
  Job(std::string kind, std::string title, std::string caller, const Json& params,
      const core::Clock& clock = core::system_clock());
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string id;
  const std::string kind;
  const std::string title;
  const std::string caller;
  const Json params;
  const double started_at;  // wall-clock seconds since the epoch

  // A percent of any JSON kind (null: none given; a number as it is, text
  // read as Python's float() reads it, anything else ignored), clamped to
  // 0..100 with NaN at 100; a non-empty step replaces the step and is logged.
  void _update(const Json& percent, std::string_view step);
  // A step whose text is a secret: kept for the snapshot, logged as `logged_as`.
  void _update_secret(std::string_view step, std::string_view logged_as);
  // Trailing white space goes; a line that is left empty is dropped; the
  // rest is cut to LOG_LINE_MAX_CHARS, kept (newest LOG_LINES_KEPT) and logged.
  void _log(std::string_view line);
  // Sets the outcome and finished_at; SUCCEEDED also sets percent to 100.
  void _finish(std::string_view state, const Json& result = nullptr,
               std::optional<std::string> error = std::nullopt);
  // The thirteen-key snapshot, with its own copies of params and the log.
  Json snapshot() const;
  std::string state() const;
  bool running() const;

 private:
  const core::Clock& clock_;
  mutable std::mutex lock_;  // guards the fields below; held for snapshots
  std::string state_{RUNNING};
  double percent_ = 0.0;
  std::string step_ = "starting";
  std::deque<std::string> lines_;
  std::optional<std::string> error_;
  Json result_;
  std::optional<double> finished_at_;
};

// What a job function reports through.
class JobContext final : public core::JobContext {
 public:
  explicit JobContext(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  const std::string& job_id() const override { return job_->id; }
  void progress(std::optional<double> percent, const std::string& step) override;
  // A percent of any JSON kind, as Job::_update takes it.
  void progress_value(const Json& percent, std::string_view step);
  void progress_secret(const std::string& step, const std::string& logged_as) override;
  void log(const std::string& line) override;

 private:
  std::shared_ptr<Job> job_;
};

// A job function: its return value becomes the job's result.
using JobFunction = std::function<Json(JobContext&)>;

// Starts `target` under the thread name `name` and returns the thread, which
// the runner then owns and joins; a starter that runs the target before it
// returns gives back an empty std::thread. Errors reach the caller of start().
using ThreadStarter = std::function<std::thread(std::function<void()> target, const std::string& name)>;

class JobRunner {
 public:
  // Without a starter the runner uses _thread.
  explicit JobRunner(ThreadStarter spawn = {}, const core::Clock& clock = core::system_clock());
  // Joins every job thread it started: jobs cannot be cancelled, so this
  // waits for running jobs to end.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // The default starter: a thread registered under `name` in core's thread
  // registry (its kernel name cut to 15 bytes).
  static std::thread _thread(std::function<void()> target, const std::string& name);

  // Registers and starts a job; returns its snapshot taken after the starter
  // returned. JobBusy while the active job runs (nothing changes). When the
  // starter fails the job is marked FAILED (NOT_STARTED and the reason)
  // before its error reaches the caller, so the runner is not left busy.
  // std::invalid_argument for params that are neither an object nor null.
  Json start(const std::string& kind, const std::string& title, JobFunction fn,
             const std::string& caller = std::string(UNKNOWN_CALLER), const Json& params = nullptr);
  std::optional<Json> get(std::string_view job_id) const;
  bool busy() const;
  // {"active": snapshot or null, "recent": snapshots, newest first}.
  Json state() const;
  // Job threads held for joining (finished ones go at the next start).
  std::size_t thread_count() const;

 private:
  struct OwnedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_threads();

  mutable std::mutex lock_;  // guards active_ and history_; taken before any job's lock
  std::shared_ptr<Job> active_;
  std::deque<std::shared_ptr<Job>> history_;  // oldest first
  ThreadStarter spawn_;
  const core::Clock& clock_;
  mutable std::mutex threads_lock_;  // guards threads_; job threads never take it
  std::vector<OwnedThread> threads_;
};

}  // namespace talvenor::local::local_jobs
