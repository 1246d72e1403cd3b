// Attested status against python3-ecdsa: it signs the 92 signing bytes of a
// status TLV with a badge key; open_attested accepts the body, refuses another
// nonce with "ECDSA verification failed" and parses nothing then.
#include <gtest/gtest.h>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/status.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::badgelink::status {
namespace {

Bytes unhex(const std::string& h) {
  const auto raw = core::hex_decode(h);
  // Throwing makes a mistyped constant or unexpected Python output end the test here, not later as
  // a puzzling signature failure.
  if (!raw) throw std::logic_error("bad hex: " + h);
  return Bytes(raw->begin(), raw->end());
}

TEST(StatusPeer, PythonEcdsaSignedStatusOpensOnlyUnderItsNonce) {
  if (!testing::python_has("ecdsa")) GTEST_SKIP() << "python3-ecdsa is not installed";
  const Bytes scalar = unhex("1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988");
  // Python gets the same scalar on its input lines, so its signatures must verify under the public
  // key derived here.
  const Bytes owner_pub = crypto::public_bytes(crypto::load_private(scalar));
  namespace m = messages;
  const Bytes good = wire::encode_tlv({{m::ST_STATE, wire::bytes_of("claimed")},
                                       {m::ST_ORG, wire::bytes_of("org")},
                                       {m::ST_EPOCH, wire::u32(2)},
                                       {m::ST_RELAY_ENDPOINT, Bytes{1}},
                                       {m::ST_CLOCK_NOW, wire::u64(99)},
                                       {m::ST_CLOCK_EPOCH, wire::u32(1)},
                                       {m::ST_CLOCK_FLAGS, Bytes{0}},
                                       {m::ST_CMD_COUNTER, wire::u64(5)},
                                       {m::ST_FIND, Bytes{1, 0, 0, 0, 3}},
                                       {m::ST_MESSAGE, Bytes{0, 0, 0, 9, 2, 0, 0, 0, 4}}});
  // Well-formed as TLV (tag 1, length 1, 'x') but without tag 2, so decoding succeeds and
  // parse_status then throws on the missing org.
  const Bytes malformed = {1, 0, 1, 'x'};
  const Bytes nonce(24, 0x6E), other_nonce(24, 0x6F);
  std::string input;
  for (const Bytes* tlv : {&good, &malformed}) {
    // One line per TLV, the scalar and the signing bytes in hex with a space between, which is
    // what the script splits on. The order carries over: sigs[0] belongs to good, sigs[1] to
    // malformed.
    input += core::hex_encode(scalar) + " " + core::hex_encode(signing_bytes(nonce, *tlv)) + "\n";
  }
  // The script names SHA-256 because the library's own default is SHA-1, and sigencode_string
  // gives r and s as 64 raw bytes, the width that ecdsa_verify demands, where DER would vary in
  // length.
  const auto sigs = testing::python_lines(R"(import sys, hashlib, ecdsa
from ecdsa.util import sigencode_string
for line in open(sys.argv[1]):
    d, msg = line.split()
    sk = ecdsa.SigningKey.from_string(bytes.fromhex(d), curve=ecdsa.NIST256p)
    print(sk.sign(bytes.fromhex(msg), hashfunc=hashlib.sha256, sigencode=sigencode_string).hex())
)",
                                          input);
  // Fatal on purpose: sigs[0] and sigs[1] are indexed below and would be out of range if the
  // script printed less.
  ASSERT_EQ(sigs.size(), 2u);
  const Bytes body = encode_attested(good, unhex(sigs[0]));
  EXPECT_EQ(open_attested(owner_pub, nonce, body), parse_status(good));
  // A try block instead of EXPECT_THROW, because the message has to be compared as well as the
  // class.
  try {
    open_attested(owner_pub, other_nonce, body);
    ADD_FAILURE() << "accepted another nonce";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "ECDSA verification failed");
  }
  // The malformed TLV is signed: under its nonce the parse fails, under
  // another the signature does, so the body was never parsed.
  const Bytes bad_body = encode_attested(malformed, unhex(sigs[1]));
  // WireFormatError can only come from the parse here, since the signature is right for this nonce
  // and TLV; it shows that the next refusal is not due to a bad signature from Python.
  EXPECT_THROW(open_attested(owner_pub, nonce, bad_body), WireFormatError);
  try {
    open_attested(owner_pub, other_nonce, bad_body);
    ADD_FAILURE() << "accepted another nonce";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "ECDSA verification failed");
  }
}

}  // namespace
}  // namespace talvenor::badgelink::status
