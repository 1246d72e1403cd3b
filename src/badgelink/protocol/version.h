#pragma once

// Version of the badge link library, carried in its own messages.

namespace talvenor::badgelink {

inline constexpr const char* VERSION = "0.1.0";

}  // namespace talvenor::badgelink
