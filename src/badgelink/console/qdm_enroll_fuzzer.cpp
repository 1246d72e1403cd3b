// Fuzzed frames and typed codes into enrollment sessions in each phase, each
// phase reached by a scripted good badge: the session's own errors only, and
// the session unchanged by every refusal but a counted wrong code.
//
// Input: byte 0 picks the phase (AWAIT_ID, AWAIT_CODE, AWAIT_RECEIPT, DONE,
// FAILED), byte 1 the action (a frame as given, the phase's good frame with
// the rest XORed in, or a typed code); the rest is the frame, mask or code.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/console/qdm_enroll.h"

using namespace talvenor::badgelink;
namespace m = messages;
using crypto::Bytes;
using crypto::ByteView;
using qdm_enroll::EnrollmentSession;

namespace {

const qdm_ca::OrgCA& ca() {
  static const auto org =
      std::make_unique<qdm_ca::OrgCA>(qdm_ca::OrgCA::create("acme", std::make_shared<InMemoryKeyStore>()));
  return *org;
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The badge's half of one enrollment, with fixed keys.
struct Badge {
  crypto::PrivateKey bootstrap = crypto::generate_p256();
  crypto::PrivateKey owner = crypto::generate_p256();
  crypto::PrivateKey device = crypto::generate_p256();
  transcript::Transcript tr{wire::bytes_of(m::ENROLL_TRANSCRIPT)};
  crypto::SecretBytes z;
  Bytes info = wire::bytes_of(m::ENROLL_KEY_INFO);

  Bytes identify(ByteView hello) {
    z = crypto::ecdh(bootstrap, wire::Frame::decode(hello).get(m::E_EPHEMERAL));
    tr.append(hello);
    const Bytes t1 = tr.hash();
    const wire::Fields inner = {
        {m::E_OWNER_PUB, crypto::public_bytes(owner)},
        {m::E_DEVICE_PUB, crypto::public_bytes(device)},
        {m::E_POP_OWNER, crypto::ecdsa_sign(owner, cat({wire::bytes_of(m::POP_OWNER_CONTEXT), t1}))},
        {m::E_POP_DEVICE, crypto::ecdsa_sign(device, cat({wire::bytes_of(m::POP_DEVICE_CONTEXT), t1}))}};
    Bytes out = wire::Frame(m::ENROLL_ID, {{m::E_CIPHERTEXT, channel::seal(z, t1, info, m::ENROLL_ID,
                                                                            wire::encode_tlv(inner))}})
                    .encode();
    tr.append(out);
    return out;
  }
  std::string code() const { return claim::claim_code(z, tr.hash()); }
  Bytes receipt(ByteView result) {
    const wire::Frame f = wire::Frame::decode(result);
    const wire::TlvFields body =
        wire::decode_tlv(channel::open_(z, tr.hash(), info, m::ENROLL_RESULT, f.get(m::E_CIPHERTEXT)));
    tr.append(result);
    const Bytes t3 = tr.hash();
    const Bytes rh = crypto::sha256(body.at(m::E_MEMBERSHIP));
    const Bytes inner = wire::encode_tlv(
        {{m::E_RECEIPT_SIG, crypto::ecdsa_sign(owner, cat({wire::bytes_of(m::RECEIPT_CONTEXT), t3, rh}))},
         {m::E_RESULT_HASH, rh}});
    return wire::Frame(m::ENROLL_RECEIPT, {{m::E_CIPHERTEXT, channel::seal(z, t3, info, m::ENROLL_RECEIPT, inner)}})
        .encode();
  }
};

// One session per phase, built once; each run works on a copy.
struct Scene {
  std::optional<EnrollmentSession> session;
  Bytes good_frame;  // the frame the phase takes (or the last one, for the final phases)
};

Scene build(int phase) {
  Badge badge;
  Scene scene;
  scene.session.emplace(ca(), Bytes{1, 2, 3, 4, 5, 6}, crypto::public_bytes(badge.bootstrap),
                        qdm_enroll::SessionOptions{.clock = [] { return std::int64_t{1}; }});
  EnrollmentSession& s = *scene.session;
  const Bytes hello = s.start();
  const Bytes id = badge.identify(hello);
  scene.good_frame = id;
  if (phase == 0) return scene;
  s.handle(id);
  if (phase == 4) {
    for (int i = 0; i < 5; ++i) {
      try {
        s.enter_code("x");
      } catch (const ClaimCodeError&) {
      }
    }
    return scene;
  }
  if (phase == 1) return scene;
  const Bytes result = s.enter_code(badge.code());
  scene.good_frame = badge.receipt(result);
  if (phase == 2) return scene;
  s.handle(scene.good_frame);
  return scene;
}

const Scene& scene(int phase) {
  static const Scene scenes[5] = {build(0), build(1), build(2), build(3), build(4)};
  return scenes[phase];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int phase = data[0] % 5;
  const int action = data[1] % 3;
  const ByteView rest(data + 2, size - 2);
  const Scene& base = scene(phase);
  EnrollmentSession s = *base.session;
  const Bytes before = s.to_state();
  const int attempts_before = s.attempts_left();
  try {
    if (action == 2) {
      s.enter_code(std::string(rest.begin(), rest.end()));
      // Only the right code passes, and only while a code is expected.
      if (phase != 1) std::abort();
    } else {
      Bytes frame(rest.begin(), rest.end());
      if (action == 1) {
        frame = base.good_frame;
        for (std::size_t i = 0; i < rest.size() && i < frame.size(); ++i) frame[i] ^= rest[i];
      }
      if (s.handle(frame)) std::abort();  // the session never answers a frame
    }
    return 0;
  } catch (const ClaimCodeError& e) {
    if (std::string_view(e.what()) == "wrong claim code") {
      if (phase != 1 || s.attempts_left() != attempts_before - 1 || e.attempts_left() != s.attempts_left()) {
        std::abort();
      }
      return 0;
    }
    if (std::string_view(e.what()) != "too many wrong codes" || phase != 4) std::abort();
  } catch (const BadgeLinkError&) {
  }
  if (s.to_state() != before) std::abort();
  return 0;
}
