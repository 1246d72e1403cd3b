// Signed commands, receipts and sealed answers against python3-cryptography:
// its struct-built signing bytes equal ours, each side verifies the other's
// signature (r‖s here, DER there), a sealed answer made there from a fixed
// ephemeral key opens here and ours opens there, and a reply signed there
// opens with open_reply.
#include <gtest/gtest.h>

#include <sstream>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::badgelink::command {
namespace {

std::string hex(ByteView b) { return core::hex_encode(b); }
// Throws instead of returning empty bytes, so a garbled line from the script fails the test as bad
// hex and not as a puzzling mismatch further on.
Bytes unhex(const std::string& h) {
  const auto raw = core::hex_decode(h);
  if (!raw) throw std::invalid_argument("bad hex from python3");
  return wire::bytes_of(*raw);
}

// Input is read by position, v[0] to v[17], and results come back as seven lines, so the C++
// stream and the out[] indexes must change together with this text. f() rebuilds a field from a
// one-byte tag, a two-byte big-endian length and the value. For sealing, SHA-256 of the encoded
// command serves twice: as the HKDF salt and as the AES-CCM associated data. The CCM nonce is
// thirteen zero bytes, which is sound only because each ephemeral key gives a new AES key. The
// slices 4:69 and 72: step over the type byte and the two field headers.
constexpr const char* kScript = R"PY(
import hashlib, struct, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

v = [l.strip() for l in open(sys.argv[1])]
anchor = ec.derive_private_key(int(v[0], 16), ec.SECP256R1())
badge = ec.derive_private_key(int(v[1], 16), ec.SECP256R1())
envelope = ec.derive_private_key(int(v[2], 16), ec.SECP256R1())
ours_sb, ours_sig = bytes.fromhex(v[3]), bytes.fromhex(v[4])
org, issuer, badge_kid = v[5].encode(), bytes.fromhex(v[6]), bytes.fromhex(v[7])
counter, t_issue, not_after, op = int(v[8]), int(v[9]), int(v[10]), int(v[11])
body, seal_to, encoded = bytes.fromhex(v[12]), bytes.fromhex(v[13]), bytes.fromhex(v[14])
our_sealed, eph_scalar, answer = bytes.fromhex(v[15]), int(v[16], 16), bytes.fromhex(v[17])

def f(tag, value):
    return struct.pack('>BH', tag, len(value)) + value
sb = (b'talvenor/badgelink/command/v1' + f(1, b'\x01') + f(2, org) + f(3, issuer) + f(4, badge_kid)
      + f(5, struct.pack('>Q', counter)) + f(6, struct.pack('>Q', t_issue)) + f(7, struct.pack('>Q', not_after))
      + f(8, bytes([op])) + f(9, body) + f(0x0b, seal_to))
print('same' if sb == ours_sb else 'differ')
r, s = int.from_bytes(ours_sig[:32], 'big'), int.from_bytes(ours_sig[32:], 'big')
anchor.public_key().verify(encode_dss_signature(r, s), sb, ec.ECDSA(hashes.SHA256()))
print('verified')
try:
    der, rule = anchor.sign(sb, ec.ECDSA(hashes.SHA256(), deterministic_signing=True)), 'deterministic'
except TypeError:  # older python3-cryptography: random nonces
    der, rule = anchor.sign(sb, ec.ECDSA(hashes.SHA256())), 'random'
r, s = decode_dss_signature(der)
print(rule + ' ' + (r.to_bytes(32, 'big') + s.to_bytes(32, 'big')).hex())

salt = hashlib.sha256(encoded).digest()
label = b'talvenor/badgelink/sealed-answer/v1' + b'\x4a'
def key_of(z):
    return HKDF(algorithm=hashes.SHA256(), length=16, salt=salt, info=label).derive(z)
eph = ec.derive_private_key(eph_scalar, ec.SECP256R1())
eph_pub = eph.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
z = eph.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), seal_to))
ct = AESCCM(key_of(z), tag_length=8).encrypt(b'\x00' * 13, answer, salt)
print((b'\x4a' + f(1, eph_pub) + f(2, ct)).hex())
assert our_sealed[0] == 0x4a and our_sealed[1:4] == b'\x01\x00\x41'
their_eph = our_sealed[4:69]
ct = our_sealed[72:]
z = envelope.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), their_eph))
print(AESCCM(key_of(z), tag_length=8).decrypt(b'\x00' * 13, ct, salt).hex())

result = b'\x4c\x01'
rb = b'talvenor/badgelink/command-receipt/v1' + hashlib.sha256(encoded).digest() + hashlib.sha256(result).digest()
print(rb.hex())
r, s = decode_dss_signature(badge.sign(rb, ec.ECDSA(hashes.SHA256())))
print((f(1, struct.pack('>Q', counter)) + f(2, result) + f(3, r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))).hex())
)PY";

TEST(CommandPeer, Python3CryptographyAgrees) {
  // Skipping keeps machines without the Python package green; the agreement checks below then have
  // not run at all.
  if (!testing::python_has("cryptography")) GTEST_SKIP() << "python3-cryptography is not installed";
  // `eph` is handed to the script for its sealing, while our own sealing uses a separate ephemeral
  // key made further down.
  const crypto::PrivateKey anchor = crypto::generate_p256(), badge = crypto::generate_p256(),
                           envelope = crypto::generate_p256(), eph = crypto::generate_p256();
  const Bytes anchor_pub = crypto::public_bytes(anchor), badge_pub = crypto::public_bytes(badge),
              envelope_pub = crypto::public_bytes(envelope), eph_pub = crypto::public_bytes(eph);
  // The values reach for edges: the org id holds a two-byte UTF-8 character, so its length counts
  // bytes and not characters, and the window is exactly the longest allowed, 1000 to 605800. The
  // nonce stays empty, so field 0x0A is absent and the script's hand-built bytes go straight from
  // 0x09 to 0x0B.
  const SignedCommand cmd("org-\xc3\xa9", credential::kid_of(anchor_pub), credential::kid_of(badge_pub), 42, 1000,
                          1000 + MAX_COMMAND_WINDOW, messages::MGMT_VENDOR, Bytes{0xC8, 0x01}, {}, COMMAND_VERSION,
                          {}, envelope_pub);
  // sign_with returns a new object; `cmd` stays unsigned and still supplies the fields and signing
  // bytes sent to the script.
  const SignedCommand signed_cmd = cmd.sign_with(anchor);
  const Bytes encoded = signed_cmd.encode();
  // With the 8-byte tag the ciphertext field is 1032 bytes, 0x0408, so both length bytes are
  // non-zero and a swapped byte order would show.
  const Bytes answer(1024, 0x7E);
  const crypto::PrivateKey ours_eph = crypto::generate_p256();
  // Our ephemeral private key with the envelope's public key gives the same secret as the script's
  // envelope private key with our ephemeral public key.
  const auto z = crypto::ecdh(ours_eph, envelope_pub);
  const Bytes our_sealed = seal_answer(crypto::public_bytes(ours_eph), Bytes(z.begin(), z.end()), encoded, answer);
  const auto scalar = [](const crypto::PrivateKey& k) {
    const auto s = crypto::private_scalar(k);
    return hex(Bytes(s.begin(), s.end()));
  };
  // One value per line, in the order of the script's v[0] to v[17]. A value added in the middle
  // shifts all later indexes there.
  std::ostringstream in;
  in << scalar(anchor) << "\n" << scalar(badge) << "\n" << scalar(envelope) << "\n" << hex(cmd.signing_bytes()) << "\n"
     << hex(signed_cmd.signature()) << "\n" << cmd.org_id() << "\n" << hex(cmd.issuer_kid()) << "\n"
     << hex(cmd.badge_kid()) << "\n" << cmd.counter() << "\n" << cmd.t_issue() << "\n" << cmd.not_after() << "\n"
     << cmd.op() << "\n" << hex(cmd.body()) << "\n" << hex(envelope_pub) << "\n" << hex(encoded) << "\n"
     << hex(our_sealed) << "\n" << scalar(eph) << "\n" << hex(answer) << "\n";
  const auto out = testing::python_lines(kScript, in.str());
  // Fatal on purpose, because the checks below index up to out[6].
  ASSERT_EQ(out.size(), 7U);
  EXPECT_EQ(out[0], "same");
  // The script prints this word only after its verify call returns; a bad signature raises there
  // and ends the output early.
  EXPECT_EQ(out[1], "verified");
  // Signed there; deterministically, the same nonce rule gives our very signature.
  const std::size_t space = out[2].find(' ');
  // Guards the substr calls: npos + 1 wraps to 0 and would feed the whole line to unhex.
  ASSERT_NE(space, std::string::npos);
  const Bytes their_sig = unhex(out[2].substr(space + 1));
  // With random nonces two valid signatures over the same bytes differ, so equality is asked for
  // only in the deterministic case; the verification below covers both.
  if (out[2].substr(0, space) == "deterministic") {
    EXPECT_EQ(their_sig, signed_cmd.signature());
  }
  // Same fields as `cmd` with only the signature replaced, so its signing bytes are the ones the
  // script signed.
  const SignedCommand theirs(cmd.org_id(), cmd.issuer_kid(), cmd.badge_kid(), cmd.counter(), cmd.t_issue(),
                             cmd.not_after(), cmd.op(), cmd.body(), their_sig, cmd.version(), cmd.nonce(),
                             cmd.seal_to());
  // verify returns nothing and throws on failure, so an escaping exception is what fails the test
  // here.
  SignedCommand::decode(theirs.encode()).verify(anchor_pub);
  // Sealed there from a fixed ephemeral key; opened here.
  const Bytes their_sealed = unhex(out[3]);
  // The point starts at offset 4, after the type byte, the tag and the two length bytes, and its
  // 65 bytes end at 69.
  EXPECT_EQ(Bytes(their_sealed.begin() + 4, their_sealed.begin() + 69), eph_pub);
  const Ecdh with_envelope = [&](ByteView p) {
    const auto s = crypto::ecdh(envelope, p);
    return Bytes(s.begin(), s.end());
  };
  // `encoded` has to be the very bytes the script hashed, as the key and the associated data both
  // come from them.
  EXPECT_EQ(open_sealed(with_envelope, encoded, their_sealed), answer);
  EXPECT_EQ(unhex(out[4]), answer);
  // Receipt bytes and a reply signed there.
  EXPECT_EQ(unhex(out[5]), receipt_bytes(encoded, Bytes{0x4C, 0x01}));
  // The reply is checked with the badge's key, not the anchor's: the anchor signs commands, the
  // badge signs answers.
  const CommandReceipt r = open_reply(badge_pub, encoded, unhex(out[6]));
  EXPECT_EQ(r.counter, 42U);
  // kind() reads the first byte of the answer, 0x4C here, and not the op of the command, which was
  // a vendor one.
  EXPECT_EQ(r.kind(), messages::MGMT_SET_POLICY);
}

}  // namespace
}  // namespace talvenor::badgelink::command
