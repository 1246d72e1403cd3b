// CTalvenorProvider's credential enumeration: the tile list, GetCredentialCount
// and GetCredentialAt, re-enumeration requests, the in-place hint update, the
// operations on one live tile, the screen_tiles and held rebuild records.
#include "provider/talvenor_credential.h"
#include "provider/talvenor_provider_enumeration.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/version.h"
#include "provider/cp_loc.h"
#include "provider/cp_log.h"
#include "provider/hook_call.h"
#include "provider/cp_telemetry.h"
#include "provider/fido_handover.h"
#include "provider/logon_package.h"
#include "provider/talvenor_provider.h"
#include "provider/tile_automation.h"

namespace talvenor::provider {

using namespace platform;

namespace {

// ---- hooks ------------------------------------------------------------------------------------

std::mutex g_hooks_mu;  // guards g_hooks (swapped whole)
std::shared_ptr<const EnumerationHooks> g_hooks;

std::shared_ptr<const EnumerationHooks> H() { return CurrentEnumerationHooks(); }

void Log(const EnumerationHooks& h, const char* format, ...) {
  if (!h.log) return;
  char line[CP_LOG_LINE_BYTES];
  va_list args;
  va_start(args, format);
  CpFormatV(line, sizeof line, format, args);
  va_end(args);
  CallHook(h.log, std::string(line));
}

std::uint64_t Now(const EnumerationHooks& h) { return h.tick_ms ? h.tick_ms() : CpTickMs(); }
TileAutomation& Auto(const EnumerationHooks& h) { return h.automation ? *h.automation : TheTileAutomation(); }
bool CeremonyInFlight(const EnumerationHooks& h) { return AskHook(h.tiles.ceremony_in_flight, false); }
bool BadgeHintsOn(const EnumerationHooks& h) { return AskHook(h.durer_badge_hints, false); }
std::shared_ptr<const CredentialTable> Legacy(const EnumerationHooks& h) {
  return AskHook(h.legacy_table, std::shared_ptr<const CredentialTable>());
}
int LegacyCount(const std::shared_ptr<const CredentialTable>& t) { return t ? static_cast<int>(t->count) : 0; }

std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// ---- screen_tiles ------------------------------------------------------------------------------

struct ScreenTile {
  std::string kind;
  std::u16string hint_id;
  bool operator==(const ScreenTile&) const = default;
};
struct ScreenSnapshot {
  std::vector<ScreenTile> tiles;
  DWORD def = CREDENTIAL_PROVIDER_NO_DEFAULT;
  bool auto_logon = false;
  std::string hidden;
  bool valid = false;
};
std::mutex g_screen_mu;  // guards g_screen
ScreenSnapshot g_screen;

void ReleaseAll(std::vector<ICredentialProviderCredential*>& tiles) {
  for (ICredentialProviderCredential* t : tiles) {
    if (t) t->Release();
  }
  tiles.clear();
}

}  // namespace

// ---- process-wide ------------------------------------------------------------------------------

std::shared_ptr<const EnumerationHooks> CurrentEnumerationHooks() {
  std::lock_guard lk(g_hooks_mu);
  if (!g_hooks) g_hooks = std::make_shared<const EnumerationHooks>(DefaultEnumerationHooks());
  return g_hooks;
}

void SetEnumerationHooks(EnumerationHooks hooks) {
  auto next = std::make_shared<const EnumerationHooks>(std::move(hooks));
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(next);
}

void SetEnumerationTileHooks(EnumerationTileHooks tiles) {
  EnumerationHooks next = *CurrentEnumerationHooks();
  next.tiles = std::move(tiles);
  SetEnumerationHooks(std::move(next));
}

EnumerationState& ProcessEnumerationState() {
  static EnumerationState state;
  return state;
}

void NoteRosterHeldBack() { ProcessEnumerationState().roster_held_back = true; }

void InvalidateScreenTiles() {
  std::lock_guard lk(g_screen_mu);
  g_screen = ScreenSnapshot{};
}

void ClearHeldRebuild() { ProcessEnumerationState().held_rebuild_recorded = false; }

PlaceholderChoice ChoosePlaceholder(bool link_up, const BridgeState& bridge, const DurerServiceVerdict& verdict) {
  PlaceholderChoice c;
  const std::u16string version = u"Version " + Ascii(core::APP_VERSION);
  if (link_up) {
    if (bridge.valid && bridge.bridges == 0) {
      c = {CpText(CP_TEXT_CONNECT_BRIDGE), CpText(CP_TEXT_NO_BRIDGE), "no_bridge", "no Bridge attached"};
    } else if (bridge.valid && !bridge.scanning) {
      c = {CpText(CP_TEXT_BRIDGE_STARTING), version, "bridge_idle", "Bridge present, not scanning"};
    } else if (!bridge.valid) {
      c = {CpText(CP_TEXT_CONNECT_YOUR_BADGE), version, "bridge_unknown", "bridge state unknown"};
    } else {
      c = {CpText(CP_TEXT_HOLD_BADGE_TO_BRIDGE), CpText(CP_TEXT_SEARCHING_BADGES), "scanning",
           "scanning, no Badge in range"};
    }
    return c;
  }
  c.reason = "durer_unavailable";
  c.log_word = "durer pipe unavailable";
  const std::u16string unavailable = CpText(CP_TEXT_SIGN_IN_UNAVAILABLE);
  switch (verdict.code) {
    case DURER_VERDICT_UPDATING:
      c.first_line = CpText(CP_TEXT_SERVICE_UPDATING);
      if (verdict.to_version.empty()) {
        c.second_line = CpText(CP_TEXT_MINUTE_OR_TWO);
      } else if (verdict.from_version.empty()) {
        c.second_line = verdict.to_version;
      } else {
        c.second_line = verdict.from_version + u" \u2192 " + verdict.to_version;
      }
      break;
    case DURER_VERDICT_STOPPING:
      c.first_line = CpText(CP_TEXT_SERVICE_STOPPING);
      c.second_line = CpText(CP_TEXT_PLEASE_WAIT);
      break;
    case DURER_VERDICT_NOT_RESPONDING:
      c.first_line = CpText(CP_TEXT_SERVICE_NOT_RESPONDING);
      c.second_line = unavailable;
      break;
    case DURER_VERDICT_STOPPED:
      c.first_line = CpText(CP_TEXT_SERVICE_NOT_RUNNING);
      c.second_line = unavailable;
      break;
    case DURER_VERDICT_DISABLED:
      c.first_line = CpText(CP_TEXT_SERVICE_DISABLED);
      c.second_line = unavailable;
      break;
    case DURER_VERDICT_NOT_INSTALLED:
      c.first_line = CpText(CP_TEXT_SERVICE_NOT_INSTALLED);
      c.second_line = unavailable;
      break;
    default:
      c.first_line = CpText(CP_TEXT_SERVICE_STARTING);
      c.second_line = CpText(CP_TEXT_PLEASE_WAIT);
      break;
  }
  return c;
}

// ---- _EnumerateCredentials -----------------------------------------------------------------------

HRESULT CTalvenorProvider::_EnumerateCredentials() {
  auto hp = H();
  const EnumerationHooks& h = *hp;
  TileAutomation& automation = Auto(h);
  std::shared_ptr<const CredentialTable> legacy = Legacy(h);
  Log(h, "_EnumerateCredentials: start bridgeCount=%d numCreds=%zu", LegacyCount(legacy),
      static_cast<std::size_t>(_dwNumCreds));
  placeholder_reason = nullptr;
  hidden_reason = nullptr;
  {
    std::lock_guard lk(tile_list_lock);
    hint_tiles.clear();
  }
  for (DWORD i = 0; i < MAX_CREDENTIALS; ++i) {
    if (tiles[i]) tiles[i]->Release();
    tiles[i] = nullptr;
  }
  _dwNumCreds = 0;
  serialization_tile = CP_NO_SERIALIZATION_TILE;

  if (!BadgeHintsOn(h) && !CeremonyInFlight(h) && !automation.FidoLoginArmed()) {
    ReleaseAll(fido_adapter_tiles);
    automation.NoteSelection(u"", nullptr);
    Log(h, "_EnumerateCredentials: CP disabled (DurerBadgeHints=0) - no tiles; provider stays loaded but hidden");
    return S_OK;
  }

  if (LegacyCount(legacy) == 0 && AskHook(h.legacy_bridge, false)) {
    const std::uint64_t t0 = Now(h);
    const std::vector<BridgeUser> users =
        AskHook(h.list_users_timeout, std::vector<BridgeUser>(), ENUM_LIST_USERS_TIMEOUT_MS);
    Log(h, "_EnumerateCredentials: ListUsersTimeout(%lu) took %lu ms, got %zu users",
        static_cast<unsigned long>(ENUM_LIST_USERS_TIMEOUT_MS), static_cast<unsigned long>(Now(h) - t0),
        users.size());
    if (users.empty()) {
      Log(h,
          "_EnumerateCredentials: inline load returned empty \xE2\x80\x94 will fall back to placeholder tile (SID will "
          "be empty, anti-lockout guard will refuse to submit)");
    } else {
      const std::uint32_t stored = AskHook(h.store_users, 0u, users);
      legacy = Legacy(h);
      Log(h, "_EnumerateCredentials: inline load OK \xE2\x80\x94 %d user(s), first sid='%s'", static_cast<int>(stored),
          WideToUtf8(users.front().sid).c_str());
    }
  }

  const std::vector<DurerHint> hints =
      AskHook(h.hints, std::pair<std::vector<DurerHint>, std::uint64_t>()).first;
  const bool badge_up = std::any_of(hints.begin(), hints.end(), [](const DurerHint& x) { return x.BadgeUp(); });
  ReleaseAll(fido_adapter_tiles);
  default_fido_adapter = 0;

  if (AskHook(h.handover_window_open, false)) {
    automation.NoteSelection(u"", nullptr);
    hidden_reason = "handover_window";
    Log(h,
        "_EnumerateCredentials: FIDO handover window - enumerating no tiles from scenario start; the standard view "
        "owns the screen");
    return S_OK;
  }

  if (badge_up) {
    CpFidoWrapApi* wrap = FidoWrap();
    if (wrap && wrap->Available() && AskHook(h.durer_fido_wrap, false)) {
      DWORD def = 0;
      if (!wrap->MakeAdapterTiles(&fido_adapter_tiles, &def)) ReleaseAll(fido_adapter_tiles);
      default_fido_adapter = fido_adapter_tiles.empty() ? 0 : def;
      Log(h, "_EnumerateCredentials: badge up - appending %zu wrapped FIDO tile(s), default among them = %lu",
          fido_adapter_tiles.size(), static_cast<unsigned long>(default_fido_adapter));
    } else {
      Log(h, "_EnumerateCredentials: badge up but FIDO provider unavailable");
    }
  }

  HRESULT hr = S_OK;
  const int legacy_count = LegacyCount(legacy);
  if (legacy_count >= 1) {
    const int n = std::min<int>(legacy_count, static_cast<int>(MAX_CREDENTIALS));
    for (int i = 0; i < n; ++i) {
      const LegacyCredentialEntry& e = legacy->entries[static_cast<std::size_t>(i)];
      hr = _EnumerateOneCredential(static_cast<DWORD>(i), e.display_name, e.user_name, &e.container_or_sid);
    }
  } else if (!hints.empty()) {
    Log(h, "_EnumerateCredentials: %zu hint tile(s), suppressing placeholder", hints.size());
  } else if (badge_up) {
    Log(h,
        "_EnumerateCredentials: badge up and no vault user - enumerating no tiles at all so the FIDO provider can "
        "take the screen");
  } else {
    const BridgeState bridge = AskHook(h.bridge, BridgeState{});
    const bool up = AskHook(h.link_up, false);
    DurerServiceVerdict verdict;
    if (!up) {
      const auto [v, st] = AskHook(h.durer_status, std::pair<DurerServiceVerdict, DurerServiceStatus>());
      verdict = v;
      Log(h,
          "_EnumerateCredentials: agent service %s (scm=%s process_age=%llds seen=%llds update=%s %ls->%ls age=%llds "
          "installer_busy=%d)",
          std::string(DurerVerdictName(v.code)).c_str(), std::string(DurerScmStateName(st.scm_state)).c_str(),
          static_cast<long long>(st.process_age_s), static_cast<long long>(st.seen_s),
          st.update_installing ? "installing" : "none", st.from_version.c_str(), st.to_version.c_str(),
          static_cast<long long>(st.update_age_s), st.installer_busy ? 1 : 0);
    }
    const PlaceholderChoice choice = ChoosePlaceholder(up, bridge, verdict);
    placeholder_reason = choice.reason;
    Log(h, "_EnumerateCredentials: placeholder (%s) - bridge valid=%d bridges=%d scanning=%d", choice.log_word,
        bridge.valid ? 1 : 0, bridge.bridges, bridge.scanning ? 1 : 0);
    const std::u16string empty;
    hr = _EnumerateOneCredential(0, choice.first_line, choice.second_line, &empty);
  }

  for (const DurerHint& hint : hints) {
    if (_dwNumCreds >= MAX_CREDENTIALS) break;
    ICredentialProviderCredential* tile = nullptr;
    const HRESULT made = h.tiles.make_hint_tile ? AskHook(h.tiles.make_hint_tile, E_FAIL, *this, hint, &tile) : E_NOTIMPL;
    if (made == E_NOTIMPL || made == E_OUTOFMEMORY) {
      // No tile module, or no memory: no further tile can be made.
      if (tile) tile->Release();
      break;
    }
    if (FAILED(made) || tile == nullptr) {
      Log(h, "_EnumerateCredentials: InitializeHint failed hr=0x%08X \xE2\x80\x94 skipping",
          static_cast<unsigned>(made));
      if (tile) tile->Release();
      continue;
    }
    tiles[_dwNumCreds++] = tile;
    if (!hint.hint_id.empty()) {
      std::lock_guard lk(tile_list_lock);
      hint_tiles.emplace_back(hint.hint_id, tile);
    }
  }
  Log(h, "_EnumerateCredentials: done \xE2\x80\x94 %lu tile(s) total (%zu hint)", static_cast<unsigned long>(_dwNumCreds),
      hints.size());
  return hr;
}

HRESULT CTalvenorProvider::_EnumerateOneCredential(DWORD index, const std::u16string& first,
                                                   const std::u16string& second,
                                                   const std::u16string* container_or_sid) {
  auto hp = H();
  const EnumerationHooks& h = *hp;
  if (index >= MAX_CREDENTIALS) {
    Log(h, "_EnumerateOneCredential: index %lu >= MAX_CREDENTIALS \xE2\x80\x94 refusing",
        static_cast<unsigned long>(index));
    return E_INVALIDARG;
  }
  const bool bridge_user = container_or_sid != nullptr && container_or_sid->rfind(u"S-", 0) == 0;
  const std::string shown = container_or_sid ? WideToUtf8(*container_or_sid) : std::string("(null)");
  Log(h, "_EnumerateOneCredential[%lu]: isBridgeUser=%d containerOrSid='%.95s'", static_cast<unsigned long>(index),
      bridge_user ? 1 : 0, shown.c_str());
  if (!h.tiles.make_tile) return E_NOTIMPL;
  CpPlainTileInit init;
  init.first_line = first;
  init.second_line = second;
  if (!bridge_user && container_or_sid) init.container = *container_or_sid;
  init.no_badge_connected = !AskHook(h.legacy_badge_connected, false);
  if (bridge_user) init.sid = *container_or_sid;
  ICredentialProviderCredential* tile = nullptr;
  const HRESULT hr = AskHook(h.tiles.make_tile, E_FAIL, *this, init, &tile);
  if (FAILED(hr) || tile == nullptr) {
    if (tile) tile->Release();
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  if (tiles[index]) tiles[index]->Release();
  tiles[index] = tile;
  if (_dwNumCreds <= index) _dwNumCreds = index + 1;
  return S_OK;
}

HRESULT CTalvenorProvider::_EnumerateSetSerialization() {
  auto hp = H();
  const EnumerationHooks& h = *hp;
  const CpSerializationSlot& slot = StoredSerialization();
  if (slot.empty() || slot.size() < sizeof(KERB_INTERACTIVE_UNLOCK_LOGON)) return E_UNEXPECTED;
  KERB_INTERACTIVE_UNLOCK_LOGON logon;
  std::memcpy(&logon, slot.data(), sizeof logon);
  // The user name, as a 260-character buffer takes it (with its terminator).
  constexpr std::size_t kUserChars = 260;
  if (logon.Logon.UserName.Length / sizeof(char16_t) >= kUserChars) return HRESULT_FROM_WIN32(122);
  if (_dwNumCreds >= MAX_CREDENTIALS) return E_INVALIDARG;
  if (!h.tiles.make_tile) return E_NOTIMPL;
  ICredentialProviderCredential* tile = nullptr;
  const HRESULT hr = AskHook(h.tiles.make_tile, E_FAIL, *this, CpPlainTileInit{}, &tile);
  if (FAILED(hr) || tile == nullptr) {
    if (tile) tile->Release();
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  serialization_tile = _dwNumCreds;
  tiles[_dwNumCreds++] = tile;
  return S_OK;
}

// ---- GetCredentialCount, GetCredentialAt -----------------------------------------------------------

namespace {

std::optional<DWORD> IndexOfHint(CTalvenorProvider& p, const std::u16string& hint) {
  if (hint.empty()) return std::nullopt;
  ICredentialProviderCredential* tile = nullptr;
  {
    std::lock_guard lk(p.tile_list_lock);
    for (auto& [id, t] : p.hint_tiles) {
      if (id == hint) {
        tile = t;
        break;
      }
    }
  }
  if (tile == nullptr) return std::nullopt;
  for (DWORD i = 0; i < p._dwNumCreds; ++i) {
    if (p.tiles[i] == tile) return i;
  }
  return std::nullopt;
}

bool IsHintTile(CTalvenorProvider& p, const EnumerationHooks& h, ICredentialProviderCredential* tile) {
  if (tile == nullptr) return false;
  {
    std::lock_guard lk(p.tile_list_lock);
    for (auto& entry : p.hint_tiles) {
      if (entry.second == tile) return true;
    }
  }
  return AskHook(h.tiles.is_hint_tile, false, tile);
}

void EmitScreenTiles(CTalvenorProvider& p, const EnumerationHooks& h, DWORD count, DWORD def, bool auto_logon,
                     const char* reason, const char* hidden, const char* placeholder) {
  try {
    std::vector<ScreenTile> list;
    list.reserve(count);
    std::vector<std::pair<std::u16string, ICredentialProviderCredential*>> hint_tiles;
    {
      std::lock_guard lk(p.tile_list_lock);
      hint_tiles = p.hint_tiles;
    }
    for (DWORD i = 0; i < count; ++i) {
      ScreenTile t;
      if (i < p._dwNumCreds) {
        ICredentialProviderCredential* tile = p.tiles[i];
        auto it = std::find_if(hint_tiles.begin(), hint_tiles.end(), [&](auto& e) { return e.second == tile; });
        if (tile == nullptr) {
          t.kind = "placeholder";
        } else if (it != hint_tiles.end()) {
          t.kind = "hint";
          t.hint_id = it->first;
        } else {
          t.kind = AskHook(h.tiles.kind_name, std::string("placeholder"), tile);
        }
      } else {
        t.kind = "fido";
      }
      list.push_back(std::move(t));
    }
    const DWORD shown_def = def < count ? def : CREDENTIAL_PROVIDER_NO_DEFAULT;
    const std::string hidden_text = hidden ? hidden : "";
    {
      std::lock_guard lk(g_screen_mu);
      if (g_screen.valid && g_screen.tiles == list && g_screen.def == shown_def && g_screen.auto_logon == auto_logon &&
          g_screen.hidden == hidden_text) {
        return;
      }
      g_screen = ScreenSnapshot{list, shown_def, auto_logon, hidden_text, true};
    }
    if (!h.event) return;
    CpJson tiles = CpJson::Array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      CpJson t = CpJson::Object();
      t.Set("i", CpJson::Number(static_cast<double>(i)));
      t.Set("kind", CpJson::String(list[i].kind));
      if (list[i].kind == "hint" && !list[i].hint_id.empty()) t.Set("hint_id", CpJson::String(WideToUtf8(list[i].hint_id)));
      tiles.Append(std::move(t));
    }
    CpJson data = CpJson::Object();
    data.Set("scenario", CpJson::String(CpScenarioName(p.UsageScenario())));
    data.Set("count", CpJson::Number(count));
    data.Set("tiles", std::move(tiles));
    data.Set("default", shown_def == CREDENTIAL_PROVIDER_NO_DEFAULT ? CpJson() : CpJson::Number(shown_def));
    data.Set("auto_logon", CpJson::Bool(auto_logon));
    data.Set("default_reason", CpJson::String(reason ? reason : "none"));
    data.Set("hidden_reason", hidden ? CpJson::String(hidden) : CpJson());
    data.Set("placeholder_reason", placeholder ? CpJson::String(placeholder) : CpJson());
    data.Set("generation",
             CpJson::Number(static_cast<double>(AskHook(h.hints, std::pair<std::vector<DurerHint>, std::uint64_t>()).second)));
    CallHook(h.event, 2, std::string_view("screen_tiles"), data);
  } catch (...) {
    // A record that cannot be built is lost; the count is still answered.
  }
}

void EmitHeldRebuild(CTalvenorProvider& p, const EnumerationHooks& h) {
  EnumerationState& st = ProcessEnumerationState();
  if (st.held_rebuild_recorded.exchange(true)) return;
  try {
    CpJson data = CpJson::Object();
    data.Set("outcome", CpJson::String("held"));
    data.Set("urgent", CpJson::Bool(0));
    data.Set("urgent_reason", CpJson());
    data.Set("due_in_ms", CpJson());
    data.Set("min_interval_ms", CpJson::Number(AskHook(h.hint_rebuild_min_interval_ms, 15000u)));
    data.Set("coalesced", CpJson::Number(0));
    data.Set("since_last_ms", CpJson());
    data.Set("pending_tiles", CpJson::Number(p._dwNumCreds));
    data.Set("generation",
             CpJson::Number(static_cast<double>(AskHook(h.hints, std::pair<std::vector<DurerHint>, std::uint64_t>()).second)));
    CallHook(h.event, 2, std::string_view("rebuild"), data);
  } catch (...) {
  }
}

}  // namespace

HRESULT CTalvenorProvider::_GetCredentialCount(DWORD* count, DWORD* def, BOOL* auto_logon) {
  if (count == nullptr || def == nullptr || auto_logon == nullptr) return E_INVALIDARG;
  auto hp = H();
  const EnumerationHooks& h = *hp;
  TileAutomation& automation = Auto(h);
  EnumerationState& st = ProcessEnumerationState();

  automation.NoteEnumeration();
  const bool ceremony = CeremonyInFlight(h);
  const bool armed = automation.FidoLoginArmed();
  if (!ceremony) st.held_rebuild_recorded = false;
  if (!ceremony && !armed) {
    if (st.roster_held_back.exchange(false)) {
      dirty = 1;
      st.held_back_logged = false;
      Log(h, "GetCredentialCount: folding in a roster change the agent worker deferred while a logon was armed");
    }
  } else if (st.roster_held_back && !st.held_back_logged.exchange(true)) {
    Log(h,
        "GetCredentialCount: a deferred roster change is held back - a sign-in is still %s; it lands once the tile "
        "list is free again",
        ceremony ? "running" : "armed");
  }
  if (dirty.exchange(0) != 0) {
    if (ceremony) {
      dirty = 1;
      Log(h, "GetCredentialCount: FIDO ceremony in flight - deferring re-enumeration so it is not cancelled");
      EmitHeldRebuild(*this, h);
    } else {
      Log(h, "GetCredentialCount: dirty flag \xE2\x80\x94 re-enumerating credentials (main thread)");
      _EnumerateCredentials();
    }
  }

  if (!BadgeHintsOn(h) && !ceremony && !automation.FidoLoginArmed()) {
    *count = 0;
    *def = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *auto_logon = FALSE;
    Log(h, "GetCredentialCount: CP disabled (DurerBadgeHints=0) - 0 tiles, provider stays loaded but hidden");
    EmitScreenTiles(*this, h, 0, CREDENTIAL_PROVIDER_NO_DEFAULT, false, "none", "cp_disabled", nullptr);
    return S_OK;
  }

  if (!StoredSerialization().empty() && serialization_tile == CP_NO_SERIALIZATION_TILE) _EnumerateSetSerialization();

  if (!fido_adapter_tiles.empty()) {
    *count = _dwNumCreds + static_cast<DWORD>(fido_adapter_tiles.size());
    *def = _dwNumCreds + default_fido_adapter;
    *auto_logon = FALSE;
    Log(h, "GetCredentialCount: %lu tiles, default=%lu (wrapped FIDO tile - LogonUI should select it and start the ceremony)",
        static_cast<unsigned long>(*count), static_cast<unsigned long>(*def));
    EmitScreenTiles(*this, h, *count, *def, false, "fido_wrap", hidden_reason, placeholder_reason);
    return S_OK;
  }

  const int legacy_count = LegacyCount(Legacy(h));
  *count = _dwNumCreds;
  *auto_logon = FALSE;
  Log(h, "GetCredentialCount: pdwCount=%lu _dwNumCreds=%zu bridgeCount=%d", static_cast<unsigned long>(*count),
      static_cast<std::size_t>(_dwNumCreds), legacy_count);
  if (_dwNumCreds == 0) {
    *def = CREDENTIAL_PROVIDER_NO_DEFAULT;
    EmitScreenTiles(*this, h, 0, CREDENTIAL_PROVIDER_NO_DEFAULT, false, "none", hidden_reason, placeholder_reason);
    return S_OK;
  }

  const char* reason = "none";
  DWORD chosen = 0;
  const std::u16string nominated = automation.NominatedTile();
  const std::u16string armed_tile = automation.ArmedFidoLoginTile();
  const CpLogonMethod method = AskHook(h.method, CpLogonMethod::None);
  if (serialization_tile != CP_NO_SERIALIZATION_TILE) {
    chosen = 0;
    reason = "set_serialization";
  } else if (!nominated.empty()) {
    if (std::optional<DWORD> i = IndexOfHint(*this, nominated)) {
      *def = *i;
      Log(h, "GetCredentialCount: auto-selecting the connected badge tile %lu so the sign-in starts without a click",
          static_cast<unsigned long>(*i));
      EmitScreenTiles(*this, h, *count, *def, false, "auto_select_connected", hidden_reason, placeholder_reason);
      return S_OK;
    }
    chosen = CREDENTIAL_PROVIDER_NO_DEFAULT;
  } else if (!armed_tile.empty() && (method == CpLogonMethod::EntraFido || method == CpLogonMethod::PivSmartcard)) {
    if (std::optional<DWORD> i = IndexOfHint(*this, armed_tile)) {
      *def = *i;
      *auto_logon = TRUE;
      Log(h, "GetCredentialCount: FIDO handover armed - auto-submitting tile %lu to end this logon attempt",
          static_cast<unsigned long>(*i));
      EmitScreenTiles(*this, h, *count, *def, true, "handover_armed", hidden_reason, placeholder_reason);
      return S_OK;
    }
    automation.ArmFidoLogin(u"");
    automation.DiscardAadResult();
    Log(h,
        "GetCredentialCount: FIDO handover armed for a tile that is no longer enumerated - disarmed, parked "
        "credential discarded");
    chosen = CREDENTIAL_PROVIDER_NO_DEFAULT;
  } else if (AskHook(h.connect_state, ConnectRecord{}).pending) {
    *def = IndexOfHint(*this, automation.CurrentSelection()).value_or(0);
    Log(h, "GetCredentialCount: connect in flight - holding the tile (default=%lu)", static_cast<unsigned long>(*def));
    EmitScreenTiles(*this, h, *count, *def, false, "connect_in_flight", hidden_reason, placeholder_reason);
    return S_OK;
  } else if (std::optional<DWORD> i = IndexOfHint(*this, automation.CurrentSelection())) {
    chosen = *i;
    reason = "restore_selection";
  } else if (IsHintTile(*this, h, tiles[0])) {
    chosen = CREDENTIAL_PROVIDER_NO_DEFAULT;
    reason = "no_default_hint_first";
    Log(h, "GetCredentialCount: no tile selected and tile 0 is a hint \xE2\x80\x94 claiming NO_DEFAULT so FIDO can initiate");
  }
  *def = chosen;

  const bool requested = auto_logon_requested.exchange(0) != 0;
  const bool has_default = chosen < *count;
  const bool hint_default = has_default && IsHintTile(*this, h, tiles[chosen]);
  if (requested && hint_default) Log(h, "GetCredentialCount: auto-logon suppressed \xE2\x80\x94 default tile is a badge hint");
  if (requested && !has_default) Log(h, "GetCredentialCount: auto-logon suppressed \xE2\x80\x94 no default tile");
  const bool logon = requested && legacy_count > 0 && has_default && !hint_default;
  if (logon) Log(h, "GetCredentialCount: AUTO-LOGON armed \xE2\x80\x94 LogonUI will call GetSerialization immediately");
  *auto_logon = logon ? TRUE : FALSE;
  EmitScreenTiles(*this, h, *count, *def, logon, reason, hidden_reason, placeholder_reason);
  return S_OK;
}

HRESULT CTalvenorProvider::_GetCredentialAt(DWORD index, ICredentialProviderCredential** out) {
  if (fido_adapter_tiles.empty() || index < _dwNumCreds) {
    if (index >= _dwNumCreds || out == nullptr || tiles[index] == nullptr) return E_INVALIDARG;
    return tiles[index]->QueryInterface(IID_ICredentialProviderCredential, reinterpret_cast<void**>(out));
  }
  const std::size_t i = index - _dwNumCreds;
  if (out == nullptr || i >= fido_adapter_tiles.size() || fido_adapter_tiles[i] == nullptr) return E_INVALIDARG;
  fido_adapter_tiles[i]->AddRef();
  *out = fido_adapter_tiles[i];
  auto hp = H();
  Log(*hp, "GetCredentialAt: %lu -> FIDO adapter tile %zu (LogonUI IS rendering it)", static_cast<unsigned long>(index),
      i);
  return S_OK;
}

// ---- re-enumeration requests ------------------------------------------------------------------------

void CTalvenorProvider::OnFidoLoginArmed() {
  dirty = 1;
  auto hp = H();
  if (PokeLogonUI()) {
    Log(*hp, "OnFidoLoginArmed: re-enumeration forced, poking LogonUI to re-read the credential count");
  } else {
    Log(*hp, "OnFidoLoginArmed: no ICredentialProviderEvents - cannot poke LogonUI");
  }
}

bool CTalvenorProvider::_ServiceHandoverWindow() {
  auto hp = H();
  HandoverProviderHooks hooks;
  hooks.mark_reenumeration_pending = [this] { dirty = 1; };
  hooks.request_reenumeration = [this] { RequestReEnumeration(); };
  return hp->service_handover_window ? AskHook(hp->service_handover_window, false, hooks) : false;
}

void CTalvenorProvider::_OnConnectStatusChanged() {
  auto hp = H();
  const EnumerationHooks& h = *hp;
  dirty = 1;
  const int legacy_count = LegacyCount(Legacy(h));
  if (AskHook(h.legacy_badge_connected, false) && legacy_count > 0) {
    auto_logon_requested = 1;
    Log(h, "OnConnectStatusChanged: badge connected + %d user(s) \xE2\x80\x94 arming auto-logon", legacy_count);
  } else {
    Log(h, "OnConnectStatusChanged: dirty flag set, notifying LogonUI (no auto-logon)");
  }
  if (!AskHook(h.handover_window_open, false) && !CeremonyInFlight(h)) PokeLogonUI();
}

void CTalvenorProvider::_OnDurerHintsChanged() {
  if (_ServiceHandoverWindow()) return;
  auto hp = H();
  dirty = 1;
  if (CeremonyInFlight(*hp)) {
    Log(*hp,
        "OnDurerHintsChanged: FIDO ceremony in flight - deferring the structural change so re-enumeration cannot "
        "cancel it");
    return;
  }
  PokeLogonUI();
}

void CTalvenorProvider::_OnDurerHintsTextChanged() {
  auto hp = H();
  const EnumerationHooks& h = *hp;
  CallHook(h.arm_dev_trigger);
  if (_ServiceHandoverWindow()) return;
  const std::vector<DurerHint> fresh = AskHook(h.hints, std::pair<std::vector<DurerHint>, std::uint64_t>()).first;
  struct Push {
    const DurerHint* hint;
    ICredentialProviderCredential* tile;
  };
  std::vector<Push> pushes;
  std::size_t on_screen = 0;
  const std::uint64_t t0 = Now(h);
  std::uint64_t lock_wait = 0;
  {
    std::lock_guard lk(tile_list_lock);
    lock_wait = Now(h) - t0;
    on_screen = hint_tiles.size();
    const bool same_length = hint_tiles.size() == fresh.size();
    for (std::size_t i = 0; i < hint_tiles.size(); ++i) {
      auto& [id, tile] = hint_tiles[i];
      const DurerHint* mapped = nullptr;
      if (same_length) {
        mapped = &fresh[i];
      } else if (!id.empty()) {
        for (const DurerHint& x : fresh) {
          if (x.hint_id == id) {
            mapped = &x;
            break;
          }
        }
      }
      if (mapped == nullptr || tile == nullptr) continue;
      const bool same = id == mapped->hint_id;
      // A tile that is selected or busy is never moved to another badge.
      const bool busy = AskHook(h.tiles.ceremony_on, false, id) || AskHook(h.tiles.is_busy, false, tile);
      const bool selected = AskHook(h.tiles.is_selected, false, tile);
      if (same || (!selected && !busy)) {
        tile->AddRef();
        pushes.push_back({mapped, tile});
        id = mapped->hint_id;
      }
    }
  }
  const bool count_changed = fresh.size() != on_screen;
  std::uint64_t slowest = 0;
  std::size_t slowest_at = 0;
  std::size_t advised = 0;
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    const std::uint64_t p0 = Now(h);
    CallHook(h.tiles.update_in_place, pushes[i].tile, *pushes[i].hint);
    const std::uint64_t took = Now(h) - p0;
    if (took > slowest) {
      slowest = took;
      slowest_at = i;
    }
    if (AskHook(h.tiles.has_events_sink, false, pushes[i].tile)) ++advised;
    pushes[i].tile->Release();
  }
  if (lock_wait > ENUM_SLOW_PUSH_MS || slowest > ENUM_SLOW_PUSH_MS) {
    Log(h, "OnDurerHintsTextChanged: lock wait %llu ms, slowest tile #%zu push %llu ms",
        static_cast<unsigned long long>(lock_wait), slowest_at, static_cast<unsigned long long>(slowest));
  }
  if (!pushes.empty()) {
    Log(h, "OnDurerHintsTextChanged: updated %zu tile(s) in place, %zu advised (pushes that reached LogonUI)%s",
        pushes.size(), advised, count_changed ? " - by badge id, a re-enumeration is pending" : "");
  }
  if (count_changed) {
    Log(h, "OnDurerHintsTextChanged: %zu tile(s) on screen, %zu in the roster - waiting for the re-enumeration",
        on_screen, fresh.size());
  }
}

// ---- one live tile -----------------------------------------------------------------------------------

namespace {

// The first hint tile with exactly this id, with a counted reference.
ICredentialProviderCredential* TileOfHint(CTalvenorProvider& p, const std::u16string& hint) {
  std::lock_guard lk(p.tile_list_lock);
  for (auto& [id, t] : p.hint_tiles) {
    if (id == hint && t != nullptr) {
      t->AddRef();
      return t;
    }
  }
  return nullptr;
}

}  // namespace

int CTalvenorProvider::StartAadFidoForHint(const std::u16string& hint, bool tap) {
  if (hint.empty()) return 3;
  auto hp = H();
  ICredentialProviderCredential* tile = TileOfHint(*this, hint);
  if (tile == nullptr) {
    Log(*hp, "StartAadFidoForHint: no live tile for this hint yet - will retry");
    return 2;
  }
  const int code = AskHook(hp->tiles.start_aad_fido, 3, tile, tap);
  tile->Release();
  return code;
}

bool CTalvenorProvider::StartSmartcardForHint(const std::u16string& hint) {
  if (hint.empty()) return false;
  auto hp = H();
  ICredentialProviderCredential* tile = TileOfHint(*this, hint);
  if (tile == nullptr) {
    Log(*hp, "StartSmartcardForHint: no live tile for this hint yet");
    return false;
  }
  const bool started = AskHook(hp->tiles.start_smartcard, false, tile);
  tile->Release();
  return started;
}

bool CTalvenorProvider::ClickHintCommandLink(const std::u16string& hint) {
  ICredentialProviderCredential* tile = TileOfHint(*this, hint);
  if (tile == nullptr) return false;
  tile->CommandLinkClicked(CPFID_COMMAND_LINK);
  tile->Release();
  return true;
}

void CTalvenorProvider::ShowStatusOnHintTile(const std::u16string& hint, const std::u16string& text,
                                             std::uint64_t hold_ms) {
  ICredentialProviderCredential* tile = TileOfHint(*this, hint);
  if (tile == nullptr) return;
  auto hp = H();
  CallHook(hp->tiles.show_status, tile, text, hold_ms);
  tile->Release();
}

bool CTalvenorProvider::HintEnumerated(const std::u16string& hint) {
  std::lock_guard lk(tile_list_lock);
  return std::any_of(hint_tiles.begin(), hint_tiles.end(), [&](auto& e) { return e.first == hint; });
}

void CTalvenorProvider::BroadcastTileArt(std::uint32_t mode, std::uint32_t step_ms) {
  auto hp = H();
  const std::uint64_t tick = Now(*hp);
  std::vector<ICredentialProviderCredential*> held;
  {
    std::lock_guard lk(tile_list_lock);
    for (auto& [id, t] : hint_tiles) {
      if (held.size() >= MAX_CREDENTIALS) break;
      if (t == nullptr) continue;
      t->AddRef();
      held.push_back(t);
    }
  }
  for (ICredentialProviderCredential* t : held) {
    CallHook(hp->tiles.picture_step, t, mode, step_ms, ENUM_FRAME_INTERVAL_MS, tick);
    t->Release();
  }
}

ICredentialProviderCredential* CTalvenorProvider::AcquireFidoCredential() {
  CpFidoWrapApi* wrap = FidoWrap();
  if (wrap == nullptr || !wrap->Available()) return nullptr;
  ICredentialProviderCredential* credential = wrap->AcquireCredential();
  if (credential == nullptr) {
    auto hp = H();
    Log(*hp, "AcquireFidoCredential: fidocredprov offered nothing");
  }
  return credential;
}

// ---- wiring --------------------------------------------------------------------------------------------

void WireEnumerationSeams(ProviderSeams& s) {
  s.enumerate = [](CTalvenorProvider& p) { return p._EnumerateCredentials(); };
  s.get_credential_count = [](CTalvenorProvider& p, DWORD* count, DWORD* def, BOOL* auto_logon) {
    return p._GetCredentialCount(count, def, auto_logon);
  };
  s.get_credential_at = [](CTalvenorProvider& p, DWORD index, ICredentialProviderCredential** out) {
    return p._GetCredentialAt(index, out);
  };
  s.invalidate_screen_tiles = InvalidateScreenTiles;
  s.clear_held_rebuild = ClearHeldRebuild;
  s.on_hints_changed = [](CTalvenorProvider& p) { p._OnDurerHintsChanged(); };
  s.on_hints_text_changed = [](CTalvenorProvider& p) { p._OnDurerHintsTextChanged(); };
  s.on_connect_status_changed = [](CTalvenorProvider& p) { p._OnConnectStatusChanged(); };
  s.start_smartcard_for_hint = [](CTalvenorProvider& p, const std::u16string& hint) {
    return p.StartSmartcardForHint(hint);
  };
}

void WireAutomationSeams(ProviderSeams& s) {
  s.start_automation_watcher = CpAutoConnectWatcherStart;
  s.stop_automation_watcher = CpAutoConnectWatcherStop;
  s.discard_parked_fido_result = CpDiscardAadResult;
}

EnumerationHooks DefaultEnumerationHooks() {
  EnumerationHooks h;
  h.tick_ms = [] { return CpTickMs(); };
  h.log = [](const std::string& line) { CpLog("%s", line.c_str()); };
  h.event = [](int tier, std::string_view kind, const CpJson& data) { CpEvent(tier, kind, u"", u"", data); };
  h.link_up = [] {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c != nullptr && c->IsAvailable();
  };
  h.hints = [] {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c ? c->HintSnapshot() : std::pair<std::vector<DurerHint>, std::uint64_t>();
  };
  h.bridge = [] {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c ? c->BridgeSnapshot() : BridgeState{};
  };
  h.durer_status = [] { return TheDurerPipeClient().DurerStatus(); };
  h.connect_state = [] {
    DurerPipeClient* c = PublishedDurerPipeClient();
    return c ? c->ConnectState() : ConnectRecord{};
  };
  h.legacy_table = [] { return legacy_discovery().credential_storage(); };
  h.legacy_badge_connected = [] { return legacy_discovery().badge_connected(); };
  h.legacy_bridge = [] { return LegacyBridge(); };
  h.list_users_timeout = [](std::uint32_t ms) { return g_provider_bridge().ListUsersTimeout(ms); };
  h.store_users = [](const std::vector<BridgeUser>& users) { return legacy_discovery().store_bridge_users(users); };
  h.durer_badge_hints = [] { return CpKnob::DurerBadgeHints(); };
  h.durer_fido_wrap = [] { return CpKnob::DurerFidoWrap(); };
  h.method = [] { return CpKnobDecode::Method(); };
  h.hint_rebuild_min_interval_ms = [] { return CpKnob::HintRebuildMinIntervalMs(); };
  h.handover_window_open = [] { return HandoverWindowOpen(); };
  h.service_handover_window = [](const HandoverProviderHooks& hooks) { return ServiceHandoverWindow(hooks); };
  h.arm_dev_trigger = [] { CpDevTriggerArm(); };
  h.tiles = CredentialEnumerationTileHooks();
  return h;
}

}  // namespace talvenor::provider
