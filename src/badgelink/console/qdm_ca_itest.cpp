// The CA's records against outside peers: the openssl command line checks
// signatures and the anchor's key id, python3-cryptography seals answers as
// a badge does.
#include "badgelink/console/qdm_ca.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "core/p256.h"
#include "tests/fixtures/badgelink_oracle.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::qdm_ca {
namespace {

using testing::hex;
using testing::unhex;
using testing::badgelink_oracle;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct CAPeer : ::testing::Test {
  std::shared_ptr<InMemoryKeyStore> ks = std::make_shared<InMemoryKeyStore>();
  OrgCA ca = OrgCA::create("acme", ks);
  testing::TempDir dir{"qdm-ca-peer"};

  // openssl pkeyutl over the signing bytes, the signature as DER.
  bool openssl_verifies(const Bytes& signing_bytes, const Bytes& raw_sig) {
    // SubjectPublicKeyInfo of a P-256 point: the fixed DER head, then the point.
    const Bytes spki_head = unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    const auto pub = dir.write("anchor.der", as_text(spki_head) + as_text(ca.anchor_pub()));
    const auto data = dir.write("data.bin", as_text(crypto::sha256(signing_bytes)));
    const auto sig = dir.write("sig.der", as_text(core::p256::raw_to_der(raw_sig, 32)));
    std::string out;
    try {
      out = testing::shell_output("openssl pkeyutl -verify -pubin -keyform DER -inkey " + pub.string() + " -in " + data.string() +
                                  " -sigfile " + sig.string() + " 2>&1");
    } catch (const std::runtime_error& e) {  // a failed check exits non-zero
      out = e.what();
    }
    return out.find("Signature Verified Successfully") != std::string::npos;
  }
};

TEST_F(CAPeer, OpensslVerifiesCredentialsEnvelopesAndCommands) {
  const Bytes subject = crypto::public_bytes(crypto::generate_p256());
  const auto cred = ca.issue_durer(subject, {.pc_name = "desk-12"});
  EXPECT_TRUE(openssl_verifies(cred.signing_bytes(), cred.signature()));
  const auto env = ca.issue_clock({.nonce = Bytes(16, 7)});
  EXPECT_TRUE(openssl_verifies(env.signing_bytes(), env.signature()));
  const auto cmd = ca.issue_command(subject, 9, messages::MGMT_RELEASE, Bytes{0}, {.nonce = Bytes(16, 3)});
  EXPECT_TRUE(openssl_verifies(cmd.signing_bytes(), cmd.signature()));
  Bytes bad = cmd.signing_bytes();
  bad.back() ^= 1;
  EXPECT_FALSE(openssl_verifies(bad, cmd.signature()));
  EXPECT_EQ(badgelink_oracle("verify-credential " + hex(ca.anchor_pub()) + " " + hex(cred.encode())), "ok");
}

TEST_F(CAPeer, AnchorKidIsHeadOfOpensslDigest) {
  const auto point = dir.write("point.bin", as_text(ca.anchor_pub()));
  const std::string digest = testing::shell_output("openssl dgst -sha256 -r " + point.string());
  EXPECT_EQ(hex(ca.anchor_kid()), digest.substr(0, 16));
}

TEST_F(CAPeer, AnswerSealedByPythonBadgeOpens) {
  const auto cmd = ca.issue_command(crypto::public_bytes(crypto::generate_p256()), 1, messages::MGMT_VENDOR,
                                    Bytes{0xC8, 2}, {.nonce = Bytes(16, 1)});
  const Bytes sent = cmd.encode();
  const Bytes answer = {0x90, 0x00, 'o', 'k'};
  const Bytes sealed = unhex(badgelink_oracle("seal-answer " + hex(cmd.seal_to()) + " " + hex(sent) + " " + hex(answer)));
  EXPECT_EQ(ca.open_answer(sent, sealed), answer);
  Bytes other = sent;
  other[5] ^= 0x40;
  EXPECT_THROW(ca.open_answer(other, sealed), CryptoError);
}

}  // namespace
}  // namespace talvenor::badgelink::qdm_ca
