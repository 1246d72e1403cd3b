#include "durer/web/api_talvenor_log.h"

#include <string>

#include "core/log_escape.h"
#include "core/logging.h"

namespace talvenor::durer::api_talvenor_log {

void line(std::string_view logger, int level, std::string_view text) {
  // Device and wallet texts reach these lines: none may start a line of its own.
  core::logging::get_logger(logger).log(level, "%s", core::logging::one_line(text));
}

void exception_line(std::string_view logger, int level, std::string_view text) {
  core::logging::get_logger(logger).log_exception(level, "%s", core::logging::one_line(text));
}

}  // namespace talvenor::durer::api_talvenor_log
