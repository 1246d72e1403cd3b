// The tile's selection, deselection, command link and automatic start.
#include <algorithm>

#include "provider/cp_decision_rules.h"
#include "provider/cp_loc.h"
#include "provider/cp_telemetry.h"
#include "provider/talvenor_credential.h"

namespace talvenor::provider {

using platform::CPFS_HIDDEN;
using platform::E_NOTIMPL;
using platform::FALSE;
using platform::S_OK;

namespace {


// The tile key as a log shows it: UTF-8, at most 159 bytes.
std::string LogKey(const std::u16string& key) {
  std::string utf8 = WideToUtf8(key);
  if (utf8.size() > CRED_LOG_KEY_BYTES) {
    std::size_t cut = CRED_LOG_KEY_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
    utf8.resize(cut);
  }
  return utf8;
}

}  // namespace

HRESULT CTalvenorCredential::SetSelected(BOOL* auto_logon) {
  Debug(u"SetSelected()\n");
  Record(CP_CALL_SET_SELECTED, -1);
  if (auto_logon != nullptr) *auto_logon = FALSE;
  const HintSnapshot snap = SnapshotHint();
  const std::u16string key = TileKey();
  Log("SetSelected: LogonUI selected OUR tile (%s, hint=%d)", LogKey(key).c_str(), snap.is_hint ? 1 : 0);
  if (hooks_->note_selected) hooks_->note_selected(key, this);
  const bool mechanical = hooks_->selection_mechanical ? hooks_->selection_mechanical() : false;
  if (mechanical) Log("SetSelected: selection is LogonUI's own (right after enumeration), not a click");
  const std::string_view by = mechanical ? "logonui" : "user";

  if (snap.is_hint && !snap.hint_id.empty()) {
    bool link_shown = false;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      link_shown = states_[CPFID_COMMAND_LINK].cpfs != CPFS_HIDDEN;
    }
    const bool wants_connect = EqualsIgnoringCase(snap.action, u"connect") && link_shown;
    const bool wants_login = EqualsIgnoringCase(snap.action, u"fido") && link_shown;
    const bool user_choice = !mechanical;
    AutoConnectDecision outcome;
    if (hooks_->auto_connect_on_selection) {
      hooks_->auto_connect_on_selection(snap.hint_id, wants_connect, mechanical, false);
      outcome = hooks_->auto_connect_on_selection(snap.hint_id, wants_connect || (wants_login && user_choice),
                                                  mechanical, true);
    }
    if (hooks_->note_sign_in_trigger) {
      if (user_choice && wants_login) {
        hooks_->note_sign_in_trigger(snap.hint_id, "tile_select_connected", "user", false);
      } else if (user_choice && wants_connect) {
        hooks_->note_sign_in_trigger(snap.hint_id, "tile_select", "user", false);
      }
    }
    const bool auto_connect_on = hooks_->auto_connect_on_select ? hooks_->auto_connect_on_select() : true;
    if (wants_login && mechanical) {
      Log("SetSelected: connected tile selected mechanically - not auto-starting");
    } else if (wants_login && !auto_connect_on) {
      Log("SetSelected: AutoConnectOnSelect is off - NOT arming the sign-in (nothing would confirm which badge "
          "holds handle 0); the Login with Badge link still works");
    }
    EmitTileSelected(by, outcome);
  } else if (!snap.is_hint) {
    EmitTileSelected(by, AutoConnectDecision{});
  }
  if (snap.is_hint) {
    selected_.store(true);
    RefreshStatus();
  }
  return S_OK;
}

HRESULT CTalvenorCredential::SetDeselected() {
  Debug(u"SetDeselected()\n");
  Record(CP_CALL_SET_DESELECTED, -1);
  const std::u16string key = TileKey();
  Log("SetDeselected: our tile lost the selection (%s)", LogKey(key).c_str());
  if (hooks_->note_deselected) hooks_->note_deselected(key, this);

  std::u16string hint;
  bool badge_connected = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (hint_tile_) {
      hint = hint_id_;
      badge_connected = EqualsIgnoringCase(action_, u"fido") || EqualsIgnoringCase(action_, u"disconnect");
    }
  }
  if (!hint.empty() && hooks_->drop_pending_selection) hooks_->drop_pending_selection(hint, badge_connected);

  const bool started_here = running_fido_generation_.load() != 0;
  const bool owner = !hint.empty() && hooks_->aad_owned_by && hooks_->aad_owned_by(hint);
  if (started_here || owner) {
    Log("SetDeselected: cancelling this tile's FIDO ceremony (startedHere=%d ownerIsThisTile=%d)",
        started_here ? 1 : 0, owner ? 1 : 0);
    if (hooks_->cancel_aad) hooks_->cancel_aad("user_deselect");
  }
  selected_.store(false);
  if (!hint.empty() && hooks_->connect_state) {
    const ConnectRecord cs = hooks_->connect_state();
    if (cs.pending && cs.hint_id == hint && hooks_->cancel_connect) hooks_->cancel_connect();
  }
  EmitTileDeselected(started_here || owner, badge_connected);
  return S_OK;
}

HRESULT CTalvenorCredential::CommandLinkClicked(DWORD field) {
  Debug(u"CommandLinkClicked()\n");
  Record(CP_CALL_COMMAND_LINK_CLICKED, static_cast<std::int32_t>(field));
  const HintSnapshot snap = SnapshotHint();
  const bool link_field = field == CPFID_COMMAND_LINK;
  if (snap.is_hint && link_field) EmitCommandLink(snap.action);

  bool link_shown = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    link_shown = states_[CPFID_COMMAND_LINK].cpfs != CPFS_HIDDEN;
  }
  Log("CommandLinkClicked: field=%lu (link=%d) isHint=%d action='%s' linkState=%d", static_cast<unsigned long>(field),
      static_cast<int>(CPFID_COMMAND_LINK), snap.is_hint ? 1 : 0,
      snap.is_hint ? WideToUtf8(snap.action).c_str() : "(null)", link_shown ? 1 : 0);

  if (snap.is_hint && link_field && hooks_->logon_being_judged && hooks_->logon_being_judged()) {
    Log("CommandLinkClicked: a badge logon is being judged by Windows - ignoring the click so the card is not taken "
        "away from it");
    return S_OK;
  }
  if (snap.is_hint && !snap.hint_id.empty() && hooks_->ceremony_retry_restart) {
    hooks_->ceremony_retry_restart(snap.hint_id);
  }
  if (!snap.is_hint || !link_field || snap.hint_id.empty()) return E_NOTIMPL;
  if (!link_shown) {
    Debug(u"CommandLinkClicked: no action on this tile");
    return S_OK;
  }

  std::u16string hint;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    hint = hint_id_;
  }
  const int phase = SignInPhaseOf(hint);
  if (!hint.empty() && PhaseClass(phase) == SignInPhaseClass::Cancel) {
    Log("CommandLinkClicked: Cancel (phase=%d)", phase);
    if (hooks_->user_cancel) hooks_->user_cancel(hint);
    const std::u16string text = CpText(CP_TEXT_SIGN_IN_CANCELLED);
    if (hooks_->report_smartcard_status) {
      hooks_->report_smartcard_status(*this, text);
    } else {
      Log("SmartcardLogon[ui]: %ls", text.c_str());
      ShowStatusLine(text);
    }
    RefreshStatus();
    return S_OK;
  }

  const bool is_login = EqualsIgnoringCase(snap.action, u"fido");
  if (!hint.empty() && phase == 0 && !(hooks_->aad_owned_by && hooks_->aad_owned_by(hint))) {
    const ConnectRecord cs = hooks_->connect_state ? hooks_->connect_state() : ConnectRecord{};
    const bool release_of_this = cs.is_disconnect && cs.hint_id == hint;
    const bool in_flight = release_of_this && cs.pending;
    const auto [roster_ready, list_tick] =
        hooks_->roster_login_ready ? hooks_->roster_login_ready(hint) : std::pair<bool, std::uint64_t>{false, 0};
    const bool released_since = release_of_this && cs.result_known && list_tick < cs.result_at;
    CommandLinkInputs in;
    in.action_is_fido = is_login;
    in.roster_entry_known = hooks_->hints_received ? hooks_->hints_received() : false;
    in.badge_on_served_slot = roster_ready;
    in.release_pending = in_flight;
    in.released_since_roster = released_since;
    switch (CommandLinkAction(in)) {
      case LinkAction::AwaitRelease:
        Log("CommandLinkClicked: this badge is still being released - it is connected once the release answers");
        if (hooks_->queue_connect_after_release) hooks_->queue_connect_after_release(hint);
        RefreshStatus();
        return S_OK;
      case LinkAction::ConnectFirst:
        Log("CommandLinkClicked: the tile says Login but the badge is not on the served slot (roster=%d "
            "releasedSince=%d) - connecting it first, the connect result starts the sign-in",
            roster_ready ? 1 : 0, released_since ? 1 : 0);
        if (hooks_->note_sign_in_trigger) hooks_->note_sign_in_trigger(hint, "connect_click", "user", false);
        if (hooks_->request_connect) hooks_->request_connect(hint, 0, true, false);
        RefreshStatus();
        return S_OK;
      case LinkAction::Proceed:
        break;
    }
  }

  if (!is_login && !EqualsIgnoringCase(snap.action, u"disconnect")) {
    Debug(u"CommandLinkClicked: requesting badge connect");
    if (hooks_->note_sign_in_trigger) hooks_->note_sign_in_trigger(hint, "connect_click", "user", false);
    if (hooks_->request_connect) hooks_->request_connect(hint, 0, true, false);
    RefreshStatus();
  } else if (!is_login) {
    Debug(u"CommandLinkClicked: requesting badge disconnect");
    if (hooks_->request_disconnect) hooks_->request_disconnect(hint);
    RefreshStatus();
  } else {
    const CpLogonMethod method = hooks_->logon_method ? hooks_->logon_method() : CpLogonMethod::None;
    if (method == CpLogonMethod::PivSmartcard) {
      Log("CommandLinkClicked: PIV smartcard logon");
      if (hooks_->note_sign_in_trigger) hooks_->note_sign_in_trigger(hint, "link_click", "user", false);
      if (hooks_->start_smartcard) hooks_->start_smartcard(*this);
    } else if (method == CpLogonMethod::EntraFido) {
      Log("CommandLinkClicked: FIDO login via aadauthhelper (no handover)");
      const bool preempted = hooks_->aad_in_flight && hooks_->aad_in_flight();
      if (hooks_->note_sign_in_trigger) hooks_->note_sign_in_trigger(hint, "link_click", "user", preempted);
      settle_delay_ms_.store(0);
      if (hooks_->start_fido) hooks_->start_fido(*this, true);
    } else {
      Log("CommandLinkClicked: FIDO login is not enabled on this machine and no handover is configured "
          "(FidoHandoverStrategy=0) - nothing is armed");
    }
  }
  return S_OK;
}

int CTalvenorCredential::AutoStartSignIn(bool requested_by_user) {
  if (!hint_tile_) return CRED_AUTOSTART_NOT_APPLICABLE;
  const CpLogonMethod method = hooks_->logon_method ? hooks_->logon_method() : CpLogonMethod::None;
  const bool auto_start = hooks_->aad_fido_auto_start ? hooks_->aad_fido_auto_start() : true;
  if (method == CpLogonMethod::PivSmartcard) {
    if (!auto_start || !requested_by_user) return CRED_AUTOSTART_NOT_APPLICABLE;
    if (!selected_.load()) {
      Log("SmartcardLogon: tile not selected right now - auto-start deferred");
      return CRED_AUTOSTART_DEFERRED;
    }
    Log("SmartcardLogon: badge connected on the selected tile - auto-starting the sign-in (no second click)");
    const bool started = hooks_->start_smartcard && hooks_->start_smartcard(*this);
    return started ? CRED_AUTOSTART_STARTED : CRED_AUTOSTART_FAILED;
  }
  if (method == CpLogonMethod::EntraFido && auto_start) {
    if (!selected_.load()) {
      Log("AadFidoLogon: tile not selected right now - auto-start deferred");
      return CRED_AUTOSTART_DEFERRED;
    }
    Log("AadFidoLogon: badge connected on the selected tile - auto-starting the sign-in (no click)");
    settle_delay_ms_.store(static_cast<std::int32_t>(CRED_AUTO_SETTLE_MS));
    const bool started = hooks_->start_fido && hooks_->start_fido(*this, false);
    return started ? CRED_AUTOSTART_STARTED : CRED_AUTOSTART_FAILED;
  }
  return CRED_AUTOSTART_NOT_APPLICABLE;
}

}  // namespace talvenor::provider
