/*
 * Runs one background job at a time and keeps a record that other threads can read while it works.
 * JobRunner::start registers a Job as the active one and hands a target to the starter; run_job
 * then turns the job function's return value or exception into the record's outcome. Reports
 * arrive through JobContext and change the record under the job's own lock, which snapshot() also
 * takes. The runner has two more locks, one for the active job and the history, one for the thread
 * list. A finished thread stays in that list until a later start or the destructor joins it.
 */
#include "local/local_jobs.h"

#include <typeinfo>
#include <utility>

#include "core/bytes.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "core/threads.h"
#include "platform/utf8.h"

namespace talvenor::local::local_jobs {

namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

// The head of a fresh UUID4's 32-digit hex form: 48 random bits.
std::string new_job_id() {
  std::string id;
  id.reserve(JOB_ID_CHARS);
  for (char c : core::uuid4()) {
    // The UUID has groups of 8 and 4 digits before its version digit, so 12 digits stop just short
    // of it and none of them is fixed.
    if (c == '-') continue;
    id += c;
    if (id.size() == JOB_ID_CHARS) break;
  }
  return id;
}

// Python's float() of a report's percent; nullopt when it is no number.
std::optional<double> percent_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<std::uint64_t>());
    case Json::value_t::boolean:  // a bool is an int to float()
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
      return core::pytext::parse_float(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// min(100.0, v) then max(0.0, that), as Python keeps its first argument
// unless the other compares strictly smaller (larger): NaN ends at 100.
double clamp_percent(double v) {
  const double high = v < 100.0 ? v : 100.0;
  // The literal is returned unless high is above zero, so -0.0 comes out as plain 0.0, and so does
  // -5.
  return high > 0.0 ? high : 0.0;
}

// The first `max_chars` characters; a byte outside valid UTF-8 is one.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const platform::utf8::Decoded d = platform::utf8::decode(text, i);
    // A whole character is stepped over at once, so the cut never splits one: with a limit of 300,
    // 400 two-byte characters give 600 bytes.
    i += d.valid ? d.len : 1;
  }
  return text.substr(0, i);
}

// The error's type name without its namespaces, as Python's __name__.
std::string type_name_of(const std::exception& e) {
  std::string name = core::demangle(typeid(e).name());
  // Template arguments can hold "::" themselves, so a name with '<' is kept whole;
  // std::invalid_argument becomes invalid_argument.
  if (name.find('<') == std::string::npos) {
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  }
  return name;
}

// An exception_ptr gives no access to what it holds, so the error is thrown again here to read its
// message.
std::string not_started_reason(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return std::string(NOT_STARTED) + e.what();
  } catch (...) {
    return std::string(NOT_STARTED) + "unknown error";
  }
}

// The run procedure on the job's thread: no error leaves it.
void run_job(const JobFunction& fn, const std::shared_ptr<Job>& job) {
  JobContext ctx(job);
  Json result;
  try {
    result = fn(ctx);
  } catch (const std::exception& e) {
    logger().exception("job %s (%s) failed", job->id, job->kind);
    std::string message = e.what();
    job->_finish(FAILED, nullptr, message.empty() ? type_name_of(e) : std::move(message));
    return;
  } catch (...) {
    logger().exception("job %s (%s) failed", job->id, job->kind);
    job->_finish(FAILED, nullptr, std::string("unknown error"));
    return;
  }
  job->_finish(SUCCEEDED, result);
  logger().info("job %s (%s) finished: %s", job->id, job->kind, result);
}

}  // namespace

// ---------------------------------------------------------------- Job

Job::Job(std::string kind_, std::string title_, std::string caller_, const Json& params_,
         const core::Clock& clock)
    : id(new_job_id()),
      kind(std::move(kind_)),
      title(std::move(title_)),
      caller(std::move(caller_)),
      params(params_.is_null() ? Json::object() : params_),
      started_at(clock.time()),
      clock_(clock) {}

void Job::_update(const Json& percent, std::string_view step) {
  {
    std::lock_guard lock(lock_);
    if (!percent.is_null()) {
      // A percent that cannot be read leaves the old value in place, and the step below is still
      // applied.
      if (const std::optional<double> v = percent_of(percent)) percent_ = clamp_percent(*v);
    }
    if (!step.empty()) step_.assign(step);
  }
  // Logged after the lock is released, so a slow log does not hold up snapshot(). No guarded field
  // is read here: id and kind are const and step is the caller's.
  if (!step.empty()) logger().info("job %s (%s): %s", id, kind, step);
}

void Job::_update_secret(std::string_view step, std::string_view logged_as) {
  if (step.empty()) return;
  {
    std::lock_guard lock(lock_);
    step_.assign(step);
  }
  // An empty step has already returned, so logged_as is not logged without a step to go with it.
  logger().info("job %s (%s): %s", id, kind, logged_as);
}

void Job::_log(std::string_view line) {
  // Stripping comes before the cut, so a line cut at the limit may still end in white space.
  // Leading blanks stay and count towards the limit.
  const std::string_view kept = first_chars(core::pytext::rstrip(line), LOG_LINE_MAX_CHARS);
  if (kept.empty()) return;
  {
    std::lock_guard lock(lock_);
    lines_.emplace_back(kept);
    while (lines_.size() > LOG_LINES_KEPT) lines_.pop_front();
  }
  logger().info("job %s (%s): %s", id, kind, kept);
}

void Job::_finish(std::string_view state, const Json& result, std::optional<std::string> error) {
  const double now = clock_.time();
  // The outcome fields change under one lock, so no snapshot shows a finished state without its
  // result, error and finishing time. A failed job keeps the percent it last reported.
  std::lock_guard lock(lock_);
  state_.assign(state);
  result_ = result;
  error_ = std::move(error);
  finished_at_ = now;
  if (state == SUCCEEDED) percent_ = 100.0;
}

Json Job::snapshot() const {
  Json out = Json::object();
  out["id"] = id;
  out["kind"] = kind;
  out["title"] = title;
  out["caller"] = caller;
  out["params"] = params;
  // The fields above are const and need no lock. From here it is held until the return, so the
  // remaining values all belong to one moment.
  std::lock_guard lock(lock_);
  out["state"] = state_;
  out["percent"] = percent_;
  out["step"] = step_;
  Json log = Json::array();
  for (const auto& line : lines_) log.push_back(line);
  out["log"] = std::move(log);
  out["error"] = error_ ? Json(*error_) : Json(nullptr);
  out["result"] = result_;
  out["started_at"] = started_at;
  out["finished_at"] = finished_at_ ? Json(*finished_at_) : Json(nullptr);
  return out;
}

std::string Job::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

bool Job::running() const {
  std::lock_guard lock(lock_);
  return state_ == RUNNING;
}

// ---------------------------------------------------------------- JobContext

void JobContext::progress(std::optional<double> percent, const std::string& step) {
  job_->_update(percent ? Json(*percent) : Json(nullptr), step);
}

void JobContext::progress_value(const Json& percent, std::string_view step) { job_->_update(percent, step); }

void JobContext::progress_secret(const std::string& step, const std::string& logged_as) {
  job_->_update_secret(step, logged_as);
}

void JobContext::log(const std::string& line) { job_->_log(line); }

// ---------------------------------------------------------------- JobRunner

JobRunner::JobRunner(ThreadStarter spawn, const core::Clock& clock)
    : spawn_(spawn ? std::move(spawn) : ThreadStarter(&JobRunner::_thread)), clock_(clock) {}

JobRunner::~JobRunner() {
  std::vector<OwnedThread> threads;
  {
    std::lock_guard lock(threads_lock_);
    // The joins below run in the destructor's body, while the runner's members still exist.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

std::thread JobRunner::_thread(std::function<void()> target, const std::string& name) {
  return core::start_thread(name, std::move(target));
}

void JobRunner::reap_finished_threads() {
  std::vector<OwnedThread> finished;
  {
    std::lock_guard lock(threads_lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // The acquire load pairs with the release store in MarkDone. joinable() could not serve as
      // the test, as it stays true for a thread whose body has ended.
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their bodies have ended: each join returns at once.
  for (auto& t : finished)
    if (t.thread.joinable()) t.thread.join();
}

Json JobRunner::start(const std::string& kind, const std::string& title, JobFunction fn, const std::string& caller,
                      const Json& params) {
  if (!params.is_null() && !params.is_object())
    throw std::invalid_argument("job parameters must be an object, not " + std::string(params.type_name()));
  auto job = std::make_shared<Job>(kind, title, caller, params, clock_);
  {
    std::lock_guard lock(lock_);
    // This test and the registration below share one hold of the lock, so of two callers arriving
    // together only one gets through.
    if (active_ && active_->running()) {
      throw JobBusy(core::pytext::format("%s is still running (started by %s). Wait for it to finish.",
                                         active_->title, active_->caller));
    }
    // The job becomes active before its thread exists, so another start is refused while the
    // starter is still at work. That is why the catch below has to finish the job.
    active_ = job;
    history_.push_back(job);
    while (history_.size() > HISTORY_KEPT) history_.pop_front();
  }
  logger().info("job %s (%s) started by %s: %s %s", job->id, kind, caller, title, job->params);

  reap_finished_threads();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> target = [fn = std::move(fn), job, done] {
    // The flag is set on leaving the target, once run_job is done. The target's own copy of the
    // shared pointer keeps the flag alive until then.
    struct MarkDone {
      std::atomic<bool>& flag;
      ~MarkDone() { flag.store(true, std::memory_order_release); }
    } mark{*done};
    run_job(fn, job);
  };
  try {
    std::thread thread = spawn_(std::move(target), std::string(THREAD_NAME_PREFIX) + kind);
    if (thread.joinable()) {
      std::lock_guard lock(threads_lock_);
      threads_.push_back(OwnedThread{std::move(thread), std::move(done)});
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    logger().exception("job %s (%s) could not be started", job->id, kind);
    job->_finish(FAILED, nullptr, not_started_reason(error));
    throw;
  }
  return job->snapshot();
}

// Searches from the newest job back. A job pushed out of the history by HISTORY_KEPT newer ones is
// no longer found.
std::optional<Json> JobRunner::get(std::string_view job_id) const {
  std::lock_guard lock(lock_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it)
    if ((*it)->id == job_id) return (*it)->snapshot();
  return std::nullopt;
}

bool JobRunner::busy() const {
  std::lock_guard lock(lock_);
  return active_ && active_->running();
}

Json JobRunner::state() const {
  std::shared_ptr<Job> active;
  std::vector<std::shared_ptr<Job>> history;
  {
    // Only the pointers are copied under the runner's lock; the snapshots follow without it. A job
    // may end in between, so "active" can show it running while "recent" already shows it
    // succeeded.
    std::lock_guard lock(lock_);
    active = active_;
    history.assign(history_.begin(), history_.end());
  }
  Json out = Json::object();
  Json active_snapshot = nullptr;
  if (active) {
    // One snapshot, so "running" is judged on the state it shows.
    Json snap = active->snapshot();
    if (snap["state"].get_ref<const std::string&>() == RUNNING) active_snapshot = std::move(snap);
  }
  out["active"] = std::move(active_snapshot);
  Json recent = Json::array();
  for (auto it = history.rbegin(); it != history.rend(); ++it) recent.push_back((*it)->snapshot());
  out["recent"] = std::move(recent);
  return out;
}

std::size_t JobRunner::thread_count() const {
  std::lock_guard lock(threads_lock_);
  return threads_.size();
}

}  // namespace talvenor::local::local_jobs
