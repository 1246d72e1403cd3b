// A bridge's device-information reply as a faulty or hostile bridge could
// send it, through get_info's decoding and retries: a record or none, never
// a crash, and the record's map and text always build.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/bridge_update.h"
#include "core/clock.h"

namespace {
// Retry pauses pass at once.
struct NoWait final : talvenor::core::Sleeper {
  using Sleeper::sleep_for;
  bool sleep_for(talvenor::core::Clock::Duration) override { return false; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoWait sleeper;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  talvenor::bridge::InfoIo io;
  io.sleeper = &sleeper;
  // The first byte picks the channel; both see the same bytes.
  const bool v2 = size > 0 && (data[0] & 1) != 0;
  io.v2_eligible = [v2] { return v2; };
  io.v2_get_info_cbor = [&reply] { return reply; };
  io.v1_get_ctap_info = [&reply] { return reply; };
  if (const auto info = talvenor::bridge::get_info(io, 2, 0.0)) {
    (void)info->to_map().dump();
    (void)info->str();
  }
  return 0;
}
