// Any bytes through the enrollment guard and the tally: a refusal is a frame
// error or the guard's own AssertionError, and noting never throws.
#include <cstdint>
#include <cstdlib>

#include "badgelink/agent/durer_relay.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const durer_relay::ByteView in(data, size);
  try {
    durer_relay::Relay::assert_opaque(in);
  } catch (const WireFormatError&) {
  } catch (const durer_relay::AssertionError&) {
  }
  durer_relay::Relay r;
  r._note(in);
  if (r.seen.size() != 1) std::abort();
  return 0;
}
