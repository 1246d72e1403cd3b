// The tile's FIDO worker: one thread per sign-in attempt that runs the FIDO
// ceremony (entra_fido_ceremony) for a tile, shows its progress in the tile's
// status line while the tile owns the ceremony, and at the end parks the
// credential and asks LogonUI to collect it, or shows the failure text and
// lets the retry policy arm another attempt. The bodies of
// CTalvenorCredential::StartFidoCeremony and ReportAadUiText live here.
//
// A worker is a library thread (StartLibraryThread: counted in the DLL object
// count until joined) holding a sign-in reference on its tile. It ends with its
// ceremony (60 s at most), or at once when LogonUI lets the tile go: the
// tile's release cancels the ceremony while it is this tile's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "provider/entra_fido_ceremony.h"
#include "provider/talvenor_credential.h"
#include "provider/tile_automation.h"

namespace talvenor::provider {

inline constexpr std::uint32_t FIDO_WORKER_CEREMONY_MS = 60000;
inline constexpr std::uint64_t FIDO_PREEMPT_MIN_AGE_MS = 1500;
inline constexpr std::uint32_t FIDO_SETTLE_STEP_MS = 100;
inline constexpr std::string_view FIDO_WORKER_THREAD_NAME = "TileFidoSignIn";

// What the worker reaches outside the tile; an empty member takes the
// process-wide operation named beside it.
struct FidoWorkerHooks {
  // AadFidoLogon.
  std::function<AadFidoResult(std::uint32_t timeout_ms, AadUiCallback ui, void* context, const char16_t* owner_sid,
                              const char16_t* hint)>
      ceremony;
  // CpPublishAadResult: takes the result's buffer over.
  std::function<void(const std::u16string& key, const CpAadResult& parked)> park;
  std::function<void(const std::u16string& key)> arm;                 // CpArmFidoLogin
  std::function<void(const std::u16string& hint)> retry_forget;       // CeremonyRetryForget
  std::function<CeremonyRetryArmResult(const std::u16string& hint, std::uint32_t auth_status, std::uint32_t hr,
                                       bool never_answered)>
      retry;                                                          // CeremonyRetry
  std::function<void(const std::u16string& hint)> mark_failure;       // CpMarkAadFailure
  std::function<bool(const std::u16string& hint)> owned_by;           // CpAadCeremonyOwnedBy
  std::function<bool()> has_owner;                                    // CpAadCeremonyHasOwner
  std::function<void(const char* reason)> cancel;                     // CpSetAadCancelReason + CpCancelAadCeremony
  std::function<std::u16string(const AadFidoResult& result)> failure_text;  // AadFailureText
  // Sleeps one settle step. Absent: waits on the tile's cancel.
  std::function<void(std::uint32_t ms)> sleep;
};

// Replaces the worker's hooks (tests); empty members, or null hooks, take the
// process-wide operations.
void SetFidoWorkerHooks(std::shared_ptr<const FidoWorkerHooks> hooks);

// FIDO workers of this process still running (tests wait for 0).
long FidoWorkersRunning();

// The sign-in members of the tile hooks (FIDO slot queries and cancel, the
// smart-card phase slot, the removal-policy trigger, the two sign-ins); the
// tile's default hooks include them.
CredentialHooks TileSignInHooks();
// The tile automation's side of the same (ceremony queries and cancel, the
// badge leaving, the card phase with its cancel, trigger notes, correlation
// ids, sign_in_blocked); the automation's default hooks include them.
TileSideHooks TileAutomationSignInSide();

}  // namespace talvenor::provider
