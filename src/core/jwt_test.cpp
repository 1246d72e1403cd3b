/*
 * The cases sign tokens with freshly generated keys, decode them at a fixed second and flatten
 * each refusal into one "Class: text" string, so class and message are compared together. The
 * first test cuts and recombines a token to reach the structural, algorithm, signature and time
 * refusals. The second hands keys, payload and finished tokens to a Python process and compares
 * both directions: the bytes each side encodes, and what each side makes of the other's tokens.
 * Its results are found by position, so the script's print order and the indices used after it
 * must change together.
 */
#include "core/jwt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/pytext.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::core::jwt {
namespace {

// Each decode on the C++ side gets its `now` from this value, at most 60 seconds away, so no
// result depends on the day the tests run.
const std::int64_t kNow = 1700000000;

// The handlers run from derived to base: InvalidSignatureError is a DecodeError and all of these
// are InvalidTokenErrors, so a base placed earlier would hide the finer class. InvalidKeyError is
// outside that family and passes through uncaught.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const MissingRequiredClaimError& e) {
    return std::string("MissingRequiredClaimError: ") + e.what();
  } catch (const InvalidSignatureError& e) {
    return std::string("InvalidSignatureError: ") + e.what();
  } catch (const DecodeError& e) {
    return std::string("DecodeError: ") + e.what();
  } catch (const ExpiredSignatureError& e) {
    return std::string("ExpiredSignatureError: ") + e.what();
  } catch (const ImmatureSignatureError& e) {
    return std::string("ImmatureSignatureError: ") + e.what();
  } catch (const InvalidIssuedAtError& e) {
    return std::string("InvalidIssuedAtError: ") + e.what();
  } catch (const InvalidAudienceError& e) {
    return std::string("InvalidAudienceError: ") + e.what();
  } catch (const InvalidIssuerError& e) {
    return std::string("InvalidIssuerError: ") + e.what();
  } catch (const InvalidAlgorithmError& e) {
    return std::string("InvalidAlgorithmError: ") + e.what();
  } catch (const InvalidTokenError& e) {
    return std::string("InvalidTokenError: ") + e.what();
  }
  return "ok";
}

TEST(Jwt, RoundTripAndStructuralRefusals) {
  const pkey::Key ec = pkey::generate_ec();
  const pkey::Key rsa = pkey::generate_rsa(2048);
  const Json payload = {{"sub", "m1"}, {"iat", kNow}, {"exp", kNow + 60}};
  const std::string es = encode(payload, ec, "ES256", {{"kid", "k1"}});
  const std::string rs = encode(payload, rsa, "RS256");
  DecodeArgs at_now;
  at_now.now = kNow;
  EXPECT_EQ(decode(es, pkey::public_only(ec), {"ES256"}, at_now), payload);
  EXPECT_EQ(decode(rs, pkey::public_only(rsa), {"RS256"}, at_now), payload);
  // ordered_json compares members in sequence, so this also pins the sorted order alg, kid, typ,
  // with the caller's kid placed between the two added by encode.
  EXPECT_EQ(get_unverified_header(es), (Json{{"alg", "ES256"}, {"kid", "k1"}, {"typ", "JWT"}}));
  struct Row {
    std::string token;
    const char* expected;
  };
  // A genuine ES256 header, so the token built from it below gets past the header and fails at its
  // payload.
  const std::string head = es.substr(0, es.find('.'));
  // A lone "A" carries six bits, too few for a byte, hence the padding error. "e30" is "{}", a
  // valid payload that leaves the header as the only thing to refuse. In the last row the segment
  // is twelve bytes long, but ten base64 characters remain once the two non-ASCII bytes are
  // skipped.
  const Row rows[] = {
      {"abc", "DecodeError: Not enough segments"},
      {"a.b", "DecodeError: Not enough segments"},
      {"A.b.c", "DecodeError: Invalid header padding"},
      {base64url_encode_nopad("[1]") + ".e30.", "DecodeError: Invalid header string: must be a json object"},
      {base64url_encode_nopad("{x") + ".e30.",
       "DecodeError: Invalid header string: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {base64url_encode_nopad(R"({"kid":1})") + ".e30.", "InvalidTokenError: Key ID header parameter must be a string"},
      // Bytes outside ASCII are skipped, as PyJWT's decoder skips them in the token's bytes.
      {"eyJhIjoxf\xc3\xa9Q.e30.", "DecodeError: Invalid header padding"},
  };
  for (const auto& r : rows) EXPECT_EQ(outcome([&] { get_unverified_header(r.token); }), r.expected) << r.token;
  // The same skipped bytes do no harm when the ten characters are followed by their "==": they
  // still decode to {"a":1}.
  EXPECT_EQ(get_unverified_header("eyJhIjoxfQ\xc3\xa9==.e30."), (Json{{"a", 1}}));
  EXPECT_EQ(outcome([&] { decode(head + ".A.sig", ec, {"ES256"}, at_now); }), "DecodeError: Invalid payload padding");
  EXPECT_EQ(outcome([&] { decode(es, ec, {}, at_now); }),
            "DecodeError: It is required that you pass in a value for the \"algorithms\" argument when calling decode().");
  EXPECT_EQ(outcome([&] { decode(es, ec, {"RS256"}, at_now); }),
            "InvalidAlgorithmError: The specified alg value is not allowed");
  // The key fits the algorithm, so the refusal comes from the signature itself and not from the
  // key check.
  EXPECT_EQ(outcome([&] { decode(es, pkey::generate_ec(), {"ES256"}, at_now); }),
            "InvalidSignatureError: Signature verification failed");
  // A 64-byte r‖s takes 86 characters; the 84 left here decode to 63 bytes. A wrong length must
  // count as a failed signature, not as a decoding error.
  EXPECT_EQ(outcome([&] { decode(es.substr(0, es.size() - 2), ec, {"ES256"}, at_now); }),
            "InvalidSignatureError: Signature verification failed");
  // outcome() does not catch InvalidKeyError, so this refusal is checked by type alone.
  EXPECT_THROW(decode(es, rsa, {"ES256"}, at_now), InvalidKeyError);
  DecodeArgs late = at_now;
  // `now` equals exp here, and a token is already expired at that very second. With a leeway of 1
  // the comparison is made against kNow + 59, and the token passes.
  late.now = kNow + 60;
  EXPECT_EQ(outcome([&] { decode(es, ec, {"ES256"}, late); }), "ExpiredSignatureError: Signature has expired");
  late.leeway = 1;
  EXPECT_EQ(outcome([&] { decode(es, ec, {"ES256"}, late); }), "ok");
  DecodeArgs early = at_now;
  early.now = kNow - 1;
  EXPECT_EQ(outcome([&] { decode(es, ec, {"ES256"}, early); }), "ImmatureSignatureError: The token is not yet valid (iat)");
  // Just the iat check is switched off; the unset options still follow verify_signature.
  early.options.verify_iat = false;
  EXPECT_EQ(outcome([&] { decode(es, ec, {"ES256"}, early); }), "ok");
}

// PyJWT 2.6 is the oracle: the same header and payload bytes, our tokens
// decode there, and its tokens give our error classes and texts here.
TEST(Jwt, AgreesWithPyJwt) {
  if (!testing::python_has("jwt")) GTEST_SKIP() << "python3-jwt missing";
  const pkey::Key ec = pkey::generate_ec();
  const pkey::Key other = pkey::generate_ec();
  const pkey::Key rsa = pkey::generate_rsa(2048);
  // Non-ASCII text, a fraction, a null and a nested list exercise the JSON writer. "z" stands
  // before "a" because payload order is kept, while the header names below must come out sorted.
  const Json payload = {{"z", "\u00e9\u20ac"}, {"a", 1.5}, {"iat", kNow}, {"list", {1, "x", nullptr, true}}};
  const Json headers = {{"x5c", {"QUJD"}}, {"kid", "k1"}, {"b", "\u00fc"}};
  const std::string ours_es = encode(payload, ec, "ES256", headers);
  const std::string ours_rs = encode(payload, rsa, "RS256", headers);
  Json input = {{"ec", pkey::private_pkcs8_pem(ec)},
                {"other", pkey::private_pkcs8_pem(other)},
                {"rsa", pkey::private_pkcs8_pem(rsa)},
                {"payload", payload},
                {"headers", headers},
                {"ours", {ours_es, ours_rs}},
                {"now", kNow}};
  const auto lines = testing::python_lines(R"PY(
import json, sys, jwt
from cryptography.hazmat.primitives.serialization import load_pem_private_key
d = json.load(open(sys.argv[1]))
ec = load_pem_private_key(d["ec"].encode(), None)
other = load_pem_private_key(d["other"].encode(), None)
rsa = load_pem_private_key(d["rsa"].encode(), None)
now = d["now"]
print(jwt.encode(d["payload"], ec, "ES256", headers=d["headers"]))
print(jwt.encode(d["payload"], rsa, "RS256", headers=d["headers"]))
for tok, key in zip(d["ours"], (ec, rsa)):
    print(json.dumps(jwt.decode(tok, key.public_key(), algorithms=["ES256", "RS256"], options={"verify_iat": False}), sort_keys=True))
base = {"sub": "m1", "iss": "qdm", "aud": "agents", "iat": now, "exp": now + 600}
def mint(key=ec, alg="ES256", **changes):
    p = dict(base)
    for k, v in changes.items():
        if v is None: p.pop(k, None)
        else: p[k] = v
    return jwt.encode(p, key, alg)
print(mint())
print(mint(exp=now - 1))
print(mint(iss="other"))
print(mint(aud="else"))
print(mint(aud=["x", "agents"]))
print(mint(aud=None))
print(mint(key="secret", alg="HS256"))
print(mint(key=other))
print(mint(sub=None))
print(mint(nbf=now + 100))
print(mint(iat=now + 100))
print(mint(iat="soon"))
print(mint(exp="later"))
print(mint(iss=None))
)PY", input.dump());
  // Two encoded tokens, two decoded payloads and fourteen minted tokens. The assertion ends the
  // test on a short output, before any line is indexed.
  ASSERT_EQ(lines.size(), 18u);
  // ECDSA normally draws a fresh random number per signature, so two signatures of the same bytes
  // differ; the comparison stops at the last dot.
  auto head_and_payload = [](const std::string& t) { return t.substr(0, t.rfind('.')); };
  EXPECT_EQ(head_and_payload(ours_es), head_and_payload(lines[0]));
  EXPECT_EQ(head_and_payload(ours_rs), head_and_payload(lines[1]));
  // The script prints the decoded payloads with sort_keys=True, so ours must be sorted too before
  // the texts can match.
  pytext::DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(pytext::dumps(payload, sorted), lines[2]);
  EXPECT_EQ(pytext::dumps(payload, sorted), lines[3]);

  DecodeArgs args;
  args.now = kNow;
  args.issuer = "qdm";
  args.audience = std::vector<std::string>{"agents"};
  // "aud" and "iss" are not listed, yet tokens without them are refused as well, because an
  // audience and an issuer are expected above.
  args.options.require = {"sub", "iat", "exp"};
  const pkey::Key pub = pkey::public_only(ec);
  // In the order of the mint() calls: entry k belongs to lines[4 + k]. Entry 6 is the HS256 token,
  // refused for its algorithm before any signature is checked.
  const char* expected[] = {
      "ok",
      "ExpiredSignatureError: Signature has expired",
      "InvalidIssuerError: Invalid issuer",
      "InvalidAudienceError: Invalid audience",
      "ok",
      "MissingRequiredClaimError: Token is missing the \"aud\" claim",
      "InvalidAlgorithmError: The specified alg value is not allowed",
      "InvalidSignatureError: Signature verification failed",
      "MissingRequiredClaimError: Token is missing the \"sub\" claim",
      "ImmatureSignatureError: The token is not yet valid (nbf)",
      "ImmatureSignatureError: The token is not yet valid (iat)",
      "InvalidIssuedAtError: Issued At claim (iat) must be an integer.",
      "DecodeError: Expiration Time claim (exp) must be an integer.",
      "MissingRequiredClaimError: Token is missing the \"iss\" claim",
  };
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(outcome([&] { decode(lines[4 + k], pub, {"ES256"}, args); }), expected[k]) << "token " << k;
  }
}

}  // namespace
}  // namespace talvenor::core::jwt
