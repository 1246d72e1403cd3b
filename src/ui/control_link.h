// The windows' link to the agent's control pipe: the commands they send, usable from any
// thread. Failures are local::control_client::ControlError, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "local/control_client.h"

namespace talvenor::ui {

using ControlError = local::control_client::ControlError;
using LinkJson = local::control_client::Json;

class ControlLink {
 public:
  virtual ~ControlLink() = default;

  virtual LinkJson ping() = 0;
  virtual LinkJson get_state() = 0;
  virtual LinkJson get_topology() = 0;
  virtual LinkJson set_overrides(const LinkJson& overrides) = 0;
  virtual LinkJson clear_overrides() = 0;
  virtual LinkJson set_machine_settings(const LinkJson& settings) = 0;
  virtual LinkJson clear_machine_settings() = 0;
  virtual LinkJson set_local_knobs(const LinkJson& values) = 0;
  virtual LinkJson list_releases(const std::string& kind, const std::optional<std::string>& channel,
                                 std::optional<std::int64_t> hw_version = std::nullopt,
                                 const std::optional<std::string>& channel_url = std::nullopt) = 0;
  virtual LinkJson start_job(const std::string& kind, const LinkJson& params = LinkJson::object()) = 0;
  virtual LinkJson job_status(const std::string& job_id) = 0;
  virtual LinkJson enrollment_status() = 0;
  virtual LinkJson enrollment_check_now(const LinkJson& wait = 10.0) = 0;
  virtual LinkJson enrollment_fast(const LinkJson& seconds = 60) = 0;

  // Ends the calls in flight at once and fails every later one (the window is
  // going); from any thread.
  virtual void cancel() {}
};

// The production link: each command is one ControlClient request. The client holds no
// state between requests, so calls from several threads at once are safe.
class PipeControlLink final : public ControlLink {
 public:
  explicit PipeControlLink(local::control_client::ControlClient client = local::control_client::ControlClient())
      : client_(std::move(client)) {}

  const local::control_client::ControlClient& client() const { return client_; }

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
  // Shuts the sockets of the requests in flight down.
  void cancel() override { client_.cancel(); }

 private:
  local::control_client::ControlClient client_;
};

}  // namespace talvenor::ui
