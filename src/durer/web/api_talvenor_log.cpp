#include "durer/api_talvenor_log.h"

#include <string>

#include "core/logging.h"

namespace talvenor::durer::api_talvenor_log {

void line(std::string_view logger, int level, std::string_view text) {
  core::logging::get_logger(logger).log(level, "%s", std::string(text));
}

void exception_line(std::string_view logger, int level, std::string_view text) {
  core::logging::get_logger(logger).log_exception(level, "%s", std::string(text));
}

}  // namespace talvenor::durer::api_talvenor_log
