/*
 * Checks the pairing functions against values built again from their parts: the base point, the
 * commitment, the six-digit code, the session, badge and ticket keys, the ticket layout and the
 * paired peer's scope. Many expectations are made twice, once by the function under test and once
 * from sha256, hkdf, hmac or plain concatenation, so a changed input order or length shows as a
 * mismatch. Refusal texts are compared whole, so rewording one in the library fails here. The
 * tests share no state, and each makes its own inputs.
 */
#include "badgelink/protocol/pairing.h"

#include <gtest/gtest.h>

#include <set>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"

namespace talvenor::badgelink::pairing {
namespace {

// Throws on bad digits, so a typo in a literal ends the test instead of giving bytes that merely
// compare unequal.
Bytes hex(std::string_view h) {
  const auto raw = core::hex_decode(h);
  if (!raw) throw std::invalid_argument("bad hex in test");
  return wire::bytes_of(*raw);
}
Bytes vec(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }
ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
// The first argument is taken by value, so nested calls append to a temporary and the named inputs
// stay as they were.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class E, class F>
void expect_error(F&& f, const std::string& text) {
  // The handler for E has to come before the one for std::exception, which would otherwise catch E
  // as well. A class derived from E passes too.
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what() << ", expected: " << text;
  }
}

constexpr std::string_view kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

TEST(PairBase, IsTheHashedPointNotTheGenerator) {
  const Bytes base(PAIR_BASE.begin(), PAIR_BASE.end());
  EXPECT_NO_THROW(crypto::load_public(base));
  EXPECT_NE(base, hex(kGenerator));
  // An uncompressed point is 65 bytes, a format byte and then x and y of 32 bytes each,
  // big-endian, so the last byte carries the parity of y.
  EXPECT_EQ(base.back() % 2, 0) << "the even y";
  // x is the hash itself here: the digest is below p, so the reduction is a no-op.
  const Bytes x = crypto::sha256(cat(wire::bytes_of(PAIR_BASE_SEED), wire::u32(PAIR_BASE_COUNTER)));
  // Skips the format byte: offsets 1 to 32 hold x.
  EXPECT_EQ(Bytes(base.begin() + 1, base.begin() + 33), x);
  // ECDH with it works from any device key, and differs between keys.
  const auto a = crypto::generate_p256(), b = crypto::generate_p256();
  EXPECT_NE(vec(crypto::ecdh(a, base)), vec(crypto::ecdh(b, base)));
}

TEST(PairingDerivations, CommitRevealAndCode) {
  const Bytes eph(65, 0x04), nonce(NONCE_LEN, 0x22), th(32, 0x33);
  EXPECT_EQ(commit(eph, nonce), crypto::sha256(cat(cat(wire::bytes_of(COMMIT_CONTEXT), eph), nonce)));
  EXPECT_NE(commit(eph, nonce), commit(eph, Bytes(NONCE_LEN, 0x23)));
  EXPECT_EQ(reveal_signing_bytes(th, eph, nonce), cat(cat(cat(wire::bytes_of(SIG_CONTEXT), th), eph), nonce));
  // Records whether some code began with 0. About one in ten does, so 256 inputs give the padding
  // a real trial: without it 4217 would come out as four digits and not as 004217.
  bool padded = false;
  for (int i = 0; i < 256; ++i) {
    const Bytes z(32, static_cast<std::uint8_t>(i));
    const std::string code = pair_code(z, th);
    ASSERT_EQ(code.size(), CODE_DIGITS);
    for (const char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
    const auto d = crypto::hkdf(z, th, view(CODE_INFO), 4);
    char want[8];
    // Only the first four bytes of output count, read big-endian: 0x000F4241 is 1000001, which
    // leaves 1 and prints as 000001.
    std::snprintf(want, sizeof want, "%06u", wire::read_u32(d) % 1000000U);
    EXPECT_EQ(code, want);
    padded = padded || code[0] == '0';
  }
  EXPECT_TRUE(padded);
  EXPECT_TRUE(code_matches(pair_code(Bytes(32, 1), th), pair_code(Bytes(32, 1), th)));
  // Two limits share this name in different namespaces, so both values are pinned.
  EXPECT_EQ(MAX_CODE_ATTEMPTS, 3);
  EXPECT_EQ(claim::MAX_CODE_ATTEMPTS, 5);
}

TEST(PairingDerivations, SessionBadgeAndTicketKeys) {
  const Bytes z(32, 0x01), th(32, 0x02);
  const auto [relay, mgmt] = session_keys(z, th);
  EXPECT_EQ(relay.size(), 16U);
  EXPECT_EQ(mgmt.size(), 16U);
  EXPECT_NE(relay, mgmt);
  // The relay key is rebuilt in full, while the management key is only required to have its length
  // and to differ.
  EXPECT_EQ(vec(relay), vec(crypto::hkdf(z, th, view(messages::SESSION_RELAY_INFO), 16)));
  const Bytes base_secret(32, 0x07);
  const auto k = badge_key(base_secret, 1, 2);
  EXPECT_EQ(k.size(), 32U);
  // Changes one number at a time, since a number left out of the derivation would make one of
  // these pairs equal.
  EXPECT_NE(vec(k), vec(badge_key(base_secret, 1, 3)));
  EXPECT_NE(vec(k), vec(badge_key(base_secret, 2, 2)));
  // 4294967295 is the largest number accepted. The next one is refused, where a cut to 32 bits
  // would give it the key of 0.
  EXPECT_EQ(vec(badge_key(base_secret, 0xFFFFFFFF, 0)).size(), 32U);
  expect_error<WireFormatError>([&] { badge_key(base_secret, 4294967296LL, 0); }, "u32 range");
  expect_error<WireFormatError>([&] { badge_key(base_secret, 0, -1); }, "u32 range");
  const Bytes ticket = Ticket{Bytes(8, 1), Bytes(8, 2), 0, 0, 0, 0}.encode();
  const auto kt = ticket_key(k, ticket);
  EXPECT_EQ(kt.size(), 16U);
  // The ticket key is the first 16 of the 32 bytes of this MAC.
  Bytes full_mac = crypto::hmac_sha256(k, cat(wire::bytes_of(TICKET_CONTEXT), ticket));
  full_mac.resize(16);
  EXPECT_EQ(vec(kt), full_mac);
  const Bytes durer = session_mac(kt, wire::bytes_of("durer"), Bytes(32, 9));
  EXPECT_EQ(durer.size(), 32U);
  // The same key and hash under the other label must give another MAC, so that one end's value
  // cannot stand for the other's.
  EXPECT_NE(durer, session_mac(kt, wire::bytes_of("badge"), Bytes(32, 9)));
}

TEST(PairingTicket, LayoutAndRoundTrip) {
  const Ticket t{Bytes(8, 0xAA), Bytes(8, 0xBB), 0, 0, 0, 0};
  const Bytes enc = t.encode();
  ASSERT_EQ(enc.size(), TICKET_LEN);
  // Reads as tag 1, length 1, value 1, then tag 2 with length 8, each length being two bytes
  // big-endian.
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 7), hex("01000101020008"));
  EXPECT_EQ(Ticket::decode(enc), t);
  EXPECT_EQ(Ticket::decode(enc).encode(), enc);
  // 500 followed by 100 still makes the round trip: neither encode nor decode compares the two.
  const Ticket backwards{Bytes(8, 1), Bytes(8, 2), 500, 100, 0xFFFFFFFF, 7};
  EXPECT_EQ(Ticket::decode(backwards.encode()), backwards);
  expect_error<WireFormatError>([] { (Ticket{Bytes(8), Bytes(8), 0, 0, 1LL << 32, 0}).encode(); }, "u32 range");
  // The seventh member is left to its default elsewhere. 256 is the first value too wide for its
  // single byte.
  expect_error<WireFormatError>([] { (Ticket{Bytes(8), Bytes(8), 0, 0, 0, 0, 256}).encode(); }, "u8 range");
}

TEST(PairingTicket, DecodeRefusals) {
  const Ticket t{Bytes(8, 0xAA), Bytes(8, 0xBB), 10, 20, 3, 4};
  // Decodes a good ticket, applies the edit and encodes it again, so a case differs from a valid
  // ticket only by what its edit did.
  const auto edited = [&](const std::function<void(wire::Fields&)>& edit) {
    wire::Fields f = wire::decode_tlv(t.encode());
    edit(f);
    return wire::encode_tlv(f);
  };
  // The texts also pin the order of the checks. Missing and wrongly sized fields are reported
  // first, then version and identifier lengths, then canonical form, which is why version 2 with
  // an extra tag is refused for its version. Empty input names tag 2, so that field is read before
  // tag 1.
  const struct {
    const char* name;
    Bytes data;
    std::string text;
  } cases[] = {
      {"empty", {}, "missing required tag 2"},
      {"no version", edited([](wire::Fields& f) { f.erase(_T_VERSION); }), "missing required tag 1"},
      {"no epoch", edited([](wire::Fields& f) { f.erase(_T_EPOCH); }), "missing required tag 7"},
      {"short time", edited([](wire::Fields& f) { f[_T_NOT_BEFORE] = Bytes(4); }), "u64 width"},
      {"long generation", edited([](wire::Fields& f) { f[_T_GENERATION] = Bytes(8); }), "u32 width"},
      {"extra tag", edited([](wire::Fields& f) { f[8] = {1}; }), "ticket is not canonical"},
      {"version 2", edited([](wire::Fields& f) { f[_T_VERSION] = {2}; }), "not a ticket this badge issues"},
      {"version 2 and extra", edited([](wire::Fields& f) { f[_T_VERSION] = {2}; f[8] = {}; }),
       "not a ticket this badge issues"},
      {"kid 7", edited([](wire::Fields& f) { f[_T_BADGE] = Bytes(7); }), "not a ticket this badge issues"},
      {"durer 9", edited([](wire::Fields& f) { f[_T_DURER] = Bytes(9); }), "not a ticket this badge issues"},
      {"tag 0", edited([](wire::Fields& f) { f[0] = {}; }), "ticket is not canonical"},
  };
  for (const auto& c : cases) {
    // Catches the base class, so the table pins texts alone. The class of one refusal is checked
    // after the loop.
    try {
      Ticket::decode(c.data);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const BadgeLinkError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
  EXPECT_THROW(Ticket::decode(edited([](wire::Fields& f) { f[8] = {1}; })), CredentialError);
}

TEST(PairingPeer, DefaultScopeAndKid) {
  const Bytes subject = crypto::public_bytes(crypto::generate_p256());
  const PairedPeer peer{subject};
  EXPECT_EQ(peer.not_after, 0);
  EXPECT_EQ(peer.kid(), credential::kid_of(subject));
  // These requests lie within RELAY|OBSERVE, which is 3, and NONE asks for no bit at all. OPS is
  // 4, outside that mask, and is refused.
  for (const Scope s : {Scope::NONE, Scope::RELAY, Scope::OBSERVE, Scope::RELAY | Scope::OBSERVE}) {
    EXPECT_NO_THROW(peer.require_scope(s));
  }
  expect_error<ScopeDenied>([&] { peer.require_scope(Scope::OPS); },
                            "paired PCs have scope <Scope.RELAY|OBSERVE: 3>, not <Scope.OPS: 4>");
  EXPECT_EQ(static_cast<std::uint32_t>(PAIRED_SCOPE), 3U);
}

}  // namespace
}  // namespace talvenor::badgelink::pairing
