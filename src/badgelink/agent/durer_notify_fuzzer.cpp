// Find and show-message answered by the fuzzer's input, sealed as the badge's
// reply record or handed over raw: only badge link errors come out.
#include <cstdint>
#include <cstdlib>

#include "badgelink/agent/durer_notify.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::durer_notify;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static session::SecureSession pc{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "durer"};
  static session::SecureSession badge{crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "badge"};
  if (size < 1) return 0;
  const bool raw = data[0] & 1;
  const Bytes answer(data + 1, data + size);
  BadgeTransport transport = [&](const Bytes& request) -> std::optional<Bytes> {
    badge.open(request);
    return raw ? answer : badge.seal(answer, session::CH_MGMT);
  };
  try {
    if (data[0] & 2) {
      show_message(pc, transport, 7, "hello", {.needs_ack = true});
    } else {
      find(pc, transport, 10);
    }
  } catch (const BadgeLinkError&) {
  }
  return 0;
}
