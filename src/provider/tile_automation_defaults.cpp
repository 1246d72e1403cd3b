// The tile automation's wiring inside the library: the provider log, the
// monotonic tick, telemetry records, the knobs, the published pipe client and
// the live provider's tiles. The tile module's side stays empty (absent) until
// that module wires it.
#include "provider/talvenor_credential_fido.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/durer_pipe_client.h"
#include "provider/talvenor_provider.h"
#include "provider/talvenor_provider_enumeration.h"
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

  // The live provider's tiles; without a live provider the step is dropped
  // (or, for the automatic start, tried again).
  h.live.start_aad_fido_for_hint = [](const std::u16string& hint, bool tap) {
    LiveProviderRef live = LiveProvider();
    return live ? live->StartAadFidoForHint(hint, tap) : 2;
  };
  h.live.request_re_enumeration = [] { RequestReEnumerationOnLive(); };
  h.live.on_fido_login_armed = [] {
    if (LiveProviderRef live = LiveProvider()) live->OnFidoLoginArmed();
  };
  h.live.show_status = [](const std::u16string& hint, const std::u16string& text, std::uint64_t hold_ms) {
    if (LiveProviderRef live = LiveProvider()) live->ShowStatusOnHintTile(hint, text, hold_ms);
  };
  h.live.hint_enumerated = [](const std::u16string& hint) {
    LiveProviderRef live = LiveProvider();
    return live && live->HintEnumerated(hint);
  };
  h.live.tile_art_broadcast = [](std::uint32_t mode, std::uint32_t step_ms) {
    if (LiveProviderRef live = LiveProvider()) live->BroadcastTileArt(mode, step_ms);
  };
  h.tile = TileAutomationSignInSide();
  return h;
}

void AddTileAutomationPipeHooks(DurerPipeHooks& hooks) {
  hooks.fido_logon_armed = [] { return CpFidoLoginArmed(); };
  hooks.user_cancelled_recently = [](const std::u16string&) { return CpUserCancelledRecently(); };
  hooks.released_recently = [](const std::u16string& hint) { return CpReleasedRecently(hint); };
  hooks.user_on_other_tile = [](const std::u16string& hint) { return CpUserOnOtherBadgeTile(hint); };
  hooks.note_served_slot = [](const std::u16string& hint, bool on_served_slot) {
    if (on_served_slot) {
      CpNoteOnSlot(hint);
    } else {
      CpNoteOffSlot(hint);
    }
  };
  hooks.arm_fido_sign_in = [](const std::u16string& hint, bool tap) { CpArmAutoFido(hint, tap); };
  hooks.roster_change_held_back = [] { NoteRosterHeldBack(); };
}

}  // namespace talvenor::provider
