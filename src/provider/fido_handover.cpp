#include "provider/fido_handover.h"

#include <memory>
#include <optional>

#include "platform/registry.h"
#include "provider/cp_knobs.h"
#include "provider/cp_log.h"
#include "provider/provider_dll.h"

namespace talvenor::provider {

using platform::BOOL;
using platform::DWORD;
using platform::GUID;
using platform::HKLM;
using platform::HRESULT;
using platform::LONG;

LONG RememberFidoProvider() {
  LONG rc = static_cast<LONG>(platform::ERROR_SUCCESS);
  try {
    std::shared_ptr<platform::Registry> hive = platform::default_registry();
    if (!hive) {
      rc = static_cast<LONG>(ERROR_CANTOPEN);
    } else {
      std::optional<platform::RegistryKey> key;
      try {
        key.emplace(hive->open_key(HKLM, LOGONUI_KEY));
      } catch (const platform::RegistryNotFound&) {
        rc = static_cast<LONG>(platform::ERROR_FILE_NOT_FOUND);
      } catch (const platform::RegistryAccessDenied&) {
        rc = static_cast<LONG>(platform::ERROR_ACCESS_DENIED);
      } catch (const platform::RegistryError&) {
        rc = static_cast<LONG>(ERROR_CANTOPEN);
      }
      if (key) {
        try {
          key->set_value(LAST_LOGGED_ON_PROVIDER_VALUE,
                         platform::RegistryValue::sz(platform::format_guid(CLSID_WindowsFidoProvider)));
        } catch (const platform::RegistryNotFound&) {
          rc = static_cast<LONG>(platform::ERROR_FILE_NOT_FOUND);  // the key went meanwhile
        } catch (const platform::RegistryAccessDenied&) {
          rc = static_cast<LONG>(platform::ERROR_ACCESS_DENIED);
        } catch (const platform::RegistryError&) {
          rc = static_cast<LONG>(ERROR_CANTWRITE);
        }
      }
    }
  } catch (...) {
    rc = static_cast<LONG>(ERROR_CANTWRITE);
  }
  CpLog("handover: LastLoggedOnProvider -> fidocredprov (rc=%ld)", rc);
  return rc;
}

bool HandoverWindowOpen() { return HandoverWindowOpen(CpTickMs()); }

bool HandoverWindowOpen(std::uint64_t now_ms) {
  const std::optional<std::uint64_t> end = CpKnob::FidoHandoverUntilTick();
  if (!end || now_ms >= *end) return false;
  const std::uint64_t ahead = *end - now_ms;
  const std::uint32_t hide_ms = CpKnob::FidoHandoverHideMs();
  if (ahead <= hide_ms) return true;
  // Written before the machine last started: the tick count began again
  // below it. Left alone it would hide our tiles once the new uptime came
  // within hide_ms of it. Removed only if nobody replaced it meanwhile.
  if (CpKnob::FidoHandoverUntilTick() == end) CpKnob::DeleteFidoHandoverUntilTick();
  CpLog("handover: end tick %llu is %llu ms ahead, more than FidoHandoverHideMs=%lu - left from before a restart, "
        "window counted closed and removed",
        static_cast<unsigned long long>(*end), static_cast<unsigned long long>(ahead),
        static_cast<unsigned long>(hide_ms));
  return false;
}

void CloseHandoverWindow() {
  CpKnob::DeleteFidoHandoverUntilTick();  // not checked: a value left behind is closed anyway
  CpLog("handover: window closed, our tiles are free to come back");
}

HandoverWindowState& ProcessHandoverWindowState() {
  static HandoverWindowState state;
  return state;
}

bool ServiceHandoverWindow(const HandoverProviderHooks& hooks) {
  return ServiceHandoverWindow(hooks, ProcessHandoverWindowState(), CpTickMs());
}

bool ServiceHandoverWindow(const HandoverProviderHooks& hooks, HandoverWindowState& state, std::uint64_t now_ms) {
  if (HandoverWindowOpen(now_ms)) {
    state.seen_open.store(true);
    if (hooks.mark_reenumeration_pending) hooks.mark_reenumeration_pending();
    return true;
  }
  if (state.seen_open.exchange(false)) {
    CloseHandoverWindow();
    CpLog("_ServiceHandoverWindow: window closed - restoring our tiles");
    if (hooks.request_reenumeration) hooks.request_reenumeration();
  }
  return false;
}

HRESULT HandoverFilter(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, const GUID* providers,
                       BOOL* allow, DWORD count, const std::function<void()>& record_call) {
  return HandoverFilter(cpus, flags, providers, allow, count, record_call, CpTickMs());
}

HRESULT HandoverFilter(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, const GUID* providers,
                       BOOL* allow, DWORD count, const std::function<void()>& record_call, std::uint64_t now_ms) {
  if (record_call) {
    try {
      record_call();
    } catch (...) {
      // A telemetry record never fails its caller.
    }
  }
  const bool open = HandoverWindowOpen(now_ms);
  CpLog("Filter: called cpus=%u providers=%lu window=%d", static_cast<unsigned>(cpus), static_cast<unsigned long>(count),
        open ? 1 : 0);
  const bool scenario = cpus == platform::CPUS_LOGON || cpus == platform::CPUS_UNLOCK_WORKSTATION;
  if (!open || !scenario || providers == nullptr || allow == nullptr || count == 0) return platform::S_OK;
  unsigned long kept = 0, denied = 0;
  for (DWORD i = 0; i < count; ++i) {
    const bool ours = providers[i] == CLSID_WindowsFidoProvider || providers[i] == CLSID_TalvenorProvider;
    allow[i] = ours ? platform::TRUE : platform::FALSE;
    ++(ours ? kept : denied);
  }
  CpLog("Filter: handover window open - kept %lu provider(s) (fido + us), denied %lu, so LogonUI has only a FIDO tile "
        "to land on",
        kept, denied);
  return platform::S_OK;
}

}  // namespace talvenor::provider
