#include "ui/control_link_fake.h"

#include <algorithm>

namespace talvenor::ui {

void FakeControlLink::reply(const std::string& command, LinkJson reply) {
  std::lock_guard lock(mu_);
  script_[command].emplace_back(std::move(reply));
}

void FakeControlLink::fail(const std::string& command, ControlError error) {
  std::lock_guard lock(mu_);
  script_[command].emplace_back(std::move(error));
}

void FakeControlLink::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
  released_ = false;
}

void FakeControlLink::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<FakeControlLink::Request> FakeControlLink::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeControlLink::count(const std::string& command) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const Request& r) { return r.command == command; }));
}

LinkJson FakeControlLink::answer(const std::string& command, LinkJson args) {
  std::unique_lock lock(mu_);
  requests_.push_back({command, std::move(args)});
  if (latency_.count() > 0) {
    cv_.wait_for(lock, latency_, [&] { return released_; });
  }
  auto it = script_.find(command);
  if (it == script_.end() || it->second.empty()) return LinkJson{{"ok", true}};
  Outcome outcome = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  if (auto* error = std::get_if<ControlError>(&outcome)) throw *error;
  return std::get<LinkJson>(outcome);
}

LinkJson FakeControlLink::ping() { return answer("ping", LinkJson::object()); }
LinkJson FakeControlLink::get_state() { return answer("get_state", LinkJson::object()); }
LinkJson FakeControlLink::get_topology() { return answer("get_topology", LinkJson::object()); }
LinkJson FakeControlLink::set_overrides(const LinkJson& overrides) {
  return answer("set_overrides", {{"overrides", overrides}});
}
LinkJson FakeControlLink::clear_overrides() { return answer("clear_overrides", LinkJson::object()); }
LinkJson FakeControlLink::set_machine_settings(const LinkJson& settings) {
  return answer("set_machine_settings", {{"settings", settings}});
}
LinkJson FakeControlLink::clear_machine_settings() { return answer("clear_machine_settings", LinkJson::object()); }
LinkJson FakeControlLink::set_local_knobs(const LinkJson& values) {
  return answer("set_local_knobs", {{"values", values}});
}
LinkJson FakeControlLink::list_releases(const std::string& kind, const std::optional<std::string>& channel,
                                        std::optional<std::int64_t> hw_version,
                                        const std::optional<std::string>& channel_url) {
  LinkJson args{{"kind", kind}};
  args["channel"] = channel ? LinkJson(*channel) : LinkJson(nullptr);
  args["hw_version"] = hw_version ? LinkJson(*hw_version) : LinkJson(nullptr);
  args["channel_url"] = channel_url ? LinkJson(*channel_url) : LinkJson(nullptr);
  return answer("list_releases", std::move(args));
}
LinkJson FakeControlLink::start_job(const std::string& kind, const LinkJson& params) {
  return answer("start_job", {{"kind", kind}, {"params", params}});
}
LinkJson FakeControlLink::job_status(const std::string& job_id) {
  return answer("job_status", {{"job_id", job_id}});
}
LinkJson FakeControlLink::enrollment_status() { return answer("enrollment_status", LinkJson::object()); }
LinkJson FakeControlLink::enrollment_check_now(const LinkJson& wait) {
  return answer("enrollment_check_now", {{"wait", wait}});
}
LinkJson FakeControlLink::enrollment_fast(const LinkJson& seconds) {
  return answer("enrollment_fast", {{"seconds", seconds}});
}

}  // namespace talvenor::ui
