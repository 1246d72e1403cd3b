/*
 * Wires an application with its device, webauthn, event and talvenor routers to a scripted wallet
 * and a test client, so requests run without a device or a key server. The tokens and the key set
 * handed to the application come from one shared RSA key, which is what lets a signature check
 * succeed. Tests go through call(), which signs, serializes and sends, while the fuzz entry keeps
 * one harness for the whole process and swaps in a new wallet for each input.
 */
#include "durer/web/api_talvenor_fake.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "core/bytes.h"
#include "core/jwt.h"
#include "core/pkey.h"
#include "durer/web/api_devices.h"
#include "durer/web/api_events.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/api_webauthn.h"
#include "durer/config.h"

namespace talvenor::durer::testing {
namespace {

// One key for every harness: RSA generation is slow under sanitizers.
const core::pkey::Key& signing_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

// The kid here has to equal the one bearer() puts in the token header, so that a lookup by kid
// finds this key; n and e are unpadded base64url, as a JWK needs.
std::string key_set() {
  const auto [n, e] = core::pkey::rsa_public_components(signing_key());
  web_app::Json jwk = {{"kty", "RSA"}, {"kid", "ops"}, {"use", "sig"}, {"n", core::base64url_encode_nopad(n)},
                       {"e", core::base64url_encode_nopad(e)}};
  return web_app::Json{{"keys", web_app::Json::array({jwk})}}.dump();
}

}  // namespace

DeviceOpsHarness::DeviceOpsHarness(bool key_and_csr)
    : wallet(make_fake_wallet_provider("FakeWalletProvider", key_and_csr)) {
  // The .invalid host cannot resolve, and the fetch stub below ignores its argument, so the key
  // set comes from memory.
  set_environment_overlay({{"DURER_BACKEND_JWKS_URL", "https://keys.invalid/jwks"}});
  api_events::detail::reset_connections();
  app.state.wallet_provider = wallet;
  app.state.fetch_key_set = [](const std::string&) { return key_set(); };
  app.include_router(api_devices::router(), "/v1");
  app.include_router(api_webauthn::router(), "/v1");
  app.include_router(api_events::router(), "/v1");
  app.include_router(api_talvenor::router(), "/v1");
  client = std::make_unique<web_app::testing::TestClient>(app);
}

DeviceOpsHarness::~DeviceOpsHarness() {
  // The client goes before the shared event connections are reset; left to member destruction, it
  // would go only after this body.
  client.reset();
  api_events::detail::reset_connections();
}

std::string DeviceOpsHarness::bearer(const std::string& scopes, const web_app::Json& claims) const {
  web_app::Json all = {{"sub", "alice"},
                       {"iss", "qcm-backend"},
                       {"aud", "qcm-agent"},
                       {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 3600}};
  if (!scopes.empty()) all["scopes"] = scopes;
  // Extra claims are applied last, so they replace the defaults and even the scopes, and a null
  // removes a claim: {"exp": null} gives a token without an expiry.
  for (const auto& [k, v] : claims.items()) {
    if (v.is_null())
      all.erase(k);
    else
      all[k] = v;
  }
  return "Bearer " + core::jwt::encode(all, signing_key(), "RS256", {{"kid", "ops"}});
}

web_app::HeaderList DeviceOpsHarness::auth(const std::string& scopes, const web_app::Json& claims) const {
  return {{"authorization", bearer(scopes, claims)}};
}

web_app::Response DeviceOpsHarness::call(const std::string& method, const std::string& target,
                                         const std::string& scopes, const web_app::Json& body,
                                         const web_app::Json& claims) {
  web_app::HeaderList headers = auth(scopes, claims);
  std::string text;
  if (!body.is_null()) {
    headers.emplace_back("content-type", "application/json");
    text = body.dump();
  }
  return client->request(method, target, headers, text);
}

web_app::Json body_of(const web_app::Response& response) {
  return web_app::Json::parse(response.body, nullptr, false);
}

void fuzz_device_routes(const std::vector<FuzzRoute>& routes, const std::uint8_t* data, std::size_t size) {
  // Two control bytes are needed, and an empty route list would make the modulo below divide by
  // zero.
  if (size < 2 || routes.empty()) return;
  static DeviceOpsHarness* h = new DeviceOpsHarness(true);
  static const web_app::HeaderList headers = h->auth(
      "passkey:read passkey:delete certificate:create certificate:import certificate:read certificate:delete "
      "self:approval:sign self:passkey:read self:passkey:delete webauthn:create self:webauthn:create "
      "webauthn:delete",
      {{"upn", "Alice@Example"}, {"request_id", "r1"}});
  const FuzzRoute& route = routes[data[0] % routes.size()];
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Without a newline the whole rest is input and the result text is empty, which does not parse
  // and so becomes a null answer.
  const std::size_t cut = rest.find('\n');
  const std::string input = rest.substr(0, cut);
  const std::string result_text = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

  h->wallet = make_fake_wallet_provider("FakeWalletProvider", (data[1] & 0x80) != 0);
  h->app.state.wallet_provider = h->wallet;
  // The low three bits choose: 0 to 4 make the operation fail, 5 to 7 answer it. For 0xC5 that is
  // 5, an answer, with bits 0x80 and 0x40 set, so the wallet is made with key_and_csr true and
  // delete_credential answers true.
  switch (data[1] % 8) {
    case 0: h->wallet->fail(route.op, [] { throw DeviceError("device"); }); break;
    case 1: h->wallet->fail(route.op, [] { throw NotImplementedError("unsupported"); }); break;
    case 2: h->wallet->fail(route.op, [] { throw NotFoundError("missing"); }); break;
    case 3: h->wallet->fail(route.op, [] { throw std::invalid_argument("invalid"); }); break;
    case 4: h->wallet->fail(route.op, [] { throw PermissionRefused("refused"); }); break;
    default: {
      web_app::Json result = web_app::Json::parse(result_text, nullptr, false);
      if (result.is_discarded()) result = nullptr;
      h->wallet->answer(route.op, result);
      // Self-service deletion reads the list, then deletes.
      h->wallet->answer("delete_credential", (data[1] & 0x40) != 0);
      break;
    }
  }
  std::string target = route.target;
  std::string body;
  if (const std::size_t at = target.find("{}"); at != std::string::npos)
    target.replace(at, 2, input);
  else
    body = input;
  web_app::HeaderList request_headers = headers;
  request_headers.emplace_back("content-type", "application/json");
  const web_app::Response r = h->client->request(route.method, target, request_headers, body);
  if (r.status < 200 || r.status > 599) std::abort();
  if (r.status >= 400 && r.status < 500 && body_of(r).is_discarded()) std::abort();
}

}  // namespace talvenor::durer::testing
