#pragma once

#include <string_view>

#ifndef TALVENOR_BUILD_NUMBER
#define TALVENOR_BUILD_NUMBER 0
#endif

#define TALVENOR_STR2(x) #x
#define TALVENOR_STR(x) TALVENOR_STR2(x)

namespace talvenor::core {

// The agent's version: "1.0." followed by the build number set at build time.
inline constexpr std::string_view APP_VERSION = "1.0." TALVENOR_STR(TALVENOR_BUILD_NUMBER);

}  // namespace talvenor::core
