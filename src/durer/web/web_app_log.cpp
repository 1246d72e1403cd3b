/*
 * Writes the web layer's lines through the named core loggers, handing text over as the argument
 * of a fixed "%s" so that a percent sign in it is never read as a format.
 */
#include "durer/web/web_app_log.h"

#include <string>
#include <vector>

#include "core/log_escape.h"
#include "core/logging.h"

namespace talvenor::durer::web_app_log {

void server_exception(std::string_view text) {
  core::logging::get_logger("durer.server").exception("%s", core::logging::one_line(text));
}

void line(std::string_view logger, int level, std::string_view text) {
  core::logging::get_logger(logger).log(level, "%s", core::logging::one_line(text));
}

void line_outside(std::string_view logger, int level, std::string_view fmt,
                  std::initializer_list<std::string_view> values) {
  core::logging::Logger& log = core::logging::get_logger(logger);
  // Checked before the values are escaped and copied, so a line below the logger's level costs
  // only the lookup.
  if (!log.enabled_for(level)) return;
  std::vector<core::pytext::PyValue> args;
  args.reserve(values.size());
  // Escaping comes before rendering, so `fmt` itself stays as the caller wrote it.
  for (const std::string_view v : values) args.emplace_back(core::logging::outside(v));
  log.log(level, "%s", core::logging::render_message(fmt, args));
}

}  // namespace talvenor::durer::web_app_log
