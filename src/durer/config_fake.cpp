/*
 * Does the same resets at both ends, so settings leak neither into a test nor out.
 */
#include "durer/config_fake.h"

#include "durer/config.h"

namespace talvenor::durer::testing {

ScopedSettingsReset::ScopedSettingsReset() {
  detail::reset_settings_memo();
  set_environment_overlay({});
}

ScopedSettingsReset::~ScopedSettingsReset() {
  detail::reset_settings_memo();
  set_environment_overlay({});
}

}  // namespace talvenor::durer::testing
