// The settings plan's log lines, kept out of the module's own translation
// unit so that the fuzz target builds the plan without the log facility.
#include <span>
#include <string_view>

#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_settings_apply::detail {

void log_line(int level, std::string_view fmt, std::span<const core::pytext::PyValue> args) {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.cp_settings_apply");
  if (!logger.enabled_for(level)) return;
  logger.log(level, "%s", core::logging::render_message(fmt, args));
}

}  // namespace talvenor::logon::cp_settings_apply::detail
