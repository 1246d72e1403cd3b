#include "platform/service_host.h"

#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/process_stats.h"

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

// ---- The service manager's view of a unit ------------------------------------------

int unit_scm_state(std::string_view load_state, std::string_view active_state) {
  if (load_state == "not-found") return UNIT_STATE_NOT_INSTALLED;
  if (active_state == "inactive" || active_state == "failed") return UNIT_STATE_STOPPED;
  if (active_state == "activating") return UNIT_STATE_START_PENDING;
  if (active_state == "deactivating") return UNIT_STATE_STOP_PENDING;
  if (active_state == "active") return UNIT_STATE_RUNNING;
  return UNIT_STATE_OTHER;
}

ServiceUnitStatus unit_status_from_properties(const UnitProperties& props,
                                              const std::function<std::optional<double>(int pid)>& process_start_unix_s,
                                              double now_unix_s) {
  ServiceUnitStatus st;
  st.scm_state = unit_scm_state(props.load_state, props.active_state);
  if (st.scm_state == UNIT_STATE_NOT_INSTALLED) return st;
  st.disabled = props.load_state == "masked" || props.unit_file_state.rfind("masked", 0) == 0;
  st.main_pid = props.main_pid;
  if (st.scm_state == UNIT_STATE_RUNNING && props.main_pid != 0 && props.main_pid <= 0x7fffffffu &&
      process_start_unix_s) {
    if (std::optional<double> start = process_start_unix_s(static_cast<int>(props.main_pid));
        start && std::isfinite(*start)) {
      double age = std::floor(now_unix_s - *start);
      st.process_age_s = age <= 0 ? 0 : age >= 9.0e18 ? INT64_MAX : static_cast<std::int64_t>(age);
    }
  }
  return st;
}

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kSystemdUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kSystemdService = "org.freedesktop.systemd1.Service";

// One bus connection and its error slot, released on every path.
struct UnitCall {
  sd_bus* bus = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~UnitCall() {
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (bus) sd_bus_flush_close_unref(bus);
  }
  void reset() {
    sd_bus_error_free(&error);
    error = SD_BUS_ERROR_NULL;
  }
  bool string_property(const char* path, const char* iface, const char* member, std::string& out) {
    reset();
    char* s = nullptr;
    if (sd_bus_get_property_string(bus, kSystemd, path, iface, member, &error, &s) < 0) return false;
    out = s ? s : "";
    std::free(s);
    return true;
  }
};

}  // namespace

namespace {

[[noreturn]] void manager_unreachable(const std::string& unit, int r, const sd_bus_error& error) {
  std::string why = sd_bus_error_is_set(&error) && error.message ? error.message : std::strerror(-r);
  throw ServiceManagerError("the service manager cannot be asked about " + unit + ": " + why);
}

// How LoadUnit turned a name down.
enum class Refusal { kNone, kNoSuchUnit, kOther };

// Errors of LoadUnit that refuse this one name (unknown, malformed, not ours
// to see) rather than tell of a manager that is not there.
Refusal refusal_of(const sd_bus_error& error) {
  if (!sd_bus_error_is_set(&error) || error.name == nullptr) return Refusal::kNone;
  const std::string_view name = error.name;
  if (name == "org.freedesktop.systemd1.NoSuchUnit") return Refusal::kNoSuchUnit;
  if (name.rfind("org.freedesktop.systemd1.", 0) == 0 || name == "org.freedesktop.DBus.Error.InvalidArgs" ||
      name == "org.freedesktop.DBus.Error.AccessDenied") {
    return Refusal::kOther;
  }
  return Refusal::kNone;
}

// LoadUnit and the unit's states; the main process id only when asked. A
// refused name reads as LoadState "not-found" and says how it was refused.
UnitProperties read_unit(std::string_view unit, bool with_main_pid, Refusal* refusal = nullptr) {
  UnitCall c;
  const std::string name(unit);
  if (int r = sd_bus_open_system(&c.bus); r < 0) manager_unreachable(name, r, c.error);
  if (int r = sd_bus_call_method(c.bus, kSystemd, kSystemdPath, kSystemdManager, "LoadUnit", &c.error, &c.reply, "s",
                                 name.c_str());
      r < 0) {
    if (const Refusal why = refusal_of(c.error); why != Refusal::kNone) {
      if (refusal) *refusal = why;
      UnitProperties missing;
      missing.load_state = "not-found";
      return missing;
    }
    manager_unreachable(name, r, c.error);
  }
  const char* object = nullptr;
  if (int r = sd_bus_message_read(c.reply, "o", &object); r < 0 || object == nullptr)
    manager_unreachable(name, r < 0 ? r : -EBADMSG, c.error);
  const std::string path = object;
  UnitProperties props;
  if (!c.string_property(path.c_str(), kSystemdUnit, "LoadState", props.load_state) ||
      !c.string_property(path.c_str(), kSystemdUnit, "ActiveState", props.active_state)) {
    manager_unreachable(name, -EIO, c.error);
  }
  // Transient and generated units have no unit file state.
  c.string_property(path.c_str(), kSystemdUnit, "UnitFileState", props.unit_file_state);
  if (with_main_pid) {
    c.reset();
    std::uint32_t pid = 0;
    if (sd_bus_get_property_trivial(c.bus, kSystemd, path.c_str(), kSystemdService, "MainPID", &c.error, 'u', &pid) >=
        0) {
      props.main_pid = pid;
    }
  }
  return props;
}

}  // namespace

UnitProperties query_unit_properties(std::string_view unit) { return read_unit(unit, false); }

namespace {

int winerror_of(const sd_bus_error& error, int r) {
  const std::string_view name = error.name ? error.name : "";
  if (name == "org.freedesktop.systemd1.NoSuchUnit") return 1060;
  if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
      name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
    return 5;
  }
  const int e = sd_bus_error_get_errno(&error);
  return e > 0 ? e : -r;
}

void unit_job(const char* method, std::string_view unit) {
  UnitCall c;
  const std::string name(unit);
  if (int r = sd_bus_open_system(&c.bus); r < 0) manager_unreachable(name, r, c.error);
  if (int r = sd_bus_call_method(c.bus, kSystemd, kSystemdPath, kSystemdManager, method, &c.error, &c.reply, "ss",
                                 name.c_str(), "replace");
      r < 0) {
    if (!sd_bus_error_is_set(&c.error)) manager_unreachable(name, r, c.error);
    const int code = winerror_of(c.error, r);
    const std::string text = c.error.message ? c.error.message : std::strerror(-r);
    throw ServiceControlError(text + " (error " + std::to_string(code) + ")", code);
  }
}

}  // namespace

void start_unit(std::string_view unit) { unit_job("StartUnit", unit); }
void stop_unit(std::string_view unit) { unit_job("StopUnit", unit); }

ServiceUnitStatus query_service_unit(std::string_view unit) noexcept {
  try {
    Refusal refusal = Refusal::kNone;
    const UnitProperties props = read_unit(unit, true, &refusal);
    // Only "no such unit" is an answer here; other refusals leave it unknown.
    if (refusal == Refusal::kOther) return {};
    auto start_of = [](int p) -> std::optional<double> {
      try {
        return system_process_stats()->created_unix_s(p);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return unit_status_from_properties(props, start_of, now);
  } catch (...) {
    return {};
  }
}

}  // namespace talvenor::platform
