// The hub's answer to "is a sign-in under way?", asked by the bridge firmware
// update monitor before it flashes a bridge.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/bridge_update_monitor.h"
#include "events/event_processor.h"

namespace talvenor::events {

std::optional<std::string> EventProcessor::sign_in_in_progress() {
  std::function<bool()> fido;
  if (std::shared_ptr<WebAuthnMonitorView> monitor = webauthn_monitor_.load()) {
    fido = [monitor] { return monitor->is_fido_in_progress(); };
  }
  std::function<double()> quiet;
  if (std::shared_ptr<SettingsCpSupervisor> supervisor = settings_._cp_server_supervisor.get()) {
    quiet = [supervisor] {
      const std::optional<double> seconds = supervisor->logon_screen_quiet_for();
      if (!seconds) throw std::runtime_error("no logon pipe server");
      return *seconds;
    };
  }
  return bridge::sign_in_in_progress(fido, quiet);
}

}  // namespace talvenor::events
