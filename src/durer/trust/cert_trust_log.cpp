/*
 * Forwards trust log lines to one named logger, looked up on each call.
 */
#include "durer/trust/cert_trust_log.h"

#include <string>

#include "core/logging.h"

namespace talvenor::durer::cert_trust_log {
namespace {
core::logging::Logger& logger() { return core::logging::get_logger("durer.core.cert_trust"); }
}  // namespace

// Passed as an argument, not as the format, so a % in `text` stays literal.
void line(int level, std::string_view text) { logger().log(level, "%s", std::string(text)); }

void exception(std::string_view text) { logger().exception("%s", std::string(text)); }

}  // namespace talvenor::durer::cert_trust_log
