// Console entry of the event filter tool.
#include <iostream>
#include <string>
#include <vector>

#include "events/apply_event_filter.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  const std::string program = argc > 0 && argv[0] ? argv[0] : "apply_event_filter";
  return talvenor::events::event_filter_main(program, args, talvenor::events::engine(), std::cout,
                                             std::cerr);
}
