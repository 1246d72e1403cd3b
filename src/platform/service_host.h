// Service framework layer: status reports with the service control manager's
// numbers and check-point rule, the stop control, and the Linux status channel
// (the sd_notify datagram protocol, written here without libsystemd).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

// Service states, with the service control manager's numbers.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t DEFAULT_WAIT_HINT_MS = 5000;
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
// Error-control level that the service control manager takes as STOP_PENDING.
inline constexpr std::uint32_t SERVICE_ERROR_CRITICAL = 3;

// One status report as sent.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t wait_hint_ms = DEFAULT_WAIT_HINT_MS;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t controls_accepted = 0;  // none while START_PENDING, else SERVICE_ACCEPT_STOP
  // Only on the RUNNING report that the supervisor makes once its threads are
  // found alive: the one report that tells systemd READY=1 (READY cannot be
  // taken back, so the framework's earlier RUNNING is only a status line).
  bool ready = false;

  bool operator==(const ServiceStatus&) const = default;
};

// Where reports go (systemd on Linux, a recorder in tests).
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void send(const ServiceStatus& status) = 0;
};

// The sd_notify message for a report (assignments separated by "\n"):
//   RUNNING, ready      READY=1, STATUS=Running
//   RUNNING             STATUS=Running (awaiting thread check)
//   START_PENDING       STATUS=Start pending, EXTEND_TIMEOUT_USEC=<hint*1000>
//   STOP_PENDING        STOPPING=1, STATUS=Stop pending, EXTEND_TIMEOUT_USEC=<hint*1000>
//   STOPPED             STATUS=Stopped (win32_exit_code=N, service_exit_code=M)
//   other numbers       STATUS=Service state N
// EXTEND_TIMEOUT_USEC is left out for a wait hint of 0.
std::string sd_notify_message(const ServiceStatus& status);

// The sd_notify datagram protocol: one AF_UNIX datagram per message to the
// socket named by NOTIFY_SOCKET ("/path" or "@abstract").
class SdNotifier {
 public:
  // The notifier for NOTIFY_SOCKET, or std::nullopt when it is unset, empty
  // or not a usable address.
  static std::optional<SdNotifier> from_environment();
  // Throws std::invalid_argument for an address that is neither an absolute
  // path nor "@name", or that is too long for sockaddr_un.
  explicit SdNotifier(std::string socket_address);

  // Sends one datagram; false (errno kept) when it could not be sent.
  bool notify(std::string_view message) const;
  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

// Maps reports to sd_notify messages. Without a notifier (no NOTIFY_SOCKET)
// reports are dropped: the process is not under a notify-type unit.
class SdNotifySink final : public StatusSink {
 public:
  explicit SdNotifySink(std::optional<SdNotifier> notifier = SdNotifier::from_environment());
  void send(const ServiceStatus& status) override;

 private:
  std::optional<SdNotifier> notifier_;
};

// The service's status reporter and stop control. report() may be called
// from any thread; reports reach the sink in the order their check points
// were given.
class ServiceStatusReporter {
 public:
  explicit ServiceStatusReporter(std::shared_ptr<StatusSink> sink);

  // Sends a report and returns it. Check point: 0 for RUNNING and STOPPED,
  // otherwise a counter raised by one before each such report (the first
  // pending report carries 1); RUNNING and STOPPED reset it to 0.
  ServiceStatus report(ServiceState state, std::uint32_t wait_hint_ms = DEFAULT_WAIT_HINT_MS,
                       std::uint32_t win32_exit_code = 0, std::uint32_t service_exit_code = 0,
                       bool ready = false);

  // The stop control: calls the stop handler (if any) on the calling thread.
  using StopHandler = std::function<void()>;
  void set_stop_handler(StopHandler handler);
  void control_stop();

 private:
  std::shared_ptr<StatusSink> sink_;
  std::mutex report_mutex_;  // orders check points and sends
  std::uint32_t check_point_ = 0;
  std::mutex handler_mutex_;  // guards stop_handler_ (copied out before the call)
  StopHandler stop_handler_;
};

// ---- The service manager's view of a unit ------------------------------------------
//
// Our layer for opening a service with the service control manager and
// querying its status and configuration: systemd over the system bus
// (org.freedesktop.systemd1 LoadUnit, then the unit's LoadState, ActiveState
// and UnitFileState and the service's MainPID).

inline constexpr std::string_view AGENT_SERVICE_UNIT = "TalvenorDurerService.service";

// scm_state values.
inline constexpr int UNIT_STATE_UNKNOWN = 0;        // the manager or the unit cannot be asked
inline constexpr int UNIT_STATE_NOT_INSTALLED = 1;  // no such unit
inline constexpr int UNIT_STATE_STOPPED = 2;        // inactive or failed
inline constexpr int UNIT_STATE_START_PENDING = 3;  // activating
inline constexpr int UNIT_STATE_STOP_PENDING = 4;   // deactivating
inline constexpr int UNIT_STATE_RUNNING = 5;        // active
inline constexpr int UNIT_STATE_OTHER = 6;          // any other active state (reloading, ...)

struct ServiceUnitStatus {
  int scm_state = UNIT_STATE_UNKNOWN;
  // Whole seconds since MainPID started (never below 0) while running with a
  // MainPID; -1 otherwise or when the process cannot be examined.
  std::int64_t process_age_s = -1;
  // The unit is masked (systemd's counterpart of a disabled service).
  bool disabled = false;
  std::uint32_t main_pid = 0;

  bool operator==(const ServiceUnitStatus&) const = default;
};

// The properties read from the manager.
struct UnitProperties {
  std::string load_state;
  std::string active_state;
  std::string unit_file_state;
  std::uint32_t main_pid = 0;
};

// scm_state of a unit's load and active state.
int unit_scm_state(std::string_view load_state, std::string_view active_state);
// The status of a loaded unit; `process_start_unix_s` gives the start time of a
// pid (nullopt when it cannot be had) and `now_unix_s` the wall clock.
ServiceUnitStatus unit_status_from_properties(const UnitProperties& props,
                                              const std::function<std::optional<double>(int pid)>& process_start_unix_s,
                                              double now_unix_s);

// Asks the system bus's service manager about `unit`. No bus, or a manager
// that cannot be asked: the initial values (UNIT_STATE_UNKNOWN). Never throws.
ServiceUnitStatus query_service_unit(std::string_view unit = AGENT_SERVICE_UNIT) noexcept;

// The manager cannot be asked: no system bus, or nobody answers for systemd.
class ServiceManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The unit's LoadState, ActiveState and UnitFileState as the system bus's
// manager reports them (main_pid stays 0). A name the manager refuses to load
// (unknown, malformed, or not ours to see) reads as LoadState "not-found"
// with the other two empty; a unit without a unit file state has it empty.
// Throws ServiceManagerError when the manager cannot be asked or a property
// cannot be read.
UnitProperties query_unit_properties(std::string_view unit);

// A start or stop the manager turned down, with the Windows number behind it:
// 1060 for NoSuchUnit, 5 for AccessDenied and InteractiveAuthorizationRequired,
// otherwise the D-Bus error's errno. The text is the D-Bus message followed by
// " (error N)".
class ServiceControlError : public std::runtime_error {
 public:
  ServiceControlError(const std::string& message, int winerror)
      : std::runtime_error(message), winerror(winerror) {}
  int winerror;
};

// StartUnit / StopUnit with mode "replace" over the system bus; they return
// once the manager has queued the job. ServiceControlError on a refusal,
// ServiceManagerError when the manager cannot be asked.
void start_unit(std::string_view unit);
void stop_unit(std::string_view unit);

}  // namespace talvenor::platform
