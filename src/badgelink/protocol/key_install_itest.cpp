// BRIDGE_KEY_INSTALL frames against python3-cryptography (ECDH, HKDF,
// AES-CCM): a frame it builds from a fixed ephemeral key unwraps here, and one
// made by wrap unwraps there, recv_seq -1 travelling as 00 00 00 00.
#include <gtest/gtest.h>

#include "badgelink/protocol/key_install.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::badgelink::key_install {
namespace {

// Input: "wrap bridge_pub eph_scalar session_id route k_relay send recv" prints
// a frame; "unwrap bridge_scalar frame" prints "sid route k_relay send recv
// recv_wire".
constexpr const char* kPeer = R"(import sys, struct, hashlib
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric import ec
LABEL = b"talvenor/badgelink/bridge-key-install/v1"
def tlv(tag, v): return struct.pack(">BH", tag, len(v)) + v
def fields(b):
    off, out = 0, {}
    while off < len(b):
        tag, n = struct.unpack(">BH", b[off:off + 3]); out[tag] = b[off + 3:off + 3 + n]; off += 3 + n
    return out
def point(key): return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
def kek(z, eph, bridge, sid):
    return HKDF(hashes.SHA256(), 16, hashlib.sha256(eph + bridge).digest(), LABEL + sid).derive(z)
for line in open(sys.argv[1]):
    w = line.split()
    if w[0] == "wrap":
        bridge = bytes.fromhex(w[1])
        eph = ec.derive_private_key(int(w[2], 16), ec.SECP256R1())
        sid, route, k = bytes.fromhex(w[3]), bytes.fromhex(w[4]), bytes.fromhex(w[5])
        send, recv = int(w[6]), int(w[7])
        z = eph.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bridge))
        inner = tlv(1, k) + tlv(2, struct.pack(">I", send)) + tlv(3, struct.pack(">I", recv + 1))
        ct = AESCCM(kek(z, point(eph), bridge, sid), tag_length=8).encrypt(bytes(13), inner, b"\x40" + sid + route)
        print((bytes([0xCB, 0x40]) + tlv(1, point(eph)) + tlv(2, sid) + tlv(3, route) + tlv(4, ct)).hex())
    else:
        key = ec.derive_private_key(int(w[1], 16), ec.SECP256R1())
        f = bytes.fromhex(w[2])
        assert f[:2] == bytes([0xCB, 0x40]) and len(f) == 158
        top = fields(f[2:])
        eph, sid, route = top[1], top[2], top[3]
        z = key.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), eph))
        inner = fields(AESCCM(kek(z, eph, point(key), sid), tag_length=8).decrypt(bytes(13), top[4], b"\x40" + sid + route))
        print(sid.hex(), route.hex(), inner[1].hex(), struct.unpack(">I", inner[2])[0],
              struct.unpack(">I", inner[3])[0] - 1, inner[3].hex())
)";

// Bad hex throws instead of yielding an empty value, so a mistyped constant or a garbled line from
// the peer stops the run at its cause and not in a later comparison.
Bytes unhex(const std::string& h) {
  const auto raw = core::hex_decode(h);
  if (!raw) throw std::logic_error("bad hex: " + h);
  return Bytes(raw->begin(), raw->end());
}

// Fixed keys, so a failure reproduces.
const Bytes kBridgeScalar = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// Passed to the peer as hex, where Python reads it as a big-endian integer, and loaded here
// through load_private, so both sides can derive the same ephemeral point from it.
const Bytes kEphScalar = unhex("0b1a2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");

// Runs the two directions in turn. A round trip through wrap and unwrap alone would miss a mistake
// made the same way in both, such as a wrong label or salt order; the Python peer derives the key
// and lays out the fields on its own.
TEST(KeyInstallPeer, PythonCryptographyWrapsAndUnwrapsWithUs) {
  if (!testing::python_has("cryptography")) GTEST_SKIP() << "python3-cryptography is not installed";
  const auto bridge = crypto::load_private(kBridgeScalar);
  const Bytes bridge_pub = crypto::public_bytes(bridge);
  const Bytes sid(32, 0xA5), route = {0xC0, 0x01, 0xD0, 0x0D, 0x00, 0x07};
  const Bytes k_relay = unhex("00112233445566778899aabbccddeeff");

  // Theirs -> ours.
  const auto theirs = testing::python_lines(kPeer, "wrap " + core::hex_encode(bridge_pub) + " " +
                                                       core::hex_encode(kEphScalar) + " " + core::hex_encode(sid) +
                                                       " " + core::hex_encode(route) + " " +
                                                       core::hex_encode(k_relay) + " 5 -1\n");
  // One "wrap" command prints one line. This has to be an ASSERT, because theirs[0] is read next.
  ASSERT_EQ(theirs.size(), 1u);
  const Bytes frame = unhex(theirs[0]);
  // 2 header bytes, then four fields with 3 bytes of tag and length each: 68 for the point, 35 for
  // the session id, 9 for the route and 44 for the 41-byte ciphertext, 158 together.
  EXPECT_EQ(frame.size(), 158u);
  int calls = 0;
  // Captures by reference, so it must not outlive `calls` and `bridge`. The secret is copied out
  // because Ecdh returns plain Bytes.
  const Ecdh ecdh = [&](std::span<const std::uint8_t> point) {
    ++calls;
    const auto z = crypto::ecdh(bridge, point);
    return Bytes(z.begin(), z.end());
  };
  const KeyInstall got = unwrap(frame, ecdh, bridge_pub);
  EXPECT_EQ(calls, 1);
  // The peer packed recv -1 as -1 + 1 = 0, and unwrap has to take the one off again to compare
  // equal here.
  EXPECT_EQ(got, (KeyInstall{sid, route, {core::secret_copy(k_relay), 5, -1}}));
  EXPECT_EQ(wire::Frame::decode(frame).get(messages::B_EPHEMERAL),
            crypto::public_bytes(crypto::load_private(kEphScalar)));

  // Ours -> theirs.
  const std::string cases[][3] = {{"0", "-1", "00000000"}, {"17", "4294967294", "ffffffff"}, {"4294967295", "3", "00000004"}};
  // The commands are collected first, so a single run of the script opens the three frames.
  std::string input;
  for (const auto& c : cases) {
    // stoll, because 4294967295 does not fit a 32-bit long, which is what long is on some
    // platforms.
    const KeyInstall install{sid, route, {core::secret_copy(k_relay), std::stoll(c[0]), std::stoll(c[1])}};
    input += "unwrap " + core::hex_encode(kBridgeScalar) + " " + core::hex_encode(wrap(install, bridge_pub)) + "\n";
  }
  // The script asserts the CB 40 header and the 158-byte length before it decrypts, so a frame of
  // another shape ends the script early and shows up as missing lines.
  const auto opened = testing::python_lines(kPeer, input);
  // The loop below runs to opened.size() and indexes `cases` with it, so surplus output has to
  // stop the test here.
  ASSERT_EQ(opened.size(), std::size(cases));
  for (std::size_t i = 0; i < opened.size(); ++i) {
    // The last column is the raw recv field, which pins the offset itself and not just the value
    // after the peer's subtraction: 3 must read 00000004, and 4294967294 must read ffffffff.
    EXPECT_EQ(opened[i], core::hex_encode(sid) + " " + core::hex_encode(route) + " " + core::hex_encode(k_relay) +
                             " " + cases[i][0] + " " + cases[i][1] + " " + cases[i][2]);
  }
}

}  // namespace
}  // namespace talvenor::badgelink::key_install
