#include "platform/service_host.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace talvenor::platform {

namespace {

void append_extend_timeout(std::string& out, std::uint32_t wait_hint_ms) {
  if (wait_hint_ms == 0) return;
  out += "\nEXTEND_TIMEOUT_USEC=";
  out += std::to_string(static_cast<std::uint64_t>(wait_hint_ms) * 1000u);
}

}  // namespace

std::string sd_notify_message(const ServiceStatus& status) {
  std::string out;
  switch (status.state) {
    case ServiceState::Running:
      out = status.ready ? "READY=1\nSTATUS=Running" : "STATUS=Running (awaiting thread check)";
      break;
    case ServiceState::StartPending:
      out = "STATUS=Start pending";
      append_extend_timeout(out, status.wait_hint_ms);
      break;
    case ServiceState::StopPending:
      out = "STOPPING=1\nSTATUS=Stop pending";
      append_extend_timeout(out, status.wait_hint_ms);
      break;
    case ServiceState::Stopped:
      out = "STATUS=Stopped (win32_exit_code=" + std::to_string(status.win32_exit_code) +
            ", service_exit_code=" + std::to_string(status.service_exit_code) + ")";
      break;
    default:
      out = "STATUS=Service state " + std::to_string(static_cast<std::uint32_t>(status.state));
      break;
  }
  return out;
}

// ---- SdNotifier ---------------------------------------------------------------

SdNotifier::SdNotifier(std::string socket_address) : address_(std::move(socket_address)) {
  if (address_.size() < 2 || (address_[0] != '/' && address_[0] != '@')) {
    throw std::invalid_argument("NOTIFY_SOCKET is neither an absolute path nor an abstract name");
  }
  // A path needs its terminating NUL inside sun_path; an abstract name does not.
  const std::size_t limit = sizeof(sockaddr_un::sun_path) - (address_[0] == '/' ? 1 : 0);
  if (address_.size() > limit) throw std::invalid_argument("NOTIFY_SOCKET address is too long");
  if (address_.find('\0') != std::string::npos) throw std::invalid_argument("NOTIFY_SOCKET holds a NUL");
}

std::optional<SdNotifier> SdNotifier::from_environment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr || *value == '\0') return std::nullopt;
  try {
    return SdNotifier(value);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool SdNotifier::notify(std::string_view message) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    len += 1;  // the path's NUL
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(message.size());
}

// ---- SdNotifySink -------------------------------------------------------------

SdNotifySink::SdNotifySink(std::optional<SdNotifier> notifier) : notifier_(std::move(notifier)) {}

void SdNotifySink::send(const ServiceStatus& status) {
  // A lost status datagram is not worth failing a report over: systemd's own
  // time-outs still end a unit whose manager hears nothing.
  if (notifier_) notifier_->notify(sd_notify_message(status));
}

// ---- ServiceStatusReporter ------------------------------------------------------

ServiceStatusReporter::ServiceStatusReporter(std::shared_ptr<StatusSink> sink) : sink_(std::move(sink)) {
  if (!sink_) throw std::invalid_argument("ServiceStatusReporter needs a sink");
}

ServiceStatus ServiceStatusReporter::report(ServiceState state, std::uint32_t wait_hint_ms,
                                            std::uint32_t win32_exit_code, std::uint32_t service_exit_code,
                                            bool ready) {
  ServiceStatus status;
  status.state = state;
  status.wait_hint_ms = wait_hint_ms;
  status.win32_exit_code = win32_exit_code;
  status.service_exit_code = service_exit_code;
  status.controls_accepted = state == ServiceState::StartPending ? 0 : SERVICE_ACCEPT_STOP;
  status.ready = ready && state == ServiceState::Running;
  std::lock_guard lock(report_mutex_);
  if (state == ServiceState::Running || state == ServiceState::Stopped) {
    check_point_ = 0;
  } else {
    ++check_point_;
  }
  status.check_point = check_point_;
  sink_->send(status);
  return status;
}

void ServiceStatusReporter::set_stop_handler(StopHandler handler) {
  std::lock_guard lock(handler_mutex_);
  stop_handler_ = std::move(handler);
}

void ServiceStatusReporter::control_stop() {
  StopHandler handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = stop_handler_;
  }
  if (handler) handler();
}

}  // namespace talvenor::platform
