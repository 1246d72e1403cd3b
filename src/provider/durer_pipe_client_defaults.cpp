// The hooks of the library's own client: its log lines go to the provider log
// tagged " DURER", the knobs are read from the registry at each use, the agent
// service is asked of the service manager, the records go through the
// provider's telemetry and the ceremony records, the agent's language reaches
// the tile texts, and the tile automation hears of hints and slots.
#include "platform/service_host.h"
#include "provider/ceremony_records.h"
#include "provider/cp_knobs.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"
#include "provider/entra_fido_ceremony.h"
#include "provider/tile_automation.h"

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
  AddTileAutomationPipeHooks(*hooks);
  hooks->ceremony_in_flight = [] { return CpAadCeremonyInFlight(); };
  hooks->note_connect_requested = [](const std::u16string& hint) { CpNoteConnectRequested(hint); };
  hooks->note_connect_result = [](const std::u16string& hint, std::uint32_t code) {
    CpNoteConnectResult(hint, static_cast<std::int32_t>(code));
  };
  hooks->set_language = [](const std::u16string& language) { CpLocSetDurerLanguage(language); };
  return hooks;
}

DurerPipeClient::DurerPipeClient() : DurerPipeClient(DurerPipeOptions{.hooks = DefaultDurerPipeHooks()}) {}

DurerPipeClient& TheDurerPipeClient() {
  static DurerPipeClient client;
  return client;
}

}  // namespace talvenor::provider
