// TalvenorDurerServiceV2: the second service host's program (durer_v2_program.h).
#include <string>
#include <vector>

#include "platform/thread_caches.h"
#include "service/durer_v2_program.h"
#include "service/service_entry.h"

int main(int argc, char** argv) {
  talvenor::platform::restart_without_thread_caches(argv);
  talvenor::service::prepare_process();
  // argv + 1 drops the program's own name; the call does not return, so main needs no exit code of
  // its own.
  talvenor::service::durer_v2_program(std::vector<std::string>(argv + 1, argv + argc));
}
