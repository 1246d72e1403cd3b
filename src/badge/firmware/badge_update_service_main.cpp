// badge_update_service: updates the firmware of one badge attached by USB,
// driven through the files of its channel folder.
#include "badge/firmware/badge_update_service.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  try {
    return talvenor::badge::badge_update_service_main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "badge_update_service: " << e.what() << std::endl;
    return 1;
  }
}
