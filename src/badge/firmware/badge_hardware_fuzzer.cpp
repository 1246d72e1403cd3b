// Any bytes as the flashing tool's standard error, split into lines the way
// the reader splits them (CR, LF, CR LF) and stripped: the progress pattern
// never reads past a line's end and answers only numbers that fit 64 bits,
// written in the line right after a "]" and blanks and followed by "%".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "badge/firmware/badge_hardware.h"
#include "core/pytext.h"

namespace {

void check(std::string_view raw) {
  std::string line(talvenor::core::pytext::strip(raw));
  auto p = talvenor::badge::progress_of(line);
  if (!p) return;
  if (*p < 0) __builtin_trap();
  const std::string digits = std::to_string(*p);
  bool found = false;
  for (std::size_t at = line.find(']'); at != std::string::npos && !found; at = line.find(']', at + 1)) {
    std::size_t i = at + 1;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == start || i >= line.size() || line[i] != '%') continue;
    std::string_view number(line.data() + start, i - start);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    found = number == digits;
  }
  if (!found) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\r' && input[i] != '\n') continue;
    check(input.substr(start, i - start));
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < input.size()) check(input.substr(start));
  return 0;
}
