// Console commands of the badge link: relaying an enrollment claim to a badge,
// carrying a badge's pending signed commands to it now (with progress steps as
// live events), and dropping the organisation credential when the console has
// blocked this machine. The two relays can block for a claim's lifetime, so
// they run on hub-owned workers, bounded in number; a relay beyond the bound
// is refused at once and acknowledged as such.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/json.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

constexpr const char* kEnrollRelay = "badge_enroll_relay";
constexpr const char* kCommandsNudge = "badgelink_commands";
constexpr const char* kDropCredential = "badgelink_drop_credential";
constexpr const char* kDropReason = "the organisation blocked this machine";

Json internal_error(const std::string& text) {
  Json r = Json::object();
  r["status"] = "error";
  r["error"] = "internal";
  r["message"] = text;
  return r;
}

}  // namespace

std::pair<std::string, Json> EventProcessor::badgelink_ack_of(const Json& result) {
  std::string status = "error";
  Json extra = Json::object();
  if (!result.is_object()) return {status, extra};
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (it.key() == "status") {
      if (it.value().is_string()) status = it.value().get<std::string>();
      continue;
    }
    extra[it.key()] = it.value();
  }
  return {status, extra};
}

EventProcessor::BadgeLinkJobs& EventProcessor::badgelink_jobs_state() const {
  std::call_once(badgelink_once_, [this] { badgelink_jobs_ = std::make_shared<BadgeLinkJobs>(); });
  return *badgelink_jobs_;
}

std::pair<std::size_t, std::size_t> EventProcessor::badgelink_jobs() const {
  BadgeLinkJobs& jobs = badgelink_jobs_state();
  std::lock_guard lock(jobs.mu);
  return {jobs.running, jobs.waiting.size()};
}

std::shared_ptr<const BadgeLinkAgentView> EventProcessor::badgelink_agent() const {
  std::shared_ptr<const BadgeLinkAgentView> agent = deps_.badgelink_agent ? deps_.badgelink_agent() : nullptr;
  if (!agent) throw std::runtime_error("badge link agent unavailable");
  return agent;
}

void EventProcessor::_cmd_badge_enroll_relay(const Json& payload, const Json& request_id) {
  submit_badgelink_job("badge-enroll-relay", kEnrollRelay, payload, request_id);
}

void EventProcessor::_cmd_badgelink_commands(const Json& payload, const Json& request_id) {
  submit_badgelink_job("badgelink-commands", kCommandsNudge, payload, request_id);
}

void EventProcessor::_cmd_badgelink_drop_credential(const Json& request_id) {
  // Errors reach the dispatcher's own error acknowledgement.
  const std::shared_ptr<const BadgeLinkAgentView> agent = badgelink_agent();
  if (!agent->drop_credential) throw std::runtime_error("badge link agent unavailable");
  const bool dropped = agent->drop_credential(kDropReason);
  Json extra = Json::object();
  extra["dropped"] = dropped;
  _publish_ack(request_id, kDropCredential, "ok", extra);
}

void EventProcessor::cancel_badgelink_relays() {
  if (!badgelink_used_.load()) return;  // no relay of this hub to cancel
  try {
    const std::shared_ptr<const BadgeLinkAgentView> agent = deps_.badgelink_agent ? deps_.badgelink_agent() : nullptr;
    if (agent && agent->cancel) agent->cancel();
  } catch (...) {
    pd::log().warning("badge link relays not cancelled: %s", current_error_text());
  }
}

void EventProcessor::submit_badgelink_job(const char* thread_name, const char* command, const Json& payload,
                                          const Json& request_id) {
  badgelink_used_.store(true);
  BadgeLinkJobs& jobs = badgelink_jobs_state();
  BadgeLinkJob job{thread_name, command, payload, request_id};
  bool start = false;
  bool refused = false;
  {
    std::lock_guard lock(jobs.mu);
    if (jobs.running < BADGELINK_WORKERS_MAX) {
      ++jobs.running;
      start = true;
    } else if (jobs.waiting.size() < BADGELINK_WAITING_MAX) {
      jobs.waiting.push_back(std::move(job));
    } else {
      refused = true;
    }
  }
  if (start) {
    start_badgelink_worker(std::move(job));
    return;
  }
  if (!refused) return;
  pd::log().warning("%s refused: too many badge link commands in progress (request_id=%s)", std::string(command),
                    request_id);
  // Silence stays the answer of cloud sync off.
  if (!deps_.allowed || !deps_.allowed()) return;
  Json extra = Json::object();
  extra["error"] = "internal";
  extra["message"] = "too many badge link commands in progress";
  _publish_ack(request_id, command, "error", extra);
}

bool EventProcessor::while_alive(const std::weak_ptr<Alive>& alive, const std::function<void()>& fn) {
  const std::shared_ptr<Alive> a = alive.lock();
  if (!a) return false;
  std::shared_lock lock(a->mu);
  if (!a->alive) return false;
  fn();
  return true;
}

void EventProcessor::start_badgelink_worker(BadgeLinkJob job) {
  const std::string name = job.thread_name;
  auto shared = std::make_shared<BadgeLinkJob>(std::move(job));
  badgelink_jobs_state();
  // The worker's own holds: it may outlast the hub, which it then no longer reads.
  std::shared_ptr<BadgeLinkJobs> jobs = badgelink_jobs_;
  std::weak_ptr<Alive> alive = alive_;
  const bool started = start_owned_thread(name, [this, shared, jobs, alive] {
    try {
      run_badgelink_job(*shared, alive);
    } catch (...) {
      pd::log().error("%s worker failed: %s", shared->command, current_error_text());
    }
    std::optional<BadgeLinkJob> next;
    {
      std::lock_guard lock(jobs->mu);
      if (jobs->waiting.empty()) {
        --jobs->running;
      } else {
        next = std::move(jobs->waiting.front());
        jobs->waiting.pop_front();
      }
    }
    // The next relay gets a worker of its own name; this one ends.
    if (next && !while_alive(alive, [&] { start_badgelink_worker(std::move(*next)); })) {
      std::lock_guard lock(jobs->mu);
      --jobs->running;
    }
  });
  if (started) return;
  // Shutting down: this relay and those waiting are not run.
  std::size_t dropped = 0;
  {
    std::lock_guard lock(jobs->mu);
    --jobs->running;
    dropped = jobs->waiting.size() + 1;
    jobs->waiting.clear();
  }
  pd::log().info("%d badge link commands not run: the pipeline is stopping", dropped);
}

void EventProcessor::run_badgelink_job(const BadgeLinkJob& job, const std::weak_ptr<Alive>& alive) {
  bool allowed = false;
  std::shared_ptr<const BadgeLinkAgentView> agent;
  std::optional<Json> result;
  const bool lives = while_alive(alive, [&] {
    allowed = deps_.allowed && deps_.allowed();
    if (!allowed) return;
    try {
      agent = badgelink_agent();
    } catch (...) {
      result = internal_error(current_error_text());
    }
  });
  if (!lives) return;
  if (!allowed) {
    pd::log().info("%s ignored: cloud sync is off", job.command);
    return;
  }
  if (!result) {
    // The relay itself runs on the agent's holds alone.
    try {
      if (job.command == kEnrollRelay) {
        if (!agent->handle_enroll_relay) throw std::runtime_error("badge link agent unavailable");
        result = agent->handle_enroll_relay(job.payload);
      } else {
        if (!agent->handle_commands_nudge) throw std::runtime_error("badge link agent unavailable");
        const std::string event_type = agent->event_type;
        result = agent->handle_commands_nudge(job.payload, [this, alive, event_type](const Json& step) {
          while_alive(alive, [&] { _mqtt_publish_event(event_type, step); });
        });
      }
    } catch (...) {
      result = internal_error(current_error_text());
    }
  }
  // Named, not a structured binding: clang 14 (the fuzz build) cannot capture those.
  const auto ack = badgelink_ack_of(*result);
  if (!while_alive(alive, [&] { _publish_ack(job.request_id, job.command, ack.first, ack.second); })) {
    pd::log().info("%s ended after the pipeline stopped: not acknowledged (request_id=%s)", job.command,
                   job.request_id);
  }
}

}  // namespace talvenor::events
