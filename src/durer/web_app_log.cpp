/*
 * Forwards text to the core loggers through a constant "%s" format, so a percent sign in the text
 * stays literal.
 */
#include "durer/web_app_log.h"

#include <string>

#include "core/logging.h"

namespace talvenor::durer::web_app_log {

void server_exception(std::string_view text) {
  core::logging::get_logger("durer.server").exception("%s", std::string(text));
}

void line(std::string_view logger, int level, std::string_view text) {
  core::logging::get_logger(logger).log(level, "%s", std::string(text));
}

}  // namespace talvenor::durer::web_app_log
