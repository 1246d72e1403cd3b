// The service check of legacy discovery over the service manager's unit
// query. A translation unit of its own: platform/service_host.h and the COM
// layer both name ERROR_TIMEOUT in one namespace.
#include "platform/service_host.h"
#include "provider/legacy_discovery.h"

namespace talvenor::provider {

LegacyServiceState legacy_service_state(int scm_state) {
  if (scm_state == platform::UNIT_STATE_NOT_INSTALLED) return LegacyServiceState::Absent;
  if (scm_state == platform::UNIT_STATE_UNKNOWN) return LegacyServiceState::Unreadable;
  return LegacyServiceState::Installed;
}

LegacyServiceState query_legacy_bridge_service() {
  return legacy_service_state(platform::query_service_unit(LEGACY_BRIDGE_UNIT).scm_state);
}

}  // namespace talvenor::provider
