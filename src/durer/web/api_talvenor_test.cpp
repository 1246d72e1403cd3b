/*
 * Drives the device-operation routes through an HTTP test client and checks the status, the exact
 * body, the calls that reached the wallet, the events on a websocket and the log lines. Most tests
 * build a DeviceOpsHarness, give its fake wallet an answer or an error for a named operation, send
 * a request with chosen scopes and claims, then read back what was recorded. The flood test
 * instead puts the real hardware wallet provider on a virtual HID bus and a hand-driven clock
 * under the line budget. Bodies are often compared as whole strings, so the order of members is
 * part of what is checked.
 */
#include "durer/web/api_talvenor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <stdexcept>

#include "core/clock.h"
#include "core/logging_fake.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/web/api_events.h"
#include "durer/web/api_talvenor_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctap2_authenticator.h"

namespace talvenor::durer::api_talvenor {
namespace {

using testing::body_of;
using testing::DeviceOpsHarness;

// A clock whose wall time fails: every broadcast raises.
class BrokenClock : public core::Clock {
 public:
  // Throws on each reading of the wall time, which lets a test make broadcasting fail while the
  // wallet operation itself succeeds.
  WallTime now() const override { throw std::runtime_error("clock broken"); }
  MonoTime monotonic() const override { return MonoTime{}; }
};

// Raisers for each provider error kind.
std::function<void()> raise_device() {
  // The raisers return a function instead of throwing, so the error arises inside the wallet
  // operation they are handed to.
  return [] { throw DeviceError("card gone"); };
}
// Has a row of its own (501) in the PIV routes; in the passkey routes it is answered by the device
// row as 400.
std::function<void()> raise_unsupported() {
  return [] { throw NotImplementedError("not offered"); };
}
std::function<void()> raise_not_found() {
  return [] { throw NotFoundError("no such thing"); };
}
// std::invalid_argument is a logic_error, so it is distinct from the runtime_error thrown by
// raise_other.
std::function<void()> raise_invalid() {
  return [] { throw std::invalid_argument("bad value"); };
}
std::function<void()> raise_permission() {
  return [] { throw PermissionRefused("not ours"); };
}
// An error that no route maps: it has to end as the generic 500 everywhere.
std::function<void()> raise_other() {
  return [] { throw std::runtime_error("boom"); };
}

// The smallest accepted request: key family, size and policies are left to their defaults. Tests
// start from this and remove or replace one member.
Json csr_body() {
  return {{"device_id", "dev1"}, {"slot", "9a"}, {"subject", {{"cn", "Alice"}}}, {"san", Json::object()}};
}

// Holds what the certificate model requires and leaves out the optional certificate_pem, which the
// answer must then fill with null.
Json certificate_record(const std::string& slot) {
  return {{"slot", slot},         {"slot_name", "Authentication"}, {"subject", "CN=Alice"}, {"issuer", "CN=CA"},
          {"serial_number", "1"}, {"not_before", "a"},             {"not_after", "b"},      {"key_algorithm", "RSA2048"},
          {"key_usage", {"digitalSignature"}}, {"thumbprint", "ab"}};
}

// Covers the fallbacks as well as the plain cases: 3072 and 521 are sizes without a name of their
// own, and "eccp384" is already a full name whose size must not count.
TEST(DurerApiTalvenor, ResolveAlgorithm) {
  struct Case {
    std::string family;
    std::int64_t size;
    std::string expected;
  } cases[] = {
      {"RSA", 2048, "RSA2048"},   {"rsa", 4096, "RSA4096"},     {"RSA", 3072, "RSA2048"},
      {"ec", 384, "ECCP384"},     {"ECDSA", 384, "ECCP384"},    {"EC", 521, "ECCP256"},
      {"ecc", 256, "ECCP256"},    {"eccp384", 1, "ECCP384"},    {"Ed25519", 2048, "ED25519"},
      {"ß", 0, "SS"},
  };
  // The "ß" row shows that upper-casing follows Python, where one character may grow to two: "ß"
  // becomes "SS".
  for (const auto& c : cases) EXPECT_EQ(_resolve_algorithm(c.family, c.size), c.expected) << c.family << c.size;
}

// Each row sends a scope close to the needed one, such as the self: variant or the read scope for
// a deletion, so a guard that confused them would let the request through.
TEST(DurerApiTalvenor, GuardsRefuseBeforeTheWallet) {
  DeviceOpsHarness h;
  struct Case {
    std::string method, target, scopes;
    int status;
    std::string detail;
  } cases[] = {
      {"GET", "/v1/talvenor/passkeys", "self:passkey:read", 403, "Scope 'passkey:read' required"},
      {"DELETE", "/v1/talvenor/passkeys/p1", "passkey:read", 403, "Scope 'passkey:delete' required"},
      {"POST", "/v1/talvenor/certificates/9a/sign", "certificate:read", 403, "Scope 'certificate:create' required"},
      {"POST", "/v1/talvenor/certificates/import", "certificate:create", 403, "Scope 'certificate:import' required"},
      {"GET", "/v1/talvenor/certificates?device_id=d", "certificate:create", 403, "Scope 'certificate:read' required"},
      {"DELETE", "/v1/talvenor/certificates/9a?device_id=d", "certificate:read", 403,
       "Scope 'certificate:delete' required"},
      {"POST", "/v1/self/passkeys/approvals/sign", "passkey:read", 403, "Scope 'self:approval:sign' required"},
      {"GET", "/v1/self/passkeys", "passkey:read", 403, "Scope 'self:passkey:read' required"},
      {"DELETE", "/v1/self/passkeys/p1", "passkey:delete", 403, "Scope 'self:passkey:delete' required"},
  };
  for (const auto& c : cases) {
    // The body is an empty object, which several of these routes would refuse as invalid; getting
    // 403 shows that the scope is checked first.
    auto r = h.call(c.method, c.target, c.scopes, Json::object());
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(body_of(r)["detail"], c.detail) << c.target;
    // No header, and another scheme.
    r = h.client->request(c.method, c.target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body_of(r)["detail"], "Operation token required");
    // The scheme is written in lower case here and is still refused.
    r = h.client->request(c.method, c.target, {{"authorization", "bearer x"}});
    EXPECT_EQ(body_of(r)["detail"], "Invalid authorization header");
  }
  // None of the requests above, with a wrong scope or without a proper token, may have touched the
  // wallet.
  EXPECT_TRUE(h.wallet->calls().empty());
  // The guard answers before the body is validated.
  EXPECT_EQ(h.client->request("POST", "/v1/talvenor/certificates/csr", {}, "{").status, 401);
}

// Any valid token will do, even one with an empty scope.
TEST(DurerApiTalvenor, ConfigNeedsOnlyAToken) {
  DeviceOpsHarness h;
  auto r = h.call("GET", "/v1/talvenor/config", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"wallet_type":"virtual","version":"1.0.0","capabilities":["passkeys","certificates","signing"],"status":"ready"})");
  EXPECT_EQ(h.client->get("/v1/talvenor/config").status, 401);
  // Changing a returned object must not change what the next call returns, so callers cannot alter
  // the configuration for one another.
  Json first = wallet_config();
  first["status"] = "changed";
  EXPECT_EQ(wallet_config()["status"], "ready");
}

// Checks that each missing or mistyped field is reported at its exact place, for nested members
// and list entries too.
TEST(DurerApiTalvenor, ValidationAnswers422) {
  DeviceOpsHarness h;
  Json no_san = csr_body();
  no_san.erase("san");
  Json big = csr_body();
  big["key_size"] = "big";
  Json no_cn = csr_body();
  no_cn["subject"] = Json::object();
  struct Case {
    std::string method, target, scopes;
    Json body;
    // The expected path to the bad field: where it was sent, then member names, then list
    // positions. A number in certificate_chain is reported as ["body", "certificate_chain", 0].
    Json loc;
  } cases[] = {
      {"POST", "/v1/talvenor/certificates/csr", "certificate:create", no_san, {"body", "san"}},
      {"POST", "/v1/talvenor/certificates/csr", "certificate:create", big, {"body", "key_size"}},
      {"POST", "/v1/talvenor/certificates/csr", "certificate:create", no_cn, {"body", "subject", "cn"}},
      {"GET", "/v1/talvenor/certificates", "certificate:read", nullptr, {"query", "device_id"}},
      {"GET", "/v1/talvenor/certificates/9a", "certificate:read", nullptr, {"query", "device_id"}},
      {"POST", "/v1/talvenor/certificates/import", "certificate:import",
       Json{{"device_id", "d"}, {"slot", "9a"}, {"certificate", "x"}, {"certificate_chain", {1}}},
       {"body", "certificate_chain", 0}},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.method, c.target, c.scopes, c.body);
    ASSERT_EQ(r.status, 422) << c.loc;
    // Only the first reported error is compared, as each request has a single fault.
    EXPECT_EQ(body_of(r)["detail"][0]["loc"], c.loc);
  }
  // Validation has to finish before any key is made or certificate written, so the wallet must
  // have seen nothing.
  EXPECT_TRUE(h.wallet->calls().empty());
}

// Pins the defaults for absent members, the precedence of the two raw id spellings and the member
// order of the answer.
TEST(DurerApiTalvenor, PasskeyListFillsEveryField) {
  DeviceOpsHarness h;
  // The first record has an empty "rawId", so its "raw_id" is used: "r1". The second has both
  // filled and "rawId" wins: "R2". The unknown member "extra" must not show up in the answer.
  h.wallet->answer("list_credentials",
                   Json::array({Json{{"id", "p1"}, {"rawId", ""}, {"raw_id", "r1"}, {"extra", 1}},
                                Json{{"id", "p2"}, {"name", "Key"}, {"rp_id", "rp"}, {"user_name", nullptr},
                                     {"rawId", "R2"}, {"raw_id", "r2"}, {"source", "hw"}}}));
  auto r = h.call("GET", "/v1/talvenor/passkeys", "passkey:read");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"passkeys":[{"id":"p1","name":"Unnamed Passkey","rp_id":"unknown","user_id":"","created_at":"",)"
            R"("user_name":null,"rp_name":null,"raw_id":"r1","device_id":null,"device_name":null,"type":null,)"
            R"("source":null},{"id":"p2","name":"Key","rp_id":"rp","user_id":"","created_at":"","user_name":null,)"
            R"("rp_name":null,"raw_id":"R2","device_id":null,"device_name":null,"type":null,"source":"hw"}]})");
  h.wallet->answer("list_credentials", Json::array());
  EXPECT_EQ(h.call("GET", "/v1/talvenor/passkeys", "passkey:read").body, R"({"passkeys":[]})");
  // A long list must come back whole and in order: the entry at index 9999 is the last one made.
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(Json{{"id", std::to_string(i)}});
  h.wallet->answer("list_credentials", many);
  r = h.call("GET", "/v1/talvenor/passkeys", "passkey:read");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["passkeys"].size(), 10000u);
  EXPECT_EQ(body_of(r)["passkeys"][9999]["id"], "9999");
  // A record without "id", or with a null name, fails the request.
  h.wallet->answer("list_credentials", Json::array({Json{{"name", "x"}}}));
  EXPECT_EQ(h.call("GET", "/v1/talvenor/passkeys", "passkey:read").status, 500);
  // A null name is not treated like an absent one: the default "Unnamed Passkey" applies only when
  // the member is missing.
  h.wallet->answer("list_credentials", Json::array({Json{{"id", "p"}, {"name", nullptr}}}));
  EXPECT_EQ(h.call("GET", "/v1/talvenor/passkeys", "passkey:read").status, 500);
}

// Asks twice for a deletion the wallet denies and once for one it confirms, counting websocket
// messages to see that only the last is broadcast.
TEST(DurerApiTalvenor, PasskeyDeletionBroadcastsOnlyWhenDeleted) {
  DeviceOpsHarness h;
  // Opened before the requests, since it has to be listening when the event goes out.
  auto ws = h.client->websocket("/v1/events");
  h.wallet->answer("delete_credential", false);
  auto r = h.call("DELETE", "/v1/talvenor/passkeys/a%2Fb", "passkey:delete");
  EXPECT_EQ(r.status, 404);  // an encoded "/" is two segments
  r = h.call("DELETE", "/v1/talvenor/passkeys/p1", "passkey:delete");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["detail"], "Passkey not found");
  EXPECT_EQ(ws->received().size(), 1u);  // the greeting only
  h.wallet->answer("delete_credential", true);
  r = h.call("DELETE", "/v1/talvenor/passkeys/p1", "passkey:delete");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"message":"Passkey deleted"})");
  ASSERT_EQ(ws->received().size(), 2u);
  // Index 0 is the greeting, so the deletion event is at index 1.
  const Json event = ws->received_json()[1];
  EXPECT_EQ(event["type"], "passkey.deleted");
  EXPECT_EQ(event["data"], (Json{{"id", "p1"}}));
  EXPECT_EQ(h.wallet->calls().back().args["credential_id"], "p1");
}

// Sends four changing requests while broadcasting is broken. Each must still answer 200, as the
// device has already done its work, and the failure must show up in the log alone.
TEST(DurerApiTalvenor, FailingBroadcastLeavesAnswers) {
  DeviceOpsHarness h;
  core::logging::ScopedCapture cap("durer.api.talvenor");
  auto ws = h.client->websocket("/v1/events");
  BrokenClock broken;
  // The clock is set for the whole events module, not for this harness, so it has to be taken back
  // before the local object goes away.
  api_events::set_clock(&broken);
  h.wallet->answer("delete_credential", true);
  h.wallet->answer("list_credentials", Json::array({Json{{"id", "p1"}, {"user_name", "alice@x"}}}));
  h.wallet->answer("import_certificate", Json{{"certificate_id", "c"}, {"slot", "9a"}, {"status", "ok"},
                                              {"subject", "CN=A"}, {"thumbprint", "t"}});
  auto a = h.call("DELETE", "/v1/talvenor/passkeys/p1", "passkey:delete");
  auto b = h.call("DELETE", "/v1/talvenor/certificates/9a?device_id=d", "certificate:delete");
  // Needs the listed record above as well: the owner check compares its "alice@x" with the claim
  // "Alice@X" before deleting.
  auto c = h.call("DELETE", "/v1/self/passkeys/p1", "self:passkey:delete", nullptr, {{"upn", "Alice@X"}});
  auto d = h.call("POST", "/v1/talvenor/certificates/import", "certificate:import",
                  {{"device_id", "d"}, {"slot", "9a"}, {"certificate", "PEM"}});
  // Restored before the checks, which need only the stored responses and the captured log.
  api_events::set_clock(nullptr);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.body, R"({"success":true,"message":"Certificate removed from PIV slot 9a"})");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(cap.handler_ptr()->messages_at(core::logging::DEBUG).size() >= 4, true);
  EXPECT_TRUE(cap.contains("Failed to broadcast passkey deletion event"));
  EXPECT_TRUE(cap.contains("Failed to broadcast certificate deletion event"));
  EXPECT_TRUE(cap.contains("Failed to broadcast certificate import event"));
}

// Runs the same request against a provider with the combined operation and one without it. The
// answer and the event must be equal; only the recorded wallet calls differ.
TEST(DurerApiTalvenor, CsrUsesTheCombinedCallWhenOffered) {
  for (bool combined : {true, false}) {
    DeviceOpsHarness h(combined);
    auto ws = h.client->websocket("/v1/events");
    const Json result = {{"csr_pem", "CSR"}, {"slot", "9c"}, {"key_reference", "k"}, {"public_key_pem", "PUB"},
                         {"algorithm", "ECCP256"}};
    h.wallet->answer("generate_key_and_csr", result);
    // The key step answers "PUB0" and the request step "PUB", so the checks can tell which value
    // was handed on and which was answered.
    h.wallet->answer("generate_key", Json{{"public_key_pem", "PUB0"}});
    h.wallet->answer("create_csr", result);
    Json body = csr_body();
    body["key_algorithm"] = "ec";
    // EC has no name for 521, so the provider must be asked for ECCP256.
    body["key_size"] = 521;
    body["subject"]["o"] = "Org";
    // A null member has to be gone by the time the wallet is called, as the subject check in the
    // combined branch shows.
    body["subject"]["ou"] = nullptr;
    body["san"]["email"] = "a@x";
    body["template_name"] = "T";
    body["challenge_password"] = "pw";
    auto r = h.call("POST", "/v1/talvenor/certificates/csr", "certificate:create", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"csr":"CSR","slot":"9c","key_reference":"k","public_key":"PUB","algorithm":"ECCP256"})");
    const auto calls = h.wallet->calls();
    if (combined) {
      // A single call: the separate operations must not run as well, or a second key would be
      // generated.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, "generate_key_and_csr");
      EXPECT_EQ(calls[0].args["algorithm"], "ECCP256");
      EXPECT_EQ(calls[0].args["subject"], (Json{{"cn", "Alice"}, {"o", "Org"}}));
      EXPECT_EQ(calls[0].args["san"], (Json{{"email", "a@x"}}));
      EXPECT_EQ(calls[0].args["challenge_password"], "pw");
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].op, "generate_key");
      // The request names no policy, so this is the model's default arriving at the wallet.
      EXPECT_EQ(calls[0].args["pin_policy"], "default");
      EXPECT_EQ(calls[1].op, "create_csr");
      // The public key from the first call is passed to the second.
      EXPECT_EQ(calls[1].args["public_key_pem"], "PUB0");
    }
    ASSERT_EQ(ws->received().size(), 2u);
    // The wallet's result says slot "9c" and the answer repeats it, while the event keeps "9a"
    // from the request.
    EXPECT_EQ(ws->received_json()[1]["data"], (Json{{"device_id", "dev1"}, {"slot", "9a"}, {"algorithm", "ECCP256"}}));
  }
}

// Fixes which failures come before the event and which after, by counting messages: the greeting
// makes one, each event one more.
TEST(DurerApiTalvenor, CsrResultLackingAKeyFailsAfterTheEvent) {
  DeviceOpsHarness h;
  auto ws = h.client->websocket("/v1/events");
  // "algorithm" is there, so the log line and the event succeed; the missing "csr_pem" then fails
  // the deferred answer.
  h.wallet->answer("create_csr", Json{{"algorithm", "RSA2048"}, {"slot", "9a"}});
  EXPECT_EQ(h.call("POST", "/v1/talvenor/certificates/csr", "certificate:create", csr_body()).status, 500);
  EXPECT_EQ(ws->received().size(), 2u);
  // Without "algorithm" the log line fails first: no event.
  h.wallet->answer("create_csr", Json{{"slot", "9a"}});
  EXPECT_EQ(h.call("POST", "/v1/talvenor/certificates/csr", "certificate:create", csr_body()).status, 500);
  // Still the greeting and the first event: the second request added nothing.
  EXPECT_EQ(ws->received().size(), 2u);
  // An import result without "subject": event with null, then 500.
  h.wallet->answer("import_certificate", Json{{"certificate_id", "c"}, {"slot", "9a"}, {"status", "ok"},
                                              {"thumbprint", "t"}});
  EXPECT_EQ(h.call("POST", "/v1/talvenor/certificates/import", "certificate:import",
                   {{"device_id", "d"}, {"slot", "9a"}, {"certificate", "PEM"}, {"format", "DER"}})
                .status,
            500);
  // The import added its event although its own answer failed.
  ASSERT_EQ(ws->received().size(), 3u);
  EXPECT_EQ(ws->received_json()[2]["data"], (Json{{"device_id", "d"}, {"slot", "9a"}, {"subject", nullptr}}));
  // No chain was sent, so the wallet has to receive null and not an empty list.
  EXPECT_TRUE(h.wallet->calls().back().args["chain_pem"].is_null());
}

// Each route's mapping of the provider's error kinds (0: the generic 500).
TEST(DurerApiTalvenor, ProviderErrorKindsPerRoute) {
  // The numbers are the expected status for each error kind. Unsupported is 400 in the passkey
  // rows, which have no row for it, and 501 in the PIV rows. Only the certificate deletion expects
  // 403 for a refused permission.
  struct Route {
    std::string op, method, target, scopes;
    Json body;
    int device, unsupported, not_found, invalid, permission;
  } routes[] = {
      {"list_credentials", "GET", "/v1/talvenor/passkeys", "passkey:read", nullptr, 400, 400, 0, 0, 0},
      {"delete_credential", "DELETE", "/v1/talvenor/passkeys/p", "passkey:delete", nullptr, 400, 400, 0, 0, 0},
      {"create_csr", "POST", "/v1/talvenor/certificates/csr", "certificate:create", csr_body(), 500, 501, 400, 400, 0},
      {"import_certificate", "POST", "/v1/talvenor/certificates/import", "certificate:import",
       Json{{"device_id", "d"}, {"slot", "9a"}, {"certificate", "P"}}, 500, 501, 400, 400, 0},
      {"list_certificates", "GET", "/v1/talvenor/certificates?device_id=d", "certificate:read", nullptr, 500, 501,
       404, 0, 0},
      {"read_certificate", "GET", "/v1/talvenor/certificates/9z?device_id=d", "certificate:read", nullptr, 500, 501,
       404, 0, 0},
      {"delete_certificate", "DELETE", "/v1/talvenor/certificates/9z?device_id=d", "certificate:delete", nullptr,
       500, 501, 404, 0, 403},
      {"sign_data_piv", "POST", "/v1/talvenor/certificates/9z/sign", "certificate:create",
       Json{{"device_id", "d"}, {"data", "AAAA"}}, 500, 501, 400, 400, 0},
      {"list_credentials", "GET", "/v1/self/passkeys", "self:passkey:read", nullptr, 400, 400, 0, 0, 0},
  };
  for (const auto& route : routes) {
    // Pairs each raiser with the route's expected status. The last error is mapped by no route, so
    // its 0 is fixed.
    const std::pair<std::function<void()>, int> kinds[] = {
        {raise_device(), route.device},        {raise_unsupported(), route.unsupported},
        {raise_not_found(), route.not_found},  {raise_invalid(), route.invalid},
        {raise_permission(), route.permission}, {raise_other(), 0},
    };
    for (const auto& [raise, status] : kinds) {
      // A new harness for each pair keeps one prepared failure from reaching the next request;
      // nine routes and six kinds make 54 requests.
      DeviceOpsHarness h;
      // For the CSR route just create_csr fails; generate_key before it goes through, so the
      // mapping is seen to cover the second call.
      h.wallet->fail(route.op, raise);
      auto r = h.call(route.method, route.target, route.scopes, route.body);
      if (status == 0) {
        EXPECT_EQ(r.status, 500) << route.target;
        // The generic failure is plain text and not JSON, and the error's own message does not
        // appear in it.
        EXPECT_EQ(r.body, "Internal Server Error") << route.target;
      } else {
        EXPECT_EQ(r.status, status) << route.target;
        EXPECT_TRUE(body_of(r)["detail"].is_string()) << route.target;
      }
    }
  }
}

// Covers the decoding of the query, the filling of optional fields, the empty slot and a listing
// with one incomplete record.
TEST(DurerApiTalvenor, CertificatesListReadAndMissingSlot) {
  DeviceOpsHarness h;
  h.wallet->answer("list_certificates", Json::array({certificate_record("9a"), certificate_record("9c")}));
  auto r = h.call("GET", "/v1/talvenor/certificates?device_id=d%201", "certificate:read");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["certificates"].size(), 2u);
  EXPECT_TRUE(body_of(r)["certificates"][1]["certificate_pem"].is_null());
  // The "%20" in the query has to reach the wallet as a space.
  EXPECT_EQ(h.wallet->calls().back().args["device_id"], "d 1");
  // No answer was prepared for read_certificate, and the fake's default stands for an empty slot.
  r = h.call("GET", "/v1/talvenor/certificates/9c?device_id=d", "certificate:read");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["detail"], "No certificate in PIV slot 9c");
  h.wallet->answer("read_certificate", certificate_record("9a"));
  r = h.call("GET", "/v1/talvenor/certificates/9a?device_id=d", "certificate:read");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["slot_name"], "Authentication");
  Json partial = certificate_record("9a");
  partial.erase("issuer");
  // The first record is complete and the second lacks "issuer"; the listing fails as a whole and
  // does not return the good one alone.
  h.wallet->answer("list_certificates", Json::array({certificate_record("9a"), partial}));
  EXPECT_EQ(h.call("GET", "/v1/talvenor/certificates?device_id=d", "certificate:read").status, 500);
}

// Checks which inputs count as base64, what bytes the wallet is given for them and how the
// signature is encoded.
TEST(DurerApiTalvenor, SignDecodesLenientlyAndEncodesPadded) {
  DeviceOpsHarness h;
  // The length is given explicitly so that the string is exactly these four bytes.
  h.wallet->answer("sign_data_piv", std::string("\x01\x02\x03\x04", 4));
  // Junk within ASCII is skipped, but a non-ASCII character after valid data is refused. "abc",
  // "a" and "aGVsbG8" fail for want of padding. The last row has 1048576 letters, which is 262144
  // groups of four and so 786432 zero bytes, written as 3 << 18.
  struct Case {
    std::string data;
    bool accepted;
    std::string message;
  } cases[] = {
      {"aGVsbG8=", true, "hello"}, {" aGVs\nbG8= ", true, "hello"}, {"aGV*sbG8=", true, "hello"},
      {"", true, ""},              {"abc", false, ""},              {"aGVsbG8", false, ""},
      {"aGVsbG8=\xC3\xA9", false, ""}, {"a", false, ""},
      {std::string(1 << 20, '*'), true, ""},  // all junk: an empty message
      {std::string(1 << 20, 'A'), true, std::string(3 << 18, '\0')},
  };
  for (const auto& c : cases) {
    // Taken anew in each round, so that a refused input can be shown to have caused no signing
    // call.
    const std::size_t before = h.wallet->count("sign_data_piv");
    auto r = h.call("POST", "/v1/talvenor/certificates/9a/sign", "certificate:create",
                    {{"device_id", "d"}, {"data", c.data}});
    if (c.accepted) {
      ASSERT_EQ(r.status, 200) << c.data;
      EXPECT_EQ(r.body, R"({"signature":"AQIDBA=="})");
      // The request names no algorithm, so this is the default.
      EXPECT_EQ(h.wallet->calls().back().args["algorithm"], "RS256");
      // The message is recorded as binary, not text, which allows a comparison byte by byte, zero
      // bytes included.
      const auto bytes = h.wallet->calls().back().args["data"].get_binary();
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.message) << c.data;
      EXPECT_EQ(h.wallet->count("sign_data_piv"), before + 1);
    } else {
      EXPECT_EQ(r.status, 400) << c.data;
      EXPECT_EQ(body_of(r)["detail"], "Invalid base64 in 'data' field");
      EXPECT_EQ(h.wallet->count("sign_data_piv"), before);
    }
  }
}

// Covers the claim that has to be present, a successful signature and how this route answers the
// wallet's errors, which differs from the PIV routes.
TEST(DurerApiTalvenor, ApprovalSigning) {
  DeviceOpsHarness h;
  core::logging::ScopedCapture cap("durer.api.talvenor");
  const Json body = {{"rp_id", "rp.example"}, {"challenge", "c"}};
  // Absent, empty and zero all count as no request_id, following Python's truthiness.
  for (const Json& claims : {Json::object(), Json{{"request_id", ""}}, Json{{"request_id", 0}}}) {
    auto r = h.call("POST", "/v1/self/passkeys/approvals/sign", "self:approval:sign", body, claims);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["detail"], "request_id claim required for approval signing");
  }
  // The claim is checked before the wallet is asked to sign anything.
  EXPECT_TRUE(h.wallet->calls().empty());
  const Json ok = {{"request_id", "req-7"}};
  h.wallet->answer("get_assertion", Json{{"credential_id", "c"}, {"authenticator_data", "a"}, {"signature", "s"},
                                         {"client_data_json", "j"}});
  auto r = h.call("POST", "/v1/self/passkeys/approvals/sign", "self:approval:sign", body, ok);
  ASSERT_EQ(r.status, 200);
  // The wallet gave no user_handle, and the answer still has to list it as null.
  EXPECT_EQ(r.body, R"({"credential_id":"c","authenticator_data":"a","signature":"s","user_handle":null,"client_data_json":"j"})");
  EXPECT_TRUE(cap.contains("Signing approval for request_id: req-7"));
  EXPECT_TRUE(h.wallet->calls().back().args["allow_credentials"].is_null());

  // In this route an invalid-argument error saying that no credentials were found becomes a 404
  // whose detail is an object with an error code, where other errors give plain text.
  h.wallet->fail("get_assertion", [] { throw std::invalid_argument("No credentials found for RP ID: rp.example"); });
  r = h.call("POST", "/v1/self/passkeys/approvals/sign", "self:approval:sign", body, ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":{"error":"No credentials found for RP ID: rp.example","errorCode":"PASSKEY_NOT_ON_WALLET"}})");
  EXPECT_TRUE(cap.contains("No credentials found on wallet: No credentials found for RP ID: rp.example"));
  for (auto raise : {raise_device(), raise_unsupported()}) {
    h.wallet->fail("get_assertion", raise);
    r = h.call("POST", "/v1/self/passkeys/approvals/sign", "self:approval:sign", body, ok);
    EXPECT_EQ(r.status, 400);
  }
  // Raised by the second round of the loop, the unsupported operation: it is logged as a hardware
  // wallet error as well.
  EXPECT_TRUE(cap.contains("Hardware wallet error during approval signing: not offered"));
  // This route has no mapping for a not-found error, so it ends as 500 although the missing
  // credential above gives 404.
  h.wallet->fail("get_assertion", raise_not_found());
  EXPECT_EQ(h.call("POST", "/v1/self/passkeys/approvals/sign", "self:approval:sign", body, ok).status, 500);
}

// A HID bus whose listing fails every time.
class UnlistableBus : public platform::hid::VirtualHidBus {
 public:
  std::vector<platform::hid::HidDeviceInfo> enumerate() override { throw std::runtime_error("hidraw gone"); }
};

// The lines the hardware wallet writes beneath a route are the requesting
// client's: a client asking as fast as it can costs at most its budget's lines
// a minute, wallet's and route's together; those left out are counted and the
// count told with its next line, and another user's lines are its own.
TEST(DurerApiTalvenor, WalletLinesOfAClientsFloodCostAtMostItsBudget) {
  struct Case {
    const char* name;
    std::string method, target, scopes;
    Json body, claims;
    int status;
    // Parts of lines, matched by containment, because some go on with device paths or error texts
    // that are not fixed here.
    std::vector<std::string> wallet_lines;  // what the wallet writes for each request
    bool unlistable = false;                // the bus's listing fails
    int open_error = 0;                     // every open of the key fails so (a listing opens it twice)
  } cases[] = {
      {"device list, listing fails", "GET", "/v1/devices", "", nullptr, Json::object(), 200,
       {"Failed to enumerate HID descriptors: hidraw gone"}, true},
      {"passkey list, key denied", "GET", "/v1/talvenor/passkeys", "passkey:read", nullptr, Json::object(), 200,
       {"Unable to access HID device Talvenor Key ("}, false, EACCES},
      {"approval, no credential on the key", "POST", "/v1/self/passkeys/approvals/sign", "self:approval:sign",
       Json{{"rp_id", "example.invalid"}, {"challenge", "c"}}, Json{{"request_id", "r1"}}, 404,
       {"Calling get_assertion on device: S1", "get_assertion failed on device S1: "}},
  };
  // 2000 requests at 60 ms apart take 120 seconds of the simulated clock, or 1000 requests a
  // minute.
  constexpr std::size_t kRequests = 2000;
  constexpr auto kApart = std::chrono::milliseconds(60);  // 2000 in two minutes
  constexpr std::size_t kMinutes = 2;
  std::uint32_t user = 61000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOpsHarness h;
    UnlistableBus unlistable;
    platform::hid::VirtualHidBus plain;
    // A reference to the base class, so the overridden enumerate() is the one called when the
    // failing bus is chosen.
    platform::hid::VirtualHidBus& bus = c.unlistable ? unlistable : plain;
    talvenor::testing::Ctap2Authenticator::Options key;
    key.hid.serial_number = "S1";
    key.hid.product_name = "Talvenor Key";
    talvenor::testing::Ctap2Authenticator authenticator(bus, key);
    // Each request opens the key twice at most, and the case sends 2002 requests in all: one by
    // the other user, 2000 in the flood and one afterwards. That is about 4004 opens, so 8000
    // injected failures last to the end.
    if (c.open_error != 0)
      bus.inject_error(authenticator.path(), platform::hid::HidOp::open, c.open_error, 4 * kRequests);
    // Replaces the harness's fake, because the lines to be limited come from the real provider.
    h.app.state.wallet_provider = std::make_shared<HardwareWalletProvider>(std::make_shared<Settings>(), &bus);
    std::chrono::steady_clock::time_point now{};
    // The budget reads the local `now` by reference, so the test moves time forward by changing
    // that variable and does not have to wait.
    h.app.state.client_lines = std::make_shared<core::http_server::LineBudget>(
        web_app::CLIENT_LINES_PER_MINUTE, std::chrono::minutes(1), [&now] { return now; });
    web_app::HeaderList headers = h.auth(c.scopes, c.claims);
    std::string body;
    if (!c.body.is_null()) {
      headers.emplace_back("content-type", "application/json");
      body = c.body.dump();
    }
    // The empty name captures every logger, which is needed to see the wallet's lines together
    // with the route's.
    core::logging::ScopedCapture cap("", core::logging::INFO);
    // An ASSERT in a lambda leaves only the lambda, so a wrong status is reported and the
    // surrounding loop goes on.
    const auto ask = [&] {
      const web_app::Response r = h.client->request(c.method, c.target, headers, body);
      ASSERT_EQ(r.status, c.status) << r.body;
    };
    const auto contains_wallet_lines = [&] {
      for (const std::string& line : c.wallet_lines) EXPECT_TRUE(cap.contains(line)) << line;
    };

    // Another user first: every line of one request, none left out.
    h.client->set_peer_user(user + 1000);
    ask();
    // The number of lines one request asks for when nothing is held back; the final sum relies on
    // it.
    const std::size_t per_request = cap.messages().size();
    contains_wallet_lines();
    for (const std::string& m : cap.messages()) EXPECT_EQ(m.find("not written"), std::string::npos) << m;

    // A user of its own for each case: the flooders are 61001 to 61003 and the other users 62000
    // to 62002, so no budget is shared.
    h.client->set_peer_user(++user);
    cap.clear();
    for (std::size_t i = 0; i < kRequests; ++i) {
      ask();
      now += kApart;
    }
    std::vector<std::string> written = cap.messages();
    // One budget more than the two minutes the flood lasts, as room for the edges of the counting
    // window.
    EXPECT_LE(written.size(), (kMinutes + 1) * web_app::CLIENT_LINES_PER_MINUTE);
    contains_wallet_lines();

    // A minute on, the flooder's next lines tell what was left out: written
    // and told make every line its requests asked for.
    now += std::chrono::minutes(1);
    // `written` already holds the flood's lines, so the capture is emptied to add only the new
    // ones.
    cap.clear();
    ask();
    for (const std::string& line : cap.messages()) written.push_back(line);
    // The note with the number of omitted lines stands at the end of a written line and names the
    // user, so another user's note would not be counted.
    const std::regex told_re(" \\((\\d+) more client lines of user " + std::to_string(user) + " not written\\)$");
    std::size_t told = 0;
    std::smatch m;
    for (const std::string& line : written)
      if (std::regex_search(line, m, told_re)) told += std::stoul(m[1]);
    // No line may vanish uncounted: if one request asks for 3 lines, the 2001 requests of this
    // user ask for 6003, and written plus told must give just that.
    EXPECT_EQ(written.size() + told, per_request * (kRequests + 1));
  }
}

// Checks both ways of matching a passkey to its user, including letters whose lower-case form is
// unusual, and the refusal of a token without a user.
TEST(DurerApiTalvenor, SelfListingMatchesUserIdOrUpn) {
  DeviceOpsHarness h;
  core::logging::ScopedCapture cap("durer.api.talvenor");
  // Each record is there for one rule: "a" matches by user id, "b" has an empty id and matches
  // only by name, "c" is another user's, "d" has no user id at all, and "e" has an empty name that
  // must never match.
  h.wallet->answer("list_credentials",
                   Json::array({Json{{"id", "a"}, {"user_id", "alice"}, {"user_name", "other@x"}},
                                Json{{"id", "b"}, {"user_id", ""}, {"user_name", "\xC4\xB0STANBUL@X"}},  // "İ"
                                Json{{"id", "c"}, {"user_id", "bob"}, {"user_name", "bob@x"}},
                                Json{{"id", "d"}, {"user_name", "STRASSE"}},
                                Json{{"id", "e"}, {"user_name", ""}}}));
  // Uses EXPECT, as ASSERT cannot be used in a function that returns a value. Without a `sub`
  // claim the harness's token belongs to "alice", so "a" is in the result.
  auto ids = [&](const Json& claims) {
    auto r = h.call("GET", "/v1/self/passkeys", "self:passkey:read", nullptr, claims);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // Kept in a variable because the loop runs over a part of it; a part of a temporary would be
    // gone before the first round.
    const Json answer = body_of(r);
    for (const Json& p : answer["passkeys"]) out.push_back(p["id"]);
    return out;
  };
  // Python's "İ".lower() is "i̇" (two code points): only that form matches.
  EXPECT_EQ(ids({{"upn", "i\xCC\x87stanbul@x"}}), (std::vector<std::string>{"a", "b"}));
  // The plain "i" lacks the combining dot, so "b" is not matched.
  EXPECT_EQ(ids({{"upn", "istanbul@x"}}), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids({{"upn", "stra\xC3\x9F" "e"}}), (std::vector<std::string>{"a"}));  // "ß" is no "ss" when lowered
  EXPECT_EQ(ids({{"upn", "Strasse"}}), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(ids(Json::object()), (std::vector<std::string>{"a"}));
  // "ALICE" is not "alice", as ids are compared exactly, while "BOB@X" finds "bob@x", as names are
  // compared without case.
  EXPECT_EQ(ids({{"sub", "ALICE"}, {"upn", "BOB@X"}}), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(cap.contains("Listed 1 passkeys for user ALICE (filtered from 5 total credentials)"));
  const std::size_t reads = h.wallet->count("list_credentials");
  // A null `sub` leaves the token without a user id; the unchanged count shows the refusal came
  // before the wallet was read.
  auto r = h.call("GET", "/v1/self/passkeys", "self:passkey:read", nullptr, {{"sub", nullptr}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["detail"], "Token missing user_id claim");
  EXPECT_EQ(h.wallet->count("list_credentials"), reads);
}

// Goes through each outcome of the owner check and makes sure that the wallet's deletion is called
// only when the names agree.
TEST(DurerApiTalvenor, SelfDeletionChecksTheOwner) {
  DeviceOpsHarness h;
  core::logging::ScopedCapture cap("durer.api.talvenor");
  // "theirs" and "nameless" carry alice's user id on purpose: the id must not stand in for a
  // matching name. The last record has the right name but no id, so it has to be passed over in
  // the search.
  h.wallet->answer("list_credentials",
                   Json::array({Json{{"id", "mine"}, {"user_name", "Alice@Corp"}},
                                Json{{"id", "theirs"}, {"user_id", "alice"}, {"user_name", "bob@corp"}},
                                Json{{"id", "nameless"}, {"user_id", "alice"}},
                                Json{{"id", "sigma"}, {"user_name", "\xCE\xA3\xCE\x91\xCE\xA3"}},  // "ΣΑΣ"
                                Json{{"user_name", "alice@corp"}}}));
  h.wallet->answer("delete_credential", true);
  // "MINE" shows that passkey ids, unlike owner names, are compared with case. The two sigma rows
  // differ only in the last letter, and just the form with the final sigma equals the lowered
  // name.
  struct Case {
    std::string id;
    Json claims;
    int status;
    std::string detail;
  } cases[] = {
      {"mine", {{"upn", "alice@corp"}}, 200, ""},
      {"theirs", {{"upn", "alice@corp"}}, 403, "Access denied: passkey belongs to another user"},
      {"nameless", {{"upn", "alice@corp"}}, 400, "Passkey missing user_name field"},
      {"MINE", {{"upn", "alice@corp"}}, 404, "Passkey not found"},
      {"mine", Json::object(), 400, "Token missing upn claim"},
      {"mine", {{"upn", ""}}, 400, "Token missing upn claim"},
      // Python lowers a final sigma to "ς".
      {"sigma", {{"upn", "\xCF\x83\xCE\xB1\xCF\x82"}}, 200, ""},
      {"sigma", {{"upn", "\xCF\x83\xCE\xB1\xCF\x83"}}, 403, "Access denied: passkey belongs to another user"},
  };
  for (const auto& c : cases) {
    // Taken before each request, since the count grows over the whole table.
    const std::size_t deletes = h.wallet->count("delete_credential");
    auto r = h.call("DELETE", "/v1/self/passkeys/" + c.id, "self:passkey:delete", nullptr, c.claims);
    EXPECT_EQ(r.status, c.status) << c.id << c.claims;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"success":true,"message":"Passkey deleted"})");
      EXPECT_EQ(h.wallet->count("delete_credential"), deletes + 1);
    } else {
      EXPECT_EQ(body_of(r)["detail"], c.detail) << c.id;
      EXPECT_EQ(h.wallet->count("delete_credential"), deletes);  // the owner check stands first
    }
  }
  EXPECT_TRUE(cap.contains("User alice@corp attempted to delete passkey theirs belonging to bob@corp"));
  // Records are logged in the style of Python's repr, with single quotes, and a missing name is
  // written as None.
  EXPECT_TRUE(cap.contains("Passkey data: {'id': 'mine', 'user_name': 'Alice@Corp'}"));
  EXPECT_TRUE(cap.contains("Passkey user_name: None"));
  EXPECT_TRUE(cap.contains("UPN comparison: 'alice@corp' == 'alice@corp' = True"));
  EXPECT_TRUE(cap.contains("Passkey MINE not found in wallet"));
  // The owner check passes and the wallet then reports nothing deleted, which must still give 404.
  h.wallet->answer("delete_credential", false);
  EXPECT_EQ(h.call("DELETE", "/v1/self/passkeys/mine", "self:passkey:delete", nullptr, {{"upn", "alice@corp"}}).status,
            404);
}

}  // namespace
}  // namespace talvenor::durer::api_talvenor
