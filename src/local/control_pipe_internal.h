// Shared between the control pipe's own files only.
#pragma once

#include <optional>

#include "local/control_pipe.h"

namespace talvenor::local::control_pipe::internal {

// ControlPipeServer::_cp_plan over a document held already, which it does not
// copy; a failure is logged at DEBUG and gives null.
Json cp_plan_of(const std::optional<Json>& effective);

}  // namespace talvenor::local::control_pipe::internal
