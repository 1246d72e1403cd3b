// The smart-card sign-in on a tile: the tile's smart-card thread (discovery,
// one re-link of a silent badge, the agent's card check, the ownership checks
// and parking), the process-wide discovery phase slot and the trigger of the
// smart-card removal-policy pipe. The bodies of
// CTalvenorCredential::StartSmartcardLogon and ReportSmartcardStatus live here.
//
// The thread is a library thread (StartLibraryThread: counted in the DLL
// object count until joined) holding a sign-in reference on its tile. It ends
// on its own (its waits are bounded: 15 s for a USB reader or a re-link, 12 s
// for a card check), or soon after LogonUI lets the tile go: each wait ends on
// the tile's cancel, and the run then drops its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "provider/ceremony_records.h"
#include "provider/durer_pipe_client.h"
#include "provider/smartcard_discovery.h"
#include "provider/talvenor_credential.h"
#include "provider/tile_automation.h"

namespace talvenor::provider {

inline constexpr std::string_view REMOVAL_POLICY_PIPE = "\\\\.\\pipe\\TalvenorSmartcardRemovalPolicyTrigger";
inline constexpr char REMOVAL_POLICY_GREETING[] = "Hello, named pipe!";  // sent with its terminating zero

inline constexpr std::uint32_t SC_USB_READER_POLL_MS = 250;
inline constexpr std::uint64_t SC_USB_READER_WAIT_MS = 15000;
inline constexpr std::uint32_t SC_CONNECT_POLL_MS = 100;
inline constexpr std::uint64_t SC_RELINK_WAIT_MS = 15000;
inline constexpr std::uint64_t SC_CARD_CHECK_WAIT_MS = 12000;
inline constexpr std::string_view SC_SIGN_IN_THREAD_NAME = "TileCardSignIn";

// Phases of the discovery phase slot.
inline constexpr int SC_PHASE_NONE = 0;
inline constexpr int SC_PHASE_STARTED = 1;
inline constexpr int SC_PHASE_DISCOVERING = 2;
inline constexpr int SC_PHASE_PARKED = 4;
inline constexpr int SC_PHASE_ARMED = 5;

// What the smart-card thread reaches outside the tile; an empty member takes
// the process-wide operation named beside it.
struct SmartcardTileHooks {
  std::function<SmartcardLogonResult(const char16_t* reader_filter)> discover;  // DiscoverSerialized
  std::function<DiscoveryTiming()> timing;                                       // DiscoveryTimingSnapshot
  std::function<void()> clear_asleep_memo;
  std::function<void(std::uint64_t tick)> clear_asleep_memo_before;
  // The pipe client.
  std::function<ConnectRecord()> connect_state;
  std::function<bool(const std::u16string& hint, std::uint32_t timeout_ms, bool start, bool relink)> request_connect;
  std::function<bool(const std::u16string& hint, std::uint32_t scan_err, std::uint32_t seen, std::uint32_t step,
                     std::uint32_t cert_err)>
      request_card_refresh;
  std::function<CardRefreshRecord()> card_refresh_state;
  std::function<std::pair<bool, std::u16string>(const std::u16string& hint)> usb_badge_reader;
  std::function<bool(const std::u16string& hint, const std::u16string& container)> container_of_another_badge;
  // The provider.
  std::function<bool()> logon_being_judged;             // BadgeLogonBeingJudged
  std::function<bool()> consume_dev_card_cache_fault;   // ConsumeDevCardCacheFault
  std::function<void(const std::u16string& key, const CpSmartcardResult& parked)> publish;  // takes the buffer
  std::function<void()> discard_parked;                 // DiscardParkedSmartcardResult
  std::function<void(const std::u16string& key)> arm;   // CpArmFidoLogin
  std::function<void(const std::u16string& key)> finish_user_cancel;
  std::function<void(std::uint32_t ms)> sleep;          // absent: waits on the tile's cancel
  CeremonyRecords* records = nullptr;                   // TheCeremonyRecords
};

// Replaces the thread's hooks (tests); empty members, or null hooks, take the
// process-wide operations.
void SetSmartcardTileHooks(std::shared_ptr<const SmartcardTileHooks> hooks);
// Smart-card threads of this process still running (tests wait for 0).
long SmartcardThreadsRunning();

// Whether another badge was chosen since `since`: the connect record names a
// hint other than `hint`, requested at or after that tick.
bool AnotherBadgeChosenSince(const std::u16string& record_hint, std::uint64_t record_start,
                             const std::u16string& hint, std::uint64_t since);

// The trigger pipe's path for TriggerRemovalPolicy (the pipe layer's mapping).
std::string RemovalPolicyPipePath();

}  // namespace talvenor::provider
