// Arguments the settings and enrollment windows share.
#pragma once

#include <string_view>

namespace talvenor::ui {

// Added when the process restarts itself with administrator rights.
inline constexpr std::string_view _ELEVATED_FLAG = "--already-elevated";

}  // namespace talvenor::ui
