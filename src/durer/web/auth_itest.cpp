// Operation tokens against real peers: python-jose decides every token the
// same way, and the key set comes over loopback TLS from a scripted server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/bytes.h"
#include "core/jwt.h"
#include "core/logging_fake.h"
#include "core/pkey.h"
#include "durer/web/auth.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/key_set_cache.h"
#include "durer/web/web_app.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::durer::auth {
namespace {

using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

// The key is made at the first call and lives until the process ends. A static local is
// initialised once even when two threads arrive together, which matters here: tests sign with it
// while the server's thread may build a key entry from it.
const core::pkey::Key& rsa_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

// The public half of rsa_key() as a key set entry, its numbers in unpadded base64url. It carries
// neither "use" nor "alg", so verification works with the defaults _normalize_jwk gives them.
Json key_entry(const std::string& kid) {
  const auto [n, e] = core::pkey::rsa_public_components(rsa_key());
  return {{"kty", "RSA"}, {"kid", kid}, {"n", core::base64url_encode_nopad(n)}, {"e", core::base64url_encode_nopad(e)}};
}

// Takes the payload as text rather than JSON, so that text which does not parse can carry a valid
// signature too. The signature covers both encoded parts joined by a dot and is made the same way
// whatever "alg" the header names; a token naming HS256 is therefore refused for its header and
// not for a broken signature.
std::string sign(const Json& header, const std::string& payload_text, const core::pkey::Key& key = rsa_key()) {
  const std::string input =
      core::base64url_encode_nopad(header.dump()) + "." + core::base64url_encode_nopad(payload_text);
  return input + "." + core::base64url_encode_nopad(core::pkey::sign(key, input));
}

// The agent's own reading of a token, done by python-jose: the unverified
// header first, then decode() with the agent's arguments.
constexpr const char* kJoseOracle = R"PY(
import json, sys
from jose import jwt
from jose.exceptions import JWTError
for line in open(sys.argv[1], encoding="utf-8"):
    case = json.loads(line)
    try:
        jwt.get_unverified_header(case["token"])
    except JWTError:
        print("refused:Error decoding token headers.")
        continue
    try:
        jwt.decode(case["token"], case["jwk"], algorithms=["RS256"], audience="qcm-agent",
                   issuer="qcm-backend", options={"verify_at_hash": False})
        print("ok")
    except JWTError as e:
        print("refused:" + str(e))
    except Exception as e:
        print("other")
)PY";

// Each case is judged twice, by python-jose and by OperationToken, and both verdicts are brought
// to one vocabulary before they are compared: "ok", "refused:" with the reason, or "other" for an
// unexpected failure.
TEST(DurerAuthPeers, JoseDecidesEveryTokenAsWeDo) {
  if (!talvenor::testing::python_has("jose")) GTEST_SKIP() << "python3-jose missing";
  testing::ScopedSettingsReset reset;
  error_broadcaster::detail::reset_pending();
  // Our side is given this instant as its clock, while python-jose reads the real one a little
  // later. The cases therefore keep 100 s or more away from the limits, so that the time the
  // Python process takes cannot change a verdict.
  const std::int64_t now = std::time(nullptr);
  const Json base = {{"sub", "alice"}, {"iss", "qcm-backend"}, {"aud", "qcm-agent"}, {"exp", now + 600}};
  auto with = [&](const char* k, Json v) {
    Json c = base;
    c[k] = std::move(v);
    return c.dump();
  };
  auto without = [&](const char* k) {
    Json c = base;
    c.erase(k);
    return c.dump();
  };
  const Json rs = {{"alg", "RS256"}, {"kid", "k1"}};
  // Signs a well-formed token whose "kid" names a key in the set, although the set holds another
  // key under that id.
  const core::pkey::Key stranger = core::pkey::generate_rsa(2048);
  struct Case {
    std::string token;
    Json jwk;
  };
  // Both sides get the key in normalised form, so a difference in verdict comes from the
  // verification and not from how the key was spelled.
  const Json good_key = OperationToken::_normalize_jwk(key_entry("k1"));
  // Changes a member after normalisation; done before it, a null or empty value could be replaced
  // by a default and the case would test nothing.
  auto key_with = [&](const char* k, Json v) {
    Json j = good_key;
    j[k] = std::move(v);
    return j;
  };
  std::vector<Case> cases = {
      {sign(rs, base.dump()), good_key},
      {sign({{"alg", "HS256"}, {"kid", "k1"}}, base.dump()), good_key},
      {sign({{"alg", "none"}, {"kid", "k1"}}, base.dump()), good_key},
      {sign({{"kid", "k1"}}, base.dump()), good_key},
      {sign({{"alg", ""}, {"kid", "k1"}}, base.dump()), good_key},
      {sign(rs, base.dump(), stranger), good_key},
      {sign(rs, with("exp", now - 100)), good_key},
      {sign(rs, with("exp", std::to_string(now - 100))), good_key},
      {sign(rs, with("exp", static_cast<double>(now + 100) + 0.5)), good_key},
      {sign(rs, with("exp", "later")), good_key},
      {sign(rs, with("exp", nullptr)), good_key},
      {sign(rs, with("nbf", now + 100)), good_key},
      {sign(rs, with("nbf", now - 100)), good_key},
      {sign(rs, with("iat", "abc")), good_key},
      {sign(rs, with("iat", " 12 ")), good_key},
      {sign(rs, with("iat", Json::array())), good_key},
      {sign(rs, without("aud")), good_key},
      {sign(rs, with("aud", Json::array({"a", "qcm-agent"}))), good_key},
      {sign(rs, with("aud", Json::array({"a"}))), good_key},
      {sign(rs, with("aud", Json::array({"qcm-agent", 3}))), good_key},
      {sign(rs, with("aud", Json::object())), good_key},
      {sign(rs, without("iss")), good_key},
      {sign(rs, with("iss", "QCM-BACKEND")), good_key},
      {sign(rs, with("sub", 12)), good_key},
      {sign(rs, with("jti", Json::array())), good_key},
      {sign(rs, with("scopes", 5)), good_key},
      {sign(rs, "[1]"), good_key},
      {sign(rs, "{\"a\": tru"), good_key},
      {"abc", good_key},
      {"a.b", good_key},
      {sign(rs, base.dump()) + ".extra", good_key},
      {sign(rs, base.dump()), key_with("kty", "EC")},
      {sign(rs, base.dump()), key_with("kty", nullptr)},
      {sign(rs, base.dump()), key_with("e", nullptr)},
      {sign(rs, base.dump()), key_with("n", 7)},
      {sign(rs, base.dump()), key_with("alg", "HS256")},
  };
  std::string input;
  // One case a line, as the oracle reads its input line by line. dump() without an indent writes
  // line breaks inside strings as escapes, so a case cannot spill over into the next line.
  for (const auto& c : cases) input += Json{{"token", c.token}, {"jwk", c.jwk}}.dump() + "\n";
  const auto answers = talvenor::testing::python_lines(kJoseOracle, input);
  // An assertion that ends the test: answers is indexed by case below, and an oracle that stopped
  // half-way would have printed fewer lines.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AuthOptions options;
    options.now = [now] { return now; };
    const Json jwk = cases[i].jwk;
    options.fetch_key_set = [jwk](const std::string&) {
      // The normalised key served back as a set holding just that key.
      Json entry = jwk;
      // Put back for every case, so that the lookup by key id succeeds whichever member a case has
      // changed, and the verdict comes from using the key.
      entry["kid"] = "k1";
      return Json{{"keys", Json::array({entry})}}.dump();
    };
    std::string ours;
    try {
      OperationToken t(cases[i].token, options);
      ours = "ok";
    } catch (const web_app::HttpError& e) {
      const std::string detail = e.detail.get<std::string>();
      // Refusals with python-jose's reason carry this prefix. Without it, "Invalid operation
      // token: Invalid issuer" becomes "refused:Invalid issuer", which is what the oracle prints.
      constexpr std::string_view prefix = "Invalid operation token: ";
      if (detail.starts_with(prefix)) {
        ours = "refused:" + detail.substr(prefix.size());
      } else if (detail == "Token validation failed") {
        ours = "other";
      } else {
        // The oracle prints nothing that starts with "http:", so any further kind of refusal, such
        // as a key set error, fails the comparison and shows its text.
        ours = "http:" + detail;
      }
    }
    std::string theirs = answers[i];
    // Parser wording is the JSON library's own on both sides.
    if (theirs.starts_with("refused:Invalid payload string: ") && theirs.find("json object") == std::string::npos) {
      // Applies to a payload like {"a": tru, where the reason is a parser's text. The payload [1]
      // is refused with a reason that names a json object; that wording is compared in full.
      theirs = "refused:Invalid payload string: <parser>";
      // Our verdict is replaced only when it is a parser's refusal as well. An "ok" or another
      // reason on our side stays as it is and still fails the case.
      if (ours.starts_with("refused:Invalid payload string: ") && ours.find("json object") == std::string::npos) {
        ours = theirs;
      }
    }
    EXPECT_EQ(ours, theirs) << "case " << i << ": " << cases[i].token.substr(0, 60) << " key " << cases[i].jwk.dump();
  }
}

// Runs the default HTTPS fetch, since outcome() leaves fetch_key_set empty, against a TLS server
// in this process. A test picks the server's answer with set_reply() and reads the verdict from
// outcome().
class DurerAuthKeySetOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    error_broadcaster::detail::reset_pending();
    server.set_handler([this](const HttpExchange& x) { return reply_to(x); });
    set_environment_overlay({{"DURER_BACKEND_JWKS_URL", server.base_url() + "/jwks"}});
  }
  void TearDown() override { error_broadcaster::detail::reset_pending(); }

  // Verifies one sound token and returns status 0 with no text when it passes. The claims have no
  // "exp", and the clock is the system's, so the result depends on the key set fetch alone. The
  // short default timeout lets a reply that stalls fail within a fraction of a second.
  std::pair<int, std::string> outcome(std::stop_token cancel = {}, double fetch_timeout = 0.3) {
    AuthOptions options;
    options.fetch_timeout = std::chrono::duration<double>(fetch_timeout);
    options.cancel = std::move(cancel);
    try {
      const Json claims = {{"sub", "alice"}, {"iss", "qcm-backend"}, {"aud", "qcm-agent"}};
      OperationToken t(sign({{"alg", "RS256"}, {"kid", "k1"}}, claims.dump()), options);
      return {0, ""};
    } catch (const web_app::HttpError& e) {
      return {e.status, e.detail.get<std::string>()};
    }
  }

  // The server's thread reads the canned reply while the test replaces it.
  HttpReply reply_to(const HttpExchange& x) {
    // The handler is copied under the lock and called after the lock is released, so set_reply()
    // never waits for an answer being built, which may include making the RSA key.
    std::function<HttpReply(const HttpExchange&)> current;
    {
      const std::lock_guard hold(handler_mu);
      current = handler;
    }
    return current(x);
  }
  // Takes effect from the next request that reaches reply_to(); a request already answering keeps
  // the handler it copied.
  void set_reply(HttpReply reply) {
    const std::lock_guard hold(handler_mu);
    handler = [reply = std::move(reply)](const HttpExchange&) { return reply; };
  }

  talvenor::testing::LoopbackConsoleTrust trust;
  // Declared before the server, so they outlive its thread.
  std::mutex handler_mu;  // guards handler
  // The answer until a test sets another: a set holding "k1", the key outcome() signs with.
  std::function<HttpReply(const HttpExchange&)> handler = [](const HttpExchange&) {
    return HttpReply{200, {{"Content-Type", "application/json"}}, Json{{"keys", Json::array({key_entry("k1")})}}.dump()};
  };
  BeastHttpServer server{talvenor::testing::TlsServerFiles{talvenor::testing::TestPki::shared().server_cert.string(),
                                                           talvenor::testing::TestPki::shared().server_key.string()}};
  testing::ScopedSettingsReset reset;
};

// Starts with a fetch that works, to show that the later refusals come from the replies and not
// from the set-up.
TEST_F(DurerAuthKeySetOverTls, GoodSetThenEachFailure) {
  EXPECT_EQ(outcome().first, 0);
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests().front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/jwks");
  // Public keys are fetched without credentials: the operation token under check is not passed on
  // with the request.
  EXPECT_FALSE(req.header("authorization").has_value());

  // Only the start of the detail is compared, as it may end in the words of the HTTP client. The
  // empty start matches any text: for a body that does not parse, just the status and the notice
  // count.
  struct Case {
    HttpReply reply;
    std::string detail_start;
  } cases[] = {
      {HttpReply{302, {{"Location", "/elsewhere"}}, ""}, "Cannot fetch JWKS from backend: 302"},
      {HttpReply{404, {}, "nope"}, "Cannot fetch JWKS from backend: 404"},
      {HttpReply{200, {}, "{}"}, "Invalid JWKS format: missing 'keys' array"},
      {HttpReply{200, {}, "[]"}, "Token validation configuration error"},
      {HttpReply{200, {}, "not json"}, ""},
      {HttpReply{200, {}, "", true}, "Cannot fetch JWKS from backend: "},
  };
  for (const auto& c : cases) {
    // Notices pile up across verifications, so the queue is emptied for the count below to be this
    // case's own.
    error_broadcaster::detail::reset_pending();
    set_reply(c.reply);
    const auto [status, detail] = outcome();
    EXPECT_EQ(status, 500) << c.detail_start;
    EXPECT_TRUE(detail.starts_with(c.detail_start)) << detail;
    EXPECT_EQ(error_broadcaster::pending_count(), 1u) << detail;
  }
  // Redirects are not followed.
  EXPECT_EQ(server.request_count(), 7u);
}

// The kept key set's fetches build their trust (the CA bundle) once; a
// one-shot fetch, as every check made before, builds it each time.
TEST_F(DurerAuthKeySetOverTls, TheKeptKeySetsFetchesBuildTheirTrustOnce) {
  std::atomic<int> built{0};
  const platform::tls::HttpsContextFactory saved = platform::tls::default_https_context_factory();
  // Counts each context built and hands the work to the factory that was in place. The replacement
  // is process-wide and refers to a local counter, so the saved factory has to be back before this
  // test returns.
  platform::tls::set_default_https_context_factory([&built, saved](const platform::tls::HttpsContextRequest& r) {
    built.fetch_add(1);
    return saved(r);
  });
  const std::string url = server.base_url() + "/jwks";
  const std::chrono::duration<double> timeout(5.0);
  KeySetCache cache;
  for (int i = 0; i < 3; ++i) EXPECT_NE(cache.fetch_https(url, timeout, {}).find("k1"), std::string::npos);
  // Reads the count and sets it to zero in one step, so the one-shot fetches below are counted
  // from nothing.
  const int kept = built.exchange(0);
  for (int i = 0; i < 3; ++i) EXPECT_NE(fetch_key_set_https(url, timeout).find("k1"), std::string::npos);
  const int one_shot = built.load();
  platform::tls::set_default_https_context_factory(saved);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(one_shot, 3);
  // Three fetches through the cache and three without it. All six reached the server, so the
  // single context of the first three is due to reuse and not to fetches left out.
  EXPECT_EQ(server.request_count(), 6u);
}

// A key set that trickles never meets the stall bound: the server's stop ends the fetch.
TEST_F(DurerAuthKeySetOverTls, ATricklingKeySetFetchEndsAtTheServersStop) {
  HttpReply trickling{200, {{"Content-Type", "application/json"}}, std::string(200, ' ')};
  trickling.trickle = std::chrono::milliseconds(200);
  set_reply(trickling);
  std::stop_source stop;
  const auto t0 = std::chrono::steady_clock::now();
  auto fetched = std::async(std::launch::async, [&] {
    return fetch_key_set_https(server.base_url() + "/jwks", std::chrono::duration<double>(5.0), stop.get_token());
  });
  // The stop must meet a fetch under way, so this waits until the request has arrived, for 10 s at
  // most.
  while (server.request_count() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.request_count(), 1u);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  // get() rethrows what the fetch threw. KeySetFetchCancelled derives from this type, so it is
  // accepted here too.
  EXPECT_THROW(fetched.get(), KeySetFetchError);
  // Below the 5 s given as the timeout, so a fetch that merely ran into that bound would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
}

// A key-set fetch the server's own stop ends is refused as any other, but is
// no failure: one INFO line and no notice. A fetch that fails on its own
// (the stall bound here) stays an ERROR with its notice.
TEST_F(DurerAuthKeySetOverTls, AFetchEndedByTheStopIsNoErrorButAFailedOneIs) {
  const struct {
    const char* what;
    bool stopped;  // else the fetch meets its stall bound
    int level;
    const char* line;
    std::size_t notices;
  } rows[] = {
      {"ended by the server's stop", true, core::logging::INFO, "ended by the stop: request cancelled", 0},
      {"no answer within the stall bound", false, core::logging::ERROR, "HTTP error fetching JWKS from ", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    error_broadcaster::detail::reset_pending();
    HttpReply slow{200, {{"Content-Type", "application/json"}}, std::string(200, ' ')};
    if (row.stopped)
      slow.trickle = std::chrono::milliseconds(200);  // meets no stall bound
    else
      slow.stall = true;
    set_reply(slow);
    // The server serves both rows and its count keeps growing, so the wait below looks for a
    // change from this value.
    const std::size_t asked = server.request_count();
    core::logging::ScopedCapture cap("durer.core.auth");
    std::stop_source stop;
    // The stopped row gets 5 s so that its timeout cannot come before the stop; the other gets 0.3
    // s, the bound it is meant to meet. The references captured stay valid because get() below
    // waits for the thread's result.
    auto refused =
        std::async(std::launch::async, [&] { return outcome(stop.get_token(), row.stopped ? 5.0 : 0.3); });
    if (row.stopped) {
      const auto t0 = std::chrono::steady_clock::now();
      while (server.request_count() == asked && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    }
    const auto [status, detail] = refused.get();
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(detail.starts_with("Cannot fetch JWKS from backend: ")) << detail;
    std::vector<std::string> at_level, errors;
    for (const auto& r : cap.records()) {
      if (r.level == row.level && r.message.find(row.line) != std::string::npos) at_level.push_back(r.message);
      if (r.level >= core::logging::ERROR) errors.push_back(r.message);
    }
    EXPECT_EQ(at_level.size(), 1u) << ::testing::PrintToString(cap.messages());
    // Together with the check above, this makes the expected line the only ERROR in the failing
    // row, and allows none at all in the stopped one.
    EXPECT_EQ(errors.size(), row.level >= core::logging::ERROR ? 1u : 0u) << ::testing::PrintToString(errors);
    EXPECT_EQ(error_broadcaster::pending_count(), row.notices);
  }
}

}  // namespace
}  // namespace talvenor::durer::auth
