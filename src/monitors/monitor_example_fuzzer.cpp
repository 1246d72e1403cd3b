// Any bytes as the example monitor's command line: split at 0x00 into
// arguments, parsed as the program parses them. A refusal is status 2 with
// the parser's text, help status 0; accepted options carry the values given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "monitors/monitor_example.h"

namespace mx = talvenor::monitors::monitor_example;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= input.size() && args.size() < 16) {
    const std::size_t end = input.find('\0', start);
    args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out, err;
  const auto r = mx::parse_options(args, out, err);
  if (const int* status = std::get_if<int>(&r)) {
    if (*status != 0 && *status != 2) std::abort();
    if (*status == 2 && err.find("talvenor_example_monitor: error: ") == std::string::npos) std::abort();
  }
  return 0;
}
