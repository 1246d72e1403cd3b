// The enhanced monitor's coloured event log over the shared line writer, and
// the module's logger.
#include "monitors/monitor_enhanced.h"

namespace talvenor::monitors::monitor_enhanced {

namespace cl = colored_logger;
using cl::LineWriter;

core::logging::Logger& module_logger() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

bool COLOR_AVAILABLE() { return cl::process_console().color_available; }

namespace {
// Lines always reach standard output, whether or not it is a terminal.
cl::Console console_for(std::optional<bool> color_available) {
  return cl::Console{true, color_available.value_or(COLOR_AVAILABLE())};
}
}  // namespace

ColoredLogger::ColoredLogger(core::logging::Logger& logger_instance, bool verbose,
                             std::optional<bool> color_available, const core::Clock& clock)
    : writer_(logger_instance, verbose, console_for(color_available), clock) {}

std::string ColoredLogger::usb_event(std::string_view message, std::optional<std::string_view> event_id) {
  return writer_.usb_event(message, event_id);
}

void ColoredLogger::device_event(std::string_view message, std::optional<std::string_view> event_id, bool success) {
  writer_.write("INFO", message, success ? cl::GREEN : cl::RED, LineWriter::prefix(event_id, "] DEV: ", "DEV: "));
}

void ColoredLogger::correlation_event(std::string_view message, std::optional<std::string_view> event_id) {
  writer_.write("INFO", message, cl::MAGENTA, LineWriter::prefix(event_id, "] CORR: ", "CORR: "));
}

void ColoredLogger::registry_event(std::string_view message, std::optional<std::string_view> event_id) {
  writer_.write("INFO", message, cl::YELLOW, LineWriter::prefix(event_id, "] REG: ", "REG: "));
}

void ColoredLogger::error_event(std::string_view message, const std::exception* exception,
                                std::optional<std::string_view> event_id) {
  writer_.error_event(message, exception, LineWriter::prefix(event_id, "] ERROR: ", "ERROR: "));
}

void ColoredLogger::debug_line(std::string_view message, std::optional<std::string_view> event_id) {
  writer_.debug_event(message, LineWriter::prefix(event_id, "] DEBUG: ", "DEBUG: "));
}

void ColoredLogger::state_change(std::string_view message, std::optional<std::string_view> device_id) {
  writer_.write("INFO", message, cl::BRIGHT_WHITE, LineWriter::prefix(device_id, "] STATE: ", "STATE: "));
}

}  // namespace talvenor::monitors::monitor_enhanced
