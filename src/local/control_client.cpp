#include "local/control_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/pytext.h"
#include "platform/pipe.h"

namespace talvenor::local::control_client {

namespace pp = talvenor::platform::pipe;
namespace pt = talvenor::core::pytext;

namespace {

constexpr const char* NOT_RUNNING =
    "No Talvenor agent offers its control pipe: TalvenorDurerService is not running (or is too old to offer "
    "one), and the second host, TalvenorDurerServiceV2, serves none.\n\nStart the TalvenorDurerService service "
    "and try again.";
constexpr const char* ACCESS_DENIED =
    "Access denied by the agent.\n\nThis window has to run as an administrator - the control pipe is restricted to "
    "SYSTEM and the Administrators group.";
constexpr const char* TIMED_OUT =
    "Could not reach the Talvenor agent before the timeout expired.\n\nIt may be busy, or still starting up.";
constexpr const char* NO_ANSWER = "The agent did not answer.\n\n";

constexpr const char* CANCELLED = "cancelled";

}  // namespace

std::string encode_request(const Json& payload) {
  std::string text;
  try {
    text = pt::dumps(payload);
  } catch (const std::exception& e) {
    throw ControlError(std::string("That cannot be sent to the agent.\n\n") + e.what());
  }
  if (text.size() > control_pipe::MAX_MESSAGE) throw ControlError("That is too much to send at once.");
  return text;
}

Json decode_reply(std::string_view bytes) {
  core::json::ParseOptions options;
  options.max_depth = core::json::MAX_DEPTH_LIMIT;
  options.invalid_utf8 = core::json::InvalidUtf8::kRefuse;
  auto parsed = core::json::parse(bytes, options);
  if (!parsed.ok()) throw ControlError(std::string(NO_ANSWER) + parsed.error);
  if (!parsed.value->is_object()) throw ControlError("The agent sent something unreadable.");
  return std::move(*parsed.value);
}

ControlClient::ControlClient(std::string pipe_name, double timeout_sec, const core::Clock* clock,
                             std::optional<double> reply_timeout_sec)
    : _pipe_name(std::move(pipe_name)),
      _timeout(timeout_sec),
      _reply_timeout(reply_timeout_sec),
      clock_(clock ? *clock : core::system_clock()) {}

std::string ControlClient::_explain(const pp::PipeError* failure) {
  if (failure && failure->pipe_winerror() == pp::ERROR_FILE_NOT_FOUND) return NOT_RUNNING;
  if (failure && failure->pipe_winerror() == pp::ERROR_ACCESS_DENIED) return ACCESS_DENIED;
  if (!failure) return TIMED_OUT;
  return std::string("Could not reach the Talvenor agent.\n\n") + failure->what();
}

std::unique_ptr<pp::Connection> ControlClient::_open() const {
  const auto deadline =
      clock_.monotonic() + std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(
                               std::max(0.0, std::isfinite(_timeout) ? _timeout : 0.0)));
  auto attempt = [&]() -> std::unique_ptr<pp::Connection> {
    try {
      return pp::connect_once(pp::socket_path(_pipe_name), control_pipe::MAX_MESSAGE);
    } catch (const pp::PipeError&) {
      throw;
    } catch (const std::exception& e) {
      throw ControlError(std::string("Could not reach the Talvenor agent.\n\n") + e.what());
    }
  };
  while (true) {
    try {
      return attempt();
    } catch (const pp::PipeError& e) {
      if (e.pipe_winerror() != pp::ERROR_PIPE_BUSY) throw ControlError(_explain(&e), e.pipe_winerror());
      // Still busy at the deadline: the time-out text, so a command line
      // that waits for the agent keeps waiting.
      if (clock_.monotonic() >= deadline) throw ControlError(_explain(nullptr), pp::ERROR_PIPE_BUSY);
    }
    // The wait for a free instance: a connect every BUSY_RETRY_MS for up to
    // BUSY_WAIT_MS, never shortened to the time left.
    for (int waited = 0; waited < BUSY_WAIT_MS; waited += BUSY_RETRY_MS) {
      std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_RETRY_MS));
      if (cancelled()) throw ControlError(std::string(NO_ANSWER) + CANCELLED);
      try {
        return attempt();
      } catch (const pp::PipeError& e) {
        if (e.pipe_winerror() != pp::ERROR_PIPE_BUSY) throw ControlError(_explain(&e), e.pipe_winerror());
      }
    }
  }
}

double reply_deadline_sec(const Json& payload) {
  const Json* cmd = payload.is_object() ? core::json::member(payload, "cmd") : nullptr;
  if (!cmd || !cmd->is_string()) return DEFAULT_REPLY_SEC;
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "list_releases") return LIST_RELEASES_REPLY_SEC;
  if (name == "enrollment_check_now") {
    // The agent reads other forms of seconds too: those get its longest wait.
    double wait = control_pipe::ENROLLMENT_CHECK_MAX_WAIT_SEC;
    const Json* raw = core::json::member(payload, "wait");
    if (!raw || raw->is_null()) wait = 0.0;
    else if (raw->is_number()) wait = raw->get<double>();
    wait = std::isnan(wait) ? 0.0 : std::clamp(wait, 0.0, control_pipe::ENROLLMENT_CHECK_MAX_WAIT_SEC);
    return std::max(DEFAULT_REPLY_SEC, wait + REPLY_GRACE_SEC);
  }
  return DEFAULT_REPLY_SEC;
}

void ControlClient::cancel() const {
  std::lock_guard lock(in_flight_->mu);
  in_flight_->cancelled = true;
  for (pp::Connection* c : in_flight_->open) c->shutdown();
}

bool ControlClient::cancelled() const {
  std::lock_guard lock(in_flight_->mu);
  return in_flight_->cancelled;
}

Json ControlClient::request(const Json& payload) const {
  const std::string bytes = encode_request(payload);
  if (cancelled()) throw ControlError(std::string(NO_ANSWER) + CANCELLED);
  std::unique_ptr<pp::Connection> connection = _open();
  {
    std::lock_guard lock(in_flight_->mu);
    if (in_flight_->cancelled) {
      connection->disconnect();
      throw ControlError(std::string(NO_ANSWER) + CANCELLED);
    }
    in_flight_->open.push_back(connection.get());
  }
  // Taken off the list before it is closed, on every way out.
  struct Release {
    InFlight& flight;
    pp::Connection& c;
    ~Release() {
      {
        std::lock_guard lock(flight.mu);
        std::erase(flight.open, &c);
      }
      c.disconnect();
    }
  } release{*in_flight_, *connection};
  auto failed = [&](const std::string& why) {
    return ControlError(std::string(NO_ANSWER) + (cancelled() ? std::string(CANCELLED) : why));
  };

  const double limit_sec = _reply_timeout ? *_reply_timeout : reply_deadline_sec(payload);
  const auto limit = std::chrono::duration_cast<core::Clock::MonoTime::duration>(
      std::chrono::duration<double>(std::max(0.0, std::isfinite(limit_sec) ? limit_sec : 0.0)));
  // One deadline, on the injected monotonic clock, for the write and the reply.
  const auto deadline = clock_.monotonic() + limit;
  auto next_wait = [&] {
    const auto left = deadline - clock_.monotonic();
    return std::max(std::chrono::milliseconds(0),
                    std::min(std::chrono::milliseconds(200), std::chrono::ceil<std::chrono::milliseconds>(left)));
  };
  int rc = ETIMEDOUT;
  for (;;) {
    rc = connection->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           next_wait());
    if (rc != ETIMEDOUT || clock_.monotonic() >= deadline) break;
  }
  if (rc == ETIMEDOUT) throw failed("timed out");
  if (rc != 0) throw failed(std::strerror(rc));

  std::vector<std::uint8_t> buffer;
  pp::Connection::ReadResult read;
  for (;;) {
    read = connection->read(next_wait(), buffer);
    if (read.status != pp::Connection::ReadStatus::Nothing) break;
    if (clock_.monotonic() >= deadline) throw failed("timed out");
  }
  // A shut-down end reads as gone: the cancel, not an empty reply.
  if (cancelled() && read.status != pp::Connection::ReadStatus::Message) throw failed("");
  std::string_view reply;
  switch (read.status) {
    case pp::Connection::ReadStatus::Message:
      reply = std::string_view(reinterpret_cast<const char*>(buffer.data()), read.size);
      break;
    case pp::Connection::ReadStatus::TooLong:  // decoded as far as it came
      reply = std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      break;
    case pp::Connection::ReadStatus::Gone:  // a closed pipe reads as no bytes
      reply = {};
      break;
    default:
      throw failed(std::strerror(read.error_number ? read.error_number : EIO));
  }
  return decode_reply(reply);
}

Json ControlClient::_checked(const Json& payload) const {
  Json reply = request(payload);
  const Json* ok = core::json::member(reply, "ok");
  if (ok && core::json::truthy(*ok)) return reply;
  const Json* error = core::json::member(reply, "error");
  const Json* unavailable = core::json::member(reply, "unavailable");
  std::string text = "The agent refused, without saying why.";
  if (error && core::json::truthy(*error)) text = error->is_string() ? error->get<std::string>() : pt::str(pt::PyValue(*error));
  throw ControlError(text, std::nullopt, unavailable && core::json::truthy(*unavailable));
}

Json ControlClient::ping() const { return _checked(Json{{"cmd", "ping"}}); }
Json ControlClient::get_state() const { return _checked(Json{{"cmd", "get_state"}}); }
Json ControlClient::set_overrides(const Json& overrides) const {
  return _checked(Json{{"cmd", "set_overrides"}, {"overrides", overrides}});
}
Json ControlClient::clear_overrides() const { return _checked(Json{{"cmd", "clear_overrides"}}); }
Json ControlClient::set_local_knobs(const Json& values) const {
  return _checked(Json{{"cmd", "set_local_knobs"}, {"values", values}});
}
Json ControlClient::set_machine_settings(const Json& settings) const {
  return _checked(Json{{"cmd", "set_machine_settings"}, {"settings", settings}});
}
Json ControlClient::clear_machine_settings() const { return _checked(Json{{"cmd", "clear_machine_settings"}}); }
Json ControlClient::get_topology() const { return _checked(Json{{"cmd", "get_topology"}}); }

Json ControlClient::list_releases(const std::string& kind, const std::optional<std::string>& channel,
                                  std::optional<std::int64_t> hw_version,
                                  const std::optional<std::string>& channel_url) const {
  Json payload{{"cmd", "list_releases"}, {"kind", kind}, {"channel", channel ? Json(*channel) : Json(nullptr)}};
  if (channel_url && !channel_url->empty()) payload["channel_url"] = *channel_url;
  if (hw_version) payload["hw_version"] = *hw_version;
  return _checked(payload);
}

Json ControlClient::start_job(const std::string& kind, const Json& params) const {
  Json payload{{"cmd", "start_job"}, {"kind", kind}};
  if (params.is_object()) {
    // A parameter never turns the request into another command or job.
    for (const auto& [key, value] : params.items()) {
      if (key == "cmd" || key == "kind") throw ControlError("A job parameter cannot be named '" + key + "'.");
    }
    for (const auto& [key, value] : params.items()) payload[key] = value;
  }
  return _checked(payload);
}

Json ControlClient::job_status(const std::string& job_id) const {
  return _checked(Json{{"cmd", "job_status"}, {"id", job_id}});
}
Json ControlClient::enrollment_status() const { return _checked(Json{{"cmd", "enrollment_status"}}); }
Json ControlClient::enrollment_check_now(const Json& wait) const {
  return _checked(Json{{"cmd", "enrollment_check_now"}, {"wait", wait}});
}
Json ControlClient::enrollment_fast(const Json& seconds) const {
  return _checked(Json{{"cmd", "enrollment_fast"}, {"seconds", seconds}});
}

}  // namespace talvenor::local::control_client
