// TalvenorDurerServiceV2TestHooks: the second service host's program on the
// simulated machine (TALVENOR_TEST_SCENARIO, TALVENOR_TEST_CONTROL,
// TALVENOR_TEST_TRUST_CA; simulated_machine_fake.h). Built with the tests
// alone; the shipped TalvenorDurerServiceV2 reads none of these variables.
#include <string>
#include <vector>

#include "platform/thread_caches.h"
#include "service/durer_v2_program.h"
#include "service/service_entry.h"
#include "service/simulated/simulated_machine_fake.h"

int main(int argc, char** argv) {
  talvenor::platform::restart_without_thread_caches(argv);
  talvenor::service::prepare_process();
  talvenor::service::simulated::start_from_environment("TalvenorDurerServiceV2TestHooks");
  talvenor::service::durer_v2_program(std::vector<std::string>(argv + 1, argv + argc));
}
