// talvenor_time_authority: the time authority's own console program.
#include <string>
#include <vector>

#include "badgelink/console/time_server.h"

int main(int argc, char** argv) {
  return talvenor::badgelink::time_server::main(std::vector<std::string>(argv + 1, argv + argc));
}
