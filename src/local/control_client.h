// The control pipe's client, used by the settings and enrollment windows:
// one connection per request (connect, write one request, read one reply,
// close), every failure turned into a ControlError whose text is shown to
// the user unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "local/control_pipe.h"

namespace talvenor::platform::pipe {
class Connection;
class PipeError;
}  // namespace talvenor::platform::pipe

namespace talvenor::local::control_client {

using Json = nlohmann::ordered_json;

inline constexpr double DEFAULT_TIMEOUT_SEC = 10.0;
// The connect retries of one wait for a free instance.
inline constexpr int BUSY_WAIT_MS = 1000;
inline constexpr int BUSY_RETRY_MS = 50;
// Reply deadlines: the agent's own bound for a command plus a grace, so a
// silent agent never holds a caller for good.
inline constexpr double REPLY_GRACE_SEC = 5.0;
inline constexpr double DEFAULT_REPLY_SEC = 10.0;
// The release catalog's fetch: up to six GETs of 20 s each.
inline constexpr double LIST_RELEASES_REPLY_SEC = 6 * 20.0 + REPLY_GRACE_SEC;

// The reply deadline of a request, by its command (and the check's `wait`).
double reply_deadline_sec(const Json& payload);

class ControlError : public std::runtime_error {
 public:
  explicit ControlError(const std::string& message = "", std::optional<int> winerror = std::nullopt,
                        bool unavailable = false)
      : std::runtime_error(message), winerror(winerror), unavailable(unavailable) {}

  // The Windows number of the failed pipe open; set only when opening failed.
  std::optional<int> winerror;
  // The agent said the component behind the command is not running yet.
  bool unavailable = false;
};

// The request's bytes; ControlError when it cannot be written or is larger
// than MAX_MESSAGE.
std::string encode_request(const Json& payload);
// A reply message to its object; ControlError otherwise.
Json decode_reply(std::string_view bytes);

class ControlClient {
 public:
  // `clock`: the monotonic clock of the busy-wait deadline (null: the system's).
  // `reply_timeout_sec`: how long to wait for the reply once the request is
  // written (none: the command's own reply_deadline_sec); a lapse is the
  // "did not answer" failure with "timed out".
  explicit ControlClient(std::string pipe_name = std::string(control_pipe::PIPE_NAME),
                         double timeout_sec = DEFAULT_TIMEOUT_SEC, const core::Clock* clock = nullptr,
                         std::optional<double> reply_timeout_sec = std::nullopt);

  // The reply object, whatever its `ok`.
  Json request(const Json& payload) const;
  // Ends the requests in flight (their sockets are shut down) and refuses
  // every later one, at once; from any thread. Copies share it.
  void cancel() const;
  bool cancelled() const;
  // The reply when its `ok` is true; ControlError otherwise.
  Json _checked(const Json& payload) const;
  // A connected end; waits for a free instance until the deadline.
  std::unique_ptr<platform::pipe::Connection> _open() const;
  // The user's text for a failed pipe call (none: the time-out text).
  static std::string _explain(const platform::pipe::PipeError* failure);

  Json ping() const;
  Json get_state() const;
  Json set_overrides(const Json& overrides) const;
  Json clear_overrides() const;
  Json set_local_knobs(const Json& values) const;
  Json set_machine_settings(const Json& settings) const;
  Json clear_machine_settings() const;
  Json get_topology() const;
  Json list_releases(const std::string& kind, const std::optional<std::string>& channel,
                     std::optional<std::int64_t> hw_version = std::nullopt,
                     const std::optional<std::string>& channel_url = std::nullopt) const;
  // `params`: the job's own members, an object (possibly empty); a member
  // named `cmd` or `kind` is refused before anything is sent.
  Json start_job(const std::string& kind, const Json& params = Json::object()) const;
  Json job_status(const std::string& job_id) const;
  Json enrollment_status() const;
  // Sent as given (the agent checks them).
  Json enrollment_check_now(const Json& wait = 10.0) const;
  Json enrollment_fast(const Json& seconds = 60) const;

  const std::string& pipe_name() const { return _pipe_name; }
  double timeout() const { return _timeout; }
  std::optional<double> reply_timeout() const { return _reply_timeout; }

 private:
  std::string _pipe_name;
  double _timeout;
  std::optional<double> _reply_timeout;
  const core::Clock& clock_;
  // The connections in flight, so cancel() can shut them down; one is removed
  // under the lock before it is closed, so a shut-down never meets a reused
  // descriptor.
  struct InFlight {
    std::mutex mu;
    bool cancelled = false;
    std::vector<platform::pipe::Connection*> open;
  };
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

}  // namespace talvenor::local::control_client
