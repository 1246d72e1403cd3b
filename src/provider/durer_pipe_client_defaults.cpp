// The hooks of the library's own client: its log lines go to the provider log
// tagged " DURER"; the calls into modules still missing from the library take
// their absent path (empty hooks) until they are wired here.
#include "provider/cp_log.h"
#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

std::shared_ptr<const DurerPipeHooks> DefaultDurerPipeHooks() {
  auto hooks = std::make_shared<DurerPipeHooks>();
  hooks->log = [](const std::string& line) { CpDurerLog("%s", line.c_str()); };
  return hooks;
}

}  // namespace talvenor::provider
