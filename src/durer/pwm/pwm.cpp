#include "durer/pwm/pwm.h"

#include "durer/config.h"

namespace talvenor::durer::pwm {

bool is_pwm_enabled() { return get_settings()->password_manager_enabled; }

}  // namespace talvenor::durer::pwm
