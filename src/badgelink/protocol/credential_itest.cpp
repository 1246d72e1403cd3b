// Credentials and the PC-name texts against python3-cryptography and python3
// itself, through the badge link oracle.
#include <gtest/gtest.h>

#include <sstream>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/crypto.h"
#include "core/pytext.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/badgelink_oracle.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::credential {
namespace {

using testing::badgelink_oracle;
using testing::hex;
using testing::unhex;

// Both records are signed with keys made fresh on each run, so the oracle's verdict is compared
// and not fixed bytes.
TEST(CredentialOracle, PythonVerifiesOurCredentials) {
  const auto issuer = crypto::generate_p256();
  const Bytes issuer_pub = crypto::public_bytes(issuer);
  const Credential plain(CredType::DURER, crypto::public_bytes(crypto::generate_p256()), kid_of(issuer_pub), "acme",
                         Scope::RELAY | Scope::OBSERVE, 100, 200);
  // This record pushes fields to their limits: a non-ASCII organisation, all 32 scope bits, a
  // window from 0 to the largest u64, and a claim under 0xFE, the highest optional tag.
  const Credential claimed(CredType::MEMBERSHIP, crypto::public_bytes(crypto::generate_p256()), kid_of(issuer_pub),
                           "\xC3\xA9quipe", static_cast<Scope>(0xFFFFFFFFu), 0, ~std::uint64_t{0}, {}, CRED_VERSION,
                           {{CLAIM_PC_NAME, pc_name_claim("Desk")}, {0xFE, Bytes(1000, 3)}});
  for (const Credential& cred : {plain, claimed}) {
    const Bytes enc = cred.signed_by(issuer).encode();
    EXPECT_EQ(badgelink_oracle("verify-credential " + hex(issuer_pub) + " " + hex(enc)), "ok");
    Bytes tampered = enc;
    // A field is one tag byte, two length bytes and the value. Version and type fill bytes 0 to 7
    // and the subject's header bytes 8 to 10, so byte 20 lies inside the subject key and the
    // framing stays intact.
    tampered[20] ^= 1;
    EXPECT_EQ(badgelink_oracle("verify-credential " + hex(issuer_pub) + " " + hex(tampered)), "bad");
  }
}

TEST(CredentialOracle, WeAcceptCredentialsPythonSigned) {
  const auto issuer = crypto::generate_p256();
  const Bytes issuer_pub = crypto::public_bytes(issuer);
  const std::string scalar = hex(crypto::private_scalar(issuer));
  const Bytes enc = unhex(badgelink_oracle("make-credential " + scalar + " acme 3 11 1000 2000 0x40=" +
                                 hex(wire::bytes_of("Office PC")) + " 0x7f=00ff"));
  const Credential cred = Credential::decode(enc);
  EXPECT_NO_THROW(cred.verify(issuer_pub, 1500));
  EXPECT_EQ(cred.cred_type(), CredType::DURER);
  EXPECT_EQ(cred.pc_name(), "Office PC");
  EXPECT_EQ(cred.claim(0x7F), Bytes({0x00, 0xFF}));
  // Byte equality shows that both sides agree on field order, widths and claim encoding, which a
  // passing signature check alone would not.
  EXPECT_EQ(cred.encode(), enc);
  EXPECT_NO_THROW(cred.require_scope(Scope::RELAY | Scope::OBSERVE | Scope::ENROLL_RELAY));
}

TEST(CredentialOracle, PcNameQuotingAndStrippingMatchPython) {
  const std::string names[] = {"",          "   ",          "\x01office", "it's\x01", "say \"hi\"\x02",
                               "both ' \"", "back\\slash",  "\t\n x \x0b\x0c\x1c\x1d\x1e\x1f\xC2\x85",
                               "\xC2\xA0nbsp\xE3\x80\x80", "\xE2\x80\xA8line\xE2\x80\xA9", "\xC2\x9F\xC2\xAD",
                               "\xE2\x80\x8B" "zero width", "caf\xC3\xA9", "\xF0\x9F\x98\x80", "\x7F"};
  testing::TempDir dir("badgelink-pcname");
  std::string input;
  // Hex keeps one name per line although names hold tabs, control characters or nothing; the empty
  // name becomes an empty line.
  for (const auto& n : names) input += hex(wire::bytes_of(n)) + "\n";
  const auto file = dir.write("names.txt", input);
  std::istringstream out(badgelink_oracle("pc-name-texts " + testing::shell_quote(file.string())));
  for (const auto& name : names) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    // The quoted text writes a tab as an escape and the hex has none, so the last tab is the
    // separator.
    const auto tab = line.rfind('\t');
    EXPECT_EQ(core::pytext::repr_str(name), line.substr(0, tab)) << hex(wire::bytes_of(name));
    EXPECT_EQ(hex(wire::bytes_of(core::pytext::strip(name))), line.substr(tab + 1)) << hex(wire::bytes_of(name));
    // Two outcomes are allowed: a claim that pc_name_ok accepts, or a refusal quoting the name as
    // given, before stripping.
    try {
      const Bytes claim = pc_name_claim(name);
      EXPECT_TRUE(pc_name_ok(claim));
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "not a showable computer name: " + line.substr(0, tab));
    }
  }
}

}  // namespace
}  // namespace talvenor::badgelink::credential
