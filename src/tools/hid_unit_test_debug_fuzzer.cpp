// libFuzzer target: display buffers of any length through buffer2canvas (over 512
// bytes: std::out_of_range, no canvas) and replies of any size through the
// display-text decode (strict UTF-8 or its error, NULs stripped only at the ends).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/hid_unit_test_debug.h"

using namespace talvenor::tools::hid_unit_test;

// The log lines are not part of what is fuzzed; they are still made.
namespace talvenor::tools::hid_unit_test::hid_unit_test_detail {
void log_debug(const std::string&) {}
}  // namespace talvenor::tools::hid_unit_test::hid_unit_test_detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  try {
    const Canvas canvas = buffer2canvas(data);
    if (size > 512 || canvas.size() != 32) std::abort();
    std::size_t set = 0;
    for (const auto& row : canvas) {
      if (row.size() != 128) std::abort();
      for (char c : row) {
        if (c != ' ' && c != '1') std::abort();
        set += c == '1';
      }
    }
    std::size_t bits = 0;
    for (unsigned char b : data) bits += static_cast<std::size_t>(__builtin_popcount(b));
    if (set != bits) std::abort();
  } catch (const std::out_of_range&) {
    if (size <= 512) std::abort();
  }
  try {
    const std::string text = decode_display_text(data);
    if (text.size() > size || data.find(text) == std::string_view::npos) std::abort();
    if (!text.empty() && (text.front() == '\0' || text.back() == '\0')) std::abort();
  } catch (const std::invalid_argument& e) {
    if (std::string_view(e.what()).rfind("'utf-8' codec can't decode ", 0) != 0) std::abort();
  }
  return 0;
}
