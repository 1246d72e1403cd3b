#include "logon/names/cp_badge_name_warmer.h"

#include <algorithm>
#include <stdexcept>

#include "core/logging.h"
#include "machine/computer_info.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "settings/settings_client.h"

namespace talvenor::logon::cp_badge_name_warmer {

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

core::Clock::Duration seconds(double s) { return core::to_clock_duration(std::chrono::duration<double>(s)); }

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

ApiCall make_qdm_api_call(std::optional<std::string> machine_id, std::optional<std::string> base_url,
                          std::optional<std::string> token, double timeout, ConsoleAccess access) {
  return [machine_id = std::move(machine_id), base_url = std::move(base_url), token = std::move(token), timeout,
          access = std::move(access)](const std::vector<std::string>& macs) -> Json {
    std::string base = base_url.value_or("");
    if (base.empty()) base = access.base_url ? access.base_url() : settings::qdm_http::base_url();
    base = strip_trailing_slashes(std::move(base));
    if (base.empty()) throw std::runtime_error("no QDM base URL configured");

    std::string mid = machine_id.value_or("");
    if (mid.empty()) mid = access.machine_id ? access.machine_id() : machine::get_machine_uuid();

    core::http::Headers headers{{"Accept", "application/json"}};
    std::string bearer = token.value_or("");
    if (bearer.empty()) {
      bearer = (access.auth_token ? access.auth_token() : settings::settings_client::_get_auth_token()).value_or("");
    }
    if (bearer.empty()) {
      throw cp_badge_names::NameResolveAuthError(
          "no API token: not enrolled, and no ApiAuthToken in HKLM\\SOFTWARE\\Talvenor\\Durer");
    }
    headers.set("Authorization", "Bearer " + bearer);

    const std::string url = base + "/machines/" + mid + "/resolve-badges";
    core::http::RequestOptions options;
    options.headers = std::move(headers);
    options.json = Json{{"macs", macs}};
    options.timeout = core::http::Seconds(timeout);
    const core::http::Response response =
        access.post ? access.post(url, options) : settings::qdm_http::post(url, options);
    if (response.status_code == 401 || response.status_code == 403) {
      throw cp_badge_names::NameResolveAuthError("resolve-badges HTTP " + std::to_string(response.status_code) +
                                                 " -- the token was rejected or missing");
    }
    if (response.status_code != 200) {
      throw std::runtime_error("resolve-badges HTTP " + std::to_string(response.status_code));
    }
    const Json body = response.json();
    if (body.is_object()) {
      if (const auto it = body.find("badges"); it != body.end() && it->is_array()) return *it;
    }
    return Json::array();
  };
}

bool _cloud_sync_on() {
  try {
    return settings::allowed();
  } catch (...) {
    return false;  // a gate that cannot be asked counts as off, silently
  }
}

BadgeNameWarmer::BadgeNameWarmer(cp_badge_names::BadgeNameCache& cache, ApiCall api_call)
    : BadgeNameWarmer(cache, std::move(api_call), Options{}) {}

BadgeNameWarmer::BadgeNameWarmer(cp_badge_names::BadgeNameCache& cache, ApiCall api_call, Options options)
    : cache_(cache),
      api_call_(std::move(api_call)),
      batch_max_(std::max(1, options.batch_max)),
      debounce_(seconds(options.debounce_sec)),
      period_(seconds(options.period_sec)),
      start_delay_(seconds(options.start_delay_sec)),
      clock_(options.clock ? *options.clock : core::system_clock()),
      cloud_sync_on_(std::move(options.cloud_sync_on)),
      end_wait_sec_(std::clamp(options.end_wait_sec, 0.0, 86400.0)),
      wake_(clock_) {}

BadgeNameWarmer::~BadgeNameWarmer() {
  std::lock_guard lock(workers_lock_);
  if (worker_) {
    worker_->stop->request_stop();
    outlived_.push_back(std::move(worker_));
  }
  wake_.request_stop();
  // Every worker uses this object: wait for each to end (a worker inside a
  // console call ends when the call's own time limit does). One still there
  // at the bound is named as the hang log names it.
  reap_outlived(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(end_wait_sec_)));
  for (auto& w : outlived_) {
    const pid_t tid = w->thread.tid();
    log().warning("cp_names: waiting for worker %s (tid %d), still inside a console call, before the warmer goes",
                  core::thread_name(tid).value_or(w->thread.name()), static_cast<std::int64_t>(tid));
    w->thread.join();
  }
  outlived_.clear();
}

bool BadgeNameWarmer::sync_on() {
  try {
    return cloud_sync_on_ ? cloud_sync_on_() : _cloud_sync_on();
  } catch (...) {
    return false;
  }
}

int BadgeNameWarmer::note_macs(const std::vector<std::string>& macs) {
  if (!sync_on()) return 0;
  const core::Clock::MonoTime now = clock_.monotonic();
  std::set<std::string> known;
  try {
    known = cache_.known_macs();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "cp_names: known_macs failed");
    return 0;
  }
  int count = 0;
  {
    std::lock_guard lock(lock_);
    for (const std::string& mac : macs) {
      std::string key = _norm(mac);
      if (key.empty() || known.count(key) || pending_.count(key)) continue;
      if (const auto it = attempted_.find(key); it != attempted_.end() && now - it->second < debounce_) continue;
      pending_.insert(std::move(key));
      ++count;
    }
  }
  if (count != 0) wake_.request_stop();
  return count;
}

int BadgeNameWarmer::queue_stale() {
  if (!sync_on()) return 0;
  const core::Clock::MonoTime now = clock_.monotonic();
  std::set<std::string> stale;
  try {
    stale = cache_.stale_macs();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "cp_names: stale_macs failed");
    return 0;
  }
  std::lock_guard lock(lock_);
  const std::size_t before = pending_.size();
  for (const std::string& mac : stale) {
    const auto it = attempted_.find(mac);
    if (it == attempted_.end() || now - it->second >= debounce_) pending_.insert(mac);
  }
  std::erase_if(attempted_, [&](const auto& item) { return now - item.second >= debounce_; });
  return static_cast<int>(pending_.size() - before);
}

int BadgeNameWarmer::warm_once() { return warm_batch(nullptr); }

int BadgeNameWarmer::warm_batch(const core::StopSignal* stop) {
  if (!sync_on()) {
    std::lock_guard lock(lock_);
    pending_.clear();
    return 0;
  }
  const core::Clock::MonoTime now = clock_.monotonic();
  std::vector<std::string> batch;
  {
    std::lock_guard lock(lock_);
    // A stopped worker leaves the queue to the next one and asks nothing.
    if (stop && stop->stop_requested()) return 0;
    while (!pending_.empty() && static_cast<int>(batch.size()) < batch_max_) {
      auto node = pending_.extract(pending_.begin());
      attempted_[node.value()] = now;
      batch.push_back(std::move(node.value()));
    }
  }
  if (batch.empty()) return 0;
  const int n = cache_.refresh_from_qdm(batch, api_call_);
  if (n != 0) log().info("cp_names: warmed %d badge name(s) (asked %d)", n, static_cast<std::int64_t>(batch.size()));
  return n;
}

void BadgeNameWarmer::run(core::StopSignal& stop) {
  while (!stop.stop_requested()) {
    wake_.wait_for(std::chrono::seconds(1));
    if (stop.stop_requested()) return;
    wake_.reset();
    try {
      const core::Clock::MonoTime now = clock_.monotonic();
      bool sweep = false;
      {
        std::lock_guard lock(lock_);
        sweep = next_periodic_ && now >= *next_periodic_;
      }
      if (sweep) {
        if (stop.stop_requested()) return;
        queue_stale();
        std::lock_guard lock(lock_);
        // Stopped during the sweep: the next worker's start owns the schedule.
        if (stop.stop_requested()) return;
        next_periodic_ = now + period_;
      }
      warm_batch(&stop);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "cp_names: warm pass failed");
    }
  }
}

void BadgeNameWarmer::reap_outlived(std::chrono::steady_clock::time_point deadline) {
  std::erase_if(outlived_, [&](std::unique_ptr<Worker>& w) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    return w->thread.join_for(left);
  });
}

void BadgeNameWarmer::start() {
  std::lock_guard lock(workers_lock_);
  if (worker_ && worker_->thread.is_alive()) return;
  if (worker_) {  // a worker that died: keep it until joined
    outlived_.push_back(std::move(worker_));
  }
  // A stopped worker still inside a console call: let it end first (the
  // workers never take workers_lock_).
  reap_outlived(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(START_WAIT_SEC)));
  if (!outlived_.empty()) {
    log().warning("cp_names: %d stopped worker(s) still inside a console call; starting a new one",
                  static_cast<std::int64_t>(outlived_.size()));
  }
  {
    std::lock_guard state(lock_);
    next_periodic_ = clock_.monotonic() + start_delay_;
  }
  auto worker = std::make_unique<Worker>();
  worker->stop = std::make_unique<core::StopSignal>(clock_);
  core::StopSignal& stop = *worker->stop;
  worker->thread = core::NamedThread(std::string(THREAD_NAME), [this, &stop] { run(stop); });
  worker_ = std::move(worker);
}

void BadgeNameWarmer::stop(double timeout) {
  std::lock_guard lock(workers_lock_);
  if (!worker_) return;
  worker_->stop->request_stop();
  wake_.request_stop();
  const double bounded = std::clamp(timeout, 0.0, 86400.0);
  if (!worker_->thread.join_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(bounded)))) {
    outlived_.push_back(std::move(worker_));
  }
  worker_.reset();
}

bool BadgeNameWarmer::running() {
  std::lock_guard lock(workers_lock_);
  return worker_ && worker_->thread.is_alive();
}

std::size_t BadgeNameWarmer::pending_count() {
  std::lock_guard lock(lock_);
  return pending_.size();
}

std::size_t BadgeNameWarmer::outlived_count() {
  std::lock_guard lock(workers_lock_);
  reap_outlived(std::chrono::steady_clock::now());
  return outlived_.size();
}

}  // namespace talvenor::logon::cp_badge_name_warmer
