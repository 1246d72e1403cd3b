#include <string>
#include <vector>

#include "service/service_entry.h"

int main(int argc, char** argv) {
  talvenor::service::prepare_process();
  const std::vector<std::string> args(argv + 1, argv + argc);
  talvenor::service::end_process(talvenor::service::entry_main(args));
}
