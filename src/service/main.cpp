#include <cstdio>
#include <string>

#include "core/version.h"

int main(int argc, char** argv) {
  std::printf("TalvenorDurerService %s\n", std::string(talvenor::core::APP_VERSION).c_str());
  return 0;
}
