// The reader-event pipe's console output, in a unit of its own as for the
// other fuzzed modules.
#include <mutex>

#include "devices/pipe/named_pipe.h"
#include "platform/std_streams.h"

namespace talvenor::devices::named_pipe {

void print_line(std::string_view line) {
  static std::mutex mu;  // one line at a time
  std::lock_guard lock(mu);
  platform::print_stdout(line);
}

}  // namespace talvenor::devices::named_pipe
