// Credential enumeration: which tiles the provider shows and which one LogonUI
// selects. The operations are CTalvenorProvider's (_EnumerateCredentials,
// GetCredentialCount's body and the rest, talvenor_provider_enumeration.cpp);
// this header holds what they reach outside the provider object:
//
// - EnumerationHooks: the agent's hints and status (the pipe client), the
//   legacy bridge users, the knobs, the hand-over window, telemetry and the
//   tile automation. Defaults are the library's own modules.
// - EnumerationTileHooks: the badge tile class (made from a hint or from two
//   lines of text, updated in place, asked whether it is selected or busy, its
//   picture stepped, its sign-in started) and the ceremony state. The tile
//   module wires them; until then they are empty and take their absent path:
//   no tile is made, no ceremony runs.
// - The process-wide enumeration state: the roster held back by the hint
//   intake, the held-rebuild flag and the screen_tiles snapshot.
//
// Threads: GetCredentialCount, GetCredentialAt and the enumeration run on
// LogonUI's thread; the hint callbacks, RequestReEnumeration and
// OnFidoLoginArmed on background threads, touching only atomics, the
// tile-list lock and the events lock. No tile method runs under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "provider/cp_json.h"
#include "provider/cp_knobs.h"
#include "provider/durer_pipe_client.h"
#include "provider/fido_handover.h"
#include "provider/legacy_discovery.h"
#include "provider/talvenor_provider.h"

namespace talvenor::provider {

class CTalvenorProvider;
class TileAutomation;

inline constexpr std::uint32_t ENUM_LIST_USERS_TIMEOUT_MS = 1500;
inline constexpr std::uint64_t ENUM_SLOW_PUSH_MS = 15;
inline constexpr std::uint32_t ENUM_FRAME_INTERVAL_MS = 125;
inline constexpr platform::DWORD FIDO_ADAPTER_FIELD_BASE = 6;

// What a plain tile (legacy user, placeholder, serialization) is made from.
struct CpPlainTileInit {
  std::u16string first_line;
  std::u16string second_line;
  std::u16string container;   // empty for a bridge user
  bool no_badge_connected = false;  // the old service reports no badge
  std::u16string sid;         // bridge users only
};

// The badge tile class and the ceremony state. Empty members: absent.
struct EnumerationTileHooks {
  // Makes and initialises a hint tile (one counted reference in *out).
  // Absent: E_NOTIMPL, nothing made.
  std::function<platform::HRESULT(CTalvenorProvider&, const DurerHint&, platform::ICredentialProviderCredential**)>
      make_hint_tile;
  // Makes and initialises a plain tile. Absent: E_NOTIMPL, nothing made.
  std::function<platform::HRESULT(CTalvenorProvider&, const CpPlainTileInit&,
                                  platform::ICredentialProviderCredential**)>
      make_tile;
  // The tile's kind name ("hint", "vault", "placeholder" ...). Absent: "placeholder".
  std::function<std::string(platform::ICredentialProviderCredential*)> kind_name;
  std::function<bool(platform::ICredentialProviderCredential*)> is_hint_tile;  // absent: false
  std::function<void(platform::ICredentialProviderCredential*, const DurerHint&)> update_in_place;
  std::function<bool(platform::ICredentialProviderCredential*)> is_selected;      // absent: false
  std::function<bool(platform::ICredentialProviderCredential*)> is_busy;          // absent: false
  std::function<bool(platform::ICredentialProviderCredential*)> has_events_sink;  // absent: false
  std::function<void(platform::ICredentialProviderCredential*, std::uint32_t mode, std::uint32_t step_ms,
                     std::uint32_t frame_ms, std::uint64_t tick)>
      picture_step;
  // The tile's automatic sign-in start: 0 started, 1 not, 2 not now, 3 n/a. Absent: 3.
  std::function<int(platform::ICredentialProviderCredential*, bool tap)> start_aad_fido;
  std::function<bool(platform::ICredentialProviderCredential*)> start_smartcard;  // absent: false
  std::function<void(platform::ICredentialProviderCredential*, const std::u16string& text, std::uint64_t hold_ms)>
      show_status;
  // Whether an Entra FIDO ceremony runs, and on which hint. Absent: none.
  std::function<bool()> ceremony_in_flight;
  std::function<bool(const std::u16string& hint)> ceremony_on;
};

// Everything else the enumeration reads or tells. Empty members: as noted.
struct EnumerationHooks {
  std::function<std::uint64_t()> tick_ms;            // absent: CpTickMs
  std::function<void(const std::string&)> log;       // absent: dropped
  std::function<void(int tier, std::string_view kind, const CpJson& data)> event;  // absent: dropped
  // The agent link. Absent: down, nothing known.
  std::function<bool()> link_up;
  std::function<std::pair<std::vector<DurerHint>, std::uint64_t>()> hints;
  std::function<BridgeState()> bridge;
  std::function<std::pair<DurerServiceVerdict, DurerServiceStatus>()> durer_status;
  std::function<ConnectRecord()> connect_state;
  // The old bridge service. Absent: no users, not installed.
  std::function<std::shared_ptr<const CredentialTable>()> legacy_table;
  std::function<bool()> legacy_badge_connected;
  std::function<bool()> legacy_bridge;
  std::function<std::vector<BridgeUser>(std::uint32_t timeout_ms)> list_users_timeout;
  std::function<std::uint32_t(const std::vector<BridgeUser>&)> store_users;
  // Knobs. Absent: their defaults.
  std::function<bool()> durer_badge_hints;  // off
  std::function<bool()> durer_fido_wrap;    // off
  std::function<CpLogonMethod()> method;    // none
  std::function<std::uint32_t()> hint_rebuild_min_interval_ms;  // 15000
  // The hand-over window (fido_handover): whether it is open, and the
  // hint-change service that removes a lapsed one. Absent: closed.
  std::function<bool()> handover_window_open;
  std::function<bool(const HandoverProviderHooks&)> service_handover_window;
  // Arms the developer trigger (the in-place update). Absent: nothing.
  std::function<void()> arm_dev_trigger;
  // The tile automation. Null: TheTileAutomation().
  TileAutomation* automation = nullptr;
  EnumerationTileHooks tiles;
};

// The library's wiring: the pipe client, legacy discovery, knobs, the
// hand-over window, telemetry and the log; the tile hooks empty.
EnumerationHooks DefaultEnumerationHooks();
// Replaces the process-wide hooks (tests, the tile module's wiring).
void SetEnumerationHooks(EnumerationHooks hooks);
std::shared_ptr<const EnumerationHooks> CurrentEnumerationHooks();
// Replaces only the tile hooks.
void SetEnumerationTileHooks(EnumerationTileHooks tiles);

// The process-wide enumeration state.
struct EnumerationState {
  std::atomic<bool> roster_held_back{false};
  std::atomic<bool> held_back_logged{false};
  std::atomic<bool> held_rebuild_recorded{false};
};
EnumerationState& ProcessEnumerationState();
// The hint intake held a structural change back while a FIDO logon was armed.
void NoteRosterHeldBack();
// Forgets the last screen_tiles record (SetUsageScenario).
void InvalidateScreenTiles();
// Clears the held-rebuild flag (SetUsageScenario).
void ClearHeldRebuild();

// Plugs the enumeration and the tile automation into the provider object's
// seams (and the automation's live-provider hooks into the live provider).
void WireEnumerationSeams(ProviderSeams& seams);
void WireAutomationSeams(ProviderSeams& seams);

// The placeholder tile's texts and reasons for a link and bridge state.
struct PlaceholderChoice {
  std::u16string first_line;
  std::u16string second_line;
  const char* reason = "";
  const char* log_word = "";
};
PlaceholderChoice ChoosePlaceholder(bool link_up, const BridgeState& bridge, const DurerServiceVerdict& verdict);

}  // namespace talvenor::provider
