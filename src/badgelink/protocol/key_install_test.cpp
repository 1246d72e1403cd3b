/*
 * Exercises wrap and unwrap from both ends with freshly generated keys. Frames come from wrap
 * itself, from a good frame with one outer field changed, or from a hand-sealed inner body, which
 * reaches the checks that run after decryption. A test bridge supplies the ECDH callback and
 * counts its calls, so the tests can tell whether a refusal came before or after the private key
 * was used. Expected errors are compared by class name and exact text, so rewording a message in
 * the module breaks these tests.
 */
#include "badgelink/protocol/key_install.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::key_install {
namespace {

using testing::raised;
using testing::Raised;

// Stands in for the bridge's side. `pub` is computed from `key`, so `key` must stay declared
// first. The function from ecdh() holds `this`: the Bridge has to outlive it and stay where it is.
// `calls` adds up over successive unwraps until a test resets it.
struct Bridge {
  crypto::PrivateKey key = crypto::generate_p256();
  Bytes pub = crypto::public_bytes(key);
  int calls = 0;
  Ecdh ecdh() {
    return [this](std::span<const std::uint8_t> point) {
      ++calls;
      const auto z = crypto::ecdh(key, point);
      return Bytes(z.begin(), z.end());
    };
  }
};

// The hand-built inner bodies further down repeat these defaults: key bytes 0x4B, send 12, and
// recv 9 written as 10 on the wire. Change them together.
KeyInstall sample(std::int64_t send_seq = 12, std::int64_t recv_seq = 9) {
  return KeyInstall{Bytes(32, 0x5E), Bytes{0xC0, 0xFF, 0xEE, 0x00, 0x11, 0x22},
                    session::RelayKeyMaterial{crypto::SecretBytes(16, 0x4B), send_seq, recv_seq}};
}

// The frame with one field replaced (or removed when `value` is absent).
Bytes with_field(const Bytes& frame, std::int64_t tag, std::optional<Bytes> value, std::int64_t type = -1) {
  // Works on the decoded fields and encodes again, so the lengths stay consistent and the refusal
  // comes from the field under test, not from broken framing.
  const auto f = wire::Frame::decode(frame);
  wire::Fields fields = f.fields();
  if (value) {
    // Also adds a tag the frame did not have, which is how the tests insert unknown fields such as
    // 5 and 9.
    fields[tag] = *value;
  } else {
    fields.erase(tag);
  }
  // A negative `type` means keep the frame's own message type.
  return wire::Frame(type < 0 ? f.msg_type() : type, fields).encode();
}

// A frame sealed under a hand-made inner body, as a peer might build it.
Bytes sealed_inner(const Bridge& bridge, const wire::Fields& inner, const KeyInstall& install) {
  // ECDH gives the same secret from either side, so this ephemeral private key with bridge.pub
  // matches what the bridge's callback computes from eph_pub. The tag therefore verifies, and what
  // unwrap reports is about the inner body.
  const auto eph = crypto::generate_p256();
  const Bytes eph_pub = crypto::public_bytes(eph);
  const auto z = crypto::ecdh(eph, bridge.pub);
  const Bytes ct = crypto::ccm_encrypt(_kek(z, eph_pub, bridge.pub, install.session_id), _ZERO_NONCE,
                                       _aad(install.session_id, install.route), wire::encode_tlv(inner));
  return wire::Frame(messages::BRIDGE_KEY_INSTALL, {{messages::B_EPHEMERAL, eph_pub},
                                                    {messages::B_SESSION_ID, install.session_id},
                                                    {messages::B_ROUTE, install.route},
                                                    {messages::B_CIPHERTEXT, ct}})
      .encode();
}

TEST(KeyInstall, WrapsAFreshFrameEachTimeAndUnwrapsToTheInput) {
  Bridge bridge;
  const KeyInstall install = sample();
  const Bytes a = wrap(install, bridge.pub);
  const Bytes b = wrap(install, bridge.pub);
  // 2 header bytes plus fields of 65, 32, 6 and 41 bytes, each behind 3 bytes of tag and length: 2
  // + 68 + 35 + 9 + 44.
  ASSERT_EQ(a.size(), 158u);
  const auto fa = wire::Frame::decode(a), fb = wire::Frame::decode(b);
  EXPECT_EQ(fa.msg_type(), messages::BRIDGE_KEY_INSTALL);
  EXPECT_EQ(fa.fields().size(), 4u);
  // The inner body is 19 + 7 + 7 = 33 bytes (a 16-byte key and two u32 values, each with its
  // 3-byte head), and the CCM tag adds 8.
  EXPECT_EQ(fa.get(messages::B_CIPHERTEXT).size(), 41u);
  // 0x04 marks an uncompressed SEC1 point.
  EXPECT_EQ(fa.get(messages::B_EPHEMERAL)[0], 0x04);
  // The CCM nonce is constant, so two frames must not share a key-encryption key. A new ephemeral
  // point per frame is what changes that key, even for identical input.
  EXPECT_NE(fa.get(messages::B_EPHEMERAL), fb.get(messages::B_EPHEMERAL));
  EXPECT_NE(fa.get(messages::B_CIPHERTEXT), fb.get(messages::B_CIPHERTEXT));
  EXPECT_EQ(fa.get(messages::B_SESSION_ID), fb.get(messages::B_SESSION_ID));
  EXPECT_EQ(fa.get(messages::B_ROUTE), install.route);
  EXPECT_EQ(unwrap(a, bridge.ecdh(), bridge.pub), install);
  EXPECT_EQ(unwrap(b, bridge.ecdh(), bridge.pub), install);
  // No memory of opened frames: the same frame opens again to an equal record.
  EXPECT_EQ(unwrap(a, bridge.ecdh(), bridge.pub), install);
  EXPECT_EQ(bridge.calls, 3);
}

// Opens the frame by hand to see the raw fields, since unwrap would hide an offset that both
// directions got wrong. send travels as it is, while recv travels plus one so that -1, nothing
// received yet, fits an unsigned field.
TEST(KeyInstall, SequenceNumbersTravelWithTheirOffsets) {
  Bridge bridge;
  const struct {
    std::int64_t send, recv;
    Bytes send_wire, recv_wire;
  } cases[] = {{0, -1, {0, 0, 0, 0}, {0, 0, 0, 0}},
               {7, 4294967294, {0, 0, 0, 7}, {0xFF, 0xFF, 0xFF, 0xFF}},
               {4294967295, 0, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 1}}};
  for (const auto& c : cases) {
    const KeyInstall install = sample(c.send, c.recv);
    const Bytes frame = wrap(install, bridge.pub);
    const auto f = wire::Frame::decode(frame);
    const auto eph = f.get(messages::B_EPHEMERAL);
    const auto z = crypto::ecdh(bridge.key, eph);
    const auto inner = wire::decode_tlv(crypto::ccm_decrypt(_kek(z, eph, bridge.pub, install.session_id), _ZERO_NONCE,
                                                            _aad(install.session_id, install.route),
                                                            f.get(messages::B_CIPHERTEXT)));
    EXPECT_EQ(inner.at(messages::B_SEND_SEQ), c.send_wire) << c.send;
    EXPECT_EQ(inner.at(messages::B_RECV_SEQ), c.recv_wire) << c.recv;
    EXPECT_EQ(unwrap(frame, bridge.ecdh(), bridge.pub), install);
  }
  // 4294967295 + 1 is 4294967296, one past u32. recv therefore ends one lower than send, at
  // 4294967294.
  EXPECT_EQ(raised([&] { wrap(sample(0, 4294967295), bridge.pub); }), Raised("WireFormatError", "u32 range"));
  // send has no offset, so -1 has no encoding.
  EXPECT_EQ(raised([&] { wrap(sample(-1, 0), bridge.pub); }), Raised("WireFormatError", "u32 range"));
}

TEST(KeyInstall, WrapChecksLengthsThenThePoint) {
  Bridge bridge;
  KeyInstall install = sample();
  install.session_id.pop_back();
  EXPECT_EQ(raised([&] { wrap(install, bridge.pub); }), Raised("WireFormatError", "session id must be 32 bytes"));
  install = sample();
  install.route.push_back(0);
  EXPECT_EQ(raised([&] { wrap(install, bridge.pub); }), Raised("WireFormatError", "route must be a 6-byte MAC"));
  EXPECT_EQ(raised([&] { wrap(sample(), Bytes(64, 4)); }),
            Raised("WireFormatError", "expected 65-byte uncompressed P-256 point, got 64"));
  // Right length and prefix, but x = y = 0 does not satisfy the P-256 equation, whose constant
  // term is not zero. It passes the format check and fails the curve check.
  Bytes off_curve(65, 0);
  off_curve[0] = 4;
  EXPECT_EQ(raised([&] { wrap(sample(), off_curve); }), Raised("CryptoError", "public key not on curve"));
  // A 15-byte relay key wraps, and the bridge refuses it.
  install = sample();
  // The relay key is sealed inside the ciphertext, so its length can be judged only after the
  // callback has run and the tag has verified.
  install.material.k_relay.pop_back();
  const Bytes frame = wrap(install, bridge.pub);
  EXPECT_EQ(raised([&] { unwrap(frame, bridge.ecdh(), bridge.pub); }),
            Raised("WireFormatError", "relay key must be 16 bytes"));
}

// `calls` marks where each refusal falls: 0 means before the callback, 1 after it. A missing
// ciphertext counts 1, because that field is looked up only once the secret is there. The "type
// before lengths" row carries two faults, and the type error must win.
TEST(KeyInstall, UnwrapRefusesInTheAlgorithmsOrder) {
  Bridge bridge;
  const Bytes good = wrap(sample(), bridge.pub);
  // A valid curve point that did not seal this frame: it passes the point check, reaches the
  // callback and fails at the tag.
  const Bytes other_point = crypto::public_bytes(crypto::generate_p256());
  Bytes off_curve(65, 0);
  off_curve[0] = 4;
  struct Case {
    const char* what;
    Bytes frame;
    Raised want;
    int calls;
  } cases[] = {
      {"not a frame", Bytes{0xCB}, {"WireFormatError", "frame too short"}, 0},
      {"type", with_field(good, 9, Bytes{}, messages::SESSION_DATA),
       {"WireFormatError", "not a BRIDGE_KEY_INSTALL frame"}, 0},
      {"type before lengths", with_field(good, messages::B_SESSION_ID, Bytes(31, 0), messages::SESSION_DATA),
       {"WireFormatError", "not a BRIDGE_KEY_INSTALL frame"}, 0},
      {"no ephemeral", with_field(good, messages::B_EPHEMERAL, std::nullopt),
       {"WireFormatError", "missing required tag 1"}, 0},
      {"no session id", with_field(good, messages::B_SESSION_ID, std::nullopt),
       {"WireFormatError", "missing required tag 2"}, 0},
      {"no route", with_field(good, messages::B_ROUTE, std::nullopt), {"WireFormatError", "missing required tag 3"}, 0},
      {"short session id", with_field(good, messages::B_SESSION_ID, Bytes(31, 0x5E)),
       {"WireFormatError", "bad session id or route length"}, 0},
      {"long route", with_field(good, messages::B_ROUTE, Bytes(7, 1)),
       {"WireFormatError", "bad session id or route length"}, 0},
      {"short point", with_field(good, messages::B_EPHEMERAL, Bytes(33, 2)),
       {"WireFormatError", "expected 65-byte uncompressed P-256 point, got 33"}, 0},
      {"off curve", with_field(good, messages::B_EPHEMERAL, off_curve), {"CryptoError", "public key not on curve"}, 0},
      {"no ciphertext", with_field(good, messages::B_CIPHERTEXT, std::nullopt),
       {"WireFormatError", "missing required tag 4"}, 1},
      {"other point", with_field(good, messages::B_EPHEMERAL, other_point), {"CryptoError", "AES-CCM tag mismatch"}, 1},
  };
  for (auto& c : cases) {
    // The rows share one bridge, so the count starts over for each.
    bridge.calls = 0;
    EXPECT_EQ(raised([&] { unwrap(c.frame, bridge.ecdh(), bridge.pub); }), c.want) << c.what;
    EXPECT_EQ(bridge.calls, c.calls) << c.what;
  }
}

TEST(KeyInstall, EveryBoundByteAuthenticates) {
  Bridge bridge;
  const Bytes good = wrap(sample(), bridge.pub);
  const auto f = wire::Frame::decode(good);
  for (const std::int64_t tag : {messages::B_SESSION_ID, messages::B_ROUTE, messages::B_CIPHERTEXT}) {
    Bytes v = f.get(tag);
    // Flips one bit in the middle, for example byte 16 of the session id or byte 20 of the 41-byte
    // ciphertext. Lengths stay valid, so the refusal has to come from the tag. The route enters
    // through the associated data, the session id through that and the key derivation.
    v[v.size() / 2] ^= 0x08;
    EXPECT_EQ(raised([&] { unwrap(with_field(good, tag, v), bridge.ecdh(), bridge.pub); }),
              Raised("CryptoError", "AES-CCM tag mismatch"))
        << tag;
  }
  Bridge other;
  EXPECT_EQ(raised([&] { unwrap(good, other.ecdh(), other.pub); }), Raised("CryptoError", "AES-CCM tag mismatch"));
  // The salt carries the bridge point: the right secret with a wrong point fails.
  EXPECT_EQ(raised([&] { unwrap(good, bridge.ecdh(), other.pub); }), Raised("CryptoError", "AES-CCM tag mismatch"));
}

TEST(KeyInstall, ExtraFieldsAreIgnoredAndInnerFaultsReported) {
  Bridge bridge;
  const KeyInstall install = sample();
  // Tag 5 is added after sealing and the frame still opens, so unknown outer fields are outside
  // what the tag covers. Nothing may rely on their content.
  EXPECT_EQ(unwrap(with_field(wrap(install, bridge.pub), 5, Bytes{1, 2}), bridge.ecdh(), bridge.pub), install);
  const Bytes key(16, 0x4B);
  // recv is written as 10 to come back as the sample's 9, and the unknown tag 9 inside the sealed
  // body is skipped as well.
  const wire::Fields full = {{messages::B_K_RELAY, key},
                             {messages::B_SEND_SEQ, wire::u32(12)},
                             {messages::B_RECV_SEQ, wire::u32(10)},
                             {9, Bytes{7}}};
  EXPECT_EQ(unwrap(sealed_inner(bridge, full, install), bridge.ecdh(), bridge.pub), install);
  struct Case {
    wire::Fields inner;
    const char* want;
  } cases[] = {
      {{{messages::B_SEND_SEQ, wire::u32(1)}, {messages::B_RECV_SEQ, wire::u32(1)}}, "missing required tag 1"},
      {{{messages::B_K_RELAY, key}, {messages::B_RECV_SEQ, wire::u32(1)}}, "missing required tag 2"},
      {{{messages::B_K_RELAY, key}, {messages::B_SEND_SEQ, wire::u32(1)}}, "missing required tag 3"},
      {{{messages::B_K_RELAY, key}, {messages::B_SEND_SEQ, Bytes{1}}, {messages::B_RECV_SEQ, wire::u32(1)}},
       "u32 width"},
      {{{messages::B_K_RELAY, Bytes(17, 1)}, {messages::B_SEND_SEQ, wire::u32(1)}}, "relay key must be 16 bytes"},
  };
  // The last row has two faults, a 17-byte key and no recv field. Expecting the key error fixes
  // the order: the key's length is checked before tag 3 is looked up.
  for (const auto& c : cases) {
    EXPECT_EQ(raised([&] { unwrap(sealed_inner(bridge, c.inner, install), bridge.ecdh(), bridge.pub); }),
              Raised("WireFormatError", c.want));
  }
}

TEST(KeyInstall, CallbackErrorsPassThroughUnchanged) {
  Bridge bridge;
  const Bytes good = wrap(sample(), bridge.pub);
  // The callback belongs to the caller, so its exception must arrive with its own type and text,
  // not wrapped as a wire or crypto error. A different type would miss the catch below and fail
  // the test.
  const Ecdh failing = [](std::span<const std::uint8_t>) -> Bytes { throw KeyStoreError("key store locked"); };
  try {
    unwrap(good, failing, bridge.pub);
    ADD_FAILURE() << "accepted";
  } catch (const KeyStoreError& e) {
    EXPECT_STREQ(e.what(), "key store locked");
  }
}

// The two records before the export move both of the PC's counters off their starting values, so a
// relay that began again from the start would not pass for one that continues.
TEST(KeyInstall, InstalledMaterialContinuesTheRelayChannel) {
  Bridge bridge;
  session::SecureSession badge(crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "badge");
  session::SecureSession pc(crypto::SecretBytes(16, 1), crypto::SecretBytes(16, 2), "durer");
  pc.open(badge.seal(wire::bytes_of("before")));
  // The badge does not get this record. It uses up a send number, so the relay's reply comes after
  // a gap that badge.open has to accept.
  pc.seal(wire::bytes_of("out"));
  const Bytes frame = wrap(KeyInstall{Bytes(32, 3), Bytes(6, 4), pc.export_relay()}, bridge.pub);
  // From here the PC session is left alone: sealing on both it and the relay would use the same
  // key and sequence numbers twice.
  auto relay = session::SecureSession::relay_only(unwrap(frame, bridge.ecdh(), bridge.pub).material);
  EXPECT_EQ(relay.open(badge.seal(wire::bytes_of("after"))).second, wire::bytes_of("after"));
  EXPECT_EQ(badge.open(relay.seal(wire::bytes_of("reply"))).second, wire::bytes_of("reply"));
}

}  // namespace
}  // namespace talvenor::badgelink::key_install
