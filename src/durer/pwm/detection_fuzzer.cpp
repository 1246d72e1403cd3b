// The detector's outside input: osascript output as a window list, and
// (pattern, case flag, title) through string matching. Invalid patterns are
// the one error; RE2 keeps every search linear and its memory capped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/pwm/detection.h"

namespace talvenor::durer::pwm::detection_detail {
void log_debug(const std::string&) {}
void log_info(const std::string&) {}
void log_warning(const std::string&) {}
void log_error(const std::string&) {}
}  // namespace talvenor::durer::pwm::detection_detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer::pwm;
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] % 2 == 0) {
    for (const WindowInfo& w : parse_macos_windows(input)) {
      if (!w.process_name || w.title.find('\n') != std::string::npos) std::abort();
    }
    return 0;
  }
  static const WindowMatcher matcher("linux");
  const std::size_t cut = input.find('\0');
  const std::string pattern(input.substr(0, cut));
  const std::optional<std::string> title =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(std::string(input.substr(cut + 1)));
  const MatchType type = static_cast<MatchType>(data[1] % 5);
  try {
    const bool hit = matcher.match_string(StringMatcher{pattern, type, (data[1] & 0x80) != 0}, title);
    if (!title && hit) std::abort();
  } catch (const InvalidPattern&) {
    if (type != MatchType::REGEX) std::abort();
  }
  return 0;
}
