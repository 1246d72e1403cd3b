/*
 * Exercises the secure session through pairs of ends that share keys, checking frame bytes,
 * counters and refusals. Expected frames come from the general encoder and crypto::ccm_encrypt,
 * independently of the in-place writer in seal. After a refusal the tests often look at the
 * counters too, since which steps spend a send number or move a receive mark is part of the
 * contract. Calls within a test depend on their order, because each seal and each successful open
 * changes the state the next one meets.
 */
#include "badgelink/protocol/session.h"

#include <gtest/gtest.h>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "tests/fixtures/badgelink_raised.h"

namespace talvenor::badgelink::session {
namespace {

using testing::raised;
using testing::Raised;

SecretBytes key_of(std::uint8_t fill) { return SecretBytes(16, fill); }
Bytes text(std::string_view s) { return wire::bytes_of(s); }

// Reads the number through the general decoder, so it also works on frames that no session has
// opened.
std::int64_t seq_of(const Bytes& frame) { return wire::read_u32(wire::Frame::decode(frame).get(messages::S_SEQ)); }

// A badge end and a PC end over the same two keys.
struct Pair {
  // The two channels get different keys, so a mix-up between them would fail the tag check and not
  // pass unnoticed.
  SecureSession badge{key_of(0x11), key_of(0x22), "badge"};
  SecureSession durer{key_of(0x11), key_of(0x22), "durer"};
};

// Builds a frame from freely chosen parts, including channels, numbers and ciphertexts that seal
// would not produce.
Bytes frame_with(std::int64_t type, std::int64_t channel, std::int64_t seq, Bytes ct) {
  return wire::Frame(type, {{messages::S_CIPHERTEXT, std::move(ct)},
                            {messages::S_SEQ, wire::u32(seq)},
                            {messages::S_CHANNEL, wire::u8(channel)}})
      .encode();
}

TEST(SecureSession, FrameLayoutNonceAndAssociatedData) {
  Pair p;
  const Bytes frame = p.durer.seal(text("hello"), CH_MGMT);
  const auto decoded = wire::Frame::decode(frame);
  EXPECT_EQ(decoded.msg_type(), messages::SESSION_DATA);
  ASSERT_EQ(decoded.fields().size(), 3u);
  EXPECT_EQ(decoded.get(messages::S_CHANNEL), Bytes{1});
  EXPECT_EQ(decoded.get(messages::S_SEQ), (Bytes{0, 0, 0, 0}));
  // Direction 1 (durer), channel 1, seq 0, seven zeros; the AAD is the channel byte.
  const Bytes nonce = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(_nonce(1, 1, 0), nonce);
  // Rebuilt with the management key, so this pins key choice, nonce, associated data and tag
  // length in one comparison.
  EXPECT_EQ(decoded.get(messages::S_CIPHERTEXT), crypto::ccm_encrypt(key_of(0x22), nonce, Bytes{1}, text("hello")));
  EXPECT_EQ(_nonce(0, 0, 0x01020304), (Bytes{0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0}));
  // The limit itself still fits four bytes, although seal refuses it. One more does not fit.
  EXPECT_EQ(raised([] { _nonce(0, 0, SEQ_LIMIT + 1); }), Raised("WireFormatError", "u32 range"));
}

TEST(SecureSession, ChannelsCountSeparatelyAndDefaultIsRelay) {
  Pair p;
  const Bytes r0 = p.badge.seal(text("a"));
  const Bytes r1 = p.badge.seal(text("b"), CH_RELAY);
  const Bytes m0 = p.badge.seal(text("c"), CH_MGMT);
  EXPECT_EQ(seq_of(r0), 0);
  EXPECT_EQ(seq_of(r1), 1);
  EXPECT_EQ(seq_of(m0), 0);
  EXPECT_EQ(peek_channel(r0), CH_RELAY);
  EXPECT_EQ(peek_channel(m0), CH_MGMT);
  // The management frame is opened between the two relay frames to show that its mark does not
  // disturb theirs.
  EXPECT_EQ(p.durer.open(r0), std::make_pair(CH_RELAY, text("a")));
  EXPECT_EQ(p.durer.open(m0), std::make_pair(CH_MGMT, text("c")));
  EXPECT_EQ(p.durer.open(r1), std::make_pair(CH_RELAY, text("b")));
  // And the other way round.
  EXPECT_EQ(p.badge.open(p.durer.seal(text("up"), CH_MGMT)), std::make_pair(CH_MGMT, text("up")));
}

TEST(SecureSession, SameRoleFailsAsTagMismatch) {
  Pair p;
  // Has the same keys and the same role, so it expects direction 1 while the frame was sealed with
  // direction 0. The nonces differ and the tag fails.
  SecureSession other_badge(key_of(0x11), key_of(0x22), "badge");
  const Bytes frame = p.badge.seal(text("x"));
  EXPECT_EQ(raised([&] { other_badge.open(frame); }), Raised("CryptoError", "AES-CCM tag mismatch"));
  EXPECT_EQ(other_badge.recv_seq().at(CH_RELAY), -1);
}

TEST(SecureSession, ReplayGapsAndForgeriesLeaveMarksRight) {
  Pair p;
  std::vector<Bytes> frames;
  // Six relay frames numbered 0 to 5.
  for (int i = 0; i < 6; ++i) frames.push_back(p.badge.seal(text(std::to_string(i))));
  EXPECT_NO_THROW(p.durer.open(frames[0]));
  EXPECT_EQ(raised([&] { p.durer.open(frames[0]); }), Raised("ReplayError", "stale seq 0 on channel 0"));
  // Jumps from 0 to 5, which is allowed. It raises the mark to 5, so the skipped frame 3 can no
  // longer be opened.
  EXPECT_NO_THROW(p.durer.open(frames[5]));
  EXPECT_EQ(raised([&] { p.durer.open(frames[3]); }), Raised("ReplayError", "stale seq 3 on channel 0"));
  EXPECT_EQ(p.durer.recv_seq().at(CH_RELAY), 5);

  // A forged frame numbered 100 is refused and the genuine frame 1 still opens.
  Pair q;
  EXPECT_NO_THROW(q.durer.open(q.badge.seal(text("zero"))));
  // The second frame of this pair, so it carries number 1.
  const Bytes one = q.badge.seal(text("two"));
  // Twenty bytes are enough to hold the 8-byte tag, so the refusal comes from verification and not
  // from the length.
  EXPECT_EQ(raised([&] { q.durer.open(frame_with(messages::SESSION_DATA, 0, 100, Bytes(20, 0xAA))); }),
            Raised("CryptoError", "AES-CCM tag mismatch"));
  // Had the mark moved to 100, the genuine frame below would be stale.
  EXPECT_EQ(q.durer.recv_seq().at(CH_RELAY), 0);
  EXPECT_EQ(q.durer.open(one), std::make_pair(CH_RELAY, text("two")));
}

TEST(SecureSession, PeekLeavesMarksOnEveryPath) {
  Pair p;
  const Bytes frame = p.badge.seal(text("look"), CH_MGMT);
  EXPECT_EQ(p.durer.peek(frame), std::make_pair(CH_MGMT, text("look")));
  EXPECT_EQ(p.durer.recv_seq().at(CH_MGMT), -1);
  // The same frame opens after the peek, which would fail if peek had moved the mark.
  EXPECT_EQ(p.durer.open(frame), std::make_pair(CH_MGMT, text("look")));
  EXPECT_EQ(raised([&] { p.durer.peek(frame); }), Raised("ReplayError", "stale seq 0 on channel 1"));
  // A failing peek changes nothing either; send counters are never touched.
  Bytes bad = p.badge.seal(text("x"), CH_MGMT);
  // The last byte of a frame is its channel, so this turns management, 1, into relay, 0. The frame
  // is then tried with the relay key and a relay nonce, and the tag fails.
  bad.back() ^= 1;
  const SeqMap before = p.durer.recv_seq(), sends = p.durer.send_seq();
  EXPECT_EQ(raised([&] { p.durer.peek(bad); }), Raised("CryptoError", "AES-CCM tag mismatch"));
  EXPECT_EQ(p.durer.recv_seq(), before);
  EXPECT_EQ(p.durer.send_seq(), sends);
}

TEST(SecureSession, SequenceSpaceExhaustsWithoutWrapping) {
  // Starts one below the limit, so exactly one more seal succeeds.
  SecureSession s(key_of(1), key_of(2), "badge", {{CH_RELAY, SEQ_LIMIT - 1}});
  EXPECT_EQ(seq_of(s.seal(text("last"))), SEQ_LIMIT - 1);
  EXPECT_EQ(raised([&] { s.seal(text("more")); }),
            Raised("StateError", "sequence space exhausted: start a new session"));
  // The refused seal left the counter at the limit, so further attempts are refused as well.
  EXPECT_EQ(s.send_seq().at(CH_RELAY), SEQ_LIMIT);
  // Exhaustion belongs to one channel, and management still starts at 0.
  EXPECT_EQ(seq_of(s.seal(text("mgmt"), CH_MGMT)), 0);
  // An exhausted channel still opens frames above its mark.
  SecureSession sender(key_of(1), key_of(2), "durer", {{CH_RELAY, 9}});
  EXPECT_EQ(s.open(sender.seal(text("in"))).second, text("in"));
}

TEST(SecureSession, ChannelNumbersOutsideTheTwo) {
  Pair p;
  // The ciphertext is filler: the key lookup fails before it is read.
  const Bytes ch2 = frame_with(messages::SESSION_DATA, 2, 0, Bytes(9, 0));
  // Only the channel byte is reported here, without asking whether a key exists for it.
  EXPECT_EQ(peek_channel(ch2), 2);
  EXPECT_EQ(raised([&] { p.durer.open(ch2); }), Raised("StateError", "unknown channel 2"));
  EXPECT_EQ(raised([&] { p.durer.peek(ch2); }), Raised("StateError", "unknown channel 2"));
  EXPECT_EQ(raised([&] { p.durer.seal(text("x"), 7); }), Raised("StateError", "unknown channel 7"));
  EXPECT_EQ(raised([&] { p.durer.seal(text("x"), -1); }), Raised("StateError", "unknown channel -1"));
  EXPECT_FALSE(p.durer.has_channel(2));
  EXPECT_FALSE(p.durer.has_channel(-1));
  // Seeded counters of other channels are kept but give the channel no key.
  SecureSession seeded(key_of(1), key_of(2), "durer", {{5, 3}}, {{5, 9}});
  EXPECT_EQ(seeded.send_seq().at(5), 3);
  EXPECT_EQ(seeded.recv_seq().at(5), 9);
  EXPECT_EQ(raised([&] { seeded.seal(text("x"), 5); }), Raised("StateError", "unknown channel 5"));
}

TEST(SecureSession, RefusalsInTheirOrder) {
  Pair p;
  // Well formed apart from its type, so the type is the only ground for refusal.
  const Bytes other_type = frame_with(messages::SESSION_MSG1, 0, 0, Bytes(9, 0));
  // The frames get further from case to case: length, profile byte, type, channel, number and then
  // ciphertext. A frame with several faults reports the first one met, as with the wide channel,
  // which also lacks a number and a ciphertext. A change in the order of checks inside _open would
  // show up as another text.
  struct Case {
    const char* what;
    Bytes frame;
    Raised want;
  } cases[] = {
      {"short", Bytes{0xCB}, {"WireFormatError", "frame too short"}},
      {"profile", Bytes{0xCA, 0x33}, {"WireFormatError", "bad profile byte 0xca"}},
      {"type", other_type, {"StateError", "not a session data frame"}},
      {"no channel", wire::Frame(messages::SESSION_DATA, {{messages::S_SEQ, wire::u32(0)}}).encode(),
       {"WireFormatError", "missing required tag 6"}},
      {"wide channel", wire::Frame(messages::SESSION_DATA, {{messages::S_CHANNEL, Bytes{0, 0}}}).encode(),
       {"WireFormatError", "u8 width"}},
      {"no seq", wire::Frame(messages::SESSION_DATA, {{messages::S_CHANNEL, Bytes{0}}}).encode(),
       {"WireFormatError", "missing required tag 5"}},
      {"short seq",
       wire::Frame(messages::SESSION_DATA, {{messages::S_CHANNEL, Bytes{0}}, {messages::S_SEQ, Bytes{0}}}).encode(),
       {"WireFormatError", "u32 width"}},
      {"no ciphertext",
       wire::Frame(messages::SESSION_DATA, {{messages::S_CHANNEL, Bytes{0}}, {messages::S_SEQ, wire::u32(0)}})
           .encode(),
       {"WireFormatError", "missing required tag 2"}},
      {"short ciphertext", frame_with(messages::SESSION_DATA, 0, 0, Bytes(3, 0)),
       {"CryptoError", "AES-CCM tag mismatch"}},
  };
  for (const auto& c : cases) {
    // One pair serves all cases, which works because a refused frame leaves the receive marks
    // alone.
    EXPECT_EQ(raised([&] { p.durer.open(c.frame); }), c.want) << c.what;
    // peek runs through the same checks as open, so both must give the same class and text.
    EXPECT_EQ(raised([&] { p.durer.peek(c.frame); }), c.want) << c.what;
  }
  EXPECT_EQ(raised([&] { peek_channel(other_type); }), Raised("StateError", "not a session data frame"));
  // A key of the wrong length fails at the first use, not at construction.
  SecureSession short_key(SecretBytes(15, 1), std::nullopt, "badge");
  EXPECT_EQ(raised([&] { short_key.seal(text("x")); }), Raised("CryptoError", "CCM key must be 16 bytes"));
  // The number was spent before the key length was checked, so the failed seal still counts.
  EXPECT_EQ(short_key.send_seq().at(CH_RELAY), 1);
  EXPECT_EQ(raised([] { SecureSession(key_of(1), key_of(2), "bridge"); }),
            Raised("StateError", "role must be 'badge' or 'durer'"));
}

TEST(SecureSession, ExportRelayHandsTheChannelAway) {
  Pair p;
  // The role is checked before the key, so a badge is refused even though it holds the relay
  // channel.
  EXPECT_EQ(raised([&] { p.badge.export_relay(); }),
            Raised("StateError", "only the host side hands the relay channel away"));
  // Material exported before anything was received carries recv_seq -1.
  const RelayKeyMaterial fresh = p.durer.export_relay();
  EXPECT_EQ(fresh, (RelayKeyMaterial{key_of(0x11), 0, -1}));
  EXPECT_FALSE(p.durer.has_channel(CH_RELAY));
  EXPECT_TRUE(p.durer.has_channel(CH_MGMT));
  // A second export finds the key gone. Two holders of one key and counter would seal under the
  // same nonces.
  EXPECT_EQ(raised([&] { p.durer.export_relay(); }), Raised("StateError", "relay channel already handed off"));
  EXPECT_EQ(raised([&] { p.durer.seal(text("x")); }),
            Raised("StateError", "channel 0 is not available on this endpoint"));
  // The badge spends relay number 0 on this frame although the other end has no key left to open
  // it.
  EXPECT_EQ(raised([&] { p.durer.open(p.badge.seal(text("x"))); }),
            Raised("StateError", "channel 0 is not available on this endpoint"));
  EXPECT_EQ(p.badge.open(p.durer.seal(text("still"), CH_MGMT)).second, text("still"));

  SecureSession bridge = SecureSession::relay_only(fresh);
  EXPECT_EQ(bridge.role(), "durer");
  // This frame therefore carries number 1, and the bridge, starting from a mark of −1, accepts the
  // gap.
  EXPECT_EQ(bridge.open(p.badge.seal(text("hello bridge"))).second, text("hello bridge"));
}

TEST(SecureSession, RelayOnlyContinuesTheExportersNumbering) {
  // The badge's next relay number is 3, equal to the mark handed to the bridge below.
  SecureSession badge(key_of(0x33), key_of(0x44), "badge", {{CH_RELAY, 3}});
  // The next number to send is 7 and the highest accepted is 3.
  const RelayKeyMaterial material{key_of(0x33), 7, 3};
  SecureSession bridge = SecureSession::relay_only(material);
  EXPECT_TRUE(bridge.has_channel(CH_RELAY));
  EXPECT_FALSE(bridge.has_channel(CH_MGMT));
  EXPECT_EQ(raised([&] { bridge.seal(text("x"), CH_MGMT); }),
            Raised("StateError", "channel 1 is not available on this endpoint"));
  const Bytes out = bridge.seal(text("to badge"));
  EXPECT_EQ(seq_of(out), 7);
  EXPECT_EQ(badge.open(out).second, text("to badge"));
  // The badge's frame 3 is at the mark and counts as already seen. Its next frame, 4, is the first
  // that the bridge opens.
  EXPECT_EQ(raised([&] { bridge.open(badge.seal(text("three"))); }), Raised("ReplayError", "stale seq 3 on channel 0"));
  EXPECT_EQ(bridge.open(badge.seal(text("four"))).second, text("four"));
  // The management counters exist with their defaults even though the channel has no key.
  EXPECT_EQ(bridge.send_seq().at(CH_MGMT), 0);
  EXPECT_EQ(bridge.recv_seq().at(CH_MGMT), -1);
}

TEST(SecureSession, LargestPlaintextAndOneMore) {
  Pair p;
  // 65527 bytes and the 8-byte tag make 65535, the most that a two-byte length can state.
  const Bytes largest(65527, 0x5A);
  EXPECT_EQ(p.durer.open(p.badge.seal(largest)).second, largest);
  // One byte more gives 65536, the figure quoted in the refusal.
  const Bytes too_long(65528, 0x5A);
  EXPECT_EQ(raised([&] { p.badge.seal(too_long); }), Raised("WireFormatError", "tag 2 value too long (65536)"));
  // The first seal took number 0 and the refused one took 1, so the next is 2.
  EXPECT_EQ(p.badge.send_seq().at(CH_RELAY), 2);
}

// The frame written in place is the general encoder's frame of the same
// fields, at every size up to the largest, on both channels and directions;
// each opens on the other end, a forgery between them included.
TEST(SecureSession, SealedFramesEqualTheEncodersAndOpenAfterAForgery) {
  Pair p;
  // Each end seals once per channel for each size, so this one number fits all four counters.
  std::int64_t seq = 0;
  // Covers the empty plaintext, both sides of a 16-byte block and of 256, and the largest size.
  for (const std::size_t size : {0, 1, 15, 16, 255, 256, 4096, 65527}) {
    for (const std::int64_t channel : {CH_RELAY, CH_MGMT}) {
      Bytes plain(size);
      // The bytes vary along the buffer, so a block written to the wrong place would change the
      // comparison.
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i ^ size);
      const std::uint8_t aad[1] = {static_cast<std::uint8_t>(channel)};
      const SecretBytes key = channel == CH_RELAY ? key_of(0x11) : key_of(0x22);
      const Bytes from_badge = p.badge.seal(plain, channel);
      EXPECT_EQ(from_badge, frame_with(messages::SESSION_DATA, channel, seq,
                                       crypto::ccm_encrypt(key, _nonce(0, channel, seq), aad, plain)))
          << size;
      const Bytes from_durer = p.durer.seal(plain, channel);
      EXPECT_EQ(from_durer, frame_with(messages::SESSION_DATA, channel, seq,
                                       crypto::ccm_encrypt(key, _nonce(1, channel, seq), aad, plain)))
          << size;
      Bytes forged = from_badge;
      // The ciphertext starts at offset 5, after two frame bytes and a three-byte field header.
      // Half the size further on is still inside it, and for an empty plaintext it is the first
      // byte of the tag.
      forged[5 + size / 2] ^= 0x20;
      // Has to precede the genuine open, which would make the forgery stale before its tag was
      // looked at. The genuine frame then goes through the same cipher object, showing that a
      // failed decryption leaves nothing behind in it.
      EXPECT_EQ(raised([&] { p.durer.open(forged); }), Raised("CryptoError", "AES-CCM tag mismatch")) << size;
      EXPECT_EQ(p.durer.peek(from_badge), std::make_pair(channel, plain)) << size;
      EXPECT_EQ(p.durer.open(from_badge), std::make_pair(channel, plain)) << size;
      EXPECT_EQ(p.badge.open(from_durer), std::make_pair(channel, plain)) << size;
    }
    ++seq;
  }
}

TEST(SecureSession, MovedSessionKeepsKeysAndCounters) {
  Pair p;
  p.badge.seal(text("a"));
  SecureSession moved = std::move(p.badge);
  const Bytes f = moved.seal(text("b"));
  // Number 0 was spent before the move, so the moved session carries on with 1.
  EXPECT_EQ(seq_of(f), 1);
  EXPECT_EQ(p.durer.open(f).second, text("b"));
  // Two copies would seal different plaintexts under the same key and number, so a session can
  // only be moved.
  static_assert(!std::is_copy_constructible_v<SecureSession>);
}

}  // namespace
}  // namespace talvenor::badgelink::session
