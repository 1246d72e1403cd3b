// talvenor_durer_cert: the certificate trust console tool, a program of its
// own beside the service executable.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "durer/trust/cert_manager.h"
#include "durer/trust/cert_trust.h"
#include "durer/web/qcm_integration.h"

namespace lg = talvenor::core::logging;

int main(int argc, char** argv) {
  // Before anything else reads the environment or starts OpenSSL: root's
  // step takes none of its caller's variables.
  talvenor::durer::enter_privileged_step_environment(argc, argv);

  // Warnings and errors of the trust manager and the generator reach the
  // terminal as bare messages; nothing is written to a log file.
  auto& root = lg::get_logger();
  root.set_level(lg::WARNING);
  auto handler = std::make_shared<lg::StreamHandler>();
  handler->set_formatter(std::make_shared<lg::Formatter>("%(message)s"));
  root.clear_handlers();
  root.add_handler(handler);

  const std::vector<std::string> args(argv, argv + argc);
  try {
    // The tool shows the local service's certificate: it takes the values
    // the service's host sets (each only where the environment is silent)
    // before any setting is read. The privileged step reads no setting and
    // adds nothing to what its children inherit.
    const bool step = args.size() >= 2 && args[1] == talvenor::durer::PRIVILEGED_TRUST_STEP;
    if (!step) talvenor::durer::configure_qcm_environment();
    return talvenor::durer::cert_manager_main(args, {std::cin, std::cout, std::cerr});
  } catch (const std::exception& e) {
    // Settings that do not validate, for one.
    std::cout << std::flush;
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
