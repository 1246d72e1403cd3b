// The test connection's log lines, in a unit of their own so that the fuzz target can
// stand in for them.
#include "core/logging.h"
#include "tools/hid_unit_test_debug.h"

namespace talvenor::tools::hid_unit_test::hid_unit_test_detail {

void log_debug(const std::string& message) {
  static core::logging::Logger& log = core::logging::get_logger(HID_UNIT_TEST_LOGGER);
  log.debug("%s", message);
}

}  // namespace talvenor::tools::hid_unit_test::hid_unit_test_detail
