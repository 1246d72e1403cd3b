/*
 * Drives the credential routes over HTTP with a fake wallet behind them, and checks who may create
 * or delete, what reaches the wallet and what comes back. A test scripts the wallet with answer or
 * fail, sends requests with chosen scopes and claims, then reads the response, the recorded wallet
 * calls, the log and the event socket. A scripted result serves later calls until another replaces
 * it, so scripting has to come before the request it is meant for. The two Json builders give a
 * valid request and a valid wallet answer, which the failure cases then spoil.
 */
#include "durer/web/api_webauthn.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "durer/web/api_talvenor_fake.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::api_webauthn {
namespace {

using testing::body_of;
using testing::DeviceOpsHarness;

// The icon is one character but two bytes in UTF-8, which is the size the log line reports. The
// timeout and the unknown member pass the model, yet neither appears among the arguments the
// wallet receives.
Json options() {
  return {{"rp", {{"id", "rp.example"}, {"name", "RP"}}},
          {"user", {{"id", "dXNlcg"}, {"name", "alice"}, {"displayName", "Alice"}, {"icon", "\xC3\xA9"}}},
          {"challenge", "Y2hhbGxlbmdl"},
          {"pubKeyCredParams", {{{"type", "public-key"}, {"alg", -7}}}},
          {"timeout", 5},
          {"unknown", true}};
}

// Has no "type" member, so the "public-key" in the response body is supplied on the route's side.
Json credential() { return {{"id", "cid"}, {"rawId", "raw"}, {"response", {{"clientDataJSON", "e30"}}}}; }

// The self-service scope brings a duty with it: the token must also carry a non-empty request_id
// claim.
TEST(DurerApiWebauthn, CreationGuard) {
  DeviceOpsHarness h;
  h.wallet->answer("make_credential", credential());
  // The third row holds both scopes and still gets 400: the plain create scope does not lift the
  // request_id rule once the self-service scope is present. The fourth shows that an empty
  // request_id counts as a missing one.
  struct Case {
    std::string scopes;
    Json claims;
    int status;
    std::string detail;
  } cases[] = {
      {"webauthn:delete", Json::object(), 403, "Scope 'webauthn:create' or 'self:webauthn:create' required"},
      {"webauthn:create", Json::object(), 200, ""},
      {"webauthn:create self:webauthn:create", Json::object(), 400,
       "request_id claim required for self-service credential creation"},
      {"self:webauthn:create", {{"request_id", ""}}, 400,
       "request_id claim required for self-service credential creation"},
      {"self:webauthn:create", {{"request_id", "r-9"}}, 200, ""},
  };
  // Opened before the loop because the log lines checked after it come from the requests inside.
  core::logging::ScopedCapture cap("durer.api.webauthn");
  for (const auto& c : cases) {
    auto r = h.call("POST", "/v1/webauthn/make-credential", c.scopes, options(), c.claims);
    EXPECT_EQ(r.status, c.status) << c.scopes << r.body;
    if (c.status != 200) {
      EXPECT_EQ(body_of(r)["detail"], c.detail);
    }
  }
  // Two of the five rows succeed, so a count of two shows that the three refused requests stopped
  // before the wallet.
  EXPECT_EQ(h.wallet->count("make_credential"), 2u);
  EXPECT_TRUE(cap.contains("Creating credential for self-service request: r-9"));
  EXPECT_TRUE(cap.contains("make-credential for rp=rp.example: badge identity blob present (2 bytes)"));
  // Sent through the bare client, without scopes or claims: a caller who is not authenticated gets
  // 401, while one who lacks the scope gets 403.
  EXPECT_EQ(h.client->request("POST", "/v1/webauthn/make-credential").status, 401);
  // Any token lists; deletion wants its scope.
  EXPECT_EQ(h.call("GET", "/v1/webauthn/credentials", "").status, 200);
  // The creation scope does not include deletion.
  auto r = h.call("DELETE", "/v1/webauthn/credentials/c", "webauthn:create");
  EXPECT_EQ(body_of(r)["detail"], "Scope 'webauthn:delete' required");
}

TEST(DurerApiWebauthn, CreationPassesArgumentsAndAnswersTheModel) {
  DeviceOpsHarness h;
  // Connected before the request so that the creation event has a receiver.
  auto ws = h.client->websocket("/v1/events");
  h.wallet->answer("make_credential", credential());
  auto r = h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", options());
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, not as parsed JSON, so the member order and the explicit nulls are part of
  // what clients can rely on.
  EXPECT_EQ(r.body, R"({"id":"cid","rawId":"raw","response":{"clientDataJSON":"e30"},"type":"public-key",)"
                    R"("clientExtensionResults":null,"device_id":null})");
  const Json args = h.wallet->calls().back().args;
  // Nested request members arrive flattened and renamed, for example user.displayName as
  // display_name. Optional parts the request left out arrive as null, except attestation, which
  // becomes "none".
  EXPECT_EQ(args, (Json{{"rp_id", "rp.example"}, {"user_id", "dXNlcg"}, {"user_name", "alice"},
                        {"challenge", "Y2hhbGxlbmdl"}, {"algorithms", {{{"type", "public-key"}, {"alg", -7}}}},
                        {"rp_name", "RP"}, {"display_name", "Alice"}, {"icon", "\xC3\xA9"}, {"attestation", "none"},
                        {"authenticator_selection", nullptr}, {"exclude_credentials", nullptr},
                        {"extensions", nullptr}, {"hints", nullptr}}));
  // The first message does not belong to the creation; the listing test likewise finds one message
  // before any deletion succeeds. The event is therefore at index 1.
  ASSERT_EQ(ws->received().size(), 2u);
  // The user and relying party are null here although the request named both; the wallet's answer
  // has none of these members.
  EXPECT_EQ(ws->received_json()[1]["data"], (Json{{"id", "cid"}, {"device_id", nullptr}, {"user_id", nullptr},
                                                  {"user_name", nullptr}, {"rp_id", nullptr}}));
  // A missing rp id reaches the provider as none; an empty icon is passed on.
  core::logging::ScopedCapture cap("durer.api.webauthn");
  Json body = options();
  body["rp"].erase("id");
  body["user"]["icon"] = "";
  EXPECT_EQ(h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", body).status, 200);
  EXPECT_TRUE(h.wallet->calls().back().args["rp_id"].is_null());
  EXPECT_EQ(h.wallet->calls().back().args["icon"], "");
  // The log and the wallet see different things: the empty icon is logged as no blob while the
  // wallet still gets the empty string.
  EXPECT_TRUE(cap.contains("make-credential for rp=None: NO badge identity blob"));
}

TEST(DurerApiWebauthn, CreationFailures) {
  DeviceOpsHarness h;
  // The first three rows spoil the wallet's answer: a missing rawId, a numeric id, and null in
  // place of an object. The last spoils the request instead; a numeric name gets past the model
  // and fails later, hence 500 and not 422.
  struct Case {
    Json body;
    Json result;
    int status;
    std::string detail_start;
  } cases[] = {
      {options(), Json{{"id", "x"}, {"response", Json::object()}}, 500, "Credential creation failed: 'rawId'"},
      {options(), Json{{"id", 1}, {"rawId", "r"}, {"response", Json::object()}}, 500, "Credential creation failed: "},
      {options(), nullptr, 500, "Credential creation failed: "},
      {[] {
         Json b = options();
         b["user"]["name"] = 5;
         return b;
       }(),
       credential(), 500, "Credential creation failed: user_name must be a string"},
  };
  for (const auto& c : cases) {
    h.wallet->answer("make_credential", c.result);
    auto r = h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::string detail = body_of(r)["detail"];
    // rfind from position 0 can match at the start alone, so this is a prefix test; two rows leave
    // the rest of the message open.
    EXPECT_EQ(detail.rfind(c.detail_start, 0), 0u) << detail;
  }
  h.wallet->fail("make_credential", [] { throw std::invalid_argument("Badge identity blob is 257 bytes"); });
  auto r = h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", options());
  EXPECT_EQ(body_of(r)["detail"], "Credential creation failed: Badge identity blob is 257 bytes");
  const Json uv = {{"configured", false}};
  // Unlike the other failures, this one becomes a 400 whose detail is an object, with the
  // exception's status data passed through. The lambda keeps its own copy of uv because it runs
  // later, during the request.
  h.wallet->fail("make_credential", [uv] { throw UserVerificationNotConfiguredError(uv); });
  r = h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", options());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["detail"]["error"], "user_verification_not_configured");
  EXPECT_EQ(body_of(r)["detail"]["user_verification"], uv);
  // Bodies the model refuses never reach the provider.
  const std::size_t calls = h.wallet->count("make_credential");
  for (const char* field : {"rp", "user"}) {
    // Neither a string nor an array will do where the model wants an object.
    for (const Json& bad : {Json("text"), Json::array()}) {
      Json b = options();
      b[field] = bad;
      EXPECT_EQ(h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", b).status, 422);
    }
  }
  Json b = options();
  b.erase("pubKeyCredParams");
  EXPECT_EQ(h.call("POST", "/v1/webauthn/make-credential", "webauthn:create", b).status, 422);
  // Four bad shapes and one missing list make five refusals, and the wallet's call count has not
  // moved.
  EXPECT_EQ(h.wallet->count("make_credential"), calls);
}

TEST(DurerApiWebauthn, ListingAndDeletion) {
  DeviceOpsHarness h;
  auto ws = h.client->websocket("/v1/events");
  // The odd member shows that records are returned as the wallet gave them, not cut down to known
  // fields.
  const Json records = Json::array({Json{{"id", "a"}, {"anything", {1, 2}}}});
  h.wallet->answer("list_credentials", records);
  auto r = h.call("GET", "/v1/webauthn/credentials", "");
  EXPECT_EQ(body_of(r), (Json{{"credentials", records}}));
  h.wallet->answer("delete_credential", false);
  r = h.call("DELETE", "/v1/webauthn/credentials/a", "webauthn:delete");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["detail"], "Credential not found");
  // Still just the message from before: a deletion that found nothing announces nothing.
  EXPECT_EQ(ws->received().size(), 1u);
  h.wallet->answer("delete_credential", true);
  r = h.call("DELETE", "/v1/webauthn/credentials/a", "webauthn:delete");
  EXPECT_EQ(r.body, R"({"success":true,"message":"Credential deleted"})");
  ASSERT_EQ(ws->received().size(), 2u);
  EXPECT_EQ(ws->received_json()[1]["data"], (Json{{"id", "a"}}));
  h.wallet->fail("list_credentials", [] { throw NotImplementedError("PKCS#11 tokens do not provide passkeys"); });
  EXPECT_EQ(h.call("GET", "/v1/webauthn/credentials", "").status, 500);
}

}  // namespace
}  // namespace talvenor::durer::api_webauthn
