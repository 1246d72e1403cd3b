// Any bytes as msg1 to a fresh responder, then as msg3 after a real msg1 (half
// the time sealed under the handshake's own key, so the inner TLV and the
// credential checks are reached). Only badge link errors come out, and a
// refused msg3 never establishes a session.
#include <cstdint>
#include <cstdlib>

#include "badgelink/agent/durer_session.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::durer_session;

namespace {

struct World {
  TestOrg org;
  crypto::PrivateKey agent = fixed_key("agent");
  Bytes cred = org.issue(credential::CredType::DURER, crypto::public_bytes(agent));
  crypto::PrivateKey badge_eph = fixed_key("badge ephemeral");
  Bytes msg1 = wire::Frame(messages::SESSION_MSG1, {{messages::S_EPHEMERAL, crypto::public_bytes(badge_eph)}}).encode();

  std::unique_ptr<DurerSession> make() {
    SessionOptions o;
    o.clock = [] { return std::uint64_t{1'700'000'000}; };
    o.clock_source = [](const Bytes& nonce, int flags) -> std::optional<Bytes> {
      if (flags == 3) return std::nullopt;
      return nonce;
    };
    return std::make_unique<DurerSession>(cred, agent, org.anchor_pub, std::move(o));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  const Bytes in(data, data + size);
  if (size > 0 && (data[0] & 2)) {  // as msg1
    auto s = w.make();
    try {
      s->handle_msg1(in);
    } catch (const BadgeLinkError&) {
    }
    return 0;
  }
  auto s = w.make();
  const Bytes msg2 = s->handle_msg1(w.msg1);
  Bytes msg3 = in;
  if (size > 0 && (data[0] & 1)) {
    const auto z = crypto::ecdh(w.badge_eph, wire::Frame::decode(msg2).get(messages::S_EPHEMERAL));
    transcript::Transcript t(wire::bytes_of(messages::SESSION_TRANSCRIPT));
    t.append(w.msg1).append(msg2);
    const Bytes salt3 = t.hash();
    const Bytes sealed = channel::seal(z, salt3, wire::bytes_of(messages::SESSION_HS_INFO), messages::SESSION_MSG3,
                                       Bytes(in.begin() + 1, in.end()));
    msg3 = wire::Frame(messages::SESSION_MSG3, {{messages::S_CIPHERTEXT, sealed}}).encode();
  }
  try {
    s->handle_msg3(msg3);
  } catch (const BadgeLinkError&) {
    if (s->session || s->session_id || s->peer_cred) std::abort();
  }
  return 0;
}
