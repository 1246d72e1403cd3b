// Any bytes through the command decoder, the reply and sealed-answer openers,
// the release frame reader and the body helpers: only the badge link errors
// (and the bodies' invalid-argument refusals) come out; an accepted command
// with a 64-byte signature re-encodes to exactly its bytes; the policy readers
// and the classes never throw.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"

using namespace talvenor::badgelink;
using command::Bytes;
using command::ByteView;

namespace {

const Bytes& owner_pub() {
  static const Bytes pub = crypto::public_bytes(crypto::generate_p256());
  return pub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  try {
    const command::SignedCommand cmd = command::SignedCommand::decode(in);
    if (cmd.signature().size() == crypto::SIG_LEN) {
      const Bytes again = cmd.encode();
      if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
    }
  } catch (const BadgeLinkError&) {
  }
  // Split the input: the first half as a command, the rest as a reply or record.
  const ByteView head = in.first(size / 2), tail = in.subspan(size / 2);
  try {
    (void)command::open_reply(owner_pub(), head, tail);
  } catch (const BadgeLinkError&) {
  }
  try {
    int calls = 0;
    (void)command::open_sealed(
        [&](ByteView point) {
          ++calls;
          if (point.size() != crypto::PUBKEY_LEN) std::abort();  // checked before the ecdh runs
          return Bytes(32, 0x5A);
        },
        head, tail);
  } catch (const BadgeLinkError&) {
  }
  try {
    (void)command::release_reply_of(in);
  } catch (const BadgeLinkError&) {
  }
  try {
    (void)command::parse_deny(in);
  } catch (const std::invalid_argument&) {
  }
  const bool ok = command::policy_ok(in);
  const command::PolicyFields fields = command::policy_fields(in);
  const Bytes answer = command::policy_answer(in);
  if (answer.size() < 2 || answer.size() > 4 || answer[0] != 0x4C) std::abort();
  if (command::policy_wired_closed(in) != fields.wired_closed) std::abort();
  if (ok && command::policy_body(fields.enforce, fields.wired_closed, fields.local_pairing) !=
                Bytes(in.begin(), in.end()))
    std::abort();
  if (size > 0) {
    const std::int64_t op = data[0];
    const ByteView body = in.subspan(1);
    const bool critical = command::is_critical(op, body);
    const bool sealed = command::is_sealed(op, body);
    if (sealed && !critical) std::abort();  // every sealed class is also critical
  }
  return 0;
}
