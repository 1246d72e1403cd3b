// SESSION_DATA frames against python3-cryptography's AES-CCM: frames it seals
// from fixed keys open in our session of the other role, and ours open there.
#include <gtest/gtest.h>

#include <sstream>

#include "badgelink/protocol/session.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::badgelink::session {
namespace {

constexpr const char* kKeyRelay = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKeyMgmt = "f0e0d0c0b0a090807060504030201000";

// The first line holds the relay and management keys. Then lines "seal dir
// channel seq hex" print a frame; "open dir hex" print "channel seq plaintext"
// of a frame sealed with direction dir.
constexpr const char* kPeer = R"(import sys, struct
from cryptography.hazmat.primitives.ciphers.aead import AESCCM
lines = open(sys.argv[1]).read().splitlines()
keys = dict(enumerate(bytes.fromhex(k) for k in lines[0].split()))
def tlv(tag, v): return struct.pack(">BH", tag, len(v)) + v
def nonce(d, ch, seq): return bytes([d, ch]) + struct.pack(">I", seq) + bytes(7)
for line in lines[1:]:
    w = line.split()
    if w[0] == "seal":
        d, ch, seq = int(w[1]), int(w[2]), int(w[3])
        pt = bytes.fromhex(w[4]) if len(w) > 4 else b""
        ct = AESCCM(keys[ch], tag_length=8).encrypt(nonce(d, ch, seq), pt, bytes([ch]))
        print((bytes([0xCB, 0x33]) + tlv(2, ct) + tlv(5, struct.pack(">I", seq)) + tlv(6, bytes([ch]))).hex())
    else:
        d, f = int(w[1]), bytes.fromhex(w[2])
        assert f[:2] == bytes([0xCB, 0x33])
        off, fields = 2, {}
        while off < len(f):
            tag, n = struct.unpack(">BH", f[off:off + 3]); fields[tag] = f[off + 3:off + 3 + n]; off += 3 + n
        ch, seq = fields[6][0], struct.unpack(">I", fields[5])[0]
        pt = AESCCM(keys[ch], tag_length=8).decrypt(nonce(d, ch, seq), fields[2], bytes([ch]))
        print(ch, seq, pt.hex() or "-")
)";

Bytes unhex(const std::string& h) {
  const auto raw = core::hex_decode(h);
  if (!raw) throw std::logic_error("bad hex: " + h);
  return Bytes(raw->begin(), raw->end());
}
SecretBytes secret(const char* h) {
  const Bytes b = unhex(h);
  return SecretBytes(b.begin(), b.end());
}

std::vector<std::string> peer(const std::string& input) {
  return testing::python_lines(kPeer, std::string(kKeyRelay) + " " + kKeyMgmt + "\n" + input);
}

TEST(SessionPeer, PythonCryptographyFramesOpenHereAndOursThere) {
  if (!testing::python_has("cryptography")) GTEST_SKIP() << "python3-cryptography is not installed";
  // Theirs, sealed as the badge (direction 0), open in our durer session.
  std::string input;
  const struct {
    std::int64_t channel, seq;
    std::string pt;
  } theirs[] = {{0, 0, "68656c6c6f"}, {1, 0, "00"}, {0, 1, ""}, {0, 7, "ff00ff"}, {1, 4294967294, "abcd"}};
  for (const auto& c : theirs) {
    input += "seal 0 " + std::to_string(c.channel) + " " + std::to_string(c.seq) + " " + c.pt + "\n";
  }
  const auto frames = peer(input);
  ASSERT_EQ(frames.size(), std::size(theirs));
  SecureSession durer(secret(kKeyRelay), secret(kKeyMgmt), "durer");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto [channel, pt] = durer.open(unhex(frames[i]));
    EXPECT_EQ(channel, theirs[i].channel);
    EXPECT_EQ(core::hex_encode(pt), theirs[i].pt);
  }
  EXPECT_EQ(durer.recv_seq().at(CH_RELAY), 7);
  EXPECT_EQ(durer.recv_seq().at(CH_MGMT), 4294967294);

  // Ours, sealed as durer (direction 1), open there.
  SecureSession ours(secret(kKeyRelay), secret(kKeyMgmt), "durer", {{CH_MGMT, 41}});
  input.clear();
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    const std::int64_t channel = i % 2;
    const Bytes pt(static_cast<std::size_t>(i * 11), static_cast<std::uint8_t>(i));
    input += "open 1 " + core::hex_encode(ours.seal(pt, channel)) + "\n";
    expected.push_back(std::to_string(channel) + " " + std::to_string(channel ? 41 + i / 2 : i / 2) + " " +
                       (pt.empty() ? "-" : core::hex_encode(pt)));
  }
  EXPECT_EQ(peer(input), expected);
}

}  // namespace
}  // namespace talvenor::badgelink::session
