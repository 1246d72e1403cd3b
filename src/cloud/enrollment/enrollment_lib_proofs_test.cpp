/*
 * Exercises the self-signed proof from both ends with freshly generated identity keys. Fixture
 * holds the key pair, its certificate and its PEM, and token() signs whatever header and claims a
 * case wants, so that a token can be wrong in one detail and still be well signed. Tokens are
 * checked at the fixed second T, and refusal() turns the outcome into text for comparison. The
 * last two tests read the certificate with the openssl command and have PyJWT decode a proof; the
 * parts that need those tools are skipped where they are missing.
 */
#include "cloud/enrollment/enrollment_lib_proofs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "core/bytes.h"
#include "core/jwt.h"
#include "core/pytext.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::cloud::enrollment_lib::proofs {
namespace {

namespace pkey = core::pkey;
namespace jwt = core::jwt;
// 2023-11-14 22:13:20 UTC, which is the UTCTIME 231114221320Z looked for in the certificate test.
constexpr std::int64_t T = 1700000000;

// Other exception types are not caught and fail the test, so the table also shows that refusals
// arrive as ProofVerificationError.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProofVerificationError& e) {
    return e.what();
  }
  return "ok";
}

// Members are initialized in this order, and cert and pem are made from pair, so pair has to stay
// first.
struct Fixture {
  crypto::IdentityKeypair pair = crypto::generate_identity_keypair();
  core::x509::Certificate cert = build_self_signed_cert(pair.private_key, "PC01");
  std::string pem = crypto::serialize_public_key_pem(pair.public_key);

  // A token signed by `key` with the given header and claims.
  std::string token(jwt::Json claims, jwt::Json headers = {}, const pkey::Key* key = nullptr) const {
    // An omitted header is a null Json and stands for the normal one with the fixture's
    // certificate. A given header replaces it whole, so the x5c cases can leave the certificate
    // out.
    if (headers.is_null()) headers = {{"x5c", {core::base64_encode(cert.der())}}};
    return jwt::encode(claims, key ? *key : pair.private_key, "ES256", headers);
  }
  jwt::Json claims() const { return {{"machine_id", "PC01"}, {"public_key_pem", pem}, {"iat", T}}; }
};

TEST(SelfSignedProof, RoundTripAndAgeWindow) {
  const Fixture f;
  const std::string proof = create_self_signed_proof(f.pair.private_key, f.cert, "PC01", T);
  const VerifiedProof v = verify_self_signed_proof(proof, DEFAULT_PROOF_MAX_AGE_SEC, T);
  // The verifier gives back the PEM without its final line break, hence one character less.
  EXPECT_EQ(v, (VerifiedProof{"PC01", f.pem.substr(0, f.pem.size() - 1), f.cert.der(), T}));
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 300, T + 300); }), "ok");
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 300, T + 301); }), "proof too old (age=301s > max=300s)");
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 300, T + 400); }), "proof too old (age=400s > max=300s)");
  // The skew of 60 seconds includes its bound. The age is then -60, which is below the maximum.
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 300, T - 60); }), "ok");
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 300, T - 61); }), "iat is in the future");
  // A maximum of 0 still accepts a proof from the same second.
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 0, T); }), "ok");
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(proof, 0, T + 1); }), "proof too old (age=1s > max=0s)");
  const auto header = jwt::get_unverified_header(proof);
  EXPECT_EQ(header.dump(), R"({"alg":"ES256","typ":"JWT","x5c":[")" + core::base64_encode(f.cert.der()) + "\"]}");
  // 0 is a given time, not an unset one; making the proof must work at the epoch too.
  EXPECT_EQ(create_self_signed_proof(f.pair.private_key, f.cert, "PC01", 0).empty(), false);
}

TEST(SelfSignedProof, RefusalTable) {
  const Fixture f;
  const pkey::Key other = pkey::generate_ec();
  // Its key signs none of the tokens: the leaf's key type is refused before a signature is
  // checked.
  const auto rsa_cert = core::x509::build_self_signed(pkey::generate_rsa(2048), {{{"CN", "rsa"}}, T, T + 1000});
  // Starts from good claims and changes one. A null value removes the claim, so the "null
  // machine_id" row covers a token without it.
  auto with = [&](const char* key, jwt::Json value) {
    jwt::Json c = f.claims();
    if (value.is_null()) c.erase(key); else c[key] = value;
    return c;
  };
  const std::string cert_b64 = core::base64_encode(f.cert.der());
  std::string wrapped_pem = f.pem;
  // A break away from the ends is not trimmed off, so the claim differs as text.
  wrapped_pem.insert(30, "\n");
  std::string cr_pem = f.pem;
  cr_pem.insert(40, "\r");
  struct Row {
    const char* name;
    std::string token;
    std::string expected;  // a prefix when it ends in ": "
  };
  // In the x5c rows with two entries the good certificate stands second and does not help, since
  // the first entry is the one read. "QUJD" is sound base64 but no certificate; "QUJ" fails
  // earlier, at the padding.
  const std::vector<Row> rows = {
      {"good", f.token(f.claims()), "ok"},
      {"pem without its final line break", f.token(with("public_key_pem", f.pem.substr(0, f.pem.size() - 1))), "ok"},
      {"pem with blank lines around", f.token(with("public_key_pem", "\n\n" + f.pem + "\n\n")), "ok"},
      {"pem wrapped otherwise", f.token(with("public_key_pem", wrapped_pem)),
       "public_key_pem claim does not match x5c leaf"},
      {"pem with a carriage return", f.token(with("public_key_pem", cr_pem)),
       "public_key_pem claim does not match x5c leaf"},
      {"pem of another key", f.token(with("public_key_pem", crypto::serialize_public_key_pem(other))),
       "public_key_pem claim does not match x5c leaf"},
      {"pem not ASCII", f.token(with("public_key_pem", f.pem + "\u00e9")), "signature verification failed: "},
      {"x5c a text", f.token(f.claims(), {{"x5c", cert_b64}}), "missing or malformed x5c in header"},
      {"x5c empty", f.token(f.claims(), {{"x5c", jwt::Json::array()}}), "missing or malformed x5c in header"},
      {"x5c missing", f.token(f.claims(), {{"kid", "k"}}), "missing or malformed x5c in header"},
      {"x5c null", f.token(f.claims(), {{"x5c", nullptr}}), "missing or malformed x5c in header"},
      {"x5c first not a cert", f.token(f.claims(), {{"x5c", {"QUJD", cert_b64}}}), "malformed x5c leaf: "},
      {"x5c first bad base64", f.token(f.claims(), {{"x5c", {"QUJ", cert_b64}}}),
       "malformed x5c leaf: Incorrect padding"},
      {"x5c first a number", f.token(f.claims(), {{"x5c", {5}}}), "malformed x5c leaf: "},
      {"x5c with line breaks and -_", f.token(f.claims(), {{"x5c", {cert_b64.substr(0, 20) + "\n-_ " + cert_b64.substr(20)}}}),
       "ok"},
      {"RSA leaf", f.token(f.claims(), {{"x5c", {core::base64_encode(rsa_cert.der())}}}), "leaf cert is not an EC key"},
      {"signed by another key", f.token(f.claims(), {}, &other),
       "signature verification failed: Signature verification failed"},
      {"no iat", f.token(with("iat", nullptr)), "signature verification failed: Token is missing the \"iat\" claim"},
      {"null machine_id", f.token(with("machine_id", nullptr)),
       "signature verification failed: Token is missing the \"machine_id\" claim"},
      {"empty machine_id", f.token(with("machine_id", "")), "machine_id claim missing or empty"},
      {"numeric machine_id", f.token(with("machine_id", 7)), "machine_id claim missing or empty"},
      {"blank machine_id passes", f.token(with("machine_id", "  ")), "ok"},
      {"iat text", f.token(with("iat", "1700000000")), "ok"},
      {"iat not a number", f.token(with("iat", "soon")),
       "signature verification failed: invalid literal for int() with base 10: 'soon'"},
      {"not three parts", "abc", "malformed JWT header: Not enough segments"},
  };
  for (const auto& r : rows) {
    const std::string got = refusal([&] { verify_self_signed_proof(r.token, 300, T); });
    // What follows the ": " is left open and not compared. The length test keeps the subtraction
    // from wrapping on short texts.
    if (r.expected.size() > 2 && r.expected.substr(r.expected.size() - 2) == ": ") {
      EXPECT_EQ(got.rfind(r.expected, 0), 0u) << r.name << ": " << got;
    } else {
      EXPECT_EQ(got, r.expected) << r.name;
    }
  }
  // Another algorithm in the header.
  const std::string rs = jwt::encode(f.claims(), pkey::generate_rsa(2048), "RS256",
                                     {{"x5c", {core::base64_encode(f.cert.der())}}});
  // The leaf is a good EC certificate, so the check gets as far as decoding, which accepts ES256
  // alone whatever the header names.
  EXPECT_EQ(refusal([&] { verify_self_signed_proof(rs, 300, T); }),
            "signature verification failed: The specified alg value is not allowed");
  // The fraction is cut, not rounded: .9 does not reach the next second.
  const VerifiedProof frac = verify_self_signed_proof(f.token(with("iat", 1700000000.9)), 300, T);
  EXPECT_EQ(frac.issued_at, 1700000000);
  try {
    verify_self_signed_proof("abc", 300, T);
  } catch (const ProofVerificationError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), jwt::DecodeError);  // the library's error is the cause
  }
}

TEST(SelfSignedProof, CertificateFields) {
  const Fixture f;
  const auto again = build_self_signed_cert(f.pair.private_key, "PC01");
  EXPECT_NE(core::x509::from_der(again.der()).sha256_hex(), f.cert.sha256_hex());
  EXPECT_EQ(f.cert.not_after() - f.cert.not_before(), 60 + 1825LL * 86400);
  EXPECT_TRUE(f.cert.eku_oids().empty());
  // 64 characters is the X.509 limit for a common name, so 65 is refused.
  EXPECT_NO_THROW(build_self_signed_cert(f.pair.private_key, std::string(64, 'x')));
  EXPECT_THROW(build_self_signed_cert(f.pair.private_key, std::string(65, 'x')), core::x509::X509Error);
  EXPECT_THROW(build_self_signed_cert(f.pair.private_key, ""), core::x509::X509Error);
  // One second before 1950-01-01, the earliest time a UTCTime can express.
  EXPECT_THROW(build_self_signed_cert(f.pair.private_key, "PC", -631152001, T), core::x509::X509Error);
  EXPECT_THROW(build_self_signed_cert(f.pair.private_key, "PC", T, T - 1), core::x509::X509Error);
  EXPECT_TRUE(core::x509::signature_verifies(f.cert, f.pair.public_key));
  if (!testing::openssl_available()) GTEST_SKIP() << "openssl missing";
  const testing::TempDir dir("proof-cert");
  // X.509 writes dates through 2049 as UTCTime and later ones as GeneralizedTime; this certificate
  // has one of each.
  const auto late = build_self_signed_cert(f.pair.private_key, "P\u00e9C", T, 2556144000);  // 2051
  const auto path = dir.write("c.der", late.der());
  const std::string parsed = testing::shell_output("openssl asn1parse -inform DER -in " + path.string());
  EXPECT_NE(parsed.find(":commonName"), std::string::npos);
  EXPECT_NE(parsed.find("UTF8STRING        :P"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("UTF8STRING        :Talvenor Durer (self-signed)"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("UTCTIME           :231114221320Z"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("GENERALIZEDTIME   :20510101000000Z"), std::string::npos) << parsed;
  const std::string serial = testing::shell_output("openssl x509 -inform DER -noout -serial -in " + path.string());
  // Cuts the digits out of "serial=<hex>" and its line break: with '=' at 6 and the break at 11
  // the count is 11 - 6 - 1 = 4.
  const std::string hex = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
  EXPECT_LE(hex.size(), 40u);
  // 40 digits are 160 bits; a first digit below 8 leaves the top bit clear, so the DER integer
  // needs no extra zero byte and stays within 20 bytes.
  if (hex.size() == 40) {
    EXPECT_LT(hex[0], '8') << hex;  // at most 159 bits
  }
  const std::string text = testing::shell_output("openssl x509 -inform DER -noout -text -in " + path.string());
  EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
}

TEST(SelfSignedProof, PyJwtDecodesOurProof) {
  if (!testing::python_has("jwt")) GTEST_SKIP() << "python3-jwt missing";
  const Fixture f;
  const std::string proof = create_self_signed_proof(f.pair.private_key, f.cert, "PC01", T);
  // The script takes the leaf from x5c and verifies the signature with its key; the first printed
  // line is the claims, the second the subject.
  const auto lines = testing::python_lines(R"PY(
import base64, json, sys, jwt
from cryptography import x509
tok = open(sys.argv[1]).read()
h = jwt.get_unverified_header(tok)
leaf = x509.load_der_x509_certificate(base64.b64decode(h["x5c"][0]))
p = jwt.decode(tok, leaf.public_key(), algorithms=["ES256"], options={"verify_iat": False})
print(json.dumps(p))
print(leaf.subject.rfc4514_string())
)PY", proof);
  ASSERT_EQ(lines.size(), 2u);
  // dumps() quotes the PEM as Python does; substr(1) drops its opening quote, which the literal
  // before it already holds.
  EXPECT_EQ(lines[0], R"({"machine_id": "PC01", "public_key_pem": ")" + core::pytext::dumps(f.pem).substr(1) +
                          R"(, "iat": 1700000000, "proof_type": "self-signed"})");
  // RFC 4514 text lists the name parts backwards, so O stands before the CN that was put in first.
  EXPECT_EQ(lines[1], "O=Talvenor Durer (self-signed),CN=PC01");
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::proofs
