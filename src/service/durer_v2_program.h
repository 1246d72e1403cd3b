// The second service host's program, shared by TalvenorDurerServiceV2 and
// its test build.
//   (no arguments)                    the service host (sd_notify, SIGTERM stops)
//   install|update|remove|start|stop|restart, with options before them
//                                     the service command line for its own unit
//   debug [args...]                   the host's console entry in the foreground
#pragma once

#include <string>
#include <vector>

namespace talvenor::service {

// Everything after prepare_process(); ends the process.
[[noreturn]] void durer_v2_program(const std::vector<std::string>& args);

}  // namespace talvenor::service
