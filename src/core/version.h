#pragma once

#include <string_view>

#ifndef TALVENOR_BUILD_NUMBER
#define TALVENOR_BUILD_NUMBER 692
#endif

#define TALVENOR_STR2(x) #x
#define TALVENOR_STR(x) TALVENOR_STR2(x)

namespace talvenor::core {

// The build number set at build time, as text, and the agent's version:
// "1.0." followed by it.
inline constexpr std::string_view BUILD_NUMBER = TALVENOR_STR(TALVENOR_BUILD_NUMBER);
inline constexpr std::string_view APP_VERSION = "1.0." TALVENOR_STR(TALVENOR_BUILD_NUMBER);

}  // namespace talvenor::core
