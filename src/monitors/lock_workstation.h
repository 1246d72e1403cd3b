// Takes the signed-in user off the physical console by disconnecting the
// console session (the session stays, its programs keep running). Two forms:
//
//   durer_v2_lock_workstation::lock_workstation()  // bool, three events, never throws
//   lock_workstation::lock_workstation()           // quiet: no result, errors pass
//
// On Linux the disconnect is refused (logind cannot detach a session), so the
// first answers false and the second returns as if done.
#pragma once

#include <string_view>

#include "platform/sessions.h"

namespace talvenor::monitors {

namespace durer_v2_lock_workstation {

inline constexpr std::string_view LOGGER_NAME = "durer_v2.core.lock_workstation";

// True when the disconnect was taken ("workstation_locked"); false when it was
// refused ("workstation_lock_failed") or anything failed on the way
// ("workstation_lock_error"). Every event carries module="lock_workstation".
bool lock_workstation(platform::sessions::SessionApi& sessions = platform::sessions::system_sessions());

}  // namespace durer_v2_lock_workstation

namespace lock_workstation {

// The disconnect's answer is dropped; a failure to reach the session service
// (platform::sessions::SessionApiError) reaches the caller.
void lock_workstation(platform::sessions::SessionApi& sessions = platform::sessions::system_sessions());

}  // namespace lock_workstation

}  // namespace talvenor::monitors
