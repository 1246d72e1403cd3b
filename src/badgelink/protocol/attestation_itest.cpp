// Attestation against certificates and signatures of the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

#include "badgelink/protocol/attestation.h"
#include "core/p256.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badgelink::attestation {
namespace {

using testing::CertKey;
using testing::CertRequest;
using testing::make_keyed_certificate;

// Loads the fixture's DER key so a test can sign with the same key its certificate carries; a key
// that does not load throws and fails the test at once.
crypto::PrivateKey private_key_of(const testing::KeyedCertificate& made) {
  // d2i_AutoPrivateKey moves the pointer it is given past the bytes it read, so it works on this
  // local copy.
  const unsigned char* p = made.key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(made.key_der.size()));
  if (key == nullptr) throw std::runtime_error("the fixture's key does not load");
  return crypto::PrivateKey(key);
}

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate with the wrong kind of key and bytes that are no certificate must fail with
// different types, so the two catch clauses below tell them apart: only CredentialError with the
// exact text passes.
TEST(AttestationPeer, OnlyP256CertificatesCarryAKey) {
  const auto p256 = make_keyed_certificate({.subject = "/CN=badge batch 1"});
  EXPECT_EQ(public_key_of(p256.der), crypto::public_bytes(private_key_of(p256)));
  for (const CertKey key : {CertKey::kP384, CertKey::kRsa2048, CertKey::kP256Explicit}) {
    const auto made = make_keyed_certificate({.subject = "/CN=other", .key = key});
    try {
      public_key_of(made.der);
      ADD_FAILURE() << "accepted key type " << static_cast<int>(key);
    } catch (const CertificateParseError& e) {
      ADD_FAILURE() << "parse error for key type " << static_cast<int>(key) << ": " << e.what();
    } catch (const CredentialError& e) {
      EXPECT_STREQ(e.what(), "an attestation certificate must carry a P-256 key");
    }
    // The good certificate comes first, yet the call still throws: one bad entry gives no partial
    // trust record.
    EXPECT_THROW(AttestationTrust::from_certs({{"good", p256.der}, {"bad", made.der}}), CredentialError);
  }
  // DER cut short, or with a byte after it, is no certificate.
  const Bytes cut(p256.der.begin(), p256.der.end() - 1);
  EXPECT_THROW(public_key_of(cut), CertificateParseError);
  // The certificate itself is still whole here, so a reader that stops at the end of the DER
  // structure would accept it; the leftover byte has to be noticed separately.
  Bytes longer = p256.der;
  longer.push_back(0);
  EXPECT_THROW(public_key_of(longer), CertificateParseError);
}

TEST(AttestationPeer, ReferencesPinTheExactCertificate) {
  const auto first = make_keyed_certificate({.subject = "/CN=badge", .serial = "0x01"});
  // Reusing the first key gives two certificates with equal subject and public point but different
  // serials, so only the reference can tell them apart.
  const auto second = make_keyed_certificate({.subject = "/CN=badge", .key_pem = first.key_pem, .serial = "0x02"});
  ASSERT_NE(first.der, second.der);
  EXPECT_NE(cert_ref(first.der), cert_ref(second.der));
  EXPECT_EQ(public_key_of(first.der), public_key_of(second.der));

  const AttestationTrust trust = AttestationTrust::from_certs({{"batch-1", first.der}});
  const crypto::PrivateKey key = private_key_of(first);
  const Bytes digest = claim_digest(Bytes(32, 1), Bytes(65, 2), Bytes(65, 3));
  const Bytes sig = sign_claim(key, digest);
  EXPECT_EQ(trust.check(cert_ref(first.der), sig, digest), ASSURANCE_BATCH);
  try {
    // The signature would verify under the second certificate's key too, since it is the same key;
    // the refusal therefore comes from the reference lookup alone.
    trust.check(cert_ref(second.der), sig, digest);
    ADD_FAILURE() << "an unlisted certificate was trusted";
  } catch (const AttestationRefused& e) {
    EXPECT_EQ(e.reason(), "attestation_unknown");
  }
  // One certificate under two names: one entry, the later name.
  const AttestationTrust twice =
      AttestationTrust::from_certs({{"early", first.der}, {"other", second.der}, {"late", first.der}}, true);
  // Three pairs hold two distinct certificates, so the maps end with two entries, and "late" has
  // replaced "early".
  EXPECT_EQ(twice.keys.size(), 2u);
  EXPECT_EQ(twice.names.at(cert_ref(first.der)), "late");
  EXPECT_TRUE(twice.require);
}

// Checks signatures in both directions against another implementation. The command line reads and
// writes DER signatures while this protocol uses r‖s, so each direction needs a conversion, and
// both work on the ready digest without hashing it again.
TEST(AttestationPeer, SignaturesAgreeWithOpensslPkeyutl) {
  const auto made = make_keyed_certificate({.subject = "/CN=badge"});
  const crypto::PrivateKey key = private_key_of(made);
  testing::TempDir dir("badgelink-attest");
  const auto key_path = dir.write("k.pem", made.key_pem);
  const auto cert_path = dir.write("c.der", std::string(made.der.begin(), made.der.end()));
  const std::string pub_path = (dir.path() / "pub.pem").string();
  testing::shell_output("openssl x509 -inform DER -in " + cert_path.string() + " -pubkey -noout -out " + pub_path);
  for (int i = 0; i < 4; ++i) {
    // A random salt and a device point filled with the round number give each round its own
    // digest.
    const Bytes digest = claim_digest(crypto::random_bytes(32), Bytes(65, 4), Bytes(65, static_cast<std::uint8_t>(i)));
    const auto digest_path = dir.write("d.bin", std::string(digest.begin(), digest.end()));
    // Ours, as DER, verifies with the command line over the raw digest.
    const Bytes der = core::p256::raw_to_der(sign_claim(key, digest), 32);
    const auto sig_path = dir.write("ours.der", std::string(der.begin(), der.end()));
    // Standard error is merged into the output so that the verdict is found whichever stream
    // carries it.
    EXPECT_NE(testing::shell_output("openssl pkeyutl -verify -pubin -inkey " + pub_path + " -in " +
                                    digest_path.string() + " -sigfile " + sig_path.string() + " 2>&1")
                  .find("Signature Verified Successfully"),
              std::string::npos);
    // Theirs, turned into r‖s, verifies with ours.
    const std::string theirs_path = (dir.path() / "theirs.der").string();
    testing::shell_output("openssl pkeyutl -sign -inkey " + key_path.string() + " -in " + digest_path.string() +
                          " -out " + theirs_path);
    // DER integers drop leading zero bytes, so each half is brought back to 32 bytes to make the
    // fixed 64-byte form.
    const Bytes raw = core::p256::der_to_raw(read_all(theirs_path), 32);
    EXPECT_TRUE(verify_digest(public_key_of(made.der), digest, raw));
    Bytes wrong = digest;
    // One changed bit in the digest must break the match, which shows that the success above
    // depends on the digest.
    wrong[0] ^= 1;
    EXPECT_FALSE(verify_digest(public_key_of(made.der), wrong, raw));
  }
}

}  // namespace
}  // namespace talvenor::badgelink::attestation
