// Pairing derivations against independent peers: python3 with plain integers
// recomputes the pairing base point; the openssl command line's HKDF and HMAC
// reproduce pair_code, session_keys, badge_key, ticket_key and session_mac.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/wire.h"
#include "core/bytes.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::pairing {
namespace {

Bytes vec(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }
std::string hex(ByteView b) { return core::hex_encode(b); }
// For the text labels, which openssl is given as hex like the binary inputs.
std::string hex(std::string_view s) { return core::hex_encode(wire::bytes_of(s)); }

// One openssl answer as lower-case hex without colons.
std::string openssl(const std::string& args) {
  // Arguments that begin with printf are a whole pipeline that names openssl itself, so they run
  // as they stand; others get the command name put in front.
  std::string out = testing::shell_output(args.rfind("printf", 0) == 0 ? args : "openssl " + args);
  std::string clean;
  // Keeps hex digits only, which drops colons and line ends: "0A:1B" becomes "0a1b", the form that
  // hex() output is compared with.
  for (const char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) clean.push_back(static_cast<char>(std::tolower(c)));
  return clean;
}

std::string hkdf(ByteView ikm, ByteView salt, const std::string& info_hex, int len) {
  // With an empty salt the option is left out. HKDF then uses a block of zeros, which is the same
  // as an empty salt, so badge_key's {} can be compared.
  std::string salt_opt = salt.empty() ? std::string() : " -kdfopt hexsalt:" + hex(salt);
  return openssl("kdf -keylen " + std::to_string(len) + " -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(ikm) + salt_opt +
                 " -kdfopt hexinfo:" + info_hex + " HKDF");
}

std::string hmac(ByteView key, ByteView data) {
  // The data travels as hex and xxd restores the raw bytes, because a shell argument cannot hold a
  // NUL. printf %s adds no newline, which would otherwise become part of the authenticated data.
  return openssl("printf %s " + hex(data) + " | xxd -r -p | openssl mac -digest SHA256 -macopt hexkey:" + hex(key) +
                 " HMAC");
}

TEST(PairBasePeer, Python3RecomputesThePoint) {
  // The prime is 3 modulo 4, so raising rhs to (p + 1) // 4 gives a square root if there is one,
  // and squaring y tells whether there was. The counter climbs from 0, so the first hit is the
  // smallest. As p is odd, p - y has the other parity, which yields the even y.
  const std::string script = R"PY(
import hashlib, struct, sys
p = 2**256 - 2**224 + 2**192 + 2**96 - 1
b = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b
gx = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296
seed = open(sys.argv[1], 'rb').read()
c = 0
while True:
    x = int.from_bytes(hashlib.sha256(seed + struct.pack('>I', c)).digest(), 'big') % p
    rhs = (x * x * x - 3 * x + b) % p
    y = pow(rhs, (p + 1) // 4, p)
    if y * y % p == rhs:
        break
    c += 1
if y % 2:
    y = p - y
assert x != gx
print(c)
print((b'\x04' + x.to_bytes(32, 'big') + y.to_bytes(32, 'big')).hex())
)PY";
  const auto lines = testing::python_lines(script, std::string(PAIR_BASE_SEED));
  // One line for the counter and one for the point; the assertion stops the test before a missing
  // line could be indexed.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], std::to_string(PAIR_BASE_COUNTER));
  EXPECT_EQ(lines[1], hex(ByteView(PAIR_BASE)));
}

TEST(PairingPeer, OpensslReproducesTheDerivations) {
  for (int i = 0; i < 4; ++i) {
    // Fresh random inputs in each round: both sides are computed from them, so no stored answers
    // are needed.
    const Bytes z = crypto::random_bytes(32), th = crypto::random_bytes(32);
    const std::string code_hex = hkdf(z, th, hex(CODE_INFO), 4);
    char want[8];
    // Four bytes arrive as eight hex digits: "000f4241" is 1000001, which leaves 1 and prints as
    // "000001".
    std::snprintf(want, sizeof want, "%06u",
                  static_cast<unsigned>(std::stoul(code_hex, nullptr, 16) % 1000000UL));
    EXPECT_EQ(pair_code(z, th), want);
    const auto [relay, mgmt] = session_keys(z, th);
    EXPECT_EQ(hex(vec(relay)), hkdf(z, th, hex(messages::SESSION_RELAY_INFO), 16));
    EXPECT_EQ(hex(vec(mgmt)), hkdf(z, th, hex(messages::SESSION_MGMT_INFO), 16));

    const Bytes base = crypto::random_bytes(32);
    // The four bytes of the generation all differ, so a wrong byte order would show. The epoch has
    // its top bit set and would turn negative if it were narrowed to a signed 32-bit value on the
    // way.
    const std::uint32_t generation = 0x01020304U + static_cast<std::uint32_t>(i), epoch = 0xFFFFFFF0U;
    const auto k_badge = badge_key(base, generation, epoch);
    // Two hex digits stand for each byte, so joining the hex strings equals the hex of the joined
    // bytes.
    const std::string info = hex(BADGE_KEY_INFO) + hex(wire::u32(generation)) + hex(wire::u32(epoch));
    EXPECT_EQ(hex(vec(k_badge)), hkdf(base, {}, info, 32));

    // The initializers follow the order of Ticket's fields, with version left at its default.
    const Bytes ticket = Ticket{crypto::random_bytes(8), crypto::random_bytes(8), 100, 200, generation, epoch}.encode();
    Bytes ticket_input = wire::bytes_of(TICKET_CONTEXT);
    ticket_input.insert(ticket_input.end(), ticket.begin(), ticket.end());
    const auto k_ticket = ticket_key(k_badge, ticket);
    // 32 hex digits are the 16 bytes that ticket_key keeps.
    EXPECT_EQ(hex(vec(k_ticket)), hmac(k_badge, ticket_input).substr(0, 32));

    const Bytes salt = crypto::random_bytes(32);
    Bytes mac_input = wire::bytes_of(TICKET_MAC_CONTEXT);
    const Bytes role = wire::bytes_of("durer");
    mac_input.insert(mac_input.end(), role.begin(), role.end());
    mac_input.insert(mac_input.end(), salt.begin(), salt.end());
    // Compared at full length, since session_mac returns the whole 32 bytes; the input order is
    // label, role, salt.
    EXPECT_EQ(hex(session_mac(k_ticket, role, salt)), hmac(k_ticket, mac_input));
  }
}

}  // namespace
}  // namespace talvenor::badgelink::pairing
