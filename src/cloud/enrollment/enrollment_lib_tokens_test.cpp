#include "cloud/enrollment/enrollment_lib_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cloud/enrollment/enrollment_lib_keys.h"
#include "core/jwt.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::cloud::enrollment_lib::tokens {
namespace {

namespace pkey = core::pkey;
namespace jwt = core::jwt;
constexpr std::int64_t T = 1700000000;

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const TokenError& e) {
    return e.what();
  }
  return "ok";
}

TEST(ApiTokens, MintAndVerify) {
  const pkey::Key key = pkey::generate_ec();
  const pkey::Key pub = pkey::public_only(key);
  const auto [token, claims] = mint_api_token(key, "m1", "org1", {"b", "a", "b"}, "qdm", "agents", "k1", 900, T);
  EXPECT_EQ(claims.jti.size(), 36u);
  EXPECT_EQ(claims.jti.substr(0, 4), "jti_");
  EXPECT_EQ(claims.exp, T + 900);
  EXPECT_EQ(jwt::get_unverified_header(token).dump(), R"({"alg":"ES256","kid":"k1","typ":"JWT"})");
  const jwt::Json payload = jwt::decode(token, pub, {"ES256"}, {.options = {.verify_signature = false}});
  EXPECT_EQ(payload.dump(), R"({"sub":"m1","org":"org1","scope":["b","a","b"],"iat":1700000000,"exp":1700000900,"jti":")" +
                                claims.jti + R"(","iss":"qdm","aud":"agents"})");
  EXPECT_EQ(verify_api_token(pub, token, {"qdm", "agents", T + 899}), claims);
  EXPECT_NE(mint_api_token(key, "m1", "o", {}, "qdm", "agents", "k1", 900, T).second.jti, claims.jti);

  const auto empty = mint_api_token(key, "", "", {}, "qdm", "agents", "k1", 900, T);
  EXPECT_EQ(verify_api_token(pub, empty.first, {"qdm", "agents", T}), empty.second);

  const keys::SigningKeyset set = keys::load_signing_keyset({{"k1", pkey::private_pkcs8_pem(key)}}, "k1");
  const auto resolver = [&](const std::string& kid) { return set.public_key_for_kid(kid); };
  EXPECT_EQ(verify_api_token(resolver, token, {"qdm", "agents", T}), claims);
  const auto other_kid = mint_api_token(key, "m1", "o", {}, "qdm", "agents", "k9", 900, T);
  EXPECT_EQ(refusal([&] { verify_api_token(resolver, other_kid.first, {"qdm", "agents", T}); }), "unknown kid: k9");
  EXPECT_EQ(refusal([&] { verify_api_token(pub, other_kid.first, {"qdm", "agents", T}); }), "ok");

  struct Row {
    const char* name;
    std::function<void()> call;
    std::string expected;
  };
  const std::string no_kid = jwt::encode(payload, key, "ES256");
  const std::string rs = jwt::encode(payload, pkey::generate_rsa(2048), "RS256", {{"kid", "k1"}});
  const auto zero = mint_api_token(key, "m1", "o", {}, "qdm", "agents", "k1", 0, T);
  jwt::Json bad_scope = payload;
  bad_scope["scope"] = "a b";
  jwt::Json aud_list = payload;
  aud_list["aud"] = {"x", "agents"};
  jwt::Json sub_number = payload;
  sub_number["sub"] = 5;
  const Row rows[] = {
      {"mint without issuer", [&] { mint_api_token(key, "m", "o", {}, "", "a", "k"); }, "issuer and audience are required"},
      {"mint without kid", [&] { mint_api_token(key, "m", "o", {}, "i", "a", ""); }, "kid is required"},
      {"verify without audience", [&] { verify_api_token(pub, token, {"qdm", ""}); },
       "expected_issuer and expected_audience are required"},
      {"not a token", [&] { verify_api_token(pub, "nodots", {"qdm", "agents", T}); },
       "malformed header: Not enough segments"},
      {"no kid with a fixed key", [&] { verify_api_token(pub, no_kid, {"qdm", "agents", T}); }, "kid header missing"},
      {"expired", [&] { verify_api_token(pub, token, {"qdm", "agents", T + 900}); }, "token expired"},
      {"expired before issuer", [&] { verify_api_token(pub, token, {"x", "agents", T + 900}); }, "token expired"},
      {"ttl 0", [&] { verify_api_token(pub, zero.first, {"qdm", "agents", T}); }, "token expired"},
      {"issued in the future", [&] { verify_api_token(pub, token, {"qdm", "agents", T - 1}); },
       "token invalid: The token is not yet valid (iat)"},
      {"issuer", [&] { verify_api_token(pub, token, {"qdm2", "agents", T}); }, "issuer mismatch"},
      {"audience", [&] { verify_api_token(pub, token, {"qdm", "other", T}); }, "audience mismatch"},
      {"other key", [&] { verify_api_token(pkey::generate_ec(), token, {"qdm", "agents", T}); },
       "token invalid: Signature verification failed"},
      {"bad signature and expired", [&] { verify_api_token(pkey::generate_ec(), token, {"qdm", "agents", T + 1000}); },
       "token invalid: Signature verification failed"},
      {"RS256", [&] { verify_api_token(pub, rs, {"qdm", "agents", T}); },
       "token invalid: The specified alg value is not allowed"},
      {"scope a text", [&] { verify_api_token(pub, jwt::encode(bad_scope, key, "ES256", {{"kid", "k1"}}), {"qdm", "agents", T}); },
       "token invalid: scope must be a list of strings"},
      {"sub a number", [&] { verify_api_token(pub, jwt::encode(sub_number, key, "ES256", {{"kid", "k1"}}), {"qdm", "agents", T}); },
       "token invalid: Subject must be a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(r.call), r.expected) << r.name;
  const TokenClaims listed =
      verify_api_token(pub, jwt::encode(aud_list, key, "ES256", {{"kid", "k1"}}), {"qdm", "agents", T});
  EXPECT_EQ(listed.aud, "agents");
  try {
    verify_api_token(pub, token, {"qdm", "agents", T + 900});
  } catch (const TokenError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), jwt::ExpiredSignatureError);
  }
}

// PyJWT decodes our tokens, and the tokens it mints give our four kinds.
TEST(ApiTokens, AgreeWithPyJwt) {
  if (!testing::python_has("jwt")) GTEST_SKIP() << "python3-jwt missing";
  const pkey::Key key = pkey::generate_ec();
  const pkey::Key other = pkey::generate_ec();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto [token, claims] = mint_api_token(key, "m1", "org1", {"read"}, "qdm", "agents", "k1");
  const jwt::Json input = {{"key", pkey::private_pkcs8_pem(key)}, {"other", pkey::private_pkcs8_pem(other)},
                           {"token", token}, {"now", now}};
  const auto lines = testing::python_lines(R"PY(
import json, sys, jwt
from cryptography.hazmat.primitives.serialization import load_pem_private_key
d = json.load(open(sys.argv[1]))
key = load_pem_private_key(d["key"].encode(), None)
other = load_pem_private_key(d["other"].encode(), None)
print(jwt.decode(d["token"], key.public_key(), algorithms=["ES256"], audience="agents", issuer="qdm")["sub"])
now = d["now"]
base = {"sub": "m1", "org": "o", "scope": ["a"], "iat": now - 10, "exp": now + 600, "jti": "jti_x", "iss": "qdm", "aud": "agents"}
def mint(k=key, alg="ES256", **ch):
    p = dict(base)
    for n, v in ch.items():
        if v is None: p.pop(n)
        else: p[n] = v
    return jwt.encode(p, k, alg, headers={"kid": "k1"})
for t in (mint(), mint(exp=now - 5), mint(iss="evil"), mint(aud="else"), mint(k="s3cret", alg="HS256"),
          mint(k=other), mint(jti=None), mint(nbf=now + 600)):
    print(t)
)PY", input.dump());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "m1");
  const pkey::Key pub = pkey::public_only(key);
  const char* expected[] = {"ok",
                            "token expired",
                            "issuer mismatch",
                            "audience mismatch",
                            "token invalid: The specified alg value is not allowed",
                            "token invalid: Signature verification failed",
                            "token invalid: Token is missing the \"jti\" claim",
                            "token invalid: The token is not yet valid (nbf)"};
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_EQ(refusal([&] { verify_api_token(pub, lines[1 + k], {"qdm", "agents"}); }), expected[k]) << k;
  }
}

}  // namespace
}  // namespace talvenor::cloud::enrollment_lib::tokens
