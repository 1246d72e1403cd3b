// ColoredLogger: the monitor's method set over the shared line writer.
#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

namespace cl = colored_logger;
using cl::LineWriter;

// Gives each kind of monitor event its own colour and label and passes the line to the shared
// LineWriter, which does the writing. Most methods take an optional id and choose between two
// label forms, one to follow the id and one to stand alone. usb_event also returns the writer's
// text, which handle_event passes as the id to later calls so that one event's lines belong
// together.
ColoredLogger::ColoredLogger(core::logging::Logger& logger_instance, bool verbose, cl::Console console,
                             const core::Clock& clock)
    : writer_(logger_instance, verbose, console, clock) {}

std::string ColoredLogger::usb_event(std::string_view message, std::optional<std::string_view> event_id) {
  return writer_.usb_event(message, event_id);
}

// A false success changes the colour to red, while the level stays INFO.
void ColoredLogger::device_event(std::string_view message, std::optional<std::string_view> event_id, bool success) {
  writer_.write("INFO", message, success ? cl::GREEN : cl::RED, LineWriter::prefix(event_id, "] DEV: ", "DEV: "));
}

void ColoredLogger::ctap_event(std::string_view message, std::optional<std::string_view> event_id) {
  writer_.write("INFO", message, cl::BLUE, LineWriter::prefix(event_id, "] CTAP: ", "CTAP: "));
}

void ColoredLogger::piv_event(std::string_view message, std::optional<std::string_view> event_id) {
  writer_.write("INFO", message, cl::MAGENTA, LineWriter::prefix(event_id, "] PIV: ", "PIV: "));
}

void ColoredLogger::poll_event(std::string_view message) { writer_.write("INFO", message, cl::YELLOW, "POLL: "); }

void ColoredLogger::error_event(std::string_view message, const std::exception* exception,
                                std::optional<std::string_view> event_id) {
  writer_.error_event(message, exception, LineWriter::prefix(event_id, "] ERROR: ", "ERROR: "));
}

void ColoredLogger::debug_line(std::string_view message, std::optional<std::string_view> event_id) {
  writer_.debug_event(message, LineWriter::prefix(event_id, "] DEBUG: ", "DEBUG: "));
}

// The id need not be a device's: handle_event passes the tag it got from usb_event.
void ColoredLogger::state_change(std::string_view message, std::optional<std::string_view> device_id) {
  writer_.write("INFO", message, cl::BRIGHT_WHITE, LineWriter::prefix(device_id, "] STATE: ", "STATE: "));
}

}  // namespace talvenor::monitors::monitor_unified
