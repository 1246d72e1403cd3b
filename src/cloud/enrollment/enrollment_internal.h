// Shared by the enrollment service's source files only.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/structlog.h"

namespace talvenor::cloud::enrollment_detail {

const core::structlog::Logger& log();

// enrollment.json is there but cannot be used and cannot be moved aside (a
// folder in a folder that cannot be written, a read that fails): said once
// when it is met, then each tick fails quietly until it is put right.
class StateUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double NONE = std::numeric_limits<double>::quiet_NaN();
inline std::optional<double> opt(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

// The host name as the socket layer reports it, or none.
std::optional<std::string> system_hostname();
// 12 hex digits of the first non-loopback interface's non-zero MAC (by
// name), else 48 random bits with the multicast bit set, drawn once.
std::string system_node_id();

}  // namespace talvenor::cloud::enrollment_detail
