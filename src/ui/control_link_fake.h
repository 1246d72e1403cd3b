// A scripted control link for tests: per command a queue of replies or errors (the last
// one repeats), an optional latency, and a record of every request. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "ui/control_link.h"

namespace talvenor::ui {

class FakeControlLink final : public ControlLink {
 public:
  struct Request {
    std::string command;
    LinkJson args;  // the command's parameters as an object
  };
  using Outcome = std::variant<LinkJson, ControlError>;

  // Queues a reply (or an error) for `command`; with none queued a command answers
  // {"ok": true}. The last queued outcome repeats.
  void reply(const std::string& command, LinkJson reply);
  void fail(const std::string& command, ControlError error);
  // Every call waits this long before answering (0: none); release() ends all waits early.
  void set_latency(std::chrono::milliseconds latency);
  void release();
  // As release(): a closing window ends the waits of its calls.
  void cancel() override { release(); }

  std::vector<Request> requests() const;
  std::size_t count(const std::string& command) const;

  LinkJson ping() override;
  LinkJson get_state() override;
  LinkJson get_topology() override;
  LinkJson set_overrides(const LinkJson& overrides) override;
  LinkJson clear_overrides() override;
  LinkJson set_machine_settings(const LinkJson& settings) override;
  LinkJson clear_machine_settings() override;
  LinkJson set_local_knobs(const LinkJson& values) override;
  LinkJson list_releases(const std::string& kind, const std::optional<std::string>& channel,
                         std::optional<std::int64_t> hw_version = std::nullopt,
                         const std::optional<std::string>& channel_url = std::nullopt) override;
  LinkJson start_job(const std::string& kind, const LinkJson& params = LinkJson::object()) override;
  LinkJson job_status(const std::string& job_id) override;
  LinkJson enrollment_status() override;
  LinkJson enrollment_check_now(const LinkJson& wait = 10.0) override;
  LinkJson enrollment_fast(const LinkJson& seconds = 60) override;

 private:
  LinkJson answer(const std::string& command, LinkJson args);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Outcome>> script_;
  std::vector<Request> requests_;
  std::chrono::milliseconds latency_{0};
  bool released_ = false;
};

}  // namespace talvenor::ui
