// The hooks of the library's own client: its log lines go to the provider log
// tagged " DURER", the knobs are read from the registry at each use, the agent
// service is asked of the service manager and the records go through the
// provider's telemetry. The tile automation, the tiles and the enumeration are
// the provider object's to add (SetHooks); until then their calls take the
// absent path.
#include "platform/service_host.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

DurerServiceProbe DurerServiceProbeOf(const platform::ServiceUnitStatus& unit) {
  DurerServiceProbe p;
  p.scm_state = unit.scm_state >= 0 && unit.scm_state <= 6 ? static_cast<std::uint32_t>(unit.scm_state) : 6;
  p.disabled = unit.disabled;
  p.main_pid = unit.main_pid;
  p.process_age_s = unit.process_age_s;
  return p;
}

std::shared_ptr<const DurerPipeHooks> DefaultDurerPipeHooks() {
  auto hooks = std::make_shared<DurerPipeHooks>();
  hooks->log = [](const std::string& line) { CpDurerLog("%s", line.c_str()); };
  hooks->service_probe = [] { return DurerServiceProbeOf(platform::query_service_unit(platform::AGENT_SERVICE_UNIT)); };
  hooks->auto_fido_on_roster_connect = [] { return CpKnob::AutoFidoOnRosterConnect(); };
  hooks->hint_rebuild_min_interval_ms = [] { return CpKnob::HintRebuildMinIntervalMs(); };
  hooks->typing_hold_ms = [] { return CpKnob::TypingHoldMs(); };
  hooks->durer_fido_wrap = [] { return CpKnob::DurerFidoWrap(); };
  CpTelemetryFillHooks(*hooks);
  return hooks;
}

DurerPipeClient::DurerPipeClient() : DurerPipeClient(DurerPipeOptions{.hooks = DefaultDurerPipeHooks()}) {}

DurerPipeClient& TheDurerPipeClient() {
  static DurerPipeClient client;
  return client;
}

}  // namespace talvenor::provider
