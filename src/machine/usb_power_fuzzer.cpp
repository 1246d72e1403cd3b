// The powercfg output readers over arbitrary bytes: the query parser, the
// index reader and the step detail never crash, and what they give fits a
// JSON message (valid UTF-8, at most 120 characters of detail).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machine/usb_power.h"
#include "platform/utf8.h"

using namespace talvenor::machine::usb_power;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json reading = _parse_query_output(text);
  for (const char* key : {"ac", "dc"}) {
    const Json& v = reading.at(key);
    if (!v.is_null() && !v.is_number_integer()) std::abort();
  }
  (void)_parse_index_tail(text);
  const std::size_t half = size / 2;
  const std::string detail = _step_detail(text.substr(0, half), text.substr(half));
  if (!talvenor::platform::utf8::is_valid(detail)) std::abort();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < detail.size(); ++chars) i += talvenor::platform::utf8::decode(detail, i).len;
  if (chars > DETAIL_MAX_CHARS) std::abort();
  (void)reading.dump();
  return 0;
}
