// Any bytes as PAIR_KEY to reveal; as PAIR_DONE to finish after a real reveal
// against a fixed badge key (half the time sealed under the agreed key, so the
// sealed TLV and the ticket checks are reached); as msg1 and as msg3 to a
// ticket session. Only badge link errors come out, and a refused PAIR_DONE
// leaves the attempt open unless the badge ended it.
#include <cstdint>
#include <cstdlib>

#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/durer_pairing_fake.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::durer_pairing;

namespace {

constexpr std::uint64_t NOW = 1'700'000'000;

struct World {
  crypto::PrivateKey machine = durer_session::fixed_key("machine");
  Bytes machine_pub = crypto::public_bytes(machine);
  Bytes ticket = pairing::Ticket{Bytes(8, 1), credential::kid_of(machine_pub), NOW, NOW + 86400, 1, 0}.encode();
  Bytes k_ticket = Bytes(16, 0x4B);
  crypto::PrivateKey badge_eph = durer_session::fixed_key("badge ephemeral");
  Bytes ticket_msg1 =
      wire::Frame(messages::SESSION_MSG1, {{messages::S_EPHEMERAL, crypto::public_bytes(badge_eph)}}).encode();

  std::unique_ptr<DurerPairing> pairing() {
    PairingOptions o;
    o.clock = [] { return NOW; };
    o.time_source = [](const Bytes& n) { return std::optional<Bytes>(n); };
    return std::make_unique<DurerPairing>(machine, machine_pub, std::move(o));
  }
  std::unique_ptr<TicketSession> ticket_session() {
    TicketOptions o;
    o.clock = [] { return NOW; };
    o.time_source = [](const Bytes& n) { return std::optional<Bytes>(n); };
    return std::make_unique<TicketSession>(ticket, k_ticket, machine, machine_pub, std::move(o));
  }
};

template <class F>
bool refused(F&& f) {
  try {
    f();
    return false;
  } catch (const BadgeLinkError&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  // The first byte picks the case (and, for PAIR_DONE, whether to seal); the rest is the input.
  const int mode = data[0] % 5;
  const bool seal = mode == 2;
  if (size > 60000) return 0;  // a sealed body must fit one TLV value
  const Bytes in(data + 1, data + size);

  if (mode == 0) {  // any bytes as PAIR_KEY
    auto p = w.pairing();
    p->hello();
    refused([&] { p->reveal(in); });
  }
  if (mode == 1 || mode == 2) {  // any bytes as PAIR_DONE after a real reveal
    auto p = w.pairing();
    PairingBadge badge;
    badge.eph = durer_session::fixed_key("badge ephemeral");
    badge.nonce = Bytes(16, 3);
    badge.accept_reveal(p->reveal(badge.key_frame(p->hello())));
    Bytes done = in;
    bool has_end = false;
    if (seal) {
      wire::TlvFields inner;
      try {
        inner = wire::decode_tlv(in);
      } catch (const BadgeLinkError&) {
        inner[messages::D_DAYS] = in;
      }
      has_end = inner.contains(messages::D_ENDED);
      done = badge.done(inner);
    }
    if (refused([&] { p->finish(done); }) && !has_end) {
      // A refused frame changes nothing: the badge's own right frame still finishes the attempt.
      if (refused([&] { p->finish(badge.done({{messages::D_DAYS, wire::u32(0)}})); })) std::abort();
    }
  }
  if (mode == 3) {  // any bytes as the ticket session's msg1
    auto t = w.ticket_session();
    refused([&] { t->handle_msg1(in); });
  }
  if (mode == 4) {  // any bytes as msg3 after a real msg1
    auto s = w.ticket_session();
    s->handle_msg1(w.ticket_msg1);
    if (!refused([&] { s->handle_msg3(in); }) && !s->session) std::abort();
  }
  return 0;
}
