// The library's wiring of the tile's hooks, the tile creation functions and
// the enumeration's tile hooks over CTalvenorCredential.
#include <mutex>

#include "platform/com.h"
#include "provider/ceremony_records.h"
#include "provider/cp_log.h"
#include "provider/cp_telemetry.h"
#include "provider/fido_handover.h"
#include "provider/logon_package.h"
#include "provider/provider_bridge_client.h"
#include "provider/talvenor_credential.h"
#include "provider/talvenor_credential_fido.h"
#include "provider/talvenor_provider_enumeration.h"

namespace talvenor::provider {

namespace {

std::mutex g_hooks_mu;  // guards g_hooks
std::shared_ptr<const CredentialHooks> g_hooks;

void CopySignIn(CredentialHooks& to, const CredentialHooks& from) {
  to.aad_phase_for = from.aad_phase_for;
  to.aad_owned_by = from.aad_owned_by;
  to.aad_in_flight = from.aad_in_flight;
  to.cancel_aad = from.cancel_aad;
  to.aad_failed_recently = from.aad_failed_recently;
  to.clear_aad_failure = from.clear_aad_failure;
  to.discovery_phase_of = from.discovery_phase_of;
  to.clear_discovery_phase = from.clear_discovery_phase;
  to.trigger_removal_policy = from.trigger_removal_policy;
  to.start_fido = from.start_fido;
  to.start_smartcard = from.start_smartcard;
  to.report_smartcard_status = from.report_smartcard_status;
}

}  // namespace

std::shared_ptr<const CredentialHooks> DefaultCredentialHooks() {
  auto h = std::make_shared<CredentialHooks>();
  h->tick_ms = [] { return CpTickMs(); };
  h->log = [](const std::string& line) { CpLog("%s", line.c_str()); };
  h->debug = [](std::u16string_view text) { platform::OutputDebugStringW(std::u16string(text).c_str()); };

  h->event_enabled = [](int tier) { return CpEventLevelAtLeast(tier); };
  h->emit = [](int tier, std::string_view kind, std::u16string_view corr, std::u16string_view hint, CpJson data) {
    CpEvent(tier, kind, corr, hint, std::move(data));
  };
  h->request_dump = [](std::string_view trigger, std::u16string_view corr) {
    if (CpEventLevelAtLeast(2)) CpDumpArm(trigger, corr);
  };
  h->object_new = [] { return CpObjectNew(); };
  h->object_describe = [](std::int32_t id, const char* kind, std::u16string_view hint) {
    CpObjectDescribe(id, kind, hint);
  };
  h->object_released = [](std::int32_t id) { CpObjectReleased(id); };
  h->call_record = [](std::uint16_t call, std::int32_t object, std::int32_t arg) {
    CpCallRecord(call, object, arg, false, 0);
  };

  h->connect_state = [] { return TheDurerPipeClient().ConnectState(); };
  h->request_connect = [](const std::u16string& hint, std::uint32_t timeout_ms, bool start, bool relink) {
    return TheDurerPipeClient().RequestConnect(hint, timeout_ms, start, relink);
  };
  h->request_disconnect = [](const std::u16string& hint) { return TheDurerPipeClient().RequestDisconnect(hint); };
  h->cancel_connect = [] { TheDurerPipeClient().CancelConnect(); };
  h->hints_received = [] { return TheDurerPipeClient().HintGeneration() != 0; };
  h->roster_login_ready = [](const std::u16string& hint) { return TheDurerPipeClient().HintIsFidoReady(hint); };
  h->report_badge_identity = [](const std::u16string& hint, std::string_view kind, const std::u16string& upn,
                                const std::u16string& cn, const std::u16string& container, const std::u16string& sid) {
    TheDurerPipeClient().ReportBadgeIdentity(hint, kind, upn, cn, container, sid);
  };

  h->note_selected = [](const std::u16string& key, const void* tile) { CpNoteSelection(key, tile); };
  h->selection_mechanical = [] { return CpSelectionWasMechanical(); };
  h->since_enumeration_ms = [] { return CpSelectionSinceEnumerationMs(); };
  h->note_deselected = [](const std::u16string& key, const void* tile) { CpNoteDeselection(key, tile); };
  h->auto_connect_on_selection = [](const std::u16string& hint, bool want, bool mechanical, bool record) {
    return CpAutoConnectOnSelect(hint, want, mechanical, record);
  };
  h->drop_pending_selection = [](const std::u16string& hint, bool connected) {
    CpNoteReleaseOnDeselect(hint, connected);
  };
  h->ceremony_retry_restart = [](const std::u16string& hint) { CpCeremonyRetryReset(hint); };
  h->queue_connect_after_release = [](const std::u16string& hint) { CpQueueClickAfterRelease(hint); };
  h->note_logon_submitted = [] { CpNoteSubmissionStart(); };
  h->take_logon_submitted = [] { CpNoteSubmissionEnd(); };
  h->logon_being_judged = [] { return CpSubmissionInProgress(); };
  h->user_cancel = [](const std::u16string& hint) { UserCancel(hint); };
  h->arm_login = [](const std::u16string& key) { CpArmFidoLogin(key); };
  h->armed_login_key = [] { return CpArmedFidoLoginTile(); };
  h->auto_logon_nominated = [](const std::u16string& hint) { return CpIsNominatedOrIntent(hint); };
  h->claim_aad = [](const std::u16string& key, TileAadResult* out) {
    CpAadResult parked;
    if (!CpClaimAadResult(key, &parked)) return false;
    out->hr = parked.hr;
    out->auth_status = parked.auth_status;
    out->package = parked.cs.ulAuthenticationPackage;
    out->package_found = parked.package_found;
    out->size = parked.cs.cbSerialization;
    out->buffer = parked.cs.rgbSerialization;
    out->sid = std::move(parked.sid);
    return true;
  };
  h->claim_smartcard = [](const std::u16string& key, SmartcardLogonResult* out) {
    CpSmartcardResult parked;
    if (!CpClaimSmartcardResult(key, &parked)) return false;
    out->hr = parked.hr;
    out->authPackage = parked.cs.ulAuthenticationPackage;
    out->serializationSize = parked.cs.cbSerialization;
    out->serialization = parked.cs.rgbSerialization;
    out->upn = std::move(parked.upn);
    out->displayName = std::move(parked.common_name);
    out->container = std::move(parked.container);
    out->reason = std::move(parked.reason);
    return true;
  };

  h->note_sign_in_trigger = [](const std::u16string& hint, const char* kind, const char* by, bool preempted) {
    CpNoteSignInTrigger(hint, kind, by, 1, 0, {}, preempted);
  };
  h->current_ceremony_corr = [](const std::u16string& hint, std::uint64_t max_age_ms) {
    return CpCurrentCeremonyCorr(hint, max_age_ms);
  };

  h->logon_method = [] { return CpKnobDecode::Method(); };
  h->aad_fido_auto_start = [] { return CpKnob::AadFidoAutoStart(); };
  h->auto_connect_on_select = [] { return CpKnob::AutoConnectOnSelect(); };
  h->tile_art = [] { return CpKnob::TileArt(); };
  h->tile_probe = [] {
    TileProbeKnobs k;
    k.enabled = CpKnob::TileProbe();
    k.size = static_cast<std::int32_t>(CpKnob::TileProbeSize());
    k.period_ms = CpKnob::TileProbeAnimMs();
    return k;
  };

  h->remember_fido_provider = [] { RememberFidoProvider(); };
  h->legacy_authenticate = [](const std::u16string& sid, std::u16string_view request, std::uint32_t timeout_ms,
                              const std::function<void(std::int32_t, const std::u16string&)>& progress) {
    BridgeAuthResult r = g_provider_bridge().Authenticate(sid, request, timeout_ms, progress);
    LegacyAuthOutcome out;
    out.ok = r.success;
    out.domain = std::move(r.domain);
    out.user = std::move(r.user_name);
    out.password = std::move(r.password);  // the secret moves, no plain copy is made
    out.error = std::move(r.message);
    return out;
  };
  h->negotiate_package = [](ULONG* package) { return LookupNegotiatePackage(package); };
  CopySignIn(*h, TileSignInHooks());
  return h;
}

std::shared_ptr<const CredentialHooks> CurrentCredentialHooks() {
  std::lock_guard<std::mutex> guard(g_hooks_mu);
  if (!g_hooks) g_hooks = DefaultCredentialHooks();
  return g_hooks;
}

void SetCredentialHooks(std::shared_ptr<const CredentialHooks> hooks) {
  std::lock_guard<std::mutex> guard(g_hooks_mu);
  g_hooks = std::move(hooks);
}

void SetCredentialSignInHooks(const CredentialHooks& sign_in) {
  std::lock_guard<std::mutex> guard(g_hooks_mu);
  auto next = std::make_shared<CredentialHooks>(g_hooks ? *g_hooks : *DefaultCredentialHooks());
  CopySignIn(*next, sign_in);
  g_hooks = std::move(next);
}

// ---- creation ----------------------------------------------------------------------------------

HRESULT CreateHintCredential(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, const DurerHint& hint,
                             CTalvenorCredential** out) {
  if (out == nullptr) return platform::E_POINTER;
  *out = nullptr;
  auto* tile = new (std::nothrow) CTalvenorCredential();
  if (tile == nullptr) return platform::E_OUTOFMEMORY;
  const HRESULT hr = tile->InitializeHint(
      scenario, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, hint.hint_id.c_str(), hint.display.c_str(),
      hint.subtitle.c_str(), hint.action_label.c_str(), hint.action.c_str(),
      static_cast<std::uint32_t>(hint.avatar_seed), hint.sid.c_str());
  if (FAILED(hr)) {
    tile->Release();
    return hr;
  }
  *out = tile;
  return platform::S_OK;
}

HRESULT CreatePlaceholderCredential(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                    const std::u16string& name, const std::u16string& second,
                                    const std::u16string& container, const std::u16string& sid,
                                    CTalvenorCredential** out) {
  if (out == nullptr) return platform::E_POINTER;
  *out = nullptr;
  auto* tile = new (std::nothrow) CTalvenorCredential();
  if (tile == nullptr) return platform::E_OUTOFMEMORY;
  const HRESULT hr = tile->Initialize(scenario, s_rgCredProvFieldDescriptors, s_rgFieldStatePairs, name.c_str(),
                                      second.c_str(), container.c_str(), sid.c_str());
  if (FAILED(hr)) {
    tile->Release();
    return hr;
  }
  *out = tile;
  return platform::S_OK;
}

CTalvenorCredential* AsTalvenorCredential(platform::ICredentialProviderCredential* tile) {
  return dynamic_cast<CTalvenorCredential*>(tile);
}

EnumerationTileHooks CredentialEnumerationTileHooks() {
  EnumerationTileHooks t;
  t.make_hint_tile = [](CTalvenorProvider& provider, const DurerHint& hint,
                        platform::ICredentialProviderCredential** out) {
    CTalvenorCredential* tile = nullptr;
    const HRESULT hr = CreateHintCredential(provider.UsageScenario(), hint, &tile);
    *out = tile;
    return hr;
  };
  t.make_tile = [](CTalvenorProvider& provider, const CpPlainTileInit& init,
                   platform::ICredentialProviderCredential** out) {
    CTalvenorCredential* tile = nullptr;
    const HRESULT hr = CreatePlaceholderCredential(provider.UsageScenario(), init.first_line, init.second_line,
                                                   init.container, init.sid, &tile);
    *out = tile;
    return hr;
  };
  t.kind_name = [](platform::ICredentialProviderCredential* tile) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    return std::string(c ? c->KindName() : CRED_KIND_PLACEHOLDER);
  };
  t.is_hint_tile = [](platform::ICredentialProviderCredential* tile) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    return c != nullptr && c->IsHintTile();
  };
  t.update_in_place = [](platform::ICredentialProviderCredential* tile, const DurerHint& hint) {
    if (CTalvenorCredential* c = AsTalvenorCredential(tile)) {
      c->UpdateFromHint(hint.hint_id.c_str(), hint.display.c_str(), hint.subtitle.c_str(), hint.action_label.c_str(),
                        hint.action.c_str(), static_cast<std::uint32_t>(hint.avatar_seed), hint.sid.c_str());
    }
  };
  t.is_selected = [](platform::ICredentialProviderCredential* tile) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    return c != nullptr && c->IsSelected();
  };
  t.is_busy = [](platform::ICredentialProviderCredential* tile) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    return c != nullptr && (c->running_fido_generation_.load() != 0 || c->smartcard_running_.load() != 0);
  };
  t.has_events_sink = [](platform::ICredentialProviderCredential* tile) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    return c != nullptr && c->IsAdvised();
  };
  t.picture_step = [](platform::ICredentialProviderCredential* tile, std::uint32_t mode, std::uint32_t step_ms,
                      std::uint32_t frame_ms, std::uint64_t tick) {
    if (CTalvenorCredential* c = AsTalvenorCredential(tile)) c->UpdateTileArt(mode, step_ms, frame_ms, tick);
  };
  t.start_aad_fido = [](platform::ICredentialProviderCredential* tile, bool tap) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    return c ? c->AutoStartSignIn(tap) : CRED_AUTOSTART_NOT_APPLICABLE;
  };
  t.start_smartcard = [](platform::ICredentialProviderCredential* tile) {
    CTalvenorCredential* c = AsTalvenorCredential(tile);
    if (c == nullptr || !c->Hooks().start_smartcard) return false;
    return c->Hooks().start_smartcard(*c);
  };
  t.show_status = [](platform::ICredentialProviderCredential* tile, const std::u16string& text, std::uint64_t hold) {
    if (CTalvenorCredential* c = AsTalvenorCredential(tile)) c->ShowStatus(text.c_str(), hold);
  };
  const CredentialHooks& hooks = *CurrentCredentialHooks();
  t.ceremony_in_flight = hooks.aad_in_flight;
  t.ceremony_on = hooks.aad_owned_by;
  return t;
}

}  // namespace talvenor::provider
