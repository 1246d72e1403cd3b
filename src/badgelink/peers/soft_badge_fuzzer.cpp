// Any bytes into the software badge's entries: the first byte picks one, the
// rest is its input. A claimed and an unclaimed badge are built once with
// fixed keys; entries that need a real first step (a hello before a reveal, a
// start before message 2, a begin before an enrollment frame) make it first.
// Only badge link errors and invalid-argument errors come out, and after each
// input the badge's invariants hold. The last picks feed the frame entry on
// either slot, seal the input as a record under a session whose PC end the
// fuzzer holds (so every record handler is reached past AES-CCM and each
// record must get an answer), and check that the fast-path test consumes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/peers/soft_badge.h"

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::soft_badge;
namespace m = messages;

namespace {

constexpr std::uint64_t NOW = 1'700'000'000;
const Bytes kMac = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};

class NullApplets final : public applets::RelayHandlers {
 public:
  applets::CtapReply on_ctap(std::int64_t, ByteView) override { return {}; }
  Bytes on_apdu(ByteView) override { return {}; }
  void reset() override {}
};

std::int64_t g_mono = 1000;

std::unique_ptr<SoftBadge> new_badge(std::shared_ptr<KeyStore> store) {
  SoftBadgeOptions o;
  o.clock = [] { return g_mono; };
  o.applets = std::make_shared<NullApplets>();
  o.notifier = std::make_shared<applets::SimulatedNotifier>();
  return std::make_unique<SoftBadge>(std::move(store), kMac, std::move(o));
}

struct World {
  crypto::PrivateKey anchor = durer_session::fixed_key("fuzz anchor");
  Bytes anchor_pub = crypto::public_bytes(anchor);
  crypto::PrivateKey machine = durer_session::fixed_key("fuzz machine");
  Bytes machine_pub = crypto::public_bytes(machine);
  crypto::PrivateKey pc_eph = durer_session::fixed_key("fuzz pc ephemeral");
  crypto::PrivateKey console_eph = durer_session::fixed_key("fuzz console ephemeral");
  std::shared_ptr<InMemoryKeyStore> claimed_store = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<InMemoryKeyStore> free_store = std::make_shared<InMemoryKeyStore>();
  std::unique_ptr<SoftBadge> claimed = new_badge(claimed_store);
  std::unique_ptr<SoftBadge> free = new_badge(free_store);

  World() {
    const Bytes owner_pub = claimed_store->generate(OWNER_HANDLE);
    const Bytes membership = credential::Credential(credential::CredType::MEMBERSHIP, owner_pub,
                                                    credential::kid_of(anchor_pub), "acme", credential::Scope::RELAY,
                                                    NOW - 3600, NOW + 86400 * 365)
                                 .signed_by(anchor)
                                 .encode();
    claimed->owner.emplace("acme", anchor_pub, membership, 1);
    claimed->_owner_epoch = 1;
    claimed->state = BadgeState::CLAIMED;
    const Bytes nonce = claimed->clock.new_nonce();
    claimed->clock.apply(
        clock::ClockEnvelope("acme", credential::kid_of(anchor_pub), 1, NOW, NOW + 3600, nonce).sign_with(anchor));
  }

  // Both ends of a session on the current slot of `b`, from fixed keys.
  session::SecureSession attach(SoftBadge& b, PeerCred peer) const {
    const crypto::SecretBytes r(16, 0x11), k(16, 0x22);
    b.session().emplace(r, k, "badge");
    b.session_id() = Bytes(32, 0x33);
    b.peer_cred() = std::move(peer);
    return session::SecureSession(r, k, "durer");
  }
  PeerCred org_peer() const {
    return credential::Credential(credential::CredType::DURER, machine_pub, credential::kid_of(anchor_pub), "acme",
                                  credential::Scope::RELAY | credential::Scope::OBSERVE | credential::Scope::OPS,
                                  NOW - 3600, NOW + 86400)
        .signed_by(anchor);
  }

  Bytes hello() const {
    const Bytes eph_pub = crypto::public_bytes(pc_eph);
    return wire::Frame(m::PAIR_HELLO, {{m::P_MACHINE_PUB, machine_pub},
                                       {m::P_COMMIT, pairing::commit(eph_pub, Bytes(16, 7))},
                                       {m::P_TIME, wire::u64(NOW)}})
        .encode();
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void invariants(SoftBadge& b, KeyStore& store) {
  check((b.owner.has_value()) == (b.state == BadgeState::CLAIMED));
  const bool awaiting = b.state == BadgeState::ENROLL_AWAIT_HELLO || b.state == BadgeState::ENROLL_AWAIT_RESULT ||
                        b.state == BadgeState::ENROLL_AWAIT_CONFIRM;
  check(b._enroll.has_value() == awaiting);
  check(b._cur >= 0 && b._cur < MAX_SESSIONS && b._cur == b.clock.slot);
  // The pairing key lives only while a pairing waits for its reveal.
  if (!b._pair || b._pair->phase != "reveal") check(!store.exists(PAIR_HANDLE));
  // An open session has given up its ephemeral key.
  if (b.session() && !b._session_ctx()) check(!store.exists(b._session_handle()));
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const BadgeLinkError&) {
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const std::uint8_t pick = data[0] % 16;
  const Bytes in(data + 1, data + size);
  SoftBadge& c = *w.claimed;
  SoftBadge& u = *w.free;
  g_mono += 1;
  switch (pick) {
    case 0:
      guarded([&] { u._pair_hello(wire::Frame::decode(in), in); });
      break;
    case 1:
      guarded([&] {
        const Bytes hello = w.hello();
        g_mono += 200;  // any earlier pairing has expired
        u._pair_hello(wire::Frame::decode(hello), hello);
        u._pair_reveal(wire::Frame::decode(in), in);
      });
      break;
    case 2:
    case 3: {
      SoftBadge& b = pick == 2 ? c : u;
      guarded([&] {
        const Bytes msg1 = b.start_session(pick == 3);
        if (!in.empty() && (in[0] & 1)) {
          // Sealed under the agreed key, so the inner body is reached.
          const wire::Frame f1 = wire::Frame::decode(msg1);
          const Bytes eph_pub = crypto::public_bytes(w.pc_eph);
          transcript::Transcript tr(wire::bytes_of(m::SESSION_TRANSCRIPT));
          tr.append(msg1);
          Bytes salt_in = tr.hash();
          salt_in.insert(salt_in.end(), eph_pub.begin(), eph_pub.end());
          const Bytes salt2 = crypto::sha256(salt_in);
          const auto z = crypto::ecdh(w.pc_eph, f1.get(m::S_EPHEMERAL));
          const Bytes ct = channel::seal(z, salt2, wire::bytes_of(m::SESSION_HS_INFO), m::SESSION_MSG2,
                                         ByteView(in).subspan(1));
          const Bytes msg2 = wire::Frame(m::SESSION_MSG2, {{m::S_EPHEMERAL, eph_pub}, {m::S_CIPHERTEXT, ct}}).encode();
          b.handle_session_msg2(msg2);
        } else {
          b.handle_session_msg2(in);
        }
      });
      break;
    }
    case 4:
    case 5:
      guarded([&] {
        u.begin_enrollment();
        const Bytes eph_pub = crypto::public_bytes(w.console_eph);
        if (pick == 4) {
          u._enroll_handle_hello(wire::Frame::decode(in), in);
          return;
        }
        const Bytes hello = wire::Frame(m::ENROLL_HELLO, {{m::E_EPHEMERAL, eph_pub}, {m::E_NONCE, Bytes(16, 1)}}).encode();
        u._enroll_handle_hello(wire::Frame::decode(hello), hello);
        Bytes result = in;
        if (!in.empty() && (in[0] & 1)) {
          const auto z = crypto::ecdh(w.console_eph, w.free_store->public_key(BOOTSTRAP_HANDLE));
          const Bytes sealed = channel::seal(z, u._enroll->transcript.hash(), wire::bytes_of(m::ENROLL_KEY_INFO),
                                             m::ENROLL_RESULT, ByteView(in).subspan(1));
          result = wire::Frame(m::ENROLL_RESULT, {{m::E_CIPHERTEXT, sealed}}).encode();
        }
        u._enroll_handle_result(wire::Frame::decode(result), result);
      });
      u.cancel_enrollment();
      break;
    case 6:
      guarded([&] { c._take_clock(in); });
      break;
    case 7:
      guarded([&] { c._install_membership(in); });
      break;
    case 8:
      guarded([&] { u._take_local_time(in); });
      break;
    case 9: {
      Seconds t = 0;
      for (std::size_t i = 0; i < in.size() && i < 15; ++i) t = (t << 8) | in[i];
      guarded([&] { u._propose_time(t); });
      break;
    }
    case 10:
      guarded([&] { u.pair_enter_code(std::string(in.begin(), in.end())); });
      break;
    case 11:
      guarded([&] {
        const std::int64_t op = in.size() > 0 ? in[0] : 0;
        const std::int64_t outcome = in.size() > 1 ? in[1] : 0;
        c.notify_event(op, outcome, in.size() > 2 ? std::optional<std::int64_t>(in[2]) : std::nullopt);
      });
      break;
    case 12:
    case 13: {
      SoftBadge& b = pick == 12 ? c : u;
      const std::int64_t slot = !in.empty() && (in[0] & 1) ? 1 : 0;
      guarded([&] {
        const auto guard = b._on_slot(slot);
        b.on_ble_frame(ByteView(in).subspan(in.empty() ? 0 : 1));
      });
      break;
    }
    case 14: {
      if (in.empty()) break;
      SoftBadge& b = (in[0] & 2) ? u : c;
      session::SecureSession pc = w.attach(b, (in[0] & 2) ? PeerCred(pairing::PairedPeer{w.machine_pub}) : w.org_peer());
      const std::int64_t channel = in[0] & 1;
      const Bytes frame = pc.seal(ByteView(in).subspan(1), channel);
      std::optional<Bytes> answer;
      guarded([&] { answer = b.on_ble_frame(frame); });
      // A genuine frame is always answered on its channel; a release that
      // ended the session still answered first.
      check(answer.has_value());
      const auto opened = pc.open(*answer);
      check(opened.first == channel && !opened.second.empty());
      break;
    }
    case 15: {
      session::SecureSession pc = w.attach(c, w.org_peer());
      const auto marks = c.session()->recv_seq();
      const bool fast = c.frame_fast(in);
      (void)fast;
      check(c.session()->recv_seq() == marks);
      const auto answer = c.on_ble_frame(pc.seal(Bytes{m::MGMT_GET_STATUS}, session::CH_MGMT));
      check(answer.has_value() && pc.open(*answer).second.at(0) == m::MGMT_GET_STATUS);
      break;
    }
  }
  invariants(c, *w.claimed_store);
  invariants(u, *w.free_store);
  return 0;
}
