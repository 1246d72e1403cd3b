// Signed commands and pairing derivations beside the bare calls they are made
// of, in the same run: decode plus verify of a find command against
// ecdsa_verify of its signing bytes; open_reply against two SHA-256 and one
// verify; seal_answer plus open_sealed of 1 KiB against two ECDH and a bare
// one-shot seal and open; the five pairing derivations against the same HKDF
// and HMAC calls.
#include <benchmark/benchmark.h>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/wire.h"

namespace {

using namespace talvenor::badgelink;
using crypto::Bytes;

// Times the command and pairing calls against the same cryptography put together by hand, so the
// gap within a pair is the cost of parsing, encoding and copying. The keys, one signed command and
// its signed reply live in a single Fixture that fx() builds on first use and the command, reply
// and sealing benchmarks share. Its members initialise in declaration order and depend on it:
// keys, public bytes, command, encoding, then reply. The pairing benchmarks use fixed byte strings
// instead. Hand-built inputs must follow the library's layout, or the two sides would no longer do
// the same work.
struct Fixture {
  crypto::PrivateKey anchor = crypto::generate_p256();
  crypto::PrivateKey badge = crypto::generate_p256();
  crypto::PrivateKey envelope = crypto::generate_p256();
  Bytes anchor_pub = crypto::public_bytes(anchor);
  Bytes badge_pub = crypto::public_bytes(badge);
  Bytes envelope_pub = crypto::public_bytes(envelope);
  command::SignedCommand find =
      command::SignedCommand("org-1", credential::kid_of(anchor_pub), credential::kid_of(badge_pub), 9, 1000, 1600,
                             messages::MGMT_FIND, notify::find_body(20))
          .sign_with(anchor);
  Bytes encoded = find.encode();
  Bytes result = {0x4C, 0x01};
  // The badge key signs a receipt over the encoded command and the result, so this reply fits only
  // these exact bytes. The 9 is the number also given to the command above.
  Bytes reply = command::encode_reply(9, result, crypto::ecdsa_sign(badge, command::receipt_bytes(encoded, result)));
};

// The first caller pays for key generation and signing; later calls only pass the check on the
// static.
Fixture& fx() {
  static Fixture f;
  return f;
}

// Copies a secret into ordinary Bytes. Both sealing benchmarks go through it, so the copy weighs
// equally on each.
Bytes vec(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }
// Borrows the characters without copying them, so the text must outlive the returned view.
crypto::ByteView view(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void BM_CommandDecodeVerify(benchmark::State& state) {
  for (auto _ : state) command::SignedCommand::decode(fx().encoded).verify(fx().anchor_pub);
}
BENCHMARK(BM_CommandDecodeVerify);

void BM_BareVerifyOfSigningBytes(benchmark::State& state) {
  // Built before the loop; BM_CommandDecodeVerify has to get from the encoded command to these
  // bytes on each pass.
  const Bytes sb = fx().find.signing_bytes();
  for (auto _ : state) crypto::ecdsa_verify(fx().anchor_pub, sb, fx().find.signature());
}
BENCHMARK(BM_BareVerifyOfSigningBytes);

void BM_OpenReply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(command::open_reply(fx().badge_pub, fx().encoded, fx().reply));
}
BENCHMARK(BM_OpenReply);

void BM_BareTwoShaOneVerify(benchmark::State& state) {
  // Held by value because the decoded TLV is a temporary that is gone after this statement.
  const Bytes sig = wire::decode_tlv(fx().reply).at(command::R_RECEIPT);
  for (auto _ : state) {
    // Rebuilds the receipt by hand: context, then the command's hash, then the result's, 64 bytes
    // after the context. Swapping the hashes would give a message the badge never signed.
    Bytes rb(command::RECEIPT_CONTEXT.begin(), command::RECEIPT_CONTEXT.end());
    const Bytes a = crypto::sha256(fx().encoded), b = crypto::sha256(fx().result);
    rb.insert(rb.end(), a.begin(), a.end());
    rb.insert(rb.end(), b.begin(), b.end());
    crypto::ecdsa_verify(fx().badge_pub, rb, sig);
  }
}
BENCHMARK(BM_BareTwoShaOneVerify);

const Bytes kAnswer(1024, 0x33);

void BM_SealAndOpen1KiB(benchmark::State& state) {
  // Made outside the loop, so key generation stays out of the figure and each pass costs two ECDH
  // operations.
  const crypto::PrivateKey eph = crypto::generate_p256();
  const Bytes eph_pub = crypto::public_bytes(eph);
  // open_sealed is not handed eph_pub; the peer point comes to this callback as its argument, and
  // the envelope private key stays on this side.
  const command::Ecdh open_with = [](crypto::ByteView p) { return vec(crypto::ecdh(fx().envelope, p)); };
  for (auto _ : state) {
    const Bytes sealed = command::seal_answer(eph_pub, vec(crypto::ecdh(eph, fx().envelope_pub)), fx().encoded, kAnswer);
    benchmark::DoNotOptimize(command::open_sealed(open_with, fx().encoded, sealed));
  }
}
BENCHMARK(BM_SealAndOpen1KiB);

void BM_BareTwoEcdhSealOpen1KiB(benchmark::State& state) {
  const crypto::PrivateKey eph = crypto::generate_p256();
  const Bytes eph_pub = crypto::public_bytes(eph);
  for (auto _ : state) {
    const Bytes salt = crypto::sha256(fx().encoded);
    const Bytes z1 = vec(crypto::ecdh(eph, fx().envelope_pub));
    const Bytes ct = channel::seal(z1, salt, view(command::SEAL_LABEL), messages::MGMT_SEALED_ANSWER, kAnswer);
    // Equals z1, since either private key with the other's public key gives the same secret; that
    // is why the open below can undo the seal. The salt is hashed again there, as an opener would
    // have to do for itself.
    const Bytes z2 = vec(crypto::ecdh(fx().envelope, eph_pub));
    benchmark::DoNotOptimize(
        channel::open_(z2, crypto::sha256(fx().encoded), view(command::SEAL_LABEL), messages::MGMT_SEALED_ANSWER, ct));
  }
}
BENCHMARK(BM_BareTwoEcdhSealOpen1KiB);

const Bytes kZ(32, 1), kTh(32, 2), kBase(32, 3), kSalt(32, 4);

void BM_PairingDerivations(benchmark::State& state) {
  const Bytes ticket = pairing::Ticket{Bytes(8, 1), Bytes(8, 2), 0, 86400, 1, 2}.encode();
  const Bytes role = wire::bytes_of("durer");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pairing::pair_code(kZ, kTh));
    benchmark::DoNotOptimize(pairing::session_keys(kZ, kTh));
    // These three form a chain: the badge key feeds the ticket key, which keys the session MAC.
    const auto kb = pairing::badge_key(kBase, 1, 2);
    const auto kt = pairing::ticket_key(kb, ticket);
    benchmark::DoNotOptimize(pairing::session_mac(kt, role, kSalt));
  }
}
BENCHMARK(BM_PairingDerivations);

void BM_BareHkdfHmac(benchmark::State& state) {
  const Bytes ticket = pairing::Ticket{Bytes(8, 1), Bytes(8, 2), 0, 86400, 1, 2}.encode();
  Bytes badge_info = wire::bytes_of(pairing::BADGE_KEY_INFO);
  // The arguments 1 and 2 of badge_key as big-endian 32-bit numbers, eight bytes in all.
  for (const std::uint8_t b : {0, 0, 0, 1, 0, 0, 0, 2}) badge_info.push_back(b);
  Bytes ticket_in = wire::bytes_of(pairing::TICKET_CONTEXT);
  ticket_in.insert(ticket_in.end(), ticket.begin(), ticket.end());
  Bytes mac_in = wire::bytes_of(pairing::TICKET_MAC_CONTEXT);
  for (const char c : std::string_view("durer")) mac_in.push_back(static_cast<std::uint8_t>(c));
  mac_in.insert(mac_in.end(), kSalt.begin(), kSalt.end());
  // The inputs were joined before the loop, so only four HKDF and two HMAC calls are timed. The
  // one session_keys call becomes two HKDF calls here, 16 bytes each.
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::hkdf(kZ, kTh, view(pairing::CODE_INFO), 4));
    benchmark::DoNotOptimize(crypto::hkdf(kZ, kTh, view(messages::SESSION_RELAY_INFO), 16));
    benchmark::DoNotOptimize(crypto::hkdf(kZ, kTh, view(messages::SESSION_MGMT_INFO), 16));
    const auto kb = crypto::hkdf(kBase, {}, badge_info, 32);
    Bytes kt = crypto::hmac_sha256(kb, ticket_in);
    // HMAC-SHA256 gives 32 bytes; the first 16 become the key of the last HMAC.
    kt.resize(16);
    benchmark::DoNotOptimize(crypto::hmac_sha256(kt, mac_in));
  }
}
BENCHMARK(BM_BareHkdfHmac);

}  // namespace
