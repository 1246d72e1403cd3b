// The bridge service's settings read, apart from the info decoder so that the
// decoder's fuzz target does not take the whole settings channel with it.
#include <exception>
#include <string>

#include "bridge/bridge_info.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/std_streams.h"

namespace talvenor::bridge {

std::optional<BridgeSettings> read_bridge_settings(const BridgeConnectionPtr& connection, const BridgeSettingsIo& io) {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.bridge_service");
  try {
    BridgeSettingsRead read = get_bridge_settings(connection, io);
    if (!read.ok()) {
      if (read.gone) logger.info("No bridge settings: the bridge left (%s)", read.error);
      else logger.error("Error getting bridge settings: %s", read.error);
      return std::nullopt;
    }
    logger.info("Bridge settings: %s", core::pytext::repr(core::pytext::PyValue(read.settings->to_dict())));
    return std::move(read.settings);
  } catch (const std::exception& e) {
    logger.error("Error reading bridge settings: %s", std::string(e.what()));
    core::logging::Record record;
    core::logging::describe_current_exception(record);
    platform::print_stderr(record.exc_text);
    return std::nullopt;
  }
}

}  // namespace talvenor::bridge
