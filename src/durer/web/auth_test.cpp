/*
 * Exercises token verification and the route dependency with no network: a lambda plays the
 * backend's key set, and clocks are constant or moved by hand. Most tests build a token, pass it
 * through get_operation_token() and compare the HTTP status and text. The route tests go through
 * route_dependency() instead, with a hand-made request or a test client; there the wall clock is
 * the real one, so they set "exp" from it. Pending console notices are state of the whole process,
 * so the fixture empties them before and after each test.
 */
#include "durer/web/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/jwt.h"
#include "core/log_escape.h"
#include "core/logging_fake.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/api_events.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/web_app.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer::auth {
namespace {

// The wall clock for verifications that take the fixture's options, in seconds. Claims are written
// relative to it, which lets the limits be tested to the second.
constexpr std::int64_t NOW = 1'800'000'000;

// One RSA key for the whole suite: generating keys is slow under sanitizers.
const core::pkey::Key& signing_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}
// Signs tokens that must not verify, or stands in a key set under an id that belongs to
// signing_key(). It is made only once a test asks for it.
const core::pkey::Key& other_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

// An RSA public key as a key set entry (with a member verification drops).
Json jwk_of(const core::pkey::Key& key, const std::string& kid) {
  const auto [n, e] = core::pkey::rsa_public_components(key);
  return {{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"n", core::base64url_encode_nopad(n)},
          {"e", core::base64url_encode_nopad(e)}, {"x5c", Json::array({"ignored"})}};
}

// The algorithm goes to encode() beside the header, so the default header needs just the key id.
// With another key the token stays well formed and only its signature fails.
std::string token(const Json& claims, const Json& header = {{"kid", "k1"}},
                  const core::pkey::Key& key = signing_key()) {
  return core::jwt::encode(claims, key, "RS256", header);
}

// Any header, signed as it stands (encode() refuses some headers).
std::string raw_token(const Json& header, const Json& claims) {
  const std::string input =
      core::base64url_encode_nopad(header.dump()) + "." + core::base64url_encode_nopad(claims.dump());
  return input + "." + core::base64url_encode_nopad(core::pkey::sign(signing_key(), input));
}

// Claims that pass every check at NOW, with 60 s left. Tests alter single members, so a refusal
// points to the member changed.
Json good_claims() {
  return {{"sub", "alice"}, {"iss", "qcm-backend"}, {"aud", "qcm-agent"}, {"exp", NOW + 60}, {"scopes", "devices:read"}};
}

// Verification under control of the test: the fetch lambda reads key_set, body and fetch_error
// anew at each call, so a test may change them between two verifications. The options hold no
// KeySetCache, so a verification through them that gets as far as the key set fetches it each
// time.
class DurerAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The .invalid domain is reserved and resolves nowhere, so a fetch that slipped past the
    // lambda would fail instead of reaching a host.
    set_environment_overlay({{"DURER_BACKEND_JWKS_URL", "https://keys.invalid/jwks"}});
    error_broadcaster::detail::reset_pending();
    key_set = {{"keys", Json::array({jwk_of(signing_key(), "k1")})}};
    options.now = [] { return NOW; };
    options.fetch_key_set = [this](const std::string& url) {
      // Counted before the possible throw, so failed fetches are in the number too.
      ++fetches;
      last_url = url;
      if (fetch_error) throw KeySetFetchError(*fetch_error);
      // A fetch error wins over body, and body wins over key_set.
      return body ? *body : key_set.dump();
    };
  }
  void TearDown() override { error_broadcaster::detail::reset_pending(); }

  // The HTTP error a header gets, or 0 / "" when it passes.
  std::pair<int, std::string> outcome(const std::string& header) {
    try {
      // The token itself is dropped; tests that need its accessors call get_operation_token()
      // themselves.
      get_operation_token(header, options);
      return {0, ""};
    } catch (const web_app::HttpError& e) {
      return {e.status, e.detail.get<std::string>()};
    }
  }

  testing::ScopedSettingsReset reset;
  AuthOptions options;
  Json key_set;
  // Set: served as it stands in place of key_set, also when it is not JSON.
  std::optional<std::string> body;
  // Set: the fetch throws KeySetFetchError with this text.
  std::optional<std::string> fetch_error;
  std::atomic<int> fetches{0};
  std::string last_url;
};

TEST_F(DurerAuth, HeaderForms) {
  EXPECT_FALSE(get_operation_token(std::nullopt, options).has_value());
  EXPECT_FALSE(get_operation_token(std::string(), options).has_value());
  const std::string good = token(good_claims());
  // The scheme must be exactly "Bearer" and one space; case counts. With two spaces the second
  // becomes part of the token, whose header then does not decode, so the detail is the token's and
  // not the header's.
  struct Case {
    std::string header;
    int status;
    std::string detail;
  } cases[] = {
      {"bearer " + good, 401, "Invalid authorization header"},
      {"Bearer" + good, 401, "Invalid authorization header"},
      {"Basic abc", 401, "Invalid authorization header"},
      {"Bearer ", 401, "Invalid operation token: Error decoding token headers."},
      {"Bearer nodots", 401, "Invalid operation token: Error decoding token headers."},
      {"Bearer " + core::base64url_encode_nopad("[1]") + ".e30.sig", 401,
       "Invalid operation token: Error decoding token headers."},
      {"Bearer " + core::base64url_encode_nopad("not json") + ".e30.sig", 401,
       "Invalid operation token: Error decoding token headers."},
      {"Bearer  " + good, 401, "Invalid operation token: Error decoding token headers."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.header), std::make_pair(c.status, c.detail)) << c.header;
  }
  // None of the refusals above needed a key, so none may cost a fetch.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(outcome("Bearer " + good), std::make_pair(0, std::string()));
  EXPECT_EQ(last_url, "https://keys.invalid/jwks");
}

TEST_F(DurerAuth, MissingKidIsRefusedBeforeAnyFetch) {
  // An absent, empty, null or zero "kid" counts as none at all. The 42 further down is no text
  // either, yet it is a usable id.
  for (const Json& header : {Json{{"alg", "RS256"}}, Json{{"alg", "RS256"}, {"kid", ""}},
                             Json{{"alg", "RS256"}, {"kid", nullptr}}, Json{{"alg", "RS256"}, {"kid", 0}}}) {
    EXPECT_EQ(outcome("Bearer " + raw_token(header, good_claims())),
              std::make_pair(401, std::string("Token missing key ID (kid) - validation required")))
        << header.dump();
  }
  EXPECT_EQ(fetches, 0);
  // A key identifier that is no text is compared as a JSON value.
  body = Json{{"keys", Json::array({[] {
                 Json k = jwk_of(signing_key(), "x");
                 k["kid"] = 42;
                 return k;
               }()})}}.dump();
  EXPECT_EQ(outcome("Bearer " + raw_token({{"alg", "RS256"}, {"kid", 42}}, good_claims())).first, 0);
}

// The header is read before any signature check: a "kid" (or a key set's
// ids) with line breaks must not write records of its own.
TEST_F(DurerAuth, AForgedKidOrKeyIdWritesNoLineOfItsOwn) {
  // A line break followed by something that looks like a complete record. Written raw, it would
  // stand in the log as a line of its own.
  const std::string forged = "x\n2026-12-31 02:02:46,612 - durer.api.session - INFO - Session started: FORGED";
  core::logging::ScopedCapture cap;
  Json other = jwk_of(signing_key(), "k\r\n2");
  key_set = {{"keys", Json::array({other})}};
  // The first token's id is not in the set, so the message lists the ids available and both
  // strings reach the log. The second finds its key under "k\r\n2": ids are compared as received
  // and escaped just for the log.
  EXPECT_EQ(outcome("Bearer " + raw_token({{"alg", "RS256"}, {"kid", forged}}, good_claims())).first, 500);
  EXPECT_EQ(outcome("Bearer " + raw_token({{"alg", "RS256"}, {"kid", "k\r\n2"}}, good_claims())).first, 0);
  // Without any message the loop below would pass having checked nothing.
  ASSERT_FALSE(cap.messages().empty());
  for (const std::string& m : cap.messages()) EXPECT_FALSE(core::logging::has_control(m)) << m;
  // The doubled backslashes stand for a visible backslash and letter, so the whole message stays
  // on one line.
  EXPECT_TRUE(cap.contains("Key ID 'x\\n2026-12-31 02:02:46,612 - durer.api.session - INFO - Session started: "
                           "FORGED' not found in JWKS (available: [k\\r\\n2])"));
}

TEST_F(DurerAuth, KeySetFailuresAre500AndBroadcast) {
  // Even a token that would fail its own checks meets the key set first.
  Json expired = good_claims();
  // Were the claims checked first, the answer would be 401 for the expiry; the 500s below show
  // that the key set comes before them.
  expired["exp"] = NOW - 100;
  const std::string expired_token = "Bearer " + token(expired, {{"kid", "k1"}, {"alg", "RS256"}});
  // An empty list, an object, a text and an absent member all count as no "keys" array. A list
  // without the wanted id gets its own detail. A body that is itself an array, or an entry that is
  // no object, ends in the configuration error.
  struct Case {
    std::optional<std::string> fetch_error;
    std::optional<std::string> body;
    std::string detail;
    std::string message;
  } cases[] = {
      {"connection refused", {}, "Cannot fetch JWKS from backend: connection refused", "Cannot fetch JWKS from backend"},
      {{}, R"({"keys": []})", "Invalid JWKS format: missing 'keys' array", "JWKS validation failed"},
      {{}, R"({"keys": {"a": 1}})", "Invalid JWKS format: missing 'keys' array", "JWKS validation failed"},
      {{}, R"({"keys": "text"})", "Invalid JWKS format: missing 'keys' array", "JWKS validation failed"},
      {{}, R"({})", "Invalid JWKS format: missing 'keys' array", "JWKS validation failed"},
      {{}, R"({"keys": [{"kid": "other"}]})", "Key ID 'k1' not found in JWKS", "JWKS validation failed"},
      {{}, R"([{"kid": "k1"}])", "Token validation configuration error - check JWKS URL and backend availability",
       "Token validation configuration error"},
      {{}, R"({"keys": [5]})", "Token validation configuration error - check JWKS URL and backend availability",
       "Token validation configuration error"},
  };
  for (const auto& c : cases) {
    // Each case has to queue exactly one notice, so the count starts from zero.
    error_broadcaster::detail::reset_pending();
    fetch_error = c.fetch_error;
    body = c.body;
    EXPECT_EQ(outcome(expired_token), std::make_pair(500, c.detail)) << c.detail;
    EXPECT_EQ(error_broadcaster::pending_count(), 1u) << c.detail;
  }
  // A body that is not JSON: the parser's own message, as a key-set error.
  fetch_error.reset();
  body = "<html>";
  const auto [status, detail] = outcome(expired_token);
  EXPECT_EQ(status, 500);
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(detail.find("Token validation configuration"), std::string::npos);
}

TEST_F(DurerAuth, KeySetSpellingsAndFirstDuplicateWins) {
  Json upper = jwk_of(signing_key(), "k1");
  // Every member, and "Keys" around them, in the capitalised spelling; a lookup that knew the
  // lower-case names alone would find no key list.
  Json spelled = {{"Kty", upper["kty"]}, {"Kid", "k1"}, {"Use", "sig"}, {"Alg", "RS256"},
                  {"N", upper["n"]},     {"E", upper["e"]}};
  body = Json{{"Keys", Json::array({spelled})}}.dump();
  EXPECT_EQ(outcome("Bearer " + token(good_claims())).first, 0);

  // Two keys named k1: the first (another key) is used, so the signature fails.
  body = Json{{"keys", Json::array({jwk_of(other_key(), "k1"), jwk_of(signing_key(), "k1")})}}.dump();
  // The second "k1" would verify this token. The refusal shows that the choice is made by id
  // alone, with no further try after a failed signature.
  EXPECT_EQ(outcome("Bearer " + token(good_claims())),
            std::make_pair(401, std::string("Invalid operation token: Signature verification failed.")));
}

TEST_F(DurerAuth, NormalisedKeyHasSixMembersWithDefaults) {
  // Shows three rules at once: an unknown member (x5c) is dropped, an empty "use" becomes "sig",
  // and an absent "alg" becomes "RS256". The comparison is on the dumped text, so the order of the
  // members is checked too.
  const Json n = OperationToken::_normalize_jwk({{"kty", "RSA"}, {"kid", "a"}, {"n", "nn"}, {"e", "AQAB"},
                                                 {"x5c", Json::array()}, {"use", ""}});
  EXPECT_EQ(n.dump(), R"({"kty":"RSA","use":"sig","kid":"a","alg":"RS256","n":"nn","e":"AQAB"})");
  // An empty value counts as absent, so "kty" gives way to "Kty". Members with no default appear
  // as null and are not left out.
  const Json m = OperationToken::_normalize_jwk({{"Kty", "RSA"}, {"kty", ""}});
  EXPECT_EQ(m.dump(), R"({"kty":"RSA","use":"sig","kid":null,"alg":"RS256","n":null,"e":null})");
}

TEST_F(DurerAuth, VerificationChecksInOrder) {
  // Builds the claims of a case from good ones. A discarded value means "remove this claim",
  // because null is itself a value that one of the cases has to send.
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json c = good_claims();
    for (const auto& [k, v] : changes) {
      if (v.is_discarded()) {
        c.erase(k);
      } else {
        c[k] = v;
      }
    }
    return c;
  };
  const Json gone(Json::value_t::discarded);
  // The limits have no leeway: "exp" equal to NOW passes and NOW - 1 is expired; "nbf" equal to
  // NOW passes and NOW + 1 is too early. Numbers written as text are accepted. "iat" is checked
  // for its form only, so one in the future passes. An absent audience passes while an absent
  // issuer is refused. A null "exp" ends in the general failure text instead of a reason.
  struct Case {
    Json claims;
    std::string detail;  // "" passes
  } cases[] = {
      {good_claims(), ""},
      {with({{"exp", NOW}}), ""},
      {with({{"exp", NOW - 1}}), "Invalid operation token: Signature has expired."},
      {with({{"exp", std::to_string(NOW + 5)}}), ""},
      {with({{"exp", "soon"}}), "Invalid operation token: Expiration Time claim (exp) must be an integer."},
      {with({{"exp", nullptr}}), "Token validation failed"},
      {with({{"nbf", NOW}}), ""},
      {with({{"nbf", NOW + 1}}), "Invalid operation token: The token is not yet valid (nbf)"},
      {with({{"nbf", 1.5e9}}), ""},
      {with({{"nbf", "x"}}), "Invalid operation token: Not Before claim (nbf) must be an integer."},
      {with({{"iat", "x"}}), "Invalid operation token: Issued At claim (iat) must be an integer."},
      {with({{"iat", NOW + 999}}), ""},
      {with({{"aud", gone}}), ""},
      {with({{"aud", Json::array({"x", "qcm-agent"})}}), ""},
      {with({{"aud", Json::array({"x"})}}), "Invalid operation token: Invalid audience"},
      {with({{"aud", Json::array({1})}}), "Invalid operation token: Invalid claim format in token"},
      {with({{"aud", 5}}), "Invalid operation token: Invalid claim format in token"},
      {with({{"iss", gone}}), "Invalid operation token: Invalid issuer"},
      {with({{"iss", "other"}}), "Invalid operation token: Invalid issuer"},
      {with({{"sub", 7}}), "Invalid operation token: Subject must be a string."},
      {with({{"jti", 7}}), "Invalid operation token: JWT ID must be a string."},
      // The order: an expired token with a bad audience reports the expiry.
      {with({{"exp", NOW - 1}, {"aud", "x"}}), "Invalid operation token: Signature has expired."},
  };
  for (const auto& c : cases) {
    const auto [status, detail] = outcome("Bearer " + token(c.claims));
    EXPECT_EQ(detail, c.detail) << c.claims.dump();
    // Each refusal caused by a claim is a 401; the 500s are kept for key set trouble.
    EXPECT_EQ(status, c.detail.empty() ? 0 : 401) << c.claims.dump();
  }
}

TEST_F(DurerAuth, AlgorithmSignatureAndPayloadChecks) {
  // The signatures put behind these two headers are made up. The expected details speak of the
  // algorithm, so the header is judged before the signature is looked at.
  const std::string header_hs = core::base64url_encode_nopad(R"({"alg":"HS256","kid":"k1"})");
  const std::string header_none = core::base64url_encode_nopad(R"({"kid":"k1"})");
  const std::string payload = core::base64url_encode_nopad(good_claims().dump());
  const std::string good = token(good_claims());
  const std::string good_header = good.substr(0, good.find('.'));
  // Signs other payload text under the good token's header. The signature holds, so only the
  // reading of the payload can refuse the token.
  auto signed_over = [&](const std::string& payload_text) {
    const std::string input = good_header + "." + core::base64url_encode_nopad(payload_text);
    return input + "." + core::base64url_encode_nopad(core::pkey::sign(signing_key(), input));
  };
  // A signature that is far too short and a proper one by another key get the same answer, so the
  // detail does not tell which it was.
  struct Case {
    std::string token;
    std::string detail;
  } cases[] = {
      {header_hs + "." + payload + ".c2ln", "Invalid operation token: The specified alg value is not allowed"},
      {header_none + "." + payload + ".c2ln", "Invalid operation token: No algorithm was specified in the JWS header."},
      {good.substr(0, good.rfind('.')) + ".AAAA", "Invalid operation token: Signature verification failed."},
      {token(good_claims(), {{"kid", "k1"}}, other_key()), "Invalid operation token: Signature verification failed."},
      {signed_over("[1, 2]"), "Invalid operation token: Invalid payload string: must be a json object"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome("Bearer " + c.token), std::make_pair(401, c.detail)) << c.token;
  const auto [status, detail] = outcome("Bearer " + signed_over("not json"));
  EXPECT_EQ(status, 401);
  // What follows the prefix is the JSON parser's wording and is left open.
  EXPECT_TRUE(detail.starts_with("Invalid operation token: Invalid payload string: ")) << detail;
}

// The key is found by its id but cannot be used. This is answered with 401 and the general text,
// unlike a key that is not found, which is a 500.
TEST_F(DurerAuth, UnusableSelectedKeyIsAnUnexpectedFailure) {
  Json key = jwk_of(signing_key(), "k1");
  struct Case {
    const char* member;
    Json value;
  } cases[] = {{"kty", "EC"}, {"kty", nullptr}, {"n", 5}, {"e", nullptr}, {"e", "AA"},
               // A modulus over 16384 bits.
               {"n", core::base64url_encode_nopad(std::string(2100, '\x7f'))}};
  // Each round starts from a copy of the sound key, so one member alone is wrong. The long modulus
  // is 2100 bytes whose first has its top bit clear, which makes 16799 bits.
  for (const auto& c : cases) {
    Json k = key;
    k[c.member] = c.value;
    body = Json{{"keys", Json::array({k})}}.dump();
    EXPECT_EQ(outcome("Bearer " + token(good_claims())), std::make_pair(401, std::string("Token validation failed")))
        << c.member << "=" << c.value.dump();
  }
}

TEST_F(DurerAuth, ScopesSelfScopeAndUserContext) {
  // A null stands for a claim left out. Text is split at commas and blanks and empty pieces are
  // dropped, so " a,, b  c ," gives a, b and c. An empty "scopes" falls back to "scp". A list
  // keeps its duplicates and turns 3 into "3", an object gives its keys, and a plain number gives
  // no scope.
  struct Case {
    Json scopes;
    Json scp;
    std::vector<std::string> want;
  } cases[] = {
      {" a,, b  c ,", nullptr, {"a", "b", "c"}},
      {"", "x y", {"x", "y"}},
      {Json::array({"a", "a", 3}), nullptr, {"a", "a", "3"}},
      {5, nullptr, {}},
      {Json{{"k1", 1}, {"k2", 2}}, nullptr, {"k1", "k2"}},
      {nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    Json claims = good_claims();
    claims.erase("scopes");
    // Left out instead of set to null, as a null claim would be a case of its own.
    if (!c.scopes.is_null()) claims["scopes"] = c.scopes;
    if (!c.scp.is_null()) claims["scp"] = c.scp;
    const auto t = get_operation_token("Bearer " + token(claims), options);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->scopes(), c.want) << claims.dump();
  }

  core::logging::ScopedCapture cap("durer.core.auth");
  Json self = good_claims();
  self["scopes"] = "self:devices:read";
  const auto own = get_operation_token("Bearer " + token(self), options);
  EXPECT_TRUE(own->is_self_scoped());
  EXPECT_TRUE(own->has_scope("self:devices:read"));
  // Scopes are compared whole: the "self:" form does not grant the scope named after the prefix.
  EXPECT_FALSE(own->has_scope("devices:read"));
  EXPECT_TRUE(own->validate_user_context("alice"));
  EXPECT_FALSE(own->validate_user_context("bob"));
  EXPECT_TRUE(cap.handler_ptr()->contains("User context mismatch: token sub='alice' but expected='bob'"));
  // With nobody to compare against the check passes, and a log line says it was skipped. Callers
  // that need the comparison have to pass a user id.
  EXPECT_TRUE(own->validate_user_context());
  EXPECT_TRUE(cap.handler_ptr()->contains("Self-scoped token validation skipped: no expected user ID provided"));
  self.erase("sub");
  // Without "sub" there is nothing that could equal the expected user, so a self-scoped token is
  // turned down.
  EXPECT_FALSE(get_operation_token("Bearer " + token(self), options)->validate_user_context("alice"));

  const auto plain = get_operation_token("Bearer " + token(good_claims()), options);
  EXPECT_FALSE(plain->is_self_scoped());
  EXPECT_FALSE(plain->has_scope("self:devices:read"));
  // The comparison is for self-scoped tokens; another token passes for any user, even though its
  // "sub" is alice.
  EXPECT_TRUE(plain->validate_user_context("anyone"));
  EXPECT_EQ(plain->user_id(), "alice");
  EXPECT_FALSE(plain->device_id().has_value());
}

TEST_F(DurerAuth, DependenciesDemandTokenAndScope) {
  const auto any = require_token();
  const auto scoped = require_scope("devices:write");
  // Calls a dependency on a token already verified and gives the status and text of its refusal,
  // or 0 when it passes.
  auto status_of = [](const TokenDependency& dep, const std::optional<OperationToken>& t) {
    try {
      dep(t);
      return std::make_pair(0, std::string());
    } catch (const web_app::HttpError& e) {
      return std::make_pair(e.status, e.detail.get<std::string>());
    }
  };
  EXPECT_EQ(status_of(any, std::nullopt), std::make_pair(401, std::string("Operation token required")));
  // The absent token is reported before the scope, so a caller without one gets 401 and not 403.
  EXPECT_EQ(status_of(scoped, std::nullopt), std::make_pair(401, std::string("Operation token required")));
  const auto t = get_operation_token("Bearer " + token(good_claims()), options);
  EXPECT_EQ(status_of(any, t).first, 0);
  EXPECT_EQ(status_of(scoped, t), std::make_pair(403, std::string("Scope 'devices:write' required")));
  Json claims = good_claims();
  // Must have no effect: "scp" counts only when "scopes" yields nothing, and here the wanted scope
  // stands in "scopes", after a comma.
  claims["scp"] = "ignored";
  claims["scopes"] = "devices:read,devices:write";
  EXPECT_EQ(status_of(scoped, get_operation_token("Bearer " + token(claims), options)).first, 0);
}

// Checks in flight: a few per user; beyond its first, those of the users
// without reserved room together no more than some, whoever holds them.
TEST(TokenCheckBounds, PlacesPerUserAndForTheUnreservedTogether) {
  TokenCheckBounds::Limits limits;
  limits.in_flight_per_user = 2;
  limits.in_flight_unreserved = 3;
  auto bounds = std::make_shared<TokenCheckBounds>(limits);
  std::vector<std::shared_ptr<void>> places;
  // A user's first place is free of the shared room; its second is taken from it. The second
  // places of 65534, 1 and 2 fill the three, so user 3 is refused its second, while the unknown
  // peer still gets its first. Reserved users do not touch the room and stop at their own two.
  struct Step {
    std::optional<std::uint32_t> user;
    bool reserved;
    bool given;
  } steps[] = {
      {65534u, false, true}, {65534u, false, true}, {65534u, false, false},  // its own two
      {1u, false, true},     {1u, false, true},                             // second places: the room's three
      {2u, false, true},     {2u, false, true},
      {3u, false, true},     {3u, false, false},                            // the room is full ...
      {std::nullopt, false, true},                                          // ... but keeps no first place out
      {0u, true, true},      {0u, true, true},      {0u, true, false},      // root: its own two
      {1000u, true, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto place = bounds->begin(steps[i].user, steps[i].reserved);
    EXPECT_EQ(place != nullptr, steps[i].given) << i;
    // A place counts as taken for as long as a pointer to it lives, so those given are collected
    // here.
    if (place) places.push_back(std::move(place));
  }
  // A second place given back is free again.
  places.erase(places.begin() + 1);
  // The place just dropped was the second of 65534 and so part of the shared room; user 3 can now
  // have the second it was refused. That fills the room again, which is why the unknown peer,
  // holding one already, gets none below.
  const auto again = bounds->begin(3u, false);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(bounds->begin(std::nullopt, false), nullptr);
  places.clear();
  // Everything but user 3's last place has been given back, so 65534 can hold two again: the
  // counts went down with the places.
  for (int i = 0; i < 2; ++i) places.push_back(bounds->begin(65534u, false));
  EXPECT_NE(places[0], nullptr);
  EXPECT_NE(places[1], nullptr);
}

// Places taken and given back on two threads at once: none is lost.
TEST(TokenCheckBounds, PlacesTakenAndGivenBackOnTwoThreadsAreAllReturned) {
  // The default limits apply: two places per user and two in the shared room.
  auto bounds = std::make_shared<TokenCheckBounds>();
  std::atomic<int> given{0};
  // Both as one user, among the unreserved: each holds one place at a time.
  const auto churn = [&] {
    for (int i = 0; i < 2000; ++i) {
      // The place goes at the end of each round, so taking and giving back keep crossing between
      // the threads.
      auto place = bounds->begin(65534u, false);
      if (place) given.fetch_add(1);
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  a.join();
  b.join();
  // Two threads with 2000 rounds each. At most two places are out at a time, and even if both were
  // counted in the shared room, its two would hold them, so no round may be refused.
  EXPECT_EQ(given.load(), 4000);  // two at most at once: within the share
  std::vector<std::shared_ptr<void>> all;
  // A place lost in the count would make one of these come back empty, now that both threads are
  // done.
  for (std::size_t i = 0; i < bounds->limits().in_flight_per_user; ++i) all.push_back(bounds->begin(65534u, false));
  for (const auto& p : all) EXPECT_NE(p, nullptr);
}

// Served by the web server, a user's refusals write so many lines and
// notices a minute; the next ones tell how many were not written. Each
// user has a budget of its own.
TEST_F(DurerAuth, RefusalLinesAndNoticesAreBoundedPerUserAndMinute) {
  auto now = std::make_shared<std::atomic<int>>(0);
  // This clock moves the budgets for lines and notices only; tokens are still judged at NOW. It is
  // held through a shared pointer because the bounds keep the function.
  options.bounds = std::make_shared<TokenCheckBounds>(TokenCheckBounds::Limits{}, [now] {
    return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now->load());
  });
  // Correctly signed but under an id the set does not hold, so each use is a 500 with ERROR lines
  // and a notice.
  const std::string made_up = "Bearer " + token(good_claims(), {{"kid", "made-up"}});
  core::logging::ScopedCapture cap("", core::logging::WARNING);
  const auto errors = [&cap] {
    std::size_t n = 0;
    for (const auto& r : cap.records()) n += r.level >= core::logging::ERROR ? 1 : 0;
    return n;
  };
  options.user = 65534;
  // The limits apply to what is written, not to the answer: all ten requests get their 500.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(outcome(made_up).first, 500);  // the answer stays whole
  // Each refusal has two ERROR lines, so ten would write 20. Six are written and 14 held back, the
  // number that turns up further down.
  EXPECT_EQ(errors(), options.bounds->limits().lines_per_minute);
  EXPECT_EQ(error_broadcaster::pending_count(), options.bounds->limits().notices_per_minute);
  options.user = 1000;
  EXPECT_EQ(outcome(made_up).first, 500);
  // Another user starts with a full budget: its refusal adds both lines and one notice although
  // 65534 has used up its own.
  EXPECT_EQ(errors(), options.bounds->limits().lines_per_minute + 2);
  EXPECT_EQ(error_broadcaster::pending_count(), options.bounds->limits().notices_per_minute + 1);
  *now = 61;
  options.user = 65534;
  EXPECT_EQ(outcome(made_up).first, 500);
  // At 61 s the minute is over, and the first line written for this user again carries the count
  // of those left out, 20 - 6 = 14.
  EXPECT_TRUE(cap.contains("Key ID 'made-up' not found in JWKS (available: [k1]) (14 more token refusal lines of user "
                           "65534 not written)"));
  // Without bounds (no server in front), every refusal writes its lines.
  options.bounds.reset();
  const std::size_t before = errors();
  for (int i = 0; i < 10; ++i) outcome(made_up);
  EXPECT_EQ(errors() - before, 20u);
}

// The route's dependency: a user holding all its checks in flight is
// answered 429 at once, before any fetch.
TEST_F(DurerAuth, ARouteAnswers429BeyondTheUsersChecksInFlight) {
  web_app::State state;
  state.fetch_key_set = options.fetch_key_set;
  state.token_check_bounds = std::make_shared<TokenCheckBounds>();
  const web_app::Dependency dependency = route_dependency(require_token());
  // The offload below only stores its two functions, so a check stays in flight until the test
  // runs them.
  std::vector<std::function<void()>> parked;  // work handed to the pool, not run yet
  std::vector<std::function<void()>> finishes;
  // Sends one request through the dependency and returns a status that may change later: -1 while
  // unanswered, 0 once the token is accepted, otherwise the code of the refusal.
  const auto call = [&](std::uint32_t uid, bool reserved) {
    auto req = std::make_shared<web_app::Request>();
    Json claims = good_claims();
    claims["exp"] = static_cast<std::int64_t>(std::time(nullptr)) + 3600;  // the route reads the real clock
    req->headers = {{"Authorization", "Bearer " + token(claims)}};
    req->state = &state;
    req->peer_user = uid;
    req->peer_reserved = reserved;
    req->offload = [&](std::function<void()> work, std::function<void()> done) {
      parked.push_back(std::move(work));
      finishes.push_back(std::move(done));
    };
    auto context = std::make_shared<web_app::Context>(*req);
    auto status = std::make_shared<int>(-1);
    // The dependency gets the context by reference and may finish long after this lambda has
    // returned. The callback therefore owns the request and the context until it has run.
    dependency(*context, [req, context, status](std::exception_ptr e) {
      *status = 0;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const web_app::HttpError& error) {
        *status = error.status;
      }
    });
    return status;
  };
  const auto limit = state.token_check_bounds->limits().in_flight_per_user;
  std::vector<std::shared_ptr<int>> statuses;
  // Fills the user's places; nothing is running yet, as the work is only parked.
  for (std::size_t i = 0; i < limit; ++i) statuses.push_back(call(65534, false));
  core::logging::ScopedCapture cap("", core::logging::WARNING);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*call(65534, false), 429);
  std::size_t busy_lines = 0;
  for (const auto& m : cap.messages()) busy_lines += m.find("too many checks in flight") != std::string::npos;
  EXPECT_EQ(busy_lines, 1u);  // a line a minute
  EXPECT_EQ(parked.size(), limit);
  EXPECT_EQ(fetches.load(), 0);
  // Still unanswered, so it was neither refused nor finished: root holds none of the places 65534
  // has used up.
  EXPECT_EQ(*call(0, true), -1);  // root's goes to the pool
  // The order of the real server: first the blocking part, as on the pool, then the completion
  // that runs the guard and calls back.
  for (auto& w : parked) w();
  for (auto& f : finishes) f();
  for (const auto& st : statuses) EXPECT_EQ(*st, 0);
  // The stored functions are destroyed as well, so that nothing they captured can keep a place
  // occupied during the next call.
  parked.clear();
  finishes.clear();
  // Answered before call() returns, with nothing parked. The checks above left a key set in the
  // cache of token_check_bounds, so this one needs no fetch and no pool.
  EXPECT_EQ(*call(65534, false), 0);  // its places are back; the key set kept answers on the loop
  EXPECT_TRUE(parked.empty());
}

// Served by the web server, a user whose valid token is checked as fast as it
// asks writes its share of the lines of clients; another user's line is its own.
TEST_F(DurerAuth, AcceptedTokenLinesTakeTheUsersShareOfClientLines) {
  web_app::Application app;
  app.state.fetch_key_set = options.fetch_key_set;
  std::chrono::steady_clock::time_point now{};
  // The budget runs on a clock the test moves, so the 200 requests below all fall within one
  // minute however long they take.
  app.state.client_lines = std::make_shared<core::http_server::LineBudget>(
      web_app::CLIENT_LINES_PER_MINUTE, std::chrono::minutes(1), [&now] { return now; });
  web_app::Router routes;
  routes.add("GET", "/checked", route_dependency(require_token()),
             [](web_app::Context&) { return web_app::json_response(Json::object()); });
  app.include_router(routes, "/v1");
  web_app::testing::TestClient client{app};
  Json claims = good_claims();
  claims["exp"] = static_cast<std::int64_t>(std::time(nullptr)) + 3600;  // the route reads the real clock
  const web_app::HeaderList bearer = {{"Authorization", "Bearer " + token(claims)}};
  core::logging::ScopedCapture cap("durer.core.auth", core::logging::INFO);
  const auto accepted = [&cap] {
    std::size_t n = 0;
    // Compares the start only, because the line that follows a gap has the count of unwritten ones
    // added at its end.
    for (const auto& m : cap.messages()) n += m.starts_with("Token validated successfully for user: alice");
    return n;
  };
  client.set_peer_user(65534);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(client.get("/v1/checked", bearer).status, 200);
  // Every request was answered 200; only the lines are limited, to the constant's number for the
  // user.
  EXPECT_EQ(accepted(), web_app::CLIENT_LINES_PER_MINUTE);
  client.set_peer_user(1000);
  EXPECT_EQ(client.get("/v1/checked", bearer).status, 200);
  EXPECT_EQ(accepted(), web_app::CLIENT_LINES_PER_MINUTE + 1);
  now += std::chrono::minutes(1);
  client.set_peer_user(65534);
  EXPECT_EQ(client.get("/v1/checked", bearer).status, 200);
  // 200 requests less the 20 lines written leave 180, reported with the first line of the next
  // minute.
  EXPECT_TRUE(cap.contains("Token validated successfully for user: alice (180 more client lines of user 65534 not "
                           "written)"));
}

// Served by the web server, the key set is kept: a loop of made-up key ids
// costs the backend a fetch every few seconds, whoever else asks; a key set
// found serves known key ids for minutes, a rotated key is fetched early,
// and a failed fetch is not tried again within the gap.
TEST_F(DurerAuth, MadeUpKeyIdsCostTheBackendAFetchEveryFewSeconds) {
  std::chrono::steady_clock::time_point now{};
  web_app::Application app;
  app.state.fetch_key_set = options.fetch_key_set;
  // The time the test moves, in place of the steady clock, so that minutes of requests take no
  // real waiting.
  app.state.token_check_bounds = std::make_shared<TokenCheckBounds>(TokenCheckBounds::Limits{}, [&now] { return now; });
  web_app::Router routes;
  routes.add("GET", "/checked", route_dependency(require_token()),
             [](web_app::Context&) { return web_app::json_response(Json::object()); });
  app.include_router(routes, "/v1");
  web_app::testing::TestClient client{app};
  Json claims = good_claims();
  claims["exp"] = static_cast<std::int64_t>(std::time(nullptr)) + 3600;  // the route reads the real clock
  const auto bearer = [&claims](const std::string& kid) {
    return web_app::HeaderList{{"Authorization", "Bearer " + token(claims, {{"kid", kid}})}};
  };
  const auto made_up = bearer("made-up");
  const auto good = bearer("k1");
  // The test follows the cache's own limits, so its waits and expected counts move along when
  // those are changed.
  const KeySetCacheLimits& kept = app.state.token_check_bounds->key_sets->limits();
  // How many whole refetch gaps fit into a duration.
  const auto gaps = [&kept](std::chrono::steady_clock::duration d) { return static_cast<int>(d / kept.refetch_gap); };

  // Two minutes of an attacker's loop (50 a second) with a valid token of
  // another user now and then.
  const auto loop = std::chrono::minutes(2);
  const auto step = std::chrono::milliseconds(20);
  int refused = 0;
  // The loop variable and the clock advance together by 20 ms, which makes 6000 requests in two
  // minutes. Once in 50 steps, on the full second, the other user asks too.
  for (auto t = std::chrono::steady_clock::duration::zero(); t < loop; t += step, now += step) {
    client.set_peer_user(65532);
    const auto r = client.get("/v1/checked", made_up);
    // Counts just the complete expected answer, so a 429 or another text would leave the sum short
    // of the number of steps.
    refused += r.status == 500 && r.body == R"({"detail":"Key ID 'made-up' not found in JWKS"})";
    if (t % std::chrono::seconds(1) == std::chrono::steady_clock::duration::zero()) {
      client.set_peer_user(65533);
      ASSERT_EQ(client.get("/v1/checked", good).status, 200);
    }
  }
  EXPECT_EQ(refused, loop / step);
  // The extra one in the limit below is the first fetch of all, made before any gap has begun.
  EXPECT_GE(fetches.load(), 2);                // the unknown id is looked for again ...
  EXPECT_LE(fetches.load(), gaps(loop) + 1);  // ... once a gap at most

  // The rows build on each other: clock, key set and fetch_error carry over to the next. The
  // failure row waits the full keep time, since the set would otherwise answer from memory; the
  // row after it waits half a gap, too short for another try.
  struct Case {
    const char* name;
    std::function<void()> change;  // of the backend's key set
    std::chrono::steady_clock::duration wait;
    std::string kid;
    int status;
    int fetches;  // this case's
  } cases[] = {
      {"known ids within the keep time", [] {}, kept.refetch_gap, "k1", 200, 0},
      {"the key set kept for its keep time", [] {}, kept.keep, "k1", 200, 1},
      {"a rotated key after the gap", [this] { key_set["keys"].push_back(jwk_of(signing_key(), "k2")); },
       kept.refetch_gap, "k2", 200, 1},
      {"a failed fetch", [this] { fetch_error = "down"; }, kept.keep, "k1", 500, 1},
      {"not tried again within the gap", [] {}, kept.refetch_gap / 2, "k1", 500, 0},
      {"but after it", [this] { fetch_error.reset(); }, kept.refetch_gap, "k1", 200, 1},
  };
  client.set_peer_user(65533);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    now += c.wait;
    const int before = fetches.load();
    EXPECT_EQ(client.get("/v1/checked", bearer(c.kid)).status, c.status);
    // Asked twice so that the second answer has to come from what is kept. That holds for failures
    // as well: the repeated 500 may not fetch again.
    EXPECT_EQ(client.get("/v1/checked", bearer(c.kid)).status, c.status);  // the next: no fetch
    EXPECT_EQ(fetches.load() - before, c.fetches);
  }
}

// A notice reaches every console: the token's key id goes escaped in it.
TEST_F(DurerAuth, TheNoticeOfAnUnknownKeyIdCarriesItEscaped) {
  // The list of event clients is shared by the process; one left over from another test would
  // receive the notice too.
  api_events::detail::reset_connections();
  web_app::Application app;
  app.include_router(api_events::router(), "/v1");
  web_app::testing::TestClient client{app};
  // Connected before the refusal, so that the client is there when the notice goes out.
  auto ws = client.websocket("/v1/events");
  // The id holds a line break and an escape sequence that a terminal would act on.
  EXPECT_EQ(outcome("Bearer " + raw_token({{"alg", "RS256"}, {"kid", "x\n\x1b[2J"}}, good_claims())).first, 500);
  bool done = false;
  // Notices wait in a queue until they are flushed; the flag shows that delivery has finished
  // before the messages are read.
  error_broadcaster::flush_pending_errors([&] { done = true; });
  ASSERT_TRUE(done);
  const auto all = ws->received_json();
  // The notice is the second message the client gets, hence the index 1 below; the size is
  // asserted first because of that access.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["data"]["message"], "JWKS validation failed");
  EXPECT_EQ(all[1]["data"]["details"], "Key ID 'x\\n\\x1b[2J' not found in JWKS");
  // The fixture's TearDown() empties the notices but not the client list, so this is done here.
  api_events::detail::reset_connections();
}

}  // namespace
}  // namespace talvenor::durer::auth
