// The test connection's display, fingerprint-image and badge control commands: each
// a guarded exchange (or a fixed chain of them) built from one instruction code.
#include <cstdio>
#include <stdexcept>

#include "core/pytext.h"
#include "platform/std_streams.h"
#include "platform/utf8.h"
#include "tools/hid_unit_test_debug.h"

namespace talvenor::tools::hid_unit_test {

namespace {

constexpr std::size_t DISPLAY_BUFFER_SIZE = 512;
constexpr std::size_t DISPLAY_PIECE = 64;
constexpr std::size_t FPIMAGE_READ_PIECE = 64;
constexpr std::size_t PIECE_HEADER = 5;  // instruction byte, 16-bit offset, 16-bit length

std::string be16(std::size_t value) {
  return std::string{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

char level_byte(int value) {
  if (value < 0 || value > 255) throw std::out_of_range("ubyte format requires 0 <= number <= 255");
  return static_cast<char>(value);
}

std::string from(const std::string& reply, std::size_t offset) {
  return reply.size() > offset ? reply.substr(offset) : std::string();
}

void write_out(std::string_view text) {
  if (auto out = platform::std_stream(platform::StdStreamName::Stdout)) out->write(text);
}


}  // namespace

// ---------------------------------------------------------------- display and image

std::string DebugConnection::exchange(int ins, std::optional<std::string_view> data) {
  return safe_call(ins, data).value_or(std::string());
}

std::string DebugConnection::read_display_buffer() {
  std::string buffer;
  for (std::size_t offset = 0; offset < DISPLAY_BUFFER_SIZE; offset += DISPLAY_PIECE) {
    buffer += exchange(INS::GET_DISPLAY_BUFFER, be16(offset));
  }
  return buffer;
}

std::string DebugConnection::read_display_text() { return exchange(INS::GET_DISPLAY_TEXT); }

void DebugConnection::log_display_png() {
  hid_unit_test_detail::log_debug("Display buffer logging requested but display_buffer_to_png is not available");
}

bool DebugConnection::wait_for_display_text(std::string_view text, std::optional<double> timeout) {
  platform::print_stdout("Wait for display text: " + std::string(text));
  const auto start = clock().monotonic();
  std::optional<std::string> last;
  for (;;) {
    if (timeout && elapsed_since(start) > *timeout) return false;
    try {
      const std::string shown = decode_display_text(read_display_text());
      if (last && shown == *last) {
        write_out(".");
      } else {
        log_display_png();
        write_out("\n" + shown);
        if (shown.find(text) != std::string::npos) {
          platform::print_stdout("Wait done for " + std::string(text));
          return true;
        }
      }
      last = shown;
    } catch (const std::invalid_argument& e) {
      platform::print_stdout(e.what());
    }
    sleeper().sleep_for(options_.display_poll_pause);
  }
}

std::string DebugConnection::read_fpimage_buffer() {
  std::string image;
  const auto start = clock().monotonic();
  for (std::size_t offset = 0; offset < SAM_REQUIRED_IMAGE_BUFFER_SIZE; offset += FPIMAGE_READ_PIECE) {
    image += exchange(INS::GET_FPIMAGE_BUFFER, be16(offset));
  }
  platform::print_stdout("Read FP Image buffer in " + core::pytext::format_general(elapsed_since(start), 2) +
                         " seconds");
  return image;
}

void DebugConnection::write_fpimage_buffer(std::string_view fpimage_buffer) {
  const auto device = hid_device();
  if (!device) throw std::runtime_error("no debug HID device");
  const long chunk_length = static_cast<long>(device->descriptor().report_size_out) - static_cast<long>(PIECE_HEADER);
  if (chunk_length == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  const auto start = clock().monotonic();
  if (chunk_length > 0) {
    const auto chunk = static_cast<std::size_t>(chunk_length);
    for (std::size_t offset = 0; offset < SAM_REQUIRED_IMAGE_BUFFER_SIZE; offset += chunk) {
      // The last piece's length field says what fits in the buffer, never past its end.
      const std::size_t length = std::min(chunk, SAM_REQUIRED_IMAGE_BUFFER_SIZE - offset);
      std::string payload = be16(offset) + be16(length);
      if (offset < fpimage_buffer.size()) payload.append(fpimage_buffer.substr(offset, length));
      (void)exchange(INS::SET_FPIMAGE_BUFFER, payload);
    }
  }
  platform::print_stdout("Written FP Image buffer in " + core::pytext::format_general(elapsed_since(start), 2) +
                         " seconds");
}

// ---------------------------------------------------------------- badge control

std::string DebugConnection::echo() { return exchange(INS::ECHO); }
std::string DebugConnection::navigation_up() { return exchange(INS::NAVIGATION_UP); }
std::string DebugConnection::navigation_down() { return exchange(INS::NAVIGATION_DOWN); }
std::string DebugConnection::navigation_left() { return exchange(INS::NAVIGATION_LEFT); }
std::string DebugConnection::navigation_right() { return exchange(INS::NAVIGATION_RIGHT); }
std::string DebugConnection::double_tap() { return exchange(INS::DOUBLETAP); }
std::string DebugConnection::finger_scan_start() { return exchange(INS::FINGER_SCAN_START); }
std::string DebugConnection::button_pressed() { return exchange(INS::BUTTON_PRESSED); }
std::string DebugConnection::button_released() { return exchange(INS::BUTTON_RELEASED); }
std::string DebugConnection::cancel_user_presence() { return exchange(INS::CANCEL_USER_PRESENCE); }
std::string DebugConnection::cancel_user_verification() { return exchange(INS::CANCEL_USER_VERIFICATION); }
std::string DebugConnection::factory_reset() { return exchange(INS::FACTORY_RESET); }

int DebugConnection::get_number_of_fingerprints() {
  // Byte 0 echoes the instruction; the count follows it, as the service's channel reads it.
  const std::string reply = exchange(INS::GET_INFO);
  if (reply.size() < 2) throw std::out_of_range("index out of range");
  return static_cast<std::uint8_t>(reply[1]);
}

std::string DebugConnection::unlock(int level) { return exchange(INS::UNLOCK, std::string(1, level_byte(level))); }
std::string DebugConnection::lock(int level) { return exchange(INS::LOCK, std::string(1, level_byte(level))); }

void DebugConnection::enter_bootloader() { (void)safe_call(INS::SC1_ENTER_BOOTLOADER, std::nullopt, false); }
void DebugConnection::nvic_reset() { send(INS::NVIC_RESET); }

std::string DebugConnection::get_ctap_info(int version) {
  const std::string reply = exchange(INS::CTAP_INFO_GET, std::string(1, level_byte(version)));
  const int got = reply.empty() ? -1 : static_cast<std::uint8_t>(reply[0]);
  if (got != INS::CTAP_INFO_GET && got != INS::ECHO) {
    throw std::invalid_argument("CTAP info response instruction mismatch: expected " +
                                std::to_string(INS::CTAP_INFO_GET) + " or " + std::to_string(INS::ECHO) + ", got " +
                                std::to_string(got) + ". This indicates a garbage response from another command.");
  }
  return from(reply, 2);
}

std::string DebugConnection::get_settings(int version) {
  return from(exchange(INS::GET_SETTINGS, std::string(1, level_byte(version))), 2);
}

std::string DebugConnection::set_settings(std::string_view settings, int version) {
  std::string payload(1, level_byte(version));
  payload.append(settings);
  return exchange(INS::SET_SETTINGS, payload);
}

std::string DebugConnection::set_computer_name(std::string_view computer_name) {
  if (!platform::utf8::is_valid(computer_name)) throw std::invalid_argument("computer name is not valid UTF-8");
  return exchange(INS::SET_NAME, computer_name);
}

void DebugConnection::lock_and_cancel_uv_up() {
  (void)cancel_user_presence();
  (void)cancel_user_verification();
  (void)lock();
}

void DebugConnection::short_press() {
  (void)button_pressed();
  sleeper().sleep_for(options_.short_press_pause);
  (void)button_released();
}

}  // namespace talvenor::tools::hid_unit_test
