// libFuzzer target: the MQTT packet decoder over arbitrary broker bytes.
//
// The first input byte chooses how the rest is split into reads, so split
// points are explored too. Every packet that decodes must encode again and
// decode to the same packet.
#include "cloud/mqtt/mqtt_codec.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace talvenor::cloud::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Decoder decoder(64 * 1024);
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    decoder.feed(input.substr(i, chunk));
    for (;;) {
      Decoder::Result r = decoder.next();
      if (r.status != Decoder::Result::Status::packet) break;
      std::string again;
      try {
        again = encode(*r.packet);
      } catch (const EncodeError&) {
        // A decoded packet always fits on the wire again.
        std::abort();
      }
      Decoder check(64 * 1024);
      check.feed(again);
      Decoder::Result back = check.next();
      if (back.status != Decoder::Result::Status::packet || !(*back.packet == *r.packet)) std::abort();
    }
    if (decoder.failed()) break;
  }
  (void)decode_remaining_length(input);
  (void)valid_mqtt_utf8(input);
  return 0;
}
