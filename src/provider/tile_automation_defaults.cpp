// The tile automation's wiring inside the library: the provider log, the
// monotonic tick, telemetry records, the knobs and the published pipe client.
// The tile module's side stays empty (absent) until that module wires it.
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"
#include "provider/tile_automation.h"

namespace talvenor::provider {

TileAutomationHooks DefaultTileAutomationHooks() {
  TileAutomationHooks h;
  h.tick_ms = [] { return CpTickMs(); };
  h.log = [](const std::string& line) { CpLog("%s", line.c_str()); };
  h.event = [](int tier, std::string_view kind, const std::u16string& corr, const std::u16string& hint, CpJson data) {
    CpEvent(tier, kind, corr, hint, std::move(data));
  };

  h.agent.connect_state = [] {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c ? c->ConnectState() : ConnectRecord{};
  };
  h.agent.request_connect = [](const std::u16string& hint, std::uint32_t timeout_ms, bool tap, bool relink) {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c != nullptr && c->RequestConnect(hint, timeout_ms, tap, relink);
  };
  h.agent.request_disconnect = [](const std::u16string& hint) {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c != nullptr && c->RequestDisconnect(hint);
  };
  h.agent.cancel_connect = [] {
    if (DurerPipeClient* c = PublishedDurerPipeClient()) c->CancelConnect();
  };

  h.knobs.auto_connect_on_select = [] { return CpKnob::AutoConnectOnSelect(); };
  h.knobs.aad_fido_auto_start = [] { return CpKnob::AadFidoAutoStart(); };
  h.knobs.ceremony_retry_attempts = [] { return CpKnob::CeremonyRetryAttempts(); };
  h.knobs.release_badge_on_foreign_tile = [] { return CpKnob::ReleaseBadgeOnForeignTile(); };
  h.knobs.tile_art = [] { return CpKnob::TileArt(); };
  h.knobs.tile_art_step_ms = [] { return CpKnob::TileArtStepMs(); };
  h.knobs.method_is_piv = [] { return CpKnobDecode::MethodIsPivSmartcard(); };
  return h;
}

}  // namespace talvenor::provider
