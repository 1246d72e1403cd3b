// Keeps the badge name cache supplied with the console's names.
//
// Badges seen at the logon screen that the cache does not hold, and (hourly)
// cached badges whose names have gone stale, are queued; the thread
// "CpNameWarm" asks the console for them in batches of at most 64 through
// the cache's refresh. Nothing is asked while cloud sync is off, and no
// address twice within the debounce. Attempt times, the debounce and the
// sweep run on the monotonic clock; a never-attempted address passes.
//
// Threads: note_macs may be called from any thread at any time. `lock_`
// guards only the queue, the attempt times and the next sweep time; the gate,
// the cache and the console are reached outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/threads.h"
#include "logon/names/cp_badge_names.h"

namespace talvenor::logon::cp_badge_name_warmer {

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.cp_badge_name_warmer";
inline constexpr std::string_view THREAD_NAME = "CpNameWarm";
inline constexpr int BATCH_MAX = 64;
inline constexpr int FIRST_SIGHT_DEBOUNCE_SEC = 900;
inline constexpr int WARM_PERIOD_SEC = 3600;
inline constexpr int START_DELAY_SEC = 60;
inline constexpr double DEFAULT_TIMEOUT_SEC = 15.0;
// Longest wait of start() for a stopped worker that has not ended yet.
inline constexpr double START_WAIT_SEC = 3.0;

using Json = cp_badge_names::Json;
using cp_badge_names::_norm;
using ApiCall = cp_badge_names::BadgeNameCache::ApiCall;

// Where the console call finds what it was not given; each empty member is
// the service's own source.
struct ConsoleAccess {
  std::function<std::string()> base_url;                   // qdm_http::base_url
  std::function<std::string()> machine_id;                 // computer_info::get_machine_uuid
  std::function<std::optional<std::string>()> auth_token;  // settings_client::_get_auth_token
  // The gated POST (qdm_http::post).
  std::function<core::http::Response(std::string_view url, const core::http::RequestOptions&)> post;
};

// The console call POST <base>/machines/<id>/resolve-badges {"macs": [...]}.
// Missing values are looked up at every call. Throws NameResolveAuthError
// without a token or on 401/403, std::runtime_error for no base URL or
// another status, and what the transport or the JSON reader throws.
ApiCall make_qdm_api_call(std::optional<std::string> machine_id = std::nullopt,
                          std::optional<std::string> base_url = std::nullopt,
                          std::optional<std::string> token = std::nullopt, double timeout = DEFAULT_TIMEOUT_SEC,
                          ConsoleAccess access = {});

// qdm_gate's allowed(); false when the gate cannot be asked.
bool _cloud_sync_on();

class BadgeNameWarmer {
 public:
  struct Options {
    int batch_max = BATCH_MAX;  // below 1 counts as 1
    double debounce_sec = FIRST_SIGHT_DEBOUNCE_SEC;
    double period_sec = WARM_PERIOD_SEC;
    double start_delay_sec = START_DELAY_SEC;
    const core::Clock* clock = nullptr;   // monotonic time; null: the system clock
    std::function<bool()> cloud_sync_on;  // empty: _cloud_sync_on
    // How long the destructor waits for its workers before it names each
    // one still inside a console call in the log (it then waits on).
    double end_wait_sec = 2.0;
  };

  BadgeNameWarmer(cp_badge_names::BadgeNameCache& cache, ApiCall api_call);
  BadgeNameWarmer(cp_badge_names::BadgeNameCache& cache, ApiCall api_call, Options options);
  // Stops every worker and joins it (a worker in a console call ends when
  // the call does); past `end_wait_sec` it logs the name and kernel id of
  // each worker it still waits for.
  ~BadgeNameWarmer();
  BadgeNameWarmer(const BadgeNameWarmer&) = delete;
  BadgeNameWarmer& operator=(const BadgeNameWarmer&) = delete;

  // Queues the badges the cache does not hold; the number newly queued.
  int note_macs(const std::vector<std::string>& macs);
  // Queues the cache's stale badges; the growth of the queue.
  int queue_stale();
  // One batch through the cache's refresh; its result, 0 when nothing asked.
  int warm_once();

  // Starts the worker unless one is running. A stopped worker that has not
  // ended yet (inside a console call) is first waited for, at most
  // START_WAIT_SEC, so that one worker asks the console at a time.
  void start();
  // Asks the worker to end and waits at most `timeout` seconds. A worker
  // that has not ended stays owned and is joined by the next start or the
  // destructor; it makes no further console call and leaves the sweep
  // schedule to the next worker.
  void stop(double timeout = 2.0);

  bool running();
  std::size_t pending_count();
  // Workers stopped but not yet ended.
  std::size_t outlived_count();

 private:
  struct Worker {
    std::unique_ptr<core::StopSignal> stop;  // this worker's own stop
    core::NamedThread thread;
  };

  bool sync_on();
  void run(core::StopSignal& stop);
  // warm_once for a worker: nothing is taken from the queue or asked once
  // `stop` is set.
  int warm_batch(const core::StopSignal* stop);
  // Joins the stopped workers that end by `deadline` (real time).
  void reap_outlived(std::chrono::steady_clock::time_point deadline);

  cp_badge_names::BadgeNameCache& cache_;
  ApiCall api_call_;
  int batch_max_;
  core::Clock::Duration debounce_;
  core::Clock::Duration period_;
  core::Clock::Duration start_delay_;
  const core::Clock& clock_;
  std::function<bool()> cloud_sync_on_;
  double end_wait_sec_;

  // Guards pending_, attempted_, next_periodic_; a worker checks its stop
  // under it before taking a batch or moving the sweep schedule.
  std::mutex lock_;
  std::set<std::string> pending_;
  std::map<std::string, core::Clock::MonoTime> attempted_;
  std::optional<core::Clock::MonoTime> next_periodic_;

  core::StopSignal wake_;  // used as an event: set by note_macs and stop, cleared by the worker

  std::mutex workers_lock_;  // guards worker_ and outlived_ (start, stop, destructor)
  std::unique_ptr<Worker> worker_;
  std::vector<std::unique_ptr<Worker>> outlived_;
};

}  // namespace talvenor::logon::cp_badge_name_warmer
