// FIDO hand-over: handing a badge sign-in to Windows' own FIDO credential
// provider.
//
// - RememberFidoProvider names that provider as LogonUI's last logged-on
//   provider, so LogonUI offers its tile first on the next pass.
// - A hide-our-tiles window, kept in the registry as an end tick
//   (FidoHandoverUntilTick, REG_QWORD, milliseconds since boot) so that it
//   survives a restart of LogonUI. While it is open the filter admits only the
//   FIDO provider and this one, and our tile-list changes are put off. The
//   provider never opens a window; it honours one it finds and removes it once
//   it has lapsed.
//
// Ticks are CpTickMs() (the monotonic clock, milliseconds since boot), the
// clock any writer of the window uses too. Every function here takes "now"
// as a parameter in a second overload, so tests drive time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/com.h"

namespace talvenor::provider {

// {F8A1793B-7873-4046-B2A7-1F318747F427}: Windows' FIDO credential provider.
inline constexpr platform::CLSID CLSID_WindowsFidoProvider{
    0xF8A1793B, 0x7873, 0x4046, {0xB2, 0xA7, 0x1F, 0x31, 0x87, 0x47, 0xF4, 0x27}};

inline constexpr std::string_view LOGONUI_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
inline constexpr std::string_view LAST_LOGGED_ON_PROVIDER_VALUE = "LastLoggedOnProvider";
inline constexpr std::string_view FIDO_HANDOVER_UNTIL_TICK_VALUE = "FidoHandoverUntilTick";

// Win32 registry codes logged by RememberFidoProvider besides those of the
// COM layer.
inline constexpr platform::DWORD ERROR_CANTOPEN = 1011;
inline constexpr platform::DWORD ERROR_CANTWRITE = 1013;

// Writes "LastLoggedOnProvider" under the LogonUI key (which must exist; it
// is opened, not created). Returns what it logs: 0 on success, else the
// Win32 code of the failed open or write.
platform::LONG RememberFidoProvider();

// Whether the hand-over window is open: the end tick can be read as an
// 8-byte REG_QWORD and now is below it. An end tick more than
// FidoHandoverHideMs (decoded) ahead of now cannot belong to a window opened
// since the machine started (the tick restarted from 0 under it): it counts
// as closed and is removed, so it cannot reopen once the new uptime nears it.
// Every failure counts as closed. Read from the registry at every call.
bool HandoverWindowOpen();
bool HandoverWindowOpen(std::uint64_t now_ms);

// Deletes the end tick (not checked) and logs that our tiles may come back.
void CloseHandoverWindow();

// "Window seen open": set while the window is open, taken (by exchange) by
// the one caller that then closes it and asks for the re-enumeration.
struct HandoverWindowState {
  std::atomic<bool> seen_open{false};
};
// The process-wide state.
HandoverWindowState& ProcessHandoverWindowState();

// What the provider's hint-change reactions lend the window service. Empty
// members are skipped (no provider or enumeration yet: nothing to mark).
struct HandoverProviderHooks {
  // Sets the provider's re-enumeration-pending flag (folded in later).
  std::function<void()> mark_reenumeration_pending;
  // Asks LogonUI to re-enumerate the provider's tiles.
  std::function<void()> request_reenumeration;
};

// The provider's _ServiceHandoverWindow, called first by its reactions to the
// agent's hint changes. True while the window is open: the caller must leave
// its tiles alone. When the window has closed after being seen open: removes
// it, logs and asks for one re-enumeration.
bool ServiceHandoverWindow(const HandoverProviderHooks& hooks);
bool ServiceHandoverWindow(const HandoverProviderHooks& hooks, HandoverWindowState& state, std::uint64_t now_ms);

// The provider's ICredentialProviderFilter::Filter. For logon and unlock,
// with both arrays and a non-zero count, while the window is open: allows
// exactly Windows' FIDO provider and this provider, denies the rest.
// Otherwise leaves the allow flags as passed. Always S_OK. `record_call`
// (optional) records the LogonUI call in the dump ring first.
platform::HRESULT HandoverFilter(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, platform::DWORD flags,
                                 const platform::GUID* providers, platform::BOOL* allow, platform::DWORD count,
                                 const std::function<void()>& record_call = {});
platform::HRESULT HandoverFilter(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, platform::DWORD flags,
                                 const platform::GUID* providers, platform::BOOL* allow, platform::DWORD count,
                                 const std::function<void()>& record_call, std::uint64_t now_ms);

}  // namespace talvenor::provider
