// Any answer body of up to 4096 bytes through the time source's answer
// decoding: the envelope's bytes, or TimeSourceError.
#include <cstdint>
#include <string_view>

#include "badgelink/agent/time_client.h"

using namespace talvenor::badgelink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > time_client::MAX_ANSWER_BYTES) return 0;
  try {
    const auto envelope = time_client::decode_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    // Standard base64 of the envelope fits in the answer it came from.
    if (envelope.size() / 3 * 4 > size) __builtin_trap();
  } catch (const time_client::TimeSourceError&) {
  }
  return 0;
}
