#pragma once

// A harness for the device-operation routes' tests: an application with the
// devices, webauthn, events and talvenor routers under "/v1", a scripted
// wallet provider in its state, and operation tokens signed by a key whose
// set the state's key set fetch serves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "durer/config_fake.h"
#include "durer/wallet/wallet_provider_fake.h"
#include "durer/web/web_app.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer::testing {

class DeviceOpsHarness {
 public:
  explicit DeviceOpsHarness(bool key_and_csr = false);
  ~DeviceOpsHarness();

  // "Bearer <token>" for `claims` over the usual subject, issuer, audience and
  // expiry; `scopes` is the space-separated scope claim (none when empty).
  std::string bearer(const std::string& scopes, const web_app::Json& claims = web_app::Json::object()) const;
  web_app::HeaderList auth(const std::string& scopes, const web_app::Json& claims = web_app::Json::object()) const;

  web_app::Response call(const std::string& method, const std::string& target, const std::string& scopes,
                         const web_app::Json& body = nullptr, const web_app::Json& claims = web_app::Json::object());

  ScopedSettingsReset reset;
  web_app::Application app;
  std::shared_ptr<FakeWalletProvider> wallet;
  std::unique_ptr<web_app::testing::TestClient> client;
};

// The body of an answer as JSON (null when it is no JSON).
web_app::Json body_of(const web_app::Response& response);

// One route a fuzz target drives: `target` may hold "{}" where the input's
// path or query text goes; `op` is the provider operation it calls.
struct FuzzRoute {
  std::string method;
  std::string target;
  std::string op;
};

// One fuzz input through `routes`: byte 0 picks the route, byte 1 the
// provider's behaviour (a JSON result read from the input's tail after the
// first newline, or one of the error kinds), the rest before that newline
// is the body and the path or query text. The request carries a token with
// every scope, a "upn" and a "request_id" (signed once). Aborts on an answer
// outside 200..599 or a non-JSON body on a JSON route's 4xx.
void fuzz_device_routes(const std::vector<FuzzRoute>& routes, const std::uint8_t* data, std::size_t size);

}  // namespace talvenor::durer::testing
