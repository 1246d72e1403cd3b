// The enrollment window's asks of the running agent over the control pipe,
// the link state it concludes when no enrollment record comes back, and the
// sentence for the answer to "Check now".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/control_link.h"
#include "ui/qdm_address.h"

namespace talvenor::ui {

inline constexpr std::string_view SERVICE_NOT_RUNNING = "The Talvenor agent service is not running.";
inline constexpr std::string_view DURER_NOT_ANSWERING =
    "The Talvenor agent is running but did not answer this window (it may still be starting, or be busy); this "
    "window keeps asking.";
// The window's client waits this long for a busy pipe.
inline constexpr double ASK_PIPE_TIMEOUT_SEC = 5.0;
// Added to a request's own wait to bound the wait for its reply.
inline constexpr double ASK_REPLY_GRACE_SEC = 10.0;
inline constexpr int _FAST_LEASE_SEC = 60;

// Makes a link whose replies are bounded by `reply_timeout_sec`; none when
// no client can be had.
using ClientFactory = std::function<std::shared_ptr<ControlLink>(double reply_timeout_sec)>;
using ServiceQuery = std::function<std::optional<std::string>()>;

// The pipe link over a ControlClient with ASK_PIPE_TIMEOUT_SEC.
std::shared_ptr<ControlLink> _pipe_client(double reply_timeout_sec);
// The agent service's state name, or none when it cannot be asked.
std::optional<std::string> _query_durer_service();

// "up", "busy" or "not_running". `error` is the failed ask's error, or null.
std::string durer_link_from_error(const std::exception* error, const std::optional<std::string>& service_state = {});

// One ask: the command to run and how long its reply may take.
struct DurerAsk {
  std::function<LinkJson(ControlLink&)> call;
  double reply_timeout_sec = ASK_REPLY_GRACE_SEC;
};
DurerAsk ask_status();
DurerAsk ask_fast(int seconds = _FAST_LEASE_SEC);
DurerAsk ask_check_now(double wait);

// Raised by a wait that a closing window ended.
class WindowClosed : public std::runtime_error {
 public:
  WindowClosed() : std::runtime_error("the window closed") {}
};

// The waits of one window's workers, so that closing it ends them at once:
// the links of asks in flight are cancelled, and sleeps end with WindowClosed.
class WindowWaits {
 public:
  // Keeps `link` until `done`; a link added after cancel() is cancelled at once.
  void add(const std::shared_ptr<ControlLink>& link);
  void done(const ControlLink* link);
  void cancel();
  bool cancelled() const;
  // Sleeps `seconds` (real time), or throws WindowClosed once cancelled.
  void sleep(double seconds);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<ControlLink>> links_;
};

struct AskOptions {
  ClientFactory client_factory;  // empty: _pipe_client
  ServiceQuery query_service;    // empty: _query_durer_service
  std::shared_ptr<WindowWaits> waits;  // the asking window's, if any
};
// The enrollment record and "up", or none and the link state. Only a failure
// of the client factory reaches the caller.
std::pair<std::optional<LinkJson>, std::string> _ask_durer(const DurerAsk& ask, const AskOptions& options = {});

struct CheckResultOptions {
  std::string durer_link = "not_running";
  std::optional<double> now;  // seconds since the epoch; none: the system clock
};
std::string describe_check_result(const std::optional<LinkJson>& status, const std::optional<Probe>& probe = {},
                                  std::string_view host = {}, const CheckResultOptions& options = {});

}  // namespace talvenor::ui
