// The second host's front door: the console entry (`main`), the process-wide
// logging set-up (`setup_logging`) and the registration table of its ten
// services (`_register_services`), each row an optional factory slot that
// the composition root fills.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/structlog.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/device_protocol.h"
#include "durer_v2/orchestrator.h"
#include "platform/smartcard.h"

namespace talvenor::bridge {
class MgmtChannel;
}

namespace talvenor::durer_v2 {

// The em-dash line of the conventional logging's standard-error handler.
inline constexpr std::string_view CONVENTIONAL_FORMAT = "%(asctime)s %(levelname)s %(name)s \u2014 %(message)s";

// The threshold `level` names (upper-cased); anything else is INFO (20).
int level_threshold(std::string_view level);

// Receives each rendered line (without its line end).
using LineWriter = std::function<void(std::string_view line)>;

// The JSON line's key for the exception being handled ("Type: text"), beside
// "exc_info": true.
inline constexpr std::string_view JSON_EXCEPTION_KEY = "exception";

// Renders structured events with one renderer and writes each line, under
// one lock, through its writer.
class LineSink final : public core::structlog::Sink {
 public:
  enum class Renderer { json, console };
  // An empty writer: standard output, written and flushed per line.
  LineSink(int threshold, Renderer renderer, LineWriter writer = {});
  void emit(int level, const core::structlog::Fields& map, std::string_view exception) override;
  Renderer renderer() const { return renderer_; }

 private:
  const Renderer renderer_;
  LineWriter writer_;
  std::mutex mu_;  // one line at a time through the writer
};

// What setup_logging may be told (tests); empty members take the real ones.
struct LoggingOptions {
  LineWriter writer;                 // standard output
  std::function<bool()> stderr_tty;  // isatty(2)
};

// Installs the structured sink at `level`'s threshold (JSON unless standard
// error is a terminal) and, while the root logger has no handler, a
// standard-error handler in CONVENTIONAL_FORMAT at the same threshold.
void setup_logging(const std::string& level = "INFO", const LoggingOptions& options = {});
// The sink for events before the first set-up: every level, on standard
// output (or through the options' writer), rendered as setup_logging renders
// (JSON unless standard error is a terminal).
void setup_early_logging(const LoggingOptions& options = {});
// A LineWriter to standard error: a mode whose standard output carries a
// document (a window's) sends its events there.
void write_stderr_line(std::string_view line);

// ---- the registration table

using ServiceFactory = std::function<std::shared_ptr<Service>()>;
// The ten registry names, in registration order.
const std::vector<std::string>& service_names();
// Fills the slot of `name` (one of service_names(); else std::invalid_argument).
void set_service_factory(std::string_view name, ServiceFactory factory);
ServiceFactory service_factory(std::string_view name);
// Empties every slot (tests).
void clear_service_factories();
// The "enrollment" row: cloud::EnrollmentService in its own-thread mode.
ServiceFactory enrollment_service_factory();

// Registers every row whose factory exists and builds a service; an empty
// slot or a failing factory logs the warning "service_unavailable".
void _register_services(Orchestrator& orch);

// ---- the console entry

// The two windows of the same executable: each takes the forwarded
// arguments and returns the exit status; empty: the window is not part of
// this build.
using WindowEntry = std::function<int(const std::vector<std::string>& forward)>;
struct MainOptions {
  WindowEntry settings_window;
  WindowEntry enrollment_window;
  // Builds the orchestrator (tests); empty: Orchestrator(), with on_running below.
  std::function<std::unique_ptr<Orchestrator>()> make_orchestrator;
  // The built orchestrator's OrchestratorOptions::on_running.
  std::function<void()> on_running;
};

// The hardware boundary under the host's device manager; each null member is
// the process's own (the installed device facade, the system's smart-card
// service, the process-wide bridge management channel).
struct HostDevices {
  const devices::DeviceProtocol* protocol = nullptr;
  platform::smartcard::SmartCardApi* smartcard = nullptr;
  bridge::MgmtChannel* mgmt = nullptr;
};

// The host's device manager: the real enumeration (bridges, FIDO badges,
// badges behind bridges over the management channel's route operations,
// smart-card readers) over `hw`.
devices::DeviceManagerOptions host_device_manager_options(const HostDevices& hw = {});

// The orchestrator's steps of this host: its setup_logging, init_db and the
// device manager of host_device_manager_options(hw).
OrchestratorOptions host_orchestrator_options(const HostDevices& hw = {});

inline constexpr std::string_view ENROLLMENT_SWITCH = "--show-enrollment";
inline constexpr std::string_view SETTINGS_SWITCH = "--settings";
// The window switch among `args` that main hands over to (the enrollment
// window's first), or none.
std::optional<std::string_view> window_switch(const std::vector<std::string>& args);

// `args` without the program name. A window switch hands over to that
// window; otherwise builds the orchestrator, registers the services and
// runs it until stopped. Returns the exit status. Errors of construction
// and run() propagate.
int main(const std::vector<std::string>& args, const MainOptions& options = {});

}  // namespace talvenor::durer_v2
