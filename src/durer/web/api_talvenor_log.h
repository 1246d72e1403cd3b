#pragma once

// Log lines of the device-operation routes, in a translation unit of their
// own so the fuzz targets build the routes without the log facility.

#include <string_view>

namespace talvenor::durer::api_talvenor_log {

// One line on the named logger, `text` as it stands.
void line(std::string_view logger, int level, std::string_view text);
// Inside a catch block: the same, with the exception and its trace attached.
void exception_line(std::string_view logger, int level, std::string_view text);

}  // namespace talvenor::durer::api_talvenor_log
