// The display helpers of the test connection that read no device: the pixel grid of
// a display buffer and the text of a display-text reply.
#include <cstdio>
#include <stdexcept>

#include "platform/utf8.h"
#include "tools/hid_unit_test_debug.h"

namespace talvenor::tools::hid_unit_test {

namespace {

constexpr std::size_t DISPLAY_BUFFER_SIZE = 512;

std::string byte_hex(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", value & 0xFF);
  return buf;
}

}  // namespace

Canvas buffer2canvas(std::string_view display_buffer) {
  constexpr int width = 128, height = 32, line_length = 4;
  if (display_buffer.size() > DISPLAY_BUFFER_SIZE) throw std::out_of_range("list assignment index out of range");
  Canvas canvas(height, std::string(width, ' '));
  for (std::size_t i = 0; i < display_buffer.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(display_buffer[i]);
    const int column = width - 1 - static_cast<int>(i / line_length);
    for (int j = 0; j < 8; ++j) {
      const int row = height - 1 - (8 * static_cast<int>(i % line_length) + j);
      canvas[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = (byte >> j) & 1 ? '1' : ' ';
    }
  }
  return canvas;
}

std::string decode_display_text(std::string_view reply) {
  const std::size_t bad = platform::utf8::first_invalid(reply);
  if (bad != std::string_view::npos) {
    const auto d = platform::utf8::decode(reply, bad);
    const bool at_end = bad + d.len >= reply.size() && (static_cast<std::uint8_t>(reply[bad]) >= 0xC2 &&
                                                         static_cast<std::uint8_t>(reply[bad]) <= 0xF4);
    const bool truncated = at_end && d.len == reply.size() - bad;
    std::string message = "'utf-8' codec can't decode ";
    if (truncated && d.len > 1) {
      message += "bytes in position " + std::to_string(bad) + "-" + std::to_string(bad + d.len - 1);
    } else {
      message += "byte " + byte_hex(static_cast<std::uint8_t>(reply[bad])) + " in position " + std::to_string(bad);
    }
    const auto lead = static_cast<std::uint8_t>(reply[bad]);
    const bool start_ok = lead >= 0xC2 && lead <= 0xF4;
    message += !start_ok ? ": invalid start byte" : truncated ? ": unexpected end of data" : ": invalid continuation byte";
    throw std::invalid_argument(message);
  }
  std::size_t begin = 0, end = reply.size();
  while (begin < end && reply[begin] == '\0') ++begin;
  while (end > begin && reply[end - 1] == '\0') --end;
  return std::string(reply.substr(begin, end - begin));
}

}  // namespace talvenor::tools::hid_unit_test
