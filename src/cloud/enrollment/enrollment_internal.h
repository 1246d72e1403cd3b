// Shared by the enrollment service's source files only.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/structlog.h"

namespace talvenor::cloud::enrollment_detail {

const core::structlog::Logger& log();

inline constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
inline std::optional<double> opt(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

// The host name as the socket layer reports it, or none.
std::optional<std::string> system_hostname();
// 12 hex digits of the first non-loopback interface's non-zero MAC (by
// name), else 48 random bits with the multicast bit set, drawn once.
std::string system_node_id();

}  // namespace talvenor::cloud::enrollment_detail
