// libFuzzer target: JSON parsing must never crash, whatever the bytes, and whatever it
// accepts must dump and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/pytext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto policy : {json::InvalidUtf8::kReplace, json::InvalidUtf8::kRefuse}) {
    const json::ParseResult r = json::parse(text, {.max_depth = 64, .invalid_utf8 = policy});
    if (!r.ok()) {
      if (r.error.empty()) std::abort();
      continue;
    }
    const std::string dumped = pytext::dumps_compact(*r.value);
    const json::ParseResult again = json::parse(dumped, {.max_depth = 64, .invalid_utf8 = json::InvalidUtf8::kRefuse});
    if (!again.ok()) std::abort();
    if (pytext::dumps_compact(*again.value) != dumped) std::abort();
    (void)pytext::repr(pytext::PyValue(*r.value));
  }
  return 0;
}
